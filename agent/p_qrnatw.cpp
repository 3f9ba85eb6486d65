// The tracker worker program: the multi-tracker starts it as
// "EXE\P_QRNATW.EXE <agent instance> -ATW_NAME <name>". It hands its command line to the
// worker's life in the runtime, which ends the process itself on a failed check. 0 after the
// worker's shutdown; 1 when it could not start (process start-up or the event connection).
#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/core/gm_banner.h"

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    const int rc = AG_MTRACKW_loop(argc, argv);
    return rc == 1 || rc == AG_MTRACKW_GONE ? 0 : 1;
}
