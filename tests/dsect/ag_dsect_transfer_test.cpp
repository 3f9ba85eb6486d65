// Framed messages on sessions (against the scheduler-server double) and in files.
#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/os/os_proc.h"
#include "tests/dsect/dsect_test_util.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/dsect/session_test_util.h"

namespace {

using dsect_test::SessionFixture;
using dsect_test::text_of;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

// Hooks given to dsect_io::set_alloc get nothing but a size, so what they observe is kept in
// globals. The counts outlive a test, which is why each test that checks one sets it to 0 first.
std::atomic<int> g_allocs{0};
void* counting_alloc(std::size_t size) {
    ++g_allocs;
    return std::malloc(size);
}
// Stands for exhausted memory: every request made while this hook is installed gets a null
// pointer.
void* failing_transfer_alloc(std::size_t) { return nullptr; }
// Size of the biggest single request seen by measuring_alloc. It tells one block sized for the
// whole text from several smaller ones, which a count of calls alone could not do.
std::atomic<std::size_t> g_largest{0};
void* measuring_alloc(std::size_t size) {
    ++g_allocs;
    if (size > g_largest) g_largest = size;
    return std::malloc(size);
}
// Upper limit, without the terminating byte, on the first block the file reader may take, however
// long a text the frame announces. The session reader is not held to this, as it takes the full
// announced size at once.
constexpr std::size_t kFirstPiece = 64 * 1024;

// With rc 1, len is the length the parser must give. With rc 2 the len in the row is ignored,
// since the output has to stay as it was.
struct FrameCase {
    const char* name;
    const char* frame;
    int rc;
    int len;
};

class DsectFrame : public ::testing::TestWithParam<FrameCase> {};

// The header is "a " and eight hex digits, ten bytes in all. The parser both checks the digits and
// terminates the buffer itself, so callers must give it room for DSECT_FRAME_LEN + 1 bytes.
TEST_P(DsectFrame, LengthIsEightHexDigitsWithinTheMaximum) {
    const FrameCase& c = GetParam();
    char hdr[DSECT_FRAME_LEN + 1];
    std::memcpy(hdr, c.frame, DSECT_FRAME_LEN);
    // A non-zero byte goes where the terminator belongs, so that the last check can pass only if
    // the parser wrote the terminator.
    hdr[DSECT_FRAME_LEN] = 'x';
    // No frame can announce -1, so finding it afterwards proves that a refused header did not
    // touch the output.
    int len = -1;
    EXPECT_EQ(AG_dsect_get_size_header(hdr, &len), c.rc);
    EXPECT_EQ(len, c.rc == 1 ? c.len : -1);
    EXPECT_EQ(hdr[DSECT_FRAME_LEN], '\0');
}

// 0x12c is 300 in either case of letter, and 0x01000000 is 16777216, the last length accepted; one
// more is refused. The blank, the sign and the 0x prefix are forms that strtol with base 16 would
// take, so they pin down that all eight places must be hex digits.
INSTANTIATE_TEST_SUITE_P(
    Frames, DsectFrame,
    ::testing::Values(FrameCase{"Lower", "a 0000012c", 1, 300}, FrameCase{"Upper", "a 0000012C", 1, 300},
                      FrameCase{"Empty", "a 00000000", 1, 0}, FrameCase{"AtMaximum", "a 01000000", 1, 16777216},
                      FrameCase{"AboveMaximum", "a 01000001", 2, 0}, FrameCase{"AllBitsSet", "a ffffffff", 2, 0},
                      FrameCase{"NotHex", "a 0000012g", 2, 0}, FrameCase{"Blank", "a  000012c", 2, 0},
                      FrameCase{"Sign", "a -0000001", 2, 0}, FrameCase{"Prefix", "a 0x00012c", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// The parser takes digits of both cases but the writer must give lower case, padded with zeros to
// eight places. Comparing as a C string also shows that the writer terminates the header.
TEST(DsectFrameWrite, LengthGoesOutAsEightLowerCaseDigits) {
    char hdr[DSECT_FRAME_LEN + 1];
    AG_dsect_set_size_header(hdr, 300);
    EXPECT_STREQ(hdr, "a 0000012c");
    AG_dsect_set_size_header(hdr, 0);
    EXPECT_STREQ(hdr, "a 00000000");
}

class DsectTransfer : public SessionFixture {
protected:
    // Puts the default allocator back even when an ASSERT left the test early, so that a counting
    // or failing hook cannot reach the next test.
    ~DsectTransfer() override { dsect_io::set_alloc(nullptr); }

    // Sends one message of records (each made by its maker) with the communication trace on, and
    // returns the trace file.
    std::string traced_message(const std::vector<std::function<int(DSECT*)>>& makers) {
        // The trace setting is in place before the session is opened and before the trace is
        // initialised from the handle.
        params.set("CONFIG", "COMM_TRACE", "1");
        // The script needs the confirmation step as well as the read, because
        // AG_DSECT_send_message reports success only after a confirming reply.
        SchedServerDouble server({SchedStep::read(), SchedStep::confirm()});
        connect(server);
        OS_COMM_trace_initialze(&handle);
        DSECT_LIST list;
        EXPECT_EQ(DSECT_LIST_create(&list, 0, "13", "CM", "G ", "D", "L", "100001200005", 1, "agentA", "qrnsrv", "",
                                    "SAP", "1.0"),
                  1);
        for (const auto& make : makers) {
            DSECT d;
            EXPECT_EQ(make(&d), 1);
            // Each record is deleted right after it was appended, while the list is still to be
            // turned into a message. The list must therefore not lean on the local record.
            DSECT_LIST_append(&list, &d);
            DSECT_ONE_delete(&d);
        }
        DSECT_MSG msg;
        EXPECT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
        // The list goes before the message is sent, so the message has to stand on its own from
        // here on.
        DSECT_LIST_free(&list);
        EXPECT_EQ(AG_DSECT_send_message(&session, &msg, 1), 1);
        AG_DSECT_message_delete(&msg);
        // The trace file's name is built from the process name and the hexadecimal process id, so
        // it has to be put together at run time.
        return tap.dir().read("PROCLOG/trc_" + std::string(OS_PROC_get_name()) + "_" + OS_PROC_get_pid_hex() + ".log");
    }

    // The returned maker keeps the two pointers and not the characters behind them. Callers pass
    // string literals, which live long enough; the buffer of a temporary string would not.
    static std::function<int(DSECT*)> param(const char* name, const char* value) {
        return [name, value](DSECT* d) { return DSECT_APPL_create_general_param("13", d, name, value); };
    }
};

// Writes 300 bytes and reads 300 back, so both directions use the frame "a 0000012c". The frame is
// taken off on reading: the message holds the text alone.
TEST_F(DsectTransfer, WrittenMessageCarriesItsFrameAndReadsBackWhole) {
    SchedServerDouble server({SchedStep::read(), SchedStep::send(wire::framed(std::string(300, 'x')))});
    connect(server);
    std::string body(300, 'x');
    // This message borrows the string's storage, so it must not be given to
    // AG_DSECT_message_delete; only the message filled by the read is.
    DSECT_MSG out_msg{body.data(), 300};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &out_msg), 1);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), body);
    // The reader puts a zero byte after the text that len does not count, so a text can also be
    // used as a C string.
    EXPECT_EQ(in.text[in.len], '\0');
    AG_DSECT_message_delete(&in);
    // The double has to finish its script before what it received is looked at.
    server.join();
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].frame, "a 0000012c");
    EXPECT_EQ(server.received()[0].text, body);
}

