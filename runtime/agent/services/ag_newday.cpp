// The new-day handler: the run lock, the job files beyond the retention and the clean-ups of
// logs and leftovers by their own retention settings.
#include "runtime/agent/services/ag_newday.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <unordered_set>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_job_keys.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_proc_util.h"

namespace {

constexpr const char* kFn = "AG_NEWDAY_handle_request";
constexpr const char* kLockFile = "TEMP\\newday";
// How the names of spilled request data files begin (upper-cased).
constexpr std::string_view kSpilledPrefix = "CP_DATA_";

// The directories of the general clean-up, in the order they are cleaned.
constexpr const char* kGeneralDirs[] = {"PROCID",  "SYSOUT",   "ONSTMT",  "CAPDEF",
                                        "runtime", "non-root", "MEASURE", "proclog\\Metrics"};

void merge_dailylog_default(int force) { AG_WATCH_merge_dailylog(force); }

AG_NEWDAY_HOOKS defaults() {
    return AG_NEWDAY_HOOKS{AG_ALERT_send_xalert_to_server, OS_PROC_stop_process, OS_COMM_http_request,
                           OS_PROC_exec_util_with_params, merge_dailylog_default};
}

AG_NEWDAY_HOOKS& hooks() {
    static AG_NEWDAY_HOOKS& h = *new AG_NEWDAY_HOOKS(defaults());
    return h;
}

std::string config(const char* key) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1) return "";
    return value;
}

int config_days(const char* key, int fallback) {
    const std::string v = config(key);
    return v.empty() ? fallback : std::atoi(v.c_str());
}

void set_error(ULVError* err, const char* format, const char* arg = "") {
    err->code = 1;
    std::snprintf(err->text, sizeof err->text, format, arg);
}

void delete_file(const char* path) {
    if (OS_FILE_delete(path) != 1) OS_DIAG_TRACE(2, "%s: failed to delete '%s'", kFn, path);
}

