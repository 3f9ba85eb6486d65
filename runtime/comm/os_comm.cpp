// Handles and sessions: OS_COMM_init, the client connect, opening, reading, writing and closing
// sessions, and the small socket helpers.
#include "runtime/comm/os_comm.h"

#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/comm/os_comm_internal.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_net.h"
#include "runtime/platform/plat_sock.h"

namespace {

// Counts passes over the whole address list, not single attempts: with two addresses a client
// tries up to ten connections before it gives up.
constexpr int kConnectRounds = 5;
constexpr int kDefaultTimeout = 60;
// A write round that moves no byte pauses this long before it tries again.
constexpr int kStallPauseMs = 100;

// Set the first time the host information cannot be read. Every later OS_COMM_init then skips that
// call and stores -99 at once.
std::atomic<bool> g_host_info_off{false};
// The socket of the session opened last. It is atomic because os_comm_signal_handler takes it out
// and closes it, while session opens store into it.
std::atomic<SOCKET> g_last_session_socket{OS_COMM_NO_SOCKET};

// These modes accept their sessions, so they own a socket per session and do the SSL handshake
// late, in server_ssl_step.
bool is_server_mode(int mode) {
    return mode == OS_COMM_SERVER || mode == OS_COMM_SERVER_FIND_PORT || mode == OS_COMM_AR_NS_SERVER;
}

// A time-out text: a number of seconds, below 1 (or not a number) gives 60.
int timeout_of(const char* table, const char* key) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized(table, key, value, sizeof value) != 1) return kDefaultTimeout;
    int t = std::atoi(value);
    return t < 1 ? kDefaultTimeout : t;
}

// The time-out source depends on the process kind: its own table, the process's configuration
// file, or the fixed 60 seconds. OS_COMM_init stores the result in the handle, and each session
// copies it from there.
int timeout_for(int proc) {
    switch (proc) {
    case OS_COMM_PROC_AM:
        return timeout_of("AM_CONFIG", "AM_MAX_IDLE_TIME");
    case OS_COMM_PROC_UTILITY:
        return timeout_of(OS_PROC_config_file(), "UTTIMEOUT");
    case OS_COMM_PROC_JAVA:
        return kDefaultTimeout;
    default:
        return timeout_of(OS_PROC_config_file(), "TCP_IP_TIMEOUT");
    }
}

// Takes the socket by reference and resets it, so closing the same field again does nothing. This
// lets error paths and OS_COMM_shut run over fields that may already be closed.
void close_sock(SOCKET& s) {
    if (s != OS_COMM_NO_SOCKET) plat::socket_close(os_comm::fd_of(s));
    s = OS_COMM_NO_SOCKET;
}

// The server handshake on the first read or write of a server session: true to go on.
bool server_ssl_step(OS_COMM_SESSION* s, const char* fn) {
    // Nothing is done without an SSL profile, after the handshake has been made, or for a client,
    // whose handshake belongs to OS_COMM_sess_open. Every read and write may therefore call this
    // first.
    if (s->ssl_profile == nullptr || s->ssl_established != 0 || !is_server_mode(s->mode)) return true;
    if (OS_COMM_sess_ssl_accept(s) == 1) return true;
    OS_DIAG_trace("%s: Failed in SSL accept.", fn);
    return false;
}

// One read of the session: the count, or negative with *would_block / *err set.
long read_once(OS_COMM_SESSION* s, char* buffer, int size, bool* would_block, int* err) {
    *would_block = false;
    *err = 0;
    // Cleared so that a value left by an earlier call cannot be taken for the reason of this read.
    errno = 0;
    if (s->ssl_profile != nullptr) {
        // On the SSL path err stays 0, so the callers' EINTR retry applies to plain sockets only;
        // an SSL read that has to wait is known by its own return code.
        int r = os_comm_ssl().read(s->ssl_profile, &s->sock, buffer, size);
        if (r == PRYN_WOULD_BLOCK) *would_block = true;
        return r;
    }
    long r = plat::socket_recv(os_comm::fd_of(s->sock), buffer, static_cast<std::size_t>(size), false);
    if (r < 0) {
        *err = errno;
        *would_block = *err == EAGAIN || *err == EWOULDBLOCK;
    }
    return r;
}

