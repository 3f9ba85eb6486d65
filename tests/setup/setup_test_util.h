// Shared pieces of the setup tools' tests: a tool's main run in process with its output caught,
// and the arguments a double recorded.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace setuptest {

using Args = std::vector<std::string>;

// Runs a tool's main with argv[0] and the arguments after it; returns its exit code and, when
// out is given, what it wrote on its standard output.
inline int run_main(int (*main_fn)(int, char**), const std::string& argv0, const Args& args,
                    std::string* out = nullptr) {
    Args all{argv0};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    testing::internal::CaptureStdout();
    const int rc = main_fn(static_cast<int>(all.size()), argv.data());
    std::string captured = testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = captured;
    return rc;
}

// The arguments of a record a double wrote, each ended by a NUL byte.
inline Args recorded_args(const std::string& record) {
    Args args;
    std::size_t start = 0;
    for (std::size_t i = 0; i < record.size(); ++i) {
        if (record[i] == '\0') {
            args.push_back(record.substr(start, i - start));
            start = i + 1;
        }
    }
    return args;
}

}  // namespace setuptest
