// Messages: building one text from a header and records, splitting it again, handing the
// records out, nested record lists; every cut of a golden message in an exact-size block.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_list.h"
#include "tests/dsect/dsect_test_util.h"
#include "runtime/platform/plat_net.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Header "06" written by hand (see the record tests): 6 + 40 fixed + "06agentA" + "03srv" +
// "03SAP" + "037.5" = 69 characters.
const std::string kHdr = "010063" "20231114221320" "06" "CM" "U " "R" "L" "123456789012" "000012" "06agentA" "03srv"
                         "03SAP" "037.5";
// Two TEXT records ("06": one DF_VAR5 field): 17 | 0010 | 00005hello and 17 | 0008 | 00003abc.
const std::string kRec1 = "170010" "00005hello";
const std::string kRec2 = "170008" "00003abc";

// The copy ends with the last character and has no terminator, so the length in DSECT_MSG is all
// that tells a reader where to stop.
std::unique_ptr<char[]> exact_list(const std::string& s) {
    auto p = std::make_unique<char[]>(s.empty() ? 1 : s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// DF_VAR5 writes a five-digit count before the value, so text_record("hello") packs to kRec1 and
// text_record("abc") to kRec2.
DSECT text_record(const char* value) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 17;
    DSECT_ONE_append_dsect_var(&d, "TEXT", value, DF_VAR5);
    return d;
}

class DsectListTest : public dsect_test::AgentFixture {};

// The arguments are those spelled out in kHdr, with 12 widened to "000012". The time in kHdr is
// not among them, so the expected text holds only while the clock stands still at that moment.
int create(DSECT_LIST* list) {
    return DSECT_LIST_create(list, 0, "06", "CM", "U ", "R", "L", "123456789012", 12, "agentA", "srv", "", "SAP",
                             "7.5");
}

TEST_F(DsectListTest, BuildsTheMessageText) {
    DSECT_LIST list;
    ASSERT_EQ(create(&list), 1);
    DSECT r1 = text_record("hello"), r2 = text_record("abc");
    ASSERT_EQ(DSECT_LIST_append(&list, &r1), 1);
    ASSERT_EQ(DSECT_LIST_append(&list, &r2), 1);
    unsigned len = 0;
    ASSERT_EQ(DSECT_LIST_evallen(&list, &len), 1);
    // 69 characters of header, 16 for the first record and 14 for the second make 99; the
    // terminator behind the text is not counted.
    EXPECT_EQ(len, 99u);
    DSECT_MSG msg;
    ASSERT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
    EXPECT_EQ(std::string(msg.text, static_cast<size_t>(msg.len)), kHdr + kRec1 + kRec2);
    EXPECT_EQ(msg.text[msg.len], '\0');
    EXPECT_EQ(DSECT_LIST_delete_message(&msg), 1);
    // Deleting clears the pointer and the length, so a second delete finds nothing to release and
    // answers 2 instead of freeing twice.
    EXPECT_EQ(msg.text, nullptr);
    EXPECT_EQ(msg.len, 0);
    EXPECT_EQ(DSECT_LIST_delete_message(&msg), 2);
    EXPECT_EQ(DSECT_LIST_mk_msg(&list, nullptr), 2);
    EXPECT_EQ(DSECT_LIST_free(&list), 1);
    // Freeing a list that is already free gives 6, the code DSECT_LIST_getnext uses for no more
    // records.
    EXPECT_EQ(DSECT_LIST_free(&list), 6);
}

// The message holds exactly the list's records, in order, however the list came to hold them:
// appends over many chunks (records that fill a chunk's end among them), raw records between
// them, a record taken out, a received message appended to.
TEST_F(DsectListTest, TheMessageHoldsExactlyTheListsRecords) {
    // Writes the expected TEXT record by hand: type 17, a length covering the five count digits
    // and the value, then the count. "hello" gives "17" "0010" "00005" and the value, the same as
    // kRec1. The 11 characters and the terminator fit in head.
    auto packed = [](const std::string& v) {
        char head[16];
        std::snprintf(head, sizeof head, "17%04zu%05zu", v.size() + 5, v.size());
        return head + v;
    };
    // Every 97th value, from i = 0 on, has 9000 characters and the others 1 to 150, so short
    // records meet long ones at changing offsets. The letter follows i, which makes swapped
    // neighbours visible. The longest record counts 9005, still four decimal digits.
    auto value = [](int i) { return std::string(i % 97 == 0 ? 9000 : 1 + i % 150, static_cast<char>('a' + i % 26)); };
    enum Step { kAppends, kRawBetween, kDeleteSecond, kFromMessage };
    for (Step step : {kAppends, kRawBetween, kDeleteSecond, kFromMessage}) {
        SCOPED_TRACE(step);
        DSECT_LIST list;
        std::string want = kHdr;
        if (step == kFromMessage) {
            const std::string text = kHdr + kRec1 + kRec2;
            // The cast just satisfies the type of the message field. The characters belong to a
            // const string, so they must not be written through it, and this message must not be
            // given to DSECT_LIST_delete_message.
            DSECT_MSG received{const_cast<char*>(text.c_str()), static_cast<int>(text.size())};
            ASSERT_EQ(DSECT_LIST_mk_from_msg(&list, &received), 1);
            want += kRec1 + kRec2;
        } else {
            ASSERT_EQ(create(&list), 1);
        }
        for (int i = 0; i < 2000; ++i) {
            const std::string v = value(i);
            // Every third record goes in as packed text. That text is a temporary that ends with
            // the statement, so the list has to hold its own copy.
            if (step == kRawBetween && i % 3 == 0) {
                ASSERT_EQ(DSECT_LIST_append_msg(&list, packed(v).data(), static_cast<unsigned>(packed(v).size())), 1);
            } else {
                DSECT d = text_record(v.c_str());
                ASSERT_EQ(DSECT_LIST_append(&list, &d), 1);
            }
            // In the delete case, record 1 is appended like the others but left out of the
            // expected text, because it is the one removed below.
            if (step != kDeleteSecond || i != 1) want += packed(v);
        }
        if (step == kDeleteSecond) {
            DSECT d;
            ASSERT_EQ(DSECT_LIST_getnext(&list, &d), 1);
            // The second call hands out the record with i = 1, and DSECT_LIST_delete_current
            // removes the record handed out last.
            ASSERT_EQ(DSECT_LIST_getnext(&list, &d), 1);
            ASSERT_EQ(DSECT_LIST_delete_current(&list), 1);
        }
        unsigned len = 0;
        ASSERT_EQ(DSECT_LIST_evallen(&list, &len), 1);
        EXPECT_EQ(len, want.size());
        DSECT_MSG msg;
        ASSERT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
        // The length is asserted first because the next lines read that many characters, and the
        // one after them, from the message.
        ASSERT_EQ(static_cast<std::size_t>(msg.len), want.size());
        // Comparing inside EXPECT_TRUE keeps a failure from printing both texts, which run to
        // hundreds of thousands of characters.
        EXPECT_TRUE(std::string(msg.text, want.size()) == want);
        EXPECT_EQ(msg.text[msg.len], '\0');
        DSECT_LIST_delete_message(&msg);
    }
}

TEST_F(DsectListTest, HeaderOnlyMessage) {
    DSECT_LIST list;
    ASSERT_EQ(create(&list), 1);
    DSECT_MSG msg;
    ASSERT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
    EXPECT_EQ(std::string(msg.text, static_cast<size_t>(msg.len)), kHdr);
    DSECT_HEADER h;
    DSECT d;
    EXPECT_EQ(DSECT_LIST_msg_get_dsect(&msg, &h, &d), 1);
    // A message without data records still succeeds; type 0 is how the caller learns that no
    // record came with the header.
    EXPECT_EQ(d.type, 0);
    EXPECT_STREQ(h.agent_name, "agentA");
    DSECT_LIST back;
    ASSERT_EQ(DSECT_LIST_mk_from_msg(&back, &msg), 1);
    EXPECT_EQ(DSECT_LIST_getnext(&back, &d), 6);
    DSECT_LIST_delete_message(&msg);
}

TEST_F(DsectListTest, SplitsAndWalksAReceivedMessage) {
    const std::string text = kHdr + kRec1 + kRec2;
    auto b = exact_list(text);
    // The message borrows the block owned by b, so it is not passed to DSECT_LIST_delete_message.
    DSECT_MSG msg{b.get(), static_cast<int>(text.size())};
    DSECT_LIST list;
    ASSERT_EQ(DSECT_LIST_mk_from_msg(&list, &msg), 1);
    DSECT_HEADER h;
    DSECT_LIST_get_header(&list, &h);
    EXPECT_STREQ(h.version, "06");
    EXPECT_STREQ(h.appl_type, "SAP");
    unsigned n = 0;
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 2u);
    std::vector<std::string> values;
    DSECT d;
    while (DSECT_LIST_getnext(&list, &d) == 1) {
        // The packed records carry no version, so each one must take over the version of the
        // message header.
        EXPECT_STREQ(d.version, "06");
        // "hello" packs to 16 characters: 6 of prefix, 5 of count and 5 of value. The sum gives 16
        // with a value_len of 6, so value_len counts one more than the visible text.
        EXPECT_EQ(d.size, d.vars[0].value_len + 6 + 4);
        values.emplace_back(d.vars[0].value());
    }
    EXPECT_EQ(values, (std::vector<std::string>{"hello", "abc"}));
    // Removing the record just handed out.
    DSECT_LIST_rewind(&list);
    ASSERT_EQ(DSECT_LIST_getnext(&list, &d), 1);
    ASSERT_EQ(DSECT_LIST_delete_current(&list), 1);
    // After the removal the walk goes on with the follower of the removed record; nothing is
    // skipped or handed out twice.
    ASSERT_EQ(DSECT_LIST_getnext(&list, &d), 1);
    EXPECT_STREQ(d.vars[0].value(), "abc");
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 1u);
    // The message built again holds only the remaining record.
    DSECT_MSG again;
    // The list came from a received message, and the rebuilt text must follow the removal and not
    // repeat the characters that arrived.
    ASSERT_EQ(DSECT_LIST_mk_msg(&list, &again), 1);
    EXPECT_EQ(std::string(again.text, static_cast<size_t>(again.len)), kHdr + kRec2);
    DSECT_LIST_delete_message(&again);

    // unpack_msg keeps every record, the first included.
    DSECT_LIST all;
    ASSERT_EQ(DSECT_LIST_unpack_msg(&all, &msg), 1);
    DSECT_LIST_count(&all, &n);
    // Here the header counts as a record of its own, so the two TEXT records make three, while
    // DSECT_LIST_mk_from_msg keeps the header apart and counts two.
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(DSECT_LIST_mk_from_msg(&all, nullptr), 2);
}

