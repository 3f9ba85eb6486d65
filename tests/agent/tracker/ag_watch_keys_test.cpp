// Several keys of a job's list looked up in one walk give what a lookup per key gives; several
// keys set in one walk give what a set per key gives; a list with its autoedits set aside reads as
// its copy without them, and is whole again afterwards.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/tracker/ag_watch_keys.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect.h"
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

// The entries of a list in order, each "key=value", after checking its links and count.
std::vector<std::string> entries_of(const ULVLIST_handle_typ& list) {
    std::vector<std::string> out;
    const ULVLIST_node* prev = nullptr;
    for (const ULVLIST_node* node = list.head; node != nullptr; node = node->next) {
        EXPECT_EQ(node->prev, prev) << "links broken at entry " << out.size();
        // The length too: the saves and the message take it from the node, not from the text.
        out.push_back(std::string(GM_PARAM_entry_key(node->data)) + "=" + GM_PARAM_entry_value(node->data) + " (" +
                      std::to_string(node->len) + ")");
        prev = node;
    }
    EXPECT_EQ(list.count, static_cast<std::int32_t>(out.size()));
    return out;
}

void fill(ULVLIST_handle_typ* list, const Entries& entries) {
    ULVLIST_init(list);
    for (const auto& [k, v] : entries) ASSERT_EQ(GM_PARAM_list_append(list, k, v), 1);
}

TEST(AgWatchKeysTest, SettingKeysInOneWalkGivesWhatASetPerKeyGives) {
    const std::string long_key(70, 'K');                 // cut to 63 characters in the list
    const std::string long_value(GM_PARAM_VALUE_MAX + 10, 'v');
    const Entries lists[] = {
        {{"A", "1"}, {"B", "2"}, {"C", "3"}},            // all present: replaced in place
        {{"A", "a value longer than the new"}, {"B", "22"}, {"D", "seven"}},   // written over the longer old ones
        {{"X", "1"}},                                    // all missing: appended in their order
        {},                                              // an empty list
        {{"B", "first"}, {"A", "a"}, {"B", "second"}},  // only a key's first entry is replaced
        {{"X", "x"}, {"C", "last"}},                     // the last entry replaced, then appends after it
        {{"DEFAULT", "d"}, {"A", "a"}},                  // DEFAULT stands in for no key being set
        {{long_key.c_str(), "old"}, {"A", "a"}},         // a long key matches its cut entry
    };
    const AgWatchKeyValue kv[] = {{"A", "new a"}, {"B", ""}, {long_key.c_str(), "long"}, {"C", long_value.c_str()},
                                  {"D", "new d"}};
    for (const Entries& entries : lists) {
        const std::string shown = entries.empty() ? "(empty)" : std::string(entries.front().first) + "...";
        ULVLIST_handle_typ one_by_one{};
        ULVLIST_handle_typ walked{};
        fill(&one_by_one, entries);
        fill(&walked, entries);
        for (const AgWatchKeyValue& e : kv) ASSERT_EQ(GM_PARAM_list_set(&one_by_one, e.key, e.value), 1);
        ASSERT_EQ(ag_watch_set_keys(&walked, kv), 1);
        EXPECT_EQ(entries_of(walked), entries_of(one_by_one)) << shown;
        GM_PARAM_list_clear(&one_by_one);
        GM_PARAM_list_clear(&walked);
    }
}

TEST(AgWatchKeysTest, AutoeditsSetAsideLeaveWhatTheCopyWithoutThemHoldsAndComeBackInPlace) {
    const Entries lists[] = {
        {{"A", "1"}, {"B", "2"}},                                           // none to set aside
        {{"%%X", "1"}, {"%%Y", "2"}},                                       // all of them
        {{"%%X", "1"}, {"A", "a"}, {"%%Y", "2"}, {"%%Z", "3"}, {"B", "b"}},  // at the head, in a run
        {{"A", "a"}, {"%%X", "1"}, {"B", "b"}, {"%%Y", "2"}},               // alternating, at the tail
        {{"%A", "single percent"}, {"%%", "prefix alone"}, {"A%%", "inside"}},
        {},
    };
    for (const Entries& entries : lists) {
        const std::string shown = entries.empty() ? "(empty)" : std::string(entries.front().first) + "...";
        ULVLIST_handle_typ list{};
        fill(&list, entries);
        const std::vector<std::string> before = entries_of(list);
        ULVLIST_node* const current = list.count > 1 ? list.head->next : nullptr;
        list.current = current;
        ULVLIST_handle_typ copy{};
        ULVLIST_init(&copy);
        ASSERT_EQ(AG_DSECT_delete_entry_prefix(&list, &copy, "%%", 2), 1);
        {
            const AgWatchAutoeditsAside aside(&list);
            EXPECT_EQ(entries_of(list), entries_of(copy)) << shown;
        }
        EXPECT_EQ(entries_of(list), before) << shown;
        EXPECT_EQ(list.current, current) << shown;
        GM_PARAM_list_clear(&copy);
        GM_PARAM_list_clear(&list);
    }
}

}  // namespace
