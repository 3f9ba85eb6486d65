// Server handles over real loopback sockets: listen sockets by address walk, alternating accepts,
// the port move against a TCP table fixture, failing accepts, the peer IP check (a local peer
// also by its socket's account) and validation.
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_launch.h"
#include "tests/comm/comm_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/fresh_process.h"
#include "tests/support/other_account.h"

namespace {

using commtest::CommTest;
using commtest::Listener;

// Family of the address the session's peer has.
int peer_family(const OS_COMM_SESSION& s) { return s.peer.ss_family == AF_INET6 ? 6 : 4; }

// Fixture for tests that open listen sockets through the shared handle. Where a test initialises
// the handle several times, it closes the sockets of one round before the next.
class CommServer : public CommTest {
protected:
    // A server handle on host with an ephemeral port (mode 0 unless said).
    int init_server(const char* host, int mode = OS_COMM_SERVER, int proc = OS_COMM_PROC_LISTENER) {
        // Port 0 lets the kernel choose a free port, so tests read the real one back from the
        // socket with port_of. The text lives in a local string because the call takes a writable
        // buffer.
        std::string port = "0";
        return OS_COMM_init(mode, proc, host, port.data(), &handle, 8);
    }
    // A /proc/net/tcp-shaped fixture with the given rows ("port state" pairs) put in force.
    void tcp_table(const std::vector<std::pair<int, const char*>>& rows) {
        std::string text =
            "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
        int n = 0;
        for (const auto& [port, state] : rows) {
            char line[200];
            std::snprintf(line, sizeof line,
                          "  %2d: 0100007F:%04X 00000000:0000 %s 00000000:00000000 00:00000000 00000000  1000 0 1 1\n",
                          n++, port, state);
            text += line;
        }
        tap.dir().write("tcp_table", text);
        OS_COMM_set_tcp_table_path((tap.dir().path() + "/tcp_table").c_str());
    }
    // The table path outlives the fixture, so it is taken back here; otherwise a later test would
    // read the rows of this one.
    ~CommServer() override { OS_COMM_set_tcp_table_path(nullptr); }
};

TEST_F(CommServer, LocalhostWithBothLoopbacksKeepsTheIpv4SocketOnly) {
    if (!commtest::ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    commtest::ListResolver res;
    // IPv6 comes first in the list, so keeping the IPv4 socket cannot be a matter of taking the
    // first address.
    res.ips = {"::1", "127.0.0.1"};
    plat::set_resolver(&res);
    ASSERT_EQ(init_server("127.0.0.1"), 1);
    EXPECT_EQ(res.asked_host, "localhost");
    EXPECT_EQ(res.asked_flags, AI_ADDRCONFIG);
    EXPECT_NE(handle.sock, OS_COMM_NO_SOCKET);
    EXPECT_EQ(handle.ipv6_count, 0);
    EXPECT_EQ(handle.ipv6_socks[0], OS_COMM_NO_SOCKET);
    // The family counted as served last. Starting from 6 fits the alternation in the next test,
    // where the first accept takes an IPv4 peer.
    EXPECT_EQ(handle.last_family, 6);
    EXPECT_TRUE(tap.contains("localhost - IPv4 socket"));
}

TEST_F(CommServer, AnyInterfaceGetsOneSocketPerFamilyAndAcceptsAlternate) {
    if (!commtest::ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // The interface setting decides where to listen; the host name given to init_server does not
    // narrow it.
    params.set("CONFIG", "LISTEN_INTERFACE", "*ANY");
    ASSERT_EQ(init_server("hostA"), 1);
    ASSERT_NE(handle.sock, OS_COMM_NO_SOCKET);
    ASSERT_EQ(handle.ipv6_count, 1);
    EXPECT_TRUE(tap.contains("listen to all Network cards"));
    // Each socket was bound to port 0 on its own, so the two ports can differ and are read
    // separately.
    const int p4 = commtest::port_of(static_cast<int>(handle.sock));
    const int p6 = commtest::port_of(static_cast<int>(handle.ipv6_socks[0]));
    // All four clients connect before the first accept, two to each socket. Both sockets then have
    // a connection waiting, and the order of the sessions shows the alternation of the server
    // rather than the order of arrival.
    int peers[4];
    for (int i = 0; i < 2; ++i) {
        peers[2 * i] = commtest::connect_plain("127.0.0.1", p4);
        peers[2 * i + 1] = commtest::connect_plain("::1", p6);
    }
    for (int expected : {4, 6, 4, 6}) {
        OS_COMM_SESSION s;
        ASSERT_EQ(OS_COMM_sess_open(&handle, &s), 1);
        EXPECT_EQ(peer_family(s), expected);
        EXPECT_EQ(OS_COMM_sess_close(&s), 1);
        // Closing also clears the socket in the session, so the old descriptor number cannot be
        // used again through it.
        EXPECT_EQ(s.sock, OS_COMM_NO_SOCKET);
    }
    for (int p : peers) ::close(p);
}

// LISTEN_INTERFACE "*ANY", blank or empty: every interface (a blank one reached the resolver as
// an empty host, and the listener could not start).
TEST_F(CommServer, ABlankListenInterfaceIsEveryInterface) {
    for (const char* iface : {"*ANY", "", "   "}) {
        params.set("CONFIG", "LISTEN_INTERFACE", iface);
        // Drops the lines of the round before, so the message checked below must come from this
        // value.
        tap.clear();
        ASSERT_EQ(init_server("hostA"), 1) << "'" << iface << "'";
        EXPECT_TRUE(tap.contains("listen to all Network cards")) << "'" << iface << "'";
        const int port = commtest::port_of(static_cast<int>(handle.sock));
        const int client = commtest::connect_plain("127.0.0.1", port);
        EXPECT_GE(client, 0) << "'" << iface << "'";
        ::close(client);
        // The handle is used again in the next round, so its listen sockets have to be closed
        // first.
        OS_COMM_shut(&handle);
    }
}

TEST_F(CommServer, NoConnectionWithinTheTimeOutGives46) {
    params.set("CONFIG", "TCP_IP_TIMEOUT", "5");
    ASSERT_EQ(init_server("127.0.0.1"), 1);
    // From here polls use simulated time: the wait of 5 seconds shows on the test's clock without
    // taking that long.
    plat::set_poll_for_tests(true);
    const auto before = clock->now().sec;
    EXPECT_EQ(OS_COMM_sess_open(&handle, &session), OS_COMM_TIMEOUT);
    EXPECT_EQ(clock->now().sec - before, 5);
    EXPECT_TRUE(tap.contains("select timed out, interval: 5"));
}

TEST_F(CommServer, AFailingAcceptClosesEveryListenSocketWith51) {
    struct Row {
        const char* name;
        bool fail_accept;
        bool fail_switch;
    };
    // The accept can fail in two places: in the call itself, or afterwards when the new socket is
    // switched to non-blocking. Both must end with the listen sockets closed, so each round sets
    // up the handle anew.
    for (const Row& r : {Row{"accept", true, false}, Row{"non-blocking switch", false, true}}) {
        ASSERT_EQ(init_server("127.0.0.1"), 1) << r.name;
        int client = commtest::connect_plain("127.0.0.1", commtest::port_of(static_cast<int>(handle.sock)));
        // Set only after the handle and the client are ready, so the failure hits the accept and
        // not the set-up.
        plat::sock_test_hooks().fail_accept = r.fail_accept;
        plat::sock_test_hooks().fail_nonblocking = r.fail_switch;
        EXPECT_EQ(OS_COMM_sess_open(&handle, &session), CM_SOCK_CLOSE) << r.name;
        EXPECT_EQ(handle.sock, OS_COMM_NO_SOCKET) << r.name;
        if (r.fail_switch) {   // the accepted socket was closed too: the client sees the end
            char c;
            EXPECT_EQ(::recv(client, &c, 1, 0), 0);
        }
        ::close(client);
        // Hooks left on would also act on the sockets of the next round.
        plat::reset_sock_test_hooks();
    }
}

TEST_F(CommServer, ArNsModeNeedsTheCallersSocket) {
    // In this mode the set-up opens the listen socket but leaves ar_ns_sock empty. The caller has
    // to fill it in, and until then opening a session returns 2.
    ASSERT_EQ(init_server("127.0.0.1", OS_COMM_AR_NS_SERVER), 1);
    EXPECT_EQ(handle.ar_ns_sock, OS_COMM_NO_SOCKET);
    EXPECT_EQ(OS_COMM_sess_open(&handle, &session), 2);
    EXPECT_TRUE(tap.contains("OS_COMM_sess_open: AR NS socket is invalid."));

    handle.ar_ns_sock = handle.sock;   // accept on the listen socket the caller hands over
    int client = commtest::connect_plain("127.0.0.1", commtest::port_of(static_cast<int>(handle.sock)));
    ASSERT_EQ(OS_COMM_sess_open(&handle, &session), 1);
    commtest::send_text(client, "ns");
    char buf[4] = {};
    EXPECT_EQ(OS_COMM_sess_read(&session, buf, 2), 2);
    OS_COMM_sess_close(&session);
    ::close(client);

    EXPECT_EQ(OS_COMM_shut_one(&handle), 2);   // nothing recorded
    // OS_COMM_shut_one closes the socket noted here. As it is also the listen socket, the handle's
    // own entry must be cleared with it, or the handle would keep a closed descriptor.
    handle.sock_to_close = handle.sock;
    EXPECT_EQ(OS_COMM_shut_one(&handle), 1);
    EXPECT_EQ(handle.sock, OS_COMM_NO_SOCKET);
}

TEST_F(CommServer, PortTestsReadOnlyListeningRows) {
    tcp_table({{7006, "0A"}, {7007, "01"}, {7008, "06"}});
    EXPECT_EQ(OS_COMM_is_port_free(7006), OS_COMM_PORT_BUSY);
    EXPECT_EQ(OS_COMM_is_port_free(7007), 1);   // ESTABLISHED does not count
    EXPECT_EQ(OS_COMM_is_port_free(7008), 1);
    // 1023 and 65536 lie just outside the accepted range. They give 2, an error, which is distinct
    // from the busy code.
    EXPECT_EQ(OS_COMM_is_port_free(1023), 2);
    EXPECT_EQ(OS_COMM_is_port_free(65536), 2);
    // A table that cannot be read gives 2 as well: the port is not reported as free when nothing
    // is known about it.
    OS_COMM_set_tcp_table_path((tap.dir().path() + "/missing").c_str());
    EXPECT_EQ(OS_COMM_is_port_free(7006), 2);
}

TEST_F(CommServer, FindPortModeMovesOffABusyPortAndRewritesThePortText) {
    const int free_port = commtest::closed_port();
    if (free_port - 128 < 1024) GTEST_SKIP() << "ephemeral port too low";
    // The search moves on in steps of 128, so starting 128 below a free port makes that port the
    // next one tried. With 40000 free, the configured port is 39872. The skip above keeps the
    // start at 1024 or higher, since a lower one would be refused.
    const int configured = free_port - 128;
    // The free port has a row too, but as an established connection, which must not make the
    // search pass over it.
    tcp_table({{configured, "0A"}, {free_port, "01"}});
    char port[16];
    std::snprintf(port, sizeof port, "%d", configured);
    // The port text is input and output: the chosen port is written back into it, while the handle
    // keeps the original number in configured_port.
    ASSERT_EQ(OS_COMM_init(OS_COMM_SERVER_FIND_PORT, OS_COMM_PROC_LISTENER, "127.0.0.1", port, &handle, sizeof port),
              1);
    EXPECT_EQ(std::string(port), std::to_string(free_port));
    EXPECT_EQ(handle.configured_port, configured);
    EXPECT_EQ(commtest::port_of(static_cast<int>(handle.sock)), free_port);
    EXPECT_TRUE(tap.contains("configuration port '" + std::to_string(configured) + "' is busy. try to find free port"));
}

TEST_F(CommServer, FindPortModeFailsPastTheLastPortAndBelow1024) {
    struct Row {
        const char* port;
        const char* message;
    };
    tcp_table({{65500, "0A"}});
    // The busy 65500 leads to 65628, past the last port 65535, so the search ends in failure. Port
    // 80 fails at the first check, before any step.
    for (const Row& r : {Row{"65500", "OS_COMM_is_port_free: Port 65628 out of range"},
                         Row{"80", "failed to check port"}}) {
        char port[16];
        std::snprintf(port, sizeof port, "%s", r.port);
        EXPECT_EQ(OS_COMM_init(OS_COMM_SERVER_FIND_PORT, OS_COMM_PROC_LISTENER, "127.0.0.1", port, &handle, sizeof port),
                  2)
            << r.port;
        // A failed search leaves the configured text as it was.
        EXPECT_STREQ(port, r.port);
        EXPECT_TRUE(tap.contains(r.message)) << r.message;
    }
}

// Names of the scheduler server hosts and their addresses; counts the look-ups.
class ServerNames : public commtest::ListResolver {
public:
    std::map<std::string, std::vector<std::string>> names;
    int lookups = 0;
    int lookup(const std::string& host, int, std::vector<plat::NetAddr>& out) override {
        // Counted before the search, so a name without addresses counts as a look-up too.
        ++lookups;
        auto it = names.find(host);
        if (it == names.end()) return -2;
        for (const std::string& ip : it->second) out.push_back(commtest::address(ip.c_str(), 0));
        return 0;
    }
};

TEST_F(CommServer, PeerAddressesAreCheckedAgainstTheAuthorisedListOrTheLocalHostAndTheServerHosts) {
    ServerNames res;
    res.names = {{"qrnsrv", {"10.2.2.2", "fe80::22"}}, {"backup", {"10.3.3.3"}}};
    plat::set_resolver(&res);
    // Gives the daily log line a fixed start, by which the test counts the warnings further down.
    params.set("MSGTBL", "0009", "WARNING %s");
    OS_PROC_set_prod_dir(tap.dir().path().c_str());   // where the daily log goes
    struct Row {
        const char* name;
        const char* list;     // AUTHORIZED_QRN_IP; nullptr: no key
        const char* server;   // QRNSHOST; nullptr: no key
        const char* perm;     // QRNPERMHOSTS; nullptr: no key
        const char* ip;
        int expected;
    };
    const Row rows[] = {
        {"listed", "10.1.1.1|10.1.1.2", "qrnsrv", nullptr, "10.1.1.2", 1},
        {"unlisted", "10.1.1.1|10.1.1.2", "qrnsrv", nullptr, "10.1.1.3", 44},
        {"a listed server host's address counts only when listed", "10.1.1.1", "qrnsrv", nullptr, "10.2.2.2", 44},
        {"loopback always", "10.1.1.1", nullptr, nullptr, "127.0.0.1", 1},
        {"comment piece dropped", "#10.1.1.3|10.1.1.4", nullptr, nullptr, "10.1.1.3", 44},
        {"blanks and a value", "  10.1.1.5=x|10.1.1.6", nullptr, nullptr, "10.1.1.5", 1},
        {"IPv6 lower case", "fe80::1a", nullptr, nullptr, "fe80::1a", 1},
        {"IPv6 upper case", "fe80::1a", nullptr, nullptr, "FE80::1A", 1},
        {"star admits a stranger", "*", nullptr, nullptr, "10.9.9.9", 1},
        {"star among addresses", "10.1.1.1|*", nullptr, nullptr, "127.0.0.2", 1},
        {"no key: a stranger", nullptr, "qrnsrv", nullptr, "10.9.9.9", 44},
        {"empty list: another loopback address", "", "qrnsrv", nullptr, "127.0.0.2", 44},
        {"blank list: the server", "  ", "qrnsrv", nullptr, "10.2.2.2", 1},
        {"no key: the local host", nullptr, nullptr, nullptr, "127.0.0.1", 1},
        {"no key: the IPv6 local host", nullptr, nullptr, nullptr, "::1", 1},
        {"no key: the server", nullptr, "qrnsrv", nullptr, "10.2.2.2", 1},
        {"empty list: the server over IPv6", "", "qrnsrv", nullptr, "FE80::22", 1},
        {"no key: a backup server", nullptr, "qrnsrv", "QRNSRV | backup", "10.3.3.3", 1},
        {"no key: a server host without address", nullptr, "nowhere", nullptr, "10.9.9.9", 44},
        {"no key and no server", nullptr, nullptr, nullptr, "10.2.2.2", 44},
    };
    // The rows share one table, so a null must erase the key, or the value of an earlier row would
    // still hold. An empty text is stored as an empty value, which is a case of its own.
    auto put = [&](const char* key, const char* value) {
        if (value != nullptr) {
            params.set("CONFIG", key, value);
        } else {
            params.erase("CONFIG", key);
        }
    };
    // Said once, in the trace and in the daily log, naming who gets in.
    const std::string said = "AUTHORIZED_QRN_IP doesn't exist or empty in CONFIG. Only the local host and the scheduler "
                             "server hosts 'qrnsrv' will be authorized.";
    bool cleared = false;
    for (const Row& r : rows) {
        put("AUTHORIZED_QRN_IP", r.list);
        put("QRNSHOST", r.server);
        put("QRNPERMHOSTS", r.perm);
        EXPECT_EQ(OS_COMM_is_IP_authorized(r.ip), r.expected) << r.name;
        // The trace is emptied the first time the message shows up. If later rows without a list
        // said it again, it would still be there after the loop and fail the check below.
        if (!cleared && tap.contains(said)) {
            tap.clear();
            cleared = true;
        }
    }
    EXPECT_TRUE(cleared);
    EXPECT_FALSE(tap.contains("AUTHORIZED_QRN_IP doesn't exist or empty"));
    EXPECT_FALSE(tap.contains("All the IPs"));
    std::string log;
    std::error_code ec;
    // The error code keeps a missing log directory from throwing. The log text then stays empty,
    // and the last check reports it.
    for (const auto& e : std::filesystem::directory_iterator(tap.dir().path() + "/DAILYLOG", ec))
        log += tap.dir().read("DAILYLOG/" + e.path().filename().string());
    // The first and the last hit are at the same place, so there is at most one warning. An empty
    // log would pass this too, which is why the next check asks for the text itself.
    EXPECT_EQ(log.find("WARNING "), log.rfind("WARNING ")) << log;
    EXPECT_NE(log.find(said), std::string::npos) << log;
    // The directory belongs to this test, so it is taken back before the test ends.
    OS_PROC_set_prod_dir("");
}

TEST_F(CommServer, TheServerHostsAreLookedUpOnceForManyPeersUntilTheyChange) {
    ServerNames res;
    res.names = {{"qrnsrv", {"10.2.2.2"}}, {"other", {"10.4.4.4"}}};
    plat::set_resolver(&res);
    params.set("CONFIG", "QRNSHOST", "qrnsrv");
    // Ten checks, half of them for a stranger, may cost one look-up in all: a refused peer must
    // not cause another.
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(OS_COMM_is_IP_authorized("10.2.2.2"), 1);
        EXPECT_EQ(OS_COMM_is_IP_authorized("10.4.4.4"), 44);
    }
    EXPECT_EQ(res.lookups, 1);
    // A new host setting must drop the stored addresses: the new host's address gets in, the old
    // one is refused, and this takes exactly one more look-up.
    params.set("CONFIG", "QRNSHOST", "other");
    EXPECT_EQ(OS_COMM_is_IP_authorized("10.4.4.4"), 1);
    EXPECT_EQ(OS_COMM_is_IP_authorized("10.2.2.2"), 44);
    EXPECT_EQ(res.lookups, 2);
}

TEST_F(CommServer, AnUnlistedPeerGetsAnOpenSessionWith44AndKind9IsNeverChecked) {
    params.set("CONFIG", "AUTHORIZED_QRN_IP", "10.1.1.1");
    for (int proc : {OS_COMM_PROC_LISTENER, OS_COMM_PROC_REMOTE_UTILITY}) {
        ASSERT_EQ(init_server("127.0.0.1", OS_COMM_SERVER, OS_COMM_PROC_LISTENER), 1);
        handle.proc = proc;   // kind 9 always wants SSL: set up plain here, checked as kind 9
        int client = commtest::connect_plain("127.0.0.1", commtest::port_of(static_cast<int>(handle.sock)), "127.0.0.2");
        ASSERT_GE(client, 0);
        const int rc = OS_COMM_sess_open(&handle, &session);
        if (proc == OS_COMM_PROC_LISTENER) {
            EXPECT_EQ(rc, OS_COMM_NOT_AUTHORIZED);
            EXPECT_EQ(session.error, OS_COMM_NOT_AUTHORIZED);
            EXPECT_STREQ(session.sender_ip, "127.0.0.2");
            EXPECT_TRUE(tap.contains("OS_COMM_check_IP_authorized: The IP: 127.0.0.2 is not authorized."));
            // The refusal leaves the connection open, so the caller can still send the peer an
            // answer and has to close the session itself.
            EXPECT_EQ(OS_COMM_sess_write(&session, "no", 2), 1);   // open: the caller answers
        } else {
            EXPECT_EQ(rc, 1);
            EXPECT_EQ(session.error, 0);
            // The address is filled in by the check; it stays empty here because this kind skips
            // the check.
            EXPECT_STREQ(session.sender_ip, "");
        }
        OS_COMM_sess_close(&session);
        ::close(client);
        OS_COMM_shut(&handle);
    }
}

// A connection to the handle's IPv4 socket from a child process that first becomes the account
// uid (when it is not the test's own) and keeps its socket open until the test closes the
// session. The session's result.
class LocalAccount : public CommServer {
protected:
    // Opens a session for one connection made by a child process. The child is needed because the
    // account is read from the owner of the peer's socket, and the test process itself must stay
    // root.
    int open_from(long uid, const char* from) {
        const int port = commtest::port_of(static_cast<int>(handle.sock));
        testsupport::Child child([uid, port, from](testsupport::Child& c) {
            if (uid != static_cast<long>(::geteuid()) &&
                !testsupport::become({static_cast<uid_t>(uid), static_cast<gid_t>(uid)})) {
                // The exit codes 10, 11 and 12 tell a failed change of account, a failed connect
                // and a failed read apart.
                return 10;
            }
            const int fd = commtest::connect_plain("127.0.0.1", port, from);
            if (fd < 0) return 11;
            c.write_line("connected");
            char byte;
            // Blocks until the session is closed, which keeps the socket owned by the child while
            // the server looks for its account. The end of the connection counts as a good read,
            // so the child exits with 0.
            return ::read(fd, &byte, 1) >= 0 ? 0 : 12;
        });
        // Once this line is in, the connection is waiting in the listen queue and the open below
        // finds it.
        EXPECT_EQ(child.read_line(), "connected");
        const int rc = OS_COMM_sess_open(&handle, &session);
        // Has to come before the wait: the child leaves its read only when this side closes.
        OS_COMM_sess_close(&session);
        EXPECT_EQ(child.wait(), 0);
        return rc;
    }
    std::string daily_log() const { return tap.dir().daily_log(); }
};

TEST_F(LocalAccount, APeerOnThisMachineGetsInOnlyFromRootsOrTheAgentsSocketUnlessEverybodyMay) {
    if (::geteuid() != 0) GTEST_SKIP() << "only root can connect as another account";
    params.set("MSGTBL", "0009", "WARNING %s");
    OS_PROC_set_prod_dir(tap.dir().path().c_str());   // where the daily log goes
    struct Row {
        const char* name;
        const char* list;   // AUTHORIZED_QRN_IP; nullptr: no key
        long uid;
        const char* from;
        int expected;
    };
    const long own = static_cast<long>(::geteuid());
    const Row rows[] = {
        {"own account, the local host", nullptr, own, "127.0.0.1", 1},
        {"own account, a listed loopback address", "127.0.0.2", own, "127.0.0.2", 1},
        {"another account, the local host", nullptr, 65534, "127.0.0.1", 44},
        {"another account, 127.0.0.1 listed", "127.0.0.1|10.1.1.1", 65534, "127.0.0.1", 44},
        {"another account, its address listed", "127.0.0.2", 65534, "127.0.0.2", 44},
        {"another account, everybody may", "10.1.1.1|*", 65534, "127.0.0.2", 1},
    };
    // One listen socket serves all rows; a refusal must leave it usable for the next.
    ASSERT_EQ(init_server("127.0.0.1"), 1);
    for (const Row& r : rows) {
        if (r.list != nullptr) {
            params.set("CONFIG", "AUTHORIZED_QRN_IP", r.list);
        } else {
            params.erase("CONFIG", "AUTHORIZED_QRN_IP");
        }
        EXPECT_EQ(open_from(r.uid, r.from), r.expected) << r.name;
    }
    // Said once for the account, in the trace and in the daily log, with its name.
    const std::string said = "Connections from this machine by the account 'nobody' (uid 65534) are refused: only "
                             "root and the agent's own account (uid " +
                             std::to_string(own) + ") may send requests from this machine.";
    // Three rows refuse this account, yet the full line may appear only once. Comparing whole
    // lines keeps other messages out of the count.
    int in_trace = 0;
    for (const std::string& line : tap.all()) in_trace += line == "OS_COMM_check_IP_authorized: " + said ? 1 : 0;
    EXPECT_EQ(in_trace, 1);
    const std::string log = daily_log();
    EXPECT_NE(log.find("WARNING " + said), std::string::npos) << log;
    // The check above has found the line, so equal first and last positions mean exactly one.
    EXPECT_EQ(log.find("WARNING " + said), log.rfind("WARNING " + said)) << log;
    OS_PROC_set_prod_dir("");
}

// A peer on this machine that let its socket go before the listener looked has no owner the
// kernel can name: it is refused, saying why. Letting everybody in needs no owner.
TEST_F(LocalAccount, APeerOnThisMachineThatLetItsSocketGoIsRefusedSayingWhy) {
    ASSERT_EQ(init_server("127.0.0.1"), 1);
    const int port = commtest::port_of(static_cast<int>(handle.sock));
    ::close(commtest::connect_plain("127.0.0.1", port));
    // The connection was completed in the listen queue before the client closed it, so the accept
    // still succeeds and the refusal comes from the account check.
    EXPECT_EQ(OS_COMM_sess_open(&handle, &session), OS_COMM_NOT_AUTHORIZED);
    OS_COMM_sess_close(&session);
    EXPECT_TRUE(tap.contains("OS_COMM_check_IP_authorized: The IP: 127.0.0.1 is an address of this machine and the "
                             "account of its socket cannot be told (its socket is held by no process any more): "
                             "refused."));
    EXPECT_TRUE(tap.contains("OS_COMM_check_IP_authorized: The IP: 127.0.0.1 is not authorized."));
    // The same kind of vanished peer now gets in, because a list with "*" needs no account.
    params.set("CONFIG", "AUTHORIZED_QRN_IP", "*");
    ::close(commtest::connect_plain("127.0.0.1", port));
    EXPECT_EQ(OS_COMM_sess_open(&handle, &session), 1);
}

// A connection that takes the listener's last descriptor leaves it none to ask the kernel through:
// the peer is refused with the system's reason. In a process of its own, whose thread has not
// asked before (a thread keeps the socket it asks through).
TEST_F(LocalAccount, OutOfDescriptorsTheListenerRefusesAPeerOnThisMachineSayingWhy) {
    // Where this is false, the test ends here and the steps below are left to the other process.
    if (!testsupport::in_fresh_process()) return;
    ASSERT_EQ(init_server("127.0.0.1"), 1);
    // Connects while descriptors are still to be had; later the client could not get one.
    const int client = commtest::connect_plain("127.0.0.1", commtest::port_of(static_cast<int>(handle.sock)));
    ASSERT_GE(client, 0);
    rlimit before{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
    rlimit few = before;
    // Only the soft limit is lowered, so it can be raised again afterwards; a small number also
    // keeps the loop below short.
    few.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &few), 0);
    std::vector<int> held;
    // Takes descriptors until none is left. Giving one back leaves exactly one for the accepted
    // connection and none for the question about its owner.
    for (int fd; (fd = ::dup(0)) >= 0;) held.push_back(fd);
    ::close(held.back());   // the one the connection takes
    // Taken off the list because it is closed already: the accepted connection may get the same
    // number, and the loop below must not close that.
    held.pop_back();
    // The result is kept and checked only after the descriptors and the limit are restored, so the
    // checks themselves do not run short of descriptors.
    const int rc = OS_COMM_sess_open(&handle, &session);
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &before);
    EXPECT_EQ(rc, OS_COMM_NOT_AUTHORIZED);
    EXPECT_TRUE(tap.contains("OS_COMM_check_IP_authorized: The IP: 127.0.0.1 is an address of this machine and the "
                             "account of its socket cannot be told (the system's TCP tables cannot be read: Too many "
                             "open files): refused."));
    ::close(client);
}

