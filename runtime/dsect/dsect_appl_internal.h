// Steps shared by the readers of several record kinds.
#pragma once

#include <cstddef>

#include "runtime/dsect/dsect_list.h"
#include "runtime/dsect/dsect_one.h"

namespace dsect_appl {

// Measures exactly n packed records at pos, each wholly before end; 2 when fewer fit.
int measure_records(const char* pos, const char* end, unsigned n, int* size);

// Takes n nested records at *pos (bounded by end) into list; 2 when fewer than n are there.
int take_records(const char* version, const char** pos, const char* end, DSECT_LIST* list, unsigned n);

// Reads each record of list and appends to d the first variable of each SETVAR record whose
// name begins with "%%"; records of other kinds add nothing. 1, or the result of a record that
// cannot be read.
int merge_setvars(DSECT* d, DSECT_LIST* list);

// Reads each record of list and appends to d, as DF_VAR4, the value of DSECT_VARIABLE_VALUE
// under the name in DSECT_VARIABLE_NAME of each record that has both. 1, or the result of a
// record that cannot be read.
int merge_general_params(DSECT* d, DSECT_LIST* list);

// Traces the record at debug level 6 (private values hidden).
void trace_record(const DSECT* d);

// The value of the variable, or "" when the record has none.
const char* value_of(DSECT* d, const char* name);

}  // namespace dsect_appl
