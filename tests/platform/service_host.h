// The service side of the service tests: a service program (this test binary, started as the
// service) reports its states through the manager in force and stops on the stop control.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "runtime/platform/plat_service.h"

namespace service_host {

inline std::mutex g_mutex;
inline std::condition_variable g_cv;
inline bool g_stop = false;

inline void report(std::uint32_t state, std::uint32_t accepted) {
    plat::ServiceStatus s;
    s.state = state;
    s.controls_accepted = accepted;
    plat::service_control().set_status(s);
}

// The control handler: a stop reports STOP_PENDING and ends run_until_stopped.
inline void handler(std::uint32_t control) {
    if (control != plat::kServiceControlStop) return;
    report(plat::kServiceStopPending, 0);
    {
        std::lock_guard<std::mutex> g(g_mutex);
        g_stop = true;
    }
    g_cv.notify_all();
}

// Reports RUNNING (taking stop and shutdown), waits for the stop, and reports STOPPED.
inline void run_until_stopped() {
    report(plat::kServiceRunning, plat::kServiceAcceptStop | plat::kServiceAcceptShutdown);
    std::unique_lock<std::mutex> lock(g_mutex);
    g_cv.wait(lock, [] { return g_stop; });
    lock.unlock();
    report(plat::kServiceStopped, 0);
}

}  // namespace service_host
