// The listener's duty pass: what the first pass does, the intervals of the disk check and the
// merge, the router and tracker kept running, the control-module list request and when it gives
// up, the FIPS filter of new modules, and the work of the duty threads. Processes, threads and
// control modules are recorded through the duty hooks; time runs on the fake clock.
#include "runtime/agent/listener/ag_main_duty.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/agent/services/ag_avstat.h"
#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Collects what the hooks are asked to do and holds the results they give back. The hooks are
// lambdas without captures, so the global g is their only way to reach it. The DutyPass
// constructor assigns a fresh Record, which keeps calls and scripted results from leaking into the
// next test.
struct Record {
    std::vector<std::string> calls;
    // With 1 the duty pass logs a start for each process; the first test later sets 24 to stand
    // for a process that runs already.
    int start_rc = 1;
    int http_failures = 0;
    std::vector<std::string> fips_ok;   // modules that can be switched to FIPS
    int utility_rc = 1;
    int disk_rc = 1;
    std::vector<std::string> alerts;
    int cpu = 42;              // the sampled usage; negative: the sampling fails
    int sample_seconds = 15;   // the sampler's period on the fake clock
};
Record g;
plat::FakeClock* g_clock = nullptr;

// Builds the hook table that stands in for processes, threads, utilities and the CPU sampler. Most
// hooks append one line of text to g.calls, so a test can compare a whole pass, order included,
// with a list of strings.
AG_MAIN_DUTY_HOOKS recording_hooks() {
    AG_MAIN_DUTY_HOOKS h{};
    h.start_process = [](int t) {
        g.calls.push_back("start " + std::to_string(t));
        return g.start_rc;
    };
    h.stop_process = [](int t) {
        g.calls.push_back("stop " + std::to_string(t));
        return 1;
    };
    // Answers 0 without recording the question, so the exact call lists do not depend on how often
    // it is asked.
    h.is_running = [](int) { return 0; };
    // Reports success but never runs the thread function. A pass therefore shows only which
    // threads it wanted, and the tests call work functions such as ag_main_disk_check_work
    // directly. The data pointer is read as a C string, so a duty thread forked with other data
    // would break this hook.
    h.fork = [](const void* data, OS_PROC_thread_fn, const char* name) {
        g.calls.push_back(std::string("fork ") + name + " " + static_cast<const char*>(data));
        return 1;
    };
    // Answers 1 for a module listed in g.fips_ok and 2 for the rest; with the list left empty each
    // module is refused.
    h.fips_handle_one_cm = [](const char* cm, const char* action, const char* mode, ULVError*) {
        g.calls.push_back(std::string("fips ") + cm + " " + action + " " + mode);
        for (const auto& ok : g.fips_ok)
            if (ok == cm) return 1;
        return 2;
    };
    // The output buffer comes from malloc and the hook keeps no pointer to it, so releasing it is
    // left to the caller. Eight bytes are enough for "sent" and its terminator.
    h.run_utility = [](int argc, char** argv, char** out) {
        g.calls.push_back("utility " + std::to_string(argc) + " " + argv[0]);
        *out = static_cast<char*>(std::malloc(8));
        std::strcpy(*out, "sent");
        return g.utility_rc;
    };
    h.http_request = [](const char* key, const char* request, char*, int, std::size_t, char* response,
                        std::size_t size) {
        g.calls.push_back(std::string("http ") + key + " " + request);
        std::snprintf(response, size, "OK");
        // The count is compared before it drops: starting at 2, the calls see 2, 1 and 0 and
        // return 48, 48 and 1. Later calls see negative values and go on succeeding.
        return g.http_failures-- > 0 ? 48 : 1;
    };
    h.disk_check = [](const char* where) {
        g.calls.push_back(std::string("disk ") + where);
        return g.disk_rc;
    };
    h.alert = [](const char* component, const char* sub, int id, const char* severity, const char* text,
                 int in_thread) {
        g.alerts.push_back(std::string(component) + " " + sub + " " + std::to_string(id) + " " + severity + " " +
                           text + " " + std::to_string(in_thread));
        return 1;
    };
    // Moves the fake clock on before it returns, as a real sampling would take time; otherwise a
    // measurement would start and end in the same second. A failed sampling takes just as long and
    // leaves the value untouched.
    h.sample_cpu = [](int* value, char* message, int size) {
        g.calls.push_back("sample cpu");
        g_clock->advance_ms(static_cast<std::int64_t>(g.sample_seconds) * 1000);
        if (g.cpu < 0) {
            std::snprintf(message, static_cast<std::size_t>(size), "cannot read the CPU times");
            return 2;
        }
        *value = g.cpu;
        return 1;
    };
    return h;
}

