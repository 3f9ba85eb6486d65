// Bulk tracking: the list of tracked accounts and jobs, the pass of TRACK_INIT with one status
// list per account, the per-job pass, the connection-failure window on the fake clock with its
// console alerts, and the process-chain status helper.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "objects/xbp2.h"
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

constexpr std::int64_t kStart = 1765620000;   // 2025-12-13 10:00:00 UTC

// Runs the tracking list against a scripted SAP world: `track_world()` holds what each account
// answers and records the calls and console alerts made. The constructor uses up the first pass,
// so a test's first `pass()` already queries.
class BulkTracking : public ::testing::Test {
protected:
    BulkTracking() {
        request.job("0000T", "1");
        // The first pass of a process only makes the list.
        EXPECT_EQ(pass(), 0);
    }

    // Runs one bulk pass through the public verb. The tests below see 0 for a finished pass, 5
    // while an account is in its failure window or given up, and the read's own code when a
    // per-job status fails.
    int pass() {
        OutputAttrs out{{"SYSOUTSIZE", 32}};
        return ULVAPI_JOB_ACTION(host.get(), "TRACK_INIT", request.get(), out.get(), &err);
    }
    static int add(const char* account, std::string name, const char* count, const char* letter,
                   const char* mode = "CREATE") {
        // The insert pads the name with blanks to 32 characters in the caller's buffer, so the
        // string is first widened to 40. A short name would otherwise be padded past its end.
        name.resize(40, '\0');
        return BE_TRACK_insert_2_list(account, "OWNER", name.data(), count, letter, 0, mode);
    }
    // The listed letter of a job: "-" when the list does not answer for it.
    static std::string listed(const char* account, std::string name, const char* count,
                              const char* mode = "CREATE") {
        name.resize(40, '\0');
        char status[2] = "";
        return BE_TRACK_find_and_get_stat(account, name.data(), count, status, mode) == 0 ? status : "-";
    }
    // Names the listed accounts in list order, which lets a test see both that an account left and
    // that the others kept their places.
    static std::vector<std::string> accounts() {
        std::vector<std::string> names;
        for (ULVLIST_node* n = BE_TRACK_accounts()->head; n != nullptr; n = n->next)
            names.push_back(reinterpret_cast<BE_TRACK_account*>(n->data)->account);
        return names;
    }
    // The failure mark of an account: empty when all is well, the start time of the window, or
    // NO_ACC_CONN once it was given up.
    static std::string mark(const char* account) {
        for (ULVLIST_node* n = BE_TRACK_accounts()->head; n != nullptr; n = n->next) {
            auto* acc = reinterpret_cast<BE_TRACK_account*>(n->data);
            if (std::string(acc->account) == account) return acc->conn_fail_date_time;
        }
        return "<not listed>";
    }
    // Folds two results into one number: the connection state when the call succeeds, and the
    // negated return code otherwise. In the tests 1 is inside the window, 2 a window that has run
    // out, 3 no window configured, 4 given up, and -3 an account that is not listed.
    static int state(const char* account) {
        int s = -1;
        ULVError e{};
        const int rc = BE_TRACK_check_acc_conn_stat(account, &s, "CREATE", &e);
        return rc == 0 ? s : -rc;
    }

    // Zone and clock are declared first, so they are fixed before the other members and the first
    // pass run. With UTC, a mark set at kStart reads 20251213100000.
    testsupport::ScopedTZ tz{"UTC"};
    testsupport::ScopedFakeClock clock{kStart};
    testsupport::SapAgentDir agent;
    sapmodtest::ScopedTracking tracking;
    testsupport::HostConnection host;
    RequestAttrs request;
    ULVError err{};
};

TEST_F(BulkTracking, TheFirstPassQueriesNothingAndKeepsRunsTrackedBeforeIt) {
    // The fixture's own pass has already made the list. A new tracking scope brings back the state
    // in which the next pass is the first one.
    sapmodtest::ScopedTracking fresh;
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    EXPECT_EQ(pass(), 0);
    EXPECT_TRUE(track_world().log.empty());
    // Not even a SAP object was created, so the first pass costs no connection. The job added
    // before it is kept, and the second pass asks for it.
    EXPECT_EQ(track_world().made, 0);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(track_world().log, (Log{"connect XBP20ACC", "list XBP20ACC 1"}));
}

