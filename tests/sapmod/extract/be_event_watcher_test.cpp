// The event watcher: the strict rule file, the run that turns raised events into one row per
// action of the first fitting condition, and the clean-ups that alone free the rows' lists.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extract/be_table.h"
#include "extract/be_xt_rules.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/sapmod/xt_accounts_fixture.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::Fields;

// Keeps a missing list apart from an empty one: a null pointer gives "null", a list with no pairs
// gives "{}", two pairs give "{A=3,B=2}". The expected texts below rely on this, since order
// actions carry a list even when it is empty and condition actions carry none.
std::string pairs_of(const AttrList* list) {
    if (list == nullptr) return "null";
    std::string out = "{";
    for (int i = 0; i < list->count; ++i) {
        if (i > 0) out += ",";
        out += std::string(list->Attributes[i].name) + "=" + list->Attributes[i].value;
    }
    return out + "}";
}

// Joins the twelve fields of a rule with bars and leaves empty fields in place, so a value stored
// in the wrong field shows up in the comparison. "A1|E1||ORD|J|T|||{}|||" has an empty parameter,
// order date and group, an empty list, and three empty condition fields at the end.
std::string describe(const event_rule_line& r) {
    return std::string(r.account) + "|" + r.event_id + "|" + r.event_parm + "|" + r.action_type + "|" + r.jobname + "|" +
           r.schedtab + "|" + r.odate + "|" + r.group_id + "|" + pairs_of(r.autoedits) + "|" + r.cond_name + "|" +
           r.cond_date + "|" + r.cond_action;
}

// Base of the tests that load a rule file. It owns both lists that the loader fills and empties
// them after the test, also when the load failed halfway.
class EventRules : public ::testing::Test {
protected:
    // The body runs before the members are destroyed and after the destructors of derived
    // fixtures, so a derived fixture can drop its event rows while the rules still exist. The
    // rules need their own clean-up because each order rule holds a separate list; the accounts
    // are plain text nodes and a list clear is enough.
    ~EventRules() override {
        EXPECT_EQ(BE_EVENTW_clean_event_rule_list(&rules), 0);
        EXPECT_EQ(rules.head, nullptr);
        ULVLIST_clear(&accounts);
    }
    // Writes the text below the tap's own directory, at the place where the loader looks for its
    // fixed file name, and hands back the loader's result unchanged. On failure the reason is left
    // in err.
    int load(const std::string& text) {
        tap.dir().write("cm/SAP/data/event_rules.dat", text);
        return BE_EVENTW_load_ruletable(&rules, &accounts, &err);
    }
    // Walks the list from its head, so the expected vectors also pin the order: rules stand as
    // their action sections stood in the file.
    std::vector<std::string> loaded() const {
        std::vector<std::string> out;
        for (const ULVLIST_node* n = rules.head; n != nullptr; n = n->next)
            out.push_back(describe(*reinterpret_cast<const event_rule_line*>(n->data)));
        return out;
    }
    std::vector<std::string> watched() const {
        std::vector<std::string> out;
        for (const ULVLIST_node* n = accounts.head; n != nullptr; n = n->next)
            out.emplace_back(static_cast<const char*>(n->data));
        return out;
    }

