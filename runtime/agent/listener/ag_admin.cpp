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

// The variables the request thread adds to every record it dispatches (the server code): not
// the server's parameters, so never keys of the table, nor the pattern of a DISPLAY.
bool added_by_dispatch(const char* key) {
    return std::strcmp(key, "SERVER_CODE") == 0 || std::strcmp(key, "NAMESPACE_PATH") == 0;
}

// The request's parameters in order: names not beginning "DSECT_".
std::vector<Param> parameters(ULVLIST_handle_typ* request) {
    std::vector<Param> out;
    ULVLIST_handle_typ walk = *request;
    GM_PARAM_list_reset(&walk);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&walk, &key, &value) == 1) {
        if (key == nullptr || std::strncmp(key, "DSECT_", 6) == 0 || added_by_dispatch(key)) continue;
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

int response_failed(ULVError* err) {
    set_error(err, 1, "Failed to Create Response Dsect");
    return 2;
}

// The section the request names in its parameter SUBTABLE (upper-cased, as the readers of
// sectioned files name sections), taken out of the parameters; empty when it names none.
std::string take_section(std::vector<Param>* params) {
    std::string section;
    for (auto p = params->begin(); p != params->end();) {
        if (p->first != "SUBTABLE") {
            ++p;
            continue;
        }
        if (section.empty()) section = GM_STR_upper(p->second);
        p = params->erase(p);
    }
    return section;
}

// The table file of a request as it is read, edited and written back: flat, or, when the request
// names a section, as its sections with the named one to work on (made when the file lacks it).
// An edit keeps the file's shape: a flat write of a sectioned file, or a sectioned write of a
// file with entries outside sections, would lose what the other shape holds.
class AdminFile {
public:
    AdminFile(const char* path, std::string section) : path_(path), section_(std::move(section)) {
        ULVLIST_init(&list_);
    }
    ~AdminFile() {
        if (section_.empty()) {
            GM_PARAM_list_clear(&list_);
        } else {
            GM_PARAM_subtable_list_clear(&list_);
        }
    }
    AdminFile(const AdminFile&) = delete;
    AdminFile& operator=(const AdminFile&) = delete;

    // 1, or the failure of reading the file (the entries then start empty).
    int load() {
        const int rc =
            section_.empty() ? GM_PARAM_load_file(&list_, path_) : GM_PARAM_subtable_load_file(&list_, path_);
        if (rc != 1) ULVLIST_init(&list_);
        loaded_ = rc == 1;
        return rc;
    }

    // Whether a change of the action can be written back without a loss; traced when not.
    bool keeps_shape(const char* action) const {
        GM_PARAM_file_shape shape;
        if (!loaded_ || GM_PARAM_file_shape_of(path_, &shape) != 1) return true;   // nothing to lose
        if (section_.empty() && shape.sections) {
            OS_DIAG_trace("%s: %s of '%s' refused: the file is divided into sections and the request names none "
                          "(SUBTABLE)", kActionFn, action, path_);
            return false;
        }
        if (!section_.empty() && shape.loose_entries) {
            OS_DIAG_trace("%s: %s of section '%s' of '%s' refused: the file holds entries outside sections", kActionFn,
                          action, section_.c_str(), path_);
            return false;
        }
        return true;
    }

    // The entries to work on; for a section missing from the file, a new empty one.
    ULVLIST_handle_typ* entries() {
        if (section_.empty()) return &list_;
        ULVLIST_handle_typ* found = nullptr;
        if (GM_PARAM_subtable_list_find(&list_, section_.c_str(), &found) == 1) return found;
        GM_PARAM_subtable fresh{};
        GM_STR_copy_cut(fresh.name, sizeof fresh.name, section_.c_str());
        ULVLIST_init(&fresh.entries);
        if (ULVLIST_append(&list_, &fresh, static_cast<int>(sizeof fresh)) != 1) return nullptr;
        return GM_PARAM_subtable_list_find(&list_, fresh.name, &found) == 1 ? found : nullptr;
    }

    int save() {
        return section_.empty() ? GM_PARAM_list_save(&list_, path_) : GM_PARAM_subtable_list_save(&list_, path_);
    }

private:
    const char* path_;
    std::string section_;
    ULVLIST_handle_typ list_{};
    bool loaded_ = false;
};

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
    auto params = parameters(request);
    const std::string section = take_section(&params);
    OS_DIAG_TRACE(3, "%s: action '%s' on '%s' [%s] with %zu parameters", kActionFn, action.c_str(), path,
                  section.c_str(), params.size());

    // The entries the action works on: the whole table, or the one section of a sectioned file
    // that the request names, inside the file's sections.
    AdminFile file(path, section);
    rc = file.load();
    if (rc != 1) {
        set_error(err, 1, "Failed to load file '%s'", path);
        if (action != "UPDATE") return rc;
    }
    const bool update = action == "UPDATE" || action == "RESET";
    if ((update || action == "DELETE") && !file.keeps_shape(action.c_str())) {
        // Saved in the other shape, the file would lose its sections (or its entries outside
        // them): nothing is changed, and the reply names the first key refused.
        if (params.empty()) {
            set_error(err, 1, "No Attribute %s provided", "PARAMETER");
        } else {
            set_error(err, 1, update ? "Failed to set '%s'" : "Failed to delete '%s'", params.front().first.c_str());
        }
        return append_response(reply, err->code, err->text, 0) == 1 ? 1 : response_failed(err);
    }
    ULVLIST_handle_typ* table = file.entries();
    if (table == nullptr) {
        set_error(err, 1, "Failed to load file '%s'", path);
        return 2;
    }
    bool changed = false;
    bool stopped = false;
    unsigned count = 0;
    // The entries DISPLAY shows, found in one walk of the table: it is not changed until they
    // are in the reply.
    std::vector<std::pair<const char*, const char*>> shown;
    std::string stamp;
    if (action == "RESET") {
        GM_PARAM_list_clear(table);
        ULVLIST_init(table);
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
            if (GM_PARAM_list_set(table, name.c_str(), value) == 1) {
                changed = true;
            } else {
                set_error(err, 1, "Failed to set '%s'", name.c_str());
            }
        }
    } else if (action == "DELETE") {
        set_error(err, 1, "No Attribute %s provided", "PARAMETER");
        for (const auto& param : params) {
            if (delete_matching(table, param.first)) changed = true;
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
        count = each_matching(table, pattern,
                              [&shown](const char* key, const char* value) { shown.emplace_back(key, value); });
        OS_DIAG_TRACE(3, "PARAM Count:%d", static_cast<int>(count));
        set_error(err, 0, "");
    } else {
        set_error(err, 1, "Invalid %s specified: %s", "ACTION", action.c_str());
    }
    if (changed && !stopped) {
        if (file.save() == 1) {
            set_error(err, 0, "File '%s' Saved", path);
        } else {
            set_error(err, 1, "Failed to save file '%s'", path);
        }
    }
    if (err->code != 0) count = 0;
    if (append_response(reply, err->code, err->text, count) != 1) return response_failed(err);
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
