/*
 * Plays a small HTTP-like server on a loopback port the system picks, giving each connection the
 * same fixed answer or closing it at once. One thread accepts and serves connections one after
 * another, while tests read the recorded requests and the connection count under a shared mutex.
 * wait_answered lets a test wait for the first answer; the destructor stops and joins the thread
 * before the listening socket is closed.
 */
#include "tests/doubles/java_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <strings.h>

namespace testsupport {

JavaDouble::JavaDouble(Behaviour behaviour, std::string answer) : behaviour_(behaviour), answer_(std::move(answer)) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 8);
    // sin_port was left 0, so bind picked a free port; it is read back here for the test.
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
}

JavaDouble::~JavaDouble() {
    stop_ = true;
    thread_.join();
    ::close(listen_fd_);
}

std::vector<std::string> JavaDouble::requests() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

int JavaDouble::connections() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connections_;
}

bool JavaDouble::wait_answered() {
    std::unique_lock<std::mutex> lock(mutex_);
    return answered_cv_.wait_for(lock, std::chrono::seconds(10), [this] { return answered_; });
}

// Reads the headers up to the empty line, then the body its Content-Length announces and the line
// end after it. false when the peer went away first.
bool JavaDouble::read_request(int fd, std::string* out) {
    std::size_t want = 0;
    bool headers_done = false;
    char buf[4096];
    for (;;) {
        if (headers_done && out->size() >= want) return true;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        out->append(buf, static_cast<std::size_t>(n));
        if (headers_done) continue;
        std::size_t end = out->find("\r\n\r\n");
        if (end == std::string::npos) continue;
        headers_done = true;
        // A header end at 100 and Content-Length 20 give 104 + 20 + 2 = 126 bytes to wait for;
        // without that header 104 is enough.
        want = end + 4;
        std::size_t at = 0;
        while ((at = out->find("\r\n", at)) != std::string::npos && at < end) {
            at += 2;
            if (strncasecmp(out->c_str() + at, "Content-Length:", 15) == 0) {
                want += std::strtoul(out->c_str() + at + 15, nullptr, 10) + 2;
            }
        }
    }
}

void JavaDouble::run() {
    std::vector<int> held;
    while (!stop_) {
        pollfd p{listen_fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        timeval tv{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++connections_;
        }
        if (behaviour_ == Behaviour::close_at_once) {
            ::close(fd);
            continue;
        }
        std::string request;
        // The result is not used: a request cut short is still answered and recorded with what
        // arrived.
        read_request(fd, &request);
        ::send(fd, answer_.data(), answer_.size(), MSG_NOSIGNAL);
        {
            // Recorded after the send, so a client can have its answer before requests() shows the
            // request; wait_answered bridges that gap for the first one.
            std::lock_guard<std::mutex> lock(mutex_);
            requests_.push_back(request);
            answered_ = true;
        }
        answered_cv_.notify_all();
        if (behaviour_ == Behaviour::answer_keep_open) {
            // Kept open until the loop ends, so the client sees no end of stream after the answer.
            held.push_back(fd);
        } else {
            ::close(fd);
        }
    }
    for (int fd : held) ::close(fd);
}

}  // namespace testsupport
