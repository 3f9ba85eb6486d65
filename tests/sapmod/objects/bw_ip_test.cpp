// InfoPackages of the BW classes: the submission, the status with its retries, the log with
// its record counts, the list, the stop and the background job, through the in-process
// container.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jobs/be_bw.h"
#include "transport/be_container_reqs.h"
#include "tests/sapmod/bw_test_util.h"

namespace {

using namespace bwtest;

// Runs the InfoPackage operations of the BW classes against a fake container. A case scripts
// replies by function name, makes a BW30B or BW2X object, calls one operation and compares the
// result, error text and outputs with the requests that were sent. The lambdas copy local buffers
// into the outcome, because those buffers are gone once the call returns. Configuration keys and
// the clock belong to the fixture, so their state carries over from one loop round to the next
// within a test.
const std::string kBlanks32(32, ' ');

// The empty return table reports no error, so the outcome of the start depends on the request
// number alone.
ReplyBuilder start_reply(const std::string& rnr) {
    return ReplyBuilder::bapi("BAPI_IPAK_START").param("REQUESTID", rnr).ret_table({});
}

// ---------------------------------------------------------------- submission

class IpSubmitTest : public BwFixture {};

// The mixed-case flag is compared exactly: "Y" keeps MyJob, while "N" and "y" both give MYJOB.
// BW30B puts the job name into the start request, extended BW2X sends it beforehand in a request
// of its own, and BW2X without the extension sends none, yet still hands the name back to the
// caller.
TEST_F(IpSubmitTest, StartsThePackageWithTheJobNameEachClassSends) {
    enum Kind { k30B, k2XExt, k2X };
    struct Case {
        const char* label;
        Kind kind;
        const char* mixed_case;   // nullptr: key absent
        const char* backjob;      // nullptr: attribute absent
        // Replies are found by function name, not by their place in the list: the extended 2X
        // cases list the start reply first although the name request goes out first.
        Script script;
        int result;
        std::vector<std::string> sent;
        // The name is settled before the start is sent, so the caller gets it even when SAP then
        // refuses the package.
        std::string bg_jobname;
        // A number of three blanks is copied out although the call fails on it; when the reply has
        // no number, the buffer keeps its initial empty string.
        std::string rnr;
        std::string text;
    } cases[] = {
        {"mixed case kept", k30B, "Y", "MyJob", {{"BAPI_IPAK_START", {start_reply("RNR_1")}}}, 0,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=MyJob) o=ORD1 r=1"}, "MyJob", "RNR_1", ""},
        {"N upper-cases", k30B, "N", "MyJob", {{"BAPI_IPAK_START", {start_reply("RNR_1")}}}, 0,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=MYJOB) o=ORD1 r=1"}, "MYJOB", "RNR_1", ""},
        {"lower y upper-cases", k30B, "y", "MyJob", {{"BAPI_IPAK_START", {start_reply("RNR_1")}}}, 0,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=MYJOB) o=ORD1 r=1"}, "MYJOB", "RNR_1", ""},
        {"no key, no DEFAULT", k30B, nullptr, "MyJob", {}, 1, {}, "", "",
         "The keyword 'QRN_MIXED_CASE' was not found in 'SAP'."},
        {"no job name: 32 blanks", k30B, "N", nullptr, {{"BAPI_IPAK_START", {start_reply("RNR_1")}}}, 0,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=" + kBlanks32 + ") o=ORD1 r=1"}, kBlanks32, "RNR_1", ""},
        {"2X extended sets the name first", k2XExt, "N", nullptr,
         {{"BAPI_IPAK_START", {start_reply("RNR_1")}},
          {"/ZORQVANT/BW_SET_JOB_NAME", {ReplyBuilder::bapi("/ZORQVANT/BW_SET_JOB_NAME").ret("S")}}},
         0,
         {"/ZORQVANT/BW_SET_JOB_NAME(INFOPACKAGE=ZPAK,JOBNAME=" + kBlanks32 + ")",
          "BAPI_IPAK_START(INFOPACKAGE=ZPAK) o=ORD1 r=1"},
         kBlanks32, "RNR_1", ""},
        {"2X extended: a failed name is not critical", k2XExt, "N", "J",
         {{"BAPI_IPAK_START", {start_reply("RNR_1")}},
          {"/ZORQVANT/BW_SET_JOB_NAME", {ReplyBuilder::bapi("/ZORQVANT/BW_SET_JOB_NAME").ret("E", "no")}}},
         0, {"/ZORQVANT/BW_SET_JOB_NAME(INFOPACKAGE=ZPAK,JOBNAME=J)", "BAPI_IPAK_START(INFOPACKAGE=ZPAK) o=ORD1 r=1"},
         "J", "RNR_1", "BAPI (/ZORQVANT/BW_SET_JOB_NAME) FAILED. BAPI returned:\nEXM000 no"},
        {"2X without extended sends no name", k2X, "N", "J", {{"BAPI_IPAK_START", {start_reply("RNR_1")}}}, 0,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK) o=ORD1 r=1"}, "J", "RNR_1", ""},
        {"blank request number", k30B, "N", "J", {{"BAPI_IPAK_START", {start_reply("   ")}}}, 1,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=J) o=ORD1 r=1"}, "J", "   ",
         "No InfoPackage RNR received for init. of: |ZPAK|"},
        {"empty request number accepted", k30B, "N", "J", {{"BAPI_IPAK_START", {start_reply("")}}}, 0,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=J) o=ORD1 r=1"}, "J", "", ""},
        {"no request number", k30B, "N", "J",
         {{"BAPI_IPAK_START", {ReplyBuilder::bapi("BAPI_IPAK_START").ret_table({})}}}, 1,
         {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=J) o=ORD1 r=1"}, "J", "",
         "Value of parameter 'REQUESTID' not found in response XML"},
        {"SAP error", k30B, "N", "J",
         {{"BAPI_IPAK_START",
           {ReplyBuilder::bapi("BAPI_IPAK_START").ret_table({{"E", "RS", "7", "locked"}})}}},
         1, {"BAPI_IPAK_START(INFOPACKAGE=ZPAK,JOBNAME=J) o=ORD1 r=1"}, "J", "",
         "BAPI returned:\nERS7   locked"},
    };
    for (const Case& c : cases) {
        if (c.mixed_case != nullptr)
            dir.sap("QRN_MIXED_CASE", c.mixed_case);
        else
            dir.sap_erase("QRN_MIXED_CASE");
        RequestAttrs request{{"SAPR3-InfoPackage_TechName", "ZPAK"}, {"SAPR3-InfoPackage_Desc", "Load sales"}};
        // With the attribute absent the job name becomes 32 blanks instead of an empty string.
        if (c.backjob != nullptr) request.add("SAPR3-BACKJOBNAME", c.backjob);
        OpOutcome o = testsupport::run_call(fake, c.script, [&](Outputs& out, ULVError* err) {
            std::unique_ptr<Kestrio> object;
            if (c.kind == k30B)
                object = make_bw<BW30B>();
            else
                object = make_bw<BW2X>(c.kind == k2XExt);
            // The job name needs 32 characters and a terminator, which the blank default fills
            // completely. The "?" marks a buffer that was not written.
            char bg[33] = "?", tech[31] = "", rnr[31] = "", desc[61] = "", count[9] = "";
            int rc = BE_BW_ip_submit_original(object.get(), bg, "BWACC", request.get(), tech, rnr, desc, count, err);
            out["bg"] = bg;
            out["rnr"] = rnr;
            out["tech"] = tech;
            out["desc"] = desc;
            return rc;
        });
        EXPECT_EQ(o.result, c.result) << c.label << "\n" << describe(o);
        EXPECT_EQ(o.signatures, c.sent) << c.label;
        // Compared for successes as well: when the separate name request fails, the submission
        // still returns 0 but leaves that request's message in the error text.
        EXPECT_EQ(o.text, c.text) << c.label;
        // Without the key the call fails before a request goes out, and the contents of the output
        // buffers are not part of what is expected.
        if (c.mixed_case != nullptr) {
            EXPECT_EQ(o.outputs["bg"], c.bg_jobname) << c.label;
            EXPECT_EQ(o.outputs["rnr"], c.rnr) << c.label;
            EXPECT_EQ(o.outputs["tech"], "ZPAK") << c.label;
            EXPECT_EQ(o.outputs["desc"], "Load sales") << c.label;
        }
    }
}

