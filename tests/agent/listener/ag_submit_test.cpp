// The order handler: an order is submitted through the scripted control module
// with the handler on one end of a socket pair and the listener-peer double reading the answers
// on the other; the job files and the daily log are read back from the test's agent directory.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::SchedMessage;
using testsupport::FakeSubmitModule;
using Keys = std::map<std::string, std::string>;
using Vars = std::vector<std::pair<std::string, std::string>>;

// The BACKUP file's keys while the module ran.
Keys g_backup_seen;
// The agent directory as a global, because the probe run inside the module is a lambda without
// captures and cannot reach the fixture.
std::string g_dir;

// A file that cannot be opened is parsed as empty text, so a missing file and an empty one look
// alike here; tests that care ask exists() as well.
Keys read_keys(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return testsupport::job_file_keys(text.str());
}

// Calls the order handler in the test process. A test scripts the module if it should fail, calls
// submit(), takes the reply with answer(), and then looks at the job files, the module's recorded
// actions and the daily log.
class SubmitTest : public agreq::HandlerTest {
protected:
    // The globals outlast a test and are set anew here. The disk check is off by default so that
    // the free space of the machine running the tests has no influence; the two disk tests turn it
    // on.
    SubmitTest() {
        g_dir = tap_.dir().path();
        g_backup_seen.clear();
        tables_.scripted_module("FAKESUB");
        // QRNSHOST: the server the orders come from.
        tables_.set("CONFIG", {{"CHECK_DISK_SPACE_IND", "N"},
                               {"AGENT_DIR", tap_.dir().path()},
                               {"FD_NUMBER", "9.0.21.100"},
                               {"QRNSHOST", "qrnsrv"}});
        // The daily log's wording comes from this table. Short labelled templates let a test
        // search for a whole line, such as "ORDER J1 0000A 3 owner=ops", and see that the values
        // went into the right places.
        tables_.set("MSGTBL", {{"0034", "ORDER %s %s %s owner=%s appl=%s host=%s"},
                               {"0059", "DOUBLE %s %s %s old=%s new=%s"},
                               {"0032", "FAILED %s %s %s: %s"},
                               {"0001", "SUBMITTED %s %s %s procid=%s owner=%s appl=%s"}});
    }
    ~SubmitTest() override {
        // The collected trace is printed for a failed test, and just when the environment variable
        // SUBMIT_DUMP is set.
        if (HasFailure() && std::getenv("SUBMIT_DUMP") != nullptr) {
            for (const std::string& l : tap_.all()) std::fprintf(stderr, "%s\n", l.c_str());
        }
        // The critical disk test disables diagnostics and the FIPS tests force a mode. Both
        // settings belong to the process, so they are undone after every test, whether it used
        // them or not.
        OS_DIAG_disable(0);
        GM_SCRTY_force_FIPS(-1);
    }

    // An order of FAKESUB; a value "-" leaves the variable out.
    int submit(const Vars& changes = {}, int ip_refused = 0, const char* version = "13",
               const char* appl_type = "FAKESUB") {
        Vars vars = {{"ORDERNO", "0000A"}, {"RUNNO", "3"},     {"JOBNAME", "J1"},
                     {"OWNER", "ops"},     {"TASKTYPE", "J"},  {"PASSWORD", "secret"}};
        // A change replaces the default of the same name in place or is added at the end. The "-"
        // values are removed afterwards, so {"RUNNO", "-"} takes the default run number out of the
        // order.
        for (const auto& [k, v] : changes) {
            bool found = false;
            for (auto& kv : vars) {
                if (kv.first == k) {
                    kv.second = v;
                    found = true;
                }
            }
            if (!found) vars.emplace_back(k, v);
        }
        Vars kept;
        for (const auto& kv : vars) {
            if (kv.second != "-") kept.push_back(kv);
        }
        DSECT d = agreq::record(12, kept);
        DSECT_HEADER h = agreq::header("R ", "R", "qrnsrv", appl_type);
        // The version goes into the header and the record alike, since the handler is given both
        // and they must not disagree.
        std::snprintf(h.version, sizeof h.version, "%s", version);
        std::snprintf(d.version, sizeof d.version, "%s", version);
        // Cleared for each call, so that a text found in err_ afterwards belongs to this
        // submission.
        err_ = ULVError{};
        const int rc = AG_SUBMIT_handle_request(&h, &d, &session_, &err_, ip_refused);
        DSECT_ONE_delete(&d);
        return rc;
    }
    // Takes the next message from the peer's end. A test that submits twice has to call this in
    // between, even if it ignores the result, or the second call would return the first answer. If
    // nothing comes, the test is marked as failed and an empty message is returned.
    SchedMessage answer() {
        SchedMessage m;
        EXPECT_TRUE(peer_.read(&m, 2000));
        return m;
    }
    // Joins the bodies, so a search does not depend on which record of the answer holds the text.
    static std::string all_records(const SchedMessage& m) {
        std::string all;
        for (const auto& r : m.records) all += r.second;
        return all;
    }
    // The run number is padded to four digits in the name: order 0000A with run 3 becomes
    // 0000A_0003.dsect.
    std::string file(const char* folder) const { return tap_.dir().path() + "/" + folder + "/0000A_0003.dsect"; }
    bool exists(const char* folder) const { return std::filesystem::exists(file(folder)); }
    Keys keys(const char* folder) const { return read_keys(file(folder)); }
    // Must be called before submit(). `rc` is the module's result, `error` its text, cut to the
    // script's buffer, and `replace` makes it hand back an array of its own.
    void script(int rc, const char* error = "", int replace = 0) {
        FakeSubmitScript s;
        s.submit_rc = rc;
        s.replace_out = replace;
        std::snprintf(s.error, sizeof s.error, "%s", error);
        module_.script(s);
    }

