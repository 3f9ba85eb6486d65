// The tracker event channel over real loopback sockets: the test's senders and workers are plain
// sockets of the test written from the wire forms ("appltype text" unframed, ended by the end of
// the sender's writing, the connection held until the receiver closes it; frames "$^$" + four
// blank-padded digits + payload), never through the channel's own code.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "tests/comm/comm_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/other_account.h"

int os_proc_close_listen_socket_hook();

namespace {

using commtest::connect_plain;
using commtest::Listener;

// Everything the peer sent until it closed (or 10 s passed).
std::string read_to_end(int fd) {
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Exactly n bytes (fewer when the peer closed).
std::string read_n(int fd, std::size_t n) {
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        ssize_t r = ::recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        if (r <= 0) break;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return out;
}

// True when something (or the peer's close) is waiting on the socket right now.
bool readable_now(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

// How many of the sockets the other side closed (their close is waiting to be read).
std::size_t closed_by_peer(const std::vector<int>& fds) {
    std::size_t n = 0;
    for (int fd : fds) {
        char c;
        n += readable_now(fd) && ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0 ? 1 : 0;
    }
    return n;
}

// The descriptors the process has open.
std::size_t open_descriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

std::string framed(const std::string& payload) {
    char head[16];
    std::snprintf(head, sizeof head, "$^$%4zu", payload.size());
    return head + payload;
}

class EventChannel : public ::testing::Test {
protected:
    EventChannel() {
        params.set("CONFIG", "COMMOPT", "SSL=N");
        plat::reset_sock_test_hooks();
        os_event_reset_for_tests();
        plat::set_poll_for_tests(true);
        commtest::make_owner_question_socket();
    }
    ~EventChannel() override {
        close_senders();
        OS_EVENT_shut_srv();
        plat::set_poll_for_tests(false);
        plat::reset_sock_test_hooks();
        OS_PROC_set_shutdown(0);
        OS_PROC_set_main_mtrack(0);
    }

    void set_port(int port) { params.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(port)); }
    // Starts the listener on a port nobody holds; its number.
    int listen() {
        const int port = commtest::closed_port();
        set_port(port);
        EXPECT_EQ(OS_EVENT_init_srv(), 1);
        return port;
    }
    // A sender of the test: connects, writes and ends its writing, holding the connection until the
    // test lets it go (a receiver takes an event only from a sender whose account it can tell); told
    // to keep the connection, it leaves its writing open and hands the socket back.
    int raw_send(int port, const std::string& bytes, bool keep = false) {
        int fd = connect_plain("127.0.0.1", port);
        EXPECT_GE(fd, 0);
        commtest::send_text(fd, bytes);
        if (!keep) {
            ::shutdown(fd, SHUT_WR);
            senders_.push_back(fd);
            return -1;
        }
        return fd;
    }
    // Lets the held senders go.
    void close_senders() {
        for (int fd : senders_) ::close(fd);
        senders_.clear();
    }
    std::string config_port() {
        GM_PARAM_clear();
        char value[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_get("CONFIG", "TRACKER_EVENT_PORT", value);
        return value;
    }

    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::ScopedFakeClock clock;
    char appltype[OS_EVENT_APPLTYPE_SIZE] = "";
    char text[256] = "";
    std::vector<int> senders_;
};

// ---- Single events ----------------------------------------------------------------------------

struct SingleCase {
    const char* name;
    std::string wire;
    int text_size;
    int rc;
    std::string appltype;
    std::string text;
    const char* trace;
};

void PrintTo(const SingleCase& c, std::ostream* os) { *os << c.name; }

class EventSingle : public EventChannel, public ::testing::WithParamInterface<SingleCase> {};

TEST_P(EventSingle, ReceiveSplitsAtTheFirstBlank) {
    const SingleCase& c = GetParam();
    const int port = listen();
    raw_send(port, c.wire);
    EXPECT_EQ(OS_EVENT_receive(appltype, text, c.text_size, nullptr, 5), c.rc);
    if (c.rc == 1) {
        EXPECT_EQ(appltype, c.appltype);
        EXPECT_EQ(text, c.text);
    }
    if (c.trace != nullptr) {
        EXPECT_TRUE(tap.contains(c.trace)) << c.trace;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventSingle,
    ::testing::Values(
        SingleCase{"SeveralBlanks", "type text with blanks", 256, 1, "type", "text with blanks",
                   "OS_EVENT_receive: got event 'type text with blanks'"},
        // Not an event: dropped, and the wait goes on to its end.
        SingleCase{"NoBlank", "justonetoken", 256, OS_COMM_TIMEOUT, "", "", "Invalid event : justonetoken"},
        SingleCase{"LongAppltypeIsCut", std::string(40, 'A') + " the text", 256, 1, std::string(31, 'A'),
                   "the text", "appltype length 40 to extract from buffer"},
        SingleCase{"TextAsLongAsTheBufferIsCut", "appl 12345678", 8, 1, "appl", "1234567", nullptr},
        SingleCase{"InternalCommand", "*INT STOP", 256, 1, "*INT", "STOP", nullptr}),
    [](const ::testing::TestParamInfo<SingleCase>& i) { return std::string(i.param.name); });

// A sender that keeps its connection open without finishing its event is read beside the others
// and closed one second after it was taken; the wait goes on to its end.
TEST_F(EventChannel, ASenderThatKeepsTheConnectionIsClosedAfterOneSecondAndHoldsNobody) {
    const int port = listen();
    int fd = raw_send(port, "appl text", true);
    raw_send(port, "appl behind");
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), 1);
    EXPECT_STREQ(text, "behind");
    EXPECT_EQ(clock->now().sec, before) << "the event behind the silent sender waited for nothing";
    EXPECT_FALSE(readable_now(fd)) << "the silent sender still has its second";
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), OS_COMM_TIMEOUT);
    EXPECT_EQ(clock->now().sec - before, 5);
    EXPECT_TRUE(tap.contains("no complete message within 1000 ms on socket"));
    EXPECT_EQ(read_to_end(fd), "");   // the listener closed its side
    ::close(fd);
}

