// The names of searched directories are kept between path mappings; these tests change the
// directories behind the mapping's back (plain system calls) and check that every answer is
// still the one a fresh read of the directory gives.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/platform/plat_dircache.h"
#include "runtime/platform/plat_fs.h"
#include "tests/support/agent_dir.h"

namespace {

// Keeps the names of every directory searched, however small, for the test's length.
class KeepEveryDirectory {
public:
    KeepEveryDirectory() : old_(plat::detail::set_min_kept_entries(0)) { plat::detail::drop_dir_cache(); }
    ~KeepEveryDirectory() {
        plat::detail::set_min_kept_entries(old_);
        plat::detail::drop_dir_cache();
    }
    KeepEveryDirectory(const KeepEveryDirectory&) = delete;
    KeepEveryDirectory& operator=(const KeepEveryDirectory&) = delete;

private:
    std::size_t old_;
};

void touch(const std::string& rel) {
    int fd = ::open(rel.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << rel;
    ::close(fd);
}

enum class Change { Create, Remove, Rename, MakeDir };

struct Step {
    const char* what;
    Change change;
    const char* path;
    const char* to;         // Rename only
    const char* expected;   // os_path("DATA\\Report.Txt") afterwards
};

TEST(PlatDirCache, EntriesAddedRemovedOrRenamedAfterAListingAreSeen) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    ASSERT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/Report.Txt");
    ASSERT_GT(plat::detail::kept_dir_count(), 0) << "the directory's names should be kept on this file system";

    const Step steps[] = {
        {"created under another case", Change::Create, "DATA/REPORT.TXT", nullptr, "DATA/REPORT.TXT"},
        {"a second spelling later in byte order", Change::Create, "DATA/report.txt", nullptr, "DATA/REPORT.TXT"},
        {"the first spelling removed", Change::Remove, "DATA/REPORT.TXT", nullptr, "DATA/report.txt"},
        {"renamed within the directory", Change::Rename, "DATA/report.txt", "DATA/rePort.TXT", "DATA/rePort.TXT"},
        {"moved out", Change::Rename, "DATA/rePort.TXT", "TEMP/moved", "DATA/Report.Txt"},
        {"moved in", Change::Rename, "TEMP/moved", "DATA/REPORT.txt", "DATA/REPORT.txt"},
        {"removed", Change::Remove, "DATA/REPORT.txt", nullptr, "DATA/Report.Txt"},
        {"a directory under another case", Change::MakeDir, "DATA/rEPORT.TXT", nullptr, "DATA/rEPORT.TXT"},
    };
    for (const Step& s : steps) {
        switch (s.change) {
            case Change::Create: touch(s.path); break;
            case Change::Remove: ASSERT_EQ(::unlink(s.path), 0) << s.what; break;
            case Change::Rename: ASSERT_EQ(::rename(s.path, s.to), 0) << s.what; break;
            case Change::MakeDir: ASSERT_EQ(::mkdir(s.path, 0755), 0) << s.what; break;
        }
        EXPECT_EQ(plat::os_path("DATA\\Report.Txt"), s.expected) << s.what;
    }
}

// The fold of names is made again when the thread's locale changes; a search of the current
// directory ("") and names of any length answer as a fresh read does.
TEST(PlatDirCache, SearchesAcrossLocaleChangesAndOfTheCurrentDirectory) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    touch("DATA/Report.Txt");
    touch("DATA/A_Name_Longer_Than_Sixteen_Bytes.dat");
    touch("Top.Level");
    const std::string before = std::setlocale(LC_CTYPE, nullptr);
    for (const char* locale : {"C", "C.UTF-8", "C"}) {
        if (std::setlocale(LC_CTYPE, locale) == nullptr) continue;
        for (int search = 0; search < 2; ++search) {   // the second is answered from the kept names
            bool found_dir = false;
            EXPECT_EQ(plat::detail::find_case_insensitive("DATA/", "REPORT.TXT", &found_dir), "Report.Txt") << locale;
            EXPECT_TRUE(found_dir);
            EXPECT_EQ(plat::detail::find_case_insensitive("DATA", "a_name_longer_than_sixteen_bytes.DAT"),
                      "A_Name_Longer_Than_Sixteen_Bytes.dat");
            EXPECT_EQ(plat::detail::find_case_insensitive("", "top.level"), "Top.Level");
            EXPECT_EQ(plat::detail::find_case_insensitive("DATA/", "Report.Txt.x"), "");
            EXPECT_EQ(plat::detail::find_case_insensitive("NODIR", "x", &found_dir), "");
            EXPECT_FALSE(found_dir);
        }
    }
    std::setlocale(LC_CTYPE, before.c_str());
}

