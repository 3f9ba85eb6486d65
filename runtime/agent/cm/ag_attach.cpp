/*
 * Loads a control module library, binds its entry points and runs its connections through them.
 * Attaching judges the library file, maps it, looks up the symbols, calls the module's Init and
 * only then hands out a BeHandle with its Methods table; connecting wraps that handle in a
 * BeConnection and calls the module's Connect. The operations of an object type are bound
 * separately by building symbol names from the object's name, with stubs in place of operations
 * the module does not export. Teardown runs the other way: Disconnect, then Term, then the library
 * is let go and the memory freed. A connection and the parameter list it was made from share one
 * attribute array, so just one of them may release it.
 */
#include "runtime/agent/cm/ag_attach.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_trust.h"
#include "runtime/platform/plat_library.h"

namespace {

constexpr int kLoaderText = 256;       // room for the loader's text (at least 100 bytes)
// Includes the terminating NUL, so a symbol has at most 191 characters. With the 7 of "ULVAPI_"
// and the 7 of "_ACTION", an object name of 177 characters still fits and one of 178 is refused.
constexpr int kSymbolSize = 192;

// Lets a null string go through strcmp, strlen and "%s" as an empty one.
const char* text(const char* s) { return s != nullptr ? s : ""; }

// "ULVAPI_<object><suffix>"; false when the object name does not fit.
bool symbol_of(char* out, const char* object, const char* suffix) {
    // snprintf returns the length the whole text needs, not what it wrote, so a result of
    // kSymbolSize or more means the symbol was cut. "JOB" with "_ACTION" gives
    // "ULVAPI_JOB_ACTION", 17 characters.
    const int n = std::snprintf(out, kSymbolSize, "ULVAPI_%s%s", object, suffix);
    return n > 0 && n < kSymbolSize;
}

// Returns null both when the lookup fails and when it succeeds with a null address, so callers
// have one test to make. loader_text must have room for kLoaderText bytes.
void* resolve(BeHandle* handle, const char* symbol, char* loader_text) {
    void* fn = nullptr;
    // Callers use one buffer for several lookups; clearing it keeps the text of an earlier failure
    // out of a later message.
    loader_text[0] = '\0';
    if (OS_LIB_resolve_function(handle->Library, symbol, &fn, loader_text) != 1) return nullptr;
    return fn;
}

void banner(const char* call, const char* be_name) {
    OS_DIAG_TRACE(2, "==============");
    OS_DIAG_TRACE(2, "call to ULVAPI");
    OS_DIAG_TRACE(2, "==============");
    OS_DIAG_TRACE(2, "%s", call);
    OS_DIAG_TRACE(2, "Back End Name: '%s'", be_name);
}

void print_list(const char* title, const AttrList* list) {
    // OS_DIAG_trace takes no level, unlike OS_DIAG_TRACE, so the level is tested here before the
    // title and the list are written.
    if (OS_DIAG_get_debug_level() < 2) return;
    OS_DIAG_trace("%s", title);
    if (list != nullptr) ULVAPI_utils_print_attr(list);
}

// Fills the error that the stubs share; the return code is left to each stub, because the read
// stub needs a different one.
void stub_error(const char* name, ULVError* err) {
    OS_DIAG_TRACE(3, "%s", name);
    ULVAPI_UTILS_ErrorSet(err, 1, "NOT IMPLEMENTED");
}

// The data operations (DataOpen, DataClose, DataRead, DataWrite) of object; 1 or 2.
int resolve_data(BeHandle* handle, const char* object, ObjectMethods* m, ULVError* err) {
    char symbol[kSymbolSize];
    char loader[kLoaderText];
    // The name is checked before any slot of m is written, so a name refused here leaves the
    // caller's table as it was.
    if (!symbol_of(symbol, object, "_DATA_OPEN")) {
        ULVAPI_UTILS_ErrorSet(err, 2, "Object name '%.64s' is too long", object);
        return AG_ATTACH_FAIL;
    }
    void* fn = resolve(handle, symbol, loader);
    // A module without an open has no data operations for this object, which counts as success.
    // Just DataOpen gets a stub; the other three slots keep what the caller had in them, so the
    // table should be zeroed beforehand.
    if (fn == nullptr) {
        m->DataOpen = ULVAPI_STUB_DATA_OPEN;
        return AG_ATTACH_SUCCESS;
    }
    m->DataOpen = reinterpret_cast<ULVAPI_DataOpen_fn>(fn);
    symbol_of(symbol, object, "_DATA_CLOSE");
    fn = resolve(handle, symbol, loader);
    // Once a module exports an open, its close is mandatory: data it opened could not be closed
    // otherwise. DataOpen is already bound at this point, so after a failure the table must not be
    // used.
    if (fn == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 1, "%.100s", loader);
        return AG_ATTACH_FAIL;
    }
    m->DataClose = reinterpret_cast<ULVAPI_DataClose_fn>(fn);
    symbol_of(symbol, object, "_DATA_READ");
    fn = resolve(handle, symbol, loader);
    // Read and write are optional one by one, so a module may offer either alone and the other
    // slot gets its stub.
    m->DataRead = fn != nullptr ? reinterpret_cast<ULVAPI_DataRead_fn>(fn) : ULVAPI_STUB_DATA_READ;
    symbol_of(symbol, object, "_DATA_WRITE");
    fn = resolve(handle, symbol, loader);
    m->DataWrite = fn != nullptr ? reinterpret_cast<ULVAPI_DataWrite_fn>(fn) : ULVAPI_STUB_DATA_WRITE;
    return AG_ATTACH_SUCCESS;
}