// A null text with length 0 is a valid message to write. On reading, an empty message still has a
// non-null text that must be deleted; a null text is what a failed read leaves.
TEST_F(DsectTransfer, EmptyMessageTravelsAsAFrameOfZeros) {
    SchedServerDouble server({SchedStep::read(), SchedStep::send("a 00000000")});
    connect(server);
    DSECT_MSG empty{nullptr, 0};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &empty), 1);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(in.len, 0);
    ASSERT_NE(in.text, nullptr);
    AG_DSECT_message_delete(&in);
    server.join();
    EXPECT_EQ(server.received().at(0).frame, "a 00000000");
}

// The junk is ten bytes long, exactly one frame's length. The reader drops it as one block, and
// the next ten bytes are then the real frame "a 00000005".
TEST_F(DsectTransfer, ExactReadSkipsJunkInWholeBlocks) {
    SchedServerDouble server({SchedStep::send("0123456789" + wire::framed("hello"))});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), "hello");
    AG_DSECT_message_delete(&in);
}

// The silent flag marks a script in which the peer neither sends nor closes, so that only the
// time-out can end the read.
struct BrokenCase {
    const char* name;
    std::vector<SchedStep> script;
    bool silent;
};

class DsectBrokenStream : public SessionFixture, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(DsectBrokenStream, ExactReadFailsAndLeavesTheOutputEmpty) {
    // With the test poll the time-out passes without a real wait.
    if (GetParam().silent) plat::set_poll_for_tests(true);
    SchedServerDouble server(GetParam().script);
    connect(server);
    // The output starts with an invalid pointer and a false length. The reader has to overwrite
    // both when it fails, and it must not read or free what it finds there.
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 5};
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_EQ(in.len, 0);
    disconnect();
}

// The read-all reader takes the text into the message it hands out as it comes: a stream that
// ends early leaves nothing there (the sanitizer builds also show that nothing is kept).
TEST_P(DsectBrokenStream, ReadAllFailsAndLeavesTheOutputEmpty) {
    if (GetParam().silent) GTEST_SKIP() << "the read-all reader waits out its session's timeout";
    SchedServerDouble server(GetParam().script);
    connect(server);
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 5};
    EXPECT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_EQ(in.len, 0);
    disconnect();
}

