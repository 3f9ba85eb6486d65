#include <gtest/gtest.h>

#include <string>

#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"

namespace {

using plat::Hive;
using plat::RegKey;

const char* const kKey = "Software\\Walk";

void set(RegKey* k, const std::string& name, const std::string& value) {
    ASSERT_EQ(plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1)),
              0u);
}

std::uint32_t enum_at(RegKey* k, std::uint32_t index, std::string* name) {
    char buf[64];
    std::uint32_t room = sizeof buf;
    std::uint32_t rc = plat::reg_enum_value(k, index, buf, &room, nullptr, nullptr, nullptr);
    if (rc == 0) *name = buf;
    return rc;
}

TEST(PlatKeyStoreWalk, OneWalkSeesOneSnapshotAndANewWalkSeesChanges) {
    testsupport::AgentDir dir;
    RegKey* writer = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, kKey, plat::kKeyAll, &writer), 0u);
    set(writer, "A", "1");
    set(writer, "B", "2");
    RegKey* reader = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, kKey, plat::kKeyRead, &reader), 0u);
    std::string name;
    ASSERT_EQ(enum_at(reader, 0, &name), 0u);
    EXPECT_EQ(name, "A");
    ASSERT_EQ(plat::reg_delete_value(writer, "A"), 0u);   // another handle changes the key mid-walk
    set(writer, "C", "3");
    ASSERT_EQ(enum_at(reader, 1, &name), 0u);
    EXPECT_EQ(name, "B");                                 // still the walk's snapshot
    EXPECT_EQ(enum_at(reader, 2, &name), 259u);
    ASSERT_EQ(enum_at(reader, 0, &name), 0u);              // a new walk reads afresh
    EXPECT_EQ(name, "B");
    ASSERT_EQ(enum_at(reader, 1, &name), 0u);
    EXPECT_EQ(name, "C");
    // Reads of a value by name always see the key as it is now.
    char buf[8];
    std::uint32_t size = sizeof buf;
    EXPECT_EQ(plat::reg_get_value(reader, "A", nullptr, buf, &size), 2u);
    plat::reg_close(reader);
    plat::reg_close(writer);
}

TEST(PlatKeyStoreWalk, AHandleSeesItsOwnChangesInTheMiddleOfAWalk) {
    testsupport::AgentDir dir;
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, kKey, plat::kKeyAll, &k), 0u);
    set(k, "A", "1");
    std::string name;
    ASSERT_EQ(enum_at(k, 0, &name), 0u);
    set(k, "B", "2");
    ASSERT_EQ(enum_at(k, 1, &name), 0u);
    EXPECT_EQ(name, "B");
    plat::reg_close(k);
}

}  // namespace
