// New-day maintenance (record type 8): once a day the agent removes the files of jobs older than
// the retention period (asking each job's control module to clear its output), old logs and
// other leftovers, checks its configuration against the rules of DATA\PARAMMAP.dat, removes what
// upgrades and deployments left behind and merges the daily log. Sources: ag_newday.cpp (the
// handler, the run lock, the job files and the retention clean-ups), ag_newday_check.cpp (the
// configuration validity check), ag_newday_upgrade.cpp (upgrade and deployment leftovers).
//
// Only one run at a time: a non-waiting lock on TEMP\newday, which also keeps two request threads
// of one listener apart. No step ends a run early; every step only traces its failures.
// Results: 1 success, 2 failure, other codes as the layers below give them.
#pragma once

#include <cstddef>

#include "runtime/comm/os_comm.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/os/os_file.h"

// ---- Run lock

// 1 may run (*lock set, or nullptr when the lock file could not be opened for a reason other
// than a lock), 2 or the lock's code when another run holds it.
int AG_newday_can_run(fd_reg** lock);
// Unlocks and closes.
void AG_newday_stop_run(fd_reg* lock);

// ---- Job files and retention clean-ups

// Every file of directory (BACKUP or STATUS) more than keep_days days older than today
// (YYYYMMDD): its module clears the job's output, its files are deleted and the deletion is
// written to the daily log. Always 1.
int AG_newday_clean_exit_folder(const char* directory, const char* keep_days, const char* today, ULVError* err);
// Clears the job's output through its module's SYSOUT "CLEAR"; modules are attached and
// connected once per directory through the caller's two caches.
int AG_newday_handle_job(ULVLIST_handle_typ* job, ULVLIST_handle_typ* attaches, ULVLIST_handle_typ* connects,
                         ULVError* err);
// Daily-log "0023" (err->code 0) or "0024" for the deleted job file.
int ag_newday_log_job_deletion(const char* file_name, ULVLIST_handle_typ* job, const ULVError* err);
int AG_newday_delete_proclog_files(const char* keep_days);
int AG_newday_delete_dailylog_files();
int AG_newday_delete_rhdetails_files();
int AG_newday_delete_remotebrowse_files();
int AG_newday_delete_converted_sysout_files();
int AG_newday_general_cleanup(const char* keep_days);

// ---- Configuration validity check

// 1 every check ran (and the backup was written when all values were valid), 2 a table was
// missing or unreadable, the rules could not be read or a backup failed.
int ag_newday_config_validity_check(const char* first_table, const char* second_table);
// 1 valid, 0 invalid (the alert is raised). rules: DATA\PARAMMAP.dat as a sectioned list.
int ag_newday_check_config_param(const char* name, const char* value, ULVLIST_handle_typ* rules);

// ---- Upgrade and deployment leftovers

int AG_newday_clean_upgrade_files();
int ag_newday_delete_old_exe(const char* date);
int AG_newday_delete_postautodeploy_files();
void AG_newday_archive_morvex_common();
// Deletes a directory with everything below it without following links: a link below it (to a
// file or a directory) is removed itself, its target stays. A link given as path is removed
// itself. 1, or 2 when anything could not be removed.
int ag_newday_dir_delete_nofollow(const char* path);

// ---- What the new day calls outside the agent (tests replace these; nullptr restores them)

struct AG_NEWDAY_HOOKS {
    // AG_ALERT_send_xalert_to_server
    int (*send_alert)(const char* component, const char* sub_component, int id, const char* severity,
                      const char* message, int in_thread);
    // OS_PROC_stop_process
    int (*stop_process)(int proc_type);
    // OS_COMM_http_request
    int (*http_request)(const char* port_key, const char* request, char* body, int body_length, std::size_t body_size,
                        char* response, std::size_t response_size);
    // OS_PROC_exec_util_with_params
    int (*exec_util)(const char* action, ULVLIST_handle_typ* settings, ULVLIST_handle_typ* params, const char* input,
                     ULVLIST_handle_typ* params2, char* out, char* err, char* exit_code);
    // AG_WATCH_merge_dailylog
    void (*merge_dailylog)(int force);
};
void AG_NEWDAY_set_hooks_for_test(const AG_NEWDAY_HOOKS* hooks);
const AG_NEWDAY_HOOKS& ag_newday_hooks();

// The tracker's daily-log merge; forced: merge now. A stand-in until the tracker lands (it
// traces and merges nothing).
void AG_WATCH_merge_dailylog(int force);

// The new day request (8); time_diff is the agent/server clock difference in seconds as text.
int AG_NEWDAY_handle_request(DSECT_HEADER* header, DSECT* record, OS_COMM_SESSION* session, const char* time_diff,
                             ULVError* err);
