// Writes that append to a key's values file: what a reader sees when a write died half way,
// when the disk lost a whole write, when another process changes the key between two reads of
// one handle, and that a key written many times does not grow without bound.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/fake_clock.h"

namespace {

using plat::Hive;
using plat::RegKey;

class KeyStoreAppendTest : public ::testing::Test {
protected:
    RegKey* open(int access = plat::kKeyAll) {
        RegKey* k = nullptr;
        EXPECT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Log", access, &k), 0u);
        return k;
    }
    // The key written (A=1) by a handle that is closed, then opened again.
    RegKey* written_then_opened() {
        RegKey* w = open();
        EXPECT_EQ(set(w, "A", "1"), 0u);
        plat::reg_close(w);
        RegKey* k = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &k), 0u);
        return k;
    }
    static std::uint32_t set(RegKey* k, const std::string& name, const std::string& value) {
        return plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1));
    }
    static std::string get(RegKey* k, const std::string& name) {
        char buf[256] = {};
        std::uint32_t size = sizeof buf;
        std::uint32_t rc = plat::reg_get_value(k, name, nullptr, buf, &size);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    }
    static std::vector<std::string> names(RegKey* k) {
        std::vector<std::string> out;
        for (std::uint32_t i = 0;; ++i) {
            char name[64];
            std::uint32_t room = sizeof name;
            if (plat::reg_enum_value(k, i, name, &room, nullptr, nullptr, nullptr) != 0) break;
            out.emplace_back(name);
        }
        return out;
    }
    std::string file() const { return plat::state_root() + "/registry/HKLM/software/log/.values"; }
    std::string read_file() const {
        std::string out;
        if (std::FILE* f = std::fopen(file().c_str(), "rb")) {
            char buf[4096];
            std::size_t n;
            while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
            std::fclose(f);
        }
        return out;
    }
    void write_file(const std::string& bytes) const {
        std::FILE* f = std::fopen(file().c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    ino_t inode() const {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 ? st.st_ino : 0;
    }
    long size() const {
        struct stat st {};
        return ::stat(file().c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
    }
    // Another handle writes until the key's file is a new one (a rewrite, not an append).
    void rewrite_by_another_handle() {
        RegKey* mine = open();
        const ino_t before = inode();
        for (int i = 0; i < 400 && inode() == before; ++i) ASSERT_EQ(set(mine, "C", std::to_string(i)), 0u);
        EXPECT_NE(inode(), before);
        plat::reg_close(mine);
    }

    testsupport::AgentDir dir_;
};

TEST_F(KeyStoreAppendTest, BytesOfAWriteThatDiedArePastTheCommitAndIgnored) {
    RegKey* k = open();
    ASSERT_EQ(set(k, "A", "1"), 0u);
    // A writer died after appending part of its record, before it moved the committed length.
    write_file(read_file() + "stamp 1700000000 5\nvalue REG_SZ 1 2\nB\n");
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r), 0u);
    EXPECT_EQ(get(r, "A"), "1");
    EXPECT_EQ(get(r, "B"), "<2>");
    EXPECT_EQ(names(k), std::vector<std::string>{"A"});
    // The next write leaves a clean file that every reader takes whole.
    ASSERT_EQ(set(k, "C", "3"), 0u);
    EXPECT_EQ(names(r), (std::vector<std::string>{"A", "C"}));
    EXPECT_EQ(read_file().find("\nB\n"), std::string::npos);
    plat::reg_close(r);
    plat::reg_close(k);
}

TEST_F(KeyStoreAppendTest, AWriteTheDiskLostWholeLeavesTheKeyAsBeforeIt) {
    RegKey* k = open();
    ASSERT_EQ(set(k, "A", "1"), 0u);
    const std::string before = read_file();
    ASSERT_EQ(set(k, "B", "2"), 0u);
    // The new committed length reached the disk, the record it covers did not.
    const std::string after = read_file();
    write_file(after.substr(0, 52) + before.substr(52));
    plat::reg_close(k);
    k = open();
    EXPECT_EQ(get(k, "A"), "1");
    EXPECT_EQ(get(k, "B"), "<2>");
    ASSERT_EQ(set(k, "B", "again"), 0u);
    EXPECT_EQ(names(k), (std::vector<std::string>{"A", "B"}));
    // Cut anywhere else, the file is damaged: reported, and not written over.
    const std::string now = read_file();
    write_file(now.substr(0, now.size() - 5));
    plat::reg_close(k);
    k = open();
    EXPECT_EQ(get(k, "A"), "<13>");
    EXPECT_EQ(set(k, "D", "4"), 13u);
    EXPECT_EQ(read_file(), now.substr(0, now.size() - 5));
    plat::reg_close(k);
}

TEST_F(KeyStoreAppendTest, AnotherProcessChangingTheKeyIsSeenByTheNextRead) {
    RegKey* k = open();
    ASSERT_EQ(set(k, "A", "1"), 0u);
    ASSERT_EQ(set(k, "B", "2"), 0u);
    EXPECT_EQ(get(k, "A"), "1");   // the handle now holds the key as read
    testsupport::Child child([](testsupport::Child&) {
        RegKey* mine = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &mine) != 0) return 3;
        // A value of the same length, a deletion and a new value.
        if (set(mine, "A", "9") != 0 || plat::reg_delete_value(mine, "B") != 0 || set(mine, "C", "3") != 0) return 4;
        plat::reg_close(mine);
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(get(k, "A"), "9");
    EXPECT_EQ(get(k, "B"), "<2>");
    EXPECT_EQ(names(k), (std::vector<std::string>{"A", "C"}));
    ASSERT_EQ(set(k, "D", "4"), 0u);   // this handle's write keeps the other process's changes
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r), 0u);
    EXPECT_EQ(names(r), (std::vector<std::string>{"A", "C", "D"}));
    plat::reg_close(r);
    plat::reg_close(k);
}