TEST(PlatDirCache, LargeDirectoriesAreKeptAtOnceSmallOnesFromTheirSecondSearch) {
    testsupport::AgentDir dir;
    plat::detail::drop_dir_cache();
    EXPECT_EQ(plat::os_path("DATA\\New.Dat"), "DATA/New.Dat");
    EXPECT_EQ(plat::detail::kept_dir_count(), 0);   // searched once: no descriptor held for it
    for (int i = 0; i < 256; ++i) touch("TEMP/F" + std::to_string(i));
    EXPECT_EQ(plat::os_path("TEMP\\f7"), "TEMP/F7");
    EXPECT_EQ(plat::detail::kept_dir_count(), 1);
    touch("TEMP/NEW.DAT");
    EXPECT_EQ(plat::os_path("TEMP\\New.Dat"), "TEMP/NEW.DAT");
    EXPECT_EQ(plat::os_path("DATA\\New.Dat"), "DATA/New.Dat");
    EXPECT_EQ(plat::detail::kept_dir_count(), 2);
    plat::detail::drop_dir_cache();
}

// Changes made by another process to a directory searched once, then to one searched again
// and again (whose names are kept from its second search), are seen at the next search.
TEST(PlatDirCache, SmallDirectoriesSeeEachChangeAtTheNextSearch) {
    testsupport::AgentDir dir;
    plat::detail::drop_dir_cache();
    const auto in_child = [](const char* command) { return std::system(command) == 0; };   // a shell
    const struct {
        const char* command;   // run by another process
        const char* expected;  // os_path("DATA\\Late.Dat") afterwards
    } steps[] = {
        {"true", "DATA/Late.Dat"},
        {"touch DATA/LATE.DAT", "DATA/LATE.DAT"},
        {"mv DATA/LATE.DAT DATA/late.dat", "DATA/late.dat"},
        {"mv DATA/late.dat DATA/LaTe.dat", "DATA/LaTe.dat"},
        {"rm DATA/LaTe.dat", "DATA/Late.Dat"},
        {"touch DATA/lATE.DAT && mv DATA/lATE.DAT TEMP/", "DATA/Late.Dat"},
        {"mv TEMP/lATE.DAT DATA/", "DATA/lATE.DAT"},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(in_child(s.command)) << s.command;
        EXPECT_EQ(plat::os_path("DATA\\Late.Dat"), s.expected) << s.command;
        EXPECT_EQ(plat::os_path("DATA\\Late.Dat"), s.expected) << s.command << " (asked again)";
    }
    EXPECT_EQ(plat::detail::kept_dir_count(), 1);

    // The same in a large directory kept at once, besides the small one.
    for (int i = 0; i < 256; ++i) touch("TEMP/F" + std::to_string(i));
    EXPECT_EQ(plat::os_path("TEMP\\f7"), "TEMP/F7");
    ASSERT_EQ(plat::detail::kept_dir_count(), 2);
    ASSERT_TRUE(in_child("mv DATA/lATE.DAT DATA/LaTe.dat"));
    EXPECT_EQ(plat::os_path("DATA\\Late.Dat"), "DATA/LaTe.dat");
    ASSERT_TRUE(in_child("rm DATA/LaTe.dat && touch TEMP/F7.DAT"));
    EXPECT_EQ(plat::os_path("DATA\\Late.Dat"), "DATA/Late.Dat");
    EXPECT_EQ(plat::os_path("TEMP\\f7.dat"), "TEMP/F7.DAT");
    plat::detail::drop_dir_cache();
}

// A name known to be missing from a kept directory stays so while other names there come and
// go, and stops being so at once when any spelling of it arrives (the kept names then show it
// present); several spellings at once and their removal one by one give the first remaining in
// byte order.
TEST(PlatDirCache, AKnownAbsenceHoldsAcrossOtherNamesAndEndsWithAnySpellingOfItsOwn) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    EXPECT_FALSE(plat::known_missing("DATA\\Audit.Log"));   // nothing kept yet: unknown
    ASSERT_EQ(plat::os_path("DATA\\Audit.Log"), "DATA/Audit.Log");
    const struct {
        const char* command;   // run by another process
        bool missing;          // known_missing("DATA\\Audit.Log") afterwards
        const char* expected;  // os_path("DATA\\Audit.Log") afterwards
    } steps[] = {
        {"true", true, "DATA/Audit.Log"},
        {"touch DATA/t.tmp && mv DATA/t.tmp DATA/Table.dat && rm DATA/Table.dat", true, "DATA/Audit.Log"},
        {"touch DATA/AUDIT.LOG", false, "DATA/AUDIT.LOG"},
        {"touch DATA/audit.log", false, "DATA/AUDIT.LOG"},
        {"rm DATA/AUDIT.LOG", false, "DATA/audit.log"},
        {"touch DATA/Audit.log DATA/AUDIT.log", false, "DATA/AUDIT.log"},
        {"rm DATA/AUDIT.log", false, "DATA/Audit.log"},
        {"rm DATA/audit.log DATA/Audit.log", true, "DATA/Audit.Log"},
        {"touch TEMP/aUDIT.lOG && mv TEMP/aUDIT.lOG DATA/", false, "DATA/aUDIT.lOG"},
        {"mv DATA/aUDIT.lOG TEMP/", true, "DATA/Audit.Log"},
        {"touch DATA/Audit.Log", false, "DATA/Audit.Log"},
        {"rm DATA/Audit.Log", true, "DATA/Audit.Log"},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(std::system(s.command), 0) << s.command;
        EXPECT_EQ(plat::known_missing("DATA\\Audit.Log"), s.missing) << s.command;
        EXPECT_EQ(plat::known_missing("DATA/../DATA/audit.log"), s.missing) << s.command;
        EXPECT_EQ(plat::kept_presence("DATA\\Audit.Log"),
                  s.missing ? plat::KeptPresence::Missing : plat::KeptPresence::Present)
            << s.command;
        EXPECT_EQ(plat::os_path("DATA\\Audit.Log"), s.expected) << s.command;
    }

    // The folder replaced under its name: unknown until it is searched again.
    ASSERT_EQ(std::system("mv DATA DATA_OLD && mkdir DATA"), 0);
    EXPECT_FALSE(plat::known_missing("DATA\\Audit.Log"));
    EXPECT_EQ(plat::kept_presence("DATA\\Audit.Log"), plat::KeptPresence::Unknown);
    EXPECT_EQ(plat::os_path("DATA\\Audit.Log"), "DATA/Audit.Log");
    EXPECT_TRUE(plat::known_missing("DATA\\Audit.Log"));

    // Names it cannot vouch for.
    for (const char* unknown : {"NODIR\\Audit.Log", "DATA\\", "DATA\\.", "DATA\\..", "", "DATA\\\\Audit.Log"}) {
        EXPECT_FALSE(plat::known_missing(unknown)) << unknown;
        EXPECT_EQ(plat::kept_presence(unknown), plat::KeptPresence::Unknown) << unknown;
    }
}