// One number of milliseconds: 12 seconds and 345 ms give 12345. Deadlines passed to the read
// functions are compared with this clock, so they must be built from it, as OS_COMM_sess_deadline
// does.
std::int64_t now_ms() {
    plat::TimeMs t = plat::clock_now();
    return t.sec * 1000 + t.ms;
}

}  // namespace

// ---- Helpers shared by the layer ----------------------------------------------------------------

namespace os_comm {

std::string error_text(int err) {
    char text[256] = "";
    OS_MSG_format_error(static_cast<std::uint32_t>(err), text, sizeof text);
    return text;
}

// "localhost" with the port, for the event listener.
int lookup_localhost(const char* port, std::vector<plat::NetAddr>& out, std::string& error) {
    plat::Resolver& r = plat::resolver();
    int rc = r.lookup_hints("localhost", port, OS_COMM_get_ip_family(), AI_ADDRCONFIG, out);
    if (rc != 0) error = r.error_text(rc);
    return rc;
}

// The look-up of "localhost" for event senders and client sessions, kept for the last port and
// family asked for: the system's look-up with AI_ADDRCONFIG asks the kernel for the machine's
// addresses and reads the hosts file each time, several times the cost of the connection itself.
int lookup_localhost_kept(const char* port, std::vector<plat::NetAddr>& out, std::string& error) {
    // One remembered answer with everything it depends on. It is valid only while the port, the
    // family and the resolver's install number are all unchanged; it has no age limit.
    struct Entry {
        unsigned installs = 0;
        bool held = false;
        std::string port;
        int family = -1;
        std::vector<plat::NetAddr> addrs;
    };
    static std::mutex lock;
    static Entry last;
    // Read before the look-up, so an answer found while the resolver is being changed is stored
    // under the old number and is not used afterwards.
    const unsigned installs = plat::resolver_installs();
    const int family = OS_COMM_get_ip_family();
    {
        // The lock covers only the copying, not the look-up itself. Two threads that both miss may
        // both ask the system, and the later one's answer stays.
        std::lock_guard<std::mutex> guard(lock);
        if (last.held && last.installs == installs && last.family == family && last.port == port) {
            out = last.addrs;
            return 0;
        }
    }
    int rc = lookup_localhost(port, out, error);
    // Only successes are kept; after a failure the next call asks the system again.
    if (rc == 0) {
        std::lock_guard<std::mutex> guard(lock);
        last = Entry{installs, true, port, family, out};
    }
    return rc;
}

// Gives the address as digits without asking a name server. For a family other than IPv4 and IPv6,
// or when the conversion fails, it answers false and leaves out untouched.
bool numeric_address(const sockaddr_storage& addr, std::string& out) {
    plat::NetAddr a;
    a.addr = addr;
    if (addr.ss_family == AF_INET) {
        a.len = sizeof(sockaddr_in);
    } else if (addr.ss_family == AF_INET6) {
        a.len = sizeof(sockaddr_in6);
    } else {
        return false;
    }
    char host[NI_MAXHOST] = "";
    if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a.addr), a.len, host, sizeof host, nullptr, 0,
                      NI_NUMERICHOST) != 0) {
        return false;
    }
    out = host;
    return true;
}

int wait_socket(SOCKET sock, bool write, int timeout_seconds) {
    // Widened to 64 bits before the multiplication, so a large number of seconds cannot overflow
    // an int.
    return wait_socket_ms(sock, write, static_cast<std::int64_t>(timeout_seconds) * 1000);
}

// Answers 1 when the socket is ready, 0 when the time ran out and -1 when the poll failed.
int wait_socket_ms(SOCKET sock, bool write, std::int64_t timeout_ms) {
    plat::PollSocket p;
    p.fd = fd_of(sock);
    p.write = write;
    // The poll takes an int, so longer waits are cut to about 24.8 days instead of wrapping to a
    // wrong value.
    constexpr std::int64_t kLongest = 0x7fffffff;
    int n = plat::poll_sockets(&p, 1, static_cast<int>(timeout_ms < kLongest ? timeout_ms : kLongest));
    if (n < 0) return -1;
    return n > 0 && p.ready ? 1 : 0;
}

void set_last_session_socket(SOCKET sock) { g_last_session_socket.store(sock); }

