// The WK thread: workload CPU reports to the scheduler server.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/util/ag_util.h"
#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_proc_machine.h"

namespace {

// Reports the host's CPU usage to the server from a thread of its own. AG_COLLECT_workload starts
// that thread when a threshold is configured and none runs yet; the thread then repeats
// ag_collect_workload_cycle, which samples, decides whether to report, and sleeps. What has to
// last from one cycle to the next is kept in an AG_COLLECT_WKL_STATE owned by the thread. Reports
// go through the hook if one is set, otherwise through AG_COLLECT_report_wkl_cpu_to_server, which
// builds the message and waits for the answer.
constexpr int kProcWorkloadThread = 10;
// A null member means the runtime's own function, which is chosen at each call.
AG_COLLECT_WKL_HOOKS g_hooks{};

// Takes the level from first_key, or from DBGLVL when that is not there; with neither, the current
// level stays. The cycle asks again each time round.
void set_level(const char* first_key) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", first_key, value) == 1 || GM_PARAM_get("CONFIG", "DBGLVL", value) == 1) {
        OS_DIAG_set_debug_level(std::atoi(value));
    }
}

int threshold() { return GM_PARAM_get_int_by_name("CONFIG", "WKL_NODEID_CPU_UPDATE", 0); }

int report(int usage) {
    return (g_hooks.report != nullptr ? g_hooks.report : AG_COLLECT_report_wkl_cpu_to_server)(usage);
}

}  // namespace

void AG_COLLECT_set_wkl_hooks_for_test(const AG_COLLECT_WKL_HOOKS* hooks) {
    g_hooks = hooks != nullptr ? *hooks : AG_COLLECT_WKL_HOOKS{};
}

void AG_COLLECT_workload() {
    static const char* const kFn = "AG_COLLECT_workload";
    char value[GM_PARAM_GET_SIZE] = "";
    const int on = GM_PARAM_get("CONFIG", "WKL_NODEID_CPU_UPDATE", value) == 1 ? std::atoi(value) : 0;
    if (on <= 0) {
        OS_DIAG_TRACE(4, "<<< %s exit. Metrics collection is OFF", kFn);
        return;
    }
    auto running = g_hooks.is_running != nullptr ? g_hooks.is_running : OS_PROC_is_running;
    if (running(kProcWorkloadThread) == 1) {
        OS_DIAG_TRACE(4, "<<< %s exit. WK is already running", kFn);
        return;
    }
    OS_DIAG_TRACE(3, "%s: Starting WK", kFn);
    auto fork = g_hooks.fork != nullptr ? g_hooks.fork : OS_PROC_fork;
    fork(nullptr, AG_COLLECT_workload_thread, "AG_COLLECT_workload_thread");
}

// A usage equal to the threshold never counts as a crossing by itself. With threshold 50, going
// from 60 to 50 gives 0 and to 49 gives 1; going from 40 to 50 gives 0 and to 51 gives 1.
int ag_collect_changedUsage(int usage, int old_usage, int threshold) {
    static const char* const kFn = "ag_collect_changedUsage";
    OS_DIAG_TRACE(5, ">>> %s enter. cpuUsage: %d, oldUsage: %d, cpuUpdate: %d ", kFn, usage, old_usage, threshold);
    const int changed = old_usage > threshold ? (usage < threshold ? 1 : 0) : (usage > threshold ? 1 : 0);
    OS_DIAG_TRACE(5, "<<< %s exits with %d", kFn, changed);
    return changed;
}