// The Action of object; 1, or 5 with the stub in place.
int resolve_action(BeHandle* handle, const char* object, ObjectMethods* m, ULVError* err, const char* failure) {
    char symbol[kSymbolSize];
    char loader[kLoaderText];
    if (!symbol_of(symbol, object, "_ACTION")) {
        ULVAPI_UTILS_ErrorSet(err, 2, "Object name '%.64s' is too long", object);
        return AG_ATTACH_FAIL;
    }
    void* fn = resolve(handle, symbol, loader);
    // The slot is filled even though the result is 5, so a caller that tolerates a missing action
    // can still call through m->Action and gets "NOT IMPLEMENTED". The failure format must take
    // two strings, the symbol and then the loader's text.
    if (fn == nullptr) {
        m->Action = ULVAPI_STUB_ACTION;
        ULVAPI_UTILS_ErrorSet(err, 5, failure, symbol, loader);
        return AG_ATTACH_NOT_SUPPORTED;
    }
    m->Action = reinterpret_cast<ULVAPI_Action_fn>(fn);
    return AG_ATTACH_SUCCESS;
}

// The CM parameters of a back end with CM_LIB_NAME and CM_DIR, attached; 1 or 2 (the list
// released).
int params_and_attach(const char* be_name, const char* load_failure, AttrList* params, BeHandle** handle,
                      ULVError* err) {
    *params = AttrList{};
    const int rc = AG_DSECT_param2attr(be_name, params);
    // The code of the failed conversion goes into err, while the caller just sees AG_ATTACH_FAIL.
    // The list is released here too, since it may be partly filled.
    if (rc != 1) {
        ULVAPI_UTILS_ErrorSet(err, rc, load_failure, text(be_name));
        ULVAPI_utils_release_attr(params);
        return AG_ATTACH_FAIL;
    }
    // The two values are copied out of the list because AG_ATTACH_attach adds EXTENDED_LENGTH to
    // params and then releases the old array; pointers into it would dangle from then on.
    std::string found[2];
    const char* const keys[2] = {"CM_LIB_NAME", "CM_DIR"};
    for (int i = 0; i < 2; ++i) {
        char* value = nullptr;
        if (ULVAPI_UTILS_AttrListValueGetExact(params, keys[i], &value) != 0 || value == nullptr) {
            ULVAPI_UTILS_ErrorSet(err, 1, "Attribute %s is mandatory", keys[i]);
            ULVAPI_utils_release_attr(params);
            return AG_ATTACH_FAIL;
        }
        found[i] = value;
    }
    // A failed attach has already freed its handle, so just the list is left to release. It was
    // passed by address, so params is the current list even if the attach replaced it.
    if (AG_ATTACH_attach(found[0].c_str(), found[1].c_str(), handle, err, params) != AG_ATTACH_SUCCESS) {
        ULVAPI_utils_release_attr(params);
        return AG_ATTACH_FAIL;
    }
    return AG_ATTACH_SUCCESS;
}

}  // namespace

