// The job extractor's run: per condition one selection in SAP (status selection, print-error
// setting 0 for its length), the first rule that fits each job, and one job row per match.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "extract/be_extract.h"
#include "extract/be_table.h"
#include "tests/sapmod/extract_rules_text.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/sapmod/xt_accounts_fixture.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::account_text;
using sapmodtest::condition_text;
using sapmodtest::expect_same_bytes;
using sapmodtest::xt_job_row;
using sapmodtest::XtEngine;
using sapmodtest::job_rows_of;
using sapmodtest::Fields;
using sapmodtest::rule_text;
using sapmodtest::Values;

// Fixes the engine and the last field, which is "N" in each row expected from the extractor, so
// that the tests spell out just the values that vary.
XT_JOB_LINE job_row(const char* account, const char* jobname, const char* jobcount, const char* job,
                    const char* table, const char* exit, const char* group) {
    return xt_job_row(XtEngine::Extract, account, jobname, jobcount, job, table, exit, group, "N");
}

// Runs the extractor against one scripted version object instead of a connection. load() builds
// the tree from a rule text, run() fills the jobs table, and the tests read rows(), the calls
// noted in fake->asked and the failure noted on each account.
class Extract : public ::testing::Test {
protected:
    Extract() {
        // Row size and name are set before the table is created. The size matters again later: a
        // row is refused when the table's row size is not that of a job row.
        jobs.table_struct_size = sizeof(XT_JOB_LINE);
        std::strcpy(jobs.table_desc, "JOBS_GEN_TABLE");
        BE_TABLE_create_table(&jobs, &err);
    }
    ~Extract() override {
        BE_TABLE_delete_table(&jobs, &err);
        BE_EXT_free_acc(&accounts, &err);
        // Deletes through object and not through fake, because a run may close the object and
        // leave null here; deleting null does nothing, while fake would still hold the old
        // address.
        delete object;
    }

    // Meant for one call per test, as the loader refuses a list that is not empty. A failed
    // assertion here leaves load() but not the test that called it.
    void load(const std::string& text) {
        tap.dir().write("cm/SAP/data/extract_rules.dat", text);
        ASSERT_EQ(BE_EXT_load_ruletable(&accounts, &err), 0);
        // Drops the loader's lines, so that the tests find those of the run alone.
        tap.clear();
    }
    // Passes the address of the object pointer, since the run may close the object or put another
    // account's in its place.
    int run() { return BE_EXT_main(&jobs, &accounts, &object, &err); }

    std::vector<XT_JOB_LINE> rows() const { return job_rows_of(jobs); }
    // What the last run noted against an account of the tree ("<none>" when it is not there).
    std::string failure_of(const char* name) const {
        for (const ULVLIST_node* n = accounts.head; n != nullptr; n = n->next) {
            const auto* account = reinterpret_cast<const ext_account_line*>(n->data);
            if (std::strcmp(account->name, name) == 0) return account->failure;
        }
        return "<none>";
    }

    testsupport::TraceTap tap{1};
    // Stands for account XBP20ACC. Rule texts have to name this account for the run to keep using
    // the fake; for another name it tries to connect.
    sapmodtest::FakeVersionObject* fake = new sapmodtest::FakeVersionObject("XBP20ACC");
    // The owning pointer. It is declared after fake because its initial value is read from there.
    Kestrio* object = fake;
    table_params jobs{};
    ULVLIST_handle_typ accounts{};
    ULVError err{};
};

