// The server's shout request (record type 21): the request thread has attached and connected the
// control module of the request's application type; the handler calls its SHOUT action "SEND"
// and answers with a log record: "0007" sent, "0008" failed, formatted with the destination.
// The handler is AG_SHOUT_handle_request of ag_handlers.h.
#pragma once

#include "runtime/agent/ag_handlers.h"

inline constexpr const char* AG_SHOUT_SENT_CODE = "0007";
inline constexpr const char* AG_SHOUT_FAILED_CODE = "0008";
