// The exchange of a utility with the scheduler server, against the scheduler-server double on
// loopback: the router or the direct path, missing connection keys, attempts and the backup
// server, the answer's records turned into the output text and the result, the input file in
// chunks, the time-out, and the general-data request. Waits between attempts run on the fake
// clock.
#include "runtime/agent/util/ag_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/agent/util/ag_xalert.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/platform/plat_sock.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::SchedMessage;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

// The UTILACT text of a utility request (version "13": USER and HOSTNAME VAR2, TEXT VAR5).
std::string utilact_text(const SchedMessage& m) {
    for (const auto& [type, rec] : m.records) {
        if (type != 19) continue;
        // The first six characters of the record are skipped, then the two VAR2 fields: each has a
        // two-digit length before its text, so "03abc" moves the position on by 2 + 3 = 5. The
        // text wanted follows its own five-digit length. Another protocol version with other
        // fields before TEXT would break this walk.
        std::size_t at = 6;
        for (int i = 0; i < 2; ++i) at += 2 + static_cast<std::size_t>(std::atoi(rec.substr(at, 2).c_str()));
        return rec.substr(at + 5, static_cast<std::size_t>(std::atol(rec.substr(at, 5).c_str())));
    }
    // A message without a UTILACT record gives the same empty text as a record whose text is
    // empty.
    return "";
}

// These helpers build single answer records from the record type and its fields. The second
// argument of var and number is the width of the length or number, and it has to match what the
// agent's reader expects for that type.
std::string errcd(const std::string& text) { return wire::record(4, wire::number(17, 6) + wire::var(text, 3)); }
std::string general_param(const std::string& name, const std::string& value) {
    return wire::record(28, wire::var(name, 4) + wire::var(value, 4));
}
std::string gnrldta(const std::string& subject, int count) {
    return wire::record(32, wire::var(subject, 2) + wire::number(count, 3));
}
// The status character is followed by a short text field. The answer cases also send this record
// type with the status alone, as a record that cannot be read.
std::string utilresp(char status) { return wire::record(20, std::string(1, status) + wire::var("0", 1)); }
std::string text_record(const std::string& text) { return wire::record(17, wire::var(text, 5)); }

class Exchange : public testing::Test {
protected:
    // Sets up the direct path as the default: JAVA_AR is N and PERSISTENT_CONNECTION is not set,
    // so a test needs only a server port. COMMRETCNT and QRNPERMHOSTS are also left out, and tests
    // that need them add them. PROTOCOL_VERSION must be 13 for utilact_text to find its fields.
    Exchange() {
        params.set("CONFIG", {{"COMMOPT", "SSL=N"}, {"UTTIMEOUT", "10"}, {"PROTOCOL_VERSION", "13"},
                              {"LOGICAL_AGENT_NAME", "agentA"}, {"JAVA_AR", "N"}, {"QRNSHOST", "127.0.0.1"}});
        plat::reset_sock_test_hooks();
        AG_dsect_get_config_dsect_version(1);
        AG_DSECT_fix_seq("");
    }
    // The polling switch and the socket hooks outlive the fixture object, so they are put back
    // here; otherwise the time-out test would change how later tests wait.
    ~Exchange() override {
        plat::set_poll_for_tests(false);
        plat::reset_sock_test_hooks();
    }

    void direct_to(const SchedServerDouble& server) { params.set("CONFIG", "UTCMNDATA", server.port_text()); }

    // Runs the exchange of a command text with an output text of the runner's size.
    int exec(const char* command, std::string& out, const std::string& input = "", int file_mode = 1) {
        std::size_t size = AG_UTIL_OUT_SIZE;
        // The buffer comes from calloc because the exchange may replace it with a larger one
        // through the pointer. It also starts as an empty string, so text can be appended to it.
        // The pointer and size must be read back after the call, and it is the returned pointer
        // that is freed.
        char* text = static_cast<char*>(std::calloc(size, 1));
        int rc = ag_util_exec_sized(command, &text, &size, input.c_str(), file_mode);
        out = text != nullptr ? text : "";
        last_size = size;
        std::free(text);
        return rc;
    }
    // Counts trace lines, not occurrences, so a line that contains the part twice counts once.
    int count_traces(const std::string& part) const {
        int n = 0;
        for (const auto& line : tap.all())
            if (line.find(part) != std::string::npos) ++n;
        return n;
    }

