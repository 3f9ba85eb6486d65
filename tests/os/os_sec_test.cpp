// Folder access for a user, the administrator test and the file-system test.
#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/os/os_proc.h"
#include "runtime/os/os_sec.h"
#include "tests/doubles/sec_store_double.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

using plat::Account;
using plat::AccountKind;
using plat::AccessEntry;
using plat::AceType;
using plat::AclState;
using plat::SecDescriptor;

// The ids are arbitrary; what matters is that the double's account table and the expected entries
// use the same values.
constexpr Account kOps{AccountKind::User, 1001};
constexpr Account kAuditors{AccountKind::Group, 2002};
// The entry an add is expected to append for kOps. Its mask equals that of the Owner entry in
// usual_list, and the tests compare it field by field, flags included.
constexpr AccessEntry kAdded{AceType::Allow, 0x13, 0x1F01FF, kOps};

// Mixes allow and deny entries with different flags and masks, so an add or delete that rewrites,
// reorders or merges existing entries fails the comparison.
SecDescriptor usual_list() {
    SecDescriptor d;
    d.entries = {{AceType::Allow, 0x03, 0x1F01FF, {AccountKind::Owner, 0}},
                 {AceType::Deny, 0x03, 0x120116, kAuditors},
                 {AceType::Allow, 0x00, 0x120089, {AccountKind::Everyone, 0}}};
    return d;
}

// Member order matters: tables is built from the directory that tap owns, so tap has to be
// declared before it and is destroyed after it.
class OsSecFolders : public ::testing::Test {
protected:
    void SetUp() override {
        // The product directory is set with a trailing slash, and path() builds the same strings,
        // so the names the double records can be compared directly.
        OS_PROC_set_prod_dir((tap.dir().path() + "/").c_str());
        store.accounts["ops"] = kOps;
        store.accounts["auditors"] = kAuditors;
    }
    std::string path(const char* folder) const { return tap.dir().path() + "/" + folder; }

    testsupport::TraceTap tap;
    testsupport::ConfigTables tables{tap.dir()};
    testsupport::SecStoreDouble store;
};

TEST_F(OsSecFolders, AddAppendsFullAccessAfterEveryEntryKeptAsItWas) {
    const std::string p = path("DATA");
    store.files[p] = usual_list();
    ASSERT_EQ(OS_SEC_setSecurityWishes(p.c_str(), "ops", OS_SEC_ACTION_ADD), 1);

    std::vector<AccessEntry> want = usual_list().entries;   // the deny entry stays a deny entry
    want.push_back(kAdded);
    EXPECT_EQ(store.files[p].entries, want);
    EXPECT_TRUE(tap.contains("Successfully added/deleted access-allowed ACE to file's DACL.\n"));

    // A second add finds the entry: success for the caller, nothing written, the code traced.
    tap.clear();
    EXPECT_EQ(OS_SEC_setSecurityWishes(p.c_str(), "ops", OS_SEC_ACTION_ADD), 1);
    // The count is still the single write of the first add, which proves that the second one
    // stopped before writing.
    EXPECT_EQ(store.writes.size(), 1u);
    EXPECT_EQ(store.files[p].entries, want);
    EXPECT_TRUE(tap.contains("Group/user alredy exists"));
    EXPECT_TRUE(tap.contains("Error code is: 1318"));
}

TEST_F(OsSecFolders, DeleteRemovesOnlyTheFirstEntryOfTheAccount) {
    const std::string p = path("EXE");
    // The account has two entries, an allow and a deny. Delete takes out the first one, whatever
    // its type, and leaves the second, so deleting everything of an account takes repeated calls.
    store.files[p].entries = {{AceType::Allow, 0x00, 0x120089, kOps},
                              {AceType::Allow, 0x03, 0x1F01FF, {AccountKind::Owner, 0}},
                              {AceType::Deny, 0x03, 0x120116, kOps}};
    ASSERT_EQ(OS_SEC_setSecurityWishes(p.c_str(), "ops", 0), 1);
    const std::vector<AccessEntry> want = {{AceType::Allow, 0x03, 0x1F01FF, {AccountKind::Owner, 0}},
                                           {AceType::Deny, 0x03, 0x120116, kOps}};
    EXPECT_EQ(store.files[p].entries, want);
    EXPECT_TRUE(tap.contains("Finished Normal Deleting ACE\n"));
}

