// The tracker's cache of parsed job status files: one process-wide list of EcfCacheRecord, each
// trusted while STATUS\<name> keeps the identity it had when parsed (device, inode, size and
// modification time to the nanosecond: a file replaced by a rename or rewritten a moment later
// is read again). An index from the upper-cased name to its node sits beside the list, so that a
// pass over n files costs n lookups rather than n walks of the list. The tracking pass itself is
// in ag_watch_track.cpp.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "runtime/agent/tracker/ag_watch.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

namespace {

ULVLIST_handle_typ g_cache{};
std::unordered_map<std::string, ULVLIST_node*> g_index;

// The key of a name: its first AG_WATCH_ECF_NAME_MAX characters, upper-cased.
std::string key_of(const char* name) {
    std::string key(name, strnlen(name, AG_WATCH_ECF_NAME_MAX));
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return key;
}

// A status file name comes from a directory listing or from an event: it must stay a plain name.
bool name_ok(const char* name) {
    if (name == nullptr || name[0] == '\0') return false;
    if (std::strchr(name, '\\') != nullptr || std::strchr(name, '/') != nullptr) return false;
    return std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
}

EcfCacheRecord* record_of(ULVLIST_node* node) { return reinterpret_cast<EcfCacheRecord*>(node->data); }

// Unlinks and frees a node found through the index, without the list's own walk to find it.
void drop(const std::string& key, ULVLIST_node* node) {
    GM_PARAM_list_clear(&record_of(node)->params);
    if (node->prev != nullptr) {
        node->prev->next = node->next;
    } else {
        g_cache.head = node->next;
    }
    if (node->next != nullptr) node->next->prev = node->prev;
    g_cache.current = nullptr;
    --g_cache.count;
    std::free(node->data);
    std::free(node);
    g_index.erase(key);
}

// The file a worker last parsed under its job's lock, in the form the parse gave. The list itself
// is lent to the worker for its event and taken back when the worker is done with it; the bytes of
// its entries as parsed are kept beside it, so that what the worker changed is put back in place.
struct KeptFile {
    std::string path;
    plat::FileIdentity identity;
    bool trusted = false;   // the identity vouches for the copy
    bool lent = false;      // params is with the worker
    ULVLIST_handle_typ params{};
    std::string entries;    // each entry as parsed: its length (4 bytes) and its bytes
};
KeptFile g_kept;

void forget_kept() {
    GM_PARAM_list_clear(&g_kept.params);
    ULVLIST_init(&g_kept.params);
    g_kept.path.clear();
    g_kept.entries.clear();
    g_kept.trusted = false;
    g_kept.lent = false;
}

void note_entries(const ULVLIST_handle_typ& list, std::string* out) {
    out->clear();
    for (const ULVLIST_node* node = list.head; node != nullptr; node = node->next) {
        const std::uint32_t len = node->len;
        out->append(reinterpret_cast<const char*>(&len), sizeof len);
        out->append(node->data, len);
    }
}

// Makes the list hold the noted entries again, in its own nodes where it has them: an entry the
// worker left alone costs a comparison. false when memory ran out (the list is still a list).
bool put_back(ULVLIST_handle_typ* list, const std::string& noted) {
    const char* p = noted.data();
    const char* const end = p + noted.size();
    ULVLIST_node* node = list->head;
    ULVLIST_node* last = nullptr;
    std::int32_t count = 0;
    while (p < end) {
        std::uint32_t len = 0;
        std::memcpy(&len, p, sizeof len);
        const char* bytes = p + sizeof len;
        p = bytes + len;
        if (node != nullptr) {
            if (node->len != len) {
                auto* data = static_cast<char*>(std::realloc(node->data, static_cast<std::size_t>(len) + 1));
                if (data == nullptr) return false;
                std::memcpy(data, bytes, len);
                data[len] = '\0';
                node->data = data;
                node->len = len;
            } else if (std::memcmp(node->data, bytes, len) != 0) {
                std::memcpy(node->data, bytes, len);
            }
            last = node;
            node = node->next;
        } else {
            if (ULV_list_insert_ptr(list, last, bytes, len) != 1) return false;
            last = last != nullptr ? last->next : list->head;
        }
        ++count;
    }
    while (node != nullptr) {
        ULVLIST_node* next = node->next;
        std::free(node->data);
        std::free(node);
        node = next;
    }
    if (last != nullptr) {
        last->next = nullptr;
    } else {
        list->head = nullptr;
    }
    list->count = count;
    list->current = nullptr;
    return true;
}

// The identity of folder\name, its path in path; 1, or 2 when it is not there.
int stat_in(const char* folder, const char* name, plat::FileIdentity* identity, char* path, std::size_t path_size) {
    const int n = std::snprintf(path, path_size, "%s\\%s", folder, name);
    if (n < 0 || static_cast<std::size_t>(n) >= path_size) return 2;
    return plat::file_identity(path, identity) ? 1 : 2;
}

// The size the file had at the look that found it: the reading then takes one read where the
// file has not grown since (0, a size not known, for an empty file).
std::size_t identity_size(const plat::FileIdentity& identity) {
    return identity.size > 0 ? static_cast<std::size_t>(identity.size) : 0;
}

}  // namespace

int AG_watch_ecf_cache_init() {
    AG_watch_ecf_cache_clear();
    ULVLIST_init(&g_cache);
    return 1;
}

