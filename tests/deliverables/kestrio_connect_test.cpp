// ULVAPI_Connect and ULVAPI_Disconnect as the agent host drives them: the library loaded with
// dlopen, the host's own connection records and request lists, the container double on TCP.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "objects/kestrio.h"
#include "runtime/core/ulvapi_attr.h"
#include "tests/doubles/container_double.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/fresh_process.h"

namespace {

using testsupport::ContainerReply;
using testsupport::HostConnection;
using testsupport::KestrioHost;
using testsupport::RequestAttrs;

// The fixture scripts an answer for this key and connect_tests() counts the requests that carry
// it, so the count tells how many connection tests reached the container double.
constexpr const char* kConnectTest = "VIRTUAL_BAPI_FOR_CONNECT_TEST";
using AccountFn = const char* (*)(const void*);   // Kestrio::GetAccount() const

// The host holds the class's declaration but not its type information, which stays inside the
// module: the dynamic type check of the sanitizer cannot run on these calls.
__attribute__((no_sanitize("vptr"))) int job_status_through_table(void* object, const char* account, char* status,
                                                                   ULVError* err) {
    // The slot is a plain void pointer, so the cast holds only for an object that Connect stored
    // there. The job count 12345678 is fixed here, and the caller looks for it again in the
    // request that the double received.
    return static_cast<Kestrio*>(object)->BE_ABAP_extractor_job_status_get(account, "JOB", "12345678", status, err);
}
// Deletes the object without going through Disconnect. The connection still holds the old pointer
// afterwards, so the caller has to clear UserData itself.
__attribute__((no_sanitize("vptr"))) void host_deletes(void* object) { delete static_cast<Kestrio*>(object); }

// Sets up an agent directory, a container double and the loaded library, in that order. Members
// are destroyed in reverse order of declaration, so the library host goes first, then the double,
// and the directory that both use goes last.
class KestrioConnectHost : public ::testing::Test {
protected:
    // dbl is built from agent.path(), which works because agent is declared before it; swapping
    // the two declarations would read a member that is not yet constructed.
    KestrioConnectHost() : dbl(agent.path()) {
        agent.tables().set("CONFIG", "DBGLVL", "5");
        // The double knows its port before it listens, so the configuration naming that port can
        // be written first and is in place when the library is loaded below.
        agent.dir().write("cm/SAP/data/QRNSAP_container_conf.xml",
                          "<Configuration><Port>" + std::to_string(dbl.port()) +
                              "</Port><RecoveryMaxRetry>3</RecoveryMaxRetry><RecoveryRetrySleepTime>0"
                              "</RecoveryRetrySleepTime></Configuration>\n");
        // The answer is scripted before listen(), so no request can arrive while the double has
        // nothing to say to it.
        dbl.script(kConnectTest, {ok(testsupport::BapiReplyBuilder(kConnectTest).str())});
        dbl.listen();
        // The host is held by pointer so that loading can wait until here, after the configuration
        // is written and the double listens.
        host = std::make_unique<KestrioHost>(KESTRIO_LIB_PATH);
    }
    static ContainerReply ok(const std::string& text) { return {ContainerReply::kAnswer, text, 0, true}; }

    // Drives Connect with the fixture's shared err, which is not cleared here. A test that checks
    // err after an earlier failure has to assign a fresh ULVError first, or it may read the old
    // code and text.
    int connect(HostConnection& conn, RequestAttrs& request) {
        return host->methods().Connect(nullptr, conn.get(), request.get(), &err);
    }
    // Counts over all requests the double has recorded so far, adding one for each comparison that
    // is true. It is a running total for the test, not the number for the latest connect.
    int connect_tests() const {
        int n = 0;
        for (const auto& r : dbl.requests()) n += r.key() == kConnectTest;
        return n;
    }
    // Reads the files at the moment of the call, so it belongs after the requests whose traces a
    // test looks for.
    std::string traces() { return testsupport::read_trace_files(agent.path()); }

