// The interceptor: the rule file (bad sections dropped one by one) and the run that writes one
// job row per intercepted job that a rule fits.
#include <gtest/gtest.h>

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

using sapmodtest::expect_same_bytes;
using sapmodtest::xt_job_row;
using sapmodtest::XtEngine;
using sapmodtest::Fields;
using sapmodtest::job_rows_of;

// One rule as text, its fields parted by bars. An empty field leaves two bars side by side, as in
// "A1|J*|*|TJ|TT||G1|Y", where no user exit is set.
std::string describe(const icpt_rule_line& r) {
    return std::string(r.account) + "|" + r.jobname + "|" + r.owner + "|" + r.template_job + "|" + r.template_table +
           "|" + r.user_exit + "|" + r.group_id + "|" + r.use_par_grp_id;
}

// Reads each node's data as a zero-terminated string, so it suits the list of account names but
// not the list of rules.
std::vector<std::string> strings_of(const ULVLIST_handle_typ& list) {
    std::vector<std::string> out;
    for (const ULVLIST_node* n = list.head; n != nullptr; n = n->next) out.emplace_back(static_cast<const char*>(n->data));
    return out;
}

// Loads interceptor rules into two lists: the rules themselves and the names of the accounts to
// watch. The fixture for the run builds on this one.
class InterceptRules : public ::testing::Test {
protected:
    // Both lists are flat, so clearing them is enough; there are no lists inside the nodes as in
    // the extractor's tree.
    ~InterceptRules() override {
        ULVLIST_clear(&rules);
        ULVLIST_clear(&accounts);
    }
    // Adds to whatever the lists and the trace already hold, as nothing is reset here; the tests
    // call it once.
    int load(const std::string& text) {
        tap.dir().write("cm/SAP/data/intercept_rules.dat", text);
        return BE_ICPT_load_ruletable(&rules, &accounts, &err);
    }
    std::vector<std::string> loaded() const {
        std::vector<std::string> out;
        for (const ULVLIST_node* n = rules.head; n != nullptr; n = n->next)
            out.push_back(describe(*reinterpret_cast<const icpt_rule_line*>(n->data)));
        return out;
    }

