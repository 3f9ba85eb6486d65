// The password-key change of the host: the object PASSWORDKEY and its action.
#pragma once

#include "common/be_connection.h"
#include "common/kestrio_exports.h"
#include "runtime/core/ulvapi_attr.h"

extern "C" {
// PASSWORDKEY: the change of the password key through the container; 0 on "SUCCESS", else 1.
KESTRIO_EXPORT ULVRC ULVAPI_PASSWORDKEY_ACTION(BeConnection* connection, const char* action, AttrList* in,
                                               AttrList* out, ULVError* err);
}
