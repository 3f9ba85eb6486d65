// The SAP environment of one request.
#pragma once

#include "kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"

extern "C" {
KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size);
// Pointers into the request list; 0 when both ORDERNO and RUNNO are present, else 1.
int BE_ENV_get_orderNo_and_runNo(AttrList* request, char** orderno, char** runno);
// 0 for a job request, 1 otherwise.
int BE_ENV_isJob(AttrList* request);
}
