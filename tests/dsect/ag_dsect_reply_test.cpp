// Replies to the server's requests: the LAST and sequence rules, the builders and the senders
// (against the scheduler-server double), daily-log texts.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_kinds.h"
#include "tests/dsect/read_back_util.h"
#include "tests/dsect/session_test_util.h"

namespace {

using dsect_test::read_back;
using dsect_test::request_header;
using dsect_test::SessionFixture;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;
namespace wire = testsupport::sched_wire;

// Checks the agent's replies to a server request from three sides: built messages are read back
// field by field, sent ones are recorded by the server double, and raw bytes from a socket pair
// are compared with what the builders make. The request header runs through all of it, since each
// reply takes its next sequence number from there and raises it. Version and sequence settings are
// kept as copies by the code under test, so a test that changes them has to trigger a re-read
// first.
class DsectRules : public SessionFixture {};

struct LastCase {
    const char* name;
    // When a version is given it decides alone; the configured one counts only for nullptr.
    const char* version;   // nullptr: none given
    const char* last;
    const char* configured;
    const char* expected;
};

class DsectFixLast : public DsectRules, public ::testing::WithParamInterface<LastCase> {};

TEST_P(DsectFixLast, OnlyTBecomesLFromVersion14) {
    const LastCase& c = GetParam();
    params.set("CONFIG", "PROTOCOL_VERSION", c.configured);
    // Setting the parameter is not enough: the argument 1 makes the kept copy follow it, which
    // would otherwise still hold an earlier version.
    AG_dsect_get_config_dsect_version(1);
    EXPECT_STREQ(AG_DSECT_fix_last(c.version, c.last), c.expected);
}

// The rows with a given version pair it with a configured one from the other side of 14, so mixing
// up the two would turn the result around.
INSTANTIATE_TEST_SUITE_P(
    Flags, DsectFixLast,
    ::testing::Values(LastCase{"Version09", "09", "T", "14", "T"}, LastCase{"Version13", "13", "T", "14", "T"},
                      LastCase{"Version14", "14", "T", "01", "L"}, LastCase{"Version15", "15", "T", "01", "L"},
                      LastCase{"OtherFlag", "15", "D", "01", "D"}, LastCase{"Blank", "14", " ", "01", " "},
                      LastCase{"ConfiguredVersion", nullptr, "T", "14", "L"},
                      LastCase{"ConfiguredOld", nullptr, "T", "12", "T"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectRules, EmptyVersionRereadsTheConfiguredCopyAndNullDoesNot) {
    params.set("CONFIG", "PROTOCOL_VERSION", "13");
    EXPECT_EQ(AG_dsect_get_config_dsect_version(1), "13");
    params.set("CONFIG", "PROTOCOL_VERSION", "14");
    // The copy still says 13 although the parameter is 14 by now, so T stays; the empty version in
    // the next call refreshes the copy and T becomes L.
    EXPECT_STREQ(AG_DSECT_fix_last(nullptr, "T"), "T");
    EXPECT_STREQ(AG_DSECT_fix_last("", "T"), "L");
    EXPECT_EQ(AG_dsect_get_config_dsect_version(0), "14");
    params.erase("CONFIG", "PROTOCOL_VERSION");
    // With the parameter gone a re-read gives an empty version, not the last known one.
    EXPECT_EQ(AG_dsect_get_config_dsect_version(1), "");
}

struct SeqCase {
    const char* name;
    const char* fix_seq;   // nullptr: key missing
    const char* version;
    // 1 when the sequence is kept, 0 when it is not.
    int expected;
};

class DsectFixSeq : public DsectRules, public ::testing::WithParamInterface<SeqCase> {};

TEST_P(DsectFixSeq, SettingYOrVersion14KeepsTheSequence) {
    const SeqCase& c = GetParam();
    if (c.fix_seq != nullptr) params.set("CONFIG", "DSECT_FIX_SEQ", c.fix_seq);
    // Matters only to the row without a version, which falls back to this 14 and so expects 1.
    params.set("CONFIG", "PROTOCOL_VERSION", "14");
    AG_DSECT_fix_seq("");   // re-reads the setting
    EXPECT_EQ(AG_DSECT_fix_seq(c.version), c.expected);
}

// Only a capital Y switches the setting on: a missing key and a lower-case y both count as no, and
// then the version alone decides.
INSTANTIATE_TEST_SUITE_P(
    Settings, DsectFixSeq,
    ::testing::Values(SeqCase{"YesOldVersion", "Y", "01", 1}, SeqCase{"NoOldVersion", "N", "13", 0},
                      SeqCase{"NoVersion14", "N", "14", 1}, SeqCase{"MissingOldVersion", nullptr, "01", 0},
                      SeqCase{"MissingConfiguredVersion", nullptr, nullptr, 1}, SeqCase{"Lower", "y", "01", 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- builders

TEST_F(DsectRules, ConfirmationCarriesLBefore14AndTheRequestsFlagFrom14) {
    struct {
        const char* version;
        const char* last;
        const char* sent;
    } cases[] = {{"13", " ", "L"}, {"13", "T", "L"}, {"14", " ", " "}, {"14", "T", "L"}};
    // Each turn takes a fresh request, so the sequence starts at 7 every time.
    for (const auto& c : cases) {
        DSECT_HEADER req = request_header(c.version, c.last);
        DSECT_MSG msg;
        ASSERT_EQ(AG_DSECT_pack_confirm_dsect(&req, &msg), 1);
        dsect_test::ReadBack back = read_back(msg);
        EXPECT_STREQ(back.header.mid, "C");
        // Before 14 the request's flag is ignored and L goes out. From 14 on a blank stays blank,
        // while T still passes through the rule that makes it L.
        EXPECT_STREQ(back.header.last, c.sent) << c.version << " '" << c.last << "'";
        EXPECT_EQ(back.header.seq, 8);
        // The builder raises the number in the caller's own header, so message and request agree
        // on 8.
        EXPECT_EQ(req.seq, 8);
        EXPECT_STREQ(back.header.siid, "100001200005");
        EXPECT_TRUE(back.records.empty());
        AG_DSECT_message_delete(&msg);
    }
}

TEST_F(DsectRules, ErrorTextIsFormattedAndCut) {
    DSECT_HEADER req = request_header("13");
    DSECT_MSG msg;
    // The text is a printf format here, unlike the plain text the error sender takes.
    ASSERT_EQ(AG_DSECT_pack_error_dsect(&req, &msg, 12, "%s failed with %d", "job", 5), 1);
    dsect_test::ReadBack back = read_back(msg);
    EXPECT_STREQ(back.header.mid, "E");
    EXPECT_STREQ(back.header.last, "L");
    ASSERT_EQ(back.records.size(), 1u);
    EXPECT_EQ(back.records[0].first, DSECT_TYPE_ERRCD);
    EXPECT_EQ(back.records[0].second["DSECT_ERROR_MESSAGE"], "job failed with 5");
    // Compared as a number because the field has a fixed width: 42 travels as "000042".
    EXPECT_EQ(std::atoi(back.records[0].second["DSECT_ERROR_CODE"].c_str()), 12);
    AG_DSECT_message_delete(&msg);

    // 2,000 characters: the builder keeps 1,023, the record's field carries its 999.
    const std::string long_text(2000, 'e');
    ASSERT_EQ(AG_DSECT_pack_error_dsect(&req, &msg, 1, "%s", long_text.c_str()), 1);
    back = read_back(msg);
    EXPECT_EQ(back.records.at(0).second["DSECT_ERROR_MESSAGE"], std::string(999, 'e'));
    // Two errors were built from the same request, which takes it from 7 to 9.
    EXPECT_EQ(req.seq, 9);
    AG_DSECT_message_delete(&msg);
}

TEST_F(DsectRules, DailyLogLineKeepsFourCharactersOfDateAndTime) {
    DSECT_HEADER req = request_header("13");
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_qrnlog_dsect(&req, "0001a", "5100", "job ended", &msg), 1);
    dsect_test::ReadBack back = read_back(msg);
    EXPECT_STREQ(back.header.mid, "D");
    EXPECT_STREQ(back.header.last, "L");
    ASSERT_EQ(back.records.size(), 1u);
    // Not const, because looking up a field by [] may insert it; a field the record lacks reads as
    // empty and fails its comparison.
    auto& f = back.records[0].second;
    EXPECT_EQ(f["DATE"], "2023");
    EXPECT_EQ(f["TIME"], "2213");
    EXPECT_EQ(f["DSECT_MSGID"], "5100");
    EXPECT_EQ(f["MESSAGE"], "job ended");
    AG_DSECT_message_delete(&msg);
}

struct MsgCase {
    const char* name;
    const char* entry;   // nullptr: none in MSGTBL
    // Size of the output buffer, its NUL included.
    std::size_t size;
    int rc;
    const char* text;
};

class DsectFormatedMsg : public DsectRules, public ::testing::WithParamInterface<MsgCase> {};

TEST_P(DsectFormatedMsg, TableEntryFormatsTheArguments) {
    const MsgCase& c = GetParam();
    // Another entry keeps the table from being empty, so the missing rows test a missing message,
    // not a missing table.
    params.set("MSGTBL", "5100", "x");
    if (c.entry != nullptr) params.set("MSGTBL", "5123", c.entry);
    // Filled with a visible character so that text without its NUL in the right place would not
    // compare equal.
    std::vector<char> out(c.size, '#');
    EXPECT_EQ(AG_DSECT_formated_msg(out.data(), out.size(), "5123", "ORD01", 7), c.rc);
    EXPECT_STREQ(out.data(), c.text);
}

// A buffer of 10 leaves 9 characters, "Order ORD", and one of 12 leaves 11, "Read Messag". The
// first row also shows that blanks at the end of an entry are dropped, and the missing ones that a
// text is written even with return code 6.
INSTANTIATE_TEST_SUITE_P(
    Entries, DsectFormatedMsg,
    ::testing::Values(MsgCase{"Found", "Order %s ended with %d   ", 100, 1, "Order ORD01 ended with 7"},
                      MsgCase{"Cut", "Order %s ended with %d", 10, 1, "Order ORD"},
                      MsgCase{"Missing", nullptr, 100, 6, "Read Message Failed. msgid: 5123"},
                      MsgCase{"MissingCut", nullptr, 12, 6, "Read Messag"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------- senders against the double

class DsectReplySend : public SessionFixture {
protected:
    // The TEXT of every message the double read, and their LAST flags.
    static std::vector<std::string> texts(const std::vector<testsupport::SchedMessage>& got) {
        std::vector<std::string> out;
        for (const auto& m : got) {
            // A message can hold several TEXT records and each gives its own string, so the result
            // may be longer than the list of messages.
            for (const auto& [type, rec] : m.records) {
                if (type == DSECT_TYPE_TEXT) out.push_back(wire::text_of(rec, m.version));
            }
        }
        return out;
    }
};

TEST_F(DsectReplySend, ThreeTextRepliesContinueTheSequence) {
    // One read step for each message the test expects.
    SchedServerDouble server({SchedStep::read(), SchedStep::read(), SchedStep::read()});
    connect(server);
    DSECT_HEADER req = request_header("13");
    unsigned count = 0;
    ASSERT_EQ(AG_DSECT_send_text_dsect(&session, &req, 0, &count, "one"), 1);
    ASSERT_EQ(AG_DSECT_send_text_dsect(&session, &req, 0, &count, "two"), 1);
    // The third argument marks the last reply: 1 puts L on it, while the two before carry a blank.
    ASSERT_EQ(AG_DSECT_send_text_dsect(&session, &req, 1, &count, "three"), 1);
    // The double has to be finished before its messages are looked at, so the join comes first.
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(got[i].seq, 8 + i);
        EXPECT_EQ(got[i].mid, "D");
        EXPECT_EQ(got[i].siid, "100001200005");
        EXPECT_EQ(got[i].appl_type, "SAP");
        EXPECT_EQ(got[i].last, i == 2 ? "L" : " ");
    }
    EXPECT_EQ(texts(got), (std::vector<std::string>{"one", "two", "three"}));
    // The request ends on the number of the last reply, 7 + 3, ready for a further one to go on
    // from.
    EXPECT_EQ(req.seq, 10);
    EXPECT_EQ(count, 3u);
}

TEST_F(DsectReplySend, ConfirmationFrom14TakesTheGivenFlag) {
    SchedServerDouble server({SchedStep::read(), SchedStep::read()});
    connect(server);
    DSECT_HEADER req14 = request_header("14", " ");
    // The given T replaces the request's blank and then goes out as L; with version 13 below, L
    // goes out whatever is given.
    ASSERT_EQ(AG_DSECT_send_confirm_dsect(&session, &req14, "T"), 1);
    DSECT_HEADER req13 = request_header("13", " ");
    ASSERT_EQ(AG_DSECT_send_confirm_dsect(&session, &req13, " "), 1);
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].mid, "C");
    EXPECT_EQ(got[0].last, "L");
    EXPECT_EQ(got[1].last, "L");
    // A confirmation is a header without records, for which the double reports type 0.
    EXPECT_EQ(got[0].first_type(), 0);
}

TEST_F(DsectReplySend, ErrorGoesOutWithItsCode) {
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    DSECT_HEADER req = request_header("13");
    // The percent signs must arrive untouched: the sender takes finished text, not a format. Its
    // 13 characters are the "013" expected below.
    ASSERT_EQ(AG_DSECT_send_error_dsect(&session, &req, 42, "100% wrong %s"), 1);
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].mid, "E");
    ASSERT_EQ(got[0].first_type(), DSECT_TYPE_ERRCD);
    // 04 | length | DF_I6 code | DF_VAR3 text, read by hand.
    EXPECT_EQ(got[0].records[0].second.substr(6), "000042" "013" "100% wrong %s");
}

struct ChunkCase {
    const char* name;
    std::size_t length;
    // 0 asks for no chunking, yet a piece still holds at most 32,768 characters.
    unsigned chunk;
    std::vector<std::size_t> pieces;
};

class DsectChunks : public DsectReplySend, public ::testing::WithParamInterface<ChunkCase> {};

TEST_P(DsectChunks, TextGoesOutInChunksWithLOnTheLast) {
    const ChunkCase& c = GetParam();
    std::vector<SchedStep> script(c.pieces.size(), SchedStep::read());
    SchedServerDouble server(script);
    connect(server);
    std::string text;
    // A running alphabet makes lost or swapped pieces visible: 16,384 is no multiple of 26, so the
    // pieces start on different letters.
    for (std::size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
    DSECT_HEADER req = request_header("13");
    unsigned count = 0;
    ASSERT_EQ(AG_DSECT_send_text_dsect_in_chunks(&session, &req, &count, text.c_str(), c.chunk), 1);
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), c.pieces.size());
    std::vector<std::string> parts = texts(got);
    std::string joined;
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(parts.at(i).size(), c.pieces[i]);
        // Only the final piece may carry L, since it ends the reply.
        EXPECT_EQ(got[i].last, i + 1 == got.size() ? "L" : " ");
        joined += parts[i];
    }
    EXPECT_EQ(joined, text);
    EXPECT_EQ(count, c.pieces.size());
    // Each piece is a message of its own and takes a number, so three pieces lead from 7 to 10.
    EXPECT_EQ(req.seq, 7 + static_cast<int>(c.pieces.size()));
}

// 40,000 in chunks of 16,384 leaves 7,232 for the third. A chunk size of 50,000 is held to 32,768,
// and an exact multiple must not add an empty message at the end.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DsectChunks,
    ::testing::Values(ChunkCase{"Chunks16384", 40000, 16384, {16384, 16384, 7232}},
                      ChunkCase{"WholeText", 1000, 0, {1000}},
                      ChunkCase{"WholeLongText", 70000, 0, {32768, 32768, 4464}},
                      ChunkCase{"ChunkAboveTheArea", 40000, 50000, {32768, 7232}},
                      ChunkCase{"ExactMultiple", 200, 100, {100, 100}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DsectReplySend, EmptyTextSendsNothing) {
    SchedServerDouble server({SchedStep::silence()});
    connect(server);
    DSECT_HEADER req = request_header("13");
    unsigned count = 0;
    // Having nothing to send counts as success: the result is 1 and no sequence number is used up.
    EXPECT_EQ(AG_DSECT_send_text_dsect_in_chunks(&session, &req, &count, "", 100), 1);
    // No message will reach the double, so the connection is closed before waiting for it.
    disconnect();
    server.join();
    EXPECT_TRUE(server.received().empty());
    EXPECT_EQ(req.seq, 7);
}

TEST_F(DsectReplySend, LongTextIsOneMessageOfTextRecords) {
    SchedServerDouble server({SchedStep::read()});
    connect(server);
    std::string text(70000, 'l');
    // Marks the first character beyond a full record; it must turn up at the start of the second
    // one, which shows that the cut neither drops nor repeats a character.
    text[32768] = 'm';
    DSECT_HEADER req = request_header("13");
    unsigned count = 0;
    ASSERT_EQ(AG_DSECT_send_long_text_dsect(&session, &req, 1, &count, text.c_str(), 70000), 1);
    server.join();
    const auto got = server.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].last, "L");
    // Three records but one message, so the sequence and the count go up by one only. Chunked
    // sending uses a number per piece instead.
    EXPECT_EQ(got[0].seq, 8);
    std::vector<std::string> parts = texts(got);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(parts[0].size(), 32768u);
    EXPECT_EQ(parts[1].size(), 32768u);
    EXPECT_EQ(parts[2].size(), 4464u);
    EXPECT_EQ(parts[1][0], 'm');
    EXPECT_EQ(count, 1u);
}

