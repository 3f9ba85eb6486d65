// The tracker process: its loop run in a forked child on the fake clock, job events from control
// modules over the event channel, the validators of event input, and the watchdog's maintenance.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_sock.h"
#include "tests/agent/watch_fixture.h"
#include "tests/comm/comm_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/other_account.h"

namespace {

using testsupport::Child;

// What record_alert keeps of an alert: the three arguments the tests compare.
struct Alert {
    std::string category;
    int id;
    std::string message;
};
std::vector<Alert>& alerts() {
    // Made on first use and never deleted, so the list stays valid during the exit of the process,
    // whatever the order of static destruction.
    static auto& a = *new std::vector<Alert>;
    return a;
}
// Takes the place of the real alert sender and reports success with 1. The list it fills belongs
// to the whole process, so the TrackerTest constructor empties it before each test.
int record_alert(const char*, const char* category, int id, const char*, const char* message, int) {
    alerts().push_back({category, id, message});
    return 1;
}
int g_merges = 0;
int record_merge(int) {
    ++g_merges;
    return 1;
}
// The seconds that nfs_diff reports as the clock difference; a test sets it before it calls the
// check.
int g_nfs_diff = 0;
int nfs_diff() { return g_nfs_diff; }
int on_nfs() { return 1; }
// Stands in for the creation of a semaphore that fails: it returns 2 and leaves the handle
// unwritten.
int no_lock(void**, const char*, int, int) { return 2; }
int g_listener_starts = 0;
int listener_start() {
    ++g_listener_starts;
    return 1;
}

// What the fake poll does when nothing is ready: once, the clock moves by g_idle_advance seconds
// and the pending event is sent.
plat::FakeClock* g_clock = nullptr;
int g_idle_advance = 0;
std::string g_idle_type;
std::string g_idle_text;
// An empty type means that nothing is pending. Clearing the type at the end makes later idle polls
// return at once, so one call of channel() sends at most one event, and g_clock is not touched
// unless channel() has set it.
void send_pending_event() {
    if (g_idle_type.empty()) return;
    // The clock moves before the event is sent, so the tracker finds the time already spent when
    // the event arrives. The cast makes the product 64 bits wide: 31 seconds become 31000
    // milliseconds.
    g_clock->advance_ms(static_cast<std::int64_t>(g_idle_advance) * 1000);
    OS_EVENT_send(g_idle_type.c_str(), g_idle_text.c_str(), 0, 0);
    g_idle_type.clear();
}

// Base of all tests here. Recorders, counters, hooks and the shutdown flag are global to the
// process, so the constructor sets the starting state and the destructor takes back what a test
// may have installed.
class TrackerTest : public testsupport::WatchTest {
protected:
    TrackerTest() {
        alerts().clear();
        g_merges = 0;
        g_nfs_diff = 0;
        g_listener_starts = 0;
        AG_WATCH_LOOP_HOOKS h{};
        h.send_alert = record_alert;
        h.merge_dailylog = record_merge;
        h.nfs_clock_diff = nfs_diff;
        AG_watch_set_loop_hooks(&h);
        AG_watch_reset_marks();
        // The blanks round the bar and the mixed case are deliberate: the validator cases look up
        // "faketrk" and "OTHER" against this very list.
        tables_.set("CONFIG", "CMLIST", "OTHER | fakeTRK");
        tables_.set("CONFIG", "COMMOPT", "SSL=N");
        tables_.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(commport()));
        // Message texts by number. Each begins with a plain word such as STARTED or WARNING, which
        // the tests then look for in the daily log.
        const char* const texts[][2] = {
            {"0053", "STARTED %s %s %s %s%s"}, {"0043", "STARTFAILED %s %s %s %s %s %s"},
            {"0020", "STOPPED %s %s %s %s"},   {"0040", "RESTARTED %s %s"},
            {"0009", "WARNING %s"},
        };
        for (const auto& t : texts) tables_.set("MSGTBL", t[0], t[1]);
    }
    ~TrackerTest() override {
        OS_EVENT_shut_srv();
        plat::set_poll_for_tests(false);
        AG_watch_set_loop_hooks(nullptr);
        OS_PROC_set_daemon_hooks(nullptr);
        // The tracker lets go of the lock before the semaphore is removed, so it is not left
        // holding a removed one. Tests that made no lock have a null lock_ and skip the removal.
        AG_watch_set_tracking_lock(nullptr);
        if (lock_ != nullptr) OS_IPC_sem_remove2(lock_, "1 AT");
        // Several tests end a loop by setting this flag; left at 1 it would also end the loops of
        // the next test.
        OS_PROC_set_shutdown(0);
    }
    static int commport() {
        // Chosen once and then kept, so the port in the CONFIG table and the port a test connects
        // to are the same.
        static int port = closed_port();
        return port;
    }
    // A port of 127.0.0.1 nobody listens on (bound once, then released).
    static int closed_port() {
        // The address is zeroed, so its port is 0 and bind picks a free one; getsockname then
        // tells which. Once the descriptor is closed the number is free again, and a connection to
        // it is refused unless another program has taken it meanwhile.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        ::close(fd);
        return static_cast<int>(ntohs(a.sin_port));
    }
    // The event channel listening, the tracking lock in place, the fake poll sending the event
    // after advance seconds.
    void channel(const std::string& type, const std::string& text, int advance = 0) {
        os_event_reset_for_tests();
        // A failed ASSERT leaves this helper, not the test that called it; the test runs on and
        // fails at its own checks too.
        ASSERT_EQ(OS_EVENT_init_srv(), 1);
        ASSERT_EQ(OS_IPC_sem_create2(&lock_, "1 AT", 10, 1), 1);
        AG_watch_set_tracking_lock(lock_);
        // The callback reads these four globals, so they are filled before it is installed.
        g_clock = &*clock_;
        g_idle_advance = advance;
        g_idle_type = type;
        g_idle_text = text;
        plat::set_poll_for_tests(true, send_pending_event);
    }
    // Waits for events with a limit of 30 seconds, given as text. The remaining times in the
    // traces below count down from this number.
    int receive() { return AG_watch_receive_event("30", "2", &handle_, &session_); }
    // True if one trace line so far contains the text. Lines gather over the whole test, so a hit
    // may come from an earlier call.
    bool traced(const std::string& part) const {
        for (const std::string& l : tap_.all())
            if (l.find(part) != std::string::npos) return true;
        return false;
    }

