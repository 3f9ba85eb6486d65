// The start of the service threads that OS_PROC_fork starts for one target, the target's name
// being the thread's block.
#pragma once

#include <cstdio>
#include <cstdlib>

#include "runtime/os/os_proc.h"

// The target's name (at most 63 characters) taken out of the block, which is freed, into target;
// the thread named "<prefix>_<target>" with its start time set, and started up as `process`.
inline void AG_TARGET_THREAD_begin(void* data, const char* prefix, const char* process, char (&target)[64]) {
    std::snprintf(target, sizeof target, "%.63s", data != nullptr ? static_cast<const char*>(data) : "");
    std::free(data);
    char name[96];
    std::snprintf(name, sizeof name, "%s_%s", prefix, target);
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name(name);
    OS_PROC_init(process, 0, nullptr);
}
