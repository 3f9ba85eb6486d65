// Client and server sessions over real loopback sockets: exact and partial reads, time-outs,
// whole writes in send-buffer chunks, closing, the connect rounds and the handle's time-out.
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>

#include "tests/comm/comm_test_util.h"

namespace {

using commtest::CommTest;
using commtest::Listener;

// The peer sends all 16 bytes at once and the reads split them at 10, so the second read must
// start exactly where the first one stopped.
TEST_F(CommTest, ClientReadsExactlyTheBytesAskedForAndWritesWholeBuffers) {
    Listener l;
    open_client(l);
    commtest::send_text(peer, "0123456789abcdef");
    char buf[32] = {};
    EXPECT_EQ(OS_COMM_sess_read(&session, buf, 10), 10);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    EXPECT_EQ(OS_COMM_sess_read(&session, buf, 6), 6);
    EXPECT_EQ(std::string(buf, 6), "abcdef");
    EXPECT_EQ(session.error, 0);
    // A request for zero bytes returns 0 on a healthy session. A peer that closes also gives 0, so
    // the return value alone does not tell the two apart.
    EXPECT_EQ(OS_COMM_sess_read(&session, buf, 0), 0);

    ASSERT_EQ(OS_COMM_sess_write(&session, "reply", 5), 1);
    char got[8] = {};
    // MSG_WAITALL holds the receive until all five bytes are in, however they were split on the
    // way. The zeroed eight-byte array ends the text for the string comparison.
    ASSERT_EQ(::recv(peer, got, 5, MSG_WAITALL), 5);
    EXPECT_STREQ(got, "reply");
}

// Four bytes arrive where ten were asked for. The close turns the result into 0 instead of 4, so
// the caller gets no count, and only the zeroed buffer shows what came.
TEST_F(CommTest, HalfAMessageThenCloseGivesZeroWithTheBytesInTheBuffer) {
    Listener l;
    open_client(l);
    commtest::send_text(peer, "half");
    close_peer();
    char buf[16] = {};
    EXPECT_EQ(OS_COMM_sess_read(&session, buf, 10), 0);
    EXPECT_STREQ(buf, "half");
    EXPECT_TRUE(tap.contains("Connection closed by peer"));
}

TEST_F(CommTest, ASilentPeerEndsTheReadAtTheTimeOutWithTheCountSoFar) {
    // Set before the client connects, because OS_COMM_init puts the time-out into the handle.
    params.set("CONFIG", "TCP_IP_TIMEOUT", "30");
    Listener l;
    open_client(l);
    plat::set_poll_for_tests(true);
    commtest::send_text(peer, "abc");
    char buf[16] = {};
    // Time is measured on the fake clock, so the thirty seconds checked below are not thirty
    // seconds of real waiting.
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_COMM_sess_read(&session, buf, 10), 3);
    EXPECT_EQ(session.error, OS_COMM_TIMEOUT);
    EXPECT_EQ(OS_COMM_sess_error(&session), OS_COMM_TIMEOUT);
    EXPECT_EQ(clock->now().sec - before, 30);
    EXPECT_TRUE(tap.contains("OS_COMM_sess_read: select timeout. Returning fewer chars than expected."));

    // With nothing received, the read that takes whatever comes reports the time-out as a negative
    // number, while the exact read above returned its count of 3. A caller of the exact read has
    // to look at session.error to see why the count is short.
    EXPECT_LT(OS_COMM_sess_read_all(&session, buf, sizeof buf), 0);
    EXPECT_EQ(session.error, OS_COMM_TIMEOUT);
}

// A peer that sends one byte whenever the reader would wait, a second of the fake clock apart.
int g_trickle_fd = -1;
// The poll hook takes no arguments, so it reaches the peer's socket and the clock through these
// globals. Both must be set before the hook is installed.
plat::FakeClock* g_trickle_clock = nullptr;
void trickle_one_byte() {
    ::send(g_trickle_fd, "z", 1, MSG_NOSIGNAL);
    // One byte costs one second, which ties the number of bytes a read can collect to the length
    // of its deadline.
    g_trickle_clock->advance_ms(1000);
}

