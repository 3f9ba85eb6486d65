// The administration request handler: one table file shown or edited, one general response.
#include "runtime/agent/listener/ag_admin.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_file.h"

namespace {

constexpr const char* kFn = "AG_ADMIN_handle_request";
constexpr const char* kActionFn = "AG_admin_action";

void set_error(ULVError* err, int code, const char* format, const char* a = "", const char* b = "") {
    err->code = code;
    std::snprintf(err->text, sizeof err->text, format, a, b);
}

// A parameter of the request: its name upper-cased and cut, its value where the request holds it
// (the request is not changed while its parameters are in use).
struct Param {
    std::string first;
    const char* second;
};

// The request's parameters in order: names not beginning "DSECT_".
std::vector<Param> parameters(ULVLIST_handle_typ* request) {
    std::vector<Param> out;
    ULVLIST_handle_typ walk = *request;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == 1) {
        if (key == nullptr || std::strncmp(key, "DSECT_", 6) == 0) continue;
        std::string name(key, ::strnlen(key, static_cast<std::size_t>(AG_ADMIN_KEY_MAX)));
        for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        out.push_back(Param{std::move(name), value != nullptr ? value : ""});
    }
    return out;
}

// The key upper-cased against the pattern: on the stack, as a table key is shorter than
// GM_PARAM_KEY_SIZE; a longer text through a copy.
bool key_matches(const char* key, const std::string& pattern) {
    char upper[GM_PARAM_KEY_SIZE];
    std::size_t n = 0;
    for (; key[n] != '\0' && n < sizeof upper - 1; ++n) {
        upper[n] = static_cast<char>(std::toupper(static_cast<unsigned char>(key[n])));
    }
    if (key[n] != '\0') return GM_STR_wildcard_match(GM_STR_upper(key).c_str(), pattern.c_str()) == 1;
    upper[n] = '\0';
    return GM_STR_wildcard_match(upper, pattern.c_str()) == 1;
}

// Calls fn(key, value) for each entry of the table whose key matches the pattern, in order; gives
// how many did.
template <class Fn>
unsigned each_matching(ULVLIST_handle_typ* table, const std::string& pattern, Fn fn) {
    unsigned n = 0;
    ULVLIST_handle_typ walk = *table;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == 1) {
        if (key != nullptr && key_matches(key, pattern)) {
            fn(key, value != nullptr ? value : "");
            ++n;
        }
    }
    return n;
}

// Deletes in one walk every entry whose key matches the pattern, copies of one key included;
// true when one was.
bool delete_matching(ULVLIST_handle_typ* table, const std::string& pattern) {
    bool deleted = false;
    for (ULVLIST_node* n = table->head; n != nullptr;) {
        ULVLIST_node* const next = n->next;
        if (key_matches(reinterpret_cast<const GM_PARAM_entry*>(n->data)->key, pattern) &&
            ULV_list_delete_known(table, n) == 1) {
            deleted = true;
        }
        n = next;
    }
    return deleted;
}

int append_response(DSECT_LIST* reply, int code, const char* text, unsigned count) {
    DSECT d;
    int rc = DSECT_APPL_create_general_response(reply->header.version, &d, static_cast<unsigned>(code), text, count);
    if (rc == 1) rc = DSECT_LIST_append(reply, &d);
    DSECT_ONE_delete(&d);
    return rc;
}

// scratch: a record the caller keeps for its parameters (each build starts it afresh and keeps
// its room); the caller deletes it.
int append_param(DSECT_LIST* reply, const char* name, const char* value, DSECT* scratch) {
    int rc = DSECT_APPL_create_general_param(reply->header.version, scratch, name, value);
    if (rc == 1) rc = DSECT_LIST_append(reply, scratch);
    return rc;
}

int append_param(DSECT_LIST* reply, const char* name, const char* value) {
    DSECT d;
    const int rc = append_param(reply, name, value, &d);
    DSECT_ONE_delete(&d);
    return rc;
}

std::string list_value(ULVLIST_handle_typ* list, const char* key) {
    char* value = nullptr;
    if (GM_PARAM_list_get_ptr(list, key, &value) != 1 || value == nullptr) return "";
    return value;
}

}  // namespace

