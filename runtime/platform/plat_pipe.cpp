/*
 * Maps pipe names to socket paths and runs message-keeping Unix sockets behind opaque handles.
 * pipe_create_server and pipe_open both resolve the name through pipe_path, so the two sides meet
 * at one file whatever the case or prefix used. A server handle yields a connection from each
 * successful pipe_accept and must end in pipe_close_server; connections from either side end in
 * pipe_close.
 */
#include "runtime/platform/plat_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_state.h"

namespace plat {

// lock_fd stays open for the server's whole life, since closing it gives up the name; path is kept
// so that the socket file can be removed at the end.
struct PipeServer {
    int fd;
    int lock_fd;
    std::string path;
};

struct PipeConn {
    int fd;
};

namespace {

constexpr std::string_view kPrefix = "\\\\.\\pipe\\";

bool starts_with_nocase(std::string_view s, std::string_view p) {
    if (s.size() < p.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != std::tolower(static_cast<unsigned char>(p[i]))) {
            return false;
        }
    }
    return true;
}

std::string pipe_dir() {
    std::string dir = state_dir("pipe");
    if (!dir.empty()) ::chmod(dir.c_str(), 0700);
    return dir;
}

PipeConn* connect_path(const std::string& path, int* err) {
    sockaddr_un addr;
    if (!unix_address(path, &addr)) {
        *err = ENAMETOOLONG;
        return nullptr;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *err = errno;
        return nullptr;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        *err = errno;
        ::close(fd);
        return nullptr;
    }
    return new PipeConn{fd};
}

}  // namespace

std::string pipe_path(std::string_view name) {
    if (starts_with_nocase(name, kPrefix)) name.remove_prefix(kPrefix.size());
    if (name.empty()) {
        set_last_error(kErrInvalidName);
        return {};
    }
    std::string lower(name);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string dir = pipe_dir();
    // One byte of sun_path is kept for the terminating NUL: on Linux 108 - 1 = 107. The directory,
    // a slash and at least 24 bytes of name must fit, so a directory of 82 bytes passes and one of
    // 83 fails; a 30-byte directory leaves 107 - 30 - 1 = 76 bytes for the escaped name.
    const std::size_t limit = sizeof(sockaddr_un{}.sun_path) - 1;
    if (dir.empty() || dir.size() + 1 + 24 > limit) {
        set_last_error(kErrFilenameTooLong);
        return {};
    }
    return dir + "/" + escape_file_name(lower, ".", limit - dir.size() - 1);
}

PipeServer* pipe_create_server(std::string_view name) {
    std::string path = pipe_path(name);
    sockaddr_un addr;
    if (!unix_address(path, &addr)) {
        // An empty path means pipe_path has already set its own code, which must not be
        // overwritten.
        if (!path.empty()) set_last_error(kErrFilenameTooLong);
        return nullptr;
    }
    // The server holds a lock beside its socket: a live server keeps the name, a dead one's
    // socket file is replaced. (Probing by connecting would count as a client.)
    std::string lock_path = path + ".lock";
    int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (lock_fd < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    // The kernel drops the lock once the last descriptor of this open file is closed, even by a
    // crash, so a leftover .lock file by itself blocks nobody.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd);
        set_last_error(kErrPipeBusy);
        return nullptr;
    }
    // The socket is bound and listening under a temporary name and then renamed into place, so
    // that the name never exists without a listener behind it (a client would be refused).
    static std::atomic<unsigned> serial{0};
    // The temporary name stays in the same directory, as rename cannot cross file systems; process
    // id and serial keep concurrent creators apart. For example, /s/pipe/agent is first bound as
    // /s/pipe/.n4321_0.
    std::string temp = path.substr(0, path.rfind('/') + 1) + ".n" + std::to_string(::getpid()) + "_" +
                       std::to_string(serial.fetch_add(1));
    sockaddr_un temp_addr;
    if (!unix_address(temp, &temp_addr)) {
        ::close(lock_fd);
        set_last_error(kErrFilenameTooLong);
        return nullptr;
    }
    ::unlink(temp.c_str());
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // The mode is narrowed before listen, while connecting is still refused; rename then replaces
    // a dead server's file in one step.
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&temp_addr), sizeof temp_addr) != 0 ||
        ::chmod(temp.c_str(), 0600) != 0 || ::listen(fd, 16) != 0 || ::rename(temp.c_str(), path.c_str()) != 0) {
        // This comes before the clean-up because the calls below may change errno.
        set_last_error_from_errno(errno);
        if (fd >= 0) ::close(fd);
        ::unlink(temp.c_str());
        ::close(lock_fd);
        return nullptr;
    }
    return new PipeServer{fd, lock_fd, path};
}