    // Declared first and therefore destroyed last: the trace and the directory are still there
    // while the destructors clean the lists.
    testsupport::TraceTap tap{4};
    ULVLIST_handle_typ rules{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
};

// Building blocks for rule files. kCond followed by kOrder is a small valid file that loads as the
// single rule kOrderRule. They must stand above kLoadCases, which copies them during start-up:
// objects of one source file are initialised in the order of their definitions.
const std::string kCond = "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E1\n";
const std::string kOrder = "[QRNORDER]\nJOBNAME J\nSCHEDTAB T\n";
const std::string kOrderRule = "A1|E1||ORD|J|T|||{}|||";
// The loader continues this text with the section name as written in the file, number suffix
// included, for example "CONDITION_2". Errors of shape and of conditions then go on with a comma,
// errors inside an action section with a full stop.
const std::string kFailed = "Processing event rule file failed in section ";

// One rule file and its outcome. The name becomes part of the test's name, so it may hold only
// letters, digits and underscores.
struct LoadCase {
    const char* name;
    std::string file;
    int result;
    std::string error;                 // the error record's text when the load fails
    std::vector<std::string> rules;    // what the list holds afterwards
};

class EventLoad : public EventRules, public ::testing::WithParamInterface<LoadCase> {};

// The list is compared after a failure too, which shows how far the loader came: NoTable fails in
// its second order section and still leaves the rule of the first one.
TEST_P(EventLoad, ReadsTheFileWholeOrFailsWithItsReason) {
    const LoadCase& c = GetParam();
    EXPECT_EQ(load(c.file), c.result);
    // On success the error text is not looked at, so the empty text in the successful cases is no
    // promise about what err holds.
    if (c.result != 0) {
        EXPECT_EQ(std::string(err.text), c.error);
    }
    EXPECT_EQ(loaded(), c.rules);
}

// Some limits sit in the numbers. An account of 30 characters fits, while one of 40 is refused and
// quoted with its first 31. An autoedit name of 37 fits after its "%%", which is not stored; "%%"
// plus 38 is refused, and the message quotes 31 characters, prefix included. A section's kind
// comes from the words its name contains, the condition first and then the order:
// "CONDITION_QRNORDER" opens a condition and "QRNORDER_QRNCONTB" is an order. The condition action
// is stored in capitals, "add" as "ADD".
const LoadCase kLoadCases[] = {
    // Successes.
    {"OrderThenConditionAction",
     "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E*\nSAPR3-EVENT_PARM P?\n[QRNORDER]\nJOBNAME J\nSCHEDTAB T\n"
     "GROUP_ID G\nODATE 20260101\n%%A 1\n[QRNCONTB]\nCOND_NAME C1\nCOND_DATE ODAT\nCOND_ACTION add\n",
     0, "", {"A1|E*|P?|ORD|J|T|20260101|G|{A=1}|||", "A1|E*|P?|CND|||||null|C1|ODAT|ADD"}},
    {"LastConditionWithoutActionMakesNoRule", kCond + kOrder + kCond, 0, "", {kOrderRule}},
    {"SectionKindsByPrecedence",
     "[CONDITION_QRNORDER]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E1\n[QRNORDER_2]\nJOBNAME J\nSCHEDTAB T\n"
     "[QRNORDER_QRNCONTB]\nJOBNAME J\nSCHEDTAB T\n",
     0, "", {kOrderRule, kOrderRule}},
    {"AutoEditSetTwiceKeepsItsPlaceAndLastValue", kCond + kOrder + "%%A 1\n%%B 2\n%%A 3\n", 0, "",
     {"A1|E1||ORD|J|T|||{A=3,B=2}|||"}},
    {"TrailingBlanksAndTabsGo", "[CONDITION]\nSAPR3-ACCOUNT A1 \t \nSAPR3-EVENT_ID E1\t\n" + kOrder + "%%A x \t\n", 0,
     "", {"A1|E1||ORD|J|T|||{A=x}|||"}},
    {"LongestValuesFit",
     "[CONDITION]\nSAPR3-ACCOUNT " + std::string(30, 'A') + "\nSAPR3-EVENT_ID E1\n" + kOrder + "%%" +
         std::string(37, 'N') + " " + std::string(2000, 'v') + "\n[QRNCONTB]\nCOND_NAME " + std::string(255, 'c') +
         "\nCOND_ACTION DELETENOWILD\n",
     0, "",
     {std::string(30, 'A') + "|E1||ORD|J|T|||{" + std::string(37, 'N') + "=" + std::string(2000, 'v') + "}|||",
      std::string(30, 'A') + "|E1||CND|||||null|" + std::string(255, 'c') + "||DELETENOWILD"}},
    // Failures of the file's shape. Rules made before the failure stay.
    {"ConditionAfterConditionWithoutAction", kCond + "[CONDITION_2]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E2\n", 1,
     kFailed + "CONDITION_2, the rule file is not well formatted,definition of new condition section after a previous "
               "condition section without any action.",
     {}},
    {"OrderWithoutCondition", kOrder, 1,
     kFailed + "QRNORDER, the rule file is not well formatted,defined order action section without any condition "
               "section.",
     {}},
    {"ConditionActionWithoutCondition", "[QRNCONTB]\nCOND_NAME C\n", 1,
     kFailed + "QRNCONTB, the rule file is not well formatted, Defined condition action section without any condition "
               "section.",
     {}},
    {"UnknownSection", kCond + kOrder + "[OTHER]\n", 1,
     kFailed + "OTHER, the rule file is not well formatted.", {kOrderRule}},
    {"NoRule", kCond, 1, "No valid rules were found.", {}},
    // Failures of a condition.
    {"InvalidConditionKey", kCond + "FOO bar\n" + kOrder, 1,
     kFailed + "CONDITION, the rule file is not well formatted. Invalid parameter: 'FOO'.", {}},
    {"AccountTooLong", "[CONDITION]\nSAPR3-ACCOUNT " + std::string(40, 'A') + "\n", 1,
     kFailed + "CONDITION, the rule file is not well formatted. SAPR3-ACCOUNT value " + std::string(31, 'A') +
         " is too long.",
     {}},
    {"WildcardInAccount", "[CONDITION]\nSAPR3-ACCOUNT A*\nSAPR3-EVENT_ID E1\n", 1,
     kFailed + "CONDITION, the rule file is not well formatted. SAPR3-ACCOUNT value A* should not contain '*' or '?' "
               "characters.",
     {}},
    {"NoAccount", "[CONDITION]\nSAPR3-EVENT_ID E1\n", 1,
     kFailed + "CONDITION, the rule file is not well formatted. sap-account parameter not specified.", {}},
    {"NoEventId", "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_PARM P\n", 1,
     kFailed + "CONDITION, the rule file is not well formatted. sap_eventId parameter not specified.", {}},
    // Failures of an action.
    {"NoJob", kCond + "[QRNORDER]\nSCHEDTAB T\n", 1,
     kFailed + "QRNORDER. Both job name and scheduling table must be specified.", {}},
    {"NoTable", kCond + kOrder + "[QRNORDER_2]\nJOBNAME J\n", 1,
     kFailed + "QRNORDER_2. Both job name and scheduling table must be specified.", {kOrderRule}},
    {"AutoEditNameOf40", kCond + kOrder + "%%" + std::string(38, 'N') + " v\n", 1,
     kFailed + "QRNORDER. Autoedit name %%" + std::string(29, 'N') + " is too long.", {}},
    {"InvalidOrderKey", kCond + kOrder + "%% v\n", 1, kFailed + "QRNORDER. Invalid parameter: '%%'.", {}},
    {"OrderDateTooLong", kCond + kOrder + "ODATE 202601011\n", 1,
     kFailed + "QRNORDER. ODATE value 202601011 is too long.", {}},
    {"BadConditionAction", kCond + "[QRNCONTB]\nCOND_ACTION remove\n", 1,
     kFailed + "QRNCONTB. COND_ACTION value is not supported.", {}},
    {"ConditionDateTooLong", kCond + "[QRNCONTB]\nCOND_DATE 12345\n", 1,
     kFailed + "QRNCONTB. COND_DATE value 12345 is too long.", {}},
    {"InvalidConditionActionKey", kCond + "[QRNCONTB]\nJOBNAME J\n", 1,
     kFailed + "QRNCONTB. Invalid parameter: 'JOBNAME'.", {}},
};

// The generator turns the case's name into the test's suffix, so a failing case is named in the
// report instead of numbered. Names must differ within one table.
INSTANTIATE_TEST_SUITE_P(Cases, EventLoad, ::testing::ValuesIn(kLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Calls the loader directly, since load() would create the file. The message quotes the path with
// backslashes although the tests write it with forward slashes.
TEST_F(EventRules, MissingFileFailsWithTheLoadersText) {
    EXPECT_EQ(BE_EVENTW_load_ruletable(&rules, &accounts, &err), 1);
    EXPECT_STREQ(err.text, "Failed to load file to rule table. Could not load rulefile 'cm\\SAP\\data\\event_rules.dat'");
}

// The accounts come in the order B, A1, B. The second B adds nothing, and the first appearance
// decides the place, so the list is neither sorted nor doubled.
TEST_F(EventRules, AccountsAreWatchedOnceInOrder) {
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT B\nSAPR3-EVENT_ID E\n" + kOrder + kCond + kOrder +
                   "[CONDITION]\nSAPR3-ACCOUNT B\nSAPR3-EVENT_ID F\n" + kOrder),
              0);
    EXPECT_EQ(watched(), (std::vector<std::string>{"B", "A1"}));
}

// ---- The run ------------------------------------------------------------------------------------

struct RowView {
    std::string account, event_id, event_param, server, stamp, job, table, odate, group, autoedits, cond_name,
        cond_date, cond_action, type;
    int submitted, failures;
};

// Adds to the loaded rules what a run needs: an event table and a version object already standing
// for account A1.
class EventRun : public EventRules {
protected:
    // The row size and the description must be set before the table is created, and the size must
    // be that of XT_EVENT_LINE because rows() reads the nodes as that type.
    EventRun() {
        events.table_struct_size = sizeof(XT_EVENT_LINE);
        std::strcpy(events.table_desc, "EVENTS_GEN_TABLE");
        BE_TABLE_create_table(&events, &err);
    }
    // The faults go back to zero first, because they are set without naming a table or a run and
    // would otherwise reach the next test. The rows go next with their lists, and the base
    // destructor cleans the rules afterwards. The object may be null here after a failed
    // connection, which delete accepts.
    ~EventRun() override {
        BE_EVENTW_set_faults(0, 0);
        EXPECT_EQ(BE_EVENTW_delete_event_table(&events, &err), 0);
        delete object;
    }
    // Passes the address of object because the run may replace it while it moves from account to
    // account. After a run, object is the pointer to rely on, not fake.
    int run() { return BE_EVENTW_main(&events, &rules, &accounts, &object, &err); }
    // The pointers lead into the table's own nodes and must not be used once the rows are removed.
    std::vector<const XT_EVENT_LINE*> rows() const {
        std::vector<const XT_EVENT_LINE*> out;
        for (ULVLIST_node* n = events.table_list.head; n != nullptr; n = n->next)
            out.push_back(reinterpret_cast<const XT_EVENT_LINE*>(n->data));
        return out;
    }
    // "TYPE EVENT_ID/PARM JOB|COND_NAME autoedits", one per row.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        // Job and condition name can be joined without a separator because a row fills one of
        // them: an order gives "ORD E1/ J1 {X=1}", a condition action "CND E1/ C1 null".
        for (const XT_EVENT_LINE* r : rows())
            out.push_back(std::string(r->action_type) + " " + r->event_id + "/" + r->event_param + " " +
                          r->qrn_jobname + r->qrn_cond_name + " " + pairs_of(r->autoedits));
        return out;
    }

