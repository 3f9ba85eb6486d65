// The reply of a general request: GET_AGENT_CONFIG_PARAMS_REQUEST over a parameter map of 100,
// 2,000 and 20,000 sections, handled whole (map read, reply built, sent in TEXT messages of
// 16,384 characters on a socket whose peer a thread drains), against plain code appending the
// same reply text to a std::string and writing it in 16,384-character pieces to such a socket.
// The ratio should stay within 3x and the time grow linearly with the sections. A second
// baseline also reads the map file with std::getline for every reply; the handler reads it again
// only when the file has changed.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/general_bench_util.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_proc.h"
#include "tests/support/agent_dir.h"

namespace {

// A parameter map of n sections, each read from CONFIG.
std::string write_map(int n) {
    std::ofstream map("DATA/PARAMMAP.dat");
    for (int i = 0; i < n; ++i) {
        map << "[PARAM_" << i << "]\nTable CONFIG\nDefault value " << i << "\nCategory General|Agent\n"
            << "Description The parameter number " << i << " of the agent\n";
    }
    return "DATA/PARAMMAP.dat";
}

struct Agent {
    testsupport::AgentDir dir;
    Agent() {
        std::ofstream config("DATA/CONFIG.dat");
        config << "CM_APPL_TYPE OS\nPARAM_1 one\n";
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        OS_PROC_set_prod_dir(dir.path().c_str());
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

const char kRequest[] =
    "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent>"
    "<ACTION>GET_AGENT_CONFIG_PARAMS_REQUEST</ACTION></HEADER><BODY></BODY></VEXACM>";

void BM_GeneralConfigParamsReply(benchmark::State& state) {
    agent();
    write_map(static_cast<int>(state.range(0)));
    DrainedPair pair;
    OS_COMM_SESSION session = pair.session();
    for (auto _ : state) {
        ULVError err{};
        if (handle_general_request(&session, kRequest, "OS", &err) != 1) state.SkipWithError(err.text);
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_GeneralConfigParamsReply)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// The same reply text appended to a std::string and written in 16,384-character pieces.
void BM_BaselineStringReplyInPieces(benchmark::State& state) {
    agent();
    const int n = static_cast<int>(state.range(0));
    std::vector<std::string> values;
    for (int i = 0; i < n; ++i) values.push_back(std::to_string(i));
    DrainedPair pair;
    for (auto _ : state) {
        std::string reply = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent>"
                            "<ACTION>GET_AGENT_CONFIG_PARAMS_REQUEST</ACTION></HEADER><BODY>"
                            "<GET_AGENT_CONFIG_PARAMS_response><agent_system_parameters>";
        for (const std::string& v : values) {
            reply += "<agent_system_parameter><Key>PARAM_";
            reply += v;
            reply += "</Key><Table>CONFIG</Table><Default>value ";
            reply += v;
            reply += "</Default><Category>General|Agent</Category><Description>The parameter number ";
            reply += v;
            reply += " of the agent</Description><Value>value ";
            reply += v;
            reply += "</Value></agent_system_parameter>";
        }
        reply += "</agent_system_parameters></GET_AGENT_CONFIG_PARAMS_response></BODY></VEXACM>";
        if (!write_in_pieces(pair.fd(), reply, 16384)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselineStringReplyInPieces)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

// The baseline with the map read as well: its lines split with std::getline, then the reply
// appended from what was read and written in pieces.
void BM_BaselineReadMapAndStringReply(benchmark::State& state) {
    agent();
    const std::string path = write_map(static_cast<int>(state.range(0)));
    DrainedPair pair;
    for (auto _ : state) {
        std::ifstream in(path);
        std::string reply = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER></HEADER><BODY>";
        std::string line;
        bool open = false;
        while (std::getline(in, line)) {
            if (!line.empty() && line.front() == '[') {
                if (open) reply += "<Value></Value></agent_system_parameter>";
                reply += "<agent_system_parameter><Key>" + line.substr(1, line.size() - 2) + "</Key>";
                open = true;
                continue;
            }
            const std::size_t blank = line.find(' ');
            const std::string key = line.substr(0, blank);
            reply += "<" + key + ">" + (blank == std::string::npos ? "" : line.substr(blank + 1)) + "</" + key + ">";
        }
        if (open) reply += "<Value></Value></agent_system_parameter>";
        reply += "</BODY></VEXACM>";
        if (!write_in_pieces(pair.fd(), reply, 16384)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselineReadMapAndStringReply)->Arg(100)->Arg(2000)->Arg(20000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
