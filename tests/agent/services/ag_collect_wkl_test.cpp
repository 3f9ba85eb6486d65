// The WK thread's cycles on the fake clock: what is reported when (first report, strict crossings,
// heartbeats, resends of failed reports up to ten), the slowdown while the sampler fails with one
// alert per run of failures, the end when reporting is switched off, and the duty's thread start.
#include "runtime/agent/services/ag_collect.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_proc.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// What the hooks read and write during a test. It is a global because the hook lambdas capture
// nothing, and the fixture's constructor replaces it with a fresh one.
struct Script {
    std::vector<int> usages;   // per cycle; a negative value is a failed sampling
    std::size_t next = 0;
    int report_rc = 1;
    std::vector<int> reports;
    std::vector<std::string> alerts;
    std::vector<std::string> forks;
    int running = 0;
};
Script g;

class Workload : public testing::Test {
protected:
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    testsupport::ConfigTables config{tap.dir()};
    // The cycle's memory from one call to the next. It lives as long as the test, so several calls
    // of run() continue one thread's history, and a new test begins with a first report.
    AG_COLLECT_WKL_STATE state;

    Workload() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        // The threshold in percent that the crossings are measured against. Reporting is on as
        // long as it is set; the value 0 switches it off.
        config.set("CONFIG", "WKL_NODEID_CPU_UPDATE", "80");
        g = Script{};
        AG_COLLECT_WKL_HOOKS h{};
        h.sample = [](int* value, char* message, int size) {
            // Beyond the end of the list the usage is 10. The position moves on for a failed
            // sampling too, so the entries stay in step with the cycles.
            const int u = g.next < g.usages.size() ? g.usages[g.next] : 10;
            ++g.next;
            if (u < 0) {
                std::snprintf(message, size, "cannot read the CPU times");
                return 2;
            }
            *value = u;
            return 1;
        };
        h.report = [](int usage) {
            // The report is noted before its result is returned, so g.reports counts attempts,
            // failed ones included. The resend test depends on this.
            g.reports.push_back(usage);
            return g.report_rc;
        };
        h.alert = [](const char* c, const char* sub, int id, const char* sev, const char* text, int thread) {
            g.alerts.push_back(std::string(c) + " " + sub + " " + std::to_string(id) + " " + sev + " " + text +
                               " " + std::to_string(thread));
            return 1;
        };
        h.fork = [](const void*, OS_PROC_thread_fn, const char* name) {
            g.forks.push_back(name);
            return 1;
        };
        h.is_running = [](int) { return g.running; };
        AG_COLLECT_set_wkl_hooks_for_test(&h);
    }
    ~Workload() override {
        AG_COLLECT_set_wkl_hooks_for_test(nullptr);
        OS_PROC_set_prod_dir("");
    }
    // Runs cycles over the usages; the reports they made.
    std::vector<int> run(const std::vector<int>& usages) {
        g.usages = usages;
        g.next = 0;
        g.reports.clear();
        // A cycle returns true as long as the thread is to go on. The state is not reset here,
        // only the script's usages and reports.
        for (std::size_t i = 0; i < usages.size(); ++i) EXPECT_TRUE(ag_collect_workload_cycle(&state));
        return g.reports;
    }
};

struct CrossCase {
    const char* label;
    int usage, old_usage, threshold, changed;
};

class WorkloadCrossing : public testing::TestWithParam<CrossCase> {};

// The new usage has to be past the threshold, not on it: from 50 to 80 with a threshold of 80 is
// no crossing. The old usage may be on it, so the step from 80 to 81 counts.
TEST_P(WorkloadCrossing, OnlyAStrictCrossingCounts) {
    const CrossCase& c = GetParam();
    EXPECT_EQ(ag_collect_changedUsage(c.usage, c.old_usage, c.threshold), c.changed);
}

INSTANTIATE_TEST_SUITE_P(Cases, WorkloadCrossing,
                         testing::Values(CrossCase{"UpAcross", 81, 50, 80, 1}, CrossCase{"DownAcross", 79, 90, 80, 1},
                                         CrossCase{"UpToTheThreshold", 80, 50, 80, 0},
                                         CrossCase{"DownToTheThreshold", 80, 90, 80, 0},
                                         CrossCase{"StaysAbove", 95, 90, 80, 0},
                                         CrossCase{"FromTheThresholdUp", 81, 80, 80, 1}),
                         [](const testing::TestParamInfo<CrossCase>& i) { return std::string(i.param.label); });

