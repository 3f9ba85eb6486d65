// The registry mirror and the configuration export.
//
// The agent's Java process reads the table files directly, so the mirror copies every
// registry-backed table of the instance into "DATA\<table>.dat" and every security policy into
// "DATA\SSL\CERT\<policy>.plc" whenever the key store holds newer data than the file. While a
// file is rewritten its lock file "LOCKS\<name>.lock" exists and the table's key lock is held.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <strings.h>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"

namespace {

// Opened below HKEY_LOCAL_MACHINE. The default instance is this key itself and a named instance is
// a subkey of it, so a walk of the default instance can meet other instances among its subkeys.
constexpr const char* kProduct = "Software\\Morvex Software\\QUARNEL/Agent";
constexpr const char* kPolicyKey = "SecurityPolicy";
constexpr std::uint32_t kNameRoom = 501;        // a name of up to 500 characters
constexpr std::uint32_t kDataRoom = 2049;       // data of up to 2048 characters and its NUL
constexpr int kValueWidth = 35;
constexpr int kMaxData = 2048;
// The copy sleeps 20 ms times the attempt number after each failed query, the fifth included, so
// it gives up after 20 + 40 + 60 + 80 + 100 = 300 ms.
constexpr int kQueryAttempts = 5;
constexpr int kKeyLockRetries = 20;

// Changed in place through os_file_mirror_hooks(). A positive query_fails makes that many key
// queries of the copy report error 13, and on_file_open, when set, is called once the lock file
// and the data file of a table or policy are both open.
MirrorHooks g_hooks;

// The pattern is built under this flag on the first walk and only read afterwards, so concurrent
// walks can share it without a lock.
std::once_flag g_temp_once;
char g_temp_pattern[64];

// "%s(TEMP)" with each '%' and the character after it turned into '*'.
void build_temp_pattern() {
    // The "%s" becomes "*" and the rest is copied, which gives "*(TEMP)": a key named "X(TEMP)"
    // matches it.
    const char* source = "%s(TEMP)";
    std::size_t n = 0;
    for (const char* p = source; *p != '\0' && n + 1 < sizeof g_temp_pattern; ++p) {
        // A '%' that ends the text is copied as it is. Without the test of p[1], the extra step
        // below would carry p past the NUL.
        if (*p == '%' && p[1] != '\0') {
            g_temp_pattern[n++] = '*';
            ++p;
        } else {
            g_temp_pattern[n++] = *p;
        }
    }
    g_temp_pattern[n] = '\0';
}

bool is_policy_root(const char* name) { return ::strcasecmp(name, kPolicyKey) == 0; }

// A critical line also goes to the daily log, whose settings come from the configuration tables;
// reading a table while this thread holds that table's key lock would wait for the lock it holds
// itself. So while a walk holds a key lock its critical lines are kept, and written once the
// last lock is let go.
thread_local int t_key_locks = 0;
// Kept per thread like the counter, so a thread holds back and writes out just its own lines and
// needs no mutex.
thread_local std::vector<std::string> t_held_lines;

void critical(const char* format, ...) __attribute__((format(printf, 1, 2)));
void critical(const char* format, ...) {
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    // The test is made after formatting because the arguments are gone once this call returns. A
    // held line is therefore stored as finished text, cut to 2047 characters.
    if (t_key_locks > 0) {
        t_held_lines.emplace_back(text);
    } else {
        OS_DIAG_trace("%s", text);
    }
}

// Must follow each successful key lock, as key_unlocked() must follow each release. A missed pair
// would either keep critical lines back for good or write them while a lock is held.
void key_locked() { ++t_key_locks; }

void key_unlocked() {
    // With two locks held the count goes from 2 to 1 and the lines stay back. From 1 to 0 the test
    // fails and they are written below, as they are when the count was already 0.
    if (t_key_locks > 0 && --t_key_locks > 0) return;
    std::vector<std::string> lines;
    // The lines move to a local list first, so the thread's own list is already empty and may be
    // added to while the loop is writing.
    lines.swap(t_held_lines);
    for (const std::string& line : lines) OS_DIAG_trace("%s", line.c_str());
}

void lock_path(char* out, std::size_t size, const char* name) { std::snprintf(out, size, "LOCKS\\%s.lock", name); }

// A value line as "%-*s %.*s\n" with the width 35 and at most 2048 bytes of data writes it:
// the name (name_len bytes, under kNameRoom) padded with blanks to 35, a blank, the data up to
// its NUL or 2048 bytes, a newline. out holds kNameRoom + kValueWidth + kMaxData + 2 bytes.
std::size_t value_line(char* out, const char* name, std::size_t name_len, const char* data) {
    std::memcpy(out, name, name_len);
    std::size_t n = name_len;
    // The width is a minimum and never cuts a name. A name of 4 bytes gets 31 blanks and its data
    // starts at offset 36; one of 40 bytes gets no padding and its data starts at offset 41.
    if (n < static_cast<std::size_t>(kValueWidth)) {
        std::memset(out + n, ' ', static_cast<std::size_t>(kValueWidth) - n);
        n = static_cast<std::size_t>(kValueWidth);
    }
    out[n++] = ' ';
    // The length is bounded because data without a NUL in its first 2048 bytes is allowed here.
    // The longest line is 500 + 1 + 2048 + 1 = 2550 bytes.
    const std::size_t data_len = ::strnlen(data, static_cast<std::size_t>(kMaxData));
    std::memcpy(out + n, data, data_len);
    n += data_len;
    out[n++] = '\n';
    return n;
}

}  // namespace

