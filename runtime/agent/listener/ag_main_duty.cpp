// The listener's duty pass and its duty threads.
#include "runtime/agent/listener/ag_main_duty.h"

#include <atomic>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/services/ag_alive.h"
#include "runtime/agent/services/ag_avstat.h"
#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_proc_machine.h"

namespace {

// The process type the watchdog passes to start and stop for the remote utilities, which its
// traces call RL.
constexpr int kProcRemoteUtils = 13;
// Entries are separated by '|' and each is "pattern;target", as ag_main_merge_files_work splits
// them. They are merged from left to right, so AGJ_*.csv has its turn before AG*.csv, which
// matches the same names. The list applies when FILE_LIST_MERGE is missing, not when it is set but
// empty.
constexpr const char* kDefaultMergeList =
    "qrnag_*.csv;qrnag.csv|qrnam*.csv;qrnam.csv|qrnat*.csv;qrnat.csv|ATW*.csv;ATW.csv|AGJ_*.csv;AGJ.csv|"
    "AG*.csv;AG.csv|AT*.csv;AT.csv|AM*.csv;AM.csv|UPLD*.csv;UPLD.csv";

// A null member means the real function, and each use tests for that. The duty threads read it
// too, so set it before any of them is started.
AG_MAIN_DUTY_HOOKS g_hooks{};

// State kept across passes; touched only on the listener's thread.
struct DutyState {
    // Starts empty, so a first real mode counts as a change even without the first-pass flag.
    std::string mode;             // persistent-connection mode last seen by the watchdog
    std::string upload;           // UPLOAD_REMOTE_UTILS
    std::string java_rh;          // RHCONF JAVA_RH
    // This and the java_rh value start empty while their configuration defaults are "Y" and "N",
    // so the first watchdog pass that reaches them sees a change.
    std::string java_rh_upgrade;  // RHCONF JAVA_RH_UPGRADE
    std::string cmlist;           // CMLIST at the last CM-list check
    // Repeated requests for the same unconfirmed CMLIST. The fifth repeat is the last one sent.
    int same_count = 0;
    // Seconds, like the merge time below; 0 means not yet run, which makes the first pass start
    // the work at once.
    std::int64_t last_disk = 0;
    std::int64_t last_merge = 0;
    std::int64_t started = 0;     // the first pass
    // Statistics of the current pass: how many counted threads were started and the milliseconds
    // spent starting them.
    GM_MEASURE_record pass{};
};
DutyState g_state;
// Kept outside DutyState, so resetting the test hooks does not set it back; atomic so that another
// thread can read the count while the listener runs passes.
std::atomic<int> g_passes{0};

// Wall-clock milliseconds, for example 5 s and 250 ms give 5250. Use it for differences only,
// since a clock change shows up in them.
std::int64_t now_ms() {
    std::int64_t sec = 0;
    std::uint16_t ms = 0;
    OS_TIME_get_time_ms(&sec, &ms);
    return sec * 1000 + ms;
}

int hook_start(int t) { return (g_hooks.start_process ? g_hooks.start_process : OS_PROC_start_process)(t); }
int hook_stop(int t) { return (g_hooks.stop_process ? g_hooks.stop_process : OS_PROC_stop_process)(t); }
int hook_running(int t) { return (g_hooks.is_running ? g_hooks.is_running : OS_PROC_is_running)(t); }

// The fallback replaces a value that could not be read, not an empty one: a key set to nothing
// comes back as an empty string. Callers that must tell the two apart pass found.
std::string config(const char* table, const char* key, const char* fallback, bool* found = nullptr) {
    char value[GM_PARAM_GET_SIZE] = "";
    const bool ok = GM_PARAM_get(table, key, value) == 1;
    if (found != nullptr) *found = ok;
    return ok ? value : fallback;
}

// Starts a duty thread with the 2,500-byte block holding text; the pass counts it when asked.
void start_thread(const char* text, OS_PROC_thread_fn fn, const char* name, bool counted) {
    // The text is cut to fit the block and the rest of the block is zero.
    char block[OS_PROC_FORK_DATA_SIZE] = {};
    std::snprintf(block, sizeof block, "%s", text);
    const std::int64_t t0 = now_ms();
    auto fork = g_hooks.fork != nullptr ? g_hooks.fork : OS_PROC_fork;
    const int rc = fork(block, fn, name);
    if (rc != 1) OS_DIAG_trace("%s: failed to start thread %s", "AG_MAIN_duty_pass", name);
    // The time added is that of the fork call, not of the thread's work. Two starts of 3 ms and 5
    // ms leave a count of 2 and a total of 8; a failed start adds nothing.
    if (counted && rc == 1) {
        g_state.pass.number_of_measures += 1;
        g_state.pass.total += static_cast<double>(now_ms() - t0);
    }
}

// The frame of a duty thread around its work: start time, name, start-up, trace level; the
// block is released and the thread ended.
void* run_duty_thread(void* data, const char* name, const char* tag, int (*work)()) {
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name(name);
    OS_PROC_init(tag, 0, nullptr);
    bool found = false;
    // AGDBGLVL wins as soon as the key can be read, even when its value is empty, which atoi turns
    // into 0. DBGLVL is consulted when it cannot, and 0 is the last resort.
    std::string level = config("CONFIG", "AGDBGLVL", "", &found);
    if (!found) level = config("CONFIG", "DBGLVL", "0");
    OS_DIAG_set_debug_level(std::atoi(level.c_str()));
    // The block is gone before the work starts, so work takes no argument and a name taken from
    // the block must have been copied by the caller first.
    std::free(data);
    // The result is dropped here. The work functions return one for callers that run them
    // directly, and report failures through their own traces.
    work();
    OS_PROC_exit(0);
    return nullptr;
}

// Splits one 14-character stamp, so date and time belong to the same second even at midnight. The
// buffers need 7 and 9 bytes for the closing zero.
void now_fields(char* time6, char* date8) {
    char stamp[16] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp);
    std::snprintf(date8, 9, "%.8s", stamp);
    std::snprintf(time6, 7, "%.6s", stamp + 8);
}

