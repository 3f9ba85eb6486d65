// Line tables and the rows they carry: the shared row layouts, the table operations with the
// cursor rules p_qrnxt relies on, and the stable sort.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "extract/be_table.h"

namespace {

// ---- Layout -----------------------------------------------------------------------------------

// Fills one field through the header and finds exactly its bytes set in the raw record.
template <typename Record, typename Field>
void expect_field_at(const char* name, Field Record::*member, std::size_t offset, std::size_t width) {
    // The record is zeroed and only the one field is filled, so a field that starts early, starts
    // late or has another width leaves some byte different from what the loop expects.
    Record record;
    std::memset(&record, 0, sizeof record);
    Field& field = record.*member;
    std::memset(static_cast<void*>(&field), 0xA5, sizeof field);
    const auto* bytes = reinterpret_cast<const unsigned char*>(&record);
    // Bytes outside the field are checked too. For offset 64 and width 9, bytes 64 to 72 must hold
    // 0xA5 and all others must be 0.
    for (std::size_t i = 0; i < sizeof record; ++i) {
        const bool inside = i >= offset && i < offset + width;
        // A failed ASSERT returns from this helper only, so one bad field reports its first wrong
        // byte and the calling test goes on to the next field.
        ASSERT_EQ(bytes[i], inside ? 0xA5 : 0) << name << " byte " << i;
    }
}

// The fields lie end to end without gaps: each offset is the previous offset plus the previous
// width, up to 792 + 9 = 801. Inserting or widening a field shifts all that follow, and every
// later entry has to change with it.
TEST(XtRecordLayout, JobRowFieldsSitAtTheirOffsets) {
    EXPECT_EQ(sizeof(XT_JOB_LINE), 801u);
#define JOB_FIELD(f, offset, width) expect_field_at(#f, &XT_JOB_LINE::f, offset, width)
    JOB_FIELD(account, 0, 31);
    JOB_FIELD(jobname, 31, 33);
    JOB_FIELD(jobcount, 64, 9);
    JOB_FIELD(qrn_jobname, 73, 65);
    JOB_FIELD(qrn_schedtab, 138, 65);
    JOB_FIELD(user_exit, 203, 520);
    JOB_FIELD(group_order_id, 723, 13);
    JOB_FIELD(use_parent_group_id, 736, 2);
    JOB_FIELD(is_extract, 738, 2);
    JOB_FIELD(is_child, 740, 2);
    JOB_FIELD(is_intercept, 742, 2);
    JOB_FIELD(job_type, 744, 2);
    JOB_FIELD(job_priority, 746, 2);
    JOB_FIELD(child_par_nam, 748, 33);
    JOB_FIELD(child_par_id, 781, 9);
    JOB_FIELD(release_child, 790, 2);
    JOB_FIELD(parent_odate, 792, 9);
#undef JOB_FIELD
}

// Here too each field starts where the one before ends, up to 636 + 4 = 640. The 7 bytes of
// padding after offset 337 are a named field, which puts the 8-byte autoedits at 344, a multiple
// of 8.
TEST(XtRecordLayout, EventRowFieldsSitAtTheirOffsets) {
    EXPECT_EQ(sizeof(XT_EVENT_LINE), 640u);
#define EVENT_FIELD(f, offset, width) expect_field_at(#f, &XT_EVENT_LINE::f, offset, width)
    EVENT_FIELD(account, 0, 31);
    EVENT_FIELD(qrn_jobname, 31, 65);
    EVENT_FIELD(qrn_schedtab, 96, 65);
    EVENT_FIELD(group_order_id, 161, 13);
    EVENT_FIELD(qrn_order_date, 174, 9);
    EVENT_FIELD(event_id, 183, 33);
    EVENT_FIELD(event_param, 216, 65);
    EVENT_FIELD(event_server_name, 281, 41);
    EVENT_FIELD(event_timestamp, 322, 15);
    EVENT_FIELD(padding, 337, 7);
    EVENT_FIELD(autoedits, 344, 8);
    EVENT_FIELD(qrn_cond_name, 352, 256);
    EVENT_FIELD(qrn_cond_date, 608, 5);
    EVENT_FIELD(qrn_cond_action, 613, 13);
    EVENT_FIELD(action_type, 626, 6);
    EVENT_FIELD(submitted, 632, 4);
    EVENT_FIELD(submit_failures, 636, 4);
#undef EVENT_FIELD
    EXPECT_EQ(sizeof(table_params), 48u);
}

// ---- Table operations -------------------------------------------------------------------------

// Rows of 12 bytes: a name and a sort key.
struct Row {
    // Room for seven characters and the terminator. Names are copied in with strcpy, so a longer
    // one would run into the key.
    char name[8];
    std::int32_t key;
};

// Subtraction gives the sign the sort needs, with 0 for equal keys. It cannot overflow with the
// small keys used here, but keys of opposite sign near the int limits would.
int by_key(const void* a, const void* b) {
    return static_cast<const Row*>(a)->key - static_cast<const Row*>(b)->key;
}
// The two arguments differ in kind: the searched name comes first, the row second. As with strcmp,
// 0 means a match.
int name_is(const void* key, const void* row) {
    return std::strcmp(static_cast<const char*>(key), static_cast<const Row*>(row)->name);
}

// One table for the length of a test, created and deleted with the object. Its members are public
// because the cases work on the raw handle and the list cursor directly, and most operations write
// their message into the shared err.
class Table {
public:
    Table() {
        params.table_struct_size = sizeof(Row);
        std::strcpy(params.table_desc, "TEST_TABLE");
        BE_TABLE_create_table(&params, &err);
    }
    // This also runs after a case that has already deleted or cleared its table, so deleting has
    // to work on a handle with no rows left.
    ~Table() { BE_TABLE_delete_table(&params, &err); }

