// The job-verb entry outside SUBMIT: its first checks, DELETE, KILL per job mode, TRACK_INIT,
// the run-duration limit of TRACK on the fake clock, the failure note in the job output, the
// version-object factory of the environment, job modification and the variant rows.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "entry/be_env.h"
#include "jobs/be_job.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/scripted_version_object.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"
#include "tests/support/scoped_tz.h"

namespace {

using sapmodtest::failure;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using Calls = std::vector<std::string>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

using testsupport::ScopedTZ;

// The connection borrows the fixture's own object and the request names run 0000A/1, the same run
// that procid_value and the agent checks read. Members are built in declaration order, so the
// agent directory exists before the connection and is torn down after it.
class JobVerbs : public ::testing::Test {
protected:
    JobVerbs() {
        host.get()->UserData = &object;
        request.job("0000A", "1");
    }
    // The object is a member of the fixture, not something handed over to the connection, so the
    // pointer is taken back before the members are destroyed.
    ~JobVerbs() override { host.get()->UserData = nullptr; }

    // Calls share the fixture's err, which is not reset here: after a successful call its text may
    // still be that of an earlier one, so tests look at the text after a call they expect to fail.
    int act(const char* action, OutputAttrs& out) {
        return ULVAPI_JOB_ACTION(host.get(), action, request.get(), out.get(), &err);
    }
    // Reads one entry back from the PROCID file of run 0000A/1. A missing key, a missing file and
    // a failed read all give "<absent>", while a key without a value gives an empty string. The
    // lookup gets its own error structure so that it can't overwrite the err a test is about to
    // check.
    std::string procid_value(const std::string& key) {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_procid_name(path, "0000A", "1");
        // One byte more than the 2048 passed as the length, which leaves room for the terminator.
        char value[2049] = "";
        ULVError quiet{};
        return BE_COMMON_get_data_from_file(path, key.c_str(), 2048, value, &quiet) == 0 ? value : "<absent>";
    }

    testsupport::SapAgentDir agent;
    sapmodtest::ScriptedVersion<Xbp2> object{"XBP20ACC", "OTHERUSER"};
    testsupport::HostConnection host;
    RequestAttrs request;
    ULVError err{};
};

TEST_F(JobVerbs, TrackTermNeedsNothing) {
    // Connection, request and output list are all null, so the verb has to be answered before one
    // of them is used.
    EXPECT_EQ(ULVAPI_JOB_ACTION(nullptr, "TRACK_TERM", nullptr, nullptr, &err), 0);
}

TEST_F(JobVerbs, VerbsThatNeedTheObjectRefuseAConnectionWithoutOne) {
    host.get()->UserData = nullptr;
    RequestAttrs empty;
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    // Both the object and the order number are missing here. The error names UserData, which fixes
    // the order of the checks: the object comes before the request keywords.
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "KILL", empty.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "UserData pointer is NULL");
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "SUBMIT", request.get(), out.get(), &err), 1);
    // The refused SUBMIT had a valid run number, so a job output could have been named; the
    // refusal comes before one is created.
    EXPECT_FALSE(agent.has_job_output("0000A", "1"));
    // DELETE works without an object.
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "DELETE", request.get(), out.get(), &err), 0);
}

TEST_F(JobVerbs, MissingOrUnsafeRunNumbersAreRefusedBeforeAnyFile) {
    // A value with path separators would otherwise become part of the PROCID and job output file
    // names, which are built from these two keys.
    struct Case {
        const char* orderno;   // nullptr: absent
        const char* runno;
        const char* error;
    };
    const Case cases[] = {
        {nullptr, "1", "The keyword 'ORDERNO' is mandatory."},
        {"..\\..\\DATA", "1", "Value '..\\..\\DATA' is not valid for key 'ORDERNO'."},
        {"0000A", "1/2", "Value '1/2' is not valid for key 'RUNNO'."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        RequestAttrs req;
        // Leaving the key out is a different case from adding it empty; the first row needs it to
        // be really absent.
        if (c.orderno != nullptr) req.add("ORDERNO", c.orderno);
        req.add("RUNNO", c.runno);
        OutputAttrs out{{"SYSOUTSIZE", 32}};
        EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "KILL", req.get(), out.get(), &err), 1);
        EXPECT_STREQ(err.text, c.error);
        // The output attribute stays unfilled because the run number is refused before there is a
        // job output whose size could be reported.
        EXPECT_EQ(out.value("SYSOUTSIZE"), "");
        EXPECT_EQ(object.calls, Calls{});
    }
}

TEST_F(JobVerbs, NoRequestOrOutputListsGiveAClearError) {
    // A null request list behaves like an empty one: the first mandatory keyword is reported as
    // missing.
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "DELETE", nullptr, nullptr, &err), 1);
    EXPECT_STREQ(err.text, "The keyword 'ORDERNO' is mandatory.");
    // A null action is treated as an empty name and falls through to the unsupported answer, 4,
    // and the null output list does not get in the way of it.
    EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), nullptr, request.get(), nullptr, &err), 4);
    EXPECT_STREQ(err.text, "Unsupported Action:''");
}

