#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_thread.h"
#include "tests/doubles/proc_double.h"
#include "tests/os/os_test_util.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fresh_process.h"
#include "tests/support/trace_tap.h"

namespace {

using ostest::read_file;
using ostest::write_file;

constexpr std::int64_t kWaitPerTry = 9000 + 50;   // one blocking request and the pause after it

// The alert utility's recorded calls: one argument vector each.
std::vector<std::vector<std::string>> recorded_alerts(std::size_t expected) {
    std::string text;
    for (int i = 0; i < 1000; ++i) {   // the alert utility runs on its own: wait up to ~10 s for it
        text = read_file("qrnagxalert.record");
        std::size_t ends = 0;
        for (std::size_t p = text.find("--\n"); p != std::string::npos; p = text.find("--\n", p + 3)) ++ends;
        if (ends >= expected) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<std::vector<std::string>> calls(1);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (line == "--") {
            calls.emplace_back();
        } else if (line.size() >= 2) {
            calls.back().push_back(line.substr(1, line.size() - 2));
        }
    }
    calls.pop_back();
    return calls;
}

class OsFileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        ostest::set_agent_env("AGT1");
        OS_PROC_set_name("qrnag");
        OS_PROC_set_thread_name("LOCKER");
        ASSERT_EQ(::symlink(QRN_PROC_DOUBLE_PATH, "qrnagxalert"), 0);
        clear_alert_flag();
    }
    // A lock that succeeds at its first try clears the thread's alert flag.
    static void clear_alert_flag() {
        fd_reg* r = nullptr;
        ASSERT_EQ(OS_FILE_open(&r, "TEMP\\free.txt", OS_FILE_APPEND), 1);
        OS_FILE_close(r);
    }
    void config(const std::string& lines) { write_file("DATA/CONFIG.dat", lines); }
    // Holds the file from another process for the life of the returned double.
    std::unique_ptr<testsupport::ProcDouble> hold(const std::string& rel) {
        write_file(rel, "x");
        auto d = std::make_unique<testsupport::ProcDouble>(
            std::vector<std::string>{"flock:" + plat::current_dir() + "/" + rel, "ready", "wait"});
        EXPECT_TRUE(d->wait_for("ready"));
        return d;
    }
    int count(const std::string& part) const {
        int n = 0;
        for (const std::string& l : tap_.all()) n += l.find(part) != std::string::npos ? 1 : 0;
        return n;
    }
    testsupport::TraceTap tap_;
    testsupport::ScopedFakeClock clock_;
};

TEST_F(OsFileLockTest, HeldFileWaitsAlertsAndGivesUp) {
    if (!testsupport::in_fresh_process()) return;   // the alert's agent name is taken once per process
    config("SEND_FILE_LOCK_FAILED_XALERT Y\n");
    // A '"' in a path is legal here; the alert's message must stay one argument.
    const std::string rel = "TEMP/\"held.txt";
    auto holder = hold(rel);
    fd_reg* r = nullptr;
    EXPECT_EQ(OS_FILE_open(&r, "TEMP\\\"held.txt", OS_FILE_APPEND), 8);
    EXPECT_EQ(clock_->slept_ms(), 400 * kWaitPerTry);
    for (int t = 20; t <= 400; t += 20) {
        const std::string line = "OS_FILE_F_LOCK: Trying to lock file 'TEMP\\\"held.txt', try #" + std::to_string(t);
        int n = 0;
        for (const std::string& l : tap_.all()) n += l == line ? 1 : 0;
        EXPECT_EQ(n, 1) << line;
    }
    EXPECT_EQ(count("OS_FILE_F_LOCK: Trying to lock file"), 20);
    EXPECT_EQ(count("Command line to execute: qrnagxalert -agent AGT1 "), 1);
    EXPECT_EQ(count("Command line to execute: qrnagxalert -CATEGORY "), 1);

    char warn[1024];
    std::snprintf(warn, sizeof warn,
                  "(LOCKER_%d_%d) There might be a problem with the operating system, which is preventing "
                  "Quarnel/Agent from locking files using the _locking WIN API function. Please contact your system "
                  "administrator and check your operating system.",
                  static_cast<int>(::getpid()), plat::thread_id());
    const std::string warn_arg = std::string(warn).substr(0, 252);   // 254 characters with the quotes
    const std::string fail_arg =
        "Failed locking file 'TEMP\\\"held.txt', max number of attempts 400 was exceeded. Please contact your "
        "system administrator and check your operating system.";
    std::set<std::vector<std::string>> got;
    for (auto& call : recorded_alerts(2)) got.insert(call);
    std::set<std::vector<std::string>> want{
        {"-agent", "AGT1", "-CATEGORY", "File_Lock_Failed", "-ID", "901", "-SEVERITY", "W", "-MSG", warn_arg},
        {"-CATEGORY", "File_Lock_Failed", "-ID", "902", "-SEVERITY", "S", "-MSG", fail_arg},
    };
    EXPECT_EQ(got, want);
}

