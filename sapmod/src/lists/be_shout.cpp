// The SHOUT object of the host interface: present, but it supports no action.
#include "common/be_common.h"
#include "entry/be_entry.h"
#include "lists/be_request.h"

extern "C" KESTRIO_EXPORT ULVRC ULVAPI_SHOUT_ACTION(BeConnection*, const char* action, AttrList*, AttrList*,
                                                    ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_COMMON_UpdateError(err, 4, "Action '%s' is not supported", action != nullptr ? action : "");
    return 4;
}
