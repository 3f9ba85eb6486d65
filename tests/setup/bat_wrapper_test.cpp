// The batch-then-executable wrapper, in process on a fake clock and as the real program, with a
// batch file and a wrapped program that record their arguments and end with a chosen code.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "setup/bat_wrapper.h"
#include "tests/setup/setup_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"

namespace {

using setuptest::Args;

// A double that appends its tag to ran.txt, records its arguments (NUL-separated) in
// <tag>.rec, says it ran on its standard output and ends with the code in <tag>.code (0 when
// that file is missing). The batch double runs through the shell; the program double is an
// executable script.
std::string double_text(const std::string& tag) {
    return "#!/bin/sh\n"
           "echo " + tag + " >> ran.txt\n"
           "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > " + tag + ".rec\n"
           "echo \"" + tag + " ran\"\n"
           "[ -f " + tag + ".code ] && exit \"$(cat " + tag + ".code)\"\n"
           "exit 0\n";
}

class BatWrapperTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(dir_.path().find('.'), std::string::npos) << "the cases need a path without '.'"; }

    // Writes "<base>.bat" and "<base>_old.exe" below the test directory.
    void write_doubles(const std::string& base) {
        dir_.write(base + ".bat", double_text("bat"));
        dir_.write(base + "_old.exe", double_text("exe"));
        ::chmod((dir_.path() + "/" + base + "_old.exe").c_str(), 0755);
    }

    int run(const std::string& invocation, const Args& args, std::string* out = nullptr) {
        return setuptest::run_main(bat_wrapper_main, invocation, args, out);
    }

    Args recorded(const std::string& tag) const { return setuptest::recorded_args(dir_.read(tag + ".rec")); }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
};

struct WrapCase {
    const char* name;
    const char* invocation;   // below the test directory
    const char* doubles;      // base of the doubles below the test directory
    Args args;
    bool runs_batch;
    Args received;            // what both commands receive
};

class BatWrapperRuns : public BatWrapperTest, public ::testing::WithParamInterface<WrapCase> {};

TEST_P(BatWrapperRuns, BatchRunsFirstOnlyForAllAmongTheFirstTwoArguments) {
    const WrapCase& c = GetParam();
    write_doubles(c.doubles);
    std::string out;
    EXPECT_EQ(run(dir_.path() + "/" + c.invocation, c.args, &out), 0);
    EXPECT_EQ(dir_.read("ran.txt"), c.runs_batch ? "bat\nexe\n" : "exe\n");
    if (c.runs_batch) {
        EXPECT_EQ(recorded("bat"), c.received);
    }
    EXPECT_EQ(recorded("exe"), c.received);
    // Both write to the wrapper's own console.
    EXPECT_EQ(out, c.runs_batch ? "bat ran\nexe ran\n" : "exe ran\n");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatWrapperRuns,
    ::testing::Values(
        WrapCase{"AllFirst", "bin/prog.exe", "bin/prog", {"ALL", "x"}, true, {"ALL", "x"}},
        WrapCase{"AllSecond", "bin/prog.exe", "bin/prog", {"a", "ALL"}, true, {"a", "ALL"}},
        WrapCase{"AllInLowerCase", "bin/prog.exe", "bin/prog", {"all", "a"}, false, {"all", "a"}},
        WrapCase{"AllThird", "bin/prog.exe", "bin/prog", {"a", "b", "ALL"}, false, {"a", "b", "ALL"}},
        WrapCase{"NoArguments", "bin/prog.exe", "bin/prog", {}, false, {}},
        WrapCase{"NameWithoutDot", "bin/prog", "bin/prog", {"ALL"}, true, {"ALL"}},
        // The last '.' may stand in a directory's name: the base ends there.
        WrapCase{"DotInTheDirectoryOnly", "my.dir/prog", "my", {"ALL"}, true, {"ALL"}},
        WrapCase{"ArgumentWithBlanksArrivesSplit", "bin/prog.exe", "bin/prog", {"ALL", "two words"}, true,
                 {"ALL", "two", "words"}},
        // No shell reads the command: these are plain text to both.
        WrapCase{"ShellCharactersArriveAsText", "bin/prog.exe", "bin/prog", {"ALL", "a;id", "$(id)", "`id`", "x|y&z"},
                 true, {"ALL", "a;id", "$(id)", "`id`", "x|y&z"}}),
    [](const ::testing::TestParamInfo<WrapCase>& info) { return std::string(info.param.name); });

// Called by a relative path, as from a shell in its own directory: a '.' of a "." or ".."
// component is no extension, so the base keeps the whole program name.
struct RelativeCase {
    const char* name;
    std::string invocation;   // relative to the test directory, which is the current one
    const char* doubles;      // base of the doubles below the test directory
};

// Named in test output by its label.
void PrintTo(const RelativeCase& c, std::ostream* os) { *os << c.name; }

class BatWrapperRelative : public BatWrapperTest, public ::testing::WithParamInterface<RelativeCase> {};

