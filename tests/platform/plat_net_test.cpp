// The platform name services: the system resolver on numeric and loopback input, and the
// replaceable resolver.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "runtime/platform/plat_net.h"

namespace {

TEST(PlatNet, SystemResolverHandlesNumericAddresses) {
    plat::Resolver& r = plat::resolver();
    std::vector<plat::NetAddr> addrs;
    // A numeric address needs no name server, so this works without a network.
    ASSERT_EQ(r.lookup("127.0.0.1", AF_INET, addrs), 0);
    ASSERT_FALSE(addrs.empty());
    EXPECT_EQ(addrs[0].family(), AF_INET);
    std::string text;
    // With true the address comes back as digits, not as a host name such as localhost.
    ASSERT_EQ(r.name_of(addrs[0], true, text), 0);
    EXPECT_EQ(text, "127.0.0.1");
    std::string me;
    EXPECT_EQ(r.host_name(me), 0);
    EXPECT_FALSE(me.empty());
    EXPECT_FALSE(r.error_text(EAI_NONAME).empty());
    addrs.clear();
    // The .invalid domain is reserved and never resolves.
    EXPECT_NE(r.lookup("name with blanks.invalid", AF_INET, addrs), 0);
}

// Only host_name succeeds, with a name that shows which resolver answered. The lookups fail
// without touching their output.
class NamedResolver : public plat::Resolver {
public:
    int host_name(std::string& out) override {
        out = "fake";
        return 0;
    }
    int lookup(const std::string&, int, std::vector<plat::NetAddr>&) override { return EAI_FAIL; }
    int name_of(const plat::NetAddr&, bool, std::string&) override { return EAI_FAIL; }
    std::string error_text(int) override { return "fake"; }
};

TEST(PlatNet, ResolverIsReplaceable) {
    NamedResolver fake;
    plat::set_resolver(&fake);
    std::string me;
    plat::resolver().host_name(me);
    EXPECT_EQ(me, "fake");
    // Null brings the system resolver back, before the local fake goes out of scope.
    plat::set_resolver(nullptr);
    plat::resolver().host_name(me);
    EXPECT_NE(me, "fake");
}

TEST(PlatNet, PeerAddressOfAConnectedSocket) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, so the kernel picks a free one; getsockname then reads it into addr for
    // the connect and the comparison.
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    int client = ::socket(AF_INET, SOCK_STREAM, 0);
    // The listen queue completes the connection, so no accept is needed.
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    plat::NetAddr peer;
    ASSERT_EQ(plat::peer_address(client, peer), 0);
    EXPECT_EQ(peer.family(), AF_INET);
    // Both ports are in network byte order and compare without conversion.
    EXPECT_EQ(reinterpret_cast<sockaddr_in*>(&peer.addr)->sin_port, addr.sin_port);
    EXPECT_NE(plat::peer_address(-1, peer), 0);
    ::close(client);
    ::close(listener);
}

}  // namespace
