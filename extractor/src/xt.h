// The extractor service p_qrnxt: its settings records, the verification row, the table of the
// Kestrio functions it calls, and the steps of the extraction cycle (xt_cycle.cpp), the
// configuration and state files (xt_config.cpp), the merge (xt_merge.cpp), ordering and
// confirming (xt_order.cpp) and event actions (xt_event_actions.cpp). The program entry is
// xt_main.cpp.
//
// The XT_* functions answer 0 for success and non-zero for failure (3 not found); XT_MAIN_loop
// and XT_MAIN_xt_proc answer the runtime's 1 or 2. What the operator must mend is told as notices
// (xt_notice.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "extract/be_table.h"
#include "extract/be_xt_records.h"
#include "objects/kestrio.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

// Job types; the letter of each is I, E, C.
enum XT_JOB_TYPE { XT_JOB_TYPE_NONE = 0, XT_JOB_TYPE_INTERCEPT = 1, XT_JOB_TYPE_EXTRACT = 2, XT_JOB_TYPE_CHILD = 3 };

// priority[1..3]: the job type of the first, second and third priority (0 none); add_flag[1..3]
// by job type: a dropped duplicate of that type leaves its mark on the kept row.
struct XT_PRIORITIES {
    int priority[4];
    int add_flag[4];
};

struct XT_CONFIG {
    int intercept_enabled;
    int extract_enabled;
    int spawned_enabled;
    int interval_time;
    int activity_log;
    int order_interval_delay;
    int order_max_retry;
    int event_order_max_retry;
    int extract_event_from_sap;
};

// One SAP job whose order failed: how often, and how many cycles it has been held back.
struct XT_VER_LINE {
    char account[31];
    char jobname[33];
    char jobcount[9];
    char pad[3];
    std::int32_t check_num;
    std::int32_t fail_count;
};

static_assert(sizeof(XT_VER_LINE) == 84, "XT_VER_LINE layout");
static_assert(offsetof(XT_VER_LINE, jobname) == 31, "XT_VER_LINE layout");
static_assert(offsetof(XT_VER_LINE, jobcount) == 64, "XT_VER_LINE layout");
static_assert(offsetof(XT_VER_LINE, check_num) == 76, "XT_VER_LINE layout");
static_assert(offsetof(XT_VER_LINE, fail_count) == 80, "XT_VER_LINE layout");

// What a row's step needs beside the row: the activity-log flag and the run's error record.
struct XT_ROW_CONTEXT {
    void* row;
    int activity_log;
    ULVError* error;
};

// Every function of Kestrio the extractor calls, plus the utility runner, reached through this
// one table so that tests can replace single entries. The defaults are the real functions.
struct XT_IMPORTS {
    int (*table_create)(table_params*, ULVError*);
    int (*table_add)(table_params*, const void*, ULVError*);
    int (*table_count)(table_params*, int*, ULVError*);
    int (*table_find)(table_params*, const void*, BE_TABLE_compare_fn, int, void**, ULVError*);
    int (*table_delete_line)(table_params*, const void*, ULVError*);
    int (*table_sort)(table_params*, BE_TABLE_compare_fn, ULVError*);
    int (*table_clear)(table_params*, ULVError*);
    int (*table_delete)(table_params*, ULVError*);
    int (*ext_load)(ULVLIST_handle_typ* accounts, ULVError*);
    int (*ext_free)(ULVLIST_handle_typ* accounts, ULVError*);
    int (*ext_main)(table_params*, ULVLIST_handle_typ* accounts, Kestrio**, ULVError*);
    int (*icpt_load)(ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts, ULVError*);
    int (*icpt_main)(table_params*, ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts, Kestrio**, ULVError*);
    int (*child_main)(table_params*, Kestrio**, ULVError*);
    int (*eventw_load)(ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts, ULVError*);
    int (*eventw_clean_rules)(ULVLIST_handle_typ* rules);
    int (*eventw_main)(table_params*, ULVLIST_handle_typ* rules, ULVLIST_handle_typ* accounts, Kestrio**,
                       ULVError*);
    int (*eventw_clean_submitted)(table_params*, ULVError*);
    int (*eventw_delete)(table_params*, ULVError*);
    int (*connect)(const char* account, Kestrio**, ULVError*);
    int (*confirm)(const char* flag, const char* jobname, const char* jobcount, Kestrio*, ULVError*);
    int (*env_close)(Kestrio**, ULVError*);
    int (*write_log)(const char* format, ...);
    void (*set_debug_level)(int level);
    int (*get_data_from_file)(const char* path, const char* key, int max, char* value, ULVError*);
    int (*get_token)(char* out);
    int (*update_error)(ULVError*, int code, const char* format, ...);
    // The utility runner (entries whose flag is set are values, never options; shown holds each
    // entry's text for the run's trace lines, shown_lengths their lengths); its output text goes
    // back through AG_UTIL_text_release.
    int (*run_utility)(int argc, char** argv, const unsigned char* is_value, const char* const* shown,
                       const std::size_t* shown_lengths, char** out_text);
};

