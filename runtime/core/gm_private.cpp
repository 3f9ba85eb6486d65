// The privacy decision (see the header).
#include "runtime/core/gm_private.h"

#include <cstring>

namespace {
// Compares a name with a short fixed list; the display function then hands back either a constant
// or the caller's own pointer, so nothing is copied and a name added here is masked by both
// functions.
constexpr const char* kPrivateNames[] = {"PASSWORD", "PASSWORD_KEY", "KEY_PASSPHRASE", "INSTREAM_SCRIPT",
                                         "SAPR3-PASSWD"};
}  // namespace

bool GM_PRIVATE_is_private_name(const char* name) {
    if (name == nullptr) return false;
    for (const char* p : kPrivateNames) {
        if (std::strcmp(name, p) == 0) return true;
    }
    return false;
}

const char* GM_PRIVATE_shown_value(const char* name, const char* value) {
    if (GM_PRIVATE_is_private_name(name)) return GM_PRIVATE_DATA;
    return value != nullptr ? value : "";
}
