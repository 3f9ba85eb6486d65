// Track requests (record 16): the state of each listed job from its status file, a retry-submit
// record for a job without one, and QRNSHOST kept up to date. The jobs' files are read under the
// per-job locks the tracker workers share (ag_job_lock.h).
#include "runtime/agent/listener/ag_track_requests.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"

namespace {

// Control starts in AG_TRACE_handle_request, which takes the tracking lock, settles the server
// host and updates QRNSHOST before it reads a job. Each nested record becomes a key/value list;
// AG_trace_check_one refills that list in place from a file or with retry-submit values, and the
// result is filtered, packed and appended to the reply. A job that cannot be handled is traced and
// either sent back as it came or left out, so it does not fail the request. A failure of the lock,
// the host check, the job list or the send ends the request with 2. The lock is given up before
// the reply is written to the session.
constexpr const char* kFn = "AG_TRACE_handle_request";
constexpr int kLockKey = 1;
constexpr int kLockWait = 60;
// Counts tries, not extra tries: with 2 a job is looked for twice, with one pause of a second
// between.
constexpr int kDefaultRetries = 2;
constexpr int kDefaultCleanupAge = 60;   // minutes
// Taken from the header field, so the header's host name fits. A buffer handed to server_host must
// have this size, because it is filled up to this limit.
constexpr std::size_t kHostSize = sizeof(DSECT_HEADER::qrnhost);

// Declared apart from the body because GCC takes the attribute on a declaration. With it the
// compiler checks the arguments against the format; 3 and 4 are the positions of the format and of
// its first argument.
void set_error(ULVError* err, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));
void set_error(ULVError* err, int code, const char* format, ...) {
    err->code = code;
    va_list args;
    va_start(args, format);
    // Text longer than err->text is cut and still ends in a NUL.
    std::vsnprintf(err->text, sizeof err->text, format, args);
    va_end(args);
}

// A missing key and an empty value both give an empty string; a caller that must tell them apart
// passes found.
std::string config(const char* key, bool* found = nullptr) {
    char value[GM_PARAM_GET_SIZE] = "";
    const bool ok = GM_PARAM_get("CONFIG", key, value) == 1;
    if (found != nullptr) *found = ok;
    return ok ? value : "";
}

// A CONFIG number: the default when missing or not a decimal number.
int config_number(const char* key, int fallback) {
    bool found = false;
    const std::string text = config(key, &found);
    if (!found) return fallback;
    char* end = nullptr;
    const long n = std::strtol(text.c_str(), &end, 10);
    // No digits at all, or anything after the number, gives the fallback: "60" is 60, "60m" is not
    // a number here. The bounds keep the cast to int lossless and also catch overflow, since
    // strtol then returns the largest or smallest long.
    if (end == text.c_str() || *end != '\0' || n < -1000000 || n > 1000000) return fallback;
    return static_cast<int>(n);
}

// Leaves out untouched when it returns false. The value is copied, so it outlives the list's
// content, which AG_trace_check_one relies on when it clears the list.
bool list_value(ULVLIST_handle_typ* list, const char* key, std::string* out) {
    char* value = nullptr;
    if (GM_PARAM_list_get_ptr(list, key, &value) != 1 || value == nullptr) return false;
    *out = value;
    return true;
}

std::string now_stamp() {
    char stamp[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp);
    return stamp;
}