// The entries of first that second lacks: "A|B|C" against "A|C" gives "B". A failed comparison
// returns an empty string, which callers see as no difference.
std::string lists_diff(const std::string& first, const std::string& second) {
    char out[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_delimited_list_diff(out, "|", first.c_str(), second.c_str()) != 1) return "";
    return out;
}

// Entries of a '|' list, trimmed, empty ones dropped.
template <typename F>
void each_entry(const std::string& list, F f) {
    // The loop also runs when start equals the size, which covers an empty list and a trailing
    // '|'; both yield an empty entry that is dropped. "A| |B" calls f for A and B. Since f runs
    // while list is being read, f must not change that same string.
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        const std::string e = GM_STR_trimmed(list.substr(start, end - start));
        if (!e.empty()) f(e);
        start = end + 1;
    }
}

bool list_has(const std::string& list, const std::string& entry) {
    return GM_PARAM_delimited_list_entry_exist(list.c_str(), "|", entry.c_str(), 1) == 1;
}

// Compares without regard to case, because the callers' entries are in upper case while CMLIST
// keeps its own spelling. Rebuilding the list also trims entries and drops empty ones: removing
// "B" from "a| b |C|B" leaves "a|C".
void list_remove(std::string& list, const std::string& entry) {
    std::string out;
    each_entry(list, [&](const std::string& e) {
        if (GM_STR_upper(e) == GM_STR_upper(entry)) return;
        if (!out.empty()) out += '|';
        out += e;
    });
    list = out;
}

// An entry already in the list is not added again, so repeated checks do not make the list grow.
void list_append(std::string& list, const std::string& entry) {
    if (list_has(list, entry)) return;
    if (!list.empty()) list += '|';
    list += entry;
}

}  // namespace

// Null brings back the real functions. The kept state is cleared as well, so the next pass sees no
// earlier mode, list or run times.
void AG_MAIN_set_duty_hooks_for_test(const AG_MAIN_DUTY_HOOKS* hooks) {
    g_hooks = hooks != nullptr ? *hooks : AG_MAIN_DUTY_HOOKS{};
    g_state = DutyState{};
}

// Counted starts of the latest pass; the value holds until the next pass resets it.
int ag_main_pass_thread_count() { return g_state.pass.number_of_measures; }

// ---------------------------------------------------------------- the pass

void ag_main_reset_pass_stats() {
    // Count and total start from zero, so each written record covers one pass.
    g_state.pass = GM_MEASURE_record{};
    g_state.pass.measure_type = 2;   // FORK
    g_state.pass.calc_type = 1;      // AVERAGE
    g_state.pass.unit = 1;           // ms
    now_fields(g_state.pass.start_time, g_state.pass.start_date);
    std::snprintf(g_state.pass.name, sizeof g_state.pass.name, "%s", "AG_MAIN_duty_pass");
}