PipeConn* pipe_accept(PipeServer* server, std::int64_t timeout_ms) {
    if (server == nullptr) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    pollfd p{server->fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, timeout_ms < 0 ? -1 : static_cast<int>(timeout_ms));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
        set_last_error(kErrWaitTimeout);
        return nullptr;
    }
    if (n < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    int fd;
    do {
        fd = ::accept4(server->fd, nullptr, nullptr, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return nullptr;
    }
    return new PipeConn{fd};
}

// The socket file is removed while the lock is still held: with the lock released first, a new
// server could rename its socket into place and have it deleted here. The .lock file stays on
// disk.
void pipe_close_server(PipeServer* server) {
    if (server == nullptr) return;
    ::close(server->fd);
    ::unlink(server->path.c_str());
    ::close(server->lock_fd);
    delete server;
}

PipeConn* pipe_open(std::string_view name) {
    std::string path = pipe_path(name);
    if (path.empty()) return nullptr;
    int err = 0;
    PipeConn* c = connect_path(path, &err);
    if (c == nullptr) {
        // No socket file, or nobody listening on it: the pipe does not exist.
        set_last_error(err == ENOENT || err == ECONNREFUSED ? kErrFileNotFound : error_from_errno(err));
    }
    return c;
}

bool pipe_write(PipeConn* conn, const void* data, std::size_t size) {
    if (conn == nullptr) {
        set_last_error(kErrInvalidHandle);
        return false;
    }
    ssize_t n;
    do {
        // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE,
        // which by default ends the process.
        n = ::send(conn->fd, data, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        set_last_error(errno == EPIPE ? kErrBrokenPipe : error_from_errno(errno));
        return false;
    }
    return static_cast<std::size_t>(n) == size;
}

int pipe_read(PipeConn* conn, void* buf, std::size_t size, std::size_t* got) {
    if (got != nullptr) *got = 0;
    if (conn == nullptr) {
        set_last_error(kErrInvalidHandle);
        return -1;
    }
    iovec iov{buf, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    ssize_t n;
    do {
        n = ::recvmsg(conn->fd, &msg, 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        set_last_error_from_errno(errno);
        return -1;
    }
    // A zero count with MSG_TRUNC set is a message that met a zero-size buffer, not the end of the
    // connection.
    if (n == 0 && (msg.msg_flags & MSG_TRUNC) == 0) return 0;
    // Set on truncation too: a 10-byte message read with size 4 gives *got = 4, kErrMoreData and
    // -1.
    if (got != nullptr) *got = static_cast<std::size_t>(n);
    if ((msg.msg_flags & MSG_TRUNC) != 0) {
        set_last_error(kErrMoreData);
        return -1;
    }
    return 1;
}

long pipe_peer_uid(PipeConn* conn) {
    if (conn == nullptr) return -1;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn->fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
    return static_cast<long>(cred.uid);
}

void pipe_close(PipeConn* conn) {
    if (conn == nullptr) return;
    ::close(conn->fd);
    delete conn;
}

int pipe_server_fd(const PipeServer* server) { return server != nullptr ? server->fd : -1; }

}  // namespace plat
