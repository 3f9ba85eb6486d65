// A tracker worker's life: start-up and identification on the multi-tracker's event listener,
// the transient and persistent loops of passes and receive periods, and the receive period that
// tracks the job each handed-out event names.
#include "runtime/agent/mtrack/ag_mtrackw.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/util/ag_process_log.h"
#include "runtime/agent/mtrack/ag_mtrackw_internal.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_keys.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/agent/tracker/ag_watch_event_attrs.h"
#include "runtime/agent/mtrack/ag_mtrack_common.h"
#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"

namespace {

using ag_mtrack::now_seconds;
using ag_mtrack::config;

using ag_watch_event::OwnedAttrs;
using ag_watch_event::event_request_attrs;
using ag_watch_event::fill_job_event;
using ag_watch_event::kEventTextSize;
using ag_watch_event::rtrim;

// Ten characters and the terminator, matching the "%.10s" with which the waits are copied.
constexpr std::size_t kWaitText = 11;
// Number of reads of the status file, one second apart; the last one is not followed by a sleep,
// so at most nine seconds are slept.
constexpr int kSubmitTries = 10;

// Turns a configured text into seconds: "60" gives 60, while text without a leading number, zero,
// negative values and anything from 1000000000 up give 0. Callers take 0 as no sleep or as the
// sign to use a default.
int positive(const char* text) {
    const long v = std::strtol(text, nullptr, 10);
    return v > 0 && v < 1000000000L ? static_cast<int>(v) : 0;
}


// Looks at the first character only, so "NO" counts as well; a missing key counts as not N.
bool java_ar_is_n() {
    char v[64];
    return config("JAVA_AR", v, sizeof v) && v[0] == 'N';
}

// Ends the worker when the connection mode cannot be read. It is also handed to
// AG_watch_reload_config by both loops, which is why it has this signature. The event connection
// is closed and the stop is logged first, since no code after the call runs.
[[noreturn]] void exit_no_mode(const char* fn) {
    OS_DIAG_trace("%s - can't get persistent connection mode from configuration", fn);
    OS_EVENT_close_connection(AG_MTRACKW_connection());
    AG_MAIN_write_agent_stop_msg_to_daily_log(ag_mtrackw_name());
    OS_PROC_exit(1);
    // Keeps the promise of noreturn even if OS_PROC_exit should come back.
    std::exit(OS_PROC_exit_status(1));
}

// For failures before the event connection is opened, so there is no connection to close here. The
// reason goes to the trace, to the start-failure report and to the daily log.
[[noreturn]] void start_failed(const char* fn, const char* text) {
    OS_DIAG_trace("%s - %s", fn, text);
    OS_PROC_start_failed("%s", text);
    AG_MAIN_write_agent_start_failed_msg_to_daily_log(ag_mtrackw_name(), text);
    OS_PROC_exit(1);
    std::exit(OS_PROC_exit_status(1));
}

// The reset interval: false when it has passed (shutdown is then requested).
bool reset_check(const char* fn, std::int64_t start, int reset_hours) {
    // Zero or a negative number of hours switches the reset off.
    if (reset_hours <= 0) return true;
    // Widened before the multiplication, so a large number of hours does not overflow an int. With
    // 24 hours the limit is 86400 seconds, and second 86401 is the first to trigger it.
    if (now_seconds() - start > static_cast<std::int64_t>(reset_hours) * 3600) {
        OS_DIAG_TRACE(1, "%s: tracker reset interval of %d hours has elapsed. Exiting.", fn, reset_hours);
        OS_PROC_set_shutdown(1);
        return false;
    }
    OS_DIAG_TRACE(4, "%s: tracker reset interval is set to %d hours.", fn, reset_hours);
    return true;
}

// Rebuilds an internal event "APPL|w1|w2..." as appltype APPL and text "w1 w2 ". A text beyond
// the event buffer is cut with a trace.
void rebuild_internal(const char* fn, const char* text, char* appltype, char* out) {
    // "APPL|one|two" becomes the type "APPL" and the text "one two ", with a blank after each
    // piece. Without a bar the whole text is the type and the rebuilt text is empty. The type is
    // cut to its buffer without a trace.
    std::string all(text);
    std::size_t bar = all.find('|');
    std::snprintf(appltype, OS_EVENT_APPLTYPE_SIZE, "%s", all.substr(0, bar).c_str());
    std::string rebuilt;
    while (bar != std::string::npos) {
        const std::size_t next = all.find('|', bar + 1);
        rebuilt += all.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1) + " ";
        bar = next;
    }
    if (rebuilt.size() >= static_cast<std::size_t>(kEventTextSize)) {
        OS_DIAG_trace("%s: internal event text of %d characters cut to %d", fn, static_cast<int>(rebuilt.size()),
                      kEventTextSize - 1);
        // Leaves room for the terminator, so the snprintf below copies the whole of what remains.
        rebuilt.resize(kEventTextSize - 1);
    }
    std::snprintf(out, kEventTextSize, "%s", rebuilt.c_str());
}

