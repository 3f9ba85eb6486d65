// The tracker's watchdog over the agent's other daemons, and the maintenance it runs where the
// agent directory lies on NFS: the NFS clock check, the I/O check and the daily-log merge.
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/services/ag_alive.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

const AG_WATCH_LOOP_HOOKS kDefaults{OS_IPC_sem_create2, OS_PROC_get_nfs_clock_diff, OS_PROC_is_agent_dir_on_nfs,
                                    AG_ALERT_send_xalert_to_server, OS_PROC_merge_dailylog};
// The environment calls of the watchdog go through this copy, which AG_watch_set_loop_hooks
// changes member by member.
AG_WATCH_LOOP_HOOKS g_hooks = kDefaults;

// The time marks of the process (0 = none yet).
std::int64_t g_last_nfs_check = 0;
// Also set back to 0 by a measurement within the limit, see ag_watch_report_io.
std::int64_t g_last_io_alert = 0;
std::int64_t g_last_merge = 0;

constexpr const char* kIoFile = "TEMP\\io_bench_mark.txt";
constexpr int kIoLine = 2047;

// The fallback applies only when the lookup fails; an entry that is found but empty gives an empty
// string. Callers may still read its [0], which std::string defines as '\0'.
std::string value(const char* table, const char* key, const char* fallback, bool upper = false) {
    char v[GM_PARAM_DLIST_ENTRY_MAX + 1] = "";
    std::string out = GM_PARAM_get_sized(table, key, v, sizeof v) == 1 ? v : fallback;
    if (upper) {
        for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    return out;
}

// Leading digits are enough: "30x" gives 30, while "x30" gives the fallback. Negative numbers pass
// through, so a caller that cannot use them must check.
int number(const char* key, int fallback) {
    const std::string v = value("CONFIG", key, "");
    if (v.empty()) return fallback;
    char* end = nullptr;
    const long n = std::strtol(v.c_str(), &end, 10);
    return end == v.c_str() ? fallback : static_cast<int>(n);
}

std::int64_t now_seconds() {
    std::int64_t t = 0;
    GM_TIME_now(&t);
    return t;
}

// Starts a daemon unless it runs; "0040" when started, the life check when it already ran.
int start_daemon(int type, const char* shown) {
    const int rc = OS_PROC_start_process(type);
    if (rc == 1) {
        GM_LOG_write_msg("0040", "AT", shown);
    } else if (rc == 24) {
        AG_TRACE_check_alive(type);
    }
    // The code is handed back so that the caller can tell a fresh start (1) from a daemon that
    // already ran.
    return rc;
}

std::int64_t elapsed_ms(const GM_TIME_stamp& from) { return GM_TIME_elapsed_ms(&from); }

}  // namespace

// Each call sets all five hooks. A null member, or a null hooks pointer, brings back the default,
// so a replacement from an earlier call does not survive unless it is passed again.
void AG_watch_set_loop_hooks(const AG_WATCH_LOOP_HOOKS* hooks) {
    const AG_WATCH_LOOP_HOOKS h = hooks != nullptr ? *hooks : AG_WATCH_LOOP_HOOKS{};
    g_hooks.sem_create = h.sem_create != nullptr ? h.sem_create : kDefaults.sem_create;
    g_hooks.nfs_clock_diff = h.nfs_clock_diff != nullptr ? h.nfs_clock_diff : kDefaults.nfs_clock_diff;
    g_hooks.is_agent_dir_on_nfs = h.is_agent_dir_on_nfs != nullptr ? h.is_agent_dir_on_nfs : kDefaults.is_agent_dir_on_nfs;
    g_hooks.send_alert = h.send_alert != nullptr ? h.send_alert : kDefaults.send_alert;
    g_hooks.merge_dailylog = h.merge_dailylog != nullptr ? h.merge_dailylog : kDefaults.merge_dailylog;
}

// With the marks at 0, the next clock check, slow-I/O alert and merge do not wait for their
// intervals.
void AG_watch_reset_marks() {
    g_last_nfs_check = 0;
    g_last_io_alert = 0;
    g_last_merge = 0;
}

int ag_watch_sem_create(void** lock, const char* name, int count, int key) {
    return g_hooks.sem_create(lock, name, count, key);
}

