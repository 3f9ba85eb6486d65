// Configuration tables: the text format of table files, key/value lists, the per-thread table
// cache (GM_PARAM_get and friends), sectioned tables with their process-wide cache, value lists,
// delimited lists and the CONFIG switches.
//
// A table T is the file "DATA\T.dat" under the agent directory (or the registry-backed table
// the file layer serves under the same name). Results: 1 success, 2 failure, 5 no further entry
// of a delimited list, 6 end of list or not found, 48 a section header (option-1 parser),
// 56 a line was dropped and work went on.
//
// Values of private names (see ulv_private.h) and every value of the table PASSWRDS are written
// to traces as "Private Data"; what is stored never changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_rc.h"
#include "runtime/core/ulvlist.h"

inline constexpr int GM_PARAM_LINE_MAX = 2112;        // characters of a table line the parser uses
inline constexpr int GM_PARAM_GET_SIZE = 2048;        // value buffer of GM_PARAM_get and friends
inline constexpr int GM_PARAM_SAVE_VALUE_MAX = 2048;  // characters of a value a save writes
inline constexpr int GM_PARAM_DLIST_MAX = 2045;       // characters of a delimited list
inline constexpr int GM_PARAM_DLIST_ENTRY_MAX = 2047; // characters of one entry (or a value list)

// Load flags of GM_PARAM_load.
inline constexpr int GM_PARAM_LOAD_NOFORCE = 0;
inline constexpr int GM_PARAM_LOAD_FORCE = 1;
inline constexpr int GM_PARAM_LOAD_PRIVATE = 2;
inline constexpr int GM_PARAM_LOAD_CHECK_AUDIT = 3;

// ---- Parser and readers ------------------------------------------------------------------------

int GM_param_parse_str(ULVLIST_handle_typ* list, const char* line);
int GM_param_parse_str_option1(ULVLIST_handle_typ* list, const char* line, int force_upper_case);
int GM_PARAM_load_file(ULVLIST_handle_typ* list, const char* path);
int GM_PARAM_load_file_option1(ULVLIST_handle_typ* list, const char* path, int force_upper_case);
// As GM_PARAM_load_file_option1 into a list that holds an earlier reading of a file: the list
// then holds the new reading alone, kept in the earlier reading's nodes where they suffice. The
// path names a disk file (never the key store), read whole at once. A file that cannot be opened
// or read leaves the list as it was (2). size: the file's size when the caller has just stat'ed
// it (one read then suffices), else 0.
int GM_PARAM_reload_file_option1(ULVLIST_handle_typ* list, const char* path, int force_upper_case,
                                 std::size_t size = 0);
// As GM_PARAM_load_file, in the same way as GM_PARAM_reload_file_option1: into the nodes of an
// earlier reading (or an empty list), a disk file read whole at once; 2 leaves the list as it was.
// size: the file's size when the caller has just stat'ed it (one read then suffices), else 0.
int GM_PARAM_reload_file(ULVLIST_handle_typ* list, const char* path, std::size_t size = 0);
// As GM_PARAM_reload_file, of the bytes of the file at path that the caller has read itself: the
// list holds what a reading of the file gives. text is changed on the way. Always 1.
int GM_PARAM_reload_text(ULVLIST_handle_typ* list, std::string* text, const char* path);
int GM_PARAM_subtable_load_file(ULVLIST_handle_typ* list, const char* path);
int GM_PARAM_subtable_load_file_option1(ULVLIST_handle_typ* list, const char* path, int upper_sections);
// Reads a sectioned table file as GM_PARAM_subtable_load_file does, but one section at a time:
// fn(section, context) sees each section with its entries in file order, which are freed once it
// returns, so a file of any size needs the memory of one section. Stops when fn returns other
// than 1. 1 when every section was read and taken, else the failure (the sections before the
// failing one were seen).
int GM_PARAM_subtable_each_in_file(const char* path, int (*fn)(GM_PARAM_subtable* section, void* context),
                                   void* context);
// What a table file holds in its two shapes: entries before its first section header (all that
// the plain readers' option-1 form takes) and sections. A writer of one shape drops what the file
// holds in the other: an editor of the file asks first. 1, or the open's failure.
struct GM_PARAM_file_shape {
    bool loose_entries = false;   // entries before the first section header
    bool sections = false;        // at least one section header
};
int GM_PARAM_file_shape_of(const char* path, GM_PARAM_file_shape* shape);

// ---- Writers ------------------------------------------------------------------------------------

