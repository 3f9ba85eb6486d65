/*
 * Stores opaque items in linked chains and builds a typed name/value list on top of that table. A
 * key item passes through the key function and the string hash to pick a chain, and the compare
 * function then settles which item in it matches. Insertion keeps what the copy function returns,
 * so the table owns its items and hands out pointers to them until they are removed. One cursor
 * inside the table carries the walk, so a table supports a single walk at a time, begun with the
 * First call. The parameter list supplies its own four item functions and describes each entry in
 * a temporary record that borrows the caller's pointers.
 */
#include "runtime/comm/inhouse/tavo_hash.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/comm/inhouse/tavo_string.h"

namespace {

// A missing key function or a null key text hashes to 0, so such items land in chain 0. The text
// must come from malloc, since it is freed here. The remainder is taken unsigned, which keeps the
// index in 0 to bucket_count - 1: with 17 chains, "ab" hashes to 3105 and goes to chain 11.
std::int32_t chain_of(const TAVO_HASH* table, const void* item) {
    char* key = table->key != nullptr ? table->key(item) : nullptr;
    const std::uint32_t h = TAVO_Hash_String(key);
    std::free(key);
    return static_cast<std::int32_t>(h % static_cast<std::uint32_t>(table->bucket_count));
}

// The item of the chain that matches the key item, or null.
TAVO_HASH_NODE* find_in(const TAVO_HASH* table, std::int32_t chain, const void* key_item) {
    for (TAVO_HASH_NODE* n = table->buckets[chain]; n != nullptr; n = n->next) {
        // The stored item is passed first and the key item second; a comparator may rely on that
        // order.
        if (table->compare(n->item, key_item) == 0) return n;
    }
    return nullptr;
}

TAVO_HASH_NODE* find_node(const TAVO_HASH* table, const void* key_item) {
    return find_in(table, chain_of(table, key_item), key_item);
}

// A start index equal to bucket_count is allowed and gives null, which is how a walk ends after
// the last chain.
TAVO_HASH_NODE* first_from(const TAVO_HASH* table, std::int32_t chain) {
    for (std::int32_t i = chain; i < table->bucket_count; ++i) {
        if (table->buckets[i] != nullptr) return table->buckets[i];
    }
    return nullptr;
}

// Uses the chain index saved in the node, so moving on needs no new hashing.
TAVO_HASH_NODE* after(const TAVO_HASH* table, const TAVO_HASH_NODE* node) {
    return node->next != nullptr ? node->next : first_from(table, node->chain + 1);
}

// The cursor moves past the node before its item is handed out, so the caller may remove the item
// just received and still go on with the walk. At the end the cursor stays null, and further Next
// calls keep answering null.
void* step(TAVO_HASH* table, TAVO_HASH_NODE* node) {
    if (node == nullptr) {
        table->cursor = nullptr;
        return nullptr;
    }
    table->cursor = after(table, node);
    return node->item;
}

void free_nodes(TAVO_HASH* table) {
    for (std::int32_t i = 0; i < table->bucket_count; ++i) {
        TAVO_HASH_NODE* n = table->buckets[i];
        while (n != nullptr) {
            // The successor is read before the node is freed, as it can't be read afterwards.
            TAVO_HASH_NODE* next = n->next;
            if (table->free != nullptr) table->free(n->item);
            std::free(n);
            n = next;
        }
        // Emptied chain heads, a null cursor and a zero count leave the table ready for new
        // insertions after a clear.
        table->buckets[i] = nullptr;
    }
    table->cursor = nullptr;
    table->count = 0;
}

// Inserts every item of source into target; false when an insertion failed.
bool insert_all(TAVO_HASH* target, const TAVO_HASH* source, const TAVO_HASH* only_if_in) {
    for (std::int32_t i = 0; i < source->bucket_count; ++i) {
        for (TAVO_HASH_NODE* n = source->buckets[i]; n != nullptr; n = n->next) {
            // Membership is judged with the key and compare functions of only_if_in, not with
            // those of the source.
            if (only_if_in != nullptr && TAVO_Hash_Contains(only_if_in, n->item) == 0) continue;
            if (TAVO_Hash_Insert(target, n->item) != 0) return false;
        }
    }
    return true;
}

}  // namespace

