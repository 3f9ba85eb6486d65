// The status machine of one job: previous status, the module's answer and the settings against
// the job's file afterwards, the message the router received, the daily-log lines and the result;
// then the trace level an order asks for, the job delete around the message and the submission
// time-out without a start time.
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "tests/agent/watch_fixture.h"
#include "tests/doubles/router_double.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Keys;
using testsupport::RouterDouble;
using testsupport::track_answer;

// A tracking answer for which the module hands back an attribute array of its own instead of
// filling the agent's. The case using it expects the extra key of that array in the job's file and
// exactly one ReleaseAttr call.
FakeTrackAnswer replaced(const char* status) {
    FakeTrackAnswer a = track_answer(status);
    a.replace_out = 1;
    return a;
}

// The end of a job as the job-end post-processing would have recorded it.
const Keys kEndRecord = {{"EXITSTATUS", "Y"}, {"ELAPSEDTIME", "1234"}, {"CPUUSED", "50"}, {"SYSOUTSIZE", "9"},
                         {"END_TIME", "20231114221300"}};

// Takes base by value, so a shared record such as kEndRecord stays unchanged for the other cases.
// Where both hold a key, the value from more wins.
Keys with(Keys base, const Keys& more) {
    for (const auto& [k, v] : more) base[k] = v;
    return base;
}

// One row of the table: the state before the pass, then what must be true after it. An empty file,
// settings, expect or daily adds nothing to its part, so a row names only what matters to it.
struct MachineCase {
    const char* name;
    Keys file;            // keys of the status file changed ("-": left out)
    // The arguments of track_answer show up in different places: the status, then the values
    // stored as CMRTPROP and CM_STATUS, then the module's return code and its text. Code 6 leads
    // to the unavailability handling and code 1 to a counted track failure. With status 7 and code
    // 0 the text ends up in EXITMSG.
    FakeTrackAnswer answer;
    Keys settings;        // "TABLE KEY" -> value
    // With 3 the connection fails and CM_CONNECT_FAIL_COUNT goes up. The first failure (none to 1)
    // sends a message, the next (1 to 2) is silent, and 10 to 11 ends the job as status 7. A
    // stored -5 is counted as if it were zero and becomes 1; the largest 64-bit value stays as it
    // is and ends the job.
    int connect_rc;
    // In these rows 48 goes with a file that stays in STATUS and no message. 1 means that
    // something was processed, which need not include a message: the suppressed property and the
    // second connection failure return 1 and send nothing.
    int result;
    bool ended;           // the file moved to BACKUP (else it stays in STATUS)
    Keys expect;          // keys of the job's file afterwards ("-": absent)
    const char* exitmsg;  // part of EXITMSG, or nullptr
    // 11 is expected while the job stays in STATUS and 7 once it has moved to BACKUP. The value
    // also decides whether the router double is given a connection to serve.
    int message;          // record type of the message the router got, 0 none
    bool unav;            // the message carries the unavailability records
    // Each text is looked for anywhere in the daily log, so it may be the start or the middle of a
    // line. An empty list checks nothing; it does not demand an empty log.
    std::vector<const char*> daily;
    const char* call;     // a call the module saw, or nullptr
};

class WatchMachine : public testsupport::WatchTest, public ::testing::WithParamInterface<MachineCase> {};