MirrorHooks& os_file_mirror_hooks() { return g_hooks; }

// Gives local time as 14 digits from the year down to the second, so two such strings compare as
// text in the order of their times. The milliseconds are dropped. Returns 1, or 2 with date left
// untouched; date needs 15 bytes to hold the whole text.
int os_file_time_to_string(plat::TimeMs time, char* date, std::size_t size) {
    static const char* const kFn = "os_file_time_to_string";
    char text[32];
    if (GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, time.sec, text) != 14) {
        OS_DIAG_TRACE(1, "%s - ERROR: Fail to convert Universal to Local time. %s", kFn, "bad time");
        return 2;
    }
    std::snprintf(date, size, "%s", text);
    return 1;
}

// The caller owns the handle and must close it with plat::reg_close. On failure the error is
// traced and nullptr comes back.
plat::RegKey* os_file_reg_open_sub_key(plat::RegKey* key, const char* name) {
    plat::RegKey* sub = nullptr;
    std::uint32_t rc = plat::reg_open(key, name, plat::kKeyAll, &sub);
    if (rc != 0) {
        OS_DIAG_TRACE(1, "%s - Open registry sub key: %s failed. %s", "os_file_reg_open_sub_key", name,
                      plat::error_text(rc));
        return nullptr;
    }
    return sub;
}

