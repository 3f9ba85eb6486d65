// The agent's side of the control module contract: load a module by name and directory, bind
// its entry points, connect and disconnect, bind the operations of an object type, and put stubs
// where a module lacks an operation.
//
// Results of the agent's operations: 1 success, 2 failure, 5 action not supported, 55 the
// module is unavailable (only for servers of protocol "09" or higher). The module's own entry
// points return ULVRC (0 success). AG_ATTACH_detach_disconnect hands on the module's Disconnect
// result, so 0 is its success.
#pragma once

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"

inline constexpr int AG_ATTACH_SUCCESS = 1;
inline constexpr int AG_ATTACH_FAIL = 2;
inline constexpr int AG_ATTACH_NOT_SUPPORTED = 5;
inline constexpr int AG_ATTACH_UNAVAILABLE = 55;

inline constexpr int AG_ATTACH_LIB_NAME_MAX = 31;
inline constexpr int AG_ATTACH_LIB_DIR_MAX = 255;

// One attached control module library.
struct BeHandle {
    char LibName[AG_ATTACH_LIB_NAME_MAX + 1];   // CM_LIB_NAME, without directory and extension
    char LibDir[AG_ATTACH_LIB_DIR_MAX + 1];     // CM_DIR
    void* Library;                              // the loaded library
    BeMethods* Methods;                         // the module's entry points, owned by the handle
};

int AG_ATTACH_attach(const char* lib_name, const char* dir, BeHandle** out, ULVError* err, AttrList* cm_params);
int AG_ATTACH_connect(const char* be_name, BeHandle* handle, AttrList* cm_params, AttrList* request,
                      BeConnection** out, ULVError* err);
int AG_ATTACH_attach_connect(const char* be_name, AttrList* request, BeConnection** out, ULVError* err);
int AG_ATTACH_attach_only(const char* be_name, void* unused, BeConnection** out, ULVError* err);
int AG_ATTACH_resolve(BeHandle* handle, const char* object, ObjectMethods* methods, ULVError* err);
// mode "ACTION" or "DATA".
int AG_ATTACH_resolve_specific(BeHandle* handle, const char* object, const char* mode, ObjectMethods* methods,
                               ULVError* err);
int AG_ATTACH_disconnect(BeConnection* connection, ULVError* err);
int AG_ATTACH_detach(BeHandle* handle, ULVError* err);
int AG_ATTACH_detach_disconnect(BeConnection* connection, ULVError* err);

// Shortens long values of the request for modules of protocol below "08": MEMNAME to 30
// characters, "%%" values to 214, unless IS_CM_LONG_AUTOEDIT_ENABLED begins with '1'. 0.
int copyAttrInExtended(AttrList* request, AttrList* cm_params, const char* version, ULVError* err);

// Stand-ins for operations a module lacks: error code 1 "NOT IMPLEMENTED".
extern "C" {
ULVRC ULVAPI_STUB_ACTION(BeConnection* connection, const char* action, AttrList* in, AttrList* out, ULVError* err);
ULVRC ULVAPI_STUB_DATA_OPEN(BeConnection* connection, void** data_handle, AttrList* in, ULVError* err);
ULVRC ULVAPI_STUB_DATA_READ(BeConnection* connection, void* data_handle, AttrList* in, AttrList* out,
                            ULVError* err);
ULVRC ULVAPI_STUB_DATA_WRITE(BeConnection* connection, void* data_handle, AttrList* in, ULVError* err);
}