// Null and empty text both give 0. For "ab" the steps are 97, then 31 * 97 + 98 = 3105.
std::uint32_t TAVO_Hash_String(const char* text) {
    std::uint32_t h = 0;
    if (text == nullptr) return h;
    for (const char* p = text; *p != '\0'; ++p) {
        // The cast to signed char fixes the result whether plain char is signed or not: byte 0xE9
        // counts as -23, which wraps to 4294967273 when added as unsigned.
        h = 31u * h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<signed char>(*p)));
    }
    return h;
}

// Compare and copy are required; key and free may be null. Without a key function everything
// shares chain 0, and without a free function removed items are left alone. The number of chains
// is fixed here, so chains simply grow longer as items are added.
TAVO_HASH* TAVO_Hash_New(TAVO_HashCompare compare, TAVO_HashCopy copy, TAVO_HashKey key, TAVO_HashFree free,
                         std::int32_t bucket_count, std::int32_t item_size) {
    if (compare == nullptr || copy == nullptr || bucket_count <= 0) return nullptr;
    // The zeroed memory is what makes the new table empty, with count 0 and no walk running.
    auto* table = static_cast<TAVO_HASH*>(std::calloc(1, sizeof(TAVO_HASH)));
    if (table == nullptr) return nullptr;
    table->buckets = static_cast<TAVO_HASH_NODE**>(std::calloc(static_cast<std::size_t>(bucket_count), sizeof(TAVO_HASH_NODE*)));
    if (table->buckets == nullptr) {
        std::free(table);
        return nullptr;
    }
    table->bucket_count = bucket_count;
    table->compare = compare;
    table->copy = copy;
    table->key = key;
    table->free = free;
    table->item_size = item_size;
    return table;
}

// Items and nodes go first, then the chain array, then the table that leads to them. The holder is
// set to null, so a second call with it does nothing.
void TAVO_Hash_Destroy(TAVO_HASH** holder) {
    if (holder == nullptr || *holder == nullptr) return;
    free_nodes(*holder);
    std::free((*holder)->buckets);
    std::free(*holder);
    *holder = nullptr;
}

// Keeps the table and its chain array, so the holder remains valid and only the items go.
void TAVO_Hash_Clear(TAVO_HASH** holder) {
    if (holder == nullptr || *holder == nullptr) return;
    free_nodes(*holder);
}

// Returns 0 both for a new item and for one already present; the stored item is then left as it
// was. Compare the count before and after to tell the two apart.
int TAVO_Hash_Insert(TAVO_HASH* table, const void* key_item) {
    if (table == nullptr || key_item == nullptr) return -1;
    // The key text is made (and freed) once: the look for the item and its place take the chain.
    const std::int32_t chain = chain_of(table, key_item);
    if (find_in(table, chain, key_item) != nullptr) return 0;   // already present: nothing added
    // The copy is made only once the item is known to be absent, so a duplicate costs no
    // allocation.
    void* item = table->copy(key_item);
    if (item == nullptr) return -1;
    auto* node = static_cast<TAVO_HASH_NODE*>(std::calloc(1, sizeof(TAVO_HASH_NODE)));
    if (node == nullptr) {
        // The copy has no owner yet at this point, so it is given back here.
        if (table->free != nullptr) table->free(item);
        return -1;
    }
    node->item = item;
    node->chain = chain;
    // New nodes go to the head of the chain. The cursor is not touched, so a running walk meets
    // the new item only if its chain still lies ahead.
    node->next = table->buckets[chain];
    if (node->next != nullptr) node->next->prev = node;
    table->buckets[chain] = node;
    ++table->count;
    return 0;
}

// Hands out the table's own item, not a copy. Changing a part that the key function reads would
// leave the item in a chain where later lookups don't search.
void* TAVO_Hash_Find(const TAVO_HASH* table, const void* key_item) {
    if (table == nullptr || key_item == nullptr) return nullptr;
    TAVO_HASH_NODE* n = find_node(table, key_item);
    return n == nullptr ? nullptr : n->item;
}