TEST_F(EventChannel, NothingWithinTheTimeOutGives46) {
    listen();
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 7), OS_COMM_TIMEOUT);
    EXPECT_EQ(clock->now().sec - before, 7);
    EXPECT_TRUE(tap.contains("Timeout 7 expired"));
}

// The event ends where the sender's writing ends; its connection stays open until the receiver
// closes it, and only then does the sender let it go.
TEST_F(EventChannel, SendWritesOneUnframedEventAndHoldsTheConnectionUntilTheReceiverClosesIt) {
    Listener l;
    set_port(l.port);
    EXPECT_EQ(OS_EVENT_send("appl", "job 42 ended", 0, 0), 1);
    int peer = l.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(read_to_end(peer), "appl job 42 ended");
    const std::size_t held = open_descriptors();
    EXPECT_FALSE(OS_EVENT_wait_taken(2000)) << "the receiver has not closed yet";
    EXPECT_EQ(open_descriptors(), held);
    ::close(peer);
    EXPECT_TRUE(OS_EVENT_wait_taken(2000));
    EXPECT_EQ(open_descriptors(), held - 2) << "the receiver's end, and the sender's let go once it closed";
}

// Only connections of root and of the agent's own account, held until taken, are taken: a sender
// of this account that let its connection go before it was taken cannot be told and is refused,
// and so is a sender of another account (root only: a child becomes nobody). Each refusal is said
// once in the daily log.
TEST_F(EventChannel, OnlyConnectionsOfRootAndTheAgentsAccountHeldUntilTakenAreTaken) {
    params.set("MSGTBL", "0009", "WARNING %s");
    OS_PROC_set_prod_dir(tap.dir().path().c_str());   // where the daily log goes
    const int port = listen();

    for (int round = 0; round < 2; ++round) {
        ::close(connect_plain("127.0.0.1", port));   // not even an event: let go at once
        int fd = raw_send(port, "appl let go", true);
        ::close(fd);
        EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), OS_COMM_TIMEOUT);
    }
    EXPECT_TRUE(tap.contains("OS_EVENT_receive: a connection from this machine refused: the account of its sender "
                             "cannot be told (its sender let its connection go before the tracker took the event; a "
                             "sender keeps it until the tracker closes it)"));
    const std::string untold = "WARNING Events whose sender's account cannot be told are refused (its sender let its "
                               "connection go before the tracker took the event";
    std::string log = tap.dir().daily_log();
    EXPECT_NE(log.find(untold), std::string::npos) << log;
    EXPECT_EQ(log.find(untold), log.rfind(untold)) << "said once";

    if (::geteuid() == 0) {
        testsupport::Child other([port](testsupport::Child& c) {
            if (!testsupport::become(testsupport::nobody())) return 10;
            const int fd = connect_plain("127.0.0.1", port);
            const std::string event = "appl from nobody";
            if (fd < 0 || ::send(fd, event.data(), event.size(), MSG_NOSIGNAL) <= 0 || ::shutdown(fd, SHUT_WR) != 0)
                return 11;
            c.write_line("sent");
            return read_to_end(fd).empty() ? 0 : 12;   // closed by the receiver
        });
        ASSERT_EQ(other.read_line(), "sent");
        EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), OS_COMM_TIMEOUT);
        EXPECT_EQ(other.wait(), 0);
        log = tap.dir().daily_log();
        EXPECT_NE(log.find("WARNING Events from this machine by the account 'nobody' (uid 65534) are refused: only "
                           "root and the agent's own account (uid 0) may send the tracker events."),
                  std::string::npos)
            << log;
    }

    raw_send(port, "appl held");
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), 1);
    EXPECT_STREQ(text, "held");
    OS_PROC_set_prod_dir("");
}

