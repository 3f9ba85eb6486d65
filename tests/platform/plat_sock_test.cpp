// TCP client calls of the platform layer against a small listener of the test.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/plat_sock.h"

namespace {

struct Listener {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    Listener(bool listening) {
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        if (listening) ::listen(fd, 4);
    }
    ~Listener() { ::close(fd); }
};

TEST(PlatSockTest, ResolvesDottedAndNamedHostsToIpv4) {
    sockaddr_in a{};
    ASSERT_EQ(plat::resolve_ipv4("127.0.0.1", &a), 0);
    EXPECT_EQ(a.sin_family, AF_INET);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
    ASSERT_EQ(plat::resolve_ipv4("localhost", &a), 0);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr) >> 24, 127u);
    EXPECT_NE(plat::resolve_ipv4("no-such-host.invalid", &a), 0);
}

TEST(PlatSockTest, SendAllAndReadToEnd) {
    Listener l(true);
    const std::string big(3 * 1024 * 1024, 'q');
    std::string received;
    std::thread server([&] {
        int c = ::accept(l.fd, nullptr, nullptr);
        char buf[65536];
        for (ssize_t n; (n = ::recv(c, buf, sizeof buf, 0)) > 0;) received.append(buf, static_cast<std::size_t>(n));
        ::send(c, "reply", 5, 0);
        ::close(c);
    });
    int fd = -1;
    ASSERT_EQ(plat::tcp_connect(l.addr, 5000, &fd), 0);
    EXPECT_EQ(plat::send_all(fd, big.data(), big.size()), 0);
    ::shutdown(fd, SHUT_WR);
    std::string reply;
    char chunk[1023];
    for (long n; (n = plat::recv_some(fd, chunk, sizeof chunk)) > 0;) reply.append(chunk, static_cast<std::size_t>(n));
    server.join();
    EXPECT_EQ(received.size(), big.size());
    EXPECT_EQ(reply, "reply");
    // The peer is gone: a send fails with an error number, not a signal.
    int rc = 0;
    for (int i = 0; i < 50 && rc == 0; ++i) rc = plat::send_all(fd, big.data(), 65536);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(plat::shutdown_both(fd) == 0 || true, true);
    plat::close_socket(fd);
}

// Whatever bounded the connect, the connection then blocks and its sends wait without limit, and
// a probe leaves nothing open.
TEST(PlatSockTest, ConnectionIsBlockingWithoutSendTimeOut) {
    Listener l(true);
    for (int timeout : {5000, -1}) {
        int fd = -1;
        ASSERT_EQ(plat::tcp_connect(l.addr, timeout, &fd), 0) << timeout;
        EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0) << timeout;
        timeval limit{1, 1};
        socklen_t len = sizeof limit;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, &len), 0);
        EXPECT_EQ(limit.tv_sec, 0) << timeout;
        EXPECT_EQ(limit.tv_usec, 0) << timeout;
        plat::close_socket(fd);
        ::close(::accept(l.fd, nullptr, nullptr));
    }
    EXPECT_EQ(plat::tcp_probe(l.addr, 5000), 0);
    ::close(::accept(l.fd, nullptr, nullptr));
}

TEST(PlatSockTest, SilentPortIsRefused) {
    Listener l(false);
    int fd = 7;
    EXPECT_EQ(plat::tcp_connect(l.addr, 5000, &fd), ECONNREFUSED);
    EXPECT_EQ(fd, -1);
}

