// The CLIREQ object: the command-line client's requests. ACTION appends the connection's
// attributes to the host's input list, dispatches by SAPR3-ACTION through a table, and copies the
// result text into TEXT; the data calls build a variant or intercepted-job list with the LIST
// builders and hand it out as labelled text rows.
#include "lists/be_clireq.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/be_common.h"
#include "entry/be_entry.h"
#include "jobs/be_job.h"
#include "lists/be_list.h"
#include "lists/be_request.h"
#include "common/be_trace.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_str.h"

namespace {

constexpr const char* kSapTable = "DATA\\SAP.dat";
// The first %s takes the action as the client gave it, not the upper-cased copy, and the second
// takes the key name.
constexpr const char* kInvalidValue = "Value '%s' is not valid for key '%s'.";
constexpr const char* kNoObject = "UserData pointer is NULL";
constexpr int kActionMax = 64;
constexpr int kModByNameMax = 31;
constexpr int kIgnoreIndexMax = 8;
constexpr int kAccountMax = 500;
// DATA_READ refuses a list with more values than this. The three lists opened here stay below it:
// VAR_MON has one value, VAR_SHOW two and ICPT_JOB_MON four.
constexpr int kRowValuesMax = 7;
constexpr int kTagShown = 64;

// ---- The operations that need no version object, in the table's form.
int check_account(Kestrio*, AttrList* r, char* t, ULVError* e) { return BE_REQUEST_check_account(r, t, e); }
int check_account_by_params(Kestrio*, AttrList* r, char* t, ULVError* e) {
    return BE_REQUEST_check_account_by_params(r, t, e);
}
int import_calendar_json(Kestrio*, AttrList* r, char* t, ULVError* e) {
    return BE_REQUEST_import_calendar_json(r, t, e);
}
int show_criteria_table(Kestrio* k, AttrList*, char* t, ULVError* e) { return BE_REQUEST_show_criteria_table(k, t, e); }

int edit_variant(Kestrio* k, AttrList* r, char* t, ULVError* e);

struct Dispatch {
    // Must be upper case, because ACTION upper-cases the request's value and find_dispatch
    // compares with strcmp.
    const char* action;
    BeClireqOperation operation;
    bool needs_xbp3;
};

// Not const, because be_clireq_replace_operation swaps an operation in place. A swap then holds
// for later requests of the whole process until it is undone.
Dispatch kTable[] = {
    {"RAISE_EVENT", BE_REQUEST_raise_event, false},
    {"GET_SPOOL", BE_REQUEST_get_spool, true},
    {"VAR_CREATE", BE_REQUEST_create_variant, true},
    {"VAR_EDIT", edit_variant, false},
    {"VAR_COPY", BE_REQUEST_copy_variant, false},
    {"JOB_DELETE", BE_REQUEST_del_job, false},
    {"JOB_DEFINE", BE_REQUEST_define_job, false},
    {"JOB_MODIFY", BE_REQUEST_modify_job, false},
    {"REPLACE_CRITERIA_TABLE", BE_REQUEST_replace_criteria_table, false},
    {"SHOW_CRITERIA_TABLE", show_criteria_table, false},
    {"CHECK_ACCOUNT", check_account, false},
    {"CHECK_ACCOUNT_BY_PARAMS", check_account_by_params, false},
    {"PC_STOP_SCHEDULE", BE_REQUEST_pc_remove_schedule, false},
    {"CHECK_INITXBP2", BE_REQUEST_initXBP2, false},
    {"GET_CLNDR", BE_REQUEST_get_calendar, false},
    {"IMPORT_CLNDR_JSON", import_calendar_json, false},
    {"IMPORT_CLNDR", BE_REQUEST_import_calendar, false},
    {"CLEAN_EVENTS", BE_REQUEST_clean_event_history, false},
    {"GET_ITCP", BE_REQUEST_get_itcp, false},
};

Dispatch* find_dispatch(const char* action) {
    for (Dispatch& d : kTable) {
        if (std::strcmp(d.action, action) == 0) return &d;
    }
    return nullptr;
}

// The choice between the two calls depends on the request, so it is made here on each VAR_EDIT and
// cannot be fixed in the table.
int edit_variant(Kestrio* k, AttrList* r, char* t, ULVError* e) {
    return be_clireq_edit_by_name(r) ? BE_REQUEST_modify_variant_by_name(k, r, t, e) : BE_REQUEST_modify_variant(k, r, t, e);
}

// Appends copies of the connection's attributes to the host's list (freeing its old storage).
int append_connection(BeConnection* connection, AttrList* in) {
    if (connection == nullptr || connection->Attributes.count == 0) return 0;
    // This copies the list header, not the attributes, so the old array can still be found after
    // the append. It is released only when the append succeeded and moved the list to another
    // array; otherwise the host's list still uses it.
    AttrList old = *in;
    const int rc = ULVAPI_UTILS_AttrListAppend_Attr2Attr(&connection->Attributes, in);
    if (rc == 0 && old.Attributes != nullptr && old.Attributes != in->Attributes) ULVAPI_utils_release_attr(&old);
    return rc;
}

// SAPR3-ACTION (mandatory, at most 64 characters), as given and upper-cased.
int request_action(AttrList* in, char* given, char* upper, ULVError* err) {
    const int rc = be_request_value(in, "SAPR3-ACTION", given, kActionMax, 'M', err);
    if (rc != 0) return rc;
    std::memcpy(upper, given, std::strlen(given) + 1);
    GM_STR_to_upper(upper);
    return 0;
}

// Any version other than "1.0" and "2.0" counts as XBP 3.0. An unreadable SAPR3-ACCOUNT counts as
// not 3.0, and so does an account missing from the accounts file, for which get_xbp_ver gives
// "2.0".
bool is_xbp3(AttrList* request) {
    char version[8] = "";
    ULVError local{};
    if (get_xbp_ver(version, request, &local) != 0) return false;
    return std::strcmp(version, "2.0") != 0 && std::strcmp(version, "1.0") != 0;
}

}  // namespace

