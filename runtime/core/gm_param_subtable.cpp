// Sectioned tables: the process-wide sub-table cache and lists of sub-tables.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_internal.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/platform/plat_dircache.h"
#include "runtime/platform/plat_fs.h"

using namespace gm_param;

namespace {

// The cache: GM_PARAM_table records whose entries are lists of sub-tables; every use holds
// "102 SUBTABLE_Mutex" (a re-entrant section).
ULVLIST_handle_typ g_subtables{};

std::int64_t subtable_lock_id() {
    static const std::int64_t id = [] {
        std::int64_t sem = 0;
        OS_IPC_sem_create(&sem, "102 SUBTABLE_Mutex", 30);
        return sem;
    }();
    return id;
}

// How deep the calling thread holds the lock, and the table record it last found unchanged on
// disk in its present hold: while the thread keeps holding the lock, a later step of the same
// work (a change's load, get and set) takes that record as found instead of looking at the file
// again. Letting go of the lock (depth 0) forgets it, as does dropping the record. An
// application of the audit log takes its changes' holds for one: the record stays found until
// the thread writes a file itself (its own saves, which the next hold looks at again), as a
// table's file is looked at once per log.
thread_local int t_hold_depth = 0;
thread_local const GM_PARAM_table* t_verified = nullptr;
thread_local std::uint64_t t_verified_changes = 0;   // the thread's own changes when let go

int take_lock() {
    const int rc = OS_IPC_sem_lock(subtable_lock_id(), 30000);
    if (rc == GM_RC_OK && t_hold_depth++ == 0 && t_verified != nullptr &&
        (!applying_audit_log() || plat::detail::own_changes() != t_verified_changes)) {
        t_verified = nullptr;
    }
    return rc;
}

int let_go() {
    if (t_hold_depth > 0 && --t_hold_depth == 0) {
        if (applying_audit_log()) {
            t_verified_changes = plat::detail::own_changes();
        } else {
            t_verified = nullptr;
        }
    }
    return OS_IPC_sem_unlock(subtable_lock_id());
}

// Holds the lock for a scope.
class Locked {
public:
    Locked() : ok_(take_lock() == GM_RC_OK) {}
    ~Locked() {
        if (ok_) let_go();
    }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;
    bool ok() const { return ok_; }

private:
    bool ok_;
};

// The record name and file path of a table: the name and "DATA\name.dat", or for the option-1
// operations the path cut to 63 characters and the path itself.
struct Names {
    char name[GM_PARAM_NAME_SIZE];
    char path[OS_FILE_PATH_SIZE + 64];
    bool too_long;
};

Names names_of(const char* table, bool option1) {
    // Every lookup makes these: the name is zero-filled (records copy all of it), the path is
    // only written up to its end.
    Names n;
    std::memset(n.name, 0, sizeof n.name);
    if (option1) {
        GM_STR_copy_cut(n.name, sizeof n.name, table);
        GM_STR_copy_cut(n.path, sizeof n.path, table);
        n.too_long = false;
    } else {
        copy_name(n.name, table);
        static constexpr char kDir[] = "DATA\\";
        static constexpr char kExt[] = ".dat";
        const std::size_t len = std::strlen(n.name);   // at most 63: the path always fits
        static_assert(sizeof kDir - 1 + GM_PARAM_NAME_SIZE - 1 + sizeof kExt <= sizeof n.path);
        std::memcpy(n.path, kDir, sizeof kDir - 1);
        std::memcpy(n.path + sizeof kDir - 1, n.name, len);
        std::memcpy(n.path + sizeof kDir - 1 + len, kExt, sizeof kExt);
        n.too_long = std::strlen(table) > GM_PARAM_NAME_SIZE - 1;
    }
    return n;
}

// For tables read from a disk file (not from the registry): the identity of the file as it was
// before it was read, by table record. While the file keeps that identity a lookup checks it
// with one stat; any change of the file (or a failed stat) takes the stamp check below. Kept
// under the same lock as the cache.
struct DiskIdentity {
    const GM_PARAM_table* record;
    plat::FileIdentity identity;
};
// Looked up by the name's view: no text is made for a lookup.
std::map<std::string, DiskIdentity, std::less<>> g_disk_identity;

ULVLIST_node* find_node(const char* name) {
    for (ULVLIST_node* n = g_subtables.head; n != nullptr; n = n->next) {
        if (std::strcmp(reinterpret_cast<GM_PARAM_table*>(n->data)->name, name) == 0) return n;
    }
    return nullptr;
}

// The table file's stamp; with identity, also the disk file's identity from the same look (all
// zero when the table is kept in the registry). written (with identity): the caller has just
// written the disk file, and the key store is not asked.
int stat_stamp(const char* path, char* stamp, plat::FileIdentity* identity = nullptr, bool written = false) {
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    int rc = identity != nullptr && written
                 ? os_file_stat_written_on_disk(path, &size, &spare, created, modified, identity)
             : identity != nullptr ? OS_FILE_stat_identity(path, &size, &spare, created, modified, identity)
                                   : OS_FILE_stat(path, &size, &spare, created, modified);
    if (rc == GM_RC_OK) GM_STR_copy_cut(stamp, GM_PARAM_STAMP_SIZE, modified);
    return rc;
}

void drop_node(ULVLIST_node* node) {
    if (t_verified == reinterpret_cast<GM_PARAM_table*>(node->data)) t_verified = nullptr;
    auto kept = g_disk_identity.find(std::string_view(reinterpret_cast<GM_PARAM_table*>(node->data)->name));
    if (kept != g_disk_identity.end()) g_disk_identity.erase(kept);
    GM_PARAM_subtable_list_clear(&reinterpret_cast<GM_PARAM_table*>(node->data)->entries);
    ULV_list_delete_ptr(&g_subtables, node);
}

// A look at a table file's status: its stamp with the disk file's identity.
struct Look {
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    plat::FileIdentity identity{};
};

// first (when given): the look at the file its caller has just taken and found the cached table
// modified by, which the reading starts from.
int load(const char* table, int flag, bool option1, bool upper_sections, const Look* first = nullptr) {
    Locked lock;
    if (!lock.ok()) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "GM_PARAM_subtable_load");
    OS_DIAG_TRACE(4, "Table='%s'", table);
    Names n = names_of(table, option1);
    // The file's identity, its stamp and its reading look at the name one after the other: a
    // table asked for in other letters than its file's is looked for in its folder once.
    plat::SpellingsHeld spellings;
    // The stamp's look of a cached table found modified is the look its reading starts from: the
    // file is not asked for its status twice in a row.
    bool looked = first != nullptr;
    Look look = first != nullptr ? *first : Look{};
    if (!n.too_long) {
        if (ULVLIST_node* node = find_node(n.name)) {
            if ((flag & 1) == 0) {
                const auto* record = reinterpret_cast<GM_PARAM_table*>(node->data);
                // A disk file that kept the identity it had when it was read is unchanged: one
                // stat instead of the stamp's look at the registry and the disk.
                if (t_verified == record) return GM_RC_END;   // found unchanged in this hold
                auto known = g_disk_identity.find(std::string_view(n.name));
                plat::FileIdentity now{};
                if (known != g_disk_identity.end() && known->second.record == record &&
                    plat::file_identity(n.path, &now) && now == known->second.identity) {
                    t_verified = record;
                    return GM_RC_END;
                }
                if (stat_stamp(n.path, look.stamp, &look.identity) == GM_RC_OK) {
                    if (std::strcmp(look.stamp, record->mod_time) == 0) return GM_RC_END;
                    looked = true;
                }
            }
            drop_node(node);
        }
    }
    if (n.too_long) {
        OS_DIAG_TRACE(4, "table_name too long: %d", static_cast<int>(std::strlen(table)));
        return GM_RC_FAIL;
    }
    GM_PARAM_table record{};
    std::memcpy(record.name, n.name, sizeof record.name);
    // The identity is taken with the stamp, before the read: a file that changes while it is
    // read differs at the next lookup. A table kept in the registry has none.
    int rc = GM_RC_OK;
    if (looked) {
        std::memcpy(record.mod_time, look.stamp, sizeof record.mod_time);
    } else {
        rc = stat_stamp(n.path, record.mod_time, &look.identity);
    }
    if (rc != GM_RC_OK) return rc;
    const plat::FileIdentity& before = look.identity;
    const bool on_disk = before.inode != 0;
    // The read does not ask the key store again where the stamp's look found the file on disk.
    rc = load_sectioned_file(&record.entries, n.path, option1 ? upper_sections : true, on_disk);
    if (rc == GM_RC_OK) rc = ULV_list_insert_ptr(&g_subtables, last_node(&g_subtables), &record, sizeof record);
    if (rc != GM_RC_OK) {
        GM_PARAM_subtable_list_clear(&record.entries);
        return rc;
    }
    if (on_disk) {
        if (ULVLIST_node* node = find_node(n.name)) {
            const auto* read = reinterpret_cast<GM_PARAM_table*>(node->data);
            g_disk_identity[n.name] = DiskIdentity{read, before};
            // A load that is not forced and had to read the file stands, for the rest of the
            // hold, where one that found it unchanged would: the get and the set of the same
            // change take what was just read without another look at the file. A forced load
            // asks for the file as it is at every lookup, and gets that.
            if ((flag & 1) == 0) t_verified = read;
        }
    }
    return rc;
}

