/*
 * Exercises attribute lists, which are arrays of name and value pairs with a cursor, and their
 * conversion from and to key/value lists, table files, XML and delimited text. The attribute calls
 * return 0 when done, 1 for a null or unusable argument and 2 for not found, while the ULVLIST
 * calls used here return 1 for success. Growing or refilling a list puts a new array in the header
 * and leaves the old one to the caller, so tests copy the header first and release the copy later.
 * The error record, trace output, banners and library exports follow.
 */
#include "runtime/core/ulvapi_attr.h"

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_version.h"
#include "tests/core/trace_capture.h"
#include "tests/support/agent_dir.h"

namespace {

// ---- Fixtures

// Appends and frees the replaced array through a copy of the old header, as callers do.
void append(AttrList& list, const char* name, const char* value) {
    // The copy has to be taken before the call, which overwrites the array pointer in list. For
    // the first item the copy is an empty list, which the release accepts. If the append fails,
    // ASSERT_EQ returns before the release, so the array that list still uses is not freed.
    AttrList old = list;
    ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&list, name, value), 0);
    ULVAPI_utils_release_attr(&old);
}

// The items are appended one at a time, so the list ends up in the order given, duplicates
// included. The find table relies on that, as "%%ORDERID" is added twice.
AttrList make_list(const std::vector<std::pair<const char*, const char*>>& items) {
    AttrList list{};
    for (const auto& [n, v] : items) append(list, n, v);
    return list;
}

// Builds an entry as the list stores it: a key field of GM_PARAM_KEY_SIZE bytes filled up with
// zeros, then the value directly behind it. The key must be shorter than the field, so that a zero
// byte still ends it.
void kv_add(ULVLIST_handle_typ& list, const std::string& key, const std::string& value) {
    std::string entry(GM_PARAM_KEY_SIZE, '\0');
    std::memcpy(entry.data(), key.data(), key.size());
    entry += value;
    ASSERT_EQ(ULVLIST_append(&list, entry.data(), static_cast<int>(entry.size())), 1);
}

std::vector<std::pair<std::string, std::string>> kv_items(ULVLIST_handle_typ& list) {
    std::vector<std::pair<std::string, std::string>> out;
    // Walks a copy of the header, so the caller's own cursor stays where it was; the nodes
    // themselves are shared and only read.
    ULVLIST_handle_typ walk = list;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    while (ULVLIST_next_ptr(&walk, &data, nullptr) == 1)
        out.emplace_back(GM_PARAM_entry_key(data), GM_PARAM_entry_value(data));
    return out;
}

