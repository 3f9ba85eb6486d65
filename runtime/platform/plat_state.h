// Where the platform layer keeps its state (key store, lock files, pipes, event logs,
// service records): one root directory, chosen by the environment variable
// QRN_PLATFORM_ROOT, so that every test runs against a root of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

struct stat;

namespace plat {

inline constexpr const char* kStateRootEnv = "QRN_PLATFORM_ROOT";

// The root in OS form. Without the variable: $HOME/.qrnagent/platform, and without HOME the
// account's home directory from the user database, never a shared directory. Missing levels
// are created 0700; the root (and for the default root also $HOME/.qrnagent) must be a
// directory, not a link, of the effective user, closed to group and others. One of the user's
// own that is open to group or others (an umask's 0755, an installer's 0777) is narrowed to 0700
// and noted (see set_note_writer). A root of another user or a link stops the process with a
// message on stderr naming the directory and what is wrong, for another account could plant
// values there or read what the agent keeps.
std::string state_root();

// What state_root would stop the process for, without stopping it: "" when the root is usable
// (made and narrowed as state_root does), else the line "platform state directory '<dir>' <what
// is wrong>". For a library, which must not end the program that loaded it.
std::string state_root_fault();

// true when nothing is where the root belongs (its path as state_root chooses it), so that no
// state was ever kept: a reader may then take every value as missing without making the root.
// Creates nothing and refuses nothing; false for a root that exists, whatever is wrong with it,
// and when its path cannot be told or examined, so that state_root still decides those.
bool state_root_absent();

// A subdirectory of the root (created 0700 on demand and checked as the root is), e.g.
// state_dir("locks").
std::string state_dir(const char* name);

// Where the layer tells what it changed on its own (a state directory narrowed to 0700), one
// line of text each: the trace writer installs its writer here. The first few notes made before
// one is installed are handed to it when it is; nullptr keeps them again.
void set_note_writer(void (*write)(const char* text));

// What is wrong with a directory that should be the account's own ("is a symbolic link",
// "belongs to user 65534, ...", "is open to group or others (mode 0755, ...)"); "" when it is
// a directory of the effective user without group or other bits. Examined with lstat.
std::string private_dir_fault(const std::string& os_dir);
std::string private_dir_fault(const struct stat& st);

// Opens file (one name) in os_dir relative to the directory, which is checked once more through
// its descriptor, and never through a symbolic link (O_NOFOLLOW and O_CLOEXEC are added): -1
// with errno (ELOOP for a link, EACCES for a directory that is not the account's own).
int open_in_private_dir(const std::string& os_dir, const std::string& file, int flags, int mode);

// A name turned into one safe file-name component: ASCII letters and digits, '_', '-' and the
// characters of extra stay; every other byte becomes "%XX"; a result longer than max_len is cut
// (never inside an escape) and ends in '~' and a 64-bit hash of the whole name, so distinct
// names stay distinct and none can leave its directory.
std::string escape_file_name(std::string_view name, std::string_view extra, std::size_t max_len);

// Creates a directory and its missing parents (OS path). true when it exists afterwards.
bool make_dirs(const std::string& os_dir);

}  // namespace plat
