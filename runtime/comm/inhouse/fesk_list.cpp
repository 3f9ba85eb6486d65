/*
 * Keeps a doubly linked list with one built-in cursor, and a byte buffer that grows on append. The
 * list functions that add or remove nodes take the address of the caller's list pointer, because
 * the first insertion allocates the list and removing the last node frees it, so a null pointer is
 * simply an empty list. Walking goes through two step helpers that move the cursor and two
 * hand-out helpers that deliver the node. The insertion variants all funnel into one function,
 * differing in position and in whether the data is copied. The cursor lives in the list itself, so
 * two walks over one list disturb each other.
 */
#include "runtime/comm/inhouse/fesk_list.h"

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

// A node's data is freed with it only when it is the list's own copy, so a list that mixes
// copies and caller pointers neither frees a caller's pointer nor leaks a copy.
void free_node(FESK_NODE* node) {
    if (node->owned != 0) std::free(node->data);
    std::free(node);
}

// A node without data gives -1 although the cursor has already moved to it. That differs from the
// -61 at the end, so a caller can step past such a node.
int hand_out(FESK_NODE* node, void** data, std::int32_t* size) {
    if (data != nullptr) *data = node->data;
    if (size != nullptr) *size = node->size;
    return node->data == nullptr ? -1 : 0;
}

// A node holding a caller's pointer has a negative size, so nothing is copied for it and buffer
// stays untouched although the result is 0.
int hand_out_copy(FESK_NODE* node, void* buffer, std::int32_t* size) {
    if (size != nullptr) *size = node->size;
    if (node->data == nullptr) return -1;
    if (buffer != nullptr && node->size > 0) std::memcpy(buffer, node->data, static_cast<std::size_t>(node->size));
    return 0;
}

// Starts an unstarted walk at the first node: after a rewind, Current gives node one and the Next
// after it gives node two.
bool step_current(FESK_LIST* list) {
    if (list->cursor == nullptr) list->cursor = list->first;
    return list->cursor != nullptr;
}

// At the end this keeps failing without wrapping round. Because the cursor is still on the last
// node, a node appended later is found by the next step.
bool step_next(FESK_LIST* list) {
    if (list->cursor == nullptr) {
        list->cursor = list->first;
        return list->cursor != nullptr;
    }
    if (list->cursor->next == nullptr) return false;   // the cursor stays on the last node
    list->cursor = list->cursor->next;
    return true;
}

// A null before also covers the empty list, where first and last both become the new node. The
// count is left to the caller.
void link_before(FESK_LIST* list, FESK_NODE* node, FESK_NODE* before) {
    if (before == nullptr) {   // at the end
        node->prev = list->last;
        node->next = nullptr;
        if (list->last != nullptr) list->last->next = node;
        list->last = node;
        if (list->first == nullptr) list->first = node;
        return;
    }
    node->next = before;
    node->prev = before->prev;
    if (before->prev != nullptr) {
        before->prev->next = node;
    } else {
        list->first = node;
    }
    before->prev = node;
}

}  // namespace

int FESK_List_Rewind(FESK_LIST* list) {
    if (list == nullptr) return -1;
    list->cursor = nullptr;
    return 0;
}

int FESK_List_Current(FESK_LIST* list, void** data, std::int32_t* size) {
    if (list == nullptr || !step_current(list)) return -61;
    return hand_out(list->cursor, data, size);
}

int FESK_List_Next(FESK_LIST* list, void** data, std::int32_t* size) {
    if (list == nullptr || !step_next(list)) return -61;
    return hand_out(list->cursor, data, size);
}

int FESK_List_CurrentCopy(FESK_LIST* list, void* buffer, std::int32_t* size) {
    if (list == nullptr || !step_current(list)) return -61;
    return hand_out_copy(list->cursor, buffer, size);
}

int FESK_List_NextCopy(FESK_LIST* list, void* buffer, std::int32_t* size) {
    if (list == nullptr || !step_next(list)) return -61;
    return hand_out_copy(list->cursor, buffer, size);
}

// Unlinks the cursor's node; without a cursor there is nothing to remove and the result is -1.
int FESK_List_RemoveCurrent(FESK_LIST** holder) {
    if (holder == nullptr || *holder == nullptr || (*holder)->cursor == nullptr) return -1;
    FESK_LIST* list = *holder;
    FESK_NODE* node = list->cursor;
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        list->first = node->next;
    }
    if (node->next != nullptr) {
        node->next->prev = node->prev;
    } else {
        list->last = node->prev;
    }
    // Stepping back lets a Next loop delete as it goes. With A, B, C and the cursor on B, removal
    // leaves it on A and Next gives C; removing A clears the cursor and Next gives B.
    list->cursor = node->prev;
    free_node(node);
    // The list goes with its last node, so any other saved copy of the list pointer dangles from
    // here on.
    if (--list->count <= 0) {
        std::free(list);
        *holder = nullptr;
    }
    return 0;
}

void FESK_List_Free(FESK_LIST** holder) {
    if (holder == nullptr || *holder == nullptr) return;
    FESK_NODE* node = (*holder)->first;
    while (node != nullptr) {
        // Read before the node is freed, as its links are gone afterwards.
        FESK_NODE* next = node->next;
        free_node(node);
        node = next;
    }
    std::free(*holder);
    *holder = nullptr;
}

std::int32_t FESK_List_Count(const FESK_LIST* list) { return list == nullptr ? 0 : list->count; }

