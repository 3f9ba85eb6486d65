// Account validation, calendar import and interception-profile requests against the in-process
// container: the bodies sent (order, escaping, left-out keys), the outcomes read back, and the
// failures of the profile request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <tinyxml.h>

#include "entry/be_account.h"
#include "entry/be_entry.h"   // with be_account.h in one source: the shared records are defined once
#include "runtime/core/gm_param.h"
#include "tests/doubles/fake_container.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::FakeContainer;
using testsupport::FakeReply;
using testsupport::Pairs;
using testsupport::RecordedRequest;
using testsupport::ReplyBuilder;

// Compared as a whole, line break included, with the error text of every profile refused for its
// size.
constexpr const char kTooBig[] =
    "Profile definition is too big to process.\nUse SAP Transaction SE38->CRITERIA_MANAGER to update the profile.";

// The error record and the result buffer start with recognisable values, 42 and "untouched". A
// test can therefore tell a call that left them alone from one that wrote a zero or an empty text.
class AccountRequestTest : public ::testing::Test {
protected:
    // The single request sent, checked to be well-formed XML.
    RecordedRequest only_request() {
        // The checks are EXPECTs because an ASSERT cannot be used in a function that returns a
        // value. An empty list therefore has to be caught by hand before the first element is
        // read.
        auto reqs = fake.requests();
        EXPECT_EQ(reqs.size(), 1u);
        if (reqs.empty()) return {};
        EXPECT_TRUE(reqs[0].well_formed) << reqs[0].parse_error << "\n" << reqs[0].raw;
        return reqs[0];
    }
    // The body without the elements every generic request adds.
    static Pairs own_body(const RecordedRequest& r) {
        // The order of the elements is kept, so comparing the result with a list of pairs also
        // checks the order in which they were sent.
        Pairs out;
        for (const auto& p : r.body) {
            if (p.first != "requestID" && p.first != "DBGLVL") out.push_back(p);
        }
        return out;
    }

    testsupport::AgentDir dir;
    FakeContainer fake;
    ULVError err{42, "preset"};
    char result[64] = "untouched";
};

// ---------------------------------------------------------------- validation

struct OutcomeCase {
    // One row for validation and calendar import alike: the reply as XML text, the result expected
    // from the call and the text expected in the caller's buffer.
    const char* what;
    std::string reply;
    int rc;
    const char* buffer;
};

