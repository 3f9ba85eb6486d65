// p_qrnat: the agent's tracker program, installed as "EXE\P_QRNAT.EXE" in the agent directory
// (the listener's watchdog starts it as "EXE\P_QRNAT.EXE run <instance>").
// It takes its agent instance from the argument after "run" into ZAD2A_SETENV_MORVEX_AGENT_NAME
// and hands its command line to the runtime's tracker process, which ends the program (0 after an
// orderly shutdown, 1 after a fatal start-up or configuration error); a return from it (start-up
// refused, or the multi-tracker's hand-over) is the exit code.
//
// Like the agent's daemon programs, it starts up as the process "qrnat" before it enters the
// tracker: that start-up holds the tracker's existence mutex and term pipe for the process's life
// (so the listener's watchdog sees the tracker running and its stop reaches it), and a second copy
// of the instance's tracker is refused with 2. The tracker's own start-up is then the start-up of
// its thread.
#include <cstdlib>
#include <cstring>

#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_proc.h"

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (argc > 2 && std::strcmp(argv[1], "run") == 0) ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", argv[2], 1);
    if (OS_PROC_init("qrnat", argc, argv) != 1) return 2;
    return AG_WATCH_loop(argc, argv);
}