// The result is 1 in each case and the error code tells the causes apart: 3 for a missing
// mandatory attribute, 1 for a value that is too long. A job name of 33 characters is one more
// than the 33-byte buffer can hold beside its terminator.
TEST_F(IpSubmitTest, MissingOrTooLongAttributesFailBeforeAnyRequest) {
    dir.sap("QRN_MIXED_CASE", "N");
    struct Case {
        std::vector<std::pair<std::string, std::string>> attrs;
        int code;
        std::string text;
    } cases[] = {
        {{{"SAPR3-InfoPackage_Desc", "d"}}, 3, "The keyword 'SAPR3-InfoPackage_TechName' is mandatory."},
        {{{"SAPR3-InfoPackage_TechName", "ZPAK"}}, 3, "The keyword 'SAPR3-InfoPackage_Desc' is mandatory."},
        {{{"SAPR3-InfoPackage_TechName", "ZPAK"}, {"SAPR3-InfoPackage_Desc", "d"},
          {"SAPR3-BACKJOBNAME", std::string(33, 'J')}},
         1, "Value '" + std::string(33, 'J') + "' is too long for key 'SAPR3-BACKJOBNAME'."},
    };
    for (const Case& c : cases) {
        RequestAttrs request;
        for (const auto& [k, v] : c.attrs) request.add(k, v);
        // The script is empty because the attributes must be refused before the container is asked
        // for anything.
        OpOutcome o = testsupport::run_call(fake, {}, [&](Outputs&, ULVError* err) {
            auto object = make_bw<BW30B>();
            char bg[33], tech[31], rnr[31], desc[61], count[9];
            return BE_BW_ip_submit_original(object.get(), bg, "BWACC", request.get(), tech, rnr, desc, count, err);
        });
        EXPECT_EQ(o.result, 1) << c.text;
        EXPECT_EQ(o.code, c.code) << c.text;
        EXPECT_EQ(o.text, c.text);
        EXPECT_TRUE(o.signatures.empty()) << c.text;
    }
}

