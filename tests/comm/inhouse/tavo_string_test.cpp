/*
 * Runs the TAVO string helpers and the growable string array on fixed inputs and compares results,
 * return codes and buffers. Tables of cases drive the in-place edits and the replace with its byte
 * limit; the other tests call the helpers in sequence and reuse the same output variables. What a
 * helper allocates is released before its variable is used again: split pieces go to
 * TAVO_Str_FreeArray, a name and value pair and copied bytes to free, and a whole array to
 * TAVO_StrArray_Free.
 */
#include "runtime/comm/inhouse/tavo_string.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Copies the text with its terminator into a writable buffer, because the tested functions edit
// their argument and a string literal must not be written to. The result is read from the start of
// the buffer and the function's return value is not used, so a left trim has to move the text to
// the front.
std::string in_place(char* (*fn)(char*), const char* text) {
    std::vector<char> buf(text, text + std::strlen(text) + 1);
    fn(buf.data());
    return buf.data();
}

}  // namespace

TEST(TavoString, InPlaceTrimsAndUpper) {
    struct Case {
        char* (*fn)(char*);
        const char* in;
        const char* out;
    } cases[] = {
        {TAVO_Str_TrimRight, "   ", " "},          // the first character stays
        {TAVO_Str_TrimRight, "ab \t\n", "ab"},
        {TAVO_Str_TrimRight, "", ""},
        {TAVO_Str_Trim, "   ", ""},
        {TAVO_Str_Trim, " \t a b \r\n", "a b"},
        {TAVO_Str_Upper, "abC1-z", "ABC1-Z"},
    };
    for (const Case& c : cases) EXPECT_EQ(in_place(c.fn, c.in), c.out) << "'" << c.in << "'";
}

TEST(TavoString, CaseComparisons) {
    EXPECT_EQ(TAVO_Str_CaseCompare("ABC", "abc"), 0);
    EXPECT_LT(TAVO_Str_CaseCompare("abc", "ABD"), 0);
    EXPECT_GT(TAVO_Str_CaseCompare("abcd", "ABC"), 0);   // the longer text's byte against 0
    EXPECT_LT(TAVO_Str_CaseCompare("ab", "abc"), 0);
    // A null text sorts before a non-null one, on whichever side it stands.
    EXPECT_EQ(TAVO_Str_CaseCompare(nullptr, "a"), -1);
    EXPECT_EQ(TAVO_Str_CaseCompare("a", nullptr), 1);
    EXPECT_EQ(TAVO_Str_CaseCompareN("ABCx", "abcY", 3), 0);
    // Three bytes compare only "ABC" with "abc"; the fourth brings in 'x' against 'Y', which
    // differ in any case.
    EXPECT_NE(TAVO_Str_CaseCompareN("ABCx", "abcY", 4), 0);
    EXPECT_EQ(TAVO_Str_CaseCompareN("ab", "AB", 10), 0);   // both end before n
    char* texts[] = {const_cast<char*>("one"), const_cast<char*>("Two"), const_cast<char*>("two")};
    // "TWO" matches both index 1 and index 2 when case is ignored, so 1 shows that the first match
    // wins.
    EXPECT_EQ(TAVO_Str_FindInArray("TWO", texts, 3), 1);
    EXPECT_EQ(TAVO_Str_FindInArray("three", texts, 3), -1);
    EXPECT_EQ(TAVO_Str_IsDigits("0123"), 1);
    EXPECT_EQ(TAVO_Str_IsDigits(""), 0);
    EXPECT_EQ(TAVO_Str_IsDigits("12a"), 0);
}

