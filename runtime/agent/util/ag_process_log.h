// The lines every agent process writes to the daily log when it starts, fails to start and stops.
#pragma once

#include <cstddef>

// The account the lines name: the logon account of the agent's service, or, while that service is
// not installed (a listener run in the foreground), the account the process runs under. out
// holds size bytes.
void AG_MAIN_logon_account(char* out, std::size_t size);

// "0043" start failed, "0053" started, "0020" stopped. Each gives the daily log's result.
int AG_MAIN_write_agent_start_failed_msg_to_daily_log(const char* process_name, const char* reason);
int AG_MAIN_write_agent_start_msg_to_daily_log(const char* process_name, const char* extra);
int AG_MAIN_write_agent_stop_msg_to_daily_log(const char* process_name);