// Each byte would restart a wait of the session's time-out; the deadline holds for the whole
// read, so a trickle ends it when the time-out has passed once, with the bytes that came.
TEST_F(CommTest, ATrickleEndsTheReadsOfOneExchangeAtItsDeadline) {
    params.set("CONFIG", "TCP_IP_TIMEOUT", "30");
    Listener l;
    open_client(l);
    g_trickle_fd = peer;
    g_trickle_clock = &*clock;
    plat::set_poll_for_tests(true, trickle_one_byte);
    const auto before = clock->now().sec;
    const std::int64_t deadline = OS_COMM_sess_deadline(&session);
    // The deadline is an absolute time in milliseconds, not a duration: with the clock at 1000
    // seconds and a time-out of 30 it is 1030000.
    EXPECT_EQ(deadline, (before + 30) * 1000);
    char buf[100] = {};
    const int got = OS_COMM_sess_read_by(&session, buf, sizeof buf, deadline);
    // At one byte a second, thirty seconds bring at most 30 bytes, so the 100-byte buffer cannot
    // fill and only the deadline can end the read. The lower bound is loose and just asks that the
    // bytes received are reported.
    EXPECT_GE(got, 1);
    EXPECT_LE(got, 30);
    EXPECT_EQ(std::string(buf, static_cast<std::size_t>(got)), std::string(static_cast<std::size_t>(got), 'z'));
    EXPECT_EQ(session.error, OS_COMM_TIMEOUT);
    EXPECT_EQ(clock->now().sec - before, 30);
    EXPECT_TRUE(tap.contains("OS_COMM_sess_read: select timeout. Returning fewer chars than expected."));

    // Past the deadline the next read of the exchange waits no more, whatever waits in the socket.
    const auto after = clock->now().sec;
    // Only an upper bound is checked, since the result depends on whether a byte was still waiting
    // in the socket.
    EXPECT_LE(OS_COMM_sess_read_all_by(&session, buf, sizeof buf, deadline), 30);
    char rest[100] = {};
    EXPECT_LT(OS_COMM_sess_read_by(&session, rest, 100, deadline), 100);
    EXPECT_EQ(session.error, OS_COMM_TIMEOUT);
    // An unmoved fake clock proves that neither late read waited: a single wait through the hook
    // would have advanced it by a second.
    EXPECT_EQ(clock->now().sec, after);
    // The hook uses this test's socket and clock through the globals, so it must not stay
    // installed after them.
    plat::set_poll_for_tests(false);
}

// The buffer has room for 64 bytes but the call returns with the 15 that came (ten digits and five
// letters), so it does not wait for a full buffer. Only the close gives 0.
TEST_F(CommTest, ReadAllReturnsWhatOneReceiveDeliversAndZeroAtClose) {
    Listener l;
    open_client(l);
    commtest::send_text(peer, "0000000005hello");
    char buf[64] = {};
    EXPECT_EQ(OS_COMM_sess_read_all(&session, buf, sizeof buf), 15);
    EXPECT_EQ(std::string(buf, 15), "0000000005hello");
    close_peer();
    EXPECT_EQ(OS_COMM_sess_read_all(&session, buf, sizeof buf), 0);
}

// Needs no connection, as the result depends on the error field alone. 0 and 1 count as success,
// 46 and 47 pass through unchanged, and the other rows, the negative one included, become the
// general failure 2.
TEST(CommSessError, MapsTheSessionErrorForCallers) {
    struct Row {
        int error;
        int expected;
    };
    const Row rows[] = {{0, 1}, {1, 1}, {2, 2}, {44, 2}, {46, 46}, {47, 47}, {48, 2}, {51, 2}, {-1, 2}};
    for (const Row& r : rows) {
        OS_COMM_SESSION s{};
        s.error = r.error;
        EXPECT_EQ(OS_COMM_sess_error(&s), r.expected) << r.error;
    }
}

TEST_F(CommTest, APeerThatNeverReadsEndsTheWriteWithTimeOut) {
    Listener l;
    open_client(l);
    plat::set_poll_for_tests(true);
    // 32 MiB is meant to be far more than the socket buffers of both ends hold, so the write has
    // to stall while the peer reads nothing.
    const std::string big(32 * 1024 * 1024, 'x');
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_COMM_sess_write(&session, big.data(), static_cast<int>(big.size())), OS_COMM_WRITE_TIMEOUT);
    EXPECT_EQ(clock->now().sec - before, 60);
    EXPECT_TRUE(tap.contains("OS_COMM_sess_write: write timeout."));
}

