// The tracker worker program: the multi-tracker starts it as
// "EXE\P_QRNATW.EXE <agent instance> -ATW_NAME <name>" (without the instance when its own is
// named nowhere). It takes the instance into ZAD2A_SETENV_MORVEX_AGENT_NAME and hands its command
// line to the worker's life in the runtime, which ends the process itself on a failed check.
// Words that are not the worker's (no -ATW_NAME, no worker name after it, more words) are refused
// with the usage before anything starts (1); a start-up that gives up says why on standard error
// (2); 0 after the worker's shutdown (os_prog.h).
#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_prog.h"

namespace {

constexpr const char* kProgram = "p_qrnatw";
constexpr const char* kUsage =
    "usage: p_qrnatw [<agent name>] -ATW_NAME <worker name>   run one tracker worker (ATW000 to ATW099)\n"
    "       p_qrnatw --help | --version\n"
    "The multi-tracker starts its workers so (EXE\\P_QRNATW.EXE), in the agent directory.\n"
    "Exit status: 0 stopped, 1 words refused or a fatal configuration error, 2 it did not start.\n";

}  // namespace

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (argc > 1 && OS_PROG_is_help(argv[1])) return OS_PROG_help(kUsage);
    // The instance (when the multi-tracker's own is named), then the option -ATW_NAME and its value.
    int i = 1;
    if (i < argc && argv[i][0] != '-') {
        if (argv[i][0] != '\0') ::setenv(OS_AGENT_NAME_ENV, argv[i], 1);
        ++i;
    }
    if (i >= argc) {
        return OS_PROG_refuse(kProgram, kUsage, "the worker's name is missing (-ATW_NAME <worker name>)", OS_PROG_EXIT_FAILED);
    }
    if (::strcasecmp(argv[i], "-ATW_NAME") != 0) return OS_PROG_refuse_word(kProgram, kUsage, argv[i], OS_PROG_EXIT_FAILED);
    if (i + 1 >= argc || argv[i + 1][0] == '\0') {
        return OS_PROG_refuse(kProgram, kUsage, "-ATW_NAME needs the worker's name", OS_PROG_EXIT_FAILED);
    }
    if (i + 2 < argc) return OS_PROG_refuse_word(kProgram, kUsage, argv[i + 2], OS_PROG_EXIT_FAILED);
    OS_PROG_say_start_failures(kProgram);
    const int rc = AG_MTRACKW_loop(argc, argv);
    return OS_PROC_exit_status(rc == 1 || rc == AG_MTRACKW_GONE ? OS_PROG_EXIT_OK : OS_PROG_EXIT_FAILED);
}
