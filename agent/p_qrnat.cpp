// p_qrnat: the agent's tracker program, installed as "EXE\P_QRNAT.EXE" in the agent directory
// (the listener's watchdog starts it as "EXE\P_QRNAT.EXE run <instance>").
// It takes its agent instance from the argument after "run" into ZAD2A_SETENV_MORVEX_AGENT_NAME
// (without it, or without words, from that variable as it is: the watchdog of a listener whose
// instance is named nowhere gives none) and hands its command line to the runtime's
// tracker process, which ends the program (0 after an orderly shutdown, 1 after a fatal
// configuration error); a return from it (or the multi-tracker's hand-over) is the exit code.
// Other words are refused with the usage before anything starts (1).
//
// Like the agent's daemon programs, it starts up as the process "qrnat" before it enters the
// tracker: that start-up holds the tracker's existence mutex and term pipe for the process's life
// (so the listener's watchdog sees the tracker running and its stop reaches it), and a second copy
// of the instance's tracker is refused. The tracker's own start-up is then the start-up of its
// thread. A start-up that gives up says why on standard error and ends the program with 2
// (os_prog.h), wherever in the tracker it gave up.
#include <cstdlib>
#include <cstring>

#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_prog.h"

namespace {

constexpr const char* kProgram = "p_qrnat";
constexpr const char* kUsage =
    "usage: p_qrnat run [<agent name>]   run the tracker of the agent instance, in its agent directory\n"
    "       p_qrnat                      the same for the instance of ZAD2A_SETENV_MORVEX_AGENT_NAME\n"
    "       p_qrnat --help | --version\n"
    "The agent's listener starts it (EXE\\P_QRNAT.EXE run <agent name>); Ctrl-C stops it.\n"
    "Exit status: 0 stopped, 1 words refused or a fatal configuration error, 2 it did not start.\n";

}  // namespace

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (argc > 1) {
        if (OS_PROG_is_help(argv[1])) return OS_PROG_help(kUsage);
        if (std::strcmp(argv[1], "run") != 0) return OS_PROG_refuse_word(kProgram, kUsage, argv[1], OS_PROG_EXIT_FAILED);
        if (argc > 3) return OS_PROG_refuse_word(kProgram, kUsage, argv[3], OS_PROG_EXIT_FAILED);
        if (argc == 3 && argv[2][0] != '\0') ::setenv(OS_AGENT_NAME_ENV, argv[2], 1);
    }
    OS_PROG_say_start_failures(kProgram);
    if (OS_PROC_init("qrnat", argc, argv) != 1) return OS_PROC_exit_status(OS_PROG_EXIT_NOT_STARTED);
    return OS_PROC_exit_status(AG_WATCH_loop(argc, argv));
}
