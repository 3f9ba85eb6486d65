// Marks the names that Kestrio exports to the agent host and to p_qrnxt, and the question every
// one of them asks first. The list in sapmod/kestrio.map decides what actually leaves the library.
#pragma once

#include "runtime/core/ulvapi_attr.h"

#define KESTRIO_EXPORT __attribute__((visibility("default")))

// 1 when the module refused at its load to work (its platform state root was not the account's
// own: a symbolic link, another account's): the error record, when given, gets code 1 and the
// line that says what is wrong, and the exported function returns its failure at once, before
// anything else, so that the module never ends its host and writes nothing. 0 otherwise.
// Every exported function asks it first (only Kestrio_version, a constant text, answers
// anyway); the refused-root test of the deliverables calls each export and fails for one it
// does not know.
inline int BE_ENV_refused(ULVError* err) { return ULVAPI_UTILS_calls_refused(err); }

extern "C" {
KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size);
}
