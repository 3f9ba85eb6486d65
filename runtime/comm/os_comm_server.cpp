// The server side of the session layer: listen sockets, accepting with the peer IP check (a peer
// on this machine also by the account that owns its socket, one question to the kernel), port
// tests against the system's IPv4 TCP table, and the validation of ports and free space.
#include <netinet/in.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_internal.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvlist.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_sock_owner.h"
#include "runtime/platform/plat_tcp_table.h"

namespace {

// Set once OS_FILE_register_listen_port answers anything but 1. From then on server_setup skips
// that call, until reset_server_flags clears the flag.
std::atomic<bool> g_listen_port_hook_off{false};
// default_admission swaps this to true in one atomic step, so of several threads accepting at once
// exactly one writes the warning.
std::atomic<bool> g_all_ips_warned{false};
// The scheduler server's addresses as last looked up (the admission without AUTHORIZED_QRN_IP).
std::mutex g_server_lock;
// One kept look-up of the scheduler server's hosts. The fields belong together: is_server_address
// replaces the record as a whole under g_server_lock, and numeric only answers for the hosts and
// the resolver recorded beside it.
struct ServerAddresses {
    std::string hosts;           // the host names they were looked up for
    unsigned resolver = 0;       // the resolver they came from
    std::int64_t at = 0;         // when
    // Tells a record never filled from one whose look-up found nothing. An empty result is kept as
    // well, so hosts that cannot be resolved are not asked for again at each connection.
    bool made = false;
    std::vector<std::string> numeric;
};
ServerAddresses g_server;
// The local accounts whose refusal was said (once each per process).
std::mutex g_refused_lock;
std::set<long> g_refused_accounts;

// The configured backlog, or SOMAXCONN when the parameter is missing or not a positive number.
// atoi gives 0 for text without leading digits, so "abc", "0" and "-5" all end in SOMAXCONN, while
// "64" gives 64.
int listen_backlog() {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "TCP_LISTEN_BACKLOG", value, sizeof value) != 1) return SOMAXCONN;
    int b = std::atoi(value);
    return b > 0 ? b : SOMAXCONN;
}

// Takes the slot by reference and empties it, so that a second call does nothing. A number left
// behind could be closed again after the system has given it to another socket.
void close_fd(SOCKET& s) {
    if (s != OS_COMM_NO_SOCKET) plat::socket_close(os_comm::fd_of(s));
    s = OS_COMM_NO_SOCKET;
}

// Only forgets the descriptors and closes none. The caller must have closed them or moved them
// elsewhere first, otherwise they leak.
void empty_ipv6_slots(OS_COMM_HANDLE* h) {
    for (SOCKET& s : h->ipv6_socks) s = OS_COMM_NO_SOCKET;
    h->ipv6_count = 0;
}

// Creates, sets up, binds and listens; -1 when any step failed (the socket is then closed).
int make_listen_socket(const plat::NetAddr& a, int port, int backlog) {
    int fd = -1;
    if (int err = plat::socket_open(a.family(), &fd); err != 0) {
        OS_DIAG_trace("socket failed: %d (%s)", err, os_comm::error_text(err).c_str());
        return -1;
    }
    // Without IPV6_V6ONLY an IPv6 socket on the wildcard address may also claim the port for IPv4,
    // and the separate IPv4 socket on the same port could then not be bound. A failure here is
    // traced and the set-up goes on; the bind decides.
    if (a.family() == AF_INET6) {
        if (int err = plat::socket_set_int(fd, IPPROTO_IPV6, IPV6_V6ONLY, 1); err != 0) {
            OS_DIAG_trace("setsockopt failed to set IPV6_V6ONLY, error = %d", err);
        }
    }
    // SO_REUSEADDR lets a restarted server bind while old connections of the port are still in
    // TIME_WAIT, so it has to be set before the bind. The second option is only tried when the
    // first succeeded, and err then holds the first failure.
    int err = plat::socket_set_int(fd, SOL_SOCKET, SO_REUSEADDR, 1);
    if (err == 0) err = plat::socket_set_int(fd, SOL_SOCKET, SO_KEEPALIVE, 1);
    if (err != 0) {
        OS_DIAG_trace("setsockopt failed: %d (%s)", err, os_comm::error_text(err).c_str());
        plat::socket_close(fd);
        return -1;
    }
    if (err = plat::socket_bind(fd, reinterpret_cast<const sockaddr*>(&a.addr), a.len); err != 0) {
        OS_DIAG_trace("bind to port '%d' failed: %d (%s)", port, err, os_comm::error_text(err).c_str());
        plat::socket_close(fd);
        return -1;
    }
    if (err = plat::socket_listen(fd, backlog); err != 0) {
        OS_DIAG_trace("listen failed: %d (%s)", err, os_comm::error_text(err).c_str());
        plat::socket_close(fd);
        return -1;
    }
    return fd;
}

