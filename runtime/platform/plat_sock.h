// Small TCP client calls of the platform layer: IPv4 address look-up, a connect with a time
// limit, a send of a whole buffer, chunked reads and closing. Results are 0 or an error number
// (errno) unless a call says otherwise; the caller owns the descriptor. Also the address of a
// local (Unix domain) socket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace plat {

// The host as a dotted IPv4 address, else the first IPv4 address of its look-up (through the
// resolver in force). 0, or the look-up's error code.
int resolve_ipv4(const std::string& host, sockaddr_in* out);

// Opens a TCP socket and connects it to the address within timeout_ms milliseconds
// (negative: no limit). 0 with *fd set, else the error number (ETIMEDOUT when the time ran
// out) and *fd is -1.
int tcp_connect(const sockaddr_in& addr, int timeout_ms, int* fd);
// Whether a server accepts a connection within the time-out: 0, or the error as tcp_connect
// gives it. The connection is closed at once.
int tcp_probe(const sockaddr_in& addr, int timeout_ms);

// The address of the local socket at path; false when the path is empty or too long for it.
bool unix_address(const std::string& path, sockaddr_un* addr);

// Writes all len bytes (a write to a closed peer gives EPIPE, never a signal). 0, or errno.
int send_all(int fd, const char* data, std::size_t len);

// Reads at most size bytes. The count read, 0 when the peer closed, -1 with errno set.
long recv_some(int fd, char* buffer, std::size_t size);

// Shuts the connection down in both directions; 0, or errno.
int shutdown_both(int fd);
// Ends the writing side of the connection (the peer reads its end), leaving the socket open for
// reading; 0, or errno.
int shutdown_write(int fd);

// Closes the descriptor (nothing for -1).
void close_socket(int fd);

// ---- Calls of the session layer: sockets of any family, listening and accepting, the
// non-blocking switch, options, single sends and receives and one poll wait. Results are 0 or
// an error number unless a call says otherwise; the descriptors are the caller's.

// A TCP stream socket of the family (close-on-exec, blocking). 0 with *fd, else errno.
int socket_open(int family, int* fd);
// setsockopt of one int value; 0 or errno.
int socket_set_int(int fd, int level, int name, int value);
int socket_bind(int fd, const sockaddr* addr, socklen_t len);
int socket_listen(int fd, int backlog);
// Accepts one connection into *out (close-on-exec; blocking, or non-blocking from the start when
// nonblocking is set) with the peer's address.
int socket_accept(int fd, sockaddr_storage* peer, socklen_t* len, int* out, bool nonblocking = false);
// A blocking connect; 0 or errno.
int socket_connect(int fd, const sockaddr* addr, socklen_t len);
// Switches O_NONBLOCK on or off; 0 or errno.
int socket_set_nonblocking(int fd, bool on);
// The socket's send buffer size (SO_SNDBUF as the system reports it); 0 or errno.
int socket_sndbuf(int fd, int* size);
// One send (never a signal for a closed peer) / one receive (peek leaves the data queued).
// The count, or -1 with errno set; no retry on EINTR.
long socket_send(int fd, const char* data, std::size_t len);
// One send of two pieces, first then second, as one write: the count taken from their
// concatenation, or -1 with errno set; no retry on EINTR. The test settings apply as to
// socket_send (the length observed is the two pieces' sum).
long socket_send_two(int fd, const char* first, std::size_t first_len, const char* second, std::size_t second_len);
long socket_recv(int fd, char* buffer, std::size_t size, bool peek);
// One receive that never waits, whether the socket blocks or not: what is there right now, 0
// when the peer closed, or -1 with errno (EAGAIN when nothing is there yet).
long socket_recv_now(int fd, char* buffer, std::size_t size);
// One send that never waits: what the socket takes right now (a part, when it has room for no
// more), or -1 with errno (EAGAIN when it takes nothing). The test settings apply as to
// socket_send.
long socket_send_now(int fd, const char* data, std::size_t len);
// 0, or errno when closing failed (nothing for -1).
int socket_close(int fd);
// A second descriptor of the same connection into *out (close-on-exec): 0, or errno.
int socket_dup(int fd, int* out);
// What names the connection itself, the same for every descriptor of it: 0, or errno.
int socket_identity(int fd, std::uint64_t* id);

// One poll wait over sockets: each entry waits for readability (or writability when write is
// set); ready is filled. The number of ready entries, 0 when the time ran out, -1 with errno.
struct PollSocket {
    int fd = -1;
    bool write = false;
    bool ready = false;
};
int poll_sockets(PollSocket* socks, std::size_t count, int timeout_ms);

// Test settings. A failing call answers EIO (the send reports 0 bytes written instead).
struct SockTestHooks {
    std::atomic<bool> fail_accept{false};
    std::atomic<bool> fail_nonblocking{false};
    std::atomic<bool> fail_sndbuf{false};
    std::atomic<bool> send_reports_zero{false};
    std::atomic<int> fake_sndbuf{0};   // > 0: socket_sndbuf reports this size
    std::atomic<long> largest_send{0};   // the longest send asked for (observed, never changed)
    std::atomic<long> send_now_most{0};   // > 0: socket_send_now takes at most this many bytes
    std::atomic<std::uint32_t> accept_peer_v4{0};   // != 0: accept reports this IPv4 peer (host order)
};
SockTestHooks& sock_test_hooks();
void reset_sock_test_hooks();

// Test version of the poll wait: it polls with 0 and, when nothing is ready, runs idle (when
// given) and polls with 0 again; still nothing: the clock seam sleeps the asked time (a fake
// clock just moves) and the wait answers "timed out". false restores the real wait.
void set_poll_for_tests(bool fake, void (*idle)() = nullptr);

}  // namespace plat
