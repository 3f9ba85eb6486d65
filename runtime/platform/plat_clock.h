// The clock and sleep seam. Every reading of the wall clock and every wait of the runtime
// goes through here, so that a test can put a fake clock in place and never wait in real time.
#pragma once

#include <cstdint>

namespace plat {

struct TimeMs {
    std::int64_t sec = 0;     // seconds since 1970-01-01 00:00 UTC
    std::uint16_t ms = 0;     // 0-999
};

class ClockSource {
public:
    virtual ~ClockSource() = default;
    virtual TimeMs now() = 0;
    virtual void sleep_ms(std::int64_t ms) = 0;
};

// The clock in force: the system clock unless a test installed another source.
TimeMs clock_now();
void clock_sleep_ms(std::int64_t ms);

// Sleeps ms as clock_sleep_ms does, and ends early when fd (the read end of a pipe; -1 for
// none) is or becomes readable: the milliseconds still left then, else 0. Signals do not end it.
// An installed clock source sleeps its own way and is never woken.
std::int64_t clock_sleep_ms_or_readable(std::int64_t ms, int fd);

// Installs a clock source for the whole process (nullptr restores the system clock).
// The caller keeps ownership and must restore before the source dies.
void set_clock_source(ClockSource* source);

// A clock that stands still until moved; sleeping moves it by the time slept.
class FakeClock : public ClockSource {
public:
    explicit FakeClock(std::int64_t sec = 1700000000, std::uint16_t ms = 0);
    TimeMs now() override;
    void sleep_ms(std::int64_t ms) override;
    void set(std::int64_t sec, std::uint16_t ms = 0);
    void advance_ms(std::int64_t ms);
    std::int64_t slept_ms() const;   // total of all sleeps

private:
    std::int64_t total_ms_;
    std::int64_t slept_ms_ = 0;
};

}  // namespace plat
