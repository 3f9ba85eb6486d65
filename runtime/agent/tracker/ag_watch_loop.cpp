// The tracker process and its two loops.
#include "runtime/agent/tracker/ag_watch_loop.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/util/ag_process_log.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"

namespace {

constexpr const char* kName = "AG_WATCH_loop";
constexpr int kLockKey = 1;
constexpr int kLockCount = 10;
// Ten characters and the NUL, the same cut as the "%.10s" in AG_watch_get_timeouts. Every wait
// buffer handed to that function must be this large.
constexpr std::size_t kWaitText = 11;

// The time of the last watchdog step and the session time-out last set on the tracker's handle.
std::int64_t g_last_watchdog = 0;
// Also the least number of seconds between two watchdog steps. It stays 0 until a persistent
// connection is made, so until then watchdog_step holds nothing back.
int g_handle_timeout = 0;

std::int64_t now_seconds() {
    std::int64_t t = 0;
    GM_TIME_now(&t);
    return t;
}

void rtrim(char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && (s[n - 1] == ' ' || s[n - 1] == '\t')) s[--n] = '\0';
}

// The buffer is emptied before the lookup, so a caller that ignores the result, as AG_WATCH_loop
// does for MULTITRACK_ENABLED, starts from an empty string.
bool config(const char* key, char* value, std::size_t size) {
    value[0] = '\0';
    return GM_PARAM_get_sized("CONFIG", key, value, size) == 1;
}

// A non-negative number, else -1.
int non_negative(const char* text) {
    if (text[0] == '\0') return -1;
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // Only leading digits count: "12abc" gives 12, while "abc" and "-3" give -1. The upper limit
    // keeps the cast within int and also catches the value strtol returns on overflow.
    if (end == text || v < 0 || v > 1000000000L) return -1;
    return static_cast<int>(v);
}

// A number above 0, else 0.
int positive(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    // 0 stands for every unusable text, so a plain "0" cannot be told from garbage; callers put
    // their own default in its place.
    if (end == text || v <= 0 || v > 1000000000L) return 0;
    return static_cast<int>(v);
}

// stop_msg says whether the daily log gets the stop line too: AG_WATCH_loop asks for it, the calls
// from inside the two loops do not.
[[noreturn]] void exit_no_mode(const char* fn, bool stop_msg) {
    OS_DIAG_trace("%s - can't get persistent connection mode from configuration", fn);
    if (stop_msg) AG_MAIN_write_agent_stop_msg_to_daily_log("AT");
    OS_PROC_exit(1);
    std::exit(OS_PROC_exit_status(1));   // OS_PROC_exit returns inside a program's own start-up
}

// JAVA_AR (missing counts as "Y") beginning with N.
bool java_ar_is_n() {
    char v[64];
    if (!config("JAVA_AR", v, sizeof v)) return false;
    return v[0] == 'N';
}

// The watchdog step of both loops: false when the reset interval has passed (shutdown is set).
bool watchdog_step(std::int64_t start, int reset_hours, bool persistent) {
    static const char* const kFn = persistent ? "AG_watch_loop_persistent" : "AG_watch_loop_transient";
    const std::int64_t now = now_seconds();
    // With a time-out of 60 and the last step at 1000, a call at 1059 does nothing and one at 1060
    // goes on. The reset interval is tested only past this point, so it can be noticed up to one
    // time-out late.
    if (now - g_last_watchdog < g_handle_timeout) return true;
    char age[80] = "";
    GM_TIME_elapsed_str(start, age);
    char since[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, start, since);
    OS_DIAG_TRACE(2, persistent ? "%s: Tracker process has been running for %s since %s"
                                : "%s: Tracker has been up for %s since %s",
                  kFn, age, since);
    // An interval of 0 or less switches the reset off. With 24 hours the limit is 86,400 seconds
    // and must be exceeded; the widening cast keeps a large setting from overflowing int.
    if (reset_hours > 0) {
        if (now - start > static_cast<std::int64_t>(reset_hours) * 3600) {
            OS_DIAG_TRACE(1, "%s: tracker reset interval of %d hours has elapsed. Exiting.", kFn, reset_hours);
            // The return value ends only the inner loop; the shutdown flag is what keeps
            // AG_WATCH_loop from entering it again.
            OS_PROC_set_shutdown(1);
            return false;
        }
        OS_DIAG_TRACE(4, "%s: tracker reset interval is set to %d hours.", kFn, reset_hours);
    }
    AG_watch_watchdog(now);
    g_last_watchdog = now;
    return true;
}