std::string folded(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The spilled request data files of a pass. Most expired jobs have none, and asking for a missing
// name makes the file layer search its folder ignoring case, once per job; the folder is listed
// once instead (ignoring case as well) and only the names in it are deleted.
class SpilledData {
public:
    void remove(const std::string& orderno, const std::string& runno) {
        // The folder is the same for every job: once it is known to hold no spilled data file,
        // no job of the pass has one.
        if (listed_ && names_.empty()) {
            OS_DIAG_TRACE(4, "%s: no spilled data file for %s/%s", kFn, orderno.c_str(), runno.c_str());
            return;
        }
        char path[OS_FILE_PATH_SIZE];
        if (AG_SUBMIT_cpdata_path(orderno.c_str(), runno.c_str(), path) != 1) return;
        const std::string_view p(path);
        const std::size_t cut = p.find_last_of("\\/");
        const std::string directory(p.substr(0, cut == std::string_view::npos ? 0 : cut));
        if (!listed_ || directory != directory_) list(directory);
        const auto it = names_.find(folded(p.substr(cut == std::string_view::npos ? 0 : cut + 1)));
        if (it == names_.end()) {
            OS_DIAG_TRACE(4, "%s: no spilled data file %s", kFn, path);
            return;
        }
        names_.erase(it);
        OS_DIAG_TRACE(4, "%s: deleting %s", kFn, path);
        delete_file(path);
    }

private:
    void list(const std::string& directory) {
        listed_ = true;
        directory_ = directory;
        names_.clear();
        OS_FILE_dir* listing = nullptr;
        if (OS_FILE_dir_open(&listing, directory.empty() ? "." : directory.c_str()) != 1) return;
        char name[OS_FILE_PATH_SIZE];
        while (OS_FILE_dir_next(listing, name) == 1) {
            std::string upper = folded(name);
            if (upper.compare(0, kSpilledPrefix.size(), kSpilledPrefix) == 0) names_.insert(std::move(upper));
        }
        OS_FILE_dir_close(listing);
    }

    bool listed_ = false;
    std::string directory_;
    std::unordered_set<std::string> names_;
};

// What the clean-up reads of a job's list, looked up in one walk. Each key gives its first
// entry's value, else the list's DEFAULT entry's, else "" (as GM_PARAM_list_get_ptr). The walk
// also tells whether the list already holds the two keys the clean-up sets in it.
struct JobFacts {
    std::string orderno;
    std::string runno;
    std::string jobname;
    std::string on_count;
    std::string capture_count;
    bool has_keep_days = false;
    bool has_request_type = false;

    explicit JobFacts(ULVLIST_handle_typ* job) {
        enum Slot { kOrderno, kRunno, kJobname, kOnCount, kCaptureCount, kSlots };
        std::string* const values[kSlots] = {&orderno, &runno, &jobname, &on_count, &capture_count};
        bool found[kSlots] = {};
        const char* fallback = nullptr;
        // A key sits zero-filled in its 64-byte field: comparing the field's first 8, 16 or 24
        // bytes with the name and its padding matches the whole key.
        const auto is = [](const char* key, const char (&name)[9]) { return std::memcmp(key, name, 8) == 0; };
        const auto take = [&](Slot slot, const char* value) {
            if (!found[slot]) {
                *values[slot] = value;
                found[slot] = true;
            }
        };
        for (const ULVLIST_node* node = job->head; node != nullptr; node = node->next) {
            const char* key = GM_PARAM_entry_key(node->data);
            const char* value = GM_PARAM_entry_value(node->data);
            if (is(key, "ORDERNO\0")) {
                take(kOrderno, value);
            } else if (is(key, "RUNNO\0\0\0")) {
                take(kRunno, value);
            } else if (is(key, "JOBNAME\0")) {
                take(kJobname, value);
            } else if (is(key, "DEFAULT\0")) {
                fallback = value;   // the last one, as GM_PARAM_list_get_ptr finds it
            } else if (is(key, "REQTYPE\0")) {
                has_request_type = true;
            } else if (is(key, "SYSKEEPD")) {
                if (std::memcmp(key + 8, "AYS\0\0\0\0\0", 8) == 0) has_keep_days = true;
            } else if (is(key, "DSECT_ON")) {
                if (std::memcmp(key + 8, "_COUNT\0\0", 8) == 0) take(kOnCount, value);
            } else if (is(key, "DSECT_CA")) {
                if (std::memcmp(key + 8, "PTURE_DEF_COUNT\0", 16) == 0) take(kCaptureCount, value);
            }
        }
        for (int slot = 0; slot < kSlots; ++slot) {
            if (!found[slot] && fallback != nullptr) *values[slot] = fallback;
        }
    }
};

// Sets key in the job's list: its entry replaced where the list has one (known from the walk
// of JobFacts), else added at the end, which is where GM_PARAM_list_set puts a new key.
int set_job_key(ULVLIST_handle_typ* job, const char* key, const char* value, bool present) {
    return present ? GM_PARAM_list_set(job, key, value) : GM_PARAM_list_append(job, key, value);
}

// The age in days of a modification time: from its local date to today, reckoned once per date
// (the files of a folder share a few days); the date's text is made only for a date not met
// before. A time within a local day met before has its age without breaking it down: a day's
// first and last seconds are kept once both are on its date at the same offset from UTC as the
// time that found them (no change of offset inside the day).
class DayAges {
public:
    explicit DayAges(const char* today) : today_(today) {}

    int of(std::int64_t seconds) {
        if (seconds >= last_span_->first && seconds <= last_span_->last) return last_span_->age;
        auto span = spans_.upper_bound(seconds);
        if (span != spans_.begin() && seconds <= std::prev(span)->second.last) {
            last_span_ = &std::prev(span)->second;
            return last_span_->age;
        }
        const struct tm* local = GM_TIME_localtime(&seconds);
        if (local == nullptr) return age_of_day(-1, seconds);
        const int day = day_of(*local);
        const long offset = local->tm_gmtoff;
        const std::int64_t first = seconds - (local->tm_hour * 3600 + local->tm_min * 60 + local->tm_sec);
        const std::int64_t last = first + 86399;
        const int age = age_of_day(day, seconds);
        if (first <= seconds && seconds <= last && same_day(first, day, offset) && same_day(last, day, offset)) {
            last_span_ = &spans_.insert_or_assign(first, Span{first, last, age}).first->second;
        }
        return age;
    }

private:
    struct Span {
        std::int64_t first;
        std::int64_t last;
        int age;
    };

    static int day_of(const struct tm& local) {
        return (local.tm_year + 1900) * 10000 + (local.tm_mon + 1) * 100 + local.tm_mday;
    }
    static bool same_day(std::int64_t seconds, int day, long offset) {
        const struct tm* local = GM_TIME_localtime(&seconds);
        return local != nullptr && day_of(*local) == day && local->tm_gmtoff == offset;
    }
    int age_of_day(int day, std::int64_t seconds) {
        auto known = ages_.find(day);
        if (known == ages_.end()) {
            char date[16] = "";
            if (day < 0 || GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDD, seconds, date) == 0) date[0] = '\0';
            known = ages_.emplace(day, GM_TIME_days_diff(today_, date)).first;
        }
        return known->second;
    }

    const char* today_;
    std::map<int, int> ages_;
    // The days met so far, by their first second; last_span_ is the one met last.
    std::map<std::int64_t, Span> spans_;
    Span none_{1, 0, 0};
    const Span* last_span_ = &none_;
};

