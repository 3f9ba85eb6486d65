// Where the platform layer keeps its state (key store, lock files, pipes, event logs,
// service records): one root directory, chosen by the environment variable
// QRN_PLATFORM_ROOT, so that every test runs against a root of its own.
#pragma once

#include <string>

namespace plat {

inline constexpr const char* kStateRootEnv = "QRN_PLATFORM_ROOT";

// The root in OS form, created on first use. Without the variable: $HOME/.qrnagent/platform.
std::string state_root();

// A subdirectory of the root (created on demand), e.g. state_dir("locks").
std::string state_dir(const char* name);

// Creates a directory and its missing parents (OS path). true when it exists afterwards.
bool make_dirs(const std::string& os_dir);

}  // namespace plat