// Each name and value must be non-null, because a std::string cannot be built from a null pointer.
// An empty list never touches its array and gives an empty vector.
std::vector<std::pair<std::string, std::string>> attrs(const AttrList& list) {
    std::vector<std::pair<std::string, std::string>> out;
    for (int i = 0; i < list.count; ++i) out.emplace_back(list.Attributes[i].name, list.Attributes[i].value);
    return out;
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// ---- Find family

struct FindCase {
    // One row of the find table: set the cursor to start_current, run call, then compare the
    // return code, the outputs and the cursor. The outputs are compared only when rc is 0.
    const char* label;
    std::function<int(AttrList*, char**, char**)> call;
    int start_current;
    int rc;
    const char* name;    // expected name (members that return it), nullptr: not checked
    const char* value;   // expected value when found
    // Get, search and last leave the cursor alone. Find-first moves it to the match, or to 0 when
    // there is none; find-next and find-prev move it to the match, or leave it when there is none.
    int end_current;
};

TEST(AttrListFind, OneTableForEveryMember) {
    // 0 %%ORDERID=p1, 1 ORDERID=o1, 2 (no name), 3 ORDERID_X=x, 4 %%ORDERID=p2, 5 JOB=j
    AttrList list = make_list({{"%%ORDERID", "p1"}, {"ORDERID", "o1"}, {"HOLE", "h"}, {"ORDERID_X", "x"},
                               {"%%ORDERID", "p2"}, {"JOB", "j"}});
    // The name pointer is kept so that it can be put back before the release. With a null name in
    // the middle, each scan that crosses index 2 has to step over it.
    char* hole = list.Attributes[2].name;
    list.Attributes[2].name = nullptr;

    // Adapts the members that return only a value to the common signature and drops the name
    // output, which is why their rows have a null name.
    auto v = [](int (*fn)(AttrList*, const char*, char**), const char* text) {
        return [fn, text](AttrList* l, char**, char** value) { return fn(l, text, value); };
    };
    // The same for the members that also return the name that matched, needed because a substring
    // or prefix does not tell which entry was hit.
    auto nv = [](int (*fn)(AttrList*, const char*, char**, char**), const char* text) {
        return [fn, text](AttrList* l, char** name, char** value) { return fn(l, text, name, value); };
    };
    // Whole-name searches let a plain name match a "%%" entry too: "ORDERID" finds p1 at index 0
    // before o1 at index 1. The exact form gives o1. Next and prev start beside the cursor, not on
    // it: from 1, "ORDERID" passes the hole and ORDERID_X and stops at 4, and from 3 the prefix
    // "ORDERID_" finds nothing, although entry 3 itself matches.
    const std::vector<FindCase> cases = {
        {"get: plain name finds %%", v(ULVAPI_UTILS_AttrListValueGet, "ORDERID"), 3, 0, nullptr, "p1", 3},
        {"get: %% name", v(ULVAPI_UTILS_AttrListValueGet, "%%ORDERID"), 3, 0, nullptr, "p1", 3},
        {"get: %% never finds plain", v(ULVAPI_UTILS_AttrListValueGet, "%%JOB"), 3, 2, nullptr, nullptr, 3},
        {"get: hole skipped", v(ULVAPI_UTILS_AttrListValueGet, "HOLE"), 3, 2, nullptr, nullptr, 3},
        {"exact: no %% rule", v(ULVAPI_UTILS_AttrListValueGetExact, "ORDERID"), 0, 0, nullptr, "o1", 0},
        {"last", v(ULVAPI_UTILS_AttrListValueGetLast, "ORDERID"), 0, 0, nullptr, "p2", 0},
        {"first", v(ULVAPI_UTILS_AttrListFindFirst, "ORDERID"), 4, 0, nullptr, "p1", 0},
        {"first: not found resets", v(ULVAPI_UTILS_AttrListFindFirst, "NONE"), 4, 2, nullptr, nullptr, 0},
        {"next from 0", v(ULVAPI_UTILS_AttrListFindNext, "ORDERID"), 0, 0, nullptr, "o1", 1},
        {"next from 1", v(ULVAPI_UTILS_AttrListFindNext, "ORDERID"), 1, 0, nullptr, "p2", 4},
        {"next: none kept", v(ULVAPI_UTILS_AttrListFindNext, "ORDERID"), 4, 2, nullptr, nullptr, 4},
        {"prev from 4", v(ULVAPI_UTILS_AttrListFindPrev, "ORDERID"), 4, 0, nullptr, "o1", 1},
        {"prev: none kept", v(ULVAPI_UTILS_AttrListFindPrev, "ORDERID"), 0, 2, nullptr, nullptr, 0},
        {"substr", nv(ULVAPI_UTILS_AttrListSearchSubstr, "DER"), 5, 0, "%%ORDERID", "p1", 5},
        {"substr: %% text", nv(ULVAPI_UTILS_AttrListSearchSubstr, "%%ORD"), 5, 0, "%%ORDERID", "p1", 5},
        {"substr: %% text, plain names", nv(ULVAPI_UTILS_AttrListSearchSubstr, "%%JO"), 5, 2, nullptr, nullptr, 5},
        {"first substr", nv(ULVAPI_UTILS_AttrListFindFirstSubstr, "ID_"), 5, 0, "ORDERID_X", "x", 3},
        {"next substr", nv(ULVAPI_UTILS_AttrListFindNextSubstr, "ORDER"), 1, 0, "ORDERID_X", "x", 3},
        {"prev substr", nv(ULVAPI_UTILS_AttrListFindPrevSubstr, "ORDER"), 3, 0, "ORDERID", "o1", 1},
        {"prefix: no %% rule", nv(ULVAPI_UTILS_AttrListSearchPrefix, "ORDER"), 5, 0, "ORDERID", "o1", 5},
        {"prefix %%", nv(ULVAPI_UTILS_AttrListSearchPrefix, "%%ORD"), 5, 0, "%%ORDERID", "p1", 5},
        {"first prefix", nv(ULVAPI_UTILS_AttrListFindFirstPrefix, "JO"), 1, 0, "JOB", "j", 5},
        {"next prefix", nv(ULVAPI_UTILS_AttrListFindNextPrefix, "%%"), 0, 0, "%%ORDERID", "p2", 4},
        {"prev prefix", nv(ULVAPI_UTILS_AttrListFindPrevPrefix, "%%"), 4, 0, "%%ORDERID", "p1", 0},
        {"prev prefix: none", nv(ULVAPI_UTILS_AttrListFindPrevPrefix, "ORDERID_"), 3, 2, nullptr, nullptr, 3},
    };
    for (const FindCase& c : cases) {
        // Each row sets its own cursor, so rows do not depend on the one before and can be added
        // or moved freely.
        list.current = c.start_current;
        char* name = nullptr;
        char* value = nullptr;
        EXPECT_EQ(c.call(&list, &name, &value), c.rc) << c.label;
        if (c.rc == 0) {
            EXPECT_STREQ(value, c.value) << c.label;
            if (c.name != nullptr) {
                EXPECT_STREQ(name, c.name) << c.label;
            }
        }
        EXPECT_EQ(list.current, c.end_current) << c.label;
        // Runs after the cursor check, with the same outputs, and expects 1 rather than the 2 of a
        // failed search, so callers can tell a missing list from a missing name.
        EXPECT_EQ(c.call(nullptr, &name, &value), 1) << c.label << ": NULL list";
    }
    int len = 0;
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueLenGet(&list, "ORDERID_X", &len), 0);
    // The length counts the characters of "x" without the terminating NUL, unlike value_size,
    // which includes it.
    EXPECT_EQ(len, 1);
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueLenGet(nullptr, "X", &len), 1);

    list.Attributes[2].name = hole;
    ULVAPI_utils_release_attr(&list);
}

