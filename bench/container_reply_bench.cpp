// perform plus getExportTable on a reply of 10k/100k rows, against a bare parse of the same
// text with the XML library.
#include <benchmark/benchmark.h>

#include <string>

#include <tinyxml.h>

#include "transport/be_container_reqs.h"
#include "bench/container_bench_util.h"

namespace {

std::string table_reply(int rows) {
    testsupport::BapiReplyBuilder b("BAPI_XBP_JOB_SELECT");
    std::vector<testsupport::Pairs> table;
    table.reserve(static_cast<std::size_t>(rows));
    for (int r = 0; r < rows; ++r) {
        testsupport::Pairs p;
        for (int f = 0; f < 10; ++f) p.emplace_back("F" + std::to_string(f), "v" + std::to_string(r));
        table.push_back(std::move(p));
    }
    b.table("JOBS", table, 0);
    return b.str();
}

void BM_PerformAndReadTable(benchmark::State& state) {
    containerbench::Site site;
    testsupport::ContainerReply r;
    r.text = table_reply(static_cast<int>(state.range(0)));
    site.dbl.set_default(r);
    for (auto _ : state) {
        ContRequestBAPIBasic req("ACC", "BAPI_XBP_JOB_SELECT", true);
        // The container double, as SAP, runs an XBP function only for a named external user.
        req.addStringImportParm("EXTERNAL_USER_NAME", "XBPUSER");
        ULVError err{};
        if (req.perform(&err, 0) != 0) state.SkipWithError(err.text);
        BE_SAPR3_JCO_table t{};
        if (!req.getExportTable("JOBS", &t, 0)) state.SkipWithError("the reply holds no table JOBS");
        BE_COMMON_JCO_table_delete(&t);
    }
}

void BM_BareParse(benchmark::State& state) {
    const std::string text = table_reply(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        TiXmlDocument doc;
        doc.Parse(text.c_str(), nullptr, TIXML_ENCODING_LEGACY);
        benchmark::DoNotOptimize(doc.RootElement());
    }
}

BENCHMARK(BM_PerformAndReadTable)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareParse)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace
