// Job-ended records with 0, 100, 999 and 9,999 job variables (short names and values): build
// from the parameter list and pack, then read back with the SETVAR merge. Baseline in the same
// run: the same bytes written with std::string appends from the same list (the SETVARs that
// fit below 32,769 bytes), and split again by the same lengths into name/value pairs.
// Items are the job variables, so the per-item time compares the list sizes directly.
// As in the message benchmark, the allocator's trim and mmap thresholds are raised for the
// whole run, so that no variant measures the page faults of giving its heap back between
// iterations.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_appl.h"

namespace {

const bool g_heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return true;
}();

void quiet() {
    benchmark::DoNotOptimize(g_heap_kept);
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
}

void add(ULVLIST_handle_typ* list, const std::string& k, const std::string& v) {
    std::string e(GM_PARAM_KEY_SIZE, '\0');
    e.replace(0, k.size(), k);
    e += v;
    ULVLIST_append(list, e.data(), static_cast<int>(e.size()));
}

struct Job {
    ULVLIST_handle_typ list{};
    explicit Job(int n) {
        for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
                 {"PROCID", "1234"}, {"TASKTYPE", "C"}, {"ORDERNO", "0001a"}, {"RUNNO", "42"}, {"JOBSTATUS", "E"},
                 {"END_TIME", "20261213083000"}})
            add(&list, k, v);
        for (int i = 0; i < n; ++i) add(&list, "%%V" + std::to_string(i), "v");
    }
    ~Job() { ULVLIST_clear(&list); }
};

void put_num(std::string& out, int v, int w) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    int n = static_cast<int>(r.ptr - buf);
    out.append(static_cast<std::size_t>(w > n ? w - n : 0), '0');
    out.append(buf, static_cast<std::size_t>(n));
}

void BM_LongexBuildPackRead(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    Job job(n);
    std::vector<char> buf(64 * 1024);
    std::size_t merged = 0;
    for (auto _ : state) {
        DSECT d;
        DSECT_APPL_create_longex("10", &job.list, &d);
        int size = 0;
        DSECT_ONE_evallen(&d, &size);
        if (static_cast<std::size_t>(size) + 1 > buf.size()) buf.resize(static_cast<std::size_t>(size) + 1);
        DSECT_ONE_pack_sized(&d, size, buf.data(), size + 1);
        DSECT back;
        DSECT_ONE_unpack("10", &back, buf.data(), buf.data() + size);
        merged = back.vars.size();
        benchmark::DoNotOptimize(merged);
    }
    state.counters["vars_read"] = static_cast<double>(merged);
    state.SetItemsProcessed(state.iterations() * (n > 0 ? n : 1));
}

void BM_LongexBaseline(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    Job job(n);
    std::size_t merged = 0;
    for (auto _ : state) {
        // Write: the SETVARs of the "%%" entries that fit, then the record around them.
        std::string list;
        int count = 0;
        for (ULVLIST_node* node = job.list.head; node != nullptr; node = node->next) {
            const char* key = GM_PARAM_entry_key(node->data);
            const char* value = GM_PARAM_entry_value(node->data);
            if (std::strncmp(key, "%%", 2) != 0 || value[0] == '\0') continue;
            std::size_t kl = std::strlen(key), vl = std::strlen(value);
            std::size_t rl = 6 + 3 + kl + 4 + vl;
            if (list.size() + rl >= 32769) break;
            list += "14";
            put_num(list, static_cast<int>(rl - 6), 4);
            put_num(list, static_cast<int>(kl), 3);
            list.append(key, kl);
            put_num(list, static_cast<int>(vl), 4);
            list.append(value, vl);
            ++count;
        }
        std::string body = "041234C0001a00042EN10000101010000020261213083000";
        put_num(body, count, 4);
        body += list;
        body += "00";
        std::string rec = "07";
        put_num(rec, static_cast<int>(body.size()), 4);
        rec += body;
        // Split: the SETVAR records by their lengths into name/value pairs.
        std::vector<std::pair<std::string, std::string>> vars;
        const char* p = rec.data() + 6 + 48 + 4;
        for (int i = 0; i < count; ++i) {
            int len = 0;
            std::from_chars(p + 2, p + 6, len);
            int kl = 0, vl = 0;
            std::from_chars(p + 6, p + 9, kl);
            std::from_chars(p + 9 + kl, p + 13 + kl, vl);
            vars.emplace_back(std::string(p + 9, static_cast<std::size_t>(kl)),
                              std::string(p + 13 + kl, static_cast<std::size_t>(vl)));
            p += 6 + len;
        }
        merged = vars.size();
        benchmark::DoNotOptimize(merged);
    }
    state.counters["vars_read"] = static_cast<double>(merged);
    state.SetItemsProcessed(state.iterations() * (n > 0 ? n : 1));
}

BENCHMARK(BM_LongexBuildPackRead)->Arg(0)->Arg(100)->Arg(999)->Arg(9999);
BENCHMARK(BM_LongexBaseline)->Arg(0)->Arg(100)->Arg(999)->Arg(9999);

}  // namespace
