// Table files and key/value lists: the line parser, the readers, the writers and the list
// operations.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_internal.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fsync.h"
#include "tests/core/gm_param_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using paramtest::entries;
using paramtest::Pairs;
using paramtest::repeat;
using paramtest::sections;
using paramtest::Sections;

class ParamList : public ::testing::Test {
protected:
    ~ParamList() override {
        ULVLIST_clear(&list_);
        GM_PARAM_subtable_list_clear(&subtables_);
    }
    ULVLIST_handle_typ list_{};
    ULVLIST_handle_typ subtables_{};
};

TEST_F(ParamList, ParserLinesAsOneTable) {
    const std::string key63 = repeat('K', 63);
    const std::string key64 = repeat('K', 64);
    struct Case {
        std::string line;
        int rc;
        Pairs stored;
    } cases[] = {
        {"  key=value  ", 1, {{"KEY", "value"}}},
        {"key value", 1, {{"KEY", "value"}}},
        {"key     value", 1, {{"KEY", "value"}}},
        {"KEY = value", 1, {{"KEY", "= value"}}},
        {"key", 1, {{"KEY", ""}}},
        {"KEY\tvalue\t", 1, {{"KEY", "value\t"}}},
        {"\t \tkey\t \t value  ", 1, {{"KEY", "value"}}},
        {"key\t=v", 1, {{"KEY", "=v"}}},
        {"Mixed Case Value\n", 1, {{"MIXED", "Case Value"}}},
        {"# comment", 1, {}},
        {"   \t# indented comment", 1, {}},
        {"", 1, {}},
        {"   ", 1, {}},
        {"=value", 1, {}},
        {"[SECTION]", 1, {}},
        {"[MY SECTION]", 1, {{"[MY", "SECTION]"}}},
        {key63 + " v", 1, {{key63, "v"}}},
        {key64 + " v", 56, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(GM_param_parse_str(&list_, c.line.c_str()), c.rc) << c.line;
        EXPECT_EQ(entries(list_), c.stored) << c.line;
        ULVLIST_clear(&list_);
    }
}

TEST_F(ParamList, ListsBuiltAgainAfterAClearHoldExactlyTheirOwnEntries) {
    // Each round's entries differ in number and length from the round before, so that nodes of
    // a cleared list serve longer, shorter and more entries; a long value is never kept.
    const std::string long_value = repeat('L', 3000);
    const Pairs rounds[] = {
        {{"A", "1"}, {"B", "22"}, {"C", "333"}},
        {{"A", repeat('x', 200)}, {"B", ""}, {"C", "3"}, {"D", long_value}, {"E", "5"}},
        {{"ONLY", "one"}},
        {{"A", "a"}, {"B", repeat('y', 150)}, {"C", long_value}, {"D", "d"}, {"E", "e"}, {"F", "f"}},
        {},
    };
    for (const Pairs& round : rounds) {
        for (const auto& [key, value] : round) {
            ASSERT_EQ(GM_PARAM_list_append(&list_, key.c_str(), value.c_str()), 1);
        }
        EXPECT_EQ(entries(list_), round);
        EXPECT_EQ(ULVLIST_count(&list_), static_cast<int>(round.size()));
        for (const auto& [key, expected] : round) {
            char* found = nullptr;
            ASSERT_EQ(GM_PARAM_list_get_ptr(&list_, key.c_str(), &found), 1) << key;
            EXPECT_EQ(std::string(found), expected) << key;
        }
        EXPECT_EQ(GM_PARAM_list_clear(&list_), round.empty() ? GM_RC_END : GM_RC_OK);
        EXPECT_EQ(list_.head, nullptr);
        EXPECT_EQ(list_.count, 0);
    }
}

#if defined(__SANITIZE_ADDRESS__)
// A cleared list's nodes the thread keeps are out of bounds until a new entry takes them: a read
// through a pointer kept from the cleared list is caught as a read of freed memory would be.
TEST_F(ParamList, AClearedListsNodeCannotBeReadWhileKept) {
    ASSERT_EQ(GM_PARAM_list_append(&list_, "A", "1"), 1);
    ULVLIST_node* const stale = list_.head;
    ASSERT_EQ(GM_PARAM_list_clear(&list_), GM_RC_OK);
    ULVLIST_node* volatile* next = &stale->next;
    EXPECT_DEATH((void)*next, "use-after-poison|heap-use-after-free");
    ASSERT_EQ(GM_PARAM_list_append(&list_, "B", "2"), 1);   // takes the kept node back
    EXPECT_EQ(entries(list_), (Pairs{{"B", "2"}}));
}

// The nodes and blocks a thread keeps out of bounds are still reachable to the leak checker, which
// follows no pointer held in such memory: a kept chain must not be reported as leaked.
TEST_F(ParamList, NodesKeptOutOfBoundsAreNotReportedAsLeaks) {
    for (const char* key : {"A", "B", "C", "D"}) ASSERT_EQ(GM_PARAM_list_append(&list_, key, "value"), 1);
    ASSERT_EQ(GM_PARAM_list_clear(&list_), GM_RC_OK);
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
}
#endif

// What a thread keeps of its cleared lists is counted in heap blocks as it moves: each node kept
// with its entry's block, and the record of them made at the first; a new entry takes one back, a
// long entry's node is not kept. A thread of its own starts with none kept.
TEST_F(ParamList, TheBlocksAThreadKeepsAreCountedAsTheyMove) {
    std::thread([] {
        ULVLIST_handle_typ list;
        ULVLIST_init(&list);
        EXPECT_EQ(gm_param::kept_node_blocks(), 0u);
        for (const char* key : {"A", "B", "C"}) ASSERT_EQ(GM_PARAM_list_append(&list, key, "value"), 1);
        EXPECT_EQ(gm_param::kept_node_blocks(), 0u);
        ASSERT_EQ(GM_PARAM_list_clear(&list), GM_RC_OK);
        EXPECT_EQ(gm_param::kept_node_blocks(), 7u);
        ASSERT_EQ(GM_PARAM_list_append(&list, "D", "1"), 1);
        EXPECT_EQ(gm_param::kept_node_blocks(), 5u);
        ASSERT_EQ(GM_PARAM_list_append(&list, "E", repeat('v', 600).c_str()), 1);
        EXPECT_EQ(gm_param::kept_node_blocks(), 3u);
        // Kept from the tail back: the long entry's node is freed, and so are the ones before it.
        ASSERT_EQ(GM_PARAM_list_clear(&list), GM_RC_OK);
        EXPECT_EQ(gm_param::kept_node_blocks(), 3u);
    }).join();
}

TEST_F(ParamList, OptionOneParserKeepsCaseUnlessAskedAndReportsSections) {
    EXPECT_EQ(GM_param_parse_str_option1(&list_, "Abc x", 0), 1);
    EXPECT_EQ(GM_param_parse_str_option1(&list_, "Abc y", 1), 1);
    EXPECT_EQ(GM_param_parse_str_option1(&list_, "[S]", 0), 48);
    EXPECT_EQ(GM_param_parse_str_option1(&list_, "# x", 0), 1);
    EXPECT_EQ(entries(list_), (Pairs{{"Abc", "x"}, {"ABC", "y"}}));
}

TEST_F(ParamList, ParserUsesTheFirst2112Characters) {
    std::string line = "K " + repeat('v', 3000);
    EXPECT_EQ(GM_param_parse_str(&list_, line.c_str()), 1);
    EXPECT_EQ(entries(list_), (Pairs{{"K", repeat('v', 2110)}}));
}

TEST_F(ParamList, LookupsDefaultsAndCut) {
    // DEFAULT before and after the key: the key's own value wins; the last DEFAULT serves others.
    for (int order = 0; order < 2; ++order) {
        if (order == 0) GM_PARAM_list_append(&list_, "DEFAULT", "d1");
        GM_PARAM_list_append(&list_, "A", "abcdefgh");
        GM_PARAM_list_append(&list_, "DEFAULT", "d2");
        if (order == 1) GM_PARAM_list_append(&list_, "DEFAULT", "d3");
        char buf[64] = "pre";
        EXPECT_EQ(GM_PARAM_list_get(&list_, "A", buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "abcdefgh");
        EXPECT_EQ(GM_PARAM_list_get(&list_, "MISSING", buf, sizeof buf), 1);
        EXPECT_STREQ(buf, order == 0 ? "d2" : "d3");
        EXPECT_EQ(GM_PARAM_list_get(&list_, "A", buf, 5), 1);
        EXPECT_STREQ(buf, "abcd");
        ULVLIST_clear(&list_);
    }
    GM_PARAM_list_append(&list_, "A", "1");
    GM_PARAM_list_append(&list_, "A", "2");
    char buf[16] = "untouched";
    EXPECT_EQ(GM_PARAM_list_get(&list_, "B", buf, sizeof buf), 6);
    EXPECT_STREQ(buf, "untouched");
    EXPECT_EQ(GM_PARAM_list_get(&list_, "a", buf, sizeof buf), 6);   // keys compare exactly
    char* p = nullptr;
    EXPECT_EQ(GM_PARAM_list_get_ptr(&list_, "A", &p), 1);
    EXPECT_STREQ(p, "1");   // the first of two
    // A lookup leaves the walk after the entry it found, or at the end when it found none.
    char* key = nullptr;
    EXPECT_EQ(GM_PARAM_list_next(&list_, &key, &p), 1);
    EXPECT_STREQ(p, "2");
    EXPECT_EQ(GM_PARAM_list_get_ptr(&list_, "B", &p), 6);
    EXPECT_EQ(GM_PARAM_list_next(&list_, &key, &p), 6);
    EXPECT_EQ(GM_PARAM_list_get_ptr(&list_, "", &p), 6);
    EXPECT_EQ(GM_PARAM_list_get(nullptr, "A", buf, sizeof buf), 2);
}

TEST_F(ParamList, SetKeepsPlaceAppendsNewAndCutsLongValues) {
    EXPECT_EQ(GM_PARAM_list_set(&list_, "A", "1"), 1);   // empty list: the first entry
    GM_PARAM_list_set(&list_, "B", "2");
    GM_PARAM_list_set(&list_, "C", "3");
    EXPECT_EQ(GM_PARAM_list_set(&list_, "B", "two"), 1);
    GM_PARAM_list_set(&list_, "D", "4");
    EXPECT_EQ(entries(list_), (Pairs{{"A", "1"}, {"B", "two"}, {"C", "3"}, {"D", "4"}}));
    GM_PARAM_list_set(&list_, "A", repeat('x', 4095).c_str());
    GM_PARAM_list_set(&list_, "B", repeat('y', 4096).c_str());
    GM_PARAM_list_set(&list_, repeat('K', 70).c_str(), "k");
    Pairs got = entries(list_);
    EXPECT_EQ(got[0].second, repeat('x', 4095));
    EXPECT_EQ(got[1].second, repeat('y', 4095));
    EXPECT_EQ(got[4].first, repeat('K', 63));
}

// A value set over a longer one takes its place in the entry: what is read and written after
// holds nothing of the old value, and a longer value set later still fits.
TEST_F(ParamList, SetOverALongerValueLeavesNothingOfIt) {
    GM_PARAM_list_set(&list_, "A", "1");
    GM_PARAM_list_set(&list_, "FLAG", "a longer value");
    GM_PARAM_list_set(&list_, "C", "3");
    GM_PARAM_list_set(&list_, "FLAG", "N");
    EXPECT_EQ(entries(list_), (Pairs{{"A", "1"}, {"FLAG", "N"}, {"C", "3"}}));
    std::string text;
    std::uint64_t digest = 0;
    gm_param::render_plain(&list_, &text, &digest);
    ULVLIST_handle_typ fresh{};
    GM_PARAM_list_set(&fresh, "A", "1");
    GM_PARAM_list_set(&fresh, "FLAG", "N");
    GM_PARAM_list_set(&fresh, "C", "3");
    std::string fresh_text;
    std::uint64_t fresh_digest = 0;
    gm_param::render_plain(&fresh, &fresh_text, &fresh_digest);
    ULVLIST_clear(&fresh);
    EXPECT_EQ(text, fresh_text);
    EXPECT_EQ(digest, fresh_digest);
    GM_PARAM_list_set(&list_, "FLAG", "Y");
    GM_PARAM_list_set(&list_, "FLAG", "longer than N");
    GM_PARAM_list_set(&list_, "FLAG", "even longer than the first value");
    EXPECT_EQ(entries(list_), (Pairs{{"A", "1"}, {"FLAG", "even longer than the first value"}, {"C", "3"}}));
    EXPECT_EQ(ULVLIST_count(&list_), 3);
}

TEST_F(ParamList, InsertNextDeleteResetClearMergeFilter) {
    GM_PARAM_list_insert(&list_, "B", "2");   // no cursor: at the head
    GM_PARAM_list_insert(&list_, "A", "1");
    EXPECT_EQ(entries(list_), (Pairs{{"A", "1"}, {"B", "2"}}));
    char* k = nullptr;
    char* v = nullptr;
    GM_PARAM_list_reset(&list_);
    ASSERT_EQ(GM_PARAM_list_next(&list_, &k, &v), 1);
    EXPECT_STREQ(k, "A");
    GM_PARAM_list_insert(&list_, "AB", "x");   // right after the cursor
    EXPECT_EQ(entries(list_), (Pairs{{"A", "1"}, {"AB", "x"}, {"B", "2"}}));
    EXPECT_EQ(GM_PARAM_list_delete(&list_, "AB"), 1);
    EXPECT_EQ(GM_PARAM_list_delete(&list_, "AB"), 6);

    ULVLIST_handle_typ src{};
    GM_PARAM_list_append(&src, "B", "new");
    GM_PARAM_list_append(&src, "C", "3");
    GM_PARAM_list_append(&src, "C", "33");
    ULVLIST_handle_typ copy{};
    ULVLIST_copy(&list_, &copy);
    EXPECT_EQ(GM_PARAM_list_merge(&copy, &src, 0), 1);
    EXPECT_EQ(entries(copy), (Pairs{{"A", "1"}, {"B", "2"}, {"C", "3"}}));
    ULVLIST_clear(&copy);
    ULVLIST_copy(&list_, &copy);
    GM_PARAM_list_merge(&copy, &src, 1);
    EXPECT_EQ(entries(copy), (Pairs{{"A", "1"}, {"B", "new"}, {"C", "33"}}));
    ULVLIST_clear(&copy);
    // Merge with append: a run of equal keys replaces the first and appends the rest.
    GM_PARAM_list_append(&src, "C", "333");
    ULVLIST_copy(&list_, &copy);
    GM_PARAM_list_append(&copy, "C", "old");
    GM_PARAM_list_merge_append(&copy, &src, 1);
    EXPECT_EQ(entries(copy), (Pairs{{"A", "1"}, {"B", "new"}, {"C", "3"}, {"C", "33"}, {"C", "333"}}));
    ULVLIST_clear(&copy);
    ULVLIST_copy(&list_, &copy);
    GM_PARAM_list_merge_append(&copy, &src, 0);
    EXPECT_EQ(entries(copy), (Pairs{{"A", "1"}, {"B", "2"}, {"B", "new"}, {"C", "3"}, {"C", "33"}, {"C", "333"}}));
    ULVLIST_clear(&copy);

    const char* drop[] = {"A", "C", nullptr};
    ULVLIST_handle_typ filtered{};
    GM_PARAM_list_append(&filtered, "Z", "0");
    EXPECT_EQ(GM_PARAM_list_filter(&src, &filtered, drop), 1);
    EXPECT_EQ(entries(filtered), (Pairs{{"Z", "0"}, {"B", "new"}}));
    ULVLIST_clear(&filtered);
    ULVLIST_clear(&src);

    EXPECT_EQ(GM_PARAM_list_clear(&list_), 1);
    EXPECT_EQ(GM_PARAM_list_clear(&list_), 6);
    EXPECT_EQ(GM_PARAM_list_print(nullptr), 2);
}

class ParamFiles : public ParamList {
protected:
    // Entries a save writes in each of its forms: a short one, a long key, a value longer than a
    // save keeps, an empty value.
    void append_writer_entries() {
    GM_PARAM_list_append(&list_, "DBGLVL", "3");
    GM_PARAM_list_append(&list_, repeat('L', 40).c_str(), "long key");
    GM_PARAM_list_append(&list_, "BIG", repeat('v', 3000).c_str());
    GM_PARAM_list_append(&list_, "EMPTY", "");
    }
    testsupport::AgentDir dir_;
};

TEST_F(ParamFiles, ReaderTakesCrlfCommentsSectionsAndWarnsOfLongKeys) {
    dir_.write("DATA/T.dat", "# head\r\nA 1\r\n  b  two words  \r\n\r\n[SECTION]\r\n" + repeat('K', 64) +
                                 " x\r\nDBGLVL=3\r\n");
    EXPECT_EQ(GM_PARAM_load_file(&list_, "DATA\\T.dat"), 1);
    EXPECT_EQ(entries(list_), (Pairs{{"A", "1"}, {"B", "two words"}, {"DBGLVL", "3"}}));
}

// Of the carriage returns that end a line only the one just before the line end is dropped, as
// a text stream drops it; the others stay in the key or the value.
TEST_F(ParamFiles, ReaderDropsOnlyTheCarriageReturnBeforeALineEnd) {
    dir_.write("DATA/T.dat", "A\r\r\nB x\r\ry\r\r\r\nC " + repeat('\r', 300) + "z\r\nD\r");
    EXPECT_EQ(GM_PARAM_load_file(&list_, "DATA\\T.dat"), 1);
    EXPECT_EQ(entries(list_), (Pairs{{"A\r", ""}, {"B", "x\r\ry\r\r"}, {"C", repeat('\r', 300) + "z"}, {"D\r", ""}}));
}

// A file outside DATA cannot be a table of the registry and is read without a stream: its
// entries are those the stream reading of a table gives for the same bytes.
TEST_F(ParamFiles, AFileOutsideDataReadsAsATableDoes) {
    const std::string contents[] = {
        "A 1\r\nB two words\r\n",
        "A 1\r\r\nB 2\rC 3\r",
        "A 1\nB 2",
        std::string("A 1\nB x\0y\nC 3\n", 15),
        "A 1\n" + repeat('L', 3000) + " tail\nB 2\n",
        "LONG " + repeat('v', 4200) + "\r\nB 2\r\n",
        "",
    };
    for (const std::string& content : contents) {
        SCOPED_TRACE(content.substr(0, 40));
        dir_.write("DATA/T.dat", content);
        dir_.write("PROCID/T.DAT", content);
        ASSERT_EQ(GM_PARAM_load_file(&list_, "DATA\\T.dat"), 1);
        const Pairs table = entries(list_);
        ULVLIST_clear(&list_);
        ASSERT_EQ(GM_PARAM_load_file(&list_, "PROCID\\T.DAT"), 1);
        EXPECT_EQ(entries(list_), table);
        ULVLIST_clear(&list_);
    }
    EXPECT_EQ(GM_PARAM_load_file(&list_, "PROCID\\NOPE.DAT"), 2);
}

// A file outside DATA is read in pieces until one comes short: one that ends where a piece ends
// is still read to its end. Its hundreds of entries, read again after each clear, take the nodes
// the thread kept of the reading before and new ones beyond them: each reading holds exactly the
// file's entries.
TEST_F(ParamFiles, FilesOfAnySizeAreReadWhole) {
    for (std::size_t size : {8191u, 8192u, 8193u, 12345u, 16384u, 16385u}) {
        SCOPED_TRACE(size);
        // Lines of 16 bytes, then the rest of the size as a last key without a line end.
        std::string content;
        Pairs expected;
        for (int i = 0; content.size() + 16 <= size; ++i) {
            char line[32];
            ASSERT_EQ(std::snprintf(line, sizeof line, "K%05d V%07d\n", i, i), 16);
            content += line;
            expected.emplace_back(std::string(line, 6), std::string(line + 7, 8));
        }
        if (content.size() < size) {
            expected.emplace_back(repeat('Z', size - content.size()), "");
            content += expected.back().first;
        }
        ASSERT_EQ(content.size(), size);
        dir_.write("PROCID/B.DAT", content);
        for (int round = 0; round < 3; ++round) {
            ASSERT_EQ(GM_PARAM_load_file(&list_, "PROCID\\B.DAT"), 1);
            EXPECT_EQ(entries(list_), expected) << round;
            GM_PARAM_list_clear(&list_);
        }
    }
}

TEST_F(ParamFiles, MissingFileLeavesTheListAlone) {
    GM_PARAM_list_append(&list_, "KEEP", "1");
    EXPECT_EQ(GM_PARAM_load_file(&list_, "DATA\\NOPE.dat"), 2);
    EXPECT_EQ(entries(list_), (Pairs{{"KEEP", "1"}}));
    EXPECT_EQ(GM_PARAM_subtable_load_file(&subtables_, "DATA\\NOPE.dat"), 2);
}

TEST_F(ParamFiles, OverLongLinesLoseOnlyTheirRest) {
    // Each long line ends in text that would read as an entry of its own if the rest of the line
    // were taken as a further line.
    for (std::size_t length : {2112u, 2113u, 2119u, 2120u, 2121u, 2400u, 5000u}) {
        std::string line = "LONG " + repeat('x', length - 5 - 6) + "EVIL 1";
        ASSERT_EQ(line.size(), length);
        dir_.write("DATA/L.dat", "A 1\n" + line + "\nB 2\n");
        ASSERT_EQ(GM_PARAM_load_file(&list_, "DATA\\L.dat"), 1);
        Pairs got = entries(list_);
        ASSERT_EQ(got.size(), 3u) << length;
        EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"A", "1"}));
        EXPECT_EQ(got[1].first, "LONG");
        std::string value = line.substr(5, std::min<std::size_t>(length, 2112) - 5);
        while (value.back() == ' ') value.pop_back();
        EXPECT_EQ(got[1].second, value) << length;
        EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"B", "2"})) << length;
        ULVLIST_clear(&list_);
        ASSERT_EQ(GM_PARAM_subtable_load_file(&subtables_, "DATA\\L.dat"), 1);
        EXPECT_TRUE(sections(subtables_).empty());
        GM_PARAM_subtable_list_clear(&subtables_);
    }
}