TEST_F(Extract, FirstFittingRuleWinsAndTheRowIsWrittenAsSpecified) {
    // R2 would fit each job, so the rows show that the rules are tried in file order and that the
    // search stops at the first fit.
    load(account_text("XBP20ACC") + condition_text("C1", {{"JOBNAME", "*"}}) + rule_text("R1", {{"JOBNAME", "A*"}}) +
         rule_text("R2", {{"JOBNAME", "*"},
                          {"TEMPLATE_JOB", ""},
                          {"TEMPLATE_SCHED_TAB", ""},
                          {"USER_EXIT", "exit.sh %%JOB"},
                          {"GROUP_ID", sapmodtest::kNoLine}}));
    // Replies are looked up by the condition's JOBNAME, here "*". The second job gives its fields
    // in the other order, so they have to be found by name and not by position.
    fake->selections["*"].jobs = {
        {{"JOBNAME", "AB"}, {"JOBCOUNT", "11111111"}},
        {{"JOBCOUNT", "22222222"}, {"JOBNAME", "B"}},
        {{"JOBNAME", "AC  "}, {"JOBCOUNT", "333333339"}},
        {{"JOBNAME", "A" + std::string(40, 'x')}, {"JOBCOUNT", "44444444"}},
    };
    ASSERT_EQ(run(), 0);
    const auto got = rows();
    ASSERT_EQ(got.size(), 4u);
    // AB fits both rules and gets the templates of R1, the earlier one.
    expect_same_bytes(got[0], job_row("XBP20ACC", "AB", "11111111", "TJ_R1", "TT", "", "G1"));
    // B does not fit A*, so R2 applies: no templates, the user exit as written with %%JOB left in
    // place, and group NONE because the GROUP_ID line is absent.
    expect_same_bytes(got[1], job_row("XBP20ACC", "B", "22222222", "", "", "exit.sh %%JOB", "NONE"));
    // Trailing blanks of the job name stay in the row; names and counts are cut to their width.
    expect_same_bytes(got[2], job_row("XBP20ACC", "AC  ", "33333333", "TJ_R1", "TT", "", "G1"));
    // The name has 41 characters and is cut to 32, an A and 31 x; the nine-digit count of the row
    // before is cut to eight in the same way.
    expect_same_bytes(got[3], job_row("XBP20ACC", ("A" + std::string(31, 'x')).c_str(), "44444444", "TJ_R1", "TT", "",
                                      "G1"));
    EXPECT_EQ(object, fake) << "the same account keeps its object";
}

// One rule set against one job. The job's fields come on top of JOBNAME JOB and JOBCOUNT 1, which
// each case has.
struct CriterionCase {
    const char* name;
    Values rule;
    Fields job;
    bool fits;
};

class ExtractCriteria : public Extract, public ::testing::WithParamInterface<CriterionCase> {};

TEST_P(ExtractCriteria, DecideWhetherTheRuleFits) {
    const CriterionCase& c = GetParam();
    load(account_text("XBP20ACC") + condition_text("C1") + rule_text("R1", c.rule));
    Fields job = {{"JOBNAME", "JOB"}, {"JOBCOUNT", "1"}};
    // Adds to the two basic fields, so a case with no fields of its own still has a job with a
    // name and a count.
    job.insert(job.end(), c.job.begin(), c.job.end());
    // The condition sets no JOBNAME, hence the empty key.
    fake->selections[""].jobs = {job};
    ASSERT_EQ(run(), 0);
    // With one job and one rule the number of rows is the answer: 1 if the rule fits, 0 if not.
    EXPECT_EQ(rows().size(), c.fits ? 1u : 0u);
}

