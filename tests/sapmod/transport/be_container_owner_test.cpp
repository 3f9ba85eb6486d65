// Whose socket takes a connection to the container's port: the test's own listener, one of nobody
// (made in a child), nobody named as the container's account, a name the machine does not know,
// a holder that lets the connection go, and an address that is not this machine's.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "transport/be_container_owner.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/other_account.h"

namespace {

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

// A listener on an ephemeral port of 127.0.0.1 made by the calling process; its port, or -1.
int listen_here(int* fd) {
    *fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    socklen_t len = sizeof a;
    if (::bind(*fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(*fd, 8) != 0 ||
        ::getsockname(*fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
        return -1;
    return ntohs(a.sin_port);
}

int connect_to(const sockaddr_in& a) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

class ContainerOwner : public ::testing::Test {
protected:
    ContainerOwner() {
        BE_container_owner_reset_for_tests();
        OS_DIAG_open("PROCLOG\\owner.log", "OWNER");
        OS_DIAG_set_debug_level(1);
    }
    ~ContainerOwner() override { OS_DIAG_close(); }
    std::string trace() const { return dir.read("PROCLOG/owner.log"); }

    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
};

TEST_F(ContainerOwner, OnlyRootTheAgentsAccountOrTheNamedContainerAccountIsTheContainer) {
    struct Case {
        const char* name;
        bool nobody;            // the listener is nobody's (else the test's own)
        const char* account;    // CONTAINER_ACCOUNT; nullptr: none
        bool admitted;
        const char* said;       // part of the trace line when refused
    };
    const Case cases[] = {
        {"the agent's own listener", false, nullptr, true, nullptr},
        {"nobody's listener", true, nullptr, false,
         "held by the account 'nobody' (uid 65534), not by root, the agent's account (uid 0) or the container's "
         "account (no account is named by CONTAINER_ACCOUNT of DATA\\SAP.dat): the module sends it no request."},
        {"nobody's listener, nobody named", true, "nobody", true, nullptr},
        {"nobody's listener, another account named", true, "root", false,
         "or the container's account (CONTAINER_ACCOUNT 'root' of DATA\\SAP.dat)"},
        {"nobody's listener, an unknown name", true, "no-such-account-here", false,
         "(CONTAINER_ACCOUNT 'no-such-account-here' of DATA\\SAP.dat names no account of this machine)"},
    };
    for (const Case& c : cases) {
        if (c.nobody && ::geteuid() != 0) {
            std::printf("skipped %s: only root can listen as another account\n", c.name);
            continue;
        }
        if (c.account != nullptr) {
            cfg.set("SAP", BE_CONTAINER_ACCOUNT_KEY, c.account);
        } else {
            cfg.erase("SAP", BE_CONTAINER_ACCOUNT_KEY);
        }
        int own = -1;
        int port = -1;
        std::unique_ptr<testsupport::Child> child;
        if (c.nobody) {
            child = std::make_unique<testsupport::Child>([](testsupport::Child& ch) {
                if (!testsupport::become(testsupport::nobody())) return 10;
                int fd = -1;
                ch.write_line(std::to_string(listen_here(&fd)));
                ::pause();
                return 0;
            });
            port = std::stoi(child->read_line());
        } else {
            port = listen_here(&own);
        }
        ASSERT_GT(port, 0) << c.name;
        BE_container_owner_reset_for_tests();
        const int fd = connect_to(loopback(port));
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(BE_container_end_admitted(fd, loopback(port)), c.admitted) << c.name;
        if (c.said != nullptr) {
            EXPECT_NE(trace().find(c.said), std::string::npos) << c.name << "\n" << trace();
        }
        ::close(fd);
        if (own >= 0) ::close(own);
    }
}

// A holder that took the connection and let it go is no container; an address that is not this
// machine's is not asked about.
TEST_F(ContainerOwner, AHolderThatLetTheConnectionGoIsRefusedAndAnotherMachineIsNotAsked) {
    int own = -1;
    const int port = listen_here(&own);
    ASSERT_GT(port, 0);
    const int fd = connect_to(loopback(port));
    ::close(::accept(own, nullptr, nullptr));
    EXPECT_FALSE(BE_container_end_admitted(fd, loopback(port)));
    EXPECT_NE(trace().find("The account that holds the SAP container's port " + std::to_string(port) +
                           " of this machine cannot be told (the socket there is held by no process any more)"),
              std::string::npos)
        << trace();
    ::close(fd);
    ::close(own);

    sockaddr_in elsewhere{};
    elsewhere.sin_family = AF_INET;
    inet_pton(AF_INET, "192.0.2.1", &elsewhere.sin_addr);
    elsewhere.sin_port = htons(38180);
    EXPECT_TRUE(BE_container_end_admitted(-1, elsewhere));
}

}  // namespace
