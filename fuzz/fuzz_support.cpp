#include "fuzz/fuzz_support.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/os/os_cluster.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_state.h"

// The address sanitizer's settings for every target, under what ASAN_OPTIONS gives. Freed memory
// waits in a quarantine of 16 MB instead of 256: a run's own use after free is caught all the
// same (a run frees far less), while the default made nearly every allocation take fresh pages,
// and a page fault costs more than most runs.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

namespace fs = std::filesystem;

namespace fuzzsupport {

namespace {

constexpr long kTmpfsMagic = 0x01021994;

std::string g_remove_at_exit;
void remove_sandbox() {
    std::error_code ec;
    if (!g_remove_at_exit.empty()) fs::remove_all(g_remove_at_exit, ec);
}

// The memory file system when one is mounted and writable, else the temporary folder: every
// run writes and reads its input as a file, and on a disk each truncation can wait for the
// device.
std::string sandbox_parent() {
    struct statfs sfs {};
    if (::statfs("/dev/shm", &sfs) == 0 && static_cast<long>(sfs.f_type) == kTmpfsMagic &&
        ::access("/dev/shm", W_OK | X_OK) == 0)
        return "/dev/shm";
    const char* tmp = std::getenv("TMPDIR");
    return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// A process that ended by a signal or a crash left its sandbox behind; on the memory file system
// it would hold memory until the machine restarts. Sandboxes are named qrn_fuzz_<pid>_...: those
// of processes that are gone are removed.
void remove_stale_sandboxes(const std::string& parent) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(parent, ec)) {
        const std::string name = e.path().filename().string();
        if (name.rfind("qrn_fuzz_", 0) != 0) continue;
        char* end = nullptr;
        const long pid = std::strtol(name.c_str() + 9, &end, 10);
        if (pid <= 0 || end == nullptr || *end != '_') continue;
        if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM) continue;   // still running
        fs::remove_all(e.path(), ec);
    }
}

}  // namespace

Sandbox& Sandbox::get() {
    static Sandbox box;
    return box;
}

Sandbox::Sandbox() {
    const std::string parent = sandbox_parent();
    remove_stale_sandboxes(parent);
    std::string tmpl = parent + "/qrn_fuzz_" + std::to_string(::getpid()) + "_XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = tmpl;
    agent_ = root_ + "/agent";
    for (const char* d : {"DATA", "PROCLOG", "DAILYLOG", "TEMP", "EXE", "SYSOUT", "PROCID", "STATUS", "BACKUP",
                          "MEASURE", "ALERT", "METRIC", "cm/SAP/data", "cm/SAP/TEMP", "cm/SAP/parents", ".platform"}) {
        fs::create_directories(fs::path(agent_) / d);
    }
    // The platform state root must be the account's own and closed to others.
    fs::permissions(fs::path(agent_) / ".platform", fs::perms::owner_all, fs::perm_options::replace);
    // Every agent has its configuration table; without it each look-up searches for it again.
    write("DATA/CONFIG.dat", kConfigTable);
    ::setenv(plat::kStateRootEnv, (agent_ + "/.platform").c_str(), 1);
    // An agent's processes know their instance: without it every look-up of a table file asks
    // the key store for the default instance first.
    ::setenv(OS_AGENT_NAME_ENV, "FUZZ", 1);
    if (::chdir(agent_.c_str()) != 0) throw std::runtime_error("chdir failed");
    // Waits of the code under test (retries, pauses) only move a clock that stands still
    // otherwise: no run waits in real time. Kept for the life of the process.
    plat::set_clock_source(new plat::FakeClock());
    g_remove_at_exit = root_;
    std::atexit(remove_sandbox);
    root_seen_ = root_state();
    struct statfs sfs {};
    struct stat empty {};
    if (::statfs(root_.c_str(), &sfs) == 0 && static_cast<long>(sfs.f_type) == kTmpfsMagic &&
        ::stat((agent_ + "/TEMP").c_str(), &empty) == 0)
        empty_folder_size_ = static_cast<long>(empty.st_size);
}

Sandbox::RootState Sandbox::root_state() const {
    struct stat st {};
    if (::stat(root_.c_str(), &st) != 0) return {};
    return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec, static_cast<long>(st.st_nlink)};
}

namespace {

// dir + "/" + rel into out (PATH_MAX bytes) without allocating: every run writes and clears its
// files through here. Aborts when the path does not fit.
const char* join(char* out, std::string_view dir, std::string_view rel) {
    if (dir.size() + 1 + rel.size() >= PATH_MAX) {
        std::fprintf(stderr, "path too long below %.*s\n", static_cast<int>(dir.size()), dir.data());
        std::abort();
    }
    std::memcpy(out, dir.data(), dir.size());
    out[dir.size()] = '/';
    std::memcpy(out + dir.size() + 1, rel.data(), rel.size());
    out[dir.size() + 1 + rel.size()] = '\0';
    return out;
}

}  // namespace

