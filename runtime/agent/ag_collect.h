// Collectors the listener's duty pass runs: the "WK" thread that reports the host's CPU usage to
// the scheduler server while CONFIG WKL_NODEID_CPU_UPDATE (a threshold in percent) is above 0 -
// at once, on every crossing of the threshold and as a heartbeat - resending failed reports and
// slowing down while the sampler fails.
#pragma once

#include <cstdint>

#include "runtime/os/os_proc.h"

// Starts the WK thread when reporting is on and no WK thread runs.
void AG_COLLECT_workload();
// Thread body of the WK thread.
void* AG_COLLECT_workload_thread(void* data);
// Sends one WORKLOAD report with the usage and waits for the server's confirmation: 1, or the
// failing step's code.
int AG_COLLECT_report_wkl_cpu_to_server(int usage);
// 1 when the usage crossed the threshold since the last reported usage (strictly), else 0.
int ag_collect_changedUsage(int usage, int old_usage, int threshold);

// The WK thread's state across cycles.
struct AG_COLLECT_WKL_STATE {
    int previous_threshold = 0;
    bool first_report = true;
    int last_usage = 0;
    std::int64_t last_heartbeat = 0;
    int send_failures = 0;
    int sampling_failures = 0;
    int slowdown = 1;
};
// One cycle of the WK thread, the sleep at its end included: false when reporting is off and the
// thread is to end.
bool ag_collect_workload_cycle(AG_COLLECT_WKL_STATE* state);

// What the WK thread asks of the host, the server and the thread starter; tests replace them.
struct AG_COLLECT_WKL_HOOKS {
    int (*sample)(int* value, char* message, int size);
    int (*report)(int usage);
    int (*alert)(const char* component, const char* sub, int id, const char* severity, const char* message,
                 int in_thread);
    int (*fork)(const void* data, OS_PROC_thread_fn function, const char* function_name);
    int (*is_running)(int proc_type);
};
// nullptr (or a null member) restores the runtime's functions.
void AG_COLLECT_set_wkl_hooks_for_test(const AG_COLLECT_WKL_HOOKS* hooks);
