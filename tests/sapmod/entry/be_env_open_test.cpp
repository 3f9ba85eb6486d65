// Opening an SAP environment: the account's profile (accounts file or connection profile cache
// file), its validation, the version-object factory, the connection test and the new-day work.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "entry/be_env.h"
#include "objects/bw2X.h"
#include "objects/bw30B.h"
#include "objects/kestrio.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/fake_container.h"
#include "runtime/core/os_diag.h"
#include "tests/doubles/sap_agent_dir.h"
#include "objects/xbp1.h"
#include "objects/xbp2.h"

namespace {

using testsupport::FakeContainer;
using testsupport::FakeReply;
using testsupport::ReplyBuilder;
using testsupport::RequestAttrs;
using Keys = std::map<std::string, std::string>;

// Used both to script the reply and to check the request, so the two sides cannot drift apart.
const char* const kConnectTest = "VIRTUAL_BAPI_FOR_CONNECT_TEST";

// A complete account that opens as it stands; tests change their own copy to isolate one key. The
// user and system name are in small letters on purpose: the opened object reports them as OPUSER
// and ABC.
Keys base_account() {
    return {{"XBP_VERSION", "XBP20"}, {"APP_VERSION", "R3"},    {"SAPR3-USER", "opuser"},
            {"SAPR3-LANG", "e"},      {"SAPR3-CLIENT", "100"},  {"USE_EXTENDED", "Y"},
            {"SAPR3-R3NAME", "abc"},  {"SAPR3-ASHOST", "host"}, {"SAPR3-SYSNR", "00"}};
}

// A connection record owning its attribute list.
struct Connection {
    BeConnection record{};
    Connection(std::initializer_list<std::pair<std::string, std::string>> attrs = {}) {
        for (const auto& [k, v] : attrs) add(k, v);
    }
    // The append leaves the old array to its holder: released here as the module does.
    void add(const std::string& name, const std::string& value) {
        AttrList old = record.Attributes;
        // ASSERT_EQ returns from the enclosing function without a value, so this method has to
        // stay void.
        ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&record.Attributes, name.c_str(), value.c_str()), 0);
        ULVAPI_utils_release_attr(&old);
    }
    ~Connection() { ULVAPI_utils_release_attr(&record.Attributes); }
    // A missing attribute reads as "<absent>", which keeps it apart from one that is present but
    // empty.
    std::string value(const char* name) {
        char* v = nullptr;
        return ULVAPI_UTILS_AttrListValueGet(&record.Attributes, name, &v) == 0 ? v : "<absent>";
    }
};

// Owns what an open returns: the destructor closes the object, so tests neither delete nor close
// it themselves. It also runs after a failed open, so BE_ENV_close has to accept a null object.
// The initial -1 is none of the results the tests expect, so an open that never ran cannot look
// like a success.
struct Opened {
    int result = -1;
    ULVError err{};
    Kestrio* object = nullptr;
    ~Opened() { BE_ENV_close(&object, nullptr); }
};

class EnvOpenTest : public ::testing::Test {
protected:
    // Writes DATA\sapacc.dat with the given sections, in this order.
    void accounts(const std::vector<std::pair<std::string, Keys>>& sections, const char* file = "DATA/sapacc.dat") {
        // The sections come as a vector because their order in the file is kept; the keys inside a
        // section come sorted from the map.
        std::string text;
        for (const auto& [name, keys] : sections) {
            text += "[" + name + "]\n";
            for (const auto& [k, v] : keys) text += k + " " + v + "\n";
        }
        d.dir().write(file, text);
        // Tests rewrite the same file several times. Clearing the loaded tables after each write
        // makes the next open read the new text instead of the previous account.
        GM_PARAM_subtable_clear();
    }
    void one_account(const Keys& keys) { accounts({{"ACC", keys}}); }

    void open(Opened& o, const char* account, AttrList* request, BeConnection* conn = nullptr, bool check = false) {
        // The connection test runs only when the check argument is true, and it is off by default,
        // so most tests see no container request from it.
        o.result = BE_ENV_open(account, conn, request, &o.object, &o.err, check);
        if (o.result != 0) {
            EXPECT_EQ(o.object, nullptr) << "a failed open leaves an object";
        }
    }

    testsupport::SapAgentDir d;
    FakeContainer fake;
};