void Sandbox::write(std::string_view rel, std::string_view content) const {
    char buffer[PATH_MAX];
    const char* path = join(buffer, agent_, rel);
    int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ENOENT) {   // the folder is not there yet (first write, or a run removed it)
        fs::create_directories(fs::path(path).parent_path());
        fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    }
    if (fd < 0 || !plat::write_whole(fd, content)) {
        std::fprintf(stderr, "cannot write %s\n", path);
        std::abort();
    }
    ::close(fd);
}

void Sandbox::write(std::string_view rel, const std::uint8_t* data, std::size_t size) const {
    write(rel, std::string_view(reinterpret_cast<const char*>(data), size));
}

void Sandbox::remove(std::string_view rel) const {
    char buffer[PATH_MAX];
    const char* path = join(buffer, agent_, rel);
    if (::unlink(path) != 0 && errno != ENOENT) {
        std::fprintf(stderr, "cannot remove %s\n", path);
        std::abort();
    }
}

void Sandbox::clear_folder(std::string_view rel, std::initializer_list<std::string_view> keep) const {
    // Read with the system call into a buffer of our own: a directory stream would allocate
    // (and the sanitizer fill) a large buffer on every run.
    char dir[PATH_MAX];
    join(dir, agent_, rel);
    if (empty_folder_size_ >= 0 && keep.size() == 0) {
        struct stat st {};
        if (::stat(dir, &st) != 0 || static_cast<long>(st.st_size) == empty_folder_size_) return;
    }
    const int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    alignas(8) char buf[4096];
    // The names to remove, each ended by a NUL, in a text whose room is kept from run to run.
    static std::string doomed;
    doomed.clear();
    for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n <= 0) break;
        for (long off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            const std::string_view name(e->d_name);
            if (name == "." || name == "..") continue;
            bool kept = false;
            for (std::string_view k : keep) kept = kept || name == k;
            if (!kept) doomed.append(name).push_back('\0');
        }
    }
    ::close(fd);
    const std::string_view folder(dir);
    for (std::size_t at = 0; at < doomed.size();) {
        const std::string_view name(doomed.c_str() + at);
        at += name.size() + 1;
        char path[PATH_MAX];
        join(path, folder, name);
        if (::unlink(path) != 0) {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    }
}

void Sandbox::check_nothing_outside() {
    // Any entry made or removed in the sandbox folder changes its modification time: only then
    // is the folder listed.
    const RootState now = root_state();
    if (now == root_seen_) return;
    for (const auto& e : fs::directory_iterator(root_)) {
        if (e.path().filename() != "agent") {
            std::fprintf(stderr, "written outside the agent directory: %s\n", e.path().c_str());
            std::abort();
        }
    }
    root_seen_ = now;
}

KeptFiles::KeptFiles(std::string rel, std::vector<std::pair<std::string, std::string>> files)
    : rel_(std::move(rel)), dir_(Sandbox::get().agent() + "/" + rel_), files_(std::move(files)),
      touched_(files_.size(), true) {
    made_.reserve(4096);
    lost_ = true;   // the first restore clears the folder and writes every file
    restore();
}

KeptFiles::~KeptFiles() {
    if (fd_ >= 0) ::close(fd_);
}

