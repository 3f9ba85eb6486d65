// The key store: the platform's stand-in for the registry.
//
// Two hives, HKLM and HKCU, under the state root ("registry"). A key is a directory; its
// values live in one values file in it (the key's name as spelled when it was created, its
// last-write stamp, then per value its name, type tag REG_SZ, REG_EXPAND_SZ, REG_DWORD or
// REG_MULTI_SZ, and the bytes as written, NUL included). A write replaces the values file by a
// temporary file and a rename, under the key's lock, so readers never see half a file and two
// writers never lose each other's values.
//
// Key and value names compare without regard to case and keep the spelling they were created
// with. Every name is escaped on disk: "QUARNEL/Agent" stays one key, and no name (".", "..",
// "/", NUL) can leave the root. Key paths are '\'-separated; a trailing '\' is allowed.
//
// Results are Windows codes: 0 success, 2 not found, 5 access denied, 13 unreadable values
// file, 87 bad argument, 183 exists, 234 room too small, 259 no more items.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/platform/plat_clock.h"

namespace plat {

enum class Hive { LocalMachine, CurrentUser };

enum RegType : std::uint32_t {
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegDword = 4,
    kRegMultiSz = 7,
};

enum RegAccess : int {
    kKeyRead = 1,
    kKeyWrite = 2,
    kKeyAll = 3,
};

struct RegKey;   // an open key

// Opens an existing key below a hive or below an open key (parent; path may then be empty for
// the parent itself).
std::uint32_t reg_open(Hive hive, std::string_view path, int access, RegKey** out);
std::uint32_t reg_open(RegKey* parent, std::string_view path, int access, RegKey** out);

// Opens the key, creating it and any missing key on its path. *created (optional): the key
// itself was made by this call.
std::uint32_t reg_create(Hive hive, std::string_view path, int access, RegKey** out, bool* created = nullptr);
std::uint32_t reg_create(RegKey* parent, std::string_view path, int access, RegKey** out,
                         bool* created = nullptr);

void reg_close(RegKey* key);

// Sets a value (kKeyWrite). The key's stamp moves to now.
std::uint32_t reg_set_value(RegKey* key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size);
// Reads a value (kKeyRead). data may be nullptr to ask for size and type only. *size is the
// room on entry, the value's size on return; room too small: 234 and nothing copied.
std::uint32_t reg_get_value(RegKey* key, std::string_view name, std::uint32_t* type, void* data,
                            std::uint32_t* size);
std::uint32_t reg_delete_value(RegKey* key, std::string_view name);

// Deletes the subkey path of the key (or of the hive). A key with subkeys is not deleted (5).
std::uint32_t reg_delete_key(Hive hive, std::string_view path);
std::uint32_t reg_delete_key(RegKey* parent, std::string_view path);

// Renames the direct subkey `from` of the key to `to` (183 when `to` exists).
std::uint32_t reg_rename_key(RegKey* parent, std::string_view from, std::string_view to);

// The index-th value in insertion order (a value set again keeps its place). Index 0 (or any
// index that does not continue the handle's last enumeration) reads the key afresh; the next
// index after it is served from the same snapshot, so one walk sees one consistent set of
// values and costs one read of the key. name_room holds
// the name's room in bytes with its NUL, data_room the data's room; on success they are set to
// the name's length and the data's size. Too small: 234 and nothing returned. Past the end: 259.
std::uint32_t reg_enum_value(RegKey* key, std::uint32_t index, char* name, std::uint32_t* name_room,
                             std::uint32_t* type, void* data, std::uint32_t* data_room);
// The index-th subkey name in case-insensitive order; same rules for the room, and the same for
// a walk: index 0 (or one that does not continue the handle's last walk of its subkeys) looks at
// the key afresh, and the next index is served from the listing made then (a subkey made below
// this handle starts the walk afresh).
std::uint32_t reg_enum_key(RegKey* key, std::uint32_t index, char* name, std::uint32_t* name_room);

struct RegKeyInfo {
    std::uint32_t subkeys = 0;
    std::uint32_t values = 0;
    std::uint32_t max_subkey_len = 0;
    std::uint32_t max_value_name_len = 0;
    std::uint32_t max_value_len = 0;
    TimeMs last_write;   // UTC
};
std::uint32_t reg_query_info(RegKey* key, RegKeyInfo* info);

// What a reader of one key can tell of it without opening it, for a cache of what was read
// there: the identity (device, inode, size, modification time in ns) of the key's values file or,
// while the key is not there, of the nearest folder on its path that is (with the test settings'
// generation). Equal states taken before a read and now mean that the key's values, and whether
// it is there, did not change in between. A state whose file changed less than a clock tick ago
// is not settled: a further change within that tick could leave it equal, so it is not kept.
struct RegKeyState {
    std::string where;   // the file or folder whose identity this is
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t settings = 0;
    bool settled = false;
    bool same_as(const RegKeyState& o) const {
        return where == o.where && dev == o.dev && ino == o.ino && size == o.size && mtime_ns == o.mtime_ns &&
               ctime_ns == o.ctime_ns && settings == o.settings;
    }
};
// false when the state cannot be told (the store cannot be reached).
bool reg_key_state(Hive hive, std::string_view path, RegKeyState* out);
// True when a state reg_key_state gave still holds (one look at its file or folder): the same
// store, test settings and identity.
bool reg_key_state_holds(Hive hive, const RegKeyState& kept);
// The key's path below its hive as created ("Software\\Morvex Software\\...").
std::string reg_key_path(const RegKey* key);

// Test settings: opening this key (any access) gives 5 until cleared; every rename fails
// (with the code given, 5 unless said otherwise).
void reg_test_deny_access(Hive hive, std::string_view path, bool deny);
void reg_test_fail_rename(bool fail, std::uint32_t code = 5);
void reg_test_reset();
// For a test that removed keys' folders below the key at path behind the store's back: drops
// what this process kept of every key below it (spellings, values, subkey lists) and the list
// of subkeys it kept of the key itself, as if those reads had never been made (handles still
// open keep their own).
void reg_test_forget_below(Hive hive, std::string_view path);
// The name of the folder the store keeps a key of this name in, below its parent's folder (for a
// test that removes keys' folders behind the store's back).
std::string reg_test_folder_name(std::string_view name);

}  // namespace plat