TEST_F(BulkTracking, OnePassSendsOneListPerAccountAndTracksAnswerFromIt) {
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "S"), 0);
    ASSERT_EQ(add("XBP20ACC", "JOB_B", "00000002", "S"), 0);
    ASSERT_EQ(add("XBP30ACC", "JOB_C", "00000003", "S"), 0);
    // This account appears in no call of the pass and gets no object, yet the pass returns 0 and
    // the account stays listed.
    ASSERT_EQ(add("SPACE ACC", "JOB_D", "00000004", "S"), 0);
    track_world().accounts["XBP20ACC"].letters = {{"JOB_A", "R"}, {"JOB_B", "F"}};
    track_world().accounts["XBP30ACC"].letters = {{"JOB_C", "A"}};

    EXPECT_EQ(pass(), 0) << err.text;
    // Two jobs of one account share a single connection and a single list request; the number at
    // the end of a list entry is the count of jobs asked for.
    EXPECT_EQ(track_world().log, (Log{"connect XBP20ACC", "list XBP20ACC 2", "connect XBP30ACC", "list XBP30ACC 1"}));
    // The pass has destroyed each object it made, so no connection stays open between passes.
    EXPECT_EQ(track_world().alive, 0);

    // Clearing the log here lets the last checks prove that the lookups were answered from the
    // list without a call to SAP.
    track_world().log.clear();
    EXPECT_EQ(listed("XBP20ACC", "JOB_A", "00000001"), "R");
    EXPECT_EQ(listed("XBP20ACC", "JOB_A", "00000001"), "R");   // still running: stays listed
    EXPECT_EQ(listed("XBP20ACC", "JOB_B", "00000002"), "F");   // ended: leaves
    EXPECT_EQ(listed("XBP20ACC", "JOB_B", "00000002"), "-");
    EXPECT_EQ(listed("XBP30ACC", "JOB_C", "00000003"), "A");
    EXPECT_EQ(accounts(), (std::vector<std::string>{"XBP20ACC", "SPACE ACC"}));   // gone with its last job
    EXPECT_EQ(listed("XBP20ACC", "JOB_A", "00000002"), "-");   // another count is another job
    EXPECT_TRUE(track_world().log.empty());
    EXPECT_EQ(track_world().made, 2);
}

TEST_F(BulkTracking, AnObjectWithoutJobListsIsAskedJobByJob) {
    // With use-extended off, the pass falls back to one status call per job over the same
    // connection.
    agent.account("XBP10ACC", "USE_EXTENDED", "N");
    ASSERT_EQ(add("XBP10ACC", "JOB_A", "00000001", "S"), 0);
    ASSERT_EQ(add("XBP10ACC", "JOB_B", "00000002", "S"), 0);
    track_world().accounts["XBP10ACC"].letters = {{"JOB_A", "R"}, {"JOB_B", "F"}};
    EXPECT_EQ(pass(), 0) << err.text;
    EXPECT_EQ(track_world().log,
              (Log{"connect XBP10ACC", "status XBP10ACC JOB_A/00000001", "status XBP10ACC JOB_B/00000002"}));
    // This lookup hands out the F and removes JOB_B, which is why the list request of the next
    // pass counts only one job.
    EXPECT_EQ(listed("XBP10ACC", "JOB_B", "00000002"), "F");
    // With use-extended the one list is used.
    agent.account("XBP10ACC", "USE_EXTENDED", "Y");
    track_world().log.clear();
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(track_world().log, (Log{"connect XBP10ACC", "list XBP10ACC 1"}));
}

TEST_F(BulkTracking, AFailedPerJobReadEmptiesThatJobsLetter) {
    agent.account("XBP10ACC", "USE_EXTENDED", "N");
    ASSERT_EQ(add("XBP10ACC", "JOB_A", "00000001", "S"), 0);
    // The failure code of the status read becomes the result of the pass. The old S must not
    // survive as if it were fresh, so the job stays listed with an empty letter.
    track_world().accounts["XBP10ACC"].status_rc = 2;
    EXPECT_EQ(pass(), 2);
    EXPECT_EQ(listed("XBP10ACC", "JOB_A", "00000001"), "");
}

