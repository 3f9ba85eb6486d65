/*
 * Checks a chained hash table and the parameter list built on it. The table learns how to compare,
 * copy, key and free its items from four callbacks; here the items are plain C strings, so
 * literals go in and strdup copies are kept. A walk keeps its position inside the table, so First
 * has to come before Next and one table carries one walk at a time. The parameter list files its
 * entries under name and type, and the tests look into its table to count them. Destroy and
 * ParamList_Free take the address of the caller's pointer and set it to null.
 */
#include "runtime/comm/inhouse/tavo_hash.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

// A table of plain texts: the text is its own key.
std::int32_t text_compare(const void* item, const void* key) {
    return std::strcmp(static_cast<const char*>(item), static_cast<const char*>(key));
}
// The copy comes from strdup, so it matches the std::free in text_free. A copy made with new would
// not.
void* text_copy(const void* key) { return strdup(static_cast<const char*>(key)); }
char* text_key(const void* item) { return strdup(static_cast<const char*>(item)); }
void text_free(void* item) { std::free(item); }

TAVO_HASH* text_table(std::int32_t chains = 17) {
    return TAVO_Hash_New(text_compare, text_copy, text_key, text_free, chains, 0);
}

// Copies each text, so the result stays valid after the table is destroyed. It moves the table's
// own walk position and must not be called in the middle of another walk of the same table.
std::vector<std::string> walk(TAVO_HASH* table) {
    std::vector<std::string> out;
    for (void* item = TAVO_Hash_First(table); item != nullptr; item = TAVO_Hash_Next(table)) {
        out.emplace_back(static_cast<char*>(item));
    }
    return out;
}

}  // namespace

TEST(TavoHash, ChainsFollowTheSignedByteHash) {
    EXPECT_EQ(TAVO_Hash_String("a"), 97u);
    // Each step multiplies by 31 and adds the next byte: 97 * 31 + 98 = 3105.
    EXPECT_EQ(TAVO_Hash_String("ab"), 31u * 97u + 98u);
    EXPECT_EQ(TAVO_Hash_String("\xff"), 0xffffffffu);   // bytes count as signed
    TAVO_HASH* table = text_table();
    // 97 = 5 * 17 + 12 with the 17 chains that text_table makes by default.
    EXPECT_EQ(TAVO_Hash_BucketOf(table, "a"), 12);
    TAVO_Hash_Destroy(&table);
    EXPECT_EQ(table, nullptr);
}

TEST(TavoHash, InsertFindRemoveReplace) {
    TAVO_HASH* table = text_table();
    EXPECT_EQ(TAVO_Hash_IsEmpty(table), 1);
    ASSERT_EQ(TAVO_Hash_Insert(table, "alpha"), 0);
    ASSERT_EQ(TAVO_Hash_Insert(table, "beta"), 0);
    EXPECT_EQ(TAVO_Hash_Insert(table, "alpha"), 0);   // already present: nothing added
    // A repeated insert also answers 0, so only the count shows that nothing was added.
    EXPECT_EQ(TAVO_Hash_Count(table), 2);
    char key[] = "beta";
    void* found = TAVO_Hash_Find(table, key);
    ASSERT_NE(found, nullptr);
    EXPECT_NE(found, static_cast<void*>(key));   // the table keeps its own copy
    EXPECT_EQ(TAVO_Hash_Contains(table, "gamma"), 0);
    EXPECT_EQ(TAVO_Hash_Remove(table, "gamma"), -1);
    EXPECT_EQ(TAVO_Hash_Remove(table, "beta"), 0);
    EXPECT_EQ(TAVO_Hash_Count(table), 1);
    EXPECT_EQ(TAVO_Hash_Replace(table, "absent", "delta"), 0);   // an absent old item: just inserts
    EXPECT_EQ(TAVO_Hash_Count(table), 2);
    EXPECT_EQ(TAVO_Hash_Replace(table, "alpha", "omega"), 0);
    EXPECT_EQ(TAVO_Hash_Contains(table, "alpha"), 0);
    EXPECT_EQ(TAVO_Hash_Contains(table, "omega"), 1);
    // Clear takes the address of the pointer as Destroy does, but leaves an empty table that can
    // still be used.
    TAVO_Hash_Clear(&table);
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(TAVO_Hash_Count(table), 0);
    EXPECT_EQ(TAVO_Hash_First(table), nullptr);
    TAVO_Hash_Destroy(&table);
}

