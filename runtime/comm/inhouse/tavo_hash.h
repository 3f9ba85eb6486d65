// A chained hash table that takes its item handling (compare, copy, key text, free) as
// functions, and the typed parameter list built on it. Neither locks.
// Results: 0 success, -1 failure, -6 end of a walk.
#pragma once

#include <cstdint>

using TAVO_HashCompare = std::int32_t (*)(const void* item, const void* key_item);   // 0: match
using TAVO_HashCopy = void* (*)(const void* key_item);                               // the table's own item
using TAVO_HashKey = char* (*)(const void* item);                                    // hashed, then freed
using TAVO_HashFree = void (*)(void* item);

struct TAVO_HASH_NODE {
    void* item;
    TAVO_HASH_NODE* next;
    TAVO_HASH_NODE* prev;
    std::int32_t chain;   // index of the chain holding the node
};

struct TAVO_HASH {
    std::int32_t bucket_count;
    TAVO_HASH_NODE** buckets;
    TAVO_HASH_NODE* cursor;   // the node the running walk hands out next
    std::int32_t count;
    TAVO_HashCompare compare;
    TAVO_HashCopy copy;
    TAVO_HashKey key;
    TAVO_HashFree free;
    std::int32_t item_size;
};

// h = 31 * h + (signed) byte over the text, in unsigned 32-bit arithmetic.
std::uint32_t TAVO_Hash_String(const char* text);

TAVO_HASH* TAVO_Hash_New(TAVO_HashCompare compare, TAVO_HashCopy copy, TAVO_HashKey key, TAVO_HashFree free,
                         std::int32_t bucket_count, std::int32_t item_size);
void TAVO_Hash_Destroy(TAVO_HASH** holder);
void TAVO_Hash_Clear(TAVO_HASH** holder);
int TAVO_Hash_Insert(TAVO_HASH* table, const void* key_item);
void* TAVO_Hash_Find(const TAVO_HASH* table, const void* key_item);
int TAVO_Hash_Contains(const TAVO_HASH* table, const void* key_item);
int TAVO_Hash_Remove(TAVO_HASH* table, const void* key_item);
int TAVO_Hash_Replace(TAVO_HASH* table, const void* old_key_item, const void* new_key_item);
void* TAVO_Hash_First(TAVO_HASH* table);
void* TAVO_Hash_Next(TAVO_HASH* table);
int TAVO_Hash_FirstCopy(TAVO_HASH* table, void* buffer);
int TAVO_Hash_NextCopy(TAVO_HASH* table, void* buffer);
TAVO_HASH* TAVO_Hash_Intersect(const TAVO_HASH* table, const TAVO_HASH* other);
TAVO_HASH* TAVO_Hash_Union(const TAVO_HASH* table, const TAVO_HASH* other);
std::int32_t TAVO_Hash_Count(const TAVO_HASH* table);
int TAVO_Hash_IsEmpty(const TAVO_HASH* table);
std::int32_t TAVO_Hash_BucketOf(const TAVO_HASH* table, const void* item);
void TAVO_Hash_Dump(const TAVO_HASH* table);

// ---- parameter list ----

enum TAVO_PARAM_TYPE : std::int32_t {
    TAVO_PARAM_INT = 0,
    TAVO_PARAM_STRING = 1,
    TAVO_PARAM_BINARY = 2,
    TAVO_PARAM_STRING_ARRAY = 3,
    TAVO_PARAM_BINARY_ARRAY = 4,
};

struct TAVO_PARAM {
    char* name;
    std::int32_t type;
    std::int32_t length;    // 4; string length; byte count; element count
    void* value;            // types 0-2
    char** strings;         // type 3
    void** blocks;          // type 4
    std::int32_t block_size;
};
static_assert(sizeof(TAVO_PARAM) == 48, "parameter items are 48 bytes");

inline constexpr std::int32_t TAVO_PARAMLIST_CHAINS = 17;

struct TAVO_ParamList {
    TAVO_HASH* table;
};

TAVO_ParamList* TAVO_ParamList_New();
void TAVO_ParamList_Free(TAVO_ParamList** holder);
int TAVO_ParamList_Clear(TAVO_ParamList* list);
int TAVO_ParamList_SetInt(TAVO_ParamList* list, const char* name, std::int32_t value);
int TAVO_ParamList_SetString(TAVO_ParamList* list, const char* name, const char* text);
int TAVO_ParamList_SetBinary(TAVO_ParamList* list, const char* name, const void* bytes, std::int32_t length);
int TAVO_ParamList_SetStringArray(TAVO_ParamList* list, const char* name, const char* const* texts, std::int32_t count);
int TAVO_ParamList_SetBinaryArray(TAVO_ParamList* list, const char* name, const void* const* blocks, std::int32_t count,
                                  std::int32_t block_size);
int TAVO_ParamList_GetInt(const TAVO_ParamList* list, const char* name, std::int32_t* out);
int TAVO_ParamList_GetString(const TAVO_ParamList* list, const char* name, const char** out);
int TAVO_ParamList_GetBinary(const TAVO_ParamList* list, const char* name, const void** out, std::int32_t* length);
int TAVO_ParamList_GetStringArray(const TAVO_ParamList* list, const char* name, char*** out, std::int32_t* count);
int TAVO_ParamList_GetBinaryArray(const TAVO_ParamList* list, const char* name, void*** out, std::int32_t* count,
                                  std::int32_t* block_size);
// The walk: name (cut to name_size - 1) and value bytes (at most *value_length; *value_length
// becomes the number copied); -1 for an array entry, -6 at the end.
int TAVO_ParamList_First(TAVO_ParamList* list, char* name, std::int32_t name_size, void* value,
                         std::int32_t* value_length);
int TAVO_ParamList_Next(TAVO_ParamList* list, char* name, std::int32_t name_size, void* value,
                        std::int32_t* value_length);
int TAVO_ParamList_CopyEntry(const TAVO_PARAM* entry, char* name, std::int32_t name_size, void* value,
                             std::int32_t* value_length);