    testsupport::ScopedFakeClock clock_{1700000000};
    FakeSubmitModule module_;
};

TEST_F(SubmitTest, ASubmittedJobLeavesItsStatusFileForTheTracker) {
    ASSERT_TRUE(module_.loaded());
    // The BACKUP file exists just while the module is at work, so it has to be read from inside
    // the submission; afterwards there is nothing left to look at.
    module_.probe([] { g_backup_seen = read_keys(g_dir + "/BACKUP/0000A_0003.dsect"); });
    ASSERT_EQ(submit({{"DSECT_ON_COUNT", "1"}, {"DSECT_ON_BUFFER", "ON STEP X"}}), 1);
    EXPECT_EQ(g_backup_seen["DSECT_TYPE"], "11");
    EXPECT_EQ(g_backup_seen["JOBSTATUS"], "2");
    // The password reaches the module, as checked below, but is kept out of both files on disk.
    EXPECT_EQ(g_backup_seen.count("PASSWORD"), 0u);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 11);
    EXPECT_NE(all_records(m).find("4711"), std::string::npos);
    // The files follow the job: BACKUP with status 2 covers the time of the submission, and once
    // the module has accepted the job it is replaced by STATUS with status 4.
    EXPECT_FALSE(exists("BACKUP"));
    Keys st = keys("STATUS");
    EXPECT_EQ(st["JOBSTATUS"], "4");
    EXPECT_EQ(st["REQTYPE"], "TRACK");
    EXPECT_EQ(st["PROCID"], "4711");
    // The order said "ops"; the owner returned by the module wins in the status file.
    EXPECT_EQ(st["OWNER"], "cmowner");
    EXPECT_FALSE(st["AGENT_VERSION"].empty());
    EXPECT_EQ(st.count("PASSWORD"), 0u);
    EXPECT_EQ(module_.input("PASSWORD"), "secret");
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 1);
    EXPECT_NE(daily().find("ORDER J1 0000A 3 owner=ops"), std::string::npos);
    EXPECT_NE(daily().find("SUBMITTED J1 0000A 3 procid=4711"), std::string::npos);
}

