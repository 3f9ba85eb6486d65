// The extractor's way into SAP: one version object held across cycles, switched to the
// account that the next step needs.
#pragma once

#include "kestrio.h"
#include "kestrio_exports.h"

extern "C" {

// 0 when *kestrio is (or now is) an open version object of account; on failure *kestrio is
// null and the result is 1 (also for a disabled account) or the opening's own code.
KESTRIO_EXPORT int BE_XT_COMMON_connect_to_SAP(const char* account, Kestrio** kestrio, ULVError* err);

}  // extern "C"
