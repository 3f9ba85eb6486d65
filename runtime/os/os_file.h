// The file layer: every file a process of the agent reads or writes goes through here.
//
// A path may stand for a registry-backed table instead of a disk file: a path under "DATA\"
// whose key exists in the instance's registry is served from that key, one value per line,
// under a key lock shared by every process of the instance. The same record and the same read
// and write calls serve both; callers never ask which it is. The layer also takes the agent's
// file lock when a file is opened for update, builds the paths of the agent's fixed kinds of
// files, lists directories and stats files.
//
// Results: 1 success, 2 failure, and 5 end of file, 8 locked by another holder, 11 cannot be
// opened, 22 created but not locked, 48 no more directory entries, 58 the registry cannot
// rename a table.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "runtime/core/ulvlist.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_dircache.h"

namespace plat {
struct FileIdentity;
struct RegKey;
struct KObj;
}  // namespace plat

struct os_file_read_ahead;   // lines OS_FILE_gets has read from the file but not handed out yet

// ---- The open-file record ------------------------------------------------------------------

inline constexpr std::size_t OS_FILE_SUBKEY_SIZE = 256;
inline constexpr std::size_t OS_FILE_KEY_PATH_SIZE = 264;

struct fd_reg {
    std::FILE* stream;                       // stream of a disk file (OS_FILE_fopen only)
    int fd;                                  // descriptor of a disk file (OS_FILE_open); 0 before opening
    int no_lock;                             // 1: the record holds no lock
    plat::RegKey* key;                       // open key of a registry-backed table
    int registry_backed;                     // 1: a registry-backed table, 0: a disk file
    int value_index;                         // index of the next value a line read returns
    plat::KObj* key_lock;                    // the table's key lock; nullptr = none
    char subkey_name[OS_FILE_SUBKEY_SIZE];   // the table's key name ("CONFIG")
    char key_path[OS_FILE_KEY_PATH_SIZE];    // the full key path below HKEY_LOCAL_MACHINE
    // The layer's own bookkeeping, after every field other code reads.
    int commit;                              // a stream of mode 6: every explicit flush goes to disk
    int private_lines;                       // the file is the password table: its lines are private
    os_file_read_ahead* ahead;               // OS_FILE_gets's read-ahead; nullptr until the first line read
    int synced;                              // 1: the stream was committed to the disk at synced_at
    long long synced_at;                     // the stream's position when it was last committed
};

static_assert(offsetof(fd_reg, stream) == 0);
static_assert(offsetof(fd_reg, fd) > offsetof(fd_reg, stream));
static_assert(offsetof(fd_reg, no_lock) > offsetof(fd_reg, fd));
static_assert(offsetof(fd_reg, key) > offsetof(fd_reg, no_lock));
static_assert(offsetof(fd_reg, registry_backed) > offsetof(fd_reg, key));
static_assert(offsetof(fd_reg, value_index) > offsetof(fd_reg, registry_backed));
static_assert(offsetof(fd_reg, key_lock) > offsetof(fd_reg, value_index));
static_assert(offsetof(fd_reg, subkey_name) > offsetof(fd_reg, key_lock));
static_assert(offsetof(fd_reg, key_path) == offsetof(fd_reg, subkey_name) + OS_FILE_SUBKEY_SIZE);
static_assert(offsetof(fd_reg, commit) >= offsetof(fd_reg, key_path) + OS_FILE_KEY_PATH_SIZE);

// ---- Open modes of OS_FILE_open (and, for the stream and the registry, of OS_FILE_fopen) -----

inline constexpr int OS_FILE_TRUNCATE = 0;          // write, create, truncate; waiting lock (14 the same)
inline constexpr int OS_FILE_RECREATE = 2;          // delete, recreate; non-waiting lock
inline constexpr int OS_FILE_READ_NOLOCK = 3;       // read (5, 13 the same)
inline constexpr int OS_FILE_READ = 4;              // read; waiting lock (12 the same)
inline constexpr int OS_FILE_WRITE = 6;             // read and write an existing file, truncate (1, 8, 10)
inline constexpr int OS_FILE_APPEND = 7;            // append, create; waiting lock (11 the same)
inline constexpr int OS_FILE_TRUNCATE_NOLOCK = 15;  // write, create, truncate; no lock
inline constexpr int OS_FILE_UPDATE_NOLOCK = 16;    // read and write, create, keep; no lock
inline constexpr int OS_FILE_TRUNCATE_RO_KEY = 17;  // as OS_FILE_TRUNCATE

