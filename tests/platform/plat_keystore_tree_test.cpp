// Keys made with their missing parents in one call, and keys deleted below a parent: what each
// level holds afterwards, that no lock stays taken, and that folders moved or made anew by another
// process between two calls are the ones the next call works in.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"

namespace {

using plat::Hive;
using plat::RegKey;

std::vector<std::string> subkeys(const std::string& path) {
    std::vector<std::string> out;
    RegKey* k = nullptr;
    if (plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k) != 0) return {"<none>"};
    for (std::uint32_t i = 0;; ++i) {
        char name[64];
        std::uint32_t room = sizeof name;
        if (plat::reg_enum_key(k, i, name, &room) != 0) break;
        out.emplace_back(name);
    }
    plat::reg_close(k);
    return out;
}

std::uint32_t make(const std::string& path, bool* created = nullptr) {
    RegKey* k = nullptr;
    const std::uint32_t rc = plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k, created);
    plat::reg_close(k);
    return rc;
}

// The string value "v" of the key at path set to text: 0, 3 when the key cannot be opened, 4 when
// the value cannot be set.
int set_v(const std::string& path, const std::string& text) {
    RegKey* k = nullptr;
    if (plat::reg_open(Hive::LocalMachine, path, plat::kKeyAll, &k) != 0) return 3;
    const std::uint32_t rc =
        plat::reg_set_value(k, "v", plat::kRegSz, text.c_str(), static_cast<std::uint32_t>(text.size() + 1));
    plat::reg_close(k);
    return rc == 0 ? 0 : 4;
}

std::string folder(const std::string& below_hklm) { return plat::state_root() + "/registry/HKLM/" + below_hklm; }

// In another process: 0 when the lock of every folder given can be taken at once (none is
// still held by this process), else 10 + the index of the first one held.
int locks_free(const std::vector<std::string>& folders) {
    testsupport::Child child([&folders](testsupport::Child&) {
        for (std::size_t i = 0; i < folders.size(); ++i) {
            const int fd = ::open((folders[i] + "/.lock").c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return 9;
            const bool taken = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            if (!taken) return static_cast<int>(10 + i);
        }
        return 0;
    });
    return child.wait();
}

TEST(KeyStoreTree, AKeyMadeWithItsParentsInOneCallShowsEveryLevelAndHoldsNoLock) {
    testsupport::AgentDir dir;
    bool created = false;
    RegKey* made = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Tree\\Alpha\\beta\\GAMMA\\delta", plat::kKeyAll,
                               &made, &created),
              0u);
    EXPECT_TRUE(created);
    // While the handle is open, no level's lock is held: another process may change any of them.
    EXPECT_EQ(locks_free({folder("software"), folder("software/tree"), folder("software/tree/alpha"),
                          folder("software/tree/alpha/beta"), folder("software/tree/alpha/beta/gamma"),
                          folder("software/tree/alpha/beta/gamma/delta")}),
              0);
    plat::reg_close(made);
    const std::vector<std::pair<std::string, std::string>> levels = {
        {"Software\\Tree", "Alpha"}, {"Software\\Tree\\Alpha", "beta"}, {"Software\\Tree\\Alpha\\beta", "GAMMA"},
        {"Software\\Tree\\Alpha\\beta\\GAMMA", "delta"}, {"Software\\Tree\\Alpha\\beta\\GAMMA\\delta", ""}};
    for (const auto& [path, child] : levels) {
        EXPECT_EQ(subkeys(path), child.empty() ? std::vector<std::string>{} : std::vector<std::string>{child}) << path;
    }
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "software\\tree\\alpha\\BETA\\gamma\\DELTA", plat::kKeyRead, &k), 0u);
    EXPECT_EQ(plat::reg_key_path(k), "Software\\Tree\\Alpha\\beta\\GAMMA\\delta");
    plat::reg_close(k);

    // Another process sets a value on each level made; this process reads each, and the levels'
    // values files took the stamps of the subkeys made below them (each parent reads whole).
    testsupport::Child writer([&levels](testsupport::Child&) {
        for (const auto& [path, child] : levels) {
            RegKey* w = nullptr;
            if (plat::reg_open(Hive::LocalMachine, path, plat::kKeyAll, &w) != 0) return 3;
            if (plat::reg_set_value(w, "Set", plat::kRegSz, child.c_str(), static_cast<std::uint32_t>(child.size() + 1)) !=
                0) {
                return 4;
            }
            plat::reg_close(w);
        }
        return 0;
    });
    ASSERT_EQ(writer.wait(), 0);
    for (const auto& [path, child] : levels) {
        RegKey* r = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &r), 0u) << path;
        char buf[32] = {};
        std::uint32_t size = sizeof buf;
        EXPECT_EQ(plat::reg_get_value(r, "Set", nullptr, buf, &size), 0u) << path;
        EXPECT_EQ(std::string(buf), child) << path;
        plat::RegKeyInfo info;
        EXPECT_EQ(plat::reg_query_info(r, &info), 0u) << path;
        EXPECT_EQ(info.values, 1u) << path;
        plat::reg_close(r);
    }

    // Made again below a level that exists: only the new levels are made, and none is locked.
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Tree\\Alpha\\beta\\Other\\Leaf", plat::kKeyAll,
                               &made, &created),
              0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(locks_free({folder("software/tree/alpha/beta"), folder("software/tree/alpha/beta/other"),
                          folder("software/tree/alpha/beta/other/leaf")}),
              0);
    plat::reg_close(made);
    ASSERT_EQ(make("Software\\Tree\\Alpha\\beta\\Other\\Leaf", &created), 0u);
    EXPECT_FALSE(created);
    EXPECT_EQ(subkeys("Software\\Tree\\Alpha\\beta"), (std::vector<std::string>{"GAMMA", "Other"}));
}