extern "C" {

ULVRC ULVAPI_STUB_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError* err) {
    stub_error("ULVAPI_STUB_ACTION", err);
    return 4;
}

// Leaves the data handle untouched, so a caller must not use it after this result.
ULVRC ULVAPI_STUB_DATA_OPEN(BeConnection*, void**, AttrList*, ULVError* err) {
    stub_error("ULVAPI_STUB_DATA_OPEN", err);
    return 4;
}

// Reports end of data instead of the 4 the other stubs return, so a loop that reads until ULV_EOS
// ends at its first call. The error is set all the same.
ULVRC ULVAPI_STUB_DATA_READ(BeConnection*, void*, AttrList*, AttrList*, ULVError* err) {
    stub_error("ULVAPI_STUB_DATA_READ", err);
    return ULV_EOS;
}

ULVRC ULVAPI_STUB_DATA_WRITE(BeConnection*, void*, AttrList*, ULVError* err) {
    stub_error("ULVAPI_STUB_DATA_WRITE", err);
    return 4;
}

}  // extern "C"

// On success the caller owns *out and gives it back with AG_ATTACH_detach; on failure *out is null
// and everything made here is gone. cm_params may be null, and then no EXTENDED_LENGTH is
// recorded.
int AG_ATTACH_attach(const char* lib_name, const char* dir, BeHandle** out, ULVError* err, AttrList* cm_params) {
    static const char* const kFn = "AG_ATTACH_attach";
    if (out == nullptr) return AG_ATTACH_FAIL;
    *out = nullptr;
    lib_name = text(lib_name);
    dir = text(dir);
    // Both limits are enforced before anything is copied, so the snprintf calls into LibName,
    // LibDir and path below cannot cut a name and load a different file.
    if (std::strlen(lib_name) > static_cast<std::size_t>(AG_ATTACH_LIB_NAME_MAX)) {
        OS_DIAG_trace("%s Error library name '%s' exceeds system limit (sytem size %d). Exiting", kFn, lib_name,
                      AG_ATTACH_LIB_NAME_MAX);
        return AG_ATTACH_FAIL;
    }
    if (std::strlen(dir) > static_cast<std::size_t>(AG_ATTACH_LIB_DIR_MAX)) {
        OS_DIAG_trace("%s Error library path '%s' exceeds system limit (sytem size %d). Exiting", kFn, dir,
                      AG_ATTACH_LIB_DIR_MAX);
        return AG_ATTACH_FAIL;
    }
    // Zeroed memory matters: Methods stays null until the attach is complete, and the connect,
    // disconnect and detach functions test it.
    auto* handle = static_cast<BeHandle*>(std::calloc(1, sizeof(BeHandle)));
    if (handle == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 2, "BE handle memory allocation failed");
        OS_DIAG_trace("%s: BE handle memory allocation failed", kFn);
        return AG_ATTACH_FAIL;
    }
    std::snprintf(handle->LibName, sizeof handle->LibName, "%s", lib_name);
    std::snprintf(handle->LibDir, sizeof handle->LibDir, "%s", dir);

    // The longest path takes 255 for the directory, 1 for the backslash, 31 for the name, 4 for
    // ".DLL" and 1 for the NUL, 292 in all; the array has 294.
    char path[AG_ATTACH_LIB_DIR_MAX + AG_ATTACH_LIB_NAME_MAX + 8];
    std::snprintf(path, sizeof path, "%s\\%s.DLL", handle->LibDir, handle->LibName);
    // The listener runs as root: a library that another account could have changed is not loaded,
    // and the one loaded is the very file judged.
    std::string refused;
    plat::TrustedFile file;
    const int judged = OS_TRUST_open_file(kFn, "control module library", plat::lib_path(path), &file, &refused);
    if (judged == OS_TRUST_MISSING) {
        // Named in the words the loader has for a library it cannot find.
        const std::string why = plat::lib_path(path) + ": cannot open shared object file: " + std::strerror(errno);
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to Attach BE Library %s, error:'%.100s'", path, why.c_str());
        OS_DIAG_trace("%s: Failed to Attach BE Library %s, error:'%.100s'", kFn, path, why.c_str());
        std::free(handle);
        return AG_ATTACH_FAIL;
    }
    // No library is mapped yet, so freeing the handle is the whole cleanup here.
    if (judged != OS_TRUST_OK) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to Attach BE Library %s, error:'library refused: %s'", path,
                              refused.c_str());
        OS_DIAG_trace("%s: Failed to Attach BE Library %s, error:'library refused: %s'", kFn, path, refused.c_str());
        std::free(handle);
        return AG_ATTACH_FAIL;
    }
    char loader[kLoaderText] = {};
    // A module stays mapped once opened: a thread that ran it may still have thread-exit code of
    // it to run (its thread_local destructors), long after the module was detached or a failed
    // attach let it go.
    if (OS_LIB_attach_file(&handle->Library, file, loader, true) != 1) {
        ULVAPI_UTILS_ErrorSet(err, 1, "Failed to Attach BE Library %s, error:'%.100s'", path, loader);
        OS_DIAG_trace("%s: Failed to Attach BE Library %s, error:'%.100s'", kFn, path, loader);
        std::free(handle);
        return AG_ATTACH_FAIL;
    }

    // The entry points are gathered in a local table and copied to the handle only after Init has
    // succeeded, so a handle with Methods set is one whose module was initialised.
    BeMethods m{};
    struct Required {
        const char* symbol;
        void** slot;
        const char* failure;
    };
    // These four are mandatory, and the first one missing ends the attach. Each failure text is a
    // format for the symbol followed by the loader's text, so a new entry must keep those two in
    // that order.
    const Required required[] = {
        {"ULVAPI_Init", reinterpret_cast<void**>(&m.Init), "Failed to resolve function %s, error:'%.100s'"},
        {"ULVAPI_Term", reinterpret_cast<void**>(&m.Term), "Failed to resolve function %s, error:'%.100s'"},
        {"ULVAPI_Connect", reinterpret_cast<void**>(&m.Connect), "Failed to resolve function %s, error:'%.100s'"},
        {"ULVAPI_Disconnect", reinterpret_cast<void**>(&m.Disconnect),
         "Failed to resolve method '%s', error:'%.100s'"},
    };
    // Meant for the steps after the library was attached. The library goes first because its
    // address is read from the handle that is freed next.
    auto fail = [&]() {
        OS_LIB_detach(handle->Library);
        std::free(handle);
        return AG_ATTACH_FAIL;
    };
    for (const Required& r : required) {
        *r.slot = resolve(handle, r.symbol, loader);
        if (*r.slot == nullptr) {
            ULVAPI_UTILS_ErrorSet(err, 1, r.failure, r.symbol, loader);
            OS_DIAG_trace("%s: %s", kFn, err != nullptr ? err->text : r.symbol);
            return fail();
        }
    }
    // This entry point and the two after it are optional: a missing one stays null in the table
    // and is merely traced, so whoever calls it must test it first, as AG_ATTACH_connect does with
    // Extended_Length.
    m.ReleaseAttr = reinterpret_cast<ULVAPI_ReleaseAttr_fn>(resolve(handle, "ULVAPI_ReleaseAttr", loader));
    if (m.ReleaseAttr == nullptr) {
        OS_DIAG_TRACE(3, "Failed to resolve function %s, error:'%.100s'", "ULVAPI_ReleaseAttr", loader);
    }
    m.Shutdown = reinterpret_cast<ULVAPI_Shutdown_fn>(resolve(handle, "ULVAPI_Shutdown", loader));
    if (m.Shutdown == nullptr) OS_DIAG_TRACE(3, "Function %s could not be resolved", "ULVAPI_Shutdown");
    m.Extended_Length =
        reinterpret_cast<ULVAPI_Extended_Length_fn>(resolve(handle, "ULVAPI_Extended_Length", loader));
    if (m.Extended_Length == nullptr) OS_DIAG_TRACE(3, "Function %s could not be resolved", "ULVAPI_Extended_Length");

    if (cm_params != nullptr) {
        // Keeps the old array reachable. After a successful append the caller's list is the new
        // one and the old is released, which ends the life of pointers taken from it earlier. If
        // the append fails, the old list stays in use and the attach goes on without the
        // attribute.
        AttrList old = *cm_params;
        if (ULVAPI_UTILS_AttrListAppend_Value2Attr(cm_params, "EXTENDED_LENGTH",
                                                   m.Extended_Length != nullptr ? "Y" : "N") == 0) {
            ULVAPI_utils_release_attr(&old);
        } else {
            OS_DIAG_trace("%s: ERROR: Failed to add attribute '%s' to connection attribute list", kFn,
                          "EXTENDED_LENGTH");
        }
    }

    // Init gets the handle while handle->Methods is still null. Term is not called when Init
    // fails; the library is just let go.
    if (m.Init(handle, 0, err) != ULV_SUCCESS) return fail();

    handle->Methods = static_cast<BeMethods*>(std::malloc(sizeof(BeMethods)));
    if (handle->Methods == nullptr) {
        m.Term(nullptr, err);
        ULVAPI_UTILS_ErrorSet(err, 1, "BeMethods memory allocation failed");
        return fail();
    }
    *handle->Methods = m;
    *out = handle;
    return AG_ATTACH_SUCCESS;
}

