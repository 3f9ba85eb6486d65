// The job verbs of a run: the ULVAPI_JOB_ACTION entry with DELETE, KILL, TRACK_INIT and the
// run-duration limit of TRACK; SUBMIT and the creation of new SAP jobs (steps, parent files,
// the extractor checks); the modification of an existing job's steps.
#include <cctype>
#include <initializer_list>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "jobs/be_bw.h"
#include "jobs/be_child.h"
#include "common/be_common.h"
#include "jobs/be_da.h"
#include "entry/be_entry.h"
#include "jobs/be_job.h"
#include "common/be_trace.h"
#include "extract/be_xt_records.h"
#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_file.h"

namespace {

constexpr const char* kSapFile = "DATA\\SAP.dat";
constexpr const char* kXtPidFile = "cm\\SAP\\data\\xt_pid.dat";
constexpr const char* kXtCfgFile = "cm\\SAP\\data\\xt_cfg.dat";
constexpr int kNumberMax = 32;
constexpr int kJobModeMax = 20;
constexpr int kMessageMax = 1024;
constexpr int kSecondsPerDay = 86400;
constexpr const char* kInvalidValue = "Value '%s' is not valid for key '%s'.";
constexpr const char* kNoSpawned = "Cannot run a parent job. The extractor process is not configured with spawned priority.";

bool is(const char* a, const char* b) { return std::strcmp(a, b) == 0; }

bool exists(const char* path) { return OS_FILE_check_existence(path, 0) == 1; }

void copy(char* out, std::size_t size, const char* in) { BE_COMMON_copy_cut(out, size, in); }

// A job trace line of the run, formatted.
void job_trace(const char* orderno, const char* runno, const char* format, ...) __attribute__((format(printf, 3, 4)));
// The line is cut at 1199 characters. The callers that pass an error text limit it to 800 of them,
// so the words around it are kept.
void job_trace(const char* orderno, const char* runno, const char* format, ...) {
    char line[1200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    BE_COMMON_write_job_trace(orderno, runno, line);
}

// The integer value of a text's leading digits (no digits: 0).
long leading_number(const char* text) {
    // The loop stops taking digits once the value has reached 100000000, so the result has at most
    // nine digits and fits an int. "07" gives 7, "12x" gives 12 and "x12" gives 0.
    long value = 0;
    for (const char* p = text; std::isdigit(static_cast<unsigned char>(*p)) && value < 100000000L; ++p)
        value = value * 10 + (*p - '0');
    return value;
}

bool all_digits(const char* text) {
    // An empty text is not a number, so a caller may convert the text as soon as this returns
    // true.
    if (*text == '\0') return false;
    for (const char* p = text; *p != '\0'; ++p)
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    return true;
}

// A number that becomes part of a file name must not climb out of its folder.
bool safe_for_path(const char* value) {
    return std::strpbrk(value, "\\/:") == nullptr && std::strstr(value, "..") == nullptr;
}

void trim_trailing_blanks(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && text[n - 1] == ' ') text[--n] = '\0';
}

void trim_white(char* text) {
    std::size_t n = std::strlen(text);
    while (n > 0 && std::isspace(static_cast<unsigned char>(text[n - 1]))) text[--n] = '\0';
    // A text of white space alone is already empty after the first loop, so start stays 0.
    // Otherwise the rest is moved down together with its NUL, by memmove since the ranges overlap.
    std::size_t start = 0;
    while (text[start] != '\0' && std::isspace(static_cast<unsigned char>(text[start]))) ++start;
    if (start > 0) std::memmove(text, text + start, std::strlen(text + start) + 1);
}

// A key/value list freed when it goes.
struct OwnedList {
    ULVLIST_handle_typ list{};
    ~OwnedList() { GM_PARAM_list_clear(&list); }
};

// An optional connection setting into value (max + 1 bytes); the lookup's result.
int connection_setting(BeConnection* connection, const char* key, int max, char* value, ULVError* err) {
    value[0] = '\0';
    // Having no connection gives 3, the code of an absent optional key, so callers handle both in
    // one branch.
    if (connection == nullptr) return 3;
    char* found = nullptr;
    int rc = BE_COMMON_get_value(&connection->Attributes, key, &found, max, 'O', err);
    if (rc == 0) copy(value, static_cast<std::size_t>(max) + 1, found);
    return rc;
}

// A request value copied out (size bytes); the lookup's result.
int request_value(AttrList* list, const char* key, char* value, std::size_t size, int max, char mode, ULVError* err) {
    // max is the longest value the lookup accepts, size the room of the buffer. The buffer is
    // emptied first, which also wipes a default the caller had put in it; that is why callers set
    // their defaults again when the result is 3.
    value[0] = '\0';
    char* found = nullptr;
    int rc = BE_COMMON_get_value(list, key, &found, max, mode, err);
    if (rc == 0) copy(value, size, found);
    return rc;
}

void set_output(AttrList* out, const char* name, const char* value) {
    if (out != nullptr) ULVAPI_UTILS_AttrListValueSet(out, name, value);
}

// The run-duration check of TRACK: true when the run was failed here.
bool fail_run_over_duration(AttrList* out, const char* orderno, const char* runno, const char* procid_path) {
    // Two marker files in the working directory steer the check. "ignore_days_limit" switches it
    // off and wins over "fail_job", which fails the run whatever its age.
    if (exists("ignore_days_limit")) return false;
    char limit[32] = "";
    bool exceeded = jobExceedsRunDurationLimit(orderno, runno, limit);
    if (!exceeded && !exists("fail_job")) return false;
    BE_TRACE(1, "The run %s/%s is failed for its duration (limit '%s' days)", orderno, runno, limit);
    set_output(out, "JOBSTATUS", "5");
    set_output(out, "CMRTPROP", "CANCELED");
    set_output(out, "CM_STATUS", "CANCELED");
    ULVError quiet{};
    // The run counts as failed even if the limit cannot be written: the output attributes are
    // already set, and the write failure is only traced.
    if (BE_COMMON_set_data_to_file(procid_path, "FAIL_DAYS_LIMIT", limit, &quiet) != 0)
        BE_TRACE(1, "Failed to write %s into '%s': %s", "FAIL_DAYS_LIMIT", procid_path, quiet.text);
    return true;
}

// The order and run numbers of the request (orderno and runno kNumberMax + 1 bytes); both
// become parts of file names. 0, or the lookup's result / 1 with err filled.
int read_run_numbers(AttrList* in, char* orderno, char* runno, ULVError* err) {
    int rc = request_value(in, "ORDERNO", orderno, kNumberMax + 1, kNumberMax, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(in, "RUNNO", runno, kNumberMax + 1, kNumberMax, 'M', err);
    if (rc != 0) return rc;
    if (!safe_for_path(orderno)) return BE_COMMON_UpdateError(err, 1, kInvalidValue, orderno, "ORDERNO"), 1;
    if (!safe_for_path(runno)) return BE_COMMON_UpdateError(err, 1, kInvalidValue, runno, "RUNNO"), 1;
    return 0;
}

// A run whose submission failed is left alone: true with *rc set (0 the verb is skipped, 1 the
// check failed with err filled); false when the verb goes on.
bool skip_after_failed_submission(const char* procid_path, const char* orderno, const char* runno,
                                  const char* action, int* rc, ULVError* err) {
    // The check fills an error record of its own. The caller's is touched only when the check
    // itself failed, so it stays unchanged when the verb goes on.
    ULVError check{};
    // 0 means that the file carries the failure mark and 1 that it could not be read. An absent
    // mark or an absent file gives another code, and the verb goes on.
    const int failed = has_job_failed_in_submission(procid_path, &check);
    if (failed == 0) {
        char message[kMessageMax + 1] = "";
        ULVError quiet{};
        BE_COMMON_get_data_from_file(procid_path, "SUBMISSION_ERROR_MESSAGE", kMessageMax, message, &quiet);
        BE_TRACE(1, "The submission of run %s/%s failed ('%s'): action %s not carried out", orderno, runno, message,
                 action);
        *rc = 0;
        return true;
    }
    if (failed == 1) {
        if (err != nullptr) *err = check;
        *rc = 1;
        return true;
    }
    return false;
}

// What one verb works on.
struct JobVerb {
    // All pointers are borrowed from ULVAPI_JOB_ACTION for one call. The verbs that change the
    // request work on local, while TRACK_INIT is given the host's own list.
    BeConnection* connection;
    Kestrio* kestrio;
    AttrList* in;      // the request as the host gave it
    AttrList* local;   // the verb's own copy of it
    AttrList* out;
    const char* orderno;
    const char* runno;
    const char* procid_path;
    ULVError* err;
};

const char* error_text(ULVError* err) { return err != nullptr ? err->text : ""; }

int verb_submit(const JobVerb& v) {
    const int rc = BE_action_submit(v.kestrio, v.connection, v.local, v.out, v.procid_path, v.err);
    if (rc == 0)
        job_trace(v.orderno, v.runno, "Action SUBMIT ended");
    else
        job_trace(v.orderno, v.runno, "Action SUBMIT failed with error: '%.800s'", error_text(v.err));
    return rc;
}

// A run over its duration limit is failed here; otherwise the account failure settings are
// read and the run tracked.
int verb_track(const JobVerb& v) {
    const BeSapSettingsHold sap;   // one read of DATA\SAP.dat for the whole verb
    if (fail_run_over_duration(v.out, v.orderno, v.runno, v.procid_path)) return 0;
    // This runs only for a run within its limit: the duration check above has already answered for
    // one that is over it, and such a run causes no SAP call.
    int rc = BE_TRACK_update_acc_conn_failure_param(kSapFile, v.err);
    if (rc != 0) return rc;
    job_trace(v.orderno, v.runno, "Starting action TRACK");
    rc = BE_action_track(v.connection, v.local, v.out, v.procid_path, v.err);
    if (rc == 0) {
        char* status = nullptr;
        if (v.out != nullptr && ULVAPI_UTILS_AttrListValueGetExact(v.out, "CM_STATUS", &status) == 0 &&
            status != nullptr)
            job_trace(v.orderno, v.runno, "Action TRACK ended, job status from SAP: %s", status);
    } else {
        job_trace(v.orderno, v.runno, "Action TRACK failed with error: '%.800s'", error_text(v.err));
    }
    return rc;
}

int verb_kill(const JobVerb& v) {
    job_trace(v.orderno, v.runno, "Starting action KILL (cancel job)");
    const int rc = BE_action_kill(v.kestrio, v.procid_path, v.err);
    if (rc == 0)
        job_trace(v.orderno, v.runno, "Action KILL ended successfully");
    else
        job_trace(v.orderno, v.runno, "Action KILL failed with error: '%.800s'", error_text(v.err));
    return rc;
}

// The run's file goes only when the connection keeps no days of them (PROCID_KEEP_DAYS "0").
int verb_delete(const JobVerb& v) {
    char keep[21] = "";
    ULVError quiet{};
    // A setting that is absent, unreadable or anything but "0" keeps the file, and the verb still
    // reports success.
    if (connection_setting(v.connection, "PROCID_KEEP_DAYS", 20, keep, &quiet) == 0 && is(keep, "0"))
        return BE_action_delete(v.kestrio, v.procid_path, v.err);
    return 0;
}

// Every pass counts, also when another tracker follows the runs: an account in its failure
// window is tried again at most once a pass.
int verb_track_init(const JobVerb& v) {
    BE_TRACK_new_pass();
    char enable[32] = "";
    ULVError quiet{};
    // With ENABLE_TRACK set to Y the bulk queries are left out. The pass has already been counted
    // above, and that order must be kept.
    if (BE_COMMON_get_data_from_file(kSapFile, "ENABLE_TRACK", 31, enable, &quiet) == 0 &&
        (enable[0] == 'Y' || enable[0] == 'y'))
        return 0;
    const int rc = BE_TRACK_update_acc_conn_failure_param(kSapFile, v.err);
    return rc == 0 ? BE_action_track_init(v.connection, v.in, v.err) : rc;
}

// Matches the action's exact upper-case name. Anything unknown gives 4, which the caller also
// writes to the run's output as an error.
int run_verb(const char* action, const JobVerb& v) {
    if (is(action, "SUBMIT")) return verb_submit(v);
    if (is(action, "TRACK")) return verb_track(v);
    if (is(action, "STATISTICS"))
        return BE_action_stats(v.connection, v.local, v.out, v.procid_path, v.orderno, v.runno, v.err);
    if (is(action, "KILL")) return verb_kill(v);
    if (is(action, "DELETE")) return verb_delete(v);
    if (is(action, "TRACK_INIT")) return verb_track_init(v);
    BE_COMMON_UpdateError(v.err, 4, "Unsupported Action:'%s'", action);
    return 4;
}

}  // namespace

// ---- The job verbs

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection* connection, const char* action, AttrList* in,
                                                  AttrList* out, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "entry: action '%s'", action != nullptr ? action : "");
    if (action == nullptr) action = "";
    // Answered before the connection and the run numbers are read, so the end of a tracking pass
    // needs neither.
    if (is(action, "TRACK_TERM")) return 0;

    // Tracking, statistics, deletion and the start of a tracking pass need no version object.
    const bool is_track = is(action, "TRACK");
    const bool is_stats = is(action, "STATISTICS");
    const bool is_delete = is(action, "DELETE");
    const bool is_track_init = is(action, "TRACK_INIT");
    Kestrio* kestrio = connection != nullptr ? static_cast<Kestrio*>(connection->UserData) : nullptr;
    // SUBMIT and KILL use the object without a check of their own, so a missing one must be caught
    // here.
    if (!is_track && !is_stats && !is_delete && !is_track_init && kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, "UserData pointer is NULL");
        return 1;
    }

    char orderno[kNumberMax + 1] = "";
    char runno[kNumberMax + 1] = "";
    if (int rc = read_run_numbers(in, orderno, runno, err); rc != 0) return rc;
    char procid_path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(procid_path, orderno, runno);
    int rc = 0;
    // SUBMIT, KILL and TRACK_INIT are skipped for a run whose submission is recorded as failed.
    // TRACK, STATISTICS and DELETE go on, since they still have to report on such a run or remove
    // it.
    if (!is_track && !is_stats && !is_delete &&
        skip_after_failed_submission(procid_path, orderno, runno, action, &rc, err))
        return rc;

    // SUBMIT rewrites parts of its request, such as the job count of a rerun, so it gets a copy
    // and the host's list keeps its values.
    AttrList local{};
    rc = ULVAPI_UTILS_AttrListAppend_Attr2Attr(in, &local);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to copy AttributeIn to Local attribute list CMLocalAttributeList");
        return rc;
    }
    rc = run_verb(action, JobVerb{connection, kestrio, in, &local, out, orderno, runno, procid_path, err});

    // A failed verb (but for an unavailable account and TRACK_INIT) leaves its error in the
    // run's output.
    if (rc != 0 && rc != 6 && !is_track_init) {
        // A separate error record is used for the output, so the verb's own error reaches the host
        // unchanged.
        ULVError quiet{};
        BE_COMMON_handle_update_sysout(&local, out, orderno, runno, error_text(err), err != nullptr ? err->code : rc,
                                       &quiet);
    }
    ULVAPI_utils_release_attr(&local);
    return rc;
}

