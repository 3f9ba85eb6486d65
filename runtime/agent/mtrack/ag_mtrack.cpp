// The multi-tracker's main loop, its pass over STATUS (starving jobs, stale locks, the number of
// workers) and the starting and letting go of tracker workers.
#include "runtime/agent/mtrack/ag_mtrack.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "runtime/agent/util/ag_process_log.h"
#include "runtime/agent/mtrack/ag_mtrack_internal.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/agent/mtrack/ag_mtrack_common.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

using ag_mtrack::now_seconds;
using ag_mtrack::config;

// Sizes a pool of tracker worker processes to the number of files in STATUS and reports jobs whose
// file has gone unmodified for too long. AG_MTRACK_loop repeats one cycle: refresh the settings,
// run ag_mtrack_file_loop over STATUS, then wait for events. A worker is kept in g_workers while
// it is starting or running, and moves to g_stopped when it is let go, because its process may
// live on for a while and still own its name or a lock file. Starved jobs are kept from pass to
// pass in g_starved, with an index by file name that must change together with the list.
constexpr std::size_t kWaitText = 11;
constexpr int kStarveCountWrap = 100000;
constexpr int kLockReadMax = 2047;
constexpr std::string_view kStatusDir = "STATUS\\";

// Read it through ag_mtrack_hooks, which fills empty members with the real functions; here they
// can still be null.
AG_MTRACK_HOOKS g_hooks{};

// A node holds a TrackerWorker_Entry, which points to a record allocated on its own. Remove nodes
// through remove_entry, or that record leaks.
ULVLIST_handle_typ g_workers{};
// These nodes hold the record itself, so deleting the node is enough.
ULVLIST_handle_typ g_stopped{};
std::list<StarvedJob_Entry> g_starved;
// Looked up by the listing's names as they come, without a string made for each.
struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};
// The iterators stay valid while other jobs come and go, because a std::list does not move its
// elements.
std::unordered_map<std::string, std::list<StarvedJob_Entry>::iterator, NameHash, std::equal_to<>> g_starved_index;
// Passes in a row that found a newly starving job; the number is added to the count of workers
// wanted, and one pass without such a job sets it back to 0.
int g_starving_passes = 0;
int g_listener_failures = 0;
int g_listener_test_state = 0;
int g_last_target = -1;

void rtrim(char* s) {
    // Works in place and stops at length 0, so text of nothing but blanks becomes empty.
    std::size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = '\0';
}

// A starvation key: its atoi value, or the default with the default trace.
int starvation_key(const char* key, int fallback, bool minutes = false) {
    // The name of the calling pass, so that the trace reads as coming from there.
    static const char* const kFn = "ag_mtrack_file_loop";
    char v[64];
    if (!config(key, v, sizeof v)) {
        OS_DIAG_trace(minutes ? "%s: could not get parameter '%s'. Using default value: %d minutes"
                              : "%s: could not get parameter '%s'. Using default value: %d",
                      kFn, key, fallback);
        return fallback;
    }
    // The fallback is for a missing key alone; text that is not a number gives 0.
    return std::atoi(v);
}

// A cadence divisor of the starvation count: 0 or less would divide by zero, so it takes the
// default as a missing key does.
int cadence_key(const char* key, int fallback) {
    const int v = starvation_key(key, fallback);
    if (v > 0) return v;
    OS_DIAG_trace("%s: could not get parameter '%s'. Using default value: %d", "ag_mtrack_file_loop", key, fallback);
    return fallback;
}

// The clock seam's seconds, without the local time breakdown that GM_TIME_now adds.
std::int64_t clock_seconds() {
    std::int64_t t = 0;
    std::uint16_t ms = 0;
    OS_TIME_get_time_ms(&t, &ms);
    return t;
}

// The entry lies inside the node, so the pointer dies with the node.
TrackerWorker_Entry* entry_of(ULVLIST_node* node) { return reinterpret_cast<TrackerWorker_Entry*>(node->data); }
TrackerWorker_Record* stopped_of(ULVLIST_node* node) { return reinterpret_cast<TrackerWorker_Record*>(node->data); }

// Frees the entry's record and removes its node.
void remove_entry(ULVLIST_node* node) {
    // The pointer to the record is stored in the node, so the record has to be freed before the
    // node goes.
    std::free(entry_of(node)->record);
    ULV_list_delete_known(&g_workers, node);
}

void remove_stopped_named(const char* name) {
    for (ULVLIST_node* n = g_stopped.head; n != nullptr;) {
        // Read before a possible delete, after which n may no longer be used.
        ULVLIST_node* next = n->next;
        if (std::strcmp(stopped_of(n)->name, name) == 0) ULV_list_delete_known(&g_stopped, n);
        n = next;
    }
}

const TrackerWorker_Record* find_stopped(const char* name) {
    for (ULVLIST_node* n = g_stopped.head; n != nullptr; n = n->next) {
        if (std::strcmp(stopped_of(n)->name, name) == 0) return stopped_of(n);
    }
    return nullptr;
}