// A handle that wrote the key writes again without reading it in between: what others did to
// the key meanwhile (an append, a rewrite of the whole file, a deletion) is kept or reported.
TEST_F(KeyStoreAppendTest, AHandlesNextWriteKeepsWhatOthersDidSinceItsLast) {
    struct Case {
        const char* what;
        std::function<void()> between;
        std::uint32_t second_set;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"another process appends",
         [] {
             testsupport::Child child([](testsupport::Child&) {
                 RegKey* mine = nullptr;
                 if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &mine) != 0) return 3;
                 const int rc = set(mine, "B", "2") == 0 ? 0 : 4;
                 plat::reg_close(mine);
                 return rc;
             });
             ASSERT_EQ(child.wait(), 0);
         },
         0u, {"A", "B", "Z"}},
        {"another handle rewrites the file", [this] { rewrite_by_another_handle(); },
         0u, {"A", "C", "Z"}},
        {"the key is deleted",
         [] { ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log"), 0u); },
         1018u, {}},   // key deleted
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey* k = open();
        ASSERT_EQ(set(k, "A", "1"), 0u);
        c.between();
        EXPECT_EQ(set(k, "Z", "26"), c.second_set);
        RegKey* r = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r) == 0) {
            EXPECT_EQ(names(r), c.after);
            plat::reg_close(r);
        } else {
            EXPECT_TRUE(c.after.empty());
        }
        plat::reg_close(k);
        plat::reg_delete_key(Hive::LocalMachine, "Software\\Log");
    }
}

// A handle that writes the key over and over goes on from the file it appends to while that file
// is still the key's, as the handle left it: another process that appends to the file, writes it
// whole anew, deletes the key (and makes it again) or renames it between two of those writes has
// its change kept, and the handle's next write goes to the key as it is then, or is refused when
// the key is gone.
TEST_F(KeyStoreAppendTest, AHandleWritingOverAndOverKeepsWhatAnotherProcessDidInBetween) {
    const auto other_opens = [](const char* path) {
        RegKey* k = nullptr;
        return plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k) == 0 ? k : nullptr;
    };
    struct Case {
        const char* what;
        std::function<int()> other;   // run in another process: 0 when done
        std::uint32_t next_set;
        const char* read_at;          // the key read afterwards
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"appends",
         [&] {
             RegKey* k = other_opens("Software\\Log");
             const int rc = k != nullptr && set(k, "B", "b") == 0 ? 0 : 3;
             plat::reg_close(k);
             return rc;
         },
         0u, "Software\\Log", {"A0", "A1", "A2", "B", "Z"}},
        {"writes the file whole anew",
         [&] {
             RegKey* k = other_opens("Software\\Log");
             const ino_t before = inode();
             for (int i = 0; k != nullptr && i < 400 && inode() == before; ++i) {
                 if (set(k, "C", std::to_string(i)) != 0) return 3;
             }
             plat::reg_close(k);
             return inode() != before ? 0 : 4;
         },
         0u, "Software\\Log", {"A0", "A1", "A2", "C", "Z"}},
        {"deletes the key",
         [] { return plat::reg_delete_key(Hive::LocalMachine, "Software\\Log") == 0 ? 0 : 3; },
         plat::kErrKeyDeleted, "Software\\Log", {"<none>"}},
        {"deletes the key and makes it anew",
         [&] {
             if (plat::reg_delete_key(Hive::LocalMachine, "Software\\Log") != 0) return 3;
             RegKey* k = other_opens("Software\\Log");
             const int rc = k != nullptr && set(k, "N", "n") == 0 ? 0 : 4;
             plat::reg_close(k);
             return rc;
         },
         0u, "Software\\Log", {"N", "Z"}},
        {"renames the key",
         [&] {
             RegKey* up = other_opens("Software");
             const int rc = up != nullptr && plat::reg_rename_key(up, "Log", "Moved") == 0 ? 0 : 3;
             plat::reg_close(up);
             return rc;
         },
         plat::kErrKeyDeleted, "Software\\Moved", {"A0", "A1", "A2"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey* k = open();
        for (int i = 0; i < 3; ++i) ASSERT_EQ(set(k, "A" + std::to_string(i), "a"), 0u);
        testsupport::Child other([&c](testsupport::Child&) { return c.other(); });
        ASSERT_EQ(other.wait(), 0);
        EXPECT_EQ(set(k, "Z", "z"), c.next_set);
        plat::reg_close(k);
        RegKey* r = nullptr;
        if (plat::reg_open(Hive::LocalMachine, c.read_at, plat::kKeyRead, &r) == 0) {
            EXPECT_EQ(names(r), c.after);
            plat::reg_close(r);
        } else {
            EXPECT_EQ(c.after, std::vector<std::string>{"<none>"});
        }
        for (const char* key : {"Software\\Log", "Software\\Moved"}) plat::reg_delete_key(Hive::LocalMachine, key);
    }
}