TEST_F(CommTest, WriteRoundsThatMoveNothingEndInTimeOutAndNoSendBufferFails) {
    Listener l;
    open_client(l);
    // Each send now claims to have moved no bytes. The write must count that as lost time and give
    // up, or it would loop for ever.
    plat::sock_test_hooks().send_reports_zero = true;
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_COMM_sess_write(&session, "abc", 3), OS_COMM_WRITE_TIMEOUT);
    // Accepts 60 or 61 whole seconds, where the stalled write in the test before must end at
    // exactly 60.
    EXPECT_GE(clock->now().sec - before, 60);
    EXPECT_LT(clock->now().sec - before, 62);

    // Cleared first, so that the next write can fail only because of the send buffer. The result
    // then is the plain failure 2 and not the time-out code.
    plat::sock_test_hooks().send_reports_zero = false;
    plat::sock_test_hooks().fail_sndbuf = true;
    EXPECT_EQ(os_comm_get_sndbuf(session.sock), -1);
    EXPECT_EQ(OS_COMM_sess_write(&session, "abc", 3), 2);
    EXPECT_TRUE(tap.contains("OS_COMM_sess_write: Error : cannot get SNDBUF"));
}

TEST_F(CommTest, WritesGoOutInChunksOfTheSendBufferLess256) {
    Listener l;
    open_client(l);
    int reported = 0;
    socklen_t len = sizeof reported;
    ASSERT_EQ(::getsockopt(static_cast<int>(session.sock), SOL_SOCKET, SO_SNDBUF, &reported, &len), 0);
    // The chunk size is what the system reports for the socket less 256 bytes, whatever the
    // system's default is.
    EXPECT_EQ(os_comm_get_sndbuf(session.sock), reported - 256);

    // A faked size makes the chunk predictable: 8192 - 256 = 7936.
    plat::sock_test_hooks().fake_sndbuf = 8192;
    EXPECT_EQ(os_comm_get_sndbuf(session.sock), 7936);
    std::string big(1024 * 1024, '\0');
    // The alphabet repeats every 26 bytes and 7936 leaves a remainder of 6, so each chunk starts
    // six letters further on than the one before. Neighbouring chunks sent in the wrong order
    // would therefore show in the comparison.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
    std::string received;
    // The peer has to be drained while the write runs, since a megabyte may not fit in the socket
    // buffers. The main thread looks at the received text only after the join.
    std::thread reader([&] {
        char buf[65536];
        while (received.size() < big.size()) {
            ssize_t n = ::recv(peer, buf, sizeof buf, 0);
            if (n <= 0) break;
            received.append(buf, static_cast<std::size_t>(n));
        }
    });
    EXPECT_EQ(OS_COMM_sess_write(&session, big.data(), static_cast<int>(big.size())), 1);
    reader.join();
    EXPECT_EQ(received, big);
    // Equality checks both sides: no send was larger than the chunk size, and at least one was a
    // full chunk.
    EXPECT_EQ(plat::sock_test_hooks().largest_send.load(), 7936);
}

// The session borrows the handle's socket. Closing a client session leaves that socket usable, and
// only OS_COMM_shut closes it and resets the handle's field.
TEST_F(CommTest, ClosingAClientSessionLeavesTheSocketToShut) {
    Listener l;
    open_client(l);
    const SOCKET s = handle.sock;
    EXPECT_EQ(session.sock, s);
    EXPECT_EQ(OS_COMM_sess_close(&session), 1);
    EXPECT_EQ(OS_COMM_sess_write(&session, "still", 5), 1);   // the socket is still open
    char buf[8] = {};
    ASSERT_EQ(::recv(peer, buf, 5, MSG_WAITALL), 5);
    EXPECT_EQ(OS_COMM_is_connection_alive(&handle), 1);
    EXPECT_EQ(OS_COMM_shut(&handle), 1);
    EXPECT_EQ(handle.sock, OS_COMM_NO_SOCKET);
    EXPECT_EQ(::recv(peer, buf, sizeof buf, 0), 0);   // the peer sees the close

    // OS_COMM_close_socket accepts a pointer to any record that begins with a socket. The
    // duplicate descriptor lets the test close it twice without closing peer itself.
    struct WorkerRecord {   // a caller's record with the socket in its first word
        SOCKET sock;
        int other;
    } worker{::dup(peer), 7};
    EXPECT_EQ(OS_COMM_close_socket(&worker), 1);
    EXPECT_EQ(OS_COMM_close_socket(&worker), 2);   // closed already

    // Mode 3 is neither client nor server, and the session has no socket, so the failure can come
    // only from the mode.
    OS_COMM_SESSION odd{};
    odd.mode = 3;
    odd.sock = OS_COMM_NO_SOCKET;
    EXPECT_EQ(OS_COMM_sess_close(&odd), 2);
    EXPECT_TRUE(tap.contains("Unknown mode : 3"));
}

