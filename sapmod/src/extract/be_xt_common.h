// The extractor's way into SAP: one version object held across cycles, switched to the
// account that the next step needs.
#pragma once

#include "objects/kestrio.h"
#include "common/kestrio_exports.h"

extern "C" {

// 0 when *kestrio is (or now is) an open version object of account; on failure *kestrio is
// null and the result is 1 (also for a disabled account) or the opening's own code.
KESTRIO_EXPORT int BE_XT_COMMON_connect_to_SAP(const char* account, Kestrio** kestrio, ULVError* err);
// Confirms one job in SAP through the object that connect left (flag "G" from p_qrnxt); the
// object's answer unchanged, 0 confirmed. 1 with a text for a null object.
KESTRIO_EXPORT int BE_XT_COMMON_confirm_one_job(const char* confirm_flag, const char* jobname, const char* jobcount,
                                                Kestrio* kestrio, ULVError* err);

}  // extern "C"
