// The job list (GETCCMSJOBSLIST) from the open through the whole read loop, with a version object
// answering 1,000, 10,000 and 50,000 job rows, against the same XML built by one std::string
// append loop over the same rows held in plain structs. Targets: within 3x of the baseline, and
// the heap kept by an open list under 16 MB at 10,000 rows (the run fails above it). The table
// of rows the version object answers is built before each timed open (SAP's side of the work),
// in a pool as the reply reader builds it; its cost is shown apart.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "lists/be_list.h"
#include "common/be_table_pool.h"
#include "runtime/core/os_diag.h"
#include "tests/sapmod/list_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

constexpr std::size_t kMemoryTargetRows = 10000;
constexpr double kMemoryTargetBytes = 16.0 * 1024 * 1024;

struct Agent {
    testsupport::AgentDir dir;
    Agent() {
        dir.write("DATA/CONFIG.dat", "I18N LATIN-1\n");
        dir.write("DATA/SAP.dat", "MAX_LIST_ENTRIES 100000\n");
        OS_DIAG_set_debug_level(0);
        OS_DIAG_set_buffered_level(0);
        // The scripted SAP answer of each open is megabytes of small blocks freed again at its
        // end: keep them in the heap instead of handing them back to the system every time.
        mallopt(M_TRIM_THRESHOLD, 256 * 1024 * 1024);
        mallopt(M_MMAP_THRESHOLD, 64 * 1024 * 1024);
    }
};

Agent& agent() {
    static Agent a;
    return a;
}

// Room for the whole reply, so that neither side measures the growth of its result.
std::size_t reply_capacity(std::size_t rows) { return 256 + 256 * rows; }

struct JobRow {
    std::string name, count, status, changed_by;
};

std::vector<JobRow> job_rows(std::size_t n) {
    static const char kStatus[] = "FAPRSY";
    std::vector<JobRow> rows;
    rows.reserve(n);
    char buf[64];
    for (std::size_t i = 0; i < n; ++i) {
        JobRow r;
        std::snprintf(buf, sizeof buf, "NIGHTLY_&_LOAD_%06zu", i);
        r.name = buf;
        std::snprintf(buf, sizeof buf, "%08zu", i);
        r.count = buf;
        r.status = std::string(1, kStatus[i % 6]);
        std::snprintf(buf, sizeof buf, "USER<%03zu>", i % 1000);
        r.changed_by = buf;
        rows.push_back(std::move(r));
    }
    return rows;
}

constexpr const char* kRequest =
    "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM><HEADER><ACTION>GETCCMSJOBSLIST</ACTION>"
    "<REQUEST_ID>17</REQUEST_ID></HEADER><BODY><SAPR3-SCHEDULED>X</SAPR3-SCHEDULED><SAPR3-RELEASED>X"
    "</SAPR3-RELEASED><SAPR3-READY>X</SAPR3-READY><SAPR3-ACTIVE>X</SAPR3-ACTIVE><SAPR3-FINISHED>X</SAPR3-FINISHED>"
    "<SAPR3-CANCELED>X</SAPR3-CANCELED><SAPR3-JOBNAME>*</SAPR3-JOBNAME></BODY></VEXACM>";

// A version object whose job select hands over a table of rows built beforehand (SAP's side of
// the work, done outside the timed part); without one it builds the table as the list fake does.
class PreparedFake : public sapmodtest::ListFake {
public:
    PreparedFake() : ListFake("XBP20ACC", "200") {}
    // The table is built as the reply reader builds one: rows and fields in the table's pool.
    void prepare() {
        BE_COMMON_JCO_table_delete(&prepared_);
        BE_table_pool* pool = BE_table_pool_of(&prepared_);
        ULVLIST_node* last = nullptr;
        for (const auto& fields : list_rows["BE_ABAP_job_select"]) {
            ULVLIST_handle_typ row{};
            for (const auto& f : fields) BE_table_pool_set(pool, &row, f.first.c_str(), f.second.c_str());
            BE_table_pool_add_row(pool, &prepared_, &last, &row);
        }
        ready_ = true;
    }
    ~PreparedFake() override { BE_COMMON_JCO_table_delete(&prepared_); }
    int BE_ABAP_job_select(const char* selection, const char* jobname, const char* owner, const char* jobcount,
                           const char* group, const char* from_date, const char* from_time, const char* to_date,
                           const char* to_time, const char* no_date, const char* with_pred, const char* event_id,
                           const char* event_param, const char* status, BE_SAPR3_JCO_table* t, ULVError* err) override {
        if (!ready_)
            return ListFake::BE_ABAP_job_select(selection, jobname, owner, jobcount, group, from_date, from_time,
                                                to_date, to_time, no_date, with_pred, event_id, event_param, status,
                                                t, err);
        t->rows = prepared_.rows;
        t->pool = prepared_.pool;
        prepared_.rows = ULVLIST_handle_typ{};
        prepared_.pool = nullptr;
        ready_ = false;
        return 0;
    }

private:
    BE_SAPR3_JCO_table prepared_{};
    bool ready_ = false;
};

// The connection with its scripted version object.
struct Connection {
    PreparedFake fake;
    BeConnection conn{};
    explicit Connection(const std::vector<JobRow>& rows) {
        conn.UserData = &fake;
        auto& out = fake.list_rows["BE_ABAP_job_select"];
        for (const JobRow& r : rows)
            out.push_back({{"AUTHCKMAN", "200"}, {"JOBNAME", r.name}, {"JOBCOUNT", r.count}, {"STATUS", r.status},
                           {"LASTCHNAME", r.changed_by}});
    }
};