TEST(AttrListWalk, NextRunsToTheEndAndKeepsCounting) {
    AttrList list = make_list({{"A", "1"}, {"B", "2"}});
    char* n = nullptr;
    char* v = nullptr;
    // A cursor beyond the two entries shows that the reset really sets it back; without that, the
    // first Next would find nothing.
    list.current = 5;
    EXPECT_EQ(ULVAPI_UTILS_AttrListReset(&list), 0);
    EXPECT_EQ(ULVAPI_UTILS_AttrListNext(&list, &n, &v), 0);
    EXPECT_STREQ(n, "A");
    EXPECT_EQ(ULVAPI_UTILS_AttrListNext(&list, &n, &v), 0);
    EXPECT_STREQ(v, "2");
    EXPECT_EQ(ULVAPI_UTILS_AttrListNext(&list, &n, &v), 2);
    // The cursor moves even on the call that reports the end: 0, 1, 2, then 3 for a list of two.
    // It can therefore exceed count and must not be used as an index without a check.
    EXPECT_EQ(list.current, 3);
    EXPECT_EQ(ULVAPI_UTILS_AttrListNext(nullptr, &n, &v), 1);
    EXPECT_EQ(ULVAPI_UTILS_AttrListReset(nullptr), 1);
    ULVAPI_utils_release_attr(&list);
}

// ---- Changing values

TEST(AttrListChange, AppendKeepsEarlierPointersAndResetsTheCursor) {
    AttrList list{};
    ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&list, "A", "one"), 0);
    // From here on two headers refer to the first array. The append must not free it, since
    // a_value is read through the old pointer afterwards.
    AttrList first = list;
    char* a_value = list.Attributes[0].value;
    list.current = 1;
    ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&list, "B", "two"), 0);
    EXPECT_STREQ(a_value, "one") << "the old block is still there";
    EXPECT_NE(list.Attributes, first.Attributes);
    EXPECT_EQ(list.current, 0);
    EXPECT_EQ(attrs(list), (Pairs{{"A", "one"}, {"B", "two"}}));
    // value_size counts the NUL: "two" takes 3 + 1 = 4 bytes. The value starts at name + 2 because
    // "B" and its NUL come first in the same block, so the value is not a separate allocation.
    EXPECT_EQ(list.Attributes[1].value_size, 4);
    EXPECT_EQ(list.Attributes[1].value, list.Attributes[1].name + 2) << "one block: name, NUL, value";

    // The second append replaces the array once more, so another header copy is needed. In the end
    // first, second and list each hold a different array and are released once each.
    AttrList second = list;
    AttrList other = make_list({{"C", "3"}});
    ASSERT_EQ(ULVAPI_UTILS_AttrListAppend_Attr2Attr(&other, &list), 0);
    EXPECT_EQ(attrs(list), (Pairs{{"A", "one"}, {"B", "two"}, {"C", "3"}}));

    EXPECT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(nullptr, "X", "y"), 1);
    ULVAPI_utils_release_attr(&first);
    ULVAPI_utils_release_attr(&second);
    ULVAPI_utils_release_attr(&other);
    ULVAPI_utils_release_attr(&list);
}