void reset_server_flags();
void reset_process_flags_for_tests() {
    g_host_info_off.store(false);
    g_last_session_socket.store(OS_COMM_NO_SOCKET);
    reset_server_flags();
}

}  // namespace os_comm

// ---- OS_COMM_init -------------------------------------------------------------------------------

int OS_COMM_init(OS_COMM_MODE mode, OS_COMM_PROC proc, const char* host, char* port, OS_COMM_HANDLE* handle,
                 std::size_t port_size) {
    static const char* const fn = "OS_COMM_init";
    if (handle == nullptr || port == nullptr) return 2;
    // Without a given size, the port text's own length is the limit: "5000" gives 5 bytes, so a
    // replacement port may have no more than four digits.
    if (port_size == 0) port_size = std::strlen(port) + 1;
    const bool ssl = OS_COMM_get_current_ssl_mode(host != nullptr ? host : "", proc) == 1;

    // Overwrites the handle without closing anything, so a handle in use must go through
    // OS_COMM_shut before it is passed here again.
    std::memset(handle, 0, sizeof *handle);
    handle->mode = mode;
    handle->proc = proc;
    // Zero is a valid descriptor number, so after the memset each socket field needs the explicit
    // "no socket" mark; otherwise a later close would hit descriptor 0.
    handle->ar_ns_sock = OS_COMM_NO_SOCKET;
    handle->sock = OS_COMM_NO_SOCKET;
    handle->sock_to_close = OS_COMM_NO_SOCKET;
    for (SOCKET& s : handle->ipv6_socks) s = OS_COMM_NO_SOCKET;
    handle->ipv6_count = 0;

    // Cuts the caller's own text at the slash: "5000/tcp" becomes "5000". It has to come before
    // the number is taken and before the look-up, which both use the shortened text.
    if (char* slash = std::strchr(port, '/'); slash != nullptr) {
        *slash = '\0';
        OS_DIAG_TRACE(4, "Port Updated to '%s'", port);
    }
    handle->port = std::atoi(port);
    handle->timeout = timeout_for(proc);

    char name[OS_COMM_HOST_SIZE] = "";
    if (host != nullptr) {
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), host);
        // Drops blanks at the end, as in padded names: "hosta   " becomes "hosta". A name of
        // blanks only becomes empty and is replaced by this machine's name below.
        for (std::size_t n = std::strlen(name); n > 0 && name[n - 1] == ' '; --n) name[n - 1] = '\0';
    }
    if (name[0] == '\0' && OS_COMM_gethostname(name, sizeof name) != 1) return 2;

    if (g_host_info_off.load()) {
        handle->host_info = -99;
    } else {
        int info = 0;
        if (OS_FILE_get_host_info(name, &info) == 1) {
            handle->host_info = info;
        } else {
            handle->host_info = -99;
            g_host_info_off.store(true);
        }
    }

    // Both spellings then take the same path: clients use the kept look-up and servers ignore
    // LISTEN_INTERFACE. The two texts have nine characters each, so the copy always fits.
    if (std::strcmp(name, "127.0.0.1") == 0) std::strcpy(name, "localhost");
    const bool localhost = std::strcmp(name, "localhost") == 0;
    const bool server = is_server_mode(mode);
    // A server asked for localhost stays on it; any other server host gives way to
    // LISTEN_INTERFACE when that is configured.
    if (server && !localhost) {
        char iface[GM_PARAM_GET_SIZE] = "";
        if (GM_PARAM_get_sized(OS_PROC_config_file(), "LISTEN_INTERFACE", iface, sizeof iface) == 1) {
            // A blank interface is every interface, as a missing one is: the resolver takes no empty host.
            const std::string given = GM_STR_trimmed(iface);
            std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1),
                          given.empty() ? "*ANY" : given.c_str());
            OS_DIAG_TRACE(4, "%s: Server mode, listen interface is '%s'", fn, name);
        }
    }
    const char* lookup_host = name;
    // A null host together with AI_PASSIVE makes the resolver return the wildcard address, which
    // is what listening on every card needs. The name itself is kept for the traces.
    if (std::strncmp(name, "*ANY", 4) == 0) {
        OS_DIAG_TRACE(4, "%s: listen to all Network cards", fn);
        lookup_host = nullptr;
    }
    int flags = AI_ADDRCONFIG;
    if (server && !localhost) flags = AI_PASSIVE;
    const int family = OS_COMM_get_ip_family();

    // May change the port text and the handle, so it must run before the look-up, which builds the
    // addresses from that text.
    if (mode == OS_COMM_SERVER_FIND_PORT && os_comm::move_busy_port(handle, port, port_size) != 1) return 2;

    std::vector<plat::NetAddr> addrs;
    // Only clients on localhost share the kept answer; servers need their own flags and go to the
    // resolver each time.
    if (!server && localhost) {
        std::string lookup_error;
        if (os_comm::lookup_localhost_kept(port, addrs, lookup_error) != 0) {
            OS_DIAG_trace("getaddrinfo failed for host %s, port %s: %s", name, port, lookup_error.c_str());
            return 2;
        }
    } else {
        plat::Resolver& r = plat::resolver();
        if (int rc = r.lookup_hints(lookup_host, port, family, flags, addrs); rc != 0) {
            OS_DIAG_trace("getaddrinfo failed for host %s, port %s: %s", name, port, r.error_text(rc).c_str());
            return 2;
        }
    }
    OS_COMM_trace_initialze(handle);

    if (mode != OS_COMM_CLIENT && !server) {
        OS_DIAG_trace("Unknown mode:'%d'", mode);
        return 2;
    }
    // The profile must be in the handle before any session is opened, because OS_COMM_sess_open
    // copies the pointer from there.
    if (ssl && OS_COMM_ssl_init(&handle->ssl_profile, mode, proc) != 1) return 2;
    // From here a server only listens; its connections are accepted later, one for each
    // OS_COMM_sess_open. A null name stands for every card.
    if (server) return os_comm::server_setup(handle, addrs, lookup_host != nullptr ? name : nullptr, port);

    for (int round = 1; round <= kConnectRounds; ++round) {
        OS_DIAG_TRACE(4, "Connect retry number %d", round);
        for (const plat::NetAddr& a : addrs) {
            int fd = -1;
            if (int err = plat::socket_open(a.family(), &fd); err != 0) {
                OS_DIAG_trace("open socket error: %d (%s)", err, os_comm::error_text(err).c_str());
                continue;
            }
            // os_comm_nonBlockConnect works on the handle's socket, so it is stored first. If the
            // attempt fails it is closed and reset before the next address.
            handle->sock = fd;
            if (os_comm_nonBlockConnect(handle, reinterpret_cast<const sockaddr*>(&a.addr), a.len) == 1) {
                // Kept for OS_COMM_sess_open, which hands the peer and the connected socket to the
                // client session.
                std::memcpy(&handle->peer, &a.addr, sizeof handle->peer);
                OS_DIAG_TRACE(4, "%s: Connected on socket %d", fn, fd);
                return 1;
            }
            OS_DIAG_TRACE(4, "%s: Skipping to next address if present.", fn);
            close_sock(handle->sock);
        }
    }
    OS_DIAG_trace("%s: Unable to setup TCP connection for host '%s', port '%s'", fn, name, port);
    return 2;
}

