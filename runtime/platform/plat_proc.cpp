#include "runtime/platform/plat_proc.h"

#include <malloc.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cerrno>
#include <clocale>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "runtime/platform/plat_crash.h"

namespace plat {

void run_before_libraries(void (*fn)(int, char**, char**), int argc, char** argv, char** envp) {
    // The C library points environ at the environment only when it starts, after the program's
    // pre-initialisers: until then getenv finds nothing, and the platform root or the agent
    // instance a variable names would be taken for the defaults.
    if (environ == nullptr) environ = envp;
    fn(argc, argv, envp);
}

bool user_name(std::string* out) { return user_name_of(static_cast<long>(::geteuid()), out); }

bool user_name_of(long uid, std::string* out) {
    if (uid < 0) return false;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwuid_r(static_cast<uid_t>(uid), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr ||
        found->pw_name == nullptr) {
        return false;
    }
    out->assign(found->pw_name);
    return true;
}

bool user_id_of(const std::string& name, long* uid) {
    if (name.empty()) return false;
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    if (size < 1024) size = 16384;
    std::vector<char> buf(static_cast<std::size_t>(size));
    passwd pw{};
    passwd* found = nullptr;
    if (::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return false;
    *uid = static_cast<long>(found->pw_uid);
    return true;
}

long effective_uid() { return static_cast<long>(::geteuid()); }

long open_files_limit() {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
    return rl.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(rl.rlim_cur);
}

long set_open_files_limit(long want) {
    rlimit rl{};
    if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && want > 0) {
        rlim_t w = static_cast<rlim_t>(want);
        if (rl.rlim_max != RLIM_INFINITY && w > rl.rlim_max) w = rl.rlim_max;
        rl.rlim_cur = w;
        ::setrlimit(RLIMIT_NOFILE, &rl);
    }
    return open_files_limit();
}

bool install_shutdown_signals(void (*handler)(int)) {
    struct sigaction sa {};
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    return ::sigaction(SIGINT, &sa, nullptr) == 0 && ::sigaction(SIGTERM, &sa, nullptr) == 0;
}

const char* set_ctype_locale_from_user() { return std::setlocale(LC_CTYPE, ""); }

namespace {

struct ThreadStart {
    void* (*fn)(void*);
    void* arg;
};

// The detached threads started and not yet ended; changed under g_ended_lock, and g_ended is
// notified when one ends.
std::atomic<int> g_detached_running{0};
// Never destroyed: a detached thread may still end while the process exits.
std::mutex& g_ended_lock = *new std::mutex;
std::condition_variable& g_ended = *new std::condition_variable;

void count_out() {
    {
        std::lock_guard<std::mutex> lock(g_ended_lock);
        g_detached_running.fetch_sub(1, std::memory_order_acq_rel);
    }
    g_ended.notify_all();
}

// A thread is counted out by the destructor of a thread-specific key: those run after the
// thread's thread_local objects are destroyed, so when the count falls the thread holds nothing
// it allocated for itself any more (a waiter may go on to check for leaks). The key's value is
// only a mark.
void key_ended(void*) { count_out(); }

struct EndKey {
    pthread_key_t key{};
    bool made = false;
    EndKey() { made = ::pthread_key_create(&key, key_ended) == 0; }
};

EndKey& end_key() {
    static EndKey k;
    return k;
}

// Counts its thread out when it is left without the key's mark (however the thread ends: a
// return, or exit_thread's unwinding).
struct RunningMark {
    bool armed = true;
    ~RunningMark() {
        if (armed) count_out();
    }
};

int g_mark = 0;

void* thread_trampoline(void* p) {
    RunningMark mark;
    const EndKey& k = end_key();
    if (k.made && ::pthread_setspecific(k.key, &g_mark) == 0) mark.armed = false;
    ThreadStart start = *static_cast<ThreadStart*>(p);
    delete static_cast<ThreadStart*>(p);
    crash_thread_setup();   // a stack overflow must still reach the crash handler
    return start.fn(start.arg);
}

}  // namespace

int start_detached_thread(void* (*fn)(void*), void* arg, std::size_t stack_size, unsigned long* id) {
    pthread_attr_t attr;
    int rc = ::pthread_attr_init(&attr);
    if (rc != 0) return rc;
    ::pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (stack_size > 0) ::pthread_attr_setstacksize(&attr, stack_size);
    auto* start = new ThreadStart{fn, arg};
    pthread_t tid;
    g_detached_running.fetch_add(1, std::memory_order_acq_rel);
    rc = ::pthread_create(&tid, &attr, thread_trampoline, start);
    ::pthread_attr_destroy(&attr);
    if (rc != 0) {
        count_out();
        delete start;
    } else if (id != nullptr) {
        *id = static_cast<unsigned long>(tid);
    }
    return rc;
}

int detached_threads_running() { return g_detached_running.load(std::memory_order_acquire); }

namespace {
std::atomic<std::uint64_t> g_forks{0};
void count_fork() { g_forks.fetch_add(1, std::memory_order_relaxed); }
}  // namespace

std::uint64_t fork_generation() {
    static const bool watched = ::pthread_atfork(nullptr, nullptr, count_fork) == 0;
    (void)watched;
    return g_forks.load(std::memory_order_relaxed);
}

bool wait_detached_threads(int at_most, long timeout_ms) {
    if (g_detached_running.load(std::memory_order_acquire) <= at_most) return true;
    std::unique_lock<std::mutex> lock(g_ended_lock);
    return g_ended.wait_for(lock, std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms), [at_most] {
        return g_detached_running.load(std::memory_order_acquire) <= at_most;
    });
}

void exit_thread(unsigned code) {
    ::pthread_exit(reinterpret_cast<void*>(static_cast<std::uintptr_t>(code)));
}

void exit_process(int code) { std::exit(code); }

// The largest block the library takes from its heap rather than mapping it (its own maximum).
constexpr int kLargestHeapBlock = 32 << 20;

bool keep_freed_heap(std::size_t bytes) {
    const int threshold = bytes > static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(bytes);
    // Setting the trim threshold fixes the threshold for mapping large blocks too, which the
    // library would otherwise raise as large blocks are freed: raise it with the trim threshold,
    // or every text that grows past 128 KiB would be mapped and unmapped on each growth.
    return ::mallopt(M_TRIM_THRESHOLD, threshold) == 1 && ::mallopt(M_MMAP_THRESHOLD, std::min(threshold, kLargestHeapBlock)) == 1;
}

bool limit_thread_heaps(int n) { return n > 0 && ::mallopt(M_ARENA_MAX, n) == 1; }

}  // namespace plat