    // The row is a local of this call, so what next() and names() read later is the table's own
    // copy. Row{} zeroes the bytes after the name, and a failed ASSERT leaves only add(), not the
    // calling case.
    void add(const char* name, int key = 0) {
        Row row{};
        std::strcpy(row.name, name);
        row.key = key;
        ASSERT_EQ(BE_TABLE_add_line_to_table(&params, &row, &err), 0);
    }
    // The next row of a walk in place, as p_qrnxt walks; null at the end.
    Row* next() {
        void* data = nullptr;
        std::uint32_t len = 0;
        // Each call moves the table's cursor on by one row. With an empty cursor, as after
        // ULVLIST_reset, it gives the first row.
        return ULVLIST_next_ptr(&params.table_list, &data, &len) == 1 ? static_cast<Row*>(data) : nullptr;
    }
    // The names in list order, walked on a copy of the handle.
    std::string names() const {
        std::string out;
        // Following the links from head leaves the cursor where it is, so a case may call this in
        // the middle of a walk.
        for (ULVLIST_node* n = params.table_list.head; n != nullptr; n = n->next)
            out += (out.empty() ? "" : ",") + std::string(reinterpret_cast<Row*>(n->data)->name);
        return out;
    }
    int count() {
        // Starting from -1 makes a call that never writes the count show up as -1 instead of
        // passing for an empty table.
        int n = -1;
        EXPECT_EQ(BE_TABLE_get_line_count(&params, &n, &err), 0);
        return n;
    }

