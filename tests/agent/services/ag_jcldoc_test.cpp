// Job script requests against the scripted control module: the handler
// runs on a thread of its own (the accumulation size is fixed per thread) on one end of a socket
// pair and closes it when done; the listener-peer double reads the answers on the other end and,
// for a write, has sent the server's TEXT messages beforehand.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::FakeJobctlModule;
using testsupport::RequestFields;
using testsupport::SchedMessage;
namespace wire = testsupport::sched_wire;

// What the server received: each message's text (its TEXT records joined), LAST flag, MID and
// sequence, and the record types.
struct Received {
    // One entry per message in arrival order, as are the other vectors, so index i means the same
    // message in each of them. A message without a TEXT record still adds an empty string here.
    std::vector<std::string> texts;
    std::vector<std::string> lasts;
    std::vector<std::string> mids;
    std::vector<int> seqs;
    std::vector<std::vector<int>> types;
    std::vector<std::vector<std::size_t>> sizes;   // each TEXT record's text length
    // Unlike texts this takes in records of every type, so a test can look for the text of an
    // error record here.
    std::string all;                               // every record's packed text
    std::string text() const {
        std::string t;
        for (const auto& s : texts) t += s;
        return t;
    }
};

// Drives one request per test: script the module and set the tables, queue the server's messages
// if it is a write, call run once, then check received_, err_ and the calls the module recorded.
// run closes the handler's end of the socket pair and never clears received_, so a second call in
// the same test would not start afresh.
class JclTest : public agreq::HandlerTest {
protected:
    JclTest() { tables_.scripted_module("FAKEJC"); }

    // A request of SID for the module appl_type; the handler (or, with retry, the request
    // thread's job-script step) on a thread of its own. Returns its result; the answers are read
    // meanwhile into received_.
    int run(const char* sid, const char* version = "13", const char* appl_type = "FAKEJC", bool retry = false) {
        DSECT d = agreq::record(5, {{"ORDERNO", "0000A"}, {"RUNNO", "3"}, {"MEMNAME", "J1"}});
        DSECT_HEADER h = agreq::header(sid, "R", "qrnsrv", appl_type);
        // The version goes into both the request header and the record. For a write, server_sends
        // must be given the same one.
        std::snprintf(h.version, sizeof h.version, "%s", version);
        std::snprintf(d.version, sizeof d.version, "%s", version);
        err_ = ULVError{};
        int rc = 0;
        // The thread works on this function's locals and on fixture members by reference, so
        // nothing here may return before the join below.
        std::thread handler([&] {
            rc = retry ? ag_main_tryReadJCL(&h, &d, &session_, &err_)
                       : AG_JCLDOC_handle_request(&h, &d, appl_type, appl_type, &session_, &err_);
            ::close(peer_fd_);   // the peer reads to the end, then sees the close
            // The system may hand out a closed descriptor's number again, so the field must not
            // keep it.
            peer_fd_ = -1;
        });
        SchedMessage m;
        // The answers are drained while the handler is still running. A long script is more than
        // 250,000 bytes, and a handler whose socket buffer is full would block in its send if the
        // join came first. The loop ends when read fails, normally because the handler's end was
        // closed.
        while (peer_.read(&m, 10000)) {
            std::string text;
            std::vector<int> types;
            std::vector<std::size_t> sizes;
            for (const auto& r : m.records) {
                types.push_back(r.first);
                received_.all += r.second;
                // 17 is the TEXT record, the same type text_record builds. Records of other types
                // show up only in types and all.
                if (r.first == 17) {
                    const std::string t = wire::text_of(r.second, m.version);
                    sizes.push_back(t.size());
                    text += t;
                }
            }
            received_.texts.push_back(text);
            received_.lasts.push_back(m.last);
            received_.mids.push_back(m.mid);
            received_.seqs.push_back(m.seq);
            received_.types.push_back(types);
            received_.sizes.push_back(sizes);
        }
        // Only after the join may rc be read and the record d be freed, since the handler thread
        // uses both.
        handler.join();
        DSECT_ONE_delete(&d);
        return rc;
    }
    // One message of the server with one TEXT record (or another record given whole).
    void server_sends(const std::string& version, const std::string& last, int seq, const std::string& record) {
        // Call this before run: the messages wait in the socket until the handler reads them, and
        // run itself only reads on the peer's side.
        RequestFields f;
        f.version = version;
        f.sid = "L ";
        f.mid = "D";
        f.last = last;
        f.seq = seq;
        f.appl_type = "FAKEJC";
        f.records = record;
        peer_.send(testsupport::framed_request(f));
    }
    static std::string text_record(const std::string& text) { return wire::record(17, wire::var(text, 5)); }
    void script(const FakeJobctlScript& s) { module_.script(s); }

