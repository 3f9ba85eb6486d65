// The agent's daemons by process type, tracker workers, the pid search, kills and the launched
// scripts. Daemons are the daemon double installed under the daemons' program names in a
// temporary agent directory; scripts are shell doubles that record their arguments.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_kobj.h"
#include "runtime/platform/plat_pipe.h"
#include "runtime/platform/plat_thread.h"
#include "tests/os/os_test_util.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Child;

// Waits (for another process, up to about 20 s) until the condition holds.
template <typename F>
bool eventually(F condition) {
    // The sleep is on the real clock: what the callers wait for is done by another process, which
    // a fake clock in this one does not hurry.
    for (int i = 0; i < 2000; ++i) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // A last check after the final sleep, so that a condition met during those 10 ms still counts.
    return condition();
}

// The instance of these tests: unique per test process, since the pid search sees every
// process of the machine ("inst1" in the texts below stands for it, "inst2" for another).
std::string g_inst = "i" + std::to_string(::getpid());
// Puts the real instance names into an expected text or a command line. In process 4711, "inst1"
// becomes "i4711" and "inst2" becomes "i4711x". The second name begins with the first, so code
// that compared only the beginning of an instance name would mix the two up.
std::string I(std::string s) {
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"inst1", g_inst}, {"inst2", g_inst + "x"}}) {
        // The search goes on behind the inserted text, so a replacement is not itself searched
        // again.
        for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
            s.replace(at, from.size(), to);
        }
    }
    return s;
}