// Each case changes one aspect of a complete account. A missing mandatory key gives code 3, a
// value that is too long or not allowed gives code 1. Further keys become mandatory only when a
// switch asks for them: SAPR3-GROUP with logon group "X", SNC_LIB with SNC_MODE 1. Length is
// judged before validity, so "NO" is reported as too long while "Y" is reported as not valid.
TEST_F(EnvOpenTest, AccountKeysAreValidated) {
    struct Case {
        const char* label;
        Keys change;                       // value "" removes the key
        // Attributes of the connection record, not of the account: TRACE and ABAP_DEBUG are
        // validated from there.
        std::vector<std::pair<std::string, std::string>> conn;
        int result;
        int code;
        // Left empty, the message is not compared; the 991-character user and the 257-character
        // SNC name are checked by code alone.
        std::string text;
    } cases[] = {
        {"complete", {}, {}, 0, 0, ""},
        {"no user", {{"SAPR3-USER", ""}}, {}, 1, 3, "The keyword 'SAPR3-USER' is mandatory."},
        {"no language", {{"SAPR3-LANG", ""}}, {}, 1, 3, "The keyword 'SAPR3-LANG' is mandatory."},
        {"no client", {{"SAPR3-CLIENT", ""}}, {}, 1, 3, "The keyword 'SAPR3-CLIENT' is mandatory."},
        {"no use-extended", {{"USE_EXTENDED", ""}}, {}, 1, 3, "The keyword 'USE_EXTENDED' is mandatory."},
        {"no host", {{"SAPR3-ASHOST", ""}}, {}, 1, 3, "The keyword 'SAPR3-ASHOST' is mandatory."},
        {"no system number", {{"SAPR3-SYSNR", ""}}, {}, 1, 3, "The keyword 'SAPR3-SYSNR' is mandatory."},
        {"system number too long", {{"SAPR3-SYSNR", "000"}}, {}, 1, 1,
         "Value '000' is too long for key 'SAPR3-SYSNR'."},
        {"host too long", {{"SAPR3-ASHOST", std::string(65, 'h')}}, {}, 1, 1,
         "Value '" + std::string(65, 'h') + "' is too long for key 'SAPR3-ASHOST'."},
        {"user too long", {{"SAPR3-USER", std::string(991, 'u')}}, {}, 1, 1, ""},
        {"sid missing is fine", {{"SAPR3-R3NAME", ""}}, {}, 0, 0, ""},
        {"logon group x", {{"SAPR3-USE_LOGON_GROUP", "x"}, {"SAPR3-MSHOST", "ms"}, {"SAPR3-GROUP", "PUBLIC"}}, {},
         0, 0, ""},
        {"logon group without group", {{"SAPR3-USE_LOGON_GROUP", "X"}, {"SAPR3-MSHOST", "ms"}}, {}, 1, 3,
         "The keyword 'SAPR3-GROUP' is mandatory."},
        {"logon group sid too long",
         {{"SAPR3-USE_LOGON_GROUP", "X"}, {"SAPR3-MSHOST", "ms"}, {"SAPR3-GROUP", "G"}, {"SAPR3-R3NAME", "ABCD"}},
         {}, 1, 1, "Value 'ABCD' is too long for key 'SAPR3-R3NAME'."},
        {"logon group N", {{"SAPR3-USE_LOGON_GROUP", "n"}}, {}, 0, 0, ""},
        {"logon group Y", {{"SAPR3-USE_LOGON_GROUP", "Y"}}, {}, 1, 1,
         "Value 'Y' is not valid for key 'SAPR3-USE_LOGON_GROUP'."},
        {"logon group NO", {{"SAPR3-USE_LOGON_GROUP", "NO"}}, {}, 1, 1,
         "Value 'NO' is too long for key 'SAPR3-USE_LOGON_GROUP'."},
        {"snc 0 needs nothing", {{"SNC_MODE", "0"}}, {}, 0, 0, ""},
        {"snc 1 without library", {{"SNC_MODE", "1"}, {"SNC_QOP", "9"}, {"SNC_PARTNERNAME", "p:CN=x"}}, {}, 1, 3,
         "The keyword 'SNC_LIB' is mandatory."},
        {"snc 1 complete", {{"SNC_MODE", "1"}, {"SNC_QOP", "9"}, {"SNC_PARTNERNAME", "p"}, {"SNC_LIB", "/l.so"}},
         {}, 0, 0, ""},
        {"snc own name too long",
         {{"SNC_MODE", "1"}, {"SNC_QOP", "9"}, {"SNC_PARTNERNAME", "p"}, {"SNC_LIB", "l"},
          {"SNC_MYNAME", std::string(257, 'm')}},
         {}, 1, 1, ""},
        {"trace too long", {}, {{"TRACE", "YY"}}, 1, 1, "Value 'YY' is too long for key 'TRACE'."},
        {"abap debug too long", {}, {{"ABAP_DEBUG", "XX"}}, 1, 1, "Value 'XX' is too long for key 'ABAP_DEBUG'."},
        {"trace of one character", {}, {{"TRACE", "Y"}, {"ABAP_DEBUG", "X"}}, 0, 0, ""},
    };
    for (const Case& c : cases) {
        Keys keys = base_account();
        for (const auto& [k, v] : c.change) {
            // The key is dropped instead of written with an empty value, so the "no ..." cases
            // test absence.
            if (v.empty())
                keys.erase(k);
            else
                keys[k] = v;
        }
        one_account(keys);
        Connection conn;
        for (const auto& [k, v] : c.conn)
            conn.add(k, v);
        // The job mode "ABAP" goes with the R3 account, so no case fails for a mismatch of mode
        // and application.
        RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
        Opened o;
        open(o, "ACC", req.get(), &conn.record);
        EXPECT_EQ(o.result, c.result) << c.label << ": " << o.err.text;
        if (c.result != 0) {
            EXPECT_EQ(o.err.code, c.code) << c.label;
            if (!c.text.empty()) {
                EXPECT_EQ(std::string(o.err.text), c.text) << c.label;
            }
        } else {
            EXPECT_NE(o.object, nullptr) << c.label;
        }
    }
    // Checked after the loop, so it covers the accounts that opened as well as those that were
    // refused.
    EXPECT_TRUE(fake.calls().empty()) << "no connection test was asked for";
}

