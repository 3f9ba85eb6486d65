// Value lists, delimited lists, the CONFIG switches and the communication options.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "tests/core/gm_param_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using paramtest::entries;
using paramtest::Pairs;
using paramtest::repeat;

// Collects the entries of a list by one reset and then next calls until the result is no longer 1;
// it then has to be 5, the end of the list. The index is -1 after the reset and afterwards the
// zero-based number of the entry just handed out. Empty parts take no number: "a|b||c|" gives 0, 1
// and 2.
std::vector<std::string> walk(const char* list, const char* delimiter = nullptr) {
    std::vector<std::string> out;
    // The state starts with leftover values, so the check for -1 shows that the reset really sets
    // the index.
    GM_PARAM_list_state state{7, 7};
    EXPECT_EQ(GM_PARAM_delimited_list_reset(list, delimiter, &state), 1);
    EXPECT_EQ(state.index, -1);
    char entry[GM_PARAM_GET_SIZE];
    int rc;
    while ((rc = GM_PARAM_delimited_list_next_entry(list, delimiter, &state, entry)) == 1) {
        out.emplace_back(entry);
        EXPECT_EQ(state.index, static_cast<int>(out.size()) - 1);
    }
    EXPECT_EQ(rc, 5);
    return out;
}

using Strings = std::vector<std::string>;

// A null delimiter works as '|'. Empty parts are skipped at the start, in the middle and at the
// end, and blanks around an entry are dropped. So "a|b||c|" splits into five parts but counts 3
// entries.
TEST(ParamDelimited, WalkAndCount) {
    EXPECT_EQ(walk("a|b||c|"), (Strings{"a", "b", "c"}));
    EXPECT_EQ(walk(""), Strings{});
    EXPECT_EQ(walk(" a | b "), (Strings{"a", "b"}));
    EXPECT_EQ(walk("||x"), (Strings{"x"}));
    EXPECT_EQ(walk("a,b", ","), (Strings{"a", "b"}));
    EXPECT_EQ(GM_PARAM_delimited_list_count("a|b||c|", nullptr), 3);
    EXPECT_EQ(GM_PARAM_delimited_list_count("", "|"), 0);
    char list[16] = "abc";
    EXPECT_EQ(GM_PARAM_delimited_list_clear(list, nullptr), 1);
    EXPECT_STREQ(list, "");
}