// Counts and numbers are compared by value: "2" fits "  +002 steps", and text without digits reads
// as 0. The value is not cut to 32 bits, where 4294967297, which is 2^32 + 1, would turn into 1.
// Other criteria are patterns in which case counts; a trailing blank matters in the rule's value
// but is dropped from the job's. The job's value is first cut to the key's length, so 1200001
// becomes 120000. An empty criterion and a field the job lacks both pass.
const CriterionCase kCriterionCases[] = {
    {"StatusFits", {{"STATUS", "F"}}, {{"STATUS", "F"}}, true},
    {"StatusDiffers", {{"STATUS", "F"}}, {{"STATUS", "R"}}, false},
    {"EmptyRuleValuePasses", {}, {{"STATUS", "R"}, {"STEPCOUNT", "7"}}, true},
    {"FieldMissingFromTheJobPasses", {{"STATUS", "F"}, {"SUCCNUM", "3"}}, {}, true},
    {"StepCountDiffers", {{"STEPCOUNT", "2"}}, {{"STEPCOUNT", "1"}}, false},
    {"StepCountReadAsANumber", {{"STEPCOUNT", "2"}}, {{"STEPCOUNT", "  +002 steps"}}, true},
    {"NoDigitsReadAsZero", {{"PREDNUM", "abc"}}, {{"PREDNUM", "0"}}, true},
    {"MinusZeroIsZero", {{"WPNUMBER", "-0"}}, {{"WPNUMBER", "000"}}, true},
    {"SignCounts", {{"WPPROCID", "-5"}}, {{"WPPROCID", "5"}}, false},
    {"NoWrapAroundPastThirtyTwoBits", {{"SUCCNUM", "4294967297"}}, {{"SUCCNUM", "1"}}, false},
    {"HugeNumbersComparedExactly", {{"SUCCNUM", "99999999999999999999"}}, {{"SUCCNUM", "99999999999999999998"}}, false},
    {"HugeNumbersEqual", {{"SUCCNUM", "123456789012345678901234567890"}}, {{"SUCCNUM", "0123456789012345678901234567890"}},
     true},
    {"TrailingBlankOfTheRuleValueCounts", {{"JOBNAME", "JOB "}}, {}, false},
    {"TrailingBlanksOfTheJobValueDropped", {{"SDLUNAME", "USER"}}, {{"SDLUNAME", "USER   "}}, true},
    {"JobValueCutToTheKeysLength", {{"SDLSTRTTM", "120000"}}, {{"SDLSTRTTM", "1200001"}}, true},
    {"WildcardOneCharacter", {{"JOBNAME", "J?B"}}, {}, true},
    {"LettersMatchInTheSameCaseOnly", {{"JOBNAME", "j*"}}, {}, false},
    {"DollarMatchesNothing", {{"JOBNAME", "$*"}}, {}, false},
    {"EveryCriterionMustFit", {{"JOBNAME", "J*"}, {"STATUS", "F"}}, {{"STATUS", "A"}}, false},
};

INSTANTIATE_TEST_SUITE_P(Cases, ExtractCriteria, ::testing::ValuesIn(kCriterionCases),
                         [](const ::testing::TestParamInfo<CriterionCase>& info) { return info.param.name; });

// Checks what reaches the version object: the order of the conditions, each selection value and
// the six status flags. No jobs are scripted, so the rules play no part.
TEST_F(Extract, SelectionTakesTheConditionsValuesAndTheStatusBitmap) {
    load(account_text("XBP20ACC") +
         condition_text("C1", {{"JOBNAME", "J*"}, {"JOBCOUNT", "1"}, {"JOBGROUP", "G"}, {"USERNAME", "U"},
                               {"FROM_DATE", "20260101"}, {"FROM_TIME", "010000"}, {"TO_DATE", "20261231"},
                               {"TO_TIME", "235959"}, {"NO_DATE", "X"}, {"WITH_PRED", "Y"}, {"EVENTID", "EV"},
                               {"EVENTPARM", "P"}, {"SCHEDULED", "N"}, {"PRELIM", "X"}}) +
         rule_text("R1") + condition_text("C2", {{"JOBNAME", "K*"}, {"RUNNING", "Q"}, {"ABORTED", "N"}}) +
         rule_text("R2"));
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(fake->asked.size(), 2u);
    // C2 comes first, as the tree holds the condition read last at its head. A dash stands for an
    // empty value. The last group holds the status flags: an empty key counts as X, RUNNING=Q is
    // replaced by X, and ABORTED=N stays N in the last place.
    EXPECT_EQ(fake->asked[0], "select NC K* - - - - - - - - - - - XXXXXN print=0");
    // SCHEDULED=N shows as the first flag; PRELIM=X and the keys left empty give the five X after
    // it.
    EXPECT_EQ(fake->asked[1], "select NC J* U 1 G 20260101 010000 20261231 235959 X Y EV P NXXXXX print=0");
    EXPECT_TRUE(fake->Get_if_Print_Error()) << "the print-error setting is back to 1";
    const auto traced = tap.all();
    int incorrect = 0;
    // Adds 1 for each line with the complaint. Exactly one is allowed, so neither N nor an empty
    // flag may be reported, just the Q.
    for (const std::string& line : traced) incorrect += line.find("Incorrect status bitmap") != std::string::npos;
    EXPECT_EQ(incorrect, 1);
    EXPECT_TRUE(tap.contains("Incorrect status bitmap value=<Q> for index=<3>. Set <X> (TRUE) by default."));
}