// Accepts on the listen socket into the session and switches the new socket to non-blocking:
// 0, or the error number (the accepted socket is closed again).
int accept_into(SOCKET listen_sock, OS_COMM_SESSION* session, bool* switch_failed) {
    *switch_failed = false;
    // accept reads this length as the room in session->peer and writes back the size used, so it
    // must be set anew before each call.
    socklen_t len = sizeof session->peer;
    int fd = -1;
    if (int err = plat::socket_accept(os_comm::fd_of(listen_sock), &session->peer, &len, &fd); err != 0) {
        OS_DIAG_trace("Accept failed, error:%d (%s)", err, os_comm::error_text(err).c_str());
        return err;
    }
    if (int err = plat::socket_set_nonblocking(fd, true); err != 0) {
        OS_DIAG_trace("setting server socket to non blocking failed, error: %d (%s)", err,
                      os_comm::error_text(err).c_str());
        plat::socket_close(fd);
        *switch_failed = true;
        return err;
    }
    // Stored only after both steps succeeded, so a failed call never leaves a closed descriptor in
    // the session. session->peer may already have been overwritten by then.
    session->sock = fd;
    return 0;
}

// Last step of both accept paths. Sessions of the remote utility get 1 without the address check,
// so sender_ip and error, which that check fills in, stay as they were. For the others the result
// of the check is the result of the accept.
int after_accept(OS_COMM_SESSION* session) {
    if (session->proc == OS_COMM_PROC_REMOTE_UTILITY) return 1;
    return OS_COMM_check_IP_authorized(session);
}

// The accept path of the AR NS server mode, which has one listen socket and so needs no choice
// between families. Answers OS_COMM_TIMEOUT when no peer came within h->timeout, 2 on a failure,
// else what after_accept says.
int accept_ar_ns(OS_COMM_HANDLE* h, OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_sess_open";
    if (h->ar_ns_sock == OS_COMM_NO_SOCKET) {
        OS_DIAG_trace("%s: AR NS socket is invalid.", fn);
        return 2;
    }
    int w = os_comm::wait_socket(h->ar_ns_sock, false, h->timeout);
    if (w < 0) {
        OS_DIAG_trace("select failed, error: %d", errno);
        return 2;
    }
    if (w == 0) {
        OS_DIAG_trace("select timed out, interval: %d", h->timeout);
        return OS_COMM_TIMEOUT;
    }
    bool switch_failed = false;
    if (accept_into(h->ar_ns_sock, session, &switch_failed) != 0) {
        h->sock_to_close = h->ar_ns_sock;
        OS_COMM_shut_one(h);
        return 2;
    }
    return after_accept(session);
}

}  // namespace

namespace os_comm {
// Puts the process-wide state of this code back to what it is at start: the hook is tried again,
// the warnings are said again and the server addresses are looked up anew. The inner block
// releases the first lock before the second is taken, so the two are never held together.
void reset_server_flags() {
    g_listen_port_hook_off.store(false);
    g_all_ips_warned.store(false);
    {
        std::lock_guard<std::mutex> lock(g_server_lock);
        g_server = ServerAddresses{};
    }
    std::lock_guard<std::mutex> lock(g_refused_lock);
    g_refused_accounts.clear();
}
}  // namespace os_comm

// ---- Set-up and accepting ------------------------------------------------------------------------

int os_comm::move_busy_port(OS_COMM_HANDLE* h, char* port_text, std::size_t port_size) {
    static const char* const fn = "OS_COMM_init";
    // Three outcomes: a free port leaves the handle and the text untouched, a busy one starts the
    // search below, and anything else (out of range, table unreadable) is a failure, since
    // searching on would meet the same trouble.
    int rc = OS_COMM_is_port_free(h->port);
    if (rc == 1) return 1;
    if (rc != OS_COMM_PORT_BUSY) {
        OS_DIAG_trace("failed to check port");
        return 2;
    }
    OS_DIAG_trace("configuration port '%d' is busy. try to find free port", h->port);
    // OS_COMM_find_free_port starts from configured_port, so it must be set before that call. The
    // cast loses nothing: a port above 65535 was already turned down by OS_COMM_is_port_free.
    h->configured_port = static_cast<std::uint16_t>(h->port);
    int moved = OS_COMM_find_free_port(h);
    if (moved < 1) return 2;
    char text[16];
    int len = std::snprintf(text, sizeof text, "%d", moved);
    // len does not count the terminating zero, so a five-digit port needs port_size of at least 6.
    // The check comes before both writes, so port_text and h->port change together or not at all.
    if (static_cast<std::size_t>(len) >= port_size) {
        OS_DIAG_trace("%s: port text too small for the port %d", fn, moved);
        return 2;
    }
    std::memcpy(port_text, text, static_cast<std::size_t>(len) + 1);
    h->port = moved;
    return 1;
}