// Deletes below a parent: each result, what the parent lists after, and that nothing of a deleted
// key is left on disk.
TEST(KeyStoreTree, DeletesBelowAParentGiveTheirResultsAndLeaveNothingOfTheKey) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Del\\Full\\Sub"), 0u);
    ASSERT_EQ(make("Software\\Del\\Empty"), 0u);
    struct Case {
        const char* path;
        std::uint32_t rc;
        std::vector<std::string> listed;   // Software\Del's subkeys after it
    };
    const Case cases[] = {
        {"Missing", 2u, {"Empty", "Full"}},
        {"Missing\\Below", 2u, {"Empty", "Full"}},
        {"Full", 5u, {"Empty", "Full"}},
        {"Full\\Sub", 0u, {"Empty", "Full"}},
        {"full", 0u, {"Empty"}},
        {"EMPTY\\", 0u, {}},
        {"Empty", 2u, {}},
    };
    RegKey* parent = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Del", plat::kKeyAll, &parent), 0u);
    for (const Case& c : cases) {
        EXPECT_EQ(plat::reg_delete_key(parent, c.path), c.rc) << c.path;
        EXPECT_EQ(subkeys("Software\\Del"), c.listed) << c.path;
    }
    plat::reg_close(parent);
    struct stat st {};
    EXPECT_NE(::stat(folder("software/del/full").c_str(), &st), 0);
    EXPECT_NE(::stat(folder("software/del/empty").c_str(), &st), 0);
    // A folder made by hand (no lock file, no values file) loses a key below it all the same.
    ASSERT_EQ(::mkdir(folder("software/del/hand").c_str(), 0700), 0);
    ASSERT_EQ(make("Software\\Del\\Hand\\Key"), 0u);
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Del\\Hand\\Key"), 0u);
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Del\\Hand\\Key"), 2u);
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Nowhere\\Key"), 2u);
    EXPECT_EQ(locks_free({folder("software/del"), folder("software/del/hand")}), 0);
}

// Keys deleted one after another by paths that share their first names, differ in them only by
// case or by one name, or start from another key: each delete finds the key its own path names.
TEST(KeyStoreTree, DeletesByPathsSharingTheirFirstNamesEachFindTheirOwnKey) {
    testsupport::AgentDir dir;
    for (const char* path : {"Software\\Share\\a b\\x/1\\Deep", "Software\\Share\\a b\\x/2", "Software\\Share\\a.b\\x/1",
                             "Software\\Other\\a b\\x/1"}) {
        ASSERT_EQ(make(path), 0u) << path;
    }
    RegKey* share = nullptr;
    RegKey* other = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Share", plat::kKeyAll, &share), 0u);
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Other", plat::kKeyAll, &other), 0u);
    struct Case {
        RegKey* base;
        const char* path;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {share, "a b\\x/1", 5u},          // still has Deep
        {share, "a b\\x/1\\Deep", 0u},
        {other, "a b\\x/1\\Deep", 2u},   // the same names below another key
        {share, "A B\\X/2", 0u},          // the shared names in other case
        {share, "a b\\x/2", 2u},
        {other, "a b\\x/1", 0u},
        {share, "a.b\\x/1", 0u},          // one name differs by a byte that is escaped
        {share, "a b\\x/1", 0u},
        {share, "a b", 0u},
        {share, "a.b", 0u},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::reg_delete_key(c.base, c.path), c.rc) << c.path;
    plat::reg_close(share);
    plat::reg_close(other);
    EXPECT_EQ(subkeys("Software\\Share"), std::vector<std::string>{});
    EXPECT_EQ(subkeys("Software\\Other"), (std::vector<std::string>{"a b"}));
    EXPECT_EQ(subkeys("Software\\Other\\a b"), std::vector<std::string>{});
}

