#include "runtime/platform/plat_proc.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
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
