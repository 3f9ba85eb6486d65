// Host names and address families with a fake resolver; the server host on a real loopback
// connection.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/comm/os_comm_names.h"
#include "runtime/platform/plat_net.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

// Builds an IPv4 address from dotted text. The result of inet_pton is not looked at, so callers
// have to pass valid text.
plat::NetAddr v4(const char* ip) {
    plat::NetAddr a;
    auto* sin = reinterpret_cast<sockaddr_in*>(&a.addr);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, ip, &sin->sin_addr);
    a.len = sizeof(sockaddr_in);
    return a;
}

// Addresses and reverse names given by the test; records the family asked for.
class FakeResolver : public plat::Resolver {
public:
    std::string me = "hostA";
    std::vector<std::pair<std::string, std::string>> addrs;   // numeric, reverse name ("" none)
    int lookup_error = 0;
    int asked_family = -1;
    std::string asked_host;

    // An empty name plays a failing system call: the 1 returned here is the error number expected
    // in the trace.
    int host_name(std::string& out) override {
        out = me;
        return me.empty() ? 1 : 0;
    }
    // Notes the family and the host before the error exit, so a test can check what was asked for
    // even when the look-up fails. The addresses handed out are IPv4 whatever the family asked.
    int lookup(const std::string& host, int family, std::vector<plat::NetAddr>& out) override {
        asked_family = family;
        asked_host = host;
        if (lookup_error != 0) return lookup_error;
        for (const auto& a : addrs) out.push_back(v4(a.first.c_str()));
        return 0;
    }
    // Finds the entry by its numeric text. A numeric request is answered with that text even for
    // an entry without a reverse name; otherwise an empty name and an unknown address both give
    // -2, which sends the caller on to its next address.
    int name_of(const plat::NetAddr& addr, bool numeric, std::string& out) override {
        char ip[64];
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr.addr)->sin_addr, ip, sizeof ip);
        for (const auto& a : addrs) {
            if (a.first != ip) continue;
            if (numeric) {
                out = ip;
                return 0;
            }
            if (a.second.empty()) return -2;
            out = a.second;
            return 0;
        }
        return -2;
    }
    std::string error_text(int code) override { return "lookup error " + std::to_string(code); }
};

class OsCommNames : public ::testing::Test {
protected:
    void SetUp() override { plat::set_resolver(&res); }
    // Runs before the members are destroyed, so the platform layer never holds the address of a
    // dead resolver.
    void TearDown() override { plat::set_resolver(nullptr); }
    FakeResolver res;
    testsupport::AgentDir dir;
    // Built on dir, which must therefore stay declared before it.
    testsupport::ConfigTables params{dir};
};

TEST_F(OsCommNames, IpvModeSelectsTheFamily) {
    struct Row {
        const char* value;   // nullptr: missing
        int family;
        bool warns;
    };
    // Only the exact upper-case "DUAL" and "IPV4" are accepted. Other values, "IPV6" and
    // lower-case spellings among them, fall back to both families with a warning; a missing key
    // does the same silently.
    const Row rows[] = {{nullptr, AF_UNSPEC, false}, {"DUAL", AF_UNSPEC, false}, {"IPV4", AF_INET, false},
                        {"ipv4", AF_UNSPEC, true},   {"dual", AF_UNSPEC, true},  {"IPV6", AF_UNSPEC, true}};
    for (const Row& r : rows) {
        testsupport::TraceTap tap;   // its agent directory is current: the row's table goes there
        testsupport::ConfigTables config(tap.dir());
        if (r.value != nullptr) config.set("CONFIG", "IPV_MODE", r.value);
        else config.erase("CONFIG", "IPV_MODE");
        EXPECT_EQ(OS_COMM_get_ip_family(), r.family) << (r.value ? r.value : "missing");
        std::string warning = std::string("Warning: invalid value '") + (r.value ? r.value : "") +
                              "' for configuration parameter IPV_MODE, assuming 'DUAL'";
        // Compared with the flag rather than just expected, so a warning where none belongs fails
        // too.
        EXPECT_EQ(tap.contains(warning), r.warns) << (r.value ? r.value : "missing");
    }
}

TEST_F(OsCommNames, FamilyNamesUseTheSystemConstants) {
    EXPECT_STREQ(os_comm_family_name(AF_INET), "IPv4");
    // The number of AF_INET6 differs between systems, so the name has to come from the constant
    // and not from a fixed number.
    EXPECT_STREQ(os_comm_family_name(AF_INET6), "IPv6");
    EXPECT_STREQ(os_comm_family_name(AF_UNIX), "Unknown family");
}