// A key is deleted with whatever its folder holds besides its own files (left by a writer that
// stopped, or by a key made halfway); a key with a subkey is refused and keeps its values.
TEST(KeyStoreTree, ADeleteTakesTheWholeFolderOrLeavesTheKeyAsItWas) {
    testsupport::AgentDir dir;
    struct Case {
        const char* key;
        const char* stray;   // a file or folder put into the key's folder by hand (null: none)
        bool stray_is_folder;
        std::uint32_t rc;
    };
    const Case cases[] = {
        {"Plain", nullptr, false, 0u},
        {"StrayFile", ".values.tmp.1.1", false, 0u},       // left by a writer that stopped
        {"StrayFolder", ".key.tmp.1.1", true, 0u},          // left by a key made halfway
        {"WithSub", nullptr, false, 5u},
    };
    for (const Case& c : cases) {
        const std::string path = std::string("Software\\Gone\\") + c.key;
        RegKey* k = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k, nullptr), 0u) << c.key;
        ASSERT_EQ(plat::reg_set_value(k, "v", plat::kRegSz, "kept", 5), 0u) << c.key;
        plat::reg_close(k);
        if (c.rc == 5u) {
            ASSERT_EQ(make(path + "\\Sub"), 0u);
        }
        const std::string at = folder("software/gone/" + plat::reg_test_folder_name(c.key));
        if (c.stray != nullptr) {
            const std::string stray = at + "/" + c.stray;
            if (c.stray_is_folder) {
                ASSERT_EQ(::mkdir(stray.c_str(), 0700), 0) << stray;
            } else {
                const int fd = ::open(stray.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
                ASSERT_GE(fd, 0) << stray;
                ::close(fd);
            }
        }
        EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, path), c.rc) << c.key;
        struct stat st {};
        EXPECT_EQ(::stat(at.c_str(), &st) == 0, c.rc != 0u) << c.key;
        if (c.rc == 0u) {
            EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, path), 2u) << c.key;
            continue;
        }
        // Refused: the key reads as before, values and subkey.
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k), 0u) << c.key;
        char buf[16] = {};
        std::uint32_t size = sizeof buf;
        EXPECT_EQ(plat::reg_get_value(k, "v", nullptr, buf, &size), 0u) << c.key;
        EXPECT_STREQ(buf, "kept") << c.key;
        plat::reg_close(k);
        EXPECT_EQ(subkeys(path), std::vector<std::string>{"Sub"}) << c.key;
    }
    EXPECT_EQ(subkeys("Software\\Gone"), std::vector<std::string>{"WithSub"});
    EXPECT_EQ(locks_free({folder("software/gone")}), 0);
}

