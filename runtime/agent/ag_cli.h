// The agent's command-line client: functions that take a small program's command line (pairs
// "-NAME value") and change configuration tables, call a control module or talk to a running
// agent. The programs run the process start-up (OS_PROC_init) first and turn the result into
// their exit status. Console messages go to standard error (OS_MSG_print), listings to the
// output named by OUTPUT_MODE and OUTPUT_DEST (OS_REPORT_open).
//
// Results: 1 success, 2 failure, 6 a deleted parameter did not exist, other codes as the layers
// below give them.
#pragma once

#include "runtime/core/ulvlist.h"

inline constexpr int AG_CLI_VALUE_SIZE = 2048;   // value buffer of ag_cli_get_param

// Takes name out of the argument list into value (AG_CLI_VALUE_SIZE bytes); when it is not
// there and config_fallback is set, the CONFIG key of the same name. 1, 2 when empty or
// missing, or the CONFIG read's code.
int ag_cli_get_param(ULVLIST_handle_typ* list, const char* name, char* value, bool config_fallback);

// Usage texts of every help function of the client off and on (on at start).
void AG_CLI_help_disable();
void AG_CLI_help_enable();

// Edits (UPDATE, DELETE), lists (DISPLAY) or shows unscrambled (INTERNAL) parameters of a table
// or of one section of DATA\<TABLE>.dat; every change is saved at once and written to the daily
// log as "0037".
int AG_CLI_cfg(int argc, char** argv);
void AG_CLI_cfg_help();

// Writes CM_APPL_TYPE, AGCMNDATA, ATCMNDATA, QRNSHOST, QRNPERMHOSTS, EVENT_TIMEOUT and DEBUG (a
// non-negative number) from the command line, else from CONFIG, into CONFIG and saves it; the
// result of the save.
int AG_CLI_set_agent_params(int argc, char** argv);
