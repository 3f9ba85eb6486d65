// Single-instance objects and term pipes of the agent's daemons. Daemons run as child
// processes of the test.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_sec.h"
#include "runtime/platform/plat_kobj.h"
#include "runtime/platform/plat_pipe.h"
#include "tests/os/os_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/fresh_process.h"

namespace {

using testsupport::AgentDir;
using testsupport::Child;
using testsupport::ConfigTables;

// The term pipe's name with an empty instance before the underscore. Daemons stopped through it
// must therefore run with no instance set.
constexpr const char* kTermPipe = "\\\\.\\pipe\\_qrnat_term_pipe";

using ostest::AgentSetup;

// In a daemon child: waits until its term-pipe thread listens.
void wait_for_pipe(const char* name) {
    // The pipe appears as a file, and its existence is the sign that it has been created.
    std::string path = plat::pipe_path(name);
    struct stat st {};
    while (::stat(path.c_str(), &st) != 0) std::this_thread::yield();
}

// Reports "ready" only once the pipe exists, so the parent can connect without retrying. The main
// thread then pauses for ever; an exit code of 0 can only come from the term-pipe thread ending
// the process, because a refused start returns 10.
int run_daemon(Child& self, const char* name) {
    if (OS_PROC_init(name, 0, nullptr) != 1) return 10;
    wait_for_pipe(kTermPipe);
    self.write_line("ready");
    for (;;) ::pause();
}

// A running daemon is known by an object whose name contains the instance and the process family.
// A second start with the same two is refused; a change of either is not.
TEST(OsProcDaemon, SecondCopyIsRefusedAndTheTermPipeStopsTheFirst) {
    if (!testsupport::in_fresh_process()) return;   // a daemon starts once per process
    AgentSetup s;
    Child daemon([](Child& self) { return run_daemon(self, "qrnat"); });
    ASSERT_EQ(daemon.read_line(), "ready");
    EXPECT_EQ(OS_PROC_is_process_running("qrnat"), 1);

    std::string out = s.dir.path() + "/second.out";
    Child second([&](Child&) {
        // Standard output goes to a file before the start is tried, so the refusal message can be
        // compared in full. The function's result becomes the child's exit code.
        int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, 1);
        return OS_PROC_init("qrnat", 0, nullptr);
    });
    EXPECT_EQ(second.wait(), 2);
    EXPECT_EQ(s.dir.read("second.out"), "\nqrnat process is already running.\n");

    Child other_instance([](Child&) {
        // Another instance gives another object name, so this start succeeds beside the first
        // daemon.
        ostest::set_agent_env("other");
        return OS_PROC_init("qrnat", 0, nullptr);
    });
    EXPECT_EQ(other_instance.wait(), 1);
    // This process name has no existence object at all, so there is nothing for it to collide
    // with.
    Child extractor([](Child&) { return OS_PROC_init("qrnxt", 0, nullptr); });
    EXPECT_EQ(extractor.wait(), 1);
    EXPECT_TRUE(daemon.running());

    // Connecting is enough to stop the daemon; nothing is written to the pipe.
    plat::PipeConn* c = plat::pipe_open(kTermPipe);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(daemon.wait(), 0);
    plat::pipe_close(c);
    // 48 means not running: the object went away with the process that held it.
    EXPECT_EQ(OS_PROC_is_process_running("qrnat"), 48);
}

// An exit handler takes no arguments, so what it reports has to be reached through globals. They
// are filled in the daemon child.
int g_report_fd = -1;
std::atomic<int> g_closed{0};
testsupport::ScopedFakeClock* g_clock = nullptr;

// Runs while the daemon is ending and so sees its final state. The line goes straight to the
// parent's descriptor with a plain write, with no stream buffer left to flush.
void report_at_exit() {
    char line[128];
    int n = std::snprintf(line, sizeof line, "shutdown=%d closed=%d slept=%lld\n", OS_PROC_is_shutdown(), g_closed.load(),
                          static_cast<long long>((*g_clock)->slept_ms()));
    ssize_t w = ::write(g_report_fd, line, static_cast<std::size_t>(n));
    (void)w;
}