extern "C" int BE_action_delete(Kestrio*, const char* procid_path, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    if (OS_FILE_delete(procid_path) == GM_RC_OK) return 0;
    BE_COMMON_UpdateError(err, 1, "%s", procid_path);
    return 1;
}

// Chooses the way to stop a run by the job mode in its PROCID file. A process chain is taken off
// its schedule, an event watcher is marked as ended in the file, and other SAP jobs are cancelled
// by name and count. Info packages, event triggers and profile changes are refused with 1.
extern "C" int BE_action_kill(Kestrio* kestrio, const char* procid_path, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    // The job mode, the chain and the job's names all come from one reading of the PROCID file.
    ULVLIST_handle_typ procid{};
    // The list is freed on every return, including those after a failed load.
    struct Cleared {
        ULVLIST_handle_typ* list;
        ~Cleared() { GM_PARAM_list_clear(list); }
    } cleared{&procid};
    char mode[kJobModeMax + 1] = "";
    int rc = 1;
    if (procid_path == nullptr || GM_PARAM_load_file(&procid, procid_path) != 1)
        BE_COMMON_UpdateError(err, 1, "Failed to load file: '%s'", procid_path != nullptr ? procid_path : "");
    else
        rc = BE_COMMON_get_data_from_list(&procid, procid_path, "SAPR3-JOB_MODE", kJobModeMax, mode, err);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, ">>>ERROR: The keyword '%s' was not found.", "SAPR3-JOB_MODE");
        return rc;
    }
    if (is(mode, "IP_RUN_ORG")) {
        BE_COMMON_UpdateError(err, 1, "Kestrio doesn't support kill of Info Package in this version.");
        return 1;
    }
    if (is(mode, "PC_RUN_ORG")) {
        // The chain id was stored by write_procid_file when the chain was submitted; it is put in
        // upper case before SAP is asked.
        char chain[26] = "";
        rc = BE_COMMON_get_data_from_list(&procid, procid_path, "PC_CHAIN_ID", 25, chain, err);
        if (rc != 0) {
            BE_COMMON_UpdateError(err, rc, ">>>ERROR: The keyword '%s' was not found.", "PC_CHAIN_ID");
            return rc;
        }
        GM_STR_to_upper(chain);
        return kestrio->pc_remove_schedule(chain, err);
    }
    if (is(mode, "EVENT_TRIGGER") || is(mode, "MANAGE_SAP_PROFILE")) {
        BE_COMMON_UpdateError(err, 1, "This job type cannot be killed");
        return 1;
    }
    if (is(mode, "EVENT_WATCHER")) {
        // The watcher's run ends by two updates of the file: the message into the reading
        // above, then the code. The file is written once, with both: the tracker finds the
        // message with its code or not at all.
        return BE_COMMON_set_two_in_list(&procid, procid_path, "EXITMSG", "Job failed, terminated by user.",
                                         "EXITCODE", "1", err) == 0
                   ? 0
                   : 1;
    }
    char owner[33] = "";
    char jobname[33] = "";
    char jobcount[9] = "";
    if (BE_COMMON_brake_procid_list(&procid, owner, jobname, jobcount, err) != 0) return 1;
    // The cancel runs under the user that submitted the job.
    kestrio->SetOwner(owner);
    return kestrio->BE_ABAP_job_abort(jobname, jobcount, err);
}