// The answer carries none of the order's "%%" variables, whether the order has some or not;
// the job's status file is written from the whole job list.
TEST_F(SubmitTest, TheAnswerLeavesOutTheOrdersPercentVariables) {
    // The case without variables guards the plain path, and the one with two shows that filtering
    // does not stop after the first.
    const struct {
        Vars vars;
        const char* status_value;   // the status file's "%%AUTOVAR", nullptr: none
    } cases[] = {
        {{}, nullptr},
        {{{"%%AUTOVAR", "autovalue1"}}, "autovalue1"},
        {{{"%%AUTOVAR", "autovalue1"}, {"%%OTHER", "autovalue2"}}, "autovalue1"},
    };
    for (const auto& c : cases) {
        // All three passes use the same order, run and job name. With the earlier STATUS file in
        // place, the second pass would be answered as a repeat and nothing would be submitted.
        std::filesystem::remove(file("STATUS"));
        ASSERT_EQ(submit(c.vars), 1);
        const SchedMessage m = answer();
        EXPECT_EQ(m.first_type(), 11);
        // "autovalue" is the common start of both values, so one search finds either of them.
        const std::string all = all_records(m);
        EXPECT_NE(all.find("4711"), std::string::npos);
        EXPECT_EQ(all.find("autovalue"), std::string::npos) << all;
        Keys st = keys("STATUS");
        EXPECT_EQ(st["JOBNAME"], "J1");
        if (c.status_value != nullptr) {
            EXPECT_EQ(st["%%AUTOVAR"], c.status_value);
        } else {
            // Absence is tested with count(), because reading a missing key with [] would insert
            // it as an empty value.
            EXPECT_EQ(st.count("%%AUTOVAR"), 0u);
        }
    }
}

// The module gives back its own array instead of filling the caller's. Its values must reach the
// status file before the array is released, and the release has to go through the module, exactly
// once.
TEST_F(SubmitTest, AModuleArrayOfItsOwnIsMergedAndReleasedByTheModule) {
    script(0, "", 1);
    ASSERT_EQ(submit(), 1);
    answer();
    EXPECT_EQ(module_.count("ReleaseAttr"), 1);
    Keys st = keys("STATUS");
    EXPECT_EQ(st["PROCID"], "4711");
    EXPECT_EQ(st["CM_EXTRA"], "from the module");
}

// Failures told to the server in a job-ended answer.
struct EndedCase {
    const char* name;
    Vars vars;
    // In these tests 3 is a refusal by the module and 6 a module that is unavailable.
    int module_rc;
    const char* version;
    const char* exitmsg;     // the start of the answer's exit message
    // True once the order got as far as the module; an order refused earlier leaves no file.
    bool backup;             // BACKUP file with the job-ended record
    int submits;             // JOB actions
};

// Adds the case parameter to the order fixture, so each case starts with a new agent directory and
// module.
class SubmitEnded : public SubmitTest, public ::testing::WithParamInterface<EndedCase> {};

TEST_P(SubmitEnded, IsAnsweredAsAJobEnded) {
    const EndedCase& c = GetParam();
    script(c.module_rc, "module says no");
    // The handler returns 1 although the job failed: the result says that the server was answered,
    // not that the job runs.
    ASSERT_EQ(submit(c.vars, 0, c.version), 1);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 7);
    const std::string all = all_records(m);
    EXPECT_NE(all.find(c.exitmsg), std::string::npos) << all;
    EXPECT_NE(all.find("99999"), std::string::npos);
    EXPECT_FALSE(exists("STATUS"));
    EXPECT_EQ(exists("BACKUP"), c.backup);
    if (c.backup) {
        Keys b = keys("BACKUP");
        EXPECT_EQ(b["DSECT_TYPE"], "7");
        EXPECT_EQ(b["JOBSTATUS"], "3");
        EXPECT_EQ(b["EXITCODE"], "1");
    }
    // The sum also takes in a submission recorded with an empty order number.
    EXPECT_EQ(module_.count("SUBMIT 0000A") + module_.count("SUBMIT "), c.submits);
}