TEST_F(OsSecFolders, DeletingAMissingEntryFailsAndWritesNothing) {
    const std::string p = path("TEMP");
    store.files[p] = usual_list();
    // The action 7 is handled as a delete just like the 0 used elsewhere: the trace below is the
    // one for an entry that was not found.
    EXPECT_EQ(OS_SEC_setSecurityWishes(p.c_str(), "ops", 7), 2);
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(store.files[p].entries, usual_list().entries);
    EXPECT_TRUE(tap.contains("Group/user does not  exist"));
    EXPECT_TRUE(tap.contains("Error code is: 102"));
}

TEST_F(OsSecFolders, NullAndAbsentLists) {
    // A null list gives everybody every right: add has nothing to do, delete nothing to remove.
    const std::string null_path = path("CM");
    // A null list and an absent list are different states: add leaves the null one as it is and
    // returns 1, but turns the absent one into a real list.
    store.files[null_path].state = AclState::Null;
    EXPECT_EQ(OS_SEC_setSecurityWishes(null_path.c_str(), "ops", OS_SEC_ACTION_ADD), 1);
    EXPECT_EQ(OS_SEC_setSecurityWishes(null_path.c_str(), "ops", 0), 2);
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(store.files[null_path].state, AclState::Null);

    // Without a list, delete leaves the file alone; add writes a list of the new entry.
    const std::string bare = path("STATUS");
    store.files[bare].state = AclState::Absent;
    EXPECT_EQ(OS_SEC_setSecurityWishes(bare.c_str(), "ops", 0), 2);
    EXPECT_TRUE(store.writes.empty());
    EXPECT_EQ(OS_SEC_setSecurityWishes(bare.c_str(), "ops", OS_SEC_ACTION_ADD), 1);
    EXPECT_EQ(store.files[bare].state, AclState::List);
    EXPECT_EQ(store.files[bare].entries, std::vector<AccessEntry>{kAdded});
}

TEST_F(OsSecFolders, FailuresOfOneFileGiveTwoWithTheirText) {
    // The path is never put into store.files, so reading its descriptor is the step that fails.
    const std::string missing = path("ONSTMT");
    EXPECT_EQ(OS_SEC_setSecurityWishes(missing.c_str(), "ops", OS_SEC_ACTION_ADD), 2);
    EXPECT_TRUE(tap.contains("GetFileSecurity !!! -- > no such file in the double"));

    const std::string locked = path("BACKUP");
    store.files[locked] = usual_list();
    // Reading still works for this path and only the write is refused, so the add gets as far as
    // its last step and the stored entries must stay the old ones.
    store.fail_write.insert(locked);
    EXPECT_EQ(OS_SEC_setSecurityWishes(locked.c_str(), "ops", OS_SEC_ACTION_ADD), 2);
    EXPECT_TRUE(tap.contains("SetFileSecurity !!! -- > write refused by the double"));
    EXPECT_TRUE(tap.contains("delete/add action was not performed"));
    EXPECT_EQ(store.files[locked].entries, usual_list().entries);

    // A path longer than the 271 characters kept is refused, never cut to another path.
    const std::string longer = path("DATA") + "/" + std::string(300, 'x');
    store.files[longer] = usual_list();
    EXPECT_EQ(OS_SEC_setSecurityWishes(longer.c_str(), "ops", OS_SEC_ACTION_ADD), 2);
    // The file exists in the double, so result 2 has to come from the length check. That check
    // runs before the descriptor is read, which is why the long path must not be the last one
    // read.
    EXPECT_TRUE(store.reads.empty() || store.reads.back() != longer);
}

struct DomainCase {
    const char* domain;   // nullptr: no DOMAIN key
    const char* user;
    const char* looked_up;
};

