// Reading a job's output on an XBP 2.0 object through the in-process container: a page range of
// a spool request (SPOOL_LIST lines) and a job log (JOB_PROTOCOL messages), each reply parsed
// and its rows handed over into the caller's table. Sizes 1k, 10k and 100k rows. Baseline in
// the same run: the reply text received into memory of its own and parsed by TinyXML.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <malloc.h>
#include <sys/resource.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/os_diag.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "objects/xbp2.h"

namespace {

using testsupport::Pairs;
using testsupport::ReplyBuilder;

const char* kSpool = "BAPI_XBP_JOB_READ_SINGLE_SPOOL";
const char* kJobLog = "BAPI_XBP_JOB_JOBLOG_READ";

enum class Kind { kSpool, kJobLog };

struct Load {
    testsupport::Script script;
    std::string reply;
};

struct Agent {
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    std::map<std::pair<Kind, int>, Load> loads;
    const Load* scripted = nullptr;
    Agent() {
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        // A reply of 100,000 rows is hundreds of megabytes of small blocks freed again at the end
        // of each read: both sides keep them in the heap instead of measuring the page faults of
        // handing them back to the system every time (the faults counter shows what is left).
        mallopt(M_TRIM_THRESHOLD, 1024 * 1024 * 1024);
        mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
        dir.sap("CREATE_JOB_TRACE", "N");
        dir.sap("RAW_SPOOL", "N");
    }
    // One read; the rows end in the caller's table, freed as the caller frees them.
    bool read(Kind kind, const Load& load, int rows) {
        // The script is set once per reply (its last reply answers every later call): copying a
        // reply of 100,000 rows into the double on every read would time the double.
        if (scripted != &load) {
            fake.reset();
            fake.script(load.script);
            scripted = &load;
        }
        Xbp2 x;
        x.SetAccount("XBP20ACC");
        x.SetOwner("BATCH01");
        BE_SAPR3_JCO_table table{};
        ULVError err{};
        const int rc = kind == Kind::kSpool
                           ? x.BE_ABAP_job_spoollist_chunk_read("NIGHTLY", "00000001", 1, "4711", &table, 1, 9999, &err)
                           : x.BE_ABAP_job_joblog_read("NIGHTLY", "00000001", &table, &err);
        const bool whole = rc == 0 && ULVLIST_count(&table.rows) == rows;
        BE_COMMON_JCO_table_delete(&table);
        return whole;
    }
    Load& load(Kind kind, int n) {
        auto found = loads.find({kind, n});
        if (found != loads.end()) return found->second;
        Load& l = loads[{kind, n}];
        std::vector<Pairs> rows;
        rows.reserve(static_cast<std::size_t>(n));
        char text[128];
        for (int i = 0; i < n; ++i) {
            if (kind == Kind::kSpool) {
                std::snprintf(text, sizeof text, "%06d  FI document %010d posted in company code 1000 amount 12.345,67",
                              i, i);
                rows.push_back({{"LINE", text}});
            } else {
                std::snprintf(text, sizeof text, "Step %03d started (program RSPARAM, variant DAILY, user OPS)",
                              i % 1000);
                rows.push_back({{"ENTERDATE", "20260102"},
                                {"ENTERTIME", "030405"},
                                {"MSGID", "00"},
                                {"MSGNO", "550"},
                                {"MSGTYPE", "S"},
                                {"TEXT", text}});
            }
        }
        const char* bapi = kind == Kind::kSpool ? kSpool : kJobLog;
        l.reply = ReplyBuilder::bapi(bapi)
                      .ret("S")
                      .table(kind == Kind::kSpool ? "SPOOL_LIST" : "JOB_PROTOCOL", rows, 0)
                      .str();
        l.script = {{bapi, {testsupport::FakeReply::answer(l.reply)}}};
        // A long-running agent reads into a heap that has grown already: the first reads, which
        // fault in fresh pages, are left out of the timing.
        for (int i = 0; i < 2; ++i) read(kind, l, n);
        return l;
    }
};

// Page faults per read: pages the heap gave back to the system and took again (they cost as much
// as the parse on some machines).
class Faults {
public:
    Faults() { start_ = minor(); }
    void report(benchmark::State& state) const {
        if (state.iterations() > 0)
            state.counters["faults"] = static_cast<double>(minor() - start_) / static_cast<double>(state.iterations());
    }

private:
    static long minor() {
        struct rusage usage {};
        getrusage(RUSAGE_SELF, &usage);
        return usage.ru_minflt;
    }
    long start_ = 0;
};

Agent& agent() {
    static Agent a;
    return a;
}

void run(benchmark::State& state, Kind kind) {
    Agent& a = agent();
    const int n = static_cast<int>(state.range(0));
    const Load& l = a.load(kind, n);
    const Faults faults;
    for (auto _ : state) {
        if (!a.read(kind, l, n)) state.SkipWithError("read failed");
    }
    faults.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SpoolChunkRead(benchmark::State& state) { run(state, Kind::kSpool); }
void BM_JobLogRead(benchmark::State& state) { run(state, Kind::kJobLog); }

// The work a read cannot avoid: the reply text lands in memory of its own (as the transport
// receives it) and is parsed as the module parses it (no internationalisation: the legacy
// encoding), nothing more.
void parse(const std::string& text) {
    const std::string received(text);
    TiXmlDocument reply;
    reply.Parse(received.c_str(), nullptr, TIXML_ENCODING_LEGACY);
    benchmark::DoNotOptimize(reply.RootElement());
}

void baseline(benchmark::State& state, Kind kind) {
    const Load& l = agent().load(kind, static_cast<int>(state.range(0)));
    for (int i = 0; i < 2; ++i) parse(l.reply);
    const Faults faults;
    for (auto _ : state) parse(l.reply);
    faults.report(state);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_SpoolChunkRead_Baseline(benchmark::State& state) { baseline(state, Kind::kSpool); }
void BM_JobLogRead_Baseline(benchmark::State& state) { baseline(state, Kind::kJobLog); }

BENCHMARK(BM_SpoolChunkRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpoolChunkRead_Baseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobLogRead)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobLogRead_Baseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
