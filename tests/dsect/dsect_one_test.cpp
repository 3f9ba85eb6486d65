// Records and the header record: packing against hand-written wire texts, the length frame
// (decimal and base 26), variables, header fields by protocol version, application-type
// resolution, request ids and the per-thread protocol version.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/ulv_private.h"
#include "runtime/dsect/dsect_kinds.h"
#include "runtime/dsect/dsect_one.h"
#include "runtime/dsect/dsect_seams.h"
#include "runtime/os/os_msg.h"
#include "tests/dsect/dsect_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

// Packs records and headers built in memory and compares them with literal wire texts, then reads
// texts back from buffers that end exactly where the text does. The pack helper measures with
// DSECT_ONE_evallen and packs into that many characters plus a NUL, so using it also checks that
// measure and packer agree. The fixture pins the process id text and supplies the clock and the
// settings that stamps, request ids and protocol versions depend on. Expected stamps of
// 20231114221320 hold only while the clock stands at its starting second and TZ is UTC.
std::string pack(const DSECT& d) {
    int size = 0;
    EXPECT_EQ(DSECT_ONE_evallen(&d, &size), 1);
    auto buf = std::make_unique<char[]>(static_cast<size_t>(size) + 1);
    EXPECT_EQ(DSECT_ONE_pack(&d, buf.get(), size + 1), 1);
    EXPECT_EQ(buf[static_cast<size_t>(size)], '\0');
    return std::string(buf.get(), static_cast<size_t>(size));
}

// Copies the text to a heap block of exactly its length, without a NUL, so a reader that runs one
// character too far leaves the allocation, where a memory checker can see it. An empty text still
// gets one byte, which is not part of the text.
std::unique_ptr<char[]> exact_one(const std::string& s) {
    auto p = std::make_unique<char[]>(s.empty() ? 1 : s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// Seven digits on purpose: a request id has room for six, so the id test can tell that the low
// ones, 234567, are kept.
const char* fixed_pid() { return "1234567"; }

class DsectOneTest : public dsect_test::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        // Comes after the base set-up and stays in force for the whole test. The hook is global to
        // the process, which is why TearDown sets it to null again.
        dsect_seam::set_pid_text(&fixed_pid);
    }
    void TearDown() override { dsect_seam::set_pid_text(nullptr); }
};

// Variable names do not travel: the wire holds only type, length and values. The order of the
// appends is therefore the record format, and a reader must know it to name the fields again.
TEST_F(DsectOneTest, RecordPacksToItsWireFrame) {
    DSECT d;
    ASSERT_EQ(DSECT_ONE_init(&d), 1);
    d.type = 17;
    DSECT_ONE_append_dsect_var(&d, "TEXT", "hello", DF_VAR3);
    DSECT_ONE_append_dsect_var(&d, "RUNNO", "42", DF_I5);
    DSECT_ONE_append_dsect_var(&d, "ORDERNO", "0001a", DF_B5);
    // 17 | 0018 = 8 + 5 + 5 | 005hello | 00042 | 0001a
    EXPECT_EQ(pack(d), "170018005hello000420001a");
}

