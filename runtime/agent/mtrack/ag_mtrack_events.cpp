// The multi-tracker's side of the tracker event listener: receive periods, workers naming
// themselves, control-module events handed to the active workers in turn, internal events and
// their diagnostic commands, and the listener's self-test and rebuild.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/mtrack/ag_mtrack.h"
#include "runtime/agent/mtrack/ag_mtrack_internal.h"
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/agent/mtrack/ag_mtrack_common.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"

namespace {

using ag_mtrack::now_seconds;

// Room for one message text, its terminator included; ag_mtrack_receive_event clears such a buffer
// for each receive.
constexpr int kTextSize = 256;
// The longest command compared below, EVENT_LISTENER_TEST, has exactly 19 characters, so a smaller
// limit would cut it and it would no longer match.
constexpr std::size_t kFieldMax = 19;   // characters of a command or one parameter
constexpr int kMaxParams = 10;
// One less than the buffer a lock file is read into. That buffer starts zero-filled, so a read of
// the full 2047 characters still leaves a terminator.
constexpr int kLockReadMax = 2047;
// Preset before each receive: a message that leaves the kind at this value is neither handled nor
// traced as a wrong source.
constexpr int kNoKind = -1;

// The fallback covers a failed look-up only. A value that is found but is no number goes through
// atoi and gives 0, not the fallback.
int config_int(const char* key, int fallback) {
    char v[64] = "";
    return GM_PARAM_get_sized("CONFIG", key, v, sizeof v) == 1 ? std::atoi(v) : fallback;
}

// MULTITRACK_JOBS_PER_WORKER, asked after every message a receive takes: looked up again only
// when the calling thread's CONFIG changed since, or while the look-up's own traces are wanted
// (it is then made as before).
int events_per_receive() {
    // Each thread keeps its own mark and value, so no lock is needed and one thread's look-up does
    // not change what another returns.
    static thread_local GM_PARAM_kept kept;
    static thread_local int value = 0;
    if (GM_PARAM_kept_good(kept, "CONFIG")) return value;
    value = config_int("MULTITRACK_JOBS_PER_WORKER", 10);
    // Marks the value just stored as current for this thread's CONFIG; without it each call would
    // look the key up again.
    GM_PARAM_kept_now(&kept, "CONFIG", true);
    return value;
}

// The list is untyped and the cast checks nothing, so the node must come from a list that holds
// TrackerWorker_Entry data, as ag_mtrack_workers() does.
TrackerWorker_Entry* entry_of(ULVLIST_node* node) { return reinterpret_cast<TrackerWorker_Entry*>(node->data); }

// The first `most` pieces of the text between bars; *count says how many pieces there are in all.
// The others are only counted: a text of a thousand bars is not copied piece by piece.
std::vector<std::string> split_bars(const std::string& text, std::size_t most, std::size_t* count) {
    // With most 2, the text "A|B||C" gives the pieces A and B and a count of 4, the empty piece
    // between the two bars included. An empty text still counts as one empty piece, so with most
    // at 1 or more the result has a first element.
    std::vector<std::string> out;
    out.reserve(most);
    *count = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t bar = text.find('|', from);
        // The old count is compared and then raised, so pieces past the limit are still counted
        // without being copied.
        if ((*count)++ < most)
            out.push_back(text.substr(from, bar == std::string::npos ? std::string::npos : bar - from));
        if (bar == std::string::npos) return out;
        from = bar + 1;
    }
}

// A field of an internal command, cut to its room with a trace.
std::string fitted(const char* fn, const std::string& field) {
    // Exactly 19 characters pass unchanged; of 25 characters the first 19 are kept.
    if (field.size() <= kFieldMax) return field;
    OS_DIAG_trace("%s: '%s' is longer than %d characters and was cut", fn, field.c_str(), static_cast<int>(kFieldMax));
    return field.substr(0, kFieldMax);
}

const char* state_name(int status) {
    switch (status) {
        case WORKER_PENDING_START: return "WORKER_PENDING_START";
        case WORKER_ACTIVE: return "WORKER_ACTIVE";
        case WORKER_PENDING_STOP: return "WORKER_PENDING_STOP";
        case WORKER_STOPPED: return "WORKER_STOPPED";
        default: return "UNKNOWN";
    }
}