// With the main multi-tracker flag set, a connection to the term pipe does not end the process at
// once. It requests shutdown, closes the listening socket and waits 30000 ms before exiting.
TEST(OsProcDaemon, MultiTrackerRequestsShutdownAndWaitsBeforeItEnds) {
    if (!testsupport::in_fresh_process()) return;   // a daemon starts once per process
    AgentSetup s;
    Child daemon([](Child& self) {
        // Never deleted, because the exit handler still asks it for the time slept. It also turns
        // the half minute of waiting into counted time.
        g_clock = new testsupport::ScopedFakeClock;
        g_report_fd = self.to_parent_fd();
        OS_PROC_hooks h{};
        h.close_listen_socket = [] {
            g_closed.store(1);
            return 1;
        };
        // Installed before the start, because the term-pipe thread begins there and may need the
        // hooks from then on.
        OS_PROC_set_hooks(&h);
        if (OS_PROC_init("qrnat", 0, nullptr) != 1) return 10;
        OS_PROC_set_main_mtrack(1);
        std::atexit(report_at_exit);
        wait_for_pipe(kTermPipe);
        self.write_line("ready");
        for (;;) ::pause();
    });
    ASSERT_EQ(daemon.read_line(), "ready");
    plat::PipeConn* c = plat::pipe_open(kTermPipe);
    ASSERT_NE(c, nullptr);
    // All three values come from the exit handler, so this line also proves that the process left
    // through a normal exit.
    EXPECT_EQ(daemon.read_line(), "shutdown=1 closed=1 slept=30000");
    EXPECT_EQ(daemon.wait(), 0);
    plat::pipe_close(c);
}

// Counts the peer checks in the daemon child, so that its hook can answer the first one
// differently.
std::atomic<int> g_peer_calls{0};

TEST(OsProcDaemon, ForeignPeerDoesNotStopTheDaemon) {
    if (!testsupport::in_fresh_process()) return;   // a daemon starts once per process
    AgentSetup s;
    Child daemon([](Child& self) {
        OS_PROC_hooks h{};
        // fetch_add returns the count before adding: the first connection sees 0 and is given
        // account 4242, the second sees 1 and keeps its real account. One daemon thus meets a
        // foreign peer and then its own.
        h.term_pipe_peer_uid = [](long uid) { return g_peer_calls.fetch_add(1) == 0 ? 4242L : uid; };
        OS_PROC_set_hooks(&h);
        return run_daemon(self, "qrnat");
    });
    ASSERT_EQ(daemon.read_line(), "ready");
    plat::PipeConn* foreign = plat::pipe_open(kTermPipe);
    ASSERT_NE(foreign, nullptr);
    char buf[8];
    std::size_t got = 0;
    // The read returns when the daemon drops the connection. Waiting for that makes the checks
    // below count, as the peer has been judged by then.
    EXPECT_EQ(plat::pipe_read(foreign, buf, sizeof buf, &got), 0);   // disconnected
    plat::pipe_close(foreign);
    EXPECT_TRUE(daemon.running());
    EXPECT_EQ(OS_PROC_is_process_running("qrnat"), 1);
    // The listener must survive the refused peer, or this second connection could not stop the
    // daemon.
    plat::PipeConn* own = plat::pipe_open(kTermPipe);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(daemon.wait(), 0);
    plat::pipe_close(own);
}

// The term-pipe thread in the test's own process: it reads the tables and opens its trace while
// the main thread goes on, and a peer of another account never stops the process.
std::atomic<int> g_foreign_calls{0};

// Every peer is reported as foreign here, since accepting one would end the test process itself.
TEST(OsProcTermPipe, ThreadInTheProcessIgnoresForeignPeers) {
    if (!testsupport::in_fresh_process()) return;   // a daemon starts once per process
    AgentSetup s;
    // Set before the thread starts, so that it finds the trace level when it reads the tables.
    s.cfg.set("CONFIG", "DBGLVL", "4");
    OS_PROC_hooks h{};
    h.term_pipe_peer_uid = [](long) {
        g_foreign_calls.fetch_add(1);
        return 4242L;
    };
    OS_PROC_set_hooks(&h);
    ASSERT_EQ(initPipe("qrnat"), 1);
    for (int i = 0; i < 5; ++i) {
        char dir[GM_PARAM_GET_SIZE] = "";
        // Reads the configuration while the thread may be doing the same, which is the overlap
        // this test is after.
        EXPECT_EQ(GM_PARAM_get("CONFIG", "AGENT_DIR", dir), 1);
        plat::PipeConn* c = nullptr;
        while ((c = plat::pipe_open(kTermPipe)) == nullptr) std::this_thread::yield();
        char buf[8];
        std::size_t got = 0;
        EXPECT_EQ(plat::pipe_read(c, buf, sizeof buf, &got), 0);   // disconnected by the thread
        plat::pipe_close(c);
    }
    // Exactly five, because each round waits for its disconnect before the next one connects.
    EXPECT_EQ(g_foreign_calls.load(), 5);
}