// A file's lines, parsed where the reader holds them, give the entries the line parser gives for
// each line alone: into new nodes, into the nodes of an earlier reading (shorter and longer
// entries), and into nodes a cleared list left to the thread.
TEST_F(ParamFiles, FileLinesGiveWhatTheLineParserGives) {
    const std::string lines[] = {
        "A 1",
        "  b \t two words  ",
        "k=v",
        "K\tv",
        repeat('K', 63) + " at the key's limit",
        "V " + repeat('v', 2200),
        "E",
        "# comment",
        "[SECTION]",
        "=1",
        "LAST " + repeat('w', 300),
    };
    Pairs expected;
    std::string text;
    for (const std::string& line : lines) {
        ULVLIST_handle_typ one{};
        GM_param_parse_str(&one, (line + "\n").c_str());
        const Pairs got = entries(one);
        expected.insert(expected.end(), got.begin(), got.end());
        ULVLIST_clear(&one);
        text += line + "\n";
    }
    dir_.write("DATA/T.dat", text);
    ASSERT_EQ(GM_PARAM_load_file(&list_, "DATA\\T.dat"), 1);
    EXPECT_EQ(entries(list_), expected);
    for (const char* earlier : {"A 1\n", "A 1\nB 2\nC 3\nD 4\nE 5\nF 6\nG 7\nH 8\nI 9\nJ 10\nK 11\n"}) {
        dir_.write("DATA/E.dat", earlier);
        ULVLIST_handle_typ again{};
        ASSERT_EQ(GM_PARAM_load_file(&again, "DATA\\E.dat"), 1);
        ASSERT_EQ(GM_PARAM_reload_file(&again, "DATA\\T.dat", 0), 1);
        EXPECT_EQ(entries(again), expected) << earlier;
        ULVLIST_clear(&again);
    }
    ULVLIST_handle_typ kept{};
    ASSERT_EQ(GM_PARAM_load_file(&kept, "DATA\\E.dat"), 1);
    GM_PARAM_list_clear(&kept);
    ULVLIST_handle_typ fresh{};
    ASSERT_EQ(GM_PARAM_load_file(&fresh, "DATA\\T.dat"), 1);
    EXPECT_EQ(entries(fresh), expected);
    GM_PARAM_list_clear(&fresh);
}

