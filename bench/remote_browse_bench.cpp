// Remote browse of a directory of 1k, 10k and 100k files: the whole request (checks, password
// file, the browse module double appending its entries, entries streamed in parts to a socket
// whose peer a thread drains), against plain code building the same XML by std::string appends
// and writing it in the same parts. The ratio should stay within 3x and the time grow linearly.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "bench/general_bench_util.h"
#include "runtime/agent/ag_attach_cache.h"
#include "runtime/agent/ag_general.h"
#include "runtime/agent/ag_general_browse.h"
#include "runtime/agent/ag_handlers.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_proc.h"
#include "tests/doubles/fakecm_browse.h"
#include "tests/support/agent_dir.h"
#include "tests/support/security_module.h"

namespace {

struct Agent {
    testsupport::AgentDir dir;
    testsupport::SecurityModule sec{dir};
    void* module = nullptr;
    fakebrowse_set_fn set = nullptr;
    Agent() {
        OS_PROC_set_name("qrnag");
        sec.config().set("CONFIG", "CM_APPL_TYPE", "SAP");
        sec.config().set("CONFIG", "CMLIST", "SAP");
        sec.config().set("SAP", "CM_LIB_NAME", "fakecm_browse");
        sec.config().set("SAP", "CM_DIR", FAKECM_DIR);
        dir.write("TEMP/.keep", "");
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        AG_ATTACH_find_init();
        module = ::dlopen(FAKECM_DIR "/fakecm_browse.so", RTLD_NOW | RTLD_LOCAL);
        if (module != nullptr) set = reinterpret_cast<fakebrowse_set_fn>(::dlsym(module, "fakebrowse_set"));
    }
};

Agent& agent() {
    static auto& a = *new Agent;
    return a;
}

std::string request(long n) {
    return "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent>"
           "<ACTION>REMOTEBROWSEFIRST_REQUEST</ACTION></HEADER><BODY><TARGET>hostB</TARGET><VIA>agentA</VIA>"
           "<RH_CONN_PROTOCOL>S</RH_CONN_PROTOCOL><RUN_AS>dom\\alice</RUN_AS><PATH>/data</PATH><MAX_ENTRIES>" +
           std::to_string(n) + "</MAX_ENTRIES></BODY></VEXACM>";
}

void BM_RemoteBrowse(benchmark::State& state) {
    Agent& a = agent();
    if (a.set == nullptr) {
        state.SkipWithError("the browse module double cannot be loaded");
        return;
    }
    FakeBrowseScript s;
    s.generated = static_cast<int>(state.range(0));
    s.name_length = 24;
    a.set(&s);
    const std::string text = request(state.range(0));
    DrainedPair pair;
    OS_COMM_SESSION session = pair.session();
    for (auto _ : state) {
        ULVError err{};
        if (handle_general_request(&session, text.c_str(), "SAP", &err) != 1) state.SkipWithError("the browse failed");
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_RemoteBrowse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// The same entries appended to a std::string as XML, cut and written in the same parts.
void BM_BaselineStringBrowse(benchmark::State& state) {
    agent();
    const long n = state.range(0);
    const std::string name(24, 'f');
    DrainedPair pair;
    for (auto _ : state) {
        std::string reply = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER></HEADER><BODY>"
                            "<REMOTEBROWSEFIRST_response><TARGET>hostB</TARGET><LIST>";
        for (long i = 0; i < n; ++i) {
            if (reply.size() + 800 >= AG_GENERAL_BROWSE_PART) {
                if (::write(pair.fd(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    state.SkipWithError("write failed");
                reply.clear();
            }
            reply += "<FILE><NAME>";
            reply += name;
            reply += "</NAME><SIZE>";
            reply += std::to_string(i);
            reply += "</SIZE><MODIFIED_DATE>20261214031500</MODIFIED_DATE></FILE>";
        }
        reply += "</LIST></REMOTEBROWSEFIRST_response></BODY></VEXACM>";
        if (::write(pair.fd(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            state.SkipWithError("write failed");
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselineStringBrowse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