// The process name is reduced to its family: "qrnat_x" becomes "qrnat" and "KILL_AM_now" becomes
// "KILL_AM", while "ATW12" keeps its digits. For qrnam the instance is put in upper case and the
// version after the first '.' is added, so "9.0.21" gives "0.21". A name without a family leaves
// the output as it was.
TEST(OsProcObjects, ObjectNamesByFamily) {
    AgentDir dir;
    ConfigTables cfg(dir);
    struct Case {
        const char* instance;   // nullptr: unset
        const char* fd_number;  // nullptr: no agent version
        const char* format;
        const char* process;
        const char* want;
    } cases[] = {
        {nullptr, nullptr, "Global\\%s_%s_existence_test", "qrnat", "Global\\_qrnat_existence_test"},
        {"agent1", nullptr, "Global\\%s_%s_existence_test", "qrnat_x", "Global\\agent1_qrnat_existence_test"},
        {"agent1", "9.0.21", "Global\\%s_%s_existence_test", "qrnam", "Global\\AGENT1_qrnam_0.21_existence_test"},
        {"agent1", nullptr, "Global\\%s_%s_existence_test", "qrnam", "Global\\AGENT1_qrnam_no_ver_existence_test"},
        {"agent1", nullptr, "\\\\.\\pipe\\%s_%s_term_pipe", "qrnru", "\\\\.\\pipe\\agent1_qrnru_term_pipe"},
        {"agent1", nullptr, "%s_%s_existence_test", "ATW12", "agent1_ATW12_existence_test"},
        {"agent1", nullptr, "%s_%s_existence_test", "KILL_AM_now", "agent1_KILL_AM_existence_test"},
        {"agent1", nullptr, "%s_%s_existence_test", "qrnagj", "agent1_qrnagj_existence_test"},
        {"agent1", nullptr, "%s_%s_existence_test", "qrnar", "agent1_qrnar_existence_test"},
        {"agent1", nullptr, "Global\\%s_cntrl_proc_mutex_handle", nullptr, "Global\\agent1_cntrl_proc_mutex_handle"},
        {"agent1", nullptr, "%s_%s_existence_test", "ATW", "untouched"},
        {"agent1", nullptr, "%s_%s_existence_test", "qrnxt", "untouched"},
    };
    for (const Case& c : cases) {
        ostest::set_agent_env(c.instance);
        if (c.fd_number != nullptr) {
            cfg.set("CONFIG", "FD_NUMBER", c.fd_number);
        } else {
            // Removes the version an earlier row may have stored; otherwise the "no_ver" rows
            // would pick it up.
            cfg.erase("CONFIG", "FD_NUMBER");
        }
        char out[512] = "untouched";
        getObjectName(out, c.format, c.process, sizeof out);
        EXPECT_STREQ(out, c.want) << (c.process != nullptr ? c.process : "NULL");
    }
    ostest::set_agent_env(std::string(400, 'i').c_str());   // the instance is cut at 255
    char out[1024] = "";
    getObjectName(out, "%s_%s", "qrnat", sizeof out);
    EXPECT_EQ(std::string(out), std::string(255, 'i') + "_qrnat");
    // Unlike the global mutex names, an object name that is too long is cut: 7 characters and the
    // terminator fill the 8 bytes.
    char small[8] = "";
    getObjectName(small, "%s_%s", "qrnat", sizeof small);
    EXPECT_STREQ(small, "iiiiiii");
}

// The codes differ by call. A process that is not running gives 48, and creating its object a
// second time also gives 48, but the KILL_AM calls use 2 for both cases.
TEST(OsProcObjects, ExistenceObjectsInOneProcess) {
    AgentDir dir;
    ConfigTables cfg(dir);
    ostest::set_agent_env("inst");
    EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 48);
    EXPECT_EQ(initExistanceObject("qrnar"), 1);
    EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 1);
    // The object exists already, although this same process made it, so the start is refused as it
    // would be for another process.
    EXPECT_EQ(initExistanceObject("qrnar"), 48);
    EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 1);   // the first handle stays
    EXPECT_EQ(initExistanceObject("qrnxt"), 2);          // no family, no name

    EXPECT_EQ(OS_PROC_is_kill_am_running("inst"), 2);
    EXPECT_EQ(OS_PROC_create_mutex_kill_am("KILL_AM"), 1);
    EXPECT_EQ(OS_PROC_is_kill_am_running("inst"), 1);
    EXPECT_EQ(OS_PROC_create_mutex_kill_am("KILL_AM"), 2);
}

