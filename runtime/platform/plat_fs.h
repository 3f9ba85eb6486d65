// File-system services of the platform layer.
//
// The system names files the Windows way ("DATA\\sapacc.dat", "PROCLOG\\x.log", relative to
// the agent directory). Every open, stat, rename, delete and listing goes through here, where
// such a name is turned into an OS path in one place: '\\' becomes '/', and a component that
// does not exist under its exact name is matched case-insensitively in its directory.
// A new file or directory keeps the name as given, inside the resolved parent.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// The OS path of a system path (see above). Never fails: components that match nothing stay
// as written.
std::string os_path(std::string_view path);

// The path as written with '\\' as '/', NUL-terminated in out (size bytes), for a first try
// before os_path: false when it is empty, does not fit or holds "//" (left to os_path).
bool path_as_written(std::string_view path, char* out, std::size_t size);

// After the name as written (written: path_as_written's result for path) was not found: its
// case-insensitive resolution in *out when that is another name, to be tried next; false when
// it resolves to the name as written, so there is nothing more to try. errno is kept.
bool other_spelling(std::string_view path, const char* written, std::string* out);

// A name (as written, path_as_written's result) that this thread last found missing as written
// but there under another spelling of its last name, when that still holds: true with that
// spelling in *other, told from its folder's names kept in memory (the folder's status, no look
// at the name as written). False says nothing: try the name as written as usual.
bool spelt_otherwise(const char* written, std::string* other);

// While one lives in the thread, a name found under another spelling by spelt_otherwise is
// taken to be there again for the next looks at it, without asking its folder again: for a
// few looks in a row at one file (its status, then its open), which a change between them
// could not be told from a change just after them. A look that misses the name there goes on
// as usual. Nested ones are one.
class SpellingsHeld {
public:
    SpellingsHeld();
    ~SpellingsHeld();
    SpellingsHeld(const SpellingsHeld&) = delete;
    SpellingsHeld& operator=(const SpellingsHeld&) = delete;
};

// look(os_name) on the name as written, then on its other spelling when it was not found (the
// OS path when the name cannot be tried as written): true as soon as one call returns 0. A name
// last found under another spelling is looked at there first while its folder shows it so.
template <class Look>
bool look_up_spelt(std::string_view path, Look look) {
    char written[PATH_MAX];
    if (!path_as_written(path, written, sizeof written)) return look(os_path(path).c_str()) == 0;
    std::string other;
    if (spelt_otherwise(written, &other) && look(other.c_str()) == 0) return true;
    if (look(static_cast<const char*>(written)) == 0) return true;
    return other_spelling(path, written, &other) && look(other.c_str()) == 0;
}

// True when the path is surely not there under any spelling, known without a look at the file:
// its folder (as written) is one whose names are kept up to date in memory and none of them is
// the last name's. False says nothing (look as usual): a folder that is not kept, or a name there.
// Costs the folder's status, however many other names in it change.
bool known_missing(std::string_view path);

// What the kept names of the path's folder tell of it, for the same cost as known_missing:
// Missing as known_missing, Present when they hold the last name in some spelling (the file was
// there at the folder's status just taken), Unknown when they say nothing.
enum class KeptPresence { Unknown, Missing, Present };
KeptPresence kept_presence(std::string_view path);

// The permission bits of a file that holds private values: the account alone may read it.
inline constexpr int kOwnerOnlyMode = 0600;
// The bits a new file is made with otherwise, less the umask, as the C library's streams make it.
inline constexpr int kNewFileMode = 0666;

// fopen with the Windows mode letters. A mode without 'b' is text mode: reading drops a
// '\r' that stands before '\n'; writing writes '\n' as it is. 'b' is byte-exact.
// 't', 'b', 'c', 'n', 'S', 'R', 'T', 'D' and a ",ccs=..." tail are accepted and not passed on.
// A file the stream creates gets the permission bits create_mode (less the umask).
std::FILE* fopen(std::string_view path, const char* mode, int create_mode = kNewFileMode);

// open(2) on the mapped path; flags and mode as for open(2). -1 with errno on failure.
int open(std::string_view path, int flags, int mode = 0644);

// Takes the group and other bits from the mode of the file open on fd, when it has any (a
// private file made by an earlier version or another program with wider bits): a file that is
// rewritten keeps to its owner. 0, or -1 with errno.
int keep_owner_only(int fd);

struct FileInfo {
    bool exists = false;
    bool is_dir = false;
    std::int64_t size = 0;
    std::int64_t mtime = 0;   // seconds since the epoch
    std::int64_t atime = 0;
    std::int64_t ctime = 0;   // creation time where known, else the status-change time
    std::uint32_t mode = 0;
};