TEST(PlatDirCache, ADirectoryReplacedUnderItsNameIsReadAfresh) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    touch("DATA/Old.Dat");
    ASSERT_EQ(plat::os_path("data\\old.dat"), "DATA/Old.Dat");

    // Moved away and another made in its place.
    ASSERT_EQ(::rename("DATA", "DATA_OLD"), 0);
    ASSERT_EQ(::mkdir("DATA", 0755), 0);
    touch("DATA/Fresh.Dat");
    EXPECT_EQ(plat::os_path("data\\fresh.dat"), "DATA/Fresh.Dat");
    EXPECT_EQ(plat::os_path("data\\old.dat"), "DATA/old.dat");

    // Removed and made again (it may get the old one's inode number).
    ASSERT_EQ(::unlink("DATA/Fresh.Dat"), 0);
    ASSERT_EQ(::rmdir("DATA"), 0);
    ASSERT_EQ(::mkdir("DATA", 0755), 0);
    touch("DATA/Again.Dat");
    EXPECT_EQ(plat::os_path("data\\fresh.dat"), "DATA/fresh.dat");
    EXPECT_EQ(plat::os_path("data\\AGAIN.DAT"), "DATA/Again.Dat");

    // Another agent directory: the same relative name is another directory.
    testsupport::AgentDir other;
    EXPECT_EQ(plat::os_path("data\\AGAIN.DAT"), "DATA/AGAIN.DAT");
    touch("DATA/agaIN.dat");
    EXPECT_EQ(plat::os_path("data\\AGAIN.DAT"), "DATA/agaIN.dat");
}

// With names kept, a search in a folder that is not there (or is a file) finds nothing there,
// and the walk finds the folder's other spelling; a folder made afterwards is searched.
TEST(PlatDirCache, ASearchInAFolderThatIsNotThereFindsItsOtherSpellingOrNothing) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    touch("DATA/Old.Dat");
    ASSERT_EQ(plat::os_path("data\\old.dat"), "DATA/Old.Dat");   // DATA and the agent folder kept
    struct Case {
        const char* path;
        const char* expected;
    } cases[] = {
        {"Data\\OLD.DAT", "DATA/Old.Dat"},
        {"Data/", "DATA/"},
        {"NOPE\\old.dat", "NOPE/old.dat"},
        {"DATA\\OLD.DAT\\x", "DATA/Old.Dat/x"},
        {"DATA\\Old.Dat\\x", "DATA/Old.Dat/x"},
        {"NOPE\\DATA\\old.dat", "NOPE/DATA/old.dat"},
    };
    for (const Case& c : cases) EXPECT_EQ(plat::os_path(c.path), c.expected) << c.path;
    ASSERT_EQ(::mkdir("Nope", 0755), 0);
    touch("Nope/Old.dat");
    EXPECT_EQ(plat::os_path("NOPE\\old.dat"), "Nope/Old.dat");
    // Whether the folder could be read, as the search tells it.
    for (const auto& [folder, readable] : {std::pair<const char*, bool>{"DATA/", true}, {"Nope/", true},
                                           {"Gone/", false}, {"DATA/Old.Dat/", false}}) {
        bool found_dir = !readable;
        (void)plat::detail::find_case_insensitive(folder, "x", &found_dir);
        EXPECT_EQ(found_dir, readable) << folder;
    }
}