int TAVO_Hash_Contains(const TAVO_HASH* table, const void* key_item) {
    return TAVO_Hash_Find(table, key_item) != nullptr ? 1 : 0;
}

// An absent item gives -1, as bad arguments do. The key item may be the stored item itself, since
// it isn't read again once the node is found; the caller's pointer to it is then no longer usable.
int TAVO_Hash_Remove(TAVO_HASH* table, const void* key_item) {
    if (table == nullptr || key_item == nullptr) return -1;
    TAVO_HASH_NODE* n = find_node(table, key_item);
    if (n == nullptr) return -1;
    if (table->cursor == n) table->cursor = after(table, n);   // the walk goes on past it
    // A node without a predecessor is the head of its chain, so the chain array must be changed
    // instead of a neighbour.
    if (n->prev != nullptr) {
        n->prev->next = n->next;
    } else {
        table->buckets[n->chain] = n->next;
    }
    if (n->next != nullptr) n->next->prev = n->prev;
    if (table->free != nullptr) table->free(n->item);
    std::free(n);
    --table->count;
    return 0;
}

// A null or absent old key is no error: the call is then a plain insertion. The new key must not
// point into the old item, which is freed before the new one is copied.
int TAVO_Hash_Replace(TAVO_HASH* table, const void* old_key_item, const void* new_key_item) {
    if (table == nullptr) return -1;
    if (old_key_item != nullptr && TAVO_Hash_Contains(table, old_key_item) != 0) TAVO_Hash_Remove(table, old_key_item);
    return TAVO_Hash_Insert(table, new_key_item);
}

void* TAVO_Hash_First(TAVO_HASH* table) {
    if (table == nullptr) return nullptr;
    return step(table, first_from(table, 0));
}

// Without a preceding First call the cursor is null and the answer is the same as at the end of a
// walk.
void* TAVO_Hash_Next(TAVO_HASH* table) {
    if (table == nullptr) return nullptr;
    return step(table, table->cursor);
}

// Copies item_size raw bytes, so pointers inside the copied record still belong to the table and
// must not be freed by the caller. A null buffer still starts the walk and moves the cursor. A
// null table answers -6, like an empty one.
int TAVO_Hash_FirstCopy(TAVO_HASH* table, void* buffer) {
    void* item = TAVO_Hash_First(table);
    if (item == nullptr) return -6;
    if (buffer != nullptr && table->item_size > 0) std::memcpy(buffer, item, static_cast<std::size_t>(table->item_size));
    return 0;
}

int TAVO_Hash_NextCopy(TAVO_HASH* table, void* buffer) {
    void* item = TAVO_Hash_Next(table);
    if (item == nullptr) return -6;
    if (buffer != nullptr && table->item_size > 0) std::memcpy(buffer, item, static_cast<std::size_t>(table->item_size));
    return 0;
}

// Walks the first table and keeps the items that the second one finds, so the contents come from
// the first. The result is a new table for the caller to destroy.
TAVO_HASH* TAVO_Hash_Intersect(const TAVO_HASH* table, const TAVO_HASH* other) {
    if (table == nullptr || other == nullptr) return nullptr;
    TAVO_HASH* out = TAVO_Hash_New(table->compare, table->copy, table->key, table->free,
                                   std::max(table->bucket_count, other->bucket_count), table->item_size);
    if (out == nullptr) return nullptr;
    // Destroying through the local holder also nulls it, so the return below answers null after a
    // failed insertion.
    if (!insert_all(out, table, other)) TAVO_Hash_Destroy(&out);
    return out;
}

// The first table goes in first, and insertion ignores items already present, so on a match the
// first table's contents win.
TAVO_HASH* TAVO_Hash_Union(const TAVO_HASH* table, const TAVO_HASH* other) {
    if (table == nullptr || other == nullptr) return nullptr;
    TAVO_HASH* out = TAVO_Hash_New(table->compare, other->copy, table->key, table->free,
                                   std::max(table->bucket_count, other->bucket_count), table->item_size);
    if (out == nullptr) return nullptr;
    if (!insert_all(out, table, nullptr) || !insert_all(out, other, nullptr)) TAVO_Hash_Destroy(&out);
    return out;
}

