/*
 * Runs a loopback TCP server that plays the scheduler's side of the protocol for tests. One thread
 * accepts connections and gives each a session thread, which loops over frames: read, parse,
 * choose the answer, record, reply. The refusal flag, withhold count and order counter are atomics
 * shared by the sessions, while mu_ guards the session list and the recorded messages. One byte
 * written to the wake pipe at destruction ends both kinds of thread.
 */
#include "tests/doubles/e2e_scheduler_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace testsupport {

namespace {

// Exactly n bytes; false when the peer closed, the double stops, or nothing came for 30 s.
bool read_n(int fd, int wake, std::string& out, std::size_t n) {
    out.clear();
    while (out.size() < n) {
        // The wake byte is never read out of the pipe, so a single write stays visible to every
        // thread polling it.
        pollfd p[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
        if (::poll(p, 2, 30000) <= 0 || (p[1].revents & POLLIN) != 0) return false;
        char buf[65536];
        // Capped at what is missing, so the next frame's bytes stay in the socket: with n = 10 and
        // 4 bytes held, want is 6.
        const std::size_t want = n - out.size() < sizeof buf ? n - out.size() : sizeof buf;
        const ssize_t r = ::recv(fd, buf, want, 0);
        if (r <= 0) return false;
        out.append(buf, static_cast<std::size_t>(r));
    }
    return true;
}

void send_all(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL makes a send to a closed peer return an error instead of raising SIGPIPE,
        // which would end the test process.
        const ssize_t w = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (w <= 0) return;
        sent += static_cast<std::size_t>(w);
    }
}

bool is_job_end(const SchedMessage& m) {
    for (const auto& r : m.records) {
        if (r.first == 7) return true;   // LONGEX: the job ended
    }
    return false;
}

}  // namespace

RoadSchedulerDouble::RoadSchedulerDouble() {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (::pipe(wake_) != 0) wake_[0] = wake_[1] = -1;
    // Started last, because the loop needs the listening socket and the wake pipe in place.
    acceptor_ = std::thread([this] { accept_loop(); });
}

RoadSchedulerDouble::~RoadSchedulerDouble() {
    if (wake_[1] >= 0) {
        const char c = 'x';
        (void)!::write(wake_[1], &c, 1);
    }
    acceptor_.join();
    std::vector<Session> sessions;
    {
        // Swapped out so the joins run without the lock: a session may still need mu_ to record
        // its message.
        std::lock_guard<std::mutex> g(mu_);
        sessions.swap(sessions_);
    }
    for (Session& s : sessions) s.thread.join();
    ::close(listen_fd_);
    for (int fd : wake_) {
        if (fd >= 0) ::close(fd);
    }
}

void RoadSchedulerDouble::accept_loop() {
    for (;;) {
        pollfd p[2] = {{listen_fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
        if (::poll(p, 2, -1) < 0) continue;
        if ((p[1].revents & POLLIN) != 0) return;
        const int fd = ::accept(listen_fd_, nullptr, nullptr);
        if (fd < 0) continue;
        std::vector<Session> ended;
        {
            std::lock_guard<std::mutex> g(mu_);
            // After a removal i stays put, since the last session moved into that slot is still
            // unchecked.
            for (std::size_t i = 0; i < sessions_.size();) {
                if (sessions_[i].done->load()) {
                    ended.push_back(std::move(sessions_[i]));
                    sessions_[i] = std::move(sessions_.back());
                    sessions_.pop_back();
                } else {
                    ++i;
                }
            }
            auto done = std::make_shared<std::atomic<bool>>(false);
            sessions_.push_back({std::thread([this, fd, done] {
                                     serve(fd);
                                     ::close(fd);
                                     // Set after serve is finished with mu_, so joining a session
                                     // marked done hardly waits.
                                     done->store(true);
                                 }),
                                 done});
        }
        for (Session& s : ended) s.thread.join();
    }
}

void RoadSchedulerDouble::serve(int fd) {
    for (;;) {
        RoadMessage got;
        std::string frame;
        // A frame opens with "a " and eight characters read as a hex length: "a 0000001f"
        // announces 31 bytes of text.
        if (!read_n(fd, wake_[0], frame, 10) || frame.compare(0, 2, "a ") != 0) return;
        got.message.frame = frame;
        if (!read_n(fd, wake_[0], got.message.text, std::strtoul(frame.substr(2).c_str(), nullptr, 16))) return;
        got.at = std::chrono::steady_clock::now();
        sched_wire::parse(got.message);
        const SchedMessage& m = got.message;
        std::string reply;
        const std::string utility = utility_text(m);
        const int digits = m.version >= "05" ? 5 : 4;
        if (m.first_type() == 19) {
            const bool refused = utility.rfind("qrnorder", 0) == 0 && refuse_orders_.load();
            char id[16];
            // Refused requests use up a number too: if the second of three is refused, the
            // accepted ones show 00001 and 00003.
            std::snprintf(id, sizeof id, "%05d", next_order_.fetch_add(1));
            const std::string text =
                refused ? std::string("Order refused by the server") : std::string("Job ordered. ORDER ID: ") + id;
            got.answer = refused ? "N" : "Y";
            reply = sched_wire::framed(sched_wire::header(m, "D", "L", m.seq + 1) +
                                       sched_wire::record(20, sched_wire::fixed(got.answer, 1) + sched_wire::var("0", 1)) +
                                       sched_wire::record(17, sched_wire::var(text, digits)));
        } else if (is_job_end(m) && withhold_.load() > 0) {
            // Job-ended messages alone use up the count, which all connections share.
            withhold_.fetch_sub(1);
            got.answer = "-";
        } else {
            got.answer = "C";
            reply = sched_wire::framed(sched_wire::header(m, "C", "L", m.seq + 1));
        }
        {
            // Recorded before the reply goes out, so a peer holding its answer can count on the
            // message being in received().
            std::lock_guard<std::mutex> g(mu_);
            received_.push_back(got);
        }
        if (got.answer == "-") return;   // no answer: the connection closes
        send_all(fd, reply);
    }
}

std::vector<RoadMessage> RoadSchedulerDouble::received() const {
    std::lock_guard<std::mutex> g(mu_);
    return received_;
}

std::vector<RoadMessage> RoadSchedulerDouble::received_since(std::size_t from) const {
    std::lock_guard<std::mutex> g(mu_);
    // The list only grows, so a caller can pass the number already seen: with 5 recorded, from = 3
    // copies the last two.
    if (from >= received_.size()) return {};
    return std::vector<RoadMessage>(received_.begin() + static_cast<std::ptrdiff_t>(from), received_.end());
}

std::string RoadSchedulerDouble::utility_text(const SchedMessage& m) {
    // UTILACT: a six-character prefix field, USER and HOSTNAME (VAR2), then TEXT (VAR5).
    for (const auto& [type, rec] : m.records) {
        if (type != 19) continue;
        // Each pass skips a two-digit length and its field. With "04root" and "03abc" after the
        // prefix, at goes 6, 12, 17; the TEXT length is at 17 and its text at 22.
        std::size_t at = 6;
        for (int i = 0; i < 2 && at + 2 <= rec.size(); ++i)
            at += 2 + static_cast<std::size_t>(std::atoi(rec.substr(at, 2).c_str()));
        if (at + 5 > rec.size()) return "";
        return rec.substr(at + 5, static_cast<std::size_t>(std::atol(rec.substr(at, 5).c_str())));
    }
    return "";
}

}  // namespace testsupport
