#include "runtime/platform/plat_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include <netdb.h>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_net.h"

namespace plat {

int resolve_ipv4(const std::string& host, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return 0;
    std::vector<NetAddr> found;
    int rc = resolver().lookup(host, AF_INET, found);
    if (rc != 0) return rc;
    for (const NetAddr& a : found) {
        if (a.family() == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
            out->sin_addr = in->sin_addr;
            return 0;
        }
    }
    return EAI_NONAME;
}

namespace {

// Moves whenever this layer makes, duplicates, changes or closes a socket: a send buffer size a
// thread kept for a descriptor holds only while it has not moved (the number may name another
// socket by then).
std::atomic<std::uint64_t> g_socket_generation{0};
void sockets_changed() { g_socket_generation.fetch_add(1, std::memory_order_relaxed); }

// Connects within the time-out: the socket, or -1 with the error. With a limit the connect
// itself waits, bounded by the socket's send time-out (when that runs out the kernel gives
// EINPROGRESS), so a server that answers at once costs no further call; a connect a signal cut
// short goes on by itself and is awaited by poll. Without a limit the socket connects
// non-blocking and poll waits.
int connect_within(const sockaddr_in& addr, int timeout_ms, int* error) {
    const bool bounded = timeout_ms > 0;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (bounded ? 0 : SOCK_NONBLOCK), 0);
    sockets_changed();
    if (s < 0) {
        *error = errno;
        return -1;
    }
    if (bounded) {
        timeval limit{timeout_ms / 1000, static_cast<suseconds_t>((timeout_ms % 1000) * 1000)};
        if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) != 0) {
            *error = errno;
            ::close(s);
            return -1;
        }
    }
    int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && bounded && errno == EINPROGRESS) {
        *error = ETIMEDOUT;
        ::close(s);
        return -1;
    }
    const bool waiting = rc != 0 && (errno == EINPROGRESS || (bounded && errno == EINTR));
    if (rc != 0 && !waiting) {
        *error = errno;
        ::close(s);
        return -1;
    }
    if (waiting) {
        pollfd p{s, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            *error = n == 0 ? ETIMEDOUT : errno;
            ::close(s);
            return -1;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            *error = err;
            ::close(s);
            return -1;
        }
    }
    return s;
}

}  // namespace

int tcp_connect(const sockaddr_in& addr, int timeout_ms, int* fd) {
    *fd = -1;
    int e = 0;
    int s = connect_within(addr, timeout_ms, &e);
    if (s < 0) return e;
    if (timeout_ms > 0) {
        // The send time-out served the connect alone: later sends wait as long as they need.
        timeval none{0, 0};
        if (::setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) != 0) {
            e = errno;
            ::close(s);
            return e;
        }
    } else if (::fcntl(s, F_SETFL, 0) != 0) {
        // The socket was made with no status flag but O_NONBLOCK: clearing them all makes it
        // blocking.
        e = errno;
        ::close(s);
        return e;
    }
    *fd = s;
    return 0;
}

int tcp_probe(const sockaddr_in& addr, int timeout_ms) {
    int e = 0;
    int s = connect_within(addr, timeout_ms, &e);
    if (s < 0) return e;
    ::close(s);
    return 0;
}

bool unix_address(const std::string& path, sockaddr_un* addr) {
    std::memset(addr, 0, sizeof *addr);
    addr->sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof addr->sun_path) return false;
    std::memcpy(addr->sun_path, path.data(), path.size());
    return true;
}

int send_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

long recv_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

int shutdown_both(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : errno; }

int shutdown_write(int fd) { return ::shutdown(fd, SHUT_WR) == 0 ? 0 : errno; }

void close_socket(int fd) {
    sockets_changed();
    if (fd >= 0) ::close(fd);
}

// ---- Session layer calls

