// Life-check files: the refresh leaves an empty file, and the check reports a process whose file
// is older than its limit in the daily log and (listener and tracker only) by one alert per
// interval, on the fake clock.
#include "runtime/agent/services/ag_alive.h"

#include <gtest/gtest.h>

#include <sys/time.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/core/gm_time.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Filled by record_alert and read by the tests. It sits at file scope because the hook is a plain
// function with no link to the fixture, so the LifeCheck constructor has to empty it before each
// test.
std::vector<std::string> g_alerts;

// Joins all six arguments with '|' in parameter order, in_thread last as a number, so one string
// comparison checks the whole alert. Changing the order here breaks the expected text in
// LifeCheckAge.
int record_alert(const char* component, const char* sub, int id, const char* severity, const char* message,
                 int in_thread) {
    g_alerts.push_back(std::string(component) + "|" + sub + "|" + std::to_string(id) + "|" + severity + "|" +
                       message + "|" + std::to_string(in_thread));
    return 1;
}

class LifeCheck : public testing::Test {
protected:
    static constexpr std::int64_t kNow = 1700000000;
    // Declaration order matters: config is built on the directory that tap owns, so tap has to
    // come first, and it is also destroyed after config.
    testsupport::ScopedFakeClock clock{kNow};
    testsupport::TraceTap tap;
    testsupport::ConfigTables config{tap.dir()};

    LifeCheck() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        tap.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
        // Makes sure TEMP exists even in a test that puts no life file there itself, such as
        // MissingFileReportsNothing.
        tap.dir().write("TEMP/keep", "");
        g_alerts.clear();
        AG_TRACE_set_alert_hook_for_test(record_alert);
    }
    // The body runs before the members are destroyed, so the hook and the product directory are
    // replaced while tap's directory still exists.
    ~LifeCheck() override {
        AG_TRACE_set_alert_hook_for_test(nullptr);
        OS_PROC_set_prod_dir("");
    }

    // The file of the type, last modified age seconds before the fake clock's now.
    void file_aged(const char* name, std::int64_t age) {
        tap.dir().write(std::string("TEMP/") + name, "");
        const std::string path = tap.dir().path() + "/TEMP/" + name;
        // Age counts back from the fake time, not the real one: at kNow an age of 240 gives
        // 1699999760, and -600 gives 1700000600, a file from the future. The times are set after
        // the write, which would otherwise leave its own modification time.
        const auto at = static_cast<time_t>(GM_TIME_time(nullptr) - age);
        timeval times[2] = {{at, 0}, {at, 0}};
        ASSERT_EQ(utimes(path.c_str(), times), 0);
    }
    // Counts occurrences over the whole daily log, so the result adds up across several checks
    // within one test.
    int daily_count(const std::string& part) const {
        int n = 0;
        const std::string text = tap.dir().daily_log();
        for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + 1)) ++n;
        return n;
    }
};

TEST_F(LifeCheck, RefreshLeavesAnEmptyFreshFile) {
    tap.dir().write("TEMP/listener_is_alive", "left over");
    AG_TRACE_set_alive(OS_PROC_TYPE_LISTENER);
    EXPECT_EQ(tap.dir().read("TEMP/listener_is_alive"), "");
    AG_TRACE_set_alive(OS_PROC_TYPE_TRACKER);
    EXPECT_TRUE(tap.dir().exists("TEMP/tracker_is_alive"));
    AG_TRACE_set_alive(OS_PROC_TYPE_AGENT_JAVA);   // no file of its own: nothing happens
}

// One row of the age table. The age is in seconds and may be negative; label becomes the test
// name, so it has to be unique and free of spaces; text is compared only when a report or an alert
// is expected.
struct AgeCase {
    const char* label;
    int type;
    const char* file;
    std::int64_t age;
    int reports;   // "0009" lines
    int alerts;
    const char* text;
};

class LifeCheckAge : public LifeCheck, public testing::WithParamInterface<AgeCase> {};

