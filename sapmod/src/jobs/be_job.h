// SAP job control: the job verbs of a run (ULVAPI_JOB_ACTION and the run's procid file), job
// submission and creation, job modification, tracking, statistics, the other submission modes,
// event jobs, the job-definition import and view, child jobs, reruns and the job output.
//
// Results are plain ints unless stated: 0 success, 1 failure with the text in the caller's
// ULVError, other codes as each function says.
#pragma once

#include "common/be_common.h"
#include "common/be_connection.h"
#include "objects/kestrio.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/os/os_file.h"

// ---- Records

// One tracked account of the bulk status pass; its jobs are BE_TRACK_job records.
struct BE_TRACK_account {
    char account[65];
    char owner[33];
    char type[3];                    // "R3" or "BW"
    char conn_fail_date_time[19];    // empty, 14 digits of local time, or "NO_ACC_CONN"
    ULVLIST_handle_typ jobs;         // of BE_TRACK_job
    char status[32];                 // empty or "UNAVAILABLE"
    int error_code;
    char error_text[10000];
    // The last attempt to reach the account: the tracking pass it was made in (0: none yet) and
    // the job whose TRACK made it ("<job name>/<job count>", empty for a bulk pass).
    int probe_pass;
    char probe_job[72];
};

// The definition of an event-watcher job; zero-filled by the caller.
struct event_watch_info {
    char event_id[33];
    char event_parameter[65];
    char time_limit[256];
    char until[256];
    char alert[32];
    char alert_severity[32];
    char id_variable[256];
    char parameter_variable[256];
};

// The job output being read by the host between the data calls.
struct sysout_handle {
    fd_reg* file;
    int temporary;                   // 1: the file was made by this open and goes at the close
    char path[BE_COMMON_PATH_SIZE];
    char open_path[BE_COMMON_PATH_SIZE];
};

inline constexpr int BE_JOB_CHILD_FIELD_SIZE = 65;   // child template and child table outputs
inline constexpr int BE_JOB_PROCID_PATH_SIZE = BE_COMMON_PATH_SIZE;
inline constexpr int BE_JOB_CHILD_XML_SIZE = 102400;   // the child tree of a tracked parent as XML

extern "C" {

// ---- The job verbs and the run state

// The job-verb entry of the module: one call per verb of a run.
KESTRIO_EXPORT ULVRC ULVAPI_JOB_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                       ULVError* err);
int BE_action_delete(Kestrio* kestrio, const char* procid_path, ULVError* err);
int BE_action_kill(Kestrio* kestrio, const char* procid_path, ULVError* err);
int BE_action_track_init(BeConnection* connection, AttrList* in, ULVError* err);
// 4 no procid file; else the read of SUBMISSION_FAILURE: 0 present, 3 missing, 1 not loadable.
int has_job_failed_in_submission(const char* procid_path, ULVError* err);
// limit receives the limit in days as text (at least 32 bytes).
bool jobExceedsRunDurationLimit(const char* orderno, const char* runno, char* limit);

// ---- Submission

int BE_action_submit(Kestrio* kestrio, BeConnection* connection, AttrList* in, AttrList* out,
                     const char* procid_path, ULVError* err);
// account 65, job_mode 21, task_type 2, jobname 33 bytes.
int BE_JOB_attributes_to_variables(AttrList* in, AttrList* connection_attrs, char* account, char* job_mode,
                                   char* task_type, char* jobname, BE_SAPR3_start_options* options, int* start_step,
                                   ULVError* err);
// jobcount 9 bytes; child_template and child_table BE_JOB_CHILD_FIELD_SIZE bytes each.
int BE_JOB_submit_new_job(Kestrio* kestrio, char* jobcount, const char* jobname, const char* job_mode,
                          BE_SAPR3_start_options* options, int execute_job, AttrList* in, char* child_template,
                          char* child_table, ULVLIST_handle_typ* recipients, int restart_step, ULVError* err);
