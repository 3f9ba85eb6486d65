// The TRACK verb through ULVAPI_JOB_ACTION: the status table and the status texts, the runs that
// end without SAP, answers from the tracked-job list, the account's failure window, the
// connection settings, the version object kept for statistics, batch-input groups and the
// InfoPackage details.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <utime.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/track_fake.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace {

using sapmodtest::track_world;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;
using Log = std::vector<std::string>;

// In UTC this second is 2025-12-13 10:00:00, which the recovery alerts below spell out as
// 20251213100000. Changing it means changing those texts too; the values compared with
// std::to_string(kTrackNow) follow by themselves.
constexpr std::int64_t kTrackNow = 1765620000;

// Starts each test with one CREATE run, NIGHTLY/11111111 of account XBP20ACC, under order 0000T
// and run count 1. A test that needs another kind of run overwrites the procid file through run()
// or agent.procid() before it calls track().
class JobTrack : public ::testing::Test {
protected:
    JobTrack() {
        request.job("0000T", "1").add("SAPR3-ACCOUNT", "XBP20ACC");
        run("CREATE", "NIGHTLY", "11111111");
    }
    // Whatever object a test or the last TRACK left in UserData is closed here. That is why the
    // tests can put a plain new object into the record and not delete it. The body runs before the
    // members are destroyed, so the host and the tracking double are still there for the close.
    ~JobTrack() override {
        auto* held = static_cast<Kestrio*>(host.get()->UserData);
        ULVError quiet{};
        BE_ENV_close(&held, &quiet);
        host.get()->UserData = nullptr;
    }

    // Writes the same name and count under the job, InfoPackage and process chain keys at once, so
    // the mode alone decides which pair the tracking picks up. With PC_RUN_ORG, ZCHAIN and LOG77,
    // for example, the log ID reported is LOG77.
    void run(const std::string& mode, const std::string& name, const std::string& count) {
        agent.procid("0000T", "1",
                     {{"SAPR3-JOB_MODE", mode}, {"EXTERNAL_USER_NAME", "SUBMITTER"}, {"JOBNAME", name},
                      {"JOBCOUNT", count}, {"IP_TECH_NAME", name}, {"IP_RNR", count},
                      {"PC_CHAIN_ID", name}, {"PC_LOG_ID", count}});
    }
    // All calls share err and it is not cleared in between, so a test that checks err must do so
    // right after the TRACK it belongs to.
    int track(OutputAttrs& out) { return ULVAPI_JOB_ACTION(host.get(), "TRACK", request.get(), out.get(), &err); }
    // The status file of the run's batch-input group: session job i is SESSION<i>, count 0000000<i>,
    // and the account's script answers it with letters[i].
    void group_file(const std::vector<std::string>& letters) {
        // For {"F", "R"} this builds section 1 with SESSION0/00000000 and section 2 with
        // SESSION1/00000001, while the script answers F and R. The fixed seven zeros give an
        // eight-character count for up to ten sessions.
        std::string file;
        for (std::size_t i = 0; i < letters.size(); ++i) {
            const std::string session = "SESSION" + std::to_string(i);
            // Every session starts as S, so a letter found in the file later must have come from
            // the tracking and not from this setup.
            file += "[" + std::to_string(i + 1) + "]\nSESSIONNAME " + session + "\nJOBCOUNT 0000000" +
                    std::to_string(i) + "\nSTATUS S\n";
            track_world().accounts["XBP20ACC"].letters[session] = letters[i];
        }
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_bi_status_name(path, "0000T", "1");
        std::string rel = path;
        // The built name uses backslashes, while the test directory is an ordinary POSIX path.
        // Without the swap the file would be written under a different name.
        for (char& ch : rel)
            if (ch == '\\') ch = '/';
        agent.dir().write(rel, file);
    }
    // Tells what the tracked-job list holds for a job of XBP20ACC: its letter, or "-" when the job
    // is not listed. A job listed with an empty letter gives "", so the two cases stay apart.
    static std::string listed(std::string name, const char* count) {
        // The lookup takes a writable pointer, so the name is passed as a 40-byte buffer like the
        // name[40] arrays given to the insert. The parameter is a copy, so the caller's text is
        // untouched.
        name.resize(40, '\0');
        char status[2] = "";
        return BE_TRACK_find_and_get_stat("XBP20ACC", name.data(), count, status, "CREATE") == 0 ? status : "-";
    }

    // The alert texts hold a formatted time; a fixed zone keeps them the same on every machine.
    testsupport::ScopedTZ tz{"UTC"};
    testsupport::ScopedFakeClock clock{kTrackNow};
    testsupport::SapAgentDir agent;
    // Declared before host, and so destroyed after it: the scripted accounts and counters outlive
    // the connection record.
    sapmodtest::ScopedTracking tracking;
    testsupport::HostConnection host;
    RequestAttrs request;
    ULVError err{};
};

struct LetterCase {
    const char* name;
    const char* letter;
    const char* job_status;
    const char* text;
};

// Runs each letter of the table through a job that is not listed yet, so the letter has to be read
// through a version object and not from the list.
class JobTrackLetters : public JobTrack, public ::testing::WithParamInterface<LetterCase> {};