TEST_F(DsectListTest, StrayAndTrailingCharacters) {
    DSECT_LIST list;
    unsigned n = 0;
    // One extra character is ignored.
    std::string one = kHdr + kRec1 + "x";
    auto b1 = exact_list(one);
    DSECT_MSG m1{b1.get(), static_cast<int>(one.size())};
    ASSERT_EQ(DSECT_LIST_mk_from_msg(&list, &m1), 1);
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 1u);
    // Four stray characters fail, and the list stays empty.
    std::string four = kHdr + kRec1 + "1700";
    auto b4 = exact_list(four);
    DSECT_MSG m4{b4.get(), static_cast<int>(four.size())};
    // "1700" is shorter than the six-character prefix, so no record can start there. The whole
    // split fails, and the good record before it is dropped as well, so a caller does not go on
    // with half a message.
    EXPECT_EQ(DSECT_LIST_mk_from_msg(&list, &m4), 2);
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(DSECT_LIST_unpack_msg(&list, &m4), 2);
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 0u);
}

// Every cut of the golden message, each in an exact-size block.
TEST_F(DsectListTest, EveryCutOfAMessageFailsOrStopsAtARecord) {
    const std::string text = kHdr + kRec1 + kRec2;
    // The boundaries are 69 behind the header, 85 behind the first record and 99 at the end of the
    // text.
    const size_t b0 = kHdr.size(), b1 = b0 + kRec1.size(), b2 = b1 + kRec2.size();
    for (size_t cut = 0; cut <= text.size(); ++cut) {
        auto b = exact_list(text.substr(0, cut));
        DSECT_MSG msg{b.get(), static_cast<int>(cut)};
        // Records wholly inside the cut; a cut one character after a boundary ignores it.
        int want_rc;
        unsigned want_n = 0;
        // A message of no or one character counts as empty and is accepted, so success alone does
        // not mean that a header was read.
        if (cut <= 1) {
            want_rc = 1;
        } else if (cut < b0) {
            want_rc = 2;
        } else if (cut <= b0 + 1) {
            want_rc = 1;
        } else if (cut < b1) {
            want_rc = 2;
        } else if (cut <= b1 + 1) {
            want_rc = 1, want_n = 1;
        } else if (cut < b2) {
            want_rc = 2;
        } else {
            want_rc = 1, want_n = 2;
        }
        DSECT_LIST list;
        EXPECT_EQ(DSECT_LIST_mk_from_msg(&list, &msg), want_rc) << cut;
        // The count starts at a value no case expects, so a call that leaves it unwritten shows
        // up.
        unsigned n = 99;
        DSECT_LIST_count(&list, &n);
        EXPECT_EQ(n, want_rc == 1 ? want_n : 0u) << cut;
        DSECT d;
        // The walk runs for failed splits too, where the emptied list must end it at once; for the
        // others it reads each record within the exact block.
        while (DSECT_LIST_getnext(&list, &d) == 1) {
        }

        DSECT_HEADER h;
        int rc = DSECT_LIST_msg_get_dsect(&msg, &h, &d);
        // This call looks no further than the first data record, so it succeeds from 85 on even
        // where the second record is cut. At 90, for example, the split gives 2 and this gives 1.
        int want_get = (cut <= 1 || (cut >= b0 && cut <= b0 + 1) || cut >= b1) ? 1 : 2;
        EXPECT_EQ(rc, want_get) << cut;
        if (rc == 1 && cut >= b1) {
            EXPECT_EQ(d.type, 17) << cut;
            EXPECT_STREQ(d.vars[0].value(), "hello") << cut;
        }
    }
}

