// The one-shot request operations on a scripted version object: their parameters, the SAP
// call each makes, the success texts and the failures; the account checks and the calendar
// import through the in-process container.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "lists/be_request.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/request_version_object.h"

namespace {

using sapmodtest::Answer;
using sapmodtest::RequestVersion;
using testsupport::FakeContainer;
using testsupport::RecordedRequest;
using testsupport::ReplyBuilder;
using testsupport::RequestAttrs;
using Lines = std::vector<std::string>;
using Operation = int (*)(Kestrio*, AttrList*, char*, ULVError*);

struct OpCase {
    const char* name;
    // The operations in the table share this signature, so one test body can run each row.
    Operation op;
    std::vector<std::pair<std::string, std::string>> request;
    // May be empty. It gets the version object for scripted answers and the agent folder for
    // configuration options.
    std::function<void(RequestVersion&, testsupport::SapAgentDir&)> setup;
    // What the operation returns, which need not be the code stored in err: a process chain
    // failure of 30 returns 1, while a failed raise gives 7 in both.
    int rc;
    int code;              // error code when rc != 0
    std::string text;      // the result text on success, else the error text
    Lines calls;           // ScriptedVersion calls then RequestVersion asked, in that order
};

std::ostream& operator<<(std::ostream& os, const OpCase& c) { return os << c.name; }

const std::string k65(65, 'p');
// S01 becomes step number 1 in the recorded calls, as in "abap_step 1 ADD".
const std::string kStep = "SAPR3-STEP-S01-STEP_TYPE";

// Scripts the answers a job definition needs, one per SAP call. The job count 00000123 from
// job_open must turn up in the step, close and confirm calls and in the result text. No start is
// scripted, since the job stays unstarted. The agent folder is not used and is there to fit the
// setup signature.
void script_job(RequestVersion& v, testsupport::SapAgentDir&) {
    v.answer("recipients")
        .answer("job_open", sapmodtest::output("00000123"))
        .answer("abap_step")
        .answer("close")
        .answer("confirm");
}

// Job names go to SAP upper-cased unless QRN_MIXED_CASE is Y, and "chain_7" becomes CHAIN_7 as
// well; attribute names, however, are matched with their case, so SAPR3-ProcessChain_ID counts as
// missing. A missing mandatory key gives err code 3 and a bad value code 1, and in both cases no
// call is recorded. A job count to delete keeps its leading zeros on the way to SAP but must be a
// number other than zero. Chain failures return 1; code 30 gets its own text about BW and R3,
// while code 9 keeps the text it came with.
const OpCase kOpCases[] = {
    {"RaiseWithParameter", BE_REQUEST_raise_event, {{"SAPR3-EVENT_ID", "EV1"}, {"SAPR3-EVENT_PARAM", "p 1"}}, {},
     0, 0, "Event raised successfully.\n", {"raise EV1|p 1"}},
    {"RaiseWithoutParameter", BE_REQUEST_raise_event, {{"SAPR3-EVENT_ID", "EV1"}}, {}, 0, 0,
     "Event raised successfully.\n", {"raise EV1|"}},
    {"RaiseParameterTooLong", BE_REQUEST_raise_event, {{"SAPR3-EVENT_ID", "EV1"}, {"SAPR3-EVENT_PARAM", k65}}, {},
     1, 1, "Value '" + k65 + "' is too long for key 'SAPR3-EVENT_PARAM'.", {}},
    {"RaiseWithoutEventId", BE_REQUEST_raise_event, {}, {}, 1, 3, "The keyword 'SAPR3-EVENT_ID' is mandatory.", {}},
    {"RaiseFailsInSap", BE_REQUEST_raise_event, {{"SAPR3-EVENT_ID", "EV1"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.rc = 7; }, 7, 7, "scripted failure", {"raise EV1|"}},
    {"DefineLeavesTheJobUnstarted", BE_REQUEST_define_job,
     {{"SAPR3-JOBNAME", "Nightly"}, {"SAPR3-TARGET_SERVER", "APP01"}, {kStep, "A"}}, script_job, 0, 0,
     "Job defined successfully. Job Count = 00000123\n",
     {"recipients", "job_open NIGHTLY C", "abap_step 1 ADD NIGHTLY 00000123", "close NIGHTLY 00000123 server=APP01", "confirm G NIGHTLY 00000123"}},
    {"DefineKeepsMixedCaseWhenAsked", BE_REQUEST_define_job, {{"SAPR3-JOBNAME", "Nightly"}, {kStep, "A"}},
     [](RequestVersion& v, testsupport::SapAgentDir& d) {
         script_job(v, d);
         d.sap("QRN_MIXED_CASE", "Y");
     },
     0, 0, "Job defined successfully. Job Count = 00000123\n",
     {"recipients", "job_open Nightly C", "abap_step 1 ADD Nightly 00000123", "close Nightly 00000123 server=", "confirm G Nightly 00000123"}},
    {"DefineStopsWhenRecipientsFail", BE_REQUEST_define_job, {{"SAPR3-JOBNAME", "J"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.answer("recipients", sapmodtest::failure(5, "no list")); },
     5, 5, "no list", {"recipients"}},
    {"ModifyChangesTheSteps", BE_REQUEST_modify_job, {{"SAPR3-JOBNAME", "j"}, {"SAPR3-JOBCOUNT", "5"}, {kStep, "A"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.answer("abap_step"); }, 0, 0,
     "Job modified successfully.\n", {"abap_step 1 MODIFY J 5"}},
    {"ModifyWithoutSteps", BE_REQUEST_modify_job, {{"SAPR3-JOBNAME", "j"}, {"SAPR3-JOBCOUNT", "5"}}, {}, 1, 3,
     "No steps found to modify", {}},
    {"DeleteWithLeadingZeros", BE_REQUEST_del_job, {{"SAPR3-JOBNAME", "Nightly"}, {"SAPR3-JOBCOUNT", "00000123"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.answer("delete"); }, 0, 0, "Job deleted successfully.\n",
     {"delete NIGHTLY 00000123"}},
    {"DeleteKeepsMixedCaseWhenAsked", BE_REQUEST_del_job, {{"SAPR3-JOBNAME", "Nightly"}, {"SAPR3-JOBCOUNT", "1"}},
     [](RequestVersion& v, testsupport::SapAgentDir& d) {
         v.answer("delete");
         d.sap("QRN_MIXED_CASE", "Y");
     },
     0, 0, "Job deleted successfully.\n", {"delete Nightly 1"}},
    {"DeleteRefusesAZeroJobCount", BE_REQUEST_del_job, {{"SAPR3-JOBNAME", "J"}, {"SAPR3-JOBCOUNT", "00000000"}}, {},
     1, 1, "Value '00000000' is not valid for key 'SAPR3-JOBCOUNT'.", {}},
    {"DeleteRefusesANonNumericJobCount", BE_REQUEST_del_job, {{"SAPR3-JOBNAME", "J"}, {"SAPR3-JOBCOUNT", "abc"}}, {},
     1, 1, "Value 'abc' is not valid for key 'SAPR3-JOBCOUNT'.", {}},
    {"HistoryConfirmsNewEvents", BE_REQUEST_clean_event_history, {}, {}, 0, 0,
     "Event history cleared (confirmed) successfully.\n", {"events N C"}},
    {"HistoryFailure", BE_REQUEST_clean_event_history, {},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.rc = 2; }, 2, 2, "scripted failure", {"events N C"}},
    {"Xbp2Digit", BE_REQUEST_initXBP2, {}, [](RequestVersion& v, testsupport::SapAgentDir&) { v.xbp2_digit = "3"; },
     0, 0, "3", {"xbp2"}},
    {"ChainRemoved", BE_REQUEST_pc_remove_schedule, {{"SAPR3-PROCESSCHAIN_ID", "chain_7"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.answer("pc_remove"); }, 0, 0,
     "Process Chain removed from schedule successfully: CHAIN_ID='CHAIN_7'", {"pc_remove CHAIN_7"}},
    {"ChainOnAnR3Account", BE_REQUEST_pc_remove_schedule, {{"SAPR3-PROCESSCHAIN_ID", "C1"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.answer("pc_remove", sapmodtest::failure(30, "none")); },
     1, 30, "Trying to perform BW action on an account with 'SAP Application Version' = R3 - FAILED",
     {"pc_remove C1"}},
    {"ChainOtherFailureGivesOne", BE_REQUEST_pc_remove_schedule, {{"SAPR3-PROCESSCHAIN_ID", "C1"}},
     [](RequestVersion& v, testsupport::SapAgentDir&) { v.answer("pc_remove", sapmodtest::failure(9, "gone")); },
     1, 9, "gone", {"pc_remove C1"}},
    {"ChainNeedsTheCapitalName", BE_REQUEST_pc_remove_schedule, {{"SAPR3-ProcessChain_ID", "C1"}}, {}, 1, 3,
     "The keyword 'SAPR3-PROCESSCHAIN_ID' is mandatory.", {}},
};

class RequestOps : public ::testing::TestWithParam<OpCase> {
protected:
    testsupport::SapAgentDir agent;
    RequestVersion object;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE] = "";
};

TEST_P(RequestOps, Case) {
    const OpCase& c = GetParam();
    if (c.setup) c.setup(object, agent);
    RequestAttrs request;
    for (const auto& p : c.request) request.add(p.first, p.second);
    EXPECT_EQ(c.op(&object, request.get(), result, &err), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(std::string(result), c.text);
    } else {
        // Only failing cases look at err. The result must then still be empty, so that a caller
        // cannot take it for success.
        EXPECT_EQ(err.code, c.code);
        EXPECT_EQ(std::string(err.text), c.text);
        EXPECT_STREQ(result, "");
    }
    // The two recorders are joined list after list, so the order between a scripted call and an
    // asked one is not checked, only the order within each.
    Lines all = object.calls;
    all.insert(all.end(), object.asked.begin(), object.asked.end());
    EXPECT_EQ(all, c.calls);
    // No operation in the table may start a job, not even define, which ends after the confirm
    // call.
    EXPECT_TRUE(object.calls_of("start").empty());
}

INSTANTIATE_TEST_SUITE_P(Table, RequestOps, ::testing::ValuesIn(kOpCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- through the container

class ContainerRequestOps : public ::testing::Test {
protected:
    // Expects exactly one request. When there is none, an empty record comes back, so the caller's
    // own checks fail in turn instead of reading past the end.
    RecordedRequest only_request() {
        auto reqs = fake.requests();
        EXPECT_EQ(reqs.size(), 1u);
        return reqs.empty() ? RecordedRequest{} : reqs[0];
    }
    static std::string body(const RecordedRequest& r, const std::string& name) {
        for (const auto& p : r.body)
            if (p.first == name) return p.second;
        return "<absent>";
    }
    testsupport::SapAgentDir agent;
    FakeContainer fake;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE] = "";
};

TEST_F(ContainerRequestOps, AccountChecks) {
    fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", "OK"));
    // The name is lower case with two trailing blanks; the request must carry it upper-cased.
    RequestAttrs by_name{{"SAPR3-ACCOUNT", "xbp20acc  "}};
    EXPECT_EQ(BE_REQUEST_check_account(by_name.get(), result, &err), 0) << err.text;
    EXPECT_STREQ(result, "Connection successfully established.");
    EXPECT_NE(only_request().raw.find("XBP20ACC"), std::string::npos) << only_request().raw;

    fake.reset();
    fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", "FAILED").element("VALIDATE_RESULT_TEXT",
                                                                                          "wrong password"));
    // Both checks write to the same buffer; without this the success text of the first would hide
    // whether the failed one left it empty.
    result[0] = '\0';
    RequestAttrs by_params{{"SAPR3-USER", "U1"}};
    EXPECT_EQ(BE_REQUEST_check_account_by_params(by_params.get(), result, &err), 1);
    // The container's VALIDATE_RESULT_TEXT is put on a second line after the fixed message.
    EXPECT_STREQ(err.text, "Cannot establish connection, please check the definitions again\nwrong password");
    EXPECT_STREQ(result, "");

    // With no account at all the check fails with code 3, the code that the table above expects
    // for a missing mandatory keyword.
    RequestAttrs none;
    EXPECT_EQ(BE_REQUEST_check_account(none.get(), result, &err), 1);
    EXPECT_EQ(err.code, 3);
}

TEST_F(ContainerRequestOps, CalendarImport) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> request;
        // Null means that the request must be refused before the container is asked.
        const char* answer;
        int rc;
        std::string text;   // result or error text
        std::string server;
    };
    // The server falls back to Global when the request names none. Of the three keys only the
    // export path is mandatory; a calendar name of "01" fits and "012" is too long. Answer "0" is
    // success and becomes the result itself. Answer "4" fails, and as the reply here brings no
    // text, nothing follows the colon of the message.
    const Case cases[] = {
        {"default server", {{"SAPR3-EXP_CLNDR_PATH", "C:\\cal"}, {"SAPR3-CALENDAR_NAME", "01"}}, "0", 0, "0", "Global"},
        {"own server", {{"SAPR3-EXP_CLNDR_PATH", "C:\\cal"}, {"SAPR3-DESTINATION_SERVER", "S9"}}, "0", 0, "0", "S9"},
        {"refused", {{"SAPR3-EXP_CLNDR_PATH", "C:\\cal"}}, "4", 1, "Calendars import error: ", "Global"},
        {"no output path", {{"SAPR3-CALENDAR_NAME", "01"}}, nullptr, 1,
         "The keyword 'SAPR3-EXP_CLNDR_PATH' is mandatory.", ""},
        {"name too long", {{"SAPR3-EXP_CLNDR_PATH", "C:\\cal"}, {"SAPR3-CALENDAR_NAME", "012"}}, nullptr, 1,
         "Value '012' is too long for key 'SAPR3-CALENDAR_NAME'.", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the requests of the round before, so that both the count of one and the check for
        // none refer to this case.
        fake.reset();
        result[0] = '\0';
        if (c.answer != nullptr) fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", c.answer));
        RequestAttrs request;
        for (const auto& p : c.request) request.add(p.first, p.second);
        EXPECT_EQ(BE_REQUEST_import_calendar_json(request.get(), result, &err), c.rc);
        EXPECT_EQ(c.rc == 0 ? std::string(result) : std::string(err.text), c.text);
        if (c.answer == nullptr) {
            EXPECT_TRUE(fake.requests().empty());
            // only_request() would report a failure for a case that rightly sends nothing.
            continue;
        }
        const RecordedRequest r = only_request();
        // The server is looked for in the raw request, so the check does not depend on which
        // element carries it.
        EXPECT_NE(r.raw.find(c.server), std::string::npos) << r.raw;
    }
}

}  // namespace
