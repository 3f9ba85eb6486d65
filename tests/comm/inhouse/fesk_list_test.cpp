/*
 * Tests a linked list walked by a built-in cursor and a byte buffer that grows when needed. The
 * list is reached through a holder pointer: the first insertion into a null holder creates it, and
 * removing the last node or freeing the list sets the holder back to null. Nodes hold either the
 * caller's pointer or a copy of the bytes, and the ownership flag tells which. Because walking,
 * removing and inserting share the cursor, the order of calls in each test decides what the later
 * ones see.
 */
#include "runtime/comm/inhouse/fesk_list.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Sizes include the terminator, so the copies can be read back as C strings. The caller frees the
// list.
FESK_LIST* three_texts() {
    FESK_LIST* list = nullptr;
    for (const char* t : {"one", "two", "three"}) {
        EXPECT_EQ(FESK_List_AppendCopy(&list, t, static_cast<std::int32_t>(std::strlen(t) + 1)), 0);
    }
    return list;
}

// Moves the shared cursor: it rewinds first and leaves it on the last node. Nodes must hold
// terminated text, and one without data would end the walk early, since its answer is not 0.
std::string walk(FESK_LIST* list) {
    std::string out;
    FESK_List_Rewind(list);
    void* data = nullptr;
    std::int32_t size = 0;
    while (FESK_List_Next(list, &data, &size) == 0) out += std::string(static_cast<char*>(data)) + ",";
    return out;
}

}  // namespace

