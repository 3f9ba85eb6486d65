/*
 * Checks how agent instances are found in the key store and listed with their directories. The
 * fixture writes one key per situation: live, directory missing, no AGENT_DIR, and a key that is
 * no instance. The tests then list, look up and check these keys. Lists are filled with strings
 * that os_registry_cleanHostList has to release before the arrays are used again.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/os/os_registry.h"
#include "runtime/platform/plat_keystore.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using ostest::kProduct;

class OsHostList : public ::testing::Test {
protected:
    // The CONFIG key directly under the product belongs to the instance listed as "Default"; the
    // others are listed under their own key name.
    void SetUp() override {
        dir_.write("default/.keep", "");
        dir_.write("a/.keep", "");
        ostest::set_reg(kProduct + "\\CONFIG", "AGENT_DIR", dir_.path() + "/default");
        ostest::set_reg(kProduct + "\\A\\CONFIG", "AGENT_DIR", dir_.path() + "/a");
        ostest::set_reg(kProduct + "\\Gone\\CONFIG", "AGENT_DIR", dir_.path() + "/gone");   // no such directory
        ostest::set_reg(kProduct + "\\NoDir\\CONFIG", "OTHER", "x");                       // no AGENT_DIR
        ostest::set_reg(kProduct + "\\SAP", "KEY", "a table, not an instance");
    }
    static std::vector<std::string> names(char** list, int count) { return std::vector<std::string>(list, list + count); }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;   // the AGENT_DIR retries wait on it
};

TEST_F(OsHostList, ListsLiveInstancesOnly) {
    char* list[400] = {};
    // Starts at a value no listing can give, so the check proves that the call sets it.
    int count = -1;
    ASSERT_EQ(OS_REGISTYRY_getHostList(list, &count, 400), 1);
    EXPECT_EQ(names(list, count), (std::vector<std::string>{"A", "Default"}));
    os_registry_cleanHostList(list, count);
    EXPECT_EQ(list[0], nullptr);
    EXPECT_GT(clock_->slept_ms(), 0);   // the instance without its directory was retried

    char* paths[400] = {};
    ASSERT_EQ(OS_REGISTYRY_getHostListAndPath(list, &count, paths, 400), 1);
    ASSERT_EQ(count, 2);
    EXPECT_EQ(std::string(paths[0]), dir_.path() + "/a");
    EXPECT_EQ(std::string(paths[1]), dir_.path() + "/default");
    os_registry_cleanHostList(list, count);
    os_registry_cleanHostList(paths, count);
}

TEST_F(OsHostList, StopsAtTheCallersCapacity) {
    dir_.write("b/.keep", "");
    ostest::set_reg(kProduct + "\\B\\CONFIG", "AGENT_DIR", dir_.path() + "/b");
    // One slot more than the capacity of 2 passed below, so a write past the limit would show in
    // list[2].
    char* list[3] = {};
    char guard_after[8] = "guard";   // stays untouched
    int count = 0;
    ASSERT_EQ(OS_REGISTYRY_getHostList(list, &count, 2), 1);
    // Three instances are live; "Default" comes after "A" and "B" and is the one dropped, while
    // the call still returns 1.
    EXPECT_EQ(names(list, count), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(list[2], nullptr);
    EXPECT_STREQ(guard_after, "guard");
    os_registry_cleanHostList(list, count);
}

TEST_F(OsHostList, AgentKeyChecks) {
    char path[500] = {};
    EXPECT_EQ(os_registry_get_agent_dir("CONFIG", path), 1);
    EXPECT_EQ(std::string(path), dir_.path() + "/default");
    // The key was written as "A", so the name is matched without regard to case.
    EXPECT_EQ(os_registry_is_agent_key("a"), 1);
    EXPECT_EQ(os_registry_is_agent_key("Gone"), 2);
    EXPECT_EQ(os_registry_is_agent_key("SAP"), 2);
    EXPECT_EQ(os_registry_is_agent_key("Missing"), 2);
    EXPECT_EQ(os_registry_is_agent_key(nullptr), 2);
}

TEST(OsHostListEmpty, NoProductKeyGivesTwo) {
    testsupport::AgentDir dir;
    char* list[4] = {};
    // A stale count must be reset to 0 even when the call fails with 2.
    int count = 9;
    EXPECT_EQ(OS_REGISTYRY_getHostList(list, &count, 4), 2);
    EXPECT_EQ(count, 0);
}

}  // namespace
