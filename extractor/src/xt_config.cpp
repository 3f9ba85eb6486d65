// The extractor's two configuration files (xt_cfg.dat, event_cfg.dat) read into its settings
// records, the start and stop marks (xt_pid.dat, xt_sync and START_EXTRACTOR of the table SAP),
// and the activity log. Each loader clears and defaults only the fields it owns, so a reload of
// one file never changes what the other set, and tells the operator what it could not take.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "extractor/src/xt.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_ipc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_procinfo.h"

namespace {

constexpr std::uint32_t kStartLockWaitMs = 30000;

// Held while a starting extractor looks for a running one and writes its own id: two started
// at the same instant would otherwise both find no live mark before either wrote its own. A
// named object of the agent directory, which the kernel frees when its holder dies, so one
// that died while starting holds nobody up.
class StartLock {
public:
    StartLock() {
        const std::string dir = plat::current_dir();
        std::string name(dir.size() + OS_IPC_LOCK_NAME_SIZE, '\0');
        if (OS_IPC_create_global_mutex_name("xt_pid", dir.c_str(), name.data(), name.size()) != 1 ||
            OS_IPC_mutex_create(&handle_, name.c_str()) == 2) {
            handle_ = nullptr;
            return;
        }
        held_ = semaphore_locked(handle_, kStartLockWaitMs) == 1;
    }
    ~StartLock() {
        if (held_) {
            OS_IPC_mutex_unlock(handle_);
        } else if (handle_ != nullptr) {
            OS_IPC_mutex_close(handle_);
        }
    }
    StartLock(const StartLock&) = delete;
    StartLock& operator=(const StartLock&) = delete;
    bool held() const { return held_; }

private:
    OS_IPC_MUTEX handle_ = nullptr;
    bool held_ = false;
};

// A number of at most five digits (the value is read cut to five characters) within [low, high].
bool read_number(const char* text, int low, int high, int* out) {
    if (text[0] == '\0') return false;
    int value = 0;
    for (const char* p = text; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
        value = value * 10 + (*p - '0');
    }
    if (value < low || value > high) return false;
    *out = value;
    return true;
}

int type_of_letter(char c) {
    switch (c) {
    case 'C': return XT_JOB_TYPE_CHILD;
    case 'I': return XT_JOB_TYPE_INTERCEPT;
    case 'E': return XT_JOB_TYPE_EXTRACT;
    case 'N': return XT_JOB_TYPE_NONE;
    default: return -1;
    }
}

void clear_xt_fields(XT_PRIORITIES* p, XT_CONFIG* c) {
    std::memset(p, 0, sizeof *p);
    c->intercept_enabled = 0;
    c->extract_enabled = 0;
    c->spawned_enabled = 0;
    c->interval_time = 0;
    c->activity_log = 0;
    c->order_interval_delay = 0;
    c->order_max_retry = 0;
}

void xt_defaults(XT_PRIORITIES* p, XT_CONFIG* c) {
    OS_DIAG_TRACE(1, ">>> Entering DEFAULT parameters for the XT process");
    clear_xt_fields(p, c);
    p->priority[1] = XT_JOB_TYPE_CHILD;
    c->spawned_enabled = 1;
    p->add_flag[XT_JOB_TYPE_CHILD] = 1;
    c->interval_time = 120;
    c->activity_log = 1;
}

void enable_type(XT_CONFIG* c, int type) {
    if (type == XT_JOB_TYPE_CHILD) c->spawned_enabled = 1;
    if (type == XT_JOB_TYPE_INTERCEPT) c->intercept_enabled = 1;
    if (type == XT_JOB_TYPE_EXTRACT) c->extract_enabled = 1;
}

enum class Read { ok, defaults, fail };

// What a loader could not take, for the operator: why the whole file gave way to the defaults
// (or ends the run), and the keys that fell back alone.
struct Faults {
    std::string why;
    std::string keys;
    void key(const std::string& text) { keys += (keys.empty() ? "" : "; ") + text; }
};

// A key's value as the file gives it (the settings take only its first characters), for a notice.
std::string as_written(ULVLIST_handle_typ* section, const char* key) {
    char value[65] = "";
    GM_PARAM_list_get(section, key, value, sizeof value);
    return value;
}

std::string missing_key(const char* key, const char* section) {
    return std::string(key) + " is missing from [" + section + "]";
}

std::string bad_value(ULVLIST_handle_typ* list, const char* key, const char* section, const char* wanted) {
    return std::string(key) + " '" + as_written(list, key) + "' of [" + section + "] is " + wanted;
}

// The MERGE_PARAMS and GEN_XT_PARAMS keys in their order; the first failure decides.
Read read_xt_keys(ULVLIST_handle_typ* merge, ULVLIST_handle_typ* gen, XT_PRIORITIES* p, XT_CONFIG* c,
                  ULVError* error, Faults* faults) {
    static const char* const kPriorityKeys[] = {"FIRST_PRIORITY", "SECOND_PRIORITY", "THIRD_PRIORITY"};
    for (int i = 0; i < 3; ++i) {
        char value[2] = "";
        if (GM_PARAM_list_get(merge, kPriorityKeys[i], value, sizeof value) != GM_RC_OK) {
            XT_error(error, 1, "Cannot retrieve value of Job Priorities");
            faults->why = missing_key(kPriorityKeys[i], "MERGE_PARAMS");
            return Read::defaults;
        }
        int type = type_of_letter(value[0]);
        if (type < 0) {
            XT_error(error, 1, "Not valid 'priority' parameter '%s'", value);
            faults->why = bad_value(merge, kPriorityKeys[i], "MERGE_PARAMS", "none of C, I, E and N");
            return Read::defaults;
        }
        if (type == XT_JOB_TYPE_NONE) OS_DIAG_TRACE(3, "Priority %d not set", i + 1);
        p->priority[i + 1] = type;
        enable_type(c, type);
    }
    static const struct {
        const char* key;
        int type;
    } kAddKeys[] = {{"ADD_CHILD_FLAG", XT_JOB_TYPE_CHILD},
                    {"ADD_EXTRACT_FLAG", XT_JOB_TYPE_EXTRACT},
                    {"ADD_INTERCEPT_FLAG", XT_JOB_TYPE_INTERCEPT}};
    for (const auto& k : kAddKeys) {
        char value[2] = "";
        if (GM_PARAM_list_get(merge, k.key, value, sizeof value) != GM_RC_OK) {
            XT_error(error, 1, "Cannot retrieve value of 'add flag'");
            faults->why = missing_key(k.key, "MERGE_PARAMS");
            return Read::defaults;
        }
        if (value[0] != 'Y' && value[0] != 'N') {
            XT_error(error, 1, "Not valid 'add flag' parameter'%s'", value);
            faults->why = bad_value(merge, k.key, "MERGE_PARAMS", "neither Y nor N");
            return Read::defaults;
        }
        p->add_flag[k.type] = value[0] == 'Y' ? 1 : 0;
    }
    char number[6] = "";
    if (GM_PARAM_list_get(gen, "INTERVAL_TIME", number, sizeof number) != GM_RC_OK) {
        XT_error(error, 1, "Cannot retrieve interval time");
        faults->why = missing_key("INTERVAL_TIME", "GEN_XT_PARAMS");
        return Read::fail;
    }
    if (!read_number(number, 0, 86399, &c->interval_time)) {
        XT_error(error, 1, "Not valid 'interval time' parameter '%s'", number);
        faults->why = bad_value(gen, "INTERVAL_TIME", "GEN_XT_PARAMS", "not a number of seconds from 0 to 86399");
        return Read::defaults;
    }
    char flag[2] = "";
    if (GM_PARAM_list_get(gen, "ACTIVITY_LOG", flag, sizeof flag) != GM_RC_OK) {
        XT_error(error, 1, "Cannot retrieve activity_log y or n");
        faults->why = missing_key("ACTIVITY_LOG", "GEN_XT_PARAMS");
        return Read::fail;
    }
    if (flag[0] != 'Y' && flag[0] != 'N') {
        XT_error(error, 1, "Not valid 'activity_log' parameter'%s'", flag);
        faults->why = bad_value(gen, "ACTIVITY_LOG", "GEN_XT_PARAMS", "neither Y nor N");
        return Read::defaults;
    }
    c->activity_log = flag[0] == 'Y' ? 1 : 0;
    static const struct {
        const char* key;
        int XT_CONFIG::*field;
        int fallback;
    } kCounts[] = {{"ORDER_INTERVAL_DELAY", &XT_CONFIG::order_interval_delay, 5},
                   {"ORDER_MAX_RETRY", &XT_CONFIG::order_max_retry, 3}};
    for (const auto& k : kCounts) {
        c->*k.field = k.fallback;
        if (GM_PARAM_list_get(gen, k.key, number, sizeof number) != GM_RC_OK) continue;
        if (!read_number(number, 0, 255, &(c->*k.field))) {
            XT_error(error, 1, "Value '%s' is not valid for key '%s'.", number, k.key);
            c->*k.field = k.fallback;
            faults->key(bad_value(gen, k.key, "GEN_XT_PARAMS", "not a number from 0 to 255") + ": " +
                        std::to_string(k.fallback) + " is used");
        }
    }
    return Read::ok;
}

void trace_section(const char* name, ULVLIST_handle_typ* entries) {
    if (entries == nullptr || !OS_DIAG_level_wanted(4)) return;
    OS_DIAG_TRACE(4, "[%s]", name);
    GM_PARAM_list_reset(entries);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(entries, &key, &value) == GM_RC_OK) OS_DIAG_TRACE(4, "  %s = %s", key, value);
    GM_PARAM_list_reset(entries);
}