TEST_P(BatWrapperRelative, FindsTheBatchFileAndTheProgramBesideIt) {
    const RelativeCase& c = GetParam();
    dir_.write("bin/.keep", "");
    write_doubles(c.doubles);
    EXPECT_EQ(run(c.invocation, {"ALL", "x"}), 0);
    EXPECT_EQ(dir_.read("ran.txt"), "bat\nexe\n");
    EXPECT_EQ(recorded("exe"), (Args{"ALL", "x"}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BatWrapperRelative,
    ::testing::Values(RelativeCase{"DotSlash", "./prog", "prog"},
                      RelativeCase{"DotSlashIntoAFolder", "./bin/prog", "bin/prog"},
                      RelativeCase{"ThroughTheParent", "bin/../prog", "prog"},
                      RelativeCase{"DotSlashWithExtension", "./bin/prog.exe", "bin/prog"}),
    [](const ::testing::TestParamInfo<RelativeCase>& info) { return std::string(info.param.name); });

TEST_F(BatWrapperTest, EndsWithTheLastCommandsCode) {
    write_doubles("bin/prog");
    const std::string prog = dir_.path() + "/bin/prog.exe";

    dir_.write("bat.code", "3");   // a failing batch file stops the wrapper
    EXPECT_EQ(run(prog, {"ALL"}), 3);
    EXPECT_EQ(dir_.read("ran.txt"), "bat\n");

    dir_.write("ran.txt", "");
    dir_.write("bat.code", "0");
    dir_.write("exe.code", "7");
    EXPECT_EQ(run(prog, {"ALL"}), 7);
    EXPECT_EQ(dir_.read("ran.txt"), "bat\nexe\n");
}

TEST_F(BatWrapperTest, CommandsThatCannotStartFail) {
    const std::string prog = dir_.path() + "/bin/prog.exe";
    // No wrapped program: it cannot be started.
    dir_.write("bin/prog.bat", double_text("bat"));
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(prog, {"a"}), 255);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("prog_old.exe: The file was not found."), std::string::npos) << err;

    // No batch file: the shell that runs it fails, and the program does not run.
    dir_.write("bin/other_old.exe", double_text("exe"));
    ::chmod((dir_.path() + "/bin/other_old.exe").c_str(), 0755);
    testing::internal::CaptureStderr();
    EXPECT_NE(run(dir_.path() + "/bin/other.exe", {"ALL"}), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_FALSE(dir_.exists("ran.txt"));
}

// The real program, installed under the wrapped program's name.
TEST_F(BatWrapperTest, ProgramTakesItsBaseFromTheNameItIsInvokedBy) {
    write_doubles("bin/prog");
    dir_.write("exe.code", "5");
    const std::string link = dir_.path() + "/bin/prog.exe";
    ASSERT_EQ(::symlink(BAT_WRAPPER_PATH, link.c_str()), 0);
    const std::string out_path = dir_.path() + "/wrapper.out";
    testsupport::Child child([&](testsupport::Child&) {
        int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        std::string a0 = link;
        char a1[] = "a b";
        char a2[] = "ALL";
        char* argv[] = {a0.data(), a1, a2, nullptr};
        ::execv(a0.c_str(), argv);
        return 99;
    });
    EXPECT_EQ(child.wait(), 5);
    EXPECT_EQ(dir_.read("wrapper.out"), "bat ran\nexe ran\n");
    EXPECT_EQ(recorded("exe"), (Args{"a", "b", "ALL"}));
}

// The real program answers "--version" under its own name; installed in another program's
// place it passes the word on like every other argument.
TEST_F(BatWrapperTest, VersionIsAnsweredOnlyUnderItsOwnName) {
    write_doubles("bin/prog");
    const std::string own = dir_.path() + "/bat_wrapper";
    const std::string installed = dir_.path() + "/bin/prog.exe";
    ASSERT_EQ(::symlink(BAT_WRAPPER_PATH, own.c_str()), 0);
    ASSERT_EQ(::symlink(BAT_WRAPPER_PATH, installed.c_str()), 0);
    const std::string out_path = dir_.path() + "/wrapper.out";
    auto run_real = [&](const std::string& program) {
        testsupport::Child child([&](testsupport::Child&) {
            int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2(fd, 1);
            std::string a0 = program;
            char a1[] = "--version";
            char* argv[] = {a0.data(), a1, nullptr};
            ::execv(a0.c_str(), argv);
            return 99;
        });
        return child.wait();
    };
    EXPECT_EQ(run_real(own), 0);
    EXPECT_EQ(dir_.read("wrapper.out").rfind("Kestrio 9.0.21.214 - ", 0), 0u) << dir_.read("wrapper.out");
    EXPECT_FALSE(dir_.exists("ran.txt"));
    EXPECT_EQ(run_real(installed), 0);
    EXPECT_EQ(dir_.read("wrapper.out"), "exe ran\n");
    EXPECT_EQ(recorded("exe"), (Args{"--version"}));
}

}  // namespace
