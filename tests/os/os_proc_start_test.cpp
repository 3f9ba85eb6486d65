// Process start-up and exit. Everything that sets a process up or ends it runs in a child
// process of its own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_library.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/eventually.h"
#include "tests/support/fresh_process.h"
#include "tests/support/trace_tap.h"

namespace {

using testsupport::AgentDir;
using testsupport::Child;
using testsupport::ConfigTables;

// Joins the files in the order the directory yields them, which is unspecified. Search the result
// for a text; don't rely on which file's text comes first.
std::string proclog_text(const AgentDir& dir) {
    std::string all;
    for (const auto& e : std::filesystem::directory_iterator(dir.path() + "/PROCLOG")) {
        all += dir.read("PROCLOG/" + e.path().filename().string());
    }
    return all;
}

using ostest::AgentSetup;

// The highest limit a process may give itself without privileges. An unlimited hard limit is
// turned into 1048576, so that the result stays an ordinary number that std::min can compare.
long hard_files_limit() {
    rlimit rl{};
    ::getrlimit(RLIMIT_NOFILE, &rl);
    return rl.rlim_max == RLIM_INFINITY ? 1L << 20 : static_cast<long>(rl.rlim_max);
}

TEST(OsProcStartup, SettingsTakenAtStartUp) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    // An unset, negative or non-numeric BUFFERED_DBGLVL ends as 5. An unset MAX_OPEN_FILES asks
    // for 2048, while 0 or a negative number leaves the limit alone. The long name is cut to 33
    // characters.
    struct Case {
        const char* what;
        const char* name;
        const char* buffered;      // nullptr: not set
        const char* max_files;     // nullptr: not set
        const char* want_name;
        int want_buffered;
        long want_files;           // -1: left as it was (1000)
    } cases[] = {
        {"40-character name", "qrnxt_a_name_of_forty_characters_long__", nullptr, nullptr,
         "qrnxt_a_name_of_forty_characters_", 5, 2048},
        {"negative buffered level", "qrnxt", "-1", "0", "qrnxt", 5, -1},
        {"buffered level not a number", "qrnxt", "abc", "1500", "qrnxt", 5, 1500},
        {"buffered level taken", "qrnxt", "3", "-7", "qrnxt", 3, -1},
    };
    for (const Case& c : cases) {
        AgentSetup s;
        if (c.buffered != nullptr) s.cfg.set("CONFIG", "BUFFERED_DBGLVL", c.buffered);
        if (c.max_files != nullptr) s.cfg.set("CONFIG", "MAX_OPEN_FILES", c.max_files);
        // The child's return value becomes its exit code, and each check has a number of its own.
        // A failure printed as 13, for instance, points at the open files limit.
        Child child([&](Child&) {
            // A start value that differs from the default 2048 lets the test tell "left as it was"
            // from "set to the default".
            plat::set_open_files_limit(1000);
            if (OS_PROC_init(c.name, 0, nullptr) != 1) return 10;
            if (std::strcmp(OS_PROC_get_name(), c.want_name) != 0) return 11;
            if (OS_DIAG_get_buffered_level() != c.want_buffered) return 12;
            // A request above the hard limit is expected to end at that limit: 2048 wanted with a
            // hard limit of 1024 gives 1024.
            long want = c.want_files < 0 ? 1000 : std::min(c.want_files, hard_files_limit());
            if (plat::open_files_limit() != want) return 13;
            if (OS_PROC_get_main_thread_id() == 0) return 14;
            if (std::strlen(OS_PROC_get_user_name()) == 0) return 15;
            // A signal only stores the request.
            if (OS_PROC_is_shutdown() != 0) return 16;
            ::raise(SIGINT);
            // The first signal has to be seen as a request here, before the second one is raised.
            // Reaching the return after SIGTERM shows that its default action, ending the process,
            // did not happen.
            if (OS_PROC_is_shutdown() != 1) return 17;
            ::raise(SIGTERM);   // still installed: the process goes on
            return 0;
        });
        EXPECT_EQ(child.wait(), 0) << c.what;
    }
}

