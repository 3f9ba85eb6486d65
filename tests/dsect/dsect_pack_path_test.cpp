// The record packer's fast path (a record appended to a message is measured while it is
// written, numbers written two digits at a time) against the plain field-by-field packer and the
// system's fixed-width decimal writer: the same bytes, the same failures.
#include <gtest/gtest.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_base36.h"
#include "runtime/dsect/dsect_list.h"
#include "tests/dsect/dsect_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

class DsectPackPathTest : public dsect_test::AgentFixture {};

void start(DSECT_LIST* list) {
    ASSERT_EQ(DSECT_LIST_create(list, 0, "06", "CM", "U ", "R", "L", "123456789012", 12, "agentA", "srv", "",
                                "SAP", "7.5"),
              1);
}

using dsect_test::body_of;
using dsect_test::packed;

std::string gm_decimal(int value, int width) {
    std::string s(static_cast<std::size_t>(width), '?');
    GM_10_int_to_str(value, s.data(), width);
    return s;
}

const int kNumbers[] = {0,      1,      7,       9,       10,       42,        99,        100,       999,
                        1000,   9999,   10000,   12345,   99999,    100000,    123456,    999999,    1000000,
                        -1,     -5,     -9,      -10,     -12,      -99,       -100,      -123,      -999,
                        -1000,  -12345, -99999,  -100000, 2147483647, INT_MIN, INT_MIN + 1, 1073741819,
                        -1073741819};

TEST_F(DsectPackPathTest, FixedWidthNumbersMatchTheSystemDecimalForm) {
    // Hand-checked rows: low digits kept, '-' only where the padding reaches the first position.
    struct {
        int value;
        int type;
        const char* wire;
    } const golden[] = {{12, DF_I6, "000012"}, {-5, DF_I4, "-005"}, {-123, DF_I3, "123"}, {-12, DF_I3, "-12"},
                        {12345, DF_I2, "45"},  {-7, DF_I1, "7"},    {0, DF_I5, "00000"}, {INT_MIN, DF_I6, "483648"}};
    for (const auto& g : golden) {
        char buf[16] = {};
        char* pos = buf;
        ASSERT_EQ(DSECT_FLD_set_int(&pos, static_cast<unsigned>(g.value), g.type), 1);
        EXPECT_STREQ(buf, g.wire) << g.value;
    }
    // Every width through both writers (the field codec and a record appended to a message)
    // against the system's decimal writer.
    for (int type = DF_I1; type <= DF_I6; ++type) {
        const int width = DSECT_FLD_get_width(type);
        DSECT_LIST list;
        start(&list);
        std::string expected;
        for (int v : kNumbers) {
            char buf[16];
            std::memset(buf, 'x', sizeof buf);
            char* pos = buf;
            ASSERT_EQ(DSECT_FLD_set_int(&pos, static_cast<unsigned>(v), type), 1);
            EXPECT_EQ(std::string(buf, static_cast<std::size_t>(width)), gm_decimal(v, width)) << v << " " << width;
            EXPECT_EQ(pos, buf + width);
            EXPECT_EQ(*pos, '\0');

            DSECT d;
            DSECT_ONE_init(&d);
            d.type = 13;
            char text[16];
            std::snprintf(text, sizeof text, "%d", v);
            DSECT_ONE_append_dsect_var(&d, "N", text, type);
            ASSERT_EQ(DSECT_LIST_append(&list, &d), 1);
            char prefix[16];
            std::snprintf(prefix, sizeof prefix, "13%04d", width);
            expected += prefix + gm_decimal(v, width);
        }
        EXPECT_EQ(body_of(&list), expected) << "width " << width;
        DSECT_LIST_free(&list);
    }
}

TEST_F(DsectPackPathTest, CountedIntegersAreTheirDecimalTextWithItsLength) {
    DSECT_LIST list;
    start(&list);
    std::string expected;
    for (int v : kNumbers) {
        DSECT d;
        DSECT_ONE_init(&d);
        d.type = 13;
        char text[16];
        std::snprintf(text, sizeof text, "%d", v);
        DSECT_ONE_append_dsect_var(&d, "N", text, DF_IVAR1);
        const int n = static_cast<int>(std::strlen(text));
        if (n > 9) {
            // Ten characters cannot be counted in one digit: refused, nothing appended.
            EXPECT_EQ(DSECT_LIST_append(&list, &d), 2) << v;
            continue;
        }
        ASSERT_EQ(DSECT_LIST_append(&list, &d), 1) << v;
        char rec[64];
        std::snprintf(rec, sizeof rec, "13%04d%d%s", n + 1, n, text);
        expected += rec;
    }
    EXPECT_EQ(body_of(&list), expected);
}