// Compares the last write of the key and of the keys below it with the file's date. Returns 1 when
// one of them is as new as the file or newer, 48 when all those looked at are older, and 2 on
// failure. Handles opened here are closed here; the caller keeps its own.
int os_file_reg_match_check(plat::RegKey* key, const char* file_date, const char* name) {
    static const char* const kFn = "os_file_reg_match_check";
    plat::RegKeyInfo info;
    std::uint32_t rc = plat::reg_query_info(key, &info);
    if (rc != 0) {
        OS_DIAG_TRACE(1, "%s - ERROR: Fail to get information for registry key <%x>, %s", kFn,
                      static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(key)),
                      plat::error_text(rc));
        return 2;
    }
    char key_date[32];
    if (os_file_time_to_string(info.last_write, key_date, sizeof key_date) != 1) return 2;
    int result = 48;
    for (std::uint32_t i = 0; i < info.subkeys; ++i) {
        char sub_name[kNameRoom];
        std::uint32_t room = kNameRoom;
        if (plat::reg_enum_key(key, i, sub_name, &room) != 0) break;
        // The 2 travels up through os_file_is_update_needed to os_file_copy_reg_file_init, so the
        // walk neither creates a file for that key nor descends into it.
        if (::strcasecmp(sub_name, "CONFIG") == 0) return 2;   // an agent instance, not a table
        plat::RegKey* sub = nullptr;
        if (plat::reg_open(key, sub_name, plat::kKeyRead, &sub) != 0) return 2;
        int sub_rc = os_file_reg_match_check(sub, file_date, sub_name);
        plat::reg_close(sub);
        if (sub_rc == 2) {
            OS_DIAG_TRACE(1, "%s - Failed on os_file_reg_match_check for '%s'", kFn, sub_name);
            return 2;
        }
        // The loop goes on after a newer key is found, because a later subkey that fails or is
        // called CONFIG must still turn the answer into 2.
        if (sub_rc == 1) result = 1;
    }
    if (result == 1) return 1;
    // Both dates have whole seconds, so equal ones count as newer registry data; otherwise a
    // change made in the second of the last copy would be missed. An empty file date sorts before
    // any digits, which makes a missing file need its update.
    if (std::strcmp(key_date, file_date) < 0) {
        OS_DIAG_TRACE(4, "%s - Registry < File date for key '%s' %s<%s", kFn, name, key_date, file_date);
        return 48;
    }
    OS_DIAG_TRACE(4, "%s - Registry >= File date for key '%s' %s>=%s", kFn, name, key_date, file_date);
    return 1;
}

int os_file_is_update_needed(plat::RegKey* key, const char* path) {
    static const char* const kFn = "os_file_is_update_needed";
    OS_DIAG_TRACE(4, "%s - Starting for file '%s'", kFn, path);
    char file_date[32] = "";
    // plat::stat hands back no error code, so errno alone tells a missing file from an unreadable
    // one. Clearing it keeps an older error from being taken for this call's.
    errno = 0;
    plat::FileInfo info = plat::stat(path);
    if (info.exists) {
        // A time that cannot be formatted is treated like a missing file: the date stays empty and
        // the file is written again.
        if (GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, info.mtime, file_date) != 14) file_date[0] = '\0';
    } else if (errno != 0 && errno != ENOENT) {
        OS_DIAG_TRACE(1, "%s - Can not open file '%s' to read file attributes, error: %d ", kFn, path, errno);
        return 2;
    }
    int rc = os_file_reg_match_check(key, file_date, path);
    OS_DIAG_TRACE(4, "%s - Exit for file '%s'. rc = %d. Update is %sneeded", kFn, path, rc, rc == 1 ? "" : "not ");
    return rc;
}