    // Made by channel() or by the TrackerModes constructor, null in other tests; the destructor of
    // TrackerTest removes it.
    void* lock_ = nullptr;
};

// ---- Validators ------------------------------------------------------------------------------

struct ApplCase {
    const char* name;
    std::string type;
    int expected;
};

class ApplTypes : public TrackerTest, public ::testing::WithParamInterface<ApplCase> {};

TEST_P(ApplTypes, OnlyInstalledOrMappedTypesPass) {
    // MAPPED is not in CMLIST, so this entry of the APPLMAP table is what lets it pass.
    tables_.set_sub("APPLMAP", "APPLTYPE", "MAPPED", "SAP");
    EXPECT_EQ(ag_watch_validate_appltype(GetParam().type.c_str(), 1), GetParam().expected);
    // With 1 as second argument each refused type raises exactly one alert, and an accepted one
    // raises none.
    EXPECT_EQ(alerts().size(), GetParam().expected == 1 ? 0u : 1u);
}

// The comparison ignores case and the blanks beside a bar. "*INT" passes though the list does not
// name it, while an empty type and one of 32 characters are refused.
INSTANTIATE_TEST_SUITE_P(Cases, ApplTypes,
                         ::testing::Values(ApplCase{"ListedOtherCase", "faketrk", 1},
                                           ApplCase{"ListedBesideBlanks", "OTHER", 1},
                                           ApplCase{"Internal", "*INT", 1},
                                           ApplCase{"Mapped", "MAPPED", 1},
                                           ApplCase{"Unknown", "NOSUCH", 2},
                                           ApplCase{"Empty", "", 2},
                                           ApplCase{"ThirtyTwoCharacters", std::string(32, 'A'), 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// Below trace level 4 the module list last looked up stands for CONFIG until that table changes.
TEST_F(TrackerTest, AChangedModuleListDecidesTheNextEventAlsoWithoutTraces) {
    // The levels belong to the process; they are kept here and put back at the end so that later
    // tests trace as before.
    const int debug = OS_DIAG_get_debug_level();
    const int buffered = OS_DIAG_get_buffered_level();
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
    // The first step sets nothing and uses the list of the fixture, where OTHER passes and FRESHCM
    // does not. Each later step changes the table, and the answers must follow at once. "FAKETRK|"
    // shows that a bar at the end adds no type.
    const struct {
        const char* list;
        int fresh;   // the result for "FRESHCM"
        int other;   // and for "OTHER"
    } steps[] = {{nullptr, 2, 1}, {"OTHER | FRESHcm", 1, 1}, {"FAKETRK", 2, 2}, {"FAKETRK|", 2, 2}, {"freshcm", 1, 2}};
    for (const auto& step : steps) {
        if (step.list != nullptr) tables_.set("CONFIG", "CMLIST", step.list);
        // The first round comes right after the change, the second with the table untouched; both
        // must answer alike, whether the list is read anew or remembered.
        for (int round = 0; round < 2; ++round) {
            EXPECT_EQ(ag_watch_validate_appltype("FRESHCM", 0), step.fresh) << (step.list ? step.list : "first");
            EXPECT_EQ(ag_watch_validate_appltype("OTHER", 0), step.other) << (step.list ? step.list : "first");
        }
    }
    // A removed entry counts as a change too: nothing of the last list, "freshcm", may still let
    // the type pass.
    tables_.erase("CONFIG", "CMLIST");
    EXPECT_EQ(ag_watch_validate_appltype("FRESHCM", 0), 2);
    OS_DIAG_set_debug_level(debug);
    OS_DIAG_set_buffered_level(buffered);
}

TEST_F(TrackerTest, ALongApplTypeAlertsWithItsFirst31Characters) {
    // 32 characters, one more than the message shows: the Z in last place must be missing from the
    // alert text.
    const std::string type = std::string(31, 'B') + "Z";
    EXPECT_EQ(ag_watch_validate_appltype(type.c_str(), 1), 2);
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].id, 211);
    EXPECT_EQ(alerts()[0].category, "Possible_Hacking_Attempt");
    EXPECT_EQ(alerts()[0].message,
              "Received event with invalid appltype '" + std::string(31, 'B') + "'. Possible hacking attempt");
    // With 0 as second argument the type is refused just the same, but no alert is added, so the
    // count stays at 1.
    EXPECT_EQ(ag_watch_validate_appltype(type.c_str(), 0), 2);
    EXPECT_EQ(alerts().size(), 1u);
}

struct OrdernoCase {
    const char* name;
    std::string orderno;
    int expected;
};

class Ordernos : public TrackerTest, public ::testing::WithParamInterface<OrdernoCase> {};

TEST_P(Ordernos, OnlyShortAlphanumericNumbersPass) {
    EXPECT_EQ(AG_WATCH_validate_orderno(GetParam().orderno.c_str(), 1), GetParam().expected);
    EXPECT_EQ(alerts().size(), GetParam().expected == 1 ? 0u : 1u);
}

// The limit lies between 31 and 32 characters. An empty number passes this check, while a dash,
// dots or a slash are refused.
INSTANTIATE_TEST_SUITE_P(Cases, Ordernos,
                         ::testing::Values(OrdernoCase{"Plain", "A0001", 1}, OrdernoCase{"Empty", "", 1},
                                           OrdernoCase{"ThirtyOne", std::string(31, '9'), 1},
                                           OrdernoCase{"ThirtyTwo", std::string(32, '9'), 2},
                                           OrdernoCase{"Dash", "A-1", 2}, OrdernoCase{"Dots", "..", 2},
                                           OrdernoCase{"Slash", "a/b", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Events ----------------------------------------------------------------------------------

TEST_F(TrackerTest, AnEventTracksItsJobAtOnceAndTheWaitGoesOn) {
    ASSERT_TRUE(module_.loaded());
    job("00001");
    // The module's answer is laid down before the event goes out, since the tracking happens
    // inside receive().
    module_.answer("00001", testsupport::track_answer("4"));
    channel("FAKETRK", "00001 1");
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(module_.count("PARSE 00001 1"), 1);
    EXPECT_EQ(module_.count("TRACK 00001"), 1);
    // The clock was not advanced for this event, so the full 30 seconds are still left after it.
    EXPECT_TRUE(traced("Time Out 30 left"));
    EXPECT_NE(daily().find("EVENT JOB00001 00001"), std::string::npos);
}

// The module is connected for the event with the event's own request: a module that takes a
// request without a type for a job's (and wants its order number) still parses the event.
// 200 local connections that send nothing are held open meanwhile: the event is not held up.
TEST_F(TrackerTest, AJobEventTracksItsJobAtOnceAlsoBehindSilentConnections) {
    job("00007");
    module_.answer("00007", testsupport::track_answer("4"));
    channel("FAKETRK", "00007 1");
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(commtest::connect_plain("127.0.0.1", commport()));
        ASSERT_GE(silent.back(), 0);
    }
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    const std::vector<std::string> calls = module_.calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "PARSE 00007 1"), calls.end());
    EXPECT_EQ(module_.count("TRACK 00007"), 1);
    EXPECT_TRUE(traced("event track started for job orderno  00007 runno 1"));
    EXPECT_FALSE(traced("The keyword 'ORDERNO' is mandatory"));
    EXPECT_NE(daily().find("EVENT JOB00007 00007"), std::string::npos);
    // Closed after receive() has returned, so all 200 connections were open while the event was
    // handled.
    for (int fd : silent) ::close(fd);
}

// A job's end event from another account of this machine: a child that becomes nobody sends it and
// holds its connection, as a sender must. It is not taken: the module is asked nothing about the
// job, whose status file stays as it was, and the refusal is said in the daily log.
TEST_F(TrackerTest, AJobsEndEventFromAnotherAccountIsNotTakenAndTheJobStaysAsItWas) {
    // Changing to another account needs root; without it the test is skipped, not failed.
    if (::geteuid() != 0) GTEST_SKIP() << "only root can send as another account";
    job("00005");
    module_.answer("00005", testsupport::track_answer("7"));   // what would end the job
    // With an empty type the poll callback returns at once, so the child's event is the one that
    // arrives. The call is still needed for the listening channel and the lock.
    channel("", "");                                            // no event of the test's own
    const std::string before = tap_.dir().read("STATUS/" + file_name("00005"));
    const int port = commport();
    // The exit codes tell the failures apart: 10 for the change of account, 11 for connecting or
    // sending, 12 if the tracker sent data back where a close was expected.
    Child sender([port](Child& c) {
        if (!testsupport::become(testsupport::nobody())) return 10;
        const int fd = commtest::connect_plain("127.0.0.1", port);
        const std::string event = "FAKETRK 00005 1";
        // Closing just the sending side marks the end of the event, while the socket stays open so
        // that the recv below can wait for the tracker's close. MSG_NOSIGNAL turns a broken
        // connection into an error instead of a signal.
        if (fd < 0 || ::send(fd, event.data(), event.size(), MSG_NOSIGNAL) <= 0 || ::shutdown(fd, SHUT_WR) != 0)
            return 11;
        c.write_line("sent");
        char byte;
        return ::recv(fd, &byte, 1, 0) <= 0 ? 0 : 12;   // until the tracker closes (or resets) it
    });
    // The child reports after its send, so the event is already on its way when receive() starts;
    // without this the wait could run out first.
    ASSERT_EQ(sender.read_line(), "sent");
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(sender.wait(), 0);
    EXPECT_EQ(module_.count("PARSE 00005 1"), 0);
    EXPECT_EQ(module_.count("TRACK 00005"), 0);
    EXPECT_EQ(tap_.dir().read("STATUS/" + file_name("00005")), before);
    EXPECT_NE(daily().find("WARNING Events from this machine by the account 'nobody' (uid 65534) are refused"),
              std::string::npos)
        << daily();
}

TEST_F(TrackerTest, TheRemainingWaitShrinksWithTheTimeSpent) {
    job("00002");
    // 25 of the 30 seconds are spent before the event comes, which leaves the 5 in the trace.
    channel("FAKETRK", "00002 1", 25);
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    EXPECT_TRUE(traced("Time Out 5 left"));
}

TEST_F(TrackerTest, AnEventAfterTheWholeWaitEndsIt) {
    job("00003");
    // 31 seconds exceed the wait of 30. The event that has arrived is still tracked, and the wait
    // ends after that.
    channel("FAKETRK", "00003 1", 31);
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(module_.count("TRACK 00003"), 1);
    EXPECT_TRUE(traced("Time Out expired!"));
}

// An event that must not lead to tracking, and the number of alerts it has to raise.
struct RejectCase {
    const char* name;
    const char* type;
    const char* text;
    std::size_t alerts;
};

class RejectedEvents : public TrackerTest, public ::testing::WithParamInterface<RejectCase> {};

TEST_P(RejectedEvents, EndTheWaitWithoutTracking) {
    job("00004");
    channel(GetParam().type, GetParam().text);
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(module_.count("TRACK 00004"), 0);
    EXPECT_EQ(alerts().size(), GetParam().alerts);
}

// A type or an order number that fails its validator raises an alert. "*INT" passes the validator
// but has no module to ask, and a text that cannot be parsed, like the one without a run number,
// is dropped without an alert.
INSTANTIATE_TEST_SUITE_P(Cases, RejectedEvents,
                         ::testing::Values(RejectCase{"UnknownApplType", "NOSUCH", "00004 1", 1},
                                           RejectCase{"InternalHasNoModule", "*INT", "00004 1", 0},
                                           RejectCase{"OrdernoWithDash", "FAKETRK", "0-4 1", 1},
                                           RejectCase{"NoRunNumber", "FAKETRK", "00004", 0},
                                           RejectCase{"ParseFails", "FAKETRK", "FAIL", 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackerTest, AJobStillAtSubmitForTenSecondsIsNotTracked) {
    job("00005", {{"JOBSTATUS", "2"}});
    channel("FAKETRK", "00005 1");
    // The counter runs on from the start of the clock, so the wait is measured as a difference:
    // 10000 milliseconds of fake time, with no real delay.
    const std::int64_t slept = clock_->slept_ms();
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(clock_->slept_ms() - slept, 10000);
    EXPECT_EQ(module_.count("TRACK 00005"), 0);
    EXPECT_TRUE(traced("FAIL: Waited for Agent submission more then 10 seconds"));
}

TEST_F(TrackerTest, AGoneStatusFileWithBackupDeletionEndsTheCall) {
    // No job() call precedes the event, so order number 00006 has no status file. The small y
    // counts as yes.
    tables_.set("CONFIG", "DELETE_BACKUP_FILES", "y");
    channel("FAKETRK", "00006 1");
    EXPECT_EQ(receive(), 1);
    EXPECT_TRUE(traced("Ignore the event and continue."));
}

TEST_F(TrackerTest, WithoutAnEventChannelTheWaitStillLastsItsTime) {
    // With an empty port there is no event to wait for. The call must still use up its 30 seconds,
    // or a loop around it would spin without a pause.
    tables_.set("CONFIG", "TRACKER_EVENT_PORT", "");
    os_event_reset_for_tests();
    const std::int64_t slept = clock_->slept_ms();
    EXPECT_EQ(receive(), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(clock_->slept_ms() - slept, 30000);
    EXPECT_TRUE(traced("events cannot be received"));
}

// ---- Maintenance -----------------------------------------------------------------------------

TEST_F(TrackerTest, TheMergeRunsOncePerIntervalUnlessForced) {
    AG_WATCH_merge_dailylog(0);
    EXPECT_EQ(g_merges, 0);   // SPLIT_DAILYLOG_JAVA is off by default
    tables_.set("CONFIG", "SPLIT_DAILYLOG_JAVA", "y");
    tables_.set("CONFIG", "DAILYLOG_MERGE_INTERVAL", "10");
    // The first merge after switching on runs at once, at minute 0; the call at minute 9 is still
    // inside the interval of 10 and does nothing.
    AG_WATCH_merge_dailylog(0);
    clock_->advance_ms(9 * 60 * 1000);
    AG_WATCH_merge_dailylog(0);
    EXPECT_EQ(g_merges, 1);
    // Forced at minute 9, which does not put off the next regular merge: the call at minute 10
    // runs again, though the forced one is a minute old.
    AG_WATCH_merge_dailylog(1);
    EXPECT_EQ(g_merges, 2);
    clock_->advance_ms(60 * 1000);
    AG_WATCH_merge_dailylog(0);
    EXPECT_EQ(g_merges, 3);
}

TEST_F(TrackerTest, SlowIoIsLoggedAndAlertedOncePerInterval) {
    // Times above 250 milliseconds count as slow here: 300 and 400 do, 10, 20 and 30 do not.
    tables_.set("CONFIG", "XALERT_IO_DURATION_MILLI", "250");
    tables_.set("CONFIG", "IO_ALERT_INTERVAL", "60");
    ag_watch_report_io(10, 300, 300, "TEMP\\io_bench_mark.txt");
    EXPECT_NE(daily().find("IO is very slow, write file 'TEMP\\io_bench_mark.txt' took '300' milliseconds"),
              std::string::npos);
    clock_->advance_ms(60 * 1000);
    ag_watch_report_io(10, 300, 300, "TEMP\\io_bench_mark.txt");
    // Two slow writes 60 seconds apart have given one alert between them.
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].id, 701);
    EXPECT_EQ(alerts()[0].message, "IO is very slow. It took '300' milliseconds to write file");
    ag_watch_report_io(10, 20, 30, "TEMP\\io_bench_mark.txt");   // fast: the alert time is forgotten
    // The clock has not moved since the fast call, yet this raises an alert again. Opening (400)
    // and writing (300) are both slow, and the alert names the opening.
    ag_watch_report_io(400, 300, 300, "TEMP\\io_bench_mark.txt");
    ASSERT_EQ(alerts().size(), 2u);
    EXPECT_EQ(alerts()[1].message, "IO is very slow. It took '400' milliseconds to open file");
}

TEST_F(TrackerTest, NfsClocksBeyondTheToleranceAreReportedAtTheirInterval) {
    // The interval is in minutes: after the check at 0 the one at 120 seconds is not yet due, the
    // one at 121 is.
    tables_.set("CONFIG", "CHECK_NFS_CLOCK", "2");
    g_nfs_diff = 21;
    std::int64_t now = testsupport::kWatchNow;
    ag_watch_check_NFS_clock_difference(now);
    ag_watch_check_NFS_clock_difference(now + 120);   // not later than two minutes: skipped
    ASSERT_EQ(alerts().size(), 1u);
    EXPECT_EQ(alerts()[0].id, 601);
    EXPECT_EQ(alerts()[0].category, "NFS_clock_discrepancy");
    EXPECT_NE(daily().find("WARNING Clocks on NFS client and server differ by 21 seconds"), std::string::npos);
    // A difference of 20 is still tolerated, 21 was not. The check at 121 seconds is due, so it is
    // the tolerance that keeps it silent.
    g_nfs_diff = 20;
    ag_watch_check_NFS_clock_difference(now + 121);
    EXPECT_EQ(alerts().size(), 1u);
    // The value 0 switches the check off: even 99 seconds, long after the last check, raise no
    // alert.
    tables_.set("CONFIG", "CHECK_NFS_CLOCK", "0");
    g_nfs_diff = 99;
    ag_watch_check_NFS_clock_difference(now + 1000);
    EXPECT_EQ(alerts().size(), 1u);
}

TEST_F(TrackerTest, TheWatchdogRestartsTheListenerUnlessSwitchedOff) {
    OS_PROC_daemon_hooks d{};
    // The start of the listener is replaced by a counter, so no real process is started.
    d.start_listener_service = listener_start;
    OS_PROC_set_daemon_hooks(&d);
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
    EXPECT_EQ(AG_watch_watchdog(testsupport::kWatchNow), 1);
    EXPECT_EQ(g_listener_starts, 0);
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "Y");
    EXPECT_EQ(AG_watch_watchdog(testsupport::kWatchNow), 1);
    EXPECT_EQ(g_listener_starts, 1);
    EXPECT_NE(daily().find("RESTARTED AT AG"), std::string::npos);
    EXPECT_EQ(g_merges, 0);   // off NFS the maintenance does not run
    tables_.set("CONFIG", "SPLIT_DAILYLOG_JAVA", "Y");
    // The hooks are handed over as one structure, so the three recorders are given again beside
    // the new one that reports a directory on NFS.
    AG_WATCH_LOOP_HOOKS h{};
    h.send_alert = record_alert;
    h.merge_dailylog = record_merge;
    h.nfs_clock_diff = nfs_diff;
    h.is_agent_dir_on_nfs = on_nfs;
    AG_watch_set_loop_hooks(&h);
    EXPECT_EQ(AG_watch_watchdog(testsupport::kWatchNow), 1);
    EXPECT_EQ(g_merges, 1);
}

// ---- Modes -----------------------------------------------------------------------------------

void request_shutdown() { OS_PROC_set_shutdown(1); }

// Runs the connection loops in the test's own process, without a fork. They must therefore end by
// themselves: by the shutdown the idle poll requests, or by the condition under test.
class TrackerModes : public TrackerTest {
protected:
    TrackerModes() {
        tables_.set("CONFIG", "JAVA_AR", "N");
        tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
        os_event_reset_for_tests();
        OS_EVENT_init_srv();
        OS_IPC_sem_create2(&lock_, "1 AT", 10, 1);
        AG_watch_set_tracking_lock(lock_);
        plat::set_poll_for_tests(true, request_shutdown);   // the first event wait ends the loop
    }
    // Counts the trace lines that contain the text, not its occurrences; a line with the text
    // twice counts once.
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : tap_.all()) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    // A router that takes connections into its backlog; its port.
    int router() {
        // Nothing ever accepts here. The kernel completes the connections that wait in the
        // backlog, which is enough for the tracker to see its connect succeed.
        router_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(router_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(router_fd_, 4);
        socklen_t len = sizeof a;
        ::getsockname(router_fd_, reinterpret_cast<sockaddr*>(&a), &len);
        return ntohs(a.sin_port);
    }
    ~TrackerModes() override {
        if (router_fd_ >= 0) ::close(router_fd_);
    }
    int router_fd_ = -1;
};

TEST_F(TrackerModes, TheTransientLoopLeavesOnlyForY) {
    // Any text but Y must keep the loop going; here the requested shutdown ends it, after one
    // expired wait.
    tables_.set("CONFIG", "PERSISTENT_CONNECTION", "X");
    EXPECT_EQ(AG_watch_loop_transient(&handle_, &session_, testsupport::kWatchNow), 1);
    EXPECT_EQ(count("Mode changed to work with AR"), 0);
    EXPECT_EQ(count("time out expired. return to loop"), 1);
    // The first run has left the flag set; it is cleared so that the second run can end because of
    // the mode.
    OS_PROC_set_shutdown(0);
    tables_.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    EXPECT_EQ(AG_watch_loop_transient(&handle_, &session_, testsupport::kWatchNow), 1);
    // The trace covers both runs. The count was 0 after the first, so this line comes from the
    // second.
    EXPECT_EQ(count("Mode changed to work with AR"), 1);
}

TEST_F(TrackerModes, ARouterThatIsDownCostsCommretcntPlusOneAttempts) {
    tables_.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    // The port is free but nobody listens, so each attempt is refused.
    tables_.set("CONFIG", "AR_AT_COMM_PORT", std::to_string(closed_port()));
    // One retry after the first attempt makes two attempts, 1 + 1, and each has its own failure
    // line.
    tables_.set("CONFIG", "COMMRETCNT", "1");
    tables_.set("CONFIG", "COMMRETSLP", "3");
    plat::set_poll_for_tests(true);   // the connection's own waits must not end the loop
    EXPECT_EQ(AG_watch_loop_persistent(&handle_, &session_, testsupport::kWatchNow), 1);
    EXPECT_EQ(count("Connect attempt: "), 2);
    EXPECT_EQ(count("Connection to AR could not be established."), 2);
    // The loop gave up on the router without asking the process to stop, unlike the case of a
    // missing port below.
    EXPECT_EQ(OS_PROC_is_shutdown(), 0);
}

TEST_F(TrackerModes, AMissingRouterPortShutsDown) {
    tables_.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    EXPECT_EQ(AG_watch_loop_persistent(&handle_, &session_, testsupport::kWatchNow), 1);
    EXPECT_EQ(count("Unable to get AR port. shutting down."), 1);
    EXPECT_EQ(OS_PROC_is_shutdown(), 1);
}

TEST_F(TrackerModes, PersistentModeSwitchedOffLeavesTheSession) {
    tables_.set("CONFIG", "PERSISTENT_CONNECTION", "N");
    // The router can be reached, so the one attempt succeeds, and it is the mode N that ends the
    // session and not a failed connection.
    tables_.set("CONFIG", "AR_AT_COMM_PORT", std::to_string(router()));
    EXPECT_EQ(AG_watch_loop_persistent(&handle_, &session_, testsupport::kWatchNow), 1);
    EXPECT_EQ(count("persistent connection mode was set to 'N'"), 1);
    EXPECT_EQ(count("Connect attempt: "), 1);
}

// ---- The process -----------------------------------------------------------------------------

class TrackerProcess : public TrackerTest {
protected:
    // Runs the loop in a child; its exit code (or the loop's result when it returns).
    int run(bool lock_fails = false) {
        // The loop runs in a fork: its hooks, poll and shutdown flag change in the child and leave
        // the test's process as it was. What the parent can check is the exit code and the daily
        // log.
        Child child([lock_fails](Child&) {
            plat::set_poll_for_tests(true);
            if (lock_fails) {
                AG_WATCH_LOOP_HOOKS h{};
                // The semaphore hook is the one entry filled; the others stay null, and the
                // recorders of the fixture are not in use in this child.
                h.sem_create = no_lock;
                AG_watch_set_loop_hooks(&h);
            }
            return AG_WATCH_loop(0, nullptr);
        });
        return child.wait();
    }
};

TEST_F(TrackerProcess, AMissingConnectionModeEndsTheProcessWithOne) {
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
    // A delay that is not a number must not keep the process from starting; the STARTED line below
    // shows that it got that far.
    tables_.set("CONFIG", "TRACKER_STARTUP_DELAY", "abc");
    tables_.erase("CONFIG", "PERSISTENT_CONNECTION");
    EXPECT_EQ(run(), 1);
    EXPECT_NE(daily().find("STARTED AT"), std::string::npos);
    EXPECT_NE(daily().find("MULTITRACK_ENABLED"), std::string::npos);
    // The process also writes its stop line when it ends with 1, so the log shows an orderly end.
    EXPECT_NE(daily().find("STOPPED AT"), std::string::npos);
}

TEST_F(TrackerProcess, MultiTrackingHandsOverToTheMultiTracker) {
    tables_.set("CONFIG", "MULTITRACK_ENABLED", "Y");
    // Without a port for its event listener the multi-tracker gives up at once with 2.
    tables_.erase("CONFIG", "TRACKER_EVENT_PORT");
    // The multi-tracker's own result comes out as the exit code; its 2 differs from the 1 of a
    // missing connection mode.
    EXPECT_EQ(run(), 2);
    EXPECT_NE(daily().find(", MULTITRACK_ENABLED Y"), std::string::npos);
}

TEST_F(TrackerProcess, ALockThatCannotBeCreatedFailsTheStart) {
    EXPECT_EQ(run(true), 1);
    EXPECT_NE(daily().find("AG_WATCH_loop: Unable to create synchronization semaphore"), std::string::npos);
}

TEST_F(TrackerProcess, TheResetIntervalEndsTheProcessWithZero) {
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
    // No signal and no shutdown request comes from the test; the interval alone has to end the
    // process, and with 0 instead of the 1 of a failed start.
    tables_.set("CONFIG", "TRACKER_RESET_INTERVAL", "1");
    EXPECT_EQ(run(), 0);
    EXPECT_NE(daily().find("STOPPED AT"), std::string::npos);
}

TEST_F(TrackerProcess, AStopSignalEndsTheProcessInOrder) {
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
    job("00001");
    // The child is made here and not through run(), because the test needs its process id while
    // the loop is running.
    Child child([](Child&) {
        plat::set_poll_for_tests(true);
        return AG_WATCH_loop(0, nullptr);
    });
    // Waits up to 3 seconds of real time, 300 times 10 milliseconds, for the start line. A signal
    // sent before the process handles it would kill the child outright, with no exit code 0 and no
    // STOPPED line.
    for (int i = 0; i < 300 && daily().find("STARTED AT") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(child.pid(), SIGTERM);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_NE(daily().find("STOPPED AT"), std::string::npos);
}

// The tracker program, started as the listener's watchdog starts it, runs the tracker process
// (a bounded real wait: the program has the real clock).
TEST_F(TrackerProcess, TheTrackerProgramRunsTheProcess) {
    // The process id makes the name differ between test runs that go on at the same time on one
    // machine.
    const std::string inst = "t" + std::to_string(::getpid());
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", inst.c_str(), 1);
    tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
    tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
    tables_.set("CONFIG", "TRACKER_STARTUP_DELAY", "1");
    // Without a connection mode the process ends by itself, as in
    // AMissingConnectionModeEndsTheProcessWithOne, so nothing has to stop the started program.
    tables_.erase("CONFIG", "PERSISTENT_CONNECTION");
    // The built program is copied below the test's own AGENT_DIR, which must be in place before
    // OS_PROC_start_process is called.
    const std::filesystem::path exe = std::filesystem::path(tap_.dir().path()) / "EXE" / "P_QRNAT.EXE";
    std::filesystem::create_directories(exe.parent_path());
    std::filesystem::copy_file(P_QRNAT_PATH, exe, std::filesystem::copy_options::overwrite_existing);
    ASSERT_EQ(OS_PROC_start_process(OS_PROC_TYPE_TRACKER), 1);
    // The program is not a Child object that could be waited for, so the log tells when it is
    // done. The limit is 30 seconds, 300 times 100 milliseconds; the loop leaves as soon as the
    // stop line appears.
    for (int i = 0; i < 300 && daily().find("STOPPED AT") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_NE(daily().find("STARTED AT"), std::string::npos);
    EXPECT_NE(daily().find("STOPPED AT"), std::string::npos);
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
}

}  // namespace
