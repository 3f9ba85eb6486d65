// The audit log of configuration changes: DATA\CONFAUDT, written by the agent's configuration
// tools, taken away under a name of the calling thread, applied change by change where the old
// value still holds, each applied table change recorded in the daily log, then the changed tables
// saved and the file deleted.
//
// Audit lines carry values of any table, passwords included: every trace and the daily log show
// them through the privacy decision, and a line that cannot be parsed is named by its number only.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_internal.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_dircache.h"
#include "runtime/platform/plat_fs.h"

using namespace gm_param;

namespace {

constexpr const char* kAuditLogName = "CONFAUDT";
constexpr const char* kForcedKeys = "AR_AT_COMM_PORT|AR_UT_COMM_PORT";
constexpr const char* kNull = "null";
constexpr int kFieldSize = GM_PARAM_AUDIT_FIELD_MAX + 1;
constexpr int kOpenTries = 3;
constexpr int kOpenWaitMs = 1000;

// The seven fields of an audit line.
struct AuditLine {
    char type[kFieldSize];
    char name[kFieldSize];
    char file[kFieldSize];
    char section[kFieldSize];
    char key[kFieldSize];
    char original[kFieldSize];
    char value[kFieldSize];
};

// Reads '"' field '"' where the field is a non-empty run of at most GM_PARAM_AUDIT_FIELD_MAX
// characters other than ',' and '"'; moves *p past the closing quote.
bool read_field(const char** p, char* out) {
    const char* s = *p;
    if (*s != '"') return false;
    ++s;
    std::size_t n = std::strcspn(s, ",\"");
    if (n == 0 || n > static_cast<std::size_t>(GM_PARAM_AUDIT_FIELD_MAX) || s[n] != '"') return false;
    std::memcpy(out, s, n);
    out[n] = '\0';
    *p = s + n + 1;
    return true;
}

// Seven quoted fields joined by single commas; whatever follows the seventh is ignored.
bool parse_line(const char* line, AuditLine* out) {
    char* const fields[] = {out->type, out->name, out->file, out->section, out->key, out->original, out->value};
    const char* p = line;
    for (std::size_t i = 0; i < sizeof fields / sizeof fields[0]; ++i) {
        if (i > 0) {
            if (*p != ',') return false;
            ++p;
        }
        if (!read_field(&p, fields[i])) return false;
    }
    return true;
}

// The agent directory (the current one) as inside_agent_dir compares with it, with its names in
// order: taken once for all the lines of a log, and put together again only when the current
// directory is another than the last time.
struct AgentRoot {
    std::string path;
    std::vector<std::string> words;
};

const AgentRoot& agent_dir_root() {
    thread_local std::string current;
    thread_local AgentRoot root;
    std::string now = plat::current_dir();
    if (now == current && !now.empty()) return root;
    current = std::move(now);
    root.path = std::filesystem::path(current).lexically_normal().native();
    root.words.clear();
    for (std::size_t at = 0; at < root.path.size();) {
        const std::size_t end = std::min(root.path.find('/', at), root.path.size());
        if (end > at) root.words.emplace_back(root.path, at, end - at);
        at = end + 1;
    }
    return root;
}

// A relative path of the system ('\\' or '/' between names) taken from the agent directory: the
// case-insensitive resolution of its names changes how they are spelt, never which of them are
// "." or "..", so where it leads follows from its names alone. It stays inside when, once "." is
// dropped and ".." takes back the name before it, the agent directory's names come first and
// something follows them (a name, or a separator the path ends in).
bool relative_inside(const AgentRoot& root, std::string_view path) {
    thread_local std::vector<std::string_view> names;   // its room kept from line to line
    names.assign(root.words.begin(), root.words.end());
    bool ends_in_separator = false;
    for (std::size_t at = 0; at <= path.size();) {
        std::size_t end = path.find_first_of("\\/", at);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view name = path.substr(at, end - at);
        const bool last = end >= path.size();
        if (name.empty()) {
            if (last) ends_in_separator = true;
        } else if (name == ".") {
            ends_in_separator = last;
        } else if (name == "..") {
            if (!names.empty()) names.pop_back();
            ends_in_separator = last;
        } else {
            names.push_back(name);
        }
        at = end + 1;
    }
    const std::size_t k = root.words.size();
    if (names.size() < k || !std::equal(root.words.begin(), root.words.end(), names.begin())) return false;
    return names.size() > k || (ends_in_separator && k > 0);
}

// The agent directory of one application of a log, taken at its first line that names a path:
// a log none of whose lines can be parsed does not ask for the current directory.
class LogRoot {
public:
    const AgentRoot& get() {
        if (root_ == nullptr) root_ = &agent_dir_root();
        return *root_;
    }

private:
    const AgentRoot* root_ = nullptr;
};

// true when a path of the system, taken from the agent directory (agent_dir_root), stays inside
// it once "." and ".." are resolved. An absolute path elsewhere, or one that climbs out, is
// refused.
bool inside_agent_dir(LogRoot& log_root, const char* path) {
    namespace fs = std::filesystem;
    const AgentRoot& root = log_root.get();
    const std::string& r = root.path;
    if (r.empty()) return false;
    if (path[0] != '\\' && path[0] != '/') return relative_inside(root, path);
    const std::string f = fs::path(plat::os_path(path)).lexically_normal().native();
    if (f.size() <= r.size() || f.compare(0, r.size(), r) != 0) return false;
    return r.back() == '/' || f[r.size()] == '/';
}

// The boolean style of GM_param_handle_boolean_value; a private value is never traced.
void adjust_boolean(const char* current, char* value, bool is_private) {
    static const char* const kFunction = "GM_param_handle_boolean_value";
    const bool is_true = std::strcmp(value, "true") == 0;
    if (!is_true && std::strcmp(value, "false") != 0) return;
    const char* yes = "Y";
    const char* no = "N";
    if (std::strcmp(current, "0") == 0 || std::strcmp(current, "1") == 0) {
        yes = "1";
        no = "0";
    } else if (std::strcmp(current, "NO") == 0 || std::strcmp(current, "YES") == 0) {
        yes = "YES";
        no = "NO";
    } else if (std::strcmp(current, "ON") == 0 || std::strcmp(current, "OFF") == 0) {
        yes = "ON";
        no = "OFF";
    }
    const char* was = is_true ? "true" : "false";
    std::strcpy(value, is_true ? yes : no);   // never longer than "true" or "false"
    OS_DIAG_TRACE(5, "%s: Value '%s' transformed to '%s'", kFunction, is_private ? ULVAPI_UTILS_PRIVATE_TEXT : was,
                  is_private ? ULVAPI_UTILS_PRIVATE_TEXT : value);
}

// What a trace shows of a value of the line's key.
const char* shown_value(bool is_private, const char* value) {
    return is_private ? ULVAPI_UTILS_PRIVATE_TEXT : value;
}

void trace_mismatch(const char* format, const char* key, const char* table, const char* section,
                    const char* current, const char* original, const char* value, bool is_private) {
    static const char* const kFunction = "GM_PARAM_apply_audit_log_changes";
    if (section != nullptr) {
        OS_DIAG_TRACE(2, format, kFunction, key, table, section);
    } else {
        OS_DIAG_TRACE(2, format, kFunction, key, table);
    }
    OS_DIAG_TRACE(2, "    Current value: '%s', Audit log original value '%s'", shown_value(is_private, current),
                  shown_value(is_private, original));
    OS_DIAG_TRACE(2, "    New value '%s' will not be updated", shown_value(is_private, value));
}

// Holds the sectioned tables' lock for a scope, or until released.
class SubtableHold {
public:
    explicit SubtableHold(bool take) : held_(take && GM_PARAM_subtable_lock() == GM_RC_OK) {}
    ~SubtableHold() { release(); }
    SubtableHold(const SubtableHold&) = delete;
    SubtableHold& operator=(const SubtableHold&) = delete;
    void release() {
        if (held_) GM_PARAM_subtable_unlock();
        held_ = false;
    }

private:
    bool held_;
};

// A table name of the log's lines (as the cache keeps it) with the file it leads to, once asked.
struct TableName {
    std::string written;
    std::string file;   // the name of its file in DATA; empty until another spelling asked for it
    std::string cached;   // the name its changes are made and saved under
};

// The tables of a log whose cached copy a line found up to date with its file, each with the
// count of this thread's own changes of files then (plat::detail::own_changes).
struct TableCheck {
    std::string table;
    std::uint64_t changes;
};

// The name a log's changes of a table are made under. Names in other letters than an earlier
// one of the same log that lead to the same file (its file's name as the folder resolves it) are
// that earlier table: their changes land in one cached copy, which is saved once, and no copy
// saved later writes back the values an earlier one changed. Where both spellings are files of
// their own, each stays its own table. A name with a separator in it is taken as written.
const char* table_of_log(const char* name, std::vector<TableName>* names) {
    if (std::strlen(name) >= GM_PARAM_NAME_SIZE || std::strpbrk(name, "\\/") != nullptr) return name;
    char written[GM_PARAM_NAME_SIZE];
    copy_name(written, name);
    // The name of the file in DATA as the path's resolution finds it: the name as written when
    // it is there so (or nothing is), else the spelling the folder has. Where DATA's names are
    // kept in memory they tell it with one look at the folder.
    const auto file_of = [](const std::string& table) {
        const std::string as_written = table + ".dat";
        std::string found;
        bool exact = false;
        if (plat::detail::find_kept_exact("DATA/", as_written, &found, &exact)) {
            return exact || found.empty() ? as_written : found;
        }
        const std::string path = plat::os_path("DATA\\" + as_written);
        return path.substr(path.rfind('/') + 1);
    };
    std::string file;
    const TableName* same = nullptr;
    for (TableName& n : *names) {
        if (n.written == written) return n.cached.c_str();
        if (same != nullptr || ::strcasecmp(n.written.c_str(), written) != 0) continue;
        if (file.empty()) file = file_of(written);
        // The file found for this name, when it is the earlier name's own, is there under it as
        // written: no second look at the folder for the earlier name.
        if (n.file.empty()) n.file = file == n.written + ".dat" ? file : file_of(n.written);
        if (n.file == file) same = &n;
    }
    std::string cached = same != nullptr ? same->cached : std::string(written);
    names->push_back(TableName{written, std::move(file), std::move(cached)});
    return names->back().cached.c_str();
}

// A change of a configuration table through the caches: 1 applied, 56 skipped.
int apply_table_change(AuditLine& line, const char* section, const char* audit_path, bool is_private,
                       LogRoot& root, std::vector<std::string>* marks, std::vector<TableName>* names,
                       std::vector<TableCheck>* checked) {
    static const char* const kFunction = "GM_PARAM_apply_audit_log_changes";
    const char* name = table_of_log(line.name, names);
    char table_file[GM_PARAM_AUDIT_FIELD_MAX + 16];
    std::snprintf(table_file, sizeof table_file, "DATA\\%s.dat", name);
    if (!inside_agent_dir(root, table_file)) {
        OS_DIAG_TRACE(1, "%s: Table '%s' would be read from '%s' outside the agent directory. Change of key '%s' "
                      "skipped", kFunction, name, table_file, line.key);
        return GM_RC_WARNING;
    }
    // A sectioned table's load, look-up and change are one step under the cache's lock: the
    // file found unchanged by the load is not looked at again by the get and the set.
    SubtableHold hold(section != nullptr);
    // A table's file is looked at once per log: the lines after the first change the copy that
    // look found up to date, which holds the earlier lines' changes until the save after the last
    // line. A change another process makes to the file while the log is applied is written over
    // by that save, as one made after the last line's look always was; it no longer makes a
    // later line read the file again and lose the earlier lines' changes, which the daily log
    // already shows as made. A file this thread wrote since (a file line's save) is looked at
    // again, as before.
    TableCheck* check = nullptr;
    if (section == nullptr) {
        for (TableCheck& c : *checked) {
            if (c.table == name) check = &c;
        }
    }
    int rc = GM_RC_END;
    if (check == nullptr || check->changes != plat::detail::own_changes()) {
        rc = section != nullptr ? GM_PARAM_subtable_load(name, 0) : GM_PARAM_load(name, GM_PARAM_LOAD_NOFORCE);
        if (section == nullptr && rc != GM_RC_FAIL) {
            if (check == nullptr) check = &checked->emplace_back(TableCheck{name, 0});
            check->changes = plat::detail::own_changes();
        }
    }
    if (rc == GM_RC_FAIL) {
        OS_DIAG_TRACE(1, "%s: Failed to load table %s", kFunction, line.name);
        return GM_RC_WARNING;
    }
    char current[GM_PARAM_GET_SIZE] = "";
    rc = section != nullptr ? GM_PARAM_subtable_get(name, section, line.key, current)
                            : GM_PARAM_get(name, line.key, current);
    if (rc != GM_RC_OK) std::strcpy(current, kNull);
    adjust_boolean(current, line.original, is_private);
    adjust_boolean(current, line.value, is_private);
    // Every forced key holds "COMM_PORT": a key without it is not looked for in the list.
    if (::strcasestr(line.key, "COMM_PORT") != nullptr &&
        GM_PARAM_delimited_list_entry_exist(kForcedKeys, "|", line.key, 1) == GM_RC_OK) {
        OS_DIAG_TRACE(1, "%s: Force update for key '%s', current value: %s", kFunction, line.key,
                      shown_value(is_private, current));
        GM_STR_copy_cut(line.original, sizeof line.original, current);
    }
    if (std::strcmp(current, line.original) != 0) {
        trace_mismatch("%s: Current value for key '%s' in table '%s' different then Audit log original value",
                       line.key, line.name, nullptr, current, line.original, line.value, is_private);
        return GM_RC_WARNING;
    }
    OS_DIAG_TRACE(1, "%s: Updating key '%s' in table '%s' from Audit log. New value: '%s'", kFunction, line.key,
                  line.name, shown_value(is_private, line.value));
    const char* logged = "";
    if (std::strcmp(line.value, kNull) == 0) {
        rc = section != nullptr ? GM_PARAM_subtable_delete_entry(name, section, line.key)
                                : GM_PARAM_delete(name, line.key);
    } else {
        rc = section != nullptr ? GM_PARAM_subtable_set(name, section, line.key, line.value)
                                : GM_PARAM_set(name, line.key, line.value);
        logged = line.value;
    }
    hold.release();
    if (rc != GM_RC_OK) {
        OS_DIAG_TRACE(1, "%s: Change of key '%s' in table '%s' refused. rc=%d", kFunction, line.key, line.name, rc);
        return GM_RC_WARNING;
    }
    std::string table = section != nullptr ? std::string(line.name) + "[" + section + "]" : std::string(line.name);
    (void)GM_LOG_write_msg("0037", line.key, table, shown_value(is_private, logged), audit_path);
    OS_DIAG_TRACE(4, "%s: Marking table %s for save", kFunction, name);
    std::string mark = section != nullptr ? "[]" + std::string(name) : std::string(name);
    bool known = false;
    for (const std::string& m : *marks) known = known || m == mark;
    if (!known) marks->push_back(std::move(mark));
    return GM_RC_OK;
}

// A change of a file written at once: 1 applied, 56 skipped, 2 the file could not be written.
int apply_file_change(AuditLine& line, const char* section, bool is_private, LogRoot& root) {
    static const char* const kFunction = "GM_PARAM_apply_audit_log_changes";
    const char* file = line.file;
    const char* shown_section = section != nullptr ? section : kNull;
    if (!inside_agent_dir(root, file)) {
        OS_DIAG_TRACE(1, "%s: File '%s' is outside the agent directory. Change of key '%s' skipped", kFunction, file,
                      line.key);
        return GM_RC_WARNING;
    }
    ULVLIST_handle_typ list{};
    ULVLIST_handle_typ* entries = &list;
    int rc = section != nullptr ? GM_PARAM_subtable_load_file(&list, file) : GM_PARAM_load_file(&list, file);
    if (rc == GM_RC_OK && section != nullptr) rc = GM_PARAM_subtable_list_find(&list, section, &entries);
    char current[GM_PARAM_GET_SIZE] = "";
    if (rc == GM_RC_OK) rc = GM_PARAM_list_get(entries, line.key, current, GM_PARAM_GET_SIZE);
    int result = GM_RC_WARNING;
    if (rc != GM_RC_OK) {
        OS_DIAG_TRACE(2, "%s: Key '%s' of section '%s' not found in file '%s'. rc=%d", kFunction, line.key,
                      shown_section, file, rc);
    } else {
        adjust_boolean(current, line.original, is_private);
        adjust_boolean(current, line.value, is_private);
        if (std::strcmp(current, line.original) != 0) {
            trace_mismatch("%s: Current value for key '%s' in table '%s' section '%s' different then Audit log "
                           "original value",
                           line.key, file, shown_section, current, line.original, line.value, is_private);
        } else {
            OS_DIAG_TRACE(4, "%s: Updating key '%s' in section '%s' table '%s' from Audit log. New value: '%s'",
                          kFunction, line.key, shown_section, file, shown_value(is_private, line.value));
            rc = std::strcmp(line.value, kNull) == 0 ? GM_PARAM_list_delete(entries, line.key)
                                                     : GM_PARAM_list_set(entries, line.key, line.value);
            if (rc != GM_RC_OK) {
                OS_DIAG_TRACE(1, "%s: Change of key '%s' in file '%s' refused. rc=%d", kFunction, line.key, file, rc);
            } else {
                OS_DIAG_TRACE(4, "%s: Saving file %s", kFunction, file);
                rc = section != nullptr ? GM_PARAM_subtable_list_save(&list, file) : GM_PARAM_list_save(&list, file);
                if (rc == GM_RC_OK) {
                    result = GM_RC_OK;
                } else {
                    OS_DIAG_TRACE(1, "%s: Error occurred while saving file %s", kFunction, file);
                    result = GM_RC_FAIL;
                }
            }
        }
    }
    if (section != nullptr) {
        GM_PARAM_subtable_list_clear(&list);
    } else {
        GM_PARAM_list_clear(&list);
    }
    return result;
}

// One line of the audit log: 1 applied, 56 skipped, 2 a file could not be written.
int apply_line(const char* text, int number, const char* audit_path, LogRoot& root,
               std::vector<std::string>* marks, std::vector<TableName>* names, std::vector<TableCheck>* checked) {
    static const char* const kFunction = "GM_PARAM_apply_audit_log_changes";
    AuditLine line;
    if (!parse_line(text, &line)) {
        OS_DIAG_TRACE(1, "%s: Line %d of Audit log file '%s' is not seven quoted fields of 1 to %d characters "
                      "joined by commas. Line skipped", kFunction, number, audit_path, GM_PARAM_AUDIT_FIELD_MAX);
        return GM_RC_WARNING;
    }
    const bool is_table = std::strcmp(line.type, "TABLE") == 0;
    char owner[GM_PARAM_NAME_SIZE + 8] = "";
    if (is_table) {
        GM_STR_copy_cut(owner, sizeof owner, line.name);
    } else {
        table_of_path(line.file, owner, sizeof owner);
    }
    const bool is_private = ULVAPI_UTILS_is_private_entry(owner, line.key);
    if (is_private) {
        OS_DIAG_TRACE(5, "%s: line='\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\",\"%s\"'", kFunction, line.type,
                      line.name, line.file, line.section, line.key, ULVAPI_UTILS_PRIVATE_TEXT,
                      ULVAPI_UTILS_PRIVATE_TEXT);
    } else {
        OS_DIAG_TRACE(5, "%s: line='%s'", kFunction, text);
    }
    OS_DIAG_TRACE(4, "%s: type='%s', name='%s', file='%s', section='%s', key='%s'", kFunction, line.type, line.name,
                  line.file, line.section, line.key);
    OS_DIAG_TRACE(4, "       original_value='%s', new_value='%s'", shown_value(is_private, line.original),
                  shown_value(is_private, line.value));
    const char* section = std::strcmp(line.section, kNull) == 0 ? nullptr : line.section;
    return is_table ? apply_table_change(line, section, audit_path, is_private, root, marks, names, checked)
                    : apply_file_change(line, section, is_private, root);
}

// Reads the next line into buffer (GM_PARAM_AUDIT_LINE_MAX + 2 bytes) without its newline. A
// longer line is read to its end and reported by *oversized. false at the end of the file.
bool next_line(FileLines& lines, char* buffer, int size, bool* oversized) {
    *oversized = false;
    if (lines(buffer, size) != GM_RC_OK) return false;
    if (std::strlen(buffer) <= static_cast<std::size_t>(GM_PARAM_AUDIT_LINE_MAX)) return true;
    *oversized = true;
    char rest[256];
    while (lines(rest, sizeof rest) == GM_RC_OK && std::strlen(rest) + 1 >= sizeof rest) {
    }
    return true;
}

}  // namespace