// The tracking lock, released on every way out.
class TrackingLock {
public:
    TrackingLock() = default;
    ~TrackingLock() {
        // The flag is set after a successful lock, so a take that failed leaves nothing to unlock
        // here.
        if (held_) OS_IPC_sem_unlock2(lock_);
    }
    // A copy would carry held_ along and unlock the same semaphore a second time.
    TrackingLock(const TrackingLock&) = delete;
    TrackingLock& operator=(const TrackingLock&) = delete;
    // 1, or 2 with err set.
    int take(ULVError* err) {
        char name[OS_IPC_LOCK_NAME_SIZE] = "";
        // The name must be made before the semaphore can be created with it; the || stops at the
        // first step that fails.
        if (OS_IPC_sem_make_name2("AT", name, kLockKey) != 1 || OS_IPC_sem_create2(&lock_, name, 1, kLockKey) != 1) {
            set_error(err, 2, "%s: Unable to create synchronization semaphore", kFn);
            OS_DIAG_trace("%s", err->text);
            return 2;
        }
        const int rc = OS_IPC_sem_lock2(lock_, kLockWait);
        if (rc != 1) {
            set_error(err, 2, "%s: Unable to lock semaphore %d", kFn, rc);
            OS_DIAG_trace("%s", err->text);
            return 2;
        }
        held_ = true;
        return 1;
    }
    void release() {
        if (held_) OS_IPC_sem_unlock2(lock_);
        // Clearing the flag keeps the destructor from unlocking again after an early release.
        held_ = false;
    }

private:
    void* lock_ = nullptr;
    bool held_ = false;
};

// The SIID goes into the request line to the Java process: only letters and digits pass.
bool plain_siid(const char* siid) {
    if (siid[0] == '\0') return false;
    for (const char* p = siid; *p != '\0'; ++p) {
        // The cast keeps isalnum defined for bytes above 127, which are negative where char is
        // signed. A blank or a slash fails the test, so the SIID cannot change the shape of the
        // request line.
        if (std::isalnum(static_cast<unsigned char>(*p)) == 0) return false;
    }
    return true;
}

// The server's address as the Java process routes the request's SIID. 1, or 2.
int server_ip_from_java(const char* siid, char* host) {
    if (!plain_siid(siid)) {
        OS_DIAG_trace("%s: the request's SIID '%.20s' cannot be asked for", kFn, siid);
        return 2;
    }
    char request[128];
    std::snprintf(request, sizeof request, "GET /ar/route/source_ip_by_siid/%s", siid);
    char response[1024] = "";
    const int rc = OS_COMM_http_request("QRN.AGENT.JAVA.PORT", request, nullptr, 0, 0, response, sizeof response);
    OS_DIAG_TRACE(4, "%s: '%s' answered rc=%d: %s", kFn, request, rc, response);
    // Both are needed: a completed exchange and "OK" somewhere in the response text.
    if (rc != 1 || std::strstr(response, "OK") == nullptr) return 2;
    const char* ip = std::strstr(response, "IP=");
    if (ip == nullptr) return 2;
    // Steps over "IP="; the value then runs to the next white space. "OK IP=host1 x" gives n = 5
    // and "host1".
    ip += 3;
    std::size_t n = 0;
    while (ip[n] != '\0' && std::isspace(static_cast<unsigned char>(ip[n])) == 0) ++n;
    // A value of exactly kHostSize characters would leave no room for the NUL. Until this test has
    // passed, host is not written.
    if (n == 0 || n >= kHostSize) return 2;
    std::memcpy(host, ip, n);
    host[n] = '\0';
    return 1;
}

// The server host the request came from, as QRNS_ADDR_MODE names it. 1, or 2 with err set.
int server_host(DSECT_HEADER* header, OS_COMM_SESSION* session, char* host, ULVError* err) {
    // The header's host is the starting value, and it stays the answer in any mode but "IP" and
    // with a persistent connection.
    std::snprintf(host, kHostSize, "%s", header->qrnhost);
    std::string mode = config("QRNS_ADDR_MODE");
    // The mode is compared without regard to case, so "ip" works too; the "Y" switches below are
    // compared exactly.
    for (char& c : mode) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (mode != "IP") return 1;
    // The order sets the precedence: Java routing is asked first, a persistent connection comes
    // second, and the session's own peer is used when neither is on.
    if (config("JAVA_AR") == "Y") {
        if (server_ip_from_java(header->siid, host) != 1) {
            std::snprintf(host, kHostSize, "%s", header->qrnhost);
            set_error(err, 2, "%s: Unable to get Server IP addres", kFn);
            OS_DIAG_trace("%s", err->text);
            return 2;
        }
    } else if (config("PERSISTENT_CONNECTION") == "Y") {
        // Both branches keep the header's host and differ in the warning alone; a '|' in
        // QRNPERMHOSTS is read as the sign of a backup server.
        if (config("QRNPERMHOSTS").find('|') != std::string::npos) {
            OS_DIAG_TRACE(0, "%s: Warning: IP address mode with a persistent connection and a backup server is not "
                             "supported; the server host '%s' is kept",
                          kFn, host);
        } else {
            OS_DIAG_TRACE(1, "%s: Warning: with a persistent connection the primary server will not be changed in "
                             "the configuration",
                          kFn);
        }
    } else {
        OS_COMM_get_server_host(host, session);
    }
    return 1;
}