// Fixture for one listener in a temporary product directory. The hooks and the product directory
// are process-wide, so the constructor sets them and the destructor takes them back. g_clock
// points into the clock member and is valid only while the fixture lives.
class DutyPass : public testing::Test {
protected:
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    testsupport::ConfigTables config{tap.dir()};
    // In-out arguments of the duty pass. They live in the fixture so that a second pass in the
    // same test sees what the first one left behind.
    int first = 1, established = 1, cm_first = 1;

    DutyPass() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        // Filled in with the program and the process, this text gives the daily log lines "AG
        // started AR" and "AG started AT" that the first test looks for.
        tap.dir().write("DATA/MSGTBL.dat", "0040 %s started %s\n");
        // The file is not read again; it is there so that the folder exists for
        // TEMP/listener_is_alive.
        tap.dir().write("TEMP/keep", "");
        // Both lists start out equal, so after the first pass no list request is due unless a test
        // changes one of them.
        config.set("CONFIG", "CMLIST", "SAP|OS");
        config.set("CONFIG", "CM_LIST_SENT2QRNS", "SAP|OS");
        g = Record{};
        g_clock = &*clock;
        const AG_MAIN_DUTY_HOOKS h = recording_hooks();
        AG_MAIN_set_duty_hooks_for_test(&h);
        // The collectors keep their own intervals; their threads are not started here.
        AG_COLLECT_SPEC_HOOKS spec{};
        // Succeeds without recording, so forks made by the collectors cannot turn up in the exact
        // call lists.
        spec.fork = [](const void*, OS_PROC_thread_fn, const char*) { return 1; };
        AG_COLLECT_set_spec_hooks_for_test(&spec);
        AG_AVSTAT_HOOKS av{};
        av.fork = spec.fork;
        AG_AVSTAT_set_hooks_for_test(&av);
    }
    // Without this, code that runs later in the same process would still call hooks that use the
    // destroyed clock.
    ~DutyPass() override {
        AG_MAIN_set_duty_hooks_for_test(nullptr);
        AG_COLLECT_set_spec_hooks_for_test(nullptr);
        AG_AVSTAT_set_hooks_for_test(nullptr);
        OS_PROC_set_prod_dir("");
    }

    // Runs one duty pass and returns its calls alone, because the list is emptied first. Alerts
    // are kept.
    std::vector<std::string> pass() {
        g.calls.clear();
        AG_MAIN_duty_pass(&first, &established, &cm_first);
        return g.calls;
    }
    // Keeps the thread starts and cuts the five characters of "fork ", so "fork AG_MERGE_FILES OS"
    // becomes "AG_MERGE_FILES OS". The process starts, which recur on each pass, drop out.
    std::vector<std::string> forks_of(const std::vector<std::string>& calls) {
        std::vector<std::string> out;
        for (const auto& c : calls)
            if (c.rfind("fork ", 0) == 0) out.push_back(c.substr(5));
        return out;
    }
    std::string daily_log() const { return tap.dir().daily_log(); }
    std::string stored(const char* key) { return config.stored("CONFIG", key); }
    void minutes(int m) { clock->advance_ms(static_cast<std::int64_t>(m) * 60 * 1000); }
};