// Ended: no such process, or a zombie that its new parent has not reaped yet.
bool process_gone(int pid) {
    // Signal 0 delivers nothing and only asks whether the process can be signalled; a failure is
    // taken as gone.
    if (::kill(pid, 0) != 0) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    // The state letter follows the program name, which stands in parentheses and may itself
    // contain spaces or a parenthesis, hence the search from the end. In "4711 (P_QRNAT.EXE) Z 1"
    // the letter is two characters after the last ")". A stat file that can no longer be read
    // leaves the text empty, which also counts as gone.
    std::size_t close = stat.rfind(')');
    return close == std::string::npos || (close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// An agent directory of instance inst1 with the trace tapped, a fake clock, and cleanup of
// every daemon the doubles recorded.
class DaemonsTest : public ::testing::Test {
protected:
    testsupport::TraceTap tap;
    // Built on the directory that tap owns, so tap has to stay declared before it.
    testsupport::ConfigTables cfg{tap.dir()};
    testsupport::ScopedFakeClock clock;
    std::vector<int> extra_pids;
    std::vector<std::string> extra_dirs;

    void SetUp() override {
        cfg.set("CONFIG", "AGENT_DIR", dir());
        OS_PROC_set_prod_dir("");   // an earlier test's agent directory: found again from the table
        ostest::set_agent_env(I("inst1").c_str());
    }
    // Kills whatever the test left running, taking the pids from the .record files in the agent
    // directory. Lines written by script doubles begin with "[", so atoi gives 0 for them and they
    // are passed over.
    void TearDown() override {
        for (const auto& e : fs::directory_iterator(dir())) {
            if (e.path().extension() != ".record") continue;
            for (const std::string& line : lines(e.path().filename().string())) {
                int pid = std::atoi(line.c_str());
                // The check also protects the test run itself, as kill with pid 0 would signal the
                // whole process group of the caller.
                if (pid > 0) ::kill(pid, SIGKILL);
            }
        }
        for (int pid : extra_pids) ::kill(pid, SIGKILL);
        for (const std::string& d : extra_dirs) fs::remove_all(d);
    }

    const std::string& dir() const { return tap.dir().path(); }

    // The daemon double under EXE/<file>: a link, or a copy when the image path matters.
    void install_daemon(const std::string& file, bool copy = false, const std::string& base = "") {
        fs::path target = fs::path(base.empty() ? dir() : base) / "EXE" / file;
        fs::create_directories(target.parent_path());
        // The image of a process started through a link is the link's target, which lies outside
        // the agent directory. Tests that compare the image path with that directory therefore
        // need a real copy.
        if (copy) {
            fs::copy_file(QRN_DAEMON_DOUBLE_PATH, target, fs::copy_options::overwrite_existing);
        } else {
            // Throws if the name already exists, so a linked daemon can be installed only once per
            // test.
            fs::create_symlink(QRN_DAEMON_DOUBLE_PATH, target);
        }
    }
    // A script double at rel that appends "[arg]..." lines to record.
    void install_script(const std::string& rel, const std::string& record) {
        // The shell's printf repeats its format for each argument, so a call with "stop 0" appends
        // "[stop][0]", and the echo ends the line. The record name is relative to the script's
        // working directory, which must be the agent directory for lines() to find it.
        tap.dir().write(rel, "printf '[%s]' \"$@\" >> " + record + "\necho >> " + record + "\n");
    }
    std::vector<std::string> lines(const std::string& rel) const {
        std::vector<std::string> out;
        std::istringstream in(tap.dir().read(rel));
        for (std::string l; std::getline(in, l);) out.push_back(l);
        return out;
    }
    // The record's lines once it has n of them.
    std::vector<std::string> record(const std::string& rel, std::size_t n) const {
        // The result is dropped on purpose: after a timeout the caller gets the short list, so it
        // must check the size before it indexes a line.
        eventually([&] { return lines(rel).size() >= n; });
        return lines(rel);
    }
    // The arguments part of a daemon double's record line.
    static std::string args_of(const std::string& line) { return line.substr(line.find('[')); }
    // A daemon's record line starts with its pid, and atoi stops at the first character that is
    // not a digit.
    static int pid_of(const std::string& line) { return std::atoi(line.c_str()); }
};

// Checks that the file behind the pipe name exists, without connecting, so the check does not use
// up a connection of the daemon.
bool pipe_listening(const std::string& name) {
    struct stat st {};
    return ::stat(plat::pipe_path(name).c_str(), &st) == 0;
}

// Takes the tracker through its whole life: not running (0), started (1), found running (1), a
// second start refused with 24, then stopped.
TEST_F(DaemonsTest, TrackerStartsOnceAndStopsThroughItsTermPipe) {
    install_daemon("P_QRNAT.EXE");
    EXPECT_EQ(OS_PROC_is_running(OS_PROC_TYPE_TRACKER), 0);
    ASSERT_EQ(OS_PROC_start_process(OS_PROC_TYPE_TRACKER), 1);
    EXPECT_TRUE(tap.contains(I("os_proc_start_proc: Command line to execute: EXE\\P_QRNAT.EXE run inst1")));
    std::vector<std::string> rec = record("P_QRNAT.EXE.record", 1);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(args_of(rec[0]), I("[run][inst1]"));
    // The record line does not prove that the pipe is there yet. A stop sent too early would sleep
    // between its tries to open the pipe and break the check of zero slept time at the end.
    ASSERT_TRUE(eventually([] { return pipe_listening(I("\\\\.\\pipe\\inst1_qrnat_term_pipe")); }));
    EXPECT_EQ(OS_PROC_is_running(OS_PROC_TYPE_TRACKER), 1);

    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_TRACKER), 24);
    EXPECT_TRUE(tap.contains("OS_PROC_start_process: 'qrnat' process was found running and will not be started"));
    // Still one line: the refused start launched no second daemon.
    EXPECT_EQ(lines("P_QRNAT.EXE.record").size(), 1u);

    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_TRACKER), 1);
    EXPECT_TRUE(eventually([&] { return process_gone(pid_of(rec[0])); }));
    // The query by name reports an absent process with 48, whereas the query by type above used 0.
    EXPECT_EQ(OS_PROC_is_process_running("qrnat"), 48);
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_TRACKER), 1);   // not running: nothing to do
    EXPECT_TRUE(tap.contains("OS_PROC_stop_process: 'qrnat' process was not found running"));
    // The pipe was opened at the first try and the second stop had nothing to wait for, so neither
    // slept.
    EXPECT_EQ(clock->slept_ms(), 0);
}