bool known_worker(const char* name, const char* pid) {
    for (ULVLIST_node* n = g_workers.head; n != nullptr; n = n->next) {
        const TrackerWorker_Record* r = entry_of(n)->record;
        // Both must match, because names are given out again: a lock left by an earlier ATW001
        // with another pid does not belong to the present one.
        if (std::strcmp(r->name, name) == 0 && std::strcmp(r->pid, pid) == 0) return true;
    }
    // A worker that was let go may still be finishing a job, so its lock files count as owned too.
    for (ULVLIST_node* n = g_stopped.head; n != nullptr; n = n->next) {
        const TrackerWorker_Record* r = stopped_of(n);
        if (std::strcmp(r->name, name) == 0 && std::strcmp(r->pid, pid) == 0) return true;
    }
    return false;
}

void write_0048(const char* orderno, const char* runno, const char* text) { GM_LOG_write_msg("0048", orderno, runno, text); }

void remove_starved(std::list<StarvedJob_Entry>::iterator it) {
    // The index goes first, since the key is read from the entry that the next line destroys.
    g_starved_index.erase(it->file_name);
    g_starved.erase(it);
}

// The LOCKS listing of one pass, read when the pass meets its first starving job.
struct PassLocks {
    // read says that the listing was tried, listed that it worked. A failed listing is not tried
    // again in the same pass.
    bool read = false;
    bool listed = false;
    std::vector<std::string> names;
};

// One starving job of the pass (modified then, age seconds ago); true when it is newly starving.
bool starving_job(const char* name, std::int64_t modified, std::uint16_t modified_ms, std::int64_t age, int max_starve, int log_every,
                  int alert_every, int max_alerts, PassLocks* locks) {
    // ag_mtrack_get_orderno_runno_from_file_name writes up to 256 bytes into each of these, so
    // they must not be smaller.
    char orderno[256];
    char runno[256];
    ag_mtrack_get_orderno_runno_from_file_name(name, orderno, runno);
    if (!locks->read) {
        locks->read = true;
        locks->listed = ag_mtrackw_list_locks(&locks->names);
    }
    // The one listing spares a file open for each starving job without a lock. When the listing
    // failed, the lock file is looked for directly.
    if (locks->listed && !ag_mtrackw_lock_listed(locks->names, name)) {
        char path[OS_FILE_PATH_SIZE];
        if (AG_MTRACKW_ecf_lockfile_name(name, path) == 1)
            OS_DIAG_TRACE(1, "%s: Lock file '%s' not found", "ag_mtrack_delete_lockfile", path);
    } else {
        ag_mtrack_delete_lockfile(name, orderno, runno);
    }
    const auto found = g_starved_index.find(name);
    if (found != g_starved_index.end()) {
        StarvedJob_Entry& e = *found->second;
        // Keeps the end of the pass from taking the job for one that has ended.
        e.seen = 1;
        // max_starve is in minutes. With the defaults a job enters the list after 240 seconds, and
        // messages about it start after 30 * 60 = 1800 seconds.
        if (age > static_cast<std::int64_t>(max_starve) * 60) {
            // Keeps the count from growing without end: 100001 goes back to 0 and then to 1, which
            // also brings a message at once.
            if (e.starvation_count > kStarveCountWrap) e.starvation_count = 0;
            ++e.starvation_count;
            char text[700];
            // The count rises by one a pass. With log_every 20 the message is written at counts 1,
            // 20, 40 and so on.
            if (e.starvation_count == 1 || e.starvation_count % log_every == 0) {
                std::snprintf(text, sizeof text,
                              "has passed max starvation period of %d seconds, and was not tracked for %d seconds.",
                              max_starve * 60, static_cast<int>(age));
                write_0048(orderno, runno, text);
            }
            // The same pattern with its own interval, and with a limit per job: a negative
            // max_alerts means no limit, and 0 means no alerts.
            if ((e.starvation_count == 1 || e.starvation_count % alert_every == 0) &&
                (max_alerts < 0 || e.alert_count < max_alerts)) {
                if (max_alerts >= 0) ++e.alert_count;
                std::snprintf(text, sizeof text, "Job with OrderID %s and RunNo %s was not tracked for %d seconds.",
                              orderno, runno, static_cast<int>(age));
                ag_mtrack_hooks().send_alert("QRN_AGENT", "Job_not_tracked", 801, "W", text, 1);
            }
        }
        return false;
    }
    StarvedJob_Entry e{};
    std::snprintf(e.file_name, sizeof e.file_name, "%s", name);
    char mdate[OS_FILE_MDATE_SIZE] = "";
    // A time that cannot be formatted is stored as empty text; the job is still added.
    if (GM_TIME_fmt_local_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, modified, modified_ms, mdate) == 0) mdate[0] = '\0';
    std::snprintf(e.modified, sizeof e.modified, "%s", mdate);
    e.seen = 1;
    g_starved.push_back(e);
    // Points at the entry just appended, and uses the name as the entry stores it, which is the
    // key remove_starved will look for.
    g_starved_index[e.file_name] = std::prev(g_starved.end());
    char text[128];
    std::snprintf(text, sizeof text, "found and is not tracked for %d seconds.", static_cast<int>(age));
    write_0048(orderno, runno, text);
    // True on the first sighting alone, so a job that goes on starving does not raise the number
    // of workers again in each pass.
    return true;
}

}  // namespace

