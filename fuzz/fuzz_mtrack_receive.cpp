// What the main multi-tracker reads on its event listener: the input is cut at each byte 0xFF into
// up to five messages, each sent on a loopback connection of its own (the message's first byte:
// bit 0 keeps the sending end open afterwards, the rest are the bytes; bit 1 of the first
// message's first byte keeps the trace lines of every level in memory as the multi-tracker does by
// default, else only the lines written whatever the level are: composing the others cost about a
// tenth of a run). Two workers have been started and wait to name themselves; receive periods
// then take the messages as in service (worker identifications, control module events handed out
// to the workers that named themselves, internal events, workers seen closing). Waits move a fake
// clock only. No connection may outlive the run. Each run lets the workers go and forgets them,
// and removes the daily log it wrote.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/agent/mtrack/ag_mtrack.h"
#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/comm/os_event.h"
#include "runtime/comm/os_event_worker.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_sock_owner.h"

namespace {

// Each message costs a loopback connection, most of a run's time; five reach every branch that
// eight did, four do not.
constexpr std::size_t kMostMessages = 5;

int started(const char*, char* pid) {
    std::memcpy(pid, "4242", 5);
    return 1;
}
int killed(const char*, const char*) { return 1; }
int tested() { return 1; }
int no_alert(const char*, const char*, int, const char*, const char*, int) { return 1; }

// A loopback port nobody listens on right now.
int free_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        std::abort();
    ::close(fd);
    return ntohs(a.sin_port);
}

// A sender that closes first leaves its side waiting out its time, so the senders take their
// source address in turn from 127.0.0.2 to 127.0.0.254: the ports of one address alone would run
// out within a minute. The port is left to the connect: a bind that took one would take it from
// the ports that binds to port 0 choose among, which other programs on the machine (a test
// asking for a free port to listen on all interfaces) use as well.
constexpr unsigned kSourceAddresses = 253;

int bound_socket(unsigned turn) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + turn % kSourceAddresses);
    const int late_port = 1;
    ::setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &late_port, sizeof late_port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) std::abort();
    return fd;
}

void connect_to(int fd, int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // The fuzzer's timer may interrupt a connect that waits (a first handshake can be refused
    // by a closed connection of an earlier run and is then sent again): it goes on by itself.
    int err = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 ? 0 : errno;
    if (err == EINTR) {
        pollfd p{fd, POLLOUT, 0};
        while (::poll(&p, 1, 10000) < 0 && errno == EINTR) {
        }
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
    }
    if (err != 0) {
        std::fprintf(stderr, "cannot connect to the event listener: %s\n", std::strerror(err));
        std::abort();
    }
}

// A socket connects again once a connect to no address has dropped what it last held. A sender
// that keeps its end open ends its connection that way, with a reset: a connection the listener
// closed first, or still holds, is not left waiting out its time behind the run. A reset leaves
// no side waiting, so such senders need no address of their own: they are sockets made once,
// each taken by at most one sender of a run. A sender that closes its end at once sends its
// bytes and its close together and shuts both directions: the listener reads what a closed peer
// sends, and its writes to a worker such a sender named are answered with a reset, as a peer
// that is gone answers them. Its side waits out its time once the listener closes, so these
// senders are one socket per source address, taken in turn, and dropped only after the run,
// when the listener has closed every connection and there is nothing left to reset. Unconnected
// between runs, no sender holds a connection.
struct Senders {
    int kept[kMostMessages];
    int closing[kSourceAddresses];
    unsigned next_closing = 0;
    Senders() {
        for (unsigned k = 0; k < kMostMessages; ++k) kept[k] = bound_socket(k);
        for (unsigned k = 0; k < kSourceAddresses; ++k) closing[k] = bound_socket(k);
    }
};

void reset(int fd) {
    sockaddr none{};
    none.sa_family = AF_UNSPEC;
    if (::connect(fd, &none, sizeof none) != 0) std::abort();
}

// Whether the listener has a connection to accept or a named worker's connection has something
// to read (its close included): what a receive period would take.
bool anything_to_take() {
    constexpr std::size_t kMost = 1 + kMostMessages;   // the listener and at most one worker per message
    pollfd set[kMost];
    std::size_t n = 0;
    set[n++] = pollfd{static_cast<int>(OS_EVENT_get_event_socket()), POLLIN, 0};
    for (ULVLIST_node* node = ag_mtrack_workers()->head; node != nullptr && n < kMost; node = node->next) {
        const auto* e = reinterpret_cast<const TrackerWorker_Entry*>(node->data);
        if (e->connection == OS_EVENT_WORKER_REGISTERED && e->socket != OS_COMM_NO_SOCKET)
            set[n++] = pollfd{static_cast<int>(e->socket), POLLIN, 0};
    }
    return ::poll(set, n, 0) != 0;
}

// The descriptors a run leaves open lie among the numbers from the lowest free before it up to
// as many as it ever holds at once: at most one connection per message and the few files the
// layers open meanwhile. Sixteen numbers hold them all.
constexpr int kRunDescriptors = 16;
static_assert(kRunDescriptors >= 2 * static_cast<int>(kMostMessages));

// Receive periods, 5 ms apart in real time, that the listener gets to let go the connections a
// run leaves it: a second of real time in all, far beyond the kernel's delays on a loaded machine.
constexpr int kDrainRounds = 200;

struct Setup {
    int port = 0;
    int kept_trace_level = 0;   // the level up to which the multi-tracker keeps trace lines in memory
    Senders senders;            // made once; a run takes at most kMostMessages of them
    int first_free = -1;        // the lowest descriptor free once the listener and those are open
};