// The event's job, once its submission is over: 1 tracked (result in *track), 0 nothing to track.
bool event_job_ready(const char* fn, const char* orderno, const char* runno, const char* filename,
                     ULVLIST_handle_typ* params, fd_reg** lock) {
    // The first character of the job's status is all that is looked at ('2': still at its
    // submission); a status file without one counts as one still at submission.
    char status = '2';
    // Reads the status file until the job has left its submission. On true, the parameter list is
    // filled and the lock is held, and the caller must release both. On false there is nothing for
    // the caller to track. A read that fails for a reason other than a lock leaves the status at
    // '2' and so is tried again like a job still being submitted.
    for (int tries = 0; tries < kSubmitTries && status == '2';) {
        const int rc = ag_mtrackw_ecf_lock_and_read(filename, params, lock, 0);
        if (rc == 1) {
            // Found as a lookup of the key finds it, in a walk that compares only keys with its
            // first letter.
            const AgWatchKeys<1> keys(params, {"JOBSTATUS"});
            const char* value = keys.take(0);
            // Only the character is copied, before the list it was looked up in may be released
            // below.
            status = value != nullptr ? value[0] : '2';
            if (status == '2') {
                // The list and the lock are given back before the sleep, so that the submission
                // can go on with the file and the next try starts with an empty list.
                AG_watch_kept_release(params);
                AG_MTRACKW_ecf_unlock(filename, lock);
            }
        } else if (rc == AG_MTRACKW_LOCKED) {
            // Someone else holds the job, so the event is dropped at once instead of waiting for
            // the lock.
            OS_DIAG_TRACE(4, "Job '%s' is already locked, ignoring event", filename);
            return false;
        } else {
            // With this option on, a file that cannot be read is taken as already deleted and no
            // retry is made; with it off, the loop goes on trying.
            char del[16] = "";
            config("DELETE_BACKUP_FILES", del, sizeof del);
            if (del[0] == 'Y' || del[0] == 'y') {
                OS_DIAG_trace("%s: dsect file for orderno %s runno %s was deleted after sysout move/delete", fn,
                              orderno, runno);
                OS_DIAG_TRACE(1, "Ignore the event and continue");
                return false;
            }
        }
        // Leaves before the counter moves, with list and lock still held for tracking.
        if (status != '2') break;
        OS_DIAG_TRACE(1, "orderno %s runno %s is still in status SUBMITTED, i=%d", orderno, runno, tries);
        // The tenth unsuccessful try gives up here, before another sleep.
        if (++tries >= kSubmitTries) {
            OS_DIAG_TRACE(1, "Waited for Agent submission more than %d seconds", kSubmitTries);
            OS_DIAG_trace("%s: Failed to process event for orderno %s runno %s", fn, orderno, runno);
            return false;
        }
        OS_DIAG_TRACE(4, "%s: Sleep 1 second before retry %d for orderno %s runno %s", fn, tries, orderno, runno);
        OS_TIME_sleep(1);
    }
    AG_watch_log(params, AG_WATCH_LOG_EVENT);
    return true;
}

}  // namespace