int log_deletion(const char* file_name, const JobFacts& job, const ULVError* err) {
    const char* orderno = job.orderno.empty() ? "*ERROR" : job.orderno.c_str();
    const char* runno = job.runno.empty() ? "*ERROR" : job.runno.c_str();
    return GM_LOG_write_msg(err->code == 0 ? "0023" : "0024", file_name, job.jobname, orderno, runno, err->text);
}

// The files of the job beside its status file: ON statements, capture definitions and their
// result, and the spilled request data.
void delete_job_companions(const char* name, const JobFacts& job, SpilledData* spilled) {
    const std::string& orderno = job.orderno;
    const std::string& runno = job.runno;
    // Most jobs have no count at all: an empty one is no number to read.
    const auto positive = [](const std::string& count) { return !count.empty() && std::atoi(count.c_str()) > 0; };
    if (positive(job.on_count)) {
        const std::string onstmt = std::string("ONSTMT\\") + name;
        delete_file(onstmt.c_str());
    }
    if (positive(job.capture_count.substr(0, 5))) {
        const std::string capdef = std::string("CAPDEF\\") + name;
        delete_file(capdef.c_str());
        char check[OS_FILE_PATH_SIZE];
        int run = 0;
        // The numbers become part of a path: only those a job file may carry are used.
        if (AG_JOBFILE_build_path(orderno.c_str(), runno.c_str(), AG_JOBFILE_STATUS, check, sizeof check) == 1 &&
            AG_JOBFILE_parse_runno(runno.c_str(), &run) == 1) {
            char order[OS_FILE_PATH_SIZE];
            char full[OS_FILE_PATH_SIZE] = "";
            char file[OS_FILE_PATH_SIZE] = "";
            std::snprintf(order, sizeof order, "%s", orderno.c_str());
            if (OS_FILE_build_filetype(order, run, full, file, OS_FILE_TYPE_CAPDEF) == 1) delete_file(full);
        }
    }
    spilled->remove(orderno, runno);
}

// Every entry of the directory whose name passes the test is deleted.
template <typename Pred>
void delete_matching(const char* directory, Pred wanted, int kind) {
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, directory) != 1) {
        OS_DIAG_TRACE(2, "%s: cannot list directory %s", kFn, directory);
        return;
    }
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) {
        if (!wanted(name)) continue;
        char full[2 * OS_FILE_PATH_SIZE] = "";
        if (kind >= 0) {
            // The name goes in as the file name of the kind.
            char file[OS_FILE_PATH_SIZE];
            std::snprintf(file, sizeof file, "%s", name);
            if (OS_FILE_build_filetype(nullptr, 0, full, file, kind) != 1) continue;
        } else {
            std::snprintf(full, sizeof full, "%s\\%s", directory, name);
        }
        OS_DIAG_TRACE(2, "%s - deleting file '%s'", directory, full);
        delete_file(full);
    }
    OS_FILE_dir_close(listing);
}

}  // namespace