// A table read whole from its file traces each line it hands out, and the end, as the file
// layer's line reader traces them: the same level-5 lines, the lines of the password table hidden.
TEST_F(ParamFiles, TablesReadWholeTraceEachLineAsTheLineReaderDoes) {
    const std::string text = "A 1\n\n  %s %d\n[SECTION]\nUSER1 s3cret\nlast";
    int readings = 0;   // each reading traces into a log of its own
    const auto fgets_lines = [&](const char* path) {
        const std::string log = "fgets" + std::to_string(++readings) + ".log";
        OS_DIAG_open(("PROCLOG\\" + log).c_str(), "t");
        OS_DIAG_set_debug_level(5);
        fd_reg* r = nullptr;
        EXPECT_EQ(OS_FILE_fopen(path, &r, OS_FILE_READ), 1);
        char buf[GM_PARAM_LINE_MAX + 9];
        while (r != nullptr && OS_FILE_fgets(buf, sizeof buf, r) == 1) {
        }
        OS_FILE_fclose(r);
        OS_DIAG_set_debug_level(0);
        OS_DIAG_close();
        return dir_.read("PROCLOG/" + log);
    };
    const auto only_reads = [](const std::string& log) {
        std::string kept;
        for (std::size_t at = 0, next; at < log.size(); at = next) {
            next = log.find('\n', at);
            next = next == std::string::npos ? log.size() : next + 1;
            // From the trace name on: the stamps before it differ from one reading to the next.
            const std::size_t from = log.find("t:OS_FILE_fgets:", at);
            if (from < next) kept.append(log, from, next - from);
        }
        return kept;
    };
    for (const char* table : {"T", "PASSWRDS"}) {
        SCOPED_TRACE(table);
        const std::string rel = std::string("DATA/") + table + ".dat";
        const std::string path = std::string("DATA\\") + table + ".dat";
        dir_.write(rel, text);
        const std::string expected = only_reads(fgets_lines(path.c_str()));
        ASSERT_NE(expected.find("t:OS_FILE_fgets: Exit. rc=2."), std::string::npos) << expected;
        for (bool sectioned : {false, true}) {
            const std::string log = "load" + std::to_string(++readings) + ".log";
            OS_DIAG_open(("PROCLOG\\" + log).c_str(), "t");
            OS_DIAG_set_debug_level(5);
            EXPECT_EQ(sectioned ? GM_PARAM_subtable_load_file(&subtables_, path.c_str())
                                : GM_PARAM_load_file(&list_, path.c_str()),
                      1);
            OS_DIAG_set_debug_level(0);
            OS_DIAG_close();
            GM_PARAM_subtable_list_clear(&subtables_);
            ULVLIST_clear(&list_);
            const std::string got = only_reads(dir_.read("PROCLOG/" + log));
            EXPECT_EQ(got, expected) << sectioned;
            EXPECT_EQ(got.find("s3cret") == std::string::npos, std::string(table) == "PASSWRDS") << got;
        }
    }
}