TEST_F(BulkTracking, ADisabledAccountIsDroppedSoItsRunsAreReadDirectly) {
    // A disabled account is no connection failure: it leaves the list with its jobs, the pass
    // still returns 0, and no alert is sent. The other account is served as usual.
    agent.account("XBP20ACC", "STATUS", "DISABLED");
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    ASSERT_EQ(add("XBP30ACC", "JOB_C", "00000003", "R"), 0);
    track_world().accounts["XBP30ACC"].letters = {{"JOB_C", "R"}};
    EXPECT_EQ(pass(), 0) << err.text;
    EXPECT_EQ(accounts(), (std::vector<std::string>{"XBP30ACC"}));
    EXPECT_EQ(listed("XBP20ACC", "JOB_A", "00000001"), "-");
    EXPECT_TRUE(track_world().shouts.empty());
}

TEST_F(BulkTracking, RunsThatTheListNeverHolds) {
    // For these modes the insert returns 0 without adding anything, so the caller sees no error
    // and not even an account entry is made. A later lookup has no answer for them.
    EXPECT_EQ(add("XBP20ACC", "GROUP", "BI_GROUP", "R", "BATCHINPUT"), 0);
    EXPECT_EQ(add("XBP20ACC", "IPACK", "REQU_1", "R", "IP_RUN_ORG"), 0);
    EXPECT_EQ(add("XBP20ACC", "CHAIN", "LOG1", "R", "PC_RUN_ORG"), 0);
    EXPECT_TRUE(accounts().empty());
    EXPECT_EQ(listed("XBP20ACC", "GROUP", "BI_GROUP", "BATCHINPUT"), "-");
}

TEST_F(BulkTracking, JobNamesArePaddedToThirtyTwoAndLongerOnesRefused) {
    const std::string exact(32, 'J');
    // Called without the helper so that the padding can be seen in the caller's own buffer: five
    // letters and 27 blanks make 32.
    char name[40] = "JOB_A";
    ASSERT_EQ(BE_TRACK_insert_2_list("XBP20ACC", "OWNER", name, "00000001", "R", 1, "CREATE"), 0);
    EXPECT_EQ(std::string(name), "JOB_A" + std::string(27, ' '));
    EXPECT_EQ(add("XBP20ACC", exact, "00000002", "R"), 0);
    // 32 characters fit exactly and 33 are refused with 1. The name is not cut, since it would
    // then be taken for the job before it.
    EXPECT_EQ(add("XBP20ACC", exact + "K", "00000003", "R"), 1);
    EXPECT_EQ(listed("XBP20ACC", exact, "00000002"), "R");
    EXPECT_EQ(listed("XBP20ACC", exact + "K", "00000003"), "-");
    // The R lookups removed nothing, so the head is still JOB_A, the one entry added with the
    // child flag set.
    auto* acc = reinterpret_cast<BE_TRACK_account*>(BE_TRACK_accounts()->head->data);
    auto* job = reinterpret_cast<BE_TRACK_job*>(acc->jobs.head->data);
    EXPECT_EQ(job->detect_child, 1);
    EXPECT_STREQ(job->jobmode, "CREATE");
    EXPECT_STREQ(acc->owner, "OWNER");
    EXPECT_STREQ(acc->type, "R3");
}

