// Entry of the extractor service p_qrnxt: "p_qrnxt install|remove|help|run|service <agent name>".
// It works for the agent instance named on its command line, runs the extraction loop in the
// foreground (run) or under the service frame (service), and installs or removes its service.
// An operator at a terminal is told on standard error what stops it from starting. Exit statuses
// (os_prog.h): the usage's 1 and run's 1 at its end stand as the program's own table has them; 2
// when it does not start, 3 when its service is not installed or not removed.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "extractor/src/xt.h"
#include "runtime/core/gm_banner.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_prog.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"

namespace {

constexpr const char* kProgram = "p_qrnxt";
constexpr const char* kDisplayName = "Quarnel Kestrio EXTRACTOR";
constexpr std::size_t kAgentNameMax = 99;
constexpr const char* kDataDir = "cm\\SAP\\data";
// Said at once on Ctrl-C in the foreground: what the stop still waits for.
constexpr const char* kStopNote =
    "p_qrnxt: stopping: the extractor ends the step in progress, then keeps its stop mark cm\\SAP\\data\\xt_sync "
    "5 seconds before it clears its marks and ends\n";
// What help adds to the usage line: each command, and the exit statuses.
constexpr const char* kCommands =
    "  run <agent name>       run the extractor in the foreground, in the agent directory, until Ctrl-C\n"
    "  service <agent name>   run it as the service qrnxt (qrnxt_<agent name> beside Default); the service\n"
    "                         manager starts it so once it is installed\n"
    "  install <agent name>   install that service, started at boot (as root, in the agent directory)\n"
    "  remove <agent name>    stop the service and remove it\n"
    "  help                   this text (also --help, -h); --version prints the version banner\n"
    "The agent name is the agent instance: Default for the one agent of a machine (at most 99 characters).\n"
    "Exit status: 0 done; 1 words refused, and run when it has ended; 2 it did not start; 3 the service was\n"
    "not installed or removed.\n";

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

bool sets_up_service(const char* command) { return is(command, "install") || is(command, "remove"); }

// What a command that cannot go on ends with: its service untouched, or a start that gave up.
int failure_status(const char* command) {
    return sets_up_service(command) ? OS_PROG_EXIT_SERVICE : OS_PROG_EXIT_NOT_STARTED;
}

// The line that says why a command cannot go on for the instance.
void say_cannot(const char* command, const char* instance, const char* why) {
    std::fflush(stdout);
    if (sets_up_service(command)) {
        std::fprintf(stderr, "p_qrnxt: the service of agent instance \"%s\" is not %s: %s\n", instance,
                     is(command, "install") ? "installed" : "removed", why);
    } else {
        std::fprintf(stderr, "p_qrnxt: cannot start for agent instance \"%s\": %s\n", instance, why);
    }
    std::fflush(stderr);
}

// Why the agent directory is not known, as the line of the command.
void say_no_agent_dir(const char* command, const char* instance) {
    char fault[1024] = "";
    OS_PROC_prod_dir_fault(fault, sizeof fault);
    const std::string why = std::string(sets_up_service(command) ? "it is not run in an agent directory: " : "") + fault;
    say_cannot(command, instance, why.c_str());
}

bool ends_with_separator(const std::string& dir) { return !dir.empty() && (dir.back() == '\\' || dir.back() == '/'); }

// Tells why the instance cannot start before its start-up runs, when the agent directory is at
// fault: the start-up itself would only fail (no directory) or work in the wrong place (a
// directory that is not there). true when it may go on.
bool agent_dir_usable(const char* command, const char* instance) {
    const std::string dir = OS_PROC_get_prod_dir();
    if (dir.empty()) {
        say_no_agent_dir(command, instance);
        return false;
    }
    if (!plat::is_dir(dir)) {
        const std::string why = "the agent directory (AGENT_DIR) \"" + dir + "\" is not a directory";
        say_cannot(command, instance, why.c_str());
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
// A word that is no command is named, however many arguments follow it. So is an agent
// directory that cannot be found where no platform state root exists yet: nothing but the current
// directory's DATA\CONFIG.dat could name it, and the module's start-up would make the root that a
// program that does not start must not leave behind.
void check_command_line(int argc, char** argv, char**) {
    if (argc < 2) usage_exit(OS_PROG_EXIT_FAILED);
    if (is_help(argv[1])) {
        usage(stdout);
        std::fputs(kCommands, stdout);
        std::fflush(stdout);
        std::exit(OS_PROG_EXIT_OK);
    }
    if (GM_VERSION_answer(argc, argv)) std::exit(OS_PROG_EXIT_OK);
    if (!is_command(argv[1]) && std::strcmp(argv[1], "--version") != 0) {
        std::fprintf(stderr, "p_qrnxt: unknown command \"%s\"\n", argv[1]);
        usage(stderr);
        std::exit(OS_PROG_EXIT_FAILED);
    }
    // Words a command cannot take: a line that says what is wrong, then the usage.
    const auto refuse = [](const char* word, const char* why) {
        std::fprintf(stderr, "p_qrnxt: %s %s\n", word, why);
        usage_exit(OS_PROG_EXIT_FAILED);
    };
    if (std::strcmp(argv[1], "--version") == 0) refuse(argv[1], "takes no other word");
    if (argc == 2) refuse(argv[1], "needs the agent name (Default for the one agent of a machine)");
    if (argc > 3) refuse(argv[1], "takes the agent name alone, nothing after it");
    if (argv[2][0] == '\0') refuse(argv[1], "needs an agent name that is not empty");
    if (std::strlen(argv[2]) > kAgentNameMax) refuse(argv[1], "takes an agent name of at most 99 characters");

    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", argv[2], 1);
    if (plat::state_root_absent() && !plat::exists("DATA\\CONFIG.dat")) {
        say_no_agent_dir(argv[1], argv[2]);
        std::exit(failure_status(argv[1]));
    }
}
PLAT_BEFORE_LIBRARIES(check_command_line);

int install(const char* service, const char* instance) {
    if (const int refused = OS_PROG_install_refused(kProgram, service); refused != 0) return refused;
    const std::string arguments = std::string("service \"") + instance + "\"";
    if (OS_SERVICE_install(service, kDisplayName, arguments.c_str(), nullptr) != 1) return OS_PROG_EXIT_SERVICE;
    OS_PROG_say_nothing_starts(kProgram, service, {}, {"run", instance});
    return OS_PROG_EXIT_OK;
}

}  // namespace

int main(int argc, char** argv) {
    const char* command = argv[1];
    const char* instance = argv[2];
    OS_PROG_say_start_failures(kProgram, failure_status(command));
    // Set again: what the command line's check set before the C library started is gone.
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", instance, 1);
    if (!agent_dir_usable(command, instance)) return failure_status(command);
    if (OS_PROC_init("qrnxt", argc, argv) != 1) OS_PROC_exit(OS_PROG_EXIT_FAILED);   // said, and ends with the status above
    // Each instance has its own service, the name the agent's shutdown stops.
    char service[OS_SERVICE_NAME_SIZE] = "";
    OS_SERVICE_build_service_name(service, "qrnxt", sizeof service);
    if (service[0] == '\0') std::snprintf(service, sizeof service, "%s", "qrnxt");
    int code = OS_PROG_EXIT_FAILED;
    if (is(command, "service")) {
        code = OS_SERVICE_main(service, kDisplayName, XT_MAIN_loop);
        // The frame comes back only when it could not run the service.
        std::fprintf(stderr,
                     "p_qrnxt: the service %s did not start: \"service\" is how the service manager starts the "
                     "extractor once it is installed (p_qrnxt install %s); at a terminal, use p_qrnxt run %s\n",
                     service, instance, instance);
    } else if (is(command, "run")) {
        code = OS_PROG_EXIT_NOT_STARTED;
        if (run_may_start(instance)) {
            OS_PROC_set_stop_note(kStopNote);
            // The operator at the terminal hears of what the daily log is told.
            XT_NOTICE_set_console(true);
            code = XT_MAIN_loop(argc, argv) != 0 ? OS_PROG_EXIT_FAILED : OS_PROG_EXIT_OK;
        }
    } else if (is(command, "install")) {
        code = install(service, instance);
    } else if (is(command, "remove")) {
        code = OS_SERVICE_remove(service, kDisplayName, nullptr) == 1 ? OS_PROG_EXIT_OK : OS_PROG_EXIT_SERVICE;
    }
    std::fflush(stdout);
    OS_PROC_exit(static_cast<unsigned>(code));
    return code;
}