int copyAttrInExtended(AttrList* request, AttrList* cm_params, const char* version, ULVError*) {
    static const char* const kFn = "copyAttrInExtended";
    // This is a text comparison, right for two-digit versions: "07" sorts below "08", while "09"
    // and "10" sort above. A bare "7" would sort above "08" and skip the shortening, and a null
    // version counts as empty and so as old.
    if (std::strcmp(text(version), "08") >= 0) {
        OS_DIAG_TRACE(4, "%s: values will not be changed; exit", kFn);
        return 0;
    }
    char* enabled = nullptr;
    // Only the first character is looked at, so "1" and "10" both switch the shortening off.
    if (cm_params != nullptr &&
        ULVAPI_UTILS_AttrListValueGetExact(cm_params, "IS_CM_LONG_AUTOEDIT_ENABLED", &enabled) == 0 &&
        enabled != nullptr && enabled[0] == '1') {
        OS_DIAG_TRACE(4, "%s: Found parameter '%s' with value '%s', values will not be changed", kFn,
                      "IS_CM_LONG_AUTOEDIT_ENABLED", enabled);
        return 0;
    }
    if (request == nullptr || request->Attributes == nullptr) return 0;
    for (int i = 0; i < request->count; ++i) {
        Attr& a = request->Attributes[i];
        if (a.name == nullptr || a.value == nullptr) continue;
        std::size_t keep = 0;
        if (std::strcmp(a.name, "MEMNAME") == 0) {
            keep = 30;
        } else if (std::strncmp(a.name, "%%", 2) == 0) {
            // strncmp takes the text literally and not as a format, so the name has to begin with
            // two percent signs.
            keep = 214;
        } else {
            continue;
        }
        // Cuts in the caller's own buffer, so the request stays shortened after the connect. A
        // MEMNAME of 35 characters loses its last 5; one of exactly 30 is left alone.
        if (std::strlen(a.value) > keep) a.value[keep] = '\0';
    }
    return 0;
}