Setup& setup(fuzzsupport::Sandbox& box) {
    static Setup s = [&box] {
        AG_MTRACK_HOOKS hooks{started, killed, tested, no_alert};
        AG_mtrack_set_hooks(&hooks);
        AG_WATCH_LOOP_HOOKS watch{};
        watch.send_alert = no_alert;
        AG_watch_set_loop_hooks(&watch);
        OS_PROC_set_prod_dir(box.agent().c_str());
        const int p = free_port();
        box.write("DATA/CONFIG.dat", std::string(fuzzsupport::kConfigTable) + "CMLIST FAKETRK| SAP \n" +
                                         "TRACKER_EVENT_PORT " + std::to_string(p) + "\n");
        box.write("DATA/APPLMAP.dat", "[APPLTYPE]\nALIAS FAKETRK\n");
        box.write("LOCKS/.keep", "");
        GM_PARAM_clear();
        GM_PARAM_subtable_clear();
        plat::set_poll_for_tests(true);
        if (OS_EVENT_init_srv() != 1) std::abort();
        Setup made{p, OS_DIAG_get_buffered_level(), Senders{}, -1};
        // The socket the listener asks the kernel about its senders' accounts through is made at
        // its first question and kept: made here, it lies below the numbers a run may leave open.
        sockaddr_storage any{};
        any.ss_family = AF_INET;
        long uid = -1;
        plat::tcp_listener_owner(any, &uid);
        made.first_free = ::dup(0);
        ::close(made.first_free);
        return made;
    }();
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size > 16384) return 0;
    auto& box = fuzzsupport::Sandbox::get();
    Setup& s = setup(box);
    OS_DIAG_set_buffered_level(size > 0 && (data[0] & 2) != 0 ? s.kept_trace_level : 0);
    if (ag_mtrack_add_n_workers(2) != 1) std::abort();

    // Cut at each 0xFF; the bytes after the fifth message's start are all its own (without the
    // cuts). The texts keep their room from run to run.
    static std::string messages[kMostMessages];
    std::size_t count = 1;
    messages[0].clear();
    for (std::size_t i = 0; i < size;) {
        const auto* cut = static_cast<const std::uint8_t*>(std::memchr(data + i, 0xFF, size - i));
        const std::size_t end = cut != nullptr ? static_cast<std::size_t>(cut - data) : size;
        messages[count - 1].append(reinterpret_cast<const char*>(data + i), end - i);
        if (end < size && count < kMostMessages) messages[count++].clear();
        i = end + 1;
    }
    std::size_t sending = 0;
    std::size_t keeping = 0;
    std::size_t closing = 0;
    int closed[kMostMessages];
    for (std::size_t k = 0; k < count; ++k) {
        const std::string& m = messages[k];
        if (m.empty()) continue;
        const bool keep_open = (m[0] & 1) != 0;
        const int fd = keep_open ? s.senders.kept[keeping++]
                                 : s.senders.closing[s.senders.next_closing++ % kSourceAddresses];
        if (!keep_open) closed[closing++] = fd;
        connect_to(fd, s.port);
        ++sending;
        // The bytes of a sender that closes at once wait for its shutdown and go out with the close
        // in one segment, as a peer that sends one event and closes does: the listener reads the
        // same bytes and the same end as after a separate close, one call sooner.
        if (m.size() > 1 && ::send(fd, m.data() + 1, m.size() - 1, MSG_NOSIGNAL | (keep_open ? 0 : MSG_MORE)) !=
                                static_cast<ssize_t>(m.size() - 1))
            std::abort();
        if (!keep_open && ::shutdown(fd, SHUT_RDWR) != 0) std::abort();
    }
    for (std::size_t i = 0; i <= sending; ++i) {
        const int rc = ag_mtrack_receive_event("1", "N");
        fuzzsupport::check_rc("ag_mtrack_receive_event", rc, {1, 2, AG_WATCH_EVENT_DONE, AG_MTRACK_DISCONNECTED});
        // A period ends early on a message it refuses, else when it had to wait: once nothing is
        // left on the listener or on the named workers' connections, the periods left would only
        // wait again. After the last period there is nothing to decide.
        if (rc == AG_WATCH_EVENT_DONE && i < sending && !anything_to_take()) break;
    }

    for (std::size_t k = 0; k < keeping; ++k) reset(s.senders.kept[k]);
    ag_mtrack_DisconnectAllWorkers();
    for (std::size_t k = 0; k < closing; ++k) reset(closed[k]);
    ag_mtrack_reset_state();
    // Files a layer opens once and keeps are no concern here; a socket left open is. Every
    // descriptor a run opens takes a number from the lowest free one up, so never one below
    // first_free. On a loaded machine the kernel may hand a connection or its bytes to the
    // listener only after the periods that would have read it, and the listener then still holds
    // it, within its second to send a whole message, when the run ends: periods go on, a moment
    // apart in real time, until the listener has let every connection go. One still open after
    // that was left open.
    const auto open_socket = [&s] {
        int found = -1;
        fuzzsupport::each_descriptor_open_from<kRunDescriptors>(s.first_free, [&found](int fd) {
            struct stat st {};
            if (found < 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode)) found = fd;
        });
        return found;
    };
    for (int round = 0, fd; (fd = open_socket()) >= 0; ++round) {
        if (round == kDrainRounds) {
            std::fprintf(stderr, "a connection of the run was left open (descriptor %d)\n", fd);
            std::abort();
        }
        ::usleep(5000);
        ag_mtrack_receive_event("1", "N");
        ag_mtrack_DisconnectAllWorkers();
        ag_mtrack_reset_state();
    }
    box.clear_folder("DAILYLOG");
    box.check_nothing_outside();
    return 0;
}
