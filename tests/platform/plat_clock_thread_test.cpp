#include <gtest/gtest.h>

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

TEST(PlatThread, ProcessNameDefaultsToTheProgramAndCanBeSet) {
    EXPECT_EQ(plat::process_name(), "t_platform");
    plat::set_process_name("qrnxt");
    EXPECT_EQ(plat::process_name(), "qrnxt");
}

}  // namespace