TEST_F(JobVerbs, AnUnsupportedActionIsReportedInTheJobOutput) {
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    // The run number is valid, so the failure note has a job output to go to, and SYSOUTSIZE then
    // reports a size that is neither empty nor 0.
    EXPECT_EQ(act("REWIND", out), 4);
    EXPECT_STREQ(err.text, "Unsupported Action:'REWIND'");
    EXPECT_NE(agent.job_output("0000A", "1").find("Unsupported Action:'REWIND'"), std::string::npos);
    EXPECT_NE(out.value("SYSOUTSIZE"), "");
    EXPECT_NE(out.value("SYSOUTSIZE"), "0");
}

TEST_F(JobVerbs, DeleteRemovesTheProcidFileOnlyWithKeepDaysZero) {
    struct Case {
        const char* keep;   // nullptr: no setting
        bool removed;
    };
    // The setting is compared as text: "00" is zero as a number but still keeps the file. DELETE
    // returns 0 in all four rows, so the return code does not tell whether the file was removed.
    const Case cases[] = {{nullptr, false}, {"1", false}, {"00", false}, {"0", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keep != nullptr ? c.keep : "<absent>");
        // A new connection per row keeps the PROCID_KEEP_DAYS of one row from reaching the next.
        testsupport::HostConnection conn;
        if (c.keep != nullptr) conn.add("PROCID_KEEP_DAYS", c.keep);
        agent.procid("0000A", "1", {{"JOBNAME", "J"}});
        OutputAttrs out{{"SYSOUTSIZE", 32}};
        EXPECT_EQ(ULVAPI_JOB_ACTION(conn.get(), "DELETE", request.get(), out.get(), &err), 0);
        EXPECT_EQ(agent.has_procid("0000A", "1"), !c.removed);
    }
    EXPECT_EQ(object.calls, Calls{});
}

TEST_F(JobVerbs, DeleteOfAMissingProcidFileFailsWithItsPath) {
    // With "0" the removal is really tried, so a missing file becomes an error. Without this
    // setting the file would not be touched and its absence would go unnoticed.
    host.add("PROCID_KEEP_DAYS", "0");
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    EXPECT_EQ(act("DELETE", out), 1);
    // The error text is the bare path in its backslash form, and the same path must show up in the
    // job output.
    EXPECT_STREQ(err.text, "PROCID\\0000A_1.DAT");
    EXPECT_NE(agent.job_output("0000A", "1").find("PROCID\\0000A_1.DAT"), std::string::npos);
    EXPECT_NE(out.value("SYSOUTSIZE"), "");
}