// Frame 00000014 announces 20 bytes, of which none or 12 arrive before the close. 7fffffff still
// fits a signed int but is above the largest frame, so that case fails on the frame itself and
// needs no close to end the read.
INSTANTIATE_TEST_SUITE_P(
    Streams, DsectBrokenStream,
    ::testing::Values(BrokenCase{"CloseAfterTheFrame", {SchedStep::send("a 00000014"), SchedStep::close()}, false},
                      BrokenCase{"ShortBody", {SchedStep::send("a 00000014" + std::string(12, 'b')), SchedStep::close()}, false},
                      BrokenCase{"ShortFrame", {SchedStep::send("a 0000"), SchedStep::close()}, false},
                      BrokenCase{"FrameAboveTheMaximum", {SchedStep::send("a 7fffffff" + std::string(12, 'b'))}, false},
                      BrokenCase{"Silence", {SchedStep::silence()}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// The refusal must come from the frame alone, before any memory is asked for. The hook goes in
// after the connection is made, so that only the read is counted.
TEST_F(DsectTransfer, RefusedFrameAllocatesNothing) {
    SchedServerDouble server({SchedStep::send("a ffffffff")});
    connect(server);
    g_allocs = 0;
    dsect_io::set_alloc(counting_alloc);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_TRUE(tap.contains("exceeds the maximum"));
}

// A text is read into one piece of memory sized from its frame; a frame that announces more than
// the bound takes no memory at all, however few bytes follow it.
TEST_F(DsectTransfer, AnAnnouncedTextIsReadIntoOnePieceSizedFromItsFrame) {
    const std::string big(200000, 'x');
    // The second frame announces 16777216 bytes. A frame may carry that length, but with no
    // setting given it is above the 1048576 bytes a session read takes, so the bound refuses it
    // and not the parser.
    SchedServerDouble server({SchedStep::send(wire::framed(big) + "a 01000000" + std::string(12, 'b')), SchedStep::close()});
    connect(server);
    g_allocs = 0;
    g_largest = 0;
    dsect_io::set_alloc(measuring_alloc);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), big);
    EXPECT_EQ(in.text[in.len], '\0');
    EXPECT_EQ(g_allocs.load(), 1);
    // The one request is for 200001 bytes: the announced text and its terminating zero. A reader
    // that grew its buffer step by step would fail this or the count above.
    EXPECT_EQ(g_largest.load(), big.size() + 1);
    AG_DSECT_message_delete(&in);
    g_allocs = 0;
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_EQ(g_allocs.load(), 0);
    disconnect();
}

// The peer sends a complete, valid message, which leaves the allocation as the sole cause of the
// failure. The output must still end up with a null text.
TEST_F(DsectTransfer, AllocationFailureIsReported) {
    SchedServerDouble server({SchedStep::send(wire::framed("hello"))});
    connect(server);
    dsect_io::set_alloc(failing_transfer_alloc);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_TRUE(tap.contains("AG_DSECT_comm_message_read: malloc failed"));
}

// ---------------------------------------------------------------- what a read takes from its peer

// A peer on one end of a socket pair that sends one byte whenever the reader would wait, a second
// of the fake clock apart.
int g_trickle_fd = -1;
// The poll hook takes no arguments, so the clock and the peer's descriptor are handed to it
// through globals, which a test sets before it installs the hook.
plat::FakeClock* g_trickle_clock = nullptr;
void trickle_one_byte() {
    // Time advances only when a byte really went out. MSG_NOSIGNAL makes a send to a closed socket
    // return an error where a SIGPIPE would otherwise end the test process.
    if (::send(g_trickle_fd, "t", 1, MSG_NOSIGNAL) == 1) g_trickle_clock->advance_ms(1000);
}

struct LimitCase {
    const char* name;
    std::string sent;     // what the peer sends first
    bool closes;          // then the peer closes; else it stays silent (or trickles)
    bool trickles;        // a byte whenever the reader waits, a fake second apart
    const char* bound;    // MAX_MESSAGE_SIZE ("": not set)
    int rc;
    std::string text;     // the message read (rc 1)
    const char* trace;    // the failure as traced (rc 2)
    int allocs;           // pieces of memory taken for the message
    int seconds;          // the fake seconds the read took
    std::string next;     // the next message on the same connection ("": none read)
};

// Sessions on one end of a socket pair whose other end a listener-peer double holds.
class PairSessionFixture : public SessionFixture {
protected:
    // Also clears the descriptor, since the peer that owned it was a local of the test body and is
    // gone by now.
    ~PairSessionFixture() override {
        dsect_io::set_alloc(nullptr);
        g_trickle_fd = -1;
    }
    // A session of the listener's kind from 127.0.0.2 on one end of a pair the peer holds.
    static OS_COMM_SESSION pair_session(testsupport::ListenerPeerDouble& peer) {
        // Builds the session by hand, without a connect or accept. The caller keeps the peer alive
        // while the session is in use and closes the session itself.
        OS_COMM_SESSION s{};
        s.sock = peer.pair();
        ::fcntl(static_cast<int>(s.sock), F_SETFL, O_NONBLOCK);   // as an accepted session is
        s.mode = OS_COMM_SERVER;
        s.proc = OS_COMM_PROC_REQUEST;
        // This is the 10 s that the time-out rows expect to see pass on the fake clock.
        s.timeout = 10;
        std::snprintf(s.sender_ip, sizeof s.sender_ip, "127.0.0.2");
        return s;
    }
};

// Each read has the session's whole time-out (10 s) for the whole message, skips a bounded run of
// bytes before a frame and refuses a text longer than the bound before taking memory for it;
// whatever went wrong, the next connection is served.
class DsectLimits : public PairSessionFixture, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(DsectLimits, EachFailureIsTracedAndKeepsNothing) {
    const LimitCase& c = GetParam();
    // An empty bound leaves the setting out altogether, so that the default bound applies.
    if (c.bound[0] != '\0') params.set("CONFIG", DSECT_MAX_MESSAGE_KEY, c.bound);
    testsupport::ListenerPeerDouble peer;
    OS_COMM_SESSION s = pair_session(peer);
    // Everything is sent before the read starts. After a close the reader still gets these bytes
    // first and only then sees the end of the connection.
    peer.send(c.sent);
    if (c.closes) peer.close();
    g_trickle_fd = peer.fd();
    g_trickle_clock = &*clock;
    // Without the trickle the poll gets no callback, and a reader that has run out of bytes just
    // sees its time pass on the fake clock.
    plat::set_poll_for_tests(true, c.trickles ? trickle_one_byte : nullptr);
    g_allocs = 0;
    dsect_io::set_alloc(measuring_alloc);
    const auto before = clock->now().sec;
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 5};
    EXPECT_EQ(AG_DSECT_comm_message_read(&s, &in), c.rc);
    EXPECT_EQ(clock->now().sec - before, c.seconds);
    // Zero means the read ended before a text was begun; one means the frame was accepted and a
    // block taken. In the failing rows with one block the output must be null all the same.
    EXPECT_EQ(g_allocs.load(), c.allocs);
    if (c.rc == 1) {
        EXPECT_EQ(text_of(in), c.text);
        AG_DSECT_message_delete(&in);
    } else {
        EXPECT_EQ(in.text, nullptr);
        EXPECT_EQ(in.len, 0);
        EXPECT_TRUE(tap.contains(std::string("AG_DSECT_comm_message_read: ") + c.trace)) << c.trace;
    }
    // An over-long text has to be read off the stream to its last byte. Otherwise its remainder
    // would be taken for the next frame and this second read would fail.
    if (!c.next.empty()) {
        ASSERT_EQ(AG_DSECT_comm_message_read(&s, &in), 1);
        EXPECT_EQ(text_of(in), c.next);
        AG_DSECT_message_delete(&in);
    }
    OS_COMM_sess_close(&s);
    // Hook and test poll are removed before the second connection, so that it is read under
    // ordinary conditions.
    dsect_io::set_alloc(nullptr);
    plat::set_poll_for_tests(false);

    // A new pair stands for the next client: a failure on the first session must leave nothing
    // behind that disturbs another one.
    testsupport::ListenerPeerDouble fresh;
    OS_COMM_SESSION t = pair_session(fresh);
    fresh.send(wire::framed("fresh"));
    ASSERT_EQ(AG_DSECT_comm_message_read(&t, &in), 1);
    EXPECT_EQ(text_of(in), "fresh");
    AG_DSECT_message_delete(&in);
    OS_COMM_sess_close(&t);
}

