// Data archiving: write jobs are recorded per group order id in DATA\sap_da.dat (the
// sectioned table "sap_da"); a detector job finds the archiving session of its group, asks SAP
// for the jobs the session produced and orders one scheduler job per detected job through the
// agent's order utility, writing what it does into its job output.
// Results: 0 success, otherwise the failing step's code.
#pragma once

#include "common/be_common.h"
#include "objects/kestrio.h"

inline constexpr int BE_DA_MESSAGE_SIZE = 2048;   // the order utility's output text, NUL included

// The in-process agent utility runner: loads the parameter file as a sectioned table, adds the
// named section's attributes to the given ones, runs the utility and copies its output (at
// most 2047 characters) into message (BE_DA_MESSAGE_SIZE bytes). 1 when the utility
// succeeded, otherwise its code with the output text in the error record.
using BE_DA_agent_utility_fn = int (*)(const char* param_file, const char* section, const char* utility,
                                       AttrList* attrs, char* message, ULVError* err);
// Puts a runner in place (null: the default, AG_UTIL_main_2 of the agent runtime).
// Process-wide.
void BE_DA_set_agent_utility(BE_DA_agent_utility_fn runner);
// The runner in place (the default when none was put in).
BE_DA_agent_utility_fn BE_DA_agent_utility();

extern "C" {

// exit_status gets "Y" or "N" (2 bytes), jobcount is emptied; the PROCID file is created with
// EXITSTATUS.
int BE_DA_submit_detector(Kestrio* kestrio, char* jobcount, const char* procid_path, char* exit_status,
                          AttrList* request, ULVError* err);
int BE_DA_detect_new_jobs(Kestrio* kestrio, const char* sysout_path, AttrList* request, int* order_failed,
                          ULVError* err);
// Rooms: arc_obj 11, job_type 21, group_ordid 33, session 7 bytes.
int BE_DA_get_values(AttrList* request, const char* sysout_path, char* arc_obj, char* job_type, char* group_ordid,
                     char* session, Kestrio* kestrio, ULVError* err);
// message holds BE_DA_MESSAGE_SIZE bytes.
int BE_DA_order_jobs(BE_SAPR3_JCO_table* jobs, const char* group_ordid, AttrList* request, const char* sysout_path,
                     char* message, int* order_failed, ULVError* err);
// session holds 7 bytes.
int BE_DA_write_session_nbr(const char* jobname, const char* jobcount, char* session, AttrList* request,
                            Kestrio* kestrio, ULVError* err);
int BE_DA_write_job_details(const char* jobname, const char* jobcount, AttrList* request, ULVError* err);

}  // extern "C"