// Only the exact text OK gives 0. Otherwise the result is 1 and the buffer gets the reply's text,
// or a single blank when there is none. In the row without an outcome the text is present, yet it
// is not passed on.
TEST_F(AccountRequestTest, ValidateByNameSendsTheNameEscapedAndReadsEveryOutcome) {
    const OutcomeCase cases[] = {
        {"OK", ReplyBuilder::general().element("VALIDATE_RESULT", "OK").element("VALIDATE_RESULT_TEXT", "fine").str(),
         0, "OK"},
        {"refused with text",
         ReplyBuilder::general().element("VALIDATE_RESULT", "FAILED").element("VALIDATE_RESULT_TEXT", "bad <user>").str(),
         1, "bad <user>"},
        {"refused without text", ReplyBuilder::general().element("VALIDATE_RESULT", "FAILED").str(), 1, " "},
        {"lower-case ok is no OK", ReplyBuilder::general().element("VALIDATE_RESULT", "ok").str(), 1, " "},
        {"no outcome", ReplyBuilder::general().element("VALIDATE_RESULT_TEXT", "ignored").str(), 1, " "},
        {"empty outcome", ReplyBuilder::general().raw_body("<VALIDATE_RESULT/>").str(), 1, " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The requests of the round before must be dropped, since only_request accepts exactly
        // one.
        fake.reset();
        fake.set_default(FakeReply::answer(c.reply));
        err = ULVError{42, "preset"};
        EXPECT_EQ(BE_ENV_validate_account("PRD<1>&'", nullptr, result, sizeof result, &err), c.rc);
        EXPECT_STREQ(result, c.buffer);
        EXPECT_EQ(err.code, 42);   // an outcome is no error of the request
        RecordedRequest r = only_request();
        EXPECT_EQ(r.action, "ValidateAccount");
        EXPECT_EQ(r.destination, "ValidateAccountCommand");
        // The pairs hold parsed values, so the name appears here with its markup characters as
        // given. That it was escaped on the way follows from the well-formedness check in
        // only_request.
        EXPECT_EQ(own_body(r), (Pairs{{"VALIDATE_ACCOUNT_BY_NAME", "YES"}, {"ACCOUNT_NAME", "PRD<1>&'"}}));
        EXPECT_FALSE(r.request_id.empty());
    }
}

// The attributes are handed over in a mixed order to show that the order sent is the function's
// own and not the caller's. The first element is NO here, against YES for validation by name.
TEST_F(AccountRequestTest, ValidateByParametersSendsTheConnectionKeysInTheirOrder) {
    const std::string long_value(1025, 'r');
    sapmodtest::Attrs request({
        // Given out of order, with extras the container does not read.
        {"ROUTER", long_value},   // too long: left out
        {"SAPR3-PASSWD", "enc<pw>&\"1\""},
        {"SNC_MYNAME", "p:CN=*, O=*x"},
        {"SNC_PARTNERNAME", "p:CN=SAP**"},
        {"SAPR3-ACCOUNT", "ACC1"},
        {"SAPR3-ACTION", "VALIDATE"},
        {"ORDERNO", "0000A"},
        {"SAPR3-ASHOST", "host<1>"},
        {"SAPR3-SYSNR", "00"},
        {"SAPR3-CLIENT", "100"},
        {"SAPR3-USER", "USR"},
        {"SAPR3-LANG", "E"},
        {"XBP_VERSION", "XBP20"},
        {"SAPR3-USE_LOGON_GROUP", "N"},
        {"SAPR3-R3NAME", "PRD"},
        {"SAPR3-MSHOST", "ms"},
        {"SAP_RESPONSE_TIMEOUT", "30"},
        {"USE_EXTENDED", "Y"},
        {"SNC_MODE", "1"},
        {"SNC_LIB", "/lib/snc.so"},
        {"SNC_QOP", "9"},
        {"STATUS", "Enabled"},
        {"SAPR3-VERSION", "7.40"},
        {"SAPR3-GROUP", ""},   // empty: absent
    });
    fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", "OK"));
    EXPECT_EQ(BE_ENV_validate_account(nullptr, request.get(), result, sizeof result, &err), 0);
    EXPECT_EQ(err.code, 42);
    RecordedRequest r = only_request();
    // ORDERNO is not a connection key and is missing, as are the overlong ROUTER and the empty
    // SAPR3-GROUP. In the SNC names every asterisk is sent as a blank: "p:CN=*, O=*x" becomes
    // "p:CN= , O= x".
    EXPECT_EQ(own_body(r), (Pairs{
                               {"VALIDATE_ACCOUNT_BY_NAME", "NO"},
                               {"SAPR3-ACTION", "VALIDATE"},
                               {"SAPR3-ACCOUNT", "ACC1"},
                               {"SAPR3-ASHOST", "host<1>"},
                               {"SAPR3-SYSNR", "00"},
                               {"SAPR3-CLIENT", "100"},
                               {"SAPR3-USER", "USR"},
                               {"SAPR3-LANG", "E"},
                               {"XBP_VERSION", "XBP20"},
                               {"SAPR3-USE_LOGON_GROUP", "N"},
                               {"SAPR3-R3NAME", "PRD"},
                               {"SAPR3-MSHOST", "ms"},
                               {"SAP_RESPONSE_TIMEOUT", "30"},
                               {"USE_EXTENDED", "Y"},
                               {"SNC_MODE", "1"},
                               {"SNC_PARTNERNAME", "p:CN=SAP"},
                               {"SNC_LIB", "/lib/snc.so"},
                               {"SNC_QOP", "9"},
                               {"SNC_MYNAME", "p:CN= , O= x"},
                               {"STATUS", "Enabled"},
                               {"SAPR3-PASSWD", "enc<pw>&\"1\""},
                               {"SAPR3-VERSION", "7.40"},
                           }));
    // The parser condenses white space: the raw text shows every blank.
    EXPECT_NE(r.raw.find("<SNC_PARTNERNAME>p:CN=SAP  </SNC_PARTNERNAME>"), std::string::npos);
    // The request's own value is left as it was.
    EXPECT_EQ(request.value("SNC_MYNAME"), "p:CN=*, O=*x");
}

// The list is built directly, without a request, so its keys can be walked one by one. Success is
// 1 here, unlike the 0 of the request functions.
TEST_F(AccountRequestTest, ConnectionKeysFillAListOfTheirOwnAndNeverTraceThePassword) {
    sapmodtest::Attrs request({{"SAPR3-PASSWD", "secret-pw"}, {"%%SAPR3-USER", "AUTO"}, {"SAPR3-LANG", "D"}});
    // The tap has to be in place before the list is built, or the lines written while the keys are
    // looked up would be missed.
    testsupport::TraceTap tap(6);
    ULVLIST_handle_typ list{};
    ULVLIST_init(&list);
    EXPECT_EQ(BE_ENV_connect_attr2list(request.get(), &list, &err), 1);
    std::vector<std::string> keys;
    // The walk starts from the head of the list only after this reset. The keys are copied into
    // strings, so they can still be compared once the list has been cleared.
    GM_PARAM_list_reset(&list);
    char* key = nullptr;
    char* value = nullptr;
    while (GM_PARAM_list_next(&list, &key, &value) == 1) keys.push_back(key);
    GM_PARAM_list_clear(&list);
    // An auto-edit variable answers for the name without its "%%".
    EXPECT_EQ(keys, (std::vector<std::string>{"SAPR3-USER", "SAPR3-LANG", "SAPR3-PASSWD"}));
    const auto lines = tap.all();
    EXPECT_TRUE(tap.contains("No value found for key: 'ROUTER'"));
    // Each line is searched for the password's value and not for its key, as naming the key in the
    // trace is allowed.
    for (const auto& l : lines) EXPECT_EQ(l.find("secret-pw"), std::string::npos) << l;
    EXPECT_EQ(err.code, 42);
}

// Two kinds of failure are covered: no usable reply at all, and a reply that carries an error of
// its own. Both return 1, with the actual code and text in the error record.
TEST_F(AccountRequestTest, AFailedRequestReturnsItsResultAndLeavesTheBufferAlone) {
    fake.set_default(FakeReply::failure("Container is down", 17));
    EXPECT_EQ(BE_ENV_validate_account("ACC", nullptr, result, sizeof result, &err), 1);
    EXPECT_EQ(err.code, 17);
    EXPECT_STREQ(err.text, "Container is down");
    EXPECT_STREQ(result, "untouched");

    // The reply says OK and also reports error 8. The error wins: the outcome is not copied and
    // the buffer keeps its old text.
    fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", "OK").cm_error(8, "no account"));
    EXPECT_EQ(BE_ENV_validate_account("ACC", nullptr, result, sizeof result, &err), 1);
    EXPECT_EQ(err.code, 8);
    EXPECT_STREQ(err.text, "no account");
    EXPECT_STREQ(result, "untouched");
}

// The size given is that of the whole buffer, terminator included: of 100 characters, 7 fit into 8
// bytes. The cut is silent, and the result is still the 1 of a refused validation.
TEST_F(AccountRequestTest, AnOutcomeLongerThanTheBufferIsCut) {
    fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", "NO").element("VALIDATE_RESULT_TEXT",
                                                                                      std::string(100, 'x')));
    char small[8] = {};
    EXPECT_EQ(BE_ENV_validate_account("ACC", nullptr, small, sizeof small, &err), 1);
    EXPECT_EQ(std::string(small), std::string(7, 'x'));
}