// ---------------------------------------------------------------- bytes on the wire

// What a session writes, read raw from the other end of a socket pair.
class RawPeer {
public:
    RawPeer() {
        int fds[2] = {-1, -1};
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        near_ = fds[0];
        far_ = fds[1];
        // Reads while the test is still writing: a long reply could fill the socket's buffer, and
        // the sender would then wait for a reader that does not come.
        reader_ = std::thread([this] {
            char buf[65536];
            ssize_t n = 0;
            while ((n = ::read(far_, buf, sizeof buf)) > 0) bytes_.append(buf, static_cast<std::size_t>(n));
        });
        // The session is filled in by hand with the near end of the pair, so no connect or
        // handshake adds bytes of its own.
        session.sock = near_;
        session.mode = OS_COMM_SERVER;
        session.proc = OS_COMM_PROC_REQUEST;
        session.timeout = 10;
    }
    // Needed even when a test stops early: destroying a thread that is still joinable ends the
    // process.
    ~RawPeer() { finish(); }
    // Everything written, once the writing end is closed.
    const std::string& finish() {
        // The order matters. Closing the near end lets the reader see the end of the stream, the
        // join waits until it has stored everything, and only then may its own descriptor go. The
        // -1 marks make a second call, as from the destructor, harmless.
        if (near_ >= 0) ::close(near_);
        near_ = -1;
        if (reader_.joinable()) reader_.join();
        if (far_ >= 0) ::close(far_);
        far_ = -1;
        return bytes_;
    }
    // Usable for sending only until finish() closes its socket.
    OS_COMM_SESSION session{};

private:
    int near_ = -1;
    int far_ = -1;
    std::thread reader_;
    // Filled by the reader thread without a lock; it may be read only after the join in finish().
    std::string bytes_;
};

