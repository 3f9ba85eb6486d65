// The tracker's status machine for one started job: connect its control module, act on the
// status its file holds (submission time-out, TRACK, end, disappearance), save the outcome, build
// and send the job-started or job-ended message, retire an ended job to BACKUP and delete it in
// its module when configured. The delivery itself is in ag_watch_send.cpp.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_keys.h"
#include "runtime/agent/tracker/ag_watch_post.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

constexpr int kValueSize = 2048;   // module name and the keys compared: at most 2,047 characters
constexpr const char* kStateKeys[3] = {"JOBSTATUS", "CMRTPROP", "CM_STATUS"};

struct Text {
    char v[kValueSize] = {};
};

Text get(ULVLIST_handle_typ* params, const char* key, const char* fallback = "") {
    Text t;
    if (GM_PARAM_list_get(params, key, t.v, sizeof t.v) != 1) std::snprintf(t.v, sizeof t.v, "%s", fallback);
    return t;
}

// The same of a value looked up with others (AgWatchKeys).
template <std::size_t N>
Text get(const AgWatchKeys<N>& keys, std::size_t key, const char* fallback = "") {
    Text t;
    keys.copy(key, t.v, sizeof t.v, fallback);
    return t;
}

bool has(ULVLIST_handle_typ* params, const char* key) {
    char* value = nullptr;
    return GM_PARAM_list_get_ptr(params, key, &value) == 1;
}

void now_stamp(char* out) {
    std::int64_t now = 0;
    GM_TIME_now(&now);
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, now, out);
}

// A module name that may name its configuration table DATA\<name>.dat.
bool table_ok(const char* name) {
    return name[0] != '\0' && std::strchr(name, '\\') == nullptr && std::strchr(name, '/') == nullptr &&
           std::strstr(name, "..") == nullptr;
}

// The job's protocol version is "09" or later.
bool protocol_09(ULVLIST_handle_typ* params) {
    const Text v = get(params, DSECT_HEADER_KEY_VERSION);
    return v.v[0] != '\0' && std::atoi(v.v) >= 9;
}

// A record type as the list holds it (what AG_DSECT_set_dsect_type sets), for keys set together.
struct TypeText {
    char v[16];
    explicit TypeText(unsigned type) { std::snprintf(v, sizeof v, "%u", type); }
    operator const char*() const { return v; }   // NOLINT: stands where the text is wanted
};

// The job ends as disappeared: status "7", exit status "N", the reason, the end time, a job-ended
// record; with the keys given before them (CM_CONNECT_FAIL_COUNT) set in the same walk.
template <std::size_t N = 0>
void set_disappeared(ULVLIST_handle_typ* params, const char* reason, const AgWatchKeyValue* before = nullptr) {
    char now[16];
    now_stamp(now);
    const TypeText type(DSECT_TYPE_LONGEX);
    AgWatchKeyValue kv[N + 5];
    for (std::size_t i = 0; i < N; ++i) kv[i] = before[i];
    kv[N] = {"JOBSTATUS", "7"};
    kv[N + 1] = {"EXITSTATUS", "N"};
    kv[N + 2] = {"EXITMSG", reason};
    kv[N + 3] = {"END_TIME", now};
    kv[N + 4] = {"DSECT_TYPE", type};
    ag_watch_set_keys(params, kv);
}

// A key of the module's table (when the name can be one), else of CONFIG.
bool module_or_config(const char* cm, const char* key, char* value) {
    if (table_ok(cm) && GM_PARAM_get(cm, key, value) == 1) return true;
    return GM_PARAM_get("CONFIG", key, value) == 1;
}

// A key of the module's parameters, else of CONFIG, else "N".
char cm_switch(BeConnection* connection, const char* key) {
    if (connection != nullptr) {
        AttrList copy = connection->Attributes;
        char* value = nullptr;
        if (ULVAPI_UTILS_AttrListValueGetExact(&copy, key, &value) == 0 && value != nullptr) return value[0];
    }
    char value[GM_PARAM_GET_SIZE] = "N";
    GM_PARAM_get("CONFIG", key, value);
    return value[0];
}

// The TRACK out list: the three state attributes, each an empty area of 2,047 characters less the
// length of its name, in the one-block form the runtime's release frees. As in the event lists,
// an area's size counts its terminator on top of the characters a module may write.
bool prepare_track_out(AttrList* out) {
    auto* items = static_cast<Attr*>(std::calloc(3, sizeof(Attr)));
    if (items == nullptr) return false;
    for (int i = 0; i < 3; ++i) {
        const std::size_t name_len = std::strlen(kStateKeys[i]);
        const std::size_t area = kValueSize - name_len;   // 2,047 - name_len characters and the terminator
        auto* block = static_cast<char*>(std::calloc(name_len + 1 + area, 1));
        if (block == nullptr) {
            for (int j = 0; j < i; ++j) std::free(items[j].name);
            std::free(items);
            return false;
        }
        std::memcpy(block, kStateKeys[i], name_len);
        items[i].name = block;
        items[i].value = block + name_len + 1;
        items[i].value_size = static_cast<std::uint16_t>(area);
    }
    out->count = 3;
    out->Attributes = items;
    out->current = 0;
    return true;
}

