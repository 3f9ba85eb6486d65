// Trace writer: per-thread debug levels, trace files under PROCLOG, the in-memory buffers.
//
// The call-site rule of the whole system: a level-N line (N 1..6) is produced only when the
// thread's buffered level or debug level is at least N; the message level is N while the line
// is written and 0 again afterwards. A plain OS_DIAG_trace call is a critical line.
#pragma once

#include <cstdarg>

// A level-N trace line, e.g. OS_DIAG_TRACE(3, "OS_FILE_open: '%s'", path).
#define OS_DIAG_TRACE(level, ...)                                  \
    do {                                                           \
        if (OS_DIAG_level_wanted(level)) {                         \
            OS_DIAG_set_msg_level(level);                          \
            OS_DIAG_trace(__VA_ARGS__);                            \
            OS_DIAG_set_msg_level(0);                              \
        }                                                          \
    } while (0)

// true when the buffered level or the debug level of the calling thread is at least level.
bool OS_DIAG_level_wanted(int level);

void OS_DIAG_open(const char* path, const char* trace_name);
void OS_DIAG_close();
void OS_DIAG_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void OS_DIAG_vtrace(const char* format, va_list args);

int OS_DIAG_get_debug_level();
void OS_DIAG_set_debug_level(int level);
int OS_DIAG_get_msg_level();
void OS_DIAG_set_msg_level(int level);
int OS_DIAG_get_buffered_level();
void OS_DIAG_set_buffered_level(int level);
