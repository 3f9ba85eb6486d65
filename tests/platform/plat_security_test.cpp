// The binary form of POSIX access lists and the Linux descriptor store.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_security.h"
#include "tests/support/agent_dir.h"

namespace {

using plat::PosixAclEntry;

// Takes ints so that values such as 0xFF need no cast in the lists, and appends one by one so that
// zero bytes stay in the string.
std::string bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s.push_back(static_cast<char>(v));
    return s;
}

// The value is a 4-byte version, 2, followed by 8 bytes for each entry: tag and permission bits in
// two bytes each, then the id in four, all with the low byte first.
TEST(PlatSecurityBlob, EncodesTheLittleEndianLayoutAndRoundTrips) {
    // Only the named user entry carries an id. The others use kPosixAclNoId, which appears in the
    // bytes as four times 0xFF.
    const std::vector<PosixAclEntry> entries = {{plat::kPosixAclUserObj, 6, plat::kPosixAclNoId},
                                                {plat::kPosixAclUser, 7, 0x12345678},
                                                {plat::kPosixAclGroupObj, 4, plat::kPosixAclNoId},
                                                {plat::kPosixAclMask, 7, plat::kPosixAclNoId},
                                                {plat::kPosixAclOther, 0, plat::kPosixAclNoId}};
    const std::string blob = plat::posix_acl_encode(entries);
    // Five entries give 4 + 8 * 5 = 44 bytes.
    ASSERT_EQ(blob.size(), 4u + 8u * entries.size());
    // Twenty bytes cover the header and the first two entries. The id 0x12345678 of the second is
    // stored as 78 56 34 12, which a swapped byte order would not match.
    EXPECT_EQ(blob.substr(0, 20), bytes({2, 0, 0, 0, 1, 0, 6, 0, 0xFF, 0xFF, 0xFF, 0xFF,   //
                                         2, 0, 7, 0, 0x78, 0x56, 0x34, 0x12}));
    std::vector<PosixAclEntry> back;
    std::string error;
    ASSERT_TRUE(plat::posix_acl_decode(blob, &back, &error)) << error;
    EXPECT_EQ(back, entries);

    // The vector still holds the five entries decoded above, so finding it empty shows that
    // decoding replaces the contents instead of adding to them. A header without entries is a
    // valid list.
    ASSERT_TRUE(plat::posix_acl_decode(plat::posix_acl_encode({}), &back, &error));
    EXPECT_TRUE(back.empty());
}

TEST(PlatSecurityBlob, BadValuesGiveAClearErrorAndLeaveTheOutputAlone) {
    // One entry makes 12 bytes. Cutting 3 leaves 9, of which 5 follow the header, hence
    // "truncated: 5 bytes". Entries are counted from 0 in the messages, so one appended to this
    // value is entry 1.
    const std::string good = plat::posix_acl_encode({{plat::kPosixAclUserObj, 6, plat::kPosixAclNoId}});
    struct Case {
        std::string blob;
        const char* says;
    } cases[] = {
        {"", "shorter than its 4-byte header"},
        {bytes({2, 0}), "shorter than its 4-byte header"},
        {bytes({1, 0, 0, 0}), "version 1, not 2"},
        {good.substr(0, good.size() - 3), "truncated: 5 bytes"},
        {good + bytes({0x40, 0, 7, 0, 0, 0, 0, 0}), "entry 1 has the unknown tag 0x40"},
        {good + bytes({0x02, 0, 8, 0, 0, 0, 0, 0}), "entry 1 has the permission bits 0x8"},
        {bytes({2, 0, 0, 0}) + std::string(plat::kPosixAclMaxSize, '\0'), "larger than"},
    };
    for (const Case& c : cases) {
        // The output starts with one entry. A refused value that cleared it or added to it would
        // change the size checked below.
        std::vector<PosixAclEntry> out = {{plat::kPosixAclOther, 5, plat::kPosixAclNoId}};
        std::string error;
        EXPECT_FALSE(plat::posix_acl_decode(c.blob, &out, &error)) << c.says;
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(out.size(), 1u);
    }
}

TEST(PlatSecurityBlob, MasksAndPermissionBits) {
    EXPECT_EQ(plat::acl_perm_from_mask(plat::kAclFullAccess), 7);
    EXPECT_EQ(plat::acl_mask_from_perm(7), plat::kAclFullAccess);
    EXPECT_EQ(plat::acl_mask_from_perm(4), plat::kAclGenericRead);
    EXPECT_EQ(plat::acl_perm_from_mask(plat::kAclGenericWrite), 2);
    EXPECT_EQ(plat::acl_perm_from_mask(0x100000), 0);   // synchronize alone grants nothing
    // Every combination of the three permission bits, 0 to 7, must survive the way to a mask and
    // back. The reverse does not hold: the mask 0x100000 becomes 0 and is lost.
    for (std::uint16_t perm = 0; perm < 8; ++perm) {
        EXPECT_EQ(plat::acl_perm_from_mask(plat::acl_mask_from_perm(perm)), perm);
    }
}

// Gives each test a file of mode 0604 and a folder of mode 0755 in a directory of its own. The
// file's mode sets owner, group and others apart: read and write, nothing, read.
class PlatSecurityStore : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("f.txt", "x");
        file = dir.path() + "/f.txt";
        folder = dir.path() + "/sub";
        ::mkdir(folder.c_str(), 0755);
        ::chmod(file.c_str(), 0604);
        char probe[8];
        // Only ENOTSUP means that access lists are not kept here. A file without a list, or a list
        // too long for the small buffer, fails with another error and the test goes on.
        if (::getxattr(file.c_str(), "system.posix_acl_access", probe, sizeof probe) < 0 && errno == ENOTSUP) {
            GTEST_SKIP() << "the file system of the test directory keeps no access lists";
        }
    }
    testsupport::AgentDir dir;
    std::string file, folder;
    plat::DescriptorStore& store = plat::descriptor_store();
};