// The caller holds the lock.
int find(GM_PARAM_table** out, const char* table, bool option1) {
    *out = nullptr;
    OS_DIAG_TRACE(4, "GM_PARAM_subtable_table_find");
    Names n = names_of(table, option1);
    // A file that keeps changing under us is read at most twice; the third look takes what is there.
    for (int attempt = 0; attempt < 3; ++attempt) {
        Look look;
        bool modified = false;
        ULVLIST_node* node = n.too_long ? nullptr : find_node(n.name);
        if (node != nullptr) {
            auto* record = reinterpret_cast<GM_PARAM_table*>(node->data);
            OS_DIAG_TRACE(4, "Table '%s' already loaded", table);
            if (t_verified == record) {   // found unchanged earlier in this hold of the lock
                OS_DIAG_TRACE(5, "Table '%s' is up-to-date in memory.", table);
                ULVLIST_reset(&record->entries);
                *out = record;
                return GM_RC_OK;
            }
            auto known = g_disk_identity.find(std::string_view(n.name));
            plat::FileIdentity now{};
            const bool seen = known != g_disk_identity.end() && known->second.record == record &&
                              plat::file_identity(n.path, &now);
            if (seen && now == known->second.identity) {
                OS_DIAG_TRACE(5, "Table '%s' is up-to-date in memory.", table);
                t_verified = record;
                ULVLIST_reset(&record->entries);
                *out = record;
                return GM_RC_OK;
            }
            // Another identity: the stamp decides, as for tables of the registry. A table found
            // modified is read from this look.
            int rc = stat_stamp(n.path, look.stamp, &look.identity);
            const char* stamp = look.stamp;
            if (rc == GM_RC_OK && std::strcmp(stamp, record->mod_time) == 0 && seen) known->second.identity = now;
            if (rc == GM_RC_OK && std::strcmp(stamp, record->mod_time) != 0 && attempt < 2) {
                OS_DIAG_TRACE(3,
                              "Table '%s' previous load time stamp: %s, new time stamp: %s. Table will be "
                              "reloaded.",
                              table, record->mod_time, stamp);
                modified = true;
            } else {
                if (rc == GM_RC_OK) OS_DIAG_TRACE(5, "Table '%s' is up-to-date in memory.", table);
                ULVLIST_reset(&record->entries);
                *out = record;
                return rc;
            }
        }
        int rc = load(table, GM_PARAM_LOAD_FORCE, option1, false, modified ? &look : nullptr);
        if (rc != GM_RC_OK) return rc;
    }
    return GM_RC_FAIL;
}

