// The extract rule file: the strict reader, the tree it builds (accounts and conditions last
// read first, rules in file order) and the failures that stop a load.
#include <gtest/gtest.h>

#include <string>

#include "extract/be_extract.h"
#include "tests/sapmod/extract_rules_text.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::account_text;
using sapmodtest::condition_text;
using sapmodtest::kNoLine;
using sapmodtest::rule_text;

// The loader takes no path, so the text has to be written under exactly this name, relative to the
// tap's directory, to be found. The loader's own trace spells the same path with backslashes.
constexpr const char kRuleFile[] = "cm/SAP/data/extract_rules.dat";

// Shows the set values of one condition or rule by key name: a JOBNAME of J* gives "(JOBNAME=J*)",
// two set values are parted by a comma, and a section with nothing set gives no text, not even
// brackets. keys[k] names values[k], so both arrays must run in the same order and hold at least
// count entries.
std::string set_values(const char (*values)[BE_EXT_VALUE_SIZE], const BE_EXT_key* keys, int count) {
    std::string out;
    for (int k = 0; k < count; ++k) {
        // An empty value means the key sets no criterion, so leaving it out keeps the expected
        // trees short.
        if (values[k][0] == '\0') continue;
        // The opening bracket takes the place of the first comma: while out is still empty no
        // value has been shown yet.
        out += (out.empty() ? "(" : ",") + std::string(keys[k].name) + "=" + values[k];
    }
    // The closing bracket is added only where an opening one was written.
    return out.empty() ? out : out + ")";
}

// The tree as text: account{condition(selection)[rule(criteria)/job/table/exit/group ...] ...}.
std::string dump(const ULVLIST_handle_typ& accounts) {
    std::string out;
    // Each level is followed from its list's head, so the text shows the order in which the loader
    // linked the nodes, which is part of what the cases check. The node data carries no type; the
    // casts hold only as long as accounts, conditions and rules stay nested in this way.
    for (ULVLIST_node* a = accounts.head; a != nullptr; a = a->next) {
        const auto* account = reinterpret_cast<const ext_account_line*>(a->data);
        out += (out.empty() ? "" : " ") + std::string(account->name) + "{";
        for (ULVLIST_node* c = account->conditions.head; c != nullptr; c = c->next) {
            const auto* condition = reinterpret_cast<const ext_condition_line*>(c->data);
            // The blank between conditions depends on the node being the head, not on out being
            // empty: out already holds the account's name by now.
            out += std::string(c == account->conditions.head ? "" : " ") + condition->name +
                   set_values(condition->selection, BE_EXT_condition_keys, BE_EXT_CONDITION_KEYS) + "[";
            for (ULVLIST_node* r = condition->rules.head; r != nullptr; r = r->next) {
                const auto* rule = reinterpret_cast<const ext_rule_line*>(r->data);
                out += std::string(r == condition->rules.head ? "" : " ") + rule->name +
                       set_values(rule->criteria, BE_EXT_rule_keys, BE_EXT_RULE_KEYS) + "/" + rule->template_job + "/" +
                       rule->template_table + "/" + rule->user_exit + "/" + rule->group_id;
            }
            out += "]";
        }
        out += "}";
    }
    return out;
}

// Gives each test a directory and trace of its own, an empty account list and a clear error
// record. load() runs the real loader on a text; the tests then look at the return code, the tree,
// the trace and the record.
class RuleFile : public ::testing::Test {
protected:
    // Runs after failed loads too, since these leave in the list what was read before the fault.
    // It also runs after tests that have freed the tree themselves, which works because freeing an
    // empty list succeeds.
    ~RuleFile() override { BE_EXT_free_acc(&accounts, &err); }

    // Replaces the rule file and loads it. Neither the list nor the error record is reset here, so
    // a second load in the same test meets the tree left by the first and is refused unless that
    // was freed.
    int load(const std::string& text) {
        tap.dir().write(kRuleFile, text);
        // Dropped before the load, so that a text found later was written by this load and not by
        // an earlier one.
        tap.clear();
        return BE_EXT_load_ruletable(&accounts, &err);
    }

    testsupport::TraceTap tap{4};
    // Zeroed, which makes it an empty list; the loader refuses one that already holds accounts.
    ULVLIST_handle_typ accounts{};
    ULVError err{};
};

// One rule file and what loading it must give. The fields apply according to rc: tree counts for a
// load that returns 0, fault for one that returns 1, trace for both.
struct RuleFileCase {
    const char* name;
    std::string text;
    int rc;
    // A null pointer skips the comparison, as in LongestValuesFit, while "" is compared and
    // demands an empty tree, as in EmptyFile.
    const char* tree;    // after a successful load
    // Empty means that no particular line is asked for.
    const char* trace;   // a line holding this text is written
    const char* fault = "";   // after a failed load, the error record's text: what the operator mends
};