// Opens a listen socket for each usable address: at most one IPv4 socket, kept in h->sock, and up
// to OS_COMM_MAX_IPV6_SOCKS IPv6 sockets in the slots. An address that fails is skipped, and one
// working socket is enough for success. The handle's socket fields must be empty on entry, since a
// filled h->sock counts as IPv4 already bound.
int os_comm::server_setup(OS_COMM_HANDLE* h, const std::vector<plat::NetAddr>& addrs, const char* host,
                          const char* port_text) {
    static const char* const fn = "OS_COMM_init";
    if (h->mode == OS_COMM_SERVER) OS_DIAG_TRACE(4, "%s: in server mode", fn);
    if (h->mode == OS_COMM_SERVER_FIND_PORT) OS_DIAG_TRACE(4, "%s: in server find port mode", fn);
    if (h->mode == OS_COMM_AR_NS_SERVER) OS_DIAG_TRACE(4, "%s: in AR NS server mode", fn);
    if (!g_listen_port_hook_off.load() && OS_FILE_register_listen_port(h->port) != 1) {
        g_listen_port_hook_off.store(true);
    }
    const bool localhost = host != nullptr && std::strcmp(host, "localhost") == 0;
    const int backlog = listen_backlog();
    for (const plat::NetAddr& a : addrs) {
        std::string ip;
        if (!os_comm::numeric_address(a.addr, ip)) ip = "<Unknown>";
        OS_DIAG_TRACE(4, "%s: Server mode - trying to start server on address %s and port %s", fn, ip.c_str(),
                      port_text);
        if (a.family() == AF_INET && h->sock != OS_COMM_NO_SOCKET) {
            OS_DIAG_TRACE(4, "%s: Socket is already bound for IPV4, skip to next address", fn);
            continue;
        }
        // For "localhost" a single IPv6 socket is enough. The step after the loop relies on this,
        // because it moves only slot 0 into h->sock.
        if (a.family() == AF_INET6 && localhost && h->ipv6_count > 0) {
            OS_DIAG_TRACE(4, "%s: localhost - Socket is already bound for IPV6, skip to next address", fn);
            continue;
        }
        if (a.family() != AF_INET && a.family() != AF_INET6) {
            OS_DIAG_trace("%s: Server mode - Unexpected address family %d", fn, a.family());
            continue;
        }
        int fd = make_listen_socket(a, h->port, backlog);
        // The reason was already traced in make_listen_socket. The next address may still work,
        // for instance when the machine has no IPv6.
        if (fd < 0) continue;
        if (a.family() == AF_INET) {
            h->sock = fd;
            OS_DIAG_TRACE(4, "%s: IPv4 socket %d created", fn, fd);
            if (localhost) {
                for (SOCKET& s : h->ipv6_socks) {
                    if (s == OS_COMM_NO_SOCKET) continue;
                    OS_DIAG_TRACE(4, "%s: localhost - IPv4 socket %d was found closing IPV6 socket %lld", fn, fd,
                                  static_cast<long long>(s));
                    close_fd(s);
                }
                empty_ipv6_slots(h);
                break;
            }
            continue;
        }
        // Checked before the slot is written, as ipv6_count is the index of the next free slot.
        // The socket already listens at this point, so it has to be closed. The loop goes on
        // because an IPv4 address may still follow.
        if (h->ipv6_count >= OS_COMM_MAX_IPV6_SOCKS) {
            OS_DIAG_trace("%s: Server mode - reached maximum num of listening sockets %d", fn, OS_COMM_MAX_IPV6_SOCKS);
            plat::socket_close(fd);
            continue;
        }
        h->ipv6_socks[h->ipv6_count++] = fd;
        OS_DIAG_TRACE(4, "%s: IPv6 socket %d created", fn, fd);
    }
    if (h->sock == OS_COMM_NO_SOCKET && h->ipv6_count == 0) {
        OS_DIAG_trace("%s: Unable to setup TCP server for host '%s', port '%s'", fn, host != nullptr ? host : "*ANY",
                      port_text);
        return 2;
    }
    // Only IPv6 worked for "localhost": its socket moves into h->sock, so that a localhost server
    // has its one socket there in either case. The slots are emptied without closing, otherwise
    // the same descriptor would be held twice.
    if (localhost && h->sock == OS_COMM_NO_SOCKET) {
        h->sock = h->ipv6_socks[0];
        empty_ipv6_slots(h);
    }
    // Acts as if IPv6 had been served last, so the first server_accept with several sockets ready
    // takes h->sock.
    h->last_family = 6;
    return 1;
}

