// A judged program is started through its descriptor by both launchers: what runs is the file
// judged even when its path names another by the time it starts, and a script still sees the
// name and arguments it would have had.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_trust.h"
#include "tests/support/agent_dir.h"

namespace {

namespace fs = std::filesystem;

struct ExecCase {
    const char* label;
    const char* name;      // the program below EXE
    const char* content;   // nullptr: a copy of the process double (a program)
    const char* args;      // the command line after the program
    const char* expected;  // what the program leaves in out.txt; "$0" stands for its path
};

class PlatExecFixture : public ::testing::Test {
protected:
    // Writes the case's program, judges it, then puts another file in its place.
    plat::TrustedFile judge_then_swap(const ExecCase& c) {
        const std::string path = dir_.path() + "/EXE/" + c.name;
        if (c.content != nullptr) {
            dir_.write(std::string("EXE/") + c.name, c.content);
        } else {
            fs::create_directories(dir_.path() + "/EXE");
            fs::copy_file(QRN_PROC_DOUBLE_PATH, path, fs::copy_options::overwrite_existing);
        }
        EXPECT_EQ(::chmod(path.c_str(), 0755), 0);
        plat::TrustedFile file;
        std::string reason;
        EXPECT_TRUE(plat::open_trusted("./EXE/" + std::string(c.name), &file, &reason)) << reason;
        dir_.write("EXE/swap", "#!/bin/sh\necho swapped > out.txt\n");
        EXPECT_EQ(::chmod((dir_.path() + "/EXE/swap").c_str(), 0755), 0);
        EXPECT_EQ(::rename((dir_.path() + "/EXE/swap").c_str(), path.c_str()), 0);
        return file;
    }
    std::string expected(const ExecCase& c) const {
        std::string text = c.expected;
        const std::string self = "./EXE/" + std::string(c.name);
        for (std::size_t at = text.find("$0"); at != std::string::npos; at = text.find("$0", at + self.size())) {
            text.replace(at, 2, self);
        }
        return text;
    }
    // out.txt once it ends with a line break (up to about 10 s of real time).
    std::string await_out() const {
        for (int i = 0; i < 1000; ++i) {
            const std::string s = dir_.read("out.txt");
            if (!s.empty() && s.back() == '\n') return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return dir_.read("out.txt");
    }

    // Runs the case's program by the job runner: its exit code.
    int run_job(const ExecCase& c) {
        plat::TrustedFile file = judge_then_swap(c);
        plat::JobSpec spec;
        spec.argv = plat::split_command_line(std::string("EXE\\") + c.name + " " + c.args);
        spec.judged = &file;
        spec.own_group = false;
        plat::Job job;
        if (plat::job_start(spec, &job) != 0) return -1;
        file.close();   // the child holds what it needs
        int code = -1;
        if (plat::job_resume(&job) != 0 || plat::job_wait(&job, -1, &code) != 1) return -2;
        plat::job_release(&job);
        return code;
    }

    testsupport::AgentDir dir_;
};

class PlatExecTest : public PlatExecFixture, public ::testing::WithParamInterface<ExecCase> {};

TEST_P(PlatExecTest, TheJobRunnerStartsTheFileJudged) {
    const ExecCase& c = GetParam();
    EXPECT_EQ(run_job(c), 0);
    EXPECT_EQ(dir_.read("out.txt"), expected(c));
}

TEST_P(PlatExecTest, TheDetachedLauncherStartsTheFileJudged) {
    const ExecCase& c = GetParam();
    plat::TrustedFile file = judge_then_swap(c);
    int pid = 0;
    ASSERT_EQ(plat::launch_detached(std::string("EXE\\") + c.name + " " + c.args, &pid, &file), 0);
    EXPECT_GT(pid, 0);
    EXPECT_EQ(await_out(), expected(c));
}

INSTANTIATE_TEST_SUITE_P(
    Programs, PlatExecTest,
    ::testing::Values(
        ExecCase{"CmdScriptKeepsItsNameAndArguments", "job.cmd", "printf '%s|' \"$0\" \"$@\" > out.txt; echo >> out.txt\n",
                 "\"a b\" c", "$0|a b|c|\n"},
        ExecCase{"ShellHashBangScriptKeepsItsNameAndArguments", "job.exe",
                 "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > out.txt; echo >> out.txt\n", "\"a b\" c", "$0|a b|c|\n"},
        // -f: no file name is expanded.
        ExecCase{"ShellOptionOfTheHashBangLineHolds", "noglob.exe", "#!/bin/sh -f\necho * > out.txt\n", "", "*\n"},
        ExecCase{"OtherInterpreterReadsTheScriptThroughItsDescriptor", "env.exe",
                 "#!/usr/bin/env sh\nprintf '%s|' \"$@\" > out.txt; echo >> out.txt\n", "\"a b\" c", "a b|c|\n"},
        // The program gets no descriptor of the caller's, the judged one neither.
        ExecCase{"ProgramKeepsOnlyItsStandardStreams", "prog.exe", nullptr, "fds:out.txt",
                 "0 /dev/null\n1 /dev/null\n2 /dev/null\n"}),
    [](const ::testing::TestParamInfo<ExecCase>& i) { return std::string(i.param.label); });

// As execvp does, the job runner has /bin/sh read a file that is no program the system knows.
TEST_F(PlatExecFixture, TheJobRunnerHasShReadTextWithoutHashBang) {
    const ExecCase c{"", "plain.exe", "printf '%s|' \"$0\" \"$@\" > out.txt; echo >> out.txt\n", "x", "$0|x|\n"};
    EXPECT_EQ(run_job(c), 0);
    EXPECT_EQ(dir_.read("out.txt"), expected(c));
}

}  // namespace
