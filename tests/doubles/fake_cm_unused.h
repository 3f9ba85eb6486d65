// The data operations a scripted control module must export for the agent to bind it but that
// its tests never use: an open hands out no handle, a read fails, writes and closes succeed.
#pragma once

#include "runtime/core/ulvapi_conn.h"

// Expand it once per object at namespace scope: it defines ordinary exported functions, so a
// second expansion for the same name would clash. OBJ is pasted into the names, so
// FAKECM_UNUSED_DATA(JOB) defines ULVAPI_JOB_DATA_OPEN, _READ, _WRITE and _CLOSE; the object's
// ACTION is left for the module to write. The open succeeds yet sets the handle to null, so there
// is nothing to free and the close ignores its argument. The read returns 2, the code the other
// doubles here use for the end of a stream, and touches neither the output list nor the error.
#define FAKECM_UNUSED_DATA(OBJ)                                                                                  \
    extern "C" __attribute__((visibility("default"))) ULVRC ULVAPI_##OBJ##_DATA_OPEN(BeConnection*, void** data, \
                                                                                    AttrList*, ULVError*) {      \
        *data = nullptr;                                                                                         \
        return 0;                                                                                                \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) ULVRC ULVAPI_##OBJ##_DATA_READ(BeConnection*, void*,       \
                                                                                    AttrList*, AttrList*,        \
                                                                                    ULVError*) {                 \
        return 2;                                                                                                \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) ULVRC ULVAPI_##OBJ##_DATA_WRITE(BeConnection*, void*,      \
                                                                                     AttrList*, ULVError*) {     \
        return 0;                                                                                                \
    }                                                                                                            \
    extern "C" __attribute__((visibility("default"))) ULVRC ULVAPI_##OBJ##_DATA_CLOSE(BeConnection*, void*,      \
                                                                                     AttrList*, ULVError*) {     \
        return 0;                                                                                                \
    }