// Waits on all listen sockets of the handle and accepts one connection per call. When both
// families have peers waiting, last_family makes them take turns. Returns OS_COMM_TIMEOUT when
// nobody came, CM_SOCK_CLOSE when the accept failed, 2 on other failures, else the result of
// after_accept.
int os_comm::server_accept(OS_COMM_HANDLE* h, OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_sess_open";
    if (h->mode == OS_COMM_AR_NS_SERVER) return accept_ar_ns(h, session);

    // One entry per listen socket: the IPv4 socket first, then the IPv6 slots.
    plat::PollSocket set[1 + OS_COMM_MAX_IPV6_SOCKS];
    // Runs parallel to set: the same index names the same listen socket in both, which is how a
    // ready entry is turned back into the handle's socket below.
    SOCKET socks[1 + OS_COMM_MAX_IPV6_SOCKS];
    std::size_t count = 0;
    if (h->sock != OS_COMM_NO_SOCKET) {
        socks[count] = h->sock;
        set[count++].fd = os_comm::fd_of(h->sock);
    }
    for (SOCKET s : h->ipv6_socks) {
        if (s == OS_COMM_NO_SOCKET) continue;
        socks[count] = s;
        set[count++].fd = os_comm::fd_of(s);
    }
    // The handle's timeout is multiplied for the poll's finer unit: 5 becomes 5000.
    int n = plat::poll_sockets(set, count, h->timeout * 1000);
    if (n < 0) {
        OS_DIAG_trace("select failed, error: %d", errno);
        return 2;
    }
    if (n == 0) {
        OS_DIAG_trace("select timed out, interval: %d", h->timeout);
        return OS_COMM_TIMEOUT;
    }
    // Entry 0 of the set belongs to h->sock only when that socket exists; otherwise it is the
    // first IPv6 socket. Testing v4_first before set[0] keeps the two apart.
    const bool v4_first = h->sock != OS_COMM_NO_SOCKET;
    const bool v4_ready = v4_first && set[0].ready;
    SOCKET chosen = OS_COMM_NO_SOCKET;
    // Taking turns keeps a busy family from starving the other. With both ready and last_family 6,
    // h->sock is taken and last_family becomes 4; the next call with both ready goes to the else
    // branch, takes an IPv6 socket and sets 6 again.
    if (h->last_family == 6 && v4_ready) {
        chosen = h->sock;
        h->last_family = 4;
        OS_DIAG_TRACE(4, "%s: IPv4 listen socket is ready", fn);
    } else {
        // Starts behind the h->sock entry, if there is one. Among several ready IPv6 sockets the
        // lowest slot wins.
        for (std::size_t i = v4_first ? 1 : 0; i < count; ++i) {
            if (!set[i].ready) continue;
            chosen = socks[i];
            h->last_family = 6;
            OS_DIAG_TRACE(4, "%s: IPv6 listen socket is ready", fn);
            break;
        }
        // h->sock was served last, but no IPv6 peer is waiting, so it is served again. last_family
        // stays 4, which gives IPv6 the next turn.
        if (chosen == OS_COMM_NO_SOCKET && h->last_family == 4 && v4_ready) chosen = h->sock;
    }
    if (chosen == OS_COMM_NO_SOCKET) {
        OS_DIAG_trace("%s: Server mode: Neither IPv4 nor IPv6 listen sockets found in read set", fn);
        return 2;
    }
    bool switch_failed = false;
    // A failed accept or a failed switch to non-blocking shuts the handle, not just this
    // connection. The caller learns of it by CM_SOCK_CLOSE, which differs from the plain 2 of a
    // failed wait.
    if (accept_into(chosen, session, &switch_failed) != 0) {
        OS_COMM_shut(h);
        return CM_SOCK_CLOSE;
    }
    return after_accept(session);
}

// Closes the one socket named by h->sock_to_close and empties the field that held it, so the
// caller sets sock_to_close first. Returns 2 when nothing is named. An emptied IPv6 slot may leave
// a hole in the array; server_accept skips such slots.
int OS_COMM_shut_one(OS_COMM_HANDLE* h) {
    if (h == nullptr || h->sock_to_close == OS_COMM_NO_SOCKET) return 2;
    plat::socket_close(os_comm::fd_of(h->sock_to_close));
    if (h->sock == h->sock_to_close) {
        h->sock = OS_COMM_NO_SOCKET;
    } else {
        for (SOCKET& s : h->ipv6_socks) {
            if (s == h->sock_to_close) s = OS_COMM_NO_SOCKET;
        }
    }
    h->sock_to_close = OS_COMM_NO_SOCKET;
    return 1;
}