TEST_F(EventChannel, SendAndReceiveMeetOnTheConfiguredPort) {
    listen();
    ASSERT_EQ(OS_EVENT_send("appl", "done", 0, 0), 1);
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), 1);
    EXPECT_STREQ(appltype, "appl");
    EXPECT_STREQ(text, "done");
}

TEST_F(EventChannel, BadSettingsAndOversizedEventsAreRefused) {
    Listener l;
    set_port(l.port);
    EXPECT_EQ(OS_EVENT_send("appl", std::string(123, 'x').c_str(), 0, 0), 2);   // 128 characters
    EXPECT_FALSE(readable_now(l.fd));                                          // nothing connected
    EXPECT_EQ(OS_EVENT_send("appl", std::string(122, 'x').c_str(), 0, 0), 1);
    ::close(l.accept_one());

    params.set("CONFIG", "TRACKER_EVENT_PORT", std::string(64, '1'));
    EXPECT_EQ(OS_EVENT_send("appl", "t", 0, 0), 2);
    EXPECT_EQ(OS_EVENT_init_srv(), 2);

    params.erase("CONFIG", "TRACKER_EVENT_PORT");
    EXPECT_EQ(OS_EVENT_send("appl", "t", 0, 0), -1);
    EXPECT_TRUE(tap.contains("OS_EVENT_send : Cannot find TRACKER_EVENT_PORT"));
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), 2);
    EXPECT_TRUE(tap.contains("OS_EVENT_receive : ERROR: Cannot find TRACKER_EVENT_PORT"));
    OS_EVENT_CONNECTION conn{};
    OS_EVENT_reset_connection(&conn);
    EXPECT_EQ(OS_EVENT_open_connection(&conn), 2);
}

TEST_F(EventChannel, APeerFromAnotherAddressIsDropped) {
    const int port = listen();
    plat::sock_test_hooks().accept_peer_v4 = 0xC0000201;   // 192.0.2.1
    int fd = raw_send(port, "appl text", true);
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), OS_COMM_TIMEOUT);
    EXPECT_TRUE(tap.contains("connection from '192.0.2.1' refused"));
    EXPECT_EQ(read_to_end(fd), "");
    ::close(fd);

    int kind = -7;
    SOCKET accepted = OS_COMM_NO_SOCKET;
    raw_send(port, framed("ATW1"));
    EXPECT_EQ(OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, sizeof text, nullptr, 5, &accepted,
                                                     nullptr),
              OS_COMM_TIMEOUT);
    EXPECT_EQ(kind, -7);
    EXPECT_EQ(accepted, OS_COMM_NO_SOCKET);
}

// ---- Ports ------------------------------------------------------------------------------------

TEST_F(EventChannel, ABusyPortMovesTheListenerAndIsSavedForSenders) {
    Listener other;   // another program holds the configured port
    set_port(other.port);
    ASSERT_EQ(OS_EVENT_init_srv(), 1);
    const int moved = std::atoi(config_port().c_str());
    EXPECT_GE(moved, other.port + 128);
    std::istringstream saved(tap.dir().read("DATA/CONFIG.dat"));
    std::string key;
    std::string value;
    while (saved >> key >> value && key != "TRACKER_EVENT_PORT") {
    }
    EXPECT_EQ(value, std::to_string(moved)) << "the table file holds the port moved to";
    ASSERT_EQ(OS_EVENT_send("appl", "moved", 0, 0), 1);   // the sender reads the saved port
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), 1);
    EXPECT_STREQ(text, "moved");
    EXPECT_FALSE(readable_now(other.fd));
}

TEST_F(EventChannel, ChangingThePortRestartsTheListenerAtTheNextReceive) {
    const int first = listen();
    const int second = commtest::closed_port();
    set_port(second);
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), OS_COMM_TIMEOUT);
    EXPECT_TRUE(tap.contains("OS_EVENT_receive : Tracker event port was changed from " + std::to_string(first) +
                             " to " + std::to_string(second)));
    EXPECT_LT(connect_plain("127.0.0.1", first), 0);
    raw_send(second, "appl again");
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), 1);
    EXPECT_STREQ(text, "again");
}

// Below trace level 4 the port found at a receive stands for CONFIG until that table changes.
TEST_F(EventChannel, APortChangedAfterReceivesWithoutTracesRestartsTheListener) {
    const int debug = OS_DIAG_get_debug_level();
    const int buffered = OS_DIAG_get_buffered_level();
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
    int port = listen();
    for (const char* round : {"one", "two", "three"}) {
        raw_send(port, std::string("appl ") + round);
        EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), 1);
        EXPECT_STREQ(text, round);
        const int next = commtest::closed_port();
        set_port(next);
        EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 1), OS_COMM_TIMEOUT);
        EXPECT_LT(connect_plain("127.0.0.1", port), 0) << "the listener left " << port;
        port = next;
    }
    OS_DIAG_set_debug_level(debug);
    OS_DIAG_set_buffered_level(buffered);
}

// ---- The main multi-tracker and its workers ----------------------------------------------------