    // The tap must be declared before params, because members are built in this order and the
    // CONFIG tables are written into the tap's folder.
    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::ScopedFakeClock clock;
    // The buffer size after the last exec(), which shows whether the output had to grow.
    std::size_t last_size = 0;
};

// ---- The path ---------------------------------------------------------------------------------

struct PathCase {
    const char* label;
    const char* persistent;   // PERSISTENT_CONNECTION, nullptr: missing
    const char* java_ar;      // JAVA_AR, nullptr: missing
    bool router_listens;      // a listener holds AR_UT_COMM_PORT
    bool via_router;
};

class ExchangePath : public Exchange, public testing::WithParamInterface<PathCase> {};

TEST_P(ExchangePath, GoesToTheRouterOrToTheServer) {
    const PathCase& c = GetParam();
    if (c.persistent) params.set("CONFIG", "PERSISTENT_CONNECTION", c.persistent);
    // The constructor has already set JAVA_AR to N, so a missing key has to be erased.
    // PERSISTENT_CONNECTION is not set there, and skipping it is enough.
    if (c.java_ar)
        params.set("CONFIG", "JAVA_AR", c.java_ar);
    else
        params.erase("CONFIG", "JAVA_AR");
    const std::vector<SchedStep> script{SchedStep::read(), SchedStep::utilresp(0, "Yes")};
    // The side that must not be reached refuses, so that nothing waits for it.
    SchedServerDouble router = c.router_listens ? SchedServerDouble(script) : SchedServerDouble(SchedServerDouble::Refusing{});
    SchedServerDouble server = c.via_router ? SchedServerDouble(SchedServerDouble::Refusing{}) : SchedServerDouble(script);
    // The parameter may carry more after the port: only the number before the slash is used to
    // connect.
    params.set("CONFIG", "AR_UT_COMM_PORT", router.port_text() + "/rest");
    direct_to(server);
    std::string out;
    EXPECT_EQ(exec("qrnorder \"-JOB\" \"j1\"", out), AG_UTIL_RC_OK) << out;
    EXPECT_EQ(out, "Yes");
    router.join();
    server.join();
    // The chosen side must have received exactly one message, so the request is neither lost nor
    // sent twice.
    EXPECT_EQ((c.via_router ? router : server).received().size(), 1u);
}

// A persistent connection goes to the router even when JAVA_AR is N. With both keys missing, a
// listening router is used. JAVA_AR set to Y is not enough by itself: when the router refuses, the
// request goes straight to the server.
const PathCase kPaths[] = {
    {"PersistentConnection", "Y", "N", true, true},
    {"JavaArMissingRouterUp", nullptr, nullptr, true, true},
    {"JavaArYesRouterDown", "N", "Y", false, false},
    {"JavaArNo", "N", "N", false, false},
};
INSTANTIATE_TEST_SUITE_P(Paths, ExchangePath, testing::ValuesIn(kPaths),
                         [](const auto& info) { return std::string(info.param.label); });

struct MissingCase {
    const char* label;
    // The CONFIG keys removed after all the ports were set, so that nothing else is missing in
    // that case.
    std::vector<const char*> erased;
    const char* persistent;
    // The key the message must name, which is not always the only one erased.
    const char* key;
};

class ExchangeMissingKey : public Exchange, public testing::WithParamInterface<MissingCase> {};