// A folder on the path renamed away and made anew by another process between two calls: the next
// call makes, finds and deletes keys in the folder now at the path, never in the one moved away.
TEST(KeyStoreTree, AFolderMovedAndMadeAnewElsewhereIsTheOneTheNextCallWorksIn) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Moved\\Top\\Mid\\Old"), 0u);
    EXPECT_EQ(subkeys("Software\\Moved\\Top\\Mid"), (std::vector<std::string>{"Old"}));
    testsupport::Child other([](testsupport::Child&) {
        RegKey* k = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Moved", plat::kKeyAll, &k) != 0) return 3;
        if (plat::reg_rename_key(k, "Top", "Away") != 0) return 4;
        plat::reg_close(k);
        RegKey* n = nullptr;
        if (plat::reg_create(Hive::LocalMachine, "Software\\Moved\\TOP\\Mid\\Fresh", plat::kKeyAll, &n) != 0) return 5;
        plat::reg_close(n);
        return 0;
    });
    ASSERT_EQ(other.wait(), 0);
    bool created = false;
    ASSERT_EQ(make("Software\\Moved\\Top\\Mid\\Old\\Deep", &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(subkeys("Software\\Moved"), (std::vector<std::string>{"Away", "TOP"}));
    EXPECT_EQ(subkeys("Software\\Moved\\Top\\Mid"), (std::vector<std::string>{"Fresh", "Old"}));
    EXPECT_EQ(subkeys("Software\\Moved\\Away\\Mid"), (std::vector<std::string>{"Old"}));
    EXPECT_EQ(subkeys("Software\\Moved\\Away\\Mid\\Old"), (std::vector<std::string>{}));
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Moved\\Top\\Mid\\Old\\Deep", plat::kKeyRead, &k), 0u);
    EXPECT_EQ(plat::reg_key_path(k), "Software\\Moved\\TOP\\Mid\\Old\\Deep");
    plat::reg_close(k);
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Moved\\Top\\Mid\\Fresh"), 0u);
    EXPECT_EQ(subkeys("Software\\Moved\\Away\\Mid"), (std::vector<std::string>{"Old"}));
    EXPECT_EQ(subkeys("Software\\Moved\\Top\\Mid"), (std::vector<std::string>{"Old"}));
}

// A chain of keys far deeper than a few levels, made in one call: each level lists the next, and
// when another process moves a level in the middle away and makes it anew, the next call that
// goes through it makes, finds and deletes keys in the folder now at the path.
TEST(KeyStoreTree, AChainManyLevelsDeepIsMadeFoundAndMovedAsAShortOneIs) {
    testsupport::AgentDir dir;
    std::vector<std::string> levels = {"Software\\Deep"};
    for (int i = 1; i <= 14; ++i) levels.push_back(levels.back() + "\\L" + std::to_string(i));
    bool created = false;
    ASSERT_EQ(make(levels.back(), &created), 0u);
    EXPECT_TRUE(created);
    for (std::size_t i = 0; i + 1 < levels.size(); ++i) {
        EXPECT_EQ(subkeys(levels[i]), std::vector<std::string>{"L" + std::to_string(i + 1)}) << levels[i];
    }
    std::string folders;   // every level's folder
    std::vector<std::string> held;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        folders += i == 0 ? "software/deep" : "/l" + std::to_string(i);
        held.push_back(folder(folders));
    }
    EXPECT_EQ(locks_free(held), 0);
    testsupport::Child other([&levels](testsupport::Child&) {
        RegKey* k = nullptr;
        if (plat::reg_open(Hive::LocalMachine, levels[6], plat::kKeyAll, &k) != 0) return 3;
        if (plat::reg_rename_key(k, "L7", "Away") != 0) return 4;
        plat::reg_close(k);
        RegKey* n = nullptr;
        if (plat::reg_create(Hive::LocalMachine, levels[6] + "\\l7\\Fresh", plat::kKeyAll, &n) != 0) return 5;
        plat::reg_close(n);
        return 0;
    });
    ASSERT_EQ(other.wait(), 0);
    ASSERT_EQ(make(levels.back() + "\\More", &created), 0u);
    EXPECT_TRUE(created);
    EXPECT_EQ(subkeys(levels[6]), (std::vector<std::string>{"Away", "l7"}));
    EXPECT_EQ(subkeys(levels[7]), (std::vector<std::string>{"Fresh", "L8"}));
    EXPECT_EQ(subkeys(levels[6] + "\\Away\\L8\\L9\\L10\\L11\\L12\\L13\\L14"), std::vector<std::string>{});
    EXPECT_EQ(subkeys(levels.back()), std::vector<std::string>{"More"});
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, levels.back() + "\\more", plat::kKeyRead, &k), 0u);
    std::string expected = levels[6] + "\\l7";
    for (int i = 8; i <= 14; ++i) expected += "\\L" + std::to_string(i);
    EXPECT_EQ(plat::reg_key_path(k), expected + "\\More");
    plat::reg_close(k);
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, levels.back() + "\\More"), 0u);
    EXPECT_EQ(subkeys(levels.back()), std::vector<std::string>{});
    EXPECT_EQ(locks_free({held[6], held[7], held[14]}), 0);
}

// The keys a path names below its last key there are made together in the making thread's own
// folder, whose name is longer than the first key's. A path that just fits the system's limit
// there does not fit in that folder: the step that fails takes every level made so far away
// again, and the keys are made one by one as a shorter path's would be.
TEST(KeyStoreTree, AChainTooLongToMakeInOneFolderIsMadeLevelByLevelAndLeavesNothingBehind) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Long"), 0u);
    // Below the hive's folder the deepest key's folder takes 4087 bytes, its values file 4095.
    std::string path = "Software\\Long\\a";
    std::size_t below_hive = std::string("software/long/a").size();
    std::vector<std::string> names;
    while (below_hive < 4087) {
        std::string name(std::min<std::size_t>(60, 4087 - below_hive - 1), 'n');   // listed whole below
        name.back() = static_cast<char>('a' + names.size() % 26);
        path += "\\" + name;
        below_hive += 1 + name.size();
        names.push_back(std::move(name));
    }
    ASSERT_EQ(below_hive, 4087u);
    bool created = false;
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k, &created), 0u);
    EXPECT_TRUE(created);
    ASSERT_EQ(plat::reg_set_value(k, "v", plat::kRegSz, "1", 2), 0u);
    plat::reg_close(k);
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k), 0u);
    char buf[8] = {};
    std::uint32_t size = sizeof buf;
    EXPECT_EQ(plat::reg_get_value(k, "v", nullptr, buf, &size), 0u);
    EXPECT_STREQ(buf, "1");
    plat::reg_close(k);
    EXPECT_EQ(subkeys("Software\\Long"), std::vector<std::string>{"a"});
    EXPECT_EQ(subkeys("Software\\Long\\a"), std::vector<std::string>{names.front()});
    // Nothing of the folder the keys were first made in is left.
    std::vector<std::string> entries;
    if (DIR* d = ::opendir(folder("software/long").c_str())) {
        while (const struct dirent* e = ::readdir(d)) {
            if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") entries.emplace_back(e->d_name);
        }
        ::closedir(d);
    }
    std::sort(entries.begin(), entries.end());
    EXPECT_EQ(entries, (std::vector<std::string>{".lock", ".values", "a"}));
}