class EventMulti : public EventChannel {
protected:
    int receive(int timeout = 5) {
        return OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, sizeof text, nullptr, timeout, &accepted,
                                                      &workers);
    }
    // A raw worker registers; its record (socket, state 1) goes into the list.
    int register_worker(int port, const std::string& id) {
        int fd = raw_send(port, framed(id), true);
        EXPECT_EQ(receive(), 1);
        EXPECT_EQ(kind, OS_EVENT_KIND_WORKER_ID);
        EXPECT_EQ(text, id);
        EXPECT_NE(accepted, OS_COMM_NO_SOCKET);
        OS_EVENT_WORKER_HEAD rec{};
        OS_EVENT_set_worker_socket(&rec, &accepted);
        rec.state = OS_EVENT_WORKER_REGISTERED;
        ULVLIST_append(&workers, &rec, sizeof rec);
        return fd;
    }
    OS_EVENT_WORKER_HEAD* record(int index) {
        ULVLIST_reset(&workers);
        void* data = nullptr;
        std::uint32_t len = 0;
        for (int i = 0; i <= index; ++i) ULVLIST_next_ptr(&workers, &data, &len);
        return static_cast<OS_EVENT_WORKER_HEAD*>(data);
    }
    ~EventMulti() override {
        ULVLIST_reset(&workers);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&workers, &data, &len) == 1) OS_EVENT_close_worker_socket(data);
        ULVLIST_clear(&workers);
    }

    ULVLIST_handle_typ workers{};
    int kind = -7;
    SOCKET accepted = OS_COMM_NO_SOCKET;
};

TEST_F(EventMulti, AWorkerRegistersIsForwardedToAndIsSeenClosing) {
    const int port = listen();
    int worker = register_worker(port, "ATW1");
    EXPECT_EQ(OS_EVENT_send_to_tracker_worker(record(0), "appl", "job 7 ended"), 1);
    EXPECT_EQ(read_n(worker, 23), "$^$  16appl job 7 ended");

    ::close(worker);
    kind = -7;
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(kind, -7);   // only a worker's socket spoke: nothing else is set
    EXPECT_EQ(record(0)->state, OS_EVENT_WORKER_CLOSED);
    EXPECT_EQ(receive(), OS_COMM_TIMEOUT);   // a closed worker is no longer watched
}

TEST_F(EventMulti, EventsAndInternalCommandsAreKindsZeroAndThree) {
    struct Row {
        const char* wire;
        int kind;
        const char* appltype;
        const char* text;
    };
    const int port = listen();
    for (const Row& r : {Row{"appl job ended", OS_EVENT_KIND_EVENT, "appl", "job ended"},
                         Row{"*INT EVENT_LISTENER_TEST", OS_EVENT_KIND_INTERNAL, "*INT", "EVENT_LISTENER_TEST"},
                         Row{"appl stop*INT", OS_EVENT_KIND_INTERNAL, "appl", "stop*INT"}}) {
        raw_send(port, r.wire);
        accepted = OS_COMM_NO_SOCKET;
        ASSERT_EQ(receive(), 1) << r.wire;
        EXPECT_EQ(kind, r.kind) << r.wire;
        EXPECT_STREQ(appltype, r.appltype);
        EXPECT_STREQ(text, r.text);
        EXPECT_EQ(accepted, OS_COMM_NO_SOCKET) << "an event's connection is closed";
    }
}

TEST_F(EventMulti, ForwardedTextsOverTheBufferAreRefused) {
    const int port = listen();
    int worker = register_worker(port, "ATW2");
    const std::string text_1018(1018, 'x');   // "appl " + 1018 = 1023 bytes: the most that fits
    EXPECT_EQ(OS_EVENT_send_to_tracker_worker(record(0), "appl", (text_1018 + "y").c_str()), 2);
    EXPECT_FALSE(readable_now(worker));
    EXPECT_EQ(OS_EVENT_send_to_tracker_worker(record(0), "appl", text_1018.c_str()), 1);
    EXPECT_EQ(read_n(worker, 7 + 1023), framed("appl " + text_1018));
    ::close(worker);
}

// The first message on a new connection may come with more behind it in one read: the message is
// what the frame or the buffer holds, never what followed it.
TEST_F(EventMulti, TheFirstMessageOfAConnectionIsCutAtItsFrameOrTheBuffer) {
    struct Row {
        const char* name;
        std::string wire;
        bool keep;
        int rc;
        int kind;
        std::string text;
    };
    const std::string long_text(1100, 'x');
    const int port = listen();
    for (const Row& r : {Row{"a worker's name with bytes after its frame", framed("ATW5") + "$^$   4ATW6 noise", true, 1,
                             OS_EVENT_KIND_WORKER_ID, "ATW5"},
                         Row{"a whole frame with nothing after it", framed("ATW7"), true, 1, OS_EVENT_KIND_WORKER_ID,
                             "ATW7"},
                         Row{"an event longer than the buffer", "appl " + long_text, false, 1, OS_EVENT_KIND_EVENT,
                             std::string(sizeof text - 1, 'x')},
                         Row{"a frame longer than the buffer", framed("appl " + long_text), true, OS_COMM_TIMEOUT,
                             -7, ""}}) {
        int fd = raw_send(port, r.wire, r.keep);
        kind = -7;
        text[0] = '\0';
        accepted = OS_COMM_NO_SOCKET;
        EXPECT_EQ(receive(), r.rc) << r.name;
        EXPECT_EQ(kind, r.kind) << r.name;
        EXPECT_EQ(text, r.text) << r.name;
        if (accepted != OS_COMM_NO_SOCKET) OS_EVENT_close_worker_socket(&accepted);
        if (fd >= 0) ::close(fd);
    }
}

