// An agent directory with the security module double installed as the agent loads it
// (EXE\veverizir.so, owner-writable only), key files written at run time, the cipher aliases,
// CONFIG AGENT_DIR and ENABLE_GCM_API, and the double's call log.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/os/os_proc.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace testsupport {

class SecurityModule {
public:
    // gcm: the value of ENABLE_GCM_API ("" leaves the key out).
    // The module is loaded afresh from this directory at its first use.
    SecurityModule(const AgentDir& dir, const std::string& gcm = "Y") : dir_(dir), config_(dir) {
        GM_SCRTY_unload_for_tests();
        OS_PROC_set_prod_dir(dir.path().c_str());
        ::chmod(dir.path().c_str(), 0755);
        install("veverizir.so");
        config_.set("CONFIG", "AGENT_DIR", dir.path());
        set_gcm(gcm);
        local_key = random_bytes(32);
        global_key = random_bytes(32);
        dir.write("DATA/keys/local.key", local_key);
        dir.write("DATA/keys/qrn_key.txt", global_key);
        dir.write("DATA/CipherAlias.properties", "AES256GCM 1\nAES256CBC 1\n");
        dir.write("DATA/KeyAlias.properties", "local 1\nglobal 1\n");
        ::setenv("VEVERIZIR_DOUBLE_LOG", (dir.path() + "/double.log").c_str(), 1);
    }
    ~SecurityModule() {
        ::unsetenv("VEVERIZIR_DOUBLE_LOG");
        ::unsetenv("VEVERIZIR_DOUBLE_FAIL");
        ::unsetenv("VEVERIZIR_DOUBLE_FAIL_INIT");
    }
    SecurityModule(const SecurityModule&) = delete;
    SecurityModule& operator=(const SecurityModule&) = delete;

    // Puts a built double in place as EXE\veverizir.so (replaced by rename, never rewritten).
    void install(const std::string& built) const {
        namespace fs = std::filesystem;
        fs::create_directories(dir_.path() + "/EXE");
        ::chmod((dir_.path() + "/EXE").c_str(), 0755);
        const std::string temp = dir_.path() + "/EXE/veverizir.so.new";
        fs::copy_file(std::string(MORVEX_DOUBLE_DIR) + "/" + built, temp, fs::copy_options::overwrite_existing);
        ::chmod(temp.c_str(), 0755);
        fs::rename(temp, dir_.path() + "/EXE/veverizir.so");
    }
    void set_gcm(const std::string& value) {
        if (value.empty()) {
            config_.erase("CONFIG", "ENABLE_GCM_API");
        } else {
            config_.set("CONFIG", "ENABLE_GCM_API", value);
        }
    }
    ConfigTables& config() { return config_; }
    // The double's log lines ("init <entry> fips=<n>", "cleanup <entry>", "call <entry>").
    std::vector<std::string> log() const {
        std::vector<std::string> lines;
        std::string text = dir_.read("double.log"), line;
        for (char c : text) {
            if (c == '\n') {
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        return lines;
    }
    int count(const std::string& prefix) const {
        int n = 0;
        for (const std::string& l : log()) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

    static std::string random_bytes(std::size_t n) {
        std::random_device rd;
        std::string s(n, '\0');
        for (char& c : s) c = static_cast<char>(rd() & 0xff);
        return s;
    }

    std::string local_key;
    std::string global_key;

private:
    const AgentDir& dir_;
    ConfigTables config_;
};

}  // namespace testsupport