// One tracking pass and the pause after a failing one: 49 on a lock failure, else 1.
int tracking_pass(const char* fn, const char* retry_wait, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    const int rc = AG_watch_file_loop(handle, session);
    if (rc == AG_WATCH_LOCK_FAILED) {
        OS_DIAG_TRACE(1, "%s: failed in file loop", fn);
        return AG_WATCH_LOCK_FAILED;
    }
    // Finding nothing to do is a normal pass and goes on without a pause. Other results wait and
    // still return 1, so a lock failure is the only outcome that ends the loops.
    if (rc != 1 && rc != AG_WATCH_NOTHING_TO_DO) {
        OS_DIAG_TRACE(4, "Waiting for %s seconds ...", retry_wait);
        OS_TIME_sleep(positive(retry_wait));
    }
    return 1;
}

}  // namespace

// ATDBGLVL goes first, and DBGLVL is read only when it is missing or unusable: "x" and "3" give 3,
// but "0" and "3" give 0, since 0 is a valid level. Without a usable value the level is 0, and the
// buffered level is 5.
void AG_watch_set_debug_levels() {
    char v[64];
    int level = -1;
    if (config("ATDBGLVL", v, sizeof v)) level = non_negative(v);
    if (level < 0 && config("DBGLVL", v, sizeof v)) level = non_negative(v);
    if (level < 0) {
        OS_DIAG_trace("%s: can't find debug level in configuration.", "AG_watch_set_debug_levels");
        level = 0;
    }
    OS_DIAG_set_debug_level(level);
    int buffered = config("BUFFERED_DBGLVL", v, sizeof v) ? non_negative(v) : -1;
    OS_DIAG_set_buffered_level(buffered < 0 ? 5 : buffered);
}

// Only raises the flag: a loop leaves when it next tests it, after the step it is in.
void AG_watch_request_shutdown() {
    OS_DIAG_TRACE(1, "TRACKER Shutdown requested");
    OS_PROC_set_shutdown(1);
}

// Both texts are always filled, with the defaults when the setting is missing or not above 0. A
// missing reset interval gives 0, which watchdog_step takes as no reset.
void AG_watch_get_timeouts(char* event_wait, char* retry_wait, int* reset_hours) {
    static const char* const kFn = "AG_watch_get_timeouts";
    char v[64];
    const struct {
        const char* key;
        const char* fallback;
        char* out;
    } waits[] = {{"EVENT_TIMEOUT", "30", event_wait}, {"RETRY_TIMEOUT", "2", retry_wait}};
    for (const auto& w : waits) {
        if (!config(w.key, v, sizeof v) || positive(v) == 0) {
            OS_DIAG_trace("%s: Missing or corrupted value for parameter '%s' using default value '%s'", kFn, w.key,
                          w.fallback);
            std::snprintf(w.out, kWaitText, "%s", w.fallback);
        } else {
            // The text is copied as configured, not the parsed number: "45  " passes the test as
            // 45, is copied with its blanks, and loses them in the trim below.
            std::snprintf(w.out, kWaitText, "%.10s", v);
        }
        rtrim(w.out);
    }
    *reset_hours = config("TRACKER_RESET_INTERVAL", v, sizeof v) ? std::atoi(v) : 0;
}

// When the load does not return 1 the result is kNone and the caller's waits and reset interval
// are left as they were, so they must be filled before the first call. Otherwise they are all read
// anew. no_mode is called when the connection mode is missing and must not return.
AG_WATCH_CONFIG_CHANGE AG_watch_reload_config(const char* fn, char* event_wait, char* retry_wait, int* reset_hours,
                                              void (*no_mode)(const char* fn)) {
    if (GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT) != 1) return AG_WATCH_CONFIG_CHANGE::kNone;
    AG_watch_set_debug_levels();
    AG_watch_get_timeouts(event_wait, retry_wait, reset_hours);
    char mode[64];
    if (!config("PERSISTENT_CONNECTION", mode, sizeof mode)) {
        no_mode(fn);
        std::exit(1);   // no_mode does not return
    }
    const bool java_n = java_ar_is_n();
    // The result names the mode the settings now ask for, not that it differs from the running
    // one. JAVA_AR N with mode Y is persistent; JAVA_AR other than N, or mode N, is transient;
    // JAVA_AR N with another mode text, such as "X", is kOther.
    if (java_n && std::strcmp(mode, "Y") == 0) return AG_WATCH_CONFIG_CHANGE::kToPersistent;
    if (!java_n || std::strcmp(mode, "N") == 0) return AG_WATCH_CONFIG_CHANGE::kToTransient;
    return AG_WATCH_CONFIG_CHANGE::kOther;
}