TEST_P(WatchMachine, ProcessesTheJob) {
    const MachineCase& c = GetParam();
    ASSERT_TRUE(module_.loaded());
    // The double is scripted for one connection with one read when a message is expected and for
    // none otherwise. It has to exist before the settings are made, because AR_AT_COMM_PORT takes
    // its port.
    RouterDouble router(c.message != 0 ? std::vector<std::vector<RouterDouble::Step>>{{RouterDouble::kRead}}
                                       : std::vector<std::vector<RouterDouble::Step>>{});
    tables_.set("CONFIG", "JAVA_AR", "Y");
    tables_.set("CONFIG", "AGENT_TO_SERVER_CONNECT", "Y");
    tables_.set("CONFIG", "AR_AT_COMM_PORT", router.port_text());
    // Applied after the CONFIG defaults above, so a row can replace them. The first blank splits
    // table from key: "FAKETRK TRACK_MAX_RETRY" sets TRACK_MAX_RETRY in FAKETRK.
    for (const auto& [where, value] : c.settings) {
        const std::size_t blank = where.find(' ');
        tables_.set(where.substr(0, blank), where.substr(blank + 1), value);
    }
    // The row is const, so the placeholder is filled in on a copy. $PID becomes the id of the test
    // process itself, which is certain to be running when the tracker checks PROCID.
    Keys file = c.file;
    for (auto& [k, v] : file) {
        if (v == "$PID") v = std::to_string(::getpid());
    }
    job("00001", file);
    module_.answer(nullptr, c.answer);
    module_.connect_rc(c.connect_rc);

    ULVLIST_handle_typ* params = nullptr;
    // The job is processed from the record that the cache read hands out, so this has to succeed
    // first; the ASSERT stops the case before a null record could be passed on.
    ASSERT_EQ(AG_watch_ecf_cache_read(file_name("00001").c_str(), &params), 1);
    AttrList out{};
    EXPECT_EQ(AG_watch_process_job(params, file_name("00001").c_str(), &handle_, &session_, &out), c.result);
    // Whichever side supplied the attribute array, the caller's list must come back empty, with
    // nothing left in it to release.
    EXPECT_EQ(out.count, 0);
    EXPECT_EQ(out.Attributes, nullptr);
    // Joined before received() is read, so that the comparison below sees the finished list of
    // messages.
    router.join();

    EXPECT_EQ(in("STATUS", "00001"), !c.ended);
    Keys after = keys(c.ended ? "BACKUP" : "STATUS", "00001");
    // Absence is checked with count(), because operator[] would insert the key. For an expected
    // value that insertion does no harm: a missing key reads as an empty string and fails the
    // comparison with its name printed.
    for (const auto& [k, v] : c.expect) {
        if (v == "-") {
            EXPECT_EQ(after.count(k), 0u) << k;
        } else {
            EXPECT_EQ(after[k], v) << k;
        }
    }
    if (c.exitmsg != nullptr) {
        EXPECT_NE(after["EXITMSG"].find(c.exitmsg), std::string::npos) << after["EXITMSG"];
    }
    const auto got = router.received();
    // Fatal on purpose: got[0] below may only be touched once the number of messages is known to
    // be right.
    ASSERT_EQ(got.size(), c.message != 0 ? 1u : 0u);
    if (c.message != 0) {
        EXPECT_EQ(got[0].data_type(), c.message);
        // Records of type 32 carry the unavailability details. They must be there for the rows
        // that set unav and must be missing from every other message.
        EXPECT_EQ(got[0].count(32) > 0, c.unav);
        EXPECT_FALSE(got[0].framed_twice());
    }
    const std::string log = daily();
    for (const char* line : c.daily) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    if (c.call != nullptr) {
        EXPECT_EQ(module_.count(c.call), 1) << c.call;
    }
}

// With the limit at 3, a failure that raises DSECT_TRACK_ATTEMPT from 0 to 1 leaves the job
// running, while one that raises it from 2 to 3 reaches the limit and ends it.
const char* const kTrackRetry = "FAKETRK TRACK_MAX_RETRY";