// ---- Ports -------------------------------------------------------------------------------------

void OS_COMM_set_tcp_table_path(const char* path) { plat::set_tcp_table_path(AF_INET, path); }

// 1 when no socket listens on the port, OS_COMM_PORT_BUSY when one does, 2 when the port is
// outside 1024 to 65535 or the table cannot be read. The answer is only a snapshot: another
// process can take the port before it is bound, so the bind still has to be checked.
int OS_COMM_is_port_free(int port) {
    static const char* const fn = "OS_COMM_is_port_free";
    if (port < 1024 || port > 65535) {
        OS_DIAG_trace("%s: Port %d out of range", fn, port);
        return 2;
    }
    bool busy = false;
    if (!plat::read_tcp_table(AF_INET, [&](const plat::TcpRow& r) {
            // Each row overwrites busy, so the walk has to stop at the first match; a later row
            // would set it back to false. Only listening rows count: an established connection on
            // the same local port does not make it busy.
            busy = r.local.port == port && r.state == plat::kTcpListen;
            return !busy;
        })) {
        OS_DIAG_trace("%s: Failed to snapshot TCP endpoints", fn);
        return 2;
    }
    return busy ? OS_COMM_PORT_BUSY : 1;
}

// Returns the first free port from configured_port + 128 upwards, or -1. It does not change the
// handle; move_busy_port stores the result.
int OS_COMM_find_free_port(OS_COMM_HANDLE* h) {
    static const char* const fn = "OS_COMM_find_free_port";
    if (h == nullptr) return -1;
    OS_DIAG_TRACE(4, "%s: Initial port %d.", fn, h->configured_port);
    // The loop needs no upper bound of its own: at 65536 OS_COMM_is_port_free answers 2, which
    // ends it with -1. A configured port of 7005 is first tried as 7133, while 65500 would start
    // at 65628 and fail at once.
    for (int port = h->configured_port + 128;; ++port) {
        int rc = OS_COMM_is_port_free(port);
        if (rc == 1) {
            OS_DIAG_TRACE(4, "%s: found free port %d.", fn, port);
            return port;
        }
        if (rc != OS_COMM_PORT_BUSY) return -1;
        OS_DIAG_TRACE(4, "%s: port %d is busy", fn, port);
    }
}

// ---- IP authorisation ----------------------------------------------------------------------------

namespace {

// A look-up of the server hosts serves the checks of this long; each accepted connection would
// otherwise wait for the name service.
constexpr std::int64_t kServerAddressesKept = 300;

bool config_value(const char* key, char* value, std::size_t size) {
    return GM_PARAM_get_sized(OS_PROC_config_file(), key, value, size) == 1;
}

}  // namespace

// Joins the hosts of QRNSHOST and QRNPERMHOSTS into one list separated by '|', trimmed and without
// duplicates. "alpha| beta" and "BETA|gamma" give "alpha|beta|gamma": host names are compared
// without regard to case and the first spelling stays. Empty when neither parameter names a host.
std::string os_comm::server_hosts() {
    std::vector<std::string> names;
    auto add = [&names](const std::string& text) {
        // The position moves one past each bar, so the last piece sets it to size + 1 and ends the
        // loop. Empty pieces, as in "a||b" or after a trailing bar, are dropped below.
        for (std::size_t at = 0; at <= text.size();) {
            std::size_t bar = text.find('|', at);
            if (bar == std::string::npos) bar = text.size();
            const std::string host = GM_STR_trimmed(std::string_view(text).substr(at, bar - at));
            at = bar + 1;
            if (host.empty()) continue;
            bool known = false;
            for (const std::string& n : names) known = known || strcasecmp(n.c_str(), host.c_str()) == 0;
            if (!known) names.push_back(host);
        }
    };
    char value[GM_PARAM_GET_SIZE] = "";
    if (config_value("QRNSHOST", value, sizeof value)) add(value);
    value[0] = '\0';
    if (config_value("QRNPERMHOSTS", value, sizeof value)) add(value);
    std::string hosts;
    for (const std::string& n : names) hosts += hosts.empty() ? n : "|" + n;
    return hosts;
}

