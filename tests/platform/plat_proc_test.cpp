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
