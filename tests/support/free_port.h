// A port that was free a moment ago, for tests that start servers of their own (or whose child
// processes do, later).
//
// The port is taken below the kernel's range of ephemeral ports: a port of that range that is
// free now can be given to any outgoing connection of a test running beside this one (and held
// for as long as that connection lives) before the server this port is meant for binds it. A port
// below the range is only ever taken by a bind that asks for it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

namespace free_port_detail {

// Whether nobody holds the port on any address (the agent's listener binds every interface).
inline bool can_bind(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<unsigned short>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
}

// The lowest ephemeral port; 32768 when the range cannot be read.
inline int ephemeral_low() {
    int low = 32768;
    int high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
        std::fclose(f);
    }
    return low;
}

// The ephemeral port the kernel gives a bind of port 0 on 127.0.0.1; 0 when none.
inline int ephemeral_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    return ok ? ntohs(a.sin_port) : 0;
}

}  // namespace free_port_detail

inline int free_loopback_port() {
    namespace d = free_port_detail;
    const int low = 10000;
    const int high = d::ephemeral_low() - 1;   // inclusive
    if (high - low >= 1000) {
        // Tests running side by side start at different places of the range.
        timespec now{};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        unsigned seed = static_cast<unsigned>(::getpid()) * 2654435761u ^ static_cast<unsigned>(now.tv_nsec);
        const int span = high - low + 1;
        for (int i = 0; i < 200; ++i) {
            seed = seed * 1103515245u + 12345u;
            const int port = low + static_cast<int>((seed >> 8) % static_cast<unsigned>(span));
            if (d::can_bind(port)) return port;
        }
    }
    return d::ephemeral_port();
}

}  // namespace testsupport
