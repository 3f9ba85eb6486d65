/*
 * Exercises three sets of named pipes: the numbered data pipes for jobs, the signaling pipe
 * towards qrnam and the pipe that carries kill commands. A test writes the WIN table it needs
 * first and then calls the OS_PROC function, which takes the pipe count from that table. Results
 * are checked from the other end, by connecting as a client or by playing the server that receives
 * the message. The pipes and the table cache belong to the process and not to a test, so the
 * fixture clears them around each one. The fake clock shows how long a call waited without real
 * waiting.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_pipes.h"
#include "runtime/platform/plat_pipe.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

class JobPipesTest : public ::testing::Test {
protected:
    // The configuration tables an earlier test of the process read are dropped, so that this
    // test's own WIN table is read.
    void SetUp() override {
        GM_PARAM_clear();
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", "A1", 1);
        // The version is part of the pipe names, so it is read before a test builds one.
        GM_PARAM_get_agent_version(version_, sizeof version_);
    }
    void TearDown() override {
        OS_PROC_free_pipe_array();
        OS_PROC_close_signaling_job_pipe();
        GM_PARAM_clear();
    }
    // With version V, index 3 gives \\.\Pipe\NamedPipe_array_pipe_A1_V_3. The A1 must match the
    // agent name that SetUp puts into the environment.
    std::string data_name(int i) const {
        return std::string("\\\\.\\Pipe\\NamedPipe_array_pipe_A1_") + version_ + "_" + std::to_string(i);
    }
    // Opens a real client connection and closes it at once, so the answer comes from the pipe
    // itself and not from the count OS_PROC keeps.
    bool connectable(int i) const {
        plat::PipeConn* c = plat::pipe_open(data_name(i));
        if (c == nullptr) return false;
        plat::pipe_close(c);
        return true;
    }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
    char version_[128] = {};
};

TEST_F(JobPipesTest, DefaultFiftyPipesGrowAndShrink) {
    // The table exists but has no PIPE_NUMBERS, which gives the default of 50 pipes.
    dir_.write("DATA/WIN.dat", "OTHER 1\n");
    int flag = 0;
    ASSERT_EQ(OS_PROC_Create_Job_data_pipes(&flag), 1);
    EXPECT_EQ(flag, 0);   // qrnam is not running
    EXPECT_EQ(OS_PROC_get_pipe_count(), 50);
    EXPECT_EQ(OS_PROC_get_min_number_of_pipes(), 50);
    EXPECT_TRUE(connectable(0));
    EXPECT_TRUE(connectable(49));
    EXPECT_FALSE(connectable(50));
    plat::PipeServer* first = OS_PROC_get_data_pipe(0);
    EXPECT_GE(OS_PROC_get_data_pipe_fd(49), 0);
    EXPECT_EQ(OS_PROC_get_data_pipe_fd(50), -1);

    // The arguments are the new count and the present one: 75 and 50 add indexes 50 to 74.
    ASSERT_EQ(OS_PROC_add_data_array_pipes(75, 50), 1);
    EXPECT_EQ(OS_PROC_get_data_pipe(0), first);   // untouched
    EXPECT_TRUE(connectable(74));
    EXPECT_EQ(OS_PROC_get_pipe_count(), 75);

    // A smaller new count closes pipes from the top, here 74 down to 50.
    ASSERT_EQ(OS_PROC_add_data_array_pipes(50, 75), 1);
    EXPECT_EQ(OS_PROC_get_pipe_count(), 50);
    EXPECT_FALSE(connectable(50));
    EXPECT_FALSE(connectable(74));
    EXPECT_TRUE(connectable(49));

    // 2001 is refused as a whole: the result is 2, the count stays 50 and index 50 is not opened.
    EXPECT_EQ(OS_PROC_add_data_array_pipes(2001, 50), 2);
    EXPECT_EQ(OS_PROC_get_pipe_count(), 50);
    EXPECT_FALSE(connectable(50));
}

TEST_F(JobPipesTest, PipeNumbersAboveTheArrayCreateNothing) {
    dir_.write("DATA/WIN.dat", "PIPE_NUMBERS 2001\n");
    int flag = 0;
    EXPECT_EQ(OS_PROC_Create_Job_data_pipes(&flag), 2);
    EXPECT_EQ(OS_PROC_get_pipe_count(), 0);
    EXPECT_FALSE(connectable(0));
}

TEST_F(JobPipesTest, PipeNumbersSetsTheCountAndResetRecreates) {
    dir_.write("DATA/WIN.dat", "PIPE_NUMBERS 3\n");
    int flag = 0;
    ASSERT_EQ(OS_PROC_Create_Job_data_pipes(&flag), 1);
    EXPECT_EQ(OS_PROC_get_pipe_count(), 3);
    EXPECT_FALSE(connectable(3));
    EXPECT_EQ(OS_PROC_Reset_Job_data_pipe(1), 1);
    EXPECT_TRUE(connectable(1));
    EXPECT_EQ(OS_PROC_Reset_Job_data_pipe(7), 2);
}

TEST_F(JobPipesTest, SignalingWhileQrnamIsDownGives5AtOnce) {
    EXPECT_EQ(OS_PROC_write_to_signaling_job_pipe("bot"), 5);
    EXPECT_EQ(clock_->slept_ms(), 0);
}

TEST_F(JobPipesTest, BotArrivesWithItsNul) {
    dir_.write("DATA/WIN.dat", "PIPE_NUMBERS 1\n");
    ASSERT_EQ(initExistanceObject("qrnam"), 1);   // qrnam "runs"
    // The server must exist before the data pipes are created, because that call sends "bot" to
    // it. The version stands before the agent name here, the reverse of the data pipe names.
    plat::PipeServer* qrnam =
        plat::pipe_create_server(std::string("\\\\.\\Pipe\\NamedPipe_job_number_pipe_") + version_ + "_A1");
    ASSERT_NE(qrnam, nullptr);
    int flag = 0;
    ASSERT_EQ(OS_PROC_Create_Job_data_pipes(&flag), 1);
    EXPECT_EQ(flag, 1);
    plat::PipeConn* conn = plat::pipe_accept(qrnam, 1000);
    ASSERT_NE(conn, nullptr);
    char buf[16] = {};
    std::size_t got = 0;
    ASSERT_EQ(plat::pipe_read(conn, buf, sizeof buf, &got), 1);
    // Length 4 takes in the NUL that ends the literal.
    EXPECT_EQ(std::string(buf, got), std::string("bot", 4));
    plat::pipe_close(conn);
    plat::pipe_close_server(qrnam);
}

TEST_F(JobPipesTest, KillCommandWithAndWithoutAListener) {
    // Without a listener the call still gives 1, after 2000 ms on the fake clock; the write that
    // follows reports the lack.
    EXPECT_EQ(OS_PROC_Create_kill_cmd_listener_pipe(), 1);   // nobody listens
    EXPECT_EQ(clock_->slept_ms(), 2000);
    EXPECT_EQ(OS_PROC_write_cmd_listener_pipe("12345"), 1);
    plat::PipeServer* listener = plat::pipe_create_server("\\\\.\\pipe\\ULV_JOB_A1");
    ASSERT_NE(listener, nullptr);
    EXPECT_EQ(OS_PROC_Create_kill_cmd_listener_pipe(), 1);
    EXPECT_EQ(OS_PROC_write_cmd_listener_pipe("12345"), 0);
    plat::PipeConn* conn = plat::pipe_accept(listener, 1000);
    ASSERT_NE(conn, nullptr);
    char buf[16] = {};
    std::size_t got = 0;
    ASSERT_EQ(plat::pipe_read(conn, buf, sizeof buf, &got), 1);
    EXPECT_EQ(std::string(buf, got), std::string("12345", 6));
    plat::pipe_close(conn);
    plat::pipe_close_server(listener);
}

}  // namespace