TEST_F(DsectListTest, FirstDataRecordSeesTheRestOfTheMessage) {
    // A PING reads the GENERAL_PARAM records that follow it: A = x.
    const std::string ping = "090000";
    const std::string param = "280010" "0001A" "0001x";
    // The PING has length 0 and no fields of its own. The parameter record holds a name and a
    // value, each behind a four-digit count, 5 + 5 = 10 characters.
    const std::string text = kHdr + ping + param + kRec1;
    auto b = exact_list(text);
    DSECT_MSG msg{b.get(), static_cast<int>(text.size())};
    DSECT_HEADER h;
    DSECT d;
    ASSERT_EQ(DSECT_LIST_msg_get_dsect(&msg, &h, &d), 1);
    char* v = nullptr;
    ASSERT_EQ(DSECT_ONE_get_key_value(&d, "A", &v), 1);
    EXPECT_STREQ(v, "x");
    // The TEXT record behind the parameter is not taken in, so a single variable remains.
    EXPECT_EQ(DSECT_ONE_count_vars(&d), 1);
    // Taken from a list, the record has nothing after it.
    DSECT_LIST list;
    ASSERT_EQ(DSECT_LIST_mk_from_msg(&list, &msg), 1);
    ASSERT_EQ(DSECT_LIST_getnext(&list, &d), 1);
    // The same record has no variables here, so code that needs the parameters has to read the
    // record straight from the message.
    EXPECT_EQ(DSECT_ONE_count_vars(&d), 0);
}