    testsupport::ScopedFakeClock clock_{1700000000};
    FakeJobctlModule module_;
    Received received_;
};

// Builds the text expected from a module scripted with piece_count and piece_size. Each piece is
// one repeated letter and neighbours differ, so a lost or swapped piece changes the result. Piece
// 0 is all 'a', piece 26 is 'a' again, and the last of 70 is 'r' (69 % 26 = 17).
std::string pieces_text(int count, int size) {
    std::string all;
    for (int i = 0; i < count; ++i) all += std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    return all;
}

TEST_F(JclTest, ReadsAreGatheredUpToTheAccumulationSizeAndSentInTextRecords) {
    ASSERT_TRUE(module_.loaded());
    tables_.set("FAKEJC", "CM_JCLDOC_CHUNK_SIZE", "4");
    FakeJobctlScript s;
    s.piece_count = 70;
    s.piece_size = 4095;
    script(s);
    ASSERT_EQ(run("V "), 1);
    // 62 reads reach 255,999 - 4,096; the other 8 go with the end; then the empty final message.
    ASSERT_EQ(received_.texts.size(), 3u);
    // 61 reads give 249,795 bytes, still below 251,903 (255,999 - 4,096). The 62nd brings 253,890,
    // which passes that mark and sends the message.
    EXPECT_EQ(received_.texts[0].size(), 62u * 4095u);
    EXPECT_EQ(received_.texts[1].size(), 8u * 4095u);
    EXPECT_EQ(received_.texts[2], "");
    EXPECT_EQ(received_.text(), pieces_text(70, 4095));
    EXPECT_EQ(received_.lasts, (std::vector<std::string>{" ", "L", "L"}));
    for (std::size_t n : received_.sizes[0]) EXPECT_LE(n, 32768u);
    // Seven full records hold 229,376 bytes, too few for 253,890, so an eighth is needed.
    EXPECT_EQ(received_.sizes[0].size(), 8u);
    // The chunk size is set in units of 1,024 bytes: 4 gives 4,096.
    EXPECT_EQ(module_.read_size(), 4096);
    EXPECT_EQ(module_.count("JclClose READ COMMIT"), 1);
    EXPECT_EQ(module_.input("JclOpen", "OPEN_MODE"), "READ");
    EXPECT_EQ(module_.input("JclOpen", "REQTYPE"), "JCLDOC");
    EXPECT_EQ(module_.input("JclOpen", "APPLTYPE"), "FAKEJC");
    EXPECT_EQ(module_.input("JclOpen", "ORIG_APPLTYPE"), "FAKEJC");
    EXPECT_EQ(module_.input("JclOpen", "MEMNAME"), "J1");
}

TEST_F(JclTest, AShortScriptGoesInOneLastMessageFollowedByTheEmptyFinalOne) {
    FakeJobctlScript s;
    std::snprintf(s.pieces, sizeof s.pieces, "%s", "//STEP1 EXEC PGM=X\n//DD1 DD *\n");
    script(s);
    ASSERT_EQ(run("V "), 1);
    EXPECT_EQ(received_.texts, (std::vector<std::string>{"//STEP1 EXEC PGM=X\n//DD1 DD *\n", ""}));
    EXPECT_EQ(received_.lasts, (std::vector<std::string>{"L", "L"}));
    // The final message takes the next sequence number after the one that carried the text.
    EXPECT_EQ(received_.seqs, (std::vector<int>{8, 9}));
    // Without CM_JCLDOC_CHUNK_SIZE the read size is 30 * 1,024.
    EXPECT_EQ(module_.read_size(), 30720);
}

TEST_F(JclTest, WithoutAccumulationEachReadIsAMessageOfItsOwn) {
    // Set before run, because the new handler thread fixes its accumulation size for itself.
    tables_.set("CONFIG", "ACCUMULATED_BUFF_SIZE", "0");
    FakeJobctlScript s;
    std::snprintf(s.pieces, sizeof s.pieces, "%s", "a|b|c");
    script(s);
    ASSERT_EQ(run("V "), 1);
    EXPECT_EQ(received_.texts, (std::vector<std::string>{"a", "b", "c", ""}));
    // The message with the last piece is already flagged "L", and the empty final message carries
    // the flag once more.
    EXPECT_EQ(received_.lasts, (std::vector<std::string>{" ", " ", "L", "L"}));
}