// A worker identification on a new connection: 1 when a pending entry of that number took it.
int identify(const char* fn, const char* text, SOCKET* accepted) {
    // The number in the worker's text is matched with the entries that wait to start. The first
    // match becomes active and gets the connection; a second pending entry of the same number
    // stays pending. The result is 1 when an entry took it, and 2 when the text is no worker name
    // or no pending entry fits.
    int number = -1;
    bool taken = false;
    if (OS_PROC_is_track_worker(text, &number) == 1) {
        for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr; n = n->next) {
            TrackerWorker_Entry* e = entry_of(n);
            // An entry that is already active does not match, so a worker naming itself a second
            // time on a new connection ends in the closing path below.
            if (e->record->status != WORKER_PENDING_START || e->number != number || taken) continue;
            e->record->status = WORKER_ACTIVE;
            // From here the connection belongs to the entry, which is why the closing code below
            // is reached only when nothing was taken.
            OS_EVENT_set_worker_socket(e, accepted);
            e->connection = OS_EVENT_WORKER_REGISTERED;
            taken = true;
            OS_DIAG_trace("%s: tracker-worker %s is connected now", fn, text);
        }
    }
    if (taken) return 1;
    // Nobody keeps a connection that names no waiting worker: it is closed, not leaked.
    OS_DIAG_trace("%s: invalid message received", fn);
    if (*accepted != OS_COMM_NO_SOCKET) {
        // The close works on a copy and the caller's variable is cleared whether or not it
        // succeeded, so the same socket is not closed twice.
        SOCKET s = *accepted;
        if (OS_EVENT_close_worker_socket(&s) != 1) OS_DIAG_trace("%s: could not disconnect a tracker-worker", fn);
        *accepted = OS_COMM_NO_SOCKET;
    }
    // A result of 2 ends the caller's receive loop, because that loop runs on only while its
    // result is 1.
    return 2;
}

}  // namespace

// Runs one receive period. Messages are taken one by one until the time is used up, a receive
// brings nothing, more events than the limit came in, a handler returns something other than 1, or
// shutdown is requested. The wait is a budget for the whole period, not for each message. If
// shutdown is already set, nothing is received and the result is 1.
int ag_mtrack_receive_event(const char* main_wait, const char* test_flag) {
    static const char* const kFn = "ag_mtrack_receive_event";
    // Its first ten characters, as the wait's text holds them.
    char wait_text[11];
    GM_STR_copy_cut(wait_text, sizeof wait_text, main_wait);
    const int total = std::atoi(wait_text);
    int remaining = total;
    const std::int64_t start = now_seconds();
    int events = 0;
    int result = 1;
    while (result == 1 && OS_PROC_is_shutdown() == 0) {
        // The kind, the buffers and the socket start fresh for each message, so nothing of the
        // previous one can be mistaken for part of this one.
        int kind = kNoKind;
        char appltype[OS_EVENT_APPLTYPE_SIZE] = "";
        char text[kTextSize] = "";
        SOCKET accepted = OS_COMM_NO_SOCKET;
        const int rc = OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, sizeof text, nullptr, remaining,
                                                              &accepted, ag_mtrack_workers());
        if (rc != 1) {
            // A sender that went silent in the middle of its message leaves its connection open
            // in accepted: nobody keeps it, so it is closed here rather than leaked.
            if (accepted != OS_COMM_NO_SOCKET && OS_EVENT_close_worker_socket(&accepted) != 1)
                OS_DIAG_trace("%s: could not close the connection of a silent sender", kFn);
            // A receive that did not return 1, a timeout among them, ends the period as an
            // ordinary one, so the caller simply goes on with its next pass.
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        // Done before the message is handled, because the handlers walk the same list and should
        // not meet entries of workers that have gone. The result stays in force for internal
        // messages; identifications and events overwrite it.
        result = ag_mtrack_delete_disconnected_workers();
        if (kind == OS_EVENT_KIND_WORKER_ID) {
            result = identify(kFn, text, &accepted);
        } else if (kind == OS_EVENT_KIND_EVENT) {
            const int valid = ag_watch_validate_appltype(appltype, 1);
            if (valid == 1) {
                int how = 0;
                result = ag_mtrack_distribute_event(appltype, text, &how);
                // No worker is active but one is about to start: the period goes on, so that this
                // worker can still identify itself within it. With no pending worker, or when each
                // send failed, the 2 stays and ends the loop.
                if (result == 2 && how == 2) result = 1;
                // Counted whether or not a worker took the event, since the count measures the
                // load and not the deliveries.
                ++events;
            } else {
                OS_DIAG_trace("%s: Invalid appltype '%s' in event. Ignoring event", kFn, appltype);
                result = valid;
            }
        } else if (kind == OS_EVENT_KIND_INTERNAL) {
            OS_DIAG_trace("%s Source is Internal", kFn);
            // Internal commands do not add to the event count and their return value is not used,
            // so an unknown command does not end the period.
            ag_mtrack_handle_internal_event(appltype, text);
        } else if (kind != kNoKind) {
            OS_DIAG_trace("%s: wrong sender source received: %d", kFn, kind);
            result = 2;
        }
        // Measured from the start of the period, so time spent on handling counts too: of 60
        // seconds with 25 gone, the next receive waits at most 35.
        const std::int64_t left = total - (now_seconds() - start);
        if (left <= 0) {
            OS_DIAG_trace("%s: Time Out expired", kFn);
            result = AG_WATCH_EVENT_DONE;
        } else {
            remaining = static_cast<int>(left);
            OS_DIAG_TRACE(3, "%s: Time Out %d left", kFn, remaining);
        }
        // With the default limit of 10, the eleventh event ends the period, which gives the caller
        // the chance to work out anew how many workers it needs.
        const int most = events_per_receive();
        if (events > most) {
            OS_DIAG_trace("%s: many (%d) events received. Exiting loop to count number of workers needed", kFn, events);
            result = AG_WATCH_EVENT_DONE;
        }
    }
    // The listener's test is judged once, after the period, and leaves the result as it is. State
    // 2 counts as one more failure; any other state sets the count back to zero, so only failures
    // in a row add up.
    if (test_flag != nullptr && test_flag[0] == 'Y') {
        if (ag_mtrack_listener_test_state_ref() == 2) {
            ag_mtrack_handle_event_listener_failure();
        } else {
            ag_mtrack_listener_failures_ref() = 0;
        }
    }
    return result;
}