// The multi-tracker's end and a worker's end of one connection, with small buffers.
struct WorkerLine {
    int ours = -1;
    int theirs = -1;
    OS_EVENT_WORKER_HEAD record{};
    WorkerLine() {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        ours = sv[0];
        theirs = sv[1];
        const int small = 4096;
        ::setsockopt(ours, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
        ::setsockopt(theirs, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        record.socket = ours;
        record.state = OS_EVENT_WORKER_REGISTERED;
    }
    ~WorkerLine() {
        ::close(ours);
        ::close(theirs);
    }
};

TEST_F(EventMulti, AWorkerThatReadsNothingIsNotWaitedForAndGetsNoHalfFrame) {
    WorkerLine line;
    const std::string text(1000, 'e');
    const std::string one = framed("appl " + text);
    int taken = 0;
    while (taken < 10000 && OS_EVENT_send_to_tracker_worker(&line.record, "appl", text.c_str()) == 1) ++taken;
    ASSERT_GT(taken, 0);
    ASSERT_LT(taken, 10000) << "a full socket must refuse the event";
    EXPECT_TRUE(tap.contains("OS_EVENT_send_to_tracker_worker: NonBlockSend failed"));
    EXPECT_EQ(line.record.socket, static_cast<SOCKET>(line.ours)) << "a worker that is only slow is kept";
    EXPECT_EQ(line.record.state, OS_EVENT_WORKER_REGISTERED);
    std::string expected;
    for (int i = 0; i < taken; ++i) expected += one;
    EXPECT_EQ(read_n(line.theirs, expected.size()), expected);
    EXPECT_FALSE(readable_now(line.theirs)) << "nothing of the refused frame went";
    EXPECT_EQ(OS_EVENT_send_to_tracker_worker(&line.record, "appl", text.c_str()), 1);
    EXPECT_EQ(read_n(line.theirs, one.size()), one);
}

TEST_F(EventMulti, AFrameTheSocketTakesInPartsArrivesWhole) {
    WorkerLine line;
    plat::sock_test_hooks().send_now_most = 10;
    EXPECT_EQ(OS_EVENT_send_to_tracker_worker(&line.record, "appl", "job 8 ended"), 1);
    EXPECT_EQ(read_n(line.theirs, 23), "$^$  16appl job 8 ended");
    EXPECT_FALSE(readable_now(line.theirs));
}

// ---- Floods ---------------------------------------------------------------------------------

TEST_F(EventChannel, ConnectionsBeyondTheBoundAreRefusedAtOnceAndTheRestClosedAfterOneSecond) {
    const int port = listen();
    const std::size_t start = open_descriptors();
    std::vector<int> silent;
    for (int i = 0; i < OS_EVENT_HELD_MOST + 6; ++i) silent.push_back(raw_send(port, "", true));
    raw_send(port, "appl after the flood");
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), 1);
    EXPECT_STREQ(text, "after the flood");
    EXPECT_EQ(clock->now().sec, before);
    EXPECT_EQ(closed_by_peer(silent), 6u) << "the connections beyond the bound are refused at once";
    EXPECT_TRUE(tap.contains("6 connection(s) refused"));
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 2), OS_COMM_TIMEOUT);
    EXPECT_EQ(closed_by_peer(silent), silent.size()) << "each had one second";
    for (int fd : silent) ::close(fd);
    close_senders();
    EXPECT_EQ(open_descriptors(), start);
}

// A real sender taken from the listener between its connect and its write, while the bound is full of
// silent connections, still gets its second: the one silent longest makes room.
int g_late_sender = -1;

TEST_F(EventChannel, ASenderAcceptedBeforeItWritesInTheMiddleOfAFloodIsStillRead) {
    const int port = listen();
    const std::size_t start = open_descriptors();
    std::vector<int> silent;
    for (int i = 0; i < OS_EVENT_HELD_MOST + 6; ++i) silent.push_back(raw_send(port, "", true));
    g_late_sender = connect_plain("127.0.0.1", port);
    ASSERT_GE(g_late_sender, 0);
    // It writes only once the receiver found nothing to read: after every connection was accepted.
    plat::set_poll_for_tests(true, [] {
        if (g_late_sender < 0) return;
        const std::string event = "appl written late";
        ::send(g_late_sender, event.data(), event.size(), MSG_NOSIGNAL);
        ::close(g_late_sender);
        g_late_sender = -1;
    });
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), 1);
    EXPECT_STREQ(text, "written late");
    EXPECT_EQ(closed_by_peer(silent), 7u) << "the longest silent made room for the bound's excess";
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 2), OS_COMM_TIMEOUT);
    EXPECT_EQ(closed_by_peer(silent), silent.size());
    for (int fd : silent) ::close(fd);
    close_senders();
    EXPECT_EQ(open_descriptors(), start);
}

