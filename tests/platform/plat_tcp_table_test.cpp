// The kernel's TCP tables: rows as the kernel prints them, the rows of a table file read in turn,
// and which addresses are this machine's. The owner of a socket is tested in
// plat_sock_owner_test.cpp.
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
#include <vector>

#include "runtime/platform/plat_tcp_table.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/socket_address.h"

namespace {

sockaddr_storage address(const char* ip, int port) { return testsupport::socket_address(ip, port).addr; }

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

// A table file read row by row: the heading and lines that are no row are passed over, the visit
// stops when it answers false, and a file that is not there cannot be read.
TEST(PlatTcpTable, ATableFileIsReadRowByRowUntilTheVisitStops) {
    testsupport::AgentDir dir;
    dir.write("tcp",
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
              "   0: 0100007F:1B5E 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 11 1\n"
              "   1: not a row\n"
              "   2: 0100007F:1B5F 0100007F:C350 01 00000000:00000000 00:00000000 00000000  1000 0 12 1\n"
              "   3: 0100007F:1B60 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0 0 13 1\n");
    plat::set_tcp_table_path(AF_INET, (dir.path() + "/tcp").c_str());
    std::vector<int> ports;
    EXPECT_TRUE(plat::read_tcp_table(AF_INET, [&](const plat::TcpRow& r) {
        ports.push_back(r.local.port);
        return true;
    }));
    EXPECT_EQ(ports, (std::vector<int>{0x1B5E, 0x1B5F, 0x1B60}));
    ports.clear();
    EXPECT_TRUE(plat::read_tcp_table(AF_INET, [&](const plat::TcpRow& r) {
        ports.push_back(r.local.port);
        return r.uid == 0;
    }));
    EXPECT_EQ(ports, (std::vector<int>{0x1B5E, 0x1B5F}));
    plat::set_tcp_table_path(AF_INET, (dir.path() + "/missing").c_str());
    EXPECT_FALSE(plat::read_tcp_table(AF_INET, [](const plat::TcpRow&) { return true; }));
    plat::set_tcp_table_path(AF_INET, nullptr);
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