TEST_P(LifeCheckAge, ReportsOnlyWhatIsOverTheLimit) {
    const AgeCase& c = GetParam();
    file_aged(c.file, c.age);
    AG_TRACE_check_alive(c.type);
    EXPECT_EQ(daily_count("Process is not responding"), c.reports);
    // Has to be an ASSERT: it ends the test on a wrong count, before g_alerts[0] could be read
    // from an empty vector.
    ASSERT_EQ(static_cast<int>(g_alerts.size()), c.alerts);
    if (c.reports > 0) {
        EXPECT_EQ(daily_count(c.text), 1);
    }
    if (c.alerts > 0) {
        EXPECT_EQ(g_alerts[0], std::string("QRN_AGENT|Process_not_responding|501|S|") + c.text + "|1");
    }
}

// The rows pin both sides of each limit: 180 seconds is still fine while 240 is reported as 240 /
// 60 = 4 minutes, and 65 minutes is ignored while 70 is reported again.
INSTANTIATE_TEST_SUITE_P(
    Ages, LifeCheckAge,
    testing::Values(
        AgeCase{"ListenerFourMinutes", OS_PROC_TYPE_LISTENER, "listener_is_alive", 240, 1, 1,
                "Agent Process is not responding for 4 minutes"},
        AgeCase{"TrackerTenMinutes", OS_PROC_TYPE_TRACKER, "tracker_is_alive", 600, 1, 1,
                "Agent Tracker Process is not responding for 10 minutes"},
        AgeCase{"RouterGetsTheLogLineOnly", OS_PROC_TYPE_ROUTER, "router_is_alive", 600, 1, 0,
                "Agent Router Process is not responding for 10 minutes"},
        AgeCase{"ExactlyTheLimitResponds", OS_PROC_TYPE_LISTENER, "listener_is_alive", 180, 0, 0, ""},
        AgeCase{"SixtyFiveMinutesIsAClockJump", OS_PROC_TYPE_LISTENER, "listener_is_alive", 65 * 60, 0, 0, ""},
        AgeCase{"SeventyMinutesIsReported", OS_PROC_TYPE_LISTENER, "listener_is_alive", 70 * 60, 1, 1,
                "Agent Process is not responding for 70 minutes"},
        AgeCase{"ModifiedInTheFuture", OS_PROC_TYPE_LISTENER, "listener_is_alive", -600, 0, 0, ""},
        AgeCase{"JavaIsNeverChecked", OS_PROC_TYPE_AGENT_JAVA, "listener_is_alive", 600, 0, 0, ""}),
    [](const testing::TestParamInfo<AgeCase>& i) { return std::string(i.param.label); });

TEST_F(LifeCheck, MissingFileReportsNothing) {
    AG_TRACE_check_alive(OS_PROC_TYPE_TRACKER);
    EXPECT_EQ(daily_count("Process is not responding"), 0);
    EXPECT_TRUE(g_alerts.empty());
    EXPECT_TRUE(tap.contains("AG_TRACE_check_alive: Failed to get info for file"));
}

TEST_F(LifeCheck, OneAlertPerIntervalUntilTheProcessRespondsAgain) {
    config.set("CONFIG", "AG_NOT_RESPONDING_TIME", "3");
    file_aged("listener_is_alive", 240);
    AG_TRACE_check_alive(OS_PROC_TYPE_LISTENER);
    clock->advance_ms(60 * 1000);
    AG_TRACE_check_alive(OS_PROC_TYPE_LISTENER);   // a minute later: logged again, no second alert
    EXPECT_EQ(daily_count("Process is not responding"), 2);
    EXPECT_EQ(g_alerts.size(), 1u);

    // The age is 4 + 1 + 70 = 75 minutes. Advancing by only 60 would give 65, an age the table
    // above shows as unreported, and no second alert would come.
    clock->advance_ms(70 * 60 * 1000);   // the interval has passed; the file is now 75 minutes old
    AG_TRACE_check_alive(OS_PROC_TYPE_LISTENER);
    EXPECT_EQ(g_alerts.size(), 2u);

    // Responding again clears the pending alert, so the next hang alerts at once.
    file_aged("listener_is_alive", 0);
    // This check has to see the fresh file. The clock stands still from the second alert to the
    // third, so without it the interval would still hold the third one back.
    AG_TRACE_check_alive(OS_PROC_TYPE_LISTENER);
    file_aged("listener_is_alive", 600);
    AG_TRACE_check_alive(OS_PROC_TYPE_LISTENER);
    EXPECT_EQ(g_alerts.size(), 3u);
}

}  // namespace