TEST_P(JobTrackLetters, ALetterReadDirectlyGivesStatusAndTexts) {
    const LetterCase& c = GetParam();
    // Assigning the whole map leaves NIGHTLY as the one scripted job, so the answer can come from
    // no other entry.
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", c.letter}};
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), c.job_status);
    EXPECT_EQ(out.value("CM_STATUS"), c.text);
    // A CREATE run gets the status text in CMRTPROP. Event triggers, InfoPackages and chains get
    // the current time there instead, as their own tests show.
    EXPECT_EQ(out.value("CMRTPROP"), c.text);
    EXPECT_EQ(out.value("%%SAPR3-STATUS"), c.text);
    EXPECT_EQ(out.value("%%SAPR3-ACC_OWNER"), "XBP20USER");
    // The first three items keep their places.
    char* name = nullptr;
    char* value = nullptr;
    // The walk below starts at the head of the list. Reading by name, as out.value() does, would
    // not notice a changed order.
    ULVAPI_UTILS_AttrListReset(out.get());
    for (const char* expected : {"JOBSTATUS", "CMRTPROP", "CM_STATUS"}) {
        ASSERT_EQ(ULVAPI_UTILS_AttrListNext(out.get(), &name, &value), 0);
        EXPECT_STREQ(name, expected);
    }
    // Every job not ended is listed for the next pass with the letter read.
    const bool ended = std::string(c.job_status) == "5";
    // Status 7 does not count as ended: N, Z, E and the empty letter stay listed. For the empty
    // letter the expected value is "", which listed() keeps distinct from "-".
    EXPECT_EQ(listed("NIGHTLY", "11111111"), ended ? "-" : c.letter);
    // An ended job's object stays for the statistics; every other one is closed.
    EXPECT_EQ(host.get()->UserData != nullptr, ended);
    EXPECT_EQ(track_world().alive, ended ? 1 : 0);
}

// A and F are the two letters that end a job. Z and E stand beside N and the empty letter to show
// that they give 7 too and do not fail the call. The generator names each case by its name field,
// which is why the empty letter needs a name of its own.
INSTANTIATE_TEST_SUITE_P(
    Table, JobTrackLetters,
    ::testing::Values(LetterCase{"A", "A", "5", "CANCELED"}, LetterCase{"F", "F", "5", "FINISHED"},
                      LetterCase{"I", "I", "4", "INTERCEPTED"}, LetterCase{"P", "P", "4", "SCHEDULED"},
                      LetterCase{"R", "R", "4", "ACTIVE"}, LetterCase{"S", "S", "4", "RELEASED"},
                      LetterCase{"Y", "Y", "4", "READY"}, LetterCase{"N", "N", "7", "DISAPPEARED"},
                      LetterCase{"Z", "Z", "7", "DISAPPEARED"}, LetterCase{"E", "E", "7", "DISAPPEARED"},
                      LetterCase{"Empty", "", "7", "DISAPPEARED"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JobTrack, AnInterceptedJobIsReleased) {
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "I"}};
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    // The whole log is compared, so the order counts: the release follows the status read on the
    // same connection and within the same TRACK, with no second connect or status read.
    EXPECT_EQ(track_world().log,
              (Log{"connect XBP20ACC", "status XBP20ACC NIGHTLY/11111111", "release XBP20ACC NIGHTLY/11111111 ''"}));
}

TEST_F(JobTrack, NoStatusTextIsAddedWhereTheHostGaveNoRoom) {
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "R"}};
    // Only two of the items get a room. The missing CM_STATUS must be left out without failing the
    // call or disturbing JOBSTATUS.
    OutputAttrs out{{"JOBSTATUS", 8}, {"CMRTPROP", 64}};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "4");
    EXPECT_EQ(out.value("CM_STATUS"), "<absent>");
}

TEST_F(JobTrack, RunsThatEndWithoutSap) {
    OutputAttrs trigger{OutputAttrs::track_rooms()};
    // An event trigger leaves no job to ask about: the run ends at once with N/A as its text and
    // the time of the TRACK in CMRTPROP.
    run("EVENT_TRIGGER", "RAISE", "1");
    ASSERT_EQ(track(trigger), 0);
    EXPECT_EQ(trigger.value("JOBSTATUS"), "5");
    EXPECT_EQ(trigger.value("CM_STATUS"), "N/A");
    EXPECT_EQ(trigger.value("CMRTPROP"), std::to_string(kTrackNow));

    // This replaces the procid file, so neither job name nor count is present any more. The
    // failure mark must be looked at before those keys are required, or the run would end with the
    // missing-keyword error of the next test.
    agent.procid("0000T", "1", {{"SAPR3-JOB_MODE", "CREATE"}, {"SUBMISSION_FAILURE", "Y"}});
    OutputAttrs failed{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(failed), 0);
    EXPECT_EQ(failed.value("JOBSTATUS"), "5");
    EXPECT_EQ(failed.value("CMRTPROP"), "FINISHED");
    EXPECT_EQ(failed.value("%%SAPR3-STATUS"), "FINISHED");
    // No version object was made for either run, so SAP was not involved.
    EXPECT_EQ(track_world().made, 0);
}

TEST_F(JobTrack, AMissingTrackingKeyGivesUnknown) {
    // The constructor's file had a JOBCOUNT. The new file takes its place as a whole and does not
    // merge with it, so the key is really gone. The error names the key that is missing, and
    // JOBSTATUS is still filled in although the call fails.
    agent.procid("0000T", "1", {{"SAPR3-JOB_MODE", "CREATE"}, {"EXTERNAL_USER_NAME", "SUBMITTER"}, {"JOBNAME", "N"}});
    OutputAttrs out{OutputAttrs::track_rooms()};
    EXPECT_EQ(track(out), 1);
    EXPECT_EQ(out.value("JOBSTATUS"), "7");
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'JOBCOUNT' was not found.");
    EXPECT_EQ(track_world().made, 0);
}

