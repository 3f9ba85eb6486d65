// The tracker event channel: the listener and its port, the receivers of single events, of the
// main multi-tracker and of a tracker worker (the listener's connections whose message is not whole
// yet are held and read side by side), the senders, a worker's connection and the listener's
// self-test. Framing and the bounded reads of one message are at the end of the file; the event
// log writer of the same module is in os_event_log.cpp.
#include "runtime/comm/os_event.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/comm/os_comm_internal.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_util.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_net.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_sock_owner.h"

namespace {

constexpr const char* kPortKey = "TRACKER_EVENT_PORT";
constexpr const char* kConfig = "CONFIG";
constexpr const char* kInternal = "*INT";
constexpr int kPrefixLength = 3;
constexpr int kHeadLength = kPrefixLength + OS_EVENT_LENGTH_WIDTH;

// The event socket may be closed by the termination pipe's thread while the loop waits on it.
std::atomic<SOCKET> g_event_socket{OS_COMM_NO_SOCKET};
// The port text the listener was started on; only the tracker loop touches it.
char g_listen_port[OS_EVENT_PORT_SIZE] = "";
// The worker connection whose socket is the event socket, so that a close by one side is seen
// by the other and the number is never closed twice.
std::atomic<OS_EVENT_CONNECTION*> g_event_connection{nullptr};

int fd(SOCKET s) { return os_comm::fd_of(s); }

std::string err_text(int err) { return os_comm::error_text(err); }

// TRACKER_EVENT_PORT of CONFIG into port (OS_EVENT_PORT_SIZE bytes): 1 found, 6 missing, 2 a
// text of more than 63 characters (refused rather than cut into another port).
int read_port(char* port, const char* fn) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized(kConfig, kPortKey, value, sizeof value) != 1) return 6;
    if (std::strlen(value) >= static_cast<std::size_t>(OS_EVENT_PORT_SIZE)) {
        OS_DIAG_trace("%s : ERROR: %s is longer than %d characters", fn, kPortKey, OS_EVENT_PORT_SIZE - 1);
        return 2;
    }
    std::memcpy(port, value, std::strlen(value) + 1);   // checked to fit above
    return 1;
}

std::string numeric(const sockaddr_storage& a, const char* unknown) {
    std::string ip;
    if (!os_comm::numeric_address(a, ip)) ip = unknown;
    return ip;
}

bool is_loopback(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        if (IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr)) return true;
        return IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr) && in6->sin6_addr.s6_addr[12] == 127;
    }
    return false;
}

void close_fd(SOCKET s) { plat::socket_close(fd(s)); }

// The port the listener was last found on by the calling thread: the one of its CONFIG at the
// generation given. While that table and the listener's port stay the same, and the look-up's own
// traces are not wanted (it is then made as before), the port is not looked up again.
struct PortSeen {
    bool known = false;
    std::uint64_t generation = 0;
    char port[OS_EVENT_PORT_SIZE] = "";
};
thread_local PortSeen t_port_seen;

// The port check of every receive on the listener (prefix: the receiver's name). 1, or 2.
int check_port_change(const char* prefix) {
    PortSeen& seen = t_port_seen;
    if (seen.known && seen.generation == GM_PARAM_table_generation(kConfig) && !OS_DIAG_level_wanted(4) &&
        std::strcmp(seen.port, g_listen_port) == 0)
        return 1;
    seen.known = false;
    char port[OS_EVENT_PORT_SIZE] = "";
    int rc = read_port(port, prefix);
    if (rc == 6) OS_DIAG_trace("%s : ERROR: Cannot find %s", prefix, kPortKey);
    if (rc != 1) return 2;
    if (std::strcmp(port, g_listen_port) == 0) {
        // Taken after the look-up, which loads the table when it was not loaded yet.
        seen.generation = GM_PARAM_table_generation(kConfig);
        std::memcpy(seen.port, port, sizeof seen.port);
        seen.known = true;
        return 1;
    }
    SOCKET old = g_event_socket.load();
    OS_DIAG_TRACE(4, "%s : Tracker event port was changed from %s to %s, closing socket on %s", prefix, g_listen_port,
                  port, g_listen_port);
    if (old != OS_COMM_NO_SOCKET) {
        int err = plat::socket_close(fd(old));
        g_event_socket.store(OS_COMM_NO_SOCKET);
        if (err != 0) {
            OS_DIAG_trace("%s : ERROR: Cannot close socket : %s", prefix, err_text(err).c_str());
            return 2;
        }
    }
    SOCKET s = os_event_start_srv(port);
    if (s == OS_COMM_NO_SOCKET) {
        OS_DIAG_trace("%s : Cannot start events server : %s", prefix, err_text(errno).c_str());
        return 2;
    }
    g_event_socket.store(s);
    std::snprintf(g_listen_port, sizeof g_listen_port, "%s", port);
    return 1;
}

timeval seconds(int s) {
    timeval tv{};
    tv.tv_sec = s;
    return tv;
}

// Copies at most size - 1 characters and terminates.
void copy_cut(char* out, int size, const char* text) {
    if (out == nullptr || size <= 0) return;
    GM_STR_copy_cut(out, static_cast<std::size_t>(size), text);
}

// The frame of a payload ("$^$", its length in four blank-padded digits, the payload): false
// when the payload is longer than a receiver's buffer holds.
bool frame(std::string& out, const std::string& payload, const char* fn) {
    if (payload.size() > static_cast<std::size_t>(OS_EVENT_MAX_PAYLOAD)) {
        OS_DIAG_trace("%s: payload of %zu bytes refused: at most %d fit a receiver's buffer", fn, payload.size(),
                      OS_EVENT_MAX_PAYLOAD);
        return false;
    }
    char head[kHeadLength + 1];
    std::snprintf(head, sizeof head, "%s%*d", OS_EVENT_PREFIX, OS_EVENT_LENGTH_WIDTH, static_cast<int>(payload.size()));
    out = head;
    out += payload;
    return true;
}

}  // namespace

// ---- Listener ---------------------------------------------------------------------------------

int os_event_getFreePort(char* port) {
    static const char* const fn = "os_event_getFreePort";
    OS_DIAG_TRACE(4, "%s: enter with port '%s'", fn, port);
    const int number = std::atoi(port);
    int result = number;
    if (OS_COMM_is_port_free(number) != 1) {
        OS_COMM_HANDLE h;
        std::memset(&h, 0, sizeof h);
        h.configured_port = static_cast<std::uint16_t>(number);
        result = OS_COMM_find_free_port(&h);
        if (result > 0) {
            std::snprintf(port, OS_EVENT_PORT_SIZE, "%d", result);
            if (GM_PARAM_set(kConfig, kPortKey, port) != 1) {
                OS_DIAG_trace("%s: Unable to set key '%s' to '%s'", fn, kPortKey, port);
                return -1;
            }
            GM_PARAM_save(kConfig);
        } else {
            result = -1;
        }
    }
    OS_DIAG_TRACE(4, "%s: exit with port '%s'", fn, port);
    return result;
}

