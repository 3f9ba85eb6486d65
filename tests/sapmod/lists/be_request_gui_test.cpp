// The GUI request (XML in TEXT, XML answer in TEXT), the password-key change through the
// in-process container (exact arguments, refusals, no key in any trace or error text), SHOUT and
// the EVENT parser.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lists/be_request.h"
#include "entry/be_security.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/request_version_object.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::RequestVersion;
using testsupport::FakeContainer;
using testsupport::FakeReply;
using testsupport::OutputAttrs;
using testsupport::ReplyBuilder;
using testsupport::RequestAttrs;

// The header carries request number 7 so that a test can see it come back in the answer. Elements
// are inserted as given, without escaping.
std::string gui(const std::string& elements) {
    return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><VEXACM><HEADER><REQ>7</REQ></HEADER>" + elements +
           "</VEXACM>";
}

// ---------------------------------------------------------------- REQUEST

class GuiRequest : public ::testing::Test {
protected:
    // The action reaches the version object through UserData of the host connection, so this must
    // be set before run(). The destructor clears it, since the object belongs to the fixture and
    // not to the host.
    GuiRequest() { host.get()->UserData = &object; }
    ~GuiRequest() override { host.get()->UserData = nullptr; }

    // The action argument "ignored" has no effect: the real action is the ACTION element of the
    // XML, and a document without it fails even though this argument is given. Extra pairs become
    // attributes of the call beside TEXT.
    int run(const std::string& xml, std::vector<std::pair<std::string, std::string>> more = {}) {
        RequestAttrs in{{"TEXT", xml}};
        for (const auto& p : more) in.add(p.first, p.second);
        return ULVAPI_REQUEST_ACTION(host.get(), "ignored", in.get(), out.get(), &err);
    }
    std::string answer() { return out.value("TEXT"); }

    testsupport::SapAgentDir agent;
    RequestVersion object;
    testsupport::HostConnection host{{{"SAPR3-EVENT_ID", "CONNEV"}}};
    OutputAttrs out{{"TEXT", 4096, "previous answer"}};
    ULVError err{};
};

TEST_F(GuiRequest, ALowerCaseActionRunsAndAnswersOk) {
    ASSERT_EQ(run(gui("<ACTION>raiseEvent</ACTION><SAPR3-EVENT_ID>EV1</SAPR3-EVENT_ID>")), 0) << err.text;
    EXPECT_EQ(object.asked, std::vector<std::string>{"raise EV1|"});
    const std::string a = answer();
    EXPECT_NE(a.find("<HEADER><REQ>7</REQ></HEADER>"), std::string::npos) << a;
    EXPECT_NE(a.find("<SAPR3-RESULT>OK</SAPR3-RESULT>"), std::string::npos) << a;
    EXPECT_NE(a.find("<SAPR3-MESSAGE>Event raised successfully.&#10;</SAPR3-MESSAGE>"), std::string::npos) << a;
    EXPECT_LT(a.find("<BODY>"), a.find("<SAPR3-RESULT>"));
    EXPECT_LT(a.find("</SAPR3-MESSAGE>"), a.find("</BODY>"));
}

TEST_F(GuiRequest, AFailedOperationAnswersNotOk) {
    // The action itself still returns 0: code 5 from SAP is reported only inside the XML, as NOTOK
    // with the error text. A caller has to read the answer to learn of it.
    object.rc = 5;
    ASSERT_EQ(run(gui("<ACTION>RAISEEVENT</ACTION><SAPR3-EVENT_ID>EV1</SAPR3-EVENT_ID>")), 0);
    const std::string a = answer();
    EXPECT_NE(a.find("<SAPR3-RESULT>NOTOK</SAPR3-RESULT>"), std::string::npos) << a;
    EXPECT_NE(a.find("<SAPR3-MESSAGE>Action Failed: scripted failure</SAPR3-MESSAGE>"), std::string::npos) << a;
}

TEST_F(GuiRequest, TheDocumentsElementWinsOverHostAndConnectionAttributes) {
    ASSERT_EQ(run(gui("<ACTION>RAISEEVENT</ACTION><SAPR3-EVENT_ID>XMLEV</SAPR3-EVENT_ID>"),
                  {{"SAPR3-EVENT_ID", "HOSTEV"}, {"SAPR3-EVENT_PARAM", "hp"}}),
              0);
    // XMLEV beats HOSTEV, while the parameter, absent from the document, is filled from the call.
    // In the second run neither of them gives an event id, and CONNEV from the connection is used.
    EXPECT_EQ(object.asked, std::vector<std::string>{"raise XMLEV|hp"});
    object.asked.clear();
    ASSERT_EQ(run(gui("<ACTION>RAISEEVENT</ACTION>")), 0);
    EXPECT_EQ(object.asked, std::vector<std::string>{"raise CONNEV|"});
}

