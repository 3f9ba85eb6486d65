#include "runtime/dsect/dsect_seams.h"

#include <strings.h>

#include <atomic>

#include "runtime/platform/plat_thread.h"

namespace dsect_seam {
namespace {
std::atomic<PidTextFn> g_pid{nullptr};
std::atomic<VersionHookFn> g_version{nullptr};
}  // namespace

void set_pid_text(PidTextFn fn) { g_pid.store(fn); }
void set_version_hook(VersionHookFn fn) { g_version.store(fn); }

std::string pid_text() {
    PidTextFn fn = g_pid.load();
    if (fn != nullptr) return fn();
    return std::to_string(plat::process_id());
}

const char* version_hook(const char* tag) {
    VersionHookFn fn = g_version.load();
    return fn != nullptr ? fn(tag) : nullptr;
}

}  // namespace dsect_seam

bool DSECT_is_private_name(const char* name) {
    if (name == nullptr) return false;
    static const char* const kPrivate[] = {"PASSWORD", "PASSWORD_KEY", "KEY_PASSPHRASE", "INSTREAM_SCRIPT",
                                           "SAPR3-PASSWD"};
    for (const char* p : kPrivate) {
        if (::strcasecmp(name, p) == 0) return true;
    }
    return false;
}

const char* DSECT_traceable_value(const char* name, const char* value) {
    if (DSECT_is_private_name(name)) return "Private Data";
    return value != nullptr ? value : "";
}