// ---- Result codes beyond 1 and 2 -------------------------------------------------------------

inline constexpr int OS_FILE_RC_EOF = 5;
inline constexpr int OS_FILE_RC_LOCKED = 8;
inline constexpr int OS_FILE_RC_CANNOT_OPEN = 11;
inline constexpr int OS_FILE_RC_NOT_LOCKED = 22;
inline constexpr int OS_FILE_RC_NO_MORE_ENTRIES = 48;
inline constexpr int OS_FILE_RC_REG_RENAME = 58;

// ---- File kinds of OS_FILE_build_filetype -----------------------------------------------------

inline constexpr int OS_FILE_TYPE_PROCID = 0;
inline constexpr int OS_FILE_TYPE_STATUS = 3;
inline constexpr int OS_FILE_TYPE_TEMP = 6;
inline constexpr int OS_FILE_TYPE_BACKUP = 7;
inline constexpr int OS_FILE_TYPE_ONSTMT = 10;
inline constexpr int OS_FILE_TYPE_INSTREAM = 11;
inline constexpr int OS_FILE_TYPE_SSH_TMP = 12;
inline constexpr int OS_FILE_TYPE_LIFE_CHECK = 13;
inline constexpr int OS_FILE_TYPE_PROD_TEMP = 14;
inline constexpr int OS_FILE_TYPE_FLAG_CFG = 15;
inline constexpr int OS_FILE_TYPE_RH_AGENT = 17;
inline constexpr int OS_FILE_TYPE_RH_DETAILS = 18;
inline constexpr int OS_FILE_TYPE_CAPDEF = 21;
inline constexpr int OS_FILE_TYPE_AV_STATUS = 22;
inline constexpr int OS_FILE_TYPE_INSTALL = 23;
inline constexpr int OS_FILE_TYPE_DAILYLOG = 24;
inline constexpr int OS_FILE_TYPE_KEY = 25;
inline constexpr int OS_FILE_TYPE_MEASURE = 26;
inline constexpr int OS_FILE_TYPE_DATED = 27;
inline constexpr int OS_FILE_TYPE_DLL = 28;
inline constexpr int OS_FILE_TYPE_SSL_CONFIG = 29;
inline constexpr int OS_FILE_TYPE_EXE = 30;
inline constexpr int OS_FILE_TYPE_SSL_CSR = 31;
inline constexpr int OS_FILE_TYPE_SSL_CERT = 32;
inline constexpr int OS_FILE_TYPE_SSL_KSTEMPPASS = 33;
inline constexpr int OS_FILE_TYPE_ALERT = 34;
inline constexpr int OS_FILE_TYPE_METRIC = 35;
inline constexpr int OS_FILE_TYPE_CP_DATA = 36;
inline constexpr int OS_FILE_TYPE_AGSHUT = 37;
inline constexpr int OS_FILE_TYPE_SYSOUT = 38;
inline constexpr int OS_FILE_TYPE_FTPING = 39;
inline constexpr int OS_FILE_TYPE_KEY_ALIAS = 40;
inline constexpr int OS_FILE_TYPE_CIPHER_ALIAS = 41;
inline constexpr int OS_FILE_TYPE_CFG_BACKUP_DWN = 42;
inline constexpr int OS_FILE_TYPE_OVERLOAD = 44;

// The room of the name and path buffers the kind builder, the listing and the path helpers
// write (the Windows path limit). A result that would not fit is refused, never cut.
inline constexpr std::size_t OS_FILE_PATH_SIZE = 260;

// Room of the stat calls' dates: creation 14 characters, modification 17, each with its NUL.
inline constexpr std::size_t OS_FILE_CDATE_SIZE = 15;
inline constexpr std::size_t OS_FILE_MDATE_SIZE = 18;

// ---- Files that hold private values ---------------------------------------------------------------
//
// The one rule of which files the agent keeps to its own account: every file in a folder named
// STATUS, BACKUP, PROCID, SYSOUT or TEMP (the job state and backup files, the process-id files,
// the job outputs with the copies of requests, the temporary request, reply and spilled CP_DATA
// files; a control module's TEMP as the agent's), every file in the agent's DATA folder or in a
// module's data folder (cm\<module>\data) at any depth (the tables, which take passwords and
// keys under any name, with their backups, keys and certificates), and every table of private
// values (the password table) wherever it lies. Such a file is made 0600, and one found with
// wider bits when it is written or renamed into place is narrowed to its owner, so a rewrite
// never opens it again. Every other file is made as before (0666 less the umask).
bool OS_FILE_is_private_file(const char* path);
// The permission bits a new file of the path is made with under the rule above.
int OS_FILE_create_mode(const char* path);

