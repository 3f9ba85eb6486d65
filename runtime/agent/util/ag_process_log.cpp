// The start, start-failed and stop lines every agent process writes to the daily log.
#include "runtime/agent/util/ag_process_log.h"

#include <cstdio>

#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"

namespace {

// Takes the time, the agent version and the process id afresh for each message and hands them to
// the daily log as its arguments. The order of the arguments belongs to the message number: "0043"
// carries the account between the time and the version, while "0053" and "0020" carry none.
struct ProcessFacts {
    char now[32] = "";
    char version[GM_PARAM_GET_SIZE] = "";
    char pid[16] = "";
    ProcessFacts() {
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
        GM_PARAM_get_agent_version(version, sizeof version);
        std::snprintf(pid, sizeof pid, "%d", OS_PROC_getpid());
    }
};

}  // namespace

void AG_MAIN_logon_account(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    // Success with an empty text counts as no account, so the user name of the process is taken
    // then too, cut to size - 1 characters.
    if (OS_PROC_get_agent_service_user(out, size) == 1 && out[0] != '\0') return;
    std::snprintf(out, size, "%s", OS_PROC_get_user_name());
}

int AG_MAIN_write_agent_start_failed_msg_to_daily_log(const char* process_name, const char* reason) {
    ProcessFacts f;
    char user[256] = "";
    AG_MAIN_logon_account(user, sizeof user);
    return GM_LOG_write_msg("0043", process_name, f.now, user, f.version, f.pid, reason);
}

int AG_MAIN_write_agent_start_msg_to_daily_log(const char* process_name, const char* extra) {
    ProcessFacts f;
    return GM_LOG_write_msg("0053", process_name, f.now, f.version, f.pid, extra != nullptr ? extra : "");
}

int AG_MAIN_write_agent_stop_msg_to_daily_log(const char* process_name) {
    ProcessFacts f;
    return GM_LOG_write_msg("0020", process_name, f.now, f.version, f.pid);
}
