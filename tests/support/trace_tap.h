// Collects the trace lines of the message and session layers for one test (see
// runtime/core/diag_tap.h) and sets the calling thread's debug level so that every line is
// produced. One instance at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/diag_tap.h"

namespace testsupport {

class TraceTap {
public:
    explicit TraceTap(int debug_level = 6) : old_level_(OS_DIAG_get_debug_level()) {
        OS_DIAG_set_debug_level(debug_level);
        diag_tap_install(&take);
    }
    ~TraceTap() {
        diag_tap_install(nullptr);
        OS_DIAG_set_debug_level(old_level_);
        std::lock_guard<std::mutex> g(lock());
        lines().clear();
    }
    TraceTap(const TraceTap&) = delete;
    TraceTap& operator=(const TraceTap&) = delete;

    std::vector<std::string> all() const {
        std::lock_guard<std::mutex> g(lock());
        return lines();
    }
    bool contains(const std::string& part) const {
        for (const std::string& l : all()) {
            if (l.find(part) != std::string::npos) return true;
        }
        return false;
    }
    void clear() {
        std::lock_guard<std::mutex> g(lock());
        lines().clear();
    }

private:
    static std::mutex& lock() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines() {
        static std::vector<std::string> v;
        return v;
    }
    static void take(const char* line) {
        std::lock_guard<std::mutex> g(lock());
        lines().emplace_back(line);
    }
    int old_level_;
};

}  // namespace testsupport