void AG_NEWDAY_set_hooks_for_test(const AG_NEWDAY_HOOKS* h) {
    const AG_NEWDAY_HOOKS d = defaults();
    AG_NEWDAY_HOOKS& cur = hooks();
    cur.send_alert = h != nullptr && h->send_alert != nullptr ? h->send_alert : d.send_alert;
    cur.stop_process = h != nullptr && h->stop_process != nullptr ? h->stop_process : d.stop_process;
    cur.http_request = h != nullptr && h->http_request != nullptr ? h->http_request : d.http_request;
    cur.exec_util = h != nullptr && h->exec_util != nullptr ? h->exec_util : d.exec_util;
    cur.merge_dailylog = h != nullptr && h->merge_dailylog != nullptr ? h->merge_dailylog : d.merge_dailylog;
}

const AG_NEWDAY_HOOKS& ag_newday_hooks() { return hooks(); }

// ---- Run lock

int AG_newday_can_run(fd_reg** lock) {
    *lock = nullptr;
    fd_reg* file = nullptr;
    int rc = OS_FILE_open(&file, kLockFile, OS_FILE_TRUNCATE_NOLOCK);
    if (rc == OS_FILE_RC_LOCKED) {
        OS_DIAG_trace("AG_newday_can_run: the file is locked; exit with CM_FAIL");
        return 2;
    }
    if (rc != 1 || file == nullptr) {
        OS_DIAG_trace("AG_newday_can_run: forced CM_SUCCESS is returned");
        return 1;
    }
    rc = OS_FILE_lock(kLockFile, file->fd, OS_FILE_LOCK_NOWAIT);
    if (rc != 1) {
        OS_FILE_close(file);
        return rc;
    }
    *lock = file;
    return 1;
}

void AG_newday_stop_run(fd_reg* lock) {
    if (lock == nullptr) return;
    OS_FILE_lock(kLockFile, lock->fd, OS_FILE_UNLOCK);
    OS_FILE_close(lock);
}

// ---- Job files

int AG_newday_handle_job(ULVLIST_handle_typ* job, ULVLIST_handle_typ* attaches, ULVLIST_handle_typ* connects,
                         ULVError* err) {
    static const char* const fn = "AG_newday_handle_job";
    *err = ULVError{};
    char* appl = nullptr;
    int rc = GM_PARAM_list_get_ptr(job, DSECT_HEADER_KEY_APPL_TYPE, &appl);
    if (rc != 1 || appl == nullptr) {
        OS_DIAG_trace("%s: Corrupted DSECT list", fn);
        set_error(err, "Corrupted DSECT list");
        return rc != 1 ? rc : 2;
    }
    AttrList attrs{};
    if (AG_DSECT_list2attr(job, &attrs) != 1) {
        set_error(err, "Failed to allocate InAttrs");
        return 2;
    }
    BeConnectEntry* entry = nullptr;
    rc = AG_ATTACH_save_connect_list(appl, &entry, &attrs, connects, attaches);
    if (rc != 1 || entry == nullptr || entry->Connection == nullptr || entry->Attach == nullptr) {
        set_error(err, "Can not find APPLTYPE '%s'", appl);
        AG_DSECT_release_attr(&attrs);
        return rc != 1 ? rc : 2;
    }
    OS_DIAG_TRACE(2, "%s: SYSOUT CLEAR through %s", fn, appl);
    AttrList out{};
    rc = entry->Attach->Sysout.Action(entry->Connection, "CLEAR", &attrs, &out, err) != 0 ? 2 : 1;
    if (rc != 1 && err->code == 0) set_error(err, "The control module failed to clear the output of the job");
    AG_DSECT_release_attr(&attrs);
    return rc;
}

int ag_newday_log_job_deletion(const char* file_name, ULVLIST_handle_typ* job, const ULVError* err) {
    return log_deletion(file_name, JobFacts(job), err);
}

