// The per-thread table cache: GM_PARAM_get, set, delete, save and load, the process-wide copy
// that seeds new threads, and parameter lists from the environment and the command line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_internal.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_dircache.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"
#include "runtime/platform/plat_thread.h"

using namespace gm_param;

namespace {

// ---- Hooks

using HttpRequest = int (*)(const char*, const char*, char*, int, std::size_t, char*, std::size_t);

struct Hooks {
    std::atomic<int (*)(int)> is_running{OS_PROC_is_running};
    std::atomic<HttpRequest> http_request{OS_COMM_http_request};
    std::atomic<int (*)(const char*)> save_check{nullptr};
};
Hooks g_hooks;

// ---- The thread's cache

struct ThreadTables {
    ULVLIST_handle_typ list{};
    int changed = 0;
    ~ThreadTables() {   // a thread that ends without clearing its cache leaves nothing behind
        for (ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
            ULVLIST_clear(&reinterpret_cast<GM_PARAM_table*>(n->data)->entries);
        }
        ULVLIST_clear(&list);
    }
};
thread_local ThreadTables t_tables;
// Moves on every change of the thread's cache, so that callers may keep what they looked up.
thread_local std::uint64_t t_generation = 0;

// Where the generation stood when each table last changed (put in, let go, an entry set or
// deleted), for GM_PARAM_table_generation: a caller that looks up one table keeps what it found
// across changes of the others. A table not listed last changed at t_all_moved or before; when
// the list is full it is emptied and every table counts as changed then.
struct TableMove {
    char name[GM_PARAM_NAME_SIZE];
    std::uint64_t at;
};
constexpr int kMovesKept = 32;
thread_local TableMove t_moves[kMovesKept];
thread_local int t_move_count = 0;
thread_local std::uint64_t t_all_moved = 0;

// The table (its name as the cache keeps it) changed: the generation moves, and the table's
// with it.
void note_move(const char* name) {
    ++t_generation;
    for (int i = 0; i < t_move_count; ++i) {
        if (std::strcmp(t_moves[i].name, name) == 0) {
            t_moves[i].at = t_generation;
            return;
        }
    }
    if (t_move_count == kMovesKept) {
        t_move_count = 0;
        t_all_moved = t_generation;
        return;
    }
    TableMove& m = t_moves[t_move_count++];
    std::memcpy(m.name, name, sizeof m.name);
    m.at = t_generation;
}

// Every table changed (the cache cleared or replaced): the generation moves, and each table's.
void note_all_moved() {
    ++t_generation;
    t_move_count = 0;
    t_all_moved = t_generation;
}

// note_move for a name as a caller gives it.
void note_move_of(const char* table) {
    char name[GM_PARAM_NAME_SIZE];
    copy_name(name, table);
    note_move(name);
}

// What the thread's last saves and readings of disk tables left: the file as the save wrote it
// (its identity after the last write) or as the reading found it (its identity before the read,
// kept only when settled: a later change moves it), and a digest of the entries written or read.
// A forced load that finds the file so and the cached entries with that digest would read back
// what it holds: the save wrote only entries a reading gives back unchanged.
struct SavedTable {
    char name[GM_PARAM_NAME_SIZE];
    plat::FileIdentity file;
    std::uint64_t digest;
    bool read;   // noted by a reading rather than a save
};
constexpr int kSavedKept = 4;
thread_local SavedTable t_saved[kSavedKept];
thread_local int t_saved_next = 0;

SavedTable* saved_slot(const char* name) {
    for (SavedTable& s : t_saved) {
        if (s.name[0] != '\0' && std::strcmp(s.name, name) == 0) return &s;
    }
    return nullptr;
}

void forget_saved(const char* name) {
    if (SavedTable* s = saved_slot(name)) s->name[0] = '\0';
}

void note_saved(const char* name, const plat::FileIdentity& file, std::uint64_t digest, bool read = false) {
    SavedTable* s = saved_slot(name);
    if (s == nullptr) s = &t_saved[t_saved_next++ % kSavedKept];
    std::memcpy(s->name, name, sizeof s->name);
    s->file = file;
    s->digest = digest;
    s->read = read;
}

// The table file's permission bits and the name it was found under, from the look of a forced
// load that found it as this thread saved or read it, and the key-store hold that look was taken
// in. A save of that table next in the same hold (a load, a change and a save made one step, as
// the extractor's start and stop marks are) replaces the file from this look instead of asking
// for its status once more, microseconds after the first, and does not ask the key store again.
// Any save lets it go: one save at most takes it, and a look from before a save of this thread
// is never taken.
struct TableLook {
    char name[GM_PARAM_NAME_SIZE];
    std::uint64_t hold;
    std::uint32_t mode;
    std::string found;
};
thread_local TableLook t_look{};

// Tables this thread found neither in the key store nor on disk, with the key-store hold and the
// count of the thread's own file changes of that look. Within one hold (one request's handling,
// say) a table asked for again and again that is not there is looked for once: the key store's
// answer is the hold's already, and the disk's is taken the same way. A table this thread makes
// meanwhile (either count moves) is looked for again; one another process makes is found by the
// first look of the next hold.
struct MissingTable {
    char name[GM_PARAM_NAME_SIZE];
    std::uint64_t hold;
    std::uint64_t changes;
    int rc;
};
constexpr int kMissingTablesKept = 4;
thread_local MissingTable t_missing_tables[kMissingTablesKept];
thread_local int t_missing_next = 0;

MissingTable* missing_table(const char* name) {
    const std::uint64_t hold = OS_FILE_reg_hold_number();
    if (hold == 0) return nullptr;
    for (MissingTable& m : t_missing_tables) {
        if (m.hold == hold && std::strcmp(m.name, name) == 0) return &m;
    }
    return nullptr;
}

// The result of the last look for name's file when it found none in this hold and nothing changed
// by this thread since: true with it in *rc.
bool known_missing_table(const char* name, int* rc) {
    const MissingTable* m = missing_table(name);
    if (m == nullptr || m->changes != plat::detail::own_changes()) return false;
    *rc = m->rc;
    return true;
}

void note_missing_table(const char* name, int rc) {
    const std::uint64_t hold = OS_FILE_reg_hold_number();
    if (hold == 0) return;
    MissingTable* m = missing_table(name);
    if (m == nullptr) m = &t_missing_tables[t_missing_next++ % kMissingTablesKept];
    std::memcpy(m->name, name, sizeof m->name);
    m->hold = hold;
    m->changes = plat::detail::own_changes();
    m->rc = rc;
}

// Whether the table's file is still as this thread saved or read it with these very entries,
// and no registry-backed copy has appeared in its place; *read: whether a reading noted it.
bool still_as_saved(const GM_PARAM_table& record, const char* path, bool* read) {
    t_look.name[0] = '\0';
    const SavedTable* s = saved_slot(record.name);
    if (s == nullptr) return false;
    *read = s->read;
    plat::FileIdentity now{};
    std::uint32_t mode = 0;
    if (!plat::file_identity(path, &now, &mode, &t_look.found) || !(now == s->file)) return false;
    if (entries_digest(&record.entries) != s->digest) return false;
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    if (OS_FILE_reg_stat(path, &size, &spare, created, modified) == GM_RC_OK) return false;
    if (const std::uint64_t hold = OS_FILE_reg_hold_number(); hold != 0) {
        std::memcpy(t_look.name, record.name, sizeof t_look.name);
        t_look.hold = hold;
        t_look.mode = mode;
    }
    return true;
}

// Whether the save of the table name (about to write its disk file) may take the look above,
// with the file's permission bits and name into *mode and *found; the look is let go either way.
bool take_look(const char* name, std::uint32_t* mode, std::string* found) {
    const bool usable = t_look.name[0] != '\0' && t_look.hold != 0 && t_look.hold == OS_FILE_reg_hold_number() &&
                        std::strcmp(t_look.name, name) == 0;
    t_look.name[0] = '\0';
    if (!usable) return false;
    *mode = t_look.mode;
    found->swap(t_look.found);
    return true;
}

// The process-wide copy handed to new threads, under "103 LOADTABLE_Mutex".
ULVLIST_handle_typ g_store{};

std::int64_t load_table_lock() {
    static const std::int64_t id = [] {
        std::int64_t sem = 0;
        OS_IPC_sem_create(&sem, "103 LOADTABLE_Mutex", 30);
        return sem;
    }();
    return id;
}

const char* flag_name(int flag) {
    switch (flag) {
        case GM_PARAM_LOAD_NOFORCE: return "GM_PARAM_LOAD_NOFORCE";
        case GM_PARAM_LOAD_FORCE: return "GM_PARAM_LOAD_FORCE";
        case GM_PARAM_LOAD_PRIVATE: return "GM_PARAM_LOAD_PRIVATE";
        case GM_PARAM_LOAD_CHECK_AUDIT: return "GM_PARAM_LOAD_CHECK_AUDIT";
        default: return "***UNKNOWN***";
    }
}

// The record node of a table in the thread's list (none when not cached).
ULVLIST_node* find_node(const ULVLIST_handle_typ& list, const char* name) {
    for (ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
        if (std::strcmp(reinterpret_cast<GM_PARAM_table*>(n->data)->name, name) == 0) return n;
    }
    return nullptr;
}

void table_path(char* out, std::size_t size, const char* name) { std::snprintf(out, size, "DATA\\%s.dat", name); }

// The modification stamp of a table file into stamp (GM_PARAM_STAMP_SIZE bytes); 1 or failure.
// With on_disk, also whether the stamp is the disk file's (no copy in the key store). written: the
// caller has just written the disk file (the key store is not asked). seen (with on_disk): the
// disk file's identity from the same look (seen). size_seen: the file's size from that look.
int stat_stamp(const char* path, char* stamp, bool* on_disk = nullptr, bool written = false,
               plat::FileIdentity* seen = nullptr, std::uint32_t* size_seen = nullptr) {
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    plat::FileIdentity local{};
    plat::FileIdentity& identity = seen != nullptr ? *seen : local;
    int rc = written             ? os_file_stat_written_on_disk(path, &size, &spare, created, modified, &identity)
             : on_disk != nullptr ? OS_FILE_stat_identity(path, &size, &spare, created, modified, &identity)
                                  : OS_FILE_stat(path, &size, &spare, created, modified);
    if (on_disk != nullptr) *on_disk = rc == GM_RC_OK && identity.inode != 0;
    if (rc == GM_RC_OK) GM_STR_copy_cut(stamp, GM_PARAM_STAMP_SIZE, modified);
    if (size_seen != nullptr) *size_seen = rc == GM_RC_OK ? size : 0;
    return rc;
}

void free_record_node(ULVLIST_handle_typ* list, ULVLIST_node* node) {
    ULVLIST_clear(&reinterpret_cast<GM_PARAM_table*>(node->data)->entries);
    ULV_list_delete_ptr(list, node);
}

int load(const char* table, int flag, bool option1) {
    const char* const kFunction = option1 ? "GM_PARAM_load_option1" : "GM_PARAM_load";
    ULVLIST_handle_typ& list = t_tables.list;
    if (!option1 && (flag == GM_PARAM_LOAD_FORCE || flag == GM_PARAM_LOAD_CHECK_AUDIT) && !applying_audit_log()) {
        // A log found is taken away and applied with one look at where its tables live.
        OS_FILE_reg_hold_begin();
        char renamed[GM_PARAM_AUDIT_PATH_SIZE] = "";
        int rc_audit_log = GM_PARAM_check_and_rename_audit_log(renamed, 1, sizeof renamed);
        if (rc_audit_log == GM_RC_OK) {
            OS_DIAG_TRACE(3, "%s: Processing Audit log file entries from file '%s'", kFunction, renamed);
            (void)GM_PARAM_apply_audit_log_changes(renamed);
        } else {
            OS_DIAG_TRACE(5, "%s: Audit log file '%s' was not found or not renamed. rc_audit_log = %d", kFunction,
                          "DATA\\CONFAUDT", rc_audit_log);
        }
        OS_FILE_reg_hold_end();
    }
    char name[GM_PARAM_NAME_SIZE];
    copy_name(name, table);
    char path[GM_PARAM_NAME_SIZE + 16];
    table_path(path, sizeof path, name);
    // The file's status (once more when it changed) and its reading look at the name one after
    // the other: a table asked for in other letters than its file's is looked for in its folder
    // once.
    plat::SpellingsHeld spellings;
    // The generation moves only when the thread's cache does: a table let go or one put in. A
    // table that is still not there leaves it as it was, so what callers keep stays good.
    bool moved = false;
    // The entries of the table's last reading: a new reading takes their nodes.
    ULVLIST_handle_typ earlier{};
    // The stamp's look of a table found modified is the look its reading starts from: the file
    // is not asked for its status twice in a row.
    bool looked = false;
    char stamp[GM_PARAM_STAMP_SIZE] = "";
    bool on_disk = false;
    plat::FileIdentity seen{};
    std::uint32_t size = 0;
    if (ULVLIST_node* node = std::strlen(table) < GM_PARAM_NAME_SIZE ? find_node(list, name) : nullptr) {
        auto* record = reinterpret_cast<GM_PARAM_table*>(node->data);
        if ((flag & 1) == 0) {
            if (stat_stamp(path, stamp, &on_disk, false, &seen, &size) == GM_RC_OK) {
                if (std::strcmp(stamp, record->mod_time) == 0) {
                    OS_DIAG_TRACE(4, "%s: Table '%s' was not modified", kFunction, table);
                    return GM_RC_END;
                }
                OS_DIAG_TRACE(4, "%s: Table '%s' was modified, reloading.", kFunction, table);
                looked = true;
            }
        } else if (bool read = false; !option1 && still_as_saved(*record, path, &read)) {
            // A reading would give these entries again: they stand for it.
            OS_DIAG_TRACE(4, "%s: Table '%s' is as this thread %s it", kFunction, table, read ? "read" : "saved");
            ULVLIST_reset(&record->entries);
            note_move(name);
            t_tables.changed = 1;
            return GM_RC_OK;
        }
        std::swap(earlier, record->entries);
        free_record_node(&list, node);
        moved = true;
    }
    if (std::strlen(table) > GM_PARAM_NAME_SIZE - 1) {
        OS_DIAG_TRACE(4, "table_name too long: %d", static_cast<int>(std::strlen(table)));
        return GM_RC_FAIL;
    }
    GM_PARAM_table record{};
    std::memcpy(record.name, name, sizeof record.name);
    record.entries = earlier;
    // The stamp's look tells where the table is kept: the read does not ask the key store again.
    int rc = GM_RC_OK;
    if (looked) {
        std::memcpy(record.mod_time, stamp, sizeof record.mod_time);
    } else if (!known_missing_table(name, &rc)) {
        rc = stat_stamp(path, record.mod_time, &on_disk, false, &seen, &size);
        if (rc != GM_RC_OK) note_missing_table(name, rc);
    }
    if (rc == GM_RC_OK) {
        rc = load_file_again(&record.entries, path, option1, on_disk, size);
        // A disk file that had not changed for a while before this reading: a forced load that
        // finds it so again, and these entries unchanged, would read the same.
        if (rc == GM_RC_OK && !option1 && on_disk && plat::identity_settled(seen)) {
            note_saved(name, seen, entries_digest(&record.entries), true);
        } else {
            forget_saved(name);
        }
        if (rc == GM_RC_OK) {
            rc = ULV_list_insert_ptr(&list, last_node(&list), &record, sizeof record);
            if (rc == GM_RC_OK) moved = true;
        }
    }
    if (rc != GM_RC_OK) ULVLIST_clear(&record.entries);
    if (moved) note_move(name);
    if (!option1) t_tables.changed = 1;
    return rc;
}

int find(GM_PARAM_table** out, const char* table) {
    if (std::strlen(table) < GM_PARAM_NAME_SIZE) {
        char name[GM_PARAM_NAME_SIZE];
        copy_name(name, table);
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (ULVLIST_node* node = find_node(t_tables.list, name)) {
                auto* record = reinterpret_cast<GM_PARAM_table*>(node->data);
                ULVLIST_reset(&record->entries);
                OS_DIAG_TRACE(5, "table '%s' already loaded", table);
                *out = record;
                return GM_RC_OK;
            }
            if (attempt == 1) break;
            int rc = GM_PARAM_load(table, GM_PARAM_LOAD_FORCE);
            if (rc != GM_RC_OK) return rc;
        }
        return GM_RC_FAIL;
    }
    return GM_PARAM_load(table, GM_PARAM_LOAD_FORCE);
}