void release_track_out(AttrList* out, int module_filled, BeConnectEntry* entry) {
    static const char* const kFn = "AG_watch_process_job";
    if (out == nullptr || (out->count <= 0 && out->Attributes == nullptr)) return;
    ULVAPI_ReleaseAttr_fn release = nullptr;
    if (module_filled != 0 && entry != nullptr && entry->Attach != nullptr && entry->Attach->Handle != nullptr &&
        entry->Attach->Handle->Methods != nullptr)
        release = entry->Attach->Handle->Methods->ReleaseAttr;
    if (release != nullptr) {
        OS_DIAG_TRACE(4, "%s - Release OutAttrList in CM's heap", kFn);
        release(out);
        *out = AttrList{};
    } else {
        OS_DIAG_TRACE(4, "%s - Release OutAttrList in Agent's heap", kFn);
        AG_DSECT_release_attr(out);
    }
}

bool is_state_key(const char* name) {
    for (const char* k : kStateKeys) {
        if (std::strcmp(name, k) == 0) return true;
    }
    return false;
}

// A status file holds one key and value per line: a line end in a value the module gave would
// start a line of its own and could set any key of the job. Line ends become blanks.
void one_line(char* text) {
    for (char* c = text; *c != '\0'; ++c) {
        if (*c == '\n' || *c == '\r') *c = ' ';
    }
}

bool key_ok(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    for (const char* c = name; *c != '\0'; ++c) {
        if (*c == ' ' || *c == '\t' || *c == '\n' || *c == '\r') return false;
    }
    return true;
}

// Copies the module's out attributes into the list, each replacing the key's entry at the end of
// the list, except the three state attributes: the processing has already stored what it decided
// for them (a status the module gave may have been turned into a disappearance, or TRACK failed
// and left them empty). A name that cannot be a key of the file is left out.
int merge_out(AttrList* out, ULVLIST_handle_typ* list) {
    if (out == nullptr || out->count <= 0 || out->Attributes == nullptr) return 1;
    for (int i = 0; i < out->count; ++i) {
        const Attr& a = out->Attributes[i];
        if (!key_ok(a.name) || is_state_key(a.name)) continue;
        Text value;
        std::snprintf(value.v, sizeof value.v, "%s", a.value != nullptr ? a.value : "");
        one_line(value.v);
        GM_PARAM_list_delete(list, a.name);
        const int rc = GM_PARAM_list_set(list, a.name, value.v);
        if (rc != 1) return rc;
    }
    return 1;
}

// kept: the list's text kept between the saves of one job's processing (its STATUS file and its
// BACKUP copy mostly hold the same entries), else NULL.
int save_to(ULVLIST_handle_typ* params, const char* folder, const char* name, char* path,
            GM_PARAM_list_text* kept = nullptr) {
    const int n = std::snprintf(path, OS_FILE_PATH_SIZE, "%s\\%s", folder, name);
    if (n < 0 || n >= static_cast<int>(OS_FILE_PATH_SIZE)) return 2;
    if (std::strcmp(folder, "STATUS") != 0) return GM_PARAM_list_save_kept(params, path, kept);
    // The STATUS file is the job's only record while it runs: the new text is written beside it
    // and takes its place whole, so a tracker killed in the middle leaves the former text.
    char staging[OS_FILE_PATH_SIZE];
    const int m = std::snprintf(staging, sizeof staging, "TEMP\\%s.track", name);
    if (m < 0 || m >= static_cast<int>(sizeof staging)) return 2;
    return AG_JOBFILE_save_replacing(params, path, staging, kept);
}

}  // namespace

int AG_watch_send_cm_updates(BeConnection* connection) {
    if (cm_switch(connection, "SUPPRESS_CM_UPDATES") != 'Y') return 1;
    OS_DIAG_TRACE(3, "%s: Updates for CM '%s' are suppressed", "AG_watch_send_cm_updates",
                  connection != nullptr ? connection->BackEndName : "");
    return 2;
}

int AG_watch_job_delete_before_send_to_server(BeConnection* connection) {
    if (cm_switch(connection, "JOB_DELETE_BEFORE_SEND_TO_SERVER") != 'Y') return 0;
    OS_DIAG_TRACE(3, "%s: Job delete for CM '%s' will be performed before send status to Server",
                  "AG_watch_job_delete_before_send_to_server", connection != nullptr ? connection->BackEndName : "");
    return 1;
}

int AG_watch_job_delete(ULVLIST_handle_typ* params, BeConnectEntry* entry) {
    static const char* const kFn = "AG_watch_job_delete";
    if (entry == nullptr || entry->Connection == nullptr) return 2;
    AttrList in{};
    if (AG_DSECT_list2attr(params, &in) != 1) {
        AG_DSECT_release_attr(&in);
        return 2;
    }
    AttrList out{};
    ULVError err{};
    OS_DIAG_TRACE(4, "%s: JOB %s in '%s'", kFn, "DELETE", entry->Connection->BackEndName);
    const int rc = entry->Attach->Job.Action(entry->Connection, "DELETE", &in, &out, &err);
    AG_DSECT_release_attr(&in);
    AG_DSECT_release_attr(&out);
    if (rc == 1) {
        OS_DIAG_TRACE(2, "%s: Error from JOB %s: %s", kFn, "DELETE", err.text);
        return 2;
    }
    return 1;
}

