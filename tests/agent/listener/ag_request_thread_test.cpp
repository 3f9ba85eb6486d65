// Request threads on real connections: the answers a client sees, the gathering of multi-part
// general requests, undecodable messages and the order that follows a PING.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "runtime/agent/listener/ag_main.h"
#include "runtime/agent/listener/ag_request_internal.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/config_tables.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_sock.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

using agreq::recorder;
using testsupport::Child;
using testsupport::RequestFields;
using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;

// Packs a ping made for version "13" and deletes the DSECT before returning, so callers hold plain
// bytes and have nothing to release.
std::string ping_record() {
    DSECT d;
    DSECT_APPL_create_ping("13", &d);
    std::string r = agreq::packed(d);
    DSECT_ONE_delete(&d);
    return r;
}

// An order record of version "13" (no in-stream script, no ON statements, variables or capture
// definitions), cut after `keep` characters of its body when keep > 0.
std::string order_record(std::size_t keep = 0) {
    using appltest::var;
    // The fields stand in the order the unpacker reads them, so a cut at the end loses the later
    // ones first: a short `keep` can spare the order number "0001a" and run number "00042" while
    // the remote-host fields behind them are gone.
    std::string body = var(2, "mem1") + var(2, "job1") + "C" + var(3, "run.sh") + var(3, "/lib") + var(3, "") +
                       var(2, "user") + "0001a" + "00042" + appltest::kRemoteWire + "Y" + var(4, "/out") +
                       var(2, "UTF-8") + "N" + var(5, "") + "000" + "0000" + "0000" + var(4, "") + var(4, "");
    // The body is cut before rec() wraps it, so rec() is given the shortened text. Zero means
    // uncut, which makes an empty body impossible to ask for here.
    if (keep > 0) body.resize(keep);
    return appltest::rec("12", body);
}

// Runs a request thread in a child process while the test plays the peer on the other end of a
// socket pair. What a test changes in the child, such as a handler's result or the request lock,
// stays there and cannot reach the next test.
class AgRequestThreadTest : public ::testing::Test {
protected:
    // The agent name and server host set here come back in the last tests, where a damaged header
    // is completed from CONFIG; changing them means changing those expectations too.
    AgRequestThreadTest() {
        params.set("CONFIG", {{"COMMOPT", "SSL=N"}, {"PROTOCOL_VERSION", "13"}, {"QRNSHOST", "qrnsrv"},
                              {"LOGICAL_AGENT_NAME", "agentA"}, {"JAVA_AR", "Y"}, {"AGENT_DIR", tap.dir().path()},
                              {"WAIT_TIME_BEFORE_SOCKET_CLOSE", "0"}, {"TCP_IP_TIMEOUT", "5"}});
        // The recorder is shared by the tests of this process, so calls and a result code left by
        // an earlier test are cleared before the child inherits them.
        recorder().reset();
    }

    // Runs one request thread in a child on a socket pair; returns the child's lines.
    std::vector<std::string> run(const std::string& bytes, std::vector<SchedMessage>* answers,
                                 const std::function<void()>& before = {}) {
        // After the child starts, both processes hold both ends. The child closes the router's end
        // and the parent closes `theirs`; a copy kept in the parent would hold the connection
        // open, and the read loop below would run into its time limit instead of seeing the close.
        const int theirs = router.pair();
        const std::string dir = tap.dir().path();
        Child child([&](Child& c) {
            router.close();
            if (before) before();
            return agreq::run_request_thread_in_child(c, dir, theirs);
        });
        ::close(theirs);
        // The request goes out after the child was started; the socket buffers it if the thread is
        // not reading yet.
        router.send(bytes);
        SchedMessage m;
        while (router.read(&m, 20000)) answers->push_back(m);
        // The answers are drained first, then the child's report up to the "<eof>" mark, and the
        // exit status last. A child that crashes therefore fails the test even if its lines look
        // right.
        std::vector<std::string> lines;
        for (std::string l = child.read_line(); l != "<eof>"; l = child.read_line()) lines.push_back(l);
        EXPECT_EQ(child.wait(), 0);
        return lines;
    }

    // `params` is built from tap.dir(), so `tap` has to stay declared before it; members are
    // constructed in this order and destroyed in reverse.
    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    ListenerPeerDouble router;
};