// Junk is dropped in blocks of ten: 4080 bytes are 408 blocks and are tolerated, while 4100 are
// given up after 409, at byte 4090. 00100001 is 1048577, one above the default bound, and 00000064
// is 100. The trickle rows show that the 10 s cover the whole message: a byte comes every second,
// so a limit counted anew from each byte would never run out.
INSTANTIATE_TEST_SUITE_P(
    Reads, DsectLimits,
    ::testing::Values(
        LimitCase{"TruncatedFrame", "a 0000", true, false, "", 2, "",
                  "6 bytes from 127.0.0.2 and no whole frame when the connection ended: given up", 0, 0, ""},
        LimitCase{"GarbageWithinTheBound", std::string(4080, 'g') + wire::framed("late"), false, false, "", 1, "late",
                  "", 1, 0, ""},
        LimitCase{"GarbageBeyondTheBound", std::string(4100, 'g') + wire::framed("late"), false, false, "", 2, "",
                  "the first 4090 bytes from 127.0.0.2 begin no frame: given up", 0, 0, ""},
        LimitCase{"LengthAtTheBound", wire::framed(std::string(1000, 'o')), false, false, "1000", 1,
                  std::string(1000, 'o'), "", 1, 0, ""},
        LimitCase{"LengthBeyondTheBound", wire::framed(std::string(1001, 'o')) + wire::framed("next"), false, false,
                  "1000", 2, "",
                  "a message of 1001 bytes from 127.0.0.2 is longer than the 1000 bytes taken (MAX_MESSAGE_SIZE): it "
                  "is read and dropped",
                  0, 0, "next"},
        LimitCase{"LengthBeyondTheDefaultBound", "a 00100001" + std::string(12, 'o'), true, false, "", 2, "",
                  "a message of 1048577 bytes from 127.0.0.2 is longer than the 1048576 bytes taken", 0, 0, ""},
        LimitCase{"StopsMidMessage", "a 00000064" + std::string(40, 'm'), false, false, "", 2, "",
                  "40 of the 100 bytes of a message from 127.0.0.2 came before the time for the message ran out: "
                  "dropped",
                  1, 10, ""},
        LimitCase{"TrickleOfNoFrame", "", false, true, "", 2, "",
                  "10 bytes from 127.0.0.2 and no whole frame when the time for the message ran out: given up", 0,
                  10, ""},
        LimitCase{"TrickleInTheText", "a 00000064", false, true, "", 2, "",
                  "10 of the 100 bytes of a message from 127.0.0.2 came before the time for the message ran out: "
                  "dropped",
                  1, 10, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// A message above MAX_MESSAGE_SIZE is said in the daily log too, once per peer: a second one from
// the same peer only in the trace, the first of another peer again. A text over a bound the caller
// gives for one peer (a refused peer's) is not the setting's business, and is not said there.
class DsectOverLong : public PairSessionFixture {};

TEST_F(DsectOverLong, AnOverLongMessageIsSaidInTheDailyLogOncePerPeer) {
    AG_DSECT_forget_over_long_peers();
    // The daily log line is formed through this message table entry, which is where the leading
    // WARNING in the expected text comes from.
    params.set("MSGTBL", "0009", "WARNING %s");
    params.set("CONFIG", DSECT_MAX_MESSAGE_KEY, "1000");
    OS_PROC_set_prod_dir(tap.dir().path().c_str());   // where the daily log goes
    // Each call uses a new socket pair, so the only thing two calls can share is the address. This
    // shows that the warning is held back per address and not per session.
    auto over_long_from = [this](const char* ip, const DSECT_READ_LIMITS& limits) {
        testsupport::ListenerPeerDouble peer;
        OS_COMM_SESSION s = pair_session(peer);
        std::snprintf(s.sender_ip, sizeof s.sender_ip, "%s", ip);
        peer.send(wire::framed(std::string(1001, 'o')));
        DSECT_MSG in;
        EXPECT_EQ(AG_DSECT_comm_message_read_within(&s, &in, limits), 2) << ip;
        OS_COMM_sess_close(&s);
    };
    over_long_from("127.0.0.2", DSECT_READ_LIMITS{});
    over_long_from("127.0.0.2", DSECT_READ_LIMITS{});
    over_long_from("127.0.0.3", DSECT_READ_LIMITS{});
    // The default limits leave the bound to the setting, 1000 here. This caller gives its own
    // bound of 100, which the 1001 bytes exceed as well, yet no daily log line may come from it.
    DSECT_READ_LIMITS refused;
    refused.max_len = 100;
    over_long_from("127.0.0.4", refused);
    const std::string log = tap.dir().daily_log();
    const std::string said = "WARNING A message of 1001 bytes from 127.0.0.2 was dropped, and its request got no "
                             "answer: it is longer than the 1000 bytes taken (MAX_MESSAGE_SIZE of the table CONFIG; it "
                             "may be raised up to 16777216).";
    EXPECT_NE(log.find(said), std::string::npos) << log;
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    EXPECT_NE(log.find("A message of 1001 bytes from 127.0.0.3 was dropped"), std::string::npos) << log;
    EXPECT_EQ(log.find("from 127.0.0.4"), std::string::npos) << log;
    // The directory is a setting of the whole process. The checks above are EXPECTs, which do not
    // leave the test, so this line is reached even if one of them fails.
    OS_PROC_set_prod_dir("");
}

struct BoundCase {
    const char* name;
    const char* value;    // MAX_MESSAGE_SIZE (nullptr: not set)
    unsigned bound;       // the longest text taken
    const char* note;     // traced about the value ("": nothing)
};

class DsectBound : public PairSessionFixture, public ::testing::WithParamInterface<BoundCase> {};

// The bound is the setting when it is a number of 1 or more, at most the largest frame there is;
// a text of the bound is read (one piece of its size), one byte more is not.
TEST_P(DsectBound, TheSettingGivesTheBound) {
    const BoundCase& c = GetParam();
    if (c.value != nullptr) params.set("CONFIG", DSECT_MAX_MESSAGE_KEY, c.value);
    char frame[DSECT_FRAME_LEN + 1];
    for (unsigned len : {c.bound, c.bound + 1}) {
        // At the largest bound, one byte more is 16777217, a length no valid frame can announce,
        // so there is nothing to try.
        if (len > DSECT_MAX_MESSAGE_LEN) continue;
        testsupport::ListenerPeerDouble peer;
        OS_COMM_SESSION s = pair_session(peer);
        AG_dsect_set_size_header(frame, len);
        // Only the frame is sent and then the peer closes, so the read fails with 2 for both
        // lengths. What tells them apart is the memory asked for: with 5000 set, a frame of 5000
        // leads to a request for 5001 bytes, a frame of 5001 to none. No megabytes have to be sent
        // for the large bounds.
        peer.send(frame);
        peer.close();
        g_largest = 0;
        dsect_io::set_alloc(measuring_alloc);
        DSECT_MSG in;
        EXPECT_EQ(AG_DSECT_comm_message_read(&s, &in), 2);
        dsect_io::set_alloc(nullptr);
        EXPECT_EQ(g_largest.load(), len == c.bound ? c.bound + 1 : 0) << len;
        OS_COMM_sess_close(&s);
    }
    if (c.note[0] != '\0') {
        EXPECT_TRUE(tap.contains(c.note)) << c.note;
    }
}

// A value that is no number as a whole, such as 1MB, is not read as 1: it falls back to the
// default, as 0 does. A number that is too large is instead cut to the largest frame, 16777216.
INSTANTIATE_TEST_SUITE_P(
    Settings, DsectBound,
    ::testing::Values(BoundCase{"NotSet", nullptr, DSECT_DEFAULT_MAX_MESSAGE_LEN, ""},
                      BoundCase{"Set", "5000", 5000, ""},
                      BoundCase{"NotANumber", "1MB", DSECT_DEFAULT_MAX_MESSAGE_LEN,
                                "MAX_MESSAGE_SIZE '1MB' of table CONFIG is not a number of 1 or more: messages of up "
                                "to 1048576 bytes are taken"},
                      BoundCase{"Zero", "0", DSECT_DEFAULT_MAX_MESSAGE_LEN, "is not a number of 1 or more"},
                      BoundCase{"AboveTheLargestFrame", "20000000", DSECT_MAX_MESSAGE_LEN,
                                "MAX_MESSAGE_SIZE 20000000 of table CONFIG is above the largest message the agent "
                                "takes: 16777216 bytes are"}),
    [](const auto& info) { return std::string(info.param.name); });

// This reader hands out the frame together with the text, unlike the exact reader: 10 + 32759
// gives the length 32769.
TEST_F(DsectTransfer, ReadAllTakesTheLargestMessageTheBufferHolds) {
    const std::string largest(32759, 'm');
    SchedServerDouble server({SchedStep::send(wire::framed(largest))});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(in.len, 32769);
    EXPECT_EQ(text_of(in), wire::framed(largest));
    AG_DSECT_message_delete(&in);
}

// One byte above the largest text the read-all reader takes. It fails, but the whole message is
// consumed, so that the following read begins at the next frame.
TEST_F(DsectTransfer, ReadAllDropsAnOverLongMessageAndStaysInStep) {
    SchedServerDouble server(
        {SchedStep::send(wire::framed(std::string(32760, 'o')) + wire::framed("next"))});
    connect(server);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000004next");
    AG_DSECT_message_delete(&in);
}

// The cut falls inside the first frame, so the reader must go on until it has all ten bytes.
// Reading the second message with the exact reader shows that the read-all reader took nothing
// beyond its own message.
TEST_F(DsectTransfer, FrameSplitOverTwoWritesIsReadWhole) {
    const std::string two = wire::framed("first") + wire::framed("second");
    SchedServerDouble server({SchedStep::send(two, 4)});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000005first");
    AG_DSECT_message_delete(&in);
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), "second");
    AG_DSECT_message_delete(&in);
}

// All three messages may be waiting in the socket at once, yet each read must stop at the end of
// its own. The exact reader finishes, so bytes held back privately by the read-all reader would
// show up as a failure.
TEST_F(DsectTransfer, TwoMessagesInOneWriteAreReadOneByOne) {
    SchedServerDouble server(
        {SchedStep::send(wire::framed("one") + wire::framed("two") + wire::framed("three"))});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000003one");
    AG_DSECT_message_delete(&in);
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000003two");
    AG_DSECT_message_delete(&in);
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), "three");
    AG_DSECT_message_delete(&in);
}