bool exists(const char* path) { return OS_FILE_check_existence(path, 0) == 1; }

// A file whose first bytes hold a NUL byte: not a table an operator wrote.
bool binary_file(const char* path) {
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, OS_FILE_READ_NOLOCK) != 1) return false;
    char head[4096];
    std::size_t got = 0;
    const bool read = OS_FILE_fread(head, sizeof head, &got, file) == 1 || got > 0;
    OS_FILE_fclose(file);
    return read && std::memchr(head, '\0', got) != nullptr;
}

// Why a sectioned configuration file gives no settings: null when it loaded with its sections.
const char* section_file_fault(ULVLIST_handle_typ* sections, const char* path,
                               std::initializer_list<std::pair<const char*, ULVLIST_handle_typ**>> wanted) {
    if (!exists(path)) return "it is missing";
    const bool loaded = GM_PARAM_subtable_load_file(sections, path) == GM_RC_OK;
    const char* lacking = nullptr;
    for (const auto& [name, list] : wanted) {
        if (loaded && lacking == nullptr && GM_PARAM_subtable_list_find(sections, name, list) != GM_RC_OK)
            lacking = name;
    }
    if (loaded && lacking == nullptr) return nullptr;
    // A file of other bytes loads as lines without sections: that it is no text says more.
    if (binary_file(path)) return "it is not a text file (it holds NUL bytes)";
    if (!loaded) return "it cannot be read";
    static thread_local std::string no_section;
    no_section = std::string("it has no section [") + lacking + "]";
    return no_section.c_str();
}