// The node is built before the list, so a failed allocation leaves the holder as it was. A copy of
// null data or of a size not above 0 still adds a node, one with null data.
int FESK_List_Insert(FESK_LIST** holder, const void* data, std::int32_t size, int position, int copy) {
    if (holder == nullptr) return -1;
    FESK_LIST* list = *holder;
    if (list != nullptr && position != FESK_LIST_END && position != FESK_LIST_FRONT &&
        position != FESK_LIST_BEFORE_CURSOR) {
        return -1;
    }
    auto* node = static_cast<FESK_NODE*>(std::calloc(1, sizeof(FESK_NODE)));
    if (node == nullptr) return -44;
    node->size = size;
    if (copy != 0) {
        if (data != nullptr && size > 0) {
            node->data = std::malloc(static_cast<std::size_t>(size));
            if (node->data == nullptr) {
                std::free(node);
                return -44;
            }
            std::memcpy(node->data, data, static_cast<std::size_t>(size));
            node->owned = 1;
        }
    } else {
        node->data = const_cast<void*>(data);
    }
    if (list == nullptr) {
        list = static_cast<FESK_LIST*>(std::calloc(1, sizeof(FESK_LIST)));
        if (list == nullptr) {
            // Releases the copy just made, but leaves a caller's pointer alone, since owned is
            // still 0 for it.
            free_node(node);
            return -44;
        }
        list->owns_data = copy != 0 ? 1 : 0;
        *holder = list;
    }
    switch (position) {
        case FESK_LIST_FRONT: link_before(list, node, list->first); break;
        case FESK_LIST_BEFORE_CURSOR:
            // Without a cursor the node goes to the front. With one it lands behind the walk, so
            // the following Next does not visit it.
            link_before(list, node, list->cursor != nullptr ? list->cursor : list->first);
            break;
        default: link_before(list, node, nullptr); break;
    }
    ++list->count;
    return 0;
}

int FESK_List_AppendCopy(FESK_LIST** holder, const void* data, std::int32_t size) {
    return FESK_List_Insert(holder, data, size, FESK_LIST_END, 1);
}
int FESK_List_PrependCopy(FESK_LIST** holder, const void* data, std::int32_t size) {
    return FESK_List_Insert(holder, data, size, FESK_LIST_FRONT, 1);
}
int FESK_List_InsertCopy(FESK_LIST** holder, const void* data, std::int32_t size) {
    return FESK_List_Insert(holder, data, size, FESK_LIST_BEFORE_CURSOR, 1);
}
int FESK_List_Append(FESK_LIST** holder, void* pointer) {
    return FESK_List_Insert(holder, pointer, FESK_LIST_POINTER_SIZE, FESK_LIST_END, 0);
}
int FESK_List_Prepend(FESK_LIST** holder, void* pointer) {
    return FESK_List_Insert(holder, pointer, FESK_LIST_POINTER_SIZE, FESK_LIST_FRONT, 0);
}
int FESK_List_InsertBefore(FESK_LIST** holder, void* pointer) {
    return FESK_List_Insert(holder, pointer, FESK_LIST_POINTER_SIZE, FESK_LIST_BEFORE_CURSOR, 0);
}

// ---- buffer ----

FESK_BUFFER* FESK_Buffer_New(std::int32_t size) {
    if (size < 0) return nullptr;
    auto* buffer = static_cast<FESK_BUFFER*>(std::calloc(1, sizeof(FESK_BUFFER)));
    if (buffer == nullptr) return nullptr;
    // One byte more than asked when empty, so that the data still ends in a zero byte.
    buffer->data = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(size > 0 ? size : 1), 1));
    if (buffer->data == nullptr) {
        std::free(buffer);
        return nullptr;
    }
    buffer->room = size;
    return buffer;
}

// Growing replaces the data block, so pointers from earlier calls may be stale after this one; use
// the returned pointer.
unsigned char* FESK_Buffer_Append(FESK_BUFFER* buffer, const void* bytes, std::int32_t n) {
    if (buffer == nullptr) return nullptr;
    if (bytes == nullptr || n <= 0) return buffer->data;
    // The comparison is strict to keep one spare byte: with room 10, adding 9 leaves room 1, while
    // adding 10 takes the growing path.
    if (n < buffer->room) {   // the zero byte at the end survives: room stays above 0
        std::memcpy(buffer->data + buffer->length, bytes, static_cast<std::size_t>(n));
        buffer->length += n;
        buffer->room -= n;
        return buffer->data;
    }
    // Summed in 64 bits so that the limit check sees the true total. Length 9 plus 10 new bytes
    // asks for 1043, leaving length 19 and room 1024.
    const std::int64_t wanted = static_cast<std::int64_t>(buffer->length) + n + 1024;
    // The refusal looks like success from the returned pointer; an unchanged length is what shows
    // that nothing was added.
    if (wanted > INT32_MAX) return buffer->data;
    auto* area = static_cast<unsigned char*>(std::calloc(static_cast<std::size_t>(wanted), 1));
    if (area == nullptr) return buffer->data;
    std::memcpy(area, buffer->data, static_cast<std::size_t>(buffer->length));
    std::memcpy(area + buffer->length, bytes, static_cast<std::size_t>(n));
    std::free(buffer->data);
    buffer->data = area;
    buffer->length += n;
    buffer->room = 1024;
    return buffer->data;
}

void FESK_Buffer_Free(FESK_BUFFER* buffer) {
    if (buffer == nullptr) return;
    std::free(buffer->data);
    std::free(buffer);
}

// The buffer keeps ownership of this pointer, which must not be freed by the caller.
unsigned char* FESK_Buffer_Data(const FESK_BUFFER* buffer) { return buffer == nullptr ? nullptr : buffer->data; }
std::int32_t FESK_Buffer_Length(const FESK_BUFFER* buffer) { return buffer == nullptr ? 0 : buffer->length; }
