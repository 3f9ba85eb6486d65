#include "runtime/os/os_proc.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>

#include "runtime/core/gm_time.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_thread.h"

extern char** environ;

namespace {

constexpr std::size_t kProcessNameKept = 33;
constexpr std::size_t kThreadNameKept = 255;
constexpr std::size_t kProdDirSize = 520;
constexpr std::size_t kTableNameSize = 64;

// Process-wide texts handed out as const char*: every value ever set stays alive, so a
// reader on another thread never sees freed memory; the pointer itself is atomic.
std::mutex g_texts_lock;
std::deque<std::string> g_texts;

const char* keep(std::string text) {
    std::lock_guard<std::mutex> lock(g_texts_lock);
    g_texts.push_back(std::move(text));
    return g_texts.back().c_str();
}

std::atomic<const char*> g_name{nullptr};
std::atomic<const char*> g_config_file{nullptr};
std::atomic<int> g_shutdown{0};

std::mutex g_prod_lock;
char g_prod_dir[kProdDirSize] = {};

// hhmmssfff of the clock in local time.
std::string local_hhmmssfff() {
    char buf[16] = {};
    GM_TIME_fmt_now_ms(13, buf);
    return buf;
}

}  // namespace

const char* OS_PROC_get_name() {
    const char* n = g_name.load(std::memory_order_acquire);
    if (n != nullptr) return n;
    OS_PROC_set_name(plat::process_name().c_str());
    return g_name.load(std::memory_order_acquire);
}

void OS_PROC_set_name(const char* name) {
    std::string n = name != nullptr ? name : "";
    if (n.size() > kProcessNameKept) n.resize(kProcessNameKept);
    plat::set_process_name(n);
    g_name.store(keep(std::move(n)), std::memory_order_release);
}

int OS_PROC_getpid() { return plat::process_id(); }

const char* OS_PROC_get_pid_hex() {
    static thread_local char buf[24];
    std::snprintf(buf, sizeof buf, "%x", static_cast<unsigned>(plat::process_id()));
    return buf;
}

const char* OS_PROC_get_pid_string() {
    static thread_local char buf[24];
    std::snprintf(buf, sizeof buf, "%ld", static_cast<long>(plat::process_id()));
    return buf;
}

char** OS_PROC_get_environ() { return environ; }

const char* OS_PROC_get_prod_dir() {
    std::lock_guard<std::mutex> lock(g_prod_lock);
    if (g_prod_dir[0] == '\0') {
        char value[kProdDirSize] = {};
        if (OS_LOGICAL_get("AGENT_DIR", nullptr, value) == 1) {
            std::snprintf(g_prod_dir, sizeof g_prod_dir, "%s", value);
        } else {
            OS_DIAG_TRACE(2, "OS_PROC_get_prod_dir: Cannot retrieve Product directory with OS_LOGICAL_get");
            value[0] = '\0';
            int rc = GM_PARAM_get_sized("CONFIG", "AGENT_DIR", value, sizeof value);
            if (rc == 1) {
                std::snprintf(g_prod_dir, sizeof g_prod_dir, "%s", value);
            } else {
                OS_DIAG_TRACE(2, "OS_PROC_get_prod_dir: Cannot retrieve Product directory with GM_PARAM_get");
            }
        }
    }
    OS_DIAG_TRACE(4, "OS_PROC_get_prod_dir: %s", g_prod_dir);
    return g_prod_dir;
}

const char* OS_PROC_set_prod_dir(const char* dir) {
    std::lock_guard<std::mutex> lock(g_prod_lock);
    std::snprintf(g_prod_dir, sizeof g_prod_dir, "%s", dir != nullptr ? dir : "");
    OS_DIAG_TRACE(4, "OS_PROC_set_prod_dir: %s", g_prod_dir);
    return g_prod_dir;
}

const char* OS_PROC_config_file() {
    const char* t = g_config_file.load(std::memory_order_acquire);
    if (t == nullptr) t = "CONFIG";
    OS_DIAG_TRACE(4, "OS_PROC_config_file: %s", t);
    return t;
}

void OS_PROC_set_config_file(const char* table) {
    std::string t = table != nullptr ? table : "";
    if (t.size() >= kTableNameSize) t.resize(kTableNameSize - 1);
    OS_DIAG_TRACE(4, "OS_PROC_config_file: %s", t.c_str());
    g_config_file.store(keep(std::move(t)), std::memory_order_release);
}

void OS_PROC_set_shutdown(int value) {
    g_shutdown.store(value, std::memory_order_release);
    if (value != 0 && OS_DIAG_level_wanted(1)) {
        OS_DIAG_set_msg_level(1);
        OS_MSG_print("Shutdown requested.");
        OS_DIAG_set_msg_level(0);
    }
}

int OS_PROC_is_shutdown() { return g_shutdown.load(std::memory_order_acquire); }

void OS_PROC_set_thread_name(const char* name) {
    std::string_view n = name != nullptr ? name : "";
    plat::set_thread_name(n.substr(0, kThreadNameKept));
}

const char* OS_PROC_get_thread_name() {
    const std::string& n = plat::thread_name();
    return n.empty() ? OS_PROC_get_name() : n.c_str();
}

void OS_PROC_set_thread_start_time() { plat::set_thread_start_time(local_hhmmssfff()); }

const char* OS_PROC_get_thread_start_time() { return plat::thread_start_time().c_str(); }

void OS_PROC_clear_thread_start_time() {
    plat::set_thread_start_time("");
    if (plat::thread_name().empty()) OS_DIAG_close();
}

int OS_PROC_is_track_worker(const char* process_name, int* worker) {
    if (process_name == nullptr) {
        OS_DIAG_trace("%s: procname is NULL", "OS_PROC_is_track_worker");
        return 0;
    }
    if (std::strlen(process_name) <= 3 || std::strncmp(process_name, "ATW", 3) != 0 ||
        !std::isdigit(static_cast<unsigned char>(process_name[3]))) {
        return 0;
    }
    if (worker != nullptr) *worker = std::atoi(process_name + 3);
    return 1;
}
