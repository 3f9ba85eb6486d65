// Remote browse of a directory of 1k, 10k and 100k files: the whole request (checks, password
// file, the browse module double appending its entries, entries streamed in parts to a socket
// whose peer a thread drains), against plain code building the same XML by std::string appends
// and writing it in the same parts. The ratio should stay within 3x and the time grow linearly.
// A second baseline also does the work the browse cannot leave out: the module hands over its
// entries as a list of 720-byte records on the C heap, which is built, read and freed.
// Machine specifications: the answer over 1,000 host-details files against reading the same
// files and concatenating them, written in the same 32,768-character parts: within 3x.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/general_bench_util.h"
#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/services/ag_collect.h"
#include "runtime/agent/services/ag_general.h"
#include "runtime/agent/services/ag_general_browse.h"
#include "runtime/agent/services/ag_general_machine.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvlist.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_proc.h"
#include "tests/support/agent_dir.h"
#include "tests/support/cm_scripts.h"
#include "tests/support/security_module.h"

namespace {

struct Agent {
    testsupport::AgentDir dir;
    testsupport::SecurityModule sec{dir};
    testsupport::BrowseModule module;
    Agent() {
        OS_PROC_set_name("qrnag");
        sec.config().set("CONFIG", "CM_APPL_TYPE", "SAP");
        sec.config().set("CONFIG", "CMLIST", "SAP");
        sec.config().set("SAP", "CM_LIB_NAME", testsupport::kScriptedModule);
        sec.config().set("SAP", "CM_DIR", FAKECM_DIR);
        dir.write("TEMP/.keep", "");
        // The security module double's call log is for the tests that count its calls; a real
        // module writes none.
        ::unsetenv("VEVERIZIR_DOUBLE_LOG");
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        AG_ATTACH_find_init();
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
    if (!a.module.loaded()) {
        state.SkipWithError("the browse module double cannot be loaded");
        return;
    }
    FakeBrowseScript s;
    s.generated = static_cast<int>(state.range(0));
    s.name_length = 24;
    a.module.script(s);
    const std::string text = request(state.range(0));
    DrainedPair pair;
    OS_COMM_SESSION session = pair.session();
    // One browse before the timing: the double composes the files of a script on its first
    // listing, which a single timed iteration of the largest size would otherwise measure.
    ULVError first{};
    if (handle_general_request(&session, text.c_str(), "SAP", &first) != 1) state.SkipWithError("the browse failed");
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

// The baseline with the module's side of the exchange as well: the entries built as a list of
// 720-byte records on the C heap (node and record allocated apiece), each record read into the
// same XML, and the list freed.
void BM_BaselineRecordListBrowse(benchmark::State& state) {
    agent();
    const long n = state.range(0);
    DrainedPair pair;
    for (auto _ : state) {
        ULVLIST_node* head = nullptr;
        ULVLIST_node* tail = nullptr;
        for (long i = 0; i < n; ++i) {
            browse_entry e{};
            e.type = BROWSE_ENTRY_FILE;
            std::memset(e.name, 'f', 24);
            std::snprintf(e.size, sizeof e.size, "%ld", i);
            std::snprintf(e.modified_date, sizeof e.modified_date, "20261214031500");
            auto* node = static_cast<ULVLIST_node*>(std::malloc(sizeof(ULVLIST_node)));
            node->data = static_cast<char*>(std::malloc(sizeof e + 1));
            std::memcpy(node->data, &e, sizeof e);
            node->data[sizeof e] = '\0';
            node->len = sizeof e;
            node->next = nullptr;
            node->prev = tail;
            (tail != nullptr ? tail->next : head) = node;
            tail = node;
        }
        std::string reply = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER></HEADER><BODY>"
                            "<REMOTEBROWSEFIRST_response><TARGET>hostB</TARGET><LIST>";
        for (const ULVLIST_node* node = head; node != nullptr; node = node->next) {
            const auto* e = reinterpret_cast<const browse_entry*>(node->data);
            if (reply.size() + 800 >= AG_GENERAL_BROWSE_PART) {
                if (::write(pair.fd(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
                    state.SkipWithError("write failed");
                reply.clear();
            }
            reply += "<FILE><NAME>";
            reply.append(e->name, strnlen(e->name, sizeof e->name));
            reply += "</NAME><SIZE>";
            reply.append(e->size, strnlen(e->size, sizeof e->size));
            reply += "</SIZE><MODIFIED_DATE>";
            reply.append(e->modified_date, strnlen(e->modified_date, sizeof e->modified_date));
            reply += "</MODIFIED_DATE></FILE>";
        }
        reply += "</LIST></REMOTEBROWSEFIRST_response></BODY></VEXACM>";
        if (::write(pair.fd(), reply.data(), reply.size()) != static_cast<ssize_t>(reply.size()))
            state.SkipWithError("write failed");
        while (head != nullptr) {
            ULVLIST_node* next = head->next;
            std::free(head->data);
            std::free(head);
            head = next;
        }
        benchmark::DoNotOptimize(reply.data());
    }
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_BaselineRecordListBrowse)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

// ---------------------------------------------------------------- machine specifications

constexpr int kHostFiles = 1000;

// DATA\rhdetails with kHostFiles host-details files, written once.
void host_files() {
    static const bool written = [] {
        agent().dir.write("DATA/rhdetails/.keep", "");
        std::remove("DATA/rhdetails/.keep");
        for (int i = 0; i < kHostFiles; ++i) {
            HostDetails_Record r{};
            std::snprintf(r.PhysicalHostName, sizeof r.PhysicalHostName, "host%04d", i);
            std::snprintf(r.NodeID, sizeof r.NodeID, "node%04d", i);
            std::snprintf(r.OsType, sizeof r.OsType, "LINUX");
            std::snprintf(r.OsVer, sizeof r.OsVer, "6.1");
            std::snprintf(r.CpuArch, sizeof r.CpuArch, "x86_64");
            r.NumCpu = 8;
            r.NumSockets = 2;
            std::snprintf(r.CompType, sizeof r.CompType, "SAP");
            std::snprintf(r.CompUsage, sizeof r.CompUsage, "PROD");
            std::snprintf(r.FipsState, sizeof r.FipsState, "OFF");
            const std::string path = "DATA\\rhdetails\\host" + std::to_string(i) + ".dat";
            if (GM_COLLECT_saveHostData(path.c_str(), &r) != 1) return false;
        }
        return true;
    }();
    if (!written) std::abort();
}

void BM_MachineSpecs(benchmark::State& state) {
    agent();
    host_files();
    const std::string text = "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><QRN_Agent>agentA</QRN_Agent>"
                             "<Name>qrnA</Name><NodeID>nodeA</NodeID><ACTION>GET_MACHINE_SPEC_REQUEST</ACTION>"
                             "</HEADER><BODY></BODY></VEXACM>";
    DrainedPair pair;
    OS_COMM_SESSION session = pair.session();
    for (auto _ : state) {
        ULVError err{};
        if (handle_general_request(&session, text.c_str(), "SAP", &err) != 1) state.SkipWithError("the answer failed");
    }
    state.SetItemsProcessed(state.iterations() * kHostFiles);
}
BENCHMARK(BM_MachineSpecs)->Unit(benchmark::kMillisecond);

// The same files listed, read whole and concatenated, written in 32,768-character parts.
void BM_BaselineReadAndConcatenateHostFiles(benchmark::State& state) {
    agent();
    host_files();
    DrainedPair pair;
    char block[4096];
    for (auto _ : state) {
        DIR* d = ::opendir("DATA/rhdetails");
        if (d == nullptr) {
            state.SkipWithError("cannot list the host files");
            break;
        }
        std::string all = "<Hosts>";
        while (const dirent* e = ::readdir(d)) {
            if (e->d_name[0] == '.') continue;
            const std::string path = std::string("DATA/rhdetails/") + e->d_name;
            const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) all.append(block, static_cast<std::size_t>(got));
            ::close(fd);
        }
        ::closedir(d);
        all += "</Hosts>";
        if (!write_in_pieces(pair.fd(), all, AG_GENERAL_HOSTS_PART)) state.SkipWithError("write failed");
        benchmark::DoNotOptimize(all.data());
    }
    state.SetItemsProcessed(state.iterations() * kHostFiles);
}
BENCHMARK(BM_BaselineReadAndConcatenateHostFiles)->Unit(benchmark::kMillisecond);

}  // namespace