// A procid file that is there but cannot be opened (a socket, which no open reads) fails the
// tracking with the file named.
TEST_F(JobTrack, AProcidFileThatCannotBeOpenedIsNamedInTheError) {
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(path, "0000T", "1");
    std::string os_file = agent.path() + "/" + path;
    for (char& ch : os_file)
        if (ch == '\\') ch = '/';
    // bind() creates the socket file itself and fails when the name already exists, so the
    // constructor's procid file has to go first.
    std::filesystem::remove(os_file);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // sun_path is a short fixed array. A deep temporary directory could exceed it, and the test
    // then stops here before the copy below overruns it. The strict comparison leaves room for the
    // terminating null.
    ASSERT_LT(os_file.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, os_file.c_str(), os_file.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    // The other tests give the mode through the procid file. That file cannot be read here, so the
    // request carries the mode.
    request.add("SAPR3-JOB_MODE", "CREATE");
    OutputAttrs out{OutputAttrs::track_rooms()};
    EXPECT_EQ(track(out), 1);
    // The message shows the name as it was built, relative and with its own separators, not the
    // converted path the test used for the socket.
    EXPECT_EQ(std::string(err.text), "Failed to load file: '" + std::string(path) + "'");
    EXPECT_EQ(track_world().made, 0);
    ::close(fd);
    // Closing a bound Unix socket does not remove its file, so the name is deleted separately.
    std::filesystem::remove(os_file);
}

TEST_F(JobTrack, AListedJobIsAnsweredWithoutOpeningAnything) {
    char name[40] = "NIGHTLY";
    // Puts the job on the list as running. The script has no letter for it, so the status 4 below
    // can only come from the list.
    ASSERT_EQ(BE_TRACK_insert_2_list("XBP20ACC", "SUBMITTER", name, "11111111", "R", 0, "CREATE"), 0);
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "4");
    EXPECT_EQ(track_world().made, 0);
    // Answering from the list does not use the entry up: the job is still there for the next pass.
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "R");
}

// The accounts file is kept between TRACKs while it is unchanged: a change, also one that keeps
// its size, is seen by the next TRACK.
TEST_F(JobTrack, AChangedAccountsFileIsSeenByTheNextTrack) {
    char name[40] = "NIGHTLY";
    // With the job listed, each TRACK below is answered without a version object. What changes
    // between the calls is then only what was read from the accounts file.
    ASSERT_EQ(BE_TRACK_insert_2_list("XBP20ACC", "SUBMITTER", name, "11111111", "R", 0, "CREATE"), 0);
    // The file's times moved back: a file changed in the last moments is never kept.
    const auto settle = [this](std::time_t ago) {
        const std::string file = agent.path() + "/DATA/sapacc.dat";
        const std::time_t then = std::time(nullptr) - ago;
        struct utimbuf times {then, then};
        ASSERT_EQ(::utime(file.c_str(), &times), 0);
    };
    // The owner and host come from the account's settings, so together they show which state of
    // the accounts file the TRACK used. It checks with EXPECT because ASSERT cannot be used in a
    // lambda that returns a value.
    const auto owner_and_host = [this] {
        OutputAttrs out{OutputAttrs::track_rooms()};
        EXPECT_EQ(track(out), 0) << err.text;
        EXPECT_EQ(out.value("JOBSTATUS"), "4");
        return out.value("%%SAPR3-ACC_OWNER") + " " + out.value("%%SAPR3-HOST_NAME");
    };
    agent.account("XBP20ACC", "SAPR3-ASHOST", "alpha.example");
    settle(60);
    EXPECT_EQ(owner_and_host(), "XBP20USER alpha.example");
    EXPECT_EQ(owner_and_host(), "XBP20USER alpha.example");   // from the read kept
    // XBP29USER is as long as XBP20USER and bravo as long as alpha, so the file keeps its size.
    // Only its time, 30 seconds ago and no longer 60, shows the change.
    agent.account("XBP20ACC", "SAPR3-USER", "XBP29USER");
    agent.account("XBP20ACC", "SAPR3-ASHOST", "bravo.example");
    settle(30);
    EXPECT_EQ(owner_and_host(), "XBP29USER bravo.example");
    // Without an application server the host name is taken from the message server setting. The
    // times are not moved back here, so this also covers a file that was written just now.
    agent.account("XBP20ACC", "SAPR3-ASHOST", "");
    agent.account("XBP20ACC", "SAPR3-MSHOST", "charlie.example");
    EXPECT_EQ(owner_and_host(), "XBP29USER charlie.example");   // changed this moment: read again
    EXPECT_EQ(track_world().made, 0);
}

TEST_F(JobTrack, InsideTheWindowAJobIsRunningAndAfterItUnknown) {
    agent.sap("WAIT_SAP_RECOVER", "10");
    // Loads the window length from the settings file. It must come before the insert below, which
    // reports the failure that opens the window.
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    track_world().accounts["XBP20ACC"].connect_rc = 1;
    char name[40] = "OTHER";
    // A different job of the same account is listed with N. That alone marks the account as
    // failing, so NIGHTLY, which is not listed itself, is already covered by the window.
    ASSERT_EQ(BE_TRACK_insert_2_list("XBP20ACC", "SUBMITTER", name, "22222222", "N", 0, "CREATE"), 0);
    OutputAttrs inside{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(inside), 0) << err.text;
    EXPECT_EQ(inside.value("JOBSTATUS"), "4");
    EXPECT_EQ(inside.value("CM_STATUS"), "ACTIVE");
    EXPECT_EQ(track_world().made, 0);   // the failure was seen in this pass: SAP is not asked again
    // The setting counts minutes: 10 * 60 = 600 seconds. The clock lands exactly on the end, which
    // already counts as outside the window.
    clock->set(kTrackNow + 600);
    // The job's return shows a new pass: the account is tried once, and still does not answer.
    OutputAttrs after{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(after), 0) << err.text;
    EXPECT_EQ(after.value("JOBSTATUS"), "7");
    EXPECT_EQ(after.value("CM_STATUS"), "DISAPPEARED");
    // The call returns 0 and sets a status, yet err still carries the failed connect. The return
    // code alone does not tell whether SAP answered.
    EXPECT_EQ(err.code, 5);
    // One connect for both TRACKs together: the first made none, the second exactly one.
    EXPECT_EQ(track_world().log, (Log{"connect XBP20ACC"}));
}

