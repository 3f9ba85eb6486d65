// Fixtures of the list tests: a version object whose list operations answer scripted rows and
// record how they were asked, an output TEXT of a chosen size, and the request XML of a list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "common/be_common.h"
#include "runtime/core/ulvapi_attr.h"
#include "tests/sapmod/fake_version_object.h"

namespace sapmodtest {

// The list operations of the version object: each records "<operation> <arg>|<arg>..." in
// list_calls, then fails with list_rc[operation] when set, else adds list_rows[operation].
class ListFake : public FakeVersionObject {
public:
    // Only the account goes to the base constructor. Client and owner are set through its setters,
    // so a test that needs another client can pass it here without touching the rest.
    explicit ListFake(const char* account = "XBP20ACC", const char* client = "200", const char* owner = "JOBOWNER")
        : FakeVersionObject(account) {
        SetClient(client);
        SetOwner(owner);
    }
    // Copies at most one character less than the field holds and never writes its last byte, so
    // the terminator there is the one the field already has. A shorter release replaces a longer
    // one completely, because strncpy fills the rest with zeros.
    void set_partner_release(const char* release) { std::strncpy(m_partnerRel, release, sizeof m_partnerRel - 1); }

    // Keyed by the operation's method name, for example "BE_get_user_list". The rows are not used
    // up: asking the same operation twice delivers them twice.
    std::map<std::string, std::vector<Fields>> list_rows;
    // A missing entry and an entry of 0 both mean success.
    std::map<std::string, int> list_rc;
    // In call order, and failing calls are recorded too, since the entry is written before the
    // return code is looked up.
    std::vector<std::string> list_calls;
    int long_names = 0;        // the output-device search's answer
    std::string doc_url;       // the documentation URL answered

