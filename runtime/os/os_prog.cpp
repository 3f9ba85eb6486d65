// The agent's programs' command lines, their lines for an operator on standard error and their
// shared exit statuses (see os_prog.h).
#include "runtime/os/os_prog.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/os/os_proc.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_service.h"

namespace {

// The reporters are plain callbacks that receive only the reason or the state, so the program's
// name reaches them through these two variables. They hold the caller's pointer and not a copy:
// the string must stay valid for as long as a report can come.
const char* g_program = "";
const char* g_running_program = "";

void say_start_failure(const char* reason) {
    // Standard output is flushed first, so that earlier output comes before this line when both
    // streams go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%s: cannot start: %s\n", g_program, reason != nullptr ? reason : "");
    std::fflush(stderr);
}

// The agent directory as the lines name it, ending with its separator.
std::string agent_dir_with_separator() {
    std::string dir = OS_PROC_get_prod_dir();
    // Either kind of separator is accepted at the end. An empty directory stays empty; adding '/'
    // would turn it into the root.
    if (!dir.empty() && dir.back() != '/' && dir.back() != '\\') dir += '/';
    return dir;
}

void say_running(const char* what) {
    const std::string dir = agent_dir_with_separator();
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s, in the agent directory %s: traces in %sPROCLOG, the daily log in %sDAILYLOG; Ctrl-C stops it\n",
                 g_running_program, what != nullptr ? what : "", dir.c_str(), dir.c_str(), dir.c_str());
    std::fflush(stderr);
}

}  // namespace

// Inside single quotes a shell takes everything literally except the quote itself, so each one
// closes the quoting, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string OS_PROG_shell_word(const std::string& word) {
    // An empty word does not count as plain: it has to come out as '' or the shell would drop the
    // argument.
    const bool plain = !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                                "0123456789_./-+:@%,=") == std::string::npos;
    if (plain) return word;
    std::string quoted = "'";
    for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return quoted + "'";
}

bool OS_PROG_is_help(const char* word) {
    return word != nullptr && (std::strcmp(word, "--help") == 0 || std::strcmp(word, "-h") == 0);
}

int OS_PROG_help(const char* usage) {
    std::fputs(usage != nullptr ? usage : "", stdout);
    std::fflush(stdout);
    return 0;
}

// Hands code back so that a caller can refuse and return in one statement. The usage is printed as
// it is and has to bring its own final newline.
int OS_PROG_refuse(const char* program, const char* usage, const char* why, int code) {
    std::fprintf(stderr, "%s: %s\n%s", program != nullptr ? program : "", why != nullptr ? why : "",
                 usage != nullptr ? usage : "");
    std::fflush(stderr);
    return code;
}

int OS_PROG_refuse_word(const char* program, const char* usage, const char* word, int code) {
    std::fprintf(stderr, "%s: unknown word \"%s\"\n%s", program != nullptr ? program : "", word != nullptr ? word : "",
                 usage != nullptr ? usage : "");
    std::fflush(stderr);
    return code;
}

void OS_PROG_say_start_failures(const char* program, int status) {
    // The name is stored before the reporter is registered, so the reporter cannot run with the
    // old name.
    g_program = program != nullptr ? program : "";
    OS_PROC_set_start_failure_exit(status);
    OS_PROC_set_start_failure_reporter(say_start_failure);
}

void OS_PROG_say_when_running(const char* program) {
    g_running_program = program != nullptr ? program : "";
    OS_PROC_set_running_reporter(say_running);
}

int OS_PROG_install_refused(const char* program, const char* service) {
    // An empty text from the check means that nothing stands in the way of the installation.
    const std::string fault = OS_SERVICE_install_fault();
    if (fault.empty()) return 0;
    std::fflush(stdout);
    std::fprintf(stderr, "%s: the service %s is not installed: %s\n", program != nullptr ? program : "",
                 service != nullptr ? service : "", fault.c_str());
    std::fflush(stderr);
    return OS_PROG_EXIT_SERVICE;
}

void OS_PROG_say_nothing_starts(const char* program, const char* service, const std::vector<std::string>& env,
                                const std::vector<std::string>& words) {
    // Does nothing where a service manager will start the service.
    if (OS_SERVICE_manager_starts_services()) return;
    std::string command;
    for (const std::string& e : env) {
        const std::size_t eq = e.find('=');
        // Only the value is quoted: "DIR=/a b" becomes DIR='/a b'. Were the name and the '='
        // quoted too, the shell would take the entry for a command and not for an assignment.
        command += e.substr(0, eq + 1) + OS_PROG_shell_word(eq == std::string::npos ? "" : e.substr(eq + 1)) + " ";
    }
    command += OS_PROG_shell_word(plat::service_control().own_image_path());
    for (const std::string& w : words) command += " " + OS_PROG_shell_word(w);
    std::fflush(stdout);
    // The && keeps the program from starting in the wrong place when the cd fails.
    std::fprintf(stderr,
                 "%s: no service manager runs here (systemd is not running), so nothing will start the service %s "
                 "at boot. Run the program in the foreground instead, from the agent directory:\n"
                 "    cd %s && %s\n",
                 program != nullptr ? program : "", service != nullptr ? service : "",
                 OS_PROG_shell_word(agent_dir_with_separator()).c_str(), command.c_str());
    std::fflush(stderr);
}