// The check of a failed submission reads the procid file first and looks for it only when it
// cannot be read: a missing file still answers 4 and leaves the error alone, while a folder in its
// place is there and reads as a file without the flag.
TEST_F(JobVerbs, SubmissionFailureCheckTellsAMissingFileFromAnUnreadableOne) {
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(path, "0000A", "1");
    const std::string file = testsupport::SapAgentDir::procid_name("0000A", "1");
    struct Case {
        const char* name;
        int setup;   // 0 no file, 1 flag set, 2 no flag, 3 a folder at the path
        int rc;
        const char* error;
    } cases[] = {
        {"missing", 0, 4, ""},
        {"flagged", 1, 0, ""},
        {"not flagged", 2, 3, ""},
        {"folder", 3, 3, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The name comes with backslashes, as the tested code uses it, while the direct file calls
        // below need slashes.
        std::string os_file = file;
        for (char& ch : os_file)
            if (ch == '\\') ch = '/';
        // Clears what the row before left, whichever kind it was. The first call removes a plain
        // file but fails on a folder that still holds x, the second removes x, and the third
        // removes the folder that is now empty.
        std::remove((agent.path() + "/" + os_file).c_str());
        std::remove((agent.path() + "/" + os_file + "/x").c_str());
        std::remove((agent.path() + "/" + os_file).c_str());
        if (c.setup == 1) agent.procid("0000A", "1", {{"JOBNAME", "J"}, {"SUBMISSION_FAILURE", "Y"}});
        if (c.setup == 2) agent.procid("0000A", "1", {{"JOBNAME", "J"}});
        // Writing a file named x below the PROCID path turns that path into a folder, which exists
        // but can't be read as a file.
        if (c.setup == 3) agent.dir().write(os_file + "/x", "");
        ULVError check{};
        // The answers are 0 for a flagged failure, 3 for a file without the flag and 4 for no
        // file. None of them sets an error text, so a caller has to go by the number.
        EXPECT_EQ(has_job_failed_in_submission(path, &check), c.rc);
        EXPECT_STREQ(check.text, c.error);
    }
}

// One row per job mode or missing entry. The error is compared when rc is not 0, the calls must
// match exactly, and an exitcode of "<absent>" means KILL left no such entry behind.
struct KillCase {
    const char* name;
    Pairs procid;
    int rc;
    const char* error;
    Calls calls;
    const char* exitcode;   // procid EXITCODE afterwards
};

class JobKill : public JobVerbs, public ::testing::WithParamInterface<KillCase> {};

TEST_P(JobKill, CancelsTheRunByItsJobMode) {
    const KillCase& c = GetParam();
    // Both answers are scripted for all rows, so a cancel sent down the wrong path shows up as a
    // wrong call list.
    object.answer("abort").answer("pc_remove");
    // The row without entries must leave the file out altogether: a missing file answers 1 where a
    // file without the job mode answers 3, with the same error text.
    if (!c.procid.empty()) {
        std::string text;
        char line[512];
        for (const auto& [k, v] : c.procid) {
            // The key is padded to 35 columns and followed by one blank, so a value starts in
            // column 37: JOBNAME takes 7 columns and gets 28 blanks of padding before that
            // separator.
            std::snprintf(line, sizeof line, "%-35s %s\n", k.c_str(), v.c_str());
            text += line;
        }
        agent.dir().write("PROCID/0000A_1.DAT", text);
    }
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    EXPECT_EQ(act("KILL", out), c.rc);
    if (c.rc != 0) {
        EXPECT_STREQ(err.text, c.error);
    }
    EXPECT_EQ(object.calls, c.calls);
    EXPECT_EQ(procid_value("EXITCODE"), c.exitcode);
    const auto trace = agent.job_trace("0000A", "1");
    // The assert stops the test before front() and back(), which are undefined on an empty vector.
    ASSERT_FALSE(trace.empty());
    EXPECT_EQ(trace.front(), "Starting action KILL (cancel job)");
    EXPECT_EQ(trace.back(), c.rc == 0 ? std::string("Action KILL ended successfully")
                                      : "Action KILL failed with error: '" + std::string(c.error) + "'");
}

// The submitter in the PROCID file decides who aborts: the object was made for OTHERUSER, yet the
// call carries owner=SUBMITTER, upper-cased from "submitter". The chain id is upper-cased too. The
// event watcher reaches no object call at all; KILL ends it by writing EXITCODE 1 to the file.
// Refused modes leave the file without an EXITCODE.
INSTANTIATE_TEST_SUITE_P(
    Modes, JobKill,
    ::testing::Values(
        KillCase{"SapJobUnderItsSubmitter",
                 {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "11112222"}, {"EXTERNAL_USER_NAME", "submitter"},
                  {"SAPR3-JOB_MODE", "CREATE"}},
                 0, "", {"abort NIGHTLY 11112222 owner=SUBMITTER"}, "<absent>"},
        KillCase{"SapJobWithoutJobCount",
                 {{"JOBNAME", "NIGHTLY"}, {"EXTERNAL_USER_NAME", "submitter"}, {"SAPR3-JOB_MODE", "CREATE"}}, 1,
                 "Can not retrieve value of attribute 'JOBCOUNT' from PROCID file", {}, "<absent>"},
        KillCase{"SapJobWithoutSubmitter", {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "11112222"}, {"SAPR3-JOB_MODE", "CREATE"}},
                 1, "Can not retrieve value of attribute 'EXTERNAL_USER_NAME' from PROCID file", {}, "<absent>"},
        KillCase{"ChainIdUpperCased", {{"SAPR3-JOB_MODE", "PC_RUN_ORG"}, {"PC_CHAIN_ID", "zchain_01"}}, 0, "",
                 {"pc_remove ZCHAIN_01"}, "<absent>"},
        KillCase{"ChainIdMissing", {{"SAPR3-JOB_MODE", "PC_RUN_ORG"}}, 3, ">>>ERROR: The keyword 'PC_CHAIN_ID' was not found.",
                 {}, "<absent>"},
        KillCase{"EventWatcher", {{"SAPR3-JOB_MODE", "EVENT_WATCHER"}}, 0, "", {}, "1"},
        KillCase{"InfoPackage", {{"SAPR3-JOB_MODE", "IP_RUN_ORG"}}, 1,
                 "Kestrio doesn't support kill of Info Package in this version.", {}, "<absent>"},
        KillCase{"EventTrigger", {{"SAPR3-JOB_MODE", "EVENT_TRIGGER"}}, 1, "This job type cannot be killed", {},
                 "<absent>"},
        KillCase{"SapProfile", {{"SAPR3-JOB_MODE", "MANAGE_SAP_PROFILE"}}, 1, "This job type cannot be killed", {},
                 "<absent>"},
        KillCase{"NoJobMode", {{"JOBNAME", "NIGHTLY"}}, 3, ">>>ERROR: The keyword 'SAPR3-JOB_MODE' was not found.",
                 {}, "<absent>"},
        KillCase{"NoProcidFile", {}, 1, ">>>ERROR: The keyword 'SAPR3-JOB_MODE' was not found.", {}, "<absent>"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobVerbs, KillOfAnEventWatcherLeavesItsMessageForTracking) {
    agent.procid("0000A", "1", {{"SAPR3-JOB_MODE", "EVENT_WATCHER"}, {"EVENT_ID", "EV1"}});
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    ASSERT_EQ(act("KILL", out), 0);
    // The message is left in the PROCID file, and entries that were there before, such as
    // EVENT_ID, must survive the update.
    EXPECT_EQ(procid_value("EXITMSG"), "Job failed, terminated by user.");
    EXPECT_EQ(procid_value("EVENT_ID"), "EV1");
}

// KILL ends a watcher's run by two updates of its PROCID file, the second taken from the text the
// first one wrote rather than from a new reading: the file must end as two updates that each read
// the file give it, whatever the reading of the file changes (line ends, cut values, separators,
// repeated and lower-case keys, keys past the padding, lines too long, entries already there).
TEST_F(JobVerbs, KillOfAnEventWatcherEndsTheFileAsTwoUpdatesFromDisk) {
    const std::string mode = "SAPR3-JOB_MODE                      EVENT_WATCHER\n";
    // Longer than the 2048 characters that procid_value asks for, so a limit on the value length
    // has something to cut.
    const std::string long_value(2100, 'v');
    // The whole line has 2209 characters before its line end, and the row adds a normal line after
    // it to show where reading resumes.
    const std::string overlong_line = "OVERLONG " + std::string(2200, 'w') + "\n";
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"plain", mode + "EVENT_ID                            EV1\n"},
        {"carriage returns", mode + "A_CR a\rb\r\nTRAILING_CR x\r\r\nEND_CR y \r\n"},
        {"separators and case", mode + "eq=value with = sign\ntab\tvalue\tafter\n  lead   spaced value   \n"},
        {"repeated and empty", mode + "DUP first\nDUP second\nEMPTY\nBLANKS    \n\n# comment\n"},
        {"long key and value", mode + "A_KEY_LONGER_THAN_THE_THIRTY_FIVE_COLUMNS_OF_PADDING v\nLONG " + long_value + "\n"},
        {"overlong line", mode + overlong_line + "AFTER yes\n"},
        {"already ended", "EXITCODE 0\n" + mode + "EXITMSG Job completed\nexitcode 7\n"},
        {"no final line end", mode + "LAST no end"},
    };
    for (const auto& [name, text] : cases) {
        SCOPED_TRACE(name);
        agent.dir().write("PROCID/0000A_1.DAT", text);
        // The same text goes to a second run, 0000B, that KILL does not touch. It serves as the
        // reference that the two separate updates below are applied to.
        agent.dir().write("PROCID/0000B_1.DAT", text);
        OutputAttrs out{{"SYSOUTSIZE", 32}};
        ASSERT_EQ(act("KILL", out), 0) << err.text;
        ULVError oracle_err{};
        // The message goes in before the code. The order matters, because new entries would
        // otherwise end up in a different order and the comparison of the whole files would fail.
        ASSERT_EQ(BE_COMMON_set_data_to_file("PROCID\\0000B_1.DAT", "EXITMSG", "Job failed, terminated by user.",
                                             &oracle_err),
                  0);
        ASSERT_EQ(BE_COMMON_set_data_to_file("PROCID\\0000B_1.DAT", "EXITCODE", "1", &oracle_err), 0);
        // The whole text is compared, so blanks, line ends and the order of entries count, not
        // just the two values that were set.
        EXPECT_EQ(agent.dir().read("PROCID/0000A_1.DAT"), agent.dir().read("PROCID/0000B_1.DAT"));
        // In the row that already ended, the file starts with EXITCODE 0 and also holds a
        // lower-case exitcode 7; the lookup must still find the new 1.
        EXPECT_EQ(procid_value("EXITCODE"), "1");
    }
}

