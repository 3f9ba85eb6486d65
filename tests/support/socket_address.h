// A socket address for a numeric IPv4 or IPv6 address (one with a ':') and a port, built here
// rather than through the code under test.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>

#include "runtime/platform/plat_net.h"

namespace testsupport {

inline plat::NetAddr socket_address(const char* ip, int port) {
    plat::NetAddr a;
    if (std::strchr(ip, ':') != nullptr) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a.addr);
        s6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, ip, &s6->sin6_addr);
        s6->sin6_port = htons(static_cast<std::uint16_t>(port));
        a.len = sizeof(sockaddr_in6);
    } else {
        auto* s4 = reinterpret_cast<sockaddr_in*>(&a.addr);
        s4->sin_family = AF_INET;
        inet_pton(AF_INET, ip, &s4->sin_addr);
        s4->sin_port = htons(static_cast<std::uint16_t>(port));
        a.len = sizeof(sockaddr_in);
    }
    return a;
}

}  // namespace testsupport