// Prepares one subkey before the walk descends into it; level is that of its parent, 0 for the
// instance key. After a result of 1 the caller must call os_file_copy_reg_file_cleanup with the
// same name and level. After 48 (up to date) or 2 (failed) nothing opened here stays open or
// locked.
int os_file_copy_reg_file_init(plat::RegKey* sub, MirrorFile* file, char* rel_path, std::size_t rel_size,
                               const char* name, int level) {
    static const char* const kFn = "os_file_copy_reg_file_init";
    OS_DIAG_TRACE(4, "%s - Starting for '%s'", kFn, name);
    int rc = 1;
    if (level == 0) {
        if (is_policy_root(name)) file->in_policy = 1;
    } else if (!(file->in_policy != 0 && level == 1)) {
        // Table and policy names are left out, so the path is relative to the key that owns the
        // file. Below a table, subkey A gives "A" and its subkey B gives "A\B". Below a policy,
        // which sits one level deeper, the first name added is that of level 2.
        std::size_t len = std::strlen(rel_path);
        std::snprintf(rel_path + len, rel_size - len, "%s%s", len > 0 ? "\\" : "", name);
        OS_DIAG_TRACE(5, "%s - Concatenated subKeyPath = '%s'", kFn, rel_path);
    }
    // The policy root has set in_policy above, so it is neither a table nor a policy and gets no
    // file of its own. Its direct subkeys, at level 1, get one each.
    const bool table = level == 0 && file->in_policy == 0;
    const bool policy = level == 1 && file->in_policy != 0;
    if (table || policy) {
        char data_path[OS_FILE_PATH_SIZE];
        char lock_file[OS_FILE_PATH_SIZE];
        std::snprintf(data_path, sizeof data_path, table ? "DATA\\%s.dat" : "DATA\\SSL\\CERT\\%s.plc", name);
        lock_path(lock_file, sizeof lock_file, name);
        // Asked before anything is created, so an up-to-date table causes no lock file and no wait
        // for its key lock.
        rc = os_file_is_update_needed(sub, data_path);
        if (rc != 1) {
            OS_DIAG_TRACE(4, "%s - Exit for '%s'. rc = %d", kFn, name, rc);
            return rc;
        }
        OS_DIAG_TRACE(4, "%s - Creating lock file '%s'", kFn, lock_file);
        if (os_file_fopen(lock_file, &file->lock, 6) != 1) {
            OS_DIAG_TRACE(1, "%s - Can not open lock file '%s', %s", kFn, lock_file, std::strerror(errno));
            return 2;
        }
        file->lock->commit = 0;   // an empty marker: nothing to flush to the disk
        char key_path[OS_FILE_KEY_PATH_SIZE];
        if (OS_FILE_build_registry_path(key_path, name) != 1 ||
            OS_FILE_lock_reg_key(&file->key_lock, key_path, kKeyLockRetries) != 1) {
            // Nothing but the lock file exists at this point. It has to go, since its presence
            // tells readers that a rewrite is under way.
            OS_FILE_fclose(file->lock);
            file->lock = nullptr;
            plat::remove(lock_file);
            OS_DIAG_TRACE(1, "%s - Unable to obtain lock on key <%s>", kFn, key_path);
            return 2;
        }
        // From here until the unlock, critical lines of this thread are held back.
        key_locked();
        std::snprintf(file->key_path, sizeof file->key_path, "%s", key_path);
        // The file is the agent account's alone, as every table file is (OS_FILE_is_private_file).
        if (os_file_fopen(data_path, &file->data, 6) != 1) {
            // Undone in the reverse order of taking. The key is let go before key_unlocked(),
            // because that call may write the held lines and so read the configuration tables.
            OS_FILE_unlock_reg_key(file->key_lock, key_path);
            file->key_lock = nullptr;
            key_unlocked();
            OS_FILE_fclose(file->lock);
            file->lock = nullptr;
            plat::remove(lock_file);
            OS_DIAG_TRACE(1, "%s - Can not open target disk file '%s'", kFn, data_path);
            return 2;
        }
        // Cleanup receives just this record and the key name, so the paths are kept for closing
        // and removing the files later.
        std::snprintf(file->data_path, sizeof file->data_path, "%s", data_path);
        std::snprintf(file->lock_path, sizeof file->lock_path, "%s", lock_file);
        std::snprintf(file->table, sizeof file->table, "%s", name);
        if (g_hooks.on_file_open) g_hooks.on_file_open(data_path, lock_file);
    }
    // A subkey inside a table or policy starts a section, such as "[A\B]". The table's or policy's
    // own values come first and have no heading, because the relative path is still empty there.
    if (rc == 1 && level > 0 && rel_path[0] != '\0' && file->data != nullptr) {
        if (OS_FILE_fputs(file->data, "\n[%s]\n", rel_path) != 1) {
            OS_DIAG_TRACE(1, "%s - Can write to temp file <%s>", kFn, file->data_path);
        }
    }
    OS_DIAG_TRACE(4, "%s - Exit for '%s'. rc = %d", kFn, name, rc);
    return rc;
}

