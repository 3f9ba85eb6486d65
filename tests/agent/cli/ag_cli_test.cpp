// The command-line client in process: the control module bound is the scripted control
// module, console texts are taken from standard error and the output from standard
// output; job runs go on the fake clock.
#include <dlfcn.h>
#include <sys/wait.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/cli/ag_cli.h"
#include "runtime/os/os_proc.h"
#include "tests/support/cm_scripts.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::FakeCliModule;


// out: the output; err: the console.
struct CliRan : testsupport::CapturedRun {
    // Filled by AG_CLI_job_run alone. After an AG_CLI_main call it still holds -1.
    int exit_code = -1;
};

// Case-sensitive substring test, for checks where the surrounding text is of no interest.
bool cli_has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The calls of the module without its connection, joined by ','.
std::string steps(const std::string& calls) {
    // SYSOUT DataRead calls are left out as well, so the result does not depend on how many reads
    // a stream took. "Connect\nGENERAL GO\nReleaseAttr\nDisconnect\n" becomes "GENERAL
    // GO,ReleaseAttr".
    std::string joined;
    std::size_t from = 0;
    while (from < calls.size()) {
        const std::size_t nl = calls.find('\n', from);
        // If no line end is left, nl is npos and the length becomes huge; substr() cuts it to the
        // rest of the text.
        const std::string line = calls.substr(from, nl - from);
        // The last line may lack its line end. Without this case npos + 1 would wrap to 0 and the
        // loop would start over for ever.
        from = nl == std::string::npos ? calls.size() : nl + 1;
        // rfind() with position 0 can match at the start alone, which makes it a test for a
        // prefix; the reads carry differing arguments behind it.
        if (line == "Connect" || line == "Disconnect" || line.rfind("SYSOUT DataRead", 0) == 0) continue;
        joined += (joined.empty() ? "" : ",") + line;
    }
    return joined;
}

// Base of the in-process tests: it makes the scripted module known under the name CLI and offers
// one way to call either client function. The module double is a member, so a test can script it
// before the call and ask for its calls afterwards.
class CliTest : public agreq::ClientTest {
protected:
    CliTest() {
        tables_.scripted_module("CLI");
        AG_ATTACH_find_init();
    }
    // The shutdown flag and the help switch belong to the process, not to the fixture. CliJobEnd
    // sets the first and the usage test the second; without the reset here both would carry over
    // into later tests.
    ~CliTest() override {
        OS_PROC_set_shutdown(0);
        AG_CLI_help_enable();
    }

    enum class Fn { kMain, kJob };
    CliRan call(Fn fn, std::vector<std::string> args) {
        CliRan r;
        // Assigns the base part of r and leaves exit_code alone. That matters because the function
        // under test has by then written exit_code straight into r through the pointer it was
        // given.
        static_cast<testsupport::CapturedRun&>(r) = run(
            [&](int argc, char** argv) {
                return fn == Fn::kMain ? AG_CLI_main(argc, argv) : AG_CLI_job_run(argc, argv, &r.exit_code);
            },
            std::move(args));
        return r;
    }
    CliRan main_(std::vector<std::string> args) { return call(Fn::kMain, std::move(args)); }
    CliRan job(std::vector<std::string> args) { return call(Fn::kJob, std::move(args)); }

    FakeCliModule module_;
};

// ---------------------------------------------------------------- AG_CLI_main

struct MainCase {
    const char* name;
    std::vector<std::string> args;
    FakeCliScript script;
    // 1 is success and 2 a general failure; 53 and 48 stand for two particular answers of the
    // module.
    int rc;
    std::vector<std::string> out;      // parts the output holds
    std::vector<std::string> err;      // parts the console holds
    // Compared in full. Because steps() drops Connect and Disconnect, an empty list says that no
    // object was called, not that no connection was made.
    std::string calls;                 // the module's calls (steps())
};
void PrintTo(const MainCase& c, std::ostream* os) { *os << c.name; }

// The error text is always filled in, also for calls that succeed, so a case that fails needs
// nothing more than an action_rc other than 0. The outputs are NAME=value pairs divided by '|'.
FakeCliScript outputs(const char* outs, int action_rc = 0, const char* text = "") {
    FakeCliScript s;
    std::snprintf(s.outputs, sizeof s.outputs, "%s", outs);
    std::snprintf(s.text, sizeof s.text, "%s", text);
    std::snprintf(s.error, sizeof s.error, "no such thing");
    s.action_rc = action_rc;
    return s;
}