// ---------------------------------------------------------------- status

ReplyBuilder status_reply(const std::string& tech, const std::string& qual = "") {
    ReplyBuilder r = ReplyBuilder::bapi("BAPI_ISREQUEST_GETSTATUS");
    r.param("TECHSTATUS", tech).param("TECHINFO", "tech info").param("LOCATION", "PSA");
    // An empty argument leaves QUALSTATUS out of the reply, while a single blank sends it with a
    // blank value. The quality cases use both forms and expect the same outcome.
    if (!qual.empty()) r.param("QUALSTATUS", qual);
    return r.ret("S");
}

// Wraps one status query on a new BW30B object, so that the tests vary only the scripted replies
// and the configured number of tries.
class IpStatusTest : public BwFixture {
protected:
    OpOutcome status(const Script& script) {
        return testsupport::run_call(fake, script, [&](Outputs& out, ULVError* err) {
            auto object = make_bw<BW30B>();
            // Starting from "?" makes it visible whether the query wrote a letter; the failing
            // cases expect the mark to survive.
            char letter[2] = "?";
            int rc = object->ip_status_get("RNR_1", letter, err);
            out["status"] = letter;
            return rc;
        });
    }
    // Repeated tries send an identical request, so a list of equal signatures also counts the
    // tries.
    static constexpr const char* kSent = "BAPI_ISREQUEST_GETSTATUS(REQUESTID=RNR_1) o=ORD1 r=1";
};