// Writes a table's entries to its file. A disk table is written to a temporary file beside it,
// made with the old file's permission bits, committed to the disk and renamed over the table
// file, so a failed write leaves the table file as it was. A registry-backed table is rewritten
// by the file layer. A disk table whose entries read back as written is noted (see SavedTable)
// under name. *on_disk: whether the table went to its disk file (or was to). stamp
// (GM_PARAM_STAMP_SIZE bytes): the modification stamp of the file written, taken from its open
// descriptor (a rename keeps it); empty when it is not known.
int write_table(ULVLIST_handle_typ* entries, const char* path, const char* name, bool* on_disk, char* stamp) {
    forget_saved(name);
    stamp[0] = '\0';
    std::uint32_t size = 0;
    int spare = 0;
    char created[OS_FILE_CDATE_SIZE] = "";
    char modified[OS_FILE_MDATE_SIZE] = "";
    *on_disk = false;
    // The table file as the forced load before this save found it, when that was in this hold.
    thread_local std::string old_name;
    std::uint32_t old_mode = 0;
    const bool looked = take_look(name, &old_mode, &old_name);
    // A look taken in this key-store hold was taken after the key store showed no copy of the
    // table, and within the hold that answer stands: the store is not asked again.
    if (!looked && OS_FILE_reg_stat(path, &size, &spare, created, modified) == GM_RC_OK) {
        return GM_PARAM_list_save(entries, path);
    }
    *on_disk = true;
    // A name handed in with text gets the file layer's temporary name beside the table file.
    char temporary[OS_FILE_PATH_SIZE + 64] = "x";
    if (OS_FILE_create_tmp_name(path, temporary, sizeof temporary) != GM_RC_OK || temporary[0] == '\0') {
        return GM_RC_FAIL;
    }
    // The table file as it is now, and the name it is found under: the new file takes its
    // permission bits and replaces it under that name.
    const bool old_exists = looked || plat::look_up_spelt(path, [&](const char* found) {
        struct stat old {};
        if (::stat(found, &old) != 0) return -1;
        old_mode = static_cast<std::uint32_t>(old.st_mode);
        old_name = found;
        return 0;
    });
    // Made as a stream of the file layer would make it (0666 less the umask, 0600 for a table of
    // private values), or with the old file's bits (never open to others for such a table). The name holds this process's and thread's ids: it is made new under the name
    // as written, without a look through the folder for other spellings. One left under that name
    // by an earlier process is opened and emptied as before.
    const bool owner_only = OS_FILE_is_private_file(path);
    const std::uint32_t kept_bits = owner_only ? 07700 : 07777;
    const mode_t create_mode =
        old_exists ? static_cast<mode_t>(old_mode & kept_bits & 0777) : static_cast<mode_t>(OS_FILE_create_mode(path));
    int fd = -1;
    char as_written[OS_FILE_PATH_SIZE + 64];
    if (plat::path_as_written(temporary, as_written, sizeof as_written)) {
        fd = ::open(as_written, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, create_mode);
        plat::detail::note_own_change();   // the file layer's own opens tell it themselves
    }
    if (fd < 0) fd = plat::open(temporary, O_WRONLY | O_CREAT | O_TRUNC, static_cast<int>(create_mode));
    if (fd < 0) {
        OS_DIAG_TRACE(3, "%s ended %s, file: %s ", "GM_PARAM_list_save", "FAIL", path);
        plat::remove(temporary);
        return GM_RC_FAIL;
    }
    // The whole table in one write, then committed to the disk. The text is made in room the
    // thread keeps from save to save (a table is saved again and again, each time about as
    // long): no block to allocate, fill and free each time. Room grown past kKeptRoom by a very
    // long table is given back.
    constexpr std::size_t kKeptRoom = 64 * 1024;
    thread_local std::string text;
    text.clear();
    std::uint64_t digest = 0;
    const bool exact = render_plain(entries, &text, &digest);
    int rc = plat::write_whole(fd, text) && plat::sync_descriptor(fd) == 0 ? GM_RC_OK : GM_RC_FAIL;
    if (text.capacity() > kKeptRoom) std::string().swap(text);
    // The file as written (a rename keeps it), and its permission bits: the umask or a file left
    // by an earlier process can keep them from being the old file's.
    plat::FileIdentity written{};
    std::uint32_t mode = 0;
    const bool known = rc == GM_RC_OK && plat::fd_identity(fd, &written, &mode);
    if (rc == GM_RC_OK && old_exists) {
        const auto wanted = old_mode & kept_bits;
        if ((!known || (mode & 07777) != wanted) && ::fchmod(fd, static_cast<mode_t>(wanted)) != 0) rc = GM_RC_FAIL;
    }
    if (::close(fd) != 0) rc = GM_RC_FAIL;
    if (rc == GM_RC_OK) {
        auto check = g_hooks.save_check.load();
        if (check != nullptr && check(temporary) != GM_RC_OK) rc = GM_RC_FAIL;
    }
    if (rc == GM_RC_OK) {
        const int moved = old_exists ? plat::rename_to_os_path(temporary, old_name.c_str()) : plat::rename(temporary, path);
        if (moved != 0) rc = GM_RC_FAIL;
    }
    if (rc != GM_RC_OK) plat::remove(temporary);
    if (rc == GM_RC_OK && known && exact) note_saved(name, written, digest);
    if (rc == GM_RC_OK && known && written.mtime_ns >= 0) {
        char mdate[OS_FILE_MDATE_SIZE] = "";
        const std::int64_t seconds = written.mtime_ns / 1000000000;
        const auto ms = static_cast<std::uint16_t>(written.mtime_ns % 1000000000 / 1000000);
        if (GM_TIME_fmt_local_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, seconds, ms, mdate) != 0) {
            GM_STR_copy_cut(stamp, GM_PARAM_STAMP_SIZE, mdate);
        }
    }
    OS_DIAG_TRACE(3, "%s ended %s, file: %s ", "GM_PARAM_list_save", rc == GM_RC_OK ? "SUCCESS" : "FAIL", path);
    return rc;
}

