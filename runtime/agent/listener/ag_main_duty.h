// The listener's periodic duties, run between requests: the watchdog over the agent's other
// processes, the control-module list kept current at the server (with the FIPS filter), the disk
// check, the merge of measurement files, the configuration audit log, and the pass measurement.
// Anything slow runs on a detached duty thread.
//
// AG_MAIN_duty_pass itself is declared in ag_handlers.h.
#pragma once

#include <cstddef>

#include "runtime/core/ulvapi_attr.h"
#include "runtime/os/os_proc.h"

// What the duties ask of processes, threads and control modules; tests replace them.
struct AG_MAIN_DUTY_HOOKS {
    int (*start_process)(int proc_type);
    int (*stop_process)(int proc_type);
    int (*is_running)(int proc_type);
    int (*fork)(const void* data, OS_PROC_thread_fn function, const char* function_name);
    int (*fips_handle_one_cm)(const char* cm_name, const char* fips_action, const char* mode, ULVError* err);
    int (*run_utility)(int argc, char** argv, char** out_text);
    int (*http_request)(const char* port_key, const char* request, char* body, int body_length,
                        std::size_t body_size, char* response, std::size_t response_size);
    int (*disk_check)(const char* unused);
    int (*alert)(const char* component, const char* sub, int id, const char* severity, const char* message,
                 int in_thread);
    int (*sample_cpu)(int* value, char* message, int size);
};
// nullptr (or a null member) restores the runtime's functions; also forgets the remembered
// state of earlier passes.
void AG_MAIN_set_duty_hooks_for_test(const AG_MAIN_DUTY_HOOKS* hooks);

// The control module's FIPS step of the general requests (1 success, 48 the module's FIPS mode
// is off, else failure).
int AG_GENERAL_fips_handle_one_cm(const char* cm_name, const char* fips_action, const char* mode, ULVError* err);

int AG_main_watchdog(int first_pass);
void ag_main_check_Refresh_CMList(const char* persistent, int connection_established, int* cm_list_first_time);
int ag_main_Refresh_CMList_check_fips_on();
void ag_main_checkDiskFreeSpace();
void ag_main_merge_files();
void ag_main_checkConfigAuditLog();
void ag_main_set_agj_services();
void ag_main_reset_pass_stats();
// One CPU measurement of the host: the average usage over the sampler's period, written with the
// period's start and end. 1 written, 2 the sampling or the write failed.
int ag_main_cpu_monitor();

// Thread bodies (each owns and frees its 2,500-byte data block and ends the thread).
void* AG_MAIN_Refresh_CMList_thread(void* data);
void* AG_MAIN_checkDiskFreeSpace_thread(void* data);
void* AG_MAIN_merge_files_thread(void* data);
void* AG_MAIN_applyConfigAuditLog_thread(void* data);
void* AG_MAIN_set_agj_services_thread(void* data);

// The work of each thread without the thread frame. Each gives 1, or 2 on failure.
int ag_main_refresh_cmlist_work();
int ag_main_disk_check_work();
int ag_main_merge_files_work();
int ag_main_apply_audit_log_work();
int ag_main_set_agj_services_work();

// The duty threads started in the current pass (the pass measurement's count).
int ag_main_pass_thread_count();
