// The extraction cycle run in process with Kestrio's collectors replaced: the order in which the
// sources are collected, event rows acted on and cleaned, no sleep after a cycle that ordered,
// sleeping in 5-second steps that watch the shutdown flag, and the failures that end a run with
// its marks removed.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "extract/be_xt_rules.h"
#include "runtime/platform/plat_clock.h"
#include "tests/extractor/xt_fixture.h"

namespace {

// A fake clock that calls the test on every sleep (the number of the sleep, from 1).
class HookedClock : public plat::FakeClock {
public:
    std::function<void(int)> on_sleep;
    int sleeps = 0;
    // The base clock books the time first and the count goes up before the hook runs, so a hook
    // sees its own sleep in sleeps and slept_ms(). A shutdown flag it sets is in place when
    // sleep_ms returns.
    void sleep_ms(std::int64_t ms) override {
        plat::FakeClock::sleep_ms(ms);
        ++sleeps;
        if (on_sleep) on_sleep(sleeps);
    }
};

std::vector<std::string>* g_calls = nullptr;
std::function<void(table_params*)> g_child_rows;
std::function<void(table_params*)> g_event_rows;

int icpt_load(ULVLIST_handle_typ*, ULVLIST_handle_typ*, ULVError*) { return 0; }
// Counts loads of the extract rules. The fixture does not reset it, so a test that compares it
// must set it to 0 first.
int g_ext_loads = 0;
int ext_load(ULVLIST_handle_typ*, ULVError*) {
    ++g_ext_loads;
    return 0;
}
int ext_free(ULVLIST_handle_typ*, ULVError*) { return 0; }
int eventw_load(ULVLIST_handle_typ*, ULVLIST_handle_typ*, ULVError*) { return 0; }
int ext_main(table_params*, ULVLIST_handle_typ*, Kestrio**, ULVError*) {
    g_calls->push_back("EXT");
    return 0;
}
int icpt_main(table_params*, ULVLIST_handle_typ*, ULVLIST_handle_typ*, Kestrio**, ULVError*) {
    g_calls->push_back("ICPT");
    return 0;
}
// The name is recorded before the callback runs, so inside g_child_rows the vector already holds
// this call: in a child-only run, calls.size() is 1 during the first cycle.
int child_main(table_params* jobs, Kestrio**, ULVError*) {
    g_calls->push_back("CHILD");
    if (g_child_rows) g_child_rows(jobs);
    return 0;
}
int eventw_main(table_params* events, ULVLIST_handle_typ*, ULVLIST_handle_typ*, Kestrio**, ULVError*) {
    g_calls->push_back("EVENTS");
    if (g_event_rows) g_event_rows(events);
    return 0;
}

// Builds xt_cfg.dat text. The priorities take E (extract), I (intercept), C (spawned jobs) or N
// (none); the interval is in seconds.
std::string cycle_xt_cfg(const char* first, const char* second, const char* third, const char* interval = "120") {
    return std::string("[MERGE_PARAMS]\nFIRST_PRIORITY ") + first + "\nSECOND_PRIORITY " + second +
           "\nTHIRD_PRIORITY " + third + "\nADD_CHILD_FLAG N\nADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n" +
           "[GEN_XT_PARAMS]\nINTERVAL_TIME " + interval + "\nACTIVITY_LOG Y\n";
}

class Cycle : public xttest::XtTest {
protected:
    HookedClock hooked;
    std::vector<std::string> calls;
    table_params jobs = jobs_table();
    table_params events = events_table();

    // Puts the hooked clock in place of the fixture's own and writes both rule files, so a test
    // has to remove one to see a source skipped. The config file is left to each test.
    Cycle() {
        plat::set_clock_source(&hooked);
        g_calls = &calls;
        imports.icpt_load = icpt_load;
        imports.ext_load = ext_load;
        imports.ext_free = ext_free;
        imports.eventw_load = eventw_load;
        imports.ext_main = ext_main;
        imports.icpt_main = icpt_main;
        imports.child_main = child_main;
        imports.eventw_main = eventw_main;
        apply();
        dir().write("cm/SAP/data/intercept_rules.dat", "rules\n");
        dir().write("cm/SAP/data/extract_rules.dat", "rules\n");
        // Stop at the first sleep of the cycle unless a test says otherwise.
        hooked.on_sleep = [](int) { OS_PROC_set_shutdown(1); };
    }
    // The row callbacks capture locals of the test body by reference, and those are gone by now,
    // so they are cleared first. The clock source goes back to the fixture's clock before hooked
    // is destroyed, so that no dangling pointer stays registered.
    ~Cycle() override {
        g_child_rows = nullptr;
        g_event_rows = nullptr;
        g_calls = nullptr;
        BE_TABLE_delete_table(&jobs, &error);
        BE_EVENTW_delete_event_table(&events, &error);
        plat::set_clock_source(&*clock);
    }
    int run() { return XT_MAIN_xt_proc(&jobs, &events, &error); }
    // The pid file and the sync file are the marks of a running extractor; every way out of the
    // run must remove both.
    bool marks_gone() const { return !dir().exists("cm/SAP/data/xt_pid.dat") && !dir().exists("cm/SAP/data/xt_sync"); }
};

struct OrderCase {
    const char* name;
    const char* first;
    const char* second;
    const char* third;
    std::vector<std::string> calls;
};
// Named in test output by its label.
void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class CollectorOrder : public Cycle, public testing::WithParamInterface<OrderCase> {};

// The default hook sets the shutdown flag at the first sleep, so calls holds exactly one cycle. A
// run stopped by the flag returns 1, while the failing runs below return 2.
TEST_P(CollectorOrder, FollowsThePriorities) {
    const OrderCase& c = GetParam();
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg(c.first, c.second, c.third));
    EXPECT_EQ(run(), 1) << error.text;
    EXPECT_EQ(calls, c.calls);
    EXPECT_TRUE(marks_gone());
}