int BE_JOB_create_ext_step(int step, Kestrio* kestrio, const char* add_or_modify, const char* jobname,
                           const char* jobcount, AttrList* in, ULVError* err);
int be_job_write_parent_file(AttrList* in, const char* jobname, const char* jobcount, char* parent_path,
                             char* child_template, char* child_table, ULVError* err);
int be_job_xt_has_spawned_priority_configured(ULVError* err);
int print_variant_to_sysout(ULVLIST_handle_typ* row, int row_number, const char* sysout_path, ULVError* err);

// ---- Modification

int BE_action_modify(Kestrio* kestrio, AttrList* in, ULVError* err);

// ---- Tracking one job

int BE_action_track(BeConnection* connection, AttrList* in, AttrList* out, const char* procid_path, ULVError* err);
int BE_JOB_add_job_to_account_list(const char* procid_path, int conn_state, const char* account, char* jobname,
                                   const char* jobcount, char* status, int detect_child, const char* job_mode,
                                   ULVError* err);
int BE_handle_unavailable_account(const char* account, AttrList* out, const char* wait_sap_recover);
int add_ip_back_job_details(Kestrio* kestrio, const char* request_number, const char* procid_path, AttrList* out,
                            ULVError* err);
int get_background_job_details(Kestrio* kestrio, const char* request_number, char* jobname, char* jobcount,
                               ULVError* err);
int be_job_print_job_details(AttrList* in, ULVLIST_handle_typ* details, ULVError* err);

// ---- Bulk tracking

int BE_TRACK_update_acc_conn_failure_param(const char* sap_file, ULVError* err);
// Forgets every tracked account and job: the lists of a fresh process (first pass to come).
void BE_TRACK_clear_lists();
// The tracked accounts, in list order, with the jobs of each (for checks and traces).
const ULVLIST_handle_typ* BE_TRACK_accounts();
int BE_TRACK_exec_bulk_queries(BeConnection* connection, AttrList* in, ULVError* err);
int BE_TRACK_check_acc_conn_stat(const char* account, int* state, const char* job_mode, ULVError* err);
int BE_TRACK_find_and_get_stat(const char* account, char* jobname, const char* jobcount, char* status,
                               const char* job_mode);
int BE_TRACK_insert_2_list(const char* account, const char* owner, char* jobname, const char* jobcount,
                           const char* status, int detect_child, const char* job_mode);
int be_track_get_account_status(const char* account, char* status, ULVError* err);
// A tracking pass of the host begins (every TRACK_INIT): each account in its failure window may
// be tried once more in it.
void BE_TRACK_new_pass();
// 1 when an account in its failure window may be tried now by the TRACK of this job: it was not
// tried in this pass yet, or the job that stands for the last try comes back (the host tracks
// each job once a pass, so its return means a new pass even when none was announced): the job
// that made the try, or after a try of the bulk pass the first job turned away, which this call
// then records. 1 too for an account that is not listed.
int BE_TRACK_probe_due(const char* account, const char* job_mode, const char* jobname, const char* jobcount);
// Counts a try of the account by this job's TRACK for the current pass.
void BE_TRACK_probe_taken(const char* account, const char* job_mode, const char* jobname, const char* jobcount);
// Tries a listed account now for the TRACK of this job: the bulk query of the account as the
// pass makes it (recovery, status list, or the end of the window). Its result; 3 not listed.
int BE_TRACK_probe_account(BeConnection* connection, AttrList* in, const char* account, const char* job_mode,
                           const char* jobname, const char* jobcount, ULVError* err);
// An account with a failure mark answered again: the recovery alert, and the mark is cleared.
void BE_TRACK_account_recovered(const char* account, const char* job_mode);
int be_track_pc_status(Kestrio* kestrio, AttrList* in, const char* chain_id, const char* log_id, char* status,
                       const char* procid_path, ULVError* err);
