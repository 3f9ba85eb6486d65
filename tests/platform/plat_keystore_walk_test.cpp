#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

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

std::string key_at(RegKey* k, std::uint32_t index) {
    char buf[64];
    std::uint32_t room = sizeof buf;
    const std::uint32_t rc = plat::reg_enum_key(k, index, buf, &room);
    return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
}

// In another process: each path made (a leading '-' deletes it instead); 0 when all went.
int in_other_process(const std::vector<std::string>& paths) {
    testsupport::Child child([&paths](testsupport::Child&) {
        for (const std::string& p : paths) {
            if (p[0] == '-') {
                if (plat::reg_delete_key(Hive::LocalMachine, p.substr(1)) != 0) return 3;
                continue;
            }
            RegKey* k = nullptr;
            if (plat::reg_create(Hive::LocalMachine, p, plat::kKeyAll, &k) != 0) return 4;
            plat::reg_close(k);
        }
        return 0;
    });
    return child.wait();
}

// A walk of the subkeys lists them as they were at its start; another process's changes show at
// the next walk, and a subkey made below the walking handle at its next step. A subkey made anew
// by another process in other letter case is listed as now spelled, though this process wrote
// (and kept) the one it replaced.
TEST(PlatKeyStoreWalk, ASubkeyWalkListsTheKeyAsAtItsStartAndANewWalkSeesChanges) {
    testsupport::AgentDir dir;
    for (const char* sub : {"A", "B", "Sub"}) {
        RegKey* k = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, std::string(kKey) + "\\" + sub, plat::kKeyAll, &k), 0u);
        plat::reg_close(k);
    }
    RegKey* walker = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, kKey, plat::kKeyAll, &walker), 0u);
    EXPECT_EQ(key_at(walker, 0), "A");
    ASSERT_EQ(in_other_process({std::string(kKey) + "\\AB", "-" + std::string(kKey) + "\\B",
                                "-" + std::string(kKey) + "\\Sub", std::string(kKey) + "\\SUB"}),
              0);
    EXPECT_EQ(key_at(walker, 1), "B");   // the walk's listing
    EXPECT_EQ(key_at(walker, 2), "Sub");
    EXPECT_EQ(key_at(walker, 3), "<259>");
    const std::vector<std::string> now = {"A", "AB", "SUB", "<259>"};
    for (std::uint32_t i = 0; i < now.size(); ++i) EXPECT_EQ(key_at(walker, i), now[i]) << i;
    EXPECT_EQ(key_at(walker, 0), "A");
    RegKey* made = nullptr;
    ASSERT_EQ(plat::reg_create(walker, "AC", plat::kKeyAll, &made), 0u);
    plat::reg_close(made);
    EXPECT_EQ(key_at(walker, 1), "AB");
    EXPECT_EQ(key_at(walker, 2), "AC");
    EXPECT_EQ(key_at(walker, 3), "SUB");
    plat::reg_close(walker);
    RegKey* sub = nullptr;
    EXPECT_EQ(plat::reg_open(Hive::LocalMachine, std::string(kKey) + "\\sub", plat::kKeyRead, &sub), 0u);
    EXPECT_EQ(plat::reg_key_path(sub), "Software\\Walk\\SUB");
    plat::reg_close(sub);
}

}  // namespace