// The recorder's result is set to 2 inside the child, so the ping handler is called and reports
// failure. The thread then has to build the answer itself from the handler's text.
TEST_F(AgRequestThreadTest, AFailingHandlerIsAnsweredWithAnErrorRecordOfCodeOneAndItsText) {
    RequestFields req;
    req.records = ping_record();
    std::vector<SchedMessage> answers;
    const auto lines = run(testsupport::framed_request(req), &answers, [] { recorder().rc = 2; });
    EXPECT_EQ(lines, (std::vector<std::string>{"call ping", "closed"}));
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_TRUE(answers[0].header_ok);
    EXPECT_EQ(answers[0].siid, "100001200005");
    EXPECT_EQ(answers[0].seq, 8);
    ASSERT_EQ(answers[0].first_type(), 4);
    // The first six characters are the record's prefix and are skipped. Behind it come a six-digit
    // code, a three-digit length and the text: "ping could not do it" has 20 characters, hence
    // "020". The code is 1 although the handler returned 2.
    EXPECT_EQ(answers[0].records[0].second.substr(6), "000001" "020" "ping could not do it");
}

// The recording handler succeeds without sending anything, so an empty answer list shows that the
// thread adds nothing of its own after a successful handler.
TEST_F(AgRequestThreadTest, AnsweredRequestsGetNothingMoreFromTheThread) {
    RequestFields req;
    req.records = ping_record();
    std::vector<SchedMessage> answers;
    const auto lines = run(testsupport::framed_request(req), &answers);
    EXPECT_EQ(lines, (std::vector<std::string>{"call ping", "closed"}));
    EXPECT_TRUE(answers.empty());
}

// The lock is taken in the child before the thread starts. The missing "call ping" line shows that
// the request is turned away before a handler is chosen, not merely left unanswered.
TEST_F(AgRequestThreadTest, AfterTheLockARequestIsClosedWithoutAnswer) {
    RequestFields req;
    req.records = ping_record();
    std::vector<SchedMessage> answers;
    const auto lines = run(testsupport::framed_request(req), &answers, [] { AG_MAIN_lock_requests(); });
    EXPECT_EQ(lines, std::vector<std::string>{"closed"});
    EXPECT_TRUE(answers.empty());
}

// ---------------------------------------------------------------- undecodable messages

TEST_F(AgRequestThreadTest, AMessageWithoutSessionIdGetsNoAnswer) {
    // The bytes are framed properly, so they arrive as a complete message; it is the content that
    // has no header, and without a session id there is nothing to address an answer to.
    std::vector<SchedMessage> answers;
    const auto lines = run(testsupport::sched_wire::framed("garbage"), &answers);
    EXPECT_EQ(lines, std::vector<std::string>{"closed"});
    EXPECT_TRUE(answers.empty());
}

TEST_F(AgRequestThreadTest, ARecordThatCannotBeUnpackedIsAnsweredWithTheUnpackError) {
    RequestFields req;
    // The header of this message is good and just its record is broken, which is what separates it
    // from the test above: the thread knows whom to answer.
    req.records = "099999" "short";
    std::vector<SchedMessage> answers;
    const auto lines = run(testsupport::framed_request(req), &answers);
    EXPECT_EQ(lines, std::vector<std::string>{"closed"});
    ASSERT_EQ(answers.size(), 1u);
    ASSERT_EQ(answers[0].first_type(), 4);
    // Code 0 marks the unpack failure, where a failing handler gives code 1. The length "028" is
    // that of "Agent Failed to unpack dsect".
    EXPECT_EQ(answers[0].records[0].second.substr(6), "000000" "028" "Agent Failed to unpack dsect");
}

TEST_F(AgRequestThreadTest, AnOrderThatCannotBeUnpackedIsAnsweredAsAJobThatEndedInError) {
    RequestFields req;
    // Cut inside the remote-host fields: the job's type, order and run number were read.
    const std::string whole = order_record();
    // 48 characters keep the order and run number, which the answer needs to name the job. With
    // them the thread can send a job-ended record (type 7) instead of the plain error record (type
    // 4) that other broken records get.
    req.records = order_record(48);
    std::vector<SchedMessage> answers;
    const auto lines = run(testsupport::framed_request(req), &answers);
    EXPECT_EQ(lines, std::vector<std::string>{"closed"});
    ASSERT_EQ(answers.size(), 1u);
    const SchedMessage& m = answers[0];
    ASSERT_TRUE(m.header_ok);
    EXPECT_EQ(m.sid, "X ");
    EXPECT_EQ(m.mid, "R");
    EXPECT_EQ(m.seq, 8);
    ASSERT_EQ(m.first_type(), 7);
    const std::string& rec = m.records[0].second;
    EXPECT_NE(rec.find("99999"), std::string::npos) << rec;
    EXPECT_NE(rec.find("Agent Failed to unpack dsect"), std::string::npos) << rec;
}

