// Trace calls of the message and session layers, with a tap for tests: a line goes to the
// trace writer as with OS_DIAG_TRACE / OS_DIAG_trace and, while a tap is installed, its
// formatted text is also handed to the tap (tests check what reaches the trace).
#pragma once

#include "runtime/core/os_diag.h"

// A level-N line (written when the thread's levels want it), as OS_DIAG_TRACE.
#define DIAG_TAP_TRACE(level, ...)                                 \
    do {                                                           \
        if (OS_DIAG_level_wanted(level)) {                         \
            OS_DIAG_set_msg_level(level);                          \
            diag_tap_trace(__VA_ARGS__);                           \
            OS_DIAG_set_msg_level(0);                              \
        }                                                          \
    } while (0)

// A line at the level set before it (a critical line when none), as OS_DIAG_trace.
void diag_tap_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));

using DiagTapFn = void (*)(const char* line);
// Installs a tap for the whole process (nullptr removes it).
void diag_tap_install(DiagTapFn tap);
