// The data-archiving detector: session numbers from the definition, the session file or SAP,
// the jobs ordered per detected SAP job through the order utility, the job output, the exit
// status in the PROCID file, and the write-job records per group.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "jobs/be_da.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::FakeVersionObject;
using testsupport::RequestAttrs;

// The order utility as the detector sees it: records each call and answers from a script.
struct OrderCall {
    // Kept as strings, so the record does not depend on the caller's buffers after the call
    // returns.
    std::string file, section, utility;
    std::vector<std::pair<std::string, std::string>> attrs;
};
// Answers are matched to calls by position, and the last one serves any further calls. At least
// one answer must be present, since the fake reads back() of the list.
struct OrderScript {
    std::vector<OrderCall> calls;
    std::vector<std::pair<int, std::string>> answers;   // result and output text per call
};
// The utility is installed as a plain function pointer and cannot carry state, so it finds the
// running test's script here. The fixture sets it and clears it again.
OrderScript* g_orders = nullptr;

// Stands in for the order utility: copies the attributes in the order given, then hands out the
// scripted text and result.
int fake_order_utility(const char* file, const char* section, const char* utility, AttrList* attrs, char* message,
                       ULVError* err) {
    OrderCall call{file, section, utility, {}};
    for (int i = 0; i < attrs->count; ++i)
        call.attrs.emplace_back(attrs->Attributes[i].name, attrs->Attributes[i].value);
    // Taken before the call is stored, so the first call gets answer 0.
    const std::size_t n = g_orders->calls.size();
    g_orders->calls.push_back(call);
    const auto& answer = n < g_orders->answers.size() ? g_orders->answers[n] : g_orders->answers.back();
    std::snprintf(message, BE_DA_MESSAGE_SIZE, "%s", answer.second.c_str());
    // Success is 1 here, not 0 as in the other calls of these tests; any other result also fills
    // the error.
    if (answer.first != 1) BE_COMMON_UpdateError(err, answer.first, "%s", answer.second.c_str());
    return answer.first;
}

// Runs the detector against a scripted SAP object and a scripted order utility, in its own agent
// directory. A test adds a group or a session number to the request, submits, and then checks four
// traces: the questions put to SAP, the orders made, the job output and the PROCID file.
class DataArchiving : public ::testing::Test {
protected:
    DataArchiving() {
        g_orders = &orders;
        BE_DA_set_agent_utility(&fake_order_utility);
        // Neither a group nor a session number is set, and without both the submission fails, so
        // tests add what they need.
        request.job("0000A", "1")
            .add("SAPR3-DA_ARC_OBJ", "FI_DOCUMNT")
            .add("SAPR3-DA_JOB_TYPE", "DELETE")
            .add("SAPR3-SCHEDTAB", "DA_TABLE")
            .add("JOBNAME", "DA_TEMPLATE");
        // Must use the same order and run number as the request, because procid_file() reads the
        // file by that name.
        BE_COMMON_build_procid_name(procid, "0000A", "1");
        orders.answers = {{1, "order 1 done"}};
    }
    ~DataArchiving() override {
        // The setting outlives the fixture, so it is taken back before the script it relies on
        // goes away.
        BE_DA_set_agent_utility(nullptr);
        g_orders = nullptr;
    }

    int submit() {
        // Starts with text in it to show that the detector empties the job count, whether or not
        // the submission succeeds.
        char jobcount[9] = "junk";
        int rc = BE_DA_submit_detector(&fake, jobcount, procid, exit_status, request.get(), &err);
        EXPECT_STREQ(jobcount, "");
        return rc;
    }
    std::string output() const { return dir.job_output("0000A", "1"); }
    std::string procid_file() const { return dir.dir().read("PROCID/0000A_1.DAT"); }
    std::string sap_da() const { return dir.dir().read("DATA/sap_da.dat"); }
    bool traced(const std::string& part) const {
        return dir.dir().read("PROCLOG/trace_tap.log").find(part) != std::string::npos;
    }

    testsupport::TraceTap tap{2};   // the trace file opens in the SAP agent directory made next
    testsupport::SapAgentDir dir;
    RequestAttrs request;
    FakeVersionObject fake{"XBP20ACC"};
    OrderScript orders;
    char procid[BE_COMMON_PATH_SIZE] = "";
    char exit_status[2] = "";
    ULVError err{};
};

const std::vector<sapmodtest::Fields> kTwoJobs = {{{"JOBNAME", "ARV_FI_DEL1"}, {"JOBCOUNT", "10000001"}},
                                                   {{"JOBNAME", "ARV_FI_DEL2"}, {"JOBCOUNT", "10000002"}}};