TEST_F(OsFileLockTest, LongPathsGetTheShortFinalMessage) {
    const std::string name(120, 'p');
    auto holder = hold("TEMP/" + name);
    fd_reg* r = nullptr;
    EXPECT_EQ(OS_FILE_open(&r, ("TEMP\\" + name).c_str(), OS_FILE_APPEND), 8);
    EXPECT_EQ(count("Failed locking file using _locking WIN API function, max number of attempts 400 was exceeded."),
              2);   // in the alert's command line and as the last trace
}

TEST_F(OsFileLockTest, AlertSettingSaasAndTheAlertUtilityItself) {
    struct Case {
        const char* config;
        const char* process;
        int alerts;           // alert launches expected
        std::int64_t tries;
    };
    const Case cases[] = {
        {"SEND_FILE_LOCK_FAILED_XALERT No\n", "qrnag", 0, 400},
        {"SEND_FILE_LOCK_FAILED_XALERT yes\n", "qrnag", 2, 400},
        {"SEND_FILE_LOCK_FAILED_XALERT \n", "qrnag", 2, 400},
        {"INSTALL_CATEGORY NEW\n", "qrnag", 0, 400},
        {"", "p_QRNAGXALERT_x", 0, 4},
    };
    auto holder = hold("TEMP/f.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.config) + c.process);
        config(c.config);
        ASSERT_EQ(GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE), 1);
        OS_PROC_set_name(c.process);
        clear_alert_flag();   // "No" sets the flag too
        tap_.clear();
        const std::int64_t before = clock_->slept_ms();
        fd_reg* r = nullptr;
        EXPECT_EQ(OS_FILE_open(&r, "TEMP\\f.txt", OS_FILE_APPEND), 8);
        EXPECT_EQ(clock_->slept_ms() - before, c.tries * kWaitPerTry);
        EXPECT_EQ(count("Command line to execute: qrnagxalert"), c.alerts);
        // The traces stay whatever the alerts do.
        EXPECT_EQ(count("OS_FILE_F_LOCK: Trying to lock file"), c.tries == 400 ? 20 : 1);
        OS_FILE_lock("", -1, OS_FILE_LOCK_WAIT);   // a bad descriptor: not retried
    }
}

TEST_F(OsFileLockTest, OnlyAFirstTrySuccessLetsTheThreadAlertAgain) {
    config("SEND_FILE_LOCK_FAILED_XALERT Y\n");
    fd_reg* r = nullptr;
    auto contend = [&] {
        auto holder = hold("TEMP/f.txt");
        tap_.clear();
        EXPECT_EQ(OS_FILE_open(&r, "TEMP\\f.txt", OS_FILE_APPEND), 8);
        holder->finish();
        return std::make_pair(count("-ID 901"), count("-ID 902"));
    };
    EXPECT_EQ(contend(), std::make_pair(1, 1));
    EXPECT_EQ(contend(), std::make_pair(0, 1));   // the thread already told the operators
    ASSERT_EQ(OS_FILE_open(&r, "TEMP\\f.txt", OS_FILE_APPEND), 1);   // first try: the flag clears
    OS_FILE_close(r);
    EXPECT_EQ(contend(), std::make_pair(1, 1));
}