TEST_F(DaemonsTest, QrnamStartsWithRunAndInstanceButCannotBeStopped) {
    install_daemon("P_QRNAM.EXE");
    ASSERT_EQ(OS_PROC_start_process(OS_PROC_TYPE_QRNAM), 1);
    std::vector<std::string> rec = record("P_QRNAM.EXE.record", 1);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(args_of(rec[0]), I("[run][inst1]"));
    EXPECT_TRUE(tap.contains("os_proc_start_proc: QRNAM process was started"));

    // This type can be started but not stopped. The refusal leaves the daemon alive, and TearDown
    // ends it through its record.
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_QRNAM), 2);
    EXPECT_TRUE(tap.contains("OS_PROC_stop_process: Unsupported proc_type 11"));
    EXPECT_FALSE(process_gone(pid_of(rec[0])));

    struct Case {
        int type;
        const char* start_line;
        const char* stop_line;
    };
    // Both calls refuse these types with 2 and trace the number they were given.
    for (Case c : {Case{7, "OS_PROC_start_process: ERROR: Invalid process type '7'", "Unsupported proc_type 7"},
                   Case{OS_PROC_TYPE_WK_THREAD, "Invalid process type '10'", "Unsupported proc_type 10"}}) {
        EXPECT_EQ(OS_PROC_start_process(c.type), 2);
        EXPECT_EQ(OS_PROC_stop_process(c.type), 2);
        EXPECT_TRUE(tap.contains(c.start_line)) << c.type;
        EXPECT_TRUE(tap.contains(c.stop_line)) << c.type;
    }
    // A failed launch is a failure, and the control mutex is free again afterwards.
    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_ROUTER), 2);
    EXPECT_TRUE(tap.contains("OS_PROC_start_process: ERROR: Failed to start 'qrnar' process"));
    // An object left behind by the failed start would make later starts and stops of this instance
    // give up, as ControlMutexHeldElsewhereGivesUpWithoutActing shows.
    EXPECT_EQ(plat::kobj_exists(I("Global\\inst1_cntrl_proc_mutex_handle")), 0);
}

TEST_F(DaemonsTest, JavaStopRunsItsScriptEvenWhenNothingRunsAndWaits) {
    install_script("EXE/qrnagj.cmd", "qrnagj.record");
    // The state of the Java agent is not reported: -1 is also the answer for an unsupported type
    // such as 99. The stop thus runs its script without knowing whether anything is up.
    EXPECT_EQ(OS_PROC_is_running(OS_PROC_TYPE_AGENT_JAVA), -1);
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_AGENT_JAVA), 1);
    EXPECT_EQ(record("qrnagj.record", 1), std::vector<std::string>{"[stop]"});
    // With no OS_PROC_WAIT_FOR_PROCESS in the table the wait is 10 s. The fake clock adds up over
    // the test, so the later totals are 10000 + 3000 = 13000 and, after the failing stop, 16000.
    EXPECT_EQ(clock->slept_ms(), 10000);
    EXPECT_TRUE(tap.contains("os_proc_stop_proc: wait 10 seconds for agent java process 'qrnagj' to go down"));

    cfg.set("CONFIG", "OS_PROC_WAIT_FOR_PROCESS", "3");
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_AGENT_JAVA), 1);
    EXPECT_EQ(clock->slept_ms(), 13000);
    EXPECT_EQ(record("qrnagj.record", 2).back(), "[stop]");

    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_AGENT_JAVA), 1);
    // The start sleeps nothing, which is why the total after the next stop grows by that stop's 3
    // s alone.
    EXPECT_EQ(record("qrnagj.record", 3).back(), "[start]");

    // Without the script the stop fails, after the same wait.
    fs::remove(dir() + "/EXE/qrnagj.cmd");
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_AGENT_JAVA), 2);
    EXPECT_EQ(clock->slept_ms(), 16000);
}

