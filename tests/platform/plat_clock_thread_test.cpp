#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/fake_clock.h"

namespace {

TEST(PlatClock, FakeClockStandsStillAndSleepsMoveIt) {
    testsupport::ScopedFakeClock clock(1000, 500);
    EXPECT_EQ(plat::clock_now().sec, 1000);
    EXPECT_EQ(plat::clock_now().ms, 500);
    plat::clock_sleep_ms(5000);   // returns at once
    EXPECT_EQ(plat::clock_now().sec, 1005);
    EXPECT_EQ(clock->slept_ms(), 5000);
    clock->advance_ms(600);
    EXPECT_EQ(plat::clock_now().sec, 1006);
    EXPECT_EQ(plat::clock_now().ms, 100);
}

TEST(PlatClock, SystemClockIsBackAfterTheFakeOne) {
    { testsupport::ScopedFakeClock clock(5); }
    EXPECT_GT(plat::clock_now().sec, 1600000000);
    EXPECT_LT(plat::clock_now().ms, 1000);
}

TEST(PlatThread, ThreadSlotsArePerThread) {
    plat::set_thread_name("main");
    plat::set_thread_start_time("101112123");
    std::string other_name = "x";
    int other_tid = 0;
    std::thread t([&] {
        other_name = plat::thread_name();
        other_tid = plat::thread_id();
        plat::set_thread_name("worker");
    });
    t.join();
    EXPECT_EQ(other_name, "");
    EXPECT_NE(other_tid, plat::thread_id());
    EXPECT_EQ(plat::thread_name(), "main");
    EXPECT_EQ(plat::thread_start_time(), "101112123");
    EXPECT_EQ(plat::process_id(), plat::thread_id());   // the main thread's id is the pid
}

// The ids are kept once known: a forked child must still answer with its own, at both levels of
// a double fork (as the launcher makes them), not the ids its parent kept. Its only thread is its
// main thread, whose id is the process's.
TEST(PlatThread, ProcessIdIsTheChildsOwnAfterFork) {
    ASSERT_EQ(plat::process_id(), static_cast<int>(::getpid()));
    ASSERT_EQ(plat::thread_id(), static_cast<int>(::syscall(SYS_gettid)));
    const auto own_ids = [] {
        return plat::process_id() == static_cast<int>(::getpid()) && plat::thread_id() == static_cast<int>(::getpid());
    };
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!own_ids()) ::_exit(1);
        const pid_t grandchild = ::fork();
        if (grandchild < 0) ::_exit(2);
        if (grandchild == 0) ::_exit(own_ids() ? 0 : 3);
        int status = 0;
        if (::waitpid(grandchild, &status, 0) != grandchild || !WIFEXITED(status)) ::_exit(4);
        ::_exit(WEXITSTATUS(status));
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(plat::process_id(), static_cast<int>(::getpid()));
    EXPECT_EQ(plat::thread_id(), static_cast<int>(::syscall(SYS_gettid)));
}

// A thread forking in a process whose main thread is another: its child's only thread answers
// with the child's id, not the forking thread's id that thread kept.
TEST(PlatThread, ThreadIdIsTheChildsOwnWhenAnotherThreadForks) {
    int status = -1;
    std::thread t([&status] {
        const int tid = plat::thread_id();
        if (tid == plat::process_id()) return;
        const pid_t child = ::fork();
        if (child == 0) ::_exit(plat::thread_id() == static_cast<int>(::getpid()) ? 0 : 1);
        int st = 0;
        if (child > 0 && ::waitpid(child, &st, 0) == child && WIFEXITED(st)) status = WEXITSTATUS(st);
    });
    t.join();
    EXPECT_EQ(status, 0);
}

TEST(PlatThread, ProcessNameDefaultsToTheProgramAndCanBeSet) {
    EXPECT_EQ(plat::process_name(), "t_platform");
    plat::set_process_name("qrnxt");
    EXPECT_EQ(plat::process_name(), "qrnxt");
}

}  // namespace