TEST_F(Workload, FirstReportThenCrossingsAndHeartbeats) {
    // First report; the next cycle has no crossing and sends the first heartbeat.
    EXPECT_EQ(run({50, 50}), (std::vector<int>{50, 50}));
    // From 50 to 60 nothing is crossed, 85 goes above 80 and is reported, the second 85 stays
    // above, and 70 goes back below and is reported.
    EXPECT_EQ(run({60, 85, 85, 70}), (std::vector<int>{85, 70}));   // two crossings, nothing else
    EXPECT_EQ(clock->slept_ms(), 6 * 30 * 1000);
    // After fifteen minutes an unchanged usage of 70 is sent again, though nothing was crossed.
    clock->advance_ms(15 * 60 * 1000);
    EXPECT_EQ(run({70}), std::vector<int>{70});   // heartbeat
}

TEST_F(Workload, AThresholdChangeReportsOnTheNextCycle) {
    run({50, 50});
    // Going from 50 to 45 crosses neither 80 nor 40, so the report can only come from the changed
    // threshold. The cycle therefore has to read the setting anew.
    config.set("CONFIG", "WKL_NODEID_CPU_UPDATE", "40");
    EXPECT_EQ(run({45}), std::vector<int>{45});
}

TEST_F(Workload, FailedReportsAreResentTenTimesThenOnlyCrossingsAndHeartbeats) {
    g.report_rc = 2;
    // All eleven cycles see the same usage of 50, so no crossing can account for a report. The
    // twelfth cycle would be an eleventh resend, and that one must not be made.
    EXPECT_EQ(run(std::vector<int>(11, 50)).size(), 11u);   // the first and ten resends
    EXPECT_EQ(run({50, 50}).size(), 1u);                    // a heartbeat, the clock not moved since
    EXPECT_EQ(run({90}).size(), 1u);                         // a crossing
}

TEST_F(Workload, SamplingFailuresSlowTheThreadDownAndAlertOncePerRun) {
    config.set("CONFIG", "WKL_SLEEP_INTERVAL", "-1");   // counts as 30
    run(std::vector<int>(5, -1));
    EXPECT_EQ(clock->slept_ms(), 5 * 30 * 1000);
    // The factor doubles after five failures in a row. The first five cycles still sleep 30
    // seconds each, the next five 60, and the factor is then 4.
    EXPECT_EQ(state.slowdown, 2);
    run(std::vector<int>(5, -1));
    EXPECT_EQ(clock->slept_ms(), 5 * 30 * 1000 + 5 * 60 * 1000);
    EXPECT_EQ(state.slowdown, 4);
    // Ten failures in a row have given a single alert, which carries the sampler's message as its
    // text.
    EXPECT_EQ(g.alerts, std::vector<std::string>{
                            "QRN_AGENT Workload_CPU_restriction 201 E cannot read the CPU times 0"});
    run({50});   // a success: back to 30 from the following cycle
    EXPECT_EQ(state.slowdown, 1);
    run({-1});
    EXPECT_EQ(g.alerts.size(), 2u);   // a new run of failures
    // With the one before, these are 61 failures in a row. The factor reaches 64 after thirty of
    // them and stays there, so the pauses stop growing.
    for (int i = 0; i < 60; ++i) run({-1});
    EXPECT_EQ(state.slowdown, 64);
}

TEST_F(Workload, SwitchedOffTheThreadEndsAndTheDutyStartsNothing) {
    config.set("CONFIG", "WKL_NODEID_CPU_UPDATE", "0");
    // A false result tells the thread to end. The duty looks at the same setting, so it does not
    // start the thread again afterwards.
    EXPECT_FALSE(ag_collect_workload_cycle(&state));
    AG_COLLECT_workload();
    EXPECT_TRUE(g.forks.empty());
    EXPECT_TRUE(tap.contains("Metrics collection is OFF"));
}

// ---------------------------------------------------------------- the report on the wire

namespace wire = testsupport::sched_wire;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;

