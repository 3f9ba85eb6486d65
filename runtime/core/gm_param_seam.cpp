// Stand-ins for the configuration-table services (see the header).
#include "runtime/core/gm_param_seam.h"

#include <atomic>
#include <cstring>

#include "runtime/core/gm_param_entry.h"

namespace {

// Routes three configuration-table services through process-wide function pointers that can be
// exchanged at run time. Each pointer starts at a built-in default, so calls work before anything
// is installed. The defaults for reading a key and loading a file only return a fixed code, while
// the one for setting a key really edits the list.
int default_get(const char*, const char*, char*, int) { return GM_RC_END; }
int default_load_file(ULVLIST_handle_typ*, const char*) { return GM_RC_FAIL; }

int default_list_set(ULVLIST_handle_typ* list, const char* key, const char* value) {
    if (list == nullptr || key == nullptr) return GM_RC_FAIL;
    if (value == nullptr) value = "";
    char entry[sizeof(GM_PARAM_entry)];
    // The whole key field is zeroed, so a short key is padded with NULs up to the value's fixed
    // offset.
    std::memset(entry, 0, GM_PARAM_KEY_SIZE);
    std::size_t klen = std::strlen(key);
    if (klen > GM_PARAM_KEY_SIZE - 1) klen = GM_PARAM_KEY_SIZE - 1;
    std::memcpy(entry, key, klen);
    std::size_t vlen = std::strlen(value);
    if (vlen > GM_PARAM_VALUE_MAX) vlen = GM_PARAM_VALUE_MAX;
    std::memcpy(entry + GM_PARAM_KEY_SIZE, value, vlen);
    // The length follows the value: with "abc" the entry takes GM_PARAM_KEY_SIZE + 3 bytes.
    int len = static_cast<int>(GM_PARAM_KEY_SIZE + vlen);

    ULVLIST_reset(list);
    void* data = nullptr;
    while (ULVLIST_next_ptr(list, &data, nullptr) == GM_RC_OK) {
        // The comparison uses the key as already cut, so an overlong key finds the entry stored
        // under its shortened form.
        if (std::strncmp(GM_PARAM_entry_key(data), entry, GM_PARAM_KEY_SIZE) == 0) {
            // Insert the new entry behind the old one, then drop the old one: the position is
            // kept and a failed insert leaves the list as it was.
            ULVLIST_node* old = list->current;
            if (ULV_list_insert_ptr(list, old, entry, static_cast<std::uint32_t>(len)) != GM_RC_OK)
                return GM_RC_FAIL;
            ULV_list_delete_ptr(list, old);
            return GM_RC_OK;
        }
    }
    return ULVLIST_append(list, entry, len);
}

using GetFn = int (*)(const char*, const char*, char*, int);
using LoadFn = int (*)(ULVLIST_handle_typ*, const char*);
using SetFn = int (*)(ULVLIST_handle_typ*, const char*, const char*);

std::atomic<GetFn> g_get{default_get};
std::atomic<LoadFn> g_load{default_load_file};
std::atomic<SetFn> g_set{default_list_set};

}  // namespace

void GM_PARAM_set_seam(const GM_PARAM_seam_hooks* hooks) {
    static const GM_PARAM_seam_hooks kNone{};
    const GM_PARAM_seam_hooks& h = hooks != nullptr ? *hooks : kNone;
    // The three stores are separate, so a concurrent caller could meet a new get beside an old
    // load_file.
    g_get.store(h.get != nullptr ? h.get : default_get, std::memory_order_release);
    g_load.store(h.load_file != nullptr ? h.load_file : default_load_file, std::memory_order_release);
    g_set.store(h.list_set != nullptr ? h.list_set : default_list_set, std::memory_order_release);
}

int GM_PARAM_seam_get(const char* table, const char* key, char* value, int size) {
    // Arguments are checked here, so an installed hook gets non-null pointers and room for at
    // least one character.
    if (table == nullptr || key == nullptr || value == nullptr || size <= 0) return GM_RC_FAIL;
    return g_get.load(std::memory_order_acquire)(table, key, value, size);
}

int GM_PARAM_seam_load_file(ULVLIST_handle_typ* list, const char* path) {
    if (list == nullptr || path == nullptr) return GM_RC_FAIL;
    return g_load.load(std::memory_order_acquire)(list, path);
}

// Arguments pass through unchecked: the default refuses a null list or key and takes a null value
// as empty, and an installed hook must handle these cases itself.
int GM_PARAM_seam_list_set(ULVLIST_handle_typ* list, const char* key, const char* value) {
    return g_set.load(std::memory_order_acquire)(list, key, value);
}
