// The configuration manager's requests through the LIST object: the connection actions go to the
// fake container, the others run the script double in CM_DIR, whose output file is the answer,
// read back in 1,000-character chunks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "lists/be_list.h"
#include "runtime/os/os_cluster.h"
#include "runtime/platform/plat_thread.h"
#include "tests/doubles/cm_script_double.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/list_fixture.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "runtime/core/os_diag.h"

namespace {

using sapmodtest::Attrs;
using sapmodtest::list_request;
using testsupport::CmScriptDouble;
using testsupport::FakeReply;
using testsupport::ReplyBuilder;

// Runs configuration manager requests from opening to the last chunk, with a script double and a
// fake container at the far ends. A test scripts the container's replies and the script's output,
// opens a request, and then checks four things: the answer, the request the script saw, the order
// of the container requests, and which exchange files remain. The fixture also records a trace for
// the whole test, so that a test can prove what was not written to it. Replies must be set before
// open, because the exchange is finished when open returns.
constexpr const char* kNetworkPassword = "netPW-7";
// The two passwords differ in length, 7 and 8 characters, which lets the trace line about the
// conversion be told apart from one that names the same length twice.
constexpr const char* kLocalPassword = "L0cal+pw";

// Wraps a body in the declaration and the closing VEXACM tag, both of which an answer must have to
// be accepted. The action in the header is a fixed X, whatever was requested.
std::string answer(const std::string& body) {
    return "<?xml version=\"1.0\" encoding=\"iso-8859-1\"?><VEXACM><HEADER><ACTION>X</ACTION></HEADER><BODY>" + body +
           "</BODY></VEXACM>";
}
const std::string kAccounts =
    answer("<Qrncm_get_accounts_response><Accounts><Account>A1</Account></Accounts></Qrncm_get_accounts_response>");

// The container's plain reply: a single value in REQUEST_RESULT.
FakeReply result(const std::string& value) { return ReplyBuilder::general().element("REQUEST_RESULT", value); }

class CmRequests : public ::testing::Test {
protected:
    CmRequests() {
        ::setenv(OS_AGENT_NAME_ENV, "AGENT_ONE", 1);
        agent.tables().set("CONFIG", "AGENT_DIR", agent.path());
        agent.tables().set("CONFIG", "DBGLVL", "6");   // the level the module's reads of its settings keep
        // The starting point for each test; a parameterized test scripts another type over it
        // before it opens its request.
        encryption("AES");
        // The reply is the same whatever password comes in, so a test has to look at the recorded
        // request to know what was sent for conversion.
        container.script("ConvertPasswordEncryptionCommand", {result(kLocalPassword)});
        container.script("ConvertFilePasswordEncryptionCommand", {result("converted")});
        // Every trace line of the thread, up to level 6, into PROCLOG\cm_tap.log.
        OS_DIAG_open("PROCLOG\\cm_tap.log", "CMTAP");
        // The old level is saved before it is raised, since stop_trace puts it back.
        old_level_ = OS_DIAG_get_debug_level();
        OS_DIAG_set_debug_level(6);
    }
    // Handles are closed first, while the connection and the trace still exist. The flag keeps the
    // trace from being ended twice when the test has already called stop_trace.
    ~CmRequests() override {
        for (list_handle* h : opened) ULVAPI_LIST_DATA_CLOSE(&conn, h, nullptr, &err);
        if (tracing_) stop_trace();
        ::unsetenv(OS_AGENT_NAME_ENV);
    }
    // Ends the trace and gives what it holds.
    std::string stop_trace() {
        // The trace is closed before its file is read.
        OS_DIAG_close();
        OS_DIAG_set_debug_level(old_level_);
        tracing_ = false;
        return agent.dir().read("PROCLOG/cm_tap.log");
    }

    void encryption(const std::string& type) { container.script("GetAgentEncryptionCommand", {result(type)}); }