// The stop signal ends a sleep of an hour (the signal most likely comes while the main thread
// sleeps; one that comes before must end it at once too) and writes the program's stop note once,
// however many signals follow.
TEST(OsProcStartup, AStopSignalEndsASleepAndWritesTheStopNoteOnce) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    AgentSetup s;
    const std::string err = s.dir.path() + "/stderr.txt";
    Child child([&](Child&) {
        if (OS_PROC_init("qrnxt", 0, nullptr) != 1) return 10;
        // Redirected inside the child and after start-up, so the file holds just what is written
        // to stderr from here on, and the stderr of the test run is left alone.
        if (std::freopen(err.c_str(), "w", stderr) == nullptr) return 11;
        OS_PROC_set_stop_note("qrnxt: stopping, the note of the test\n");
        // The signals are aimed at this thread by its id. Sent to the process as a whole, they
        // could be handled on the signaller thread and would not have to interrupt the sleep.
        const pthread_t sleeper = ::pthread_self();
        std::thread signaller([sleeper] {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::pthread_kill(sleeper, SIGINT);
            ::pthread_kill(sleeper, SIGTERM);
        });
        const int rc = OS_PROC_sleep_unless_shutdown(3600);
        // Joined before the return, because destroying a std::thread that is still joinable ends
        // the program. It also makes sure that both signals were sent before the child ends.
        signaller.join();
        return rc == 1 ? 0 : 12;
    });
    // Bounds the wait to 60 seconds. With wait() alone a sleep that missed the signal would hold
    // the test for the full hour.
    ASSERT_TRUE(testsupport::eventually([&] { return !child.running(); }, 60)) << "the stop signal did not end the sleep";
    EXPECT_EQ(child.wait(), 0);
    // Compares the whole file, so a second copy of the note after SIGTERM would fail the test as
    // surely as a missing one.
    EXPECT_EQ(s.dir.read("stderr.txt"), "qrnxt: stopping, the note of the test\n");
}