// Counterpart of os_file_copy_reg_file_init for the same name and level. It takes the name off the
// shared path again and, at the level that opened the file, closes and unlocks everything. walk_rc
// is 1 for a complete copy; any other value makes it delete the data file and return 2.
int os_file_copy_reg_file_cleanup(MirrorFile* file, char* rel_path, const char* name, int level, int walk_rc) {
    static const char* const kFn = "os_file_copy_reg_file_cleanup";
    int rc = walk_rc == 1 ? 1 : walk_rc;
    // Below a table, level 2 cuts "A\B" to "A" and level 1 empties the path. Below a policy the
    // first level that cuts is 3, since the path begins one level later.
    if (level > file->in_policy + 1) {
        char* last = std::strrchr(rel_path, '\\');
        if (last != nullptr) *last = '\0'; else rel_path[0] = '\0';
    } else {
        rel_path[0] = '\0';
    }
    const bool table = level == 0 && file->in_policy == 0;
    const bool policy = level == 1 && file->in_policy != 0;
    // Deeper levels carry copies of the same file pointers, so the level test is what keeps them
    // from closing a file that their parent is still writing.
    if ((table || policy) && file->data != nullptr) {
        // Closed while the key lock and the lock file are still in place, so the buffered rest
        // reaches the file before others may use it.
        int close_rc = OS_FILE_fclose(file->data);
        file->data = nullptr;
        if (close_rc != 1) rc = 2;
        OS_FILE_unlock_reg_key(file->key_lock, file->key_path);
        file->key_lock = nullptr;
        key_unlocked();
        OS_FILE_fclose(file->lock);
        file->lock = nullptr;
        if (plat::remove(file->lock_path) != 0) {
            const int err = errno;
            // A lock file in use elsewhere is tolerated and leaves the result as it is; any other
            // error makes the table count as failed.
            if (err == EBUSY || err == ETXTBSY) {
                OS_DIAG_TRACE(1, "%s - WARNING: Delete file <%s> not done due to other lock", kFn, file->lock_path);
            } else {
                OS_DIAG_TRACE(1, "%s - Delete file:  <%s>, (%d) %s", kFn, file->lock_path, err, std::strerror(err));
                critical("%s - ERROR: Delete file <%s> failed, %s", kFn, file->lock_path, std::strerror(err));
                rc = 2;
            }
        }
        if (walk_rc != 1 || close_rc != 1) {
            // A partial file would carry a fresh modification time and pass for newer than the
            // key. With it gone, the next walk finds no file date and copies the table again.
            if (plat::remove(file->data_path) != 0) {
                OS_DIAG_TRACE(1, "%s - ERROR: Delete file:  <%s>, %s", kFn, file->data_path, std::strerror(errno));
            }
            rc = 2;
        }
    }
    if (level == 0 && file->in_policy != 0 && is_policy_root(name)) file->in_policy = 0;
    return rc;
}