TEST_F(JclTest, AFailedReadEndsWithTheModulesErrorAndClosesTheStream) {
    FakeJobctlScript s;
    std::snprintf(s.pieces, sizeof s.pieces, "%s", "a|b|c");
    // Counted from 0: "a" is read and the read of "b" fails.
    s.read_fail_at = 1;
    std::snprintf(s.error, sizeof s.error, "%s", "member is locked");
    script(s);
    EXPECT_EQ(run("V "), 2);
    EXPECT_STREQ(err_.text, "member is locked");
    EXPECT_TRUE(received_.texts.empty());   // "a" waited in the accumulation
    // A read stream is closed with COMMIT even after a failure; the rollback belongs to writes.
    EXPECT_EQ(module_.count("JclClose READ COMMIT"), 1);
}

TEST_F(JclTest, AFailedOpenReadsNothingAndClosesNothing) {
    FakeJobctlScript s;
    s.open_rc = 1;
    std::snprintf(s.error, sizeof s.error, "%s", "no such member");
    script(s);
    EXPECT_EQ(run("V "), 2);
    EXPECT_STREQ(err_.text, "no such member");
    EXPECT_TRUE(received_.texts.empty());
    EXPECT_EQ(module_.count("JclRead"), 0);
    EXPECT_EQ(module_.count("JclClose READ COMMIT"), 0);
}

// A script written in three messages: the final confirmation continues the server's last
// message from version "14", the request's exchange before.
struct WriteCase {
    const char* name;
    const char* version;
    // Sequence number of the second confirmation: 8 + 1 = 9 when it continues the request's
    // exchange, 22 + 1 = 23 when it continues the server's last message.
    int final_seq;
};

class JclWrite : public JclTest, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(JclWrite, WritesEveryPartAndCommits) {
    const WriteCase& c = GetParam();
    server_sends(c.version, " ", 20, text_record("//STEP1 "));
    server_sends(c.version, " ", 21, text_record("EXEC PGM=X\n"));
    // The "T" flag ends the script. An "L" flag ends it too, as the test of the end result below
    // relies on.
    server_sends(c.version, "T", 22, text_record("//END\n"));
    ASSERT_EQ(run("L ", c.version), 1);
    EXPECT_EQ(module_.written(), "//STEP1 EXEC PGM=X\n//END\n");
    EXPECT_EQ(module_.count("JclWrite"), 3);
    EXPECT_EQ(module_.count("JclClose WRITE COMMIT"), 1);
    EXPECT_EQ(module_.input("JclOpen", "OPEN_MODE"), "WRITE");
    // The first confirmation goes out once the stream is open and before any part is written, the
    // second after the commit.
    EXPECT_EQ(received_.mids, (std::vector<std::string>{"C", "C"}));
    EXPECT_EQ(received_.lasts, (std::vector<std::string>{"L", "L"}));
    EXPECT_EQ(received_.seqs, (std::vector<int>{8, c.final_seq}));
}