// A record with every field code, values at and past each limit.
DSECT every_field(const std::string& long_text) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = 28;
    const char* texts[] = {"", "x", "123456789", "1234567890", long_text.c_str()};
    for (int type = DF_VAR1; type <= DF_VAR5; ++type) {
        for (const char* t : texts) DSECT_ONE_append_dsect_var(&d, "V", t, type);
    }
    for (int type = DF_C1; type <= DF_C14; ++type) {
        for (const char* t : {"", "ab", "abcdefghijklmnopq"}) DSECT_ONE_append_dsect_var(&d, "C", t, type);
    }
    for (const char* t : {"", "0001a", "12", "1234567"}) DSECT_ONE_append_dsect_var(&d, "B", t, DF_B5);
    for (const char* t : {"", "  +42", "-7", "abc", "99999999999"}) {
        for (int type = DF_I1; type <= DF_I6; ++type) DSECT_ONE_append_dsect_var(&d, "I", t, type);
        DSECT_ONE_append_dsect_var(&d, "IV", t[0] == '9' ? "123456789" : t, DF_IVAR1);
    }
    DSECT_ONE_append_dsect_var(&d, "L", "170008" "00003abc", DF_DSECT_LIST);
    // A value whose room is larger than its text (filled in place, as readers do).
    DSECT_ONE_append_dsect_var_limited(&d, "R", 4000, DF_VAR4);
    std::strcpy(d.vars.back().value(), "short");
    return d;
}

TEST_F(DsectPackPathTest, AppendedRecordsAreTheBytesOfThePlainPacker) {
    const std::string long_text(12000, 'z');   // past the maximum of every VAR code but DF_VAR5
    DSECT d = every_field(long_text);

    // Many records on the same list cross chunk boundaries; one deleted in the middle breaks a
    // run of back-to-back records; the message holds exactly the records left, in order.
    DSECT_LIST list;
    start(&list);
    std::vector<std::string> recs;
    for (int i = 0; i < 20; ++i) {
        d.type = 10 + i;
        ASSERT_EQ(DSECT_LIST_append(&list, &d), 1);
        recs.push_back(packed(d));
    }
    DSECT small;
    DSECT_ONE_init(&small);
    small.type = 17;
    DSECT_ONE_append_dsect_var(&small, "TEXT", "hello", DF_VAR5);
    ASSERT_EQ(DSECT_LIST_append(&list, &small), 1);
    recs.push_back("170010" "00005hello");

    list.cursor = 8;   // as after eight getnext calls
    ASSERT_EQ(DSECT_LIST_delete_current(&list), 1);
    recs.erase(recs.begin() + 7);
    std::string expected;
    for (const std::string& r : recs) expected += r;
    EXPECT_EQ(body_of(&list), expected);

    // A record whose values' rooms add up past what one record can hold, though its texts are
    // short, takes the measuring packer and gives the same bytes.
    DSECT roomy;
    DSECT_ONE_init(&roomy);
    roomy.type = 30;
    for (int i = 0; i < 120; ++i) {
        DSECT_ONE_append_dsect_var_limited(&roomy, "R", 4095, DF_VAR4);
        std::snprintf(roomy.vars.back().value(), 8, "v%d", i);
    }
    DSECT_LIST big;
    start(&big);
    ASSERT_EQ(DSECT_LIST_append(&big, &roomy), 1);
    EXPECT_EQ(body_of(&big), packed(roomy));
}

TEST_F(DsectPackPathTest, RefusedRecordsTakeNoRoomAndTraceAsTheMeasure) {
    DSECT bad_code;
    DSECT_ONE_init(&bad_code);
    bad_code.type = 13;
    DSECT_ONE_append_dsect_var(&bad_code, "A", "abc", DF_VAR3);
    DSECT_ONE_append_dsect_var(&bad_code, "B", "x", 40);
    DSECT too_long;
    DSECT_ONE_init(&too_long);
    too_long.type = 13;
    DSECT_ONE_append_dsect_var(&too_long, "A", "-1073741819", DF_IVAR1);
    DSECT huge;   // 456,976 characters after its prefix cannot be written
    DSECT_ONE_init(&huge);
    huge.type = 14;
    const std::string part(32000, 'q');
    for (int i = 0; i < 14; ++i) DSECT_ONE_append_dsect_var(&huge, "V", part.c_str(), DF_VAR5);
    DSECT_ONE_append_dsect_var(&huge, "V", std::string(456976 - 14 * 32005 - 5, 'q').c_str(), DF_VAR5);

    testsupport::TraceTap tap;
    struct {
        const DSECT* d;
        std::vector<std::string> lines;
    } const cases[] = {
        {&bad_code, {"DSECT_FLD_eval_len: unknown type.", "DSECT_ONE_evallen failed"}},
        {&too_long,
         {"DSECT_FLD_eval_varint_len: the value -1073741819 does not fit a one-digit count.",
          "DSECT_ONE_evallen failed"}},
        {&huge, {"DSECT too large (456976) for its length field"}},
    };
    DSECT_LIST list;
    start(&list);
    DSECT ok;
    DSECT_ONE_init(&ok);
    ok.type = 17;
    DSECT_ONE_append_dsect_var(&ok, "TEXT", "abc", DF_VAR5);
    for (const auto& c : cases) {
        tap.clear();
        EXPECT_EQ(DSECT_LIST_append(&list, c.d), 2);
        std::vector<std::string> errors;
        for (const std::string& line : tap.all()) {
            if (line.find("DSECT size = ") == std::string::npos) errors.push_back(line);
        }
        EXPECT_EQ(errors, c.lines);
        ASSERT_EQ(DSECT_LIST_append(&list, &ok), 1);
    }
    unsigned n = 0;
    DSECT_LIST_count(&list, &n);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(body_of(&list), "170008" "00003abc" "170008" "00003abc" "170008" "00003abc");
}

}  // namespace
