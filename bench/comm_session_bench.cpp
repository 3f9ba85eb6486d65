// Moving bytes through sessions of the session layer: OS_COMM_sess_write on one thread and
// OS_COMM_sess_read of the same count on another, over loopback with the trace off, against
// blocking send/recv of the same bytes on a plain loopback connection.
#include <benchmark/benchmark.h>

#include <atomic>
#include <string>
#include <thread>

#include "bench/comm_bench_util.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"

namespace {

// A writer thread pushes blocks of one size into a loopback connection while the benchmark thread
// takes blocks of the same size out, so an iteration covers the arrival of one full block. The
// threads share the connection and the stop flag. The flag is set before close, which first shuts
// the reading end, so that a writer held up by a full connection comes back with a failure, and
// then joins the writer.
struct Root {
    testsupport::AgentDir agent;
};
Root g_root;

void BM_SessionWriteRead(benchmark::State& state) {
    OS_DIAG_set_debug_level(0);
    const int size = static_cast<int>(state.range(0));
    comm_bench::SessionPair ends;
    // This return comes before the writer starts: destroying a joinable std::thread would
    // terminate the program.
    if (!ends.open(state)) return;
    OS_COMM_SESSION& out = ends.out;
    OS_COMM_SESSION& in = ends.in;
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
            // Leaves only the loop, since close must still join the writer.
            break;
        }
    }
    stop = true;
    ends.close(writer);
    // The iteration count makes the product 64 bits wide: 3000 blocks of 1048576 bytes are
    // 3145728000, too many for an int.
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_SessionWriteRead)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

void BM_Baseline_BlockingSendRecv(benchmark::State& state) {
    const int size = static_cast<int>(state.range(0));
    comm_bench::SocketPair pair;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        const std::string data(static_cast<std::size_t>(size), 'w');
        while (!stop) {
            if (!pair.send_all(data.data(), data.size())) return;
        }
    });
    std::string buf(static_cast<std::size_t>(size), '\0');
    for (auto _ : state) {
        (void)pair.recv_all(buf.data(), buf.size());
    }
    stop = true;
    pair.close(writer);
    state.SetBytesProcessed(state.iterations() * size);
}
BENCHMARK(BM_Baseline_BlockingSendRecv)->Arg(1024)->Arg(64 * 1024)->Arg(1024 * 1024);

}  // namespace