// The watcher's two updates reach its PROCID file in one write: a tracker reading the file in
// between finds either the old text or the message with its code, never the message alone.
TEST_F(JobVerbs, KillOfAnEventWatcherWritesItsProcidFileOnce) {
    agent.procid("0000A", "1", {{"SAPR3-JOB_MODE", "EVENT_WATCHER"}, {"EVENT_ID", "EV1"}});
    // Non-blocking, so that the read loop below ends with -1 once the queue is empty instead of
    // waiting for another event.
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // The watch starts after the PROCID file was set up, so that write is not counted.
    // IN_CLOSE_WRITE comes once for each close of a file opened for writing: two updates with
    // their own open and close would give 2.
    ASSERT_GE(::inotify_add_watch(watch, (agent.dir().path() + "/PROCID").c_str(), IN_CLOSE_WRITE), 0);
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    ASSERT_EQ(act("KILL", out), 0) << err.text;
    int writes = 0;
    // The buffer is read through inotify_event pointers below and needs their alignment.
    alignas(struct inotify_event) char buf[4096];
    for (ssize_t n; (n = ::read(watch, buf, sizeof buf)) > 0;) {
        for (const char* p = buf; p < buf + n;) {
            const auto* ev = reinterpret_cast<const struct inotify_event*>(p);
            // The folder is watched, so events name the file inside it; other files written there
            // are passed over.
            if (ev->len > 0 && std::string(ev->name) == "0000A_1.DAT") ++writes;
            // Events vary in length: the fixed part is followed by len bytes of name, padding
            // included, so a step of the structure size alone would land inside a name.
            p += sizeof(struct inotify_event) + ev->len;
        }
    }
    ::close(watch);
    EXPECT_EQ(writes, 1);
    EXPECT_EQ(procid_value("EXITMSG"), "Job failed, terminated by user.");
    EXPECT_EQ(procid_value("EXITCODE"), "1");
    EXPECT_EQ(procid_value("EVENT_ID"), "EV1");
}

