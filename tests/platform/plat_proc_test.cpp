#include "runtime/platform/plat_proc.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

std::atomic<bool> g_release{false};

void* wait_for_release(void*) {
    while (!g_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return nullptr;
}

void* leave_by_exit(void*) { plat::exit_thread(3); }

// Waits up to 10 s for the count of running detached threads to come down to want.
bool count_reaches(int want) {
    for (int i = 0; i < 10000; ++i) {
        if (plat::detached_threads_running() == want) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// A detached thread is counted from its start until it ends, whether it returns or leaves
// through exit_thread.
TEST(PlatDetachedThreads, AreCountedUntilTheyEndHoweverTheyEnd) {
    const int before = plat::detached_threads_running();
    g_release = false;
    ASSERT_EQ(plat::start_detached_thread(wait_for_release, nullptr, 0), 0);
    ASSERT_EQ(plat::start_detached_thread(wait_for_release, nullptr, 0), 0);
    EXPECT_EQ(plat::detached_threads_running(), before + 2);
    g_release = true;
    EXPECT_TRUE(count_reaches(before));
    ASSERT_EQ(plat::start_detached_thread(leave_by_exit, nullptr, 0), 0);
    EXPECT_TRUE(count_reaches(before));
}

namespace {

// A thread_local object whose destructor holds its thread until released, and notes that it ran.
std::atomic<bool> g_dtor_release{false};
std::atomic<bool> g_dtor_done{false};

struct HeldAtExit {
    bool used = false;
    ~HeldAtExit() {
        if (!used) return;
        while (!g_dtor_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        g_dtor_done = true;
    }
};
thread_local HeldAtExit t_held;

void* hold_and_return(void*) {
    t_held.used = true;
    return nullptr;
}

void* hold_and_exit(void*) {
    t_held.used = true;
    plat::exit_thread(0);
}

}  // namespace

// The wait for detached threads returns once a thread has ended, its thread_local objects
// included (a caller may check for leaks right after), and gives up after its time while one
// is still running; for a thread that returns and one that leaves through exit_thread.
TEST(PlatDetachedThreads, WaitEndsWhenTheThreadAndItsThreadLocalsHaveEnded) {
    for (auto fn : {hold_and_return, hold_and_exit}) {
        const int before = plat::detached_threads_running();
        g_dtor_release = false;
        g_dtor_done = false;
        ASSERT_EQ(plat::start_detached_thread(fn, nullptr, 0), 0);
        EXPECT_FALSE(plat::wait_detached_threads(before, 50));
        EXPECT_EQ(plat::detached_threads_running(), before + 1);
        g_dtor_release = true;
        EXPECT_TRUE(plat::wait_detached_threads(before, 10000));
        EXPECT_TRUE(g_dtor_done.load());
        EXPECT_TRUE(plat::wait_detached_threads(before, 0));   // nothing to wait for
    }
}

namespace {

// The process's address space in kB, from /proc.
long address_space_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string l; std::getline(in, l);) {
        if (l.rfind("VmSize:", 0) == 0) return std::atol(l.c_str() + 7);
    }
    return -1;
}

std::atomic<int> g_heap_users{0};
std::atomic<bool> g_heaps_release{false};

// Allocates as a request thread does, then stays until released.
void* use_heap(void*) {
    void* block = std::malloc(1000);
    ++g_heap_users;
    while (!g_heaps_release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::free(block);
    return nullptr;
}

}  // namespace

// Threads that allocate at the same time share the heaps allowed: sixteen of them, each on a small
// stack, grow the address space by far less than the 64 MB a heap of its own would reserve for
// each. Run in a child of its own, as the setting is the whole process's.
TEST(PlatThreadHeaps, ALimitKeepsManyAllocatingThreadsInFewHeaps) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (!plat::limit_thread_heaps(1)) ::_exit(77);   // an allocator without such heaps
        const long before = address_space_kb();
        constexpr int kThreads = 16;
        for (int i = 0; i < kThreads; ++i) {
            if (plat::start_detached_thread(use_heap, nullptr, 128 * 1024) != 0) ::_exit(2);
        }
        for (int i = 0; i < 10000 && g_heap_users.load() < kThreads; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        const long grown = address_space_kb() - before;
        g_heaps_release = true;
        ::_exit(g_heap_users.load() == kThreads && grown < 256 * 1024 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "the allocator keeps no heaps per thread";
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_FALSE(plat::limit_thread_heaps(0));
}

// Accounts by name and by number: root, nobody, and names and numbers the system does not know.
TEST(PlatAccounts, NamesAndNumbersOfAccounts) {
    struct Case {
        const char* name;
        long uid;
        bool known;
    };
    const Case cases[] = {{"root", 0, true}, {"nobody", 65534, true}, {"no-such-account-here", -1, false}, {"", -1, false}};
    for (const Case& c : cases) {
        long uid = -1;
        EXPECT_EQ(plat::user_id_of(c.name, &uid), c.known) << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
        if (!c.known) continue;
        std::string name;
        EXPECT_TRUE(plat::user_name_of(c.uid, &name)) << c.name;
        EXPECT_EQ(name, c.name);
    }
    std::string name;
    EXPECT_FALSE(plat::user_name_of(-1, &name));
}