// Lookups go through an index kept beside each account's job list: it must follow every end,
// removal and add, keep list order among entries of the same job, and never hand out a node
// that left the list (the last one above all, after which the next add is linked).
TEST_F(BulkTracking, TheJobListStaysInOrderAndFindableThroughEndsAndAdds) {
    // Shows an account's jobs in list order as "name/count=letter" with the padding trimmed, so
    // that one comparison covers order, contents and letters.
    const auto jobs = [](const char* account) {
        std::vector<std::string> entries;
        for (ULVLIST_node* a = BE_TRACK_accounts()->head; a != nullptr; a = a->next) {
            auto* acc = reinterpret_cast<BE_TRACK_account*>(a->data);
            if (std::string(acc->account) != account) continue;
            for (ULVLIST_node* n = acc->jobs.head; n != nullptr; n = n->next) {
                auto* job = reinterpret_cast<BE_TRACK_job*>(n->data);
                std::string name = job->jobname;
                name.erase(name.find_last_not_of(' ') + 1);
                entries.push_back(name + "/" + job->jobcount + "=" + job->sapr3_job_status);
            }
        }
        return entries;
    };
    using Jobs = std::vector<std::string>;
    // One name, two counts: two jobs, each found and ended on its own.
    ASSERT_EQ(add("XBP20ACC", "PAY", "00000001", "R"), 0);
    // The second count is already ended. Looking it up must remove this entry alone and leave the
    // first count of the same name listed.
    ASSERT_EQ(add("XBP20ACC", "PAY", "00000002", "F"), 0);
    ASSERT_EQ(add("XBP20ACC", "BILL", "00000003", "R"), 0);
    EXPECT_EQ(listed("XBP20ACC", "PAY", "00000002"), "F");
    EXPECT_EQ(listed("XBP20ACC", "PAY", "00000002"), "-");
    EXPECT_EQ(listed("XBP20ACC", "PAY", "00000001"), "R");
    EXPECT_EQ(jobs("XBP20ACC"), (Jobs{"PAY/00000001=R", "BILL/00000003=R"}));

    // The last entry ends; the next add comes after the one before it.
    ASSERT_EQ(add("XBP20ACC", "BILL", "00000003", "A"), 0);   // a second entry of the same job
    EXPECT_EQ(listed("XBP20ACC", "BILL", "00000003"), "R");   // the first one answers
    // The letters are scripted by job name, so the pass gives both BILL entries an A. The lookups
    // then take them one at a time, first entry first, until the third finds none.
    track_world().accounts["XBP20ACC"].letters = {{"PAY", "R"}, {"BILL", "A"}};
    ASSERT_EQ(pass(), 0) << err.text;
    EXPECT_EQ(listed("XBP20ACC", "BILL", "00000003"), "A");   // the first of the two goes
    EXPECT_EQ(jobs("XBP20ACC"), (Jobs{"PAY/00000001=R", "BILL/00000003=A"}));
    EXPECT_EQ(listed("XBP20ACC", "BILL", "00000003"), "A");
    EXPECT_EQ(listed("XBP20ACC", "BILL", "00000003"), "-");
    // The removed BILL was the last node, so MAIL must be linked behind PAY. The BILL added after
    // it is a new entry at the end, not the old place revived.
    ASSERT_EQ(add("XBP20ACC", "MAIL", "00000004", "S"), 0);
    ASSERT_EQ(add("XBP20ACC", "BILL", "00000003", "S"), 0);   // added again after its end
    EXPECT_EQ(jobs("XBP20ACC"), (Jobs{"PAY/00000001=R", "MAIL/00000004=S", "BILL/00000003=S"}));

    // The first entry ends: the bulk pass still pairs every row with its job.
    track_world().accounts["XBP20ACC"].letters = {{"PAY", "F"}, {"MAIL", "R"}, {"BILL", "F"}};
    ASSERT_EQ(pass(), 0) << err.text;
    EXPECT_EQ(listed("XBP20ACC", "PAY", "00000001"), "F");
    EXPECT_EQ(jobs("XBP20ACC"), (Jobs{"MAIL/00000004=R", "BILL/00000003=F"}));
    EXPECT_EQ(listed("XBP20ACC", "BILL", "00000003"), "F");
    EXPECT_EQ(listed("XBP20ACC", "MAIL", "00000004"), "R");

    // The account leaves with its last job and comes back with an empty list.
    track_world().accounts["XBP20ACC"].letters = {{"MAIL", "F"}};
    ASSERT_EQ(pass(), 0) << err.text;
    EXPECT_EQ(listed("XBP20ACC", "MAIL", "00000004"), "F");
    EXPECT_TRUE(accounts().empty());
    EXPECT_EQ(listed("XBP20ACC", "MAIL", "00000004"), "-");
    // Coming back, the account must not find nodes of its earlier life: the new list holds just
    // the two jobs added now, in the order of their adds.
    ASSERT_EQ(add("XBP20ACC", "MAIL", "00000004", "R"), 0);
    ASSERT_EQ(add("XBP20ACC", "PAY", "00000001", "S"), 0);
    EXPECT_EQ(jobs("XBP20ACC"), (Jobs{"MAIL/00000004=R", "PAY/00000001=S"}));
    EXPECT_EQ(listed("XBP20ACC", "PAY", "00000001"), "S");
    EXPECT_EQ(listed("XBP20ACC", "MAIL", "00000004"), "R");
}

