// The tracker event listener's self-test: the internal utility's command line and time-out, its
// return code, and the test event arriving at the main multi-tracker. The utility is the
// stand-in of tests/doubles/ag_internal_double.cc, installed where the agent keeps it.
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "runtime/comm/os_event.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_sock.h"
#include "tests/comm/comm_test_util.h"

namespace {

namespace fs = std::filesystem;

// Gives each test its own agent directory, plain communication and the instance inst1. The utility
// is left out unless a test installs it, so the missing program is itself one of the cases.
class EventSelfTest : public ::testing::Test {
protected:
    EventSelfTest() {
        params.set("CONFIG", "COMMOPT", "SSL=N");
        params.set("CONFIG", "AGENT_DIR", tap.dir().path());
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "inst1", 1);
        // The command line is kept for the life of the process. Without this reset a test would
        // run with the path built in an earlier one.
        os_event_reset_for_tests();
    }
    // The event server is shut down after each test, whether or not it was started. The variables
    // belong to the whole process, so a leftover exit code or instance name would reach the next
    // test.
    ~EventSelfTest() override {
        OS_EVENT_shut_srv();
        ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
        ::unsetenv("QRN_AG_INTERNAL_EXIT");
    }
    void install_utility() {
        fs::create_directories(tap.dir().path() + "/EXE");
        fs::copy_file(AG_INTERNAL_DOUBLE_PATH, tap.dir().path() + "/EXE/ag_internal.exe",
                      fs::copy_options::overwrite_existing);
    }
    // The same file as install_utility writes, spelled with backslashes as it appears in the
    // command.
    std::string utility_path() const { return tap.dir().path() + "\\EXE\\ag_internal.exe"; }

    testsupport::TraceTap tap{4};
    // Must be declared after tap: members are built in order of declaration, and the tables need
    // the tap's directory.
    testsupport::ConfigTables params{tap.dir()};
};

// An empty optional leaves the setting out of the tables altogether. The time-out is text because
// it is searched for in the trace.
struct TimeoutCase {
    const char* name;
    std::optional<std::string> setting;
    const char* timeout_ms;
};

void PrintTo(const TimeoutCase& c, std::ostream* os) { *os << c.name; }

// The parameter interface is added to the plain fixture, so these cases get the same set-up as the
// other self-tests.
class EventSelfTestTimeout : public EventSelfTest, public ::testing::WithParamInterface<TimeoutCase> {
protected:
    testsupport::ScopedFakeClock clock;
};

// The utility is not installed here: the run fails after the runner has taken its time-out.
TEST_P(EventSelfTestTimeout, SettingBecomesTheUtilitysTimeOut) {
    const TimeoutCase& c = GetParam();
    if (c.setting) params.set("CONFIG", "AT_TEST_EVENT_LISTENER_TIMEOUT", *c.setting);
    EXPECT_EQ(OS_EVENT_test_event_listener(), 1);
    EXPECT_TRUE(tap.contains(std::string("time out set to ") + c.timeout_ms + " milliseconds"));
    // The rc=2 here is the runner's failure with no program to start; a utility that ran and ended
    // with an error gives rc=1 in a later test.
    EXPECT_TRUE(tap.contains("Failed to execute command ag_internal. rc=2"));
}

// Text that is no number and negative numbers become 2 seconds, and values above 10 are cut to 10.
// "12345" is first shortened to "1234", which is still above 10 and so gives 10000. A missing
// setting gives 0.
INSTANTIATE_TEST_SUITE_P(Cases, EventSelfTestTimeout,
                         ::testing::Values(TimeoutCase{"NotANumber", "abc", "2000"},
                                           TimeoutCase{"Negative", "-3", "2000"},
                                           TimeoutCase{"AboveTen", "25", "10000"},
                                           TimeoutCase{"CutToFourCharacters", "12345", "10000"},
                                           TimeoutCase{"Seven", "7", "7000"},
                                           TimeoutCase{"Missing", std::nullopt, "0"}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& i) { return std::string(i.param.name); });