TEST_F(DaemonsTest, ControlMutexHeldElsewhereGivesUpWithoutActing) {
    install_daemon("P_QRNAT.EXE");
    install_script("EXE/qrnagj.cmd", "qrnagj.record");
    // The child creates the control object and then stays alive, because the object exists only as
    // long as its holder. pause returns after a handled signal, hence the loop.
    Child holder([](Child& self) {
        if (plat::kobj_create(I("Global\\inst1_cntrl_proc_mutex_handle")) == nullptr) return 1;
        self.write_line("held");
        for (;;) ::pause();
    });
    // Reading the line makes sure that the object exists before the first start is tried.
    ASSERT_EQ(holder.read_line(), "held");
    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_TRACKER), 2);
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_AGENT_JAVA), 2);
    EXPECT_TRUE(tap.contains(
        "OS_PROC_start_process: Mutex object already exists - not attempting to start proc_type 4"));
    // Neither call reached a launch, and the zero slept time shows that they gave up at once
    // instead of waiting for the mutex.
    EXPECT_FALSE(tap.contains("Command line to execute"));
    EXPECT_EQ(clock->slept_ms(), 0);
    // Another instance has a control mutex of its own.
    ostest::set_agent_env(I("inst2").c_str());
    // No tracker of inst2 runs, so its stop succeeds with nothing to do; a mutex shared between
    // instances would have given 2.
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_TRACKER), 1);
    ostest::set_agent_env(I("inst1").c_str());

    ::kill(holder.pid(), SIGKILL);
    // Reaping the holder makes sure it has ended, and its object with it, before the start is
    // tried again.
    holder.wait();
    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_TRACKER), 1);
    // The Java stop that was refused earlier never ran its script.
    EXPECT_FALSE(fs::exists(dir() + "/qrnagj.record"));
}

// The tracker's existence object held by a process that serves no term pipe.
class DaemonsNoPipeTest : public DaemonsTest {
protected:
    std::unique_ptr<Child> holder;
    void SetUp() override {
        DaemonsTest::SetUp();
        // With the existence object present the tracker counts as running, so a stop goes on to
        // the term pipe, which nobody has created. That is the one way here to reach the retry
        // path without a faulty daemon.
        holder = std::make_unique<Child>([](Child& self) {
            if (plat::kobj_create(I("Global\\inst1_qrnat_existence_test")) == nullptr) return 1;
            self.write_line("held");
            for (;;) ::pause();
        });
        ASSERT_EQ(holder->read_line(), "held");
    }
};

// Each failed try to open the pipe costs one second, so three tries make 3000 ms. Error 2 in the
// trace means that the pipe's file was not found.
TEST_F(DaemonsNoPipeTest, StopFailsAfterThreeTriesOneSecondApart) {
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_TRACKER), 2);
    EXPECT_EQ(clock->slept_ms(), 3000);
    EXPECT_TRUE(tap.contains("os_proc_stop_proc trying to open a pipe -- 3 times"));
    EXPECT_FALSE(tap.contains("-- 4 times"));
    EXPECT_TRUE(tap.contains(I("os_proc_stop_proc Cannot open Pipe: '\\\\.\\pipe\\inst1_qrnat_term_pipe', error: '2'")));
    EXPECT_TRUE(tap.contains("OS_PROC_stop_process: Failed to stop 'qrnat' process"));
}

TEST_F(DaemonsNoPipeTest, TrackerRestartGivesUpAfterTwentyFourAttempts) {
    // The first argument selects what is restarted: 0 is the tracker, 1 the Java agent.
    EXPECT_EQ(OS_PROC_autorestart(0, nullptr), 2);
    int attempts = 0;
    for (const std::string& l : tap.all()) {
        if (l.find("Try to stop AT  --> ") != std::string::npos) ++attempts;
    }
    EXPECT_EQ(attempts, 24);
    EXPECT_TRUE(tap.contains("Try to stop AT  --> 24 times"));
    EXPECT_TRUE(tap.contains("Failed to restart AT process"));
    // Each attempt takes the 3 s of a failed stop and a further 5 s of pause, 192 s in all, which
    // pass only on the fake clock.
    EXPECT_EQ(clock->slept_ms(), 24 * (3000 + 5000));
}

TEST_F(DaemonsTest, TrackerRestartStopsAndStartsIt) {
    install_daemon("P_QRNAT.EXE");
    // Not running: the stop succeeds at once and the start launches the tracker.
    EXPECT_EQ(OS_PROC_autorestart(0, nullptr), 1);
    EXPECT_TRUE(tap.contains("AT process has been restarted"));
    // This second belongs to the restart itself, since stopping a tracker that is not running and
    // starting one sleep nothing.
    EXPECT_EQ(clock->slept_ms(), 1000);
    EXPECT_EQ(record("P_QRNAT.EXE.record", 1).size(), 1u);
}

