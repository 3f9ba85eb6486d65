// Line tables of the extractor service. The rows are the nodes of table_list, each owning a
// copy of table_struct_size bytes; p_qrnxt walks the same nodes in place.
#include "extract/be_table.h"

#include <cstdlib>
#include <cstring>

#include "common/be_common.h"
#include "common/be_trace.h"

namespace {

// The node stored at address line, or none.
ULVLIST_node* node_of(const ULVLIST_handle_typ& list, const void* line) {
    // Rows are told apart by address, so two rows with equal bytes are still different rows. The
    // walk uses its own pointer and leaves list.current alone.
    for (ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
        if (n->data == line) return n;
    }
    return nullptr;
}

int walk_count(const ULVLIST_handle_typ& list) {
    // The copy shares the table's nodes and only has a cursor of its own. It may be walked but not
    // cleared, since clearing it would take the rows away from the table.
    ULVLIST_handle_typ copy = list;
    ULVLIST_reset(&copy);
    void* data = nullptr;
    std::uint32_t len = 0;
    int count = 0;
    while (ULVLIST_next_ptr(&copy, &data, &len) == 1) ++count;
    return count;
}

// Merges the runs from[lo, mid) and from[mid, hi) into to[lo, hi): the right-hand row goes
// first only when compare(left, right) > 0, so equal rows keep their order. Every index stays
// within its run whatever the comparator answers.
void merge_runs(ULVLIST_node** from, ULVLIST_node** to, std::size_t lo, std::size_t mid, std::size_t hi,
                BE_TABLE_compare_fn compare) {
    std::size_t i = lo;
    std::size_t j = mid;
    std::size_t k = lo;
    // With keys 1, 3 in the left run and 2, 3 in the right, this writes 1, 2, then the left 3, and
    // stops with the left run used up; the loops below then add the right 3. At most one of them
    // has rows left to copy.
    while (i < mid && j < hi) {
        if (compare(from[i]->data, from[j]->data) > 0)
            to[k++] = from[j++];
        else
            to[k++] = from[i++];
    }
    while (i < mid) to[k++] = from[i++];
    while (j < hi) to[k++] = from[j++];
}

}  // namespace

extern "C" KESTRIO_EXPORT int BE_TABLE_create_table(table_params* table, ULVError* err) {
    // A refusal ends the call with 1 before the table is looked at, so a null table gets its 0
    // only past this check.
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_TRACE(4, "table parameters pointer is NULL");
        return 0;
    }
    // The precision of 20 matches the width of table_desc, so a name that fills the field without
    // a closing NUL is not read past its end. Size and name are read here, so the caller must have
    // set both before the call.
    BE_TRACE(4, "table <%.20s> of rows of %d bytes", table->table_desc, table->table_struct_size);
    ULVLIST_init(&table->table_list);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_add_line_to_table(table_params* table, const void* line, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "table parameters pointer is NULL");
        return 1;
    }
    if (line == nullptr) {
        BE_COMMON_UpdateError(err, 1, "pointer of line to add is NULL");
        return 1;
    }
    if (table->table_struct_size < 1 ||
        ULVLIST_append(&table->table_list, line, table->table_struct_size) != 1) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_add_line_to_table::line of %d bytes could not be stored in table <%.20s>",
                              table->table_struct_size, table->table_desc);
        return 1;
    }
    BE_TRACE(5, "line added to table <%.20s>", table->table_desc);
    return 0;
}