TEST_F(EnvOpenTest, ObjectIsFilledFromAccountAndRequest) {
    Keys keys = base_account();
    // The file has a line for language Z only. With I18N set to CJK, the part after the comma
    // becomes the object's locale in capitals: "8400,zh_CN.gbk" gives "ZH_CN.GBK". Language "e"
    // has no line, so its pass ends with the flag at 0 and an empty locale.
    d.dir().write("DATA/GC_SAP_LOCALE.dat", "Z 8400,zh_CN.gbk\n");
    d.tables().set("CONFIG", "I18N", "CJK");
    for (const char* lang : {"e", "Z"}) {
        keys["SAPR3-LANG"] = lang;
        one_account(keys);
        RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
        req.job("0000A", "00012");
        Opened o;
        open(o, "ACC", req.get());
        ASSERT_EQ(o.result, 0) << o.err.text;
        // The type is asserted before the getters because they dereference the object. XBP20 with
        // R3 has to give an Xbp2.
        ASSERT_NE(dynamic_cast<Xbp2*>(o.object), nullptr);
        EXPECT_STREQ(o.object->GetOwner(), "OPUSER");
        EXPECT_STREQ(o.object->GetClient(), "100");
        EXPECT_STREQ(o.object->GetAccount(), "ACC");
        EXPECT_STREQ(o.object->GetSid(), "ABC");
        EXPECT_STREQ(o.object->GetXbpVer(), "XBP20");
        EXPECT_STREQ(o.object->GetAppVer(), "R3");
        EXPECT_STREQ(o.object->GetOrderno(), "0000A");
        EXPECT_STREQ(o.object->GetRunno(), "00012");
        EXPECT_EQ(o.object->GetUseExtended(), 1);
        if (std::string(lang) == "Z") {
            EXPECT_STREQ(o.object->GetLang(), "Z");
            EXPECT_EQ(o.object->GetIsI18N(), 1);
            EXPECT_STREQ(o.object->GetAppLocaleName(), "ZH_CN.GBK");
        } else {
            EXPECT_EQ(o.object->GetIsI18N(), 0);
            EXPECT_STREQ(o.object->GetAppLocaleName(), "");
        }
    }
    // Not in CJK mode the locale line only warns.
    d.tables().set("CONFIG", "I18N", "LATIN-1");
    // The accounts file still holds language Z from the loop's last pass, so the changed I18N
    // setting alone turns the flag off.
    Opened latin;
    RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
    open(latin, "ACC", req.get());
    ASSERT_EQ(latin.result, 0);
    EXPECT_EQ(latin.object->GetIsI18N(), 0);

    // Without versions: an Xbp1 with the defaults; a use-extended other than "Y" clears the flag.
    keys.erase("XBP_VERSION");
    keys.erase("APP_VERSION");
    // A small "y" is not an error: the open succeeds and the flag ends at 0. Leaving the key out
    // altogether would fail the open, as the validation cases show.
    keys["USE_EXTENDED"] = "y";
    one_account(keys);
    Opened o;
    open(o, "ACC", req.get());
    ASSERT_EQ(o.result, 0) << o.err.text;
    EXPECT_NE(dynamic_cast<Xbp1*>(o.object), nullptr);
    EXPECT_STREQ(o.object->GetXbpVer(), "XBP10");
    EXPECT_STREQ(o.object->GetAppVer(), "R3");
    EXPECT_EQ(o.object->GetUseExtended(), 0);
    // The request was built without job(), so there is no order number to take over, and the
    // getter answers an empty string, not null.
    EXPECT_STREQ(o.object->GetOrderno(), "");
}

// A disabled account answers 2, apart from the general failure 1. SUBMIT, TRACK and TRACK_INIT
// still get through; the types are compared case-sensitively, so "track" is refused like a JOB.
TEST_F(EnvOpenTest, DisabledAccountAndDocumentationRequest) {
    Keys keys = base_account();
    keys["STATUS"] = "disabled";
    one_account(keys);
    struct Case {
        const char* reqtype;   // nullptr: no request type
        int result;
    } cases[] = {{"JOB", 2}, {nullptr, 2}, {"SUBMIT", 0}, {"TRACK", 0}, {"TRACK_INIT", 0}, {"track", 2}};
    for (const Case& c : cases) {
        RequestAttrs req{{"SAPR3-JOB_MODE", "ABAP"}};
        // The attribute is added only when the case names a type, so the nullptr case tests a
        // request that lacks it entirely.
        if (c.reqtype != nullptr) req.add("REQTYPE", c.reqtype);
        Opened o;
        open(o, "ACC", req.get());
        EXPECT_EQ(o.result, c.result) << (c.reqtype ? c.reqtype : "(none)") << ": " << o.err.text;
        if (c.result == 2) {
            EXPECT_EQ(o.err.code, 1);
            EXPECT_STREQ(o.err.text, "\n\nAccount ACC is disabled.");
        }
    }
    // The account is still disabled, yet the answer is 1 with the documentation text: this refusal
    // takes precedence over the disabled status.
    RequestAttrs doc{{"REQTYPE", "JCLDOC"}, {"TASKTYPE", "D"}};
    Opened o;
    open(o, "ACC", doc.get());
    EXPECT_EQ(o.result, 1);
    EXPECT_STREQ(o.err.text, "View documentation is implemented by CM OS.");
}

