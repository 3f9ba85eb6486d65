// p_qrnag: the agent's listener program, which hands its command line to the runtime's listener.
// Without a word it runs the listener on the main thread, and says in one line once it listens.
// With "service" it runs as the agent service "qrnag" of its instance (the frame runs the
// listener on a thread of its own), after the process start-up a service program does;
// "install" installs itself as that service, started with "service", and "remove" stops and
// deletes it. install and remove work for the agent instance named after them, else for the one
// of ZAD2A_SETENV_MORVEX_AGENT_NAME (or the key store's default agent), else for "Default". install
// refuses, writing nothing, when root may not start this program at every boot or when it is not
// run in a sound agent directory (OS_SERVICE_install_fault). The request handlers are the
// runtime's own. Its words are judged before anything starts; a start-up that gives up says why
// on standard error. Exit statuses: os_prog.h (0 done, 1 words refused or "service" typed at a
// terminal, 2 it did not start, 3 the service was not installed or removed).
//
// Tests switch on two behaviours of their own through QRN_AGENT_TEST_HOOKS (agent/test_hooks.h):
// "admin" lets the account count as an administrator, and "record-stops" makes the service's stop
// sequence record each daemon type it would stop in "stops.record" of the agent directory instead
// of stopping the daemons of the machine the test runs on.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "agent/test_hooks.h"
#include "runtime/core/gm_banner.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_prog.h"
#include "runtime/os/os_sec.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_state.h"

namespace {

constexpr const char* kProgram = "p_qrnag";
constexpr const char* kDisplayName = "Quarnel Agent listener";
constexpr std::size_t kAgentNameMax = 99;
constexpr const char* kUsage =
    "usage: p_qrnag                          run the agent's listener in the foreground (Ctrl-C stops it)\n"
    "       p_qrnag service                  run it as the agent service (how the service manager starts it)\n"
    "       p_qrnag install [<agent name>]   install the agent service: qrnag, or qrnag_<agent name>\n"
    "       p_qrnag remove [<agent name>]    stop the agent service and remove it\n"
    "       p_qrnag --help | --version\n"
    "Run it in the agent directory (install as root). Without an agent name, install and remove take\n"
    "ZAD2A_SETENV_MORVEX_AGENT_NAME, else Default.\n"
    "Exit status: 0 done, 1 words refused, 2 it did not start, 3 the service was not installed or removed.\n";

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

// The instance install and remove work for: the one named after them, else the environment's,
// else the key store's default agent, else Default. Without a platform state root no key store
// can name one, and asking it would make the root.
void choose_instance(int argc, char** argv) {
    if (argc == 3) {
        ::setenv(OS_AGENT_NAME_ENV, argv[2], 1);
    } else if (std::getenv(OS_AGENT_NAME_ENV) == nullptr && plat::state_root_absent()) {
        ::setenv(OS_AGENT_NAME_ENV, "Default", 1);
    }
}

// The service's name for the agent instance; an instance that is named nowhere is "Default".
void service_name(char* name, std::size_t size) {
    OS_SERVICE_build_service_name(name, "qrnag", size);
    if (name[0] != '\0') return;
    ::setenv(OS_AGENT_NAME_ENV, "Default", 1);
    OS_SERVICE_build_service_name(name, "qrnag", size);
}

int run_service(int argc, char** argv) {
    if (OS_PROC_init("qrnagsvc", argc, argv) != 1) return OS_PROC_exit_status(OS_PROG_EXIT_FAILED);
    if (agent_programs::test_hook(agent_programs::kHookRecordStops)) {
        OS_SERVICE_hooks hooks{record_stop};
        OS_SERVICE_set_hooks(&hooks);
    }
    char name[OS_SERVICE_NAME_SIZE] = "";
    service_name(name, sizeof name);
    OS_SERVICE_main(name, kDisplayName, listener_main);
    // The frame comes back only when it could not run the service.
    std::fprintf(stderr,
                 "p_qrnag: the service %s did not start: \"service\" is how the service manager starts the "
                 "listener once it is installed (p_qrnag install); at a terminal, run p_qrnag without a word\n",
                 name);
    return OS_PROC_exit_status(OS_PROG_EXIT_FAILED);
}

int install(const char* name) {
    if (const int refused = OS_PROG_install_refused(kProgram, name); refused != 0) return refused;
    if (OS_SERVICE_install(name, kDisplayName, "service", nullptr) != 1) return OS_PROG_EXIT_SERVICE;
    const char* instance = std::getenv(OS_AGENT_NAME_ENV);
    OS_PROG_say_nothing_starts(kProgram, name, {std::string(OS_AGENT_NAME_ENV) + "=" + (instance ? instance : "")}, {});
    return OS_PROG_EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    if (GM_VERSION_answer(argc, argv)) return OS_PROG_EXIT_OK;
    const char* word = argc > 1 ? argv[1] : "";
    if (OS_PROG_is_help(word)) return OS_PROG_help(kUsage);
    const bool install_it = std::strcmp(word, "install") == 0;
    const bool remove_it = std::strcmp(word, "remove") == 0;
    const bool service = std::strcmp(word, "service") == 0;
    if (argc > 1 && !install_it && !remove_it && !service) {
        return OS_PROG_refuse_word(kProgram, kUsage, word, OS_PROG_EXIT_FAILED);
    }
    if (install_it || remove_it) {
        if (argc > 3) return OS_PROG_refuse_word(kProgram, kUsage, argv[3], OS_PROG_EXIT_FAILED);
        if (argc == 3 && (argv[2][0] == '\0' || std::strlen(argv[2]) > kAgentNameMax)) {
            return OS_PROG_refuse(kProgram, kUsage, "the agent name must have 1 to 99 characters", OS_PROG_EXIT_FAILED);
        }
    } else if (argc > 2) {
        return OS_PROG_refuse_word(kProgram, kUsage, argv[2], OS_PROG_EXIT_FAILED);
    }

    OS_PROG_say_start_failures(kProgram);
    if (agent_programs::test_hook(agent_programs::kHookAdmin)) OS_SEC_set_admin_for_test(1);
    if (service) return run_service(argc, argv);
    if (install_it || remove_it) {
        choose_instance(argc, argv);
        char name[OS_SERVICE_NAME_SIZE] = "";
        service_name(name, sizeof name);
        if (install_it) return install(name);
        return OS_SERVICE_remove(name, kDisplayName, nullptr) == 1 ? OS_PROG_EXIT_OK : OS_PROG_EXIT_SERVICE;
    }
    OS_PROG_say_when_running(kProgram);
    return OS_PROC_exit_status(AG_MAIN_loop(argc, argv));
}