// The table in force; XT_set_imports(nullptr) restores the defaults, a null member keeps its
// default.
const XT_IMPORTS& XT_imports();
void XT_set_imports(const XT_IMPORTS* imports);

// Traces the text at level 1 and stores it with the code in the error record.
void XT_error(ULVError* error, int code, const char* format, ...) __attribute__((format(printf, 3, 4)));

// ---- Notices for the operator ----------------------------------------------------------------
// A fault that keeps the extractor from working as set up goes to the daily log as a notice
// ("0009") and, when the console is on (p_qrnxt run), to standard error as "p_qrnxt: <text>".
// A subject (a file, an account) says its fault once: it is said again only after it was
// cleared and came back, or when the subject's fault changed. Control characters in the text
// (an SAP error's line ends) become blanks. The loop's thread alone raises and clears.
void XT_NOTICE_raise(const std::string& subject, const std::string& text);
void XT_NOTICE_clear(const std::string& subject);
// Clears every subject that begins with prefix ("" all of them).
void XT_NOTICE_clear_all(const std::string& prefix);
void XT_NOTICE_set_console(bool on);
// The subject of the notices on an account's selection.
inline std::string XT_NOTICE_account_subject(const char* account) { return std::string("account ") + account; }

// ---- Configuration and state files --------------------------------------------------------------

inline constexpr const char* XT_CFG_FILE = "cm\\SAP\\data\\xt_cfg.dat";
inline constexpr const char* XT_EVENT_CFG_FILE = "cm\\SAP\\data\\event_cfg.dat";
inline constexpr const char* XT_PID_FILE = "cm\\SAP\\data\\xt_pid.dat";
inline constexpr const char* XT_SYNC_FILE = "cm\\SAP\\data\\xt_sync";
inline constexpr const char* XT_SAAS_FILE = "cm\\SAP\\data\\AgentIsSaaS";
inline constexpr const char* XT_NO_FOLDER_FILE = "cm\\SAP\\disable_child_order_into_folder";
inline constexpr const char* XT_SAP_TABLE_FILE = "DATA\\SAP.dat";

int XT_MAIN_load_xt_proc_config(XT_PRIORITIES* priorities, XT_CONFIG* config, ULVError* error);
int XT_MAIN_load_event_config(XT_CONFIG* config, ULVError* error);
int XT_MAIN_save_PID();
// The process id that xt_pid.dat records when it is another living process of this program (an
// extractor of this instance that runs), else 0. A file left by an extractor that has died, or
// whose id now belongs to another program, names no running extractor.
int XT_MAIN_running_extractor();
int XT_MAIN_delete_PID();
void XT_MAIN_update_start_extractor(const char* table, const char* value);
void XT_MAIN_write_activity_log(int activity_log, const char* format, const char* text);
void XT_MAIN_build_XT_file_name(char* out, std::size_t size);
void XT_MAIN_build_event_cfg_file_name(char* out, std::size_t size);

// ---- The cycle ----------------------------------------------------------------------------------

int XT_MAIN_loop(int argc, char** argv);
int XT_MAIN_xt_proc(table_params* jobs, table_params* events, ULVError* error);
int XT_MAIN_create_ver_table(table_params* table, ULVError* error);
int XT_MAIN_set_jobs_type_priority(table_params* jobs, const XT_PRIORITIES* priorities, ULVError* error);
int XT_MAIN_get_job_type(const XT_JOB_LINE* row, int* type, ULVError* error);
int XT_MAIN_get_job_priority(const XT_JOB_LINE* row, int* type, int* priority, const XT_PRIORITIES* priorities,
                             ULVError* error);