// The value is the total number of tries, not of repeats: "1" sends one request and "3" sends
// three. An absent, empty, zero, negative or non-numeric value falls back to 10. Waits lie only
// between tries, so 3 tries sleep 2 * 10000 = 20000 ms and a single try does not sleep.
TEST_F(IpStatusTest, RetriesComeFromTheParameterFileWithTenSecondWaitsBetweenTries) {
    struct Case {
        const char* value;   // nullptr: key absent
        std::size_t tries;
    } cases[] = {{nullptr, 10}, {"0", 10}, {"-3", 10}, {"abc", 10}, {"", 10}, {"1", 1}, {"3", 3}};
    for (const Case& c : cases) {
        if (c.value != nullptr)
            dir.sap("IP_GET_STATUS_RETRIES", c.value);
        else
            dir.sap_erase("IP_GET_STATUS_RETRIES");
        // The clock keeps adding up over the cases, so each one measures from its own starting
        // point.
        std::int64_t slept = clock->slept_ms();
        // One scripted reply is enough for all tries, because the fake repeats it when the query
        // asks again.
        OpOutcome o = status({{"BAPI_ISREQUEST_GETSTATUS", {status_reply(" ")}}});
        const char* label = c.value != nullptr ? c.value : "<absent>";
        EXPECT_EQ(o.signatures, std::vector<std::string>(c.tries, kSent)) << label;
        EXPECT_EQ(clock->slept_ms() - slept, static_cast<std::int64_t>(c.tries - 1) * 10000) << label;
        EXPECT_EQ(o.result, 5) << label;
        EXPECT_EQ(o.text, ">>> ERROR: Unable to determine TECHSTATUS for request |RNR_1|") << label;
        EXPECT_EQ(o.outputs["status"], "?") << label;
    }
}

// Uses up the default of ten tries: one container failure, eight blank statuses and finally "G".
// That makes nine waits, or 90000 ms.
TEST_F(IpStatusTest, ABlankStatusIsAskedAgainAndAFailedTryLeavesNoTrace) {
    dir.sap_erase("IP_GET_STATUS_RETRIES");
    OpOutcome o = status({{"BAPI_ISREQUEST_GETSTATUS",
                           {FakeReply::failure("container busy"), status_reply(" "), status_reply(" "),
                            status_reply(" "), status_reply(" "), status_reply(" "), status_reply(" "),
                            status_reply(" "), status_reply(" "), status_reply("G")}}});
    EXPECT_EQ(o.signatures.size(), 10u);
    EXPECT_EQ(clock->slept_ms(), 9 * 10000);
    EXPECT_EQ(o.result, 0) << describe(o);
    EXPECT_EQ(o.outputs["status"], "F");
    // The first try failed with an error of its own; after a later success neither its code nor
    // its text may remain.
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.text, "");
}

// On its own the technical status maps G to F, R to A and Y to R. A quality status that is not
// blank takes over: G with quality R gives A, and R with quality G gives F. An unknown quality
// value is an error even beside a good technical status, so there is no fallback.
TEST_F(IpStatusTest, QualityStatusOverridesTechnicalStatus) {
    // One try keeps the two unknown values from being asked again, so the clock must still stand
    // at zero after every case.
    dir.sap("IP_GET_STATUS_RETRIES", "1");
    struct Case {
        const char* tech;
        const char* qual;
        int result;
        const char* letter;
        const char* text;
    } cases[] = {
        {"G", "", 0, "F", ""},
        {"R", "", 0, "A", ""},
        {"Y", "", 0, "R", ""},
        {"R", " ", 0, "A", ""},
        {"G", "R", 0, "A", ""},
        {"R", "G", 0, "F", ""},
        {"G", "X", 5, "?", ">>> ERROR: Unable to determine QUALSTATUS for request |RNR_1|"},
        {"Q", "", 5, "?", ">>> ERROR: Unable to determine TECHSTATUS for request |RNR_1|"},
    };
    for (const Case& c : cases) {
        OpOutcome o = status({{"BAPI_ISREQUEST_GETSTATUS", {status_reply(c.tech, c.qual)}}});
        std::string label = std::string(c.tech) + "/" + c.qual;
        EXPECT_EQ(o.result, c.result) << label << "\n" << describe(o);
        EXPECT_EQ(o.outputs["status"], c.letter) << label;
        EXPECT_EQ(o.text, c.text) << label;
        EXPECT_EQ(clock->slept_ms(), 0) << label;
    }
}

