// New-day maintenance: the handler on one end of a socket pair (the listener-peer double reads
// the confirmation), job files and leftovers of chosen ages in the test's agent directory on the
// fake clock, the job module (the scripted control module) clearing outputs, and the alerts, process stop,
// Java request, archive script and daily-log merge caught by the new day's hooks.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/services/ag_newday.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_futil.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ConfigTables;
using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;

// Late in the UTC day, so a file n * kDay older lies n calendar days back, and one 60 seconds
// older is still of today, stamped 22:12:20.
constexpr std::int64_t kNow = 1700000000;   // 2023-11-14 22:13:20 UTC
constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 86400;

// What the new day asked of the world outside the agent.
struct Outside {
    // The recording hook also appends the alert's sub-component in brackets, so tests that look at
    // the start alone use alerted().
    std::vector<std::string> alerts;   // "<id> <severity> <text>"
    std::vector<int> stopped;
    // Port key, a blank, then the request line.
    std::vector<std::string> http;
    std::vector<std::string> archive;  // "<action> <EXE_DEFAULT> <param_1> <param_2>"
    // Exit code the archive hook reports for the script; it is separate from the hook's own
    // result, which stays 1.
    std::string archive_exit = "0";
    // The force argument of each daily-log merge, in call order.
    std::vector<int> merges;
};
// Global because the hooks are plain function pointers and their lambdas can capture nothing. The
// NewDayTest constructor resets it, so records do not carry over between tests.
Outside g_out;

// A key the list lacks gives an empty string, the same as an empty value.
std::string list_get(ULVLIST_handle_typ* list, const char* key) {
    char value[512] = "";
    return GM_PARAM_list_get(list, key, value, static_cast<int>(sizeof value)) == 1 ? value : "";
}

// Each hook records its arguments and reports success, so a run goes through its whole course
// without sending an alert, stopping a process or starting a script.
AG_NEWDAY_HOOKS recording_hooks() {
    AG_NEWDAY_HOOKS h{};
    h.send_alert = [](const char*, const char* sub, int id, const char* severity, const char* text, int) {
        g_out.alerts.push_back(std::to_string(id) + " " + severity + " " + text + " [" + sub + "]");
        return 1;
    };
    h.stop_process = [](int type) {
        g_out.stopped.push_back(type);
        return 1;
    };
    h.http_request = [](const char* port_key, const char* request, char*, int, std::size_t, char*, std::size_t) {
        g_out.http.push_back(std::string(port_key) + " " + request);
        return 1;
    };
    h.exec_util = [](const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params, const char*,
                     ULVLIST_handle_typ*, char*, char*, char* exit_code) {
        // TIMEOUT stands between the program and the parameters, as in "archive morvex common
        // EXE\archive_morvex_common.cmd 120 upgrade 1".
        g_out.archive.push_back(std::string(action) + " " + list_get(settings, "EXE_DEFAULT") + " " +
                                list_get(settings, "TIMEOUT") + " " + list_get(params, "param_1") + " " +
                                list_get(params, "param_2"));
        std::snprintf(exit_code, 8, "%s", g_out.archive_exit.c_str());
        return 1;
    };
    h.merge_dailylog = [](int force) { g_out.merges.push_back(force); };
    return h;
}

// Gives a test an agent directory of its own, a fixed time and time zone, and hooks that record
// into g_out. A test lays out files with job() and file(), calls run(), then looks at the files,
// the daily log, the module's calls and the peer's messages.
class NewDayTest : public ::testing::Test {
protected:
    NewDayTest() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
        g_out = Outside{};
        OS_PROC_set_name("qrnag");
        // The product directory and AGENT_DIR both name the temporary directory, so paths built
        // from either one end up there.
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
        tables_.scripted_module("FAKESUB");
        tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        // Short message texts with the placeholders the new day fills; 0023 and 0024 take file,
        // job name, order number and run number, then what went with it or the error.
        const char* const texts[][2] = {
            {"0021", "NEWDAY START %s keep=%d diff=%s"}, {"0022", "NEWDAY END"},
            {"0023", "DELETED %s %s %s %s %s"},          {"0024", "DELETED WITH ERROR %s %s %s %s: %s"},
            {"0041", "UPGRADE %s %s"},
        };
        for (const auto& t : texts) tables_.set("MSGTBL", t[0], t[1]);
        const AG_NEWDAY_HOOKS h = recording_hooks();
        AG_NEWDAY_set_hooks_for_test(&h);
        AG_ATTACH_find_init();
        // The handler writes to this end through session_, and peer_ reads the other.
        peer_fd_ = peer_.pair();
        session_ = agreq::session_on(peer_fd_);
    }
    ~NewDayTest() override {
        // The hooks and the product directory belong to the process, not to the test object, so
        // they are put back here before the next test starts.
        AG_NEWDAY_set_hooks_for_test(nullptr);
        OS_DIAG_disable(0);
        OS_PROC_set_prod_dir("");
    }

    // A file below the agent directory last modified age seconds before the fake now.
    void file(const std::string& rel, std::int64_t age, const std::string& text = "x\n") {
        // The write comes first, as it would set the modification time to the real present and
        // undo the age.
        tap_.dir().write(rel, text);
        // A failed assertion leaves just this helper; the test that called it goes on.
        ASSERT_EQ(plat::set_file_times(tap_.dir().path() + "/" + rel, kNow - age), 0) << rel;
    }
    // A job's status file with its companions.
    void job(const std::string& folder, const std::string& order, std::int64_t age, const std::string& extra = "") {
        // Keys and blanks fill 36 columns before the value. FAKESUB names the module that is asked
        // to clear the job. The extra lines come last, so a test can add keys that the run sets as
        // well.
        file(folder + "/" + order + "_0003.dsect", age,
             "ORDERNO                             " + order + "\nRUNNO                               3\n"
             "JOBNAME                             J" + order + "\n"
             "DSECT_HEADER_KEY_APPL_TYPE          FAKESUB\nDSECT_ON_COUNT                      1\n"
             "DSECT_CAPTURE_DEF_COUNT             1\n" + extra);
        // The companions get the age of the status file; tests expect them to go or stay together
        // with it.
        file("ONSTMT/" + order + "_0003.dsect", age);
        file("CAPDEF/" + order + "_0003.dsect", age);
        file("CAPDEF/" + order + "_0003.result", age);
    }
    bool exists(const std::string& rel) const { return tap_.dir().exists(rel); }

    int run(const char* record_days = "3") {
        // A null record_days sends a record without SYSKEEPDAYS, which is not the same as an empty
        // value and lets the default retention apply.
        DSECT d = agreq::record(8, record_days != nullptr ? std::vector<std::pair<std::string, std::string>>{
                                                                {"SYSKEEPDAYS", record_days}}
                                                          : std::vector<std::pair<std::string, std::string>>{});
        DSECT_HEADER h = agreq::header("R ", "R", "qrnsrv", "OS");
        ULVError err{};
        // The "12" shows up again in the daily log's start line as diff=12.
        const int rc = AG_NEWDAY_handle_request(&h, &d, &session_, "12", &err);
        DSECT_ONE_delete(&d);
        return rc;
    }
    std::string daily() const { return tap_.dir().daily_log(); }
    bool alerted(const std::string& start) const {
        for (const std::string& a : g_out.alerts) {
            // rfind with position 0 tries the very start alone, so this is a prefix test.
            if (a.rfind(start, 0) == 0) return true;
        }
        return false;
    }

    // The order of these members matters: tables_ is built from the directory of tap_, so tap_ has
    // to come first, and it is destroyed after tables_.
    testsupport::TraceTap tap_{4};
    ConfigTables tables_{tap_.dir()};
    testsupport::ScopedFakeClock clock_{kNow};
    testsupport::FakeSubmitModule module_;
    ListenerPeerDouble peer_;
    int peer_fd_ = -1;
    OS_COMM_SESSION session_{};
};

