// A tracker worker: one process of the worker program, started by the multi-tracker under a name
// ATW000..ATW099. It tracks the jobs of the shared STATUS directory with the tracker's pass, one
// job at a time under that job's lock file in LOCKS, and between passes tracks the jobs of the
// events the multi-tracker hands it over its one event connection. Sources: ag_mtrackw.cpp
// (start, loops, receive period) and ag_mtrackw_lock.cpp (lock files, pass over STATUS).
//
// Everything runs on the worker's one thread. Results: 1 success, 2 failure, 8 held by another
// worker, 11 in neither STATUS nor BACKUP, 45 tracked too recently, 46 receive period over,
// 49 the multi-tracker's connection is gone.
#pragma once

#include <string>
#include <vector>

#include <cstddef>
#include <cstdint>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/ulvlist.h"

struct fd_reg;

inline constexpr int AG_MTRACKW_LOCKED = 8;
inline constexpr int AG_MTRACKW_NOT_FOUND = 11;
inline constexpr int AG_MTRACKW_RECENT = 45;
inline constexpr int AG_MTRACKW_GONE = 49;

inline constexpr std::size_t AG_MTRACKW_NAME_SIZE = 10;    // "ATW" and three digits, with room
inline constexpr std::size_t AG_MTRACKW_PID_SIZE = 200;    // a process id as text
inline constexpr std::size_t AG_MTRACKW_INFO_SIZE = 256;   // "name|pid"

// The worker's life: ends the process with 1 on a start-up error, else returns the last loop
// result after its shutdown.
int AG_MTRACKW_loop(int argc, char** argv);
// 1 to be called again (mode change, shutdown, attempts used up), 49 connection gone.
int AG_MTRACKW_loop_transient(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start);
int AG_MTRACKW_loop_persistent(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session, std::int64_t start);

// One pass over STATUS: 1, the last failing track result, the listing's failure, or 49.
int ag_mtrackw_file_loop(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session);
int ag_mtrackw_track_file(const char* name, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session);
// 1 locked and read (the caller owns the list and the lock), 11, 45, 8 or 2.
int ag_mtrackw_ecf_lock_and_read(const char* name, ULVLIST_handle_typ* params, fd_reg** lock, int check_skip);

// The job's lock file "LOCKS\<name>.lock": 1 held (the record stays open), 8 held by another
// worker, 2 failure. A file deleted or replaced between the open and the lock is let go and
// opened again, so that two workers can never hold two files of one name.
int AG_MTRACKW_ecf_lock(const char* name, fd_reg** lock);
// The same with owner ("name|pid") written into the file instead of this worker's own text; the
// listener's track requests lock jobs through it.
int AG_MTRACKW_ecf_lock_as(const char* name, const char* owner, fd_reg** lock);
// For tests: a call between the open of a lock file and its lock (nullptr: none), where another
// worker's release can fall.
void AG_MTRACKW_set_lock_hook(void (*after_open)(const char* path));
// Deletes the lock file while it is still held, then unlocks and closes it: 1, or 2.
int AG_MTRACKW_ecf_unlock(const char* name, fd_reg** lock);
// path holds OS_FILE_PATH_SIZE bytes: 1, or 2 when the name does not fit or holds a path
// separator or "..".
int AG_MTRACKW_ecf_lockfile_name(const char* name, char* path);
// The names in LOCKS right now, for ag_mtrackw_lock_listed; false when the folder cannot be
// listed. One listing per pass spares a look at the lock path of every job that has none.
bool ag_mtrackw_list_locks(std::vector<std::string>* names);
// Whether the lock file of status file name is among names (without regard to case, as paths
// are matched).
bool ag_mtrackw_lock_listed(const std::vector<std::string>& names, const char* name);

// "name|pid" into out (size bytes): its length.
int AG_MTRACKW_build_worker_info(char* out, std::size_t size, const char* name, const char* pid);
// name holds AG_MTRACKW_NAME_SIZE bytes, pid AG_MTRACKW_PID_SIZE: 1, or 2 when the text is not
// two entries split by "|".
int AG_MTRACKW_parse_worker_info(const char* text, char* name, char* pid);

// One receive period: 46 over, 49 connection gone, 1 at shutdown.
int AG_MTRACKW_receive_event(const char* wait, const char* retry_wait, OS_COMM_HANDLE* handle,
                             OS_COMM_SESSION* session);
// Makes the connection the event socket and sends the name on it: 1, or the send's failure.
int AG_MTRACKW_identify(const char* name, OS_EVENT_CONNECTION* connection);
int AG_MTRACKW_shutdown();

// The worker's name and info (set by AG_MTRACKW_loop; tests set them directly).
void AG_MTRACKW_set_identity(const char* name, const char* pid);
// The worker's event connection (the pass checks it before each job).
OS_EVENT_CONNECTION* AG_MTRACKW_connection();