// Runs on the listener's own thread, so work that may take long is handed to duty threads. All
// three pointers may be null; first_pass and cm_list_first_time are also written, and the caller
// must keep them between passes.
void AG_MAIN_duty_pass(int* first_pass, int* connection_established, int* cm_list_first_time) {
    static const char* const kFn = "AG_MAIN_duty_pass";
    ag_main_reset_pass_stats();
    // Set at the first pass, so the running time traced here counts from that pass and not from
    // the start of the process.
    if (g_state.started == 0) g_state.started = GM_TIME_time(nullptr);
    char elapsed[64] = "";
    GM_TIME_elapsed_str(g_state.started, elapsed);
    char since[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_ISO, g_state.started, since);
    OS_DIAG_TRACE(3, "%s: Listener process has been running for %s since %s", kFn, elapsed, since);

    const int first = first_pass != nullptr ? *first_pass : 0;
    AG_main_watchdog(first);
    // Cleared right after the watchdog, its one user, so the Java agent's services are set and the
    // mode is forced through just once.
    if (first_pass != nullptr) *first_pass = 0;
    OS_PROC_start_am_watchdog();
    AG_COLLECT_get_specs();
    AG_AVSTAT_check_availability();

    // Without a caller's flag this local 1 makes every pass a first time, which skips both the
    // comparison with the list already sent and the limit on attempts.
    int first_time_local = 1;
    int* first_time = cm_list_first_time != nullptr ? cm_list_first_time : &first_time_local;
    const std::string persistent = config("CONFIG", "PERSISTENT_CONNECTION", "");
    // A null connection flag counts as not connected, which holds the request back on a persistent
    // connection unless SAAS is on.
    ag_main_check_Refresh_CMList(persistent.c_str(), connection_established != nullptr ? *connection_established : 0,
                                 first_time);
    ag_main_checkDiskFreeSpace();
    ag_main_merge_files();
    ag_main_checkConfigAuditLog();

    now_fields(g_state.pass.end_time, g_state.pass.end_date);
    GM_MEASURE_write_stats(g_state.pass);
    // Raised as the last step, so a reader who sees the count go up knows the whole pass has
    // ended, though its threads may still be working.
    g_passes.fetch_add(1);
}

int AG_MAIN_duty_pass_count() { return g_passes.load(); }

// ---------------------------------------------------------------- watchdog

int AG_main_watchdog(int first_pass) {
    static const char* const kFn = "AG_main_watchdog";
    // With the watchdog off nothing below runs: no process is started, stopped or checked, and the
    // modes kept in g_state stay as they were.
    if (GM_PARAM_is_watchdog_on() != 1) return 1;
    AG_TRACE_set_alive(OS_PROC_TYPE_LISTENER);

    const std::string java_ar = config("CONFIG", "JAVA_AR", "Y");
    // PERSISTENT_CONNECTION matters only when JAVA_AR begins with a capital 'N'. JAVA_AR "N" with
    // "y" gives "Y" and this listener runs the router; with JAVA_AR unset, which reads as "Y", the
    // mode is "N" whatever the other key says.
    const std::string mode =
        !java_ar.empty() && java_ar[0] == 'N' ? GM_STR_upper(config("CONFIG", "PERSISTENT_CONNECTION", "")) : "N";
    if (hook_running(OS_PROC_TYPE_AGENT_JAVA) == 1) {
        if (first_pass) ag_main_set_agj_services();
        AG_TRACE_check_alive(OS_PROC_TYPE_AGENT_JAVA);
    }
    // The first pass enters even when the mode looks unchanged, so a router still running from
    // before is stopped when the mode is "N". Later passes stop it on a change, not each time.
    if (first_pass || mode != g_state.mode) {
        OS_DIAG_TRACE(1, "%s - persistent connection mode change: prev - %s   curr - %s", kFn, g_state.mode.c_str(),
                      mode.c_str());
        g_state.mode = mode;
        if (mode == "N") {
            hook_stop(OS_PROC_TYPE_ROUTER);
            OS_DIAG_TRACE(1, "%s - AR stopped", kFn);
        }
    }
    if (g_state.mode == "Y") {
        // Asked on every pass, so a router that has ended is started again. Result 1 is a fresh
        // start and goes to the log; 24 leads to the alive check instead.
        const int rc = hook_start(OS_PROC_TYPE_ROUTER);
        if (rc == 1) {
            GM_LOG_write_msg("0040", "AG", "AR");
        } else if (rc == 24) {
            AG_TRACE_check_alive(OS_PROC_TYPE_ROUTER);
        }
    }
    // The tracker does not depend on the connection mode; its results are treated like the
    // router's.
    const int tracker = hook_start(OS_PROC_TYPE_TRACKER);
    if (tracker == 1) {
        GM_LOG_write_msg("0040", "AG", "AT");
    } else if (tracker == 24) {
        AG_TRACE_check_alive(OS_PROC_TYPE_TRACKER);
    }
    AG_COLLECT_workload();

    // Remote utilities.
    const std::string upload = GM_STR_upper(config("CONFIG", "UPLOAD_REMOTE_UTILS", ""));
    // The reload must come before the two RHCONF keys are read below, and the comparison needs the
    // old g_state.upload, which is replaced further down.
    if (upload != g_state.upload) GM_PARAM_load("RHCONF", GM_PARAM_LOAD_FORCE);
    const std::string java_rh = GM_STR_upper(config("RHCONF", "JAVA_RH", "Y"));
    const std::string java_rh_upgrade = GM_STR_upper(config("RHCONF", "JAVA_RH_UPGRADE", "N"));
    bool changed = false;
    if (java_rh != g_state.java_rh) {
        OS_DIAG_TRACE(1, "%s - remote utilities java mode change: prev - %s   curr - %s", kFn,
                      g_state.java_rh.c_str(), java_rh.c_str());
        g_state.java_rh = java_rh;
        changed = true;
    }
    if (java_rh_upgrade != g_state.java_rh_upgrade) {
        OS_DIAG_TRACE(1, "%s - remote utilities upgrade mode change: prev - %s   curr - %s", kFn,
                      g_state.java_rh_upgrade.c_str(), java_rh_upgrade.c_str());
        g_state.java_rh_upgrade = java_rh_upgrade;
        changed = true;
    }
    if (upload != g_state.upload) {
        OS_DIAG_TRACE(1, "%s - remote utilities mode change: prev - %s   curr - %s", kFn, g_state.upload.c_str(),
                      upload.c_str());
        g_state.upload = upload;
        // Any value but "Y" counts as off, including an empty one. As this sits inside the change
        // test, going from "Y" to "N" stops RL once and not on each pass.
        if (upload != "Y") {
            hook_stop(kProcRemoteUtils);
            OS_DIAG_TRACE(1, "%s - RL stopped", kFn);
        }
    }
    // With JAVA_RH "Y" and no upgrade RL is not needed, so it is stopped when either setting has
    // just changed. This condition and the next exclude each other, so one pass cannot stop RL
    // here and start it again below.
    if (changed && upload == "Y" && java_rh_upgrade == "N" && java_rh == "Y") {
        hook_stop(kProcRemoteUtils);
        OS_DIAG_TRACE(1, "%s - RL stopped", kFn);
    }
    if (upload == "Y" && (java_rh == "N" || java_rh_upgrade == "Y")) {
        // Tried on every pass while wanted, which brings RL back if it ended. Results other than 1
        // are left without a log line.
        if (hook_start(kProcRemoteUtils) == 1) {
            GM_LOG_write_msg("0040", "AG", "RL");
            OS_DIAG_TRACE(1, "%s - RL started", kFn);
        }
    }
    return 1;
}