SOCKET os_event_start_srv(char* port) {
    static const char* const fn = "os_event_start_srv";
    if (os_event_getFreePort(port) == -1) return OS_COMM_NO_SOCKET;
    std::vector<plat::NetAddr> addrs;
    std::string lookup_error;
    if (os_comm::lookup_localhost(port, addrs, lookup_error) != 0) {
        OS_DIAG_trace("getaddrinfo failed for host %s, port %s: %s", "localhost", port, lookup_error.c_str());
        return OS_COMM_NO_SOCKET;
    }
    SOCKET v4 = OS_COMM_NO_SOCKET;
    SOCKET v6 = OS_COMM_NO_SOCKET;
    for (const plat::NetAddr& a : addrs) {
        std::string ip;
        if (!os_comm::numeric_address(a.addr, ip)) {
            OS_DIAG_TRACE(1, "%s: getnameinfo failed with error %d", fn, EAI_FAIL);
            ip = "<Unknown>";
        }
        OS_DIAG_TRACE(4, "%s: trying to start server on address %s and port %s", fn, ip.c_str(), port);
        const bool ipv6 = a.family() == AF_INET6;
        if (ipv6 && v6 != OS_COMM_NO_SOCKET) {
            OS_DIAG_TRACE(4, "%s: Socket is already bound for IPV6, skip to next address", fn);
            continue;
        }
        int s = -1;
        if (int err = plat::socket_open(a.family(), &s); err != 0) {
            OS_DIAG_trace("open socket error: %d", err);
            continue;
        }
        if (ipv6) {
            if (int err = plat::socket_set_int(s, IPPROTO_IPV6, IPV6_V6ONLY, 1); err != 0) {
                OS_DIAG_trace("setsockopt failed to set IPV6_V6ONLY, error = %d", err);
            }
        }
        if (int err = plat::socket_set_int(s, SOL_SOCKET, SO_REUSEADDR, 1); err != 0) {
            OS_DIAG_trace("%s: setsockopt failed. error %s", fn, err_text(err).c_str());
            close_fd(s);
            continue;
        }
        if (int err = plat::socket_bind(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len); err != 0) {
            OS_DIAG_trace("%s: bind to port '%s' failed: %s", fn, port, err_text(err).c_str());
            close_fd(s);
            continue;
        }
        if (int err = plat::socket_listen(s, SOMAXCONN); err != 0) {
            OS_DIAG_trace("%s : listen: %s", fn, err_text(err).c_str());
            close_fd(s);
            continue;
        }
        if (int err = plat::socket_set_nonblocking(s, true); err != 0) {
            OS_DIAG_TRACE(4, "ioactlsocket: %s", err_text(err).c_str());
            close_fd(s);
            continue;
        }
        if (!ipv6) {
            OS_DIAG_TRACE(1, "%s: IPv4 socket %d created", fn, s);
            v4 = s;
            break;
        }
        OS_DIAG_TRACE(1, "%s: IPv6 socket %d created", fn, s);
        v6 = s;
    }
    if (v4 != OS_COMM_NO_SOCKET) {
        if (v6 != OS_COMM_NO_SOCKET) {
            OS_DIAG_TRACE(4, "%s: IPv4 socket %d was found closing IPV6 socket %d", fn, fd(v4), fd(v6));
            close_fd(v6);
        }
        return v4;
    }
    return v6;
}

int OS_EVENT_init_srv() {
    static const char* const fn = "OS_EVENT_receive";
    OS_DIAG_TRACE(4, "OS_EVENT_init_srv");
    if (g_event_socket.load() != OS_COMM_NO_SOCKET) return 1;
    char port[OS_EVENT_PORT_SIZE] = "";
    int rc = read_port(port, fn);
    if (rc == 6) OS_DIAG_trace("%s : ERROR: Cannot find %s", fn, kPortKey);
    if (rc != 1) return 2;
    SOCKET s = os_event_start_srv(port);
    if (s == OS_COMM_NO_SOCKET) {
        OS_DIAG_trace("%s : ERROR: Cannot start events server : %s", fn, err_text(errno).c_str());
        return 2;
    }
    std::snprintf(g_listen_port, sizeof g_listen_port, "%s", port);
    g_event_socket.store(s);
    return 1;
}

namespace {
void close_held();
void forget_test_lists();
void forget_senders();
void let_go_kept();
}  // namespace

int OS_EVENT_shut_srv() {
    close_held();
    SOCKET s = g_event_socket.exchange(OS_COMM_NO_SOCKET);
    if (s != OS_COMM_NO_SOCKET) close_fd(s);
    g_event_connection.store(nullptr);
    return 1;
}

int OS_EVENT_close_listen_socket() {
    SOCKET s = g_event_socket.load();
    OS_DIAG_TRACE(4, "OS_EVENT_close_listen_socket: closing socket %d", fd(s));
    if (s == OS_COMM_NO_SOCKET) return 1;
    // A close alone would not wake a wait on the socket in the loop's thread, and its number
    // could be handed out again at once: the shutdown ends the wait first.
    plat::shutdown_both(fd(s));
    close_fd(s);
    return 1;
}

SOCKET OS_EVENT_get_event_socket() { return g_event_socket.load(); }

void os_event_reset_for_tests() {
    close_held();
    forget_senders();
    let_go_kept();
    g_event_socket.store(OS_COMM_NO_SOCKET);
    g_event_connection.store(nullptr);
    g_listen_port[0] = '\0';
    forget_test_lists();
}

// ---- Receivers --------------------------------------------------------------------------------

int os_event_extract(const char* message, char* appltype, int appltype_size, char* text, int text_size) {
    static const char* const fn = "os_event_extract";
    const char* msg = message != nullptr ? message : "";
    OS_DIAG_TRACE(3, "%s: Parsing event '%s'. appltype_len=%d", fn, msg, appltype_size);
    const char* blank = std::strchr(msg, ' ');
    if (blank == nullptr) {
        OS_DIAG_trace("Invalid event : %s", msg);
        return 2;
    }
    int len = static_cast<int>(blank - msg);
    if (appltype != nullptr && appltype_size > 0) {
        if (len > appltype_size - 1) {
            OS_DIAG_trace("%s: appltype length %d to extract from buffer '%s' is too large. Truncating to %d. ", fn, len,
                          msg, appltype_size - 1);
            len = appltype_size - 1;
        }
        std::memcpy(appltype, msg, static_cast<std::size_t>(len));
        appltype[len] = '\0';
    }
    copy_cut(text, text_size, blank + 1);
    return 1;
}

namespace {

// One message read as far as its bytes have come: feed() takes what the socket holds right now,
// so that one reader can wait for many connections at once. A message is a frame ("$^$", four
// length places, the payload) or, unframed, everything up to the sender's close.
class MessageReader {
public:
    static constexpr int kMessage = 0;    // complete, in the buffer
    static constexpr int kFailed = 1;     // not a message (the reason traced)
    static constexpr int kNothing = -2;   // the peer closed before sending anything
    static constexpr int kMore = 3;       // incomplete, and nothing more there yet