TEST(PlatDirCache, ChangesAreSeenInMoreDirectoriesThanAreKept) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    constexpr int kDirs = 80;
    for (int i = 0; i < kDirs; ++i) {
        const std::string d = "TEMP/D" + std::to_string(i);
        ASSERT_EQ(::mkdir(d.c_str(), 0755), 0);
        ASSERT_EQ(plat::os_path("temp\\d" + std::to_string(i) + "\\File.Txt"), d + "/File.Txt");
    }
    for (int i = 0; i < kDirs; ++i) touch("TEMP/D" + std::to_string(i) + "/FILE.TXT");
    for (int i = 0; i < kDirs; ++i) {
        EXPECT_EQ(plat::os_path("temp\\d" + std::to_string(i) + "\\File.Txt"), "TEMP/D" + std::to_string(i) + "/FILE.TXT");
    }
}

// Directories whose change times have settled are answered without a read of the reports while
// those times stay: each change made from such a state (another directory's answer given in
// between, its reports left waiting) is seen at the next search of its directory.
TEST(PlatDirCache, ChangesToSettledDirectoriesAreSeenAtTheirNextSearch) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    ASSERT_EQ(plat::os_path("DATA\\Quiet.Dat"), "DATA/Quiet.Dat");
    ASSERT_EQ(plat::os_path("TEMP\\Other.Dat"), "TEMP/Other.Dat");
    ASSERT_GT(plat::detail::kept_dir_count(), 1) << "the directories' names should be kept on this file system";
    const struct {
        const char* what;
        const char* from;   // renamed to to; created when null
        const char* to;     // removed when from is "-"
        const char* data;   // os_path("DATA\\Quiet.Dat") afterwards
        const char* temp;   // os_path("TEMP\\Other.Dat") afterwards
    } steps[] = {
        {"created under another case", nullptr, "DATA/QUIET.DAT", "DATA/QUIET.DAT", "TEMP/Other.Dat"},
        {"moved to the other directory", "DATA/QUIET.DAT", "TEMP/other.dat", "DATA/Quiet.Dat", "TEMP/other.dat"},
        {"moved back", "TEMP/other.dat", "DATA/quiet.dat", "DATA/quiet.dat", "TEMP/Other.Dat"},
        {"removed", "-", "DATA/quiet.dat", "DATA/Quiet.Dat", "TEMP/Other.Dat"},
    };
    for (const auto& s : steps) {
        // Older than two seconds and a clock tick: the next searches find both directories
        // settled and quiet.
        std::this_thread::sleep_for(std::chrono::milliseconds(2150));
        for (int i = 0; i < 2; ++i) {
            EXPECT_NE(plat::kept_presence("DATA\\Quiet.Dat"), plat::KeptPresence::Unknown) << s.what;
            EXPECT_NE(plat::kept_presence("TEMP\\Other.Dat"), plat::KeptPresence::Unknown) << s.what;
        }
        if (s.from == nullptr) {
            touch(s.to);
        } else if (std::string(s.from) == "-") {
            ASSERT_EQ(::unlink(s.to), 0) << s.what;
        } else {
            ASSERT_EQ(::rename(s.from, s.to), 0) << s.what;
        }
        EXPECT_EQ(plat::os_path("TEMP\\Other.Dat"), s.temp) << s.what;
        EXPECT_EQ(plat::os_path("DATA\\Quiet.Dat"), s.data) << s.what;
        EXPECT_EQ(plat::known_missing("DATA\\Quiet.Dat"), std::string(s.data) == "DATA/Quiet.Dat") << s.what;
    }
}

TEST(PlatDirCache, AForkedChildLeavesTheParentsReportsToTheParent) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    ASSERT_EQ(plat::os_path("DATA\\Forked.Dat"), "DATA/Forked.Dat");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        int fd = ::open("DATA/FORKED.DAT", O_WRONLY | O_CREAT, 0644);
        bool ok = fd >= 0 && plat::os_path("DATA\\Forked.Dat") == "DATA/FORKED.DAT";
        ::_exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(plat::os_path("DATA\\Forked.Dat"), "DATA/FORKED.DAT");
}

TEST(PlatDirCache, ThreadsCreatingAndLookingUpInOneDirectoryFindEveryFile) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    constexpr int kThreads = 4;
    constexpr int kFiles = 150;
    std::vector<std::vector<std::string>> wrong(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &wrong] {
            for (int i = 0; i < kFiles; ++i) {
                const std::string name = "T" + std::to_string(t) + "_" + std::to_string(i) + ".DAT";
                const std::string lower = "t" + std::to_string(t) + "_" + std::to_string(i) + ".dat";
                if (plat::os_path("temp\\" + lower) != "TEMP/" + lower) wrong[t].push_back("before " + name);
                int fd = ::open(("TEMP/" + name).c_str(), O_WRONLY | O_CREAT, 0644);
                if (fd >= 0) ::close(fd);
                if (plat::os_path("temp\\" + lower) != "TEMP/" + name) wrong[t].push_back("after " + name);
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_TRUE(wrong[t].empty()) << "thread " << t << ": " << wrong[t].front();
}

}  // namespace