// ---- State ---------------------------------------------------------------------------------------

ULVLIST_handle_typ* ag_mtrack_workers() { return &g_workers; }
ULVLIST_handle_typ* ag_mtrack_stopped_workers() { return &g_stopped; }
const std::list<StarvedJob_Entry>& ag_mtrack_starved_jobs() { return g_starved; }
int ag_mtrack_starving_passes() { return g_starving_passes; }
int ag_mtrack_listener_test_state() { return g_listener_test_state; }
int ag_mtrack_last_target() { return g_last_target; }
int& ag_mtrack_listener_failures_ref() { return g_listener_failures; }
// Hands out the variable itself; what is stored through it decides whether AG_MTRACK_loop tests
// the listener on its next turn.
int& ag_mtrack_listener_test_state_ref() { return g_listener_test_state; }
int& ag_mtrack_last_target_ref() { return g_last_target; }

void ag_mtrack_clear_starved_jobs() {
    // Both go together, since an index entry without its list element would be a dangling
    // iterator.
    g_starved.clear();
    g_starved_index.clear();
}

void ag_mtrack_reset_state() {
    // The records go first, because clearing the list would drop the last pointers to them.
    for (ULVLIST_node* n = g_workers.head; n != nullptr; n = n->next) std::free(entry_of(n)->record);
    ULVLIST_clear(&g_workers);
    ULVLIST_clear(&g_stopped);
    ag_mtrack_clear_starved_jobs();
    g_starving_passes = 0;
    g_listener_failures = 0;
    g_listener_test_state = 0;
    g_last_target = -1;
}

void AG_mtrack_set_hooks(const AG_MTRACK_HOOKS* hooks) {
    // The struct is copied, so the caller's may go away; nullptr brings back the real functions.
    g_hooks = hooks != nullptr ? *hooks : AG_MTRACK_HOOKS{};
}

const AG_MTRACK_HOOKS& ag_mtrack_hooks() {
    // Each member is filled by itself, so a caller may replace one function and leave the others
    // null.
    if (g_hooks.start_worker == nullptr) g_hooks.start_worker = OS_PROC_start_tracker_worker;
    if (g_hooks.kill_process == nullptr) g_hooks.kill_process = OS_PROC_kill_process_by_pid;
    if (g_hooks.test_listener == nullptr) g_hooks.test_listener = OS_EVENT_test_event_listener;
    if (g_hooks.send_alert == nullptr) g_hooks.send_alert = AG_ALERT_send_xalert_to_server;
    return g_hooks;
}

// ---- Names ---------------------------------------------------------------------------------------

int ag_mtrack_get_orderno_runno_from_file_name(const char* file_name, char* orderno, char* runno) {
    constexpr std::size_t kRoom = 256;
    // The order number runs to the first '_' or '.', and the run number, in base 36, from there to
    // the next one. "00abc_1A.x" gives "00abc" and 1 * 36 + 10 = 46, written "00046".
    const char* cut = std::strpbrk(file_name, "_.");
    const char* second = cut != nullptr ? cut + 1 : nullptr;
    const std::size_t length = second != nullptr ? std::strcspn(second, "_.") : 0;
    // Both outputs get a readable text in this case, so callers that ignore the result still have
    // something to log.
    if (cut == nullptr || length == 0) {
        std::snprintf(orderno, kRoom, "*Failed to parse orderno from file name %s*", file_name);
        std::snprintf(runno, kRoom, "*Failed to parse runno from file name %s*", file_name);
        OS_DIAG_trace("%s: Unable to parse orderno/runno from file name '%s'. cm_rc = %d",
                      "ag_mtrack_get_orderno_runno_from_file_name", file_name, 53);
        return 53;
    }
    // A longer order number is cut to 255 characters to leave room for the NUL.
    const std::size_t order_length = std::min(static_cast<std::size_t>(cut - file_name), kRoom - 1);
    std::memcpy(orderno, file_name, order_length);
    orderno[order_length] = '\0';
    // A leading zero digit (which a short run number would get) leaves the value as it is.
    int value = 0;
    GM_36_str_to_int(second, static_cast<int>(length), &value, 0);
    std::snprintf(runno, kRoom, "%05d", value);
    return 1;
}