// ---------------------------------------------------------------- refusals

struct RefusalCase {
    const char* name;
    std::function<std::string()> bytes;   // what the refused peer sends
    std::vector<std::string> lines;       // what the child reports
    int answer_type;                      // the first record type of the one answer (0: none)
    const char* trace;                    // what the refusal's trace says
};

// Uses the fixture's socket pair and configuration but not its run(), because the child here needs
// a fake clock and a different thread body.
class AgRefusal : public AgRequestThreadTest, public ::testing::WithParamInterface<RefusalCase> {};

// A refused peer is answered from one small message read within a few seconds, or closed without
// an answer; no request handler runs but the order's, which refuses the order itself.
TEST_P(AgRefusal, OneSmallMessageIsAnsweredWithTheRefusalOrTheConnectionIsClosed) {
    const RefusalCase& c = GetParam();
    // Set before the child is started, so that the child works with this level when it writes the
    // traces read back at the end.
    params.set("CONFIG", "DBGLVL", "1");
    const int theirs = router.pair();
    const std::string dir = tap.dir().path();
    Child child([&](Child& ch) {
        router.close();
        // A silent peer's wait shows on the fake clock at once.
        static plat::FakeClock clock;
        // The clock is static because the platform layer goes on using its address after this
        // statement; it has to live as long as the child does.
        plat::set_clock_source(&clock);
        plat::set_poll_for_tests(true);
        // AG_MAIN_answer_refusal takes the place of the ordinary thread body, so the same bytes
        // that would be served elsewhere in these tests are refused here.
        return agreq::run_request_thread_in_child(ch, dir, theirs, 0, AG_MAIN_answer_refusal);
    });
    ::close(theirs);
    // For the silent peer this is an empty string. The router's end stays open, so the child sees
    // a quiet connection and not a closed one, and has to give up by its own time limit.
    router.send(c.bytes());
    std::vector<SchedMessage> answers;
    SchedMessage m;
    while (router.read(&m, 20000)) answers.push_back(m);
    std::vector<std::string> lines;
    for (std::string l = child.read_line(); l != "<eof>"; l = child.read_line()) lines.push_back(l);
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(lines, c.lines);
    // An assertion that stops the test, because answers[0] is read next and must exist when a type
    // is expected.
    ASSERT_EQ(answers.size(), c.answer_type != 0 ? 1u : 0u);
    if (c.answer_type != 0) {
        ASSERT_EQ(answers[0].first_type(), c.answer_type);
        EXPECT_NE(answers[0].records[0].second.find("Connection from IP address 127.0.0.2 is unauthorized for this "
                                                    "agent"),
                  std::string::npos);
    }
    std::string traces;
    // With the error code, a missing PROCLOG folder yields an empty loop instead of an exception;
    // the search below then fails and prints what was expected.
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir + "/PROCLOG", ec)) {
        traces += tap.dir().read("PROCLOG/" + e.path().filename().string());
    }
    // The trace tells apart cases that look the same from outside: an oversized message and a
    // silent peer both end with "closed" and no answer.
    EXPECT_NE(traces.find(c.trace), std::string::npos) << c.trace << "\n" << traces;
}