FileInfo stat(std::string_view path);
bool exists(std::string_view path);
bool is_dir(std::string_view path);

// 0 on success, else -1 with errno set (as the C library).
int remove(std::string_view path);            // a file
int rename(std::string_view from, std::string_view to);
// rename onto a target the caller has just found under target_os (the OS path look_up_spelt
// found it under): the target is not resolved again.
int rename_to_os_path(std::string_view from, const char* target_os);
int mkdir(std::string_view path, int mode = 0755);
int rmdir(std::string_view path);
int chdir(std::string_view path);

// Opens a directory to read its entries (O_DIRECTORY, close-on-exec): the name as written
// first, its other spelling only when that is not there, and no status before or after the
// open. -1 with errno when it cannot be opened.
int open_dir(std::string_view path);

// Calls each(name) for every entry of the directory open on fd (as open_dir gives it), "." and
// ".." included, in the order the system gives them. false with errno when a read fails.
bool read_dir_entries(int fd, void (*each)(const char* name, void* context), void* context);
template <class Each>
bool read_dir_entries(int fd, Each each) {
    return read_dir_entries(fd, [](const char* name, void* context) { (*static_cast<Each*>(context))(name); }, &each);
}

// Names of a directory's entries without "." and "..", sorted. Empty when it cannot be read.
std::vector<std::string> list_dir(std::string_view path);

// The current directory (the agent directory) in OS form.
std::string current_dir();

// ---- The file lock of the agent's files.
//
// An exclusive lock on an open descriptor (read-only ones included), per open file
// description: two opens of one file, in one process or two, exclude each other. The lock is
// advisory: it holds off only those who ask for it through this layer.
enum class FileLock {
    Unlock,    // gives the lock up (no error when none was held)
    TryLock,   // one try; -1 with EACCES when somebody else holds it
    Lock,      // 10 tries one second apart (through the clock seam); -1 with EDEADLK after the last
};
// 0, or -1 with errno (EACCES, EDEADLK, EBADF, ...).
int file_lock(int fd, FileLock request);

// ---- Listing with a pattern, as the Windows directory search lists.
//
// search is "dir\pattern" (or "dir/pattern"); one without a separator is a pattern in the
// current directory. The pattern's '*' stands for any run of characters and '?' for exactly
// one; it matches the whole name without regard to case. The names come as that search gives
// them: "." and ".." first (when the pattern matches them), then every matching entry sorted
// without regard to case. false with errno when the directory cannot be read.
bool find_files(std::string_view search, std::vector<std::string>* names);

// The pattern rule of find_files on its own.
bool name_matches(std::string_view name, std::string_view pattern);

// ---- Stat with the creation time.
struct FileTimes {
    std::int64_t size = 0;
    bool is_dir = false;
    std::int64_t mtime = 0;        // seconds since the epoch, UTC
    std::uint16_t mtime_ms = 0;
    std::int64_t birth = 0;        // the creation (birth) time where the file system keeps one,
    std::uint16_t birth_ms = 0;    // else the modification time
    bool has_birth = false;
};
// false with errno when the path cannot be examined.
bool stat_times(std::string_view path, FileTimes* out);
struct FileIdentity;
// The same, and the file's identity (as file_identity gives it) from the same look.
bool stat_times(std::string_view path, FileTimes* out, FileIdentity* identity);

// What tells one version of a file from another: a cache of a file's contents compares it
// before it trusts what it read. One stat; false when the file cannot be stat'ed.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;   // modification time, nanoseconds since the epoch
    bool operator==(const FileIdentity&) const = default;
};
bool file_identity(std::string_view path, FileIdentity* out);
// The same, with the file's mode (type and permission bits) in *mode and the OS name it was found
// under in *found (each when not null), from the same look.
bool file_identity(std::string_view path, FileIdentity* out, std::uint32_t* mode, std::string* found);
// True when the identity's file last changed more than a clock tick ago: file times move with
// the kernel's tick, so a change within the tick of an earlier one could leave the identity equal;
// a cache keeps only what a settled identity vouches for.
bool identity_settled(const FileIdentity& id);
// The same of an open descriptor; false with errno when it cannot be examined.
bool fd_identity(int fd, FileIdentity* out);
// The same, with the descriptor's file's mode (type and permission bits) in *mode from one look.
bool fd_identity(int fd, FileIdentity* out, std::uint32_t* mode);

// Writes all the bytes to the descriptor at its position, again after an interrupted or short
// write; false when a write fails (errno tells why).
bool write_whole(int fd, std::string_view bytes);

}  // namespace plat