int GM_PARAM_list_save(ULVLIST_handle_typ* list, const char* path);
// The text a save of a list writes to a file outside DATA, kept for the next save of the same
// entries through GM_PARAM_list_save_kept: a job's STATUS file and its BACKUP copy hold the same
// list.
struct GM_PARAM_list_text {
    std::string text;
    std::uint64_t digest = 0;   // of the entries text was rendered from
    bool held = false;
};
// GM_PARAM_list_save of a path outside DATA that takes the text kept in kept when the list holds
// the entries it was rendered from, in the same order, and else renders the list anew into kept.
// The file written is the one GM_PARAM_list_save writes.
int GM_PARAM_list_save_kept(ULVLIST_handle_typ* list, const char* path, GM_PARAM_list_text* kept);
int GM_PARAM_subtable_list_save(ULVLIST_handle_typ* list, const char* path);
int GM_PARAM_subtable_list_save_option(ULVLIST_handle_typ* list, const char* path, const char* separator);

// ---- Key/value lists ---------------------------------------------------------------------------

int GM_PARAM_list_set(ULVLIST_handle_typ* list, const char* key, const char* value);
int GM_PARAM_list_insert(ULVLIST_handle_typ* list, const char* key, const char* value);
int GM_PARAM_list_append(ULVLIST_handle_typ* list, const char* key, const char* value);
int GM_PARAM_list_get(ULVLIST_handle_typ* list, const char* key, char* value, int size);
int GM_PARAM_list_get_ptr(ULVLIST_handle_typ* list, const char* key, char** value);
int GM_PARAM_list_next(ULVLIST_handle_typ* list, char** key, char** value);
int GM_PARAM_list_delete(ULVLIST_handle_typ* list, const char* key);
int GM_PARAM_list_reset(ULVLIST_handle_typ* list);
int GM_PARAM_list_clear(ULVLIST_handle_typ* list);
int GM_PARAM_list_print(ULVLIST_handle_typ* list);
int GM_PARAM_list_merge(ULVLIST_handle_typ* dest, ULVLIST_handle_typ* source, int overwrite);
int GM_PARAM_list_merge_append(ULVLIST_handle_typ* dest, ULVLIST_handle_typ* source, int overwrite);
// names: NULL-terminated array of keys that are not copied.
int GM_PARAM_list_filter(ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest, const char* const* names);

// ---- The per-thread table cache ----------------------------------------------------------------

// value holds GM_PARAM_GET_SIZE bytes; left as it was on 6 and 2.
int GM_PARAM_get(const char* table, const char* key, char* value);
// As GM_PARAM_get into a buffer of size bytes (at most size - 1 characters).
int GM_PARAM_get_sized(const char* table, const char* key, char* value, std::size_t size);
int GM_PARAM_set(const char* table, const char* key, const char* value);
int GM_PARAM_delete(const char* table, const char* key);
int GM_PARAM_save(const char* table);
int GM_PARAM_load(const char* table, int flag);
int GM_PARAM_load_option1(const char* table, int flag, int force_upper_case);
void GM_PARAM_clear();
int GM_PARAM_table_find(GM_PARAM_table** record, const char* table);
int GM_PARAM_table_count(GM_PARAM_table* record);
// A number that moves whenever the calling thread's cache changes (a load, set, delete, clear
// or restore): a value looked up while it stays the same is still the table's.
std::uint64_t GM_PARAM_cache_generation();
// The same for what one table answers: it moves when that table is put in, let go, or has an
// entry set or deleted in the calling thread's cache, and on a clear or restore; changes of
// other tables leave it. Drawn from the same count as GM_PARAM_cache_generation.
std::uint64_t GM_PARAM_table_generation(const char* table);
// What a caller found by a look-up in one table, kept for the calling thread: still good while that
// table has not changed in the thread's cache since (GM_PARAM_table_generation), and while the
// look-up's own traces (level 4) are not wanted, so that they are written as before.
struct GM_PARAM_kept {
    bool known = false;
    std::uint64_t generation = 0;
};
bool GM_PARAM_kept_good(const GM_PARAM_kept& kept, const char* table);
// Marks what the caller just looked up in table as kept (found false: nothing is kept, and the
// next call looks again). Called after the look-up, which loads the table when it is not loaded.
void GM_PARAM_kept_now(GM_PARAM_kept* kept, const char* table, bool found);
// stamp holds GM_PARAM_STAMP_SIZE bytes.
int GM_PARAM_table_get_last_load_time(const char* table, char* stamp);
int GM_PARAM_load_table_from_cache(ULVLIST_handle_typ* handle, const char* table);
int GM_param_clear_list(ULVLIST_handle_typ* tables);
int GM_PARAM_table_list_clone(ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest);
int GM_PARAM_table_list_store();
int GM_PARAM_table_list_restore();
int GM_PARAM_load_env(ULVLIST_handle_typ* list);
int GM_PARAM_load_args(ULVLIST_handle_typ* list, int argc, char** argv);