int be_track_pc_processes_info(AttrList* in, Kestrio* kestrio, const char* chain_id, const char* log_id,
                               ULVLIST_handle_typ* out, ULVError* err);
// Blanks the process grid of the previous run in the output list.
void clean_rerun_pc_grid_steps(ULVLIST_handle_typ* out, AttrList* in, ULVError* err);

// ---- Job output interface and statistics

KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                          ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_DATA_OPEN(BeConnection* connection, sysout_handle** handle, AttrList* in,
                                             ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_DATA_READ(BeConnection* connection, sysout_handle* handle, AttrList* in,
                                             AttrList* out, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_SYSOUT_DATA_CLOSE(BeConnection* connection, sysout_handle* handle, AttrList* in,
                                              ULVError* err);
int BE_action_stats(BeConnection* connection, AttrList* in, AttrList* out, const char* procid_path,
                    const char* orderno, const char* runno, ULVError* err);

// ---- Other submission modes

int BE_JOB_get_job_count(Kestrio* kestrio, AttrList* in, const char* jobname, char* jobcount, const char* job_mode,
                         ULVError* err);
int BE_JOB_submit_copy(Kestrio* kestrio, char* jobcount, const char* jobname, char* new_jobname,
                       const char* job_mode, int start_step, BE_SAPR3_start_options* options, AttrList* in,
                       char* child_template, char* child_table, ULVError* err);
int BE_JOB_submit_original(Kestrio* kestrio, char* jobcount, const char* jobname, const char* job_mode,
                           BE_SAPR3_start_options* options, AttrList* in, char* child_template, char* child_table,
                           ULVError* err);
int BE_JOB_submit_external(Kestrio* kestrio, char* jobcount, const char* jobname, const char* job_mode,
                           AttrList* in, char* child_template, char* child_table, ULVError* err);
int BE_JOB_submit_batch_input(Kestrio* kestrio, char* jobcount, char* queue_id, const char* name, int pattern,
                              const char* target_server, AttrList* in, ULVError* err);

// ---- Event jobs

// exit_code holds at least 61 bytes, exit_message at least 251.
int BE_JOB_submit_event_trigger(Kestrio* kestrio, AttrList* in, char* exit_code, char* exit_message, ULVError* err);
int BE_JOB_submit_manage_sap_profile(Kestrio* kestrio, AttrList* in, char* exit_code, char* exit_message,
                                     ULVError* err);
int BE_JOB_submit_monitor_sap_event(Kestrio* kestrio, AttrList* in, event_watch_info* info, char* exit_code,
                                    char* exit_message, ULVError* err);
int BE_JOB_track_monitor_event_job(AttrList* in, AttrList* out, const char* procid_path, Kestrio* kestrio,
                                   char* event_id, char* event_parameter, ULVError* err);
int BE_JOB_find_matching_event(BE_SAPR3_JCO_table* history, int rows, const char* event_id,
                               const char* event_parameter, char* found_parameter, char* found_id, char* found_guid);

// ---- Job-definition import (JOB data calls) and the job-steps view (JCL calls)

// Handles are opaque to the host: a selection of SAP jobs, and a run's step lines.
KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_OPEN(BeConnection* connection, void** handle, AttrList* in, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_READ(BeConnection* connection, void* handle, AttrList* in, AttrList* out,
                                          ULVError* err);
// Consumes (releases) the request list in every case.
KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_WRITE(BeConnection* connection, void* handle, AttrList* in, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_JOB_DATA_CLOSE(BeConnection* connection, void* handle, AttrList* in, ULVError* err);
// One selected job (a key/value row) as attributes appended to out at once; nothing appended
// on failure. Skipped parts of the job are named in err while the result stays 0.
int BE_JOBDAT_fill_attributes(Kestrio* kestrio, BeConnection* connection, const ULVLIST_handle_typ* row,
                              const char* mode, AttrList* out, ULVError* err);

KESTRIO_EXPORT ULVRC ULVAPI_JCL_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                       ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_OPEN(BeConnection* connection, void** handle, AttrList* in, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_READ(BeConnection* connection, void* handle, AttrList* in, AttrList* out,
                                          ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_WRITE(BeConnection* connection, void* handle, AttrList* in, ULVError* err);
KESTRIO_EXPORT ULVRC ULVAPI_JCL_DATA_CLOSE(BeConnection* connection, void* handle, AttrList* in, ULVError* err);

// ---- Child jobs of tracked runs

int be_job_consider_child_status(Kestrio* kestrio, const char* account, const char* jobname, const char* jobcount,
                                 char* status, const char* child_status_setting, const char* procid_path,
                                 AttrList* in, char* child_xml, const char* disable_flag, ULVError* err);
int be_job_set_child_xml(AttrList* out, const char* child_xml);
int be_job_detect_child(Kestrio* kestrio, const char* account, const char* jobname, const char* jobcount,
                        char* status, int detect_child, const char* job_mode, const char* wait_child, int tracker,
                        ULVError* err);
int be_job_get_pc_child_status(Kestrio* kestrio, const char* account, const char* jobcount, const char* jobname,
                               char* status, int consider, const char* procid_path, AttrList* in,
                               ULVLIST_handle_typ* failed_children, ULVError* err);
int be_job_print_failed_children(AttrList* in, ULVLIST_handle_typ* failed_children, ULVError* err);
// The child jobs of an ended process chain (the chain's child list file); status may change.
void be_job_follow_pc_children(Kestrio* kestrio, const char* account, char* status, const char* follow_setting,
                               const char* consider_setting, const char* procid_path, AttrList* in);
// The rerun step of an ended run (status text FINISHED or another) appended to out, a list of
// the module's own (its old storage is released as it grows), and the failed step into its job
// output.
void be_job_set_rerun_step(Kestrio* kestrio, AttrList* in, AttrList* out, const char* job_mode, const char* jobname,
                           const char* jobcount, const char* status_text, const char* child_status_setting);

// ---- Log retrieval into the job output

int BE_SYSOUT_retrieve_joblog(Kestrio* kestrio, const char* procid_path, const char* target_path,
                              const char* jobname, const char* jobcount, const char* request_id,
                              const char* chain_id, const char* log_id, const char* orderno, const char* runno,
                              ULVError* err);
int BE_SYSOUT_retrieve_ccms_joblog(Kestrio* kestrio, const char* target_path, const char* jobname,
                                   const char* jobcount, const char* session_qid, ULVError* err);
int BE_SYSOUT_retrieve_ip_joblog(Kestrio* kestrio, const char* procid_path, const char* target_path,
                                 const char* request_id, ULVError* err);
int BE_SYSOUT_retrieve_pc_joblog(Kestrio* kestrio, BE_SAPR3_pc_log* log, const char* procid_path,
                                 const char* target_path, const char* chain_id, const char* log_id, ULVError* err);
int BE_SYSOUT_retrieve_app_module_logs(Kestrio* kestrio, const char* target_path, const char* owner,
                                       const char* jobname, const char* jobcount, ULVError* err);
int BE_SYSOUT_retrieve_spool(Kestrio* kestrio, const char* target_path, const char* jobname, const char* jobcount,
                             int step, AttrList* in, ULVError* err);
int BE_SYSOUT_retrieve_chunk_spool(Kestrio* kestrio, const char* target_path, const char* jobname,
                                   const char* jobcount, int step, const char* spool_id, int pages, AttrList* in,
                                   ULVError* err);
int BE_SYSOUT_filter_html(char* line, ULVError* err);

// Raises the event SAPR3-EVENT_ID with SAPR3-EVENT_PARAM (optional); 0 with the success text in
// result (BE_REQUEST_RESULT_SIZE bytes), or the failing step's result with err filled.
int BE_REQUEST_raise_event(Kestrio* kestrio, AttrList* request, char* result, ULVError* err);

}  // extern "C"
