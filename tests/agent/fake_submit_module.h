// The scripted job module (fakecm_submit.so) as the agent loads it, reached by name for its
// script.
#pragma once

#include <dlfcn.h>

#include <sstream>
#include <string>

#include "tests/doubles/fake_submit_cm.h"

namespace testsupport {

// The job module as the agent loads it, reached by name for its script.
class FakeSubmitModule {
public:
    FakeSubmitModule() {
        // RTLD_LOCAL keeps the module's symbols out of the global scope, so they are reached by
        // dlsym on this handle.
        handle_ = ::dlopen(FAKECM_DIR "/fakecm_submit.so", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        reset_ = reinterpret_cast<fakesubmit_reset_fn>(::dlsym(handle_, "fakesubmit_reset"));
        set_ = reinterpret_cast<fakesubmit_set_fn>(::dlsym(handle_, "fakesubmit_set"));
        probe_ = reinterpret_cast<fakesubmit_probe_fn>(::dlsym(handle_, "fakesubmit_probe"));
        calls_ = reinterpret_cast<fakesubmit_calls_fn>(::dlsym(handle_, "fakesubmit_calls"));
        input_ = reinterpret_cast<fakesubmit_input_fn>(::dlsym(handle_, "fakesubmit_input"));
        reset_();
    }
    ~FakeSubmitModule() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    // False after a failed dlopen, when the constructor returns before any lookup; the methods
    // below need it to be true.
    bool loaded() const { return calls_ != nullptr; }
    void script(const FakeSubmitScript& s) { set_(&s); }
    // Takes a plain function pointer, so a lambda passed here must not capture anything.
    void probe(void (*p)()) { probe_(p); }
    std::string calls() const { return calls_(); }
    std::string input(const char* name) const { return input_(name); }
    // Compares whole lines of calls(): with the lines "a", "ab" and "a", count("a") is 2. The
    // record is fetched afresh at each call, so the number covers what was recorded up to that
    // moment.
    int count(const std::string& call) const {
        std::istringstream in(calls());
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == call ? 1 : 0;
        return n;
    }

private:
    void* handle_ = nullptr;
    fakesubmit_reset_fn reset_ = nullptr;
    fakesubmit_set_fn set_ = nullptr;
    fakesubmit_probe_fn probe_ = nullptr;
    fakesubmit_calls_fn calls_ = nullptr;
    fakesubmit_input_fn input_ = nullptr;
};

}  // namespace testsupport