TEST(TavoHash, WalkGoesChainByChainNewestFirstAndSurvivesRemovingTheNextItem) {
    // With 3 chains: "a"=97 -> 1, "d"=100 -> 1, "b"=98 -> 2, "c"=99 -> 0.
    TAVO_HASH* table = text_table(3);
    for (const char* t : {"a", "b", "c", "d"}) ASSERT_EQ(TAVO_Hash_Insert(table, t), 0);
    // Chain 0 holds c. Chain 1 holds d before a, because a new item goes to the head of its chain.
    // Chain 2 holds b.
    EXPECT_EQ(walk(table), (std::vector<std::string>{"c", "d", "a", "b"}));
    ASSERT_STREQ(static_cast<char*>(TAVO_Hash_First(table)), "c");
    // After handing out c the table already points at d. Removing d has to move that position on
    // to a, or the next step would read freed memory.
    ASSERT_EQ(TAVO_Hash_Remove(table, "d"), 0);   // the node the walk would hand out next
    EXPECT_STREQ(static_cast<char*>(TAVO_Hash_Next(table)), "a");
    EXPECT_STREQ(static_cast<char*>(TAVO_Hash_Next(table)), "b");
    EXPECT_EQ(TAVO_Hash_Next(table), nullptr);
    char copy[2] = {};
    // Two bytes are one letter and its closing zero, so copy holds a complete string after each
    // step.
    table->item_size = 2;   // the copying walk hands out item_size bytes of each item
    EXPECT_EQ(TAVO_Hash_FirstCopy(table, copy), 0);
    EXPECT_STREQ(copy, "c");
    EXPECT_EQ(TAVO_Hash_NextCopy(table, copy), 0);
    EXPECT_STREQ(copy, "a");
    EXPECT_EQ(TAVO_Hash_NextCopy(table, copy), 0);
    EXPECT_EQ(TAVO_Hash_NextCopy(table, copy), -6);
    TAVO_Hash_Destroy(&table);
}

TEST(TavoHash, IntersectUnionAndDump) {
    TAVO_HASH* a = text_table(5);
    TAVO_HASH* b = text_table(11);
    for (const char* t : {"x", "y", "z"}) TAVO_Hash_Insert(a, t);
    for (const char* t : {"y", "z", "w"}) TAVO_Hash_Insert(b, t);
    TAVO_HASH* both = TAVO_Hash_Intersect(a, b);
    ASSERT_NE(both, nullptr);
    // 11 is the chain count of b, which is both the second table and the larger one, so this does
    // not show which of the two decides.
    EXPECT_EQ(both->bucket_count, 11);
    auto items = walk(both);
    // Compared as sets, because the order of a walk depends on the chain count.
    EXPECT_EQ(std::set<std::string>(items.begin(), items.end()), (std::set<std::string>{"y", "z"}));
    TAVO_HASH* all = TAVO_Hash_Union(a, b);
    ASSERT_NE(all, nullptr);
    // x, y, z and w: the two texts that both tables hold are counted once.
    EXPECT_EQ(TAVO_Hash_Count(all), 4);

    TAVO_HASH* small = text_table(2);
    TAVO_Hash_Insert(small, "a");   // 97 -> chain 1
    TAVO_Hash_Insert(small, "c");   // 99 -> chain 1
    // The dump goes to standard output, so capturing has to begin before it. c stands before a in
    // chain 1 because it was inserted later.
    testing::internal::CaptureStdout();
    TAVO_Hash_Dump(small);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "hash[0]:  << TOTAL 0 >>\nhash[1]:  c a << TOTAL 2 >>\n\n");
    // t is a copy of each pointer, so Destroy sets only the copy to null. a, b and the others keep
    // their old addresses and must not be used after this loop.
    for (TAVO_HASH* t : {a, b, both, all, small}) TAVO_Hash_Destroy(&t);
}