// Connects first and switches to non-blocking afterwards, so the session functions get "would
// block" from reads and writes and do their own timed waits. On failure the socket stays open;
// closing it is the caller's part.
int os_comm_nonBlockConnect(OS_COMM_HANDLE* handle, const sockaddr* addr, socklen_t len) {
    static const char* const fn = "os_comm_nonBlockConnect";
    const int fd = os_comm::fd_of(handle->sock);
    if (int err = plat::socket_connect(fd, addr, len); err != 0) {
        OS_DIAG_trace("%s: connect WSAGetLastError = %d (%s)", fn, err, os_comm::error_text(err).c_str());
        // Spaces out the attempts, so the rounds in OS_COMM_init give a server that is just
        // starting some time to come up.
        OS_TIME_sleep(1);
        return 2;
    }
    if (int err = plat::socket_set_nonblocking(fd, true); err != 0) {
        OS_DIAG_trace("%s: setting client socket to non blocking failed, error: %d (%s)", fn, err,
                      os_comm::error_text(err).c_str());
        return 2;
    }
    return 1;
}

// ---- Sessions -----------------------------------------------------------------------------------

int OS_COMM_sess_open(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_sess_open";
    if (handle == nullptr || session == nullptr) return 2;
    // Also clears the error, the handshake mark and the ownership mark. The session must not hold
    // an open socket at this point, as it would be lost.
    std::memset(session, 0, sizeof *session);
    session->sock = OS_COMM_NO_SOCKET;
    session->mode = handle->mode;
    session->proc = handle->proc;
    session->timeout = handle->timeout;
    session->ssl_profile = handle->ssl_profile;
    os_comm::copy_trace_head(*handle, *session);

    int rc;
    if (is_server_mode(handle->mode)) {
        rc = os_comm::server_accept(handle, session);
    } else if (handle->mode == OS_COMM_CLIENT) {
        // The client session borrows the handle's socket. OS_COMM_sess_close leaves it open, and
        // OS_COMM_shut closes it.
        session->sock = handle->sock;
        session->peer = handle->peer;
        rc = 1;
        if (session->ssl_profile != nullptr && session->sock != OS_COMM_NO_SOCKET) {
            rc = os_comm_sess_ssl_connect(session);
            if (rc != 1) {
                OS_DIAG_trace("%s: Failed in SSL connect.", fn);
                OS_COMM_sess_close(session);
                return 2;
            }
        }
    } else {
        OS_DIAG_trace("Unknown mode %d", handle->mode);
        return 2;
    }
    // A connection that is not authorized still has a socket and a peer, so it is traced and
    // recorded like a good one, and the caller gets the special result.
    if (rc != 1 && rc != OS_COMM_NOT_AUTHORIZED) return rc;
    std::string ip;
    if (!os_comm::numeric_address(session->peer, ip)) ip = "*unknown host*";
    OS_DIAG_TRACE(4, "%s: fd - %lld   IP address - %s", fn, static_cast<long long>(session->sock), ip.c_str());
    os_comm::set_last_session_socket(session->sock);
    return rc;
}

