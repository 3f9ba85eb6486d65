/*
 * Serves wall-clock time and waits either from the system or from a replacement source held in one
 * process-wide atomic pointer. The release store that installs a source pairs with the acquire
 * loads, so a thread that sees the new pointer also sees the object behind it set up. FakeClock is
 * such a source: it holds a total in milliseconds, and sleeping on it adds to that total without
 * waiting.
 */
#include "runtime/platform/plat_clock.h"

#include <poll.h>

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
    // 1500 ms becomes 1 s and 500000000 ns. An interrupted nanosleep leaves the unslept part in
    // rem, and the loop goes on with that rather than starting over.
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

std::int64_t clock_sleep_ms_or_readable(std::int64_t ms, int fd) {
    ClockSource* s = g_source.load(std::memory_order_acquire);
    if (s != nullptr || fd < 0) {
        clock_sleep_ms(ms);
        return 0;
    }
    struct timespec start {};
    ::clock_gettime(CLOCK_MONOTONIC, &start);
    std::int64_t left = ms;
    while (left > 0) {
        struct pollfd p {fd, POLLIN, 0};
        // poll takes an int, so a long wait goes in slices: 2500000 ms takes two of 1000000 and
        // one of 500000.
        const int wait = left > 1000000 ? 1000000 : static_cast<int>(left);
        const int r = ::poll(&p, 1, wait);
        if (r < 0 && errno != EINTR) {   // cannot wait on fd: sleep what is left
            system_sleep_ms(left);
            return 0;
        }
        struct timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        // Measured from the monotonic start, so a step of the wall clock or a signal does not
        // change the length of the wait.
        left = ms - ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000);
        if (r > 0) return left > 0 ? left : 1;   // readable: woken, with at least a token left
    }
    return 0;
}

void set_clock_source(ClockSource* source) { g_source.store(source, std::memory_order_release); }

FakeClock::FakeClock(std::int64_t sec, std::uint16_t ms) : total_ms_(sec * 1000 + ms) {}

// The threads of one test share the clock: every read and step of it is one atomic operation.
namespace {
std::atomic_ref<std::int64_t> at(std::int64_t& v) { return std::atomic_ref<std::int64_t>(v); }
std::int64_t at_load(const std::int64_t& v) {
    return std::atomic_ref<std::int64_t>(const_cast<std::int64_t&>(v)).load();
}
}  // namespace

TimeMs FakeClock::now() {
    // One load gives both parts, so another thread's step cannot fall between them: 1500 gives 1 s
    // and 500 ms.
    const std::int64_t total = at(total_ms_).load();
    return TimeMs{total / 1000, static_cast<std::uint16_t>(total % 1000)};
}

void FakeClock::sleep_ms(std::int64_t ms) {
    if (ms <= 0) return;
    at(total_ms_).fetch_add(ms);
    at(slept_ms_).fetch_add(ms);
}

void FakeClock::set(std::int64_t sec, std::uint16_t ms) { at(total_ms_).store(sec * 1000 + ms); }
void FakeClock::advance_ms(std::int64_t ms) { at(total_ms_).fetch_add(ms); }
std::int64_t FakeClock::slept_ms() const { return at_load(slept_ms_); }

}  // namespace plat
