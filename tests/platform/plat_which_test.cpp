#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_which.h"
#include "tests/support/agent_dir.h"

namespace {

// An agent directory with programs beside the agent and in two PATH directories.
class FindProgramTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (const char* p = std::getenv("PATH")) old_path_ = p;
        put("u.exe", 0755);           // beside the agent only
        put("both", 0755);            // beside the agent and on PATH
        put("bin1/both", 0755);
        put("bin1/onpath", 0644);     // not executable: the next directory's copy counts
        put("bin2/onpath", 0755);
        put("bin1/locked", 0644);     // on PATH, but nowhere runnable
        put("bin2/job.cmd", 0644);    // a script needs to be readable only
        put("EXE/sub.exe", 0755);
        ::setenv("PATH", (dir_.path() + "/bin1:" + dir_.path() + "/bin2").c_str(), 1);
    }
    void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }
    void put(const std::string& rel, mode_t mode) {
        dir_.write(rel, "#!/bin/sh\necho " + rel + "\n");
        ::chmod((dir_.path() + "/" + rel).c_str(), mode);
    }

    testsupport::AgentDir dir_;
    std::string old_path_;
};

struct FindCase {
    const char* label;
    const char* name;
    const char* found;   // relative to the agent directory; nullptr: the error below
    int error;
};

TEST_F(FindProgramTest, BesideTheAgentThenOnPath) {
    const FindCase cases[] = {
        {"beside the agent", "u.exe", "./u.exe", 0},
        {"beside the agent, any case", "U.EXE", "./u.exe", 0},
        {"beside the agent before PATH", "both", "./both", 0},
        {"first runnable on PATH", "onpath", "bin2/onpath", 0},
        {"readable script on PATH", "JOB.CMD", "bin2/job.cmd", 0},
        {"with a directory, as given", "exe\\SUB.EXE", "EXE/sub.exe", 0},
        {"with a directory, not looked up", "bin2\\u.exe", "bin2/u.exe", 0},
        {"nowhere", "missing.exe", nullptr, ENOENT},
        {"on PATH but not runnable", "locked", nullptr, EACCES},
        {"empty", "", nullptr, EINVAL},
    };
    for (const FindCase& c : cases) {
        SCOPED_TRACE(c.label);
        std::string found = "untouched";
        errno = 0;
        if (c.found == nullptr) {
            EXPECT_EQ(plat::find_program(c.name, &found), -1);
            EXPECT_EQ(errno, c.error);
            EXPECT_EQ(found, "untouched");
            EXPECT_EQ(plat::last_error(), plat::error_from_errno(c.error));
        } else {
            ASSERT_EQ(plat::find_program(c.name, &found), 0);
            const std::string want = c.found[0] == '.' ? std::string(c.found) : dir_.path() + "/" + c.found;
            // A name with a directory comes back relative, as it was given.
            EXPECT_TRUE(found == want || found == c.found) << found;
        }
    }
}

// Every launcher uses the one lookup: a bare name beside the agent starts, one that is nowhere
// fails before anything runs.
TEST_F(FindProgramTest, LauncherFindsBareNamesBesideTheAgent) {
    dir_.write("mark.exe", "#!/bin/sh\necho started > mark.txt\n");
    ::chmod((dir_.path() + "/mark.exe").c_str(), 0755);
    int pid = 0;
    ASSERT_EQ(plat::launch_detached("mark.exe", &pid), 0);
    for (int i = 0; i < 500 && dir_.read("mark.txt").empty(); ++i) ::usleep(10000);
    EXPECT_EQ(dir_.read("mark.txt"), "started\n");
    errno = 0;
    EXPECT_EQ(plat::launch_detached("missing.exe run", &pid), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

}  // namespace
