#include "runtime/platform/plat_clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace plat {
namespace {

std::atomic<ClockSource*> g_source{nullptr};

TimeMs system_now() {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return TimeMs{static_cast<std::int64_t>(ts.tv_sec), static_cast<std::uint16_t>(ts.tv_nsec / 1000000)};
}

void system_sleep_ms(std::int64_t ms) {
    if (ms <= 0) return;
    struct timespec req {static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1000000)};
    struct timespec rem {};
    while (::nanosleep(&req, &rem) != 0 && errno == EINTR) req = rem;
}

}  // namespace

TimeMs clock_now() {
    ClockSource* s = g_source.load(std::memory_order_acquire);
    return s != nullptr ? s->now() : system_now();
}

void clock_sleep_ms(std::int64_t ms) {
    ClockSource* s = g_source.load(std::memory_order_acquire);
    if (s != nullptr) {
        s->sleep_ms(ms);
    } else {
        system_sleep_ms(ms);
    }
}

void set_clock_source(ClockSource* source) { g_source.store(source, std::memory_order_release); }

FakeClock::FakeClock(std::int64_t sec, std::uint16_t ms) : total_ms_(sec * 1000 + ms) {}

TimeMs FakeClock::now() {
    return TimeMs{total_ms_ / 1000, static_cast<std::uint16_t>(total_ms_ % 1000)};
}

void FakeClock::sleep_ms(std::int64_t ms) {
    if (ms <= 0) return;
    total_ms_ += ms;
    slept_ms_ += ms;
}

void FakeClock::set(std::int64_t sec, std::uint16_t ms) { total_ms_ = sec * 1000 + ms; }
void FakeClock::advance_ms(std::int64_t ms) { total_ms_ += ms; }
std::int64_t FakeClock::slept_ms() const { return slept_ms_; }

}  // namespace plat
