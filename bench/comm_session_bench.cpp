// Moving bytes through sessions of the session layer: OS_COMM_sess_write on one thread and
// OS_COMM_sess_read of the same count on another, over loopback with the trace off, against
// blocking send/recv of the same bytes on a plain loopback connection.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "runtime/comm/os_comm.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"

namespace {

struct Root {
    testsupport::AgentDir agent;
};
Root g_root;

int local_port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
}

void BM_SessionWriteRead(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    const int size = static_cast<int>(state.range(0));
    OS_COMM_HANDLE server;
    std::string port = "0";
    if (OS_COMM_init(OS_COMM_SERVER, OS_COMM_PROC_LISTENER, "127.0.0.1", port.data(), &server, 8) != 1) {
        state.SkipWithError("no server");
        return;
    }
    std::string client_port = std::to_string(local_port(static_cast<int>(server.sock)));
    OS_COMM_HANDLE client;
    OS_COMM_SESSION out;
    OS_COMM_SESSION in;
    if (OS_COMM_init(OS_COMM_CLIENT, OS_COMM_PROC_TRACKER, "127.0.0.1", client_port.data(), &client) != 1 ||
        OS_COMM_sess_open(&client, &out) != 1 || OS_COMM_sess_open(&server, &in) != 1) {
        state.SkipWithError("no session");
        return;
    }
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string data(static_cast<std::size_t>(size), 'w');
        while (!stop && OS_COMM_sess_write(&out, data.data(), size) == 1) {
        }
    });
    std::string buf(static_cast<std::size_t>(size), '\0');
    for (auto _ : state) {
        int n = OS_COMM_sess_read(&in, buf.data(), size);
        if (n != size) {
            state.SkipWithError("short read");
            break;
        }
    }
    stop = true;
    OS_COMM_sess_close(&in);   // the writer's next write fails and it ends
    writer.join();
    OS_COMM_shut(&client);
    OS_COMM_shut(&server);
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SessionWriteRead)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

void BM_Baseline_BlockingSendRecv(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener, 4);
    a.sin_port = htons(static_cast<std::uint16_t>(local_port(listener)));
    int sender = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(sender, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int receiver = ::accept(listener, nullptr, nullptr);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string data(static_cast<std::size_t>(size), 'w');
        while (!stop) {
            std::size_t done = 0;
            while (done < data.size()) {
                ssize_t n = ::send(sender, data.data() + done, data.size() - done, MSG_NOSIGNAL);
                if (n <= 0) return;
                done += static_cast<std::size_t>(n);
            }
        }
    });
    std::string buf(static_cast<std::size_t>(size), '\0');
    for (auto _ : state) {
        std::size_t got = 0;
        while (got < buf.size()) {
            ssize_t n = ::recv(receiver, buf.data() + got, buf.size() - got, 0);
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
    }
    stop = true;
    ::shutdown(receiver, SHUT_RDWR);
    ::close(receiver);
    writer.join();
    ::close(sender);
    ::close(listener);
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Baseline_BlockingSendRecv)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
