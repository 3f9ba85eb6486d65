// Job-end post-processing: what the tracker adds to the record of a job that ended (statistics,
// ON statements, capture definitions) before its job-ended message is built.
// Sources: ag_watch_post.cpp (the statistics and the clean-up), ag_watch_post_onstmt.cpp (ON
// statements matched on the job's output), ag_watch_post_capture.cpp (values captured from it).
//
// The ON-statement and capture-definition files are ONSTMT\<name> and CAPDEF\<name>, <name> as
// the job's status file name; both hold the order's packed records in the framed message-file
// format the submit writes.
#pragma once

#include <string>
#include <vector>

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_file.h"

// connection: the job's connection; job, sysout: the module's JOB and SYSOUT operations;
// params: the job's parameter list (the message is built from it); name: the status file name;
// track_out: the TRACK out attributes. 2 when the in attributes cannot be prepared, else the
// result of the last step (callers do not use it).
int AG_watch_post_process(BeConnection* connection, ObjectMethods* job, ObjectMethods* sysout,
                          ULVLIST_handle_typ* params, const char* name, AttrList* track_out);

// Marks the job failed with the error's text (EXITSTATUS "N", EXITMSG); 1.
int AG_WATCH_capture_def_set_job_failed(ULVLIST_handle_typ* params, const ULVError* err);

// ---- ON statements -----------------------------------------------------------------------------

inline constexpr int AG_ONSTMT_PARSE_INFO_SIZE = 256;
inline constexpr int AG_ONSTMT_DEFAULT_LINE_SIZE = 200;
inline constexpr int AG_ONSTMT_MATCH_SIZE = 1024;   // the match string the post-processing passes

// Where one statement/code pair of the output lies, and where the patterns matched in it.
struct OnStmtLocator {
    int max_line_size;
    int stmt_from_line;
    int stmt_to_line;
    int stmt_match_from_line;
    int stmt_match_to_line;
    int stmt_match_from_pos;
    int stmt_match_to_pos;
    int code_from_line;
    int code_to_line;
    int code_match_from_line;
    int code_match_to_line;
    int code_match_from_pos;
    int code_match_to_pos;
    char stmt_parse_info[AG_ONSTMT_PARSE_INFO_SIZE];
    char code_parse_info[AG_ONSTMT_PARSE_INFO_SIZE];
};

// One ON-statement record of a job still waiting for a match. complete 0: a field was missing.
struct AgOnStmt {
    int complete = 0;
    int number = 0;           // DSECT_ON_NUMBER
    std::string stmt;         // ONSTMT, whole
    std::string code;         // ONCODE, whole
    // The patterns as matched (upper-cased, wildcards added), made for the flags in prepared_for.
    std::string stmt_ready;
    std::string code_ready;
    int prepared_for = -1;
};

// The ON statements of a job still waiting for a match, in file order.
using AgOnStmtList = std::vector<AgOnStmt>;

// The entry of one unpacked ON-statement record.
AgOnStmt AG_watch_onstmt_from_record(DSECT* record);

// Evaluates the ON statements of the job named by ORDERNO and RUNNO of attrs (JOBNAME optional)
// on its output; match holds one character per ON statement and a terminator. The lookup's
// result when ORDERNO or RUNNO is missing, 48 when the job has no ON-statement file, 1 when
// evaluated, else the failing step's result.
int AG_WATCH_onstmt(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, char* match);
// 1 when the job's ON-statement file exists, else 0.
int AG_WATCH_is_onstmt(const char* orderno, const char* runno);
// Reads the output pair by pair and matches; 1 when it was read to its end and closed, else 2.
int AG_watch_handle_onstmt(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, AgOnStmtList* list,
                           char* match);
// Matches one output pair against the remaining records; matched records leave the list and add
// their locator to locators. stmt and code are upper-cased in place when case_sensitive is 0.
// 1, or 2 when a record lacks a field (the matching then ends).
int AG_watch_onstmt_match(AgOnStmtList* list, char* stmt, char* code, char* match, int match_len, int case_sensitive,
                          OnStmtLocator* locator, ULVLIST_handle_typ* locators);
// Maps the match positions through the parse infos; 1.
int AG_watch_onstmt_calculate_locators(OnStmtLocator* locator);

// ---- Capture definitions -----------------------------------------------------------------------

inline constexpr int AG_CAPTURE_VALUE_MAX = 4000;      // characters of a captured value
inline constexpr int AG_CAPTURE_LINE_MAX = 31999;      // characters of an output line searched
inline constexpr int AG_CAPTURE_NAME_MAX = 255;        // characters of a variable name
inline constexpr int AG_CAPTURE_NO_CONNECTION_READ = 1999;

// One capture definition while the output is searched.
struct CaptureDefEntry {
    std::string search;       // SEARCH_STRING
    std::string future_use;   // FUTURE_USE, not used
    int lines_to_skip = 0;
    int skip = 0;             // CHARS_WORDS_TO_SKIP
    char capture_by = 'C';    // 'W' by words, anything else by characters
    std::string delimiters;   // DELIMITERS as given
    int count = 0;            // COUNT_TO_TAKE: 0 to the end of the line
    std::string variable;     // VARIABLE_NAME
    int lines_counted = 0;
    char found = 'N';
};

using AgCaptureList = std::vector<CaptureDefEntry>;

// Runs the capture definitions of the job named by ORDERNO and RUNNO of attrs and writes the
// result file. connection none: the module of CONFIG CM_APPL_TYPE is attached for the run.
// 1 written, 48 no definition file, 2 the entry list cannot be built, else the failing step's
// result; every failure fills err (code 1 and the text).
int AG_WATCH_capture_def(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, ULVError* err);
// One entry from one record; 1, or 2 with err filled.
int ag_watch_capture_def_create_list_entry(DSECT* record, AgCaptureList* list, ULVError* err);
// Reads the output and searches it; 1, or 2 when the output cannot be opened.
int AG_watch_handle_capture_def(BeConnection* connection, ObjectMethods* sysout, AttrList* attrs, AgCaptureList* list,
                                fd_reg* result, ULVError* err);
// Applies every pending entry to one line; entries whose value was written leave the list.
void AG_watch_search_output_line(const char* line, AgCaptureList* list, fd_reg* result);
// The value the entry cuts from subject into value (AG_CAPTURE_VALUE_MAX + 1 bytes); 1, or 2
// when nothing can be captured (value empty).
int AG_watch_find_search_value(const char* subject, const CaptureDefEntry* entry, char* value);