// Not counted in the pass statistics, unlike the other duty threads.
void ag_main_set_agj_services() { start_thread("OS", AG_MAIN_set_agj_services_thread, "AG_SETAGJSRV", false); }

// Makes up to ten attempts with five seconds between them and none after the last, so it may sleep
// 45 seconds in total besides the time of the requests. That is why it has a thread of its own.
// Returns 1 at the first success, 2 when all ten fail.
int ag_main_set_agj_services_work() {
    static const char* const kFn = "AG_MAIN_set_agj_services_thread";
    auto request = g_hooks.http_request != nullptr ? g_hooks.http_request : OS_COMM_http_request;
    for (int attempt = 0; attempt < 10; ++attempt) {
        // Fresh for each attempt, so a failed request does not trace the answer of an earlier one.
        char response[512] = "";
        const int rc = request("QRN.AGENT.JAVA.PORT", "POST /admin/services/set2default", nullptr, 0, 0, response,
                               sizeof response);
        OS_DIAG_TRACE(3, "%s: rc %d response %s", kFn, rc, response);
        if (rc == 1) return 1;
        if (attempt < 9) OS_TIME_sleep(5);
    }
    return 2;
}

void* AG_MAIN_set_agj_services_thread(void* data) {
    return run_duty_thread(data, "AG_SETAGJSRV", "SJ", ag_main_set_agj_services_work);
}

// ---------------------------------------------------------------- control-module list