    MessageReader() = default;
    // The first message on a connection just accepted is the only one anybody reads there: an
    // event's sender closes after it, and what a worker writes after naming itself means nothing.
    // Its first read asks for all the buffer holds (an event is then mostly in at once, a
    // worker's name with its head) and drops what came after the frame.
    MessageReader(char* buffer, int size, bool first_on_connection);
    int feed(int socket_fd);

private:
    enum class Phase { Prefix, Length, Payload, Unframed };
    char* buffer_ = nullptr;
    int size_ = 0;
    Phase phase_ = Phase::Prefix;
    int got_ = 0;       // bytes in the buffer
    int payload_ = 0;   // a frame's announced length
    int dropped_ = 0;   // bytes of a frame too long for the buffer, read and thrown away
    bool received_ = false;
    bool wide_ = false;   // until something was read
};

int receive_message(SOCKET sock, const timeval* timeout, char* buffer, int size, bool first_on_connection);

// Connections accepted on the listener whose first message has not been taken yet. A sender
// gets kMessageWaitMs from its accept to complete its message; at most kHeldReading
// connections are read at once. When one more that has not sent its whole message at its accept
// would pass that bound, the connection that has been silent longest is refused (closed at once)
// to make room: silent connections can neither hold the listener nor take the process's
// descriptors, and a real sender accepted between its connect and its write, in the middle of a
// flood, still gets its time. Only the receiving loop's thread uses them.
constexpr int kHeldReading = OS_EVENT_HELD_MOST;
constexpr int kAcceptMost = 64;   // connections taken from the listener in one wake
constexpr int kHeldSlots = kHeldReading + kAcceptMost;
constexpr std::int64_t kMessageWaitMs = 1000;

struct Held {
    int fd = -1;   // -1: a free slot
    bool complete = false;
    std::uint64_t order = 0;   // accept order: complete messages are taken first come first
    std::int64_t deadline_ms = 0;
    char buffer[OS_EVENT_RECV_SIZE];
    MessageReader reader;   // reads into buffer: a slot never moves
};
std::unique_ptr<Held[]> g_held;
std::uint64_t g_held_order = 0;

std::int64_t now_ms() {
    const plat::TimeMs t = plat::clock_now();
    return t.sec * 1000 + t.ms;
}

void release(Held& h) {
    close_fd(h.fd);
    h.fd = -1;
    h.complete = false;
}

void close_held() {
    if (!g_held) return;
    for (int i = 0; i < kHeldSlots; ++i) {
        if (g_held[i].fd >= 0) release(g_held[i]);
    }
}

int held_reading() {
    int n = 0;
    for (int i = 0; i < kHeldSlots; ++i) n += g_held[i].fd >= 0 && !g_held[i].complete ? 1 : 0;
    return n;
}

// Reads what a held connection has now; one whose message cannot come whole is closed.
void read_held(const char* prefix, Held& h) {
    const int r = h.reader.feed(h.fd);
    if (r == MessageReader::kMore) return;
    if (r == MessageReader::kMessage) {
        h.complete = true;
        return;
    }
    if (r == MessageReader::kFailed) OS_DIAG_TRACE(4, "%s: no message could be read on socket %d: closed", prefix, h.fd);
    release(h);
}

void expire_held(const char* prefix, std::int64_t now) {
    if (!g_held) return;
    for (int i = 0; i < kHeldSlots; ++i) {
        Held& h = g_held[i];
        if (h.fd < 0 || h.complete || h.deadline_ms > now) continue;
        OS_DIAG_TRACE(4, "%s: no complete message within %d ms on socket %d: closed", prefix,
                      static_cast<int>(kMessageWaitMs), h.fd);
        release(h);
    }
}

// The connection being read that was accepted first: the one silent longest.
Held& longest_silent() {
    Held* oldest = nullptr;
    for (int i = 0; i < kHeldSlots; ++i) {
        Held& h = g_held[i];
        if (h.fd >= 0 && !h.complete && (oldest == nullptr || h.order < oldest->order)) oldest = &h;
    }
    return *oldest;
}

// The complete message that came first: its text and its connection's socket, still open,
// handed to the caller. false when there is none.
bool take_complete(int* sock, char* message) {
    if (!g_held) return false;
    Held* first = nullptr;
    for (int i = 0; i < kHeldSlots; ++i) {
        Held& h = g_held[i];
        if (h.fd >= 0 && h.complete && (first == nullptr || h.order < first->order)) first = &h;
    }
    if (first == nullptr) return false;
    std::memcpy(message, first->buffer, OS_EVENT_RECV_SIZE);
    *sock = first->fd;
    first->fd = -1;
    first->complete = false;
    return true;
}

// Accounts whose events were refused, and the reasons a sender could not be told, each said once
// per process in the daily log. Only the receiving loop's thread uses them.
std::set<long> g_refused_senders;
std::set<plat::PeerOwner> g_untold_senders;

void forget_senders() {
    g_refused_senders.clear();
    g_untold_senders.clear();
}

// Only root and the agent's own account may send the trackers events: any other account of this
// machine could otherwise have jobs tracked at its will and give the trackers their internal
// commands. The channel has no credential of its own: a sender is told by the owner of its
// socket, which the kernel names only while a process holds that socket. A sender therefore keeps
// its connection until the receiver closes it (OS_EVENT_send does); one that let it go before it
// was taken cannot be told and is refused too. true when the connection may be read.
bool sender_admitted(const char* prefix, int c) {
    long uid = -1;
    const plat::PeerOwner owner = plat::socket_peer_owner(c, &uid);
    if (owner == plat::PeerOwner::found && (uid == 0 || uid == plat::effective_uid())) return true;
    char text[512];
    if (owner == plat::PeerOwner::found) {
        OS_DIAG_TRACE(4, "%s: a connection of the account %ld refused", prefix, uid);
        if (!g_refused_senders.insert(uid).second) return false;
        std::string name;
        if (!plat::user_name_of(uid, &name)) name = "<unknown>";
        std::snprintf(text, sizeof text,
                      "Events from this machine by the account '%.200s' (uid %ld) are refused: only root and the "
                      "agent's own account (uid %ld) may send the tracker events.",
                      name.c_str(), uid, plat::effective_uid());
    } else {
        std::string why;
        switch (owner) {
            case plat::PeerOwner::unheld:
                why = "its sender let its connection go before the tracker took the event; a sender keeps it "
                      "until the tracker closes it";
                break;
            case plat::PeerOwner::not_found: why = "its socket is in none of the system's TCP tables"; break;
            default: why = std::string("the system's TCP tables cannot be read: ") + err_text(errno); break;
        }
        OS_DIAG_TRACE(1, "%s: a connection from this machine refused: the account of its sender cannot be told (%s)",
                      prefix, why.c_str());
        if (!g_untold_senders.insert(owner).second) return false;
        std::snprintf(text, sizeof text,
                      "Events whose sender's account cannot be told are refused (%.300s).", why.c_str());
    }
    OS_DIAG_trace("%s: %s", prefix, text);
    GM_LOG_write_msg("0009", text);
    return false;
}

// Takes the connections waiting on the listener, at most kAcceptMost, and reads each at once as
// far as its bytes are there. Only peers on this machine, and of root or the agent's account, are
// taken. 1, or 2 when the listener failed.
int accept_waiting(const char* prefix, SOCKET listen_sock, std::int64_t now) {
    if (!g_held) g_held = std::make_unique<Held[]>(kHeldSlots);
    int refused = 0;
    int rc = 1;
    for (int taken = 0; taken < kAcceptMost; ++taken) {
        Held* slot = nullptr;
        for (int i = 0; i < kHeldSlots && slot == nullptr; ++i) slot = g_held[i].fd < 0 ? &g_held[i] : nullptr;
        if (slot == nullptr) break;   // the rest waits on the listener for the next wake
        sockaddr_storage peer{};
        socklen_t len = sizeof peer;
        int c = -1;
        const int err = plat::socket_accept(fd(listen_sock), &peer, &len, &c, true);
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == ECONNABORTED) continue;
        if (err != 0) {
            OS_DIAG_trace("accept: %s", err_text(err).c_str());
            rc = 2;
            break;
        }
        if (!is_loopback(peer)) {
            OS_DIAG_trace("accept: connection from '%s' refused: events are taken from this machine only",
                          numeric(peer, "<unknown>").c_str());
            close_fd(c);
            continue;
        }
        if (!sender_admitted(prefix, c)) {
            close_fd(c);
            continue;
        }
        slot->fd = c;
        slot->complete = false;
        slot->order = ++g_held_order;
        slot->deadline_ms = now + kMessageWaitMs;
        slot->reader = MessageReader(slot->buffer, OS_EVENT_RECV_SIZE, true);
        read_held(prefix, *slot);
        if (slot->fd >= 0 && !slot->complete && held_reading() > kHeldReading) {
            release(longest_silent());
            ++refused;
        }
    }
    if (refused > 0)
        OS_DIAG_TRACE(1,
                      "%s: %d connection(s) refused: %d connections are being read already; the longest silent closed",
                      prefix, refused, kHeldReading);
    return rc;
}