// A read found nothing yet: waits for more, up to the session's time-out, or up to the deadline
// (milliseconds of the runtime's clock; 0: none) when that comes first. True when more can be
// read; otherwise the session's error says why (time-out traced with the caller's note).
static bool wait_for_more(OS_COMM_SESSION* session, const char* fn, const char* timeout_note,
                          std::int64_t deadline_ms) {
    // Stands as the result if the wait itself fails; readiness and time-out replace it below.
    session->error = OS_COMM_WOULD_BLOCK;
    std::int64_t wait_ms = static_cast<std::int64_t>(session->timeout) * 1000;
    bool passed = false;   // the deadline has come: no wait at all
    if (deadline_ms > 0) {
        const std::int64_t left = deadline_ms - now_ms();
        // The shorter limit wins: with a time-out of 60 seconds and a deadline 5 seconds away, the
        // wait is 5000 ms.
        if (left < wait_ms) wait_ms = left;
        passed = left <= 0;
    }
    int w = passed ? 0 : os_comm::wait_socket_ms(session->sock, false, wait_ms);
    if (w > 0) {
        session->error = 0;
        return true;
    }
    if (w == 0) {
        session->error = OS_COMM_TIMEOUT;
        OS_DIAG_trace("%s: select timeout.%s", fn, timeout_note);
    }
    return false;
}

// Exactly n bytes by the deadline; a peer that closed gives 0 (closed_gives_zero) or the count
// read before.
static int read_exact(OS_COMM_SESSION* session, char* buffer, int n, std::int64_t deadline_ms,
                      bool closed_gives_zero) {
    static const char* const fn = "OS_COMM_sess_read";
    if (session == nullptr || buffer == nullptr) return 0;
    // Cleared on entry, so OS_COMM_sess_error afterwards speaks of this read only.
    session->error = 0;
    if (!server_ssl_step(session, fn)) return -1;
    int got = 0;
    while (got < n) {
        bool would_block = false;
        int err = 0;
        // Asks only for what is missing: for 100 bytes, a first read of 40 is followed by a
        // request for 60 behind them.
        long r = read_once(session, buffer + got, n - got, &would_block, &err);
        if (r > 0) {
            got += static_cast<int>(r);
            continue;
        }
        if (r == 0) {
            OS_DIAG_TRACE(4, "Connection closed by peer");
            // With 40 of 100 bytes read when the peer closes, OS_COMM_sess_read answers 0 and
            // OS_COMM_sess_read_by answers 40.
            return closed_gives_zero ? 0 : got;
        }
        if (err == EINTR) continue;
        if (!would_block) {
            OS_DIAG_TRACE(2, "%s: read error: %d (%s)", fn, err, os_comm::error_text(err).c_str());
            return got;
        }
        // Without a deadline each wait gets the full time-out again, so the limit is on silence,
        // not on the whole read. A deadline bounds the total.
        if (wait_for_more(session, fn, " Returning fewer chars than expected.", deadline_ms)) continue;
        return got;
    }
    return n > 0 ? n : 0;
}

