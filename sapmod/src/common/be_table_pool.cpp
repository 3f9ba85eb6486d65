// The storage of reply tables: rows and fields carved from the table's own blocks, and the
// table delete that gives them back. The reply reader fills tables in be_container_reqs.cpp;
// the table delete itself lives in be_common.cpp.
#include "common/be_table_pool.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"

struct BE_table_pool {
    // Blocks grow from 16 KiB to 1 MiB: a reply of a few rows takes one small block, and one of
    // 100,000 rows about a hundred.
    static constexpr std::size_t kFirstBlock = 16 * 1024;
    static constexpr std::size_t kLargestBlock = 1024 * 1024;

    std::vector<char*> blocks;   // every block, the one being filled last
    std::vector<std::size_t> sizes;
    char* next = nullptr;        // the free space of the last block
    char* end = nullptr;

    ~BE_table_pool() {
        for (char* b : blocks) std::free(b);
    }

    void* take(std::size_t bytes) {
        bytes = (bytes + 7) & ~static_cast<std::size_t>(7);
        if (static_cast<std::size_t>(end - next) < bytes) {
            std::size_t size = sizes.empty() ? kFirstBlock : std::min(sizes.back() * 2, kLargestBlock);
            size = std::max(size, bytes);
            char* block = static_cast<char*>(std::malloc(size));
            if (block == nullptr) return nullptr;
            try {
                blocks.push_back(block);
                sizes.push_back(size);
            } catch (const std::bad_alloc&) {
                if (!blocks.empty() && blocks.back() == block) blocks.pop_back();
                std::free(block);
                return nullptr;
            }
            next = block;
            end = block + size;
        }
        void* out = next;
        next += bytes;
        return out;
    }

    // A node holding a copy of len bytes and one NUL; unlinked.
    ULVLIST_node* node(const void* data, std::uint32_t len) {
        auto* n = static_cast<ULVLIST_node*>(take(sizeof(ULVLIST_node) + len + 1));
        if (n == nullptr) return nullptr;
        char* blob = reinterpret_cast<char*>(n + 1);
        if (len > 0) std::memcpy(blob, data, len);
        blob[len] = '\0';
        n->data = blob;
        n->len = len;
        n->prev = nullptr;
        n->next = nullptr;
        return n;
    }
};

namespace {

// Whether p lies in one of the blocks (sorted by address).
bool in_blocks(const std::vector<std::pair<const char*, const char*>>& ranges, const void* p) {
    const char* c = static_cast<const char*>(p);
    auto it = std::upper_bound(ranges.begin(), ranges.end(), c,
                               [](const char* x, const std::pair<const char*, const char*>& r) { return x < r.first; });
    if (it == ranges.begin()) return false;
    --it;
    return c < it->second;
}

void free_node(ULVLIST_node* n) {
    std::free(n->data);
    std::free(n);
}

// Copies a field list node by node onto the heap; false when memory runs out (dest then freed).
bool copy_fields(const ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest) {
    ULVLIST_init(dest);
    ULVLIST_node* last = nullptr;
    for (const ULVLIST_node* n = source->head; n != nullptr; n = n->next) {
        if (ULV_list_insert_ptr(dest, last, n->data, n->len) != GM_RC_OK) {
            GM_PARAM_list_clear(dest);
            return false;
        }
        last = last != nullptr ? last->next : dest->head;
    }
    return true;
}

}  // namespace

BE_table_pool* BE_table_pool_of(BE_SAPR3_JCO_table* table) {
    if (table == nullptr) return nullptr;
    if (table->pool == nullptr) table->pool = new (std::nothrow) BE_table_pool;
    return table->pool;
}

