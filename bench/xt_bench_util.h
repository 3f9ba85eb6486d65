// Shared set-up of the rule engine benchmarks: item names of which one in ten fits only the last
// rule, the rules' patterns, a result table and the per-pair counter.
#pragma once

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/be_common.h"
#include "extract/be_table.h"
#include "extract/be_xt_records.h"
#include "runtime/core/ulvapi_attr.h"

namespace xtbench {

// "<prefix>_R<rule>_*": rule r fits only the names made for it.
inline std::string pattern(const std::string& prefix, int rule) {
    return prefix + "_R" + std::to_string(rule) + "_*";
}

// `count` names; every tenth fits only the last of `rules` patterns, the others none.
inline std::vector<std::string> names(const std::string& prefix, int count, int rules) {
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i)
        out.push_back(i % 10 == 0 ? prefix + "_R" + std::to_string(rules - 1) + "_" + std::to_string(i)
                                  : prefix + "_X_" + std::to_string(i));
    return out;
}

// An empty result table of rows of `row_size` bytes.
inline void create_table(table_params& table, std::size_t row_size, const char* name, ULVError& err) {
    table.table_struct_size = static_cast<std::int32_t>(row_size);
    std::strcpy(table.table_desc, name);
    BE_TABLE_create_table(&table, &err);
}

// Time per item-rule pair.
inline void set_pairs(benchmark::State& state, int items, int rules) {
    state.counters["pairs"] = benchmark::Counter(static_cast<double>(items) * rules,
                                                 benchmark::Counter::kIsIterationInvariantRate |
                                                     benchmark::Counter::kInvert);
}

// The baseline of a rule pass: each of the names made for `prefix` against the patterns in turn
// until one fits (with owner, the owner is then also matched against "*", as the interceptor
// does), counted per item-rule pair.
inline void wildcard_baseline(benchmark::State& state, const std::string& prefix, bool owner) {
    const int items = static_cast<int>(state.range(0));
    const int rules = static_cast<int>(state.range(1));
    const std::vector<std::string> items_names = names(prefix, items, rules);
    std::vector<std::string> patterns;
    for (int r = 0; r < rules; ++r) patterns.push_back(pattern(prefix, r));
    for (auto _ : state) {
        int fitting = 0;
        for (const std::string& name : items_names) {
            for (const std::string& p : patterns) {
                if (BE_COMMON_fit_to_wild_card(p.c_str(), name.c_str()) &&
                    (!owner || BE_COMMON_fit_to_wild_card("*", "OWNER"))) {
                    ++fitting;
                    break;
                }
            }
        }
        benchmark::DoNotOptimize(fitting);
    }
    set_pairs(state, items, rules);
}

}  // namespace xtbench
