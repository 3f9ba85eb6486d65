// Gathering and reading a job output. A chunked spool of 132-character lines (50 lines a page,
// chunks of 50 pages) and a job log of formatted messages written from a fake version object's
// tables into the job output; baseline: the same tables produced and walked, the same lines
// formatted with snprintf and written through one buffered stdio stream. Sizes 1k, 10k and 100k
// lines. Then SYSOUT DATA_READ of a 50 MB job output to its end with TEXT rooms of 30,719 and
// 1,999 characters and line by line into ONCODE; baseline: fread in 64 KB blocks split at
// line feeds with memchr.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "jobs/be_job.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "objects/xbp2.h"

namespace {

// Sizes are given in lines and turned into pages by this number: 1,000 lines make 20 pages and
// 100,000 make 2,000. A size that is no multiple of 50 would be cut to whole pages while the item
// count still used the full size.
constexpr int kLinesPerPage = 50;
// One relative file under two spellings: the module is handed the backslash form, the stdio calls
// here use the slash form below. The two must be changed together, or the removal before each
// retrieval misses the file.
constexpr const char* kTarget = "SYSOUT\\BENCH.DAT";
constexpr const char* kTargetOs = "SYSOUT/BENCH.DAT";

// Appends a row after the cursor and moves the cursor onto it: rows are added in constant time
// (an append walks the whole list), so that producing a table costs both sides the same little.
void add_row(BE_SAPR3_JCO_table* table, std::initializer_list<std::pair<const char*, const char*>> fields) {
    // The data of a table's node is itself a list handle, the row's fields, which is why the
    // baselines cast node->data back to this type. The row is not cleared here, since its fields
    // now belong to the table.
    ULVLIST_handle_typ row{};
    for (const auto& f : fields) GM_PARAM_list_append(&row, f.first, f.second);
    ULVLIST_handle_typ& rows = table->rows;
    ULVLIST_insert(&rows, &row, static_cast<int>(sizeof row));
    // The first row finds no cursor and takes the head; later ones step to the node just inserted.
    // The cursor has to stay on the last row between calls, or the next row would land in the
    // middle.
    rows.current = rows.current == nullptr ? rows.head : rows.current->next;
}

// The rows a chunk read or a job-log read hands over, made the same way for both sides.
void spool_rows(BE_SAPR3_JCO_table* table, int first_page, int last_page) {
    char line[140];
    // Both page numbers are inclusive: pages 1 to 50 give 2,500 rows.
    for (int p = first_page; p <= last_page; ++p)
        for (int n = 0; n < kLinesPerPage; ++n) {
            std::snprintf(line, sizeof line, "%06d/%02d FI document posted in company code 1000 %-80s", p, n, "amount");
            line[132] = '\0';
            add_row(table, {{"LINE", line}});
        }
    ULVLIST_reset(&table->rows);
}

void joblog_rows(BE_SAPR3_JCO_table* table, int rows) {
    char text[96];
    for (int i = 0; i < rows; ++i) {
        // The remainder keeps the step at three digits, so every message has the same length: row
        // 1000 reads "Step 000" again.
        std::snprintf(text, sizeof text, "Step %03d started (program RSPARAM, variant DAILY, user OPS)", i % 1000);
        // The order of the fields matters: the job log baseline picks them by position, not by
        // name.
        add_row(table, {{"MSGID", "00"}, {"MSGNO", "550"}, {"TEXT", text}, {"ENTERTIME", "030405"},
                        {"ENTERDATE", "20260102"}});
    }
    ULVLIST_reset(&table->rows);
}

// Overrides the two reads so that the retrieval under test gets its rows from the generators
// above, with no container or reply parsing in the timing. The job's identity is ignored; only the
// page range or the row count decides what is produced.
class BenchObject : public Xbp2 {
public:
    // Rows the next job log read produces; the benchmark sets it before its loop, and 0 would give
    // an empty table.
    int joblog = 0;
    int BE_ABAP_job_spoollist_chunk_read(const char*, const char*, int, const char*, BE_SAPR3_JCO_table* table,
                                         int first, int last, ULVError*) override {
        spool_rows(table, first, last);
        return 0;
    }
    int BE_ABAP_job_joblog_read(const char*, const char*, BE_SAPR3_JCO_table* table, ULVError*) override {
        joblog_rows(table, joblog);
        return 0;
    }
};

// Set-up shared by the benchmarks here. The directory is declared first, so it exists before the
// object and outlives it.
struct Agent {
    testsupport::SapAgentDir dir;
    BenchObject object;
    Agent() {
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        dir.sap("CREATE_JOB_TRACE", "N");
        dir.sap("JOBLOGREAD", "Y");
        object.SetAccount("XBP30ACC");
    }
};

Agent& agent() {
    // Built on first use and kept until the process ends, so its set-up is paid once.
    static Agent a;
    return a;
}

// ---- Chunked spool

void BM_ChunkSpool(benchmark::State& state) {
    Agent& a = agent();
    const int pages = static_cast<int>(state.range(0)) / kLinesPerPage;
    for (auto _ : state) {
        // Each retrieval starts without the file of the one before; the removal is timed too, as
        // the baseline's truncating open is.
        std::remove(kTargetOs);
        ULVError err{};
        if (BE_SYSOUT_retrieve_chunk_spool(&a.object, kTarget, "NIGHTLY", "00000001", 1, "4711", pages, nullptr, &err) !=
            0)
            state.SkipWithError("retrieval failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_ChunkSpoolBaseline(benchmark::State& state) {
    // Called only for its effect: the shared set-up is done before the timed loop opens the file.
    agent();
    const int pages = static_cast<int>(state.range(0)) / kLinesPerPage;
    char out[300];
    for (auto _ : state) {
        std::FILE* f = std::fopen(kTargetOs, "w");
        int n = std::snprintf(out, sizeof out, "\nSpool %s for step %02d\n------------------------\n", "4711", 1);
        std::fwrite(out, 1, static_cast<std::size_t>(n), f);
        // Chunks of 50 pages, the last one clipped: 20 pages are one chunk, 1 to 20, and 200 pages
        // are four, ending with 151 to 200.
        for (int first = 1; first <= pages; first += 50) {
            BE_SAPR3_JCO_table table{};
            spool_rows(&table, first, std::min(first + 49, pages));
            for (ULVLIST_node* node = table.rows.head; node != nullptr; node = node->next) {
                auto* row = reinterpret_cast<ULVLIST_handle_typ*>(node->data);
                const char* line = GM_PARAM_entry_value(row->head->data);
                n = std::snprintf(out, sizeof out, "%s\n", line);
                std::fwrite(out, 1, static_cast<std::size_t>(n), f);
            }
            // Freed per chunk, so no more than 2,500 rows are held at a time.
            BE_COMMON_JCO_table_delete(&table);
        }
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Job log

void BM_CcmsJoblog(benchmark::State& state) {
    Agent& a = agent();
    a.object.joblog = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::remove(kTargetOs);
        ULVError err{};
        if (BE_SYSOUT_retrieve_ccms_joblog(&a.object, kTarget, "NIGHTLY", "00000001", nullptr, &err) != 0)
            state.SkipWithError("retrieval failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_CcmsJoblogBaseline(benchmark::State& state) {
    agent();
    const int rows = static_cast<int>(state.range(0));
    char out[400];
    for (auto _ : state) {
        std::FILE* f = std::fopen(kTargetOs, "w");
        std::fputs("   Date      Time     Class  No.   Message\n--------------------+------------+--------\n", f);
        BE_SAPR3_JCO_table table{};
        // The whole log is one table, unlike the spool's chunks.
        joblog_rows(&table, rows);
        for (ULVLIST_node* node = table.rows.head; node != nullptr; node = node->next) {
            auto* row = reinterpret_cast<ULVLIST_handle_typ*>(node->data);
            const char* v[5] = {};
            int i = 0;
            // Collects the values in the order joblog_rows adds them: class, number, text, time,
            // date. The bound keeps a longer row from writing past the array.
            for (ULVLIST_node* field = row->head; field != nullptr && i < 5; field = field->next)
                v[i++] = GM_PARAM_entry_value(field->data);
            const char* date = v[4];
            const char* time = v[3];
            // Date and time are cut by offset, so they need their full 8 and 6 characters:
            // "20260102" and "030405" print as 2026/01/02 03:04:05.
            int n = std::snprintf(out, sizeof out,
                                  "%-4.4s/%-2.2s/%-2.2s %-2.2s:%-2.2s:%-2.2s | %-6.6s %-3.3s | %.*s\n", date,
                                  date + 4, date + 6, time, time + 2, time + 4, v[0], v[1],
                                  static_cast<int>(std::strlen(v[2])), v[2]);
            std::fwrite(out, 1, static_cast<std::size_t>(n), f);
        }
        BE_COMMON_JCO_table_delete(&table);
        std::fclose(f);
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// ---- Reading a 50 MB job output

const std::string& big_output() {
    // The file is written once, on the first call, and then shared by the module's reads and the
    // baseline.
    static const std::string path = [] {
        agent();
        std::string name = testsupport::SapAgentDir::job_output_name("0000B", "1");
        for (char& c : name)
            if (c == '\\') c = '/';
        std::FILE* f = std::fopen(name.c_str(), "w");
        std::string line(99, 'x');
        // Each line is 99 characters and a line feed, so steps of 100 give 500,000 lines and
        // exactly 50,000,000 bytes.
        for (std::size_t written = 0; written < 50u * 1000 * 1000; written += 100) {
            std::fwrite(line.data(), 1, line.size(), f);
            std::fputc('\n', f);
        }
        std::fclose(f);
        return name;
    }();
    return path;
}

void BM_SysoutRead(benchmark::State& state) {
    // The path is not needed, but the file must exist before the open below, which names the same
    // job and run.
    big_output();
    const int room = static_cast<int>(state.range(0));   // 0: line by line into ONCODE
    testsupport::RequestAttrs open_in;
    open_in.job("0000B", "1").add("REQTYPE", "TRACK");
    testsupport::RequestAttrs next{{"NAVIGATE", "NEXT"}};
    // One more than the characters asked for: 30719 gives a room of 30720. With 0 this list is
    // built but not passed.
    testsupport::OutputAttrs text{{"TEXT", room > 0 ? room + 1 : 2}};
    testsupport::OutputAttrs line{{"ONSTMT", 64}, {"ONCODE", 512}};
    // The output list alone selects the way of reading; the request is the same for blocks and
    // lines.
    AttrList* out = room > 0 ? text.get() : line.get();
    std::int64_t bytes = 0;
    for (auto _ : state) {
        sysout_handle* handle = nullptr;
        ULVError err{};
        if (ULVAPI_SYSOUT_DATA_OPEN(nullptr, &handle, open_in.get(), &err) != 0) {
            state.SkipWithError(err.text);
            break;
        }
        // All the work is in the condition: each call asks for the next piece into the same rooms,
        // until a nonzero return ends the loop.
        while (ULVAPI_SYSOUT_DATA_READ(nullptr, handle, next.get(), out, &err) == 0) {
        }
        ULVAPI_SYSOUT_DATA_CLOSE(nullptr, handle, nullptr, &err);
        bytes += 50 * 1000 * 1000;
    }
    state.SetBytesProcessed(bytes);
}

void BM_SysoutReadBaseline(benchmark::State& state) {
    const std::string& path = big_output();
    std::vector<char> block(64 * 1024);
    std::int64_t bytes = 0;
    for (auto _ : state) {
        std::FILE* f = std::fopen(path.c_str(), "rb");
        std::size_t lines = 0;
        std::size_t n;
        // 50,000,000 bytes take 763 reads, the last one a short block of 61,568 bytes, hence n and
        // not the block size as the end.
        while ((n = std::fread(block.data(), 1, block.size(), f)) > 0) {
            const char* p = block.data();
            const char* end = p + n;
            // A line that straddles two blocks is counted once, in the block that holds its line
            // feed. When p reaches the end, the search length is 0 and the loop stops.
            while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
                ++lines;
                p = static_cast<const char*>(nl) + 1;
            }
        }
        std::fclose(f);
        // Without this the compiler could drop the count and the scan with it.
        benchmark::DoNotOptimize(lines);
        bytes += 50 * 1000 * 1000;
    }
    state.SetBytesProcessed(bytes);
}

}  // namespace

BENCHMARK(BM_ChunkSpool)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChunkSpoolBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcmsJoblog)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CcmsJoblogBaseline)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Three fixed passes per room, 150 MB in all; 0 selects line by line.
BENCHMARK(BM_SysoutRead)->Arg(30719)->Arg(1999)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SysoutReadBaseline)->Unit(benchmark::kMillisecond)->Iterations(3);