// Copies the values of one key, then its subkeys by recursion. The record comes by value, so what
// init opens for one subkey stays unknown to its siblings, while rel_path is one buffer for the
// whole walk. Returns 48 when there was nothing to write, 53 after a skipped temporary key, 55 for
// an abort, 2 for a failure and 1 for success.
int os_file_copy_reg_data_to_files(plat::RegKey* key, char* rel_path, std::size_t rel_size, int level,
                                   MirrorFile file) {
    static const char* const kFn = "os_file_copy_reg_data_to_files";
    OS_DIAG_TRACE(5, "%s: Starting", kFn);
    std::call_once(g_temp_once, [] {
        build_temp_pattern();
        OS_DIAG_TRACE(5, "%s: tempfile_matcher = '%s'", "os_file_copy_reg_data_to_files", g_temp_pattern);
    });
    plat::RegKeyInfo info;
    bool queried = false;
    for (int attempt = 1; attempt <= kQueryAttempts; ++attempt) {
        std::uint32_t q = g_hooks.query_fails > 0 ? (--g_hooks.query_fails, 13u) : plat::reg_query_info(key, &info);
        if (q == 0) {
            queried = true;
            break;
        }
        OS_DIAG_TRACE(1, "%s - Open registry sub key failed. %s", kFn, plat::error_text(q));
        plat::clock_sleep_ms(20LL * attempt);
    }
    if (!queried) {
        critical("%s - Open registry sub key failed after %d retries. Aborting", kFn, kQueryAttempts);
        return 55;
    }
    int rc = 48;
    // Values lying directly in the instance key or in the policy root belong to no file and are
    // passed over.
    if (info.values > 0 && level > 0 && file.data != nullptr) {
        OS_DIAG_TRACE(5, "%s - Number of key values: %d", kFn, static_cast<int>(info.values));
        rc = 1;
        // Rooms from the key's own maxima, so a long value is read whole and then judged.
        std::vector<char> name(std::max<std::uint32_t>(info.max_value_name_len + 1, kNameRoom) + 1);
        // At least 2051 bytes, of which one less is offered to the read, so a byte is left for the
        // NUL set after it.
        std::vector<char> data(std::max<std::uint32_t>(info.max_value_len, kDataRoom) + 2);
        // The lines go to the file in blocks: one write of the stream per block, not per line.
        constexpr std::size_t kLineRoom = kNameRoom + kValueWidth + kMaxData + 4;
        constexpr std::size_t kBlock = 64 * 1024;
        // Left uninitialised on purpose: only the first used bytes, which value_line has filled,
        // are ever written out.
        const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
        std::size_t used = 0;
        for (std::uint32_t i = 0;; ++i) {
            std::uint32_t name_room = static_cast<std::uint32_t>(name.size() - 1);
            std::uint32_t data_room = static_cast<std::uint32_t>(data.size() - 1);
            std::uint32_t type = 0;
            data[0] = '\0';
            std::uint32_t v = plat::reg_enum_value(key, i, name.data(), &name_room, &type, data.data(), &data_room);
            if (v == 259) break;
            // Registry data need not end in a NUL, so one is set behind the bytes received before
            // the text is measured or printed.
            if (v == 0) data[std::min<std::size_t>(data_room, data.size() - 1)] = '\0';
            if (v != 0 || name_room >= kNameRoom) {
                OS_DIAG_TRACE(1, "%s - Open registry sub key value: %s failed. %s", kFn, v == 0 ? name.data() : "?",
                              plat::error_text(v != 0 ? v : 234));
                continue;
            }
            // The four bytes are copied out because a char buffer need not be aligned for an
            // integer. The value 80 is then written as the text "80"; a DWORD with fewer than four
            // bytes is handled as text.
            if (type == plat::kRegDword && data_room >= 4) {
                std::uint32_t dw = 0;
                std::memcpy(&dw, data.data(), sizeof dw);
                std::snprintf(data.data(), data.size(), "%u", dw);
            } else if (std::strlen(data.data()) > static_cast<std::size_t>(kMaxData)) {
                OS_DIAG_TRACE(1, "%s - Open registry sub key value: %s failed. %s", kFn, name.data(),
                              plat::error_text(234));
                // The name is still written, with empty data. Data of 2048 characters is kept
                // whole and data of 2049 is dropped, never cut.
                data[0] = '\0';
            }
            OS_DIAG_TRACE(6, "%s - Read registry key data - Name: %s  - Value: %s ", kFn, name.data(),
                          ULVAPI_UTILS_traceable_value(file.table, name.data(), data.data()));
            // Flushed while a longest line still fits, as value_line checks no bounds itself.
            if (kBlock - used < kLineRoom) {
                if (os_file_put_text(file.data, block.get(), used) != 1) rc = 2;
                used = 0;
            }
            used += value_line(block.get() + used, name.data(), std::strlen(name.data()), data.data());
        }
        if (used > 0 && os_file_put_text(file.data, block.get(), used) != 1) rc = 2;
    }
    if (info.subkeys > 0) {
        OS_DIAG_TRACE(5, "%s - Number of sub keys: %d ", kFn, static_cast<int>(info.subkeys));
        for (std::uint32_t i = 0; i < info.subkeys; ++i) {
            char name[kNameRoom];
            std::uint32_t room = kNameRoom;
            std::uint32_t e = plat::reg_enum_key(key, i, name, &room);
            if (e == 259) break;
            if (e != 0) {
                OS_DIAG_TRACE(1, "%s - Open registry (index=%d) sub key '%s' failed. %s", kFn, static_cast<int>(i), "",
                              plat::error_text(e));
                rc = 2;
                continue;
            }
            OS_DIAG_TRACE(5, "%s  - (index=%d) Got key '%s'", kFn, static_cast<int>(i), name);
            plat::RegKey* sub = os_file_reg_open_sub_key(key, name);
            if (sub == nullptr) {
                OS_DIAG_TRACE(1, "%s - Unable to obtain subkey '%s' handle. Aborting", kFn, name);
                return 55;
            }
            // A temporary key gets no file. The 53 set here counts as success one level up, so a
            // skipped key does not cost its parent the file.
            if (GM_STR_wildcard_match(name, g_temp_pattern) == 1) {
                OS_DIAG_TRACE(4, "%s  - Temporary key is being excluded - '%s'", kFn, name);
                plat::reg_close(sub);
                rc = 53;
                continue;
            }
            MirrorFile child = file;
            int init_rc = os_file_copy_reg_file_init(sub, &child, rel_path, rel_size, name, level);
            if (init_rc == 1) {
                // The first handle was opened before init took the key lock. Opening the key again
                // by name reads what that name stands for while the lock is held.
                plat::reg_close(sub);
                sub = os_file_reg_open_sub_key(key, name);
                if (sub == nullptr) {
                    // If init locked a table here, this line is held back and comes out when the
                    // cleanup below releases the key.
                    critical("%s - Unable to re-obtain subkey '%s' handle. Aborting", kFn, name);
                    // The prepared file must not stay half written.
                    os_file_copy_reg_file_cleanup(&child, rel_path, name, level, 55);
                    return 55;
                }
                OS_DIAG_TRACE(5, "%s  - Perform the copy. Level: %d - sub key relative path: %s, key: %s", kFn,
                              level, rel_path, name);
                int walk_rc = os_file_copy_reg_data_to_files(sub, rel_path, rel_size, level + 1, child);
                // A key without values or with a skipped temporary subkey is still a complete
                // copy. Passing 48 or 53 on would make cleanup delete the file, so an empty table
                // ends as an empty file.
                if (walk_rc == 48 || walk_rc == 53) walk_rc = 1;
                rc = os_file_copy_reg_file_cleanup(&child, rel_path, name, level, walk_rc);
            } else {
                rc = init_rc;
            }
            plat::reg_close(sub);
        }
    }
    OS_DIAG_TRACE(5, "%s: Exit. rc = %d", kFn, rc);
    return rc;
}