// A configuration file that gives no settings: the error record holds the text alone, the
// trace line also names the file and what is wrong with it, which is where an operator looks.
void config_file_error(ULVError* error, const char* text, const char* path, const char* fault) {
    OS_DIAG_TRACE(1, "%s <%s>: %s", text, path, fault);
    if (error != nullptr) XT_imports().update_error(error, 1, "%s", text);
}

// What the defaults of xt_cfg.dat do, which an operator may not expect of a file that went wrong.
constexpr const char* kOnDefaults =
    "the extractor runs on its defaults until the file is mended: it collects only the child jobs of "
    "scheduler jobs (no extraction or interception), every 120 seconds";

// Tells the operator what the file gave, or that it is well again.
void notice_file(const char* path, const std::string& text) {
    if (text.empty()) {
        XT_NOTICE_clear(path);
    } else {
        XT_NOTICE_raise(path, std::string(path) + ": " + text);
    }
}

// The file name of a process's program; "" when it cannot be read. A program file replaced
// while the process runs keeps its name.
std::string program_name_of(int pid) {
    std::string path;
    if (!plat::process_image_path(pid, &path)) return "";
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0) {
        path.resize(path.size() - kDeleted.size());
    }
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void XT_MAIN_build_XT_file_name(char* out, std::size_t size) { std::snprintf(out, size, "%s", XT_CFG_FILE); }

void XT_MAIN_build_event_cfg_file_name(char* out, std::size_t size) {
    std::snprintf(out, size, "%s", XT_EVENT_CFG_FILE);
}