TEST_F(DutyPass, FirstPassRunsEverythingAndTheNextOnlyWhatIsDue) {
    config.set("CONFIG", "JAVA_AR", "N");
    config.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    // The count belongs to the process and includes the passes of earlier tests, so only the
    // difference can be checked.
    const int before = AG_MAIN_duty_pass_count();
    const auto calls = pass();
    EXPECT_EQ(calls, (std::vector<std::string>{"start 9", "start 4", "fork AG_CMLIST_all *",
                                               "fork AG_CHECK_DISK_FREE_SPACE OS", "fork AG_MERGE_FILES OS"}));
    EXPECT_EQ(first, 0);
    EXPECT_EQ(cm_first, 0);
    EXPECT_EQ(AG_MAIN_duty_pass_count(), before + 1);
    // Matches the three forks above: the list request, the disk check and the merge.
    EXPECT_EQ(ag_main_pass_thread_count(), 3);
    EXPECT_TRUE(tap.dir().exists("TEMP/listener_is_alive"));
    EXPECT_NE(daily_log().find("AG started AR"), std::string::npos);
    EXPECT_NE(daily_log().find("AG started AT"), std::string::npos);

    g.start_rc = 24;   // both run now
    minutes(1);
    EXPECT_EQ(pass(), (std::vector<std::string>{"start 9", "start 4"}));

    config.set("CONFIG", "PERSISTENT_CONNECTION", "N");   // the router is no longer wanted
    EXPECT_EQ(pass(), (std::vector<std::string>{"stop 9", "start 4"}));
}

TEST_F(DutyPass, WatchdogOffStartsNothing) {
    config.set("CONFIG", "WATCHDOG_ENABLED", "N");
    const auto calls = pass();
    // A search limited to position 0 can match only at the start of the text, so this finds "start
    // 4" but not a word further on. Forked threads are not checked here.
    for (const auto& c : calls) EXPECT_EQ(c.rfind("start", 0), std::string::npos) << c;
    EXPECT_FALSE(tap.dir().exists("TEMP/listener_is_alive"));
}

TEST_F(DutyPass, DiskIntervalHasAFloorOfAnHourAndMergesFollowTheirInterval) {
    // Ten minutes is below the floor, so the disk check still waits for sixty. The pass after 11
    // minutes proves it: the configured interval is over and nothing is forked.
    config.set("CONFIG", "CHECK_DISKSPACE_INTERVAL", "10");
    config.set("CONFIG", "WRITE_MERGE_INTERVAL", "30");
    pass();
    minutes(11);
    EXPECT_TRUE(forks_of(pass()).empty());
    minutes(20);   // 31 minutes: a merge
    EXPECT_EQ(forks_of(pass()), std::vector<std::string>{"AG_MERGE_FILES OS"});
    // The merge interval counts from the last merge, not from the first pass: 61 - 31 = 30
    // minutes, which is just enough.
    minutes(30);   // 61 minutes: the disk check and another merge
    EXPECT_EQ(forks_of(pass()), (std::vector<std::string>{"AG_CHECK_DISK_FREE_SPACE OS", "AG_MERGE_FILES OS"}));
}

TEST_F(DutyPass, CmListRequestGivesUpAfterFiveUnansweredPassesUntilTheListChanges) {
    config.set("CONFIG", "CMLIST", "SAP|OS|NEW");
    // Each call runs a whole duty pass, so the number of calls matters. The clock stands still
    // throughout, which shows that giving up depends on passes and not on time.
    auto requested = [&] {
        for (const auto& f : forks_of(pass()))
            if (f.rfind("AG_CMLIST", 0) == 0) return true;
        return false;
    };
    EXPECT_TRUE(requested());   // first pass
    int more = 0;
    // Eight passes are run although six requests are expected; the two silent ones at the end show
    // that the listener stopped asking.
    for (int i = 0; i < 8; ++i) more += requested() ? 1 : 0;
    EXPECT_EQ(more, 6);   // the pass that remembers the list, then five tries
    config.set("CONFIG", "CMLIST", "SAP|OS|NEW|NEWER");
    EXPECT_TRUE(requested());
    config.set("CONFIG", "CM_LIST_SENT2QRNS", "SAP|OS|NEW|NEWER");   // the server has it now
    EXPECT_FALSE(requested());
}

TEST_F(DutyPass, RoutedListenerWithoutConnectionDoesNotAskForTheList) {
    config.set("CONFIG", "PERSISTENT_CONNECTION", "Y");
    established = 0;
    EXPECT_TRUE(forks_of(pass()) ==
                (std::vector<std::string>{"AG_CHECK_DISK_FREE_SPACE OS", "AG_MERGE_FILES OS"}));
    // The flag is still set, so the first request is only put off until there is a connection.
    EXPECT_EQ(cm_first, 1);
}

