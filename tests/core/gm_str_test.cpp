/*
 * Runs the GM_STR string helpers over tables of inputs and expected results, covering trimming,
 * fields, numbers, escapes and URI coding. Functions that write into a caller's buffer mostly get
 * a Guarded one, which shows whether they stayed within the size they were told. Token and
 * substring results live in buffers of the calling thread, and the thread tests check that threads
 * do not disturb each other's. The URI functions hold their result until a call with a null source
 * releases it, so those tests depend on the order of calls.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "runtime/core/gm_str.h"
#include "runtime/platform/plat_fs.h"
#include "tests/support/agent_dir.h"

namespace {

// Reduces a comparison result to -1, 0 or 1, so that rows fix only its direction: 12 becomes 1 - 0
// = 1 and -12 becomes 0 - 1 = -1.
int sign(int v) { return (v > 0) - (v < 0); }

// A buffer with a guard area behind the size handed to the function under test.
struct Guarded {
    // Must stay larger than any size used in a row, and larger than any initial text with its NUL.
    // The biggest size below is 40, which leaves 24 guard bytes behind it.
    static constexpr std::size_t kTotal = 64;
    char bytes[kTotal];
    std::size_t size;
    // First byte that must stay '#'. It is normally the size, but an initial text longer than that
    // moves it back, since the text's own bytes would otherwise count as damage.
    std::size_t guard_from;
    explicit Guarded(std::size_t n, const char* initial = "")
        : size(n), guard_from(std::max(n, std::strlen(initial) + 1)) {
        // The fill comes first and the text on top of it; in the other order the fill would wipe
        // out the text.
        std::memset(bytes, '#', kTotal);
        std::memcpy(bytes, initial, std::strlen(initial) + 1);
    }
    bool guard_intact() const {
        for (std::size_t i = guard_from; i < kTotal; ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
};

// An empty string is blank but has no blank in it. Only trailing spaces are removed, so " a b"
// keeps its leading one.
TEST(GmStrTrim, BlankTestsAndTrailingBlanks) {
    struct Row { const char* s; bool blank; bool has_blank; const char* unpadded; };
    const Row rows[] = {
        {"", true, false, ""},
        {"   ", true, true, ""},
        {"ab  ", false, true, "ab"},
        {" a b", false, true, " a b"},
        {"ab\t", false, false, "ab\t"},   // only the space is a blank
        {"abc", false, false, "abc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.s + "'");
        EXPECT_EQ(GM_STR_is_blank(r.s), r.blank);
        EXPECT_EQ(GM_STR_has_blank(r.s), r.has_blank);
        EXPECT_EQ(GM_STR_trimmed_length(r.s), static_cast<int>(std::strlen(r.unpadded)));
        std::string s = r.s;
        // The string is shortened in place and the same pointer is returned, so each row works on
        // its own copy.
        EXPECT_EQ(GM_STR_unpad(s.data()), s.data());
        EXPECT_STREQ(s.c_str(), r.unpadded);
    }
    EXPECT_FALSE(GM_STR_is_blank(nullptr));
    EXPECT_FALSE(GM_STR_has_blank(nullptr));
    EXPECT_EQ(GM_STR_unpad(nullptr), nullptr);
}

// Trailing blanks do not count, so "abc  " equals "abc" and a string of blanks equals an empty
// one. Bytes compare as unsigned values: \xE9 is 233 and sorts after 'z' at 122, while as a signed
// char it would be -23 and sort before it.
TEST(GmStrTrim, CompareTrimmed) {
    struct Row { const char* a; const char* b; int sign; };
    const Row rows[] = {
        {"abc  ", "abc", 0}, {"abc", "abc  ", 0}, {"ab", "abc", -1}, {"abc", "ab ", 1},
        {"abd", "abc", 1},   {"abc", "abd", -1},  {"", "   ", 0},    {"a b", "a", 1},
        {"\xE9", "z", 1},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.a + "' vs '" + r.b + "'");
        EXPECT_EQ(sign(GM_STR_compare_trimmed(r.a, r.b)), r.sign);
    }
    EXPECT_EQ(GM_STR_compare_trimmed("ab", "abc"), -1);
}

// These return a new string and strip both ends, but just the characters of the given set: with "
// " alone the tab in " x\t" stays. Upper-casing leaves the byte \xE9 as it is.
TEST(GmStrTrim, TrimmedCopiesAndUpperCase) {
    struct Row { const char* in; const char* strip; const char* out; };
    const Row rows[] = {
        {"  ab c\t ", " \t", "ab c"}, {"\t\t", " \t", ""}, {"", " \t", ""},
        {" x\t", " ", "x\t"},        {"abc", " \t", "abc"},
    };
    for (const Row& r : rows) EXPECT_EQ(GM_STR_trimmed(r.in, r.strip), r.out) << "'" << r.in << "'";
    EXPECT_EQ(GM_STR_trimmed("  ab "), "ab");
    EXPECT_EQ(GM_STR_upper("aB1\xE9z"), "AB1\xE9Z");
}

// Both until-char functions keep the stop character: the leading one cuts up to the first match,
// the trailing one everything behind the last, so "a/b/c.d" becomes "a/b/". Removing a character
// also drops trailing blanks, so "- -" ends up empty.
TEST(GmStrTrim, InPlaceTrimsAndRemovals) {
    enum Fn { Leading, UntilLead, UntilTrail, Remove };
    struct Row { Fn fn; const char* s; const char* arg; int rc; const char* want; };
    const Row rows[] = {
        {Leading, " \t\r\n\v\fab c ", nullptr, GM_RC_OK, "ab c "},
        {Leading, "ab", nullptr, GM_RC_OK, "ab"},
        {Leading, "   ", nullptr, GM_RC_OK, ""},
        {UntilLead, "xx=yy:zz", ":=", GM_RC_OK, "=yy:zz"},
        {UntilLead, "=a", "=", GM_RC_OK, "=a"},
        {UntilLead, "abc", "", GM_RC_OK, "abc"},          // empty stop set: nothing to do
        {UntilLead, "abc", "xy", GM_RC_END, "abc"},       // no stop character: unchanged
        {UntilTrail, "a/b/c.d", "/", GM_RC_OK, "a/b/"},
        {UntilTrail, "a/b\\c", "/\\", GM_RC_OK, "a/b\\"},
        {UntilTrail, "abc", "", GM_RC_OK, "abc"},
        {UntilTrail, "abc", "/", GM_RC_END, "abc"},
        {Remove, "a-b-c  ", "-", 3, "abc"},
        {Remove, "- -", "-", 0, ""},
        {Remove, "abc", "x", 3, "abc"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.s + "' fn " + std::to_string(r.fn));
        std::string s = r.s;
        int rc = 0;
        switch (r.fn) {
            case Leading: rc = GM_STR_trim_leading_spaces(s.data()); break;
            case UntilLead: rc = GM_STR_trim_leading_until_char(s.data(), r.arg); break;
            case UntilTrail: rc = GM_STR_trim_trailing_until_char(s.data(), r.arg); break;
            // Returns the new length and not a GM_RC code, so rc in these rows is a count: "a-b-c
            // " gives 3.
            case Remove: rc = GM_STR_remove_char(s.data(), r.arg[0]); break;
        }
        EXPECT_EQ(rc, r.rc);
        EXPECT_STREQ(s.c_str(), r.want);
    }
    char s[] = "abc";
    EXPECT_EQ(GM_STR_trim_leading_spaces(nullptr), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_trim_leading_until_char(nullptr, "a"), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_trim_leading_until_char(s, nullptr), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_trim_trailing_until_char(nullptr, "a"), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_trim_trailing_until_char(s, nullptr), GM_RC_FAIL);
    // The same buffer went through the calls with a null stop set, which must refuse without
    // touching it.
    EXPECT_STREQ(s, "abc");
}

TEST(GmStrFields, CaseFolding) {
    char s[] = "aBc-\xE9z";
    GM_STR_to_upper(s);
    EXPECT_STREQ(s, "ABC-\xE9Z");   // bytes above 127 are left alone in the C locale
    GM_STR_to_lower(s);
    EXPECT_STREQ(s, "abc-\xE9z");
}

// Fields are numbered from 1. A run of delimiters separates once, so field 2 of "a||b" is b, but a
// delimiter at the very start does open an empty first field. The size includes the NUL, and a
// field that does not fit is refused rather than cut.
TEST(GmStrFields, GetField) {
    struct Row { const char* line; int n; char delim; int size; int rc; const char* want; };
    const Row rows[] = {
        {"a||b", 2, '|', 10, GM_RC_OK, "b"},
        {"a||b", 1, '|', 10, GM_RC_OK, "a"},
        {"|a", 1, '|', 10, GM_RC_OK, ""},
        {"|a", 2, '|', 10, GM_RC_OK, "a"},
        {"a|b|", 3, '|', 10, GM_RC_FAIL, nullptr},   // a closing delimiter opens no field
        {"a|b", 3, '|', 10, GM_RC_FAIL, nullptr},
        {"", 1, '|', 10, GM_RC_FAIL, nullptr},
        {"abcd|e", 1, '|', 5, GM_RC_OK, "abcd"},     // exactly size - 1 characters
        {"abcde|e", 1, '|', 5, GM_RC_FAIL, nullptr}, // size characters
        {"x y  z", 3, ' ', 10, GM_RC_OK, "z"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.line + "' field " + std::to_string(r.n));
        Guarded out(static_cast<std::size_t>(r.size));
        EXPECT_EQ(GM_STR_get_field(r.line, r.n, r.delim, out.bytes, r.size), r.rc);
        // Rows with a null want check only the result and the guard, not what a refused call
        // leaves in the buffer.
        if (r.want != nullptr) {
            EXPECT_STREQ(out.bytes, r.want);
        }
        EXPECT_TRUE(out.guard_intact());
    }
}

// Unlike get_field, leading delimiters open no empty token: the second token of ",,a;b" is b.
// Numbers below 1 act as 1, and a token that does not exist is an empty string, not null.
TEST(GmStrFields, GetToken) {
    struct Row { const char* s; int n; const char* delims; const char* want; };
    const Row rows[] = {
        {"one two  three", 1, " ", "one"}, {"one two  three", 3, " ", "three"},
        {"one two", 0, " ", "one"},        {"one two", -5, " ", "one"},
        {"one two", 3, " ", ""},           {",,a;b", 2, ",;", "b"},
        {"", 1, " ", ""},                  {"   ", 1, " ", ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.s + "' token " + std::to_string(r.n));
        EXPECT_STREQ(GM_STR_get_token(r.s, r.n, r.delims), r.want);
    }
    // At most 999 characters of the source are looked at.
    std::string long_text(1500, 'x');
    EXPECT_EQ(std::strlen(GM_STR_get_token(long_text.c_str(), 1, " ")), 999u);
    // The blank is character 999, the last one looked at, so "second" lies behind the cut and
    // there is no second token.
    std::string tail = std::string(998, 'x') + " second";
    EXPECT_STREQ(GM_STR_get_token(tail.c_str(), 2, " "), "");
}

// The range starts at a zero-based position and excludes its end: 2 to 4 of "abcdef" is "cd". An
// end past the text is clipped, while a start at or past the end of the text, or an end before the
// start, gives an empty string.
TEST(GmStrFields, Substr) {
    struct Row { const char* s; unsigned start; unsigned end; const char* want; };
    const Row rows[] = {
        {"abcdef", 2, 4, "cd"}, {"abcdef", 2, 100, "cdef"}, {"abcdef", 7, 9, ""},
        {"abcdef", 6, 9, ""},   {"abcdef", 4, 2, ""},       {"abcdef", 0, 0, ""},
    };
    for (const Row& r : rows) EXPECT_STREQ(GM_STR_substr(r.s, r.start, r.end), r.want);
    std::string long_text(400, 'q');
    // 5 to 390 asks for 385 characters; the result is limited to 290.
    EXPECT_EQ(std::strlen(GM_STR_substr(long_text.c_str(), 5, 390)), 290u);
}

// The main thread takes both results before the others start and looks at them again after the
// join. Were the buffers shared, the thousands of calls in between would have overwritten them.
// The two functions must also use separate buffers, as the token has to outlive the substr call.
TEST(GmStrFields, ResultBuffersBelongToTheCallingThread) {
    const char* mine_token = GM_STR_get_token("main thread", 2, " ");
    const char* mine_sub = GM_STR_substr("mainly", 0, 4);
    std::vector<std::thread> threads;
    // A vector of int, because each thread writes its own element: vector<bool> packs elements
    // into shared bytes, and writing them from several threads would be a data race.
    std::vector<int> ok(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &ok] {
            std::string text = "w " + std::to_string(t) + " end";
            bool good = true;
            for (int i = 0; i < 2000 && good; ++i) {
                // The text is "w 2 end" for thread 2, so its second token and its characters from
                // 2 up to 3 are both "2". Each result is copied into a string at once, before the
                // next round reuses the buffer.
                good = std::string(GM_STR_get_token(text.c_str(), 2, " ")) == std::to_string(t) &&
                       std::string(GM_STR_substr(text.c_str(), 2, 3)) == std::to_string(t);
            }
            ok[static_cast<std::size_t>(t)] = good;
        });
    }
    for (auto& th : threads) th.join();
    for (int good : ok) EXPECT_TRUE(good);
    EXPECT_STREQ(mine_token, "thread");
    EXPECT_STREQ(mine_sub, "main");
}

// Takes what follows the last dot, so "name.tar.gz" gives "gz", and cuts it to the size less one:
// 2 leaves "g" and 1 just the NUL. No dot, or a dot at the very end, gives an empty string.
TEST(GmStrFields, GetExtension) {
    struct Row { const char* path; std::size_t size; const char* want; };
    const Row rows[] = {
        {"dir.x/name.tar.gz", 3, "gz"}, {"dir.x/name.tar.gz", 2, "g"}, {"dir.x/name.tar.gz", 1, ""},
        {"name", 10, ""},               {"", 10, ""},                  {"name.", 10, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.path) + " size " + std::to_string(r.size));
        Guarded out(r.size);
        GM_STR_get_extension(r.path, out.bytes, r.size);
        EXPECT_STREQ(out.bytes, r.want);
        EXPECT_TRUE(out.guard_intact());
    }
    // With size 0 there is no room even for a NUL, so nothing may be written.
    char untouched[4] = "old";
    GM_STR_get_extension("a.b", untouched, 0);
    EXPECT_STREQ(untouched, "old");
}

// A text that is too long is cut and still ends in a NUL: size 4 turns "ATW001" into "ATW". A null
// text is copied as an empty one.
TEST(GmStrFields, CopyCutStaysWithinItsRoom) {
    struct Row { const char* text; std::size_t size; const char* want; };
    const Row rows[] = {
        {"ATW001", 7, "ATW001"}, {"ATW001", 4, "ATW"}, {"ATW001", 1, ""}, {"", 5, ""}, {nullptr, 5, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.text != nullptr ? r.text : "(null)") + " size " + std::to_string(r.size));
        Guarded out(r.size, "");
        GM_STR_copy_cut(out.bytes, r.size, r.text);
        EXPECT_STREQ(out.bytes, r.want);
        EXPECT_TRUE(out.guard_intact());
    }
    char untouched[4] = "old";
    GM_STR_copy_cut(untouched, 0, "new");
    EXPECT_STREQ(untouched, "old");
    char shifted[] = "xxabcdef";   // a text copied down over itself
    // Source and destination overlap, which memcpy does not allow, so the copy must cope with
    // that. Size 5 takes four characters and the NUL.
    GM_STR_copy_cut(shifted, 5, shifted + 2);
    EXPECT_STREQ(shifted, "abcd");
}

TEST(GmStrFields, FgetsCutsLinesAtTheirEnd) {
    testsupport::AgentDir dir;
    dir.write("TEMP/lines.txt", "first\r\nsecond\nlast");
    // The path differs from the written one in case and in its separator, so the open also relies
    // on plat::fopen finding the file regardless of both.
    std::FILE* f = plat::fopen("temp\\LINES.txt", "r");
    ASSERT_NE(f, nullptr);
    char buf[16];
    ASSERT_EQ(GM_STR_fgets(f, buf, sizeof buf), GM_RC_OK);
    EXPECT_STREQ(buf, "first");
    ASSERT_EQ(GM_STR_fgets(f, buf, sizeof buf), GM_RC_OK);
    EXPECT_STREQ(buf, "second");
    // The last line has no newline and still counts as a line; only the call after it fails.
    ASSERT_EQ(GM_STR_fgets(f, buf, sizeof buf), GM_RC_OK);
    EXPECT_STREQ(buf, "last");
    EXPECT_EQ(GM_STR_fgets(f, buf, sizeof buf), GM_RC_FAIL);
    std::fclose(f);
    EXPECT_EQ(GM_STR_fgets(nullptr, buf, sizeof buf), GM_RC_FAIL);
}

// Both functions answer 1 for yes and 2 for no, so a result must be compared with 1 and never used
// as a truth value. Zero counts as positive, even as "-0".
TEST(GmStrNumbers, IsNumber) {
    struct Row { const char* s; int number; int positive; };
    const Row rows[] = {
        {"0", 1, 1},  {"123", 1, 1},  {"+7", 1, 1}, {"-7", 1, 2}, {"-0", 1, 1},
        {"+", 1, 1},  {"-", 1, 1},    {"", 2, 2},   {"1a", 2, 2}, {"1.5", 2, 2},
        {" 1", 2, 2}, {"1-", 2, 2},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.s + "'");
        EXPECT_EQ(GM_STR_is_number(r.s), r.number);
        EXPECT_EQ(GM_STR_is_positive_number(r.s), r.positive);
    }
}

// The result replaces the expression in the same buffer. A whole number within the int range is
// written without decimals, anything else with six: 2147483647 stays short, but 3e9 becomes
// "3000000000.000000". That is 17 characters, so it needs 18 bytes and is refused with 17. Errors
// write their text in place of the result, or an empty string when the text does not fit, as with
// "DIV BY ZERO" in 6 bytes.
TEST(GmStrNumbers, Math) {
    struct Row { const char* expr; std::size_t size; int rc; const char* want; };
    const Row rows[] = {
        {"7 / 2", 32, GM_RC_OK, "3.500000"},
        {"6 * 7", 32, GM_RC_OK, "42"},
        {"2 - 5", 32, GM_RC_OK, "-3"},
        {"1.5 + 1.5", 32, GM_RC_OK, "3"},
        {"3e9 + 0", 32, GM_RC_OK, "3000000000.000000"},
        {"2147483647 + 0", 32, GM_RC_OK, "2147483647"},
        {"-2147483648 + 0", 32, GM_RC_OK, "-2147483648"},
        {"1 / 0", 32, GM_RC_FAIL, "DIV BY ZERO"},
        {"1e19 * 2", 32, GM_RC_FAIL, "OVER FLOW"},
        {"2 * 1e19", 32, GM_RC_FAIL, "OVER FLOW"},
        {"1 % 2", 32, GM_RC_FAIL, "BAD OPERATOR"},
        {"5", 32, GM_RC_FAIL, "BAD OPERATOR"},
        // A result that does not fit the caller's buffer is refused, not written past it.
        {"1e40 + 1", 40, GM_RC_FAIL, "OVER FLOW"},
        {"3e9 + 0", 17, GM_RC_FAIL, "OVER FLOW"},
        {"3e9 + 0", 18, GM_RC_OK, "3000000000.000000"},
        {"999 + 1", 8, GM_RC_OK, "1000"},
        {"1 / 0", 6, GM_RC_FAIL, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.expr) + " in " + std::to_string(r.size));
        Guarded buf(r.size, r.expr);
        EXPECT_EQ(GM_STR_math(buf.bytes, r.size), r.rc);
        EXPECT_STREQ(buf.bytes, r.want);
        EXPECT_TRUE(buf.guard_intact());
    }
}

// The size counts the NUL: "a'b" becomes four characters and needs 5 bytes. Escaping blanks drops
// trailing ones first. Doubling backslashes puts a pair behind each field, the last one included,
// so "ab\c" grows to 2 + 2 + 1 + 2 = 7 characters and needs 8 bytes.
TEST(GmStrEscape, EscapesAreBoundedByTheDestination) {
    enum Fn { Add, Blanks, Backslashes };
    struct Row { Fn fn; const char* src; std::size_t size; bool ok; const char* want; };
    const Row rows[] = {
        {Add, "a'b\"c", 32, true, "a\\'b\\\"c"},
        {Add, "plain", 32, true, "plain"},
        {Add, "", 1, true, ""},
        {Add, "a'b", 5, true, "a\\'b"},    // exactly fits with its NUL
        {Add, "a'b", 4, false, ""},        // one byte short: refused
        {Blanks, "a b  ", 32, true, "a\\ b"},
        {Blanks, "", 32, true, ""},
        {Blanks, "   ", 32, true, ""},
        {Blanks, "a b", 5, true, "a\\ b"},
        {Blanks, "a b", 4, false, ""},
        {Backslashes, "C:\\dir\\file", 32, true, "C:\\\\dir\\\\file\\\\"},
        {Backslashes, "a\\\\b", 32, true, "a\\\\b\\\\"},   // a run of backslashes is one separator
        {Backslashes, "\\lead", 32, true, "\\\\lead\\\\"},
        {Backslashes, "", 32, true, ""},
        {Backslashes, "ab\\c", 8, true, "ab\\\\c\\\\"},
        {Backslashes, "ab\\c", 7, false, ""},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(r.src) + " fn " + std::to_string(r.fn) + " size " +
                     std::to_string(r.size));
        Guarded out(r.size);
        // The first function reports a GM_RC code, the other two return the destination or null,
        // so each case checks success in its own way.
        switch (r.fn) {
            case Add:
                EXPECT_EQ(GM_STR_add_escape_char_to_src(r.src, out.bytes, r.size, "'\"", '\\'),
                          r.ok ? GM_RC_OK : GM_RC_FAIL);
                break;
            case Blanks:
                EXPECT_EQ(GM_STR_escape_blanks(r.src, out.bytes, r.size), r.ok ? out.bytes : nullptr);
                break;
            case Backslashes:
                EXPECT_EQ(GM_STR_double_backslashes(r.src, out.bytes, r.size),
                          r.ok ? out.bytes : nullptr);
                break;
        }
        // A refused call must leave an empty string behind, not the part that was already escaped.
        EXPECT_STREQ(out.bytes, r.want);
        EXPECT_TRUE(out.guard_intact());
    }
    char out[8];
    EXPECT_EQ(GM_STR_add_escape_char_to_src(nullptr, out, sizeof out, "'", '\\'), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_add_escape_char_to_src("a", out, sizeof out, nullptr, '\\'), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_escape_blanks(nullptr, out, sizeof out), nullptr);
    EXPECT_EQ(GM_STR_escape_blanks("a", nullptr, 8), nullptr);
}

TEST(GmStrEscape, DoubleBackslashesRefusesAFieldLongerThanItsFieldBuffer) {
    std::string src = "dir\\" + std::string(2048, 'f');
    // Large enough for either result, so that a refusal can only come from the length of the field
    // and not from the destination.
    std::vector<char> out(8000, '\0');
    EXPECT_EQ(GM_STR_double_backslashes(src.c_str(), out.data(), out.size()), nullptr);
    EXPECT_STREQ(out.data(), "");
    // One character less: 2047 is the longest field accepted. The result has dir, a pair, the
    // field and a closing pair, 2054 characters in all.
    src = "dir\\" + std::string(2047, 'f');
    ASSERT_EQ(GM_STR_double_backslashes(src.c_str(), out.data(), out.size()), out.data());
    EXPECT_EQ(std::strlen(out.data()), 3 + 2 + 2047 + 2u);
}

// The size starts at -1 to show that the call sets it.
TEST(GmStrUri, EncodeAndDecode) {
    int size = -1;
    // Has no NUL at its end, so the function must go by the length it is given.
    const char src[] = {'a', ' ', 'b', '/', '\xE9'};
    char* enc = GM_STR_encode_URI_string(src, 5, &size);
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, "a%20b%2F%E9");
    // Letters are copied and the three other bytes take three characters each: 1 + 3 + 1 + 3 + 3 =
    // 11.
    EXPECT_EQ(size, 11);
    // Held until released: a second call is refused.
    EXPECT_EQ(GM_STR_encode_URI_string("x", 1, &size), nullptr);
    EXPECT_EQ(size, 0);
    // A null source releases the held buffer and returns null itself; without this call the next
    // encode would be refused.
    EXPECT_EQ(GM_STR_encode_URI_string(nullptr, 0, &size), nullptr);
    // A NUL byte within the length is copied; letters and digits stay.
    const char with_nul[] = {'A', '\0', '9', '~'};
    enc = GM_STR_encode_URI_string(with_nul, 4, &size);
    ASSERT_NE(enc, nullptr);
    // Built with its length, as the NUL inside would otherwise end the string after the A. The six
    // bytes are A, NUL, 9 and the three of %7E.
    EXPECT_EQ(std::string(enc, static_cast<std::size_t>(size)), std::string("A\0" "9%7E", 6));
    GM_STR_encode_URI_string(nullptr, 0, &size);
    enc = GM_STR_encode_URI_string("", 0, &size);
    // An empty source still yields a buffer, not null, so it has to be released like any other.
    ASSERT_NE(enc, nullptr);
    EXPECT_STREQ(enc, "");
    EXPECT_EQ(size, 0);
    GM_STR_encode_URI_string(nullptr, 0, &size);

    // Decoding turns '+' into a blank and takes hex digits in either case. A '%' without two hex
    // digits behind it fails the whole call, with null and size 0, rather than being copied
    // through.
    struct Row { const char* src; const char* want; int size; };
    const Row rows[] = {
        {"a+b%2f%41", "a b/A", 5}, {"%e9x", "\xE9x", 2}, {"plain", "plain", 5}, {"", "", 0},
        {"%4", nullptr, 0},        {"%G1", nullptr, 0},  {"ab%", nullptr, 0},   {"%1G", nullptr, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.src);
        size = -1;
        char* dec = GM_STR_decode_URI_string(r.src, static_cast<int>(std::strlen(r.src)), &size);
        if (r.want == nullptr) {
            EXPECT_EQ(dec, nullptr);
        } else {
            ASSERT_NE(dec, nullptr);
            EXPECT_STREQ(dec, r.want);
        }
        EXPECT_EQ(size, r.size);
        GM_STR_decode_URI_string(nullptr, 0, &size);   // a failed call holds nothing either
    }
    ASSERT_NE(GM_STR_decode_URI_string("a", 1, &size), nullptr);
    // Decoding follows the same rule as encoding: the second call is refused and sets the size to
    // 0 while the first result is held.
    EXPECT_EQ(GM_STR_decode_URI_string("b", 1, &size), nullptr);
    EXPECT_EQ(size, 0);
    GM_STR_decode_URI_string(nullptr, 0, &size);
}

TEST(GmStrUri, EachThreadHoldsItsOwnBuffer) {
    int size = 0;
    // Kept on purpose while the other thread encodes: with one buffer for all threads, the call in
    // that thread would be refused and return null.
    ASSERT_NE(GM_STR_encode_URI_string("main", 4, &size), nullptr);
    char* other = nullptr;
    std::thread t([&other] {
        int n = 0;
        other = GM_STR_encode_URI_string("t 1", 3, &n);
        EXPECT_STREQ(other, "t%201");
        // The thread ends without releasing it: freed with the thread (no leak).
    });
    t.join();
    // Looks at the pointer value alone; the text was checked inside the thread, because the buffer
    // is gone once the thread has ended.
    EXPECT_NE(other, nullptr);
    EXPECT_EQ(GM_STR_encode_URI_string(nullptr, 0, &size), nullptr);
}

}  // namespace