int AG_watch_ecf_cache_read(const char* name, ULVLIST_handle_typ** params) {
    static const char* const kFn = "AG_watch_ecf_cache_read";
    if (params == nullptr || !name_ok(name)) {
        OS_DIAG_trace("%s: '%s' is not a status file name", kFn, name != nullptr ? name : "");
        return 2;
    }
    const std::string key = key_of(name);
    char path[OS_FILE_PATH_SIZE];
    plat::FileIdentity identity;
    auto it = g_index.find(key);
    EcfCacheRecord* known = it != g_index.end() ? record_of(it->second) : nullptr;
    int rc = stat_in("STATUS", name, &identity, path, sizeof path);
    if (known != nullptr) {
        if (rc == 1 && identity == known->identity) {
            OS_DIAG_TRACE(5, "%s: '%s' unchanged, taken from the cache", kFn, name);
            *params = &known->params;
            return 1;
        }
        OS_DIAG_TRACE(4, "%s: '%s' changed or left STATUS, parsing it again", kFn, name);
    }
    if (rc != 1) rc = stat_in("BACKUP", name, &identity, path, sizeof path);
    if (rc != 1) {
        if (known != nullptr) drop(key, it->second);
        OS_DIAG_TRACE(2, "%s: '%s' is in neither STATUS nor BACKUP", kFn, name);
        return rc;
    }
    if (known != nullptr) {
        // The file is parsed again into the record's own list, whose nodes take the new entries:
        // a pass that touches every executing job's file allocates nothing for them.
        rc = GM_PARAM_reload_file_option1(&known->params, path, 0, identity_size(identity));
        if (rc != 1) {
            OS_DIAG_trace("%s: Failed to parse '%s', rc=%d", kFn, path, rc);
            drop(key, it->second);
            return rc;
        }
        known->identity = identity;
        *params = &known->params;
        return 1;
    }
    // A status file is a disk file: read whole at once, as a record read again is.
    EcfCacheRecord r{};
    ULVLIST_init(&r.params);
    rc = GM_PARAM_reload_file_option1(&r.params, path, 0, identity_size(identity));
    if (rc != 1) {
        OS_DIAG_trace("%s: Failed to parse '%s', rc=%d", kFn, path, rc);
        GM_PARAM_list_clear(&r.params);
        return rc;
    }
    std::memcpy(r.name, key.data(), key.size());
    r.identity = identity;
    // Records are found through the index, so their order does not matter: a new one goes in
    // at the head, which costs no walk.
    rc = ULV_list_insert_ptr(&g_cache, nullptr, &r, sizeof r);
    if (rc != 1) {
        OS_DIAG_trace("%s: Failed to store '%s' in the cache", kFn, name);
        GM_PARAM_list_clear(&r.params);
        return rc;
    }
    ULVLIST_node* added = g_cache.head;
    g_index[key] = added;
    *params = &record_of(added)->params;
    return 1;
}

int AG_watch_ecf_cache_delete(const char* name) {
    if (name == nullptr) return 6;
    const std::string key = key_of(name);
    auto it = g_index.find(key);
    if (it == g_index.end()) return 6;
    drop(key, it->second);
    return 1;
}

void AG_watch_ecf_cache_clear() {
    for (ULVLIST_node* n = g_cache.head; n != nullptr; n = n->next) GM_PARAM_list_clear(&record_of(n)->params);
    ULVLIST_clear(&g_cache);
    g_index.clear();
}

int AG_watch_ecf_cache_count() { return static_cast<int>(g_index.size()); }

int AG_watch_kept_load(const char* path, ULVLIST_handle_typ* params) {
    static const char* const kFn = "AG_watch_kept_load";
    ULVLIST_init(params);
    plat::FileIdentity before;
    const bool known = plat::file_identity(path, &before);
    if (known && g_kept.trusted && !g_kept.lent && g_kept.path == path && before == g_kept.identity) {
        OS_DIAG_TRACE(5, "%s: '%s' unchanged, taken from the copy", kFn, path);
        *params = g_kept.params;
        params->current = nullptr;
        ULVLIST_init(&g_kept.params);
        g_kept.lent = true;
        return 1;
    }
    forget_kept();
    const int rc = GM_PARAM_load_file_option1(params, path, 0);
    if (rc != 1) return rc;
    // Kept when nothing changed the file while it was read; trusted once its time no longer
    // moves within the clock tick of a change, or once this process set the time itself.
    plat::FileIdentity after;
    if (known && plat::file_identity(path, &after) && after == before) {
        note_entries(*params, &g_kept.entries);
        g_kept.path = path;
        g_kept.identity = after;
        g_kept.trusted = plat::identity_settled(after);
        g_kept.lent = true;
    }
    return rc;
}

void AG_watch_kept_release(ULVLIST_handle_typ* params) {
    if (params == nullptr) return;
    if (g_kept.lent && put_back(params, g_kept.entries)) {
        g_kept.params = *params;
        g_kept.lent = false;
        ULVLIST_init(params);
        return;
    }
    GM_PARAM_list_clear(params);
    ULVLIST_init(params);
    if (g_kept.lent) forget_kept();
}

int AG_watch_kept_update_dates(const char* path) {
    plat::FileIdentity before;
    const bool same = !g_kept.path.empty() && g_kept.path == path && plat::file_identity(path, &before) &&
                      before == g_kept.identity;
    const int rc = OS_FILE_update_file_dates(path);
    plat::FileIdentity after;
    if (same && rc == 1 && plat::file_identity(path, &after)) {
        g_kept.identity = after;
        g_kept.trusted = true;
    } else if (g_kept.path == path) {
        forget_kept();
    }
    return rc;
}

void AG_watch_kept_clear() { forget_kept(); }