// Records of protocol version 13, as the server writes them.
std::string gnrldta(const std::string& subject, int count) {
    // The count goes with the records that follow: the report says 1 and has one parameter record
    // after it, the confirming answer says 0 and has none.
    return wire::record(32, wire::var(subject, 2) + wire::number(count, 3));
}
std::string general_param(const std::string& name, const std::string& value) {
    return wire::record(28, wire::var(name, 4) + wire::var(value, 4));
}

struct ReportCase {
    const char* label;
    std::vector<SchedStep> answer;   // after the read of the report
    bool confirmed;
};

// Sets no workload hooks, since here the real report function talks to a server double. The
// configuration points it to this machine without SSL.
class WorkloadReport : public testing::TestWithParam<ReportCase> {
protected:
    testsupport::ScopedFakeClock clock;
    testsupport::TraceTap tap;
    testsupport::ConfigTables config{tap.dir()};

    WorkloadReport() {
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        config.set("CONFIG", "COMMOPT", "SSL=N");
        config.set("CONFIG", "UTTIMEOUT", "10");
        config.set("CONFIG", "PROTOCOL_VERSION", "13");
        config.set("CONFIG", "LOGICAL_AGENT_NAME", "agentA");
        config.set("CONFIG", "JAVA_AR", "N");
        config.set("CONFIG", "QRNSHOST", "127.0.0.1");
        config.set("CONFIG", "COMMRETCNT", "1");
        AG_dsect_get_config_dsect_version(1);
        AG_DSECT_fix_seq("");
    }
    ~WorkloadReport() override { OS_PROC_set_prod_dir(""); }
};

TEST_P(WorkloadReport, SendsTheUsageAndWaitsForTheConfirmation) {
    const ReportCase& c = GetParam();
    // The double first reads the report and then plays the answer of the case.
    std::vector<SchedStep> script{SchedStep::read()};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    SchedServerDouble server(script);
    // The port is known once the double exists, so this setting cannot be made in the constructor
    // with the others.
    config.set("CONFIG", "UTCMNDATA", server.port_text());
    const int rc = AG_COLLECT_report_wkl_cpu_to_server(42);
    // Only 1 means confirmed. The trace line about the failed sending must appear in exactly the
    // other cases.
    EXPECT_EQ(rc == 1, c.confirmed) << rc;
    EXPECT_EQ(tap.contains("Failed sending WORKLOAD dsect to Server, or couldn't get confirmation"), !c.confirmed);
    server.join();
    const auto got = server.received();
    // The report arrives once in every case, so an error answer or a closed connection does not
    // make this call send it again.
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].appid, "CM");
    EXPECT_EQ(got[0].sid, "Q ");
    EXPECT_EQ(got[0].mid, "D");
    EXPECT_EQ(got[0].version, "13");
    EXPECT_EQ(got[0].last, "T");
    EXPECT_EQ(got[0].seq, 1);
    ASSERT_EQ(got[0].records.size(), 2u);
    EXPECT_EQ(got[0].records[0].second, gnrldta("WORKLOAD", 1));
    EXPECT_EQ(got[0].records[1].second, general_param("WKL_CURR_CPU_USAGE", "42"));
}

// An answer with an error and a connection closed without an answer both count as not confirmed,
// although the server did receive the report.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkloadReport,
    testing::Values(ReportCase{"Confirmed", {SchedStep::answer({gnrldta("WORKLOAD", 0)})}, true},
                    ReportCase{"ErrorAnswer", {SchedStep::error(17, "busy")}, false},
                    ReportCase{"ClosedWithoutAnswer", {SchedStep::close()}, false}),
    [](const testing::TestParamInfo<ReportCase>& i) { return std::string(i.param.label); });

TEST_F(Workload, TheDutyStartsTheThreadOnlyWhenItIsNotRunning) {
    AG_COLLECT_workload();
    EXPECT_EQ(g.forks, std::vector<std::string>{"AG_COLLECT_workload_thread"});
    // From here the hook says that the thread runs, so the second call of the duty must leave the
    // count at one.
    g.running = 1;
    AG_COLLECT_workload();
    EXPECT_EQ(g.forks.size(), 1u);
}

}  // namespace