TEST_F(DsectOneTest, LengthFrameIsDecimalUpTo9999AndBase26Above) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 14;
    // VAR4 of 9995 characters: 4 + 9995 = 9999 after the prefix, still decimal.
    DSECT_ONE_append_dsect_var(&d, "V", std::string(9995, 'a').c_str(), DF_VAR4);
    std::string w = pack(d);
    EXPECT_EQ(w.substr(0, 6), "149999");
    int size = 0;
    ASSERT_EQ(DSECT_ONE_parse_dsect_size(w.data(), w.data() + w.size(), &size), 1);
    // The length field counts what follows the six-character prefix, while the parsed size covers
    // the whole record: 9999 + 6 = 10005.
    EXPECT_EQ(size, 10005);

    // VAR5 of 20000 characters: 5 + 20000 = 20005 = 1*26^3 + 3*26^2 + 15*26 + 11 -> "bdpl".
    DSECT_ONE_init(&d);
    // The init just before this empties the record as well as resetting it. If the 9995-character
    // variable survived, the length would not be 20005.
    d.type = 14;
    DSECT_ONE_append_dsect_var(&d, "V", std::string(20000, 'b').c_str(), DF_VAR5);
    w = pack(d);
    EXPECT_EQ(w.substr(0, 11), "14bdpl20000");
    ASSERT_EQ(DSECT_ONE_parse_dsect_size(w.data(), w.data() + w.size(), &size), 1);
    EXPECT_EQ(size, 20011);

    // 10000 = 0*26^3 + 14*26^2 + 20*26 + 16 -> "aouq".
    const char frame[] = "14aouq";
    // Only the six prefix characters exist here, so the size must come from the prefix alone,
    // without touching the 10000 characters it announces. Letters a to z count as 0 to 25, and the
    // leading a is a plain zero.
    ASSERT_EQ(DSECT_ONE_parse_dsect_size(frame, frame + 6, &size), 1);
    EXPECT_EQ(size, 10006);
    const char upper[] = "14AOUQ";
    ASSERT_EQ(DSECT_ONE_parse_dsect_size(upper, upper + 6, &size), 1);
    EXPECT_EQ(size, 10006);
}

TEST_F(DsectOneTest, PackRefusesShortBuffersAndUnwritableLengths) {
    testsupport::TraceTap tap;
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 17;
    DSECT_ONE_append_dsect_var(&d, "TEXT", "hello", DF_VAR3);
    auto buf = std::make_unique<char[]>(14);
    // The record is 14 characters; its NUL needs a 15th byte.
    EXPECT_EQ(DSECT_ONE_pack(&d, buf.get(), 14), 2);
    EXPECT_TRUE(tap.contains("Buffer is too small (14) to fit the DSECT (14)"));
    EXPECT_EQ(DSECT_ONE_pack(nullptr, buf.get(), 14), 2);
    EXPECT_TRUE(tap.contains("DSECT is NULL"));

    // 14 variables of 32768 characters: 14 * 32773 = 458822 >= 26^4.
    DSECT big;
    DSECT_ONE_init(&big);
    big.type = 14;
    std::string v(40000, 'v');
    // Each value is cut from 40000 to 32768 characters when appended, and its five-digit count
    // brings it to 32773.
    for (int i = 0; i < 14; ++i) DSECT_ONE_append_dsect_var(&big, "V", v.c_str(), DF_VAR5);
    int size = 0;
    ASSERT_EQ(DSECT_ONE_evallen(&big, &size), 1);
    // Measuring succeeds even though the record cannot be written. The limit belongs to the
    // packer: four base 26 digits reach 456975 at most, and 458822 is above that.
    EXPECT_EQ(size, 6 + 14 * 32773);
    // The buffer has room for the whole record and its NUL, so the refusal that follows can only
    // come from the length field.
    std::vector<char> out(static_cast<size_t>(size) + 1);
    EXPECT_EQ(DSECT_ONE_pack(&big, out.data(), size + 1), 2);
}

TEST_F(DsectOneTest, ParseSizeAndTypeNeedAWholePrefix) {
    testsupport::TraceTap tap;
    // Five characters, one short of the two for the type and four for the length.
    auto b = exact_one("17000");
    int size = 0;
    EXPECT_EQ(DSECT_ONE_parse_dsect_size(b.get(), b.get() + 5, &size), 2);
    EXPECT_TRUE(tap.contains("no dsect data"));
    DSECT d;
    EXPECT_EQ(DSECT_ONE_parse_dsect_type(&d, b.get(), b.get() + 5), 2);
    // A negative decimal length is refused rather than moving backwards.
    auto n = exact_one("17-001");
    EXPECT_EQ(DSECT_ONE_parse_dsect_size(n.get(), n.get() + 6, &size), 2);
}

