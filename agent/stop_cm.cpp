// stop_cm: the control modules' stop program, installed as "EXE\stop_cm.exe" in the agent
// directory (the agent service's stop sequence starts it and does not wait). It starts up as an
// agent process and stops every control module of CMLIST through the runtime; it ends with 0, with
// 1 when it is given a word (with the usage), or with 2 when the start-up is refused (said on
// standard error) (os_prog.h).
//
// With "record-stop-cm" in QRN_AGENT_TEST_HOOKS (agent/test_hooks.h), which only tests set, it
// also records its pid when it starts (or "init-failed <pid>") and its result when it ends in
// "stop_cm.record" of the agent directory, so that a test sees the detached run through.
#include <unistd.h>

#include <cstdio>

#include "agent/test_hooks.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_prog.h"

namespace {

constexpr const char* kProgram = "stop_cm";
constexpr const char* kUsage =
    "usage: stop_cm   stop every control module of CMLIST (CONFIG), in the agent directory\n"
    "       stop_cm --help | --version\n"
    "The agent service's stop starts it (EXE\\stop_cm.exe).\n"
    "Exit status: 0 done, 1 words refused, 2 it did not start.\n";

void record(const char* text, int value) {
    if (!agent_programs::test_hook(agent_programs::kHookRecordStopCm)) return;
    if (std::FILE* f = std::fopen("stop_cm.record", "a")) {
        std::fprintf(f, "%s %d\n", text, value);
        std::fclose(f);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (argc > 1) {
        return OS_PROG_is_help(argv[1]) ? OS_PROG_help(kUsage)
                                        : OS_PROG_refuse_word(kProgram, kUsage, argv[1], OS_PROG_EXIT_FAILED);
    }
    OS_PROG_say_start_failures(kProgram);
    if (OS_PROC_init("stop_cm", argc, argv) != 1) {
        record("init-failed", static_cast<int>(::getpid()));
        return OS_PROC_exit_status(OS_PROG_EXIT_NOT_STARTED);
    }
    record("started", static_cast<int>(::getpid()));
    const int rc = AG_MAIN_stop_all_CM();
    record("ended", rc);
    return OS_PROG_EXIT_OK;
}