struct ConfirmCase {
    const char* name;
    const char* mid;
    bool all;   // the one-write and read-all path
    int rc;
    const char* trace;
};

class DsectConfirm : public SessionFixture, public ::testing::WithParamInterface<ConfirmCase> {};

// Runs both ways of sending against the same replies. In one the send function adds the frame; in
// the other the caller prepares frame and text as one message first. Either way the peer must get
// the same text behind a single frame.
TEST_P(DsectConfirm, SendWaitsForAConfirmation) {
    const ConfirmCase& c = GetParam();
    SchedServerDouble server({SchedStep::read(), SchedStep::confirm(c.mid)});
    connect(server);
    DSECT_MSG msg = dsect_test::text_message("status");
    int rc;
    if (c.all) {
        // Preparing creates a second message, ten bytes longer for the frame, and leaves the first
        // one valid. Both are deleted separately.
        DSECT_MSG framed;
        ASSERT_EQ(ag_dsect_prepare_header_and_dsect(&msg, &framed), 1);
        EXPECT_EQ(framed.len, msg.len + 10);
        rc = AG_DSECT_send_message_all(&session, &framed, 1);
        AG_DSECT_message_delete(&framed);
    } else {
        rc = AG_DSECT_send_message(&session, &msg, 1);
    }
    EXPECT_EQ(rc, c.rc);
    if (c.trace[0] != '\0') {
        EXPECT_TRUE(tap.contains(c.trace));
    }
    server.join();
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].text, text_of(msg));
    EXPECT_EQ(server.received()[0].first_type(), DSECT_TYPE_TEXT);
    AG_DSECT_message_delete(&msg);
}