extern "C" int BE_TABLE_add_line_after(table_params* table, ULVLIST_node** tail, const void* line, ULVError* err) {
    if (table == nullptr || tail == nullptr) {
        BE_COMMON_UpdateError(err, 1, "table parameters pointer is NULL");
        return 1;
    }
    if (line == nullptr) {
        BE_COMMON_UpdateError(err, 1, "pointer of line to add is NULL");
        return 1;
    }
    ULVLIST_node* last = *tail;
    // Only the first call of a run pays for this walk. With three rows and a null *tail it stops
    // at the third; later calls start from the node stored in *tail. In an empty table last stays
    // null, and after the insert the new row is picked up from head.
    if (last == nullptr) {
        last = table->table_list.head;
        while (last != nullptr && last->next != nullptr) last = last->next;
    }
    // The size is tested before the cast because a negative int32 would become a huge unsigned
    // length: -1 would turn into 4294967295.
    if (table->table_struct_size < 1 ||
        ULV_list_insert_ptr(&table->table_list, last, line, static_cast<std::uint32_t>(table->table_struct_size)) != 1) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_add_line_to_table::line of %d bytes could not be stored in table <%.20s>",
                              table->table_struct_size, table->table_desc);
        // *tail has not been moved yet, so it still holds what the caller passed in.
        return 1;
    }
    *tail = last == nullptr ? table->table_list.head : last->next;
    BE_TRACE(5, "line added to table <%.20s>", table->table_desc);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_get_line_count(table_params* table, int* count, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "JCO table handle is NULL.");
        return 1;
    }
    if (count == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_get_line_count::count pointer is NULL");
        return 1;
    }
    *count = walk_count(table->table_list);
    BE_TRACE(5, "table <%.20s> holds %d lines", table->table_desc, *count);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_find_line(table_params* table, const void* key, BE_TABLE_compare_fn compare,
                                                 int base_index, void** line, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_find_line::Table pointer NULL");
        return 1;
    }
    if (key == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_find_line::key_ptr is NULL");
        return 1;
    }
    if (compare == nullptr || line == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_find_line::compare function or line pointer is NULL");
        return 1;
    }
    BE_TRACE(5, "table <%.20s>, base index %d", table->table_desc, base_index);
    // The search begins at the first row wherever an earlier walk had stopped. Callers in the
    // middle of a walk of the same table lose their place.
    ULVLIST_reset(&table->table_list);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&table->table_list, &data, &len) == 1) {
        // The key is the first argument and the row the second, so a comparator may treat them as
        // different types. Any nonzero answer, of either sign, just moves on to the next row.
        if (compare(key, data) == 0) {
            *line = data;
            return 0;
        }
    }
    // *line is not written on this path, so the caller must test the result before using it.
    return 3;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_delete_line_by_line_ptr(table_params* table, const void* line, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_TRACE(4, "table parameters pointer is NULL");
        return 0;
    }
    // A caller walking the table leaves its cursor on the line or just before it: such a line is
    // known to be in the table without a walk of it.
    ULVLIST_node* hint = table->table_list.current;
    ULVLIST_node* known = nullptr;
    // With the cursor on row 4, deleting row 4 or row 5 needs no search, while deleting row 3 goes
    // through node_of. A null line skips the hint and ends in the error below.
    if (line != nullptr && hint != nullptr) {
        if (hint->data == line) {
            known = hint;
        } else if (hint->next != nullptr && hint->next->data == line) {
            known = hint->next;
        }
    }
    // The hint had to be read before this reset, which moves the cursor. The reset also happens
    // when the line is not found, so a walk in progress does not keep its place after a result of
    // 1.
    ULVLIST_reset(&table->table_list);
    if (known != nullptr) {
        ULV_list_delete_known(&table->table_list, known);
        BE_TRACE(5, "line deleted from table <%.20s>", table->table_desc);
        return 0;
    }
    ULVLIST_node* node = line != nullptr ? node_of(table->table_list, line) : nullptr;
    if (node == nullptr || ULV_list_delete_ptr(&table->table_list, node) != 1) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_delete_line_by_line_ptr::\nLine to be deleted was NOT found in table.");
        return 1;
    }
    BE_TRACE(5, "line deleted from table <%.20s>", table->table_desc);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_sort(table_params* table, BE_TABLE_compare_fn compare, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_sort::Table pointer NULL");
        return 1;
    }
    int count = 0;
    if (BE_TABLE_get_line_count(table, &count, err) != 0) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_sort::BE_TABLE_get_line_count failed");
        return 1;
    }
    // The empty table is tested before the comparator, so an empty table with a null compare
    // answers 3, not 1. Past this point n is at least 1, which the use of from[0] at the end
    // relies on.
    if (count == 0) {
        BE_COMMON_UpdateError(err, 3, "BE_TABLE_sort::no table lines in table");
        return 3;
    }
    if (compare == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_sort::compare function is NULL");
        return 1;
    }
    const std::size_t n = static_cast<std::size_t>(count);
    // Only node pointers are sorted, never row bytes. Both arrays are obtained before any link
    // changes, so a failed allocation leaves the list as it was.
    auto** nodes = static_cast<ULVLIST_node**>(std::calloc(n, sizeof(ULVLIST_node*)));
    if (nodes == nullptr) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_sort::tmp_table_array_ptr Allocation failed !!!");
        return 1;
    }
    auto** spare = static_cast<ULVLIST_node**>(std::calloc(n, sizeof(ULVLIST_node*)));
    if (spare == nullptr) {
        std::free(nodes);
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_sort::tmp_ptr Allocation failed !!!");
        return 1;
    }
    std::size_t i = 0;
    for (ULVLIST_node* node = table->table_list.head; node != nullptr && i < n; node = node->next) nodes[i++] = node;

    // Rows already in order (a caller may have ordered them by cheaper means) are left as they
    // are: one pass of neighbouring compares instead of the merges.
    // The rows lie scattered over the table's memory: the start of the rows a few places ahead,
    // where keys are kept, is asked for while the pass compares.
    constexpr std::size_t kAhead = 8;
    // The second prefetch reaches 64 bytes into the row, so it is made only for rows longer than
    // that. In an 801-byte XT_JOB_LINE offset 64 is where jobcount starts.
    const bool long_rows = table->table_struct_size > 64;
    auto prefetch = [&](std::size_t k) {
        // The look-ahead runs past the array near its end: with 10 rows and sorted at 2 it asks
        // for index 10, which is skipped.
        if (k < n) {
            const char* const row = nodes[k]->data;
            __builtin_prefetch(row);
            if (long_rows) __builtin_prefetch(row + 64);
        }
    };
    for (std::size_t k = 1; k < kAhead; ++k) prefetch(k);
    // Length of the ordered stretch at the front. Keys 5, 7, 6, 8 stop it at 2, because 7 must
    // come after 6; equal neighbours count as ordered. A single row gives 1, equal to n, without a
    // compare.
    std::size_t sorted = 1;
    while (sorted < n && (prefetch(sorted + kAhead), compare(nodes[sorted - 1]->data, nodes[sorted]->data) <= 0)) {
        ++sorted;
    }

    // Bottom-up: runs of width 1, 2, 4, ... merged back and forth between the two arrays.
    ULVLIST_node** from = nodes;
    ULVLIST_node** to = spare;
    // Ordered rows start with width n, so no pass runs and from stays on nodes. Otherwise merging
    // starts at width 1 for the whole array: 5 rows take passes of width 1, 2 and 4.
    for (std::size_t width = sorted < n ? 1 : n; width < n; width *= 2) {
        for (std::size_t lo = 0; lo < n; lo += 2 * width) {
            // Both ends are clamped to n. With 5 rows and width 2, the second round has lo 4, mid
            // 5 and hi 5: the right run is empty and the last row is simply copied, which it must
            // be because the arrays change places afterwards.
            const std::size_t mid = lo + width < n ? lo + width : n;
            const std::size_t hi = mid + width < n ? mid + width : n;
            merge_runs(from, to, lo, mid, hi, compare);
        }
        ULVLIST_node** t = from;
        from = to;
        to = t;
    }

    // Relink the nodes in their new order; the rows stay where they are.
    for (std::size_t k = 0; k < n; ++k) {
        // Until here the list still has its old order; both directions are rewritten, with null at
        // the two ends.
        from[k]->prev = k > 0 ? from[k - 1] : nullptr;
        from[k]->next = k + 1 < n ? from[k + 1] : nullptr;
    }
    table->table_list.head = from[0];
    // BE_TABLE_delete_line_by_line_ptr takes its hint from the cursor; with none it falls back to
    // node_of.
    table->table_list.current = nullptr;
    table->table_list.count = count;
    std::free(nodes);
    std::free(spare);
    BE_TRACE(5, "table <%.20s>: %d lines sorted", table->table_desc, count);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_clear_table(table_params* table, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_TRACE(4, "table parameters pointer is NULL");
        return 0;
    }
    // Memory that a row merely points to is not followed. The autoedits list of an XT_EVENT_LINE
    // has to be released before its row goes.
    ULVLIST_clear(&table->table_list);
    BE_TRACE(5, "table <%.20s> cleared", table->table_desc);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_TABLE_delete_table(table_params* table, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    if (table == nullptr) {
        BE_COMMON_UpdateError(err, 1, "JCO table handle is NULL.");
        return 1;
    }
    ULVLIST_clear(&table->table_list);
    BE_TRACE(5, "table <%.20s> deleted", table->table_desc);
    return 0;
}

extern "C" int BE_TABLE_swap(void* a, void* b, void* scratch, int length, ULVError* err) {
    if (a == nullptr || b == nullptr || scratch == nullptr || length < 1) {
        BE_COMMON_UpdateError(err, 1, "BE_TABLE_swap::function parameters not valid");
        return 1;
    }
    const auto size = static_cast<std::size_t>(length);
    // The contents change places while the addresses stay, unlike BE_TABLE_sort, which moves
    // nodes. A pointer held inside a row travels with its bytes. The areas must not overlap, and
    // scratch needs length bytes.
    std::memcpy(scratch, a, size);
    std::memcpy(a, b, size);
    std::memcpy(b, scratch, size);
    return 0;
}