// Fetches the states of many runs at once at the start of a pass. With CONNECT_PERJOB set to "Y"
// that step is left out and the result is 0; an absent setting (3) means bulk queries.
extern "C" int BE_action_track_init(BeConnection* connection, AttrList* in, ULVError* err) {
    BE_TRACE(3, "entry");
    char per_job[2] = "";
    int rc = connection_setting(connection, "CONNECT_PERJOB", 1, per_job, err);
    if (rc != 0 && rc != 3) return rc;
    if (rc == 0 && is(per_job, "Y")) return 0;
    return BE_TRACK_exec_bulk_queries(connection, in, err);
}

// Answers 0 when the failure mark is present, 1 when the file exists but cannot be read, and 4
// when there is no path or file. Otherwise it gives the list lookup's code.
extern "C" int has_job_failed_in_submission(const char* procid_path, ULVError* err) {
    if (procid_path == nullptr) return 4;
    // The file is read at once: nearly every run has one. Only a file that cannot be read is
    // looked for, since a missing file is an answer and not a failure to read it.
    OwnedList procid;
    if (GM_PARAM_load_file(&procid.list, procid_path) != 1) {
        if (!exists(procid_path)) return 4;
        BE_COMMON_UpdateError(err, 1, "Failed to load file: '%s'", procid_path);
        return 1;
    }
    char flag[2] = "";
    // The presence of the key is enough and its value is not compared: write_procid_file adds it
    // only for a failed submission.
    return BE_COMMON_get_data_from_list(&procid.list, procid_path, "SUBMISSION_FAILURE", 1, flag, err);
}

// limit must have room for 32 bytes. It receives the days as text only once a start time was
// found, so after an earlier return it still holds what the caller put in it.
extern "C" bool jobExceedsRunDurationLimit(const char* orderno, const char* runno, char* limit) {
    char status_path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_status_name(status_path, orderno, runno);
    if (status_path[0] == '\0') return false;
    // A run without a status file (or without its start in it) has no duration to judge: an
    // ordinary answer, read silently (a buffer beginning with '?'), not an error to report.
    char start[32] = "?";
    ULVError quiet{};
    if (BE_COMMON_get_data_from_file(status_path, "START_TIME", 31, start, &quiet) != 0 || start[0] == '\0')
        return false;
    // The clock's own seconds: its local text turned back would only cost a conversion.
    std::int64_t current = 0;
    GM_TIME_now(&current);
    char now[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, current, now);
    std::int64_t started = GM_TIME_timestamp_to_time(start, nullptr);
    // Seven days apply unless the settings name another number, which then replaces the text.
    std::strcpy(limit, "7");
    char configured[32] = "";
    if (BE_COMMON_get_sap_setting(*BE_COMMON_sap_settings(), "JOB_MAX_DAYS_TO_RUN", 31, configured, &quiet) == 0)
        copy(limit, 32, configured);
    // The product is taken in 64 bits because a large setting times 86400 would not fit an int.
    // Seven days are 604800 seconds; a run of exactly that age is still within the limit, and one
    // second more exceeds it. A setting without leading digits counts as 0 days.
    const std::int64_t allowed = static_cast<std::int64_t>(leading_number(limit)) * kSecondsPerDay;
    BE_TRACE(4, "run %s/%s started %s, now %s, limit %s days", orderno, runno, start, now, limit);
    return allowed < current - started;
}

// ---- Submission

namespace {

// The placeholder job names of the modes without an SAP job name of their own.
const char* placeholder_jobname(const char* mode) {
    // A null result tells the caller that the mode has a real SAP job, whose name must then be in
    // the request.
    if (is(mode, "PC_RUN_ORG") || is(mode, "IP_RUN_ORG")) return "<BW:NO_JOBNAME>";
    if (is(mode, "EVENT_TRIGGER")) return "<EVENT_TRIGGER:NO_JOBNAME>";
    if (is(mode, "MANAGE_SAP_PROFILE")) return "<MANAGE_SAP_PROFILE:NO_JOBNAME>";
    if (is(mode, "EVENT_WATCHER")) return "<MONITOR_SAP_EVENT:NO_JOBNAME>";
    return nullptr;
}

bool is_event_mode(const char* mode) {
    // These modes leave no background job behind, so they need none of the server, start or step
    // options, and their run is identified by a PROCID of "0".
    return is(mode, "EVENT_TRIGGER") || is(mode, "EVENT_WATCHER") || is(mode, "MANAGE_SAP_PROFILE");
}

// Puts key/value pairs into the procid list; false after the first failure.
struct ProcidList {
    ULVLIST_handle_typ list{};
    bool ok = true;
    ~ProcidList() { GM_PARAM_list_clear(&list); }
    void set(const char* key, const char* value) {
        // After the first failure the later calls do nothing, so write_procid_file can add its
        // keys in a row and test ok once before it saves. A null value is stored as an empty text.
        if (ok && GM_PARAM_list_set(&list, key, value != nullptr ? value : "") != GM_RC_OK) {
            BE_TRACE(1, "Failed in GM_PARAM_list_set: for %s.", key);
            ok = false;
        }
    }
};

// "%d - %s" of the error, line ends made harmless for a one-line value.
void submit_failure_text(const ULVError* err, char* text, std::size_t size) {
    // The value must stay on one line of the PROCID file. An error 5 with the text "no", a
    // carriage return, a line feed and "job" becomes "5 - no .job".
    std::snprintf(text, size, "%d - %s", err != nullptr ? err->code : 1, err != nullptr ? err->text : "");
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == '\r') *p = ' ';
        if (*p == '\n') *p = '.';
    }
}

}  // namespace

// Checks the request and spreads it over the caller's buffers in one pass. Lookups answer 1 for a
// failure and 3 for an absent optional key. The buffers need 65, 21, 2 and 33 bytes for account,
// mode, task type and job name.
extern "C" int BE_JOB_attributes_to_variables(AttrList* in, AttrList*, char* account, char* job_mode,
                                              char* task_type, char* jobname, BE_SAPR3_start_options* options,
                                              int* start_step, ULVError* err) {
    BE_TRACE(3, "entry");
    int rc = request_value(in, "SAPR3-ACCOUNT", account, 65, 64, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(in, "SAPR3-JOB_MODE", job_mode, kJobModeMax + 1, kJobModeMax, 'M', err);
    if (rc != 0) return rc;
    rc = request_value(in, "TASKTYPE", task_type, 2, 1, 'M', err);
    if (rc != 0) return rc;
    // Only one direction is checked: task type "X" demands the mode EXTERNAL, while EXTERNAL is
    // accepted with other task types.
    if (is(task_type, "X") && !is(job_mode, "EXTERNAL")) {
        BE_COMMON_UpdateError(err, 1, "tasktype external, job_mode should be external as well");
        return 1;
    }
    if (const char* placeholder = placeholder_jobname(job_mode); placeholder != nullptr) {
        copy(jobname, 33, placeholder);
    } else {
        rc = request_value(in, "SAPR3-JOBNAME", jobname, 33, 32, 'M', err);
        if (rc != 0) return rc;
    }
    // Event modes end here, so options and start_step keep what the caller set; BE_action_submit
    // starts them empty and at 1.
    if (is_event_mode(job_mode)) return 0;

    char mixed[2] = "N";
    rc = request_value(in, "SAPR3-MIXED_CASE", mixed, sizeof mixed, 1, 'O', err);
    if (rc == 1) return rc;
    // Without a value in the request, the default comes from the settings file under a key chosen
    // by mode: one for EXTERNAL, another for CREATE, RUN_ORG and RUN_COPY. For these four a
    // missing key is an error. The remaining modes keep "N".
    if (rc == 3) {
        const char* key = nullptr;
        if (is(job_mode, "EXTERNAL"))
            key = "EXT_MIXED_CASE";
        else if (is(job_mode, "CREATE") || is(job_mode, "RUN_ORG") || is(job_mode, "RUN_COPY"))
            key = "QRN_MIXED_CASE";
        std::strcpy(mixed, "N");
        if (key != nullptr) {
            char value[4] = "";
            ULVError quiet{};
            if (BE_COMMON_get_data_from_file(kSapFile, key, 1, value, &quiet) != 0 || value[0] == '\0') {
                BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", key, kSapFile);
                return 1;
            }
            copy(mixed, sizeof mixed, value);
        }
    }
    // SAP job names are in upper case unless mixed case was asked for, so a name typed in lower
    // case still finds its job.
    if (!is(mixed, "Y")) GM_STR_to_upper(jobname);

    char type[2] = "S";
    rc = request_value(in, "SAPR3-SERVER_OR_GROUP_TYPE", type, sizeof type, 1, 'O', err);
    if (rc == 1) return rc;
    // The lookup has emptied type, so the default must be put back.
    if (rc == 3) std::strcpy(type, "S");
    char server[21] = "";
    rc = request_value(in, "SAPR3-TARGET_SERVER", server, sizeof server, 20, 'O', err);
    if (rc == 1) return rc;
    if (rc == 0) {
        // One request value feeds two options: "S" makes it a server and "G" a server group. The
        // other option stays empty, and the type is judged only when a target was given.
        if (is(type, "S")) {
            copy(options->target_server, sizeof options->target_server, server);
        } else if (is(type, "G")) {
            copy(options->target_group, sizeof options->target_group, server);
        } else {
            BE_COMMON_UpdateError(err, 1, kInvalidValue, type, "SAPR3-SERVER_OR_GROUP_TYPE");
            return 1;
        }
    }

    char asap[2] = "";
    rc = request_value(in, "SAPR3-SUBMIT_ASAP", asap, sizeof asap, 1, 'O', err);
    if (rc == 1) return rc;
    if (rc == 3) std::strcpy(asap, "N");
    // Only "N", "X" and "E" are accepted. "E" ties the start to an SAP event, so the event id
    // becomes mandatory while its parameter stays optional.
    if (!is(asap, "N") && !is(asap, "X") && !is(asap, "E")) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, asap, "SAPR3-SUBMIT_ASAP");
        return 1;
    }
    copy(options->start_mode, sizeof options->start_mode, asap);
    if (is(asap, "E")) {
        rc = request_value(in, "SAPR3-EVENT_ID", options->event_id, sizeof options->event_id, 32, 'M', err);
        if (rc != 0) return rc;
        rc = request_value(in, "SAPR3-EVENT_PARAM", options->event_param, sizeof options->event_param, 64, 'O', err);
        if (rc == 1) return rc;
    }

    char step[3] = "";
    rc = request_value(in, "SAPR3-START_STEP", step, sizeof step, 2, 'O', err);
    if (rc == 1) return rc;
    *start_step = 1;
    // An absent step means 1. A given one must begin with a digit and not be zero: "07" starts at
    // step 7, while "0" and "ab" are refused.
    if (rc == 0) {
        *start_step = static_cast<int>(leading_number(step));
        if (*start_step == 0) {
            BE_COMMON_UpdateError(err, 1, kInvalidValue, step, "SAPR3-START_STEP");
            return 1;
        }
    }
    return 0;
}