void ag_main_check_Refresh_CMList(const char* persistent, int connection_established, int* cm_list_first_time) {
    static const char* const kFn = "ag_main_check_Refresh_CMList";
    const bool routed = persistent != nullptr && persistent[0] == 'Y';
    // Returning here leaves the first-time flag set, so the first request is still made once the
    // connection is up.
    if (routed && !connection_established && GM_PARAM_is_SAAS_on() != 1) {
        OS_DIAG_TRACE(3, "%s: Connection was not yet established in Persistent connection. Cannot send request", kFn);
        return;
    }
    bool found = false;
    const std::string cmlist = config("CONFIG", "CMLIST", "", &found);
    // Only a CMLIST that cannot be read ends the check; an empty one is compared and sent like any
    // other.
    if (!found) {
        OS_DIAG_TRACE(3, "%s: Cannot find %s", kFn, "CMLIST");
        return;
    }
    bool sent_found = false;
    const std::string sent = config("CONFIG", "CM_LIST_SENT2QRNS", "", &sent_found);
    if (!sent_found) OS_DIAG_TRACE(3, "%s: %s was never set", kFn, "CM_LIST_SENT2QRNS");
    // The first request goes out without comparing lists or counting attempts. A null flag counts
    // as not the first time.
    const bool first_time = cm_list_first_time != nullptr && *cm_list_first_time;
    if (!first_time) {
        // Once the sent list matches, the count goes back to 0, so a later change gets its full
        // number of attempts.
        if (cmlist == sent) {
            OS_DIAG_TRACE(4, "%s: CMLIST was not updated since last sent to QRNS", kFn);
            g_state.same_count = 0;
            return;
        }
        // A new list is saved and requested with the count at 0. While it stays unsent and
        // unchanged, the next passes raise the count to 1, 2, 3, 4 and 5 and request again, and
        // the pass after that returns early: six requests for one list, not counting a first-time
        // one.
        if (cmlist != g_state.cmlist) {
            OS_DIAG_TRACE(3, "%s: Saving CMLIST and Resetting cmlist_not_changed_count", kFn);
            g_state.cmlist = cmlist;
            g_state.same_count = 0;
        } else if (g_state.same_count > 4) {
            OS_DIAG_TRACE(4, "%s: No point sending RefreshCMList request to QRNS", kFn);
            return;
        } else if (++g_state.same_count == 5) {
            OS_DIAG_TRACE(1,
                          "%s: QRNS probably do not support RefreshCMList request or was unable to perform the "
                          "request due to stress",
                          kFn);
            OS_DIAG_TRACE(1, "%s: This is the last attempt. Next time, no point attempting to send more requests",
                          kFn);
        }
    }
    OS_DIAG_TRACE(3, "%s: CMLIST was updated since last sent to QRNS. Requesting %s from QRNS", kFn, "QRNAGGETCM");
    start_thread("*", AG_MAIN_Refresh_CMList_thread, "AG_CMLIST_all", true);
    // Cleared even when the thread did not start; from then on the comparison and the limit
    // decide.
    if (cm_list_first_time != nullptr) *cm_list_first_time = 0;
}