// Only a reply whose MID is C counts as confirmation. With E the message has arrived, as the
// checks on the server show, but the send still returns 2.
INSTANTIATE_TEST_SUITE_P(
    Replies, DsectConfirm,
    ::testing::Values(ConfirmCase{"Confirmed", "C", false, 1, ""},
                      ConfirmCase{"Refused", "E", false, 2, "DSECT header MID is not confirmation"},
                      ConfirmCase{"ConfirmedInOneWrite", "C", true, 1, ""},
                      ConfirmCase{"RefusedInOneWrite", "E", true, 2,
                                  "AG_DSECT_send_message_all: DSECT header MID is not confirmation"}),
    [](const auto& info) { return std::string(info.param.name); });

// The message itself is taken by the peer; it is the missing reply that makes the send fail.
TEST_F(DsectTransfer, NoConfirmationArrivingFailsTheSend) {
    SchedServerDouble server({SchedStep::read(), SchedStep::close()});
    connect(server);
    DSECT_MSG msg = dsect_test::text_message("status");
    EXPECT_EQ(AG_DSECT_send_message(&session, &msg, 1), 2);
    EXPECT_TRUE(tap.contains("Confirmation receive failed."));
    AG_DSECT_message_delete(&msg);
}

struct WriteModeCase {
    const char* name;
    const char* persistent;
    const char* java_ar;
};