// SAP is in the sent list and OK in the enabled list, so neither is tried. BAD is known to be
// refused and leaves CMLIST untried. NEW1 and NEW2 are tried in list order, and the result puts
// each in the enabled or the disabled list. GONE is no longer in CMLIST and drops out of the
// enabled list.
TEST_F(DutyPass, FipsFilterMovesNewModulesBetweenTheLists) {
    config.set("CONFIG", "CMLIST", "SAP|NEW1|NEW2|OK|BAD");
    config.set("CONFIG", "CM_LIST_SENT2QRNS", "SAP|GONE");
    config.set("CONFIG", "CM_LIST_FIPS_ENABLED", "OK|GONE");
    config.set("CONFIG", "CM_LIST_FIPS_DISABLED", "BAD");
    g.fips_ok = {"NEW1"};
    EXPECT_EQ(ag_main_Refresh_CMList_check_fips_on(), 1);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"fips NEW1 SET ON", "fips NEW2 SET ON"}));
    EXPECT_EQ(stored("CMLIST"), "SAP|NEW1|OK");
    EXPECT_EQ(stored("CM_LIST_FIPS_ENABLED"), "OK|NEW1");
    EXPECT_EQ(stored("CM_LIST_FIPS_DISABLED"), "BAD|NEW2");
}

// GONE was the only entry of the disabled list and is not in CMLIST any more. The key itself has
// to disappear, so the read at the end must not succeed.
TEST_F(DutyPass, FipsListThatEmptiesIsRemoved) {
    config.set("CONFIG", "CMLIST", "SAP");
    config.set("CONFIG", "CM_LIST_SENT2QRNS", "SAP|GONE");
    config.set("CONFIG", "CM_LIST_FIPS_DISABLED", "GONE");
    EXPECT_EQ(ag_main_Refresh_CMList_check_fips_on(), 1);
    GM_PARAM_clear();
    char value[GM_PARAM_GET_SIZE] = "";
    EXPECT_NE(GM_PARAM_get("CONFIG", "CM_LIST_FIPS_DISABLED", value), 1);
}

// Outside FIPS mode only the utility runs. In FIPS mode the filter comes first, so the refused NEW
// is out of CMLIST before the utility starts. The utility's result is handed on, and its failure
// does not bring NEW back.
TEST_F(DutyPass, CmListThreadRunsTheUtilityAndFiltersInFipsMode) {
    EXPECT_EQ(ag_main_refresh_cmlist_work(), 1);
    EXPECT_EQ(g.calls, std::vector<std::string>{"utility 1 QRNAGGETCM"});
    config.set("CONFIG", "FIPS_STATE", "ON");
    config.set("CONFIG", "CMLIST", "SAP|NEW");
    config.set("CONFIG", "CM_LIST_SENT2QRNS", "SAP");
    g.calls.clear();
    g.utility_rc = 2;
    EXPECT_EQ(ag_main_refresh_cmlist_work(), 2);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"fips NEW SET ON", "utility 1 QRNAGGETCM"}));
    EXPECT_EQ(stored("CMLIST"), "SAP");
}

// Two failures and then a success make three requests with two pauses between them, 2 x 5000 ms;
// nothing is slept after the success.
TEST_F(DutyPass, JavaServicesAreRetriedFiveSecondsApart) {
    g.http_failures = 2;
    EXPECT_EQ(ag_main_set_agj_services_work(), 1);
    EXPECT_EQ(g.calls.size(), 3u);
    EXPECT_EQ(g.calls[0], "http QRN.AGENT.JAVA.PORT POST /admin/services/set2default");
    EXPECT_EQ(clock->slept_ms(), 10000);
}

// ---------------------------------------------------------------- disk thread and CPU measurement

struct DiskCase {
    // Becomes part of the test name, so it must be unique and made of letters, digits or
    // underscores.
    const char* label;
    // Result of the disk check: 1 for enough space, 56 for below the warning amount, 2 for below
    // the minimum.
    int check_rc;
    const char* alert;   // nullptr: none
};