void AG_watch_check_submitted(ULVLIST_handle_typ* params, const char* name) {
    static const char* const kFn = "AG_watch_check_submitted";
    std::int64_t now = 0;
    GM_TIME_now(&now);
    char start[18] = {};
    if (GM_PARAM_list_get(params, "START_TIME", start, sizeof start) != 1) {
        OS_DIAG_TRACE(4, "Key %s not found in the DSECT  - use OS_FILE_stat", "START_TIME");
        char path[OS_FILE_PATH_SIZE];
        std::snprintf(path, sizeof path, "STATUS\\%s", name);
        std::uint32_t size = 0;
        int spare = 0;
        char cdate[32] = {};
        char mdate[32] = {};
        if (OS_FILE_stat(path, &size, &spare, cdate, mdate) != 1) return;
        std::snprintf(start, sizeof start, "%.14s", mdate);
    }
    const Text cm = get(params, DSECT_HEADER_KEY_APPL_TYPE);
    char limit_text[GM_PARAM_GET_SIZE] = "120";
    module_or_config(cm.v, "RECOVERY_TIMEOUT", limit_text);
    int limit = std::atoi(limit_text);
    if (limit <= 120) limit = 120;
    const std::int64_t elapsed = now - GM_TIME_timestamp_to_time(start, nullptr);
    if (OS_DIAG_level_wanted(4)) {
        // Formatting the current time costs a local-time conversion per waiting job and pass.
        char now_text[16];
        GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, now, now_text);
        OS_DIAG_TRACE(4, "Job is waiting for execution - started:%s, current:%s, elapsed:%d", start, now_text,
                      static_cast<int>(elapsed));
    }
    if (elapsed <= limit) return;
    char reason[ULVERROR_TEXT_SIZE];
    std::snprintf(reason, sizeof reason,
                  "Waiting for submission for %d seconds - declared disappeared. The job wasn't submitted whithin %d "
                  "seconds, please check the disk space.",
                  static_cast<int>(elapsed), static_cast<int>(elapsed));
    OS_DIAG_trace("%s - set job to DISAPPEARED (1)", kFn);
    set_disappeared(params, reason);
    AG_watch_log(params, AG_WATCH_LOG_DISAPPEARED);
}

namespace {

constexpr const char* kCheckFn = "AG_watch_check_status";

// What one TRACK of a job carries from step to step.
struct TrackCheck {
    ULVLIST_handle_typ* params;
    BeConnectEntry* entry;
    const char* name;
    AttrList* out;
    int* module_filled;
    UnavailInfo* unav;
    char now[16] = {};
    // The job's state before the TRACK, its module and process.
    Text prev_status;
    Text prev_rtprop;
    Text prev_cmstatus;
    Text cm;
    Text procid;
    // The state the module gave: JOBSTATUS, CMRTPROP and CM_STATUS.
    Text values[3];
    ULVError err{};
    int rc = 0;

