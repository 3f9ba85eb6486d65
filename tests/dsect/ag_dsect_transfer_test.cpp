// Framed messages on sessions (against the scheduler-server double) and in files.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/os/os_proc.h"
#include "tests/dsect/dsect_test_util.h"
#include "tests/dsect/session_test_util.h"

namespace {

using dsect_test::SessionFixture;
using dsect_test::text_of;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

std::atomic<int> g_allocs{0};
void* counting_alloc(std::size_t size) {
    ++g_allocs;
    return std::malloc(size);
}
void* failing_alloc(std::size_t) { return nullptr; }
std::atomic<std::size_t> g_largest{0};
void* measuring_alloc(std::size_t size) {
    if (size > g_largest) g_largest = size;
    return std::malloc(size);
}
constexpr std::size_t kFirstPiece = 64 * 1024;

struct FrameCase {
    const char* name;
    const char* frame;
    int rc;
    int len;
};

class DsectFrame : public ::testing::TestWithParam<FrameCase> {};

TEST_P(DsectFrame, LengthIsEightHexDigitsWithinTheMaximum) {
    const FrameCase& c = GetParam();
    char hdr[DSECT_FRAME_LEN + 1];
    std::memcpy(hdr, c.frame, DSECT_FRAME_LEN);
    hdr[DSECT_FRAME_LEN] = 'x';
    int len = -1;
    EXPECT_EQ(AG_dsect_get_size_header(hdr, &len), c.rc);
    EXPECT_EQ(len, c.rc == 1 ? c.len : -1);
    EXPECT_EQ(hdr[DSECT_FRAME_LEN], '\0');
}

INSTANTIATE_TEST_SUITE_P(
    Frames, DsectFrame,
    ::testing::Values(FrameCase{"Lower", "a 0000012c", 1, 300}, FrameCase{"Upper", "a 0000012C", 1, 300},
                      FrameCase{"Empty", "a 00000000", 1, 0}, FrameCase{"AtMaximum", "a 01000000", 1, 16777216},
                      FrameCase{"AboveMaximum", "a 01000001", 2, 0}, FrameCase{"AllBitsSet", "a ffffffff", 2, 0},
                      FrameCase{"NotHex", "a 0000012g", 2, 0}, FrameCase{"Blank", "a  000012c", 2, 0},
                      FrameCase{"Sign", "a -0000001", 2, 0}, FrameCase{"Prefix", "a 0x00012c", 2, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DsectFrameWrite, LengthGoesOutAsEightLowerCaseDigits) {
    char hdr[DSECT_FRAME_LEN + 1];
    AG_dsect_set_size_header(hdr, 300);
    EXPECT_STREQ(hdr, "a 0000012c");
    AG_dsect_set_size_header(hdr, 0);
    EXPECT_STREQ(hdr, "a 00000000");
}

class DsectTransfer : public SessionFixture {
protected:
    ~DsectTransfer() override { dsect_io::set_alloc(nullptr); }

    // Sends one message of records (each made by its maker) with the communication trace on, and
    // returns the trace file.
    std::string traced_message(const std::vector<std::function<int(DSECT*)>>& makers) {
        params.set("CONFIG", "COMM_TRACE", "1");
        SchedServerDouble server({SchedStep::read(), SchedStep::confirm()});
        connect(server);
        OS_COMM_trace_initialze(&handle);
        DSECT_LIST list;
        EXPECT_EQ(DSECT_LIST_create(&list, 0, "13", "CM", "G ", "D", "L", "100001200005", 1, "agentA", "qrnsrv", "",
                                    "SAP", "1.0"),
                  1);
        for (const auto& make : makers) {
            DSECT d;
            EXPECT_EQ(make(&d), 1);
            DSECT_LIST_append(&list, &d);
            DSECT_ONE_delete(&d);
        }
        DSECT_MSG msg;
        EXPECT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
        DSECT_LIST_free(&list);
        EXPECT_EQ(AG_DSECT_send_message(&session, &msg, 1), 1);
        AG_DSECT_message_delete(&msg);
        return tap.dir().read("PROCLOG/trc_" + std::string(OS_PROC_get_name()) + "_" + OS_PROC_get_pid_hex() + ".log");
    }

    static std::function<int(DSECT*)> param(const char* name, const char* value) {
        return [name, value](DSECT* d) { return DSECT_APPL_create_general_param("13", d, name, value); };
    }
};

TEST_F(DsectTransfer, WrittenMessageCarriesItsFrameAndReadsBackWhole) {
    SchedServerDouble server({SchedStep::read(), SchedStep::send(wire::framed(std::string(300, 'x')))});
    connect(server);
    std::string body(300, 'x');
    DSECT_MSG out_msg{body.data(), 300};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &out_msg), 1);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), body);
    EXPECT_EQ(in.text[in.len], '\0');
    AG_DSECT_message_delete(&in);
    server.join();
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].frame, "a 0000012c");
    EXPECT_EQ(server.received()[0].text, body);
}