// On success the caller owns *out. On failure the connection is freed here, while the handle and
// both lists remain the caller's to clean up.
int AG_ATTACH_connect(const char* be_name, BeHandle* handle, AttrList* cm_params, AttrList* request,
                      BeConnection** out, ULVError* err) {
    static const char* const kFn = "AG_ATTACH_connect";
    if (out == nullptr || handle == nullptr || handle->Methods == nullptr) return AG_ATTACH_FAIL;
    *out = nullptr;
    auto* connection = static_cast<BeConnection*>(std::calloc(1, sizeof(BeConnection)));
    if (connection == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 2, "AG_ATTACH_connect failed");
        return AG_ATTACH_FAIL;
    }
    // The handle, name and attributes are filled in before the module's Connect runs, because
    // Connect is given this structure.
    connection->Handle = handle;
    std::snprintf(connection->BackEndName, sizeof connection->BackEndName, "%s", text(be_name));
    // Copies the structure and not the attributes: the connection and cm_params now point to the
    // same array, so releasing both would free it twice.
    if (cm_params != nullptr) connection->Attributes = *cm_params;

    char* extended = nullptr;
    // Long values are dealt with only if the list has EXTENDED_LENGTH, which AG_ATTACH_attach adds
    // to a list it is given. With "N" the version stays "07" and values are shortened; with "Y"
    // and a module that answers "09" they are not; an empty answer falls back to "07".
    if (cm_params != nullptr && ULVAPI_UTILS_AttrListValueGetExact(cm_params, "EXTENDED_LENGTH", &extended) == 0 &&
        extended != nullptr) {
        std::string version = "07";
        if (std::strcmp(extended, "N") != 0 && handle->Methods->Extended_Length != nullptr) {
            version = text(handle->Methods->Extended_Length());
            if (version.empty()) {
                version = "07";
                OS_DIAG_TRACE(2, "%s: protocol version is empty and will be set to '%s'", kFn, version.c_str());
            }
        }
        if (copyAttrInExtended(request, cm_params, version.c_str(), err) != 0) {
            std::free(connection);
            return AG_ATTACH_FAIL;
        }
    }

    banner("Connect", connection->BackEndName);
    print_list(">>>>> Connect Attrs:", cm_params);
    print_list(">>>>> Input Attrs:", request);

    // The shortening has to come before this call, since the module reads the request here.
    const ULVRC rc = handle->Methods->Connect(handle, connection, request, err);
    if (rc == ULV_SUCCESS) {
        *out = connection;
        return AG_ATTACH_SUCCESS;
    }
    OS_DIAG_TRACE(2, "Error: %s", err != nullptr ? err->text : "");
    std::free(connection);
    // Only an unavailable module needs the further look at the protocol version; any other failure
    // is a plain 2.
    if (rc != ULV_UNAVAILABLE) return AG_ATTACH_FAIL;
    OS_DIAG_trace("%s: ULVAPI Connect returned ULV_UNAVAILABLE", kFn);
    char protocol[GM_PARAM_GET_SIZE] = "01";
    // The default is written again after a failed read, so the result does not depend on what that
    // read left in the buffer. "01" gives 1, which is below 9, and so the caller gets
    // AG_ATTACH_FAIL; "09" gives 9 and the caller gets 55.
    if (GM_PARAM_get("CONFIG", "PROTOCOL_VERSION", protocol) != 1) std::snprintf(protocol, sizeof protocol, "01");
    if (std::atoi(protocol) >= 9) {
        OS_DIAG_trace("%s: Returning CM_UNAVAILABLE", kFn);
        return AG_ATTACH_UNAVAILABLE;
    }
    OS_DIAG_trace("%s: ... but returning CM_FAIL due to low protocol version", kFn);
    return AG_ATTACH_FAIL;
}