    TrackCheck(ULVLIST_handle_typ* p, BeConnectEntry* e, const char* n, AttrList* o, int* filled, UnavailInfo* u)
        : params(p), entry(e), name(n), out(o), module_filled(filled), unav(u) {}
};

// 1. The TRACK's in list (the job's attributes) and out list; false when either cannot be made.
bool prepare_track(TrackCheck& c, AttrList* in) {
    if (AG_DSECT_list2attr(c.params, in) == 1 && prepare_track_out(c.out)) return true;
    OS_DIAG_trace("%s: Failed to prepare the TRACK attributes of '%s'", kCheckFn, c.name);
    AG_DSECT_release_attr(in);
    return false;
}

// 2. The job's state before the TRACK.
void read_previous_state(TrackCheck& c) {
    const AgWatchKeys<5> keys(c.params, {"JOBSTATUS", "CMRTPROP", "CM_STATUS", DSECT_HEADER_KEY_APPL_TYPE, "PROCID"});
    c.prev_status = get(keys, 0, "2");
    c.prev_rtprop = get(keys, 1);
    c.prev_cmstatus = get(keys, 2);
    c.cm = get(keys, 3);
    c.procid = get(keys, 4);
}

// 3. The module's TRACK. An out list the module replaced with its own is released through the
// module later; the areas prepared for it are freed now.
void track_in_module(TrackCheck& c, AttrList* in) {
    Attr* mine = c.out->Attributes;
    GM_MEASURE_function_calls(0, 1, "JOB", "TRACK");
    c.rc = c.entry->Attach->Job.Action(c.entry->Connection, "TRACK", in, c.out, &c.err);
    GM_MEASURE_function_calls(1, 1, "JOB", "TRACK");
    OS_DIAG_TRACE(1, "%s: Job Action %s, ulv_rc=%d", kCheckFn, "TRACK", c.rc);
    AG_DSECT_release_attr(in);
    if (c.out->Attributes != mine) {
        for (int i = 0; i < 3; ++i) std::free(mine[i].name);
        std::free(mine);
        *c.module_filled = 1;
    }
}

// 4. The state the module gave, each value on one line; an unavailable answer to a job of a
// protocol before "09" counts as a success.
void read_new_state(TrackCheck& c) {
    for (int i = 0; i < 3 && i < c.out->count && c.out->Attributes != nullptr; ++i) {
        const char* v = c.out->Attributes[i].value;
        std::snprintf(c.values[i].v, sizeof c.values[i].v, "%s", v != nullptr ? v : "");
        one_line(c.values[i].v);
    }
    one_line(c.err.text);
    if (c.rc == ULV_UNAVAILABLE && !protocol_09(c.params)) {
        OS_DIAG_TRACE(4, "%s: unavailable result reset to success because of the low protocol version", kCheckFn);
        c.rc = ULV_SUCCESS;
    }
}

// 5b. What a new job status means: a short exit for an executing job; for an ended one its
// post-processing; a disappearance for one the module lost or a status it cannot have.
void act_on_new_status(TrackCheck& c, const char* status) {
    switch (status[0]) {
        case '4':
            OS_DIAG_TRACE(1, "%s: job is executing send short exit", kCheckFn);
            AG_DSECT_set_dsect_type(c.params, DSECT_TYPE_SHEXIT);
            break;
        case '5':
            OS_DIAG_TRACE(1, "%s: Job ENDED", kCheckFn);
            AG_DSECT_set_dsect_type(c.params, DSECT_TYPE_LONGEX);
            AG_watch_post_process(c.entry->Connection, &c.entry->Attach->Job, &c.entry->Attach->Sysout, c.params,
                                  c.name, c.out);
            AG_watch_log(c.params, AG_WATCH_LOG_ENDED);
            break;
        case '7':
            AG_DSECT_set_dsect_type(c.params, DSECT_TYPE_LONGEX);
            OS_DIAG_TRACE(1, "%s - return DISAPPEARED from CM for file %s", kCheckFn, c.name);
            GM_PARAM_list_set(c.params, "EXITSTATUS", "N");
            GM_PARAM_list_set(c.params, "EXITMSG", c.err.text);
            GM_PARAM_list_set(c.params, "END_TIME", c.now);
            AG_watch_log(c.params, AG_WATCH_LOG_DISAPPEARED);
            break;
        default: {
            OS_DIAG_trace("%s: Unknown job status (%s)", kCheckFn, status);
            char reason[ULVERROR_TEXT_SIZE];
            std::snprintf(reason, sizeof reason, "Invalid JOB STATUS value '%c' from '%.900s' CM",
                          status[0] != '\0' ? status[0] : ' ', c.cm.v);
            OS_DIAG_trace("%s - set job for file %s to DISAPPEARED (2) NewJobStatus: %s", kCheckFn, c.name, status);
            set_disappeared(c.params, reason);
            AG_watch_log(c.params, AG_WATCH_LOG_DISAPPEARED);
            break;
        }
    }
}

// 5. The TRACK succeeded: the new state is kept; a disappearance is first checked with the
// system, and a new job status is acted on.
void take_new_state(TrackCheck& c) {
    if (std::strcmp(c.values[1].v, c.prev_rtprop.v) != 0) GM_PARAM_list_set(c.params, "CMRTPROP", c.values[1].v);
    if (std::strcmp(c.values[2].v, c.prev_cmstatus.v) != 0) GM_PARAM_list_set(c.params, "CM_STATUS", c.values[2].v);
    char* status = c.values[0].v;
    if (status[0] == '7') {
        OS_DIAG_TRACE(1, "%s: Got job disappeared (%s). Will make sure with OS", kCheckFn, status);
        OS_PROC_verify_job_disappeared(c.cm.v, c.procid.v, status);
        OS_DIAG_TRACE(1, "%s: job status after the check (%s)", kCheckFn, status);
    }
    if (status[0] == c.prev_status.v[0]) return;
    GM_PARAM_list_set(c.params, "JOBSTATUS", status);
    act_on_new_status(c, status);
}

// 6. The module is unavailable: a job on a remote host (its connection protocol other than "U")
// ends with the unavailability; else the job waits as executing and the server is told.
void note_unavailable(TrackCheck& c) {
    const Text protocol = get(c.params, "CONNECTION_PROTOCOL");
    UnavailInfo* unav = c.unav;
    if (has(c.params, "CONNECTION_PROTOCOL") && std::strcmp(protocol.v, "U") != 0) {
        unav->unavContext = AG_WATCH_UNAV_REMOTE_HOST;
        unav->error_id = static_cast<std::uint32_t>(c.err.code);
        std::snprintf(unav->error_text, sizeof unav->error_text, "%s", c.err.text);
        AG_DSECT_set_dsect_type(c.params, DSECT_TYPE_LONGEX);
        AG_watch_post_process(c.entry->Connection, &c.entry->Attach->Job, &c.entry->Attach->Sysout, c.params, c.name,
                              c.out);
        AG_watch_log(c.params, AG_WATCH_LOG_ENDED);
    } else {
        AG_DSECT_set_dsect_type(c.params, DSECT_TYPE_SHEXIT);
        GM_PARAM_list_set(c.params, "JOBSTATUS", "4");
        unav->unavContext = AG_WATCH_UNAV_CM;
        unav->error_id = static_cast<std::uint32_t>(c.err.code);
        std::snprintf(unav->error_text, sizeof unav->error_text, "%s", c.err.text);
    }
}

// 7. The TRACK failed: the attempt is counted and saved; at the module's (else CONFIG's)
// TRACK_MAX_RETRY the job is declared disappeared.
void count_track_failure(TrackCheck& c) {
    OS_DIAG_trace("%s: Error in ULVAPI:'%s'", kCheckFn, c.err.text);
    const Text attempts_text = get(c.params, "DSECT_TRACK_ATTEMPT", "0");
    const unsigned long attempts = std::strtoul(attempts_text.v, nullptr, 10) + 1;
    char attempts_new[32];
    std::snprintf(attempts_new, sizeof attempts_new, "%lu", attempts);
    OS_DIAG_TRACE(2, "%s: new %s=%s", kCheckFn, "DSECT_TRACK_ATTEMPT", attempts_new);
    if (GM_PARAM_list_set(c.params, "DSECT_TRACK_ATTEMPT", attempts_new) != 1) {
        OS_DIAG_trace("%s: Failed to set key %s to '%s' in job's attributes", kCheckFn, "DSECT_TRACK_ATTEMPT",
                      attempts_new);
        return;
    }
    char path[OS_FILE_PATH_SIZE];
    save_to(c.params, "STATUS", c.name, path);
    char limit_text[GM_PARAM_GET_SIZE] = {};
    if (!module_or_config(c.cm.v, "TRACK_MAX_RETRY", limit_text)) {
        OS_DIAG_TRACE(3, "%s: key %s not found in tables %s and %s. Max failures will not be handled", kCheckFn,
                      "TRACK_MAX_RETRY", c.cm.v, "CONFIG");
        return;
    }
    const unsigned long limit = std::strtoul(limit_text, nullptr, 10);
    OS_DIAG_TRACE(2, "Job failed tracking %lu times, max attempts: %lu", attempts, limit);
    if (attempts < limit) return;
    char reason[ULVERROR_TEXT_SIZE];
    std::snprintf(reason, sizeof reason, "Track has been failing for %lu times, maximum reached - declared disappeared",
                  attempts);
    OS_DIAG_trace("%s - set job to DISAPPEARED (3)", kCheckFn);
    set_disappeared(c.params, reason);
    AG_watch_log(c.params, AG_WATCH_LOG_DISAPPEARED);
}

}  // namespace

