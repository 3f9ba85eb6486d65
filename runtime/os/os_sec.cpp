#include "runtime/os/os_sec.h"

#include <cstring>

#include "runtime/core/os_diag.h"

bool OS_SEC_setEmptyDACL(OS_SECURITY_ATTRIBUTES* attributes, OS_SECURITY_DESCRIPTOR* descriptor, int inherit) {
    static const char* const kFunction = "OS_SEC_setEmptyDACL";
    OS_DIAG_TRACE(4, "%s", kFunction);
    bool ok = attributes != nullptr && descriptor != nullptr;
    if (!ok) {
        OS_DIAG_trace("%s InitializeSecurityDescriptor has failed with: '%d'", kFunction, 87);
    } else {
        std::memset(attributes, 0, sizeof *attributes);
        attributes->length = sizeof *attributes;
        attributes->inherit = inherit;
        descriptor->initialised = 1;
        descriptor->owner_only = 1;
        attributes->descriptor = descriptor;
    }
    OS_DIAG_TRACE(4, "%s exit with: %d", kFunction, ok ? 1 : 0);
    return ok;
}
