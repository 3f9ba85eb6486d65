// The programs the agent starts run only from folders that nobody but root or its own account
// may change.
#include <gtest/gtest.h>

#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_util.h"
#include "runtime/os/os_trust.h"
#include "tests/support/child_process.h"
#include "tests/support/other_account.h"
#include "tests/support/eventually.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;

struct LaunchCase {
    const char* label;
    const char* fn;   // the function named by the refusal
    // Starts program (a system path); 1 started, else not.
    std::function<int(const std::string& program)> start;
};

class OsTrustTest : public ::testing::Test {
protected:
    OsTrustTest() {
        GM_PARAM_clear();
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
        tap_.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
    }
    ~OsTrustTest() override {
        OS_PROC_set_prod_dir("");
        GM_PARAM_clear();
    }
    testsupport::TraceTap tap_{4};
};

class OsTrustLaunchTest : public OsTrustTest, public ::testing::WithParamInterface<LaunchCase> {};

TEST_P(OsTrustLaunchTest, AProgramInAFolderOthersMayWriteIsRefusedAndNotRun) {
    const LaunchCase& c = GetParam();
    const std::string open = tap_.dir().path() + "/open";
    tap_.dir().write("open/prog.cmd", "echo ran > \"" + tap_.dir().path() + "/ran.txt\"\n");
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const std::string program = open + "/prog.cmd";

    EXPECT_NE(c.start(program), 1);
    const std::string why = open + " is writable by group or others";
    EXPECT_TRUE(tap_.contains(std::string(c.fn) + ": ERROR: program '" + program + "' refused: " + why));
    EXPECT_NE(tap_.dir().daily_log().find("program " + program + " refused: " + why), std::string::npos);

    // Once the folder is the agent's alone the same program runs: had the refused start run
    // it, its file would be there before this one.
    EXPECT_FALSE(tap_.dir().exists("ran.txt"));
    ASSERT_EQ(::chmod(open.c_str(), 0755), 0);
    EXPECT_EQ(c.start(program), 1);
    EXPECT_TRUE(testsupport::eventually([&] { return tap_.dir().exists("ran.txt"); }, 10));
}

int start_utility(const std::string& program) {
    ULVLIST_handle_typ settings{};
    GM_PARAM_list_set(&settings, "EXE_DEFAULT", ("\"" + program + "\"").c_str());
    ULVLIST_handle_typ params{};
    ULVLIST_handle_typ params2{};
    std::string out(OS_PROC_UTIL_OUT_SIZE + 1, '\0');
    std::string err(OS_PROC_UTIL_OUT_SIZE + 1, '\0');
    char code[32] = {};
    const int rc = OS_PROC_exec_util_with_params("act", &settings, &params, "", &params2, out.data(), err.data(), code);
    GM_PARAM_list_clear(&settings);
    return rc;
}

int start_format(const std::string& program) {
    char pid[16] = {};
    return os_proc_start_process_format(("\"" + program + "\" run").c_str(), pid);
}

int start_command(const std::string& program) {
    char pid[16] = {};
    return OS_PROC_run_command(("\"" + program + "\"").c_str(), pid);
}

INSTANTIATE_TEST_SUITE_P(
    Launchers, OsTrustLaunchTest,
    ::testing::Values(LaunchCase{"TableNamedUtility", "exec_util_execute", start_utility},
                      LaunchCase{"AgentProgram", "os_proc_start_process_format", start_format},
                      LaunchCase{"AgentCommand", "OS_PROC_run_command", start_command}),
    [](const ::testing::TestParamInfo<LaunchCase>& i) { return std::string(i.param.label); });

