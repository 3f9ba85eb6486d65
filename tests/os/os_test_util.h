// Small fixtures of the OS-layer tests: registry values of the agent's keys, whole files read
// and written, and an agent directory that its CONFIG table names.
#pragma once

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "runtime/platform/plat_keystore.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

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

// A file's whole content ("" when it cannot be read).
inline std::string read_file(const std::string& path) {
    std::stringstream ss;
    ss << std::ifstream(path, std::ios::binary).rdbuf();
    return ss.str();
}

// Writes a file whole, in place of what it held.
inline void write_file(const std::string& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

inline void set_agent_env(const char* name) {
    if (name == nullptr) {
        ::unsetenv("ZAD2A_SETENV_MORVEX_AGENT_NAME");
    } else {
        ::setenv("ZAD2A_SETENV_MORVEX_AGENT_NAME", name, 1);
    }
}

// An agent directory that the CONFIG table names as AGENT_DIR, with no agent name set in the
// environment.
struct AgentSetup {
    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
    AgentSetup() {
        cfg.set("CONFIG", "AGENT_DIR", dir.path());
        set_agent_env(nullptr);
    }
};

}  // namespace ostest