TEST_P(ExchangeMissingKey, EndsAtOnceWithTheReadsResultAndNamesTheKey) {
    const MissingCase& c = GetParam();
    params.set("CONFIG", "UTCMNDATA", "7001");
    params.set("CONFIG", "ATCMNDATA", "7002");
    params.set("CONFIG", "AR_UT_COMM_PORT", "7003");
    DSECT_HEADER header;
    DSECT_MSG msg;
    // The message is packed before the keys are erased, so the failure comes from the connection
    // settings and not from building the request.
    ASSERT_EQ(AG_DSECT_pack_ping_dsect(&header, &msg), 1);
    if (c.persistent) params.set("CONFIG", "PERSISTENT_CONNECTION", c.persistent);
    for (const char* key : c.erased) params.erase("CONFIG", key);
    std::size_t size = AG_UTIL_OUT_SIZE;
    char* text = static_cast<char*>(std::calloc(size, 1));
    unsigned seq = 1;
    EXPECT_EQ(ag_util_send_utils_get_sized(&msg, &text, &size, "", &seq, &header, 0), AG_UTIL_RC_MISSING_KEY);
    // The output text says "Can not" and the trace says "Cannot"; the two checks need their own
    // wording.
    EXPECT_EQ(std::string(text), std::string("Can not retrieve value of ") + c.key + " parameter from CONFIG table");
    std::free(text);
    // Without an output text the message goes to the trace.
    EXPECT_EQ(AG_UTIL_send_utils_get(&msg, nullptr, "", &seq, &header, 0), AG_UTIL_RC_MISSING_KEY);
    EXPECT_TRUE(tap.contains(std::string("Cannot retrieve value of ") + c.key + " parameter from CONFIG table"));
    // The keys are checked before the first connection, so a missing one costs no attempt and no
    // wait.
    EXPECT_EQ(count_traces("attempt #"), 0);
    AG_DSECT_message_delete(&msg);
}

// With both server ports gone, the message names ATCMNDATA. RouterPort sets the persistent
// connection because the router's port matters only on that path.
const MissingCase kMissing[] = {
    {"RouterPort", {"AR_UT_COMM_PORT"}, "Y", "AR_UT_COMM_PORT"},
    {"ServerHost", {"QRNSHOST"}, nullptr, "QRNSHOST"},
    {"BothServerPorts", {"UTCMNDATA", "ATCMNDATA"}, nullptr, "ATCMNDATA"},
};
INSTANTIATE_TEST_SUITE_P(Keys, ExchangeMissingKey, testing::ValuesIn(kMissing),
                         [](const auto& info) { return std::string(info.param.label); });

// ---- Attempts and the backup server ---------------------------------------------------------------

TEST_F(Exchange, RetriesThePrimaryThenTheBackupAnswersAndBecomesThePrimary) {
    // Primary and backup share the one port set by direct_to and differ only in the loopback
    // address.
    SchedServerDouble backup({SchedStep::read(), SchedStep::utilresp(0, "Yes")});
    direct_to(backup);
    // Nothing listens on 127.0.0.2: every attempt on the primary is refused.
    params.set("CONFIG", "QRNSHOST", "127.0.0.2");
    // The hosts are separated by a bar. The first is the primary itself, so the backup is the
    // second.
    params.set("CONFIG", "QRNPERMHOSTS", "127.0.0.2|127.0.0.1");
    params.set("CONFIG", "COMMRETCNT", "3");
    params.set("CONFIG", "COMMRETSLP", "2");
    std::string out;
    EXPECT_EQ(exec("qrnorder", out), AG_UTIL_RC_OK) << out;
    // The failure text of the primary stays in the output, and the backup's answer is appended to
    // it.
    EXPECT_EQ(out, "Failed to initialize communication.Yes");
    EXPECT_EQ(count_traces("connecting to primary server '127.0.0.2' attempt #"), 3);
    EXPECT_EQ(count_traces("connecting to backup server '127.0.0.1' attempt #1"), 1);
    // Three refused attempts with a wait of 2 seconds after each make at least 6000 ms, all on the
    // fake clock.
    EXPECT_GE(clock->slept_ms(), 3 * 2000);
    EXPECT_TRUE(tap.contains("Primary server '127.0.0.2' replaced by Backup server '127.0.0.1'"));
    // The parameters are cleared before the host is read again, so the check shows that the new
    // primary outlasts the clear.
    GM_PARAM_clear();
    char host[GM_PARAM_GET_SIZE] = {};
    EXPECT_EQ(GM_PARAM_get("CONFIG", "QRNSHOST", host), 1);
    EXPECT_STREQ(host, "127.0.0.1");
    backup.join();
    ASSERT_EQ(backup.received().size(), 1u);
}