// ---------------------------------------------------------------- log

class IpLogTest : public BwFixture {};

// The status messages and the record counts come from two requests, the second sent in extended
// mode only. Its result then decides the call: an unknown status Q gives 1 alone but 0 when the
// counts succeed, and a good status still ends in 4 when they fail. BW2X takes the messages from a
// function of its own and, without the extension, returns 4 without sending anything.
TEST_F(IpLogTest, ReadsTheStatusMessagesAndInExtendedModeTheRecordCounts) {
    const ReplyBuilder log_reply = ReplyBuilder::bapi("BAPI_ISREQUEST_GETSTATUS")
                                       .param("TECHSTATUS", "G")
                                       .param("TECHINFO", "all loaded")
                                       .param("QUALSTATUS", " ")
                                       .param("LOCATION", "Update")
                                       .table("MESSAGES", {{{"LINE", "first"}}, {{"LINE", "second"}}}, 0)
                                       .ret("S");
    const ReplyBuilder counts = ReplyBuilder::bapi("/ZORQVANT/BW_GET_REQ_SELECT")
                                    .param("REQ_SEND", "12")
                                    .param("REQ_SELECT", "30")
                                    .ret("S");
    const ReplyBuilder counts_fail = ReplyBuilder::bapi("/ZORQVANT/BW_GET_REQ_SELECT").ret("E", "no counts");
    // Holds no field besides the unknown status, so a location found in the log could not have
    // come from this reply.
    const ReplyBuilder bad_status = ReplyBuilder::bapi("BAPI_ISREQUEST_GETSTATUS").param("TECHSTATUS", "Q").ret("S");
    const std::string kGet = "BAPI_ISREQUEST_GETSTATUS(REQUESTID=RNR_1)";
    const std::string kSysout = "/ZORQVANT/BW_GET_IPAK_SYSOUT(REQUESTID=RNR_1)";
    const std::string kCounts = "/ZORQVANT/BW_GET_REQ_SELECT(REQUESTID=RNR_1)";
    struct Case {
        const char* label;
        bool is_2x;
        bool extended;
        Script script;
        int result;
        std::vector<std::string> sent;
        // A known status is translated, G to F, while an unknown one such as Q is kept as
        // received.
        std::string tech_status;
        std::string counts;   // "sent/selected"
    } cases[] = {
        {"30B", false, false, {{"BAPI_ISREQUEST_GETSTATUS", {log_reply}}}, 0, {kGet}, "F", "-1/-1"},
        {"30B unknown status", false, false, {{"BAPI_ISREQUEST_GETSTATUS", {bad_status}}}, 1, {kGet}, "Q", "-1/-1"},
        {"30B extended", false, true,
         {{"BAPI_ISREQUEST_GETSTATUS", {log_reply}}, {"/ZORQVANT/BW_GET_REQ_SELECT", {counts}}}, 0, {kGet, kCounts},
         "F", "12/30"},
        {"30B extended: counts decide", false, true,
         {{"BAPI_ISREQUEST_GETSTATUS", {bad_status}}, {"/ZORQVANT/BW_GET_REQ_SELECT", {counts}}}, 0,
         {kGet, kCounts}, "Q", "12/30"},
        {"30B extended: counts fail", false, true,
         {{"BAPI_ISREQUEST_GETSTATUS", {log_reply}}, {"/ZORQVANT/BW_GET_REQ_SELECT", {counts_fail}}}, 4,
         {kGet, kCounts}, "F", "-1/-1"},
        {"2X without extended", true, false, {}, 4, {}, "", "-1/-1"},
        {"2X extended", true, true,
         {{"/ZORQVANT/BW_GET_IPAK_SYSOUT", {log_reply}}, {"/ZORQVANT/BW_GET_REQ_SELECT", {counts}}}, 0,
         {kSysout, kCounts}, "F", "12/30"},
    };
    for (const Case& c : cases) {
        BE_SAPR3_ip_log log{};
        // No scripted reply contains -1, so "-1/-1" means the counters were left alone, as is
        // expected without extended mode and after failed counts.
        log.records_sent = log.records_selected = -1;
        OpOutcome o = testsupport::run_call(fake, c.script, [&](Outputs&, ULVError* err) {
            std::unique_ptr<BW> object;
            if (c.is_2x)
                object = make_bw<BW2X>(c.extended);
            else
                object = make_bw<BW30B>(c.extended);
            return object->ip_log_read("RNR_1", &log, err);
        });
        EXPECT_EQ(o.result, c.result) << c.label << "\n" << describe(o);
        EXPECT_EQ(o.signatures, c.sent) << c.label;
        EXPECT_EQ(log.tech_status, c.tech_status) << c.label;
        EXPECT_EQ(std::to_string(log.records_sent) + "/" + std::to_string(log.records_selected), c.counts) << c.label;
        // The detail fields are compared only where the full reply was read and the call
        // succeeded. The case in which the counts decide also returns 0, but its status is Q and
        // its reply has no details.
        if (c.result == 0 && c.tech_status == "F") {
            EXPECT_EQ(std::string(log.tech_info), "all loaded") << c.label;
            EXPECT_EQ(std::string(log.qual_status), " ") << c.label;
            EXPECT_EQ(std::string(log.location), "Update") << c.label;
            EXPECT_EQ(bwtest::rows_of(log.messages),
                      (std::vector<bwtest::Pairs>{{{"LINE", "first"}}, {{"LINE", "second"}}}))
                << c.label;
        }
        if (c.label == std::string("30B unknown status")) {
            EXPECT_EQ(std::string(log.location), "") << c.label;
        }
        // The delete call takes a table, whereas the log holds bare rows, so they are wrapped
        // first. This has to happen in each round, before the log of that case goes out of scope.
        BE_SAPR3_JCO_table rows{};
        rows.rows = log.messages;
        BE_COMMON_JCO_table_delete(&rows);
    }
}