    // max_rows is only recorded, here and in the other operations that take it: every scripted row
    // is added even when there are more. The text arguments become std::string, so they must not
    // be null.
    int BE_get_program_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* t, const char* reset,
                            ULVError* err) override {
        return answer("BE_get_program_list", {pattern, std::to_string(max_rows), reset}, t, err);
    }
    int BE_get_external_cmd_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_get_external_cmd_list", {pattern, std::to_string(max_rows)}, t, err);
    }
    int BE_get_user_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_get_user_list", {pattern, std::to_string(max_rows)}, t, err);
    }
    // The type is recorded last, after max_rows, following the parameter order with the table and
    // error left out.
    int BE_get_dist_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* t, const char* type,
                         ULVError* err) override {
        return answer("BE_get_dist_list", {pattern, std::to_string(max_rows), type}, t, err);
    }
    int BE_get_event_list(const char* pattern, int max_rows, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_get_event_list", {pattern, std::to_string(max_rows)}, t, err);
    }
    int BE_xbp3_get_event_list(const char* mask, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_xbp3_get_event_list", {mask}, t, err);
    }
    int BE_ABAP_get_arc_obj_list(const char* pattern, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_arc_obj_list", {pattern}, t, err);
    }
    int BE_ABAP_get_da_session_list(const char* object, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_da_session_list", {object}, t, err);
    }
    // Without arguments the record is the bare operation name, with no trailing blank.
    int BE_ABAP_get_target_servers(BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_target_servers", {}, t, err);
    }
    int BE_ABAP_get_target_server_grp(BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_target_server_grp", {}, t, err);
    }
    int BE_print_format_search(const char* owner, const char* printer, const char* layout, BE_SAPR3_JCO_table* t,
                               ULVError* err) override {
        return answer("BE_print_format_search", {owner, printer, layout}, t, err);
    }
    // long_out is written before the answer is worked out, so the caller gets it on a scripted
    // failure as well.
    int BE_output_device_search(const char* owner, const char* pattern, BE_SAPR3_JCO_table* t, int* long_out,
                                ULVError* err) override {
        *long_out = long_names;
        return answer("BE_output_device_search", {owner, pattern}, t, err);
    }
    int BE_ABAP_get_qid_list(const char* pattern, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_qid_list", {pattern}, t, err);
    }
    int ip_list_get(const char* desc, const char* source, const char* system, const char* data, BE_SAPR3_JCO_table* t,
                    ULVError* err) override {
        return answer("ip_list_get", {desc, source, system, data}, t, err);
    }
    int pc_list_get(const char* desc, const char* chain, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("pc_list_get", {desc, chain}, t, err);
    }
    int BE_ABAP_get_profiles(const char* type, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_profiles", {type}, t, err);
    }
    int BE_get_intercepted_jobs(BE_SAPR3_JCO_table* t, const char* selection, const char* more, ULVError* err) override {
        return answer("BE_get_intercepted_jobs", {selection, more}, t, err);
    }
    int BE_ABAP_get_calendar_table(BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_calendar_table", {}, t, err);
    }
    // All fourteen selection values are recorded in parameter order. An empty one still keeps its
    // place between two bars, so an expected string must have thirteen bars even when most values
    // are blank.
    int BE_ABAP_job_select(const char* selection, const char* jobname, const char* owner, const char* jobcount,
                           const char* group, const char* from_date, const char* from_time, const char* to_date,
                           const char* to_time, const char* no_date, const char* with_pred, const char* event_id,
                           const char* event_param, const char* status, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_job_select",
                      {selection, jobname, owner, jobcount, group, from_date, from_time, to_date, to_time, no_date,
                       with_pred, event_id, event_param, status},
                      t, err);
    }
    int BE_ABAP_job_count(const char* jobname, int* count, BE_SAPR3_JCO_table* t, ULVError* err) override {
        // The count comes from the scripted rows, not from the table. With three rows scripted and
        // a return code of 5, count is 3 while no row is added.
        int rc = answer("BE_ABAP_job_count", {jobname}, t, err);
        *count = static_cast<int>(list_rows["BE_ABAP_job_count"].size());
        return rc;
    }
    int BE_ABAP_job_steps_get(const char* jobname, const char* jobcount, const char* user, BE_SAPR3_JCO_table* t,
                              ULVError* err) override {
        return answer("BE_ABAP_job_steps_get", {jobname, jobcount, user}, t, err);
    }
    int BE_ABAP_get_job_doc_url(char* url, int size, const char* jobname, const char* account, const char* solman,
                                ULVError* err) override {
        // There is no table to fill, so rows scripted for this operation have no effect. The
        // buffer size is recorded first, as text.
        int rc = answer("BE_ABAP_get_job_doc_url", {std::to_string(size), jobname, account, solman}, nullptr, err);
        // Written on success only, and cut to size - 1 characters when the URL is longer.
        if (rc == 0) std::snprintf(url, static_cast<std::size_t>(size), "%s", doc_url.c_str());
        return rc;
    }

    // The variant operations: the description, row format and write program they answer.
    std::string variant_description;
    // Only the first character is handed out. An empty string leaves the caller's character as it
    // was.
    std::string variant_form = "N";
    std::string write_pgm;
    int BE_ABAP_variant_info_get(const char* program, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_variant_info_get", {program}, t, err);
    }
    int BE_variant_show(const char* program, const char* variant, char* description, BE_SAPR3_JCO_table* t,
                        char* text_form, ULVError* err) override {
        int rc = answer("BE_variant_show", {program, variant}, t, err);
        // The description is copied whatever the return code and without a length check, so the
        // scripted text must fit the caller's buffer.
        std::strcpy(description, variant_description.c_str());
        if (text_form != nullptr && !variant_form.empty()) *text_form = variant_form[0];
        return rc;
    }
    int BE_ABAP_get_var_selscreen(const char* program, BE_SAPR3_JCO_table* t, ULVError* err) override {
        return answer("BE_ABAP_get_var_selscreen", {program}, t, err);
    }
    int BE_ABAP_da_get_write_pgm(const char* arc_object, char* program, ULVError* err) override {
        int rc = answer("BE_ABAP_da_get_write_pgm", {arc_object}, nullptr, err);
        // Also copied on failure; the caller's buffer must hold the scripted name and its
        // terminator.
        std::strcpy(program, write_pgm.c_str());
        return rc;
    }

    // Appends the rows in one pass behind the last one (large answers stay linear).
    static void add_rows(BE_SAPR3_JCO_table* t, const std::vector<Fields>& rows) {
        // Rows already in the table stay in front: the walk finds the last node, or null for an
        // empty table.
        ULVLIST_node* last = t->rows.head;
        while (last != nullptr && last->next != nullptr) last = last->next;
        for (const Fields& fields : rows) {
            // A new list for each row keeps its fields apart from those of the row before; fields
            // are appended in scripted order.
            ULVLIST_handle_typ row{};
            for (const auto& f : fields) GM_PARAM_list_append(&row, f.first.c_str(), f.second.c_str());
            ULV_list_insert_ptr(&t->rows, last, &row, static_cast<std::uint32_t>(sizeof row));
            // After the first insert into an empty table the new node is the head; later ones are
            // reached through next. Stepping on like this keeps the scripted order without walking
            // the list again.
            last = last != nullptr ? last->next : t->rows.head;
        }
    }