// The third argument says which kind of work is asked for. "NONE" leaves the choice to the
// application, "R3" gives an Xbp2 even on a BW 3 application, and "BW" on an R3 application is
// refused. XBP versions and application names are case-sensitive, so "xbp20" and "bw 2.<X>" are
// not supported.
TEST_F(EnvOpenTest, FactoryMakesTheClassOfApplicationAndXbpVersion) {
    struct Case {
        const char* xbp;
        const char* app;
        const char* type;
        const char* made;   // class, or nullptr for a failure
        const char* app_after;
        const char* text;
    } cases[] = {
        {"XBP10", "R3", "NONE", "Xbp1", "R3", ""},
        {"XBP20", "R3", "R3", "Xbp2", "R3", ""},
        {"XBP30", "R3", "NONE", "Xbp2", "R3", ""},
        {"xbp20", "R3", "NONE", nullptr, "R3", ">>> Error: XBP version 'xbp20' - is not supported"},
        {"XBP20", "BW 2.<X>", "NONE", "BW2X", "BW 2.<X>", ""},
        {"XBP20", "BW 2.<X>", "BW", "BW2X", "BW 2.<X>", ""},
        {"XBP20", "SAP BW 3.<X> SP2", "NONE", "BW30B", "BW 3.<X>", ""},
        {"XBP20", "BW 3.<X>", "R3", "Xbp2", "BW 3.<X>", ""},
        {"XBP10", "R3", "BW", nullptr, "R3", "Trying to Perform BW operation on R/3 account"},
        {"XBP10", "bw 2.<X>", "NONE", nullptr, "bw 2.<X>", ">>> Error: SAP Application 'bw 2.<X>' - is not supported"},
    };
    for (const Case& c : cases) {
        // The factory may rewrite the application name in place, so it gets a writable copy and
        // not the literal. "SAP BW 3.<X> SP2" comes back as "BW 3.<X>"; the other names, including
        // those that fail, come back unchanged.
        char app[64];
        std::snprintf(app, sizeof app, "%s", c.app);
        Kestrio* object = nullptr;
        ULVError err{};
        int rc = GetVersionObject(c.xbp, app, c.type, &object, &err);
        // Takes ownership before the first check, so the object is freed whichever way the round
        // ends. On failure it holds null.
        std::unique_ptr<Kestrio> owned(object);
        std::string label = std::string(c.xbp) + "/" + c.app + "/" + c.type;
        EXPECT_STREQ(app, c.app_after) << label;
        if (c.made == nullptr) {
            EXPECT_EQ(rc, 1) << label;
            EXPECT_EQ(object, nullptr) << label;
            EXPECT_STREQ(err.text, c.text) << label;
            continue;
        }
        ASSERT_EQ(rc, 0) << label << ": " << err.text;
        // A dynamic_cast also succeeds for a base class, so the order matters: were a base tested
        // before a class derived from it, the derived object would be reported under the base's
        // name.
        std::string made = dynamic_cast<BW30B*>(object) ? "BW30B"
                           : dynamic_cast<BW2X*>(object) ? "BW2X"
                           : dynamic_cast<Xbp2*>(object) ? "Xbp2"
                           : dynamic_cast<Xbp1*>(object) ? "Xbp1"
                                                         : "?";
        EXPECT_EQ(made, c.made) << label;
    }
}

// A factory that answers success without an object fails the open with a clear error; the
// caller gets no object.
TEST_F(EnvOpenTest, FactoryAnsweringWithoutAnObjectFailsTheOpen) {
    // Installs the replacement for the life of this object; the destructor takes it out again, so
    // later tests of the process do not inherit it.
    struct Factory {
        Factory() {
            BE_ENV_set_version_factory([](const char*, char*, const char*, Kestrio** object, ULVError*) {
                *object = nullptr;
                return 0;
            });
        }
        ~Factory() { BE_ENV_set_version_factory(nullptr); }
    } factory;
    one_account(base_account());
    Opened o;
    // The failed open has to overwrite this pointer with null. If it stayed, the destructor of
    // Opened would hand BE_ENV_close an address that is no Kestrio object.
    o.object = reinterpret_cast<Kestrio*>(&o);   // whatever the caller's pointer held before
    // The connection test is requested here on purpose, so the empty request list below shows that
    // it was skipped for want of an object.
    open(o, "ACC", nullptr, nullptr, true);
    EXPECT_EQ(o.result, 1);
    EXPECT_EQ(o.err.code, 1);
    EXPECT_STREQ(o.err.text, ">>>Error: Version Object not created for XBP version 'XBP20', application 'R3'");
    EXPECT_TRUE(fake.requests().empty()) << "no connection test without an object";
}

