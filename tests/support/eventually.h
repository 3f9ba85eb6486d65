// Waiting in real time for what another process or thread does: the clock seam does not reach it.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls the condition every 50 ms for at most the given seconds; true once it holds.
inline bool eventually(const std::function<bool()>& done, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

}  // namespace testsupport
