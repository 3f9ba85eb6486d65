// Compiled into every test program: before any test runs, the process gets a platform state
// root of its own (key store, lock files, event logs), so tests running side by side never
// share state and nothing leaks into the machine's own root. Removed when the process ends.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "runtime/platform/plat_state.h"
#include "tests/support/agent_dir.h"

namespace {

struct IsolatedRoot {
    std::string dir;
    pid_t owner = -1;
    IsolatedRoot() {
        // Inside the run directory, which the test process removes also after its children.
        std::string tmpl = testsupport::run_dir() + "/qrn_root_XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr) return;
        dir = tmpl;
        owner = ::getpid();
        ::setenv(plat::kStateRootEnv, dir.c_str(), 1);
    }
    ~IsolatedRoot() {
        // A forked child that ends through exit() must not take its parent's root away.
        if (dir.empty() || owner != ::getpid()) return;
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

const IsolatedRoot g_root;

}  // namespace
