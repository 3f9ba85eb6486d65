// Helpers of the session layer's tests: plain loopback sockets written here (never through the
// code under test), a resolver that answers from a list, and a fixture with an agent directory,
// configuration tables ("COMMOPT SSL=N"), a fake clock and the socket test settings reset.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_internal.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/platform/plat_net.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_sock_owner.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/socket_address.h"
#include "tests/support/trace_tap.h"

namespace commtest {

inline plat::NetAddr address(const char* ip, int port) { return testsupport::socket_address(ip, port); }

// The port a socket is bound to.
inline int port_of(int fd) {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return a.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&a)->sin6_port)
                                   : ntohs(reinterpret_cast<sockaddr_in*>(&a)->sin_port);
}

// Receives on the test's sockets give up after 10 seconds, so that a fault never hangs a test.
inline int bounded(int fd) {
    if (fd >= 0) {
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return fd;
}

// A listening socket of the test on a loopback address and an ephemeral port.
struct Listener {
    int fd = -1;
    int port = 0;
    explicit Listener(const char* ip = "127.0.0.1") {
        plat::NetAddr a = address(ip, 0);
        fd = ::socket(a.family(), SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len);
        ::listen(fd, 16);
        port = port_of(fd);
    }
    ~Listener() { close(); }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
    int accept_one() const { return bounded(::accept(fd, nullptr, nullptr)); }
    std::string port_text() const { return std::to_string(port); }
};

// A port nobody listens on (bound once, then released).
inline int closed_port() {
    Listener l;
    return l.port;
}

// A blocking client socket of the test, connected from from_ip (or any) to ip:port; -1 on failure.
inline int connect_plain(const char* ip, int port, const char* from_ip = nullptr) {
    plat::NetAddr a = address(ip, port);
    int fd = ::socket(a.family(), SOCK_STREAM, 0);
    if (from_ip != nullptr) {
        plat::NetAddr from = address(from_ip, 0);
        ::bind(fd, reinterpret_cast<sockaddr*>(&from.addr), from.len);
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) != 0) {
        ::close(fd);
        return -1;
    }
    return bounded(fd);
}

inline void send_text(int fd, const std::string& text) {
    ASSERT_EQ(::send(fd, text.data(), text.size(), MSG_NOSIGNAL), static_cast<ssize_t>(text.size()));
}

// Has the calling thread make the socket it asks the kernel about sockets' owners through, which
// it keeps for its life (runtime/platform/plat_sock_owner.h): a count of the open descriptors
// taken afterwards does not see it appear during the test.
inline void make_owner_question_socket() {
    sockaddr_storage any{};
    any.ss_family = AF_INET;
    long uid = -1;
    plat::tcp_listener_owner(any, &uid);
}

inline bool ipv6_loopback() {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd < 0) return false;
    plat::NetAddr a = address("::1", 0);
    bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a.addr), a.len) == 0;
    ::close(fd);
    return ok;
}

// Answers look-ups from a list (the port set from the service) and records what was asked.
class ListResolver : public plat::Resolver {
public:
    std::vector<std::string> ips;
    bool asked_no_host = false;
    std::string asked_host;
    int asked_flags = -1;
    int asked_family = -1;
    std::string asked_service;

    int host_name(std::string& out) override {
        out = "hostA";
        return 0;
    }
    int lookup(const std::string&, int, std::vector<plat::NetAddr>&) override { return -2; }
    int name_of(const plat::NetAddr&, bool, std::string&) override { return -2; }
    std::string error_text(int code) override { return "no such host " + std::to_string(code); }
    int lookup_hints(const char* host, const char* service, int family, int flags,
                     std::vector<plat::NetAddr>& out) override {
        asked_no_host = host == nullptr;
        asked_host = host != nullptr ? host : "";
        asked_flags = flags;
        asked_family = family;
        asked_service = service != nullptr ? service : "";
        if (ips.empty()) return -2;
        for (const std::string& ip : ips) out.push_back(address(ip.c_str(), std::atoi(service)));
        return 0;
    }
};

class CommTest : public ::testing::Test {
protected:
    CommTest() {
        params.set("CONFIG", "COMMOPT", "SSL=N");
        plat::reset_sock_test_hooks();
        os_comm::reset_process_flags_for_tests();
        handle.sock = OS_COMM_NO_SOCKET;
        for (SOCKET& s : handle.ipv6_socks) s = OS_COMM_NO_SOCKET;
    }
    ~CommTest() override {
        close_peer();
        OS_COMM_shut(&handle);
        plat::set_poll_for_tests(false);
        plat::reset_sock_test_hooks();
        plat::set_resolver(nullptr);
        os_comm_ssl_forget_profiles_for_tests();   // the SSL library starts a test's sessions made
    }

    // A client handle connected to the listener, and its session.
    void open_client(const Listener& l, int proc = OS_COMM_PROC_TRACKER) {
        std::string port = l.port_text();
        ASSERT_EQ(OS_COMM_init(OS_COMM_CLIENT, proc, "127.0.0.1", port.data(), &handle), 1);
        ASSERT_EQ(OS_COMM_sess_open(&handle, &session), 1);
        peer = l.accept_one();
        ASSERT_GE(peer, 0);
    }
    void close_peer() {
        if (peer >= 0) ::close(peer);
        peer = -1;
    }

    testsupport::TraceTap tap{4};
    testsupport::ConfigTables params{tap.dir()};
    testsupport::ScopedFakeClock clock;
    OS_COMM_HANDLE handle{};
    OS_COMM_SESSION session{};
    int peer = -1;
};

}  // namespace commtest
