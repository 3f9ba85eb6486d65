// What the benchmarks of the agent's general requests share: a socket pair whose far end a thread
// reads to its end (the near end takes whatever a sender under measurement writes, as a peer that
// never falls behind), a request-thread session on it, and one request handled on that session.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/comm/os_comm.h"
#include "runtime/dsect/dsect_one.h"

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
    // A request thread's session on the near end.
    OS_COMM_SESSION session() const {
        OS_COMM_SESSION s{};
        s.sock = near_;
        s.mode = OS_COMM_SERVER;
        s.proc = OS_COMM_PROC_REQUEST;
        s.timeout = 30;
        return s;
    }

private:
    int near_ = -1;
    int far_ = -1;
    std::thread drain_;
};

// The general-request handler on the document, sent as one record from the server to the module
// of appl_type; its result.
inline int handle_general_request(OS_COMM_SESSION* session, const char* text, const char* appl_type, ULVError* err) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = DSECT_TYPE_GENERAL_REQUEST;
    std::snprintf(d.version, sizeof d.version, "13");
    DSECT_ONE_append_dsect_var(&d, "XMLBUF", text, DF_VAR5);
    DSECT_HEADER h;
    DSECT_ONE_init_header(&h, "13", "CM", "G ", "R", "L", "100001200005", 7, "agentA", "qrnsrv", "", appl_type, "1.0");
    *err = ULVError{};
    const int rc = AG_GENERAL_handle_request(&h, &d, session, err, 0, nullptr);
    DSECT_ONE_delete(&d);
    return rc;
}

// Writes text to fd in pieces of at most piece bytes; false when a write fell short.
inline bool write_in_pieces(int fd, const std::string& text, std::size_t piece) {
    for (std::size_t at = 0; at < text.size(); at += piece) {
        const std::size_t n = std::min(piece, text.size() - at);
        if (::write(fd, text.data() + at, n) != static_cast<ssize_t>(n)) return false;
    }
    return true;
}