TEST_F(DsectOneTest, VariablesKeepOrderAndCursor) {
    DSECT d;
    DSECT_ONE_init(&d);
    DSECT_ONE_append_dsect_var(&d, "A", "1", DF_VAR1);
    DSECT_ONE_append_dsect_var(&d, "B", "2", DF_VAR1);
    DSECT_ONE_append_dsect_var(&d, "C", "3", DF_VAR1);
    // Replacing does not overwrite in place: the variable leaves its position and returns at the
    // end, which is why the walk below yields B, C and then A. Code that relies on wire order has
    // to allow for this.
    ASSERT_EQ(DSECT_ONE_replace_dsect_var(&d, "A", "9", DF_VAR1), 1);
    char *name = nullptr, *value = nullptr;
    std::string order;
    while (DSECT_ONE_getnext_key_value(&d, &name, &value) == 1) order += std::string(name) + value;
    EXPECT_EQ(order, "B2C3A9");
    // Result codes in these tests: 1 is success, 6 means nothing found or nothing left, 2 is a
    // refusal or an error.
    EXPECT_EQ(DSECT_ONE_getnext_key_value(&d, &name, &value), 6);

    // get_key_value does not move the cursor.
    DSECT_ONE_rewind(&d);
    ASSERT_EQ(DSECT_ONE_get_key_value(&d, "C", &value), 1);
    EXPECT_STREQ(value, "3");
    DSECT_VAR* var = nullptr;
    ASSERT_EQ(DSECT_ONE_getnext_var(&d, &var), 1);
    EXPECT_STREQ(var->name, "B");
    // value_len includes the NUL, so the one-character value "2" has length 2.
    EXPECT_EQ(var->value_len, 2);
    EXPECT_EQ(DSECT_ONE_get_key_value(&d, "Z", &value), 6);

    // Deleting the variable just handed out: the next "next" continues after it.
    ASSERT_EQ(DSECT_ONE_delete_key(&d, "B"), 1);
    ASSERT_EQ(DSECT_ONE_getnext_var(&d, &var), 1);
    EXPECT_STREQ(var->name, "C");
    EXPECT_EQ(DSECT_ONE_delete_key(&d, "B"), 6);

    DSECT_ONE_append_dsect_var(&d, "%%X", "x", DF_VAR1);
    DSECT_ONE_append_dsect_var(&d, "%%Y", "y", DF_VAR1);
    // The 6 does not mean that nothing matched. Both %% variables are removed and the call still
    // ends with 6, so the count on the next line is what proves the deletion.
    EXPECT_EQ(DSECT_ONE_delete_key_prefix(&d, "%%"), 6);
    // C and A remain, so the two variables appended next sit at indexes 2 and 3.
    EXPECT_EQ(DSECT_ONE_count_vars(&d), 2);

    // Names are cut to 65 characters, values to 32768; limited values are NUL room.
    DSECT_ONE_append_dsect_var(&d, std::string(80, 'N').c_str(), std::string(40000, 'v').c_str(), DF_VAR5);
    DSECT_ONE_append_dsect_var_limited(&d, "L", 5000, DF_VAR4);
    EXPECT_EQ(std::strlen(d.vars[2].name), 65u);
    EXPECT_EQ(d.vars[2].value_len, 32769);
    // For a limited variable value_len is the room reserved, not the length of its text: 5000 is
    // asked for, DF_VAR4 holds it to 4096, and the value itself starts out empty.
    EXPECT_EQ(d.vars[3].value_len, 4096);
    EXPECT_EQ(d.vars[3].value()[0], '\0');

    EXPECT_EQ(DSECT_ONE_delete(&d), 1);
    EXPECT_EQ(DSECT_ONE_delete(&d), 6);
    EXPECT_EQ(DSECT_ONE_delete(nullptr), 2);
    EXPECT_EQ(DSECT_ONE_init(nullptr), 2);
}

TEST_F(DsectOneTest, LoadListAppendsVar4Variables) {
    DSECT d;
    // The record goes in without a DSECT_ONE_init, so loading has to leave it usable by itself.
    // The type still has to be set by the caller before packing.
    ASSERT_EQ(DSECT_ONE_load_list({{"K1", "v1"}, {"K2", ""}}, &d), 1);
    ASSERT_EQ(DSECT_ONE_count_vars(&d), 2);
    EXPECT_EQ(d.vars[1].df_type, DF_VAR4);
    d.type = 28;
    // 28 | 0010 = 6 + 4 | 0002v1 | 0000
    EXPECT_EQ(pack(d), "2800100002v10000");
}

