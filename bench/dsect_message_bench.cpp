// Messages of 1,000, 10,000 and 100,000 small records: building (append, mk_msg) and splitting and
// walking (mk_from_msg, getnext), each beside baselines in plain containers in the same run:
// - BM_BuildBaseline: the same message bytes written from the same field values with
//   std::string appends (numbers by std::to_chars);
// - BM_BuildCopyOnly: std::string appends of the already packed record bytes (no encoding);
// - BM_BuildInputReadOnly: a read of every field the build reads (kind, length and bytes of each
//   value), with nothing written: the floor of any builder that takes these records. A record in
//   memory is some 450 bytes across several cache lines, so at 100,000 records (45 MB) this read
//   alone is bound by memory bandwidth, and its time per record grows about tenfold from 1,000;
// - BM_BuildFieldCopy: the build's own reads (each record's type, and each value's kind, length
//   and bytes) with the same bytes written by plain code: one buffer of the message's size, digits
//   and memcpy. It pays the input's memory traffic as the build does, so its time per record grows
//   with the record count as the build's own reads make it grow;
// - BM_SplitWalkBaseline: a split into std::vector<std::string> by the records' lengths.
// The run's agent directory is an installed one: CONFIG, and the application map through which
// every received header's application type is mapped.
// The allocator's trim and mmap thresholds are raised for the whole run, so that no variant
// measures the page faults of giving its heap back to the system between iterations.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_fld.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_list.h"
#include "tests/support/agent_dir.h"

