// The agent's command-line client: functions that take a small program's command line (pairs
// "-NAME value") and change configuration tables, call a control module or talk to a running
// agent. The programs run the process start-up (OS_PROC_init) first and turn the result into
// their exit status. Console messages go to standard error (OS_MSG_print), listings to the
// output named by OUTPUT_MODE and OUTPUT_DEST (OS_REPORT_open).
//
// Results: 1 success, 2 failure, 6 a deleted parameter did not exist, other codes as the layers
// below give them.
#pragma once

#include <cstdio>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_list.h"

inline constexpr int AG_CLI_VALUE_SIZE = 2048;   // value buffer of ag_cli_get_param

// Takes name out of the argument list into value (AG_CLI_VALUE_SIZE bytes); when it is not
// there and config_fallback is set, the CONFIG key of the same name. 1, 2 when empty or
// missing, or the CONFIG read's code.
int ag_cli_get_param(ULVLIST_handle_typ* list, const char* name, char* value, bool config_fallback);

// Results of the calls of a control module's object.
inline constexpr int AG_CLI_EOS = 48;             // the module's ULV_EOS
inline constexpr int AG_CLI_NOT_SUPPORTED = 53;   // the module's code 4

// The marker that splits the back-end parameters into input (before) and output (after).
inline constexpr const char* AG_CLI_OUTPUT_MARKER = "ULV_OUTPUT";
// The longest value CRYPT Y can store: the scrambler turns 64 characters into 128 digits, and a
// longer value is refused rather than stored cut.
inline constexpr int AG_CLI_CRYPT_MAX = 64;
// Characters of room an output parameter gets for the module's answer.
inline constexpr int AG_CLI_OUTPUT_ROOM = 2047;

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

// ---------------------------------------------------------------- control modules in process

// Calls an action (ULV_MODE ACTION, the default) or reads the data stream (DATA) of one object
// of the control module, which is bound in this process. 1 or a failure code.
int AG_CLI_main(int argc, char** argv);
void AG_CLI_main_help();
// Runs a whole job: SUBMIT, TRACK until it ends, STATISTICS, the output (SYSOUT), DELETE. The
// last three always follow a submission. *exit_code gets the job's exit code. 1 or the first
// failure of the run.
int AG_CLI_job_run(int argc, char** argv, int* exit_code);
void AG_CLI_job_run_help();

// The object's Action with the lists as attributes; the output attributes come back into out.
// 1, AG_CLI_EOS, AG_CLI_NOT_SUPPORTED or 2.
int AG_cli_exec_action(BeConnection* conn, const char* object, const char* action, ULVLIST_handle_typ* in,
                       ULVLIST_handle_typ* out);
// The same with one output attribute TEXT (4,096 bytes) printed to output on success.
int AG_cli_exec_action_retrieve(BeConnection* conn, const char* object, const char* action, ULVLIST_handle_typ* in,
                                std::FILE* output);
// Opens the object's data stream for reading and prints it to output piece by piece. 1 or 2.
int AG_cli_retrieve_data(BeConnection* conn, const char* object, ULVLIST_handle_typ* in, std::FILE* output);
// "begin:", one "\t<name> = '<value>'" line per entry (private values masked), "end". 1, or 2
// for no list.
int AG_cli_print_attr(std::FILE* output, ULVLIST_handle_typ* list);

// ---------------------------------------------------------------- through a running agent

// Sends the object call to the agent named by ULV_HOST and AGCMNDATA and prints its replies.
int AG_CLI_net_main(int argc, char** argv);
void AG_CLI_net_main_help();
// Sends a table change (ADMIN request) to the agent and prints its replies.
int AG_CLI_net_cfg(int argc, char** argv);
void AG_CLI_net_cfg_help();

// Connects to the agent: COMMRETCNT + 1 attempts with COMMRETSLP seconds between them. 1, or
// the last attempt's failure (the handle is then closed).
int AG_cli_net_connect(ULVLIST_handle_typ* list, OS_COMM_HANDLE* handle, OS_COMM_SESSION* session);
// Writes the message and prints every reply until the agent closes. 1 when the last general
// response carried code 0, else 2.
int AG_cli_net_send_receive(std::FILE* output, DSECT_MSG* message, OS_COMM_SESSION* session);
