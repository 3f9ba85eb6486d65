/*
 * Checks three kinds of wildcard matching: a match of the whole text, a search that reports where
 * the pattern was found, and a finder with position rules of its own. '*' stands for any run of
 * characters, '?' and '$' for exactly one. The first two return 1 for a match and 2 for none; the
 * finder returns 0 for none. Only the search obeys CONFIG IGNORE_EOL, which is read once and kept,
 * so its tests use a fixture that changes the table and then discards the kept value.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "runtime/core/gm_wildcard.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

TEST(GmWildcardMatch, Table) {
    struct Row { const char* subject; const char* pattern; int rc; };
    // Without a '*' the pattern has to cover the whole subject, so "abab" fails "ab". Segments
    // cannot share characters: the single 'a' cannot serve both ends of "a*a". The last segment is
    // tied to the end, so "*bc" in "abcabc" takes the second "bc".
    const Row rows[] = {
        {"anything", "*", 1},   {"", "*", 1},          {"anything", "", 1},
        {"", "", 1},            {"", "a", 2},          {"", "a*", 2},
        {"abc", "a?c", 1},      {"axc", "a?c", 1},     {"abcc", "a?c", 2},
        {"ab", "a?c", 2},       {"abc", "a$c", 1},     {"ab", "ab", 1},
        {"abab", "ab", 2},      {"aaaa", "aa", 2},     {"ABC", "abc", 2},
        {"xxabc", "*abc", 1},   {"xxabcx", "*abc", 2}, {"abcdef", "abc*", 1},
        {"abcd", "*b*d", 1},    {"abcd", "a*d", 1},    {"ad", "a*d", 1},
        {"a", "a*a", 2},        {"ab", "ab*b", 2},     {"abb", "ab*b", 1},
        {"abcabc", "*bc", 1},   {"xbcyd", "*b?*d", 1}, {"xyz", "**", 1},
        {"a.b", "*.*", 1},      {"ab", "*.*", 2},      {"J1(TEMP)", "*(TEMP)", 1},
        {"J1(TEMP)x", "*(TEMP)", 2},
        // Segments between '*' are placed at their leftmost match and not moved again.
        {"abXbcY", "*b*bcY", 1},
        {"axbxc", "a*x*c", 1},
        {"a\nb", "a?b", 1},    // without the IGNORE_EOL rule a line feed is a character
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.subject + "' ~ '" + r.pattern + "'");
        EXPECT_EQ(GM_STR_wildcard_match(r.subject, r.pattern), r.rc);
    }
}

class GmWildcardSearch : public testing::Test {
protected:
    // CONFIG IGNORE_EOL in the table file; nullptr: the key is absent.
    void use(const char* ignore_eol) {
        if (ignore_eol != nullptr)
            config_.set("CONFIG", "IGNORE_EOL", ignore_eol);
        else
            config_.erase("CONFIG", "IGNORE_EOL");
        // Has to follow the change of the table; otherwise the next search would still work with
        // the value read earlier.
        GM_STR_wildcard_forget_config();
    }
    void TearDown() override { GM_STR_wildcard_forget_config(); }
    testsupport::AgentDir dir_;
    // Declared after dir_ because members are initialised in that order and this one is built from
    // dir_.
    testsupport::ConfigTables config_{dir_};
};

TEST_F(GmWildcardSearch, Positions) {
    use(nullptr);
    // Positions count from 1 and end is the last matched character, from the first non-empty
    // segment to the last one: "%NAME%" in "ab%NAME%cd" is 3 to 8. A pattern without such a
    // segment gives 1 and 0, a miss 0 and 0.
    struct Row { const char* subject; const char* pattern; int rc; int start; int end; };
    const Row rows[] = {
        {"xxabcxx", "*abc*", 1, 3, 5},
        {"ab%NAME%cd", "*%*%*", 1, 3, 8},
        {"%NAME%", "*%*%*", 1, 1, 6},
        {"abc", "abc", 1, 1, 3},
        {"abcdef", "abc*", 1, 1, 3},
        {"xxabc", "*abc", 1, 3, 5},
        {"a-b-c", "a*c", 1, 1, 5},
        {"anything", "*", 1, 1, 0},   // no non-empty segment
        {"", "", 1, 1, 0},
        {"xxabd", "*abc*", 2, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.subject + "' ~ '" + r.pattern + "'");
        int start = -1;
        int end = -1;
        EXPECT_EQ(GM_STR_wildcard_search(r.subject, r.pattern, &start, &end), r.rc);
        EXPECT_EQ(start, r.start);
        EXPECT_EQ(end, r.end);
    }
}

TEST_F(GmWildcardSearch, IgnoreEolYesKeepsTheMatchOnTheFirstLine) {
    use("Yes");
    int start = 0;
    int end = 0;
    EXPECT_EQ(GM_STR_wildcard_search("first\nxxabcxx", "*abc*", &start, &end), GM_RC_FAIL);
    EXPECT_EQ(GM_STR_wildcard_search("abc\nmore", "abc*", &start, &end), GM_RC_OK);
    EXPECT_EQ(start, 1);
    EXPECT_EQ(end, 3);
    // The line feed acts as the end of the text, so a pattern without a trailing '*' can match
    // although "more" follows.
    EXPECT_EQ(GM_STR_wildcard_search("xabc\nmore", "*abc", &start, &end), GM_RC_OK);
    EXPECT_EQ(end, 4);
    EXPECT_EQ(GM_STR_wildcard_search("a\nb", "a?b", &start, &end), GM_RC_FAIL);
    // The setting is read once: a changed table counts only after the next forget.
    config_.set("CONFIG", "IGNORE_EOL", "N");
    EXPECT_EQ(GM_STR_wildcard_search("a\nb", "a?b", &start, &end), GM_RC_FAIL) << "the setting is read once";
    GM_STR_wildcard_forget_config();
    EXPECT_EQ(GM_STR_wildcard_search("a\nb", "a?b", &start, &end), GM_RC_OK);
    // The whole-text match knows nothing of the setting.
    EXPECT_EQ(GM_STR_wildcard_match("first\nxxabcxx", "*abc*"), GM_RC_OK);
}

TEST_F(GmWildcardSearch, IgnoreEolNoOrAbsentTreatsLineFeedsAsCharacters) {
    for (const char* value : std::initializer_list<const char*>{"N", "y", nullptr}) {   // only a value beginning with Y counts
        use(value);
        int start = 0;
        int end = 0;
        EXPECT_EQ(GM_STR_wildcard_search("first\nxxabcxx", "*abc*", &start, &end), GM_RC_OK);
        // Six characters of "first\n" and the two 'x' come before the match, which puts it at 9 to
        // 11.
        EXPECT_EQ(start, 9);
        EXPECT_EQ(end, 11);
        EXPECT_EQ(GM_STR_wildcard_search("abc\nmore", "abc*", &start, &end), GM_RC_OK);
        EXPECT_EQ(GM_STR_wildcard_search("xabc\nmore", "*abc", &start, &end), GM_RC_FAIL);
        // A miss clears the positions that the successful search before it had stored.
        EXPECT_EQ(start, 0);
        EXPECT_EQ(end, 0);
    }
}

TEST(GmWildcardHelpers, TestsCountsAndConversions) {
    EXPECT_EQ(GM_STR_has_wildcard("a*"), 1);
    EXPECT_EQ(GM_STR_has_wildcard("a?"), 1);
    EXPECT_EQ(GM_STR_has_wildcard("$a"), 1);
    // '%' and '_' are the SQL wildcards and do not count here.
    EXPECT_EQ(GM_STR_has_wildcard("a%_"), 2);
    EXPECT_EQ(GM_STR_wildcard_segment_len("abc*d"), 3);
    EXPECT_EQ(GM_STR_wildcard_segment_len("a?c"), 3);
    EXPECT_EQ(GM_STR_wildcard_segment_len("*x"), 0);
    EXPECT_EQ(GM_STR_is_wildcard_char('$'), 1);
    EXPECT_EQ(GM_STR_is_wildcard_char('%'), 0);
    EXPECT_EQ(GM_STR_count_wildcards("*a?b$c*"), 4);
    EXPECT_EQ(GM_STR_count_wildcards("abc"), 0);

    struct Row { const char* text; bool to_sql; int rc; const char* want; };
    // Converting to SQL turns '*' into '%' and '?' into '_' in place, one character for one. '$'
    // has no counterpart, so "a$b" stays as it is; rc is 2 when nothing was replaced.
    const Row rows[] = {
        {"*?x", true, 1, "%_x"}, {"a$b", true, 2, "a$b"}, {"abc", true, 2, "abc"},
        {"%_x", false, 1, "*?x"}, {"a*b", false, 2, "a*b"},
    };
    for (const Row& r : rows) {
        std::string s = r.text;
        EXPECT_EQ(r.to_sql ? GM_STR_wildcard_to_sql(s.data()) : GM_STR_sql_to_wildcard(s.data()), r.rc)
            << r.text;
        EXPECT_EQ(s, r.want);
    }
}

TEST(GmWildcardHelpers, FindPattern) {
    // Unlike the search, offsets here count from 0 and end lies one behind the match: "error" in
    // "the error code" is 4 to 9. In "abc def" the '*' of "a*" stops at the blank, giving 0 to 3,
    // while "a?c" fails on "abcd" because neither a blank nor the end follows the 'c'.
    struct Row { const char* subject; const char* pattern; int rc; int start; int end; };
    const Row rows[] = {
        // Plain patterns: a substring anywhere, offsets from 0, end behind it.
        {"the error code", "error", 1, 4, 9},
        {"abc", "x", 0, 0, 0},
        // Wildcard patterns: from the first character to the end or to a blank.
        {"abc", "a?c", 1, 0, 3},
        {"abc def", "a?c", 1, 0, 3},
        {"abcd", "a?c", 0, 0, 0},
        {"xabc", "a?c", 0, 0, 0},
        {"abc def", "a*", 1, 0, 3},
        {"abc", "a*c", 1, 0, 3},
        {"ab", "a*c", 0, 0, 0},   // a '*' with pattern left at the subject's end
        {"", "*", 1, 0, 0},
        {"abc", "a*$", 1, 0, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string("'") + r.subject + "' ~ '" + r.pattern + "'");
        int start = -1;
        int end = -1;
        EXPECT_EQ(GM_STR_find_pattern(r.subject, r.pattern, &start, &end, 0), r.rc);
        EXPECT_EQ(start, r.start);
        EXPECT_EQ(end, r.end);
    }
}

}  // namespace
