// The owner of a local peer's socket, as the listener and the tracker ask it for each connection
// from this machine (plat::socket_peer_owner), while 100, 10,000 and 20,000 loopback connections
// are open (held by helper processes), against a plain exact inet_diag question written here on a socket kept open. For
// scale, the way it was asked before: reading /proc/net/tcp and tcp6 whole for the row, in plain
// code. The question's cost stays flat; the read grows with the connections.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/platform/plat_sock_owner.h"

namespace {

// Open loopback connections, grown or shrunk to the size a benchmark asks. Both ends of each are
// held by helper processes, at most kPerHolder connections each (a process may hold 20,000
// descriptors here, and even root may not raise that); the connection asked about is this
// process's own.
class Connections {
public:
    static constexpr std::size_t kPerHolder = 5000;

    ~Connections() {
        std::string why;
        resize(0, &why);
    }
    // false (with why) when the connections cannot be made.
    bool resize(std::size_t n, std::string* why) {
        if (n == size_) return true;
        for (const Holder& h : holders_) {
            ::close(h.pipe);   // the holder ends when its pipe closes
            int status = 0;
            ::waitpid(h.pid, &status, 0);
        }
        holders_.clear();
        size_ = 0;
        if (!own(why)) return false;
        for (std::size_t made = 1; made < n;) {
            const std::size_t part = n - made < kPerHolder ? n - made : kPerHolder;
            if (!hold(part, why)) return false;
            made += part;
        }
        size_ = n;
        return true;
    }
    // The server end of this process's own connection: the one asked about.
    int served() const { return served_; }

private:
    struct Holder {
        pid_t pid;
        int pipe;
    };