    table_params params{};
    ULVError err{};
};

// An empty message still leaves the space after the code, so success gives "0 ". Cases that append
// names() directly therefore expect "0 a".
std::string result(int rc, const ULVError& err) { return std::to_string(rc) + " " + err.text; }

// The row the table's cursor stands on after a delete: the one before the deleted row.
std::string cursor_name(const Table& t) {
    const ULVLIST_node* at = t.params.table_list.current;
    return at == nullptr ? "none" : reinterpret_cast<const Row*>(at->data)->name;
}

// Each case puts everything it observes into one string, which is compared with expected as a
// whole.
struct TableCase {
    const char* name;
    std::function<std::string(Table&)> run;
    const char* expected;
};

class TableOps : public ::testing::TestWithParam<TableCase> {};

TEST_P(TableOps, Answers) {
    Table table;
    EXPECT_EQ(GetParam().run(table), GetParam().expected);
}

// Walks the table, deleting the row named victim when the walk reaches it; gives the rows the
// walk saw and those left.
std::string delete_during_walk(Table& t, const char* victim) {
    for (const char* n : {"a", "b", "c"}) t.add(n);
    std::string seen;
    ULVLIST_reset(&t.params.table_list);
    // Going on after a delete works because the cursor steps back to the row before the deleted
    // one. With victim b it returns to a, and the next call gives c. With victim a it becomes
    // empty, and the next call gives the new first row, b.
    while (Row* row = t.next()) {
        // The name is taken before the delete, as the row must not be read once it is gone.
        seen += row->name;
        if (std::strcmp(row->name, victim) == 0 && BE_TABLE_delete_line_by_line_ptr(&t.params, row, &t.err) != 0)
            return "delete failed";
    }
    return seen + " left " + t.names();
}

const TableCase kTableCases[] = {
    {"EmptyTable",
     [](Table& t) {
         void* found = nullptr;
         // Finding and sorting both answer 3 on a table without rows, which sets this apart from
         // the 1 given for null arguments.
         const int find = BE_TABLE_find_line(&t.params, "a", name_is, 0, &found, &t.err);
         const int sort = BE_TABLE_sort(&t.params, by_key, &t.err);
         return std::to_string(t.count()) + " " + std::to_string(find) + " " + result(sort, t.err);
     },
     "0 3 3 BE_TABLE_sort::no table lines in table"},
    {"OneRowSortsToItself",
     [](Table& t) {
         t.add("a", 5);
         const int rc = BE_TABLE_sort(&t.params, by_key, &t.err);
         return result(rc, t.err) + t.names();
     },
     "0 a"},
    {"EqualRowsKeepTheirOrder",
     [](Table& t) {
         // The names run against the order of adding: x2 comes before x1 although both have key 2,
         // so a sort that reordered equal rows would show.
         t.add("x2", 2);
         t.add("e1", 1);
         t.add("x1", 2);
         t.add("e2", 1);
         const int rc = BE_TABLE_sort(&t.params, by_key, &t.err);
         return result(rc, t.err) + t.names();
     },
     "0 e1,e2,x2,x1"},
    {"SortLeavesTheCursorEmpty",
     [](Table& t) {
         t.add("b", 2);
         t.add("a", 1);
         ULVLIST_reset(&t.params.table_list);
         t.next();
         t.next();
         BE_TABLE_sort(&t.params, by_key, &t.err);
         // The cursor stood on the second row before the sort. Afterwards it is empty, so the next
         // step starts at the new first row, a.
         const std::string cursor = t.params.table_list.current == nullptr ? "empty " : "set ";
         return cursor + t.next()->name;
     },
     "empty a"},
    {"DeleteFirstDuringWalk", [](Table& t) { return delete_during_walk(t, "a"); }, "abc left b,c"},
    {"DeleteMiddleDuringWalk", [](Table& t) { return delete_during_walk(t, "b"); }, "abc left a,c"},
    {"DeleteLastEndsTheWalk", [](Table& t) { return delete_during_walk(t, "c"); }, "abc left a,b"},
    {"DeleteTheRowAfterTheCursor",
     [](Table& t) {
         for (const char* n : {"a", "b", "c"}) t.add(n);
         ULVLIST_reset(&t.params.table_list);
         t.next();
         // The cursor stands on a, which is also the row before b, so it is still on a after the
         // delete.
         void* b = t.params.table_list.head->next->data;
         const int rc = BE_TABLE_delete_line_by_line_ptr(&t.params, b, &t.err);
         return result(rc, t.err) + t.names() + " cursor " + cursor_name(t);
     },
     "0 a,c cursor a"},
    {"DeleteARowFarFromTheCursor",
     [](Table& t) {
         for (const char* n : {"a", "b", "c"}) t.add(n);
         ULVLIST_reset(&t.params.table_list);
         t.next();
         // The cursor is on a, two rows before c, yet the delete moves it to b. A walk that
         // deletes a row further on therefore continues from that place and does not see the rows
         // between.
         void* c = t.params.table_list.head->next->next->data;
         const int rc = BE_TABLE_delete_line_by_line_ptr(&t.params, c, &t.err);
         return result(rc, t.err) + t.names() + " cursor " + cursor_name(t);
     },
     "0 a,b cursor b"},
    {"DeleteAnotherTablesRowFailsWhateverTheCursor",
     [](Table& t) {
         t.add("a");
         Table other;
         other.add("a");
         ULVLIST_reset(&t.params.table_list);
         t.next();
         // Both tables hold a row with the same contents, so only a comparison by address can tell
         // that this one belongs elsewhere.
         const int rc = BE_TABLE_delete_line_by_line_ptr(&t.params, other.params.table_list.head->data, &t.err);
         return result(rc, t.err) + " " + t.names() + " " + other.names();
     },
     "1 BE_TABLE_delete_line_by_line_ptr::\nLine to be deleted was NOT found in table. a a"},
    {"DeleteByACopysAddressFails",
     [](Table& t) {
         t.add("a");
         Row copy{};
         std::strcpy(copy.name, "a");
         const int rc = BE_TABLE_delete_line_by_line_ptr(&t.params, &copy, &t.err);
         return result(rc, t.err) + " " + t.names();
     },
     "1 BE_TABLE_delete_line_by_line_ptr::\nLine to be deleted was NOT found in table. a"},
    {"FoundRowIsTheRowItself",
     [](Table& t) {
         t.add("a");
         t.add("b");
         t.add("b");
         void* found = nullptr;
         const int rc = BE_TABLE_find_line(&t.params, "b", name_is, 7, &found, &t.err);
         // Writing through the found pointer changes the list itself, and only the first of the
         // two equal rows becomes B.
         std::strcpy(static_cast<Row*>(found)->name, "B");
         return std::to_string(rc) + " " + t.names();
     },
     "0 a,B,b"},
    {"DeleteThenCountZero",
     [](Table& t) {
         t.add("a");
         t.add("b");
         const int rc = BE_TABLE_delete_table(&t.params, &t.err);
         return std::to_string(rc) + " " + std::to_string(t.count());
     },
     "0 0"},
    {"ClearThenReuse",
     [](Table& t) {
         t.add("a");
         BE_TABLE_clear_table(&t.params, &t.err);
         // The row size stays in the handle after clearing, so rows can be added again without
         // another create call.
         t.add("b");
         return std::to_string(t.count()) + " " + t.names();
     },
     "1 b"},
    {"CountLeavesTheCursor",
     [](Table& t) {
         t.add("a");
         t.add("b");
         ULVLIST_reset(&t.params.table_list);
         t.next();
         // A count that walked with the table's own cursor would move it, and the following step
         // would no longer give b.
         t.count();
         return std::string(t.next()->name);
     },
     "b"},
    {"NullHandles",
     [](Table& t) {
         int count = 0;
         void* found = nullptr;
         Row row{};
         std::string out;
         const auto note = [&](int rc) { out += result(rc, t.err) + "|"; };
         note(BE_TABLE_create_table(nullptr, &t.err));
         note(BE_TABLE_add_line_to_table(nullptr, &row, &t.err));
         note(BE_TABLE_add_line_to_table(&t.params, nullptr, &t.err));
         note(BE_TABLE_get_line_count(nullptr, &count, &t.err));
         note(BE_TABLE_find_line(nullptr, "a", name_is, 0, &found, &t.err));
         note(BE_TABLE_find_line(&t.params, nullptr, name_is, 0, &found, &t.err));
         note(BE_TABLE_sort(nullptr, by_key, &t.err));
         note(BE_TABLE_delete_table(nullptr, &t.err));
         // The last two calls answer 0 for a null handle and leave the message alone, so the text
         // of the previous failure would otherwise appear in their results.
         t.err = ULVError{};
         note(BE_TABLE_delete_line_by_line_ptr(nullptr, &row, &t.err));
         note(BE_TABLE_clear_table(nullptr, &t.err));
         return out;
     },
     "0 |1 table parameters pointer is NULL|1 pointer of line to add is NULL|1 JCO table handle is NULL.|"
     "1 BE_TABLE_find_line::Table pointer NULL|1 BE_TABLE_find_line::key_ptr is NULL|"
     "1 BE_TABLE_sort::Table pointer NULL|1 JCO table handle is NULL.|0 |0 |"},
    {"RowThatCannotBeStored",
     [](Table& t) {
         t.params.table_struct_size = -1;
         Row row{};
         const int rc = BE_TABLE_add_line_to_table(&t.params, &row, &t.err);
         // The real size is put back before the table is used again or deleted.
         t.params.table_struct_size = sizeof(Row);
         return std::to_string(rc) + " " + std::to_string(t.count());
     },
     "1 0"},
    {"SwapChecks",
     [](Table& t) {
         Row a{"a", 1};
         Row b{"b", 2};
         Row scratch{};
         const int rc = BE_TABLE_swap(&a, &b, &scratch, sizeof(Row), &t.err);
         std::string out = std::to_string(rc) + a.name + b.name;
         // The first three calls pass a valid size of 1, so the null pointer alone causes the
         // failure; the fourth has good pointers and a size of 0.
         for (int rc : {BE_TABLE_swap(nullptr, &b, &scratch, 1, &t.err), BE_TABLE_swap(&a, nullptr, &scratch, 1, &t.err),
                        BE_TABLE_swap(&a, &b, nullptr, 1, &t.err), BE_TABLE_swap(&a, &b, &scratch, 0, &t.err)})
             out += " " + std::to_string(rc);
         return out + " " + t.err.text;
     },
     "0ba 1 1 1 1 BE_TABLE_swap::function parameters not valid"},
};

// The case name becomes part of the test name, so it must be unique and made of letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, TableOps, ::testing::ValuesIn(kTableCases),
                         [](const ::testing::TestParamInfo<TableCase>& info) { return info.param.name; });