TEST_F(BulkTracking, WithoutAWindowAnUnreachableAccountIsGivenUpAtOnce) {
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    track_world().accounts["XBP20ACC"].connect_rc = 1;
    // WAIT_SAP_RECOVER is not set, so the failure gives the account up in the same pass. The pass
    // still returns 0, and no alert goes out.
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(mark("XBP20ACC"), "NO_ACC_CONN");
    EXPECT_EQ(state("XBP20ACC"), 3);   // no window: no lookup
    // The insert reports success although JOB_B is not listed afterwards. Its known status R does
    // clear the account's mark.
    EXPECT_EQ(add("XBP20ACC", "JOB_B", "00000002", "R"), 0);   // not added to a given-up account
    EXPECT_EQ(listed("XBP20ACC", "JOB_B", "00000002"), "-");
    EXPECT_EQ(mark("XBP20ACC"), "");                           // but its mark goes
    // Giving the account up set the letter of the job it already had to N. The lookup hands that
    // out as an end, and the account leaves with its last job.
    EXPECT_EQ(listed("XBP20ACC", "JOB_A", "00000001"), "N");
    EXPECT_TRUE(accounts().empty());
    EXPECT_TRUE(track_world().shouts.empty());
}

TEST_F(BulkTracking, TheWindowReportsJobsRunningThenGivesThemUp) {
    // The window is in minutes: opened at 10:00:00, it ends at 10:10:00.
    agent.sap("WAIT_SAP_RECOVER", "10");
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    ASSERT_EQ(add("XBP20ACC", "JOB_B", "00000002", "R"), 0);
    track_world().accounts["XBP20ACC"].connect_rc = 1;

    // The first failure opens the window, stores its start as the mark and sends one alert. The
    // pass returns 5 while the jobs keep their last status.
    EXPECT_EQ(pass(), 5);
    EXPECT_EQ(mark("XBP20ACC"), "20251213100000");
    ASSERT_EQ(track_world().shouts.size(), 1u);
    // The whole parameter list is compared once here. Later tests rely on its order when they read
    // the message at index 4 and the severity at index 5.
    EXPECT_EQ(track_world().shouts[0],
              (std::vector<std::pair<std::string, std::string>>{
                  {"param_file", ""},
                  {"section", ""},
                  {"utility", "qrnshout"},
                  {"dest", "VANTOR"},
                  {"message", "FAILURE SAP CONNECTION - account:'XBP20ACC' time:'20251213100000'"},
                  {"severity", "v"}}));
    EXPECT_EQ(state("XBP20ACC"), 1);

    // At 599 of 600 seconds the window is still open. A repeated failure neither moves its start
    // nor sends a second alert; a moving start would never let it run out.
    clock->set(kStart + 9 * 60 + 59);
    EXPECT_EQ(pass(), 5);   // still inside: failed again, the window keeps its start
    EXPECT_EQ(track_world().shouts.size(), 1u);
    EXPECT_EQ(state("XBP20ACC"), 1);

    clock->set(kStart + 10 * 60);   // ending exactly now has ended
    // The time alone turns the state to 2. Only the next pass gives the account up, writes
    // NO_ACC_CONN and changes the state to 4.
    EXPECT_EQ(state("XBP20ACC"), 2);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(mark("XBP20ACC"), "NO_ACC_CONN");
    EXPECT_EQ(state("XBP20ACC"), 4);
    track_world().log.clear();
    EXPECT_EQ(pass(), 5);   // a given-up account is not tried again
    EXPECT_TRUE(track_world().log.empty());
    // Each lookup hands out N and removes that job. The account stays until the second one is
    // collected, so no run is left without its answer.
    EXPECT_EQ(listed("XBP20ACC", "JOB_A", "00000001"), "N");
    EXPECT_EQ(accounts(), (std::vector<std::string>{"XBP20ACC"}));
    EXPECT_EQ(listed("XBP20ACC", "JOB_B", "00000002"), "N");
    EXPECT_TRUE(accounts().empty());
    EXPECT_EQ(track_world().shouts.size(), 1u);
}