std::int32_t TAVO_Hash_Count(const TAVO_HASH* table) { return table == nullptr ? 0 : table->count; }
int TAVO_Hash_IsEmpty(const TAVO_HASH* table) { return TAVO_Hash_Count(table) == 0 ? 1 : 0; }

// Tells where the item would go; the item need not be in the table.
std::int32_t TAVO_Hash_BucketOf(const TAVO_HASH* table, const void* item) {
    if (table == nullptr) return -1;
    return chain_of(table, item);
}

// Prints one line per chain with the key texts and the chain's length, which shows how evenly the
// items spread. An item without a key text prints as ILLEGAL but still counts.
void TAVO_Hash_Dump(const TAVO_HASH* table) {
    if (table == nullptr) return;
    for (std::int32_t i = 0; i < table->bucket_count; ++i) {
        std::printf("hash[%i]: ", i);
        std::int32_t length = 0;
        for (TAVO_HASH_NODE* n = table->buckets[i]; n != nullptr; n = n->next, ++length) {
            char* key = table->key != nullptr ? table->key(n->item) : nullptr;
            if (key != nullptr) {
                std::printf(" %s", key);
            } else {
                std::printf("ILLEGAL ");
            }
            std::free(key);
        }
        std::printf(" << TOTAL %d >>\n", length);
    }
    std::printf("\n");
    std::fflush(stdout);
}

// ---- parameter list ----