int AG_newday_clean_exit_folder(const char* directory, const char* keep_days, const char* today, ULVError* err) {
    static const char* const fn = "AG_newday_clean_exit_folder";
    const int keep = std::atoi(keep_days);
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, directory) != 1) {
        OS_DIAG_TRACE(2, "%s: cannot list directory %s", fn, directory);
        return 1;
    }
    ULVLIST_handle_typ attaches;
    ULVLIST_handle_typ connects;
    ULVLIST_init(&attaches);
    ULVLIST_init(&connects);
    SpilledData spilled;
    DayAges ages(today);
    // One list for the pass: each job file is read into the nodes the one before it left.
    ULVLIST_handle_typ job;
    ULVLIST_init(&job);
    std::string path = std::string(directory) + "\\";
    const std::size_t folder_length = path.size();
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) {
        OS_DIAG_TRACE(3, "%s - backup file '%s' was found", fn, name);
        // The file's path: its folder's part is written once for the pass.
        path.resize(folder_length);
        path.append(name);
        std::int64_t size = 0;
        std::int64_t modified = 0;
        if (OS_FILE_stat_times(path.c_str(), &size, &modified) != 1) {
            OS_DIAG_TRACE(2, "%s: Failed to retrieve file info, skipping ...", fn);
            continue;
        }
        const int age = ages.of(modified);
        if (age <= keep) {
            OS_DIAG_TRACE(4, "%s: file %s - %d <= %d - no cleanup", fn, name, age, keep);
            continue;
        }
        *err = ULVError{};
        const bool loaded = GM_PARAM_reload_file(&job, path.c_str(), static_cast<std::size_t>(size)) == 1;
        if (!loaded) GM_PARAM_list_clear(&job);   // nothing of the job before it is left
        const JobFacts facts(&job);
        if (!loaded || facts.orderno.empty() || facts.runno.empty()) {
            set_error(err, "Failed to load exit file or ORDERNO/RUNNO doesn't exist in exit_list");
        } else {
            if (set_job_key(&job, "SYSKEEPDAYS", keep_days, facts.has_keep_days) != 1)
                OS_DIAG_TRACE(1, "failed to append %s value", "SYSKEEPDAYS");
            if (set_job_key(&job, "REQTYPE", "NEWDAY", facts.has_request_type) != 1)
                OS_DIAG_TRACE(1, "failed to append/replace %s value", "REQTYPE");
            AG_newday_handle_job(&job, &attaches, &connects, err);
            delete_job_companions(name, facts, &spilled);
        }
        OS_DIAG_TRACE(2, "Removing '%s'", path.c_str());
        OS_FILE_dir_remove_entry(directory, path.c_str());
        delete_file(path.c_str());
        log_deletion(name, facts, err);
    }
    GM_PARAM_list_clear(&job);
    AG_ATTACH_find_disconnect_list(1, &connects, &attaches);
    OS_FILE_dir_close(listing);
    return 1;
}

// ---- Retention clean-ups

int AG_newday_delete_proclog_files(const char* keep_days) {
    const int days = config_days("LOGKEEPDAYS", std::atoi(keep_days));
    OS_DIAG_TRACE(3, "AG_newday_delete_proclog_files: removing logs of %d days and more", days);
    OS_DIAG_remove_old_logs(days);
    OS_FILE_dir_rm_old_files("PROCLOG\\MemoryDump", days);
    return 1;
}

int AG_newday_delete_dailylog_files() {
    OS_FILE_dir_rm_old_files("DAILYLOG", config_days("MEASURE_USAGE_DAYS", 7));
    return 1;
}

int AG_newday_delete_rhdetails_files() {
    OS_FILE_dir_rm_old_files("DATA\\rhdetails", config_days("RH_KEEPDAYS", 7));
    return 1;
}

int AG_newday_delete_remotebrowse_files() {
    delete_matching(
        "TEMP", [](const char* name) { return std::strncmp(name, "RBfile_", 7) == 0; }, OS_FILE_TYPE_PROD_TEMP);
    return 1;
}

int AG_newday_delete_converted_sysout_files() {
    const std::string convert = config("CONVERT_TO_WIN_EOL");
    if (convert.empty() || convert[0] != 'Y') {
        OS_DIAG_TRACE(5, "%s: No need to clean output dir from converted sysout files.",
                      "AG_newday_delete_converted_sysout_files");
        return 1;
    }
    delete_matching(
        "SYSOUT", [](const char* name) { return std::strstr(name, ".converted") != nullptr; }, -1);
    return 1;
}

