// The SAP module's common functions: error texts, job output and job traces, per-run file
// names, attribute and parameter-file lookups, the accounts file, and text and XML helpers.
//
// Results follow the module's convention unless a function says otherwise: 0 success, 1 failure
// (the text in the caller's ULVError), 3 an optional value that is absent.
//
// Path buffers: every function that writes a path writes at most BE_COMMON_PATH_SIZE bytes.
// Order and run numbers that hold '\', '/', ':' or ".." are taken as missing, since they
// become parts of file names.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/os/os_file.h"

inline constexpr int BE_COMMON_PATH_SIZE = 500;          // every path buffer
inline constexpr int BE_COMMON_ERROR_TEXT_MAX = 255;     // characters of an error text kept
inline constexpr int BE_COMMON_SAP_MSG_SIZE = 1280;      // SAP error block, NUL included
inline constexpr int BE_COMMON_SAP_MSG_MAX = 1200;       // characters of an SAP message kept
inline constexpr int BE_COMMON_LONG_VALUE_MAX = 204800;  // characters of a long list value
inline constexpr int BE_COMMON_SAVE_VALUE_MAX = 2048;    // characters of a value a list save writes
inline constexpr int BE_COMMON_FIELD_SIZE = 33;          // order, run, job and member name fields
inline constexpr int BE_COMMON_SIZE_TEXT = 32;           // the size text of BE_COMMON_get_file_size
inline constexpr int BE_COMMON_ACTION_SIZE = 65;         // a request's action

struct BE_table_pool;

// A table of an SAP function call: its name and its rows, each row blob the handle
// (ULVLIST_handle_typ) of a key/value list. The rows of a reply live in the table's pool
// (be_table_pool.h) when it has one: a copy of the table takes the pool with it, and exactly
// one copy is deleted.
struct BE_SAPR3_JCO_table {
    char name[256];
    ULVLIST_handle_typ rows;
    BE_table_pool* pool;   // none until a reply is read into the table
};