TEST_F(GuiRequest, CopyVariantRunsTheCopy) {
    ASSERT_EQ(run(gui("<ACTION>CopyVariant</ACTION><SAPR3-PROGRAM>p</SAPR3-PROGRAM><SAPR3-VAR>a</SAPR3-VAR>"
                      "<SAPR3-NEW_VAR>b</SAPR3-NEW_VAR>")),
              0);
    // The lower-case p, a and b arrive upper-cased at the copy call, and the message names the new
    // variant in the same form.
    EXPECT_EQ(object.asked, std::vector<std::string>{"copy COPY P 'A' B mode=1"});
    EXPECT_NE(answer().find("<SAPR3-MESSAGE>Variant 'B' was created.&#10;</SAPR3-MESSAGE>"), std::string::npos);
}

TEST_F(GuiRequest, FailuresBeforeTheAnswer) {
    struct Case {
        const char* name;
        std::string xml;
        int rc;
        std::string error;
    };
    // Unlike a failed operation, these return 1 and leave no result element in TEXT. Empty text is
    // treated as a missing keyword, not as bad XML. The four error texts differ, so a text left
    // from the round before could not pass.
    const Case cases[] = {
        {"no action", gui("<SAPR3-EVENT_ID>EV1</SAPR3-EVENT_ID>"), 1, "The keyword 'ACTION' is mandatory."},
        {"unknown action", gui("<ACTION>Explode</ACTION>"), 1, "Value 'Explode' is not valid for key 'ACTION'."},
        {"empty text", "", 1, "The keyword 'TEXT' was not found in 'CMLocalAttributeList'."},
        {"not xml", "<VEXACM><ACTION>", 1, "Function ULVAPI_UTILS_xmlBuff2attr failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(run(c.xml), c.rc);
        EXPECT_EQ(std::string(err.text), c.error);
        EXPECT_EQ(answer().find("SAPR3-RESULT"), std::string::npos);
        EXPECT_TRUE(object.asked.empty());
    }
}

TEST_F(GuiRequest, OutputProblemsAndAMissingObject) {
    const std::string xml = gui("<ACTION>RAISEEVENT</ACTION><SAPR3-EVENT_ID>EV1</SAPR3-EVENT_ID>");
    RequestAttrs in{{"TEXT", xml}};
    // 40 characters cannot hold the answer, which is reported as an error rather than cut to fit.
    OutputAttrs small{{"TEXT", 40}};
    EXPECT_EQ(ULVAPI_REQUEST_ACTION(host.get(), "x", in.get(), small.get(), &err), 1);
    EXPECT_NE(std::string(err.text).find("too small"), std::string::npos) << err.text;

    OutputAttrs none{{"OTHER", 40}};
    EXPECT_NE(ULVAPI_REQUEST_ACTION(host.get(), "x", in.get(), none.get(), &err), 0);
    EXPECT_STREQ(err.text, "The keyword 'TEXT' was not found in 'AttributesOut'.");

    host.get()->UserData = nullptr;
    EXPECT_EQ(ULVAPI_REQUEST_ACTION(host.get(), "x", in.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "UserData pointer is NULL");
}

// ---------------------------------------------------------------- PASSWORDKEY

const std::string kOld(32, 'A');
const std::string kNew(32, 'B');
// Base64 of 32 'A' and of 32 'B' bytes, worked out by hand: ten "AAA" groups and "AA=".
const std::string kOld64 = "QUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUFBQUE=";
const std::string kNew64 = "QkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkJCQkI=";

class KeyChange : public ::testing::Test {
protected:
    // The key change gives no output attributes, so null is passed, and the outcome shows only in
    // the return code and err.
    int run(const char* action, std::vector<std::pair<std::string, std::string>> in_pairs) {
        RequestAttrs in;
        for (const auto& p : in_pairs) in.add(p.first, p.second);
        return ULVAPI_PASSWORDKEY_ACTION(host.get(), action, in.get(), nullptr, &err);
    }
    // Returns the argument string of the one request sent. The checks are EXPECT because ASSERT
    // works only in functions returning void; the early return keeps reqs[0] from being read on an
    // empty list.
    std::string args() {
        auto reqs = fake.requests();
        EXPECT_EQ(reqs.size(), 1u);
        if (reqs.empty()) return "<none>";
        EXPECT_EQ(reqs[0].action, "HandleKeyChangeCommand");
        std::string value = "<absent>";
        for (const auto& p : reqs[0].body)
            if (p.first == "ARGS") value = p.second;
        // The parser condenses white space; the raw bytes keep the leading blank.
        EXPECT_NE(reqs[0].raw.find("<ARGS> " + value + "</ARGS>"), std::string::npos) << reqs[0].raw;
        return value;
    }
    // Nothing of a key in the trace or the error text.
    void expect_no_key(const std::string& where) {
        // Besides the whole keys it looks for the first Base64 group of each, "QUFB" for AAA and
        // "QkJC" for BBB, so an encoded key that was cut short in a message is found too.
        for (const std::string& secret : {kOld, kNew, kOld64, kNew64, std::string("QUFB"), std::string("QkJC")})
            EXPECT_EQ(where.find(secret), std::string::npos) << secret << " in\n" << where;
    }

    testsupport::TraceTap tap{6};
    FakeContainer fake;
    testsupport::HostConnection host;
    ULVError err{};
};

TEST_F(KeyChange, DeploySendsBothKeysInBase64) {
    fake.set_default(ReplyBuilder::general().element("REQUEST_RESULT", "SUCCESS"));
    ASSERT_EQ(run("Deploy", {{"OLD_KEY", kOld}, {"NEW_KEY", kNew}}), 0) << err.text;
    const std::string a = args();
    // No length is given, so 32 characters of each key are taken; the old key comes first, as
    // current_key.
    EXPECT_EQ(a, "-action Deploy -cm SAP -current_key " + kOld64 + " -new_key " + kNew64);
    EXPECT_NE(fake.requests()[0].raw.find("<ARGS> -action Deploy"), std::string::npos);
    std::string all;
    for (const auto& l : tap.all()) all += l + "\n";
    // Finding this line shows that the trace was recorded, so the key search below does not pass
    // on an empty text.
    EXPECT_NE(all.find("key change 'Deploy' for 'SAP'"), std::string::npos) << all;
    expect_no_key(all);
}

TEST_F(KeyChange, OtherActionsSendNoKeys) {
    fake.set_default(ReplyBuilder::general().element("REQUEST_RESULT", "SUCCESS"));
    ASSERT_EQ(run("Rollback", {}), 0) << err.text;
    EXPECT_EQ(args(), "-action Rollback -cm SAP");
}

TEST_F(KeyChange, TheOutcome) {
    struct Case {
        const char* name;
        FakeReply reply;
        int rc;
    };
    // Only the exact word SUCCESS in REQUEST_RESULT counts: lower case, another element name or no
    // reply give 1, and the failure code 3 of the container is not passed on.
    const Case cases[] = {
        {"success", ReplyBuilder::general().element("REQUEST_RESULT", "SUCCESS"), 0},
        {"refused", ReplyBuilder::general().element("REQUEST_RESULT", "FAILED"), 1},
        {"lower case", ReplyBuilder::general().element("REQUEST_RESULT", "success"), 1},
        {"no result", ReplyBuilder::general().element("OTHER", "SUCCESS"), 1},
        {"unreachable", FakeReply::failure("no container", 3), 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fake.reset();
        fake.set_default(c.reply);
        err = {};
        EXPECT_EQ(run("Deploy", {{"OLD_KEY", kOld}, {"NEW_KEY", kNew}, {"NEW_KEY_LEN", "16"}}), c.rc);
        // NEW_KEY_LEN 16 takes only the first 16 B: five groups of three give 20 characters and
        // the last byte gives "Qg==", 24 in all. The old key, with no length of its own, is still
        // sent whole.
        EXPECT_EQ(args(), "-action Deploy -cm SAP -current_key " + kOld64 + " -new_key QkJCQkJCQkJCQkJCQkJCQg==");
        expect_no_key(err.text);
    }
}

TEST_F(KeyChange, RefusalsSendNothing) {
    struct Case {
        const char* name;
        const char* action;
        std::vector<std::pair<std::string, std::string>> in;
        std::string error;
    };
    // 400 bytes encode to 536 characters, so the two keys alone need 1072, more than the argument
    // string may hold.
    const std::string long_key(400, 'A');
    // The action is placed in a blank-separated argument string, so a blank in it could add an
    // option and a leading dash would look like one; both are refused. A length must be a plain
    // number that fits the key given: 34 is past a 32-character key, and the default 32 is past
    // "short", where the error names NEW_KEY_LEN although the caller never set it.
    const Case cases[] = {
        {"missing new key", "Deploy", {{"OLD_KEY", kOld}}, "failed on action: Deploy on getting old or new keys"},
        {"missing old key", "Deploy", {{"NEW_KEY", kNew}}, "failed on action: Deploy on getting old or new keys"},
        {"length not a number", "Deploy", {{"OLD_KEY", kOld}, {"NEW_KEY", kNew}, {"NEW_KEY_LEN", "3x"}},
         "Value '3x' is not valid for key 'NEW_KEY_LEN'."},
        {"negative length", "Deploy", {{"OLD_KEY", kOld}, {"NEW_KEY", kNew}, {"OLD_KEY_LEN", "-1"}},
         "Value '-1' is not valid for key 'OLD_KEY_LEN'."},
        {"length past the storage", "Deploy", {{"OLD_KEY", kOld}, {"NEW_KEY", kNew}, {"OLD_KEY_LEN", "34"}},
         "Value '34' is not valid for key 'OLD_KEY_LEN'."},
        {"default length past a short key", "Deploy", {{"OLD_KEY", kOld}, {"NEW_KEY", "short"}},
         "Value '32' is not valid for key 'NEW_KEY_LEN'."},
        {"action with a blank", "Deploy -new_key X", {}, "Value 'Deploy -new_key X' is not valid for key 'ACTION'."},
        {"action like an option", "-new_key", {}, "Value '-new_key' is not valid for key 'ACTION'."},
        {"empty action", "", {}, "Value '' is not valid for key 'ACTION'."},
        {"arguments too long", "Deploy",
         {{"OLD_KEY", long_key}, {"NEW_KEY", long_key}, {"OLD_KEY_LEN", "400"}, {"NEW_KEY_LEN", "400"}},
         "Key change arguments are too long."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        err = {};
        EXPECT_EQ(run(c.action, c.in), 1);
        EXPECT_EQ(std::string(err.text), c.error);
        EXPECT_TRUE(fake.requests().empty());
    }
    // The tap has collected the trace of all the refusals, so one search after the loop covers
    // every case. long_key contains kOld and would be found as well.
    std::string all;
    for (const auto& l : tap.all()) all += l + "\n";
    expect_no_key(all);
}

// ---------------------------------------------------------------- SHOUT and EVENT

TEST(SmallVerbs, ShoutSupportsNothing) {
    ULVError err{};
    // Null host and lists are enough here, since the verb is refused by its action name alone. The
    // code 4 is both returned and stored in err.
    EXPECT_EQ(ULVAPI_SHOUT_ACTION(nullptr, "HELLO", nullptr, nullptr, &err), 4);
    EXPECT_EQ(err.code, 4);
    EXPECT_STREQ(err.text, "Action 'HELLO' is not supported");
}

TEST(SmallVerbs, EventParse) {
    struct Case {
        const char* name;
        const char* action;
        std::string message;   // "<none>": no EVENT_MSG
        bool has_runno;
        int rc;
        std::string orderno;
        std::string runno;
    };
    const std::string w31(31, 'w');
    // Blanks or tabs separate the words; the first goes to ORDERNO, the second to RUNNO and the
    // rest is dropped. A second word of 31 characters fits, one of 32 fails. Failures leave both
    // outputs as they were, even ORDERNO when only RUNNO is missing, so nothing is half written.
    // The lower-case action returns 0 but changes nothing.
    const Case cases[] = {
        {"two words", "PARSE", "ORD1 17", true, 0, "ORD1", "17"},
        {"three words", "PARSE", "  ORD1\t17 extra", true, 0, "ORD1", "17"},
        {"31 characters", "PARSE", "ORD " + w31, true, 0, "ORD", w31},
        {"one word", "PARSE", "ORD1", true, 1, "old-o", "old-r"},
        {"32 characters", "PARSE", "ORD " + w31 + "w", true, 1, "old-o", "old-r"},
        {"lower-case action", "parse", "ORD1 17", true, 0, "old-o", "old-r"},
        {"no message", "PARSE", "<none>", true, 1, "old-o", "old-r"},
        {"no RUNNO output", "PARSE", "ORD1 17", false, 1, "old-o", "<absent>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RequestAttrs in;
        if (c.message != "<none>") in.add("EVENT_MSG", c.message);
        // Old values in the slots make an untouched output visible.
        std::vector<OutputAttrs::Slot> slots = {{"ORDERNO", 64, "old-o"}};
        if (c.has_runno) slots.push_back({"RUNNO", 64, "old-r"});
        OutputAttrs out(slots);
        // Failure is reported by the return code alone; the prefilled err shows that none of these
        // cases writes to it.
        ULVError err{7, "kept"};
        EXPECT_EQ(ULVAPI_EVENT_ACTION(nullptr, c.action, in.get(), out.get(), &err), c.rc);
        EXPECT_EQ(out.value("ORDERNO"), c.orderno);
        EXPECT_EQ(out.value("RUNNO"), c.runno);
        EXPECT_EQ(err.code, 7);
        EXPECT_STREQ(err.text, "kept");
    }
}

}  // namespace
