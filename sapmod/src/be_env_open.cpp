// The SAP environment of one request: the account's profile, the version-object factory, the
// connection-profile cache files and the new-day cleanup.
#include <cstring>

#include "be_env.h"
#include "kestrio.h"

// Answers 1 with *object set to null, so a caller may test the code or the pointer. CallObject in
// the tracking code relies on this pairing: it takes ownership when the code is 0 and the pointer
// is set.
extern "C" KESTRIO_EXPORT int BE_ENV_open(const char*, BeConnection*, AttrList*, Kestrio** object, ULVError*, bool) {
    if (object != nullptr) *object = nullptr;
    return 1;
}

// Takes the address of the caller's pointer so that it can be nulled after the delete: a second
// close through the same variable does nothing and still answers 0. Other copies of the pointer
// are not reset, so their holders must drop them.
extern "C" KESTRIO_EXPORT int BE_ENV_close(Kestrio** object, ULVError*) {
    if (object != nullptr && *object != nullptr) {
        delete *object;
        *object = nullptr;
    }
    return 0;
}

// The account text is emptied before the failure is returned, so no earlier name survives in the
// caller's buffer.
extern "C" int BE_ENV_find_account(AttrList*, char* account, ULVError*) {
    if (account != nullptr) account[0] = '\0';
    return 1;
}
extern "C" int GetVersionObject(const char*, char*, const char*, Kestrio** object, ULVError*) {
    if (object != nullptr) *object = nullptr;
    return 1;
}
extern "C" int GetJobApplicationType(AttrList*, char*, ULVError*) { return 1; }
extern "C" int GetJobMode(AttrList*, const char*, char*, ULVError*) { return 1; }
extern "C" int GetJobMode_from_file(AttrList*, char*, ULVError*) { return 1; }
extern "C" int BE_ENV_create_ccp_job_cache(AttrList*, char*) { return 1; }
extern "C" int getCcpFromUtil(const char*, char*, ULVError*) { return 1; }
extern "C" void BE_ENV_delete_ccp_cache(const char*) {}
extern "C" void BE_ENV_newday_clean_ccp_cache(Kestrio*, AttrList*, ULVError*) {}
extern "C" int BE_ENV_newday_temp_and_obsolete(Kestrio*, AttrList*, ULVError*) { return 0; }
extern "C" int BE_ENV_change_sap_version(const char*, const char*, ULVError*) { return 1; }
extern "C" int BE_ENV_update_appl_ver(const char*) { return 0; }

// Stand-ins until the entry calls are linked in: their definitions replace these.
extern "C" __attribute__((weak)) int BE_ENV_get_logname(AttrList*, const char** logname) {
    // Hands out a string literal: the caller must neither change nor free it.
    if (logname != nullptr) *logname = "KESTRIO";
    return 0;
}
extern "C" __attribute__((weak)) int BE_ENV_init_logfile(const char*) { return 0; }
