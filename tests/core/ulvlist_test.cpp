/*
 * Runs short scripts of calls against a doubly linked list of byte blobs and compares the nodes
 * left behind with the expected ones. Each table entry is a sequence of steps that one
 * parameterised test plays on a fresh list, with a second list as the target of copies; after
 * every step the whole chain is walked, so broken links show at the step that caused them. Two
 * separate tests cover what the scripts cannot express: null handles, nodes of another list,
 * negative lengths, handles copied by assignment and nodes freed by hand.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/core/ulvlist.h"

namespace {

using Blobs = std::vector<std::string>;

// The list's blobs in order, checking the links, the count and the added NULs on the way.
Blobs contents(const ULVLIST_handle_typ& list) {
    // Mismatches are reported with EXPECT, so the walk goes on to the end and the caller still
    // gets the blobs to compare.
    Blobs out;
    const ULVLIST_node* prev = nullptr;
    for (const ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
        EXPECT_EQ(n->prev, prev) << "broken back link at node " << out.size();
        EXPECT_EQ(n->data[n->len], '\0') << "blob without its NUL at node " << out.size();
        // Built from pointer and length, so bytes after an embedded NUL stay in the result.
        out.emplace_back(n->data, n->len);
        prev = n;
    }
    EXPECT_EQ(list.count, static_cast<int>(out.size()));
    return out;
}

enum class Op {
    Append, AppendUnique, Insert, SortedUp, SortedDown,  // arg: the blob
    NextPtr,   // want: the blob returned (on rc 1)
    Next,      // size: the buffer size; want: the blob copied (on rc 1)
    Delete, Clear, Reset,
    Count,     // rc: the expected count
    Copy,      // copies the list into the second list
    CopyNull,  // copies a NULL source into the second list
};

// One call and its expected outcome. The op decides which of the other fields are read, while rc
// is compared for every op; for Count it holds the number of nodes instead of a return code.
struct Step {
    Op op;
    std::string arg;
    int rc = GM_RC_OK;
    std::string want = {};
    std::uint32_t size = 0;
};

// A case without a copy step leaves want_copy empty, which then checks that the second list was
// never touched.
struct Case {
    const char* name;
    std::vector<Step> steps;
    Blobs want;             // the list at the end
    Blobs want_copy = {};   // the second list at the end
};

// googletest finds this overload by argument-dependent lookup and prints the name in failures
// instead of the raw bytes of the parameter.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

Step add(const std::string& blob) { return {Op::Append, blob}; }
Step next(const std::string& blob) { return {Op::NextPtr, "", GM_RC_OK, blob}; }
Step at_end() { return {Op::NextPtr, "", GM_RC_END}; }
Step op(Op o, int rc = GM_RC_OK) { return {o, "", rc}; }

// The cursor cases describe a cursor that stays on the node last returned. With "a" returned and
// the end reported, appending "b" must make the next call return "b"; a cursor dropped at the end
// would give "a" again. In the unsigned comparison case, \xE9 is 233 and "z" is 122, so "z" comes
// first; as a signed char \xE9 would be -23 and the order would flip. Blobs with an inner NUL pass
// an explicit length, since a plain literal would stop at the NUL.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // Cursor rules.
        {"walk returns nodes in order, then 6 for good",
         {add("a"), add("b"), next("a"), next("b"), at_end(), at_end()}, {"a", "b"}},
        {"empty list: 6, then an appended node is returned",
         {at_end(), add("x"), next("x"), at_end()}, {"x"}},
        {"after the end, a node appended later is returned next",
         {add("a"), next("a"), at_end(), add("b"), next("b"), at_end()}, {"a", "b"}},
        {"reset starts the walk at the head again",
         {add("a"), add("b"), next("a"), next("b"), op(Op::Reset), next("a")}, {"a", "b"}},
        {"deleting the cursor node goes on with the node that followed it",
         {add("a"), add("b"), add("c"), next("a"), next("b"), op(Op::Delete), next("c"), at_end()},
         {"a", "c"}},
        {"deleting the head while it is the cursor returns the new head next",
         {add("a"), add("b"), next("a"), op(Op::Delete), next("b")}, {"b"}},
        {"deleting every node inside a walk",
         {add("a"), add("b"), next("a"), op(Op::Delete), next("b"), op(Op::Delete), at_end()}, {}},
        {"delete with no cursor deletes nothing",
         {add("a"), op(Op::Delete, GM_RC_END), op(Op::Reset), op(Op::Delete, GM_RC_END)}, {"a"}},
        {"insert with no cursor makes a new head", {add("b"), {Op::Insert, "a"}}, {"a", "b"}},
        {"insert goes after the cursor and the cursor stays",
         {add("a"), add("c"), next("a"), {Op::Insert, "b"}, next("b"), next("c")}, {"a", "b", "c"}},
        {"count walks all nodes and leaves the cursor",
         {add("a"), add("b"), add("c"), next("a"), next("b"), {Op::Count, "", 3}, next("c")},
         {"a", "b", "c"}},
        {"next copies into a buffer that fits exactly",
         {add("abc"), {Op::Next, "", GM_RC_OK, "abc", 3}}, {"abc"}},
        {"next refuses a small buffer and moves past the node",
         {add("abc"), add("d"), {Op::Next, "", GM_RC_FAIL, "", 2}, {Op::Next, "", GM_RC_OK, "d", 2}},
         {"abc", "d"}},
        {"a blob of length 0 is kept and returned with len 0",
         {add(""), next(""), {Op::Count, "", 1}}, {""}},
        {"bytes after a NUL are kept",
         {add(std::string("a\0b", 3)), next(std::string("a\0b", 3))}, {std::string("a\0b", 3)}},
        {"clear empties the list and a cleared list is used again",
         {add("a"), add("b"), next("a"), op(Op::Clear), at_end(), op(Op::Clear, GM_RC_END),
          add("c"), next("c")},
         {"c"}},
        {"clear of an empty list is 6", {op(Op::Clear, GM_RC_END)}, {}},
        // Unique appends.
        {"append_unique refuses an identical blob",
         {add("abc"), {Op::AppendUnique, "abc", GM_RC_DUPLICATE}}, {"abc"}},
        {"append_unique adds a prefix of an existing blob",
         {add("abc"), {Op::AppendUnique, "ab"}, {Op::AppendUnique, "abcd"}}, {"abc", "ab", "abcd"}},
        // Sorted insertion.
        {"ascending into an empty list", {{Op::SortedUp, "m"}}, {"m"}},
        {"ascending before a single larger node", {add("m"), {Op::SortedUp, "c"}}, {"c", "m"}},
        {"ascending after a single smaller node", {add("c"), {Op::SortedUp, "m"}}, {"c", "m"}},
        {"ascending between nodes",
         {{Op::SortedUp, "d"}, {Op::SortedUp, "b"}, {Op::SortedUp, "c"}, {Op::SortedUp, "a"},
          {Op::SortedUp, "e"}},
         {"a", "b", "c", "d", "e"}},
        {"descending",
         {{Op::SortedDown, "b"}, {Op::SortedDown, "d"}, {Op::SortedDown, "c"}, {Op::SortedDown, "a"}},
         {"d", "c", "b", "a"}},
        {"a prefix sorts before the longer text", {add("ab"), {Op::SortedUp, "a"}}, {"a", "ab"}},
        {"bytes compare unsigned", {add("\xE9"), {Op::SortedUp, "z"}}, {"z", "\xE9"}},
        {"equal blobs go after their equals",
         {{Op::SortedUp, "b"}, {Op::SortedUp, "a"}, {Op::SortedUp, "b"}, {Op::SortedUp, "c"}},
         {"a", "b", "b", "c"}},
        {"sorted insertion resets the cursor",
         {add("a"), add("c"), next("a"), next("c"), {Op::SortedUp, "b"}, next("a")},
         {"a", "b", "c"}},
        // Copies.
        {"copy keeps order, bytes and lengths and shares nothing",
         {add("a"), add(""), add(std::string("x\0y", 3)), op(Op::Copy), op(Op::Clear)},
         {},
         {"a", "", std::string("x\0y", 3)}},
        {"copy of an empty list gives an empty list", {op(Op::Copy)}, {}, {}},
        {"copy of a NULL source is 2 and an empty list", {op(Op::CopyNull, GM_RC_FAIL)}, {}, {}},
        {"copy replaces what the destination held (it is initialised first)",
         {add("a"), op(Op::Copy), op(Op::Copy)},
         {"a"},
         {"a"}},
    };
    return all;
}

class BlobListCases : public testing::TestWithParam<Case> {};

TEST_P(BlobListCases, Run) {
    const Case& c = GetParam();
    // Zero-initialised and used without ULVLIST_init: the cases rely on an all-zero handle being a
    // valid empty list.
    ULVLIST_handle_typ list{};
    ULVLIST_handle_typ copy{};
    std::vector<ULVLIST_handle_typ> old_copies;   // a copy over a copy: keep the first to free it
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
        const Step& s = c.steps[i];
        // Adds the step's index to every failure inside this iteration, including those raised in
        // contents().
        SCOPED_TRACE("step " + std::to_string(i));
        auto len = static_cast<int>(s.arg.size());
        switch (s.op) {
            case Op::Append: EXPECT_EQ(ULVLIST_append(&list, s.arg.data(), len), s.rc); break;
            case Op::AppendUnique:
                EXPECT_EQ(ULVLIST_append_unique(&list, s.arg.data(), s.arg.size()), s.rc);
                break;
            case Op::Insert: EXPECT_EQ(ULVLIST_insert(&list, s.arg.data(), len), s.rc); break;
            case Op::SortedUp:
                EXPECT_EQ(ULVLIST_insert_sorted(&list, s.arg.data(), len, 1), s.rc);
                break;
            case Op::SortedDown:
                EXPECT_EQ(ULVLIST_insert_sorted(&list, s.arg.data(), len, 0), s.rc);
                break;
            case Op::NextPtr: {
                void* data = nullptr;
                // Preset to a non-zero value so that the case with an empty blob shows that the
                // call really wrote the length.
                std::uint32_t n = 99;
                // ASSERT leaves the whole test, because the pointer and the length below mean
                // nothing after an unexpected return code.
                ASSERT_EQ(ULVLIST_next_ptr(&list, &data, &n), s.rc);
                if (s.rc == GM_RC_OK) {
                    EXPECT_EQ(std::string(static_cast<char*>(data), n), s.want);
                    // Equal pointers show two things: the cursor stands on the node just returned,
                    // and the caller gets that node's own storage.
                    EXPECT_EQ(data, list.current->data) << "not the node's own copy";
                }
                break;
            }
            case Op::Next: {
                char buf[16];
                // The filler makes stray writes visible. With "abc" and size 3, buf[3] must still
                // be '#', so the copy adds no NUL of its own; with size 2 the call is refused and
                // even buf[0] must be unchanged.
                std::memset(buf, '#', sizeof buf);
                std::uint32_t n = 99;
                ASSERT_EQ(ULVLIST_next(&list, buf, s.size, &n), s.rc);
                if (s.rc == GM_RC_OK) {
                    EXPECT_EQ(std::string(buf, n), s.want);
                    EXPECT_EQ(buf[n], '#') << "wrote past the blob";
                } else {
                    EXPECT_EQ(buf[0], '#') << "wrote into a buffer that was too small";
                }
                break;
            }
            case Op::Delete: EXPECT_EQ(ULVLIST_delete(&list), s.rc); break;
            case Op::Clear: EXPECT_EQ(ULVLIST_clear(&list), s.rc); break;
            case Op::Reset: EXPECT_EQ(ULVLIST_reset(&list), s.rc); break;
            case Op::Count: EXPECT_EQ(ULVLIST_count(&list), s.rc); break;
            case Op::Copy:
                // The copy initialises its destination without freeing the nodes there, so the old
                // handle is kept as their only owner. With two copies in a row, the first push
                // stores an empty handle and the second the one holding the first "a".
                old_copies.push_back(copy);
                EXPECT_EQ(ULVLIST_copy(&list, &copy), s.rc);
                break;
            case Op::CopyNull:
                copy.count = 7;   // garbage that the copy must initialise
                copy.head = nullptr;
                // If the count of 7 survived, the contents() check at the end would report 7
                // against 0 nodes.
                EXPECT_EQ(ULVLIST_copy(nullptr, &copy), s.rc);
                break;
        }
        // The returned blobs are dropped; the call is made for the checks inside it.
        contents(list);
    }
    EXPECT_EQ(contents(list), c.want);
    EXPECT_EQ(contents(copy), c.want_copy);
    // A copy starts with no cursor, wherever the source's cursor stands.
    EXPECT_EQ(copy.current, nullptr);
    ULVLIST_clear(&list);
    ULVLIST_clear(&copy);
    for (auto& h : old_copies) ULVLIST_clear(&h);
}

// googletest accepts only letters, digits and underscores in a test name, and names must be
// unique. "clear of an empty list is 6" becomes "clear_of_an_empty_list_is_6"; two case names that
// differ only in punctuation would collide. The cast is needed because isalnum is undefined for
// negative char values.
std::string case_name(const testing::TestParamInfo<Case>& info) {
    std::string name;
    for (const char* p = info.param.name; *p != '\0'; ++p)
        name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(UlvList, BlobListCases, testing::ValuesIn(cases()), case_name);

TEST(UlvListEdges, NullHandlesAndForeignNodes) {
    ULVLIST_node* out = nullptr;
    void* data = nullptr;
    std::uint32_t len = 0;
    EXPECT_EQ(ULVLIST_init(nullptr), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_append(nullptr, "a", 1), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_append_unique(nullptr, "a", 1), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_insert(nullptr, "a", 1), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_insert_sorted(nullptr, "a", 1, 1), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_delete(nullptr), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_clear(nullptr), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_reset(nullptr), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_next_ptr(nullptr, &data, &len), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_next(nullptr, &out, sizeof out, &len), GM_RC_FAIL);
    // The result here is a number of nodes, so a null handle counts as 0 instead of giving an
    // error code.
    EXPECT_EQ(ULVLIST_count(nullptr), 0);
    EXPECT_EQ(ULV_list_insert_ptr(nullptr, nullptr, "a", 1), GM_RC_FAIL);
    EXPECT_EQ(ULV_list_delete_ptr(nullptr, nullptr), GM_RC_FAIL);

    // A node of another list is not deleted; nothing changes.
    ULVLIST_handle_typ a{};
    ULVLIST_handle_typ b{};
    ASSERT_EQ(ULVLIST_append(&a, "a", 1), GM_RC_OK);
    ASSERT_EQ(ULVLIST_append(&b, "b", 1), GM_RC_OK);
    // A node that is not found gives GM_RC_END, distinct from the GM_RC_FAIL for null arguments
    // above.
    EXPECT_EQ(ULV_list_delete_ptr(&a, b.head), GM_RC_END);
    EXPECT_EQ(contents(a), Blobs{"a"});
    EXPECT_EQ(contents(b), Blobs{"b"});

    // A negative length is refused and nothing is added.
    EXPECT_EQ(ULVLIST_append(&a, "x", -1), GM_RC_FAIL);
    EXPECT_EQ(ULVLIST_insert(&a, "x", -1), GM_RC_FAIL);
    EXPECT_EQ(contents(a), Blobs{"a"});
    ULVLIST_clear(&a);
    ULVLIST_clear(&b);
}

TEST(UlvListEdges, HandleCopiesShareNodesButNotTheCursor) {
    ULVLIST_handle_typ list{};
    ULVLIST_append(&list, "one", 3);
    ULVLIST_append(&list, "two", 3);
    void* data = nullptr;
    std::uint32_t len = 0;
    ASSERT_EQ(ULVLIST_next_ptr(&list, &data, &len), GM_RC_OK);

    // Plain struct assignment copies the head and cursor pointers, not the nodes. Only one of the
    // two handles may be cleared, or the nodes would be freed twice.
    ULVLIST_handle_typ view = list;
    // The copied cursor already stands on "one"; without the reset the next call would return
    // "two".
    ULVLIST_reset(&view);
    ASSERT_EQ(ULVLIST_next_ptr(&view, &data, &len), GM_RC_OK);
    static_cast<char*>(data)[0] = 'O';   // callers may change bytes in place
    ASSERT_EQ(ULVLIST_next_ptr(&list, &data, &len), GM_RC_OK);
    EXPECT_STREQ(static_cast<char*>(data), "two");   // the caller's cursor did not move
    EXPECT_STREQ(list.head->data, "One");

    // A blob given without its terminator reads back as a C string.
    char raw[3] = {'x', 'y', 'z'};
    // Only two of the three bytes are passed, so a missing terminator could not go unnoticed as
    // "xy". The cursor stands on "two", which makes this new node the next one returned.
    ULVLIST_append(&list, raw, 2);
    ASSERT_EQ(ULVLIST_next_ptr(&list, &data, &len), GM_RC_OK);
    EXPECT_STREQ(static_cast<char*>(data), "xy");

    // The nodes are plain heap blocks: code that owns the list may free them itself.
    ULVLIST_node* node = list.head;
    // Freeing a node by hand means keeping the handle consistent: the second node becomes the
    // head, loses its back link, and the count drops from 3 to 2, before the old head is released.
    list.head = node->next;
    list.head->prev = nullptr;
    list.count--;
    list.current = nullptr;
    // The blob is a separate allocation reached only through the node, so it is freed first.
    std::free(node->data);
    std::free(node);
    EXPECT_EQ(ULVLIST_count(&list), 2);
    EXPECT_EQ(ULVLIST_clear(&list), GM_RC_OK);
}

}  // namespace