void ag_mtrack_delete_lockfile(const char* file_name, const char* orderno, const char* runno) {
    static const char* const kFn = "ag_mtrack_delete_lockfile";
    (void)orderno;
    (void)runno;
    char path[OS_FILE_PATH_SIZE];
    // A name that cannot form a lock path has no lock file to delete.
    if (AG_MTRACKW_ecf_lockfile_name(file_name, path) != 1) return;
    fd_reg* record = nullptr;
    // This first look takes no lock, so reading the owner does not get in the way of a worker that
    // wants the file.
    if (OS_FILE_open(&record, path, OS_FILE_READ_NOLOCK) != 1) {
        OS_DIAG_TRACE(1, "%s: Lock file '%s' not found", kFn, path);
        return;
    }
    // One byte longer than the read and filled with zeros, so the content ends in a NUL even at
    // full length, and an empty file shows as empty text.
    char content[kLockReadMax + 1] = "";
    int length = kLockReadMax;
    OS_FILE_read(record->fd, content, &length);
    OS_FILE_close(record);
    if (content[0] == '\0') {
        OS_DIAG_trace("%s: read 0 bytes from lock file '%s'", kFn, path);
        return;
    }
    char name[AG_MTRACKW_NAME_SIZE];
    char pid[AG_MTRACKW_PID_SIZE];
    if (AG_MTRACKW_parse_worker_info(content, name, pid) != 1) {
        OS_DIAG_trace("%s: Failed to parse worker info from '%s'", kFn, path);
        return;
    }
    // The owner is a worker started here, running or recently let go, so the lock stays.
    if (known_worker(name, pid)) return;
    OS_DIAG_trace("%s: Worker name '%s' with pid '%s' was not found in workers list", kFn, name, pid);
    OS_DIAG_trace("%s: Try to delete lock file '%s'", kFn, path);
    // Only a lock nobody holds goes, and it goes while we hold it: a worker that holds it is
    // tracking the job right now, and one that locks it after us finds it replaced.
    fd_reg* lock = nullptr;
    // Opened again for update, since the first handle was for reading and is already closed.
    if (OS_FILE_open(&lock, path, OS_FILE_UPDATE_NOLOCK) != 1) {
        OS_DIAG_trace("%s: Failed to delete lock file '%s'", kFn, path);
        return;
    }
    if (OS_FILE_lock(path, lock->fd, OS_FILE_LOCK_NOWAIT) != 1) {
        OS_FILE_close(lock);
        OS_DIAG_trace("%s: Lock file '%s' is held by a running worker, kept", kFn, path);
        return;
    }
    const bool deleted = OS_FILE_delete(path) == 1;
    OS_FILE_lock(path, lock->fd, OS_FILE_UNLOCK);
    OS_FILE_close(lock);
    if (deleted) {
        OS_DIAG_trace("%s: Lock file '%s' successfully deleted", kFn, path);
    } else {
        OS_DIAG_trace("%s: Failed to delete lock file '%s'", kFn, path);
    }
}

// ---- Workers -------------------------------------------------------------------------------------

int ag_mtrack_add_stopped_worker(const TrackerWorker_Record* record) {
    // A copy is needed because callers free the original record right afterwards. The time set
    // here is what ag_mtrack_add_n_workers later measures the permitted running time from.
    TrackerWorker_Record copy{};
    copy.status = WORKER_STOPPED;
    GM_STR_copy_cut(copy.pid, sizeof copy.pid, record->pid);
    GM_STR_copy_cut(copy.name, sizeof copy.name, record->name);
    copy.number = 0;
    copy.requested_stop = now_seconds();
    return ULVLIST_append(&g_stopped, &copy, sizeof copy);
}