// The full good path: one detection, then one order per detected job, in the order SAP listed
// them.
TEST_F(DataArchiving, OrdersOneJobPerDetectedJobAndWritesTheOutput) {
    request.add("SAPR3-GROUP_ORDID", "12345").add("SAPR3-DA_SESSION_NUMBER", "000077");
    fake.detected = kTwoJobs;
    fake.all_detected = "X";
    orders.answers = {{1, "order 1 done"}, {1, "order 2 done"}};
    ASSERT_EQ(submit(), 0);
    EXPECT_STREQ(exit_status, "Y");
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"detect FI_DOCUMNT DELETE 000077"}));
    // The whole output is compared: a detected line, the utility's text and blank lines per job,
    // then the closing line that follows from the "X" in all_detected.
    EXPECT_EQ(output(),
              "\njob detected: jobname: 'ARV_FI_DEL1', jobcount: '10000001'\norder 1 done\n\n\n"
              "\njob detected: jobname: 'ARV_FI_DEL2', jobcount: '10000002'\norder 2 done\n\n\n"
              "\nALL JOBS DETECTED");
    ASSERT_EQ(orders.calls.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string name = i == 0 ? "ARV_FI_DEL1" : "ARV_FI_DEL2";
        const std::string count = i == 0 ? "10000001" : "10000002";
        EXPECT_EQ(orders.calls[i].file, "DATA\\sap_da.dat");
        EXPECT_EQ(orders.calls[i].section, "DELETE");
        EXPECT_EQ(orders.calls[i].utility, "qrnorder");
        // The attribute order counts as well. INGROUPORDERID is the group number in base 36,
        // padded to five digits: 12345 = 9*1296 + 18*36 + 33, which gives 9, i, x and so "009ix".
        const std::vector<std::pair<std::string, std::string>> attrs = {
            {"SCHEDTAB", "DA_TABLE"},     {"JOBNAME", "DA_TEMPLATE"},   {"%%APPLFORM", "SAP R3"},
            {"INGROUPORDERID", "009ix"},  {"%%SAPR3-JOBNAME", name},     {"%%JOBNAME", name},
            {"%%SAPR3-JOBCOUNT", count},
        };
        EXPECT_EQ(orders.calls[i].attrs, attrs);
    }
    EXPECT_NE(procid_file().find("EXITSTATUS"), std::string::npos);
    EXPECT_NE(procid_file().find(" Y\n"), std::string::npos);
    // A session number of the definition reads no session file.
    EXPECT_FALSE(dir.dir().exists("DATA/sap_da.dat"));
}

// The result 2 counts as a failure, so the second job is never ordered and its scripted answer
// stays unused. The submission returns 0 all the same, so that the output can be viewed; the
// failure shows in exit status "N".
TEST_F(DataArchiving, FirstOrderFailingStopsTheOrderingButTheSubmissionSucceeds) {
    request.add("SAPR3-DA_SESSION_NUMBER", "000077");
    fake.detected = kTwoJobs;
    fake.all_detected = "X";
    orders.answers = {{2, "qrnorder: table DA_TABLE not found"}, {1, "order 2 done"}};
    ASSERT_EQ(submit(), 0);
    EXPECT_STREQ(exit_status, "N");
    ASSERT_EQ(orders.calls.size(), 1u);
    // Outside a group no INGROUPORDERID is passed.
    for (const auto& a : orders.calls[0].attrs) EXPECT_NE(a.first, "INGROUPORDERID");
    // The closing line is missing although SAP reported all jobs as detected, since the ordering
    // ended early.
    EXPECT_EQ(output(),
              "\njob detected: jobname: 'ARV_FI_DEL1', jobcount: '10000001'\n"
              "qrnorder: table DA_TABLE not found\n\n\n");
    EXPECT_NE(procid_file().find(" N\n"), std::string::npos);
    EXPECT_TRUE(traced("changing rc to ULV_SUCCESS, in order to enable view sysout"));
}

TEST_F(DataArchiving, WithTheAgentRunnerAFailedOrderEndsTheDetector) {
    // Clearing the fake brings back the agent's own runner. Its order fails in this setup and must
    // end like a scripted failure: return code 0 and exit status "N".
    BE_DA_set_agent_utility(nullptr);
    request.add("SAPR3-DA_SESSION_NUMBER", "000077");
    fake.detected = {kTwoJobs[0]};
    ASSERT_EQ(submit(), 0);
    EXPECT_STREQ(exit_status, "N");
    EXPECT_TRUE(traced("ordering job for 'ARV_FI_DEL1' - '10000001' failed")) << output();
}