void KeptFiles::watch() {
    if (fd_ < 0) fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd_ < 0) return;
    // Adding the watch again after the folder was made anew watches the new one.
    constexpr std::uint32_t kMask = IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                    IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
    if (::inotify_add_watch(fd_, dir_.c_str(), kMask) < 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

void KeptFiles::drain(bool apply) {
    const long read = read_reports(fd_, [&](const struct inotify_event& ev) {
        if (!apply || ev.len == 0) return;
        const std::string_view name(ev.name);
        bool kept = false;
        for (std::size_t i = 0; i < files_.size(); ++i) {
            if (files_[i].first == name) {
                touched_[i] = true;
                kept = true;
            }
        }
        if (kept) return;
        // Whether the name is among those made: each is ended by a NUL.
        std::size_t at = 0;
        while (at < made_.size() && std::string_view(made_.c_str() + at) != name) {
            at += std::strlen(made_.c_str() + at) + 1;
        }
        const bool known = at < made_.size();
        if ((ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0 && !known) {
            made_.append(name).push_back('\0');
        } else if ((ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0 && known) {
            made_.erase(at, name.size() + 1);
        }
    });
    if (read < 0) {
        lost_ = true;
    } else if (apply && read > 0) {
        changed_ = true;
    }
}

bool KeptFiles::restore() {
    const Sandbox& box = Sandbox::get();
    drain(true);
    const bool changed = changed_ || lost_;
    changed_ = false;
    bool acted = lost_ || !made_.empty();   // this restore removes or writes something
    char path[PATH_MAX];
    if (lost_) {
        box.clear_folder(rel_, {});   // every entry; the kept files are written below
        for (std::size_t i = 0; i < files_.size(); ++i) touched_[i] = true;
        watch();
    } else {
        for (std::size_t at = 0; at < made_.size();) {
            const std::string_view name(made_.c_str() + at);
            at += name.size() + 1;
            join(path, dir_, name);
            if (::unlink(path) != 0 && errno != ENOENT) {
                std::error_code ec;
                fs::remove_all(path, ec);
            }
        }
    }
    made_.clear();
    for (std::size_t i = 0; i < files_.size(); ++i) {
        if (!touched_[i]) continue;
        acted = true;
        join(path, rel_, files_[i].first);
        box.write(path, files_[i].second);
        touched_[i] = false;
    }
    // What was just done here is this restore's own: its reports are read and let go. Reports
    // lost meanwhile (the old watch's end after the folder was watched anew) leave the next
    // restore to clear the folder by a listing. A restore that did nothing has none to read.
    lost_ = false;
    if (acted) drain(false);
    return changed;
}

bool AnswerPair::ready() {
    if (fds_[0] >= 0) return true;
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
        fds_[0] = fds_[1] = -1;
        return false;
    }
    int room = 4 << 20;
    ::setsockopt(fds_[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    ::setsockopt(fds_[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    if (answers_only_) ::shutdown(fds_[1], SHUT_WR);
    return true;
}

OS_COMM_SESSION AnswerPair::session(const char* sender_ip) const {
    OS_COMM_SESSION session{};
    session.sock = fds_[0];
    session.mode = OS_COMM_CLIENT;
    session.proc = OS_COMM_PROC_REQUEST;
    session.timeout = 1;
    std::snprintf(session.sender_ip, sizeof session.sender_ip, "%s", sender_ip);
    return session;
}

void AnswerPair::drain() {
    static char sink[1 << 16];
    for (;;) {
        const ssize_t n = ::recv(fds_[1], sink, sizeof sink, MSG_DONTWAIT);
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) break;
        // Nothing writes any more: a read short of the buffer took all there was.
        if (static_cast<std::size_t>(n) < sizeof sink) return;
    }
    ::close(fds_[0]);
    ::close(fds_[1]);
    fds_[0] = fds_[1] = -1;
}

void Require::operator()(bool ok, const char* what) const {
    if (!ok) {
        std::fprintf(stderr, "%s: %s\n", input_, what);
        std::abort();
    }
}

void walk_attrs(AttrList* list) {
    char* name = nullptr;
    char* value = nullptr;
    ULVAPI_UTILS_AttrListReset(list);
    while (ULVAPI_UTILS_AttrListNext(list, &name, &value) == 0) {
        if (name != nullptr) (void)std::strlen(name);
        if (value != nullptr) (void)std::strlen(value);
    }
}

void traces_off() { OS_DIAG_disable(1); }

void trace_levels_off() {
    traces_off();
    if (OS_DIAG_get_buffered_level() != 0) OS_DIAG_set_buffered_level(0);
    if (OS_DIAG_get_level_slot(0) != 0) OS_DIAG_set_debug_level(0);
}

void start_levels_in_one_run_of_eight(std::size_t pick, int others) {
    static const int buffered_level = OS_DIAG_get_buffered_level();
    static const int debug_level = OS_DIAG_get_level_slot(0);
    const bool at_start = (pick & 7) == 0;
    const int buffered = at_start ? buffered_level : std::min(buffered_level, others);
    const int debug = at_start ? debug_level : std::min(debug_level, others);
    if (OS_DIAG_get_buffered_level() != buffered) OS_DIAG_set_buffered_level(buffered);
    if (OS_DIAG_get_level_slot(0) != debug) OS_DIAG_set_debug_level(debug);
}

void traces_in_one_run_of_eight(std::size_t pick) {
    if ((pick & 7) != 0) {
        traces_off();
    } else {
        OS_DIAG_disable(0);
    }
    start_levels_in_one_run_of_eight(pick);
}

void check_rc(const char* reader, long rc, std::initializer_list<long> allowed) {
    for (long a : allowed) {
        if (rc == a) return;
    }
    std::fprintf(stderr, "%s gave the result %ld, not one it may give\n", reader, rc);
    std::abort();
}

void feed_socket_pair(const std::uint8_t* data, std::size_t size, bool close_sender, int fds[2]) {
    // Both ends non-blocking from the start: the sending end only takes the input, in one send.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    // A local pair's default buffers take 64 KiB at once; only a longer input has them enlarged.
    if (size > (1u << 16)) {
        int room = 1 << 18;
        ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    if (size > 1 && ::send(fds[0], data + 1, size - 1, MSG_NOSIGNAL) != static_cast<ssize_t>(size - 1)) std::abort();
    if (close_sender) {
        ::close(fds[0]);
        fds[0] = -1;
    }
}

}  // namespace fuzzsupport