TEST_F(EventSelfTest, TheCommandIsBuiltOncePerProcess) {
    testsupport::ScopedFakeClock clock;
    params.set("CONFIG", "AT_TEST_EVENT_LISTENER_TIMEOUT", "1");
    EXPECT_EQ(OS_EVENT_test_event_listener(), 1);
    // Taken before the product directory and the instance change, as it is the path both runs must
    // show.
    const std::string first = utility_path();
    EXPECT_TRUE(tap.contains("exe string is: '\"" + first + "\"'"));
    OS_PROC_set_prod_dir((tap.dir().path() + "/other").c_str());
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "inst2", 1);
    // Needed so that the match below can only come from the second call.
    tap.clear();
    EXPECT_EQ(OS_EVENT_test_event_listener(), 1);
    EXPECT_TRUE(tap.contains("exe string is: '\"" + first + "\"'"));
}

TEST_F(EventSelfTest, WithoutAnAgentInstanceNothingIsRun) {
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    // A sent event also returns 2, so the return code alone does not show that nothing ran. The
    // two trace checks do: the failure is reported and no command line is traced.
    EXPECT_EQ(OS_EVENT_test_event_listener(), 2);
    EXPECT_TRUE(tap.contains("OS_EVENT_test_event_listener: Failed to get Agent instance."));
    EXPECT_FALSE(tap.contains("exe string is"));
}

// A real wait on the utility's end: the runner waits at most 7 s and the stand-in ends at once.
TEST_F(EventSelfTest, OnlyAReturnCodeOfZeroMeansTheEventWasSent) {
    install_utility();
    params.set("CONFIG", "AT_TEST_EVENT_LISTENER_TIMEOUT", "7");
    ::setenv("QRN_AG_INTERNAL_EXIT", "3", 1);
    EXPECT_EQ(OS_EVENT_test_event_listener(), 1);
    // The utility did run here, and its own code 3 appears as cli_retcode. The call turns it into
    // 1.
    EXPECT_TRUE(tap.contains("Failed to execute command ag_internal. rc=1, cli_retcode='3'"));
    ::setenv("QRN_AG_INTERNAL_EXIT", "0", 1);
    EXPECT_EQ(OS_EVENT_test_event_listener(), 2);
    EXPECT_EQ(tap.dir().read("ag_internal.record"),
              "[AT][EVENT_LISTENER_TEST][-Agent][inst1]\n[AT][EVENT_LISTENER_TEST][-Agent][inst1]\n");
}

// The utility is started without a wait; the main multi-tracker's receive waits (in real time)
// until its event arrives.
TEST_F(EventSelfTest, TheTestEventReachesTheMultiTrackerAsAnInternalEvent) {
    testsupport::ScopedFakeClock clock;
    install_utility();
    // The port has to be set before the server starts, since both the server and the utility must
    // use the same one.
    params.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(commtest::closed_port()));
    // The server must be listening before the event is sent, or the utility would find nobody to
    // connect to.
    ASSERT_EQ(OS_EVENT_init_srv(), 1);
    ASSERT_EQ(OS_EVENT_test_event_listener(), 2);
    // Starts at -1, so a receive that leaves the kind unset cannot pass for an internal event.
    int kind = -1;
    char appltype[OS_EVENT_APPLTYPE_SIZE] = "";
    char text[128] = "";
    SOCKET accepted = OS_COMM_NO_SOCKET;
    ULVLIST_handle_typ workers{};
    ASSERT_EQ(OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, sizeof text, nullptr, 60, &accepted,
                                                     &workers),
              1);
    EXPECT_EQ(kind, OS_EVENT_KIND_INTERNAL);
    EXPECT_STREQ(appltype, "*INT");
    EXPECT_STREQ(text, "EVENT_LISTENER_TEST");
}

}  // namespace