// Hands one event to one active worker, starting with the one after the last that took an event
// and trying each active worker once. *kind becomes 1 when there are active workers, 2 when there
// are none but one is pending, and 0 otherwise; the caller needs it to tell the cases of a result
// of 2 apart.
int ag_mtrack_distribute_event(const char* appltype, const char* text, int* kind) {
    static const char* const kFn = "ag_mtrack_distribute_event";
    TrackerWorker_Entry* active[AG_MTRACK_MAX_WORKERS];
    int count = 0;
    int from = -1;
    bool pending = false;
    const int last = ag_mtrack_last_target_ref();
    // The bound on count keeps the walk from writing past the end of the array.
    for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr && count < AG_MTRACK_MAX_WORKERS; n = n->next) {
        TrackerWorker_Entry* e = entry_of(n);
        const bool is_active = e->record->status == WORKER_ACTIVE;
        // Notes where the last target stands among the active workers. If it is no longer active,
        // the position just before it is taken, so the turn goes on with its successor: with
        // workers 1 and 3 active and 2 the last, from becomes 0 and worker 3 is next.
        if (e->number == last) from = is_active ? count : count - 1;
        if (e->record->status == WORKER_PENDING_START) pending = true;
        if (is_active) active[count++] = e;
    }
    *kind = count > 0 ? 1 : (pending ? 2 : 0);
    if (count == 0) {
        OS_DIAG_trace("%s: could not distribute event. No tracker-workers available", kFn);
        return 2;
    }
    // Without a usable position the first active worker begins. Otherwise the turn wraps: with
    // three active workers and the last at position 2, (2 + 1) % 3 gives 0.
    const int first = from < 0 ? 0 : (from + 1) % count;
    for (int i = 0; i < count; ++i) {
        TrackerWorker_Entry* e = active[(first + i) % count];
        OS_DIAG_TRACE(4, "Trying to distribute event '%s' to tracker-worker '%s'", text, e->record->name);
        if (OS_EVENT_send_to_tracker_worker(e, appltype, text) == 1) {
            // Recorded only after a successful send, so the next event starts behind the worker
            // that really took this one, not behind one that failed.
            ag_mtrack_last_target_ref() = e->number;
            OS_DIAG_TRACE(2, "%s: Event successfully distributed to %s", kFn, e->record->name);
            return 1;
        }
        OS_DIAG_TRACE(1, "%s: Could not distribute event to this worker, trying next one", kFn);
    }
    // *kind is still 1 here, so the caller does not take this for a wait on a starting worker and
    // ends its period.
    OS_DIAG_trace("%s: could not distribute event. No tracker-workers available", kFn);
    return 2;
}