namespace {

// Fits exit_no_mode to the one-argument callback that AG_watch_reload_config takes.
[[noreturn]] void exit_no_mode_in_loop(const char* fn) { exit_no_mode(fn, false); }

}  // namespace

// Returns 1 on shutdown or when the settings ask for persistent mode, after which AG_WATCH_loop
// chooses the loop again; AG_WATCH_LOCK_FAILED makes it stop the tracker.
int AG_watch_loop_transient(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start) {
    static const char* const kFn = "AG_watch_loop_transient";
    char wait[kWaitText];
    char retry[kWaitText];
    int reset_hours = 0;
    // Needed before the loop: a reload that returns kNone leaves these buffers unwritten.
    AG_watch_get_timeouts(wait, retry, &reset_hours);
    while (OS_PROC_is_shutdown() == 0) {
        if (AG_watch_reload_config(kFn, wait, retry, &reset_hours, exit_no_mode_in_loop) ==
            AG_WATCH_CONFIG_CHANGE::kToPersistent) {
            OS_DIAG_TRACE(1, "%s: Mode changed to work with AR", kFn);
            return 1;
        }
        if (!watchdog_step(start, reset_hours, false)) break;
        if (tracking_pass(kFn, retry, handle, session) == AG_WATCH_LOCK_FAILED) return AG_WATCH_LOCK_FAILED;
        AG_ATTACH_find_disconnect(0);
        // Only a lock failure matters here; whatever else the wait ends with, the next round
        // begins with the settings again.
        if (AG_watch_receive_event(wait, retry, handle, session) == AG_WATCH_LOCK_FAILED) {
            OS_DIAG_trace("%s: failed in receive event", kFn);
            return AG_WATCH_LOCK_FAILED;
        }
        OS_DIAG_TRACE(1, "%s: time out expired. return to loop", kFn);
    }
    return 1;
}

namespace {

// The settings the current connection was made with, kept as text so that session_loop can compare
// them with reloaded ones. The comparison is by characters: "7000" and "07000" count as different
// ports.
struct Persistent {
    char port[64];
    char timeout[64];
};

// The session loop: 49 on a lock failure; 2 when persistent mode was switched off; else 1.
int session_loop(Persistent* connected, std::int64_t start, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    static const char* const kFn = "AG_watch_loop_persistent";
    char wait[kWaitText];
    char retry[kWaitText];
    int reset_hours = 0;
    AG_watch_get_timeouts(wait, retry, &reset_hours);
    while (OS_PROC_is_shutdown() == 0) {
        const AG_WATCH_CONFIG_CHANGE change =
            AG_watch_reload_config(kFn, wait, retry, &reset_hours, exit_no_mode_in_loop);
        // 2 rather than 1 tells the caller to give up reconnecting, so that AG_WATCH_loop can
        // start the transient loop.
        if (change == AG_WATCH_CONFIG_CHANGE::kToTransient) {
            OS_DIAG_TRACE(1, "%s: persistent connection mode was set to 'N'", kFn);
            return 2;
        }
        // The settings were reloaded and the mode still stands. A changed port or time-out returns
        // 1, and the caller closes this connection and makes one with the new values; a missing
        // time-out keeps the connection, a missing port shuts the tracker down.
        if (change != AG_WATCH_CONFIG_CHANGE::kNone) {
            char v[64];
            if (!config("AR_AT_COMM_PORT", v, sizeof v)) {
                AG_watch_request_shutdown();
                return 1;
            }
            if (std::strcmp(v, connected->port) != 0) return 1;
            if (config("TCP_IP_TIMEOUT", v, sizeof v) && std::strcmp(v, connected->timeout) != 0) return 1;
        }
        // Tested before the pass, so that a dropped connection goes back to the caller for a new
        // one instead of being used for tracking.
        if (OS_COMM_is_connection_alive(handle) != 1) return 1;
        if (!watchdog_step(start, reset_hours, true)) return 1;
        if (tracking_pass(kFn, retry, handle, session) == AG_WATCH_LOCK_FAILED) return AG_WATCH_LOCK_FAILED;
        if (AG_watch_receive_event(wait, retry, handle, session) == AG_WATCH_LOCK_FAILED) {
            OS_DIAG_trace("%s: failed in receive event", kFn);
            return AG_WATCH_LOCK_FAILED;
        }
        AG_ATTACH_find_disconnect(0);
        OS_DIAG_TRACE(1, "%s: time out expired. return to loop", kFn);
    }
    return 1;
}

}  // namespace