// The request's job mode decides which kind of object is asked of the factory. On a BW account the
// modes IP_RUN_ORG and PC_RUN_ORG give a BW30B, while "ABAP" gives an Xbp2 that still reports the
// BW application. The reverse is refused: mode "BW" on an R3 account fails with the factory's own
// message.
TEST_F(EnvOpenTest, JobModeDecidesBetweenBwAndR3) {
    Keys bw = base_account();
    bw["APP_VERSION"] = "BW 3.<X>";
    accounts({{"BWACC", bw}, {"R3ACC", base_account()}});
    struct Case {
        const char* account;
        const char* mode;   // SAPR3-JOB_MODE of the request
        const char* made;
        const char* app;
    } cases[] = {
        {"BWACC", "IP_RUN_ORG", "BW30B", "BW 3.<X>"},
        {"BWACC", "PC_RUN_ORG", "BW30B", "BW 3.<X>"},
        {"BWACC", "ABAP", "Xbp2", "BW 3.<X>"},
        {"R3ACC", "BW", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", c.mode}};
        Opened o;
        open(o, c.account, req.get());
        if (c.made == nullptr) {
            EXPECT_EQ(o.result, 1);
            EXPECT_STREQ(o.err.text, "Trying to Perform BW operation on R/3 account");
            continue;
        }
        ASSERT_EQ(o.result, 0) << c.mode << ": " << o.err.text;
        // Both sides are reduced to "is it a BW30B", so the "Xbp2" case checks only that no BW30B
        // was made.
        EXPECT_EQ(dynamic_cast<BW30B*>(o.object) != nullptr, std::string(c.made) == "BW30B") << c.mode;
        EXPECT_STREQ(o.object->GetAppVer(), c.app) << c.mode;
    }
    // TUNNEL requests carry the mode in their XML; a job without a mode anywhere counts as R/3.
    RequestAttrs tunnel{{"REQTYPE", "TUNNEL"},
                        {"TEXT", "<REQUEST><BODY><SAPR3-JOB_MODE>ip_run_org</SAPR3-JOB_MODE></BODY></REQUEST>"}};
    Opened t;
    open(t, "BWACC", tunnel.get());
    ASSERT_EQ(t.result, 0) << t.err.text;
    EXPECT_NE(dynamic_cast<BW30B*>(t.object), nullptr);
    // With no SAPR3-JOB_MODE at all, the BW application version of the account gives a BW30B.
    RequestAttrs nomode{{"REQTYPE", "JOB"}};
    nomode.job("0000B", "1");
    Opened n;
    open(n, "BWACC", nomode.get());
    ASSERT_EQ(n.result, 0) << n.err.text;
    EXPECT_NE(dynamic_cast<BW30B*>(n.object), nullptr) << "no mode: the account's application decides";
}

TEST_F(EnvOpenTest, AccountsFileAndSectionNames) {
    accounts({{"ACC", base_account()}});
    // A small-letter name is never found in the file; the container is asked instead.
    fake.script("GetCpDataServerCommand", {ReplyBuilder::general().element("REQUEST_RESULT", "Error: no profile acc")});
    RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
    Opened lower;
    open(lower, "acc", req.get());
    // The message joins the open's own text, the account name and the container's answer, so the
    // cause stays visible to the caller.
    EXPECT_EQ(lower.result, 1);
    EXPECT_STREQ(lower.err.text, "Failed to get connection profile: 'acc', Error: no profile acc");
    ASSERT_EQ(fake.requests().size(), 1u);
    // The name is passed on exactly as the caller spelled it.
    EXPECT_EQ(fake.requests()[0].body, (testsupport::Pairs{{"CP_NAME", "acc"}}));

    // A missing accounts file is a different failure from an unknown section: the message names
    // the file, not the profile.
    std::filesystem::remove(d.path() + "/DATA/sapacc.dat");
    Opened gone;
    open(gone, "ACC", req.get());
    EXPECT_EQ(gone.result, 1);
    EXPECT_STREQ(gone.err.text, "Failed to load account file 'DATA\\sapacc.dat'.");
}

// A failed connection test becomes result 6 only when three things hold together: WAIT_SAP_RECOVER
// is absent, empty or "0", the connection carries IS_CM_ACCT_AVAIL_ENABLED "1", and FD_NUMBER is
// FD.7.0.00 instead of the older FD.6.4. Each case answering 1 breaks one of them. The error code
// 3 from the reply is kept either way.
TEST_F(EnvOpenTest, ConnectionTestAndUnavailability) {
    one_account(base_account());
    d.tables().set("CONFIG", "FD_NUMBER", "FD.7.0.00");
    const std::string kText = "no route\r\nto \"host\"\tnow";
    // Carriage return, line feed and tab each become a dot and each double quote becomes a space.
    // So "\r\n" gives two dots, and the space before the opening quote plus its replacement gives
    // two spaces in front of "host".
    const std::string kRewritten = "no route..to  host .now";
    struct Case {
        const char* label;
        const char* wait;       // WAIT_SAP_RECOVER, nullptr: absent
        const char* enabled;    // IS_CM_ACCT_AVAIL_ENABLED, nullptr: absent
        const char* fd;
        int result;   // the test's own result is 1; its code stays 3
    } cases[] = {
        {"reported unavailable", nullptr, "1", "FD.7.0.00", 6},
        {"wait 0", "0", "1", "FD.7.0.00", 6},
        {"wait empty", "", "1", "FD.7.0.00", 6},
        {"wait set", "30", "1", "FD.7.0.00", 1},
        {"not enabled", nullptr, "0", "FD.7.0.00", 1},
        {"no attribute", nullptr, nullptr, "FD.7.0.00", 1},
        {"old agent", nullptr, "1", "FD.6.4", 1},
    };
    for (const Case& c : cases) {
        // The setting lives in the fixture and survives from one case to the next, so a case
        // without it has to erase it.
        if (c.wait != nullptr)
            d.sap("WAIT_SAP_RECOVER", c.wait);
        else
            d.sap_erase("WAIT_SAP_RECOVER");
        d.tables().set("CONFIG", "FD_NUMBER", c.fd);
        Connection conn;
        if (c.enabled != nullptr)
            conn.add("IS_CM_ACCT_AVAIL_ENABLED", c.enabled);
        // Forgets the requests of the case before, so the count of one below belongs to this open
        // alone and also shows that a failed test is not repeated.
        fake.reset();
        fake.script(kConnectTest, {FakeReply::failure(kText, 3)});
        RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
        Opened o;
        open(o, "ACC", req.get(), &conn.record, true);
        EXPECT_EQ(o.result, c.result) << c.label;
        EXPECT_EQ(o.err.code, 3) << c.label;
        // The text is rewritten only on the way to result 6; with result 1 the caller gets it with
        // its line breaks and quotes.
        EXPECT_EQ(std::string(o.err.text), c.result == 6 ? kRewritten : kText) << c.label;
        ASSERT_EQ(fake.requests().size(), 1u) << c.label;
        EXPECT_EQ(fake.requests()[0].bapi, kConnectTest);
        EXPECT_EQ(fake.requests()[0].destination, "ACC");
    }
    // A passing test keeps the object.
    fake.reset();
    Connection conn{{"IS_CM_ACCT_AVAIL_ENABLED", "1"}};
    RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
    Opened ok;
    open(ok, "ACC", req.get(), &conn.record, true);
    EXPECT_EQ(ok.result, 0) << ok.err.text;
    EXPECT_NE(ok.object, nullptr);
}

// ---- Connection profiles

class EnvProfileTest : public EnvOpenTest {
protected:
    // The accounts file holds only "ACC", so the PROF names of these tests are not found there and
    // have to come through the container. FD_NUMBER is set to the value that allows result 6, so
    // an old agent cannot be the reason for a result 1.
    void SetUp() override {
        one_account(base_account());
        d.tables().set("CONFIG", "FD_NUMBER", "FD.7.0.00");
    }
};

TEST_F(EnvProfileTest, FetchedProfileIsReadAndItsFileNamedInTheConnection) {
    // A cache file has the format of an accounts file. The profile comes second, behind OTHER, to
    // show that its section is found by name and not by position.
    accounts({{"OTHER", base_account()}, {"PROF1", base_account()}}, "cm/SAP/ccp_cache/prof1.cache");
    // The same file as above in the spelling the container uses, with backslashes.
    const std::string cache = "cm\\SAP\\ccp_cache\\prof1.cache";
    fake.script("GetCpDataServerCommand", {ReplyBuilder::general().element("REQUEST_RESULT", cache)});
    fake.script(kConnectTest, {FakeReply::failure("down", 1)});
    // TRACE is there to show that adding the cache file name keeps the attributes the connection
    // already had.
    Connection conn{{"IS_CM_ACCT_AVAIL_ENABLED", "1"}, {"TRACE", "N"}};
    RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
    Opened o;
    open(o, "PROF1", req.get(), &conn.record, true);
    EXPECT_EQ(o.result, 1) << "an account from a cache file is never reported unavailable";
    EXPECT_STREQ(o.err.text, "down");
    // The name is recorded although the connection test failed, so the holder of the connection
    // can still find the file to delete.
    EXPECT_EQ(conn.value("CcpCacheFileName"), cache);
    EXPECT_EQ(conn.value("TRACE"), "N");

    // Found in the cache file, the profile opens; a name the file lacks fails.
    fake.reset();
    fake.script("GetCpDataServerCommand", {ReplyBuilder::general().element("REQUEST_RESULT", cache)});
    Opened ok;
    // Without a connection record there is nowhere to note the file name, and the open has to work
    // all the same.
    open(ok, "PROF1", req.get(), nullptr, true);
    ASSERT_EQ(ok.result, 0) << ok.err.text;
    EXPECT_STREQ(ok.object->GetAccount(), "PROF1");
    Opened missing;
    open(missing, "PROF2", req.get());
    EXPECT_EQ(missing.result, 1);
    EXPECT_EQ("Failed to find account 'PROF2' in file " + cache, missing.err.text);

    // The deletion takes the name exactly as the container gave it and returns nothing, so only
    // the file system shows its effect.
    BE_ENV_delete_ccp_cache(cache.c_str());
    EXPECT_FALSE(d.dir().exists("cm/SAP/ccp_cache/prof1.cache"));
    BE_ENV_delete_ccp_cache(cache.c_str());   // gone already: only traced
}

// The container names the cache file; only a file inside cm\SAP\ccp_cache is ever loaded as an
// accounts file or deleted. Each case names a real accounts file holding the profile: were it
// loaded, the open would succeed.
TEST_F(EnvProfileTest, ACacheFileOutsideTheCacheDirectoryIsNeitherLoadedNorDeleted) {
    accounts({{"PROF1", base_account()}}, "TEMP/evil.cache");
    accounts({{"PROF1", base_account()}}, "cm/SAP/ccp_cache/inside.cache");
    const std::string agent = d.path();
    // The link's own path lies inside the cache directory and only its target lies outside, so a
    // check of the text alone would let it through. The climbing case is similar: it starts with
    // the right directory and leaves it by "..".
    std::filesystem::create_symlink(agent + "/TEMP/evil.cache", agent + "/cm/SAP/ccp_cache/link.cache");
    struct Case {
        const char* label;
        std::string named;
        const char* file;   // the file it reaches, below the agent directory
    } cases[] = {
        {"another directory", "TEMP\\evil.cache", "TEMP/evil.cache"},
        {"climbing out", "cm\\SAP\\ccp_cache\\..\\..\\..\\TEMP\\evil.cache", "TEMP/evil.cache"},
        {"absolute path", agent + "/TEMP/evil.cache", "TEMP/evil.cache"},
        {"link leading out", "cm\\SAP\\ccp_cache\\link.cache", "TEMP/evil.cache"},
        {"the directory itself", "cm\\SAP\\ccp_cache", "cm/SAP/ccp_cache/inside.cache"},
    };
    RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        fake.reset();
        fake.script("GetCpDataServerCommand", {ReplyBuilder::general().element("REQUEST_RESULT", c.named)});
        Connection conn;
        Opened o;
        open(o, "PROF1", req.get(), &conn.record);
        EXPECT_EQ(o.result, 1);
        // The refusal reads like any failed load and shows the name as the container gave it.
        EXPECT_EQ("Failed to load account file '" + c.named + "'.", o.err.text);
        // A refused name must not reach the connection, since the file named there is the one to
        // be deleted later.
        EXPECT_EQ(conn.value("CcpCacheFileName"), "<absent>");
        BE_ENV_delete_ccp_cache(c.named.c_str());
        // For the link this looks at the target outside, not at the link; for the directory it
        // looks at a file within.
        EXPECT_TRUE(d.dir().exists(c.file));
    }
    // The file inside is loaded, and deleted when the connection ends.
    fake.reset();
    fake.script("GetCpDataServerCommand",
                {ReplyBuilder::general().element("REQUEST_RESULT", "cm\\SAP\\ccp_cache\\inside.cache")});
    // The counterpart of the refused cases: the same profile text opens from inside the directory,
    // so the refusals above come from the location and not from the content.
    Opened ok;
    open(ok, "PROF1", req.get());
    ASSERT_EQ(ok.result, 0) << ok.err.text;
    BE_ENV_delete_ccp_cache("cm\\SAP\\ccp_cache\\inside.cache");
    EXPECT_FALSE(d.dir().exists("cm/SAP/ccp_cache/inside.cache"));
    EXPECT_TRUE(d.dir().exists("TEMP/evil.cache"));
}