// QRNSHOST follows the tracking server. 1 (a failure to save only sets err), or 2 refused.
int update_qrnshost(DSECT_HEADER* header, const char* host, ULVError* err) {
    const std::string old = config("QRNSHOST");
    // The common case ends here, with no validation, no log message and no save.
    if (old == host) return 1;
    // The name that is checked is the one from the header, while host is what gets stored; in IP
    // mode the two can differ.
    if (AG_MAIN_validate_qrnshost(header->qrnhost, err) != 1) {
        OS_DIAG_trace("%s", err->text);
        return 2;
    }
    GM_LOG_write_msg("0047", old.c_str(), host);
    if (GM_PARAM_set("CONFIG", "QRNSHOST", host) != 1) {
        // The request goes on after this: err carries the text, but the result stays 1 and the
        // jobs are still answered.
        set_error(err, 1, "Failed to set parameter '%s' in table '%s'.", "QRNSHOST", "CONFIG");
        OS_DIAG_trace("%s: %s", kFn, err->text);
    } else if (GM_PARAM_save("CONFIG") != 1) {
        set_error(err, 1, "Failed to save TABLE '%s'.", "CONFIG");
        OS_DIAG_trace("%s: %s", kFn, err->text);
    }
    return 1;
}

// The record's variable (its whole value, which may be longer than a text variable).
const DSECT_VAR* find_var(const DSECT* d, const char* name) {
    for (const DSECT_VAR& v : d->vars) {
        // The pointer leads into d->vars, so it holds while the record is neither changed nor
        // freed. With two variables of the same name the first one wins.
        if (std::strcmp(v.name, name) == 0) return &v;
    }
    return nullptr;
}

// A copy of params without the first unbroken run of "%%" entries (the input autoedits); the
// autoedits the job set later stay. 1, or 2.
int drop_input_autoedits(ULVLIST_handle_typ* params, ULVLIST_handle_typ* out) {
    // Keys A, %%X, %%Y, B, %%Z come out as A, B, %%Z: the run starts at %%X, B ends it, and %%Z
    // comes after it. With no "%%" key the copy is complete.
    enum { kBefore, kInRun, kAfter } state = kBefore;
    // The walk uses a position kept in the list itself, so it has to be rewound first.
    GM_PARAM_list_reset(params);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(params, &key, &value) == 1) {
        const bool autoedit = std::strncmp(key, "%%", 2) == 0;
        if (autoedit && state != kAfter) {
            state = kInRun;
            continue;
        }
        // Once the state is kAfter it does not change again, so later "%%" entries are copied.
        if (!autoedit && state == kInRun) state = kAfter;
        if (GM_PARAM_list_append(out, key, value) != 1) return 2;
    }
    return 1;
}

// The retry-submit record over whatever the list holds.
void make_retry_submit(ULVLIST_handle_typ* list, const std::string& orderno, const std::string& runno) {
    // Taken once, so START_TIME and END_TIME are equal. The string must live until the loop below
    // is done, because the table holds pointers into it.
    const std::string now = now_stamp();
    AG_DSECT_set_dsect_type(list, DSECT_TYPE_LONGEX);
    const char* const vars[][2] = {
        {"JOBSTATUS", "G"},        {"EXITSTATUS", "N"},      {"START_TIME", now.c_str()}, {"END_TIME", now.c_str()},
        {"PROCID", "0"},           {"TASKTYPE", "B"},        {"ORDERNO", orderno.c_str()}, {"RUNNO", runno.c_str()},
        {"EXITCODE", "0"},         {"EXITMSG", ""},          {"SYSOUTSIZE", "0"},         {"CPUUSED", "0"},
        {"ELAPSEDTIME", "0"},      {"DSECT_ON_MATCH", ""},   {"DSECT_SETVAR_COUNT", "0"},
    };
    for (const auto& v : vars) GM_PARAM_list_set(list, v[0], v[1]);
}

}  // namespace

