// Framed messages through sessions: AG_DSECT_comm_message_write on one thread and
// AG_DSECT_comm_message_read on another over loopback, with the communication trace off and on,
// against plain send/recv of the same bytes (frame included) on a loopback connection made the
// same way. Messages are a header and TEXT records of 1 KB, 32 KB and 1 MB.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/comm_bench_util.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl.h"
#include "tests/support/agent_dir.h"

namespace {

struct Root {
    testsupport::AgentDir agent;
};
Root g_root;

// A message of about size bytes: a header and TEXT records of at most 32,000 characters.
std::string message_of(std::size_t size) {
    DSECT_LIST list;
    DSECT_LIST_create(&list, 0, "13", "CM", "G ", "D", "L", "100001200005", 1, "agentA", "qrnsrv", "", "SAP", "1.0");
    std::size_t have = 100;
    while (have < size) {
        std::size_t n = size - have > 32000 ? 32000 : size - have;
        DSECT d;
        DSECT_APPL_create_text("13", &d, std::string(n, 't').c_str());
        DSECT_LIST_append(&list, &d);
        DSECT_ONE_delete(&d);
        have += n + 12;
    }
    DSECT_MSG msg;
    DSECT_LIST_mk_msg(&list, &msg);
    DSECT_LIST_free(&list);
    std::string text(msg.text, static_cast<std::size_t>(msg.len));
    DSECT_LIST_delete_message(&msg);
    return text;
}

void set_trace(bool on) {
    g_root.agent.write("DATA/CONFIG.dat", std::string("COMMOPT SSL=N\nCOMM_TRACE ") + (on ? "1" : "0") + "\n");
    GM_PARAM_clear();
}

void BM_MessageWriteRead(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    const bool trace = state.range(1) != 0;
    set_trace(trace);
    const std::string text = message_of(static_cast<std::size_t>(state.range(0)));
    comm_bench::SessionPair ends;
    if (!ends.open(state)) return;
    OS_COMM_SESSION& out = ends.out;
    OS_COMM_SESSION& in = ends.in;
    OS_COMM_trace_initialze(&ends.client);
    out.trace_initialised = in.trace_initialised = 1;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        DSECT_MSG msg{const_cast<char*>(text.data()), static_cast<int>(text.size())};
        while (!stop && AG_DSECT_comm_message_write(&out, &msg) == 1) {
        }
    });
    for (auto _ : state) {
        DSECT_MSG got;
        if (AG_DSECT_comm_message_read(&in, &got) != 1) {
            state.SkipWithError("read failed");
            break;
        }
        AG_DSECT_message_delete(&got);
    }
    stop = true;
    ends.close(writer);
    set_trace(false);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size() + 10));
}
// With the trace on every message is also written to the trace file: a bounded run.
BENCHMARK(BM_MessageWriteRead)->Args({1024, 0})->Args({32 * 1024, 0})->Args({1024 * 1024, 0});
BENCHMARK(BM_MessageWriteRead)->Args({1024, 1})->Args({32 * 1024, 1})->Args({1024 * 1024, 1})->Iterations(20);

void BM_Baseline_RawFramedSendRecv(benchmark::State& state) {
    const std::string text = message_of(static_cast<std::size_t>(state.range(0)));
    char frame[16];
    std::snprintf(frame, sizeof frame, "a %08zx", text.size());
    const std::string wire = frame + text;
    comm_bench::SocketPair pair;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop) {
            if (!pair.send_all(wire.data(), wire.size())) return;
        }
    });
    auto recv_all = [&pair](char* buf, std::size_t n) { return pair.recv_all(buf, n); };
    for (auto _ : state) {
        char head[11] = {};
        if (!recv_all(head, 10)) break;
        std::size_t len = std::strtoul(head + 2, nullptr, 16);
        char* body = static_cast<char*>(std::malloc(len + 1));
        if (!recv_all(body, len)) {
            std::free(body);
            break;
        }
        body[len] = '\0';
        benchmark::DoNotOptimize(body);
        std::free(body);
    }
    stop = true;
    pair.close(writer);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(wire.size()));
}
BENCHMARK(BM_Baseline_RawFramedSendRecv)->Arg(1024)->Arg(32 * 1024)->Arg(1024 * 1024);

}  // namespace