// This string and the next two must stay above the case table: objects of one source file are
// constructed in the order of their definitions, and the table's texts are put together from them.
const std::string kRulesCond = condition_text("C1");
const std::string kRule = rule_text("R1");
// A condition that ends after its first key, for a file cut short at that point.
const std::string kJobnameOnly = "[CONDITION=C2]\nJOBNAME=X\n";
// Shared by the cases for the job and for the table: the trace names the template that clashes,
// the operator's text is the same for both.
const char* const kBoth =
    "rule R1 names a USER_EXIT and a TEMPLATE_JOB or TEMPLATE_SCHED_TAB: it must name one or the other";
// One missing template is enough for this text, since without a user exit a rule needs both.
const char* const kNeither = "rule R1 names no USER_EXIT and not both TEMPLATE_JOB and TEMPLATE_SCHED_TAB";

const RuleFileCase kRuleFileCases[] = {
    {"EmptyFile", "", 0, "", "WARNING: Accounts list is empty after loading a rule table"},
    {"EmptyLinesOnly", "\n\r\n\n", 0, "", "WARNING: Accounts list is empty after loading a rule table"},
    {"OneOfEach", "\n" + account_text("A") + "\n" + kRulesCond + "\r\n" + kRule, 0, "A{C1[R1/TJ_R1/TT//G1]}", ""},
    {"WindowsLineEnds", "[ACCOUNT=A]\r\n" + condition_text("C1", {{"JOBNAME", "J*"}}) + kRule, 0,
     "A{C1(JOBNAME=J*)[R1/TJ_R1/TT//G1]}", ""},
    {"ReverseOrderOfAccountsAndConditionsRulesInFileOrder",
     account_text("A") + condition_text("C1") + rule_text("R1") + rule_text("R2") + condition_text("C2") +
         rule_text("R3") + account_text("B") + condition_text("C3") + rule_text("R4"),
     0, "B{C3[R4/TJ_R4/TT//G1]} A{C2[R3/TJ_R3/TT//G1] C1[R1/TJ_R1/TT//G1 R2/TJ_R2/TT//G1]}", ""},
    {"AccountAtTheEnd", account_text("A") + kRulesCond + kRule + account_text("B"), 1, "",
     "Empty conditions list for account=<B>", "the file ends before account B has a whole condition"},
    {"ConditionWithoutRules", account_text("A") + kRulesCond + condition_text("C2") + kRule, 1, "",
     "Empty rules list for condition=<C1>",
     "line 21: [RULE=<name>] was expected after the keys of condition C1, not '[CONDITION=C2]'"},
    {"GroupIdMissingGivesNone",
     account_text("A") + kRulesCond + rule_text("R1", {{"GROUP_ID", kNoLine}}) + rule_text("R2", {{"GROUP_ID", kNoLine}}) +
         account_text("B") + kRulesCond + rule_text("R3", {{"GROUP_ID", kNoLine}}),
     0, "B{C1[R3/TJ_R3/TT//NONE]} A{C1[R1/TJ_R1/TT//NONE R2/TJ_R2/TT//NONE]}",
     ">>>Warning: Attribute |GROUP_ID| not found in rule file - entered GROUP_ID = 0 (LAST)"},
    {"GroupIdEmptyStaysEmpty", account_text("A") + kRulesCond + rule_text("R1", {{"GROUP_ID", ""}}), 0,
     "A{C1[R1/TJ_R1/TT//]}", ""},
    {"TrailingBlankKept", account_text("A ") + kRulesCond + rule_text("R1", {{"JOBNAME", "AB "}}), 0,
     "A {C1[R1(JOBNAME=AB )/TJ_R1/TT//G1]}", ""},
    {"UserExitInsteadOfTemplates",
     account_text("A") + kRulesCond +
         rule_text("R1", {{"TEMPLATE_JOB", ""}, {"TEMPLATE_SCHED_TAB", ""}, {"USER_EXIT", "run.sh x"}}),
     0, "A{C1[R1///run.sh x/G1]}", ""},
    {"UserExitAndTemplateJob", account_text("A") + kRulesCond + rule_text("R1", {{"USER_EXIT", "x"}}), 1, "",
     "Template job=<TJ_R1> and user exit=<x> both are defined for rule=<R1>", kBoth},
    {"UserExitAndTemplateTable",
     account_text("A") + kRulesCond + rule_text("R1", {{"TEMPLATE_JOB", ""}, {"USER_EXIT", "x"}}), 1, "",
     "Template scheduling table=<TT> and user exit=<x> both are defined for rule=<R1>", kBoth},
    {"NeitherUserExitNorTemplateJob", account_text("A") + kRulesCond + rule_text("R1", {{"TEMPLATE_JOB", ""}}), 1, "",
     "Template job and user exit both are not defined for rule=<R1>", kNeither},
    {"NeitherUserExitNorTemplateTable", account_text("A") + kRulesCond + rule_text("R1", {{"TEMPLATE_SCHED_TAB", ""}}), 1,
     "", "Template scheduling table and user exit both are not defined for rule=<R1>", kNeither},
    {"CreateNameDiffersOnlyWarns", account_text("A") + kRulesCond + rule_text("R1", {{"CREATE", "R9"}}), 0,
     "A{C1[R1/TJ_R1/TT//G1]}", "WARNING: rule=<R1> has create section with different name=<R9>"},
    {"KeysOutOfOrder", account_text("A") + "[CONDITION=C1]\nJOBNAME=\nJOBGROUP=\n", 1, "",
     "Failed to recognize key=<JOBCOUNT> in line=<JOBGROUP=>",
     "line 4: the key JOBCOUNT= was expected, not 'JOBGROUP='"},
    {"KeyInLowerCase", account_text("A") + kRulesCond + "[RULE=R1]\njobname=A\n", 1, "",
     "Failed to recognize key=<JOBNAME> in line=<jobname=A>",
     "line 22: the key JOBNAME= was expected, not 'jobname=A'"},
    {"UnknownKey", account_text("A") + "[CONDITION=C1]\nJOBNAME=\nCOLOUR=red\n", 1, "",
     "Failed to recognize key=<JOBCOUNT> in line=<COLOUR=red>",
     "line 4: the key JOBCOUNT= was expected, not 'COLOUR=red'"},
    {"UnknownSectionFirst", "[SYSTEM=A]\n" + kRulesCond + kRule, 1, "",
     "WARNING: Failed to recognize key=<ACCOUNT> in line=<[SYSTEM=A]>. Retry in new section.",
     "line 1: the file must begin with [ACCOUNT=<name>], not '[SYSTEM=A]'"},
    {"ValueTooLong", account_text("A") + "[CONDITION=C1]\nJOBNAME=" + std::string(33, 'J') + "\n", 1, "",
     "Key value exceeded maximal len=<32> in line=<JOBNAME=JJJJ",
     "line 3: the value of JOBNAME is longer than 32 characters"},
    {"AccountNameTooLong", account_text(std::string(31, 'A')) + kRulesCond + kRule, 1, "",
     "Key value exceeded maximal len=<30>", "line 1: the value of ACCOUNT is longer than 30 characters"},
    {"LongestValuesFit",
     account_text(std::string(30, 'A')) + condition_text("C1", {{"EVENTPARM", std::string(64, 'P')}}) +
         rule_text("R1", {{"STEPCOUNT", std::string(30, '9')}, {"GROUP_ID", std::string(12, 'G')}}),
     0, nullptr, ""},
    {"CutAfterJobnameOfSecondCondition", account_text("A") + kRulesCond + kRule + kJobnameOnly, 0,
     "A{C1[R1/TJ_R1/TT//G1]}", ""},
    {"CutAfterJobnameOfFirstCondition",
     account_text("A") + kRulesCond + kRule + account_text("B") + "[CONDITION=C1]\nJOBNAME=X\n", 1, "",
     "Empty conditions list for account=<B>", "the file ends before account B has a whole condition"},
    {"CutInsideARule", account_text("A") + kRulesCond + kRule + "[RULE=R2]\nJOBNAME=X\n", 0, "A{C1[R1/TJ_R1/TT//G1]}", ""},
    // Lines too short to hold the name, the separator and the closing bracket.
    {"KeyLineWithoutSeparator", account_text("A") + "[CONDITION=C1]\nJOBNAME\n", 1, "",
     "Failed to recognize key=<JOBNAME> in line=<JOBNAME>", "line 3: the key JOBNAME= was expected, not 'JOBNAME'"},
    {"SectionWithoutSeparator", "[ACCOUNT\n" + kRulesCond + kRule, 1, "",
     "WARNING: Failed to recognize key=<ACCOUNT> in line=<[ACCOUNT>. Retry in new section.",
     "line 1: the file must begin with [ACCOUNT=<name>], not '[ACCOUNT'"},
    {"SectionWithoutValueOrBracket", "[ACCOUNT=\n" + kRulesCond + kRule, 1, "",
     "WARNING: Failed to recognize key=<ACCOUNT> in line=<[ACCOUNT=>",
     "line 1: the file must begin with [ACCOUNT=<name>], not '[ACCOUNT='"},
    {"SectionWithEmptyValue", "[ACCOUNT=]\n" + kRulesCond + kRule, 0, "{C1[R1/TJ_R1/TT//G1]}", ""},
    {"OverlongLineIsReadAsTwo", account_text("A") + kRulesCond + "[RULE=" + std::string(2200, 'R') + "]\n", 1, "",
     "Key value exceeded maximal len=<255>", "line 21: the value of RULE is longer than 255 characters"},
    // A line that goes wrong after whole rules is named with what may stand there; what is not
    // printable shows as '?', and a long line is cut.
    {"UnknownLineAfterARule", account_text("A") + kRulesCond + kRule + "GARBAGE\t\x01" + std::string(80, 'x') + "\n", 1, "",
     "Failed to read extract rule file",
     "line 62: [RULE=<name>], [CONDITION=<name>] or [ACCOUNT=<name>] was expected, not "
     "'GARBAGE??xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx...'"},
};