// Mixes a failing selection and a failing connection with conditions that work; the run must still
// return 0 and deliver the rows of the rest.
TEST_F(Extract, FailuresAreSkippedAndTheRunGoesOn) {
    // Tree order: XBP20ACC (conditions C3, C2, C1), then NOACC, whose connection fails.
    load(account_text("NOACC") + condition_text("C9") + rule_text("R9") + account_text("XBP20ACC") +
         condition_text("C1", {{"JOBNAME", "A*"}}) + rule_text("R1") + condition_text("C2", {{"JOBNAME", "BAD"}}) +
         rule_text("R2") + condition_text("C3", {{"JOBNAME", "*"}}) + rule_text("R3"));
    fake->selections["A*"].jobs = {{{"JOBNAME", "AB"}, {"JOBCOUNT", "1"}}};
    fake->selections["*"].jobs = {{{"JOBNAME", "AB"}, {"JOBCOUNT", "1"}}};
    // A nonzero code makes the selection of C2 fail, between C3 and C1, so a row from C1 proves
    // that the run went on.
    fake->selections["BAD"].rc = 5;
    ASSERT_EQ(run(), 0);
    const auto got = rows();
    ASSERT_EQ(got.size(), 2u) << "one job selected by two conditions gives two rows";
    // C3 stands at the head of the tree, so its row precedes that of C1 although C1 comes first in
    // the file.
    expect_same_bytes(got[0], job_row("XBP20ACC", "AB", "1", "TJ_R3", "TT", "", "G1"));
    expect_same_bytes(got[1], job_row("XBP20ACC", "AB", "1", "TJ_R1", "TT", "", "G1"));
    EXPECT_TRUE(tap.contains("Failed to select jobs for condition=<C2> of account=<XBP20ACC>"));
    EXPECT_TRUE(tap.contains("Failed to process condition=<C2> of account=<XBP20ACC>"));
    EXPECT_TRUE(tap.contains("Failed to connect to account=<NOACC>"));
    // The failing account's connection closed the object.
    fake = nullptr;
    // The fixture's cleanup relies on this null: a pointer left to the closed object would be
    // deleted twice.
    EXPECT_EQ(object, nullptr);
    EXPECT_NE(err.code, 0) << "the error record keeps the last failure";
    // Each account says what kept its jobs from being selected, for the operator.
    EXPECT_EQ(failure_of("XBP20ACC"), "the selection of condition C2 failed: selection of BAD failed");
    // rfind with position 0 asks whether the text begins with this phrase; the reason that follows
    // comes from the connection, so it is just required to be there.
    EXPECT_EQ(failure_of("NOACC").rfind("the connection to the account failed: ", 0), 0u) << failure_of("NOACC");
    EXPECT_GT(failure_of("NOACC").size(), std::strlen("the connection to the account failed: ")) << "with the reason";
}

// Runs the same tree twice. The note lives in the account's node and survives between runs, so the
// second run has to clear it, or the operator would see a failure that is over.
TEST_F(Extract, AnAccountsFailureLastsOnlyAsLongAsItsSelectionsFail) {
    load(account_text("XBP20ACC") + condition_text("C1", {{"JOBNAME", "BAD"}}) + rule_text("R1"));
    fake->selections["BAD"].rc = 1;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(failure_of("XBP20ACC"), "the selection of condition C1 failed: selection of BAD failed");
    // From here the same selection succeeds, with no jobs; that is enough to clear the note, even
    // though no row is written.
    fake->selections["BAD"].rc = 0;
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(failure_of("XBP20ACC"), "");
}

TEST_F(Extract, PrintErrorSettingIsRestoredAfterAFailedSelection) {
    load(account_text("XBP20ACC") + condition_text("C1", {{"JOBNAME", "BAD"}}) + rule_text("R1"));
    fake->selections["BAD"].rc = 1;
    // Gives the setting a known value before the run, so that the last check proves a restore and
    // not just a starting value.
    fake->Set_if_Print_Error(1);
    ASSERT_EQ(run(), 0);
    ASSERT_EQ(fake->asked.size(), 1u);
    // The fake notes the setting at the moment of the call: it was 0 while the selection ran,
    // although that selection failed.
    EXPECT_NE(fake->asked[0].find("print=0"), std::string::npos);
    EXPECT_TRUE(fake->Get_if_Print_Error());
}