TEST(TavoParamList, OneEntryPerNameAndTypeWhateverTheCase) {
    TAVO_ParamList* list = TAVO_ParamList_New();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(TAVO_ParamList_SetString(list, "client", "one"), 0);
    ASSERT_EQ(TAVO_ParamList_SetString(list, "client", "two"), 0);
    // The second text replaced the first, since name and type are the same.
    EXPECT_EQ(TAVO_Hash_Count(list->table), 1);
    const char* text = nullptr;
    ASSERT_EQ(TAVO_ParamList_GetString(list, "client", &text), 0);
    EXPECT_STREQ(text, "two");
    ASSERT_EQ(TAVO_ParamList_SetInt(list, "client", 7), 0);   // same name, other type: a second entry
    EXPECT_EQ(TAVO_Hash_Count(list->table), 2);
    std::int32_t number = 0;
    EXPECT_EQ(TAVO_ParamList_GetInt(list, "CLIENT", &number), 0);
    EXPECT_EQ(number, 7);
    EXPECT_EQ(TAVO_ParamList_SetInt(list, "count", 3), 0);
    EXPECT_EQ(TAVO_ParamList_GetString(list, "count", &text), -1);   // only an integer of that name

    // Names that differ in case are one parameter, in both orders of setting and reading.
    for (auto [set, get] : {std::pair{"BINDIR64", "bindir64"}, std::pair{"bindir64", "BINDIR64"}}) {
        TAVO_ParamList* l = TAVO_ParamList_New();
        ASSERT_EQ(TAVO_ParamList_SetString(l, set, "/opt/bin"), 0);
        ASSERT_EQ(TAVO_ParamList_GetString(l, get, &text), 0) << set << " / " << get;
        EXPECT_STREQ(text, "/opt/bin");
        // Set under the other spelling, it has to replace the entry and not add one, which the
        // count of 1 confirms.
        ASSERT_EQ(TAVO_ParamList_SetString(l, get, "/usr/bin"), 0);
        EXPECT_EQ(TAVO_Hash_Count(l->table), 1);
        TAVO_ParamList_Free(&l);
        EXPECT_EQ(l, nullptr);
    }
    TAVO_PARAM key{};
    key.name = const_cast<char*>("a");
    EXPECT_EQ(TAVO_Hash_BucketOf(list->table, &key), 12);
    TAVO_ParamList_Free(&list);
}

TEST(TavoParamList, BadArgumentsAnswerMinusOne) {
    TAVO_ParamList* list = TAVO_ParamList_New();
    const char* texts[] = {"a", nullptr};
    const unsigned char bytes[] = {1, 2};
    const void* blocks[] = {bytes};
    EXPECT_EQ(TAVO_ParamList_SetInt(list, "", 1), -1);
    EXPECT_EQ(TAVO_ParamList_SetInt(list, nullptr, 1), -1);
    EXPECT_EQ(TAVO_ParamList_SetInt(nullptr, "x", 1), -1);
    EXPECT_EQ(TAVO_ParamList_SetString(list, "x", nullptr), -1);
    EXPECT_EQ(TAVO_ParamList_SetBinary(list, "x", bytes, 0), -1);
    EXPECT_EQ(TAVO_ParamList_SetStringArray(list, "x", texts, 0), -1);
    EXPECT_EQ(TAVO_ParamList_SetBinaryArray(list, "x", blocks, 0, 2), -1);
    // Every refused call above must have left the list unchanged.
    EXPECT_EQ(TAVO_Hash_Count(list->table), 0);
    std::int32_t n = 0;
    EXPECT_EQ(TAVO_ParamList_GetInt(list, "x", &n), -1);
    TAVO_ParamList_Free(&list);
}