TEST(FeskList, NextWalksThreeNodesThenEndsOnTheLastAndRemoveBacksUp) {
    FESK_LIST* list = three_texts();
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list->owns_data, 1);
    void* data = nullptr;
    std::int32_t size = 0;
    for (const char* want : {"one", "two", "three"}) {
        ASSERT_EQ(FESK_List_Next(list, &data, &size), 0);
        EXPECT_STREQ(static_cast<char*>(data), want);
        EXPECT_EQ(size, static_cast<std::int32_t>(std::strlen(want) + 1));
    }
    // Reaching the end does not clear the cursor, so the last node can still be read or removed.
    EXPECT_EQ(FESK_List_Next(list, &data, &size), -61);
    ASSERT_EQ(FESK_List_Current(list, &data, &size), 0);
    EXPECT_STREQ(static_cast<char*>(data), "three");   // the cursor stayed on the third

    EXPECT_EQ(FESK_List_RemoveCurrent(&list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(FESK_List_Count(list), 2);
    // After the removal the cursor rests on the node before the removed one.
    ASSERT_EQ(FESK_List_Current(list, &data, &size), 0);
    EXPECT_STREQ(static_cast<char*>(data), "two");
    EXPECT_EQ(walk(list), "one,two,");
    FESK_List_Free(&list);
    EXPECT_EQ(list, nullptr);
}

TEST(FeskList, RemovingTheOnlyNodeFreesTheListAndClearsTheHolder) {
    FESK_LIST* list = nullptr;
    int payload = 7;
    ASSERT_EQ(FESK_List_Append(&list, &payload), 0);
    EXPECT_EQ(list->owns_data, 0);
    void* data = nullptr;
    std::int32_t size = 0;
    // With no cursor set, this lands on the first node, which gives the removal below something to
    // act on.
    ASSERT_EQ(FESK_List_Current(list, &data, &size), 0);
    EXPECT_EQ(data, &payload);
    // A pointer stored without copying has no known length, so a fixed size is reported.
    EXPECT_EQ(size, FESK_LIST_POINTER_SIZE);
    EXPECT_EQ(FESK_List_RemoveCurrent(&list), 0);
    EXPECT_EQ(list, nullptr);
    EXPECT_EQ(payload, 7);   // the caller's pointer was not freed
}

TEST(FeskList, NoListAndNoCursorAnswers) {
    FESK_LIST* list = nullptr;
    void* data = nullptr;
    std::int32_t size = 0;
    // The codes differ by call: rewinding or removing without a list is -1, while reading from
    // none looks like the end of a walk, -61.
    EXPECT_EQ(FESK_List_Rewind(nullptr), -1);
    EXPECT_EQ(FESK_List_Current(nullptr, &data, &size), -61);
    EXPECT_EQ(FESK_List_Next(nullptr, &data, &size), -61);
    EXPECT_EQ(FESK_List_Count(nullptr), 0);
    EXPECT_EQ(FESK_List_RemoveCurrent(&list), -1);
    list = three_texts();
    EXPECT_EQ(FESK_List_RemoveCurrent(&list), -1);   // no cursor yet
    EXPECT_EQ(FESK_List_Count(list), 3);
    // A node without data answers -1 but still moves the cursor.
    ASSERT_EQ(FESK_List_Append(&list, nullptr), 0);
    ASSERT_EQ(FESK_List_Next(list, &data, &size), 0);
    ASSERT_EQ(FESK_List_Next(list, &data, &size), 0);
    ASSERT_EQ(FESK_List_Next(list, &data, &size), 0);
    // The three text nodes have been passed, so this is the empty one; the -61 after it proves
    // that the cursor did move.
    EXPECT_EQ(FESK_List_Next(list, &data, &size), -1);
    EXPECT_EQ(FESK_List_Next(list, &data, &size), -61);
    FESK_List_Free(&list);
}

TEST(FeskList, InsertPositionsAndCopies) {
    FESK_LIST* list = nullptr;
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e";
    ASSERT_EQ(FESK_List_Append(&list, b), 0);
    ASSERT_EQ(FESK_List_Prepend(&list, a), 0);
    ASSERT_EQ(FESK_List_InsertBefore(&list, d), 0);   // no cursor: at the front
    EXPECT_EQ(walk(list), "d,a,b,");
    // Cursor on "a" (walk ended on b; rewind and step twice).
    FESK_List_Rewind(list);
    void* data = nullptr;
    std::int32_t size = 0;
    FESK_List_Next(list, &data, &size);
    FESK_List_Next(list, &data, &size);
    // The cursor is on "a", so "c" goes between "d" and "a", giving d,c,a,b.
    ASSERT_EQ(FESK_List_InsertBefore(&list, c), 0);
    EXPECT_EQ(FESK_List_Insert(&list, e, 1, 4, 0), -1);   // unknown position on an existing list
    EXPECT_EQ(FESK_List_Count(list), 4);
    EXPECT_EQ(walk(list), "d,c,a,b,");
    FESK_List_Free(&list);

    // A copy is independent of the caller's bytes and handed out by the copying walk.
    char text[] = "copy";
    // The holder is null again after the free above, so this call creates a new list.
    ASSERT_EQ(FESK_List_PrependCopy(&list, text, 5), 0);
    // Overwriting the source shows that the node has its own bytes.
    std::strcpy(text, "xxxx");
    char buffer[8] = {};
    ASSERT_EQ(FESK_List_CurrentCopy(list, buffer, &size), 0);
    EXPECT_STREQ(buffer, "copy");
    EXPECT_EQ(size, 5);
    // The sole node is already current, so there is no next one.
    EXPECT_EQ(FESK_List_NextCopy(list, buffer, &size), -61);
    FESK_List_Free(&list);
}

TEST(FeskBuffer, AppendsInPlaceOnlyBelowTheRoomAndStaysTerminated) {
    FESK_BUFFER* buffer = FESK_Buffer_New(10);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffer->room, 10);
    unsigned char* first = FESK_Buffer_Append(buffer, "abcdefghi", 9);   // 9 < 10: in place
    EXPECT_EQ(first, buffer->data);
    // The room is what remains after the text. An append must leave at least one byte of it for
    // the terminator, which is why nine bytes fit into ten and ten do not.
    EXPECT_EQ(buffer->room, 1);
    EXPECT_EQ(FESK_Buffer_Length(buffer), 9);
    EXPECT_EQ(buffer->data[9], 0);
    FESK_Buffer_Free(buffer);

    buffer = FESK_Buffer_New(10);
    FESK_Buffer_Append(buffer, "0123456789", 10);   // 10 is not below the room of 10
    EXPECT_EQ(FESK_Buffer_Length(buffer), 10);
    EXPECT_EQ(buffer->room, 1024);
    // Compares eleven bytes so that the terminator after the ten digits is checked as well.
    EXPECT_EQ(std::memcmp(FESK_Buffer_Data(buffer), "0123456789", 11), 0);
    FESK_Buffer_Append(buffer, "!", 1);
    EXPECT_STREQ(reinterpret_cast<char*>(FESK_Buffer_Data(buffer)), "0123456789!");
    // The room of 1024 after growing lets this byte go in without another enlargement, leaving
    // 1023.
    EXPECT_EQ(buffer->room, 1023);
    FESK_Buffer_Free(buffer);

    // Even a size of zero gives a buffer that reads as an empty string and accepts data.
    buffer = FESK_Buffer_New(0);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(FESK_Buffer_Data(buffer)[0], 0);
    FESK_Buffer_Append(buffer, "x", 1);
    EXPECT_STREQ(reinterpret_cast<char*>(FESK_Buffer_Data(buffer)), "x");
    FESK_Buffer_Free(buffer);
}