    testsupport::SapAgentDir agent;
    testsupport::ContainerDouble dbl;
    std::unique_ptr<KestrioHost> host;
    ULVError err{};
};

// Follows one object from Connect to its deletion by the host: the account is read through an
// exported function, the job status through the object's table, and the traces are then searched
// for the password.
TEST_F(KestrioConnectHost, TheObjectCrossesToTheHostAnswersThroughItsTableAndIsDeletedByTheHost) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    // The name is the mangled form of a const member function. Called through a plain function
    // pointer, it takes the object as its first argument, which is how this platform's C++ ABI
    // passes it.
    auto account = host->fn<AccountFn>("_ZNK7Kestrio10GetAccountEv");
    ASSERT_NE(account, nullptr);
    HostConnection conn;
    RequestAttrs request{{"REQTYPE", "SUBMIT"},
                         {"SAPR3-JOB_MODE", "ABAP"},
                         {"SAPR3-ACCOUNT", "XBP20ACC"},
                         {"SAPR3-PASSWD", "s3cr3t!"}};
    ASSERT_EQ(connect(conn, request), 0) << err.text;
    ASSERT_NE(conn.get()->UserData, nullptr);
    EXPECT_EQ(connect_tests(), 1);
    void* object = conn.get()->UserData;
    EXPECT_STREQ(account(object), "XBP20ACC");
    // Room for one status letter and the terminating null, which is what the scripted answer "R"
    // needs.
    char status[2] = "";
    ULVError e{};
    // The class's answer comes from the module, through the object's table: the status read is
    // sent to the account the caller names.
    dbl.script("BAPI_XBP_JOB_STATUS_GET",
               {ok(testsupport::BapiReplyBuilder("BAPI_XBP_JOB_STATUS_GET")
                       .param("STATUS", "R")
                       .collection("RETURN", {{"TYPE", "S"}, {"ID", "XM"}, {"NUMBER", "000"}, {"MESSAGE", ""}})
                       .str())});
    // The object was opened for XBP20ACC, but the call names XBP30ACC. The destination check below
    // can therefore tell the caller's argument from the object's own account.
    EXPECT_EQ(job_status_through_table(object, "XBP30ACC", status, &e), 0) << e.text;
    EXPECT_STREQ(status, "R");
    int reads = 0;
    for (const auto& r : dbl.requests()) {
        if (r.key() != "BAPI_XBP_JOB_STATUS_GET") continue;
        ++reads;
        EXPECT_EQ(r.destination, "XBP30ACC");
        EXPECT_EQ(r.params.at("JOBCOUNT"), "12345678");
    }
    EXPECT_EQ(reads, 1);
    host_deletes(object);
    conn.get()->UserData = nullptr;

    // The request was traced through the privacy decision.
    std::string text = traces();
    // Finding the account keyword shows that the request was traced at all; without it, the
    // missing password two lines down would prove nothing.
    EXPECT_NE(text.find("SAPR3-ACCOUNT"), std::string::npos);
    EXPECT_NE(text.find("Private Data"), std::string::npos);
    EXPECT_EQ(text.find("s3cr3t!"), std::string::npos);
    // The first request named the process's trace files; the thread writes under "KESTRIO".
    bool kestrio_file = false;
    // With a start position of 0, rfind can match only at the beginning, so this is a prefix test:
    // a name that merely contains KESTRIO_ further on does not count.
    for (const auto& f : testsupport::trace_file_names(agent.path())) kestrio_file |= f.rfind("KESTRIO_", 0) == 0;
    EXPECT_TRUE(kestrio_file);
}