// Globals, because an atexit handler takes no arguments and has no other way to the pipe and the
// clock.
int g_daemons_report_fd = -1;
// Allocated in the child and never deleted, so that it is still there when the atexit handler
// reads it.
testsupport::ScopedFakeClock* g_child_clock = nullptr;

void report_slept() {
    std::string line = "slept=" + std::to_string((*g_child_clock)->slept_ms()) + "\n";
    // Written straight to the descriptor, with no stream buffer that would have to be flushed
    // during exit.
    ssize_t n = ::write(g_daemons_report_fd, line.data(), line.size());
    (void)n;
}

// The Java restart does not return: it closes the given session, waits and ends the process. It
// therefore runs in a child, which reports through its pipe how much fake time had passed at each
// stage.
TEST_F(DaemonsTest, JavaRestartClosesTheSessionAndEndsTheProcess) {
    install_script("EXE/qrnagj.cmd", "qrnagj.record");
    // Static, so that the hook, a lambda without captures, can compare the session it receives
    // with this address.
    static int session_marker = 0;
    Child restarter([](Child& self) {
        g_child_clock = new testsupport::ScopedFakeClock;
        g_daemons_report_fd = self.to_parent_fd();
        OS_PROC_daemon_hooks h{};
        h.sess_close = [](void* session) {
            std::string line = std::string("closed ") + (session == &session_marker ? "the session" : "another") +
                               " slept=" + std::to_string((*g_child_clock)->slept_ms()) + "\n";
            ssize_t n = ::write(g_daemons_report_fd, line.data(), line.size());
            (void)n;
            return 1;
        };
        OS_PROC_set_daemon_hooks(&h);
        // Handlers registered here run on a normal exit only, so receiving the second line also
        // shows that the process was not ended by a signal or by _exit.
        std::atexit(report_slept);
        OS_PROC_autorestart(1, &session_marker);
        return 99;   // never reached
    });
    // The 11 s are the 10 s default wait of the Java stop and one more second, as in the tracker's
    // restart. Another 50 s pass between closing the session and the end of the process.
    EXPECT_EQ(restarter.read_line(), "closed the session slept=11000");
    EXPECT_EQ(restarter.read_line(), "slept=61000");
    // Status 0 and not 99: the restart call ended the process itself.
    EXPECT_EQ(restarter.wait(), 0);
    // The two scripts run on their own; either may write first.
    std::vector<std::string> rec = record("qrnagj.record", 2);
    std::sort(rec.begin(), rec.end());
    EXPECT_EQ(rec, (std::vector<std::string>{"[start]", "[stop]"}));
}

TEST_F(DaemonsTest, TrackerWorkerIsStartedOrFoundWithItsPid) {
    install_daemon("P_QRNATW.EXE");
    char pid[OS_PROC_PID_SIZE] = "x";
    // A worker without a name is refused before anything is launched.
    EXPECT_EQ(OS_PROC_start_tracker_worker(nullptr, pid), 2);
    ASSERT_EQ(OS_PROC_start_tracker_worker("ATW1", pid), 1);
    std::vector<std::string> rec = record("P_QRNATW.EXE.record", 1);
    ASSERT_EQ(rec.size(), 1u);
    EXPECT_EQ(args_of(rec[0]), I("[inst1][-ATW_NAME][ATW1]"));
    // The pid handed to the caller is that of the daemon itself, not of some process in between.
    EXPECT_EQ(pid_of(rec[0]), std::atoi(pid));
    EXPECT_TRUE(tap.contains("OS_PROC_start_tracker_worker: Tracker-worker ATW1 process was started"));
    // The second start depends on the worker being seen as running, which the record line alone
    // does not show.
    ASSERT_TRUE(eventually([] { return OS_PROC_is_process_running("ATW1") == 1; }));

    char again[OS_PROC_PID_SIZE] = "x";
    EXPECT_EQ(OS_PROC_start_tracker_worker("ATW1", again), 24);
    // A worker that is already running is reported with 24, and its pid is looked up and filled in
    // all the same.
    EXPECT_STREQ(again, pid);
    EXPECT_EQ(lines("P_QRNATW.EXE.record").size(), 1u);
}