TEST_F(OsSecFolders, DomainPrefixRule) {
    // The domain goes in front only of a bare name. A name that already holds "@" or a backslash
    // is looked up as given, and an empty DOMAIN acts like a missing one.
    const DomainCase cases[] = {
        {"CORP", "ops", "CORP\\ops"},
        {"CORP", "ops@corp.example", "ops@corp.example"},
        {"CORP", "OTHER\\ops", "OTHER\\ops"},
        {"", "ops", "ops"},
        {nullptr, "ops", "ops"},
    };
    for (const DomainCase& c : cases) {
        if (c.domain != nullptr) {
            tables.set("WIN", "DOMAIN", c.domain);
        } else {
            tables.erase("WIN", "DOMAIN");
        }
        // The double collects lookups across calls; without clearing, the size check below would
        // fail from the second case on.
        store.lookups.clear();
        OS_SEC_SID sid;
        getSIDForUser(&sid, c.user);
        ASSERT_EQ(store.lookups.size(), 1u) << c.user;
        EXPECT_EQ(store.lookups[0], c.looked_up) << (c.domain ? c.domain : "(none)") << " " << c.user;
    }
    // The composed name is what is found: CORP\ops is not ops.
    tables.set("WIN", "DOMAIN", "CORP");
    const std::string p = path("SYSOUT");
    store.files[p] = usual_list();
    // The double knows "ops" but not "CORP\ops", so the lookup fails and gives 18, a result
    // distinct from the 2 used for file failures.
    EXPECT_EQ(OS_SEC_setSecurityWishes(p.c_str(), "ops", OS_SEC_ACTION_ADD), 18);
    store.accounts["CORP\\ops"] = kOps;
    EXPECT_EQ(OS_SEC_setSecurityWishes(p.c_str(), "ops", OS_SEC_ACTION_ADD), 1);
}

// The order is part of what is tested. The last, empty name stands for the agent directory itself,
// and path("") then ends in a slash, as the double records it.
const char* const kFolders[] = {"SYSOUT", "PROCLOG", "PROCID", "TEMP", "ONSTMT", "BACKUP",
                                "STATUS", "DATA",    "EXE",    "CM",   ""};

TEST_F(OsSecFolders, AgentDirectoryFoldersInOrder) {
    std::vector<std::string> want;
    for (const char* f : kFolders) {
        want.push_back(path(f));
        store.files[path(f)] = usual_list();
    }
    ASSERT_EQ(OS_SEC_updateAgentDir("ops", OS_SEC_ACTION_ADD), 1);
    // Comparing the whole list checks order and completeness at once: eleven folders, each written
    // once.
    EXPECT_EQ(store.writes, want);
    EXPECT_EQ(OS_SEC_updateAgentDir("ops", OS_SEC_ACTION_ADD), 1);   // all present already
    EXPECT_EQ(store.writes.size(), want.size());
    ASSERT_EQ(OS_SEC_updateAgentDir("ops", 0), 1);
    for (const char* f : kFolders) EXPECT_EQ(store.files[path(f)].entries, usual_list().entries) << f;
    // The previous delete took out the one entry each folder had, so now every folder reports a
    // missing entry and the total result becomes 2.
    EXPECT_EQ(OS_SEC_updateAgentDir("ops", 0), 2);   // nothing left to delete
}

TEST_F(OsSecFolders, AgentDirectoryStopsAtAnUnknownUserAndGoesOnAfterOtherFailures) {
    for (const char* f : kFolders) store.files[path(f)] = usual_list();
    EXPECT_EQ(OS_SEC_updateAgentDir("nosuchuser", OS_SEC_ACTION_ADD), 18);
    // Only the first folder was read: an unknown user would fail for each folder alike, so the run
    // ends at once with 18 and does not go on as it does after file failures.
    EXPECT_EQ(store.reads, std::vector<std::string>{path("SYSOUT")});
    EXPECT_TRUE(store.writes.empty());

    // A failed folder makes the result 2, and every later folder is still done.
    store.reads.clear();
    store.fail_write.insert(path("PROCID"));
    EXPECT_EQ(OS_SEC_updateAgentDir("ops", OS_SEC_ACTION_ADD), 2);
    // The double also counts the refused write, so the number is all eleven folders although
    // PROCID kept its old entries.
    EXPECT_EQ(store.writes.size(), std::size(kFolders));
    EXPECT_EQ(store.files[path("PROCID")].entries, usual_list().entries);
    EXPECT_EQ(store.files[path("")].entries.back(), kAdded);
}

TEST(OsSecAgentDir, MissingAgentDirectoryGivesTwo) {
    testsupport::TraceTap tap;
    testsupport::SecStoreDouble store;
    testsupport::ConfigTables tables(tap.dir());
    // An empty product directory leaves the agent home unknown. Both calls must cope with that:
    // the update gives 2 with a trace, the file-system test answers 0, and no descriptor is read.
    OS_PROC_set_prod_dir("");
    EXPECT_EQ(OS_SEC_updateAgentDir("ops", OS_SEC_ACTION_ADD), 2);
    EXPECT_TRUE(tap.contains("OS_SEC_updateAgentDir: Can't find Quarnel/Agent home directory."));
    EXPECT_EQ(OS_SEC_isRunningOnFat(), 0);
    EXPECT_TRUE(store.reads.empty());
}

