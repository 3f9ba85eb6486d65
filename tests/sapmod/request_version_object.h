// A version object for the request operations' tests: the scripted job operations of
// ScriptedVersion plus events, the XBP 2.0 check, variants and the interception criteria table,
// answered from plain fields and recorded in asked.
#pragma once

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/be_common.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/sapmod/scripted_version_object.h"
#include "objects/xbp2.h"

namespace sapmodtest {

class RequestVersion : public ScriptedVersion<Xbp2> {
public:
    explicit RequestVersion(const char* account = "XBP20ACC") : ScriptedVersion<Xbp2>(account) {}

    // "raise ID|PARAM", "events STATE ACTION", "xbp2", "show PROGRAM VARIANT", "copy ..." (see
    // below), "write_pgm OBJECT", "criteria show", "criteria clear", "criteria replace 'FLAG'".
    std::vector<std::string> asked;
    int rc = 0;                     // answer of every operation below (its text "scripted failure")
    std::string xbp2_digit = "2";
    // The variant read: its rows, its description.
    std::vector<Fields> variant_rows;
    std::string variant_text = "OLD TEXT";
    // What the variant copy or change got: the description and the filled slots.
    std::string copy_text;
    std::map<int, std::string> copy_slots;
    bool copy_had_slots = false;
    std::string write_pgm = "RSARCHW1";
    // SAP's criteria table and what REPLACE sent.
    std::vector<Fields> criteria;
    std::vector<Fields> sent;

    int BE_ABAP_raise_event(const char* id, const char* param, ULVError* err) override {
        return record(std::string("raise ") + id + "|" + param, err);
    }
    int BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char* state, const char* action,
                                          ULVError* err) override {
        add_row(table, {{"EVENTID", "E1"}});   // released by the caller whatever happens
        return record(std::string("events ") + state + " " + action, err);
    }
    int BE_ABAP_initXBP2(char* result, ULVError* err) override {
        if (rc == 0) std::strcpy(result, xbp2_digit.c_str());
        return record("xbp2", err);
    }
    int BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* table,
                        char*, ULVError* err) override {
        std::snprintf(description, 31, "%s", variant_text.c_str());
        for (const Fields& f : variant_rows) add_row(table, f);
        return record(std::string("show ") + program + " " + variant, err);
    }
    int BE_copy_or_modify_variant(char* program, const char* source, char* variant, const char* text,
                                  char (*slots)[BE_VARIANT_SLOT_SIZE], const char* copy_or_modify, int mode,
                                  AttrList*, int, ULVError* err, int) override {
        copy_text = text;
        copy_had_slots = slots != nullptr;
        copy_slots.clear();
        for (int i = 0; slots != nullptr && i < BE_VARIANT_SLOTS; ++i)
            if (slots[i][0] != '\0') copy_slots[i] = slots[i];
        return record(std::string("copy ") + copy_or_modify + " " + program + " '" + source + "' " + variant +
                          " mode=" + std::to_string(mode),
                      err);
    }
    int BE_ABAP_da_get_write_pgm(const char* arc_object, char* program, ULVError* err) override {
        std::snprintf(program, 41, "%s", write_pgm.c_str());
        return record(std::string("write_pgm ") + arc_object, err);
    }
    ULVRC show_criteria_table(BE_SAPR3_JCO_table* table, ULVError* err) override {
        for (const Fields& f : criteria) add_row(table, f);
        return record("criteria show", err);
    }
    ULVRC clear_criteria_table(ULVError* err) override { return record("criteria clear", err); }
    ULVRC replace_criteria_table(const char* flag, BE_SAPR3_JCO_table* table, ULVError* err) override {
        sent.clear();
        for (const ULVLIST_node* n = table->rows.head; n != nullptr; n = n->next) {
            Fields row;
            const auto* pairs = reinterpret_cast<const ULVLIST_handle_typ*>(n->data);
            for (const ULVLIST_node* e = pairs->head; e != nullptr; e = e->next)
                row.emplace_back(e->data, e->data + 64);
            sent.push_back(row);
        }
        return record(std::string("criteria replace '") + flag + "'", err);
    }

private:
    int record(const std::string& line, ULVError* err) {
        asked.push_back(line);
        if (rc != 0) BE_COMMON_UpdateError(err, rc, "scripted failure");
        return rc;
    }
};

}  // namespace sapmodtest