extern "C" {

// ---- Error texts, job output files and job traces

// Formats once (5,000 bytes) and stores code and text (at most 255 characters); always 0.
// Every error is traced once: "ErrorSet: ..." at debug level 4 and above, else a critical line.
KESTRIO_EXPORT int BE_COMMON_UpdateError(ULVError* err, int code, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Stores code and the first 255 characters of text as it stands; always 0.
int BE_COMMON_ErrorSet(ULVError* err, int code, const char* text);
// Appends one line to "<AGENT_DIR>\proclog\xt_log_<YYYYMMDD>.log" (never relative to the current
// directory); 0, or 1 when the agent directory is not known or the log cannot be opened.
KESTRIO_EXPORT int BE_COMMON_XT_write_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
KESTRIO_EXPORT void BE_COMMON_set_debug_level(int level);
// The run's sysout path ("SYSOUT\..." or "TEMP\..."); the buffer is left alone when the order
// or run number is missing.
void BE_COMMON_build_sysout_name(char* path, AttrList* request, int to_temp);
void BE_COMMON_build_sysout_name_by_mode(char* path, AttrList* request, const char* mode);
KESTRIO_EXPORT int BE_COMMON_build_sysout_path(char* path, AttrList* request, ULVError* err);
// Appends the message's bytes; 0 written, 1 failed (critical line, err untouched).
KESTRIO_EXPORT int BE_COMMON_update_sysout(const char* path, const char* message, ULVError* err);
int BE_COMMON_handle_update_sysout(AttrList* request, AttrList* output, const char* orderno, const char* runno,
                                   const char* message, int code, ULVError* err);
// Rewrites message (BE_COMMON_SAP_MSG_SIZE bytes) as an SAP error block.
void BE_COMMON_format_error_message(char* message, int code);
// size_text holds BE_COMMON_SIZE_TEXT bytes; 0, or 1 when the file cannot be examined.
int BE_COMMON_get_file_size(const char* path, char* size_text);
// 1 written or switched off by CREATE_JOB_TRACE; 2 missing number or file not opened.
int BE_COMMON_write_job_trace(const char* orderno, const char* runno, const char* message);
// 1 built, 2 when either number is missing or empty.
int BE_COMMON_build_job_trace_filename(char* path, const char* orderno, const char* runno);

// ---- Per-run file names, PROCID files and file locks

void BE_COMMON_build_procid_name(char* path, const char* orderno, const char* runno);
void BE_COMMON_build_status_name(char* path, const char* orderno, const char* runno);
void BE_COMMON_build_backup_name(char* path, const char* orderno, const char* runno);
void BE_COMMON_build_bi_status_name(char* path, const char* orderno, const char* runno);
void BE_COMMON_build_pc_child_file_name(char* path, const char* orderno, const char* runno);
void BE_COMMON_build_pc_parent_file_name(char* path, const char* orderno, const char* runno, int index);
// 1 built, 2 when either number is missing or empty.
int BE_COMMON_build_pdf_list_filename(char* path, const char* orderno, const char* runno);
void BE_COMMON_build_DA_file_name(char* path);
void BE_COMMON_create_ccp_file_name(char* path, const char* orderno, const char* runno);
// true when path (Windows form, relative to the agent directory or absolute) names a file
// inside cm\SAP\ccp_cache once ".", ".." and links are resolved: the only files the module
// loads or deletes as connection profile caches when the container or a request names them.
// A path outside is traced as refused.
bool BE_COMMON_is_ccp_cache_file(const char* path);
// owner and jobname hold 33 bytes, jobcount 9; 0, or 1 with the error set.
int BE_COMMON_brake_procid(const char* path, char* owner, char* jobname, char* jobcount, ULVError* err);
// As BE_COMMON_brake_procid, from a PROCID file the caller has loaded (list).
int BE_COMMON_brake_procid_list(ULVLIST_handle_typ* list, char* owner, char* jobname, char* jobcount, ULVError* err);
int BE_COMMON_FILE_open(fd_reg** record, const char* path, int mode);
int BE_COMMON_lock_file(fd_reg** record, const char* path);
int BE_COMMON_unlock_file(fd_reg* record);

// ---- Attribute values, parameter files and the accounts file

// value points INTO the list (no copy): any append to the list frees that storage, so use the
// pointer before the next append. 0 found (1 to max_size characters); 1 too long, or absent
// with mode 'M'; 3 absent with mode 'O'. An empty value counts as absent.
KESTRIO_EXPORT int BE_COMMON_get_value(AttrList* list, const char* name, char** value, int max_size, char mode,
                                       ULVError* err);
// Appending frees the list's old storage: pointers from BE_COMMON_get_value become invalid.
KESTRIO_EXPORT int BE_COMMON_append_value(AttrList* list, const char* name, const char* value, ULVError* err);
KESTRIO_EXPORT int BE_COMMON_append_autoedit(AttrList* list, const char* name, const char* value);
// 0 set, 2 absent.
int BE_COMMON_set_autoedit(AttrList* list, const char* name, const char* value);
int BE_COMMON_isAutodetitVariable(const char* name);
int BE_COMMON_ioalist_append(ULVLIST_handle_typ* list, const char* key, const char* value, int add_prefix);
// value holds max_size + 1 bytes. 0 found, 3 key absent, 1 failure. When the file cannot be
// loaded and value begins with '?', the call is silent and empties value: callers always
// initialise the buffer.
KESTRIO_EXPORT int BE_COMMON_get_data_from_file(const char* path, const char* key, int max_size, char* value,
                                                ULVError* err);
// As BE_COMMON_get_data_from_file, from the list of the file at path that the caller has loaded
// (path names the file in the error text): 0 found, 3 key absent, 1 failure.
int BE_COMMON_get_data_from_list(ULVLIST_handle_typ* list, const char* path, const char* key, int max_size,
                                 char* value, ULVError* err);
int BE_COMMON_get_autoedit_from_file(const char* path, const char* name, int max_size, char* value, ULVError* err);
// value holds 4,096 bytes. 1 found, 2 file not loaded, 6 key absent.
int BE_COMMON_get_value_from_file(const char* path, const char* key, char* value);
int BE_COMMON_set_data_to_file(const char* path, const char* key, const char* value, ULVError* err);
// As BE_COMMON_set_data_to_file, into the list of the file at path that the caller has loaded
// (path names the file in the error texts), which is then saved. When written is given and the
// whole list reached the disk file, *written holds the bytes now in the file (else it is empty):
// a caller that updates the file again parses them (GM_PARAM_reload_text) instead of reading
// the file back. 0 saved, 1 failure.
int BE_COMMON_set_data_in_list(ULVLIST_handle_typ* list, const char* path, const char* key, const char* value,
                               ULVError* err, std::string* written = nullptr);
// Two updates of the file at path whose list the caller has loaded: key set to value, then
// then_key to then_value in the list a reading of the file would give after the first update.
// The file ends as those two BE_COMMON_set_data_in_list updates leave it, but a disk file is
// written once, with both: no reader finds the first without the second. 0 saved, 1 failure.
int BE_COMMON_set_two_in_list(ULVLIST_handle_typ* list, const char* path, const char* key, const char* value,
                              const char* then_key, const char* then_value, ULVError* err);
// 1 written, else the failing code of the file layer. CR and LF of a value are written as blanks.
// With commit 0 the file is closed without committing it to the disk: the caller commits its
// files together (plat::sync_file_systems) once it has written them all.
int BE_COMMON_list_save(ULVLIST_handle_typ* list, const char* path, int commit = 1);
// As BE_COMMON_list_save; *written (when given) holds the bytes written when every one of them
// reached the disk file (its stream flushed and closed), else it is empty.
int BE_COMMON_list_save_text(ULVLIST_handle_typ* list, const char* path, int commit, std::string* written);
// 1 stored, 2 refused (a value over 204,800 characters; the list is then unchanged).
int BE_COMMON_list_set_long_value(ULVLIST_handle_typ* list, const char* key, const char* value);
int BE_COMMON_load_ruletable(ULVLIST_handle_typ* sections, const char* name, ULVError* err);
int BE_COMMON_add_to_acc_list(ULVLIST_handle_typ* list, const char* name);
void BE_COMMON_JCO_table_delete(BE_SAPR3_JCO_table* table);
// Hands the table's rows to *rows as plain heap lists (copied out of the pool when the table has
// one) and deletes the table: rows kept after their table are taken this way. 1, or 2 when
// memory runs out (*rows then empty, the table deleted all the same).
int BE_COMMON_JCO_table_take_rows(BE_SAPR3_JCO_table* table, ULVLIST_handle_typ* rows);
// path holds BE_COMMON_PATH_SIZE bytes; true when the file picked exists.
bool BE_COMMON_get_account_file(char* path, AttrList* request);
int BE_COMMON_get_acc_param_val(AttrList* request, const char* account, const char* key, char* value, int size,
                                ULVError* err);
int BE_COMMON_get_value_from_AccountFile(AttrList* request, const char* account, const char* key, char* value,
                                         int len, ULVError* err);
// version holds at least 4 bytes.
int BE_COMMON_get_xbpVersion_by_accountName(AttrList* request, const char* account, char* version, ULVError* err);
int BE_COMMON_get_xbpVersion_from_AccountFile(AttrList* request, char* version, ULVError* err);
// flag holds at least 2 bytes.
int BE_COMMON_get_extended_case(AttrList* request, char* flag, const char* job_mode, ULVError* err);
bool BE_COMMON_is_parent_job(AttrList* request, ULVError* err);
// buffer holds BE_COMMON_PATH_SIZE bytes; always 1.
int BE_COMMON_get_agent_dir(char* buffer);
int BE_COMMON_is_agent_version_700_or_later();

// ---- Text, XML and request utilities

KESTRIO_EXPORT int BE_COMMON_replace_chars(char* text, char from, char to);
int BE_COMMON_replace_white_chars(char* text, char to);
// Replaces the first occurrence of each old string; the occurrences must lie in index order
// without overlapping (else 1 and the text unchanged). 0 replaced, 1 failure.
int BE_COMMON_replace_strings_in_text_buffer(char** text, const char* const* old_strings,
                                             const char* const* new_strings, int count);
// Replaces every occurrence of old_string in the heap text (malloc'd; reallocated as needed) in
// one pass from the start: a replacement is never scanned again. 0 done (*replaced, when given,
// the number of occurrences replaced, 0 for none); 1 for a missing text or an empty old string,
// or when memory runs out (the text then unchanged). Neither text is traced.
int BE_COMMON_replace_all_in_text_buffer(char** text, const char* old_string, const char* new_string,
                                         int* replaced);
int BE_COMMON_cut_blank(char* field, int length, int size);
int BE_COMMON_strlen(const char* field, int max_length);
char* BE_COMMON_unpad_with_tab_support(char* text);
int BE_COMMON_add_blanks(char* text, int size);
int BE_COMMON_remove_non_numeric_chars(const char* text);
// Appends the escaped text to output (size bytes in all); what does not fit is left out.
int BE_COMMON_escape_xml(char* output, std::size_t size, const char* text);

// Copies at most size - 1 characters of a text and its NUL; a null text gives an empty one.
void BE_COMMON_copy_cut(char* out, std::size_t size, const char* in);
// The value of the first field named key of a reply row (a key/value list), exactly as stored
// (no DEFAULT stand-in); nullptr when the row lacks it.
const char* BE_COMMON_row_field(const ULVLIST_handle_typ* row, const char* key);
// Points values[i] at the first value of keys[i] in a reply row, or null when the row has none;
// one walk of the row for all count keys.
void BE_COMMON_row_fields(const ULVLIST_handle_typ* row, const char* const* keys, int count, const char** values);
// Heap copy (caller frees) from "<tag>" through "</tag>"; NULL when missing.
char* BE_COMMON_find_XML_tag(const char* xml, const char* tag);
// Copies the text between the first "<tag>" and "</tag>" into value (size bytes, cut) and
// returns the position after the closing tag; NULL when missing.
const char* BE_COMMON_get_XML_value(const char* xml, const char* tag, char* value, std::size_t size);
int BE_COMMON_find_element_in_xml(const char* xml, const char* section, const char* element, char* value,
                                  std::size_t size);
int BE_COMMON_find_xml_attr(AttrList* request, const char* section, const char* element, char* value,
                            std::size_t size);
int BE_COMMON_find_zelcon_xml_tag(AttrList* request, const char* element, char* value, std::size_t size);
// action holds BE_COMMON_ACTION_SIZE bytes.
int BE_COMMON_find_xml_action(AttrList* request, char* action);
int BE_COMMON_init_xml_body(char* buffer, std::size_t capacity, const char* request_xml, ULVError* err);
int BE_COMMON_end_xml_body(char* buffer, std::size_t capacity, ULVError* err);
// text holds at least 16 bytes.
void BE_COMMON_conv_status(char status, char* text);
void BE_COMMON_conv_BW_proc_status(const char* status, char* text);
bool BE_COMMON_fit_to_wild_card(const char* pattern, const char* name);
int BE_COMMON_isZELCONrequest(char* action);
int BE_COMMON_check_need_connection(AttrList* request, int* need, ULVError* err);

// Pointers into the request list; 0 when both ORDERNO and RUNNO are present, else 1.
int BE_ENV_get_orderNo_and_runNo(AttrList* request, char** orderno, char** runno);
// 0 for a job request, 1 otherwise.
int BE_ENV_isJob(AttrList* request);

}  // extern "C"

// ---- Reply tables in C++ hands

// Calls fn(row) for every row of a reply table, in order (a blob too short to be a row's
// key/value list is passed over).
template <typename Fn>
void BE_COMMON_for_each_row(BE_SAPR3_JCO_table& table, Fn fn) {
    for (const ULVLIST_node* n = table.rows.head; n != nullptr; n = n->next) {
        if (n->data != nullptr && n->len >= sizeof(ULVLIST_handle_typ))
            fn(reinterpret_cast<const ULVLIST_handle_typ*>(n->data));
    }
}

// A reply table that releases its rows however its user ends.
struct BE_COMMON_owned_table {
    BE_SAPR3_JCO_table t{};
    BE_COMMON_owned_table() = default;
    BE_COMMON_owned_table(const BE_COMMON_owned_table&) = delete;
    BE_COMMON_owned_table& operator=(const BE_COMMON_owned_table&) = delete;
    ~BE_COMMON_owned_table() { BE_COMMON_JCO_table_delete(&t); }
    BE_SAPR3_JCO_table* get() { return &t; }
};

// Walks the rows of a reply table from the first: next() gives each row's key/value list in turn
// (a blob too short to be one is passed over), nullptr after the last. The table's own cursor is
// left as it was.
class BE_COMMON_row_cursor {
public:
    explicit BE_COMMON_row_cursor(const ULVLIST_handle_typ& rows) : walk_(rows) { ULVLIST_reset(&walk_); }
    const ULVLIST_handle_typ* next() {
        void* blob = nullptr;
        std::uint32_t len = 0;
        while (ULVLIST_next_ptr(&walk_, &blob, &len) == 1) {
            if (len >= sizeof(ULVLIST_handle_typ)) return static_cast<const ULVLIST_handle_typ*>(blob);
        }
        return nullptr;
    }

private:
    ULVLIST_handle_typ walk_;
};

// A parameter table as one read of it: the entries of a plain table, the sections of a
// sectioned one. DATA\SAP.dat and the local accounts file DATA\sapacc.dat are read once and kept
// while the file keeps its identity (device, inode, size, modification time): a tracker pass that
// asks them for every job reads each once, and a changed file is read by the next look-up. A
// file the registry serves, or one that cannot be examined, is read anew by each call, and so is
// a run's own accounts file. A look-up in list moves its walk position: look-ups take turns on
// mutex.
struct BeTableRead {
    mutable std::mutex mutex;
    mutable ULVLIST_handle_typ list{};
    bool loaded = false;
    bool sectioned = false;
    BeTableRead() = default;
    BeTableRead(const BeTableRead&) = delete;
    BeTableRead& operator=(const BeTableRead&) = delete;
    ~BeTableRead();
    bool load(const char* path, bool sections);

private:
    void clear();
};
using BeSapSettings = BeTableRead;
// Inside a hold, on its thread, the settings are the ones the hold took: the look-ups of one
// verb see one read of the file and pay one look at it. An inner hold keeps the outer one's.
std::shared_ptr<const BeSapSettings> BE_COMMON_sap_settings();
class BeSapSettingsHold {
public:
    BeSapSettingsHold();
    ~BeSapSettingsHold();
    BeSapSettingsHold(const BeSapSettingsHold&) = delete;
    BeSapSettingsHold& operator=(const BeSapSettingsHold&) = delete;

private:
    bool outer_;
};
// As BE_COMMON_get_data_from_file on DATA\SAP.dat, from the settings of one read of it.
int BE_COMMON_get_sap_setting(const BeSapSettings& sap, const char* key, int max_size, char* value, ULVError* err);

// The sections of the accounts file at path (see BeTableRead).
std::shared_ptr<const BeTableRead> BE_COMMON_accounts_file(const char* path);

// ---- Request values and results, shared by the request operations and the jobs that raise
// events.
inline constexpr int BE_REQUEST_RESULT_SIZE = 2048;
// Trims text in place: trailing white space (blank, tab, newline, vertical tab, form feed,
// carriage return) is cut by a NUL after the last other character, and the result points at
// the first other character, so the text itself keeps its leading white space. An empty or
// all-blank text becomes empty and the result is the text itself. NULL gives NULL.
char* be_request_trim_white_space(char* text);
// Copies a request value into value (max + 1 bytes) so that later appends to the request cannot
// invalidate it; BE_COMMON_get_value's result (value empty unless 0).
int be_request_value(AttrList* request, const char* name, char* value, int max, char mode, ULVError* err);
// Writes the success text into the caller's result text (cut to its size).
void be_request_result(char* result, const char* text);