// One table of the in-place operations: operation, list before, arguments, result, list after.
TEST(ParamDelimited, InPlaceOperationsAsOneTable) {
    enum Op { Exist, ExistNoCase, Insert, Delete, Update };
    // A null after means that the list must come out as it went in. Result 1 is success, 5 is an
    // entry that is not in the list, and 2 is a bad argument, such as insert type 2 without a
    // reference entry. Insert type 0 puts the entry first, 1 last, 2 before the reference and 3
    // behind it: X with type 3 and B turns "A|B" into "A|B|X". Inserting an entry that is already
    // there gives 1 and changes nothing.
    struct Case {
        Op op;
        const char* list;
        const char* entry;
        int type;
        const char* other;   // reference entry, or the new entry of an update
        int rc;
        const char* after;
    } cases[] = {
        {Exist, "SSL=N | HTTPS", "HTTPS", 0, nullptr, 1, nullptr},
        {Exist, "SSL=N | HTTPS", " HTTPS ", 0, nullptr, 1, nullptr},
        {Exist, "SSL=N | HTTPS", "https", 0, nullptr, 5, nullptr},
        {ExistNoCase, "SSL=N | HTTPS", "https", 0, nullptr, 1, nullptr},
        {Exist, "SSL=N | HTTPS", "HTTP", 0, nullptr, 5, nullptr},
        {Exist, "A B|C", "A B", 0, nullptr, 1, nullptr},
        {Delete, "A | B | C", "B", 0, nullptr, 1, "A|C"},
        {Delete, "A | B | C", "A", 0, nullptr, 1, "B|C"},
        {Delete, "A", "A", 0, nullptr, 1, ""},
        {Delete, "A | B | C", "X", 0, nullptr, 5, "A | B | C"},
        // Blanks inside other entries stay.
        {Delete, "A B|C", "C", 0, nullptr, 1, "A B"},
        {Delete, "A B | C D|E", " E", 0, nullptr, 1, "A B|C D"},
        {Update, "A | B | C", "B", 0, "X Y", 1, "A|X Y|C"},
        {Update, "A B|C", "C", 0, "D", 1, "A B|D"},
        {Update, "A|B", "Z", 0, "D", 5, "A|B"},
        {Insert, "A|B", "X", 2, "B", 1, "A|X|B"},
        {Insert, "A|B", "X", 3, "B", 1, "A|B|X"},
        {Insert, "A|B", "X", 3, "A", 1, "A|X|B"},
        {Insert, "A|B", "X", 0, nullptr, 1, "X|A|B"},
        {Insert, "A|B", "X", 1, nullptr, 1, "A|B|X"},
        {Insert, "", "X", 1, nullptr, 1, "X"},
        {Insert, "", "X", 0, nullptr, 1, "X"},
        {Insert, "A|B", "A", 1, nullptr, 1, "A|B"},
        {Insert, "A|B", "X", 2, "Z", 5, "A|B"},
        {Insert, "A|B", "X", 2, nullptr, 2, "A|B"},
        {Insert, "A|B", "X", 7, nullptr, 2, "A|B"},
    };
    for (const Case& c : cases) {
        // The functions work in place and are told no size, so the list needs a writable buffer of
        // the full GM_PARAM_GET_SIZE, not just the length of its text.
        char list[GM_PARAM_GET_SIZE];
        std::strcpy(list, c.list);
        int rc = 0;
        switch (c.op) {
            case Exist: rc = GM_PARAM_delimited_list_entry_exist(list, nullptr, c.entry, 0); break;
            case ExistNoCase: rc = GM_PARAM_delimited_list_entry_exist(list, nullptr, c.entry, 1); break;
            case Insert: rc = GM_PARAM_delimited_list_insert_entry(list, nullptr, c.entry, c.type, c.other); break;
            case Delete: rc = GM_PARAM_delimited_list_delete_entry(list, nullptr, c.entry); break;
            case Update: rc = GM_PARAM_delimited_list_update_entry(list, nullptr, c.entry, c.other); break;
        }
        EXPECT_EQ(rc, c.rc) << c.op << " '" << c.list << "' '" << c.entry << "'";
        // A successful change also closes up the spacing around delimiters: deleting B from "A | B
        // | C" leaves "A|C". A delete that finds nothing must keep even those blanks, so the
        // unchanged rows compare the whole text.
        EXPECT_STREQ(list, c.after != nullptr ? c.after : c.list) << c.op << " '" << c.list << "' '" << c.entry << "'";
    }
}

// The output is replaced by each call, not added to. Merging keeps the order of the first list and
// takes an entry found in both once, so "A|B" and "B|C" give "A|B|C"; a null second list adds
// nothing. The difference keeps what only the first list has, down to an empty string.
TEST(ParamDelimited, MergeAndDiff) {
    char out[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_delimited_list_merge_list(out, nullptr, "A|B", "B|C"), 1);
    EXPECT_STREQ(out, "A|B|C");
    EXPECT_EQ(GM_PARAM_delimited_list_merge_list(out, nullptr, "A|B", nullptr), 1);
    EXPECT_STREQ(out, "A|B");
    EXPECT_EQ(GM_PARAM_delimited_list_diff(out, nullptr, "A|B|C", "B"), 1);
    EXPECT_STREQ(out, "A|C");
    EXPECT_EQ(GM_PARAM_delimited_list_diff(out, nullptr, "A", "A"), 1);
    EXPECT_STREQ(out, "");
}