TEST_F(JobTrack, AnUnreachableAccountReportsTheJobRunningAndListsIt) {
    agent.sap("WAIT_SAP_RECOVER", "10");
    track_world().accounts["XBP20ACC"].connect_rc = 1;
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0);
    // The first failure opens the window, so the job is reported as running and not as lost. The N
    // under which it is listed below is what marks the account as failing for later passes.
    EXPECT_EQ(out.value("JOBSTATUS"), "4");
    // NIGHTLY has 7 characters and is followed by 25 blanks, 32 in total, hence the padding in the
    // expected text.
    EXPECT_EQ(err.code, 5);
    // The name as the list padded it.
    EXPECT_EQ(std::string(err.text), ">>>ERROR: Fail to connect for proc_name=<NIGHTLY" + std::string(25, ' ') +
                                         ">, proc_id=<11111111>, account=<XBP20ACC>");
    EXPECT_EQ(track_world().shouts.size(), 1u);
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "N");
}

TEST_F(JobTrack, ConnectionSettings) {
    // The job has in fact finished. The status 4 below proves that the setting kept the tracking
    // from reading it directly.
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "F"}};
    // Only bulk answers: reported running and listed.
    host.add("TRACK_LIST_ONLY", "y");
    OutputAttrs list_only{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(list_only), 0) << err.text;
    EXPECT_EQ(list_only.value("JOBSTATUS"), "4");
    EXPECT_EQ(track_world().made, 0);
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "R");
    // Another tracker: read directly, never listed.
    BE_TRACK_clear_lists();
    agent.sap("ENABLE_TRACK", "Y");
    OutputAttrs tracker{OutputAttrs::track_rooms()};
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "R"}};
    // A fresh connection, because host still carries TRACK_LIST_ONLY. It needs no cleanup: the job
    // is still running, so its object is closed within the call.
    testsupport::HostConnection plain;
    ASSERT_EQ(ULVAPI_JOB_ACTION(plain.get(), "TRACK", request.get(), tracker.get(), &err), 0) << err.text;
    EXPECT_EQ(tracker.value("JOBSTATUS"), "4");
    EXPECT_EQ(track_world().made, 1);
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "-");
}

TEST_F(JobTrack, PerJobConnectionUsesTheRecordsObject) {
    // With this setting the object must already be in the record. The tracking does not make one
    // of its own, so an empty UserData is an error.
    host.add("CONNECT_PERJOB", "Y");
    OutputAttrs none{OutputAttrs::track_rooms()};
    EXPECT_EQ(track(none), 1);
    EXPECT_STREQ(err.text, "NULL connection user data received");
    auto* own = new sapmodtest::TrackFakeMore<Xbp2>();
    // The object looks up its scripted answers by account, so it needs one before the first TRACK.
    own->SetAccount("XBP20ACC");
    host.get()->UserData = own;
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "R"}};
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "4");
    EXPECT_EQ(host.get()->UserData, own);   // borrowed: stays
    EXPECT_EQ(track_world().made, 0);
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "-");
}

TEST_F(JobTrack, PerJobConnectionFollowsABatchInputGroupThroughItsSessions) {
    host.add("CONNECT_PERJOB", "Y");
    auto* own = new sapmodtest::TrackFakeMore<Xbp2>();
    own->SetAccount("XBP20ACC");
    host.get()->UserData = own;
    // The count BI_GROUP marks the run as a whole group, whose jobs are listed in the batch-input
    // status file. Further down, a real count makes the same mode a single job.
    run("BATCHINPUT", "GROUP", "BI_GROUP");
    struct Step {
        std::vector<std::string> letters;
        const char* job_status;
    };
    // The group runs while one session job does; it ends with the last.
    for (const Step& step : {Step{{"F", "R"}, "4"}, Step{{"F", "F"}, "5"}}) {
        // The log collects across TRACKs. It is cleared so that each step shows only its own
        // reads.
        track_world().log.clear();
        // Rewriting the file also sets both sessions back to S, so the second step does not start
        // from letters that the first one stored.
        group_file(step.letters);
        OutputAttrs out{OutputAttrs::track_rooms()};
        ASSERT_EQ(track(out), 0) << err.text;
        EXPECT_EQ(out.value("JOBSTATUS"), step.job_status);
        // There is no connect line: the sessions are read through the object from the record, one
        // after the other in file order.
        EXPECT_EQ(track_world().log,
                  (Log{"status XBP20ACC SESSION0/00000000", "status XBP20ACC SESSION1/00000001"}));
    }
    // A batch-input run with a job count of its own is that job.
    run("BATCHINPUT", "SESSION1", "00000001");
    track_world().log.clear();
    OutputAttrs single{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(single), 0) << err.text;
    EXPECT_EQ(single.value("JOBSTATUS"), "5");
    EXPECT_EQ(track_world().log, (Log{"status XBP20ACC SESSION1/00000001"}));
    EXPECT_EQ(host.get()->UserData, own);
    EXPECT_EQ(track_world().made, 0);
}