// Each case offers the account from one source, and the object's own account shows which source
// was used. Both status requests name no account, only an order and run number.
TEST_F(KestrioConnectHost, TheAccountComesFromTheRequestItsTextThePROCIDFileOrTheBackup) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    auto account = host->fn<AccountFn>("_ZNK7Kestrio10GetAccountEv");
    // Run number 10 appears as A in this file name and as 0a in the backup's. Order 0000A is thus
    // found here as 0000A_A.DAT, while 0000B has no such file and is answered from
    // BACKUP/0000B_0a.dsect.
    agent.dir().write("PROCID/0000A_A.DAT", "SAPR3-ACCOUNT  XBP30ACC\n");
    agent.dir().write("BACKUP/0000B_0a.dsect", "%%SAPR3-ACCOUNT  XBP10ACC\n");
    struct Case {
        std::vector<std::pair<std::string, std::string>> attrs;
        const char* account;
    };
    const Case cases[] = {
        {{{"REQTYPE", "SUBMIT"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "XBP20ACC"}}, "XBP20ACC"},
        {{{"TEXT", "<REQ><BODY><ACTION>GET_JOB</ACTION><SAPR3-ACCOUNT>XBP30ACC</SAPR3-ACCOUNT></BODY></REQ>"}},
         "XBP30ACC"},
        {{{"REQTYPE", "STATUS"}, {"SAPR3-JOB_MODE", "ABAP"}, {"ORDERNO", "0000A"}, {"RUNNO", "10"}}, "XBP30ACC"},
        {{{"REQTYPE", "STATUS"}, {"SAPR3-JOB_MODE", "ABAP"}, {"ORDERNO", "0000B"}, {"RUNNO", "10"}}, "XBP10ACC"},
        // A tracking request on the host's new-day pass connects at once.
        {{{"REQTYPE", "TRACK"}, {"SYSKEEPDAYS", "3"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "XBP20ACC"}},
         "XBP20ACC"},
    };
    for (const Case& c : cases) {
        HostConnection conn;
        RequestAttrs request;
        for (const auto& [n, v] : c.attrs) request.add(n, v);
        ASSERT_EQ(connect(conn, request), 0) << c.account << ": " << err.text;
        ASSERT_NE(conn.get()->UserData, nullptr);
        EXPECT_STREQ(account(conn.get()->UserData), c.account);
        // Disconnect both ends the object and empties the slot, so no delete by the host may
        // follow it.
        EXPECT_EQ(host->methods().Disconnect(conn.get(), &err), 0);
        EXPECT_EQ(conn.get()->UserData, nullptr);
    }
}

// Covers requests that open no session, whether they succeed or are refused. In each case the slot
// stays null and the error record stays untouched.
TEST_F(KestrioConnectHost, RequestsWithoutAConnectionLeaveTheSlotEmpty) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    struct Case {
        std::vector<std::pair<std::string, std::string>> attrs;
        int rc;
    };
    // TRACK here carries no SYSKEEPDAYS and opens nothing, unlike the TRACK request with
    // SYSKEEPDAYS 3 in the test above. The first DWNSYS lacks its order number and returns 1; the
    // second has it and returns 0.
    const Case cases[] = {
        {{{"REQTYPE", "EVENT"}, {"SAPR3-ACCOUNT", "XBP20ACC"}}, 0},
        {{{"REQTYPE", "TRACK"}, {"SAPR3-ACCOUNT", "XBP20ACC"}}, 0},
        {{{"SAPR3-ACTION", "GETACCOUNTSLIST"}}, 0},
        {{{"SAPR3-ACTION", "CHECK_ACCOUNT"}, {"SAPR3-ACCOUNT", "XBP20ACC"}}, 0},
        {{{"REQTYPE", "DWNSYS"}, {"RUNNO", "10"}}, 1},
        // The job has ended: no PROCID file, no connection.
        {{{"REQTYPE", "DWNSYS"}, {"ORDERNO", "0000C"}, {"RUNNO", "10"}}, 0},
    };
    for (const Case& c : cases) {
        HostConnection conn;
        conn.get()->UserData = nullptr;
        RequestAttrs request;
        for (const auto& [n, v] : c.attrs) request.add(n, v);
        err = ULVError{};
        EXPECT_EQ(connect(conn, request), c.rc) << c.attrs[0].second;
        EXPECT_EQ(conn.get()->UserData, nullptr) << c.attrs[0].second;
        // This holds for the refused DWNSYS too: its return value is 1 while the error code stays
        // 0, so a caller cannot rely on err alone to notice the refusal.
        EXPECT_EQ(err.code, 0) << c.attrs[0].second;
    }
    EXPECT_EQ(connect_tests(), 0);
    std::string text = traces();
    EXPECT_NE(text.find("ULVAPI_Connect got request type EVENT, Request track was set to TRUE"), std::string::npos);
    EXPECT_NE(text.find("ULVAPI_Connect Tracker - connection will be open per account"), std::string::npos);
}