// Connects to the local AR port, runs session_loop on the connection and connects again when that
// returns 1. Running out of attempts also returns 1: unless shutdown is set, AG_WATCH_loop then
// checks the mode and calls in again with a fresh count.
int AG_watch_loop_persistent(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start) {
    static const char* const kFn = "AG_watch_loop_persistent";
    char v[64];
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT);
    char wait[kWaitText];
    char retry[kWaitText];
    int reset_hours = 0;
    AG_watch_get_timeouts(wait, retry, &reset_hours);
    int max_count = config("COMMRETCNT", v, sizeof v) ? std::atoi(v) : 1;
    Persistent connected{};
    bool have_port = config("AR_AT_COMM_PORT", connected.port, sizeof connected.port);
    // The limit is inclusive and read again each round: with COMMRETCNT 3 and no connection made,
    // counts 0 to 3 give four attempts.
    for (int count = 0; count <= max_count; ++count) {
        if (count <= max_count) {
            max_count = config("COMMRETCNT", v, sizeof v) ? std::atoi(v) : 1;
        }
        int sleep_s = config("COMMRETSLP", v, sizeof v) ? std::atoi(v) : 1;
        OS_DIAG_TRACE(4, "Connect attempt: %d", count);
        // Reached with no port at the start, or when the reread after a failed connection or an
        // ended session found none.
        if (!have_port) {
            OS_DIAG_trace("Unable to get AR port. shutting down.");
            AG_watch_request_shutdown();
            return 1;
        }
        if (!config("TCP_IP_TIMEOUT", connected.timeout, sizeof connected.timeout)) {
            OS_DIAG_trace("Unable to get TCP/IP timeout, using default: '%s'", "60");
            std::snprintf(connected.timeout, sizeof connected.timeout, "60");
        }
        char port[64];
        // OS_COMM_init gets a copy, so connected.port remains the text session_loop compares with,
        // whatever the call does to its argument.
        std::snprintf(port, sizeof port, "%s", connected.port);
        *handle = OS_COMM_HANDLE{};
        if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port, handle) != 1) {
            if (count >= max_count - 1) OS_DIAG_trace("Connection to AR could not be established.");
            OS_DIAG_TRACE(4, "Retry get AR port after connection failure");
            // The port may have been changed since the last load, so the next attempt uses the
            // value read here.
            GM_PARAM_load("CONFIG", GM_PARAM_LOAD_CHECK_AUDIT);
            have_port = config("AR_AT_COMM_PORT", connected.port, sizeof connected.port);
            if (!have_port) OS_DIAG_TRACE(1, "%s - failed to get %s from %s", kFn, "AR_AT_COMM_PORT", "CONFIG");
        } else {
            // An unusable time-out text becomes 60 here, so the watchdog spacing is never 0 while
            // connected.
            g_handle_timeout = positive(connected.timeout) > 0 ? positive(connected.timeout) : 60;
            // Reset as soon as the connection stands, even if the session then fails to open. The
            // loop's increment follows, so the next attempt is number 1.
            count = 0;
            if (OS_COMM_sess_open(handle, session) != 1) {
                OS_DIAG_trace("Connection session to AR could not be opened.");
            } else {
                const int rc = session_loop(&connected, start, handle, session);
                if (rc == AG_WATCH_LOCK_FAILED) return rc;
                OS_COMM_sess_close(session);
                // Put past the limit instead of returning, so that the connection is still shut
                // below before the loop ends.
                if (rc == 2) count = max_count + 1;
            }
            OS_COMM_shut(handle);
            // session_loop may have ended because the port changed; the next attempt must use the
            // new one.
            have_port = config("AR_AT_COMM_PORT", connected.port, sizeof connected.port);
        }
        // Tested before the pause, so a shutdown does not wait out COMMRETSLP.
        if (OS_PROC_is_shutdown() != 0) return 1;
        OS_TIME_sleep(sleep_s);
        if (count > max_count) break;
    }
    return 1;
}