// Joins the fixture with the table, so each row starts with its own directory, trace and empty
// list.
class RuleFileCases : public RuleFile, public ::testing::WithParamInterface<RuleFileCase> {};

TEST_P(RuleFileCases, Load) {
    const RuleFileCase& c = GetParam();
    EXPECT_EQ(load(c.text), c.rc);
    // A failed load may leave a partial tree, so the tree is compared after a success only.
    if (c.rc == 0 && c.tree != nullptr) {
        EXPECT_EQ(dump(accounts), c.tree);
    }
    // This general line is expected for each failure, in addition to the more exact one the row
    // names.
    if (c.rc != 0) {
        EXPECT_TRUE(tap.contains("Failed to read extract rule file"));
    }
    // Matches part of a line; on a miss the whole trace is printed, to show what was written
    // instead.
    if (c.trace[0] != '\0') {
        EXPECT_TRUE(tap.contains(c.trace)) << ::testing::PrintToString(tap.all());
    }
    // Warnings count as success: a missing GROUP_ID or a differing CREATE name is traced but must
    // not mark the record.
    if (c.rc == 0) {
        EXPECT_EQ(err.code, 0) << "the error record is left alone";
    } else {
        EXPECT_EQ(err.code, 1);
        // Compared in full, unlike the trace, because this text is what the operator gets to read.
        EXPECT_STREQ(err.text, c.fault);
    }
}

