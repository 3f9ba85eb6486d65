// Small fixtures of the OS-layer tests: registry values of the agent's keys.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/platform/plat_keystore.h"

namespace ostest {

inline const std::string kProduct = "Software\\Morvex Software\\QUARNEL/Agent";

inline void set_reg(const std::string& key_path, const std::string& name, const std::string& value) {
    plat::RegKey* k = nullptr;
    if (plat::reg_create(plat::Hive::LocalMachine, key_path, plat::kKeyAll, &k) != 0) std::abort();
    if (plat::reg_set_value(k, name, plat::kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1)) != 0) {
        std::abort();
    }
    plat::reg_close(k);
}

inline std::string get_reg(const std::string& key_path, const std::string& name) {
    plat::RegKey* k = nullptr;
    if (plat::reg_open(plat::Hive::LocalMachine, key_path, plat::kKeyRead, &k) != 0) return "<no key>";
    char buf[1024] = {};
    std::uint32_t size = sizeof buf;
    std::uint32_t rc = plat::reg_get_value(k, name, nullptr, buf, &size);
    plat::reg_close(k);
    return rc == 0 ? std::string(buf) : "<no value>";
}

inline void set_agent_env(const char* name) {
    if (name == nullptr) {
        ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    } else {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", name, 1);
    }
}

}  // namespace ostest