namespace {

const bool g_heap_kept = [] {
    mallopt(M_TRIM_THRESHOLD, 256 << 20);
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    return true;
}();

struct Agent {
    testsupport::AgentDir dir;
    Agent() {
        dir.write("DATA/CONFIG.dat", "PROTOCOL_VERSION 06\nI18N LATIN-1\n");
        dir.write("DATA/APPLMAP.dat",
                  "[APPLTYPE]\nOS OS\nSAP SAP\nBW SAP\n[TASKCLASS]\nSAP SAP\n[DRMAP]\nWIN C:\nSAP QRNSAP\n");
    }
};

// The records are ON statements (type 13): a two-digit number and two three-digit texts.
void quiet() {
    static Agent agent;
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_buffered_level(0);
}

std::vector<DSECT> records(int n) {
    std::vector<DSECT> v(static_cast<size_t>(n));
    char number[8], text[32], code[16];
    for (int i = 0; i < n; ++i) {
        DSECT& d = v[static_cast<size_t>(i)];
        DSECT_ONE_init(&d);
        d.type = DSECT_TYPE_ONSTMT;
        std::snprintf(number, sizeof number, "%d", i % 100);
        std::snprintf(text, sizeof text, "record-%05d", i % 100000);
        std::snprintf(code, sizeof code, "%d", i % 100000);
        DSECT_ONE_append_dsect_var(&d, "DSECT_ON_NUMBER", number, DF_I2);
        DSECT_ONE_append_dsect_var(&d, "ONSTMT", text, DF_VAR3);
        DSECT_ONE_append_dsect_var(&d, "ONCODE", code, DF_VAR3);
    }
    return v;
}

void start(DSECT_LIST* list) {
    DSECT_LIST_create(list, 0, "06", "CM", "Q ", "D", "L", "100000100001", 1, "agent", "server", "", "OS", "1");
}

DSECT_MSG message(int n) {
    DSECT_LIST list;
    start(&list);
    for (const DSECT& d : records(n)) DSECT_LIST_append(&list, &d);
    DSECT_MSG msg;
    DSECT_LIST_mk_msg(&list, &msg);
    return msg;
}

void BM_Build(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    std::vector<DSECT> recs = records(n);
    for (auto _ : state) {
        DSECT_LIST list;
        start(&list);
        for (const DSECT& d : recs) DSECT_LIST_append(&list, &d);
        DSECT_MSG msg;
        DSECT_LIST_mk_msg(&list, &msg);
        benchmark::DoNotOptimize(msg.text);
        DSECT_LIST_delete_message(&msg);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// Zero-padded decimal of width w appended to out.
void put_num(std::string& out, int v, int w) {
    char buf[16];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    int n = static_cast<int>(r.ptr - buf);
    out.append(static_cast<size_t>(w > n ? w - n : 0), '0');
    out.append(buf, static_cast<size_t>(n));
}

void BM_BuildBaseline(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    std::vector<DSECT> recs = records(n);
    DSECT_MSG src = message(0);
    std::string header(src.text, static_cast<size_t>(src.len));
    DSECT_LIST_delete_message(&src);
    std::string body;
    for (auto _ : state) {
        std::string msg = header;
        for (const DSECT& d : recs) {
            body.clear();
            put_num(body, std::atoi(d.vars[0].value()), 2);
            for (int f = 1; f <= 2; ++f) {
                const char* text = d.vars[static_cast<size_t>(f)].value();
                size_t tl = std::strlen(text);
                put_num(body, static_cast<int>(tl), 3);
                body.append(text, tl);
            }
            put_num(msg, d.type, 2);
            put_num(msg, static_cast<int>(body.size()), 4);
            msg += body;
        }
        benchmark::DoNotOptimize(msg.data());
    }
    benchmark::DoNotOptimize(g_heap_kept);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_BuildInputReadOnly(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    std::vector<DSECT> recs = records(n);
    for (auto _ : state) {
        std::size_t sum = 0;
        for (const DSECT& d : recs) {
            sum += static_cast<std::size_t>(d.type);
            for (const DSECT_VAR& v : d.vars) {
                sum += v.data.size() + static_cast<std::size_t>(v.df_type) + static_cast<unsigned char>(v.value()[0]);
            }
        }
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

// v as W zero-padded decimal digits at p.
template <int W>
char* put_digits(char* p, unsigned v) {
    for (int i = W - 1; i >= 0; --i) {
        p[i] = static_cast<char>('0' + v % 10);
        v /= 10;
    }
    return p + W;
}

unsigned parse_digits(const char* s) {
    unsigned v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) v = v * 10 + static_cast<unsigned>(*s - '0');
    return v;
}

void BM_BuildFieldCopy(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    std::vector<DSECT> recs = records(n);
    DSECT_MSG src = message(0);
    const std::string header(src.text, static_cast<size_t>(src.len));
    DSECT_LIST_delete_message(&src);
    // The message's size, known before the loop as the build knows it after its appends.
    size_t size = header.size();
    for (const DSECT& d : recs) {
        size += 6;
        for (const DSECT_VAR& v : d.vars) size += v.df_type == DF_I2 ? 2 : 3 + v.data.size();
    }
    auto build = [&] {
        char* msg = static_cast<char*>(std::malloc(size + 1));
        std::memcpy(msg, header.data(), header.size());
        char* p = msg + header.size();
        for (const DSECT& d : recs) {
            char* rec = p;
            p += 6;
            for (const DSECT_VAR& v : d.vars) {
                if (v.df_type == DF_I2) {
                    p = put_digits<2>(p, parse_digits(v.value()));
                } else {
                    const size_t len = v.data.size();
                    p = put_digits<3>(p, static_cast<unsigned>(len));
                    std::memcpy(p, v.data.data(), len);
                    p += len;
                }
            }
            put_digits<2>(rec, static_cast<unsigned>(d.type));
            put_digits<4>(rec + 2, static_cast<unsigned>(p - rec - 6));
        }
        *p = '\0';
        return msg;
    };
    DSECT_MSG built = message(n);
    char* check = build();
    const bool same = std::memcmp(check, built.text, size + 1) == 0 && static_cast<size_t>(built.len) == size;
    std::free(check);
    DSECT_LIST_delete_message(&built);
    if (!same) state.SkipWithError("not the build's bytes");
    for (auto _ : state) {
        char* msg = build();
        benchmark::DoNotOptimize(msg);
        std::free(msg);
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_BuildCopyOnly(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    DSECT_MSG src = message(n);
    // The same bytes: the header text and each packed record, appended to a std::string.
    const size_t hlen = static_cast<size_t>(std::atoi(std::string(src.text + 2, 4).c_str()) + 6);
    std::string header(src.text, hlen);
    std::vector<std::string> packed;
    for (const char* p = src.text + hlen; p < src.text + src.len;) {
        int size = std::atoi(std::string(p + 2, 4).c_str()) + 6;
        packed.emplace_back(p, static_cast<size_t>(size));
        p += size;
    }
    DSECT_LIST_delete_message(&src);
    for (auto _ : state) {
        std::string msg = header;
        for (const std::string& r : packed) msg += r;
        benchmark::DoNotOptimize(msg.data());
    }
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_SplitWalk(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    DSECT_MSG msg = message(n);
    for (auto _ : state) {
        DSECT_LIST list;
        DSECT_LIST_mk_from_msg(&list, &msg);
        DSECT d;
        int count = 0;
        while (DSECT_LIST_getnext(&list, &d) == 1) ++count;
        benchmark::DoNotOptimize(count);
    }
    DSECT_LIST_delete_message(&msg);
    state.SetItemsProcessed(state.iterations() * n);
}

void BM_SplitWalkBaseline(benchmark::State& state) {
    quiet();
    const int n = static_cast<int>(state.range(0));
    DSECT_MSG msg = message(n);
    for (auto _ : state) {
        std::vector<std::string> parts;
        for (const char* p = msg.text; p + 6 <= msg.text + msg.len;) {
            char len[5] = {p[2], p[3], p[4], p[5], '\0'};
            int size = std::atoi(len) + 6;
            parts.emplace_back(p, static_cast<size_t>(size));
            p += size;
        }
        size_t total = 0;
        for (const std::string& s : parts) total += s.size();
        benchmark::DoNotOptimize(total);
    }
    DSECT_LIST_delete_message(&msg);
    state.SetItemsProcessed(state.iterations() * n);
}

// The fixed part of every received message: mapping its header's application type through
// APPLMAP, whose file is checked for changes at every lookup (so that another process's change is
// seen at once), and, as its floor, one bare stat of that file.
void BM_HeaderMapOnly(benchmark::State& state) {
    quiet();
    DSECT_HEADER h{};
    std::strcpy(h.version, "06");
    for (auto _ : state) {
        std::strcpy(h.appl_type, "OS");
        DSECT_ONE_map_appl_type(&h);
        benchmark::DoNotOptimize(h.appl_type);
    }
}

void BM_TableStatOnly(benchmark::State& state) {
    quiet();
    for (auto _ : state) {
        struct stat st{};
        benchmark::DoNotOptimize(::stat("DATA/APPLMAP.dat", &st));
    }
}

BENCHMARK(BM_Build)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_BuildBaseline)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_BuildCopyOnly)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_BuildInputReadOnly)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_BuildFieldCopy)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SplitWalk)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_SplitWalkBaseline)->Arg(1000)->Arg(10000)->Arg(100000);
BENCHMARK(BM_HeaderMapOnly);
BENCHMARK(BM_TableStatOnly);

}  // namespace