// The row's name becomes part of the test's name, so it must be unique and made of letters, digits
// or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, RuleFileCases, ::testing::ValuesIn(kRuleFileCases),
                         [](const ::testing::TestParamInfo<RuleFileCase>& info) { return info.param.name; });

// Follows an operator's path on one list: a faulty file, a retry without freeing, then freeing and
// loading the corrected file.
TEST_F(RuleFile, FailedLoadIsFreedAndTheCorrectedFileLoadsFromItsFirstLine) {
    const std::string good = account_text("A") + kRulesCond + kRule;
    // The fault sits in the second account: USER_EXIT is set while rule_text still fills in both
    // templates. Account A is complete by then and account B has no whole rule, so the tree holds
    // A alone.
    ASSERT_EQ(load(good + account_text("B") + kRulesCond + rule_text("R2", {{"USER_EXIT", "x"}})), 1);
    EXPECT_EQ(dump(accounts), "A{C1[R1/TJ_R1/TT//G1]}") << "what was read before the failure";
    EXPECT_EQ(load(good), 1) << "a list that is not empty is refused";
    EXPECT_TRUE(tap.contains("Accounts list is not empty before loading a rule table"));
    // Freeing must also reset head and count, because the next load checks that the list is empty.
    EXPECT_EQ(BE_EXT_free_acc(&accounts, &err), 0);
    EXPECT_EQ(accounts.head, nullptr);
    EXPECT_EQ(accounts.count, 0);
    // Finding account A here shows that reading starts again at the top of the file and not where
    // the failed load stopped.
    ASSERT_EQ(load(good + account_text("B") + kRulesCond + rule_text("R2")), 0);
    EXPECT_EQ(dump(accounts), "B{C1[R2/TJ_R2/TT//G1]} A{C1[R1/TJ_R1/TT//G1]}");
}

// No text is written in this test, so the tap's directory has no rule file and the open fails.
TEST_F(RuleFile, MissingFileAndBadListsFail) {
    tap.clear();
    EXPECT_EQ(BE_EXT_load_ruletable(&accounts, &err), 1);
    EXPECT_TRUE(tap.contains("Failed to open rule file=<cm\\SAP\\data\\extract_rules.dat>"));
    EXPECT_STREQ(err.text, "it cannot be opened for reading");
    // Emptied here and checked at the end: neither the refused null list nor the two calls that
    // free nothing may write to the record.
    err = ULVError{};
    EXPECT_EQ(BE_EXT_load_ruletable(nullptr, &err), 1);
    EXPECT_TRUE(tap.contains("NULL Accounts list pointer received"));
    // A null list and an empty one both count as freed, so callers may clean up without checking
    // first.
    EXPECT_EQ(BE_EXT_free_acc(nullptr, &err), 0);
    EXPECT_EQ(BE_EXT_free_acc(&accounts, &err), 0);
    EXPECT_EQ(err.code, 0);
}

}  // namespace
