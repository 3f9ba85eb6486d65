// Placeholder of the trace writer: keeps the levels, writes nothing.
#include "runtime/core/os_diag.h"

namespace {
thread_local int t_debug = 0;
thread_local int t_msg = 0;
thread_local int t_buffered = 5;
}  // namespace

bool OS_DIAG_level_wanted(int level) { return t_buffered >= level || t_debug >= level; }
void OS_DIAG_open(const char*, const char*) {}
void OS_DIAG_close() {}
void OS_DIAG_trace(const char*, ...) {}
void OS_DIAG_vtrace(const char*, va_list) {}
int OS_DIAG_get_debug_level() { return t_debug; }
void OS_DIAG_set_debug_level(int level) { t_debug = level; }
int OS_DIAG_get_msg_level() { return t_msg; }
void OS_DIAG_set_msg_level(int level) { t_msg = level; }
int OS_DIAG_get_buffered_level() { return t_buffered; }
void OS_DIAG_set_buffered_level(int level) { t_buffered = level; }