struct NoBackupCase {
    const char* label;
    const char* utility;
    const char* perm_hosts;
};

class ExchangeNoBackup : public Exchange, public testing::WithParamInterface<NoBackupCase> {};

TEST_P(ExchangeNoBackup, OnlyThePrimaryIsTriedAndNoSessionGives52) {
    SchedServerDouble refusing(SchedServerDouble::Refusing{});
    direct_to(refusing);
    params.set("CONFIG", "QRNSHOST", "127.0.0.2");
    params.set("CONFIG", "QRNPERMHOSTS", GetParam().perm_hosts);
    std::vector<std::string> args{GetParam().utility};
    std::vector<char*> argv{args[0].data()};
    char out[1024];
    // AG_UTIL_main is called instead of exec() because the ping and the no-session result belong
    // to the whole runner.
    EXPECT_EQ(AG_UTIL_main(1, argv.data(), out, sizeof out), AG_UTIL_RC_NO_SESSION);
    EXPECT_STREQ(out, "Failed to initialize communication.");
    // COMMRETCNT is not set here, and one attempt is made.
    EXPECT_EQ(count_traces("connecting to primary server"), 1);
    EXPECT_EQ(count_traces("connecting to backup server"), 0);
}

// The ping has a usable second host and still must not try it. In the other case both entries
// equal the primary once the blanks around the bar are dropped, so no backup is left.
const NoBackupCase kNoBackup[] = {
    {"PingNeverTriesTheBackup", "ag_ping", "127.0.0.1"},
    {"PermHostsListOnlyThePrimary", "qrnorder", "127.0.0.2 | 127.0.0.2"},
};
INSTANTIATE_TEST_SUITE_P(Hosts, ExchangeNoBackup, testing::ValuesIn(kNoBackup),
                         [](const auto& info) { return std::string(info.param.label); });

// A count of 0 leaves the attempt loop without a single pass, so the call fails without a
// connection and without a trace of one.
TEST_F(Exchange, RetryCountBelowOneMakesNoAttempt) {
    SchedServerDouble refusing(SchedServerDouble::Refusing{});
    direct_to(refusing);
    params.set("CONFIG", "COMMRETCNT", "0");
    std::string out;
    EXPECT_EQ(exec("qrnorder", out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(count_traces("attempt #"), 0);
}

TEST_F(Exchange, PingThroughTheRunnerAnswersServerIsAlive) {
    // The server answers with an empty record of type 9, the same type that opens the ping
    // request.
    SchedServerDouble server({SchedStep::read(), SchedStep::answer({wire::record(9, "")})});
    direct_to(server);
    std::vector<std::string> args{"ag_ping"};
    std::vector<char*> argv{args[0].data()};
    char out[1024];
    EXPECT_EQ(AG_UTIL_main(1, argv.data(), out, sizeof out), AG_UTIL_RC_OK);
    EXPECT_STREQ(out, "Server is alive.");
    server.join();
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].first_type(), 9);
}

// ---- Answers ------------------------------------------------------------------------------------

struct AnswerCase {
    const char* label;
    // The steps the server plays after it has read the request.
    std::vector<SchedStep> answer;
    // 1 is a confirmed request, 2 a refused or failed one, and 4 an answer whose text reports
    // wrong usage or invalid input.
    int rc;
    std::string text;
};

class ExchangeAnswer : public Exchange, public testing::WithParamInterface<AnswerCase> {};

TEST_P(ExchangeAnswer, GivesTheResultAndTheOutputText) {
    const AnswerCase& c = GetParam();
    // The request has to be read first; the steps of the case follow it.
    std::vector<SchedStep> script{SchedStep::read()};
    script.insert(script.end(), c.answer.begin(), c.answer.end());
    SchedServerDouble server(script);
    direct_to(server);
    std::string out;
    EXPECT_EQ(exec("qrnorder \"-JOB\" \"j1\"", out), c.rc);
    EXPECT_EQ(out, c.text);
}