int XT_MAIN_unpad_jobnames(table_params* jobs, ULVError* error);
int XT_MAIN_sleep_intervals(int seconds);
int XT_MAIN_close_env(Kestrio** environment, ULVError* error);

// ---- Merging duplicates -------------------------------------------------------------------------

int XT_MERGE_proc(table_params* jobs, const XT_PRIORITIES* priorities, ULVError* error);
// Puts the rows of jobs in the order of XT_MAIN_compare_by_job_name_count (stable), by compact
// copies of their keys; the table's sort then finds them in order.
void XT_MERGE_order_by_keys(table_params* jobs);
int XT_MAIN_compare_by_job_name_count(const void* a, const void* b);
int XT_MAIN_compare_by_acc_job_nm_cnt(const void* a, const void* b);
int XT_MERGE_manage_intr_child(XT_JOB_LINE* a, XT_JOB_LINE* b, const XT_PRIORITIES* priorities, ULVError* error);
int XT_MERGE_solve_duplication(table_params* jobs, XT_JOB_LINE* a, XT_JOB_LINE* b, const XT_PRIORITIES* priorities,
                               ULVError* error);
int XT_MERGE_additional_set_job_type(XT_JOB_LINE* row, int type, ULVError* error);
int XT_MERGE_get_job_type(const XT_JOB_LINE* row, int* type);

// ---- Ordering and confirming --------------------------------------------------------------------

inline constexpr int XT_ORDER_REPLY_SIZE = 2048;
inline constexpr int XT_ORDER_ARGV_MAX = 400;

int XT_ORDER_order_and_confirm_jobs(table_params* ver, table_params* jobs, int activity_log, int order_interval_delay,
                                    int order_max_retry, int* again, Kestrio** environment, ULVError* error);
int XT_ORDER_check_order_validity(table_params* ver, const XT_JOB_LINE* row, ULVError* error, int order_interval_delay,
                                  int order_max_retry);
int XT_ORDER_order_and_confirm_job(table_params* ver, XT_ROW_CONTEXT* context, int kind, Kestrio** environment,
                                   XT_JOB_LINE* row, ULVError* error);
int XT_ORDER_set_job_type_info(const XT_JOB_LINE* row, char letters[4], char word[15], ULVError* error);
int XT_ORDER_order_job(XT_JOB_LINE* row, const char* letters, Kestrio** environment, ULVError* error);
int xt_order_set_child_jobmode(char* mode, ULVLIST_handle_typ* attributes, const XT_JOB_LINE* row,
                               Kestrio** environment, ULVError* error);
int XT_ORDER_check_if_base_36(const char* text);
int XT_ORDER_run_command(const char* utility, AttrList* attributes, char* reply, ULVError* error);
// argv holds XT_ORDER_ARGV_MAX entries and is_value as many flags; entry 0 is the utility. The
// entries are kept in the calling thread's store of entry texts: XT_ORDER_run_command wipes and
// gives back the ones its command made when the utility has run.
int XT_ORDER_makeCommand(char** argv, unsigned char* is_value, int* argc, AttrList* attributes, ULVError* error);
int XT_ORDER_run_user_exit(XT_ROW_CONTEXT* context);
int XT_ORDER_confirm_job(XT_ROW_CONTEXT* context, Kestrio** environment);
int XT_MAIN_append_value(ULVLIST_handle_typ* list, const char* key, const char* value, ULVError* error);
int XT_MAIN_append_autoedit(ULVLIST_handle_typ* list, const char* key, const char* value, ULVError* error);
// Checks a group order id ("NONE", "0" and, for event orders, "" mean none): 0 none, 1 valid
// (INGROUPORDERID to be set), -1 not valid (traced and in the error record).
int XT_ORDER_group_id_kind(const char* group, bool empty_is_none, ULVError* error);

// ---- Event actions ------------------------------------------------------------------------------

int XT_EVENT_ACT_process_all_actions(table_params* events, int activity_log, int event_order_max_retry,
                                     Kestrio** environment, ULVError* error);
int XT_EVENT_ACT_process_specific_action(XT_ROW_CONTEXT* context, int max_retry, Kestrio** environment,
                                         ULVError* error);
int XT_EVENT_ACT_process_condition(XT_EVENT_LINE* row, Kestrio** environment, ULVError* error);
int XT_EVENT_ACT_process_order_job(XT_EVENT_LINE* row, Kestrio** environment, ULVError* error);
int XT_EVENT_ACT_shout(const char* text, ULVError* error);
