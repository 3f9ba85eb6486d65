// Blob lists.
#include "runtime/core/ulvlist.h"

#include <cstdlib>
#include <cstring>

#include "runtime/core/os_diag.h"

namespace {

// Walks from the head because the handle keeps no tail pointer, so an append costs time in
// proportion to the list's length. An empty list gives nullptr.
ULVLIST_node* last_node(const ULVLIST_handle_typ* list) {
    ULVLIST_node* node = list->head;
    while (node != nullptr && node->next != nullptr) node = node->next;
    return node;
}

// The blob as a C string: at most len bytes, up to its first NUL.
int compare_as_c_string(const char* stored, const void* data, std::uint32_t len) {
    // Both sides are compared as unsigned char, so a byte of 0x80 or more sorts after ASCII text
    // whether or not plain char is signed.
    const auto* a = reinterpret_cast<const unsigned char*>(stored);
    const auto* b = static_cast<const unsigned char*>(data);
    for (std::uint32_t i = 0;; ++i) {
        // Past len the data reads as NUL, so it needs no terminator of its own. For stored "ab"
        // against "abc", len 3 gives -1 at index 2 (NUL against 'c') and len 2 gives 0. The stored
        // side is not overrun either: its added NUL either differs from cb or ends the comparison
        // at the test below.
        unsigned char cb = i < len ? b[i] : 0;
        if (a[i] != cb) return a[i] < cb ? -1 : 1;
        if (cb == 0) return 0;
    }
}

}  // namespace

// Writes the fields without reading them, so it works on uninitialised memory. It frees nothing: a
// handle that still owns nodes goes through ULVLIST_clear first.
int ULVLIST_init(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    list->count = 0;
    list->head = nullptr;
    list->current = nullptr;
    return GM_RC_OK;
}

int ULV_list_insert_ptr(ULVLIST_handle_typ* list, ULVLIST_node* after, const void* data,
                        std::uint32_t len) {
    if (list == nullptr) return GM_RC_FAIL;
    if (data == nullptr && len > 0) return GM_RC_FAIL;

    // Both allocations come before any link or the count is touched, which is what leaves the list
    // whole when either fails.
    auto* node = static_cast<ULVLIST_node*>(std::malloc(sizeof(ULVLIST_node)));
    OS_DIAG_TRACE(6, "malloc %d bytes #1 in ULV_list_insert_ptr : %p",
                  static_cast<int>(sizeof(ULVLIST_node)), static_cast<void*>(node));
    if (node == nullptr) return GM_RC_FAIL;
    // Widened before the 1 is added: in 32 bits a len of 4294967295 would wrap to 0 bytes.
    std::size_t bytes = static_cast<std::size_t>(len) + 1;
    auto* blob = static_cast<char*>(std::malloc(bytes));
    OS_DIAG_TRACE(6, "malloc %d bytes #2 in ULV_list_insert_ptr : %p", static_cast<int>(bytes),
                  static_cast<void*>(blob));
    if (blob == nullptr) {
        OS_DIAG_TRACE(6, "free #1 in ULV_list_insert_ptr : %p", static_cast<void*>(node));
        std::free(node);
        return GM_RC_FAIL;
    }
    std::memset(blob, 0, bytes);
    // The zero fill above supplies the NUL at blob[len]. With len 0 data may be nullptr, so the
    // copy is skipped.
    if (len > 0) std::memcpy(blob, data, len);
    node->data = blob;
    node->len = len;
    list->count++;

    if (list->head == nullptr) {
        node->prev = nullptr;
        node->next = nullptr;
        list->head = node;
    } else if (after == nullptr) {
        node->prev = nullptr;
        node->next = list->head;
        list->head->prev = node;
        list->head = node;
    } else {
        node->prev = after;
        node->next = after->next;
        // The old successor must be re-pointed while after->next still names it; the next line
        // overwrites that link.
        if (after->next != nullptr) after->next->prev = node;
        after->next = node;
    }
    return GM_RC_OK;
}

void ULV_list_link_last(ULVLIST_handle_typ* list, ULVLIST_node* tail, ULVLIST_node* node) {
    node->prev = tail;
    node->next = nullptr;
    if (tail != nullptr) {
        tail->next = node;
    } else {
        list->head = node;
    }
    ++list->count;
}

int ULV_list_delete_ptr(ULVLIST_handle_typ* list, ULVLIST_node* node) {
    if (list == nullptr) return GM_RC_FAIL;
    // The walk compares addresses and reads nothing through node, so a pointer that is not in the
    // list, nullptr included, ends in GM_RC_END instead of being dereferenced.
    ULVLIST_node* walk = list->head;
    while (walk != nullptr && walk != node) walk = walk->next;
    if (walk == nullptr) return GM_RC_END;
    return ULV_list_delete_known(list, node);
}

int ULV_list_delete_known(ULVLIST_handle_typ* list, ULVLIST_node* node) {
    if (list == nullptr || node == nullptr) return GM_RC_FAIL;
    if (node->prev != nullptr)
        node->prev->next = node->next;
    else
        list->head = node->next;
    if (node->next != nullptr) node->next->prev = node->prev;
    // Stepping back keeps a walk whole: with A, B, C and B deleted, the cursor is on A and
    // ULVLIST_next_ptr gives C. Deleting the head leaves no cursor, so the walk goes on at the new
    // head. The cursor moves even when it stood on some other node.
    list->current = node->prev;
    if (list->count > 0) list->count--;

    OS_DIAG_TRACE(6, "free #1 in ULV_list_delete_ptr : %p", static_cast<void*>(node->data));
    std::free(node->data);
    OS_DIAG_TRACE(6, "free #2 in ULV_list_delete_ptr : %p", static_cast<void*>(node));
    std::free(node);
    return GM_RC_OK;
}

