// Submission of the BW job modes: IP_RUN_ORG starts an InfoPackage, PC_RUN_ORG starts or
// restarts a process chain. Both return 0 with their outputs filled, or the result of the step
// that failed with the error record set.
#pragma once

#include "objects/kestrio.h"

// Buffers: bg_jobname 33 bytes, tech_name 31, request_number 31, description 61, bg_jobcount 9.
// The account is only traced. Without SAPR3-BACKJOBNAME the background job name is 32 blanks.
int BE_BW_ip_submit_original(Kestrio* kestrio, char* bg_jobname, const char* account, AttrList* request,
                             char* tech_name, char* request_number, char* description, char* bg_jobcount,
                             ULVError* err);

// Buffers: description 61 bytes, chain_id 26, log_id 26 (comes empty; holds the run's log id).
int BE_BW_pc_init(Kestrio* kestrio, AttrList* request, char* description, char* chain_id, char* log_id,
                  ULVError* err);
