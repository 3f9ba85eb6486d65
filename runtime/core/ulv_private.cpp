#include "runtime/core/ulv_private.h"

#include <strings.h>

#include <cstring>

namespace {

constexpr const char* kPrivateNames[] = {"PASSWORD",     "PASSWORD_KEY",        "KEY_PASSPHRASE",
                                         "INSTREAM_SCRIPT", "SAPR3-PASSWD",       "BLOWFISHKEY_DEFAULT",
                                         "BLOWFISHKEY_CURRENT"};
constexpr const char* kPrivateTables[] = {"PASSWRDS"};

}  // namespace

bool ULVAPI_UTILS_is_private_name(const char* name) {
    if (name == nullptr) return false;
    // Auto-edit variables carry their name behind "%%".
    if (name[0] == '%' && name[1] == '%') name += 2;
    for (const char* p : kPrivateNames) {
        if (::strcasecmp(name, p) == 0) return true;
    }
    return false;
}

bool ULVAPI_UTILS_is_private_entry(const char* table, const char* name) {
    if (table != nullptr) {
        for (const char* t : kPrivateTables) {
            if (::strcasecmp(table, t) == 0) return true;
        }
    }
    return ULVAPI_UTILS_is_private_name(name);
}

const char* ULVAPI_UTILS_traceable_value(const char* table, const char* name, const char* value) {
    if (ULVAPI_UTILS_is_private_entry(table, name)) return ULVAPI_UTILS_PRIVATE_TEXT;
    return value != nullptr ? value : "";
}

namespace {
constexpr const char* kPrivateKeys[] = {"PASSWORD", "PASSWORD_KEY", "KEY_PASSPHRASE", "INSTREAM_SCRIPT", nullptr};
}  // namespace

const char* const* GM_PARAM_get_private_keys() { return kPrivateKeys; }

int GM_PARAM_is_public_key(const char* name, const char* const* names) {
    if (name == nullptr || names == nullptr) return 1;
    for (const char* const* n = names; *n != nullptr; ++n) {
        if (std::strcmp(name, *n) == 0) return 2;
    }
    return 1;
}