TEST_F(JobVerbs, TrackAndStatisticsOfAFailedSubmissionStillRun) {
    agent.procid("0000A", "1",
                 {{"SAPR3-JOB_MODE", "CREATE"}, {"EXTERNAL_USER_NAME", "SUBMITTER"}, {"SUBMISSION_FAILURE", "Y"}});
    // A submission that failed left nothing in SAP to ask about, so both verbs must get by without
    // the object that KILL insists on.
    host.get()->UserData = nullptr;
    OutputAttrs stats{OutputAttrs::stats_rooms("20261213180000", "0")};
    request.add("SAPR3-JOB_MODE", "CREATE").add("SAPR3-ACCOUNT", "XBP20ACC");
    EXPECT_EQ(act("STATISTICS", stats), 0) << err.text;
    // The result is built from the SUBMISSION_FAILURE flag in the PROCID file: the verb itself
    // returns 0, and the failure is told through the output attributes.
    EXPECT_EQ(stats.value("EXITSTATUS"), "N");
    EXPECT_EQ(stats.value("EXITMSG"), "Job failed to submit");
    EXPECT_NE(stats.value("SYSOUTSIZE"), "0");
    OutputAttrs track{OutputAttrs::track_rooms()};
    EXPECT_EQ(act("TRACK", track), 0);
    // JOBSTATUS 5 is also what a run over its duration limit gets; CMRTPROP tells the two apart,
    // FINISHED here and CANCELED there.
    EXPECT_EQ(track.value("JOBSTATUS"), "5");
    EXPECT_EQ(track.value("CMRTPROP"), "FINISHED");
}

TEST_F(JobVerbs, TrackInitSwitches) {
    OutputAttrs out{{"SYSOUTSIZE", 32}};
    agent.sap("ENABLE_TRACK", "yes");
    EXPECT_EQ(act("TRACK_INIT", out), 0);
    // The first switch is taken away again, so that the next call depends on CONNECT_PERJOB alone.
    agent.sap_erase("ENABLE_TRACK");
    host.add("CONNECT_PERJOB", "Y");
    EXPECT_EQ(act("TRACK_INIT", out), 0);
    // A pass whose first run failed its submission takes the short cut.
    testsupport::HostConnection plain;
    // A second connection is needed because host keeps its CONNECT_PERJOB setting, which would end
    // the pass early again.
    plain.get()->UserData = &object;
    agent.procid("0000A", "1", {{"SUBMISSION_FAILURE", "Y"}});
    EXPECT_EQ(ULVAPI_JOB_ACTION(plain.get(), "TRACK_INIT", request.get(), out.get(), &err), 0);
    // Otherwise the bulk pass runs (nothing tracked: nothing asked); a pass writes no note.
    agent.dir().write("PROCID/0000A_1.DAT", "");
    // Removes the PROCID file with its failure flag, so that the short cut no longer applies.
    std::remove((agent.path() + "/PROCID/0000A_1.DAT").c_str());
    EXPECT_EQ(ULVAPI_JOB_ACTION(plain.get(), "TRACK_INIT", request.get(), out.get(), &err), 0);
    EXPECT_TRUE(object.calls.empty());
    // The connection must not keep the fixture's object when it goes out of scope. The check after
    // it covers all four passes above.
    plain.get()->UserData = nullptr;
    EXPECT_FALSE(agent.has_job_output("0000A", "1"));
}

// ---- The run-duration limit of TRACK

struct DurationCase {
    const char* name;
    const char* start;        // START_TIME of the status file ("" none)
    const char* max_days;     // JOB_MAX_DAYS_TO_RUN ("" absent)
    const char* marker;       // marker file ("" none)
    bool failed;              // failed by the limit (else tracked)
    const char* limit_text;   // FAIL_DAYS_LIMIT
};

