// Track requests: the server asks for the state of jobs it ordered earlier and the agent answers
// from the job status files in STATUS and BACKUP, one job-state record per job, or with a
// retry-submit record for a job whose file is missing or stale. The request also keeps CONFIG
// QRNSHOST pointing at the server that tracks. All track requests of a process run one at a time
// under the tracking lock ("AT", 1).
//
// With MULTITRACK_ENABLED "Y" a job's files are read under the per-job lock the tracker workers
// take (ag_job_lock.h).
//
// Results: 1 success, 2 failure, 8 the lock is held by another.
#pragma once

#include "runtime/agent/mtrack/ag_job_lock.h"
#include "runtime/core/ulvlist.h"

// AG_TRACE_handle_request is declared in ag_handlers.h.

// One listed job. list holds the nested record as a key/value list; on 1 it holds the record to
// send (the status file's content, or the retry-submit record); 8 (multi-tracker mode) the job's
// lock was not taken in any attempt and the list is empty; any other result: ORDERNO or RUNNO is
// missing or cannot name a file, and the list is left as it was.
int AG_trace_check_one(ULVLIST_handle_typ* list, int multi);

// A BACKUP file's content in list: 1 it may be sent as it is, 2 it still shows the submitted
// status ("2") and is older than JOB_CLEANUP_AGE minutes (default 60), or cannot be examined.
int ag_trace_check_file_age(ULVLIST_handle_typ* list, const char* backup_path);