int ag_trace_check_file_age(ULVLIST_handle_typ* list, const char* backup_path) {
    static const char* const fn = "ag_trace_check_file_age";
    std::string status;
    if (!list_value(list, "JOBSTATUS", &status)) {
        OS_DIAG_trace("%s: failed to load attribute '%s'", fn, "JOBSTATUS");
        return 2;
    }
    // Just the first character is looked at. A job past the submitted state may be sent however
    // old its file is.
    if (status.empty() || status[0] != '2') return 1;
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    if (OS_FILE_stat(backup_path, &size, &spare, created, modified) != 1) return 2;
    std::int64_t seconds = 0;
    // A modification time ahead of the clock counts as new.
    const std::int64_t age = GM_TIME_compare_now(modified, &seconds) == 0 ? 0 : seconds / 60;
    int limit = config_number("JOB_CLEANUP_AGE", kDefaultCleanupAge);
    // A limit of 0 counts as not set, as a missing key does.
    if (limit == 0) limit = kDefaultCleanupAge;
    // Age is in whole minutes, rounded down: with a limit of 60, a file 3659 seconds old has age
    // 60 and is still new, and at 3660 seconds it has age 61 and is too old.
    if (age <= limit) {
        OS_DIAG_TRACE(4, "%s: file '%s' is less that %d minutes", fn, backup_path, limit);
        return 1;
    }
    OS_DIAG_TRACE(1, "%s: file '%s' is older than %d minutes", fn, backup_path, limit);
    return 2;
}