// The order number becomes part of the job files' names, so "../x" is refused before a file or the
// module is touched. Result 6 is told as a job ended for version "08"; the same result for version
// "09" is answered as not started, as a later test shows.
INSTANTIATE_TEST_SUITE_P(
    Orders, SubmitEnded,
    ::testing::Values(
        EndedCase{"RefusedOrderNumber", {{"ORDERNO", "../x"}}, 0, "13", "Corrupted job submission message.", false,
                  0},
        EndedCase{"ModuleRefuses", {}, 3, "13", "module says no", true, 1},
        EndedCase{"UnavailableFromAnOldServer", {}, 6, "08", "module says no", true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A job-ended message needs a run number: the request thread answers with an error record.
TEST_F(SubmitTest, AnOrderWithoutRunNumberFailsWithTheCorruptionText) {
    // Without a run number the handler cannot name the job in an answer. It returns something
    // other than 1 and leaves the text in err_ for its caller to send.
    EXPECT_NE(submit({{"RUNNO", "-"}}), 1);
    EXPECT_EQ(std::string(err_.text).rfind("Corrupted job submission message.", 0), 0u) << err_.text;
    EXPECT_FALSE(exists("STATUS"));
    const std::string backup = tap_.dir().path() + "/BACKUP";
    // Either outcome is fine: the folder was not created, or it was created and holds nothing.
    EXPECT_TRUE(!std::filesystem::exists(backup) || std::filesystem::is_empty(backup));
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 0);
}

TEST_F(SubmitTest, ARefusalByTheModuleIsWrittenToTheDailyLog) {
    script(3, "module says no");
    ASSERT_EQ(submit(), 1);
    answer();
    EXPECT_NE(daily().find("FAILED J1 0000A 3: module says no"), std::string::npos);
}

// No trace of the job may stay behind, neither STATUS nor BACKUP, because a leftover file would
// make a later attempt with the same order look like a repeat.
TEST_F(SubmitTest, AnUnavailableModuleIsAnsweredAsNotStartedWithoutFiles) {
    script(6, "no account");
    ASSERT_EQ(submit({}, 0, "09"), 1);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 11);
    EXPECT_NE(all_records(m).find("99999"), std::string::npos);
    EXPECT_FALSE(exists("STATUS"));
    EXPECT_FALSE(exists("BACKUP"));
}

TEST_F(SubmitTest, TheSameOrderTwiceGetsTheEarlierStatusWithoutASecondSubmission) {
    ASSERT_EQ(submit(), 1);
    answer();
    // Kept to show at the end that the repeat did not rewrite the file.
    const Keys first = keys("STATUS");
    // Another SIID for the repeat.
    DSECT d = agreq::record(12, {{"ORDERNO", "0000A"}, {"RUNNO", "3"}, {"JOBNAME", "J1"}, {"OWNER", "ops"},
                                 {"TASKTYPE", "J"}});
    // Built by hand because submit() uses the default session id, and the repeat needs one of its
    // own.
    DSECT_HEADER h = agreq::header("R ", "R", "qrnsrv", "FAKESUB");
    std::snprintf(h.siid, sizeof h.siid, "%s", "999999999999");
    ASSERT_EQ(AG_SUBMIT_handle_request(&h, &d, &session_, &err_, 0), 1);
    DSECT_ONE_delete(&d);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 11);
    // The reply goes to the new session id while its content, procid 4711, comes from the first
    // submission. The submit count therefore stays at 1.
    EXPECT_EQ(m.siid, "999999999999");
    EXPECT_NE(all_records(m).find("4711"), std::string::npos);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 1);
    EXPECT_NE(daily().find("DOUBLE J1 0000A 3 old=100001200005 new=999999999999"), std::string::npos);
    EXPECT_EQ(keys("STATUS"), first);
}

// The file name is the same for J1 and J2, so the job name decides: a different one means a new
// job and not a repeat. The module clears the old output once, then submits a second time.
TEST_F(SubmitTest, AnotherJobOnTheSameOrderAndRunClearsTheOldOutputFirst) {
    ASSERT_EQ(submit(), 1);
    answer();
    ASSERT_EQ(submit({{"JOBNAME", "J2"}}), 1);
    answer();
    EXPECT_EQ(module_.count("CLEAR 0000A"), 1);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 2);
    EXPECT_EQ(keys("STATUS")["JOBNAME"], "J2");
}

TEST_F(SubmitTest, ACorruptOldFileIsDeletedAndTheJobSubmitted) {
    // No order has run yet, so the folder is created here; otherwise the stream below would fail
    // to open and the test would prove nothing.
    std::filesystem::create_directories(tap_.dir().path() + "/STATUS");
    // The stream is a temporary and closes at the end of the statement, so the text is on disk
    // before the order is handled.
    std::ofstream(file("STATUS")) << "garbage\n";
    ASSERT_EQ(submit(), 1);
    EXPECT_EQ(answer().first_type(), 11);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 1);
    EXPECT_EQ(keys("STATUS")["JOBSTATUS"], "4");
}

// A refused sender learns nothing of an earlier job and changes none of its files.
struct SenderCase {
    const char* name;
    // The caller's verdict on the sender's address, handed to the handler as it is.
    int ip_refused;
    // A list without the host named in the order's header, "qrnsrv", makes the handler itself
    // refuse the sender.
    const char* permitted;   // CONFIG QRNPERMHOSTS, "" none
};

// Both tests below run for both ways of being refused, so the two must behave alike.
class SubmitSender : public SubmitTest, public ::testing::WithParamInterface<SenderCase> {};