class JobDuration : public JobVerbs, public ::testing::WithParamInterface<DurationCase> {};

// Now is 2023-11-14 22:13:20 UTC.
TEST_P(JobDuration, FailsARunOverItsLimitWithoutTracking) {
    const DurationCase& c = GetParam();
    // START_TIME is text without a zone, so the zone is fixed; otherwise the rows at the exact
    // limit would depend on the machine.
    ScopedTZ tz("UTC");
    testsupport::ScopedFakeClock clock(1700000000);
    agent.status("0000A", "1", c.start);
    if (*c.max_days != '\0') agent.sap("JOB_MAX_DAYS_TO_RUN", c.max_days);
    if (*c.marker != '\0') agent.marker(c.marker);
    agent.procid("0000A", "1", {{"SAPR3-JOB_MODE", "CREATE"}});
    OutputAttrs out{OutputAttrs::track_rooms()};
    const int rc = act("TRACK", out);
    // Going over the limit is a result and not an error: TRACK returns 0 and reports the failure
    // in its output. The empty trace shows that the check comes before the line that starts the
    // action.
    if (c.failed) {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(out.value("JOBSTATUS"), "5");
        EXPECT_EQ(out.value("CMRTPROP"), "CANCELED");
        EXPECT_EQ(out.value("CM_STATUS"), "CANCELED");
        // The limit that was used is recorded in the PROCID file, next to the entries already
        // there.
        EXPECT_EQ(procid_value("FAIL_DAYS_LIMIT"), c.limit_text);
        EXPECT_EQ(procid_value("SAPR3-JOB_MODE"), "CREATE");
        EXPECT_TRUE(agent.job_trace("0000A", "1").empty());
    } else {
        EXPECT_EQ(procid_value("FAIL_DAYS_LIMIT"), "<absent>");
        EXPECT_EQ(out.value("JOBSTATUS"), "7");   // tracked: the procid file names no job
        const auto trace = agent.job_trace("0000A", "1");
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.front(), "Starting action TRACK");
    }
}

// The limit is 7 days by default and has to be exceeded: a start at 20231107221320 is exactly 7
// days old and still runs, one second earlier fails. With 10 configured, 8 days pass and 12 days
// fail. The fail_job marker fails a run that is one day old, and even one without a start, where
// FAIL_DAYS_LIMIT is written but empty.
INSTANTIATE_TEST_SUITE_P(
    Limit, JobDuration,
    ::testing::Values(DurationCase{"EightDaysDefaultLimit", "20231106221320", "", "", true, "7"},
                      DurationCase{"SevenDaysExactlyStillRuns", "20231107221320", "", "", false, ""},
                      DurationCase{"OneSecondOverSevenDays", "20231107221319", "", "", true, "7"},
                      DurationCase{"ConfiguredLimit", "20231106221320", "10", "", false, ""},
                      DurationCase{"ConfiguredLimitPassed", "20231102221320", "10", "", true, "10"},
                      DurationCase{"IgnoreMarker", "20231106221320", "", "ignore_days_limit", false, ""},
                      DurationCase{"NoStartTime", "", "", "", false, ""},
                      DurationCase{"FailMarkerWithoutStartTime", "", "", "fail_job", true, ""},
                      DurationCase{"FailMarkerWithinLimit", "20231113221320", "", "fail_job", true, "7"}),
    [](const auto& info) { return std::string(info.param.name); });

// A run without a status file, or without its start in it, is an ordinary case of the check:
// not over its limit, and no error line in the trace (an error line would dump the trace
// buffers and raise the trace level for the rest of the process).
class RunDurationQuiet : public ::testing::Test {
protected:
    testsupport::TraceTap tap{1};   // the trace file opens in the SAP agent directory made next
    testsupport::SapAgentDir agent;
};

TEST_F(RunDurationQuiet, ARunWithoutAStartIsWithinItsLimitAndTracesNoError) {
    // The pass without a file has to come first, since the second one creates it and nothing
    // removes it in between.
    for (const bool with_file : {false, true}) {
        SCOPED_TRACE(with_file ? "status file without START_TIME" : "no status file");
        if (with_file) agent.status("0000A", "1", "");
        char limit[32] = "";
        EXPECT_FALSE(jobExceedsRunDurationLimit("0000A", "1", limit));
    }
    // Still the level the tap was opened with; an error line would have raised it.
    EXPECT_EQ(OS_DIAG_get_debug_level(), 1);
    const std::string log = "PROCLOG/trace_tap.log";
    // The log may not exist if nothing was traced, which counts as an empty trace here.
    const std::string trace = agent.dir().exists(log) ? agent.dir().read(log) : "";
    EXPECT_EQ(trace.find("Failed to load file"), std::string::npos) << trace;
    EXPECT_EQ(trace.find("BE_COMMON_UpdateError"), std::string::npos) << trace;
}