// A reader in another process, while a handle writes the key over and over (values set again,
// growing past a page, the file written whole anew now and then), reads every value whole: all of
// the value one write gave it, never a part of it.
TEST_F(KeyStoreAppendTest, AReaderInAnotherProcessSeesEveryValueWholeWhileAHandleWritesOn) {
    RegKey* k = open();
    ASSERT_EQ(set(k, "V0", std::string(40, 'a')), 0u);
    testsupport::Child reader([](testsupport::Child& self) {
        self.write_line("ready");
        for (int round = 0; round < 300; ++round) {
            RegKey* r = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r) != 0) return 3;
            for (std::uint32_t i = 0;; ++i) {
                char name[64];
                char data[1024];
                std::uint32_t name_room = sizeof name;
                std::uint32_t data_room = sizeof data;
                const std::uint32_t rc = plat::reg_enum_value(r, i, name, &name_room, nullptr, data, &data_room);
                if (rc == 259) break;
                if (rc != 0 || data_room < 2 || data[data_room - 1] != '\0') return 4;
                // A value is one letter repeated, as long as the letter says.
                const std::string value(data, data_room - 1);
                const std::size_t length = 40 + static_cast<std::size_t>(value[0] - 'a') * 20;
                if (value.size() != length || value.find_first_not_of(value[0]) != std::string::npos) return 5;
            }
            plat::reg_close(r);
        }
        return 0;
    });
    ASSERT_EQ(reader.read_line(), "ready");
    for (int i = 1; i < 3000 && reader.running(); ++i) {
        const char letter = static_cast<char>('a' + i % 26);
        ASSERT_EQ(set(k, "V" + std::to_string(i % 37), std::string(40 + static_cast<std::size_t>(i % 26) * 20, letter)), 0u);
    }
    EXPECT_EQ(reader.wait(), 0);
    plat::reg_close(k);
}

// The first write of a handle that has not written yet reads the key under its lock as it is
// then: what another process or handle did since the handle last read it is kept, and so is
// what a subkey made below a key changed elsewhere leaves of the key's own values.
TEST_F(KeyStoreAppendTest, AHandlesFirstWriteKeepsWhatOthersDidSinceItsLastRead) {
    const auto other_process_sets = [](const char* path, const char* name) {
        testsupport::Child child([path, name](testsupport::Child&) {
            RegKey* mine = nullptr;
            if (plat::reg_open(Hive::LocalMachine, path, plat::kKeyAll, &mine) != 0) return 3;
            const int rc = set(mine, name, "2") == 0 ? 0 : 4;
            plat::reg_close(mine);
            return rc;
        });
        ASSERT_EQ(child.wait(), 0);
    };
    const struct {
        const char* what;
        std::function<void()> between;
        std::vector<std::string> after;
    } cases[] = {
        {"another process appends", [&] { other_process_sets("Software\\Log", "B"); }, {"A", "B", "Z"}},
        {"another handle rewrites the file", [this] { rewrite_by_another_handle(); },
         {"A", "C", "Z"}},
        {"nothing", [] {}, {"A", "Z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey* k = written_then_opened();
        ASSERT_NE(k, nullptr);
        EXPECT_EQ(get(k, "A"), "1");   // read before the change, not written yet
        c.between();
        ASSERT_EQ(set(k, "Z", "26"), 0u);
        EXPECT_EQ(names(k), c.after);
        ASSERT_EQ(set(k, "Z", "27"), 0u);   // the next write, on what the first one left
        testsupport::Child reader([&c](testsupport::Child&) {
            RegKey* r = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r) != 0) return 3;
            const bool same = names(r) == c.after && get(r, "Z") == "27" && get(r, "A") == "1";
            plat::reg_close(r);
            return same ? 0 : 4;
        });
        EXPECT_EQ(reader.wait(), 0);
        plat::reg_close(k);
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log"), 0u);
    }

    // A subkey made below the key after another process changed the key, while this process
    // still holds its earlier read of it.
    RegKey* parent = open();
    ASSERT_EQ(set(parent, "A", "1"), 0u);
    EXPECT_EQ(names(parent), (std::vector<std::string>{"A"}));
    other_process_sets("Software\\Log", "B");
    RegKey* sub = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Log\\Sub", plat::kKeyAll, &sub), 0u);
    plat::reg_close(sub);
    EXPECT_EQ(names(parent), (std::vector<std::string>{"A", "B"}));
    char name[64];
    std::uint32_t room = sizeof name;
    ASSERT_EQ(plat::reg_enum_key(parent, 0, name, &room), 0u);
    EXPECT_STREQ(name, "Sub");
    ASSERT_EQ(set(parent, "C", "3"), 0u);
    EXPECT_EQ(names(parent), (std::vector<std::string>{"A", "B", "C"}));
    plat::reg_close(parent);
    ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log\\Sub"), 0u);
}

// A handle that wrote the key and is closed hands what it wrote to the next handle of this
// process on the key; that handle still shows what another process or handle did to the key
// after the write, before or after the close.
TEST_F(KeyStoreAppendTest, TheNextHandleAfterAWriterClosedShowsLaterChanges) {
    const auto other_process = [](std::function<bool(RegKey*)> change) {
        testsupport::Child child([change](testsupport::Child&) {
            RegKey* mine = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &mine) != 0) return 3;
            const int rc = change(mine) ? 0 : 4;
            plat::reg_close(mine);
            return rc;
        });
        ASSERT_EQ(child.wait(), 0);
    };
    const auto made_again_elsewhere = [] {
        testsupport::Child child([](testsupport::Child&) {
            if (plat::reg_delete_key(Hive::LocalMachine, "Software\\Log") != 0) return 3;
            RegKey* mine = nullptr;
            if (plat::reg_create(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &mine) != 0) return 4;
            const int rc = set(mine, "A", "9") == 0 ? 0 : 5;
            plat::reg_close(mine);
            return rc;
        });
        ASSERT_EQ(child.wait(), 0);
    };
    const struct {
        const char* what;
        bool before_close;
        std::function<void()> change;
        std::vector<std::string> names;
        std::string a;
    } cases[] = {
        {"nothing", false, [] {}, {"A"}, "1"},
        {"another process sets the same value anew", false,
         [&] { other_process([](RegKey* k) { return set(k, "A", "2") == 0; }); }, {"A"}, "2"},
        {"another process adds a value", false,
         [&] { other_process([](RegKey* k) { return set(k, "B", "2") == 0; }); }, {"A", "B"}, "1"},
        {"another process deletes the value", false,
         [&] { other_process([](RegKey* k) { return plat::reg_delete_value(k, "A") == 0; }); }, {}, "<2>"},
        {"the key deleted and made again by another process", false, made_again_elsewhere, {"A"}, "9"},
        {"another handle rewrites the file", false, [this] { rewrite_by_another_handle(); }, {"A", "C"}, "1"},
        {"another process sets the value while the writer is open", true,
         [&] { other_process([](RegKey* k) { return set(k, "A", "3") == 0; }); }, {"A"}, "3"},
        {"the key made again while the writer is open", true, made_again_elsewhere, {"A"}, "9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey* w = open();
        ASSERT_EQ(set(w, "A", "1"), 0u);
        if (c.before_close) c.change();
        plat::reg_close(w);
        if (!c.before_close) c.change();
        RegKey* r = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &r), 0u);
        EXPECT_EQ(names(r), c.names);
        EXPECT_EQ(get(r, "A"), c.a);
        ASSERT_EQ(set(r, "Z", "26"), 0u);   // a first write on what the read showed
        std::vector<std::string> after = c.names;
        after.push_back("Z");
        EXPECT_EQ(names(r), after);
        plat::reg_close(r);
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log"), 0u);
    }
}