    testsupport::TraceTap tap{4};
    ULVLIST_handle_typ rules{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
};

// A valid condition and, below it, a valid order; together they make one rule. Both texts and the
// expected form after them must stay above the case table, which is built from them.
const std::string kInterceptCond = "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-JOBNAME J*\nSAPR3-OWNER *\n";
const std::string kInterceptOrder = "[QRNORDER]\nJOBNAME TJ\nSCHEDTAB TT\nGROUP_ID G1\nUSE_PAR_GRP_ID Y\n";
// What describe() gives for the two sections above. The user exit is empty, as the order names
// templates.
const std::string kInterceptRule = "A1|J*|*|TJ|TT||G1|Y";

// A rule file with the rules and the watched accounts it must leave behind, both in list order.
struct InterceptLoadCase {
    const char* name;
    std::string file;
    std::vector<std::string> rules;
    std::vector<std::string> accounts;
    // 0 as soon as one rule is left, however many sections were dropped; 1 when none is.
    int result;
    const char* trace;   // a trace line part that must be written, or empty
};

class InterceptLoad : public InterceptRules, public ::testing::WithParamInterface<InterceptLoadCase> {};

TEST_P(InterceptLoad, MakesTheRulesAndAccountsOfTheValidSections) {
    const InterceptLoadCase& c = GetParam();
    // The checks after this one run even if the result is wrong, so a failure shows the lists as
    // well.
    EXPECT_EQ(load(c.file), c.result);
    EXPECT_EQ(loaded(), c.rules);
    EXPECT_EQ(strings_of(accounts), c.accounts);
    if (c.trace[0] != '\0') {
        EXPECT_TRUE(tap.contains(c.trace)) << c.trace;
    }
}

// A dropped condition takes its order with it, and the next whole pair still loads. Of two
// conditions in a row the first is used, so A2 appears neither in the rules nor among the
// accounts. Four rules on *, A1, A? and A1 give the single account A1: patterns are not watched
// and a name is listed once. The longest values that fit are 30 characters for the account, 32 for
// the job name, 73 for the owner, 519 for the user exit and 12 for the group.
const InterceptLoadCase kInterceptLoadCases[] = {
    {"ConditionConditionOrderUsesTheFirst",
     kInterceptCond + "[CONDITION_2]\nSAPR3-ACCOUNT A2\nSAPR3-JOBNAME X\nSAPR3-OWNER Y\n" + kInterceptOrder, {kInterceptRule}, {"A1"}, 0, ""},
    {"OrderBeforeAnyConditionIsIgnored", kInterceptOrder, {}, {}, 1, "No valid rules were found"},
    {"ConditionWithoutOwnerDropsItsOrder",
     "[CONDITION]\nSAPR3-ACCOUNT A1\nSAPR3-JOBNAME J\n" + kInterceptOrder + kInterceptCond + kInterceptOrder, {kInterceptRule}, {"A1"}, 0,
     "sap-owner parameter not specified"},
    {"ConditionWithoutAccount", "[CONDITION]\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n" + kInterceptOrder, {}, {}, 1,
     "sap-account parameter not specified"},
    {"LowerCaseSectionNamesCount",
     "[condition_1]\nSAPR3-ACCOUNT A1\nSAPR3-JOBNAME J*\nSAPR3-OWNER *\n[qrnorder_1]\nJOBNAME TJ\nSCHEDTAB TT\n"
     "GROUP_ID G1\nUSE_PAR_GRP_ID Y\n",
     {kInterceptRule}, {"A1"}, 0, ""},
    {"WildcardAccountsAreNotWatchedAndNamesOnce",
     "[CONDITION]\nSAPR3-ACCOUNT *\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n" + kInterceptOrder + kInterceptCond + kInterceptOrder +
         "[CONDITION]\nSAPR3-ACCOUNT A?\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n" + kInterceptOrder + kInterceptCond + kInterceptOrder,
     {"*|J|O|TJ|TT||G1|Y", kInterceptRule, "A?|J|O|TJ|TT||G1|Y", kInterceptRule}, {"A1"}, 0, ""},
    {"UserExitWithTemplateIsRejected",
     kInterceptCond + "[QRNORDER]\nUSER_EXIT run.sh\nJOBNAME TJ\n" + kInterceptCond + kInterceptOrder, {kInterceptRule}, {"A1"}, 0,
     "Error: user-exit and template info were both specified"},
    {"TemplateWithoutTableIsRejected", kInterceptCond + "[QRNORDER]\nJOBNAME TJ\n", {}, {}, 1,
     "Error: Both template name and template table must be specified"},
    {"DefaultsAndUserExitAndUnusedKeys",
     kInterceptCond + "OTHER x\n[QRNORDER]\nUSER_EXIT run.sh %%JOB\nCOLOUR blue\n", {"A1|J*|*|||run.sh %%JOB|NONE|N"},
     {"A1"}, 0, "Unused parameter: 'COLOUR'"},
    {"ValueLongerThanItsFieldDropsTheCondition",
     "[CONDITION]\nSAPR3-ACCOUNT " + std::string(31, 'A') + "\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n" + kInterceptOrder + kInterceptCond +
         kInterceptOrder,
     {kInterceptRule}, {"A1"}, 0, "is 31 characters long, more than 30"},
    {"ValueLongerThanItsFieldDropsTheOrder",
     kInterceptCond + "[QRNORDER]\nJOBNAME TJ\nSCHEDTAB TT\nGROUP_ID 1234567890123\n" + kInterceptCond + kInterceptOrder, {kInterceptRule}, {"A1"}, 0,
     "is 13 characters long, more than 12"},
    {"LongestValuesFit",
     "[CONDITION]\nSAPR3-ACCOUNT " + std::string(30, 'A') + "\nSAPR3-JOBNAME " + std::string(32, 'J') +
         "\nSAPR3-OWNER " + std::string(73, 'O') + "\n[QRNORDER]\nUSER_EXIT " + std::string(519, 'x') +
         "\nGROUP_ID 123456789012\n",
     {std::string(30, 'A') + "|" + std::string(32, 'J') + "|" + std::string(73, 'O') + "|||" + std::string(519, 'x') +
      "|123456789012|N"},
     {std::string(30, 'A')}, 0, ""},
};

// The names of the rows become test names, so they must differ from each other.
INSTANTIATE_TEST_SUITE_P(Cases, InterceptLoad, ::testing::ValuesIn(kInterceptLoadCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Nothing is written first, so the file does not exist. The call must fail with a text for the
// operator and leave the rule list empty.
TEST_F(InterceptRules, MissingFileFailsWithTheLoadersText) {
    EXPECT_EQ(BE_ICPT_load_ruletable(&rules, &accounts, &err), 1);
    EXPECT_NE(std::string(err.text).find("Could not load rulefile"), std::string::npos) << err.text;
    EXPECT_EQ(rules.head, nullptr);
}

// ---- The run ------------------------------------------------------------------------------------

XT_JOB_LINE intercept_job_row(const char* account, const char* jobname, const char* jobcount, const char* job,
                    const char* table, const char* exit, const char* group, const char* parent_group) {
    // Unlike the extractor's helper this one takes the last field as well, because here it follows
    // the order's USE_PAR_GRP_ID, with N where the order does not set it.
    return xt_job_row(XtEngine::Intercept, account, jobname, jobcount, job, table, exit, group, parent_group);
}

// Adds a jobs table and a scripted version object to the loaded rules. Its destructor runs before
// that of the base, so the table and the object go first and the lists after them.
class InterceptRun : public InterceptRules {
protected:
    InterceptRun() {
        jobs.table_struct_size = sizeof(XT_JOB_LINE);
        std::strcpy(jobs.table_desc, "JOBS_GEN_TABLE");
        BE_TABLE_create_table(&jobs, &err);
    }
    ~InterceptRun() override {
        BE_TABLE_delete_table(&jobs, &err);
        // Goes through object, which the run sets to null when a connection fails; fake is not
        // updated and may then point to a deleted object.
        delete object;
    }
    int run() { return BE_ICPT_main(&jobs, &rules, &accounts, &object, &err); }
    std::vector<XT_JOB_LINE> rows() const { return job_rows_of(jobs); }

    // Answers for XBP20ACC; a watched account of another name makes the run connect instead of
    // using it.
    sapmodtest::FakeVersionObject* fake = new sapmodtest::FakeVersionObject("XBP20ACC");
    Kestrio* object = fake;
    table_params jobs{};
};

TEST_F(InterceptRun, FirstFittingRuleWritesTheRowByteForByte) {
    // The first rule is narrow, the second fits any job. Its account is a pattern, so XBP20ACC
    // stays the single watched account.
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-JOBNAME A*\nSAPR3-OWNER BOB\n" + kInterceptOrder +
                   "[CONDITION]\nSAPR3-ACCOUNT *\nSAPR3-JOBNAME *\nSAPR3-OWNER *\n[QRNORDER]\nUSER_EXIT run.sh\n"),
              0);
    // The jobs in turn fit both rules, miss the first by owner, and miss it by an owner that is
    // too long. The second also gives its fields in another order.
    fake->intercepted = {
        {{"JOBNAME", "AB  "}, {"JOBCOUNT", "11111111"}, {"SDLUNAME", "BOB   "}},
        {{"SDLUNAME", "EVE"}, {"JOBNAME", "AC"}, {"JOBCOUNT", "22222222"}},
        {{"JOBNAME", "A" + std::string(40, 'x')}, {"JOBCOUNT", "333333339"}, {"SDLUNAME", "BOB" + std::string(20, 'y')}},
    };
    ASSERT_EQ(run(), 0);
    // One read in all: the rule for any account does not cause a second one.
    EXPECT_EQ(fake->asked, std::vector<std::string>{"intercepted NC X"});
    const auto got = rows();
    ASSERT_EQ(got.size(), 3u);
    // Trailing blanks go; the earlier rule wins where both fit.
    expect_same_bytes(got[0], intercept_job_row("XBP20ACC", "AB", "11111111", "TJ", "TT", "", "G1", "Y"));
    // EVE is not BOB, so the rule for any job applies. Its order sets neither group nor parent
    // group, which gives NONE and N.
    expect_same_bytes(got[1], intercept_job_row("XBP20ACC", "AC", "22222222", "", "", "run.sh", "NONE", "N"));
    // Name, count and owner are cut to 32, 8 and 12 before matching: the owner no longer is BOB.
    expect_same_bytes(got[2],
                      intercept_job_row("XBP20ACC", ("A" + std::string(31, 'x')).c_str(), "33333333", "", "", "run.sh", "NONE", "N"));
}

// Each job misses the rule in its own way: the name does not begin with A, the owner differs in
// case, or the name is absent. A miss is traced and is no failure of the run.
TEST_F(InterceptRun, JobWithoutAFittingRuleGetsNoRow) {
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-JOBNAME A*\nSAPR3-OWNER BOB\n" + kInterceptOrder), 0);
    fake->intercepted = {{{"JOBNAME", "B"}, {"JOBCOUNT", "1"}, {"SDLUNAME", "BOB"}},
                         {{"JOBNAME", "A"}, {"JOBCOUNT", "2"}, {"SDLUNAME", "bob"}},
                         {{"JOBCOUNT", "3"}, {"SDLUNAME", "BOB"}}};
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(tap.contains("No rule found for this job"));
}

TEST_F(InterceptRun, AccountThatCannotBeConnectedIsSkipped) {
    // OTHER cannot be connected here (no such account). A rule for any account fits only the
    // accounts that other rules name.
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-JOBNAME NONE\nSAPR3-OWNER *\n" + kInterceptOrder +
                   "[CONDITION]\nSAPR3-ACCOUNT *\nSAPR3-JOBNAME *\nSAPR3-OWNER *\n[QRNORDER]\nUSER_EXIT run.sh\n" +
                   "[CONDITION]\nSAPR3-ACCOUNT OTHER\nSAPR3-JOBNAME NONE\nSAPR3-OWNER *\n" + kInterceptOrder),
              0);
    // The accounts stand in file order, without the pattern, so XBP20ACC is read before the
    // connection to OTHER is tried.
    ASSERT_EQ(strings_of(accounts), (std::vector<std::string>{"XBP20ACC", "OTHER"}));
    // J does not match the name NONE, so the row can come only from the rule for any account.
    fake->intercepted = {{{"JOBNAME", "J"}, {"JOBCOUNT", "1"}, {"SDLUNAME", "O"}}};
    ASSERT_EQ(run(), 0);
    // The failed connection also closed the object used for XBP20ACC, yet the row already taken
    // from that account stays in the table.
    EXPECT_EQ(object, nullptr) << "the failed connect leaves no object";
    const auto got = rows();
    ASSERT_EQ(got.size(), 1u);
    expect_same_bytes(got[0], intercept_job_row("XBP20ACC", "J", "1", "", "", "run.sh", "NONE", "N"));
    EXPECT_TRUE(tap.contains("Failed to connect to account |OTHER|"));
}

