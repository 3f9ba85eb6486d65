// The STATISTICS verb through ULVAPI_JOB_ACTION: event jobs and the archiving detector from the
// procid file alone; ordinary, batch-input, InfoPackage and process-chain runs with the result
// attributes, the job output they gather (job log, spool, PDF notes, execution facts, steps and
// variants), the size limit, the run-duration note, a failed submission, failed children, and
// the version object the verb takes, opens and closes.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "runtime/core/gm_time.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/output_fake.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace {

using sapmodtest::output_script;
using sapmodtest::Row;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The fake clock stands at this moment for a whole test. START_TIME lies 60 seconds earlier, so a
// run measured against the clock shows an ELAPSEDTIME of 6000, which is 60 seconds in hundredths.
constexpr std::int64_t kStatsNow = 1765620000;
constexpr const char* kJobLog =
    "   Date      Time     Class  No.   Message\n--------------------+------------+--------\n"
    "2026/12/13 10:00:00 | 00     516 | Job started\n";

// Formats in local time. The result is the same on each machine only because the fixture pins the
// zone to UTC, so call it while a JobStats object exists.
std::string stamp(std::int64_t t) {
    char text[32] = "";
    GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, t, text);
    return text;
}

// Common ground of the suites below: run() lays down the procid file and the request, a test then
// adjusts output_script(), and stats() calls the verb. The script also records in asked what the
// verb requested, which lets a test prove that something was not requested.
class JobStats : public ::testing::Test {
protected:
    // The body runs after the members are built, so these settings go on top of what the agent
    // directory and the output fake start with.
    JobStats() {
        agent.sap("JOBLOGREAD", "Y");
        // The one row that becomes the last line of kJobLog: ENTERDATE 20261213 and ENTERTIME
        // 100000 are printed as 2026/12/13 10:00:00. Change both together, because several tests
        // compare the text exactly.
        output_script().joblog = {{{"MSGID", "00"}, {"MSGNO", "516"}, {"TEXT", "Job started"},
                                   {"ENTERTIME", "100000"}, {"ENTERDATE", "20261213"}}};
    }
    // A failing test can leave a version object in the host's slot. It is closed here, while the
    // host, the fake and the agent directory still exist, since members are destroyed only after
    // this body.
    ~JobStats() override {
        auto* held = static_cast<Kestrio*>(host.get()->UserData);
        ULVError quiet{};
        BE_ENV_close(&held, &quiet);
    }

    // The run: its procid keys and the request's job mode, account and start.
    void run(const std::string& mode, Pairs keys = {}, const std::string& account = "XBP30ACC") {
        // The mode is written both to the procid file and to the request. Keys given by the test
        // follow the fixed ones as plain "KEY value" lines. The file is written anew on each call,
        // while the request keeps adding to the same object, so a test calls this once.
        std::string text = "SAPR3-JOB_MODE " + mode + "\nEXTERNAL_USER_NAME SUBMITTER\n";
        for (const auto& k : keys) text += k.first + " " + k.second + "\n";
        agent.dir().write(procid_file(), text);
        request.job("0000T", "1")
            .add("SAPR3-JOB_MODE", mode)
            .add("SAPR3-ACCOUNT", account)
            .add("START_TIME", stamp(kStatsNow - 60));
    }
    // The agent builds the name with backslashes, but the directory helper is addressed with
    // forward slashes, hence the conversion.
    static std::string procid_file() {
        std::string name = testsupport::SapAgentDir::procid_name("0000T", "1");
        for (char& c : name)
            if (c == '\\') c = '/';
        return name;
    }
    // A test may call this repeatedly after changing the script. The request, the procid file, out
    // and err are shared by the calls, so values are checked before the next call.
    int stats() { return ULVAPI_JOB_ACTION(host.get(), "STATISTICS", request.get(), out.get(), &err); }
    std::string output() const { return agent.job_output("0000T", "1"); }
    // Looks the key up with the agent's own reader, so it sees what later verbs would see. A
    // failed lookup gives "<absent>", which keeps a missing key apart from one stored with an
    // empty value. The buffer holds the 2048 characters asked for plus the terminator.
    std::string procid(const std::string& key) {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_procid_name(path, "0000T", "1");
        char value[2049] = "";
        ULVError quiet{};
        return BE_COMMON_get_data_from_file(path, key.c_str(), 2048, value, &quiet) == 0 ? value : "<absent>";
    }
    // Joins the five result attributes in a fixed order, each followed by a bar. "N|8|No
    // profile|0|6000|" therefore reads as status N, code 8, the message, CPU 0 and 60 seconds
    // elapsed.
    std::string results() {
        std::string r;
        for (const char* k : {"EXITSTATUS", "EXITCODE", "EXITMSG", "CPUUSED", "ELAPSEDTIME"})
            r += out.value(k) + "|";
        return r;
    }

