// The queued logger: lines of registered threads reach their own files in queue order through
// one writer thread; close markers, levels, rotation and the main thread's close.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_logger.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_thread.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fresh_process.h"

namespace {

// Drives the logger by two routes and then reads back the files it wrote. Some tests set
// LOGGER_QUE in CONFIG and trace through OS_DIAG; the others register records with reg() and call
// Logger_enqueue themselves. Queued lines may be read once the main thread has closed its log or
// called drain(), since until then some can still wait in the queue.
class QueuedLoggerTest : public ::testing::Test {
protected:
    // The queue a test turned on stays on for the process: later tests trace directly again.
    ~QueuedLoggerTest() override {
        GM_PARAM_clear();
        OS_DIAG_reset_for_tests();
    }
    static void reg(int id, const std::string& path, int slot0, int rotation = 0, std::int64_t max_size = 0,
                    int versions = 0) {
        // Zeroed first, so the level slots after slot 0 stay 0. Ids such as 101 stand for a thread
        // without one having to run.
        OS_DIAG_logger_registration r{};
        std::snprintf(r.trace_name, sizeof r.trace_name, "T%d", id);
        std::snprintf(r.trace_path, sizeof r.trace_path, "%s", path.c_str());
        r.level_slots[0] = slot0;
        r.rotation_enabled = rotation;
        r.max_size = max_size;
        r.max_versions = versions;
        r.thread_id = id;
        Logger_register(&r);
    }
    // Waits until the writer has finished every queued line (the main thread's close).
    static void drain() { Logger_close(); }
    testsupport::AgentDir dir_;
};

TEST_F(QueuedLoggerTest, NoWriterUnlessLoggerQueIsY) {
    if (!testsupport::in_fresh_process()) return;   // the writer, once made, serves the process to its end
    dir_.write("DATA/CONFIG.dat", "LOGGER_QUE N\n");
    OS_DIAG_open("PROCLOG\\n.log", "N");
    OS_DIAG_set_debug_level(2);
    OS_DIAG_TRACE(1, "direct");
    OS_DIAG_close();
    EXPECT_FALSE(OS_DIAG_queued_logger_on());
    EXPECT_FALSE(Logger_exists());
    EXPECT_NE(dir_.read("PROCLOG/n.log").find("N:direct\n"), std::string::npos);
}

TEST_F(QueuedLoggerTest, ThreadsLinesReachTheirOwnFilesInQueueOrder) {
    dir_.write("DATA/CONFIG.dat", "LOGGER_QUE Y\n");
    auto worker = [](const char* path, const char* name) {
        OS_DIAG_open(path, name);
        OS_DIAG_set_debug_level(3);
        for (int i = 0; i < 50; ++i) OS_DIAG_TRACE(2, "line %d", i);
        OS_DIAG_TRACE(4, "too detailed");
        OS_DIAG_close();
    };
    std::thread a(worker, "PROCLOG\\a.log", "A");
    std::thread b(worker, "PROCLOG\\b.log", "B");
    // Both threads must have queued their last line before the main thread's close starts to wait;
    // without the joins a file could be read half written.
    a.join();
    b.join();
    EXPECT_TRUE(OS_DIAG_queued_logger_on());
    EXPECT_TRUE(Logger_exists());
    OS_DIAG_open("PROCLOG\\main.log", "M");   // the main thread's close waits for the writer
    OS_DIAG_close();
    for (const char* f : {"PROCLOG/a.log", "PROCLOG/b.log"}) {
        const std::string text = dir_.read(f);
        std::size_t at = 0;
        for (int i = 0; i < 50; ++i) {
            std::size_t next = text.find(":line " + std::to_string(i) + "\n", at);
            ASSERT_NE(next, std::string::npos) << f << " " << i;
            at = next;
        }
        EXPECT_EQ(text.find("too detailed"), std::string::npos);
        EXPECT_EQ(text.find("#@#@#@##"), std::string::npos);
    }
}

// Of seven lines one is written. Id 999 has no record, the empty text is dropped, level 4 is above
// the 3 of id 101, and level 1 is above the 0 of id 102.
TEST_F(QueuedLoggerTest, DroppedLinesLevelsAndTheMarker) {
    reg(101, "PROCLOG\\r101.log", 3);
    reg(102, "PROCLOG\\r102.log", 0);
    Logger_enqueue("never registered\n", 999, 1);
    Logger_enqueue("one\n", 101, 1);
    Logger_enqueue("", 101, 1);
    Logger_enqueue("too high\n", 101, 4);
    Logger_enqueue("slot zero\n", 102, 1);
    // The marker counts anywhere in a line: this one ends the record of id 101, so neither it nor
    // the next line reaches the file.
    Logger_enqueue("text with #@#@#@## inside\n", 101, 1);
    Logger_enqueue("after the marker\n", 101, 1);
    drain();
    EXPECT_EQ(dir_.read("PROCLOG/r101.log"), "one\n");
    EXPECT_EQ(dir_.read("PROCLOG/r102.log"), "");
}

TEST_F(QueuedLoggerTest, SetAndGetLevelOfTheCallingThread) {
    EXPECT_EQ(Logger_get_level(), -1);
    reg(plat::thread_id(), "PROCLOG\\me.log", 2);
    EXPECT_EQ(Logger_get_level(), 2);
    Logger_set_level(5);
    EXPECT_EQ(Logger_get_level(), 5);
    // Passes because the level was raised; at the registered level 2 it would be dropped.
    Logger_enqueue("level five\n", plat::thread_id(), 5);
    Logger_close();   // the main thread: waits, then drops its record
    EXPECT_EQ(Logger_get_level(), -1);
    EXPECT_EQ(dir_.read("PROCLOG/me.log"), "level five\n");
}

TEST_F(QueuedLoggerTest, RotationKeepsThreeGenerations) {
    reg(201, "PROCLOG\\rot.log", 1, 1, 1000, 3);
    // At 120 bytes a line the limit of 1000 is passed by the 9th line (1080), yet each kept file
    // holds 100 lines (12000 bytes): the size is checked once per hundred lines. The 600 lines
    // rotate six times and the three newest files stay.
    const std::string line = std::string(119, 'x') + "\n";
    for (int round = 0; round < 6; ++round) {
        for (int i = 0; i < 100; ++i) Logger_enqueue(line.c_str(), 201, 1);
    }
    drain();
    for (const char* g : {"PROCLOG/rot_01.log", "PROCLOG/rot_02.log", "PROCLOG/rot_03.log"}) {
        EXPECT_EQ(dir_.read(g).size(), 100 * line.size()) << g;
    }
    EXPECT_FALSE(dir_.exists("PROCLOG/rot_04.log"));
    EXPECT_FALSE(dir_.exists("PROCLOG/rot.log"));   // rotated after the last hundred
}

TEST_F(QueuedLoggerTest, MainThreadCloseRightAfterManyLinesLosesNothing) {
    const int self = plat::thread_id();
    reg(self, "PROCLOG\\many.log", 1);
    std::thread other([] {
        reg(plat::thread_id(), "PROCLOG\\other.log", 1);
        for (int i = 0; i < 5000; ++i) Logger_enqueue("o\n", plat::thread_id(), 1);
        Logger_close();   // not the main thread: the marker
    });
    for (int i = 0; i < 20000; ++i) Logger_enqueue("m\n", self, 1);
    other.join();
    Logger_close();
    // Two bytes a line: 20000 lines give 40000 bytes here, and 5000 give 10000 in the other file.
    EXPECT_EQ(dir_.read("PROCLOG/many.log").size(), 40000u);
    EXPECT_EQ(dir_.read("PROCLOG/other.log").size(), 10000u);
}

}  // namespace