TEST_F(DsectOneTest, ParseVarKeeps4094AndReadsTheNextField) {
    std::string text = "5000" + std::string(5000, 'z') + "003abc";
    auto b = exact_one(text);
    const char* pos = b.get();
    const char* end = b.get() + text.size();
    DSECT d;
    DSECT_ONE_init(&d);
    // The stored value is cut, but the position must advance by the declared count: 4 + 5000
    // characters. Advancing by the 4094 kept would make the next field start inside the run of z.
    ASSERT_EQ(DSECT_ONE_parse_dsect_var(&d, &pos, end, "BIG", DF_VAR4), 1);
    ASSERT_EQ(DSECT_ONE_parse_dsect_var(&d, &pos, end, "NEXT", DF_VAR3), 1);
    EXPECT_EQ(std::strlen(d.vars[0].value()), 4094u);
    EXPECT_STREQ(d.vars[1].value(), "abc");
    EXPECT_EQ(pos, end);
    // The position now equals the end, so even a one-character field has nothing to read.
    EXPECT_EQ(DSECT_ONE_parse_dsect_var(&d, &pos, end, "MORE", DF_C1), 2);
}

// Headers written by hand. Fixed part (40 characters after the prefix):
//   timestmp C14 "20231114221320", version C2, appid C2 "CM", sid C2 "U ", mid C1 "R",
//   last C1 "L", siid C12 "123456789012", seq I6 "000012";
// then agent_name VAR2 "06agentA" and qrnhost VAR2 "03srv": 40 + 8 + 5 = 53.
// "04" adds task_class VAR2 "03dec" (58); "06" adds appl_type "03SAP" and appl_version
// "037.5" (63). "03" has neither.
const char kHdr03[] = "010053" "20231114221320" "03" "CM" "U " "R" "L" "123456789012" "000012" "06agentA" "03srv";
// The task class has to stay the last five characters: the application-type test cuts them off to
// put another class in.
const char kHdr04[] = "010058" "20231114221320" "04" "CM" "U " "R" "L" "123456789012" "000012" "06agentA" "03srv"
                      "03dec";
// The read test drops the last ten characters, 03SAP and 037.5, to rebuild this header with an
// empty application type.
const char kHdr06[] = "010063" "20231114221320" "06" "CM" "U " "R" "L" "123456789012" "000012" "06agentA" "03srv"
                      "03SAP" "037.5";

// Hands over task class and application fields whatever the version, leaving it to the packer to
// choose which are written. DSECT_ONE_pack_header receives no buffer size, so the room rests
// entirely on DSECT_ONE_evallen_header, and the two lengths are compared.
std::string pack_header(const char* version, const char* task_class, const char* appl_type, const char* appl_ver) {
    DSECT_HEADER h;
    EXPECT_EQ(DSECT_ONE_init_header(&h, version, "CM", "U ", "R", "L", "123456789012", 12, "agentA", "srv",
                                    task_class, appl_type, appl_ver),
              1);
    int len = 0;
    EXPECT_EQ(DSECT_ONE_evallen_header(&h, &len), 1);
    auto buf = std::make_unique<char[]>(static_cast<size_t>(len) + 1);
    int out = 0;
    EXPECT_EQ(DSECT_ONE_pack_header(&h, buf.get(), &out), 1);
    EXPECT_EQ(out, len);
    return std::string(buf.get(), static_cast<size_t>(out));
}

TEST_F(DsectOneTest, HeaderPacksByVersion) {
    // Version 03 drops the three optional values although they are supplied; 04 then keeps only
    // the task class, and 06 only the application fields.
    EXPECT_EQ(pack_header("03", "dec", "SAP", "7.5"), kHdr03);
    EXPECT_EQ(pack_header("04", "dec", "SAP", "7.5"), kHdr04);
    EXPECT_EQ(pack_header("06", "dec", "SAP", "7.5"), kHdr06);
    // A version after "09" still carries the application fields ("10" > "06" as text).
    std::string h10 = pack_header("10", "", "SAP", "7.5");
    EXPECT_EQ(h10.substr(0, 6), "010063");
}