// ---- Sectioned tables and the process-wide sub-table cache ----------------------------------

// value holds GM_PARAM_GET_SIZE bytes.
int GM_PARAM_subtable_get(const char* table, const char* subtable, const char* key, char* value);
int GM_PARAM_subtable_set(const char* table, const char* subtable, const char* key, const char* value);
int GM_PARAM_subtable_save(const char* table);
int GM_PARAM_subtable_delete(const char* table, const char* subtable);
int GM_PARAM_subtable_delete_entry(const char* table, const char* subtable, const char* key);
void GM_PARAM_subtable_clear();
int GM_PARAM_subtable_load(const char* table, int flag);
// The record points into the cache: use it only while holding "102 SUBTABLE_Mutex"
// (GM_PARAM_subtable_lock / GM_PARAM_subtable_unlock).
int GM_PARAM_subtable_table_find(GM_PARAM_table** record, const char* table);
int GM_PARAM_subtable_load_option1(const char* path, int flag, int upper_sections);
int GM_PARAM_subtable_table_find_option1(GM_PARAM_table** record, const char* path);
int GM_PARAM_subtable_get_option1(const char* path, const char* subtable, const char* key, char* value);
int GM_PARAM_subtable_set_option1(const char* path, const char* subtable, const char* key, const char* value);
int GM_PARAM_subtable_save_option1(const char* path, const char* separator);
// Takes and releases "102 SUBTABLE_Mutex" (re-entrant for the holder); 1, or 2.
int GM_PARAM_subtable_lock();
int GM_PARAM_subtable_unlock();

// Lists of sub-tables owned by the caller (no lock).
int GM_PARAM_subtable_list_find(ULVLIST_handle_typ* list, const char* subtable, ULVLIST_handle_typ** entries);
int GM_PARAM_subtable_list_get(ULVLIST_handle_typ* list, const char* subtable, const char* key, char* value,
                               int size);
int GM_PARAM_subtable_list_set(ULVLIST_handle_typ* list, const char* subtable, const char* key, const char* value);
int GM_PARAM_subtable_list_delete(ULVLIST_handle_typ* list, const char* subtable);
int GM_PARAM_subtable_list_delete_entry(ULVLIST_handle_typ* entries, const char* subtable, const char* key);
int GM_PARAM_subtable_list_clear(ULVLIST_handle_typ* list);
int GM_PARAM_subtable_list_print(ULVLIST_handle_typ* list);

// ---- Value lists and getters -------------------------------------------------------------------

int GM_PARAM_load_valuelist(ULVLIST_handle_typ* list, const char* value, const char* separators);
int GM_PARAM_load_valuelist_option1(ULVLIST_handle_typ* list, const char* value, const char* separators,
                                    int force_upper_case);
// out holds GM_PARAM_GET_SIZE bytes.
int GM_PARAM_save_valuelist(ULVLIST_handle_typ* list, char* out, const char* separator);
int GM_PARAM_get_int_by_name(const char* table, const char* key, int default_value);
// The agent version into out (at most size - 1 characters).
int GM_PARAM_get_agent_version(char* out, std::size_t size);

// ---- CONFIG switches and the communication options ---------------------------------------------

int GM_PARAM_is_watchdog_on();
int GM_PARAM_is_SAAS_on();
int GM_PARAM_is_uploader_enabled();
int GM_PARAM_is_SSL_Y(int primary_only);
int GM_PARAM_is_SSL_N(int primary_only);
int GM_PARAM_is_HTTPS(int primary_only);
int GM_PARAM_is_TCP(int primary_only);
int GM_PARAM_commopt_is_valid(const char* value);
int GM_PARAM_commopt_count();
// out holds GM_PARAM_GET_SIZE bytes.
int GM_PARAM_commopt_get_primary(char* out);
// The value is upper-cased in place.
int GM_PARAM_commopt_set_primary(char* value);
int GM_PARAM_commopt_add(char* value);
int GM_PARAM_commopt_remove(char* value);

// ---- Delimited lists (delimiter NULL = "|"; one character) -----------------------------------

// The walk state: both -1 before the first step.
struct GM_PARAM_list_state {
    int index;      // number of the last entry returned, from 0
    int position;   // offset in the list where that entry starts
};

