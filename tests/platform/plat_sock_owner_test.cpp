// The owner of a TCP socket as the kernel's socket diagnostics give it, over real loopback
// connections: the test's own sockets (IPv4, IPv6, IPv4 from an IPv6 socket), sockets of another
// account made in a child, each reason there is no owner, a process out of descriptors, a parent
// and its forked child asking at once, and the kernel's answer read from its bytes.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/platform/plat_sock_owner.h"
#include "tests/support/child_process.h"
#include "tests/support/fresh_process.h"
#include "tests/support/other_account.h"
#include "tests/support/socket_address.h"

namespace {

using plat::PeerOwner;

sockaddr_storage owner_address(const char* ip, int port) { return testsupport::socket_address(ip, port).addr; }

socklen_t length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A listening socket on an ephemeral port of the address (fd -1 when the address cannot be
// bound, as ::1 without IPv6).
struct OwnerListener {
    int fd = -1;
    int port = 0;
    explicit OwnerListener(const char* ip) {
        sockaddr_storage a = owner_address(ip, 0);
        fd = ::socket(a.ss_family, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length(a)) != 0 || ::listen(fd, 8) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);   // the same place for both families
    }
    ~OwnerListener() {
        if (fd >= 0) ::close(fd);
    }
};

// A client socket of the family connected to ip:port; -1 on failure.
int connect_to(int family, const char* ip, int port) {
    sockaddr_storage a = owner_address(ip, port);
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

const char* text(PeerOwner o) {
    switch (o) {
        case PeerOwner::found: return "found";
        case PeerOwner::not_found: return "not_found";
        case PeerOwner::unheld: return "unheld";
        case PeerOwner::unreadable: return "unreadable";
    }
    return "?";
}

// Each end of a connection of the test's own sockets, and the listener it was made to, is the
// test's account: before the connection is accepted (its server end then waits at the listener)
// and after.
TEST(PlatSockOwner, OwnSocketsGiveTheOwnAccount) {
    struct Case {
        const char* name;
        const char* listen;
        int family;
        const char* to;
    };
    const Case cases[] = {
        {"IPv4", "127.0.0.1", AF_INET, "127.0.0.1"},
        {"IPv6", "::1", AF_INET6, "::1"},
        {"IPv4 from an IPv6 socket", "127.0.0.1", AF_INET6, "::ffff:127.0.0.1"},
    };
    const long own = static_cast<long>(::geteuid());
    for (const Case& c : cases) {
        OwnerListener l(c.listen);
        if (l.fd < 0) {
            std::printf("skipped %s: the address cannot be bound here\n", c.name);
            continue;
        }
        const int client = connect_to(c.family, c.to, l.port);
        ASSERT_GE(client, 0) << c.name;
        long uid = -1;
        EXPECT_EQ(text(plat::server_end_owner(client, &uid)), std::string("found")) << c.name << ", not accepted";
        EXPECT_EQ(uid, own) << c.name;
        const int served = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(served, 0) << c.name;
        uid = -1;
        EXPECT_EQ(text(plat::socket_peer_owner(served, &uid)), std::string("found")) << c.name;
        EXPECT_EQ(uid, own) << c.name;
        uid = -1;
        EXPECT_EQ(text(plat::server_end_owner(client, &uid)), std::string("found")) << c.name << ", accepted";
        EXPECT_EQ(uid, own) << c.name;
        uid = -1;
        EXPECT_EQ(text(plat::tcp_listener_owner(owner_address(c.listen, l.port), &uid)), std::string("found")) << c.name;
        EXPECT_EQ(uid, own) << c.name;
        ::close(served);
        ::close(client);
    }
}

// A child becomes nobody, connects to the test's listener and listens on every address of a port
// of its own, accepting one connection only when told. Its sockets are nobody's: the test's
// connection waiting at its listener already is, as the listener is.
TEST(PlatSockOwner, SocketsOfAnotherAccountGiveThatAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make sockets of another account";
    OwnerListener ours("127.0.0.1");
    ASSERT_GE(ours.fd, 0);
    const int port = ours.port;
    testsupport::Child child([port](testsupport::Child& c) {
        if (!testsupport::become(testsupport::nobody())) return 10;
        const int fd = connect_to(AF_INET, "127.0.0.1", port);
        OwnerListener theirs("0.0.0.0");
        if (fd < 0 || theirs.fd < 0) return 11;
        c.write_line(std::to_string(theirs.port));
        char byte;   // the connection is held until the test closes its end
        if (::read(fd, &byte, 1) < 0) return 12;
        return 0;
    });
    const int theirs = std::stoi(child.read_line());
    const int served = ::accept(ours.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    long uid = -1;
    EXPECT_EQ(text(plat::socket_peer_owner(served, &uid)), std::string("found"));
    EXPECT_EQ(uid, 65534);
    uid = -1;
    EXPECT_EQ(text(plat::tcp_listener_owner(owner_address("127.0.0.1", theirs), &uid)), std::string("found"));
    EXPECT_EQ(uid, 65534);
    const int client = connect_to(AF_INET, "127.0.0.1", theirs);
    ASSERT_GE(client, 0);
    uid = -1;
    EXPECT_EQ(text(plat::server_end_owner(client, &uid)), std::string("found"));
    EXPECT_EQ(uid, 65534);
    ::close(client);
    ::close(served);   // the child's read ends
    EXPECT_EQ(child.wait(), 0);
}

// Each reason a look-up finds no owner, on real sockets.
TEST(PlatSockOwner, WithoutAnOwnerTheLookUpSaysWhy) {
    struct Case {
        const char* name;
        std::function<PeerOwner(long*)> ask;
        PeerOwner expected;
        int error;   // errno after unreadable
    };
    OwnerListener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    const Case cases[] = {
        {"the peer closed its socket",
         [&](long* uid) {
             const int client = connect_to(AF_INET, "127.0.0.1", l.port);
             const int served = ::accept(l.fd, nullptr, nullptr);
             ::close(client);
             const PeerOwner o = plat::socket_peer_owner(served, uid);
             ::close(served);
             return o;
         },
         PeerOwner::unheld, 0},
        {"the server accepted the connection and let it go",
         [&](long* uid) {
             const int client = connect_to(AF_INET, "127.0.0.1", l.port);
             ::close(::accept(l.fd, nullptr, nullptr));
             const PeerOwner o = plat::server_end_owner(client, uid);
             ::close(client);
             return o;
         },
         PeerOwner::unheld, 0},
        {"no such connection",
         [](long* uid) { return plat::tcp_peer_owner(owner_address("127.0.0.1", 1), owner_address("127.0.0.1", 2), uid); },
         PeerOwner::not_found, 0},
        {"nothing listens on the port",
         [](long* uid) {
             int port = 0;
             {
                 OwnerListener gone("127.0.0.1");
                 port = gone.port;
             }
             return plat::tcp_listener_owner(owner_address("127.0.0.1", port), uid);
         },
         PeerOwner::not_found, 0},
        {"ends of two families",
         [](long* uid) { return plat::tcp_peer_owner(owner_address("127.0.0.1", 1), owner_address("::1", 2), uid); },
         PeerOwner::unreadable, EAFNOSUPPORT},
        {"a socket that is not connected",
         [](long* uid) {
             const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
             const PeerOwner o = plat::socket_peer_owner(fd, uid);
             const int err = errno;
             ::close(fd);
             errno = err;
             return o;
         },
         PeerOwner::unreadable, ENOTCONN},
    };
    for (const Case& c : cases) {
        long uid = -1;
        errno = 0;
        const PeerOwner o = c.ask(&uid);
        const int err = errno;
        EXPECT_EQ(text(o), std::string(text(c.expected))) << c.name;
        EXPECT_EQ(uid, -1) << c.name;
        if (c.expected == PeerOwner::unreadable) {
            EXPECT_EQ(err, c.error) << c.name << ": " << std::strerror(err);
        }
    }
}

// A process out of descriptors cannot open the socket the question goes through: the look-up says
// so, with the system's reason. In a process of its own, whose thread has not asked before (a
// thread keeps the socket it asks through).
TEST(PlatSockOwner, OutOfDescriptorsTheKernelCannotBeAskedAndSaysWhy) {
    if (!testsupport::in_fresh_process()) return;
    OwnerListener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    const int client = connect_to(AF_INET, "127.0.0.1", l.port);
    const int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit few = before;
    few.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> held;
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    long uid = -1;
    const PeerOwner o = plat::socket_peer_owner(served, &uid);
    const int err = errno;
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(text(o), std::string("unreadable"));
    EXPECT_EQ(err, EMFILE) << std::strerror(err);
    ::close(served);
    ::close(client);
}

// The thread keeps its question's socket; a forked child must not share it, or the answers of the
// two would reach either. Both ask many times at once and each always gets its own answer.
TEST(PlatSockOwner, AForkedChildAndItsParentAskAtOnceAndEachGetsItsAnswers) {
    OwnerListener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    const int client = connect_to(AF_INET, "127.0.0.1", l.port);
    const int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    constexpr int kAsks = 2000;
    const long own = static_cast<long>(::geteuid());
    auto ask_many = [served, own] {
        for (int i = 0; i < kAsks; ++i) {
            long uid = -1;
            if (plat::socket_peer_owner(served, &uid) != PeerOwner::found || uid != own) return i + 1;
        }
        return 0;
    };
    long uid = -1;
    ASSERT_EQ(plat::socket_peer_owner(served, &uid), PeerOwner::found);   // the parent's socket is open
    testsupport::Child child([&ask_many](testsupport::Child&) { return ask_many() == 0 ? 0 : 1; });
    EXPECT_EQ(ask_many(), 0);
    EXPECT_EQ(child.wait(), 0);
    ::close(served);
    ::close(client);
}

// The kernel's answer read from its bytes: the socket found (held or not), the kernel's errors,
// and what is no answer to the question asked.
TEST(PlatSockOwner, TheKernelsAnswerIsReadFromItsBytes) {
    constexpr std::uint32_t kSeq = 77;
    auto message = [](std::uint16_t type, std::uint32_t seq, const void* body, std::size_t size) {
        std::vector<unsigned char> out(NLMSG_ALIGN(NLMSG_LENGTH(size)), 0);
        nlmsghdr h{};
        h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_LENGTH(size));
        h.nlmsg_type = type;
        h.nlmsg_seq = seq;
        std::memcpy(out.data(), &h, sizeof h);
        std::memcpy(out.data() + NLMSG_HDRLEN, body, size);
        return out;
    };
    auto socket_of = [&](std::uint32_t seq, std::uint32_t uid, std::uint32_t inode) {
        inet_diag_msg m{};
        m.idiag_family = AF_INET;
        m.idiag_state = 1;
        m.idiag_uid = uid;
        m.idiag_inode = inode;
        return message(SOCK_DIAG_BY_FAMILY, seq, &m, sizeof m);
    };
    auto error_of = [&](std::uint32_t seq, int error) {
        nlmsgerr e{};
        e.error = error;
        return message(NLMSG_ERROR, seq, &e, sizeof e);
    };
    auto joined = [](std::vector<unsigned char> a, const std::vector<unsigned char>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    std::vector<unsigned char> cut = socket_of(kSeq, 1000, 5);
    cut.resize(cut.size() - 8);
    struct Case {
        const char* name;
        std::vector<unsigned char> bytes;
        bool read;
        PeerOwner result;
        long uid;
        int error;
    };
    const Case cases[] = {
        {"a held socket", socket_of(kSeq, 1000, 5), true, PeerOwner::found, 1000, 0},
        {"a held socket of root", socket_of(kSeq, 0, 5), true, PeerOwner::found, 0, 0},
        {"a socket no process holds", socket_of(kSeq, 0, 0), true, PeerOwner::unheld, -1, 0},
        {"no such socket", error_of(kSeq, -ENOENT), true, PeerOwner::not_found, -1, ENOENT},
        {"another error", error_of(kSeq, -EPERM), true, PeerOwner::unreadable, -1, EPERM},
        {"an acknowledgement", error_of(kSeq, 0), false, PeerOwner::not_found, -1, 0},
        {"an error number no kernel gives", error_of(kSeq, INT_MIN), false, PeerOwner::not_found, -1, 0},
        {"the answer to another question", socket_of(kSeq + 1, 1000, 5), false, PeerOwner::not_found, -1, 0},
        {"another question's answer first", joined(socket_of(kSeq - 1, 0, 9), socket_of(kSeq, 1000, 5)), true,
         PeerOwner::found, 1000, 0},
        {"a message cut short", cut, false, PeerOwner::not_found, -1, 0},
        {"an unknown kind of message", message(NLMSG_NOOP, kSeq, "", 0), false, PeerOwner::not_found, -1, 0},
        {"nothing", {}, false, PeerOwner::not_found, -1, 0},
    };
    for (const Case& c : cases) {
        plat::SockDiagAnswer a;
        ASSERT_EQ(plat::parse_sock_diag_answer(c.bytes.data(), c.bytes.size(), kSeq, &a), c.read) << c.name;
        if (!c.read) continue;
        EXPECT_EQ(text(a.result), std::string(text(c.result))) << c.name;
        EXPECT_EQ(a.uid, c.uid) << c.name;
        EXPECT_EQ(a.error, c.error) << c.name;
    }
    // A length that claims more than there is, or less than its own head, is no message.
    std::vector<unsigned char> bad = socket_of(kSeq, 1000, 5);
    nlmsghdr h;
    std::memcpy(&h, bad.data(), sizeof h);
    for (std::uint32_t len : {static_cast<std::uint32_t>(bad.size() + 4), 4u, 0u}) {
        h.nlmsg_len = len;
        std::memcpy(bad.data(), &h, sizeof h);
        plat::SockDiagAnswer a;
        EXPECT_FALSE(plat::parse_sock_diag_answer(bad.data(), bad.size(), kSeq, &a)) << len;
    }
}

}  // namespace
