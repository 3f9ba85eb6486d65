/*
 * Plays the client end of one stream connection and builds the requests to send over it. connect()
 * or pair() must come first, and both close whatever fd_ held before. A negative fd_ means no
 * connection, which the reading and sending calls check before they touch the socket.
 * request_text() composes the message, and framed_request() wraps it for send().
 */
#include "tests/doubles/listener_peer_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace testsupport {

ListenerPeerDouble::~ListenerPeerDouble() { close(); }

bool ListenerPeerDouble::connect(int port, int wait_ms, const char* source) {
    close();
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    for (;;) {
        // Each try takes a new socket, since one whose connect failed cannot be relied on for
        // another. The deadline is tested after the attempt, so even a wait of 0 tries once.
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (source != nullptr) {
            // The port stays 0, which lets the system choose one while the address is fixed.
            sockaddr_in from{};
            from.sin_family = AF_INET;
            ::inet_pton(AF_INET, source, &from.sin_addr);
            ::bind(fd_, reinterpret_cast<sockaddr*>(&from), sizeof from);
        }
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return true;
        ::close(fd_);
        fd_ = -1;
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

int ListenerPeerDouble::pair() {
    close();
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return -1;
    fd_ = fds[0];
    // The caller owns this end and must close it; close() here covers only fds[0].
    return fds[1];
}

void ListenerPeerDouble::send(const std::string& bytes) {
    std::size_t sent = 0;
    while (fd_ >= 0 && sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that
        // would end the test process. The loop resumes after partial writes, and an error drops
        // the rest silently.
        ssize_t w = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
    }
}

bool ListenerPeerDouble::read_n(std::string& out, std::size_t n, int wait_ms) {
    out.clear();
    while (out.size() < n) {
        pollfd p{fd_, POLLIN, 0};
        // The wait applies to each poll, so a peer that trickles bytes can stretch the total
        // beyond wait_ms.
        if (::poll(&p, 1, wait_ms) <= 0) return false;
        char buf[65536];
        // Never asks for more than is missing, so the start of a following message stays in the
        // socket for the next read().
        std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        ssize_t r = ::recv(fd_, buf, want, 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

bool ListenerPeerDouble::read(SchedMessage* out, int wait_ms) {
    if (fd_ < 0) return false;
    std::string frame;
    if (!read_n(frame, 10, wait_ms) || frame.compare(0, 2, "a ") != 0) return false;
    // The frame is "a " and eight characters of hexadecimal length: "a 0000001f" announces 31
    // bytes of text.
    const std::size_t len = std::strtoul(frame.substr(2).c_str(), nullptr, 16);
    SchedMessage m;
    m.frame = frame;
    if (!read_n(m.text, len, wait_ms)) return false;
    sched_wire::parse(m);
    *out = m;
    return true;
}

// One deadline covers the whole call, however much data is drained. Both an orderly end and a
// receive error, such as a reset, count as closed.
bool ListenerPeerDouble::closed_by_agent(int wait_ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
    while (fd_ >= 0) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char buf[4096];
        if (::recv(fd_, buf, sizeof buf, 0) <= 0) return true;
    }
    return false;
}

bool ListenerPeerDouble::quiet_for(int wait_ms) {
    pollfd p{fd_, POLLIN, 0};
    // A hangup also wakes poll, so only a result of 0, the timeout, means both silent and still
    // open.
    return fd_ >= 0 && ::poll(&p, 1, wait_ms) == 0;
}

void ListenerPeerDouble::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

std::string request_text(const RequestFields& s) {
    using namespace sched_wire;
    std::string f = "20231114221320" + fixed(s.version, 2) + fixed("CM", 2) + fixed(s.sid, 2) + fixed(s.mid, 1) +
                    fixed(s.last, 1) + fixed(s.siid, 12) + number(s.seq, 6) + var(s.agent_name, 2) +
                    var(s.qrnhost, 2);
    // Versions are compared as strings, which follows numeric order only while they have two
    // digits. "04" and "05" add one empty field, "06" and later add the application type and
    // "1.0", and "03" adds neither.
    if (s.version == "04" || s.version == "05") f += var("", 2);
    if (s.version >= "06") f += var(s.appl_type, 2) + var("1.0", 2);
    return record(1, f) + s.records;
}

std::string framed_request(const RequestFields& req) { return sched_wire::framed(request_text(req)); }

}  // namespace testsupport
