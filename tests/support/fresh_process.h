// For a test of what a process does only once (a library's load, the first request's trace
// switch): the running test again, alone, in a new process of the test program, so that it
// finds the process as at its start whatever tests ran before it. The new process's failures
// are this test's.
//
//     if (!testsupport::in_fresh_process()) return;   // first line of the test body
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace testsupport {

// True in the new process, where the body goes on. In the calling process: runs the new one,
// records a failure unless it passed, and gives false.
inline bool in_fresh_process() {
    static constexpr const char* kEnv = "QRN_TEST_FRESH_PROCESS";
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const char* mark = std::getenv(kEnv);
    if (mark != nullptr && name == mark) return true;

    const std::string filter = "--gtest_filter=" + name;
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kEnv, name.c_str(), 1);
        ::execl("/proc/self/exe", "test", filter.c_str(), "--gtest_brief=1", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    if (pid < 0) {
        ADD_FAILURE() << "cannot start a new process for " << name;
        return false;
    }
    int status = 0;
    pid_t got = -1;
    do {
        got = ::waitpid(pid, &status, 0);
    } while (got < 0 && errno == EINTR);
    EXPECT_TRUE(got == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << name << " failed in a process of its own (status " << status << "); its output is above";
    return false;
}

}  // namespace testsupport