// Waits until end_ms (on the clock seam) for the first complete message of a connection of the
// listener. Each wake reads every connection that has bytes and takes every new one; the
// sockets of extra are watched in the same wait, their readiness left in them. 1 a message
// (its text in message, OS_EVENT_RECV_SIZE bytes; *sock its connection, still open), 0 only
// sockets of extra became readable, 46 the wait ended, 2 the wait or the listener failed.
int next_message(const char* prefix, SOCKET listen_sock, std::int64_t end_ms, std::vector<plat::PollSocket>& extra,
                 int* sock, char* message) {
    // Kept from one wait to the next of the thread: a wait allocates nothing once the set has
    // been as large before.
    thread_local std::vector<plat::PollSocket> set;
    thread_local std::vector<Held*> polled;
    for (plat::PollSocket& e : extra) e.ready = false;
    // A wait that ran out counts as that much time gone, also where the clock read does not move
    // with it (a test's fixed clock under real waits): the wait still ends.
    std::int64_t now = now_ms();
    for (;;) {
        if (take_complete(sock, message)) return 1;
        now = std::max(now, now_ms());
        expire_held(prefix, now);
        std::int64_t wait = std::max<std::int64_t>(0, end_ms - now);
        set.clear();
        polled.clear();
        plat::PollSocket listener;
        listener.fd = fd(listen_sock);
        set.push_back(listener);
        for (int i = 0; g_held && i < kHeldSlots; ++i) {
            Held& h = g_held[i];
            if (h.fd < 0 || h.complete) continue;
            wait = std::min(wait, std::max<std::int64_t>(0, h.deadline_ms - now));
            plat::PollSocket p;
            p.fd = h.fd;
            set.push_back(p);
            polled.push_back(&h);
        }
        set.insert(set.end(), extra.begin(), extra.end());
        const int n = plat::poll_sockets(set.data(), set.size(), static_cast<int>(wait));
        if (n < 0) {
            OS_DIAG_trace("select: %s", err_text(errno).c_str());
            return 2;
        }
        bool extra_ready = false;
        for (std::size_t i = 0; i < extra.size(); ++i) {
            extra[i].ready = set[1 + polled.size() + i].ready;
            extra_ready = extra_ready || extra[i].ready;
        }
        if (OS_PROC_is_shutdown() && OS_PROC_is_main_mtrack()) {
            OS_DIAG_TRACE(4, "%s: Process shutdown requested", prefix);
            return OS_COMM_TIMEOUT;
        }
        now = std::max(now_ms(), n == 0 ? now + wait : now);
        for (std::size_t i = 0; i < polled.size(); ++i) {
            if (set[1 + i].ready) read_held(prefix, *polled[i]);
        }
        if (set[0].ready && accept_waiting(prefix, listen_sock, now) != 1) return 2;
        if (take_complete(sock, message)) return 1;
        if (extra_ready) return 0;
        if (now >= end_ms) {
            expire_held(prefix, now);
            return OS_COMM_TIMEOUT;
        }
    }
}

}  // namespace

int OS_EVENT_receive(char* appltype, char* text, int text_size, void*, int timeout) {
    static const char* const prefix = "OS_EVENT_receive";
    OS_DIAG_TRACE(4, "OS_EVENT_receive. Timeout: %d", timeout);
    if (int rc = OS_EVENT_init_srv(); rc != 1) return rc;
    if (check_port_change(prefix) != 1) return 2;
    const SOCKET listen_sock = g_event_socket.load();
    const std::int64_t end = now_ms() + static_cast<std::int64_t>(timeout) * 1000;
    std::vector<plat::PollSocket> none;
    for (;;) {
        char buffer[OS_EVENT_RECV_SIZE];
        int c = -1;
        const int r = next_message(prefix, listen_sock, end, none, &c, buffer);
        if (r == OS_COMM_TIMEOUT) {
            OS_DIAG_TRACE(4, "Timeout %d expired", timeout);
            return OS_COMM_TIMEOUT;
        }
        if (r != 1) return 2;
        close_fd(c);
        if (os_event_extract(buffer, appltype, OS_EVENT_APPLTYPE_SIZE, text, text_size) == 1) {
            OS_DIAG_TRACE(4, "OS_EVENT_receive: got event '%s'", buffer);
            return 1;
        }
        // Not an event (the split traced it): it ends nobody's wait, the others are still read.
    }
}

int OS_EVENT_receive_from_multiple_senders(int* kind, char* appltype, char* text, int text_size, void*, int timeout,
                                           SOCKET* accepted, ULVLIST_handle_typ* workers) {
    static const char* const prefix = "OS_EVENT_receive_from_multiple_senders";
    OS_DIAG_TRACE(4, "%s. Timeout: %d", prefix, timeout);
    if (check_port_change(prefix) != 1) return 2;
    const SOCKET listen_sock = g_event_socket.load();
    const std::int64_t end = now_ms() + static_cast<std::int64_t>(timeout) * 1000;

    // Every registered worker's socket once; with the listener and the connections being read,
    // at most 1024 sockets.
    constexpr std::size_t kMaxWorkerSockets = 1024 - 1 - kHeldReading;
    // Kept from one receive to the next of the thread, so that a receive allocates nothing once
    // the set has been as large before.
    thread_local std::vector<plat::PollSocket> set;
    thread_local std::vector<void*> records;
    set.clear();
    records.clear();
    if (workers != nullptr) {
        ULVLIST_reset(workers);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(workers, &data, &len) == 1) {
            if (len < sizeof(OS_EVENT_WORKER_HEAD)) continue;
            OS_EVENT_WORKER_HEAD head;
            std::memcpy(&head, data, sizeof head);
            if (head.state != OS_EVENT_WORKER_REGISTERED || head.socket == OS_COMM_NO_SOCKET) continue;
            bool seen = fd(head.socket) == fd(listen_sock);
            for (const plat::PollSocket& s : set) seen = seen || s.fd == fd(head.socket);
            if (seen) continue;
            if (set.size() == kMaxWorkerSockets) {
                OS_DIAG_TRACE(2, "%s: more than %zu sockets: worker socket %d is not watched", prefix,
                              kMaxWorkerSockets, fd(head.socket));
                continue;
            }
            plat::PollSocket w;
            w.fd = fd(head.socket);
            set.push_back(w);
            records.push_back(data);
        }
    }
    char buffer[OS_EVENT_RECV_SIZE];
    int c = -1;
    const int r = next_message(prefix, listen_sock, end, set, &c, buffer);
    if (r == OS_COMM_TIMEOUT) {
        OS_DIAG_TRACE(4, "Timeout %d expired when waiting for events", timeout);
        return OS_COMM_TIMEOUT;
    }
    if (r == 2) return 2;
    int rc = 1;
    if (r == 1) {
        OS_DIAG_TRACE(4, "%s event read is: '%s'", prefix, buffer);
        if (std::strchr(buffer, ' ') != nullptr) {
            const int k = std::strstr(buffer, kInternal) != nullptr ? OS_EVENT_KIND_INTERNAL : OS_EVENT_KIND_EVENT;
            if (kind != nullptr) *kind = k;
            rc = os_event_extract(buffer, appltype, OS_EVENT_APPLTYPE_SIZE, text, text_size) == 1 ? 1 : 2;
            close_fd(c);
        } else {
            if (kind != nullptr) *kind = OS_EVENT_KIND_WORKER_ID;
            copy_cut(text, text_size, buffer);
            if (accepted != nullptr) {
                *accepted = c;
            } else {
                close_fd(c);   // nobody could keep it
            }
        }
        OS_DIAG_TRACE(4, "%s: got event, or id of tracker-worker: '%s'", prefix, buffer);
    }
    // What a worker writes on its kept connection means nothing; only its close counts.
    for (std::size_t i = 0; i < set.size(); ++i) {
        if (!set[i].ready) continue;
        char drop[OS_EVENT_RECV_SIZE];
        long got = plat::socket_recv(set[i].fd, drop, sizeof drop, false);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) continue;
        OS_EVENT_WORKER_HEAD head;
        std::memcpy(&head, records[i], sizeof head);
        head.state = OS_EVENT_WORKER_CLOSED;
        std::memcpy(records[i], &head, sizeof head);
        OS_DIAG_TRACE(4, "%s: connection of tracker-worker on socket %d closed", prefix, set[i].fd);
    }
    return rc;
}