int ag_mtrack_add_n_workers(int n) {
    static const char* const kFn = "ag_mtrack_add_n_workers";
    // Marks the numbers of the workers in the list, so that gaps left by earlier ones are filled
    // first: with 0 and 2 taken, two new workers get 1 and 3.
    bool used[AG_MTRACK_MAX_WORKERS] = {};
    ULVLIST_node* last = nullptr;
    for (ULVLIST_node* node = g_workers.head; node != nullptr; node = node->next) {
        const int number = entry_of(node)->number;
        if (number >= 0 && number < AG_MTRACK_MAX_WORKERS) used[number] = true;
        last = node;
    }
    char v[64];
    // Seconds that a worker told to stop may keep running before its process is killed.
    const long allowed = config("STOPPED_WORKER_ALLOWED_DURATION", v, sizeof v) ? std::atol(v) : 300;
    int started = 0;
    // The number moves on after a failed start too, so one call tries a number once and goes to
    // the next.
    for (int number = 0; started < n; ++number) {
        // A shutdown counts as success, even with fewer workers started than asked for.
        if (OS_PROC_is_shutdown() != 0) return 1;
        while (number < AG_MTRACK_MAX_WORKERS && used[number]) ++number;
        if (number >= AG_MTRACK_MAX_WORKERS) {
            OS_DIAG_trace("%s: Cannot create more tracker-workers", kFn);
            return 2;
        }
        // "ATW" and the number in three digits (it is below 100).
        static_assert(AG_MTRACK_MAX_WORKERS <= 1000, "a worker's number has three digits");
        // The digits are taken one by one: 42 gives 0, 4 and 2, so the name is "ATW042".
        const char name[] = {'A', 'T', 'W', static_cast<char>('0' + number / 100),
                             static_cast<char>('0' + number / 10 % 10), static_cast<char>('0' + number % 10), '\0'};
        char pid[OS_PROC_PID_SIZE] = "";
        const int rc = ag_mtrack_hooks().start_worker(name, pid);
        if (rc == 1) {
            auto* record = static_cast<TrackerWorker_Record*>(std::calloc(1, sizeof(TrackerWorker_Record)));
            // The worker is pending until it connects; ag_mtrack_delete_pending_workers measures
            // its wait from the created time set below.
            record->status = WORKER_PENDING_START;
            GM_STR_copy_cut(record->pid, sizeof record->pid, pid);
            GM_STR_copy_cut(record->name, sizeof record->name, name);
            record->number = number;
            TrackerWorker_Entry entry{};
            entry.socket = OS_COMM_NO_SOCKET;
            entry.connection = 0;
            entry.created = static_cast<std::int32_t>(now_seconds());
            entry.number = number;
            // The list takes a copy of the entry, and with it the pointer; from then on
            // remove_entry or ag_mtrack_reset_state frees the record.
            entry.record = record;
            // After the entry that was last when the call began: the workers of one call follow
            // in the reverse order of their numbers.
            if (last == nullptr) {
                ULVLIST_reset(&g_workers);
                ULVLIST_insert(&g_workers, &entry, sizeof entry);
            } else {
                // last is not moved on, so each new entry goes directly behind the same node:
                // after ATW000, starting 1 and then 2 gives the order 0, 2, 1.
                ULV_list_insert_ptr(&g_workers, last, &entry, sizeof entry);
            }
            OS_DIAG_trace("%s: New tracker-worker %s was created with pid='%s', but not yet connected", kFn, name, pid);
            // The name now stands for a new process; an old entry left here would later supply the
            // wrong pid and stop time.
            remove_stopped_named(name);
            ++started;
            continue;
        }
        // 24 is handled as a name still in use by a running process, which may be one let go
        // earlier or one this list knows nothing of.
        if (rc == 24) {
            const TrackerWorker_Record* stopped = find_stopped(name);
            bool kill = false;
            if (stopped != nullptr) {
                const std::int64_t since = now_seconds() - stopped->requested_stop;
                if (pid[0] == '\0') {
                    OS_DIAG_trace("%s: Failed to get running %s PID, using PID %s from stopped workers list.", kFn,
                                  name, stopped->pid);
                    std::snprintf(pid, sizeof pid, "%.*s", static_cast<int>(sizeof pid - 1), stopped->pid);
                }
                // Within the permitted time the process is left to finish, and the loop goes on to
                // the next number.
                if (since > allowed) {
                    OS_DIAG_trace("%s with pid %s is still running after AT shutdown request for more than %ld "
                                  "seconds, forcing it to shut down",
                                  name, pid, allowed);
                    kill = true;
                }
            } else if (pid[0] != '\0') {
                OS_DIAG_trace("%s: %s with PID %s, was created by previous AT, forcing it to shut down", kFn, name, pid);
                kill = true;
            } else {
                OS_DIAG_trace("%s: Could not find PID for %s, which was created by previous AT.", kFn, name);
            }
            if (kill) {
                OS_DIAG_trace("Need to kill %s with pid %s", name, pid);
                if (pid[0] != '\0') {
                    // Its number is not tried again in this call; a later call can use the name
                    // once the process is gone.
                    ag_mtrack_hooks().kill_process(pid, "p_qrnatw");
                } else {
                    OS_DIAG_trace("%s: Cannot kill worker '%s' because pid not found", kFn, name);
                }
            }
        }
        OS_DIAG_TRACE(1, "%s: Failed to spawn tracker-worker - %s", kFn, name);
    }
    return started == n ? 1 : 2;
}

// May let go fewer than n: workers that are not active are passed over, and the first active one
// stays so that tracking goes on. With three active workers and n = 3, two go.
void ag_mtrack_delete_n_workers(int n) {
    static const char* const kFn = "ag_mtrack_delete_n_workers";
    bool first_kept = false;
    int gone = 0;
    const int steps = ULVLIST_count(&g_workers);
    ULVLIST_node* node = g_workers.head;
    for (int i = 0; i < steps && node != nullptr && gone < n; ++i) {
        // Read now, because remove_entry frees the node.
        ULVLIST_node* next = node->next;
        TrackerWorker_Entry* e = entry_of(node);
        if (e->record->status == WORKER_ACTIVE) {
            if (!first_kept) {
                first_kept = true;
                OS_DIAG_TRACE(1, "%s: Skipping tracker-worker %s, as it's the first active one", kFn, e->record->name);
            } else {
                OS_DIAG_trace("%s: Disconnecting tracker-worker %s", kFn, e->record->name);
                OS_EVENT_close_worker_socket(e);
                // The record must be copied before remove_entry frees it.
                ag_mtrack_add_stopped_worker(e->record);
                remove_entry(node);
                ++gone;
            }
        }
        node = next;
    }
}

