/*
 * Exercises command-line splitting, detached process start, the disk-space query and the print
 * device. The launch tests start real processes and learn what a child saw from a file it writes,
 * because a detached process is not a child the test could wait for. The disk and printer tests
 * install a replacement through a setter and pass null to take it out again.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_launch.h"
#include "tests/support/agent_dir.h"

namespace {

using Args = std::vector<std::string>;

// A quote in the middle of a word switches grouping without ending the word, so a"b c"d is the
// single argument "ab cd". An empty pair of quotes still makes an argument, while a line of blanks
// makes none.
TEST(PlatLaunchSplit, WindowsArgumentRules) {
    struct Case {
        const char* line;
        Args args;
    };
    const Case cases[] = {
        {"", {}},
        {"   \t ", {}},
        {"prog", {"prog"}},
        {"  prog   a  b\tc  ", {"prog", "a", "b", "c"}},
        {"prog \"a b\" c", {"prog", "a b", "c"}},
        {"prog a\"b c\"d", {"prog", "ab cd"}},
        {"prog \"\"", {"prog", ""}},
        {"prog a\\\"b", {"prog", "a\"b"}},                  // 1 backslash + quote: literal quote
        {"prog a\\\\\"b c\"", {"prog", "a\\b c"}},          // 2 backslashes + quote: one, quote groups
        {"prog a\\\\\\\"b", {"prog", "a\\\"b"}},            // 3 backslashes + quote: one and a quote
        {"prog a\\b\\\\c", {"prog", "a\\b\\\\c"}},          // backslashes elsewhere are kept
        {"prog \"a\"\"b\"", {"prog", "a\"b"}},              // "" inside a group: a quote
        {"prog \"unclosed arg", {"prog", "unclosed arg"}},
        {"\"C:\\Program Files\\x.exe\" -a", {"C:\\Program Files\\x.exe", "-a"}},   // program: backslashes kept
        {"EXE\\P_QRNAT.EXE run Default", {"EXE\\P_QRNAT.EXE", "run", "Default"}},
        {"qrnagxalert -MSG \"(T_1_2) say \\\"hi\\\" ok\" ", {"qrnagxalert", "-MSG", "(T_1_2) say \"hi\" ok"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plat::split_command_line(c.line), c.args) << c.line;
    }
}

// Waits (up to about 10 s of real time) for a file the started process writes.
std::string await_file(const testsupport::AgentDir& dir, const std::string& rel, const std::string& ending) {
    // The ending tells a finished file from one the process is still writing. An empty read counts
    // as not there yet.
    for (int i = 0; i < 1000; ++i) {
        std::string s = dir.read(rel);
        if (!s.empty() && s.size() >= ending.size() && s.compare(s.size() - ending.size(), ending.size(), ending) == 0) {
            return s;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // After a timeout the caller gets whatever was written so far, so its own comparison fails and
    // shows the partial text.
    return dir.read(rel);
}

class PlatLaunchTest : public ::testing::Test {
protected:
    testsupport::AgentDir dir_;
};

TEST_F(PlatLaunchTest, ChildHoldsOnlyNullStandardDescriptorsAndLeavesNoZombie) {
    // A descriptor of ours without close-on-exec must not reach the child either.
    int leaked = ::dup(0);
    ASSERT_GE(leaked, 0);
    const std::string out = dir_.path() + "/fds.txt";
    int pid = 0;
    // The program path is quoted so that blanks in it do not split it. The output path after
    // "fds:" is not, so it must hold none.
    ASSERT_EQ(plat::launch_detached(std::string("\"") + QRN_PROC_DOUBLE_PATH + "\" fds:" + out, &pid), 0);
    EXPECT_GT(pid, 0);
    std::string listing = await_file(dir_, "fds.txt", "\n");
    std::istringstream lines(listing);
    std::string line;
    std::vector<std::string> seen;
    while (std::getline(lines, line)) seen.push_back(line);
    // An inherited descriptor would add a fourth line, and a closed standard one would leave a
    // line out.
    EXPECT_EQ(seen, (std::vector<std::string>{"0 /dev/null", "1 /dev/null", "2 /dev/null"})) << listing;
    ::close(leaked);
    // Only the intermediate process was ours, and it has been reaped: no child is left to wait for.
    errno = 0;
    // With WNOHANG a running child would give 0 and a zombie its pid; only a process with no
    // children at all gets -1 and ECHILD.
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

TEST_F(PlatLaunchTest, ScriptsRunThroughShWithTheirArgumentsUntouched) {
    // Each argument is printed with a bar after it, which makes the argument boundaries visible in
    // the output.
    dir_.write("EXE/job.cmd", "printf '%s|' \"$@\" > out.txt\n");
    int pid = 0;
    // The file is found although case and slashes differ from the name written above. A shell
    // reading this line would end the command at the semicolon, expand $HOME and run id.
    ASSERT_EQ(plat::launch_detached("exe\\JOB.CMD \"a b\" \";rm -rf x\" '$HOME' `id`", &pid), 0);
    // Single quotes group nothing by these rules; no shell reads the line.
    EXPECT_EQ(await_file(dir_, "out.txt", "|"), "a b|;rm -rf x|'$HOME'|`id`|");
}

TEST_F(PlatLaunchTest, ProgramsThatCannotStartFail) {
    // A value other than 0, so that the check below proves the failed call stored 0.
    int pid = 77;
    errno = 0;
    EXPECT_EQ(plat::launch_detached("EXE\\missing.exe run", &pid), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(pid, 0);
    dir_.write("EXE/plain.txt", "not a program");
    ::chmod((dir_.path() + "/EXE/plain.txt").c_str(), 0644);
    // The file exists but has no execute permission, hence EACCES and not ENOENT.
    EXPECT_EQ(plat::launch_detached("EXE\\plain.txt", &pid), -1);
    EXPECT_EQ(errno, EACCES);
    // The shell itself could start, so a missing script has to be noticed separately for the
    // caller to get ENOENT.
    EXPECT_EQ(plat::launch_detached("EXE\\missing.cmd stop", &pid), -1);
    EXPECT_EQ(errno, ENOENT);
    // Blanks split into no arguments, which leaves no program to name.
    EXPECT_EQ(plat::launch_detached("   ", &pid), -1);
    EXPECT_EQ(errno, EINVAL);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);   // nothing left behind
}

TEST(PlatDiskSpace, RealDiskAndTestFigure) {
    plat::DiskSpace s;
    ASSERT_TRUE(plat::disk_space(".", &s));
    EXPECT_GT(s.total, 0);
    // A file system may keep free blocks in reserve for root, so the two figures can differ.
    EXPECT_LE(s.available, s.free);
    plat::DiskSpace fixed{80 * 1048576LL, 100 * 1048576LL, 90 * 1048576LL};
    plat::set_disk_space_for_tests(&fixed);
    // The installed figure answers for a path that need not exist.
    ASSERT_TRUE(plat::disk_space("/nowhere", &s));
    EXPECT_EQ(s.available, fixed.available);
    plat::set_disk_space_for_tests(nullptr);
    // The failure shows that the real query is back.
    EXPECT_FALSE(plat::disk_space("/no/such/dir/at/all", &s));
}

TEST(PlatPrinter, NoPrintersUnlessARecorderIsInstalled) {
    EXPECT_EQ(plat::open_print_device("HP"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidName);
    plat::RecordingPrinter rec;
    plat::set_print_device_for_tests(&rec);
    plat::PrintDevice* d = plat::open_print_device("HP");
    ASSERT_EQ(d, &rec);
    EXPECT_EQ(rec.device, "HP");
    EXPECT_TRUE(d->start_page("doc"));
    EXPECT_TRUE(d->text_out(0, 100, "line"));
    plat::close_print_device(d);   // the recorder stays the test's
    // rec is a local, so it is taken out before it goes out of scope.
    plat::set_print_device_for_tests(nullptr);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0].y, 100);
}

}  // namespace
