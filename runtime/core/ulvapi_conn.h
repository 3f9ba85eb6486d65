// The host's records of a loaded control module and of one connection with it, shared by the
// agent's module loader and the control modules (Kestrio). The layout is the host's: do not
// add, remove or reorder fields.
#pragma once

#include <cstddef>

#include "runtime/core/ulvapi_attr.h"

// One attached control module library; only the host looks inside.
struct BeHandle;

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
