/*
 * Exercises the key store through its public calls and checks the results against the files it
 * keeps below the state root. A fixture gives each test a state root of its own; its helpers
 * create a key, write and read string values through the handle, and list values and subkeys by
 * index until the store reports the end. Several tests then go round the store, reading, damaging,
 * linking or removing the folders and .values files under registry/HKLM, and open the key again to
 * see what the store makes of it. Results are compared as error codes, and handles that were
 * opened are closed by the test.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

using plat::Hive;
using plat::RegKey;

// Returns the file's bytes unchanged, NULs included. A file that cannot be opened gives an empty
// string, the same as an empty file, so callers that edit the text first assert that the part they
// look for is there.
std::string plat_test_read(const std::string& path) {
    std::string s;
    if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
        std::fclose(f);
    }
    return s;
}

// Truncates and rewrites an existing file rather than putting a new one in its place. The ASSERT
// leaves this helper alone, so the calling test runs on after a failed open.
void plat_test_write(const std::string& path, const std::string& text) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

// Googletest builds a new fixture object for each test, so dir_ is made anew and keys of one test
// are not found by the next.
class KeyStoreTest : public ::testing::Test {
protected:
    // Runs before dir_ is destroyed, so the store is reset while the test's directory still
    // exists.
    void TearDown() override { plat::reg_test_reset(); }

    // Also serves to get a handle on a key that already exists, since creating such a key succeeds
    // and opens it. Missing keys along the path are made too. The caller closes the handle; a
    // failure is recorded but does not stop the test.
    RegKey* create(const std::string& path, int access = plat::kKeyAll) {
        RegKey* k = nullptr;
        EXPECT_EQ(plat::reg_create(Hive::LocalMachine, path, access, &k), 0u) << path;
        return k;
    }
    // The stored size counts the terminating NUL, so "again" is a value of 6 bytes; the room and
    // length checks below build on that.
    static void set_sz(RegKey* k, const std::string& name, const std::string& value) {
        ASSERT_EQ(plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1)),
                  0u);
    }
    // Folds a failure into the returned text, so one comparison checks both outcome and content: a
    // missing value gives "<2>", a read through a deleted key's handle "<1018>". A value of more
    // than 600 bytes with its NUL does not fit the buffer.
    static std::string get_sz(RegKey* k, const std::string& name, std::uint32_t* rc = nullptr) {
        char buf[600] = {};
        std::uint32_t size = sizeof buf;
        std::uint32_t r = plat::reg_get_value(k, name, nullptr, buf, &size);
        if (rc != nullptr) *rc = r;
        return r == 0 ? std::string(buf) : std::string("<") + std::to_string(r) + ">";
    }
    // Asks for index 0, 1, 2 and so on until the store says there are no more items, which keeps
    // the store's own order in the result. Null type and data pointers ask for names alone.
    static std::vector<std::string> value_names(RegKey* k) {
        std::vector<std::string> out;
        for (std::uint32_t i = 0;; ++i) {
            char name[256];
            std::uint32_t room = sizeof name;
            std::uint32_t rc = plat::reg_enum_value(k, i, name, &room, nullptr, nullptr, nullptr);
            if (rc == plat::kErrNoMoreItems) break;
            EXPECT_EQ(rc, 0u);
            // Without this stop, an error that repeats at each index would keep the loop running
            // for ever.
            if (rc != 0) break;
            out.emplace_back(name);
        }
        return out;
    }
    // Works as value_names does, but a single exit covers both the normal end and an error: the
    // EXPECT tells them apart, and after an error the names read so far are returned.
    static std::vector<std::string> subkeys(RegKey* k) {
        std::vector<std::string> out;
        for (std::uint32_t i = 0;; ++i) {
            char name[512];
            // The call uses this as input and output: it takes the room and hands back the name's
            // length. It must be set again for each index, or a short name would leave too little
            // room for a longer one after it.
            std::uint32_t room = sizeof name;
            std::uint32_t rc = plat::reg_enum_key(k, i, name, &room);
            if (rc != 0) {
                EXPECT_EQ(rc, plat::kErrNoMoreItems);
                break;
            }
            out.emplace_back(name);
        }
        return out;
    }

    testsupport::AgentDir dir_;
};

TEST_F(KeyStoreTest, NamesIgnoreCaseKeepSpellingAndTrailingBackslash) {
    // The backslash separates names while the forward slash is part of one, so "QUARNEL/Agent" is
    // a single key with CONFIG below it.
    RegKey* k = create("Software\\Morvex Software\\QUARNEL/Agent\\CONFIG\\");
    set_sz(k, "AGENT_DIR", "C:\\agent");
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "software\\MORVEX SOFTWARE\\quarnel/agent\\config", plat::kKeyRead, &r),
              0u);
    EXPECT_EQ(get_sz(r, "agent_dir"), "C:\\agent");
    // The path comes back in the spelling the key was created with, not the one used to open it,
    // and without the trailing backslash.
    EXPECT_EQ(plat::reg_key_path(r), "Software\\Morvex Software\\QUARNEL/Agent\\CONFIG");
    RegKey* p = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "SOFTWARE\\Morvex Software", plat::kKeyRead, &p), 0u);
    EXPECT_EQ(subkeys(p), std::vector<std::string>{"QUARNEL/Agent"});   // one key, not two
    EXPECT_EQ(value_names(r), std::vector<std::string>{"AGENT_DIR"});
    set_sz(k, "agent_dir", "D:\\x");   // same value, first spelling kept
    EXPECT_EQ(value_names(r), std::vector<std::string>{"AGENT_DIR"});
    EXPECT_EQ(get_sz(r, "Agent_Dir"), "D:\\x");
    // HKCU is a hive of its own.
    RegKey* u = nullptr;
    EXPECT_EQ(plat::reg_open(Hive::CurrentUser, "Software\\Morvex Software", plat::kKeyRead, &u), plat::kErrFileNotFound);
    for (RegKey* x : {k, r, p}) plat::reg_close(x);
}

// Names that would mean something to the file system must be plain key names to the store. Each
// key holds its own name as its value, so two names sharing a folder would show as a wrong value
// or as fewer than nine subkeys.
TEST_F(KeyStoreTest, OddNamesStayInsideTheRoot) {
    const std::string root = plat::state_root() + "/registry/HKLM";
    const std::string names_in[] = {"..", ".", "a/b", "../../etc", ".values", ".lock", "x%2Fy", "a/..", std::string(300, 'n')};
    for (const std::string& name : names_in) {
        RegKey* k = create("T\\" + name);
        ASSERT_NE(k, nullptr) << name;
        set_sz(k, "v", name);
        plat::reg_close(k);
    }
    RegKey* t = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "T", plat::kKeyRead, &t), 0u);
    std::vector<std::string> names = subkeys(t);
    EXPECT_EQ(names.size(), 9u);
    for (const std::string& n : names) {
        RegKey* k = nullptr;
        ASSERT_EQ(plat::reg_open(t, n, plat::kKeyRead, &k), 0u) << n;
        EXPECT_EQ(get_sz(k, "v"), n);
        plat::reg_close(k);
    }
    plat::reg_close(t);
    // Nothing was made beside the hive.
    EXPECT_EQ(plat::list_dir(plat::state_root() + "/registry"), (std::vector<std::string>{"HKLM"}));
    // The key "T" lies in the folder "t"; beyond it the hive's folder may hold dot files. A ".."
    // or "../../etc" taken as a path would have left other entries here or beside the hive.
    for (const std::string& e : plat::list_dir(root)) EXPECT_TRUE(e == "t" || e[0] == '.') << e;
}

// A key's folder name is its name in lower case with every other byte than letters, digits,
// '_' and '-' escaped ("%2E"), cut with a hash when too long; a path of several names below a
// handle or the hive deletes the key that any spelling of it names.
TEST_F(KeyStoreTest, NestedOddNamesHaveTheirFoldersAndAreDeletedByAnySpelling) {
    const std::string root = plat::state_root() + "/registry/HKLM";
    // The two bytes after the 198 letters are escaped to three characters each: 198 + 2 * 3 = 204,
    // just over the 200 characters the folder is expected to have.
    const std::string long_name = std::string(198, 'N') + "\xC3\xA9";   // 204 bytes escaped
    const struct {
        std::string path;       // made below "Odd"
        std::string folder;     // its folder below root/odd
        std::string delete_as;  // the path given to the delete
        bool from_handle;       // deleted below a handle of "Odd", else below the hive
    } cases[] = {
        {"A.B\\C D", "a%2Eb/c%20d", "a.b\\C d", true},
        {"A.B\\x%2Fy", "a%2Eb/x%252fy", "Odd\\A.b\\X%2fY", false},
        {"Q-1_z\\" + long_name, "", "q-1_Z\\" + long_name, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        RegKey* k = create("Odd\\" + c.path);
        ASSERT_NE(k, nullptr);
        set_sz(k, "v", "1");
        plat::reg_close(k);
        // An empty folder marks the name that is cut: its hash is not spelled out here, so only
        // the form of the folder name is checked.
        if (!c.folder.empty()) {
            EXPECT_TRUE(std::filesystem::is_directory(root + "/odd/" + c.folder));
        } else {
            const std::vector<std::string> in = plat::list_dir(root + "/odd/q-1_z");
            ASSERT_EQ(in.size(), 3u);   // .lock, .values and the key's folder
            // Picks the one entry without a leading dot, whatever order the listing has. A key's
            // folder cannot start with a dot, because a dot in a key name is escaped.
            const std::string& folder = in[0][0] != '.' ? in[0] : in[1][0] != '.' ? in[1] : in[2];
            EXPECT_EQ(folder.size(), 200u);
            EXPECT_EQ(folder.substr(0, 150), std::string(150, 'n'));
            // The cut name keeps 183 characters, then has '~' and 16 more: 183 + 1 + 16 = 200.
            EXPECT_EQ(folder[183], '~');
        }
        std::uint32_t rc = 0;
        if (c.from_handle) {
            RegKey* odd = nullptr;
            ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "ODD", plat::kKeyAll, &odd), 0u);
            rc = plat::reg_delete_key(odd, c.delete_as);
            plat::reg_close(odd);
        } else {
            rc = plat::reg_delete_key(Hive::LocalMachine, c.delete_as);
        }
        EXPECT_EQ(rc, 0u);
        RegKey* gone = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Odd\\" + c.path, plat::kKeyRead, &gone), plat::kErrFileNotFound);
        // A second delete by the same spelling must find nothing, which shows that the first one
        // removed the key and did not merely hide it from opens.
        EXPECT_EQ(plat::reg_delete_key(Hive::LocalMachine, c.delete_as), plat::kErrFileNotFound);
    }
}

TEST_F(KeyStoreTest, ValuesKeepInsertionOrderAndTheRoomRules) {
    RegKey* k = create("Software\\Order");
    set_sz(k, "zeta", "1");
    set_sz(k, "Alpha", "2");
    set_sz(k, "mid", "3");
    set_sz(k, "ZETA", "again");   // keeps its place
    EXPECT_EQ(value_names(k), (std::vector<std::string>{"zeta", "Alpha", "mid"}));
    // Deleting closes the gap: "mid" moves from index 2 to 1, so the two values added below get
    // indexes 2 and 3.
    ASSERT_EQ(plat::reg_delete_value(k, "ALPHA"), 0u);
    EXPECT_EQ(value_names(k), (std::vector<std::string>{"zeta", "mid"}));
    EXPECT_EQ(plat::reg_delete_value(k, "ALPHA"), plat::kErrFileNotFound);

    const std::uint32_t dword = 0x01020304;
    ASSERT_EQ(plat::reg_set_value(k, "n", plat::kRegDword, &dword, 4), 0u);
    // The literal adds a NUL of its own, so sizeof is 5: 'a', NUL, 'b', NUL, NUL.
    const char multi[] = "a\0b\0";
    ASSERT_EQ(plat::reg_set_value(k, "m", plat::kRegMultiSz, multi, sizeof multi), 0u);
    // A type number the store does not take is refused and nothing is added; the count of four
    // values further down would show it otherwise.
    EXPECT_EQ(plat::reg_set_value(k, "bad", 3, "x", 1), plat::kErrInvalidParameter);

    // At this point the order is zeta, mid, n, m. Both rooms count bytes, with the terminating NUL
    // of the name and, for strings, of the data, so index 0 needs 5 and 6. Index 4 is the first
    // one past the end.
    struct Room {
        std::uint32_t index, name_room, data_room, rc;
    } rooms[] = {
        {0, 5, 6, 0},                       // "zeta" + NUL, "again" + NUL: exact fit
        {0, 4, 6, plat::kErrMoreData},      // no room for the name's NUL
        {0, 5, 5, plat::kErrMoreData},      // data one short
        {3, 2, 7, 0},                       // "m": the bytes as written, NULs included
        {4, 10, 10, plat::kErrNoMoreItems},
    };
    for (const Room& r : rooms) {
        char name[32];
        char data[32];
        // The '#' fill and the type 99 are marks: if they survive a failed call, the call wrote
        // nothing. That matters for the row where the name fits but the data does not, since the
        // name must not be handed out alone.
        std::memset(name, '#', sizeof name);
        std::memset(data, '#', sizeof data);
        std::uint32_t nr = r.name_room;
        std::uint32_t dr = r.data_room;
        std::uint32_t type = 99;
        EXPECT_EQ(plat::reg_enum_value(k, r.index, name, &nr, &type, data, &dr), r.rc) << r.index << "/" << r.name_room;
        if (r.rc != 0) {
            EXPECT_EQ(name[0], '#');   // nothing returned
            EXPECT_EQ(data[0], '#');
            EXPECT_EQ(type, 99u);
            EXPECT_EQ(nr, r.name_room);
        }
        if (r.rc == 0 && r.index == 3) {
            EXPECT_EQ(type, plat::kRegMultiSz);
            // The room offered was 7; the call replaces it with the 5 bytes the value has.
            EXPECT_EQ(dr, sizeof multi);
            EXPECT_EQ(std::memcmp(data, multi, sizeof multi), 0);
        }
    }
    std::uint32_t got = 0;
    std::uint32_t size = sizeof got;
    std::uint32_t type = 0;
    ASSERT_EQ(plat::reg_get_value(k, "N", &type, &got, &size), 0u);
    EXPECT_EQ(got, dword);
    EXPECT_EQ(type, plat::kRegDword);
    char small[3];
    size = sizeof small;
    EXPECT_EQ(plat::reg_get_value(k, "zeta", nullptr, small, &size), plat::kErrMoreData);
    // A null buffer turns the call into a question for the size: it succeeds although the room
    // given is 0, and returns the 6 bytes of "again" with its NUL.
    size = 0;
    EXPECT_EQ(plat::reg_get_value(k, "zeta", nullptr, nullptr, &size), 0u);
    EXPECT_EQ(size, 6u);
    EXPECT_EQ(get_sz(k, "missing"), "<2>");

    plat::RegKeyInfo info;
    ASSERT_EQ(plat::reg_query_info(k, &info), 0u);
    EXPECT_EQ(info.values, 4u);
    // Name lengths leave the NUL out ("zeta" is 4) while value lengths keep it in ("again" is 6,
    // ahead of the multi-string's 5 and the number's 4).
    EXPECT_EQ(info.max_value_name_len, 4u);
    EXPECT_EQ(info.max_value_len, 6u);
    plat::reg_close(k);
}

TEST_F(KeyStoreTest, SubkeysComeInCaseInsensitiveOrder) {
    RegKey* k = create("Software\\P");
    // A name that begins as another comes after it; '_' comes before letters of either case, and
    // a byte past ASCII after them all.
    for (const char* n : {"beta", "Alpha", "gamma", "ALPHB", "Delta(TEMP)", "\xc3\xa9t\xc3\xa9", "DeltaA", "Delta_x",
                          "Alpha0"}) {
        RegKey* s = nullptr;
        ASSERT_EQ(plat::reg_create(k, n, plat::kKeyAll, &s), 0u);
        plat::reg_close(s);
    }
    // Names compare as lower-case bytes. "Delta_x" precedes "DeltaA" because '_' is 0x5F and 'a'
    // 0x61; folded to upper case, 'A' is 0x41 and the two would swap. The name starting with 0xC3
    // comes last only if bytes compare as unsigned.
    EXPECT_EQ(subkeys(k), (std::vector<std::string>{"Alpha", "Alpha0", "ALPHB", "beta", "Delta(TEMP)", "Delta_x",
                                                    "DeltaA", "gamma", "\xc3\xa9t\xc3\xa9"}));
    char name[5];
    std::uint32_t room = sizeof name;
    EXPECT_EQ(plat::reg_enum_key(k, 0, name, &room), plat::kErrMoreData);   // "Alpha" needs 6
    room = 6;
    char name6[6];
    EXPECT_EQ(plat::reg_enum_key(k, 0, name6, &room), 0u);
    // On success the room becomes the length without the NUL: 6 goes in, 5 comes out. The longest
    // subkey length below counts the same way, 11 for "Delta(TEMP)".
    EXPECT_EQ(room, 5u);
    plat::RegKeyInfo info;
    ASSERT_EQ(plat::reg_query_info(k, &info), 0u);
    EXPECT_EQ(info.subkeys, 9u);
    EXPECT_EQ(info.max_subkey_len, 11u);
    plat::reg_close(k);
}

// A key's last-write time follows its own values and the list of its direct subkeys. What happens
// inside a subkey must leave it alone, and so must reading.
TEST_F(KeyStoreTest, StampsMoveWithValueWritesAndDirectSubkeyChanges) {
    testsupport::ScopedFakeClock clock(1700000000, 250);
    RegKey* k = create("Software\\S");
    // Joins seconds and milliseconds into one number, so 1700000000 s and 250 ms give
    // 1700000000250.
    auto stamp = [&](RegKey* key) {
        plat::RegKeyInfo info;
        EXPECT_EQ(plat::reg_query_info(key, &info), 0u);
        return info.last_write.sec * 1000 + info.last_write.ms;
    };
    const std::int64_t t0 = 1700000000250;
    EXPECT_EQ(stamp(k), t0);
    struct Step {
        const char* what;
        bool moves;
    };
    // The steps build on one another and must keep their order: the rename needs the subkey made
    // earlier, later steps use its new name, and the grandchild has to go before the subkey, since
    // a key with subkeys cannot be deleted.
    std::vector<std::pair<Step, std::function<void()>>> steps = {
        {{"set value", true}, [&] { set_sz(k, "a", "1"); }},
        {{"create subkey", true}, [&] { RegKey* s = create("Software\\S\\Sub"); plat::reg_close(s); }},
        {{"value in subkey", false}, [&] { RegKey* s = create("Software\\S\\Sub"); set_sz(s, "x", "y"); plat::reg_close(s); }},
        {{"create grandchild", false}, [&] { RegKey* s = create("Software\\S\\Sub\\G"); plat::reg_close(s); }},
        {{"open and read", false}, [&] { get_sz(k, "a"); }},
        {{"rename subkey", true}, [&] { ASSERT_EQ(plat::reg_rename_key(k, "sub", "Sub2"), 0u); }},
        {{"delete grandchild", false}, [&] { ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\S\\Sub2\\G"), 0u); }},
        {{"delete subkey", true}, [&] { ASSERT_EQ(plat::reg_delete_key(k, "SUB2"), 0u); }},
        {{"delete value", true}, [&] { ASSERT_EQ(plat::reg_delete_value(k, "a"), 0u); }},
    };
    std::int64_t before = stamp(k);
    for (auto& [step, fn] : steps) {
        // Time stands still between steps, so a stamp that moved must equal the clock exactly: the
        // first step gives 1700000000250 + 1500 = 1700000001750. A stamp that did not move stays
        // at least 1500 behind.
        clock->advance_ms(1500);
        fn();
        std::int64_t after = stamp(k);
        if (step.moves) {
            EXPECT_EQ(after, clock->now().sec * 1000 + clock->now().ms) << step.what;
        } else {
            EXPECT_EQ(after, before) << step.what;
        }
        before = after;
    }
    plat::reg_close(k);
}

TEST_F(KeyStoreTest, DeleteRefusesSubkeysAndRenameKeepsValues) {
    RegKey* k = create("Software\\D\\Child\\Grand");
    set_sz(k, "v", "kept");
    plat::reg_close(k);
    RegKey* d = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\D", plat::kKeyAll, &d), 0u);
    // "Child" still has "Grand" below it, and the delete does not remove a tree: it refuses, and
    // the key remains for the renames that follow.
    EXPECT_EQ(plat::reg_delete_key(d, "Child"), plat::kErrAccessDenied);
    EXPECT_EQ(plat::reg_delete_key(d, "Nope"), plat::kErrFileNotFound);

    RegKey* other = create("Software\\D\\Other");
    plat::reg_close(other);
    // The clash is found ignoring case, as "other" names the existing "Other". A new name holding
    // a backslash is refused as well, since a rename changes one name and does not move a key
    // elsewhere.
    EXPECT_EQ(plat::reg_rename_key(d, "Child", "other"), plat::kErrAlreadyExists);
    EXPECT_EQ(plat::reg_rename_key(d, "Nope", "x"), plat::kErrFileNotFound);
    EXPECT_EQ(plat::reg_rename_key(d, "Child", "a\\b"), plat::kErrInvalidParameter);
    // Forces the rename to fail. The same rename succeeding straight afterwards shows that the
    // failure left the key under its old name.
    plat::reg_test_fail_rename(true);
    EXPECT_NE(plat::reg_rename_key(d, "Child", "Renamed"), 0u);
    plat::reg_test_fail_rename(false);
    ASSERT_EQ(plat::reg_rename_key(d, "child", "Renamed"), 0u);
    EXPECT_EQ(subkeys(d), (std::vector<std::string>{"Other", "Renamed"}));
    RegKey* g = nullptr;
    // The keys below move with a renamed key: the grandchild is reached through the new name and
    // still has its value.
    ASSERT_EQ(plat::reg_open(d, "renamed\\grand", plat::kKeyRead, &g), 0u);
    EXPECT_EQ(get_sz(g, "v"), "kept");
    plat::reg_close(g);
    // The new name matches the key itself when case is ignored, which must not count as a clash.
    ASSERT_EQ(plat::reg_rename_key(d, "renamed", "RENAMED"), 0u);   // a new spelling only
    EXPECT_EQ(subkeys(d), (std::vector<std::string>{"Other", "RENAMED"}));
    plat::reg_close(d);
}

// Keys whose folders were removed behind the store's back, after this process listed and read
// them: once their kept reads are dropped, the store finds them gone (a list of the parent's
// subkeys kept with its unchanged values file would still name them) and makes them anew, while
// the parent keeps its values.
TEST_F(KeyStoreTest, ForgettingKeptReadsBelowAKeyShowsItsFoldersAsTheyAre) {
    RegKey* k = create("Software\\F\\Site\\A\\B");
    set_sz(k, "v", "old");
    plat::reg_close(k);
    plat::reg_close(create("Software\\F\\Site\\C"));
    RegKey* site = create("Software\\F\\Site");
    set_sz(site, "keep", "yes");
    plat::reg_close(site);
    // Listing the subkeys and reading the value here is what gives the process reads to keep;
    // without it there would be nothing stale to drop later.
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\F\\Site", plat::kKeyRead, &site), 0u);
    EXPECT_EQ(subkeys(site), (std::vector<std::string>{"A", "C"}));
    plat::reg_close(site);
    RegKey* b = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\F\\Site\\A\\B", plat::kKeyRead, &b), 0u);
    EXPECT_EQ(get_sz(b, "v"), "old");
    plat::reg_close(b);

    const std::string folder = plat::state_root() + "/registry/HKLM/software/f/site";
    std::filesystem::remove_all(folder + "/a");
    std::filesystem::remove_all(folder + "/c");
    // The path is given in another case and with a trailing backslash, and must still match the
    // key whose subkeys were listed.
    plat::reg_test_forget_below(Hive::LocalMachine, "software\\f\\SITE\\");

    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\F\\Site", plat::kKeyRead, &site), 0u);
    EXPECT_EQ(subkeys(site), std::vector<std::string>{});
    EXPECT_EQ(get_sz(site, "keep"), "yes");
    plat::reg_close(site);
    EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\F\\Site\\A", plat::kKeyRead, &b), plat::kErrFileNotFound);
    bool created = false;
    ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\F\\Site\\a\\b", plat::kKeyAll, &b, &created), 0u);
    // The flag tells a new key from one merely opened. A remembered old key would give false here,
    // and its value "v" would appear in the list below.
    EXPECT_TRUE(created);
    EXPECT_EQ(value_names(b), std::vector<std::string>{});
    plat::reg_close(b);
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\F\\Site", plat::kKeyRead, &site), 0u);
    // The parent lists "a", the spelling of the new creation, and no longer the "A" of the removed
    // key.
    EXPECT_EQ(subkeys(site), (std::vector<std::string>{"a"}));
    plat::reg_close(site);
}

// A key's spelling, once read, is not read again while its values file stays as it was: a key
// made again, renamed or written over in place since is read afresh by the next open.
TEST_F(KeyStoreTest, AnOpenSeesTheKeysSpellingAsItIsNow) {
    struct Case {
        const char* name;
        void (*change)(const std::string& values_file);
        const char* path_after;   // empty: the open fails with open_rc
        std::uint32_t open_rc;
    } cases[] = {
        {"made again", [](const std::string&) {
             ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Spell\\Key"), 0u);
             RegKey* k = nullptr;
             ASSERT_EQ(plat::reg_create(Hive::LocalMachine, "Software\\Spell\\KEY", plat::kKeyAll, &k), 0u);
             plat::reg_close(k);
         }, "Software\\Spell\\KEY", 0u},
        {"renamed", [](const std::string&) {
             RegKey* p = nullptr;
             ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Spell", plat::kKeyAll, &p), 0u);
             ASSERT_EQ(plat::reg_rename_key(p, "key", "kEy"), 0u);
             plat::reg_close(p);
         }, "Software\\Spell\\kEy", 0u},
        {"appended to", [](const std::string&) {
             RegKey* k = nullptr;
             ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Spell\\Key", plat::kKeyAll, &k), 0u);
             ASSERT_EQ(plat::reg_set_value(k, "v", plat::kRegSz, "1", 2), 0u);
             plat::reg_close(k);
         }, "Software\\Spell\\Key", 0u},
        {"written over in place", [](const std::string& file) {
             std::string text = plat_test_read(file);
             // The 3 is the length of the name "Key", and the searched text is 8 bytes long, which
             // is the count replaced. The new length reaches far past the file's end, so an open
             // that reads the spelling again must fail, while one relying on what it knew would
             // succeed.
             const std::size_t at = text.find("\nname 3\n");
             ASSERT_NE(at, std::string::npos) << text;
             text.replace(at, 8, "\nname 999999\n");
             plat_test_write(file, text);
         }, "", plat::kErrInvalidData},
    };
    const std::string file = plat::state_root() + "/registry/HKLM/software/spell/key/.values";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegKey* k = create("Software\\Spell\\Key");
        plat::reg_close(k);
        for (int i = 0; i < 2; ++i) {   // the spelling is read, then known
            RegKey* r = nullptr;
            ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "software\\spell\\key", plat::kKeyRead, &r), 0u);
            EXPECT_EQ(plat::reg_key_path(r), "Software\\Spell\\Key");
            plat::reg_close(r);
        }
        c.change(file);
        RegKey* r = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "SOFTWARE\\SPELL\\KEY", plat::kKeyRead, &r), c.open_rc);
        // A failed open leaves the pointer null, so the damaged case has no path to check and no
        // handle to close.
        if (r != nullptr) {
            EXPECT_EQ(plat::reg_key_path(r), c.path_after);
            plat::reg_close(r);
        }
        ::unlink(file.c_str());   // a damaged key goes whole
        // Deleting the key lets the next case start from the spelling "Key" again. Any case of the
        // name will do, so this also fits the cases that changed it.
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Spell\\Key"), 0u);
    }
}

TEST_F(KeyStoreTest, AccessRulesAndHooks) {
    RegKey* k = create("Software\\A");
    set_sz(k, "v", "1");
    plat::reg_close(k);
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\A", plat::kKeyRead, &r), 0u);
    EXPECT_EQ(plat::reg_set_value(r, "v", plat::kRegSz, "2", 2), plat::kErrAccessDenied);
    plat::reg_close(r);
    RegKey* w = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\A", plat::kKeyWrite, &w), 0u);
    // Write access does not include reading, just as the read handle above could not write.
    EXPECT_EQ(get_sz(w, "v"), "<5>");
    plat::reg_close(w);

    plat::reg_test_deny_access(Hive::LocalMachine, "SOFTWARE\\a\\", true);
    EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\A", plat::kKeyRead, &r), plat::kErrAccessDenied);
    // Until this call the pointer still held the handle closed above, so null here shows that a
    // failed open clears it.
    EXPECT_EQ(r, nullptr);
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software", plat::kKeyRead, &r), 0u);   // only that key
    plat::reg_close(r);
    plat::reg_test_deny_access(Hive::LocalMachine, "Software\\A", false);
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\A", plat::kKeyRead, &r), 0u);
    plat::reg_close(r);
    EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Missing", plat::kKeyRead, &r), plat::kErrFileNotFound);
}

// The mask drops the file type bits from the mode. Folders must be open to their owner alone
// (0700) and the values file readable and writable by the owner alone (0600).
TEST_F(KeyStoreTest, TheStoreIsPrivateToTheAgentsAccount) {
    RegKey* k = create("Software\\Secret");
    set_sz(k, "PASSWORD", "scrambled");
    plat::reg_close(k);
    const std::string root = plat::state_root() + "/registry";
    for (const std::string& d : {root, root + "/HKLM", root + "/HKLM/software/secret"}) {
        EXPECT_EQ(plat::stat(d).mode & 0777, 0700u) << d;
    }
    EXPECT_EQ(plat::stat(root + "/HKLM/software/secret/.values").mode & 0777, 0600u);
}

TEST_F(KeyStoreTest, ADamagedValuesFileIsReportedAndNotOverwritten) {
    RegKey* k = create("Software\\Bad");
    set_sz(k, "v", "1");
    const std::string file = plat::state_root() + "/registry/HKLM/software/bad/.values";
    std::FILE* f = std::fopen(file.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fseek(f, -3, SEEK_END);
    std::fputs("!", f);   // the value's length no longer matches
    std::fclose(f);
    std::FILE* g = std::fopen(file.c_str(), "rb");
    std::string before(4096, '\0');
    before.resize(std::fread(before.data(), 1, before.size(), g));
    std::fclose(g);
    // With the last four bytes gone, the file ends before the data it announces. The handle stays
    // open throughout, so the damage must be noticed by a later read and not just by an open.
    std::string truncated = before.substr(0, before.size() - 4);
    g = std::fopen(file.c_str(), "wb");
    std::fwrite(truncated.data(), 1, truncated.size(), g);
    std::fclose(g);

    EXPECT_EQ(get_sz(k, "v"), "<13>");
    // A write has to read the existing values first. Were it to go ahead after failing to, it
    // would replace the file and lose what could still be recovered, so the bytes are compared
    // afterwards.
    EXPECT_EQ(plat::reg_set_value(k, "w", plat::kRegSz, "2", 2), plat::kErrInvalidData);
    g = std::fopen(file.c_str(), "rb");
    std::string after(4096, '\0');
    after.resize(std::fread(after.data(), 1, after.size(), g));
    std::fclose(g);
    EXPECT_EQ(after, truncated);
    plat::reg_close(k);
}

// Lengths read from a damaged values file are never believed past the file's end: the calls
// give an error result instead of throwing out of the layer, and the trace names the file.
TEST_F(KeyStoreTest, ADamagedLengthGivesAnErrorNotAnException) {
    // The two lengths are met at different times. The key's name is read by the open, which
    // therefore fails; a value's length matters once values are read, so the open succeeds and the
    // read gives "<13>". In "value REG_SZ 1 2" the 1 is the length of "v" and the 2 that of "1"
    // with its NUL.
    struct Case {
        const char* name;
        const char* from;
        const char* to;
        std::uint32_t open_rc;
    } cases[] = {
        {"name length", "\nname 3\n", "\nname 999999999999\n", plat::kErrInvalidData},
        {"value length", "\nvalue REG_SZ 1 2\n", "\nvalue REG_SZ 1 999999999999\n", 0u},
    };
    testsupport::TraceTap tap(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RegKey* k = create("Software\\Dmg");
        set_sz(k, "v", "1");
        plat::reg_close(k);
        const std::string file = plat::state_root() + "/registry/HKLM/software/dmg/.values";
        std::string text = plat_test_read(file);
        const std::size_t at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << text;
        text.replace(at, std::strlen(c.from), c.to);
        plat_test_write(file, text);
        // Drops what was traced so far, so the message looked for below must come from reading the
        // damaged file of this case.
        tap.clear();

        RegKey* r = nullptr;
        EXPECT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Dmg", plat::kKeyAll, &r), c.open_rc);
        if (r != nullptr) {
            EXPECT_EQ(get_sz(r, "v"), "<13>");
            plat::reg_close(r);
        }
        RegKey* parent = create("Software");
        // Listing the parent meets the damaged key among its subkeys. The helper also expects the
        // listing to run to its normal end, so one bad key must not cut it short.
        EXPECT_NO_THROW(subkeys(parent));
        plat::reg_close(parent);
        EXPECT_TRUE(tap.contains("KEY STORE: damaged values file '" + file + "'"));
        // The damaged file is still in place, and the delete must work regardless, or such a key
        // could not be removed through the store.
        ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Dmg"), 0u);
    }
}

// A link put in place of a key's files is never followed: reads fail, and no write reaches
// the file it points to.
TEST_F(KeyStoreTest, ALinkInPlaceOfAKeyFileIsNeverFollowed) {
    RegKey* k = create("Software\\Linked");
    set_sz(k, "v", "1");
    plat::reg_close(k);
    const std::string dir = plat::state_root() + "/registry/HKLM/software/linked";
    // The target is a well-formed values file, so a followed link would be read and written.
    const std::string target = plat::state_root() + "/target";
    const std::string copy = plat_test_read(dir + "/.values");
    plat_test_write(target, copy);
    // Both files are replaced, as a write could reach the target through the lock file as well as
    // through the values file. The old file is unlinked first because symlink fails on a name that
    // exists.
    for (const char* name : {"/.values", "/.lock"}) {
        ::unlink((dir + name).c_str());
        ASSERT_EQ(::symlink(target.c_str(), (dir + name).c_str()), 0) << name;
    }
    RegKey* r = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Linked", plat::kKeyAll, &r), 0u);
    // The target holds a valid "v" with the value "1", so getting "1" back would mean the link had
    // been followed.
    EXPECT_NE(get_sz(r, "v"), "1");
    EXPECT_NE(plat::reg_set_value(r, "w", plat::kRegSz, "2", 2), 0u);
    plat::reg_close(r);
    EXPECT_EQ(plat_test_read(target), copy);
}

// A handle stays with the store it was opened in while the process moves to another state
// root (and the store gives up the folders it held of the first one): it reads and writes its
// own key there, and the other root's key of the same name is another key.
TEST_F(KeyStoreTest, AHandleStaysWithItsStoreWhileTheStateRootMoves) {
    RegKey* k = create("Software\\Moving");
    set_sz(k, "before", "1");
    {
        // Moves the state root for the length of this block; the first root is in force again
        // after it, which the last open of the test relies on.
        testsupport::AgentDir other;
        RegKey* o = create("Software\\Moving");
        set_sz(o, "other", "2");
        plat::reg_close(o);
        std::uint32_t rc = 0;
        EXPECT_EQ(get_sz(k, "before"), "1");
        // "other" exists in the second root's key alone, so finding it through the first handle
        // would mean that the handle had followed the move.
        EXPECT_EQ(get_sz(k, "other", &rc), "<2>");
        set_sz(k, "during", "3");
        EXPECT_EQ(value_names(k), (std::vector<std::string>{"before", "during"}));
        RegKey* again = nullptr;
        ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Moving", plat::kKeyRead, &again), 0u);
        EXPECT_EQ(value_names(again), std::vector<std::string>{"other"});
        plat::reg_close(again);
    }
    plat::reg_close(k);
    RegKey* back = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Moving", plat::kKeyRead, &back), 0u);
    EXPECT_EQ(value_names(back), (std::vector<std::string>{"before", "during"}));
    plat::reg_close(back);
}

TEST_F(KeyStoreTest, OtherHandlesSeeWritesAndDeletedKeysSaySo) {
    RegKey* a = create("Software\\H");
    RegKey* b = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\H", plat::kKeyAll, &b), 0u);
    EXPECT_EQ(value_names(b).size(), 0u);
    set_sz(a, "v", "1");
    EXPECT_EQ(get_sz(b, "v"), "1");
    // The new value has the same length as the old, so the other handle cannot tell the change
    // from the file's size.
    set_sz(a, "v", "2");
    EXPECT_EQ(get_sz(b, "v"), "2");
    ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\H"), 0u);
    // Handles do not hold back the deletion: it succeeds with two of them open. They then report
    // the key as deleted, which differs from the "<2>" of a missing value, and still have to be
    // closed.
    EXPECT_EQ(get_sz(b, "v"), "<1018>");
    EXPECT_EQ(plat::reg_set_value(b, "v", plat::kRegSz, "3", 2), plat::kErrKeyDeleted);
    plat::reg_close(a);
    plat::reg_close(b);
}

// The handle that made a key starts from what it wrote; a write by another handle before its
// first one, or the key's deletion, must still be seen by that first write.
TEST_F(KeyStoreTest, TheHandleThatMadeAKeyDoesNotWriteOverOthers) {
    RegKey* a = create("Software\\Made\\K");
    RegKey* b = nullptr;
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Made\\K", plat::kKeyAll, &b), 0u);
    set_sz(b, "x", "1");
    // The creating handle has not read the file since it made the key. Writing from its own empty
    // picture would lose "x", so it must take in the other handle's write first.
    set_sz(a, "y", "2");
    EXPECT_EQ(value_names(b), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(get_sz(a, "x"), "1");
    plat::reg_close(a);
    plat::reg_close(b);

    a = create("Software\\Made\\Gone");
    ASSERT_EQ(plat::reg_delete_key(Hive::LocalMachine, "Software\\Made\\Gone"), 0u);
    // The write must fail and not bring the deleted key back from what the handle remembers.
    EXPECT_EQ(plat::reg_set_value(a, "v", plat::kRegSz, "3", 2), plat::kErrKeyDeleted);
    plat::reg_close(a);
}

// Both processes add values to the same file, so each write must read and replace it without the
// other coming between. A lost update would show as fewer than 2 * 150 = 300 names.
TEST_F(KeyStoreTest, TwoProcessesWritingOneKeyLoseNothing) {
    RegKey* k = create("Software\\Race");
    plat::reg_close(k);
    const int kPerProcess = 150;
    pid_t kids[2];
    for (int p = 0; p < 2; ++p) {
        kids[p] = ::fork();
        ASSERT_GE(kids[p], 0);
        // The child leaves through _exit on each path, so it neither returns into the test runner
        // nor destroys the fixture the parent is still using. Its exit code tells a failed open
        // (3) from a failed write (4).
        if (kids[p] == 0) {
            RegKey* mine = nullptr;
            if (plat::reg_open(Hive::LocalMachine, "Software\\Race", plat::kKeyAll, &mine) != 0) ::_exit(3);
            for (int i = 0; i < kPerProcess; ++i) {
                // The process number in the name keeps the two sets apart, as in "p0_7" and
                // "p1_7". The value repeats the name, so the parent can check content as well as
                // count.
                std::string name = "p" + std::to_string(p) + "_" + std::to_string(i);
                if (plat::reg_set_value(mine, name, plat::kRegSz, name.c_str(), static_cast<std::uint32_t>(name.size() + 1)) != 0) {
                    ::_exit(4);
                }
            }
            plat::reg_close(mine);
            ::_exit(0);
        }
    }
    for (pid_t kid : kids) {
        int st = 0;
        ::waitpid(kid, &st, 0);
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    }
    ASSERT_EQ(plat::reg_open(Hive::LocalMachine, "Software\\Race", plat::kKeyRead, &k), 0u);
    std::vector<std::string> names = value_names(k);
    EXPECT_EQ(names.size(), 2u * kPerProcess);
    for (const std::string& n : names) EXPECT_EQ(get_sz(k, n), n);
    plat::reg_close(k);
}

}  // namespace