// Whatever one connection sends, or fails to send, the event of another still comes through.
TEST_F(EventMulti, WhatIsNoEventEndsNobodysWait) {
    const int port = listen();
    const std::size_t start = open_descriptors();
    std::vector<int> open;
    auto bad_senders = [&](bool unframed_without_blank) {
        open.push_back(raw_send(port, "$^$  12part", true));                              // a frame never ended
        open.push_back(raw_send(port, framed("appl " + std::string(1100, 'x')), true));   // beyond the buffer
        raw_send(port, "");                                                               // closed at once
        raw_send(port, "$^$   0");                                                        // length 0
        if (unframed_without_blank) raw_send(port, "justonetoken");
    };
    bad_senders(true);
    raw_send(port, "appl good one");
    EXPECT_EQ(OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5), 1);
    EXPECT_STREQ(text, "good one");
    bad_senders(false);
    raw_send(port, "appl good two");
    EXPECT_EQ(receive(), 1);
    EXPECT_EQ(kind, OS_EVENT_KIND_EVENT);
    EXPECT_STREQ(text, "good two");
    EXPECT_EQ(accepted, OS_COMM_NO_SOCKET);
    EXPECT_EQ(receive(2), OS_COMM_TIMEOUT);
    EXPECT_EQ(closed_by_peer(open), open.size());
    for (int fd : open) ::close(fd);
    close_senders();
    EXPECT_EQ(open_descriptors(), start);
}

// The flood on real sockets, a real clock and real waits: 200 connections that send nothing are
// held open by their senders while a real event comes.
struct FloodCase {
    const char* name;
    // One receive of the tracker kind: its result, the event's text in text.
    int (*receive)(char* text, int size, int timeout);
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

int receive_single(char* text, int size, int timeout) {
    char appltype[OS_EVENT_APPLTYPE_SIZE];
    return OS_EVENT_receive(appltype, text, size, nullptr, timeout);
}

int receive_multi(char* text, int size, int timeout) {
    char appltype[OS_EVENT_APPLTYPE_SIZE];
    int kind = -1;
    SOCKET accepted = OS_COMM_NO_SOCKET;
    ULVLIST_handle_typ none{};
    const int rc =
        OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, size, nullptr, timeout, &accepted, &none);
    return rc == 1 && kind != OS_EVENT_KIND_EVENT ? -kind : rc;
}

class EventFlood : public ::testing::TestWithParam<FloodCase> {
protected:
    EventFlood() {
        params.set("CONFIG", "COMMOPT", "SSL=N");
        plat::reset_sock_test_hooks();
        os_event_reset_for_tests();
        plat::set_poll_for_tests(false);
        commtest::make_owner_question_socket();
    }
    ~EventFlood() override { OS_EVENT_shut_srv(); }

    testsupport::TraceTap tap{1};
    testsupport::ConfigTables params{tap.dir()};
};

TEST_P(EventFlood, TwoHundredSilentConnectionsDelayNoEvent) {
    const int port = commtest::closed_port();
    params.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(port));
    ASSERT_EQ(OS_EVENT_init_srv(), 1);
    const std::size_t start = open_descriptors();
    std::vector<int> silent;
    for (int i = 0; i < 200; ++i) {
        silent.push_back(commtest::bounded(connect_plain("127.0.0.1", port)));
        ASSERT_GE(silent.back(), 0);
    }
    std::thread sender([port] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const int fd = connect_plain("127.0.0.1", port);
        const std::string event = "appl job 1 ended";
        if (fd >= 0 && ::send(fd, event.data(), event.size(), MSG_NOSIGNAL) > 0 && ::shutdown(fd, SHUT_WR) == 0) {
            read_to_end(fd);   // until the receiver closes
        }
        ::close(fd);
    });
    char text[256] = "";
    // 60 seconds: not a measure, only the bound within which the event must come at all.
    const int rc = GetParam().receive(text, sizeof text, 60);
    sender.join();
    EXPECT_EQ(rc, 1);
    EXPECT_STREQ(text, "job 1 ended");
    EXPECT_GE(closed_by_peer(silent), silent.size() - OS_EVENT_HELD_MOST);
    EXPECT_EQ(GetParam().receive(text, sizeof text, 2), OS_COMM_TIMEOUT);
    EXPECT_EQ(closed_by_peer(silent), silent.size());
    for (int fd : silent) ::close(fd);
    EXPECT_EQ(open_descriptors(), start);
}

INSTANTIATE_TEST_SUITE_P(Receivers, EventFlood,
                         ::testing::Values(FloodCase{"Tracker", receive_single},
                                           FloodCase{"MultiTracker", receive_multi}),
                         [](const ::testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });

// ---- The worker's side ------------------------------------------------------------------------

TEST_F(EventChannel, AWorkerRegistersReadsForwardedEventsAndSeesTheTrackerGo) {
    Listener tracker;
    set_port(tracker.port);
    OS_EVENT_CONNECTION conn{};
    OS_EVENT_reset_connection(&conn);
    ASSERT_EQ(OS_EVENT_open_connection(&conn), 1);
    int peer = tracker.accept_one();
    ASSERT_GE(peer, 0);
    EXPECT_EQ(OS_EVENT_use_connection_socket(&conn), 1);
    EXPECT_EQ(OS_EVENT_get_event_socket(), conn.session.sock);
    EXPECT_EQ(OS_EVENT_send_on_connection(&conn, "ATW3"), 1);
    EXPECT_EQ(read_n(peer, 11), "$^$   4ATW3");
    EXPECT_EQ(OS_EVENT_send_on_connection(&conn, std::string(1024, 'z').c_str()), 2);

    commtest::send_text(peer, framed("appl job 9 ended"));
    EXPECT_EQ(OS_EVENT_receive_from_tracker(appltype, text, sizeof text, nullptr, 30), 1);
    EXPECT_STREQ(appltype, "appl");
    EXPECT_STREQ(text, "job 9 ended");
    EXPECT_EQ(OS_EVENT_receive_from_tracker(appltype, text, sizeof text, nullptr, 30), OS_COMM_TIMEOUT);
    EXPECT_EQ(OS_EVENT_is_connection_alive(&conn), 1);

    ::close(peer);
    EXPECT_EQ(OS_EVENT_is_connection_alive(&conn), 2);
    EXPECT_EQ(OS_EVENT_receive_from_tracker(appltype, text, sizeof text, nullptr, 30), 2);
    EXPECT_EQ(OS_EVENT_get_event_socket(), OS_COMM_NO_SOCKET);
    EXPECT_EQ(conn.handle.sock, OS_COMM_NO_SOCKET);   // closed once: the connection forgets it
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_EVENT_receive_from_tracker(appltype, text, sizeof text, nullptr, 30), 2);
    EXPECT_EQ(clock->now().sec, before);   // no wait on a connection that is gone
    EXPECT_EQ(OS_EVENT_close_connection(&conn), 1);
}

// ---- Reading one message ------------------------------------------------------------------------

// A loopback connection: the test writes on one end, the code under test reads the other.
struct Pair {
    Listener l;
    int writer = -1;
    int reader = -1;
    Pair() {
        writer = connect_plain("127.0.0.1", l.port);
        reader = l.accept_one();
        plat::socket_set_nonblocking(reader, true);
    }
    ~Pair() {
        if (writer >= 0) ::close(writer);
        ::close(reader);
    }
    void close_writer() {
        ::close(writer);
        writer = -1;
    }
};

struct RecvCase {
    const char* name;
    std::string bytes;
    bool close_after;
    bool shutdown;
    int rc;
    std::string message;
};

void PrintTo(const RecvCase& c, std::ostream* os) { *os << c.name; }

class EventRecv : public EventChannel, public ::testing::WithParamInterface<RecvCase> {};