const OrderCase kOrderCases[] = {
    {"InterceptFirstCollectsSpawnedFirst", "I", "C", "N", {"CHILD", "ICPT"}},
    {"SpawnedFirstCollectsInterceptedFirst", "C", "I", "N", {"ICPT", "CHILD"}},
    {"ExtractAlwaysFirst", "E", "C", "I", {"EXT", "CHILD", "ICPT"}},
    {"ExtractFirstAlsoWhenSpawnedLeads", "C", "E", "I", {"EXT", "ICPT", "CHILD"}},
    {"OnlyNamedSourcesRun", "E", "N", "N", {"EXT"}},
};
INSTANTIATE_TEST_SUITE_P(Cases, CollectorOrder, testing::ValuesIn(kOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A missing rule file is no failure: the source is left out, the others are still collected and
// the run ends with the normal 1.
TEST_F(Cycle, AnActiveSourceWithoutRuleFileCollectsNothing) {
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("E", "I", "C"));
    std::filesystem::remove(dir().path() + "/cm/SAP/data/extract_rules.dat");
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"CHILD", "ICPT"}));
}

TEST_F(Cycle, ACycleThatOrderedStartsTheNextAtOnce) {
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("C", "N", "N"));
    int cycles_before_sleep = 0;
    // Only the first call adds a row. That row is ordered and confirmed, so cycle two follows
    // without a sleep; it finds nothing and sleeps, which makes two calls by the first sleep. The
    // collector connection is closed once for both cycles.
    g_child_rows = [&](table_params* t) {
        if (hooked.sleeps == 0 && calls.size() == 1) {
            const XT_JOB_LINE row = xttest::job_row('C', "SAPACC", "CHILD", "00000001");
            BE_TABLE_add_line_to_table(t, &row, &error);
        }
    };
    // Replacing the default hook means this one must set the flag itself, or the loop would not
    // end. The count is taken at n == 1 only, because the stop mark's wait on the way out calls
    // the hook as well.
    hooked.on_sleep = [&](int n) {
        if (n == 1) cycles_before_sleep = static_cast<int>(calls.size());
        OS_PROC_set_shutdown(1);
    };
    EXPECT_EQ(run(), 1) << error.text;
    EXPECT_EQ(cycles_before_sleep, 2);
    EXPECT_EQ(state.confirmed, std::vector<std::string>{"G CHILD/00000001"});
    EXPECT_EQ(state.closes, 1);
}

TEST_F(Cycle, ATouchedConfigurationIsReadAgainInTheNextCycle) {
    // An interval of 5 is a single step, so each sleep number marks the end of one cycle. With
    // 120, sleep 2 would still belong to the first interval and the stop would come before the new
    // configuration was used.
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("C", "N", "N", "5"));
    hooked.on_sleep = [&](int n) {
        if (n == 1) {
            // A later stamp, as an edit seconds later gives it.
            const std::string path = dir().path() + "/cm/SAP/data/xt_cfg.dat";
            // The old stamp is read before the rewrite and moved on by two seconds, since a
            // rewrite within the same clock tick could leave the stamp unchanged and the edit
            // unnoticed.
            const auto stamp = std::filesystem::last_write_time(path);
            dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("E", "N", "N", "5"));
            std::filesystem::last_write_time(path, stamp + std::chrono::seconds(2));
        }
        if (n == 2) OS_PROC_set_shutdown(1);
    };
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(calls, (std::vector<std::string>{"CHILD", "EXT"}));
}

// A rule file moved away and back keeps its stamp: it is read again all the same.
TEST_F(Cycle, ARuleFileMovedAwayAndBackIsReadAgain) {
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("E", "N", "N", "5"));
    const std::string path = dir().path() + "/cm/SAP/data/extract_rules.dat";
    g_ext_loads = 0;
    // Cycle 1 loads and collects; cycle 2 finds no file and skips the source; cycle 3 finds it
    // again and must load it anew, although rename kept its time stamp. That gives two loads and
    // two EXT calls in three cycles.
    hooked.on_sleep = [&](int n) {
        if (n == 1) std::filesystem::rename(path, path + ".away");
        if (n == 2) std::filesystem::rename(path + ".away", path);
        if (n == 3) OS_PROC_set_shutdown(1);
    };
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(g_ext_loads, 2);
    EXPECT_EQ(calls, (std::vector<std::string>{"EXT", "EXT"}));
}