// A key is made whole in a folder of the making thread's own (with the keys below it the same call
// makes) and then moved to its name. Such a folder left behind by a process that stopped halfway
// is no subkey: a listing passes over it, the key around it is deleted with it, and a later make by
// the same ids clears it and goes on.
TEST(KeyStoreTree, AFolderLeftByAKeyMadeHalfwayIsNoSubkeyAndInTheWayOfNothing) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Whole\\Inner"), 0u);
    const auto leave = [](const std::string& at) {
        ASSERT_EQ(::mkdir(at.c_str(), 0700), 0) << at;
        for (const char* file : {"/.values", "/.lock"}) {
            const int fd = ::open((at + file).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::write(fd, "QRNKEY 2 half", 13), 13);
            ::close(fd);
        }
    };
    // This process's own name for it, below the parent of the next key made.
    const std::string own = folder("software/whole/.key.tmp." + std::to_string(plat::process_id()) + "." +
                                   std::to_string(plat::thread_id()));
    leave(own);
    leave(own + "/below");   // a key made below it in the same folder
    leave(folder("software/whole/inner/.key.tmp.1.1"));   // another process's, inside a key
    leave(folder("software/whole/inner/.key.tmp.1.1/below"));
    EXPECT_EQ(subkeys("Software\\Whole"), std::vector<std::string>{"Inner"});
    EXPECT_EQ(subkeys("Software\\Whole\\Inner"), std::vector<std::string>{});
    bool created = false;
    ASSERT_EQ(make("Software\\Whole\\Made", &created), 0u);
    EXPECT_TRUE(created);
    struct stat st {};
    EXPECT_NE(::stat(own.c_str(), &st), 0);
    EXPECT_EQ(subkeys("Software\\Whole"), (std::vector<std::string>{"Inner", "Made"}));
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Whole\\Inner"), 0u);
    EXPECT_NE(::stat(folder("software/whole/inner").c_str(), &st), 0);
    EXPECT_EQ(subkeys("Software\\Whole"), std::vector<std::string>{"Made"});
    // The key made takes a value and is deleted as any other.
    RegKey* k = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Whole\\Made", plat::kKeyAll, &k), 0u);
    ASSERT_EQ(plat::reg_set_value(k, "v", plat::kRegSz, "1", 2), 0u);
    plat::reg_close(k);
    EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Whole\\Made"), 0u);
    EXPECT_EQ(subkeys("Software\\Whole"), std::vector<std::string>{});
}

// Processes making the same new keys at once, and setting values of the parent between: each key
// is made by exactly one of them, the others open it as made (the one that finds the key's folder
// taken when it moves its own in opens the key there), and no value of a key or of the parent,
// whose stamp every key made moves under its lock, is lost.
TEST(KeyStoreTree, ProcessesMakingTheSameKeysAtOnceMakeEachOnceAndLoseNoValue) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Both"), 0u);
    constexpr int kKeys = 60;
    const auto maker = [](const char* value) {
        return [value](testsupport::Child&) {
            int made = 0;
            RegKey* parent = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Both", plat::kKeyAll, &parent) != 0) return 202;
            for (int i = 0; i < kKeys; ++i) {
                // A value of the parent's own between the stamps the keys made below it move.
                const std::string own = std::string(value) + std::to_string(i);
                if (plat::reg_set_value(parent, own, plat::kRegSz, value, 2) != 0) return 203;
                RegKey* k = nullptr;
                bool created = false;
                const std::string path = "Software\\Both\\K" + std::to_string(i) + (i % 2 == 0 ? "" : "\\Deeper");
                if (plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k, &created) != 0) return 200;
                if (plat::reg_set_value(k, value, plat::kRegSz, value, 2) != 0) return 201;
                plat::reg_close(k);
                made += created ? 1 : 0;
            }
            plat::reg_close(parent);
            return made;
        };
    };
    testsupport::Child a(maker("a"));
    testsupport::Child b(maker("b"));
    const int made_a = a.wait();
    const int made_b = b.wait();
    EXPECT_EQ(made_a + made_b, kKeys);
    for (int i = 0; i < kKeys; ++i) {
        const std::string path = "Software\\Both\\K" + std::to_string(i) + (i % 2 == 0 ? "" : "\\Deeper");
        RegKey* k = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k), 0u) << path;
        for (const char* value : {"a", "b"}) {
            char buf[8] = {};
            std::uint32_t size = sizeof buf;
            EXPECT_EQ(plat::reg_get_value(k, value, nullptr, buf, &size), 0u) << path << " " << value;
        }
        plat::reg_close(k);
        if (i % 2 != 0) {
            EXPECT_EQ(subkeys("Software\\Both\\K" + std::to_string(i)), std::vector<std::string>{"Deeper"});
        }
    }
    const std::vector<std::string> listed = subkeys("Software\\Both");
    EXPECT_EQ(listed.size(), static_cast<std::size_t>(kKeys));
    RegKey* parent = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Both", plat::kKeyRead, &parent), 0u);
    plat::RegKeyInfo info;
    ASSERT_EQ(plat::reg_query_info(parent, &info), 0u);
    EXPECT_EQ(info.values, 2u * kKeys);
    EXPECT_EQ(info.subkeys, static_cast<std::uint32_t>(kKeys));
    plat::reg_close(parent);
}

