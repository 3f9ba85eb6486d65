// A version object for the extractor benchmarks whose job selection answers with a copy of rows
// built beforehand (JOBNAME as given, JOBCOUNT "12345678", STATUS "F"), linked at the tail.
#pragma once

#include <string>
#include <vector>

#include "extract/be_table.h"
#include "runtime/core/gm_param.h"
#include "tests/sapmod/fake_version_object.h"

namespace xtbench {

class ScriptedSelect : public sapmodtest::FakeVersionObject {
public:
    explicit ScriptedSelect(const std::vector<std::string>& names) : FakeVersionObject("XBP20ACC") {
        for (const std::string& name : names) {
            ULVLIST_handle_typ row{};
            GM_PARAM_list_append(&row, "JOBNAME", name.c_str());
            GM_PARAM_list_append(&row, "JOBCOUNT", "12345678");
            GM_PARAM_list_append(&row, "STATUS", "F");
            rows_.push_back(row);
        }
    }
    // Frees the originals only; the copies handed out belong to the tables that received them.
    ~ScriptedSelect() override {
        for (ULVLIST_handle_typ& row : rows_) GM_PARAM_list_clear(&row);
    }
    // The selection criteria are ignored: each call returns all the rows, and rows_ stays
    // unchanged, so cycles can repeat without any preparation.
    int BE_ABAP_job_select(const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                           const char*, const char*, const char*, const char*, const char*, const char*, const char*,
                           BE_SAPR3_JCO_table* table, ULVError*) override {
        ULVLIST_node* tail = nullptr;
        for (const ULVLIST_handle_typ& row : rows_) {
            ULVLIST_handle_typ copy{};
            // A copy of the parameters, not just of the handle, lets the caller free its table
            // while rows_ stays valid. This copying is part of the measured time.
            ULVLIST_copy(&row, &copy);
            // The null tail at the start expects table->rows to be empty; rows already there would
            // end up behind the new ones.
            ULV_list_insert_ptr(&table->rows, tail, &copy, sizeof copy);
            tail = tail == nullptr ? table->rows.head : tail->next;
        }
        return 0;
    }

private:
    std::vector<ULVLIST_handle_typ> rows_;
};

}  // namespace xtbench