namespace {

// True when the address is one of the server hosts'; their look-up is kept for a while.
bool is_server_address(const std::string& hosts, const char* ip) {
    std::int64_t now = 0;
    GM_TIME_now(&now);
    // Held during the look-up too, so threads that check at the same moment wait for one look-up
    // instead of each starting its own. The price is that they also wait when the name service is
    // slow.
    std::lock_guard<std::mutex> lock(g_server_lock);
    // The record is renewed when the configured hosts or the resolver changed, or when it is too
    // old: made at 1000, it serves up to 1299 and is renewed at 1300. The test for a time before
    // the record's own covers a clock that was set back, which would otherwise keep the record
    // alive too long.
    if (!g_server.made || g_server.hosts != hosts || g_server.resolver != plat::resolver_installs() ||
        now - g_server.at >= kServerAddressesKept || now < g_server.at) {
        g_server = ServerAddresses{hosts, plat::resolver_installs(), now, true, {}};
        for (std::size_t at = 0; at < hosts.size();) {
            std::size_t bar = hosts.find('|', at);
            if (bar == std::string::npos) bar = hosts.size();
            const std::string host = hosts.substr(at, bar - at);
            at = bar + 1;
            std::vector<plat::NetAddr> found;
            if (int err = plat::resolver().lookup(host, AF_UNSPEC, found); err != 0) {
                OS_DIAG_TRACE(2, "%s: the server host '%s' cannot be looked up: %d", "OS_COMM_is_IP_authorized",
                              host.c_str(), err);
                // One unknown host does not spoil the others. The record counts as made all the
                // same, so this host is tried again only at the next renewal.
                continue;
            }
            for (const plat::NetAddr& a : found) {
                std::string text;
                if (os_comm::numeric_address(a.addr, text)) g_server.numeric.push_back(text);
            }
        }
    }
    for (const std::string& n : g_server.numeric) {
        if (strcasecmp(n.c_str(), ip) == 0) return true;
    }
    return false;
}

// Without a list only the local host and the scheduler server get in: the agent runs what it is
// ordered as an administrator.
int default_admission(const char* fn, const char* ip) {
    const std::string hosts = os_comm::server_hosts();
    if (!g_all_ips_warned.exchange(true)) {
        // Said once per process, whatever the debug level, and in the daily log.
        char text[GM_PARAM_GET_SIZE + 256];
        std::snprintf(text, sizeof text,
                      "AUTHORIZED_QRN_IP doesn't exist or empty in CONFIG. Only the local host and the scheduler "
                      "server hosts '%.2000s' will be authorized.",
                      hosts.c_str());
        OS_DIAG_trace("%s: %s", fn, text);
        GM_LOG_write_msg("0009", text);
    }
    if (std::strcmp(ip, "::1") == 0) {
        OS_DIAG_TRACE(4, "%s: The IP: %s is automatically approved.", fn, ip);
        return 1;
    }
    if (!hosts.empty() && is_server_address(hosts, ip)) {
        OS_DIAG_TRACE(4, "%s: The IP: %s is an address of the scheduler server hosts '%s'.", fn, ip, hosts.c_str());
        return 1;
    }
    OS_DIAG_TRACE(4, "%s: The IP: %s is neither the local host nor a scheduler server host.", fn, ip);
    return OS_COMM_NOT_AUTHORIZED;
}

}  // namespace

