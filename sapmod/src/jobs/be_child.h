// Parent files of child jobs: a parent job submitted with child detection is recorded in
// cm\SAP\parents; each extractor cycle reads every parent file, adds one job row per child
// that SAP has not confirmed yet, and removes the file once the parent ended with no child
// left. Results: 0 success, otherwise the failing step's code (1 unless a Kestrio operation
// gave another).
#pragma once

#include "common/be_common.h"
#include "extract/be_xt_records.h"
#include "objects/kestrio.h"
#include "common/kestrio_exports.h"

inline constexpr const char* BE_CHILD_PARENTS_DIR = "cm\\SAP\\parents";

extern "C" {

// The scan of every parent file; 0, or 1 when the folder cannot be listed. *kestrio may be
// replaced when a parent file names another account.
KESTRIO_EXPORT int BE_CHILD_main(table_params* table, Kestrio** kestrio, ULVError* err);
// Writes cm\SAP\parents\<ORDERNO>_<RUNNO in hex>.PAR; path (BE_COMMON_PATH_SIZE bytes) gets
// the full path. 0, or 1 when the file cannot be written or the numbers cannot be part of a
// file name.
KESTRIO_EXPORT int BE_CHILD_write_parent_file(char* path, const char* account, const char* jobname,
                                              const char* jobcount, const char* child_template,
                                              const char* template_tab, const char* group_ordid,
                                              const char* orderno, const char* runno,
                                              const BE_CHILD_release_rec* release);
// Reads a parent file. Rooms: account 31, jobname 33, jobcount 9, child_template 65,
// template_tab 65, group_ordid 32 bytes. 0, or 1 when it cannot be loaded or a mandatory key
// is missing.
KESTRIO_EXPORT int BE_CHILD_read_parent_file(const char* path, char* account, char* jobname, char* jobcount,
                                             char* child_template, char* template_tab, char* group_ordid,
                                             BE_CHILD_release_rec* release);

// The path of one run's parent file (BE_COMMON_PATH_SIZE bytes); empty when a number holds a
// path separator, a drive colon or "..", or is missing.
void BE_CHILD_build_parent_filename(char* path, const char* orderno, const char* runno);
int BE_CHILD_process_parent(table_params* table, const char* path, Kestrio** kestrio, ULVError* err);
int BE_CHILD_process_children(table_params* table, BE_SAPR3_JCO_table* children, const char* account,
                              const char* child_template, const char* template_tab, const char* group_ordid,
                              const char* parent_jobname, const char* parent_jobcount,
                              const BE_CHILD_release_rec* release);
int BE_CHILD_check_parent_end(const char* parent_jobname, const char* parent_jobcount, const char* path,
                              ULVError* err, Kestrio* kestrio);

}  // extern "C"