int GM_PARAM_delimited_list_reset(const char* list, const char* delimiter, GM_PARAM_list_state* state);
int GM_PARAM_delimited_list_clear(char* list, const char* delimiter);
// entry holds GM_PARAM_GET_SIZE bytes.
int GM_PARAM_delimited_list_next_entry(const char* list, const char* delimiter, GM_PARAM_list_state* state,
                                       char* entry);
int GM_PARAM_delimited_list_entry_exist(const char* list, const char* delimiter, const char* entry,
                                        int ignore_case);
// Lists written in place hold GM_PARAM_DLIST_MAX characters (a buffer of 2046 bytes or more); a
// result that would be longer is refused with 2 and the list left as it was.
int GM_PARAM_delimited_list_insert_entry(char* list, const char* delimiter, const char* entry, int type,
                                         const char* reference);
int GM_PARAM_delimited_list_delete_entry(char* list, const char* delimiter, const char* entry);
int GM_PARAM_delimited_list_update_entry(char* list, const char* delimiter, const char* old_entry,
                                         const char* new_entry);
int GM_PARAM_delimited_list_merge_list(char* out, const char* delimiter, const char* first, const char* second);
int GM_PARAM_delimited_list_diff(char* out, const char* delimiter, const char* first, const char* second);
int GM_PARAM_delimited_list_count(const char* list, const char* delimiter);

// ---- The audit log of configuration changes ---------------------------------------------------
//
// The agent's configuration tools hand changes to a running agent in "DATA\CONFAUDT": one change
// a line, seven fields each in double quotes, joined by single commas:
//   "type","name","file","section","key","original value","new value"
// type "TABLE" changes the table <name> through the caches, any other type changes the file
// <file> directly; a section "null" means none; an original value "null" stands for a missing
// key and a new value "null" deletes the key. A change is applied only when the key still holds
// the original value (the keys AR_AT_COMM_PORT and AR_UT_COMM_PORT always). Forced table loads
// (GM_PARAM_LOAD_FORCE, GM_PARAM_LOAD_CHECK_AUDIT) apply a pending audit log first.

inline constexpr int GM_PARAM_AUDIT_LINE_MAX = 2210;    // characters of an audit log line
inline constexpr int GM_PARAM_AUDIT_FIELD_MAX = 2047;   // characters of one field
inline constexpr std::size_t GM_PARAM_AUDIT_PATH_SIZE = 260;

// Puts "DATA\CONFAUDT" into path (size bytes). 1 when the file exists: with rename set, it is
// first moved to a name of the calling process and thread ("DATA\CONFAUDT_<pid>_<tid>"), which
// path then holds. 2 when there is none, or the failure of making the name or of the move.
int GM_PARAM_check_and_rename_audit_log(char* path, int rename, std::size_t size = GM_PARAM_AUDIT_PATH_SIZE);

// Applies the changes of an audit log file, writes daily-log message "0037" for each change of a
// table, saves the changed tables and deletes the file. A line that cannot be applied (value
// changed in between, table or key missing, malformed line, a path outside the agent directory)
// is skipped with a warning. 1 (also with warnings), 2 when the file could not be opened or a
// table or file could not be saved (the file is then kept), or the failure of the delete.
int GM_PARAM_apply_audit_log_changes(const char* path);

// When value is exactly "true" or "false", rewrites it in place in the style of current: "1"/"0"
// for "0" or "1", "Y"/"N" for "N" or "Y", "YES"/"NO", "ON"/"OFF", else "Y"/"N". 1, or 2 for a
// NULL argument.
int GM_param_handle_boolean_value(const char* current, char* value);

// ---- Services of other parts of the system the tables call -----------------------------------

struct GM_PARAM_hooks {
    // 1 when the agent process of the type runs. Default: OS_PROC_is_running.
    int (*is_running)(int process_type);
    // The local HTTP request to the agent's Java process: port key of JAVACONF, request line,
    // body (in: sent; out: the answer's body) or NULL, body length, body buffer size, response
    // buffer or NULL and its size. Default: OS_COMM_http_request.
    int (*http_request)(const char* port_key, const char* request, char* body, int body_length,
                        std::size_t body_size, char* response, std::size_t response_size);
    // Called after a table's temporary file is written and before it replaces the table file;
    // anything but 1 fails the write. Default: none (tests inject write failures here).
    int (*save_check)(const char* temporary_path);
};

// Installs the hooks for the whole process; a NULL member or a NULL argument gives the default.
void GM_PARAM_set_hooks(const GM_PARAM_hooks* hooks);