int OS_COMM_sess_read(OS_COMM_SESSION* session, char* buffer, int n) { return read_exact(session, buffer, n, 0, true); }

int OS_COMM_sess_read_by(OS_COMM_SESSION* session, char* buffer, int n, std::int64_t deadline_ms) {
    return read_exact(session, buffer, n, deadline_ms, false);
}

int OS_COMM_sess_read_all(OS_COMM_SESSION* session, char* buffer, int size) {
    return OS_COMM_sess_read_all_by(session, buffer, size, 0);
}

// Returns after the first read that brings something and does not fill the buffer: with size 4096
// and 120 bytes waiting, the answer is 120. Zero means the peer closed, a negative number a
// failure or time-out.
int OS_COMM_sess_read_all_by(OS_COMM_SESSION* session, char* buffer, int size, std::int64_t deadline_ms) {
    static const char* const fn = "OS_COMM_sess_read_all";
    if (session == nullptr || buffer == nullptr || size <= 0) return -1;
    session->error = 0;
    if (!server_ssl_step(session, fn)) return -1;
    for (;;) {
        bool would_block = false;
        int err = 0;
        long r = read_once(session, buffer, size, &would_block, &err);
        if (r > 0) {
            if (OS_DIAG_level_wanted(4)) {
                // The frame in front of a message is its length; the message itself may carry
                // secrets and is never traced.
                char head[11] = "";
                int h = r < 10 ? static_cast<int>(r) : 10;
                // Bytes outside printable ASCII become dots so that they cannot disturb the trace.
                for (int i = 0; i < h; ++i) head[i] = buffer[i] >= 0x20 && buffer[i] < 0x7f ? buffer[i] : '.';
                OS_DIAG_TRACE(4, "%s: header - '%s'", fn, head);
                OS_DIAG_TRACE(4, "%s: message - %ld bytes", fn, r);
            }
            return static_cast<int>(r);
        }
        if (r == 0) {
            OS_DIAG_TRACE(4, "Connection closed by peer");
            return 0;
        }
        if (err == EINTR) continue;
        if (!would_block) return static_cast<int>(r);
        if (wait_for_more(session, fn, "", deadline_ms)) continue;
        return static_cast<int>(r);
    }
}

// Turns the session's time-out into a fixed point in time that several reads can share. A null
// session or one without a time-out counts as 60 seconds, so the result is never the 0 that means
// no deadline.
std::int64_t OS_COMM_sess_deadline(const OS_COMM_SESSION* session) {
    const int seconds = session != nullptr && session->timeout > 0 ? session->timeout : kDefaultTimeout;
    return now_ms() + static_cast<std::int64_t>(seconds) * 1000;
}

int OS_COMM_sess_write(OS_COMM_SESSION* session, const char* buffer, int n) {
    return OS_COMM_sess_write_two(session, buffer, n, nullptr, 0);
}