    // Created for A1, the account that most rule files here name, so the run can read its events
    // without connecting. It is a second pointer to what object owns, kept to script events and to
    // see what was asked.
    sapmodtest::FakeVersionObject* fake = new sapmodtest::FakeVersionObject("A1");
    Kestrio* object = fake;
    table_params events{};
};

// E1 fits both conditions but takes the two actions of the first one only. E2 fits just the
// pattern E*, so it gets J2. E1 comes without a parameter and E2 with an empty one, and both fit a
// condition that has no parameter line.
TEST_F(EventRun, FirstFittingConditionGivesAllItsActionsAsRows) {
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E1\n[QRNORDER]\nJOBNAME J1\nSCHEDTAB T1\n"
                   "GROUP_ID G\nODATE 20260102\n%%X 1\n[QRNCONTB]\nCOND_NAME C1\nCOND_DATE ODAT\nCOND_ACTION ADD\n"
                   "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E*\n[QRNORDER]\nJOBNAME J2\nSCHEDTAB T2\n"),
              0);
    fake->raised_events = {
        {{"EVENTID", "E1"}, {"EVENTSERVER", "host_01"}, {"EVTTIMESTAMP", "20260102030405999"}},
        {{"EVENTID", "E2"}, {"EVENTPARM", ""}},
    };
    ASSERT_EQ(run(), 0);
    // One read serves the account, although two conditions name it.
    EXPECT_EQ(fake->asked, std::vector<std::string>{"events N C"});
    ASSERT_EQ(summary(), (std::vector<std::string>{"ORD E1/ J1 {X=1}", "CND E1/ C1 null", "ORD E2/ J2 {}"}));

    // The rows byte for byte, with the list pointers taken from what was written.
    XT_EVENT_LINE order;
    // The comparison below covers every byte, padding and the space behind each text included.
    // Zeroing first makes those bytes known, and the run has to leave them zero as well.
    std::memset(&order, 0, sizeof order);
    std::strcpy(order.account, "A1");
    std::strcpy(order.qrn_jobname, "J1");
    std::strcpy(order.qrn_schedtab, "T1");
    std::strcpy(order.group_order_id, "G");
    std::strcpy(order.qrn_order_date, "20260102");
    std::strcpy(order.event_id, "E1");
    std::strcpy(order.event_server_name, "host_01");
    // The raised stamp has 17 digits; the row keeps the first 14, so the trailing 999 is gone.
    std::strcpy(order.event_timestamp, "20260102030405");
    std::strcpy(order.action_type, "ORD");
    // Copied before order gets its list pointer, so this row keeps a null list, as a condition
    // action should.
    XT_EVENT_LINE condition = order;
    // The whole field is cleared, not just its first character: leftover bytes behind a terminator
    // would fail the byte comparison.
    std::memset(condition.qrn_jobname, 0, sizeof condition.qrn_jobname);
    std::memset(condition.qrn_schedtab, 0, sizeof condition.qrn_schedtab);
    std::memset(condition.group_order_id, 0, sizeof condition.group_order_id);
    std::memset(condition.qrn_order_date, 0, sizeof condition.qrn_order_date);
    std::strcpy(condition.qrn_cond_name, "C1");
    std::strcpy(condition.qrn_cond_date, "ODAT");
    std::strcpy(condition.qrn_cond_action, "ADD");
    std::strcpy(condition.action_type, "CND");
    const auto got = rows();
    // The address cannot be known beforehand, so it is borrowed from the row. The list still
    // belongs to the row, and nothing is freed through order.
    order.autoedits = got[0]->autoedits;
    EXPECT_EQ(std::memcmp(got[0], &order, sizeof order), 0);
    EXPECT_EQ(std::memcmp(got[1], &condition, sizeof condition), 0);
    // The row's list is its own copy, not the rule's.
    EXPECT_NE(got[0]->autoedits, reinterpret_cast<const event_rule_line*>(rules.head->data)->autoedits);
}

