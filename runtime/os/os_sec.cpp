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

int OS_SEC_updateAgentDir(const char*, int) { return 2; }
int OS_SEC_updateCmd(const char*, int, int* newer_system) {
    if (newer_system != nullptr) *newer_system = 1;
    return 1;
}
int OS_SEC_isRunningOnFat() { return 0; }
int OS_SEC_isAdmin() { return 0; }
int OS_SEC_setSecurityWishes(const char*, const char*, int) { return 2; }
void OS_SEC_set_admin_for_test(int) {}
void OS_SEC_set_filesystem_name_for_test(const char*) {}