// ---- Opening and closing ----------------------------------------------------------------------

// 1 with the record; else the mode's code (2, 8, 11 or 22) and *record nullptr.
int OS_FILE_open(fd_reg** record, const char* path, int mode);
// Streams: mode 6 "wc" (every explicit flush commits to disk), 7 "a", 10 "wb", 12 "rb",
// any other "r". 1 with the record, else 2 and nullptr.
int OS_FILE_fopen(const char* path, fd_reg** record, int mode);
// 1 closed, 2 not closed or a null record; the record is freed.
int OS_FILE_close(fd_reg* record);
// 1 (2 only for a null record); the record is freed. A stream of mode 6 is committed to the
// disk first, unless nothing was written to it since OS_FILE_fsync or OS_FILE_fwrite committed it.
int OS_FILE_fclose(fd_reg* record);
// Flushes a stream and commits its file's data to the disk: 1, or 2 (a null record, a
// registry-backed table, a failed flush or commit).
int OS_FILE_fsync(fd_reg* record);
// One whole line appended as OS_FILE_open mode OS_FILE_APPEND, OS_FILE_write and OS_FILE_close
// do it (the same file, lock and single write), for a writer that opens the file for each
// line, with the same trace lines at their levels (while none of them is wanted, it takes the
// steps without a record). The open's result: 1, or 8 and 11 as OS_FILE_open gives them, with
// its failure traces.
int os_file_append_line(const char* path, const char* text, std::size_t length);

// ---- Reading and writing -----------------------------------------------------------------------

int OS_FILE_fread(void* buffer, std::size_t length, std::size_t* count, fd_reg* record);
int OS_FILE_fwrite(const void* buffer, std::size_t length, fd_reg* record);
int OS_FILE_fgets(char* buffer, int size, fd_reg* record);
// A line read from record as its traces show it (the private text for a private table).
const char* OS_FILE_line_view(const fd_reg* record, const char* line);
int OS_FILE_gets(char* buffer, int size, fd_reg* record);
int OS_FILE_fputs(fd_reg* record, const char* format, ...) __attribute__((format(printf, 2, 3)));
void OS_FILE_fprintf(fd_reg* record, const char* format, ...) __attribute__((format(printf, 2, 3)));
void OS_FILE_vfprintf(fd_reg* record, const char* format, va_list args);
int OS_FILE_write(fd_reg* record, const void* buffer, int length);
// Reads up to *length bytes into buffer (which holds *length + 1) and puts a NUL after them;
// *length becomes the bytes read plus 1. 1 all read, 5 fewer, 2 none.
int OS_FILE_read(int fd, char* buffer, int* length);
int OS_FILE_feof(fd_reg* record);
// origin 0 start, 1 current, 2 end; the new position, -1 for another origin or a failure.
std::int64_t OS_FILE_lseek(int fd, std::int64_t offset, int origin);

// ---- Stat, delete and small tests ---------------------------------------------------------------

// size: the low 32 bits; spare: always 0; creation date 14 characters (YYYYMMDDhhmmss),
// modification date 17 (YYYYMMDDhhmmssfff), both local time. A registry-backed table reports
// size 0 and its key's UTC stamp (14 digits) as both dates. A directory gives 2.
int OS_FILE_stat(const char* path, std::uint32_t* size, int* spare, char* creation_date, char* modify_date);
int OS_FILE_stat64(const char* path, std::int64_t* size, int* spare, char* creation_date, char* modify_date);
// OS_FILE_stat, with the disk file's identity (as plat::file_identity gives it) taken by the same
// look into *identity; all zero for a registry-backed table or a failure.
int OS_FILE_stat_identity(const char* path, std::uint32_t* size, int* spare, char* creation_date, char* modify_date,
                          plat::FileIdentity* identity);
