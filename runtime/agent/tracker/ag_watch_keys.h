// Several keys of a job's parameter list looked up in one walk of it, for the tracker's steps that
// read a handful of keys together: a walk per key compared every entry's key twice per lookup.
// Each key's value is what a lookup of it alone (GM_PARAM_list_get_ptr) gives: its first entry,
// else the value of the list's last DEFAULT entry, else none; the lookup's level-4 line about a
// default taken is written when that value is taken, so a caller takes the values where its
// lookups were. The values point into the list: they hold until an entry is set or deleted. The
// list's walk position does not move. Beside it, several keys set in one walk, and a list's
// autoedits set aside while it is read as a job's message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvlist.h"

template <std::size_t N>
class AgWatchKeys {
public:
    AgWatchKeys(const ULVLIST_handle_typ* params, std::initializer_list<const char*> keys) {
        std::size_t n = 0;
        // The first characters of the keys looked for: an entry whose key starts otherwise is
        // compared with none of them.
        bool first[256] = {};
        for (const char* k : keys) {
            if (n < N) keys_[n++] = k;
            first[static_cast<unsigned char>(k[0])] = true;
        }
        std::size_t left = N;
        for (const ULVLIST_node* node = params != nullptr ? params->head : nullptr; node != nullptr && left > 0;
             node = node->next) {
            const char* key = GM_PARAM_entry_key(node->data);
            bool matched = false;
            for (std::size_t i = 0; i < N && !matched && first[static_cast<unsigned char>(key[0])]; ++i) {
                if (found_[i] == nullptr && key[0] == keys_[i][0] && std::strcmp(key, keys_[i]) == 0) {
                    found_[i] = GM_PARAM_entry_value(node->data);
                    matched = true;
                    --left;
                }
            }
            if (!matched && key[0] == 'D' && std::strcmp(key, "DEFAULT") == 0)
                default_ = GM_PARAM_entry_value(node->data);
        }
    }

    // The value of the i-th key as its lookup gives it, or nullptr when it has none.
    const char* take(std::size_t i) const {
        if (found_[i] != nullptr) return found_[i];
        if (default_ == nullptr) return nullptr;
        OS_DIAG_TRACE(4, "accepting default value for %s", keys_[i]);
        return default_;
    }

    // The i-th value copied into out (size bytes, cut to fit), else the fallback; whether the key
    // had a value.
    bool copy(std::size_t i, char* out, std::size_t size, const char* fallback = "") const {
        const char* found = take(i);
        std::snprintf(out, size, "%s", found != nullptr ? found : fallback);
        return found != nullptr;
    }

    // The i-th key's name.
    const char* name(std::size_t i) const { return keys_[i]; }

private:
    const char* keys_[N] = {};
    const char* found_[N] = {};
    const char* default_ = nullptr;
};

struct AgWatchKeyValue {
    const char* key;
    const char* value;
};

