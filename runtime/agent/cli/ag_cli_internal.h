// What the command-line client's sources share: the usage switch, the control module's name,
// the output and the split of the back-end parameters at the output marker.
#pragma once

#include <cstdio>

#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"

// true unless AG_CLI_help_disable switched the usage texts off.
bool ag_cli_help_on();

// The control module from CM_APPL_TYPE, else ULV_APPL, else TASK_CLASS (each from the list or
// CONFIG), printing "%s can not be determined." for each miss; false when all are missing.
bool ag_cli_module_name(ULVLIST_handle_typ* args, char* name /* AG_CLI_VALUE_SIZE */);

// OUTPUT_MODE and OUTPUT_DEST (list or CONFIG) opened as the report output; nullptr with the
// failure printed.
std::FILE* ag_cli_open_output(ULVLIST_handle_typ* args);

// Moves the entries before the output marker to in and those after it to out (each with
// AG_CLI_OUTPUT_ROOM blanks, or the given value when keep_values); the marker is dropped. 1
// or 2 (memory).
int ag_cli_split(ULVLIST_handle_typ* args, ULVLIST_handle_typ* in, ULVLIST_handle_typ* out, bool keep_values);

// The object's Action with the lists as attributes, the output attributes back into out, as
// AG_cli_exec_action, with a failure told in err (its text the message the client prints) rather
// than printed. 1, AG_CLI_EOS, AG_CLI_NOT_SUPPORTED or 2.
int ag_cli_call_action(BeConnection* conn, const char* object, const char* action, ULVLIST_handle_typ* in,
                       ULVLIST_handle_typ* out, ULVError* err);
