/*
 * Formats each trace line for the process-wide tap while one is installed, from a copy of the
 * arguments, because the trace writer still needs the original list afterwards.
 */
#include "runtime/core/diag_tap.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

namespace {
std::atomic<DiagTapFn> g_tap{nullptr};
}  // namespace

void diag_tap_install(DiagTapFn tap) { g_tap.store(tap); }

void diag_tap_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    DiagTapFn tap = g_tap.load();
    if (tap != nullptr) {
        va_list copy;
        va_copy(copy, args);
        char line[8192];
        std::vsnprintf(line, sizeof line, format, copy);
        va_end(copy);
        tap(line);
    }
    OS_DIAG_vtrace(format, args);
    va_end(args);
}