void AG_watch_check_status(ULVLIST_handle_typ* params, BeConnectEntry* entry, const char* name, AttrList* out,
                           int* module_filled, UnavailInfo* unav) {
    unav->unavContext = AG_WATCH_UNAV_NONE;
    TrackCheck c(params, entry, name, out, module_filled, unav);
    now_stamp(c.now);
    AttrList in{};
    if (!prepare_track(c, &in)) return;
    read_previous_state(c);
    track_in_module(c, &in);
    read_new_state(c);
    if (c.rc == ULV_SUCCESS) {
        take_new_state(c);
    } else if (c.rc == ULV_UNAVAILABLE) {
        note_unavailable(c);
    } else {
        count_track_failure(c);
    }
}

int AG_WATCH_process_job(ULVLIST_handle_typ* params, const char* name, OS_COMM_HANDLE* handle,
                         OS_COMM_SESSION* session, AttrList* out) {
    OS_DIAG_TRACE(4, "%s", "AG_WATCH_process_job");
    return AG_watch_process_job(params, name, handle, session, out);
}

namespace {

constexpr const char* kProcessFn = "AG_watch_process_job";

// The keys the first steps of a job's processing read, found in one walk: nothing these steps set
// replaces their entries (or DEFAULT's), so the values found stay the list's.
enum FirstKey { CM_KEY, DBGLVL_KEY, FAIL_COUNT_KEY };
using FirstKeys = AgWatchKeys<3>;
// The state keys as they were before the status was acted on.
enum BeforeKey { BEFORE_RTPROP, BEFORE_CMSTATUS, BEFORE_STATUS };
using BeforeKeys = AgWatchKeys<3>;

// What one processing of a job carries from step to step.
struct JobPass {
    ULVLIST_handle_typ* params;
    const char* name;
    AttrList* out;
    UnavailInfo unav{};
    int module_filled = 0;
    BeConnectEntry* entry = nullptr;
    Text cm;
    bool have_cm = false;
    bool connected = false;
    bool connect_failed = false;
    bool count_cleared = false;
    bool repeated_failure = false;
    // The state before and after the status was acted on.
    Text prev_status;
    Text prev_rtprop;
    Text prev_cmstatus;
    Text status;
    Text rtprop;
    Text cmstatus;
    // The outcome.
    bool suppressed = false;
    GM_PARAM_list_text saved;
    int save_rc = 0;
    bool wanted = false;
    bool built = false;
    DSECT_MSG msg;
    bool ended = false;
    char backup[OS_FILE_PATH_SIZE] = {};
    int backup_rc = 1;
    bool deleted = false;