namespace {

// The key is the lower-cased name: entries match by name without regard to case, so two
// spellings of one name must land in the same chain.
char* param_key(const void* item) {
    const auto* p = static_cast<const TAVO_PARAM*>(item);
    if (p->name == nullptr) return nullptr;
    char* key = TAVO_Str_Dup(p->name);
    if (key != nullptr) {
        // The cast to unsigned char is needed because tolower is undefined for negative values
        // other than EOF, which bytes above 127 would be where char is signed.
        for (char* c = key; *c != '\0'; ++c) *c = static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
    return key;
}

// The type is part of the identity although the key text leaves it out. An integer "Port" and a
// string "PORT" therefore share a chain but live side by side as two entries.
std::int32_t param_compare(const void* item, const void* key_item) {
    const auto* a = static_cast<const TAVO_PARAM*>(item);
    const auto* b = static_cast<const TAVO_PARAM*>(key_item);
    if (a->name == nullptr || b->name == nullptr || a->type != b->type) return 1;
    return TAVO_Str_CaseCompare(a->name, b->name) == 0 ? 0 : 1;
}

// Frees the values but not the name. It also handles half-filled arrays, as unfilled slots are
// null and freeing null does nothing. The pointers are nulled so that a second call does no harm.
void free_contents(TAVO_PARAM* p) {
    std::free(p->value);
    if (p->strings != nullptr) {
        for (std::int32_t i = 0; i < p->length; ++i) std::free(p->strings[i]);
        std::free(p->strings);
    }
    if (p->blocks != nullptr) {
        for (std::int32_t i = 0; i < p->length; ++i) std::free(p->blocks[i]);
        std::free(p->blocks);
    }
    p->value = nullptr;
    p->strings = nullptr;
    p->blocks = nullptr;
}

void param_free(void* item) {
    auto* p = static_cast<TAVO_PARAM*>(item);
    if (p == nullptr) return;
    free_contents(p);
    std::free(p->name);
    std::free(p);
}

// Fills out's contents with copies of the key entry's (which point at the caller's data).
bool copy_contents(TAVO_PARAM* out, const TAVO_PARAM* key) {
    out->type = key->type;
    // The length is set before any array is filled, because cleanup after a failure relies on it
    // to reach the elements already copied.
    out->length = key->length;
    out->block_size = key->block_size;
    switch (key->type) {
        case TAVO_PARAM_INT:
        case TAVO_PARAM_BINARY:
            out->value = std::malloc(static_cast<std::size_t>(key->length));
            if (out->value == nullptr) return false;
            std::memcpy(out->value, key->value, static_cast<std::size_t>(key->length));
            return true;
        case TAVO_PARAM_STRING:
            out->value = TAVO_Str_Dup(static_cast<const char*>(key->value));
            return out->value != nullptr;
        case TAVO_PARAM_STRING_ARRAY:
            // The extra zeroed slot ends the array with a null pointer and keeps the allocation
            // non-empty when the length is 0.
            out->strings = static_cast<char**>(std::calloc(static_cast<std::size_t>(key->length) + 1, sizeof(char*)));
            if (out->strings == nullptr) return false;
            for (std::int32_t i = 0; i < key->length; ++i) {
                out->strings[i] = TAVO_Str_Dup(key->strings[i]);
                if (out->strings[i] == nullptr) return false;
            }
            return true;
        case TAVO_PARAM_BINARY_ARRAY:
            out->blocks = static_cast<void**>(std::calloc(static_cast<std::size_t>(key->length) + 1, sizeof(void*)));
            if (out->blocks == nullptr) return false;
            for (std::int32_t i = 0; i < key->length; ++i) {
                // Every block is copied with the same size, so each source block must hold at
                // least block_size bytes.
                out->blocks[i] = std::malloc(static_cast<std::size_t>(key->block_size));
                if (out->blocks[i] == nullptr) return false;
                std::memcpy(out->blocks[i], key->blocks[i], static_cast<std::size_t>(key->block_size));
            }
            return true;
        default: return false;
    }
}

void* param_copy(const void* key_item) {
    const auto* key = static_cast<const TAVO_PARAM*>(key_item);
    auto* p = static_cast<TAVO_PARAM*>(std::calloc(1, sizeof(TAVO_PARAM)));
    if (p == nullptr) return nullptr;
    p->name = TAVO_Str_Dup(key->name);
    if (p->name == nullptr || !copy_contents(p, key)) {
        // The record was zeroed on allocation, so param_free can release it at whatever stage the
        // copying stopped.
        param_free(p);
        return nullptr;
    }
    return p;
}

bool valid(const TAVO_ParamList* list, const char* name) {
    return list != nullptr && list->table != nullptr && name != nullptr && *name != '\0';
}

// Inserts the key entry, or replaces the contents of the entry of the same name and type.
int set_entry(TAVO_ParamList* list, const TAVO_PARAM& key) {
    auto* existing = static_cast<TAVO_PARAM*>(TAVO_Hash_Find(list->table, &key));
    if (existing == nullptr) return TAVO_Hash_Insert(list->table, &key);
    TAVO_PARAM fresh{};
    // The new contents are complete before the old ones are freed. A failed allocation therefore
    // leaves the entry unchanged, and the caller may even pass data obtained from this same entry.
    if (!copy_contents(&fresh, &key)) {
        free_contents(&fresh);
        return -1;
    }
    free_contents(existing);
    // Ownership moves to the entry by copying the pointers; fresh must not be freed after this.
    existing->length = fresh.length;
    existing->value = fresh.value;
    existing->strings = fresh.strings;
    existing->blocks = fresh.blocks;
    existing->block_size = fresh.block_size;
    return 0;
}

// The lookup record needs only name and type, the two fields that param_key and param_compare
// read.
const TAVO_PARAM* get_entry(const TAVO_ParamList* list, const char* name, std::int32_t type) {
    if (!valid(list, name)) return nullptr;
    TAVO_PARAM key{};
    key.name = const_cast<char*>(name);
    key.type = type;
    return static_cast<const TAVO_PARAM*>(TAVO_Hash_Find(list->table, &key));
}

int walk_entry(const TAVO_PARAM* entry, char* name, std::int32_t name_size, void* value, std::int32_t* value_length) {
    if (entry == nullptr) return -6;
    return TAVO_ParamList_CopyEntry(entry, name, name_size, value, value_length);
}

}  // namespace

TAVO_ParamList* TAVO_ParamList_New() {
    auto* list = static_cast<TAVO_ParamList*>(std::calloc(1, sizeof(TAVO_ParamList)));
    if (list == nullptr) return nullptr;
    list->table = TAVO_Hash_New(param_compare, param_copy, param_key, param_free, TAVO_PARAMLIST_CHAINS,
                                static_cast<std::int32_t>(sizeof(TAVO_PARAM)));
    if (list->table == nullptr) {
        std::free(list);
        return nullptr;
    }
    return list;
}

void TAVO_ParamList_Free(TAVO_ParamList** holder) {
    if (holder == nullptr || *holder == nullptr) return;
    TAVO_Hash_Destroy(&(*holder)->table);
    std::free(*holder);
    *holder = nullptr;
}

int TAVO_ParamList_Clear(TAVO_ParamList* list) {
    if (list == nullptr) return -1;
    // With no table this does nothing, and the call still answers 0.
    TAVO_Hash_Clear(&list->table);
    return 0;
}

int TAVO_ParamList_SetInt(TAVO_ParamList* list, const char* name, std::int32_t value) {
    if (!valid(list, name)) return -1;
    TAVO_PARAM key{};
    key.name = const_cast<char*>(name);
    key.type = TAVO_PARAM_INT;
    key.length = 4;
    // Points at the local parameter, which is fine because set_entry copies the bytes before
    // returning.
    key.value = &value;
    return set_entry(list, key);
}

int TAVO_ParamList_SetString(TAVO_ParamList* list, const char* name, const char* text) {
    if (!valid(list, name) || text == nullptr) return -1;
    TAVO_PARAM key{};
    key.name = const_cast<char*>(name);
    key.type = TAVO_PARAM_STRING;
    // The length leaves out the terminator: "abc" gives 3. Empty text is accepted and stored with
    // length 0.
    key.length = static_cast<std::int32_t>(std::strlen(text));
    key.value = const_cast<char*>(text);
    return set_entry(list, key);
}

int TAVO_ParamList_SetBinary(TAVO_ParamList* list, const char* name, const void* bytes, std::int32_t length) {
    if (!valid(list, name) || bytes == nullptr || length <= 0) return -1;
    TAVO_PARAM key{};
    key.name = const_cast<char*>(name);
    key.type = TAVO_PARAM_BINARY;
    key.length = length;
    key.value = const_cast<void*>(bytes);
    return set_entry(list, key);
}

// Stops at the first null element: a count of 5 with a null at index 2 stores 2 texts. If the
// first element is null, an empty array is stored and the call succeeds.
int TAVO_ParamList_SetStringArray(TAVO_ParamList* list, const char* name, const char* const* texts, std::int32_t count) {
    if (!valid(list, name) || texts == nullptr || count <= 0) return -1;
    std::int32_t n = 0;
    while (n < count && texts[n] != nullptr) ++n;
    TAVO_PARAM key{};
    key.name = const_cast<char*>(name);
    key.type = TAVO_PARAM_STRING_ARRAY;
    key.length = n;
    key.strings = const_cast<char**>(texts);
    return set_entry(list, key);
}

// Null elements end the array early here too, so the stored count may be lower than the one given.
int TAVO_ParamList_SetBinaryArray(TAVO_ParamList* list, const char* name, const void* const* blocks, std::int32_t count,
                                  std::int32_t block_size) {
    if (!valid(list, name) || blocks == nullptr || count <= 0 || block_size <= 0) return -1;
    std::int32_t n = 0;
    while (n < count && blocks[n] != nullptr) ++n;
    TAVO_PARAM key{};
    key.name = const_cast<char*>(name);
    key.type = TAVO_PARAM_BINARY_ARRAY;
    key.length = n;
    key.blocks = const_cast<void**>(blocks);
    key.block_size = block_size;
    return set_entry(list, key);
}

int TAVO_ParamList_GetInt(const TAVO_ParamList* list, const char* name, std::int32_t* out) {
    const TAVO_PARAM* e = get_entry(list, name, TAVO_PARAM_INT);
    if (e == nullptr || out == nullptr) return -1;
    // On failure the caller's variable is left untouched, so it can be preset with a default.
    std::memcpy(out, e->value, sizeof *out);
    return 0;
}

// The pointer leads into the list's own entry and must not be freed. It holds until that entry is
// set again or the list is cleared or freed; the same goes for the binary and array getters.
int TAVO_ParamList_GetString(const TAVO_ParamList* list, const char* name, const char** out) {
    const TAVO_PARAM* e = get_entry(list, name, TAVO_PARAM_STRING);
    if (e == nullptr || out == nullptr) return -1;
    *out = static_cast<const char*>(e->value);
    return 0;
}

int TAVO_ParamList_GetBinary(const TAVO_ParamList* list, const char* name, const void** out, std::int32_t* length) {
    const TAVO_PARAM* e = get_entry(list, name, TAVO_PARAM_BINARY);
    if (e == nullptr || out == nullptr) return -1;
    *out = e->value;
    if (length != nullptr) *length = e->length;
    return 0;
}

int TAVO_ParamList_GetStringArray(const TAVO_ParamList* list, const char* name, char*** out, std::int32_t* count) {
    const TAVO_PARAM* e = get_entry(list, name, TAVO_PARAM_STRING_ARRAY);
    if (e == nullptr || out == nullptr) return -1;
    *out = e->strings;
    if (count != nullptr) *count = e->length;
    return 0;
}

int TAVO_ParamList_GetBinaryArray(const TAVO_ParamList* list, const char* name, void*** out, std::int32_t* count,
                                  std::int32_t* block_size) {
    const TAVO_PARAM* e = get_entry(list, name, TAVO_PARAM_BINARY_ARRAY);
    if (e == nullptr || out == nullptr) return -1;
    *out = e->blocks;
    if (count != nullptr) *count = e->length;
    if (block_size != nullptr) *block_size = e->block_size;
    return 0;
}

// Entries come in chain order, not in the order they were set. An array entry answers -1, but the
// cursor has already moved past it, so the caller can go on with Next; only -6 means the end.
int TAVO_ParamList_First(TAVO_ParamList* list, char* name, std::int32_t name_size, void* value,
                         std::int32_t* value_length) {
    if (list == nullptr || list->table == nullptr) return -1;
    return walk_entry(static_cast<const TAVO_PARAM*>(TAVO_Hash_First(list->table)), name, name_size, value, value_length);
}

int TAVO_ParamList_Next(TAVO_ParamList* list, char* name, std::int32_t name_size, void* value,
                        std::int32_t* value_length) {
    if (list == nullptr || list->table == nullptr) return -1;
    return walk_entry(static_cast<const TAVO_PARAM*>(TAVO_Hash_Next(list->table)), name, name_size, value, value_length);
}

int TAVO_ParamList_CopyEntry(const TAVO_PARAM* entry, char* name, std::int32_t name_size, void* value,
                             std::int32_t* value_length) {
    // The range check relies on the three single-value types being numbered 0 to 2, below the
    // array types.
    if (entry == nullptr || entry->type < TAVO_PARAM_INT || entry->type > TAVO_PARAM_BINARY) return -1;
    if (name != nullptr) TAVO_Str_Copy(name, entry->name, name_size);
    if (value_length != nullptr) {
        // On entry *value_length is the buffer size, and a negative one counts as 0. For the
        // string "hello", size 8 copies 5 bytes and a terminator, size 5 copies 5 without one, and
        // size 3 copies "hel" without one. The call answers 0 each time, so a cut value shows only
        // in the missing terminator.
        std::int32_t n = std::min(entry->length, std::max(*value_length, 0));
        // Without a value buffer the reported length is 0, not the size needed.
        if (value == nullptr) n = 0;
        if (n > 0) std::memcpy(value, entry->value, static_cast<std::size_t>(n));
        // A string handed out whole is also terminated when the buffer has room for it.
        if (entry->type == TAVO_PARAM_STRING && value != nullptr && n == entry->length && n < *value_length) {
            static_cast<char*>(value)[n] = '\0';
        }
        *value_length = n;
    }
    return 0;
}