// A line appended on its own takes the same waiting lock as the open for appending: it waits,
// alerts and gives up alike, and a first-try success lets the thread alert again.
TEST_F(OsFileLockTest, AppendedLineTakesTheWaitingLockOfTheOpen) {
    config("SEND_FILE_LOCK_FAILED_XALERT Y\n");
    const std::string line = "one line\n";
    auto append = [&] { return os_file_append_line("TEMP\\f.txt", line.data(), line.size()); };
    auto contend = [&] {
        auto holder = hold("TEMP/f.txt");
        tap_.clear();
        const std::int64_t before = clock_->slept_ms();
        EXPECT_EQ(append(), 8);
        EXPECT_EQ(clock_->slept_ms() - before, 400 * kWaitPerTry);
        holder->finish();
        return std::make_pair(count("-ID 901"), count("-ID 902"));
    };
    EXPECT_EQ(contend(), std::make_pair(1, 1));
    EXPECT_TRUE(tap_.contains("OS_FILE_open: fail to lock file <TEMP\\f.txt>"));
    EXPECT_EQ(contend(), std::make_pair(0, 1));
    ASSERT_EQ(append(), 1);   // first try: the flag clears
    ASSERT_EQ(append(), 1);
    EXPECT_EQ(read_file("TEMP/f.txt"), "x" + line + line);
    EXPECT_EQ(contend(), std::make_pair(1, 1));

    // A missing directory: the open's result and trace; a table's path takes the whole open.
    EXPECT_EQ(os_file_append_line("NOWHERE\\f.txt", line.data(), line.size()), OS_FILE_RC_CANNOT_OPEN);
    EXPECT_TRUE(tap_.contains("OS_FILE_open: Fail open file <NOWHERE\\f.txt>. (2) File or path not found."));
    ASSERT_EQ(os_file_append_line("DATA\\NOTES.dat", line.data(), line.size()), 1);
    EXPECT_EQ(read_file("DATA/NOTES.dat"), line);
}

// A line appended on its own leaves, at every trace level, the trace lines that its open for
// appending, its write and its close leave.
TEST_F(OsFileLockTest, AppendedLineTracesAsItsOpenWriteAndClose) {
    const std::string line = "one line\n";
    for (int level : {0, 1, 2, 3, 4, 6}) {
        SCOPED_TRACE(level);
        OS_DIAG_set_debug_level(level);
        tap_.clear();
        fd_reg* r = nullptr;
        ASSERT_EQ(OS_FILE_open(&r, "TEMP\\f.txt", OS_FILE_APPEND), 1);
        OS_FILE_write(r, line.data(), static_cast<int>(line.size()));
        OS_FILE_close(r);
        const std::vector<std::string> steps = tap_.all();
        tap_.clear();
        ASSERT_EQ(os_file_append_line("TEMP\\f.txt", line.data(), line.size()), 1);
        EXPECT_EQ(tap_.all(), steps);
        if (level >= 2) {
            EXPECT_FALSE(steps.empty());
        }
    }
    std::string twelve;
    for (int i = 0; i < 12; ++i) twelve += line;
    EXPECT_EQ(read_file("TEMP/f.txt"), twelve);
}

TEST_F(OsFileLockTest, LockModesTestNowaitUnlockAndUnknown) {
    write_file("TEMP/free.txt", "x");
    int fd = plat::open("TEMP\\free.txt", O_RDWR);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(OS_FILE_lock("TEMP\\free.txt", fd, OS_FILE_LOCK_TEST), 1);
    int other = plat::open("TEMP\\free.txt", O_RDWR);   // the test left it unlocked
    EXPECT_EQ(OS_FILE_lock("TEMP\\free.txt", other, OS_FILE_LOCK_NOWAIT), 1);
    EXPECT_EQ(OS_FILE_lock("TEMP\\free.txt", fd, OS_FILE_LOCK_TEST), 2);
    EXPECT_EQ(OS_FILE_lock("TEMP\\free.txt", fd, OS_FILE_LOCK_NOWAIT), 2);
    EXPECT_TRUE(tap_.contains("OS_FILE_lock: unable to lock TEMP\\free.txt"));
    EXPECT_EQ(OS_FILE_release(other), 1);
    EXPECT_EQ(OS_FILE_lock("TEMP\\free.txt", fd, OS_FILE_LOCK_NOWAIT), 1);
    EXPECT_EQ(OS_FILE_lock("TEMP\\free.txt", fd, 7), 2);
    EXPECT_TRUE(tap_.contains("ERROR: OS_FILE_lock received unrecognized mode"));
    EXPECT_EQ(clock_->slept_ms(), 0);
    ::close(other);
    ::close(fd);
}

}  // namespace
