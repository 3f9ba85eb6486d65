/*
 * Puts the system's name services behind a Resolver that can be swapped for the whole process.
 * resolver() gives the installed object, or g_system when the pointer is null, and callers make
 * their look-ups on it. SystemResolver sends both kinds of forward look-up through one getaddrinfo
 * call, while the base class builds lookup_hints on lookup, so a substitute need not write it.
 * peer_address asks the socket itself and bypasses the resolver.
 */
#include "runtime/platform/plat_net.h"

#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace plat {
namespace {

class SystemResolver : public Resolver {
public:
    int host_name(std::string& out) override {
        // The buffer is zeroed and its last byte withheld, so a cut-off name still ends in a NUL.
        char buf[256] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) return errno != 0 ? errno : -1;
        out = buf;
        return 0;
    }

    int lookup(const std::string& host, int family, std::vector<NetAddr>& out) override {
        return lookup_hints(host.c_str(), nullptr, family, AI_PASSIVE, out);
    }

    int name_of(const NetAddr& addr, bool numeric, std::string& out) override {
        char host[NI_MAXHOST] = {};
        // NI_NAMEREQD makes an address without a name an error; otherwise getnameinfo would answer
        // with its digits.
        int flags = numeric ? NI_NUMERICHOST : NI_NAMEREQD;
        int rc = ::getnameinfo(reinterpret_cast<const sockaddr*>(&addr.addr), addr.len, host, sizeof host, nullptr, 0,
                               flags);
        if (rc != 0) return rc;
        out = host;
        return 0;
    }

    std::string error_text(int code) override { return ::gai_strerror(code); }

    int lookup_hints(const char* host, const char* service, int family, int flags,
                     std::vector<NetAddr>& out) override {
        addrinfo hints{};
        hints.ai_family = family;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_protocol = IPPROTO_TCP;
        hints.ai_flags = flags;
        addrinfo* res = nullptr;
        int rc = ::getaddrinfo(host, service, &hints, &res);
        if (rc != 0) return rc;
        // Results are appended, and entries already in out stay.
        for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
            NetAddr a;
            std::size_t n = ai->ai_addrlen <= sizeof a.addr ? ai->ai_addrlen : sizeof a.addr;
            std::memcpy(&a.addr, ai->ai_addr, n);
            a.len = static_cast<socklen_t>(n);
            out.push_back(a);
        }
        ::freeaddrinfo(res);
        return 0;
    }
};

SystemResolver g_system;
std::atomic<Resolver*> g_resolver{nullptr};
std::atomic<unsigned> g_resolver_installs{0};

}  // namespace

int Resolver::lookup_hints(const char* host, const char* service, int family, int, std::vector<NetAddr>& out) {
    // Only entries added by this call get the port; "8080" is stored in network byte order, and a
    // null service gives port 0.
    std::size_t first = out.size();
    int rc = lookup(host != nullptr ? host : "", family, out);
    if (rc != 0) return rc;
    const auto port = htons(static_cast<std::uint16_t>(std::atoi(service != nullptr ? service : "0")));
    for (std::size_t i = first; i < out.size(); ++i) {
        if (out[i].family() == AF_INET) reinterpret_cast<sockaddr_in*>(&out[i].addr)->sin_port = port;
        if (out[i].family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&out[i].addr)->sin6_port = port;
    }
    return 0;
}

Resolver& resolver() {
    Resolver* r = g_resolver.load();
    return r != nullptr ? *r : g_system;
}

void set_resolver(Resolver* r) {
    // The pointer is stored before the count rises, so a thread that sees the new count also sees
    // the new resolver.
    g_resolver.store(r);
    g_resolver_installs.fetch_add(1);
}

unsigned resolver_installs() { return g_resolver_installs.load(); }

int peer_address(int fd, NetAddr& out) {
    out = NetAddr{};
    // getpeername reads len as the room available and overwrites it with the address's real size.
    out.len = sizeof out.addr;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&out.addr), &out.len) != 0) return errno != 0 ? errno : -1;
    return 0;
}

}  // namespace plat