TEST_F(DsectTransfer, EmptyMessageTravelsAsAFrameOfZeros) {
    SchedServerDouble server({SchedStep::read(), SchedStep::send("a 00000000")});
    connect(server);
    DSECT_MSG empty{nullptr, 0};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &empty), 1);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(in.len, 0);
    ASSERT_NE(in.text, nullptr);
    AG_DSECT_message_delete(&in);
    server.join();
    EXPECT_EQ(server.received().at(0).frame, "a 00000000");
}

TEST_F(DsectTransfer, ExactReadSkipsJunkInWholeBlocks) {
    SchedServerDouble server({SchedStep::send("0123456789" + wire::framed("hello"))});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), "hello");
    AG_DSECT_message_delete(&in);
}

struct BrokenCase {
    const char* name;
    std::vector<SchedStep> script;
    bool silent;
};

class DsectBrokenStream : public SessionFixture, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(DsectBrokenStream, ExactReadFailsAndLeavesTheOutputEmpty) {
    if (GetParam().silent) plat::set_poll_for_tests(true);
    SchedServerDouble server(GetParam().script);
    connect(server);
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 5};
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_EQ(in.len, 0);
    disconnect();
}

// The read-all reader takes the text into the message it hands out as it comes: a stream that
// ends early leaves nothing there (the sanitizer builds also show that nothing is kept).
TEST_P(DsectBrokenStream, ReadAllFailsAndLeavesTheOutputEmpty) {
    if (GetParam().silent) GTEST_SKIP() << "the read-all reader waits out its session's timeout";
    SchedServerDouble server(GetParam().script);
    connect(server);
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 5};
    EXPECT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_EQ(in.len, 0);
    disconnect();
}

INSTANTIATE_TEST_SUITE_P(
    Streams, DsectBrokenStream,
    ::testing::Values(BrokenCase{"CloseAfterTheFrame", {SchedStep::send("a 00000014"), SchedStep::close()}, false},
                      BrokenCase{"ShortBody", {SchedStep::send("a 00000014" + std::string(12, 'b')), SchedStep::close()}, false},
                      BrokenCase{"ShortFrame", {SchedStep::send("a 0000"), SchedStep::close()}, false},
                      BrokenCase{"FrameAboveTheMaximum", {SchedStep::send("a 7fffffff" + std::string(12, 'b'))}, false},
                      BrokenCase{"Silence", {SchedStep::silence()}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectTransfer, RefusedFrameAllocatesNothing) {
    SchedServerDouble server({SchedStep::send("a ffffffff")});
    connect(server);
    g_allocs = 0;
    dsect_io::set_alloc(counting_alloc);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(g_allocs.load(), 0);
    EXPECT_TRUE(tap.contains("exceeds the maximum"));
}

// A text is held as it comes: a long one grows to its size, and a frame that announces the
// maximum but sends a few bytes costs no more than the first piece.
TEST_F(DsectTransfer, AnAnnouncedTextIsHeldAsItComes) {
    const std::string big(200000, 'x');
    SchedServerDouble server({SchedStep::send(wire::framed(big) + "a 01000000" + std::string(12, 'b')), SchedStep::close()});
    connect(server);
    g_largest = 0;
    dsect_io::set_alloc(measuring_alloc);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), big);
    EXPECT_EQ(in.text[in.len], '\0');
    AG_DSECT_message_delete(&in);
    g_largest = 0;
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_LE(g_largest.load(), kFirstPiece + 1);
    disconnect();
}