TEST_F(PlatSecurityStore, ModeBitsReadAsThreeEntriesAndNamedEntriesSurviveAWrite) {
    plat::SecDescriptor d;
    std::string error;
    ASSERT_EQ(store.read(file, &d, &error), 0u) << error;
    // Mode 0604 as entries: 6 is read and write for the owner, 0 an empty mask for the group, 4
    // read for everybody. The group's entry is present even though it grants nothing.
    const std::vector<plat::AccessEntry> mode_entries = {
        {plat::AceType::Allow, 0, plat::kAclGenericRead | plat::kAclGenericWrite, {plat::AccountKind::Owner, 0}},
        {plat::AceType::Allow, 0, 0, {plat::AccountKind::OwnerGroup, 0}},
        {plat::AceType::Allow, 0, plat::kAclGenericRead, {plat::AccountKind::Everyone, 0}}};
    EXPECT_EQ(d.entries, mode_entries);

    // A named group given read access through the file's path in the system's own form.
    d.entries.push_back({plat::AceType::Allow, 0, plat::kAclGenericRead, {plat::AccountKind::Group, 4242}});
    // The write names the file with a backslash and the read below with a slash, so both forms
    // must lead to the same file.
    const std::string windows_form = dir.path() + "\\f.txt";
    ASSERT_EQ(store.write(windows_form, d, &error), 0u) << error;
    plat::SecDescriptor back;
    ASSERT_EQ(store.read(file, &back, &error), 0u) << error;
    // A named entry makes the file system keep a mask as well, but the mask is not handed out as
    // an entry: three from the mode and one named group make four.
    EXPECT_EQ(back.entries.size(), 4u);
    EXPECT_EQ(back.entries[2], d.entries[3]);   // the file system's order: owner, users, group, groups, other
    struct stat st {};
    ::stat(file.c_str(), &st);
    // The mask is the union of the owning group's 0 and the named group's 4, so the group bits
    // change from 0 to 4 although the owning group itself gained nothing.
    EXPECT_EQ(st.st_mode & 070, 040u);          // the group bits show the recomputed mask
}

TEST_F(PlatSecurityStore, FolderInheritFlagsAndRefusedLists) {
    plat::SecDescriptor d;
    std::string error;
    ASSERT_EQ(store.read(folder, &d, &error), 0u) << error;
    // Inherit-only means that the entry counts for what is created in the folder and not for the
    // folder itself, so it belongs in the inherited list alone.
    d.entries.push_back({plat::AceType::Allow, plat::kAceObjectInherit | plat::kAceContainerInherit |
                                                   plat::kAceInheritOnly,
                         plat::kAclGenericRead, {plat::AccountKind::User, 4243}});
    ASSERT_EQ(store.write(folder, d, &error), 0u) << error;
    plat::SecDescriptor back;
    ASSERT_EQ(store.read(folder, &back, &error), 0u) << error;
    // The owner, group and everybody entries were copied into the new inherited list, so they
    // now read as inherited too; the named user is only in the inherited list.
    ASSERT_EQ(back.entries.size(), 4u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(back.entries[i].flags, plat::kAceObjectInherit | plat::kAceContainerInherit);
    EXPECT_EQ(back.entries.back(), d.entries.back());

    // A copy of a list just read, with only the type of one entry changed, so the refusal can come
    // from nothing else. POSIX access lists can only grant.
    plat::SecDescriptor deny = back;
    deny.entries[0].type = plat::AceType::Deny;
    EXPECT_EQ(store.write(folder, deny, &error), plat::kErrNotSupported);
    EXPECT_NE(error.find("deny entry"), std::string::npos);
    plat::SecDescriptor no_owner;
    // A list with an entry for everybody alone lacks the owner and group entries that a POSIX list
    // must have.
    no_owner.entries = {{plat::AceType::Allow, 0, plat::kAclGenericRead, {plat::AccountKind::Everyone, 0}}};
    EXPECT_EQ(store.write(file, no_owner, &error), plat::kErrInvalidParameter);
    EXPECT_EQ(store.read(dir.path() + "/missing", &back, &error), plat::kErrFileNotFound);
    EXPECT_NE(error.find("missing"), std::string::npos);
}

TEST(PlatSecurityAccounts, UsersThenGroups) {
    plat::Account a;
    // Systems commonly have both a user and a group called root, and the user must win.
    ASSERT_TRUE(plat::descriptor_store().lookup_account("root", &a));
    EXPECT_EQ(a, (plat::Account{plat::AccountKind::User, 0}));
    // Not every system has this group, so the kind is checked only where the name is found.
    if (plat::descriptor_store().lookup_account("staff", &a)) {   // a group without a user of its name
        EXPECT_EQ(a.kind, plat::AccountKind::Group);
    }
    EXPECT_FALSE(plat::descriptor_store().lookup_account("no-such-account-here", &a));
    EXPECT_FALSE(plat::descriptor_store().lookup_account("", &a));
    std::string name;
    EXPECT_TRUE(plat::filesystem_name("/", &name));
    EXPECT_FALSE(name.empty());
    EXPECT_NE(name, "FAT");
}

}  // namespace
