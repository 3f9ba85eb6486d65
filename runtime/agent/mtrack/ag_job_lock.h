// The per-job lock the tracker workers take, and the listener's track requests with them: a lock
// file LOCKS\<status file name>.lock, locked on its first byte without waiting (a lock of the open
// file description, so threads of one process exclude each other too), holding "name|pid" and a
// NUL at its start (never truncated). Taking a lock checks afterwards that the path still names
// the locked file, since a holder deletes the path before it unlocks; releasing deletes the path
// while the lock is still held, then unlocks and closes.
//
// Results: 1 success, 2 failure, 8 the lock is held by another.
#pragma once

#include <cstddef>

struct fd_reg;

// "LOCKS\<file_name>.lock" into path (size bytes). 1, or 2 for a name that holds a path
// separator or "..", or a path that does not fit.
int AG_TRACE_job_lockfile_name(const char* file_name, char* path, std::size_t size);

// Takes the lock of the job whose status file is file_name and writes owner ("name|pid") and a
// NUL at the start of the lock file. 1 with *lock open, 8 held by another (*lock nullptr),
// 2 failure.
int AG_TRACE_job_lock(const char* file_name, const char* owner, fd_reg** lock);

// Releases a lock taken by AG_TRACE_job_lock: deletes the lock file, unlocks and closes; *lock
// becomes nullptr. Without a lock (*lock nullptr) nothing is done. 1, or 2 when a step failed
// (the descriptor is closed in any case).
int AG_TRACE_job_unlock(const char* file_name, fd_reg** lock);
