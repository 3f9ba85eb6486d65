/*
 * Runs both ends of the named-pipe layer on a single thread. A client can open a pipe before the
 * server accepts, because the connection waits in the server's queue; accepting first would only
 * run into the timeout. Names in Windows form lead to a socket file through pipe_path, and a
 * failed call leaves its reason in last_error, which is read straight afterwards.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <string>
#include <thread>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_pipe.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"

namespace {

TEST(PlatPipe, MessagesKeepBoundariesAndNamesIgnoreCase) {
    plat::PipeServer* server = plat::pipe_create_server("\\\\.\\pipe\\Inst_QRNAT_term_pipe");
    ASSERT_NE(server, nullptr);
    plat::PipeConn* client = plat::pipe_open("\\\\.\\PIPE\\inst_qrnat_TERM_PIPE");
    ASSERT_NE(client, nullptr);
    plat::PipeConn* conn = plat::pipe_accept(server, 1000);
    ASSERT_NE(conn, nullptr);
    EXPECT_EQ(plat::pipe_peer_uid(conn), plat::effective_uid());
    // All three messages are sent before the first read, so a plain byte stream would run them
    // together.
    ASSERT_TRUE(plat::pipe_write(client, "first", 5));
    ASSERT_TRUE(plat::pipe_write(client, "second!", 7));
    ASSERT_TRUE(plat::pipe_write(client, "0123456789", 10));
    char buf[64];
    std::size_t got = 0;
    ASSERT_EQ(plat::pipe_read(conn, buf, sizeof buf, &got), 1);
    EXPECT_EQ(std::string(buf, got), "first");
    ASSERT_EQ(plat::pipe_read(conn, buf, sizeof buf, &got), 1);
    EXPECT_EQ(std::string(buf, got), "second!");
    // A message longer than the buffer is reported, not silently cut.
    EXPECT_EQ(plat::pipe_read(conn, buf, 4, &got), -1);
    EXPECT_EQ(plat::last_error(), plat::kErrMoreData);
    plat::pipe_close(client);
    // The 0 also shows that the rest of the ten-byte message is gone: it does not come back as a
    // message of its own.
    EXPECT_EQ(plat::pipe_read(conn, buf, sizeof buf, &got), 0);   // peer closed
    plat::pipe_close(conn);

    // Only the agent's account reaches the pipe directory.
    struct stat st {};
    ASSERT_EQ(::stat(plat::state_dir("pipe").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    plat::pipe_close_server(server);
    EXPECT_EQ(plat::pipe_open("\\\\.\\pipe\\inst_qrnat_term_pipe"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
}

TEST(PlatPipe, OpenNeedsALiveServer) {
    EXPECT_EQ(plat::pipe_open("\\\\.\\pipe\\nobody_here"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrFileNotFound);
    plat::PipeServer* server = plat::pipe_create_server("\\\\.\\pipe\\one");
    ASSERT_NE(server, nullptr);
    // A live server of the name refuses a second.
    EXPECT_EQ(plat::pipe_create_server("\\\\.\\pipe\\ONE"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrPipeBusy);
    // A timeout of 0 only looks for a waiting client and returns at once.
    EXPECT_EQ(plat::pipe_accept(server, 0), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrWaitTimeout);
    plat::pipe_close_server(server);
}

TEST(PlatPipe, StaleSocketFileIsReplaced) {
    std::string path = plat::pipe_path("\\\\.\\pipe\\stale");
    ASSERT_FALSE(path.empty());
    plat::PipeServer* first = plat::pipe_create_server("\\\\.\\pipe\\stale");
    ASSERT_NE(first, nullptr);
    // Leave the socket file behind as a killed server would: a copy of the file name stays.
    std::string moved = path + ".keep";
    // The second hard link keeps the socket file alive when the server closes, and the rename puts
    // it back under its old name.
    ASSERT_EQ(::link(path.c_str(), moved.c_str()), 0);
    plat::pipe_close_server(first);
    ASSERT_EQ(::rename(moved.c_str(), path.c_str()), 0);
    EXPECT_EQ(plat::pipe_open("\\\\.\\pipe\\stale"), nullptr);   // nobody listens
    // The file alone must not count as a live server, or the name would stay busy for good.
    plat::PipeServer* second = plat::pipe_create_server("\\\\.\\pipe\\stale");
    ASSERT_NE(second, nullptr);
    plat::PipeConn* c = plat::pipe_open("\\\\.\\pipe\\stale");
    EXPECT_NE(c, nullptr);
    plat::pipe_close(c);
    plat::pipe_close_server(second);
}

TEST(PlatPipe, LongNamesStayDistinctAndFitTheSocketPath) {
    // The names differ only in their last character, so simply cutting them to length would make
    // them collide.
    std::string a = "\\\\.\\pipe\\" + std::string(300, 'a') + "1";
    std::string b = "\\\\.\\pipe\\" + std::string(300, 'a') + "2";
    std::string pa = plat::pipe_path(a);
    std::string pb = plat::pipe_path(b);
    ASSERT_FALSE(pa.empty());
    EXPECT_NE(pa, pb);
    // A Linux socket address holds 108 bytes of path; staying below that leaves room for the
    // terminating null.
    EXPECT_LT(pa.size(), 108u);
    plat::PipeServer* sa = plat::pipe_create_server(a);
    plat::PipeServer* sb = plat::pipe_create_server(b);
    ASSERT_NE(sa, nullptr);
    ASSERT_NE(sb, nullptr);
    plat::PipeConn* c = plat::pipe_open(a);
    ASSERT_NE(c, nullptr);
    // Checked while the client is still waiting, so a mix-up of the two pipes would show here.
    EXPECT_EQ(plat::pipe_accept(sb, 0), nullptr);   // the other pipe got nothing
    plat::PipeConn* s = plat::pipe_accept(sa, 1000);
    EXPECT_NE(s, nullptr);
    plat::pipe_close(s);
    plat::pipe_close(c);
    plat::pipe_close_server(sa);
    plat::pipe_close_server(sb);
    // The prefix alone, with no name after it, is refused.
    EXPECT_EQ(plat::pipe_create_server("\\\\.\\pipe\\"), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidName);
}

}  // namespace