// A handle whose first call is a write goes on from the files the last writer closed with: what
// another process did to the key in between is kept, and a key deleted or moved away meanwhile
// is not written (nor is the one moved away).
TEST_F(KeyStoreAppendTest, AHandlesFirstWriteAfterAWriterClosedKeepsWhatOthersDidSince) {
    const auto other_process = [](std::function<bool()> change) {
        testsupport::Child child([change](testsupport::Child&) { return change() ? 0 : 3; });
        ASSERT_EQ(child.wait(), 0);
    };
    const auto on_key = [](std::function<bool(RegKey*)> change) {
        return [change] {
            RegKey* mine = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &mine) != 0) return false;
            const bool ok = change(mine);
            plat::reg_close(mine);
            return ok;
        };
    };
    const auto deleted = [] { return plat::reg_delete_key(Hive::LocalMachine, "Software\\Log") == 0; };
    const struct {
        const char* what;
        std::function<bool()> change;   // in another process
        std::uint32_t rc;               // of the first write
        std::vector<std::string> names;   // of Software\Log after it ("<none>": not there)
        std::string a;
    } cases[] = {
        {"nothing", [] { return true; }, 0u, {"A", "Z"}, "1"},
        {"the value set anew", on_key([](RegKey* k) { return set(k, "A", "2") == 0; }), 0u, {"A", "Z"}, "2"},
        {"a value added", on_key([](RegKey* k) { return set(k, "B", "2") == 0; }), 0u, {"A", "B", "Z"}, "1"},
        {"the value deleted", on_key([](RegKey* k) { return plat::reg_delete_value(k, "A") == 0; }), 0u, {"Z"}, "<2>"},
        {"the key made again",
         [&] {
             RegKey* k = nullptr;
             if (!deleted() || plat::reg_create(Hive::LocalMachine, "Software\\Log", plat::kKeyAll, &k) != 0) return false;
             const bool ok = set(k, "A", "9") == 0;
             plat::reg_close(k);
             return ok;
         },
         0u, {"A", "Z"}, "9"},
        {"the key deleted", deleted, plat::kErrKeyDeleted, {"<none>"}, ""},
        {"the key renamed away",
         [] {
             RegKey* k = nullptr;
             if (plat::reg_open(Hive::LocalMachine, "Software", plat::kKeyAll, &k) != 0) return false;
             const bool ok = plat::reg_rename_key(k, "Log", "Away") == 0;
             plat::reg_close(k);
             return ok;
         },
         plat::kErrKeyDeleted, {"<none>"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey* r = written_then_opened();
        ASSERT_NE(r, nullptr);
        other_process(c.change);
        EXPECT_EQ(set(r, "Z", "26"), c.rc);
        plat::reg_close(r);
        RegKey* now = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &now) == 0) {
            EXPECT_EQ(names(now), c.names);
            EXPECT_EQ(get(now, "A"), c.a);
            plat::reg_close(now);
            ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log"), 0u);
        } else {
            EXPECT_EQ(c.names, std::vector<std::string>{"<none>"});
        }
        RegKey* away = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Away", plat::kKeyRead, &away) == 0) {
            EXPECT_EQ(names(away), std::vector<std::string>{"A"});
            plat::reg_close(away);
            ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Away"), 0u);
        }
    }
}

// A handle that wrote the key before a fork writes on in the parent and the child at once: the
// two processes still take turns, and neither loses the other's values.
TEST_F(KeyStoreAppendTest, AHandleWrittenBeforeAForkWritesInBothProcessesWithoutLoss) {
    RegKey* k = open();
    ASSERT_EQ(set(k, "seed", "0"), 0u);
    const int kEach = 2000;
    testsupport::Child child([k](testsupport::Child&) {
        for (int i = 0; i < kEach; ++i) {
            if (set(k, "c" + std::to_string(i), "c") != 0) return 4;
        }
        return 0;
    });
    for (int i = 0; i < kEach; ++i) ASSERT_EQ(set(k, "p" + std::to_string(i), "p"), 0u);
    ASSERT_EQ(child.wait(), 0);
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r), 0u);
    EXPECT_EQ(names(r).size(), 2u * kEach + 1);
    plat::reg_close(r);
    plat::reg_close(k);
}