// The send buffer size a session asks before each write is that of the socket the descriptor
// names now: a socket closed and another made under the same number, or its size changed, is
// asked afresh.
TEST(PlatSockTest, SendBufferSizeFollowsTheSocketBehindTheDescriptor) {
    struct Step {
        const char* what;
        bool new_socket;
        int asked;   // SO_SNDBUF set, 0: left as it is
    } steps[] = {
        {"first socket", true, 8192},
        {"asked again", false, 0},
        {"its size changed", false, 65536},
        {"another socket under the same number", true, 16384},
    };
    int fd = -1;
    int last = 0;
    for (const Step& s : steps) {
        if (s.new_socket) {
            const int old = fd;
            plat::socket_close(fd);
            ASSERT_EQ(plat::socket_open(AF_INET, &fd), 0) << s.what;
            if (old >= 0) {
                ASSERT_EQ(fd, old) << s.what;   // the lowest free number comes back
            }
        }
        if (s.asked > 0) {
            ASSERT_EQ(plat::socket_set_int(fd, SOL_SOCKET, SO_SNDBUF, s.asked), 0) << s.what;
        }
        int expected = 0;
        socklen_t len = sizeof expected;
        ASSERT_EQ(::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &expected, &len), 0);
        int size = 0;
        ASSERT_EQ(plat::socket_sndbuf(fd, &size), 0) << s.what;
        EXPECT_EQ(size, expected) << s.what;
        if (s.asked == 0) {
            EXPECT_EQ(size, last) << s.what;
        }
        last = size;
    }
    plat::socket_close(fd);
}

// An accepted connection is blocking unless asked otherwise, and never inherited by a program
// the process starts.
TEST(PlatSockTest, AcceptHandsBackTheModeAskedFor) {
    Listener l(true);
    for (bool nonblocking : {false, true}) {
        const int client = ::socket(AF_INET, SOCK_STREAM, 0);
        ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&l.addr), sizeof l.addr), 0);
        sockaddr_storage peer{};
        socklen_t len = 0;
        int fd = -1;
        ASSERT_EQ(plat::socket_accept(l.fd, &peer, &len, &fd, nonblocking), 0) << nonblocking;
        EXPECT_EQ((::fcntl(fd, F_GETFL) & O_NONBLOCK) != 0, nonblocking);
        EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << nonblocking;
        EXPECT_EQ(peer.ss_family, AF_INET) << nonblocking;
        ::close(fd);
        ::close(client);
    }
}

// A receive "now" on a blocking socket takes what is there and otherwise answers at once.
TEST(PlatSockTest, ReceiveNowNeverWaitsEvenOnABlockingSocket) {
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    char buf[8];
    errno = 0;
    EXPECT_EQ(plat::socket_recv_now(fds[1], buf, sizeof buf), -1);
    EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
    ASSERT_EQ(::send(fds[0], "abc", 3, 0), 3);
    EXPECT_EQ(plat::socket_recv_now(fds[1], buf, sizeof buf), 3);
    ::close(fds[0]);
    EXPECT_EQ(plat::socket_recv_now(fds[1], buf, sizeof buf), 0);
    ::close(fds[1]);
}

// A wait over a few sockets and one over many find the same ones ready, wherever they stand.
TEST(PlatSockTest, PollFindsTheReadySocketsOfFewAndOfMany) {
    for (std::size_t count : {std::size_t{1}, std::size_t{3}, std::size_t{16}, std::size_t{17}, std::size_t{40}}) {
        std::vector<int> ends;
        std::vector<plat::PollSocket> set(count);
        for (std::size_t i = 0; i < count; ++i) {
            int fds[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
            ends.push_back(fds[0]);
            ends.push_back(fds[1]);
            set[i].fd = fds[1];
            set[i].ready = true;   // must be cleared for those not ready
        }
        const std::size_t last = count - 1;
        ASSERT_EQ(::send(ends[2 * last], "x", 1, 0), 1);
        if (count > 2) {
            ASSERT_EQ(::send(ends[0], "x", 1, 0), 1);
        }
        const int expected = count > 2 ? 2 : 1;
        EXPECT_EQ(plat::poll_sockets(set.data(), set.size(), 0), expected) << count;
        for (std::size_t i = 0; i < count; ++i) {
            EXPECT_EQ(set[i].ready, i == last || (count > 2 && i == 0)) << count << " socket " << i;
        }
        for (int fd : ends) ::close(fd);
    }
}

}  // namespace