// Sends two buffers as one stream, without joining them in memory. Answers 1 when all bytes went
// out, 2 on failure and OS_COMM_WRITE_TIMEOUT when the socket stayed blocked; sent_out tells how
// far it got in each case.
int OS_COMM_sess_write_two(OS_COMM_SESSION* session, const char* first, int first_n, const char* second, int second_n,
                           int* sent_out) {
    static const char* const fn = "OS_COMM_sess_write";
    int sent = 0;
    if (sent_out != nullptr) *sent_out = 0;
    if (first_n < 0) first_n = 0;
    if (second_n < 0) second_n = 0;
    if (session == nullptr || (first == nullptr && first_n > 0) || (second == nullptr && second_n > 0)) return 2;
    // The bytes still to go: the rest of first, then second.
    const int n = first_n + second_n;
    // Its destructor copies the running count to the caller on every return below, so no exit path
    // has to remember it.
    struct Count {
        int* out;
        const int& sent;
        ~Count() {
            if (out != nullptr) *out = sent;
        }
    } count{sent_out, sent};
    if (!server_ssl_step(session, fn)) return 2;
    // Limits what one round offers to the socket, a little below its send buffer.
    const int chunk = os_comm_get_sndbuf(session->sock);
    if (chunk < 1) {
        OS_DIAG_trace("%s: Error : cannot get SNDBUF", fn);
        return 2;
    }
    const int fd = os_comm::fd_of(session->sock);
    // A connection several threads answer on takes whole buffers one at a time.
    const std::shared_ptr<std::mutex> shared = os_comm::shared_write_lock(session->sock);
    std::unique_lock<std::mutex> one_writer;
    if (shared) one_writer = std::unique_lock<std::mutex>(*shared);
    std::int64_t last_progress = now_ms();
    while (sent < n) {
        int want = n - sent < chunk ? n - sent : chunk;
        // This round's bytes: from first (and, on a plain socket, on into second), or from second.
        const char* at = sent < first_n ? first + sent : second + (sent - first_n);
        const int from_first = sent < first_n ? std::min(want, first_n - sent) : 0;
        long w;
        int err = 0;
        bool would_block = false;
        errno = 0;
        if (session->ssl_profile != nullptr) {
            // An SSL write takes one contiguous buffer, so the round ends with first; second
            // starts in the next round.
            if (from_first > 0) want = from_first;
            w = os_comm_ssl().write(session->ssl_profile, &session->sock, at, want);
            if (w == PRYN_WOULD_BLOCK) would_block = true;
        } else {
            w = from_first > 0 && want > from_first
                    ? plat::socket_send_two(fd, at, static_cast<std::size_t>(from_first), second,
                                            static_cast<std::size_t>(want - from_first))
                    : plat::socket_send(fd, at, static_cast<std::size_t>(want));
            if (w < 0) {
                err = errno;
                would_block = err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS;
                // An interrupted send moved nothing and is simply repeated, without waiting.
                if (err == EINTR) continue;
            }
        }
        if (w > 0) {
            sent += static_cast<int>(w);
            last_progress = now_ms();
            continue;
        }
        if (w < 0 && !would_block) {
            OS_DIAG_trace("%s, write error: %d (%s)", fn, err, os_comm::error_text(err).c_str());
            return 2;
        }
        // Would block, or a round that moved nothing: wait until the socket takes bytes again.
        int r = os_comm::wait_socket(session->sock, true, session->timeout);
        if (r < 0) {
            if (errno != EINTR) OS_DIAG_trace("%s: select failed (%d)", fn, errno);
            return 2;
        }
        // The socket claims to be ready but took nothing. The pause prevents a busy loop, and the
        // time since the last byte moved decides when this counts as a time-out.
        if (r > 0 && w == 0) {
            plat::clock_sleep_ms(kStallPauseMs);
            if (now_ms() - last_progress < static_cast<std::int64_t>(session->timeout) * 1000) continue;
            r = 0;
        }
        if (r == 0) {
            OS_DIAG_trace("%s: write timeout.", fn);
            return OS_COMM_WRITE_TIMEOUT;
        }
    }
    return 1;
}

int OS_COMM_sess_close(OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_sess_close";
    if (session == nullptr) return 2;
    // The SSL session is ended while the socket is still open, since the closing exchange goes
    // over it. A failure is only traced, and the close goes on.
    if (session->ssl_profile != nullptr && session->ssl_established != 0) {
        const OS_COMM_ssl_seam& ssl = os_comm_ssl();
        if (ssl.terminate(session->ssl_profile, &session->sock) != 0) {
            OS_DIAG_trace("%s: PRYN_Terminate: Unable to close session %d \n", fn,
                          ssl.session_id(session->ssl_profile, &session->sock));
        }
        session->ssl_established = 0;
    }
    int rc = 1;
    // Only server sessions own their socket. A client's belongs to the handle and stays open for
    // OS_COMM_shut.
    if (is_server_mode(session->mode)) {
        close_sock(session->sock);
        std::memset(&session->peer, 0, sizeof session->peer);
    } else if (session->mode != OS_COMM_CLIENT) {
        OS_DIAG_trace("Unknown mode : %d", session->mode);
        rc = 2;
    }
    // Such a session lies on the heap and is released here, so the caller must not touch the
    // pointer after this call.
    if (session->owned_by_thread == 1) {
        std::free(session);
        OS_DIAG_TRACE(4, "OS_COMM_sess_close -- memory for sess_id released");
    }
    return rc;
}