TEST(OsSecSystem, AdminFatAndInterpreter) {
    testsupport::TraceTap tap;
    OS_PROC_set_prod_dir((tap.dir().path() + "/").c_str());

    // Before anything is forced, the answer has to match the effective user id, so this check
    // holds both as root and as a normal user.
    EXPECT_EQ(OS_SEC_isAdmin(), ::geteuid() == 0 ? 1 : 0);
    OS_SEC_set_admin_for_test(0);
    EXPECT_EQ(OS_SEC_isAdmin(), 0);
    OS_SEC_set_admin_for_test(1);
    EXPECT_EQ(OS_SEC_isAdmin(), 1);
    // Neither of the two forced answers: it ends the override, so that later tests do not inherit
    // it.
    OS_SEC_set_admin_for_test(-1);

    EXPECT_EQ(OS_SEC_isRunningOnFat(), 0);   // a real file system is never named "FAT"
    OS_SEC_set_filesystem_name_for_test("FAT");
    EXPECT_EQ(OS_SEC_isRunningOnFat(), 1);
    // Shows that the whole name is compared and not its beginning: "FAT32" starts with "FAT" and
    // still gives 0.
    OS_SEC_set_filesystem_name_for_test("FAT32");
    EXPECT_EQ(OS_SEC_isRunningOnFat(), 0);
    EXPECT_TRUE(tap.contains("FileSystemNameBuffer is: 'FAT32'"));
    OS_SEC_set_filesystem_name_for_test(nullptr);

    // Starts at 0, so the 1 below is proved to be written by the call. Nothing is changed for the
    // user; the trace says that no update is needed.
    int newer = 0;
    EXPECT_EQ(OS_SEC_updateCmd("ops", OS_SEC_ACTION_ADD, &newer), 1);
    EXPECT_EQ(newer, 1);
    EXPECT_TRUE(tap.contains("It does not need to update CMD.EXE"));
}

// ---- On the machine's own file system.

struct RawEntry {
    // The fields of one list entry, widened to unsigned: two bytes of tag, two of permissions and
    // four of id in the attribute.
    unsigned tag, perm, id;
};

// Reads an access-list attribute byte by byte; nullopt-like empty + false when absent.
bool raw_list(const std::string& path, const char* name, std::vector<RawEntry>* out) {
    // Holds a 4-byte header and up to 511 entries of 8 bytes. A longer attribute makes getxattr
    // fail, which is reported as false like an absent one.
    char buf[4096];
    ssize_t n = ::getxattr(path.c_str(), name, buf, sizeof buf);
    // Cleared before the early return, because callers that ignore the result rely on an empty
    // list when the attribute is gone.
    out->clear();
    if (n < 0) return false;
    // The step through unsigned char prevents sign extension: a byte 0xFF would otherwise become
    // 0xFFFFFFFF and spoil the id it is shifted into.
    auto byte = [&](ssize_t i) { return static_cast<unsigned>(static_cast<unsigned char>(buf[i])); };
    // Starts behind the header and stops before an incomplete entry. With five entries the
    // attribute has 4 + 5 * 8 = 44 bytes, and at takes the values 4, 12, 20, 28 and 36.
    for (ssize_t at = 4; at + 8 <= n; at += 8) {
        out->push_back({byte(at) | byte(at + 1) << 8, byte(at + 2) | byte(at + 3) << 8,
                        byte(at + 4) | byte(at + 5) << 8 | byte(at + 6) << 16 | byte(at + 7) << 24});
    }
    return true;
}

// All three fields must match one and the same entry, so a right id with wrong permissions does
// not count.
bool names(const std::vector<RawEntry>& list, unsigned tag, unsigned id, unsigned perm) {
    for (const RawEntry& e : list) {
        if (e.tag == tag && e.id == id && e.perm == perm) return true;
    }
    return false;
}

bool names_any(const std::vector<RawEntry>& list, unsigned id) {
    for (const RawEntry& e : list) {
        // Only named-user entries count. Without the tag test a group entry with the same number
        // would be taken for the user.
        if (e.tag == 0x02 && e.id == id) return true;
    }
    return false;
}

