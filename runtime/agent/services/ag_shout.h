// The server's shout request (record type 21): the request thread has attached and connected the
// control module of the request's application type; the handler calls its SHOUT action "SEND"
// and answers with a log record: "0007" sent, "0008" failed, formatted with the destination.
// The handler is AG_SHOUT_handle_request.
#pragma once

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/dsect/dsect_one.h"

inline constexpr const char* AG_SHOUT_SENT_CODE = "0007";
inline constexpr const char* AG_SHOUT_FAILED_CODE = "0008";

// The handler of shout (21); connection may be none.
int AG_SHOUT_handle_request(DSECT_HEADER* header, DSECT* record, BeConnection* connection,
                            OS_COMM_SESSION* session, ULVError* err);