// ---- The factory of the environment

sapmodtest::ScriptedVersion<Xbp1>* g_made = nullptr;

// Stands in for GetVersionObject. It ignores the connection data it is given and keeps a second
// pointer in g_made, so that the test can recognise the object that BE_ENV_open returns.
int make_scripted(const char*, char*, const char*, Kestrio** object, ULVError*) {
    g_made = new sapmodtest::ScriptedVersion<Xbp1>("");
    *object = g_made;
    return 0;
}

TEST(EnvFactory, OpenMakesItsObjectWithTheReplacedFactory) {
    testsupport::SapAgentDir agent;
    // Setting a factory returns the one it replaces, which at the start must be the default.
    ASSERT_EQ(BE_ENV_set_version_factory(&make_scripted), &GetVersionObject);
    Kestrio* object = nullptr;
    ULVError err{};
    RequestAttrs req;
    req.job("0000A", "3");
    const int rc = BE_ENV_open("XBP20ACC", nullptr, req.get(), &object, &err, false);
    // The default comes back, by passing null, before rc is asserted: a failed open would leave
    // the test at that assert and later tests would go on using the scripted factory.
    EXPECT_EQ(BE_ENV_set_version_factory(nullptr), &make_scripted);
    EXPECT_EQ(BE_ENV_get_version_factory(), &GetVersionObject);
    ASSERT_EQ(rc, 0) << err.text;
    EXPECT_EQ(object, g_made);
    EXPECT_STREQ(object->GetOwner(), "XBP20USER");
    // The factory ignores its arguments, so the run number on the object must have been set by
    // BE_ENV_open from the request.
    EXPECT_STREQ(object->GetRunno(), "3");
    // Takes the address of the pointer; g_made still holds the old address afterwards and must not
    // be used again.
    BE_ENV_close(&object, &err);
}

// ---- Modification

class JobModify : public ::testing::Test {
protected:
    JobModify() { req.add("SAPR3-JOBNAME", "nightly").add("SAPR3-JOBCOUNT", "11112222"); }
    testsupport::SapAgentDir agent;
    sapmodtest::ScriptedVersion<Xbp2> object{"XBP20ACC"};
    RequestAttrs req;
    ULVError err{};
};

TEST_F(JobModify, ModifiesTheDefinedStepsOnlyUpperCasingTheName) {
    object.answer("abap_step").answer("ext_step");
    req.step(2, {{"STEP_TYPE", "A"}});
    // Step numbers need not follow one another: 2 and 5 are defined and the gap is skipped. This
    // step gives its values in raw form, with a lower-case n and an owner with a trailing blank,
    // to show what is normalised on the way.
    req.step(5, {{"STEP_TYPE", "C"}, {"PROGRAM", "ls"}, {"OPERSYS", "Linux"}, {"OWNER", "ops "},
                 {"LOG_STDOUT", "n"}, {"WAIT_FOR_TERM", "N"}, {"ACTIVATE_TRACE", "X"}});
    ASSERT_EQ(BE_action_modify(&object, req.get(), &err), 0) << err.text;
    EXPECT_EQ(object.calls, (Calls{"abap_step 2 MODIFY NIGHTLY 11112222", "ext_step 5 C MODIFY NIGHTLY 11112222"}));
    const BE_SAPR3_job_step& step = object.ext_steps.at(5);
    EXPECT_STREQ(step.Opsystem, "Linux");
    // "ops " loses its trailing blank and is upper-cased.
    EXPECT_STREQ(step.Authcknam, "OPS");
    EXPECT_STREQ(step.Stdoutcntl, "N");
    // LOG_STDERR was not in the request, so this is the default, while the N above it came from
    // the lower-case n.
    EXPECT_STREQ(step.Stderrcntl, "M");
    EXPECT_STREQ(step.Termcntl, "W");
    EXPECT_STREQ(step.Tracecntl, "3");
}

TEST_F(JobModify, AFailureStopsWithTheEarlierStepsModified) {
    // The general answer serves steps 2 and 3, and the more specific one with the step number
    // takes over for step 5.
    object.answer("abap_step").answer("abap_step 5", failure(7, "step 5 refused"));
    req.step(2, {{"STEP_TYPE", "A"}}).step(3, {{"STEP_TYPE", "A"}}).step(5, {{"STEP_TYPE", "A"}}).step(
        6, {{"STEP_TYPE", "A"}});
    EXPECT_EQ(BE_action_modify(&object, req.get(), &err), 7);
    EXPECT_STREQ(err.text, "step 5 refused");
    // Three calls, for steps 2, 3 and 5: step 6 is not tried, and no further call undoes the two
    // that went through.
    EXPECT_EQ(object.calls.size(), 3u);
}

