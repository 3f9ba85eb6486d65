// Ordering the extractor's jobs table: BE_TABLE_sort of XT_JOB_LINE rows by job_priority (1 to
// 3, so most rows compare equal), against a baseline of std::stable_sort of a vector of the same
// rows with the same comparator. Every iteration sorts the same unsorted priorities: the rows
// are given them again, untimed, before each sort.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "extract/be_table.h"

namespace {

int by_priority(const void* a, const void* b) {
    return static_cast<const XT_JOB_LINE*>(a)->job_priority[0] - static_cast<const XT_JOB_LINE*>(b)->job_priority[0];
}

std::vector<char> priorities(std::size_t count) {
    std::mt19937 random(801);
    std::vector<char> out(count);
    for (char& p : out) p = static_cast<char>('1' + random() % 3);
    return out;
}

XT_JOB_LINE row(std::size_t i, char priority) {
    XT_JOB_LINE r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.account, "XBP20ACC");
    std::snprintf(r.jobname, sizeof r.jobname, "JOB_%zu", i);
    std::strcpy(r.jobcount, "12345678");
    std::strcpy(r.qrn_jobname, "TEMPLATE");
    std::strcpy(r.qrn_schedtab, "TABLE");
    r.job_priority[0] = priority;
    return r;
}

void BM_TableSort(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<char> unsorted = priorities(count);
    table_params table{};
    table.table_struct_size = sizeof(XT_JOB_LINE);
    std::strcpy(table.table_desc, "JOBS_GEN_TABLE");
    ULVError err{};
    BE_TABLE_create_table(&table, &err);
    // Filled at the tail directly: appending walks the list for every row.
    ULVLIST_node* tail = nullptr;
    for (std::size_t i = 0; i < count; ++i) {
        const XT_JOB_LINE r = row(i, unsorted[i]);
        ULV_list_insert_ptr(&table.table_list, tail, &r, sizeof r);
        tail = tail == nullptr ? table.table_list.head : tail->next;
    }
    for (auto _ : state) {
        state.PauseTiming();
        std::size_t i = 0;
        for (ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next)
            reinterpret_cast<XT_JOB_LINE*>(n->data)->job_priority[0] = unsorted[i++];
        state.ResumeTiming();
        if (BE_TABLE_sort(&table, by_priority, &err) != 0) state.SkipWithError(err.text);
        benchmark::ClobberMemory();
    }
    BE_TABLE_delete_table(&table, &err);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

void BM_StableSortBaseline(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<char> unsorted = priorities(count);
    std::vector<XT_JOB_LINE> original;
    original.reserve(count);
    for (std::size_t i = 0; i < count; ++i) original.push_back(row(i, unsorted[i]));
    std::vector<XT_JOB_LINE> rows;
    for (auto _ : state) {
        state.PauseTiming();
        rows = original;
        state.ResumeTiming();
        std::stable_sort(rows.begin(), rows.end(),
                         [](const XT_JOB_LINE& a, const XT_JOB_LINE& b) { return by_priority(&b, &a) > 0; });
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

}  // namespace

BENCHMARK(BM_TableSort)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StableSortBaseline)->Arg(100)->Arg(1000)->Arg(5000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