namespace {

thread_local int t_applying = 0;   // how deep the thread is in GM_PARAM_apply_audit_log_changes

// Marks the thread as applying a log for a scope.
// An application also holds the key store: where its tables live (the key store or DATA) is
// looked up once for the application, not at each of its changes and saves. And it holds the
// spelling a table's file was last found under: the changes of a log that names a table in other
// letters than its file's look at that file once per change, not at its folder first each time.
// And it holds the looks at folders: DATA's names, brought up to date at the application's first
// look, answer its later looks until the application itself changes a file (a save).
class Applying {
public:
    Applying() {
        ++t_applying;
        OS_FILE_reg_hold_begin();
    }
    ~Applying() {
        OS_FILE_reg_hold_end();
        --t_applying;
    }
    Applying(const Applying&) = delete;
    Applying& operator=(const Applying&) = delete;

private:
    plat::SpellingsHeld spellings_;
    plat::detail::LooksHeld looks_;
};

}  // namespace

bool gm_param::applying_audit_log() { return t_applying > 0; }

int GM_param_handle_boolean_value(const char* current, char* value) {
    if (current == nullptr || value == nullptr) return GM_RC_FAIL;
    adjust_boolean(current, value, false);
    return GM_RC_OK;
}

namespace {

// Whether the audit log is there: every table load asks, and it is nearly always absent, while
// a look that misses the exact name lists the folder for another spelling. An absence is kept
// per thread while the DATA folder is unchanged (a file made, removed or renamed in it changes
// the folder); the folder is looked at before the log, so a log made in between is seen now.
bool audit_log_exists(const char* audit) {
    struct Absence {
        bool known = false;
        plat::FileIdentity data;
    };
    thread_local Absence absent;
    // Where DATA's names are kept in memory, an absence is known from them: every save renames
    // a file into DATA, so DATA's own identity (below) would not hold from one save to the next.
    // A log they show there is looked at as the file layer sees it, without DATA's identity: no
    // absence is kept from a folder that has just changed.
    switch (plat::kept_presence(audit)) {
        case plat::KeptPresence::Missing: return false;
        case plat::KeptPresence::Present: {
            absent.known = false;
            return OS_FILE_check_existence(audit, 0) == GM_RC_OK;
        }
        case plat::KeptPresence::Unknown: break;
    }
    plat::FileIdentity data;
    const bool seen = plat::file_identity("DATA", &data);
    if (seen && absent.known && absent.data == data) return false;
    const bool exists = OS_FILE_check_existence(audit, 0) == GM_RC_OK;
    absent.known = !exists && seen && plat::identity_settled(data);
    absent.data = data;
    return exists;
}

}  // namespace

