// Tracker workers: their job locks, their passes and receive periods in this process against the
// scripted tracking module, and real worker programs (installed by copy as EXE\P_QRNATW.EXE)
// sharing one STATUS directory. The multi-tracker's side of the event connection is a plain
// socket of the test that reads the worker's "$^$" + four-wide length frame itself.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/mtrack/ag_mtrackw.h"
#include "runtime/agent/tracker/ag_watch_loop.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_fs.h"
#include "tests/agent/watch_fixture.h"
#include "tests/core/gm_param_test_util.h"
#include "tests/comm/comm_test_util.h"
#include "tests/support/child_process.h"

namespace {

using testsupport::Child;
using testsupport::kWatchNow;

// Builds a frame as the multi-tracker would send it: "FAKETRK 00001 1" has 15 characters, so its
// head is "$^$  15". The length is padded with blanks, not zeros. The width of four is a minimum,
// so the head stays seven bytes long only for payloads of up to 9999 bytes.
std::string worker_framed(const std::string& payload) {
    char head[16];
    std::snprintf(head, sizeof head, "$^$%4zu", payload.size());
    return head + payload;
}

// One frame from a worker: the payload, or "" when the peer closed first.
std::string read_frame(int fd) {
    // Three marker bytes and four length digits, with no room for a NUL. The array must therefore
    // not be used as a C string.
    char head[7];
    std::size_t got = 0;
    while (got < sizeof head) {
        // A stream socket may hand over fewer bytes than asked for, so the loop goes on from the
        // bytes already there. A result of 0 means the peer closed and a negative one an error;
        // both give "".
        const ssize_t n = ::recv(fd, head + got, sizeof head - got, 0);
        if (n <= 0) return "";
        got += static_cast<std::size_t>(n);
    }
    // The four digits are copied into a string of their own to get a terminator. atoi skips the
    // padding blanks, so "   6" gives 6.
    const int length = std::atoi(std::string(head + 3, 4).c_str());
    std::string payload(static_cast<std::size_t>(length), '\0');
    got = 0;
    // A frame of length 0 never enters this loop and also returns "", so a caller cannot tell it
    // from a closed connection.
    while (got < payload.size()) {
        const ssize_t n = ::recv(fd, payload.data() + got, payload.size() - got, 0);
        if (n <= 0) return "";
        got += static_cast<std::size_t>(n);
    }
    return payload;
}

// Shared ground for the tests in this process: a temporary agent directory with LOCKS, the
// scripted module, and one event connection whose far end is peer_. Tests that run a pass or a
// receive period call connect_worker first, because both report AG_MTRACKW_GONE once the far end
// is closed.
class WorkerTest : public testsupport::WatchTest {
protected:
    // LOCKS has to exist before any lock is taken, as taking one without it fails with 2. The
    // STARTED and STOPPED texts are what the process tests look for in the daily log. The identity
    // is what a lock writes into its file, as "ATW001|4242".
    WorkerTest() {
        std::filesystem::create_directories(tap_.dir().path() + "/LOCKS");
        tables_.set("CONFIG", "CMLIST", "FAKETRK");
        tables_.set("MSGTBL", "0053", "STARTED %s %s %s %s%s");
        tables_.set("MSGTBL", "0043", "STARTFAILED %s %s %s %s %s %s");
        tables_.set("MSGTBL", "0020", "STOPPED %s %s %s %s");
        AG_MTRACKW_set_identity("ATW001", "4242");
    }
    ~WorkerTest() override {
        // The worker's end is closed first, then the test's. peer_ is -1 when a test never
        // connected or has closed its end itself, so no descriptor is closed twice.
        OS_EVENT_close_connection(AG_MTRACKW_connection());
        if (peer_ >= 0) ::close(peer_);
    }

