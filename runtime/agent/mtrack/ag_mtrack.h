// The multi-tracker: with CONFIG MULTITRACK_ENABLED Y the tracker process becomes it. It tracks
// no job itself: it owns the tracker event listener, keeps as many tracker workers (ATW000 to
// ATW099, the worker program) running as the job status files ask for, hands each control-module
// event to one active worker in turn, routes internal events, watches for starving jobs and
// tests its listener. Sources: ag_mtrack.cpp (main loop, file pass, workers), ag_mtrack_events.cpp
// (receive periods, hand-out, internal events, listener test).
//
// Everything runs on the multi-tracker's one thread: the lists and counters need no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

#include "runtime/comm/os_event_worker.h"
#include "runtime/core/ulvlist.h"

inline constexpr int AG_MTRACK_MAX_WORKERS = 100;
inline constexpr int AG_MTRACK_PENDING_LIMIT = 120;   // seconds a started worker may take to identify

enum AG_MTRACK_WORKER_STATE : std::int32_t {
    WORKER_PENDING_START = 0,
    WORKER_ACTIVE = 1,
    WORKER_PENDING_STOP = 2,
    WORKER_STOPPED = 3,
};

struct TrackerWorker_Record {
    std::int32_t status;
    char pid[200];
    char name[10];
    std::int32_t number;
    std::int64_t requested_stop;   // seconds; 0 while in the workers list
};

// One element of the workers list; its head is the event channel's worker record.
struct TrackerWorker_Entry {
    SOCKET socket;                 // valid only once the worker identified itself (else -1)
    std::int32_t connection;       // 0 not connected, 1 connected, 2 closed
    std::int32_t created;          // seconds at the start of the process
    std::int32_t number;
    TrackerWorker_Record* record;  // owned by the entry
};
static_assert(offsetof(TrackerWorker_Entry, socket) == offsetof(OS_EVENT_WORKER_HEAD, socket));
static_assert(offsetof(TrackerWorker_Entry, connection) == offsetof(OS_EVENT_WORKER_HEAD, state));

struct StarvedJob_Entry {
    char file_name[500];
    char modified[20];
    std::int32_t seen;
    std::int32_t starvation_count;
    std::int32_t alert_count;
};

// ---- Main loop, file pass, workers ------------------------------------------------------------

// Returns at shutdown (1), or 2 when the event listener cannot be started.
int AG_MTRACK_loop(int argc, char** argv);
// main_wait and retry_wait hold 11 bytes each.
void AG_mtrack_get_timeouts(char* main_wait, char* retry_wait, int* reset_hours);
int ag_mtrack_file_loop();
// 1 all started, 2 fewer.
int ag_mtrack_add_n_workers(int n);
void ag_mtrack_delete_n_workers(int n);
void ag_mtrack_delete_pending_workers();
// 56 when any entry was removed, else 1.
int ag_mtrack_delete_disconnected_workers();
void ag_mtrack_DisconnectAllWorkers();
int ag_mtrack_add_stopped_worker(const TrackerWorker_Record* record);
// orderno and runno hold 256 bytes each: 1, or 53 when the name has no run number.
int ag_mtrack_get_orderno_runno_from_file_name(const char* file_name, char* orderno, char* runno);
void ag_mtrack_delete_lockfile(const char* file_name, const char* orderno, const char* runno);

// ---- Events (ag_mtrack_events.cpp) ------------------------------------------------------------

inline constexpr int AG_MTRACK_DISCONNECTED = 56;

// One receive period: 1, 2 (pause wanted), 46 (period over) or 56.
int ag_mtrack_receive_event(const char* main_wait, const char* test_flag);
// 1 delivered, 2 not; *kind 0 no worker, 1 active workers existed, 2 none active but one pending.
int ag_mtrack_distribute_event(const char* appltype, const char* text, int* kind);
int ag_mtrack_handle_internal_event(const char* appltype, const char* text);
int ag_mtrack_distribute_atw_internal_event(const char* target, const char* appltype, const char* text);
int ag_mtrack_perform_at_internal_event(const char* appltype, const char* text);
// The new listener-test state.
int ag_mtrack_test_event_listener();
void ag_mtrack_handle_event_listener_failure();
void perform_workers_list();
void perform_track_locks(int number);
void perform_starvation(int seconds);

// ---- State, for the two sources and for tests -------------------------------------------------

ULVLIST_handle_typ* ag_mtrack_workers();          // of TrackerWorker_Entry
ULVLIST_handle_typ* ag_mtrack_stopped_workers();  // of TrackerWorker_Record
// In the order jobs were found starving (a hash index beside it serves the lookups).
const std::list<StarvedJob_Entry>& ag_mtrack_starved_jobs();
// Empties the starved-jobs list and its index.
void ag_mtrack_clear_starved_jobs();
int ag_mtrack_starving_passes();
int ag_mtrack_listener_test_state();
int ag_mtrack_last_target();
// Empties every list and sets every counter to its start value (closing nothing).
void ag_mtrack_reset_state();

// What the multi-tracker asks of the system, for tests. A null member (or table) restores the
// default.
struct AG_MTRACK_HOOKS {
    int (*start_worker)(const char* name, char* pid);        // OS_PROC_start_tracker_worker
    int (*kill_process)(const char* pid, const char* name);  // OS_PROC_kill_process_by_pid
    int (*test_listener)();                                  // OS_EVENT_test_event_listener
    // AG_ALERT_send_xalert_to_server
    int (*send_alert)(const char* component, const char* category, int id, const char* severity,
                      const char* message, int in_thread);
};
void AG_mtrack_set_hooks(const AG_MTRACK_HOOKS* hooks);
const AG_MTRACK_HOOKS& ag_mtrack_hooks();
