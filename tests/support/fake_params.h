// Configuration values for one test: installs the configuration hooks of the runtime over a
// small in-memory table set (table/key -> value, table/section/key -> value, SaaS flag) and
// restores the defaults afterwards. One instance at a time.
#pragma once

#include <cstring>
#include <map>
#include <string>
#include <tuple>

#include "runtime/core/param_hook.h"

namespace testsupport {

// Answers the runtime's table lookups from maps that the test fills. The hooks are plain functions
// with no object argument, so they reach the live instance through the static pointer behind
// current(). Each lookup searches the maps anew, so a later set or erase shows at the next hook
// call. Plain keys and section keys are held apart and never answer for one another.
class FakeParams {
public:
    FakeParams() {
        // Set before the hooks go in, because they dereference this pointer; the destructor undoes
        // both steps in reverse order.
        current() = this;
        param_hook_install(&hooks_);
    }
    ~FakeParams() {
        param_hook_install(nullptr);
        current() = nullptr;
    }
    FakeParams(const FakeParams&) = delete;
    FakeParams& operator=(const FakeParams&) = delete;

    void set(const std::string& table, const std::string& key, const std::string& value) {
        keys_[{table, key}] = value;
    }
    void erase(const std::string& table, const std::string& key) { keys_.erase({table, key}); }
    void set_sub(const std::string& table, const std::string& section, const std::string& key,
                 const std::string& value) {
        subs_[{table, section, key}] = value;
    }
    void saas(bool on) { saas_ = on; }

private:
    static FakeParams*& current() {
        static FakeParams* p = nullptr;
        return p;
    }
    // Copies at most size - 1 bytes and then terminates: "abcdef" with size 4 gives "abc". A cut
    // value still returns 1, and so does a size of 0 or less, which writes nothing.
    static int give(const std::string& v, char* out, int size) {
        if (size <= 0) return 1;
        std::size_t n = v.size() < static_cast<std::size_t>(size - 1) ? v.size() : static_cast<std::size_t>(size - 1);
        std::memcpy(out, v.data(), n);
        out[n] = '\0';
        return 1;
    }
    // A miss returns 6 and leaves the caller's buffer untouched.
    static int get(const char* table, const char* key, char* value, int size) {
        auto it = current()->keys_.find({table, key});
        return it == current()->keys_.end() ? 6 : give(it->second, value, size);
    }
    static int sub(const char* table, const char* section, const char* key, char* value, int size) {
        auto it = current()->subs_.find({table, section, key});
        return it == current()->subs_.end() ? 6 : give(it->second, value, size);
    }
    static int saas_on() { return current()->saas_ ? 1 : 0; }

    std::map<std::pair<std::string, std::string>, std::string> keys_;
    std::map<std::tuple<std::string, std::string, std::string>, std::string> subs_;
    bool saas_ = false;
    ParamHooks hooks_{&get, &sub, &saas_on};
};

}  // namespace testsupport