int GM_PARAM_check_and_rename_audit_log(char* path, int rename, std::size_t size) {
    static const char* const kFunction = "GM_PARAM_check_and_rename_audit_log";
    if (path == nullptr || size == 0) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, ">>> %s enter", kFunction);
    // The look for the log and the resolution of the name it is renamed to share one look at
    // DATA's names.
    const plat::detail::LooksHeld looks;
    char audit[GM_PARAM_AUDIT_PATH_SIZE];
    std::snprintf(audit, sizeof audit, "%s%s%s", "DATA", "\\", kAuditLogName);
    GM_STR_copy_cut(path, size, audit);
    int rc = GM_RC_OK;
    if (!audit_log_exists(audit)) {
        OS_DIAG_TRACE(4, "%s: Audit log file '%s' with config changes not found", kFunction, audit);
        rc = GM_RC_FAIL;
    } else {
        OS_DIAG_TRACE(4, "%s: Audit log file '%s' exist", kFunction, audit);
        if (rename == 0) {
            OS_DIAG_TRACE(4, "%s: Not renaming audit log file. Returning original file name", kFunction);
        } else {
            char renamed[GM_PARAM_AUDIT_PATH_SIZE] = "x";   // text asks for the name of this thread
            rc = OS_FILE_create_tmp_name(audit, renamed, sizeof renamed);
            if (rc != GM_RC_OK || renamed[0] == '\0' || std::strlen(renamed) >= size) {
                if (rc == GM_RC_OK) rc = GM_RC_FAIL;
                OS_DIAG_TRACE(2, "%s: Failed to create temporary file to rename Audit log file '%s'. rc=%d",
                              kFunction, audit, rc);
            } else {
                OS_DIAG_TRACE(4, "%s: Renaming audit log file to '%s'", kFunction, renamed);
                rc = OS_FILE_rename(audit, renamed);
                if (rc == GM_RC_OK) {
                    GM_STR_copy_cut(path, size, renamed);
                    OS_DIAG_TRACE(4, "%s: Audit log file renamed to '%s'", kFunction, renamed);
                } else {
                    OS_DIAG_TRACE(2, "%s: Failed to rename Audit log file '%s' to '%s'. rc=%d", kFunction, audit,
                                  renamed, rc);
                }
            }
        }
    }
    OS_DIAG_TRACE(4, "<<< %s exit. rc=%d", kFunction, rc);
    return rc;
}