// One parameter pattern against one raised parameter, with everything else made to fit.
struct FitCase {
    const char* name;
    const char* parm_line;   // the condition's SAPR3-EVENT_PARM line, or empty
    const char* event_parm;
    bool fits;
};

class EventFit : public EventRun, public ::testing::WithParamInterface<FitCase> {};

// The event pattern E? fits E1 in each case, so the parameter alone decides. The parameter line
// must end with its own line break, or the order section's heading would run into it.
TEST_P(EventFit, ParameterPatternDecides) {
    const FitCase& c = GetParam();
    ASSERT_EQ(load(std::string("[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E?\n") + c.parm_line + kOrder), 0);
    fake->raised_events = {{{"EVENTID", "E1"}, {"EVENTPARM", c.event_parm}}};
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(rows().size(), c.fits ? 1u : 0u);
}

// A condition without a parameter line fits only an event with an empty parameter; a star fits
// both empty and filled ones. A pattern with a dollar does not even fit the same text: $X misses
// $X.
const FitCase kFitCases[] = {
    {"EmptyPatternFitsEmptyParameter", "", "", true},
    {"EmptyPatternMissesParameter", "", "X", false},
    {"StarFitsParameter", "SAPR3-EVENT_PARM *\n", "X", true},
    {"StarFitsEmptyParameter", "SAPR3-EVENT_PARM *\n", "", true},
    {"CaseCounts", "SAPR3-EVENT_PARM x\n", "X", false},
    {"DollarFitsNothing", "SAPR3-EVENT_PARM $X\n", "$X", false},
};