int ag_watch_send_alert(const char* category, int id, const char* message) {
    return g_hooks.send_alert("QRN_AGENT", category, id, "S", message, 1);
}

// One watchdog round. It returns 1 in every case, so a daemon that did not start shows only in the
// logs and is tried again in the next round.
int AG_watch_watchdog(std::int64_t now) {
    static const char* const kFn = "AG_watch_watchdog";
    if (GM_PARAM_is_watchdog_on() != 1) return 1;
    AG_TRACE_set_alive(OS_PROC_TYPE_TRACKER);
    start_daemon(OS_PROC_TYPE_LISTENER, "AG");
    start_daemon(OS_PROC_TYPE_AGENT_JAVA, "AGJ");
    // The router is started only if both settings ask for it, since && stops before start_daemon
    // otherwise. The connection mode must be the single letter: "y" passes through the
    // upper-casing, "YES" does not.
    if (value("CONFIG", "JAVA_AR", "Y")[0] == 'N' && value("CONFIG", "PERSISTENT_CONNECTION", "Y", true) == "Y" &&
        start_daemon(OS_PROC_TYPE_ROUTER, "AR") == 1) {
        OS_DIAG_TRACE(4, "%s - AR started", kFn);
    }
    // The clock check and the merge keep their own intervals, but the I/O check runs in each round
    // that gets here.
    if (g_hooks.is_agent_dir_on_nfs() == 1) {
        ag_watch_check_NFS_clock_difference(now);
        AG_WATCH_merge_dailylog(0);
        ag_watch_check_io_performance();
    }
    // RHCONF is loaded before its two values are read below.
    GM_PARAM_load("RHCONF", GM_PARAM_LOAD_NOFORCE);
    const std::string java_rh = value("RHCONF", "JAVA_RH", "Y", true);
    const std::string upgrade = value("RHCONF", "JAVA_RH_UPGRADE", "N", true);
    const std::string upload = value("CONFIG", "UPLOAD_REMOTE_UTILS", "DISABLE", true);
    // With none of the three values configured nothing starts, because upload is then "DISABLE".
    // Upload "Y" still needs either an upgrade of "Y" or a JAVA_RH of "N".
    if ((upgrade == "Y" || java_rh == "N") && upload == "Y" && OS_PROC_start_process(OS_PROC_TYPE_QRNRU) == 1) {
        GM_LOG_write_msg("0040", "AT", "RL");
        OS_DIAG_trace("%s - RL started", kFn);
    }
    return 1;
}

void ag_watch_check_NFS_clock_difference(std::int64_t now) {
    static const char* const kFn = "ag_watch_check_NFS_clock_difference";
    int minutes = number("CHECK_NFS_CLOCK", 120);
    if (minutes < 0) minutes = 120;
    if (minutes == 0) {
        OS_DIAG_trace("%s: This check is disabled", kFn);
        return;
    }
    // At the default of 120 minutes the limit is 7200 seconds: a call exactly 7200 seconds after
    // the last check is still too early, one at 7201 runs. A mark of 0 runs at once.
    if (g_last_nfs_check != 0 && now - g_last_nfs_check <= static_cast<std::int64_t>(minutes) * 60) {
        OS_DIAG_TRACE(4, "%s: Time for check not yet arrived", kFn);
        return;
    }
    // The mark is set before measuring, so a failed measurement also waits the full interval
    // before the next try.
    g_last_nfs_check = now;
    const int diff = g_hooks.nfs_clock_diff();
    if (diff < 0) {
        OS_DIAG_trace("%s: Failed to calculate time difference between NFS client and server", kFn);
    } else if (diff > number("NFS_CLOCK_TOLERANCE", 20)) {
        // With the default tolerance, a difference of 20 seconds is accepted and 21 is reported.
        char text[256];
        std::snprintf(text, sizeof text,
                      "Clocks on NFS client and server differ by %d seconds. These clocks should be synchronized "
                      "for correct Agent functioning.",
                      diff);
        OS_DIAG_trace("%s: %s", kFn, text);
        ag_watch_send_alert("NFS_clock_discrepancy", 601, text);
        GM_LOG_write_msg("0009", text);
    } else {
        OS_DIAG_TRACE(4, "%s: Clocks on NFS client and server are synchronized", kFn);
    }
}