void ag_mtrack_delete_pending_workers() {
    static const char* const kFn = "ag_mtrack_delete_pending_workers";
    const std::int64_t now = now_seconds();
    for (ULVLIST_node* node = g_workers.head; node != nullptr;) {
        ULVLIST_node* next = node->next;
        TrackerWorker_Entry* e = entry_of(node);
        // A worker that has not connected has no socket to close, so its process is ended by pid.
        if (e->record->status == WORKER_PENDING_START && now - e->created > AG_MTRACK_PENDING_LIMIT) {
            OS_DIAG_trace("%s: found that tracker-worker %s has not been connected for too long", kFn, e->record->name);
            ag_mtrack_hooks().kill_process(e->record->pid, "p_qrnatw");
            // Listed as stopped because the process may take time to end: its lock files still
            // count as owned, and a start that finds the name in use can look up the pid.
            ag_mtrack_add_stopped_worker(e->record);
            remove_entry(node);
        }
        node = next;
    }
}

int ag_mtrack_delete_disconnected_workers() {
    static const char* const kFn = "ag_mtrack_delete_disconnected_workers";
    int rc = 1;
    for (ULVLIST_node* node = g_workers.head; node != nullptr;) {
        ULVLIST_node* next = node->next;
        TrackerWorker_Entry* e = entry_of(node);
        if (e->connection == OS_EVENT_WORKER_CLOSED) {
            OS_DIAG_TRACE(1, "%s: Tracker-worker %s (Pid %s) was disconnected", kFn, e->record->name, e->record->pid);
            // The connection may be marked closed while the socket is still open; where it is gone
            // already, there is nothing to close.
            if (e->socket != OS_COMM_NO_SOCKET) OS_EVENT_close_worker_socket(e);
            ag_mtrack_add_stopped_worker(e->record);
            remove_entry(node);
            // One removed worker is enough for this result; 1 means that the list was left as it
            // was.
            rc = AG_MTRACK_DISCONNECTED;
        }
        node = next;
    }
    return rc;
}

void ag_mtrack_DisconnectAllWorkers() {
    static const char* const kFn = "ag_mtrack_DisconnectAllWorkers";
    // Takes the head each time, since remove_entry makes the next node the new head; the loop ends
    // with an empty list.
    while (g_workers.head != nullptr) {
        ULVLIST_node* node = g_workers.head;
        TrackerWorker_Entry* e = entry_of(node);
        OS_DIAG_trace("%s: Disconnecting tracker-worker %s", kFn, e->record->name);
        if (e->socket != OS_COMM_NO_SOCKET) OS_EVENT_close_worker_socket(e);
        ag_mtrack_add_stopped_worker(e->record);
        remove_entry(node);
    }
}

// ---- The pass over STATUS --------------------------------------------------------------------------

