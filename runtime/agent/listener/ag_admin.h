// Administration requests (record type 30): the server shows and edits one of the agent's table
// files "DATA\<name>.dat" directly (never the cached table): UPDATE, RESET, DELETE, REMOVE,
// TIMESTAMP, DISPLAY. Every outcome, failures included, goes back in one general response.
//
// The table name comes from the request: a name that is empty, too long, or holds a path
// separator, a drive colon or ".." is refused before any file is touched. Values shown by DISPLAY
// pass the runtime's privacy check ("Private Data" for private names and tables).
#pragma once

#include "runtime/agent/util/ag_table_name.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/dsect/dsect_one.h"

// Characters of a parameter name kept as the table key or pattern.
inline constexpr int AG_ADMIN_KEY_MAX = 2048;

// Runs the action of the request list (its DSECT_OBJECT_ACTION, then the parameters) on the
// table file at path and appends the general response (and its parameters) to reply: 1 when
// the response was added, else a failing code with err filled (the caller then adds the error
// response). The list's DSECT_BE_NAME names the table for the privacy check of shown values.
int AG_admin_action(OS_COMM_SESSION* session, const char* path, DSECT_LIST* reply, ULVLIST_handle_typ* request,
                    ULVError* err);