namespace {
SockTestHooks g_hooks;
std::atomic<bool> g_fake_poll{false};
std::atomic<void (*)()> g_poll_idle{nullptr};

int poll_once(PollSocket* socks, std::size_t count, int timeout_ms) {
    // A wait is mostly over one socket or a few: their entries stay on the stack.
    constexpr std::size_t kOnStack = 16;
    pollfd near[kOnStack];
    std::vector<pollfd> far;
    pollfd* fds = near;
    if (count > kOnStack) {
        far.resize(count);
        fds = far.data();
    }
    for (std::size_t i = 0; i < count; ++i) {
        fds[i].fd = socks[i].fd;
        fds[i].events = socks[i].write ? POLLOUT : POLLIN;
        socks[i].ready = false;
    }
    int n = ::poll(fds, static_cast<nfds_t>(count), timeout_ms);
    if (n <= 0) return n;
    int ready = 0;
    for (std::size_t i = 0; i < count; ++i) {
        // An error, a hang-up or a descriptor closed meanwhile counts as ready: the next call on
        // the socket reports it (rather than a wait that runs to its end on a dead socket).
        if ((fds[i].revents & (fds[i].events | POLLERR | POLLHUP | POLLNVAL)) != 0) {
            socks[i].ready = true;
            ++ready;
        }
    }
    return ready;
}
}  // namespace

SockTestHooks& sock_test_hooks() { return g_hooks; }

void reset_sock_test_hooks() {
    g_hooks.fail_accept = false;
    g_hooks.fail_nonblocking = false;
    g_hooks.fail_sndbuf = false;
    g_hooks.send_reports_zero = false;
    g_hooks.fake_sndbuf = 0;
    g_hooks.largest_send = 0;
    g_hooks.send_now_most = 0;
    g_hooks.accept_peer_v4 = 0;
}

int socket_open(int family, int* fd) {
    *fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
    sockets_changed();
    return *fd < 0 ? errno : 0;
}

int socket_set_int(int fd, int level, int name, int value) {
    sockets_changed();
    return ::setsockopt(fd, level, name, &value, sizeof value) == 0 ? 0 : errno;
}

int socket_bind(int fd, const sockaddr* addr, socklen_t len) { return ::bind(fd, addr, len) == 0 ? 0 : errno; }

int socket_listen(int fd, int backlog) { return ::listen(fd, backlog) == 0 ? 0 : errno; }

int socket_accept(int fd, sockaddr_storage* peer, socklen_t* len, int* out, bool nonblocking) {
    *out = -1;
    if (g_hooks.fail_accept) return EIO;
    const int flags = nonblocking ? SOCK_CLOEXEC | SOCK_NONBLOCK : SOCK_CLOEXEC;
    int c;
    do {
        *len = sizeof *peer;
        c = ::accept4(fd, reinterpret_cast<sockaddr*>(peer), len, flags);
    } while (c < 0 && errno == EINTR);
    if (c < 0) return errno;
    sockets_changed();
    if (std::uint32_t fake = g_hooks.accept_peer_v4.load(); fake != 0) {
        std::memset(peer, 0, sizeof *peer);
        auto* in = reinterpret_cast<sockaddr_in*>(peer);
        in->sin_family = AF_INET;
        in->sin_addr.s_addr = htonl(fake);
        *len = sizeof *in;
    }
    *out = c;
    return 0;
}

int socket_connect(int fd, const sockaddr* addr, socklen_t len) {
    if (::connect(fd, addr, len) == 0) return 0;
    if (errno != EINTR) return errno;
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    int err = 0;
    socklen_t l = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) != 0) return errno;
    return err;
}

int socket_set_nonblocking(int fd, bool on) {
    if (g_hooks.fail_nonblocking) return EIO;
    int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return errno;
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    return ::fcntl(fd, F_SETFL, want) == 0 ? 0 : errno;
}