TEST_F(Extract, RowsThatCannotBeAddedAreSkipped) {
    load(account_text("XBP20ACC") + condition_text("C1") + rule_text("R1"));
    // One job lacks its name and the other its count. Both are traced, yet neither is a reason to
    // skip the row, as the second run shows.
    fake->selections[""].jobs = {{{"JOBCOUNT", "1"}}, {{"JOBNAME", "B"}}};
    // Makes each insert fail, because the row size no longer equals that of a job row. The run has
    // to report this for the job and still return 0.
    jobs.table_struct_size = 12;   // not a table of job rows
    ASSERT_EQ(run(), 0);
    EXPECT_EQ(jobs.table_list.head, nullptr);
    EXPECT_TRUE(tap.contains("JOBNAME not found"));
    EXPECT_TRUE(tap.contains("JOBCOUNT not found"));
    EXPECT_TRUE(tap.contains("Failed to add line to XT jobs table: <table <JOBS_GEN_TABLE> holds rows of 12 bytes"));
    EXPECT_TRUE(tap.contains("Failed to insert job under condition=<C1> into XT table"));
    // With the right size back, the same jobs give two rows, the missing name and count left
    // empty. So it was the table that kept them out before.
    jobs.table_struct_size = sizeof(XT_JOB_LINE);
    ASSERT_EQ(run(), 0);
    const auto got = rows();
    ASSERT_EQ(got.size(), 2u);
    expect_same_bytes(got[0], job_row("XBP20ACC", "", "1", "TJ_R1", "TT", "", "G1"));
    expect_same_bytes(got[1], job_row("XBP20ACC", "B", "", "TJ_R1", "TT", "", "G1"));
}

TEST_F(Extract, EmptyTreeSelectsNothing) {
    EXPECT_EQ(run(), 0);
    // A null account list is treated like an empty one: the call succeeds and no selection goes
    // out.
    EXPECT_EQ(BE_EXT_main(&jobs, nullptr, &object, &err), 0);
    EXPECT_TRUE(fake->asked.empty());
    EXPECT_EQ(jobs.table_list.head, nullptr);
}

// Several accounts through their real version objects, the container answering in process.
class ExtractAccounts : public sapmodtest::AccountsRun {
protected:
    ExtractAccounts() : AccountsRun(sizeof(XT_JOB_LINE), "JOBS_GEN_TABLE") {}
    // The table and the tree are released here and not in the shared fixture, since the
    // extractor's accounts hold nested lists that need their own freeing call.
    ~ExtractAccounts() override {
        BE_TABLE_delete_table(&jobs, &err);
        BE_EXT_free_acc(&accounts, &err);
    }

    // Another name for the base's table, so that the tests read like those of the other fixture.
    // The base is built first, so the reference is bound to an existing object.
    table_params& jobs = table;
};