int get(const char* table, const char* subtable, const char* key, char* value, bool option1) {
    static const char* const kFunction = "GM_PARAM_subtable_get";
    if (table == nullptr || subtable == nullptr || key == nullptr || value == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(5, "%s: table:'%s', subtable:'%s', key:'%s'", kFunction, table, subtable, key);
    Locked lock;
    if (!lock.ok()) {
        OS_DIAG_trace("%s: Unable to lock", kFunction);
        return GM_RC_FAIL;
    }
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table, option1);
    if (rc == GM_RC_OK) rc = GM_PARAM_subtable_list_get(&record->entries, subtable, key, value, GM_PARAM_GET_SIZE);
    if (OS_DIAG_level_wanted(4)) {
        char privacy[GM_PARAM_NAME_SIZE];
        table_of_path(table, privacy, sizeof privacy);
        OS_DIAG_TRACE(4, "%s: rc = %d, table:'%s', subtable:'%s', key:'%s', value:'%s'", kFunction, rc, table,
                      subtable, key, rc == GM_RC_OK ? shown(privacy, key, value) : "");
    }
    return rc;
}

int set(const char* table, const char* subtable, const char* key, const char* value, bool option1) {
    if (table == nullptr || subtable == nullptr || key == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "GM_PARAM_subtable_set");
    Locked lock;
    if (!lock.ok()) return GM_RC_FAIL;
    GM_PARAM_table* record = nullptr;
    find(&record, table, option1);
    if (record == nullptr) {
        Names n = names_of(table, option1);
        if (n.too_long) {
            OS_DIAG_TRACE(4, "table_name too long: %d", static_cast<int>(std::strlen(table)));
            return GM_RC_FAIL;
        }
        GM_PARAM_table fresh{};
        std::memcpy(fresh.name, n.name, sizeof fresh.name);
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, fresh.mod_time);
        int rc = ULV_list_insert_ptr(&g_subtables, last_node(&g_subtables), &fresh, sizeof fresh);
        if (rc != GM_RC_OK) return rc;
        find(&record, table, option1);
        if (record == nullptr) return GM_RC_FAIL;
    }
    return GM_PARAM_subtable_list_set(&record->entries, subtable, key, value);
}