TEST_F(DsectOneTest, HeaderStampFollowsTheClockAndTheTimeZone) {
    const auto stamp = [] {
        DSECT_HEADER h;
        EXPECT_EQ(DSECT_ONE_init_header(&h, "13", "CM", "U ", "R", "L", "1", 1, "a", "b", "", "", ""), 1);
        return std::string(h.timestmp);
    };
    EXPECT_EQ(stamp(), "20231114221320");
    EXPECT_EQ(stamp(), "20231114221320");
    clock->advance_ms(999);
    EXPECT_EQ(stamp(), "20231114221320");
    // Completes the second begun by the 999 ms step, so the stamp changes exactly at the boundary.
    clock->advance_ms(1);
    EXPECT_EQ(stamp(), "20231114221321");
    // Time moves back by one second here. A stamp remembered from the later second must not be
    // reused, so comparing for "newer" would not be enough.
    clock->set(1700000000);
    EXPECT_EQ(stamp(), "20231114221320");
    // EST5 is five hours behind UTC without daylight saving, so 22:13:20 becomes 17:13:20 while
    // the clock stands still. The stamp must therefore depend on the zone as well as on the
    // second.
    setenv("TZ", "EST5", 1);
    tzset();
    EXPECT_EQ(stamp(), "20231114171320");
    // TZ belongs to the process, so it has to be put back for the tests whose expected stamps are
    // in UTC.
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(stamp(), "20231114221320");
}

TEST_F(DsectOneTest, InitHeaderRefusesOverlongValuesAndCutsNames) {
    testsupport::TraceTap tap;
    DSECT_HEADER h;
    // A marker to show that a refused call leaves the header as it was; the siid passed next has
    // 13 characters where 12 fit.
    std::strcpy(h.siid, "keep");
    EXPECT_EQ(DSECT_ONE_init_header(&h, "06", "CM", "U ", "R", "L", "1234567890123", 1, "a", "b", "", "", ""), 2);
    EXPECT_STREQ(h.siid, "keep");
    EXPECT_TRUE(tap.contains("DSECT_ONE_init_header Error, initial values exceed size (version: 2, appid: 2, sid: 2, "
                             "mid: 1, last: 1, siid: 13, task_class: 0). Exiting."));
    std::string long_name(300, 'n');
    ASSERT_EQ(DSECT_ONE_init_header(&h, "06", "CM", "U ", "R", "L", "1", 1, long_name.c_str(), "b", "", "", ""), 1);
    EXPECT_EQ(std::strlen(h.agent_name), 256u);
    EXPECT_STREQ(h.timestmp, "20231114221320");
    // On the wire a VAR2 carries 99 of the 256 characters.
    int len = 0;
    DSECT_ONE_evallen_header(&h, &len);
    // 46 is the prefix of 6 plus 40 fixed characters, 101 is a two-digit count plus 99, 3 is the
    // count plus "b", and each final 2 is the count of an empty application field.
    EXPECT_EQ(len, 46 + 101 + 3 + 2 + 2);
}

// One wire text with the settings in force while it is read and the values expected from it. A
// null setting is left out of the tables altogether, which is different from an empty one.
struct HeaderReadRow {
    const char* what;
    const char* wire;
    const char* cm_appl_type;      // CONFIG CM_APPL_TYPE, nullptr: missing
    const char* taskclass_map;     // APPLMAP TASKCLASS entry for the task class, nullptr: none
    const char* appltype_map;      // APPLMAP APPLTYPE entry, nullptr: none
    const char* want_task_class;
    const char* want_appl_type;
};