// Walks the whole instance and returns the walk's own result, so 48 can come back as well as 1.
// Failing to get the instance name or to open its key gives 2.
int OS_FILE_copy_registry_to_files() {
    static const char* const kFn = "OS_FILE_copy_registry_to_files";
    OS_DIAG_TRACE(4, ">>> %s enter", kFn);
    char instance[521] = {};
    if (OS_CLUSTER_getHostName(instance, static_cast<int>(sizeof instance)) != 1) {
        OS_DIAG_TRACE(1, "%s - ERROR: %d, Failed on OS_CLUSTER_getHostName()", kFn, 2);
        return 2;
    }
    char key_path[OS_FILE_KEY_PATH_SIZE + 600];
    if (::strcasecmp(instance, "Default") == 0) {
        std::snprintf(key_path, sizeof key_path, "%s\\", kProduct);
    } else {
        std::snprintf(key_path, sizeof key_path, "%s\\%s\\", kProduct, instance);
    }
    plat::RegKey* key = nullptr;
    std::uint32_t rc = plat::reg_open(plat::Hive::LocalMachine, key_path, plat::kKeyRead, &key);
    if (rc != 0) {
        if (rc == 5) {
            OS_DIAG_TRACE(4, "%s - ERROR: Failed to open registry key <%s> - ACCESS is DENIED", kFn, key_path);
        } else {
            OS_DIAG_TRACE(4, "%s - Open registry key <%s> failed. %s", kFn, key_path,
                          plat::error_text(rc));
        }
        return 2;
    }
    // One buffer serves the whole walk: init appends a name on the way down and cleanup cuts it on
    // the way up, so the two calls must stay paired.
    char rel_path[OS_FILE_KEY_PATH_SIZE] = "";
    int walk = os_file_copy_reg_data_to_files(key, rel_path, sizeof rel_path, 0, MirrorFile{});
    plat::reg_close(key);
    OS_DIAG_TRACE(4, "<<<< %s exit", kFn);
    return walk;
}

