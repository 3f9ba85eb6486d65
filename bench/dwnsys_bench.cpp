// A job-output download of 100 MB sent to the server double over loopback: the output read from
// an output link of 100-byte lines and from the module's 30 KB SYSOUT pieces, each without limits
// and with head and tail limits of 10 MB. The double reads every framed message on its own thread.
// Baseline in the same run: the same bytes (the messages the download sent, captured once before
// the timing) written on a loopback socket in 256 KB writes and read by the same double.
// Targets: the module pieces within 2x of the baseline, the link lines within 3x.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/cm/ag_chunk.h"
#include "runtime/agent/listener/ag_dwnsys.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_proc.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

using testsupport::ListenerPeerDouble;
using testsupport::SchedMessage;

constexpr std::size_t kOutput = 100u * 1024u * 1024u;
constexpr std::size_t kLine = 100;
constexpr int kPiece = AG_MAIN_MAX_CHUNK_SIZE - 1;   // a whole piece fits the offered text
constexpr std::size_t kWrite = 256u * 1024u;
constexpr int kIterations = 3;
constexpr int kRepetitions = 3;

enum Source { kLinkLines = 0, kModulePieces = 1 };

struct Root {
    testsupport::AgentDir agent;
    testsupport::ConfigTables params{agent};
    testsupport::FakeSubmitModule module;
    Root() {
        OS_PROC_set_name("qrnag");
        OS_PROC_set_prod_dir(agent.path().c_str());
        OS_DIAG_set_debug_level(0);
        params.set("CONFIG", "DBGLVL", "0");
        params.set("CONFIG", "AGENT_DIR", agent.path());
        params.set("FAKESUB", "CM_LIB_NAME", testsupport::kScriptedModule);
        params.set("FAKESUB", "CM_DIR", FAKECM_DIR);
        params.set("FAKELINK", "CM_LIB_NAME", testsupport::kScriptedModule);
        params.set("FAKELINK", "CM_DIR", FAKECM_DIR);
        params.set("FAKELINK", "CM_OUTPUT_FILENAME_TEMPLATE", "%JOBNAME%_%RUNNO%.log");
        // 100 MB of 100-byte lines in the job's output link.
        std::string line(kLine - 1, 'x');
        line += '\n';
        std::string block;
        for (int i = 0; i < 10000; ++i) block += line;
        agent.write("SYSOUT/J1_3.log", "");
        std::ofstream out(agent.path() + "/SYSOUT/J1_3.log", std::ios::binary);
        for (std::size_t n = 0; n < kOutput; n += block.size()) out << block;
        FakeSubmitScript s;
        s.piece_size = kPiece;
        s.piece_count = static_cast<int>((kOutput + kPiece - 1) / kPiece);
        module.script(s);
        AG_ATTACH_find_init();
    }
};
Root& root() {
    static Root r;
    return r;
}

void set_limits(bool limited) {
    root().params.set("CONFIG", "OUTPUT_LIMIT_SIZE_START", limited ? "10240" : "0");
    root().params.set("CONFIG", "OUTPUT_LIMIT_SIZE_END", limited ? "10240" : "0");
}