// A writer closed before a fork left its files for the next handle: new handles in the parent and
// the child write at once, and neither loses the other's values.
TEST_F(KeyStoreAppendTest, HandlesOpenedOnBothSidesOfAForkAfterAWriterClosedWriteWithoutLoss) {
    const int kEach = 50;
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        const std::string key = "Software\\Fork" + std::to_string(round);
        RegKey* w = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, key, plat::kKeyAll, &w), 0u);
        ASSERT_EQ(set(w, "seed", "0"), 0u);
        plat::reg_close(w);
        const auto write_all = [&key](const char* prefix, const std::function<void()>& ready) {
            RegKey* k = nullptr;
            if (plat::reg_open(Hive::LocalMachine, key, plat::kKeyAll, &k) != 0) return 3;
            ready();   // both sides start writing together
            for (int i = 0; i < kEach; ++i) {
                if (set(k, prefix + std::to_string(i), "x") != 0) return 4;
            }
            plat::reg_close(k);
            return 0;
        };
        testsupport::Child child([&](testsupport::Child& self) { return write_all("c", [&self] { self.write_line("go"); }); });
        ASSERT_EQ(write_all("p", [&child] { child.read_line(); }), 0);
        ASSERT_EQ(child.wait(), 0);
        RegKey* r = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, key, plat::kKeyRead, &r), 0u);
        EXPECT_EQ(names(r).size(), 2u * kEach + 1);
        plat::reg_close(r);
    }
}

TEST_F(KeyStoreAppendTest, AKeyWrittenOverAndOverStaysSmall) {
    RegKey* k = open();
    for (int i = 0; i < 5000; ++i) {
        ASSERT_EQ(set(k, "counter", std::to_string(i)), 0u);
        if (i % 7 == 0) {
            ASSERT_EQ(plat::reg_delete_value(k, "counter"), 0u);
        }
    }
    EXPECT_EQ(get(k, "counter"), "4999");
    EXPECT_LT(size(), 16 * 1024);
    plat::reg_close(k);
}

// Values set again under another spelling, deleted and set anew, on keys of a few values and on
// keys of many: the writing handle, and a handle that reads the key back from its file (the
// appended records replayed), hold the same values in the same order.
TEST_F(KeyStoreAppendTest, ValuesSetAgainOrDeletedKeepTheirPlaceOnKeysOfFewAndManyValues) {
    for (int count : {3, 15, 16, 17, 40}) {
        SCOPED_TRACE(count);
        RegKey* w = open();
        std::vector<std::pair<std::string, std::string>> want;
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(set(w, "V" + std::to_string(i), "a"), 0u);
            want.emplace_back("V" + std::to_string(i), "a");
        }
        for (int i = 0; i < count; i += 3) {
            ASSERT_EQ(set(w, "v" + std::to_string(i), "b"), 0u);   // the first spelling stays
            want[static_cast<std::size_t>(i)].second = "b";
        }
        for (int i = count - 1 - (count - 2) % 4; i >= 1; i -= 4) {
            ASSERT_EQ(plat::reg_delete_value(w, "v" + std::to_string(i)), 0u);
            want.erase(want.begin() + i);
        }
        EXPECT_EQ(plat::reg_delete_value(w, "v1"), 2u);
        ASSERT_EQ(set(w, "v1", "c"), 0u);   // set anew: last, in its new spelling
        want.emplace_back("v1", "c");
        std::vector<std::string> want_names;
        for (const auto& [name, value] : want) want_names.push_back(name);
        const auto check = [&](RegKey* k) {
            EXPECT_EQ(names(k), want_names);
            for (const auto& [name, value] : want) EXPECT_EQ(get(k, name), value) << name;
        };
        check(w);
        plat::reg_close(w);
        plat::reg_test_forget_below(Hive::LocalMachine, "Software");   // read from the file, not kept
        RegKey* r = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r), 0u);
        check(r);
        plat::reg_close(r);
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log"), 0u);
    }
}

TEST_F(KeyStoreAppendTest, AFileOfTheFirstLayoutIsReadAndRewrittenOnTheNextWrite) {
    RegKey* k = open();
    plat::reg_close(k);
    write_file(std::string("QRNKEY 1\nname 3\nLog\nstamp 1700000000 250\nvalue REG_SZ 1 2\nA\n1") + '\0' + "\n");
    k = open();
    EXPECT_EQ(get(k, "A"), "1");
    ASSERT_EQ(set(k, "B", "2"), 0u);
    EXPECT_EQ(read_file().compare(0, 9, "QRNKEY 2 "), 0);
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "software\\LOG", plat::kKeyRead, &r), 0u);
    EXPECT_EQ(names(r), (std::vector<std::string>{"A", "B"}));
    EXPECT_EQ(plat::reg_key_path(r), "Software\\Log");
    plat::reg_close(r);
    plat::reg_close(k);
}

}  // namespace

namespace {

// A handle opened on a key that another handle of this process has just read takes what that
// handle read only while the key's file is unchanged.
TEST(KeyStoreSharedReads, ANewHandleSeesWhatAnotherProcessChangedSinceTheLastRead) {
    testsupport::AgentDir dir;
    RegKey* p = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Shared\\S", plat::kKeyAll, &p), 0u);
    ASSERT_EQ(plat::reg_set_value(p, "v", plat::kRegSz, "1", 2), 0u);
    plat::reg_close(p);
    auto listing = [] {
        RegKey* k = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Shared", plat::kKeyRead, &k), 0u);
        plat::RegKeyInfo info;
        EXPECT_EQ(plat::reg_query_info(k, &info), 0u);
        std::vector<std::string> out;
        for (std::uint32_t i = 0; i < info.subkeys; ++i) {
            char name[64];
            std::uint32_t room = sizeof name;
            if (plat::reg_enum_key(k, i, name, &room) == 0) out.emplace_back(name);
        }
        plat::reg_close(k);
        return out;
    };
    auto value = [] {
        RegKey* k = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Shared\\s", plat::kKeyRead, &k), 0u);
        char buf[8] = {};
        std::uint32_t size = sizeof buf;
        std::uint32_t rc = plat::reg_get_value(k, "v", nullptr, buf, &size);
        plat::reg_close(k);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    };
    EXPECT_EQ(listing(), std::vector<std::string>{"S"});
    EXPECT_EQ(value(), "1");
    testsupport::Child child([](testsupport::Child&) {
        RegKey* k = nullptr;
        if (plat::reg_create(Hive::LocalMachine, "Software\\Shared\\T", plat::kKeyAll, &k) != 0) return 3;
        plat::reg_close(k);
        if (plat::reg_open(Hive::LocalMachine, "Software\\Shared\\S", plat::kKeyAll, &k) != 0) return 4;
        if (plat::reg_set_value(k, "v", plat::kRegSz, "2", 2) != 0) return 5;   // same length
        plat::reg_close(k);
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"S", "T"}));
    EXPECT_EQ(value(), "2");
    ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Shared\\T"), 0u);
    EXPECT_EQ(listing(), std::vector<std::string>{"S"});
}

}  // namespace

