// qrn_stopcm_double: the control modules' stop program, installed by copy as "EXE\stop_cm.exe" in
// the end-to-end road's agent directory (the agent service's stop sequence starts it). It starts
// up as an agent process, stops every control module of CMLIST through the runtime, and records
// its pid when it starts and its result when it ends in "stop_cm.record" of the agent directory.
#include <unistd.h>

#include <cstdio>

#include "runtime/agent/ag_main.h"
#include "runtime/os/os_proc.h"

namespace {

void record(const char* text, int value) {
    if (std::FILE* f = std::fopen("stop_cm.record", "a")) {
        std::fprintf(f, "%s %d\n", text, value);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (OS_PROC_init("stop_cm", argc, argv) != 1) {
        record("init-failed", static_cast<int>(::getpid()));
        return 1;
    }
    record("started", static_cast<int>(::getpid()));
    const int rc = AG_MAIN_stop_all_CM();
    record("ended", rc);
    return 0;
}
