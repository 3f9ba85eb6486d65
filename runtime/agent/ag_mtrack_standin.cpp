// The multi-tracker is not built yet: the hand-over says so in the trace and fails.
#include "runtime/agent/ag_watch_loop.h"
#include "runtime/core/os_diag.h"

int AG_MTRACK_loop(int, char**) {
    OS_DIAG_trace("AG_MTRACK_loop: stand-in, the multi-tracker is not built yet");
    return 2;
}
