// Entry of the extractor service p_qrnxt: "p_qrnxt install|remove|help|run|service <agent name>".
// It works for the agent instance named on its command line, runs the extraction loop in the
// foreground (run) or under the service frame (service), and installs or removes its service.
// An operator at a terminal is told on standard error what stops it from starting.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extractor/src/xt.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_proc.h"

namespace {

constexpr const char* kDisplayName = "Quarnel Kestrio EXTRACTOR";
constexpr std::size_t kAgentNameMax = 99;
constexpr const char* kDataDir = "cm\\SAP\\data";
// Said at once on Ctrl-C in the foreground: what the stop still waits for.
constexpr const char* kStopNote =
    "p_qrnxt: stopping: the extractor ends the step in progress, then keeps its stop mark cm\\SAP\\data\\xt_sync "
    "5 seconds before it clears its marks and ends\n";

void usage(std::FILE* to) { std::fprintf(to, "usage: %s [install|remove|help|run|service] [<agent name>]\n", "qrnxt"); }

// A refusal comes before the process start-up, so the process simply ends.
[[noreturn]] void usage_exit(int code) {
    usage(stdout);
    std::fflush(stdout);
    std::exit(code);
}

bool is(const char* word, const char* command) { return ::strcasecmp(word, command) == 0; }

bool is_help(const char* word) { return is(word, "help") || std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0; }

bool is_command(const char* word) {
    for (const char* c : {"install", "remove", "run", "service"}) {
        if (is(word, c)) return true;
    }
    return false;
}

bool ends_with_separator(const std::string& dir) { return !dir.empty() && (dir.back() == '\\' || dir.back() == '/'); }

// Tells why the instance cannot start before its start-up runs, when the agent directory is at
// fault: the start-up itself would only fail (no directory) or work in the wrong place (a
// directory that is not there). true when it may go on.
bool agent_dir_usable(const char* instance) {
    const std::string dir = OS_PROC_get_prod_dir();
    if (dir.empty()) {
        char fault[1024] = "";
        OS_PROC_prod_dir_fault(fault, sizeof fault);
        std::fprintf(stderr, "p_qrnxt: cannot start for agent instance \"%s\": %s\n", instance, fault);
        return false;
    }
    if (!plat::is_dir(dir)) {
        std::fprintf(stderr,
                     "p_qrnxt: cannot start for agent instance \"%s\": the agent directory (AGENT_DIR) \"%s\" is not "
                     "a directory\n",
                     instance, dir.c_str());
        return false;
    }
    if (!ends_with_separator(dir)) {
        std::fprintf(stderr,
                     "p_qrnxt: warning: AGENT_DIR \"%s\" does not end with a path separator; set it to \"%s/\": "
                     "parts of the agent append file names to it directly\n",
                     dir.c_str(), dir.c_str());
    }
    return true;
}

// The foreground run's checks and its line for the operator; false (the reason printed) when
// it must not start.
bool run_may_start(const char* instance) {
    const std::string here = plat::current_dir();
    if (!plat::is_dir(kDataDir)) {
        std::fprintf(stderr,
                     "p_qrnxt: cannot run the extractor of agent instance \"%s\": the agent directory %s has no "
                     "folder %s, where the extractor reads its rules and keeps its marks\n",
                     instance, here.c_str(), kDataDir);
        return false;
    }
    if (const int running = XT_MAIN_running_extractor(); running != 0) {
        std::fprintf(stderr,
                     "p_qrnxt: the extractor of agent instance \"%s\" already runs as process %d (%s\\xt_pid.dat); "
                     "this one does not start\n",
                     instance, running, kDataDir);
        return false;
    }
    std::fprintf(stderr, "p_qrnxt: the extractor of agent instance \"%s\" runs in %s, traces in %s/PROCLOG; Ctrl-C stops it\n",
                 instance, here.c_str(), here.c_str());
    return true;
}

// The command line is judged before the control module's start-up, which reads the agent's
// configuration and with it the platform state: help and a wrong command line need neither.
// A word that is no command is named, however many arguments follow it.
void check_command_line(int argc, char** argv, char**) {
    if (argc < 2) usage_exit(1);
    if (is_help(argv[1])) usage_exit(0);
    if (GM_VERSION_answer(argc, argv)) std::exit(0);
    if (!is_command(argv[1]) && std::strcmp(argv[1], "--version") != 0) {
        std::fprintf(stderr, "p_qrnxt: unknown command \"%s\"\n", argv[1]);
        usage(stderr);
        std::exit(1);
    }
    // Words a command cannot take: a line that says what is wrong, then the usage.
    const auto refuse = [](const char* word, const char* why) {
        std::fprintf(stderr, "p_qrnxt: %s %s\n", word, why);
        usage_exit(1);
    };
    if (std::strcmp(argv[1], "--version") == 0) refuse(argv[1], "takes no other word");
    if (argc == 2) refuse(argv[1], "needs the agent name (Default for the one agent of a machine)");
    if (argc > 3) refuse(argv[1], "takes the agent name alone, nothing after it");
    if (argv[2][0] == '\0') refuse(argv[1], "needs an agent name that is not empty");
    if (std::strlen(argv[2]) > kAgentNameMax) refuse(argv[1], "takes an agent name of at most 99 characters");
}
PLAT_BEFORE_LIBRARIES(check_command_line);

}  // namespace

int main(int argc, char** argv) {
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", argv[2], 1);
    if (!agent_dir_usable(argv[2])) return 1;
    if (OS_PROC_init("qrnxt", argc, argv) != 1) {
        std::fprintf(stderr, "p_qrnxt: the process start-up failed; the traces in %s/PROCLOG tell why\n",
                     plat::current_dir().c_str());
        OS_PROC_exit(1);
    }
    // Each instance has its own service, the name the agent's shutdown stops.
    char service[OS_SERVICE_NAME_SIZE] = "";
    OS_SERVICE_build_service_name(service, "qrnxt", sizeof service);
    if (service[0] == '\0') std::snprintf(service, sizeof service, "%s", "qrnxt");
    unsigned code = 1;
    if (is(argv[1], "service")) {
        code = static_cast<unsigned>(OS_SERVICE_main(service, kDisplayName, XT_MAIN_loop));
        // The frame comes back only when it could not run the service.
        std::fprintf(stderr,
                     "p_qrnxt: the service %s did not start: \"service\" is how the service manager starts the "
                     "extractor once it is installed (p_qrnxt install %s); at a terminal, use p_qrnxt run %s\n",
                     service, argv[2], argv[2]);
    } else if (is(argv[1], "run")) {
        if (run_may_start(argv[2])) {
            OS_PROC_set_stop_note(kStopNote);
            // The operator at the terminal hears of what the daily log is told.
            XT_NOTICE_set_console(true);
            code = XT_MAIN_loop(argc, argv) != 0 ? 1 : 0;
        }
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