TEST_F(ParamFiles, OptionOneReaderStopsAtTheFirstSection) {
    dir_.write("DATA/O.dat", "a 1\n[S]\nB 2\n");
    EXPECT_EQ(GM_PARAM_load_file_option1(&list_, "DATA\\O.dat", 0), 1);
    EXPECT_EQ(entries(list_), (Pairs{{"a", "1"}}));
}

// Read again into the list of an earlier reading, a file gives what a fresh reading gives: no
// entry of the earlier reading is left over, none is lost, and the list's links and count agree.
TEST_F(ParamFiles, ReadingAgainIntoAnEarlierReadingGivesWhatAFreshReadingGives) {
    const std::string long_value = repeat('v', 900);
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"same keys, new values", "A 1\nB 2\nC 3\n", "A 10\nB 20\nC 30\n"},
        {"fewer entries", "A 1\nB 2\nC 3\n", "A 1\n"},
        {"more entries", "A 1\n", "A 1\nB 2\nC 3\n"},
        {"values that grow and shrink", "A 1\nB " + long_value + "\n", "A " + long_value + "\nB 2\n"},
        {"empty file", "A 1\nB 2\n", ""},
        {"into an empty reading", "", "A 1\n"},
        {"stops at a section", "A 1\nB 2\nC 3\n", "a 1\n[S]\nB 2\n"},
        {"text-mode ends of line", "A 1\n", "A 1\r\nB two words  \r\nC x\ry\r\r\n# c\r\n\r\nD last\r"},
        {"over-long lines", "A 1\n",
         "LONG " + repeat('x', 2114) + "\nB 2\nL2 " + repeat('y', 2117) + "\nC 3\nL3 " + repeat('z', 2400) +
             "\nD 4\nL4 " + repeat('w', 2117 + 255) + "\nE 5\nL5 " + repeat('v', 2116) + "\r\nF 6"},
        {"a key too long", "A 1\n", repeat('K', 64) + " x\nA 1\n"},
        {"a NUL ends the reading", "A 1\nB 2\n", std::string("A 1\nB 2\0 3\n\0C 3\nD 4\n", 20)},
    };
    for (const Case& c : cases) {
        dir_.write("DATA/R.dat", c.after);
        ULVLIST_handle_typ fresh{};
        ASSERT_EQ(GM_PARAM_load_file_option1(&fresh, "DATA\\R.dat", 0), 1);
        dir_.write("DATA/R.dat", c.before);
        ASSERT_EQ(GM_PARAM_load_file_option1(&list_, "DATA\\R.dat", 0), 1);
        dir_.write("DATA/R.dat", c.after);
        EXPECT_EQ(GM_PARAM_reload_file_option1(&list_, "DATA\\R.dat", 0), 1) << c.name;
        EXPECT_EQ(entries(list_), entries(fresh)) << c.name;
        EXPECT_EQ(list_.count, ULVLIST_count(&list_)) << c.name;
        EXPECT_EQ(list_.count, fresh.count) << c.name;
        EXPECT_EQ(list_.current, nullptr) << c.name;
        const ULVLIST_node* before = nullptr;
        for (const ULVLIST_node* n = list_.head; n != nullptr; before = n, n = n->next)
            EXPECT_EQ(n->prev, before) << c.name;
        // A size from a stat of the file, also one the file has since outgrown or shrunk below.
        for (std::size_t size : {c.after.size(), c.after.size() / 2 + 1, c.after.size() + 7}) {
            EXPECT_EQ(GM_PARAM_reload_file_option1(&list_, "DATA\\R.dat", 0, size), 1) << c.name << " " << size;
            EXPECT_EQ(entries(list_), entries(fresh)) << c.name << " " << size;
            EXPECT_EQ(list_.count, ULVLIST_count(&list_)) << c.name << " " << size;
        }
        ULVLIST_clear(&fresh);
        ULVLIST_clear(&list_);
    }
    // A file that cannot be opened leaves the earlier reading as it was.
    dir_.write("DATA/R.dat", "KEEP 1\n");
    ASSERT_EQ(GM_PARAM_load_file_option1(&list_, "DATA\\R.dat", 0), 1);
    EXPECT_EQ(GM_PARAM_reload_file_option1(&list_, "DATA\\NOPE.dat", 0), 2);
    EXPECT_EQ(GM_PARAM_reload_file_option1(&list_, "DATA\\NOPE.dat", 0, 7), 2);
    EXPECT_EQ(entries(list_), (Pairs{{"KEEP", "1"}}));
}

