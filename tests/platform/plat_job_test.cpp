// Jobs that keep the caller's standard streams or get files of their own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "runtime/platform/plat_job.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

// Runs one job in a child whose standard streams are the files in.txt, out.txt and err.txt of
// the directory; the job reads a line and writes it back on both output streams.
int run_with_console_files(const testsupport::AgentDir& dir, bool inherit) {
    testsupport::Child child([&](testsupport::Child&) {
        const std::string base = dir.path() + "/";
        int in = ::open((base + "in.txt").c_str(), O_RDONLY);
        int out = ::open((base + "out.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        int err = ::open((base + "err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (in < 0 || out < 0 || err < 0) return 90;
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(err, 2);
        plat::JobSpec spec;
        spec.argv = {"/bin/sh", "-c", "read line; echo \"out $line\"; echo \"err $line\" >&2"};
        spec.own_group = false;
        spec.inherit_streams = inherit;
        plat::Job job;
        if (plat::job_start(spec, &job) != 0 || plat::job_resume(&job) != 0) return 91;
        int code = -1;
        if (plat::job_wait(&job, -1, &code) != 1) return 92;
        plat::job_release(&job);
        return code;
    });
    return child.wait();
}

TEST(PlatJob, StandardStreamsAreTheCallersOnlyWhenAsked) {
    testsupport::AgentDir dir;
    dir.write("in.txt", "hello\n");
    dir.write("out.txt", "before\n");   // kept: the child appends to what the caller had written
    ASSERT_EQ(run_with_console_files(dir, true), 0);
    EXPECT_EQ(dir.read("out.txt"), "before\nout hello\n");
    EXPECT_EQ(dir.read("err.txt"), "err hello\n");

    // Without the option the job reads and writes nothing of the caller's.
    ASSERT_EQ(run_with_console_files(dir, false), 0);
    EXPECT_EQ(dir.read("out.txt"), "before\nout hello\n");
    EXPECT_EQ(dir.read("err.txt"), "err hello\n");
}

TEST(PlatJob, BothOutputStreamsCanShareOneFileInTheOrderWritten) {
    testsupport::AgentDir dir;
    const std::string out = dir.path() + "/both.txt";
    ASSERT_EQ(plat::create_private_file(out, true), 0);
    dir.write("both.txt", "old content that is replaced\n");
    plat::JobSpec spec;
    spec.argv = {"/bin/sh", "-c", "echo one; echo two >&2; echo three; echo four >&2"};
    spec.own_group = false;
    spec.stdout_path = out;
    spec.stderr_path = dir.path() + "/unused.txt";
    spec.stderr_to_stdout = true;
    plat::Job job;
    ASSERT_EQ(plat::job_start(spec, &job), 0);
    ASSERT_EQ(plat::job_resume(&job), 0);
    int code = -1;
    ASSERT_EQ(plat::job_wait(&job, -1, &code), 1);
    plat::job_release(&job);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(dir.read("both.txt"), "one\ntwo\nthree\nfour\n");
    EXPECT_FALSE(dir.exists("unused.txt"));
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