// Also used by plain TEST_F cases, which have no parameter; GetParam must not be called in code
// they share, such as measurements.
class DutyDisk : public DutyPass, public testing::WithParamInterface<DiskCase> {
protected:
    // The measurement lines written under MEASURE (not the files' column heads).
    std::vector<std::string> measurements() const {
        std::vector<std::string> lines;
        std::error_code ec;
        // With the error code argument a missing folder gives an empty result instead of an
        // exception.
        for (const auto& e : std::filesystem::directory_iterator(tap.dir().path() + "/MEASURE", ec)) {
            const std::string text = tap.dir().read("MEASURE/" + e.path().filename().string());
            for (std::size_t at = 0; at < text.size();) {
                std::size_t end = text.find('\n', at);
                // A last line without a line break still counts.
                if (end == std::string::npos) end = text.size();
                if (end > at && text.compare(at, 5, "date,") != 0) lines.push_back(text.substr(at, end - at));
                at = end + 1;
            }
        }
        return lines;
    }
};

// The disk check's result decides only the alert: in each case the CPU is sampled afterwards and
// the work returns 1.
TEST_P(DutyDisk, AlertsByTheFreeSpaceLeftThenMeasuresTheCpu) {
    const DiskCase& c = GetParam();
    tap.dir().write("MEASURE/keep", "");
    g.disk_rc = c.check_rc;
    EXPECT_EQ(ag_main_disk_check_work(), 1);
    EXPECT_EQ(g.calls, (std::vector<std::string>{"disk BACKUP", "sample cpu"}));
    if (c.alert == nullptr) {
        EXPECT_TRUE(g.alerts.empty());
    } else {
        EXPECT_EQ(g.alerts, std::vector<std::string>{c.alert});
    }
    EXPECT_EQ(measurements().size(), 1u);
}

// The closing 1 of the expected alerts is the in_thread argument added by the alert hook, not part
// of the message.
INSTANTIATE_TEST_SUITE_P(
    Cases, DutyDisk,
    testing::Values(DiskCase{"Enough", 1, nullptr},
                    DiskCase{"BelowWarning", 56,
                             "QRN_AGENT Low_disk_space_when_submit_job 301 W Disk space is below the recommended "
                             "amount. Clean up some disk space or lower the threshold MIN_FREE_SPACE_WARN 1"},
                    DiskCase{"BelowMinimum", 2,
                             "QRN_AGENT Low_disk_space_when_submit_job 301 S Disk space is below the minimum amount. "
                             "Clean up some disk space urgently or lower the threshold MIN_FREE_SPACE 1"}),
    [](const testing::TestParamInfo<DiskCase>& i) { return std::string(i.param.label); });

TEST_F(DutyDisk, CpuMeasurementSpansTheSamplingPeriod) {
    tap.dir().write("MEASURE/keep", "");
    EXPECT_EQ(ag_main_cpu_monitor(), 1);
    const auto lines = measurements();
    // Has to stop the test on failure, since lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    // Start and end of the sampling, 15 seconds apart on the fake clock, then the kind, one
    // measure of 42 % and the comment.
    EXPECT_NE(lines[0].find(",20231114,221320,20231114,221335,CPU,TOTAL,%,1,\"42.00\","), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[0].find("\"By ag_main_cpu_monitor()\""), std::string::npos) << lines[0];
}

TEST_F(DutyDisk, FailedCpuSamplingWritesNoMeasurement) {
    // The folder exists, so a missing measurement can only come from the failed sampling.
    tap.dir().write("MEASURE/keep", "");
    g.cpu = -1;
    EXPECT_EQ(ag_main_cpu_monitor(), 2);
    EXPECT_TRUE(measurements().empty());
}

TEST_F(DutyPass, MergeThreadEndsAtOnceWhileAnotherMergeRuns) {
    char name[512] = "";
    OS_IPC_create_upgrade_mutex_name("merge_files_thread", name, sizeof name);
    OS_IPC_MUTEX held{};
    // Holding the mutex here plays the part of the other merge.
    ASSERT_EQ(OS_IPC_mutex_create_new(&held, name), 1);
    EXPECT_EQ(ag_main_merge_files_work(), 2);
    EXPECT_TRUE(tap.contains("Only one merge request is allowed to run"));
    // Must be released before the second call, which would otherwise end with 2 again and never
    // reach the file list.
    OS_IPC_mutex_close(held);
    config.set("CONFIG", "FILE_LIST_MERGE", "");
    EXPECT_EQ(ag_main_merge_files_work(), 1);
    EXPECT_TRUE(tap.contains("Files to merge list is empty"));
}

}  // namespace