TEST(AttrListChange, SetCutsWhileReplaceGrowsAtTheBoundary) {
    AttrList list = make_list({{"N", "abc"}, {"%%M", "m"}});   // value_size 4
    // Set never grows the value: a value_size of 4 leaves room for three characters and the NUL,
    // so "abcdefg" is stored as "abc" and the size stays 4.
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueSet(&list, "N", "abcdefg"), 0);
    EXPECT_STREQ(list.Attributes[0].value, "abc");
    EXPECT_EQ(list.Attributes[0].value_size, 4);

    char* before = list.Attributes[0].value;
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueReplace(&list, "N", "xyz"), 0);   // one shorter than value_size
    EXPECT_EQ(list.Attributes[0].value, before) << "replaced in place";
    EXPECT_EQ(list.Attributes[0].value_size, 4);
    // Four characters need five bytes, so the value no longer fits and value_size becomes 5. The
    // limit is a length below value_size: 3 < 4 was replaced in place above, 4 < 4 fails here.
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueReplace(&list, "N", "wxyz"), 0);   // as long as value_size
    EXPECT_STREQ(list.Attributes[0].value, "wxyz");
    EXPECT_STREQ(list.Attributes[0].name, "N");
    EXPECT_EQ(list.Attributes[0].value_size, 5);
    // A shorter value lowers value_size as well, to 2 + 1 = 3, so a later Set has less room than
    // before.
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueReplace(&list, "N", "ab"), 0);
    EXPECT_EQ(list.Attributes[0].value_size, 3);

    EXPECT_EQ(ULVAPI_UTILS_AttrListValueSet(&list, "M", "x"), 2) << "no %% rule";
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueReplace(&list, "M", "x"), 2);
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueSet(nullptr, "N", "x"), 1);
    ULVAPI_utils_release_attr(&list);
}

TEST(AttrListChange, ValuesOverTheSixteenBitSizeAreRefused) {
    // value_size has 16 bits and includes the NUL: 65534 characters give 65535, the largest number
    // that fits, while 65535 characters would need 65536.
    const std::string longest(65534, 'v');
    const std::string too_long(65535, 'v');
    AttrList list = make_list({{"N", "1"}});
    Attr* array = list.Attributes;
    EXPECT_EQ(ULVAPI_UTILS_AttrListAppend_Value2Attr(&list, "X", too_long.c_str()), 1);
    // A refused append leaves count and array as they were, so there is no old array to release
    // and the list remains usable.
    EXPECT_EQ(list.count, 1);
    EXPECT_EQ(list.Attributes, array);
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueReplace(&list, "N", too_long.c_str()), 1);
    EXPECT_STREQ(list.Attributes[0].value, "1");
    EXPECT_EQ(ULVAPI_UTILS_AttrListValueReplace(&list, "N", longest.c_str()), 0);
    EXPECT_EQ(list.Attributes[0].value_size, 65535);
    append(list, "Y", longest.c_str());
    EXPECT_EQ(list.Attributes[1].value_size, 65535);
    ULVAPI_utils_release_attr(&list);
}

// ---- Conversions

TEST(AttrListConvert, MergeReplacesKnownKeysAndAppendsNewOnes) {
    AttrList list = make_list({{"B", "x"}});
    ULVLIST_handle_typ kv{};
    kv_add(kv, "A", "1");
    kv_add(kv, "B", "2");
    // The merge appends "A" and so replaces the array, which makes this copy necessary. "B" keeps
    // its position and only takes the new value.
    AttrList old = list;
    ASSERT_EQ(ULVAPI_UTILS_Merge_list2attr(&kv, &list), 0);
    EXPECT_EQ(attrs(list), (Pairs{{"B", "2"}, {"A", "1"}}));
    // Keys that were found in the attribute list are taken out of kv during the merge; only the
    // ones that had to be appended remain. A caller that still needs the whole kv has to copy it
    // first.
    EXPECT_EQ(kv_items(kv), (Pairs{{"A", "1"}}));
    ULVAPI_utils_release_attr(&old);
    ULVAPI_utils_release_attr(&list);
    ULVLIST_clear(&kv);

    ULVLIST_handle_typ empty{};
    AttrList same = make_list({{"B", "x"}});
    // With nothing to merge the list keeps its content, and this part takes no header copy.
    EXPECT_EQ(ULVAPI_UTILS_Merge_list2attr(&empty, &same), 0);
    EXPECT_EQ(attrs(same), (Pairs{{"B", "x"}}));
    ULVAPI_utils_release_attr(&same);
}

TEST(AttrListConvert, ListToAttributesAndBack) {
    ULVLIST_handle_typ kv{};
    kv_add(kv, "DBGLVL", "3");
    kv_add(kv, "EMPTY", "");
    kv_add(kv, "LONG", std::string(4095, 'l'));
    // Moves the cursor off the start so that a conversion that walks kv itself, and not a copy of
    // the header, would be noticed.
    ULVLIST_reset(&kv);
    ULVLIST_next_ptr(&kv, nullptr, nullptr);
    ULVLIST_node* cursor = kv.current;

    AttrList list{};
    ASSERT_EQ(ULVAPI_UTILS_list2attr(&kv, &list), 0);
    EXPECT_EQ(kv.current, cursor) << "the caller's cursor does not move";
    EXPECT_EQ(attrs(list), (Pairs{{"DBGLVL", "3"}, {"EMPTY", ""}, {"LONG", std::string(4095, 'l')}}));
    EXPECT_EQ(list.Attributes[2].value_size, 4096);

    ULVLIST_handle_typ back{};
    kv_add(back, "EMPTY", "old");
    EXPECT_EQ(ULVAPI_UTILS_attr2list(&back, &list), 0);
    // "EMPTY" was there already, so it stays first and its value "old" becomes empty; the others
    // are appended behind it. An empty value therefore overwrites and is not skipped.
    EXPECT_EQ(kv_items(back), (Pairs{{"EMPTY", ""}, {"DBGLVL", "3"}, {"LONG", std::string(4095, 'l')}}));

    ULVLIST_handle_typ none{};
    AttrList empty{};
    // An empty source counts as success and allocates nothing, so there is nothing to release
    // afterwards.
    EXPECT_EQ(ULVAPI_UTILS_list2attr(&none, &empty), 0);
    EXPECT_EQ(empty.count, 0);
    EXPECT_EQ(empty.Attributes, nullptr);
    ULVAPI_utils_release_attr(&list);
    ULVLIST_clear(&kv);
    ULVLIST_clear(&back);
}

TEST(AttrListConvert, TableFileToAttributes) {
    testsupport::AgentDir dir;
    AttrList list = make_list({{"KEEP", "me"}});
    EXPECT_EQ(ULVAPI_UTILS_param2attr("SAP", &list), 0) << "no table: list untouched";
    EXPECT_EQ(attrs(list), (Pairs{{"KEEP", "me"}}));

    // The entries come from DATA\SAP.dat, in the file's order.
    dir.write("DATA/SAP.dat", "B 2\nA 1\n");
    // Once the table exists its entries replace the list instead of being added, so "KEEP" is gone
    // and its array is reachable only through this copy. The order B, A shows that nothing is
    // sorted.
    AttrList old = list;
    EXPECT_EQ(ULVAPI_UTILS_param2attr("SAP", &list), 0);
    EXPECT_EQ(attrs(list), (Pairs{{"B", "2"}, {"A", "1"}}));
    EXPECT_EQ(ULVAPI_UTILS_param2attr("SAP", nullptr), 1);
    ULVAPI_utils_release_attr(&old);
    ULVAPI_utils_release_attr(&list);
}

TEST(AttrListConvert, XmlElementsToAttributes) {
    testsupport::TraceCapture trace(0);
    AttrList list{};
    EXPECT_EQ(ULVAPI_UTILS_xmlBuff2attr("<R><BODY><A>1</A><B/></BODY></R>", "BODY", &list), 0);
    EXPECT_EQ(attrs(list), (Pairs{{"A", "1"}, {"B", ""}}));
    ULVAPI_utils_release_attr(&list);

    // An element without children, one that is never closed and one with a value of 2048
    // characters are all refused. The last has a good <B> after the long value, yet nothing of it
    // is kept: a failure leaves the list empty.
    for (const std::string& xml : {std::string("<R><BODY></BODY></R>"), std::string("<R><BODY>"),
                                  "<R><BODY><A>" + std::string(2048, 'a') + "</A><B>1</B></BODY></R>"}) {
        AttrList out{};
        EXPECT_EQ(ULVAPI_UTILS_xmlBuff2attr(xml.c_str(), "BODY", &out), 1) << xml.substr(0, 30);
        EXPECT_EQ(out.count, 0);
        EXPECT_EQ(out.Attributes, nullptr);
    }
}

