// The service frame: on the in-process fake (status sequence, the stop sequence and its daily-log
// records, the main thread's wait) in child processes, since a service ends its process; on the
// Linux stand-in across real processes (install, start, a stop from another process, SIGTERM,
// remove); and on systemd through the systemctl double (the unit of the agent directory and
// instance, start, stop, restart, remove).
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/os/os_sec.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_eventlog.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_service.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_systemd.h"
#include "tests/doubles/systemctl_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

namespace {

using ostest::read_file;

namespace fs = std::filesystem;
using testsupport::Child;

constexpr std::int64_t kMarch5 = 1709631007;   // 2024-03-05 09:30:07 UTC
// A relative path, so code that checks it looks from the current directory of its process.
constexpr const char* kMarker = "TEMP/WATCHDOG_ENABLED_N.cfg";

// These variables carry the test's settings to the service process, which is this same binary
// started anew and shares no memory with the test.
constexpr const char* kModeEnv = "QRN_TEST_OS_SERVICE_MODE";
constexpr const char* kRootEnv = "QRN_TEST_OS_SERVICE_ROOT";
constexpr const char* kNameEnv = "QRN_TEST_OS_SERVICE_NAME";
constexpr const char* kDisplayEnv = "QRN_TEST_OS_SERVICE_DISPLAY";

// A clock that runs 50 times faster than real time: the frame's fixed waits stay in their
// proportions between two real processes without taking their real length.
class LapseClock : public plat::ClockSource {
public:
    plat::TimeMs now() override {
        // Real milliseconds since construction, from the steady clock, so a change of the system
        // time cannot make the lapse clock jump.
        const std::int64_t real =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_).count();
        // Works in whole milliseconds and splits only at the end: 400 ms of real time give 20000
        // ms, which is 20 s after kMarch5.
        const std::int64_t v = kMarch5 * 1000 + real * 50;
        return plat::TimeMs{v / 1000, static_cast<std::uint16_t>(v % 1000)};
    }
    // The factor 20 has to match the 50 in now(): a sleep of 1000 ms takes 20 ms of real time, and
    // 20 ms * 50 are again 1000 ms on this clock.
    void sleep_ms(std::int64_t ms) override { std::this_thread::sleep_for(std::chrono::microseconds(ms * 20)); }

private:
    std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

std::vector<std::string> with_prefix(const std::vector<std::string>& lines, const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : lines) {
        // With start position 0, rfind can match only at the beginning, so this is a prefix test
        // that does not search the rest of the line. The order of the lines is kept.
        if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
}

// Waits for a file another process writes (a detached program, a service).
bool wait_for_file(const std::string& path) {
    // Gives up after about ten seconds. Only existence is tested, so the writer has to put the
    // file in place complete, as the stop_cm script does by renaming.
    for (int i = 0; i < 1000; ++i) {
        if (fs::exists(path)) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// ---- The frame on the fake ----------------------------------------------------------------------

Child* g_child = nullptr;
// The stop hook and the main functions are plain function pointers and cannot capture anything, so
// they reach the fake and the child through these globals. run_frame sets both inside the child
// before it enters the frame.
plat::FakeServiceControl* g_fake = nullptr;

// Reports each stop together with whether the marker file exists at that moment, which lets the
// test see the order of the daemon stops relative to the marker's removal.
int record_stop(int type) {
    char line[64];
    std::snprintf(line, sizeof line, "stop %d marker=%d", type, fs::exists(kMarker) ? 1 : 0);
    g_child->write_line(line);
    return type == OS_PROC_TYPE_ROUTER ? 2 : 1;   // a failed stop does not end the sequence
}

int main_returns(int argc, char** argv) {
    // A null argv would be reported as "argv0=set", so the expected "argv0=null" also proves that
    // the frame passes a real, empty argument array.
    g_child->write_line("main argc=" + std::to_string(argc) +
                        (argv != nullptr && argv[0] == nullptr ? " argv0=null" : " argv0=set"));
    // The stop has to be requested before the return: a main function that returns with no stop
    // request is a different case, in which the stop sequence does not run.
    g_fake->inject_control(plat::kServiceControlStop);
    return 0;
}

// Never returns, so the process can end only because the frame stops waiting for it.
int main_ignores(int, char**) {
    g_fake->inject_control(plat::kServiceControlStop);
    for (;;) ::pause();
}

struct FrameRun {
    std::vector<std::string> lines;
    // Stays -1 until the child has been waited for.
    int exit_code = -1;
    int pid = 0;
};

// Runs OS_SERVICE_main in a child on the fake with a fake clock; every status report comes back
// as "report <state> <check point> <wait hint> <controls> <ms since start>".
FrameRun run_frame(const char* service, const std::string& image, OS_SERVICE_main_fn main_fn,
                   void (*tweak)(plat::FakeServiceControl&) = nullptr) {
    FrameRun run;
    Child child([&](Child& c) {
        // The fake clock belongs to the child, so the frame's waits pass without real time and the
        // elapsed values in the reports can be checked exactly.
        testsupport::ScopedFakeClock clock(kMarch5);
        // Static, so that the fake stays valid until the process ends, which may happen inside
        // OS_SERVICE_main without this function being left normally.
        static plat::FakeServiceControl fake;
        g_fake = &fake;
        g_child = &c;
        fake.image_path = image;
        // Runs before the fake is installed, so a test can set up failures that the frame meets on
        // its first call.
        if (tweak != nullptr) tweak(fake);
        fake.on_report = [&c](const plat::ServiceStatus& s) {
            // The time is taken at the moment of the report and written relative to kMarch5; a
            // report 20 s after the start ends in 20000.
            const plat::TimeMs t = plat::clock_now();
            char line[128];
            std::snprintf(line, sizeof line, "report %u %u %u %u %lld", s.state, s.check_point, s.wait_hint,
                          s.controls_accepted, static_cast<long long>((t.sec - kMarch5) * 1000 + t.ms));
            c.write_line(line);
            if (s.state == plat::kServiceRunning) {
                c.write_line(std::string("marker at running ") + (fs::exists(kMarker) ? "1" : "0"));
            }
        };
        plat::set_service_control(&fake);
        // Without administrator rights the frame would end the process before it dispatches
        // anything, and the tests would then depend on the user who runs them.
        OS_SEC_set_admin_for_test(1);
        OS_SERVICE_hooks hooks{record_stop};
        OS_SERVICE_set_hooks(&hooks);
        int rc = OS_SERVICE_main(service, "Test Display", main_fn);
        c.write_line("returned " + std::to_string(rc));
        // Reached only if OS_SERVICE_main returns. The added 100 keeps a return, such as 101 for
        // result 1, apart from an exit status set inside the frame, such as 0 or 2.
        return 100 + rc;
    });
    run.pid = child.pid();
    // Reads until the child has closed its end, so all lines are there before its exit code is
    // collected.
    for (std::string l = child.read_line(); l != "<eof>"; l = child.read_line()) run.lines.push_back(l);
    run.exit_code = child.wait();
    return run;
}

class OsServiceFrame : public ::testing::Test {
protected:
    OsServiceFrame() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        OS_PROC_set_prod_dir("");   // found again from this test's configuration
        tables.set("CONFIG", "AGENT_DIR", dir.path());
        // The template of the daily-log records; the texts searched for in the tests follow from
        // its wording and order.
        tables.set("MSGTBL", "0020", "%s stopped at %s version %s by %s");
        // Records its own name and each argument in brackets, one per line. The text goes to a
        // .tmp file that is then renamed, so a reader that sees stop_cm.record finds it complete.
        dir.write("EXE/stop_cm.exe", "#!/bin/sh\nprintf '[%s]\\n' \"$0\" \"$@\" > stop_cm.tmp && mv stop_cm.tmp stop_cm.record\n");
        ::chmod((dir.path() + "/EXE/stop_cm.exe").c_str(), 0755);
    }
    std::string daily() const {
        // Joins the files in the order the directory gives them, which is not defined. Checks on
        // the order of records therefore rely on one stop being logged into a single file.
        std::string all;
        for (const auto& e : fs::directory_iterator(dir.path() + "/DAILYLOG")) all += read_file(e.path());
        return all;
    }
    std::string events(const char* source) const { return read_file(plat::event_log_file(source)); }

    testsupport::AgentDir dir;
    testsupport::ConfigTables tables{dir};
};

TEST_F(OsServiceFrame, StopSequenceStopsTheDaemonsInOrderAndLogsEachStop) {
    // Each setting switches on one extra daily-log record: persistent the AR_SVC one, upload the
    // RL_SVC one. The two passes set one and erase the other, so each record is also checked for
    // its absence.
    struct Case {
        const char* persistent;
        const char* upload;
        bool ar_record;
        bool rl_record;
    };
    // One value is a small "y" and the other a capital "Y".
    for (const Case& k : {Case{"y", nullptr, true, false}, Case{nullptr, "Y", false, true}}) {
        SCOPED_TRACE(k.persistent != nullptr ? "PERSISTENT_CONNECTION" : "UPLOAD_REMOTE_UTILS");
        if (k.persistent != nullptr) tables.set("CONFIG", "PERSISTENT_CONNECTION", k.persistent);
        else tables.erase("CONFIG", "PERSISTENT_CONNECTION");
        if (k.upload != nullptr) tables.set("CONFIG", "UPLOAD_REMOTE_UTILS", k.upload);
        else tables.erase("CONFIG", "UPLOAD_REMOTE_UTILS");
        // The passes share one directory. Without removing the logs and the stop record, the
        // second pass could succeed on what the first one left behind.
        fs::remove_all(dir.path() + "/DAILYLOG");
        fs::create_directories(dir.path() + "/DAILYLOG");
        fs::remove(dir.path() + "/stop_cm.record");
        dir.write(kMarker, "");   // left over from an earlier stop

        FrameRun run = run_frame("qrnag_t", "/opt/agent/exe/p_qrnag", main_returns);
        EXPECT_EQ(run.exit_code, 0);
        EXPECT_EQ(with_prefix(run.lines, "main"), std::vector<std::string>{"main argc=0 argv0=null"});
        // The marker was put there before the run, so 0 proves that the frame removes a leftover
        // before it reports that it is running.
        EXPECT_EQ(with_prefix(run.lines, "marker"), std::vector<std::string>{"marker at running 0"});

        std::vector<std::string> reports = with_prefix(run.lines, "report");
        ASSERT_EQ(reports.size(), 4u);
        // The 20 characters compared include the elapsed time, so the first report has to come at
        // 0 ms. The other comparisons stop before the time.
        EXPECT_EQ(reports[0].substr(0, 20), "report 2 1 10000 0 0");
        EXPECT_EQ(reports[1].substr(0, 15), "report 4 0 0 5 ");
        EXPECT_EQ(reports[2].substr(0, 19), "report 3 1 25000 5 ");
        EXPECT_EQ(reports[3].substr(0, 15), "report 1 0 0 5 ");

        // The marker keeps the watchdog off while the daemons stop, and is gone before Java stops.
        EXPECT_EQ(with_prefix(run.lines, "stop"),
                  (std::vector<std::string>{"stop 4 marker=1", "stop 9 marker=1", "stop 13 marker=1",
                                            "stop 14 marker=0"}));
        EXPECT_FALSE(dir.exists(kMarker));

        const std::string log = daily();
        std::vector<std::string> want{"AT_SVC stopped at 20240305093007 version"};
        if (k.ar_record) want.push_back("AR_SVC stopped at");
        if (k.rl_record) want.push_back("RL_SVC stopped at");
        want.push_back("Agent Java Process stopped at");
        want.push_back("AG_SVC stopped at");
        // Each search starts where the previous text was found, so the records must be present in
        // this order and not merely somewhere in the log.
        std::size_t at = 0;
        for (const std::string& w : want) {
            std::size_t found = log.find(w, at);
            ASSERT_NE(found, std::string::npos) << w << " in\n" << log;
            at = found;
        }
        EXPECT_EQ(log.find("AR_SVC") != std::string::npos, k.ar_record);
        EXPECT_EQ(log.find("RL_SVC") != std::string::npos, k.rl_record);
        // At least one record names the process id of the service and at least one has "N/A" in
        // its place.
        EXPECT_NE(log.find("by " + std::to_string(run.pid) + "\n"), std::string::npos) << log;
        EXPECT_NE(log.find("by N/A\n"), std::string::npos);

        // The control modules' stop program was started (and not waited for).
        ASSERT_TRUE(wait_for_file(dir.path() + "/stop_cm.record"));
        EXPECT_EQ(read_file(dir.path() + "/stop_cm.record"), "[./EXE/stop_cm.exe]\n");
    }
    // Read after both passes, since the event log of this source is shared by them.
    const std::string ev = events("qrnag_t");
    EXPECT_NE(ev.find("INFORMATION\t0\tService Test Display started"), std::string::npos) << ev;
    EXPECT_NE(ev.find("INFORMATION\t0\tService Test Display stopped"), std::string::npos) << ev;
}

// A main function whose start-up gave up, as the listener's does when it cannot listen.
int main_gives_up(int, char**) {
    // The exit status 2 expected from the service is the one set here and not the 1 this function
    // returns.
    OS_PROC_set_start_failure_exit(2);
    OS_PROC_start_failed("the port is taken");
    return 1;
}

// Without a stop request the service stops at once, with the status of a start that gave up, and
// its stop sequence (daemons, stop lines, the modules' stop program) does not run: nothing started.
TEST_F(OsServiceFrame, AMainFunctionWhoseStartUpGaveUpStopsTheServiceWithItsStatus) {
    FrameRun run = run_frame("qrnag_t", "/opt/agent/exe/p_qrnag", main_gives_up);
    EXPECT_EQ(run.exit_code, 2);
    std::vector<std::string> reports = with_prefix(run.lines, "report");
    // Start pending, running, stopped: the stop-pending report (state 3) is missing because no
    // stop was requested.
    ASSERT_EQ(reports.size(), 3u);
    EXPECT_EQ(reports[0].substr(0, 9), "report 2 ");
    EXPECT_EQ(reports[1].substr(0, 9), "report 4 ");
    EXPECT_EQ(reports[2].substr(0, 9), "report 1 ");
    EXPECT_TRUE(with_prefix(run.lines, "stop").empty());
    EXPECT_FALSE(dir.exists("stop_cm.record"));
    EXPECT_NE(events("qrnag_t").find("Service Test Display stopped"), std::string::npos);
}

TEST_F(OsServiceFrame, FrameworkImageStopsWithoutTouchingTheAgent) {
    // Would produce an AR_SVC record for an agent service, so the empty daily log shows that the
    // image path alone switches the agent's stop work off. The four status reports are the same as
    // for the agent.
    tables.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    FrameRun run = run_frame("qrnag_fw", "/opt/tools/qrnfw_service/bin/qrnfw_service", main_returns);
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_TRUE(with_prefix(run.lines, "stop").empty());
    ASSERT_EQ(with_prefix(run.lines, "report").size(), 4u);
    EXPECT_EQ(daily(), "");
    EXPECT_FALSE(dir.exists(kMarker));
    EXPECT_FALSE(dir.exists("stop_cm.record"));
}

TEST_F(OsServiceFrame, ExtractorWaitsTwentySecondsForAMainThatIgnoresTheFlag) {
    struct Case {
        const char* service;
        std::int64_t min_ms;
        std::int64_t max_ms;
    };
    // All three run with the same image path, so the service name decides: "qrnxt", with or
    // without an instance suffix, gets the wait of 20 s and "qrnag" does not. The upper limits
    // allow one more second of fake time.
    for (const Case& k : {Case{"qrnxt", 20000, 21000}, Case{"qrnxt_prod", 20000, 21000}, Case{"qrnag", 0, 1000}}) {
        SCOPED_TRACE(k.service);
        FrameRun run = run_frame(k.service, "/opt/agent/exe/p_qrnxt", main_ignores);
        EXPECT_EQ(run.exit_code, 0);
        std::vector<std::string> reports = with_prefix(run.lines, "report");
        ASSERT_EQ(reports.size(), 4u);
        // The last field of a report is the elapsed time, so the difference between the last two
        // reports is how long the frame waited for the main function.
        const long long pending = std::stoll(reports[2].substr(reports[2].rfind(' ') + 1));
        const long long stopped = std::stoll(reports[3].substr(reports[3].rfind(' ') + 1));
        EXPECT_EQ(reports[3].substr(0, 9), "report 1 ");
        EXPECT_GE(stopped - pending, k.min_ms);
        EXPECT_LT(stopped - pending, k.max_ms);
    }
}

// Run as the tweak of run_frame, before the frame starts.
void fail_register(plat::FakeServiceControl& fake) { fake.register_result = plat::kErrAccessDenied; }

TEST_F(OsServiceFrame, FailuresToDispatchOrRegisterAreReported) {
    FrameRun run = run_frame("qrnag_reg", "/opt/agent/exe/p_qrnag", main_returns, fail_register);
    EXPECT_EQ(run.exit_code, 0);
    // Without a registered handler the frame has no way to report a status, so the failure shows
    // only in the event log.
    EXPECT_TRUE(with_prefix(run.lines, "report").empty());
    EXPECT_NE(events("qrnag_reg").find("ERROR\t0\tStart service Test Display failed"), std::string::npos);

    // Run as a plain program, the dispatcher cannot start: 1, with the event. In a child as well:
    // the frame is entered once per process.
    Child plain([](Child&) {
        static plat::FakeServiceControl fake;
        fake.dispatcher_result = plat::kErrServiceNoDispatcher;
        plat::set_service_control(&fake);
        OS_SEC_set_admin_for_test(1);
        return 100 + OS_SERVICE_main("qrnag_nd", "No Dispatcher", main_returns);
    });
    // 101 is 100 + 1: OS_SERVICE_main returned 1 to its caller instead of ending the process.
    EXPECT_EQ(plain.wait(), 101);
    EXPECT_NE(events("qrnag_nd").find("ERROR\t0\tStart service No Dispatcher failed"), std::string::npos);
}

TEST_F(OsServiceFrame, PrivilegeCheckNamesTheMissingRight) {
    char message[OS_SERVICE_PRIV_MSG_SIZE] = "";
    OS_SEC_set_admin_for_test(0);
    EXPECT_EQ(priveleged(message, sizeof message), 0);
    EXPECT_EQ(std::string(message),
              "\n\n   IMPORTANT INFO:\nThe Quarnel/Agent service must run as administrator in \x91This Account\x92 mode. "
              "The service is currently running under user which is not an administrator");

    // Not an administrator: the service program ends with 1 before it is dispatched.
    Child child([](Child&) {
        static plat::FakeServiceControl fake;
        plat::set_service_control(&fake);
        OS_SEC_set_admin_for_test(0);
        return 100 + OS_SERVICE_main("qrnag_np", "Not Privileged", main_returns);
    });
    // A plain 1 and not 101, so the process ended inside OS_SERVICE_main and the return line was
    // never reached.
    EXPECT_EQ(child.wait(), 1);
    // The same message as above, but on one line: the break after "INFO:" has become a blank in
    // the event log.
    EXPECT_NE(events("qrnag_np").find(
                  "IMPORTANT INFO: The Quarnel/Agent service must run as administrator in \x91This Account\x92"),
              std::string::npos)
        << events("qrnag_np");

    OS_SEC_set_admin_for_test(1);
    std::memset(message, 0, sizeof message);
    EXPECT_EQ(priveleged(message, sizeof message), 1);
    // The write check succeeds without leaving its probe file behind.
    EXPECT_FALSE(dir.exists("PROCLOG/test.txt"));
    // Takes away the directory the check writes into, which makes it fail for root too, where
    // removing permissions would not.
    fs::remove_all(dir.path() + "/PROCLOG");   // nothing to write into
    EXPECT_EQ(priveleged(message, sizeof message), 0);
    EXPECT_EQ(std::string(message), "\n\n  IMPORTANT INFO:\nThe agent service owner user has no write permission on "
                                    "the agent directories at: '" + dir.path() + "'");
}

// ---- Utilities on the fake ------------------------------------------------------------------------

TEST(OsServiceUtilities, RestartAndShutdownOfTheAgentService) {
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
    ::setenv(OS_AGENT_NAME_ENV, "prod", 1);
    plat::FakeServiceControl fake;
    plat::set_service_control(&fake);
    plat::ServiceConfig config;
    config.argv = {"/opt/agent/exe/p_qrnag"};
    // The service has to exist and run first, because restart and shutdown begin with a stop
    // request that the fake refuses for a stopped service.
    ASSERT_EQ(fake.create_service("qrnag_prod", config), 0u);
    ASSERT_EQ(fake.start_service("qrnag_prod"), 0u);

    testing::internal::CaptureStdout();
    EXPECT_EQ(OS_SERVICE_restart_agent(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Restarting Quarnel/Agent service, please wait...\n"
              "Quarnel/Agent service has been restarted successfully.");
    // The restart waits ten seconds in all, here on the fake clock, so the test itself does not
    // wait.
    EXPECT_EQ(clock->slept_ms(), 10000);

    testing::internal::CaptureStdout();
    EXPECT_EQ(OS_SERVICE_shutdown_agent(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Shutting Quarnel/Agent service, please wait...\n"
              "Quarnel/Agent service has been shut down successfully.");

    testing::internal::CaptureStdout();   // nothing runs any more: the stop is refused
    EXPECT_EQ(OS_SERVICE_shutdown_agent(), 2);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Shutting Quarnel/Agent service, please wait...\n"
              "Failed to shut down Quarnel/Agent service. Please shut it manually.\n");

    std::vector<std::string> log = fake.log();
    // Keeps only starts and stop requests; other calls to the manager, such as opening it, are not
    // part of what is compared.
    std::vector<std::string> controls;
    for (const std::string& l : log) {
        if (l.rfind("control", 0) == 0 || l.rfind("start", 0) == 0) controls.push_back(l);
    }
    // The last two entries belong to the two shutdowns: the refused request is logged as well, so
    // it did reach the manager.
    EXPECT_EQ(controls, (std::vector<std::string>{"start qrnag_prod", "control qrnag_prod 1", "start qrnag_prod",
                                                  "control qrnag_prod 1", "control qrnag_prod 1"}));
    // The fake is a local object and must be taken out before the function ends and destroys it.
    plat::set_service_control(nullptr);

    EXPECT_EQ(setSecurityWishes(), 1);
    EXPECT_EQ(getEveryoneSid(), nullptr);
    EXPECT_EQ(addSidToDacl(nullptr, nullptr), 50);
}

TEST(OsServiceUtilities, InAClusterTheAgentResourceIsSwitchedAndTheManagerLeftAlone) {
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
    ::setenv(OS_AGENT_NAME_ENV, "prod", 1);
    plat::ClusterScript script;
    // The resource name ends in the instance name, so it has to agree with the environment
    // variable set above.
    plat::ClusterScript::Resource& agent = script.resources["Quarnel/Agent prod"];
    agent.states = {plat::kClusterOffline};
    // Any value other than success would do; it makes the stop fail while the start still
    // succeeds.
    agent.offline_result = 5;
    plat::cluster_test_install(&script);
    plat::FakeServiceControl fake;
    plat::set_service_control(&fake);

    EXPECT_EQ(OS_SERVICE_start_service("qrnag"), 1);
    EXPECT_EQ(OS_SERVICE_stop_service("qrnag"), 2);   // the resource refuses to go offline
    // Neither call may reach the service manager, not even after the resource has refused to go
    // offline.
    EXPECT_TRUE(fake.log().empty());
    std::vector<std::string> calls;
    for (const std::string& l : script.log) {
        if (l == "online" || l == "offline") calls.push_back(l);
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"online", "offline"}));

    plat::set_service_control(nullptr);
    plat::cluster_test_install(nullptr);
    // What was found out about the cluster is kept between calls, so it is dropped here; otherwise
    // later tests would still take this process for part of a cluster.
    OS_CLUSTER_forget_for_tests();
}

TEST(OsServiceUtilities, ServiceNameOfTheAgentInstance) {
    struct Case {
        const char* instance;
        const char* base;
        const char* want;
    };
    // "Default" in any letter case gives the bare base name and any other instance is appended
    // after an underscore. Without an instance the result is an empty string, not the base name.
    for (const Case& k : {Case{"DEFAULT", "qrnag", "qrnag"}, Case{"default", "qrnxt", "qrnxt"},
                          Case{"Default", "qrnag", "qrnag"}, Case{"prod", "qrnag", "qrnag_prod"},
                          Case{"prod", "qrnxt", "qrnxt_prod"}, Case{nullptr, "qrnag", ""}}) {
        SCOPED_TRACE(k.instance != nullptr ? k.instance : "(none)");
        testsupport::AgentDir dir;   // no installed instance to fall back on
        if (k.instance != nullptr) ::setenv(OS_AGENT_NAME_ENV, k.instance, 1);
        else ::unsetenv(OS_AGENT_NAME_ENV);
        // Preset, so the empty result for a missing instance is proved to be written.
        char out[OS_SERVICE_NAME_SIZE] = "junk";
        OS_SERVICE_build_service_name(out, k.base);
        EXPECT_STREQ(out, k.want);
    }
    // Five characters and the terminator, so "qrnag_prod" loses everything from the underscore on.
    char tiny[6];
    ::setenv(OS_AGENT_NAME_ENV, "prod", 1);
    OS_SERVICE_build_service_name(tiny, "qrnag", sizeof tiny);
    EXPECT_STREQ(tiny, "qrnag");   // cut to the buffer, never past it
}

// ---- On the Linux stand-in, across processes ------------------------------------------------------

void host_stop(int type) {
    // Opened, appended to and closed for each stop, so every finished line is in the file even if
    // the process ends abruptly. The path is relative: the test finds the file in the agent
    // directory, so the service must run there.
    std::FILE* f = std::fopen("stops.record", "a");
    if (f != nullptr) {
        std::fprintf(f, "%d\n", type);
        std::fclose(f);
    }
}

int host_stop_hook(int type) {
    host_stop(type);
    return 1;
}

// Polls the shutdown flag every 2 ms, so it returns almost at once after a stop request.
int host_main_obeys(int, char**) {
    while (OS_PROC_is_shutdown() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return 0;
}

// Leaves the frame to end the process by itself, which for this service name means after its full
// wait.
int host_main_ignores(int, char**) {
    for (;;) ::pause();
}

}  // namespace

// The service program of the stand-in tests: this binary, started by the manager.
TEST(OsServiceHost, Serve) {
    // In an ordinary run of the whole test program the variable is not set and the test skips
    // itself.
    const char* mode = std::getenv(kModeEnv);
    if (mode == nullptr) GTEST_SKIP() << "runs only as the service the stand-in tests start";
    // This process starts with a state root of its own. It is removed if empty and replaced by the
    // root of the test that started the service; otherwise the two would not see the same service
    // state.
    if (const char* own = std::getenv(plat::kStateRootEnv)) ::rmdir(own);
    ::setenv(plat::kStateRootEnv, std::getenv(kRootEnv), 1);
    const bool ignores = std::strcmp(mode, "ignore") == 0;
    static LapseClock lapse;
    // Only the ignoring service needs it: the 20 s wait for an extractor shrinks to 20 / 50 = 0.4
    // s of real time.
    if (ignores) plat::set_clock_source(&lapse);
    OS_SEC_set_admin_for_test(1);
    OS_SERVICE_hooks hooks{host_stop_hook};
    OS_SERVICE_set_hooks(&hooks);
    int rc = OS_SERVICE_main(std::getenv(kNameEnv), std::getenv(kDisplayEnv),
                             ignores ? host_main_ignores : host_main_obeys);
    // _exit skips the destructors and exit handlers of the test program and does not flush stdio
    // either, so buffered output has to be written first.
    std::fflush(nullptr);
    ::_exit(100 + rc);
}

namespace {

class OsServiceStandIn : public ::testing::Test {
protected:
    // The values set here must agree: instance "e2e" and base name "qrnxt" give "qrnxt_e2e", which
    // the service process receives through the environment and the tests use for queries.
    OsServiceStandIn() {
        ::setenv(kRootEnv, std::getenv(plat::kStateRootEnv), 1);
        ::setenv(OS_AGENT_NAME_ENV, "e2e", 1);
        ::setenv(kNameEnv, "qrnxt_e2e", 1);
        ::setenv(kDisplayEnv, "Extractor E2E", 1);
        ::setenv(kModeEnv, "obey", 1);
        tables.set("CONFIG", "AGENT_DIR", dir.path());
        OS_SEC_set_admin_for_test(1);
        OS_SERVICE_forget_start_for_tests();   // each test starts as a new process would
        OS_CLUSTER_forget_for_tests();         // no cluster kept from an earlier test
    }
    ~OsServiceStandIn() override {
        OS_SERVICE_forget_start_for_tests();
        ::unsetenv(kModeEnv);
        // Cleans up after a test that failed halfway, so no service process stays behind. The
        // status is asked first, because the id of a stopped service may already belong to another
        // process.
        std::ifstream in(plat::service_state_dir("qrnxt_e2e") + "/pid");
        long pid = 0;
        plat::ServiceStatus s;
        if (in >> pid && pid > 0 && plat::service_control().query_status("qrnxt_e2e", &s) == 0 &&
            s.state != plat::kServiceStopped) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }

    // Runs fn in a child with its standard error in a file; the child's result and that text.
    std::pair<int, std::string> console(int (*fn)()) {
        // The redirection of descriptor 2 happens in a child, so the standard error of the test
        // program stays as it is. The file is truncated for every call and holds the text of that
        // call alone.
        const std::string path = dir.path() + "/console.txt";
        Child child([&](Child&) {
            int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 2);
            ::close(fd);
            return fn();
        });
        int rc = child.wait();
        return {rc, read_file(path)};
    }

    bool wait_state(std::uint32_t state) {
        plat::ServiceStatus s;
        // Waits up to about 20 s of real time, as the service runs in another process that a fake
        // clock here would not speed up.
        for (int i = 0; i < 2000; ++i) {
            if (plat::service_control().query_status("qrnxt_e2e", &s) == 0 && s.state == state) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    testsupport::AgentDir dir;
    testsupport::ConfigTables tables{dir};
};

int install_e2e() {
    // The argument becomes the command line of the service, so the manager starts this binary with
    // only the Serve test selected.
    return OS_SERVICE_install("qrnxt_e2e", "Extractor E2E", "--gtest_filter=OsServiceHost.Serve", nullptr);
}

int install_remote() { return OS_SERVICE_install("qrnxt_r", "Remote", nullptr, "faraway"); }

int remove_e2e() {
    // The removal waits for a service that itself runs on a LapseClock, so both sides have to use
    // the same speed. Otherwise the remover's waits would not fit the service's stop time.
    static LapseClock lapse;
    plat::set_clock_source(&lapse);
    return OS_SERVICE_remove("qrnxt_e2e", "Extractor E2E", nullptr);
}

TEST_F(OsServiceStandIn, InstallStartStopFromAnotherProcessAndRemove) {
    auto [rc, text] = console(install_e2e);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(text, "Extractor E2E  Installed.\n\r");
    std::tie(rc, text) = console(install_e2e);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(text, "CreateService failed:\n\rSystem Error Message: The service already exists.\n\r");
    std::tie(rc, text) = console(install_remote);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(text, "OpenSCManager failed:\n\rSystem Error Message: The network path was not found.\n\r");

    // The service runs as the installing account; the interactive bit is only a flag.
    char account[OS_SERVICE_NAME_SIZE] = "";
    // Starts at a value that is no possible flag, so 256 is proved to come from the call.
    int interactive = -1;
    ASSERT_EQ(OS_SERVICE_get_service_config("qrnxt", account, &interactive), 1);
    std::string me;
    ASSERT_TRUE(plat::user_name(&me));
    EXPECT_EQ(account, me);
    EXPECT_EQ(interactive, 256);
    plat::ServiceConfig config;
    ASSERT_EQ(plat::service_control().query_config("qrnxt_e2e", &config), 0u);
    // The program itself and the one argument from the installation.
    ASSERT_EQ(config.argv.size(), 2u);
    EXPECT_EQ(config.argv[1], "--gtest_filter=OsServiceHost.Serve");

    // Called with the base name; the instance from the environment turns it into "qrnxt_e2e".
    ASSERT_EQ(OS_SERVICE_start_service("qrnxt"), 1);
    ASSERT_TRUE(wait_state(plat::kServiceRunning));
    // Starting a service that already runs gives 24, distinct from 2 for a failed start.
    EXPECT_EQ(OS_SERVICE_start_service("qrnxt"), 24);

    // The stop as a module in the agent host sends it: manager, service, STOP; no waiting.
    Child sender([](Child&) {
        // Returns 1 if manager or service cannot be opened, otherwise the error code of the
        // request, so 0 means that the stop was accepted. Whether the service really stops is
        // checked separately below.
        plat::ServiceControl& sc = plat::service_control();
        if (sc.open_manager("") != 0 || sc.open_service("qrnxt_e2e") != 0) return 1;
        return static_cast<int>(sc.control_service("qrnxt_e2e", plat::kServiceControlStop, nullptr));
    });
    EXPECT_EQ(sender.wait(), 0);
    ASSERT_TRUE(wait_state(plat::kServiceStopped));
    EXPECT_EQ(read_file(dir.path() + "/stops.record"), "4\n9\n13\n14\n");
    const std::string ev = read_file(plat::event_log_file("qrnxt_e2e"));
    EXPECT_NE(ev.find("Service Extractor E2E started"), std::string::npos) << ev;
    EXPECT_NE(ev.find("Service Extractor E2E stopped"), std::string::npos) << ev;

    // Started again with a main function that ignores the flag: the remover sees it stopping.
    ::setenv(kModeEnv, "ignore", 1);
    // The mode was changed before this start, since the service process reads it only once when it
    // begins.
    ASSERT_EQ(OS_SERVICE_start_service("qrnxt"), 1);
    ASSERT_TRUE(wait_state(plat::kServiceRunning));
    std::tie(rc, text) = console(remove_e2e);
    EXPECT_EQ(rc, 1);
    const std::string head = "Stopping Extractor E2E .\n\r";
    const std::string tail = "\nExtractor E2E  stopped.\n\rExtractor E2E  Removed.\n\r";
    ASSERT_GT(text.size(), head.size() + tail.size()) << text;
    EXPECT_EQ(text.substr(0, head.size()), head);
    EXPECT_EQ(text.substr(text.size() - tail.size()), tail);
    // The number of dots depends on timing between two processes. So only the text before and
    // after is compared exactly, and the middle must be one or more dots and nothing else.
    const std::string dots = text.substr(head.size(), text.size() - head.size() - tail.size());
    EXPECT_FALSE(dots.empty());
    EXPECT_EQ(dots.find_first_not_of('.'), std::string::npos) << dots;
    // Checks with the manager that the service is really gone, beyond what the printed text says.
    EXPECT_EQ(plat::service_control().open_service("qrnxt_e2e"), plat::kErrServiceDoesNotExist);
    EXPECT_EQ(OS_SERVICE_start_service("qrnxt"), 2);
}

int install_agent() { return OS_SERVICE_install("qrnag_e2e", "Agent E2E", "run", nullptr); }

TEST_F(OsServiceStandIn, AgentServiceUserIsTheAccountTheServiceRunsAs) {
    char user[OS_SERVICE_NAME_SIZE] = "junk";
    EXPECT_EQ(OS_PROC_get_agent_service_user(user, sizeof user), 2);   // not installed
    // A failed query empties the buffer, so the preset text cannot be mistaken for an account.
    EXPECT_STREQ(user, "");
    ASSERT_EQ(console(install_agent).first, 1);
    ASSERT_EQ(OS_PROC_get_agent_service_user(user, sizeof user), 1);
    std::string me;
    ASSERT_TRUE(plat::user_name(&me));
    EXPECT_EQ(user, me);
}

TEST_F(OsServiceStandIn, FailedSecondStartLeavesConfigAlone) {
    tables.set("CONFIG", "JAVA_AR", "Y");
    tables.set("CONFIG", "AR_AT_COMM_PORT", "5555");
    tables.set("CONFIG", "AR_UT_COMM_PORT", "5556");
    // A leftover process file that the first start has to remove along with resetting the ports.
    dir.write("PID/qrnar.pid", "1234");

    // The first call of the process resets the ports even though the start fails.
    EXPECT_EQ(OS_SERVICE_start_service("qrnag"), 2);
    // Drops the values held in memory, so the reads below see what was written to the
    // configuration.
    GM_PARAM_clear();
    char value[64] = "";
    ASSERT_EQ(GM_PARAM_get_sized("CONFIG", "AR_AT_COMM_PORT", value, sizeof value), 1);
    EXPECT_STREQ(value, "0");
    ASSERT_EQ(GM_PARAM_get_sized("CONFIG", "AR_UT_COMM_PORT", value, sizeof value), 1);
    EXPECT_STREQ(value, "0");
    EXPECT_FALSE(dir.exists("PID/qrnar.pid"));

    tables.set("CONFIG", "AR_AT_COMM_PORT", "7777");
    // The whole file is kept and compared, so any change by the second start would show, not just
    // one to the ports.
    const std::string before = dir.read("DATA/CONFIG.dat");
    dir.write("PID/qrnar.pid", "1234");
    EXPECT_EQ(OS_SERVICE_start_service("qrnag"), 2);
    EXPECT_EQ(dir.read("DATA/CONFIG.dat"), before);
    EXPECT_TRUE(dir.exists("PID/qrnar.pid"));
}

TEST_F(OsServiceStandIn, SigtermStopsTheServiceThroughItsStopSequence) {
    ASSERT_EQ(console(install_e2e).first, 1);
    ASSERT_EQ(OS_SERVICE_start_service("qrnxt"), 1);
    ASSERT_TRUE(wait_state(plat::kServiceRunning));
    // The process id comes from the state directory, because the service was started by the
    // manager and is not known to this test.
    std::ifstream in(plat::service_state_dir("qrnxt_e2e") + "/pid");
    long pid = 0;
    ASSERT_TRUE(in >> pid);
    ASSERT_EQ(::kill(static_cast<pid_t>(pid), SIGTERM), 0);
    ASSERT_TRUE(wait_state(plat::kServiceStopped));
    plat::ServiceStatus s;
    ASSERT_EQ(plat::service_control().query_status("qrnxt_e2e", &s), 0u);
    EXPECT_EQ(s.win32_exit_code, 0u);   // it reported STOPPED: it did not just die
    // The same four stops as after a stop request from the manager, so the signal takes the same
    // path.
    EXPECT_EQ(read_file(dir.path() + "/stops.record"), "4\n9\n13\n14\n");
}

// ---- On systemd, through the systemctl double ----------------------------------------------------

class OsServiceSystemd : public OsServiceStandIn {
protected:
    OsServiceSystemd() { OS_PROC_set_prod_dir(""); }   // this test's AGENT_DIR, not one kept before
    std::string unit(const char* service) const {
        // A unit that does not exist reads as an empty string, which the tests use to check that
        // it was removed or never written.
        return read_file(sandbox.unit_dir() + "/" + plat::systemd_unit_name(service));
    }
    // Built after the base class has made the agent directory and destroyed before it, as it
    // depends on dir.
    testsupport::SystemdSandbox sandbox{dir};
};

int install_agent_service() { return OS_SERVICE_install("qrnag_e2e", "Agent E2E", "service", nullptr); }

int remove_e2e_now() {
    // The double plays systemd without a service process running in real time, so the waits of the
    // removal can be skipped entirely.
    testsupport::ScopedFakeClock clock;
    return OS_SERVICE_remove("qrnxt_e2e", "Extractor E2E", nullptr);
}

TEST_F(OsServiceSystemd, InstallWritesTheUnitOfTheInstanceAndRemoveDeletesIt) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a unit takes root";
    auto [rc, text] = console(install_e2e);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(text, "Extractor E2E  Installed.\n\r");
    // take_calls also empties the list, so each comparison covers only the calls made since the
    // last one.
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{"daemon-reload", "enable qrnxt_e2e.service"}));
    // The program in its service mode, in the agent directory, on this instance and state root.
    const std::string u = unit("qrnxt_e2e");
    EXPECT_NE(u.find("\nDescription=Extractor E2E\n"), std::string::npos) << u;
    EXPECT_NE(u.find("\" \"--gtest_filter=OsServiceHost.Serve\"\n"), std::string::npos) << u;
    EXPECT_NE(u.find("\nWorkingDirectory=" + dir.path() + "\n"), std::string::npos) << u;
    EXPECT_NE(u.find("\"ZAD2A_SETENV_MORVEX_AGENT_NAME=e2e\""), std::string::npos) << u;
    EXPECT_NE(u.find(std::string("\"QRN_PLATFORM_ROOT=") + plat::state_root() + "\""), std::string::npos) << u;

