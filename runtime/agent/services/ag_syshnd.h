// The server's output-handling request (record type 3): the job's control module acts on the
// job's output through its SYSOUT object with the action the request names (SYSOUT_ACTION),
// the outcome goes to the daily log ("0027") and back to the server as a log record, and after
// a moved or deleted output the job's BACKUP file can go too (CONFIG DELETE_BACKUP_FILES). The
// handler is AG_SYSHND_handle_request.
#pragma once

#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/dsect/dsect_one.h"

// The MSGTBL code of an output action's outcome: "F", "N", "R" and "D" have their own success
// and failure codes ("0011" to "0018"); any other action "0000".
const char* ag_syshnd_message_code(const char* action, bool success);

// After the output was moved or deleted: when CONFIG DELETE_BACKUP_FILES is "Y" or "y", the
// job's BACKUP file is loaded into attributes and given to the SYSOUT action "CLEAR"; when that
// succeeds the BACKUP file is deleted, otherwise it stays. Failures are only traced.
void ag_syshnd_deleteBackUp(ObjectMethods* sysout, BeConnection* connection, AttrList* out, ULVError* err,
                            const char* orderno, const char* runno);

// The handler of output handling (3); connection may be none.
int AG_SYSHND_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                             OS_COMM_SESSION* session, ULVError* err);