TEST_F(JobTrack, AnAccountInItsWindowIsTriedOncePerPass) {
    // The clock stands still in this test, so the window cannot run out. Only a new pass can lead
    // to another try.
    agent.sap("WAIT_SAP_RECOVER", "10");
    agent.sap("ENABLE_TRACK", "Y");   // every job is read directly: no bulk pass tries the account
    auto& script = track_world().accounts["XBP20ACC"];
    script.connect_rc = 1;
    script.letters = {{"NIGHTLY", "R"}, {"OTHER", "R"}};
    // A second job on the same account. It shows that one failed try holds for the whole pass and
    // not just for the job that made it.
    RequestAttrs second;
    second.job("0000U", "1").add("SAPR3-ACCOUNT", "XBP20ACC");
    agent.procid("0000U", "1",
                 {{"SAPR3-JOB_MODE", "CREATE"}, {"EXTERNAL_USER_NAME", "SUBMITTER"}, {"JOBNAME", "OTHER"},
                  {"JOBCOUNT", "22222222"}});
    auto status_of = [&](RequestAttrs& run) {
        OutputAttrs out{OutputAttrs::track_rooms()};
        EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "TRACK", run.get(), out.get(), &err), 0) << err.text;
        return out.value("JOBSTATUS");
    };
    // TRACK_INIT is how a host announces that a new round of TRACK calls begins.
    auto new_pass = [&] {
        OutputAttrs out{{"SYSOUTSIZE", 32}};
        EXPECT_EQ(ULVAPI_JOB_ACTION(host.get(), "TRACK_INIT", request.get(), out.get(), &err), 0);
    };
    // Counts over the whole log, which is not cleared during the passes, so the expected numbers
    // add up: 1, 2, 3, 4.
    auto tries = [] {
        int n = 0;
        for (const std::string& line : track_world().log) n += line == "connect XBP20ACC";
        return n;
    };
    struct Pass {
        bool announced;   // the host's TRACK_INIT
        int tries;        // tries of the account after it
    };
    // The first job finds the account down and starts the window; in each later pass one job
    // tries it again; a host that announces no pass begins one when the first job comes back.
    for (const Pass& p : {Pass{true, 1}, Pass{true, 2}, Pass{true, 3}, Pass{false, 4}}) {
        if (p.announced) new_pass();
        EXPECT_EQ(status_of(request), "4");
        EXPECT_EQ(status_of(second), "4");
        EXPECT_EQ(tries(), p.tries);
    }
    // Four tries have failed by now, but only the first raised an alert.
    EXPECT_EQ(track_world().shouts.size(), 1u);   // one failure alert
    // The account answers again: the next try ends the window and both jobs are read.
    script.connect_rc = 0;
    script.letters = {{"NIGHTLY", "F"}, {"OTHER", "R"}};
    new_pass();
    track_world().log.clear();
    EXPECT_EQ(status_of(request), "5");
    EXPECT_EQ(status_of(second), "4");
    EXPECT_EQ(track_world().log[0], "connect XBP20ACC");
    // OTHER must really be read again after the recovery. Its status 4 alone would not prove that,
    // because the window gave the same answer.
    EXPECT_NE(std::find(track_world().log.begin(), track_world().log.end(), "status XBP20ACC OTHER/22222222"),
              track_world().log.end());
    ASSERT_EQ(track_world().shouts.size(), 2u);
    // The fifth pair of the alert holds its text.
    EXPECT_EQ(track_world().shouts[1][4].second, "RECOVER SAP CONNECTION - account:'XBP20ACC' time:'20251213100000'");
}

TEST_F(JobTrack, ABulkTrackedJobsReturnTriesItsAccountThroughTheAccountsQuery) {
    agent.sap("WAIT_SAP_RECOVER", "10");
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    // Listed with N, the job has its account marked as failing before the first TRACK. That TRACK
    // must answer 4 from the window with an empty log.
    char name[40] = "NIGHTLY";
    ASSERT_EQ(BE_TRACK_insert_2_list("XBP20ACC", "SUBMITTER", name, "11111111", "N", 0, "CREATE"), 0);
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "F"}};
    OutputAttrs first{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(first), 0) << err.text;
    EXPECT_EQ(first.value("JOBSTATUS"), "4");
    EXPECT_TRUE(track_world().log.empty());
    // No pass was announced, but the job came back: its account's list is read and answers.
    clock->set(kTrackNow + 60);
    OutputAttrs second{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(second), 0) << err.text;
    EXPECT_EQ(second.value("JOBSTATUS"), "5");
    ASSERT_GE(track_world().log.size(), 2u);
    EXPECT_EQ(track_world().log[0], "connect XBP20ACC");
    // The account is asked for its job list and not for this one job. The direct read would have
    // logged a status line here.
    EXPECT_EQ(track_world().log[1], "list XBP20ACC 1");
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "-");
    ASSERT_EQ(track_world().shouts.size(), 2u);
    // The clock stands at 10:01:00, but the text says 10:00:00: the alert gives the time at which
    // the failure was noted, not that of the recovery.
    EXPECT_EQ(track_world().shouts[1][4].second, "RECOVER SAP CONNECTION - account:'XBP20ACC' time:'20251213100000'");
}

TEST_F(JobTrack, AnEndedJobReplacesAnObjectLeftInTheRecord) {
    auto* old = new sapmodtest::TrackFakeMore<Xbp2>();
    host.get()->UserData = old;
    // The job has to be an ended one, since only then does the tracking put an object of its own
    // into the record and meet the old one.
    track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "F"}};
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_NE(host.get()->UserData, old);
    EXPECT_EQ(track_world().alive, 1);   // the old one was closed, not leaked
}

struct GroupCase {
    const char* name;
    // Needs at least one letter, because the test compares the first one with what was written
    // back.
    std::vector<std::string> letters;
    const char* job_status;
};

class JobTrackGroup : public JobTrack, public ::testing::WithParamInterface<GroupCase> {};

TEST_P(JobTrackGroup, SessionJobsDecideTheGroup) {
    const GroupCase& c = GetParam();
    // The group runs without a per-job connection here, so the tracking makes its own object for
    // the session reads.
    run("BATCHINPUT", "GROUP", "BI_GROUP");
    group_file(c.letters);
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, "0000T", "1");
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), c.job_status);
    // The letters read are written back.
    ULVLIST_handle_typ sections{};
    // Loaded again from disk, so the check sees what the tracking saved. Section 1 is SESSION0,
    // which started as S and must now hold the first letter.
    ASSERT_EQ(GM_PARAM_subtable_load_file(&sections, path), 1);
    char value[64] = "";
    GM_PARAM_subtable_list_get(&sections, "1", "STATUS", value, sizeof value);
    EXPECT_EQ(std::string(value), c.letters[0]);
    // The loaded table belongs to the caller and has to be released here.
    GM_PARAM_subtable_list_clear(&sections);
    // The group itself is not put on the list, even while a session still runs.
    EXPECT_EQ(listed("GROUP", "BI_GROUP"), "-");
}