// A built message behind its frame, as it goes out.
std::string framed(DSECT_MSG& msg) {
    // One byte more than the frame for the NUL that ends it, as the frame is turned into a string
    // below.
    char frame[DSECT_FRAME_LEN + 1];
    AG_dsect_set_size_header(frame, static_cast<unsigned>(msg.len));
    // The text is taken by its length, not up to a NUL, so the comparison covers every byte of the
    // message.
    std::string out = std::string(frame) + std::string(msg.text, static_cast<std::size_t>(msg.len));
    AG_DSECT_message_delete(&msg);
    return out;
}

struct WireCase {
    const char* version;
    int level;          // debug level while sending
    bool persistent;    // the router's one-write path
};

// Holds the senders to the builders: whichever path a sender takes at a debug level or for the
// router, its bytes must equal the framed messages built from the same request.
class DsectWireBytes : public SessionFixture, public ::testing::WithParamInterface<WireCase> {
protected:
    // The senders' bytes at the case's level, and the builders' bytes for the same requests.
    void expect_same(const std::function<void(OS_COMM_SESSION*, DSECT_HEADER*)>& send,
                     const std::function<std::string(DSECT_HEADER*)>& build) {
        const WireCase& c = GetParam();
        if (c.persistent) {
            AG_DSECT_AGENT_HOOKS hooks{};
            // Answers yes to the question whether the agent is persistent, which leads the sender
            // to the one-write path.
            hooks.is_persistent_ar_ag = [] { return 1; };
            AG_DSECT_set_agent_hooks(&hooks);
        }
        DSECT_HEADER sent_req = request_header(c.version);
        // Copied before anything is sent, so both sides start from the same sequence number and
        // flags.
        DSECT_HEADER built_req = sent_req;
        RawPeer peer;
        // The case's level holds for the send alone; it is back at 4 before the builders run.
        OS_DIAG_set_debug_level(c.level);
        send(&peer.session, &sent_req);
        OS_DIAG_set_debug_level(4);
        EXPECT_EQ(peer.finish(), build(&built_req));
        // Equal bytes are not enough: the sender must also leave the request where the builder
        // leaves it, or the next reply would get a wrong number.
        EXPECT_EQ(sent_req.seq, built_req.seq);
    }
};

