#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

extern char** environ;

namespace {

TEST(OsProcFacts, NameIdsAndEnvironment) {
    OS_PROC_set_name("qrnxt_with_a_name_of_forty_chars_long__");
    EXPECT_STREQ(OS_PROC_get_name(), "qrnxt_with_a_name_of_forty_chars_");   // 33 kept
    OS_PROC_set_name("qrnxt");
    EXPECT_STREQ(OS_PROC_get_name(), "qrnxt");
    EXPECT_EQ(OS_PROC_getpid(), static_cast<int>(::getpid()));
    char want[32];
    std::snprintf(want, sizeof want, "%x", static_cast<unsigned>(::getpid()));
    EXPECT_STREQ(OS_PROC_get_pid_hex(), want);
    std::snprintf(want, sizeof want, "%ld", static_cast<long>(::getpid()));
    EXPECT_STREQ(OS_PROC_get_pid_string(), want);
    EXPECT_EQ(OS_PROC_get_environ(), environ);
}

TEST(OsProcFacts, ThreadNamesAndStartTimes) {
    testsupport::ScopedFakeClock clock(1700000000, 42);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    OS_PROC_set_name("qrnag");
    OS_PROC_set_thread_name("");   // whatever a test before named this thread
    EXPECT_STREQ(OS_PROC_get_thread_name(), "qrnag");   // none of its own
    OS_PROC_set_thread_name(std::string(300, 'n').c_str());
    EXPECT_EQ(std::strlen(OS_PROC_get_thread_name()), 255u);
    OS_PROC_set_thread_start_time();
    EXPECT_STREQ(OS_PROC_get_thread_start_time(), "221320042");
    std::string other_name;
    std::string other_time;
    std::thread t([&] {
        OS_PROC_set_thread_name("AX");
        other_name = OS_PROC_get_thread_name();
        other_time = OS_PROC_get_thread_start_time();
    });
    t.join();
    EXPECT_EQ(other_name, "AX");
    EXPECT_EQ(other_time, "");
    OS_PROC_clear_thread_start_time();
    EXPECT_STREQ(OS_PROC_get_thread_start_time(), "");
}

TEST(OsProcFacts, ShutdownRequest) {
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
    testing::internal::CaptureStderr();
    EXPECT_EQ(OS_PROC_is_shutdown(), 0);
    OS_PROC_set_shutdown(1);
    EXPECT_EQ(OS_PROC_is_shutdown(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");   // quiet at level 0
    OS_DIAG_set_debug_level(1);
    testing::internal::CaptureStderr();
    std::thread t([] {   // levels are per thread: this one is quiet
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        OS_PROC_set_shutdown(1);
    });
    t.join();
    OS_PROC_set_shutdown(1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Shutdown requested.\n\r");
}

// A sleep that a stop ends: set on another thread (as the service frame does) it ends a sleep of
// an hour, set beforehand it ends the next at once, and a stop taken back ends none. The bound
// below is only how long the test waits for the end; it never times the sleep.
TEST(OsProcFacts, ASleepEndsAtTheShutdown) {
    OS_DIAG_set_debug_level(0);
    OS_PROC_set_shutdown(0);
    auto hour = std::async(std::launch::async, [] { return OS_PROC_sleep_unless_shutdown(3600); });
    OS_PROC_set_shutdown(1);
    ASSERT_EQ(hour.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the stop did not wake the sleep";
    EXPECT_EQ(hour.get(), 1);
    EXPECT_EQ(OS_PROC_sleep_unless_shutdown(3600), 1);   // already set: no sleep at all

    OS_PROC_set_shutdown(0);
    EXPECT_EQ(OS_PROC_sleep_unless_shutdown(0), 0);
    EXPECT_EQ(OS_PROC_sleep_unless_shutdown(1), 0);
    testsupport::ScopedFakeClock clock(1700000000, 0);
    EXPECT_EQ(OS_PROC_sleep_unless_shutdown(5), 0);   // the clock in force does the sleeping
    EXPECT_EQ(clock->slept_ms(), 5000);
}

TEST(OsProcFacts, TrackWorkerNames) {
    struct Case {
        const char* name;
        int rc;
        int worker;
    } cases[] = {{"ATW12", 1, 12}, {"ATW7abc", 1, 7}, {"ATW", 0, -1}, {"ATWx", 0, -1},
                 {"atw1", 0, -1},  {"qrnat", 0, -1},  {nullptr, 0, -1}};
    for (const Case& c : cases) {
        int worker = -1;
        EXPECT_EQ(OS_PROC_is_track_worker(c.name, &worker), c.rc) << (c.name ? c.name : "NULL");
        EXPECT_EQ(worker, c.worker);
    }
    EXPECT_EQ(OS_PROC_is_track_worker("ATW3", nullptr), 1);
}

TEST(OsProcFacts, ProductDirectoryComesFromTheRegistryThenTheTable) {
    testsupport::AgentDir dir;
    testsupport::ConfigTables config(dir);
    ostest::set_agent_env("A1");
    OS_PROC_set_prod_dir("");   // found by an earlier test: forgotten
    EXPECT_STREQ(OS_PROC_get_prod_dir(), "");   // neither: empty, and asked again next time
    config.set("CONFIG", "AGENT_DIR", "/from/table");
    EXPECT_STREQ(OS_PROC_get_prod_dir(), "/from/table");
    config.erase("CONFIG", "AGENT_DIR");
    ostest::set_reg(ostest::kProduct + "\\A1\\CONFIG", "AGENT_DIR", "/from/registry");
    EXPECT_STREQ(OS_PROC_get_prod_dir(), "/from/table");   // kept once found
    EXPECT_STREQ(OS_PROC_set_prod_dir(""), "");
    EXPECT_STREQ(OS_PROC_get_prod_dir(), "/from/registry");
    EXPECT_STREQ(OS_PROC_set_prod_dir("/elsewhere"), "/elsewhere");
    EXPECT_STREQ(OS_PROC_get_prod_dir(), "/elsewhere");
}

TEST(OsProcFacts, ConfigurationTableName) {
    EXPECT_STREQ(OS_PROC_config_file(), "CONFIG");
    OS_PROC_set_config_file("XT_CONFIG");
    EXPECT_STREQ(OS_PROC_config_file(), "XT_CONFIG");
    OS_PROC_set_config_file("CONFIG");
}

}  // namespace