// Although an EVENT request opens no session, it still counts as the process's first request and
// moves the traces to files beginning with AT_.
TEST_F(KestrioConnectHost, AnEventRequestStillMakesTheFirstTraceSwitch) {
    // An earlier test in the same process could already have used up the one switch, so the body
    // runs only where in_fresh_process() says so.
    if (!testsupport::in_fresh_process()) return;   // what comes once per process
    ASSERT_TRUE(host->loaded()) << host->load_error();
    HostConnection conn;
    RequestAttrs request{{"REQTYPE", "EVENT"}};
    EXPECT_EQ(connect(conn, request), 0);
    bool at_file = false;
    for (const auto& f : testsupport::trace_file_names(agent.path())) at_file |= f.rfind("AT_", 0) == 0;
    EXPECT_TRUE(at_file);
    EXPECT_EQ(conn.get()->UserData, nullptr);
}

// A job event as the tracker hands it over: the connection is made with the event's own request
// (REQTYPE first), which needs no session, and PARSE gives the job's numbers. A request without a
// type is taken for a job's and refused for want of the job's order number.
TEST_F(KestrioConnectHost, AJobEventConnectsWithItsOwnRequestAndIsParsed) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    {
        HostConnection conn;
        RequestAttrs none;
        // The request is empty, so the library asks for the order number; the text left in err is
        // cleared before the event part begins.
        EXPECT_NE(connect(conn, none), 0);
        EXPECT_STREQ(err.text, "Failed to get connection profile: The keyword 'ORDERNO' is mandatory.");
    }
    err = ULVError{};
    HostConnection conn;
    RequestAttrs in{{"REQTYPE", "EVENT"},
                    {"EVENT_TYPE", "JOB"},
                    {"EVENT_TIMEOUT", "30"},
                    {"EVENT_MSG", "0000A 00001"},
                    {"EVENT_DTLS", ""}};
    ASSERT_EQ(connect(conn, in), 0) << err.text;
    EXPECT_EQ(conn.get()->UserData, nullptr);
    auto parse = host->fn<ULVAPI_Action_fn>("ULVAPI_EVENT_ACTION");
    ASSERT_NE(parse, nullptr);
    testsupport::OutputAttrs out{{"ORDERNO", 32}, {"RUNNO", 32}, {"PROCID", 32}, {"START_TIME", 18}};
    // The same request list serves both calls. PARSE splits EVENT_MSG "0000A 00001" at the blank
    // into ORDERNO 0000A and RUNNO 00001, keeping the leading zeros.
    EXPECT_EQ(parse(conn.get(), "PARSE", in.get(), out.get(), &err), 0);
    EXPECT_EQ(out.value("ORDERNO"), "0000A");
    EXPECT_EQ(out.value("RUNNO"), "00001");
    EXPECT_EQ(connect_tests(), 0);
}

