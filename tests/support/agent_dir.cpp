#include "tests/support/agent_dir.h"

#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "runtime/platform/plat_state.h"

namespace fs = std::filesystem;

namespace testsupport {

AgentDir::AgentDir() {
    char tmpl[] = "/tmp/qrn_agentdir_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
    for (const char* d : {"DATA", "PROCLOG", "DAILYLOG", "TEMP", "EXE", "SYSOUT", "PROCID", "STATUS", "BACKUP",
                          "MEASURE", "ALERT", "METRIC", "cm/SAP/data", "cm/SAP/TEMP", "cm/SAP/parents", ".platform"}) {
        fs::create_directories(fs::path(path_) / d);
    }
    // The platform state root must be the account's own and closed to others.
    fs::permissions(fs::path(path_) / ".platform", fs::perms::owner_all, fs::perm_options::replace);
    char cwd[PATH_MAX] = {};
    if (::getcwd(cwd, sizeof cwd) != nullptr) old_cwd_ = cwd;
    if (const char* r = std::getenv(plat::kStateRootEnv)) {
        had_root_ = true;
        old_root_ = r;
    }
    ::setenv(plat::kStateRootEnv, (path_ + "/.platform").c_str(), 1);
    if (::chdir(path_.c_str()) != 0) throw std::runtime_error("chdir failed");
}

AgentDir::~AgentDir() {
    if (!old_cwd_.empty()) (void)::chdir(old_cwd_.c_str());
    if (had_root_) {
        ::setenv(plat::kStateRootEnv, old_root_.c_str(), 1);
    } else {
        ::unsetenv(plat::kStateRootEnv);
    }
    std::error_code ec;
    fs::remove_all(path_, ec);
}

void AgentDir::write(std::string_view rel, std::string_view content) const {
    fs::path p = fs::path(path_) / std::string(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

std::string AgentDir::read(std::string_view rel) const {
    std::ifstream in(fs::path(path_) / std::string(rel), std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool AgentDir::exists(std::string_view rel) const { return fs::exists(fs::path(path_) / std::string(rel)); }

}  // namespace testsupport