namespace {

// The names of the values (or of the subkeys) of a key, as listed in order.
std::vector<std::string> listed_names(const char* path, bool subkeys) {
    std::vector<std::string> out;
    RegKey* k = nullptr;
    EXPECT_EQ(plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k), 0u);
    for (std::uint32_t i = 0;; ++i) {
        char name[64];
        std::uint32_t room = sizeof name;
        const std::uint32_t rc = subkeys ? plat::reg_enum_key(k, i, name, &room)
                                         : plat::reg_enum_value(k, i, name, &room, nullptr, nullptr, nullptr);
        if (rc != 0) break;
        out.emplace_back(name);
    }
    plat::reg_close(k);
    return out;
}

// Making and deleting a subkey moves its parent's stamp; the parent as this process wrote it is
// what the next handle reads, while a change another process makes to it since is seen all the same.
TEST(KeyStoreSharedReads, AKeyWhoseSubkeysChangedReadsAsWrittenAndShowsAnotherProcessesChanges) {
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock(1700000000, 0);
    RegKey* p = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Touch", plat::kKeyAll, &p), 0u);
    ASSERT_EQ(plat::reg_set_value(p, "a", plat::kRegSz, "1", 2), 0u);
    ASSERT_EQ(plat::reg_set_value(p, "b", plat::kRegSz, "2", 2), 0u);
    plat::reg_close(p);
    struct Seen {
        std::string a, b;
        std::uint32_t subkeys = 99;
        std::int64_t stamp_ms = 0;
        bool operator==(const Seen&) const = default;
    };
    auto seen = [] {
        Seen out;
        RegKey* k = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Touch", plat::kKeyRead, &k), 0u);
        for (auto [name, into] : {std::pair<const char*, std::string*>{"a", &out.a}, {"b", &out.b}}) {
            char buf[8] = {};
            std::uint32_t size = sizeof buf;
            const std::uint32_t rc = plat::reg_get_value(k, name, nullptr, buf, &size);
            *into = rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
        }
        plat::RegKeyInfo info;
        EXPECT_EQ(plat::reg_query_info(k, &info), 0u);
        out.subkeys = info.subkeys;
        out.stamp_ms = info.last_write.sec * 1000 + info.last_write.ms;
        plat::reg_close(k);
        return out;
    };
    EXPECT_EQ(seen(), (Seen{"1", "2", 0, 1700000000000}));
    for (int round = 1; round <= 3; ++round) {
        clock->advance_ms(1000);
        RegKey* s = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Touch\\Sub", plat::kKeyAll, &s), 0u);
        plat::reg_close(s);
        EXPECT_EQ(seen(), (Seen{"1", "2", 1, 1700000000000 + round * 2000 - 1000})) << round;
        clock->advance_ms(1000);
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Touch\\Sub"), 0u);
        EXPECT_EQ(seen(), (Seen{"1", "2", 0, 1700000000000 + round * 2000})) << round;
    }
    testsupport::Child child([](testsupport::Child&) {
        RegKey* k = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\Touch", plat::kKeyAll, &k) != 0) return 3;
        if (plat::reg_set_value(k, "a", plat::kRegSz, "3", 2) != 0) return 4;   // same length
        plat::reg_close(k);
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(seen(), (Seen{"3", "2", 0, 1700000006000}));
}

// A subkey made or deleted moves its parent's stamp through the parent's file as this process
// last changed it only while that file is still the key's as left: a value another process set on
// the parent since, or the parent's file written anew by it, is kept.
TEST(KeyStoreSharedReads, AParentChangedElsewhereKeepsThatChangeWhenItsSubkeysChangeHere) {
    testsupport::AgentDir dir;
    const auto names = [] { return listed_names("Software\\Stamp", false); };
    // Another process sets the value name `times` times.
    const auto elsewhere = [](const char* name, int times) {
        testsupport::Child child([name, times](testsupport::Child&) {
            RegKey* k = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Stamp", plat::kKeyAll, &k) != 0) return 3;
            for (int i = 0; i < times; ++i) {
                const std::string v = std::to_string(i);
                if (plat::reg_set_value(k, name, plat::kRegSz, v.c_str(), static_cast<std::uint32_t>(v.size() + 1)) != 0) return 4;
            }
            plat::reg_close(k);
            return 0;
        });
        ASSERT_EQ(child.wait(), 0);
    };
    const auto inode = [] {
        struct stat st {};
        return ::stat((plat::state_root() + "/registry/HKLM/software/stamp/.values").c_str(), &st) == 0 ? st.st_ino : 0;
    };
    const auto sub = [](const char* path, bool make) {
        if (!make) return plat::reg_delete_key(Hive::LocalMachine, path);
        RegKey* k = nullptr;
        const std::uint32_t rc = plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k);
        plat::reg_close(k);
        return rc;
    };
    RegKey* p = nullptr;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Stamp", plat::kKeyAll, &p), 0u);
    ASSERT_EQ(plat::reg_set_value(p, "A", plat::kRegSz, "1", 2), 0u);
    plat::reg_close(p);
    ASSERT_EQ(sub("Software\\Stamp\\S1", true), 0u);
    elsewhere("B", 1);   // one value appended to the parent's file
    ASSERT_EQ(sub("Software\\Stamp\\S2", true), 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
    ASSERT_EQ(sub("Software\\Stamp\\S1", false), 0u);
    const ino_t before = inode();
    elsewhere("C", 400);   // the parent's file written anew
    EXPECT_NE(inode(), before);
    ASSERT_EQ(sub("Software\\Stamp\\S2", false), 0u);
    EXPECT_EQ(names(), (std::vector<std::string>{"A", "B", "C"}));
}

// A listing of subkeys takes the spellings this process read before only while each subkey's
// file is still the one read: a subkey spelt anew by another process is listed as spelt now.
TEST(KeyStoreSharedReads, AListingShowsASubkeySpeltAnewByAnotherProcess) {
    testsupport::AgentDir dir;
    const auto listing = [] { return listed_names("Software\\List", true); };
    for (const char* path : {"Software\\List\\Sub", "Software\\List\\Other"}) {
        RegKey* k = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k), 0u);
        plat::reg_close(k);
    }
    EXPECT_EQ(listing(), (std::vector<std::string>{"Other", "Sub"}));
    testsupport::Child child([](testsupport::Child&) {
        RegKey* k = nullptr;
        if (plat::reg_open(Hive::LocalMachine, "Software\\List", plat::kKeyAll, &k) != 0) return 3;
        const int rc = plat::reg_rename_key(k, "Sub", "SUB") == 0 ? 0 : 4;
        plat::reg_close(k);
        return rc;
    });
    ASSERT_EQ(child.wait(), 0);
    EXPECT_EQ(listing(), (std::vector<std::string>{"Other", "SUB"}));
}