// What GM_PARAM_list_set of each key in turn gives, in one walk of the list: the first entry of a
// key takes the new value in its place, a key without one is appended. The keys are distinct.
template <std::size_t N>
int ag_watch_set_keys(ULVLIST_handle_typ* list, const AgWatchKeyValue (&kv)[N]) {
    // The entry of each as the list holds it: a zero-filled key field, then the value.
    char keys[N][GM_PARAM_KEY_SIZE];
    ULVLIST_node* found[N] = {};
    for (std::size_t i = 0; i < N; ++i) {
        std::memset(keys[i], 0, GM_PARAM_KEY_SIZE);
        std::memcpy(keys[i], kv[i].key, strnlen(kv[i].key, GM_PARAM_KEY_SIZE - 1));
    }
    ULVLIST_node* tail = nullptr;
    std::size_t left = N;
    for (ULVLIST_node* node = list->head; node != nullptr; node = node->next) {
        tail = node;
        for (std::size_t i = 0; i < N && left > 0; ++i) {
            const char* key = GM_PARAM_entry_key(node->data);
            if (found[i] == nullptr && key[0] == keys[i][0] && std::strcmp(key, keys[i]) == 0) {
                found[i] = node;
                --left;
                break;
            }
        }
    }
    char blob[GM_PARAM_KEY_SIZE + GM_PARAM_VALUE_MAX + 1];
    for (std::size_t i = 0; i < N; ++i) {
        const char* value = kv[i].value != nullptr ? kv[i].value : "";
        std::size_t n = std::strlen(value);
        if (n > GM_PARAM_VALUE_MAX) {
            OS_DIAG_TRACE(4, "value too long: %d - truncated", static_cast<int>(GM_PARAM_VALUE_MAX + 1));
            n = GM_PARAM_VALUE_MAX;
        }
        std::memcpy(blob, keys[i], GM_PARAM_KEY_SIZE);
        std::memcpy(blob + GM_PARAM_KEY_SIZE, value, n);
        blob[GM_PARAM_KEY_SIZE + n] = '\0';
        const auto length = static_cast<std::uint32_t>(GM_PARAM_KEY_SIZE + n + 1);
        if (ULVLIST_node* old = found[i]; old != nullptr && length <= old->len) {
            // An entry no longer than the one it replaces is written over it: its node holds room
            // for the old one and its end, and nothing is allocated (a job's status and times
            // change every pass, mostly at the same lengths).
            auto* data = static_cast<char*>(old->data);
            std::memcpy(data, blob, length);
            data[length] = '\0';
            old->len = length;
            list->current = old;
        } else if (old != nullptr) {
            // The new entry goes in first, so the old one is never lost when memory runs out.
            const int rc = ULV_list_insert_ptr(list, old, blob, length);
            if (rc != 1) return rc;
            ULVLIST_node* made = old->next;
            if (tail == old) tail = made;
            ULV_list_delete_known(list, old);
            list->current = made;
        } else {
            const int rc = ULV_list_insert_ptr(list, tail, blob, length);
            if (rc != 1) return rc;
            list->current = tail;
            tail = tail != nullptr ? tail->next : list->head;
        }
    }
    return 1;
}

// The entries of a job's list whose keys begin with "%%" (its autoedits, which the job's message
// leaves out), taken out of the list for the while a message is packed from it and put back in
// their places after: the packing only reads the list, and a copy of it without them cost an
// allocation per entry for every message. The list's walk position is kept.
class AgWatchAutoeditsAside {
public:
    explicit AgWatchAutoeditsAside(ULVLIST_handle_typ* list) : list_(list), current_(list->current) {
        // The entries set aside are chained through their next links; each keeps its former
        // predecessor in its prev link, which puts it back.
        ULVLIST_node** chain = &aside_;
        ULVLIST_node* last_kept = nullptr;
        for (ULVLIST_node* node = list->head; node != nullptr;) {
            ULVLIST_node* const next = node->next;
            const char* key = GM_PARAM_entry_key(node->data);
            if (key[0] == '%' && key[1] == '%') {
                *chain = node;
                chain = &node->next;
                ++count_;
            } else {
                node->prev = last_kept;
                if (last_kept != nullptr) {
                    last_kept->next = node;
                } else {
                    list->head = node;
                }
                last_kept = node;
            }
            node = next;
        }
        *chain = nullptr;
        if (last_kept != nullptr) {
            last_kept->next = nullptr;
        } else {
            list->head = nullptr;
        }
        list->count -= count_;
    }

    // In the list's order, each entry goes back after its former predecessor, which is in the
    // list again by then.
    ~AgWatchAutoeditsAside() {
        for (ULVLIST_node* node = aside_; node != nullptr;) {
            ULVLIST_node* const next_aside = node->next;
            ULVLIST_node* const before = node->prev;
            node->next = before != nullptr ? before->next : list_->head;
            if (node->next != nullptr) node->next->prev = node;
            if (before != nullptr) {
                before->next = node;
            } else {
                list_->head = node;
            }
            node = next_aside;
        }
        list_->count += count_;
        list_->current = current_;
    }

    AgWatchAutoeditsAside(const AgWatchAutoeditsAside&) = delete;
    AgWatchAutoeditsAside& operator=(const AgWatchAutoeditsAside&) = delete;

private:
    ULVLIST_handle_typ* list_;
    ULVLIST_node* current_;
    ULVLIST_node* aside_ = nullptr;
    std::int32_t count_ = 0;
};