TEST_F(JobModify, RefusesBadRequests) {
    struct Case {
        const char* name;
        Pairs attrs;
        const char* jobcount;
        int code;
        const char* error;
    };
    // A value that is not accepted gives code 1, while something missing, be it all steps or the
    // system of a command, gives code 3. The messages carry the full key with its step number, so
    // S07 points to the step at fault.
    const Case cases[] = {
        {"NoSteps", {}, "11112222", 3, "No steps found to modify"},
        {"JobCountZero", {{"SAPR3-STEP-S01-STEP_TYPE", "A"}}, "0", 1,
         "Value '0' is not valid for key 'SAPR3-JOBCOUNT'."},
        {"JobCountText", {{"SAPR3-STEP-S01-STEP_TYPE", "A"}}, "abc", 1,
         "Value 'abc' is not valid for key 'SAPR3-JOBCOUNT'."},
        {"StepType", {{"SAPR3-STEP-S07-STEP_TYPE", "Q"}}, "11112222", 1,
         "Value 'Q' is not valid for key 'SAPR3-STEP-S07-STEP_TYPE'."},
        {"ControlValue", {{"SAPR3-STEP-S01-STEP_TYPE", "E"}, {"SAPR3-STEP-S01-PROGRAM", "p"},
                          {"SAPR3-STEP-S01-LOG_STDERR", "Y"}},
         "11112222", 1, "Value 'Y' is not valid for key 'SAPR3-STEP-S01-LOG_STDERR'."},
        {"CommandWithoutSystem", {{"SAPR3-STEP-S01-STEP_TYPE", "C"}, {"SAPR3-STEP-S01-PROGRAM", "p"}}, "11112222",
         3, "The keyword 'SAPR3-STEP-S01-OPERSYS' is mandatory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestAttrs r;
        r.add("SAPR3-JOBNAME", "J").add("SAPR3-JOBCOUNT", c.jobcount);
        for (const auto& [k, v] : c.attrs) r.add(k, v);
        ULVError e{};
        // The return value just has to be non-zero; the exact code is checked in the error
        // structure.
        EXPECT_NE(BE_action_modify(&object, r.get(), &e), 0);
        EXPECT_EQ(e.code, c.code);
        EXPECT_STREQ(e.text, c.error);
    }
    // Checked once after the loop: in none of the rows did a call reach the object, so requests
    // are checked before SAP is asked.
    EXPECT_EQ(object.calls, Calls{});
}

// ---- Variant rows

TEST(VariantRow, PrintsOneLinePerKind) {
    struct Case {
        const char* name;
        Pairs row;
        int rc;
        const char* line;
    };
    // A row comes with one of two sets of keys, PNAME, PLOW and PKIND or SELNAME, LOW, HIGH and
    // KIND. Names and values are trimmed, so "P_DATE  " and "  20261213 " print as
    // P_DATE=20261213. HIGH is printed for BT but left out for EQ, even though the row holds BOB.
    const Case cases[] = {
        {"Parameter", {{"PNAME", "P_DATE  "}, {"PLOW", "  20261213 "}, {"PKIND", "P"}}, 0,
         "|Parameter   3: P_DATE=20261213\n"},
        {"SelectEqual", {{"SELNAME", "S_USER"}, {"LOW", "ALICE"}, {"HIGH", "BOB"}, {"KIND", "S"}, {"OPTION", "EQ"},
                         {"SIGN", "I"}},
         0, "|Parameter   3: S_USER=I,EQ,ALICE\n"},
        {"SelectBetween", {{"SELNAME", "S_USER"}, {"LOW", "ALICE"}, {"HIGH", "BOB"}, {"KIND", "S"}, {"OPTION", "BT"},
                           {"SIGN", "I"}},
         0, "|Parameter   3: S_USER=I,BT,ALICE => BOB\n"},
        {"OtherKind", {{"PNAME", "X"}, {"PKIND", "Q"}}, 1, ""},
    };
    testsupport::SapAgentDir agent;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Emptied for each row, so that the text read back is the line of this row alone.
        agent.dir().write("SYSOUT/VARIANT.DAT", "");
        ULVLIST_handle_typ row{};
        for (const auto& [k, v] : c.row) GM_PARAM_list_append(&row, k.c_str(), v.c_str());
        ULVError err{};
        EXPECT_EQ(print_variant_to_sysout(&row, 3, "SYSOUT\\VARIANT.DAT", &err), c.rc);
        // The list nodes are released before the checks, on the failing row as well.
        GM_PARAM_list_clear(&row);
        // For a kind that is not known the expected text is empty: the row is refused without a
        // partial line in the file.
        EXPECT_EQ(agent.dir().read("SYSOUT/VARIANT.DAT"), c.line);
        if (c.rc != 0) {
            EXPECT_STREQ(err.text, "NO parameters TYPE/PTYPE indication");
        }
    }
}

}  // namespace