// Prepares the process, then alternates between the two loops until shutdown or a lock failure.
// The order matters: settings before debug levels and delay, and the tracking lock before either
// loop runs.
int AG_WATCH_loop(int argc, char** argv) {
    OS_PROC_set_thread_start_time();
    const int init = OS_PROC_init("AT", argc, argv);
    if (init != 1) return init;
    AG_DSECT_AGENT_HOOKS agent_hooks{};
    // The hooks structure lives in this frame, which lasts as long as the loops called from here.
    agent_hooks.validate_appltype = ag_watch_validate_appltype;
    AG_DSECT_set_agent_hooks(&agent_hooks);
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    AG_watch_set_debug_levels();
    char v[64];
    // A missing, unusable or zero delay becomes 5 seconds, so start-up always pauses.
    int delay = config("TRACKER_STARTUP_DELAY", v, sizeof v) ? positive(v) : 0;
    if (delay <= 0) delay = 5;
    OS_DIAG_TRACE(3, "%s: Tracker startup is delaying by %d seconds", kName, delay);
    OS_TIME_sleep(delay);

    // Loaded a second time so that settings changed during the delay are the ones used.
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    char multi[64];
    config("MULTITRACK_ENABLED", multi, sizeof multi);
    char extra[160];
    std::snprintf(extra, sizeof extra, ", %s %s", "MULTITRACK_ENABLED", multi);
    AG_MAIN_write_agent_start_msg_to_daily_log("AT", extra);
    // Multitrack takes over here, before the lock and the caches below are set up; a missing
    // setting leaves multi empty and goes on with the loops of this file.
    if (std::strcmp(multi, "Y") == 0) return AG_MTRACK_loop(argc, argv);

    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    const std::int64_t start = now_seconds();
    g_last_watchdog = 0;
    g_handle_timeout = 0;

    char lock_name[OS_IPC_LOCK_NAME_SIZE];
    if (OS_IPC_sem_make_name2("AT", lock_name, kLockKey) != 1) {
        const char* reason = "AG_WATCH_loop: Unable to create synchronization semaphore file name";
        OS_DIAG_trace("%s", reason);
        OS_PROC_start_failed("%s", reason);
        AG_MAIN_write_agent_start_failed_msg_to_daily_log("AT", reason);
        OS_PROC_exit(1);
        return 1;
    }
    OS_DIAG_TRACE(4, "AG_WATCH_loop: Tracking semaphore name - %s", lock_name);
    void* lock = nullptr;
    if (ag_watch_sem_create(&lock, lock_name, kLockCount, kLockKey) != 1) {
        const char* reason = "AG_WATCH_loop: Unable to create synchronization semaphore";
        OS_DIAG_trace("%s", reason);
        OS_PROC_start_failed("%s", reason);
        AG_MAIN_write_agent_start_failed_msg_to_daily_log("AT", reason);
        // A failed creation can still leave a handle behind; it is removed before leaving.
        if (lock != nullptr) OS_IPC_sem_remove2(lock, lock_name);
        OS_DIAG_trace("AG_WATCH_loop: Exiting");
        OS_PROC_exit(1);
        return 1;
    }
    OS_IPC_sem_init2(lock_name, lock);
    // Must come before the loops, whose passes report AG_WATCH_LOCK_FAILED when locking fails.
    AG_watch_set_tracking_lock(lock);

    AG_ATTACH_find_init();
    AG_watch_ecf_cache_init();

    while (OS_PROC_is_shutdown() == 0) {
        char mode[64];
        if (!config("PERSISTENT_CONNECTION", mode, sizeof mode)) {
            OS_PROC_start_failed("the setting PERSISTENT_CONNECTION is missing from the table CONFIG "
                                 "(DATA\\CONFIG.dat of the agent directory %s)",
                                 OS_PROC_get_prod_dir());
            // The start line is already in the daily log, so this exit writes the matching stop
            // line.
            exit_no_mode(kName, true);
        }
        AG_watch_watchdog(now_seconds());
        // With JAVA_AR N, any mode text but exactly "N" runs the persistent loop, so "X" does as
        // well; session_loop likewise stays connected on kOther.
        const int rc = java_ar_is_n() && std::strcmp(mode, "N") != 0
                           ? AG_watch_loop_persistent(&handle, &session, start)
                           : AG_watch_loop_transient(&handle, &session, start);
        // Both loops return 1 for shutdown and for a change of mode; what remains is the lock
        // failure, which ends the tracker.
        if (rc != 1) {
            OS_DIAG_TRACE(1, "%s: failure in inner loop. exiting.", kName);
            break;
        }
    }
    AG_ATTACH_find_disconnect(1);
    // The tracking code lets go of the lock before the semaphore is removed, so it never holds a
    // pointer to a removed one.
    AG_watch_set_tracking_lock(nullptr);
    OS_IPC_sem_remove2(lock, lock_name);
    AG_MAIN_write_agent_stop_msg_to_daily_log("AT");
    OS_DIAG_trace("%s: exiting.", kName);
    OS_PROC_clear_thread_start_time();
    OS_PROC_exit(0);
    return 0;
}