// The modification time OS_FILE_stat finds, as seconds since the epoch and milliseconds, for a
// caller that computes with it: no date text is made (except for traces that want one). A
// registry-backed table gives its key's stamp read as OS_FILE_stat's text would be read back.
// 1, or 2 as OS_FILE_stat.
int OS_FILE_modified(const char* path, std::int64_t* seconds, std::uint16_t* milliseconds);
// The full size and the modification time (seconds since the epoch) OS_FILE_stat finds, with its
// traces, for a caller that only computes with them: the date texts are made only for a trace
// that shows them. A registry-backed table as OS_FILE_modified reads it. 1, or 2 as OS_FILE_stat.
int OS_FILE_stat_times(const char* path, std::int64_t* size, std::int64_t* seconds);
int OS_FILE_delete(const char* path);
int OS_FILE_check_existence(const char* path, int mode);
int OS_FILE_is_directory(const char* path);
int OS_FILE_create_empty(const char* path);

// ---- Directory listing ----------------------------------------------------------------------------

struct OS_FILE_dir;
// 1 with the listing, 2 when the directory cannot be listed.
int OS_FILE_dir_open(OS_FILE_dir** listing, const char* directory);
// name holds OS_FILE_PATH_SIZE bytes. 1 with the next entry ("." and ".." never), 48 none left.
int OS_FILE_dir_next(OS_FILE_dir* listing, char* name);
int OS_FILE_dir_close(OS_FILE_dir* listing);
// 1 with the first entry whose name contains text, 2 none.
int OS_FILE_dir_find(const char* directory, const char* text, char* name);

// ---- File kinds and names --------------------------------------------------------------------------

// name: upper-cased in place for kind 38; fullname and filename hold OS_FILE_PATH_SIZE bytes.
int OS_FILE_build_filetype(char* name, int run_number, char* fullname, char* filename, int kind);
// name holds OS_FILE_PATH_SIZE bytes.
int OS_FILE_get_life_check_file(int process_type, char* name);
void os_file_normalize_filename(const char* name, char* result, std::size_t size = OS_FILE_PATH_SIZE);
// result holds 64 bytes.
void os_file_build_unique_filename(char* result);
// result holds size bytes; 1, or 2 when the path would not fit.
int OS_FILE_make_path(char* result, const char* default_dir, const char* alternative_dir, const char* file_name,
                      std::size_t size = OS_FILE_PATH_SIZE);
int OS_FILE_is_unc_path(const char* path);

// ---- Registry-backed tables -----------------------------------------------------------------------

// 1 decided (record->registry_backed 1 or left 0), 2 the key exists but cannot be used.
int OS_FILE_is_reg_file(fd_reg* record, const char* path, int mode);
// key_path holds OS_FILE_KEY_PATH_SIZE bytes, key_name OS_FILE_SUBKEY_SIZE.
// 1 the path names a table key, 2 otherwise.
int OS_FILE_reg_filename2key(const char* path, char* key_path, char* key_name);
// While one lives, this thread looks for no table in the registry (OS_FILE_reg_filename2key
// answers 2): every table is the disk file its path names. For a read made while the key store
// does not exist (it keeps no table then), which must not make the store.
class OS_FILE_disk_tables_only {
public:
    OS_FILE_disk_tables_only();
    ~OS_FILE_disk_tables_only();
    OS_FILE_disk_tables_only(const OS_FILE_disk_tables_only&) = delete;
    OS_FILE_disk_tables_only& operator=(const OS_FILE_disk_tables_only&) = delete;

private:
    bool before_;
};
// key_path holds OS_FILE_KEY_PATH_SIZE bytes; table may be empty (the result then ends in "\").
int OS_FILE_build_registry_path(char* key_path, const char* table);
int OS_FILE_lock_reg_key(plat::KObj** lock, const char* key_path, int retries);
int OS_FILE_unlock_reg_key(plat::KObj* lock, const char* key_path);
int OS_FILE_reg_fgets(char* buffer, int size, fd_reg* record);
int OS_FILE_reg_fputs(const char* line, fd_reg* record);
int OS_FILE_reg_fclose(fd_reg* record);
int OS_FILE_reg_stat(const char* path, std::uint32_t* size, int* spare, char* creation_date, char* modify_date);
int OS_FILE_reg_stat64(const char* path, std::int64_t* size, int* spare, char* creation_date, char* modify_date);
int OS_FILE_delete_prev_values(plat::RegKey* key);
// A key-store hold of the calling thread, from begin to the matching end (holds nest): a table
// key found missing from the key store is looked for there once in the hold and then taken as
// missing until the hold ends, unless this thread changes the key store through the file layer
// meanwhile. For a span of work on a few tables that wants one view of where they live.
void OS_FILE_reg_hold_begin();
void OS_FILE_reg_hold_end();
// The number of the calling thread's key-store hold, 0 outside one. It moves when the thread
// changes the key store through the file layer within the hold, and every hold begun anew has
// another: two looks taken under the same number saw the same key store.
std::uint64_t OS_FILE_reg_hold_number();
// A key-store hold with the thread's looks at folders held (plat::detail::LooksHeld), for a
// scope of steps that read tables and walk the agent's own folders and wait for nothing: a
// folder's names, brought up to date at its first look, answer the later looks until the
// thread itself changes a file; what another process changes meanwhile is seen after the scope.
class OS_FILE_LooksHeld {
public:
    OS_FILE_LooksHeld() { OS_FILE_reg_hold_begin(); }
    ~OS_FILE_LooksHeld() { OS_FILE_reg_hold_end(); }
    OS_FILE_LooksHeld(const OS_FILE_LooksHeld&) = delete;
    OS_FILE_LooksHeld& operator=(const OS_FILE_LooksHeld&) = delete;

private:
    plat::detail::LooksHeld looks_;
};
int os_file_delete_reg(const char* path);
int os_file_rename_reg(fd_reg* source, const char* from_path, const char* to_path);

