// Where the platform layer keeps its state (key store, lock files, pipes, event logs,
// service records): one root directory, chosen by the environment variable
// QRN_PLATFORM_ROOT, so that every test runs against a root of its own.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace plat {

inline constexpr const char* kStateRootEnv = "QRN_PLATFORM_ROOT";

// The root in OS form, created on first use. Without the variable: $HOME/.qrnagent/platform.
std::string state_root();

// A subdirectory of the root (created on demand), e.g. state_dir("locks").
std::string state_dir(const char* name);

// A name turned into one safe file-name component: ASCII letters and digits, '_', '-' and the
// characters of extra stay; every other byte becomes "%XX"; a result longer than max_len is cut
// (never inside an escape) and ends in '~' and a 64-bit hash of the whole name, so distinct
// names stay distinct and none can leave its directory.
std::string escape_file_name(std::string_view name, std::string_view extra, std::size_t max_len);

// Creates a directory and its missing parents (OS path). true when it exists afterwards.
bool make_dirs(const std::string& os_dir);

}  // namespace plat