int OS_EVENT_receive_from_tracker(char* appltype, char* text, int text_size, void*, int timeout) {
    const SOCKET s = g_event_socket.load();
    OS_DIAG_TRACE(4, "OS_EVENT_receive_from_tracker enter with socket %d", fd(s));
    if (s == OS_COMM_NO_SOCKET) {
        OS_DIAG_trace("OS_EVENT_receive_from_tracker: no connection to the multi-tracker");
        return 2;
    }
    char buffer[OS_EVENT_RECV_SIZE];
    timeval wait = seconds(timeout);
    int r = OS_EVENT_NonBlockingRecv(s, &wait, buffer, sizeof buffer);
    if (r == -2) {
        // The multi-tracker is gone: the socket is closed once, here, and forgotten by the
        // connection that held it.
        if (OS_EVENT_CONNECTION* c = g_event_connection.exchange(nullptr); c != nullptr) {
            if (c->handle.sock == s) c->handle.sock = OS_COMM_NO_SOCKET;
            if (c->session.sock == s) c->session.sock = OS_COMM_NO_SOCKET;
        }
        g_event_socket.store(OS_COMM_NO_SOCKET);
        close_fd(s);
        return 2;
    }
    if (r == 1) {
        OS_DIAG_trace("recv : %s", err_text(errno).c_str());
        return 2;
    }
    if (r == -1) {
        OS_DIAG_TRACE(4, "Timeout %d expired", timeout);
        return OS_COMM_TIMEOUT;
    }
    int rc = os_event_extract(buffer, appltype, OS_EVENT_APPLTYPE_SIZE, text, text_size);
    if (rc != 1) return rc;
    OS_DIAG_TRACE(4, "OS_EVENT_receive_from_tracker: got event '%s'", buffer);
    return 1;
}

// ---- Senders ----------------------------------------------------------------------------------

namespace {

// The connections of events this process sent, kept open until their receiver closes them: a
// receiver takes an event only from a socket whose owner the kernel names, and it names none for a
// socket its process has let go. Each is kept at most kKeptMs; of more than kKeptMost the oldest
// goes first. Any thread may send.
constexpr std::size_t kKeptMost = 64;
constexpr std::int64_t kKeptMs = 60 * 1000;

struct Kept {
    int fd;
    std::int64_t until_ms;
};
std::mutex g_kept_lock;
std::vector<Kept> g_kept;

// Lets go the kept connections that their receiver has closed (or wrote to: nobody waits for
// that) and those kept long enough. Under g_kept_lock.
void let_go_taken(std::int64_t now) {
    std::size_t kept = 0;
    for (const Kept& k : g_kept) {
        char byte;
        const long r = plat::socket_recv_now(k.fd, &byte, 1);
        const bool open = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR);
        if (open && now < k.until_ms) {
            g_kept[kept++] = k;
        } else {
            close_fd(k.fd);
        }
    }
    g_kept.resize(kept);
}

void let_go_kept() {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    for (const Kept& k : g_kept) close_fd(k.fd);
    g_kept.clear();
}

void keep(int fd) {
    std::lock_guard<std::mutex> lock(g_kept_lock);
    const std::int64_t now = now_ms();
    let_go_taken(now);
    if (g_kept.size() >= kKeptMost) {
        OS_DIAG_TRACE(1, "OS_EVENT_send: %zu events wait to be taken: the connection of the oldest is let go",
                      g_kept.size());
        close_fd(g_kept.front().fd);
        g_kept.erase(g_kept.begin());
    }
    g_kept.push_back(Kept{fd, now + kKeptMs});
}

}  // namespace

bool OS_EVENT_wait_taken(int timeout_ms) {
    const std::int64_t end = now_ms() + timeout_ms;
    std::vector<plat::PollSocket> waiting;
    for (;;) {
        std::int64_t now = now_ms();
        {
            std::lock_guard<std::mutex> lock(g_kept_lock);
            let_go_taken(now);
            if (g_kept.empty()) return true;
            waiting.clear();
            for (const Kept& k : g_kept) {
                plat::PollSocket p;
                p.fd = k.fd;
                waiting.push_back(p);
            }
        }
        if (now >= end) return false;
        if (plat::poll_sockets(waiting.data(), waiting.size(), static_cast<int>(end - now)) < 0 && errno != EINTR)
            return false;
    }
}

int os_event_connect(SOCKET sock, const sockaddr* address, socklen_t length) {
    if (int err = plat::socket_connect(fd(sock), address, length); err != 0) {
        OS_DIAG_TRACE(1, "connect : %s", err_text(err).c_str());
        return 1;
    }
    return 0;
}

