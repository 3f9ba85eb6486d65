/*
 * Routes the two configuration reads through process-wide function pointers, with built-in answers
 * while a pointer is null.
 */
#include "runtime/os/os_seams.h"

#include <atomic>

namespace {

// Empties the buffer as well, so a caller that ignores the code still reads a valid string.
int no_version(char* out, std::size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return 2;
}

int no_key(const char*, const char*, char* out, std::size_t size) {
    if (out != nullptr && size > 0) out[0] = '\0';
    return 6;
}

std::atomic<OS_SEAM_agent_version_fn> g_version{nullptr};
std::atomic<OS_SEAM_param_get_fn> g_param_get{nullptr};

}  // namespace

void OS_SEAM_set_agent_version(OS_SEAM_agent_version_fn fn) { g_version.store(fn); }
void OS_SEAM_set_param_get(OS_SEAM_param_get_fn fn) { g_param_get.store(fn); }

int OS_SEAM_agent_version(char* out, std::size_t size) {
    // Loaded once: a reset by another thread between the test and the call cannot produce a null
    // call.
    OS_SEAM_agent_version_fn fn = g_version.load();
    return fn != nullptr ? fn(out, size) : no_version(out, size);
}

int OS_SEAM_param_get(const char* table, const char* key, char* out, std::size_t size) {
    OS_SEAM_param_get_fn fn = g_param_get.load();
    return fn != nullptr ? fn(table, key, out, size) : no_key(table, key, out, size);
}
