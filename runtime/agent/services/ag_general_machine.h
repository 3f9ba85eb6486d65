// Agent requests answered from files the agent keeps: the machine details of the hosts
// (DATA\rhdetails, one Host element per file, streamed in parts) and the ON-statement
// coordinates of one run of a job (BACKUP and ONSTMT files of the run).
#pragma once

#include "runtime/agent/services/ag_general.h"

// Size of one part of the machine-details answer.
inline constexpr std::size_t AG_GENERAL_HOSTS_PART = 32768;

// GET_MACHINE_SPEC_REQUEST: sends the answer itself, in parts of exactly AG_GENERAL_HOSTS_PART
// characters but the last. 1, or the directory listing's failure code (then the answer is an
// empty response element).
int ag_general_get_machine_specs(AG_GENERAL_CALL* call);
// GET_ONSTMT_LOCATOR_REQUEST: 1 with ONSTMT_LIST appended to the reply; any other value with the
// reply replaced by the AGT7911 exception document.
int ag_general_get_onstmt_locator(AG_GENERAL_CALL* call);
