// Several keys of a job's parameter list looked up in one walk of it, for the tracker's steps that
// read a handful of keys together: a walk per key compared every entry's key twice per lookup.
// Each key's value is what a lookup of it alone (GM_PARAM_list_get_ptr) gives: its first entry,
// else the value of the list's last DEFAULT entry, else none; the lookup's level-4 line about a
// default taken is written when that value is taken, so a caller takes the values where its
// lookups were. The values point into the list: they hold until an entry is set or deleted. The
// list's walk position does not move.
#pragma once

#include <cstddef>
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