// The blocks share one agent directory and one err. Each uses its own connection, so a slot found
// empty was left so by that block's request.
TEST_F(KestrioConnectHost, FailuresReportTheirCodesAndLeaveNoObject) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    {
        HostConnection conn;
        RequestAttrs request{{"REQTYPE", "STATUS"}};
        EXPECT_EQ(connect(conn, request), 1);
        EXPECT_EQ(err.code, 1);
        EXPECT_EQ(std::string(err.text).rfind("Failed to get connection profile: ", 0), 0u) << err.text;
        EXPECT_EQ(conn.get()->UserData, nullptr);
    }
    {
        // The change stays in the accounts for the rest of the test, which is why the submission
        // further down meets the same disabled account.
        agent.account("XBP20ACC", "STATUS", "Disabled");
        HostConnection conn;
        RequestAttrs request{{"REQTYPE", "STATUS"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "XBP20ACC"}};
        err = ULVError{};
        EXPECT_EQ(connect(conn, request), 1);
        EXPECT_EQ(err.code, 1);
        EXPECT_EQ(std::string(err.text), "\n\nAccount XBP20ACC is disabled.");
        EXPECT_EQ(conn.get()->UserData, nullptr);
        // A submission opens a disabled account.
        RequestAttrs submit{{"REQTYPE", "SUBMIT"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "XBP20ACC"}};
        // Reuses the connection whose status request was just refused, so it also shows that a
        // refusal does not spoil the record for a later request.
        EXPECT_EQ(connect(conn, submit), 0) << err.text;
        EXPECT_NE(conn.get()->UserData, nullptr);
        EXPECT_EQ(host->methods().Disconnect(conn.get(), &err), 0);
    }
    {
        HostConnection conn;
        RequestAttrs request{{"REQTYPE", "STATUS"}, {"SAPR3-ACCOUNT", "NOSUCH"}};
        err = ULVError{};
        EXPECT_NE(connect(conn, request), 0);
        EXPECT_NE(err.code, 0);
        EXPECT_EQ(conn.get()->UserData, nullptr);
    }
}

// An account that DATA\sapacc.dat does not hold and whose profile the container answers with a
// word ("OK") rather than a cache file's path: the message names the account and the accounts
// file, as a job's does, and no file is taken from the answer.
TEST_F(KestrioConnectHost, AnAccountNeitherTheAccountsFileNorTheContainerHoldsIsNamedWithTheFile) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    dbl.script("GetCpDataServerCommand", {ok(testsupport::container_reply("<REQUEST_RESULT>OK</REQUEST_RESULT>"))});
    HostConnection conn;
    RequestAttrs request{{"REQTYPE", "STATUS"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "NOSUCHACC"}};
    EXPECT_EQ(connect(conn, request), 1);
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, "Failed to find account 'NOSUCHACC' in file DATA\\sapacc.dat");
    EXPECT_EQ(conn.get()->UserData, nullptr);
    // The word OK must not be kept as a cache file name, because Disconnect removes the file that
    // this attribute names.
    EXPECT_EQ(conn.value("CcpCacheFileName"), "<absent>");
    int asked = 0;
    for (const auto& r : dbl.requests()) {
        if (r.key() != "GetCpDataServerCommand") continue;
        ++asked;
        // The check must stop the test on null, since the next line dereferences the pointer.
        ASSERT_NE(r.body_value("CP_NAME"), nullptr);
        EXPECT_EQ(*r.body_value("CP_NAME"), "NOSUCHACC");
    }
    EXPECT_EQ(asked, 1);
    EXPECT_EQ(connect_tests(), 0);
    const std::string text = traces();
    EXPECT_NE(text.find("the account 'NOSUCHACC' is neither a section of DATA\\sapacc.dat nor a connection profile "
                        "(the container's answer to the profile request, 'OK', names no cache file)"),
              std::string::npos)
        << text;
}

