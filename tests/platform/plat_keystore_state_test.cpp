#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"

namespace {

using plat::Hive;
using plat::RegKey;

// The state a thread that has asked for no other path gives (the thread keeps the folder names of
// the last path it was asked for).
plat::RegKeyState fresh_state(const std::string& path) {
    plat::RegKeyState state;
    std::thread([&] { EXPECT_TRUE(plat::reg_key_state(Hive::LocalMachine, path, &state)); }).join();
    return state;
}

void make_with_value(const std::string& path) {
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k), 0u);
    const char value[] = "1";
    ASSERT_EQ(plat::reg_set_value(k, "V", plat::kRegSz, value, sizeof value), 0u);
    plat::reg_close(k);
}

// Paths of other depths and name lengths asked for in turn on one thread give what a fresh thread
// gives for each: a longer path's names do not linger into a shorter one's, and a key made by
// another handle in between is where the next state of its path points.
TEST(PlatKeyStoreState, PathsAskedInTurnGiveWhatAFreshThreadGives) {
    testsupport::AgentDir dir;
    const std::string deep = "Software\\A Rather Long Company Name\\Agent Instance Name\\Tables\\CONFIG";
    make_with_value(deep);
    const std::string missing_below = "Software\\A Rather Long Company Name\\No Such Key Here\\Deeper Still";
    const std::string short_missing = "S";
    const std::string sibling = "Software\\A Rather Long Company Name\\Agent Instance Name";
    const std::string paths[] = {deep, missing_below, short_missing, deep, sibling, missing_below, deep};
    for (const std::string& path : paths) {
        SCOPED_TRACE(path);
        plat::RegKeyState state;
        ASSERT_TRUE(plat::reg_key_state(Hive::LocalMachine, path, &state));
        EXPECT_TRUE(state.same_as(fresh_state(path))) << state.where;
        EXPECT_TRUE(plat::reg_key_state_holds(Hive::LocalMachine, state));
    }
    plat::RegKeyState before;
    ASSERT_TRUE(plat::reg_key_state(Hive::LocalMachine, missing_below, &before));
    make_with_value(missing_below);
    EXPECT_FALSE(plat::reg_key_state_holds(Hive::LocalMachine, before));
    plat::RegKeyState after;
    ASSERT_TRUE(plat::reg_key_state(Hive::LocalMachine, missing_below, &after));
    EXPECT_NE(after.where, before.where);
    EXPECT_TRUE(after.same_as(fresh_state(missing_below))) << after.where;
}

}  // namespace
