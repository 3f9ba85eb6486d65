// The kernel's TCP tables: rows as the kernel prints them, the owner of a connection's other end
// over real loopback connections (own sockets, a socket of another account made in a child) and
// against table fixtures (another owner, a socket no process holds, none, no table), and which
// addresses are this machine's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/platform/plat_tcp_table.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

sockaddr_storage address(const char* ip, int port) {
    sockaddr_storage a{};
    if (std::strchr(ip, ':') != nullptr) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &s6->sin6_addr);
        s6->sin6_port = htons(static_cast<std::uint16_t>(port));
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s4->sin_addr);
        s4->sin_port = htons(static_cast<std::uint16_t>(port));
    }
    return a;
}

socklen_t length(const sockaddr_storage& a) {
    return a.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

// A listening socket of the test on an ephemeral port of the address (-1 when the address
// cannot be bound, as ::1 without IPv6).
struct TcpListener {
    int fd = -1;
    int port = 0;
    explicit TcpListener(const char* ip) {
        sockaddr_storage a = address(ip, 0);
        fd = ::socket(a.ss_family, SOCK_STREAM, 0);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), length(a)) != 0 || ::listen(fd, 4) != 0) {
            ::close(fd);
            fd = -1;
            return;
        }
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~TcpListener() {
        if (fd >= 0) ::close(fd);
    }
};

// A client socket of the family connected to ip:port; -1 on failure.
int connect_to(int family, const char* ip, int port) {
    sockaddr_storage a = address(ip, port);
    int fd = ::socket(family, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), length(a)) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(PlatTcpTable, RowsAsTheKernelPrintsThem) {
    struct Case {
        const char* name;
        int family;
        const char* line;
        bool parsed;
        int local_port = 0;
        int remote_port = 0;
        int state = 0;
        long uid = -1;
        unsigned long inode = 0;
    };
    const Case cases[] = {
        {"listening IPv4", AF_INET,
         "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 1032 1 "
         "00000000ae675558 100 0 0 10 0",
         true, 8080, 0, 0x0A, 1000, 1032},
        {"established IPv6", AF_INET6,
         "  12: 00000000000000000000000001000000:A1B2 00000000000000000000000001000000:1B5E 01 00000000:00000000 "
         "00:00000000 00000000 65534        0 77 1",
         true, 0xA1B2, 7006, 0x01, 65534, 77},
        {"time-wait without owner", AF_INET,
         "   3: 0100007F:C350 0100007F:1B5E 06 00000000:00000000 03:00000F9E 00000000     0        0 0 3",
         true, 50000, 7006, 0x06, 0, 0},
        {"heading", AF_INET,
         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode", false},
        {"IPv4 address in the IPv6 table", AF_INET6,
         "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  0 0 1 1", false},
        {"not hex", AF_INET, "   0: 0100007G:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000 0 0 1 1",
         false},
        {"cut before the owner", AF_INET, "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000", false},
        {"empty", AF_INET, "", false},
    };
    for (const Case& c : cases) {
        plat::TcpRow row;
        ASSERT_EQ(plat::parse_tcp_row(c.line, c.family, &row), c.parsed) << c.name;
        if (!c.parsed) continue;
        EXPECT_EQ(row.local.port, c.local_port) << c.name;
        EXPECT_EQ(row.remote.port, c.remote_port) << c.name;
        EXPECT_EQ(row.state, c.state) << c.name;
        EXPECT_EQ(row.uid, c.uid) << c.name;
        EXPECT_EQ(row.inode, c.inode) << c.name;
        // The address bytes come back in network order: 127.0.0.1, ::1.
        const unsigned char* a = row.local.addr;
        const bool local_host = c.family == AF_INET ? a[0] == 127 && a[1] == 0 && a[2] == 0 && a[3] == 1
                                                    : a[0] == 0 && a[14] == 0 && a[15] == 1;
        EXPECT_TRUE(local_host) << c.name;
    }
}

// Connections of this process's own sockets: over IPv4, over IPv6, and to an IPv4 address from
// an IPv6 socket (which the IPv6 table shows in mapped form).
TEST(PlatTcpTable, OwnSocketsGiveTheOwnAccount) {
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
    for (const Case& c : cases) {
        TcpListener l(c.listen);
        if (l.fd < 0) {
            std::printf("skipped %s: the address cannot be bound here\n", c.name);
            continue;
        }
        const int client = connect_to(c.family, c.to, l.port);
        ASSERT_GE(client, 0) << c.name;
        const int served = ::accept(l.fd, nullptr, nullptr);
        ASSERT_GE(served, 0) << c.name;
        long uid = -1;
        EXPECT_EQ(plat::socket_peer_owner(served, &uid), plat::PeerOwner::found) << c.name;
        EXPECT_EQ(uid, static_cast<long>(::geteuid())) << c.name;
        ::close(served);
        ::close(client);
    }
}

TEST(PlatTcpTable, ASocketOfAnotherAccountGivesThatAccount) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can make a socket of another account";
    TcpListener l("127.0.0.1");
    ASSERT_GE(l.fd, 0);
    const int port = l.port;
    // The child becomes nobody before it makes its socket, and keeps it until the test is done.
    testsupport::Child child([port](testsupport::Child& c) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) return 10;
        const int fd = connect_to(AF_INET, "127.0.0.1", port);
        if (fd < 0) return 11;
        c.write_line("connected");
        char byte;
        return ::read(fd, &byte, 1) >= 0 ? 0 : 12;
    });
    ASSERT_EQ(child.read_line(), "connected");
    const int served = ::accept(l.fd, nullptr, nullptr);
    ASSERT_GE(served, 0);
    long uid = -1;
    EXPECT_EQ(plat::socket_peer_owner(served, &uid), plat::PeerOwner::found);
    EXPECT_EQ(uid, 65534);
    ::close(served);
    EXPECT_EQ(child.wait(), 0);
}

