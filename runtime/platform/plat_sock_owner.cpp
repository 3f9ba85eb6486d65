// The owner of one TCP socket from the kernel's socket diagnostics: an exact request (the socket's
// two ends) over a netlink socket of the family NETLINK_SOCK_DIAG, which the kernel answers with
// the one socket it finds by its hash, or with ENOENT. Reading /proc/net/tcp instead costs a
// parse of every socket of the machine per question: tens of milliseconds at 20,000 sockets.
#include "runtime/platform/plat_sock_owner.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_tcp_table.h"

namespace plat {
namespace {

constexpr int kEstablished = 1;
constexpr int kSynReceived = 3;

// The kernel answers an exact request at once, while the request is sent: a receive that waits
// longer than this is a kernel that does not answer, not one that is slow.
constexpr int kAnswerWaitSeconds = 1;

constexpr std::size_t kHeadLength = NLMSG_ALIGN(sizeof(nlmsghdr));

std::atomic<std::uint32_t> g_sequence{0};

// The thread's netlink socket, kept from one question to the next (opening and closing one
// costs as much as the question itself). A child made by fork shares its parent's: the first
// question there opens one of its own, since the answers to both would come to either process.
class Asker {
public:
    ~Asker() { drop(); }
    // The socket, opened when there is none; -1 with errno set when it cannot be.
    int socket() {
        if (fd_ >= 0 && generation_ == fork_generation()) return fd_;
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
        const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
        if (fd < 0) return -1;
        timeval wait{};
        wait.tv_sec = kAnswerWaitSeconds;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait) != 0) {
            const int err = errno;
            ::close(fd);
            errno = err;
            return -1;
        }
        fd_ = fd;
        generation_ = fork_generation();
        return fd_;
    }
    // After a failure the socket may hold a late answer or be broken: the next question opens anew.
    void drop() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    std::uint64_t generation_ = 0;
};
thread_local Asker t_asker;

// Asks the kernel for the TCP socket whose own end is self and whose other end is other (an
// other of address and port 0 asks for the listener a connection to self reaches). 0 with the
// answer, or the error number of why it could not be asked.
int ask(const TcpEndpoint& self, const TcpEndpoint& other, SockDiagAnswer* answer) {
    struct {
        nlmsghdr head;
        inet_diag_req_v2 request;
    } message{};
    const std::uint32_t seq = g_sequence.fetch_add(1) + 1;
    message.head.nlmsg_len = sizeof message;
    message.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.head.nlmsg_flags = NLM_F_REQUEST;
    message.head.nlmsg_seq = seq;
    inet_diag_req_v2& r = message.request;
    r.sdiag_family = static_cast<std::uint8_t>(self.family);
    r.sdiag_protocol = IPPROTO_TCP;
    r.idiag_states = ~0u;
    r.id.idiag_sport = htons(static_cast<std::uint16_t>(self.port));
    r.id.idiag_dport = htons(static_cast<std::uint16_t>(other.port));
    std::memcpy(r.id.idiag_src, self.addr, sizeof r.id.idiag_src);
    std::memcpy(r.id.idiag_dst, other.addr, sizeof r.id.idiag_dst);
    r.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    const int fd = t_asker.socket();
    if (fd < 0) return errno;
    auto failed = [](int err) {
        t_asker.drop();
        return err;
    };
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    ssize_t sent;
    do {
        sent = ::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) return failed(errno);

    // Only the kernel may answer on this socket (no other process may send to it): the first
    // message of the request's sequence is the answer; a late one of an earlier question that
    // gave up is passed over.
    alignas(nlmsghdr) unsigned char buffer[8192];
    for (;;) {
        sockaddr_nl from{};
        iovec part{buffer, sizeof buffer};
        msghdr m{};
        m.msg_name = &from;
        m.msg_namelen = sizeof from;
        m.msg_iov = &part;
        m.msg_iovlen = 1;
        const ssize_t got = ::recvmsg(fd, &m, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return failed(errno == EAGAIN || errno == EWOULDBLOCK ? ETIMEDOUT : errno);
        if ((m.msg_flags & MSG_TRUNC) != 0) return failed(EMSGSIZE);
        if (from.nl_pid != 0) continue;
        if (parse_sock_diag_answer(buffer, static_cast<std::size_t>(got), seq, answer)) return 0;
    }
}

// The answer as the callers take it: unreadable with errno set to the reason.
PeerOwner owner_from(int asked, const SockDiagAnswer& a, long* uid) {
    if (asked != 0) {
        errno = asked;
        return PeerOwner::unreadable;
    }
    if (a.result == PeerOwner::unreadable) errno = a.error;
    if (a.result == PeerOwner::found) *uid = a.uid;
    return a.result;
}

// The endpoints of two addresses of one family; false (errno EAFNOSUPPORT) for any other pair.
bool endpoints_of(const sockaddr_storage& a, const sockaddr_storage& b, TcpEndpoint* ea, TcpEndpoint* eb) {
    if (!tcp_endpoint_of(a, ea) || !tcp_endpoint_of(b, eb) || ea->family != eb->family) {
        errno = EAFNOSUPPORT;
        return false;
    }
    return true;
}

// The two ends of the connected socket fd: its own and its peer's.
bool ends_of(int fd, TcpEndpoint* ours, TcpEndpoint* theirs) {
    sockaddr_storage own{};
    sockaddr_storage peer{};
    socklen_t olen = sizeof own;
    socklen_t plen = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &olen) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &plen) != 0) {
        return false;
    }
    return endpoints_of(own, peer, ours, theirs);
}