TEST_P(DsectWireBytes, TextRepliesAreTheBuiltMessages) {
    std::string text;
    for (std::size_t i = 0; i < 40000; ++i) text += static_cast<char>('a' + i % 26);
    // Field lengths around the decimal and base-26 record lengths, one chunk, the largest value
    // and one beyond it.
    for (std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{9994}, std::size_t{9995}, std::size_t{16384},
                          std::size_t{32768}, std::size_t{40000}}) {
        // Names the length in a failure message, as all lengths share these checks.
        SCOPED_TRACE(n);
        const std::string piece = text.substr(0, n);
        unsigned sent_count = 0;
        unsigned built_count = 0;
        expect_same(
            [&](OS_COMM_SESSION* s, DSECT_HEADER* req) {
                // A failed ASSERT leaves only this lambda; the byte comparison after it still
                // runs.
                ASSERT_EQ(AG_DSECT_send_text_dsect(s, req, 1, &sent_count, piece.c_str()), 1);
            },
            [&](DSECT_HEADER* req) {
                DSECT_MSG msg;
                // EXPECT and not ASSERT, because this lambda returns a string and ASSERT needs a
                // void function.
                EXPECT_EQ(AG_DSECT_pack_text_dsect(req, 1, &built_count, piece.c_str(), &msg), 1);
                return framed(msg);
            });
        EXPECT_EQ(sent_count, built_count);
    }
}