TEST_F(DsectListTest, FramedMessageSkipsItsTenCharacters) {
    const std::string text = std::string("a 0000005f") + kHdr + kRec1;
    auto b = exact_list(text);
    DSECT_MSG msg{b.get(), static_cast<int>(text.size())};
    DSECT_HEADER h;
    DSECT d;
    ASSERT_EQ(DSECT_LIST_msg_get_dsect_all(&msg, &h, &d), 1);
    EXPECT_STREQ(d.vars[0].value(), "hello");
    // Lengths 0 to 9 cannot hold the ten characters to be skipped and must fail. That includes 0
    // and 1, which DSECT_LIST_msg_get_dsect accepts as an empty message.
    for (int len = 0; len < 10; ++len) {
        auto s = exact_list(text.substr(0, static_cast<size_t>(len)));
        DSECT_MSG short_msg{s.get(), len};
        EXPECT_EQ(DSECT_LIST_msg_get_dsect_all(&short_msg, &h, &d), 2) << len;
    }
}

TEST_F(DsectListTest, AppendMsgAndPrintTraceNoRecordText) {
    testsupport::TraceTap tap;
    DSECT_LIST list;
    ASSERT_EQ(create(&list), 1);
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 12;
    DSECT_ONE_append_dsect_var(&d, "PASSWORD_KEY", "s3cret", DF_VAR5);
    ASSERT_EQ(DSECT_LIST_append(&list, &d), 1);
    // The same value goes in a second time as raw text (5 + 6 = 11 characters), so both ways into
    // the list are checked for what they trace.
    const std::string raw = "170011" "00006s3cret";
    ASSERT_EQ(DSECT_LIST_append_msg(&list, raw.data(), static_cast<unsigned>(raw.size())), 1);
    DSECT_LIST_print(&list);
    DSECT_MSG msg;
    ASSERT_EQ(DSECT_LIST_mk_msg(&list, &msg), 1);
    DSECT_LIST back;
    ASSERT_EQ(DSECT_LIST_mk_from_msg(&back, &msg), 1);
    DSECT out;
    // The loop passes over every result except 6, so a record that cannot be read does not end the
    // walk before the later ones have been traced.
    while (DSECT_LIST_getnext(&back, &out) != 6) {
    }
    DSECT_LIST_delete_message(&msg);
    // These two lines prove that tracing was captured; without them the search below would also
    // pass on an empty trace.
    EXPECT_TRUE(tap.contains("DSECT_LIST_print"));
    EXPECT_TRUE(tap.contains("malloc #"));
    for (const std::string& line : tap.all()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
}

// Nested lists: records inside a record, read up to their end.
TEST_F(DsectListTest, NestedListsTakeRecordsUpToTheirEnd) {
    const std::string nested = kRec1 + kRec2;
    auto b = exact_list(nested);
    const char* end = b.get() + nested.size();
    DSECT_LIST list;
    unsigned n = 0;

    const char* pos = b.get();
    // The number is an upper limit: three records are asked for, two are there, and the call
    // succeeds at the end of the text. Of the version "0699" the list keeps the first two
    // characters.
    ASSERT_EQ(DSECT_LIST_unpack("0699", &pos, end, &list, 3), 1);
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(pos, end);
    EXPECT_STREQ(list.header.version, "06");

    pos = b.get();
    ASSERT_EQ(DSECT_LIST_unpack("06", &pos, end, &list, 1), 1);
    // With a limit of one, the position stops right behind the first record, at 16, where the
    // caller goes on reading.
    EXPECT_EQ(pos - b.get(), static_cast<long>(kRec1.size()));
    DSECT d;
    ASSERT_EQ(DSECT_LIST_getnext(&list, &d), 1);
    EXPECT_STREQ(d.vars[0].value(), "hello");

    pos = b.get();
    ASSERT_EQ(DSECT_LIST_unpack_all("06", &pos, end, &list), 1);
    DSECT_LIST_count(&list, &n);
    // The list still held a record from the call before. A count of 2 and not 3 shows that
    // unpacking replaces the content instead of adding to it.
    EXPECT_EQ(n, 2u);

    int size = 0;
    // The size is found under the same rule for the limit: five allowed gives both records, 16 +
    // 14 = 30, and one allowed gives 16.
    ASSERT_EQ(DSECT_LIST_msg_get_size(b.get(), end, 5, &size), 1);
    EXPECT_EQ(size, static_cast<int>(nested.size()));
    ASSERT_EQ(DSECT_LIST_msg_get_size(b.get(), end, 1, &size), 1);
    EXPECT_EQ(size, static_cast<int>(kRec1.size()));

    // Every cut: a record running past the end fails and leaves the list empty.
    for (size_t cut = 0; cut <= nested.size(); ++cut) {
        auto c = exact_list(nested.substr(0, cut));
        const char* p = c.get();
        // A cut is good at 0, 16 and 30, and also at 1 and 17, because a single character behind a
        // boundary is ignored here as it is in whole messages.
        bool whole = cut <= 1 || cut == kRec1.size() || cut == kRec1.size() + 1 || cut == nested.size();
        EXPECT_EQ(DSECT_LIST_unpack("06", &p, c.get() + cut, &list, 5), whole ? 1 : 2) << cut;
        // The call before may have moved the position, so it is set back to the start of the
        // block.
        p = c.get();
        EXPECT_EQ(DSECT_LIST_unpack_all("06", &p, c.get() + cut, &list), whole ? 1 : 2) << cut;
        EXPECT_EQ(DSECT_LIST_msg_get_size(c.get(), c.get() + cut, 5, &size), whole ? 1 : 2) << cut;
    }
}

TEST_F(DsectListTest, NestedRecordWithBase26LengthIsRead) {
    // A SETVAR-like record with a long value: 5 + 12000 = 12005 after the prefix, so its length is
    // base 26: 12005 = 0*17576 + 17*676 + 19*26 + 19 -> "artt".
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 14;
    DSECT_ONE_append_dsect_var(&d, "V", std::string(12000, 'v').c_str(), DF_VAR5);
    int size = 0;
    DSECT_ONE_evallen(&d, &size);
    std::vector<char> buf(static_cast<size_t>(size) + 1);
    ASSERT_EQ(DSECT_ONE_pack(&d, buf.data(), size + 1), 1);
    // 12005 does not fit in the four decimal digits of the length, which is why letters take their
    // place; the prefix stays six characters long.
    ASSERT_EQ(std::string(buf.data(), 6), "14artt");
    // The short record behind the long one is found only if the letters are decoded to the exact
    // length; an error of even one character would put the next prefix in the wrong place.
    std::string nested = std::string(buf.data(), static_cast<size_t>(size)) + kRec2;
    auto b = exact_list(nested);
    const char* pos = b.get();
    DSECT_LIST list;
    ASSERT_EQ(DSECT_LIST_unpack("10", &pos, b.get() + nested.size(), &list, 2), 1);
    unsigned n = 0;
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 2u);
}