int ULVLIST_append(ULVLIST_handle_typ* list, const void* data, int len) {
    if (list == nullptr || len < 0) return GM_RC_FAIL;
    return ULV_list_insert_ptr(list, last_node(list), data, static_cast<std::uint32_t>(len));
}

int ULVLIST_append_unique(ULVLIST_handle_typ* list, const void* data, std::uint32_t len) {
    if (list == nullptr) return GM_RC_FAIL;
    if (data == nullptr && len > 0) return GM_RC_FAIL;
    ULVLIST_node* last = nullptr;
    for (ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        // Lengths are compared first, so memcmp stays inside the stored blob; the len 0 test keeps
        // a null data pointer away from it.
        if (node->len == len && (len == 0 || std::memcmp(node->data, data, len) == 0))
            return GM_RC_DUPLICATE;
        // Remembering the tail here spares the insertion a second walk.
        last = node;
    }
    return ULV_list_insert_ptr(list, last, data, len);
}

int ULVLIST_insert(ULVLIST_handle_typ* list, const void* data, int len) {
    if (list == nullptr || len < 0) return GM_RC_FAIL;
    return ULV_list_insert_ptr(list, list->current, data, static_cast<std::uint32_t>(len));
}

int ULVLIST_insert_sorted(ULVLIST_handle_typ* list, const void* data, int len, int ascending) {
    if (list == nullptr || len < 0) return GM_RC_FAIL;
    if (data == nullptr && len > 0) return GM_RC_FAIL;
    ULVLIST_reset(list);
    auto ulen = static_cast<std::uint32_t>(len);
    ULVLIST_node* before = nullptr;   // the node to insert after; none: as the head
    for (ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        int cmp = compare_as_c_string(node->data, data, ulen);
        // Only a strict difference stops the walk, which puts equal blobs before the new one.
        // Ascending "b" into "a", "c": "a" gives -1 and is passed, "c" gives 1, and the copy goes
        // after "a". If the first node stops the walk, node->prev is nullptr and the copy becomes
        // the head.
        if (ascending ? cmp > 0 : cmp < 0) {
            return ULV_list_insert_ptr(list, node->prev, data, ulen);
        }
        before = node;
    }
    return ULV_list_insert_ptr(list, before, data, ulen);
}

int ULVLIST_delete(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    if (list->current == nullptr) return GM_RC_END;
    return ULV_list_delete_ptr(list, list->current);
}

int ULVLIST_clear(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    if (list->head == nullptr) return GM_RC_END;
    ULVLIST_node* node = list->head;
    // The handle is emptied first, so it does not point at freed nodes while the loop runs.
    list->count = 0;
    list->head = nullptr;
    list->current = nullptr;
    while (node != nullptr) {
        // The link has to be read before the node holding it is freed.
        ULVLIST_node* next = node->next;
        OS_DIAG_TRACE(6, "free #1 in ULVLIST_clear : %p", static_cast<void*>(node->data));
        std::free(node->data);
        OS_DIAG_TRACE(6, "free #2 in ULVLIST_clear : %p", static_cast<void*>(node));
        std::free(node);
        node = next;
    }
    return GM_RC_OK;
}

int ULVLIST_reset(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    list->current = nullptr;
    return GM_RC_OK;
}

int ULVLIST_next_ptr(ULVLIST_handle_typ* list, void** data, std::uint32_t* len) {
    if (list == nullptr) return GM_RC_FAIL;
    ULVLIST_node* next = list->current == nullptr ? list->head : list->current->next;
    if (next == nullptr) return GM_RC_END;
    list->current = next;
    if (data != nullptr) *data = next->data;
    if (len != nullptr) *len = next->len;
    return GM_RC_OK;
}

int ULVLIST_next(ULVLIST_handle_typ* list, void* buffer, std::uint32_t size, std::uint32_t* len) {
    void* data = nullptr;
    std::uint32_t found = 0;
    int rc = ULVLIST_next_ptr(list, &data, &found);
    if (rc != GM_RC_OK) return rc;
    if (size < found || (buffer == nullptr && found > 0)) {
        OS_DIAG_TRACE(4, "ULVLIST_next: Cannot get entry due to size. in_size = %d, out_size = %d",
                      static_cast<int>(size), static_cast<int>(found));
        return GM_RC_FAIL;
    }
    if (found > 0) std::memcpy(buffer, data, found);
    // Written on success only: after a size failure the caller cannot read the needed size from
    // len.
    if (len != nullptr) *len = found;
    return GM_RC_OK;
}

int ULVLIST_count(const ULVLIST_handle_typ* list) {
    if (list == nullptr) return 0;
    // The copied handle has its own cursor, so a walk the caller has under way is not disturbed.
    // The count field is not consulted.
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    int n = 0;
    while (ULVLIST_next_ptr(&walk, nullptr, nullptr) == GM_RC_OK) ++n;
    return n;
}

int ULVLIST_copy(const ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest) {
    if (dest == nullptr) return GM_RC_FAIL;
    ULVLIST_init(dest);
    if (source == nullptr) return GM_RC_FAIL;
    int rc = GM_RC_OK;
    ULVLIST_node* last = nullptr;
    for (const ULVLIST_node* node = source->head; node != nullptr; node = node->next) {
        rc = ULV_list_insert_ptr(dest, last, node->data, node->len);
        if (rc != GM_RC_OK) break;
        // The new node is the head after the first insertion and the successor of last after each
        // later one, so no copy needs a search for the tail.
        last = last == nullptr ? dest->head : last->next;
    }
    return rc;
}