// Longest value name and data a table line carries.
inline constexpr int OS_FILE_REG_NAME_MAX = 64;
inline constexpr int OS_FILE_REG_DATA_MAX = 2048;
inline constexpr int OS_FILE_REG_LINE_MAX = 2112;   // a formatted line given to OS_FILE_fputs

// ---- The agent's file lock ---------------------------------------------------------------------
//
// Modes of OS_FILE_lock; every lock covers one byte (the first, as files are locked at their start).
inline constexpr int OS_FILE_UNLOCK = 0;        // move to the start, unlock
inline constexpr int OS_FILE_LOCK_WAIT = 1;     // the waiting lock with its retries and alerts
inline constexpr int OS_FILE_LOCK_NOWAIT = 2;   // move to the start, one try
inline constexpr int OS_FILE_LOCK_TEST = 3;     // one try, unlocked again at once

// 1 or 2; errno tells why a lock failed.
int OS_FILE_lock(const char* path, int fd, int mode);
// The waiting lock: 400 blocking requests 50 ms apart (4 in the alert utility itself), an alert
// to the operators after the 20th failure and another after the last. 1 locked, 2 not.
int OS_FILE_F_LOCK(int fd, const char* path);
int OS_FILE_release(int fd);

// ---- Temporary names and scripts --------------------------------------------------------------

// fullname holds OS_FILE_PATH_SIZE bytes, unique 64: ".\TEMP\TMP" followed by the unique part.
int OS_FILE_create_tmp_filename(const char* directory, char* fullname, char* unique);
// path holds OS_FILE_PATH_SIZE bytes. kind 1 ".bat", else ".cmd". 1 written, 2 not.
int OS_FILE_make_tmp_script(char* path, const char* script, int echo, int kind);
// A name that holds text on entry becomes "<path>_<pid>_<thread id>" (size bytes; 2 when that
// does not fit, the name then empty); an empty name stays empty. 1 otherwise.
int OS_FILE_create_tmp_name(const char* path, char* name, std::size_t size = OS_FILE_PATH_SIZE);

// ---- Renames, copies, generations, merges and clean-up -----------------------------------------

int OS_FILE_rename(const char* source, const char* target);
// mode OS_FILE_WRITE (from empty) or OS_FILE_APPEND. 1 copied whole, 2 otherwise.
int OS_FILE_copy(const char* source, const char* target, int mode);
int OS_FILE_rename_to_old_version(const char* path, int* count, int highest);
int OS_FILE_merge_files(const char* source_dir, const char* pattern, const char* name, const char* target_dir,
                        int header_lines, int dated);
int os_file_get_file_list_and_merge(const char* source_dir, const char* target, int header_lines,
                                    const char* pattern);
int os_file_merge_one_file(const char* source, int header_lines, int target_has_content, fd_reg* target);
int OS_FILE_dir_delete(const char* directory);
int OS_FILE_dir_rm_old_files(const char* directory, int days);
int OS_FILE_delete_by_pattern(const char* path);
// The process-wide generation count of merged files.
int OS_FILE_merge_generation();

// ---- Free space -----------------------------------------------------------------------------------

inline constexpr int OS_FILE_RC_SPACE_LOW = 56;   // enough, but below the recommended amount
// 1 enough, 56 below the recommended amount, 2 too little or unknown. The argument is not used:
// the disk that holds AGENT_DIR is checked.
int OS_FILE_checkDiskFreeSpace(const char* unused);
unsigned long os_file_getMinFreeSpace();
unsigned long os_file_getMinFreeSpaceWarn();