// A name found under another spelling is looked at there at once on the next look (no miss of
// the name as written first): each answer must still be the one a fresh read of the folder gives
// while other processes add the name as written, add and remove other spellings, and replace
// the folder. Every way in is asked: status, text and binary reads, open, the OS path.
TEST(PlatDirCache, ANameLastFoundUnderAnotherSpellingFollowsEveryChangeOfItsFolder) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    const auto put = [&](const char* rel, const char* content) { dir.write(rel, content); };
    const auto text_of = [](const char* mode) {
        std::FILE* f = plat::fopen("DATA\\Odd.Dat", mode);
        if (f == nullptr) return std::string("<none>");
        std::string s;
        for (int c; (c = std::fgetc(f)) != EOF;) s += static_cast<char>(c);
        std::fclose(f);
        return s;
    };
    const auto open_reads = []() {
        const int fd = plat::open("DATA\\Odd.Dat", O_RDONLY);
        if (fd < 0) return std::string("<none>");
        char buf[64];
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
    };
    put("DATA/ODD.DAT", "upper");
    const struct {
        const char* command;   // run by another process ("" for none)
        const char* expected;  // the content read through "DATA\\Odd.Dat" afterwards
        const char* os_path;   // plat::os_path("DATA\\Odd.Dat") afterwards
    } steps[] = {
        {"", "upper", "DATA/ODD.DAT"},
        {"", "upper", "DATA/ODD.DAT"},   // asked again: answered from the remembered spelling
        {"printf exact > DATA/Odd.Dat", "exact", "DATA/Odd.Dat"},
        {"rm DATA/Odd.Dat", "upper", "DATA/ODD.DAT"},
        {"printf lower > DATA/odd.dat", "upper", "DATA/ODD.DAT"},   // later in byte order
        {"rm DATA/ODD.DAT", "lower", "DATA/odd.dat"},
        {"printf first > DATA/ODd.dat.t && mv DATA/ODd.dat.t DATA/ODd.dat", "first", "DATA/ODd.dat"},
        {"mv DATA/ODd.dat TEMP/ && mv DATA/odd.dat TEMP/", "<none>", "DATA/Odd.Dat"},
        {"mv TEMP/ODd.dat DATA/oDD.DAT", "first", "DATA/oDD.DAT"},
        {"mv DATA DATA_OLD && mkdir DATA && printf other > DATA/odd.DAT", "other", "DATA/odd.DAT"},
        {"rm DATA/odd.DAT", "<none>", "DATA/Odd.Dat"},
    };
    for (const auto& s : steps) {
        if (*s.command != '\0') {
            ASSERT_EQ(std::system(s.command), 0) << s.command;
        }
        for (int again = 0; again < 2; ++again) {
            const plat::FileInfo info = plat::stat("DATA\\Odd.Dat");
            const std::string expected = s.expected;
            EXPECT_EQ(info.exists, expected != "<none>") << s.command;
            if (info.exists) {
                EXPECT_EQ(info.size, static_cast<std::int64_t>(expected.size())) << s.command;
            }
            EXPECT_EQ(text_of("r"), expected) << s.command;
            EXPECT_EQ(text_of("rb"), expected) << s.command;
            EXPECT_EQ(open_reads(), expected) << s.command;
            EXPECT_EQ(plat::os_path("DATA\\Odd.Dat"), s.os_path) << s.command;
        }
    }
    // A missing name reports it as the file layer always has.
    errno = 0;
    EXPECT_EQ(plat::open("DATA\\Odd.Dat", O_RDONLY), -1);
    EXPECT_EQ(errno, ENOENT);

    // Renamed and removed through the file layer under the remembered spelling.
    put("DATA/ODD.DAT", "again");
    ASSERT_EQ(text_of("r"), "again");
    ASSERT_EQ(plat::rename("DATA\\Odd.Dat", "TEMP\\Moved.Dat"), 0);
    EXPECT_EQ(dir.read("TEMP/Moved.Dat"), "again");
    EXPECT_FALSE(plat::stat("DATA\\Odd.Dat").exists);
    put("DATA/ODD.DAT", "last");
    ASSERT_EQ(text_of("r"), "last");
    ASSERT_EQ(plat::remove("DATA\\Odd.Dat"), 0);
    EXPECT_FALSE(dir.exists("DATA/ODD.DAT"));
    EXPECT_EQ(text_of("r"), "<none>");
}