int socket_sndbuf(int fd, int* size) {
    if (g_hooks.fail_sndbuf) return EIO;
    // A session asks before each write: the size this thread read for the descriptor stands
    // while no socket was made, changed or closed since (it only sizes the pieces of a write).
    struct Kept {
        int fd = -1;
        std::uint64_t generation = 0;
        int size = 0;
    };
    thread_local Kept kept;
    const std::uint64_t generation = g_socket_generation.load(std::memory_order_relaxed);
    int v = 0;
    if (kept.fd == fd && kept.generation == generation) {
        v = kept.size;
    } else {
        socklen_t len = sizeof v;
        if (::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &v, &len) != 0) return errno;
        kept = Kept{fd, generation, v};
    }
    int fake = g_hooks.fake_sndbuf;
    *size = fake > 0 ? fake : v;
    return 0;
}

long socket_send(int fd, const char* data, std::size_t len) {
    for (long seen = g_hooks.largest_send.load(); static_cast<long>(len) > seen &&
                                                  !g_hooks.largest_send.compare_exchange_weak(seen, static_cast<long>(len));) {
    }
    if (g_hooks.send_reports_zero) return 0;
    return static_cast<long>(::send(fd, data, len, MSG_NOSIGNAL));
}

long socket_send_two(int fd, const char* first, std::size_t first_len, const char* second, std::size_t second_len) {
    const std::size_t len = first_len + second_len;
    for (long seen = g_hooks.largest_send.load(); static_cast<long>(len) > seen &&
                                                  !g_hooks.largest_send.compare_exchange_weak(seen, static_cast<long>(len));) {
    }
    if (g_hooks.send_reports_zero) return 0;
    iovec parts[2] = {{const_cast<char*>(first), first_len}, {const_cast<char*>(second), second_len}};
    msghdr m{};
    m.msg_iov = parts;
    m.msg_iovlen = 2;
    return static_cast<long>(::sendmsg(fd, &m, MSG_NOSIGNAL));
}

long socket_send_now(int fd, const char* data, std::size_t len) {
    for (long seen = g_hooks.largest_send.load(); static_cast<long>(len) > seen &&
                                                  !g_hooks.largest_send.compare_exchange_weak(seen, static_cast<long>(len));) {
    }
    if (g_hooks.send_reports_zero) return 0;
    if (long most = g_hooks.send_now_most.load(); most > 0) len = std::min(len, static_cast<std::size_t>(most));
    return static_cast<long>(::send(fd, data, len, MSG_NOSIGNAL | MSG_DONTWAIT));
}

long socket_recv(int fd, char* buffer, std::size_t size, bool peek) {
    return static_cast<long>(::recv(fd, buffer, size, peek ? MSG_PEEK : 0));
}

long socket_recv_now(int fd, char* buffer, std::size_t size) {
    return static_cast<long>(::recv(fd, buffer, size, MSG_DONTWAIT));
}

int socket_close(int fd) {
    if (fd < 0) return 0;
    sockets_changed();
    return ::close(fd) == 0 ? 0 : errno;
}

int socket_dup(int fd, int* out) {
    const int d = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (d < 0) return errno;
    sockets_changed();
    *out = d;
    return 0;
}

int socket_identity(int fd, std::uint64_t* id) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    *id = static_cast<std::uint64_t>(st.st_ino);
    return 0;
}

int poll_sockets(PollSocket* socks, std::size_t count, int timeout_ms) {
    if (!g_fake_poll.load()) return poll_once(socks, count, timeout_ms);
    int n = poll_once(socks, count, 0);
    if (n != 0) return n;
    if (void (*idle)() = g_poll_idle.load(); idle != nullptr) {
        idle();
        n = poll_once(socks, count, 0);
        if (n != 0) return n;
    }
    clock_sleep_ms(timeout_ms);
    return 0;
}

void set_poll_for_tests(bool fake, void (*idle)()) {
    g_poll_idle.store(fake ? idle : nullptr);
    g_fake_poll.store(fake);
}

}  // namespace plat
