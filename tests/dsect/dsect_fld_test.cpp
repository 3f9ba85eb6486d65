// Field codec: golden encodings written by hand from the protocol's worked examples, reads
// with their positions, and reads that stay inside their text.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "runtime/dsect/dsect_fld.h"
#include "tests/support/trace_tap.h"

namespace {

// Writes one field into a buffer of exactly the measured length + 1 (the NUL behind it).
std::string write_text(const std::string& text, int type) {
    // The measured length sizes the heap block, so a writer that produces more than the measure
    // runs off the end of the block, and one that produces less is caught by the position check.
    int len = 0;
    EXPECT_EQ(DSECT_FLD_eval_len(type, text.c_str(), &len), 1);
    auto buf = std::make_unique<char[]>(static_cast<size_t>(len) + 1);
    char* pos = buf.get();
    EXPECT_EQ(DSECT_FLD_set(&pos, text.c_str(), type), 1);
    EXPECT_EQ(pos - buf.get(), len);
    // The terminator stands at the final position and is not part of the length, which is why the
    // block has one byte more than the measure.
    EXPECT_EQ(*pos, '\0');
    return std::string(buf.get(), static_cast<size_t>(len));
}

// The value is passed as unsigned, so a negative number comes in through a cast. The text returned
// runs from the start of the buffer to where the writer left the position.
std::string write_int(unsigned value, int type) {
    char buf[32];
    // With a fill other than zero, the NUL expected at the final position must have been put there
    // by the writer.
    std::memset(buf, '#', sizeof buf);
    char* pos = buf;
    EXPECT_EQ(DSECT_FLD_set_int(&pos, value, type), 1);
    EXPECT_EQ(*pos, '\0');
    return std::string(buf, static_cast<size_t>(pos - buf));
}

// An exact-size heap copy, so that a read past its end is seen by the address sanitizer.
std::unique_ptr<char[]> exact(const std::string& s) {
    // An empty text still gets a block of one byte. The copy carries no terminator, so readers
    // have to go by the end pointer they are given.
    auto p = std::make_unique<char[]>(s.size() == 0 ? 1 : s.size());
    std::memcpy(p.get(), s.data(), s.size());
    return p;
}

// One golden case: text goes in with the field type, wire is the exact result, and what labels the
// row in a failure message.
struct TextRow {
    const char* what;
    std::string text;
    int type;
    std::string wire;
};

TEST(DsectFldGolden, TextFieldsWriteTheirWireForm) {
    // Both texts are longer than their count can state. Two digits reach 99 and four reach 9999,
    // so the expected wire forms carry the highest count and just that many characters.
    const std::string t150(150, 'x'), t10000(10000, 'y');
    const TextRow rows[] = {
        {"VAR3 abc", "abc", DF_VAR3, "003abc"},
        {"empty VAR1", "", DF_VAR1, "0"},
        {"150 chars as VAR2", t150, DF_VAR2, "99" + std::string(99, 'x')},
        {"10000 chars as VAR4", t10000, DF_VAR4, "9999" + std::string(9999, 'y')},
        {"IVAR1 from text", "12345", DF_IVAR1, "512345"},
        {"IVAR1 zero", "0", DF_IVAR1, "10"},
        {"IVAR1 negative", "-5", DF_IVAR1, "2-5"},
        {"C2 one letter", "P", DF_C2, "P "},
        {"C12 padded", "12345", DF_C12, "12345       "},
        {"C2 cut", "ABC", DF_C2, "AB"},
        {"I6 from text", "12", DF_I6, "000012"},
        {"B5 text kept", "0001a", DF_B5, "0001a"},
        {"B5 short text padded", "12", DF_B5, "12   "},
        {"nested list raw", "170008005hello", DF_DSECT_LIST, "170008005hello"},
    };
    for (const TextRow& r : rows) EXPECT_EQ(write_text(r.text, r.type), r.wire) << r.what;
}

TEST(DsectFldGolden, NumbersWriteTheirWireForm) {
    EXPECT_EQ(write_int(12345, DF_IVAR1), "512345");
    EXPECT_EQ(write_int(0, DF_IVAR1), "10");
    // The cast turns -5 into 4294967291, so "2-5" comes out only if the writer formats the value
    // as a signed number.
    EXPECT_EQ(write_int(static_cast<unsigned>(-5), DF_IVAR1), "2-5");
    EXPECT_EQ(write_int(12, DF_I6), "000012");
    // From a number, DF_B5 writes five base-36 digits: 36 is 1*36 + 0, giving "00010", and 361 is
    // 10*36 + 1 with the digit 10 written as a, giving "000a1".
    EXPECT_EQ(write_int(36, DF_B5), "00010");
    EXPECT_EQ(write_int(361, DF_B5), "000a1");
    // 36^5 + 1 keeps its low five base-36 digits.
    EXPECT_EQ(write_int(60466177, DF_B5), "00001");
    // A number wider than its I field keeps its low digits and the writer moves by the width.
    EXPECT_EQ(write_int(123, DF_I2), "23");
    EXPECT_EQ(write_int(1234567, DF_I6), "234567");
}

// A measure has to agree with the writer, cuts included: 10000 characters as DF_VAR4 measure 4 +
// 9999 = 10003. The nested list has neither a count nor a cut, so its 20000 characters stay 20000.
TEST(DsectFldGolden, MeasuresMatchTheWire) {
    int len = 0;
    EXPECT_EQ(DSECT_FLD_eval_len(DF_VAR4, std::string(10000, 'a').c_str(), &len), 1);
    EXPECT_EQ(len, 10003);
    EXPECT_EQ(DSECT_FLD_eval_len(DF_DSECT_LIST, std::string(20000, 'a').c_str(), &len), 1);
    EXPECT_EQ(len, 20000);
    EXPECT_EQ(DSECT_FLD_eval_len(DF_IVAR1, "-5", &len), 1);
    EXPECT_EQ(len, 3);
    // A fixed-width field measures its width whatever the text holds, here 14 for a single
    // character.
    EXPECT_EQ(DSECT_FLD_eval_len(DF_C14, "x", &len), 1);
    EXPECT_EQ(len, 14);
    // One count digit and the five digits of 12345 make 6. Below, DF_VAR2 makes 2 + 3 = 5 for
    // "abc", and a type without a count is refused with 2.
    EXPECT_EQ(DSECT_FLD_eval_varint_len(DF_IVAR1, 12345, &len), 1);
    EXPECT_EQ(len, 6);
    unsigned ulen = 0;
    EXPECT_EQ(DSECT_FLD_eval_varchar_len(DF_VAR2, "abc", &ulen), 1);
    EXPECT_EQ(ulen, 5u);
    EXPECT_EQ(DSECT_FLD_eval_varchar_len(DF_I2, "1", &ulen), 2);
}

TEST(DsectFldGolden, PrintTypeNamesTheCode) {
    EXPECT_STREQ(print_type(22), "DF_DSECT_LIST");
    // The end marker has a name of its own although it is no field type. Codes outside the table
    // give "unknown" instead of an index past its end.
    EXPECT_STREQ(print_type(23), "DF_NOMORETYPES");
    EXPECT_STREQ(print_type(99), "unknown");
    EXPECT_STREQ(print_type(0), "DF_VAR1");
}

TEST(DsectFldRead, ReadsValuesAndMovesByTheWholeField) {
    {
        // The count 3 takes in "123", so the position moves 1 + 3 = 4 characters and "rest" is
        // left for the next field.
        std::string s = "3123rest";
        auto b = exact(s);
        const char* pos = b.get();
        int v = 0;
        ASSERT_EQ(DSECT_FLD_get_int(&v, &pos, b.get() + s.size(), DF_IVAR1), 1);
        EXPECT_EQ(v, 123);
        EXPECT_EQ(pos - b.get(), 4);
    }
    {
        // A leading blank adds nothing to a base-36 value: 10*36 + 1 = 361, and the position still
        // moves by the full five characters.
        std::string s = " 00a1";
        auto b = exact(s);
        const char* pos = b.get();
        int v = 0;
        ASSERT_EQ(DSECT_FLD_get_int(&v, &pos, b.get() + s.size(), DF_B5), 1);
        EXPECT_EQ(v, 361);
        EXPECT_EQ(pos - b.get(), 5);
    }
    {
        // A DF_VAR4 of 5000 characters into a 4095-byte destination keeps 4094 and moves 5004.
        std::string s = "5000" + std::string(5000, 'z') + "X";
        auto b = exact(s);
        const char* pos = b.get();
        char dst[4095];
        // The destination size includes the terminator, so 4094 characters are kept. The position
        // must move by the declared length all the same, or the next field would start inside this
        // one.
        ASSERT_EQ(DSECT_FLD_get_char(dst, &pos, b.get() + s.size(), DF_VAR4, sizeof dst), 1);
        EXPECT_EQ(std::strlen(dst), 4094u);
        EXPECT_EQ(pos - b.get(), 5004);
        EXPECT_EQ(*pos, 'X');
    }
    {
        std::string s = "12345       ";
        auto b = exact(s);
        const char* pos = b.get();
        char dst[20];
        ASSERT_EQ(DSECT_FLD_get_char(dst, &pos, b.get() + s.size(), DF_C12, sizeof dst), 1);
        // The padding blanks of a C field stay in the value; the reader does not trim them.
        EXPECT_STREQ(dst, "12345       ");
    }
    {
        // A DF_B5 value is read as its five characters of text; IVAR1 as text drops its count.
        std::string s = "0001a512345";
        auto b = exact(s);
        const char* pos = b.get();
        const char* end = b.get() + s.size();
        char dst[16];
        ASSERT_EQ(DSECT_FLD_get_char(dst, &pos, end, DF_B5, sizeof dst), 1);
        EXPECT_STREQ(dst, "0001a");
        // This read starts where the one before stopped, at offset 5, and its 1 + 5 characters
        // bring the position exactly to the end at 11.
        ASSERT_EQ(DSECT_FLD_get_char(dst, &pos, end, DF_IVAR1, sizeof dst), 1);
        EXPECT_STREQ(dst, "12345");
        EXPECT_EQ(pos, end);
    }
    {
        std::string s = "003abcNEXT";
        auto b = exact(s);
        const char* pos = b.get();
        char* out = nullptr;
        // The reader allocates the value and the caller owns it, to be released with free and not
        // delete.
        ASSERT_EQ(DSECT_FLD_get_char_with_malloc(&out, &pos, b.get() + s.size(), DF_VAR3), 1);
        EXPECT_STREQ(out, "abc");
        EXPECT_EQ(pos - b.get(), 6);
        std::free(out);
    }
}

TEST(DsectFldRead, IllegalBase36CharacterCountsAsZero) {
    testsupport::TraceTap tap;
    std::string s = "00#a1";
    auto b = exact(s);
    const char* pos = b.get();
    // Starting at -1 shows that the value comes from the read. The # counts as 0, so "00#a1" reads
    // like "000a1", which is 361, and the call still succeeds with a trace line.
    int v = -1;
    ASSERT_EQ(DSECT_FLD_get_int(&v, &pos, b.get() + s.size(), DF_B5), 1);
    EXPECT_EQ(v, 361);
    EXPECT_TRUE(tap.contains("GM_36_base_36_to_digit: Illegal input(#)."));
}

TEST(DsectFldRead, RefusesWhatItCannotRead) {
    testsupport::TraceTap tap;
    char dst[64];
    int v = 0;
    {
        // A negative declared length: refused, the prefix stays consumed.
        std::string s = "-5abcde";
        auto b = exact(s);
        const char* pos = b.get();
        EXPECT_EQ(DSECT_FLD_get_char(dst, &pos, b.get() + s.size(), DF_VAR2, sizeof dst), 2);
        EXPECT_EQ(pos - b.get(), 2);
        EXPECT_TRUE(tap.contains("DSECT_FLD_get_char: field length can not be negative."));
    }
    // The text holds ten valid digits, so the refusals that follow come from the type codes and
    // not from the data or the end pointer.
    const char text[] = "0000000000";
    const char* pos = text;
    EXPECT_EQ(DSECT_FLD_get_char(dst, &pos, text + 10, DF_DSECT_LIST, sizeof dst), 2);
    EXPECT_EQ(DSECT_FLD_get_char(dst, &pos, text + 10, -1, sizeof dst), 2);
    EXPECT_EQ(DSECT_FLD_get_int(&v, &pos, text + 10, DF_C2), 2);
    // The trace text expected below ties this refusal to the type, not to the null destination.
    EXPECT_EQ(DSECT_FLD_get_char_with_malloc(nullptr, &pos, text + 10, DF_IVAR1), 2);
    // A refused type leaves the position alone, unlike the negative length above, where the two
    // prefix characters were already consumed.
    EXPECT_EQ(pos, text);
    EXPECT_TRUE(tap.contains("DSECT_FLD_get_char: unknown type."));
    EXPECT_TRUE(tap.contains("DSECT_FLD_get_int: unknown type."));
    EXPECT_TRUE(tap.contains("DSECT_FLD_get_char_with_malloc: unknown type."));
}

TEST(DsectFldWrite, RefusesUnknownCodesAndUncountableIntegers) {
    testsupport::TraceTap tap;
    // The known content shows afterwards that the refused writes stored nothing, not even a
    // terminator or a count.
    char buf[32] = "untouched";
    char* pos = buf;
    EXPECT_EQ(DSECT_FLD_set(&pos, "x", DF_NOMORETYPES), 2);
    EXPECT_EQ(DSECT_FLD_set_char(&pos, "1", DF_I2), 2);
    EXPECT_EQ(DSECT_FLD_set_int(&pos, 1, DF_VAR1), 2);
    // "-1073741819" has 11 characters: one count digit cannot say so.
    EXPECT_EQ(DSECT_FLD_set_int(&pos, static_cast<unsigned>(-1073741819), DF_IVAR1), 2);
    // Ten characters are one more than a single count digit can state, so text is refused here and
    // not cut as the VAR types do.
    EXPECT_EQ(DSECT_FLD_set(&pos, "1234567890", DF_IVAR1), 2);
    EXPECT_EQ(pos, buf);
    EXPECT_STREQ(buf, "untouched");
    int len = 0;
    EXPECT_EQ(DSECT_FLD_eval_len(-1, "x", &len), 2);
    EXPECT_EQ(DSECT_FLD_eval_len(DF_NOMORETYPES, "x", &len), 2);
    // The measures refuse the same value as the writer, so a caller that measures first learns of
    // the failure before it allocates.
    EXPECT_EQ(DSECT_FLD_eval_len(DF_IVAR1, "-1073741819", &len), 2);
    EXPECT_EQ(DSECT_FLD_eval_varint_len(DF_IVAR1, static_cast<unsigned>(-1073741819), &len), 2);
    unsigned ulen = 0;
    EXPECT_EQ(DSECT_FLD_eval_varint_len_noheader(DF_I1, 5, &ulen), 2);
    EXPECT_TRUE(tap.contains("DSECT_FLD_set: unknown type."));
    EXPECT_TRUE(tap.contains("DSECT_FLD_set_char: unknown type."));
    EXPECT_TRUE(tap.contains("DSECT_FLD_set_int: unknown type."));
    EXPECT_TRUE(tap.contains("DSECT_FLD_eval_len: unknown type."));
    EXPECT_TRUE(tap.contains("DSECT_FLD_eval_varint_len: unknown type."));
    // The end marker has no width and gives -1. For DF_VAR5 the width is 99999, the highest count
    // its DF_I5 prefix can hold, and a type without a prefix answers DF_NOMORETYPES.
    EXPECT_EQ(DSECT_FLD_get_width(23), -1);
    EXPECT_EQ(DSECT_FLD_get_width(DF_VAR5), 99999);
    EXPECT_EQ(DSECT_FLD_get_prefix_type(DF_VAR5), DF_I5);
    EXPECT_EQ(DSECT_FLD_get_prefix_type(DF_C1), DF_NOMORETYPES);
}

// Every golden field, cut at every length in an exact-size block: a cut field fails with 2,
// the whole one reads, and nothing past the block is touched.
TEST(DsectFldBounds, CutFieldsFailInsideTheirBlock) {
    struct Row {
        std::string wire;
        int type;
    };
    const Row rows[] = {{"003abc", DF_VAR3},  {"512345", DF_IVAR1}, {"P ", DF_C2},
                        {"000012", DF_I6},    {"00010", DF_B5},     {"99" + std::string(99, 'x'), DF_VAR2},
                        {"9999" + std::string(9999, 'q'), DF_VAR4}};
    for (const Row& r : rows) {
        // The loop includes cut 0 and the full length, so every row is tried from an empty block
        // up to the whole field, the single case that must succeed.
        for (size_t cut = 0; cut <= r.wire.size(); ++cut) {
            auto b = exact(r.wire.substr(0, cut));
            const char* end = b.get() + cut;
            const char* pos = b.get();
            // The destination is smaller than the 9999-character value, so a whole field must read
            // with 1 even though its text is shortened to fit.
            char dst[128];
            int rc = DSECT_FLD_get_char(dst, &pos, end, r.type, sizeof dst);
            EXPECT_EQ(rc, cut == r.wire.size() ? 1 : 2) << r.wire.substr(0, 12) << " cut " << cut;
            // A failed read may have consumed the prefix, but the position must not pass the end
            // of the block.
            EXPECT_LE(pos, end);
            // The range test relies on the codes from DF_I1 to DF_B5 lying next to each other. The
            // position is set back first because the text read has already moved it.
            if (r.type == DF_IVAR1 || (r.type >= DF_I1 && r.type <= DF_B5)) {
                pos = b.get();
                int v = 0;
                EXPECT_EQ(DSECT_FLD_get_int(&v, &pos, end, r.type), cut == r.wire.size() ? 1 : 2);
            }
        }
    }
}

}  // namespace