// Runs on the list thread before the request goes out and keeps modules that cannot work under
// FIPS out of CMLIST. Returns 1 when nothing had to change, the read's result when CMLIST is
// missing, and otherwise the result of saving CONFIG.
int ag_main_Refresh_CMList_check_fips_on() {
    static const char* const kFn = "ag_main_Refresh_CMList_check_fips_on";
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    char value[GM_PARAM_GET_SIZE] = "";
    const int got = GM_PARAM_get("CONFIG", "CMLIST", value);
    if (got != 1) {
        OS_DIAG_TRACE(1, "%s: Cannot find %s", kFn, "CMLIST");
        return got;
    }
    std::string cmlist = value;
    const std::string sent = config("CONFIG", "CM_LIST_SENT2QRNS", "");
    std::string enabled = config("CONFIG", "CM_LIST_FIPS_ENABLED", "");
    std::string disabled = config("CONFIG", "CM_LIST_FIPS_DISABLED", "");
    bool changed = false;

    // Only modules not yet sent are examined. With CMLIST "A|B|C", sent "A" and disabled "B", B is
    // dropped and C is tried: success leaves CMLIST "A|C" and enabled "C", failure leaves CMLIST
    // "A" and disabled "B|C".
    const std::string added = GM_STR_upper(lists_diff(cmlist, sent));
    OS_DIAG_TRACE(3, "%s: Diff list of added CM's = '%s'", kFn, added.c_str());
    auto fips = g_hooks.fips_handle_one_cm != nullptr ? g_hooks.fips_handle_one_cm : AG_GENERAL_fips_handle_one_cm;
    each_entry(added, [&](const std::string& cm) {
        // The disabled list is looked at first, so a module found in both lists is dropped from
        // CMLIST.
        if (list_has(disabled, cm)) {
            OS_DIAG_TRACE(2, "%s: CM '%s' is FIPS disabled. Removing from %s", kFn, cm.c_str(), "CMLIST");
            list_remove(cmlist, cm);
            changed = true;
        } else if (list_has(enabled, cm)) {
            OS_DIAG_TRACE(3, "%s: CM '%s' is FIPS enabled. Remain in %s", kFn, cm.c_str(), "CMLIST");
        } else {
            ULVError err{};
            // The outcome is remembered in one of the two lists, so the module is not tried again
            // while it stands there.
            if (fips(cm.c_str(), "SET", "ON", &err) == 1) {
                OS_DIAG_TRACE(2, "%s: CM '%s' successfully set to FIPS ON. Remain in %s and add to %s", kFn,
                              cm.c_str(), "CMLIST", "CM_LIST_FIPS_ENABLED");
                list_append(enabled, cm);
            } else {
                OS_DIAG_TRACE(1, "%s: CM '%s' cannot be set to FIPS ON. Remove from %s and add to %s", kFn,
                              cm.c_str(), "CMLIST", "CM_LIST_FIPS_DISABLED");
                list_remove(cmlist, cm);
                list_append(disabled, cm);
            }
            changed = true;
        }
    });
    // Compares against CMLIST as just edited. A module dropped above was not in the sent list, so
    // it does not appear here and keeps its place in the disabled list. A module that had been
    // sent and is now gone is forgotten, so adding it later tries it anew.
    const std::string removed = GM_STR_upper(lists_diff(sent, cmlist));
    OS_DIAG_TRACE(3, "%s: Diff list of removed CM's = '%s'", kFn, removed.c_str());
    each_entry(removed, [&](const std::string& cm) {
        if (!list_has(enabled, cm) && !list_has(disabled, cm)) return;
        OS_DIAG_TRACE(3, "%s: Removing CM '%s' from FIPS enabled and disabled lists", kFn, cm.c_str());
        list_remove(enabled, cm);
        list_remove(disabled, cm);
        changed = true;
    });
    // Without a change neither the table nor its file is written.
    if (!changed) return 1;
    GM_PARAM_set("CONFIG", "CMLIST", cmlist.c_str());
    // The pairs refer to the edited lists. An emptied list has its key deleted instead of being
    // stored as an empty value.
    for (const auto& [key, list] : {std::pair<const char*, const std::string&>{"CM_LIST_FIPS_ENABLED", enabled},
                                    std::pair<const char*, const std::string&>{"CM_LIST_FIPS_DISABLED", disabled}}) {
        if (list.empty()) {
            OS_DIAG_TRACE(3, "%s: Removing configuration %s", kFn, key);
            GM_PARAM_delete("CONFIG", key);
        } else {
            GM_PARAM_set("CONFIG", key, list.c_str());
        }
    }
    OS_DIAG_TRACE(3, "%s: Saving %s table", kFn, "CONFIG");
    return GM_PARAM_save("CONFIG");
}

int ag_main_refresh_cmlist_work() {
    static const char* const kFn = "AG_MAIN_Refresh_CMList_thread";
    // The check is skipped when FIPS is off. If it fails, including a failed save, no request is
    // made, so a list that was not checked is not sent on.
    if (AG_PING_is_FIPS_on(1) == 1 && ag_main_Refresh_CMList_check_fips_on() != 1) {
        OS_DIAG_TRACE(1, "%s: Failed during check if updated %s is FIPS compliant", kFn, "CMLIST");
        return 2;
    }
    // A writable array, because argv takes char* and not a literal; the closing null is not
    // counted in the argument count of 1.
    char name[] = "QRNAGGETCM";
    char* argv[] = {name, nullptr};
    char* out = nullptr;
    auto run = g_hooks.run_utility != nullptr ? g_hooks.run_utility : AG_UTIL_main_dynamic;
    const int rc = run(1, argv, &out);
    OS_DIAG_TRACE(3, "%s: Output: %.100s", kFn, out != nullptr ? out : "");
    // The output belongs to this function once the utility returns, whatever its result; free
    // accepts the null left when there was none.
    std::free(out);
    if (rc != 1) {
        OS_DIAG_TRACE(1, "%s: Utility ended in error", kFn);
        return 2;
    }
    return 1;
}

// The name is built in a local buffer because run_duty_thread frees data before the work. At most
// 32 characters of the text are used, which fits the 64 bytes with the prefix; null data is
// treated like "*".
void* AG_MAIN_Refresh_CMList_thread(void* data) {
    char name[64];
    const char* text = data != nullptr ? static_cast<const char*>(data) : "*";
    std::snprintf(name, sizeof name, "%s_%.32s", "AG_CMLIST", std::strcmp(text, "*") == 0 ? "all" : text);
    return run_duty_thread(data, name, "CL", ag_main_refresh_cmlist_work);
}

// ---------------------------------------------------------------- disk, merge, audit log