// ---- File utilities and platform hooks -------------------------------------------------------

inline constexpr int OS_FILE_RC_UNKNOWN_APP = 53;

int OS_FILE_print(const char* path, const char* device);
int OS_FILE_width(const char* path, int* length, int limit);
// The buffer holds capacity bytes; 2 (nothing changed) when the result would not fit with its NUL.
int OS_FILE_text_to_dos(char* buffer, int* length, std::size_t capacity);
int OS_FILE_text_from_dos(char* buffer, int* length);
// target holds OS_FILE_PATH_SIZE bytes and is left as it was when no link matches.
int OS_FILE_symlink_exists(const char* text, char* target);
int OS_FILE_update_CONFIG_qrnhost_port(int port);
// value holds 2048 bytes.
int OS_FILE_get_ssl_param(const char* application, const char* table, const char* key, char* value);
int OS_FILE_set_ssl_param(const char* application, const char* table, const char* key, const char* value);
int OS_FILE_get_drive_map(char* value);
int OS_FILE_update_file_dates(const char* path);
int OS_FILE_get_host_info(const char* host, int* value);
int OS_FILE_register_listen_port(int port);
int OS_FILE_dir_add_entry(const char* directory, const char* path);
int OS_FILE_dir_remove_entry(const char* directory, const char* path);
int OS_FILE_set_agent_owner(const char* path);
int OS_FILE_chown(const char* owner, const char* path);

// ---- Registry mirror and configuration export --------------------------------------------------

// What one level of the mirror's walk has open: the data file being rewritten, its lock file,
// the table's key lock and whether the walk is below "SecurityPolicy".
struct MirrorFile {
    fd_reg* data = nullptr;
    fd_reg* lock = nullptr;
    plat::KObj* key_lock = nullptr;
    int in_policy = 0;
    char table[OS_FILE_SUBKEY_SIZE] = {};
    char key_path[OS_FILE_KEY_PATH_SIZE] = {};
    char data_path[OS_FILE_PATH_SIZE] = {};
    char lock_path[OS_FILE_PATH_SIZE] = {};
};
// Test hooks: called once a data file and its lock file are open; key queries that fail first.
struct MirrorHooks {
    void (*on_file_open)(const char* data_path, const char* lock_path) = nullptr;
    int query_fails = 0;
};
MirrorHooks& os_file_mirror_hooks();

// Writes every registry-backed table and policy of the instance into its disk file when the key
// store is newer. 2 when the instance or its key cannot be found, else the walk's result.
int OS_FILE_copy_registry_to_files();
int os_file_copy_reg_data_to_files(plat::RegKey* key, char* rel_path, std::size_t rel_size, int level,
                                   MirrorFile file);
int os_file_copy_reg_file_init(plat::RegKey* sub, MirrorFile* file, char* rel_path, std::size_t rel_size,
                               const char* name, int level);
int os_file_copy_reg_file_cleanup(MirrorFile* file, char* rel_path, const char* name, int level, int walk_rc);
int os_file_is_update_needed(plat::RegKey* key, const char* path);
int os_file_reg_match_check(plat::RegKey* key, const char* file_date, const char* name);
int os_file_time_to_string(plat::TimeMs time, char* date, std::size_t size);
plat::RegKey* os_file_reg_open_sub_key(plat::RegKey* key, const char* name);
// As OS_FILE_fopen but always a disk file, even where the path maps to the key store.
int os_file_fopen(const char* path, fd_reg** record, int mode);
// As OS_FILE_fopen (and traced as it) for a table file its caller has just found on disk, with no
// copy in the key store: the key store is not asked again.
int os_file_fopen_found_on_disk(const char* path, fd_reg** record, int mode);
// As OS_FILE_stat_identity (and traced as it) for a table file its caller has just written on
// disk: the key store is not asked.
int os_file_stat_written_on_disk(const char* path, std::uint32_t* size, int* spare, char* cdate, char* mdate,
                                 plat::FileIdentity* identity);
// Writes the table as "DATA\CFG_BACKUP\<table>.bak" and as a "REGEDIT4" import file ".reg".
int OS_FILE_save_config_backup(const char* table);
int os_file_list_save_to_reg(ULVLIST_handle_typ* list, const char* path, const char* key_path);
