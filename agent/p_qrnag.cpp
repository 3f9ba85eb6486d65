// p_qrnag: the agent's listener program, which hands its command line to the runtime's listener.
// With "service" it runs as the agent service "qrnag" of its instance (the frame runs the listener
// on a thread of its own), after the process start-up a service program does; with "install" it
// installs itself as that service, started with "service"; any other command line runs the
// listener on the main thread. The request handlers are the runtime's own.
//
// Tests switch on two behaviours of their own through QRN_AGENT_TEST_HOOKS (agent/test_hooks.h):
// "admin" lets the account count as an administrator, and "record-stops" makes the service's stop
// sequence record each daemon type it would stop in "stops.record" of the agent directory instead
// of stopping the daemons of the machine the test runs on.
#include <cstdio>
#include <cstring>

#include "agent/test_hooks.h"
#include "runtime/core/gm_banner.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_sec.h"
#include "runtime/os/os_service.h"

namespace {

int record_stop(int type) {
    if (std::FILE* f = std::fopen("stops.record", "a")) {
        std::fprintf(f, "%d\n", type);
        std::fclose(f);
    }
    return 1;
}

int listener_main(int, char**) {
    char* none[] = {const_cast<char*>("p_qrnag"), nullptr};
    return AG_MAIN_loop(1, none);
}

}  // namespace

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return 0;
    if (agent_programs::test_hook(agent_programs::kHookAdmin)) OS_SEC_set_admin_for_test(1);
    const char* word = argc > 1 ? argv[1] : "";
    char name[OS_SERVICE_NAME_SIZE] = "";
    OS_SERVICE_build_service_name(name, "qrnag", sizeof name);
    if (std::strcmp(word, "install") == 0) {
        return OS_SERVICE_install(name, "Quarnel Agent listener", "service", nullptr) == 1 ? 0 : 2;
    }
    if (std::strcmp(word, "service") == 0) {
        if (OS_PROC_init("qrnagsvc", argc, argv) != 1) return 1;
        if (agent_programs::test_hook(agent_programs::kHookRecordStops)) {
            OS_SERVICE_hooks hooks{record_stop};
            OS_SERVICE_set_hooks(&hooks);
        }
        return OS_SERVICE_main(name, "Quarnel Agent listener", listener_main);
    }
    return AG_MAIN_loop(argc, argv);
}