namespace {

std::string read_through(const char* name) {
    const int fd = plat::open(name, O_RDONLY);
    if (fd < 0) return "<none>";
    char buf[64];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    ::close(fd);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

// While spellings are held, looks at a name found under another spelling find the file, also
// when it moved to a third spelling meanwhile; once they are let go, every change is seen again.
TEST(PlatDirCache, HeldSpellingsFindTheFileAndAreLetGoWithTheirHolder) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    dir.write("DATA/ODD.DAT", "upper");
    dir.write("DATA/OTHER.DAT", "other");
    ASSERT_EQ(read_through("DATA\\Odd.Dat"), "upper");
    {
        plat::SpellingsHeld held;
        EXPECT_EQ(plat::stat("DATA\\Odd.Dat").size, 5);
        EXPECT_EQ(read_through("DATA\\Odd.Dat"), "upper");
        EXPECT_EQ(read_through("DATA\\Other.Dat"), "other");
        ASSERT_EQ(std::system("mv DATA/ODD.DAT DATA/odd.dat"), 0);
        EXPECT_EQ(read_through("DATA\\Odd.Dat"), "upper");
        EXPECT_EQ(plat::os_path("DATA\\Odd.Dat"), "DATA/odd.dat");
        {
            plat::SpellingsHeld nested;
            EXPECT_EQ(plat::stat("DATA\\Odd.Dat").size, 5);
        }
        ASSERT_EQ(std::system("printf exact > DATA/Odd.Dat.t && mv DATA/Odd.Dat.t DATA/ODD.dat"), 0);
        EXPECT_EQ(read_through("DATA\\Odd.Dat"), "upper");   // still held: the nested holder ended
    }
    // Let go: the spelling first in byte order is the one read.
    EXPECT_EQ(read_through("DATA\\Odd.Dat"), "exact");
    EXPECT_EQ(plat::os_path("DATA\\Odd.Dat"), "DATA/ODD.dat");
}

// A folder listed again and again is answered from its kept names from its second listing on:
// every listing is the one a fresh read of the folder gives (the same search under a spelling
// that is not there as written reads it afresh), whatever another process changed in between.
TEST(PlatDirCache, AFolderListedAgainAndAgainIsListedAsItIsNow) {
    testsupport::AgentDir dir;
    plat::detail::drop_dir_cache();
    touch("STATUS/a.dsect");
    using Names = std::vector<std::string>;
    const auto listed = [](const char* search) {
        Names names;
        return plat::find_files(search, &names) ? names : Names{"<unreadable>"};
    };
    const struct {
        const char* command;   // run by another process ("" for none)
        Names expected;        // find_files("STATUS\\*") afterwards (empty: as a fresh read only)
    } steps[] = {
        {"", {".", "..", "a.dsect"}},
        {"", {".", "..", "a.dsect"}},
        {"touch STATUS/B.dsect", {".", "..", "a.dsect", "B.dsect"}},
        {"mv STATUS/a.dsect STATUS/A.DSECT", {".", "..", "A.DSECT", "B.dsect"}},
        {"touch STATUS/a.dsect", {}},   // two spellings of one name
        {"rm STATUS/A.DSECT && mkdir STATUS/sub", {".", "..", "a.dsect", "B.dsect", "sub"}},
        {"mv STATUS/B.dsect TEMP/ && mv TEMP/B.dsect STATUS/c.dsect", {".", "..", "a.dsect", "c.dsect", "sub"}},
        {"mv STATUS STATUS_OLD && mkdir STATUS && touch STATUS/new", {".", "..", "new"}},
        {"rm STATUS/new", {".", ".."}},
    };
    for (const auto& s : steps) {
        if (*s.command != '\0') {
            ASSERT_EQ(std::system(s.command), 0) << s.command;
        }
        const Names fresh = listed("status\\*");
        if (!s.expected.empty()) {
            EXPECT_EQ(fresh, s.expected) << s.command;
        }
        EXPECT_EQ(listed("STATUS\\*"), fresh) << s.command;
        EXPECT_EQ(listed("STATUS/*.dsect"), listed("status/*.dsect")) << s.command;
    }
    EXPECT_GT(plat::detail::kept_dir_count(), 0);
    plat::detail::drop_dir_cache();
}

// A staging file made anew after a miss, then renamed away, is made again at each write; a
// file that meanwhile came under another spelling of its name, or as written, is the one
// opened instead.
TEST(PlatDirCache, AStagingFileMadeAgainAndAgainMeetsWhatCameUnderItsName) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    const auto write_staging = [](const char* text) {
        const int fd = plat::open("TEMP\\job.track", O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) return false;
        const bool whole = ::write(fd, text, std::strlen(text)) == static_cast<ssize_t>(std::strlen(text));
        ::close(fd);
        return whole;
    };
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(write_staging("made")) << i;
        ASSERT_EQ(::rename("TEMP/job.track", "STATUS/job"), 0) << i;
    }
    EXPECT_EQ(dir.read("STATUS/job"), "made");
    const struct {
        const char* command;   // run by another process before the write
        const char* file;      // the file the write went to
        const char* absent;    // a name that must not have been made ("" for none)
    } steps[] = {
        {"printf older > TEMP/JOB.TRACK", "TEMP/JOB.TRACK", "TEMP/job.track"},
        {"rm TEMP/JOB.TRACK", "TEMP/job.track", ""},
        {"mv TEMP/job.track STATUS/job", "STATUS/job", "TEMP/job.track"},   // no write: the rename only
        {"printf older > TEMP/job.track", "TEMP/job.track", "TEMP/JOB.TRACK"},
    };
    for (const auto& s : steps) {
        ASSERT_EQ(std::system(s.command), 0) << s.command;
        if (std::strncmp(s.file, "TEMP/", 5) == 0) {
            ASSERT_TRUE(write_staging("new")) << s.command;
        }
        EXPECT_EQ(dir.read(s.file), "new") << s.command;
        if (*s.absent != '\0') {
            EXPECT_FALSE(dir.exists(s.absent)) << s.command;
        }
    }
}

