// Starting, stopping and restarting the agent's daemons; finding and killing processes.
#include <cstring>

#include "runtime/os/os_proc_daemon.h"

int OS_PROC_start_process(int) { return 2; }
int OS_PROC_stop_process(int) { return 2; }
int OS_PROC_autorestart(int, void*) { return 2; }
int OS_PROC_is_running(int) { return -1; }
int OS_PROC_start_tracker_worker(const char*, char* pid) {
    if (pid != nullptr) pid[0] = '\0';
    return 2;
}
int os_proc_start_proc(const char*) { return 2; }
int os_proc_stop_proc(const char*) { return 2; }
int os_proc_get_pid_by_name(const char*, char* pid) {
    if (pid != nullptr) pid[0] = '\0';
    return 2;
}
int OS_PROC_kill_process_by_pid(const char*, const char*) { return 2; }
int OS_PROC_merge_dailylog(int) { return 2; }
void OS_PROC_verify_job_disappeared(const char*, const char*, char*) {}
int OS_PROC_get_agent_service_user(char* out, std::size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return 2;
}
int os_proc_get_process_info(int, OS_PROC_process_info*) { return 0; }
void* os_proc_LoadNTDLLFunctions() { return nullptr; }
void os_proc_FreeNTDLLFunctions(void*) {}
int os_proc_EnableTokenPrivilege(const char*) { return 0; }
void OS_PROC_set_daemon_hooks(const OS_PROC_daemon_hooks*) {}
