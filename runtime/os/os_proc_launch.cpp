// Starting a command line as a separate process that nobody waits for.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_launch.h"

namespace {

// Every command line started here is one of the agent's own programs or scripts, run as the
// agent's account (root): the program must stand in trusted folders.
int launch(const char* fn, const char* command_line, char* pid, int* error) {
    *error = 0;
    if (pid != nullptr) pid[0] = '\0';
    if (command_line == nullptr) {
        *error = EINVAL;
        return 2;
    }
    // Started through the very file judged: nothing can be put in its place meanwhile. One that
    // is not there fails as the launcher would say it.
    plat::TrustedFile program;
    if (OS_TRUST_open_command(fn, command_line, &program, nullptr) != OS_TRUST_OK) {
        *error = errno;
        return 2;
    }
    int started = 0;
    if (plat::launch_detached(command_line, &started, &program) != 0) {
        *error = errno;
        return 2;
    }
    if (pid != nullptr) std::snprintf(pid, 16, "%d", started);
    return 1;
}

}  // namespace

int os_proc_start_process_format(const char* command_line, char* pid) {
    static const char* const kFn = "os_proc_start_process_format";
    OS_DIAG_TRACE(4, "IN: %s", kFn);
    OS_DIAG_TRACE(4, "%s: Command line to execute: %s", kFn, command_line != nullptr ? command_line : "");
    int error = 0;
    if (launch(kFn, command_line, pid, &error) != 1) {
        OS_DIAG_trace("%s: ERROR: Failed to create process using \"%s\": '%s', error: %d", kFn,
                      command_line != nullptr ? command_line : "", std::strerror(error), error);
        return 2;
    }
    OS_DIAG_TRACE(4, "OUT: %s", kFn);
    return 1;
}

int OS_PROC_run_command(const char* command_line, char* pid) {
    int error = 0;
    return launch("OS_PROC_run_command", command_line, pid, &error);
}