// A process that made a key below a parent keeps the parent's lock file open for the next key it
// makes there: that next make still waits for the parent's lock while another process holds it.
TEST(KeyStoreTree, TheNextKeyMadeBelowAParentWaitsForTheParentsLockHeldElsewhere) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Held"), 0u);
    const std::string lock = folder("software/held") + "/.lock";
    testsupport::Child maker([&lock](testsupport::Child& self) {
        if (make("Software\\Held\\One") != 0) return 3;
        self.write_line("one");
        // On once the test holds the parent's lock.
        for (;;) {
            const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
            if (fd < 0) return 4;
            const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
            ::close(fd);
            if (!free) break;
            ::usleep(1000);
        }
        return make("Software\\Held\\Two") == 0 ? 0 : 5;
    });
    ASSERT_EQ(maker.read_line(), "one");
    const int fd = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    ::usleep(300 * 1000);
    struct stat st {};
    EXPECT_NE(::stat(folder("software/held/two").c_str(), &st), 0);   // not while the lock is held here
    ::close(fd);
    EXPECT_EQ(maker.wait(), 0);
    EXPECT_EQ(subkeys("Software\\Held"), (std::vector<std::string>{"One", "Two"}));
}

}  // namespace

namespace {

std::string path_of_open(const std::string& path) {
    RegKey* k = nullptr;
    const std::uint32_t rc = plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k);
    if (rc != 0) return "<" + std::to_string(rc) + ">";
    std::string out = plat::reg_key_path(k);
    plat::reg_close(k);
    return out;
}

}  // namespace

// A key opened again after this process read it is looked at alone, not each key above it: the
// path a handle gives still spells every key as it is spelt when the path is asked for, after
// another process spelt a key above it anew, or made a key above it and the key itself anew with
// other spellings; and a key above whose values file is damaged neither stops the open nor
// changes how it ends, whether the key was read before or not.
TEST(KeyStoreTree, AKeyOpenedAgainSpellsTheKeysAboveItAsTheyAreNow) {
    testsupport::AgentDir dir;
    ASSERT_EQ(make("Software\\Spelt\\Mid\\Key"), 0u);
    for (int i = 0; i < 2; ++i) EXPECT_EQ(path_of_open("software\\spelt\\mid\\key"), "Software\\Spelt\\Mid\\Key");
    RegKey* before = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "software\\spelt\\mid\\key", plat::kKeyRead, &before), 0u);
    testsupport::Child rename([](testsupport::Child&) {
        RegKey* k = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Spelt", plat::kKeyAll, &k) != 0) return 3;
        if (plat::reg_rename_key(k, "mid", "MID") != 0) return 4;
        plat::reg_close(k);
        return 0;
    });
    ASSERT_EQ(rename.wait(), 0);
    EXPECT_EQ(path_of_open("software\\spelt\\mid\\key"), "Software\\Spelt\\MID\\Key");
    EXPECT_EQ(plat::reg_key_path(before), "Software\\Spelt\\MID\\Key");
    plat::reg_close(before);
    EXPECT_EQ(path_of_open("software\\spelt\\mid\\key"), "Software\\Spelt\\MID\\Key");
    testsupport::Child anew([](testsupport::Child&) {
        if (plat::reg_delete_key(Hive::LocalMachine, "Software\\Spelt\\Mid\\Key") != 0) return 3;
        if (plat::reg_delete_key(Hive::LocalMachine, "Software\\Spelt\\Mid") != 0) return 4;
        return make("SOFTWARE\\SPELT\\mId\\kEY") == 0 ? 0 : 5;
    });
    ASSERT_EQ(anew.wait(), 0);
    EXPECT_EQ(path_of_open("software\\spelt\\mid\\key"), "Software\\Spelt\\mId\\kEY");
    const std::string file = folder("software/spelt/mid/.values");
    for (bool read_before : {true, false}) {
        SCOPED_TRACE(read_before);
        if (!read_before) plat::reg_test_forget_below(Hive::LocalMachine, "Software");
        std::string text;
        {
            std::FILE* f = std::fopen(file.c_str(), "rb");
            ASSERT_NE(f, nullptr);
            char buf[4096];
            text.assign(buf, std::fread(buf, 1, sizeof buf, f));
            std::fclose(f);
        }
        const std::size_t at = text.find("\nname 3\n");
        if (at != std::string::npos) {
            text.replace(at, 8, "\nname 999999\n");
            std::FILE* f = std::fopen(file.c_str(), "wb");
            ASSERT_NE(f, nullptr);
            std::fwrite(text.data(), 1, text.size(), f);
            std::fclose(f);
        }
        EXPECT_EQ(path_of_open("software\\spelt\\mid\\key"), "Software\\Spelt\\mid\\kEY");
    }
}