int GM_PARAM_apply_audit_log_changes(const char* path) {
    static const char* const kFunction = "GM_PARAM_apply_audit_log_changes";
    if (path == nullptr) return GM_RC_FAIL;
    const Applying applying;
    OS_DIAG_TRACE(1, "%s: Starting for Audit log file '%s'", kFunction, path);
    // A log on disk is read at once, without a stream; one in the key store line by line. The
    // file layer's own traces never show a line in the clear.
    std::optional<FileLines> lines;
    for (int attempt = 1; attempt <= kOpenTries && !lines; ++attempt) {
        OS_DIAG_TRACE(3, "%s: try #%d - stat and open", kFunction, attempt);
        if (OS_DIAG_level_wanted(3)) {   // the file's status is only shown
            std::uint32_t size = 0;
            int spare = 0;
            char created[OS_FILE_CDATE_SIZE] = "";
            char modified[OS_FILE_MDATE_SIZE] = "";
            (void)OS_FILE_stat(path, &size, &spare, created, modified);
            OS_DIAG_TRACE(3, "%s: File name: '%s', size : %d, created: %s, modified: %s", kFunction, path,
                          static_cast<int>(size), created, modified);
        }
        lines.emplace(path, true);
        if (!lines->opened()) {
            lines.reset();
            plat::clock_sleep_ms(kOpenWaitMs);
        }
    }
    int state = GM_RC_OK;
    if (!lines) {
        OS_DIAG_TRACE(1, "Failed to open Audit log file '%s'", path);
        state = GM_RC_FAIL;
    } else {
        std::vector<std::string> marks;
        std::vector<TableName> names;
        std::vector<TableCheck> checked;
        LogRoot root;
        char text[GM_PARAM_AUDIT_LINE_MAX + 2];
        bool oversized = false;
        for (int number = 1; next_line(*lines, text, sizeof text, &oversized); ++number) {
            int rc = GM_RC_WARNING;
            if (oversized) {
                OS_DIAG_TRACE(1, "%s: Line %d of Audit log file '%s' is longer than %d characters. Line skipped",
                              kFunction, number, path, GM_PARAM_AUDIT_LINE_MAX);
            } else {
                rc = apply_line(text, number, path, root, &marks, &names, &checked);
            }
            if (rc == GM_RC_FAIL) {
                state = GM_RC_FAIL;
            } else if (rc == GM_RC_WARNING && state == GM_RC_OK) {
                state = GM_RC_WARNING;
            }
        }
        lines.reset();   // the log is closed before the tables are saved
        for (const std::string& mark : marks) {
            int rc;
            if (mark.compare(0, 2, "[]") == 0) {
                OS_DIAG_TRACE(3, "%s: Saving table %s with sections", kFunction, mark.c_str() + 2);
                rc = GM_PARAM_subtable_save(mark.c_str() + 2);
            } else {
                OS_DIAG_TRACE(3, "%s: Saving table %s", kFunction, mark.c_str());
                rc = GM_PARAM_save(mark.c_str());
            }
            if (rc != GM_RC_OK) {
                OS_DIAG_TRACE(1, "%s: Error occurred while saving table %s", kFunction, mark.c_str());
                state = GM_RC_FAIL;
            }
        }
    }
    int rc;
    if (state == GM_RC_FAIL) {
        OS_DIAG_trace("%s: Error occurred while updating configurations from Audit log file '%s'", kFunction, path);
        rc = GM_RC_FAIL;
    } else {
        if (state == GM_RC_WARNING) {
            OS_DIAG_trace("%s: Warnings occurred while updating configurations from Audit log file '%s'", kFunction,
                          path);
        }
        rc = OS_FILE_delete(path);
    }
    OS_DIAG_TRACE(4, "%s: Exiting for Audit log file '%s'. rc=%d", kFunction, path, rc);
    return rc;
}