// The records are walked in order. An error record ends the walk, so the Y after "table locked" no
// longer counts and the result is 2. Parameter records become "name=value" lines, and the
// general-data record after them confirms the request. A record of unknown type is passed over
// without text. A record of type 20 cut off after its status stops the reading with a message of
// its own.
const AnswerCase kAnswers[] = {
    {"ExitStatusYes", {SchedStep::utilresp(0, "Yes, ordered")}, 1, "Yes, ordered"},
    {"ExitStatusNoWithText", {SchedStep::utilresp(3, "No such job")}, 2, "No such job"},
    {"UsageText", {SchedStep::text_reply("usage: qrnorder -JOB <name>")}, 4, "usage: qrnorder -JOB <name>"},
    {"InvalidText", {SchedStep::answer({text_record("Invalid table name"), utilresp('N')})}, 4, "Invalid table name"},
    {"ErrorRecordEndsTheWalk", {SchedStep::answer({errcd("table locked"), utilresp('Y')})}, 2, "table locked"},
    {"GeneralParamsAndConfirmation",
     {SchedStep::answer({general_param("A", "1"), general_param("B", "two"), gnrldta("X", 0)})}, 1, "A=1\nB=two\n"},
    {"UnknownRecordIsSkipped", {SchedStep::answer({wire::record(23, wire::var("n1", 2) + "U"), utilresp('Y')})}, 1, ""},
    {"ConfirmationWithoutRecords", {SchedStep::confirm()}, 2, ""},
    {"RecordThatCannotBeRead", {SchedStep::answer({wire::record(20, "Y")})}, 2,
     "Can not retrieve results from the server"},
    {"ServerClosesWithoutAnswer", {SchedStep::close()}, 2, ""},
    // A TEXT answer ended by "T" is whole: no further message is awaited.
    {"TextEndedByT", {SchedStep::answer({text_record("usage: qrnorder")}, "T")}, 4, "usage: qrnorder"},
};
INSTANTIATE_TEST_SUITE_P(Records, ExchangeAnswer, testing::ValuesIn(kAnswers),
                         [](const auto& info) { return std::string(info.param.label); });

TEST_F(Exchange, TextOverSeveralMessagesIsJoinedAndTheOutputGrows) {
    std::string text;
    // Adds numbered lines until the text has at least 600000 characters. The numbers make a lost
    // or swapped piece visible. In chunks of 30000 this takes at least 20 messages.
    for (int i = 0; text.size() < 600000; ++i) text += "line " + std::to_string(i) + "\n";
    SchedServerDouble server({SchedStep::read(), SchedStep::text_chunks(text, 30000)});
    direct_to(server);
    std::string out;
    EXPECT_EQ(exec("qrnorder", out), AG_UTIL_RC_FAIL);   // a TEXT alone confirms nothing
    EXPECT_EQ(out.size(), text.size());
    // EXPECT_TRUE keeps a failure from printing both long texts.
    EXPECT_TRUE(out == text);
    // The size must be greater than the text, as the terminator needs room too. It is also a
    // multiple of AG_UTIL_OUT_SIZE, so the buffer grows in whole steps of its first size.
    EXPECT_GT(last_size, text.size());
    EXPECT_EQ(last_size % AG_UTIL_OUT_SIZE, 0u);
}

TEST_F(Exchange, ServerSilentBeyondTheTimeOutGives46AndTheHint) {
    // Turns on the test polling that lets the wait run out without real time passing; the
    // fixture's destructor turns it off.
    plat::set_poll_for_tests(true);
    // The Yes stands behind a delay that uses up the time-out of 10 set in the constructor, so it
    // comes too late to count.
    SchedServerDouble server({SchedStep::read(), SchedStep::delay(10000), SchedStep::utilresp(0, "Yes")});
    direct_to(server);
    std::string out;
    // The hint goes to standard output and not to the output text, so the capture must enclose the
    // call.
    testing::internal::CaptureStdout();
    int rc = exec("qrnorder", out);
    std::string printed = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, AG_UTIL_RC_TIMEOUT);
    EXPECT_EQ(printed,
              "\nTimeout occurred before Server responded.\n Check if Server performed the request.\n If so, use "
              "utility QRNAGCFG to increase 'Timeout for Agent utilities'.\n\n");
    EXPECT_TRUE(tap.contains("Confirmation receive failed"));
}