INSTANTIATE_TEST_SUITE_P(Cases, EventFit, ::testing::ValuesIn(kFitCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Values from the event are shortened without an error, whereas the rule file refuses values that
// are too long. The identifier goes from 40 characters to 32, the parameter from 70 to 64, the
// server from 50 to 40 and the stamp from 15 digits to 14. Comparing them as strings also shows
// that each shortened text is still terminated.
TEST_F(EventRun, EventValuesAreCutToTheirFields) {
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID *\nSAPR3-EVENT_PARM *\n" + kOrder), 0);
    fake->raised_events = {{{"EVENTID", std::string(40, 'I')},
                            {"EVENTPARM", std::string(70, 'P')},
                            {"EVENTSERVER", std::string(50, 'S')},
                            {"EVTTIMESTAMP", "202601020304059"}}};
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(rows().size(), 1u);
    const XT_EVENT_LINE& r = *rows()[0];
    EXPECT_EQ(std::string(r.event_id), std::string(32, 'I'));
    EXPECT_EQ(std::string(r.event_param), std::string(64, 'P'));
    EXPECT_EQ(std::string(r.event_server_name), std::string(40, 'S'));
    EXPECT_EQ(std::string(r.event_timestamp), "20260102030405");
}

// A rule counts as part of the same condition when its texts equal those of the first fit, not
// when it comes from the same section. Rules that do not fit are passed over, but one that fits
// with other texts ends the walk for good: J5 repeats the texts of J1 and gets no row, because J4
// came before it.
TEST_F(EventRun, LaterConditionStopsTheWalkUnlessItIsTheSameCondition) {
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E*\n[QRNORDER]\nJOBNAME J1\nSCHEDTAB T\n"
                   "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID X\n[QRNORDER]\nJOBNAME J2\nSCHEDTAB T\n"
                   "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E*\n[QRNORDER]\nJOBNAME J3\nSCHEDTAB T\n"
                   "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E1\n[QRNORDER]\nJOBNAME J4\nSCHEDTAB T\n"
                   "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID E*\n[QRNORDER]\nJOBNAME J5\nSCHEDTAB T\n"),
              0);
    fake->raised_events = {{{"EVENTID", "E1"}}, {{"EVENTID", "X"}}};
    ASSERT_EQ(run(), 0);
    // E1: J1, J3 (same texts, the X condition does not fit in between), then E1 differs: stop.
    EXPECT_EQ(summary(), (std::vector<std::string>{"ORD E1/ J1 {}", "ORD E1/ J3 {}", "ORD X/ J2 {}"}));
    EXPECT_TRUE(tap.contains("Condition section was changed"));
}

// The two numbers say which call fails, counted from one over the run; zero leaves that kind of
// call alone.
struct FaultCase {
    const char* name;
    int list_at;
    int append_at;
    const char* error;
};

class EventFault : public EventRun, public ::testing::WithParamInterface<FaultCase> {};

