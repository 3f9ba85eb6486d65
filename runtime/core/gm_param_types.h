// Records of the configuration tables, shared by the deliverables: a cached table and one
// section (sub-table) of a sectioned table. Both are blobs of ULVLIST nodes and own the nodes of
// their entries list.
#pragma once

#include <cstddef>
#include <cstring>

#include "runtime/core/gm_param_entry.h"
#include "runtime/core/ulvlist.h"

inline constexpr std::size_t GM_PARAM_NAME_SIZE = 64;   // table and section names, with the NUL
inline constexpr std::size_t GM_PARAM_STAMP_SIZE = 24;  // a file's modification stamp, with the NUL

// The blob length the table code gives an entry holding value: 64 + strlen(value) + 1 (the
// value's NUL inside the blob). Entries made 64 + strlen(value) long read the same, since every
// node ends its blob with a NUL.
inline std::size_t GM_PARAM_entry_length(const char* value) { return GM_PARAM_KEY_SIZE + std::strlen(value) + 1; }

// One cached table: the name the caller gave (at most 63 characters, trailing blanks removed),
// the stamp of its file when it was read (17 digits for a disk file, the key's stamp for a
// registry-backed table, the creation time YYYYMMDDhhmmss for a table made in memory) and its
// entries: a key/value list, or in the sub-table cache a list of GM_PARAM_subtable records.
struct GM_PARAM_table {
    char name[GM_PARAM_NAME_SIZE];
    char mod_time[GM_PARAM_STAMP_SIZE];
    ULVLIST_handle_typ entries;
};

// One section of a sectioned table: its name (at most 63 characters) and its key/value list.
struct GM_PARAM_subtable {
    char name[GM_PARAM_NAME_SIZE];
    ULVLIST_handle_typ entries;
};

static_assert(sizeof(GM_PARAM_table) == 112, "GM_PARAM_table layout");
static_assert(offsetof(GM_PARAM_table, name) == 0, "GM_PARAM_table layout");
static_assert(offsetof(GM_PARAM_table, mod_time) == 64, "GM_PARAM_table layout");
static_assert(offsetof(GM_PARAM_table, entries) == 88, "GM_PARAM_table layout");
static_assert(sizeof(GM_PARAM_subtable) == 88, "GM_PARAM_subtable layout");
static_assert(offsetof(GM_PARAM_subtable, name) == 0, "GM_PARAM_subtable layout");
static_assert(offsetof(GM_PARAM_subtable, entries) == 64, "GM_PARAM_subtable layout");