// The owner of the socket at `socket` whose other end is `other`.
PeerOwner owner_of(const TcpEndpoint& socket, const TcpEndpoint& other, long* uid) {
    SockDiagAnswer a;
    return owner_from(ask(socket, other, &a), a, uid);
}

// The owner of the socket listening at `self`.
PeerOwner listener_at(const TcpEndpoint& self, long* uid) {
    TcpEndpoint anyone;
    anyone.family = self.family;
    return owner_of(self, anyone, uid);
}

}  // namespace

bool parse_sock_diag_answer(const void* data, std::size_t size, std::uint32_t seq, SockDiagAnswer* out) {
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t at = 0; size - at >= sizeof(nlmsghdr);) {
        nlmsghdr head;
        std::memcpy(&head, bytes + at, sizeof head);
        if (head.nlmsg_len < kHeadLength || head.nlmsg_len > size - at) return false;
        const unsigned char* body = bytes + at + kHeadLength;
        const std::size_t body_length = head.nlmsg_len - kHeadLength;
        if (head.nlmsg_seq == seq) {
            SockDiagAnswer a;
            if (head.nlmsg_type == NLMSG_ERROR) {
                nlmsgerr e;
                if (body_length < sizeof e) return false;
                std::memcpy(&e, body, sizeof e);
                // An acknowledgement answers no question; the kernel's errors are small numbers.
                if (e.error >= 0 || e.error < -4095) return false;
                a.error = -e.error;
                a.result = a.error == ENOENT ? PeerOwner::not_found : PeerOwner::unreadable;
            } else if (head.nlmsg_type == SOCK_DIAG_BY_FAMILY) {
                inet_diag_msg m;
                if (body_length < sizeof m) return false;
                std::memcpy(&m, body, sizeof m);
                a.state = m.idiag_state;
                a.inode = m.idiag_inode;
                // The kernel shows a socket no process holds with no owner (its 0 is no account).
                a.result = a.inode == 0 ? PeerOwner::unheld : PeerOwner::found;
                a.uid = a.result == PeerOwner::found ? static_cast<long>(m.idiag_uid) : -1;
            } else {
                return false;
            }
            *out = a;
            return true;
        }
        at += NLMSG_ALIGN(head.nlmsg_len) < size - at ? NLMSG_ALIGN(head.nlmsg_len) : size - at;
    }
    return false;
}

PeerOwner tcp_peer_owner(const sockaddr_storage& peer, const sockaddr_storage& ours, long* uid) {
    TcpEndpoint them;
    TcpEndpoint us;
    if (!endpoints_of(peer, ours, &them, &us)) return PeerOwner::unreadable;
    return owner_of(them, us, uid);
}

PeerOwner socket_peer_owner(int fd, long* uid) {
    TcpEndpoint us;
    TcpEndpoint them;
    if (!ends_of(fd, &us, &them)) return PeerOwner::unreadable;
    return owner_of(them, us, uid);
}

PeerOwner tcp_listener_owner(const sockaddr_storage& local, long* uid) {
    TcpEndpoint self;
    if (!tcp_endpoint_of(local, &self)) {
        errno = EAFNOSUPPORT;
        return PeerOwner::unreadable;
    }
    return listener_at(self, uid);
}

PeerOwner server_end_owner(int fd, long* uid) {
    TcpEndpoint us;
    TcpEndpoint server;
    if (!ends_of(fd, &us, &server)) return PeerOwner::unreadable;
    SockDiagAnswer a;
    const int asked = ask(server, us, &a);
    // A connection the server has not accepted yet has no process of its own: it waits at the
    // listener, whose account takes it. One that was accepted and let go is nobody's.
    if (asked == 0 && a.result == PeerOwner::unheld && (a.state == kEstablished || a.state == kSynReceived)) {
        return listener_at(server, uid);
    }
    return owner_from(asked, a, uid);
}

}  // namespace plat
