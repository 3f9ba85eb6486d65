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

// ---------------------------------------------------------------- host details (rhdetails)

#include <string>

// One host's details; every text field holds at most 255 characters.
struct HostDetails_Record {
    char PhysicalHostName[256];
    char ResolvedHostName[256];
    char NodeID[256];
    char OsType[256];
    char OsVer[256];
    char Platform[256];
    char CpuArch[256];
    int NumCpu;
    int NumSockets;
    char CompType[256];
    char CompUsage[256];
    char ApplType[256];
    char Account[256];
    char AdditionalAttributes[256];
    char FipsState[256];
};

// CPU_SPEC_INTERVAL in minutes (0 to 10080, else 240).
int GM_COLLECT_getCpuSpecInterval();
// Writes the file (deleted first): 1, or 0 when it cannot be opened.
int GM_COLLECT_saveHostData(const char* path, const HostDetails_Record* record);
// Reads the file into the cleared record: 1, or 0 when it cannot be opened.
int GM_COLLECT_readHostData(const char* path, HostDetails_Record* record);
// Appends one Host element for the file to xml: 1, 2 the file could not be read.
int AG_COLLECT_format_response(const char* qrn_name, const char* node_id, const char* path, std::string* xml);

// The Host elements of one listing of DATA\rhdetails, each as AG_COLLECT_format_response gives
// it. While the file layer's trace lines are not wanted and no table of the folder can be
// registry-backed (asked once per listing), a file is read whole with open, fstat, one read and
// close; otherwise, and for a file too large or not a regular file, through the file layer.
class AG_COLLECT_HOST_FILES {
public:
    int format_response(const char* qrn_name, const char* node_id, const char* path, std::string* xml);

private:
    enum class Folder { kUnknown, kOnDisk, kRegistry };
    Folder folder_ = Folder::kUnknown;
    std::string text_;
    HostDetails_Record record_{};
};

// A collection cycle when the interval has passed.
void AG_COLLECT_get_specs();
void* AG_COLLECT_gather_machine_details(void* data);
void* AG_COLLECT_get_one_cm_specs(void* data);
// The work of the two threads without the thread frame.
int ag_collect_agent_host_work();
int ag_collect_cm_work(const char* cm);
// 1 when the module's IS_CM_USAGE_MEASURE_ENABLED begins with '1'.
int ag_collect_is_supported(const char* cm);
// One answer line of a module: 1 saved, 2 not.
int ag_collect_save_CM_data(const char* line);

// The name resolver of the ResolvedHostName line and the thread starter; tests replace them.
struct AG_COLLECT_SPEC_HOOKS {
    int (*resolve)(char* host, int host_size, const char* kind, char* host_name, int host_name_size, char* domain,
                   int domain_size);
    int (*fork)(const void* data, OS_PROC_thread_fn function, const char* function_name);
};
// nullptr (or a null member) restores the runtime's functions; also forgets the last cycle.
void AG_COLLECT_set_spec_hooks_for_test(const AG_COLLECT_SPEC_HOOKS* hooks);