// ---- Sorting ----------------------------------------------------------------------------------

// The neighbour-swap sort with early exit, pass by pass over a plain array.
std::vector<Row> neighbour_swap_sorted(std::vector<Row> rows, int (*compare)(const void*, const void*)) {
    const std::size_t count = rows.size();
    for (std::size_t pass = 1; pass <= count; ++pass) {
        bool swapped = false;
        // After each pass the largest remaining row has reached its place at the end, so the range
        // shrinks by one. pass never exceeds count, so the unsigned subtraction cannot wrap.
        for (std::size_t i = 1; i <= count - pass; ++i) {
            // Only a strictly greater row is swapped, which keeps equal rows in their order and
            // makes this a reference for a stable sort.
            if (compare(&rows[i - 1], &rows[i]) > 0) {
                std::swap(rows[i - 1], rows[i]);
                swapped = true;
            }
        }
        if (!swapped) break;
    }
    return rows;
}

TEST(TableSort, OrdersAsTheNeighbourSwapWithManyEqualKeys) {
    // The fixed seed gives the same keys on every run, so a failure can be repeated.
    std::mt19937 random(36);
    for (int size : {2, 3, 17, 64, 301}) {
        Table table;
        std::vector<Row> rows;
        for (int i = 0; i < size; ++i) {
            Row row{};
            const std::string name = "r" + std::to_string(i);
            std::strcpy(row.name, name.c_str());
            // Only the keys 1 to 3 occur, so the larger tables are full of ties, while the unique
            // names show the order within each tie.
            row.key = static_cast<int>(random() % 3) + 1;
            rows.push_back(row);
            table.add(row.name, row.key);
        }
        ASSERT_EQ(BE_TABLE_sort(&table.params, by_key, &table.err), 0);
        std::string expected;
        for (const Row& r : neighbour_swap_sorted(rows, by_key)) expected += (expected.empty() ? "" : ",") + std::string(r.name);
        EXPECT_EQ(table.names(), expected) << size << " rows";
        // The links run both ways.
        ULVLIST_node* last = nullptr;
        int forward = 0;
        for (ULVLIST_node* n = table.params.table_list.head; n != nullptr; n = n->next, ++forward) {
            // The first row must have no predecessor, and every other row must point back to the
            // one just visited.
            EXPECT_EQ(n->prev, last);
            last = n;
        }
        EXPECT_EQ(forward, size);
        EXPECT_EQ(table.params.table_list.count, size);
    }
}

std::mt19937 coin(7);
// The cast comes before the subtraction because the generator's result is unsigned: 0 - 1 would
// wrap instead of giving -1. The answers are -1, 0 or 1 and may contradict each other from call to
// call.
int at_random(const void*, const void*) { return static_cast<int>(coin() % 3) - 1; }

TEST(TableSort, ComparatorAnsweringAtRandomKeepsEveryRowOnce) {
    Table table;
    std::multiset<std::string> before;
    for (int i = 0; i < 500; ++i) {
        // Each of the 250 names is used twice, and the multisets compare how often a name occurs,
        // so both a lost and a doubled row are noticed. The order is left open, as no order is
        // right for such a comparator.
        const std::string name = "r" + std::to_string(i % 250);
        table.add(name.c_str(), i);
        before.insert(name);
    }
    for (int round = 0; round < 5; ++round) ASSERT_EQ(BE_TABLE_sort(&table.params, at_random, &table.err), 0);
    std::multiset<std::string> after;
    ULVLIST_reset(&table.params.table_list);
    while (Row* row = table.next()) after.insert(row->name);
    EXPECT_EQ(after, before);
    EXPECT_EQ(table.count(), 500);
}

}  // namespace
