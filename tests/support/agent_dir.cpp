#include "tests/support/agent_dir.h"

#include <fcntl.h>
#include <ftw.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_systemd.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

struct RunDir {
    std::string path;
    pid_t owner = -1;
    RunDir() {
        const char* inherited = std::getenv(kRunDirEnv);
        std::error_code ec;
        if (inherited != nullptr && inherited[0] == '/' && fs::is_directory(inherited, ec)) {
            path = inherited;   // a process of the run: its starter removes the directory
            return;
        }
        char tmpl[] = "/tmp/qrn_run_XXXXXX";
        if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = tmpl;
        owner = ::getpid();
        ::setenv(kRunDirEnv, path.c_str(), 1);
        // The services of the run keep to the platform's own records, never units of the
        // machine's systemd: a test of that mapping points the probe at a directory of its own.
        ::setenv(plat::kSystemdProbeEnv, (path + "/.no-systemd").c_str(), 0);
    }
    ~RunDir() {
        // A forked child that ends through exit() runs this too: only the owner removes.
        if (owner != ::getpid()) return;
        // A program ended here may have just started another of its own (a shell loop's next
        // command), which carries the same mark: look again until none is left. On a loaded
        // machine a killed program can still run a moment and write into the directory while it
        // is removed: then all of it is done again.
        std::error_code ec;
        for (int attempt = 0; attempt < 5; ++attempt) {
            for (int round = 0; round < 500 && end_processes_of_the_run() > 0; ++round) ::usleep(10000);
            fs::remove_all(path, ec);
            if (!fs::exists(path, ec)) return;
            ::usleep(20000);
        }
    }
    // A program the run started and left running (a daemon whose test failed before it could
    // stop it) would write into the directory again after it is gone: every program started
    // since the run began carries the run's directory in its environment, and is ended first.
    // The number of processes found and sent the kill, zombies waiting to be reaped included.
    int end_processes_of_the_run() const {
        int found = 0;
        const std::string mark = std::string(kRunDirEnv) + "=" + path;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = static_cast<pid_t>(std::atol(name.c_str()));
            if (pid == ::getpid()) continue;
            std::ifstream in(entry.path() / "environ", std::ios::binary);
            std::string var;
            while (std::getline(in, var, '\0')) {
                if (var == mark) {
                    ::kill(pid, SIGKILL);
                    ++found;
                    break;
                }
            }
        }
        return found;
    }
};

// Made before main, so that a child forked by the first test already shares it.
[[maybe_unused]] const std::string& g_made_at_start = run_dir();

}  // namespace

const std::string& run_dir() {
    static const RunDir dir;
    return dir.path;
}

AgentDir::AgentDir() {
    std::string tmpl = run_dir() + "/qrn_agentdir_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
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
    // Tables read from another test's directory are not this one's.
    GM_PARAM_clear();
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

std::string AgentDir::daily_log() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(fs::path(path_) / "DAILYLOG", ec)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    std::string all;
    for (const std::string& name : names) all += read("DAILYLOG/" + name);
    return all;
}

std::map<std::string, std::string> job_file_keys(const std::string& text) {
    std::map<std::string, std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::string key = line.substr(0, line.find(' '));
        const std::size_t at = key.size() < 35 ? 36 : key.size() + 1;
        out[key] = line.size() > at ? line.substr(at) : "";
    }
    return out;
}

void agent_process(const AgentDir& dir, const char* name) {
    ::setenv("TZ", "UTC", 1);
    ::tzset();
    OS_PROC_set_name(name);
    OS_PROC_set_prod_dir(dir.path().c_str());
}

void settle_key_store() {
    ::nftw((plat::state_root() + "/registry").c_str(),
           [](const char* path, const struct stat*, int, struct FTW*) {
               const struct timespec at[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
               ::utimensat(AT_FDCWD, path, at, AT_SYMLINK_NOFOLLOW);
               return 0;
           },
           16, FTW_PHYS);
}

}  // namespace testsupport
