// The bulk status query of an account's tracked jobs on an XBP 2.0 object through the
// in-process container: the request table is built and rendered, the kit parses the request and
// hands back the scripted reply, the reply is parsed and each row paired with its job. Sizes 1k
// and 10k jobs. Baseline in the same run: a bare TinyXML parse of the same request and reply
// texts. For information: 1,000 single status reads, one request per job.
#include <benchmark/benchmark.h>
#include <tinyxml.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/gm_rc.h"
#include "runtime/core/os_diag.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "objects/xbp2.h"

namespace {

using testsupport::Pairs;
using testsupport::ReplyBuilder;

const char* kBapi = "BAPI_XBP_JOBLIST_STATUS_GET";

struct Load {
    ULVLIST_handle_typ jobs{};
    testsupport::Script script;
    std::string reply;
    std::string request;   // the request text as the kit received it
};

struct Agent {
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    std::map<int, Load> loads;
    Agent() {
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        dir.sap("CREATE_JOB_TRACE", "N");
    }
    static void object(Xbp2& x) {
        x.SetAccount("XBP20ACC");
        x.SetOwner("BATCH01");
    }
    bool query(Load& load) {
        fake.reset();
        fake.script(load.script);
        Xbp2 x;
        object(x);
        ULVError err{};
        return x.BE_ABAP_track_list(&load.jobs, &err) == 0;
    }
    Load& load(int n) {
        auto found = loads.find(n);
        if (found != loads.end()) return found->second;
        Load& l = loads[n];
        ULVLIST_init(&l.jobs);
        std::vector<Pairs> rows;
        rows.reserve(static_cast<std::size_t>(n));
        ULVLIST_node* last = nullptr;
        for (int i = 0; i < n; ++i) {
            BE_TRACK_job job{};
            char name[40];
            std::snprintf(name, sizeof name, "JOB_%06d", i);
            std::snprintf(job.jobname, sizeof job.jobname, "%-32.32s", name);
            std::snprintf(job.jobcount, sizeof job.jobcount, "%08d", i % 100000000);
            std::strcpy(job.sapr3_job_status, "S");
            ULV_list_insert_ptr(&l.jobs, last, &job, sizeof job);
            last = last != nullptr ? last->next : l.jobs.head;
            rows.push_back({{"JOBNAME", name}, {"JOBCOUNT", job.jobcount}, {"STATUS", "R"}, {"HAS_CHILD", " "}});
        }
        l.reply = ReplyBuilder::bapi(kBapi).ret("S").table("JOBLIST", rows, 0).str();
        l.script = {{kBapi, {testsupport::FakeReply::answer(l.reply)}}};
        query(l);
        const auto calls = fake.calls();
        if (!calls.empty()) l.request = calls[0].request.raw;
        return l;
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

void BM_BulkStatus(benchmark::State& state) {
    Agent& a = agent();
    Load& l = a.load(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        if (!a.query(l)) state.SkipWithError("bulk query failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BulkStatus_Baseline(benchmark::State& state) {
    Agent& a = agent();
    Load& l = a.load(static_cast<int>(state.range(0)));
    if (l.request.empty()) state.SkipWithError("no request text");
    for (auto _ : state) {
        TiXmlDocument request;
        request.Parse(l.request.c_str());
        TiXmlDocument reply;
        reply.Parse(l.reply.c_str());
        benchmark::DoNotOptimize(request.RootElement());
        benchmark::DoNotOptimize(reply.RootElement());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// One request per job, for comparison with one request for all.
void BM_SingleStatusReads1000(benchmark::State& state) {
    Agent& a = agent();
    const testsupport::Script script = {
        {"BAPI_XBP_JOB_STATUS_GET", {ReplyBuilder::bapi("BAPI_XBP_JOB_STATUS_GET").param("STATUS", "R").ret("S")}}};
    for (auto _ : state) {
        a.fake.reset();
        a.fake.script(script);
        Xbp2 x;
        Agent::object(x);
        for (int i = 0; i < 1000; ++i) {
            char status[2] = "";
            ULVError err{};
            if (x.BE_ABAP_job_status_get("JOB_000001", "00000001", status, &err) != 0)
                state.SkipWithError("status read failed");
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}

BENCHMARK(BM_BulkStatus)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BulkStatus_Baseline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SingleStatusReads1000)->Unit(benchmark::kMillisecond);

}  // namespace