TEST_F(DaemonsTest, PidSearchMatchesWholeNameOfThisInstanceOnly) {
    install_daemon("P_QRNATW.EXE");
    char pid[OS_PROC_PID_SIZE] = "";
    // Two near misses for ATW1 of inst1: a longer worker name in the right instance, and the right
    // name in another instance whose name begins the same way.
    ASSERT_EQ(os_proc_start_process_format(I("EXE\\P_QRNATW.EXE inst1 -ATW_NAME ATW12").c_str(), pid), 1);
    ASSERT_EQ(os_proc_start_process_format(I("EXE\\P_QRNATW.EXE inst2 -ATW_NAME ATW1").c_str(), pid), 1);
    ASSERT_EQ(record("P_QRNATW.EXE.record", 2).size(), 2u);

    char found[OS_PROC_PID_SIZE] = "x";
    // The result 1 says that the search was carried out, not that it found something. Callers must
    // look at the text, which is emptied when nothing matches.
    EXPECT_EQ(os_proc_get_pid_by_name("ATW1", found), 1);
    EXPECT_STREQ(found, "");
    EXPECT_TRUE(tap.contains(I("os_proc_get_pid_by_name: Instance Name: 'inst1'")));

    char mine[OS_PROC_PID_SIZE] = "";
    ASSERT_EQ(os_proc_start_process_format(I("EXE\\P_QRNATW.EXE inst1 -ATW_NAME ATW1").c_str(), mine), 1);
    ASSERT_EQ(record("P_QRNATW.EXE.record", 3).size(), 3u);
    EXPECT_EQ(os_proc_get_pid_by_name("ATW1", found), 1);
    EXPECT_STREQ(found, mine);
    EXPECT_TRUE(tap.contains(I("os_proc_get_pid_by_name: Process 'ATW1' of Instance 'inst1' was found in CMD "
                               "Line:  EXE\\P_QRNATW.EXE inst1 -ATW_NAME ATW1 , running with pid ") +
                             mine));
    // The longer name is found too, with a pid other than that of ATW1.
    EXPECT_EQ(os_proc_get_pid_by_name("ATW12", found), 1);
    EXPECT_NE(std::string(found), "");
    EXPECT_NE(std::string(found), mine);
}

TEST_F(DaemonsTest, KillOnlyTheNamedProgramUnderTheAgentDirectory) {
    install_daemon("P_QRNATW.EXE", true);
    // A sibling directory whose name begins with the agent directory's.
    const std::string sibling = dir() + "2";
    // Noted before the directory is made, so that it is removed even if the installation fails.
    extra_dirs.push_back(sibling);
    install_daemon("P_QRNATW.EXE", true, sibling);
    char inside[OS_PROC_PID_SIZE] = "";
    char outside[OS_PROC_PID_SIZE] = "";
    ASSERT_EQ(os_proc_start_process_format(I("EXE\\P_QRNATW.EXE inst1 -ATW_NAME ATW5").c_str(), inside), 1);
    ASSERT_EQ(os_proc_start_process_format((sibling + I("/EXE/P_QRNATW.EXE inst1 -ATW_NAME ATW6")).c_str(), outside), 1);
    // Noted before the next assertion, which leaves the test when it fails.
    extra_pids.push_back(std::atoi(outside));
    ASSERT_EQ(record("P_QRNATW.EXE.record", 2).size(), 2u);

    // The sibling's path begins with the text of the agent directory, so the comparison has to
    // respect the end of a path component.
    EXPECT_EQ(OS_PROC_kill_process_by_pid(outside, "p_qrnatw"), 2);
    EXPECT_TRUE(tap.contains("Agent directory does not match with the path of PID supplied, process will not be "
                             "terminated."));
    // Without a name only the name check falls away; the directory check still refuses.
    EXPECT_EQ(OS_PROC_kill_process_by_pid(outside, nullptr), 2);
    // A name that only begins the program's name is not the program.
    EXPECT_EQ(OS_PROC_kill_process_by_pid(inside, "P_QRNAT"), 2);
    EXPECT_TRUE(tap.contains("OS_PROC_kill_process_by_pid: Process name for kill is: 'P_QRNAT'"));
    EXPECT_TRUE(tap.contains("Process name does not match with the PID supplied, process will not be terminated."));
    // Only a plain positive decimal number that fits is accepted. To kill itself 0 and -1 would
    // mean whole groups of processes, "12x" and " 12" are not digits throughout, and the last one
    // exceeds a 32-bit int.
    for (const char* bad : {"", "0", "-1", "12x", " 12", "99999999999"}) {
        EXPECT_EQ(OS_PROC_kill_process_by_pid(bad, nullptr), 2) << bad;
    }
    EXPECT_EQ(OS_PROC_kill_process_by_pid(nullptr, nullptr), 2);
    // None of the refusals may have sent a signal to either process.
    EXPECT_FALSE(process_gone(std::atoi(inside)));
    EXPECT_FALSE(process_gone(std::atoi(outside)));

    // The name matches P_QRNATW.EXE without regard to case and without its extension.
    EXPECT_EQ(OS_PROC_kill_process_by_pid(inside, "p_qrnatw"), 1);
    EXPECT_TRUE(tap.contains("Agent directory and process name matches the PID supplied."));
    EXPECT_TRUE(eventually([&] { return process_gone(std::atoi(inside)); }));
    EXPECT_EQ(OS_PROC_kill_process_by_pid(inside, "p_qrnatw"), 2);   // gone
}