void ag_main_checkDiskFreeSpace() {
    static const char* const kFn = "ag_main_checkDiskFreeSpace";
    int minutes = std::atoi(config("CONFIG", "CHECK_DISKSPACE_INTERVAL", "60").c_str());
    // An hour is the shortest interval: "15" and text that is no number both become 60 minutes, or
    // 3600 seconds, while "90" gives 5400.
    if (minutes < 60) minutes = 60;
    const std::int64_t interval = static_cast<std::int64_t>(minutes) * 60;
    OS_DIAG_TRACE(4, "%s: Check disk space configuration interval is %d seconds", kFn, static_cast<int>(interval));
    const std::int64_t now = GM_TIME_time(nullptr);
    // With an interval of 3600 and a last check at 1000, a pass at 4599 returns and one at 4600
    // starts the thread.
    if (g_state.last_disk != 0 && now - g_state.last_disk < interval) {
        OS_DIAG_TRACE(4, "%s: It is not yet time to check disk space", kFn);
        return;
    }
    start_thread("OS", AG_MAIN_checkDiskFreeSpace_thread, "AG_CHECK_DISK_FREE_SPACE", true);
    // Set whether or not the thread started, so a failed start is tried again after a full
    // interval and not on the next pass.
    g_state.last_disk = now;
}

// Any result other than 1 and OS_FILE_RC_SPACE_LOW is reported as critical, with "S" in place of
// "W". Returns 1 in every case, since the finding goes out as an alert.
int ag_main_disk_check_work() {
    static const char* const kFn = "AG_MAIN_checkDiskFreeSpace_thread";
    auto check = g_hooks.disk_check != nullptr ? g_hooks.disk_check : OS_FILE_checkDiskFreeSpace;
    auto alert = g_hooks.alert != nullptr ? g_hooks.alert : AG_ALERT_send_xalert_to_server;
    const int rc = check("BACKUP");
    char text[256];
    if (rc == 1) {
        OS_DIAG_TRACE(3, "%s: No disk free space problem encountered", kFn);
    } else if (rc == OS_FILE_RC_SPACE_LOW) {
        std::snprintf(text, sizeof text,
                      "Disk space is below the recommended amount. Clean up some disk space or lower the threshold %s",
                      "MIN_FREE_SPACE_WARN");
        alert("QRN_AGENT", "Low_disk_space_when_submit_job", 301, "W", text, 1);
    } else {
        OS_DIAG_TRACE(1, "%s: Disk free space is critically low", kFn);
        std::snprintf(text, sizeof text,
                      "Disk space is below the minimum amount. Clean up some disk space urgently or lower the "
                      "threshold %s",
                      "MIN_FREE_SPACE");
        alert("QRN_AGENT", "Low_disk_space_when_submit_job", 301, "S", text, 1);
    }
    // The CPU measurement has no timer of its own and follows the disk check's interval; its
    // result does not affect this one.
    ag_main_cpu_monitor();
    return 1;
}

// Writes a record of a single measure, so total is the sampled percentage itself: a usage of 37
// gives total 37 with a count of 1. The start and end times enclose the sampling. Returns 2 when
// sampling fails, otherwise the result of the write.
int ag_main_cpu_monitor() {
    static const char* const kFn = "ag_main_cpu_monitor";
    GM_MEASURE_record r{};
    r.measure_type = GM_MEASURE_TYPE_CPU;
    r.calc_type = GM_MEASURE_CALC_TOTAL;
    r.unit = GM_MEASURE_UNIT_PERCENT;
    r.number_of_measures = 1;
    std::snprintf(r.name, sizeof r.name, "%s", "By ag_main_cpu_monitor()");
    now_fields(r.start_time, r.start_date);
    auto sample = g_hooks.sample_cpu != nullptr ? g_hooks.sample_cpu : OS_PROC_collect_workload_cpu;
    int usage = 0;
    char message[256] = "";
    if (sample(&usage, message, sizeof message) != 1) {
        // Nothing is measured; a made-up 0 would read as an idle host.
        OS_DIAG_TRACE(1, "%s: CPU usage could not be sampled, no measurement written", kFn);
        return 2;
    }
    now_fields(r.end_time, r.end_date);
    r.total = usage;
    return GM_MEASURE_write_stats(r);
}

void* AG_MAIN_checkDiskFreeSpace_thread(void* data) {
    return run_duty_thread(data, "AG_CHECK_DISK_FREE_SPACE", "DS", ag_main_disk_check_work);
}