// By name when VAR_MOD_BY_NAME of the SAP table starts with "1" or SAPR3-IGNORE_INDEX is "y"/"Y".
bool be_clireq_edit_by_name(AttrList* request) {
    char value[kModByNameMax + 1] = "";
    ULVError local{};
    // The file can only switch the edit by name on. With a missing key or a value such as "0" the
    // request's own SAPR3-IGNORE_INDEX still decides.
    if (BE_COMMON_get_data_from_file(kSapTable, "VAR_MOD_BY_NAME", kModByNameMax, value, &local) == 0 &&
        value[0] == '1')
        return true;
    char ignore[kIgnoreIndexMax + 1] = "";
    if (be_request_value(request, "SAPR3-IGNORE_INDEX", ignore, kIgnoreIndexMax, 'O', &local) != 0) return false;
    return std::strcmp(ignore, "y") == 0 || std::strcmp(ignore, "Y") == 0;
}

int get_xbp_ver(char* version, AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    auto account = std::make_unique<char[]>(kAccountMax + 1);
    const int rc = be_request_value(request, "SAPR3-ACCOUNT", account.get(), kAccountMax, 'M', err);
    if (rc != 0) return rc;
    // The lookup gets its own error record, so that falling back to "2.0" leaves no error behind
    // in err while the call returns 0.
    ULVError local{};
    if (BE_COMMON_get_xbpVersion_by_accountName(request, account.get(), version, &local) != 0) {
        BE_TRACE(4, "account '%s' not found: XBP 2.0 assumed", account.get());
        std::strcpy(version, "2.0");
    }
    return 0;
}

// Only the operation changes. The row's needs_xbp3 stays, so a replaced GET_SPOOL is still refused
// for an account below XBP 3.0.
BeClireqOperation be_clireq_replace_operation(const char* action, BeClireqOperation operation) {
    Dispatch* d = find_dispatch(action);
    if (d == nullptr) return nullptr;
    const BeClireqOperation before = d->operation;
    d->operation = operation;
    return before;
}