TEST(OsProcStartup, NoProductDirectoryFailsWhereItStarted) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    Child child([](Child&) {
        testsupport::TraceTap tap(1);
        // Taken after the trace tap is set up, since the tap brings its own agent directory and
        // makes it the current one. Read earlier, the comparison below would fail for that reason
        // alone.
        std::string before = plat::current_dir();
        if (OS_PROC_init("qrnxt", 0, nullptr) != 2) return 10;
        if (plat::current_dir() != before) return 11;
        if (!tap.contains(">>> PROC qrnxt INIT failed <<<")) return 12;
        // A null name is accepted as input: the start fails with 2 like the one before, and the
        // trace says "empty" in place of the name.
        if (OS_PROC_init(nullptr, 0, nullptr) != 2) return 13;
        if (!tap.contains(">>> empty PROC INIT failed <<<")) return 14;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

// Outside an agent directory, with no platform state root yet, a start fails as it always did
// and leaves no root behind: a key store that does not exist names no agent directory, no
// instance and keeps no table, so nothing makes it to find that out.
TEST(OsProcStartup, NoProductDirectoryMakesNoStateRoot) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    struct Case {
        const char* name;
        const char* instance;   // the agent-name variable; nullptr: not set
        const char* config;     // DATA\CONFIG.dat of the current directory; nullptr: none
        const char* said;       // stands in the reason
        const char* lacks;      // what it says the current directory lacks
    } cases[] = {
        {"no instance, no table", nullptr, nullptr, "No agent instance is named",
         "which has none: is it the agent directory?"},
        {"named instance", "inst1", nullptr, "QUARNEL/Agent\\inst1\\CONFIG in the key store",
         "which has none: is it the agent directory?"},
        {"a table without AGENT_DIR", nullptr, "DBGLVL 0\n", "No agent instance is named", "which has no AGENT_DIR"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AgentDir dir;
        if (c.config != nullptr) dir.write("DATA/CONFIG.dat", c.config);
        // Only the path is chosen here and nothing is created, so a directory found there later
        // was made by the start under test.
        const std::string root = dir.path() + "/state";
        // The environment is changed in the child, so neither variable carries over to the next
        // case or to the parent.
        Child child([&](Child& self) {
            ::setenv(plat::kStateRootEnv, root.c_str(), 1);
            if (c.instance != nullptr) {
                ::setenv(OS_AGENT_NAME_ENV, c.instance, 1);
            } else {
                ::unsetenv(OS_AGENT_NAME_ENV);
            }
            if (OS_PROC_init("qrnxt", 0, nullptr) != 2) return 10;
            char why[1024] = "";
            OS_PROC_get_start_failure(why, sizeof why);
            // An exit code can't carry a text, so the reason goes to the parent as a line, where
            // it is matched and printed if a check fails.
            self.write_line(why);
            return std::filesystem::exists(root) ? 11 : 0;
        });
        const std::string why = child.read_line();
        EXPECT_EQ(child.wait(), 0);
        EXPECT_NE(why.find("the agent directory (AGENT_DIR) is not set"), std::string::npos) << why;
        EXPECT_NE(why.find(c.said), std::string::npos) << why;
        EXPECT_NE(why.find(c.lacks), std::string::npos) << why;
        // Looked at once more after the child has ended, which also covers a root made on the way
        // out.
        EXPECT_FALSE(std::filesystem::exists(root));
    }
}

std::atomic<int> g_thread_done{0};

// Does a start-up of its own and then exits as a thread. The flag is stored in between, because
// OS_PROC_exit does not come back to this function; the main thread waits for it to know that the
// start-up has been counted.
void* init_and_exit_thread(void*) {
    OS_PROC_init("AX", 0, nullptr);
    g_thread_done.store(1);
    OS_PROC_exit(0);
    return nullptr;
}

TEST(OsProcExit, MainThreadReturnsWhileThreadStartUpsAreOutstanding) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    AgentSetup s;
    // Has to be in the table before the child starts, because OS_PROC_init takes the debug level
    // from there.
    s.cfg.set("CONFIG", "DBGLVL", "4");
    Child child([](Child& self) {
        if (OS_PROC_init("qrnxt", 0, nullptr) != 1) return 10;
        if (OS_PROC_fork(nullptr, init_and_exit_thread, "init_and_exit_thread") != 1) return 11;
        while (g_thread_done.load() == 0) std::this_thread::yield();
        // The main thread started once and the forked thread once, so this call finds one start-up
        // more than its own (nested=1) and returns. The second call finds none left and ends the
        // process with 5.
        OS_PROC_exit(5);   // one thread start-up outstanding: returns
        self.write_line("returned");
        OS_PROC_exit(5);
        // Reached only if the second call returned as well; the parent would then see 12 and not
        // 5.
        return 12;
    });
    EXPECT_EQ(child.read_line(), "returned");
    EXPECT_EQ(child.wait(), 5);
    std::string log = proclog_text(s.dir);
    EXPECT_NE(log.find("OS_PROC_exit called with nested=1, returning"), std::string::npos);
}

std::atomic<int> g_after_exit{0};

// The store after the exit call must not run. g_after_exit still being 0 after the join shows that
// the thread ended inside OS_PROC_exit.
void* exit_before_init(void*) {
    OS_PROC_exit(7);
    g_after_exit.store(1);
    return nullptr;
}

// Before any start-up no thread is the main thread: exit ends only the calling thread, with
// its code. (Run on a thread of its own: the test framework's frames on the initial thread
// would swallow the thread's unwinding.)
TEST(OsProcExit, BeforeAnyStartUpEndsOnlyTheCallingThread) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    Child child([](Child&) {
        pthread_t t;
        if (::pthread_create(&t, nullptr, exit_before_init, nullptr) != 0) return 10;
        void* result = nullptr;
        ::pthread_join(t, &result);
        // The exit code arrives as the thread's result, a number carried in a pointer, so it is
        // converted back before it is compared with 7.
        if (reinterpret_cast<std::uintptr_t>(result) != 7) return 11;
        if (g_after_exit.load() != 0) return 12;
        // The id is still 0, so ending a thread this way did not make it the main thread.
        if (OS_PROC_get_main_thread_id() != 0) return 13;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
}

// Fills the fork data size exactly. Its last byte can thus be used to show that the block was
// copied to the very end and not just up to the end of the text.
struct ForkBlock {
    char text[OS_PROC_FORK_DATA_SIZE];
};
OS_PROC_FORK_CHECK_ARG(ForkBlock);

// Holds the first thread back until the starter has overwritten its block. Without this gate the
// thread could read "first" from the starter's own memory before the change, and a missing copy
// would go unnoticed. It stays 1 for the second fork, whose thread runs straight on.
std::atomic<int> g_caller_changed{0};
std::atomic<int> g_threads_done{0};
int g_start_report_fd = -1;

// Text and line end go out in one write, so a line is not put together from separate calls. The
// descriptor must have been set from the child object before a thread is started.
void report(const std::string& line) {
    std::string l = line + "\n";
    ssize_t n = ::write(g_start_report_fd, l.data(), l.size());
    (void)n;
}

void* fork_thread(void* data) {
    while (g_caller_changed.load() == 0) std::this_thread::yield();
    OS_PROC_init("AS", 0, nullptr);
    char value[GM_PARAM_GET_SIZE] = "";
    // Read after the thread's own start-up, so the value shows which tables that start-up left the
    // thread with.
    GM_PARAM_get("MYTAB", "K", value);
    if (data == nullptr) {
        report(std::string("null tab=") + value);
    } else {
        auto* block = static_cast<ForkBlock*>(data);
        // std::to_string turns the byte into an int and prints its number, so 9 appears as the
        // digit and not as a tab character.
        report(std::string("copy=") + block->text + " last=" + std::to_string(block->text[OS_PROC_FORK_DATA_SIZE - 1]) +
               " tab=" + value);
        // The thread owns its copy and releases it with free. The starter's block is a local
        // variable and is not touched by this.
        std::free(data);
    }
    // Counted after the report and before the exit. The starter waits for this count, so the line
    // is already written when it goes on to the next fork or ends.
    g_threads_done.fetch_add(1);
    OS_PROC_exit(0);
    return nullptr;
}

TEST(OsProcFork, ThreadGetsAPrivateCopyAndTheStartersTables) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    AgentSetup s;
    s.cfg.set("MYTAB", "K", "from_file");
    Child child([](Child& self) {
        g_start_report_fd = self.to_parent_fd();
        if (OS_PROC_init("qrnxt", 0, nullptr) != 1) return 10;
        GM_PARAM_load("MYTAB", GM_PARAM_LOAD_NOFORCE);
        // The file says from_file and the cache in_memory, so the value a thread reports tells
        // whether it got the starter's tables or read the file again.
        GM_PARAM_set("MYTAB", "K", "in_memory");   // only the starter's cache has it
        ForkBlock block{};
        std::snprintf(block.text, sizeof block.text, "first");
        block.text[OS_PROC_FORK_DATA_SIZE - 1] = 9;
        if (OS_PROC_fork(&block, fork_thread, "fork_thread") != 1) return 11;
        // Changes the text and the last byte after the fork. A thread that shared this block would
        // report "second" and 1, where the test expects "first" and 9.
        std::snprintf(block.text, sizeof block.text, "second");
        block.text[OS_PROC_FORK_DATA_SIZE - 1] = 1;
        g_caller_changed.store(1);
        while (g_threads_done.load() < 1) std::this_thread::yield();
        // Without data the thread gets a null pointer and no block to free, but the starter's
        // tables reach it just the same.
        if (OS_PROC_fork(nullptr, fork_thread, "fork_thread") != 1) return 12;
        while (g_threads_done.load() < 2) std::this_thread::yield();
        return 0;
    });
    EXPECT_EQ(child.read_line(), "copy=first last=9 tab=in_memory");
    EXPECT_EQ(child.read_line(), "null tab=in_memory");
    EXPECT_EQ(child.wait(), 0);
}

}  // namespace