// Returns 0 as soon as one of the three priorities begins with "C", and 1 when none does, when the
// section is missing or when the file cannot be loaded. In each failing case err says so.
extern "C" int be_job_xt_has_spawned_priority_configured(ULVError* err) {
    BE_TRACE(3, "entry");
    OwnedList sections;
    if (GM_PARAM_subtable_load_file(&sections.list, kXtCfgFile) != GM_RC_OK) {
        // The sections hold lists of their own, so they are cleared by the sectioned-table
        // function. The handle is then set to empty so that the destructor of OwnedList does not
        // free the same nodes again.
        GM_PARAM_subtable_list_clear(&sections.list);
        sections.list = ULVLIST_handle_typ{};
        BE_COMMON_UpdateError(err, 1,
                              "Cannot load XT configuration file. The extractor process is not configured with "
                              "spawned priority.");
        return 1;
    }
    int result = 1;
    ULVLIST_handle_typ* merge = nullptr;
    if (GM_PARAM_subtable_list_find(&sections.list, "MERGE_PARAMS", &merge) == GM_RC_OK && merge != nullptr) {
        for (const char* key : {"FIRST_PRIORITY", "SECOND_PRIORITY", "THIRD_PRIORITY"}) {
            char value[3] = "";
            // Two characters and the NUL are fetched, but only the first letter decides.
            if (GM_PARAM_list_get(merge, key, value, sizeof value) == GM_RC_OK && value[0] == 'C') {
                result = 0;
                break;
            }
        }
    }
    GM_PARAM_subtable_list_clear(&sections.list);
    sections.list = ULVLIST_handle_typ{};
    if (result != 0) BE_COMMON_UpdateError(err, 1, "%s", kNoSpawned);
    return result;
}

// Writes the file through which child jobs of this SAP job are found. A job that is no parent, or
// one without a child name template, gives 0 and writes nothing; parent_path then stays as the
// caller set it. When a later step fails, the template is emptied, and write_procid_file takes an
// empty template as a sign that there are no children to track.
extern "C" int be_job_write_parent_file(AttrList* in, const char* jobname, const char* jobcount, char* parent_path,
                                        char* child_template, char* child_table, ULVError* err) {
    BE_TRACE(3, "entry");
    ULVError quiet{};
    if (!BE_COMMON_is_parent_job(in, &quiet)) return 0;
    auto empty_outputs = [&] {
        child_template[0] = '\0';
        child_table[0] = '\0';
    };
    if (request_value(in, "SAPR3-DETECT_CHILD_JOBNAME", child_template, BE_JOB_CHILD_FIELD_SIZE, 64, 'O', &quiet) !=
        0) {
        child_template[0] = '\0';
        return 0;
    }
    // Once a template is given, the table is needed too. It is looked up as optional so that its
    // absence can be told apart from a value that was refused, which has an error text already.
    const int table_rc =
        request_value(in, "SAPR3-DETECT_CHILD_TABLE", child_table, BE_JOB_CHILD_FIELD_SIZE, 64, 'O', err);
    if (table_rc != 0) {
        // An absent table leaves no text of its own: say which key is missing.
        if (table_rc == 3)
            BE_COMMON_UpdateError(err, 1, ">>>ERROR: The keyword '%s' was not found.", "SAPR3-DETECT_CHILD_TABLE");
        child_template[0] = '\0';
        return 1;
    }
    char account[65] = "";
    char orderno[kNumberMax + 1] = "";
    char runno[kNumberMax + 1] = "";
    if (request_value(in, "SAPR3-ACCOUNT", account, sizeof account, 64, 'M', err) != 0 ||
        request_value(in, "ORDERNO", orderno, sizeof orderno, kNumberMax, 'M', err) != 0 ||
        request_value(in, "RUNNO", runno, sizeof runno, kNumberMax, 'M', err) != 0) {
        empty_outputs();
        return 1;
    }
    job_trace(orderno, runno, "Job is set to detect child jobs");

    char group[kNumberMax + 1] = "";
    // The group takes one of three forms. A missing group, the two marker names and any zero
    // become "0"; other decimal numbers are turned into base 36; a text that is not all digits is
    // passed on as it is.
    if (request_value(in, "SAPR3-GROUP_ORDID", group, sizeof group, kNumberMax, 'O', &quiet) != 0 ||
        is(group, "QRNERRGROUP_ORDID") || is(group, "NOT_IN_GROUP") || (all_digits(group) && std::atol(group) == 0)) {
        std::strcpy(group, "0");
    } else if (all_digits(group)) {
        char field[9] = "";
        // Eight base 36 digits are more than enough, since the largest int needs only six.
        if (GM_36_int_to_str(static_cast<int>(std::atol(group)), field, 8, 0) != GM_RC_OK) {
            BE_COMMON_UpdateError(err, 1, "Cannot convert the group order id '%s'", group);
            empty_outputs();
            return 1;
        }
        field[8] = '\0';
        copy(group, sizeof group, field);
    }

    BE_CHILD_release_rec release{};
    if (request_value(in, "SAPR3-DETECT_CHILD_RELEASE", release.flag, sizeof release.flag, 1, 'O', &quiet) != 0)
        std::strcpy(release.flag, "N");
    char odate[9] = "";
    // The date is used only if it is all digits and six or eight long. Anything else leaves the
    // zeroed field empty rather than failing the submission.
    if (request_value(in, "ODAT-SAP", odate, sizeof odate, 8, 'O', &quiet) == 0 && all_digits(odate) &&
        (std::strlen(odate) == 6 || std::strlen(odate) == 8))
        copy(release.odate, sizeof release.odate, odate);

    int rc = BE_CHILD_write_parent_file(parent_path, account, jobname, jobcount, child_template, child_table, group,
                                        orderno, runno, &release);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to write the parent file of job '%s'", jobname);
        // With the outputs emptied, a failed write leaves no child keys that the PROCID file could
        // pick up.
        empty_outputs();
    }
    return rc;
}