namespace {

// Walks the entries of AUTHORIZED_QRN_IP until match answers true: 1 when one did, 44 when none
// did, 0 when there is no list (missing or blank), 2 when it could not be built.
int walk_authorized_list(const char* fn, const std::function<bool(const char*)>& match) {
    char list_text[GM_PARAM_GET_SIZE] = "";
    // A list of blanks counts as no list and gives 0. The caller depends on the difference from
    // OS_COMM_NOT_AUTHORIZED: 0 leads to the default admission, the other to a refusal.
    if (!config_value("AUTHORIZED_QRN_IP", list_text, sizeof list_text) || GM_STR_trimmed(list_text).empty()) {
        return 0;
    }
    ULVLIST_handle_typ list{};
    int rc = GM_PARAM_load_valuelist(&list, list_text, "|");
    if (rc != 1) {
        OS_DIAG_trace("%s: Fail to load listvalue to list. Program error.", fn);
        GM_PARAM_list_clear(&list);
        return rc;
    }
    int result = OS_COMM_NOT_AUTHORIZED;
    GM_PARAM_list_reset(&list);
    char* key = nullptr;
    char* value = nullptr;
    // The list is cleared before the return, so match must not keep the key it is given.
    while (GM_PARAM_list_next(&list, &key, &value) == 1) {
        if (key != nullptr && match(key)) {
            result = 1;
            break;
        }
    }
    GM_PARAM_list_clear(&list);
    return result;
}

// Says once per account and process, in the trace and in the daily log, that the account's
// connections from this machine are refused.
void say_account_refused(const char* fn, long uid) {
    {
        // The insert both tests and records the account in one step under the lock. The block ends
        // the lock before the name look-up and the log writes, so these do not hold up other
        // threads.
        std::lock_guard<std::mutex> lock(g_refused_lock);
        if (!g_refused_accounts.insert(uid).second) return;
    }
    std::string name;
    if (!plat::user_name_of(uid, &name)) name = "<unknown>";
    char text[512];
    std::snprintf(text, sizeof text,
                  "Connections from this machine by the account '%.200s' (uid %ld) are refused: only root and the "
                  "agent's own account (uid %ld) may send requests from this machine.",
                  name.c_str(), uid, plat::effective_uid());
    OS_DIAG_trace("%s: %s", fn, text);
    GM_LOG_write_msg("0009", text);
}

// A peer on this machine gets in only from a socket of root or of the agent's own account: any
// other account of the machine could otherwise pass for the scheduler server and have the agent,
// which runs as an administrator, change its tables and load and run what it names. A listed
// address does not let it in (127.0.0.1 is every local account's address); an entry "*", which
// lets everybody in, does. A peer that cannot be told from one of this machine is refused too.
// The owner is one exact question to the kernel, answered in microseconds whatever the number of
// the machine's connections, so it is asked on the accepting thread itself: handing the
// connection to another thread to ask it would cost more than the question (bench/sock_owner_bench).
// true when the peer is refused for it.
bool local_account_refused(const char* fn, OS_COMM_SESSION* session) {
    const plat::AddressOrigin origin = plat::address_origin(session->peer);
    // Copied at once, because the walk through the list below may change errno before the message
    // is written.
    const int listing_error = errno;   // why the interfaces could not be listed, if they could not
    if (origin == plat::AddressOrigin::elsewhere) return false;
    // Asked before the unknown origin is refused, so an entry "*" also admits peers whose origin
    // cannot be told, and spares the question about the owner.
    if (walk_authorized_list(fn, [](const char* entry) { return std::strcmp(entry, "*") == 0; }) == 1) return false;
    if (origin == plat::AddressOrigin::unknown) {
        OS_DIAG_trace("%s: The IP: %s cannot be told from an address of this machine (its interfaces cannot be "
                      "listed: %s): refused.",
                      fn, session->sender_ip, std::strerror(listing_error));
        return true;
    }
    long uid = -1;
    std::string why;
    // A found owner decides at once in either direction. The other three answers only set the
    // reason and meet at the common refusal below, so an owner that cannot be told never lets the
    // peer in.
    switch (plat::socket_peer_owner(os_comm::fd_of(session->sock), &uid)) {
        case plat::PeerOwner::found:
            if (uid == 0 || uid == plat::effective_uid()) {
                OS_DIAG_TRACE(4, "%s: The IP: %s is a socket of the account %ld on this machine.", fn,
                              session->sender_ip, uid);
                return false;
            }
            OS_DIAG_TRACE(4, "%s: The IP: %s is a socket of the account %ld, neither root's nor the agent's.", fn,
                          session->sender_ip, uid);
            say_account_refused(fn, uid);
            return true;
        case plat::PeerOwner::not_found:
            why = "its socket is in none of the system's TCP tables";
            break;
        case plat::PeerOwner::unheld:
            why = "its socket is held by no process any more";
            break;
        case plat::PeerOwner::unreadable:
            why = std::string("the system's TCP tables cannot be read: ") + std::strerror(errno);
            break;
    }
    OS_DIAG_trace("%s: The IP: %s is an address of this machine and the account of its socket cannot be told (%s): "
                  "refused.",
                  fn, session->sender_ip, why.c_str());
    return true;
}

}  // namespace

int OS_COMM_is_IP_authorized(const char* address) {
    static const char* const fn = "OS_COMM_is_IP_authorized";
    const char* ip = address != nullptr ? address : "";
    if (std::strcmp(ip, "127.0.0.1") == 0) {
        OS_DIAG_TRACE(4, "%s: The IP: %s is automatically approved.", fn, ip);
        return 1;
    }
    const int rc = walk_authorized_list(fn, [ip](const char* entry) {
        OS_DIAG_TRACE(4, "%s: The IP: %s is in the AUTHORIZED_QRN_IP list.", fn, entry);
        // The entries come upper-cased: IPv6 text is compared without regard to case. An entry
        // "*" lets everybody in.
        return std::strcmp(entry, "*") == 0 || strcasecmp(entry, ip) == 0;
    });
    if (rc == 0) return default_admission(fn, ip);
    if (rc == 1) OS_DIAG_TRACE(4, "%s: The IP: %s was found in the AUTHORIZED_QRN_IP list.", fn, ip);
    if (rc == OS_COMM_NOT_AUTHORIZED) {
        OS_DIAG_TRACE(4, "%s: The IP: %s was not found in the AUTHORIZED_QRN_IP list.", fn, ip);
    }
    return rc;
}