// ---- Serial form

TEST(AttrListSerial, RoundTripMasksTheScriptOnly) {
    AttrList list = make_list({{"N", "1"}, {"INSTREAM_SCRIPT", "echo"}});
    // Serializing walks the list and leaves the cursor at 0, so a caller in the middle of its own
    // walk loses its place.
    list.current = 1;
    char* text = nullptr;
    ASSERT_EQ(ULVPI_UTILS_serialize_attr_list(&list, &text), 0);
    // The text is the item count, then for each item ">)<", the name, "^#^" and the value. The
    // masking cannot be undone: reading the text back gives "Private Data", 12 characters and a
    // value_size of 13, not the script.
    EXPECT_STREQ(text, "2>)<N^#^1>)<INSTREAM_SCRIPT^#^Private Data");
    EXPECT_EQ(list.current, 0);

    AttrList back{};
    ASSERT_EQ(ULVPI_UTILS_deserialize_attr_list(text, &back), 0);
    EXPECT_EQ(attrs(back), (Pairs{{"N", "1"}, {"INSTREAM_SCRIPT", "Private Data"}}));
    EXPECT_EQ(back.Attributes[0].value_size, 2);
    EXPECT_EQ(back.Attributes[1].value_size, 13);
    // The text belongs to the caller and is released with free, while a list built by the
    // deserializer goes through the whole release.
    std::free(text);
    ULVAPI_utils_release_whole_attr(&back);

    // A value_size larger than its text (a host's list) does not size the block.
    list.Attributes[0].value_size = 60000;
    ASSERT_EQ(ULVPI_UTILS_serialize_attr_list(&list, &text), 0);
    EXPECT_STREQ(text, "2>)<N^#^1>)<INSTREAM_SCRIPT^#^Private Data");
    std::free(text);
    list.Attributes[0].value_size = 2;
    EXPECT_EQ(ULVPI_UTILS_serialize_attr_list(&list, nullptr), 1);
    EXPECT_EQ(ULVPI_UTILS_serialize_attr_list(nullptr, &text), 1);
    ULVAPI_utils_release_attr(&list);
}

TEST(AttrListSerial, DeserializerTakesWhatIsThereAndRefusesBrokenText) {
    struct Case {
        const char* text;
        int rc;
        Pairs items;
    };
    testsupport::TraceCapture trace(0);
    // The announced count is only an upper limit: 3 with two items gives two, 1 with two items
    // gives one. A value runs to the next ">)<", so a second "^#^" stays part of it. In
    // "2>)<A^#^1>)<B" the second item has no "^#^", and the good first one is dropped too.
    const std::vector<Case> cases = {
        {"3>)<A^#^1>)<B^#^", 0, {{"A", "1"}, {"B", ""}}},   // fewer items than announced
        {"1>)<A^#^1>)<B^#^2", 0, {{"A", "1"}}},             // items beyond the count ignored
        {"1>)<A^#^x^#^y", 0, {{"A", "x^#^y"}}},
        {"0>)<A^#^1", 1, {}},
        {"2 A^#^1", 1, {}},
        {"2>)<A^#^1>)<B", 1, {}},
        {"", 1, {}},
    };
    for (const Case& c : cases) {
        AttrList list{};
        EXPECT_EQ(ULVPI_UTILS_deserialize_attr_list(c.text, &list), c.rc) << c.text;
        EXPECT_EQ(attrs(list), c.items) << c.text;
        EXPECT_EQ(list.count, static_cast<int>(c.items.size())) << c.text;
        // Also reached for refused texts, where the list is empty and the release has nothing to
        // do.
        ULVAPI_utils_release_whole_attr(&list);
    }
    // Read once after the loop, so the messages of several cases are in one text. text() closes
    // and reopens the trace file each time.
    std::string t = trace.text();
    EXPECT_NE(t.find("ULVPI_UTILS_deserialize_attr_list: attr_count = 0"), std::string::npos);
    EXPECT_NE(t.find("ULVPI_UTILS_deserialize_attr_list: next_ptr is NULL"), std::string::npos);
    EXPECT_NE(t.find("ULVPI_UTILS_deserialize_attr_list: name_val_delim_ptr is NULL"), std::string::npos);
    EXPECT_EQ(ULVPI_UTILS_deserialize_attr_list(nullptr, nullptr), 1);
}