// Attaches and connects in one step. On success the connection carries both the handle and the
// parameter list, and AG_ATTACH_detach_disconnect gives all of it back.
int AG_ATTACH_attach_connect(const char* be_name, AttrList* request, BeConnection** out, ULVError* err) {
    if (out == nullptr) return AG_ATTACH_FAIL;
    *out = nullptr;
    AttrList params{};
    BeHandle* handle = nullptr;
    if (params_and_attach(be_name, "Failed to Load Back End Name '%s'", &params, &handle, err) != 1) {
        return AG_ATTACH_FAIL;
    }
    const int rc = AG_ATTACH_connect(be_name, handle, &params, request, out, err);
    // The connect has freed its connection by now, which leaves the handle and the list to undo
    // here.
    if (rc != AG_ATTACH_SUCCESS) {
        ULVError scratch{};   // keeps the module's own error of the Connect
        AG_ATTACH_detach(handle, &scratch);
        ULVAPI_utils_release_attr(&params);
    }
    return rc;
}

// Makes a connection structure around an attached module without calling the module's Connect.
int AG_ATTACH_attach_only(const char* be_name, void*, BeConnection** out, ULVError* err) {
    if (out == nullptr) return AG_ATTACH_FAIL;
    *out = nullptr;
    AttrList params{};
    BeHandle* handle = nullptr;
    if (params_and_attach(be_name, "Failed to attach Back End Name '%s'", &params, &handle, err) != 1) {
        return AG_ATTACH_FAIL;
    }
    auto* connection = static_cast<BeConnection*>(std::calloc(1, sizeof(BeConnection)));
    if (connection == nullptr) {
        ULVAPI_UTILS_ErrorSet(err, 2, "AG_ATTACH_attach_only failed to allocate memory for Connection");
        ULVError scratch{};
        AG_ATTACH_detach(handle, &scratch);
        ULVAPI_utils_release_attr(&params);
        return AG_ATTACH_FAIL;
    }
    connection->Handle = handle;
    std::snprintf(connection->BackEndName, sizeof connection->BackEndName, "%s", text(be_name));
    // The list passes to the connection here, which is why params is not released on the way out.
    connection->Attributes = params;
    *out = connection;
    return AG_ATTACH_SUCCESS;
}

