// The scripted job-control module (fakecm_jobctl.so) as the agent loads it, reached by name for
// its script and what it recorded.
#pragma once

#include <dlfcn.h>

#include <sstream>
#include <string>

#include "tests/doubles/fake_jobctl_cm.h"

namespace testsupport {

// Opens the scripted module's shared library and forwards each request to the entry points found
// in it by name. The constructor looks the functions up and then resets the double, so a test
// starts from a clean script and record. A test checks loaded() first, because the other methods
// call through pointers that stay null when the library does not open.
class FakeJobctlModule {
public:
    FakeJobctlModule() {
        // dlopen of a library already in the process gives back the same copy, which is how this
        // object and the agent come to share one script.
        handle_ = ::dlopen(FAKECM_DIR "/fakecm_jobctl.so", RTLD_NOW | RTLD_LOCAL);
        if (handle_ == nullptr) return;
        reset_ = reinterpret_cast<fakejobctl_reset_fn>(::dlsym(handle_, "fakejobctl_reset"));
        set_ = reinterpret_cast<fakejobctl_set_fn>(::dlsym(handle_, "fakejobctl_set"));
        calls_ = reinterpret_cast<fakejobctl_calls_fn>(::dlsym(handle_, "fakejobctl_calls"));
        input_ = reinterpret_cast<fakejobctl_input_fn>(::dlsym(handle_, "fakejobctl_input"));
        written_ = reinterpret_cast<fakejobctl_written_fn>(::dlsym(handle_, "fakejobctl_written"));
        read_size_ = reinterpret_cast<fakejobctl_read_size_fn>(::dlsym(handle_, "fakejobctl_read_size"));
        reset_();
    }
    ~FakeJobctlModule() {
        if (handle_ != nullptr) ::dlclose(handle_);
    }
    // Each object gives back its handle once in the destructor; a copy would close the same handle
    // a second time.
    FakeJobctlModule(const FakeJobctlModule&) = delete;
    FakeJobctlModule& operator=(const FakeJobctlModule&) = delete;

    bool loaded() const { return read_size_ != nullptr; }
    void script(const FakeJobctlScript& s) { set_(&s); }
    std::string calls() const { return calls_(); }
    std::string input(const char* kind, const char* name) const { return input_(kind, name); }
    std::string written() const { return written_(); }
    int read_size() const { return read_size_(); }
    // Splits the recorded text at newlines and counts the lines equal to the whole of call, so a
    // line that merely begins with it adds nothing.
    int count(const std::string& call) const {
        std::istringstream in(calls());
        int n = 0;
        for (std::string l; std::getline(in, l);) n += l == call ? 1 : 0;
        return n;
    }

private:
    void* handle_ = nullptr;
    fakejobctl_reset_fn reset_ = nullptr;
    fakejobctl_set_fn set_ = nullptr;
    fakejobctl_calls_fn calls_ = nullptr;
    fakejobctl_input_fn input_ = nullptr;
    fakejobctl_written_fn written_ = nullptr;
    fakejobctl_read_size_fn read_size_ = nullptr;
};

}  // namespace testsupport