bool valid_level(const char* text, int* level) {
    if (GM_STR_is_positive_number(text) != GM_RC_OK) return false;
    long v = std::strtol(text, nullptr, 10);
    if (v < 0 || v > 6) return false;
    *level = static_cast<int>(v);
    return true;
}

}  // namespace

// ---- Hooks and names

const char* gm_param::cached_table_of(const ULVLIST_handle_typ* list) {
    if (list == nullptr || list->head == nullptr) return nullptr;
    for (ULVLIST_node* n = t_tables.list.head; n != nullptr; n = n->next) {
        const auto* record = reinterpret_cast<const GM_PARAM_table*>(n->data);
        if (record->entries.head == list->head) return record->name;
    }
    return nullptr;
}

void GM_PARAM_set_hooks(const GM_PARAM_hooks* hooks) {
    static const GM_PARAM_hooks kNone{};
    const GM_PARAM_hooks& h = hooks != nullptr ? *hooks : kNone;
    g_hooks.is_running.store(h.is_running != nullptr ? h.is_running : OS_PROC_is_running);
    g_hooks.http_request.store(h.http_request != nullptr ? h.http_request : OS_COMM_http_request);
    g_hooks.save_check.store(h.save_check);
}

// ---- The cache

int GM_PARAM_load(const char* table, int flag) {
    static const char* const kFunction = "GM_PARAM_load";
    if (table == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(3, "%s Starting: Table='%s', flag=%s", kFunction, table, flag_name(flag));
    int rc = load(table, flag, false);
    OS_DIAG_TRACE(3, "%s Exiting: Table='%s', flag=%s, rc=%d", kFunction, table, flag_name(flag), rc);
    return rc;
}

int GM_PARAM_load_option1(const char* table, int flag, int force_upper_case) {
    static const char* const kFunction = "GM_PARAM_load_option1";
    if (table == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(3, "%s Starting: Table='%s', flag=%s, force_upper_case=%d", kFunction, table, flag_name(flag),
                  force_upper_case);
    int rc = load(table, flag, true);
    OS_DIAG_TRACE(3, "%s Exiting: Table='%s', flag=%s, rc=%d", kFunction, table, flag_name(flag), rc);
    return rc;
}

int GM_PARAM_table_find(GM_PARAM_table** record, const char* table) {
    if (record == nullptr || table == nullptr) return GM_RC_FAIL;
    return find(record, table);
}

std::uint64_t GM_PARAM_cache_generation() { return t_generation; }

std::uint64_t GM_PARAM_table_generation(const char* table) {
    if (table == nullptr) return t_generation;
    char name[GM_PARAM_NAME_SIZE];
    copy_name(name, table);
    std::uint64_t at = t_all_moved;
    for (int i = 0; i < t_move_count; ++i) {
        if (t_moves[i].at > at && std::strcmp(t_moves[i].name, name) == 0) at = t_moves[i].at;
    }
    return at;
}

bool GM_PARAM_kept_good(const GM_PARAM_kept& kept, const char* table) {
    return kept.known && kept.generation == GM_PARAM_table_generation(table) && !OS_DIAG_level_wanted(4);
}

void GM_PARAM_kept_now(GM_PARAM_kept* kept, const char* table, bool found) {
    kept->known = found;
    kept->generation = GM_PARAM_table_generation(table);
}

int GM_PARAM_table_count(GM_PARAM_table* record) { return record != nullptr ? ULVLIST_count(&record->entries) : 0; }

int GM_PARAM_get(const char* table, const char* key, char* value) {
    return GM_PARAM_get_sized(table, key, value, GM_PARAM_GET_SIZE);
}

int GM_PARAM_get_sized(const char* table, const char* key, char* value, std::size_t size) {
    if (table == nullptr || key == nullptr || value == nullptr || size == 0) return GM_RC_FAIL;
    OS_DIAG_TRACE(5, "GM_PARAM_get: table:'%s', key:'%s'", table, key);
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table);
    char* found = nullptr;
    if (rc == GM_RC_OK) rc = GM_PARAM_list_get_ptr(&record->entries, key, &found);
    if (rc == GM_RC_OK) {
        std::size_t cut = size < static_cast<std::size_t>(GM_PARAM_GET_SIZE) ? size : GM_PARAM_GET_SIZE;
        GM_STR_copy_cut(value, cut, found);
    }
    OS_DIAG_TRACE(4, "GM_PARAM_get: rc = %d, table:'%s', key:'%s', value:'%s'", rc, table, key,
                  rc == GM_RC_OK ? shown(table, key, value) : "");
    return rc;
}

int GM_PARAM_set(const char* table, const char* key, const char* value) {
    static const char* const kFunction = "GM_PARAM_set";
    if (table == nullptr || key == nullptr) return GM_RC_FAIL;
    if (value == nullptr) value = "";
    OS_DIAG_TRACE(5, "%s: table:'%s', key:'%s', value:'%s'", kFunction, table, key, shown(table, key, value));
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table);
    note_move_of(table);
    if (rc != GM_RC_OK) {
        if (std::strlen(table) > GM_PARAM_NAME_SIZE - 1) {
            OS_DIAG_TRACE(4, "table_name too long: %d", static_cast<int>(std::strlen(table)));
            return GM_RC_FAIL;
        }
        GM_PARAM_table fresh{};
        copy_name(fresh.name, table);
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, fresh.mod_time);
        rc = ULV_list_insert_ptr(&t_tables.list, last_node(&t_tables.list), &fresh, sizeof fresh);
        if (rc == GM_RC_OK) {
            ULVLIST_node* node = find_node(t_tables.list, fresh.name);
            rc = node != nullptr ? GM_RC_OK : GM_RC_FAIL;
            if (node != nullptr) record = reinterpret_cast<GM_PARAM_table*>(node->data);
        }
    }
    if (rc == GM_RC_OK) rc = GM_PARAM_list_set(&record->entries, key, value);
    OS_DIAG_TRACE(5, "%s: Exiting. table:'%s', key:'%s', rc=%d", kFunction, table, key, rc);
    return rc;
}