// The plain reader that reads a file whole (or is given its bytes) into the nodes of an earlier
// reading gives what the stream reader gives, and so does a table's reading of a file found on
// disk: sections skipped (not an end), keys upper-cased, text-mode line ends.
TEST_F(ParamFiles, PlainReadingAgainGivesWhatTheStreamReaderGives) {
    struct Case {
        const char* name;
        std::string before;
        std::string after;
    } cases[] = {
        {"fewer entries", "A 1\nB 2\nC 3\n", "a 1\n"},
        {"more entries", "A 1\n", "A 1\nb 2\nC 3\n"},
        {"into an empty list", "", "A 1\n"},
        {"empty file", "A 1\nB 2\n", ""},
        {"sections are skipped", "A 1\n", "a 1\n[S]\nB 2\nX[1] 3\n"},
        {"text-mode ends of line", "A 1\n", "A 1\r\nB two words  \r\nC x\ry\r\r\n# c\r\n\r\nD last\r"},
        {"text-mode ends of line next to each other", "A 1\n", "\r\nA 1\r\n\r\n\r\r\nB x\r\r\r\nC\r\n\r\nD \r\r\n"},
        {"over-long lines", "A 1\n", "LONG " + repeat('x', 2114) + "\nB 2\nL4 " + repeat('w', 2117 + 255) + "\nE 5"},
        {"a key too long", "A 1\n", repeat('K', 64) + " x\nA 1\n"},
    };
    for (const Case& c : cases) {
        dir_.write("DATA/R.dat", c.after);
        ULVLIST_handle_typ fresh{};
        ASSERT_EQ(GM_PARAM_load_file(&fresh, "DATA\\R.dat"), 1);
        dir_.write("DATA/R.dat", c.before);
        if (!c.before.empty()) {
            ASSERT_EQ(GM_PARAM_load_file(&list_, "DATA\\R.dat"), 1);
        }
        dir_.write("DATA/R.dat", c.after);
        EXPECT_EQ(GM_PARAM_reload_file(&list_, "DATA\\R.dat"), 1) << c.name;
        EXPECT_EQ(entries(list_), entries(fresh)) << c.name;
        EXPECT_EQ(list_.count, ULVLIST_count(&list_)) << c.name;
        // A size from a stat of the file, also one the file has since outgrown or shrunk below.
        // A table's load of a file it has just found on disk reads it so too (0: size not known).
        for (std::size_t size : {c.after.size(), c.after.size() / 2 + 1, c.after.size() + 7}) {
            EXPECT_EQ(GM_PARAM_reload_file(&list_, "DATA\\R.dat", size), 1) << c.name << " " << size;
            EXPECT_EQ(entries(list_), entries(fresh)) << c.name << " " << size;
        }
        for (std::size_t size : {std::size_t{0}, c.after.size(), c.after.size() / 2 + 1, c.after.size() + 7}) {
            EXPECT_EQ(gm_param::load_file_again(&list_, "DATA\\R.dat", false, true, size), 1) << c.name << " " << size;
            EXPECT_EQ(entries(list_), entries(fresh)) << c.name << " on disk " << size;
            EXPECT_EQ(list_.count, ULVLIST_count(&list_)) << c.name << " on disk " << size;
        }
        // The file's bytes as a caller read them.
        std::string text = c.after;
        EXPECT_EQ(GM_PARAM_reload_text(&list_, &text, "DATA\\R.dat"), 1) << c.name;
        EXPECT_EQ(entries(list_), entries(fresh)) << c.name;
        EXPECT_EQ(list_.count, ULVLIST_count(&list_)) << c.name;
        ULVLIST_clear(&fresh);
        ULVLIST_clear(&list_);
    }
    dir_.write("DATA/R.dat", "KEEP 1\n");
    ASSERT_EQ(GM_PARAM_load_file(&list_, "DATA\\R.dat"), 1);
    EXPECT_EQ(GM_PARAM_reload_file(&list_, "DATA\\NOPE.dat"), 2);
    EXPECT_EQ(gm_param::load_file_again(&list_, "DATA\\NOPE.dat", false, true, 7), 2);
    EXPECT_EQ(entries(list_), (Pairs{{"KEEP", "1"}}));
}

TEST_F(ParamFiles, SectionedReader) {
    // A header word of 64 characters or more is a key too long: the line is dropped.
    dir_.write("DATA/S.dat", "X 0\n[s1]\nA 1\n  key   spaced value  \n# c\n[S2]\n[a[b]c] ignored\n[" +
                                 repeat('n', 61) + "]\nk v\n[" + repeat('m', 70) + "]\nl w\n");
    ASSERT_EQ(GM_PARAM_subtable_load_file(&subtables_, "DATA\\S.dat"), 1);
    EXPECT_EQ(sections(subtables_), (Sections{{"S1", {{"A", "1"}, {"key", "spaced value"}}},
                                              {"S2", {}},
                                              {"A[B]C", {}},
                                              {repeat('N', 61), {{"k", "v"}, {"l", "w"}}}}));
    GM_PARAM_subtable_list_clear(&subtables_);
    ASSERT_EQ(GM_PARAM_subtable_load_file_option1(&subtables_, "DATA\\S.dat", 0), 1);
    EXPECT_EQ(sections(subtables_)[0].first, "s1");
}

// Read a section at a time, the file gives the same sections as the whole-file reader; a section
// refused ends the walk with a failure.
TEST_F(ParamFiles, SectionWalkSeesWhatTheReaderLoads) {
    dir_.write("DATA/S.dat", "X 0\n[s1]\nA 1\n  key   spaced value  \n# c\n[S2]\n[s3]\nk v\n");
    struct Seen {
        Sections all;
        std::size_t refuse_at = 99;
    };
    const auto take = [](GM_PARAM_subtable* section, void* context) {
        auto* seen = static_cast<Seen*>(context);
        seen->all.emplace_back(section->name, entries(section->entries));
        return seen->all.size() == seen->refuse_at ? 2 : 1;
    };
    Seen seen;
    ASSERT_EQ(GM_PARAM_subtable_each_in_file("DATA\\S.dat", take, &seen), 1);
    ASSERT_EQ(GM_PARAM_subtable_load_file(&subtables_, "DATA\\S.dat"), 1);
    EXPECT_EQ(seen.all, sections(subtables_));
    Seen refused;
    refused.refuse_at = 2;
    EXPECT_EQ(GM_PARAM_subtable_each_in_file("DATA\\S.dat", take, &refused), 2);
    EXPECT_EQ(refused.all.size(), 2u);
    EXPECT_EQ(GM_PARAM_subtable_each_in_file("DATA\\NOPE.dat", take, &refused), 2);
    EXPECT_EQ(refused.all.size(), 2u);
}