    // Sets the status file's modification time to the fake clock's now minus age seconds.
    void age(const std::string& folder, const std::string& orderno, int seconds) {
        // Access and modification time are set alike, in whole seconds. A failing ASSERT here
        // leaves only this helper; the calling test runs on with the failure recorded.
        const std::string path = tap_.dir().path() + "/" + folder + "/" + file_name(orderno);
        timeval times[2] = {{kWatchNow - seconds, 0}, {kWatchNow - seconds, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    // A job's lock is named after its status file with ".lock" added, so the lock of one job never
    // stands in the way of another.
    std::string lock_path(const std::string& orderno) const {
        return tap_.dir().path() + "/LOCKS/" + file_name(orderno) + ".lock";
    }
    // The worker's event connection to a plain listener of the test; the test keeps its end.
    void connect_worker() {
        // The listener is needed only until the one connection is accepted, so it is local and
        // peer_ alone outlives the call. Opening and accepting can follow each other in one thread
        // because the kernel completes a connect from the listen queue before accept is called.
        commtest::Listener listener;
        tables_.set("CONFIG", "TRACKER_EVENT_PORT", listener.port_text());
        ASSERT_EQ(OS_EVENT_open_connection(AG_MTRACKW_connection()), 1);
        peer_ = listener.accept_one();
        ASSERT_GE(peer_, 0);
        OS_EVENT_use_connection_socket(AG_MTRACKW_connection());
    }
    // Picks the module calls that start with "TRACK " and cuts off those six characters, so "TRACK
    // 00001" gives "00001". The order of the calls is kept, which lets a test compare the order in
    // which a pass took its jobs.
    std::vector<std::string> tracked() const {
        std::vector<std::string> out;
        for (const std::string& c : module_.calls()) {
            if (c.rfind("TRACK ", 0) == 0) out.push_back(c.substr(6));
        }
        return out;
    }

    int peer_ = -1;
};

// ---- Worker info ----------------------------------------------------------------------------

struct InfoCase {
    const char* label;
    const char* text;
    // 1 when the text splits into a name and a pid, 2 when it is refused.
    int rc;
    const char* name;
    const char* pid;
};

class WorkerInfo : public WorkerTest, public ::testing::WithParamInterface<InfoCase> {};

TEST_P(WorkerInfo, SplitsIntoNameAndPidOrRefuses) {
    char name[AG_MTRACKW_NAME_SIZE] = "";
    char pid[AG_MTRACKW_PID_SIZE] = "";
    EXPECT_EQ(AG_MTRACKW_parse_worker_info(GetParam().text, name, pid), GetParam().rc);
    // After a refusal the two buffers are not looked at, so the "" entries in the refused cases
    // state no expectation.
    if (GetParam().rc == 1) {
        EXPECT_STREQ(name, GetParam().name);
        EXPECT_STREQ(pid, GetParam().pid);
    }
}

// Only exactly two entries are accepted. No bar, a second bar, nothing after the bar and an empty
// text are each refused with 2, while blanks around the name are dropped: " ATW002 |77" gives
// "ATW002".
INSTANTIATE_TEST_SUITE_P(Cases, WorkerInfo,
                         ::testing::Values(InfoCase{"Plain", "ATW001|123", 1, "ATW001", "123"},
                                           InfoCase{"NameTrimmed", " ATW002 |77", 1, "ATW002", "77"},
                                           InfoCase{"NoBar", "ATW001", 2, "", ""},
                                           InfoCase{"ThreeEntries", "ATW001|1|2", 2, "", ""},
                                           InfoCase{"NoPid", "ATW001|", 2, "", ""},
                                           InfoCase{"Empty", "", 2, "", ""}),
                         [](const auto& info) { return info.param.label; });

// ---- Locks ------------------------------------------------------------------------------------

TEST_F(WorkerTest, AHeldLockKeepsEveryOtherOpenOutUntilItIsReleasedAndDeleted) {
    const std::string name = file_name("00001");
    // The file exists before anyone holds it, which shows that a lock file's mere presence does
    // not lock the job. Its 29 characters are longer than the info, so a write that cut the file
    // would show in the size.
    tap_.dir().write("LOCKS/" + name + ".lock", "A much longer earlier content");
    fd_reg* first = nullptr;
    ASSERT_EQ(AG_MTRACKW_ecf_lock(name.c_str(), &first), 1);
    // The info and its NUL at the start; the earlier content after them stays.
    const std::string content = tap_.dir().read("LOCKS/" + name + ".lock");
    // "ATW001|4242" fills bytes 0 to 10 and its NUL is byte 11. The 17 bytes behind it are left
    // from the earlier content, so a reader of a lock file has to stop at the NUL.
    EXPECT_EQ(content.substr(0, 11), std::string("ATW001|4242") );
    EXPECT_EQ(content[11], '\0');
    EXPECT_EQ(content.size(), std::string("A much longer earlier content").size());

    fd_reg* second = nullptr;
    // Both attempts come from this one process, so the lock must also hold between two opens of
    // the same process. POSIX record locks, which belong to the process, would let the second one
    // through.
    EXPECT_EQ(AG_MTRACKW_ecf_lock(name.c_str(), &second), AG_MTRACKW_LOCKED);
    EXPECT_EQ(second, nullptr);

    EXPECT_EQ(AG_MTRACKW_ecf_unlock(name.c_str(), &first), 1);
    EXPECT_EQ(first, nullptr);
    EXPECT_FALSE(tap_.dir().exists("LOCKS/" + name + ".lock"));
    EXPECT_EQ(AG_MTRACKW_ecf_unlock(name.c_str(), &first), 1);   // nothing held: nothing to do

    // The release deleted the file, so this lock has to create it anew, and the handle left null
    // by the refusal can be used again.
    ASSERT_EQ(AG_MTRACKW_ecf_lock(name.c_str(), &second), 1);
    EXPECT_EQ(AG_MTRACKW_ecf_unlock(name.c_str(), &second), 1);
}

// One worker's release falls between another's open and lock of the same lock file: the second
// must not end up holding a file that a third can then create anew beside it.
fd_reg* g_first_holder = nullptr;
std::string g_race_job;
// The hook is a plain function pointer, so the job name and the first holder's handle reach it
// through the two globals above. It removes itself before releasing, so that it runs once even if
// the interrupted lock call goes back and tries again.
void release_first_holder(const char*) {
    AG_MTRACKW_set_lock_hook(nullptr);
    AG_MTRACKW_ecf_unlock(g_race_job.c_str(), &g_first_holder);
}

// The second call opens the lock file, then the hook releases and deletes that same file, and only
// then does the second call lock it. If it settled for the deleted file, the third call would find
// no file, create one and lock it too, and two workers would hold one job. Hence the second must
// get 1, the third AG_MTRACKW_LOCKED, and the file must exist under its name.
TEST_F(WorkerTest, AReleaseBetweenAnotherWorkersOpenAndLockLeavesOneHolder) {
    g_race_job = file_name("00001");
    ASSERT_EQ(AG_MTRACKW_ecf_lock(g_race_job.c_str(), &g_first_holder), 1);
    AG_MTRACKW_set_lock_hook(release_first_holder);
    fd_reg* second = nullptr;
    EXPECT_EQ(AG_MTRACKW_ecf_lock(g_race_job.c_str(), &second), 1);
    // Clears the hook also for the case that it never ran, so that it cannot fire in a later test.
    // The null handle checked next proves that it did run.
    AG_MTRACKW_set_lock_hook(nullptr);
    EXPECT_EQ(g_first_holder, nullptr);
    fd_reg* third = nullptr;
    EXPECT_EQ(AG_MTRACKW_ecf_lock(g_race_job.c_str(), &third), AG_MTRACKW_LOCKED);
    EXPECT_TRUE(std::filesystem::exists(lock_path("00001")));
    // Does nothing when the third lock was refused as expected, since its handle is then null. If
    // it was granted after all, this releases it.
    AG_MTRACKW_ecf_unlock(g_race_job.c_str(), &third);
    EXPECT_EQ(AG_MTRACKW_ecf_unlock(g_race_job.c_str(), &second), 1);
}

// A directory that is missing gives 2 and not AG_MTRACKW_LOCKED, so a caller can tell a broken
// setup from a job that is in use.
TEST_F(WorkerTest, WithoutTheLocksDirectoryALockFails) {
    std::filesystem::remove_all(tap_.dir().path() + "/LOCKS");
    fd_reg* lock = nullptr;
    EXPECT_EQ(AG_MTRACKW_ecf_lock(file_name("00001").c_str(), &lock), 2);
    EXPECT_EQ(lock, nullptr);
}

struct ReadCase {
    const char* label;
    const char* folder;     // where the status file is ("" none)
    int age;                // seconds since its last change
    const char* skip_key;   // MULTITRACK_SKIP_INTERVAL ("" missing)
    int check_skip;
    bool held;              // another worker holds the job
    int rc;
};

// Runs the lock-and-read step against each reason to leave a job alone. Any result other than 1
// must leave the caller's handle null, so that the caller has a lock to give back only after
// success.
class LockAndRead : public WorkerTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(LockAndRead, SkipsRecentMissingAndHeldJobs) {
    const ReadCase& c = GetParam();
    if (c.skip_key[0] != '\0') tables_.set("CONFIG", "MULTITRACK_SKIP_INTERVAL", c.skip_key);
    if (c.folder[0] != '\0') {
        job("00001");
        // The job is written under STATUS first and then moved, so the BACKUP case reads the same
        // content from the other folder.
        if (std::string(c.folder) == "BACKUP") {
            std::filesystem::create_directories(tap_.dir().path() + "/BACKUP");
            std::filesystem::rename(tap_.dir().path() + "/STATUS/" + file_name("00001"),
                                    tap_.dir().path() + "/BACKUP/" + file_name("00001"));
        }
        // Set last, on the path the file has after the move, so that neither writing nor moving
        // the file can disturb the age the case asks for.
        age(c.folder, "00001", c.age);
    }
    const std::string name = file_name("00001");
    fd_reg* other = nullptr;
    if (c.held) {
        // The other worker is played by a second handle in this process, which is enough because
        // the lock keeps out every other open.
        ASSERT_EQ(AG_MTRACKW_ecf_lock(name.c_str(), &other), 1);
    }

    ULVLIST_handle_typ params{};
    fd_reg* lock = nullptr;
    EXPECT_EQ(ag_mtrackw_ecf_lock_and_read(name.c_str(), &params, &lock, c.check_skip), c.rc);
    if (c.rc == 1) {
        char orderno[32] = "";
        EXPECT_EQ(GM_PARAM_list_get(&params, "ORDERNO", orderno, sizeof orderno), 1);
        EXPECT_STREQ(orderno, "00001");
        // On success the job stays locked and the caller owns both the list and the lock. The list
        // is cleared first and the lock given back last.
        EXPECT_TRUE(tap_.dir().exists("LOCKS/" + name + ".lock"));
        GM_PARAM_list_clear(&params);
        EXPECT_EQ(AG_MTRACKW_ecf_unlock(name.c_str(), &lock), 1);
    } else {
        EXPECT_EQ(lock, nullptr);
    }
    // In cases where no other worker holds the job the handle is null and the call does nothing.
    AG_MTRACKW_ecf_unlock(name.c_str(), &other);
}

// The interval is 15 seconds when the key is missing or "0": an age of 14 is still recent and 16
// is not. With "5" an age of 6 is old enough. A check_skip of 0, as for an event, turns the age
// test off. The held job is 100 seconds old, so its refusal can come only from the lock and not
// from its age.
INSTANTIATE_TEST_SUITE_P(
    Cases, LockAndRead,
    ::testing::Values(ReadCase{"RecentJobSkipped", "STATUS", 10, "", 1, false, AG_MTRACKW_RECENT},
                      ReadCase{"RecentJobOfAnEvent", "STATUS", 10, "", 0, false, 1},
                      ReadCase{"OlderThanTheInterval", "STATUS", 16, "", 1, false, 1},
                      ReadCase{"ZeroIntervalMeansFifteen", "STATUS", 14, "0", 1, false, AG_MTRACKW_RECENT},
                      ReadCase{"ShortInterval", "STATUS", 6, "5", 1, false, 1},
                      ReadCase{"BackupIsNeverSkipped", "BACKUP", 1, "", 1, false, 1},
                      ReadCase{"NowhereToBeFound", "", 0, "", 1, false, AG_MTRACKW_NOT_FOUND},
                      ReadCase{"HeldByAnotherWorker", "STATUS", 100, "", 1, true, AG_MTRACKW_LOCKED}),
    [](const auto& info) { return info.param.label; });

// A worker reads a job's status file on every event for it: the copy it keeps of the parse must
// give way to any change made by another handle, another process or a replacing rename, also one
// made between its read and its own date update, and survive only its own date update.
enum class Change { None, InPlaceByAnotherProcess, ReplacedByRename };
struct KeptCase {
    const char* label;
    Change before_touch;   // made after the first read, before the worker's own date update
    bool touch;            // the worker updates the file's dates, as a pass over an executing job does
    Change after_touch;
};

// Reads one job repeatedly, as a worker does across events, and changes its file between the
// reads. current_ holds the job name now in the file: change() searches for it, and the test
// expects it from the next read.
class KeptCopy : public WorkerTest, public ::testing::WithParamInterface<KeptCase> {
protected:
    std::string read_jobname() {
        const std::string name = file_name("00001");
        ULVLIST_handle_typ params{};
        fd_reg* lock = nullptr;
        // check_skip is 0 because the file is dated to the fake clock's now and would otherwise be
        // passed over as recent.
        EXPECT_EQ(ag_mtrackw_ecf_lock_and_read(name.c_str(), &params, &lock, 0), 1);
        char value[32] = "";
        GM_PARAM_list_get(&params, "JOBNAME", value, sizeof value);
        // Even a list the worker changed must not be what a later read of the file gives.
        GM_PARAM_list_set(&params, "JOBNAME", "CHANGED-BY-THE-WORKER");
        // The list is handed back with the release call instead of being cleared, and before the
        // lock is given up. The null head shows that nothing is left in it for the caller to free.
        AG_watch_kept_release(&params);
        EXPECT_EQ(params.head, nullptr);
        EXPECT_EQ(AG_MTRACKW_ecf_unlock(name.c_str(), &lock), 1);
        return value;
    }
    // The same bytes but the job name, so that the size stays what it was.
    void change(Change how, const char* jobname) {
        const std::string path = tap_.dir().path() + "/STATUS/" + file_name("00001");
        std::string text = tap_.dir().read("STATUS/" + file_name("00001"));
        // The old name has to be found, otherwise the replacement would have nothing to act on. It
        // is eight characters long like JOBMID02 and JOBEND03, so a changed file can never be
        // recognized by its size.
        const std::size_t at = text.find(current_);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, current_.size(), jobname);
        current_ = jobname;
        if (how == Change::InPlaceByAnotherProcess) {
            // A real second process does the write, so nothing in this process can learn of it
            // except from the file. "r+" writes over the existing file without emptying it, so it
            // also stays the same file on disk. The child leaves through _exit so that it does not
            // run the test program's own exit handling.
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                FILE* f = std::fopen(path.c_str(), "r+");
                const bool ok = f != nullptr && std::fwrite(text.data(), 1, text.size(), f) == text.size();
                if (f != nullptr) std::fclose(f);
                ::_exit(ok ? 0 : 1);
            }
            int status = 0;
            // Waiting for the child makes sure that the change is complete before the test goes on
            // to the next read or date update.
            ASSERT_EQ(::waitpid(pid, &status, 0), pid);
            ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        } else if (how == Change::ReplacedByRename) {
            // Even the times of the file it replaces.
            struct stat was {};
            ASSERT_EQ(::stat(path.c_str(), &was), 0);
            tap_.dir().write("TEMP/" + file_name("00001"), text);
            const std::string staged = tap_.dir().path() + "/TEMP/" + file_name("00001");
            // With the times copied to the nanosecond and the size unchanged, neither tells the
            // new file from the old one. What still differs is the file itself: both exist side by
            // side until the rename, so they cannot share an inode.
            const timespec times[2] = {was.st_atim, was.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, staged.c_str(), times, 0), 0);
            std::filesystem::rename(staged, path);
        }
    }
    std::string current_ = "JOBKEPT1";
};

// Two reads come before the changes, so that the second can be served from the kept copy, and two
// after them, so that a copy kept anew is checked as well. Without a change, current_ is still
// "JOBKEPT1".
TEST_P(KeptCopy, EveryChangeButTheWorkersOwnDateUpdateIsSeen) {
    const KeptCase& c = GetParam();
    job("00001", {{"JOBNAME", "JOBKEPT1"}});
    // The file carries the time the worker's own date update sets, so that an update after
    // another's change would leave the file with the identity it had when read.
    age("STATUS", "00001", 0);
    EXPECT_EQ(read_jobname(), "JOBKEPT1");
    EXPECT_EQ(read_jobname(), "JOBKEPT1");
    if (c.before_touch != Change::None) change(c.before_touch, "JOBMID02");
    if (c.touch) {
        // Must return 1 also when another process has changed the file since it was read. Noticing
        // that change is left to the reads below.
        EXPECT_EQ(AG_watch_kept_update_dates(("STATUS\\" + file_name("00001")).c_str()), 1);
    }
    if (c.after_touch != Change::None) change(c.after_touch, "JOBEND03");
    EXPECT_EQ(read_jobname(), current_);
    EXPECT_EQ(read_jobname(), current_);
}

// The list a read lends the worker comes back with whatever the worker did to it undone: the next
// read gives the file's entries in the file's order, as a fresh parse does.
TEST_F(WorkerTest, AListTheWorkerChangedComesBackAsTheFileHoldsIt) {
    using Change = void (*)(ULVLIST_handle_typ*);
    // Each entry harms the lent list in another way: a value that fits the old length, one of 300
    // characters that does not, a shorter one, a new key, a missing key and no entries at all. The
    // last one initializes the list again, so that the release gets a valid but empty list.
    const std::pair<const char*, Change> cases[] = {
        {"untouched", [](ULVLIST_handle_typ*) {}},
        {"same length", [](ULVLIST_handle_typ* l) { GM_PARAM_list_set(l, "JOBNAME", "JOBKEPT9"); }},
        {"longer", [](ULVLIST_handle_typ* l) { GM_PARAM_list_set(l, "JOBNAME", std::string(300, 'L').c_str()); }},
        {"shorter", [](ULVLIST_handle_typ* l) { GM_PARAM_list_set(l, "OWNER", "x"); }},
        {"added", [](ULVLIST_handle_typ* l) { GM_PARAM_list_set(l, "CM_STATUS", "ADDED"); }},
        {"removed", [](ULVLIST_handle_typ* l) { GM_PARAM_list_delete(l, "JOBNAME"); }},
        {"emptied", [](ULVLIST_handle_typ* l) { GM_PARAM_list_clear(l); ULVLIST_init(l); }},
    };
    job("00001", {{"JOBNAME", "JOBKEPT1"}, {"OWNER", "someone"}});
    age("STATUS", "00001", 0);
    const std::string name = file_name("00001");
    const std::string path = "STATUS\\" + name;
    ULVLIST_handle_typ fresh{};
    // The expected entries come from the ordinary file loader and not from the lending read, so a
    // fault of the kept copy cannot slip into the expectation.
    ASSERT_EQ(GM_PARAM_load_file_option1(&fresh, path.c_str(), 0), 1);
    const auto want = paramtest::entries(fresh);
    GM_PARAM_list_clear(&fresh);
    // Damage done by a change shows only at the next read. Round 1 checks what round 0 left
    // behind, and round 0 of the following case checks the round 1 before it, so a failure
    // labelled "longer round 0" can stem from "same length".
    for (const auto& [label, change] : cases) {
        for (int round = 0; round < 2; ++round) {   // a parse lent, then the kept copy lent
            ULVLIST_handle_typ params{};
            fd_reg* lock = nullptr;
            ASSERT_EQ(ag_mtrackw_ecf_lock_and_read(name.c_str(), &params, &lock, 0), 1) << label;
            EXPECT_EQ(paramtest::entries(params), want) << label << " round " << round;
            change(&params);
            AG_watch_kept_release(&params);
            EXPECT_EQ(AG_MTRACKW_ecf_unlock(name.c_str(), &lock), 1);
        }
    }
}

// RewrittenThenOwnDateUpdate is the hardest case. The rewrite keeps size and inode and moves only
// the modification time, which the worker's own update then sets back to the value it had at the
// read. Afterwards size, inode and modification time all look untouched, so the change has to be
// noticed no later than during the update.
INSTANTIATE_TEST_SUITE_P(
    Cases, KeptCopy,
    ::testing::Values(KeptCase{"Unchanged", Change::None, false, Change::None},
                      KeptCase{"OwnDateUpdateOnly", Change::None, true, Change::None},
                      KeptCase{"RewrittenByAnotherProcess", Change::InPlaceByAnotherProcess, false, Change::None},
                      KeptCase{"ReplacedByRename", Change::ReplacedByRename, false, Change::None},
                      KeptCase{"RewrittenThenOwnDateUpdate", Change::InPlaceByAnotherProcess, true, Change::None},
                      KeptCase{"RenamedThenOwnDateUpdate", Change::ReplacedByRename, true, Change::None},
                      KeptCase{"OwnDateUpdateThenRewritten", Change::None, true, Change::InPlaceByAnotherProcess},
                      KeptCase{"OwnDateUpdateThenRenamed", Change::None, true, Change::ReplacedByRename}),
    [](const auto& info) { return info.param.label; });

// ---- Passes -----------------------------------------------------------------------------------

TEST_F(WorkerTest, APassTracksTheLongestWaitingFirstAndStaleLocksLast) {
    module_.answer(nullptr, testsupport::track_answer("4"));
    // The ages are given out of order, so that neither the job numbers nor the order of creation
    // gives the expected result. By waiting time it is 500, 300 and 200 seconds, then job 00001
    // with 100 seconds and the leftover lock.
    for (const auto& [orderno, seconds] : {std::pair{"00001", 100}, {"00002", 300}, {"00003", 200}, {"00004", 500}}) {
        job(orderno);
        age("STATUS", orderno, seconds);
    }
    job("00005");
    age("STATUS", "00005", 5);   // changed a moment ago: skipped
    // A worker that died left its lock behind: nobody holds it, so the pass takes it over.
    tap_.dir().write("LOCKS/" + file_name("00001") + ".lock", std::string("ATW009|99999\0", 13));
    // The pass needs a live connection: with a closed one it returns AG_MTRACKW_GONE and tracks
    // nothing.
    connect_worker();

    EXPECT_EQ(ag_mtrackw_file_loop(&handle_, &session_), 1);
    EXPECT_EQ(tracked(), (std::vector<std::string>{"00004", "00002", "00003", "00001"}));
    // Every tracked job's lock file is gone after the pass, including the one taken over from the
    // dead worker.
    for (const char* orderno : {"00001", "00002", "00003", "00004"})
        EXPECT_FALSE(std::filesystem::exists(lock_path(orderno))) << orderno;
}

// The job is 100 seconds old and free, so it would be tracked. That nothing is tracked shows that
// the connection is looked at before the first job.
TEST_F(WorkerTest, APassEndsAtOnceWhenTheMultiTrackerIsGone) {
    job("00001");
    age("STATUS", "00001", 100);
    connect_worker();
    ::close(peer_);
    // Keeps the destructor from closing this number again, when it might already belong to another
    // descriptor.
    peer_ = -1;
    EXPECT_EQ(ag_mtrackw_file_loop(&handle_, &session_), AG_MTRACKW_GONE);
    EXPECT_TRUE(tracked().empty());
}

TEST_F(WorkerTest, TrackListsMakesTheNextPassPrintBothLists) {
    job("00001");
    age("STATUS", "00001", 100);
    job("00002");
    age("STATUS", "00002", 100);
    fd_reg* other = nullptr;
    // With 00002 held here and 00001 free, each of the two lists gets one job, and both lists
    // start counting at 1.
    ASSERT_EQ(AG_MTRACKW_ecf_lock(file_name("00002").c_str(), &other), 1);
    connect_worker();
    commtest::send_text(peer_, worker_framed("*INT TRACK_LISTS"));
    EXPECT_EQ(AG_MTRACKW_receive_event("1", "1", &handle_, &session_), AG_WATCH_EVENT_DONE);
    // The lists were asked for by an event, so they have to be printed even with the debug level
    // at 0.
    OS_DIAG_set_debug_level(0);
    EXPECT_EQ(ag_mtrackw_file_loop(&handle_, &session_), 1);
    EXPECT_TRUE(tap_.contains(">>> Start of print - Jobs that can be tracked"));
    EXPECT_TRUE(tap_.contains("1. '20231114"));
    EXPECT_TRUE(tap_.contains(">>> Start of print - Jobs that are currently locked"));
    EXPECT_TRUE(tap_.contains("1. '" + file_name("00002") + "'"));
    AG_MTRACKW_ecf_unlock(file_name("00002").c_str(), &other);
}

// ---- Receive periods --------------------------------------------------------------------------

TEST_F(WorkerTest, AnEventTracksAJobThatAPassSkipsAsRecent) {
    job("00001");
    age("STATUS", "00001", 10);
    connect_worker();
    EXPECT_EQ(ag_mtrackw_file_loop(&handle_, &session_), 1);
    EXPECT_TRUE(tracked().empty());

    // The payload names the module, the order number and the run number, separated by blanks.
    commtest::send_text(peer_, worker_framed("FAKETRK 00001 1"));
    EXPECT_EQ(AG_MTRACKW_receive_event("1", "1", &handle_, &session_), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(tracked(), std::vector<std::string>{"00001"});
    EXPECT_NE(daily().find("EVENT JOB00001 00001"), std::string::npos);
    // An event takes the same job lock as a pass does, and has to give it back when it is done.
    EXPECT_FALSE(std::filesystem::exists(lock_path("00001")));
}

TEST_F(WorkerTest, AnEventForAJobStillAtSubmitGivesUpAfterTenTries) {
    job("00001", {{"JOBSTATUS", "2"}});
    connect_worker();
    commtest::send_text(peer_, worker_framed("FAKETRK 00001 1"));
    EXPECT_EQ(AG_MTRACKW_receive_event("1", "1", &handle_, &session_), AG_WATCH_EVENT_DONE);
    EXPECT_TRUE(tracked().empty());
    // Ten tries have nine gaps between them, which fits 9 waits of 1000 ms with none after the
    // last try. The time passes on the fake clock, so the test itself does not wait.
    EXPECT_EQ(clock_->slept_ms(), 9000);
    EXPECT_TRUE(tap_.contains("AG_MTRACKW_receive_event: Failed to process event for orderno 00001 runno 1"));
    // Giving up must release the job too, or no worker could track it later.
    EXPECT_FALSE(std::filesystem::exists(lock_path("00001")));
}

// Whether an event's job is still at its submission is what a lookup of JOBSTATUS gives (the key,
// else the file's DEFAULT) starting with '2'; a file with neither counts as submitted.
struct SubmitCase {
    const char* label;
    // Keys written into the status file over the fixture's own. "-" has to stand for leaving the
    // key out, since a JOBSTATUS found in the file would keep the lookup from ever reaching
    // DEFAULT.
    testsupport::Keys keys;
    bool waits;
};

class SubmitStatus : public WorkerTest, public ::testing::WithParamInterface<SubmitCase> {};

TEST_P(SubmitStatus, OnlyAJobWhoseStatusLooksUpAsSubmittedIsWaitedFor) {
    job("00001", GetParam().keys);
    connect_worker();
    commtest::send_text(peer_, worker_framed("FAKETRK 00001 1"));
    EXPECT_EQ(AG_MTRACKW_receive_event("1", "1", &handle_, &session_), AG_WATCH_EVENT_DONE);
    // The sleep, the two messages and the missing track are all signs of the same decision, so
    // they are tied to the one flag: 9000 ms and both messages when the job counts as submitted,
    // none of them otherwise.
    EXPECT_EQ(clock_->slept_ms(), GetParam().waits ? 9000 : 0);
    EXPECT_EQ(tap_.contains("is still in status SUBMITTED"), GetParam().waits);
    EXPECT_EQ(tap_.contains("Failed to process event for orderno 00001 runno 1"), GetParam().waits);
    if (GetParam().waits) {
        EXPECT_TRUE(tracked().empty());
    }
    EXPECT_FALSE(std::filesystem::exists(lock_path("00001")));
}

// Only the first character decides, so "20" counts as submitted like "2". An empty JOBSTATUS is a
// value that was found and does not start with '2', so the event goes ahead. Keys that merely
// resemble the name, JOBSTATUSX and JOB, must not be matched, which leaves the last case with
// neither key.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubmitStatus,
    ::testing::Values(SubmitCase{"Executing", {{"JOBSTATUS", "4"}}, false},
                      SubmitCase{"SubmittedWithMore", {{"JOBSTATUS", "20"}}, true},
                      SubmitCase{"Empty", {{"JOBSTATUS", ""}}, false},
                      SubmitCase{"KeyBeforeDefault", {{"JOBSTATUS", "4"}, {"DEFAULT", "2"}}, false},
                      SubmitCase{"DefaultSubmitted", {{"JOBSTATUS", "-"}, {"DEFAULT", "2"}}, true},
                      SubmitCase{"DefaultExecuting", {{"JOBSTATUS", "-"}, {"DEFAULT", "4"}}, false},
                      SubmitCase{"OnlyLookAlikes", {{"JOBSTATUS", "-"}, {"JOBSTATUSX", "4"}, {"JOB", "4"}}, true}),
    [](const auto& info) { return info.param.label; });

// Unlike a job still at its submission, a held job is not tried again: nothing is slept, and the
// event still counts as done.
TEST_F(WorkerTest, AnEventForAJobAnotherWorkerHoldsIsIgnored) {
    job("00001");
    fd_reg* other = nullptr;
    ASSERT_EQ(AG_MTRACKW_ecf_lock(file_name("00001").c_str(), &other), 1);
    connect_worker();
    commtest::send_text(peer_, worker_framed("FAKETRK 00001 1"));
    EXPECT_EQ(AG_MTRACKW_receive_event("1", "1", &handle_, &session_), AG_WATCH_EVENT_DONE);
    EXPECT_TRUE(tracked().empty());
    EXPECT_EQ(clock_->slept_ms(), 0);
    AG_MTRACKW_ecf_unlock(file_name("00001").c_str(), &other);
}

// After "*INT " the bars stand where the module expects blanks: "FAKETRK|00001|1" reaches FAKETRK
// as "00001 1 ", and the job it names is then tracked.
TEST_F(WorkerTest, AnInternalEventReachesItsModuleWithBlanksForBars) {
    job("00001");
    connect_worker();
    commtest::send_text(peer_, worker_framed("*INT FAKETRK|00001|1"));
    EXPECT_EQ(AG_MTRACKW_receive_event("1", "1", &handle_, &session_), AG_WATCH_EVENT_DONE);
    EXPECT_EQ(module_.count("PARSE 00001 1 "), 1);
    EXPECT_EQ(tracked(), std::vector<std::string>{"00001"});
}

TEST_F(WorkerTest, AClosedConnectionEndsThePeriodWithFortyNine) {
    connect_worker();
    ::close(peer_);
    peer_ = -1;
    // Both the pass and the receive period report a lost multi-tracker with this same value.
    EXPECT_EQ(AG_MTRACKW_receive_event("5", "1", &handle_, &session_), AG_MTRACKW_GONE);
}

// ---- The worker program -------------------------------------------------------------------------

struct StartCase {
    const char* label;
    std::vector<std::string> args;
    bool locks;
    const char* reason;
};

// Runs the worker's main loop in a child, with the command line of the real program. Its return
// value is read as the child's exit code, and the reason for ending is looked up in the daily log.
class WorkerStart : public WorkerTest, public ::testing::WithParamInterface<StartCase> {};

TEST_P(WorkerStart, AStartWithoutNameOrLocksEndsWithOne) {
    const StartCase& c = GetParam();
    if (!c.locks) std::filesystem::remove_all(tap_.dir().path() + "/LOCKS");
    ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", ("s" + std::to_string(::getpid())).c_str(), 1);
    tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
    Child child([&c](Child&) {
        // A copy, because argv needs writable characters while the case is const. It is declared
        // in the lambda, so the pointers stay valid for as long as the loop runs.
        std::vector<std::string> args = c.args;
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        // The closing null is what a real argv has. It is not part of the count, which is taken
        // from args.
        argv.push_back(nullptr);
        return AG_MTRACKW_loop(static_cast<int>(args.size()), argv.data());
    });
    EXPECT_EQ(child.wait(), 1);
    EXPECT_NE(daily().find(c.reason), std::string::npos) << daily();
    ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
}

// The first two cases fail on the command line although LOCKS exists. The third has a complete
// command line, so only the missing directory can end it.
INSTANTIATE_TEST_SUITE_P(
    Cases, WorkerStart,
    ::testing::Values(StartCase{"NoOption", {"p_qrnatw", "inst"}, true, "keyword ATW_NAME is missing"},
                      StartCase{"NoValue", {"p_qrnatw", "inst", "-ATW_NAME"}, true,
                                "No value found for parameter ATW_NAME"},
                      StartCase{"NoLocks", {"p_qrnatw", "inst", "-ATW_NAME", "ATW000"}, false,
                                "Directory .\\LOCKS not found"}),
    [](const auto& info) { return info.param.label; });

// Real worker programs on one STATUS directory. The programs run on the real clock: the test
// waits for their passes (bounded), the status files are an hour old so every pass tracks them.
class WorkerProcesses : public WorkerTest {
protected:
    WorkerProcesses() {
        // The process id keeps the instance names of test programs running side by side apart.
        inst_ = "w" + std::to_string(::getpid());
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", inst_.c_str(), 1);
        // One record file for all workers: each track appends a line with its process, so the test
        // can lay the tracks of different processes next to each other.
        record_ = tap_.dir().path() + "/tracks.txt";
        // Every TRACK of a worker takes 3 ms and is written down with its process and times.
        script_ = std::make_unique<testsupport::ScriptFile>(
            tap_.dir().path() + "/tracks.script",
            module_.script_text() + "on JOB.ACTION TRACK\nsleep 3\nappend " + record_ +
                " TRACK {ORDERNO} {@pid} {@start} {@end}\n");
        tables_.set("CONFIG", "AGENT_DIR", tap_.dir().path());
        tables_.set("CONFIG", "WATCHDOG_ENABLED", "N");
        // One second each, so that passes follow quickly on the real clock. The skip interval of 1
        // lets a job become due again after about a second instead of the default 15.
        tables_.set("CONFIG", "EVENT_TIMEOUT", "1");
        tables_.set("CONFIG", "RETRY_TIMEOUT", "1");
        tables_.set("CONFIG", "MULTITRACK_SKIP_INTERVAL", "1");
        tables_.set("CONFIG", "TRACKER_EVENT_PORT", listener_.port_text());
        // The program has to be in place under this name before start() is called, since the start
        // call is given only the worker's name and no path.
        const std::filesystem::path exe = std::filesystem::path(tap_.dir().path()) / "EXE" / "P_QRNATW.EXE";
        std::filesystem::create_directories(exe.parent_path());
        std::filesystem::copy_file(P_QRNATW_PATH, exe, std::filesystem::copy_options::overwrite_existing);
    }
    ~WorkerProcesses() override {
        // The workers are stopped before their script is dropped and before the base class takes
        // down the rest, so none of them runs on without its files. The environment variable goes
        // last, so that later tests do not inherit it.
        stop_all();
        script_.reset();
        ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    }