bool ag_collect_workload_cycle(AG_COLLECT_WKL_STATE* s) {
    static const char* const kFn = "AG_COLLECT_workload_thread";
    set_level("WKDBGLVL");
    const int limit = threshold();
    if (limit <= 0) {
        OS_DIAG_TRACE(3, "%s Break away from the loop", kFn);
        return false;
    }
    // Worked out before the sample is taken, so a change of slowdown is felt only in the next
    // cycle's sleep.
    const int sleep_interval = GM_PARAM_get_int_by_name("CONFIG", "WKL_SLEEP_INTERVAL", 30) * s->slowdown;
    // Turned from minutes into seconds for the comparison with the clock: the default 15 becomes
    // 900.
    const int heartbeat_interval = GM_PARAM_get_int_by_name("CONFIG", "WKL_HB_INTERVAL", 15) * 60;
    OS_DIAG_TRACE(4, "%s heartBeatInterval is: %d, sleepInterval is %d", kFn, heartbeat_interval, sleep_interval);
    // A new threshold makes the last usage meaningless for judging a crossing, so the next good
    // sample is reported at once. The state starts with 0 and limit is above 0 here, so the first
    // cycle comes through here too.
    if (limit != s->previous_threshold) {
        s->first_report = true;
        s->previous_threshold = limit;
        s->last_usage = 0;
    }
    const std::int64_t now = GM_TIME_time(nullptr);
    const std::int64_t since_heartbeat = now - s->last_heartbeat;
    char message[255] = "";
    int usage = 0;
    auto sample = g_hooks.sample != nullptr ? g_hooks.sample : OS_PROC_collect_workload_cpu;
    if (sample(&usage, message, sizeof message) == 1) {
        s->sampling_failures = 0;
        s->slowdown = 1;
        // A failed report is repeated in each cycle with a good sample while the count is 1 to 10.
        // If the first report and ten repeats fail, the count is 11 and only crossings and
        // heartbeats send again.
        if (s->first_report || (s->send_failures >= 1 && s->send_failures <= 10)) {
            OS_DIAG_TRACE(3, "%s Sending CPU usage, firstTime is: %d, report_failed is: %d", kFn,
                          s->first_report ? 1 : 0, s->send_failures);
            if (report(usage) == 1) {
                s->send_failures = 0;
            } else {
                ++s->send_failures;
            }
            s->first_report = false;
            s->last_usage = usage;
        } else if (ag_collect_changedUsage(usage, s->last_usage, limit) == 1) {
            OS_DIAG_TRACE(3, "%s Changing of CPU usage", kFn);
            if (report(usage) != 1) ++s->send_failures;
            // Noted even when the report failed, so the same crossing is not found twice; the
            // repeat is left to send_failures.
            s->last_usage = usage;
        } else if (since_heartbeat >= heartbeat_interval) {
            OS_DIAG_TRACE(3, "%s: Time to send HeartBeat report of CPU usage", kFn);
            if (report(usage) != 1) ++s->send_failures;
            s->last_usage = usage;
            // Moved only here, so first reports and crossings do not put off the heartbeat. It
            // starts at 0, which makes a heartbeat due soon after the first report.
            s->last_heartbeat = now;
        }
    } else {
        ++s->sampling_failures;
        // Only the first failure in a row raises the alert; a good sample resets the count, so a
        // new series alerts again.
        if (s->sampling_failures == 1 && message[0] != '\0') {
            auto alert = g_hooks.alert != nullptr ? g_hooks.alert : AG_ALERT_send_xalert_to_server;
            alert("QRN_AGENT", "Workload_CPU_restriction", 201, "E", message, 0);
        }
        // Doubles at every fifth failure in a row: 2 after 5, 4 after 10, up to 64 after 30, where
        // the check on 32 stops it. With the default interval of 30 the sleep value grows to 1920.
        if (s->sampling_failures % 5 == 0 && s->slowdown <= 32) {
            s->slowdown *= 2;
            OS_DIAG_trace("%s: OS_PROC_collect_workload_cpu() failed %d times in a row, new slowdown factor = %d", kFn,
                          s->sampling_failures, s->slowdown);
        }
    }
    OS_TIME_sleep(sleep_interval);
    return true;
}

void* AG_COLLECT_workload_thread(void*) {
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name("WK");
    OS_PROC_init("WK", 0, nullptr);
    set_level("AGDBGLVL");
    // Lives on the thread's stack, so a thread started anew reports its first sample at once.
    AG_COLLECT_WKL_STATE state;
    while (ag_collect_workload_cycle(&state)) {
    }
    OS_PROC_exit(0);
    return nullptr;
}

// Builds a list of two entries, the WORKLOAD request and the usage as a parameter, packs it and
// sends it. Each step runs only while rc is 1, so the first failing code reaches the caller past
// the common clean-up.
int AG_COLLECT_report_wkl_cpu_to_server(int usage) {
    static const char* const kFn = "AG_COLLECT_report_wkl_cpu_to_server";
    char version[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "PROTOCOL_VERSION", version) != 1 || version[0] == '\0') {
        std::snprintf(version, sizeof version, "01");
    }
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    if (DSECT_LIST_create(&list, 1, version, "CM", "Q ", "D", AG_DSECT_fix_last(version, "T"), "", 1, "", "", "", "",
                          "") != 1) {
        OS_DIAG_trace("Cannot initialize the Agent General Data request");
        DSECT_LIST_free(&list);
        return 2;
    }
    DSECT d;
    DSECT_ONE_init(&d);
    int rc = DSECT_APPL_create_gnrldta(version, &d, "WORKLOAD", 1);
    if (rc == 1) rc = DSECT_LIST_append(&list, &d);
    // Deleted whether or not the append worked, and initialised again before its second use below.
    DSECT_ONE_delete(&d);
    if (rc == 1) {
        OS_DIAG_TRACE(4, "%s: Appended gnrldta WORKLOAD dsect", kFn);
        char text[16];
        std::snprintf(text, sizeof text, "%d", usage);
        DSECT_ONE_init(&d);
        rc = DSECT_APPL_create_general_param(version, &d, "WKL_CURR_CPU_USAGE", text);
        if (rc == 1) rc = DSECT_LIST_append(&list, &d);
        DSECT_ONE_delete(&d);
        if (rc == 1) OS_DIAG_TRACE(4, "%s: Appended general_param dsect with WKL_CURR_CPU_USAGE = '%s'", kFn, text);
    }
    if (rc == 1) {
        DSECT_MSG message;
        rc = DSECT_LIST_mk_msg(&list, &message);
        if (rc != 1) {
            OS_DIAG_trace("%s: Failed to pack Communication Message", kFn);
        } else {
            OS_DIAG_TRACE(3, "%s: Sending WORKLOAD dsect to Server, and waiting for confirmation", kFn);
            unsigned sequence = 1;
            DSECT_HEADER header;
            DSECT_LIST_get_header(&list, &header);
            rc = AG_UTIL_send_utils_get(&message, nullptr, "", &sequence, &header, 0);
            // Released whatever the send returned, but only where packing had succeeded.
            AG_DSECT_message_delete(&message);
            if (rc == 1) {
                OS_DIAG_TRACE(3, "%s: WORKLOAD dsect successfully sent to Server, and confirmation received", kFn);
            } else {
                OS_DIAG_trace("%s: Failed sending WORKLOAD dsect to Server, or couldn't get confirmation", kFn);
            }
        }
    }
    DSECT_LIST_free(&list);
    return rc;
}