int save(const char* table, bool option1, const char* separator) {
    if (table == nullptr) return GM_RC_FAIL;
    Locked lock;
    if (!lock.ok()) return GM_RC_FAIL;
    // The file's identity, its rewrite and its stamp look at the name one after the other.
    plat::SpellingsHeld spellings;
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table, option1);
    if (rc != GM_RC_OK) {
        OS_DIAG_TRACE(2, "Can not find the configuration table '%s'", table);
        return rc;
    }
    Names n = names_of(table, option1);
    bool on_disk = false;
    rc = option1 ? GM_PARAM_subtable_list_save_option(&record->entries, n.path, separator)
                 : save_sectioned_file(&record->entries, n.path, &on_disk);
    // The stamp of what was written: a file written on disk does not ask the key store again.
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    plat::FileIdentity now{};
    if (stat_stamp(n.path, stamp, &now, on_disk) == GM_RC_OK) std::memcpy(record->mod_time, stamp, sizeof stamp);
    // The file now holds what the record holds.
    auto known = g_disk_identity.find(std::string_view(n.name));
    if (known != g_disk_identity.end() && known->second.record == record) {
        if (now.inode != 0) {
            known->second.identity = now;
        } else {
            g_disk_identity.erase(known);
        }
    }
    return rc;
}

}  // namespace