TEST_F(CommTest, ConnectionAliveAndSocketReadiness) {
    Listener l;
    open_client(l);
    // On an idle connection 1 reports ready at once, as writing would, while 0 reports ready only
    // after a byte has arrived, as reading would. A value such as 7 is answered with 2.
    EXPECT_EQ(OS_COMM_is_socket_ready(handle.sock, 1), 1);
    EXPECT_EQ(OS_COMM_is_socket_ready(handle.sock, 0), 2);
    EXPECT_EQ(OS_COMM_is_socket_ready(handle.sock, 7), 2);
    commtest::send_text(peer, "x");
    EXPECT_EQ(OS_COMM_is_socket_ready(handle.sock, 0), 1);
    EXPECT_EQ(OS_COMM_is_connection_alive(&handle), 1);   // data waiting
    char c;
    // The waiting byte is taken out first, so that the next check meets the end of the stream and
    // not unread data, which counts as alive.
    ASSERT_EQ(OS_COMM_sess_read(&session, &c, 1), 1);
    close_peer();
    EXPECT_EQ(OS_COMM_is_connection_alive(&handle), 2);
    EXPECT_EQ(OS_COMM_is_connection_alive(nullptr), 2);
}

TEST_F(CommTest, ARefusedServerGetsFiveRoundsOverEveryAddressWithASecondAfterEachRefusal) {
    commtest::ListResolver res;
    res.ips = {"127.0.0.1", "127.0.0.2"};
    plat::set_resolver(&res);
    std::string port = std::to_string(commtest::closed_port());
    const std::int64_t slept = clock->slept_ms();
    EXPECT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port.data(), &handle), 2);
    // Five rounds over two addresses make ten refusals, and a second after each gives 10000 ms.
    // The pause therefore follows the last refusal too.
    EXPECT_EQ(clock->slept_ms() - slept, 10 * 1000);
    EXPECT_EQ(handle.sock, OS_COMM_NO_SOCKET);
    EXPECT_EQ(res.asked_host, "localhost");   // 127.0.0.1 is looked up as localhost
    EXPECT_EQ(res.asked_flags, AI_ADDRCONFIG);
    EXPECT_TRUE(tap.contains("Connect retry number 5"));
    EXPECT_FALSE(tap.contains("Connect retry number 6"));
    EXPECT_TRUE(tap.contains("OS_COMM_init: Unable to setup TCP connection for host 'localhost', port '" + port + "'"));
}

// The client's look-up of localhost is kept for its port and family while the resolver stays.
TEST_F(CommTest, AClientsLookUpOfLocalhostIsKeptUntilThePortOrTheResolverChanges) {
    // Counts how often the library really asks for an address; the answer itself comes from the
    // list resolver.
    struct Counting : commtest::ListResolver {
        int asked = 0;
        int lookup_hints(const char* host, const char* service, int family, int flags,
                         std::vector<plat::NetAddr>& out) override {
            ++asked;
            return ListResolver::lookup_hints(host, service, family, flags, out);
        }
    };
    Listener a;
    Listener b;
    // Makes one complete connection and closes both ends, so the calls differ only in the port
    // they ask for. A failed assertion leaves just this lambda, and the counts below are still
    // checked.
    auto connect_to = [&](const Listener& l) {
        std::string port = l.port_text();
        OS_COMM_HANDLE h{};
        h.sock = OS_COMM_NO_SOCKET;
        for (SOCKET& s : h.ipv6_socks) s = OS_COMM_NO_SOCKET;
        ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "localhost", port.data(), &h), 1);
        const int accepted = l.accept_one();
        EXPECT_GE(accepted, 0);
        if (accepted >= 0) ::close(accepted);
        ::close(static_cast<int>(h.sock));
    };
    Counting first;
    first.ips = {"127.0.0.1"};
    plat::set_resolver(&first);
    connect_to(a);
    connect_to(a);
    EXPECT_EQ(first.asked, 1);
    connect_to(b);   // another port
    connect_to(a);
    // Port b needs the second look-up, and going back to port a needs a third, so only the latest
    // answer is kept and not one for each port.
    EXPECT_EQ(first.asked, 3);
    Counting second;   // a resolver installed anew, even at the same address, is asked again
    second.ips = {"127.0.0.1"};
    plat::set_resolver(&second);
    connect_to(a);
    EXPECT_EQ(second.asked, 1);
    // The resolver is a local object and must be uninstalled before it goes out of scope.
    plat::set_resolver(nullptr);
}

