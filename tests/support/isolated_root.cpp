// Compiled into every test program: before any test runs, the process gets a platform state
// root of its own (key store, lock files, event logs), so tests running side by side never
// share state and nothing leaks into the machine's own root. Removed when the process ends.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/platform/plat_state.h"

namespace {

struct IsolatedRoot {
    std::string dir;
    IsolatedRoot() {
        std::string tmpl = "/tmp/qrn_root_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        ::setenv(plat::kStateRootEnv, dir.c_str(), 1);
    }
    ~IsolatedRoot() {
        if (dir.empty()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const IsolatedRoot g_root;

}  // namespace