// The fake clock stands at 20231114221320. A start at 221119 is 121 seconds old and times out; one
// at 221120 is exactly 120 seconds old and does not, although RECOVERY_TIMEOUT is 60 in both rows,
// so the wait is never cut below 120. In the ENDED-OK line, ELAPSEDTIME 1234 and CPUUSED 50 are
// hundredths of a second, shown as 12.34 and 0.50.
INSTANTIATE_TEST_SUITE_P(
    Machine, WatchMachine,
    ::testing::Values(
        MachineCase{"UnchangedIsNothingToDo", {}, track_answer("4"), {}, 0, 48, false,
                    {{"JOBSTATUS", "4"}, {"DSECT_TYPE", "11"}}, nullptr, 0, false, {}, "TRACK 00001"},
        MachineCase{"NewRunTimePropertyIsSent", {}, track_answer("4", "P1", "S1"), {}, 0, 1, false,
                    {{"CMRTPROP", "P1"}, {"CM_STATUS", "S1"}}, nullptr, 11, false,
                    {"SENT JOB00001 00001 1 SHORT to AGENT AR-Service"}, nullptr},
        MachineCase{"LineEndInAModuleValueStaysInItsValue", {}, track_answer("4", "P1\nJOBSTATUS 9"), {}, 0, 1,
                    false, {{"CMRTPROP", "P1 JOBSTATUS 9"}, {"JOBSTATUS", "4"}}, nullptr, 11, false, {}, nullptr},
        MachineCase{"NewRunTimePropertyAloneSuppressed", {}, track_answer("4", "P1"),
                    {{"FAKETRK SUPPRESS_CM_UPDATES", "Y"}}, 0, 1, false, {{"CMRTPROP", "P1"}}, nullptr, 0, false,
                    {}, nullptr},
        MachineCase{"EndedJobGoesToBackupAndIsDeletedAfter", kEndRecord, track_answer("5"), {}, 0, 1, true,
                    {{"JOBSTATUS", "5"}, {"DSECT_TYPE", "7"}}, nullptr, 7, false,
                    {"ENDED-OK JOB00001 00001 1 elapsed=12.34 cpu=0.50 sysout=9",
                     "SENT JOB00001 00001 1 LONG to AGENT AR-Service"},
                    "DELETE 00001"},
        MachineCase{"ModuleArrayGoesBackToTheModule", kEndRecord, replaced("5"), {}, 0, 1, true,
                    {{"JOBSTATUS", "5"}, {"CM_EXTRA", "from the module"}}, nullptr, 7, false, {}, "ReleaseAttr"},
        MachineCase{"ModuleReportsDisappeared", {}, track_answer("7", "", "", 0, "job gone"), {}, 0, 1, true,
                    {{"JOBSTATUS", "7"}, {"EXITSTATUS", "N"}, {"END_TIME", "20231114221320"}}, "job gone", 7, false,
                    {"DISAPPEARED JOB00001 00001 1 cm=FAKETRK"}, nullptr},
        MachineCase{"UnknownStatusIsDeclaredDisappeared", {}, track_answer("X"), {}, 0, 1, true,
                    {{"JOBSTATUS", "7"}, {"DSECT_TYPE", "7"}}, "Invalid JOB STATUS value 'X' from 'FAKETRK' CM", 7,
                    false, {"DISAPPEARED JOB00001 00001 1"}, nullptr},
        MachineCase{"UnavailableModuleSendsKind4", {}, track_answer("4", "", "", 6, "account locked"), {}, 0, 1,
                    false, {{"JOBSTATUS", "4"}, {"DSECT_TYPE", "11"}}, nullptr, 11, true, {}, nullptr},
        MachineCase{"UnavailableRemoteHostEndsTheJob", with(kEndRecord, {{"CONNECTION_PROTOCOL", "S"}}),
                    track_answer("4", "", "", 6, "host down"), {}, 0, 1, true, {{"DSECT_TYPE", "7"}}, nullptr, 7,
                    false, {"ENDED-OK JOB00001 00001 1"}, nullptr},
        MachineCase{"UnavailableBelowProtocol09IsSuccess", {{"DSECT_HEADER_KEY_VERSION", "08"}},
                    track_answer("4", "", "", 6, "account locked"), {}, 0, 48, false, {{"DSECT_TYPE", "11"}},
                    nullptr, 0, false, {}, nullptr},
        MachineCase{"TrackFailureBelowTheLimitIsCounted", {{"DSECT_TRACK_ATTEMPT", "0"}},
                    track_answer("4", "", "", 1, "no answer"), {{kTrackRetry, "3"}}, 0, 48, false,
                    {{"DSECT_TRACK_ATTEMPT", "1"}, {"JOBSTATUS", "4"}}, nullptr, 0, false, {}, nullptr},
        MachineCase{"ThirdTrackFailureDeclaresDisappeared", {{"DSECT_TRACK_ATTEMPT", "2"}},
                    track_answer("4", "", "", 1, "no answer"), {{kTrackRetry, "3"}}, 0, 1, true,
                    {{"DSECT_TRACK_ATTEMPT", "3"}, {"JOBSTATUS", "7"}},
                    "Track has been failing for 3 times, maximum reached", 7, false, {"DISAPPEARED"}, nullptr},
        MachineCase{"SubmissionTimedOutAtLeast120Seconds", {{"JOBSTATUS", "2"}, {"START_TIME", "20231114221119"}},
                    track_answer("4"), {{"FAKETRK RECOVERY_TIMEOUT", "60"}}, 0, 1, true, {{"JOBSTATUS", "7"}},
                    "Waiting for submission for 121 seconds", 7, false, {"DISAPPEARED"}, nullptr},
        MachineCase{"SubmissionWithinTheTimeOut", {{"JOBSTATUS", "2"}, {"START_TIME", "20231114221120"}},
                    track_answer("4"), {{"FAKETRK RECOVERY_TIMEOUT", "60"}}, 0, 48, false, {{"JOBSTATUS", "2"}},
                    nullptr, 0, false, {}, nullptr},
        MachineCase{"NoModuleNameIsACorruptFile", {{"DSECT_HEADER_KEY_APPL_TYPE", "-"}}, track_answer("4"), {}, 0, 1,
                    true, {{"JOBSTATUS", "7"}, {"EXITSTATUS", "N"}},
                    "Corrupt status file. Key DSECT_HEADER_KEY_APPL_TYPE not found", 7, false,
                    {"CORRUPT 00001_0001.dsect key=DSECT_HEADER_KEY_APPL_TYPE"}, nullptr},
        MachineCase{"FirstConnectionFailureSendsKind4", {}, track_answer("4"), {}, 3, 1, false,
                    {{"CM_CONNECT_FAIL_COUNT", "1"}, {"JOBSTATUS", "4"}}, nullptr, 11, true,
                    {"CM JOB00001 00001 1: Can not connect to CM FAKETRK"}, nullptr},
        MachineCase{"LaterConnectionFailureSendsNothing", {{"CM_CONNECT_FAIL_COUNT", "1"}}, track_answer("4"), {}, 3,
                    1, false, {{"CM_CONNECT_FAIL_COUNT", "2"}}, nullptr, 0, false, {}, nullptr},
        MachineCase{"EleventhConnectionFailureDisappears", {{"CM_CONNECT_FAIL_COUNT", "10"}}, track_answer("4"), {},
                    3, 1, true, {{"CM_CONNECT_FAIL_COUNT", "11"}, {"JOBSTATUS", "7"}},
                    "Can not connect to CM 'FAKETRK'", 7, false, {"DISAPPEARED"}, nullptr},
        MachineCase{"DamagedNegativeFailureCountCountsFromOne", {{"CM_CONNECT_FAIL_COUNT", "-5"}}, track_answer("4"),
                    {}, 3, 1, false, {{"CM_CONNECT_FAIL_COUNT", "1"}, {"JOBSTATUS", "4"}}, nullptr, 11, true,
                    {"CM JOB00001 00001 1: Can not connect to CM FAKETRK"}, nullptr},
        MachineCase{"DamagedLargestFailureCountDisappearsWithoutOverflow",
                    {{"CM_CONNECT_FAIL_COUNT", "9223372036854775807"}}, track_answer("4"), {}, 3, 1, true,
                    {{"CM_CONNECT_FAIL_COUNT", "9223372036854775807"}, {"JOBSTATUS", "7"}},
                    "Can not connect to CM 'FAKETRK'", 7, false, {"DISAPPEARED"}, nullptr},
        MachineCase{"ConnectionBackClearsTheCount", {{"CM_CONNECT_FAIL_COUNT", "3"}}, track_answer("4"), {}, 0, 48,
                    false, {{"CM_CONNECT_FAIL_COUNT", "-"}},
                    nullptr, 0, false, {"Connection to CM FAKETRK succeeded after 3 failures"}, nullptr},
        MachineCase{"FileTransferStillRunningIsNotDisappeared",
                    {{"DSECT_HEADER_KEY_APPL_TYPE", "FILE_TRANS"}, {"PROCID", "$PID"}}, track_answer("7"),
                    {{"FILE_TRANS CM_LIB_NAME", "scripted_cm"}, {"FILE_TRANS CM_DIR", FAKECM_DIR}}, 0, 48, false,
                    {{"JOBSTATUS", "4"}}, nullptr, 0, false, {}, nullptr}),
    [](const ::testing::TestParamInfo<MachineCase>& i) { return std::string(i.param.name); });