TEST_F(EnvProfileTest, ContainerAnswersOfTheProfileRequest) {
    // The error case holds "%s" and a bare "%" to show that the container's text is copied and
    // never used as a format. Failures found in an answer carry code 1, while a container that
    // cannot be reached passes on its own code, here 7.
    struct Case {
        const char* label;
        FakeReply reply;
        int code;
        const char* text;
    } cases[] = {
        {"error answer", ReplyBuilder::general().element("REQUEST_RESULT", "Error %s 100% no such profile"), 1,
         "Error %s 100% no such profile"},
        {"no result", ReplyBuilder::general(), 1, "failed to retreive result from container"},
        {"container down", FakeReply::failure("container down", 7), 7, "container down"},
        {"named file missing", ReplyBuilder::general().element("REQUEST_RESULT", "cm\\SAP\\ccp_cache\\none"), 1, ""},
    };
    for (const Case& c : cases) {
        fake.reset();
        fake.script("GetCpDataServerCommand", {c.reply});
        // The buffer starts with "x" so that the comparison with the named path proves it was
        // overwritten.
        char path[512] = "x";
        ULVError err{};
        int rc = getCcpFromUtil("PROFX", path, &err);
        // The one case where the call succeeds: getCcpFromUtil does not look at the file, so a
        // missing one comes to light only when the open loads it.
        if (std::string(c.label) == "named file missing") {
            // The name is handed back as it stands; the open then fails to load it.
            EXPECT_EQ(rc, 0);
            EXPECT_STREQ(path, "cm\\SAP\\ccp_cache\\none");
            Connection conn;
            RequestAttrs req{{"REQTYPE", "JOB"}};
            Opened o;
            open(o, "PROFX", req.get(), &conn.record);
            EXPECT_EQ(o.result, 1);
            EXPECT_STREQ(o.err.text, "Failed to load account file 'cm\\SAP\\ccp_cache\\none'.");
            // The name goes into the connection only after the file has been loaded, so a failed
            // load leaves no trace of it there.
            EXPECT_EQ(conn.value("CcpCacheFileName"), "<absent>");
            continue;
        }
        EXPECT_EQ(rc, 1) << c.label;
        EXPECT_EQ(err.code, c.code) << c.label;
        EXPECT_STREQ(err.text, c.text) << c.label;
    }
}

