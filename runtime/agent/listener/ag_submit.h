// The order handler's steps that tests and the dispatcher reach by name; the handler itself is
// AG_SUBMIT_handle_request of ag_handlers.h.
#pragma once

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

// 1 no earlier submission (go on), 49 a double submission was answered on the session, other
// values a failure.
int ag_submit_check_existing_file(ULVLIST_handle_typ* new_job, OS_COMM_SESSION* session, const char* status_path,
                                  const char* backup_path, ULVError* err);
// 1 the same job within JOB_CLEANUP_AGE minutes, 2 a different job or the file is too old.
int ag_submit_match_jobs(ULVLIST_handle_typ* new_job, ULVLIST_handle_typ* old_job, const char* path);
