// A test run leaves nothing in the temporary directory, also when a test's body ran in a child
// that ended by _exit, a signal or a crash and so never removed its agent directory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kHelperEnv = "QRN_RUN_DIR_HELPER";

std::string own_exe_path() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

// The process has ended: gone, or a zombie waiting for its new parent to reap it.
bool ended(pid_t pid) {
    for (int i = 0; i < 200; ++i) {
        if (::kill(pid, 0) != 0) return true;
        std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::size_t close = stat.rfind(')');
        if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
        ::usleep(5000);   // the kill is sent; its delivery is not instant
    }
    return false;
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
    // A program left running, as a daemon whose test failed before it could stop it, that keeps
    // writing into its agent directory.
    testsupport::Child child([](testsupport::Child& c) -> int {
        testsupport::AgentDir dir;
        // The program is told apart by what it was started with: it is reported once it runs,
        // which closes the pipe's write end on its exec.
        int started[2];
        if (::pipe2(started, O_CLOEXEC) != 0) return 1;
        const pid_t writer = ::fork();
        if (writer == 0) {
            const int null_fd = ::open("/dev/null", O_RDWR);
            for (int fd = 0; fd < 3; ++fd) ::dup2(null_fd, fd);
            ::execl("/bin/sh", "sh", "-c", "while :; do mkdir -p \"$0/late\"; sleep 0.01; done", dir.path().c_str(),
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(started[1]);
        char byte;
        while (::read(started[0], &byte, 1) < 0 && errno == EINTR) {
        }
        ::close(started[0]);
        c.write_line(dir.path() + " " + std::to_string(writer));
        ::_exit(0);
    });
    const std::string line = child.read_line();
    child.wait();
    std::printf("dir %s\nwriter %s\n", line.substr(0, line.find(' ')).c_str(), line.substr(line.find(' ') + 1).c_str());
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
        const std::string self = own_exe_path();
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
    pid_t writer = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t nl = text.find('\n', pos);
        std::string line = text.substr(pos, nl == std::string::npos ? std::string::npos : nl - pos);
        pos = nl == std::string::npos ? text.size() : nl + 1;
        if (line.rfind("run ", 0) == 0) run = line.substr(4);
        if (line.rfind("dir ", 0) == 0) dirs.push_back(line.substr(4));
        if (line.rfind("writer ", 0) == 0) writer = static_cast<pid_t>(std::atol(line.c_str() + 7));
    }
    ASSERT_FALSE(run.empty()) << text;
    ASSERT_EQ(dirs.size(), 4u) << text;
    ASSERT_GT(writer, 0) << text;
    EXPECT_NE(run, testsupport::run_dir());
    EXPECT_TRUE(ended(writer));
    EXPECT_FALSE(fs::exists(run)) << run;
    for (const std::string& d : dirs) {
        EXPECT_EQ(d.rfind(run + "/qrn_agentdir_", 0), 0u) << d;
        EXPECT_FALSE(fs::exists(d)) << d;
    }
}
