#include "runtime/platform/plat_sock.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <netdb.h>

#include "runtime/platform/plat_net.h"

namespace plat {

int resolve_ipv4(const std::string& host, sockaddr_in* out) {
    std::memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    if (inet_pton(AF_INET, host.c_str(), &out->sin_addr) == 1) return 0;
    std::vector<NetAddr> found;
    int rc = resolver().lookup(host, AF_INET, found);
    if (rc != 0) return rc;
    for (const NetAddr& a : found) {
        if (a.family() == AF_INET) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
            out->sin_addr = in->sin_addr;
            return 0;
        }
    }
    return EAI_NONAME;
}

int tcp_connect(const sockaddr_in& addr, int timeout_ms, int* fd) {
    *fd = -1;
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (s < 0) return errno;
    int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno != EINPROGRESS) {
        int e = errno;
        ::close(s);
        return e;
    }
    if (rc != 0) {
        pollfd p{s, POLLOUT, 0};
        int n;
        do {
            n = ::poll(&p, 1, timeout_ms);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            int e = n == 0 ? ETIMEDOUT : errno;
            ::close(s);
            return e;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
            ::close(s);
            return err;
        }
    }
    int flags = ::fcntl(s, F_GETFL);
    if (flags < 0 || ::fcntl(s, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        int e = errno;
        ::close(s);
        return e;
    }
    *fd = s;
    return 0;
}

int send_all(int fd, const char* data, std::size_t len) {
    while (len > 0) {
        ssize_t n = ::send(fd, data, len, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data += n;
        len -= static_cast<std::size_t>(n);
    }
    return 0;
}

long recv_some(int fd, char* buffer, std::size_t size) {
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n < 0 && errno == EINTR) continue;
        return static_cast<long>(n);
    }
}

int shutdown_both(int fd) { return ::shutdown(fd, SHUT_RDWR) == 0 ? 0 : errno; }

void close_socket(int fd) {
    if (fd >= 0) ::close(fd);
}

}  // namespace plat