class DsectWriteMode : public SessionFixture, public ::testing::WithParamInterface<WriteModeCase> {};

// The received bytes would look the same after two writes, so the size of the largest send is
// checked too: 310 is the 10 bytes of the frame and the 300 of the text, which only a joint write
// can reach.
TEST_P(DsectWriteMode, FrameAndTextLeaveInOneWriteInEveryMode) {
    const WriteModeCase& c = GetParam();
    params.set("CONFIG", "PERSISTENT_AR_AG_CONNECTION", c.persistent);
    params.set("CONFIG", "JAVA_AR", c.java_ar);
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    const std::string body(300, 'p');
    // The message type wants a non-const pointer. The string stays the owner, so this message is
    // not deleted.
    DSECT_MSG msg{const_cast<char*>(body.data()), 300};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    server.join();
    EXPECT_EQ(plat::sock_test_hooks().largest_send.load(), 310);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].frame + server.received()[0].text, "a 0000012c" + body);
}

INSTANTIATE_TEST_SUITE_P(Modes, DsectWriteMode,
                         ::testing::Values(WriteModeCase{"Persistent", "Y", "Y"},
                                           WriteModeCase{"NoJavaRouter", "Y", "N"},
                                           WriteModeCase{"NotPersistent", "N", "Y"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message longer than a round of the send buffer: the frame and the text's start share the
// first round, and the rest follows in whole rounds, in order.
TEST_F(DsectTransfer, MessageBeyondTheSendBufferLeavesFrameFirstInRoundsOfItsSize) {
    // Frame and text make 1010 bytes, which is three rounds of 256 and one of 242. The first round
    // holds the frame and 246 bytes of text.
    plat::sock_test_hooks().fake_sndbuf = 512;   // rounds of 256 bytes
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    std::string body(1000, '\0');
    // The alphabet repeats every 26 bytes and 256 is no multiple of that, so a round that was
    // lost, repeated or out of place changes the text compared below.
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    DSECT_MSG msg{body.data(), static_cast<int>(body.size())};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    server.join();
    EXPECT_EQ(plat::sock_test_hooks().largest_send.load(), 256);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].frame + server.received()[0].text, "a 000003e8" + body);
}

// The two private values stand first and last with another record between them, so masking has to
// work at either end of a message. The name stays readable and the value is replaced.
TEST_F(DsectTransfer, CommunicationTraceShowsNoSecret) {
    const std::string trace =
        traced_message({param("PASSWORD_KEY", "s3cretKey"), [](DSECT* d) { return DSECT_APPL_create_ping("13", d); },
                        param("KEY_PASSPHRASE", "pass2Phrase")});
    // Four leading zeros hold for any message shorter than 65536 bytes, so the check does not
    // depend on the exact size of the header and records.
    EXPECT_NE(trace.find("SIZE: a 0000"), std::string::npos);
    EXPECT_NE(trace.find("DATA: <<<HEADER"), std::string::npos);
    EXPECT_NE(trace.find("DSECT_VARIABLE_NAME='PASSWORD_KEY' DSECT_VARIABLE_VALUE='Private Data'"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("DSECT_VARIABLE_NAME='KEY_PASSPHRASE' DSECT_VARIABLE_VALUE='Private Data'"), std::string::npos);
    EXPECT_EQ(trace.find("s3cretKey"), std::string::npos);
    EXPECT_EQ(trace.find("pass2Phrase"), std::string::npos);
    EXPECT_EQ(tap.dir().read("PROCLOG/trace_tap.log").find("s3cretKey"), std::string::npos);
}

TEST_F(DsectTransfer, CommunicationTraceShowsEachRecordWithItsOwnFields) {
    // A private parameter hides only its own value: the records after it show theirs, each after
    // its type and length.
    const std::string trace = traced_message(
        {param("PASSWORD_KEY", "s3cretKey"), param("PLAIN_KEY", "visible value"), param("OTHER", "v2")});
    // One expression covers all three records in order up to the closing >>>, so a record that is
    // missing, merged with its neighbour or masked by mistake breaks the match.
    const std::regex shown(
        " \\| DSECT type=\\d+ length=\\d+ DSECT_VARIABLE_NAME='PASSWORD_KEY' DSECT_VARIABLE_VALUE='Private Data'"
        " \\| DSECT type=\\d+ length=\\d+ DSECT_VARIABLE_NAME='PLAIN_KEY' DSECT_VARIABLE_VALUE='visible value'"
        " \\| DSECT type=\\d+ length=\\d+ DSECT_VARIABLE_NAME='OTHER' DSECT_VARIABLE_VALUE='v2'>>>");
    EXPECT_TRUE(std::regex_search(trace, shown)) << trace;
    EXPECT_EQ(trace.find("s3cretKey"), std::string::npos);
}

// ---------------------------------------------------------------- files

class DsectFile : public dsect_test::AgentFixture {};

// The file holds the same form as the wire: 44 bytes of text behind the frame "a 0000002c". The
// name is given with a backslash and ends up as a file in the TEMP directory.
TEST_F(DsectFile, SavedMessageLoadsBack) {
    std::string body = "0100" + std::string(40, 'f');
    DSECT_MSG msg{body.data(), static_cast<int>(body.size())};
    ASSERT_EQ(AG_DSECT_file_write("TEMP\\onstmt.dat", &msg), 1);
    EXPECT_EQ(dir.read("TEMP/onstmt.dat"), "a 0000002c" + body);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_file_read("TEMP\\onstmt.dat", &in), 1);
    EXPECT_EQ(text_of(in), body);
    AG_DSECT_message_delete(&in);
}

// The result tells two failures apart: 5 when the file ends before the frame or the announced text
// is complete, 2 when the frame is not acceptable.
struct FileCase {
    const char* name;
    std::string content;
    int rc;
    std::string text;
};

class DsectFileRead : public dsect_test::AgentFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DsectFileRead, ContentDecidesTheResult) {
    dir.write("TEMP/msg.dat", GetParam().content);
    // The false pointer must be replaced on every path, or the comparison below would read through
    // it.
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 3};
    EXPECT_EQ(AG_DSECT_file_read("TEMP\\msg.dat", &in), GetParam().rc);
    EXPECT_EQ(text_of(in), GetParam().text);
    // A failed read leaves no text to release, and deleting a message with a null text returns an
    // error.
    if (in.text != nullptr) AG_DSECT_message_delete(&in);
}