// Deletes the key at path with everything below it (each key made by the case below holds at
// most one subkey); 0 when done.
namespace {

std::uint32_t delete_with_below(std::string path) {
    std::vector<std::string> chain;
    for (std::vector<std::string> below = subkeys(path); !below.empty(); below = subkeys(path)) {
        chain.push_back(path);
        path += "\\" + below.front();
    }
    chain.push_back(path);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (const std::uint32_t rc = plat::reg_delete_key(Hive::LocalMachine, *it); rc != 0) return rc;
    }
    return 0;
}

}  // namespace

// A key made below keys this process read before, after another process changed some of them
// between the two calls: the keys above the new one are the ones that process left, spelled as
// it spelled them, and a key it removed is made again.
TEST(KeyStoreTree, AKeyMadeBelowKeysReadBeforeFindsThemAsAnotherProcessLeftThem) {
    struct Case {
        const char* name;
        int (*change)();   // in another process: 0 when done
        const char* made_path;
        std::vector<std::string> below_kept;   // the subkeys of Software\Kept afterwards
    };
    const Case cases[] = {
        {"unchanged", [] { return 0; }, "Software\\Kept\\Mid\\new\\leaf", {"Mid"}},
        {"middle made anew",
         [] {
             if (delete_with_below("Software\\Kept\\Mid") != 0) return 3;
             return make("SOFTWARE\\KEPT\\MID\\Side") == 0 ? 0 : 4;
         },
         "Software\\Kept\\MID\\new\\leaf", {"MID"}},
        {"middle removed",
         [] { return delete_with_below("Software\\Kept\\Mid") == 0 ? 0 : 3; },
         "Software\\Kept\\mid\\new\\leaf", {"mid"}},
        {"top made anew",
         [] {
             if (delete_with_below("Software\\Kept") != 0) return 3;
             return make("SOFTWARE\\kept\\mID") == 0 ? 0 : 4;
         },
         "Software\\kept\\mID\\new\\leaf", {"mID"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AgentDir dir;
        ASSERT_EQ(make("Software\\Kept\\Mid\\Deep"), 0u);
        // Read, so that this process keeps what it saw of each level.
        ASSERT_EQ(subkeys("Software\\Kept\\Mid"), std::vector<std::string>{"Deep"});
        ASSERT_EQ(subkeys("software\\kept"), std::vector<std::string>{"Mid"});
        testsupport::Child other([&c](testsupport::Child&) { return c.change(); });
        ASSERT_EQ(other.wait(), 0);
        RegKey* k = nullptr;
        bool created = false;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "software\\kept\\mid\\new\\leaf", plat::kKeyAll, &k, &created),
                  0u);
        EXPECT_TRUE(created);
        EXPECT_EQ(plat::reg_key_path(k), c.made_path);
        plat::reg_close(k);
        EXPECT_EQ(subkeys("Software\\Kept"), c.below_kept);
        EXPECT_EQ(subkeys("Software\\Kept\\Mid\\New"), std::vector<std::string>{"leaf"});
    }
}