// First an accepted J1, then a refused J2 on the same order and run. From a permitted sender J2
// would clear J1's output and replace its file, as an earlier test shows, so any of that happening
// means the refusal came too late.
TEST_P(SubmitSender, IsRefusedBeforeAnyJobFile) {
    ASSERT_EQ(submit(), 1);
    answer();
    const std::string status_before = tap_.dir().read("STATUS/0000A_0003.dsect");
    // Set after the first submission, which still has to be accepted.
    if (GetParam().permitted[0] != '\0') tables_.set("CONFIG", "QRNPERMHOSTS", GetParam().permitted);
    ASSERT_EQ(submit({{"JOBNAME", "J2"}}, GetParam().ip_refused), 1);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 7);
    // The procid of the earlier job must not appear in the refusal.
    EXPECT_EQ(all_records(m).find("4711"), std::string::npos);
    EXPECT_EQ(tap_.dir().read("STATUS/0000A_0003.dsect"), status_before);
    EXPECT_FALSE(exists("BACKUP"));
    EXPECT_EQ(module_.count("CLEAR 0000A"), 0);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 1);
    EXPECT_EQ(daily().find("ORDER J2"), std::string::npos) << daily();
}

// The CP_DATA file under the order's name is another order's: a refusal that cannot be told
// leaves it too.
TEST_P(SubmitSender, WhoseAnswerCannotGoOutLeavesTheCpDataFileOfItsName) {
    tap_.dir().write("TEMP/CP_DATA_0000A_0003", "CP_DATA ours\n");
    if (GetParam().permitted[0] != '\0') tables_.set("CONFIG", "QRNPERMHOSTS", GetParam().permitted);
    // The peer is closed before the order is handled, so the refusal cannot be delivered and the
    // handler has to fail; this is the path on which it might clean up the order's files.
    peer_.close();
    EXPECT_NE(submit({}, GetParam().ip_refused), 1);
    EXPECT_EQ(tap_.dir().read("TEMP/CP_DATA_0000A_0003"), "CP_DATA ours\n");
}

INSTANTIATE_TEST_SUITE_P(Senders, SubmitSender,
                         ::testing::Values(SenderCase{"RefusedAddress", 1, ""},
                                           SenderCase{"UnknownServerHost", 0, "otherhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SubmitTest, AModuleMissingFromTheFipsListIsRefused) {
    // Forces FIPS mode whatever the machine's own setting is; the fixture's destructor withdraws
    // it.
    GM_SCRTY_force_FIPS(1);
    // FAKESUB is not on this list, so the order is answered as ended without reaching the module.
    tables_.set("CONFIG", "CM_LIST_FIPS_ENABLED", "OTHER,ANOTHER");
    ASSERT_EQ(submit(), 1);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 7);
    EXPECT_NE(all_records(m).find("is not FIPS enabled"), std::string::npos);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 0);
}

TEST_F(SubmitTest, AModuleOnTheFipsListSubmitsWhateverItsCase) {
    GM_SCRTY_force_FIPS(1);
    // The list has the name in lower case while the order says FAKESUB; the comparison must ignore
    // case.
    tables_.set("CONFIG", "CM_LIST_FIPS_ENABLED", "OTHER,fakesub");
    ASSERT_EQ(submit(), 1);
    EXPECT_EQ(answer().first_type(), 11);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 1);
}

TEST_F(SubmitTest, FileTransferJobsRunInTheConfiguredModule) {
    // FILE_TRANS has no module of its own here. The configured type leads the order to FAKESUB,
    // which learns of the difference through IS_FILE_TRANS; that variable is for the module and is
    // not saved in the status file.
    tables_.set("CONFIG", "CM_APPL_TYPE", "FAKESUB");
    tables_.set("FAKESUB", "AG_RUN_AFT_IN_AM_PROC", "y");
    ASSERT_EQ(submit({}, 0, "13", "FILE_TRANS"), 1);
    EXPECT_EQ(answer().first_type(), 11);
    EXPECT_EQ(module_.input("IS_FILE_TRANS"), "Y");
    EXPECT_EQ(keys("STATUS").count("IS_FILE_TRANS"), 0u);
}