// Checks the peer of an accepted session and leaves the result both as return value and in
// session->error. session->peer and session->sock must be set, as accept_into does.
int OS_COMM_check_IP_authorized(OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_check_IP_authorized";
    if (session == nullptr) return 2;
    std::string ip;
    if (!os_comm::numeric_address(session->peer, ip)) ip = "*unknown host*";
    // Filled in before the checks, because their traces and the address comparison read it. An
    // address without numeric text becomes "*unknown host*", which equals no numeric entry.
    std::snprintf(session->sender_ip, sizeof session->sender_ip, "%s", ip.c_str());
    OS_DIAG_TRACE(4, "%s: The sender IP: %s was saved in the session.sender_ip.", fn, session->sender_ip);
    const int rc =
        local_account_refused(fn, session) ? OS_COMM_NOT_AUTHORIZED : OS_COMM_is_IP_authorized(session->sender_ip);
    if (rc == OS_COMM_NOT_AUTHORIZED) OS_DIAG_trace("%s: The IP: %s is not authorized.", fn, session->sender_ip);
    session->error = rc;
    OS_DIAG_TRACE(4, "%s: The error code: %d was saved in the session.error.", fn, rc);
    return rc;
}

// ---- Validation ----------------------------------------------------------------------------------

int OS_COMM_validate(const char* validation, const char* name, const char* value, char* error_text,
                     std::size_t error_size, char* message_code) {
    static const char* const kParamText = "Failed to set Quarnel/Agent configuration parameter";
    const char* n = name != nullptr ? name : "";
    const char* v = value != nullptr ? value : "";
    // message_code may be null; otherwise it must have room for OS_COMM_MSG_CODE_SIZE bytes, as
    // its size is not passed in.
    auto fail = [&](const char* code) {
        if (message_code != nullptr) std::snprintf(message_code, OS_COMM_MSG_CODE_SIZE, "%s", code);
    };
    // The port check needs validation 11 and one of these two names. The free space check below
    // goes by the name alone.
    if (validation != nullptr && std::atoi(validation) == 11 &&
        (std::strcmp(n, "TRACKER_EVENT_PORT") == 0 || std::strcmp(n, "AGCMNDATA") == 0)) {
        // Text without leading digits becomes port 0, which is out of range and gives 2. A busy
        // port returns OS_COMM_PORT_BUSY, so the caller can tell the two apart although text and
        // code are the same.
        int rc = OS_COMM_is_port_free(std::atoi(v));
        if (rc == 1) return 1;
        if (error_text != nullptr && error_size > 0) {
            std::snprintf(error_text, error_size, "%s. Verify that the port: %s is free.", kParamText, v);
        }
        fail("AGT7906");
        return rc;
    }
    if (std::strcmp(n, "MIN_FREE_SPACE") == 0) {
        char dir[GM_PARAM_GET_SIZE] = "";
        plat::DiskSpace space;
        // The order counts: the directory is only asked for its space when the parameter was read
        // and is not empty.
        if (GM_PARAM_get_sized("CONFIG", "AGENT_DIR", dir, sizeof dir) != 1 || dir[0] == '\0' ||
            !plat::disk_space(plat::os_path(dir), &space)) {
            if (error_text != nullptr && error_size > 0) {
                std::snprintf(error_text, error_size, "%s. Unable to obtain free disk space amount for validation.",
                              kParamText);
            }
            fail("AGT7907");
            return 2;
        }
        const std::int64_t free_mb = space.available / 1048576;
        const std::int64_t wanted = static_cast<std::int64_t>(std::atoll(v)) * 1048576;
        // Compared in bytes and strictly, while the messages show whole megabytes rounded down.
        // For "10" the limit is 10485760 bytes: exactly that much free is refused and one byte
        // more passes, though both are shown as 10 MB.
        if (wanted < space.available) {
            OS_DIAG_TRACE(4, "Free disk space is %" PRId64 " MB which is greater than the %s MB requested.", free_mb, v);
            return 1;
        }
        if (error_text != nullptr && error_size > 0) {
            std::snprintf(error_text, error_size, "%s. Free disk space is %" PRId64 " MB which is lower than the %s MB requested.",
                          kParamText, free_mb, v);
        }
        fail("AGT7907");
        return 2;
    }
    // A parameter without a rule above is accepted as it is, and neither the error text nor the
    // message code is touched.
    return 1;
}