// The arguments are checked one after the other, each with its own text: an empty request number,
// then a null selected count, then a null sent count. Note the order of the parameters, with
// selected ahead of sent, although the texts compared in the log test read sent/selected.
TEST_F(IpLogTest, RecordCountsNeedARequestNumberAndBothValues) {
    auto object = make_bw<BW30B>(true);
    int sent = 0, selected = 0;
    ULVError err{};
    EXPECT_EQ(object->get_records_loaded("", &selected, &sent, &err), 1);
    EXPECT_STREQ(err.text, ">>> Error: RNR variable = NULL");
    EXPECT_EQ(object->get_records_loaded("R", nullptr, &sent, &err), 1);
    EXPECT_STREQ(err.text, ">>> Error: REQ_SELECT variable = NULL");
    EXPECT_EQ(object->get_records_loaded("R", &selected, nullptr, &err), 1);
    EXPECT_STREQ(err.text, ">>> Error: REQ_SEND variable = NULL");
    // All three refusals happen before the container is involved.
    EXPECT_TRUE(fake.requests().empty());
    // SAP reports success here but delivers only REQ_SEND; the missing count must end in an error
    // and not pass as zero.
    OpOutcome o = testsupport::run_call(
        fake, {{"/ZORQVANT/BW_GET_REQ_SELECT", {ReplyBuilder::bapi("/ZORQVANT/BW_GET_REQ_SELECT").param("REQ_SEND", "5").ret("S")}}},
        [&](Outputs&, ULVError* e) { return object->get_records_loaded("R", &selected, &sent, e); });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, "Value of parameter 'REQ_SELECT' not found in response XML");
}

// ---------------------------------------------------------------- list, stop, background job

class IpOtherTest : public BwFixture {};

