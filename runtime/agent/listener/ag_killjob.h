// The server's kill request (record type 6): the job's control module is asked to kill the job
// (JOB action "KILL"); a kill that went through is confirmed, a failed one answered with the
// module's error, and the daily log says which ("0038"). The handler is
// AG_KILLJOB_handle_request of ag_handlers.h.
#pragma once

#include "runtime/agent/listener/ag_handlers.h"

// Daily-log code of a kill: order number, run number, "NOT " when the kill failed.
inline constexpr const char* AG_KILLJOB_LOG_CODE = "0038";