// The walk takes its lines as the file's text stream gives them: a carriage return before the
// newline dropped, a line beyond the parser's length is cut and its rest skipped, a last line needs no newline;
// sections of many, one and no entries follow each other with values of every length.
TEST_F(ParamFiles, SectionWalkTakesLinesAsTheStreamGivesThem) {
    const std::string longest(3000, 'x');
    dir_.write("DATA/S.dat", "[a]\r\nK v\r\n[b]\nA 1\nB " + repeat('b', 900) + "\nC 3\nD 4\nE " + repeat('e', 40) +
                                 "\n[c]\nL " + longest + "\nAFTER 1\n[d]\n[e]\nlast 2");
    const auto take = [](GM_PARAM_subtable* section, void* context) {
        static_cast<Sections*>(context)->emplace_back(section->name, entries(section->entries));
        return 1;
    };
    Sections seen;
    ASSERT_EQ(GM_PARAM_subtable_each_in_file("DATA\\S.dat", take, &seen), 1);
    EXPECT_EQ(seen, (Sections{{"A", {{"K", "v"}}},
                              {"B", {{"A", "1"}, {"B", repeat('b', 900)}, {"C", "3"}, {"D", "4"}, {"E", repeat('e', 40)}}},
                              {"C", {{"L", std::string(GM_PARAM_LINE_MAX - 2, 'x')}, {"AFTER", "1"}}},
                              {"D", {}},
                              {"E", {{"last", "2"}}}}));
}

// A sectioned table on disk is read as its stream hands its lines out: whatever the file's line
// ends, stray '\r's and NULs, its sections are those of a file holding the stream's lines.
TEST_F(ParamFiles, ASectionedTableOnDiskTakesTheLinesItsStreamGives) {
    const std::string cases[] = {
        std::string("[a]\r\nK v\r\n[b]\nA 1\r\r\nB x\ry\n\r\n[c]\nlast 2"),
        std::string("[a]\nK v\0w\nL 1\n[b]\nM 2\n", 22),
        std::string("[a]\nK v\n\0[b]\nM 2\n", 17),
        std::string("[a]\n\n  \n# note\n\tK\t v \n[b"),
        std::string("\r\n\r\n[ x ]\r\nK 1"),
    };
    for (const std::string& text : cases) {
        SCOPED_TRACE(::testing::PrintToString(text));
        dir_.write("DATA/S.dat", text);
        fd_reg* r = nullptr;
        ASSERT_EQ(OS_FILE_fopen("DATA\\S.dat", &r, OS_FILE_READ), 1);
        std::string lines;
        char buf[GM_PARAM_LINE_MAX + 9];
        // Each line ends in "\r\n", of which the text stream drops the '\r' again: a line that
        // ends in a '\r' of its own keeps it.
        while (OS_FILE_fgets(buf, sizeof buf, r) == 1) lines += std::string(buf) + "\r\n";
        OS_FILE_fclose(r);
        dir_.write("DATA/R.dat", lines);
        ULVLIST_handle_typ read{};
        ASSERT_EQ(GM_PARAM_subtable_load_file(&read, "DATA\\S.dat"), 1);
        ULVLIST_handle_typ expected{};
        ASSERT_EQ(GM_PARAM_subtable_load_file(&expected, "DATA\\R.dat"), 1);
        EXPECT_EQ(sections(read), sections(expected));
        GM_PARAM_subtable_list_clear(&read);
        GM_PARAM_subtable_list_clear(&expected);
    }
}

// A sectioned table read after lists were cleared takes the nodes they left to the thread: its
// sections are those a reading with none kept gives, entries longer than a kept node's block
// included, and reading and clearing it again and again keeps as many blocks as once.
TEST_F(ParamFiles, ASectionedTableReadIntoKeptNodesGivesWhatAFreshReadingGives) {
    struct Case {
        const char* name;
        std::string cleared;   // a plain table read and cleared first: the kept nodes
        std::string text;      // the sectioned table read next
    } cases[] = {
        {"as many kept as read", "A 1\nB 2\nC 3\n", "[s]\nK 10\nL 20\n[t]\nM 30\n"},
        {"fewer kept than read", "A 1\n", "[s]\nK 10\nL 20\n[t]\nM 30\nN 40\n"},
        {"more kept than read", "A 1\nB 2\nC 3\nD 4\n", "[s]\nK 1\n"},
        {"blocks that must grow", "A 1\nB 2\n", "[s]\nK " + repeat('k', 400) + "\nL " + repeat('l', 300) + "\n"},
        {"entries before any section", "A 1\nB 2\n", "X 1\n[s]\nK 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        dir_.write("DATA/S.dat", c.text);
        ULVLIST_handle_typ fresh{};
        ASSERT_EQ(GM_PARAM_subtable_load_file(&fresh, "DATA\\S.dat"), 1);
        const Sections expected = sections(fresh);
        ASSERT_EQ(GM_PARAM_subtable_list_clear(&fresh), 1);
        // What earlier cases and tests kept is taken first, by a plain list that is not cleared
        // and holds more entries than the thread keeps nodes.
        std::string big;
        for (int i = 0; i < 1100; ++i) big += "Z" + std::to_string(i) + " z\n";
        dir_.write("DATA/BIG.dat", big);
        ULVLIST_handle_typ taker{};
        ASSERT_EQ(GM_PARAM_load_file(&taker, "DATA\\BIG.dat"), 1);
        const std::size_t none = gm_param::kept_node_blocks();   // at most the record of them
        ASSERT_LE(none, 1u);
        dir_.write("DATA/P.dat", c.cleared);
        ULVLIST_handle_typ plain{};
        ASSERT_EQ(GM_PARAM_load_file(&plain, "DATA\\P.dat"), 1);
        ASSERT_EQ(GM_PARAM_list_clear(&plain), 1);
        const std::size_t kept = gm_param::kept_node_blocks();
        ASSERT_GT(kept, none);
        ULVLIST_handle_typ read{};
        ASSERT_EQ(GM_PARAM_subtable_load_file(&read, "DATA\\S.dat"), 1);
        EXPECT_EQ(sections(read), expected);
        EXPECT_LT(gm_param::kept_node_blocks(), kept);   // the kept nodes were taken
        ASSERT_EQ(GM_PARAM_subtable_list_clear(&read), 1);
        const std::size_t after_one = gm_param::kept_node_blocks();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(GM_PARAM_subtable_load_file(&read, "DATA\\S.dat"), 1);
            EXPECT_EQ(sections(read), expected) << i;
            ASSERT_EQ(GM_PARAM_subtable_list_clear(&read), 1);
            EXPECT_EQ(gm_param::kept_node_blocks(), after_one) << i;
        }
        ULVLIST_clear(&taker);
    }
}

