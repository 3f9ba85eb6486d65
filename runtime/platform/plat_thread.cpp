#include "runtime/platform/plat_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>

namespace plat {
namespace {

std::string exe_base_name() {
    char buf[PATH_MAX] = {};
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0) return "unknown";
    buf[n] = '\0';
    const char* slash = std::strrchr(buf, '/');
    return slash != nullptr ? slash + 1 : buf;
}

std::mutex g_name_lock;
std::string& process_name_slot() {
    static std::string name = exe_base_name();
    return name;
}

thread_local std::string t_thread_name;
thread_local std::string t_start_time;

// The process's id and each thread's, asked of the kernel once: every message the agent builds
// carries the first, every request id the second, and each ask is a system call. A child made by
// fork asks again (the handler runs in the child, in the thread that forked, which is the child's
// only thread, before fork returns there); a child that only calls exec never asks. 0 while not
// known.
std::atomic<int> g_pid{0};
thread_local int t_tid = 0;

void forget_ids_in_child() {
    g_pid.store(0, std::memory_order_relaxed);
    t_tid = 0;
}

// Without the handler a forked child would keep its parent's ids: they are asked every time then.
bool ids_kept() {
    static const bool registered = ::pthread_atfork(nullptr, nullptr, forget_ids_in_child) == 0;
    return registered;
}

}  // namespace

int process_id() {
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid != 0) return pid;
    pid = static_cast<int>(::getpid());
    if (ids_kept()) g_pid.store(pid, std::memory_order_relaxed);
    return pid;
}

int thread_id() {
    if (t_tid != 0) return t_tid;
    const int tid = static_cast<int>(::syscall(SYS_gettid));
    if (ids_kept()) t_tid = tid;
    return tid;
}

std::string process_name() {
    std::lock_guard<std::mutex> lock(g_name_lock);
    return process_name_slot();
}

void set_process_name(std::string_view name) {
    std::lock_guard<std::mutex> lock(g_name_lock);
    process_name_slot().assign(name);
}

const std::string& thread_name() { return t_thread_name; }
void set_thread_name(std::string_view name) { t_thread_name.assign(name); }
const std::string& thread_start_time() { return t_start_time; }
void set_thread_start_time(std::string_view hhmmssmmm) { t_start_time.assign(hhmmssmmm); }

std::string host_name() {
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0) return {};
    return buf;
}

}  // namespace plat
