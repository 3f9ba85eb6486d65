// Several keys of a job's list looked up in one walk give what a lookup per key gives.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/ag_watch_keys.h"
#include "runtime/core/gm_param.h"
#include "tests/support/trace_tap.h"

namespace {

using Entries = std::vector<std::pair<const char*, const char*>>;

// Values and trace lines of the keys A, B, DBG and DEFAULTX, one lookup each and then one walk for all:
// the same values, and the same lines in the same order.
TEST(AgWatchKeysTest, AWalkGivesWhatALookupPerKeyGives) {
    const Entries lists[] = {
        {{"A", "1"}, {"B", "2"}},                                         // all present
        {{"DEFAULT", "d1"}, {"A", "1"}, {"DEFAULT", "d2"}},                // missing keys take the last DEFAULT
        {{"B", "first"}, {"A", ""}, {"B", "second"}},                      // the first of two, an empty value
        {{"AB", "x"}, {"Bb", "y"}, {"DEFAULTX", "z"}, {"DEFAULT", "d"}},  // keys alike in their first letters
        {},                                                               // nothing at all
        {{"DEFAULT", "only"}},
    };
    const char* const keys[] = {"A", "B", "DBG", "DEFAULTX"};
    for (const Entries& entries : lists) {
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        for (const auto& [k, v] : entries) ASSERT_EQ(GM_PARAM_list_append(&list, k, v), 1);
        std::vector<std::string> one_by_one;
        std::vector<std::string> walked;
        std::vector<std::string> lines_one_by_one;
        std::vector<std::string> lines_walked;
        {
            testsupport::TraceTap tap(4);
            for (const char* key : keys) {
                char* value = nullptr;
                one_by_one.push_back(GM_PARAM_list_get_ptr(&list, key, &value) == 1 ? value : "<none>");
            }
            lines_one_by_one = tap.all();
        }
        {
            testsupport::TraceTap tap(4);
            const AgWatchKeys<4> found(&list, {keys[0], keys[1], keys[2], keys[3]});
            for (std::size_t i = 0; i < 4; ++i) {
                const char* value = found.take(i);
                walked.push_back(value != nullptr ? value : "<none>");
            }
            lines_walked = tap.all();
        }
        const std::string shown = entries.empty() ? "(empty)" : std::string(entries.front().first) + "...";
        EXPECT_EQ(walked, one_by_one) << shown;
        EXPECT_EQ(lines_walked, lines_one_by_one) << shown;
        GM_PARAM_list_clear(&list);
    }
}

}  // namespace