TEST_F(SubmitTest, LowDiskSpaceWarnsAndGoesOn) {
    tables_.set("CONFIG", "CHECK_DISK_SPACE_IND", "Y");
    // Just the warning limit is high. The critical one stays at 1, so the order is submitted and
    // the shortage shows in the alert alone.
    tables_.set("CONFIG", "MIN_FREE_SPACE", "1");
    tables_.set("CONFIG", "MIN_FREE_SPACE_WARN", "999999999");
    // The alert goes out on a thread of its own; as a SaaS agent's alert file it can be awaited.
    tables_.set("CONFIG", "INSTALL_CATEGORY", "NEW");
    tables_.set("CONFIG", "DATADOG_ALERTS", "Y");
    tables_.set("CONFIG", "ENABLE_UPLOADER", "Y");
    // The folder must exist before the wait loop, whose directory_iterator would throw on a
    // missing one.
    std::filesystem::create_directories(tap_.dir().path() + "/ALERT");
    ASSERT_EQ(submit(), 1);
    EXPECT_EQ(answer().first_type(), 11);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 1);
    std::string alert;
    // Looks up to 500 times with pauses of 10 ms, about five seconds, since the alert may come
    // after the answer. Files without the .txt ending are passed over.
    for (int i = 0; i < 500 && alert.empty(); ++i) {
        for (const auto& e : std::filesystem::directory_iterator(tap_.dir().path() + "/ALERT")) {
            if (e.path().extension() == ".txt") alert = tap_.dir().read("ALERT/" + e.path().filename().string());
        }
        if (alert.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_NE(alert.find("| W | 301 | Disk space is below the recommended amount."), std::string::npos) << alert;
}

TEST_F(SubmitTest, CriticallyLowDiskSpaceFailsTheSubmission) {
    tables_.set("CONFIG", "CHECK_DISK_SPACE_IND", "Y");
    // With the critical limit high as well, the check fails the order before the module is called,
    // and the server is told through a job-ended answer.
    tables_.set("CONFIG", "MIN_FREE_SPACE", "999999999");
    tables_.set("CONFIG", "MIN_FREE_SPACE_WARN", "999999999");
    ASSERT_EQ(submit(), 1);
    const SchedMessage m = answer();
    EXPECT_EQ(m.first_type(), 7);
    EXPECT_NE(all_records(m).find("Disk space is critically low. Diagnostics are disabled. Clean up some disk space."),
              std::string::npos);
    EXPECT_EQ(module_.count("SUBMIT 0000A"), 0);
    EXPECT_FALSE(exists("STATUS"));
}

}  // namespace

// Stands outside the unnamed namespace but can still use SubmitTest, whose name is visible in the
// rest of this source file.
TEST_F(SubmitTest, OnStatementsAndCaptureDefinitionsAreSavedFramedUnderTheJobsName) {
    for (const char* folder : {"ONSTMT", "CAPDEF"}) std::filesystem::create_directories(g_dir + "/" + folder);
    ASSERT_EQ(submit({{"DSECT_ON_COUNT", "1"},
                      {"DSECT_ON_BUFFER", "ON STEP X"},
                      {"DSECT_CAPTURE_DEF_COUNT", "1"},
                      {"DSECT_CAPTURE_DEF_BUFF", "CAPTURE Y"}}),
              1);
    // The paths have no agent directory and use a backslash; AG_DSECT_file_read has to resolve
    // them to the folders created above.
    const std::pair<const char*, const char*> saved[] = {{"ONSTMT\\0000A_0003.dsect", "ON STEP X"},
                                                         {"CAPDEF\\0000A_0003.dsect", "CAPTURE Y"}};
    for (const auto& [path, text] : saved) {
        DSECT_MSG msg{};
        ASSERT_EQ(AG_DSECT_file_read(path, &msg), 1) << path;
        // Reading through AG_DSECT_file_read removes the framing, so the text must match exactly.
        // It is taken by its length, without relying on a terminating zero.
        EXPECT_EQ(std::string(msg.text, static_cast<std::size_t>(msg.len)), text);
        AG_DSECT_message_delete(&msg);
    }
    // Not under the names of the tracker's locator and capture result files.
    EXPECT_FALSE(std::filesystem::exists(g_dir + "/ONSTMT/0000A_0003_onstmt_locator.txt"));
    // These names belong to the tracker; an order saved under one of them would be mistaken for
    // the tracker's own results.
    EXPECT_FALSE(std::filesystem::exists(g_dir + "/CAPDEF/0000A_0003.result"));
}