    int open(const std::string& xml) {
        Attrs in{{"TEXT", xml}};
        // Handle and error are reset so that a second open in the same test cannot pass on what
        // the first one left. Only a successful open is entered in opened, which the destructor
        // closes.
        handle = nullptr;
        err = ULVError{};
        int rc = ULVAPI_LIST_DATA_OPEN(&conn, &handle, in.get(), &err);
        if (rc == 0) opened.push_back(handle);
        return rc;
    }
    // The whole response as the host reads it, chunk by chunk.
    std::string read_all(std::vector<int>* codes = nullptr) {
        std::string all;
        Attrs in;
        // The bound ends the loop even if the end code does not come.
        for (int i = 0; i < 1000; ++i) {
            // Room for a chunk of 1,000 characters and its terminator.
            sapmodtest::TextOut out(1001);
            int rc = ULVAPI_LIST_DATA_READ(&conn, handle, in.get(), out.get(), &err);
            if (codes != nullptr) codes->push_back(rc);
            // The text is added before the code is checked, because the last chunk arrives
            // together with code 2.
            all += out.text();
            if (rc != 0) break;
        }
        return all;
    }
    std::string file_of(const std::string& action, bool response) const {
        // The thread id is part of the name, so this finds the files only when the request ran on
        // the calling thread. Thread 12, for example, gives PROCLOG/ACTION_12.xml for the request
        // and PROCLOG/ACTION_response_12.xml for the response.
        return "PROCLOG/" + action + (response ? "_response_" : "_") + std::to_string(plat::thread_id()) + ".xml";
    }
    // The exchange files in the agent's PROCLOG (where the module's traces are too).
    std::vector<std::string> proclog() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(agent.path() + "/PROCLOG")) {
            const std::string name = e.path().filename().string();
            // Exchange files begin with their action, so the prefix picks them out and leaves out
            // cm_tap.log.
            if (name.rfind("QRN", 0) == 0) names.push_back(name);
        }
        return names;
    }
    std::vector<std::string> container_keys() const {
        // Kept in the order of arrival, which the tests compare as well.
        std::vector<std::string> keys;
        for (const auto& r : container.requests()) keys.push_back(r.key());
        return keys;
    }

    // Must stay ahead of script, whose initializer uses the agent's path: members are built in the
    // order they are declared.
    testsupport::SapAgentDir agent;
    testsupport::FakeContainer container;
    CmScriptDouble script{agent.path() + "/cm/SAP/bin", agent.path() + "/script_records"};
    BeConnection conn{};   // no version object: none is needed
    ULVError err{};
    list_handle* handle = nullptr;
    std::vector<list_handle*> opened;
    int old_level_ = 0;
    bool tracing_ = true;
};

// ---- The script road

TEST_F(CmRequests, TheScriptGetsItsArgumentsAndItsNoiseIsCutFromTheAnswer) {
    const std::string action = "QRNCM_GET_CONFIG_REQUEST";
    const std::string request = list_request(action, {{"Key", "value"}});
    script.answer(answer("<Config>" + std::string(2500, 'c') + "</Config>"), 3);   // exit 3 is no failure
    ASSERT_EQ(open(request), 0) << err.text;
    // The script gets the full path of the request file and the agent name, which comes from the
    // environment variable set in the constructor.
    EXPECT_EQ(script.arguments(),
              (std::vector<std::string>{"cm/SAP/bin/deravizadaduzovi.bat", agent.path() + "/" + file_of(action, false),
                                        "AGENT_ONE"}));
    EXPECT_EQ(script.request(), request);
    std::vector<int> codes;
    EXPECT_EQ(read_all(&codes), answer("<Config>" + std::string(2500, 'c') + "</Config>"));
    // The answer has 2,625 characters: 2,500 of filler, 17 for the Config tags and 108 for the
    // wrapper. It is read as 1,000, 1,000 and 625, and only the last read answers 2.
    EXPECT_EQ(codes, (std::vector<int>{0, 0, 2}));
    // Both output streams went to the one response file, which stays with the request file.
    EXPECT_EQ(agent.dir().read(file_of(action, true)),
              std::string(CmScriptDouble::kNoiseBefore) + CmScriptDouble::kNoiseError +
                  answer("<Config>" + std::string(2500, 'c') + "</Config>") + CmScriptDouble::kNoiseAfter);
    EXPECT_EQ(agent.dir().read(file_of(action, false)), request);
    EXPECT_EQ(script.request_mode(), "600");
    EXPECT_EQ(script.response_mode(), "600");
    // An action that is not about accounts asks for no encryption type and converts nothing.
    EXPECT_EQ(container_keys(), std::vector<std::string>{"ContainerStatus"});
}