int AG_admin_action(OS_COMM_SESSION*, const char* path, DSECT_LIST* reply, ULVLIST_handle_typ* request,
                    ULVError* err) {
    char* action_ptr = nullptr;
    int rc = GM_PARAM_list_get_ptr(request, "DSECT_OBJECT_ACTION", &action_ptr);
    if (rc != 1 || action_ptr == nullptr) {
        set_error(err, 1, "%s is not specified", "DSECT_OBJECT_ACTION");
        return rc != 1 ? rc : 2;
    }
    const std::string action = action_ptr;
    GM_PARAM_list_delete(request, "DSECT_OBJECT_ACTION");
    const std::string table_name = list_value(request, "DSECT_BE_NAME");
    const auto params = parameters(request);
    OS_DIAG_TRACE(3, "%s: action '%s' on '%s' with %zu parameters", kActionFn, action.c_str(), path, params.size());

    ULVLIST_handle_typ table;
    ULVLIST_init(&table);
    rc = GM_PARAM_load_file(&table, path);
    if (rc != 1) {
        set_error(err, 1, "Failed to load file '%s'", path);
        if (action != "UPDATE") {
            GM_PARAM_list_clear(&table);
            return rc;
        }
    }
    bool changed = false;
    bool stopped = false;
    unsigned count = 0;
    // The entries DISPLAY shows, found in one walk of the table: it is not changed until they
    // are in the reply.
    std::vector<std::pair<const char*, const char*>> shown;
    std::string stamp;
    const bool update = action == "UPDATE" || action == "RESET";
    if (action == "RESET") {
        GM_PARAM_list_clear(&table);
        ULVLIST_init(&table);
        set_error(err, 0, "File '%s' reset", path);
        changed = true;
    }
    if (update) {
        set_error(err, 1, "No Attribute %s provided", "PARAMETER");
        for (const auto& [name, value] : params) {
            if (std::strcmp(value, "DSECT_NULL") == 0) {
                set_error(err, 1, "Attribute -%s is not provided", "VALUE");
                stopped = true;
                break;
            }
            if (GM_PARAM_list_set(&table, name.c_str(), value) == 1) {
                changed = true;
            } else {
                set_error(err, 1, "Failed to set '%s'", name.c_str());
            }
        }
    } else if (action == "DELETE") {
        set_error(err, 1, "No Attribute %s provided", "PARAMETER");
        for (const auto& param : params) {
            if (delete_matching(&table, param.first)) changed = true;
        }
    } else if (action == "REMOVE") {
        if (OS_FILE_delete(path) == 1) {
            set_error(err, 0, "File '%s' removed", path);
        } else {
            set_error(err, 1, "Failed to remove file '%s'", path);
        }
    } else if (action == "TIMESTAMP") {
        std::uint32_t size = 0;
        int spare = 0;
        char cdate[OS_FILE_CDATE_SIZE] = "";
        char mdate[OS_FILE_MDATE_SIZE] = "";
        if (OS_FILE_stat(path, &size, &spare, cdate, mdate) == 1) {
            mdate[14] = '\0';
            stamp = mdate;
            set_error(err, 0, "");
            count = 1;
        } else {
            set_error(err, 1, "Failed to read the modification date of file '%s'", path);
        }
    } else if (action == "DISPLAY") {
        const std::string pattern = params.empty() ? std::string("*") : params.front().first;
        count = each_matching(&table, pattern,
                              [&shown](const char* key, const char* value) { shown.emplace_back(key, value); });
        OS_DIAG_TRACE(3, "PARAM Count:%d", static_cast<int>(count));
        set_error(err, 0, "");
    } else {
        set_error(err, 1, "Invalid %s specified: %s", "ACTION", action.c_str());
    }
    if (changed && !stopped) {
        if (GM_PARAM_list_save(&table, path) == 1) {
            set_error(err, 0, "File '%s' Saved", path);
        } else {
            set_error(err, 1, "Failed to save file '%s'", path);
        }
    }
    if (err->code != 0) count = 0;
    if (append_response(reply, err->code, err->text, count) != 1) {
        GM_PARAM_list_clear(&table);
        set_error(err, 1, "Failed to Create Response Dsect");
        return 2;
    }
    if (err->code == 0 && action == "TIMESTAMP") append_param(reply, "TIMESTAMP", stamp.c_str());
    if (err->code == 0 && action == "DISPLAY") {
        // The entries shown are taken from the table itself, in the order they were counted.
        DSECT scratch;
        DSECT_ONE_init(&scratch);
        for (const auto& [key, value] : shown) {
            const char* visible = ULVAPI_UTILS_traceable_value(table_name.c_str(), key, value);
            OS_DIAG_TRACE(4, "Next Key %s=%s", key, visible);
            append_param(reply, key, visible, &scratch);
        }
        DSECT_ONE_delete(&scratch);
    }
    GM_PARAM_list_clear(&table);
    return 1;
}