int AG_newday_general_cleanup(const char* keep_days) {
    static const char* const fn = "AG_newday_general_cleanup";
    const int keep = std::atoi(keep_days);
    int interval = config_days("GENERAL_CLEANUP_INTERVAL", 100);
    if (keep >= interval) {
        interval = keep + 1;
        OS_DIAG_trace("%s: Cleanup interval must be greater than Output retention %s. Setting to %d", fn, keep_days,
                      interval);
    }
    OS_DIAG_trace("%s: cleaning %d Agent directories from files older than %d days", fn,
                  static_cast<int>(std::size(kGeneralDirs)), interval);
    for (const char* dir : kGeneralDirs) {
        OS_DIAG_TRACE(3, "%s: clean %s directory", fn, dir);
        OS_FILE_dir_rm_old_files(dir, interval);
    }
    return 1;
}

// ---- The request

int AG_NEWDAY_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, const char* time_diff,
                             ULVError* err) {
    ULVError local{};
    if (err == nullptr) err = &local;
    if (header == nullptr || session == nullptr) {
        set_error(err, "%s: no request to answer", kFn);
        return 2;
    }
    DSECT_MSG confirm;
    if (AG_DSECT_pack_confirm_dsect(header, &confirm) == 1) {
        if (AG_DSECT_comm_message_write(session, &confirm) != 1) OS_DIAG_trace("%s: failed to confirm", kFn);
        AG_DSECT_message_delete(&confirm);
    } else {
        OS_DIAG_trace("%s: failed to build the confirmation", kFn);
    }
    fd_reg* lock = nullptr;
    if (AG_newday_can_run(&lock) != 1) {
        OS_DIAG_trace("%s: another newday is already running. Exiting...", kFn);
        return 1;
    }
    std::string keep = config("SYSKEEPDAYS");
    if (keep.empty()) {
        char* from_record = nullptr;
        if (record != nullptr && DSECT_ONE_get_key_value(record, "SYSKEEPDAYS", &from_record) == 1 &&
            from_record != nullptr && from_record[0] != '\0') {
            keep = from_record;
        } else {
            keep = "1";
            OS_DIAG_TRACE(1, "%s: no value for '%s' in the dsect. Use default value '%s'", kFn, "SYSKEEPDAYS", "1");
        }
    }
    GM_LOG_write_msg("0021", header->qrnhost, std::atoi(keep.c_str()), time_diff != nullptr ? time_diff : "");
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    char today[9];
    std::snprintf(today, sizeof today, "%-.8s", now);

    // The check of the configuration asks for several tables most agents keep on disk only, and
    // the clean-ups ask for folders an agent may never have made, all in the same few folders:
    // each run of steps below (no job handled, nothing waited for) takes one look at the key
    // store and at each folder's names. What a step changes itself is looked at again by the next.
    {
        const OS_FILE_LooksHeld looks;
        ag_newday_config_validity_check("CONFIG", config("CM_APPL_TYPE").c_str());
        AG_newday_clean_upgrade_files();
    }
    AG_newday_clean_exit_folder("BACKUP", keep.c_str(), today, err);
    const int rc = AG_newday_clean_exit_folder("STATUS", keep.c_str(), today, err);
    AG_newday_archive_morvex_common();
    OS_DIAG_truncate_logs();
    {
        const OS_FILE_LooksHeld looks;
        AG_newday_delete_proclog_files(keep.c_str());
        AG_newday_delete_dailylog_files();
        AG_newday_delete_rhdetails_files();
        AG_newday_delete_remotebrowse_files();
        AG_newday_delete_converted_sysout_files();
        AG_newday_delete_postautodeploy_files();
        AG_newday_general_cleanup(keep.c_str());
    }
    OS_PROC_newday_clean_up();
    GM_LOG_write_msg("0022");
    hooks().merge_dailylog(1);
    AG_newday_stop_run(lock);
    *err = ULVError{};
    return rc;
}