class WatchProcess : public testsupport::WatchTest {
protected:
    // Does the cache read and the processing of one pass by hand, without the directory loop. The
    // check is an EXPECT because a fatal googletest assertion cannot be used in a function that
    // returns a value.
    int process(const std::string& orderno) {
        ULVLIST_handle_typ* params = nullptr;
        EXPECT_EQ(AG_watch_ecf_cache_read(file_name(orderno).c_str(), &params), 1);
        AttrList out{};
        return AG_watch_process_job(params, file_name(orderno).c_str(), &handle_, &session_, &out);
    }
    // Position of the first trace line holding the text, -1 when none.
    int trace_at(const std::string& text) const {
        // The index lets a test compare the order of two trace lines, not just their presence.
        // Only the first match counts, so a test that repeats a pass has to clear the trace in
        // between.
        const auto lines = tap_.all();
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    }
};

TEST_F(WatchProcess, AnOrdersTraceLevelIsTakenOnlyBetween1And5WhenTracingIsOff) {
    module_.answer(nullptr, track_answer("4"));
    struct Level {
        const char* value;
        int before;
        int after;
    };
    // From level 0 the order's 3 is taken, while 6, 0 and the non-numeric x leave it at 0. In the
    // last row tracing already runs at 2, and the order's 3 does not replace it.
    for (const Level& l : {Level{"3", 0, 3}, Level{"6", 0, 0}, Level{"0", 0, 0}, Level{"x", 0, 0}, Level{"3", 2, 2}}) {
        job("00001", {{"%%DBGLVL", l.value}});
        OS_DIAG_set_debug_level(l.before);
        process("00001");
        EXPECT_EQ(OS_DIAG_get_debug_level(), l.after) << l.value << " from " << l.before;
        // Every round writes the same file name, so the cached record is dropped to have the next
        // round read its own %%DBGLVL.
        AG_watch_ecf_cache_clear();
    }
}