INSTANTIATE_TEST_SUITE_P(Sequences, JclWrite,
                         ::testing::Values(WriteCase{"RequestsExchange", "13", 9},
                                           WriteCase{"ServersLastMessage", "14", 23}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(JclTest, AWriteResultOfEndCountsAsSuccess) {
    FakeJobctlScript s;
    // A result of 2 from the write is accepted, while 1 is a refusal, as the failure cases below
    // show.
    s.write_rc = 2;
    script(s);
    server_sends("13", "L", 20, text_record("x"));
    ASSERT_EQ(run("L "), 1);
    EXPECT_EQ(module_.count("JclClose WRITE COMMIT"), 1);
}

// Failures of a write: the stream is rolled back and the server gets an error record of code 2.
struct WriteFailCase {
    const char* name;
    int write_rc;
    int close_rc;
    bool other_record;        // the second message carries another record than TEXT
    const char* error;        // the text in the error record
    // The close expected to be recorded once. When the commit itself is refused, that is the
    // COMMIT call, not a rollback.
    const char* close_call;
};

class JclWriteFailure : public JclTest, public ::testing::WithParamInterface<WriteFailCase> {};

TEST_P(JclWriteFailure, RollsBackAndAnswersWithAnErrorRecord) {
    const WriteFailCase& c = GetParam();
    FakeJobctlScript s;
    s.write_rc = c.write_rc;
    s.close_rc = c.close_rc;
    std::snprintf(s.error, sizeof s.error, "%s", "module says no");
    script(s);
    server_sends("13", " ", 20, text_record("part one"));
    server_sends("13", "T", 21, c.other_record ? wire::record(23, wire::var("node1", 2) + "U") : text_record("two"));
    EXPECT_EQ(run("L "), 2);
    EXPECT_EQ(module_.count(c.close_call), 1) << module_.calls();
    // An ASSERT, because back() on the next line needs at least one message. The "C" was sent
    // after the open, before the failure.
    ASSERT_EQ(received_.mids, (std::vector<std::string>{"C", "E"}));
    EXPECT_EQ(received_.types.back(), (std::vector<int>{4}));
    EXPECT_NE(received_.all.find(c.error), std::string::npos);
    EXPECT_STREQ(err_.text, c.error);
}

INSTANTIATE_TEST_SUITE_P(
    Failures, JclWriteFailure,
    ::testing::Values(WriteFailCase{"NotATextRecord", 0, 0, true, "Invalid DSECT Type", "JclClose WRITE ROLLBACK"},
                      WriteFailCase{"ModuleRefusesAWrite", 1, 0, false, "module says no", "JclClose WRITE ROLLBACK"},
                      WriteFailCase{"ModuleRefusesTheCommit", 0, 1, false, "module says no", "JclClose WRITE COMMIT"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(JclTest, AWriteTheModuleCannotOpenIsAnsweredWithAnErrorRecordOnly) {
    FakeJobctlScript s;
    s.open_rc = 1;
    std::snprintf(s.error, sizeof s.error, "%s", "read-only library");
    script(s);
    EXPECT_EQ(run("L "), 2);
    // No "C" comes first, since the confirmation waits for a successful open. A failed open for
    // reading, by contrast, sends the server nothing.
    EXPECT_EQ(received_.mids, (std::vector<std::string>{"E"}));
    EXPECT_NE(received_.all.find("read-only library"), std::string::npos);
    EXPECT_EQ(module_.count("JclClose WRITE ROLLBACK"), 0);
}

TEST_F(JclTest, AnOpenedStreamIsRolledBackWhenTheServerIsGoneBeforeTheFirstConfirmation) {
    // The open still succeeds, but the first confirmation cannot be sent, so the stream is rolled
    // back before any part is written.
    peer_.close();
    EXPECT_EQ(run("L "), 2);
    EXPECT_EQ(module_.count("JclClose WRITE ROLLBACK"), 1);
    EXPECT_EQ(module_.count("JclWrite"), 0);
}

TEST_F(JclTest, ReleaseIsConfirmed) {
    ASSERT_EQ(run("R "), 1);
    EXPECT_EQ(module_.count("JCL RELEASE"), 1);
    EXPECT_EQ(module_.input("JCL", "APPLTYPE"), "FAKEJC");
    EXPECT_EQ(module_.input("JCL", "OPEN_MODE"), "-");
    EXPECT_EQ(received_.mids, (std::vector<std::string>{"C"}));
    EXPECT_EQ(received_.lasts, (std::vector<std::string>{"L"}));
}

TEST_F(JclTest, AFailedReleaseIsLeftToTheRequestThread) {
    FakeJobctlScript s;
    s.release_rc = 1;
    std::snprintf(s.error, sizeof s.error, "%s", "not locked");
    script(s);
    // Nothing is sent to the server here. The result 2 and the module's text in err_ are all the
    // caller gets, whereas a failed write sends its own error record.
    EXPECT_EQ(run("R "), 2);
    EXPECT_STREQ(err_.text, "not locked");
    EXPECT_TRUE(received_.mids.empty());
}

TEST_F(JclTest, AnUnknownSidIsRefused) {
    EXPECT_EQ(run("X "), 2);
    EXPECT_EQ(err_.code, 1);
    EXPECT_STREQ(err_.text, "Invalid SID");
    EXPECT_TRUE(received_.mids.empty());
    // The SID is rejected before the module is asked to open anything.
    EXPECT_EQ(module_.count("JclOpen"), 0);
}

TEST_F(JclTest, TheRequestThreadRetriesWithTheConfiguredModule) {
    tables_.set("CONFIG", "CM_APPL_TYPE", "FAKEJC");
    FakeJobctlScript s;
    std::snprintf(s.pieces, sizeof s.pieces, "%s", "script");
    script(s);
    ASSERT_EQ(run("V ", "13", "NOSUCH", true), 1);
    EXPECT_EQ(received_.text(), "script");
    EXPECT_EQ(module_.input("JclOpen", "APPLTYPE"), "FAKEJC");
    // The retry opens the stream with the type from CM_APPL_TYPE, while the type named in the
    // request is still passed on as the original one.
    EXPECT_EQ(module_.input("JclOpen", "ORIG_APPLTYPE"), "NOSUCH");
    EXPECT_EQ(module_.count("Connect"), 1);
}

}  // namespace