// ORDERNO and RUNNO are copied out first, because the list is emptied and refilled in each
// attempt. An attempt looks in STATUS and then in BACKUP, and the first file that loads ends the
// search.
int AG_trace_check_one(ULVLIST_handle_typ* list, int multi) {
    static const char* const fn = "AG_trace_check_one";
    std::string orderno;
    std::string runno;
    if (!list_value(list, "ORDERNO", &orderno)) {
        OS_DIAG_trace("%s: Corrupted DSECT", fn);
        return 6;
    }
    // The order number and run number build paths: one that cannot name a job file counts as
    // missing.
    char status_path[OS_FILE_PATH_SIZE];
    char backup_path[OS_FILE_PATH_SIZE];
    // The chain stops at the first failure, so a path is built from an order number that has
    // passed the check, and runno is filled just before its first use.
    if (AG_WATCH_validate_orderno(orderno.c_str(), 0) != 1 || !list_value(list, "RUNNO", &runno) ||
        AG_JOBFILE_build_path(orderno.c_str(), runno.c_str(), AG_JOBFILE_STATUS, status_path, sizeof status_path) !=
            1 ||
        AG_JOBFILE_build_path(orderno.c_str(), runno.c_str(), AG_JOBFILE_BACKUP, backup_path, sizeof backup_path) !=
            1) {
        OS_DIAG_trace("%s: Corrupted DSECT orderno=%s", fn, orderno.c_str());
        return 6;
    }
    // The lock is named by the bare file name, since a name with a path separator is refused. The
    // + 1 relies on the built path having a backslash after its directory.
    const char* file_name = std::strchr(status_path, '\\') + 1;

    // With 0 or less the loop does not run at all, and the job gets a retry-submit record without
    // a look at its files.
    const int attempts = config_number("JOB_TRACK_MAX_RETRY", kDefaultRetries);
    fd_reg* lock = nullptr;
    bool locked_once = false;
    bool found = false;
    bool stale = false;
    for (int i = 0; i < attempts; ++i) {
        GM_PARAM_list_clear(list);
        const bool last = i + 1 >= attempts;
        if (multi != 0) {
            if (AG_TRACE_job_lock(file_name, nullptr, &lock) != 1) {
                // A lock held by someone else uses up an attempt. After the last one there is
                // nothing left to wait for, so the pause is left out.
                if (!last) OS_TIME_sleep(1);
                continue;
            }
            locked_once = true;
        }
        if (GM_PARAM_load_file_option1(list, status_path, 0) == 1) {
            found = true;
            break;
        }
        // Drops whatever the failed load may have put into the list before the next file is read
        // into it.
        GM_PARAM_list_clear(list);
        if (GM_PARAM_load_file_option1(list, backup_path, 0) == 1) {
            found = true;
            // The age counts just for a BACKUP file found in the first attempt; one found in a
            // later attempt is sent as it is.
            if (i == 0) stale = ag_trace_check_file_age(list, backup_path) != 1;
            break;
        }
        GM_PARAM_list_clear(list);
        // Released before the pause, so that a worker can take the lock and move the job on in the
        // meantime.
        if (multi != 0) AG_TRACE_job_unlock(file_name, &lock);
        if (!last) OS_TIME_sleep(1);
    }
    // Tells a job whose files were looked for and not found from one whose files could not be
    // looked at; the second gets no retry-submit record.
    if (multi != 0 && attempts > 0 && !locked_once) {
        OS_DIAG_trace("%s: track-all procedure couldn't lock file: %s", fn, file_name);
        return 8;
    }
    // After a break the lock is still held and goes here. When the last attempt has already
    // unlocked, lock is nullptr and the call does nothing.
    if (multi != 0) AG_TRACE_job_unlock(file_name, &lock);
    if (found && !stale) return 1;

    // A stale file's content stays in the list and the retry-submit values are laid over it;
    // without a file the list is emptied, and those values are all it holds.
    if (stale) {
        OS_DIAG_trace("%s: (ORDERID %s, RUNNO %s) found old file in submitted status.", fn, orderno.c_str(),
                      runno.c_str());
    } else {
        OS_DIAG_trace("%s: (ORDERID %s, RUNNO %s) exit file not found.", fn, orderno.c_str(), runno.c_str());
        GM_PARAM_list_clear(list);
    }
    OS_DIAG_TRACE(1, "%s: Creating response DSECT with RETRY_SUBMIT status.", fn);
    GM_LOG_write_msg("0042", orderno.c_str(), runno.c_str());
    make_retry_submit(list, orderno, runno);
    return 1;
}