bool BE_table_pool_set(BE_table_pool* pool, ULVLIST_handle_typ* fields, const char* key, const char* value) {
    if (pool == nullptr || fields == nullptr || key == nullptr) return false;
    if (value == nullptr) value = "";
    const std::size_t value_length = std::strlen(value);
    if (value_length > GM_PARAM_VALUE_MAX) {
        OS_DIAG_TRACE(4, "value too long: %d - truncated", static_cast<int>(GM_PARAM_VALUE_MAX + 1));
    }
    const std::size_t kept = std::min(value_length, GM_PARAM_VALUE_MAX);
    const auto len = static_cast<std::uint32_t>(GM_PARAM_KEY_SIZE + kept + 1);
    auto* n = static_cast<ULVLIST_node*>(pool->take(sizeof(ULVLIST_node) + len + 1));
    if (n == nullptr) return false;
    char* blob = reinterpret_cast<char*>(n + 1);
    std::memset(blob, 0, GM_PARAM_KEY_SIZE);
    const std::size_t key_length = strnlen(key, GM_PARAM_KEY_SIZE - 1);
    std::memcpy(blob, key, key_length);
    std::memcpy(blob + GM_PARAM_KEY_SIZE, value, kept);
    blob[GM_PARAM_KEY_SIZE + kept] = '\0';
    blob[len] = '\0';
    n->data = blob;
    n->len = len;

    // The walk of GM_PARAM_list_set: a field of the same key is replaced where it stands and the
    // cursor goes to the field before it; otherwise the field goes last and the cursor stays on
    // the field that was last.
    ULVLIST_node* cursor = nullptr;
    for (ULVLIST_node* f = fields->head; f != nullptr; f = f->next) {
        cursor = f;
        if (std::strcmp(static_cast<const char*>(f->data), blob) != 0) continue;
        n->prev = f->prev;
        n->next = f->next;
        if (f->prev != nullptr) f->prev->next = n;
        else fields->head = n;
        if (f->next != nullptr) f->next->prev = n;
        fields->current = n->prev;   // the replaced field stays in the pool until the table goes
        return true;
    }
    n->next = nullptr;
    n->prev = cursor;
    if (cursor != nullptr) cursor->next = n;
    else fields->head = n;
    fields->count++;
    fields->current = cursor;
    return true;
}

bool BE_table_pool_add_row(BE_table_pool* pool, BE_SAPR3_JCO_table* table, ULVLIST_node** last,
                           const ULVLIST_handle_typ* fields) {
    if (pool == nullptr || table == nullptr || last == nullptr || fields == nullptr) return false;
    ULVLIST_node* n = pool->node(fields, sizeof *fields);
    if (n == nullptr) return false;
    ULVLIST_handle_typ* rows = &table->rows;
    ULVLIST_node* after = *last;
    if (after == nullptr) {
        n->next = rows->head;
        if (rows->head != nullptr) rows->head->prev = n;
        rows->head = n;
    } else {
        n->prev = after;
        n->next = after->next;
        if (after->next != nullptr) after->next->prev = n;
        after->next = n;
    }
    rows->count++;
    *last = n;
    return true;
}

void BE_table_pool_release(BE_SAPR3_JCO_table* table) {
    if (table == nullptr) return;
    BE_table_pool* pool = table->pool;
    if (pool != nullptr) {
        std::vector<std::pair<const char*, const char*>> ranges;
        ranges.reserve(pool->blocks.size());
        for (std::size_t i = 0; i < pool->blocks.size(); ++i)
            ranges.emplace_back(pool->blocks[i], pool->blocks[i] + pool->sizes[i]);
        std::sort(ranges.begin(), ranges.end());
        // Rows and fields linked by other code came from the heap: they go one by one.
        ULVLIST_node* row = table->rows.head;
        while (row != nullptr) {
            ULVLIST_node* next_row = row->next;
            if (row->len >= sizeof(ULVLIST_handle_typ)) {
                auto* fields = reinterpret_cast<ULVLIST_handle_typ*>(row->data);
                ULVLIST_node* f = fields->head;
                while (f != nullptr) {
                    ULVLIST_node* next_field = f->next;
                    if (!in_blocks(ranges, f)) free_node(f);
                    f = next_field;
                }
            }
            if (!in_blocks(ranges, row)) free_node(row);
            row = next_row;
        }
        delete pool;
        table->pool = nullptr;
    }
    ULVLIST_init(&table->rows);
}

extern "C" int BE_COMMON_JCO_table_take_rows(BE_SAPR3_JCO_table* table, ULVLIST_handle_typ* rows) {
    if (table == nullptr || rows == nullptr) return GM_RC_FAIL;
    if (table->pool == nullptr) {
        *rows = table->rows;
        ULVLIST_init(&table->rows);
        return GM_RC_OK;
    }
    ULVLIST_init(rows);
    ULVLIST_node* last = nullptr;
    int rc = GM_RC_OK;
    for (const ULVLIST_node* n = table->rows.head; n != nullptr && rc == GM_RC_OK; n = n->next) {
        if (n->len < sizeof(ULVLIST_handle_typ)) continue;
        ULVLIST_handle_typ fields{};
        if (!copy_fields(reinterpret_cast<const ULVLIST_handle_typ*>(n->data), &fields)) {
            rc = GM_RC_FAIL;
        } else if (ULV_list_insert_ptr(rows, last, &fields, sizeof fields) != GM_RC_OK) {
            GM_PARAM_list_clear(&fields);
            rc = GM_RC_FAIL;
        } else {
            last = last != nullptr ? last->next : rows->head;
        }
    }
    BE_COMMON_JCO_table_delete(table);
    if (rc != GM_RC_OK) {
        BE_SAPR3_JCO_table partial{};
        partial.rows = *rows;
        BE_COMMON_JCO_table_delete(&partial);
        ULVLIST_init(rows);
    }
    return rc;
}
