// The white-space trimmer shared by the version objects, the job control and the list builders.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lists/be_request.h"

namespace {

// Checks an in-place trimmer for C strings, one table row at a time. Each text is copied into a
// writable buffer, passed to the trimmer and then read twice, from the start of the buffer and
// from the returned pointer. The two views differ because the end is cut by an earlier terminator,
// while the start is only skipped over.
struct TrimCase {
    const char* name;
    std::string text;
    std::string buffer;   // the text from its start after the call
    std::string result;   // the text from the returned pointer
    std::ptrdiff_t skipped;
};

class TrimWhiteSpace : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimWhiteSpace, CutsTheEndInPlaceAndPointsPastTheStart) {
    const TrimCase& c = GetParam();
    // The trimmer writes into its argument, so it gets a mutable copy; the terminator is added by
    // hand because the copied range holds only the characters.
    std::vector<char> storage(c.text.begin(), c.text.end());
    storage.push_back('\0');
    char* result = be_request_trim_white_space(storage.data());
    ASSERT_NE(result, nullptr);
    // For "  abc  " the pointer lands 2 characters in, while the buffer still reads "  abc".
    EXPECT_EQ(result - storage.data(), c.skipped);
    EXPECT_EQ(std::string(storage.data()), c.buffer);
    EXPECT_EQ(std::string(result), c.result);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimWhiteSpace,
    ::testing::Values(TrimCase{"NothingToTrim", "abc", "abc", "abc", 0},
                      TrimCase{"LeadingAndTrailingBlanks", "  abc  ", "  abc", "abc", 2},
                      TrimCase{"Tabs", "\tabc\t\t", "\tabc", "abc", 1},
                      TrimCase{"LineEnds", "abc\r\n", "abc", "abc", 0},
                      TrimCase{"VerticalTabAndFormFeed", "\v\fabc\f\v", "\v\fabc", "abc", 2},
                      TrimCase{"InnerBlanksStay", " a b\tc \n", " a b\tc", "a b\tc", 1},
                      TrimCase{"AllBlankBecomesEmpty", " \t\r\n\v\f ", "", "", 0},
                      TrimCase{"EmptyStaysEmpty", "", "", "", 0},
                      TrimCase{"OtherControlCharactersAreText", "\x01 a \x7f", "\x01 a \x7f", "\x01 a \x7f", 0}),
    [](const ::testing::TestParamInfo<TrimCase>& info) { return std::string(info.param.name); });

TEST(TrimWhiteSpaceNull, NullGivesNull) { EXPECT_EQ(be_request_trim_white_space(nullptr), nullptr); }

}  // namespace
