// Track requests: the server asks for the state of jobs it ordered earlier and the agent answers
// from the job status files in STATUS and BACKUP, one job-state record per job, or with a
// retry-submit record for a job whose file is missing or stale. The request also keeps CONFIG
// QRNSHOST pointing at the server that tracks. All track requests of a process run one at a time
// under the tracking lock ("AT", 1).
//
// With MULTITRACK_ENABLED "Y" a job's files are read under the per-job lock the tracker workers
// take: a lock file LOCKS\<status file name>.lock, locked on its first byte without waiting (a
// lock of the open file description, so threads of one process exclude each other too), holding
// "name|pid" and a NUL at its start (never truncated). Taking a lock checks afterwards that the
// path still names the locked file, since a holder deletes the path before it unlocks; releasing
// deletes the path while the lock is still held, then unlocks and closes.
//
// Results: 1 success, 2 failure, 8 the lock is held by another.
#pragma once

#include <cstddef>

#include "runtime/core/ulvlist.h"

struct fd_reg;

// AG_TRACE_handle_request is declared in ag_handlers.h.

// One listed job. list holds the nested record as a key/value list; on 1 it holds the record to
// send (the status file's content, or the retry-submit record); 8 (multi-tracker mode) the job's
// lock was not taken in any attempt and the list is empty; any other result: ORDERNO or RUNNO is
// missing or cannot name a file, and the list is left as it was.
int AG_trace_check_one(ULVLIST_handle_typ* list, int multi);

// A BACKUP file's content in list: 1 it may be sent as it is, 2 it still shows the submitted
// status ("2") and is older than JOB_CLEANUP_AGE minutes (default 60), or cannot be examined.
int ag_trace_check_file_age(ULVLIST_handle_typ* list, const char* backup_path);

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