int OS_EVENT_send(const char* appltype, const char* text, int, int) {
    static const char* const fn = "OS_EVENT_send";
    std::string message = std::string(appltype != nullptr ? appltype : "") + " " + (text != nullptr ? text : "");
    if (message.size() > static_cast<std::size_t>(OS_EVENT_MAX_EVENT)) {
        OS_DIAG_trace("%s: event of %zu characters refused: at most %d are sent", fn, message.size(),
                      OS_EVENT_MAX_EVENT);
        return 2;
    }
    char port[OS_EVENT_PORT_SIZE] = "";
    int rc = read_port(port, fn);
    if (rc == 6) {
        OS_DIAG_trace("%s : Cannot find %s", fn, kPortKey);
        return -1;
    }
    if (rc != 1) return 2;
    std::vector<plat::NetAddr> addrs;
    std::string lookup_error;
    if (os_comm::lookup_localhost_kept(port, addrs, lookup_error) != 0) {
        OS_DIAG_trace("%s: getaddrinfo failed for host %s, port %s: %s", fn, "localhost", port, lookup_error.c_str());
        return 2;
    }
    int s = -1;
    for (const plat::NetAddr& a : addrs) {
        OS_DIAG_TRACE(4, "%s: Creating %s socket", fn, os_comm_family_name(a.family()));
        if (plat::socket_open(a.family(), &s) != 0) {
            OS_DIAG_TRACE(1, "%s: Failed to create socket. Trying next address, if present", fn);
            s = -1;
            continue;
        }
        if (OS_DIAG_level_wanted(4)) {
            OS_DIAG_TRACE(4, "%s: Connecting to address '%s'", fn, numeric(a.addr, "<unknown>").c_str());
        }
        if (os_event_connect(s, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 0) break;
        OS_DIAG_TRACE(1, "%s: Skipping to next address if present.", fn);
        close_fd(s);
        s = -1;
    }
    if (s < 0) {
        OS_DIAG_trace("%s: Unable to setup TCP connection for host '%s', port '%s'", fn, "localhost", port);
        return 2;
    }
    timeval wait = seconds(1);
    if (OS_EVENT_NonBlockingSend(s, &wait, message.c_str()) != 0) {
        OS_DIAG_trace("%s: NonBlockSend failed: %s", fn, err_text(errno).c_str());
        close_fd(s);
        return 2;
    }
    // The event ends where the writing ends; the connection stays until the receiver closes it.
    if (int err = plat::shutdown_write(fd(s)); err != 0) {
        OS_DIAG_trace("%s: the event cannot be ended: %s", fn, err_text(err).c_str());
        close_fd(s);
        return 2;
    }
    keep(s);
    return 1;
}

namespace {

enum class FrameSend { Sent, NotSent, Broken };

// How long the rest of a frame that a worker's socket took only in part may take.
constexpr int kFrameRestMs = 1000;

// One frame to a worker, never waiting on a worker that reads nothing: the socket takes the
// whole frame at once or nothing (a full socket is the worker that is not ready). Should the
// system take only a part, the frame's rest must follow (else the stream to the worker breaks in
// the middle of a frame): it gets kFrameRestMs per step, and when it does not go in time the
// connection is Broken. A frame (at most 7 + 1023 bytes) is always shorter than the smallest
// send buffer a socket can have, so it needs no cutting into pieces of the buffer's size.
FrameSend send_frame_now(SOCKET sock, const char* data, std::size_t length) {
    static const char* const fn = "OS_EVENT_send_to_tracker_worker";
    const int socket_fd = fd(sock);
    if (socket_fd < 0) {   // no connection: never writable
        OS_DIAG_TRACE(4, "select : timeout expired");
        return FrameSend::NotSent;
    }
    long sent = plat::socket_send_now(socket_fd, data, length);
    if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        OS_DIAG_TRACE(4, "select : timeout expired");
        return FrameSend::NotSent;
    }
    if (sent <= 0) {
        if (sent == 0) errno = EIO;
        OS_DIAG_trace("send failed :%s", err_text(errno).c_str());
        return FrameSend::NotSent;
    }
    std::size_t done = static_cast<std::size_t>(sent);
    while (done < length) {
        plat::PollSocket p;
        p.fd = socket_fd;
        p.write = true;
        if (plat::poll_sockets(&p, 1, kFrameRestMs) <= 0) {
            OS_DIAG_trace("%s: the worker took %zu of the %zu bytes of a frame and not the rest in time", fn, done,
                          length);
            return FrameSend::Broken;
        }
        sent = plat::socket_send_now(socket_fd, data + done, length - done);
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        if (sent <= 0) {
            if (sent == 0) errno = EIO;
            OS_DIAG_trace("send failed :%s", err_text(errno).c_str());
            return FrameSend::Broken;
        }
        done += static_cast<std::size_t>(sent);
    }
    OS_DIAG_TRACE(4, "%s : successfully sent '%s'", fn, data);
    return FrameSend::Sent;
}

}  // namespace

int OS_EVENT_send_to_tracker_worker(void* record, const char* appltype, const char* text) {
    static const char* const fn = "OS_EVENT_send_to_tracker_worker";
    if (record == nullptr) return 2;
    const char* a = appltype != nullptr ? appltype : "";
    const char* t = text != nullptr ? text : "";
    const std::size_t a_length = std::strlen(a);
    const std::size_t t_length = std::strlen(t);
    const std::size_t payload = a_length + 1 + t_length;
    if (payload > static_cast<std::size_t>(OS_EVENT_MAX_PAYLOAD)) {
        OS_DIAG_trace("%s: payload of %zu bytes refused: at most %d fit a receiver's buffer", fn, payload,
                      OS_EVENT_MAX_PAYLOAD);
        return 2;
    }
    // The frame is made in place: one event, no allocation.
    static_assert(OS_EVENT_MAX_PAYLOAD < 10000, "a payload's length fits the 4 places of the head");
    char framed[kHeadLength + OS_EVENT_MAX_PAYLOAD + 1];
    std::memcpy(framed, OS_EVENT_PREFIX, kPrefixLength);
    std::size_t digits = payload;
    for (int place = kHeadLength - 1; place >= kPrefixLength; --place) {
        framed[place] = digits != 0 || place == kHeadLength - 1 ? static_cast<char>('0' + digits % 10) : ' ';
        digits /= 10;
    }
    char* at = framed + kHeadLength;
    std::memcpy(at, a, a_length);
    at[a_length] = ' ';
    std::memcpy(at + a_length + 1, t, t_length);
    const std::size_t length = kHeadLength + payload;
    framed[length] = '\0';
    OS_EVENT_WORKER_HEAD head;
    std::memcpy(&head, record, sizeof head);
    switch (send_frame_now(head.socket, framed, length)) {
        case FrameSend::Sent:
            return 1;
        case FrameSend::NotSent:
            OS_DIAG_trace("%s: NonBlockSend failed: %s", fn, err_text(errno).c_str());
            return 2;
        case FrameSend::Broken:
            break;
    }
    // Half a frame went: nothing more may follow it on this connection. The worker is let go as
    // one whose connection closed, and the event goes to another.
    OS_DIAG_trace("%s: the connection to the worker is closed", fn);
    OS_EVENT_close_worker_socket(record);
    head.socket = OS_COMM_NO_SOCKET;
    head.state = OS_EVENT_WORKER_CLOSED;
    std::memcpy(record, &head, sizeof head);
    return 2;
}

// ---- A worker's connection --------------------------------------------------------------------

void OS_EVENT_reset_connection(OS_EVENT_CONNECTION* connection) {
    if (connection == nullptr) return;
    connection->handle.trace_active = 0;
    connection->handle.trace_initialised = 0;
    connection->handle.trace_path[0] = '\0';
    connection->session.trace_active = 0;
    connection->session.trace_initialised = 0;
    connection->session.trace_path[0] = '\0';
}

int OS_EVENT_open_connection(OS_EVENT_CONNECTION* connection) {
    static const char* const fn = "OS_EVENT_open_connection";
    if (connection == nullptr) return 2;
    char port[OS_EVENT_PORT_SIZE] = "";
    int rc = read_port(port, fn);
    if (rc == 6) OS_DIAG_trace("%s : Cannot find %s", fn, kPortKey);
    if (rc != 1) return 2;
    rc = OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_EVENT_CHANNEL, "localhost", port, &connection->handle, sizeof port);
    if (rc != 1) {
        OS_DIAG_trace("Connection to %s:%s could not be established.", "localhost", port);
        return rc;
    }
    rc = OS_COMM_sess_open(&connection->handle, &connection->session);
    if (rc != 1) {
        OS_DIAG_trace("Connection session to %s:%s could not be opened.", "localhost", port);
        return rc;
    }
    return 1;
}

