// The job extractor: the extract rule tree read from cm\SAP\data\extract_rules.dat (accounts,
// their conditions, each condition's rules) and the run that selects SAP jobs per condition and
// writes one XT_JOB_LINE for every job that a rule fits.
#pragma once

#include "extract/be_xt_records.h"
#include "objects/kestrio.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvlist.h"

inline constexpr int BE_EXT_CONDITION_KEYS = 18;
inline constexpr int BE_EXT_RULE_KEYS = 35;
// Room for the longest selection value or criterion (EVENTPARM, 64 characters).
inline constexpr int BE_EXT_VALUE_SIZE = 65;

// A rule of a condition: the job criteria in the order of the rule keys, then what to order.
struct ext_rule_line {
    char criteria[BE_EXT_RULE_KEYS][BE_EXT_VALUE_SIZE];
    char template_job[65];
    char template_table[65];
    char user_exit[520];
    char name[256];
    char group_id[13];
};

// A condition of an account: the selection values in the order of the condition keys, its name
// and its rules (ext_rule_line nodes, in the file's order).
struct ext_condition_line {
    char selection[BE_EXT_CONDITION_KEYS][BE_EXT_VALUE_SIZE];
    char name[256];
    ULVLIST_handle_typ rules;
};

// Room for what kept a run from selecting an account's jobs.
inline constexpr int BE_EXT_FAILURE_SIZE = 360;

// An extraction account and its conditions (ext_condition_line nodes, last read first). failure:
// what kept the last run from selecting the account's jobs (the first fault: the connection or a
// condition's selection), "" when every selection went through; written by BE_EXT_main for the
// extractor service, which tells the operator.
struct ext_account_line {
    char name[31];
    ULVLIST_handle_typ conditions;
    char failure[BE_EXT_FAILURE_SIZE];
};

// One key of the rule file: its name, the longest value and whether it compares as a number.
struct BE_EXT_key {
    const char* name;
    int max;
    bool whole_number;
};

extern const BE_EXT_key BE_EXT_condition_keys[BE_EXT_CONDITION_KEYS];
extern const BE_EXT_key BE_EXT_rule_keys[BE_EXT_RULE_KEYS];

extern "C" {

// Reads the rule file into accounts (initialised and empty); 0 loaded (possibly nothing), 1
// failed (accounts may hold what was read before the failure: free it before loading again)
// with what is wrong in err: the first fault, with the number of its line where it has one.
KESTRIO_EXPORT int BE_EXT_load_ruletable(ULVLIST_handle_typ* accounts, ULVError* err);
// Frees the whole tree and leaves accounts empty and usable; 1 when a list could not be
// cleared (the others still are). err is not written.
KESTRIO_EXPORT int BE_EXT_free_acc(ULVLIST_handle_typ* accounts, ULVError* err);
// One extraction cycle over every account of the tree, adding XT_JOB_LINE rows to jobs. 0 when
// the account list was walked to its end (failed accounts, conditions and jobs are skipped; each
// account's failure says why its jobs were not selected); 1 when it cannot be walked. *kestrio
// is left on the last account connected to.
KESTRIO_EXPORT int BE_EXT_main(table_params* jobs, ULVLIST_handle_typ* accounts, Kestrio** kestrio, ULVError* err);

}  // extern "C"