// One receive period of a worker: each event is resolved to an order and run number, its status
// file is locked and read, and the job is tracked over the given session. The result is
// AG_MTRACKW_GONE when the multi-tracker's connection is lost, AG_WATCH_EVENT_DONE when the period
// ended for another reason, and 1 when shutdown stopped it.
int AG_MTRACKW_receive_event(const char* wait, const char* retry_wait, OS_COMM_HANDLE* handle,
                             OS_COMM_SESSION* session) {
    static const char* const kFn = "AG_MTRACKW_receive_event";
    OwnedAttrs in = event_request_attrs();
    // The order matters: the code below reads ORDERNO as at(0) and RUNNO as at(1).
    OwnedAttrs out{{"ORDERNO", 31}, {"RUNNO", 31}, {"PROCID", 31}, {"START_TIME", 17}};
    char next_wait[kWaitText];
    std::snprintf(next_wait, sizeof next_wait, "%.10s", wait);
    const std::int64_t start = now_seconds();
    // Kept because an internal event raises the level; each way out of the function puts it back.
    const int level = OS_DIAG_get_debug_level();
    const int total = std::atoi(wait);
    OS_DIAG_TRACE(3, "Original timeout = '%s'", wait);
    int result = 1;
    while (result == 1 && OS_PROC_is_shutdown() == 0) {
        char appltype[OS_EVENT_APPLTYPE_SIZE] = "";
        char text[kEventTextSize] = "";
        const int rc = OS_EVENT_receive_from_tracker(appltype, text, sizeof text, nullptr, std::atoi(next_wait));
        if (rc == 2) {
            OS_DIAG_TRACE(1, "%s: Tracker-worker disconnected from main tracker. Shutting down", kFn);
            OS_DIAG_set_debug_level(level);
            // The only return inside the loop, hence its own restore of the level just above.
            return AG_MTRACKW_GONE;
        }
        if (rc == AG_WATCH_EVENT_DONE) {
            OS_DIAG_TRACE(4, "%s: Event receive timeout", kFn);
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        if (rc != 1) {
            OS_DIAG_TRACE(1, "%s: Error received from OS_EVENT_receive_from_tracker function", kFn);
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        OS_DIAG_TRACE(4, "%s: Tracker-worker received event: %s", kFn, text);
        if (ag_watch_validate_appltype(appltype, 1) != 1) {
            OS_DIAG_trace("%s: Invalid appltype '%s' in event. Ignoring event", kFn, appltype);
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        if (std::strcmp(appltype, "*INT") == 0) {
            OS_DIAG_trace("%s: Tracker-worker received event: %s. in Internal event", kFn, text);
            if (std::strstr(text, "TRACK_LISTS") != nullptr) {
                // Only a flag is set, and the text is not parsed as a job event; the period goes
                // on with the next receive.
                ag_mtrackw_request_print(true);
                continue;
            }
            // Stays at 5 for the rest of this period, later events included, until the saved level
            // is restored at the end.
            OS_DIAG_set_debug_level(5);
            char rebuilt[kEventTextSize];
            rebuild_internal(kFn, text, appltype, rebuilt);
            // The rebuilt text needs a buffer of its own because it is made from text and then
            // replaces it.
            std::snprintf(text, sizeof text, "%s", rebuilt);
        }
        fill_job_event(in, out, next_wait, text);
        ULVError err{};
        if (AG_watch_parse_event(appltype, &in.list, &out.list, &err) != 1) {
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        char* orderno = out.at(0);
        char* runno = out.at(1);
        // Trailing blanks have to go first, since the checks below take an empty first character
        // as a missing value.
        rtrim(orderno);
        rtrim(runno);
        if (orderno[0] != '\0') {
            OS_DIAG_TRACE(1, "%s: Validating orderno %s", kFn, orderno);
            if (AG_WATCH_validate_orderno(orderno, 1) != 1) {
                OS_DIAG_trace("%s: Invalid orderno '%s' in event. Ignoring event", kFn, orderno);
                // Emptying the number sends an invalid order down the same path as a missing one,
                // which ends the period.
                orderno[0] = '\0';
            }
        }
        // Both numbers are needed to build the file name, so an event without either ends the
        // period instead of guessing.
        if (orderno[0] == '\0' || runno[0] == '\0') {
            OS_DIAG_TRACE(1, "%s: Unknown event received - terminate Time Out", kFn);
            result = AG_WATCH_EVENT_DONE;
            break;
        }
        OS_DIAG_TRACE(1, "%s: event track started for orderno %s runno %s", kFn, orderno, runno);
        char name_in[OS_FILE_PATH_SIZE];
        std::snprintf(name_in, sizeof name_in, "%s", orderno);
        char fullname[OS_FILE_PATH_SIZE] = "";
        char filename[OS_FILE_PATH_SIZE] = "";
        OS_FILE_build_filetype(name_in, std::atoi(runno), fullname, filename, OS_FILE_TYPE_STATUS);
        ULVLIST_handle_typ params{};
        fd_reg* lock = nullptr;
        // Preset to success: an event with nothing to track then takes the normal path and the
        // period goes on with the time that is left.
        int track = 1;
        if (event_job_ready(kFn, orderno, runno, filename, &params, &lock)) {
            OS_DIAG_TRACE(4, "%s: Track job '%s' after receiving event", kFn, filename);
            // The job is tracked with the lock held and the list already read; both are released
            // afterwards whatever the result, the list first while the file is still locked.
            track = AG_watch_track(filename, handle, session, &params);
            AG_watch_kept_release(&params);
            AG_MTRACKW_ecf_unlock(filename, &lock);
        }
        if (track == 1) {
            const std::int64_t remaining = total - (now_seconds() - start);
            if (remaining <= 0) {
                OS_DIAG_trace("%s: Time Out expired", kFn);
                result = AG_WATCH_EVENT_DONE;
            } else {
                // Of 60 seconds with 25 used, the next wait becomes "35". The mask keeps the
                // number within a positive int, at most ten digits, which fits next_wait with its
                // terminator.
                std::snprintf(next_wait, sizeof next_wait, "%d", static_cast<int>(remaining & 0x7fffffff));
                OS_DIAG_TRACE(3, "%s: Time Out %s left", kFn, next_wait);
            }
        } else {
            OS_DIAG_TRACE(1, "%s: Failed to track ECF file '%s'. Retry...", kFn, filename);
            // After a failed tracking the next receive waits for the retry time instead of what is
            // left of the period; the result stays 1, so the loop continues.
            std::snprintf(next_wait, sizeof next_wait, "%.10s", retry_wait);
        }
    }
    OS_DIAG_set_debug_level(level);
    return result;
}

// Repeats a file pass and a receive period until something ends it. A return of 1 means a mode
// change, a passed reset interval or a shutdown, and lets AG_MTRACKW_loop decide anew;
// AG_MTRACKW_GONE makes it stop.
int AG_MTRACKW_loop_transient(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start) {
    static const char* const kFn = "AG_MTRACKW_loop_transient";
    char wait[kWaitText];
    char retry[kWaitText];
    int reset_hours = 0;
    AG_watch_get_timeouts(wait, retry, &reset_hours);
    char since[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, start, since);
    while (OS_PROC_is_shutdown() == 0) {
        // The waits and the reset hours are handed over for updating, so a configuration change
        // takes effect at the next pass without a restart.
        if (AG_watch_reload_config(kFn, wait, retry, &reset_hours, exit_no_mode) ==
            AG_WATCH_CONFIG_CHANGE::kToPersistent) {
            OS_DIAG_TRACE(1, "%s: Mode changed to work with AR", kFn);
            return 1;
        }
        char age[80] = "";
        GM_TIME_elapsed_str(start, age);
        OS_DIAG_TRACE(2, "%s: Tracker has been up for %s since %s", kFn, age, since);
        // The 1 does not start a new loop here: reset_check has requested shutdown, and
        // AG_MTRACKW_loop tests that next.
        if (!reset_check(kFn, start, reset_hours)) return 1;
        int rc = ag_mtrackw_file_loop(handle, session);
        if (rc == AG_MTRACKW_GONE) {
            OS_DIAG_TRACE(1, "%s: file loop requested to exit", kFn);
            return AG_MTRACKW_GONE;
        }
        // Having nothing to do is no failure, so only other results cost a retry wait before
        // events are received.
        if (rc != 1 && rc != AG_WATCH_NOTHING_TO_DO) {
            OS_DIAG_trace("Waiting for %s seconds ...", retry);
            OS_TIME_sleep(positive(retry));
        }
        AG_ATTACH_find_disconnect(0);
        rc = AG_MTRACKW_receive_event(wait, retry, handle, session);
        if (rc == AG_MTRACKW_GONE) {
            OS_DIAG_TRACE(1, "%s: receive event function requested to exit", kFn);
            return AG_MTRACKW_GONE;
        }
        if (rc == 2) {
            OS_DIAG_trace("(Event)Waiting for %s seconds ...", retry);
            OS_TIME_sleep(positive(retry));
        }
        OS_DIAG_TRACE(1, "%s: time out expired. return to loop", kFn);
    }
    return 1;
}

// Keeps one connection to AR open over many passes and builds it again when it fails or its
// settings change. The outer loop makes the connect attempts, the inner one does the passes. With
// COMMRETCNT 3 the attempts 0 to 3 are made, four in all, before it returns 1; AG_MTRACKW_loop
// then reads the mode again and may call it afresh.
int AG_MTRACKW_loop_persistent(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start) {
    static const char* const kFn = "AG_MTRACKW_loop_persistent";
    char wait[kWaitText];
    char retry[kWaitText];
    int reset_hours = 0;
    AG_watch_get_timeouts(wait, retry, &reset_hours);
    char since[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, start, since);
    char v[64];
    int max_count = config("COMMRETCNT", v, sizeof v) ? std::atoi(v) : 1;
    for (int attempt = 0;;) {
        max_count = config("COMMRETCNT", v, sizeof v) ? std::atoi(v) : 1;
        if (attempt > max_count) return 1;
        OS_DIAG_TRACE(4, "Connect attempt: %d", attempt);
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT);
        // Read again after the reload, so a changed retry count already applies to this attempt.
        max_count = config("COMMRETCNT", v, sizeof v) ? std::atoi(v) : 1;
        const int sleep_s = config("COMMRETSLP", v, sizeof v) ? std::atoi(v) : 1;
        OS_DIAG_TRACE(4, "get AR port");
        char port[64];
        if (!config("AR_AT_COMM_PORT", port, sizeof port)) {
            OS_DIAG_trace("Unable to get AR port. shutting down.");
            // Without a port no attempt can succeed, so shutdown is requested instead of using up
            // the retries.
            AG_watch_request_shutdown();
            return 1;
        }
        char timeout[64];
        if (!config("TCP_IP_TIMEOUT", timeout, sizeof timeout)) {
            OS_DIAG_trace("Unable to get TCP/IP timeout, using default: '%s'", "60");
            std::snprintf(timeout, sizeof timeout, "60");
        }
        *handle = OS_COMM_HANDLE{};
        if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port, handle) != 1) {
            OS_DIAG_trace("Connection to AR could not be established.");
        } else {
            // Any connection that comes up starts the count again, so the limit applies to failed
            // connects in a row.
            attempt = 0;
            if (OS_COMM_sess_open(handle, session) != 1) {
                OS_DIAG_trace("Connection session to AR could not be opened.");
            } else {
                // A timeout that is no usable number falls back to 60 here too; the text itself
                // stays as configured for the comparison below.
                const int handle_timeout = positive(timeout) > 0 ? positive(timeout) : 60;
                // Zero makes the first pass run the age trace and the reset check at once; after
                // that they run at most once per timeout interval.
                std::int64_t last = 0;
                bool leave = false;
                while (!leave && OS_PROC_is_shutdown() == 0) {
                    const AG_WATCH_CONFIG_CHANGE change =
                        AG_watch_reload_config(kFn, wait, retry, &reset_hours, exit_no_mode);
                    if (change == AG_WATCH_CONFIG_CHANGE::kToTransient) {
                        OS_DIAG_TRACE(1, "%s: persistent connection mode was set to 'N'", kFn);
                        // Past the limit on purpose: after the session and the handle are closed,
                        // the check at the bottom returns 1 without another sleep or connect.
                        attempt = max_count + 1;
                        break;
                    }
                    // Other configuration changes matter only if the port or the timeout differs
                    // from what this connection was built with; then the loop is left to reconnect
                    // with the new values.
                    if (change != AG_WATCH_CONFIG_CHANGE::kNone) {
                        char now_port[64];
                        if (!config("AR_AT_COMM_PORT", now_port, sizeof now_port)) {
                            AG_watch_request_shutdown();
                            break;
                        }
                        if (std::strcmp(now_port, port) != 0) break;
                        if (config("TCP_IP_TIMEOUT", v, sizeof v) && std::strcmp(v, timeout) != 0) break;
                    }
                    // A dead connection leaves the inner loop, so the clean-up below runs before
                    // the next attempt.
                    if (OS_COMM_is_connection_alive(handle) != 1) break;
                    if (now_seconds() - last >= handle_timeout) {
                        char age[80] = "";
                        GM_TIME_elapsed_str(start, age);
                        OS_DIAG_TRACE(2, "%s: Tracker process has been running for %s since %s", kFn, age, since);
                        // Shutdown is already requested at this point; leaving by break lets the
                        // session and the handle be closed before the function returns.
                        if (!reset_check(kFn, start, reset_hours)) break;
                        last = now_seconds();
                    }
                    int rc = ag_mtrackw_file_loop(handle, session);
                    if (rc == AG_MTRACKW_GONE) {
                        OS_DIAG_TRACE(1, "%s: file loop function requested to exit", kFn);
                        // This return bypasses the clean-up after the inner loop, so it closes the
                        // session and then the handle itself.
                        OS_COMM_sess_close(session);
                        OS_COMM_shut(handle);
                        return AG_MTRACKW_GONE;
                    }
                    if (rc != 1 && rc != AG_WATCH_NOTHING_TO_DO) {
                        OS_DIAG_trace("Waiting for %s seconds ...", retry);
                        OS_TIME_sleep(positive(retry));
                    }
                    rc = AG_MTRACKW_receive_event(wait, retry, handle, session);
                    if (rc == AG_MTRACKW_GONE) {
                        OS_DIAG_TRACE(1, "%s: receive event function requested to exit", kFn);
                        OS_COMM_sess_close(session);
                        OS_COMM_shut(handle);
                        return AG_MTRACKW_GONE;
                    }
                    if (rc == 2) {
                        OS_DIAG_trace("Waiting for %s seconds ...", retry);
                        OS_TIME_sleep(positive(retry));
                    }
                    AG_ATTACH_find_disconnect(0);
                    OS_DIAG_TRACE(1, "%s: time out expired. return to loop", kFn);
                }
                // Runs only when the session was opened; the handle below is shut in either case
                // once the connection stood.
                OS_COMM_sess_close(session);
            }
            OS_COMM_shut(handle);
        }
        // Tested before the sleep, so a shutdown does not wait for the reconnect delay.
        if (OS_PROC_is_shutdown() != 0) return 1;
        if (attempt > max_count) return 1;
        OS_TIME_sleep(sleep_s);
        ++attempt;
    }
}

// The name is the first text sent on the new connection. The multi-tracker takes the worker number
// from it and activates the pending entry with that number, so this must come before the first
// receive.
int AG_MTRACKW_identify(const char* name, OS_EVENT_CONNECTION* connection) {
    OS_EVENT_use_connection_socket(connection);
    return OS_EVENT_send_on_connection(connection, name);
}

// The orderly end of a worker that got as far as its loop. Function statistics are written and the
// connections closed before the stop is logged.
int AG_MTRACKW_shutdown() {
    static const char* const kFn = "AG_MTRACKW_shutdown";
    OS_DIAG_trace("%s: Shutdown requested.", kFn);
    GM_MEASURE_write_all_func_stats();
    OS_EVENT_close_connection(AG_MTRACKW_connection());
    AG_ATTACH_find_disconnect(1);
    AG_MAIN_write_agent_stop_msg_to_daily_log(ag_mtrackw_name());
    OS_PROC_clear_thread_start_time();
    OS_DIAG_trace("%s: Shutdown completed.", kFn);
    return 1;
}

// Starts the worker, connects it to the multi-tracker and runs one of the two loops until shutdown
// or loss of that connection. The process and its identity come first, because the failure reports
// need the name; the event connection comes last, so the multi-tracker does not activate a worker
// that could still fail on its parameters.
int AG_MTRACKW_loop(int argc, char** argv) {
    static const char* const kFn = "AG_MTRACKW_loop";
    OS_PROC_set_thread_start_time();
    char value[2048] = "";
    const int found = AG_GENERAL_find_param(argc, argv, "ATW_NAME", value, true);
    // A stand-by name, so that the process can be initialised and a missing parameter reported
    // under some name.
    char name[AG_MTRACKW_NAME_SIZE] = "ATWRK";
    if (found == 1 && value[0] != '\0') std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), value);
    const int init = OS_PROC_init(name, argc, argv);
    // Returned directly, without a daily log entry, because the process is not set up yet.
    if (init != 1) return init;
    AG_MTRACKW_set_identity(name, OS_PROC_get_pid_string());
    AG_MAIN_write_agent_start_msg_to_daily_log(ag_mtrackw_name(), "");
    OS_DIAG_trace("%s", kFn);
    char reason[128];
    // A keyword given without a value is told apart from one that is absent, so that the message
    // names the actual mistake.
    if (found == 4 || (found == 1 && value[0] == '\0')) {
        std::snprintf(reason, sizeof reason, "No value found for parameter %s", "ATW_NAME");
        start_failed(kFn, reason);
    }
    if (found != 1) {
        std::snprintf(reason, sizeof reason, "keyword %s is missing", "ATW_NAME");
        start_failed(kFn, reason);
    }
    // A relative path, so the worker must be started with the agent's directory as its current
    // one.
    if (OS_FILE_is_directory(".\\LOCKS") != 1) start_failed(kFn, "Directory .\\LOCKS not found");

    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT);
    AG_watch_set_debug_levels();
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    OS_EVENT_CONNECTION* connection = AG_MTRACKW_connection();
    // Put into a defined state before opening, since the later exit paths close this same
    // connection.
    OS_EVENT_reset_connection(connection);
    // Taken once and passed to both loops, so a change of mode does not restart the reset
    // interval.
    const std::int64_t start = now_seconds();
    AG_ATTACH_find_init();
    AG_watch_ecf_cache_init();
    int rc = OS_EVENT_open_connection(connection);
    if (rc != 1) {
        OS_DIAG_trace("%s - %s", kFn, "Could not open connection to the tracker.");
        OS_PROC_start_failed("the event connection to the multi-tracker (TRACKER_EVENT_PORT of the table CONFIG) "
                             "cannot be opened: does the multi-tracker of this agent instance run?");
        AG_MAIN_write_agent_start_failed_msg_to_daily_log(ag_mtrackw_name(), "Could not open connection to the tracker.");
        return rc;
    }
    rc = AG_MTRACKW_identify(ag_mtrackw_name(), connection);
    if (rc != 1) {
        OS_DIAG_trace("%s - %s", kFn, "Could not identify tracker-worker.");
        OS_PROC_start_failed("the multi-tracker did not take the worker %s on its event connection "
                             "(TRACKER_EVENT_PORT of the table CONFIG)",
                             ag_mtrackw_name());
        AG_MAIN_write_agent_start_failed_msg_to_daily_log(ag_mtrackw_name(), "Could not identify tracker-worker.");
        // AG_MTRACKW_shutdown is not reached from here, so the opened connection is closed on the
        // spot.
        OS_EVENT_close_connection(connection);
        return rc;
    }
    ag_mtrackw_request_print(false);
    rc = 1;
    while (OS_PROC_is_shutdown() == 0) {
        // Loaded at each turn, so a loop that returned because the mode changed is followed by the
        // loop for the new mode.
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT);
        char mode[64];
        if (!config("PERSISTENT_CONNECTION", mode, sizeof mode)) exit_no_mode(kFn);
        // Persistent needs both JAVA_AR starting with N and a mode other than exactly "N": JAVA_AR
        // "N" with mode "Y" gives the persistent loop, and any other JAVA_AR gives the transient
        // one.
        rc = java_ar_is_n() && std::strcmp(mode, "N") != 0 ? AG_MTRACKW_loop_persistent(&handle, &session, start)
                                                            : AG_MTRACKW_loop_transient(&handle, &session, start);
        // A 1 means choose again, or stop if shutdown is set; anything else, such as
        // AG_MTRACKW_GONE, ends the worker and becomes its return value.
        if (rc != 1) {
            OS_DIAG_TRACE(1, "%s: exiting from inner loop", kFn);
            break;
        }
    }
    AG_MTRACKW_shutdown();
    return rc;
}
