// The agent's daemons by process type: start, stop, restart, status; tracker workers; finding,
// killing and inspecting processes by id and command line.
//
// Object names, the existence objects and term pipes themselves are declared in os_proc.h.
#pragma once

#include <cstddef>

// Process types of the agent's daemons.
inline constexpr int OS_PROC_TYPE_LISTENER = 2;      // the listener service "qrnag"
inline constexpr int OS_PROC_TYPE_TRACKER = 4;       // "qrnat"
inline constexpr int OS_PROC_TYPE_ROUTER = 9;        // "qrnar"
inline constexpr int OS_PROC_TYPE_WK_THREAD = 10;    // the workload thread of this process
inline constexpr int OS_PROC_TYPE_QRNAM = 11;        // "qrnam"
inline constexpr int OS_PROC_TYPE_QRNRU = 13;        // the remote-utilities listener "qrnru"
inline constexpr int OS_PROC_TYPE_AGENT_JAVA = 14;   // the agent's Java process "qrnagj"
inline constexpr int OS_PROC_TYPE_SSHCOURIER = 15;   // the SSH courier of older versions

// Size of every process-id text these functions fill.
inline constexpr std::size_t OS_PROC_PID_SIZE = 16;

// Starts the daemon of that type unless it runs: 1 started, 24 already running, 2 failure
// (also an unknown type, and while another start or stop of the instance is under way).
int OS_PROC_start_process(int proc_type);
// Stops the daemon of that type: 1 stopped or not running, 2 failure (as above).
int OS_PROC_stop_process(int proc_type);
// 0: restart the tracker (1, or 2 after 24 attempts); 1: stop the router, restart the Java
// process, close the session and end this process with 0 (never returns); 9: shut the agent
// service down; others: nothing (2).
int OS_PROC_autorestart(int what, void* session);
// Type 4: 1 the tracker runs, 0 it does not, -1 unknown; type 10: the workload-thread flag;
// type 14: 1 the Java process runs, else -1; other types -1.
int OS_PROC_is_running(int proc_type);
// Starts tracker worker name unless it runs: 1 started, 24 runs already (its id in pid either
// way; pid holds OS_PROC_PID_SIZE bytes), 2 failure or a NULL name.
int OS_PROC_start_tracker_worker(const char* name, char* pid);

// The start and stop steps of one family ("qrnat", "qrnar", "qrnam", "qrnru", "qrnagj"),
// without control mutex and running check. 1, or 2.
int os_proc_start_proc(const char* family);
int os_proc_stop_proc(const char* family);

// The process of this agent instance whose command line holds the name as a word: its id into
// pid ("" when none matches); 1, or 2 when the search cannot run.
int os_proc_get_pid_by_name(const char* name, char* pid);
// Kills the process (decimal id text) only when its image lies under the agent directory and,
// with a name, is that program: 1 killed, 2 not.
int OS_PROC_kill_process_by_pid(const char* pid, const char* name);
// Starts the daily-log merge script with the flag (0 periodic, 1 forced): 1, or 2.
int OS_PROC_merge_dailylog(int flag);
// For job type "FILE_TRANS" whose thread (decimal id text) still runs: status[0] = '4'.
void OS_PROC_verify_job_disappeared(const char* job_type, const char* thread_id, char* status);
// The logon account of the agent listener service "qrnag" into out (size bytes): 1, or 2.
int OS_PROC_get_agent_service_user(char* out, std::size_t size = 256);

// Process inspection.
inline constexpr std::size_t OS_PROC_INFO_TEXT_SIZE = 32767;
struct OS_PROC_process_info {
    int pid;
    char image_path[OS_PROC_INFO_TEXT_SIZE];
    char command_line[OS_PROC_INFO_TEXT_SIZE];
};
// Fills the record (texts empty when the process cannot be read): 1, or 0 for a NULL record.
int os_proc_get_process_info(int pid, OS_PROC_process_info* info);
// Kept for the callers' sake: nothing to load here; a non-null token, released again.
void* os_proc_LoadNTDLLFunctions();
void os_proc_FreeNTDLLFunctions(void* module);
// Enabling a privilege always succeeds here: 1.
int os_proc_EnableTokenPrivilege(const char* privilege);

// ---- Services other parts of the runtime own ----------------------------------------------------
struct OS_PROC_daemon_hooks {
    // Starts the agent listener service "qrnag" (type 2): 1, 24, or 2 (default: the service frame).
    int (*start_listener_service)();
    // Shuts the agent service down (autorestart 9) (default: the service frame).
    void (*shutdown_agent_service)();
    // The logon account of the service "qrnag" into out: 1, or 2 (default: its configuration).
    int (*agent_service_user)(char* out, std::size_t size);
    // Closes a communication session: 1, or 2 (default: OS_COMM_sess_close).
    int (*sess_close)(void* session);
};
// A null member keeps its default; nullptr restores all.
void OS_PROC_set_daemon_hooks(const OS_PROC_daemon_hooks* hooks);
