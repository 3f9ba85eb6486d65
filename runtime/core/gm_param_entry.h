// One key and its value as the blob of a key/value list node: a 64-byte zero-filled key field
// followed directly by the NUL-terminated value. The table readers store 64 + strlen(value) + 1
// bytes, the XML list reader 64 + strlen(value) (the list node adds a NUL after every blob), so
// both read alike. A node holds only as much of the value as it has: read entries through the
// accessors below, never through sizeof(GM_PARAM_entry).
#pragma once

#include <cstddef>

inline constexpr std::size_t GM_PARAM_KEY_SIZE = 64;      // key field, at most 63 characters
inline constexpr std::size_t GM_PARAM_VALUE_MAX = 4095;   // characters of a value

struct GM_PARAM_entry {
    char key[GM_PARAM_KEY_SIZE];
    char value[GM_PARAM_VALUE_MAX + 1];
};

static_assert(offsetof(GM_PARAM_entry, key) == 0, "GM_PARAM_entry layout");
static_assert(offsetof(GM_PARAM_entry, value) == 64, "GM_PARAM_entry layout");
static_assert(sizeof(GM_PARAM_entry) == 4160, "GM_PARAM_entry layout: the largest entry");

inline const char* GM_PARAM_entry_key(const void* blob) { return static_cast<const char*>(blob); }
inline const char* GM_PARAM_entry_value(const void* blob) {
    return static_cast<const char*>(blob) + GM_PARAM_KEY_SIZE;
}
