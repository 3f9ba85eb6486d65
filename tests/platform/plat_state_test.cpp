// The platform state root against another local account: a root or a state directory of another
// account, or a link, stops the process with a message naming it, before anything is read or
// written there; one of the account's own that is open to group or others is narrowed to 0700
// and used. Files are never opened through a planted link.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_eventlog.h"
#include "runtime/platform/plat_state.h"

namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

class PlatStateTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = "/tmp/qrn_state_XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        base = tmpl;
        if (const char* r = std::getenv(plat::kStateRootEnv)) old_root = r;
        if (const char* h = std::getenv("HOME")) old_home = h;
    }
    void TearDown() override {
        ::setenv(plat::kStateRootEnv, old_root.c_str(), 1);
        ::setenv("HOME", old_home.c_str(), 1);
        std::error_code ec;
        fs::remove_all(base, ec);
    }
    static void make_dir(const std::string& path, mode_t mode) {
        ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
        ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
    }
    static mode_t mode_of(const std::string& path) {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    // Everything under base, as paths below it.
    std::vector<std::string> listing() const {
        std::vector<std::string> all;
        for (const auto& e : fs::recursive_directory_iterator(base)) all.push_back(e.path().string().substr(base.size()));
        std::sort(all.begin(), all.end());
        return all;
    }

    std::string base, old_root, old_home;
};

// Each case prepares a hostile state under base and names the directory the message must
// name, with the fault; the event log is then used, which must stop the process first.
TEST_F(PlatStateTest, ForeignOrOpenStateDirectoriesStopTheProcess) {
    struct Case {
        const char* name;
        bool needs_chown;
        std::function<void(const std::string& base)> prepare;   // sets the variables, builds the trap
        const char* refused;                                    // below base
        const char* fault;                                      // a regular expression
    };
    const Case cases[] = {
        {"root of another user", true,
         [](const std::string& b) {
             make_dir(b + "/root", 0700);
             ASSERT_EQ(::chown((b + "/root").c_str(), kNobody, kNobody), 0);
         },
         "/root", "belongs to user 65534, not to this account"},
        {"root of another user open to others", true,
         [](const std::string& b) {
             make_dir(b + "/root", 0755);
             ASSERT_EQ(::chown((b + "/root").c_str(), kNobody, kNobody), 0);
         },
         "/root", "belongs to user 65534, not to this account"},
        {"link in place of the root", false,
         [](const std::string& b) {
             make_dir(b + "/elsewhere", 0700);
             ASSERT_EQ(::symlink((b + "/elsewhere").c_str(), (b + "/root").c_str()), 0);
         },
         "/root", "is a symbolic link"},
        {"event log directory of another user", true,
         [](const std::string& b) {
             make_dir(b + "/root", 0700);
             make_dir(b + "/root/eventlog", 0700);
             ASSERT_EQ(::chown((b + "/root/eventlog").c_str(), kNobody, kNobody), 0);
         },
         "/root/eventlog", "belongs to user 65534"},
        {"default root's parent of another user", true,
         [](const std::string& b) {
             ::unsetenv(plat::kStateRootEnv);
             ::setenv("HOME", (b + "/home").c_str(), 1);
             make_dir(b + "/home", 0755);
             make_dir(b + "/home/.qrnagent", 0777);
             ASSERT_EQ(::chown((b + "/home/.qrnagent").c_str(), kNobody, kNobody), 0);
         },
         "/home/.qrnagent", "belongs to user 65534"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_chown && ::geteuid() != 0) {
            std::printf("skipped '%s': only root can make a directory of another user here\n", c.name);
            continue;
        }
        fs::remove_all(base + "/root");
        fs::remove_all(base + "/elsewhere");
        ::setenv(plat::kStateRootEnv, (base + "/root").c_str(), 1);
        c.prepare(base);
        const std::string refused = base + c.refused;
        // A library asks the same of the root without being stopped: the line without ": stopping".
        const std::string root_fault = plat::state_root_fault();
        if (std::string(c.refused) == "/root/eventlog") {
            EXPECT_EQ(root_fault, "");   // the root itself is sound
        } else {
            EXPECT_EQ(root_fault.rfind("platform state directory '" + refused + "' " + c.fault, 0), 0u) << root_fault;
        }
        EXPECT_EXIT(
            {
                plat::EventSource* s = plat::event_open("Quarnel");
                plat::event_report(s, plat::EventType::Error, 1, "planted?");
                std::_Exit(0);
            },
            ::testing::ExitedWithCode(EXIT_FAILURE),
            "platform state directory '" + refused + "' " + c.fault);
        // Nothing was written into the hostile directory.
        if (fs::is_directory(refused)) {
            EXPECT_TRUE(fs::is_empty(refused)) << refused;
        }
        EXPECT_FALSE(fs::exists(base + "/elsewhere/eventlog"));
    }
}