    ASSERT_EQ(OS_SERVICE_start_service("qrnxt"), 1);
    EXPECT_EQ(OS_SERVICE_start_service("qrnxt"), 24);
    const std::string show = "show --property=LoadState,ActiveState,SubState qrnxt_e2e.service";
    // Each start first asks for the state. The second one finds the service active and ends there
    // with 24, so only one start command is sent.
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{show, "start qrnxt_e2e.service", show}));

    // Remove stops it first and follows the stop to its end.
    std::tie(rc, text) = console(remove_e2e_now);
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(text, "Stopping Extractor E2E .\n\r.\nExtractor E2E  stopped.\n\rExtractor E2E  Removed.\n\r");
    // The stop is sent without blocking so that the removal can poll and print its progress. The
    // unit is disabled only once it is down, and the final reload makes systemd forget the deleted
    // file.
    EXPECT_EQ(sandbox.take_calls(),
              (std::vector<std::string>{show, "stop --no-block qrnxt_e2e.service", show, show,
                                        "disable qrnxt_e2e.service", "stop qrnxt_e2e.service", "daemon-reload"}));
    EXPECT_EQ(unit("qrnxt_e2e"), "");
    EXPECT_EQ(plat::service_control().open_service("qrnxt_e2e"), plat::kErrServiceDoesNotExist);
}