namespace {

// A global, because the hook that counts is a lambda that captures nothing.
std::atomic<int> g_copies{0};

TEST(OsProcWatchdog, StartedOnceWhenRecoveryIsOnAndTheLastShutdownWasNotClean) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    struct Case {
        const char* what;
        bool library;
        const char* recovery;
        const char* shut_ok;
        int want_started;
        // With the library in place but the watchdog not wanted, the count must be 0.
        int want_entry_calls;   // -1: the library is not there to ask
    } cases[] = {
        {"recovery after an unclean end", true, "Y", "N", 1, 1},
        {"clean end", true, "Y", "Y", 0, 0},
        {"recovery off", true, "N", "N", 0, 0},
        {"no library", false, "Y", "N", 0, -1},
    };
    for (const Case& c : cases) {
        AgentSetup s;
        s.cfg.set("AM_CONFIG", "AM_ENABLE_RECOVERY", c.recovery);
        s.cfg.set("AM_CONFIG", "AM_SHUT_OK", c.shut_ok);
        // The value is the name of the table filled in the next line, which the child reads after
        // the start calls.
        s.cfg.set("CONFIG", "CM_APPL_TYPE", "APPLTAB");
        s.cfg.set("APPLTAB", "KEY", "value");
        if (c.library) {
            // The file carries the platform's name, ZAD2A.so in EXE, while it is opened below as
            // .\exe\ZAD2A.dll. The platform layer maps separators, case and extension.
            std::filesystem::copy_file(std::string(QRN_TINY_LIB_DIR) + "/qrntiny.so", s.dir.path() + "/EXE/ZAD2A.so");
        }
        Child child([&](Child&) {
            OS_PROC_hooks h{};
            h.copy_registry_to_files = [] {
                g_copies.fetch_add(1);
                return 1;
            };
            OS_PROC_set_hooks(&h);
            if (OS_PROC_init("qrnag", 0, nullptr) != 1) return 10;
            // Called twice on purpose: in the recovery case the state must be 1 and the library's
            // entry must have been called once, while the registry copy runs both times and gives
            // 2.
            OS_PROC_start_am_watchdog();
            OS_PROC_start_am_watchdog();
            if (OS_PROC_is_am_watchdog_started() != c.want_started) return 11;
            if (g_copies.load() != 2) return 12;   // the copy runs on every call
            char value[GM_PARAM_GET_SIZE] = "";
            if (GM_PARAM_get("APPLTAB", "KEY", value) != 1 || std::strcmp(value, "value") != 0) return 13;
            if (c.want_entry_calls >= 0) {
                void* lib = plat::lib_open(".\\exe\\ZAD2A.dll");
                // The library keeps the number of calls itself, so the test sees whether the entry
                // was really called and not just whether the started flag was set.
                auto* calls = static_cast<int*>(plat::lib_symbol(lib, "qrntiny_watchdog_calls"));
                if (calls == nullptr || *calls != c.want_entry_calls) return 14;
            }
            return 0;
        });
        EXPECT_EQ(child.wait(), 0) << c.what;
    }
}

