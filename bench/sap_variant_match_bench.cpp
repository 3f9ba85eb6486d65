// Matching a step's variant attribute groups with the current rows of a variant: by name
// (BE_XBP2_modify_variants) against the baseline by position on the same data, 1,000 current
// rows and 200 groups in a request of about 3,000 attributes.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "common/be_common.h"
#include "runtime/core/gm_param.h"
#include "tests/doubles/sap_agent_dir.h"
#include "objects/xbp2.h"

namespace {

constexpr int kRows = 1000;
constexpr int kGroups = 200;
constexpr int kAttrs = 3000;

struct Data {
    testsupport::SapAgentDir dir;
    testsupport::RequestAttrs request;
    BE_SAPR3_JCO_table current{};
    Xbp2 object;

    Data() {
        object.SetAccount("XBP30ACC");
        object.SetOwner("XBP30USER");
        request.job("42", "3").add("SAPR3-ACCOUNT", "XBP30ACC");
        std::snprintf(current.name, sizeof current.name, "%s", "VALUTAB");
        for (int r = 0; r < kRows; ++r) {
            char name[16];
            std::snprintf(name, sizeof name, "S%04d", r);
            ULVLIST_handle_typ row{};
            GM_PARAM_list_append(&row, "SELNAME", name);
            GM_PARAM_list_append(&row, "KIND", "P");
            GM_PARAM_list_append(&row, "LOW", "old");
            ULVLIST_append(&current.rows, &row, sizeof row);
        }
        // Every fifth row gets a group, in row order, so that both matchings find the same rows.
        int attrs = 3;
        for (int g = 1; g <= kGroups; ++g) {
            char name[16];
            std::snprintf(name, sizeof name, "S%04d", (g - 1) * (kRows / kGroups));
            request.variant(1, g, {{"NAME", name}, {"TYPE", "Simple"}, {"VALUE", "new"}, {"MODIFY", "X"}});
            attrs += 4;
        }
        for (int i = attrs; i < kAttrs; ++i) request.add("SAPR3-OTHER-" + std::to_string(i), "value");
    }
    ~Data() { BE_COMMON_JCO_table_delete(&current); }
};

Data& data() {
    static Data d;
    return d;
}

template <class Match>
void run(benchmark::State& state, Match match) {
    Data& d = data();
    for (auto _ : state) {
        BE_SAPR3_JCO_table out{};
        ULVError err{};
        benchmark::DoNotOptimize(match(d, &out, &err));
        if (ULVLIST_count(&out.rows) != kRows) state.SkipWithError("not every row came out");
        BE_COMMON_JCO_table_delete(&out);
    }
}

void BM_VariantMatchByName(benchmark::State& state) {
    run(state, [](Data& d, BE_SAPR3_JCO_table* out, ULVError* err) {
        return d.object.BE_XBP2_modify_variants(d.request.get(), out, &d.current, 1, err);
    });
}

void BM_VariantMatchByPositionBaseline(benchmark::State& state) {
    run(state, [](Data& d, BE_SAPR3_JCO_table* out, ULVError* err) {
        return d.object.BE_XBP2_extract_variant_params_from_extracted_format(d.request.get(), out, &d.current, 1, err);
    });
}

}  // namespace

BENCHMARK(BM_VariantMatchByPositionBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariantMatchByName)->Unit(benchmark::kMillisecond);