// The look-up against table fixtures: the peer 127.0.0.1:50000 of our end 127.0.0.1:7006.
TEST(PlatTcpTable, OwnerFromTheTablesOrWhyThereIsNone) {
    struct Case {
        const char* name;
        const char* table4;   // nullptr: no such file
        const char* table6;
        plat::PeerOwner expected;
        long uid;
    };
    const char* const heading =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
    const std::string ours =
        std::string(heading) +
        "   0: 0100007F:1B5E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 11 1\n"
        "   1: 0100007F:1B5E 0100007F:C350 01 00000000:00000000 00:00000000 00000000     0 0 12 1\n";
    const std::string peer = ours + "   2: 0100007F:C350 0100007F:1B5E 01 00000000:00000000 00:00000000 00000000  "
                                    "1234 0 13 1\n";
    const std::string let_go = ours + "   2: 0100007F:C350 0100007F:1B5E 06 00000000:00000000 03:00000F9E 00000000 "
                                      "    0 0 0 3\n";
    const std::string mapped = std::string(heading) +
                               "   0: 0000000000000000FFFF00000100007F:C350 0000000000000000FFFF00000100007F:1B5E 01 "
                               "00000000:00000000 00:00000000 00000000  4321 0 14 1\n";
    const Case cases[] = {
        {"the peer's row", peer.c_str(), heading, plat::PeerOwner::found, 1234},
        {"the peer's IPv6 socket", ours.c_str(), mapped.c_str(), plat::PeerOwner::found, 4321},
        {"only our end", ours.c_str(), heading, plat::PeerOwner::not_found, -1},
        {"a socket no process holds", let_go.c_str(), heading, plat::PeerOwner::unheld, -1},
        {"no IPv6 table", ours.c_str(), nullptr, plat::PeerOwner::not_found, -1},
        {"no IPv4 table", nullptr, mapped.c_str(), plat::PeerOwner::unreadable, -1},
    };
    testsupport::AgentDir dir;
    for (const Case& c : cases) {
        const std::string p4 = dir.path() + "/tcp";
        const std::string p6 = dir.path() + "/tcp6";
        ::unlink(p4.c_str());
        ::unlink(p6.c_str());
        if (c.table4 != nullptr) dir.write("tcp", c.table4);
        if (c.table6 != nullptr) dir.write("tcp6", c.table6);
        plat::set_tcp_table_path(AF_INET, p4.c_str());
        plat::set_tcp_table_path(AF_INET6, p6.c_str());
        long uid = -1;
        EXPECT_EQ(plat::tcp_peer_owner(address("127.0.0.1", 50000), address("127.0.0.1", 7006), &uid), c.expected)
            << c.name;
        EXPECT_EQ(uid, c.uid) << c.name;
        // A peer given in mapped form is the same IPv4 peer.
        if (c.expected == plat::PeerOwner::found) {
            uid = -1;
            EXPECT_EQ(plat::tcp_peer_owner(address("::ffff:127.0.0.1", 50000), address("::ffff:127.0.0.1", 7006), &uid),
                      c.expected)
                << c.name;
            EXPECT_EQ(uid, c.uid) << c.name;
        }
    }
    plat::set_tcp_table_path(AF_INET, nullptr);
    plat::set_tcp_table_path(AF_INET6, nullptr);
}

TEST(PlatTcpTable, LoopbackAndOwnAddresses) {
    struct Case {
        const char* ip;
        bool loopback;
    };
    const Case cases[] = {
        {"127.0.0.1", true}, {"127.200.3.4", true}, {"::1", true},   {"::ffff:127.0.0.2", true},
        {"128.0.0.1", false}, {"::2", false},       {"::ffff:10.0.0.1", false}, {"192.0.2.1", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::is_loopback(address(c.ip, 1)), c.loopback) << c.ip;
        EXPECT_EQ(plat::address_origin(address(c.ip, 1)),   // no interface has them
                  c.loopback ? plat::AddressOrigin::this_machine : plat::AddressOrigin::elsewhere)
            << c.ip;
    }
    // An address of one of this machine's interfaces is its own.
    ifaddrs* list = nullptr;
    ASSERT_EQ(::getifaddrs(&list), 0);
    for (const ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_INET) continue;
        sockaddr_storage a{};
        std::memcpy(&a, i->ifa_addr, sizeof(sockaddr_in));
        if (plat::is_loopback(a)) continue;
        EXPECT_EQ(plat::address_origin(a), plat::AddressOrigin::this_machine) << i->ifa_name;
    }
    ::freeifaddrs(list);
}

// Out of descriptors, the interfaces cannot be listed: an address that is not loopback is then
// neither this machine's nor another's, and loopback is still told.
TEST(PlatTcpTable, AnAddressIsOfUnknownOriginWhenTheInterfacesCannotBeListed) {
    testsupport::Child child([](testsupport::Child&) {
        rlimit few{};
        if (::getrlimit(RLIMIT_NOFILE, &few) != 0) return 10;
        few.rlim_cur = 64;
        if (::setrlimit(RLIMIT_NOFILE, &few) != 0) return 11;
        while (::dup(0) >= 0) {
        }
        if (errno != EMFILE) return 12;
        if (plat::address_origin(address("192.0.2.1", 1)) != plat::AddressOrigin::unknown) return 1;
        if (plat::address_origin(address("127.0.0.1", 1)) != plat::AddressOrigin::this_machine) return 2;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace
