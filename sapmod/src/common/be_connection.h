// The records the agent host and Kestrio share across the control-module interface, and the
// list family's response handle.
//
// The layouts are part of the interface: never add, remove or reorder a field.
#pragma once

#include <cstddef>

#include "common/be_list_handle.h"   // the list family's response handle
#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"

// ULVRC, the entry-point signatures, BeMethods and ObjectMethods are the host's, in
// runtime/core/ulvapi_conn.h.

// The list family's handle (be_list_handle.h): the container request clears the whole record
// and hands it a heap copy of the container's answer in xmlResponse, which from then on belongs
// to the handle.
static_assert(offsetof(list_handle, xmlResponse) == 0, "list_handle layout");
