// Line tables: fixed-size rows behind a table_params handle, shared byte for byte with
// p_qrnxt, which walks the rows in place. Rows are allocated and freed only here.
#pragma once

#include "extract/be_xt_records.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"

extern "C" {

// Gives 0 when key fits row (find), or a value above 0 when row a must come after row b (sort).
typedef int (*BE_TABLE_compare_fn)(const void* a, const void* b);

// Every operation answers 0 for success and writes its failure text into err.

// Empties table_list; always 0 (a null table is a no-op).
KESTRIO_EXPORT int BE_TABLE_create_table(table_params* table, ULVError* err);
// Appends a copy of table_struct_size bytes from line; 1 for a null table or line, or when the
// copy cannot be stored (nothing is added).
KESTRIO_EXPORT int BE_TABLE_add_line_to_table(table_params* table, const void* line, ULVError* err);
// As BE_TABLE_add_line_to_table, for a run of appends by one writer: *tail is the last row's
// node (null: looked up once here) and is moved to the new row, so the run stays linear. Only
// while nothing else changes the table.
int BE_TABLE_add_line_after(table_params* table, ULVLIST_node** tail, const void* line, ULVError* err);
// Number of rows, walked on a copy of the handle (the table's cursor stays where it is).
KESTRIO_EXPORT int BE_TABLE_get_line_count(table_params* table, int* count, ULVError* err);
// The first row for which compare(key, row) gives 0, in place; 3 when there is none (err
// untouched). base_index is only traced. The table's cursor is moved.
KESTRIO_EXPORT int BE_TABLE_find_line(table_params* table, const void* key, BE_TABLE_compare_fn compare,
                                      int base_index, void** line, ULVError* err);
// Deletes the row stored at that address (identity, not contents); the cursor is left on the
// row before it, so a walk in progress goes on with the row that followed. 1 when no row is
// stored there; a null table answers 0.
KESTRIO_EXPORT int BE_TABLE_delete_line_by_line_ptr(table_params* table, const void* line, ULVError* err);
// Stable sort by compare; the rows keep their storage and are relinked, the cursor is empty
// afterwards. 3 for an empty table. Nothing changes when it fails.
KESTRIO_EXPORT int BE_TABLE_sort(table_params* table, BE_TABLE_compare_fn compare, ULVError* err);
// Frees every row; always 0.
KESTRIO_EXPORT int BE_TABLE_clear_table(table_params* table, ULVError* err);
// Frees every row (the handle stays the caller's); 1 for a null table.
KESTRIO_EXPORT int BE_TABLE_delete_table(table_params* table, ULVError* err);

// Exchanges two rows of length bytes through scratch; 1 when a pointer is null or length < 1.
int BE_TABLE_swap(void* a, void* b, void* scratch, int length, ULVError* err);

}  // extern "C"
