// The tracker worker program: the multi-tracker starts it as
// "EXE\P_QRNATW.EXE <agent instance> -ATW_NAME <name>". It hands its command line to the
// worker's life in the runtime, which ends the process itself on a start-up error.
#include "runtime/agent/ag_mtrackw.h"

int main(int argc, char** argv) {
    AG_MTRACKW_loop(argc, argv);
    return 0;
}