// ---- Export ------------------------------------------------------------------------------------

int os_file_list_save_to_reg(ULVLIST_handle_typ* list, const char* path, const char* key_path) {
    static const char* const kFn = "os_file_list_save_to_reg";
    fd_reg* out = nullptr;
    int rc = OS_FILE_fopen(path, &out, 6);
    if (rc == 1) {
        if (OS_FILE_fputs(out, "REGEDIT4\n") != 1 || OS_FILE_fputs(out, "[HKEY_LOCAL_MACHINE\\%s]\n", key_path) != 1) {
            rc = 2;
        }
        // The list carries its own read position, so it is set back to the start here and stands
        // elsewhere afterwards.
        GM_PARAM_list_reset(list);
        char* k = nullptr;
        char* v = nullptr;
        while (rc == 1 && GM_PARAM_list_next(list, &k, &v) == 1) {
            // Every '\' doubled and every '"' escaped, so that the import reads the text back.
            std::string ek, ev;
            for (const char* p = k; p != nullptr && *p != '\0'; ++p) {
                if (*p == '\\' || *p == '"') ek += '\\';
                ek += *p;
            }
            int n = 0;
            // The limit counts characters of the value before escaping, so 2048 backslashes are
            // all taken and fill 4096 characters in the file.
            for (const char* p = v; p != nullptr && *p != '\0' && n < kMaxData; ++p, ++n) {
                if (*p == '\\' || *p == '"') ev += '\\';
                ev += *p;
            }
            if (OS_FILE_fputs(out, "\"%s\"=\"%s\"\n", ek.c_str(), ev.c_str()) != 1) rc = 2;
        }
        if (OS_FILE_fclose(out) != 1) rc = 2;
    }
    OS_DIAG_TRACE(3, "%s ended %s, file: %s ", kFn, rc == 1 ? "SUCCESS" : "FAIL", path);
    return rc;
}

// Writes two copies of a table from its list in memory, a .bak parameter file and a .reg import
// file, so the registry itself is not read. An unknown table gives the lookup's own code.
int OS_FILE_save_config_backup(const char* table) {
    // The lock id "101 TABLE_Mutex" serialises nothing, so no lock is taken here.
    if (table == nullptr) return 2;
    GM_PARAM_table* record = nullptr;
    int rc = GM_PARAM_table_find(&record, table);
    if (rc != 1 || record == nullptr) {
        OS_DIAG_TRACE(4, "Can not find the configuration table '%s'", table);
        return rc == 1 ? 2 : rc;
    }
    char bak[OS_FILE_PATH_SIZE];
    std::snprintf(bak, sizeof bak, "DATA\\CFG_BACKUP\\%s.bak", table);
    rc = GM_PARAM_list_save(&record->entries, bak);
    char key_path[OS_FILE_KEY_PATH_SIZE];
    if (OS_FILE_build_registry_path(key_path, table) != 1) {
        OS_DIAG_TRACE(4, "%s ERROR: failed to build config key registry path.", "OS_FILE_save_config_backup");
        // Without a registry path there can be no .reg file, and the result is that of the .bak
        // file alone.
        return rc;
    }
    char reg[OS_FILE_PATH_SIZE];
    std::snprintf(reg, sizeof reg, "DATA\\CFG_BACKUP\\%s.reg", table);
    return os_file_list_save_to_reg(&record->entries, reg, key_path);
}