int AG_TRACE_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, ULVError* err) {
    ULVError local{};
    // With a stand-by err the code below can write to it without testing for null.
    if (err == nullptr) err = &local;
    if (header == nullptr || record == nullptr || session == nullptr) {
        set_error(err, 1, "Can not initialize the response");
        return 2;
    }
    const int multi = config("MULTITRACK_ENABLED") == "Y" ? 1 : 0;
    TrackingLock tracking;
    // Held from here until the last job is read, so another request cannot change QRNSHOST or read
    // job files in between.
    if (tracking.take(err) != 1) return 2;

    char host[kHostSize];
    if (server_host(header, session, host, err) != 1) return 2;
    if (update_qrnshost(header, host, err) != 1) return 2;

    int seq = 1;
    // For versions that need it, the reply takes the number after the request's, and the caller's
    // header is moved on as well; other versions send 1.
    if (AG_DSECT_fix_seq(header->version)) {
        seq = header->seq + 1;
        header->seq = seq;
    }
    DSECT_LIST reply;
    if (DSECT_LIST_create(&reply, 0, header->version, header->appid, header->sid, "D",
                          AG_DSECT_fix_last(header->version, "L"), header->siid, seq, header->agent_name,
                          header->qrnhost, header->task_class, header->appl_type, header->appl_version) != 1) {
        DSECT_LIST_free(&reply);
        set_error(err, 1, "Can not initialize the response");
        return 2;
    }
    const DSECT_VAR* jobs = find_var(record, "DSECT_TRACK_LIST");
    const DSECT_VAR* count_var = find_var(record, "DSECT_TRACK_COUNT");
    if (jobs == nullptr || count_var == nullptr) {
        DSECT_LIST_free(&reply);
        set_error(err, 1, "%s value not found", jobs == nullptr ? "DSECT_TRACK_LIST" : "DSECT_TRACK_COUNT");
        OS_DIAG_trace("%s: %s", kFn, err->text);
        return 2;
    }
    // Text that is not a number gives 0. A count of 0 or less skips both the unpacking and the
    // loop, and a reply without job records is sent.
    const int count = std::atoi(count_var->value());
    DSECT_LIST nested;
    // Initialized even when nothing gets unpacked, because the list is freed on the common path
    // below.
    DSECT_LIST_init(&nested);
    const char* pos = jobs->data.data();
    const char* end = pos + jobs->data.size();
    if (count > 0 && DSECT_LIST_unpack(header->version, &pos, end, &nested, static_cast<unsigned>(count)) != 1) {
        DSECT_LIST_free(&nested);
        DSECT_LIST_free(&reply);
        set_error(err, 1, "Corrupted %s: the %d records listed cannot be read", "DSECT_TRACK_LIST", count);
        OS_DIAG_trace("%s: %s", kFn, err->text);
        return 2;
    }
    OS_DIAG_TRACE(3, "%s: %d jobs listed", kFn, count);

    DSECT job;
    DSECT_ONE_init(&job);
    while (count > 0 && DSECT_LIST_getnext(&nested, &job) == 1) {
        ULVLIST_handle_typ params;
        ULVLIST_init(&params);
        bool built = false;
        DSECT answer;
        DSECT_ONE_init(&answer);
        if (AG_DSECT_dsect2list(&job, &params) == 1) {
            bool sent_filtered = false;
            if (AG_trace_check_one(&params, multi) == 1) {
                std::string value;
                if (!list_value(&params, "PROCID", &value)) GM_PARAM_list_set(&params, "PROCID", "99999");
                if (!list_value(&params, "START_TIME", &value)) {
                    GM_PARAM_list_set(&params, "START_TIME", now_stamp().c_str());
                }
                ULVLIST_handle_typ filtered;
                ULVLIST_init(&filtered);
                if (drop_input_autoedits(&params, &filtered) == 1) {
                    // Set before the record is built: if building fails, the job is left out and
                    // the unfiltered list is not sent in its place.
                    sent_filtered = true;
                    built = DSECT_APPL_create(header->version, &filtered, &answer) == 1;
                } else {
                    OS_DIAG_trace("%s: Failed to filter out input autoedits", kFn);
                }
                GM_PARAM_list_clear(&filtered);
            }
            if (!sent_filtered) {
                OS_DIAG_TRACE(1, "%s: sending original dsect.", kFn);
                // After a 6 the list still holds the server's own record, which goes back as it
                // came. After an 8 it is empty, and the count test leaves the job out of the
                // reply.
                built = ULVLIST_count(&params) > 0 && DSECT_APPL_create(header->version, &params, &answer) == 1;
            }
        } else {
            OS_DIAG_trace("%s: a listed job's record could not be read", kFn);
        }
        if (built && DSECT_LIST_append(&reply, &answer) != 1) {
            OS_DIAG_trace("%s: a job's record could not be added to the reply", kFn);
        }
        DSECT_ONE_delete(&answer);
        GM_PARAM_list_clear(&params);
        DSECT_ONE_delete(&job);
        // The record is made fresh for the next DSECT_LIST_getnext, and the delete after the loop
        // then finds a valid, empty record.
        DSECT_ONE_init(&job);
    }
    DSECT_ONE_delete(&job);
    DSECT_LIST_free(&nested);
    // Released before the send, so that a slow session does not hold up other track requests.
    tracking.release();

    DSECT_MSG msg;
    int rc = DSECT_LIST_mk_msg(&reply, &msg);
    DSECT_LIST_free(&reply);
    // The message is deleted only where it was built; rc then carries the result of the write to
    // the test below.
    if (rc == 1) {
        rc = AG_DSECT_comm_message_write(session, &msg);
        AG_DSECT_message_delete(&msg);
    }
    if (rc != 1) {
        set_error(err, 1, "Failed to send the track reply");
        OS_DIAG_trace("%s: %s", kFn, err->text);
        return 2;
    }
    return 1;
}