// A sectioned table's load of a file it found on disk takes the sections the file's stream gives:
// text-mode line ends, lines cut at the parser's length, a file longer than one read, none.
TEST_F(ParamFiles, ASectionedTableFoundOnDiskReadsWhatTheStreamGives) {
    std::string many;
    for (int i = 0; i < 40; ++i) {
        many += "[s" + std::to_string(i) + "]\r\nK " + repeat('v', 700) + "\nL " + std::to_string(i) + "\n";
    }
    const std::string cases[] = {
        "[a]\r\nK v\r\n[b]\nA 1\r\r\nB x\ry\n\r\n[c]\nL " + std::string(3000, 'x') + "\nAFTER 1\n[d]\n[e]\nlast 2\r",
        many,
        "",
        "no section\nA 1\n",
    };
    for (const std::string& text : cases) {
        dir_.write("DATA/S.dat", text);
        ULVLIST_handle_typ streamed{};
        ASSERT_EQ(GM_PARAM_subtable_load_file(&streamed, "DATA\\S.dat"), 1);
        GM_PARAM_subtable_clear();
        ASSERT_EQ(GM_PARAM_subtable_load("S", GM_PARAM_LOAD_FORCE), 1) << text.size();
        ASSERT_EQ(GM_PARAM_subtable_lock(), 1);
        GM_PARAM_table* record = nullptr;
        ASSERT_EQ(GM_PARAM_subtable_table_find(&record, "S"), 1);
        EXPECT_EQ(sections(record->entries), sections(streamed)) << text.size();
        ASSERT_EQ(GM_PARAM_subtable_unlock(), 1);
        GM_PARAM_subtable_list_clear(&streamed);
    }
    GM_PARAM_subtable_clear();
}

TEST_F(ParamFiles, WritersAgainstGoldenFiles) {
    append_writer_entries();
    ASSERT_EQ(GM_PARAM_list_save(&list_, "DATA\\W.dat"), 1);
    EXPECT_EQ(dir_.read("DATA/W.dat"), "DBGLVL" + repeat(' ', 29) + " 3\n" + repeat('L', 40) + " long key\n" + "BIG" +
                                           repeat(' ', 32) + " " + repeat('v', 2048) + "\n" + "EMPTY" +
                                           repeat(' ', 30) + " \n");

    GM_PARAM_subtable_list_set(&subtables_, "S1", "a", "1");
    GM_PARAM_subtable_list_set(&subtables_, "S1", "B", repeat('w', 2100).c_str());
    GM_PARAM_subtable_list_set(&subtables_, "S2", "c", "3");
    ASSERT_EQ(GM_PARAM_subtable_list_save(&subtables_, "DATA\\W2.dat"), 1);
    EXPECT_EQ(dir_.read("DATA/W2.dat"), "[S1]\na" + repeat(' ', 63) + "  1\nB" + repeat(' ', 63) + "  " +
                                            repeat('w', 2048) + "\n[S2]\nc" + repeat(' ', 63) + "  3\n");
    ASSERT_EQ(GM_PARAM_subtable_list_save_option(&subtables_, "DATA\\W3.dat", " = "), 1);
    EXPECT_EQ(dir_.read("DATA/W3.dat"), "[S1]\na = 1\nB = " + repeat('w', 2100) + "\n\n[S2]\nc = 3\n");
    // What was written reads back.
    ULVLIST_handle_typ back{};
    ASSERT_EQ(GM_PARAM_subtable_load_file(&back, "DATA\\W2.dat"), 1);
    // A line of the sectioned form can be longer than a reader takes (64 + 2 + 2048): the value
    // reads back cut at the line limit of 2112.
    EXPECT_EQ(sections(back), (Sections{{"S1", {{"a", "1"}, {"B", repeat('w', 2046)}}}, {"S2", {{"c", "3"}}}}));
    GM_PARAM_subtable_list_clear(&back);
    EXPECT_EQ(GM_PARAM_list_save(&list_, "NOSUCHDIR\\W.dat"), 2);
}

// A sectioned table whose text the disk does not take whole is not saved: the caller hears of
// it (an audit log whose change could not be written is then not deleted).
TEST_F(ParamFiles, ASectionedSaveTheDiskRefusesFails) {
    GM_PARAM_subtable_list_set(&subtables_, "S1", "a", repeat('x', 200).c_str());
    struct rlimit was {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &was), 0);
    const auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = was;
    small.rlim_cur = 64;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    const int rc = GM_PARAM_subtable_list_save(&subtables_, "DATA\\W2.dat");
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &was), 0);
    std::signal(SIGXFSZ, old_handler);
    EXPECT_EQ(rc, 2);
    ASSERT_EQ(GM_PARAM_subtable_list_save(&subtables_, "DATA\\W2.dat"), 1);
    EXPECT_EQ(dir_.read("DATA/W2.dat"), "[S1]\na" + repeat(' ', 63) + "  " + repeat('x', 200) + "\n");
}

// A list saved outside DATA (where no table can be registry-backed) gives what a table file's
// save gives: the same bytes (a job file of the account alone), a longer text that was there
// cut, the file already there under another letter case written, an empty file for an empty
// list, and a failure that makes nothing when its folder is missing.
TEST_F(ParamFiles, ASaveOutsideDataWritesWhatATableSaveWrites) {
    append_writer_entries();
    ASSERT_EQ(GM_PARAM_list_save(&list_, "DATA\\W.dat"), 1);
    const std::string table = dir_.read("DATA/W.dat");
    ASSERT_FALSE(table.empty());
    const auto mode_of = [&](const char* rel) {
        struct stat st {};
        EXPECT_EQ(::stat((dir_.path() + "/" + rel).c_str(), &st), 0) << rel;
        return st.st_mode;
    };
    ASSERT_EQ(GM_PARAM_list_save(&list_, "BACKUP\\new.dsect"), 1);
    EXPECT_EQ(dir_.read("BACKUP/new.dsect"), table);
    // The text is the table's; the bits are the account's alone, for a job file holds the job's
    // variables.
    EXPECT_EQ(mode_of("BACKUP/new.dsect") & 07777, 0600u);
    dir_.write("STATUS/job.dsect", repeat('x', 10000));
    ASSERT_EQ(GM_PARAM_list_save(&list_, "STATUS\\job.dsect"), 1);
    EXPECT_EQ(dir_.read("STATUS/job.dsect"), table);
    dir_.write("STATUS/Other.Case", "old");
    ASSERT_EQ(GM_PARAM_list_save(&list_, "STATUS\\OTHER.CASE"), 1);
    EXPECT_EQ(dir_.read("STATUS/Other.Case"), table);
    EXPECT_FALSE(dir_.exists("STATUS/OTHER.CASE"));
    ULVLIST_handle_typ none{};
    ASSERT_EQ(GM_PARAM_list_save(&none, "TEMP\\empty"), 1);
    EXPECT_TRUE(dir_.exists("TEMP/empty"));
    EXPECT_EQ(dir_.read("TEMP/empty"), "");
    EXPECT_EQ(GM_PARAM_list_save(&list_, "NOSUCHDIR\\W"), 2);
    EXPECT_FALSE(dir_.exists("NOSUCHDIR"));
}