TEST_F(InterceptRun, UnreadableAccountIsSkipped) {
    ASSERT_EQ(load("[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-JOBNAME *\nSAPR3-OWNER *\n" + kInterceptOrder), 0);
    // The read fails although jobs are scripted as well, so an empty table shows that a failed
    // read's jobs are not used.
    fake->intercepted_rc = 1;
    fake->intercepted = {{{"JOBNAME", "J"}, {"JOBCOUNT", "1"}, {"SDLUNAME", "O"}}};
    ASSERT_EQ(run(), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(tap.contains(">>> Unable to retrieve intercepted jobs from account |XBP20ACC|"));
}

// Nothing is loaded, so both lists are empty. The accounts are checked before the rules, which is
// why the first text speaks of accounts.
TEST_F(InterceptRun, EmptyListsAreRefused) {
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(err.text, "Error - accounts list is empty");
    // Adds an account by hand, without any rule, to get past the first check and reach the second.
    ASSERT_EQ(BE_COMMON_add_to_acc_list(&accounts, "XBP20ACC"), 0);
    EXPECT_EQ(run(), 1);
    EXPECT_STREQ(err.text, "Error - rules list is empty");
}

// Several accounts through their real version objects, the container answering in process.
class InterceptAccounts : public sapmodtest::AccountsRun {
protected:
    InterceptAccounts() : AccountsRun(sizeof(XT_JOB_LINE), "JOBS_GEN_TABLE") { add_second_xbp20_account(); }
    // Clears what this engine puts into the lists; the extractor's fixture has to free its
    // accounts in another way, so the shared base leaves this to each of them.
    ~InterceptAccounts() override {
        BE_TABLE_delete_table(&jobs, &err);
        ULVLIST_clear(&rules);
        ULVLIST_clear(&accounts);
    }
    std::vector<XT_JOB_LINE> rows() const { return job_rows_of(jobs); }

    // Another name for the base's table, as in the extractor's fixture.
    table_params& jobs = table;
    ULVLIST_handle_typ rules{};
};

// Three accounts with the middle one refused, to show that each read goes out under its own
// account and that the refusal costs no rows of the others.
TEST_F(InterceptAccounts, EachAccountReadsThroughItsOwnObjectAndARefusedOneIsSkipped) {
    dir.dir().write("cm/SAP/data/intercept_rules.dat",
                    "[CONDITION]\nSAPR3-ACCOUNT XBP20ACC\nSAPR3-JOBNAME PAY*\nSAPR3-OWNER *\n" + kInterceptOrder +
                        "[CONDITION]\nSAPR3-ACCOUNT XBP21ACC\nSAPR3-JOBNAME *\nSAPR3-OWNER *\n" + kInterceptOrder +
                        "[CONDITION]\nSAPR3-ACCOUNT XBP30ACC\nSAPR3-JOBNAME *\nSAPR3-OWNER BOB\n"
                        "[QRNORDER]\nUSER_EXIT run.sh\n");
    ASSERT_EQ(BE_ICPT_load_ruletable(&rules, &accounts, &err), 0);
    // File order, unlike the extractor's tree, where the last account read comes first. The
    // scripted replies and the checks below depend on it.
    ASSERT_EQ(strings_of(accounts), (std::vector<std::string>{"XBP20ACC", "XBP21ACC", "XBP30ACC"}));

    const char* read = "BAPI_XBP_GET_INTERCEPTED_JOBS";
    // A successful reply with the given jobs as its intercepted jobs.
    auto found = [read](const std::vector<testsupport::Pairs>& rows) -> testsupport::FakeReply {
        return testsupport::ReplyBuilder::bapi(read).ret("S").table("JOBINFO2", rows, 0);
    };
    // Handed out in the order of the reads: XBP20ACC, the refusal for XBP21ACC, then XBP30ACC.
    container.script(read, {found({{{"JOBNAME", "PAY01"}, {"JOBCOUNT", "11111111"}, {"SDLUNAME", "EVE"}},
                                   {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "22222222"}, {"SDLUNAME", "EVE"}}}),
                            testsupport::ReplyBuilder::bapi(read).ret("E", "not authorised", "XM", "9"),
                            found({{{"JOBNAME", "PAY01"}, {"JOBCOUNT", "33333333"}, {"SDLUNAME", "BOB"}},
                                   {{"JOBNAME", "PAY02"}, {"JOBCOUNT", "44444444"}, {"SDLUNAME", "EVE"}}})});

    ASSERT_EQ(BE_ICPT_main(&jobs, &rules, &accounts, &object, &err), 0);

    const auto got = rows();
    // Four jobs come back and two fit: NIGHTLY is not PAY*, and PAY02 belongs to EVE where the
    // rule asks for BOB.
    ASSERT_EQ(got.size(), 2u);
    expect_same_bytes(got[0], intercept_job_row("XBP20ACC", "PAY01", "11111111", "TJ", "TT", "", "G1", "Y"));
    // The same job name as in the row before, but from the other account and under its user-exit
    // rule, so account and rule have to go together.
    expect_same_bytes(got[1], intercept_job_row("XBP30ACC", "PAY01", "33333333", "", "", "run.sh", "NONE", "N"));
    EXPECT_TRUE(traced(">>> Unable to retrieve intercepted jobs from account |XBP21ACC|"));
    EXPECT_TRUE(traced("not authorised"));

    // Each account is opened before its own read goes out, to its own destination, with its
    // own client.
    std::vector<testsupport::RecordedRequest> reads;
    const auto order = sapmodtest::opens_and_calls(container, read, "read", reads);
    // Opens and reads alternate, so no account is opened ahead of its turn, and the refused read
    // does not keep XBP30ACC from being opened.
    EXPECT_EQ(order, (std::vector<std::string>{"open XBP20ACC", "read XBP20ACC", "open XBP21ACC", "read XBP21ACC",
                                               "open XBP30ACC", "read XBP30ACC"}));
    // Guards the loop below, which pairs each read with a client by position.
    ASSERT_EQ(reads.size(), 3u);
    // In the order of the watched accounts; reads[1] is the refused read of XBP21ACC, which still
    // had to go out with its own client 210.
    const char* clients[] = {"200", "210", "300"};
    for (std::size_t i = 0; i < reads.size(); ++i) {
        EXPECT_EQ(reads[i].params["CLIENT"], clients[i]);
        EXPECT_EQ(reads[i].params["SELECTION"], "NC");
        EXPECT_EQ(reads[i].params["MORE_INFO"], "X");
    }
    // Stops the test before a null object would be used.
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetAccount(), "XBP30ACC") << "the last account's object stays open";
}

}  // namespace
