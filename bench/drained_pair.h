// A socket pair whose far end a thread reads to its end: the near end takes whatever a sender under
// measurement writes, as a peer that never falls behind.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

class DrainedPair {
public:
    DrainedPair() {
        int fds[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds) == 0) {
            near_ = fds[0];
            far_ = fds[1];
            drain_ = std::thread([fd = far_] {
                std::vector<char> buf(65536);
                while (::read(fd, buf.data(), buf.size()) > 0) {
                }
            });
        }
    }
    ~DrainedPair() {
        if (near_ >= 0) ::close(near_);
        if (drain_.joinable()) drain_.join();
        if (far_ >= 0) ::close(far_);
    }
    DrainedPair(const DrainedPair&) = delete;
    DrainedPair& operator=(const DrainedPair&) = delete;
    int fd() const { return near_; }

private:
    int near_ = -1;
    int far_ = -1;
    std::thread drain_;
};
