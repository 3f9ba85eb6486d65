// The extractor's connection: one version object across cycles, reused while the account stays
// the same and replaced when it changes, so that at most one SAP environment is open.
#include "extract/be_xt_common.h"

#include <cstdio>
#include <cstring>

#include "entry/be_env.h"
#include "common/be_trace.h"
#include "runtime/core/gm_param.h"

namespace {

// Releases an attribute list when the scope ends.
struct AttrGuard {
    // The list is borrowed, and its contents are read only when the scope ends. A list replaced
    // after the guard was set up is therefore released in its latest state.
    AttrList* list;
    ~AttrGuard() { ULVAPI_utils_release_attr(list); }
};

}  // namespace

extern "C" KESTRIO_EXPORT int BE_XT_COMMON_connect_to_SAP(const char* account, Kestrio** kestrio, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry: '%s'", account != nullptr ? account : "");
    if (kestrio == nullptr || account == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: Unable to connect to account '%s'", account != nullptr ? account : "");
        return 1;
    }
    if (*kestrio != nullptr) {
        // An open object without an account name counts as a different account, so it is closed
        // and replaced.
        const char* open = (*kestrio)->GetAccount();
        if (open != nullptr && std::strcmp(open, account) == 0) {
            BE_TRACE(4, "already connected to account '%s'", account);
            return 0;
        }
        // The old environment is closed before the new one is opened. If closing fails, the new
        // account is not tried.
        if (BE_ENV_close(kestrio, err) != 0) {
            BE_TRACE_CRIT("closing the environment of account '%s' failed", open != nullptr ? open : "");
            *kestrio = nullptr;
            return 1;
        }
        *kestrio = nullptr;
    }

    char path[64];
    std::snprintf(path, sizeof path, "DATA\\%s.dat", "SAP");
    ULVLIST_handle_typ settings{};
    if (GM_PARAM_load_file(&settings, path) != 1) {
        GM_PARAM_list_clear(&settings);
        BE_COMMON_UpdateError(err, 1, ">>>Error: Internal problem - Cannot load file '%s'", path);
        return 1;
    }
    BeConnection connection;
    std::memset(&connection, 0, sizeof connection);
    AttrList request{};
    // Both lists are zeroed before the guards exist, so every return from here on can release
    // them, even if nothing was filled in.
    AttrGuard release_connection{&connection.Attributes};
    AttrGuard release_request{&request};
    // Each later step runs only while rc is 0, so the code of the first failure is the one
    // reported and returned.
    int rc = ULVAPI_UTILS_list2attr(&settings, &connection.Attributes);
    if (rc == 0) rc = ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "SAPR3-JOB_MODE", "XT_PROC");
    if (rc == 0) {
        // The append gives a new list; the old storage is released once it succeeded.
        AttrList before = request;
        rc = ULVAPI_UTILS_AttrListAppend_Value2Attr(&request, "REQTYPE", "XT_PROC");
        // If the append failed, before is left alone, because release_request still frees what
        // request holds.
        if (rc == 0) ULVAPI_utils_release_attr(&before);
    }
    if (rc != 0) {
        GM_PARAM_list_clear(&settings);
        BE_COMMON_UpdateError(err, rc, ">>>Error: Internal problem - Cannot move values from ULVLIST to AttrList");
        return rc;
    }

    Kestrio* opened = nullptr;
    rc = BE_ENV_open(account, &connection, &request, &opened, err, true);
    if (rc == 0 && opened != nullptr) {
        // The settings go to the object and are not cleared here, unlike on the failure paths.
        opened->SetConnList(&settings);
        *kestrio = opened;
        BE_TRACE(4, "connected to account '%s'", account);
        return 0;
    }
    GM_PARAM_list_clear(&settings);
    // An opening that failed may still have produced an object; the caller gets null, so it must
    // be deleted here.
    if (opened != nullptr) delete opened;
    *kestrio = nullptr;
    // Code 2 reaches the caller as 1, and this function adds no text to err, only a trace.
    if (rc == 2) {
        BE_TRACE(1, "account '%s' is disabled", account);
        return 1;
    }
    // Success without an object would look like a connection to the caller, so it is turned into
    // 1.
    if (rc == 0) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: Unable to connect to account '%s'", account);
        return 1;
    }
    BE_COMMON_UpdateError(err, rc, ">>>Error: Unable to connect to account '%s'", account);
    return rc;
}

extern "C" KESTRIO_EXPORT int BE_XT_COMMON_confirm_one_job(const char* confirm_flag, const char* jobname,
                                                           const char* jobcount, Kestrio* kestrio, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry: '%s' '%s'", jobname != nullptr ? jobname : "", jobcount != nullptr ? jobcount : "");
    if (kestrio == nullptr) {
        BE_COMMON_UpdateError(err, 1, ">>>Error: No SAP connection to confirm job '%s' (%s)",
                              jobname != nullptr ? jobname : "", jobcount != nullptr ? jobcount : "");
        return 1;
    }
    // The empty-text substitutes serve the messages only; the object receives the arguments as
    // given, null included.
    return kestrio->BE_ABAP_confirm_one_job(confirm_flag, jobname, jobcount, err);
}
