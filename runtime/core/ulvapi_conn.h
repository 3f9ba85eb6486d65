// The host's records of a loaded control module and of one connection with it, shared by the
// agent's module loader and the control modules (Kestrio). The layout is the host's: do not
// add, remove or reorder fields.
#pragma once

#include <cstddef>

#include "runtime/core/ulvapi_attr.h"

// One attached control module library; only the host looks inside.
struct BeHandle;

// ULV result codes of the entry points.
using ULVRC = int;
inline constexpr ULVRC ULV_SUCCESS = 0;
inline constexpr ULVRC ULV_EOS = 2;
inline constexpr ULVRC ULV_UNAVAILABLE = 6;

struct BeConnection {
    BeHandle* Handle;       // the module the connection belongs to
    char BackEndName[128];  // the application type the connection serves (at most 127 characters)
    AttrList Attributes;    // the connection settings; the header is taken over from the caller
    void* UserData;         // the module's own context (Kestrio: the version object)
    int DataWrite;          // set by the host; data writes need it non-zero
};

static_assert(offsetof(BeConnection, Handle) == 0, "BeConnection layout");
static_assert(offsetof(BeConnection, BackEndName) == 8, "BeConnection layout");
static_assert(offsetof(BeConnection, Attributes) == 136, "BeConnection layout");
static_assert(offsetof(BeConnection, UserData) == 160, "BeConnection layout");
static_assert(offsetof(BeConnection, DataWrite) == 168, "BeConnection layout");
static_assert(sizeof(BeConnection) == 176, "BeConnection layout");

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
static_assert(offsetof(BeMethods, Init) == 0, "BeMethods layout");
static_assert(offsetof(BeMethods, Term) == 1 * sizeof(void*), "BeMethods layout");
static_assert(offsetof(BeMethods, Connect) == 2 * sizeof(void*), "BeMethods layout");
static_assert(offsetof(BeMethods, Disconnect) == 3 * sizeof(void*), "BeMethods layout");
static_assert(offsetof(BeMethods, ReleaseAttr) == 4 * sizeof(void*), "BeMethods layout");
static_assert(offsetof(BeMethods, Extended_Length) == 5 * sizeof(void*), "BeMethods layout");
static_assert(offsetof(BeMethods, Shutdown) == 6 * sizeof(void*), "BeMethods layout");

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

// One object type's operations; all null before it is resolved.
struct ObjectMethods {
    ULVAPI_Action_fn Action;
    ULVAPI_DataOpen_fn DataOpen;
    ULVAPI_DataRead_fn DataRead;
    ULVAPI_DataWrite_fn DataWrite;
    ULVAPI_DataClose_fn DataClose;
};

static_assert(sizeof(ObjectMethods) == 5 * sizeof(void*), "ObjectMethods layout");
static_assert(offsetof(ObjectMethods, Action) == 0, "ObjectMethods layout");
static_assert(offsetof(ObjectMethods, DataOpen) == 1 * sizeof(void*), "ObjectMethods layout");
static_assert(offsetof(ObjectMethods, DataRead) == 2 * sizeof(void*), "ObjectMethods layout");
static_assert(offsetof(ObjectMethods, DataWrite) == 3 * sizeof(void*), "ObjectMethods layout");
static_assert(offsetof(ObjectMethods, DataClose) == 4 * sizeof(void*), "ObjectMethods layout");