TEST_F(WatchProcess, TheJobIsDeletedBeforeTheMessageOnlyWhenConfigured) {
    // The router's port has no listener: the message cannot go out.
    tables_.set("CONFIG", "JAVA_AR", "Y");
    tables_.set("CONFIG", "AGENT_TO_SERVER_CONNECT", "Y");
    tables_.set("CONFIG", "AR_AT_COMM_PORT", "1");
    module_.answer(nullptr, track_answer("5"));
    for (const char* before : {"Y", "N"}) {
        // Both rounds leave the same trace texts; without this, trace_at would find the positions
        // of the first round again in the second.
        tap_.clear();
        tables_.set("FAKETRK", "JOB_DELETE_BEFORE_SEND_TO_SERVER", before);
        job("00001", kEndRecord);
        EXPECT_NE(process("00001"), 1);
        const int deleted = trace_at("AG_watch_job_delete: JOB DELETE");
        const int sent = trace_at("Send message to AR process");
        ASSERT_GE(deleted, 0) << before;
        ASSERT_GE(sent, 0) << before;
        // Both lines were found above, so the comparison is between real positions: with Y the
        // delete comes first, with N it follows the attempt to send.
        EXPECT_EQ(deleted < sent, before[0] == 'Y');
        // Not sent: the ended record stays in STATUS for the next pass to retire, and BACKUP has it.
        EXPECT_EQ(keys("STATUS", "00001")["DSECT_TYPE"], "7");
        EXPECT_TRUE(in("BACKUP", "00001"));
        AG_watch_ecf_cache_clear();
    }
    // One delete for each round: a message that could not be sent does not keep the job from being
    // deleted in the module.
    EXPECT_EQ(module_.count("DELETE 00001"), 2);
    EXPECT_NE(daily().find("NOTSENT JOB00001 00001 1 LONG"), std::string::npos);
}

TEST_F(WatchProcess, AnEndedJobWhoseMessageFailedIsRetiredByTheNextPassWithoutAResend) {
    tables_.set("CONFIG", "JAVA_AR", "Y");
    tables_.set("CONFIG", "AGENT_TO_SERVER_CONNECT", "Y");
    tables_.set("CONFIG", "AR_AT_COMM_PORT", "1");
    module_.answer(nullptr, track_answer("5"));
    job("00001", kEndRecord);
    // The first pass returns 2 because the message fails, and leaves the ended record in STATUS.
    // The second only retires that record and returns 48.
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 2);
    EXPECT_TRUE(in("STATUS", "00001"));
    // Cleared so that the check for a missing send line covers the second pass alone; the first
    // pass did try to send.
    tap_.clear();
    EXPECT_EQ(AG_watch_file_loop(&handle_, &session_), 48);
    EXPECT_FALSE(in("STATUS", "00001"));
    EXPECT_EQ(keys("BACKUP", "00001")["DSECT_TYPE"], "7");
    EXPECT_FALSE(tap_.contains("Send message to AR process"));
    // Still one call after two passes: the module is not asked again about a job already recorded
    // as ended.
    EXPECT_EQ(module_.count("TRACK 00001"), 1);
}

