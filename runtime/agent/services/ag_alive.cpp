// Life-check files of the agent's listener, tracker and router.
#include "runtime/agent/services/ag_alive.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

// Null stands for the regular sender, AG_ALERT_send_xalert_to_server, which is chosen at the
// moment of an alert.
std::atomic<AG_TRACE_alert_fn> g_alert{nullptr};
// Seconds since the epoch of the last alert about the listener and the tracker; 0 none pending.
std::int64_t g_listener_alert = 0;
std::int64_t g_tracker_alert = 0;

// True when fullname, of OS_FILE_PATH_SIZE bytes, holds the path. Setter and checker both come
// through here, so they agree on the file for a process type.
bool life_check_path(int process_type, char* fullname) {
    char name[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    return OS_FILE_build_filetype(name, process_type, fullname, filename, OS_FILE_TYPE_LIFE_CHECK) == 1;
}

// The fallback covers a missing or empty value. A configured 0 is taken as it is: as a limit it
// reports from the first full minute, as an interval it lets each late check raise an alert.
int config_minutes(const char* fn, const char* key, int fallback) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", key, value) != 1 || value[0] == '\0') {
        OS_DIAG_TRACE(4, "%s: Could not get parameter %s using default value %d", fn, key, fallback);
        return fallback;
    }
    return std::atoi(value);
}

}  // namespace

// Clearing both times makes the next late check raise its alert at once instead of waiting out an
// interval begun earlier.
void AG_TRACE_set_alert_hook_for_test(AG_TRACE_alert_fn fn) {
    g_alert.store(fn);
    g_listener_alert = 0;
    g_tracker_alert = 0;
}

// The sign of life is the file's modification time, which AG_TRACE_check_alive compares with the
// clock. The content does not matter, so the file is opened truncating and closed again.
void AG_TRACE_set_alive(int process_type) {
    static const char* const kFn = "AG_TRACE_set_alive";
    char fullname[OS_FILE_PATH_SIZE] = "";
    if (!life_check_path(process_type, fullname)) return;
    fd_reg* file = nullptr;
    if (OS_FILE_open(&file, fullname, OS_FILE_TRUNCATE_RO_KEY) != 1 || file == nullptr) {
        OS_DIAG_TRACE(4, "%s: Unable to open file for write '%s'", kFn, fullname);
        // With the file gone, the checker stops at its failed stat instead of taking an ageing
        // time for a process that hangs.
        OS_FILE_delete(fullname);
        return;
    }
    OS_FILE_close(file);
    // In these cases reopening the file is not relied on to move its time, so the dates are set
    // explicitly.
    if (OS_PROC_is_agent_dir_on_nfs() == 1 || OS_PROC_alive_file_touch_needed() == 1) {
        OS_FILE_update_file_dates(fullname);
    }
}

// Compares the age of the life-check file with a configured limit in minutes, logs a late process,
// and for the listener and tracker also raises an alert at most once per interval. Without a
// readable file it draws no conclusion.
void AG_TRACE_check_alive(int process_type) {
    static const char* const kFn = "AG_TRACE_check_alive";
    if (process_type == OS_PROC_TYPE_AGENT_JAVA) {
        OS_DIAG_TRACE(4, "%s: Life check for OS_PROC_TYPE_AGENT_JAVA process is not needed", kFn);
        return;
    }
    char fullname[OS_FILE_PATH_SIZE] = "";
    if (!life_check_path(process_type, fullname)) {
        OS_DIAG_TRACE(4, "%s: Failed to get life check file: %s", kFn, fullname);
        return;
    }
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    if (OS_FILE_stat(fullname, &size, &spare, created, modified) != 1) {
        OS_DIAG_TRACE(4, "%s: Failed to get info for file: %s", kFn, fullname);
        return;
    }
    const std::int64_t mtime = GM_TIME_timestamp_to_time(modified, nullptr);
    const std::int64_t now = GM_TIME_time(nullptr);
    if (mtime > now) {
        OS_DIAG_TRACE(4,
                      "%s: file '%s', modified time is greater than system time. Clock was moved backwards, "
                      "skipping current check.",
                      kFn, fullname);
        return;
    }
    // Ages from 3541 to 4199 seconds, about 59 to 70 minutes, are passed over without touching the
    // alert times. A process that stays silent is reported again once its age reaches 4200.
    const std::int64_t age = now - mtime;
    // An hour's jump of the clock (a daylight-saving change) is not a hang.
    if (age > 3540 && age < 4200) return;
    // Rounded down, so with a limit of 3 an age of 239 seconds is 3 minutes and still fine, while
    // 240 seconds is 4 and late.
    const int minutes = static_cast<int>(age / 60);

    const char* key = nullptr;
    const char* label = nullptr;
    // Stays null for the router, whose lateness is logged but raises no alert.
    std::int64_t* last_alert = nullptr;
    switch (process_type) {
        case OS_PROC_TYPE_LISTENER:
            key = "AG_NOT_RESPONDING_TIME", label = "Agent", last_alert = &g_listener_alert;
            break;
        case OS_PROC_TYPE_TRACKER:
            key = "AT_NOT_RESPONDING_TIME", label = "Agent Tracker", last_alert = &g_tracker_alert;
            break;
        case OS_PROC_TYPE_ROUTER:
            key = "AR_NOT_RESPONDING_TIME", label = "Agent Router";
            break;
        default:
            OS_DIAG_TRACE(4, "%s: Unsupported process type: %d", kFn, process_type);
            return;
    }
    const int limit = config_minutes(kFn, key, 3);
    const int interval = config_minutes(kFn, "PROCESS_NOT_RESPONDING_ALERT_INTERVAL", 60);
    if (minutes <= limit) {
        // A process that answers again ends the incident, so its next silence alerts at once.
        if (last_alert != nullptr) *last_alert = 0;
        return;
    }
    char text[256];
    std::snprintf(text, sizeof text, "%s Process is not responding for %d minutes", label, minutes);
    // Written on each late check; only the alert below is held back by the interval.
    GM_LOG_write_msg("0009", text);
    if (last_alert == nullptr) return;
    // With an interval of 60, a process that stays late is alerted again after 3600 seconds. The
    // interval is widened before multiplying so that a large setting does not overflow an int.
    if (*last_alert == 0 || now - *last_alert >= static_cast<std::int64_t>(interval) * 60) {
        *last_alert = now;
        AG_TRACE_alert_fn raise = g_alert.load();
        if (raise == nullptr) raise = AG_ALERT_send_xalert_to_server;
        raise("QRN_AGENT", "Process_not_responding", 501, "S", text, 1);
    }
}
