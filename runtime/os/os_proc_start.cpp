// Why a process does not start: the one line the runtime keeps where a start-up gives up, the
// reporter a program installs to hand it on, the exit status such a process ends with, and the
// line for an unknown product directory; beside it the one line a process says once it runs.
#include <strings.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_state.h"

namespace {

constexpr std::size_t kReasonSize = 2048;

std::mutex g_reason_lock;   // trivially destroyed
char g_reason[kReasonSize] = {};
OS_PROC_start_failure_fn g_reporter = nullptr;
std::atomic<bool> g_start_failed{false};
std::atomic<int> g_start_failure_exit{0};
std::atomic<OS_PROC_running_fn> g_running_reporter{nullptr};

// Why DATA\CONFIG.dat of the current directory cannot be read; "" when it can or is not there.
std::string config_file_fault() {
    const char* const kConfig = "DATA\\CONFIG.dat";
    if (!plat::exists(kConfig)) return "";
    if (plat::is_dir(kConfig)) return "it is a directory";
    std::FILE* f = plat::fopen(kConfig, "r");
    if (f == nullptr) return std::strerror(errno);
    std::fclose(f);
    return "";
}

}  // namespace

void OS_PROC_set_start_failure_reporter(OS_PROC_start_failure_fn report) {
    std::lock_guard<std::mutex> lock(g_reason_lock);
    g_reporter = report;
}

void OS_PROC_start_failed(const char* format, ...) {
    char text[kReasonSize] = "";
    if (format != nullptr) {
        va_list ap;
        va_start(ap, format);
        std::vsnprintf(text, sizeof text, format, ap);
        va_end(ap);
    }
    OS_PROC_start_failure_fn report = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_reason_lock);
        std::snprintf(g_reason, sizeof g_reason, "%s", text);
        report = g_reporter;
    }
    g_start_failed.store(true, std::memory_order_release);
    OS_DIAG_TRACE(1, "the process does not start: %s", text);
    if (report != nullptr) report(text);
}

void OS_PROC_get_start_failure(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    std::lock_guard<std::mutex> lock(g_reason_lock);
    std::snprintf(out, size, "%s", g_reason);
}

bool OS_PROC_start_has_failed() { return g_start_failed.load(std::memory_order_acquire); }

void OS_PROC_set_start_failure_exit(int status) { g_start_failure_exit.store(status, std::memory_order_release); }

int OS_PROC_exit_status(int code) {
    const int status = g_start_failure_exit.load(std::memory_order_acquire);
    return status != 0 && OS_PROC_start_has_failed() ? status : code;
}

void OS_PROC_set_running_reporter(OS_PROC_running_fn report) {
    g_running_reporter.store(report, std::memory_order_release);
}

void OS_PROC_running(const char* format, ...) {
    const OS_PROC_running_fn report = g_running_reporter.load(std::memory_order_acquire);
    if (report == nullptr || format == nullptr) return;
    char text[kReasonSize] = "";
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    report(text);
}

void OS_PROC_prod_dir_fault(char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    const std::string here = plat::current_dir();
    const std::string fault = config_file_fault();
    if (!fault.empty()) {
        std::snprintf(out, size,
                      "the agent directory (AGENT_DIR) is not known, and DATA\\CONFIG.dat of the current directory %s "
                      "cannot be read: %s",
                      here.c_str(), fault.c_str());
        return;
    }
    // Only the environment can name an instance while there is no key store (no state root), and
    // looking in one would make the root. That case reads the environment alone and traces
    // nothing, so that a program may say it before its libraries start (PLAT_BEFORE_LIBRARIES).
    char instance[512] = "";
    int named = 2;
    if (plat::state_root_absent()) {
        const char* env = std::getenv(OS_AGENT_NAME_ENV);
        if (env != nullptr && std::strlen(env) < sizeof instance) {
            std::snprintf(instance, sizeof instance, "%s", env);
            named = 1;
        }
    } else {
        named = OS_CLUSTER_getHostName(instance, sizeof instance);
    }
    // What the current directory's table lacks: the usual case is a start outside the agent directory.
    const char* const lacks = plat::exists("DATA\\CONFIG.dat") ? "which has no AGENT_DIR"
                                                                 : "which has none: is it the agent directory?";
    if (named != 1 || instance[0] == '\0') {
        std::snprintf(out, size,
                      "the agent directory (AGENT_DIR) is not set. No agent instance is named (%s is not set and the "
                      "key store names no DEFAULT_AGENT), so it is read from DATA\\CONFIG.dat of the current "
                      "directory %s alone, %s",
                      OS_AGENT_NAME_ENV, here.c_str(), lacks);
        return;
    }
    // The default instance keeps its CONFIG key straight under the product's key.
    const std::string key = std::string(OS_REG_SOFTWARE) + "\\" + OS_REG_COMPANY + "\\" + OS_REG_PRODUCT + "\\" +
                            (::strcasecmp(instance, "Default") == 0 ? "" : std::string(instance) + "\\") +
                            OS_REG_CONFIG;
    std::snprintf(out, size,
                  "the agent directory (AGENT_DIR) is not set. It is read from the value AGENT_DIR of the key "
                  "HKLM\\%s in the key store, else from DATA\\CONFIG.dat of the current directory %s, %s",
                  key.c_str(), here.c_str(), lacks);
}
