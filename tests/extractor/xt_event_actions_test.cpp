// Event actions: conditions through qrncontb and orders through qrnorder with the event's details,
// the defaults written into the row, retries across cycles and the shout when they are spent.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/extractor/xt_fixture.h"

namespace {

// Zeroing leaves the condition and date fields empty, so that tests can watch the defaults being
// filled in. The job name carries trailing blanks on purpose: the order must pass EVJOB without
// them.
XT_EVENT_LINE event_row(const char* action, const char* id, const char* param) {
    XT_EVENT_LINE row;
    std::memset(&row, 0, sizeof row);
    std::strcpy(row.account, "SAPACC");
    std::strcpy(row.action_type, action);
    std::snprintf(row.event_id, sizeof row.event_id, "%s", id);
    std::snprintf(row.event_param, sizeof row.event_param, "%s", param);
    std::strcpy(row.event_server_name, "host_01");
    std::strcpy(row.event_timestamp, "20261213120000");
    std::strcpy(row.qrn_jobname, "EVJOB   ");
    std::strcpy(row.qrn_schedtab, "EVTAB");
    return row;
}

class EventActions : public xttest::XtTest {
protected:
    table_params events = events_table();
    AttrList* autoedits = nullptr;
    Kestrio* env = nullptr;
    // The fixture owns the autoedit list that rows only point to, so it is released after the
    // table that refers to it. The contents go first, then the calloc'ed struct itself.
    ~EventActions() override {
        BE_TABLE_delete_table(&events, &error);
        if (autoedits != nullptr) {
            ULVAPI_utils_release_attr(autoedits);
            std::free(autoedits);
        }
    }
    // Returns the row as the table holds it, found by walking to the tail, so a test can read the
    // defaults, counters and marks a cycle writes there. The pointer is good only while the row
    // stays in the table.
    XT_EVENT_LINE* add(const XT_EVENT_LINE& row) {
        BE_TABLE_add_line_to_table(&events, &row, &error);
        ULVLIST_node* n = events.table_list.head;
        while (n->next != nullptr) n = n->next;
        return reinterpret_cast<XT_EVENT_LINE*>(n->data);
    }
    // One call is one cycle. What has to last between cycles, the failure count and the submitted
    // mark, is kept in the row itself.
    int cycle(int max_retry) { return XT_EVENT_ACT_process_all_actions(&events, 1, max_retry, &env, &error); }
    // Gives an empty list when nothing ran, since back() on an empty vector is undefined.
    std::vector<std::string> last_run() const {
        return state.runs.empty() ? std::vector<std::string>{} : state.runs.back().argv;
    }
};

TEST_F(EventActions, AConditionWithoutNameIsNamedFromTheEventAndAdded) {
    // The name is built as sap_, the event id, an underscore and the parameter, with blanks turned
    // into underscores: Z_EVT and A B give sap_Z_EVT_A_B. The defaults are written back to the row
    // as well as passed to the utility.
    XT_EVENT_LINE* row = add(event_row("CND", "Z_EVT", "A B"));
    EXPECT_EQ(cycle(3), 0);
    EXPECT_EQ(last_run(), (std::vector<std::string>{"qrncontb", "-ADD", "sap_Z_EVT_A_B", "ODAT"}));
    EXPECT_STREQ(row->qrn_cond_name, "sap_Z_EVT_A_B");
    EXPECT_STREQ(row->qrn_cond_action, "ADD");
    EXPECT_STREQ(row->qrn_cond_date, "ODAT");
    EXPECT_EQ(row->submitted, 1);
    ASSERT_EQ(state.log.size(), 1u);
    EXPECT_EQ(state.log[0].rfind("The following condition was submitted: \n  Account: SAPACC\n", 0), 0u);
}

TEST_F(EventActions, AGivenConditionActionBecomesTheOption) {
    // Fields that are already filled are taken as they are; the action only gets a dash in front,
    // so DELETE becomes -DELETE.
    XT_EVENT_LINE r = event_row("CND", "Z_EVT", "");
    std::strcpy(r.qrn_cond_action, "DELETE");
    std::strcpy(r.qrn_cond_name, "MYCOND");
    std::strcpy(r.qrn_cond_date, "1213");
    add(r);
    EXPECT_EQ(cycle(3), 0);
    EXPECT_EQ(last_run(), (std::vector<std::string>{"qrncontb", "-DELETE", "MYCOND", "1213"}));
}

TEST_F(EventActions, AnOrderCarriesTheEventAndTheRulesAutoedits) {
    // The parameter is cut at its first blank, so JOBX 12345678 is passed as JOBX, and the row is
    // changed to match.
    XT_EVENT_LINE r = event_row("ORD", "SAP_END_OF_JOB", "JOBX 12345678");
    std::strcpy(r.group_order_id, "LAST");
    ULVLIST_handle_typ list{};
    GM_PARAM_list_set(&list, "MYVAR", "my value");
    // A variable without a name must not reach the command line; the expected arguments end with
    // MYVAR.
    GM_PARAM_list_set(&list, "", "ignored");
    autoedits = static_cast<AttrList*>(std::calloc(1, sizeof(AttrList)));
    ULVAPI_UTILS_list2attr(&list, autoedits);
    GM_PARAM_list_clear(&list);
    r.autoedits = autoedits;
    XT_EVENT_LINE* row = add(r);
    EXPECT_EQ(cycle(3), 0);
    // The whole argument list is compared, so its order counts: the event's own variables come
    // first and the rule's autoedits follow, each name prefixed with %%.
    const std::vector<std::string> expected = {
        "qrnorder", "-SCHEDTAB", "EVTAB", "-JOBNAME", "EVJOB", "-INGROUPORDERID", "LAST", "-FORCE", "Y",
        "-ODATE", "ODAT", "-AUTOEDIT", "%%EVENT_ID", "SAP_END_OF_JOB", "-AUTOEDIT", "%%EVENT_PARM", "JOBX",
        "-AUTOEDIT", "%%EVENT_SOURCE", "host_01", "-AUTOEDIT", "%%EVENT_TYPE", "SAP", "-AUTOEDIT",
        "%%EVENT_TIMESTAMP", "20261213120000", "-AUTOEDIT", "%%EVENT_CM_ACCOUNT", "SAPACC", "-AUTOEDIT", "%%MYVAR",
        "my value"};
    EXPECT_EQ(last_run(), expected);
    EXPECT_STREQ(row->event_param, "JOBX");
    EXPECT_STREQ(row->qrn_order_date, "ODAT");
    EXPECT_EQ(state.log.at(0).rfind("The following job was ordered: ", 0), 0u);
}

TEST_F(EventActions, APrivateAutoeditValueNeverReachesTheTrace) {
    XT_EVENT_LINE r = event_row("ORD", "Z_EVT", "");
    ULVLIST_handle_typ list{};
    GM_PARAM_list_set(&list, "SAPR3-PASSWD", "s3cr3t-value");
    autoedits = static_cast<AttrList*>(std::calloc(1, sizeof(AttrList)));
    ULVAPI_UTILS_list2attr(&list, autoedits);
    GM_PARAM_list_clear(&list);
    r.autoedits = autoedits;
    add(r);
    EXPECT_EQ(cycle(3), 0);
    // The utility needs the real value, so it stands unmasked in the arguments; only the trace
    // line has it replaced.
    EXPECT_EQ(last_run().back(), "s3cr3t-value");
    EXPECT_TRUE(tap.contains("%%SAPR3-PASSWD Private Data"));
    EXPECT_FALSE(tap.contains("s3cr3t-value"));
}

struct RetryCase {
    const char* name;
    const char* action;
    int max_retry;
    int attempts;          // cycles in which the utility ran before the row was given up
    const char* log;
    const char* shout;
};
// Named in test output by its label.
void PrintTo(const RetryCase& c, std::ostream* os) { *os << c.name; }

class EventRetry : public EventActions, public testing::WithParamInterface<RetryCase> {};

// The first try does not count as a retry: with max_retry 3 the row fails in four cycles, and the
// fourth also logs and shouts. That cycle returns 1 and sets submitted, which here means finished,
// not successful; the earlier ones return 0.
TEST_P(EventRetry, IsGivenUpAfterItsRetriesWithALogLineAndAShout) {
    const RetryCase& c = GetParam();
    state.utility_rc["qrnorder"] = 2;
    state.utility_rc["qrncontb"] = 2;
    XT_EVENT_LINE r = event_row(c.action, "Z_EVT", "P");
    std::strcpy(r.qrn_cond_name, "COND1");
    XT_EVENT_LINE* row = add(r);
    int attempts = 0;
    // The cap of 10 keeps a row that is never given up from hanging the test.
    for (int cycle_no = 0; cycle_no < 10 && row->submitted == 0; ++cycle_no) {
        const std::size_t before = state.runs.size();
        const int rc = cycle(c.max_retry);
        // Adds 1 for a cycle that ran anything, so the last one, with both the utility and the
        // shout, counts once.
        attempts += state.runs.size() > before;
        EXPECT_EQ(rc, row->submitted == 1 ? 1 : 0);
    }
    EXPECT_EQ(attempts, c.attempts);
    EXPECT_EQ(row->submit_failures, c.attempts);
    ASSERT_FALSE(state.log.empty());
    EXPECT_EQ(state.log.back().rfind(c.log, 0), 0u) << state.log.back();
    EXPECT_EQ(last_run(), (std::vector<std::string>{"qrnshout", "-dest", "VANTOR", "-message", c.shout}));
}

const RetryCase kRetryCases[] = {
    {"OrderWithoutRetries", "ORD", 0, 1, "Failed to order job: ",
     "Failed to order job 'EVJOB' in table 'EVTAB', please verify job definition"},
    {"OrderWithThreeRetries", "ORD", 3, 4, "Failed to order job: ",
     "Failed to order job 'EVJOB' in table 'EVTAB', please verify job definition"},
    {"ConditionWithThreeRetries", "CND", 3, 4, "Failed submit condition: ", "Failed to submit condition COND1"},
};
INSTANTIATE_TEST_SUITE_P(Cases, EventRetry, testing::ValuesIn(kRetryCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EventActions, AnUnknownActionIsReportedEveryCycleAndNeverMarked) {
    XT_EVENT_LINE* row = add(event_row("XYZ", "Z_EVT", ""));
    // Even with max_retry 0 the row is not given up: no failure is counted, so each cycle meets it
    // again and returns 1.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(cycle(0), 1);
        EXPECT_EQ(row->submitted, 0);
        EXPECT_EQ(row->submit_failures, 0);
    }
    EXPECT_TRUE(state.runs.empty());
    EXPECT_TRUE(tap.contains("There is no match for condition type or order type."));
}

TEST_F(EventActions, AnInvalidGroupFailsTheOrderWithoutRunningIt) {
    XT_EVENT_LINE r = event_row("ORD", "Z_EVT", "");
    // The group is checked before the command is run. The failure still counts as an attempt, and
    // with three retries left the cycle returns 0.
    std::strcpy(r.group_order_id, "Ab");
    XT_EVENT_LINE* row = add(r);
    EXPECT_EQ(cycle(3), 0);
    EXPECT_TRUE(state.runs.empty());
    EXPECT_EQ(row->submit_failures, 1);
    EXPECT_TRUE(tap.contains(">>>Error: 'Ab' is not valid as 'Force Into' mode"));
}

TEST_F(EventActions, AShutdownStopsTheWalk) {
    add(event_row("CND", "Z_EVT", ""));
    // With the flag already set the walk ends before the first row, and that is not an error: the
    // cycle returns 0.
    OS_PROC_set_shutdown(1);
    EXPECT_EQ(cycle(3), 0);
    EXPECT_TRUE(state.runs.empty());
}

}  // namespace