    // Starts a worker and takes its connection and name.
    void start(const std::string& name) {
        char pid[OS_PROC_PID_SIZE] = "";
        ASSERT_EQ(OS_PROC_start_tracker_worker(name.c_str(), pid), 1);
        // Noted before the connection is checked, so that stop_all also ends a worker that started
        // but never connected.
        pids_.push_back(std::atoi(pid));
        const int fd = listener_.accept_one();
        ASSERT_GE(fd, 0);
        // The first frame a worker sends is its own name. As workers are started one after the
        // other, this ties the accepted connection to the worker just started.
        EXPECT_EQ(read_frame(fd), name);
        connections_.push_back(fd);
    }
    // Closes every connection: the workers stop; waits (bounded) for their ends.
    void stop_all() {
        for (int fd : connections_) ::close(fd);
        connections_.clear();
        // A child that has ended still answers signal 0 until it is reaped, so each round tries to
        // reap it before looking again. 1500 rounds of 20 ms allow 30 seconds for each worker
        // before it is killed.
        for (int pid : pids_) {
            // Bounded, and generous: a sanitized worker under a loaded machine ends slowly.
            for (int i = 0; i < 1500 && ::kill(pid, 0) == 0; ++i) {
                ::waitpid(pid, nullptr, WNOHANG);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
            if (::kill(pid, 0) == 0) ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
        // Leaves nothing to do for the destructor's call when a test has already stopped its
        // workers.
        pids_.clear();
    }
    // One line of the record file, in the order the script writes it. The times are only compared
    // with each other, so their unit does not matter here.
    struct Track {
        std::string orderno;
        int pid;
        long long start;
        long long end;
    };
    // Reads the whole file anew on each call. Before the first track there may be no file, which
    // gives an empty list and not an error.
    std::vector<Track> tracks() const {
        std::vector<Track> out;
        std::ifstream in(record_);
        std::string word;
        Track t;
        while (in >> word >> t.orderno >> t.pid >> t.start >> t.end) out.push_back(t);
        return out;
    }
    // Waits (at most a minute) for n tracks made by at least the given number of workers: a
    // worker that starts late on a busy machine still gets its share before the end.
    void wait_for_tracks(std::size_t n, std::size_t by_workers = 1) const {
        const auto done = [&] {
            const std::vector<Track> all = tracks();
            std::set<int> workers;
            for (const Track& t : all) workers.insert(t.pid);
            return all.size() >= n && workers.size() >= by_workers;
        };
        // 3000 rounds of 20 ms make the minute. Running out of time is not reported, so the caller
        // has to check the tracks itself afterwards.
        for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }

    // Open for the whole test, unlike the listener in connect_worker, because several workers
    // connect to it in turn.
    commtest::Listener listener_;
    std::string inst_;
    std::string record_;
    std::unique_ptr<testsupport::ScriptFile> script_;
    std::vector<int> pids_;
    std::vector<int> connections_;
};

TEST_F(WorkerProcesses, ThreeWorkersNeverTrackOneJobAtTheSameTime) {
    module_.answer(nullptr, testsupport::track_answer("4"));
    std::vector<std::string> ordernos;
    for (int i = 1; i <= 30; ++i) {
        char o[8];
        std::snprintf(o, sizeof o, "%05d", i);
        ordernos.emplace_back(o);
        job(o);
        const std::string path = tap_.dir().path() + "/STATUS/" + file_name(o);
        // Taken from the real clock, as the worker programs do not see the test's fake one; age()
        // would date the files by kWatchNow.
        const std::int64_t hour_ago = ::time(nullptr) - 3600;
        timeval times[2] = {{hour_ago, 0}, {hour_ago, 0}};
        ASSERT_EQ(::utimes(path.c_str(), times), 0);
    }
    for (const char* name : {"ATW000", "ATW001", "ATW002"}) start(name);
    // 150 tracks of 30 jobs are five for each job on average, which gives the three workers many
    // occasions to meet at the same one.
    wait_for_tracks(150, 3);
    // Stopped before anything is read, so that the record is complete, the STOPPED messages are
    // written and the last locks are released.
    stop_all();

    const std::vector<Track> all = tracks();
    ASSERT_GE(all.size(), 150u);
    std::map<std::string, std::vector<Track>> by_job;
    std::set<int> workers;
    for (const Track& t : all) {
        by_job[t.orderno].push_back(t);
        workers.insert(t.pid);
    }
    EXPECT_EQ(by_job.size(), 30u);
    EXPECT_EQ(workers.size(), 3u);
    for (auto& [orderno, list] : by_job) {
        // Once sorted by start, comparing neighbours is enough: if each track starts no earlier
        // than the one before it ended, no two of them overlap. After a track from 100 to 103 the
        // next may start at 103, but not at 102.
        std::sort(list.begin(), list.end(), [](const Track& a, const Track& b) { return a.start < b.start; });
        for (std::size_t i = 1; i < list.size(); ++i) {
            EXPECT_GE(list[i].start, list[i - 1].end)
                << "job " << orderno << " tracked by " << list[i - 1].pid << " and " << list[i].pid << " at once";
        }
    }
    for (const std::string& o : ordernos) EXPECT_FALSE(std::filesystem::exists(lock_path(o))) << o;
    const std::string log = daily();
    for (const char* name : {"ATW000", "ATW001", "ATW002"}) {
        EXPECT_NE(log.find(std::string("STARTED ") + name), std::string::npos) << name;
        EXPECT_NE(log.find(std::string("STOPPED ") + name), std::string::npos) << name;
    }
}

TEST_F(WorkerProcesses, AJobHeldByAnotherWorkerIsSkippedUntilItIsFree) {
    module_.answer(nullptr, testsupport::track_answer("4"));
    job("00001");
    const std::string path = tap_.dir().path() + "/STATUS/" + file_name("00001");
    const std::int64_t hour_ago = ::time(nullptr) - 3600;
    timeval times[2] = {{hour_ago, 0}, {hour_ago, 0}};
    ASSERT_EQ(::utimes(path.c_str(), times), 0);
    fd_reg* held = nullptr;
    // Here the lock is held by the test's own process and tried by the worker program, so it is
    // tested across processes.
    ASSERT_EQ(AG_MTRACKW_ecf_lock(file_name("00001").c_str(), &held), 1);
    start("ATW000");
    // Two passes at least go by while the test holds the job.
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    // start() has already seen the worker connect and send its name, so the empty record means
    // that it passed the job over and not that it failed to run.
    EXPECT_TRUE(tracks().empty());
    EXPECT_EQ(AG_MTRACKW_ecf_unlock(file_name("00001").c_str(), &held), 1);
    wait_for_tracks(1);
    // This check reports the failure if the wait above ran out, because the wait itself does not.
    EXPECT_FALSE(tracks().empty());
}

}  // namespace