// Judges the three times by the slowest alone. The comparisons are strict, so on a tie write wins
// over read and both win over open: open 300, write 150, read 150 reports an open of 300.
void ag_watch_report_io(long open_ms, long write_ms, long read_ms, const char* path) {
    const char* op = "write";
    long slowest = write_ms;
    if (read_ms > slowest) {
        op = "read";
        slowest = read_ms;
    }
    if (open_ms > slowest) {
        op = "open";
        slowest = open_ms;
    }
    if (slowest <= number("IO_DURATION_MILLI", 200)) {
        // An acceptable measurement ends the slow phase, so the next very slow one raises an alert
        // without waiting out IO_ALERT_INTERVAL.
        g_last_io_alert = 0;
        return;
    }
    char text[512];
    std::snprintf(text, sizeof text, "IO is very slow, %s file '%s' took '%lu' milliseconds", op, path,
                  static_cast<unsigned long>(slowest));
    GM_LOG_write_msg("0009", text);
    // With the defaults, 201 to 2000 milliseconds gives only the log line above, and from 2001 an
    // alert may follow.
    if (slowest <= number("XALERT_IO_DURATION_MILLI", 2000)) return;
    const std::int64_t now = now_seconds();
    // The division drops part minutes: 3599 seconds count as 59 and hold the alert back, 3600
    // count as 60 and let it out.
    if (g_last_io_alert != 0 && (now - g_last_io_alert) / 60 < number("IO_ALERT_INTERVAL", 60)) return;
    g_last_io_alert = now;
    std::snprintf(text, sizeof text, "IO is very slow. It took '%lu' milliseconds to %s file",
                  static_cast<unsigned long>(slowest), op);
    ag_watch_send_alert("IO_open_duration", 701, text);
}

// Times one open, write and read of a small scratch file and passes the results to
// ag_watch_report_io. If the first open fails, nothing is reported and the alert mark stays as it
// is.
void ag_watch_check_io_performance() {
    static const char* const kFn = "ag_watch_check_io_performance";
    if (value("CONFIG", "PERFORM_IO_CHECK", "Y")[0] == 'N') return;
    GM_TIME_stamp t{};
    GM_TIME_get_stamp(&t);
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(kIoFile, &file, OS_FILE_TRUNCATE_NOLOCK) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to open file for write '%s'", kFn, kIoFile);
        OS_FILE_delete(kIoFile);
        return;
    }
    const long open_ms = static_cast<long>(elapsed_ms(t));
    static char line[kIoLine + 1];
    std::memset(line, 'C', kIoLine);
    line[kIoLine] = '\0';
    // The stamp is taken again before each step, so each time covers one call and leaves out the
    // memset and the closing of the file.
    GM_TIME_get_stamp(&t);
    OS_FILE_fwrite(line, kIoLine, file);
    const long write_ms = static_cast<long>(elapsed_ms(t));
    OS_FILE_fclose(file);
    // Stays 0 if the file cannot be opened again, so only open and write are then judged.
    long read_ms = 0;
    file = nullptr;
    if (OS_FILE_fopen(kIoFile, &file, OS_FILE_READ_NOLOCK) == 1) {
        char back[kIoLine + 1];
        GM_TIME_get_stamp(&t);
        OS_FILE_fgets(back, sizeof back, file);
        read_ms = static_cast<long>(elapsed_ms(t));
        OS_FILE_fclose(file);
    }
    OS_FILE_delete(kIoFile);
    ag_watch_report_io(open_ms, write_ms, read_ms, kIoFile);
}

void AG_WATCH_merge_dailylog(int force) {
    if (value("CONFIG", "SPLIT_DAILYLOG_JAVA", "N", true)[0] != 'Y') return;
    // A forced merge ignores the interval and leaves the mark alone, so the scheduled merges keep
    // their rhythm.
    if (force != 0) {
        g_hooks.merge_dailylog(force);
        return;
    }
    const std::int64_t now = now_seconds();
    if (g_last_merge != 0 && (now - g_last_merge) / 60 < number("DAILYLOG_MERGE_INTERVAL", 60)) return;
    g_last_merge = now;
    g_hooks.merge_dailylog(force);
}