TEST_P(EventRecv, OneMessage) {
    const RecvCase& c = GetParam();
    Pair p;
    if (!c.bytes.empty()) commtest::send_text(p.writer, c.bytes);
    if (c.close_after) p.close_writer();
    if (c.shutdown) {
        OS_PROC_set_main_mtrack(1);
        OS_PROC_set_shutdown(1);
    }
    char buf[OS_EVENT_RECV_SIZE];
    timeval wait{2, 0};
    EXPECT_EQ(OS_EVENT_NonBlockingRecv(p.reader, &wait, buf, sizeof buf), c.rc);
    if (c.rc == 0) {
        EXPECT_EQ(std::string(buf), c.message);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EventRecv,
    ::testing::Values(RecvCase{"Framed", "$^$  12hello world!", false, false, 0, "hello world!"},
                      RecvCase{"FramedLeavesTheNextFrameQueued", "$^$   3abc$^$   3def", false, false, 0, "abc"},
                      RecvCase{"LengthZero", "$^$   0", false, false, 1, ""},
                      RecvCase{"LengthNotANumber", "$^$ 1x2hello", false, false, 1, ""},
                      RecvCase{"UnframedEndsWithTheClose", "appl text", true, false, 0, "appl text"},
                      RecvCase{"UnframedStillOpenTimesOut", "appl text", false, false, -1, ""},
                      RecvCase{"FrameCutByTheClose", "$^$  12hello", true, false, 1, ""},
                      RecvCase{"UnframedShorterThanAFrameHead", "abcd", true, false, 0, "abcd"},
                      RecvCase{"ShorterThanThePrefix", "ab", true, false, 1, ""},
                      RecvCase{"HeadCutByTheClose", "$^$ 1", true, false, 1, ""},
                      RecvCase{"ClosedBeforeAnything", "", true, false, -2, ""},
                      RecvCase{"NothingInTime", "", false, false, -1, ""},
                      RecvCase{"ShutdownOfTheMainMultiTracker", "$^$   3abc", false, true, -1, ""}),
    [](const ::testing::TestParamInfo<RecvCase>& i) { return std::string(i.param.name); });

// A socket the caller left blocking is read only as far as bytes are there: a whole frame is
// taken, a frame cut short waits out the time-out instead of stalling the reader in a read.
TEST_F(EventChannel, ABlockingSocketIsReadWithoutStalling) {
    struct Row {
        const char* name;
        std::string bytes;
        int rc;
        std::string message;
    };
    for (const Row& r : {Row{"whole frame", framed("abc"), 0, "abc"}, Row{"cut frame", "$^$  12hello", -1, ""},
                         Row{"nothing", "", -1, ""}}) {
        Pair p;
        plat::socket_set_nonblocking(p.reader, false);
        if (!r.bytes.empty()) commtest::send_text(p.writer, r.bytes);
        char buf[OS_EVENT_RECV_SIZE];
        timeval wait{2, 0};
        const auto before = clock->now().sec;
        EXPECT_EQ(OS_EVENT_NonBlockingRecv(p.reader, &wait, buf, sizeof buf), r.rc) << r.name;
        EXPECT_EQ(clock->now().sec - before, r.rc == 0 ? 0 : 2) << r.name;
        if (r.rc == 0) {
            EXPECT_EQ(std::string(buf), r.message) << r.name;
        }
    }
}

TEST_F(EventChannel, AFrameTooLongForTheBufferIsDroppedAndTheNextOneStillRead) {
    Pair p;
    std::string big = "$^$2000" + std::string(2000, 'b');
    commtest::send_text(p.writer, big + framed("next"));
    char buf[OS_EVENT_RECV_SIZE];
    timeval wait{1, 0};
    EXPECT_EQ(OS_EVENT_NonBlockingRecv(p.reader, &wait, buf, sizeof buf), 1);
    EXPECT_TRUE(tap.contains("message of 2000 bytes does not fit the buffer of 1024: dropped"));
    EXPECT_EQ(OS_EVENT_NonBlockingRecv(p.reader, &wait, buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "next");
}

TEST_F(EventChannel, SendPacketNeedsASendBuffer) {
    Pair p;
    plat::sock_test_hooks().fail_sndbuf = true;
    EXPECT_EQ(OS_EVENT_SendPacket(p.reader, "x"), 1);
    EXPECT_TRUE(tap.contains("cannot get SNDBUF"));
    plat::sock_test_hooks().fail_sndbuf = false;
    plat::sock_test_hooks().fake_sndbuf = 260;   // chunks of 4 bytes
    EXPECT_EQ(OS_EVENT_SendPacket(p.reader, "0123456789"), 0);
    EXPECT_EQ(plat::sock_test_hooks().largest_send.load(), 4);
    EXPECT_EQ(read_n(p.writer, 10), "0123456789");
}

// ---- Closing the listen socket from another thread ---------------------------------------------

std::string commtest_read_file(const std::string& path) {
    std::FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr) return {};
    char buf[512] = {};
    std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    return std::string(buf, n);
}

struct CloseCase {
    const char* name;
    int (*close)();
};

void PrintTo(const CloseCase& c, std::ostream* os) { *os << c.name; }

class EventChannelClose : public EventChannel, public ::testing::WithParamInterface<CloseCase> {};

TEST_P(EventChannelClose, EndsAWaitingReceiveAtOnce) {
    plat::set_poll_for_tests(false);   // a real wait, ended only by the other thread
    OS_PROC_set_hooks(nullptr);
    listen();
    int (*close)() = GetParam().close;
    const pid_t loop_thread = ::gettid();
    std::thread closer([close, loop_thread] {
        // Closes once the loop's thread sleeps in its wait on the socket.
        const std::string stat = "/proc/self/task/" + std::to_string(loop_thread) + "/stat";
        for (int i = 0; i < 2000; ++i) {
            std::string s = commtest_read_file(stat);
            const std::size_t paren = s.rfind(')');
            if (paren != std::string::npos && paren + 2 < s.size() && s[paren + 2] == 'S') break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        close();
    });
    const int rc = OS_EVENT_receive(appltype, text, sizeof text, nullptr, 60);
    closer.join();
    EXPECT_EQ(rc, 2);   // not 46: the wait did not run to its end
    os_event_reset_for_tests();   // the number was closed already
}

INSTANTIATE_TEST_SUITE_P(Cases, EventChannelClose,
                         ::testing::Values(CloseCase{"Directly", OS_EVENT_close_listen_socket},
                                           CloseCase{"ThroughTheProcessHook", os_proc_close_listen_socket_hook}),
                         [](const ::testing::TestParamInfo<CloseCase>& i) { return std::string(i.param.name); });

}  // namespace