TEST_F(OsCommNames, GetHostNameCutsToTheBuffer) {
    // Four bytes hold "hos" of "hostA" and the terminator; a cut name still returns 1.
    char buf[4];
    ASSERT_EQ(OS_COMM_gethostname(buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "hos");
    res.me = "";
    testsupport::TraceTap tap;
    EXPECT_EQ(OS_COMM_gethostname(buf, sizeof buf), 2);
    EXPECT_TRUE(tap.contains("gethostname failed. error: 1"));
}

TEST_F(OsCommNames, FullyQualifiedNameSplitsAtTheFirstDot) {
    // The first address has no reverse name, so the walk must go on to the second. Its name splits
    // into "hostA" and "corp.example": only the first dot counts.
    res.addrs = {{"10.0.0.1", ""}, {"10.0.0.2", "hostA.corp.example"}};
    params.set("CONFIG", "IPV_MODE", "IPV4");
    // With "REGULAR" the host text is an output: "ignored" is replaced by this machine's own name,
    // which is then the name looked up.
    char host[64] = "ignored", name[64] = "", domain[64] = "old";
    ASSERT_EQ(OS_COMM_gethostbyname_cmdb(host, sizeof host, "REGULAR", name, sizeof name, domain, sizeof domain), 1);
    EXPECT_STREQ(host, "hostA");
    EXPECT_STREQ(name, "hostA");
    EXPECT_STREQ(domain, "corp.example");
    EXPECT_EQ(res.asked_family, AF_INET);
    EXPECT_EQ(res.asked_host, "hostA");

    // Without a dot the domain is left as it was.
    res.addrs = {{"10.0.0.3", "plainhost"}};
    // The call above left "corp.example" here, so the old text is put back to make an untouched
    // domain visible.
    std::strcpy(domain, "old");
    char remote[64] = "remote1";
    // With "REMOTE" the host text is an input: the look-up asks for "remote1" and not for the
    // machine's own name.
    ASSERT_EQ(OS_COMM_gethostbyname_cmdb(remote, sizeof remote, "REMOTE", name, sizeof name, domain, sizeof domain),
              1);
    EXPECT_STREQ(name, "plainhost");
    EXPECT_STREQ(domain, "old");
    EXPECT_EQ(res.asked_host, "remote1");

    // No address has a reverse name: the caller's text is the host name.
    res.addrs = {{"10.0.0.4", ""}, {"10.0.0.5", ""}};
    ASSERT_EQ(OS_COMM_gethostbyname_cmdb(remote, sizeof remote, "REMOTE", name, sizeof name, domain, sizeof domain),
              1);
    EXPECT_STREQ(name, "remote1");

    // Outs are cut to their sizes.
    res.addrs = {{"10.0.0.6", "averylonghost.d.example"}};
    // Five bytes take "aver" and four take "d.e", each with its terminator; the split at the dot
    // comes before the cut.
    char small_name[5], small_domain[4];
    ASSERT_EQ(OS_COMM_gethostbyname_cmdb(remote, sizeof remote, "REMOTE", small_name, sizeof small_name,
                                         small_domain, sizeof small_domain),
              1);
    EXPECT_STREQ(small_name, "aver");
    EXPECT_STREQ(small_domain, "d.e");
}

TEST_F(OsCommNames, LookupFailuresAreReported) {
    testsupport::TraceTap tap;
    // The number has no meaning of its own; it returns in the text made by error_text, which shows
    // that the resolver's code reaches the trace.
    res.lookup_error = 7;
    char host[64] = "nowhere", name[64] = "", domain[64] = "";
    EXPECT_EQ(OS_COMM_gethostbyname_cmdb(host, sizeof host, "REMOTE", name, sizeof name, domain, sizeof domain), 2);
    EXPECT_TRUE(tap.contains("getaddrinfo failed: lookup error 7"));
    res.me = "";
    // The look-up error is still set, but "REGULAR" needs the machine's own name first and fails
    // there, as the second message shows.
    EXPECT_EQ(OS_COMM_gethostbyname_cmdb(host, sizeof host, "REGULAR", name, sizeof name, domain, sizeof domain), 2);
    EXPECT_TRUE(tap.contains("OS_COMM_gethostbyname_cmdb: ERROR: gethostname() failed"));
}

TEST(OsCommServerHost, LoopbackPeerIsNumeric) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0, so the kernel picks a free one. getsockname below writes it back into the
    // same structure, which the client then uses to connect.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // Connecting before the accept works on one thread, because the kernel completes the
    // connection in the listen queue.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    int served = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(served, 0);

    // A preset text tells the two outcomes apart: a connected socket replaces it with the peer's
    // numeric address, while descriptor -1 leaves it alone, and both return 1.
    char host[256] = "configured";
    EXPECT_EQ(os_comm_get_server_host_fd(host, client), 1);
    EXPECT_STREQ(host, "127.0.0.1");
    std::strcpy(host, "configured");
    EXPECT_EQ(os_comm_get_server_host_fd(host, -1), 1);
    EXPECT_STREQ(host, "configured");
    ::close(served);
    ::close(client);
    ::close(listener);
}

}  // namespace