void gm_param::clear_subtable_tables(ULVLIST_handle_typ* tables) {
    for (ULVLIST_node* n = tables->head; n != nullptr; n = n->next) {
        GM_PARAM_subtable_list_clear(&reinterpret_cast<GM_PARAM_table*>(n->data)->entries);
    }
    ULVLIST_clear(tables);
}

const char* gm_param::cached_subtable_table_of(const ULVLIST_handle_typ* list, char* name, std::size_t size) {
    name[0] = '\0';
    if (list == nullptr || list->head == nullptr) return nullptr;
    Locked lock;
    for (ULVLIST_node* n = g_subtables.head; n != nullptr; n = n->next) {
        const auto* record = reinterpret_cast<const GM_PARAM_table*>(n->data);
        if (record->entries.head == list->head) {
            table_of_path(record->name, name, size);
            return name;
        }
    }
    return nullptr;
}

// ---- The cache

int GM_PARAM_subtable_lock() { return take_lock(); }
int GM_PARAM_subtable_unlock() { return let_go(); }

int GM_PARAM_subtable_table_find(GM_PARAM_table** record, const char* table) {
    if (record == nullptr || table == nullptr) return GM_RC_FAIL;
    return find(record, table, false);
}

int GM_PARAM_subtable_table_find_option1(GM_PARAM_table** record, const char* path) {
    if (record == nullptr || path == nullptr) return GM_RC_FAIL;
    return find(record, path, true);
}

int GM_PARAM_subtable_load(const char* table, int flag) {
    if (table == nullptr) return GM_RC_FAIL;
    return load(table, flag, false, true);
}

int GM_PARAM_subtable_load_option1(const char* path, int flag, int upper_sections) {
    if (path == nullptr) return GM_RC_FAIL;
    return load(path, flag, true, upper_sections != 0);
}

int GM_PARAM_subtable_get(const char* table, const char* subtable, const char* key, char* value) {
    return get(table, subtable, key, value, false);
}

int GM_PARAM_subtable_get_option1(const char* path, const char* subtable, const char* key, char* value) {
    return get(path, subtable, key, value, true);
}

int GM_PARAM_subtable_set(const char* table, const char* subtable, const char* key, const char* value) {
    return set(table, subtable, key, value, false);
}

int GM_PARAM_subtable_set_option1(const char* path, const char* subtable, const char* key, const char* value) {
    return set(path, subtable, key, value, true);
}

int GM_PARAM_subtable_save(const char* table) { return save(table, false, nullptr); }

int GM_PARAM_subtable_save_option1(const char* path, const char* separator) { return save(path, true, separator); }

int GM_PARAM_subtable_delete(const char* table, const char* subtable) {
    if (table == nullptr || subtable == nullptr) return GM_RC_FAIL;
    Locked lock;
    if (!lock.ok()) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "GM_PARAM_subtable_delete");
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table, false);
    if (rc == GM_RC_OK) rc = GM_PARAM_subtable_list_delete(&record->entries, subtable);
    return rc;
}

int GM_PARAM_subtable_delete_entry(const char* table, const char* subtable, const char* key) {
    if (table == nullptr || subtable == nullptr || key == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "GM_PARAM_subtable_delete_entry");
    Locked lock;
    if (!lock.ok()) return GM_RC_FAIL;
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table, false);
    if (record == nullptr) return rc;
    ULVLIST_handle_typ* entries = nullptr;
    rc = GM_PARAM_subtable_list_find(&record->entries, subtable, &entries);
    if (rc == GM_RC_OK) rc = GM_PARAM_subtable_list_delete_entry(entries, subtable, key);
    return rc;
}

void GM_PARAM_subtable_clear() {
    OS_DIAG_TRACE(4, "GM_PARAM_subtable_clear");
    Locked lock;
    if (!lock.ok()) return;
    g_disk_identity.clear();
    t_verified = nullptr;
    clear_subtable_tables(&g_subtables);
}

// ---- Lists of sub-tables