// A canceled session ends the group just like a finished one; JOBSTATUS does not tell the two
// apart. One running session is enough to hold the group at 4.
INSTANTIATE_TEST_SUITE_P(Table, JobTrackGroup,
                         ::testing::Values(GroupCase{"AllFinished", {"F", "F"}, "5"},
                                           GroupCase{"OneCanceled", {"A", "F"}, "5"},
                                           GroupCase{"OneRunning", {"F", "R"}, "4"}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InfoPackageCase {
    const char* name;
    const char* use_extended;
    // The request ID is this name without its first seven characters: BI_BTCHD4REQ42 gives
    // D4REQ42. BI_B is too short for that and gives an empty value.
    std::string back_name;
    int back_rc;
    const char* known;   // IP_BACK_JOBNAME and IP_BACK_JOBCOUNT of the procid file
    // An empty text and nullptr are different results: the variable is added without a value, or
    // it is not added at all.
    const char* shown;   // nullptr: not added
};

class JobTrackInfoPackage : public JobTrack, public ::testing::WithParamInterface<InfoPackageCase> {};

TEST_P(JobTrackInfoPackage, BackgroundJobDetails) {
    const InfoPackageCase& c = GetParam();
    agent.account("XBP20ACC", "USE_EXTENDED", c.use_extended);
    // Replaces the constructor's file. The same text goes into both background job keys, so the
    // details are either both known or both empty.
    agent.procid("0000T", "1",
                 {{"SAPR3-JOB_MODE", "IP_RUN_ORG"}, {"EXTERNAL_USER_NAME", "SUBMITTER"}, {"IP_TECH_NAME", "ZPAK"},
                  {"IP_RNR", "REQU_42"}, {"IP_BACK_JOBNAME", c.known}, {"IP_BACK_JOBCOUNT", c.known}});
    auto& script = track_world().accounts["XBP20ACC"];
    script.ip_status = "F";
    script.back_jobname = c.back_name;
    script.back_jobcount = "12345678";
    // A failed read of the background job must not fail the TRACK: the package still ends with 5,
    // and only the job name stays empty.
    script.back_rc = c.back_rc;
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "5");
    EXPECT_EQ(out.value("CMRTPROP"), std::to_string(kTrackNow));
    EXPECT_EQ(out.value("%%SAPR3-InfoPackage_RNR"), "REQU_42");
    EXPECT_EQ(out.value("%%SAPR3-BACKJOBNAME"), c.shown != nullptr ? c.shown : "<absent>");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JobTrackInfoPackage,
    ::testing::Values(InfoPackageCase{"RequestId", "Y", "BI_BTCHD4REQ42", 0, "", "D4REQ42"},
                      InfoPackageCase{"ShortName", "Y", "BI_B", 0, "", ""},
                      InfoPackageCase{"ReadFails", "Y", "BI_BTCHD4REQ42", 1, "", ""},
                      InfoPackageCase{"AlreadyKnown", "Y", "BI_BTCHD4REQ42", 0, "KNOWN", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Children of a tracked parent

TEST(ChildXml, ChunksOfNinetyNine) {
    // Each chunk holds up to 99 characters and its number has three digits, so at most 999 * 99 =
    // 98901 characters fit. 100 characters give a second chunk of 1. From 150000 characters the
    // last 51099 are dropped, and the result is still 999.
    struct Case {
        std::size_t length;
        int chunks;
        std::size_t last;
    };
    for (const Case& c : {Case{99, 1, 99}, Case{100, 2, 1}, Case{198, 2, 99}, Case{98901, 999, 99},
                          Case{150000, 999, 99}}) {
        AttrList out{};
        const std::string xml(c.length, 'x');
        EXPECT_EQ(be_job_set_child_xml(&out, xml.c_str()), c.chunks) << c.length;
        char name[32];
        // Each %% prints one percent sign, so the name begins with two. Asking for the highest
        // number shows that the numbering starts at 1 and has no gap at its end.
        std::snprintf(name, sizeof name, "%%%%SAPR3-CHILD_XML_%03d", c.chunks);
        char* value = nullptr;
        ASSERT_EQ(ULVAPI_UTILS_AttrListValueGetExact(&out, name, &value), 0) << c.length;
        EXPECT_EQ(std::strlen(value), c.last) << c.length;
        ULVAPI_utils_release_attr(&out);
    }
    AttrList out{};
    // A tree with no job between its outer tags counts as empty: the result is -1 and no variable
    // is added.
    EXPECT_EQ(be_job_set_child_xml(&out, "<SAPR3-JOBS></SAPR3-JOBS>"), -1);
    EXPECT_EQ(out.count, 0);
}

// The parent itself has finished in all these tests, so a different status can only come from its
// children.
class JobTrackChildren : public JobTrack {
protected:
    JobTrackChildren() {
        request.add("SAPR3-JOB_WAIT_CHILD", "Y");
        track_world().accounts["XBP20ACC"].letters = {{"NIGHTLY", "F"}};
    }
    std::string procid_value(const char* key) {
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_procid_name(path, "0000T", "1");
        // The read is limited to 63 characters, which leaves the last byte for the terminating
        // null.
        char value[64] = "";
        ULVError quiet{};
        return BE_COMMON_get_data_from_file(path, key, 63, value, &quiet) == 0 ? value : "<absent>";
    }
};

TEST_F(JobTrackChildren, ARunningChildKeepsTheParentRunningAndTheTreeIsSent) {
    auto& script = track_world().accounts["XBP20ACC"];
    script.children = "R";
    script.child_xml = "<JOB/>";
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "4");
    // The children's XML is wrapped in the outer tags before it is split: 12 + 6 + 13 = 31
    // characters, which fit into one chunk.
    EXPECT_EQ(out.value("%%SAPR3-CHILD_XML_001"), "<SAPR3-JOBS><JOB/></SAPR3-JOBS>");
    EXPECT_EQ(out.value("%%SAPR3-CHILD_XML_NUM_OF_CHUNKS"), "1");
    EXPECT_EQ(listed("NIGHTLY", "11111111"), "-");   // a waiting parent is not listed
}

TEST_F(JobTrackChildren, AFailedChildFailsTheParentWhenAsked) {
    // Waiting for children comes from the fixture. This second setting makes a child's failure
    // count for the parent as well.
    request.add("SAPR3-JOB_STATUS_CHILD", "Y");
    auto& script = track_world().accounts["XBP20ACC"];
    script.children = "A";
    script.failed_children = {{"22222222", "CHILD_ONE"}};
    agent.sap("DISABLE_CHILD_XML", "Y");
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), "5");
    EXPECT_EQ(out.value("CM_STATUS"), "CANCELED");
    // The failure is also recorded in the procid file, where it outlasts this call.
    EXPECT_EQ(procid_value("CHILD_JOB_FAILED"), "Y");
    EXPECT_NE(agent.job_output("0000T", "1").find("\nList of failed child jobs:\n\n Job Count        Job Name\n"
                                                  "-----------+-------------------\n22222222   | CHILD_ONE\n\n"),
              std::string::npos);
    EXPECT_EQ(out.value("%%SAPR3-CHILD_XML_NUM_OF_CHUNKS"), "<absent>");
    EXPECT_EQ(out.value("%%SAPR3-RERUN_STEP_NUM"), "<absent>");   // failed through its child: no rerun step
}

TEST_F(JobTrackChildren, AnOverflowingTreeSendsNoChunkButItsStatusApplies) {
    auto& script = track_world().accounts["XBP20ACC"];
    script.children = "A";
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("%%SAPR3-CHILD_XML_NUM_OF_CHUNKS"), "<absent>");
    EXPECT_EQ(out.value("%%SAPR3-CHILD_XML_001"), "<absent>");
    EXPECT_EQ(out.value("JOBSTATUS"), "5");   // without the setting a failed child changes nothing
    // The mark is written only when a child's failure really counts for the parent.
    EXPECT_EQ(procid_value("CHILD_JOB_FAILED"), "<absent>");
}