// A loopback connection: the double's end and the agent's end.
struct Loopback {
    ListenerPeerDouble server;
    int agent_fd = -1;
    Loopback() {
        const int l = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(l, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(l, 1);
        socklen_t len = sizeof a;
        ::getsockname(l, reinterpret_cast<sockaddr*>(&a), &len);
        if (server.connect(ntohs(a.sin_port))) agent_fd = ::accept(l, nullptr, nullptr);
        ::close(l);
    }
    ~Loopback() {
        if (agent_fd >= 0) ::close(agent_fd);
    }
};

OS_COMM_SESSION session_on(int fd) {
    OS_COMM_SESSION s{};
    s.sock = fd;
    s.mode = OS_COMM_SERVER;
    s.proc = OS_COMM_PROC_REQUEST;
    s.timeout = 60;
    std::snprintf(s.sender_ip, sizeof s.sender_ip, "%s", "127.0.0.1");
    return s;
}

// The download's request and its run on the agent's end; true when it succeeded.
bool download(Source source, OS_COMM_SESSION* session) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 2;
    std::snprintf(d.version, sizeof d.version, "13");
    DSECT_ONE_append_dsect_var(&d, "ORDERNO", "0000a", DF_VAR3);
    DSECT_ONE_append_dsect_var(&d, "RUNNO", "3", DF_VAR3);
    DSECT_ONE_append_dsect_var(&d, "JOBNAME", "J1", DF_VAR3);
    DSECT_HEADER h;
    DSECT_ONE_init_header(&h, "13", "CM", "R ", "R", "L", "100001200005", 7, "agentA", "qrnsrv", "",
                          source == kLinkLines ? "FAKELINK" : "FAKESUB", "1.0");
    ULVError err{};
    const int rc = AG_DWNSYS_handle_request(&h, &d, nullptr, session, &err);
    DSECT_ONE_delete(&d);
    return rc == 1;
}

// The double reads messages until it has the bytes of one download.
void read_all(ListenerPeerDouble* server, std::size_t bytes) {
    std::size_t got = 0;
    SchedMessage m;
    while (got < bytes && server->read(&m, 60000)) got += m.frame.size() + m.text.size();
}

// The raw bytes of one download, as the double's socket receives them (untimed); empty when the
// download failed.
std::string capture(Source source) {
    Loopback link;
    std::string bytes;
    std::thread reader([&] {
        char buf[1 << 16];
        for (;;) {
            const ssize_t r = ::recv(link.server.fd(), buf, sizeof buf, 0);
            if (r <= 0) break;
            bytes.append(buf, static_cast<std::size_t>(r));
        }
    });
    OS_COMM_SESSION s = session_on(link.agent_fd);
    const bool ok = download(source, &s);
    ::shutdown(link.agent_fd, SHUT_WR);
    reader.join();
    if (!ok) bytes.clear();
    return bytes;
}

void BM_Download(benchmark::State& state) {
    const auto source = static_cast<Source>(state.range(0));
    root();
    set_limits(state.range(1) != 0);
    const std::size_t expected = capture(source).size();
    if (expected == 0) {
        state.SkipWithError("the download failed");
        return;
    }
    Loopback link;
    OS_COMM_SESSION s = session_on(link.agent_fd);
    for (auto _ : state) {
        std::thread reader([&] { read_all(&link.server, expected); });
        const bool ok = download(source, &s);
        reader.join();
        if (!ok) {
            state.SkipWithError("the download failed");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(expected));
}

void BM_Baseline_LoopbackWrites(benchmark::State& state) {
    const auto source = static_cast<Source>(state.range(0));
    root();
    set_limits(state.range(1) != 0);
    const std::string bytes = capture(source);
    if (bytes.empty()) {
        state.SkipWithError("the download failed");
        return;
    }
    Loopback link;
    for (auto _ : state) {
        std::thread reader([&] { read_all(&link.server, bytes.size()); });
        for (std::size_t at = 0; at < bytes.size();) {
            const std::size_t n = bytes.size() - at < kWrite ? bytes.size() - at : kWrite;
            const ssize_t w = ::send(link.agent_fd, bytes.data() + at, n, MSG_NOSIGNAL);
            if (w <= 0) break;
            at += static_cast<std::size_t>(w);
        }
        reader.join();
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Arguments: the source (0 link lines, 1 module pieces) and limits (0 none, 1 S = E = 10 MB).
void Cases(benchmark::internal::Benchmark* b) {
    b->ArgNames({"pieces", "limits"});
    for (int source : {kLinkLines, kModulePieces}) {
        for (int limited : {0, 1}) b->Args({source, limited});
    }
    // The machine's other work moves single runs a lot: both sides report the median.
    b->Iterations(kIterations)
        ->Repetitions(kRepetitions)
        ->ReportAggregatesOnly(true)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_Download)->Apply(Cases);
BENCHMARK(BM_Baseline_LoopbackWrites)->Apply(Cases);

}  // namespace