// With a retention of 3, a job file goes when it is more than 3 days old: 0000A at 4 days and
// 0000C at 5 go, 0000B at exactly 3 stays.
TEST_F(NewDayTest, OldJobsAreClearedDeletedAndLoggedYoungerOnesStay) {
    ASSERT_TRUE(module_.loaded());
    job("STATUS", "0000A", 4 * kDay);
    job("STATUS", "0000B", 3 * kDay);
    job("BACKUP", "0000C", 5 * kDay);
    ASSERT_EQ(run("3"), 1);
    SchedMessage m;
    ASSERT_TRUE(peer_.read(&m, 2000));
    EXPECT_EQ(m.mid, "C");
    // The status file takes its ONSTMT and CAPDEF companions with it, and BACKUP is searched like
    // STATUS.
    for (const char* gone : {"STATUS/0000A_0003.dsect", "ONSTMT/0000A_0003.dsect", "CAPDEF/0000A_0003.dsect",
                             "CAPDEF/0000A_0003.result", "BACKUP/0000C_0003.dsect"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const char* kept : {"STATUS/0000B_0003.dsect", "ONSTMT/0000B_0003.dsect", "CAPDEF/0000B_0003.result"})
        EXPECT_TRUE(exists(kept)) << kept;
    // The module clears each expired job once and is not asked about the one that is kept.
    EXPECT_EQ(module_.count("CLEAR 0000A"), 1);
    EXPECT_EQ(module_.count("CLEAR 0000C"), 1);
    EXPECT_EQ(module_.count("CLEAR 0000B"), 0);
    // One module connection per directory, ended with it.
    EXPECT_EQ(module_.count("Connect"), 2);
    EXPECT_EQ(module_.count("Disconnect"), 2);
    const std::string log = daily();
    // Retention 3 from the record and the difference passed to the handler, both as they reach the
    // log.
    EXPECT_NE(log.find("NEWDAY START qrnsrv keep=3 diff=12"), std::string::npos) << log;
    EXPECT_NE(log.find("DELETED 0000A_0003.dsect J0000A 0000A 3"), std::string::npos) << log;
    EXPECT_NE(log.find("NEWDAY END"), std::string::npos);
    // One merge of the daily log for the run, with force set.
    EXPECT_EQ(g_out.merges, std::vector<int>{1});
}

TEST_F(NewDayTest, SpilledDataGoesWithItsJobWhateverTheCaseOfItsName) {
    job("STATUS", "0000A", 4 * kDay);
    job("STATUS", "0000D", 4 * kDay);
    job("STATUS", "0000F", 4 * kDay);   // has none
    job("STATUS", "0000B", 1 * kDay);
    // The four spilled files have the same age of 4 days, past the retention, so age cannot
    // explain the result: whether a file goes depends on the job named in it having expired.
    for (const char* f : {"TEMP/CP_DATA_0000A_0003", "TEMP/cp_data_0000d_0003", "TEMP/CP_DATA_0000B_0003",
                          "TEMP/CP_DATA_0000E_0003"})
        file(f, 4 * kDay);
    ASSERT_EQ(run("3"), 1);
    EXPECT_FALSE(exists("TEMP/CP_DATA_0000A_0003"));
    // The job is 0000D while the file has it in lower case, prefix included, and still goes with
    // it.
    EXPECT_FALSE(exists("TEMP/cp_data_0000d_0003"));
    EXPECT_TRUE(exists("TEMP/CP_DATA_0000B_0003"));   // its job is kept
    EXPECT_TRUE(exists("TEMP/CP_DATA_0000E_0003"));   // no job of it expired
    EXPECT_FALSE(exists("STATUS/0000F_0003.dsect"));
    // A job without spilled data is deleted and logged like the others.
    EXPECT_NE(daily().find("DELETED 0000F_0003.dsect J0000F 0000F 3"), std::string::npos);
}

// The clear sees the retention and the request type once each, also when the job's file
// carries values of its own.
TEST_F(NewDayTest, TheClearGetsTheRetentionAndRequestTypeOnce) {
    FakeSubmitScript script;
    // Makes the module keep the input of its last clear, which input() reads below.
    script.keep_clear_input = 1;
    module_.script(script);
    // The job's file brings its own 9 and X under the two keys; the run's values have to replace
    // them rather than stand beside them.
    job("STATUS", "0000A", 9 * kDay, "SYSKEEPDAYS                         9\nREQTYPE                             X\n");
    ASSERT_EQ(run("3"), 1);
    EXPECT_EQ(module_.input("SYSKEEPDAYS"), "3");
    EXPECT_EQ(module_.input("REQTYPE"), "NEWDAY");
    // The first run has removed 0000A, so this clear is for 0000B alone. The new retention of 4
    // shows that the value of the first run was not carried over.
    job("STATUS", "0000B", 9 * kDay);
    ASSERT_EQ(run("4"), 1);
    EXPECT_EQ(module_.input("SYSKEEPDAYS"), "4");
    EXPECT_EQ(module_.input("REQTYPE"), "NEWDAY");
    EXPECT_EQ(module_.input("ORDERNO"), "0000B");
}

// The retention: CONFIG before the record, the record before the default of one day.
struct KeepCase {
    // One setting of the two sources of the retention, and what becomes of a job of the given age.
    const char* name;
    const char* config;        // "" not set
    const char* record;        // nullptr: no value in the record
    // Turned into whole days before kNow, with no part of a day left over.
    std::int64_t age_days;
    bool removed;
};

class NewDayKeep : public NewDayTest, public ::testing::WithParamInterface<KeepCase> {};

TEST_P(NewDayKeep, DecidesWhichJobFilesGo) {
    const KeepCase& c = GetParam();
    // An empty config leaves the key out of CONFIG, so that the record's value gets its turn.
    if (c.config[0] != '\0') tables_.set("CONFIG", "SYSKEEPDAYS", c.config);
    job("STATUS", "0000A", c.age_days * kDay);
    ASSERT_EQ(run(c.record), 1);
    EXPECT_EQ(exists("STATUS/0000A_0003.dsect"), !c.removed);
    // The file's removal and the module's clear have to agree: a job that stays must not have its
    // outputs cleared.
    EXPECT_EQ(module_.count("CLEAR 0000A"), c.removed ? 1 : 0);
}

// With 5 in CONFIG and 2 in the record, a job of 4 days stays, though the record alone would
// remove it, and one of 6 goes. With neither, the limit is one day: 2 days go, 1 stays.
INSTANTIATE_TEST_SUITE_P(Retention, NewDayKeep,
                         ::testing::Values(KeepCase{"ConfigOverRecord", "5", "2", 4, false},
                                           KeepCase{"ConfigOverRecordOlder", "5", "2", 6, true},
                                           KeepCase{"RecordWhenConfigEmpty", "", "2", 3, true},
                                           KeepCase{"DefaultOfOneDay", "", nullptr, 2, true},
                                           KeepCase{"DefaultKeepsOneDay", "", nullptr, 1, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// Job files the module cannot clear are deleted all the same, logged with the reason.
struct BrokenJobCase {
    const char* name;
    // Whole content of the job file; key and value are parted by a single blank here, not padded
    // to columns.
    const char* text;
    // Part of the daily log that has to be found, with the reason after the colon.
    const char* logged;
};

class NewDayBrokenJob : public NewDayTest, public ::testing::WithParamInterface<BrokenJobCase> {};

// The file is 9 days old against a retention of 3, so it has expired; the error must not keep it
// from being deleted, or it would come up again at each new day.
TEST_P(NewDayBrokenJob, IsDeletedAndLoggedWithTheError) {
    file("STATUS/0000Z_0003.dsect", 9 * kDay, GetParam().text);
    ASSERT_EQ(run("3"), 1);
    EXPECT_FALSE(exists("STATUS/0000Z_0003.dsect"));
    EXPECT_NE(daily().find(GetParam().logged), std::string::npos) << daily();
}

// The log fields are file, job name, order number and run. A missing order number is logged as
// *ERROR. In DefaultStandsIn both the job name and the order number are absent and come out as DY,
// the later DEFAULT, while RUNNO keeps its own 3.
INSTANTIATE_TEST_SUITE_P(
    Jobs, NewDayBrokenJob,
    ::testing::Values(
        BrokenJobCase{"NoOrderNumber", "RUNNO 3\nJOBNAME JZ\n",
                      "DELETED WITH ERROR 0000Z_0003.dsect JZ *ERROR 3: Failed to load exit file or ORDERNO/RUNNO "
                      "doesn't exist in exit_list"},
        BrokenJobCase{"UnknownModule", "ORDERNO 0000Z\nRUNNO 3\nJOBNAME JZ\nDSECT_HEADER_KEY_APPL_TYPE NOSUCH\n",
                      "DELETED WITH ERROR 0000Z_0003.dsect JZ 0000Z 3: Can not find APPLTYPE 'NOSUCH'"},
        BrokenJobCase{"NoApplicationType", "ORDERNO 0000Z\nRUNNO 3\nJOBNAME JZ\n",
                      "DELETED WITH ERROR 0000Z_0003.dsect JZ 0000Z 3: Corrupted DSECT list"},
        // The last DEFAULT stands in for each key the file lacks.
        BrokenJobCase{"DefaultStandsIn",
                      "DEFAULT DX\nRUNNO 3\nDEFAULT DY\nDSECT_HEADER_KEY_APPL_TYPE NOSUCH\nDSECT_TYPE 11\n",
                      "DELETED WITH ERROR 0000Z_0003.dsect DY DY 3: Can not find APPLTYPE 'NOSUCH'"}),
    [](const auto& info) { return std::string(info.param.name); });

// Ages are counted in local days, also around a day of 23 hours (clocks put forward on
// 2023-03-26 in Berlin), with files of several days met in turn.
struct LocalDayCase {
    const char* name;
    const char* keep;
    // One character for each job, 'x' for removed and '-' for kept: "x-xx-" means that A, C and D
    // went.
    const char* removed;   // of the jobs A to E, in order
};

class NewDayLocalDays : public NewDayTest, public ::testing::WithParamInterface<LocalDayCase> {};

// Takes the fixture's UTC over to Berlin time for the test and puts it back at the end. At the
// fake now it is 23:13 there, still the same date as in UTC.
TEST_P(NewDayLocalDays, CountWholeLocalDays) {
    ::setenv("TZ", "Europe/Berlin", 1);
    ::tzset();
    // A and C lie on either side of the clock change on the same day, D is in the last minute of
    // the day before it, B half an hour into the day after, and E in that day's last second.
    // Dividing seconds by 86400 would misplace such times. The order is mixed, so that a day
    // worked out for one file cannot simply serve the next.
    const std::pair<const char*, std::int64_t> jobs[] = {
        {"0000A", 1679790600},   // 2023-03-26 01:30 CET
        {"0000B", 1679869800},   // 2023-03-27 00:30 CEST
        {"0000C", 1679824800},   // 2023-03-26 12:00 CEST
        {"0000D", 1679785140},   // 2023-03-25 23:59 CET
        {"0000E", 1679954399},   // 2023-03-27 23:59:59 CEST
    };
    // file() subtracts the age from kNow again, so the file's time is exactly the one in the
    // table.
    for (const auto& [order, time] : jobs) job("STATUS", order, kNow - time);
    ASSERT_EQ(run(GetParam().keep), 1);
    std::string removed;
    for (const auto& [order, time] : jobs) removed += exists(std::string("STATUS/") + order + "_0003.dsect") ? '-' : 'x';
    // B and E are 232 local days old, A and C 233, D 234, and a file goes when its age is above
    // the retention. Keeping 232 removes A, C and D; 233 removes D alone; 231 removes the five of
    // them.
    EXPECT_EQ(removed, GetParam().removed);
    ::setenv("TZ", "UTC", 1);
    ::tzset();
}

// Today is 2023-11-14: 2023-03-27 is 232 days before it.
INSTANTIATE_TEST_SUITE_P(SpringForward, NewDayLocalDays,
                         ::testing::Values(LocalDayCase{"Keep232", "232", "x-xx-"},
                                           LocalDayCase{"Keep233", "233", "---x-"},
                                           LocalDayCase{"Keep231", "231", "xxxxx"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Puts a file that goes next to one that stays for most directories, so that both sides of a rule
// are seen in one run with a retention of 10.
TEST_F(NewDayTest, LeftoversGoByTheirOwnRules) {
    // An interval of 3 is below the run's retention of 10 and is raised to 11, as the trace line
    // at the end shows. So PROCID/old at 11 days goes and PROCID/young at 10 stays.
    tables_.set("CONFIG", "GENERAL_CLEANUP_INTERVAL", "3");
    tables_.set("CONFIG", "CONVERT_TO_WIN_EOL", "Y");
    tables_.set("CONFIG", "MEASURE_USAGE_DAYS", "2");
    file("PROCID/old", 11 * kDay);
    file("PROCID/young", 10 * kDay);
    file("proclog/Metrics/old", 12 * kDay);
    // Just 60 seconds old: files with this name prefix go whatever their age, while TEMP/other
    // beside it stays.
    file("TEMP/RBfile_x", 60);
    file("TEMP/other", 60);
    // With conversion switched on, the converted copy goes while still fresh, and the output a.txt
    // stays.
    file("SYSOUT/a.converted.txt", 60);
    file("SYSOUT/a.txt", 60);
    file("DAILYLOG/old.log", 2 * kDay);
    // The limit here does not follow the retention of 10: 8 days is already too old, 6 is not.
    file("DATA/rhdetails/host", 8 * kDay);
    file("DATA/rhdetails/fresh", 6 * kDay);
    ASSERT_EQ(run("10"), 1);
    for (const char* gone : {"PROCID/old", "proclog/Metrics/old", "TEMP/RBfile_x", "SYSOUT/a.converted.txt",
                             "DAILYLOG/old.log", "DATA/rhdetails/host"})
        EXPECT_FALSE(exists(gone)) << gone;
    for (const char* kept : {"PROCID/young", "TEMP/other", "SYSOUT/a.txt", "DATA/rhdetails/fresh"})
        EXPECT_TRUE(exists(kept)) << kept;
    EXPECT_TRUE(tap_.contains("Setting to 11"));
}

// The counterpart of the conversion part above: CONVERT_TO_WIN_EOL is not set, so the same file
// stays.
TEST_F(NewDayTest, ConvertedOutputsStayUnlessConversionIsOn) {
    file("SYSOUT/a.converted.txt", 60);
    ASSERT_EQ(run("3"), 1);
    EXPECT_TRUE(exists("SYSOUT/a.converted.txt"));
}

// A second request while a run holds the lock is confirmed and does nothing else, whether it
// comes on this thread or on another.
TEST_F(NewDayTest, ASecondRunIsConfirmedAndIdle) {
    job("STATUS", "0000A", 9 * kDay);
    fd_reg* held = nullptr;
    // Takes the lock as a running new day would, and holds it until AG_newday_stop_run(held)
    // further down.
    ASSERT_EQ(AG_newday_can_run(&held), 1);
    ASSERT_NE(held, nullptr);
    int other_rc = 0;
    int other_can = 0;
    std::thread other([&] {
        fd_reg* lock = nullptr;
        other_can = AG_newday_can_run(&lock);
        // Ends an attempt that was refused. It must not release the lock that held owns, which the
        // two refused runs after it confirm.
        AG_newday_stop_run(lock);
        other_rc = run("3");
    });
    // Joined before other_can and other_rc are read, so the two threads do not touch them at the
    // same time.
    other.join();
    EXPECT_NE(other_can, 1);
    EXPECT_EQ(other_rc, 1);
    EXPECT_EQ(run("3"), 1);
    // One confirmation for each of the two refused runs; both return 1, so the server sees no
    // difference from a run that did the work.
    for (int i = 0; i < 2; ++i) {
        SchedMessage m;
        ASSERT_TRUE(peer_.read(&m, 2000));
        EXPECT_EQ(m.mid, "C");
    }
    // The job is 9 days old and would have gone in a real run; its presence and the missing start
    // line show that nothing was done.
    EXPECT_TRUE(exists("STATUS/0000A_0003.dsect"));
    EXPECT_EQ(daily().find("NEWDAY START"), std::string::npos);
    EXPECT_TRUE(tap_.contains("another newday is already running. Exiting..."));
    // Once the lock is released the same request does its work, so the refusals leave nothing
    // behind that blocks later runs.
    AG_newday_stop_run(held);
    EXPECT_EQ(run("3"), 1);
    EXPECT_FALSE(exists("STATUS/0000A_0003.dsect"));
}

// ---- Configuration validity check

class ConfigCheckTest : public NewDayTest {
protected:
    // Writing a file into it creates DATA/CFG_BACKUP, so the directory is there for tests that
    // expect backups, and a missing .bak is due to the check.
    ConfigCheckTest() { tap_.dir().write("DATA/CFG_BACKUP/.keep", ""); }
    // Enters one parameter's rule in PARAMMAP: the number of the validation type as text, its
    // limits and the message that ends the alert.
    void rule(const char* name, const char* validation, const char* limits, const char* message = "bad value") {
        tables_.set_sub("PARAMMAP", name, "Limits", limits);
        tables_.set_sub("PARAMMAP", name, "Validation", validation);
        tables_.set_sub("PARAMMAP", name, "ErrMsg", message);
    }
};

struct RuleCase {
    const char* name;
    // Type number as text. It decides how limits is read: as a range, a list of words or a length,
    // and some types take no limits.
    const char* validation;
    const char* limits;
    const char* value;
    bool ok;
};

class ConfigRule : public ConfigCheckTest, public ::testing::WithParamInterface<RuleCase> {};

// Checks one value directly against a rule loaded from the table file, without going through the
// CONFIG table.
TEST_P(ConfigRule, DecidesAndAlertsOnlyWhenInvalid) {
    const RuleCase& c = GetParam();
    rule("DBGLVL", c.validation, c.limits, "must be 0 to 6");
    ULVLIST_handle_typ rules;
    ULVLIST_init(&rules);
    ASSERT_EQ(GM_PARAM_subtable_load_file(&rules, "DATA\\PARAMMAP.dat"), 1);
    EXPECT_EQ(ag_newday_check_config_param("DBGLVL", c.value, &rules), c.ok ? 1 : 0);
    // Released before the assertion on the number of alerts, which could leave the test early.
    GM_PARAM_subtable_list_clear(&rules);
    if (c.ok) {
        EXPECT_TRUE(g_out.alerts.empty());
    } else {
        ASSERT_EQ(g_out.alerts.size(), 1u);
        // The alert text itself ends in a blank, hence the two blanks before the bracket added by
        // the recording hook.
        EXPECT_EQ(g_out.alerts[0], std::string("123 S Configuration parameter 'DBGLVL' value [") + c.value +
                                       "] is not valid: must be 0 to 6. Configuration files can be restored from "
                                       "DATA\\CFG_BACKUP  [Configuration_files_check]");
    }
}

// Ranges include their ends (6 in "0 6", -5 in "-5 5") and read a number up to a slash, so "30/x"
// counts as 30. One limit accepts any number, no limits reject it. Words match in either case, and
// an empty value is looked up as two quotes, so it passes when the list has "" in it. Lengths
// leave out trailing blanks: "abc  " counts 3. A type that is not known lets the value pass.
INSTANTIATE_TEST_SUITE_P(
    Rules, ConfigRule,
    ::testing::Values(RuleCase{"RangeAbove", "1", "0 6", "7", false}, RuleCase{"RangeInside", "11", "0 6", "6", true},
                      RuleCase{"RangeUpToSlash", "1", "1 60", "30/x", true},
                      RuleCase{"RangeNotANumber", "1", "1 60", "3x", false},
                      RuleCase{"RangeNegative", "1", "-5 5", "-5", true},
                      RuleCase{"RangeOneLimitTakesAnyNumber", "1", "5", "900", true},
                      RuleCase{"RangeNoLimitsIsInvalid", "1", "", "1", false},
                      RuleCase{"WordListed", "2", "y n", "Y", true}, RuleCase{"WordEmptyIsTwoQuotes", "2", "Y N", "", false},
                      RuleCase{"WordEmptyAllowed", "2", "Y \"\"", "", true},
                      RuleCase{"WordAnyWhenNotToChange", "2", "!DO-NOT-CHANGE-THIS-PARAMETER!", "what", true},
                      RuleCase{"YesNo", "4", "", "no", true}, RuleCase{"YesNoOther", "4", "", "x", false},
                      RuleCase{"NonNegative", "13", "", "12", true}, RuleCase{"NonNegativeSigned", "13", "", "-1", false},
                      RuleCase{"NotEmpty", "31", "", "   ", false}, RuleCase{"NoBlank", "32", "", "a b", false},
                      RuleCase{"LengthTrailingBlanksIgnored", "34", "3", "abc  ", true},
                      RuleCase{"LengthAbove", "34", "3", "abcd", false},
                      RuleCase{"UnknownTypeIsNotChecked", "99", "", "anything", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Runs the check three times on the same tables: with bad values in CONFIG, with a bad value in
// the module's table, and with valid values but a parameter still absent.
TEST_F(ConfigCheckTest, AnInvalidValueStopsTheBackupAMissingOneDoesNot) {
    tables_.set("CONFIG", "CM_APPL_TYPE", "FAKESUB");
    tables_.set("CONFIG", "DBGLVL", "7");
    tables_.set("CONFIG", "MAIL_PASSWORD", "secret");
    rule("DBGLVL", "1", "0 6");
    // Type 34 limits the length to 3, which the first value exceeds and "pw" meets.
    rule("MAIL_PASSWORD", "34", "3");
    EXPECT_EQ(ag_newday_config_validity_check("CONFIG", "FAKESUB"), 1);
    EXPECT_TRUE(alerted("123 S Configuration parameter 'DBGLVL' value [7]"));
    // The alert names the parameter but shows Private Data in place of the value; the loop below
    // makes sure that the value is in none of the alerts.
    EXPECT_TRUE(alerted("123 S Configuration parameter 'MAIL_PASSWORD' value [Private Data]"));
    EXPECT_TRUE(alerted("122 W Configuration parameter 'ECHO_OUTPUT' is missing in configuration file."));
    // An invalid value keeps the tables from being copied, so an earlier good backup is not
    // overwritten with bad settings. The check still returns 1.
    EXPECT_FALSE(exists("DATA/CFG_BACKUP/CONFIG.bak"));
    for (const auto& a : g_out.alerts) EXPECT_EQ(a.find("secret"), std::string::npos) << a;

    // Emptied between the checks, as alerts left from the one before would satisfy or break the
    // next expectations.
    g_out.alerts.clear();
    tables_.set("CONFIG", "DBGLVL", "3");
    tables_.set("CONFIG", "MAIL_PASSWORD", "pw");
    // The module's table overrides CONFIG.
    tables_.set("FAKESUB", "DBGLVL", "9");
    EXPECT_EQ(ag_newday_config_validity_check("CONFIG", "FAKESUB"), 1);
    // CONFIG now has a valid 3, so the 9 in the alert proves that the module's value was the one
    // checked.
    EXPECT_TRUE(alerted("123 S Configuration parameter 'DBGLVL' value [9]"));
    tables_.set("FAKESUB", "DBGLVL", "2");
    g_out.alerts.clear();
    EXPECT_EQ(ag_newday_config_validity_check("CONFIG", "FAKESUB"), 1);
    // No invalid value is left. The warning about ECHO_OUTPUT still comes, but does not hold up
    // the backup of both tables.
    EXPECT_FALSE(alerted("123"));
    EXPECT_TRUE(alerted("122 W Configuration parameter 'ECHO_OUTPUT'"));
    EXPECT_TRUE(exists("DATA/CFG_BACKUP/CONFIG.bak"));
    EXPECT_TRUE(exists("DATA/CFG_BACKUP/FAKESUB.bak"));
}

struct MissingCase {
    const char* name;
    const char* second;
    bool rules;
    // Start of the one alert expected.
    const char* alert;   // "" none
};

class ConfigMissing : public ConfigCheckTest, public ::testing::WithParamInterface<MissingCase> {};

// A table the check cannot do without ends it with 2, unlike an invalid value, which gives 1.
TEST_P(ConfigMissing, EndsTheCheckWithoutBackup) {
    tables_.set("CONFIG", "DBGLVL", "3");
    // Without this call PARAMMAP holds no rule for the check to work with.
    if (GetParam().rules) rule("DBGLVL", "1", "0 6");
    EXPECT_EQ(ag_newday_config_validity_check("CONFIG", GetParam().second), 2);
    if (GetParam().alert[0] != '\0') {
        ASSERT_EQ(g_out.alerts.size(), 1u);
        EXPECT_EQ(g_out.alerts[0].rfind(GetParam().alert, 0), 0u) << g_out.alerts[0];
    } else {
        EXPECT_TRUE(g_out.alerts.empty());
    }
    EXPECT_FALSE(exists("DATA/CFG_BACKUP/CONFIG.bak"));
}

// An empty name leads to DATA\.dat and is reported as that file. A name that climbs out of DATA
// gets the same 121 alert, although a CONFIG table exists. Missing rules end the check without an
// alert.
INSTANTIATE_TEST_SUITE_P(
    Tables, ConfigMissing,
    ::testing::Values(MissingCase{"NoModuleType", "", true,
                                  "121 S Configuration file 'DATA\\.dat' does not exist. Configuration files can be "
                                  "restored from DATA\\CFG_BACKUP."},
                      MissingCase{"ModuleTableMissing", "NOSUCH", true, "121 S Configuration file 'DATA\\NOSUCH.dat'"},
                      MissingCase{"ModuleNameLeavingData", "..\\CONFIG", true, "121 S"},
                      MissingCase{"NoRules", "FAKESUB", false, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(NewDayTest, TheRunChecksConfigWithTheModuleTableOfConfig) {
    // No CM_APPL_TYPE: the module's table is DATA\.dat, which does not exist.
    ASSERT_EQ(run("3"), 1);
    // The alert does not stop the maintenance; the run itself still returns 1.
    EXPECT_TRUE(alerted("121 S Configuration file 'DATA\\.dat' does not exist."));
}

// ---- Upgrade and deployment leftovers

class UpgradeTest : public NewDayTest {
protected:
    void dir(const std::string& rel) { fs::create_directories(tap_.dir().path() + "/" + rel); }
    // Takes the link's place first and its target second, the reverse of create_symlink. The
    // target is stored as given, so "exe_2" is relative to the agent directory.
    void link(const std::string& rel, const std::string& target) {
        fs::create_symlink(target, tap_.dir().path() + "/" + rel);
    }
    // Asks about the link itself instead of its target, so a link counts as present even when what
    // it points to is gone.
    bool there(const std::string& rel) const { return fs::exists(fs::symlink_status(tap_.dir().path() + "/" + rel)); }
};

// The list names two jobs and just 0000B still has a status file; one such job is enough to leave
// the old executables and the list in place for a later new day.
TEST_F(UpgradeTest, OldJobsStillRunningKeepEverything) {
    file("DATA/upgrade_running_jobs.dat", 60, "0000A_0003.dsect\n0000B_0003.dsect\n");
    file("STATUS/0000B_0003.dsect", 60);
    dir("exe_old");
    EXPECT_EQ(AG_newday_clean_upgrade_files(), 1);
    EXPECT_TRUE(there("exe_old"));
    EXPECT_TRUE(there("DATA/upgrade_running_jobs.dat"));
    EXPECT_TRUE(g_out.stopped.empty());
    // The stamp is the time of the upgrade list, 60 seconds before the fake now: 22:12:20.
    EXPECT_NE(daily().find("UPGRADE 20231114221220 WAS NOT PERFORMED. OLD JOBS ARE STILL RUNNING."),
              std::string::npos)
        << daily();
}

TEST_F(UpgradeTest, OldExecutablesGoLinksAreRemovedNeverFollowed) {
    // 0000A has no file in STATUS, so it counts as ended and the clean-up may go ahead.
    file("DATA/upgrade_running_jobs.dat", 60, "0000A_0003.dsect\n");
    file("DATA/upgrade_running_jobs_ziz.dat", 60);
    file("outside/keep.txt", 60);
    file("exe_old/bin/a", 60);
    // Both links lead out of exe_old, one to a directory and one to a file. Removing the tree has
    // to take the links and leave outside/keep.txt alone.
    link("exe_old/bin/out", tap_.dir().path() + "/outside");
    link("exe_old/file_link", tap_.dir().path() + "/outside/keep.txt");
    file("exe_1/a", 60);
    file("exe_2/a", 60);
    file("exe_note", 60);
    // exe points to exe_2, which marks it as the version in use. Of the two numbered directories
    // exe_1 goes, and exe_note stays because it is a plain file despite its prefix.
    link("exe", "exe_2");
    file("JRE_1.8/a", 60);
    // The one JRE directory is the link's target, so it is in use and stays.
    link("JRE", "JRE_1.8");
    file("old_exe_9.0/a", 60);
    tables_.set("RHCONF", "JAVA_RH", "Y");
    // Lower case on purpose: the flag works as "y" too. After the request to the Java side it is
    // taken out of RHCONF, so the next new day does not repeat it.
    tables_.set("RHCONF", "JAVA_RH_UPGRADE", "y");
    EXPECT_EQ(AG_newday_clean_upgrade_files(), 1);
    for (const char* gone : {"exe_old", "exe_1", "old_exe_9.0", "DATA/upgrade_running_jobs.dat",
                             "DATA/upgrade_running_jobs_ziz.dat"})
        EXPECT_FALSE(there(gone)) << gone;
    for (const char* kept : {"exe_2/a", "exe", "JRE_1.8/a", "JRE", "outside/keep.txt", "exe_note"})
        EXPECT_TRUE(there(kept)) << kept;
    // One process stop, of type 15, is asked for during the clean-up.
    EXPECT_EQ(g_out.stopped, std::vector<int>{15});
    EXPECT_EQ(g_out.http, std::vector<std::string>{"QRN.AGENT.JAVA.PORT POST /admin/services/destroy/ssh-courier"});
    EXPECT_EQ(tap_.dir().read("DATA/RHCONF.dat").find("JAVA_RH_UPGRADE"), std::string::npos);
    const std::string log = daily();
    // Directory names are logged in upper case, so exe_1 shows as EXE_1; directories that stay are
    // not mentioned.
    EXPECT_NE(log.find("UPGRADE 20231114221220 HAS COMPLETED SUCCESSFULY, DELETED: EXE_1"), std::string::npos) << log;
    EXPECT_NE(log.find("UPGRADE 20231114221220 HAS COMPLETED SUCCESSFULY, DELETED: OLD_EXE_9.0"), std::string::npos);
    EXPECT_EQ(log.find("DELETED: EXE_2"), std::string::npos);
    EXPECT_EQ(log.find("DELETED: JRE"), std::string::npos);
}

TEST_F(UpgradeTest, AnOldJreBesideALinkToAnotherIsRemoved) {
    // The list exists but holds just an empty line, so it names no job that could hold up the
    // clean-up.
    file("DATA/upgrade_running_jobs.dat", 60, "\n");
    file("JRE_1.8/a", 60);
    file("JRE_11/a", 60);
    // The link decides which JRE is in use: JRE_11 stays, and JRE_1.8 goes.
    link("JRE", "JRE_11");
    EXPECT_EQ(AG_newday_clean_upgrade_files(), 1);
    EXPECT_FALSE(there("JRE_1.8"));
    EXPECT_TRUE(there("JRE_11/a"));
}

// The list is what marks an upgrade. Without it exe_old stays, no process is stopped, and the call
// still returns 1.
TEST_F(UpgradeTest, WithoutAnUpgradeListNothingIsTouched) {
    dir("exe_old");
    EXPECT_EQ(AG_newday_clean_upgrade_files(), 1);
    EXPECT_TRUE(there("exe_old"));
    EXPECT_TRUE(g_out.stopped.empty());
}

// Two retentions meet in TEMP: one day for names with AUTODEPLOY and, from AD_RETAIN_PACKAGES, two
// days for names that start with the product code.
TEST_F(UpgradeTest, DeploymentPackagesGoAfterTheirRetention) {
    // The code is in lower case here and in upper case in the file names, so the match cannot
    // depend on case.
    tables_.set_sub("APPLMAP", "DRMAP", "OS", "qrnos");
    tables_.set("CONFIG", "AD_RETAIN_PACKAGES", "2");
    file("TEMP/pkg_AUTODEPLOY_old", 25 * kHour);
    file("TEMP/pkg_autodeploy_young", 23 * kHour);
    // Fits both patterns at 25 hours. The longer retention of the product wins, so it stays, while
    // pkg_AUTODEPLOY_old of the same age goes.
    file("TEMP/QRNOS_AUTODEPLOY_both", 25 * kHour);
    file("TEMP/QRNOS_pkg_old", 49 * kHour);
    // 90 days old and still kept, because its name fits neither pattern.
    file("TEMP/other_file", 90 * kDay);
    EXPECT_EQ(AG_newday_delete_postautodeploy_files(), 1);
    EXPECT_FALSE(there("TEMP/pkg_AUTODEPLOY_old"));
    EXPECT_FALSE(there("TEMP/QRNOS_pkg_old"));
    EXPECT_TRUE(there("TEMP/pkg_autodeploy_young"));
    EXPECT_TRUE(there("TEMP/QRNOS_AUTODEPLOY_both"));
    EXPECT_TRUE(there("TEMP/other_file"));
    EXPECT_NE(daily().find("HAS COMPLETED SUCCESSFULY, DELETED: "), std::string::npos);
}

// Without a code in DRMAP the product's packages cannot be told apart, so the call gives 2 and
// deletes nothing, not even an AUTODEPLOY package past its day.
TEST_F(UpgradeTest, NoProductCodeFails) {
    file("TEMP/pkg_AUTODEPLOY_old", 25 * kHour);
    EXPECT_EQ(AG_newday_delete_postautodeploy_files(), 2);
    EXPECT_TRUE(there("TEMP/pkg_AUTODEPLOY_old"));
}

// The product code whose packages are kept longer: DRMAP of the type APPLTYPE maps OS jobs to,
// else of OS itself; without a code for that type nothing is deleted.
struct ProductCase {
    const char* name;
    const char* appltype;   // APPLTYPE's value for OS, "" for none
    // The type under which DRMAP gets the code; it decides whether the lookup finds one.
    const char* drmap_key;
    bool deleted;           // a package of the product, two days old, goes after its one-day retention
    int rc;
};

class ProductCode : public UpgradeTest, public ::testing::WithParamInterface<ProductCase> {};

TEST_P(ProductCode, PackagesOfTheMappedProductGoAfterTheirRetention) {
    const ProductCase& c = GetParam();
    // Without an APPLTYPE entry for OS, the code is looked up under OS itself.
    if (c.appltype[0] != '\0') tables_.set_sub("APPLMAP", "APPLTYPE", "OS", c.appltype);
    tables_.set_sub("APPLMAP", "DRMAP", c.drmap_key, "qrnxx");
    tables_.set("CONFIG", "AD_RETAIN_PACKAGES", "1");
    // 49 hours is just over two days and so past the retention of one day; whether it goes depends
    // on the product code alone.
    file("TEMP/QRNXX_pkg", 49 * kHour);
    EXPECT_EQ(AG_newday_delete_postautodeploy_files(), c.rc);
    EXPECT_EQ(there("TEMP/QRNXX_pkg"), !c.deleted);
}

// In the last case OS has a code but its jobs are mapped to UX, which has none. The lookup does
// not fall back to OS: the call gives 2 and the package stays.
INSTANTIATE_TEST_SUITE_P(NewDay, ProductCode,
                         ::testing::Values(ProductCase{"OwnType", "", "OS", true, 1},
                                           ProductCase{"MappedType", "UX", "UX", true, 1},
                                           ProductCase{"MappedTypeWithoutCode", "UX", "OS", false, 2}),
                         [](const ::testing::TestParamInfo<ProductCase>& i) { return std::string(i.param.name); });

struct MarkerCase {
    const char* name;
    std::int64_t age;
    // What the archive script exits with; "0" is success.
    const char* exit;
    bool archived;
    bool removed;
};

class UpgradeMarker : public UpgradeTest, public ::testing::WithParamInterface<MarkerCase> {};

// The age of the marker file decides whether the script is started, and the script's exit code
// whether the marker is removed.
TEST_P(UpgradeMarker, IsArchivedAfterItsDays) {
    const MarkerCase& c = GetParam();
    g_out.archive_exit = c.exit;
    file("DATA/UnifexUpgrade.dat", c.age);
    AG_newday_archive_morvex_common();
    // A marker too young must not start the script at all, and an old one starts it once.
    EXPECT_EQ(g_out.archive.size(), c.archived ? 1u : 0u);
    if (c.archived) {
        EXPECT_EQ(g_out.archive[0], "archive morvex common EXE\\archive_morvex_common.cmd 120 upgrade 1");
    }
    // After a failed script the marker stays, so the archiving is still due at a later new day.
    EXPECT_EQ(there("DATA/UnifexUpgrade.dat"), !c.removed);
}

// 47 and 49 hours lie on either side of the two-day limit of 48.
INSTANTIATE_TEST_SUITE_P(Ages, UpgradeMarker,
                         ::testing::Values(MarkerCase{"YoungerThanTwoDays", 47 * kHour, "0", false, false},
                                           MarkerCase{"OlderThanTwoDays", 49 * kHour, "0", true, true},
                                           MarkerCase{"ScriptFails", 49 * kHour, "1", true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