class CliMain : public CliTest, public ::testing::WithParamInterface<MainCase> {};

TEST_P(CliMain, CallsTheObjectAndPrintsWhatTheModeAsks) {
    // Checked first because without the double a call could not attach, and the case would fail
    // with a misleading message.
    ASSERT_TRUE(module_.loaded());
    const MainCase& c = GetParam();
    module_.script(c.script);
    const CliRan r = main_(c.args);
    EXPECT_EQ(r.rc, c.rc) << r.err;
    for (const std::string& part : c.out) EXPECT_TRUE(cli_has(r.out, part)) << part << "\n--- output:\n" << r.out;
    for (const std::string& part : c.err) EXPECT_TRUE(cli_has(r.err, part)) << part << "\n--- console:\n" << r.err;
    EXPECT_EQ(steps(module_.calls()), c.calls);
}

// The shortest arguments that name an action; no mode is given, so cases can add their own.
const std::vector<std::string> kAction = {"-ULV_CLASS", "GENERAL", "-ULV_ACTION", "GO"};
// Takes the first list by value, so kAction stays as it is for the next case. The additions go to
// the end, which keeps a "-ULV_OUTPUT" marker in front of the outputs named after it.
std::vector<std::string> with(std::vector<std::string> a, const std::vector<std::string>& more) {
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

// In process the outputs are printed as NAME = 'value' between "begin:" and "end". The module's
// answer maps to the result like this: 0 gives 1, 1 gives 2 with the module's error text, 4 gives
// 53 and 2 gives 48. Mode X works for the class GENERAL and is refused for JOB. With ACTION_RET Y
// the module's text is printed. The cases about a missing class or action, an unknown module or an
// output that cannot be opened must fail before the object is called.
INSTANTIATE_TEST_SUITE_P(
    Modes, CliMain,
    ::testing::Values(
        MainCase{"NoModeCallsTheActionAndPrintsTheOutputs",
                 with(kAction, {"-IN1", "a", "-ULV_OUTPUT", "-", "-OUT1", "ignored", "-OUT2", "x"}),
                 outputs("OUT1=hello|OUT2=world"), 1,
                 {"begin:\n\tOUT1 = 'hello'\n\tOUT2 = 'world'\nend\n"}, {}, "GENERAL GO"},
        MainCase{"AnOutputTheModuleAddsComesBackThroughItsRelease", kAction, outputs("EXTRA=more"), 1,
                 {"begin:\n\tEXTRA = 'more'\nend\n"}, {}, "GENERAL GO,ReleaseAttr"},
        MainCase{"APrivateOutputIsMasked", with(kAction, {"-ULV_OUTPUT", "-", "-PASSWORD", "-"}),
                 outputs("PASSWORD=secret"), 1, {"\tPASSWORD = 'Private Data'\n"}, {}, "GENERAL GO"},
        MainCase{"ModeXOfGeneralIsAnAction", with(kAction, {"-ULV_MODE", "X"}), outputs(""), 1, {"begin:\nend\n"},
                 {}, "GENERAL GO"},
        MainCase{"ModeXOfAnotherClassIsRefused", {"-ULV_CLASS", "JOB", "-ULV_ACTION", "GO", "-ULV_MODE", "X"},
                 outputs(""), 2, {}, {"Invalid ULV_MODE: 'X'."}, ""},
        MainCase{"ActionRetYPrintsTheText", with(kAction, {"-ULV_MODE", "ACTION", "-ACTION_RET", "Y"}),
                 outputs("", 0, "the answer\n"), 1, {"the answer\n"}, {}, "GENERAL GO"},
        MainCase{"AFailedActionNamesTheActionAndTheModulesText", kAction, outputs("", 1), 2, {},
                 {"GO failed: no such thing."}, "GENERAL GO"},
        MainCase{"NotSupportedIs53", kAction, outputs("", 4), 53, {}, {}, "GENERAL GO"},
        MainCase{"EndOfStreamIs48", kAction, outputs("", 2), 48, {}, {}, "GENERAL GO"},
        MainCase{"AnEmptyActionIsRefused", {"-ULV_CLASS", "GENERAL"}, outputs(""), 2, {},
                 {"Action Can not be determined."}, ""},
        MainCase{"AMissingClassIsRefused", {"-ULV_ACTION", "GO"}, outputs(""), 2, {},
                 {"ULV_CLASS can not be determined."}, ""},
        MainCase{"AnUnknownModuleFailsTheAttach", with(kAction, {"-CM_APPL_TYPE", "NOSUCH"}), outputs(""), 2, {},
                 {"Attach failed: "}, ""},
        MainCase{"AnOutputThatCannotOpenIsNamed", with(kAction, {"-OUTPUT_DEST", "NOWHERE/deeper/out.txt"}),
                 outputs(""), 2, {}, {"Failed to open the output 'NOWHERE/deeper/out.txt'."}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliTest, TheInputListHoldsOnlyTheParametersBeforeTheMarker) {
    ASSERT_TRUE(module_.loaded());
    // IN1 and DBGLVL both stand before the marker, yet IN1 alone may reach the module: DBGLVL is
    // an option of the client, as are class and action. OUT1 stands behind the marker and is no
    // input.
    const CliRan r = main_(with(kAction, {"-IN1", "a", "-DBGLVL", "1", "-ULV_OUTPUT", "-", "-OUT1", "x"}));
    ASSERT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(module_.input("GENERAL GO"), "IN1=a");
}

TEST_F(CliTest, DataModeReadsThePiecesIntoRoomOf512AndClosesWithCommit) {
    ASSERT_TRUE(module_.loaded());
    FakeCliScript s;
    // Longer than the room of 512 on purpose, so that the limit shows in the output.
    const std::string long_piece(600, 'x');
    // The three pieces and two dividers take 3 + 1 + 600 + 1 + 3 = 608 characters and a
    // terminator. The sysout field has to hold that much, or snprintf() would cut the last piece.
    std::snprintf(s.sysout, sizeof s.sysout, "abc|%s|def", long_piece.c_str());
    module_.script(s);
    const CliRan r = main_({"-ULV_CLASS", "SYSOUT", "-ULV_MODE", "DATA", "-JOBID", "J1"});
    ASSERT_EQ(r.rc, 1) << r.err;
    const std::string stars = "****************************************\n";
    // The output starts with a heading between rows of stars. The network client's data answer has
    // no such heading.
    EXPECT_EQ(r.out.substr(0, stars.size()), stars);
    EXPECT_TRUE(cli_has(r.out, "SYSOUT")) << r.out;
    // Of the 600 characters 512 are printed, directly between the neighbouring pieces, and one
    // line end closes the data.
    EXPECT_TRUE(cli_has(r.out, stars + "abc" + std::string(512, 'x') + "def\n")) << r.out;
    EXPECT_FALSE(cli_has(r.out, std::string(513, 'x')));
    EXPECT_EQ(steps(module_.calls()), "SYSOUT DataOpen OPEN_MODE=READ,SYSOUT DataClose CLOSE_MODE=COMMIT");
    // Looked up in the raw list, since steps() leaves the reads out.
    EXPECT_TRUE(cli_has(module_.calls(), "SYSOUT DataRead room=512 NAVIGATE=NEXT")) << module_.calls();
    EXPECT_TRUE(cli_has(module_.input("SYSOUT DataOpen"), "JOBID=J1"));
}

TEST_F(CliTest, AFailedReadEndsTheStreamWithItsErrorAndStillCloses) {
    ASSERT_TRUE(module_.loaded());
    FakeCliScript s;
    std::snprintf(s.sysout, sizeof s.sysout, "one|two|three");
    std::snprintf(s.error, sizeof s.error, "disk gone");
    // The count starts at 0: the first read still delivers "one", and the second one fails.
    s.read_fail_at = 1;
    module_.script(s);
    const CliRan r = main_({"-ULV_CLASS", "SYSOUT", "-ULV_MODE", "DATA"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(cli_has(r.err, "Error: disk gone.")) << r.err;
    // What was read before the failure stays in the output, ended by a line end.
    EXPECT_TRUE(cli_has(r.out, "one\n")) << r.out;
    // A failed read must not leave the stream open in the module, and even then the mode of
    // closing is COMMIT.
    EXPECT_TRUE(cli_has(module_.calls(), "SYSOUT DataClose CLOSE_MODE=COMMIT"));
}

TEST_F(CliTest, AStreamThatCannotOpenIsAnError) {
    ASSERT_TRUE(module_.loaded());
    FakeCliScript s;
    // Fails the open itself, so there is no data. The text comes out behind "Error occurred: ",
    // where a failed read has "Error: ".
    s.open_rc = 1;
    std::snprintf(s.error, sizeof s.error, "no output");
    module_.script(s);
    const CliRan r = main_({"-ULV_CLASS", "SYSOUT", "-ULV_MODE", "DATA"});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(cli_has(r.err, "Error occurred: no output.")) << r.err;
}

struct NameCase {
    const char* name;
    bool config;                       // CONFIG keeps CM_APPL_TYPE
    std::vector<std::string> args;
    int rc;
    std::vector<std::string> misses;   // names printed as not determined
};
void PrintTo(const NameCase& c, std::ostream* os) { *os << c.name; }

class CliModuleName : public CliTest, public ::testing::WithParamInterface<NameCase> {};

// The name is looked for in CM_APPL_TYPE, then ULV_APPL, then TASK_CLASS, and the search stops at
// the first one found. A name passed over on the way is reported on the console.
TEST_P(CliModuleName, IsTakenFromTheFirstNameFound) {
    ASSERT_TRUE(module_.loaded());
    const NameCase& c = GetParam();
    // Takes the setting away that would otherwise end the search at its first step.
    if (!c.config) tables_.set("CONFIG", "CM_APPL_TYPE", "");
    const CliRan r = main_(with(kAction, c.args));
    EXPECT_EQ(r.rc, c.rc) << r.err;
    // All three names are checked in each case, in both directions: a name in misses must be
    // reported, and one outside it must not be. With ULV_APPL given, for example, TASK_CLASS may
    // not be mentioned, as it was never asked for.
    for (const char* n : {"CM_APPL_TYPE", "ULV_APPL", "TASK_CLASS"}) {
        const bool missed = std::find(c.misses.begin(), c.misses.end(), n) != c.misses.end();
        EXPECT_EQ(cli_has(r.err, std::string(n) + " can not be determined."), missed) << n << "\n" << r.err;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fallbacks, CliModuleName,
    ::testing::Values(NameCase{"FromConfig", true, {}, 1, {}},
                      NameCase{"FromUlvAppl", false, {"-ULV_APPL", "CLI"}, 1, {"CM_APPL_TYPE"}},
                      NameCase{"FromTaskClass", false, {"-TASK_CLASS", "CLI"}, 1, {"CM_APPL_TYPE", "ULV_APPL"}},
                      NameCase{"NoneIsAFailure", false, {}, 2, {"CM_APPL_TYPE", "ULV_APPL", "TASK_CLASS"}}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- AG_CLI_job_run

class CliJobTest : public CliTest {
protected:
    // The statuses are divided by '|' and handed out one for each JOB TRACK; the last one stays in
    // force when more are asked for, which the shutdown case below depends on. The default
    // event_rc of 4 is the module's "not supported", which makes the client sleep by itself
    // between two looks at the job.
    FakeCliScript job_script(const char* statuses, int event_rc = 4) {
        FakeCliScript s;
        std::snprintf(s.statuses, sizeof s.statuses, "%s", statuses);
        std::snprintf(s.exitcode, sizeof s.exitcode, "3");
        std::snprintf(s.sysout, sizeof s.sysout, "job output line\n");
        std::snprintf(s.error, sizeof s.error, "module says no");
        s.event_rc = event_rc;
        return s;
    }
    // Counts the sleeps without spending them, so a poll interval of 10 seconds does not slow the
    // test down.
    testsupport::ScopedFakeClock clock_;
};

TEST_F(CliJobTest, AJobIsTrackedToItsEndSleepingWhenEventsAreNotSupported) {
    ASSERT_TRUE(module_.loaded());
    // Two looks find the job still running and the third finds it ended, so there are two waits.
    module_.script(job_script("4|4|5"));
    const CliRan r = job({"-POLL_INTERVAL", "10", "-MEMNAME", "payroll"});
    EXPECT_EQ(r.rc, 1) << r.err;
    // The function's own result and the job's exit code are separate: rc 1 says that the run
    // worked, and 3 is what the module gave for the job.
    EXPECT_EQ(r.exit_code, 3);
    EXPECT_EQ(steps(module_.calls()),
              "JOB SUBMIT,JOB TRACK,EVENT RECEIVE,JOB TRACK,EVENT RECEIVE,JOB TRACK,JOB STATISTICS,"
              "SYSOUT DataOpen OPEN_MODE=READ,SYSOUT DataClose CLOSE_MODE=COMMIT,JOB DELETE");
    // Two waits of 10 s each. The failed EVENT RECEIVE calls take no time of their own, so the
    // poll interval is slept in full.
    EXPECT_EQ(clock_->slept_ms(), 20000);
    EXPECT_TRUE(cli_has(r.out, "job output line")) << r.out;
    // Defaults of the job and the procid the submission gave.
    const std::string submit = module_.input("JOB SUBMIT");
    EXPECT_TRUE(cli_has(submit, "MEMNAME=payroll")) << submit;
    EXPECT_TRUE(cli_has(submit, "TASKTYPE=B")) << submit;
    EXPECT_TRUE(cli_has(submit, "RUNNO=0000")) << submit;   // the fake clock's seconds end in 000
    EXPECT_TRUE(cli_has(submit, "ORDERNO=")) << submit;
    // The interval steers the client and is not handed on as a parameter of the job.
    EXPECT_FALSE(cli_has(submit, "POLL_INTERVAL")) << submit;
    // P42 is the double's procid from the submission; the client has to carry it over into the
    // tracking calls.
    EXPECT_TRUE(cli_has(module_.input("JOB TRACK"), "PROCID=P42"));
    // The poll interval serves twice, as the time-out of the event call and as the length of the
    // sleep if events are not supported.
    EXPECT_EQ(module_.input("EVENT RECEIVE"), "EVENT_TYPE=JOB EVENT_TIMEOUT=10");
}

TEST_F(CliJobTest, AReceivedEventIsNotFollowedByASleep) {
    ASSERT_TRUE(module_.loaded());
    // With event_rc 0 the event call succeeds and counts as the wait, so the client looks at the
    // job again at once.
    module_.script(job_script("4|5", 0));
    const CliRan r = job({"-POLL_INTERVAL", "10"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_EQ(clock_->slept_ms(), 0);
}

TEST_F(CliJobTest, AnInvalidPollIntervalFallsBackToTheEventTimeOut) {
    ASSERT_TRUE(module_.loaded());
    // The fallback value. It differs from the interval of the other tests, so the checks can tell
    // where the 7 came from.
    tables_.set("CONFIG", "EVENT_TIMEOUT", "7");
    module_.script(job_script("4|5"));
    const CliRan r = job({"-POLL_INTERVAL", "abc"});
    EXPECT_EQ(r.rc, 1) << r.err;
    EXPECT_TRUE(cli_has(r.err, "POLL_INTERVAL Value 'abc' is not positive number. Default used.")) << r.err;
    EXPECT_EQ(module_.input("EVENT RECEIVE"), "EVENT_TYPE=JOB EVENT_TIMEOUT=7");
    // One status before the end means one wait: 1 x 7 s.
    EXPECT_EQ(clock_->slept_ms(), 7000);
}

struct EndCase {
    const char* name;
    const char* statuses;
    // Whether the agent's shutdown flag is already up when the job starts.
    bool shutdown;
    // Matched letter by letter against the console, so it has to be spelled as the client prints
    // it.
    const char* message;
    const char* calls;   // the steps between SUBMIT and STATISTICS
};
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class CliJobEnd : public CliJobTest, public ::testing::WithParamInterface<EndCase> {};

TEST_P(CliJobEnd, FailsTrackingAndStillCollectsAndDeletes) {
    ASSERT_TRUE(module_.loaded());
    const EndCase& c = GetParam();
    // Events succeed here, so no sleeps come into play and the order of the calls is the whole
    // matter.
    module_.script(job_script(c.statuses, 0));
    // Set before the job starts, so the first look at the job already sees it. The fixture's
    // destructor takes it back.
    OS_PROC_set_shutdown(c.shutdown ? 1 : 0);
    const CliRan r = job({});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(cli_has(r.err, c.message)) << r.err;
    // Whatever ends the tracking, the closing steps stay the same: statistics, output, delete.
    // Leaving them out would keep the job's data in the module.
    EXPECT_EQ(steps(module_.calls()), std::string("JOB SUBMIT,") + c.calls +
                                          ",JOB STATISTICS,SYSOUT DataOpen OPEN_MODE=READ,"
                                          "SYSOUT DataClose CLOSE_MODE=COMMIT,JOB DELETE");
    // The exit code is still fetched after tracking has failed, although the function returns 2.
    EXPECT_EQ(r.exit_code, 3);
}

// Status 7 is a job that disappeared, and 9 is no valid status and ends tracking at the first
// look. With the shutdown flag up, a job still in status 4 is killed after each look. After the
// fourth KILL the client gives up without waiting for another event, which makes four TRACK, four
// KILL and three EVENT RECEIVE calls.
INSTANTIATE_TEST_SUITE_P(
    Ends, CliJobEnd,
    ::testing::Values(
        EndCase{"Disappeared", "4|7", false, "Job has DISAPPEARED.", "JOB TRACK,EVENT RECEIVE,JOB TRACK"},
        EndCase{"InvalidStatus", "9", false, "Job status has invalid value '9'.", "JOB TRACK"},
        EndCase{"FourKillsOnShutdown", "4", true, "Job has was attempted to KILL, giving up...",
                "JOB TRACK,JOB KILL,EVENT RECEIVE,JOB TRACK,JOB KILL,EVENT RECEIVE,JOB TRACK,JOB KILL,"
                "EVENT RECEIVE,JOB TRACK,JOB KILL"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(CliJobTest, AMissingExitCodeGivesOne) {
    ASSERT_TRUE(module_.loaded());
    FakeCliScript s = job_script("5");
    // Empties the code that job_script() filled in, so the module has none to give.
    s.exitcode[0] = '\0';
    module_.script(s);
    const CliRan r = job({});
    EXPECT_EQ(r.rc, 1) << r.err;
    // The run itself counts as a success, and 1 takes the place of the exit code, so the caller
    // does not mistake the job for one that ended with 0.
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(cli_has(r.err, "Failed to retrieve the EXITCODE value.")) << r.err;
}

TEST_F(CliJobTest, AFailedSubmissionLeavesNothingToDelete) {
    ASSERT_TRUE(module_.loaded());
    FakeCliScript s = job_script("5");
    s.submit_rc = 1;
    module_.script(s);
    const CliRan r = job({});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(cli_has(r.err, "SUBMIT failed: module says no.")) << r.err;
    // Nothing was submitted, so there is no job to track, collect or delete.
    EXPECT_EQ(steps(module_.calls()), "JOB SUBMIT");
}

TEST_F(CliJobTest, ASubmissionWithoutProcidIsCollectedAndDeleted) {
    ASSERT_TRUE(module_.loaded());
    FakeCliScript s = job_script("5");
    // The submission succeeds but brings no procid, so the client has nothing to track the job by.
    s.procid[0] = '\0';
    module_.script(s);
    const CliRan r = job({});
    EXPECT_EQ(r.rc, 2);
    EXPECT_TRUE(cli_has(r.err, "Failed to retrieve the PROCID value.")) << r.err;
    // Unlike after a failed submission, a job may exist here, so it still has to be deleted.
    EXPECT_TRUE(cli_has(module_.calls(), "JOB DELETE"));
}

// ---------------------------------------------------------------- the programs

struct ProgramCase {
    const char* name;
    const char* command;   // after the program's path
    // The exit status of the process, where 0 is success, unlike the 1 that the functions return.
    int exit;
    const char* part;      // what its standard output and error hold
};
void PrintTo(const ProgramCase& c, std::ostream* os) { *os << c.name; }

class CliProgram : public CliTest, public ::testing::WithParamInterface<ProgramCase> {};

TEST_P(CliProgram, StartsUpInTheAgentDirectoryAndExitsWithTheResult) {
    const ProgramCase& c = GetParam();
    tables_.set("T1", "ALPHA", "1");
    // popen() runs the line through the shell, which is why a case has to quote '*'. Standard
    // error is joined to the pipe because the expected part may be on either stream.
    std::FILE* p = ::popen((std::string(QRNCLI_PATH) + " " + c.command + " 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string text;
    char buf[512];
    // Reads until the program closes its end. The bytes are appended by count, as fread() does not
    // terminate the buffer. Closing the pipe earlier could end a program that is still writing.
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) text.append(buf, n);
    const int status = ::pclose(p);
    // The exit status has a meaning only if the process ended by itself, so this is settled before
    // WEXITSTATUS is used.
    ASSERT_TRUE(WIFEXITED(status)) << text;
    EXPECT_EQ(WEXITSTATUS(status), c.exit) << text;
    EXPECT_TRUE(cli_has(text, c.part)) << text;
}

// A function result of 1 becomes exit status 0, and the refused action ends with 2. jobrun passes
// on the exit code of the job, here the 7 that the module takes from -FAKECLI_EXITCODE. An entry
// the program does not know gives 90 and a usage line.
INSTANTIATE_TEST_SUITE_P(
    Entries, CliProgram,
    ::testing::Values(
        ProgramCase{"CfgListsATable", "cfg -TABLE T1 -ACTION DISPLAY -PARAMETER '*' -QUIET_MODE Y", 0, "ALPHA"},
        ProgramCase{"MainCallsTheModule", "main -ULV_CLASS GENERAL -ULV_ACTION GO", 0, "begin:\nend\n"},
        ProgramCase{"JobRunExitsWithTheJobsExitCode", "jobrun -POLL_INTERVAL 1 -FAKECLI_EXITCODE 7", 7, "****"},
        ProgramCase{"AnUnknownActionIsNamed", "cfg -TABLE T1 -ACTION SHOW -PARAMETER A", 2,
                    "Invalid value SHOW specified for parameter -ACTION"},
        ProgramCase{"HelpShowsTheProgramsName", "netcfg -help", 0, "Usage:\n\rqrncli\n\r"},
        ProgramCase{"AnUnknownEntry", "nosuch", 90, "qrncli: unknown entry \"nosuch\"\nusage: qrncli <entry>"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- usage texts

TEST_F(CliTest, UsageTextsListTheParametersAndCanBeSwitchedOff) {
    // A capture ends when its text is fetched, and GoogleTest allows one at a time for a stream,
    // so each help text needs a new start and fetch.
    testing::internal::CaptureStderr();
    AG_CLI_main_help();
    const std::string main_text = testing::internal::GetCapturedStderr();
    // A result of 0 means that the text begins with this part, so nothing may be printed before
    // "Usage:". The lines end in "\n\r", in this order.
    EXPECT_EQ(main_text.rfind("Usage:\n\rqrncli\n\r\t-ULV_CLASS            \t<ULV Class>\n\r", 0), 0u) << main_text;
    EXPECT_TRUE(cli_has(main_text, "\t[-ULV_OUTPUT]\n\r\t[-...                  \t<Back End Specific Output Parameters>]"));
    // The in-process client connects to no agent, so its help must not offer a host. The network
    // variant below lists it right after the common parameters.
    EXPECT_FALSE(cli_has(main_text, "ULV_HOST"));
    testing::internal::CaptureStderr();
    AG_CLI_net_main_help();
    const std::string net_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cli_has(net_text, "(use in combination with mode ACTION only)>]\n\r\t[-ULV_HOST             \t<Host Name>]"))
        << net_text;
    testing::internal::CaptureStderr();
    AG_CLI_job_run_help();
    const std::string job_text = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(cli_has(job_text, "\t[-POLL_INTERVAL        \t<Polling Interval>]\n\r\t[-DBGLVL               \t<Debug Level>]"))
        << job_text;
    // One switch silences all five help functions called below. It stays off until the fixture's
    // destructor turns it on again.
    AG_CLI_help_disable();
    testing::internal::CaptureStderr();
    AG_CLI_main_help();
    AG_CLI_net_main_help();
    AG_CLI_job_run_help();
    AG_CLI_net_cfg_help();
    AG_CLI_cfg_help();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
