// Name services of the platform layer: this machine's name, forward and reverse look-ups and
// a connected socket's peer address. The resolver in force is replaceable, so that tests run
// against a fake one instead of the machine's name service.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace plat {

struct NetAddr {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family() const { return addr.ss_family; }
};

class Resolver {
public:
    virtual ~Resolver() = default;
    // This machine's name; 0 on success, else the error number.
    virtual int host_name(std::string& out) = 0;
    // Addresses of a host for stream sockets over TCP (family AF_UNSPEC or AF_INET; passive
    // hints). 0 on success, else a look-up error code (see error_text).
    virtual int lookup(const std::string& host, int family, std::vector<NetAddr>& out) = 0;
    // The name of an address: numeric, or its registered name (a name is required).
    // 0 on success, else a look-up error code.
    virtual int name_of(const NetAddr& addr, bool numeric, std::string& out) = 0;
    // The system's text of a look-up error code.
    virtual std::string error_text(int code) = 0;
    // Addresses for the session layer's sockets: host nullptr means none (with AI_PASSIVE: every
    // interface), service is the port text, flags are the look-up's AI_* flags (AI_PASSIVE,
    // AI_ADDRCONFIG), family AF_UNSPEC or AF_INET; stream sockets over TCP. 0, else a look-up
    // error code. The default asks lookup for the host and puts the service's number in as port.
    virtual int lookup_hints(const char* host, const char* service, int family, int flags,
                             std::vector<NetAddr>& out);
};

// The resolver in force: the system's unless a test installed another.
Resolver& resolver();
// Installs a resolver for the whole process (nullptr restores the system's). The caller keeps
// ownership and restores before it dies.
void set_resolver(Resolver* r);
// How many times a resolver was installed: what is kept from a look-up is kept for one install.
unsigned resolver_installs();

// The peer address of a connected socket; 0 on success, else the error number.
int peer_address(int fd, NetAddr& out);

}  // namespace plat