int install_in_broken_dir() {
    // A unit file is read line by line, so a break in the directory name would begin a new setting
    // of its own. The installation has to refuse such a name as a whole.
    OS_PROC_set_prod_dir("/srv/agent\nExecStartPre=/bin/false");
    return OS_SERVICE_install("qrnxt_e2e", "Extractor E2E", "service", nullptr);
}

TEST_F(OsServiceSystemd, AnAgentDirectoryNoUnitCanHoldIsNamedAndNothingIsInstalled) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a unit takes root";
    auto [rc, text] = console(install_in_broken_dir);
    EXPECT_EQ(rc, 2);
    EXPECT_EQ(text,
              "CreateService failed:\n\rSystem Error Message: A parameter is not valid.\n\r"
              "the agent directory '/srv/agent\\nExecStartPre=/bin/false' holds a control character (a line break, "
              "a tab)\n\r");
    // The refusal comes before the first systemctl call, so there is nothing to undo.
    EXPECT_TRUE(sandbox.take_calls().empty());
    EXPECT_EQ(unit("qrnxt_e2e"), "");
    EXPECT_EQ(plat::service_control().open_service("qrnxt_e2e"), plat::kErrServiceDoesNotExist);
}

TEST_F(OsServiceSystemd, RestartAndShutdownOfTheAgentServiceGoThroughSystemctl) {
    if (::geteuid() != 0) GTEST_SKIP() << "installing a unit takes root";
    ASSERT_EQ(console(install_agent_service).first, 1);
    ASSERT_EQ(OS_SERVICE_start_service("qrnag"), 1);
    // Discards the calls of the installation and the first start.
    sandbox.take_calls();
    testsupport::ScopedFakeClock clock;
    const std::string show = "show --property=LoadState,ActiveState,SubState qrnag_e2e.service";

    testing::internal::CaptureStdout();
    EXPECT_EQ(OS_SERVICE_restart_agent(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Restarting Quarnel/Agent service, please wait...\n"
              "Quarnel/Agent service has been restarted successfully.");
    // Started again while systemd still stops it: systemd queues the start behind the stop.
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{show, "stop --no-block qrnag_e2e.service", show,
                                                              "start qrnag_e2e.service"}));

    testing::internal::CaptureStdout();
    EXPECT_EQ(OS_SERVICE_shutdown_agent(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Shutting Quarnel/Agent service, please wait...\n"
              "Quarnel/Agent service has been shut down successfully.");
    EXPECT_EQ(sandbox.take_calls(), (std::vector<std::string>{show, "stop --no-block qrnag_e2e.service"}));
    plat::ServiceStatus s;
    ASSERT_EQ(plat::service_control().query_status("qrnag_e2e", &s), 0u);
    // The shutdown reports success as soon as the stop has been accepted and does not wait for its
    // end, so the service is still stopping here.
    EXPECT_EQ(s.state, plat::kServiceStopPending);
}

}  // namespace