TEST(AttrListSerial, ABrokenFirstItemLeavesNothingAllocated) {
    // Found by fuzzing: the item array was kept (and leaked) when the first item was broken.
    testsupport::TraceCapture trace(0);
    // The second text has a complete item, B with value 1, behind the broken one; the list must
    // still come back empty, as this test releases nothing.
    for (const char* text : {"\n9)<>)<>)<", "2>)<A>)<B^#^1", "1>)<"}) {
        AttrList list{};
        EXPECT_EQ(ULVPI_UTILS_deserialize_attr_list(text, &list), 1) << text;
        EXPECT_EQ(list.count, 0) << text;
        EXPECT_EQ(list.Attributes, nullptr) << text;
    }
}

// ---- Release, error record, traces, banners

TEST(AttrListRelease, EmptyNullAndBrokenLists) {
    testsupport::TraceCapture trace(0);
    AttrList empty{};
    EXPECT_EQ(ULVAPI_utils_release_attr(&empty), 0);
    EXPECT_EQ(ULVAPI_utils_release_whole_attr(&empty), 0);
    EXPECT_EQ(ULVAPI_utils_release_attr(nullptr), 1);
    // Announces two items but has no array. That is an error, whereas a null array with count 0 is
    // simply an empty list.
    AttrList broken{2, nullptr, 0};
    EXPECT_EQ(ULVAPI_utils_release_attr(&broken), 1);
    EXPECT_EQ(ULVAPI_utils_release_whole_attr(&broken), 1);
    std::string t = trace.text();
    EXPECT_NE(t.find("AttrList is NULL"), std::string::npos);
    EXPECT_NE(t.find("AttrList->Attributes is NULL"), std::string::npos);

    AttrList list = make_list({{"A", "1"}});
    EXPECT_EQ(ULVAPI_utils_release_attr(&list), 0);
    // The release also clears the header, so the same variable can be filled again or released
    // twice without harm.
    EXPECT_EQ(list.count, 0);
    EXPECT_EQ(list.Attributes, nullptr);
    append(list, "B", "2");   // filled again after a release
    EXPECT_EQ(ULVAPI_utils_release_attr(&list), 0);
}

TEST(ErrorRecord, KeepsTheFirst999Characters) {
    ULVError error{};
    const std::string text(2000, 'e');
    EXPECT_EQ(ULVAPI_UTILS_ErrorSet(&error, 17, "%s", text.c_str()), 0);
    EXPECT_EQ(ULVAPI_UTILS_ErrorGetCode(&error), 17);
    // The string is built up to the first NUL, so this also proves that the cut text is
    // terminated. The next call reuses the record, and nothing of the 999 characters may show
    // behind the shorter text.
    EXPECT_EQ(std::string(error.text), std::string(999, 'e'));
    EXPECT_EQ(ULVAPI_UTILS_ErrorSet(&error, 2, "Account '%s' failed with %d", "PRD", 4), 0);
    EXPECT_STREQ(error.text, "Account 'PRD' failed with 4");
    EXPECT_EQ(ULVAPI_UTILS_ErrorSet(nullptr, 2, "x"), 1);
}

TEST(AttrListTrace, NoPrivateValueReachesTheTrace) {
    testsupport::TraceCapture trace(6);
    ULVLIST_handle_typ kv{};
    kv_add(kv, "USER", "bob");
    kv_add(kv, "PASSWORD", "hunter2");
    kv_add(kv, "KEY_PASSPHRASE", "phrase9");
    AttrList list{};
    ASSERT_EQ(ULVAPI_UTILS_list2attr(&kv, &list), 0);
    // The message level is raised only around the print and set back by hand, since the destructor
    // of TraceCapture resets the debug level alone.
    OS_DIAG_set_msg_level(6);
    ULVAPI_utils_print_attr(&list);
    OS_DIAG_set_msg_level(0);
    std::string t = trace.text();
    EXPECT_EQ(t.find("hunter2"), std::string::npos) << t;
    EXPECT_EQ(t.find("phrase9"), std::string::npos) << t;
    EXPECT_NE(t.find("Parameter -> Key:'PASSWORD', Value:'Private Data'"), std::string::npos) << t;
    EXPECT_NE(t.find("\tPASSWORD = Private Data"), std::string::npos) << t;
    // "USER" is padded to eight characters before " = ", which makes five blanks in a row;
    // "PASSWORD" already has eight and gets no padding.
    EXPECT_NE(t.find("\tUSER     = bob"), std::string::npos) << t;
    EXPECT_NE(t.find("Attributes begin"), std::string::npos);
    ULVAPI_utils_release_attr(&list);
    ULVLIST_clear(&kv);
}

