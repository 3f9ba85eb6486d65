// Job-end post-processing: what the tracker adds to the record of a job that ended (statistics,
// ON statements, capture definitions) before its job-ended message is built.
#pragma once

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"

// connection: the job's connection; job, sysout: the module's JOB and SYSOUT operations;
// params: the job's parameter list (the message is built from it); name: the status file name;
// track_out: the TRACK out attributes. 2 when the in attributes cannot be prepared, else the
// result of the last step (callers do not use it).
int AG_watch_post_process(BeConnection* connection, ObjectMethods* job, ObjectMethods* sysout,
                          ULVLIST_handle_typ* params, const char* name, AttrList* track_out);