TEST_F(DsectTransfer, AllocationFailureIsReported) {
    SchedServerDouble server({SchedStep::send(wire::framed("hello"))});
    connect(server);
    dsect_io::set_alloc(failing_alloc);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_comm_message_read(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_TRUE(tap.contains("AG_DSECT_comm_message_read: malloc failed"));
}

TEST_F(DsectTransfer, ReadAllTakesTheLargestMessageTheBufferHolds) {
    const std::string largest(32759, 'm');
    SchedServerDouble server({SchedStep::send(wire::framed(largest))});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(in.len, 32769);
    EXPECT_EQ(text_of(in), wire::framed(largest));
    AG_DSECT_message_delete(&in);
}

TEST_F(DsectTransfer, ReadAllDropsAnOverLongMessageAndStaysInStep) {
    SchedServerDouble server(
        {SchedStep::send(wire::framed(std::string(32760, 'o')) + wire::framed("next"))});
    connect(server);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 2);
    EXPECT_EQ(in.text, nullptr);
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000004next");
    AG_DSECT_message_delete(&in);
}

TEST_F(DsectTransfer, FrameSplitOverTwoWritesIsReadWhole) {
    const std::string two = wire::framed("first") + wire::framed("second");
    SchedServerDouble server({SchedStep::send(two, 4)});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000005first");
    AG_DSECT_message_delete(&in);
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), "second");
    AG_DSECT_message_delete(&in);
}

TEST_F(DsectTransfer, TwoMessagesInOneWriteAreReadOneByOne) {
    SchedServerDouble server(
        {SchedStep::send(wire::framed("one") + wire::framed("two") + wire::framed("three"))});
    connect(server);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000003one");
    AG_DSECT_message_delete(&in);
    ASSERT_EQ(AG_DSECT_comm_message_read_all(&session, &in), 1);
    EXPECT_EQ(text_of(in), "a 00000003two");
    AG_DSECT_message_delete(&in);
    ASSERT_EQ(AG_DSECT_comm_message_read(&session, &in), 1);
    EXPECT_EQ(text_of(in), "three");
    AG_DSECT_message_delete(&in);
}

struct ConfirmCase {
    const char* name;
    const char* mid;
    bool all;   // the one-write and read-all path
    int rc;
    const char* trace;
};

class DsectConfirm : public SessionFixture, public ::testing::WithParamInterface<ConfirmCase> {};

TEST_P(DsectConfirm, SendWaitsForAConfirmation) {
    const ConfirmCase& c = GetParam();
    SchedServerDouble server({SchedStep::read(), SchedStep::confirm(c.mid)});
    connect(server);
    DSECT_MSG msg = dsect_test::text_message("status");
    int rc;
    if (c.all) {
        DSECT_MSG framed;
        ASSERT_EQ(ag_dsect_prepare_header_and_dsect(&msg, &framed), 1);
        EXPECT_EQ(framed.len, msg.len + 10);
        rc = AG_DSECT_send_message_all(&session, &framed, 1);
        AG_DSECT_message_delete(&framed);
    } else {
        rc = AG_DSECT_send_message(&session, &msg, 1);
    }
    EXPECT_EQ(rc, c.rc);
    if (c.trace[0] != '\0') {
        EXPECT_TRUE(tap.contains(c.trace));
    }
    server.join();
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].text, text_of(msg));
    EXPECT_EQ(server.received()[0].first_type(), DSECT_TYPE_TEXT);
    AG_DSECT_message_delete(&msg);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, DsectConfirm,
    ::testing::Values(ConfirmCase{"Confirmed", "C", false, 1, ""},
                      ConfirmCase{"Refused", "E", false, 2, "DSECT header MID is not confirmation"},
                      ConfirmCase{"ConfirmedInOneWrite", "C", true, 1, ""},
                      ConfirmCase{"RefusedInOneWrite", "E", true, 2,
                                  "AG_DSECT_send_message_all: DSECT header MID is not confirmation"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectTransfer, NoConfirmationArrivingFailsTheSend) {
    SchedServerDouble server({SchedStep::read(), SchedStep::close()});
    connect(server);
    DSECT_MSG msg = dsect_test::text_message("status");
    EXPECT_EQ(AG_DSECT_send_message(&session, &msg, 1), 2);
    EXPECT_TRUE(tap.contains("Confirmation receive failed."));
    AG_DSECT_message_delete(&msg);
}

struct WriteModeCase {
    const char* name;
    const char* persistent;
    const char* java_ar;
};

class DsectWriteMode : public SessionFixture, public ::testing::WithParamInterface<WriteModeCase> {};

TEST_P(DsectWriteMode, FrameAndTextLeaveInOneWriteInEveryMode) {
    const WriteModeCase& c = GetParam();
    params.set("CONFIG", "PERSISTENT_AR_AG_CONNECTION", c.persistent);
    params.set("CONFIG", "JAVA_AR", c.java_ar);
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    const std::string body(300, 'p');
    DSECT_MSG msg{const_cast<char*>(body.data()), 300};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    server.join();
    EXPECT_EQ(plat::sock_test_hooks().largest_send.load(), 310);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].frame + server.received()[0].text, "a 0000012c" + body);
}