int XT_MAIN_load_xt_proc_config(XT_PRIORITIES* priorities, XT_CONFIG* config, ULVError* error) {
    clear_xt_fields(priorities, config);
    char path[OS_FILE_PATH_SIZE];
    XT_MAIN_build_XT_file_name(path, sizeof path);
    ULVLIST_handle_typ sections{};
    ULVLIST_handle_typ* merge = nullptr;
    ULVLIST_handle_typ* gen = nullptr;
    int result = 0;
    const char* fault = section_file_fault(&sections, path, {{"MERGE_PARAMS", &merge}, {"GEN_XT_PARAMS", &gen}});
    if (fault != nullptr) {
        config_file_error(error, "Cannot load configuration file", path, fault);
        xt_defaults(priorities, config);
        notice_file(path, std::string(fault) + ": " + kOnDefaults);
    } else {
        Faults faults;
        switch (read_xt_keys(merge, gen, priorities, config, error, &faults)) {
        case Read::ok: notice_file(path, faults.keys); break;
        case Read::defaults:
            xt_defaults(priorities, config);
            notice_file(path, faults.why + ": " + kOnDefaults);
            break;
        case Read::fail:
            result = 1;
            notice_file(path, faults.why + ": the extractor stops");
            break;
        }
    }
    OS_DIAG_TRACE(1, "Configuration parameters of XTractor Process:");
    trace_section("MERGE_PARAMS", merge);
    trace_section("GEN_XT_PARAMS", gen);
    if (GM_PARAM_subtable_list_clear(&sections) != GM_RC_OK) {
        XT_error(error, 1, "Delete of configuration list failed");
        result = 1;
    }
    return result;
}

int XT_MAIN_load_event_config(XT_CONFIG* config, ULVError* error) {
    config->extract_event_from_sap = 0;
    config->event_order_max_retry = 3;
    char path[OS_FILE_PATH_SIZE];
    XT_MAIN_build_event_cfg_file_name(path, sizeof path);
    ULVLIST_handle_typ sections{};
    ULVLIST_handle_typ* gen = nullptr;
    const char* fault = section_file_fault(&sections, path, {{"GEN_EVENT_PARAMS", &gen}});
    if (fault != nullptr) {
        config_file_error(error, "Cannot load event configuration file", path, fault);
        OS_DIAG_TRACE(1, ">>> Entering DEFAULT parameters for the Event XT process");
        // Without the file the events are off, as they are meant to be; a file that is there
        // and cannot be read is the operator's to mend.
        notice_file(path, exists(path) ? std::string(fault) + ": SAP events are not watched" : "");
    } else {
        Faults faults;
        char flag[2] = "";
        if (GM_PARAM_list_get(gen, "EXTRACT_EVENT_FROM_SAP", flag, sizeof flag) == GM_RC_OK) {
            if (flag[0] == 'Y' || flag[0] == 'N') {
                config->extract_event_from_sap = flag[0] == 'Y' ? 1 : 0;
            } else {
                XT_error(error, 1, "Value '%s' is not valid for key '%s'.", flag, "EXTRACT_EVENT_FROM_SAP");
                faults.key(bad_value(gen, "EXTRACT_EVENT_FROM_SAP", "GEN_EVENT_PARAMS", "neither Y nor N") +
                           ": SAP events are not watched");
            }
        }
        char number[6] = "";
        if (GM_PARAM_list_get(gen, "ORDER_MAX_RETRY", number, sizeof number) == GM_RC_OK &&
            !read_number(number, 0, 255, &config->event_order_max_retry)) {
            XT_error(error, 1, "Value '%s' is not valid for key '%s'.", number, "ORDER_MAX_RETRY");
            config->event_order_max_retry = 3;
            faults.key(bad_value(gen, "ORDER_MAX_RETRY", "GEN_EVENT_PARAMS", "not a number from 0 to 255") +
                       ": 3 is used");
        }
        notice_file(path, faults.keys);
        trace_section("GEN_EVENT_PARAMS", gen);
    }
    if (GM_PARAM_subtable_list_clear(&sections) != GM_RC_OK) {
        XT_error(error, 1, "Delete of configuration list failed");
        return 1;
    }
    return 0;
}

void XT_MAIN_update_start_extractor(const char* table, const char* value) {
    // The load, the change and the save look up where the table lives (the key store or DATA)
    // once for the three: a key-store hold spans them.
    OS_FILE_reg_hold_begin();
    GM_PARAM_load(table, GM_PARAM_LOAD_FORCE);
    if (GM_PARAM_set(table, "START_EXTRACTOR", value) != GM_RC_OK || GM_PARAM_save(table) != GM_RC_OK) {
        OS_DIAG_TRACE(1, "Failed to set START_EXTRACTOR to '%s' in table %s", value, table);
    }
    OS_FILE_reg_hold_end();
}