TEST_F(Exchange, CommandTextTraceHidesPrivateValues) {
    SchedServerDouble server({SchedStep::read(), SchedStep::utilresp(0, "Y")});
    direct_to(server);
    std::string out;
    // The first private value contains an escaped quote, and hiding must not stop there or the
    // rest would show. The second follows an AUTOEDIT variable whose name marks it as private. The
    // job name after them must stay readable.
    EXPECT_EQ(exec("qrnorder \"-PASSWORD\" \"pw\\\"x\" \"-AUTOEDIT\" \"%%PASSWORD\" \"pw2\" \"-JOB\" \"j1\"", out),
              AG_UTIL_RC_OK);
    EXPECT_FALSE(tap.contains("pw\\\"x"));
    EXPECT_FALSE(tap.contains("\"pw2\""));
    EXPECT_TRUE(tap.contains("\"-JOB\" \"j1\""));
    server.join();
    ASSERT_EQ(server.received().size(), 1u);
    // Only the trace is masked; the server still gets the real value.
    EXPECT_NE(utilact_text(server.received()[0]).find("\"pw2\""), std::string::npos);
}

// ---- The input file ------------------------------------------------------------------------------

TEST_F(Exchange, TableFileGoesInChunksTheLastMarkedL) {
    std::string file;
    std::string expected;
    // Each line has 9 + 90 + 1 = 100 characters, so the loop ends after 700 lines at exactly
    // 70000.
    for (int i = 0; file.size() < 70000; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, "KEY%05d %s\n", i, std::string(90, 'v').c_str());
        file += line;
    }
    tap.dir().write("in.tab", file);
    // The first read takes the command and the next three take the file: 70000 characters in
    // pieces below 32768 need three messages. The answer comes only after the last one.
    SchedServerDouble server({SchedStep::read(), SchedStep::read(), SchedStep::read(), SchedStep::read(),
                              SchedStep::utilresp(0, "Yes")});
    direct_to(server);
    std::string out;
    EXPECT_EQ(exec("qrnorder \"-INPUT_FILE\"\n", out, tap.dir().path() + "/in.tab", 1), AG_UTIL_RC_OK) << out;
    server.join();
    auto got = server.received();
    ASSERT_EQ(got.size(), 4u);
    // The command message is not marked as the last, because the file still follows.
    EXPECT_EQ(got[0].last, " ");
    EXPECT_EQ(utilact_text(got[0]), "qrnorder \"-INPUT_FILE\"\n");
    std::string joined;
    for (std::size_t i = 1; i < got.size(); ++i) {
        // The server puts the file together from these marks: the same siid as the command, a
        // sequence number one higher each time, and L on the final chunk only.
        EXPECT_EQ(got[i].last, i + 1 == got.size() ? "L" : " ");
        EXPECT_EQ(got[i].siid, got[0].siid);
        EXPECT_EQ(got[i].seq, got[i - 1].seq + 1);
        EXPECT_LT(utilact_text(got[i]).size(), 32768u);
        joined += utilact_text(got[i]);
    }
    EXPECT_EQ(joined, file);
}

TEST_F(Exchange, RawLinesGoWithoutPrefix) {
    tap.dir().write("cm.txt", "CM SAP add\nCM OS remove\n");
    // The file has only 24 characters, so its single chunk is also the last and carries the L.
    SchedServerDouble server({SchedStep::read(), SchedStep::read(), SchedStep::utilresp(0, "Yes")});
    direct_to(server);
    std::string out;
    // File mode 0 sends the lines exactly as they stand in the file.
    EXPECT_EQ(exec("cmupdate \"-INPUT_FILE\"\n", out, tap.dir().path() + "/cm.txt", 0), AG_UTIL_RC_OK);
    server.join();
    auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].last, "L");
    EXPECT_EQ(utilact_text(got[1]), "CM SAP add\nCM OS remove\n");
}

