// The SAP module's trace lines: "[file:line] function: text".
//
// A level-N line is written when the calling thread's debug level (not its buffered level) is at
// least N; the message level stays 0 around it, so the line goes to the trace file and never to
// the in-memory buffers. BE_TRACE_CRIT writes a critical line whatever the level (at debug level
// 0 the trace writer then dumps its buffers).
#pragma once

#include "runtime/core/os_diag.h"

// The file name without its directories.
constexpr const char* be_trace_file(const char* path) {
    const char* base = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/' || *p == '\\') base = p + 1;
    }
    return base;
}

#define BE_TRACE(level, fmt, ...)                                                                      \
    do {                                                                                               \
        if (os_diag_levels.debug >= (level))                                                           \
            OS_DIAG_trace("[%s:%d] %s: " fmt, be_trace_file(__FILE__), __LINE__,                      \
                          __func__ __VA_OPT__(, ) __VA_ARGS__);                                        \
    } while (0)

#define BE_TRACE_CRIT(fmt, ...)                                                                        \
    OS_DIAG_trace("[%s:%d] %s: " fmt, be_trace_file(__FILE__), __LINE__, __func__ __VA_OPT__(, ) __VA_ARGS__)
