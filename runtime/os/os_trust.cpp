// Judging code before the agent loads or runs it (see os_trust.h).
#include "runtime/os/os_trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <set>

#include "runtime/core/gm_log.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_trust.h"
#include "runtime/platform/plat_which.h"

namespace {

std::mutex g_logged_lock;
std::set<std::string> g_logged;   // paths whose refusal reached the daily log

bool first_refusal(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_logged_lock);
    return g_logged.insert(path).second;
}

}  // namespace

int OS_TRUST_check_file(const char* fn, const char* what, const std::string& os_path, std::string* reason) {
    // A file that is not there is left to the loader or launcher, which say so in their words.
    struct stat st {};
    if (::stat(os_path.c_str(), &st) != 0 && errno == ENOENT) return 1;
    std::string why;
    if (plat::trusted_file(os_path, &why)) return 1;
    fn = fn != nullptr ? fn : "OS_TRUST_check_file";
    what = what != nullptr ? what : "file";
    OS_DIAG_trace("%s: ERROR: %s '%s' refused: %s", fn, what, os_path.c_str(), why.c_str());
    if (first_refusal(os_path)) {
        const std::string notice = std::string(what) + " " + os_path + " refused: " + why;
        (void)GM_LOG_write_msg("0009", notice);
    }
    if (reason != nullptr) *reason = why;
    return 2;
}

int OS_TRUST_check_program(const char* fn, const std::vector<std::string>& argv, std::string* reason) {
    if (argv.empty() || argv[0].empty()) return 1;   // the launcher refuses an empty command itself
    std::string program;
    if (plat::find_program(argv[0], &program) != 0) return 1;
    return OS_TRUST_check_file(fn, "program", program, reason);
}

int OS_TRUST_check_command(const char* fn, const char* command_line, std::string* reason) {
    if (command_line == nullptr) return 1;
    return OS_TRUST_check_program(fn, plat::split_command_line(command_line), reason);
}