// Builds one external step, a command ("C") or a program, from the request keys of its number and
// hands it to SAP. It serves both "ADD" and "MODIFY"; the difference lies only in the word passed
// through to the last call.
extern "C" int BE_JOB_create_ext_step(int step, Kestrio* kestrio, const char* add_or_modify, const char* jobname,
                                      const char* jobcount, AttrList* in, ULVError* err) {
    BE_TRACE(3, "entry: step %d", step);
    BE_SAPR3_job_step record;
    // The record starts as blanks and not zeros. A field that is not looked up keeps them, such as
    // Opsystem in a step that is not a command, while a field that is looked up but absent becomes
    // an empty string.
    std::memset(&record, ' ', sizeof record);
    char key[64];
    // The lambda writes into the one key buffer and returns it, so a name is valid only until the
    // next call. Step 3 and "PROGRAM" give "SAPR3-STEP-S03-PROGRAM".
    auto name = [&](const char* field) {
        std::snprintf(key, sizeof key, "SAPR3-STEP-S%02d-%s", step, field);
        return key;
    };

    char type[2] = "";
    int rc = request_value(in, name("STEP_TYPE"), type, sizeof type, 1, 'M', err);
    if (rc != 0) return rc;

    rc = request_value(in, name("OWNER"), record.Authcknam, sizeof record.Authcknam, 12, 'O', err);
    if (rc == 1) return rc;
    // A step without an owner runs under the owner of the connection object.
    if (rc == 3) copy(record.Authcknam, sizeof record.Authcknam, kestrio->GetOwner());
    trim_trailing_blanks(record.Authcknam);
    GM_STR_to_upper(record.Authcknam);

    // The accepted length depends on the type: 18 characters for the name of an external command,
    // 128 for a program path.
    rc = request_value(in, name("PROGRAM"), record.Program, sizeof record.Program, is(type, "C") ? 18 : 128, 'M',
                       err);
    if (rc != 0) return rc;
    rc = request_value(in, name("VAR-NAME"), record.Parameter, sizeof record.Parameter, 255, 'O', err);
    if (rc == 1) return rc;
    {
        // The target host may be left out, and a value the lookup refuses is treated as absent:
        // the error goes to a record nobody reads.
        ULVError quiet{};
        request_value(in, name("TARGET_HOST"), record.Xpgtgtsys, sizeof record.Xpgtgtsys, 32, 'O', &quiet);
    }
    if (is(type, "C")) {
        rc = request_value(in, name("OPERSYS"), record.Opsystem, sizeof record.Opsystem, 10, 'M', err);
        if (rc != 0) return rc;
    }

    struct Control {
        const char* key;
        char* field;
        const char* on_x;
        const char* on_n;
        const char* fallback;
    };
    // Each row turns "X", "N" or no value into SAP's code. The three log and wait controls default
    // to their "X" code, while the trace defaults to its "N" code, so tracing is off unless asked
    // for.
    const Control controls[] = {{"LOG_STDOUT", record.Stdoutcntl, "M", "N", "M"},
                                {"LOG_STDERR", record.Stderrcntl, "M", "N", "M"},
                                {"WAIT_FOR_TERM", record.Termcntl, "C", "W", "C"},
                                {"ACTIVATE_TRACE", record.Tracecntl, "3", "0", "0"}};
    for (const Control& c : controls) {
        char value[2] = "";
        rc = request_value(in, name(c.key), value, sizeof value, 1, 'O', err);
        if (rc == 1) return rc;
        trim_trailing_blanks(value);
        GM_STR_to_upper(value);
        // A blank has been trimmed away by now, so " " counts as absent and takes the default.
        if (rc == 3 || value[0] == '\0') {
            std::strcpy(c.field, c.fallback);
        } else if (is(value, "X")) {
            std::strcpy(c.field, c.on_x);
        } else if (is(value, "N")) {
            std::strcpy(c.field, c.on_n);
        } else {
            // key still holds the name of the control just read, because no other name has been
            // built since.
            BE_COMMON_UpdateError(err, 1, kInvalidValue, value, key);
            return 1;
        }
    }
    return kestrio->BE_ABAP_job_add_or_modify_ext_step(type, jobname, jobcount, &record,
                                                       static_cast<unsigned>(step), add_or_modify, err);
}

namespace {

// One step of a job by its type: 0, the step operation's result, or 1 for an unknown type.
int add_or_modify_step(Kestrio* kestrio, int step, const char* type, const char* key, const char* add_or_modify,
                       const char* jobname, const char* jobcount, AttrList* in, ULVError* err) {
    // "A" goes to the ABAP step of the SAP object, "E" and "C" to the external step above. Other
    // letters are refused with the key that carried them.
    if (is(type, "A")) return kestrio->BE_ABAP_create_abap_step(step, add_or_modify, jobname, jobcount, in, err);
    if (is(type, "E") || is(type, "C"))
        return BE_JOB_create_ext_step(step, kestrio, add_or_modify, jobname, jobcount, in, err);
    BE_COMMON_UpdateError(err, 1, kInvalidValue, type, key);
    return 1;
}

void step_key(char* key, std::size_t size, int step) {
    std::snprintf(key, size, "SAPR3-STEP-S%02d-STEP_TYPE", step);
}

// The steps of a new job from first on; 0 or the failure's result.
int add_steps(Kestrio* kestrio, int first, const char* jobname, const char* jobcount, AttrList* in, ULVError* err) {
    char key[64];
    char type[2] = "";
    step_key(key, sizeof key, first);
    // The lookup's own error is set aside, since the message below tells the user which step is
    // missing from the job definition.
    ULVError lookup{};
    int rc = request_value(in, key, type, sizeof type, 1, 'O', &lookup);
    if (rc != 0) {
        BE_COMMON_UpdateError(err, rc, "Failed to add step %d, check job definitions to verify this step exists.",
                              first);
        return 1;
    }
    // The steps must follow each other without a gap, because the first absent number ends the
    // loop. With S01, S02 and S04 in the request, the job gets two steps. The limit of 99 comes
    // from the two digits in the key.
    for (int step = first; step <= 99; ++step) {
        step_key(key, sizeof key, step);
        rc = request_value(in, key, type, sizeof type, 1, 'O', err);
        if (rc == 3) break;
        if (rc != 0) return 1;
        rc = add_or_modify_step(kestrio, step, type, key, "ADD", jobname, jobcount, in, err);
        if (rc != 0) return rc;
    }
    return 0;
}

}  // namespace

// Creates an SAP job in a fixed order: open, add the steps, close, confirm, write the parent file,
// start. A failure after the job was opened deletes it again, so no half-built job stays in SAP.
// With execute_job 0 it stops after the confirmation.
extern "C" int BE_JOB_submit_new_job(Kestrio* kestrio, char* jobcount, const char* jobname, const char* job_mode,
                                     BE_SAPR3_start_options* options, int execute_job, AttrList* in,
                                     char* child_template, char* child_table, ULVLIST_handle_typ* recipients,
                                     int restart_step, ULVError* err) {
    BE_TRACE(3, "entry: job '%s' mode '%s'", jobname, job_mode);
    if (execute_job != 0 && execute_job != 1) {
        BE_COMMON_UpdateError(err, 1, "Illegal value for execute_job");
        return 1;
    }
    int rc = 0;
    // The archiving checks run before the job is opened, so a refused request leaves nothing to
    // delete.
    if (is(job_mode, "DA_WRITE")) {
        char write_pgm[256] = "";
        rc = kestrio->BE_da_pre_checks(in, write_pgm, err);
        if (rc != 0) return rc;
    }
    char jobclass[2] = "";
    rc = request_value(in, "SAPR3-JOBCLASS", jobclass, sizeof jobclass, 1, 'O', err);
    if (rc == 1) return 1;
    if (rc == 3) std::strcpy(jobclass, "C");
    GM_STR_to_upper(jobclass);

    int opened = 0;
    rc = kestrio->BE_ABAP_job_open(jobname, jobcount, jobclass, &opened, err);
    char parent_path[BE_COMMON_PATH_SIZE] = "";
    if (rc == 0) {
        int first = 1;
        // A restart step counts only from the second run on. With restart step 3, run 1 still
        // begins at step 1 and run 2 at step 3.
        if (restart_step != 1) {
            char runno[kNumberMax + 1] = "";
            rc = request_value(in, "RUNNO", runno, sizeof runno, kNumberMax, 'M', err);
            if (rc == 0 && std::atol(runno) >= 2) first = restart_step;
        }
        if (rc == 0) rc = add_steps(kestrio, first, jobname, jobcount, in, err);
        if (rc == 0) rc = kestrio->BE_ABAP_job_close(jobname, jobcount, options->target_server, recipients, err);
        if (rc == 0) rc = kestrio->BE_ABAP_confirm_one_job("G", jobname, jobcount, err);
        if (rc == 0 && execute_job == 1) {
            // The parent file is written before the job is started, so it is in place by the time
            // the job can produce children.
            if (be_job_write_parent_file(in, jobname, jobcount, parent_path, child_template, child_table, err) != 0) {
                rc = 1;
            } else {
                rc = kestrio->BE_ABAP_start_job(jobname, jobcount, options, in, err);
                // A job that did not start has no children, so its parent file is removed and the
                // child outputs are emptied. A deletion that fails is only traced.
                if (rc != 0 && parent_path[0] != '\0') {
                    if (OS_FILE_delete(parent_path) != GM_RC_OK)
                        BE_TRACE(1, "Failed to delete the parent file '%s'", parent_path);
                    child_template[0] = '\0';
                    child_table[0] = '\0';
                }
            }
        }
    } else if (opened != 1) {
        return rc;
    }
    if (rc != 0) {
        // The deletion reports into a record of its own, so the caller still sees the error that
        // made it necessary.
        ULVError discarded{};
        if (kestrio->BE_ABAP_job_delete(jobname, jobcount, &discarded) != 0)
            BE_TRACE(1, ">>> Error: Deleting job. Name: '%s' Jobcount: '%s' will not be deleted from SAP account: '%s'",
                     jobname, jobcount, kestrio->GetAccount());
        return rc;
    }
    if (is(job_mode, "DA_WRITE")) {
        ULVError quiet{};
        // The name and count of an archiving write job are recorded for its group so that the
        // detector can find the session later. This is left out for a parent job. If recording
        // fails, its code is returned although the job has been started and is kept.
        if (BE_COMMON_is_parent_job(in, &quiet)) return 0;
        return BE_DA_write_job_details(jobname, jobcount, in, err);
    }
    return 0;
}