TEST(ParamDelimited, ListsStayWithin2045CharactersAndOneCharacterDelimiters) {
    // A full list accepts nothing more; the caller's string is left as it was.
    std::string full = repeat('a', 2043) + "|b";   // 2045 characters
    char list[GM_PARAM_GET_SIZE];
    std::strcpy(list, full.c_str());
    // Adding "c" costs two characters, the delimiter and the letter, so 2045 would become 2047.
    // The update two lines below grows the list by one, to 2046, and is refused as well.
    EXPECT_EQ(GM_PARAM_delimited_list_insert_entry(list, nullptr, "c", 1, nullptr), 2);
    EXPECT_EQ(GM_PARAM_delimited_list_insert_entry(list, nullptr, "c", 2, "b"), 2);
    EXPECT_EQ(GM_PARAM_delimited_list_update_entry(list, nullptr, "b", "bb"), 2);
    EXPECT_EQ(std::string(list), full);
    std::string room = repeat('a', 2042) + "|b";   // 2044: one more character would not do
    std::strcpy(list, room.c_str());
    EXPECT_EQ(GM_PARAM_delimited_list_insert_entry(list, nullptr, "c", 1, nullptr), 2);
    // 2041 + 2 makes 2043 characters; with "|c" the list reaches exactly 2045, the longest that is
    // accepted.
    std::strcpy(list, (repeat('a', 2041) + "|b").c_str());
    EXPECT_EQ(GM_PARAM_delimited_list_insert_entry(list, nullptr, "c", 1, nullptr), 1);
    EXPECT_EQ(std::strlen(list), 2045u);

    char out[GM_PARAM_GET_SIZE] = "untouched";
    std::string half = repeat('x', 1100);
    std::string other = repeat('y', 1100);
    // Each half is a valid list, but joined they need 1100 + 1 + 1100 = 2201 characters. The
    // marker text in the output shows that the length is settled before anything is written there.
    EXPECT_EQ(GM_PARAM_delimited_list_merge_list(out, nullptr, half.c_str(), other.c_str()), 2);
    EXPECT_STREQ(out, "untouched");
    std::string both = half + "|" + other;   // 2201 characters: too long to be a list
    EXPECT_EQ(GM_PARAM_delimited_list_diff(out, nullptr, both.c_str(), ""), 2);
    EXPECT_STREQ(out, "untouched");

    std::strcpy(list, "A||B");
    // A delimiter must be exactly one character: two characters and an empty string both give 2.
    // An empty delimiter is therefore not the same as a null one, which selects '|'.
    EXPECT_EQ(GM_PARAM_delimited_list_delete_entry(list, "||", "A"), 2);
    EXPECT_EQ(GM_PARAM_delimited_list_insert_entry(list, "", "C", 1, nullptr), 2);
    EXPECT_EQ(GM_PARAM_delimited_list_entry_exist(list, "ab", "A", 0), 2);
    EXPECT_STREQ(list, "A||B");
}

// Loading cuts the text at any character of the delimiter set and splits each part at the blank
// into key and value. Parts starting with '#' are left out, and so is the "[S]" part in the
// option1 call. The plain load upper-cases keys, while option1 with 0 keeps them as written.
// Saving writes the keys alone, so "B C" comes back as "B".
TEST(ParamValueList, LoadAndSave) {
    ULVLIST_handle_typ list{};
    ASSERT_EQ(GM_PARAM_load_valuelist(&list, "A|B C|#x", "|"), 1);
    EXPECT_EQ(entries(list), (Pairs{{"A", ""}, {"B", "C"}}));
    char out[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_save_valuelist(&list, out, ","), 1);
    EXPECT_STREQ(out, "A,B");
    ULVLIST_clear(&list);
    ASSERT_EQ(GM_PARAM_load_valuelist(&list, ";;a 1;,b 2;;", ";,"), 1);
    EXPECT_EQ(entries(list), (Pairs{{"A", "1"}, {"B", "2"}}));
    ULVLIST_clear(&list);
    ASSERT_EQ(GM_PARAM_load_valuelist_option1(&list, "a 1|[S]|b 2", "|", 0), 1);
    EXPECT_EQ(entries(list), (Pairs{{"a", "1"}, {"b", "2"}}));
    ULVLIST_clear(&list);

    EXPECT_EQ(GM_PARAM_load_valuelist(&list, nullptr, "|"), 2);
    EXPECT_EQ(GM_PARAM_load_valuelist(&list, "A", ""), 2);
    // The source text may have up to 2047 characters: 2048 are refused, 2047 load as a single key.
    EXPECT_EQ(GM_PARAM_load_valuelist(&list, repeat('a', 2048).c_str(), "|"), 2);
    EXPECT_EQ(GM_PARAM_load_valuelist(&list, repeat('a', 2047).c_str(), "|"), 1);
    ULVLIST_clear(&list);
    EXPECT_EQ(GM_PARAM_save_valuelist(nullptr, out, ","), 2);

    // Keys joined beyond 2047 characters: refused, the out string untouched.
    for (int i = 0; i < 40; ++i) GM_PARAM_list_append(&list, repeat(static_cast<char>('A' + i % 26), 60).c_str(), "");
    // 40 keys of 60 characters and 39 delimiters make 2439 characters. The letters repeat after 26
    // keys, so this relies on the append keeping duplicates: 26 keys alone would need 26 * 60 + 25
    // = 1585 and would fit.
    std::strcpy(out, "before");
    EXPECT_EQ(GM_PARAM_save_valuelist(&list, out, "|"), 2);
    EXPECT_STREQ(out, "before");
    ULVLIST_clear(&list);
}