// Three accounts whose rules differ, with the middle one refused. A mix-up of objects, conditions
// or rules between accounts would show in the rows or in the recorded requests.
TEST_F(ExtractAccounts, EachAccountSelectsThroughItsOwnObjectAndAFailingOneIsSkipped) {
    // Tree order: XBP20ACC, XBP30ACC, XBP10ACC.
    dir.dir().write("cm/SAP/data/extract_rules.dat",
                    account_text("XBP10ACC") + condition_text("C1", {{"JOBNAME", "PAY*"}}) +
                        rule_text("R1", {{"STATUS", "F"}}) + account_text("XBP30ACC") + condition_text("C1") +
                        rule_text("R1") + account_text("XBP20ACC") + condition_text("C1", {{"JOBNAME", "*"}}) +
                        rule_text("R1", {{"STATUS", "F"}}) + rule_text("R2", {{"JOBNAME", "NIGHT*"}}));
    ASSERT_EQ(BE_EXT_load_ruletable(&accounts, &err), 0);

    const char* select = "BAPI_XBP_JOB_SELECT";
    // Builds a successful reply that carries the same rows as selected jobs and as job heads.
    auto heads = [select](const std::vector<testsupport::Pairs>& rows) -> testsupport::FakeReply {
        return testsupport::ReplyBuilder::bapi(select).ret("S").table("SELECTED_JOBS", rows, 0).table("JOB_HEAD",
                                                                                                       rows, 0);
    };
    // Replies are handed out in the order of the calls, so they must follow the tree and not the
    // file: XBP20ACC, the refusal for XBP30ACC, then XBP10ACC.
    container.script(select,
                     {heads({{{"JOBNAME", "PAY01"}, {"JOBCOUNT", "11111111"}, {"STATUS", "F"}},
                             {{"JOBNAME", "PAY02"}, {"JOBCOUNT", "22222222"}, {"STATUS", "R"}},
                             {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "33333333"}, {"STATUS", "R"}}}),
                      testsupport::ReplyBuilder::bapi(select).ret("E", "not authorised", "XM", "9"),
                      heads({{{"JOBNAME", "PAY01"}, {"JOBCOUNT", "44444444"}, {"STATUS", "F"}},
                             {{"JOBNAME", "PAY03"}, {"JOBCOUNT", "55555555"}, {"STATUS", "A"}}})});

    // The refusal in the middle does not change the result: a run that got through its accounts
    // returns 0.
    ASSERT_EQ(BE_EXT_main(&jobs, &accounts, &object, &err), 0);

    const auto got = job_rows_of(jobs);
    // Five jobs come back and three give a row. PAY02 has status R and does not begin with NIGHT,
    // and PAY03 has status A where R1 wants F.
    ASSERT_EQ(got.size(), 3u);
    expect_same_bytes(got[0], job_row("XBP20ACC", "PAY01", "11111111", "TJ_R1", "TT", "", "G1"));
    // Status R fails R1, so this job falls through to R2, which goes by its name.
    expect_same_bytes(got[1], job_row("XBP20ACC", "NIGHTLY", "33333333", "TJ_R2", "TT", "", "G1"));
    expect_same_bytes(got[2], job_row("XBP10ACC", "PAY01", "44444444", "TJ_R1", "TT", "", "G1"));
    EXPECT_TRUE(traced("Failed to select jobs for condition=<C1> of account=<XBP30ACC>"));
    // XBP10ACC succeeds after the refusal and must not wipe the record.
    EXPECT_NE(err.code, 0) << "the error record keeps the failed selection";
    EXPECT_NE(std::string(err.text).find("not authorised"), std::string::npos) << err.text;

    // Each account is opened (its connection test) before its own selection goes out, to its
    // own destination and in the form of its XBP version.
    std::vector<testsupport::RecordedRequest> selections;
    // Returns opens and selections as one sequence and fills selections with the recorded
    // requests, which are examined below.
    const auto order = sapmodtest::opens_and_calls(container, select, "select", selections);
    EXPECT_EQ(order, (std::vector<std::string>{"open XBP20ACC", "select XBP20ACC", "open XBP30ACC", "select XBP30ACC",
                                               "open XBP10ACC", "select XBP10ACC"}));
    // Stops the test here if the number is wrong, as the lines below index the first three
    // requests.
    ASSERT_EQ(selections.size(), 3u);
    // Each selection runs for its own account's SAP user; a condition's empty owner stays in the
    // selection values.
    EXPECT_EQ(selections[0].params.at("EXTERNAL_USER_NAME"), testsupport::kXbp20Account.user);
    EXPECT_EQ(selections[1].params.at("EXTERNAL_USER_NAME"), testsupport::kXbp30Account.user);
    EXPECT_EQ(selections[2].params.at("EXTERNAL_USER_NAME"), testsupport::kXbp10Account.user);
    EXPECT_NE(testsupport::request_signature(selections[0]).find(",USERNAME=,"), std::string::npos);
    EXPECT_EQ(selections[0].params.count("SELECTION"), 1u);
    EXPECT_EQ(selections[1].params.count("SELECTION"), 1u);
    EXPECT_EQ(selections[2].params.count("SELECTION"), 0u) << "an XBP 1.0 selection has no selection mode";
    // Each selection carries its own account's condition.
    EXPECT_NE(testsupport::request_signature(selections[0]).find("{JOBNAME=*,"), std::string::npos);
    EXPECT_NE(testsupport::request_signature(selections[2]).find("{JOBNAME=PAY*,"), std::string::npos);
    // Checked before the pointer is used; a null object would otherwise crash the test.
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetAccount(), "XBP10ACC") << "the last account's object stays open";
    EXPECT_TRUE(object->Get_if_Print_Error());
}

}  // namespace