// Closes the handle's connected or listening sockets. Each field is reset, so a second call does
// no harm, and a null handle counts as already shut.
int OS_COMM_shut(OS_COMM_HANDLE* handle) {
    if (handle == nullptr) return 1;
    close_sock(handle->sock);
    for (SOCKET& s : handle->ipv6_socks) close_sock(s);
    handle->ipv6_count = 0;
    return 1;
}

// Reduces the stored error to four results: time-out and would-block pass through, 0 and 1 become
// 1, and anything else, a null session included, becomes 2.
int OS_COMM_sess_error(OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_sess_error";
    int e = session != nullptr ? session->error : 2;
    int rc;
    if (e == OS_COMM_TIMEOUT || e == OS_COMM_WOULD_BLOCK) {
        rc = e;
    } else if (e == 0 || e == 1) {
        rc = 1;
    } else {
        rc = 2;
    }
    OS_DIAG_TRACE(4, "%s - return %d", fn, rc);
    return rc;
}

int OS_COMM_is_connection_alive(OS_COMM_HANDLE* handle) {
    if (handle == nullptr) return 2;
    plat::PollSocket p;
    p.fd = os_comm::fd_of(handle->sock);
    // Does not wait. A quiet socket, or a poll that fails, counts as alive.
    if (plat::poll_sockets(&p, 1, 0) <= 0 || !p.ready) return 1;
    char peek[32];
    // Peeks, so waiting bytes stay for the next real read. Readable with 0 bytes means that the
    // peer closed; data or an error answers 1.
    return plat::socket_recv(p.fd, peek, sizeof peek - 1, true) == 0 ? 2 : 1;
}

// Direction 0 asks for reading and 1 for writing. The poll returns at once; 1 means ready and 2
// not ready, failed or a wrong direction.
int OS_COMM_is_socket_ready(SOCKET sock, int direction) {
    if (direction != 0 && direction != 1) {
        OS_DIAG_trace("%s: invalid socket mode", "OS_COMM_is_socket_ready");
        return 2;
    }
    plat::PollSocket p;
    p.fd = os_comm::fd_of(sock);
    p.write = direction == 1;
    return plat::poll_sockets(&p, 1, 0) > 0 && p.ready ? 1 : 2;
}

int OS_COMM_close_socket(void* record) {
    if (record == nullptr) return 2;
    SOCKET s;
    // The record must begin with a SOCKET. Copying the bytes works whatever the record's type and
    // alignment are.
    std::memcpy(&s, record, sizeof s);
    return s >= 0 && plat::socket_close(os_comm::fd_of(s)) == 0 ? 1 : 2;
}

int os_comm_get_sndbuf(SOCKET sock) {
    int size = 0;
    if (int err = plat::socket_sndbuf(os_comm::fd_of(sock), &size); err != 0) {
        OS_DIAG_trace("os_comm_get_sndbuf : getsockopt : %d (%s)", err, os_comm::error_text(err).c_str());
        return -1;
    }
    // Leaves 256 bytes of the send buffer free when it has that many: 65536 gives 65280, while 200
    // stays 200.
    return size >= 256 ? size - 256 : size;
}

void os_comm_signal_handler(int signal_number) {
    OS_DIAG_TRACE(4, "signal %d intercepted", signal_number);
    // Takes the socket and clears the record in one step, so a second signal finds nothing and
    // does not close the number again.
    SOCKET s = g_last_session_socket.exchange(OS_COMM_NO_SOCKET);
    if (s != OS_COMM_NO_SOCKET) {
        OS_DIAG_TRACE(2, "closing sess: %lld", static_cast<long long>(s));
        plat::socket_close(os_comm::fd_of(s));
    }
}

int OS_COMM_get_server_host(char* host, OS_COMM_SESSION* session) {
    if (host == nullptr || session == nullptr) return 1;
    return os_comm_get_server_host_fd(host, os_comm::fd_of(session->sock));
}
