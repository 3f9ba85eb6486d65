/*
 * Plays scripted connections on a loopback TCP port from a background thread. The constructor
 * opens the port and starts run(), which takes one connection per script, reads and splits framed
 * messages, and sends confirmations. Received messages and the connection count are shared with
 * the test through one mutex; calling join() first makes sure that the thread has finished adding
 * to them.
 */
#include "tests/doubles/router_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "tests/doubles/sched_server_double.h"

namespace testsupport {

namespace {

constexpr int kWaitMs = 10000;

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, kWaitMs) > 0;
}

// Takes exactly n bytes, so a following message stays in the socket for the next step. The wait
// limit applies to each piece, not to the whole read; false covers a timeout, an error and a
// closed peer.
bool read_n(int fd, std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
        if (!readable(fd)) return false;
        char buf[65536];
        const std::size_t want = std::min(n - out.size(), sizeof buf);
        const ssize_t r = ::recv(fd, buf, want, 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

// The rest of a record after its six-character prefix: four digits, or four base-26 letters.
long rest_of(const std::string& s, std::size_t at) {
    if (s.size() < at + 6) return -1;
    // The first length character decides the notation for all four, and a mix gives -1. "0123" is
    // 123, while "aabc" is 1 * 26 + 2 = 28.
    const bool letters = s[at + 2] >= 'a' && s[at + 2] <= 'z';
    long v = 0;
    for (std::size_t i = at + 2; i < at + 6; ++i) {
        const char c = s[i];
        if (letters ? (c < 'a' || c > 'z') : (c < '0' || c > '9')) return -1;
        v = v * (letters ? 26 : 10) + (letters ? c - 'a' : c - '0');
    }
    return v;
}

}  // namespace

int RouterMessage::count(int type) const { return static_cast<int>(std::count(types.begin(), types.end(), type)); }

RouterDouble::RouterDouble(std::vector<std::vector<Step>> connections) : scripts_(std::move(connections)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    // The port was left zero for bind, so the system picked a free one, which has to be read back
    // here.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last because run() uses the listening socket. A client may connect before the thread
    // accepts, since the socket is already listening.
    thread_ = std::thread([this] { run(); });
}

RouterDouble::~RouterDouble() {
    // The thread must end before its listening socket is closed; this can wait for the poll
    // timeouts of the remaining steps.
    join();
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

void RouterDouble::join() {
    if (thread_.joinable()) thread_.join();
}

std::vector<RouterMessage> RouterDouble::received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
}

int RouterDouble::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_;
}

void RouterDouble::run() {
    for (std::size_t c = 0; c < scripts_.size(); ++c) {
        // When no client comes in time the thread ends, and the remaining scripts are not played.
        if (!readable(listen_fd_)) return;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++taken_;
        }
        std::string version = "09";
        for (Step step : scripts_[c]) {
            if (step == kClose) break;
            if (step == kConfirm) {
                SchedMessage to;
                to.version = version;
                // The reply carries the version of the last message read on this connection, or
                // "09" before one was read. MSG_NOSIGNAL keeps a client that has already gone from
                // ending the test process with SIGPIPE.
                const std::string reply = sched_wire::framed(sched_wire::header(to, "C", "L", 1));
                (void)!::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
                continue;
            }
            RouterMessage m;
            m.connection = static_cast<int>(c);
            // The eight characters after "a " are the text length in hexadecimal: "0000001f" means
            // 31 more bytes. A bad frame or short read ends this script without recording the
            // message, and the next connection is still served.
            if (!read_n(fd, m.frame, 10) || m.frame.compare(0, 2, "a ") != 0 ||
                !read_n(fd, m.text, std::strtoul(m.frame.substr(2).c_str(), nullptr, 16)))
                break;
            if (m.text.size() >= 22) version = m.text.substr(20, 2);
            for (std::size_t at = 0; at + 6 <= m.text.size();) {
                const long r = rest_of(m.text, at);
                // Only the splitting stops at a malformed length; the message is still recorded
                // with the types found so far.
                if (r < 0) break;
                m.types.push_back(std::atoi(m.text.substr(at, 2).c_str()));
                at += 6 + static_cast<std::size_t>(r);
            }
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(m);
        }
        ::close(fd);
    }
}

}  // namespace testsupport