std::vector<std::string> g_notes;
void keep_note(const char* text) { g_notes.emplace_back(text); }

// A root of the account's own that group or others may read, search or write (as an umask or an
// installer leaves it) is closed to them and used; the change is noted once for the trace, also
// when it was made before the trace writer was there.
TEST_F(PlatStateTest, OwnRootOpenToOthersIsNarrowedNotedAndUsed) {
    for (const mode_t mode : {0755, 0750, 0711, 0770, 0757, 0777}) {
        SCOPED_TRACE(mode);
        fs::remove_all(base + "/root");
        make_dir(base + "/root", mode);
        ::setenv(plat::kStateRootEnv, (base + "/root").c_str(), 1);
        // Notes an earlier test of this process left waiting for a writer go nowhere.
        plat::set_note_writer([](const char*) {});
        plat::set_note_writer(nullptr);
        g_notes.clear();
        EXPECT_EQ(plat::state_root(), base + "/root");
        EXPECT_EQ(mode_of(base + "/root"), 0700u);
        plat::set_note_writer(keep_note);
        char mode_text[8];
        std::snprintf(mode_text, sizeof mode_text, "%04o", static_cast<unsigned>(mode));
        ASSERT_EQ(g_notes.size(), 1u);
        EXPECT_EQ(g_notes[0], "platform state directory '" + base + "/root' was open to group or others (mode " +
                                  mode_text + "): narrowed to 0700");
        plat::EventSource* s = plat::event_open("Quarnel");
        EXPECT_TRUE(plat::event_report(s, plat::EventType::Error, 1, "used"));
        plat::event_close(s);
        EXPECT_EQ(mode_of(base + "/root/eventlog"), 0700u);
        EXPECT_EQ(g_notes.size(), 1u);   // a root already private is not noted again
        plat::set_note_writer(nullptr);
    }
}

TEST_F(PlatStateTest, DefaultRootUnderHomeIsCreatedPrivateAtEveryLevel) {
    ::unsetenv(plat::kStateRootEnv);
    make_dir(base + "/home", 0755);
    ::setenv("HOME", (base + "/home/").c_str(), 1);
    EXPECT_EQ(plat::state_root(), base + "/home/.qrnagent/platform");
    EXPECT_EQ(plat::state_dir("registry"), base + "/home/.qrnagent/platform/registry");
    for (const char* level : {"/home/.qrnagent", "/home/.qrnagent/platform", "/home/.qrnagent/platform/registry"})
        EXPECT_EQ(mode_of(base + level), 0700u) << level;
    EXPECT_EQ(mode_of(base + "/home"), 0755u);   // the home itself is left as it is
}