// ---- The rerun step

struct RerunCase {
    const char* name;
    const char* mode;
    const char* status_text;
    // Only the values a case needs are given. An offset counts when it has at least two
    // characters, a sign and a number; a leading digit is taken as plus, so "11" means +1 and "1"
    // is ignored.
    std::vector<std::pair<std::string, std::string>> request;
    std::string failed_step;             // the container's answer ("" with a job log)
    std::vector<std::string> joblog;     // rows with JOBLOGREAD
    const char* variable;                // the rerun variable's value, nullptr none
    const char* note;                    // the job output, "" none
};

// Calls the rerun step directly and not through a TRACK, so it needs neither a connection record
// nor a procid file.
class Rerun : public ::testing::TestWithParam<RerunCase> {
protected:
    testsupport::SapAgentDir agent;
    sapmodtest::ScopedTracking tracking;
};

TEST_P(Rerun, StepFromThePointOfFailure) {
    const RerunCase& c = GetParam();
    RequestAttrs request;
    request.job("0000R", "1");
    for (const auto& [name, value] : c.request) request.add(name, value);
    // The job log is used only when the setting asks for it, so the other cases must leave it
    // unset.
    if (!c.joblog.empty()) agent.sap("JOBLOGREAD", "Y");
    sapmodtest::TrackFakeFull<Xbp2> object;
    object.SetAccount("XBP20ACC");
    auto& script = track_world().accounts["XBP20ACC"];
    script.failed_step = c.failed_step;
    script.joblog = c.joblog;
    OutputAttrs out{};   // the step is appended to a list of the module's own
    be_job_set_rerun_step(&object, request.get(), out.get(), c.mode, "NIGHTLY", "11111111", c.status_text, "");
    // A first run reports its step under one name, a rerun or a copy under another. Only the name
    // that fits the mode is checked.
    const char* variable = std::string(c.mode) == "CREATE" ? "%%SAPR3-RERUN_STEP_NUM" : "%%SAPR3-START_STEP";
    EXPECT_EQ(out.value(variable), c.variable != nullptr ? c.variable : "<absent>");
    const std::string note = agent.has_job_output("0000R", "1") ? agent.job_output("0000R", "1") : "";
    EXPECT_EQ(note, c.note);
}

using P = std::pair<std::string, std::string>;
// A rerun counts from its own start: start step 3 and failure in its second step give 3 + 2 - 1 =
// 4. Offsets are clipped to the job's steps: 3 - 9 becomes 1 and 3 + 9 becomes 5, and the note
// then leaves out the offset. In the job log the last started step counts, whatever its case, so
// STEP 002 gives 2 and "Job 7" is passed over.
INSTANTIATE_TEST_SUITE_P(
    Cases, Rerun,
    ::testing::Values(
        RerunCase{"FirstRunStep3", "CREATE", "CANCELED", {P{"%%SAPR3-RERUN_FROM_POF", "Y"}}, "3", {}, "3",
                  "step_3_failed\n\nRerun from step number was set to '3'\n\n"},
        RerunCase{"WithoutAskingOnlyTheNote", "CREATE", "CANCELED", {}, "3", {}, nullptr, "step_3_failed\n\n"},
        RerunCase{"RerunFromStep3FailsInItsSecond", "RUN_ORG", "CANCELED",
                  {P{"%%SAPR3-RERUN_FROM_POF", "Y"}, P{"%%SAPR3-START_STEP", "3"}, P{"SAPR3-STATUS", "CANCELED"}},
                  "2", {}, "4", "step_4_failed\n\nRerun from step number was set to '4'\n\n"},
        RerunCase{"CopyCountsFromItsStartWithoutStatus", "RUN_COPY", "CANCELED",
                  {P{"%%SAPR3-START_STEP", "3"}}, "2", {}, nullptr, "step_4_failed\n\n"},
        RerunCase{"NegativeOffsetClipsToOne", "CREATE", "CANCELED",
                  {P{"%%SAPR3-RERUN_FROM_POF", "Y"}, P{"%%SAP-POF_STEP_OFFSET", "-9"}}, "3", {}, "1",
                  "step_3_failed\n\nRerun from step number was set to '1'\n\n"},
        RerunCase{"PositiveOffsetClipsToTheStepCount", "CREATE", "CANCELED",
                  {P{"%%SAPR3-RERUN_FROM_POF", "Y"}, P{"%%SAP-POF_STEP_OFFSET", "+9"}}, "3", {}, "5",
                  "step_3_failed\n\nRerun from step number was set to '5'\n\n"},
        RerunCase{"OffsetInRange", "CREATE", "CANCELED",
                  {P{"%%SAPR3-RERUN_FROM_POF", "Y"}, P{"%%SAP-POF_STEP_OFFSET", "-1"}}, "3", {}, "2",
                  "step_3_failed\n\nOffset value was set to '-1', rerun from step number was set to '2'\n\n"},
        RerunCase{"OneCharacterOffsetIsNotUsed", "CREATE", "CANCELED",
                  {P{"%%SAPR3-RERUN_FROM_POF", "Y"}, P{"%%SAP-POF_STEP_OFFSET", "1"}}, "3", {}, "3",
                  "step_3_failed\n\nRerun from step number was set to '3'\n\n"},
        RerunCase{"ALeadingDigitCountsAsPlus", "CREATE", "CANCELED",
                  {P{"%%SAPR3-RERUN_FROM_POF", "Y"}, P{"%%SAP-POF_STEP_OFFSET", "11"}}, "3", {}, "4",
                  "step_3_failed\n\nOffset value was set to '1', rerun from step number was set to '4'\n\n"},
        RerunCase{"FinishedStartsAtOne", "CREATE", "FINISHED", {P{"%%SAPR3-RERUN_FROM_POF", "Y"}}, "3", {}, "1", ""},
        RerunCase{"NoFailedStep", "CREATE", "CANCELED", {P{"%%SAPR3-RERUN_FROM_POF", "Y"}}, "", {}, nullptr, ""},
        RerunCase{"FromTheJobLog", "CREATE", "CANCELED", {P{"%%SAPR3-RERUN_FROM_POF", "Y"}}, "",
                  {"Job started", "Step 001 started (program RSWAIT)", "STEP 002 started", "Job 7 cancelled"}, "2",
                  "step_2_failed\n\nRerun from step number was set to '2'\n\n"}),
    [](const auto& info) { return std::string(info.param.name); });