// The text has the form target|command|parameters, and the part after the first bar is passed on
// unchanged. "ATW002|TRACK_LISTS" sends "TRACK_LISTS" to worker ATW002. A target that is not
// supported is traced, and the result is still 1.
int ag_mtrack_handle_internal_event(const char* appltype, const char* text) {
    static const char* const kFn = "ag_mtrack_handle_internal_event";
    const std::string all(text);
    const std::size_t bar = all.find('|');
    // Without a bar, find gives npos: the whole text is then the target and the rest is empty.
    const std::string target = all.substr(0, bar);
    const std::string rest = bar == std::string::npos ? "" : all.substr(bar + 1);
    if (target == "*") {
        // For "*" the active workers are served first, then the multi-tracker performs the same
        // command itself.
        ag_mtrack_distribute_atw_internal_event("ATW*", appltype, rest.c_str());
        ag_mtrack_perform_at_internal_event(appltype, rest.c_str());
    } else if (target == "ATW*") {
        ag_mtrack_distribute_atw_internal_event("ATW*", appltype, rest.c_str());
    } else if (target == "AT") {
        ag_mtrack_perform_at_internal_event(appltype, rest.c_str());
    } else if (target.size() == 6 && target.compare(0, 3, "ATW") == 0 &&
               target.find_first_not_of("0123456789", 3) == std::string::npos) {
        // Reached only with ATW and exactly three digits: ATW001 passes, ATW01 and ATW0001 do not.
        ag_mtrack_distribute_atw_internal_event(target.c_str(), appltype, rest.c_str());
    } else {
        OS_DIAG_trace("%s: Not supported process format. Valid values are *, ATW*, AT, ATWXXX where XXX is the "
                      "number e.g. ATW001",
                      kFn);
    }
    return 1;
}

// Returns 1 when at least one worker took the text, and 2 when none did. Unlike an ordinary event,
// a text for ATW* goes to each active worker and the turn of ag_mtrack_distribute_event is not
// moved.
int ag_mtrack_distribute_atw_internal_event(const char* target, const char* appltype, const char* text) {
    static const char* const kFn = "ag_mtrack_distribute_atw_internal_event";
    const bool all = std::strcmp(target, "ATW*") == 0;
    bool sent = false;
    (void)appltype;
    for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr; n = n->next) {
        TrackerWorker_Entry* e = entry_of(n);
        if (e->record->status != WORKER_ACTIVE) continue;
        if (!all && std::strcmp(e->record->name, target) != 0) continue;
        OS_DIAG_trace(all ? "%s Sending event to worker '%s'" : "%s Sending event to specific worker '%s'", kFn,
                      e->record->name);
        // Sent under the type "*INT" in place of the given one: AG_MTRACKW_receive_event
        // recognises internal events by it and takes the type to use from the first piece of the
        // text.
        if (OS_EVENT_send_to_tracker_worker(e, "*INT", text) != 1) {
            OS_DIAG_TRACE(1, "%s: Could not distribute event to worker %s ", kFn, e->record->name);
        } else {
            sent = true;
        }
    }
    // Traced for a named worker only; a broadcast that finds no active worker leaves no trace here
    // and shows in the result alone.
    if (!all && !sent) OS_DIAG_trace("%s Didn't send event to specific worker '%s'", kFn, target);
    return sent ? 1 : 2;
}