// The action argument is only traced; the request to run comes from SAPR3-ACTION. The operation
// writes to a private buffer, and its text reaches TEXT only after it returned 0.
extern "C" KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_ACTION(BeConnection* connection, const char* action, AttrList* in,
                                                     AttrList* out, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry: action '%s'", action != nullptr ? action : "");
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    if (kestrio == nullptr) {
        // Starts at 1, so that a check which leaves it alone still demands the version object.
        // Code 3 is not treated as a failure here, and need decides alone. When need comes back 0,
        // the operation below runs with a null object.
        int need = 1;
        const int rc = BE_COMMON_check_need_connection(in, &need, err);
        if (rc != 0 && rc != 3) return 1;
        if (need != 0) {
            BE_COMMON_UpdateError(err, 1, kNoObject);
            return 1;
        }
    }
    if (int rc = append_connection(connection, in); rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to append Connection Attribute List to AttributesIn");
        return rc;
    }
    char given[kActionMax + 1];
    char upper[kActionMax + 1];
    if (int rc = request_action(in, given, upper, err); rc != 0) return rc;
    if (int rc = BE_COMMON_append_value(in, "SAPR3-IN_COMM_MODE", "X", err); rc != 0) return rc;
    const Dispatch* d = find_dispatch(upper);
    if (d == nullptr) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, given, "SAPR3-ACTION");
        return 1;
    }
    // Has to follow append_connection, since the SAPR3-ACCOUNT that is_xbp3 looks up may come from
    // the connection's attributes.
    if (d->needs_xbp3 && !is_xbp3(in)) {
        BE_COMMON_UpdateError(err, 1, "'%s' %s", upper, "command requires connection profile to be set to XBP 3.0");
        return 1;
    }
    auto result = std::make_unique<char[]>(BE_REQUEST_RESULT_SIZE);
    result[0] = '\0';
    const int op_rc = d->operation(kestrio, in, result.get(), err);
    char* text = nullptr;
    // TEXT is looked up before op_rc is examined, so a missing TEXT determines the returned code
    // even when the operation failed too.
    if (int rc = ULVAPI_UTILS_AttrListValueGet(out, "TEXT", &text); rc != 0 || text == nullptr) {
        BE_COMMON_UpdateError(err, rc != 0 ? rc : 1, "The keyword '%s' is mandatory.", "TEXT");
        return rc != 0 ? rc : 1;
    }
    if (op_rc != 0) {
        BE_TRACE(1, " %s BE_ABAP function failed. rc: %d", __func__, op_rc);
        return op_rc;
    }
    result[BE_REQUEST_RESULT_SIZE - 1] = '\0';
    return BE_LIST_put_text(out, result.get(), std::strlen(result.get()), err);
}

// ---------------------------------------------------------------- the text lists