// The files this process holds open below the store's folder `below` (as "/registry/HKLM/...")
// that are no longer linked.
std::vector<std::string> deleted_files_open(const std::string& below) {
    std::vector<std::string> out;
    DIR* d = ::opendir("/proc/self/fd");
    EXPECT_NE(d, nullptr);
    if (d == nullptr) return out;
    while (struct dirent* e = ::readdir(d)) {
        char link[4096];
        const std::string fd = std::string("/proc/self/fd/") + e->d_name;
        const ssize_t n = ::readlink(fd.c_str(), link, sizeof link - 1);
        if (n <= 0) continue;
        const std::string target(link, static_cast<std::size_t>(n));
        if (target.find(below) != std::string::npos && target.find("(deleted)") != std::string::npos)
            out.push_back(target);
    }
    ::closedir(d);
    return out;
}

// A read kept of a key holds its values file open; the key deleted, or renamed (its file then
// written anew), leaves no file of it open in this process.
TEST(KeyStoreSharedReads, AKeyDeletedOrRenamedLeavesNoFileOfItOpen) {
    testsupport::AgentDir dir;
    plat::reg_test_reset();   // no read kept of a key of that name under a root a test before gave up
    auto open_deleted = [] { return deleted_files_open("/registry/HKLM/software/gone/"); };
    auto make_and_read = [](const char* path) {
        RegKey* k = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k), 0u);
        ASSERT_EQ(plat::reg_set_value(k, "v", plat::kRegSz, "1", 2), 0u);
        plat::reg_close(k);
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k), 0u);
        char buf[8] = {};
        std::uint32_t size = sizeof buf;
        EXPECT_EQ(plat::reg_get_value(k, "v", nullptr, buf, &size), 0u);
        plat::reg_close(k);
    };
    make_and_read("Software\\Gone\\Key");
    ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Gone\\Key"), 0u);
    EXPECT_EQ(open_deleted(), std::vector<std::string>{}) << "deleted";
    make_and_read("Software\\Gone\\From");
    RegKey* parent = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Gone", plat::kKeyAll, &parent), 0u);
    ASSERT_EQ(plat::reg_rename_key(parent, "From", "To"), 0u);
    plat::reg_close(parent);
    EXPECT_EQ(open_deleted(), std::vector<std::string>{}) << "renamed";
}

