// Configuration-manager requests: an agent request whose action the agent does not know by name
// runs the utility that the action's section of DATA\REQUESTS.dat names, with the request's
// values as command-line arguments (REQ_TYPE 1) or the request XML on standard input (REQ_TYPE 2).
#pragma once

#include "runtime/agent/services/ag_general.h"
#include "runtime/core/ulvlist.h"

// The route-2 handler: 1 with the utility's answer in the reply; any other value with the reply
// replaced by the exception document. The general-request lock is released while the utility
// runs and taken again afterwards.
int ag_general_handle_zelcon_request(AG_GENERAL_CALL* call);
// 1 when no value of the key/value list holds a character of CONFIG ILLEGAL_CHARS_IN_ZELCON_PARAM
// (absent: ";|&`'<>"; present and empty: nothing is refused), else 2.
int zelcon_request_param_validation(ULVLIST_handle_typ* list);