// Gives each test an agent directory of its own and empty parameter tables. The tables are shared
// by the whole process, so they are cleared before and after a test; otherwise values of one test
// would show up in the next.
class ParamConfigFlags : public ::testing::Test {
protected:
    ParamConfigFlags() { GM_PARAM_clear(); }
    ~ParamConfigFlags() override { GM_PARAM_clear(); }
    // Writes a complete CONFIG file and loads it. Tests call this several times and count on the
    // new content replacing the old, so a key left out of lines is unset afterwards. Each line
    // passed in must end with a newline.
    void config(const std::string& lines) {
        dir_.write("DATA/CONFIG.dat", "AGENT_DIR " + dir_.path() + "/\n" + lines);
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    }
    // Reads the option list back from the loaded table; the buffer starts empty, so a get that
    // writes nothing yields an empty string.
    std::string commopt() {
        char value[GM_PARAM_GET_SIZE] = "";
        GM_PARAM_get("CONFIG", "COMMOPT", value);
        return value;
    }
    // As a member it is built before the constructor body runs and destroyed after the destructor
    // body, so the directory exists during both clears.
    testsupport::AgentDir dir_;
};

// The list holds one SSL entry at most: adding ssl=n to "HTTPS|SSL=Y" replaces the entry where it
// stands, and removing SSL=N also takes out SSL=Y. Making an option primary moves it to the front.
// The last remaining option cannot be removed, which gives 2 and leaves the list alone. Values are
// accepted in either case and stored in upper case.
TEST_F(ParamConfigFlags, CommoptChanges) {
    struct Case {
        const char* before;
        const char* op;
        const char* value;
        int rc;
        const char* after;
    } cases[] = {
        {"SSL=Y|HTTPS", "add", "ssl=n", 1, "SSL=N|HTTPS"},
        {"HTTPS|SSL=Y", "add", "ssl=n", 1, "HTTPS|SSL=N"},
        {"SSL=N", "add", "https", 1, "SSL=N|HTTPS"},
        {"SSL=N|HTTPS", "add", "HTTPS", 1, "SSL=N|HTTPS"},
        {"HTTPS", "remove", "HTTPS", 2, "HTTPS"},
        {"SSL=N|HTTPS", "remove", "https", 1, "SSL=N"},
        {"SSL=Y|HTTPS", "remove", "SSL=N", 1, "HTTPS"},
        {"SSL=N|HTTPS", "primary", "HTTPS", 1, "HTTPS|SSL=N"},
        {"HTTPS|SSL=N", "primary", "ssl=y", 1, "SSL=Y|HTTPS"},
    };
    for (const Case& c : cases) {
        // Each case loads its own list, so no row depends on what an earlier one changed.
        config(std::string("COMMOPT ") + c.before + "\n");
        char value[32];
        std::strcpy(value, c.value);
        int rc = std::strcmp(c.op, "add") == 0      ? GM_PARAM_commopt_add(value)
                 : std::strcmp(c.op, "remove") == 0 ? GM_PARAM_commopt_remove(value)
                                                    : GM_PARAM_commopt_set_primary(value);
        EXPECT_EQ(rc, c.rc) << c.before << " " << c.op << " " << c.value;
        EXPECT_EQ(commopt(), c.after) << c.before << " " << c.op << " " << c.value;
    }
    EXPECT_EQ(GM_PARAM_commopt_add(nullptr), 2);
    EXPECT_EQ(GM_PARAM_commopt_remove(nullptr), 2);
    EXPECT_EQ(GM_PARAM_commopt_set_primary(nullptr), 2);
    EXPECT_EQ(GM_PARAM_commopt_get_primary(nullptr), 2);
}