TEST_P(DsectWireBytes, ChunksAreTheBuiltMessagesOfTheirPieces) {
    std::string text;
    for (std::size_t i = 0; i < 40000; ++i) text += static_cast<char>('A' + i % 26);
    expect_same(
        [&](OS_COMM_SESSION* s, DSECT_HEADER* req) {
            unsigned count = 0;
            ASSERT_EQ(AG_DSECT_send_text_dsect_in_chunks(s, req, &count, text.c_str(), 16384), 1);
        },
        [&](DSECT_HEADER* req) {
            std::string out;
            // Repeats the sender's cutting by hand. The pieces start at 0, 16,384 and 32,768, and
            // the third is the last because 32,768 + 16,384 reaches past 40,000. All are built
            // from one request, so the numbers run on.
            for (std::size_t at = 0; at < text.size(); at += 16384) {
                DSECT_MSG msg;
                const std::string piece = text.substr(at, 16384);
                EXPECT_EQ(AG_DSECT_pack_text_dsect(req, at + 16384 >= text.size() ? 1 : 0, nullptr, piece.c_str(), &msg),
                          1);
                out += framed(msg);
            }
            return out;
        });
}

TEST_P(DsectWireBytes, ConfirmationIsTheBuiltMessage) {
    expect_same([](OS_COMM_SESSION* s, DSECT_HEADER* req) { ASSERT_EQ(AG_DSECT_send_confirm_dsect(s, req, "T"), 1); },
                [](DSECT_HEADER* req) {
                    // From version 14 on the sender puts the given flag into the request before
                    // building, so the builder's side does the same. Before 14 the flag has no
                    // effect and the request stays as it is.
                    if (DSECT_version_cmp(req->version, "14") >= 0) std::snprintf(req->last, sizeof req->last, "T");
                    DSECT_MSG msg;
                    EXPECT_EQ(AG_DSECT_pack_confirm_dsect(req, &msg), 1);
                    return framed(msg);
                });
}

