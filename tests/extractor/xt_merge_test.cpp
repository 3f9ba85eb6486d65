// Merging duplicates: one row per SAP job is left, the row of the highest configured priority,
// with the marks of the sources whose add flag is set, and a spawned job's parent link handed to
// an intercepted job that wins over it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/os_diag_format.h"
#include "tests/extractor/xt_fixture.h"
#include "tests/sapmod/xt_accounts_fixture.h"

namespace {

using xttest::job_row;

// Priorities by letters (first, second, third) and add flags by type letter.
XT_PRIORITIES priorities(const char* order, const char* add) {
    // Starts all zero, so a rank or flag that the two strings don't name stays 0; the failure test
    // with order "I" relies on that.
    XT_PRIORITIES p{};
    // Ranks are stored from index 1. "IE" gives priority[1] = 1 and priority[2] = 2 and leaves
    // priority[3] at 0. A letter other than I, E or C also stores 0, and letters after the third
    // are ignored.
    for (int i = 0; order[i] != '\0' && i < 3; ++i) {
        p.priority[i + 1] = order[i] == 'I' ? 1 : order[i] == 'E' ? 2 : order[i] == 'C' ? 3 : 0;
    }
    for (const char* a = add; *a; ++a) p.add_flag[*a == 'I' ? 1 : *a == 'E' ? 2 : 3] = 1;
    return p;
}

// "ACC/JOB/COUNT type IEC-flags parent group" of every row left, in table order.
std::vector<std::string> summary(const table_params& t) {
    std::vector<std::string> out;
    for (const XT_JOB_LINE& r : sapmodtest::job_rows_of(t)) {
        // Empty fields still leave their separators, so a row without a parent reads
        // "A1/J/00000001 1 YNN / NONE", with a lone slash between the flags and the group.
        out.push_back(std::string(r.account) + "/" + r.jobname + "/" + r.jobcount + " " + r.job_type + " " +
                      r.is_intercept + r.is_extract + r.is_child + " " + r.child_par_nam + "/" + r.child_par_id +
                      " " + r.group_order_id);
    }
    return out;
}

// Carries a parent link and a group other than the "NONE" that job_row sets, so a test can tell
// whether each of them was handed to the winning row.
XT_JOB_LINE child_of(const char* account, const char* jobname, const char* jobcount) {
    XT_JOB_LINE row = job_row('C', account, jobname, jobcount);
    std::strcpy(row.child_par_nam, "PARENT");
    std::strcpy(row.child_par_id, "11112222");
    std::strcpy(row.group_order_id, "00a1");
    return row;
}

// With the "Y" this row takes over the spawned job's group when it wins (00a1 in the cases below).
// With the "N" from job_row it takes only the parent link and keeps "NONE".
XT_JOB_LINE intercepted_using_parent_group(const char* account, const char* jobname, const char* jobcount) {
    XT_JOB_LINE row = job_row('I', account, jobname, jobcount);
    std::strcpy(row.use_parent_group_id, "Y");
    return row;
}

// One merge to run: the rows in the order they are added to the table, the two strings as
// priorities() reads them, and the rows expected afterwards as summary() writes them.
struct MergeCase {
    const char* name;
    std::vector<XT_JOB_LINE> rows;
    const char* order;
    const char* add;
    std::vector<std::string> left;
};
// Named in test output by its label.
void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

// XtTest is already a testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring a second Test base.
class Merge : public xttest::XtTest, public testing::WithParamInterface<MergeCase> {};

TEST_P(Merge, LeavesOneRowPerSapJob) {
    const MergeCase& c = GetParam();
    table_params jobs = jobs_table();
    for (const XT_JOB_LINE& r : c.rows) ASSERT_EQ(BE_TABLE_add_line_to_table(&jobs, &r, &error), 0);
    const XT_PRIORITIES p = priorities(c.order, c.add);
    EXPECT_EQ(XT_MERGE_proc(&jobs, &p, &error), 0) << error.text;
    // Compares the order of the rows left as well as their content, so each case lists its
    // survivors in the table's order after the merge.
    EXPECT_EQ(summary(jobs), c.left);
    BE_TABLE_delete_table(&jobs, &error);
}

// In the first case "IE" ranks the intercepted row above the extracted one, so the type 1 row
// stays; add flag "E" then puts the loser's extract mark on it, giving YYN, where an empty add
// string gives YNN. In the three-source case "ECI" keeps the type 2 row and "CI" adds both other
// marks, giving YYY. With equal rank, the case with keys in mixed case expects the row added
// later, a1/JOB1, to be the one left.
const MergeCase kMergeCases[] = {
    {"InterceptWinsAndTakesTheExtractMark",
     {job_row('E', "A1", "J", "00000001"), job_row('I', "A1", "J", "00000001")}, "IE", "E",
     {"A1/J/00000001 1 YYN / NONE"}},
    {"WithoutTheAddFlagOnlyTheWinnersMark",
     {job_row('E', "A1", "J", "00000001"), job_row('I', "A1", "J", "00000001")}, "IE", "",
     {"A1/J/00000001 1 YNN / NONE"}},
    {"InterceptedWinnerTakesParentLinkAndGroup",
     {child_of("A1", "J", "00000001"), intercepted_using_parent_group("A1", "J", "00000001")}, "IC", "",
     {"A1/J/00000001 1 YNN PARENT/11112222 00a1"}},
    {"InterceptedWinnerKeepsItsGroupUnlessAsked",
     {child_of("A1", "J", "00000001"), job_row('I', "A1", "J", "00000001")}, "IC", "C",
     {"A1/J/00000001 1 YNY PARENT/11112222 NONE"}},
    {"SpawnedWinnerKeepsItsOwnParent",
     {job_row('I', "A1", "J", "00000001"), child_of("A1", "J", "00000001")}, "CI", "",
     {"A1/J/00000001 3 NNY PARENT/11112222 00a1"}},
    {"OneSourceTwiceLeavesOneRow",
     {job_row('E', "A1", "J", "00000001"), job_row('E', "A1", "J", "00000001")}, "E", "",
     {"A1/J/00000001 2 NYN / NONE"}},
    {"KeysCompareWithoutCase",
     {job_row('E', "A1", "Job1", "00000001"), job_row('E', "a1", "JOB1", "00000001")}, "E", "",
     {"a1/JOB1/00000001 2 NYN / NONE"}},
    // The key fields are compared one by one: these two are different SAP jobs.
    {"AccountAndJobnameDoNotRunTogether",
     {job_row('E', "AB", "CX", "00000001"), job_row('E', "ABC", "X", "00000001")}, "E", "",
     {"AB/CX/00000001 2 NYN / NONE", "ABC/X/00000001 2 NYN / NONE"}},
    {"ThreeSourcesOfOneJobEndAsOne",
     {job_row('C', "A1", "J", "00000001"), job_row('E', "A1", "J", "00000001"), job_row('I', "A1", "J", "00000001"),
      job_row('E', "A1", "K", "00000002")},
     "ECI", "CI",
     {"A1/J/00000001 2 YYY / NONE", "A1/K/00000002 2 NYN / NONE"}},
    {"ASingleRowIsLeftAlone", {job_row('I', "A1", "J  ", "1")}, "I", "", {"A1/J  /1 1 YNN / NONE"}},
};
// The label becomes part of the test's name, so it must be unique within the list and made of
// letters, digits and underscores only.
INSTANTIATE_TEST_SUITE_P(Cases, Merge, testing::ValuesIn(kMergeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The order of the sort and of the duplicate check: field by field, without case, each field cut
// to its length (account 30, jobname 32, jobcount 8).
struct KeyOrderCase {
    const char* name;
    XT_JOB_LINE a;
    XT_JOB_LINE b;
    // The expected sign of comparing a with b: -1, 0 or 1.
    int sign;
};
void PrintTo(const KeyOrderCase& c, std::ostream* os) { *os << c.name; }

// A row whose account is all 'A' up to the end of its field, without an end, and x at index at.
XT_JOB_LINE full_account(std::size_t at, char x) {
    XT_JOB_LINE row = job_row('E', "", "J", "1");
    // Overwrites the terminator too, so this field must not be read as a C string. The index at
    // has to stay below the size of the field.
    std::memset(row.account, 'A', sizeof row.account);
    row.account[at] = x;
    return row;
}

// The last two cases sit on either side of the cut at 30. Index 30 is the first character left
// out, so 'B' and 'C' there compare equal. Index 29 is the last one compared, and 'b' sorts before
// 'C' there only because case is ignored: as bytes, 98 is greater than 67.
const KeyOrderCase kKeyOrderCases[] = {
    {"Same", job_row('E', "ACC", "JOB_1", "00000001"), job_row('E', "ACC", "JOB_1", "00000001"), 0},
    {"CaseOnlyAfterALongSameHead", job_row('E', "Acc", "JOB_R12_345x", "0000000a"),
     job_row('E', "ACC", "JOB_R12_345X", "0000000A"), 0},
    {"FirstDifferenceDecidesWithoutCase", job_row('E', "ACC", "JOB_Ab", "1"), job_row('E', "acc", "job_aC", "1"), -1},
    // 'a' is after '_' without case, though 'A' is before it as a byte.
    {"LetterAgainstUnderscoreWithoutCase", job_row('E', "ACC", "JA", "1"), job_row('E', "ACC", "J_", "1"), 1},
    {"AShorterTextFirst", job_row('E', "ACC", "JOB", "1"), job_row('E', "ACC", "JOB1", "1"), -1},
    {"AccountBeforeJobname", job_row('E', "ACB", "Z", "1"), job_row('E', "ACC", "A", "1"), -1},
    {"JobcountLast", job_row('E', "ACC", "JOB", "00000002"), job_row('E', "ACC", "JOB", "00000001"), 1},
    {"AccountCutToItsLength", full_account(30, 'B'), full_account(30, 'C'), 0},
    {"AccountDiffersJustBeforeTheCut", full_account(29, 'b'), full_account(29, 'C'), -1},
};

class KeyOrder : public testing::TestWithParam<KeyOrderCase> {};

TEST_P(KeyOrder, ComparesFieldByFieldWithoutCase) {
    const KeyOrderCase& c = GetParam();
    // Only the sign of the comparison counts, so its result is reduced to -1, 0 or 1 before it is
    // checked.
    const auto sign = [](int v) { return (v > 0) - (v < 0); };
    EXPECT_EQ(sign(XT_MAIN_compare_by_job_name_count(&c.a, &c.b)), c.sign);
    // Swapping the arguments must turn the sign round; a sort given a comparison that breaks this
    // has no defined order.
    EXPECT_EQ(sign(XT_MAIN_compare_by_job_name_count(&c.b, &c.a)), -c.sign);
}
INSTANTIATE_TEST_SUITE_P(Cases, KeyOrder, testing::ValuesIn(kKeyOrderCases),
                         [](const auto& info) { return std::string(info.param.name); });

class KeyedOrder : public xttest::XtTest {};

// The rows put in order through compact keys end exactly as a stable sort with the comparison
// leaves them (ties in their table order), whatever lies after a field's end; the table's own
// sort then keeps that order.
TEST_F(KeyedOrder, RowsEndAsAStableSortWithTheComparisonLeavesThem) {
    std::vector<XT_JOB_LINE> rows;
    for (const KeyOrderCase& c : kKeyOrderCases) {
        // b goes in ahead of a, so every case with sign -1 starts in the wrong order and has to be
        // moved, while a case with sign 0 must keep b first.
        rows.push_back(c.b);
        rows.push_back(c.a);
    }
    XT_JOB_LINE tail = job_row('E', "ACC", "JOB", "1");
    // The name ends at index 3, so the bytes from index 4 on must not count: this row has to tie
    // with the "acc" row added next.
    std::memcpy(tail.jobname + 4, "zzzz", 4);   // bytes after the field's end
    rows.push_back(tail);
    rows.push_back(job_row('E', "acc", "JOB", "1"));
    // Bytes above 0x7F check that the compact keys and the comparison agree on their order and on
    // their case. The literal is split because the hex escape would otherwise take in the
    // following C's as digits.
    rows.push_back(job_row('E', "\xC4" "CC", "JOB", "1"));
    rows.push_back(job_row('E', "\xE4" "cc", "JOB", "1"));
    rows.push_back(job_row('E', "ACC", "JOB", "\xFF"));
    // Stamps each row with its starting position, 0000 to 0022, in a field the comparison does not
    // look at. That makes the order of ties visible; the remainder keeps the text at four digits.
    for (std::size_t i = 0; i < rows.size(); ++i) std::snprintf(rows[i].group_order_id, sizeof rows[i].group_order_id, "%04zu", i % 10000);

    std::vector<XT_JOB_LINE> expected = rows;
    // Strictly less than zero, so equal keys count as ties and stable_sort leaves them as they
    // stood.
    std::stable_sort(expected.begin(), expected.end(), [](const XT_JOB_LINE& a, const XT_JOB_LINE& b) {
        return XT_MAIN_compare_by_job_name_count(&a, &b) < 0;
    });
    table_params jobs = jobs_table();
    for (const XT_JOB_LINE& r : rows) ASSERT_EQ(BE_TABLE_add_line_to_table(&jobs, &r, &error), 0);
    // Called directly rather than through XT_MERGE_proc, which would drop the duplicate keys whose
    // order is being checked.
    XT_MERGE_order_by_keys(&jobs);
    const auto ids = [](const std::vector<XT_JOB_LINE>& v) {
        std::vector<std::string> out;
        for (const XT_JOB_LINE& r : v) out.emplace_back(r.group_order_id);
        return out;
    };
    EXPECT_EQ(ids(sapmodtest::job_rows_of(jobs)), ids(expected));
    // The ids above were read without checking the back links, so this walk makes sure each node's
    // prev names the node before it and that the head's is null.
    ULVLIST_node* last = nullptr;
    for (ULVLIST_node* n = jobs.table_list.head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, last);
        last = n;
    }
    ASSERT_EQ(BE_TABLE_sort(&jobs, XT_MAIN_compare_by_job_name_count, &error), 0);
    EXPECT_EQ(ids(sapmodtest::job_rows_of(jobs)), ids(expected));
    BE_TABLE_delete_table(&jobs, &error);
}

class MergeTrace : public xttest::XtTest {};

TEST_F(MergeTrace, EveryNeighbourPairIsTracedWithItsAnswer) {
    table_params jobs = jobs_table();
    // Three rows make two neighbour pairs: J with J answers YES, and J with K answers NO. Both
    // trace lines name J, the earlier row of the pair.
    for (const XT_JOB_LINE& r : {job_row('E', "A1", "J", "00000001"), job_row('I', "A1", "J", "00000001"),
                                 job_row('E', "A1", "K", "00000002")}) {
        ASSERT_EQ(BE_TABLE_add_line_to_table(&jobs, &r, &error), 0);
    }
    const XT_PRIORITIES p = priorities("IE", "");
    EXPECT_EQ(XT_MERGE_proc(&jobs, &p, &error), 0) << error.text;
    EXPECT_TRUE(tap.contains("Jobname [J] and Jobcount [00000001] duplicated: YES"));
    EXPECT_TRUE(tap.contains("Jobname [J] and Jobcount [00000001] duplicated: NO"));
    BE_TABLE_delete_table(&jobs, &error);
}

TEST_F(MergeTrace, PiecesMakeOneLineOfAnyLength) {
    // The check looks for all 3000 characters with both brackets, so a line cut anywhere would
    // fail it.
    const std::string long_piece(3000, 'p');
    OS_DIAG_trace_pieces(4, {"a [", "b", "] c"});
    OS_DIAG_trace_pieces(4, {"<", long_piece, ">"});
    // Level 7 is above what the tap records here, while the level 4 lines are kept.
    OS_DIAG_trace_pieces(7, {"never"});
    EXPECT_TRUE(tap.contains("a [b] c"));
    EXPECT_TRUE(tap.contains("<" + long_piece + ">"));
    EXPECT_FALSE(tap.contains("never"));
}

class MergeFailure : public xttest::XtTest {};

TEST_F(MergeFailure, AMarkTheKeptRowAlreadyCarriesFailsTheMerge) {
    table_params jobs = jobs_table();
    XT_JOB_LINE winner = job_row('I', "A1", "J", "1");
    // The winner is intercepted but already bears the extract mark. Add flag "E" makes the merge
    // try to set that mark again from the loser, which is refused with return code 1 and type 2
    // named in the trace.
    std::strcpy(winner.is_extract, "Y");
    const XT_JOB_LINE loser = job_row('E', "A1", "J", "1");
    BE_TABLE_add_line_to_table(&jobs, &winner, &error);
    BE_TABLE_add_line_to_table(&jobs, &loser, &error);
    const XT_PRIORITIES p = priorities("IE", "E");
    EXPECT_EQ(XT_MERGE_proc(&jobs, &p, &error), 1);
    EXPECT_TRUE(tap.contains("job allready set to type 2"));
    BE_TABLE_delete_table(&jobs, &error);
}

TEST_F(MergeFailure, ATypeWithoutPriorityFailsTheMerge) {
    table_params jobs = jobs_table();
    const XT_JOB_LINE a = job_row('I', "A1", "J", "1");
    const XT_JOB_LINE b = job_row('E', "A1", "J", "1");
    BE_TABLE_add_line_to_table(&jobs, &a, &error);
    BE_TABLE_add_line_to_table(&jobs, &b, &error);
    // Only type 1 gets a rank, so the extracted row of the pair has none and the merge cannot
    // choose between the two.
    const XT_PRIORITIES p = priorities("I", "");
    EXPECT_EQ(XT_MERGE_proc(&jobs, &p, &error), 1);
    // A merge that fails this way must leave both rows in the table.
    EXPECT_EQ(sapmodtest::job_rows_of(jobs).size(), 2u);
    BE_TABLE_delete_table(&jobs, &error);
}

}  // namespace