    JobPass(ULVLIST_handle_typ* p, const char* n, AttrList* o) : params(p), name(n), out(o) {}
    bool unavailable() const { return unav.unavContext != AG_WATCH_UNAV_NONE; }
};

// 1. The job's module; a status file without one declares the job disappeared.
void find_module(JobPass& pass, const FirstKeys& first) {
    pass.have_cm = first.copy(CM_KEY, pass.cm.v, sizeof pass.cm.v);
    if (pass.have_cm) return;
    char reason[ULVERROR_TEXT_SIZE];
    std::snprintf(reason, sizeof reason, "Corrupt status file. Key %s not found - Can not determine CM name",
                  DSECT_HEADER_KEY_APPL_TYPE);
    OS_DIAG_trace("%s: ERROR: %s. Set job to DISAPPEARED (4)", kProcessFn, reason);
    set_disappeared(pass.params, reason);
    GM_LOG_write_msg("0033", pass.name, DSECT_HEADER_KEY_APPL_TYPE);
}

// 2. A trace level the order asked for.
void take_trace_level(const FirstKeys& first) {
    if (first.take(DBGLVL_KEY) == nullptr) return;
    const Text level = get(first, DBGLVL_KEY);
    char* end = nullptr;
    const long value = std::strtol(level.v, &end, 10);
    if (end != level.v && *end == '\0' && OS_DIAG_get_debug_level() == 0 && value >= 1 && value <= 5) {
        OS_DIAG_TRACE(1, "Debug dump requested by user using autoedit %s with value '%s'", "DBGLVL", level.v);
        OS_DIAG_set_debug_level(static_cast<int>(value));
    }
}

// 3a. The module answered again: its failures are forgotten.
void forget_connect_failures(JobPass& pass, const FirstKeys& first) {
    if (first.take(FAIL_COUNT_KEY) == nullptr) return;
    const Text failures = get(first, FAIL_COUNT_KEY);
    OS_DIAG_TRACE(3, "%s: Connection to CM '%s' succeeded after %s failures", kProcessFn, pass.cm.v, failures.v);
    AG_watch_log(pass.params, AG_WATCH_LOG_CM_BACK);
    GM_PARAM_list_delete(pass.params, "CM_CONNECT_FAIL_COUNT");
    pass.count_cleared = true;
}

// 3b. The module could not be connected: the failure is counted; past the configured count the
// job is declared disappeared, before it the job waits as executing (the first failure tells the
// server the module is unavailable).
void count_connect_failure(JobPass& pass, const FirstKeys& first) {
    pass.entry = nullptr;
    pass.connect_failed = true;
    char reason[ULVERROR_TEXT_SIZE];
    std::snprintf(reason, sizeof reason, "Can not connect to CM '%.900s'", pass.cm.v);
    OS_DIAG_TRACE(1, "%s: %s", kProcessFn, reason);
    const Text previous = get(first, FAIL_COUNT_KEY, "0");
    // The count comes from the status file: a damaged one (negative, or at the largest
    // number) neither starts below one nor overflows.
    const long before = std::strtol(previous.v, nullptr, 10);
    const long count = before < 0 ? 1 : before < LONG_MAX ? before + 1 : LONG_MAX;
    char count_text[32];
    std::snprintf(count_text, sizeof count_text, "%ld", count);
    // The count is set with the keys the outcome sets, in one walk (what is read in
    // between reads none of them).
    const AgWatchKeyValue count_kv{"CM_CONNECT_FAIL_COUNT", count_text};
    char limit_text[GM_PARAM_GET_SIZE] = "10";
    GM_PARAM_get("CONFIG", "CM_CONNECT_RETRY_COUNT", limit_text);
    if (count > std::strtol(limit_text, nullptr, 10)) {
        OS_DIAG_trace("%s: ERROR: %s. Set job to DISAPPEARED (4)", kProcessFn, reason);
        set_disappeared<1>(pass.params, reason, &count_kv);
        AG_watch_log(pass.params, AG_WATCH_LOG_DISAPPEARED);
        return;
    }
    if (count == 1) {
        AG_watch_log(pass.params, AG_WATCH_LOG_CM_UNREACHABLE);
        if (protocol_09(pass.params)) {
            pass.unav.unavContext = AG_WATCH_UNAV_CM;
            pass.unav.error_id = 0;
            std::snprintf(pass.unav.error_text, sizeof pass.unav.error_text, "%s", reason);
        } else {
            OS_DIAG_TRACE(1, "%s: Low protocol version, not using CM_UNAVAILABLE", kProcessFn);
        }
    } else {
        pass.repeated_failure = true;
    }
    const TypeText type(DSECT_TYPE_SHEXIT);
    const AgWatchKeyValue kv[] = {count_kv, {"DSECT_TYPE", type}, {"JOBSTATUS", "4"}};
    ag_watch_set_keys(pass.params, kv);
}

// 3. The module's connection.
// The connection is made with the job's own attributes, which the module needs to find the
// job's account. They are made whatever the cache last knew of the module: the cache reads
// the module's table again before it decides to connect anew, and a module switched to a
// connection per job meanwhile would otherwise be connected with an empty request and refuse
// it. A module the pass could not connect for this job just now is not tried again at once.
void connect_module(JobPass& pass, const FirstKeys& first) {
    AttrList attrs{};
    const bool failed_just_now = pass.have_cm && ag_watch_connect_failed_just_now(pass.params, pass.cm.v);
    if (pass.have_cm && !failed_just_now) AG_DSECT_list2attr(pass.params, &attrs);
    if (pass.have_cm) {
        ULVError err{};
        const int rc = failed_just_now ? 2 : AG_ATTACH_save_connect(pass.cm.v, &pass.entry, &attrs, &err);
        pass.connected = rc == 1 && pass.entry != nullptr && pass.entry->Connection != nullptr;
        if (pass.connected) {
            forget_connect_failures(pass, first);
        } else {
            count_connect_failure(pass, first);
        }
    }
    AG_DSECT_release_attr(&attrs);
}

// 4. The previous status and what it asks for; whether this step changed the list (else the
// values after it are those before it).
bool act_on_previous_status(JobPass& pass, const BeforeKeys& before) {
    pass.prev_rtprop = get(before, BEFORE_RTPROP);
    pass.prev_cmstatus = get(before, BEFORE_CMSTATUS);
    if (pass.connect_failed) {
        pass.prev_status.v[0] = 'Z';
        return false;
    }
    pass.prev_status = get(before, BEFORE_STATUS, "2");
    switch (pass.prev_status.v[0]) {
        case '2':
            AG_watch_check_submitted(pass.params, pass.name);
            return true;
        case '4': {
            if (pass.entry != nullptr)
                AG_watch_check_status(pass.params, pass.entry, pass.name, pass.out, &pass.module_filled, &pass.unav);
            char path[OS_FILE_PATH_SIZE];
            std::snprintf(path, sizeof path, "STATUS\\%s", pass.name);
            OS_DIAG_TRACE(4, "%s: Updating modified date of status file", kProcessFn);
            AG_watch_kept_update_dates(path);
            return true;
        }
        case '5':
            AG_watch_log(pass.params, AG_WATCH_LOG_ENDED);
            pass.prev_status.v[0] = '\0';
            return false;
        case '7':
            pass.prev_status.v[0] = '\0';
            return false;
        default:
            return false;
    }
}

// 5a. The state after the previous status was acted on.
void read_state(JobPass& pass, const BeforeKeys& before, bool list_changed) {
    if (list_changed) {
        const AgWatchKeys<3> after(pass.params, {"JOBSTATUS", "CMRTPROP", "CM_STATUS"});
        pass.status = get(after, 0, "2");
        pass.rtprop = get(after, 1);
        pass.cmstatus = get(after, 2);
    } else {
        pass.status = get(before, BEFORE_STATUS, "2");
        pass.rtprop = get(before, BEFORE_RTPROP);
        pass.cmstatus = get(before, BEFORE_CMSTATUS);
    }
}

// 5. Nothing changed: a cleared failure count alone is saved, and the pass ends.
bool nothing_changed(JobPass& pass) {
    const bool same_status = pass.status.v[0] == pass.prev_status.v[0];
    const bool same_cmstatus = std::strcmp(pass.cmstatus.v, pass.prev_cmstatus.v) == 0;
    const bool same_rtprop = std::strcmp(pass.rtprop.v, pass.prev_rtprop.v) == 0;
    if (!(same_status && same_rtprop && same_cmstatus && !pass.unavailable())) return false;
    char path[OS_FILE_PATH_SIZE];
    if (pass.count_cleared) save_to(pass.params, "STATUS", pass.name, path);
    OS_DIAG_TRACE(1, "%s: No updates to send for %s", kProcessFn, pass.name);
    return true;
}

// 6. A new run-time property alone may be kept from the server.
void check_updates_suppressed(JobPass& pass) {
    const bool same_status = pass.status.v[0] == pass.prev_status.v[0];
    const bool same_cmstatus = std::strcmp(pass.cmstatus.v, pass.prev_cmstatus.v) == 0;
    pass.suppressed = same_status && same_cmstatus && !pass.unavailable() &&
                      AG_watch_send_cm_updates(pass.entry != nullptr ? pass.entry->Connection : nullptr) == 2;
}

// 7. Save.
void save_status(JobPass& pass) {
    merge_out(pass.out, pass.params);
    char path[OS_FILE_PATH_SIZE];
    pass.save_rc = save_to(pass.params, "STATUS", pass.name, path, &pass.saved);
}

// 8. The message.
void build_message(JobPass& pass) {
    pass.wanted = !pass.suppressed && !pass.repeated_failure;
    if (!pass.wanted) return;
    UnavailInfo* unav = pass.unavailable() ? &pass.unav : nullptr;
    if (pass.out->count <= 2) {
        // The message is the job's list without its autoedits: packed from the list itself.
        if (unav != nullptr)
            OS_DIAG_TRACE(1, "%s: About to pack extended unavailability short exit %s", kProcessFn, pass.name);
        const AgWatchAutoeditsAside aside(pass.params);
        pass.built = AG_DSECT_pack_dsect(pass.params, &pass.msg, 1, unav) == 1;
        if (!pass.built) OS_DIAG_trace("%s: Failed to pack the job message of %s", kProcessFn, pass.name);
        return;
    }
    // The module's out attributes join the copy, autoedits among them.
    ULVLIST_handle_typ message{};
    ULVLIST_init(&message);
    if (AG_DSECT_delete_entry_prefix(pass.params, &message, "%%", 2) != 1) {
        OS_DIAG_trace("Failed to initialize memory, skip appending autoedits");
    } else if (pass.out->count > 2 && merge_out(pass.out, &message) != 1) {
        OS_DIAG_trace("Failed to build output message, skip sending autoedits");
    } else {
        if (unav != nullptr)
            OS_DIAG_TRACE(1, "%s: About to pack extended unavailability short exit %s", kProcessFn, pass.name);
        pass.built = AG_DSECT_pack_dsect(&message, &pass.msg, 1, unav) == 1;
        if (!pass.built) OS_DIAG_trace("%s: Failed to pack the job message of %s", kProcessFn, pass.name);
    }
    GM_PARAM_list_clear(&message);
}

// 9. An ended job, or one whose unavailability was told, is copied to BACKUP.
void copy_to_backup(JobPass& pass) {
    pass.ended = AG_DSECT_get_dsect_type(pass.params) == DSECT_TYPE_LONGEX;
    if (!pass.ended && !(pass.built && pass.unavailable())) return;
    pass.backup_rc = save_to(pass.params, "BACKUP", pass.name, pass.backup, &pass.saved);
    if (pass.backup_rc == 1) OS_FILE_dir_add_entry("BACKUP", pass.backup);
}

// 10. Delete in the module before the message, when configured.
void delete_before_send(JobPass& pass) {
    if (pass.ended && pass.connected && AG_watch_job_delete_before_send_to_server(pass.entry->Connection) == 1 &&
        pass.save_rc == 1) {
        AG_watch_job_delete(pass.params, pass.entry);
        pass.deleted = true;
    }
}

// 11. Send; an ended job sent is retired from STATUS. The result of the processing.
int send_message(JobPass& pass, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    int result = pass.save_rc;
    if (pass.wanted && !pass.built && result == 1) result = 2;
    if (!pass.built) return result;
    const int sent = AG_watch_find_host(&pass.msg, handle, session, pass.params);
    if (sent == 1 && pass.ended) {
        if (pass.backup_rc == 1) {
            char path[OS_FILE_PATH_SIZE];
            std::snprintf(path, sizeof path, "STATUS\\%s", pass.name);
            OS_FILE_dir_remove_entry("STATUS", path);
            OS_FILE_delete(path);
            const int owner = OS_FILE_set_agent_owner(pass.backup);
            if (result == 1) result = owner;
        } else if (result == 1) {
            // Without its BACKUP copy the STATUS file is the job's only record: it stays, and
            // the next pass retires it.
            result = pass.backup_rc;
        }
    } else if (sent != 1 && result == 1) {
        result = sent;
    }
    AG_DSECT_message_delete(&pass.msg);
    return result;
}

// 12. Delete in the module after the message.
void delete_after_send(JobPass& pass) {
    if (pass.ended && pass.connected && pass.save_rc == 1 && !pass.deleted) AG_watch_job_delete(pass.params, pass.entry);
}

}  // namespace

int AG_watch_process_job(ULVLIST_handle_typ* params, const char* name, OS_COMM_HANDLE* handle,
                         OS_COMM_SESSION* session, AttrList* out) {
    if (params == nullptr || name == nullptr || out == nullptr) return 2;
    JobPass pass(params, name, out);
    const FirstKeys first(params, {DSECT_HEADER_KEY_APPL_TYPE, "%%DBGLVL", "CM_CONNECT_FAIL_COUNT"});
    find_module(pass, first);
    take_trace_level(first);
    connect_module(pass, first);
    const BeforeKeys before(params, {"CMRTPROP", "CM_STATUS", "JOBSTATUS"});
    const bool list_changed = act_on_previous_status(pass, before);
    read_state(pass, before, list_changed);
    if (nothing_changed(pass)) {
        release_track_out(out, pass.module_filled, pass.entry);
        return AG_WATCH_NOTHING_TO_DO;
    }
    check_updates_suppressed(pass);
    save_status(pass);
    build_message(pass);
    copy_to_backup(pass);
    delete_before_send(pass);
    const int result = send_message(pass, handle, session);
    delete_after_send(pass);
    release_track_out(out, pass.module_filled, pass.entry);
    return result;
}
