// The tracker process: its start-up, the transient and persistent loops around the tracking pass,
// the job events that control modules announce between two passes, and the tracker's watchdog
// over the agent's other daemons. Sources: ag_watch_loop.cpp, ag_watch_event.cpp,
// ag_watch_watchdog.cpp. Everything runs on the tracker's main thread; X-alerts go out from their
// own threads.
#pragma once

#include <cstdint>

#include "runtime/comm/os_comm.h"

// Event wait ended (time-out, or an event that was not tracked).
inline constexpr int AG_WATCH_EVENT_DONE = 46;

// The process: ends it with 0 after an orderly shutdown, 1 after a fatal start-up or
// configuration error; returns the start-up result when process start-up fails and the
// multi-tracker's result after a hand-over.
int AG_WATCH_loop(int argc, char** argv);
// The inner loops: 1 mode changed, shutdown or (persistent) attempts used up; 49 lock failed.
int AG_watch_loop_transient(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start);
int AG_watch_loop_persistent(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start);
// event_wait and retry_wait hold 11 bytes each; trailing blanks removed.
void AG_watch_get_timeouts(char* event_wait, char* retry_wait, int* reset_hours);
void AG_watch_set_debug_levels();
void AG_watch_request_shutdown();

// What a changed CONFIG asks of a tracking loop.
enum class AG_WATCH_CONFIG_CHANGE {
    kNone,           // CONFIG did not change
    kToPersistent,   // JAVA_AR is N and PERSISTENT_CONNECTION Y
    kToTransient,    // JAVA_AR is not N, or PERSISTENT_CONNECTION is N
    kOther,          // changed, the connection mode as it was
};
// Takes in a changed CONFIG (the debug levels and the timeouts set again) and says what it asks
// of the connection mode. Without PERSISTENT_CONNECTION, no_mode(fn) ends the process.
AG_WATCH_CONFIG_CHANGE AG_watch_reload_config(const char* fn, char* event_wait, char* retry_wait, int* reset_hours,
                                              void (*no_mode)(const char* fn));

// The multi-tracker, which a "Y" of MULTITRACK_ENABLED hands the process to.
int AG_MTRACK_loop(int argc, char** argv);

// ---- Events from control modules -------------------------------------------------------------

// 46 wait over, 49 lock not taken, 1 after the submission wait or when the status file is gone.
int AG_watch_receive_event(const char* wait, const char* retry_wait, OS_COMM_HANDLE* handle,
                           OS_COMM_SESSION* session);
struct AttrList;
struct ULVError;
// 1 the module parsed the event, else 2.
int AG_watch_parse_event(const char* appltype, AttrList* in, AttrList* out, ULVError* err);
// 1 valid, 2 invalid; alert nonzero raises the security X-alert for an invalid value.
int ag_watch_validate_appltype(const char* appltype, int alert);
int AG_WATCH_validate_orderno(const char* orderno, int alert);

// ---- Watchdog and maintenance ----------------------------------------------------------------

int AG_watch_watchdog(std::int64_t now);
void ag_watch_check_NFS_clock_difference(std::int64_t now);
void ag_watch_check_io_performance();
void AG_WATCH_merge_dailylog(int force);

// What the tracker asks of the system, for tests. A null member (or table) restores the default.
struct AG_WATCH_LOOP_HOOKS {
    int (*sem_create)(void** lock, const char* name, int count, int key);   // OS_IPC_sem_create2
    int (*nfs_clock_diff)();                                               // OS_PROC_get_nfs_clock_diff
    int (*is_agent_dir_on_nfs)();                                          // OS_PROC_is_agent_dir_on_nfs
    // AG_ALERT_send_xalert_to_server
    int (*send_alert)(const char* component, const char* category, int id, const char* severity,
                      const char* message, int in_thread);
    int (*merge_dailylog)(int force);                                      // OS_PROC_merge_dailylog
};
void AG_watch_set_loop_hooks(const AG_WATCH_LOOP_HOOKS* hooks);
// Forgets the watchdog's time marks (NFS clock check, last I/O alert, last merge).
void AG_watch_reset_marks();

// Through the hooks above (for the tracker's own sources).
int ag_watch_sem_create(void** lock, const char* name, int count, int key);
int ag_watch_send_alert(const char* category, int id, const char* message);
// The I/O check's report of its three timings (milliseconds).
void ag_watch_report_io(long open_ms, long write_ms, long read_ms, const char* path);