namespace {

using Builder = int (*)(Kestrio*, list_handle*, AttrList*, ULVError*);

// Fixes the compressed form, which gives each row two values, name and value text, with the
// variant's description as trailer.
int variant_details_compressed(Kestrio* o, list_handle* h, AttrList* r, ULVError* e) {
    return BE_LIST_get_variant_details(o, h, r, "Y", e);
}

Builder list_builder(const char* action) {
    if (std::strcmp(action, "VAR_MON") == 0) return BE_LIST_get_variants_table;
    if (std::strcmp(action, "VAR_SHOW") == 0) return variant_details_compressed;
    if (std::strcmp(action, "ICPT_JOB_MON") == 0) return BE_LIST_get_intercepted_jobs;
    return nullptr;
}

void append_format(std::string& text, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append_format(std::string& text, const char* format, ...) {
    char line[1024];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text would have had, which can exceed the buffer.
    // Taking at most 1,023 characters keeps the append inside line; a negative result adds
    // nothing.
    if (n > 0) text.append(line, static_cast<std::size_t>(std::min<int>(n, sizeof line - 1)));
}

}  // namespace

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_DATA_OPEN(BeConnection* connection, list_handle** out, AttrList* in,
                                                        ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    if (kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, kNoObject);
        return 1;
    }
    if (out == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Handle is NULL.");
        return 1;
    }
    if (int rc = append_connection(connection, in); rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to append Connection Attribute List to Attribute List");
        return rc;
    }
    char given[kActionMax + 1];
    char upper[kActionMax + 1];
    if (int rc = request_action(in, given, upper, err); rc != 0) return rc;
    list_handle built;
    BE_LIST_handle_init(&built);
    // Read before the builder runs, because several builders pass the limit on to SAP. Up to here
    // built owns nothing, so the early returns need no release.
    if (int rc = BE_LIST_read_max_entries(&built.list_data.max_entries, err); rc != 0) return rc;
    const Builder builder = list_builder(upper);
    if (builder == nullptr) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, given, "SAPR3-ACTION");
        return 1;
    }
    if (int rc = builder(kestrio, &built, in, err); rc != 0) {
        // A builder can fail after it has stored some entries, so what built owns is released
        // here.
        BE_LIST_release_contents(&built);
        return rc;
    }
    return BE_LIST_hand_over(&built, out, err);
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_DATA_READ(BeConnection*, list_handle* handle, AttrList* in,
                                                        AttrList* out, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    if (handle == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Handle is NULL.");
        return 1;
    }
    char* text = nullptr;
    int rc = BE_LIST_check_read(in, out, &text, err);
    if (rc != 0) return rc;
    // Empties TEXT first, so that an error further down does not leave the previous row in it.
    text[0] = '\0';
    const list_data_typ& d = handle->list_data;
    const std::size_t count = BE_LIST_entry_count(handle);
    const std::uint32_t line = handle->current_line + 1;
    std::uint32_t next_line = line;
    bool end = false;
    if (d.max_entries < line && d.max_entries < count) {
        next_line = static_cast<std::uint32_t>(std::min<std::size_t>(count + 1, UINT32_MAX));
        end = true;
    } else if (line > count) {
        end = true;
        // Since line is above count here, this gives count + 1. Further reads at the end therefore
        // do not push the position on.
        next_line = std::min<std::uint32_t>(line, static_cast<std::uint32_t>(std::min<std::size_t>(count + 1, UINT32_MAX)));
    }
    std::string row;
    auto cell = [&](std::size_t index, int i) { return BE_LIST_entry_cell(handle, index, i); };
    if (!end) {
        if (d.num_of_values > kRowValuesMax) {
            BE_COMMON_UpdateError(err, 1, "num_of_values exceeds '%d'", kRowValuesMax);
            return 1;
        }
        const std::size_t index = line - 1;
        // The row number is padded to six columns, as in "SAPR3-VAR_PARAM:      1". A list without
        // a parent tag, such as VAR_MON, gets neither this line nor the blank line behind the
        // values.
        if (d.parent_tag[0] != '\0') append_format(row, "%.*s: %6d\n", kTagShown, d.parent_tag, static_cast<int>(line));
        for (int i = 0; i < d.num_of_values; ++i) {
            const BE_LIST_cell c = cell(index, i);
            append_format(row, "\t%.*s:  %.*s\n", kTagShown, d.value_tags[i], c.length, c.text);
        }
        if (d.parent_tag[0] != '\0') row += "\n";
    } else if (d.trailer_tag[0] != '\0' && count > 0) {
        // The trailer text stands in the cell right after the values of the last entry; with the
        // two values of VAR_SHOW that is cell 2.
        const int trailer = std::clamp<int>(d.num_of_values, 0, BE_LIST_MAX_VALUES - 1);
        const BE_LIST_cell c = cell(count - 1, trailer);
        append_format(row, "%.*s: %.*s\n", kTagShown, d.trailer_tag, c.length, c.text);
    }
    rc = BE_LIST_put_text(out, row.data(), row.size(), err);
    if (rc != 0) return rc;
    // Moved on only after the text was stored, so a host whose TEXT was too small can repeat the
    // read and get the same row.
    handle->current_line = next_line;
    return end ? ULV_EOS : ULV_SUCCESS;
}

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_CLIREQ_DATA_CLOSE(BeConnection*, list_handle* handle, AttrList*,
                                                         ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry");
    return BE_LIST_close(handle, err);
}