int ag_mtrack_perform_at_internal_event(const char* appltype, const char* text) {
    static const char* const kFn = "ag_mtrack_perform_at_internal_event";
    (void)appltype;
    std::size_t given = 0;
    // One piece for the command and ten for its parameters. Even an empty text yields one piece,
    // so pieces[0] exists.
    const std::vector<std::string> pieces = split_bars(text, kMaxParams + 1, &given);
    const std::string command = fitted(kFn, pieces[0]);
    // The count includes the command, so 13 pieces are reported as 12 parameters, of which the
    // first 10 are kept.
    if (given > static_cast<std::size_t>(kMaxParams) + 1) {
        OS_DIAG_trace("%s: %d parameters given, only the first %d are kept", kFn, static_cast<int>(given - 1),
                      kMaxParams);
    }
    std::vector<std::string> params;
    params.reserve(pieces.size());
    for (std::size_t i = 1; i < pieces.size(); ++i) params.push_back(fitted(kFn, pieces[i]));
    // A missing or non-numeric first parameter becomes 0; "STARVATION|600" gives 600.
    const int first = params.empty() ? 0 : std::atoi(params[0].c_str());
    if (command == "WORKERS_LIST") {
        perform_workers_list();
    } else if (command == "TRACK_LOCKS") {
        perform_track_locks(first);
    } else if (command == "STARVATION") {
        perform_starvation(first);
    } else if (command == "EVENT_LISTENER_TEST") {
        ag_mtrack_listener_test_state_ref() = 1;
    } else if (command == "SUMMARY") {
        OS_DIAG_trace("%s: Command is SUMMARY", kFn);
    } else {
        OS_DIAG_trace("%s: Unknown request: '%s'", kFn, command.c_str());
    }
    return 1;
}

void perform_workers_list() {
    static const char* const kFn = "perform_workers_list";
    // The level is set to 1 so that the list is written whatever level is in force, and put back
    // at the end.
    const int level = OS_DIAG_get_debug_level();
    OS_DIAG_set_debug_level(1);
    OS_DIAG_TRACE(1, ">>>Start printing Tracker workers list");
    for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr; n = n->next) {
        const TrackerWorker_Record* r = entry_of(n)->record;
        OS_DIAG_TRACE(1, "%s curr_worker_name '%s'", kFn, r->name);
        OS_DIAG_TRACE(1, "%s curr_worker_status '%s'", kFn, state_name(r->status));
        OS_DIAG_TRACE(1, "%s curr_worker_pid '%s'", kFn, r->pid);
        OS_DIAG_TRACE(1, "%s curr_worker_requested_stop '%lu'", kFn, static_cast<unsigned long>(r->requested_stop));
        OS_DIAG_TRACE(1, "%s curr_worker_number '%d'", kFn, r->number);
    }
    OS_DIAG_TRACE(1, ">>>End printing Tracker workers list");
    OS_DIAG_set_debug_level(level);
}

void perform_track_locks(int) { OS_DIAG_trace("%s: Command is TRACK_LOCKS", "perform_track_locks"); }