// With a group but nothing recorded for it, the detector has no session to ask about. That is no
// failure: it returns 0 with status "Y", reports both gaps in the output, and contacts neither SAP
// nor the order utility.
TEST_F(DataArchiving, GroupWithoutSessionOrWriteJobReportsBoth) {
    request.add("SAPR3-GROUP_ORDID", "12345");
    ASSERT_EQ(submit(), 0);
    EXPECT_STREQ(exit_status, "Y");
    EXPECT_EQ(output(), "write job details were not found in file sap_da\nsession number not found");
    EXPECT_TRUE(fake.asked.empty());
    EXPECT_TRUE(orders.calls.empty());
}

TEST_F(DataArchiving, NoGroupAndNoSessionFails) {
    // An absent group, NOT_IN_GROUP and QRNERRGROUP_ORDID all count as no group, so there is
    // nothing to look a session number up by and the submission fails.
    for (const char* group : {"", "NOT_IN_GROUP", "QRNERRGROUP_ORDID"}) {
        SCOPED_TRACE(group);
        RequestAttrs r;
        r.job("0000A", "1").add("SAPR3-DA_ARC_OBJ", "FI_DOCUMNT").add("SAPR3-DA_JOB_TYPE", "DELETE");
        if (*group != '\0') r.add("SAPR3-GROUP_ORDID", group);
        char jobcount[9] = "";
        // Reset in each round, so that a code or text left from the round before cannot satisfy
        // the checks.
        err = ULVError{};
        EXPECT_EQ(BE_DA_submit_detector(&fake, jobcount, procid, exit_status, r.get(), &err), 1);
        EXPECT_STREQ(exit_status, "N");
        EXPECT_EQ(err.code, 1);
        EXPECT_EQ(std::string(err.text), std::string("group_ordid: '") + group + "', unable to find session number");
        EXPECT_NE(procid_file().find(" N\n"), std::string::npos);
    }
}

// Covers the two sources used when the definition has no session number: first an entry in the
// session file, then the group's recorded write job, for which SAP is asked.
TEST_F(DataArchiving, SessionNumberComesFromTheFileOrFromTheGroupsWriteJob) {
    request.add("SAPR3-GROUP_ORDID", "12345");
    // With this entry present the detector goes straight to detection, and no "session" question
    // appears in asked.
    dir.tables().set_sub("sap_da", "DA_SESSIONS_FOR_GROUPS", "DA_SESSION_NBR_FOR_GROUP_12345", "000042");
    fake.detected = {};
    ASSERT_EQ(submit(), 0);
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"detect FI_DOCUMNT DELETE 000042"}));
    EXPECT_EQ(output(), "\nNO JOBS DETECTED");

    // Another group: only its write job is known; SAP gives the session, which is recorded.
    RequestAttrs r;
    r.job("0000A", "2")
        .add("SAPR3-DA_ARC_OBJ", "FI_DOCUMNT")
        .add("SAPR3-DA_JOB_TYPE", "STORE")
        .add("SAPR3-GROUP_ORDID", "777");
    // Has to come before the submission: the recorded name and count are the key with which the
    // detector asks SAP for the session.
    ASSERT_EQ(BE_DA_write_job_details("WRITE_JOB", "55555555", r.get(), &err), 0);
    fake.sessions["WRITE_JOB/55555555"] = "000099";
    fake.asked.clear();
    char jobcount[9] = "";
    ASSERT_EQ(BE_DA_submit_detector(&fake, jobcount, procid, exit_status, r.get(), &err), 0);
    EXPECT_EQ(fake.asked, (std::vector<std::string>{"session WRITE_JOB/55555555", "detect FI_DOCUMNT STORE 000099"}));
    // The number obtained from SAP is stored under group 777 in the same file.
    EXPECT_NE(sap_da().find("DA_SESSION_NBR_FOR_GROUP_777"), std::string::npos);
    EXPECT_NE(sap_da().find("000099"), std::string::npos);
    // The first group's entry is kept.
    EXPECT_NE(sap_da().find("DA_SESSION_NBR_FOR_GROUP_12345"), std::string::npos);
}