// Trailing blanks are cut from the pattern, so "Sales*   " is sent as "Sales*", and it goes out as
// a single pattern condition on the long text. The other three selection arguments do not appear
// in the request.
TEST_F(IpOtherTest, ListSendsTheTrimmedPatternAndHandsBackTheRows) {
    BE_SAPR3_JCO_table table{};
    OpOutcome o = testsupport::run_call(
        fake,
        {{"BAPI_IPAK_GETLIST",
          {ReplyBuilder::bapi("BAPI_IPAK_GETLIST")
               .table("INFOPACKAGE_LIST", {{{"INFOPACKAGE", "ZP1"}, {"TEXT", "One"}}, {{"INFOPACKAGE", "ZP2"}, {"TEXT", "Two"}}}, 0)
               .ret_table({})}}},
        [&](Outputs&, ULVError* err) {
            return make_bw<BW30B>()->ip_list_get("Sales*   ", "SRC", "SYS", "DS", &table, err);
        });
    EXPECT_EQ(o.result, 0) << describe(o);
    EXPECT_EQ(o.signatures,
              std::vector<std::string>{"BAPI_IPAK_GETLIST(SELTEXTLONG[{SIGN=I,OPTION=CP,TEXTLONGLOW=Sales*}])"});
    EXPECT_EQ(bwtest::rows_of(table.rows),
              (std::vector<bwtest::Pairs>{{{"INFOPACKAGE", "ZP1"}, {"TEXT", "One"}}, {{"INFOPACKAGE", "ZP2"}, {"TEXT", "Two"}}}));
    // Frees the first list before the same table variable is passed to the second call.
    BE_COMMON_JCO_table_delete(&table);

    // The return table reports no error, so this failure stems only from the missing list. A reply
    // without the list is an error, not an empty result.
    o = testsupport::run_call(fake, {{"BAPI_IPAK_GETLIST", {ReplyBuilder::bapi("BAPI_IPAK_GETLIST").ret_table({})}}},
                              [&](Outputs&, ULVError* err) {
                                  return make_bw<BW30B>()->ip_list_get("*", "", "", "", &table, err);
                              });
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.text, "Failed to retrieve INFOPACKAGE_LIST table from response XML");
    // The failed call added no rows, so there is nothing to release a second time.
    EXPECT_EQ(table.rows.count, 0);
}

// The names contain %s, %d and %n and must show up unchanged, which holds only if they are never
// used as a format string. In the second case the two names alone take 200 + 56 = 256 characters,
// more than the 255 an error text keeps, so the whole addition is dropped and the SAP message
// stays intact.
TEST_F(IpOtherTest, AFailedStopAppendsTheNamesAsPlainTextWhenTheyFit) {
    // Both cases receive the same SAP error, so the expected texts differ in nothing but the
    // suffix.
    const Script fails = {{"BAPI_IPAK_STOP", {ReplyBuilder::bapi("BAPI_IPAK_STOP").ret_table({{"E", "RS", "1", "busy"}})}}};
    struct Case {
        std::string tech;
        std::string rnr;
        std::string suffix;
    } cases[] = {
        {"ZP%s%d", "R%n", "\n>>> Error: STOP IP FAILED. IP TechName: |ZP%s%d| IP RNR: |R%n|"},
        {std::string(200, 'T'), std::string(56, 'R'), ""},
    };
    for (const Case& c : cases) {
        OpOutcome o = testsupport::run_call(fake, fails, [&](Outputs&, ULVError* err) {
            return make_bw<BW30B>()->ip_abort_scheduling(c.tech.c_str(), c.rnr.c_str(), err);
        });
        EXPECT_EQ(o.result, 1);
        EXPECT_EQ(o.signatures, std::vector<std::string>{"BAPI_IPAK_STOP(INFOPACKAGE=" + c.tech + ")"});
        EXPECT_EQ(o.text, "BAPI returned:\nERS1   busy" + c.suffix);
    }
}

