// Account availability: one file per control-module account reported unavailable, in
// DATA\av_status, written, removed and listed by the GM_AVSTAT_* operations; the list handed to
// the scheduler server with every ping reply; the duty pass's periodic tests of all accounts and
// of the unavailable ones through each control module's LIST object.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/dsect/dsect_job_keys.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_proc.h"

// One account's availability (the layout of AvStatAccountRecord, whose error text area holds
// errmsg and addinfo).
struct AvStatus_Record {
    char cm[30];
    char account[128];
    char errcode[20];
    char errmsg[999];
    char addinfo[999];
};
static_assert(sizeof(AvStatus_Record) == sizeof(AvStatAccountRecord));

// Status codes of an account.
inline constexpr int AVSTAT_AVAILABLE = 0;
inline constexpr int AVSTAT_UNAVAILABLE = 1;
inline constexpr int AVSTAT_DISABLED = 2;
inline constexpr int AVSTAT_NOT_FOUND = 3;

// Records one account's status (the record's errcode is rewritten in place): 1, 2 a file step
// failed, or the file-name builder's failure.
int gm_avstat_set_status(AvStatus_Record* record, int status);
// The same for the message layer's recorder (GM_AVSTAT_set_account_status of ag_dsect_msg.h),
// which passes the record as its bytes.
int gm_avstat_record_account_status(char* record, unsigned status);
// The control modules with at least one file, each once, in listing order: 1, 2 the directory
// cannot be listed.
int GM_AVSTAT_get_unavailable_cmlist(std::vector<std::string>* cms);
// One record per file of the module ("All": of every module); short_info empties errcode,
// errmsg and addinfo. 1, 2 the directory cannot be listed.
int GM_AVSTAT_get_unavailable_account(const char* cm, std::vector<AvStatus_Record>* records, int short_info);
int GM_AVSTAT_getAvailabilityIntervals(int* all_interval, int* unavailable_interval);
// Deletes every file of the directory: 1, 2 when it cannot be listed.
int GM_AVSTAT_clear_all_CM_unav(const char* cm_name);
// Appends six general parameters per unavailable account to the reply: 1, 2 the list could not
// be read.
int AG_AVSTAT_append_Unav_List_ToPing(const char* protocol_version, DSECT_LIST* reply);

// Reads one file of the directory (its name as listed): 1, 54 no path, or the loader's failure.
int gm_avstat_load_from_file(const char* file_name, AvStatus_Record* record);
// The names of one file, from its lines or else from its name. Always 1.
int gm_avstat_get_cm_account_from_file(const char* file_name, char* cm, std::size_t cm_size, char* account,
                                       std::size_t account_size);

// One check pass of the duty pass.
void AG_AVSTAT_check_availability();
// Thread bodies (data: the module name in a 2,500-byte block, freed by the thread).
void* AG_AVSTAT_get_one_cm_av_status(void* data);
void* AG_AVSTAT_get_one_cm_unav_status(void* data);
// One module's test: all accounts or the unavailable ones. 1, or 2.
int ag_avstat_get_acc_status(const char* cm, int all);
// The request document of a module's test.
std::string ag_avstat_build_acc_xml(const char* cm, int all);
// One answer line of a module.
void ag_avstat_save_CM_data(const char* line);
// 1 when the module supports the test (its IS_CM_ACCT_AVAIL_ENABLED begins with '1').
int ag_avstat_is_supported(const char* cm);

// What the availability code asks of threads and files; tests replace them.
struct AG_AVSTAT_HOOKS {
    int (*fork)(const void* data, OS_PROC_thread_fn function, const char* function_name);
    int (*rename)(const char* source, const char* target);
};
// nullptr (or a null member) restores the runtime's functions; also forgets the pass state.
void AG_AVSTAT_set_hooks_for_test(const AG_AVSTAT_HOOKS* hooks);
