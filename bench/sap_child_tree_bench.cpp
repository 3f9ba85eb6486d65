// The aggregated status of a tree of children on an XBP 2.0 object through the in-process
// container: a parent with one child that is itself a parent of n children (two levels), the
// child XML on. With 800 children the XML stays under its bound; with 5,000 it passes it and
// is cut back. Baseline in the same run: the same walk with the XML disabled ("Y").
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "objects/xbp2.h"

namespace {

using testsupport::Pairs;
using testsupport::ReplyBuilder;

struct Agent {
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    std::map<int, testsupport::Script> scripts;
    std::vector<char> xml = std::vector<char>(102400, '\0');
    Agent() {
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
    }
    const testsupport::Script& script(int n) {
        auto found = scripts.find(n);
        if (found != scripts.end()) return found->second;
        std::vector<Pairs> kids;
        std::vector<Pairs> states;
        char name[40];
        char count[16];
        for (int i = 0; i < n; ++i) {
            std::snprintf(name, sizeof name, "CHILD_%026d", i);
            std::snprintf(count, sizeof count, "%08d", i);
            kids.push_back({{"JOBNAME", name}, {"JOBCOUNT", count}});
            states.push_back({{"JOBNAME", name}, {"JOBCOUNT", count}, {"STATUS", i % 7 == 0 ? "A" : "F"},
                              {"HAS_CHILD", " "}});
        }
        const Pairs top = {{"JOBNAME", "TOP"}, {"JOBCOUNT", "99999999"}};
        const char* c = "BAPI_XBP_JOB_CHILDREN_GET";
        const char* l = "BAPI_XBP_JOBLIST_STATUS_GET";
        scripts[n] = {
            {c,
             {ReplyBuilder::bapi(c).ret("S").param("NR_OF_CHILDREN", "1").table("JOB_CHILDREN", {top}, 0),
              ReplyBuilder::bapi(c).ret("S").param("NR_OF_CHILDREN", std::to_string(n)).table("JOB_CHILDREN", kids,
                                                                                                0)}},
            {l,
             {ReplyBuilder::bapi(l).ret("S").table(
                  "JOBLIST", {{{"JOBNAME", "TOP"}, {"JOBCOUNT", "99999999"}, {"STATUS", "F"}, {"HAS_CHILD", "B"}}}, 0),
              ReplyBuilder::bapi(l).ret("S").table("JOBLIST", states, 0)}}};
        return scripts[n];
    }
    bool walk(int n, const char* disable) {
        fake.reset();
        fake.script(script(n));
        Xbp2 x;
        x.SetAccount("XBP20ACC");
        x.SetOwner("BATCH01");
        std::snprintf(xml.data(), xml.size(), "<SAPR3-JOBS>");
        char status[2] = "F";
        ULVLIST_handle_typ failed{};
        ULVError err{};
        const int rc = x.BE_ABAP_get_aggretgated_childs_status("PARENT", "00000001", status, &failed, xml.data(),
                                                               disable, &err);
        GM_PARAM_list_clear(&failed);
        return rc == 0 && status[0] == 'A';
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

void BM_ChildTree(benchmark::State& state) {
    Agent& a = agent();
    a.script(static_cast<int>(state.range(0)));   // built before the timing
    for (auto _ : state)
        if (!a.walk(static_cast<int>(state.range(0)), "N")) state.SkipWithError("walk failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ChildTree_Baseline(benchmark::State& state) {
    Agent& a = agent();
    a.script(static_cast<int>(state.range(0)));   // built before the timing
    for (auto _ : state)
        if (!a.walk(static_cast<int>(state.range(0)), "Y")) state.SkipWithError("walk failed");
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

BENCHMARK(BM_ChildTree)->Arg(800)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChildTree_Baseline)->Arg(800)->Arg(5000)->Unit(benchmark::kMillisecond);

}  // namespace