TEST_F(DsectOneTest, HeaderReadResolvesTheApplicationType) {
    // "04" with "abc": mapped through TASKCLASS, or the task class itself.
    const std::string h04 = kHdr04;
    const std::string h04abc = h04.substr(0, h04.size() - 5) + "03abc";
    // "06" with an empty appl_type: 53 + "00" + "037.5" -> length 60.
    const std::string h06 = kHdr06;
    const std::string h06empty = "010060" + h06.substr(6, h06.size() - 16) + "00" + "037.5";
    // Versions 03 and 04 with dec take CM_APPL_TYPE, or OS without it. Any other task class in
    // these rows goes through TASKCLASS and stands for itself when unmapped. Version 06 uses the
    // header's own type, with empty read as OS, and then APPLTYPE. The XX entries are there to
    // show that dec skips its mapping, and the R3 in later rows that CM_APPL_TYPE does not
    // override. Task classes come back in upper case.
    const HeaderReadRow rows[] = {
        {"03 without CM_APPL_TYPE", kHdr03, nullptr, nullptr, nullptr, "", "OS"},
        {"03 with CM_APPL_TYPE", kHdr03, "R3", nullptr, nullptr, "", "R3"},
        {"04 dec is not mapped", kHdr04, nullptr, "XX", nullptr, "DEC", "OS"},
        {"04 dec takes CM_APPL_TYPE", kHdr04, "R3", "XX", nullptr, "DEC", "R3"},
        {"04 abc mapped", h04abc.c_str(), "R3", "MAPPED", nullptr, "ABC", "MAPPED"},
        {"04 abc unmapped", h04abc.c_str(), "R3", nullptr, nullptr, "ABC", "ABC"},
        {"06 SAP unmapped", kHdr06, "R3", nullptr, nullptr, "", "SAP"},
        {"06 SAP mapped", kHdr06, nullptr, nullptr, "SAPX", "", "SAPX"},
        {"06 empty is OS", h06empty.c_str(), nullptr, nullptr, nullptr, "", "OS"},
        {"06 empty OS mapped", h06empty.c_str(), nullptr, nullptr, "OSMAP", "", "OSMAP"},
    };
    for (const HeaderReadRow& r : rows) {
        // A fresh directory and fresh tables for each row, so a mapping set for one row cannot
        // decide the next.
        testsupport::AgentDir row_dir;
        testsupport::ConfigTables p(row_dir);
        if (r.cm_appl_type != nullptr) p.set("CONFIG", "CM_APPL_TYPE", r.cm_appl_type);
        if (r.taskclass_map != nullptr) {
            p.set_sub("APPLMAP", "TASKCLASS", "DEC", r.taskclass_map);
            p.set_sub("APPLMAP", "TASKCLASS", "ABC", r.taskclass_map);
        }
        if (r.appltype_map != nullptr) {
            p.set_sub("APPLMAP", "APPLTYPE", "SAP", r.appltype_map);
            p.set_sub("APPLMAP", "APPLTYPE", "OS", r.appltype_map);
        }
        std::string wire = r.wire;
        auto b = exact_one(wire);
        DSECT_HEADER h;
        ASSERT_EQ(DSECT_ONE_unpack_header(&h, b.get(), b.get() + wire.size()), 1) << r.what;
        EXPECT_STREQ(h.task_class, r.want_task_class) << r.what;
        EXPECT_STREQ(h.appl_type, r.want_appl_type) << r.what;
        EXPECT_STREQ(h.timestmp, "20231114221320") << r.what;
        // The trailing blank of a fixed-width field is kept, not trimmed.
        EXPECT_STREQ(h.sid, "U ") << r.what;
        EXPECT_STREQ(h.siid, "123456789012") << r.what;
        EXPECT_EQ(h.seq, 12) << r.what;
        EXPECT_STREQ(h.agent_name, "agentA") << r.what;
        EXPECT_STREQ(h.qrnhost, "srv") << r.what;
        EXPECT_EQ(h.type, 1) << r.what;
    }
}

TEST_F(DsectOneTest, HeaderReadStaysInsideItsText) {
    const std::string wire = kHdr06;
    // Tries each length from 0 to one below the full 69 characters, so the text ends once inside
    // or before each field, and the exact-size copy leaves no slack behind it.
    for (size_t cut = 0; cut < wire.size(); ++cut) {
        auto b = exact_one(wire.substr(0, cut));
        DSECT_HEADER h;
        EXPECT_EQ(DSECT_ONE_unpack_header(&h, b.get(), b.get() + cut), 2) << cut;
    }
    // A declared length shorter than the fields: the fields may not run past the record.
    std::string shorter = std::string("010050") + wire.substr(6);
    auto b = exact_one(shorter);
    DSECT_HEADER h;
    // The text is complete, but the record claims 50 characters: 40 fixed and 8 for the agent name
    // leave 2, just the count of qrnhost, and its "srv" would run to 53.
    EXPECT_EQ(DSECT_ONE_unpack_header(&h, b.get(), b.get() + shorter.size()), 2);
}