int XT_MAIN_running_extractor() {
    if (!exists(XT_PID_FILE)) return 0;
    fd_reg* file = nullptr;
    if (OS_FILE_open(&file, XT_PID_FILE, OS_FILE_READ_NOLOCK) != 1) return 0;
    char text[16] = "";
    int length = static_cast<int>(sizeof text) - 1;
    const int got = OS_FILE_read(file->fd, text, &length);
    OS_FILE_close(file);
    if ((got != 1 && got != 5) || GM_STR_is_positive_number(text) != 1) return 0;
    const long id = std::strtol(text, nullptr, 10);
    if (id <= 0 || id > INT_MAX || id == OS_PROC_getpid()) return 0;
    const int pid = static_cast<int>(id);
    if (plat::process_alive(pid) != 1) return 0;
    // After a restart of the machine the id of a dead extractor may well belong to another
    // program. A process whose program cannot be read (another account's) is taken as the
    // extractor: starting a second one is worse than asking the operator to look.
    const std::string theirs = program_name_of(pid);
    if (!theirs.empty() && theirs != program_name_of(OS_PROC_getpid())) return 0;
    return pid;
}

int XT_MAIN_save_PID() {
    const int pid = OS_PROC_getpid();
    if (pid == 0) {
        OS_DIAG_TRACE(1, "Failed to get PID for XT process");
        return 1;
    }
    // One extractor per instance: a second one would take over the marks and, when either
    // stopped, remove them while the other still ran.
    const StartLock start;
    if (!start.held()) {
        OS_DIAG_TRACE(1, "Failed to lock the start of the extractor of this instance (%s): this one does not start",
                      XT_PID_FILE);
        return 1;
    }
    if (const int running = XT_MAIN_running_extractor(); running != 0) {
        OS_DIAG_TRACE(1, "The extractor of this instance already runs as process %d (%s): this one does not start",
                      running, XT_PID_FILE);
        return 1;
    }
    fd_reg* file = nullptr;
    // The file is emptied as it is opened, before any lock could be taken: a reader holding the
    // agent's lock on it sees it emptied all the same, and the few bytes of the id go in one
    // write. The lock would only hold the start up while a reader keeps it, so it is not taken.
    if (OS_FILE_open(&file, XT_PID_FILE, OS_FILE_TRUNCATE_NOLOCK) != 1) {
        OS_DIAG_TRACE(1, "Failed to open PID file = <%s>", XT_PID_FILE);
        return 1;
    }
    char text[16];
    const int len = std::snprintf(text, sizeof text, "%u", static_cast<unsigned>(pid));
    if (OS_FILE_write(file, text, len) != 1) {
        OS_DIAG_TRACE(1, "Failed to write PID = <%s>, len = <%d> into file = <%s>", text, len, XT_PID_FILE);
        OS_FILE_close(file);
        return 1;
    }
    if (OS_FILE_close(file) != 1) {
        OS_DIAG_TRACE(1, "Failed to close PID file = <%s>", XT_PID_FILE);
        return 1;
    }
    XT_MAIN_update_start_extractor("SAP", "Y");
    return 0;
}

int XT_MAIN_delete_PID() {
    fd_reg* file = nullptr;
    bool sync_made = false;
    // The sync mark tells by being there and is never written: it is made without the agent's
    // file lock, which would only be taken and given back, or waited for while a reader holds it.
    if (OS_FILE_open(&file, XT_SYNC_FILE, OS_FILE_TRUNCATE_NOLOCK) != 1) {
        OS_DIAG_TRACE(1, "failed to create XT sync file = <%s>", XT_SYNC_FILE);
    } else {
        OS_FILE_close(file);
        sync_made = true;
    }
    OS_TIME_sleep(5);
    XT_MAIN_update_start_extractor("SAP", "N");
    if (OS_FILE_delete(XT_PID_FILE) != 1 && exists(XT_PID_FILE)) {
        OS_DIAG_TRACE(1, "Failed to delete file = <%s>", XT_PID_FILE);
        return 1;
    }
    // The sync mark made above is removed without a look for it first.
    if (sync_made || exists(XT_SYNC_FILE)) OS_FILE_delete(XT_SYNC_FILE);
    return 0;
}

void XT_MAIN_write_activity_log(int activity_log, const char* format, const char* text) {
    if (activity_log != 1) return;
    char line[4096];
    std::snprintf(line, sizeof line, format, text);
    if (XT_imports().write_log("%s", line) != 0) OS_DIAG_TRACE(1, "Failed to write the activity log");
}