// ---------------------------------------------------------------- calendar import

TEST_F(AccountRequestTest, CalendarImportSendsItsFieldsInOrderAndExpectsZero) {
    // Success is the text 0 for this request, while OK, which means success in a validation,
    // counts as a refusal here.
    const OutcomeCase cases[] = {
        {"0", ReplyBuilder::general().element("VALIDATE_RESULT", "0").str(), 0, "0"},
        {"refused", ReplyBuilder::general().element("VALIDATE_RESULT", "4").element("VALIDATE_RESULT_TEXT", "no such calendar").str(),
         1, "no such calendar"},
        {"OK is no 0", ReplyBuilder::general().element("VALIDATE_RESULT", "OK").str(), 1, " "},
        {"no outcome", ReplyBuilder::general().str(), 1, " "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        fake.set_default(FakeReply::answer(c.reply));
        // The arguments do not follow the order of the body: output path and input file come
        // before the description in the call but after it in the request. A swapped pair would
        // show in the comparison below.
        EXPECT_EQ(BE_ENV_import_calendar_json("srv&1", "ACC", "CAL<1>", "2026", "C:\\out\\<cal>.json",
                                              "in\"put\".txt", "Holidays 'DE'", "alias>", nullptr, result,
                                              sizeof result, &err),
                  c.rc);
        EXPECT_STREQ(result, c.buffer);
        RecordedRequest r = only_request();
        EXPECT_EQ(r.action, "ImportCalendarToJason");
        EXPECT_EQ(r.destination, "ImportCalendarToJasonCommand");
        EXPECT_EQ(own_body(r), (Pairs{{"SERVER", "srv&1"},
                                      {"ACCOUNT", "ACC"},
                                      {"CALENDAR_NAME", "CAL<1>"},
                                      {"CALENDAR_YEAR", "2026"},
                                      {"DESCRIPTION", "Holidays 'DE'"},
                                      {"OUTPUT_PATH", "C:\\out\\<cal>.json"},
                                      {"INPUT_FILE", "in\"put\".txt"},
                                      {"ALAIS", "alias>"}}));
    }
    // Absent fields travel empty.
    fake.reset();
    fake.set_default(ReplyBuilder::general().element("VALIDATE_RESULT", "0"));
    // Server, input file, description and alias are null here. Their elements must still be sent,
    // so the count stays at the eight of a full request.
    EXPECT_EQ(BE_ENV_import_calendar_json(nullptr, "ACC", "CAL", "2026", "out.json", nullptr, nullptr, nullptr,
                                          nullptr, result, sizeof result, &err),
              0);
    EXPECT_EQ(own_body(only_request()).size(), 8u);
}

// A failed import reports the failure twice, in the error record for the caller and as a trace
// line that repeats the container's text. The result buffer is not written.
TEST_F(AccountRequestTest, CalendarImportFailureIsTracedAndReturned) {
    testsupport::TraceTap tap(0);
    fake.set_default(FakeReply::failure("unreachable", 3));
    EXPECT_EQ(BE_ENV_import_calendar_json("s", "a", "c", "2026", "o", "i", "d", "x", nullptr, result, sizeof result,
                                          &err),
              1);
    EXPECT_EQ(err.code, 3);
    EXPECT_STREQ(result, "untouched");
    EXPECT_TRUE(tap.contains("Error running Import Calendar To Jason request: unreachable"));
}

// ---------------------------------------------------------------- interception profiles

class ProfileRequestTest : public AccountRequestTest {
protected:
    // The answer is released with free, so a test that puts a pointer of its own into the handle
    // must take it out again before it ends.
    ~ProfileRequestTest() override { std::free(handle.xmlResponse); }
    // The Message text of the reply as the container writes it.
    static FakeReply answer_message(const std::string& text) {
        return ReplyBuilder::general().element("Message", text);
    }
    // Every call uses the fixture's one handle and error record, so what an earlier call left in
    // them is still there at the next one.
    int send(const std::string& profile) {
        return BE_ENV_container_request("CreateProfile", "ProfileCommand", profile.c_str(), &handle, &err);
    }
    // Zero-initialised, so xmlResponse starts as null and freeing it is harmless in a test that
    // never gets an answer.
    list_handle handle{};
};

// The answer is the Message text without its first 8 and last 3 characters: "12345678" and "xyz"
// go, and the profile element between them stays.
TEST_F(ProfileRequestTest, TheProfileTravelsInCdataAndTheAnswerLosesItsFrame) {
    fake.set_default(answer_message("12345678<profile a=\"1\"/>xyz"));
    const std::string profile = "<criteria><rule op=\"<&>\"/></criteria>";
    ASSERT_EQ(send(profile), 0) << err.text;
    ASSERT_NE(handle.xmlResponse, nullptr);
    EXPECT_STREQ(handle.xmlResponse, "<profile a=\"1\"/>");
    EXPECT_EQ(err.code, 42);
    RecordedRequest r = only_request();
    EXPECT_EQ(r.action, "CreateProfile");
    EXPECT_EQ(r.destination, "ProfileCommand");
    // An ASSERT, because the next line dereferences the pointer.
    ASSERT_NE(r.body_value("Message"), nullptr);
    EXPECT_EQ(*r.body_value("Message"), profile);
    // The parsed value would look the same had the profile been escaped, so only the raw text
    // proves that it went as CDATA.
    EXPECT_NE(r.raw.find("<Message><![CDATA[" + profile + "]]></Message>"), std::string::npos);
}

// A CDATA section ends at the first "]]>", so one inside the profile must be split over two
// sections: the brackets close the first, and the ">" opens the next. "a]]>b" is sent as "a]]", an
// end, a new start and ">b".
TEST_F(ProfileRequestTest, AnEndOfCdataInsideTheProfileReachesTheContainerUnchanged) {
    // The three characters cut from the end are themselves "]]>" here, which shows that the frame
    // is removed by length, whatever it contains.
    fake.set_default(answer_message("12345678ok]]>"));
    // Three positions are tried: in the middle, after an additional bracket, and at the very end,
    // where the last section holds nothing but ">".
    const std::string profile = "a]]>b]]]>c]]>";
    ASSERT_EQ(send(profile), 0) << err.text;
    EXPECT_STREQ(handle.xmlResponse, "ok");
    RecordedRequest r = only_request();
    EXPECT_NE(r.raw.find("<Message><![CDATA[a]]]]><![CDATA[>b]]]]]><![CDATA[>c]]]]><![CDATA[>]]></Message>"),
              std::string::npos)
        << r.raw;
    // An XML reader joins the sections into the profile again.
    TiXmlDocument doc;
    doc.Parse(r.raw.c_str());
    TiXmlElement* message = doc.RootElement()->FirstChildElement("BODY")->FirstChildElement("Message");
    std::string joined;
    // Each CDATA section is a node of its own under Message, so the values of all siblings have to
    // be joined; the first child alone would give only "a]]".
    for (TiXmlNode* n = message->FirstChild(); n != nullptr; n = n->NextSibling()) joined += n->Value();
    EXPECT_EQ(joined, profile);
}

// The limit itself is still accepted and arrives in full; anything beyond it is refused before a
// request is made.
TEST_F(ProfileRequestTest, ProfileSizeLimit) {
    fake.set_default(answer_message("12345678x123"));
    ASSERT_EQ(send(std::string(BE_ACCOUNT_PROFILE_MAX, 'p')), 0) << err.text;
    RecordedRequest r = only_request();
    ASSERT_NE(r.body_value("Message"), nullptr);
    EXPECT_EQ(r.body_value("Message")->size(), static_cast<std::size_t>(BE_ACCOUNT_PROFILE_MAX));
    EXPECT_STREQ(handle.xmlResponse, "x");

    struct Refused {
        const char* what;
        std::string profile;
    };
    // The second profile has exactly the permitted length, but its "]]>" takes 15 characters once
    // split instead of 3. The value to be stored is thus 12 longer than the profile.
    const Refused refused[] = {
        {"one character more", std::string(BE_ACCOUNT_PROFILE_MAX + 1, 'p')},
        // Within the limit, but the written-out "]]>" takes the stored value past its room.
        {"end of CDATA near the limit", std::string(BE_ACCOUNT_PROFILE_MAX - 3, 'p') + "]]>"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        fake.reset();
        // The handle still holds the answer of the accepted profile. A refusal must leave that
        // pointer in place, as the fixture frees it at the end.
        char* before = handle.xmlResponse;
        err = ULVError{42, "preset"};
        EXPECT_EQ(send(c.profile), 1);
        EXPECT_EQ(err.code, 1);
        EXPECT_STREQ(err.text, kTooBig);
        // Nothing reached the container, so the refusal comes from the size check and not from a
        // reply.
        EXPECT_TRUE(fake.calls().empty());
        EXPECT_EQ(handle.xmlResponse, before);
    }
}

// An answer is usable only if Message lies inside BODY, has text, and is at least as long as the 8
// and 3 characters to be cut. Ten characters are one too few.
TEST_F(ProfileRequestTest, UnreadableAnswersFailCleanlyAndLeaveTheHandleAlone) {
    struct Case {
        const char* what;
        FakeReply reply;
        const char* text;
    };
    const Case cases[] = {
        {"no Message", ReplyBuilder::general().element("Other", "12345678abc123"),
         "Error parsing intercept profiles response"},
        {"Message outside BODY",
         FakeReply::answer("<VEXACM><Message>12345678abc123</Message><BODY/></VEXACM>"),
         "Error parsing intercept profiles response"},
        {"Message without text", ReplyBuilder::general().raw_body("<Message/>"),
         "Error parsing intercept profiles respons"},
        {"Message of 10 characters", answer_message("1234567890"), "Error parsing intercept profiles response"},
        {"Message of 1 character", answer_message("1"), "Error parsing intercept profiles response"},
    };
    // Its address serves as a pointer that no call could have produced, so any write to the handle
    // shows up in the comparison.
    char sentinel = 's';
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fake.reset();
        fake.set_default(c.reply);
        err = ULVError{42, "preset"};
        handle.xmlResponse = &sentinel;
        EXPECT_EQ(send("<p/>"), 1);
        EXPECT_EQ(err.code, 1);
        EXPECT_STREQ(err.text, c.text);
        EXPECT_EQ(handle.xmlResponse, &sentinel);
    }
    // The sentinel lives on the stack and must be gone before the destructor frees the handle. The
    // loop uses only EXPECTs, so this line is reached even after a failed check.
    handle.xmlResponse = nullptr;

    // Eleven characters are the frame alone: an empty answer.
    fake.reset();
    fake.set_default(answer_message("12345678abc"));
    ASSERT_EQ(send("<p/>"), 0);
    // An empty answer is a string of length zero and not a null pointer, so a caller can tell it
    // from no answer.
    ASSERT_NE(handle.xmlResponse, nullptr);
    EXPECT_STREQ(handle.xmlResponse, "");
}

// The call returns 1 while the container's own code, 5, goes into the error record. The handle was
// null before and stays so, as there is no answer to store.
TEST_F(ProfileRequestTest, AFailedRequestReturnsPerformsResult) {
    fake.set_default(FakeReply::failure("Container is down", 5));
    EXPECT_EQ(send("<p/>"), 1);
    EXPECT_EQ(err.code, 5);
    EXPECT_STREQ(err.text, "Container is down");
    EXPECT_EQ(handle.xmlResponse, nullptr);
}

}  // namespace
