/*
 * Gives out the pid text from an atomically swappable function, or from the OS layer when that is
 * null.
 */
#include "runtime/dsect/dsect_seams.h"

#include <atomic>

#include "runtime/os/os_proc.h"

namespace dsect_seam {
namespace {
std::atomic<PidTextFn> g_pid{nullptr};
}  // namespace

void set_pid_text(PidTextFn fn) { g_pid.store(fn); }

const char* pid_text() {
    PidTextFn fn = g_pid.load();
    return fn != nullptr ? fn() : OS_PROC_get_pid_string();
}

}  // namespace dsect_seam