// An event that fails halfway does not fail the run, which still returns zero. E2 carries a
// parameter and a stamp so that the trace line for the lost event can be checked in all its parts.
TEST_P(EventFault, CostsOnlyTheEventAtHand) {
    const FaultCase& c = GetParam();
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-EVENT_ID *\nSAPR3-EVENT_PARM *\n[QRNORDER]\nJOBNAME J\n"
                   "SCHEDTAB T\n%%V 1\n[QRNCONTB]\nCOND_NAME C\n"),
              0);
    fake->raised_events = {{{"EVENTID", "E1"}}, {{"EVENTID", "E2"}, {"EVENTPARM", "P2"}, {"EVTTIMESTAMP", "20260102"}},
                           {{"EVENTID", "E3"}}};
    BE_EVENTW_set_faults(c.list_at, c.append_at);
    ASSERT_EQ(run(), 0);
    // E2's order fails: its condition action is skipped as well; E1 and E3 are whole.
    EXPECT_EQ(summary(), (std::vector<std::string>{"ORD E1/ J {V=1}", "CND E1/ C null", "ORD E3/ J {V=1}",
                                                   "CND E3/ C null"}));
    EXPECT_TRUE(tap.contains("event lost: account |A1| event |E2| parameter |P2| time stamp |20260102|"));
    // E3 succeeds after the failure, yet the reason is still in err: later events do not wipe it.
    EXPECT_NE(std::string(err.text).find(c.error), std::string::npos) << err.text;
}

// Both faults hit the order of E2. Only orders need a list, so E1 takes the first allocation and
// E2 the second. Rows are appended for both actions, so E1 takes appends one and two, and E2's
// order is the third.
const FaultCase kFaultCases[] = {
    {"ListAllocation", 2, 0, ">>> Error:failed in allocating memory for gen_event_tab_line.autoedits list"},
    {"RowAppend", 0, 3, "no memory for the row"},
};