TEST_F(DaemonsTest, KillWithoutAgentDirectoryTerminatesNothing) {
    install_daemon("P_QRNATW.EXE", true);
    char inside[OS_PROC_PID_SIZE] = "";
    ASSERT_EQ(os_proc_start_process_format(I("EXE\\P_QRNATW.EXE inst1 -ATW_NAME ATW5").c_str(), inside), 1);
    ASSERT_EQ(record("P_QRNATW.EXE.record", 1).size(), 1u);
    cfg.erase("CONFIG", "AGENT_DIR");
    // The remembered directory has to be emptied as well as the table entry, or the kill could
    // still find it.
    OS_PROC_set_prod_dir("");
    // With no directory to compare the image path with, the kill is refused even though no name
    // was asked for.
    EXPECT_EQ(OS_PROC_kill_process_by_pid(inside, nullptr), 2);
    EXPECT_TRUE(tap.contains("OS_PROC_kill_process_by_pid: Failed to get agent directory from configuration"));
    EXPECT_FALSE(process_gone(std::atoi(inside)));
}

TEST_F(DaemonsTest, ScriptsGetTheirArguments) {
    install_script("EXE/merge_dailylog.cmd", "merge.record");
    EXPECT_EQ(OS_PROC_merge_dailylog(0), 1);
    EXPECT_EQ(record("merge.record", 1).back(), "[0]");
    EXPECT_EQ(OS_PROC_merge_dailylog(1), 1);
    EXPECT_EQ(record("merge.record", 2).back(), "[1]");
    EXPECT_TRUE(tap.contains("OS_PROC_merge_dailylog: Command line to execute: EXE\\merge_dailylog.cmd 1"));
    fs::remove(dir() + "/EXE/merge_dailylog.cmd");
    // A missing script makes the merge fail with 2.
    EXPECT_EQ(OS_PROC_merge_dailylog(1), 2);
    EXPECT_TRUE(tap.contains("OS_PROC_merge_dailylog: failed to execute Command line EXE\\merge_dailylog.cmd 1"));

    // The SSH courier's stop script ("exe\..." found in EXE), with the debug level.
    install_script("EXE/sshcourier.cmd", "ssh.record");
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_SSHCOURIER), 1);
    // The second argument is DBGLVL, which is 0 while the table does not set it.
    EXPECT_EQ(record("ssh.record", 1).back(), "[stop][0]");
    cfg.set("CONFIG", "DBGLVL", "3");
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_SSHCOURIER), 1);
    EXPECT_EQ(record("ssh.record", 2).back(), "[stop][3]");
    EXPECT_EQ(clock->slept_ms(), 10000);
    fs::remove(dir() + "/EXE/sshcourier.cmd");
    // Unlike the Java stop, which returns 2 without its script, this one still reports success.
    EXPECT_EQ(OS_PROC_stop_process(OS_PROC_TYPE_SSHCOURIER), 1);   // only traced
    EXPECT_TRUE(tap.contains("Create SSH Courier process failed, last error number=2"));
}

