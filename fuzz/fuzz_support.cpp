#include "fuzz/fuzz_support.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "runtime/platform/plat_state.h"

namespace fs = std::filesystem;

namespace fuzzsupport {

namespace {
std::string g_remove_at_exit;
void remove_sandbox() {
    std::error_code ec;
    if (!g_remove_at_exit.empty()) fs::remove_all(g_remove_at_exit, ec);
}
}  // namespace

Sandbox& Sandbox::get() {
    static Sandbox box;
    return box;
}

Sandbox::Sandbox() {
    char tmpl[] = "/tmp/qrn_fuzz_XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    agent_ = root_ + "/agent";
    for (const char* d : {"DATA", "PROCLOG", "DAILYLOG", "TEMP", "EXE", "SYSOUT", "PROCID", "STATUS", "BACKUP",
                          "MEASURE", "ALERT", "METRIC", "cm/SAP/data", "cm/SAP/TEMP", "cm/SAP/parents", ".platform"}) {
        fs::create_directories(fs::path(agent_) / d);
    }
    // The platform state root must be the account's own and closed to others.
    fs::permissions(fs::path(agent_) / ".platform", fs::perms::owner_all, fs::perm_options::replace);
    ::setenv(plat::kStateRootEnv, (agent_ + "/.platform").c_str(), 1);
    if (::chdir(agent_.c_str()) != 0) throw std::runtime_error("chdir failed");
    g_remove_at_exit = root_;
    std::atexit(remove_sandbox);
}

void Sandbox::write(std::string_view rel, std::string_view content) const {
    fs::path p = fs::path(agent_) / std::string(rel);
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

void Sandbox::write(std::string_view rel, const std::uint8_t* data, std::size_t size) const {
    write(rel, std::string_view(reinterpret_cast<const char*>(data), size));
}

void Sandbox::check_nothing_outside() const {
    for (const auto& e : fs::directory_iterator(root_)) {
        if (e.path().filename() != "agent") {
            std::fprintf(stderr, "written outside the agent directory: %s\n", e.path().c_str());
            std::abort();
        }
    }
}

void check_rc(const char* reader, long rc, std::initializer_list<long> allowed) {
    for (long a : allowed) {
        if (rc == a) return;
    }
    std::fprintf(stderr, "%s gave the result %ld, not one it may give\n", reader, rc);
    std::abort();
}

}  // namespace fuzzsupport