TEST_F(DsectOneTest, UnpackRefusesTypesThatAreNotDispatched) {
    testsupport::TraceTap tap;
    // Length 0000 keeps each text consistent with its size, leaving the type as the cause of
    // refusal. Type 01 is among them because headers are read by DSECT_ONE_unpack_header.
    for (const char* wire : {"010000", "150000", "240000", "250000", "310000", "340000", "000000", "990000"}) {
        auto b = exact_one(wire);
        DSECT d;
        tap.clear();
        EXPECT_EQ(DSECT_ONE_unpack("06", &d, b.get(), b.get() + 6), 2) << wire;
        EXPECT_TRUE(tap.contains("GDS type unknown")) << wire;
    }
    // A dispatched type whose reader has not been entered fails too.
    auto b = exact_one("330000");
    DSECT d;
    EXPECT_EQ(DSECT_ONE_unpack("06", &d, b.get(), b.get() + 6), 2);
    // The type is stored before the reader is looked for, so it is set even though the call fails.
    EXPECT_EQ(d.type, 33);
    // A declared size past the end of the text.
    auto c = exact_one("170009005hello");
    // 6 + 9 = 15 characters are declared and 14 are present; the field itself, 005hello, would
    // have fitted a length of 0008.
    EXPECT_EQ(DSECT_ONE_unpack("06", &d, c.get(), c.get() + 14), 2);
}

TEST_F(DsectOneTest, RequestIdsAreFormattedAndWrap) {
    clock->set(1700001234, 250);
    // Zero makes the next request draw a new seed; other values set in these tests are simply
    // counted on from.
    DSECT_ONE_siid_counter_set(0);
    char siid[13];
    ASSERT_EQ(DSECT_ONE_generate_siid(siid), 1);
    ASSERT_EQ(std::strlen(siid), 12u);
    EXPECT_EQ(std::string(siid, 7), "1234567");   // "1" and the low six digits of 1234567
    int first = std::atoi(siid + 7);
    // Seeded with a draw of 0-32767 plus seconds modulo 10000 (1234), then advanced by one.
    EXPECT_GE(first, 1235);
    EXPECT_LE(first, 1234 + 32767 + 1);
    DSECT_ONE_generate_siid(siid);
    EXPECT_EQ(std::atoi(siid + 7), first + 1);

    DSECT_ONE_siid_counter_set(99998);
    DSECT_ONE_generate_siid(siid);
    EXPECT_STREQ(siid, "123456799999");
    DSECT_ONE_generate_siid(siid);
    // After 99999 the counter goes to 1 and skips 0, the value that asks for seeding.
    EXPECT_STREQ(siid, "123456700001");
}

TEST_F(DsectOneTest, ConcurrentRequestIdsAreUniqueWithinACycle) {
    DSECT_ONE_siid_counter_set(1);
    // 8 * 12000 = 96000 ids stay below the 99999 values of one cycle. Raising either number past
    // that would make repeats legitimate and the test wrong.
    constexpr int kThreads = 8, kEach = 12000;
    std::vector<std::vector<std::string>> got(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&got, t] {
            char siid[13];
            for (int i = 0; i < kEach; ++i) {
                DSECT_ONE_generate_siid(siid);
                // No lock is needed: the outer vector has its full size before the threads start,
                // and each thread appends only to its own element.
                got[static_cast<size_t>(t)].emplace_back(siid);
            }
        });
    }
    for (auto& th : threads) th.join();
    std::set<std::string> all;
    for (const auto& v : got) all.insert(v.begin(), v.end());
    // The set folds equal ids together, so a single duplicate makes it smaller than the number
    // generated.
    EXPECT_EQ(all.size(), static_cast<size_t>(kThreads * kEach));
}