namespace {

// A step of SUBMIT that ends the call gives the call's result; std::nullopt goes on to the next.
using Answer = std::optional<int>;

// What one SUBMIT call carries from one step to the next.
struct SubmitRun {
    // The two numbers, the mode and the result buffers start empty, and each mode fills just the
    // ones it has. write_procid_file relies on this when it tests a text for being empty.
    SubmitRun(Kestrio* k, BeConnection* c, AttrList* request, AttrList* output, const char* path, ULVError* error)
        : kestrio(k), connection(c), in(request), out(output), procid_path(path), err(error) {}

    Kestrio* kestrio;
    BeConnection* connection;
    AttrList* in;
    AttrList* out;
    const char* procid_path;
    ULVError* err;
    char account[65] = "";
    char mode[kJobModeMax + 1] = "";
    char task_type[2] = "";
    char jobname[33] = "";
    BE_SAPR3_start_options options{};
    int start_step = 1;
    char runno[kNumberMax + 1] = "";
    char jobcount[9] = "";
    char child_template[BE_JOB_CHILD_FIELD_SIZE] = "";
    char child_table[BE_JOB_CHILD_FIELD_SIZE] = "";
    char exit_code[61] = "";
    char exit_message[251] = "";
    event_watch_info watch{};
    char queue_id[33] = "";
    char exit_status[32] = "";
    char bg_jobname[33] = "";
    char bg_jobcount[9] = "";
    char tech_name[31] = "";
    char request_number[31] = "";
    char description[61] = "";
    char chain_id[26] = "";
    char log_id[26] = "";
    // Set once after the mode's submission and read by the three steps behind it. It replaces the
    // result code, which is overwritten on the way.
    bool failed = false;
    char failure_text[kMessageMax + 64] = "";
};

Answer check_extractor_for_parent(SubmitRun& r);
void take_balanced_server(SubmitRun& r);
Answer rerun_as_copy(SubmitRun& r);
Answer submit_by_mode(SubmitRun& r, int* rc);
Answer note_failure(SubmitRun& r, int rc);
int set_procid_output(SubmitRun& r);
int write_procid_file(SubmitRun& r, int rc);

}  // namespace

// Runs a submission as a chain of steps, each of which can end the call. What fails before the
// mode's own submission is returned at once, without a PROCID file. What fails in it is written to
// that file as a failed submission, from which the later verbs learn of it.
extern "C" int BE_action_submit(Kestrio* kestrio, BeConnection* connection, AttrList* in, AttrList* out,
                                const char* procid_path, ULVError* err) {
    BE_TRACE(3, "entry: '%s'", procid_path);
    SubmitRun r(kestrio, connection, in, out, procid_path, err);
    int rc = BE_JOB_attributes_to_variables(in, connection != nullptr ? &connection->Attributes : nullptr, r.account,
                                            r.mode, r.task_type, r.jobname, &r.options, &r.start_step, err);
    if (rc != 0) return rc;
    if (Answer done = check_extractor_for_parent(r)) return *done;
    take_balanced_server(r);
    if (Answer done = rerun_as_copy(r)) return *done;
    if (Answer done = submit_by_mode(r, &rc)) return *done;
    r.failed = rc != 0;
    if (Answer done = note_failure(r, rc)) return *done;
    // The submission's code is replaced here on purpose of the recording: for a job mode this
    // gives 0, so a failed submission that was saved to the file is answered with success and
    // carried on by the failure keys.
    rc = set_procid_output(r);
    // The text is made before the file is written, since that step may put an error of its own
    // into err.
    if (r.failed) submit_failure_text(err, r.failure_text, sizeof r.failure_text);
    return write_procid_file(r, rc);
}