int ag_mtrack_file_loop() {
    static const char* const kFn = "ag_mtrack_file_loop";
    OS_FILE_dir* listing = nullptr;
    int rc = OS_FILE_dir_open(&listing, "STATUS");
    if (rc != 1) {
        OS_DIAG_trace("%s: OS_FILE_dir_open failed for directory '%s'", kFn, "STATUS");
        // Without a listing the number of jobs is unknown, so the workers and the starved jobs
        // stay as they are.
        return rc;
    }
    const int late = starvation_key("MULTITRACK_LATE_PERIOD", 240);
    // In minutes, unlike the late period above, which is in seconds.
    const int max_starve = starvation_key("MULTITRACK_MAX_STARVE_TIME", 30, true);
    const int max_alerts = starvation_key("MULTITRACK_MAX_XALERT_COUNTER", 5);
    const int alert_every = cadence_key("MULTITRACK_STARV_SEND_AX_INTERVALS", 120);
    const int log_every = cadence_key("MULTITRACK_STARV_WRITE_TO_DAILY_LOG", 20);
    // Whatever is still 0 after the listing was not met as a starving job in this pass.
    for (StarvedJob_Entry& e : g_starved) e.seen = 0;

    int jobs = 0;
    bool newly_starving = false;
    PassLocks locks;
    char entry[OS_FILE_PATH_SIZE];
    char path[OS_FILE_PATH_SIZE];
    // The prefix is written once and has no NUL yet; the path is complete when an entry's name is
    // copied behind it.
    std::memcpy(path, kStatusDir.data(), kStatusDir.size());
    while (OS_PROC_is_shutdown() == 0 && OS_FILE_dir_next(listing, entry) == 1) {
        OS_DIAG_TRACE(4, "%s: Got status file '%s'", kFn, entry);
        // Counted before the checks below, so a file that cannot be examined still counts towards
        // the workers needed.
        ++jobs;
        const std::size_t length = std::strlen(entry);
        // The test is >= because the NUL needs a place as well.
        if (kStatusDir.size() + length >= sizeof path) continue;
        std::memcpy(path + kStatusDir.size(), entry, length + 1);
        std::int64_t modified = 0;
        std::uint16_t modified_ms = 0;
        // A file can vanish between the listing and this call. If its job was starving, seen stays
        // 0 and the job can be dropped below as ended.
        if (OS_FILE_modified(path, &modified, &modified_ms) != 1) continue;
        const std::int64_t age = clock_seconds() - modified;
        if (age > late) {
            if (starving_job(entry, modified, modified_ms, age, max_starve, log_every, alert_every, max_alerts,
                             &locks))
                newly_starving = true;
            continue;
        }
        // With no starved jobs, the usual case, the lookup is saved for each file.
        if (g_starved.empty()) continue;
        const auto found = g_starved_index.find(std::string_view(entry, length));
        if (found != g_starved_index.end()) {
            char orderno[256];
            char runno[256];
            ag_mtrack_get_orderno_runno_from_file_name(entry, orderno, runno);
            // A file modified recently enough shows that the job is being tracked again, so its
            // counts are dropped with the entry.
            remove_starved(found->second);
            write_0048(orderno, runno, "has been successfully tracked, and removed from starved jobs list.");
        }
    }
    OS_FILE_dir_close(listing);
    for (auto it = g_starved.begin(); it != g_starved.end(); ++it) {
        if (it->seen != 0) continue;
        char orderno[256];
        char runno[256];
        ag_mtrack_get_orderno_runno_from_file_name(it->file_name, orderno, runno);
        remove_starved(it);
        write_0048(orderno, runno, "has ended, and removed from starved jobs list.");
        // The erase has made it invalid, so the walk cannot go on. Other ended jobs are found in
        // the following passes, one in each.
        break;
    }
    // A listing cut short by a shutdown gives too low a count, so the number of workers is not
    // adjusted from it.
    if (OS_PROC_is_shutdown() != 0) {
        OS_DIAG_trace("%s: Process shutdown requested. Exiting", kFn);
        return 1;
    }
    if (newly_starving) {
        ++g_starving_passes;
        OS_DIAG_trace("Found starved jobs. Increasing number of tracker-workers for starvation");
    } else {
        g_starving_passes = 0;
    }

    char v[64];
    int per_worker = 10;
    if (!config("MULTITRACK_JOBS_PER_WORKER", v, sizeof v)) {
        OS_DIAG_trace("%s: failed to find value for parameter %s. Using default value: %d", kFn,
                      "MULTITRACK_JOBS_PER_WORKER", 10);
    } else {
        per_worker = std::atoi(v);
    }
    // Keeps the division below from dividing by zero.
    per_worker = std::max(per_worker, 1);
    // Rounds up: 25 jobs at 10 per worker give (25 + 9) / 10 = 3. An empty STATUS still keeps one
    // worker.
    const int needed = jobs == 0 ? 1 : (jobs + per_worker - 1) / per_worker;
    int maximum = config("MULTITRACK_MAX_PROC", v, sizeof v) ? std::atoi(v) : 0;
    // A missing key arrives here as 0 and takes the default together with unusable values.
    if (maximum <= 0) {
        OS_DIAG_trace("%s: invalid value for parameter %s. Using default value: %d", kFn, "MULTITRACK_MAX_PROC", 8);
        maximum = 8;
    }
    // With 25 jobs, 2 starving passes and a maximum of 8 this is min(2 + 3, 26, 16) = 5. The jobs
    // + 1 bound stops starvation from adding workers that would have no job, and twice the maximum
    // is the hard limit.
    const int wanted = std::min({g_starving_passes + needed, jobs + 1, 2 * maximum});
    // Counts workers that have not connected yet, so a slow start does not bring in a second
    // worker for the same need.
    const int existing = ULVLIST_count(&g_workers);
    OS_DIAG_trace("%s:Number of jobs: %d. Number of existing tracker-workers: %d. Number of tracker-workers needed: "
                  "%d. Maximum number of them: %d",
                  kFn, jobs, existing, wanted, 2 * maximum);
    if (wanted < existing) {
        OS_DIAG_trace("Decreasing the number of tracker workers by %d", existing - wanted);
        ag_mtrack_delete_n_workers(existing - wanted);
    } else if (wanted > existing) {
        OS_DIAG_trace("Increasing the number of tracker workers by %d", wanted - existing);
        if (ag_mtrack_add_n_workers(wanted - existing) == 2)
            OS_DIAG_trace("%s: error occurred while creating tracker workers", kFn);
    }
    // Done after the adjustment, so a worker removed here is replaced in the next pass.
    ag_mtrack_delete_pending_workers();
    return 1;
}

// ---- Main loop -----------------------------------------------------------------------------------

