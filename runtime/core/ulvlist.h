// Blob lists: an ordered, doubly linked list of byte blobs with a built-in cursor.
//
// Every node owns a private heap copy of the bytes it was given, followed by one NUL, so a
// blob given as a C string without its terminator still reads as a C string from the node.
// Nodes and blobs come from the one C heap (malloc/free): a list built by one deliverable may
// be freed by the other. The handle and the node are shared layouts between the deliverables
// and the host: do not add, remove or reorder fields.
//
// An all-zero handle is a valid empty list. A handle may be copied by value: the copy shares
// the nodes but has its own cursor; only one copy may change the list. No locking: a list is
// used by one thread at a time (process-wide lists are guarded by their owner's lock).
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/core/gm_rc.h"

struct ULVLIST_node {
    char* data;           // len + 1 bytes: the blob, then one NUL
    std::uint32_t len;    // length of the blob without the added NUL
    ULVLIST_node* prev;   // none at the head
    ULVLIST_node* next;   // none at the tail
};

struct ULVLIST_handle_typ {
    std::int32_t count;      // number of nodes
    ULVLIST_node* head;      // first node, none for an empty list
    ULVLIST_node* current;   // the node last returned by a walk; none: the walk has not started
};

static_assert(sizeof(void*) == 8, "the list layouts are those of the 64-bit deliverables");
static_assert(sizeof(ULVLIST_node) == 32, "ULVLIST_node layout");
static_assert(offsetof(ULVLIST_node, data) == 0, "ULVLIST_node layout");
static_assert(offsetof(ULVLIST_node, len) == 8, "ULVLIST_node layout");
static_assert(offsetof(ULVLIST_node, prev) == 16, "ULVLIST_node layout");
static_assert(offsetof(ULVLIST_node, next) == 24, "ULVLIST_node layout");
static_assert(sizeof(ULVLIST_handle_typ) == 24, "ULVLIST_handle_typ layout");
static_assert(offsetof(ULVLIST_handle_typ, count) == 0, "ULVLIST_handle_typ layout");
static_assert(offsetof(ULVLIST_handle_typ, head) == 8, "ULVLIST_handle_typ layout");
static_assert(offsetof(ULVLIST_handle_typ, current) == 16, "ULVLIST_handle_typ layout");

// Every function gives 2 (GM_RC_FAIL) for a NULL handle unless stated otherwise.

// count 0, head and cursor none; 1.
int ULVLIST_init(ULVLIST_handle_typ* list);
// Links a copy after the last node; 1, or 2 when memory runs out or len is negative.
int ULVLIST_append(ULVLIST_handle_typ* list, const void* data, int len);
// 59 (GM_RC_DUPLICATE) and nothing added when a node with the same len and bytes exists;
// else as ULVLIST_append.
int ULVLIST_append_unique(ULVLIST_handle_typ* list, const void* data, std::uint32_t len);
// Links a copy right after the cursor node (as the new head when the cursor is none); the
// cursor does not move; 1 or 2.
int ULVLIST_insert(ULVLIST_handle_typ* list, const void* data, int len);
// Resets the cursor, then inserts in C-string order: before the first node that compares
// greater (ascending 1) or smaller (ascending 0), after any equal ones; 1 or 2.
int ULVLIST_insert_sorted(ULVLIST_handle_typ* list, const void* data, int len, int ascending);
// Deletes the cursor node (the cursor moves to its predecessor); 6 when the cursor is none.
int ULVLIST_delete(ULVLIST_handle_typ* list);
// Frees every node and blob and leaves an empty handle; 1, or 6 when already empty.
int ULVLIST_clear(ULVLIST_handle_typ* list);
// cursor := none, so the next ULVLIST_next_ptr returns the head; 1.
int ULVLIST_reset(ULVLIST_handle_typ* list);
// Advances the cursor and gives the node's own data pointer and len; 1, or 6 at the end (the
// cursor then stays on the last node, so a node appended later is returned next).
int ULVLIST_next_ptr(ULVLIST_handle_typ* list, void** data, std::uint32_t* len);
// As ULVLIST_next_ptr, then copies the blob (without the added NUL) into buffer; 2 when it
// does not fit in size bytes (the cursor has moved past that node all the same).
int ULVLIST_next(ULVLIST_handle_typ* list, void* buffer, std::uint32_t size, std::uint32_t* len);
// Number of nodes, counted by a walk of a copy of the handle; 0 for a NULL handle.
int ULVLIST_count(const ULVLIST_handle_typ* list);
// Initialises dest and appends a copy of every source node in order; 2 for a NULL source,
// else the result of the last append (it stops at the first one that fails, keeping the rest).
int ULVLIST_copy(const ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest);

// The primitive under every insertion: a copy goes after the node given (none: as the new
// head; ignored when the list is empty); 1 or 2 (the list is unchanged on failure).
int ULV_list_insert_ptr(ULVLIST_handle_typ* list, ULVLIST_node* after, const void* data,
                        std::uint32_t len);
// Links a node made by the caller (its blob allocated as the list's own) after tail, the list's
// last node (nullptr for an empty list), and counts it; the cursor is left where it is.
void ULV_list_link_last(ULVLIST_handle_typ* list, ULVLIST_node* tail, ULVLIST_node* node);
// Unlinks and frees the node; the cursor moves to its predecessor; 1, 6 when not in the list.
int ULV_list_delete_ptr(ULVLIST_handle_typ* list, ULVLIST_node* node);
// As ULV_list_delete_ptr for a node the caller knows to be in the list (found by a walk of it),
// without walking the list again to make sure.
int ULV_list_delete_known(ULVLIST_handle_typ* list, ULVLIST_node* node);