// A process counts as running while its existence object is held under any of the object's
// names ("Global\\X", "Local\\X" or "X"), and no longer once the holder lets it go.
TEST(OsProcObjects, AnExistenceObjectIsFoundUnderEachOfItsNames) {
    AgentDir dir;
    ConfigTables cfg(dir);
    ostest::set_agent_env("inst");
    for (const char* held : {"Global\\inst_qrnar_existence_test", "inst_qrnar_existence_test",
                             "Local\\inst_qrnar_existence_test"}) {
        SCOPED_TRACE(held);
        EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 48);
        // The object is created directly under each spelling, bypassing the naming code, so the
        // check has to look for all of them.
        plat::KObj* h = plat::kobj_create(held);
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 1);
        EXPECT_EQ(OS_PROC_is_process_running("qrnat"), 48);   // another family's object
        // Must be closed before the next round, which begins by expecting that nothing is running.
        plat::kobj_close(h);
    }
    EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 48);
}

// Asked again and again, whether a daemon runs follows the instance variable, the agent's version
// (in a qrnam process's name) and the state root (where the objects live), each time they change.
TEST(OsProcObjects, RepeatedChecksFollowTheInstanceTheVersionAndTheStateRoot) {
    AgentDir dir;
    ConfigTables cfg(dir);
    cfg.set("CONFIG", "FD_NUMBER", "9.0.21");
    // Both objects stay held through the whole table, so each change in an answer comes from the
    // name being looked up.
    plat::KObj* held = plat::kobj_create("Global\\i1_qrnar_existence_test");
    plat::KObj* held_am = plat::kobj_create("Global\\I1_qrnam_0.21_existence_test");
    ASSERT_NE(held, nullptr);
    ASSERT_NE(held_am, nullptr);
    // With version "9.0.22", qrnar is still found because its name has no version, while qrnam is
    // looked up as "I1_qrnam_0.22" and gives 48. Returning to earlier settings must bring the
    // earlier answers back.
    struct Step {
        const char* instance;   // nullptr: unset
        const char* version;    // FD_NUMBER
        int qrnar;              // OS_PROC_is_process_running of each
        int qrnam;
    } steps[] = {
        {"i1", "9.0.21", 1, 1}, {"i2", "9.0.21", 48, 48}, {"i1", "9.0.21", 1, 1},
        {nullptr, "9.0.21", 48, 48}, {"i1", "9.0.22", 1, 48}, {"i1", "9.0.21", 1, 1},
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(std::string(st.instance != nullptr ? st.instance : "(unset)") + " " + st.version);
        ostest::set_agent_env(st.instance);
        cfg.set("CONFIG", "FD_NUMBER", st.version);
        // The second pass changes nothing between the calls, so an answer that is remembered must
        // equal the one first worked out.
        for (int again = 0; again < 2; ++again) {
            EXPECT_EQ(OS_PROC_is_process_running("qrnar"), st.qrnar);
            EXPECT_EQ(OS_PROC_is_process_running("qrnam"), st.qrnam);
        }
    }
    {
        // While this directory is in scope it is the state root, and the held objects lie outside
        // it. When the scope ends, the first root applies again and the object is found once more.
        AgentDir other;   // another state root: its objects are others
        ostest::set_agent_env("i1");
        EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 48);
        EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 48);
    }
    EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 1);
    plat::kobj_close(held);
    // Instance, version and root are the same as in the check before; only the object is gone. An
    // answer kept for unchanged settings would be wrong here.
    EXPECT_EQ(OS_PROC_is_process_running("qrnar"), 48);
    plat::kobj_close(held_am);
}

// The attributes end up pointing at the caller's descriptor, not at a copy, so the descriptor must
// live as long as they are used.
TEST(OsSecurity, EmptyDaclGivesOwnerOnlyAttributes) {
    OS_SECURITY_DESCRIPTOR sd{};
    OS_SECURITY_ATTRIBUTES sa{};
    // A wrong length to start with shows that the call sets the structure's real size itself.
    sa.length = 99;
    EXPECT_TRUE(OS_SEC_setEmptyDACL(&sa, &sd, 1));
    EXPECT_EQ(sa.length, sizeof sa);
    EXPECT_EQ(sa.descriptor, &sd);
    EXPECT_EQ(sa.inherit, 1);
    EXPECT_EQ(sd.owner_only, 1);
    // Without attributes to fill in, the call reports failure even though a descriptor was given.
    EXPECT_FALSE(OS_SEC_setEmptyDACL(nullptr, &sd, 0));
}

}  // namespace
