// The response handle of the SAP list family, shared with the agent host across the
// control-module interface: a fixed-size record that the family hands on and releases. The
// module's container requests clear the whole record and then hand it a heap copy of the
// container's answer in xmlResponse (memory of the C library), which from then on belongs to the
// handle and is freed by the family. The family completes the record with its own members
// behind xmlResponse. The layout is part of the interface: never add, remove or reorder a field.
#pragma once

#include <cstddef>

struct list_handle {
    char* xmlResponse;
};

static_assert(offsetof(list_handle, xmlResponse) == 0, "list_handle layout");