TEST(TavoString, SplitAndSplitPair) {
    std::int32_t count = 0;
    char** pieces = nullptr;
    // Blanks are trimmed around each piece but kept inside it, as in "b b".
    ASSERT_EQ(TAVO_Str_Split(" a , b b ,c ", &count, &pieces, ','), 0);
    ASSERT_EQ(count, 3);
    EXPECT_STREQ(pieces[0], "a");
    EXPECT_STREQ(pieces[1], "b b");
    EXPECT_STREQ(pieces[2], "c");
    TAVO_Str_FreeArray(count, pieces);
    ASSERT_EQ(TAVO_Str_Split("  lone  ", &count, &pieces, ','), 0);
    ASSERT_EQ(count, 1);
    EXPECT_STREQ(pieces[0], "lone");
    TAVO_Str_FreeArray(count, pieces);
    // Two separators make three pieces: empty ones are kept, down to the one after the last comma.
    ASSERT_EQ(TAVO_Str_Split("a,,", &count, &pieces, ','), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(pieces[2], "");
    TAVO_Str_FreeArray(count, pieces);
    EXPECT_EQ(TAVO_Str_Split(nullptr, &count, &pieces, ','), -1);

    char* value = nullptr;
    // The split is at the first '=', so the value may hold more of them, and both halves are
    // trimmed.
    char* name = TAVO_Str_SplitPair("  key = a=b  ", &value);
    ASSERT_NE(name, nullptr);
    EXPECT_STREQ(name, "key");
    EXPECT_STREQ(value, "a=b");
    std::free(name);   // one allocation holds both
    EXPECT_EQ(TAVO_Str_SplitPair("novalue", &value), nullptr);
    EXPECT_EQ(TAVO_Str_SplitPair("", &value), nullptr);
}

TEST(TavoString, ReplaceLimits) {
    struct Case {
        const char* text;
        const char* find;
        const char* rep;
        // Limit on the result's bytes without the terminator: "abcdef" with 3 gives "abc" and a
        // zero behind it.
        std::int32_t count;
        int rc;
        const char* out;
    } cases[] = {
        {"a.b.c", ".", "--", 64, 0, "a--b--c"},
        {"a.b.c", ".", "", 64, 0, "a.b.c"},        // empty replacement copies unchanged
        {"a.b.c", ".", nullptr, 64, 0, "a.b.c"},
        {"abcdef", "x", "y", 3, 0, "abc"},         // copying stops after count bytes
        {"a.b", ".", "--", 3, 0, "a--"},           // a replacement ending exactly at count
        {"a.b", ".", "---", 3, -1, nullptr},       // one ending past count
        {"", ".", "x", 4, 0, ""},
    };
    for (const Case& c : cases) {
        // One byte more than the largest count in the table, 64, for the terminator.
        char buffer[65];
        // With the buffer full of 'Z', a result that lacks its terminator runs on into other bytes
        // and the comparison fails.
        std::memset(buffer, 'Z', sizeof buffer);
        EXPECT_EQ(TAVO_Str_Replace(c.text, c.find, c.rep, buffer, c.count), c.rc) << c.text << " " << c.count;
        if (c.out != nullptr) {
            EXPECT_STREQ(buffer, c.out);
        }
    }
    char buffer[8];
    EXPECT_EQ(TAVO_Str_Replace(nullptr, ".", "x", buffer, 7), -1);
    EXPECT_EQ(TAVO_Str_Replace("a", nullptr, "x", buffer, 7), -1);
    EXPECT_EQ(TAVO_Str_Replace("a", ".", "x", nullptr, 7), -1);
}

TEST(TavoString, CopiesAndCharEdits) {
    char small[4];
    // The size includes the terminator, so 4 leaves room for three characters.
    EXPECT_STREQ(TAVO_Str_Copy(small, "abcdef", 4), "abc");
    EXPECT_EQ(TAVO_Str_Copy(nullptr, "a", 4), nullptr);
    EXPECT_EQ(TAVO_Str_Copy(small, nullptr, 4), nullptr);
    EXPECT_EQ(TAVO_Str_Dup(nullptr), nullptr);
    EXPECT_EQ(TAVO_Str_Len(nullptr), 0);
    EXPECT_EQ(TAVO_Str_Len("abc"), 3);

    TAVO_BYTES bytes{};
    // The data begins with a zero byte, so the copy must go by the given length and the check
    // needs memcmp, not a string comparison.
    const unsigned char raw[] = {0, 1, 2, 0xff};
    ASSERT_EQ(TAVO_Str_CopyBytes(raw, 4, &bytes), 0);
    EXPECT_EQ(bytes.length, 4);
    EXPECT_EQ(std::memcmp(bytes.data, raw, 4), 0);
    std::free(bytes.data);
    EXPECT_EQ(TAVO_Str_CopyBytes(raw, 0, &bytes), -1);
    EXPECT_EQ(TAVO_Str_CopyBytes(nullptr, 4, &bytes), -1);

    char text[] = "a-b-c";
    EXPECT_EQ(TAVO_Str_ReplaceChar(text, '-', '+'), 0);
    EXPECT_STREQ(text, "a+b+c");
    EXPECT_EQ(TAVO_Str_RemoveChar(text, '+'), 0);
    EXPECT_STREQ(text, "abc");
    EXPECT_EQ(TAVO_Str_RemoveChar(nullptr, '+'), -1);
    EXPECT_EQ(TAVO_Str_ReplaceChar(nullptr, '+', '-'), -1);
}

TEST(TavoString, FormatKeepsWindowsResultsButAlwaysTerminates) {
    char buffer[8];
    EXPECT_EQ(TAVO_Str_Format(buffer, 8, "%s", "abc"), 3);
    EXPECT_STREQ(buffer, "abc");
    std::memset(buffer, 'Z', sizeof buffer);
    // The return value is the full length 8, yet only seven characters are stored, because the
    // last byte goes to the terminator.
    EXPECT_EQ(TAVO_Str_Format(buffer, 8, "%s", "12345678"), 8);   // exactly the size
    EXPECT_STREQ(buffer, "1234567");
    std::memset(buffer, 'Z', sizeof buffer);
    // The text would be "12345678-9", ten characters: past the size the result turns negative,
    // while the buffer still gets the first seven.
    EXPECT_LT(TAVO_Str_Format(buffer, 8, "%s-%d", "12345678", 9), 0);   // longer
    EXPECT_STREQ(buffer, "1234567");
}

TEST(TavoStrArray, GrowsByFortyAndKeepsANullEntry) {
    TAVO_STRARRAY* array = TAVO_StrArray_New(1);
    ASSERT_NE(array, nullptr);
    std::vector<std::int32_t> capacities;
    for (int i = 0; i < 42; ++i) {
        ASSERT_EQ(TAVO_StrArray_Add(array, std::to_string(i).c_str()), 0);
        // Notes the capacity only when it changes. The first entry fits the initial 1, the second
        // raises it to 41, and the 42nd raises it to 81; the closing null entry is not counted in
        // it.
        if (capacities.empty() || capacities.back() != array->capacity) capacities.push_back(array->capacity);
    }
    EXPECT_EQ(capacities, (std::vector<std::int32_t>{1, 41, 81}));
    EXPECT_EQ(array->count, 42);
    EXPECT_STREQ(TAVO_StrArray_Get(array, 0), "0");
    EXPECT_STREQ(TAVO_StrArray_Get(array, 41), "41");
    EXPECT_EQ(TAVO_StrArray_Get(array, 42), nullptr);
    EXPECT_EQ(TAVO_StrArray_Get(array, -1), nullptr);
    // The slot behind the last entry is null, so the items can be walked without the count.
    EXPECT_EQ(TAVO_StrArray_Items(array)[42], nullptr);
    EXPECT_EQ(TAVO_StrArray_Set(array, 3, "three"), 0);
    EXPECT_STREQ(TAVO_StrArray_Get(array, 3), "three");
    // Set replaces existing entries only; an index equal to the count is refused and does not
    // append.
    EXPECT_EQ(TAVO_StrArray_Set(array, 42, "x"), -1);
    TAVO_StrArray_Free(array);
}

TEST(TavoStrArray, SortsByUnsignedBytes) {
    TAVO_STRARRAY* array = TAVO_StrArray_New(0);
    // The byte 0xe9 is negative where char is signed and would then sort first; compared as
    // unsigned it comes after the ASCII letters, and 'B' (0x42) comes before 'a' (0x61).
    for (const char* t : {"b", "\xe9t\xe9", "a", "c", "B"}) TAVO_StrArray_Add(array, t);
    ASSERT_EQ(TAVO_StrArray_Sort(array), 0);
    std::vector<std::string> got(TAVO_StrArray_Items(array), TAVO_StrArray_Items(array) + array->count);
    EXPECT_EQ(got, (std::vector<std::string>{"B", "a", "b", "c", "\xe9t\xe9"}));
    EXPECT_EQ(TAVO_StrArray_Sort(nullptr), -1);
    TAVO_StrArray_Free(array);
}