int GM_PARAM_delete(const char* table, const char* key) {
    static const char* const kFunction = "GM_PARAM_delete";
    if (table == nullptr || key == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "%s: Enter", kFunction);
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table);
    note_move_of(table);
    OS_DIAG_TRACE(5, "%s: table_find rc %d", kFunction, rc);
    if (rc == GM_RC_OK) {
        rc = GM_PARAM_list_delete(&record->entries, key);
        OS_DIAG_TRACE(5, "%s: list_delete rc %d", kFunction, rc);
    }
    OS_DIAG_TRACE(4, "%s: Exit. rc = %d", kFunction, rc);
    return rc;
}

int GM_PARAM_save(const char* table) {
    if (table == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(3, "GM_PARAM_save: Starting. Table %s", table);
    GM_PARAM_table* record = nullptr;
    int rc = find(&record, table);
    if (rc != GM_RC_OK) {
        OS_DIAG_TRACE(2, "Can not find the configuration table '%s'", table);
    } else {
        char path[GM_PARAM_NAME_SIZE + 16];
        table_path(path, sizeof path, record->name);
        OS_DIAG_TRACE(4, "GM_PARAM_save: Storing Table %s directly to file '%s'", table, path);
        bool on_disk = false;
        char stamp[GM_PARAM_STAMP_SIZE] = "";
        rc = write_table(&record->entries, path, record->name, &on_disk, stamp);
        // The stamp of what was written: known from the file written when it went to its disk
        // file, else looked up (a table written to its disk file does not ask the key store again).
        if (stamp[0] != '\0' || stat_stamp(path, stamp, nullptr, on_disk) == GM_RC_OK) {
            std::memcpy(record->mod_time, stamp, sizeof stamp);
        }
        if (rc == GM_RC_OK && g_hooks.is_running.load()(14) == 1) {
            OS_DIAG_TRACE(3, "Send config/refreshAll trigger to Java");
            char response[1024] = "";
            (void)g_hooks.http_request.load()("QRN.AGENT.JAVA.PORT", "GET /admin/config/refreshAll", nullptr, 0, 0,
                                              response, sizeof response);
        }
    }
    OS_DIAG_TRACE(3, "GM_PARAM_save: Exiting. Table %s. rc=%d", table, rc);
    return rc;
}

int GM_param_clear_list(ULVLIST_handle_typ* tables) {
    return gm_param::clear_record_list<GM_PARAM_table>(tables);
}

void GM_PARAM_clear() {
    static const char* const kFunction = "GM_PARAM_clear";
    OS_DIAG_TRACE(4, "%s: Enter", kFunction);
    GM_param_clear_list(&t_tables.list);
    note_all_moved();
    OS_DIAG_TRACE(4, "%s: Exit", kFunction);
}

int GM_PARAM_table_list_clone(ULVLIST_handle_typ* source, ULVLIST_handle_typ* dest) {
    static const char* const kFunction = "GM_PARAM_table_list_clone";
    if (source == nullptr || dest == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(3, "%s: Enter", kFunction);
    GM_param_clear_list(dest);
    int rc = GM_RC_OK;
    ULVLIST_node* tail = nullptr;
    for (ULVLIST_node* n = source->head; n != nullptr; n = n->next) {
        const auto* from = reinterpret_cast<const GM_PARAM_table*>(n->data);
        OS_DIAG_TRACE(5, "%s: Cloning table '%s', timestamp '%s'", kFunction, from->name, from->mod_time);
        GM_PARAM_table copy = *from;
        rc = ULVLIST_copy(&from->entries, &copy.entries);
        if (rc != GM_RC_OK) {
            OS_DIAG_TRACE(1, "%s: Failed to clone table '%s'. rc=%d", kFunction, from->name, rc);
            ULVLIST_clear(&copy.entries);
            break;
        }
        OS_DIAG_TRACE(4, "%s: Table '%s' successfully cloned", kFunction, from->name);
        rc = append_after(dest, &tail, &copy, sizeof copy);
        if (rc != GM_RC_OK) {
            OS_DIAG_TRACE(1, "%s: Failed to append cloned table '%s' to target. rc=%d", kFunction, from->name, rc);
            ULVLIST_clear(&copy.entries);
            break;
        }
        OS_DIAG_TRACE(4, "%s: Table '%s' successfully appended to target", kFunction, from->name);
    }
    if (rc == GM_RC_OK) OS_DIAG_TRACE(4, "%s: Source successfully cloned", kFunction);
    OS_DIAG_TRACE(3, "%s: Exit. rc=%d", kFunction, rc);
    return rc;
}

int GM_PARAM_table_list_store() {
    static const char* const kFunction = "GM_PARAM_table_list_store";
    if (t_tables.changed == 0) {
        OS_DIAG_TRACE(3, "%s: Stored table list is up-to-date. No need to store", kFunction);
        return GM_RC_OK;
    }
    std::int64_t lock = load_table_lock();
    OS_IPC_sem_lock(lock, 30000);
    int rc = GM_PARAM_table_list_clone(&t_tables.list, &g_store);
    if (rc == GM_RC_OK) {
        OS_DIAG_TRACE(4, "%s: TABLE_list successfully stored to TABLE_list_store", kFunction);
        t_tables.changed = 0;
    }
    OS_IPC_sem_unlock(lock);
    return rc;
}

int GM_PARAM_table_list_restore() {
    static const char* const kFunction = "GM_PARAM_table_list_restore";
    std::int64_t lock = load_table_lock();
    OS_IPC_sem_lock(lock, 30000);
    int rc = GM_PARAM_table_list_clone(&g_store, &t_tables.list);
    note_all_moved();
    if (rc == GM_RC_OK) OS_DIAG_TRACE(4, "%s: TABLE_list_store successfully restored to TABLE_list", kFunction);
    OS_IPC_sem_unlock(lock);
    return rc;
}

int GM_PARAM_table_get_last_load_time(const char* table, char* stamp) {
    static const char* const kFunction = "GM_PARAM_table_get_last_load_time";
    if (table == nullptr || stamp == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, "%s: Table='%s'", kFunction, table);
    stamp[0] = '\0';
    if (std::strlen(table) >= GM_PARAM_NAME_SIZE) return GM_RC_END;
    char name[GM_PARAM_NAME_SIZE];
    copy_name(name, table);
    ULVLIST_node* node = find_node(t_tables.list, name);
    if (node == nullptr) return GM_RC_END;
    GM_STR_copy_cut(stamp, GM_PARAM_STAMP_SIZE, reinterpret_cast<GM_PARAM_table*>(node->data)->mod_time);
    return GM_RC_OK;
}

int GM_PARAM_load_table_from_cache(ULVLIST_handle_typ* handle, const char* table) {
    static const char* const kFunction = "GM_PARAM_load_table_from_cache";
    if (handle == nullptr || table == nullptr) return GM_RC_FAIL;
    OS_DIAG_TRACE(4, ">>> %s enter", kFunction);
    int rc = GM_PARAM_load(table, GM_PARAM_LOAD_NOFORCE);
    if (rc == GM_RC_OK || rc == GM_RC_END) {
        char name[GM_PARAM_NAME_SIZE];
        copy_name(name, table);
        ULVLIST_node* node = find_node(t_tables.list, name);
        if (node != nullptr) {
            OS_DIAG_TRACE(4, "%s: loading %s table from cache", kFunction, table);
            *handle = reinterpret_cast<GM_PARAM_table*>(node->data)->entries;
            rc = GM_RC_OK;
        } else {
            rc = GM_RC_END;
        }
    }
    OS_DIAG_TRACE(4, "<<< %s exit with rc = %d", kFunction, rc);
    return rc;
}

// ---- Parameter lists from the environment and the command line

int GM_PARAM_load_env(ULVLIST_handle_typ* list) {
    if (list == nullptr) return GM_RC_FAIL;
    ULVLIST_init(list);
    char prefix[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", "QRNENV_PREFIX", prefix);
    std::size_t prefix_length = std::strlen(prefix);
    char** environment = OS_PROC_get_environ();
    if (environment == nullptr) return GM_RC_OK;
    ULVLIST_node* tail = nullptr;
    for (char** e = environment; *e != nullptr; ++e) {
        if (std::strncmp(*e, prefix, prefix_length) != 0) continue;
        parse_into(list, *e + prefix_length, false, true, &tail, nullptr);
    }
    return GM_RC_OK;
}

int GM_PARAM_load_args(ULVLIST_handle_typ* list, int argc, char** argv) {
    if (list == nullptr) return GM_RC_FAIL;
    ULVLIST_init(list);
    ULVLIST_node* tail = nullptr;
    char blob[GM_PARAM_KEY_SIZE + GM_PARAM_VALUE_MAX + 1];
    for (int i = 1; argv != nullptr && i < argc && argv[i] != nullptr && argv[i][0] == '-'; i += 2) {
        if (i + 1 >= argc || argv[i + 1] == nullptr) break;   // an option without a value is dropped
        char key[GM_PARAM_KEY_SIZE];
        copy_name(key, argv[i] + 1);
        GM_STR_to_upper(key);
        std::size_t length = make_entry(blob, key, argv[i + 1]);
        int rc = append_after(list, &tail, blob, length);
        if (rc != GM_RC_OK) {
            ULVLIST_clear(list);
            return rc;
        }
    }
    char value[GM_PARAM_GET_SIZE];
    if (GM_PARAM_list_get(list, "INPUT_FILE", value, GM_PARAM_GET_SIZE) == GM_RC_OK) {
        GM_PARAM_list_delete(list, "INPUT_FILE");
        ULVLIST_handle_typ from_file{};
        int rc = GM_PARAM_load_file(&from_file, value);
        if (rc != GM_RC_OK) {
            ULVLIST_clear(list);
            return rc;
        }
        GM_PARAM_list_merge(list, &from_file, 0);
        ULVLIST_clear(&from_file);
    }
    value[0] = '\0';
    bool in_list = GM_PARAM_list_get(list, "INPUT_ENV", value, GM_PARAM_GET_SIZE) == GM_RC_OK;
    if (!in_list) GM_PARAM_get("CONFIG", "INPUT_ENV", value);
    if (std::strcmp(value, "Y") == 0) {
        if (in_list) GM_PARAM_list_delete(list, "INPUT_ENV");
        ULVLIST_handle_typ from_env{};
        int rc = GM_PARAM_load_env(&from_env);
        if (rc != GM_RC_OK) {
            ULVLIST_clear(&from_env);
            ULVLIST_clear(list);
            return rc;
        }
        GM_PARAM_list_merge(list, &from_env, 0);
        ULVLIST_clear(&from_env);
    }
    int level = 0;
    bool chosen = false;
    char text[GM_PARAM_GET_SIZE - 1];
    if (GM_PARAM_list_get(list, "DBGLVL", text, sizeof text) == GM_RC_OK) {
        chosen = valid_level(text, &level);
        if (!chosen) {
            OS_MSG_print("-%s Value '%s' is not in a valid range of 0 to 6. Retrieve from config table.\n", "DBGLVL",
                         text);
        }
    }
    if (!chosen) {
        char config[GM_PARAM_GET_SIZE];
        if (GM_PARAM_get("CONFIG", "DBGLVL", config) == GM_RC_OK) {
            chosen = valid_level(config, &level);
            if (!chosen) {
                OS_MSG_print("Config table value '%s' is not in a valid range of 0 to 6. Using default 0.\n", config);
                level = 0;
            }
        }
    }
    OS_DIAG_set_debug_level(chosen ? level : 0);
    return GM_RC_OK;
}
