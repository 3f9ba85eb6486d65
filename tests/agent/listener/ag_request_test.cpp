/*
 * Passes single request records to AG_main_handle_dsect and checks which handler ran, with what
 * result and error text. Recording handlers replace the real ones, so a test sees only the choice
 * made by the dispatcher and the state around the call, such as a held submit mutex or an attached
 * control module. The same fixture serves the checks of the sender's address and host, the server
 * code and the wait before the socket closes. Settings are written to a temporary configuration
 * before the call that reads them, and waits pass on a fake clock.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/os/os_proc.h"
#include "runtime/core/os_diag.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

using agreq::header;
using agreq::record;
using agreq::recorder;

// The handlers and the recorder are process-wide, so each test starts by resetting the one and
// installing the other. The session carries a sender address but has -1 in place of a socket, so
// nothing can really be sent or received on it.
class AgDispatchTest : public ::testing::Test {
protected:
    AgDispatchTest() {
        // JAVA_AR is on because confirmations and the wait before closing depend on it. The wait
        // itself is 0, so only the tests that set another value see the clock move.
        params.set("CONFIG", {{"COMMOPT", "SSL=N"}, {"PROTOCOL_VERSION", "13"}, {"QRNSHOST", "qrnsrv"},
                              {"JAVA_AR", "Y"}, {"WAIT_TIME_BEFORE_SOCKET_CLOSE", "0"}});
        // Clears a result or a ping announcement that an earlier test may have scripted.
        recorder().reset();
        const AG_MAIN_HANDLERS h = agreq::recording_handlers();
        AG_MAIN_set_handlers_for_test(&h);
    }
    ~AgDispatchTest() override { AG_MAIN_set_handlers_for_test(nullptr); }

    // Takes the record over and deletes it after the call, whatever the result, so the caller
    // passes a new one and must not use it again. The error structure is not cleared here: a test
    // that dispatches repeatedly and compares texts has to reset it. ip_refused stands for the
    // outcome of an address check made before the dispatch.
    int dispatch(DSECT_HEADER h, DSECT d, int ip_refused = 0) {
        int rc = AG_main_handle_dsect(&h, &d, &session, &err, ip_refused);
        DSECT_ONE_delete(&d);
        return rc;
    }

    // Must stay ahead of params, which takes its directory from it; members are initialised in the
    // order of their declaration.
    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::ScopedFakeClock clock{1700000000, 0};
    OS_COMM_SESSION session = agreq::session_on(-1, "10.1.2.3");
    ULVError err{};
};

// ---------------------------------------------------------------- the dispatch table

struct DispatchCase {
    // Used as the test name suffix: unique, and only letters, digits or underscores.
    const char* name;
    int type;
    const char* sid;
    const char* mid;
    const char* call;   // "" when no handler is to run
    int rc;
    const char* text;   // error text expected, or ""
};

class AgDispatchTable : public AgDispatchTest, public ::testing::WithParamInterface<DispatchCase> {};

TEST_P(AgDispatchTable, RecordTypeAndSidPickTheHandler) {
    const DispatchCase& c = GetParam();
    EXPECT_EQ(dispatch(header(c.sid, c.mid), record(c.type)), c.rc);
    const std::vector<std::string> calls = recorder().taken();
    if (c.call[0] == '\0') {
        EXPECT_TRUE(calls.empty());
    } else {
        // Stops the test before calls[0] is read from an empty list, and also catches a request
        // that reaches two handlers.
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0], c.call);
    }
    // Compared on success too, so a handled request must leave the text empty.
    EXPECT_STREQ(err.text, c.text);
}

// The sid is looked at before the type: type 2 goes to "general" with sid G and to "dwnsys" with
// sid R, and G is accepted with or without its trailing blank. Type 0 is accepted only as a
// confirmation, with mid C, and then no handler runs; with mid R it is reported as unsupported.
INSTANTIATE_TEST_SUITE_P(
    Types, AgDispatchTable,
    ::testing::Values(DispatchCase{"NewDay", 8, "R ", "R", "newday 0", 1, ""},
                      DispatchCase{"Ping", 9, "R ", "R", "ping", 1, ""},
                      DispatchCase{"OrderUnderTheSubmitMutex", 12, "R ", "R", "submit mutex=held refused=0", 1, ""},
                      DispatchCase{"Track", 16, "R ", "R", "trace", 1, ""},
                      DispatchCase{"Administration", 30, "R ", "R", "admin", 1, ""},
                      DispatchCase{"SidGWithoutTrailingBlank", 17, "G", "R", "general parts=-1", 1, ""},
                      DispatchCase{"SidGBeforeTheTypeTable", 2, "G ", "R", "general parts=-1", 1, ""},
                      DispatchCase{"Download", 2, "R ", "R", "dwnsys", 1, ""},
                      DispatchCase{"OutputHandling", 3, "R ", "R", "syshnd", 1, ""},
                      DispatchCase{"JobScript", 5, "R ", "R", "jcldoc OS/OS", 1, ""},
                      DispatchCase{"Kill", 6, "R ", "R", "killjob", 1, ""},
                      DispatchCase{"ConfirmationOfASubmitIsNotAnswered", 0, "R ", "C", "", 1, ""},
                      DispatchCase{"TypeZeroThatIsNoConfirmation", 0, "R ", "R", "", 2,
                                   "unsupported DSECT type : '0'"},
                      DispatchCase{"Unsupported", 40, "R ", "R", "", 2, "unsupported DSECT type : '40'"}),
    [](const ::testing::TestParamInfo<DispatchCase>& info) { return std::string(info.param.name); });

// The same record succeeds in the table above, where JAVA_AR is Y.
TEST_F(AgDispatchTest, AConfirmationIsUnsupportedWhenTheRouterIsOff) {
    params.set("CONFIG", "JAVA_AR", "N");
    EXPECT_EQ(dispatch(header("R ", "C"), record(0)), 2);
    EXPECT_STREQ(err.text, "unsupported DSECT type : '0'");
}

// The dispatcher must hand on both the handler's number and its text, without replacing them by a
// result of its own.
TEST_F(AgDispatchTest, AFailingHandlerKeepsItsResultAndText) {
    recorder().rc = 5;
    EXPECT_EQ(dispatch(header(), record(16)), 5);
    EXPECT_STREQ(err.text, "trace could not do it");
}

// The first part of the recorded text is the module asked, the second the type named in the
// request. The second try goes to SAP, taken from CM_APPL_TYPE, while the request still says OS.
// Both tries fail, so the failure is what comes back.
TEST_F(AgDispatchTest, AJobScriptIsAskedOfTheDefaultModuleWhenItsOwnFails) {
    params.set("CONFIG", "CM_APPL_TYPE", "SAP");
    recorder().rc = 2;
    EXPECT_EQ(dispatch(header("R ", "R", "qrnsrv", "OS"), record(5)), 2);
    EXPECT_EQ(recorder().taken(), (std::vector<std::string>{"jcldoc OS/OS", "jcldoc SAP/OS"}));
}

// The handler signals that an order follows. Only the ping may be recorded: the dispatcher returns
// instead of fetching the order itself, which it could not do on this session anyway.
TEST_F(AgDispatchTest, PingAnnouncingAnOrderOnThePersistentConnectionLeavesTheOrderToTheListener) {
    params.set("CONFIG", "PERSISTENT_AR_AG_CONNECTION", "Y");
    recorder().submit_after_ping = 1;
    EXPECT_EQ(dispatch(header(), record(9)), 1);
    EXPECT_EQ(recorder().taken(), std::vector<std::string>{"ping"});
}

// Shout and general requests bind the request's control module around the handler.
TEST_F(AgDispatchTest, ShoutAndGeneralRequestsAttachTheirModuleAndDetachAfterwards) {
    testsupport::BindingModule cm;
    // These two keys tell where the library behind the type FAKE is found; a type without them
    // cannot be attached, as the NOSUCH test shows.
    params.set("FAKE", "CM_LIB_NAME", "scripted_cm");
    params.set("FAKE", "CM_DIR", FAKECM_DIR);
    EXPECT_EQ(dispatch(header("R ", "R", "qrnsrv", "FAKE"), record(21, {{"MSG", "hello"}})), 1);
    EXPECT_EQ(dispatch(header("R ", "R", "qrnsrv", "FAKE"), record(26)), 1);
    // The word "connected" is recorded while the handler runs, so the module was attached before
    // the shout handler was called.
    EXPECT_EQ(recorder().taken(), (std::vector<std::string>{"shout connected", "general parts=-1"}));
    const std::string calls = tap.dir().read("FAKECM.calls");
    // The search is case-sensitive, so "Disconnect" cannot satisfy it.
    EXPECT_NE(calls.find("Connect"), std::string::npos);
    EXPECT_NE(calls.find("REQTYPE=SHOUT"), std::string::npos);
    EXPECT_NE(calls.find("REQTYPE=GENERAL"), std::string::npos);
    std::size_t disconnects = 0;
    // Goes on one character after each hit to count them all. Two requests must give two
    // disconnects, one for each attachment.
    for (std::size_t at = calls.find("Disconnect"); at != std::string::npos; at = calls.find("Disconnect", at + 1)) {
        ++disconnects;
    }
    EXPECT_EQ(disconnects, 2u);
}

// The failure has to come before the handler, and its text must name the module so that the
// missing configuration can be found.
TEST_F(AgDispatchTest, AShoutWhoseModuleCannotBeAttachedReachesNoHandler) {
    EXPECT_EQ(dispatch(header("R ", "R", "qrnsrv", "NOSUCH"), record(21)), 2);
    EXPECT_TRUE(recorder().taken().empty());
    EXPECT_NE(std::string(err.text).find("NOSUCH"), std::string::npos);
}

// ---------------------------------------------------------------- senders

TEST_F(AgDispatchTest, ARefusedAddressGetsTheRefusalForPingAndTrackWhileAnOrderGoesOnMarked) {
    // Types 9 and 16 are the ping and the track request; both end with 44 before their handler.
    for (int type : {9, 16}) {
        // Otherwise the text left by the first round would satisfy the comparison in the second.
        err = ULVError{};
        EXPECT_EQ(dispatch(header(), record(type), 1), 44);
        EXPECT_STREQ(err.text,
                     "Connection from IP address 10.1.2.3 is unauthorized for this agent. Please check the value of "
                     "agent parameter AUTHORIZED_QRN_IP in the CONFIG configuration table.");
    }
    EXPECT_EQ(dispatch(header(), record(12), 1), 1);
    // Also proves that the ping and the track request reached no handler. The order's handler gets
    // the refusal as a mark and has to deal with it itself.
    EXPECT_EQ(recorder().taken(), std::vector<std::string>{"submit mutex=held refused=1"});
}

// A request may change the debug level only after its sender has passed both checks. The same
// record is sent three times: refused by address (44), refused by host (2) and accepted (1).
TEST_F(AgDispatchTest, ARefusedRequestAppliesNoDebugRequest) {
    const std::string applied = "Debug dump requested by user using autoedit DBGLVL with value '3'";
    OS_DIAG_set_debug_level(0);
    EXPECT_EQ(dispatch(header(), record(16, {{"%%DBGLVL", "3"}}), 1), 44);
    params.set("CONFIG", "QRNPERMHOSTS", "hostA");
    OS_DIAG_set_debug_level(0);
    EXPECT_EQ(dispatch(header("R ", "R", "hostC"), record(16, {{"%%DBGLVL", "3"}})), 2);
    // Has to stand before the accepted request, which writes this very line.
    EXPECT_FALSE(tap.contains(applied));
    params.set("CONFIG", "QRNPERMHOSTS", "hostA|qrnsrv");
    OS_DIAG_set_debug_level(0);
    EXPECT_EQ(dispatch(header(), record(16, {{"%%DBGLVL", "3"}})), 1);
    EXPECT_TRUE(tap.contains(applied));
    EXPECT_EQ(OS_DIAG_get_debug_level(), 3);
}

TEST_F(AgDispatchTest, ServerHostsAreComparedWithoutCaseAndARefusalNamesTheList) {
    // The blanks around the bar are not part of the names: HOSTA matches the first entry although
    // a blank follows it.
    params.set("CONFIG", "QRNPERMHOSTS", "hostA | hostB");
    params.set("CONFIG", "AGENT_DIR", "C:\\agent");
    params.set("CONFIG", "AGCMNDATA", "7001");
    EXPECT_EQ(dispatch(header("R ", "R", "HOSTA"), record(16)), 1);
    EXPECT_EQ(dispatch(header("R ", "R", "hostC"), record(16)), 2);
    // The code in the error structure is 1 while the dispatcher returns 2; the two are separate
    // values.
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, "Host 'hostC' is not authorized. Please add hostC to authorized servers list (hostA | hostB). "
                           "Agent home: C:\\agent, Server to Agent port: 7001");
    // A single entry for two requests: the refused one never reached the handler.
    EXPECT_EQ(recorder().taken(), std::vector<std::string>{"trace"});
    EXPECT_TRUE(tap.contains("QRN Server host 'hostC' is not authorized to perform this action siid 100001200005"));
}

// Without a list of server hosts only the server named by QRNSHOST and the local host may send
// requests; "*" lets every host in. Said once per process, in the trace and the daily log.
TEST_F(AgDispatchTest, WithoutAHostListOnlyTheServerAndTheLocalHostAreAllowedAndThatIsSaidOnce) {
    // Gives the daily log line a prefix that can be counted at the end of the test.
    params.set("MSGTBL", "0009", "WARNING %s");
    OS_PROC_set_prod_dir(tap.dir().path().c_str());   // where the daily log goes
    OS_DIAG_set_debug_level(0);
    // Earlier tests in this process also run without a host list and may have used up the one
    // message.
    AG_MAIN_reset_hosts_line_for_test();
    const std::string line =
        "key 'QRNPERMHOSTS' not found or empty in table CONFIG. Allowing only the server host 'qrnsrv' and the local host";
    bool cleared = false;
    char own[256] = "";
    ASSERT_EQ(OS_COMM_gethostname(own, sizeof own), 1);
    struct Row {
        const char* perm;   // QRNPERMHOSTS; nullptr: no key
        const char* host;
        int expected;
    };
    // A value of blanks counts as a missing key. Once there is a real list it alone decides, so
    // with "hostA" even the server named by QRNSHOST and the local host are refused. A "*" works
    // at any place in the list, and an empty host name is refused when there is no list.
    const Row rows[] = {
        {nullptr, "anyhost", 2},   {nullptr, "QRNSRV", 1},    {nullptr, "localhost", 1}, {nullptr, "127.0.0.1", 1},
        {nullptr, own, 1},         {nullptr, "", 2},          {"  ", "anyhost", 2},      {"  ", "qrnsrv", 1},
        {"*", "anyhost", 1},       {"hostA|*", "other", 1},   {"hostA", "qrnsrv", 2},    {"hostA", "localhost", 2},
    };
    for (const Row& r : rows) {
        if (r.perm != nullptr) {
            params.set("CONFIG", "QRNPERMHOSTS", r.perm);
        } else {
            params.erase("CONFIG", "QRNPERMHOSTS");
        }
        // Each row starts with a clean error structure.
        err = ULVError{};
        EXPECT_EQ(AG_MAIN_validate_qrnshost(r.host, &err), r.expected) << (r.perm ? r.perm : "<none>") << " " << r.host;
        // Emptying the trace at the first sighting lets the check after the loop find a
        // repetition: several later rows have no list either.
        if (!cleared && tap.contains(line)) {
            tap.clear();
            cleared = true;
        }
    }
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(tap.contains("not found or empty in table"));
    // The last row left "hostA" in the table, so the key is removed again. With no list, the
    // refusal names the QRNSHOST value as the list.
    params.erase("CONFIG", "QRNPERMHOSTS");
    EXPECT_EQ(AG_MAIN_validate_qrnshost("anyhost", &err), 2);
    EXPECT_EQ(std::string(err.text).rfind("Host 'anyhost' is not authorized. Please add anyhost to authorized servers "
                                          "list (qrnsrv). Agent home: ",
                                          0),
              0u)
        << err.text;
    const std::string log = tap.dir().daily_log();
    EXPECT_NE(log.find(line), std::string::npos) << log;
    // First and last position agree only if the prefix does not occur twice; the check above has
    // shown that the line is there.
    EXPECT_EQ(log.find("WARNING "), log.rfind("WARNING ")) << log;
    // The fixture does not undo this setting, so the test has to.
    OS_PROC_set_prod_dir("");
}

// Without SaaS settings the code is the plain host, and the namespace key is present but empty.
// With INSTALL_CATEGORY at NEW and a tenant name, tenant1 and qrnsrv are joined by an underscore.
TEST_F(AgDispatchTest, TheServerCodeIsTheServerHostOrTenantAndServerInSaasMode) {
    DSECT d = record(16);
    AG_MAIN_set_server_code(&d);
    char* value = nullptr;
    ASSERT_EQ(DSECT_ONE_get_key_value(&d, "SERVER_CODE", &value), 1);
    EXPECT_STREQ(value, "qrnsrv");
    ASSERT_EQ(DSECT_ONE_get_key_value(&d, "NAMESPACE_PATH", &value), 1);
    EXPECT_STREQ(value, "");
    DSECT_ONE_delete(&d);
    params.set("CONFIG", "INSTALL_CATEGORY", "NEW");
    params.set("SAASCONF", "SAAS_TENANT_NAME", "tenant1");
    // A null record is accepted: no keys can be written, and the code is read back through
    // AG_MAIN_get_server_code.
    AG_MAIN_set_server_code(nullptr);
    char code[256] = "";
    AG_MAIN_get_server_code(code, sizeof code);
    EXPECT_STREQ(code, "tenant1_qrnsrv");
}

// ---------------------------------------------------------------- waiting before the socket closes

struct WaitCase {
    const char* name;
    const char* setting;   // nullptr: key missing
    // The debug level, which matters here only when the key is missing.
    int level;
    const char* java_ar;
    int seconds;
};

class AgWaitBeforeClose : public AgDispatchTest, public ::testing::WithParamInterface<WaitCase> {};

TEST_P(AgWaitBeforeClose, TheRoutedSocketStaysOpenForTheConfiguredTime) {
    const WaitCase& c = GetParam();
    if (c.setting != nullptr) {
        params.set("CONFIG", "WAIT_TIME_BEFORE_SOCKET_CLOSE", c.setting);
    } else {
        params.erase("CONFIG", "WAIT_TIME_BEFORE_SOCKET_CLOSE");
    }
    params.set("CONFIG", "JAVA_AR", c.java_ar);
    // Held at N in each case, so the result varies only with the setting, the debug level and
    // JAVA_AR.
    params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
    OS_DIAG_set_debug_level(c.level);
    // The clock keeps a running total, so the wait is measured as a difference.
    const std::int64_t before = clock->slept_ms();
    AG_MAIN_wait_before_socket_closed();
    EXPECT_EQ(clock->slept_ms() - before, c.seconds * 1000);
}

// Without the key the wait is 15 seconds at level 0 and 25 at level 3. A configured 100 is cut to
// 60, so 60000 ms are slept. An explicit 0 stays 0 even at level 4, and with JAVA_AR at N a
// configured 30 is ignored.
INSTANTIATE_TEST_SUITE_P(Settings, AgWaitBeforeClose,
                         ::testing::Values(WaitCase{"MissingAtLevelZero", nullptr, 0, "Y", 15},
                                           WaitCase{"MissingGrowsWithTheLevel", nullptr, 3, "Y", 25},
                                           WaitCase{"CappedAtSixty", "100", 0, "Y", 60},
                                           WaitCase{"ZeroWaitsNot", "0", 4, "Y", 0},
                                           WaitCase{"Configured", "7", 0, "Y", 7},
                                           WaitCase{"NeverWhenNotRouted", "30", 0, "N", 0}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) { return std::string(info.param.name); });

// The total reaches 9000 ms after the track request and must stay there: an order or a
// confirmation that waited as well would raise it to 18000.
TEST_F(AgDispatchTest, AnsweredRequestsWaitButOrdersAndConfirmationsDoNot) {
    params.set("CONFIG", "WAIT_TIME_BEFORE_SOCKET_CLOSE", "9");
    EXPECT_EQ(dispatch(header(), record(16)), 1);
    EXPECT_EQ(clock->slept_ms(), 9000);
    EXPECT_EQ(dispatch(header(), record(12)), 1);
    EXPECT_EQ(dispatch(header("R ", "C"), record(0)), 1);
    EXPECT_EQ(clock->slept_ms(), 9000);
}

}  // namespace