TEST_F(EnvProfileTest, JobProfileCacheFile) {
    // The name is made of order and run number, the latter without leading zeros: order "0000A"
    // and run "00012" give "0000A_12.cache". The request to the container keeps the run number as
    // "00012".
    const char* cache_rel = "cm/SAP/ccp_cache/0000A_12.cache";
    // CP_DATA holds markup and an ampersand to show that it arrives in the request body unchanged.
    RequestAttrs req{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}, {"CP_DATA", "<p>&x</p>"}};
    req.job("0000A", "00012");

    // Absent: the container is asked to make it and names it.
    fake.script("CreateCacheForCcpJob", {ReplyBuilder::general().element("REQUEST_RESULT", "cm\\SAP\\ccp_cache\\0000A_12.cache")});
    fake.set_default(FakeReply::answer(ReplyBuilder::general().str()));
    {
        // The container writes the file while it answers.
        accounts({{"JOBACC", base_account()}}, cache_rel);
        // Writing and then removing the file leaves the directory in place without the file. The
        // container then names a file that is not there, and the call must fail in spite of the
        // good answer.
        std::filesystem::remove(d.path() + "/" + cache_rel);
    }
    char path[512] = "";
    EXPECT_EQ(BE_ENV_create_ccp_job_cache(req.get(), path), 1) << "named file does not exist";
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].action, "CreateCacheForCcpJob");
    EXPECT_EQ(fake.requests()[0].body,
              (testsupport::Pairs{{"CP_DATA", "<p>&x</p>"}, {"ORDER_NO", "0000A"}, {"RUN_NO", "00012"}}));

    // The container names a file it made: that file is the job's profile.
    accounts({{"JOBACC", base_account()}}, "cm/SAP/ccp_cache/made.cache");
    fake.reset();
    fake.script("CreateCacheForCcpJob", {ReplyBuilder::general().element("REQUEST_RESULT", "cm\\SAP\\ccp_cache\\made.cache")});
    EXPECT_EQ(BE_ENV_create_ccp_job_cache(req.get(), path), 0);
    EXPECT_STREQ(path, "cm\\SAP\\ccp_cache\\made.cache");
    // The job's own cache file is still absent, so this open has to go through the container as
    // well and take the profile from the file it names.
    Opened made;
    open(made, "JOBACC", req.get());
    ASSERT_EQ(made.result, 0) << made.err.text;

    // Present: opened from it without asking anything; the connection is not told to delete it.
    accounts({{"JOBACC", base_account()}}, cache_rel);
    fake.reset();
    Connection conn;
    Opened o;
    open(o, "JOBACC", req.get(), &conn.record);
    ASSERT_EQ(o.result, 0) << o.err.text;
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(conn.value("CcpCacheFileName"), "<absent>");

    // A job whose profile the container cannot make.
    RequestAttrs other{{"REQTYPE", "JOB"}, {"SAPR3-JOB_MODE", "ABAP"}};
    // A new order number, so the cache file written above does not match. The request also lacks
    // CP_DATA, and that element is then left out of the body instead of being sent empty.
    other.job("0000B", "1");
    fake.script("CreateCacheForCcpJob", {FakeReply::failure("no container", 1)});
    Opened f;
    open(f, "JOBACC2", other.get());
    EXPECT_EQ(f.result, 1);
    EXPECT_EQ(f.err.code, 1);
    // The container's "no container" is replaced by the open's own message. One request in all
    // means that a failed job profile is not followed by an ordinary profile request.
    EXPECT_STREQ(f.err.text, "Failed to find connection profile: 'JOBACC2'");
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].body, (testsupport::Pairs{{"ORDER_NO", "0000B"}, {"RUN_NO", "1"}}));
}

// ---- New day, close, the SAP release