void ag_main_merge_files() {
    static const char* const kFn = "ag_main_merge_files";
    // Unlike the disk check there is no lower limit: "5" means 300 seconds, and 0 or text that is
    // no number makes a merge due on every pass.
    const int minutes = std::atoi(config("CONFIG", "WRITE_MERGE_INTERVAL", "60").c_str());
    const std::int64_t now = GM_TIME_time(nullptr);
    if (g_state.last_merge != 0 && now - g_state.last_merge < static_cast<std::int64_t>(minutes) * 60) return;
    OS_DIAG_TRACE(3, "%s: Time to merge files...", kFn);
    start_thread("OS", AG_MAIN_merge_files_thread, "AG_MERGE_FILES", true);
    g_state.last_merge = now;
}

int ag_main_merge_files_work() {
    static const char* const kFn = "AG_MAIN_merge_files_thread";
    char mutex_name[512] = "";
    OS_IPC_create_upgrade_mutex_name("merge_files_thread", mutex_name, sizeof mutex_name);
    OS_IPC_MUTEX mutex{};
    // The named mutex lets one merge run at a time. A second one ends with 2 before touching a
    // file and has nothing to close.
    if (OS_IPC_mutex_create_new(&mutex, mutex_name) != 1) {
        OS_DIAG_TRACE(1, "%s:Only one merge request is allowed to run. Exiting....", kFn);
        return 2;
    }
    bool found = false;
    std::string list = config("CONFIG", "FILE_LIST_MERGE", "", &found);
    // The default stands in for a missing key only; a key set to nothing means that no files are
    // merged, and the result is still 1.
    if (!found) {
        OS_DIAG_TRACE(3, "%s: Unable to find files to merge list from configuration file %s parameter %s. Using default",
                      kFn, "CONFIG", "FILE_LIST_MERGE");
        list = kDefaultMergeList;
    }
    int result = 1;
    if (list.empty()) {
        OS_DIAG_TRACE(3, "%s: Files to merge list is empty. Exiting", kFn);
    }
    each_entry(list, [&](const std::string& entry) {
        // "x*.csv;y.csv" merges into y.csv, while "x*.csv" alone or with nothing after the ';'
        // goes to merge.csv. An entry with an empty pattern, such as ";y.csv", is skipped.
        const auto semi = entry.find(';');
        const std::string pattern = GM_STR_trimmed(entry.substr(0, semi));
        std::string target = semi == std::string::npos ? "" : GM_STR_trimmed(entry.substr(semi + 1));
        if (target.empty()) target = "merge.csv";
        if (pattern.empty()) return;
        // A failed entry makes the result 2 but does not keep the remaining entries from being
        // merged.
        if (OS_FILE_merge_files("MEASURE", pattern.c_str(), target.c_str(), "MEASURE", 1, 1) != 1) {
            OS_DIAG_TRACE(1, "%s: Merge function has failed ,please check settings ", kFn);
            result = 2;
        }
    });
    // Reached on every path after the mutex was created, because the return inside the lambda
    // leaves just one entry and not the function.
    OS_IPC_mutex_close(mutex);
    return result;
}

void* AG_MAIN_merge_files_thread(void* data) {
    return run_duty_thread(data, "AG_MERGE_FILES", "MF", ag_main_merge_files_work);
}

// The listener asks with 0 and starts a thread when the answer is 1; the thread asks again with 1,
// as the file may have gone in between.
void ag_main_checkConfigAuditLog() {
    static const char* const kFn = "ag_main_checkConfigAuditLog";
    char path[GM_PARAM_AUDIT_PATH_SIZE] = "";
    if (GM_PARAM_check_and_rename_audit_log(path, 0, sizeof path) == 1) {
        OS_DIAG_TRACE(3, "%s: Apply config changes from file '%s' is forking now...", kFn, path);
        start_thread("OS", AG_MAIN_applyConfigAuditLog_thread, "AG_AUDIT_LOG", true);
    } else {
        OS_DIAG_TRACE(5, "%s: Audit log file '%s' with config changes not found", kFn, path);
    }
}

// Anything but 1 from the second call ends with 2 and applies nothing. Otherwise the changes are
// applied from the path that this call filled in, and their result is returned.
int ag_main_apply_audit_log_work() {
    static const char* const kFn = "AG_MAIN_applyConfigAuditLog_thread";
    char path[GM_PARAM_AUDIT_PATH_SIZE] = "";
    const int rc = GM_PARAM_check_and_rename_audit_log(path, 1, sizeof path);
    if (rc != 1) {
        OS_DIAG_TRACE(3, "%s: Audit log file '%s' was not found or not renamed. rc = %d", kFn, path, rc);
        return 2;
    }
    return GM_PARAM_apply_audit_log_changes(path);
}

void* AG_MAIN_applyConfigAuditLog_thread(void* data) {
    return run_duty_thread(data, "AG_AUDIT_LOG", "AL", ag_main_apply_audit_log_work);
}