// Reports the jobs starved for longer than the given seconds. For each it reads the lock file,
// takes the holder's name and pid from it and checks whether that worker is in the workers list. A
// job whose lock file cannot be named, opened, read or parsed is skipped, and the walk goes on.
void perform_starvation(int seconds) {
    static const char* const kFn = "perform_starvation";
    const int level = OS_DIAG_get_debug_level();
    OS_DIAG_set_debug_level(1);
    OS_DIAG_TRACE(1, "%s: Starvation duration is: '%d'", kFn, seconds);
    const auto& starved = ag_mtrack_starved_jobs();
    if (starved.empty()) {
        OS_DIAG_TRACE(1, "%s: Currently there are no starved jobs. ", kFn);
        // This early return has to restore the level itself, or the process would stay at level 1.
        OS_DIAG_set_debug_level(level);
        return;
    }
    OS_DIAG_TRACE(1, ">>>Start printing Job starvation list");
    for (const StarvedJob_Entry& e : starved) {
        std::int64_t then = 0;
        GM_TIME_timestamp_to_time(e.modified, &then);
        // The limit itself does not count as starved: with 600 seconds given, a job 600 seconds
        // old is passed over and one of 601 is reported.
        if (now_seconds() - then <= seconds) {
            OS_DIAG_TRACE(1, "%s: There are currently %d starved jobs, but their starvation duration time is less than %d",
                          kFn, static_cast<int>(starved.size()), seconds);
            continue;
        }
        OS_DIAG_TRACE(1, "Job file name '%s'", e.file_name);
        OS_DIAG_TRACE(1, "Job file modified date '%s'", e.modified);
        char orderno[256];
        char runno[256];
        ag_mtrack_get_orderno_runno_from_file_name(e.file_name, orderno, runno);
        char path[OS_FILE_PATH_SIZE];
        if (AG_MTRACKW_ecf_lockfile_name(e.file_name, path) != 1) continue;
        fd_reg* record = nullptr;
        if (OS_FILE_open(&record, path, OS_FILE_READ_NOLOCK) != 1) {
            OS_DIAG_TRACE(1, "%s: Lock file '%s' not found", kFn, path);
            continue;
        }
        OS_DIAG_TRACE(1, "%s: Lock file '%s' found. Read content", kFn, path);
        char content[kLockReadMax + 1] = "";
        // Passed in as the room available. Whether anything was read is judged by the first
        // character of the zero-filled buffer, not by a return value.
        int length = kLockReadMax;
        OS_FILE_read(record->fd, content, &length);
        OS_FILE_close(record);
        if (content[0] == '\0') {
            OS_DIAG_TRACE(1, "%s: read 0 bytes from lock file '%s'", kFn, path);
            continue;
        }
        OS_DIAG_TRACE(1, "%s: read %d bytes from lock file '%s': '%s'", kFn, static_cast<int>(std::strlen(content)),
                      path, content);
        char name[AG_MTRACKW_NAME_SIZE];
        char pid[AG_MTRACKW_PID_SIZE];
        if (AG_MTRACKW_parse_worker_info(content, name, pid) != 1) {
            OS_DIAG_TRACE(1, "%s: Failed to parse worker info from '%s'", kFn, path);
            continue;
        }
        bool found = false;
        for (ULVLIST_node* n = ag_mtrack_workers()->head; n != nullptr && !found; n = n->next) {
            const TrackerWorker_Record* r = entry_of(n)->record;
            OS_DIAG_TRACE(1, "Read Worker '%s' with pid '%s' from workers list", r->name, r->pid);
            // Name and pid must both match, so a lock left by an earlier process of the same
            // worker name is reported as not found.
            found = std::strcmp(r->name, name) == 0 && std::strcmp(r->pid, pid) == 0;
        }
        OS_DIAG_TRACE(1, found ? "%s: Worker name '%s' with pid '%s' was found in workers list"
                               : "%s: Worker name '%s' with pid '%s' was not found in workers list",
                      kFn, name, pid);
    }
    OS_DIAG_TRACE(1, ">>>End printing Job starvation list");
    OS_DIAG_set_debug_level(level);
}

// The state is 1 while the hook runs and then holds the hook's answer, which
// ag_mtrack_receive_event looks at after a period with the test flag: 2 there means failure.
int ag_mtrack_test_event_listener() {
    ag_mtrack_listener_test_state_ref() = 1;
    ag_mtrack_listener_test_state_ref() = ag_mtrack_hooks().test_listener();
    return ag_mtrack_listener_test_state_ref();
}

// Counts one failed test and rebuilds the listener when the configured number is reached. With the
// default of 2, the first failure is only traced and the second one recycles.
void ag_mtrack_handle_event_listener_failure() {
    static const char* const kFn = "ag_mtrack_handle_event_listener_failure";
    // A reference to the shared counter, so the increment here and the reset below are seen by
    // ag_mtrack_receive_event too.
    int& failures = ag_mtrack_listener_failures_ref();
    ++failures;
    const int limit = config_int("TRACKER_TEST_EVENT_LISTENER_NUM_OF_FAILS", 2);
    if (failures != limit) {
        OS_DIAG_trace("%s: Failed to test tracker event listener '%d' times", kFn, failures);
        return;
    }
    OS_DIAG_TRACE(1, "%s: Failed to test tracker event listener '%d' times. Recycling it.", kFn, failures);
    failures = 0;
    // The workers' connections and the starved jobs go before the listener is shut, so the new
    // listener does not start with entries tied to the old one.
    ag_mtrack_DisconnectAllWorkers();
    ag_mtrack_clear_starved_jobs();
    OS_EVENT_shut_srv();
    if (OS_EVENT_init_srv() != 1) {
        OS_DIAG_trace("%s: Failed to recycle tracker event listener exiting.", kFn);
        // Without a listener neither events nor worker identifications can arrive, so the process
        // is asked to end; the receive loop tests this flag.
        OS_PROC_set_shutdown(1);
    }
}