// The action is bound first, and a result other than 1 ends the work: with 5 the Action slot has
// its stub, but the data slots have not been touched.
int AG_ATTACH_resolve(BeHandle* handle, const char* object, ObjectMethods* methods, ULVError* err) {
    if (handle == nullptr || methods == nullptr) return AG_ATTACH_FAIL;
    object = text(object);
    const int rc = resolve_action(handle, object, methods, err,
                                  "Action currently not supported. Failed to resolve '%s'. Error:'%.100s'");
    if (rc != AG_ATTACH_SUCCESS) return rc;
    return resolve_data(handle, object, methods, err);
}

int AG_ATTACH_resolve_specific(BeHandle* handle, const char* object, const char* mode, ObjectMethods* methods,
                               ULVError* err) {
    if (handle == nullptr || methods == nullptr) return AG_ATTACH_FAIL;
    object = text(object);
    // The mode must match exactly, in capitals. A null mode is taken as empty and ends in the "Not
    // a valid mode" error.
    if (std::strcmp(text(mode), "ACTION") == 0) {
        return resolve_action(handle, object, methods, err, "Failed to resolve method '%s', error:'%.100s'");
    }
    if (std::strcmp(text(mode), "DATA") == 0) return resolve_data(handle, object, methods, err);
    ULVAPI_UTILS_ErrorSet(err, 2, "Not a valid mode '%s'", text(mode));
    return AG_ATTACH_FAIL;
}

// Turns the module's 0 into the agent's 1. The connection and its attributes are not freed, so the
// caller still has to do that, whatever the result.
int AG_ATTACH_disconnect(BeConnection* connection, ULVError* err) {
    if (connection == nullptr) return AG_ATTACH_SUCCESS;
    banner("Disconnect", connection->BackEndName);
    if (connection->Handle == nullptr || connection->Handle->Methods == nullptr) return AG_ATTACH_FAIL;
    if (connection->Handle->Methods->Disconnect(connection, err) == ULV_SUCCESS) return AG_ATTACH_SUCCESS;
    OS_DIAG_TRACE(2, "Error: %s", err != nullptr ? err->text : "");
    return AG_ATTACH_FAIL;
}

int AG_ATTACH_detach(BeHandle* handle, ULVError* err) {
    if (handle == nullptr) return AG_ATTACH_SUCCESS;
    // Term has to run before the library is let go, because its code lives there, and while
    // Methods is still set, because the call goes through that table.
    if (handle->Methods != nullptr) {
        (void)handle->Methods->Term(handle, err);
        std::free(handle->Methods);
        handle->Methods = nullptr;
        OS_LIB_detach(handle->Library);
    }
    std::free(handle);
    return AG_ATTACH_SUCCESS;
}

// Ends the connection together with its handle, so it suits a connection that has the handle to
// itself; others sharing the handle would be left with a freed one. Whatever the result, the
// connection must not be used afterwards.
int AG_ATTACH_detach_disconnect(BeConnection* connection, ULVError* err) {
    if (connection == nullptr) return AG_ATTACH_FAIL;
    // Stays 2 when there is no bound module to ask; otherwise it is replaced by the module's own
    // code.
    ULVRC rc = AG_ATTACH_FAIL;
    if (connection->Handle != nullptr && connection->Handle->Methods != nullptr) {
        rc = connection->Handle->Methods->Disconnect(connection, err);
    }
    ULVError scratch{};   // Term's result is not looked at; the Disconnect's error stays
    AG_ATTACH_detach(connection->Handle, &scratch);
    ULVAPI_utils_release_attr(&connection->Attributes);
    std::free(connection);
    return rc;
}