// A handle that wrote a key hands its read over when it is closed; a values file that this
// process took from the key's path meanwhile (the key deleted, or its file written anew by
// another handle) is not kept open by that: the close lets go of the writer's files that are
// gone (the values file, and the lock file of a deleted key).
TEST(KeyStoreSharedReads, AWriterClosedAfterItsFileWasTakenAwayKeepsNoFileOfItOpen) {
    struct Case {
        const char* what;
        std::function<void()> take;
        std::size_t writers_files_gone;
    };
    const std::vector<Case> cases = {
        {"deleted", [] { ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Taken\\Key"), 0u); }, 2},
        {"rewritten",
         [] {
             RegKey* other = nullptr;
             ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Taken\\Key", plat::kKeyAll, &other), 0u);
             const std::string file = plat::state_root() + "/registry/HKLM/software/taken/key/.values";
             struct stat before {};
             ASSERT_EQ(::stat(file.c_str(), &before), 0);
             struct stat now = before;
             for (int i = 0; i < 400 && now.st_ino == before.st_ino; ++i) {
                 const std::string v = std::to_string(i);
                 ASSERT_EQ(plat::reg_set_value(other, "C", plat::kRegSz, v.c_str(),
                                               static_cast<std::uint32_t>(v.size() + 1)),
                           0u);
                 ASSERT_EQ(::stat(file.c_str(), &now), 0);
             }
             EXPECT_NE(now.st_ino, before.st_ino);
             plat::reg_close(other);
         },
         1},
    };
    for (const Case& c : cases) {
        testsupport::AgentDir dir;
        const std::string below = plat::state_root() + "/registry/HKLM/software/taken/";
        RegKey* writer = nullptr;
        ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Taken\\Key", plat::kKeyAll, &writer), 0u);
        ASSERT_EQ(plat::reg_set_value(writer, "v", plat::kRegSz, "1", 2), 0u);
        c.take();
        const std::size_t open_before = deleted_files_open(below).size();
        plat::reg_close(writer);
        EXPECT_EQ(deleted_files_open(below).size() + c.writers_files_gone, open_before) << c.what;
    }
}

// The shared reads outlive reads of many other keys (a pass over a whole tree) and some of them
// give way to newer ones: a key read long ago, a key still shared and a key whose read gave way
// all show what another process changed since.
TEST(KeyStoreSharedReads, KeysReadLongAgoStillShowAnotherProcessesChanges) {
    testsupport::AgentDir dir;
    constexpr int kKeys = 300;
    auto key = [](int i) { return "Software\\Many\\K" + std::to_string(i); };
    auto set = [](const std::string& path, const char* v) {
        RegKey* k = nullptr;
        if (plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &k) != 0) return false;
        const bool ok = plat::reg_set_value(k, "v", plat::kRegSz, v, 2) == 0;
        plat::reg_close(k);
        return ok;
    };
    auto get = [](const std::string& path) {
        RegKey* k = nullptr;
        if (plat::reg_open(Hive::LocalMachine, path, plat::kKeyRead, &k) != 0) return std::string("<open>");
        char buf[8] = {};
        std::uint32_t size = sizeof buf;
        std::uint32_t rc = plat::reg_get_value(k, "v", nullptr, buf, &size);
        plat::reg_close(k);
        return rc == 0 ? std::string(buf) : "<" + std::to_string(rc) + ">";
    };
    for (int i = 0; i < kKeys; ++i) ASSERT_TRUE(set(key(i), "1"));
    for (int pass = 0; pass < 2; ++pass) {
        for (int i = 0; i < kKeys; ++i) ASSERT_EQ(get(key(i)), "1");
    }
    testsupport::Child child([&](testsupport::Child&) {
        for (int i : {0, 20, kKeys - 1}) {
            if (!set(key(i), "2")) return 3;   // same length: only the file's identity or commit tells
        }
        return 0;
    });
    ASSERT_EQ(child.wait(), 0);
    for (int i = 0; i < kKeys; ++i) {
        EXPECT_EQ(get(key(i)), i == 0 || i == 20 || i == kKeys - 1 ? "2" : "1") << i;
    }
}

}  // namespace

namespace {

// The committed and previous lengths in the head line of a values file (-1 each when it is not
// a head line of the current layout).
std::pair<long, long> head_lengths(const std::string& file) {
    unsigned long long committed = 0;
    unsigned long long previous = 0;
    unsigned check = 0;
    if (std::sscanf(file.c_str(), "QRNKEY 2 %16llx %16llx %8x\n", &committed, &previous, &check) != 3) return {-1, -1};
    return {static_cast<long>(committed), static_cast<long>(previous)};
}

// Every change of a key whose file stays in place (a value set or deleted, its stamp moved by a
// subkey made or deleted) leaves the bytes after the head line as they were, with its record after
// them and a head line that commits it: on a key this handle made, on one read back from its file,
// and past the size of one page of the file.
TEST_F(KeyStoreAppendTest, AChangeAppendsItsRecordAndMovesTheHeadLineAlone) {
    struct Case {
        const char* what;
        bool read_back;         // the key is read from its file by a new handle first
        std::size_t value_size;
        int subkeys;            // subkeys made and deleted below the key between the sets
    };
    const Case cases[] = {
        {"made by this handle", false, 8, 0},
        {"read back from its file", true, 8, 0},
        {"growing past a page", false, 700, 0},
        {"its stamp moved by subkeys", true, 8, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RegKey* k = open();
        if (c.read_back) {
            plat::reg_close(k);
            plat::reg_test_forget_below(Hive::LocalMachine, "Software");
            k = open();
        }
        const ino_t first = inode();
        std::vector<std::string> want;
        for (int i = 0; i < 8; ++i) {
            const std::string before = read_file();
            const std::string name = "V" + std::to_string(i);
            const auto change = [&]() -> std::uint32_t {
                if (i < c.subkeys) {
                    RegKey* sub = nullptr;
                    const std::string path = "Software\\Log\\Sub" + std::to_string(i);
                    const std::uint32_t rc = plat::reg_create(Hive::LocalMachine, path, plat::kKeyAll, &sub);
                    plat::reg_close(sub);
                    return rc;
                }
                if (i == 5) return plat::reg_delete_value(k, "V4");
                return set(k, name, std::string(c.value_size, static_cast<char>('a' + i)));
            };
            ASSERT_EQ(change(), 0u) << i;
            if (i >= c.subkeys && i != 5) want.push_back(name);
            if (i == 5) want.pop_back();
            const std::string after = read_file();
            if (inode() != first) break;   // rewritten whole once the appended records outgrew the key
            ASSERT_GT(after.size(), before.size());
            EXPECT_EQ(after.compare(52, before.size() - 52, before, 52), 0) << i;
            EXPECT_EQ(head_lengths(after), std::make_pair(static_cast<long>(after.size()), static_cast<long>(before.size())));
        }
        for (int i = 0; i < c.subkeys; ++i) {
            ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log\\Sub" + std::to_string(i)), 0u);
        }
        plat::reg_close(k);
        plat::reg_test_forget_below(Hive::LocalMachine, "Software");
        RegKey* r = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Log", plat::kKeyRead, &r), 0u);
        EXPECT_EQ(names(r), want);
        char data[1024] = {};
        std::uint32_t room = sizeof data;
        ASSERT_EQ(plat::reg_get_value(r, "V7", nullptr, data, &room), 0u);
        EXPECT_EQ(std::string(data), std::string(c.value_size, 'h'));
        plat::reg_close(r);
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Log"), 0u);
    }
}

}  // namespace
