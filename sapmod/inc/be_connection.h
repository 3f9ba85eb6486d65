// The records the agent host and Kestrio share across the control-module interface: the
// signatures of the module-wide entry points as the host binds them, and the list family's
// response handle.
//
// The layouts are part of the interface: never add, remove or reorder a field.
#pragma once

#include <cstddef>

#include "be_list_handle.h"   // the list family's response handle
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"

// ULV result codes of the entry points.
using ULVRC = int;
inline constexpr ULVRC ULV_SUCCESS = 0;
inline constexpr ULVRC ULV_EOS = 2;
inline constexpr ULVRC ULV_UNAVAILABLE = 6;

// BeHandle and the connection record BeConnection are the host's, shared with its module loader.

// The module-wide entry points as the host binds them by name, in the order of its table.
extern "C" {
using ULVAPI_Init_fn = ULVRC (*)(BeHandle* handle, int flags, ULVError* err);
using ULVAPI_Term_fn = ULVRC (*)(BeHandle* handle, ULVError* err);
using ULVAPI_Connect_fn = ULVRC (*)(BeHandle* handle, BeConnection* connection, AttrList* request, ULVError* err);
using ULVAPI_Disconnect_fn = ULVRC (*)(BeConnection* connection, ULVError* err);
using ULVAPI_ReleaseAttr_fn = ULVRC (*)(AttrList* list);
using ULVAPI_Extended_Length_fn = const char* (*)();
using ULVAPI_Shutdown_fn = ULVRC (*)();
}

struct BeMethods {
    ULVAPI_Init_fn Init;
    ULVAPI_Term_fn Term;
    ULVAPI_Connect_fn Connect;
    ULVAPI_Disconnect_fn Disconnect;
    ULVAPI_ReleaseAttr_fn ReleaseAttr;                 // optional
    ULVAPI_Extended_Length_fn Extended_Length;         // optional
    ULVAPI_Shutdown_fn Shutdown;                       // optional
};

static_assert(sizeof(BeMethods) == 7 * sizeof(void*), "BeMethods layout");

// The operations of one object family ("ULVAPI_<family>_ACTION", "_DATA_OPEN", "_DATA_READ",
// "_DATA_WRITE", "_DATA_CLOSE") as the host binds them. The module allocates the data handle at
// the open and frees it at the close.
extern "C" {
using ULVAPI_Action_fn = ULVRC (*)(BeConnection* connection, const char* action, AttrList* in, AttrList* out,
                                   ULVError* err);
using ULVAPI_DataOpen_fn = ULVRC (*)(BeConnection* connection, void** data_handle, AttrList* in, ULVError* err);
using ULVAPI_DataRead_fn = ULVRC (*)(BeConnection* connection, void* data_handle, AttrList* in, AttrList* out,
                                     ULVError* err);
using ULVAPI_DataWrite_fn = ULVRC (*)(BeConnection* connection, void* data_handle, AttrList* in, ULVError* err);
using ULVAPI_DataClose_fn = ULVRC (*)(BeConnection* connection, void* data_handle, AttrList* in, ULVError* err);
}
static_assert(offsetof(BeMethods, Shutdown) == 6 * sizeof(void*), "BeMethods layout");

// The list family's handle (be_list_handle.h): the container request clears the whole record
// and hands it a heap copy of the container's answer in xmlResponse, which from then on belongs
// to the handle.
static_assert(offsetof(list_handle, xmlResponse) == 0, "list_handle layout");
