// The interceptor's and the event watcher's cycles: BE_ICPT_main and BE_EVENTW_main over one
// account with 10 or 100 rules and 1,000 or 10,000 intercepted jobs or raised events; one item
// in ten fits only the last rule, the others none, so every item is tried against every rule.
// The items come from a scripted version object that hands over a table built while the
// clock is stopped (reading SAP is not the engines' work; freeing the table is). Baseline: the
// same BE_COMMON_fit_to_wild_card calls on texts taken out beforehand. Compare the time per
// item-rule pair. Then the clean-up of 10,000 event rows, half of them submitted, against
// std::list::remove_if on the same rows.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "bench/xt_bench_util.h"
#include "common/be_common.h"
#include "extract/be_table.h"
#include "extract/be_xt_rules.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/support/agent_dir.h"

namespace {

std::string pattern(int rule) { return xtbench::pattern("ITEM", rule); }

std::vector<std::string> item_names(int items, int rules) { return xtbench::names("ITEM", items, rules); }

// Answers both reads by handing over rows built beforehand (prepare, clock stopped).
class ScriptedItems : public sapmodtest::FakeVersionObject {
public:
    // Both reads draw on the same ready_, so events must match the engine under test: true gives
    // rows with the event fields, false rows with the job fields. Whichever read is called gets
    // what was built.
    ScriptedItems(const std::vector<std::string>& names, bool events)
        : FakeVersionObject("XBP20ACC"), names_(names), events_(events) {}
    // The benchmarks call prepare once more after the last cycle, so a batch nobody read is
    // usually left here. Wrapping it in a table lets the routine for whole JCO tables free it,
    // rows and parameters together.
    ~ScriptedItems() override {
        BE_SAPR3_JCO_table left{};
        left.rows = ready_;
        BE_COMMON_JCO_table_delete(&left);
    }
    // Has to run before the first read and again after each one. A batch still waiting is kept, so
    // a second call in a row neither leaks nor doubles the rows.
    void prepare() {
        if (ready_.head != nullptr) return;
        ULVLIST_node* tail = nullptr;
        for (const std::string& name : names_) {
            ULVLIST_handle_typ row{};
            if (events_) {
                GM_PARAM_list_append(&row, "EVENTID", name.c_str());
                GM_PARAM_list_append(&row, "EVENTPARM", "");
                GM_PARAM_list_append(&row, "EVENTSERVER", "host_01");
                GM_PARAM_list_append(&row, "EVTTIMESTAMP", "20260102030405");
            } else {
                GM_PARAM_list_append(&row, "JOBNAME", name.c_str());
                GM_PARAM_list_append(&row, "JOBCOUNT", "12345678");
                GM_PARAM_list_append(&row, "SDLUNAME", "OWNER");
            }
            // The node takes the bytes of the row's list handle, not of its parameters: those now
            // belong to ready_, and row must not be cleared here.
            ULV_list_insert_ptr(&ready_, tail, &row, sizeof row);
            // The first insert, with a null tail, creates the head; later ones go behind the last
            // node. Rows keep the order of names_, and no insert walks the list.
            tail = tail == nullptr ? ready_.head : tail->next;
        }
    }
    int BE_get_intercepted_jobs(BE_SAPR3_JCO_table* table, const char*, const char*, ULVError*) override {
        hand_over(table);
        return 0;
    }
    int BE_XBP_get_triggered_events_table(BE_SAPR3_JCO_table* table, const char*, const char*, ULVError*) override {
        hand_over(table);
        return 0;
    }

private:
    // Passes the nodes on instead of copying them, so the timed read costs the same for 1,000 rows
    // as for 10,000. From here the receiver owns them. Resetting ready_ keeps the destructor from
    // freeing them a second time and tells prepare to build again; a read before that gets an
    // empty table.
    void hand_over(BE_SAPR3_JCO_table* table) {
        table->rows = ready_;
        ready_ = ULVLIST_handle_typ{};
    }
    std::vector<std::string> names_;
    bool events_;
    ULVLIST_handle_typ ready_{};
};

void BM_InterceptCycle(benchmark::State& state) {
    const int jobs = static_cast<int>(state.range(0));
    const int rules = static_cast<int>(state.range(1));
    testsupport::AgentDir dir;
    std::string text;
    // With 10 rules the patterns run from ITEM_R0_* to ITEM_R9_*, in file order. The fitting names
    // start with ITEM_R9_, so the rule that fits is reached last. The owner pattern * lets every
    // owner through, leaving the job name to decide.
    for (int r = 0; r < rules; ++r)
        text += "[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-JOBNAME " + pattern(r) +
                "\nSAPR3-OWNER *\n[QRNORDER]\nJOBNAME TJ\nSCHEDTAB TT\n";
    dir.write("cm/SAP/data/intercept_rules.dat", text);
    ULVLIST_handle_typ rule_list{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    if (BE_ICPT_load_ruletable(&rule_list, &accounts, &err) != 0) {
        state.SkipWithError("rule file not loaded");
        return;
    }
    auto* items = new ScriptedItems(item_names(jobs, rules), false);
    items->prepare();
    // The same object under two pointers: the engine takes the address of a base pointer, while
    // prepare exists only on the derived type. It is deleted once, through object.
    Kestrio* object = items;
    table_params table{};
    xtbench::create_table(table, sizeof(XT_JOB_LINE), "JOBS_GEN_TABLE", err);
    int found = 0;
    for (auto _ : state) {
        if (BE_ICPT_main(&table, &rule_list, &accounts, &object, &err) != 0) state.SkipWithError(err.text);
        // Counting, emptying and refilling stay off the clock. Without the clearing, rows of
        // earlier cycles would add to found and the check after the loop would fail.
        state.PauseTiming();
        BE_TABLE_get_line_count(&table, &found, &err);
        BE_TABLE_clear_table(&table, &err);
        items->prepare();
        state.ResumeTiming();
    }
    // Names with i % 10 == 0 fit, so 1,000 jobs leave 100 rows. found holds the count of the last
    // cycle only.
    if (found != jobs / 10) state.SkipWithError("unexpected number of rows");
    BE_TABLE_delete_table(&table, &err);
    ULVLIST_clear(&rule_list);
    ULVLIST_clear(&accounts);
    delete object;
    xtbench::set_pairs(state, jobs, rules);
}

// Runs like the intercept cycle, but with event rows, whose match depends on the event ID alone.
void BM_EventCycle(benchmark::State& state) {
    const int events = static_cast<int>(state.range(0));
    const int rules = static_cast<int>(state.range(1));
    testsupport::AgentDir dir;
    std::string text;
    for (int r = 0; r < rules; ++r)
        text += "[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-EVENT_ID " + pattern(r) +
                "\n[QRNORDER]\nJOBNAME TJ\nSCHEDTAB TT\n";
    dir.write("cm/SAP/data/event_rules.dat", text);
    ULVLIST_handle_typ rule_list{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
    if (BE_EVENTW_load_ruletable(&rule_list, &accounts, &err) != 0) {
        state.SkipWithError(err.text);
        return;
    }
    auto* items = new ScriptedItems(item_names(events, rules), true);
    items->prepare();
    Kestrio* object = items;
    table_params table{};
    xtbench::create_table(table, sizeof(XT_EVENT_LINE), "EVENTS_GEN_TABLE", err);
    int found = 0;
    for (auto _ : state) {
        if (BE_EVENTW_main(&table, &rule_list, &accounts, &object, &err) != 0) state.SkipWithError(err.text);
        state.PauseTiming();
        BE_TABLE_get_line_count(&table, &found, &err);
        // Event rows carry an attribute list behind a pointer, so they go through the event
        // table's own routine rather than BE_TABLE_clear_table. The table is filled again in the
        // next cycle without being created anew.
        BE_EVENTW_delete_event_table(&table, &err);
        items->prepare();
        state.ResumeTiming();
    }
    if (found != events / 10) state.SkipWithError("unexpected number of rows");
    BE_EVENTW_clean_event_rule_list(&rule_list);
    ULVLIST_clear(&accounts);
    delete object;
    xtbench::set_pairs(state, events, rules);
}

// The interceptor's calls: job name against each pattern, the owner against the fitting one.
void BM_WildcardBaseline(benchmark::State& state) { xtbench::wildcard_baseline(state, "ITEM", true); }

// Odd i are submitted, even i are not. Each row owns a zeroed, separately allocated AttrList;
// copying the struct copies just the pointer, so exactly one holder may free it.
XT_EVENT_LINE event_row(int i) {
    XT_EVENT_LINE row;
    std::memset(&row, 0, sizeof row);
    std::strcpy(row.account, "XBP20ACC");
    std::strcpy(row.action_type, "ORD");
    row.submitted = i % 2;
    row.autoedits = static_cast<AttrList*>(std::calloc(1, sizeof(AttrList)));
    return row;
}

// The clean-up uses up its input, so the rows are built anew, untimed, for every iteration.
void BM_CleanSubmitted(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    ULVError err{};
    table_params table{};
    xtbench::create_table(table, sizeof(XT_EVENT_LINE), "EVENTS_GEN_TABLE", err);
    int left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (int i = 0; i < rows; ++i) {
            const XT_EVENT_LINE row = event_row(i);
            // The added line carries the autoedits pointer along, so the local row must not free
            // it.
            BE_TABLE_add_line_to_table(&table, &row, &err);
        }
        state.ResumeTiming();
        if (BE_EVENTW_clean_submitted_event_table(&table, &err) != 0) state.SkipWithError(err.text);
        state.PauseTiming();
        BE_TABLE_get_line_count(&table, &left, &err);
        BE_EVENTW_delete_event_table(&table, &err);
        state.ResumeTiming();
    }
    // This holds for even counts: 10,000 rows leave 5,000. With 5 rows, i = 0, 2 and 4 would stay,
    // which is 3 and not 5 / 2 = 2.
    if (left != rows / 2) state.SkipWithError("unexpected number of rows left");
}

void BM_CleanSubmittedBaseline(benchmark::State& state) {
    const int rows = static_cast<int>(state.range(0));
    std::size_t left = 0;
    for (auto _ : state) {
        state.PauseTiming();
        std::list<XT_EVENT_LINE> table;
        for (int i = 0; i < rows; ++i) table.push_back(event_row(i));
        state.ResumeTiming();
        // XT_EVENT_LINE is freed by hand, so the predicate releases the list's content and then
        // the AttrList itself before remove_if drops the node. The other order would read freed
        // memory.
        table.remove_if([](XT_EVENT_LINE& row) {
            if (row.submitted != 1) return false;
            ULVAPI_utils_release_attr(row.autoedits);
            std::free(row.autoedits);
            return true;
        });
        state.PauseTiming();
        left = table.size();
        // These lists were never filled, so freeing the struct is enough.
        for (XT_EVENT_LINE& row : table) std::free(row.autoedits);
        // The list's destructor runs after the clock has resumed; emptying it here keeps the
        // freeing of the remaining nodes out of the measured time.
        table.clear();
        state.ResumeTiming();
    }
    if (left != static_cast<std::size_t>(rows) / 2) state.SkipWithError("unexpected number of rows left");
}

}  // namespace

// The first value is the number of items, the second the number of rules: from 1,000 x 10 = 10,000
// pairs up to 10,000 x 100 = 1,000,000. Item counts must be multiples of ten for the row check to
// hold.
BENCHMARK(BM_InterceptCycle)->ArgsProduct({{1000, 10000}, {10, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EventCycle)->ArgsProduct({{1000, 10000}, {10, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WildcardBaseline)->ArgsProduct({{1000, 10000}, {10, 100}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanSubmitted)->Arg(10000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CleanSubmittedBaseline)->Arg(10000)->Unit(benchmark::kMicrosecond);