struct Lists {
    AttrList open_in{};
    AttrList read_in{};
    sapmodtest::TextOut text{16384};
    Lists() {
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&open_in, "TEXT", kRequest);
        ULVAPI_UTILS_AttrListAppend_Value2Attr(&read_in, "NAVIGATE", "NEXT");
    }
    ~Lists() {
        ULVAPI_utils_release_attr(&open_in);
        ULVAPI_utils_release_attr(&read_in);
    }
    // Open, read every piece into out, close; 0 or the failing code.
    int run(Connection& c, std::string& out, ULVError& err) {
        list_handle* h = nullptr;
        int rc = ULVAPI_LIST_DATA_OPEN(&c.conn, &h, &open_in, &err);
        if (rc != 0) return rc;
        while ((rc = ULVAPI_LIST_DATA_READ(&c.conn, h, &read_in, text.get(), &err)) == 0)
            out += text.get()->Attributes[0].value;
        if (rc == 2) out += text.get()->Attributes[0].value;
        ULVAPI_LIST_DATA_CLOSE(&c.conn, h, nullptr, &err);
        return rc == 2 ? 0 : rc;
    }
};

void escape_into(std::string& out, const std::string& text) {
    for (char ch : text) {
        switch (ch) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += ch;
        }
    }
}

const char* status_word(char s) {
    switch (s) {
        case 'A': return "CANCELED";
        case 'F': return "FINISHED";
        case 'I': return "INTERCEPTED";
        case 'P': return "SCHEDULED";
        case 'R': return "ACTIVE";
        case 'S': return "RELEASED";
        case 'Y': return "READY";
        default: return "DISAPPEARED";
    }
}

void element(std::string& out, const char* tag, const std::string& value) {
    out += '<';
    out += tag;
    out += '>';
    escape_into(out, value);
    out += "</";
    out += tag;
    out += '>';
}

// The reply in plain code: the same declaration, header, entries and closing.
std::string baseline_xml(const std::vector<JobRow>& rows) {
    std::string out;
    out.reserve(reply_capacity(rows.size()));
    out += "<?xml version='1.0' encoding='iso-8859-1'?><VEXACM>";
    out += "<HEADER><ACTION>GETCCMSJOBSLIST</ACTION><REQUEST_ID>17</REQUEST_ID></HEADER><BODY>";
    for (const JobRow& r : rows) {
        out += "<SAPR3-CCMSJOB>";
        element(out, "SAPR3-JOBNAME", r.name.substr(0, 32));
        element(out, "SAPR3-JOBCOUNT", r.count.substr(0, 8));
        element(out, "SAPR3-STATUS", status_word(r.status[0]));
        element(out, "SAPR3-LAST_CHANGED_BY", r.changed_by.substr(0, 12));
        out += "</SAPR3-CCMSJOB>";
    }
    out += "</BODY></VEXACM>";
    return out;
}

void BM_JobListOpenAndRead(benchmark::State& state) {
    agent();
    const auto rows = job_rows(static_cast<std::size_t>(state.range(0)));
    Connection c(rows);
    Lists lists;
    ULVError err{};
    {
        std::string first;
        if (lists.run(c, first, err) != 0) return state.SkipWithError(err.text);
        if (first != baseline_xml(rows)) return state.SkipWithError("the reply differs from the baseline's");
    }
    // The heap an open list keeps: entries and handle, measured across DATA_OPEN.
    {
        malloc_trim(0);
        const std::size_t before = mallinfo2().uordblks;
        list_handle* h = nullptr;
        if (ULVAPI_LIST_DATA_OPEN(&c.conn, &h, &lists.open_in, &err) != 0) return state.SkipWithError(err.text);
        const std::size_t after = mallinfo2().uordblks;
        ULVAPI_LIST_DATA_CLOSE(&c.conn, h, nullptr, &err);
        const double kept = after > before ? static_cast<double>(after - before) : 0.0;
        state.counters["bytes_per_entry"] = kept / static_cast<double>(rows.size());
        state.counters["open_heap_MB"] = kept / (1024.0 * 1024.0);
        if (rows.size() == kMemoryTargetRows && kept >= kMemoryTargetBytes) {
            std::fprintf(stderr, "FAILED: an open list of %zu entries keeps %.0f bytes (target: under 16 MB)\n",
                         rows.size(), kept);
            std::exit(1);
        }
    }
    for (auto _ : state) {
        state.PauseTiming();
        c.fake.prepare();
        std::string out;
        out.reserve(reply_capacity(rows.size()));
        state.ResumeTiming();
        if (lists.run(c, out, err) != 0) return state.SkipWithError(err.text);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

// What building the answer's table of rows costs (SAP's side, left out of BM_JobListOpenAndRead,
// which releases the table as part of the list's work).
void BM_JobListScriptedAnswer(benchmark::State& state) {
    agent();
    const auto rows = job_rows(static_cast<std::size_t>(state.range(0)));
    Connection c(rows);
    ULVError err{};
    for (auto _ : state) {
        BE_SAPR3_JCO_table table{};
        c.fake.BE_ABAP_job_select("AL", "*", "*", "", "", "", "", "", "", "X", "", "", "", "XXXXXX", &table, &err);
        benchmark::DoNotOptimize(table.rows.count);
        state.PauseTiming();
        BE_COMMON_JCO_table_delete(&table);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_JobListBaseline(benchmark::State& state) {
    const auto rows = job_rows(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string out = baseline_xml(rows);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

BENCHMARK(BM_JobListOpenAndRead)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobListScriptedAnswer)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JobListBaseline)->Arg(1000)->Arg(10000)->Arg(50000)->Unit(benchmark::kMillisecond);