TEST_F(BulkTracking, ARecoveredAccountIsAnnouncedAndItsMarkCleared) {
    agent.sap("WAIT_SAP_RECOVER", "10");
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    track_world().accounts["XBP20ACC"].list_rc = 7;   // a failing status list opens the window too
    EXPECT_EQ(pass(), 5);
    EXPECT_EQ(mark("XBP20ACC"), "20251213100000");
    track_world().accounts["XBP20ACC"].list_rc = 0;
    track_world().accounts["XBP20ACC"].letters = {{"JOB_A", "F"}};
    // Two minutes later is still inside the window, so this pass tries the account again.
    clock->set(kStart + 120);
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(mark("XBP20ACC"), "");
    ASSERT_EQ(track_world().shouts.size(), 2u);
    // The recovery alert carries the start of the failure, 10:00:00, and not the time of recovery,
    // 10:02:00, so both alerts can be matched by account and time.
    EXPECT_EQ(track_world().shouts[1][4].second, "RECOVER SAP CONNECTION - account:'XBP20ACC' time:'20251213100000'");
    EXPECT_EQ(track_world().shouts[1][5].second, "r");
}

// One alert setting with the result the fake gives for a shout and the number of shouts expected
// over one failure and one recovery.
struct AlertCase {
    const char* name;
    const char* send_alert;   // SEND_ALERT_F_ACC, nullptr: absent
    int shout_rc;
    std::size_t shouts;
};

class BulkTrackingAlerts : public BulkTracking, public ::testing::WithParamInterface<AlertCase> {};

TEST_P(BulkTrackingAlerts, FailureAndRecoveryShouts) {
    const AlertCase& c = GetParam();
    // A null setting leaves the key out of the file, which is a different case from a key with a
    // value.
    if (c.send_alert != nullptr) agent.sap("SEND_ALERT_F_ACC", c.send_alert);
    agent.sap("WAIT_SAP_RECOVER", "10");
    track_world().shout_rc = c.shout_rc;
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    track_world().accounts["XBP20ACC"].connect_rc = 1;
    EXPECT_EQ(pass(), 5);
    track_world().accounts["XBP20ACC"].connect_rc = 0;
    track_world().accounts["XBP20ACC"].letters = {{"JOB_A", "R"}};
    EXPECT_EQ(pass(), 0);
    EXPECT_EQ(mark("XBP20ACC"), "");   // a failing shout changes nothing
    EXPECT_EQ(track_world().shouts.size(), c.shouts);
}

