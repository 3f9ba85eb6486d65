// The loopback connections of the session benchmarks: two ends of the session layer, each with a
// session open, and, for the baselines, a plain connected pair of sockets made the same way.
#pragma once

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <thread>

#include "runtime/comm/os_comm.h"

namespace comm_bench {

inline int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

// A listener of the session layer on a free loopback port and a client of it, a session open at
// each end: out the client's, in the server's.
struct SessionPair {
    OS_COMM_HANDLE server;
    OS_COMM_HANDLE client;
    OS_COMM_SESSION out;
    OS_COMM_SESSION in;

    // false, with the state skipped, when either end cannot be had.
    bool open(benchmark::State& state) {
        std::string port = "0";
        if (OS_COMM_init(OS_COMM_SERVER, OS_COMM_PROC_LISTENER, "127.0.0.1", port.data(), &server, 8) != 1) {
            state.SkipWithError("no server");
            return false;
        }
        std::string client_port = std::to_string(local_port(static_cast<int>(server.sock)));
        if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", client_port.data(), &client) != 1 ||
            OS_COMM_sess_open(&client, &out) != 1 || OS_COMM_sess_open(&server, &in) != 1) {
            state.SkipWithError("no session");
            return false;
        }
        return true;
    }

    // Closes the server's end, so that the writer's next write fails and it ends, waits for the
    // writer and shuts both ends.
    void close(std::thread& writer) {
        OS_COMM_sess_close(&in);
        writer.join();
        OS_COMM_shut(&client);
        OS_COMM_shut(&server);
    }
};

// A plain loopback connection: what sender sends, receiver receives.
struct SocketPair {
    int listener = -1;
    int sender = -1;
    int receiver = -1;

    SocketPair() {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(listener, 4);
        a.sin_port = htons(static_cast<std::uint16_t>(local_port(listener)));
        sender = ::socket(AF_INET, SOCK_STREAM, 0);
        ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
        receiver = ::accept(listener, nullptr, nullptr);
    }

    // Shuts the receiving end, so that the writer's next send fails and it ends, waits for the
    // writer and closes the rest.
    void close(std::thread& writer) {
        ::shutdown(receiver, SHUT_RDWR);
        ::close(receiver);
        writer.join();
        ::close(sender);
        ::close(listener);
    }

    // The n bytes of data sent whole; false when the connection failed.
    bool send_all(const char* data, std::size_t n) const {
        std::size_t done = 0;
        while (done < n) {
            ssize_t sent = ::send(sender, data + done, n - done, MSG_NOSIGNAL);
            if (sent <= 0) return false;
            done += static_cast<std::size_t>(sent);
        }
        return true;
    }

    // n bytes received whole into buf; false when the connection ended first.
    bool recv_all(char* buf, std::size_t n) const {
        std::size_t got = 0;
        while (got < n) {
            ssize_t r = ::recv(receiver, buf + got, n - got, 0);
            if (r <= 0) return false;
            got += static_cast<std::size_t>(r);
        }
        return true;
    }
};

}  // namespace comm_bench