TEST_F(ParamConfigFlags, CommoptReadsAndTests) {
    config("");   // no COMMOPT: SSL=N
    char primary[GM_PARAM_GET_SIZE] = "";
    EXPECT_EQ(GM_PARAM_commopt_get_primary(primary), 1);
    EXPECT_STREQ(primary, "SSL=N");
    EXPECT_EQ(GM_PARAM_commopt_count(), 1);
    EXPECT_EQ(GM_PARAM_is_TCP(0), 1);
    EXPECT_EQ(GM_PARAM_is_HTTPS(0), 0);
    EXPECT_EQ(GM_PARAM_is_SSL_N(1), 1);

    // The stored value is lower case and padded with blanks, yet the options read from it are
    // trimmed and upper-cased.
    config("COMMOPT  https | ssl=y \n");
    EXPECT_EQ(GM_PARAM_commopt_get_primary(primary), 1);
    EXPECT_STREQ(primary, "HTTPS");
    EXPECT_EQ(GM_PARAM_commopt_count(), 2);
    // Argument 1 asks about the primary option alone, 0 about the whole list. Here HTTPS comes
    // first, so SSL=Y is found with 0 but not with 1. Either SSL value counts as TCP, hence
    // is_TCP(0) is 1 for this list too.
    EXPECT_EQ(GM_PARAM_is_HTTPS(1), 1);
    EXPECT_EQ(GM_PARAM_is_SSL_Y(0), 1);
    EXPECT_EQ(GM_PARAM_is_SSL_Y(1), 0);
    EXPECT_EQ(GM_PARAM_is_SSL_N(0), 0);
    EXPECT_EQ(GM_PARAM_is_TCP(1), 0);
    EXPECT_EQ(GM_PARAM_is_TCP(0), 1);

    for (const char* v : {"SSL=N", " ssl=y ", "https"}) EXPECT_EQ(GM_PARAM_commopt_is_valid(v), 1) << v;
    // Valid means exactly one known option, so a list of two valid options is itself not valid.
    for (const char* v : {"HTTP", "SSL", "", "SSL=N|HTTPS"}) EXPECT_EQ(GM_PARAM_commopt_is_valid(v), 0) << v;
}

TEST_F(ParamConfigFlags, SwitchesAndGetters) {
    config("");
    EXPECT_EQ(GM_PARAM_is_watchdog_on(), 1);
    EXPECT_EQ(GM_PARAM_is_SAAS_on(), 0);
    EXPECT_EQ(GM_PARAM_is_uploader_enabled(), 0);
    char version[32] = "";
    EXPECT_EQ(GM_PARAM_get_agent_version(version, sizeof version), 2);
    EXPECT_EQ(GM_PARAM_get_int_by_name("CONFIG", "NUM", 9), 9);

    config("WATCHDOG_ENABLED n\nINSTALL_CATEGORY new\nFIX_NUMBER 0\nFD_NUMBER 9.0.18.100\nNEG -5\nTXT abc\nNUM 42\n");
    EXPECT_EQ(GM_PARAM_is_watchdog_on(), 0);
    EXPECT_EQ(GM_PARAM_is_SAAS_on(), 1);
    EXPECT_EQ(GM_PARAM_is_uploader_enabled(), 1);
    EXPECT_EQ(GM_PARAM_get_agent_version(version, sizeof version), 1);
    EXPECT_STREQ(version, "0.18.100");
    // Five bytes hold four characters and the NUL, so the version is cut to "0.18" and the call
    // still succeeds.
    EXPECT_EQ(GM_PARAM_get_agent_version(version, 5), 1);
    EXPECT_STREQ(version, "0.18");
    // A negative number yields the default 7, just like an absent key, but a text that is no
    // number yields 0 and not the default.
    EXPECT_EQ(GM_PARAM_get_int_by_name("CONFIG", "NEG", 7), 7);
    EXPECT_EQ(GM_PARAM_get_int_by_name("CONFIG", "TXT", 7), 0);
    EXPECT_EQ(GM_PARAM_get_int_by_name("CONFIG", "NUM", 7), 42);

    config("INSTALL_CATEGORY NEW\nINSTALL_CAT_TEST old\nENABLE_UPLOADER n\nFIX_NUMBER 9.1.2\nWATCHDOG_ENABLED Y\n");
    EXPECT_EQ(GM_PARAM_is_SAAS_on(), 0);   // the test key wins
    EXPECT_EQ(GM_PARAM_get_agent_version(version, sizeof version), 1);
    EXPECT_STREQ(version, "1.2");
    EXPECT_EQ(GM_PARAM_is_watchdog_on(), 1);
    // The flag file turns the watchdog off whatever the key says.
    dir_.write("TEMP/WATCHDOG_ENABLED_N.cfg", "");
    // The table is not loaded again after the file is written, so the flag file has to be looked
    // up when the question is asked.
    EXPECT_EQ(GM_PARAM_is_watchdog_on(), 0);

    // INSTALL_CAT_TEST is enough by itself to turn SAAS on, and ENABLE_UPLOADER n then keeps the
    // uploader off. FIX_NUMBER has no dot here, so there is no part behind it to use as the
    // version.
    config("INSTALL_CAT_TEST new\nENABLE_UPLOADER n\nFIX_NUMBER 912\n");
    EXPECT_EQ(GM_PARAM_is_SAAS_on(), 1);
    EXPECT_EQ(GM_PARAM_is_uploader_enabled(), 0);
    EXPECT_EQ(GM_PARAM_get_agent_version(version, sizeof version), 2);
}

}  // namespace
