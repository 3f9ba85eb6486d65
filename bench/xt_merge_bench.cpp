// The extractor's merge of duplicate job rows: XT_MERGE_proc on 1,000 and 10,000 rows of
// which 30% are a second report of a job (an intercepted row beside an extracted one). Baseline:
// the table work the merge cannot avoid, done by plain code: BE_TABLE_sort of the same rows with
// a plain comparator, then one BE_TABLE_delete_line_by_line_ptr per dropped row; and the same
// done by plain code alone (a stable sort of the nodes, relinking, unlinking the dropped rows).
// The rows are laid out again, untimed, before each iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "extract/be_table.h"
#include "extractor/src/xt.h"

namespace {

XT_JOB_LINE row(std::size_t job, char source) {
    XT_JOB_LINE r;
    std::memset(&r, 0, sizeof r);
    std::strcpy(r.account, "XBP20ACC");
    std::snprintf(r.jobname, sizeof r.jobname, "JOB_%zu", job);
    std::strcpy(r.jobcount, "12345678");
    std::strcpy(r.qrn_jobname, "TEMPLATE");
    std::strcpy(r.qrn_schedtab, "TABLE");
    std::strcpy(r.group_order_id, "NONE");
    std::strcpy(r.is_intercept, source == 'I' ? "Y" : "N");
    std::strcpy(r.is_extract, source == 'E' ? "Y" : "N");
    std::strcpy(r.is_child, "N");
    r.job_type[0] = source == 'I' ? '1' : '2';
    r.job_priority[0] = source == 'I' ? '1' : '2';
    return r;
}

// count rows: 70% jobs reported once, each of the other 30% the intercepted twin of one of them,
// in a shuffled order.
std::vector<XT_JOB_LINE> rows(std::size_t count) {
    const std::size_t twins = count * 3 / 10;
    std::vector<XT_JOB_LINE> out;
    for (std::size_t i = 0; i < count - twins; ++i) out.push_back(row(i, 'E'));
    for (std::size_t i = 0; i < twins; ++i) out.push_back(row(i, 'I'));
    std::mt19937 random(801);
    std::shuffle(out.begin(), out.end(), random);
    return out;
}

void fill(table_params& table, const std::vector<XT_JOB_LINE>& source) {
    ULVError err{};
    BE_TABLE_clear_table(&table, &err);
    ULVLIST_node* tail = nullptr;
    for (const XT_JOB_LINE& r : source) {
        ULV_list_insert_ptr(&table.table_list, tail, &r, sizeof r);
        tail = tail == nullptr ? table.table_list.head : tail->next;
    }
}

table_params make_table() {
    table_params table{};
    table.table_struct_size = sizeof(XT_JOB_LINE);
    std::strcpy(table.table_desc, "JOBS_GEN_TABLE");
    ULVError err{};
    BE_TABLE_create_table(&table, &err);
    return table;
}

void BM_Merge(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<XT_JOB_LINE> source = rows(count);
    table_params table = make_table();
    XT_PRIORITIES p{};
    p.priority[1] = XT_JOB_TYPE_INTERCEPT;
    p.priority[2] = XT_JOB_TYPE_EXTRACT;
    p.add_flag[XT_JOB_TYPE_EXTRACT] = 1;
    ULVError err{};
    for (auto _ : state) {
        state.PauseTiming();
        fill(table, source);
        state.ResumeTiming();
        if (XT_MERGE_proc(&table, &p, &err) != 0) state.SkipWithError(err.text);
    }
    if (static_cast<std::size_t>(table.table_list.count) != count - count * 3 / 10) {
        state.SkipWithError("unexpected number of rows left");
    }
    BE_TABLE_delete_table(&table, &err);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

int plain_compare(const void* a, const void* b) {
    const auto* x = static_cast<const XT_JOB_LINE*>(a);
    const auto* y = static_cast<const XT_JOB_LINE*>(b);
    int r = std::strcmp(x->account, y->account);
    if (r == 0) r = std::strcmp(x->jobname, y->jobname);
    if (r == 0) r = std::strcmp(x->jobcount, y->jobcount);
    return r;
}

void BM_SortAndDeleteBaseline(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<XT_JOB_LINE> source = rows(count);
    table_params table = make_table();
    ULVError err{};
    std::vector<const void*> dropped;
    for (auto _ : state) {
        state.PauseTiming();
        fill(table, source);
        dropped.clear();
        state.ResumeTiming();
        BE_TABLE_sort(&table, plain_compare, &err);
        for (ULVLIST_node* n = table.table_list.head; n != nullptr && n->next != nullptr; n = n->next) {
            if (plain_compare(n->data, n->next->data) == 0) dropped.push_back(n->data);
        }
        for (const void* d : dropped) BE_TABLE_delete_line_by_line_ptr(&table, d, &err);
    }
    BE_TABLE_delete_table(&table, &err);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

// The same work without the table layer: the rows' nodes sorted stably by plain code, the list
// linked again in that order, and each dropped row unlinked and freed.
void BM_PlainSortAndUnlinkBaseline(benchmark::State& state) {
    const auto count = static_cast<std::size_t>(state.range(0));
    const std::vector<XT_JOB_LINE> source = rows(count);
    table_params table = make_table();
    ULVError err{};
    std::vector<ULVLIST_node*> nodes;
    for (auto _ : state) {
        state.PauseTiming();
        fill(table, source);
        nodes.clear();
        state.ResumeTiming();
        ULVLIST_handle_typ& list = table.table_list;
        for (ULVLIST_node* n = list.head; n != nullptr; n = n->next) nodes.push_back(n);
        std::stable_sort(nodes.begin(), nodes.end(),
                         [](const ULVLIST_node* a, const ULVLIST_node* b) { return plain_compare(a->data, b->data) < 0; });
        ULVLIST_node* prev = nullptr;
        for (ULVLIST_node* n : nodes) {
            if (prev != nullptr && plain_compare(prev->data, n->data) == 0) {
                std::free(n->data);
                std::free(n);
                --list.count;
                continue;
            }
            n->prev = prev;
            if (prev == nullptr) {
                list.head = n;
            } else {
                prev->next = n;
            }
            prev = n;
        }
        if (prev != nullptr) prev->next = nullptr;
        list.current = nullptr;
    }
    if (static_cast<std::size_t>(table.table_list.count) != count - count * 3 / 10) {
        state.SkipWithError("unexpected number of rows left");
    }
    BE_TABLE_delete_table(&table, &err);
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}

}  // namespace

BENCHMARK(BM_Merge)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SortAndDeleteBaseline)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainSortAndUnlinkBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