TEST_F(DsectOneTest, ThreadKeepsTheProtocolVersionItFirstRead) {
    // The version is remembered per thread, so only a new thread shows what the settings say now.
    // Joining before the return keeps the captured string alive while the thread writes to it.
    auto version_on_new_thread = [] {
        std::string v;
        std::thread([&v] {
            DSECT d;
            DSECT_ONE_init(&d);
            v = d.version;
        }).join();
        return v;
    };
    EXPECT_EQ(version_on_new_thread(), "01");
    params.set("CONFIG", "PROTOCOL_VERSION", "06");
    std::string kept;
    std::string later;
    std::thread([&] {
        DSECT d;
        DSECT_ONE_init(&d);
        kept = d.version;
        params.set("CONFIG", "PROTOCOL_VERSION", "10");
        // Same thread, changed setting: a second init must still give 06, so that records made on
        // one thread do not switch version midway.
        DSECT_ONE_init(&d);
        later = d.version;
    }).join();
    EXPECT_EQ(kept, "06");
    EXPECT_EQ(later, "06");
    EXPECT_EQ(version_on_new_thread(), "10");
}

TEST_F(DsectOneTest, PrivateValuesNeverReachTheTrace) {
    testsupport::TraceTap tap;
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 12;
    DSECT_ONE_append_dsect_var(&d, "TARGET_MACHINE", "hostB", DF_VAR3);
    DSECT_ONE_append_dsect_var(&d, "PASSWORD_KEY", "s3cret-key", DF_VAR5);
    DSECT_ONE_append_dsect_var(&d, "KEY_PASSPHRASE", "s3cret-phrase", DF_VAR3);
    DSECT_ONE_append_dsect_var(&d, "INSTREAM_SCRIPT", "s3cret-script", DF_VAR5);
    DSECT_ONE_print(&d);
    EXPECT_TRUE(tap.contains("\tPASSWORD_KEY = 'Private Data'"));
    EXPECT_TRUE(tap.contains("\tTARGET_MACHINE = 'hostB'"));
    DSECT_ONE_delete_key(&d, "PASSWORD_KEY");
    EXPECT_TRUE(tap.contains("match found, key='PASSWORD_KEY', deleting.., value=Private Data'"));
    // Unpacking a record with secrets traces its type and length, never its text.
    DSECT_ONE_append_dsect_var(&d, "PASSWORD_KEY", "s3cret-key", DF_VAR5);
    std::string w = pack(d);
    auto b = exact_one(w);
    DSECT out;
    // The result is left unchecked because only the trace matters here.
    DSECT_ONE_unpack("06", &out, b.get(), b.get() + w.size());
    // The tap has been collecting since the start of the test, so this covers the appends, the
    // print, the deletion and the packing as well as the unpacking.
    for (const std::string& line : tap.all()) EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
    EXPECT_TRUE(ULVAPI_UTILS_is_private_name("SAPR3-PASSWD"));
    EXPECT_TRUE(ULVAPI_UTILS_is_private_name("password"));
    // The match ignores case and accepts a prefix such as SAPR3-, but a name that merely begins
    // with PASSWORD is not private.
    EXPECT_FALSE(ULVAPI_UTILS_is_private_name("PASSWORDS"));
}

// The OS layer's version hook gives no text here, so the built-in banners apply, cut to the
// caller's buffer.
TEST_F(DsectOneTest, VersionTextsAreTheBannersWhenTheHookGivesNone) {
    // A precondition: if the hook returned a text, the banners compared below would not be the
    // ones in use.
    EXPECT_EQ(OS_LIB_version_hook("DSECT"), nullptr);
    EXPECT_EQ(OS_LIB_version_hook("AG"), nullptr);
    char buf[128];
    DSECT_get_version(buf, sizeof buf);
    EXPECT_STREQ(buf, "DSECT dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018");
    // Six bytes hold five characters and the NUL, so the banner is cut to AGENT and still
    // terminated.
    AG_get_version(buf, 6);
    EXPECT_STREQ(buf, "AGENT");
    AG_get_version(buf, sizeof buf);
    EXPECT_STREQ(buf, "AGENT dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018");
}

}  // namespace