TEST_F(Cycle, EventRowsAreActedOnAndHandledRowsRemoved) {
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("N", "N", "N"));
    dir().write("cm/SAP/data/event_cfg.dat", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP Y\nORDER_MAX_RETRY 3\n");
    dir().write("cm/SAP/data/event_rules.dat", "rules\n");
    g_event_rows = [&](table_params* t) {
        // Zeroing leaves the condition's name, action and date empty, so the defaults fill them:
        // the name becomes sap_Z_EVT, the action ADD and the date ODAT.
        XT_EVENT_LINE row;
        std::memset(&row, 0, sizeof row);
        std::strcpy(row.account, "SAPACC");
        std::strcpy(row.event_id, "Z_EVT");
        std::strcpy(row.action_type, "CND");
        BE_TABLE_add_line_to_table(t, &row, &error);
    };
    // Starts at -1 so that a run which never slept cannot pass for an emptied table.
    int rows_at_sleep = -1;
    hooked.on_sleep = [&](int) {
        BE_TABLE_get_line_count(&events, &rows_at_sleep, &error);
        OS_PROC_set_shutdown(1);
    };
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(state.runs.size(), 1u);
    EXPECT_EQ(state.runs[0].joined(), "qrncontb|-ADD|sap_Z_EVT|ODAT");
    EXPECT_EQ(rows_at_sleep, 0);
}

TEST_F(Cycle, AMissingEventRuleFileSkipsTheWatcher) {
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("N", "N", "N"));
    dir().write("cm/SAP/data/event_cfg.dat", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP Y\n");
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(calls.empty());
}

TEST_F(Cycle, ARowWithoutSourceEndsTheRunAsAFailure) {
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("C", "N", "N"));
    g_child_rows = [&](table_params* t) {
        XT_JOB_LINE row = xttest::job_row('C', "SAPACC", "J", "1");
        // Clearing the child flag leaves the row with no source that claims it, which ends the run
        // with 2 instead of being skipped.
        std::strcpy(row.is_child, "N");
        BE_TABLE_add_line_to_table(t, &row, &error);
    };
    EXPECT_EQ(run(), 2);
    EXPECT_EQ(hooked.sleeps, 1);   // the stop mark's wait only
    EXPECT_TRUE(marks_gone());
}

TEST_F(Cycle, AMissingIntervalEndsTheRunAndRemovesTheMarks) {
    // INTERVAL_TIME is left out on purpose. The run fails before the first collector is called,
    // yet the marks must still go.
    dir().write("cm/SAP/data/xt_cfg.dat", "[MERGE_PARAMS]\nDEFAULT N\n[GEN_XT_PARAMS]\nACTIVITY_LOG Y\n");
    EXPECT_EQ(run(), 2);
    EXPECT_TRUE(calls.empty());
    EXPECT_TRUE(marks_gone());
}

TEST_F(Cycle, AStopDuringTheSleepEndsWithinOneStep) {
    // 120 seconds are 24 steps, and the flag set in the third ends the sleep there. The total of
    // 20000 ms is three steps of 5000 plus a stop mark's wait of the same length.
    dir().write("cm/SAP/data/xt_cfg.dat", cycle_xt_cfg("C", "N", "N", "120"));
    hooked.on_sleep = [](int n) {
        if (n == 3) OS_PROC_set_shutdown(1);
    };
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(hooked.sleeps, 4);   // three steps, then the stop mark's wait
    EXPECT_EQ(hooked.slept_ms(), 20000);
    EXPECT_TRUE(marks_gone());
}

struct SleepCase {
    int seconds;
    std::int64_t slept_ms;
};
void PrintTo(const SleepCase& c, std::ostream* os) { *os << c.seconds << " s"; }

class SleepSteps : public xttest::XtTest, public testing::WithParamInterface<SleepCase> {};

// The seconds are divided by 5 and rounded down, but at least one step is slept: 12 gives two
// steps (10000 ms), 9 gives one and 0 still gives one. A zero interval therefore cannot turn the
// loop into a busy one.
TEST_P(SleepSteps, SleepsWholeStepsOfFiveSeconds) {
    EXPECT_EQ(XT_MAIN_sleep_intervals(GetParam().seconds), 0);
    EXPECT_EQ(clock->slept_ms(), GetParam().slept_ms);
}

INSTANTIATE_TEST_SUITE_P(Cases, SleepSteps,
                         testing::Values(SleepCase{0, 5000}, SleepCase{9, 5000}, SleepCase{12, 10000},
                                         SleepCase{120, 120000}),
                         [](const auto& info) { return "Seconds" + std::to_string(info.param.seconds); });

}  // namespace