private:
    // Shared by all operations above: record the call, then fail or deliver. A failing call
    // returns before the table is touched.
    int answer(const std::string& op, const std::vector<std::string>& args, BE_SAPR3_JCO_table* t, ULVError* err) {
        std::string call = op;
        // A blank goes before the first argument and a bar before each later one: "Z*" and 100 for
        // BE_get_user_list give "BE_get_user_list Z*|100".
        for (std::size_t i = 0; i < args.size(); ++i) call += (i == 0 ? " " : "|") + args[i];
        list_calls.push_back(call);
        auto rc = list_rc.find(op);
        if (rc != list_rc.end() && rc->second != 0) {
            BE_COMMON_UpdateError(err, rc->second, "%s failed", op.c_str());
            return rc->second;
        }
        // An operation with nothing scripted gets an empty row set here, and so succeeds with no
        // rows added.
        if (t != nullptr) add_rows(t, list_rows[op]);
        return 0;
    }
};

// An output list holding TEXT with value storage of size bytes (size - 1 characters).
class TextOut {
public:
    // The size counts the terminator and must be at least 1: 5 stores "####", 1 stores an empty
    // string. Tests pass a small size to see an answer split over several reads.
    explicit TextOut(int size = 65000) {
        // The filler gives the value its full length up front and shows up in text() when a read
        // wrote nothing.
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&list_, "TEXT", std::string(static_cast<std::size_t>(size - 1), '#').c_str());
    }
    ~TextOut() { ULVAPI_utils_release_attr(&list_); }
    // A copy would share the attribute storage, and both destructors would release it.
    TextOut(const TextOut&) = delete;
    TextOut& operator=(const TextOut&) = delete;
    AttrList* get() { return &list_; }
    // TEXT is the only attribute appended, so it is at index 0. The text ends at the first zero
    // byte.
    std::string text() const { return list_.Attributes[0].value; }

private:
    AttrList list_{};
};

// A list request: HEADER with the action and an id, BODY with one element per pair, in order.
inline std::string list_request(const std::string& action, const std::vector<std::pair<std::string, std::string>>& body,
                                const std::string& id = "1") {
    // Action, id and values go in unescaped, so a value may carry nested elements, and a plain one
    // must not contain markup characters by accident.
    std::string xml = "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><VEXACM><HEADER><ACTION>" + action +
                      "</ACTION><REQUEST_ID>" + id + "</REQUEST_ID></HEADER><BODY>";
    // Order and repeated names are kept: {"A","1"},{"A","2"} gives <A>1</A><A>2</A>. An empty
    // value gives an element with nothing between its tags.
    for (const auto& p : body) xml += "<" + p.first + ">" + p.second + "</" + p.first + ">";
    return xml + "</BODY></VEXACM>";
}

}  // namespace sapmodtest