int OS_EVENT_use_connection_socket(OS_EVENT_CONNECTION* connection) {
    if (connection == nullptr) return 2;
    g_event_socket.store(connection->session.sock);
    g_event_connection.store(connection);
    return 1;
}

int OS_EVENT_send_on_connection(OS_EVENT_CONNECTION* connection, const char* text) {
    static const char* const fn = "OS_EVENT_send_on_connection";
    if (connection == nullptr) return 2;
    std::string framed;
    if (!frame(framed, text != nullptr ? text : "", fn)) return 2;
    return OS_COMM_sess_write(&connection->session, framed.data(), static_cast<int>(framed.size()));
}

int OS_EVENT_is_connection_alive(OS_EVENT_CONNECTION* connection) {
    return OS_COMM_is_connection_alive(connection != nullptr ? &connection->handle : nullptr);
}

int OS_EVENT_close_connection(OS_EVENT_CONNECTION* connection) {
    if (connection == nullptr) return 1;
    OS_EVENT_CONNECTION* self = connection;
    if (g_event_connection.compare_exchange_strong(self, nullptr)) {
        SOCKET s = connection->handle.sock;
        g_event_socket.compare_exchange_strong(s, OS_COMM_NO_SOCKET);
    }
    connection->session.sock = OS_COMM_NO_SOCKET;
    return OS_COMM_shut(&connection->handle);
}

void* OS_EVENT_set_worker_socket(void* record, SOCKET* socket) {
    if (socket == nullptr) return record;
    return OS_copy_handle(record, reinterpret_cast<void*>(static_cast<std::intptr_t>(*socket)));
}

int OS_EVENT_close_worker_socket(void* record) {
    if (record == nullptr) return 2;
    int rc = OS_COMM_close_socket(record);
    const SOCKET none = OS_COMM_NO_SOCKET;
    std::memcpy(record, &none, sizeof none);
    return rc;
}

// ---- Self-test --------------------------------------------------------------------------------

namespace {

// The utility's command and parameters, made once per process (under the mutex).
std::mutex g_test_lists_mutex;
bool g_test_lists_made = false;
ULVLIST_handle_typ g_test_exe{};
ULVLIST_handle_typ g_test_params{};

struct ListsNotBuilt {
    int rc;
};

void build_test_lists() {
    static const char* const fn = "OS_EVENT_test_event_listener";
    char name[OS_FILE_PATH_SIZE] = "";
    char full[OS_FILE_PATH_SIZE] = "";
    char file[OS_FILE_PATH_SIZE] = "ag_internal.exe";
    if (OS_FILE_build_filetype(name, 0, full, file, 43) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to build ag_internal file type.", fn);
        throw ListsNotBuilt{1};
    }
    char instance[256] = "";
    if (OS_CLUSTER_getLocalHostFromEnv(instance, sizeof instance) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to get Agent instance.", fn);
        throw ListsNotBuilt{2};
    }
    const std::string quoted = std::string("\"") + full + "\"";
    GM_PARAM_list_set(&g_test_exe, "EXE_DEFAULT", quoted.c_str());
    GM_PARAM_list_set(&g_test_exe, "OS_PROC_UTIL_EXEC", "Y");
    GM_PARAM_list_set(&g_test_params, "param_1", "AT");
    GM_PARAM_list_set(&g_test_params, "param_2", "EVENT_LISTENER_TEST");
    GM_PARAM_list_set(&g_test_params, "param_3", "-Agent");
    GM_PARAM_list_set(&g_test_params, "param_4", instance);
}

void forget_test_lists() {
    std::lock_guard<std::mutex> lock(g_test_lists_mutex);
    GM_PARAM_list_clear(&g_test_exe);
    GM_PARAM_list_clear(&g_test_params);
    g_test_lists_made = false;
}

// AT_TEST_EVENT_LISTENER_TIMEOUT as the utility's time-out in seconds: its first four
// characters; not a number (or below 0) "2", above 10 "10", missing "0" (no wait).
std::string test_timeout() {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized(kConfig, "AT_TEST_EVENT_LISTENER_TIMEOUT", value, sizeof value) != 1) return "0";
    value[4] = '\0';
    if (GM_STR_is_number(value) != 1 || std::atoi(value) < 0) return "2";
    if (std::atoi(value) > 10) return "10";
    return value;
}

}  // namespace

int OS_EVENT_test_event_listener() {
    {
        std::lock_guard<std::mutex> lock(g_test_lists_mutex);
        if (!g_test_lists_made) {
            try {
                build_test_lists();
            } catch (const ListsNotBuilt& e) {
                return e.rc;
            }
            g_test_lists_made = true;
        }
    }
    GM_PARAM_list_set(&g_test_exe, "TIMEOUT", test_timeout().c_str());
    std::vector<char> input(2048, '\0');
    std::vector<char> out(OS_PROC_UTIL_OUT_SIZE, '\0');
    std::vector<char> err(OS_PROC_UTIL_OUT_SIZE, '\0');
    char code[32] = "";
    ULVLIST_handle_typ extra{};
    int rc = OS_PROC_exec_util_with_params("AG_Internal", &g_test_exe, &g_test_params, input.data(), &extra, out.data(),
                                           err.data(), code);
    char* end = nullptr;
    const long value = std::strtol(code, &end, 10);
    if (rc == 1 && end != code && *end == '\0' && value == 0) return 2;
    OS_DIAG_TRACE(1, "OS_PROC_exec_util_with_params: Failed to execute command ag_internal. rc=%d, cli_retcode='%s'",
                  rc, code);
    return 1;
}

// ---- One message on a socket ------------------------------------------------------------------