// Names made and removed again and again in a kept folder, each time under other names and
// spellings (short ones and ones too long to be held in place), are found exactly while there
// and not once gone: the room a removed name leaves carries nothing into the next one.
TEST(PlatDirCache, NamesMadeAndRemovedAgainAndAgainAreFoundOnlyWhileThere) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    const struct {
        const char* made;     // made in DATA, looked for, then removed
        const char* asked;    // the name looked for
    } names[] = {
        {"xt_pid.dat", "XT_PID.DAT"},
        {"SAP.dat_12345_12345", "sap.DAT_12345_12345"},
        {"A_staging_name_much_longer_than_a_short_one.tmp", "a_staging_name_much_longer_than_a_short_one.TMP"},
        {"Xt_Pid.Dat", "xt_pid.dat"},
        {"b", "B"},
    };
    ASSERT_EQ(plat::os_path("DATA\\XT_PID.DAT"), "DATA/XT_PID.DAT");
    ASSERT_GT(plat::detail::kept_dir_count(), 0);
    for (int round = 0; round < 3; ++round) {
        for (const auto& n : names) {
            const std::string made = std::string("DATA/") + n.made;
            const std::string asked = std::string("DATA\\") + n.asked;
            touch(made);
            EXPECT_EQ(plat::os_path(asked), made) << round << ' ' << n.made;
            ASSERT_EQ(::unlink(made.c_str()), 0);
            EXPECT_EQ(plat::os_path(asked), std::string("DATA/") + n.asked) << round << ' ' << n.made;
        }
        // Two at once, the second a spelling of the first: the first in byte order is found, and
        // once it goes, the other.
        touch("DATA/xt_sync");
        touch("DATA/XT_SYNC");
        EXPECT_EQ(plat::os_path("DATA\\Xt_Sync"), "DATA/XT_SYNC") << round;
        ASSERT_EQ(::unlink("DATA/XT_SYNC"), 0);
        EXPECT_EQ(plat::os_path("DATA\\Xt_Sync"), "DATA/xt_sync") << round;
        ASSERT_EQ(::unlink("DATA/xt_sync"), 0);
        EXPECT_EQ(plat::os_path("DATA\\Xt_Sync"), "DATA/Xt_Sync") << round;
    }
}

// A name made and at once removed or renamed away again (a staging file renamed over the table
// it replaces, a mark made and removed, a name passed on by two renames) between two looks at its
// folder: the next look answers as a fresh read would, also for another spelling of the name that
// stays and for a name that was there before.
TEST(PlatDirCache, NamesMadeAndTakenAwayAtOnceBetweenTwoLooksAreGone) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    touch("DATA/table");
    touch("DATA/Mark");
    touch("DATA/first");
    const struct {
        const char* what;
        std::vector<std::pair<const char*, const char*>> steps;   // (from, to): made, moved or removed
        std::vector<std::pair<const char*, const char*>> found;   // (asked, os_path of it)
    } cases[] = {
        {"staging renamed over the table",
         {{nullptr, "DATA/stage"}, {"DATA/stage", "DATA/table"}},
         {{"DATA\\STAGE", "DATA/STAGE"}, {"DATA\\TABLE", "DATA/table"}}},
        {"another spelling made and removed",
         {{nullptr, "DATA/mark"}, {"DATA/mark", nullptr}},
         {{"DATA\\MARK", "DATA/Mark"}}},
        {"a name passed on by two renames",
         {{"DATA/first", "DATA/second"}, {"DATA/second", "DATA/third"}},
         {{"DATA\\FIRST", "DATA/FIRST"}, {"DATA\\SECOND", "DATA/SECOND"}, {"DATA\\THIRD", "DATA/third"}}},
    };
    ASSERT_EQ(plat::os_path("DATA\\TABLE"), "DATA/table");
    ASSERT_EQ(plat::os_path("DATA\\TABLE"), "DATA/table");   // kept from here on
    for (const auto& c : cases) {
        for (const auto& [from, to] : c.steps) {
            if (from == nullptr) {
                touch(to);
            } else if (to == nullptr) {
                ASSERT_EQ(::unlink(from), 0) << c.what;
            } else {
                ASSERT_EQ(::rename(from, to), 0) << c.what;
            }
        }
        for (const auto& [asked, expected] : c.found) EXPECT_EQ(plat::os_path(asked), expected) << c.what << ' ' << asked;
    }
}

// While looks are held, a folder brought up to date by the first look answers the later ones
// from its kept names: what another process made before that look is found, each change the
// thread makes through the file layer (a move to another current directory among them) is seen
// at its next look, and what another process changed in between is seen once the holder is gone.
bool closed(int fd) { return fd >= 0 && ::close(fd) == 0; }
bool closed(std::FILE* f) { return f != nullptr && std::fclose(f) == 0; }