// 00030d40 is 200000, well beyond the first 64 KiB, so the text must come together whole from a
// longer read. 01000000 is a length a frame may have, so that row gets past the frame check and
// fails with 5, for want of bytes.
INSTANTIATE_TEST_SUITE_P(
    Files, DsectFileRead,
    ::testing::Values(FileCase{"Exact", "a 00000014" + std::string(20, 'e'), 1, std::string(20, 'e')},
                      FileCase{"ShortBody", "a 00000014" + std::string(12, 'e'), 5, ""},
                      FileCase{"Empty", "a 00000000", 1, ""},
                      FileCase{"ShortFrame", "a 0000", 5, ""},
                      FileCase{"BadFrame", "a 0000001z" + std::string(30, 'e'), 2, ""},
                      FileCase{"FrameAboveTheMaximum", "a 7fffffff" + std::string(30, 'e'), 2, ""},
                      FileCase{"BeyondTheFirstPiece", "a 00030d40" + std::string(200000, 'e'), 1,
                               std::string(200000, 'e')},
                      FileCase{"AnnouncesMoreThanItHolds", "a 01000000" + std::string(12, 'e'), 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

// The file announces 16777216 bytes and holds 12. The reader may ask for 65537 bytes at most, so a
// frame alone cannot make it take the announced amount.
TEST_F(DsectFile, AnnouncedMaximumWithFewBytesCostsOneFirstPiece) {
    dir.write("TEMP/msg.dat", "a 01000000" + std::string(12, 'e'));
    g_largest = 0;
    dsect_io::set_alloc(measuring_alloc);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_file_read("TEMP\\msg.dat", &in), 5);
    // DsectFile has no destructor of its own that undoes the hook, so it is removed as soon as the
    // read is done.
    dsect_io::set_alloc(nullptr);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_LE(g_largest.load(), kFirstPiece + 1);
}

// The exact code is left open; it is fixed only that the call does not report success and leaves a
// null text.
TEST_F(DsectFile, MissingFileIsAnError) {
    DSECT_MSG in;
    EXPECT_NE(AG_DSECT_file_read("TEMP\\none.dat", &in), 1);
    EXPECT_EQ(in.text, nullptr);
}

// A message that never received a text has nothing to free, and the delete says so with 2. Code
// that may hold a failed read therefore checks the text first.
TEST(DsectMessageDelete, NullTextIsRefused) {
    DSECT_MSG none;
    EXPECT_EQ(AG_DSECT_message_delete(&none), 2);
}

}  // namespace