// Agent and server host names of a new message.
class FakeHostResolver : public plat::Resolver {
public:
    // When set, host_name gives a nonzero code and leaves the output alone, which stands for a
    // machine whose name cannot be found.
    bool fail = false;
    int host_name(std::string& out) override {
        if (fail) return 5;
        out = "hostA";
        return 0;
    }
    // Creating a header needs just the local host name, so the lookups in both directions simply
    // report failure.
    int lookup(const std::string&, int, std::vector<plat::NetAddr>&) override { return -2; }
    int name_of(const plat::NetAddr&, bool, std::string&) override { return -2; }
    std::string error_text(int) override { return "no"; }
};

TEST_F(DsectListTest, CreateFallsBackToConfigAndHostName) {
    FakeHostResolver res;
    // The resolver is installed for the whole process while the object is local to this test, so
    // the pointer is taken back with nullptr at the end.
    plat::set_resolver(&res);
    auto make = [](DSECT_LIST* l, const char* agent, const char* server) {
        return DSECT_LIST_create(l, 1, "06", "CM", "U ", "R", "L", "", 1, agent, server, "", "", "");
    };
    DSECT_LIST list;
    // With nothing given and nothing configured, both names fall back to the host name; a null
    // server is treated like an empty one.
    ASSERT_EQ(make(&list, "", nullptr), 1);
    EXPECT_STREQ(list.header.agent_name, "hostA");
    EXPECT_STREQ(list.header.qrnhost, "hostA");
    // An empty identifier is not kept: the header gets a generated one of 12 characters.
    EXPECT_EQ(std::strlen(list.header.siid), 12u);

    params.set("CONFIG", "INSTALL_CATEGORY", "NEW");   // SaaS mode
    ASSERT_EQ(make(&list, "", ""), 1);
    // In this mode the server name stays empty and does not fall back to the host name, because
    // the host is then not the server.
    EXPECT_STREQ(list.header.qrnhost, "");
    params.erase("CONFIG", "INSTALL_CATEGORY");

    params.set("CONFIG", "LOGICAL_AGENT_NAME", "logical");
    params.set("CONFIG", "QRNSHOST", "server1");
    // Configured names come before the host name, and the call after this one shows that names
    // given as arguments come before both.
    ASSERT_EQ(make(&list, "", ""), 1);
    EXPECT_STREQ(list.header.agent_name, "logical");
    EXPECT_STREQ(list.header.qrnhost, "server1");
    ASSERT_EQ(make(&list, "given", "given-srv"), 1);
    EXPECT_STREQ(list.header.agent_name, "given");
    EXPECT_STREQ(list.header.qrnhost, "given-srv");

    // Without the logical name the agent name needs the host name again. The server is still
    // configured, so the failure comes from the agent name alone.
    params.erase("CONFIG", "LOGICAL_AGENT_NAME");
    res.fail = true;
    testsupport::TraceTap tap;
    EXPECT_EQ(make(&list, "", ""), 2);
    EXPECT_TRUE(tap.contains("OS_COMM_hostname failed."));
    plat::set_resolver(nullptr);
}

}  // namespace