// Saves sharing one kept text write what GM_PARAM_list_save writes at each step: the text made
// for one save serves the next only while the list holds the same entries in the same order; a
// changed value, an entry added or removed, or two entries swapped are written as they are now.
// A save into DATA goes through the table save whatever is kept.
TEST_F(ParamFiles, SavesSharingAKeptTextWriteTheListAsItIsAtEachSave) {
    append_writer_entries();
    GM_PARAM_list_text kept;
    ASSERT_EQ(GM_PARAM_list_save_kept(&list_, "STATUS\\job.dsect", &kept), 1);
    ASSERT_EQ(GM_PARAM_list_save(&list_, "TEMP\\plain"), 1);
    EXPECT_EQ(dir_.read("STATUS/job.dsect"), dir_.read("TEMP/plain"));
    const struct {
        const char* what;
        std::function<void(ULVLIST_handle_typ*)> change;
    } steps[] = {
        {"unchanged", [](ULVLIST_handle_typ*) {}},
        {"a value of the same length", [](ULVLIST_handle_typ* l) { GM_PARAM_list_set(l, "DBGLVL", "4"); }},
        {"an entry added", [](ULVLIST_handle_typ* l) { GM_PARAM_list_append(l, "ADDED", "x"); }},
        {"an entry removed", [](ULVLIST_handle_typ* l) { GM_PARAM_list_delete(l, "ADDED"); }},
        {"two entries swapped",
         [](ULVLIST_handle_typ* l) {
             GM_PARAM_list_delete(l, "DBGLVL");
             GM_PARAM_list_append(l, "DBGLVL", "4");
         }},
    };
    for (const auto& step : steps) {
        step.change(&list_);
        ASSERT_EQ(GM_PARAM_list_save_kept(&list_, "BACKUP\\job.dsect", &kept), 1) << step.what;
        ASSERT_EQ(GM_PARAM_list_save(&list_, "TEMP\\plain"), 1) << step.what;
        EXPECT_EQ(dir_.read("BACKUP/job.dsect"), dir_.read("TEMP/plain")) << step.what;
    }
    dir_.write("STATUS/job.dsect", repeat('x', 10000));
    ASSERT_EQ(GM_PARAM_list_save_kept(&list_, "STATUS\\job.dsect", &kept), 1);
    EXPECT_EQ(dir_.read("STATUS/job.dsect"), dir_.read("TEMP/plain"));
    ASSERT_EQ(GM_PARAM_list_save_kept(&list_, "DATA\\W.dat", &kept), 1);
    EXPECT_EQ(dir_.read("DATA/W.dat"), dir_.read("TEMP/plain"));
    EXPECT_EQ(GM_PARAM_list_save_kept(&list_, "NOSUCHDIR\\W", &kept), 2);
}

// A list saved to a disk file in DATA replaces what the file held (a longer text is cut, an empty
// list leaves it empty) and is committed to the disk once, the empty list too.
TEST_F(ParamFiles, ASaveInDataReplacesTheFileAndCommitsItOnce) {
    append_writer_entries();
    ASSERT_EQ(GM_PARAM_list_save(&list_, "DATA\\W.dat"), 1);
    const std::string table = dir_.read("DATA/W.dat");
    ULVLIST_handle_typ none{};
    const struct {
        ULVLIST_handle_typ* list;
        std::string before;
        std::string after;
    } cases[] = {{&list_, repeat('x', 10000), table}, {&list_, "old", table}, {&none, "old", ""}};
    for (const auto& c : cases) {
        dir_.write("DATA/W.dat", c.before);
        const std::uint64_t syncs = plat::sync_count();
        ASSERT_EQ(GM_PARAM_list_save(c.list, "DATA\\W.dat"), 1) << c.before.size();
        EXPECT_EQ(plat::sync_count() - syncs, 1u) << c.before.size();
        EXPECT_EQ(dir_.read("DATA/W.dat"), c.after) << c.before.size();
    }
}

// Files read after lists were cleared (whose short nodes the thread keeps) hold exactly their own
// entries, in lines as long as their own: nodes that held longer, shorter or fewer entries, and
// long values that are never kept, in turn; a list read again over its earlier reading too.
TEST_F(ParamFiles, FilesReadAfterAClearHoldExactlyTheirOwnEntries) {
    const std::string long_value = repeat('L', 1000);
    const Pairs rounds[] = {
        {{"A", repeat('a', 300)}, {"B", repeat('b', 200)}, {"C", "3"}},
        {{"A", "1"}, {"B", ""}, {"C", repeat('c', 100)}, {"D", long_value}, {"E", "5"}, {"F", "6"}, {"G", "7"}},
        {{"ONLY", "one"}},
        {},
        {{"A", "a"}, {"B", repeat('y', 150)}, {"C", long_value}, {"D", "d"}},
    };
    const auto text_of = [](const Pairs& pairs) {
        std::string text;
        for (const auto& [key, value] : pairs) text += key + repeat(' ', 35 - key.size()) + " " + value + "\n";
        return text;
    };
    ULVLIST_handle_typ again{};
    for (const Pairs& round : rounds) {
        SCOPED_TRACE(text_of(round).substr(0, 60));
        // A list of other entries cleared first leaves its nodes to the thread.
        for (int i = 0; i < 40; ++i) {
            GM_PARAM_list_append(&list_, ("K" + std::to_string(i)).c_str(), repeat('v', i * 7).c_str());
        }
        GM_PARAM_list_clear(&list_);
        dir_.write("STATUS/r.dsect", text_of(round));
        ULVLIST_handle_typ read{};
        ASSERT_EQ(GM_PARAM_load_file_option1(&read, "STATUS\\r.dsect", 0), 1);
        EXPECT_EQ(entries(read), round);
        EXPECT_EQ(ULVLIST_count(&read), static_cast<int>(round.size()));
        ASSERT_EQ(GM_PARAM_list_save(&read, "TEMP\\r.out"), 1);
        EXPECT_EQ(dir_.read("TEMP/r.out"), text_of(round));
        GM_PARAM_list_clear(&read);
        ASSERT_EQ(GM_PARAM_reload_file_option1(&again, "STATUS\\r.dsect", 0), 1);
        EXPECT_EQ(entries(again), round);
        ASSERT_EQ(GM_PARAM_list_save(&again, "TEMP\\again.out"), 1);
        EXPECT_EQ(dir_.read("TEMP/again.out"), text_of(round));
    }
    GM_PARAM_list_clear(&again);
}

TEST_F(ParamList, SubtableListOperations) {
    EXPECT_EQ(GM_PARAM_subtable_list_set(&subtables_, "S1", "K", "1"), 1);
    GM_PARAM_subtable_list_set(&subtables_, "S1", "K", "2");
    GM_PARAM_subtable_list_set(&subtables_, "S2  ", "K", "3");   // trailing blanks removed
    EXPECT_EQ(GM_PARAM_subtable_list_set(&subtables_, repeat('s', 64).c_str(), "K", "x"), 2);
    EXPECT_EQ(GM_PARAM_subtable_list_set(&subtables_, repeat('s', 63).c_str(), "K", "x"), 1);
    char buf[16] = "";
    EXPECT_EQ(GM_PARAM_subtable_list_get(&subtables_, "S2", "K", buf, sizeof buf), 1);
    EXPECT_STREQ(buf, "3");
    EXPECT_EQ(GM_PARAM_subtable_list_get(&subtables_, "s2", "K", buf, sizeof buf), 6);
    EXPECT_EQ(GM_PARAM_subtable_list_delete(&subtables_, "NONE"), 6);
    EXPECT_EQ(sections(subtables_).size(), 3u);
    EXPECT_EQ(GM_PARAM_subtable_list_delete(&subtables_, repeat('s', 63).c_str()), 1);
    // A key held twice: only the first goes.
    ULVLIST_handle_typ* entries_of_s1 = nullptr;
    ASSERT_EQ(GM_PARAM_subtable_list_find(&subtables_, "S1", &entries_of_s1), 1);
    GM_PARAM_list_append(entries_of_s1, "K", "dup");
    ASSERT_EQ(GM_PARAM_subtable_list_find(&subtables_, "S1", &entries_of_s1), 1);
    EXPECT_EQ(GM_PARAM_subtable_list_delete_entry(entries_of_s1, "S1", "K"), 1);
    EXPECT_EQ(GM_PARAM_subtable_list_delete_entry(entries_of_s1, "S1", "NOPE"), 6);
    EXPECT_EQ(sections(subtables_), (Sections{{"S1", {{"K", "dup"}}}, {"S2", {{"K", "3"}}}}));
    EXPECT_EQ(GM_PARAM_subtable_list_print(nullptr), 2);
    EXPECT_EQ(GM_PARAM_subtable_list_print(&subtables_), 1);
}

}  // namespace