INSTANTIATE_TEST_SUITE_P(Cases, EventFault, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The same two accounts go through two runs. First A1 delivers and OTHER cannot be connected; then
// the read from A1 fails as well. Neither makes the run itself fail.
TEST_F(EventRun, AccountsThatFailAreSkipped) {
    ASSERT_EQ(load(kCond + kOrder + "[CONDITION]\nSAPR3-ACCOUNT OTHER\nSAPR3-EVENT_ID E1\n" + kOrder), 0);
    fake->raised_events = {{{"EVENTID", "E1"}}};
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(summary(), std::vector<std::string>{"ORD E1/ J {}"});
    EXPECT_EQ(object, nullptr) << "OTHER cannot be connected here";
    EXPECT_TRUE(tap.contains("Failed to connect to account |OTHER|"));

    // The first run left object null, so both pointers need a new fake before the next run.
    object = fake = new sapmodtest::FakeVersionObject("A1");
    fake->raised_events_rc = 1;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(rows().size(), 1u) << "rows already in the table stay";
    EXPECT_TRUE(tap.contains(">>> Unable to retrieve raised events from account |A1|"));
}

// The accounts are checked before the rules. One is added by hand because a successful load would
// fill both lists, and the second message could then not be reached.
TEST_F(EventRun, EmptyListsAreRefused) {
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(err.text, "Error - accounts list is empty");
    ASSERT_EQ(BE_COMMON_add_to_acc_list(&accounts, "A1"), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(err.text, "Error - rules list is empty");
}

// Several accounts through their real version objects, the container answering in process.
class EventAccounts : public sapmodtest::AccountsRun {
protected:
    // The base class creates the table from this row size and description. The second account is
    // added before the test starts, so that three accounts are there to connect to.
    EventAccounts() : AccountsRun(sizeof(XT_EVENT_LINE), "EVENTS_GEN_TABLE") { add_second_xbp20_account(); }
    // The rows and their lists are freed here because this class knows their type. The lists
    // filled by the loader follow.
    ~EventAccounts() override {
        EXPECT_EQ(BE_EVENTW_delete_event_table(&events, &err), 0);
        EXPECT_EQ(BE_EVENTW_clean_event_rule_list(&rules), 0);
        ULVLIST_clear(&accounts);
    }

    // "ACCOUNT EVENT_ID/PARM JOB", one per row.
    std::vector<std::string> summary() const {
        std::vector<std::string> out;
        for (ULVLIST_node* n = events.table_list.head; n != nullptr; n = n->next) {
            const auto* r = reinterpret_cast<const XT_EVENT_LINE*>(n->data);
            out.push_back(std::string(r->account) + " " + r->event_id + "/" + r->event_param + " " + r->qrn_jobname);
        }
        return out;
    }

    // Another name for the base's table, not a second one, so that the tests read like those
    // above.
    table_params& events = table;
    ULVLIST_handle_typ rules{};
};

// Three accounts show three outcomes. XBP20ACC gets a row for E1 but none for E2, XBP21ACC has its
// read refused although its patterns fit everything, and XBP30ACC gets E1 and E4 while E3 falls
// out because Q does not fit P*.
TEST_F(EventAccounts, EachAccountReadsThroughItsOwnObjectAndARefusedOneIsSkipped) {
    dir.dir().write("cm/SAP/data/event_rules.dat",
                    "[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-EVENT_ID E1\n[QRNORDER]\nJOBNAME J20\nSCHEDTAB T\n"
                    "[CONDITION]\nSAPR3-ACCOUNT XBP21ACC\nSAPR3-EVENT_ID *\nSAPR3-EVENT_PARM *\n"
                    "[QRNORDER]\nJOBNAME J21\nSCHEDTAB T\n"
                    "[CONDITION]\nSAPR3-ACCOUNT XBP30ACC\nSAPR3-EVENT_ID E*\nSAPR3-EVENT_PARM P*\n"
                    "[QRNORDER]\nJOBNAME J30\nSCHEDTAB T\n");
    ASSERT_EQ(BE_EVENTW_load_ruletable(&rules, &accounts, &err), 0);
    std::vector<std::string> watched;
    // The order matters beyond this check: the scripted replies carry no account, so they match
    // their accounts only while the accounts are read in this order.
    for (const ULVLIST_node* n = accounts.head; n != nullptr; n = n->next)
        watched.emplace_back(static_cast<const char*>(n->data));
    ASSERT_EQ(watched, (std::vector<std::string>{"XBP20ACC", "XBP21ACC", "XBP30ACC"}));

    const char* read = "BAPI_XBP_BTC_EVTHISTORY_GET";
    // Builds a successful reply whose event table holds the given rows.
    auto raised = [read](const std::vector<testsupport::Pairs>& rows) -> testsupport::FakeReply {
        return testsupport::ReplyBuilder::bapi(read).ret("S").table("RAISED_EVENTS", rows, 0);
    };
    // One reply for each account in turn. The refusal stands in the middle to show that the
    // account after it is still read.
    container.script(read, {raised({{{"EVENTID", "E1"}, {"EVENTPARM", ""}}, {{"EVENTID", "E2"}, {"EVENTPARM", ""}}}),
                            testsupport::ReplyBuilder::bapi(read).ret("E", "not authorised", "XM", "9"),
                            raised({{{"EVENTID", "E1"}, {"EVENTPARM", "P1"}}, {{"EVENTID", "E3"}, {"EVENTPARM", "Q"}},
                                    {{"EVENTID", "E4"}, {"EVENTPARM", "P4"}}})});

    ASSERT_EQ(BE_EVENTW_main(&events, &rules, &accounts, &object, &err), 0);

    EXPECT_EQ(summary(), (std::vector<std::string>{"XBP20ACC E1/ J20", "XBP30ACC E1/P1 J30", "XBP30ACC E4/P4 J30"}));
    EXPECT_TRUE(traced(">>> Unable to retrieve raised events from account |XBP21ACC|"));
    EXPECT_TRUE(traced("not authorised"));

    // Each account is opened before its own read goes out, to its own destination.
    std::vector<testsupport::RecordedRequest> reads;
    // Also fills reads with the recorded requests, whose parameters are checked below.
    const auto order = sapmodtest::opens_and_calls(container, read, "read", reads);
    EXPECT_EQ(order, (std::vector<std::string>{"open XBP20ACC", "read XBP20ACC", "open XBP21ACC", "read XBP21ACC",
                                               "open XBP30ACC", "read XBP30ACC"}));
    for (auto& request : reads) {
        // The same two values that the fake records as "events N C", seen here in the request that
        // really goes out.
        EXPECT_EQ(request.params["SELECT_STATE"], "N");
        EXPECT_EQ(request.params["ACTION"], "C");
    }
    // Ends the test here on a null pointer, before the next line goes through it.
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetAccount(), "XBP30ACC") << "the last account's object stays open";
}

// ---- The clean-ups ------------------------------------------------------------------------------

class EventTable : public ::testing::Test {
protected:
    EventTable() {
        events.table_struct_size = sizeof(XT_EVENT_LINE);
        std::strcpy(events.table_desc, "EVENTS_GEN_TABLE");
        BE_TABLE_create_table(&events, &err);
    }
    // Also runs after a test that has already deleted the rows, so deleting an emptied table has
    // to succeed as well.
    ~EventTable() override { EXPECT_EQ(BE_EVENTW_delete_event_table(&events, &err), 0); }

    // A row named by its job, with a list of one pair, or without a list.
    void add(const char* job, int submitted, bool with_list = true) {
        // The table has to take a copy of this local row. The copy includes the list pointer, so
        // the list belongs to the table from then on and is not freed here.
        XT_EVENT_LINE row;
        std::memset(&row, 0, sizeof row);
        std::strcpy(row.qrn_jobname, job);
        row.submitted = submitted;
        if (with_list) {
            // Zeroed memory makes a valid empty list, with a count of zero, which the append can
            // then extend.
            row.autoedits = static_cast<AttrList*>(std::calloc(1, sizeof(AttrList)));
            // A failed assertion leaves this helper only; the calling test goes on and is reported
            // as failed.
            ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(row.autoedits, "JOB", job), 0);
        }
        ASSERT_EQ(BE_TABLE_add_line_to_table(&events, &row, &err), 0);
    }
    // Each row's job and the value its list holds (read, so a freed list shows under ASan).
    std::vector<std::string> remaining() const {
        std::vector<std::string> out;
        for (ULVLIST_node* n = events.table_list.head; n != nullptr; n = n->next) {
            const auto* r = reinterpret_cast<const XT_EVENT_LINE*>(n->data);
            out.push_back(std::string(r->qrn_jobname) + pairs_of(r->autoedits));
        }
        return out;
    }

    table_params events{};
    ULVError err{};
};