TEST_F(DataArchiving, WriteJobDetailsAreRecordedPerGroupAndGroupZeroRecordsNothing) {
    // "0" and "000" are group zero however many digits they have, and the two other texts mean no
    // group. In these cases both functions return 0 and do nothing.
    for (const char* group : {"0", "000", "NOT_IN_GROUP", "QRNERRGROUP_ORDID"}) {
        SCOPED_TRACE(group);
        RequestAttrs r{{"SAPR3-GROUP_ORDID", group}};
        EXPECT_EQ(BE_DA_write_job_details("W", "1", r.get(), &err), 0);
        char session[7] = "";
        // The fake has no session for W/1 and would answer with an error, so a result of 0 shows
        // that SAP was not asked.
        EXPECT_EQ(BE_DA_write_session_nbr("W", "1", session, r.get(), &fake, &err), 0);
    }
    RequestAttrs none;
    EXPECT_EQ(BE_DA_write_job_details("W", "1", none.get(), &err), 0);
    EXPECT_FALSE(dir.dir().exists("DATA/sap_da.dat"));
    EXPECT_TRUE(fake.asked.empty());

    RequestAttrs g1{{"SAPR3-GROUP_ORDID", "101"}};
    RequestAttrs g2{{"SAPR3-GROUP_ORDID", "202"}};
    // Two groups share one section; the group number at the end of the key keeps their entries
    // apart.
    ASSERT_EQ(BE_DA_write_job_details("WRITE_A", "11111111", g1.get(), &err), 0);
    ASSERT_EQ(BE_DA_write_job_details("WRITE_B", "22222222", g2.get(), &err), 0);
    const std::string file = sap_da();
    EXPECT_NE(file.find("[DA_SESSIONS_FOR_GROUPS]"), std::string::npos);
    for (const char* part : {"BE_SAPR3_DA_JOBNAME_101", "WRITE_A", "BE_SAPR3_DA_JOBCOUNT_101", "11111111",
                             "BE_SAPR3_DA_JOBNAME_202", "WRITE_B", "BE_SAPR3_DA_JOBCOUNT_202", "22222222"}) {
        EXPECT_NE(file.find(part), std::string::npos) << part;
    }
    // A session number SAP does not give is an error and records nothing.
    char session[7] = "";
    // The write job is known but the fake has no session for it yet, so the call fails and leaves
    // no entry for group 101.
    EXPECT_EQ(BE_DA_write_session_nbr("WRITE_A", "11111111", session, g1.get(), &fake, &err), 1);
    EXPECT_EQ(sap_da().find("DA_SESSION_NBR_FOR_GROUP_101"), std::string::npos);
    // Once SAP can answer, the same call fills the caller's buffer and the file. The buffer of 7
    // holds six digits and the terminator.
    fake.sessions["WRITE_A/11111111"] = "000321";
    EXPECT_EQ(BE_DA_write_session_nbr("WRITE_A", "11111111", session, g1.get(), &fake, &err), 0);
    EXPECT_STREQ(session, "000321");
    EXPECT_NE(sap_da().find("000321"), std::string::npos);
}

// Request values are checked before SAP is contacted. Values that are too long are refused, not
// cut as the parent file reader does.
TEST_F(DataArchiving, BadRequestValuesFailBeforeAnythingIsAsked) {
    struct Case {
        const char* what;
        const char* name;
        std::string value;
    };
    // The object has 11 characters, where the 10 of FI_DOCUMNT are accepted; the session has 7
    // digits, where 6 are accepted; the group has 33.
    const Case cases[] = {
        {"archiving object too long", "SAPR3-DA_ARC_OBJ", std::string(11, 'o')},
        {"group too long", "SAPR3-GROUP_ORDID", std::string(33, '1')},
        {"session too long", "SAPR3-DA_SESSION_NUMBER", "1234567"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RequestAttrs r;
        r.job("0000A", "1").add(c.name, c.value);
        // The object is added only when the case does not bring its own, so the request never
        // holds that name twice.
        if (std::string(c.name) != "SAPR3-DA_ARC_OBJ") r.add("SAPR3-DA_ARC_OBJ", "FI_DOCUMNT");
        r.add("SAPR3-DA_JOB_TYPE", "DELETE");
        char jobcount[9] = "";
        err = ULVError{};
        EXPECT_EQ(BE_DA_submit_detector(&fake, jobcount, procid, exit_status, r.get(), &err), 1);
        EXPECT_STREQ(exit_status, "N");
        EXPECT_NE(std::string(err.text).find("is too long for key"), std::string::npos) << err.text;
    }
    RequestAttrs no_type;
    no_type.job("0000A", "1").add("SAPR3-DA_ARC_OBJ", "FI_DOCUMNT");
    char jobcount[9] = "";
    EXPECT_EQ(BE_DA_submit_detector(&fake, jobcount, procid, exit_status, no_type.get(), &err), 1);
    EXPECT_STREQ(err.text, "The keyword 'SAPR3-DA_JOB_TYPE' is mandatory.");
    // The fake is shared by all requests of this test, so one check covers the long values and the
    // missing job type.
    EXPECT_TRUE(fake.asked.empty());
}

}  // namespace