int GM_PARAM_subtable_list_find(ULVLIST_handle_typ* list, const char* subtable, ULVLIST_handle_typ** entries) {
    if (list == nullptr || subtable == nullptr) return GM_RC_FAIL;
    ULVLIST_reset(list);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(list, &data, &len) == GM_RC_OK) {
        auto* st = static_cast<GM_PARAM_subtable*>(data);
        if (std::strcmp(st->name, subtable) == 0) {
            ULVLIST_reset(&st->entries);
            if (entries != nullptr) *entries = &st->entries;
            return GM_RC_OK;
        }
    }
    return GM_RC_END;
}

int GM_PARAM_subtable_list_get(ULVLIST_handle_typ* list, const char* subtable, const char* key, char* value,
                               int size) {
    ULVLIST_handle_typ* entries = nullptr;
    int rc = GM_PARAM_subtable_list_find(list, subtable, &entries);
    if (rc != GM_RC_OK) return rc;
    return GM_PARAM_list_get(entries, key, value, size);
}

int GM_PARAM_subtable_list_set(ULVLIST_handle_typ* list, const char* subtable, const char* key, const char* value) {
    if (list == nullptr || subtable == nullptr || key == nullptr) return GM_RC_FAIL;
    ULVLIST_handle_typ* entries = nullptr;
    if (GM_PARAM_subtable_list_find(list, subtable, &entries) != GM_RC_OK) {
        if (std::strlen(subtable) > GM_PARAM_NAME_SIZE - 1) {
            OS_DIAG_TRACE(4, "subtable_name too long: %d", static_cast<int>(std::strlen(subtable)));
            return GM_RC_FAIL;
        }
        GM_PARAM_subtable fresh{};
        copy_name(fresh.name, subtable);
        int rc = ULV_list_insert_ptr(list, last_node(list), &fresh, sizeof fresh);
        if (rc != GM_RC_OK) return rc;
        rc = GM_PARAM_subtable_list_find(list, fresh.name, &entries);
        if (rc != GM_RC_OK) return GM_RC_FAIL;
    }
    return GM_PARAM_list_set(entries, key, value);
}

int GM_PARAM_subtable_list_delete(ULVLIST_handle_typ* list, const char* subtable) {
    ULVLIST_handle_typ* entries = nullptr;
    int rc = GM_PARAM_subtable_list_find(list, subtable, &entries);
    if (rc != GM_RC_OK) return rc;
    ULVLIST_clear(entries);
    return ULVLIST_delete(list);   // the cursor is on the sub-table after the find
}

int GM_PARAM_subtable_list_delete_entry(ULVLIST_handle_typ* entries, const char*, const char* key) {
    if (entries == nullptr || key == nullptr) return GM_RC_FAIL;
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(entries, &data, &len) == GM_RC_OK) {
        if (std::strcmp(static_cast<GM_PARAM_entry*>(data)->key, key) == 0) return ULVLIST_delete(entries);
    }
    return GM_RC_END;
}

int GM_PARAM_subtable_list_clear(ULVLIST_handle_typ* list) {
    return gm_param::clear_record_list<GM_PARAM_subtable>(list);
}

int GM_PARAM_subtable_list_print(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    char name[GM_PARAM_NAME_SIZE];
    const char* table = cached_subtable_table_of(list, name, sizeof name);
    OS_DIAG_trace("Dsect BEGIN");
    for (ULVLIST_node* n = list->head; n != nullptr; n = n->next) {
        const auto* st = reinterpret_cast<const GM_PARAM_subtable*>(n->data);
        OS_DIAG_trace("    [%s]", st->name);
        for (ULVLIST_node* m = st->entries.head; m != nullptr; m = m->next) {
            const auto* e = reinterpret_cast<const GM_PARAM_entry*>(m->data);
            OS_DIAG_trace("\t%s = '%s'", e->key, shown(table, e->key, e->value));
        }
    }
    OS_DIAG_trace("Dsect END");
    return GM_RC_OK;
}