TEST(PlatDirCache, HeldLooksSeeEarlierChangesAndTheThreadsOwnAndOthersAfterTheHold) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    ASSERT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/Report.Txt");
    touch("DATA/REPORT.TXT");   // another process, before the hold
    {
        plat::detail::LooksHeld held;
        ASSERT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/REPORT.TXT");
        const struct {
            const char* what;
            bool (*change)();
            const char* expected;   // os_path("DATA\\Report.Txt") afterwards
        } steps[] = {
            {"removed", [] { return plat::remove("DATA\\Report.Txt") == 0; }, "DATA/Report.Txt"},
            {"made by an open", [] { return closed(plat::open("DATA\\rePORT.txt", O_WRONLY | O_CREAT, 0644)); },
             "DATA/rePORT.txt"},
            {"renamed away", [] { return plat::rename("DATA\\rePORT.txt", "DATA\\moved") == 0; },
             "DATA/Report.Txt"},
            {"made by a stream", [] { return closed(plat::fopen("DATA\\REPORT.txt", "w")); }, "DATA/REPORT.txt"},
            {"removed again", [] { return plat::remove("DATA\\REPORT.txt") == 0; }, "DATA/Report.Txt"},
            {"renamed in", [] { return plat::rename("DATA\\moved", "DATA\\REPort.TXT") == 0; }, "DATA/REPort.TXT"},
            {"removed once more", [] { return plat::remove("DATA\\REPort.TXT") == 0; }, "DATA/Report.Txt"},
            {"a directory made", [] { return plat::mkdir("DATA\\rePort.TXT") == 0; }, "DATA/rePort.TXT"},
            {"the directory removed", [] { return plat::rmdir("DATA\\rePort.TXT") == 0; }, "DATA/Report.Txt"},
        };
        for (const auto& s : steps) {
            ASSERT_TRUE(s.change()) << s.what;
            EXPECT_EQ(plat::os_path("DATA\\Report.Txt"), s.expected) << s.what;
        }
        // A folder named from the current directory is another one once the thread moves.
        ASSERT_EQ(::mkdir("sub", 0755), 0);
        ASSERT_EQ(::mkdir("sub/DATA", 0755), 0);
        touch("sub/DATA/REPORT.TXT");
        ASSERT_EQ(plat::chdir("sub"), 0);
        EXPECT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/REPORT.TXT");
        ASSERT_EQ(plat::chdir(".."), 0);
        EXPECT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/Report.Txt");
        // Another process's change during the hold waits for its end.
        touch("DATA/REPORT.TXT");
        EXPECT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/Report.Txt");
    }
    EXPECT_EQ(plat::os_path("DATA\\Report.Txt"), "DATA/REPORT.TXT");
}

// A folder missing under every spelling is known so from the kept names of the folder above it:
// a path below it maps to itself and an open that would make a file there fails, until a folder
// of that name is made (by another process, under another spelling), which the next look finds.
TEST(PlatDirCache, AFolderMissingUnderEverySpellingIsKnownUntilOneIsMade) {
    testsupport::AgentDir dir;
    KeepEveryDirectory keep;
    ASSERT_EQ(::mkdir("Jobs", 0755), 0);
    EXPECT_FALSE(plat::detail::folder_missing_kept("jobs/Trace/"));   // nothing kept yet
    EXPECT_EQ(plat::os_path("jobs\\Trace\\t.txt"), "Jobs/Trace/t.txt");   // the walk keeps Jobs
    const struct {
        const char* folder;
        bool missing;
    } cases[] = {
        {"Jobs/Trace/", true},
        {"Jobs/Trace", true},
        {"Jobs/TRACE//", true},
        {"Jobs/", false},              // there, in the agent folder (kept too)
        {"jobs/", false},              // there under another spelling
        {"Jobs/Trace/Sub/", false},    // nothing kept above it
        {"Jobs/./", false},
        {"Jobs/../", false},
        {"", false},
        {"/", false},
    };
    for (const auto& c : cases) EXPECT_EQ(plat::detail::folder_missing_kept(c.folder), c.missing) << c.folder;
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(plat::os_path("Jobs\\Trace\\t.txt"), "Jobs/Trace/t.txt") << round;
        errno = 0;
        EXPECT_LT(plat::open("Jobs\\Trace\\t.txt", O_WRONLY | O_APPEND | O_CREAT), 0) << round;
        EXPECT_EQ(errno, ENOENT) << round;
        ASSERT_EQ(::mkdir("Jobs/TRACE", 0755), 0);
        EXPECT_FALSE(plat::detail::folder_missing_kept("Jobs/Trace/")) << round;
        EXPECT_EQ(plat::os_path("Jobs\\Trace\\t.txt"), "Jobs/TRACE/t.txt") << round;
        const int fd = plat::open("Jobs\\Trace\\t.txt", O_WRONLY | O_APPEND | O_CREAT);
        EXPECT_GE(fd, 0) << round;
        if (fd >= 0) ::close(fd);
        EXPECT_EQ(::access("Jobs/TRACE/t.txt", F_OK), 0) << round;
        ASSERT_EQ(::unlink("Jobs/TRACE/t.txt"), 0);
        ASSERT_EQ(::rmdir("Jobs/TRACE"), 0);
        EXPECT_TRUE(plat::detail::folder_missing_kept("Jobs/Trace/")) << round;
    }
}