TEST(OsProcDaemonsStatus, JobThreadStatusAndHooks) {
    testsupport::TraceTap tap;
    std::string own = std::to_string(plat::thread_id());
    long ended_tid = 0;
    std::thread t([&] { ended_tid = plat::thread_id(); });
    // After the join the id belongs to a thread that has ended, the counterpart to the caller's
    // own id.
    t.join();
    std::string ended = std::to_string(ended_tid);
    struct Case {
        const char* job_type;
        std::string tid;
        char expect;
    };
    // The status turns to '4' only for a FILE_TRANS job whose thread is alive. An ended thread,
    // another job type, an id that is not a number and a null type leave the '1' that was passed
    // in.
    for (const Case& c : {Case{"FILE_TRANS", own, '4'}, Case{"FILE_TRANS", ended, '1'}, Case{"OS", own, '1'},
                          Case{"FILE_TRANS", "junk", '1'}, Case{nullptr, own, '1'}}) {
        char status[8] = "1";
        OS_PROC_verify_job_disappeared(c.job_type, c.tid.c_str(), status);
        EXPECT_EQ(status[0], c.expect) << (c.job_type != nullptr ? c.job_type : "null") << " " << c.tid;
    }
    EXPECT_TRUE(tap.contains(">>> OS_PROC_verify_job_disappeared Exit, Job still executing"));

    EXPECT_EQ(OS_PROC_is_running(OS_PROC_TYPE_WK_THREAD), OS_PROC_is_wk_thread_started());
    EXPECT_EQ(OS_PROC_is_running(99), -1);
    EXPECT_TRUE(tap.contains("Unsupported process type: 99"));

    char user[64] = "x";
    // With no hook set the call fails and empties the buffer, so the caller does not read an old
    // name.
    EXPECT_EQ(OS_PROC_get_agent_service_user(user, sizeof user), 2);
    EXPECT_STREQ(user, "");
    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_LISTENER), 2);
    static int shutdowns = 0;
    OS_PROC_daemon_hooks h{};
    h.agent_service_user = [](char* out, std::size_t size) {
        std::snprintf(out, size, "%s", "svcuser");
        return 1;
    };
    // The hook's result is handed through unchanged as the result of the listener start below.
    h.start_listener_service = [] { return 24; };
    h.shutdown_agent_service = [] { ++shutdowns; };
    OS_PROC_set_daemon_hooks(&h);
    EXPECT_EQ(OS_PROC_get_agent_service_user(user, sizeof user), 1);
    EXPECT_STREQ(user, "svcuser");
    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_LISTENER), 24);
    // Code 9 calls the shutdown hook and returns 2 nevertheless; code 5 returns 2 without calling
    // it.
    EXPECT_EQ(OS_PROC_autorestart(9, nullptr), 2);
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(OS_PROC_autorestart(5, nullptr), 2);
    EXPECT_EQ(shutdowns, 1);
    // The hooks outlive the test, so they are taken out again; the listener start then fails as it
    // did at first.
    OS_PROC_set_daemon_hooks(nullptr);
    EXPECT_EQ(OS_PROC_start_process(OS_PROC_TYPE_LISTENER), 2);
}

TEST(OsProcDaemonsStatus, ProcessInfoOfThisProcess) {
    OS_PROC_process_info* info = new OS_PROC_process_info;
    EXPECT_EQ(os_proc_get_process_info(::getpid(), info), 1);
    EXPECT_EQ(info->pid, ::getpid());
    EXPECT_EQ(std::string(info->image_path), fs::canonical("/proc/self/exe").string());
    // Ties the test to its program name, which has to contain "t_os".
    EXPECT_NE(std::string(info->command_line).find("t_os"), std::string::npos);
    EXPECT_EQ(os_proc_get_process_info(0, info), 1);   // no such process: empty texts
    EXPECT_STREQ(info->image_path, "");
    EXPECT_STREQ(info->command_line, "");
    // A missing output structure is the one case here that gives 0.
    EXPECT_EQ(os_proc_get_process_info(1, nullptr), 0);
    delete info;
}

}  // namespace