    // A listener on an ephemeral port of 127.0.0.1 and one connection to it: its ends, or false.
    static bool connection(int* listener, int* client, int* served) {
        sockaddr_in at{};
        at.sin_family = AF_INET;
        at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof at;
        if (*listener < 0) {
            *listener = ::socket(AF_INET, SOCK_STREAM, 0);
            if (::bind(*listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 ||
                ::listen(*listener, SOMAXCONN) != 0) {
                return false;
            }
        }
        if (::getsockname(*listener, reinterpret_cast<sockaddr*>(&at), &len) != 0) return false;
        *client = ::socket(AF_INET, SOCK_STREAM, 0);
        if (*client < 0 || ::connect(*client, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0) return false;
        *served = ::accept(*listener, nullptr, nullptr);
        // Closed with a reset: no time-wait is left behind to swell the tables of the next size.
        const linger at_once{1, 0};
        ::setsockopt(*client, SOL_SOCKET, SO_LINGER, &at_once, sizeof at_once);
        return *served >= 0;
    }

    bool own(std::string* why) {
        if (served_ >= 0) return true;
        int listener = -1;
        int client = -1;
        if (connection(&listener, &client, &served_)) return true;
        *why = std::string("no connection: ") + std::strerror(errno);
        return false;
    }

    // A helper process holding part connections: it says "ok" (or why not) and waits for its end.
    bool hold(std::size_t part, std::string* why) {
        int to_child[2];
        int from_child[2];
        if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return false;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::close(to_child[1]);
            ::close(from_child[0]);
            for (const Holder& h : holders_) ::close(h.pipe);   // each holder ends when this process closes its pipe
            rlimit l{};
            ::getrlimit(RLIMIT_NOFILE, &l);
            l.rlim_cur = l.rlim_max;
            ::setrlimit(RLIMIT_NOFILE, &l);
            int listener = -1;
            std::string said = "ok";
            for (std::size_t i = 0; i < part; ++i) {
                int client = -1;
                int served = -1;
                if (!connection(&listener, &client, &served)) {
                    said = "connection " + std::to_string(i) + " of a holder: " + std::strerror(errno);
                    break;
                }
            }
            ssize_t w = ::write(from_child[1], said.data(), said.size());
            (void)w;
            char c;
            while (::read(to_child[0], &c, 1) > 0) {
            }
            ::_exit(0);
        }
        ::close(to_child[0]);
        ::close(from_child[1]);
        holders_.push_back(Holder{pid, to_child[1]});
        char said[256] = "";
        const ssize_t n = ::read(from_child[0], said, sizeof said - 1);
        ::close(from_child[0]);
        if (n == 2 && std::strncmp(said, "ok", 2) == 0) return true;
        *why = n > 0 ? std::string(said, static_cast<std::size_t>(n)) : "a holder ended";
        return false;
    }

    std::size_t size_ = 0;
    int served_ = -1;
    std::vector<Holder> holders_;
};

Connections& connections() {
    static Connections c;
    return c;
}

// The connections the benchmark's size asks for; false when it was skipped, with the reason.
bool with_connections(benchmark::State& state) {
    std::string why;
    if (connections().resize(static_cast<std::size_t>(state.range(0)), &why)) return true;
    std::fprintf(stderr, "%lld connections skipped: %s\n", static_cast<long long>(state.range(0)), why.c_str());
    state.SkipWithError(why.c_str());
    return false;
}

void BM_PeerOwner(benchmark::State& state) {
    if (!with_connections(state)) return;
    const int fd = connections().served();
    for (auto _ : state) {
        long uid = -1;
        if (plat::socket_peer_owner(fd, &uid) != plat::PeerOwner::found) {
            state.SkipWithError("no owner");
            break;
        }
        benchmark::DoNotOptimize(uid);
    }
}
BENCHMARK(BM_PeerOwner)->Arg(100)->Arg(10000)->Arg(20000);

// The same question in plain code: the connection's two ends, one request, one answer.
void BM_Baseline_InetDiagQuestion(benchmark::State& state) {
    if (!with_connections(state)) return;
    const int fd = connections().served();
    const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    std::uint32_t seq = 0;
    for (auto _ : state) {
        sockaddr_in ours{};
        sockaddr_in peer{};
        socklen_t len = sizeof ours;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ours), &len);
        len = sizeof peer;
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
        struct {
            nlmsghdr head;
            inet_diag_req_v2 request;
        } q{};
        q.head.nlmsg_len = sizeof q;
        q.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
        q.head.nlmsg_flags = NLM_F_REQUEST;
        q.head.nlmsg_seq = ++seq;
        q.request.sdiag_family = AF_INET;
        q.request.sdiag_protocol = IPPROTO_TCP;
        q.request.idiag_states = ~0u;
        q.request.id.idiag_sport = peer.sin_port;
        q.request.id.idiag_dport = ours.sin_port;
        q.request.id.idiag_src[0] = peer.sin_addr.s_addr;
        q.request.id.idiag_dst[0] = ours.sin_addr.s_addr;
        q.request.id.idiag_cookie[0] = q.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
        sockaddr_nl kernel{};
        kernel.nl_family = AF_NETLINK;
        ::sendto(nl, &q, sizeof q, 0, reinterpret_cast<const sockaddr*>(&kernel), sizeof kernel);
        alignas(nlmsghdr) char answer[8192];
        const ssize_t got = ::recv(nl, answer, sizeof answer, 0);
        const auto* head = reinterpret_cast<const nlmsghdr*>(answer);
        if (got < static_cast<ssize_t>(NLMSG_LENGTH(sizeof(inet_diag_msg))) || head->nlmsg_type != SOCK_DIAG_BY_FAMILY) {
            state.SkipWithError("no answer");
            break;
        }
        benchmark::DoNotOptimize(reinterpret_cast<const inet_diag_msg*>(NLMSG_DATA(head))->idiag_uid);
    }
    ::close(nl);
}
BENCHMARK(BM_Baseline_InetDiagQuestion)->Arg(100)->Arg(10000)->Arg(20000);

// For scale: the row of the peer's socket looked for in the tables read whole.
void BM_ForScale_ReadTcpTablesWhole(benchmark::State& state) {
    if (!with_connections(state)) return;
    const int fd = connections().served();
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len);
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, "%08X:%04X", peer.sin_addr.s_addr, ntohs(peer.sin_port));
    for (auto _ : state) {
        bool found = false;
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream in(table);
            for (std::string line; std::getline(in, line);) found = found || line.find(wanted) != std::string::npos;
        }
        benchmark::DoNotOptimize(found);
    }
}
BENCHMARK(BM_ForScale_ReadTcpTablesWhole)->Arg(100)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond);

}  // namespace
