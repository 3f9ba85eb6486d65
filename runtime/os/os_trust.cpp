// Judging code before the agent loads or runs it, and reporting a refusal (see os_trust.h).
#include "runtime/os/os_trust.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "runtime/core/gm_log.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_which.h"

namespace {

std::mutex g_logged_lock;
// Paths are only ever added, so a path is logged once per process, even if it is later refused for
// another reason.
std::set<std::string> g_logged;   // paths whose refusal reached the daily log

// Tests and marks in one step under the lock: insert reports true only for a new path, so two
// threads refusing the same file cannot both log it.
bool first_refusal(const std::string& path) {
    std::lock_guard<std::mutex> lock(g_logged_lock);
    return g_logged.insert(path).second;
}

// errno is set last, because copying the string may change it.
int missing(std::string* reason, const std::string& why, int error) {
    if (reason != nullptr) *reason = why;
    errno = error;
    return OS_TRUST_MISSING;
}

}  // namespace

// On OS_TRUST_OK the reason is left untouched; on the other two results it is filled if given, and
// errno holds the cause.
int OS_TRUST_open_file(const char* fn, const char* what, const std::string& os_path, plat::TrustedFile* file,
                       std::string* reason) {
    plat::TrustedFile local;
    plat::TrustedFile* out = file != nullptr ? file : &local;
    std::string why;
    if (plat::open_trusted(os_path, out, &why)) return OS_TRUST_OK;
    // Saved at once, since the tracing and logging below may overwrite errno before it is handed
    // back.
    const int error = errno;
    // A file that is not there is no refusal: its caller says so in the words it always did.
    if (plat::trust_missing(error)) return missing(reason, why, error);
    fn = fn != nullptr ? fn : "OS_TRUST_check_file";
    what = what != nullptr ? what : "file";
    OS_DIAG_trace("%s: ERROR: %s '%s' refused: %s", fn, what, os_path.c_str(), why.c_str());
    // The trace gets every refusal, the daily log only the first for a path.
    if (first_refusal(os_path)) {
        const std::string notice = std::string(what) + " " + os_path + " refused: " + why;
        (void)GM_LOG_write_msg("0009", notice);
    }
    if (reason != nullptr) *reason = why;
    errno = error;
    return OS_TRUST_REFUSED;
}

int OS_TRUST_open_program(const char* fn, const std::vector<std::string>& argv, plat::TrustedFile* file,
                          std::string* reason) {
    // Closed up front because the early returns below never reach open_trusted, and a file left
    // from an earlier call would otherwise stay open after a failure.
    if (file != nullptr) file->close();
    if (argv.empty() || argv[0].empty()) return missing(reason, "no program", EINVAL);
    std::string program;
    if (plat::find_program(argv[0], &program) != 0) {
        const int error = errno;
        return missing(reason, argv[0] + ": " + std::strerror(error), error);
    }
    // The path that was found is judged and logged, not the name in argv[0].
    return OS_TRUST_open_file(fn, "program", program, file, reason);
}

int OS_TRUST_open_command(const char* fn, const char* command_line, plat::TrustedFile* file, std::string* reason) {
    // Gives a null command line the same result as an empty argv: file closed, "no program",
    // EINVAL.
    if (command_line == nullptr) {
        if (file != nullptr) file->close();
        return missing(reason, "no program", EINVAL);
    }
    return OS_TRUST_open_program(fn, plat::split_command_line(command_line), file, reason);
}

// With no file passed, the open goes into a local object, so the caller gets only the verdict,
// reason and errno.
int OS_TRUST_check_file(const char* fn, const char* what, const std::string& os_path, std::string* reason) {
    return OS_TRUST_open_file(fn, what, os_path, nullptr, reason);
}

int OS_TRUST_check_program(const char* fn, const std::vector<std::string>& argv, std::string* reason) {
    return OS_TRUST_open_program(fn, argv, nullptr, reason);
}

int OS_TRUST_check_command(const char* fn, const char* command_line, std::string* reason) {
    return OS_TRUST_open_command(fn, command_line, nullptr, reason);
}
