// Puts a fake clock in place for the life of the object.
#pragma once

#include "runtime/platform/plat_clock.h"

namespace testsupport {

class ScopedFakeClock {
public:
    explicit ScopedFakeClock(std::int64_t sec = 1700000000, std::uint16_t ms = 0) : clock_(sec, ms) {
        plat::set_clock_source(&clock_);
    }
    ~ScopedFakeClock() { plat::set_clock_source(nullptr); }
    ScopedFakeClock(const ScopedFakeClock&) = delete;
    ScopedFakeClock& operator=(const ScopedFakeClock&) = delete;

    plat::FakeClock& operator*() { return clock_; }
    plat::FakeClock* operator->() { return &clock_; }

private:
    plat::FakeClock clock_;
};

}  // namespace testsupport
