// The storage of reply tables: the rows a reply is read into, with their field lists, are
// carved from a few large blocks that belong to the table (BE_SAPR3_JCO_table::pool), so a
// reply of 100,000 rows costs a handful of allocations instead of a dozen per row, and
// BE_COMMON_JCO_table_delete gives the blocks back at once. The row and field lists keep the
// list layout, so every reader walks them as before; only their release differs.
//
// Rules for the rows of a pooled table: read them, and link further rows or fields (those come
// from the heap and are freed by the table delete), but never free or replace a pooled row or
// field by itself, and never keep one after the table is deleted: rows that must outlive the
// table are taken with BE_COMMON_JCO_table_take_rows (a heap copy).
#pragma once

#include <cstdint>

#include "common/be_common.h"

// The table's pool, made on first use; nullptr when memory runs out.
BE_table_pool* BE_table_pool_of(BE_SAPR3_JCO_table* table);

// Sets key to value in a field list whose fields live in the pool, exactly as
// GM_PARAM_list_set would (the key cut to 63 characters, the value to 4,095; a field already
// there is replaced in its place; the list's cursor ends where that call leaves it). false
// when memory runs out (the list unchanged).
bool BE_table_pool_set(BE_table_pool* pool, ULVLIST_handle_typ* fields, const char* key, const char* value);

// Links a row (a copy of the field list's handle) after *last, or as the head of the table's
// rows when *last is none, and moves *last to it: rows are added without a walk of the table.
// false when memory runs out (the table unchanged).
bool BE_table_pool_add_row(BE_table_pool* pool, BE_SAPR3_JCO_table* table, ULVLIST_node** last,
                           const ULVLIST_handle_typ* fields);

// Frees the rows and fields that came from the heap, then the pool's blocks; the table is left
// empty and without a pool. The table delete calls it for a pooled table.
void BE_table_pool_release(BE_SAPR3_JCO_table* table);
