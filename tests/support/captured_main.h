// A program's main function run in the test's own process on the given words (the program's
// name first), with what it printed to standard output and to standard error.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

struct CapturedRun {
    int rc = 0;
    std::string out;   // standard output
    std::string err;   // standard error
};

inline CapturedRun run_captured(const std::function<int(int, char**)>& main, std::vector<std::string> words) {
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    CapturedRun r;
    r.rc = main(static_cast<int>(words.size()), argv.data());
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    return r;
}

}  // namespace testsupport