// Counts the obsolete-job deletions the new-day work asks of the object.
struct CountingXbp2 : Xbp2 {
    int deletions = 0;
    // Fails on every call, so a new-day result of 0 shows that a failed deletion is counted but
    // not passed up to the caller.
    int BE_ABAP_del_obsolete_jobs(ULVError* err) override {
        ++deletions;
        ULVAPI_UTILS_ErrorSet(err, 1, "SAP says no");
        return 1;
    }
};

TEST_F(EnvOpenTest, NewDayCleansTempWithCaseSensitiveSuffixes) {
    // Two spellings of each suffix: ".sts" and ".DAT" are removed, ".STS" and ".dat" stay. File
    // names in the test directory must therefore be compared case-sensitively.
    for (const char* f : {"TEMP/A.sts", "TEMP/B.DAT", "TEMP/C.dat", "TEMP/D.STS", "TEMP/keep.txt"})
        d.dir().write(f, "x");
    RequestAttrs req{{"REQTYPE", "NEWDAY"}};
    CountingXbp2 object;
    // Set directly because this object does not come from an open, where the flag would follow
    // USE_EXTENDED.
    object.use_extended = 1;
    ULVError err{};
    EXPECT_EQ(BE_ENV_newday_temp_and_obsolete(&object, req.get(), &err), 0);
    EXPECT_EQ(object.deletions, 1);
    EXPECT_FALSE(d.dir().exists("TEMP/A.sts"));
    EXPECT_FALSE(d.dir().exists("TEMP/B.DAT"));
    EXPECT_TRUE(d.dir().exists("TEMP/C.dat"));
    EXPECT_TRUE(d.dir().exists("TEMP/D.STS"));
    EXPECT_TRUE(d.dir().exists("TEMP/keep.txt"));
    // The counter is not reset, so staying at 1 means the second run did not ask for the deletion.
    object.use_extended = 0;
    EXPECT_EQ(BE_ENV_newday_temp_and_obsolete(&object, req.get(), &err), 0);
    EXPECT_EQ(object.deletions, 1) << "only accounts with the maker's function modules";
    Opened o;
    // Handed over to Opened, which closes it on every way out of the test.
    o.object = new Xbp1();

    // The cache cleanup: one request without body elements; its failure leaves err alone.
    fake.reset();
    fake.script("NewDayCleanCcpAccountsCommand", {FakeReply::failure("down", 1)});
    // Starts zeroed, so code 0 and an empty text afterwards show that the failed cleanup wrote
    // nothing into it.
    ULVError untouched{};
    BE_ENV_newday_clean_ccp_cache(o.object, req.get(), &untouched);
    ASSERT_EQ(fake.requests().size(), 1u);
    EXPECT_EQ(fake.requests()[0].action, "NewDayCleanCcpAccountsCommand");
    EXPECT_TRUE(fake.requests()[0].body.empty());
    EXPECT_EQ(untouched.code, 0);
    EXPECT_STREQ(untouched.text, "");

    // Without a temp folder the work still ends quietly; close nulls the pointer.
    std::filesystem::remove_all(d.path() + "/TEMP");
    // The object may be null here. Now that the directory is gone, the result is 1 where the
    // earlier runs gave 0.
    EXPECT_EQ(BE_ENV_newday_temp_and_obsolete(nullptr, req.get(), &err), 1);
    EXPECT_EQ(BE_ENV_close(&o.object, &err), 0);
    EXPECT_EQ(o.object, nullptr);
    // A second close finds the nulled pointer and answers 0 again. The destructor of Opened relies
    // on this when a test has already closed its object.
    EXPECT_EQ(BE_ENV_close(&o.object, &err), 0);
}

// The account is taken from the request's own attribute or, failing that, from the XML in TEXT,
// with its spelling kept. The XML root is "R" here and "REQUEST" in the tunnel test, so its name
// does not matter. A request with neither answers 1.
TEST_F(EnvOpenTest, FindAccountAndChangeSapVersion) {
    char account[65] = "";
    ULVError err{};
    RequestAttrs named{{"SAPR3-ACCOUNT", "XBP20ACC"}};
    EXPECT_EQ(BE_ENV_find_account(named.get(), account, &err), 0);
    EXPECT_STREQ(account, "XBP20ACC");
    RequestAttrs xml{{"TEXT", "<R><BODY><SAPR3-ACCOUNT>Xml1</SAPR3-ACCOUNT></BODY></R>"}};
    EXPECT_EQ(BE_ENV_find_account(xml.get(), account, &err), 0);
    EXPECT_STREQ(account, "Xml1");
    RequestAttrs none{{"REQTYPE", "JOB"}};
    EXPECT_EQ(BE_ENV_find_account(none.get(), account, &err), 1);

    EXPECT_EQ(BE_ENV_change_sap_version("740", "XBP20ACC", &err), 0);
    char value[64] = "";
    // Drops the tables held in memory, so the check below reads what the change really wrote to
    // the file.
    GM_PARAM_subtable_clear();
    ULVLIST_handle_typ sections{};
    // The GM_PARAM calls answer 1 for success, the opposite of the BE_ENV calls around them.
    ASSERT_EQ(GM_PARAM_subtable_load_file(&sections, "DATA\\sapacc.dat"), 1);
    EXPECT_EQ(GM_PARAM_subtable_list_get(&sections, "XBP20ACC", "SAPR3-VERSION", value, sizeof value), 1);
    // The loaded list belongs to this test and has to be released; the value was copied into the
    // local buffer before that.
    GM_PARAM_subtable_list_clear(&sections);
    EXPECT_STREQ(value, "740");
    // Only an existing section can be changed: an unknown account is an error and not a reason to
    // add one.
    EXPECT_EQ(BE_ENV_change_sap_version("740", "NOSUCH", &err), 1);
    EXPECT_STREQ(err.text, "The keyword 'NOSUCH' was not found in 'sapacc'.");
}

}  // namespace
