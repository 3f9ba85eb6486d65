// Rendering a BAPI request with a table of 1k/10k/100k rows of 10 fields, against the same
// bytes appended into one reserved std::string.
#include <benchmark/benchmark.h>

#include <string>

#include "transport/be_container_reqs.h"
#include "bench/container_bench_util.h"

namespace {

// Both benchmarks turn a made-up table, with 10 name and value fields in each row, into XML text:
// one through the request class, the other by plain appends to a string reserved beforehand. The
// table is built before the timed loop and deleted after it, so neither is measured. The row count
// is also given to the library as N, from which Complexity() fits how the time grows.
void BM_RenderBapiTable(benchmark::State& state) {
    testsupport::AgentDir dir;
    BE_SAPR3_JCO_table table = containerbench::make_table(static_cast<int>(state.range(0)), 10);
    std::size_t bytes = 0;
    for (auto _ : state) {
        ContRequestBAPIBasic req("ACC", "BAPI_XBP_JOB_ADD_ABAP_STEP", true);
        req.addStringImportParm("JOBNAME", "JOB1");
        req.addTableParm(&table);
        std::string out;
        req.toXml(out);
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.counters["bytes"] = static_cast<double>(bytes);
    state.SetComplexityN(state.range(0));
    BE_COMMON_JCO_table_delete(&table);
}

void BM_RenderBaselineReserved(benchmark::State& state) {
    testsupport::AgentDir dir;
    BE_SAPR3_JCO_table table = containerbench::make_table(static_cast<int>(state.range(0)), 10);
    for (auto _ : state) {
        std::string out;
        // The string is new in each iteration, so its allocation is timed with the appends. For
        // 1000 rows this asks for 1000 * 10 * 48 + 512 = 480512 bytes.
        out.reserve(static_cast<std::size_t>(state.range(0)) * 10 * 48 + 512);
        out += "<?xml version='1.0' encoding='UTF-8'?><VEXACM><HEADER><ACTION>BAPI</ACTION><DESTINATION>ACC"
               "</DESTINATION></HEADER><BODY><BAPI name=\"BAPI_XBP_JOB_ADD_ABAP_STEP\"><Import name=\"INPUT\">"
               "<Parameter name=\"JOBNAME\" value=\"JOB1\"/></Import><Table name=\"ROWS\">";
        // The list keeps the position of the walk, so without this reset the second iteration
        // would start past the last row and render none.
        ULVLIST_reset(&table.rows);
        void* data = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&table.rows, &data, &len) == 1) {
            // make_table stores each row as a list handle of its own, so the node's data is read
            // back as one.
            auto* row = static_cast<ULVLIST_handle_typ*>(data);
            out += "<Collection name=\"Collection\">";
            GM_PARAM_list_reset(row);
            char* k = nullptr;
            char* v = nullptr;
            while (GM_PARAM_list_next(row, &k, &v) == 1) {
                out += "<Parameter name=\"";
                // Names and values go in unescaped, which works because make_table yields only
                // text such as F0 and value-0-0, with no XML special characters.
                out += k;
                out += "\" value=\"";
                out += v;
                out += "\"/>";
            }
            out += "</Collection>";
        }
        out += "</Table></BAPI><DBGLVL>0</DBGLVL><requestID>pid_1.th_1.date_20260101000000000.1</requestID>"
               "</BODY></VEXACM>";
        benchmark::DoNotOptimize(out.data());
    }
    state.SetComplexityN(state.range(0));
    BE_COMMON_JCO_table_delete(&table);
}

BENCHMARK(BM_RenderBapiTable)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();
BENCHMARK(BM_RenderBaselineReserved)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