TEST_F(CmRequests, AnAddedAccountCarriesTheLocalPasswordAndLeavesNoFileNorTrace) {
    const std::string action = "QRNCM_ADD_ACCOUNT_REQUEST";
    script.answer(answer("<Result>OK</Result>"));
    // The password stands in the request twice, once in its own element and once inside a note.
    // Both places must hold the local password when the script reads the file.
    ASSERT_EQ(open(list_request(action, {{"SAPR3-PASSWD", kNetworkPassword},
                                         {"Note", std::string("again ") + kNetworkPassword}})),
              0)
        << err.text;
    EXPECT_EQ(script.request(),
              list_request(action, {{"SAPR3-PASSWD", kLocalPassword}, {"Note", std::string("again ") + kLocalPassword}}));
    EXPECT_EQ(script.request_mode(), "600");
    EXPECT_EQ(script.response_mode(), "600");
    // Checked before the answer is read: the files are already gone by then, so the chunks cannot
    // come from them.
    EXPECT_TRUE(proclog().empty());
    EXPECT_EQ(read_all(), answer("<Result>OK</Result>"));
    EXPECT_EQ(container_keys(), (std::vector<std::string>{"GetAgentEncryptionCommand", "ConvertPasswordEncryptionCommand",
                                                          "ContainerStatus", "UPDATE_ACCOUNTS"}));
    // The second request, after the one for the encryption type.
    const auto convert = container.requests()[1];
    EXPECT_EQ(convert.body, (testsupport::Pairs{{"PASSWD", kNetworkPassword}, {"CONVERSION_TYPE", "AES_NETWORK_2_LOCAL"}}));
    const std::string trace = stop_trace();
    // This line must be found first. It shows that the trace did record the exchange, without
    // which the three absences below would prove nothing.
    EXPECT_NE(trace.find("password of 7 characters converted to 8"), std::string::npos) << trace;
    EXPECT_EQ(trace.find(kNetworkPassword), std::string::npos) << trace;
    EXPECT_EQ(trace.find(kLocalPassword), std::string::npos) << trace;
    EXPECT_EQ(trace.find("<Result>"), std::string::npos) << trace;
}

struct AccountActionCase {
    const char* name;
    const char* action;
    // The type the container reports; in these cases only AES leads to a conversion.
    const char* encryption;
    bool converted;       // the password was replaced
    bool updates;         // UPDATE_ACCOUNTS follows
};

class CmAccountActions : public CmRequests, public ::testing::WithParamInterface<AccountActionCase> {};

