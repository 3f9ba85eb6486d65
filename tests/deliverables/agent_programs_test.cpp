// The agent's programs as an installation runs them: what exists only for tests stays off until a
// test lists it in QRN_AGENT_TEST_HOOKS, and a listed word switches on that behaviour alone.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <ostream>
#include <string>

#include "agent/test_hooks.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

struct HookCase {
    const char* name;
    const char* env;   // nullptr: the variable is not set
    const char* word;
    bool on;
};
void PrintTo(const HookCase& c, std::ostream* os) { *os << c.name; }

class AgentTestHooks : public ::testing::TestWithParam<HookCase> {
protected:
    ~AgentTestHooks() override { ::unsetenv(agent_programs::kTestHooksEnv); }
};

TEST_P(AgentTestHooks, AWordCountsOnlyWhenTheListNamesItWhole) {
    const HookCase& c = GetParam();
    if (c.env != nullptr) {
        ::setenv(agent_programs::kTestHooksEnv, c.env, 1);
    } else {
        ::unsetenv(agent_programs::kTestHooksEnv);
    }
    EXPECT_EQ(agent_programs::test_hook(c.word), c.on);
}

INSTANTIATE_TEST_SUITE_P(
    Words, AgentTestHooks,
    ::testing::Values(HookCase{"Unset", nullptr, "admin", false}, HookCase{"Empty", "", "admin", false},
                      HookCase{"Alone", "admin", "admin", true},
                      HookCase{"FirstOfTwo", "admin,record-stops", "admin", true},
                      HookCase{"LastOfTwo", "admin,record-stops", "record-stops", true},
                      HookCase{"APrefixOfAnother", "record-stops", "record-stop", false},
                      HookCase{"ALongerWord", "record-stop-cm", "record-stop", false},
                      HookCase{"InsideAWord", "notadmin", "admin", false},
                      HookCase{"CaseCounts", "ADMIN", "admin", false},
                      HookCase{"BlanksAreNotSkipped", "admin, record-stops", "record-stops", false},
                      HookCase{"AnEmptyWordIsNeverOn", "admin,,", "", false}),
    [](const ::testing::TestParamInfo<HookCase>& i) { return std::string(i.param.name); });

// Runs stop_cm in the test's agent directory with the given QRN_AGENT_TEST_HOOKS (nullptr: none);
// its exit code.
int run_stop_cm(const char* hooks) {
    const std::string env =
        hooks != nullptr ? std::string(agent_programs::kTestHooksEnv) + "=" + hooks : std::string("-u ") +
                                                                                      agent_programs::kTestHooksEnv;
    const int status = std::system(("env " + env + " " STOP_CM_PATH " > /dev/null 2>&1").c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(StopCmProgram, RecordsItsRunOnlyWhenATestAsksForIt) {
    testsupport::AgentDir dir;
    testsupport::ConfigTables tables(dir);
    tables.set("CONFIG", "AGENT_DIR", dir.path());
    tables.set("CONFIG", "CMLIST", "");

    EXPECT_EQ(run_stop_cm(nullptr), 0);
    EXPECT_FALSE(dir.exists("stop_cm.record"));
    EXPECT_EQ(run_stop_cm("admin,record-stops"), 0);
    EXPECT_FALSE(dir.exists("stop_cm.record"));

    EXPECT_EQ(run_stop_cm("record-stop-cm"), 0);
    const std::string record = dir.read("stop_cm.record");
    EXPECT_EQ(record.rfind("started ", 0), 0u) << record;
    EXPECT_NE(record.find("\nended "), std::string::npos) << record;
}

}  // namespace