TEST(OsProcStartup, ArgumentsAndTheLibraryStartUp) {
    if (!testsupport::in_fresh_process()) return;   // start-up happens once per process
    AgentSetup s;
    s.cfg.set("CONFIG", "DBGLVL", "3");
    Child child([](Child&) {
        // Writable arrays, since argv takes char* and a string literal must not be passed as one.
        // The null pointer at the end follows the form main receives.
        static char a0[] = "p_qrnxt", a1[] = "first", a2[] = "second";
        static char* argv[] = {a0, a1, a2, nullptr};
        if (OS_PROC_init("qrnxt", 3, argv) != 1) return 10;
        char buf[8];
        // The program name is not counted and can't be asked for: "first" has index 0 and "second"
        // index 1. Index 2 is past the end, gives 2 and empties the buffer.
        if (OS_PROC_get_arg_count() != 2) return 11;
        if (OS_PROC_get_arg(1, buf, sizeof buf) != 1 || std::strcmp(buf, "second") != 0) return 12;
        if (OS_PROC_get_arg(2, buf, sizeof buf) != 2 || buf[0] != '\0') return 13;
        // A size of 4 leaves room for three characters and the NUL, so "first" becomes "fir".
        // Cutting still counts as success.
        if (OS_PROC_get_arg(0, buf, 4) != 1 || std::strcmp(buf, "fir") != 0) return 14;   // bounded
        if (OS_DIAG_get_debug_level() != 3) return 15;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    Child lone([](Child&) {
        static char a0[] = "p_qrnxt";
        static char* argv[] = {a0, nullptr};
        if (OS_PROC_init("qrnxt", 1, argv) != 1) return 10;
        // Starts with a text, so that the check below can tell an emptied buffer from an untouched
        // one.
        char buf[16] = "x";
        if (OS_PROC_get_arg(0, buf, sizeof buf) != 2 || buf[0] != '\0') return 11;
        return 0;
    });
    EXPECT_EQ(lone.wait(), 0);
    Child lib([](Child&) {
        std::string before = plat::current_dir();
        if (OS_PROC_init_lib("sap_init_with_a_name_of_forty_characters") != 1) return 10;
        // Cut to 33 characters, as for a process started with OS_PROC_init.
        if (std::strcmp(OS_PROC_get_name(), "sap_init_with_a_name_of_forty_cha") != 0) return 11;
        if (OS_DIAG_get_debug_level() != 3) return 12;
        if (OS_PROC_get_main_thread_id() != 0 || plat::current_dir() != before) return 13;   // left to the host
        return 0;
    });
    EXPECT_EQ(lib.wait(), 0);
}

}  // namespace