// The marks of up to three rows, and what is left after the clean-up.
struct CleanCase {
    const char* name;
    std::vector<int> submitted;
    std::vector<std::string> remaining;
};

class EventClean : public EventTable, public ::testing::WithParamInterface<CleanCase> {};

// Checks the chain of rows and the table's own line count separately, since removing rows has to
// keep both in step.
TEST_P(EventClean, RemovesTheSubmittedRowsAndKeepsTheOthersInOrder) {
    const CleanCase& c = GetParam();
    const char* jobs[] = {"R1", "R2", "R3"};
    // The job names limit a case to three rows.
    for (std::size_t i = 0; i < c.submitted.size(); ++i) add(jobs[i], c.submitted[i]);
    ASSERT_EQ(BE_EVENTW_clean_submitted_event_table(&events, &err), 0);
    EXPECT_EQ(remaining(), c.remaining);
    // Starts at a value that no count can have, so a call that leaves it unwritten is noticed.
    int count = -1;
    ASSERT_EQ(BE_TABLE_get_line_count(&events, &count, &err), 0);
    EXPECT_EQ(count, static_cast<int>(c.remaining.size()));
    // Rows appended afterwards are walked after the kept ones.
    add("R4", 0);
    EXPECT_EQ(remaining().back(), "R4{JOB=R4}");
}

// Removal at the head, in the middle and at the end relinks different neighbours, hence a case for
// each. The last case shows that the mark is compared with one: a row marked 2 stays.
const CleanCase kCleanCases[] = {
    {"FirstSubmitted", {1, 0, 0}, {"R2{JOB=R2}", "R3{JOB=R3}"}},
    {"MiddleSubmitted", {0, 1, 0}, {"R1{JOB=R1}", "R3{JOB=R3}"}},
    {"LastTwoSubmitted", {0, 1, 1}, {"R1{JOB=R1}"}},
    {"AllSubmitted", {1, 1, 1}, {}},
    {"NoneSubmitted", {0, 0, 0}, {"R1{JOB=R1}", "R2{JOB=R2}", "R3{JOB=R3}"}},
    {"OnlyAMarkOfOneCounts", {2, 1, 0}, {"R1{JOB=R1}", "R3{JOB=R3}"}},
};

INSTANTIATE_TEST_SUITE_P(Cases, EventClean, ::testing::ValuesIn(kCleanCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Rows without a list must pass through the removal like the others, and both clean-ups answer a
// null table with 1 instead of reading it.
TEST_F(EventTable, RowsWithoutListsAndANullTable) {
    add("R1", 1, false);
    add("R2", 0, false);
    ASSERT_EQ(BE_EVENTW_clean_submitted_event_table(&events, &err), 0);
    EXPECT_EQ(remaining(), std::vector<std::string>{"R2null"});
    EXPECT_EQ(BE_EVENTW_clean_submitted_event_table(nullptr, &err), 1);
    EXPECT_EQ(BE_EVENTW_delete_event_table(nullptr, &err), 1);
}

// Deletion ignores the marks: rows marked 0 and 1 go alike, with or without a list. The table can
// still be asked for its count afterwards.
TEST_F(EventTable, DeletingFreesEveryRowAndItsList) {
    add("R1", 0);
    add("R2", 1);
    add("R3", 0, false);
    ASSERT_EQ(BE_EVENTW_delete_event_table(&events, &err), 0);
    int count = -1;
    ASSERT_EQ(BE_TABLE_get_line_count(&events, &count, &err), 0);
    EXPECT_EQ(count, 0);
}

}  // namespace
