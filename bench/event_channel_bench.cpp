// The tracker event channel: 10,000 events of 60 characters from OS_EVENT_send to
// OS_EVENT_receive, against a plain connect, send and close answered by accept and read-to-close
// of the same bytes on a loopback port; and the main multi-tracker's receive with 1 and with
// 256 idle registered workers (the time per event may grow with the workers at most 3x).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

constexpr int kEvents = 10000;
// OS_EVENT_send gets the type "appl" and this text separately; the baseline joins them with one
// blank, so 4 + 1 + 55 makes the 60 bytes it expects.
const std::string kText(60 - 5, 't');   // "appl " and the text: 60 characters

// The order of the members matters: params is built from agent, so agent must be declared first,
// and it is destroyed last.
struct Root {
    testsupport::AgentDir agent;
    testsupport::ConfigTables params{agent};
};
Root& root() {
    // Built on the first call and kept until the process ends, so the channel benchmarks share one
    // agent directory and one CONFIG table.
    static Root r;
    return r;
}

// Binds with sin_port left at 0, so the system picks a free port; getsockname then reads the
// number back into *port. The caller owns the returned descriptor.
int loopback_listener(int* port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, SOMAXCONN);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

// Returns a connected descriptor that the caller must close, or -1 when the connect fails, with
// the socket already closed.
int connect_to(int port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// A port for the channel: taken from the system and released.
void channel_port() {
    int port = 0;
    ::close(loopback_listener(&port));
    root().params.set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(port));
}

void BM_EventSendReceive(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    root();
    channel_port();
    // Shut first, so that the init below starts afresh on the port just written to CONFIG.
    OS_EVENT_shut_srv();
    if (OS_EVENT_init_srv() != 1) {
        state.SkipWithError("no listener");
        return;
    }
    char appltype[OS_EVENT_APPLTYPE_SIZE];
    char text[256];
    for (auto _ : state) {
        if (OS_EVENT_send("appl", kText.c_str(), 0, 0) != 1 ||
            OS_EVENT_receive(appltype, text, sizeof text, nullptr, 5) != 1) {
            state.SkipWithError("event lost");
            break;
        }
    }
    OS_EVENT_shut_srv();
    state.SetItemsProcessed(state.iterations());
}
// A fixed iteration count makes each run exactly kEvents events, instead of a number chosen by
// elapsed time.
BENCHMARK(BM_EventSendReceive)->Iterations(kEvents);

void BM_Baseline_ConnectSendClose(benchmark::State& state) {
    int port = 0;
    int listener = loopback_listener(&port);
    const std::string message = "appl " + kText;
    char buf[1024];
    for (auto _ : state) {
        // One thread can play both ends: the connection completes in the listen backlog and the 60
        // bytes wait in the socket buffer until accept and recv fetch them.
        int out = connect_to(port);
        ::send(out, message.data(), message.size(), MSG_NOSIGNAL);
        ::close(out);
        int in = ::accept(listener, nullptr, nullptr);
        std::size_t got = 0;
        // TCP may deliver the message in pieces, so each read appends at buf + got until the
        // peer's close gives 0. The length shrinks with got, which keeps the total within 1,023
        // bytes.
        for (ssize_t n; (n = ::recv(in, buf + got, sizeof buf - 1 - got, 0)) > 0;) got += static_cast<std::size_t>(n);
        ::close(in);
        if (got != message.size()) {
            state.SkipWithError("short read");
            break;
        }
    }
    ::close(listener);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Baseline_ConnectSendClose)->Iterations(kEvents);

// Events to the main multi-tracker while range(0) registered workers stay idle.
void BM_MultiTrackerReceive(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    root();
    channel_port();
    OS_EVENT_shut_srv();
    if (OS_EVENT_init_srv() != 1) {
        state.SkipWithError("no listener");
        return;
    }
    char value[64] = "";
    GM_PARAM_get_sized("CONFIG", "TRACKER_EVENT_PORT", value, sizeof value);
    const int port = std::atoi(value);
    ULVLIST_handle_typ workers{};
    // The client ends stay open here for the whole run; closing one would end that worker's
    // connection, and it would no longer be idle.
    std::vector<int> peers;
    int kind = 0;
    char appltype[OS_EVENT_APPLTYPE_SIZE];
    char text[256];
    for (int i = 0; i < state.range(0); ++i) {
        int fd = connect_to(port);
        const std::string id = "ATW" + std::to_string(i);
        char head[8];
        // The head is "$^$" and the id's length padded to four places: ATW12 is sent as "$^$
        // 5ATW12". Its seven characters and the terminator fill head exactly.
        std::snprintf(head, sizeof head, "$^$%4zu", id.size());
        const std::string frame = head + id;
        ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
        SOCKET accepted = OS_COMM_NO_SOCKET;
        // Each registration is received before the next worker connects, so the accepted socket
        // belongs to the id just sent.
        if (OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, sizeof text, nullptr, 5, &accepted,
                                                   &workers) != 1 ||
            kind != OS_EVENT_KIND_WORKER_ID) {
            state.SkipWithError("registration lost");
            return;
        }
        OS_EVENT_WORKER_HEAD rec{accepted, OS_EVENT_WORKER_REGISTERED};
        ULVLIST_append(&workers, &rec, sizeof rec);
        peers.push_back(fd);
    }
    for (auto _ : state) {
        // The event's own socket is never appended to workers, so the list keeps its range(0)
        // entries throughout the timed loop.
        SOCKET accepted = OS_COMM_NO_SOCKET;
        if (OS_EVENT_send("appl", kText.c_str(), 0, 0) != 1 ||
            OS_EVENT_receive_from_multiple_senders(&kind, appltype, text, sizeof text, nullptr, 5, &accepted,
                                                   &workers) != 1) {
            state.SkipWithError("event lost");
            break;
        }
    }
    // Rewinds the list so the walk below starts at its first record. The sockets are closed
    // through the records, so this must come before the clear.
    ULVLIST_reset(&workers);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&workers, &data, &len) == 1) OS_EVENT_close_worker_socket(data);
    ULVLIST_clear(&workers);
    for (int fd : peers) ::close(fd);
    OS_EVENT_shut_srv();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MultiTrackerReceive)->Arg(1)->Arg(256)->Iterations(kEvents);

}  // namespace
