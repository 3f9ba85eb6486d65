/*
 * Checks fixed-width number fields in base 36, 26 and 10, using tables of rows that name a Kind, a
 * value and a field. The helpers write and read turn the Kind into the matching library call and
 * check its return code and, for writing, the bytes past the field. The last test feeds the output
 * of write into read, then tries the single-digit functions with digits and characters out of
 * range.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "runtime/core/gm_base36.h"

namespace {

// B36 counts 0-9 and then a-z; B36Letters is the same base with a-z first and then 0-9, chosen by
// a last argument of 1.
enum Kind { B36, B36Letters, B26, B10 };

// A field has no NUL, so the result is built from the buffer and the width. The width must not
// pass the 16 bytes of buf.
std::string write(Kind kind, int value, int width) {
    char buf[16];
    std::memset(buf, '#', sizeof buf);
    int rc = 0;
    switch (kind) {
        case B36: rc = GM_36_int_to_str(value, buf, width, 0); break;
        case B36Letters: rc = GM_36_int_to_str(value, buf, width, 1); break;
        case B26: rc = GM_26_int_to_str(value, buf, width); break;
        case B10: rc = GM_10_int_to_str(value, buf, width); break;
    }
    // EXPECT rather than ASSERT, as ASSERT can only be used in a function that returns void.
    EXPECT_EQ(rc, GM_RC_OK);
    for (std::size_t i = static_cast<std::size_t>(width); i < sizeof buf; ++i)
        EXPECT_EQ(buf[i], '#') << "wrote past the field (no NUL is written either)";
    return std::string(buf, static_cast<std::size_t>(width));
}

int read(Kind kind, const char* field, int width) {
    // No row expects this value, so a reader that stores nothing is noticed.
    int value = -12345;
    int rc = 0;
    switch (kind) {
        case B36: rc = GM_36_str_to_int(field, width, &value, 0); break;
        case B36Letters: rc = GM_36_str_to_int(field, width, &value, 1); break;
        case B26: rc = GM_26_str_to_int(field, width, &value); break;
        case B10: ADD_FAILURE() << "there is no decimal reader"; break;
    }
    EXPECT_EQ(rc, GM_RC_OK);
    return value;
}

TEST(GmBase36Fields, Writers) {
    struct Row { Kind kind; int value; int width; const char* field; };
    // A value too long for its field keeps its low digits. 10000 in base 26 is 14*676 + 20*26 +
    // 16, the letters o, u and q behind one a of padding. B36Letters pads with a capital A but
    // writes real digits in lower case, hence "A0" and "ba".
    const Row rows[] = {
        {B36, 10, 2, "0a"},
        {B36, 1296, 2, "00"},     // 36 * 36 wraps to 0
        {B36, 1297, 2, "01"},
        {B36, -35, 2, "0z"},      // the absolute value
        {B36, 0, 4, "0000"},
        {B36, 71, 3, "01z"},
        {B36, 1295, 2, "zz"},
        {B36, INT_MIN, 7, "0zik0zk"},   // 2^31
        {B36Letters, 0, 3, "AAA"},
        {B36Letters, 26, 2, "A0"},
        {B36Letters, 35, 1, "9"},
        {B36Letters, 36, 2, "ba"},
        {B26, 10000, 4, "aouq"},
        {B26, 0, 3, "aaa"},
        {B26, 25, 2, "az"},
        {B26, -1, 7, "nxmrlxv"},   // taken as unsigned: 4294967295
        {B10, -5, 4, "-005"},
        {B10, -12345, 4, "2345"},  // digits fill the field: no sign
        {B10, -123, 4, "-123"},
        {B10, 42, 5, "00042"},
        {B10, 0, 3, "000"},
        {B10, 123456, 3, "456"},
        {B10, INT_MIN, 11, "-2147483648"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("kind " + std::to_string(r.kind) + " value " + std::to_string(r.value));
        EXPECT_EQ(write(r.kind, r.value, r.width), r.field);
    }
}

TEST(GmBase36Fields, Readers) {
    struct Row { Kind kind; const char* field; int width; int value; };
    // "b0" is 1*26 + 26 = 52, and in "1#" the bad character still holds its place: 1*36 + 0 = 36.
    const Row rows[] = {
        {B36, " 1z", 3, 71},       // the blank is skipped
        {B36, "1Z", 2, 71},        // letters in either case
        {B36, "0a", 2, 10},
        {B36, "zz", 2, 1295},
        {B36, "00", 2, 0},
        {B36, "#1", 2, 1},         // an illegal character counts as "0"
        {B36, "1#", 2, 36},
        {B36, "1z9", 2, 71},       // only width characters are read
        {B36Letters, "AAA", 3, 0},
        {B36Letters, "ba", 2, 36},
        {B36Letters, "A9", 2, 35},
        {B26, "aouq", 4, 10000},
        {B26, "AOUQ", 4, 10000},
        {B26, "b0", 2, 52},        // a digit reads 26-35 as in letters-first base 36
        {B26, " b", 2, 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("kind ") + std::to_string(r.kind) + " '" + r.field + "'");
        EXPECT_EQ(read(r.kind, r.field, r.width), r.value);
    }
}

TEST(GmBase36Fields, RoundTripsAndDigits) {
    // 1679615 is 36^4 - 1, the largest value of four base-36 digits, and 26^5 is larger still, so
    // no value here wraps.
    for (int v : {0, 1, 35, 36, 1295, 46655, 1679615}) {
        EXPECT_EQ(read(B36, write(B36, v, 4).c_str(), 4), v % (36 * 36 * 36 * 36));
        EXPECT_EQ(read(B36Letters, write(B36Letters, v, 4).c_str(), 4), v % (36 * 36 * 36 * 36));
        EXPECT_EQ(read(B26, write(B26, v, 5).c_str(), 5), v % (26 * 26 * 26 * 26 * 26));
    }
    // Digits out of range are taken as the highest digit.
    EXPECT_EQ(GM_36_digit_to_char(36, 0), 'z');
    EXPECT_EQ(GM_36_digit_to_char(1000, 1), '9');
    EXPECT_EQ(GM_36_digit_to_char(9, 0), '9');
    EXPECT_EQ(GM_36_digit_to_char(9, 1), 'j');
    EXPECT_EQ(GM_26_digit_to_char(26), 'z');
    EXPECT_EQ(GM_10_digit_to_char(-7), '7');
    EXPECT_EQ(GM_10_digit_to_char(10), '9');
    EXPECT_EQ(GM_36_base_36_to_digit('Z', 0), 35);
    EXPECT_EQ(GM_36_base_36_to_digit('-', 0), 0);
    EXPECT_EQ(GM_36_base_36_to_digit('-', 1), 26);   // read as "0" of that alphabet
    // A negative value where char is signed; it too must count as illegal.
    EXPECT_EQ(GM_36_base_36_to_digit('\xE9', 0), 0);
    EXPECT_EQ(GM_26_base_26_to_digit('c'), 2);
}

}  // namespace