// A shared folder under /tmp that the account nobody can reach (the test's own run directory
// may lie where only root may enter), removed with everything in it.
class ReachableDir {
public:
    ReachableDir() {
        std::string t = "/tmp/qrn_trust_XXXXXX";
        if (::mkdtemp(t.data()) != nullptr && ::chmod(t.c_str(), 0755) == 0) path_ = t;
    }
    ~ReachableDir() {
        std::error_code ec;
        if (!path_.empty()) fs::remove_all(path_, ec);
    }
    ReachableDir(const ReachableDir&) = delete;
    ReachableDir& operator=(const ReachableDir&) = delete;
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

struct RaceCase {
    const char* label;
    const char* folder_mode;   // "sticky": root's, others may write (like /tmp); "private": root's alone
    bool swapper_is_nobody;    // the link is nobody's and nobody repoints it; else root does
};

class OsTrustRaceTest : public OsTrustTest, public ::testing::WithParamInterface<RaceCase> {};

// While a link is repointed in a loop between the agent's program and a script of the account
// nobody, the utility runner starts the link again and again: the script never runs, neither
// because the link is not believed nor because it changed between the check and the start.
TEST_P(OsTrustRaceTest, ALinkRepointedWhileTheRunnerStartsItNeverRunsTheOtherAccountsScript) {
    const RaceCase& c = GetParam();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    ReachableDir shared;
    ASSERT_FALSE(shared.path().empty());
    const std::string base = shared.path();
    const std::string good = base + "/bin/good.sh";
    const std::string evil = base + "/nb/evil.sh";
    const std::string marker = base + "/nb/evil.ran";
    const std::string links = base + "/links";
    fs::create_directory(base + "/bin");
    std::ofstream(good) << "#!/bin/sh\necho ran >> '" << base << "/bin/good.ran'\n";
    fs::create_directory(base + "/nb");
    std::ofstream(evil) << "#!/bin/sh\ntouch '" << marker << "'\n";
    ASSERT_EQ(::chmod(good.c_str(), 0755), 0);
    ASSERT_EQ(::chmod(evil.c_str(), 0755), 0);
    for (const std::string& p : {base + "/nb", evil}) ASSERT_EQ(::chown(p.c_str(), uid, gid), 0) << p;
    fs::create_directory(links);
    ASSERT_EQ(::chmod(links.c_str(), std::string(c.folder_mode) == "sticky" ? 01777 : 0755), 0);
    const std::string link = links + "/prog";

    // The swapper: makes the link, says so, then repoints it (a new link renamed over it) until
    // it is ended, at most a bounded number of times.
    const std::string next = links + "/next";
    testsupport::Child swapper([&](testsupport::Child& me) {
        if (c.swapper_is_nobody && !testsupport::become({uid, gid})) return 10;
        if (::symlink(good.c_str(), link.c_str()) != 0) return 11;
        me.write_line("ready");
        for (long i = 0; i < 50000000L; ++i) {
            ::unlink(next.c_str());
            if (::symlink(i % 2 == 0 ? evil.c_str() : good.c_str(), next.c_str()) != 0) return 12;
            if (::rename(next.c_str(), link.c_str()) != 0) return 13;
        }
        return 0;
    });
    ASSERT_EQ(swapper.read_line(), "ready");

    int started = 0;
    for (int run = 0; run < 60; ++run) {
        if (start_utility(link) == 1) ++started;
    }
    ::kill(swapper.pid(), SIGKILL);
    swapper.wait();

    EXPECT_FALSE(fs::exists(marker)) << "the script of the account nobody ran as root";
    if (c.swapper_is_nobody) {
        // Its owner could repoint it at any moment: never believed, whatever it points at.
        EXPECT_EQ(started, 0);
        EXPECT_TRUE(tap_.contains("exec_util_execute: ERROR: program '" + link + "' refused: " + link +
                                  " is a link of another account in a folder others may write"));
    } else {
        // Started when the check found it at the agent's program, which is then what ran.
        EXPECT_GT(started, 0);
        EXPECT_TRUE(tap_.contains("exec_util_execute: ERROR: program '" + link + "' refused: " + base +
                                  "/nb is owned by another account"));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Swappers, OsTrustRaceTest,
    ::testing::Values(RaceCase{"OtherAccountsLinkInAStickyFolder", "sticky", true},
                      RaceCase{"OwnLinkInAPrivateFolder", "private", false}),
    [](const ::testing::TestParamInfo<RaceCase>& i) { return std::string(i.param.label); });

// A file that is not there is never trusted (it could be made after the check): the caller is
// told it is missing, in its own words, and nothing is logged as refused.
TEST_F(OsTrustTest, AFileThatIsNotThereIsMissingNotTrusted) {
    struct Missing {
        const char* judged;
        const char* absent;   // what the reason names
    };
    for (const Missing& m : {Missing{"EXE/none.exe", "EXE/none.exe"}, Missing{"NOFOLDER/prog.exe", "NOFOLDER"}}) {
        SCOPED_TRACE(m.judged);
        const std::string path = tap_.dir().path() + "/" + m.judged;
        std::string reason;
        plat::TrustedFile file;
        errno = 0;
        EXPECT_EQ(OS_TRUST_open_file("fn", "program", path, &file, &reason), OS_TRUST_MISSING);
        EXPECT_EQ(errno, ENOENT);
        EXPECT_FALSE(file.is_open());
        EXPECT_EQ(reason, tap_.dir().path() + "/" + m.absent + ": No such file or directory");
        EXPECT_EQ(OS_TRUST_check_file("fn", "program", path, nullptr), OS_TRUST_MISSING);
    }
    EXPECT_EQ(OS_TRUST_check_command("fn", "nowhere_at_all.exe -x", nullptr), OS_TRUST_MISSING);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(tap_.contains("refused"));
    EXPECT_EQ(tap_.dir().daily_log().find("refused"), std::string::npos);
}

}  // namespace
