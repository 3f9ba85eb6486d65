// The programs the agent starts run only from folders that nobody but root or its own account
// may change.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <functional>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_util.h"
#include "tests/support/eventually.h"
#include "tests/support/trace_tap.h"

namespace {

struct LaunchCase {
    const char* label;
    const char* fn;   // the function named by the refusal
    // Starts program (a system path); 1 started, else not.
    std::function<int(const std::string& program)> start;
};

class OsTrustLaunchTest : public ::testing::TestWithParam<LaunchCase> {
protected:
    OsTrustLaunchTest() {
        GM_PARAM_clear();
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
        tap_.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
    }
    ~OsTrustLaunchTest() override {
        OS_PROC_set_prod_dir("");
        GM_PARAM_clear();
    }
    testsupport::TraceTap tap_{4};
};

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

}  // namespace
