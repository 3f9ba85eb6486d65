// The command-line client's scripted module double (fakecm_cli.so) as the agent loads it: loading
// it here first makes the agent bind this very copy, which the test then scripts and asks. A
// process forked afterwards keeps the script and records its own calls.
#pragma once

#include <dlfcn.h>

#include <string>

#include "tests/doubles/fake_cli_cm.h"

class FakeCliModule {
public:
    FakeCliModule() {
        handle_ = ::dlopen(FAKECM_DIR "/fakecm_cli.so", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        reset_ = reinterpret_cast<fakecli_reset_fn>(::dlsym(handle_, "fakecli_reset"));
        set_ = reinterpret_cast<fakecli_set_fn>(::dlsym(handle_, "fakecli_set"));
        calls_ = reinterpret_cast<fakecli_calls_fn>(::dlsym(handle_, "fakecli_calls"));
        input_ = reinterpret_cast<fakecli_input_fn>(::dlsym(handle_, "fakecli_input"));
        reset_();
    }
    ~FakeCliModule() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    bool loaded() const { return input_ != nullptr; }
    void script(const FakeCliScript& s) { set_(&s); }
    std::string calls() const { return calls_(); }
    std::string input(const std::string& call) const { return input_(call.c_str()); }

private:
    void* handle_ = nullptr;
    fakecli_reset_fn reset_ = nullptr;
    fakecli_set_fn set_ = nullptr;
    fakecli_calls_fn calls_ = nullptr;
    fakecli_input_fn input_ = nullptr;
};