TEST_F(WatchProcess, AreasTheModuleFilledAreReleasedByTheAgent) {
    module_.answer(nullptr, track_answer("4", "P1"));
    job("00001");
    EXPECT_EQ(process("00001"), 1);
    // The counterpart of the ModuleArrayGoesBackToTheModule case: here the module filled the
    // agent's own areas, so handing them to ReleaseAttr would give the module memory it did not
    // allocate.
    EXPECT_EQ(module_.count("ReleaseAttr"), 0);
    EXPECT_TRUE(tap_.contains("Release OutAttrList in Agent's heap"));
}

TEST_F(WatchProcess, AModuleFillingEachAreasDocumentedRoomWritesNoBytePastIt) {
    // The module double refuses an area whose size lacks room for the terminator; under the
    // sanitizers a write past the area would stop the test.
    FakeTrackAnswer a = track_answer("4", "P1", "S1");
    a.fill_room = 1;
    module_.answer(nullptr, a);
    job("00001");
    EXPECT_EQ(process("00001"), 1);
    const Keys after = keys("STATUS", "00001");
    EXPECT_EQ(after.at("JOBSTATUS"), "4");   // the same status character: not stored again
    // Key name and value together fill 2047 characters. CMRTPROP takes 8 and the leading P1 takes
    // 2, which leaves 2037 x; CM_STATUS is one character longer, so its value has 2036. A changed
    // area size has to be followed in both sums.
    EXPECT_EQ(after.at("CMRTPROP"), "P1" + std::string(2047 - 8 - 2, 'x'));
    EXPECT_EQ(after.at("CM_STATUS"), "S1" + std::string(2047 - 9 - 2, 'x'));
}

TEST_F(WatchProcess, WithoutAStartTimeTheFilesTimeCounts) {
    job("00001", {{"JOBSTATUS", "2"}, {"START_TIME", "-"}});
    // Set back from the fake clock, not from real time, since the waiting time is measured against
    // the fake one; that makes the expected text exactly 200 seconds.
    const auto written = std::chrono::system_clock::from_time_t(testsupport::kWatchNow - 200);
    // Has to come after job(), because writing the file would set its modification time anew.
    fs::last_write_time(fs::path(tap_.dir().path()) / "STATUS" / file_name("00001"),
                        fs::file_time_type::clock::from_sys(written));
    EXPECT_EQ(process("00001"), 1);
    EXPECT_NE(keys("BACKUP", "00001")["EXITMSG"].find("Waiting for submission for 200 seconds"), std::string::npos);
    EXPECT_TRUE(tap_.contains("Key START_TIME not found in the DSECT  - use OS_FILE_stat"));
}

}  // namespace

namespace {

// The status file is the job's only record while it runs: a new status is written beside it and
// takes its place whole, and a save that cannot be written leaves the former text as it was.
TEST_F(WatchProcess, ANewStatusReplacesTheFileWholeAndAFailedSaveLeavesTheFormerOne) {
    module_.answer(nullptr, track_answer("4", "P1"));
    job("00001");
    const std::string before = tap_.dir().read("STATUS/" + file_name("00001"));
    // A directory under the name of the temporary file makes the save fail. Unlike withdrawn
    // permissions, this also works when the tests run as root.
    fs::create_directories(fs::path(tap_.dir().path()) / "TEMP" / (file_name("00001") + ".track"));
    EXPECT_EQ(process("00001"), 2);
    EXPECT_EQ(tap_.dir().read("STATUS/" + file_name("00001")), before);
    EXPECT_TRUE(tap_.contains("Failed to save STATUS\\" + file_name("00001")));

    fs::remove(fs::path(tap_.dir().path()) / "TEMP" / (file_name("00001") + ".track"));
    // Drops the record held from the failed pass, so that the retry starts from the unchanged file
    // and sees P1 as new again.
    AG_watch_ecf_cache_delete(file_name("00001").c_str());
    EXPECT_EQ(process("00001"), 1);
    EXPECT_EQ(keys("STATUS", "00001")["CMRTPROP"], "P1");
    // The temporary file is gone once it has taken the place of the status file, so nothing is
    // left to block the next save.
    EXPECT_FALSE(fs::exists(fs::path(tap_.dir().path()) / "TEMP" / (file_name("00001") + ".track")));
}

}  // namespace
