// Entry of the extractor service p_qrnxt: "p_qrnxt install|remove|help|run|service <agent name>".
// It works for the agent instance named on its command line, runs the extraction loop in the
// foreground (run) or under the service frame (service), and installs or removes its service.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extractor/src/xt.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_proc.h"

namespace {

constexpr const char* kDisplayName = "Quarnel Kestrio EXTRACTOR";
constexpr std::size_t kAgentNameMax = 99;

void usage() { std::printf("usage: %s [install|remove|help|run|service] [<agent name>]\n", "qrnxt"); }

// A refusal comes before the process start-up, so the process simply ends.
[[noreturn]] void usage_exit(int code) {
    usage();
    std::fflush(stdout);
    std::exit(code);
}

bool is(const char* word, const char* command) { return ::strcasecmp(word, command) == 0; }

// The command line is judged before the control module's start-up, which reads the agent's
// configuration and with it the platform state: help and a wrong command line need neither.
void check_command_line(int argc, char** argv, char**) {
    if (argc < 2) usage_exit(1);
    if (is(argv[1], "help")) usage_exit(0);
    if (argc != 3) usage_exit(1);
    if (std::strlen(argv[2]) > kAgentNameMax || argv[2][0] == '\0') usage_exit(1);
}
PLAT_BEFORE_LIBRARIES(check_command_line);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", argv[2], 1);
    if (OS_PROC_init("qrnxt", argc, argv) != 1) {
        std::fprintf(stderr, "qrnxt: the process start-up failed\n");
        OS_PROC_exit(1);
    }
    // Each instance has its own service, the name the agent's shutdown stops.
    char service[OS_SERVICE_NAME_SIZE] = "";
    OS_SERVICE_build_service_name(service, "qrnxt", sizeof service);
    if (service[0] == '\0') std::snprintf(service, sizeof service, "%s", "qrnxt");
    unsigned code = 1;
    if (is(argv[1], "service")) {
        code = static_cast<unsigned>(OS_SERVICE_main(service, kDisplayName, XT_MAIN_loop));
    } else if (is(argv[1], "run")) {
        code = XT_MAIN_loop(argc, argv) != 0 ? 1 : 0;
    } else if (is(argv[1], "install")) {
        const std::string arguments = std::string("service \"") + argv[2] + "\"";
        code = OS_SERVICE_install(service, kDisplayName, arguments.c_str(), nullptr) == 1 ? 0 : 1;
    } else if (is(argv[1], "remove")) {
        code = OS_SERVICE_remove(service, kDisplayName, nullptr) == 1 ? 0 : 1;
    }
    std::fflush(stdout);
    OS_PROC_exit(code);
    return static_cast<int>(code);
}