// Only the extended case asks SAP for the job. Without the extension both classes succeed without
// a request and empty the count, but BW30B leaves the caller's name as it was while BW2X empties
// it too.
TEST_F(IpOtherTest, BackgroundJobDetailsAndNameResetPerClass) {
    // The first reply serves the extended case in the loop; the second, with a blank job name, is
    // used by the check after it.
    const Script details = {{"/ZORQVANT/BW_GET_JOB_DETAILS",
                             {ReplyBuilder::bapi("/ZORQVANT/BW_GET_JOB_DETAILS")
                                  .param("P_JOBNAME", "BI_PROCESS_LOAD")
                                  .param("P_JOBCOUNT", "12345678")
                                  .ret("S"),
                              ReplyBuilder::bapi("/ZORQVANT/BW_GET_JOB_DETAILS")
                                  .param("P_JOBNAME", " ")
                                  .param("P_JOBCOUNT", "1")
                                  .ret("S")}}};
    struct Case {
        const char* label;
        bool is_2x;
        bool extended;
        int result;
        std::string name;
        std::string count;
        std::size_t requests;
    } cases[] = {
        {"30B extended", false, true, 0, "BI_PROCESS_LOAD", "12345678", 1},
        {"30B keeps its name", false, false, 0, "KEPT", "", 0},
        {"2X empties its name", true, false, 0, "", "", 0},
    };
    for (const Case& c : cases) {
        OpOutcome o = testsupport::run_call(fake, details, [&](Outputs& out, ULVError* err) {
            std::unique_ptr<BW> object;
            if (c.is_2x)
                object = make_bw<BW2X>(c.extended);
            else
                object = make_bw<BW30B>(c.extended);
            // Both buffers start with text, so the expectations can tell a value that was kept
            // from one that was emptied.
            char name[33] = "KEPT", count[9] = "OLDCOUNT";
            int rc = object->get_back_job_details("RNR_1", name, count, err);
            out["name"] = name;
            out["count"] = count;
            return rc;
        });
        EXPECT_EQ(o.result, c.result) << c.label << "\n" << describe(o);
        EXPECT_EQ(o.outputs["name"], c.name) << c.label;
        EXPECT_EQ(o.outputs["count"], c.count) << c.label;
        EXPECT_EQ(o.requests.size(), c.requests) << c.label;
    }
    // A blank name from SAP is no background job: failure without an error text.
    auto object = make_bw<BW30B>(true);
    ULVError err{};
    char name[33], count[9];
    // Clears what the loop left in the fake before the script is loaded again.
    fake.reset();
    fake.script(details);
    // Puts the blank-name reply at position 0, because the single call that follows would
    // otherwise receive the good one.
    fake.script_at("/ZORQVANT/BW_GET_JOB_DETAILS", 0, details[0].second[1]);
    EXPECT_EQ(object->get_back_job_details("RNR_1", name, count, &err), 1);
    EXPECT_STREQ(err.text, "");

    // The return value tells whether the name is to be reset: of the three combinations checked,
    // only BW2X without the extension gives 1, in line with the emptied name in the table above.
    EXPECT_EQ(make_bw<BW30B>(false)->reset_background_jobname(), 0);
    EXPECT_EQ(make_bw<BW2X>(false)->reset_background_jobname(), 1);
    EXPECT_EQ(make_bw<BW2X>(true)->reset_background_jobname(), 0);
}

// Both classes refuse an empty name with the same text, although they would pass a valid one on by
// different routes.
TEST_F(IpOtherTest, AnEmptyBackgroundJobNameIsRefused) {
    for (bool is_2x : {false, true}) {
        std::unique_ptr<BW> object;
        if (is_2x)
            object = make_bw<BW2X>(true);
        else
            object = make_bw<BW30B>();
        // This request only serves as the argument into which a name could be placed; the test
        // does not send it.
        ContRequestBAPIBasic req(bwtest::kAccount, "BAPI_IPAK_START", true);
        ULVError err{};
        EXPECT_EQ(object->set_background_jobname(&req, "ZPAK", "", &err), 1);
        EXPECT_STREQ(err.text, ">>> ERROR: NO Background Job Name value");
    }
    // Extended BW2X sets the name through a request of its own, so an empty list shows that the
    // check comes before it.
    EXPECT_TRUE(fake.requests().empty());
}

}  // namespace