TEST(TavoParamList, WalkCopiesScalarsAndStopsAtAnArray) {
    TAVO_ParamList* list = TAVO_ParamList_New();
    const unsigned char bytes[] = {0xde, 0xad, 0xbe, 0xef};
    ASSERT_EQ(TAVO_ParamList_SetString(list, "host", "example"), 0);
    ASSERT_EQ(TAVO_ParamList_SetInt(list, "port", 4431), 0);
    ASSERT_EQ(TAVO_ParamList_SetBinary(list, "blob", bytes, 4), 0);
    std::map<std::string, std::string> seen;
    char name[16];
    char value[16];
    // Goes in as the room in value and comes back as the number of bytes copied.
    std::int32_t length = sizeof value;
    int rc = TAVO_ParamList_First(list, name, sizeof name, value, &length);
    while (rc == 0) {
        // The text is built from the length because integers and blobs are raw bytes and may
        // contain zeros. emplace reports false for a name already seen, so an entry handed out
        // twice fails here.
        EXPECT_TRUE(seen.emplace(name, std::string(value, static_cast<std::size_t>(length))).second) << name;
        // Has to be set again before each step. If the 4 left by port were passed on, "example"
        // would come out as "exam".
        length = sizeof value;
        rc = TAVO_ParamList_Next(list, name, sizeof name, value, &length);
    }
    EXPECT_EQ(rc, -6);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen["host"], "example");
    // An integer comes out as its four bytes in the machine's own order, so it is compared with
    // the bytes of an equal integer.
    std::int32_t port = 4431;
    EXPECT_EQ(seen["port"], std::string(reinterpret_cast<char*>(&port), 4));
    EXPECT_EQ(seen["blob"], std::string(reinterpret_cast<const char*>(bytes), 4));

    // Short buffers cut the name and the value.
    length = 3;
    char tiny[3];
    TAVO_PARAM key{};
    key.name = const_cast<char*>("host");
    // The type is part of the key, because a string and an integer may share one name.
    key.type = TAVO_PARAM_STRING;
    const auto* entry = static_cast<const TAVO_PARAM*>(TAVO_Hash_Find(list->table, &key));
    // The name is cut to leave room for its closing zero, so three bytes hold "ho". The value is
    // cut to exactly three bytes with no zero after it, so it is compared by length.
    ASSERT_EQ(TAVO_ParamList_CopyEntry(entry, tiny, sizeof tiny, value, &length), 0);
    EXPECT_STREQ(tiny, "ho");
    EXPECT_EQ(length, 3);
    EXPECT_EQ(std::string(value, 3), "exa");

    // A string array stops the walk with -1.
    const char* texts[] = {"a", "b", nullptr, "c"};
    ASSERT_EQ(TAVO_ParamList_SetStringArray(list, "names", texts, 4), 0);
    char** got = nullptr;
    std::int32_t count = 0;
    ASSERT_EQ(TAVO_ParamList_GetStringArray(list, "names", &got, &count), 0);
    EXPECT_EQ(count, 2);   // up to the first null text
    EXPECT_STREQ(got[1], "b");
    length = sizeof value;
    // Where the array comes up depends on its chain, so other entries may be handed out first. The
    // walk must end with -1 when it reaches the array, and not with the -6 of a normal end.
    rc = TAVO_ParamList_First(list, name, sizeof name, value, &length);
    while (rc == 0) {
        length = sizeof value;
        rc = TAVO_ParamList_Next(list, name, sizeof name, value, &length);
    }
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(TAVO_ParamList_Clear(list), 0);
    // A cleared list can still be walked and reports its end at the first step.
    EXPECT_EQ(TAVO_ParamList_First(list, name, sizeof name, value, &length), -6);
    TAVO_ParamList_Free(&list);
}

TEST(TavoParamList, BinaryArraysAreCopied) {
    TAVO_ParamList* list = TAVO_ParamList_New();
    unsigned char one[] = {1, 1}, two[] = {2, 2};
    const void* blocks[] = {one, two};
    ASSERT_EQ(TAVO_ParamList_SetBinaryArray(list, "keys", blocks, 2, 2), 0);
    // Changed after the call: the list must still give 1 for this byte, which shows that it copied
    // the blocks and not just their addresses.
    one[0] = 9;
    void** got = nullptr;
    std::int32_t count = 0, size = 0;
    ASSERT_EQ(TAVO_ParamList_GetBinaryArray(list, "keys", &got, &count, &size), 0);
    EXPECT_EQ(count, 2);
    EXPECT_EQ(size, 2);
    EXPECT_EQ(static_cast<unsigned char*>(got[0])[0], 1);
    EXPECT_EQ(static_cast<unsigned char*>(got[1])[1], 2);
    const void* bytes = nullptr;
    std::int32_t length = 0;
    // An array of blocks is a type of its own, so asking for a single block under the same name
    // finds nothing.
    EXPECT_EQ(TAVO_ParamList_GetBinary(list, "keys", &bytes, &length), -1);
    TAVO_ParamList_Free(&list);
}