TEST_F(CommServer, ValidationOfPortsAndFreeSpace) {
    tcp_table({{7906, "0A"}});
    char text[256] = "";
    char code[OS_COMM_MSG_CODE_SIZE] = "";
    EXPECT_EQ(OS_COMM_validate("11", "TRACKER_EVENT_PORT", "7906", text, sizeof text, code), OS_COMM_PORT_BUSY);
    EXPECT_STREQ(code, "AGT7906");
    EXPECT_STREQ(text, "Failed to set Quarnel/Agent configuration parameter. Verify that the port: 7906 is free.");
    EXPECT_EQ(OS_COMM_validate("11", "AGCMNDATA", "7907", text, sizeof text, code), 1);
    // The same name and the same busy port pass under "3": the port is tested only for the
    // matching pair of first argument and name.
    EXPECT_EQ(OS_COMM_validate("3", "TRACKER_EVENT_PORT", "7906", text, sizeof text, code), 1);

    // Emptied so that the code checked next must come from this call and not from the one before.
    code[0] = '\0';
    EXPECT_EQ(OS_COMM_validate("0", "MIN_FREE_SPACE", "100", text, sizeof text, code), 2);   // no AGENT_DIR
    EXPECT_STREQ(code, "AGT7907");
    EXPECT_STREQ(text, "Failed to set Quarnel/Agent configuration parameter. Unable to obtain free disk space "
                       "amount for validation.");

    params.set("CONFIG", "AGENT_DIR", tap.dir().path());
    plat::DiskSpace space;
    // Exactly 100 MB, at 1048576 bytes each. A request for 100 fails and one for 99 passes, so the
    // free space has to be greater than the request and not just equal to it.
    space.available = space.free = space.total = 100LL * 1048576;
    plat::set_disk_space_for_tests(&space);
    code[0] = '\0';
    EXPECT_EQ(OS_COMM_validate("0", "MIN_FREE_SPACE", "100", text, sizeof text, code), 2);
    EXPECT_STREQ(code, "AGT7907");
    EXPECT_STREQ(text, "Failed to set Quarnel/Agent configuration parameter. Free disk space is 100 MB which is "
                       "lower than the 100 MB requested.");
    EXPECT_EQ(OS_COMM_validate("0", "MIN_FREE_SPACE", "99", text, sizeof text, code), 1);
    char small[20];
    EXPECT_EQ(OS_COMM_validate("0", "MIN_FREE_SPACE", "100", small, sizeof small, code), 2);
    EXPECT_EQ(std::strlen(small), sizeof small - 1);   // cut at the buffer
    // The setting points at a local variable, so it has to be withdrawn before the test returns.
    plat::set_disk_space_for_tests(nullptr);
}

}  // namespace