namespace {

// A parent job's children are found by the extractor: without it running (or with spawned
// priorities it cannot serve) a parent job is refused.
Answer check_extractor_for_parent(SubmitRun& r) {
    if (!is(r.mode, "RUN_COPY") && !is(r.mode, "CREATE")) return std::nullopt;
    char disable[32] = "";
    ULVError quiet{};
    // The value "1" for DISABLE_XT_CHECK switches the check off; an unreadable or absent setting
    // leaves it on.
    const bool skip =
        BE_COMMON_get_data_from_file(kSapFile, "DISABLE_XT_CHECK", 31, disable, &quiet) == 0 && disable[0] == '1';
    if (!skip && BE_COMMON_is_parent_job(r.in, &quiet)) {
        // The presence of the extractor's pid file is taken as the sign that it is running; the
        // process itself is not looked for.
        if (!exists(kXtPidFile)) {
            BE_COMMON_UpdateError(r.err, 1, "Cannot run a parent job. The extractor process is down.");
            return 1;
        }
        if (be_job_xt_has_spawned_priority_configured(r.err) == 1) return 1;
    }
    return std::nullopt;
}

// A job without a target server or group of its own takes the one load balancing picks.
void take_balanced_server(SubmitRun& r) {
    const char* mode = r.mode;
    // Load balancing is left alone for modes without a background job of their own, and when the
    // request already names a server or a group.
    if (is(mode, "IP_RUN_ORG") || is(mode, "PC_RUN_ORG") || is(mode, "MANAGE_SAP_PROFILE") ||
        is(mode, "EVENT_WATCHER") || is(mode, "EVENT_TRIGGER") || r.options.target_server[0] != '\0' ||
        r.options.target_group[0] != '\0')
        return;
    char balancing[21] = "";
    ULVError quiet{};
    int found = connection_setting(r.connection, "LOAD_BALANCING", 20, balancing, &quiet);
    // Balancing applies if the connection has no such setting or if it is "XAL"; any other value
    // turns it off. When no server is found, the target stays empty and the submission goes on.
    if (found != 0 || is(balancing, "XAL")) {
        char server[21] = "";
        if (r.kestrio->get_target_server(server, sizeof server, &quiet) == 0 && server[0] != '\0')
            copy(r.options.target_server, sizeof r.options.target_server, server);
        else
            BE_TRACE(4, "No target server from load balancing");
    }
}

// A rerun of an external or original job copies the job it ran (the one named, or the last).
Answer rerun_as_copy(SubmitRun& r) {
    AttrList* in = r.in;
    // The run number is read for every mode, not just for reruns, because write_procid_file stores
    // it under RUNNO.
    int rc = request_value(in, "RUNNO", r.runno, sizeof r.runno, kNumberMax, 'M', r.err);
    if (rc != 0) return rc;
    if (std::atol(r.runno) <= 1 || (!is(r.mode, "EXTERNAL") && !is(r.mode, "RUN_ORG"))) return std::nullopt;
    char selection[21] = "";
    rc = request_value(in, "SAPR3-JOB_COUNT", selection, sizeof selection, 20, 'M', r.err);
    if (rc != 0) {
        BE_COMMON_UpdateError(r.err, rc, " Error getting value of '%s' attribute.", "SAPR3-JOB_COUNT");
        return rc;
    }
    // A specific job keeps its own count from the request, and any other selection becomes "LAST"
    // in both keywords. They are set in the request list, where the copy step reads its source
    // from.
    if (is(selection, "Specific_Job")) {
        char count[9] = "";
        ULVError quiet{};
        request_value(in, "SAPR3-JOBCOUNT", count, sizeof count, 8, 'O', &quiet);
        BE_COMMON_set_autoedit(in, "SAPR3-JOB_COUNT", "Specific_Job");
        BE_COMMON_set_autoedit(in, "SAPR3-JOBCOUNT", count);
    } else {
        BE_COMMON_set_autoedit(in, "SAPR3-JOB_COUNT", "LAST");
        BE_COMMON_set_autoedit(in, "SAPR3-JOBCOUNT", "LAST");
    }
    // The mode is replaced in the shared state, so the branch taken next and the SAPR3-JOB_MODE in
    // the PROCID file are both those of a copy.
    std::strcpy(r.mode, "RUN_COPY");
    return std::nullopt;
}

// The submission of the job mode; *rc its result.
Answer submit_by_mode(SubmitRun& r, int* rc) {
    // Leaves the outcome in *rc and nearly always goes on to the next step, so that failures are
    // recorded. The one early end is a CREATE whose recipients cannot be read.
    Kestrio* kestrio = r.kestrio;
    AttrList* in = r.in;
    ULVError* err = r.err;
    const char* mode = r.mode;
    const char* orderno_obj = kestrio->GetOrderno();
    const char* runno_obj = kestrio->GetRunno();
    if (is(mode, "EVENT_TRIGGER")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type 'Trigger an SAP Event'");
        *rc = BE_JOB_submit_event_trigger(kestrio, in, r.exit_code, r.exit_message, err);
    } else if (is(mode, "MANAGE_SAP_PROFILE")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type 'Activate/deactivate an SAP profile'");
        *rc = BE_JOB_submit_manage_sap_profile(kestrio, in, r.exit_code, r.exit_message, err);
    } else if (is(mode, "EVENT_WATCHER")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type 'Watch for an SAP event'");
        *rc = BE_JOB_submit_monitor_sap_event(kestrio, in, &r.watch, r.exit_code, r.exit_message, err);
        // The watcher's failure is also stored as its exit code and message. A message that is not
        // empty is what makes write_procid_file add the two keys, and with them the run counts as
        // ended.
        if (*rc != 0) {
            std::strcpy(r.exit_code, "1");
            copy(r.exit_message, sizeof r.exit_message, err != nullptr ? err->text : "");
        }
    } else if (is(mode, "BATCHINPUT")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type Batch Input");
        char pattern[33] = "";
        int found = request_value(in, "SAPR3-BI_PATTERN_NAME", pattern, sizeof pattern, 32, 'O', err);
        if (found == 1) {
            *rc = 1;
        } else {
            // A pattern takes the place of the job name, and the 1 passed below tells the
            // submission that the name is a pattern for a group of jobs.
            if (found == 0) {
                copy(r.jobname, sizeof r.jobname, pattern);
                job_trace(orderno_obj, runno_obj, "Submitting Batch Input group job with '%s' pattern", pattern);
            }
            *rc = BE_JOB_submit_batch_input(kestrio, r.jobcount, r.queue_id, r.jobname, found == 0 ? 1 : 0,
                                            r.options.target_server, in, err);
        }
    } else if (is(mode, "CREATE")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: R/3 Create");
        OwnedList recipients;
        *rc = kestrio->BE_ABAP_fill_recipient_structure(in, &recipients.list, err);
        // No SAP job was opened yet, so the call ends here with the plain code and without a
        // PROCID file.
        if (*rc != 0) return *rc;
        int restart = 1;
        char rerun[21] = "";
        ULVError quiet{};
        if (request_value(in, "SAPR3-RERUN_STEP_NUM", rerun, sizeof rerun, 20, 'O', &quiet) == 0) {
            // The number is passed on even in a first run; BE_JOB_submit_new_job ignores it there.
            restart = static_cast<int>(std::atol(rerun));
            job_trace(orderno_obj, runno_obj, "Starting job from step %d", restart);
        }
        *rc = BE_JOB_submit_new_job(kestrio, r.jobcount, r.jobname, mode, &r.options, 1, in, r.child_template,
                                    r.child_table, &recipients.list, restart, err);
        if (*rc == 0)
            job_trace(orderno_obj, runno_obj, "SAP job '%s' created with job count '%s'", r.jobname, r.jobcount);
    } else if (is(mode, "DA_WRITE")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: Data Archive Write");
        // Archiving write jobs have no recipients, so an empty list is passed.
        OwnedList recipients;
        *rc = BE_JOB_submit_new_job(kestrio, r.jobcount, r.jobname, mode, &r.options, 1, in, r.child_template,
                                    r.child_table, &recipients.list, 1, err);
    } else if (is(mode, "RUN_COPY")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: R/3 Copy, step number: %d",
                  r.start_step);
        char new_jobname[33] = "";
        *rc = BE_JOB_submit_copy(kestrio, r.jobcount, r.jobname, new_jobname, mode, r.start_step, &r.options, in,
                                 r.child_template, r.child_table, err);
        // The copy runs under the name SAP gave it. A failed copy keeps the requested name, which
        // is then the one recorded.
        if (*rc == 0) copy(r.jobname, sizeof r.jobname, new_jobname);
    } else if (is(mode, "RUN_ORG")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: R/3 Original");
        *rc = BE_JOB_submit_original(kestrio, r.jobcount, r.jobname, mode, &r.options, in, r.child_template,
                                     r.child_table, err);
    } else if (is(mode, "EXTERNAL")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: R/3 External");
        *rc = BE_JOB_submit_external(kestrio, r.jobcount, r.jobname, mode, in, r.child_template, r.child_table, err);
    } else if (is(mode, "DA_DETECTOR")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: Data Archive Detect");
        *rc = BE_DA_submit_detector(kestrio, r.jobcount, r.procid_path, r.exit_status, in, err);
    } else if (is(mode, "IP_RUN_ORG")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: Info Package");
        *rc = BE_BW_ip_submit_original(kestrio, r.bg_jobname, r.account, in, r.tech_name, r.request_number,
                                       r.description, r.bg_jobcount, err);
    } else if (is(mode, "PC_RUN_ORG")) {
        job_trace(orderno_obj, runno_obj, "Starting action SUBMIT, job type: Process Chain");
        *rc = BE_BW_pc_init(kestrio, in, r.description, r.chain_id, r.log_id, err);
    } else {
        // An unknown mode is an ordinary failure: it is recorded in the PROCID file like a
        // submission that SAP refused.
        BE_COMMON_UpdateError(err, 1, kInvalidValue, mode, "SAPR3-JOB_MODE");
        *rc = 1;
    }
    return std::nullopt;
}

// A failed submission (rc its result) is traced; it is recorded for the tracker when the run
// can be named.
Answer note_failure(SubmitRun& r, int rc) {
    if (!r.failed) return std::nullopt;
    BE_TRACE(1, "SUBMIT of mode %s failed: %d - %s", r.mode, r.err != nullptr ? r.err->code : rc,
             r.err != nullptr ? r.err->text : "");
    // Both numbers are read only to see that they exist, so one buffer serves for the two. Without
    // them the run could not be found again, and the call ends with 1.
    char number[kNumberMax + 1] = "";
    ULVError quiet{};
    if (request_value(r.in, "ORDERNO", number, sizeof number, kNumberMax, 'M', &quiet) != 0 ||
        request_value(r.in, "RUNNO", number, sizeof number, kNumberMax, 'M', &quiet) != 0)
        return 1;
    return std::nullopt;
}

// The run's PROCID output: its job count (0 for event jobs and failures); the call's result so far.
int set_procid_output(SubmitRun& r) {
    // For event modes the result of setting the attribute is returned, or 2 when there is no
    // output list. For the other modes a failure to set it is only traced.
    if (is_event_mode(r.mode)) {
        std::strcpy(r.jobcount, "0");
        return r.out != nullptr ? ULVAPI_UTILS_AttrListValueSet(r.out, "PROCID", "0") : 2;
    }
    char procid[20] = "";
    if (is(r.mode, "IP_RUN_ORG") || is(r.mode, "PC_RUN_ORG")) {
        // A started info package or chain gives "0" filled up with 15 blanks to 16 characters; a
        // failed one gives the bare "0".
        std::snprintf(procid, sizeof procid, r.failed ? "%s" : "%-16.16s", "0");
    } else {
        if (r.failed) std::strcpy(r.jobcount, "0");
        copy(procid, sizeof procid, r.jobcount);
    }
    if (r.out == nullptr || ULVAPI_UTILS_AttrListValueSet(r.out, "PROCID", procid) != 0)
        BE_TRACE(1, "set Out Attribute jobcount failed, jobcount: %s", procid);
    return 0;
}