TEST(OsSecRealFiles, NamedUserAddedAndDeletedAgain) {
    testsupport::TraceTap tap;
    testsupport::ConfigTables tables(tap.dir());
    const std::string file = tap.dir().path() + "/DATA/acl_probe.dat";
    const std::string folder = tap.dir().path() + "/EXE";
    tap.dir().write("DATA/acl_probe.dat", "x\n");
    ::mkdir(folder.c_str(), 0750);
    // mkdir is subject to the umask and the folder may exist already, so chmod sets the exact
    // modes that the checks at the end compare with.
    ASSERT_EQ(::chmod(file.c_str(), 0640), 0);
    ASSERT_EQ(::chmod(folder.c_str(), 0750), 0);
    char probe[8];
    // Only ENOTSUP means that lists are unsupported. A plain file without a list also fails here,
    // with another error, and must not skip the test.
    if (::getxattr(file.c_str(), "system.posix_acl_access", probe, sizeof probe) < 0 && errno == ENOTSUP) {
        GTEST_SKIP() << "the file system of the test directory keeps no access lists";
    }
    OS_SEC_SID nobody;
    ASSERT_EQ(getSIDForUser(&nobody, "nobody"), 1);
    ASSERT_EQ(nobody.account.kind, AccountKind::User);
    const unsigned uid = nobody.account.id;

    ASSERT_EQ(OS_SEC_setSecurityWishes(file.c_str(), "nobody", OS_SEC_ACTION_ADD), 1);
    std::vector<RawEntry> list;
    ASSERT_TRUE(raw_list(file, "system.posix_acl_access", &list));
    EXPECT_TRUE(names(list, 0x02, uid, 7));            // the named user, rwx
    EXPECT_TRUE(names(list, 0x01, 0xFFFFFFFF, 6));     // the owner as before
    EXPECT_TRUE(names(list, 0x04, 0xFFFFFFFF, 4));     // the owning group as before
    // The owning group has 4 and the named user 7, so the mask is 4 | 7 = 7.
    EXPECT_TRUE(names(list, 0x10, 0xFFFFFFFF, 7));     // mask: union of group-class entries
    EXPECT_TRUE(names(list, 0x20, 0xFFFFFFFF, 0));
    EXPECT_EQ(OS_SEC_setSecurityWishes(file.c_str(), "nobody", OS_SEC_ACTION_ADD), 1);   // already there

    ASSERT_EQ(OS_SEC_setSecurityWishes(file.c_str(), "nobody", 0), 1);
    // The result is ignored on purpose: the attribute may be gone altogether or remain without the
    // user, and both are right.
    raw_list(file, "system.posix_acl_access", &list);
    EXPECT_FALSE(names_any(list, uid));
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // While a mask exists, the group bits of the mode show the mask, so 0640 would read as 0670.
    // Getting 0640 back proves that the mask was undone along with the entry.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(OS_SEC_setSecurityWishes(file.c_str(), "nobody", 0), 2);   // nothing left: left unchanged

    // A folder: the entry is also inherited; both lists are gone again after the delete.
    ASSERT_EQ(OS_SEC_setSecurityWishes(folder.c_str(), "nobody", OS_SEC_ACTION_ADD), 1);
    ASSERT_TRUE(raw_list(folder, "system.posix_acl_access", &list));
    EXPECT_TRUE(names(list, 0x02, uid, 7));
    ASSERT_TRUE(raw_list(folder, "system.posix_acl_default", &list));
    EXPECT_TRUE(names(list, 0x02, uid, 7));
    // The owner's part of the inherited list comes from the folder's mode 0750, hence 7 here and 6
    // for the file above.
    EXPECT_TRUE(names(list, 0x01, 0xFFFFFFFF, 7));
    ASSERT_EQ(OS_SEC_setSecurityWishes(folder.c_str(), "nobody", 0), 1);
    raw_list(folder, "system.posix_acl_access", &list);
    EXPECT_FALSE(names_any(list, uid));
    // The default list did not exist before the add, so the whole attribute has to go and not just
    // the user's entry.
    EXPECT_FALSE(raw_list(folder, "system.posix_acl_default", &list));
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(OsSecRealFiles, NoAccessListSupportGivesTwoWithTheText) {
    testsupport::TraceTap tap;
    const char* path = "/proc/self/status";
    char probe[8];
    // Runs only where the probe fails with exactly ENOTSUP; another error would lead to a
    // different text than the one checked below.
    if (::getxattr(path, "system.posix_acl_access", probe, sizeof probe) >= 0 || errno != ENOTSUP) {
        GTEST_SKIP() << "no file system without access lists at hand";
    }
    EXPECT_EQ(OS_SEC_setSecurityWishes(path, "nobody", OS_SEC_ACTION_ADD), 2);
    EXPECT_TRUE(tap.contains("GetFileSecurity !!! -- > the file system of '/proc/self/status' keeps no access lists"));
}

}  // namespace
