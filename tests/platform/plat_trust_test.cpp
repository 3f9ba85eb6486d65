/*
 * Builds small trees of folders, files and links and checks which paths the trust rules accept and
 * which path a refusal names. Each row of the table lists the entries to make, the path to judge
 * and the outcome; one test body creates the tree below a fresh folder, opens the path through
 * open_trusted and compares the result, the reason and errno. Entries can be handed to the account
 * nobody, which takes root, and the others must count as root's own. Two further tests cover
 * relative and empty paths, and the added rule that code must lie inside the agent directory.
 */
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/platform/plat_trust.h"
#include "tests/support/agent_dir.h"

namespace {

namespace fs = std::filesystem;

// One thing made below the case's private folder (mkdtemp: root's own, 0700).
struct Entry {
    // Entries are made in the order listed and only one level at a time, so a folder must come
    // before what lies in it.
    const char* path;
    char kind;             // 'd' folder, 'f' file, 'l' link to target
    mode_t mode;           // folders and files
    bool nobody = false;   // owned by the account nobody
    // Needed for a link. A target starting with a slash is used as it is; any other is taken below
    // the private folder, not relative to the link. It need not exist.
    const char* target = nullptr;
};

struct TrustCase {
    const char* label;
    std::vector<Entry> entries;
    const char* judged;    // below the private folder
    // Often not the judged path itself: for a link from "bin/prog" into a folder open to all, the
    // reason names "open".
    const char* failing;   // nullptr: trusted; else the path (below the private folder) the reason names
    const char* why;       // what the reason says after that path
};

class PlatTrustTest : public ::testing::TestWithParam<TrustCase> {};

TEST_P(PlatTrustTest, TheFileAndEveryFolderUpToTheRootAreJudged) {
    const TrustCase& c = GetParam();
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    std::string base = testsupport::run_dir() + "/trust_XXXXXX";
    // mkdtemp replaces the six X in the string itself, so base holds the real name from here on
    // and must not be const.
    ASSERT_NE(::mkdtemp(base.data()), nullptr);
    for (const Entry& e : c.entries) {
        const std::string p = base + "/" + e.path;
        if (e.kind == 'd') {
            fs::create_directory(p);
        } else if (e.kind == 'f') {
            // The first two bytes are read back later through the descriptor to show that it is
            // open on this file.
            std::ofstream(p) << "#!/bin/sh\n";
        } else {
            fs::create_symlink(e.target[0] == '/' ? std::string(e.target) : base + "/" + e.target, p);
            if (e.nobody) {
                // lchown changes the link itself; chown would follow it and give the target away
                // instead.
                ASSERT_EQ(::lchown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
            }
            // Links must not reach the chmod below: it follows links, so the 0 in a link's mode
            // field would be set on the target.
            continue;
        }
        // The mode is set explicitly because the umask cuts the mode at creation: with a umask of
        // 022 a folder meant to be 0777 would end up 0755 and the case would wrongly pass.
        ASSERT_EQ(::chmod(p.c_str(), e.mode), 0) << p;
        if (e.nobody) {
            ASSERT_EQ(::chown(p.c_str(), nobody->pw_uid, nobody->pw_gid), 0) << p;
        }
    }
    std::string reason;
    plat::TrustedFile file;
    const bool trusted = plat::open_trusted(base + "/" + c.judged, &file, &reason);
    // Kept at once, since the checks that follow make calls of their own that may change errno.
    const int error = errno;
    if (c.failing == nullptr) {
        EXPECT_TRUE(trusted) << reason;
        // Handed on open: the file judged, whatever the path leads to.
        EXPECT_TRUE(file.is_open());
        // The path is reported as it was asked for, even where a link led elsewhere: "bin/prog"
        // stays "bin/prog" when the file is "lib/prog".
        EXPECT_EQ(file.path(), base + "/" + c.judged);
        // Two bytes are read into three zeroed ones, so the last remains as the end of the string
        // for the comparison.
        char head[3] = {};
        EXPECT_EQ(::pread(file.fd(), head, 2, 0), 2);
        EXPECT_STREQ(head, "#!");
    } else {
        EXPECT_FALSE(trusted);
        EXPECT_FALSE(file.is_open());
        // The whole reason is compared, so it must name the exact entry that failed and not just
        // the path that was asked for.
        EXPECT_EQ(reason, base + "/" + c.failing + c.why);
        // Only a file that is not there counts as missing, never a refusal.
        EXPECT_EQ(plat::trust_missing(error), std::string(c.why).find(": No such file") == 0) << error;
    }
    fs::remove_all(base);
}

// These follow the path directly, which is why each begins with a blank or a colon.
constexpr const char* kWritable = " is writable by group or others";
constexpr const char* kOwned = " is owned by another account";
constexpr const char* kOthersLink = " is a link of another account in a folder others may write";
constexpr const char* kMissing = ": No such file or directory";

// Several rows differ in one point only. A folder with mode 0777 fails, while root's own folder
// with 01777 passes, since the sticky bit keeps others from replacing root's files; the same
// folder owned by nobody fails. In the last row "bin" links to "deep/in", so "bin/.." is "deep"
// and the path means "deep/lib/prog", which does not exist. Shortening the text to "lib/prog"
// would find a file and wrongly pass.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlatTrustTest,
    ::testing::Values(
        TrustCase{"FileInPrivateFolder", {{"bin", 'd', 0755}, {"bin/prog", 'f', 0755}}, "bin/prog", nullptr, ""},
        TrustCase{"GroupWritableFile", {{"bin", 'd', 0755}, {"bin/prog", 'f', 0775}}, "bin/prog", "bin/prog",
                  kWritable},
        TrustCase{"FolderWritableByOthersAbove",
                  {{"open", 'd', 0777}, {"open/bin", 'd', 0755}, {"open/bin/prog", 'f', 0755}},
                  "open/bin/prog", "open", kWritable},
        TrustCase{"FileOwnedByNobody", {{"bin", 'd', 0755}, {"bin/prog", 'f', 0755, true}}, "bin/prog", "bin/prog",
                  kOwned},
        TrustCase{"FolderOwnedByNobody", {{"bin", 'd', 0755, true}, {"bin/prog", 'f', 0755}}, "bin/prog", "bin",
                  kOwned},
        TrustCase{"LinkFromTrustedFolderToUntrustedFolder",
                  {{"bin", 'd', 0755}, {"open", 'd', 0777}, {"open/prog", 'f', 0755},
                   {"bin/prog", 'l', 0, false, "open/prog"}},
                  "bin/prog", "open", kWritable},
        TrustCase{"LinkInUntrustedFolderToTrustedFile",
                  {{"bin", 'd', 0755}, {"bin/prog", 'f', 0755}, {"open", 'd', 0777},
                   {"open/prog", 'l', 0, false, "bin/prog"}},
                  "open/prog", "open", kWritable},
        TrustCase{"LinkedFolderOnTheWayIsJudgedAtItsTarget",
                  {{"open", 'd', 0777}, {"open/bin", 'd', 0755}, {"open/bin/prog", 'f', 0755},
                   {"bin", 'l', 0, false, "open/bin"}},
                  "bin/prog", "open", kWritable},
        TrustCase{"LinkBetweenTrustedFoldersPasses",
                  {{"lib", 'd', 0755}, {"lib/prog", 'f', 0755}, {"bin", 'd', 0755},
                   {"bin/prog", 'l', 0, false, "lib/prog"}},
                  "bin/prog", nullptr, ""},
        TrustCase{"RootOwnedStickyParentPasses", {{"tmp", 'd', 01777}, {"tmp/prog", 'f', 0755}}, "tmp/prog",
                  nullptr, ""},
        TrustCase{"StickyFolderOfAnotherAccountFails",
                  {{"tmp", 'd', 01777, true}, {"tmp/prog", 'f', 0755}}, "tmp/prog", "tmp", kOwned},
        TrustCase{"AFolderIsNoFile", {{"bin", 'd', 0755}}, "bin", "bin", " is not a regular file"},
        // Its owner could point it elsewhere between the check and the start.
        TrustCase{"LinkOfAnotherAccountInAStickyFolderFails",
                  {{"bin", 'd', 0755}, {"bin/prog", 'f', 0755}, {"tmp", 'd', 01777},
                   {"tmp/prog", 'l', 0, true, "bin/prog"}},
                  "tmp/prog", "tmp/prog", kOthersLink},
        TrustCase{"LinkedFolderOfAnotherAccountInAStickyFolderFails",
                  {{"bin", 'd', 0755}, {"bin/prog", 'f', 0755}, {"tmp", 'd', 01777},
                   {"tmp/bin", 'l', 0, true, "bin"}},
                  "tmp/bin/prog", "tmp/bin", kOthersLink},
        TrustCase{"OwnLinkInAStickyFolderPasses",
                  {{"bin", 'd', 0755}, {"bin/prog", 'f', 0755}, {"tmp", 'd', 01777},
                   {"tmp/prog", 'l', 0, false, "bin/prog"}},
                  "tmp/prog", nullptr, ""},
        // Nobody but root may change a folder of root's that only root may write.
        TrustCase{"LinkOfAnotherAccountInAPrivateFolderPasses",
                  {{"lib", 'd', 0755}, {"lib/prog", 'f', 0755}, {"bin", 'd', 0755},
                   {"bin/prog", 'l', 0, true, "lib/prog"}},
                  "bin/prog", nullptr, ""},
        TrustCase{"MissingFileIsRefused", {{"bin", 'd', 0755}}, "bin/prog", "bin/prog", kMissing},
        TrustCase{"MissingFolderOnTheWayIsRefused", {}, "bin/prog", "bin", kMissing},
        TrustCase{"LinkToAMissingFileIsRefused", {{"bin", 'd', 0755}, {"bin/prog", 'l', 0, false, "lib/prog"}},
                  "bin/prog", "lib", kMissing},
        TrustCase{"ParentOfTheFolderWalkedThroughNotOfTheLink",
                  {{"lib", 'd', 0755}, {"lib/prog", 'f', 0755}, {"deep", 'd', 0755}, {"deep/in", 'd', 0755},
                   {"bin", 'l', 0, false, "deep/in"}},
                  "bin/../lib/prog", "deep/lib", kMissing}),
    [](const ::testing::TestParamInfo<TrustCase>& i) { return std::string(i.param.label); });

TEST(PlatTrust, MissingFilesAndRelativePathsSayWhichPath) {
    testsupport::AgentDir dir;   // the current directory: root's own below a private folder
    dir.write("EXE/prog", "x");
    std::string reason;
    EXPECT_TRUE(plat::trusted_file("EXE/prog", &reason)) << reason;
    // Dots in a relative path are accepted as long as the folders they walk through pass.
    EXPECT_TRUE(plat::trusted_file("EXE/../EXE/./prog", &reason)) << reason;
    EXPECT_FALSE(plat::trusted_file("EXE/none", &reason));
    // The reason gives the full path even though a relative one was asked for; the empty path
    // below has none to show and gets a text of its own.
    EXPECT_EQ(reason, dir.path() + "/EXE/none: No such file or directory");
    EXPECT_FALSE(plat::trusted_file("", &reason));
    EXPECT_EQ(reason, "no path");
}

TEST(PlatTrust, InsideTheAgentDirectoryOnTopOfTheRule) {
    testsupport::AgentDir dir;
    dir.write("EXE/mod.so", "x");
    std::string reason;
    // Only EXE/mod.so exists, so the name in Windows form has to be turned into it: the backslash
    // becomes a slash and .dll becomes .so.
    EXPECT_TRUE(plat::trusted_code_path("EXE\\mod.dll", dir.path(), &reason)) << reason;
    // The same file, which has just passed, is refused when the agent directory is given as DATA,
    // because EXE lies beside it.
    EXPECT_FALSE(plat::trusted_code_path("EXE\\mod.dll", dir.path() + "/DATA", &reason));
    EXPECT_NE(reason.find("lies outside the agent directory"), std::string::npos) << reason;
    // Lying inside the agent directory does not replace the ordinary rule: once its folder is open
    // to all, the module is refused and the reason names the folder.
    ASSERT_EQ(::chmod((dir.path() + "/EXE").c_str(), 0777), 0);
    EXPECT_FALSE(plat::trusted_code_path("EXE\\mod.dll", dir.path(), &reason));
    EXPECT_EQ(reason, dir.path() + "/EXE is writable by group or others");
}

}  // namespace