TEST_F(Exchange, UnreadableFileFailsWithoutReadingTheAnswer) {
    SchedServerDouble server({SchedStep::read(), SchedStep::utilresp(0, "Yes")});
    direct_to(server);
    std::string path = tap.dir().path() + "/missing.tab";
    std::string out;
    EXPECT_EQ(exec("qrnorder \"-INPUT_FILE\"\n", out, path, 1), AG_UTIL_RC_FAIL);
    // The output holds only this message. The Yes that the server has ready must not appear in it.
    EXPECT_EQ(out, "Failed to load or open file '" + path + "'.");
}

// ---- General data ----------------------------------------------------------------------------------

TEST_F(Exchange, GeneralRequestSendsTheSubjectAndThePairs) {
    SchedServerDouble server({SchedStep::read(), SchedStep::answer({gnrldta("RefreshCmList", 0)})});
    direct_to(server);
    // The first argument is the program name and is not sent. The rest are taken in pairs, and
    // -ODD at the end has no partner, so it goes out with an empty value.
    std::vector<std::string> args{"qrnaggetcm", "-CM", "SAP", "-ODD"};
    std::vector<char*> argv;
    // The pointers stay valid because args is not changed after this loop.
    for (auto& a : args) argv.push_back(a.data());
    char* text = static_cast<char*>(std::calloc(AG_UTIL_OUT_SIZE, 1));
    testing::internal::CaptureStdout();
    EXPECT_EQ(AG_util_exec_general_request("RefreshCmList", argv.data(), 4, &text), AG_UTIL_RC_OK);
    testing::internal::GetCapturedStdout();
    std::free(text);
    server.join();
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].sid, "Q ");
    EXPECT_EQ(got[0].mid, "D");
    // The whole request fits in one message, which is therefore marked T.
    EXPECT_EQ(got[0].last, "T");
    ASSERT_EQ(got[0].records.size(), 3u);
    // The count in the subject record is 0 here although two pairs follow; the alert request below
    // sends its real count.
    EXPECT_EQ(got[0].records[0].second, gnrldta("RefreshCmList", 0));
    EXPECT_EQ(got[0].records[1].second, general_param("-CM", "SAP"));
    EXPECT_EQ(got[0].records[2].second, general_param("-ODD", ""));
}

TEST_F(Exchange, GeneralRequestWithoutProtocolVersionSendsNothing) {
    // The version is needed to build the request, so the call fails before it connects and no
    // server is set up. With no output text given, the reason is found in the trace.
    params.erase("CONFIG", "PROTOCOL_VERSION");
    std::vector<std::string> args{"x"};
    std::vector<char*> argv{args[0].data()};
    EXPECT_EQ(AG_util_exec_general_request("RefreshCmList", argv.data(), 1, nullptr), AG_UTIL_RC_FAIL);
    EXPECT_TRUE(tap.contains("Failed to get attribute 'PROTOCOL_VERSION' from agent configuration"));
}

TEST_F(Exchange, XalertReachesTheServerWithItsEightParameters) {
    SchedServerDouble server({SchedStep::read(), SchedStep::answer({gnrldta("Xalerts", 0)})});
    direct_to(server);
    EXPECT_EQ(AG_ALERT_send_xalert_to_server("QRN_AGENT", "Disk", 12, "W", "disk low", 0), 1);
    server.join();
    auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    // One subject record and eight parameters make nine records. The subject is at index 0, so
    // index 7 is the seventh parameter.
    ASSERT_EQ(got[0].records.size(), 9u);
    EXPECT_EQ(got[0].records[0].second, gnrldta("Xalerts", 8));
    EXPECT_EQ(got[0].records[7].second, general_param("Message", "disk low"));
}

}  // namespace