struct ChainCase {
    const char* name;
    // For chains this setting decides whether the children are looked at, and the next one whether
    // their failure counts. For an ordinary parent job the two work the other way round.
    const char* follow;     // SAPR3-JOB_STATUS_CHILD
    const char* consider;   // SAPR3-JOB_WAIT_CHILD
    const char* own;        // the chain's own letter
    const char* children;   // the child list file, nullptr: none yet
    const char* job_status;
    const char* text;
    const char* child_failed;
};

class JobTrackChain : public JobTrack, public ::testing::WithParamInterface<ChainCase> {};

TEST_P(JobTrackChain, ChildJobsOfAnEndedChain) {
    const ChainCase& c = GetParam();
    run("PC_RUN_ORG", "ZCHAIN", "LOG77");
    request.add("SAPR3-JOB_STATUS_CHILD", c.follow).add("SAPR3-JOB_WAIT_CHILD", c.consider);
    auto& script = track_world().accounts["XBP20ACC"];
    script.letters = {{"ZCHAIN", c.own}};
    // The children are found by their count; the list file only says which of them belong to the
    // chain. 00000003, still running here, matters only to a case that lists it.
    script.pc_children = {{"00000001", "F"}, {"00000002", "A"}, {"00000003", "R"}};
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_pc_child_file_name(path, "0000T", "1");
    std::string file = path;
    for (char& ch : file)
        if (ch == '\\') ch = '/';
    // A missing file and an empty one differ: without a file the finished chain is still reported
    // as running, while an empty file means it has no children.
    if (c.children != nullptr) agent.dir().write(file, c.children);
    OutputAttrs out{OutputAttrs::track_rooms()};
    ASSERT_EQ(track(out), 0) << err.text;
    EXPECT_EQ(out.value("JOBSTATUS"), c.job_status);
    EXPECT_EQ(out.value("CMRTPROP"), std::to_string(kTrackNow));
    EXPECT_EQ(out.value("%%SAPR3-ProcessChain_LogID"), "LOG77");
    char procid[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(procid, "0000T", "1");
    char failed[8] = "";
    ULVError quiet{};
    // The result is ignored on purpose: without the key the buffer stays empty, which is what the
    // table expects for an unmarked run.
    BE_COMMON_get_data_from_file(procid, "CHILD_JOB_FAILED", 7, failed, &quiet);
    EXPECT_STREQ(failed, c.child_failed);
    if (std::string(c.follow) == "Y") {   // made empty when it was missing
        EXPECT_EQ(OS_FILE_check_existence(path, 0), 1);
    }
    EXPECT_EQ(out.value("CM_STATUS"), c.text);
}

// NotFollowed lists a failed child and still finishes. ChainItselfAborted is canceled by its own
// letter while its child finished, so CHILD_JOB_FAILED stays unset; only FailedChildConsidered
// sets it.
INSTANTIATE_TEST_SUITE_P(
    Table, JobTrackChain,
    ::testing::Values(
        ChainCase{"NotFollowed", "N", "Y", "F", "00000002 JOB2\n", "5", "FINISHED", ""},
        ChainCase{"NoChildFileYet", "Y", "N", "F", nullptr, "4", "ACTIVE", ""},
        ChainCase{"EmptyChildFile", "Y", "Y", "F", "", "5", "FINISHED", ""},
        ChainCase{"ChildRunning", "Y", "N", "F", "00000001 JOB1\n00000003 JOB3\n", "4", "ACTIVE", ""},
        ChainCase{"FailedChildConsidered", "Y", "Y", "F", "00000001 JOB1\n00000002 JOB2\n", "5", "CANCELED", "Y"},
        ChainCase{"FailedChildNotConsidered", "Y", "N", "F", "00000002 JOB2\n", "5", "FINISHED", ""},
        ChainCase{"ChainItselfAborted", "Y", "Y", "A", "00000001 JOB1\n", "5", "CANCELED", ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