TEST_F(CommTest, APortTextWithASlashIsCutAndUsed) {
    Listener l;
    char port[32];
    std::snprintf(port, sizeof port, "%d/extra", l.port);
    // The buffer's size goes along because the call edits the text in place: "40000/extra" comes
    // back as "40000".
    ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", port, &handle, sizeof port), 1);
    EXPECT_EQ(std::string(port), l.port_text());
    EXPECT_EQ(handle.port, l.port);
    peer = l.accept_one();
    EXPECT_GE(peer, 0);
}

TEST_F(CommTest, TheTimeOutComesFromTheProcessKindsKey) {
    struct Row {
        const char* name;
        int proc;
        const char* table;
        const char* key;
        const char* value;   // nullptr: missing
        int expected;
    };
    // Zero, negative, non-numeric and missing values all fall back to 60. The Java row stays at 60
    // although its key says 15, and the last two rows read keys of their own.
    const Row rows[] = {
        {"zero", OS_COMM_PROC_TRACKER, "CONFIG", "TCP_IP_TIMEOUT", "0", 60},
        {"negative", OS_COMM_PROC_TRACKER, "CONFIG", "TCP_IP_TIMEOUT", "-1", 60},
        {"not a number", OS_COMM_PROC_TRACKER, "CONFIG", "TCP_IP_TIMEOUT", "abc", 60},
        {"missing", OS_COMM_PROC_TRACKER, "CONFIG", "TCP_IP_TIMEOUT", nullptr, 60},
        {"set", OS_COMM_PROC_LISTENER, "CONFIG", "TCP_IP_TIMEOUT", "15", 15},
        {"Java process is fixed", OS_COMM_PROC_JAVA, "CONFIG", "TCP_IP_TIMEOUT", "15", 60},
        {"AM idle time", OS_COMM_PROC_AM, "AM_CONFIG", "AM_MAX_IDLE_TIME", "25", 25},
        {"utility time-out", OS_COMM_PROC_UTILITY, "CONFIG", "UTTIMEOUT", "35", 35},
    };
    Listener l;
    for (const Row& r : rows) {
        if (r.value != nullptr) {
            params.set(r.table, r.key, r.value);
        } else {
            params.erase(r.table, r.key);
        }
        // Each row gets a fresh port text, because OS_COMM_init may change the one it is given.
        std::string port = l.port_text();
        OS_COMM_HANDLE h;
        // Nobody accepts these connections. The system completes them in the listen queue, which
        // is enough to read the time-out from the handle.
        ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, r.proc, "127.0.0.1", port.data(), &h), 1) << r.name;
        EXPECT_EQ(h.timeout, r.expected) << r.name;
        OS_COMM_shut(&h);
        // Removes the row's value, so that it cannot reach a later row.
        params.erase(r.table, r.key);
    }
}

TEST_F(CommTest, UnknownModesFail) {
    // A real listener is there, so a failure cannot be mistaken for a refused connection.
    Listener l;
    for (int mode : {3, 5, -1}) {
        std::string port = l.port_text();
        EXPECT_EQ(OS_COMM_init(mode, OS_COMM_PROC_TRACKER, "127.0.0.1", port.data(), &handle), 2) << mode;
        EXPECT_TRUE(tap.contains("Unknown mode:'" + std::to_string(mode) + "'"));
    }
}

}  // namespace