// Conversion and refresh are independent. Validating converts the password but changes no account,
// so UPDATE_ACCOUNTS stays out; adding under another encryption type sends the request on
// unchanged and still refreshes. The exchange files are deleted in each case.
TEST_P(CmAccountActions, ConvertWithAesAndRefreshTheAccountsAfterAddAndUpdate) {
    const AccountActionCase& c = GetParam();
    encryption(c.encryption);
    script.answer(answer("<Result>OK</Result>"));
    const std::string request = list_request(c.action, {{"SAPR3-PASSWD", kNetworkPassword}});
    ASSERT_EQ(open(request), 0) << err.text;
    EXPECT_EQ(script.request(),
              c.converted ? list_request(c.action, {{"SAPR3-PASSWD", kLocalPassword}}) : request);
    // The expected order: the conversion has to come before the script run, and the refresh is the
    // last request.
    std::vector<std::string> keys = {"GetAgentEncryptionCommand"};
    if (c.converted) keys.push_back("ConvertPasswordEncryptionCommand");
    keys.push_back("ContainerStatus");
    if (c.updates) keys.push_back("UPDATE_ACCOUNTS");
    EXPECT_EQ(container_keys(), keys);
    EXPECT_TRUE(proclog().empty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CmAccountActions,
    ::testing::Values(AccountActionCase{"AddWithAes", "QRNCM_ADD_ACCOUNT_REQUEST", "AES", true, true},
                      AccountActionCase{"UpdateWithAes", "QRNCM_UPDATE_ACCOUNT_REQUEST", "AES", true, true},
                      AccountActionCase{"ValidateWithAes", "QRNCM_VALIDATE_ACCOUNT_REQUEST", "AES", true, false},
                      AccountActionCase{"AddWithoutAes", "QRNCM_ADD_ACCOUNT_REQUEST", "BLOWFISH", false, true}),
    [](const auto& info) { return std::string(info.param.name); });

struct AccountsListCase {
    const char* name;
    std::string response;
    const char* encryption;
    int code;
    std::string expected;   // the answer, or the error text
};

class CmAccountsList : public CmRequests, public ::testing::WithParamInterface<AccountsListCase> {};

// The encryption type is added as SecureAlg behind the accounts. The conversion request is checked
// for the failing case too, since the file is converted and deleted even when the answer is then
// rejected.
TEST_P(CmAccountsList, GainsTheEncryptionAlgorithm) {
    const AccountsListCase& c = GetParam();
    encryption(c.encryption);
    script.answer(c.response);
    const std::string action = "QRNCM_GET_ACCOUNTS_REQUEST";
    ASSERT_EQ(open(list_request(action, {})), c.code) << err.text;
    if (c.code == 0) {
        EXPECT_EQ(read_all(), c.expected);
    } else {
        EXPECT_EQ(err.text, c.expected);
        EXPECT_EQ(handle, nullptr);
    }
    // The container converts the passwords of the response file, which is deleted afterwards.
    ASSERT_GE(container.requests().size(), 2u);
    const auto convert = container.requests()[1];
    EXPECT_EQ(convert.key(), "ConvertFilePasswordEncryptionCommand");
    ASSERT_EQ(convert.body.size(), 1u);
    // The container receives the path with backslashes and a lower-case proclog, unlike the path
    // given to the script.
    EXPECT_EQ(convert.body[0].second, agent.path() + "\\proclog\\" + action + "_response_" +
                                          std::to_string(plat::thread_id()) + ".xml");
    EXPECT_TRUE(proclog().empty());
}

// The self-closing response is opened up and gains an empty Accounts element ahead of SecureAlg.
// Its type A<&> shows that the value is escaped when it is inserted. An answer with neither form
// fails with code 1.
INSTANTIATE_TEST_SUITE_P(
    Forms, CmAccountsList,
    ::testing::Values(
        AccountsListCase{"WithAccounts", kAccounts, "AES", 0,
                         answer("<Qrncm_get_accounts_response><Accounts><Account>A1</Account></Accounts>"
                                "<SecureAlg>AES</SecureAlg></Qrncm_get_accounts_response>")},
        AccountsListCase{"Empty", answer("<Qrncm_get_accounts_response/>"), "A<&>", 0,
                         answer("<Qrncm_get_accounts_response><Accounts/><SecureAlg>A&lt;&amp;&gt;</SecureAlg>"
                                "</Qrncm_get_accounts_response>")},
        AccountsListCase{"NeitherForm", answer("<Other/>"), "AES", 1,
                         "QRNCM_GET_ACCOUNTS_REQUEST response is not valid: no Qrncm_get_accounts_response."}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- Bad answers and bad actions

struct BadAnswerCase {
    const char* name;
    const char* action;
    std::string response;
    std::string text;
};

class CmBadAnswers : public CmRequests, public ::testing::WithParamInterface<BadAnswerCase> {};

// These answers reach the module although the script itself ran, so the failure comes from reading
// the output; open still leaves no handle.
TEST_P(CmBadAnswers, FailWithTheirText) {
    script.answer(GetParam().response);
    EXPECT_EQ(open(list_request(GetParam().action, {})), 1);
    EXPECT_EQ(err.text, GetParam().text);
    EXPECT_EQ(handle, nullptr);
}

// The text of an Error element becomes the error message in upper case, also for the accounts
// list, where it takes precedence over the missing accounts element. The other four cases lack the
// declaration, the closing tag, or both, or have them in the wrong order, and share one message.
INSTANTIATE_TEST_SUITE_P(
    Cases, CmBadAnswers,
    ::testing::Values(
        BadAnswerCase{"ErrorElementUpperCased", "QRNCM_GET_CONFIG_REQUEST", answer("<Error>Account is locked</Error>"),
                      "ACCOUNT IS LOCKED"},
        BadAnswerCase{"ErrorOfTheAccountsList", "QRNCM_GET_ACCOUNTS_REQUEST", answer("<Error>no file</Error>"),
                      "NO FILE"},
        BadAnswerCase{"NoDeclaration", "QRNCM_GET_CONFIG_REQUEST", "<VEXACM><BODY/></VEXACM>",
                      "Invalid response from the configuration manager script."},
        BadAnswerCase{"NoEnd", "QRNCM_GET_CONFIG_REQUEST", "<?xml version=\"1.0\"?><VEXACM><BODY/>",
                      "Invalid response from the configuration manager script."},
        BadAnswerCase{"EndBeforeTheDeclaration", "QRNCM_GET_CONFIG_REQUEST", "</VEXACM><?xml version=\"1.0\"?>",
                      "Invalid response from the configuration manager script."},
        BadAnswerCase{"NothingPrinted", "QRNCM_GET_CONFIG_REQUEST", "",
                      "Invalid response from the configuration manager script."}),
    [](const auto& info) { return std::string(info.param.name); });

class CmHostileActions : public CmRequests, public ::testing::WithParamInterface<const char*> {};

// The action becomes part of the exchange file names, so one holding blanks, quotes, separators or
// similar characters is refused first. No script run, no file and no container request may have
// happened by then.
TEST_P(CmHostileActions, AreRefusedBeforeAnyFileOrProcess) {
    const std::string action = GetParam();
    std::string xml_action;
    // An ampersand has to be escaped to keep the request well-formed XML; the parser turns it
    // back, and the message shows it plain.
    for (char c : action) xml_action += c == '&' ? std::string("&amp;") : std::string(1, c);
    EXPECT_EQ(open(list_request(xml_action, {})), 1);
    std::string upper = action;
    // The message quotes the action in upper case, so qrncm_a;rm is reported as QRNCM_A;RM. The
    // cast to unsigned char matters because toupper is undefined for negative values other than
    // EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(err.text, "Value '" + upper + "' is not valid for key 'ACTION'.");
    EXPECT_EQ(script.runs(), 0);
    EXPECT_TRUE(proclog().empty());
    EXPECT_TRUE(container.requests().empty());
}

// The cases are named by index because their values contain characters a test name may not have.
INSTANTIATE_TEST_SUITE_P(Cases, CmHostileActions,
                         ::testing::Values("QRNCM_A&B", "QRNCM_..\\X", "QRNCM_A B", "QRNCM_A\"B", "QRNCM_../X",
                                           "qrncm_a;rm"),
                         [](const auto& info) { return "Case" + std::to_string(info.index); });

TEST_F(CmRequests, WithoutTheScriptNothingIsAnswered) {
    // Takes away the script the fixture has put in place. The request must fail and still leave no
    // exchange file.
    std::filesystem::remove(agent.path() + "/cm/SAP/bin/deravizadaduzovi.bat");
    EXPECT_EQ(open(list_request("QRNCM_GET_ACCOUNTS_REQUEST", {})), 1);
    EXPECT_STREQ(err.text, "Failed to run the configuration manager script.");
    EXPECT_TRUE(proclog().empty());
}

// ---- Connection actions

TEST_F(CmRequests, ConnectionActionsGoToTheContainerForTheAccount) {
    // The reply carries eight characters before the first tag and three behind the last; only the
    // XML between them is delivered.
    container.script("QRNSAP_GET_PROFILES_REQUEST",
                     {ReplyBuilder::general().element("Message", "12345678<Profiles><P>1</P></Profiles>xyz")});
    const std::string request = list_request("QRNSAP_GET_PROFILES_REQUEST", {{"AccountName", "XBP20ACC"}});
    ASSERT_EQ(open(request), 0) << err.text;
    EXPECT_EQ(read_all(), "<Profiles><P>1</P></Profiles>");
    ASSERT_EQ(container.requests().size(), 1u);
    EXPECT_EQ(container.requests()[0].destination, "XBP20ACC");
    EXPECT_EQ(script.runs(), 0);

    // Without an AccountName there is no destination, so the request ends before the container is
    // asked: the count stays at the one request from above.
    EXPECT_EQ(open(list_request("QRNSAP_GET_PROFILES_REQUEST", {{"Other", "x"}})), 1);
    EXPECT_STREQ(err.text, "Failed to get account name.");
    EXPECT_EQ(container.requests().size(), 1u);
    EXPECT_EQ(script.runs(), 0);
}

TEST(CmActionKinds, NineNeedTheConnection) {
    for (const char* action :
         {"QRNSAP_GET_PROFILES_REQUEST", "QRNSAP_ACTIVATE_PROFILE_REQUEST", "QRNSAP_GET_EW_EVENTS_NAMES_REQUEST",
          "QRNSAP_GET_PROFILE_CRITERIA_REQUEST", "QRNSAP_CREATE_PROFILE_REQUEST", "QRNSAP_DELETE_PROFILE_REQUEST",
          "QRNSAP_GET_SAP_CALENDARS_REQUEST", "QRNSAP_IMPORT_SAP_CALENDAR_REQUEST", "QRNSAP_SET_PROFILE_REQUEST"})
        EXPECT_EQ(check_if_zelcon_action_need_connection(action), 1) << action;
    // The comparison is exact: a listed name in lower case does not count, and neither does
    // another action with the same prefix.
    for (const char* action : {"QRNSAP_OTHER_REQUEST", "QRNCM_GET_ACCOUNTS_REQUEST", "qrnsap_get_profiles_request"})
        EXPECT_EQ(check_if_zelcon_action_need_connection(action), 0) << action;
}

// ---- The post-installation answer

TEST(CmPostInstall, AnswerReplacesTheBodyOfTheRequest) {
    const std::string request = "<?xml version=\"1.0\"?><VEXACM><HEADER><ACTION>A</ACTION></HEADER><BODY><X>1</X>"
                                "</BODY></VEXACM>";
    // The error text decides whether there is an answer at all. The two calls at the end, one with
    // an ordinary text and one with null, give a null pointer.
    char* answer_text = BE_LIST_handle_post_install_error("error: file not found here", request.c_str());
    ASSERT_NE(answer_text, nullptr);
    // Ten tabs stand before and after the Error element; the old body, X, is gone while the
    // declaration and header are kept.
    const std::string tabs(10, '\t');
    EXPECT_EQ(std::string(answer_text),
              "<?xml version=\"1.0\"?><VEXACM><HEADER><ACTION>A</ACTION></HEADER><BODY>" + tabs +
                  "<Error><Code>SAP7024</Code><Message>It looks like a post installation step was not performed.\n"
                  "To correct this, logon to the Agent account in a new session, and restart Agent.</Message>"
                  "<Source>Kestrio</Source><Severity>E</Severity><ExtendedMessage></ExtendedMessage></Error>" +
                  tabs + "</BODY></VEXACM>");
    // The answer belongs to the caller, who releases it with free.
    std::free(answer_text);
    EXPECT_EQ(BE_LIST_handle_post_install_error("all went well", request.c_str()), nullptr);
    EXPECT_EQ(BE_LIST_handle_post_install_error(nullptr, request.c_str()), nullptr);
}

}  // namespace