// At trace level 4 a text reply traces what building and writing the message traces.
TEST_F(DsectReplySend, TextReplyTracesAsTheBuiltMessage) {
    const std::string text(700, 't');
    DSECT_HEADER sent_req = request_header("13");
    DSECT_HEADER built_req = sent_req;
    // A peer for each side, so that neither write can affect the other.
    RawPeer sent_peer;
    RawPeer built_peer;
    DSECT_ONE_thread_version();   // the thread's first look-up of the version is traced once
    tap.clear();
    ASSERT_EQ(AG_DSECT_send_text_dsect(&sent_peer.session, &sent_req, 1, nullptr, text.c_str()), 1);
    const std::vector<std::string> sent = tap.all();
    tap.clear();
    DSECT_MSG msg;
    ASSERT_EQ(AG_DSECT_pack_text_dsect(&built_req, 1, nullptr, text.c_str(), &msg), 1);
    // Building and writing are separate calls here, while the sender does both in one; their
    // traces together must match.
    ASSERT_EQ(AG_DSECT_comm_message_write(&built_peer.session, &msg), 1);
    AG_DSECT_message_delete(&msg);
    EXPECT_EQ(sent, tap.all());
    // Without this, two empty traces would pass as equal.
    EXPECT_FALSE(sent.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Paths, DsectWireBytes,
    ::testing::Values(WireCase{"13", 0, false}, WireCase{"14", 0, false}, WireCase{"05", 0, false},
                      WireCase{"04", 0, false}, WireCase{"13", 4, false}, WireCase{"13", 6, false},
                      WireCase{"13", 0, true}),
    [](const auto& info) {
        // Test names must be unique within a suite. Version 13 at level 0 occurs with and without
        // the router, and only the suffix tells "V13Level0Router" from "V13Level0".
        return std::string("V") + info.param.version + "Level" + std::to_string(info.param.level) +
               (info.param.persistent ? "Router" : "");
    });

}  // namespace
