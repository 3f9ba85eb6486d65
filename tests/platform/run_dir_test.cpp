// A test run leaves nothing in the temporary directory, also when a test's body ran in a child
// that ended by _exit, a signal or a crash and so never removed its agent directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperEnv = "QRN_RUN_DIR_HELPER";

std::string self_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

}  // namespace

// Run by the test below as a test run of its own: prints its run directory, then the agent
// directories of children that end without tidying up.
TEST(RunDirHelper, ChildrenEndWithoutTidyingUp) {
    if (std::getenv(kHelperEnv) == nullptr) GTEST_SKIP() << "runs only as the run the test below starts";
    std::printf("run %s\n", testsupport::run_dir().c_str());
    enum class End { Exit, Kill, Abort };
    for (End end : {End::Exit, End::Kill, End::Abort}) {
        testsupport::Child child([end](testsupport::Child& c) -> int {
            testsupport::AgentDir dir;
            c.write_line(dir.path());
            if (end == End::Kill) ::raise(SIGKILL);
            if (end == End::Abort) {
                ::signal(SIGABRT, SIG_DFL);
                std::abort();
            }
            ::_exit(0);
        });
        const std::string path = child.read_line();
        child.wait();
        EXPECT_TRUE(fs::is_directory(path)) << path;   // the child left it
        std::printf("dir %s\n", path.c_str());
    }
    std::fflush(stdout);
}

TEST(RunDir, ChildrenThatDieLeaveNothingBehind) {
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    std::fflush(nullptr);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::close(out[0]);
        ::close(out[1]);
        // A run of its own: it does not find this run's directory.
        ::unsetenv(testsupport::kRunDirEnv);
        ::setenv(kHelperEnv, "1", 1);
        const std::string self = self_path();
        ::execl(self.c_str(), self.c_str(), "--gtest_filter=RunDirHelper.*", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;

    std::string run;
    std::vector<std::string> dirs;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("run ", 0) == 0) run = line.substr(4);
        if (line.rfind("dir ", 0) == 0) dirs.push_back(line.substr(4));
    }
    ASSERT_FALSE(run.empty()) << text;
    ASSERT_EQ(dirs.size(), 3u) << text;
    EXPECT_NE(run, testsupport::run_dir());
    EXPECT_FALSE(fs::exists(run)) << run;
    for (const std::string& d : dirs) {
        EXPECT_EQ(d.rfind(run + "/qrn_agentdir_", 0), 0u) << d;
        EXPECT_FALSE(fs::exists(d)) << d;
    }
}
