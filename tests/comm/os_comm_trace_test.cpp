// The communication trace file, the message peek and request threads.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>
#include <thread>

#include "runtime/os/os_proc.h"
#include "tests/comm/comm_test_util.h"

namespace {

using commtest::CommTest;
using commtest::Listener;

// Adds to the common fixture what the trace tests share: a fixed time zone, the trace file's name
// and a session with a trace head. The tests switch the trace through COMM_TRACE and then compare
// the file's whole text.
class CommTrace : public CommTest {
protected:
    // Entries carry local time, and the tests compare them with literal text. The zone is
    // therefore forced to UTC, and tzset makes the C library take it up before the first entry is
    // written.
    CommTrace() {
        ::setenv("TZ", "UTC", 1);
        ::tzset();
    }
    // The name holds the program name and the process id in hex, so it is worked out at run time.
    // The path is relative to the tap's directory.
    std::string file() const {
        // "proclog" finds the agent directory's PROCLOG, as names are matched without case.
        return "PROCLOG/trc_" + std::string(OS_PROC_get_name()) + "_" + OS_PROC_get_pid_hex() + ".log";
    }
    std::string text() const { return tap.dir().read(file()); }
    // A session as opened from a handle whose trace head was set up.
    void start_session() {
        // The order matters: the handle's trace head must be filled before it is copied, or the
        // session would get an unset one.
        OS_COMM_trace_initialze(&handle);
        os_comm::copy_trace_head(handle, session);
    }
};

// Covers both forms of "off", a missing COMM_TRACE and "0". The return of 0 means nothing was
// written, and the file must not even be created.
TEST_F(CommTrace, NothingIsWrittenWhileTheTraceIsOffOrMissing) {
    start_session();
    EXPECT_EQ(OS_COMM_trace_write(&session, "one %d", 1), 0);
    params.set("CONFIG", "COMM_TRACE", "0");
    EXPECT_EQ(OS_COMM_trace_write(&session, "two %d", 2), 0);
    EXPECT_FALSE(tap.dir().exists(file()));
    EXPECT_EQ(OS_COMM_trace_is_on(&session), 0);
}

TEST_F(CommTrace, SwitchingOnMidSessionWritesFromTheNextEntryInTheLineFormat) {
    params.set("CONFIG", "COMM_TRACE", "0");
    start_session();
    EXPECT_EQ(OS_COMM_trace_write(&session, "before"), 0);
    // The session stays as it is; only the setting changes. The next write has to notice that by
    // itself, and the "before" entry must not turn up later.
    params.set("CONFIG", "COMM_TRACE", "1");
    // 1700000000 is 22:13:20 on 14 November, so 5 hours and 7 seconds more give 03:13:27 on the
    // 15th. The entry's first line is therefore "1115 03:13:27", month and day before the time.
    clock->set(1700000000 + 3600 * 5 + 7);   // 2023-11-14 22:13:27 UTC + 5h 7s
    EXPECT_EQ(OS_COMM_trace_write(&session, "size %d", 42), 1);
    EXPECT_EQ(text(), "1115 03:13:27\nsize 42\n");
    std::string path(session.trace_path);
    EXPECT_EQ(path, "proclog\\trc_" + std::string(OS_PROC_get_name()) + "_" + OS_PROC_get_pid_hex() + ".log");
    struct stat st {};
    ASSERT_EQ(::stat((tap.dir().path() + "/" + file()).c_str(), &st), 0);
    // The mask drops the file type bits, leaving the permissions: read and write for the owner,
    // nothing for others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    params.erase("CONFIG", "COMM_TRACE");   // switched off again at the next entry
    EXPECT_EQ(OS_COMM_trace_write(&session, "after"), 0);
    EXPECT_EQ(text(), "1115 03:13:27\nsize 42\n");
}

TEST_F(CommTrace, AnEntryForACallerThatFoundTheTraceOnFollowsWhatTheSessionLastSaw) {
    params.set("CONFIG", "COMM_TRACE", "0");
    start_session();
    EXPECT_EQ(OS_COMM_trace_write_on(&session, "off"), 0);
    EXPECT_EQ(OS_COMM_trace_write_on(nullptr, "none"), 0);
    params.set("CONFIG", "COMM_TRACE", "1");
    // The entry functions ending in _on follow what the session last saw, so each change of
    // COMM_TRACE is followed by this query before the next such entry. The same step comes again
    // after the erase below.
    ASSERT_EQ(OS_COMM_trace_is_on(&session), 1);
    clock->set(1700000000 + 3600 * 5 + 7);
    EXPECT_EQ(OS_COMM_trace_write_on(&session, "size %d", 42), 1);
    EXPECT_EQ(OS_COMM_trace_write(&session, "data %s", "x"), 1);
    EXPECT_EQ(text(), "1115 03:13:27\nsize 42\n1115 03:13:27\ndata x\n");
    params.erase("CONFIG", "COMM_TRACE");
    ASSERT_EQ(OS_COMM_trace_is_on(&session), 0);
    EXPECT_EQ(OS_COMM_trace_write_on(&session, "after"), 0);
    EXPECT_EQ(text(), "1115 03:13:27\nsize 42\n1115 03:13:27\ndata x\n");
}

TEST_F(CommTrace, EntriesOfTwoThreadsStayWhole) {
    params.set("CONFIG", "COMM_TRACE", "1");
    start_session();
    // The parameter tables are stored here, before the threads start, because each writer restores
    // them before its first entry. Without them a writer might not see COMM_TRACE=1.
    GM_PARAM_table_list_store();
    // Long bodies of a single letter make mixing visible: a body holding both letters equals
    // neither a nor b, and the counts below would fall short of 50.
    const std::string a(3000, 'a');
    const std::string b(3000, 'b');
    auto writer = [&](const std::string& body) {
        GM_PARAM_table_list_restore();
        // Each thread writes through its own copy of the session, so the two meet at the trace
        // file and not in one struct.
        OS_COMM_SESSION mine = session;
        for (int i = 0; i < 50; ++i) OS_COMM_trace_write(&mine, "%s", body.c_str());
    };
    std::thread t1(writer, a);
    std::thread t2(writer, b);
    t1.join();
    t2.join();
    const std::string all = text();
    int as = 0;
    int bs = 0;
    std::size_t pos = 0;
    // Walks the file one entry at a time, a time line and then a body line. The time line "MMDD
    // hh:mm:ss" is 4 + 1 + 8 = 13 characters long.
    while (pos < all.size()) {
        std::size_t time_end = all.find('\n', pos);
        ASSERT_NE(time_end, std::string::npos);
        EXPECT_EQ(time_end - pos, 13u);
        std::size_t body_end = all.find('\n', time_end + 1);
        // Has to stop the test: npos + 1 wraps to 0, so going on would restart the walk at the
        // beginning and never end.
        ASSERT_NE(body_end, std::string::npos);
        const std::string body = all.substr(time_end + 1, body_end - time_end - 1);
        if (body == a) ++as;
        if (body == b) ++bs;
        pos = body_end + 1;
    }
    EXPECT_EQ(as, 50);
    EXPECT_EQ(bs, 50);
}

TEST_F(CommTrace, PeekAndReadTracesShowNoMessageText) {
    Listener l;
    open_client(l);
    // The ten-digit header gives the length of what follows, 30 characters, so 40 bytes are sent
    // in all. Both traces below must report that 40 and not the text.
    const std::string secret = "0000000030PASSWORD_KEY=topsecret-value-1";
    commtest::send_text(peer, secret);
    EXPECT_EQ(OS_COMM_msg_peek(session.sock), 1);   // off: nothing is read
    EXPECT_FALSE(tap.contains("Socket buffer content"));
    params.set("CONFIG", "PEEK_SOCKET_BUFFER", "Y");
    // Cleared so that the checks below see only the traces made with peeking switched on.
    tap.clear();
    EXPECT_EQ(OS_COMM_msg_peek(session.sock), 1);
    EXPECT_TRUE(tap.contains("OS_COMM_msg_peek: Socket buffer content is: 40 bytes"));
    char buf[64] = {};
    EXPECT_EQ(OS_COMM_sess_read_all(&session, buf, sizeof buf), 40);   // the peek left the bytes
    EXPECT_TRUE(tap.contains("OS_COMM_sess_read_all: header - '0000000030'"));
    EXPECT_TRUE(tap.contains("OS_COMM_sess_read_all: message - 40 bytes"));
    EXPECT_FALSE(tap.contains("topsecret"));
}

// ---- Request threads

std::mutex g_mutex;
std::condition_variable g_cv;
bool g_done = false;
// Start values that differ from what the test expects, so a thread that never stored its findings
// is noticed.
int g_owned = -1;
SOCKET g_sock = -2;

// Runs on the forked thread and reports through the globals. The fields are read before the close,
// since that frees the copy. The close comes before g_done is set, so the socket is already closed
// when the waiting test goes on.
void* request_thread(void* arg) {
    auto* s = static_cast<OS_COMM_SESSION*>(arg);
    std::lock_guard<std::mutex> lock(g_mutex);
    g_owned = s->owned_by_thread;
    g_sock = s->sock;
    OS_COMM_sess_close(s);   // frees the thread's copy
    g_done = true;
    g_cv.notify_all();
    return nullptr;
}

TEST_F(CommTest, ForkHandsTheThreadItsOwnCopyOfTheSession) {
    // Port 0 lets the system choose a free port; the real one is read back from the listening
    // socket for the client.
    std::string port = "0";
    ASSERT_EQ(OS_COMM_init(OS_COMM_SERVER, OS_COMM_PROC_LISTENER, "127.0.0.1", port.data(), &handle, 8), 1);
    int client = commtest::connect_plain("127.0.0.1", commtest::port_of(static_cast<int>(handle.sock)));
    ASSERT_EQ(OS_COMM_sess_open(&handle, &session), 1);
    // Set by hand, with no SSL in play, to show that the fork clears the mark in the caller's
    // session.
    session.ssl_established = 1;
    // Here 2 means that the thread was started; the refusal in the next test returns 1.
    EXPECT_EQ(OS_COMM_fork(request_thread, &handle, &session, OS_COMM_PROC_REQUEST), 2);
    EXPECT_NE(session.thread_id, 0u);
    EXPECT_EQ(session.owned_by_thread, 0);
    EXPECT_EQ(session.ssl_established, 0);
    {
        std::unique_lock<std::mutex> lock(g_mutex);
        // The predicate covers a thread that finished before the wait began, when its notification
        // would have been missed. Ten seconds is only the upper limit.
        ASSERT_TRUE(g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_done; }));
    }
    // The globals can be read without the lock from here on: the thread stored them before setting
    // g_done, which was seen under the same mutex.
    EXPECT_EQ(g_owned, 1);
    EXPECT_EQ(g_sock, session.sock);
    char c;
    // A recv of 0 means that the other end has closed. With the connection still open the call
    // would block, as the client sends and gets nothing.
    EXPECT_EQ(::recv(client, &c, 1, 0), 0);   // the thread closed the session's socket
    ::close(client);
}

TEST_F(CommTest, ForkRefusesWhenTheSessionNeedsSslThatCannotBeHad) {
    params.set("CONFIG", "COMMOPT", "SSL=Y");
    params.set("CONFIG", "JAVA_AR", "N");
    params.set("CONFIG", "PERSISTENT_CONNECTION", "N");
    session.sock = OS_COMM_NO_SOCKET;
    session.mode = OS_COMM_SERVER;
    // The mode is checked before a thread is made: thread_id stays 0 and request_thread never
    // runs.
    EXPECT_EQ(OS_COMM_fork(request_thread, &handle, &session, OS_COMM_PROC_REQUEST), 1);
    EXPECT_EQ(session.thread_id, 0u);
    EXPECT_TRUE(tap.contains("os_comm_checkSslMode : cannot initialize SSL!"));
}

}  // namespace