INSTANTIATE_TEST_SUITE_P(Modes, DsectWriteMode,
                         ::testing::Values(WriteModeCase{"Persistent", "Y", "Y"},
                                           WriteModeCase{"NoJavaRouter", "Y", "N"},
                                           WriteModeCase{"NotPersistent", "N", "Y"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A message longer than a round of the send buffer: the frame and the text's start share the
// first round, and the rest follows in whole rounds, in order.
TEST_F(DsectTransfer, MessageBeyondTheSendBufferLeavesFrameFirstInRoundsOfItsSize) {
    plat::sock_test_hooks().fake_sndbuf = 512;   // rounds of 256 bytes
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    std::string body(1000, '\0');
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    DSECT_MSG msg{body.data(), static_cast<int>(body.size())};
    ASSERT_EQ(AG_DSECT_comm_message_write(&session, &msg), 1);
    server.join();
    EXPECT_EQ(plat::sock_test_hooks().largest_send.load(), 256);
    ASSERT_EQ(server.received().size(), 1u);
    EXPECT_EQ(server.received()[0].frame + server.received()[0].text, "a 000003e8" + body);
}

TEST_F(DsectTransfer, CommunicationTraceShowsNoSecret) {
    const std::string trace =
        traced_message({param("PASSWORD_KEY", "s3cretKey"), [](DSECT* d) { return DSECT_APPL_create_ping("13", d); },
                        param("KEY_PASSPHRASE", "pass2Phrase")});
    EXPECT_NE(trace.find("SIZE: a 0000"), std::string::npos);
    EXPECT_NE(trace.find("DATA: <<<HEADER"), std::string::npos);
    EXPECT_NE(trace.find("DSECT_VARIABLE_NAME='PASSWORD_KEY' DSECT_VARIABLE_VALUE='Private Data'"), std::string::npos)
        << trace;
    EXPECT_NE(trace.find("DSECT_VARIABLE_NAME='KEY_PASSPHRASE' DSECT_VARIABLE_VALUE='Private Data'"), std::string::npos);
    EXPECT_EQ(trace.find("s3cretKey"), std::string::npos);
    EXPECT_EQ(trace.find("pass2Phrase"), std::string::npos);
    EXPECT_EQ(tap.dir().read("PROCLOG/trace_tap.log").find("s3cretKey"), std::string::npos);
}

TEST_F(DsectTransfer, CommunicationTraceShowsEachRecordWithItsOwnFields) {
    // A private parameter hides only its own value: the records after it show theirs, each after
    // its type and length.
    const std::string trace = traced_message(
        {param("PASSWORD_KEY", "s3cretKey"), param("PLAIN_KEY", "visible value"), param("OTHER", "v2")});
    const std::regex shown(
        " \\| DSECT type=\\d+ length=\\d+ DSECT_VARIABLE_NAME='PASSWORD_KEY' DSECT_VARIABLE_VALUE='Private Data'"
        " \\| DSECT type=\\d+ length=\\d+ DSECT_VARIABLE_NAME='PLAIN_KEY' DSECT_VARIABLE_VALUE='visible value'"
        " \\| DSECT type=\\d+ length=\\d+ DSECT_VARIABLE_NAME='OTHER' DSECT_VARIABLE_VALUE='v2'>>>");
    EXPECT_TRUE(std::regex_search(trace, shown)) << trace;
    EXPECT_EQ(trace.find("s3cretKey"), std::string::npos);
}

// ---------------------------------------------------------------- files

class DsectFile : public dsect_test::AgentFixture {};

TEST_F(DsectFile, SavedMessageLoadsBack) {
    std::string body = "0100" + std::string(40, 'f');
    DSECT_MSG msg{body.data(), static_cast<int>(body.size())};
    ASSERT_EQ(AG_DSECT_file_write("TEMP\\onstmt.dat", &msg), 1);
    EXPECT_EQ(dir.read("TEMP/onstmt.dat"), "a 0000002c" + body);
    DSECT_MSG in;
    ASSERT_EQ(AG_DSECT_file_read("TEMP\\onstmt.dat", &in), 1);
    EXPECT_EQ(text_of(in), body);
    AG_DSECT_message_delete(&in);
}

struct FileCase {
    const char* name;
    std::string content;
    int rc;
    std::string text;
};

class DsectFileRead : public dsect_test::AgentFixture, public ::testing::WithParamInterface<FileCase> {};

TEST_P(DsectFileRead, ContentDecidesTheResult) {
    dir.write("TEMP/msg.dat", GetParam().content);
    DSECT_MSG in{reinterpret_cast<char*>(0x1), 3};
    EXPECT_EQ(AG_DSECT_file_read("TEMP\\msg.dat", &in), GetParam().rc);
    EXPECT_EQ(text_of(in), GetParam().text);
    if (in.text != nullptr) AG_DSECT_message_delete(&in);
}

INSTANTIATE_TEST_SUITE_P(
    Files, DsectFileRead,
    ::testing::Values(FileCase{"Exact", "a 00000014" + std::string(20, 'e'), 1, std::string(20, 'e')},
                      FileCase{"ShortBody", "a 00000014" + std::string(12, 'e'), 5, ""},
                      FileCase{"Empty", "a 00000000", 1, ""},
                      FileCase{"ShortFrame", "a 0000", 5, ""},
                      FileCase{"BadFrame", "a 0000001z" + std::string(30, 'e'), 2, ""},
                      FileCase{"FrameAboveTheMaximum", "a 7fffffff" + std::string(30, 'e'), 2, ""},
                      FileCase{"BeyondTheFirstPiece", "a 00030d40" + std::string(200000, 'e'), 1,
                               std::string(200000, 'e')},
                      FileCase{"AnnouncesMoreThanItHolds", "a 01000000" + std::string(12, 'e'), 5, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectFile, AnnouncedMaximumWithFewBytesCostsOneFirstPiece) {
    dir.write("TEMP/msg.dat", "a 01000000" + std::string(12, 'e'));
    g_largest = 0;
    dsect_io::set_alloc(measuring_alloc);
    DSECT_MSG in;
    EXPECT_EQ(AG_DSECT_file_read("TEMP\\msg.dat", &in), 5);
    dsect_io::set_alloc(nullptr);
    EXPECT_EQ(in.text, nullptr);
    EXPECT_LE(g_largest.load(), kFirstPiece + 1);
}

TEST_F(DsectFile, MissingFileIsAnError) {
    DSECT_MSG in;
    EXPECT_NE(AG_DSECT_file_read("TEMP\\none.dat", &in), 1);
    EXPECT_EQ(in.text, nullptr);
}

TEST(DsectMessageDelete, NullTextIsRefused) {
    DSECT_MSG none;
    EXPECT_EQ(AG_DSECT_message_delete(&none), 2);
}

}  // namespace