void AG_mtrack_get_timeouts(char* main_wait, char* retry_wait, int* reset_hours) {
    static const char* const kFn = "AG_mtrack_get_timeouts";
    char v[64];
    // The comma runs rtrim before the number is tested, and just when the key was found. The
    // output buffers hold kWaitText bytes, which is why the text is cut to ten characters.
    if (config("MULTITRACK_MAIN_EVENT_TIMEOUT", v, sizeof v) && (rtrim(v), std::atoi(v) > 0)) {
        std::snprintf(main_wait, kWaitText, "%.10s", v);
    } else if (config("EVENT_TIMEOUT", v, sizeof v) && std::atoi(v) > 0) {
        // Half of the general timeout, rounded down: 45 gives "22".
        std::snprintf(main_wait, kWaitText, "%.10s", std::to_string(std::atoi(v) / 2).c_str());
        OS_DIAG_trace("%s: Missing or corrupted value for parameter '%s'. Using value of '%s'", kFn,
                      "MULTITRACK_MAIN_EVENT_TIMEOUT", "EVENT_TIMEOUT");
    } else {
        std::snprintf(main_wait, kWaitText, "30");
        OS_DIAG_trace("%s: Missing or corrupted value for parameter '%s'. Using its default value: '%s'", kFn,
                      "MULTITRACK_MAIN_EVENT_TIMEOUT", "30");
    }
    // A missing, zero or negative value leads to the default of 2 seconds.
    if (config("RETRY_TIMEOUT", v, sizeof v) && std::atoi(v) > 0) {
        std::snprintf(retry_wait, kWaitText, "%.10s", v);
        rtrim(retry_wait);
    } else {
        std::snprintf(retry_wait, kWaitText, "2");
    }
    *reset_hours = config("TRACKER_RESET_INTERVAL", v, sizeof v) ? std::atoi(v) : 0;
}

int AG_MTRACK_loop(int, char**) {
    static const char* const kFn = "AG_MTRACK_loop";
    OS_DIAG_trace("%s", kFn);
    OS_PROC_set_main_mtrack(1);
    const std::int64_t start = now_seconds();
    AG_watch_ecf_cache_init();
    char main_wait[kWaitText];
    char retry_wait[kWaitText];
    int reset_hours = 0;
    // Read once before the loop, so the waits have values even if the first load in the loop does
    // not return 1.
    AG_mtrack_get_timeouts(main_wait, retry_wait, &reset_hours);
    char since[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, start, since);
    if (OS_EVENT_init_srv() != 1) {
        OS_DIAG_trace("%s: failed to initialize communication", kFn);
        return 2;
    }
    // Starts from empty lists, so nothing from an earlier run in the same process is taken for a
    // live worker.
    ag_mtrack_reset_state();
    // Both start at 0, so the watchdog part runs on the first turn and test_on is set before it is
    // first used.
    std::int64_t watchdog_interval = 0;
    std::int64_t last_watchdog = 0;
    std::int64_t last_test = 0;
    bool test_on = false;
    int test_interval = 7200;
    while (OS_PROC_is_shutdown() == 0) {
        // The settings are taken over again when the load returns 1; otherwise the earlier values
        // stay in force.
        if (GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE) == 1) {
            AG_watch_set_debug_levels();
            AG_mtrack_get_timeouts(main_wait, retry_wait, &reset_hours);
            watchdog_interval = std::atoi(main_wait);
        }
        const std::int64_t now = now_seconds();
        if (now - last_watchdog >= watchdog_interval) {
            char age[80] = "";
            GM_TIME_elapsed_str(start, age);
            OS_DIAG_trace("%s: Multitracker has been up for %s since %s", kFn, age, since);
            AG_watch_watchdog(now);
            last_watchdog = now;
            char v[64];
            // Looked at with the watchdog and not on each turn, so a changed setting takes effect
            // at the next watchdog.
            test_on = config("AT_TEST_EVENT_LISTENER", v, sizeof v) && v[0] == 'Y';
            if (test_on) test_interval = config("TRACKER_TEST_EVENT_LISTENER_INTERVAL", v, sizeof v) ? std::atoi(v) : 7200;
        }
        ag_mtrack_file_loop();
        if (test_on) {
            // In state 2 the test is called on each turn, without waiting for the interval and
            // without moving last_test.
            if (g_listener_test_state == 2) {
                ag_mtrack_test_event_listener();
            } else if (now_seconds() - last_test >= test_interval) {
                ag_mtrack_test_event_listener();
                last_test = now_seconds();
            }
        }
        // This wait paces the loop. After a 2 it may have returned at once, so the pause keeps a
        // lasting failure from turning the loop into a busy one.
        if (ag_mtrack_receive_event(main_wait, test_on ? "Y" : "N") == 2) {
            OS_DIAG_trace("(Event)Waiting for %s seconds ...", retry_wait);
            OS_TIME_sleep(std::atoi(retry_wait));
        }
        OS_DIAG_TRACE(1, "%s: time out expired. return to loop", kFn);
    }
    // Closes the sockets and frees the records before the stop message is written; the workers'
    // processes are not killed here.
    ag_mtrack_DisconnectAllWorkers();
    ag_mtrack_clear_starved_jobs();
    AG_MAIN_write_agent_stop_msg_to_daily_log("AT");
    OS_DIAG_trace("%s: exiting.", kFn);
    OS_PROC_clear_thread_start_time();
    return 1;
}