// The run's procid file, with the keys the later verbs read; rc (the call's result so far)
// when it is saved.
int write_procid_file(SubmitRun& r, int rc) {
    // Puts the keys of the mode first, then those shared by all modes, and saves the list in one
    // write. A key that could not be added fails the call before anything is saved.
    ProcidList keys;
    if (is(r.mode, "EVENT_TRIGGER") || is(r.mode, "MANAGE_SAP_PROFILE")) {
        keys.set("EXITCODE", r.exit_code);
        keys.set("EXITMSG", r.exit_message);
    } else if (is(r.mode, "EVENT_WATCHER")) {
        // A watcher that is still waiting has no message, and its file then has neither exit key.
        // They are added when the run ends, for example by BE_action_kill.
        if (r.exit_message[0] != '\0') {
            keys.set("EXITCODE", r.exit_code);
            keys.set("EXITMSG", r.exit_message);
        }
        keys.set("EVENT_ID", r.watch.event_id);
        keys.set("EVENT_PARAMETER", r.watch.event_parameter);
        keys.set("EVENT_TIME_LIMIT", r.watch.time_limit);
        keys.set("EVENT_ALERT_VANTOR", r.watch.alert);
        keys.set("EVENT_ALERT_VANTOR_SEVERITY", r.watch.alert_severity);
        keys.set("EVENT_UNTIL", r.watch.until);
    } else if (is(r.mode, "IP_RUN_ORG")) {
        keys.set("IP_RNR", r.request_number);
        keys.set("IP_TECH_NAME", r.tech_name);
        keys.set("IP_DESC", r.description);
        keys.set("JOBNAME", r.bg_jobname);
        keys.set("IP_BACK_JOBNAME", r.bg_jobname);
        keys.set("IP_BACK_JOBCOUNT", r.bg_jobcount);
    } else if (is(r.mode, "PC_RUN_ORG")) {
        keys.set("PC_DESC", r.description);
        keys.set("PC_CHAIN_ID", r.chain_id);
        // The log id is tested on its own so that the error names the process chain; the general
        // test further down would name only the file.
        if (keys.ok) {
            keys.set("PC_LOG_ID", r.log_id);
            if (!keys.ok) {
                BE_COMMON_UpdateError(r.err, 1, "Failed in GM_PARAM_list_set: for %s.", "PC_RUN_ORG");
                return 1;
            }
        }
    } else if (is(r.mode, "BATCHINPUT")) {
        keys.set("SAPR3-BI_QID", r.queue_id);
    } else if (is(r.mode, "DA_DETECTOR")) {
        keys.set("EXITSTATUS", r.exit_status);
    }
    // The template is still filled only if a parent file was written and the job started.
    // Otherwise a template present in the request copy is emptied, so nothing after this takes the
    // run for a parent.
    if (r.child_template[0] != '\0') {
        keys.set("SAPR3-DETECT_CHILD_JOBNAME", r.child_template);
        keys.set("SAPR3-DETECT_CHILD_TABLE", r.child_table);
    } else {
        char* present = nullptr;
        if (ULVAPI_UTILS_AttrListValueGetExact(r.in, "SAPR3-DETECT_CHILD_JOBNAME", &present) == 0)
            ULVAPI_UTILS_AttrListValueSet(r.in, "SAPR3-DETECT_CHILD_JOBNAME", "");
    }
    keys.set("JOBNAME", r.jobname);
    keys.set("JOBCOUNT", r.jobcount);
    // BE_action_kill reads the owner, the job name and the count back from this file, and cancels
    // the job under that owner.
    keys.set("EXTERNAL_USER_NAME", r.kestrio->GetOwner());
    keys.set("TARGET_SERVER", r.options.target_server);
    keys.set("TASKTYPE", r.task_type);
    keys.set("SAPR3-JOB_MODE", r.mode);
    keys.set("SAPR3-ACCOUNT", r.account);
    keys.set("LANGUAGE", r.kestrio->GetLang());
    keys.set("JOB_ERROR_MESSAGE", "Job Canceled");
    keys.set("RUNNO", r.runno);
    {
        char flag[2] = "";
        char joblog[501] = "";
        ULVError quiet{};
        // The job log text is looked for only when the override flag is given, and the flag is
        // kept even without a text.
        if (request_value(r.in, "SAPR3-OVERRIDE_JOBLOG_DEFAULT", flag, sizeof flag, 1, 'O', &quiet) == 0) {
            keys.set("SAPR3-OVERRIDE_JOBLOG_DEFAULT", flag);
            if (request_value(r.in, "SAPR3-JOBLOG", joblog, sizeof joblog, 500, 'O', &quiet) == 0)
                keys.set("SAPR3-JOBLOG", joblog);
        }
    }
    if (r.failed) {
        // The failure mark is written just for a failed run, so has_job_failed_in_submission can
        // go by its presence. The text behind it is what skip_after_failed_submission traces.
        keys.set("SUBMISSION_FAILURE", "Y");
        keys.set("SUBMISSION_ERROR_MESSAGE", r.failure_text);
    }
    if (!keys.ok) {
        BE_COMMON_UpdateError(r.err, 1, "Failed to create ProcID file: '%s'", r.procid_path);
        return 1;
    }
    if (BE_COMMON_list_save(&keys.list, r.procid_path) != 1) {
        BE_COMMON_UpdateError(r.err, 1, "Failed to save to ProcID file: '%s'", r.procid_path);
        return 1;
    }
    // A chain cannot be followed without its log id, so the file is read back, and the call fails
    // if the id is not found in it.
    if (is(r.mode, "PC_RUN_ORG")) {
        char saved[26] = "";
        ULVError quiet{};
        if (BE_COMMON_get_data_from_file(r.procid_path, "PC_LOG_ID", 25, saved, &quiet) != 0) {
            BE_COMMON_UpdateError(r.err, 1, "Failed to save to ProcID file: '%s'", r.procid_path);
            return 1;
        }
    }
    return rc;
}

}  // namespace

// ---- A variant row in the job output

extern "C" int print_variant_to_sysout(ULVLIST_handle_typ* row, int row_number, const char* sysout_path,
                                       ULVError* err) {
    // A value holds 214 characters and the NUL, the longest of the limits listed below. The rows
    // come with two sets of field names, and first is tried before second.
    struct Field {
        const char* first;
        const char* second;
        int max;
        char value[215];
    };
    Field name{"PNAME", "SELNAME", 8, ""}, low{"PLOW", "LOW", 214, ""}, high{"PHIGH", "HIGH", 214, ""},
        kind{"PKIND", "KIND", 1, ""}, option{"POPTION", "OPTION", 2, ""}, sign{"PSIGN", "SIGN", 1, ""};
    // max + 1 is the room given to each lookup, so a short field such as KIND takes one character.
    // A field found under neither name is left empty.
    for (Field* f : {&name, &low, &high, &kind, &option, &sign}) {
        if (GM_PARAM_list_get(row, f->first, f->value, f->max + 1) != GM_RC_OK &&
            GM_PARAM_list_get(row, f->second, f->value, f->max + 1) != GM_RC_OK)
            f->value[0] = '\0';
    }
    // Names and codes lose only their trailing blanks, while the two values are trimmed on both
    // sides. An upper value of blanks thus becomes empty, which the test for a single value below
    // depends on.
    for (Field* f : {&name, &kind, &option, &sign}) trim_trailing_blanks(f->value);
    trim_white(low.value);
    trim_white(high.value);

    char line[1200];
    if (is(kind.value, "P")) {
        std::snprintf(line, sizeof line, "|%-11s %d: %s=%s\n", "Parameter", row_number, name.value, low.value);
    } else if (is(kind.value, "S")) {
        static const char* const kSingle[] = {"EQ", "NE", "GT", "LT", "GE", "CP", "NP", "LE"};
        // A selection is printed as a single value if it has no upper value or if its option
        // compares with one value. Row 4 with WERKS, I, BT, 10 and 20 gives "|Parameter   4:
        // WERKS=I,BT,10 => 20"; with EQ it gives "WERKS=I,EQ,10" and the upper value is left out.
        bool single = high.value[0] == '\0';
        for (const char* o : kSingle) single = single || is(option.value, o);
        if (single)
            std::snprintf(line, sizeof line, "|%-11s %d: %s=%s,%s,%s\n", "Parameter", row_number, name.value,
                          sign.value, option.value, low.value);
        else
            std::snprintf(line, sizeof line, "|%-11s %d: %s=%s,%s,%s => %s\n", "Parameter", row_number, name.value,
                          sign.value, option.value, low.value, high.value);
    } else {
        BE_COMMON_UpdateError(err, 1, "NO parameters TYPE/PTYPE indication");
        return 1;
    }
    return BE_COMMON_update_sysout(sysout_path, line, err);
}

// ---- Modification of an existing job

extern "C" int BE_action_modify(Kestrio* kestrio, AttrList* in, ULVError* err) {
    BE_TRACE(3, "entry");
    char jobname[33] = "";
    char jobcount[9] = "";
    int rc = request_value(in, "SAPR3-JOBNAME", jobname, sizeof jobname, 32, 'M', err);
    if (rc != 0) return rc;
    // The name is put in upper case without asking for mixed case, unlike in a submission.
    GM_STR_to_upper(jobname);
    rc = request_value(in, "SAPR3-JOBCOUNT", jobcount, sizeof jobcount, 8, 'M', err);
    if (rc != 0) return rc;
    // The count must begin with a digit and have a leading number other than zero, so "00000000"
    // is refused as well as a text such as "LAST".
    if (leading_number(jobcount) == 0) {
        BE_COMMON_UpdateError(err, 1, kInvalidValue, jobcount, "SAPR3-JOBCOUNT");
        return 1;
    }
    bool found = false;
    for (int step = 1; step <= 99; ++step) {
        char key[64];
        char type[2] = "";
        step_key(key, sizeof key, step);
        rc = request_value(in, key, type, sizeof type, 1, 'O', err);
        // An absent number is skipped and does not end the loop, unlike in add_steps: a request
        // with only S02 and S05 changes just these two.
        if (rc == 3) continue;
        if (rc != 0) return 1;
        found = true;
        rc = add_or_modify_step(kestrio, step, type, key, "MODIFY", jobname, jobcount, in, err);
        if (rc != 0) return rc;
    }
    // A request without any step is an error, so a misspelt key does not pass as a successful
    // change. The result is 1, while the error record carries 3.
    if (!found) {
        BE_COMMON_UpdateError(err, 3, "No steps found to modify");
        return 1;
    }
    return 0;
}