// The last argument turns the case's name into the test's suffix, so names must be unique and made
// of letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Peers, AgRefusal,
    ::testing::Values(
        RefusalCase{"Ping",
                    [] {
                        // A ping gets its refusal from the thread itself as an error record of
                        // type 4, without a call to the ping handler.
                        RequestFields req;
                        req.records = ping_record();
                        return testsupport::framed_request(req);
                    },
                    {"closed"}, 4, "which is not authorised, was answered with the refusal"},
        RefusalCase{"Order",
                    [] {
                        // The order goes to the submit handler with refused=1, and telling the
                        // peer is left to that handler. The recording handler sends nothing, so no
                        // answer is expected here; the real refusal is tested with the order
                        // handler.
                        RequestFields req;
                        req.records = order_record();
                        return testsupport::framed_request(req);
                    },
                    {"call submit mutex=held refused=1", "closed"}, 0,
                    "which is not authorised, was answered with the refusal"},
        RefusalCase{"MessageBeyondTheRefusalsBound",
                    [] {
                        RequestFields req;
                        // Two long records behind the ping make it longer than a refusal reads.
                        const std::string text = appltest::rec("17", std::string(AG_MAIN_REFUSAL_MESSAGE / 2, 't'));
                        // Each text has half the bound's length, so the two together reach it, or
                        // miss it by one if it is odd. The ping and the records' own prefixes take
                        // the message over it.
                        req.records = ping_record() + text + text;
                        return testsupport::framed_request(req);
                    },
                    {"closed"}, 0, "bytes taken (for this peer): it is not read"},
        RefusalCase{"Silence", [] { return std::string(); }, {"closed"}, 0,
                    "no request came from 127.0.0.2, which is not authorised: closed without an answer"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- multi-part general requests

struct Part {
    // "G " marks a general request that may come in several parts; with another value, such as "R
    // ", a message is ready at once.
    const char* sid;
    // A blank means that more parts follow; both "L" and "T" close the request.
    const char* last;
    const char* siid;   // nullptr: a message too short to hold a header
};

// One sequence of messages fed to a single pending list, with the result expected after each step
// and the list's size after the last one.
struct GatherCase {
    const char* name;
    std::vector<Part> parts;
    // 1 means that the request can be handled now, 0 that it still waits for parts or was dropped;
    // `pending` tells these two apart.
    std::vector<int> ready;   // the result for each part
    int pending;              // parts filed at the end
};

class AgGather : public ::testing::TestWithParam<GatherCase> {};

// The list is the only state carried from one call to the next, so it is set up once outside the
// loop and the parts must be passed in order.
TEST_P(AgGather, PartsOfOneSiidMakeOneRequest) {
    const GatherCase& c = GetParam();
    testsupport::TraceTap tap{1};
    ULVLIST_handle_typ pending;
    ULVLIST_init(&pending);
    std::vector<int> got;
    for (const Part& p : c.parts) {
        std::string text = "short";
        if (p.siid != nullptr) {
            RequestFields req;
            req.sid = p.sid;
            req.last = p.last;
            req.siid = p.siid;
            text = testsupport::request_text(req);
        }
        // The message points into `text`, which lasts for this pass of the loop; nothing below
        // looks at a message's text again.
        DSECT_MSG msg{text.data(), static_cast<int>(text.size())};
        got.push_back(AG_MAIN_are_dsects_ready(nullptr, &msg, &pending));
    }
    // EXPECT and not ASSERT, so that the list is still cleared when a sequence gives the wrong
    // results.
    EXPECT_EQ(got, c.ready);
    EXPECT_EQ(ULVLIST_count(&pending), c.pending);
    ULVLIST_clear(&pending);
}

// With two parts of one SIID, the first is filed and gives 0, the second closes the request and
// gives 1, and both stay in the list for the caller: 2. If a part of another SIID comes third, the
// waiting two and the newcomer are dropped, leaving 0. A closing part with nothing before it is
// dropped as well.
INSTANTIATE_TEST_SUITE_P(
    Sequences, AgGather,
    ::testing::Values(
        GatherCase{"TwoPartsOfOneSiid", {{"G ", " ", "A00000000001"}, {"G ", "L", "A00000000001"}}, {0, 1}, 2},
        GatherCase{"LastFlagT", {{"G ", " ", "A00000000001"}, {"G ", "T", "A00000000001"}}, {0, 1}, 2},
        GatherCase{"AnotherSiidDropsAll",
                   {{"G ", " ", "A00000000001"}, {"G ", " ", "A00000000001"}, {"G ", "L", "B00000000002"}},
                   {0, 0, 0},
                   0},
        GatherCase{"ALoneLastPart", {{"G ", "L", "A00000000001"}}, {0}, 0},
        GatherCase{"ATooShortMessage", {{"G ", " ", nullptr}}, {0}, 0},
        GatherCase{"AnotherSidWhilePartsWait", {{"G ", " ", "A00000000001"}, {"R ", "L", "C00000000003"}}, {0, 1}, 1},
        GatherCase{"AnotherSidAlone", {{"R ", "L", "C00000000003"}}, {1}, 1}),
    [](const ::testing::TestParamInfo<GatherCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- the order after a PING

class AgSubmitAfterPing : public AgRequestThreadTest {
protected:
    // Calls the internal functions directly in the test process, without a child. The recording
    // handlers and the product directory must therefore be set here, before a session is made on
    // the peer's end of the pair.
    AgSubmitAfterPing() {
        const AG_MAIN_HANDLERS h = agreq::recording_handlers();
        AG_MAIN_set_handlers_for_test(&h);
        OS_PROC_set_prod_dir(tap.dir().path().c_str());
        theirs = router.pair();
        session = agreq::session_on(theirs);
    }
    // The handlers are process-wide, so they are withdrawn here; otherwise later tests would go on
    // calling the recorder.
    ~AgSubmitAfterPing() override {
        AG_MAIN_set_handlers_for_test(nullptr);
        ::close(theirs);
    }
    std::string message(const std::string& records) {
        RequestFields req;
        req.records = records;
        return testsupport::framed_request(req);
    }

    // The waits between tries pass on this clock, so the tests take no real time and can check the
    // exact total slept.
    testsupport::ScopedFakeClock clock{1700000000, 0};
    int theirs = -1;
    OS_COMM_SESSION session{};
    ULVError err{};
};

// The ping and the unpackable record each use up a try, and the order is found on the third. Two
// waits lie between three tries, 5000 ms each, which makes 10000.
TEST_F(AgSubmitAfterPing, TheOrderOnTheThirdTryIsSubmittedAndOtherMessagesDropped) {
    router.send(message(ping_record()) + message("099999" "x") + message(order_record()));
    EXPECT_EQ(ag_main_submit_after_ping(&session, &err, 0), 1);
    EXPECT_EQ(recorder().taken(), std::vector<std::string>{"submit mutex=held refused=0"});
    EXPECT_EQ(clock->slept_ms(), 10000);
}

// The peer is gone, so no try can bring an order. Five tries have four waits between them: 4 x
// 5000 = 20000 ms, with none after the last. The result is 2 instead of 1.
TEST_F(AgSubmitAfterPing, FiveTriesWithoutAnOrderFail) {
    router.close();
    EXPECT_EQ(ag_main_submit_after_ping(&session, &err, 0), 2);
    EXPECT_TRUE(recorder().taken().empty());
    EXPECT_EQ(clock->slept_ms(), 20000);
    EXPECT_TRUE(tap.contains("Didn't receive submit dsect on ping connection after 5 attempts"));
}

// A damaged header is filled in from the configuration before the error answer is built.
TEST_F(AgSubmitAfterPing, AnUnpackErrorFillsTheDamagedHeaderFromTheConfiguration) {
    // Just the session id and the sequence number are filled in. The id is the one field that
    // cannot be made up from the configuration, so it has to be there for an answer to be built.
    DSECT_HEADER h;
    std::snprintf(h.siid, sizeof h.siid, "100001200005");
    h.seq = 3;
    DSECT d;
    DSECT_ONE_init(&d);
    EXPECT_EQ(ag_main_handle_dsect_unpack_error(&h, &d, &session, &err), 1);
    // A trace is expected for each field left empty, so a maintainer who adds a header field to
    // the repair should add its name here.
    for (const char* field : {"version", "appid", "sid", "mid", "last", "agent_name", "qrnhost", "appl_type",
                              "dsect_type", "timestmp"}) {
        EXPECT_TRUE(tap.contains(std::string("Missing '") + field + "' in dsect header")) << field;
    }
    SchedMessage answer;
    ASSERT_TRUE(router.read(&answer));
    ASSERT_TRUE(answer.header_ok);
    // The version, agent name and server host are the fixture's PROTOCOL_VERSION,
    // LOGICAL_AGENT_NAME and QRNSHOST.
    EXPECT_EQ(answer.version, "13");
    EXPECT_EQ(answer.appid, "CM");
    EXPECT_EQ(answer.agent_name, "agentA");
    EXPECT_EQ(answer.qrnhost, "qrnsrv");
    EXPECT_EQ(answer.appl_type, "OS");
    // The answer's number is one above that of the damaged header: 3 becomes 4.
    EXPECT_EQ(answer.seq, 4);
    EXPECT_EQ(answer.first_type(), 4);
}

TEST_F(AgSubmitAfterPing, AnUnpackErrorWithoutSessionIdOrServerHostIsNotAnswered) {
    DSECT d;
    DSECT_ONE_init(&d);
    DSECT_HEADER no_siid;
    EXPECT_EQ(ag_main_handle_dsect_unpack_error(&no_siid, &d, &session, &err), 2);
    EXPECT_TRUE(tap.contains("Missing 'siid' in dsect header, can't build header"));
    // The host is removed after the first check, and the second header does have a session id, so
    // this failure can come from the missing host alone.
    params.erase("CONFIG", "QRNSHOST");
    DSECT_HEADER no_host;
    std::snprintf(no_host.siid, sizeof no_host.siid, "100001200005");
    EXPECT_EQ(ag_main_handle_dsect_unpack_error(&no_host, &d, &session, &err), 2);
    // Checked after both calls, so one quiet period covers both.
    EXPECT_TRUE(router.quiet_for(100));
}

}  // namespace