TEST_F(KestrioConnectHost, DisconnectWithoutARecordAnswersZero) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    EXPECT_EQ(host->methods().Disconnect(nullptr, &err), 0);
    HostConnection empty;
    EXPECT_EQ(host->methods().Disconnect(empty.get(), &err), 0);
    EXPECT_EQ(err.code, 0);
    // A connection profile cache file named by the connection goes with it; a missing one is
    // only traced.
    agent.dir().write("cm/SAP/ccp_cache/p.cache", "profile");
    HostConnection cached{{"CcpCacheFileName", agent.path() + "/cm/SAP/ccp_cache/p.cache"}};
    EXPECT_EQ(host->methods().Disconnect(cached.get(), &err), 0);
    EXPECT_FALSE(agent.dir().exists("cm/SAP/ccp_cache/p.cache"));
    // The record still names the file that the first call removed, so this second call exercises
    // the missing file and must still answer 0 with no error code.
    EXPECT_EQ(host->methods().Disconnect(cached.get(), &err), 0);
    EXPECT_EQ(err.code, 0);
}

// The container answers the cleanup with an error, yet the connect returns 0 and hands out an
// object. The count shows that the failed cleanup is not tried again.
TEST_F(KestrioConnectHost, ANewDayRequestCleansUpOnceAndSucceedsEvenWhenTheCleanupFails) {
    ASSERT_TRUE(host->loaded()) << host->load_error();
    dbl.script("NewDayCleanCcpAccountsCommand", {ok(testsupport::container_error_reply(1, "no cleanup today"))});
    HostConnection conn;
    RequestAttrs request{{"REQTYPE", "NEWDAY"}, {"SAPR3-JOB_MODE", "ABAP"}, {"SAPR3-ACCOUNT", "XBP20ACC"}};
    EXPECT_EQ(connect(conn, request), 0) << err.text;
    EXPECT_NE(conn.get()->UserData, nullptr);
    int cleanups = 0;
    for (const auto& r : dbl.requests()) cleanups += r.key() == "NewDayCleanCcpAccountsCommand";
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(host->methods().Disconnect(conn.get(), &err), 0);
    EXPECT_EQ(conn.get()->UserData, nullptr);
}

// Two request types that lead to differently named trace files start at once. Either thread may
// win, so the test accepts both outcomes but not a mixture of them.
TEST_F(KestrioConnectHost, TwoThreadsRacingForTheFirstRequestSwitchOnce) {
    if (!testsupport::in_fresh_process()) return;   // what comes once per process
    ASSERT_TRUE(host->loaded()) << host->load_error();
    auto set_level = host->fn<void (*)(int)>("BE_COMMON_set_debug_level");
    auto run = [&](const char* type) {
        set_level(5);
        HostConnection conn;
        RequestAttrs request{{"REQTYPE", type}};
        // Each thread has its own error, connection and request; using the fixture's err from both
        // would be a data race.
        ULVError e{};
        host->methods().Connect(nullptr, conn.get(), request.get(), &e);
    };
    std::thread a(run, "EVENT");
    std::thread b(run, "XT_PROC");
    // Both threads must have ended before the trace files are listed and read, and before the
    // locals that the lambda captures by reference go away.
    a.join();
    b.join();
    int at = 0, xt = 0;
    for (const auto& f : testsupport::trace_file_names(agent.path())) {
        at += f.rfind("AT_", 0) == 0;
        xt += f.rfind("qrnxt_", 0) == 0;
    }
    // Only the presence of each kind matters, not the number of files: at = 2 and xt = 0 gives 1
    // and passes, while at = 1 and xt = 1 gives 2 and fails.
    EXPECT_EQ((at > 0) + (xt > 0), 1) << at << " " << xt;
    std::string text = traces();
    std::size_t first = text.find("leaves its start-up trace files");
    ASSERT_NE(first, std::string::npos);
    // Searching again from one past the first hit finds any second occurrence, so the two checks
    // together require the message exactly once.
    EXPECT_EQ(text.find("leaves its start-up trace files", first + 1), std::string::npos);
}

}  // namespace