// X silences both alerts; a missing key and Y send both. The failing row differs in the shout's
// result, 0 instead of 1, and still expects two attempts.
INSTANTIATE_TEST_SUITE_P(Settings, BulkTrackingAlerts,
                         ::testing::Values(AlertCase{"Absent", nullptr, 1, 2}, AlertCase{"X", "X", 1, 0},
                                           AlertCase{"Y", "Y", 1, 2}, AlertCase{"ShoutFails", nullptr, 0, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(BulkTracking, TheWindowSettingAtEachVerb) {
    agent.sap("WAIT_SAP_RECOVER", "10");
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    track_world().accounts["XBP20ACC"].connect_rc = 1;
    EXPECT_EQ(pass(), 5);
    ASSERT_EQ(mark("XBP20ACC"), "20251213100000");
    // A negative value is no window, and going to 0 clears the marks.
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    agent.sap("WAIT_SAP_RECOVER", "-3");
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    EXPECT_EQ(state("XBP20ACC"), 3);
    EXPECT_EQ(mark("XBP20ACC"), "");
    // An absent key clears them at every verb.
    agent.sap("WAIT_SAP_RECOVER", "10");
    EXPECT_EQ(pass(), 5);
    ASSERT_NE(mark("XBP20ACC"), "");
    // The pass before this has opened a new window, so there is a mark again for the missing key
    // to clear.
    agent.sap_erase("WAIT_SAP_RECOVER");
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    EXPECT_EQ(mark("XBP20ACC"), "");
    // Without a window the answer is 3 before the account is looked up, even for one that was
    // never listed. With the window back, the same question fails with -3.
    EXPECT_EQ(state("XBP30ACC"), 3);
    agent.sap("WAIT_SAP_RECOVER", "10");
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    EXPECT_EQ(state("XBP30ACC"), -3);   // not listed
}

TEST_F(BulkTracking, AJobAddedWithUnknownStatusStartsTheWindow) {
    agent.sap("WAIT_SAP_RECOVER", "10");
    // The fixture's first pass ran before the setting was written, so the window length has to be
    // read again before the add can use it.
    EXPECT_EQ(BE_TRACK_update_acc_conn_failure_param("DATA\\SAP.dat", &err), 0);
    // The letter N says that the status could not be read. It opens the window just as a failed
    // pass does, with mark and alert, and the next job added with a known status clears the mark.
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "N"), 0);
    EXPECT_EQ(mark("XBP20ACC"), "20251213100000");
    EXPECT_EQ(track_world().shouts.size(), 1u);
    ASSERT_EQ(add("XBP20ACC", "JOB_B", "00000002", "R"), 0);
    EXPECT_EQ(mark("XBP20ACC"), "");
}

TEST_F(BulkTracking, AccountStatusOfTheLastQuery) {
    // The question mark makes it visible that the second call really writes an empty status: the
    // account is listed, but no query has run for it yet. An account that is not listed returns 3.
    char status[32] = "?";
    EXPECT_EQ(be_track_get_account_status("XBP20ACC", status, &err), 3);
    ASSERT_EQ(add("XBP20ACC", "JOB_A", "00000001", "R"), 0);
    EXPECT_EQ(be_track_get_account_status("XBP20ACC", status, &err), 0);
    EXPECT_STREQ(status, "");
    EXPECT_EQ(err.code, 0);
}

TEST_F(BulkTracking, AManuallyAbortedChainIsAnnouncedOnce) {
    // The procid file is where the helper remembers an alert it has sent, so the file must exist
    // before the first call.
    agent.procid("0000T", "1", {{"SAPR3-JOB_MODE", "PC_RUN_ORG"}});
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_procid_name(path, "0000T", "1");
    sapmodtest::TrackFakeFull<Xbp2> object;
    object.SetAccount("XBP20ACC");
    auto& script = track_world().accounts["XBP20ACC"];
    script.letters = {{"ZCHAIN", "R"}};
    script.manual_abort = "X";
    char status[2] = "";
    // A chain run without a log id is refused with 1 before any alert is sent.
    EXPECT_EQ(be_track_pc_status(&object, request.get(), "ZCHAIN   ", "", status, path, &err), 1);   // no log id
    EXPECT_EQ(be_track_pc_status(&object, request.get(), "ZCHAIN   ", "LOG1", status, path, &err), 0);
    EXPECT_STREQ(status, "R");
    ASSERT_EQ(track_world().shouts.size(), 1u);
    // The chain name was passed with trailing blanks and appears trimmed in the message.
    EXPECT_EQ(track_world().shouts[0][4].second, "MANUALLY_ABORTED-ChainId:'ZCHAIN' LogId:'LOG1'");
    EXPECT_EQ(track_world().shouts[0][5].second, "v");
    EXPECT_EQ(be_track_pc_status(&object, request.get(), "ZCHAIN   ", "LOG1", status, path, &err), 0);
    EXPECT_EQ(track_world().shouts.size(), 1u);   // the procid file remembers it
    // Suppressed: nothing sent and nothing remembered.
    agent.procid("0000T", "1", {{"SAPR3-JOB_MODE", "PC_RUN_ORG"}});
    agent.sap("SEND_ALERT_PC_MANUALLY_ABORTED", "X");
    EXPECT_EQ(be_track_pc_status(&object, request.get(), "ZCHAIN", "LOG1", status, path, &err), 0);
    EXPECT_EQ(track_world().shouts.size(), 1u);
    char mark[4] = "";
    ULVError quiet{};
    // The code 3 says that the key is not in the file. A suppressed alert leaves no trace there,
    // so it is not taken for one already sent.
    EXPECT_EQ(BE_COMMON_get_data_from_file(path, "PC_MANUALLY_ABORTED_ALERT", 1, mark, &quiet), 3);
}

TEST(UnavailableAccount, RunningWithoutARecoveryWindow) {
    // The window setting as text, the expected return code, and the job status the caller should
    // find afterwards.
    struct Case {
        const char* wait;
        int rc;
        const char* job_status;
    };
    // Empty, zero and non-numeric settings all count as no window: the result is 1 and the status
    // is set to 4. With 10 minutes the result is 0 and the status is not touched.
    for (const Case& c : {Case{"", 1, "4"}, Case{"0", 1, "4"}, Case{"abc", 1, "4"}, Case{"10", 0, "-"}}) {
        // The dash is put in beforehand, so an untouched status can be told from one that was
        // written.
        OutputAttrs out{{"JOBSTATUS", 8, "-"}};
        EXPECT_EQ(BE_handle_unavailable_account("XBP20ACC", out.get(), c.wait), c.rc) << c.wait;
        EXPECT_EQ(out.value("JOBSTATUS"), c.job_status) << c.wait;
    }
}

}  // namespace