TEST(AttrListTrace, NamesArePaddedToEightAndValuesCutTo500) {
    testsupport::TraceCapture trace(6);
    const std::string long_name(2000, 'N');
    const std::string long_value(700, 'v');
    // The names have 2, 8, 9 and 2000 characters: below, at and above the padding width, and one
    // that must be printed whole, because only values are cut.
    AttrList list = make_list({{"AB", "1"}, {"EXACTLY8", ""}, {"LONGNAME1", long_value.c_str()}, {long_name.c_str(), "x"}});
    OS_DIAG_set_msg_level(6);
    ULVAPI_utils_print_attr(&list);
    OS_DIAG_set_msg_level(0);
    const std::string t = trace.text();
    // The line end in each expected text matters: it shows that the value stops after exactly 500
    // of its 700 characters and that an empty value adds nothing.
    for (const std::string& expected : {std::string(":\tAB       = 1\n"), std::string(":\tEXACTLY8 = \n"),
                                        ":\tLONGNAME1 = " + long_value.substr(0, 500) + "\n",
                                        ":\t" + long_name + " = x\n", std::string(":Attributes end\n")}) {
        EXPECT_NE(t.find(expected), std::string::npos) << expected.substr(0, 40);
    }
    ULVAPI_utils_release_attr(&list);
}

TEST(VersionBanner, CutToTheBufferSize) {
    char buf[128] = {};
    EXPECT_STREQ(GLOBAL_version(buf, sizeof buf), "GLOBAL dll 9.0.18.100 - folders 0 - Thur Mar 15 11:37:56 2018");
    // "ULV dll" has seven characters and fills the eight bytes together with its NUL, so the size
    // passed in includes the terminator.
    char small[8] = {};
    EXPECT_STREQ(ULV_version(small, sizeof small), "ULV dll");
}

TEST(KestrioExports, TheHostFindsTheThreeHelpers) {
    void* lib = ::dlopen(QRN_KESTRIO_LIB, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << ::dlerror();
    // dlsym returns an untyped pointer, so these casts must repeat the declared signatures by
    // hand; the compiler does not notice when a signature changes.
    auto error_set = reinterpret_cast<int (*)(ULVError*, int, const char*, ...)>(
        ::dlsym(lib, "ULVAPI_UTILS_ErrorSet"));
    auto append_fn = reinterpret_cast<int (*)(AttrList*, const char*, const char*)>(
        ::dlsym(lib, "ULVAPI_UTILS_AttrListAppend_Value2Attr"));
    auto list2attr = reinterpret_cast<int (*)(ULVLIST_handle_typ*, AttrList*)>(::dlsym(lib, "ULVAPI_UTILS_list2attr"));
    ASSERT_NE(error_set, nullptr);
    ASSERT_NE(append_fn, nullptr);
    ASSERT_NE(list2attr, nullptr);
    // A lookup through the handle also covers the libraries it depends on, so null means that none
    // of them exports the name either.
    EXPECT_EQ(::dlsym(lib, "ULVAPI_UTILS_AttrListValueGet"), nullptr) << "the rest stays inside";

    ULVError error{};
    EXPECT_EQ(error_set(&error, 3, "code %d", 3), 0);
    EXPECT_STREQ(error.text, "code 3");
    AttrList list{};
    EXPECT_EQ(append_fn(&list, "A", "1"), 0);   // built by Kestrio, freed here: one heap
    EXPECT_EQ(attrs(list), (Pairs{{"A", "1"}}));
    // Has to come before dlclose, and the looked-up functions must not be called after it.
    ULVAPI_utils_release_attr(&list);
    ::dlclose(lib);
}

}  // namespace