// A key made below a parent whose last change this process made (its lock is then taken on the
// lock file kept with it before any look), after another process changed the parent, made it anew
// or made the key itself between the two calls: the key is made, or found, where that process
// left things, nothing it wrote is lost, no lock stays taken, and the next key made there is made.
TEST(KeyStoreTree, AKeyMadeBelowAParentChangedLastHereFindsItAsAnotherProcessLeftIt) {
    struct Case {
        const char* name;
        int (*change)();   // in another process: 0 when done
        bool created;
        const char* path;                 // of the key made (or found)
        std::vector<std::string> below;   // the subkeys of the parent afterwards
    };
    const Case cases[] = {
        {"unchanged", [] { return 0; }, true, "Software\\Lk\\Mid\\two", {"One", "two"}},
        {"a value set on the parent",
         [] { return set_v("Software\\Lk\\Mid", "other"); },
         true, "Software\\Lk\\Mid\\two", {"One", "two"}},
        {"the parent made anew",
         [] {
             if (plat::reg_delete_key(Hive::LocalMachine, "Software\\Lk\\Mid\\One") != 0) return 3;
             if (plat::reg_delete_key(Hive::LocalMachine, "Software\\Lk\\Mid") != 0) return 4;
             return make("SOFTWARE\\LK\\MID") == 0 ? 0 : 5;
         },
         true, "Software\\Lk\\MID\\two", {"two"}},
        {"the key made there", [] { return make("Software\\Lk\\Mid\\TWO") == 0 ? 0 : 3; }, false,
         "Software\\Lk\\Mid\\TWO", {"One", "TWO"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AgentDir dir;
        ASSERT_EQ(make("Software\\Lk\\Mid"), 0u);
        ASSERT_EQ(make("Software\\Lk\\Mid\\One"), 0u);
        testsupport::Child other([&c](testsupport::Child&) { return c.change(); });
        ASSERT_EQ(other.wait(), 0);
        RegKey* k = nullptr;
        bool created = !c.created;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "software\\lk\\mid\\two", plat::kKeyAll, &k, &created), 0u);
        EXPECT_EQ(created, c.created);
        EXPECT_EQ(plat::reg_key_path(k), c.path);
        plat::reg_close(k);
        EXPECT_EQ(locks_free({folder("software/lk/mid"), folder("software/lk/mid/two")}), 0);
        EXPECT_EQ(subkeys("Software\\Lk\\Mid"), c.below);
        if (std::string(c.name) == "a value set on the parent") {
            RegKey* mid = nullptr;
            ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Lk\\Mid", plat::kKeyRead, &mid), 0u);
            char data[16] = {};
            std::uint32_t size = sizeof data;
            EXPECT_EQ(plat::reg_get_value(mid, "v", nullptr, data, &size), 0u);
            EXPECT_STREQ(data, "other");
            plat::reg_close(mid);
        }
        // The parent's lock and read, taken and let go by the call above, serve the next make.
        created = false;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "software\\lk\\mid\\three", plat::kKeyAll, &k, &created), 0u);
        EXPECT_TRUE(created);
        plat::reg_close(k);
        std::vector<std::string> after = c.below;
        after.push_back("three");
        std::sort(after.begin(), after.end(), [](const std::string& a, const std::string& b) {
            return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                                [](char x, char y) { return std::tolower(x) < std::tolower(y); });
        });
        EXPECT_EQ(subkeys("Software\\Lk\\Mid"), after);
        EXPECT_EQ(locks_free({folder("software/lk/mid")}), 0);
    }
}

// A parent whose subkeys this process listed, then made and deleted keys below: the list kept with
// its read goes on with each change made here, and a change another process made between is seen
// all the same (whether a key is made, and what a walk of the parent lists).
TEST(KeyStoreTree, SubkeysListedHereStayTheParentsThroughChangesMadeHereAndElsewhere) {
    struct Case {
        const char* name;
        int (*change)();   // in another process: 0 when done
        bool two_made;     // the make of Mid\two after the change makes it
        std::vector<std::string> below;   // the subkeys of the parent afterwards
    };
    const Case cases[] = {
        {"unchanged", [] { return 0; }, false, {"four", "two"}},
        {"a key made there", [] { return make("Software\\Ls\\Mid\\Three") == 0 ? 0 : 3; }, false,
         {"four", "Three", "two"}},
        {"the key deleted there",
         [] { return plat::reg_delete_key(Hive::LocalMachine, "Software\\Ls\\Mid\\two") == 0 ? 0 : 3; }, true,
         {"four", "two"}},
        {"a value set on the parent",
         [] { return set_v("Software\\Ls\\Mid", "x"); },
         false, {"four", "two"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::AgentDir dir;
        ASSERT_EQ(make("Software\\Ls\\Mid\\One"), 0u);
        ASSERT_EQ(subkeys("Software\\Ls\\Mid"), std::vector<std::string>{"One"});
        bool created = false;
        ASSERT_EQ(make("Software\\Ls\\Mid\\two", &created), 0u);
        EXPECT_TRUE(created);
        ASSERT_EQ(make("Software\\Ls\\Mid\\ONE", &created), 0u);
        EXPECT_FALSE(created);
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Ls\\Mid\\one"), 0u);
        EXPECT_EQ(subkeys("Software\\Ls\\Mid"), std::vector<std::string>{"two"});
        testsupport::Child other([&c](testsupport::Child&) { return c.change(); });
        ASSERT_EQ(other.wait(), 0);
        ASSERT_EQ(make("Software\\Ls\\Mid\\four", &created), 0u);
        EXPECT_TRUE(created);
        ASSERT_EQ(make("Software\\Ls\\Mid\\two", &created), 0u);
        EXPECT_EQ(created, c.two_made);
        EXPECT_EQ(subkeys("Software\\Ls\\Mid"), c.below);
        struct stat st {};
        for (const std::string& key : c.below) {
            std::string name = key;
            for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            EXPECT_EQ(::stat(folder("software/ls/mid/" + name + "/.values").c_str(), &st), 0) << key;
        }
        EXPECT_NE(::stat(folder("software/ls/mid/one").c_str(), &st), 0);
        EXPECT_EQ(locks_free({folder("software/ls/mid")}), 0);
    }
}