namespace {

int timeout_ms(const timeval* t) {
    if (t == nullptr) return -1;
    return static_cast<int>(t->tv_sec * 1000 + t->tv_usec / 1000);
}

// The length field of a frame: leading blanks, then digits only; -1 otherwise.
int frame_length(const char* field) {
    int i = 0;
    while (i < OS_EVENT_LENGTH_WIDTH && field[i] == ' ') ++i;
    if (i == OS_EVENT_LENGTH_WIDTH) return -1;
    int value = 0;
    for (; i < OS_EVENT_LENGTH_WIDTH; ++i) {
        if (field[i] < '0' || field[i] > '9') return -1;
        value = value * 10 + (field[i] - '0');
    }
    return value;
}

MessageReader::MessageReader(char* buffer, int size, bool first_on_connection)
    : buffer_(buffer), size_(size), wide_(first_on_connection) {
    std::memset(buffer_, 0, static_cast<std::size_t>(size_));
}

int MessageReader::feed(int socket_fd) {
    static const char* const fn = "OS_EVENT_NonBlockingRecv";
    char sink[512];
    // Read until the message is complete, the peer closes or nothing more is there yet.
    for (;;) {
        char* into = buffer_ + got_;
        int want;
        switch (phase_) {
            // The prefix and the length field are asked for in one read (a wide one asks for
            // the whole buffer): an unframed message simply goes on after them.
            case Phase::Prefix:
            case Phase::Length: want = (wide_ ? size_ - 1 : kHeadLength) - got_; break;
            case Phase::Payload:
                want = std::min(payload_, size_ - 1) - got_;
                if (want <= 0) {   // past the buffer: the rest of the frame is dropped
                    into = sink;
                    want = std::min<int>(payload_ - got_ - dropped_, sizeof sink);
                }
                break;
            default: want = size_ - 1 - got_; break;
        }
        if (want <= 0) {
            OS_DIAG_TRACE(4, "%s : Not enough space in the buffer", fn);
            return kFailed;
        }
        long r = plat::socket_recv_now(socket_fd, into, static_cast<std::size_t>(want));
        if (r < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                OS_DIAG_TRACE(4, "recv :  WSAEWOULDBLOCK");
                return kMore;
            }
            OS_DIAG_trace("recv failed :%s", err_text(errno).c_str());
            return kFailed;
        }
        if (r == 0) {
            if (!received_) {
                OS_DIAG_TRACE(4, "%s: host disconnected", fn);
                return kNothing;
            }
            if (phase_ == Phase::Unframed) return kMessage;
            // The peer closed inside a frame (or before its head was whole): what came is not a
            // message.
            OS_DIAG_trace("%s: connection closed after %d bytes of an incomplete message", fn, got_ + dropped_);
            return kFailed;
        }
        received_ = true;
        wide_ = false;
        if (into != buffer_ + got_) {
            dropped_ += static_cast<int>(r);
        } else {
            got_ += static_cast<int>(r);
            buffer_[got_] = '\0';
            if (OS_DIAG_level_wanted(4)) {
                OS_DIAG_TRACE(4, "Received following %ld bytes", r);
                OS_DIAG_TRACE(4, "'%s'", into);
            }
        }
        if (phase_ == Phase::Prefix && got_ >= kPrefixLength) {
            if (std::memcmp(buffer_, OS_EVENT_PREFIX, kPrefixLength) == 0) {
                OS_DIAG_TRACE(4, "Found prefix for known length mode");
                phase_ = Phase::Length;
            } else {
                phase_ = Phase::Unframed;
            }
        }
        if (phase_ == Phase::Length && got_ >= kHeadLength) {
            payload_ = frame_length(buffer_ + kPrefixLength);
            OS_DIAG_TRACE(4, "OS_EVENT_NonBlockingRecv : receiving a message of length %d", payload_);
            if (payload_ <= 0) {
                OS_DIAG_trace("%s: invalid length field '%.4s'", fn, buffer_ + kPrefixLength);
                return kFailed;
            }
            // What a wide read took past the head is the payload's start, and past the frame
            // nothing anybody reads.
            const int with_head = std::min(got_ - kHeadLength, payload_);
            std::memmove(buffer_, buffer_ + kHeadLength, static_cast<std::size_t>(with_head));
            std::memset(buffer_ + with_head, 0, static_cast<std::size_t>(size_ - with_head));
            got_ = with_head;
            phase_ = Phase::Payload;
        }
        if (phase_ == Phase::Payload && got_ + dropped_ >= payload_) {
            if (dropped_ > 0) {
                OS_DIAG_trace("%s: message of %d bytes does not fit the buffer of %d: dropped", fn, payload_, size_);
                return kFailed;
            }
            return kMessage;
        }
        if (phase_ == Phase::Unframed && got_ == size_ - 1) {
            OS_DIAG_TRACE(4, "%s : Not enough space in the buffer", fn);
            return kMessage;
        }
    }
}

// One message, as OS_EVENT_NonBlockingRecv reads it: the reader fed after each wait.
int receive_message(SOCKET sock, const timeval* timeout, char* buffer, int size, bool first_on_connection) {
    static const char* const fn = "OS_EVENT_NonBlockingRecv";
    OS_DIAG_TRACE(4, "OS_EVENT_NonBlockingRecv");
    if (buffer == nullptr || size < kHeadLength + 1) return 1;
    MessageReader reader(buffer, size, first_on_connection);
    const int wait_ms = timeout_ms(timeout);
    // A sender mostly writes before the receiver looks: the first pass reads what is there
    // before any wait. Every read takes only what is there, so that a socket the caller left
    // blocking never holds the reader past its time-out.
    for (bool first = true;; first = false) {
        int n = 1;
        if (!first || fd(sock) < 0) {   // no socket: only the wait answers, as it always did
            plat::PollSocket p;
            p.fd = fd(sock);
            n = plat::poll_sockets(&p, 1, wait_ms);
        }
        if (OS_PROC_is_shutdown() && OS_PROC_is_main_mtrack()) {
            OS_DIAG_TRACE(4, "%s: Process shutdown requested", fn);
            return -1;
        }
        if (n == 0) {
            OS_DIAG_TRACE(4, "select : timeout expired");
            return -1;
        }
        if (n < 0) {
            OS_DIAG_TRACE(4, "select error: %s", err_text(errno).c_str());
            return 1;
        }
        const int r = reader.feed(fd(sock));
        if (r != MessageReader::kMore) return r;
    }
}

}  // namespace

int OS_EVENT_NonBlockingRecv(SOCKET sock, const timeval* timeout, char* buffer, int size) {
    // Frames that follow each other on a kept connection are read one at a time: nothing past
    // this one is taken from the socket.
    return receive_message(sock, timeout, buffer, size, false);
}

int OS_EVENT_NonBlockingSend(SOCKET sock, const timeval* timeout, const char* text) {
    OS_DIAG_TRACE(4, "OS_EVENT_NonBlockingSend");
    plat::PollSocket p;
    p.fd = fd(sock);
    p.write = true;
    int n = plat::poll_sockets(&p, 1, timeout_ms(timeout));
    if (n == 0) {
        OS_DIAG_TRACE(4, "select : timeout expired");
        return 1;
    }
    if (n < 0) {
        OS_DIAG_TRACE(4, "select : %s", err_text(errno).c_str());
        return 1;
    }
    return OS_EVENT_SendPacket(sock, text);
}

int os_event_get_send_buffer_size(SOCKET sock) {
    int size = 0;
    if (int err = plat::socket_sndbuf(fd(sock), &size); err != 0) {
        errno = err;
        return -1;
    }
    return size;
}

void os_event_socket_error_text(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return;
    copy_cut(buffer, size, err_text(errno).c_str());
}

int OS_EVENT_SendPacket(SOCKET sock, const char* text) {
    static const char* const fn = "OS_EVENT_SendPacket";
    const int buffer_size = os_event_get_send_buffer_size(sock);
    if (buffer_size < 0) {
        OS_DIAG_trace("%s : Error : cannot get SNDBUF : %s ", fn, err_text(errno).c_str());
        return 1;
    }
    if (buffer_size == 0) {
        OS_DIAG_trace("%s : Error : the send buffer size is 0", fn);
        return 1;
    }
    const int chunk = buffer_size > 256 ? buffer_size - 256 : buffer_size;
    const char* data = text != nullptr ? text : "";
    std::size_t left = std::strlen(data);
    while (left > 0) {
        const std::size_t n = std::min<std::size_t>(left, static_cast<std::size_t>(chunk));
        long sent = plat::socket_send(fd(sock), data, n);
        if (sent <= 0) {
            OS_DIAG_trace("send failed :%s", err_text(sent < 0 ? errno : EIO).c_str());
            return 1;
        }
        data += sent;
        left -= static_cast<std::size_t>(sent);
    }
    OS_DIAG_TRACE(4, "%s : successfully sent '%s'", fn, text != nullptr ? text : "");
    return 0;
}
