// The switch that stops the listener's requests.
#include "runtime/agent/util/ag_requests_lock.h"

#include <atomic>

#include "runtime/core/os_diag.h"

namespace {

std::atomic<int> g_requests_locked{0};

}  // namespace

void AG_MAIN_lock_requests() {
    OS_DIAG_trace("AG_MAIN_lock_requests");
    g_requests_locked.store(1);
}

int AG_MAIN_are_requests_locked() { return g_requests_locked.load(); }