int AG_ADMIN_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err) {
    ULVError local{};
    if (err == nullptr) err = &local;
    set_error(err, 0, "");
    if (header == nullptr || record == nullptr) {
        set_error(err, 1, "Can not initialize the response");
        return 2;
    }
    const int seq = AG_DSECT_fix_seq(header->version) ? header->seq + 1 : 1;
    DSECT_LIST reply;
    int rc = DSECT_LIST_create(&reply, 1, header->version, header->appid, header->sid, "D",
                               AG_DSECT_fix_last(header->version, "L"), "", seq, "", "", "", "", "");
    if (rc != 1) {
        OS_DIAG_trace("%s: Can not initialize the response", kFn);
        DSECT_LIST_free(&reply);
        set_error(err, rc, "Can not initialize the response");
        return rc;
    }
    bool failed = true;
    ULVLIST_handle_typ request;
    ULVLIST_init(&request);
    if (AG_DSECT_dsect2list(record, &request) != 1) {
        set_error(err, 1, "Failed to conver DSECT to Attribute List");
    } else {
        char* be_ptr = nullptr;
        const bool has_name = GM_PARAM_list_get_ptr(&request, "DSECT_BE_NAME", &be_ptr) == 1 && be_ptr != nullptr;
        const std::string be_name = has_name ? be_ptr : "";
        char* mode = nullptr;
        if (!has_name) {
            set_error(err, 1, "Attribute %s is mandatory", "DSECT_BE_NAME");
        } else if (!AG_ADMIN_table_name_ok(be_name.c_str())) {
            OS_DIAG_trace("%s: '%.200s' cannot name a table file", kFn, be_name.c_str());
            set_error(err, 1, "Invalid Attribute '%s' value: '%.200s'", "DSECT_BE_NAME", be_name.c_str());
        } else if (GM_PARAM_list_get_ptr(&request, "DSECT_OBJECT_MODE", &mode) != 1 || mode == nullptr) {
            set_error(err, 1, "Attribute %s is mandatory", "DSECT_OBJECT_MODE");
        } else {
            const std::string mode_text = mode;
            GM_PARAM_list_delete(&request, "DSECT_OBJECT_MODE");
            if (mode_text != "ACTION") {
                set_error(err, 1, "Invalid Attribute '%s' value: '%.200s'", "DSECT_OBJECT_MODE", mode_text.c_str());
            } else {
                char path[OS_FILE_PATH_SIZE];
                std::snprintf(path, sizeof path, "DATA\\%s.dat", be_name.c_str());
                failed = AG_admin_action(session, path, &reply, &request, err) != 1;
            }
        }
    }
    GM_PARAM_list_clear(&request);
    if (failed && append_response(&reply, err->code, err->text, 0) != 1) {
        OS_DIAG_trace("%s: Failed to Create Response Dsect", kFn);
    }
    DSECT_MSG msg;
    rc = DSECT_LIST_mk_msg(&reply, &msg);
    DSECT_LIST_free(&reply);
    if (rc != 1) {
        OS_DIAG_trace("%s: failed to make the response message", kFn);
        return rc;
    }
    rc = AG_DSECT_comm_message_write(session, &msg);
    AG_DSECT_message_delete(&msg);
    if (rc != 1) OS_DIAG_trace("%s: failed to write the response", kFn);
    return rc;
}