    // Zone and clock are declared first, so they are in force before the other members are built
    // and are restored only after those are gone.
    testsupport::ScopedTZ tz{"UTC"};
    testsupport::ScopedFakeClock clock{kStatsNow};
    testsupport::SapAgentDir agent;
    sapmodtest::ScopedOutputFake fake;
    testsupport::HostConnection host;
    RequestAttrs request;
    OutputAttrs out{OutputAttrs::stats_rooms("", "11111111")};
    ULVError err{};
};

// ---- Runs without an SAP job

struct EventCase {
    const char* name;
    const char* mode;
    // Extra lines for the procid file, beyond the mode and user name that run() writes.
    Pairs keys;
    // Expected value of results(), with its closing bar.
    const char* results;
};

class JobStatsEvents : public JobStats, public ::testing::WithParamInterface<EventCase> {};

TEST_P(JobStatsEvents, ResultsFromTheProcidFile) {
    run(GetParam().mode, GetParam().keys);
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(results(), GetParam().results);
    EXPECT_EQ(out.value("END_TIME"), stamp(kStatsNow));
    // Opening a version object would itself leave "made" in this list, so an empty list shows that
    // not even the object was created.
    EXPECT_EQ(output_script().asked, std::vector<std::string>{});
}

// The exit code from the file decides the status: 0 gives Y and 8 gives N. A run that left no keys
// counts as failed with code 1. The detector is answered as completed even with EXITSTATUS N in
// its file, and its CPU time is the text Unknown. All four have END_TIME equal to the clock, 60
// seconds after START_TIME.
INSTANTIATE_TEST_SUITE_P(
    Table, JobStatsEvents,
    ::testing::Values(
        EventCase{"TriggerRaised", "EVENT_TRIGGER", {{"EXITCODE", "0"}, {"EXITMSG", "Event raised"}},
                  "Y|0|Event raised|0|6000|"},
        EventCase{"WatcherWithoutKeys", "EVENT_WATCHER", {}, "N|1|N|0|6000|"},
        EventCase{"ProfileFailed", "MANAGE_SAP_PROFILE", {{"EXITCODE", "8"}, {"EXITMSG", "No profile"}},
                  "N|8|No profile|0|6000|"},
        EventCase{"Detector", "DA_DETECTOR", {{"EXITSTATUS", "N"}}, "Y|0|Job Completed|Unknown|6000|"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobStats, TheDetectorNeedsItsStartTime) {
    // File and request are built by hand because run() would add the START_TIME whose absence is
    // the point here.
    agent.dir().write(procid_file(), "SAPR3-JOB_MODE DA_DETECTOR\nEXITSTATUS N\n");
    request.job("0000T", "1").add("SAPR3-JOB_MODE", "DA_DETECTOR").add("SAPR3-ACCOUNT", "XBP30ACC");
    EXPECT_EQ(stats(), 1);
    EXPECT_STREQ(err.text, "the attribute 'START_TIME' is mandatory");
    EXPECT_EQ(out.value("EXITSTATUS"), "N");
}

TEST_F(JobStats, ARunOverItsDaysLimitGetsOnlyTheNote) {
    // The job name and count are present, so this would otherwise be an ordinary run.
    // FAIL_DAYS_LIMIT takes precedence: nothing is requested from SAP, and code, message and
    // elapsed time stay at 0, empty and 0.
    run("CREATE", {{"FAIL_DAYS_LIMIT", "14"}, {"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "11111111"}});
    ASSERT_EQ(stats(), 0);
    EXPECT_NE(output().find("Job passed max days limit 14"), std::string::npos) << output();
    EXPECT_EQ(results(), "N|0||0|0|");
    // SYSOUTSIZE must match the output file in bytes, including the note that was just added to
    // it.
    EXPECT_EQ(out.value("SYSOUTSIZE"), std::to_string(output().size()));
    EXPECT_EQ(output_script().asked, std::vector<std::string>{});
}

TEST_F(JobStats, AFailedSubmissionReportsItsMessage) {
    // The message is split at its first word: E123 becomes EXITCODE and the remaining text goes to
    // the job output, while EXITMSG gets a fixed sentence. With no SAP times to use, the elapsed
    // time runs from START_TIME to the clock.
    run("CREATE", {{"SUBMISSION_FAILURE", "Y"}, {"SUBMISSION_ERROR_MESSAGE", "E123 Program ZREP not found"}});
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(results(), "N|E123|Job failed to submit|0|6000|");
    EXPECT_NE(output().find("Program ZREP not found"), std::string::npos) << output();
    EXPECT_EQ(out.value("SYSOUTSIZE"), std::to_string(output().size()));
    EXPECT_EQ(output_script().asked, std::vector<std::string>{});
}

// ---- Ordinary runs

const Pairs kJob{{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "11111111"}};

TEST_F(JobStats, AFinishedJobGathersItsOutput) {
    run("CREATE", kJob);
    request.add("SAPR3-SPOOL", "*SYSOUT");
    output_script().steps = {{{"PROGRAM", "RSPARAM"}, {"TYP", "A"}, {"PARAMETER", ""}}};
    // The second spool request has a page count that is not a number. It must be passed over
    // without failing the verb, so only 4711 appears in the output and in the recorded calls.
    output_script().spool_requests[1] = {{{"SPOOLID", "4711"}, {"SPOPAGES", "2"}}, {{"SPOOLID", "9"}, {"SPOPAGES", "x"}}};
    ASSERT_EQ(stats(), 0) << err.text;
    // The elapsed time now comes from SAP's own start and end, 10:00:00 to 10:01:30: 90 seconds,
    // shown as 9000. The fake clock plays no part in it.
    EXPECT_EQ(results(), "Y|0|Job Completed|0|9000|");
    EXPECT_EQ(out.value("END_TIME"), "20261213100130");
    // The whole file is compared, which also fixes the order of its parts: job log, spool lists,
    // then the execution facts.
    EXPECT_EQ(output(), std::string(kJobLog) +
                            "\nSpool 4711 for step 01\n------------------------\nspool 4711 page 1 line 1\n"
                            "spool 4711 page 2 line 1\n"
                            "\nExecution Server : sapapp01\nSAP Client       : 300\n\nSystem ID        : X30\n");
    EXPECT_EQ(out.value("SYSOUTSIZE"), std::to_string(output().size()));
    // The order matters: the definition is read before any output is fetched, and the job is read
    // for its steps before their spool. Both pages of 4711 arrive in one chunk, 1-2.
    EXPECT_EQ(output_script().asked,
              (std::vector<std::string>{"made", "definition NIGHTLY/11111111 0", "joblog NIGHTLY/11111111",
                                        "job_read 1", "chunk 1 4711 1-2"}));
    // The object the verb opened is gone, and so is the slot's.
    EXPECT_EQ(output_script().alive, 0);
    EXPECT_EQ(host.get()->UserData, nullptr);
    const auto trace = agent.job_trace("0000T", "1");
    EXPECT_NE(std::find(trace.begin(), trace.end(),
                        "Job started on SAP at '2026/12/13 10:00:00' and ended at '2026/12/13 10:01:30'"),
              trace.end());
}

struct EndCase {
    const char* name;
    // Status letter the scripted job definition answers with.
    char status;
    // Procid keys added after the job name and count.
    Pairs extra;
    const char* results;
};

class JobStatsEnds : public JobStats, public ::testing::WithParamInterface<EndCase> {};

TEST_P(JobStatsEnds, HowItEnded) {
    Pairs keys = kJob;
    keys.insert(keys.end(), GetParam().extra.begin(), GetParam().extra.end());
    run("RUN_ORG", keys);
    output_script().status = GetParam().status;
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(results(), GetParam().results);
}

// F gives Y with code 0, and A gives N with code 1. An aborted job shows "Job Canceled" unless the
// procid file holds a JOB_ERROR_MESSAGE, which then replaces that text.
INSTANTIATE_TEST_SUITE_P(
    Table, JobStatsEnds,
    ::testing::Values(EndCase{"Finished", 'F', {}, "Y|0|Job Completed|0|9000|"},
                      EndCase{"Aborted", 'A', {}, "N|1|Job Canceled|0|9000|"},
                      EndCase{"AbortedWithItsMessage", 'A', {{"JOB_ERROR_MESSAGE", "Step 2 dumped"}},
                              "N|1|Step 2 dumped|0|9000|"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobStats, ElapsedTimeOverMidnight) {
    run("CREATE", kJob);
    // From 23:59:00 to 00:01:30 on the next day is 150 seconds, so 15000. Using the times without
    // their dates would give a negative span.
    output_script().start = "20261213235900";
    output_script().end = "20261214000130";
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("ELAPSEDTIME"), "15000");
}

TEST_F(JobStats, AnUnreadableDefinitionAsksTheStatus) {
    run("CREATE", kJob);
    // A failed definition call does not fail the verb. Its error text goes to the job output, and
    // the exit status is taken from the separate status call, answered here with F.
    output_script().definition_rc = 3;
    output_script().job_status = "F";
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "Y");
    EXPECT_NE(output().find("job definition failed"), std::string::npos) << output();
    EXPECT_NE(std::find(output_script().asked.begin(), output_script().asked.end(), "status NIGHTLY"),
              output_script().asked.end());
}

struct StatsLimitCase {
    const char* name;
    const char* value;   // nullptr: no key
    // Return code expected from the verb.
    int rc;
    // Whether the job log should reach the output. It is not looked at when rc is nonzero, because
    // the test body returns before that check.
    bool job_log;
};

class JobStatsLimit : public JobStats, public ::testing::WithParamInterface<StatsLimitCase> {};

TEST_P(JobStatsLimit, LogSpoolMax) {
    // A null value leaves the key alone, while an empty string writes the key with no value. The
    // two are different cases with different outcomes.
    if (GetParam().value != nullptr) agent.sap("LOG_SPOOL_MAX", GetParam().value);
    run("CREATE", kJob);
    request.add("SAPR3-SPOOL", "*SYSOUT");
    output_script().spool_sizes = {"50"};
    EXPECT_EQ(stats(), GetParam().rc);
    if (GetParam().rc != 0) return;
    const std::string text = output();
    // Each check compares two booleans, so it demands the text when it is expected and forbids it
    // otherwise. With a limit of 0, both notes take the place of the log and the spool.
    EXPECT_EQ(text.find("Job started") != std::string::npos, GetParam().job_log) << text;
    EXPECT_EQ(text.find("Job log is bigger than '0' bytes, ignoring joblog.\n") != std::string::npos,
              !GetParam().job_log);
    EXPECT_EQ(text.find("Spool list is bigger than '0' bytes, ignoring Spool list.\n") != std::string::npos,
              !GetParam().job_log);
}

// Only 0 shuts the output off. A negative or missing limit lets it through, as does 3000, but a
// key that is present must hold a number: empty and "ten" both make the verb return 1.
INSTANTIATE_TEST_SUITE_P(Table, JobStatsLimit,
                         ::testing::Values(StatsLimitCase{"Zero", "0", 0, false}, StatsLimitCase{"Negative", "-1", 0, true},
                                           StatsLimitCase{"Missing", nullptr, 0, true},
                                           StatsLimitCase{"Empty", "", 1, false},
                                           StatsLimitCase{"NotANumber", "ten", 1, false},
                                           StatsLimitCase{"LargerThanAnInt", "3000", 0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobStats, AJobLogIntoANamedFile) {
    run("CREATE", kJob);
    request.add("SAPR3-OVERRIDE_JOBLOG_DEFAULT", "X").add("SAPR3-JOBLOG", "LOGS\\job.log");
    // Puts the LOGS folder in place before the verb writes its file there.
    agent.dir().write("LOGS/keep", "");
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(agent.dir().read("LOGS/job.log"), kJobLog);
    // Position 0 means the note opens the output, where the log itself would otherwise stand. The
    // log must be in the named file alone.
    EXPECT_EQ(output().find("User requested to copy Job Log to the file: LOGS\\job.log\n"), 0u) << output();
    EXPECT_EQ(output().find("Job started"), std::string::npos);
}

TEST_F(JobStats, SpoolAsPdf) {
    run("CREATE", kJob);
    request.add("SAPR3-SPOOL", "*SYSOUT").add("SAPR3-SPOOL_AS_PDF", "Y");
    output_script().steps = {{{"PROGRAM", "RSPARAM"}, {"TYP", "A"}}};
    // One list on each side of the PDF limit of 100 pages that the note below mentions: 150 pages
    // and 1 page.
    output_script().spool_requests[1] = {{{"SPOOLID", "4711"}, {"SPOPAGES", "150"}},
                                         {{"SPOOLID", "4712"}, {"SPOPAGES", "1"}}};
    ASSERT_EQ(stats(), 0) << err.text;
    const std::string text = output();
    // The limit concerns the PDF form only, so all 150 pages are still copied as text.
    EXPECT_EQ(sapmodtest::count_of(text, "spool 4711 page "), 150);
    EXPECT_NE(text.find("\nSpool number '4711' has more than 100 pages (150), it will not be downloaded in PDF "
                        "format.\n"),
              std::string::npos);
    const auto& asked = output_script().asked;
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "pdf 4712 1"), 1);
    EXPECT_EQ(std::count(asked.begin(), asked.end(), "pdf 4711 1"), 0);
}

TEST_F(JobStats, SpoolByStepBeforeXbp3) {
    // With this account the spool is fetched per step and not per spool request, so the scripted
    // text sits in spool, keyed by step number.
    run("CREATE", kJob, "XBP20ACC");
    request.add("SAPR3-SPOOL", "LISTS\\spool.txt");
    agent.dir().write("LISTS/keep", "");
    output_script().steps = {{{"PROGRAM", "A"}}, {{"PROGRAM", "B"}}};
    // Step 1 has no spool text, and the expected file shows that such a step gets no heading
    // either.
    output_script().spool[2] = {"second step"};
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(agent.dir().read("LISTS/spool.txt"), "\nSpool for step 02:\n------------------\nsecond step\n");
    EXPECT_NE(output().find("User requested to copy Spool to the file: LISTS\\spool.txt\n"), std::string::npos);
}

struct InfoCase {
    const char* name;
    const char* value;   // APPEND_ADD_INFO_TO_SYSOUT, nullptr none
    // Whether the line with the SAP client should appear among the execution facts.
    bool client_line;
};

class JobStatsInfo : public JobStats, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(JobStatsInfo, AdditionalInformation) {
    if (GetParam().value != nullptr) agent.sap("APPEND_ADD_INFO_TO_SYSOUT", GetParam().value);
    run("CREATE", kJob);
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(output().find("SAP Client       : 300") != std::string::npos, GetParam().client_line);
}

// A missing key counts as Y, but a key that is present and empty counts as no.
INSTANTIATE_TEST_SUITE_P(Table, JobStatsInfo,
                         ::testing::Values(InfoCase{"Missing", nullptr, true}, InfoCase{"Yes", "Y", true},
                                           InfoCase{"No", "N", false}, InfoCase{"Empty", "", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobStats, StepsAndTheirVariants) {
    agent.sap("APPEND_VAR_INFO_TO_SYSOUT", "Y");
    // Turns the execution facts off so that the exact comparison ends with the steps.
    agent.sap("APPEND_ADD_INFO_TO_SYSOUT", "N");
    run("CREATE", kJob);
    // Three kinds of step: an ABAP program with a variant, an external program whose PARAMETER
    // holds arguments, and an ABAP program with no variant, for which no variant lines are
    // printed.
    output_script().steps = {{{"PROGRAM", "RSPARAM"}, {"TYP", "A"}, {"PARAMETER", "VAR1"}},
                             {{"PROGRAM", "/bin/ls"}, {"TYP", "X"}, {"PARAMETER", "-l"}},
                             {{"PROGRAM", "RSOTHER"}, {"TYP", "A"}, {"PARAMETER", ""}}};
    // A row of kind P prints as name=low value, here P_DATE=20261213. A row of kind S prints sign,
    // option and range, here S_USER=I,BT,A => M.
    output_script().variants["VAR1"] = {{{"SELNAME", "P_DATE"}, {"KIND", "P"}, {"LOW", "20261213"}},
                                        {{"SELNAME", "S_USER"}, {"KIND", "S"}, {"SIGN", "I"}, {"OPTION", "BT"},
                                         {"LOW", "A"}, {"HIGH", "M"}}};
    ASSERT_EQ(stats(), 0) << err.text;
    const std::string rule = "+------------------------------------------------";
    EXPECT_EQ(output(), std::string(kJobLog) + "\n" + rule + "\n|   Steps Details\n" + rule + "\n" +
                            "|Step         : 1\n|Program      : RSPARAM\n|Type         : ABAP\n"
                            "|Variant      : VAR1\n|\n|Variant parameters:\n"
                            "|Parameter   1: P_DATE=20261213\n|Parameter   2: S_USER=I,BT,A => M\n" +
                            rule + "\n|Step         : 2\n|Program      : /bin/ls\n|Type         : Ext. Program\n"
                            "Unable to get variant parameters" +
                            rule + "\n|Step         : 3\n|Program      : RSOTHER\n|Type         : ABAP\n" + rule +
                            "\n");
}

TEST_F(JobStats, AVariantThatCannotBeShown) {
    agent.sap("APPEND_VAR_INFO_TO_SYSOUT", "Y");
    run("CREATE", kJob);
    output_script().steps = {{{"PROGRAM", "RSPARAM"}, {"TYP", "A"}, {"PARAMETER", "VAR1"}}};
    output_script().variant_rc = 1;
    // The code behind the failed variant call decides what happens. With 34 the error text takes
    // the place of the parameters and the verb succeeds; with 5, set further down, the same
    // failure makes the verb return 1.
    output_script().variant_code = 34;
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_NE(output().find("|Variant parameters:\nvariant VAR1 unreadable+---"), std::string::npos) << output();
    output_script().variant_code = 5;
    EXPECT_EQ(stats(), 1);
}

// ---- Batch input, InfoPackages and process chains

TEST_F(JobStats, ABatchInputSession) {
    run("BATCHINPUT", {{"JOBNAME", "SESS_A"}, {"JOBCOUNT", "11111111"}, {"SAPR3-BI_QID", "Q1"}});
    output_script().sessions["SESS_A"] = "F";
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "Y");
    // An empty state makes the session unknown. That is an answer and not an error: the verb still
    // returns 0, reports N and notes the reason in the output.
    output_script().sessions["SESS_A"] = "";
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "N");
    EXPECT_NE(output().find("session SESS_A unknown"), std::string::npos);
}

TEST_F(JobStats, ABatchInputGroup) {
    run("BATCHINPUT", {{"JOBNAME", "GROUP"}, {"JOBCOUNT", "BI_GROUP"}});
    const std::string group = "[S1]\nQID Q1\nSESSIONNAME A\n[S2]\nQID Q2\nSESSIONNAME B\n[S3]\nQID Q3\nSESSIONNAME C\n";
    // The group's sessions are listed in a status file named from the job count, the order number
    // and the run number in two digits: BI_GROUP, 0000T and 01.
    agent.dir().write("TEMP/BI_GROUP_0000T_01.sts", group);
    output_script().sessions = {{"A", "F"}, {"B", "F"}, {"C", "F"}};
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "Y");
    // One session that is not finished is enough to turn the whole group to N, although A and C
    // still answer F.
    output_script().sessions["B"] = "R";
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "N");
    const std::string saved = agent.dir().read("TEMP/BI_GROUP_0000T_01.sts");
    // Each session's letter of the last pass, stored in its section.
    EXPECT_TRUE(std::regex_search(saved, std::regex("\\[S1\\][^[]*STATUS +F\n"))) << saved;
    // The pattern [^[]* cannot run past the next opening bracket, so the letter has to stand in
    // this session's own section.
    EXPECT_TRUE(std::regex_search(saved, std::regex("\\[S2\\][^[]*STATUS +R\n"))) << saved;
    EXPECT_TRUE(std::regex_search(saved, std::regex("\\[S3\\][^[]*STATUS +F\n"))) << saved;
}

TEST_F(JobStats, AnInfoPackage) {
    // There is no job name or count here. The request number and the two names identify the run,
    // and its elapsed time is measured from START_TIME to the clock, 6000.
    run("IP_RUN_ORG", {{"IP_RNR", "REQU_1"}, {"IP_TECH_NAME", "ZPAK"}, {"IP_DESC", "Sales"}});
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(results(), "Y|0|Job Completed|0|6000|");
    EXPECT_NE(output().find("SYSOUT for InfoPackage:\nSales (ZPAK)\n"), std::string::npos) << output();
    output_script().ip_state = "A";
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "N");
}

TEST_F(JobStats, AProcessChainWithoutItsLogs) {
    // With this set to N the chain is still judged, but its log is never requested: the output
    // carries a note in its place, and the last check finds no pc_log call.
    agent.sap("RETRIEVE_PC_LOG_SPOOL", "N");
    run("PC_RUN_ORG", {{"PC_CHAIN_ID", "TOP"}, {"PC_LOG_ID", "L1"}, {"PC_DESC", "Nightly"}});
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_EQ(out.value("EXITSTATUS"), "Y");
    EXPECT_EQ(output().find("SYSOUT for Process Chain\n"), 0u) << output();
    EXPECT_NE(output().find("--------\n\nUser has requested not to copy Joblog into Sysout."), std::string::npos)
        << output();
    EXPECT_EQ(std::count(output_script().asked.begin(), output_script().asked.end(), "pc_log TOP/L1"), 0);
}

TEST_F(JobStats, AFailedChildFailsTheParent) {
    // Two things have to meet: the procid file says a child failed, and the request asks for
    // children to count. The job itself finished normally, as its 9000 of elapsed time shows, yet
    // the result is N with code 1.
    run("CREATE", {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "11111111"}, {"CHILD_JOB_FAILED", "Y"}});
    request.add("SAPR3-JOB_STATUS_CHILD", "Y");
    ASSERT_EQ(stats(), 0) << err.text;
    const char* text =
        "Job failed since any of its child jobs has failed and parent job is set to consider child jobs status.";
    EXPECT_EQ(results(), std::string("N|1|") + text + "|0|9000|");
    EXPECT_NE(output().find(std::string("\n") + text + "\n"), std::string::npos);
    // The text is also stored in the procid file, where a later reader of JOB_ERROR_MESSAGE finds
    // it.
    EXPECT_EQ(procid("JOB_ERROR_MESSAGE"), text);
}

// ---- The version object

TEST_F(JobStats, TheObjectTrackingLeftIsUsedAndClosed) {
    run("CREATE", kJob);
    // Ownership passes to the verb through the host's slot, so the test must not delete the
    // object. The alive count of 0 below proves that it was destroyed.
    auto* left = new sapmodtest::OutputFake();
    left->SetAccount("XBP30ACC");
    // Any client other than the usual 300 would do. Seeing 777 in the output proves that this
    // object answered and not a new one.
    left->SetClient("777");
    host.get()->UserData = left;
    ASSERT_EQ(stats(), 0) << err.text;
    EXPECT_NE(output().find("SAP Client       : 777"), std::string::npos);
    EXPECT_EQ(host.get()->UserData, nullptr);
    EXPECT_EQ(output_script().alive, 0);
    EXPECT_EQ(std::count(output_script().asked.begin(), output_script().asked.end(), "made"), 0);
}

TEST_F(JobStats, ConnectionFailures) {
    run("CREATE", kJob);
    // With this parameter set, the verb expects an object in the slot and refuses an empty one; it
    // does not open its own.
    host.add("CONNECT_PERJOB", "Y");
    EXPECT_EQ(stats(), 1);
    EXPECT_STREQ(err.text, "NULL connection user data received");

    // A second connection is needed because the first keeps CONNECT_PERJOB, which would stop the
    // verb before it reached the account.
    testsupport::HostConnection other;
    agent.account("XBP30ACC", "STATUS", "DISABLED");
    EXPECT_EQ(ULVAPI_JOB_ACTION(other.get(), "STATISTICS", request.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, " BE_action_stats XBP30ACC: Failed in BE_ENV_open, account is disabled");
    EXPECT_EQ(other.get()->UserData, nullptr);

    RequestAttrs unknown;
    unknown.job("0000T", "1").add("SAPR3-JOB_MODE", "CREATE").add("SAPR3-ACCOUNT", "NOSUCH");
    EXPECT_EQ(ULVAPI_JOB_ACTION(other.get(), "STATISTICS", unknown.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "STATUS: Fail to connect to account=<NOSUCH>");
    // None of the three failures may leave a version object behind.
    EXPECT_EQ(output_script().alive, 0);
}

}  // namespace
