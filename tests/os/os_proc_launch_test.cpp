/*
 * Launches a process double and checks that the call returns at once with its pid, that a missing
 * program gives 2 and an empty pid, and that OS_PROC_run_command does the same without tracing.
 * The double writes its open descriptors to a file, which the test polls.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/os/os_proc.h"
#include "tests/support/trace_tap.h"

namespace {

TEST(OsProcLaunch, StartsWithoutWaitingAndReportsThePid) {
    testsupport::TraceTap tap;
    char pid[16] = "x";
    const std::string line = std::string("\"") + QRN_PROC_DOUBLE_PATH + "\" fds:fds.txt";
    ASSERT_EQ(os_proc_start_process_format(line.c_str(), pid), 1);
    const pid_t started = std::atoi(pid);
    EXPECT_GT(std::atoi(pid), 0);
    EXPECT_EQ(std::to_string(std::atoi(pid)), pid);   // "%d"
    EXPECT_TRUE(tap.contains("os_proc_start_process_format: Command line to execute: " + line));
    EXPECT_TRUE(tap.contains("OUT: os_proc_start_process_format"));
    // The started process works in the caller's current directory.
    std::string listing;
    // The launch does not wait, so the file may come late; the loop allows about 10 s.
    for (int i = 0; i < 1000 && listing.empty(); ++i) {
        std::ifstream in("fds.txt");
        std::stringstream ss;
        ss << in.rdbuf();
        listing = ss.str();
        if (listing.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Descriptor 0, the standard input, is /dev/null.
    EXPECT_NE(listing.find("0 /dev/null"), std::string::npos);

    EXPECT_EQ(os_proc_start_process_format("EXE\\nothing.exe -x", pid), 2);
    EXPECT_STREQ(pid, "");
    EXPECT_TRUE(tap.contains("os_proc_start_process_format: ERROR: Failed to create process using \"EXE\\nothing.exe "
                             "-x\": 'No such file or directory', error: 2"));
    // Drops the earlier lines, so that the check for an empty trace covers only the two
    // run_command calls.
    tap.clear();
    EXPECT_EQ(OS_PROC_run_command("EXE\\nothing.exe", pid), 2);
    EXPECT_EQ(OS_PROC_run_command(line.c_str(), pid), 1);
    EXPECT_TRUE(tap.all().empty());   // no trace lines of its own
    // Neither is a child left to this process to reap.
    for (const pid_t p : {started, static_cast<pid_t>(std::atoi(pid))}) EXPECT_EQ(::waitpid(p, nullptr, WNOHANG), -1) << p;
}

}  // namespace
