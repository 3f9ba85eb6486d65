// The request operations: one-shot SAP operations of the client and GUI requests (job
// definition, change and deletion, account checks, the event history, the XBP 2.0 check, process
// chain schedules, calendars), the variant copies and changes and the interception criteria
// file. Raising an event is with the event jobs (be_job.h); the white-space trimmer and the
// value and result helpers are common (be_common.h).
//
// Every operation takes the request attributes, a result text of BE_REQUEST_RESULT_SIZE bytes
// that is empty on entry and written only on success (the change by name also keeps its
// warnings), and the error record; it returns 0 or the failing step's code with the record set.
#pragma once

#include <cstddef>

#include "common/be_common.h"
#include "common/be_connection.h"
#include "objects/kestrio.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

inline constexpr int BE_VARIANT_CHANGE_MAX = BE_VARIANT_SLOT_SIZE - 1;   // characters of a change
inline constexpr int BE_VARIANT_CHANGES = BE_VARIANT_SLOTS - 1;          // change attributes 1 .. 999

extern "C" {

// ---- One-shot operations
int BE_REQUEST_define_job(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_modify_job(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_del_job(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_check_account(AttrList* request, char* result, ULVError* err);
int BE_REQUEST_check_account_by_params(AttrList* request, char* result, ULVError* err);
int BE_REQUEST_clean_event_history(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_initXBP2(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_pc_remove_schedule(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_import_calendar_json(AttrList* request, char* result, ULVError* err);

// ---- Console requests: the answer goes to the console of the hosting process; the result text
// stays empty.
// The factory calendars: IDENT and JAHR of each, a line each.
int BE_REQUEST_get_calendar(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
// The jobs held in interception as a table of job count, date, time and name.
int BE_REQUEST_get_itcp(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
// SAPR3-CALENDAR_NAME's year SAPR3-CALENDAR_YEAR as one letter a day: "Y" working, "N" not.
int BE_REQUEST_import_calendar(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
// The variant editor of SAPR3-PROGRAM's selection screen. 0 when the user quits; 1 when the
// screen cannot be read, has more than BE_REQUEST_SEL_ROWS_MAX rows, or the console input ends
// ("End of console input."; a variant saved before stays created).
int BE_REQUEST_create_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
// The spool browser of the job SAPR3-JOBNAME/SAPR3-JOBCOUNT: steps, their spools, pages. 0 when
// the user quits or the console input ends; 1 when a step, job or page read fails.
int BE_REQUEST_get_spool(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);

}  // extern "C"

// ---- The console dialogues' helpers
inline constexpr int BE_REQUEST_LINE_SIZE = 1024;    // a console line and its NUL
inline constexpr int BE_REQUEST_SEL_ROWS_MAX = 999;
inline constexpr int BE_REQUEST_END_OF_INPUT = -1;

// The editor's copy of one selection-screen field.
struct be_request_sel_row {
    char SELNAME[9];
    char KIND[2];     // "S" a select-option, else a single parameter
    char SIGN[2];
    char OPTION[3];
    char LOW[133];
    char HIGH[133];
    char TYPE[2];     // "I" a number, "C" characters, or another SAP type letter
};

// Empties buffer (size bytes) and reads one console line into it without its newline.
// BE_REQUEST_END_OF_INPUT at the end of the input. Without check 0; with it, a line longer than
// max prints "\nError: Length cannot exceed %d characters. Enter Value:" and is read again, and
// the length of the line taken is returned.
int be_request_read_line(char* buffer, int size, int max, int check);
// 1 when the first character is a digit, "+" or "-" and all others are digits; else 2.
int be_request_is_number(const char* text);
// 1 for exactly "E" or "I"; else 2.
int be_request_is_valid_sign(const char* text);
// 1 for exactly one of "EQ", "NE", "GT", "LT", "GE", "LE", "BT", "NB", "CP", "NP"; else 2.
int be_request_is_valid_option(const char* text);
// The dialogue of menu entry m: 1 the variant name (name holds 15 bytes), 2 its description
// (description holds 31 bytes), m >= 3 selection row m - 3. 0, or BE_REQUEST_END_OF_INPUT.
int be_request_edit_selection_row(be_request_sel_row* rows, int m, char* name, char* description);
// Empties the table's rows and appends one PNAME..PHIGH row per selection row; 1, or 2 when a
// key cannot be set.
int be_request_build_variant_rows(const be_request_sel_row* rows, BE_SAPR3_JCO_table* table, int count);

extern "C" {

// ---- Variants
int BE_REQUEST_copy_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
// Appends SAPR3-PROGRAM to the request (so pointers taken into it before become invalid).
int BE_REQUEST_da_copy_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_modify_variant(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_modify_variant_by_name(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
// Place change i ("NAME=value") in slot i (by position) or in the slot of the row whose SELNAME
// is NAME (by name). 0 placed, 1 no "=", 3 no such row (by name without an error text).
int be_request_add_param_2_table(const char* change, char (*slots)[BE_VARIANT_SLOT_SIZE], int index,
                                 ULVLIST_handle_typ* params, ULVError* err);
int be_request_add_param_2_table_by_name(const char* change, char (*slots)[BE_VARIANT_SLOT_SIZE], int index,
                                         ULVLIST_handle_typ* params, ULVError* err);

// ---- The GUI request and the small verbs of the host (connection, action, input, output, error)
// REQUEST: an XML request in TEXT, answered in TEXT; 0 once the answer is written.
KESTRIO_EXPORT ULVRC ULVAPI_REQUEST_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                           ULVError* err);
// SHOUT: no action is supported; always 4.
KESTRIO_EXPORT ULVRC ULVAPI_SHOUT_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                         ULVError* err);
// EVENT: "PARSE" splits EVENT_MSG into ORDERNO and RUNNO; other actions do nothing.
KESTRIO_EXPORT ULVRC ULVAPI_EVENT_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                         ULVError* err);
// 0 stored, 1 otherwise with the lists as they were.
int BE_event_parse(AttrList* in, AttrList* out);

// ---- Interception criteria: SAP's table and the file cm\SAP\data\sap_intercept_criteria_<account>.dat
int BE_REQUEST_replace_criteria_table(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);
int BE_REQUEST_show_criteria_table(Kestrio* kestrio, char* result, ULVError* err);

}  // extern "C"

// The criteria file of an account (Windows form, BE_COMMON_PATH_SIZE bytes). false, with the
// error "Value '%s' is not valid for key '%s'." set, for a name that could leave the directory
// (a path separator, "..", ":" or a control character) or is empty.
bool be_request_criteria_path(const char* account, char* path, std::size_t size, ULVError* err);

// Test seam of the criteria file writer: the n-th line written (from 1) fails; 0 none.
void be_request_criteria_fail_write(int n);