// The root is absent only when nothing at all is where it belongs; asking makes nothing. A root
// that is there, sound or not, is not absent, so that state_root still refuses what it refuses.
TEST_F(PlatStateTest, RootIsAbsentOnlyWhenNothingIsThereAndAskingMakesNothing) {
    struct Case {
        const char* name;
        bool needs_chown;
        std::function<void(const std::string& base)> prepare;   // sets the variables
        bool absent;
        const char* fault;   // what state_root_fault says afterwards ("" none, nullptr not asked)
    };
    const auto root_at = [](const std::string& where) { ::setenv(plat::kStateRootEnv, where.c_str(), 1); };
    const Case cases[] = {
        {"missing root", false, [&](const std::string& b) { root_at(b + "/root"); }, true, nullptr},
        {"missing root named with a slash", false, [&](const std::string& b) { root_at(b + "/root/"); }, true, nullptr},
        {"missing root and parent", false, [&](const std::string& b) { root_at(b + "/up/root"); }, true, nullptr},
        {"missing default root", false,
         [](const std::string& b) {
             ::unsetenv(plat::kStateRootEnv);
             ::setenv("HOME", (b + "/home").c_str(), 1);
             make_dir(b + "/home", 0755);
         },
         true, nullptr},
        {"root made", false,
         [&](const std::string& b) {
             root_at(b + "/root");
             make_dir(b + "/root", 0700);
         },
         false, ""},
        {"empty root open to others", false,
         [&](const std::string& b) {
             root_at(b + "/root");
             make_dir(b + "/root", 0755);
         },
         false, ""},
        {"dangling link in place of the root", false,
         [&](const std::string& b) {
             root_at(b + "/root");
             ASSERT_EQ(::symlink((b + "/nowhere").c_str(), (b + "/root").c_str()), 0);
         },
         false, "is a symbolic link"},
        {"root of another user", true,
         [&](const std::string& b) {
             root_at(b + "/root");
             make_dir(b + "/root", 0700);
             ASSERT_EQ(::chown((b + "/root").c_str(), kNobody, kNobody), 0);
         },
         false, "belongs to user 65534"},
        {"a file in place of a parent", false,
         [&](const std::string& b) {
             root_at(b + "/file/root");
             std::ofstream(b + "/file") << "x";
         },
         false, "cannot be created"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.needs_chown && ::geteuid() != 0) {
            std::printf("skipped '%s': only root can make a directory of another user here\n", c.name);
            continue;
        }
        for (const char* level : {"/root", "/up", "/home", "/file", "/nowhere"}) fs::remove_all(base + level);
        c.prepare(base);
        const std::vector<std::string> before = listing();
        EXPECT_EQ(plat::state_root_absent(), c.absent);
        EXPECT_EQ(listing(), before);
        if (c.fault != nullptr) {
            const std::string fault = plat::state_root_fault();
            if (*c.fault == '\0') {
                EXPECT_EQ(fault, "");
            } else {
                EXPECT_NE(fault.find(c.fault), std::string::npos) << fault;
            }
        }
        ::setenv("HOME", old_home.c_str(), 1);
    }
}

// A link planted in place of the event log is never followed: the report fails and the
// link's target stays untouched. A log of its own is created for the account alone.
TEST_F(PlatStateTest, EventLogIsNeverWrittenThroughALink) {
    ::setenv(plat::kStateRootEnv, (base + "/root").c_str(), 1);
    const std::string target = base + "/target";
    { std::ofstream(target) << "kept\n"; }
    const std::string log = plat::event_log_file("Quarnel");
    ASSERT_EQ(::symlink(target.c_str(), log.c_str()), 0);
    plat::EventSource* s = plat::event_open("Quarnel");
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(plat::event_report(s, plat::EventType::Error, 1, "through the link"));
    EXPECT_EQ(plat::last_error(), plat::error_from_errno(ELOOP));
    plat::event_close(s);
    std::ifstream in(target);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "kept\n");

    ASSERT_EQ(::unlink(log.c_str()), 0);
    const mode_t old_mask = ::umask(0);
    s = plat::event_open("Quarnel");
    EXPECT_TRUE(plat::event_report(s, plat::EventType::Error, 1, "own log"));
    plat::event_close(s);
    ::umask(old_mask);
    EXPECT_EQ(mode_of(log), 0600u);
}

}  // namespace

namespace {

// Every byte outside the kept set becomes "%XX" in upper-case hex; a long result is cut where
// no escape is split and ends in '~' and a hash of the whole name.
TEST(EscapeFileName, KeepsSafeBytesEscapesTheRestAndCutsLongNames) {
    const struct {
        std::string name;
        const char* extra;
        std::size_t max_len;
        std::string want;
    } cases[] = {
        {"Abc_9-z", "", 50, "Abc_9-z"},
        {"a.b/c d", "", 50, "a%2Eb%2Fc%20d"},
        {"a.b,c", ".,", 50, "a.b,c"},
        {std::string("x\0y", 3), "", 50, "x%00y"},
        {"\x7f\x80\xff%", "%", 50, "%7F%80%FF%"},
        {"", "", 50, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::escape_file_name(c.name, c.extra, c.max_len), c.want) << c.want;

    const std::string long_name(40, '.');   // 120 bytes escaped
    const std::string cut = plat::escape_file_name(long_name, "", 30);
    ASSERT_EQ(cut.size(), 29u);   // 13 bytes left, cut back to 12 so that no escape is split
    EXPECT_EQ(cut.substr(0, 12), "%2E%2E%2E%2E");
    EXPECT_EQ(cut[12], '~');
    EXPECT_NE(cut, plat::escape_file_name(long_name + ".", "", 30));
}

}  // namespace
