// The in-house libraries' small containers: a doubly linked list with a cursor and a
// growable, always zero-terminated byte buffer. Neither locks; callers serialise.
//
// Results: 0 success, -1 general failure, -44 no memory, -61 end of the list.
#pragma once

#include <cstdint>

// A node's size when it holds the caller's pointer rather than a copy.
inline constexpr std::int32_t FESK_LIST_POINTER_SIZE = -7;

struct FESK_NODE {
    void* data;
    std::int32_t size;   // bytes copied, or FESK_LIST_POINTER_SIZE
    FESK_NODE* next;
    FESK_NODE* prev;
    std::int32_t owned;   // 1 when data is the list's own copy (freed with the node)
};

// Made by the first insertion into an empty holder; freed with its last node.
struct FESK_LIST {
    FESK_NODE* first;
    FESK_NODE* cursor;   // the node last handed out; none before the first step
    FESK_NODE* last;
    std::int32_t count;
    std::int32_t owns_data;   // 1 when started by a copying insertion
};

// Insertion positions of FESK_List_Insert.
inline constexpr int FESK_LIST_END = 1;
inline constexpr int FESK_LIST_FRONT = 2;
inline constexpr int FESK_LIST_BEFORE_CURSOR = 3;

int FESK_List_Rewind(FESK_LIST* list);
int FESK_List_Current(FESK_LIST* list, void** data, std::int32_t* size);
int FESK_List_Next(FESK_LIST* list, void** data, std::int32_t* size);
// As Current/Next, copying the node's bytes into buffer (which must hold them).
int FESK_List_CurrentCopy(FESK_LIST* list, void* buffer, std::int32_t* size);
int FESK_List_NextCopy(FESK_LIST* list, void* buffer, std::int32_t* size);
int FESK_List_RemoveCurrent(FESK_LIST** holder);
void FESK_List_Free(FESK_LIST** holder);
std::int32_t FESK_List_Count(const FESK_LIST* list);

int FESK_List_Insert(FESK_LIST** holder, const void* data, std::int32_t size, int position, int copy);
int FESK_List_AppendCopy(FESK_LIST** holder, const void* data, std::int32_t size);
int FESK_List_PrependCopy(FESK_LIST** holder, const void* data, std::int32_t size);
int FESK_List_InsertCopy(FESK_LIST** holder, const void* data, std::int32_t size);
int FESK_List_Append(FESK_LIST** holder, void* pointer);
int FESK_List_Prepend(FESK_LIST** holder, void* pointer);
int FESK_List_InsertBefore(FESK_LIST** holder, void* pointer);

struct FESK_BUFFER {
    unsigned char* data;   // zeroed when allocated; always ends in a zero byte
    std::int32_t length;   // bytes used
    std::int32_t room;     // bytes free
};

FESK_BUFFER* FESK_Buffer_New(std::int32_t size);
// Adds n bytes; answers the data (the old data when memory ran out and nothing was added).
unsigned char* FESK_Buffer_Append(FESK_BUFFER* buffer, const void* bytes, std::int32_t n);
void FESK_Buffer_Free(FESK_BUFFER* buffer);
unsigned char* FESK_Buffer_Data(const FESK_BUFFER* buffer);
std::int32_t FESK_Buffer_Length(const FESK_BUFFER* buffer);
