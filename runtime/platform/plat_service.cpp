/*
 * Runs services without a service manager, and holds a recording fake for tests. A service's
 * configuration lives in the key store; its running state lives in a directory with a status
 * record, two lock files and a control socket. start_service launches the program and waits until
 * run_dispatcher in the new process holds the "running" lock and has written its record. That
 * dispatcher runs the service's main on a thread and passes controls to the handler until
 * set_status reports a stop. register_handler and set_status therefore need run_dispatcher to have
 * begun in the same process. Other processes judge the state from record and locks together.
 */
#include "runtime/platform/plat_service.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_keystore.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_systemd.h"
#include "runtime/platform/plat_thread.h"

namespace plat {

namespace {

constexpr const char* kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";
constexpr std::size_t kMaxNameLength = 256;

// How long a start and a control's reply may take, in milliseconds.
std::atomic<std::int64_t> g_wait_ms{30000};

// The cast to unsigned char is needed because tolower is undefined for negative values other than
// EOF, which bytes above 127 would be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

bool iequal(std::string_view a, std::string_view b) { return a.size() == b.size() && lower(a) == lower(b); }

// The name is appended to a key path and passed on in an environment string, so a backslash would
// address another key and a NUL would cut it short.
bool valid_name(std::string_view name) {
    if (name.empty() || name.size() > kMaxNameLength) return false;
    for (char c : name) {
        if (c == '\\' || c == '/' || c == '\0') return false;
    }
    return true;
}

// ---- Status records ----------------------------------------------------------------------------

struct Record {
    // present is false when no well-formed record could be read; the other fields then hold their
    // defaults.
    ServiceStatus status;
    long pid = 0;
    bool present = false;
};

// Readers see either the old or the new text in full, because rename replaces the file in one
// step. Process and thread id in the temporary name keep two writers from sharing it. A short
// write counts as failure and leaves the old file in place.
bool write_file_atomic(const std::string& path, const std::string& text) {
    const std::string tmp = path + ".tmp" + std::to_string(::getpid()) + "_" + std::to_string(thread_id());
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

// A missing, unreadable or empty file gives the same empty result. The size is tested before each
// append, so the text can pass 4096 by part of one 512-byte block.
std::string read_small_file(const std::string& path) {
    std::string text;
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return text;
    char buf[512];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096) text.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
    return text;
}

// Seven numbers on one line: six of at most 10 digits and a pid fit well within 160 bytes. The
// service type is not among them, so it does not survive a round trip. pid is 0 when the starter
// writes on the service's behalf.
bool write_record(const std::string& dir, const ServiceStatus& s, long pid) {
    char line[160];
    std::snprintf(line, sizeof line, "%u %u %u %u %u %u %ld\n", s.state, s.controls_accepted, s.win32_exit_code,
                  s.specific_exit_code, s.check_point, s.wait_hint, pid);
    return write_file_atomic(dir + "/status", line);
}

Record read_record(const std::string& dir) {
    Record r;
    const std::string text = read_small_file(dir + "/status");
    ServiceStatus& s = r.status;
    // All seven numbers must parse and the state must be in range. Otherwise the record is reset,
    // so that fields from a half-parsed line are not taken for real ones.
    if (std::sscanf(text.c_str(), "%u %u %u %u %u %u %ld", &s.state, &s.controls_accepted, &s.win32_exit_code,
                    &s.specific_exit_code, &s.check_point, &s.wait_hint, &r.pid) == 7 &&
        s.state >= kServiceStopped && s.state <= kServicePaused) {
        r.present = true;
    } else {
        r = Record{};
    }
    return r;
}

// ---- Locks that tell who is at work -------------------------------------------------------------

// Open-file-description write locks on byte 0: released by the kernel when the holder dies.
int open_lock_file(const std::string& path) {
    return ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// These locks belong to the open file description, not to the process. So lock_held can open and
// close the same file without dropping a lock held elsewhere in this process, which classic fcntl
// locks would not allow. l_pid must be 0 for them, as the zeroed struct has it.
bool lock_file(int fd, bool wait) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    int rc;
    do {
        rc = ::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether some open file description holds the lock (the probe takes nothing).
bool lock_held(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct flock fl {};
    // F_OFD_GETLK asks whether this write lock could be placed: the kernel sets l_type to F_UNLCK
    // if so, and otherwise describes the lock in the way. A file that cannot be opened counts as
    // not held.
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_len = 1;
    bool held = ::fcntl(fd, F_OFD_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
    ::close(fd);
    return held;
}

// The fields of /proc/<pid>/stat after the command name: [0] is the state (field 3), [19] the
// start time (field 22). Empty when the process does not exist.
std::vector<std::string> proc_stat_fields(long pid) {
    std::vector<std::string> fields;
    if (pid <= 0) return fields;
    const std::string text = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name stands in parentheses and may itself contain blanks and parentheses, so
    // counting starts after the last one: "42 (a) b) S 1" gives "S" as [0] and "1" as [1].
    std::size_t i = text.rfind(')');
    if (i == std::string::npos) return fields;
    ++i;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\n')) ++i;
        std::size_t end = i;
        while (end < text.size() && text[end] != ' ' && text[end] != '\n') ++end;
        if (end > i) fields.push_back(text.substr(i, end - i));
        i = end;
    }
    return fields;
}

// Together with the pid this identifies one process, since the kernel may give the pid to another
// one later.
std::string proc_start_time(long pid) {
    std::vector<std::string> f = proc_stat_fields(pid);
    return f.size() > 19 ? f[19] : "";
}

// The process runs (not a zombie) and is the one that was started at that time.
bool proc_alive(long pid, const std::string& start_time) {
    std::vector<std::string> f = proc_stat_fields(pid);
    return f.size() > 19 && f[0] != "Z" && f[0] != "X" && f[19] == start_time;
}

// ---- The control socket -------------------------------------------------------------------------

struct ControlReply {
    std::uint32_t result;
    std::uint32_t status[7];
};

// On failure errno still tells why, which control_service relies on to tell a service that is gone
// from other errors. SOCK_SEQPACKET keeps message borders, so one send is one recv.
int connect_socket(const std::string& path, bool nonblocking) {
    sockaddr_un addr;
    if (!unix_address(path, &addr)) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        // close may change errno, so the connect error is saved around it.
        const int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

// Waits up to ms (real time: this is a wait for a peer, not a pause) for fd to be readable.
bool wait_readable(int fd, std::int64_t ms) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, ms < 0 ? -1 : static_cast<int>(ms > 0x7fffffff ? 0x7fffffff : ms));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

// The order here is the wire format: unpack must read the same positions, and ControlReply must
// have room for them.
void pack(const ServiceStatus& s, std::uint32_t* out) {
    out[0] = s.type;
    out[1] = s.state;
    out[2] = s.controls_accepted;
    out[3] = s.win32_exit_code;
    out[4] = s.specific_exit_code;
    out[5] = s.check_point;
    out[6] = s.wait_hint;
}

ServiceStatus unpack(const std::uint32_t* in) {
    ServiceStatus s;
    s.type = in[0];
    s.state = in[1];
    s.controls_accepted = in[2];
    s.win32_exit_code = in[3];
    s.specific_exit_code = in[4];
    s.check_point = in[5];
    s.wait_hint = in[6];
    return s;
}

// ---- SIGTERM as the stop control ------------------------------------------------------------------

// The write end of the pipe the SIGTERM handler writes to while a dispatcher runs.
std::atomic<int> g_term_write{-1};

// Runs in signal context, where few calls are allowed: it does no more than an atomic load and a
// write. The dispatcher does the real work once poll reports the pipe.
void on_term(int) {
    const int fd = g_term_write.load();
    if (fd >= 0) {
        const char b = 1;
        (void)!::write(fd, &b, 1);
    }
}

// While it lives, SIGTERM wakes the dispatcher through a pipe instead of acting at once; the
// signal's earlier action comes back when it ends.
class TermSignal {
public:
    TermSignal() {
        int fds[2];
        // Non-blocking at both ends: the handler cannot hang on a full pipe, and take ends once
        // the pipe is empty.
        if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return;
        read_ = fds[0];
        // Stored before the handler is installed, so that the first signal already finds the pipe.
        g_term_write.store(fds[1]);
        struct sigaction sa {};
        sa.sa_handler = on_term;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        installed_ = ::sigaction(SIGTERM, &sa, &old_) == 0;
    }
    ~TermSignal() {
        // The old action comes back first, and the descriptor is withdrawn before it is closed, so
        // that a later signal does not write to a closed or reused number.
        if (installed_) ::sigaction(SIGTERM, &old_, nullptr);
        const int w = g_term_write.exchange(-1);
        if (w >= 0) ::close(w);
        if (read_ >= 0) ::close(read_);
    }
    TermSignal(const TermSignal&) = delete;
    TermSignal& operator=(const TermSignal&) = delete;

    // Gives -1 when the pipe or the handler could not be set up; the dispatcher then polls the
    // control socket alone.
    int fd() const { return installed_ ? read_ : -1; }
    // Empties the pipe: true when a signal came.
    bool take() {
        char buf[64];
        bool got = false;
        while (::read(read_, buf, sizeof buf) > 0) got = true;
        return got;
    }

private:
    int read_ = -1;
    bool installed_ = false;
    struct sigaction old_ {};
};

// ---- Key store values ---------------------------------------------------------------------------

bool get_string(RegKey* key, const char* name, std::uint32_t want_type, std::string* out) {
    std::uint32_t type = 0;
    std::uint32_t size = 0;
    if (reg_get_value(key, name, &type, nullptr, &size) != 0 || type != want_type) return false;
    std::string data(size, '\0');
    if (size > 0 && reg_get_value(key, name, &type, data.data(), &size) != 0) return false;
    data.resize(size);
    *out = data;
    return true;
}

// A missing value, another type or a wrong size gives the fallback, so a partly filled key still
// yields a usable configuration.
std::uint32_t get_dword(RegKey* key, const char* name, std::uint32_t fallback) {
    std::uint32_t type = 0;
    std::uint32_t value = 0;
    std::uint32_t size = sizeof value;
    if (reg_get_value(key, name, &type, &value, &size) != 0 || type != kRegDword || size != sizeof value) {
        return fallback;
    }
    return value;
}

// The stored size includes the terminating NUL, hence the + 1.
std::uint32_t set_string(RegKey* key, const char* name, const std::string& value) {
    return reg_set_value(key, name, kRegSz, value.c_str(), static_cast<std::uint32_t>(value.size() + 1));
}

std::uint32_t set_dword(RegKey* key, const char* name, std::uint32_t value) {
    return reg_set_value(key, name, kRegDword, &value, sizeof value);
}

// ---- The Linux stand-in -----------------------------------------------------------------------------

class LinuxServiceControl : public ServiceControl {
public:
    // Only the local machine can be managed: an empty node, ".", "localhost" and the own host
    // name, in any case of letters, all mean it.
    std::uint32_t open_manager(std::string_view node) override {
        if (node.empty() || node == "." || iequal(node, "localhost") || iequal(node, host_name())) return 0;
        return kErrBadNetPath;
    }

    std::uint32_t create_service(std::string_view name, const ServiceConfig& config) override {
        if (!valid_name(name)) return kErrInvalidName;
        if (config.argv.empty()) return kErrInvalidParameter;
        for (const std::string& a : config.argv) {
            if (a.empty()) return kErrInvalidParameter;   // a multi-string cannot hold an empty entry
        }
        RegKey* key = nullptr;
        bool created = false;
        std::uint32_t rc = reg_create(Hive::LocalMachine, key_path(name), kKeyAll, &key, &created);
        if (rc != 0) return rc;
        // The key belongs to an existing service, so it is left as it is.
        if (!created) {
            reg_close(key);
            return kErrServiceExists;
        }
        // Each argument ends in a NUL and one more NUL ends the list: {"/bin/x", "-d"} becomes 6 +
        // 1 + 2 + 1 + 1 = 11 bytes.
        std::string multi;
        for (const std::string& a : config.argv) {
            multi += a;
            multi.push_back('\0');
        }
        multi.push_back('\0');
        rc = set_string(key, "DisplayName", config.display_name);
        // Each write runs only if those before it succeeded, so rc keeps the first error.
        if (rc == 0) rc = reg_set_value(key, "Arguments", kRegMultiSz, multi.data(), static_cast<std::uint32_t>(multi.size()));
        if (rc == 0) rc = set_dword(key, "Type", config.type);
        if (rc == 0) rc = set_dword(key, "Start", config.start_type);
        if (rc == 0) rc = set_dword(key, "ErrorControl", config.error_control);
        if (rc == 0) rc = set_string(key, "ObjectName", config.account);
        reg_close(key);
        // Without this a failed creation would leave a half-filled key, and the next attempt would
        // get kErrServiceExists.
        if (rc != 0) reg_delete_key(Hive::LocalMachine, key_path(name));
        return rc;
    }

    // Removes the configuration alone: a running process and the state directory are left. The
    // second not-found check covers a service deleted by someone else after open_service looked.
    std::uint32_t delete_service(std::string_view name) override {
        if (std::uint32_t rc = open_service(name); rc != 0) return rc;
        std::uint32_t rc = reg_delete_key(Hive::LocalMachine, key_path(name));
        if (rc == kErrFileNotFound) return kErrServiceDoesNotExist;
        return rc;
    }

    // An existence check: the key is closed again and nothing stays open for the caller.
    std::uint32_t open_service(std::string_view name) override {
        if (!valid_name(name)) return kErrInvalidName;
        RegKey* key = nullptr;
        std::uint32_t rc = reg_open(Hive::LocalMachine, key_path(name), kKeyRead, &key);
        if (rc == kErrFileNotFound) return kErrServiceDoesNotExist;
        if (rc != 0) return rc;
        reg_close(key);
        return 0;
    }

    std::uint32_t query_config(std::string_view name, ServiceConfig* config) override {
        if (!valid_name(name)) return kErrInvalidName;
        RegKey* key = nullptr;
        std::uint32_t rc = reg_open(Hive::LocalMachine, key_path(name), kKeyRead, &key);
        if (rc == kErrFileNotFound) return kErrServiceDoesNotExist;
        if (rc != 0) return rc;
        ServiceConfig c;
        std::string text;
        // c_str() cuts the text at the NUL that set_string stored with it.
        if (get_string(key, "DisplayName", kRegSz, &text)) c.display_name = text.c_str();
        if (get_string(key, "ObjectName", kRegSz, &text)) c.account = text.c_str();
        if (get_string(key, "Arguments", kRegMultiSz, &text)) {
            std::size_t i = 0;
            // An empty entry ends the list, which is why create_service refuses empty arguments. A
            // last entry without its NUL is still taken, up to the end of the data.
            while (i < text.size() && text[i] != '\0') {
                std::size_t end = text.find('\0', i);
                if (end == std::string::npos) end = text.size();
                c.argv.push_back(text.substr(i, end - i));
                i = end + 1;
            }
        }
        c.type = get_dword(key, "Type", kServiceOwnProcess);
        c.start_type = get_dword(key, "Start", kServiceDemandStart);
        c.error_control = get_dword(key, "ErrorControl", kServiceErrorNormal);
        reg_close(key);
        if (config != nullptr) *config = c;
        return 0;
    }

    std::uint32_t query_status(std::string_view name, ServiceStatus* status) override {
        if (std::uint32_t rc = open_service(name); rc != 0) return rc;
        const std::string dir = service_state_dir(name);
        ServiceStatus s = current_status(dir);
        if (status != nullptr) *status = s;
        return 0;
    }

    std::uint32_t start_service(std::string_view name) override {
        ServiceConfig config;
        if (std::uint32_t rc = query_config(name, &config); rc != 0) return rc;
        // Without arguments there is no program to launch.
        if (config.argv.empty()) return kErrFileNotFound;
        const std::string dir = service_state_dir(name);
        if (dir.empty()) return kErrAccessDenied;
        // One starter at a time; the held start lock also tells others the service is starting.
        int start_fd = open_lock_file(dir + "/start.lock");
        if (start_fd < 0) return set_last_error_from_errno(errno);
        lock_file(start_fd, true);
        std::uint32_t rc = start_locked(name, dir, config);
        ::close(start_fd);
        return rc;
    }

    // status is filled even when the control is refused: first with the state read from record and
    // locks, then, if the service answers, with the one in its reply.
    std::uint32_t control_service(std::string_view name, std::uint32_t control, ServiceStatus* status) override {
        if (std::uint32_t rc = open_service(name); rc != 0) return rc;
        const std::string dir = service_state_dir(name);
        ServiceStatus now = current_status(dir);
        if (status != nullptr) *status = now;
        if (now.state == kServiceStopped) return kErrServiceNotActive;
        // Not stopped, yet nobody holds "running": the start lock is held and the dispatcher is
        // not up, so there is no socket to talk to.
        if (!lock_held(dir + "/running")) return kErrServiceCannotAcceptControl;
        int fd = connect_socket(dir + "/control", false);
        // A missing or refusing socket means the dispatcher ended after the lock was probed.
        if (fd < 0) return errno == ENOENT || errno == ECONNREFUSED ? kErrServiceNotActive : error_from_errno(errno);
        std::uint32_t code = control;
        ControlReply reply{};
        // Stands when the send fails or no reply comes within g_wait_ms.
        std::uint32_t rc = kErrServiceRequestTimeout;
        if (::send(fd, &code, sizeof code, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof code) &&
            wait_readable(fd, g_wait_ms.load())) {
            ssize_t got = ::recv(fd, &reply, sizeof reply, 0);
            if (got == static_cast<ssize_t>(sizeof reply)) {
                rc = reply.result;
                if (status != nullptr) *status = unpack(reply.status);
            } else {
                rc = kErrServiceNotActive;   // the service went away without answering
            }
        }
        ::close(fd);
        return rc;
    }

    std::uint32_t run_dispatcher(std::string_view name, ServiceMainFn main) override {
        // start_locked sets this variable for the program it launches. Without it the process was
        // started by hand or as another service, and the caller is told that there is no
        // dispatcher to run.
        const char* asked = std::getenv(kServiceStartEnv);
        if (asked == nullptr || !valid_name(name) || !iequal(asked, name) || main == nullptr) {
            return kErrServiceNoDispatcher;
        }
        ::unsetenv(kServiceStartEnv);   // the service's own children are not services
        const std::string dir = service_state_dir(name);
        // The wait matters on a restart: start_locked already launches a successor when the old
        // process has reported its stop but still holds this lock. The kernel frees the lock if
        // the process dies.
        int lock_fd = open_lock_file(dir + "/running");
        if (lock_fd < 0 || !lock_file(lock_fd, true)) {
            if (lock_fd >= 0) ::close(lock_fd);
            return kErrServiceNoDispatcher;
        }
        const std::string path = dir + "/control";
        sockaddr_un addr;
        int sock = -1;
        if (unix_address(path, &addr)) sock = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        ::unlink(path.c_str());
        // bind fails when the path exists, so a socket file left by an earlier run was unlinked
        // first, which is right only while holding the lock. The mode is narrowed before listen,
        // so nobody can connect earlier.
        if (sock < 0 || ::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::chmod(path.c_str(), 0600) != 0 || ::listen(sock, 16) != 0) {
            if (sock >= 0) ::close(sock);
            ::close(lock_fd);
            return kErrServiceNoDispatcher;
        }
        {
            // The record is written after listen because start_locked reports success as soon as
            // it sees this pid in it; controls sent from then on must find the socket ready. The
            // other fields are reset for a dispatcher that ran before in this process.
            std::lock_guard<std::mutex> g(mutex_);
            name_ = std::string(name);
            dir_ = dir;
            handler_ = nullptr;
            stopped_ = false;
            current_ = ServiceStatus{};
            current_.state = kServiceStartPending;
            write_record(dir_, current_, ::getpid());
        }
        // Installed before the service's main starts, so a SIGTERM during start-up is kept and not
        // fatal.
        TermSignal term;
        // Detached, since main may still be running when the dispatcher returns. The thread owns
        // its copy of the name, which argv[0] points into; argv[1] is the closing null.
        std::thread([main, n = std::string(name)]() mutable {
            char* argv[2] = {n.data(), nullptr};
            main(1, argv);
        }).detach();

        bool stop_asked = false;   // by SIGTERM, not yet handed to the handler
        for (;;) {
            {
                std::lock_guard<std::mutex> g(mutex_);
                if (stopped_) break;
            }
            // Stays true while the service is still starting, so the stop is offered again on the
            // next round.
            if (stop_asked) stop_asked = !hand_signalled_stop();
            // While a signalled stop waits for the service to accept it, look again shortly.
            pollfd p[2] = {{sock, POLLIN, 0}, {term.fd(), POLLIN, 0}};
            int n;
            do {
                n = ::poll(p, term.fd() >= 0 ? 2 : 1, stop_asked ? 50 : -1);
            } while (n < 0 && errno == EINTR);
            // After the 50 ms timeout there is nothing to read, just the stop to offer again.
            if (n <= 0) continue;
            // When the pipe was not polled, p[1].revents keeps its initial 0, so take is not
            // called without a pipe.
            if (p[1].revents != 0 && term.take()) stop_asked = true;
            if ((p[0].revents & POLLIN) == 0) continue;
            int fd;
            do {
                fd = ::accept4(sock, nullptr, nullptr, SOCK_CLOEXEC);
            } while (fd < 0 && errno == EINTR);
            if (fd < 0) continue;
            serve(fd);
            ::close(fd);
        }
        ::close(sock);
        ::unlink(path.c_str());
        ::close(lock_fd);
        // The lock was released last: a successor waiting for it binds a socket at the same path,
        // which a later unlink here would have removed.
        return 0;
    }

    std::uint32_t register_handler(std::string_view name, ServiceHandlerFn handler) override {
        std::lock_guard<std::mutex> g(mutex_);
        // name_ is empty until run_dispatcher has set it, so a handler cannot be registered before
        // that, nor for another service's name.
        if (name_.empty() || !iequal(name, name_)) return kErrServiceDoesNotExist;
        handler_ = handler;
        return 0;
    }

    std::uint32_t set_status(const ServiceStatus& status) override {
        std::string dir;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (name_.empty()) return kErrInvalidHandle;
            // Memory and record change under one lock, so the file follows the reports in their
            // order.
            current_ = status;
            if (!write_record(dir_, status, ::getpid())) return set_last_error_from_errno(errno);
            if (status.state != kServiceStopped) return 0;
            stopped_ = true;
            dir = dir_;
        }
        // Wakes the dispatcher so that it sees the service has stopped.
        int fd = connect_socket(dir + "/control", true);
        if (fd >= 0) {
            // serve discards code 0, so the wake-up does not reach the handler as a control.
            std::uint32_t wake = 0;
            ::send(fd, &wake, sizeof wake, MSG_NOSIGNAL | MSG_DONTWAIT);
            ::close(fd);
        }
        return 0;
    }

    std::string own_image_path() override {
        char buf[4096];
        // readlink writes no terminating NUL; the length it returns marks the end.
        ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return "";
        return std::string(buf, static_cast<std::size_t>(n));
    }

private:
    static std::string key_path(std::string_view name) { return std::string(kServicesKey) + std::string(name); }

    // The locks outrank the record, which survives a crash. With "running" held the record counts;
    // with just "start.lock" held the service is starting; with neither it has stopped, whatever
    // the record says. Exit codes are taken from a record that says stopped; one with another
    // state belongs to a process that died without reporting and gives kErrServiceProcessAborted.
    static ServiceStatus current_status(const std::string& dir) {
        Record r = read_record(dir);
        ServiceStatus s;
        if (lock_held(dir + "/running")) {
            if (r.present) {
                s = r.status;
            } else {
                // The dispatcher takes the lock before it writes its first record.
                s.state = kServiceStartPending;
            }
        } else if (lock_held(dir + "/start.lock")) {
            s.state = kServiceStartPending;
        } else {
            s.state = kServiceStopped;
            if (r.present && r.status.state == kServiceStopped) {
                s.win32_exit_code = r.status.win32_exit_code;
                s.specific_exit_code = r.status.specific_exit_code;
            } else if (r.present) {
                s.win32_exit_code = kErrServiceProcessAborted;   // it ended without saying so
            }
        }
        return s;
    }

    // Called with start.lock held, so no second starter writes the record or launches a process
    // meanwhile.
    std::uint32_t start_locked(std::string_view name, const std::string& dir, const ServiceConfig& config) {
        if (lock_held(dir + "/running")) {
            Record r = read_record(dir);
            // A held lock with a record that says stopped is an old process on its way out; the
            // new one will wait for the lock in run_dispatcher.
            if (!r.present || r.status.state != kServiceStopped) return kErrServiceAlreadyRunning;
        }
        ServiceStatus pending;
        pending.state = kServiceStartPending;
        // Replaces the last run's record, so that its exit state is not taken for the new one's.
        // Pid 0 matches no launched process.
        write_record(dir, pending, 0);
        int pid = 0;
        std::vector<std::string> env{std::string(kServiceStartEnv) + "=" + std::string(name)};
        if (launch_detached_argv(config.argv, env, &pid, true) != 0) {
            // Read before write_record, whose system calls could change errno.
            const std::uint32_t err = error_from_errno(errno);
            ServiceStatus stopped;
            write_record(dir, stopped, 0);
            return err;
        }
        const std::string started = proc_start_time(pid);
        write_file_atomic(dir + "/pid", std::to_string(pid) + " " + started + "\n");
        const TimeMs begin = clock_now();
        const std::int64_t limit = g_wait_ms.load();
        for (;;) {
            Record r = read_record(dir);
            // The record must come from this very process and the lock must be held. Success
            // therefore means that the dispatcher is up; the service itself may still report that
            // it is starting.
            if (r.present && r.pid == pid && lock_held(dir + "/running")) return 0;
            if (!proc_alive(pid, started)) {
                // A service that reported and then stopped on its own before this loop saw it run
                // did start: its last report (its exit code) stands.
                if (Record last = read_record(dir); last.present && last.pid == pid &&
                                                    last.status.state == kServiceStopped) {
                    return 0;
                }
                ServiceStatus stopped;
                stopped.win32_exit_code = kErrServiceProcessAborted;
                write_record(dir, stopped, 0);
                return kErrServiceProcessAborted;
            }
            const TimeMs now = clock_now();
            // The millisecond part may be negative, which the seconds make good: from 10 s 900 ms
            // to 12 s 100 ms is 2 * 1000 - 800 = 1200 ms.
            if ((now.sec - begin.sec) * 1000 + (now.ms - begin.ms) >= limit) {
                ::kill(pid, SIGKILL);
                ServiceStatus stopped;
                stopped.win32_exit_code = kErrServiceRequestTimeout;
                write_record(dir, stopped, 0);
                return kErrServiceRequestTimeout;
            }
            clock_sleep_ms(20);
        }
    }

    // One control connection: only the service's own account (or root) may send controls.
    void serve(int fd) {
        // The dispatcher serves one connection at a time, so a silent client must not hold it for
        // long.
        if (!wait_readable(fd, 2000)) return;
        std::uint32_t code = 0;
        // Code 0 is the wake-up from set_status and gets no reply.
        if (::recv(fd, &code, sizeof code, 0) != static_cast<ssize_t>(sizeof code) || code == 0) return;
        ucred cred{};
        socklen_t len = sizeof cred;
        ControlReply reply{};
        ServiceHandlerFn handler = nullptr;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // Filled before the checks, so a refused sender also learns the state. Held under
            // mutex_ so that the state, the accepted controls and the handler belong together.
            pack(current_, reply.status);
            // The kernel supplies the peer's user id, so the sender cannot make one up.
            if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
                (cred.uid != 0 && cred.uid != ::geteuid())) {
                reply.result = kErrAccessDenied;
            } else if (handler_ == nullptr || current_.state == kServiceStartPending ||
                       current_.state == kServiceStopPending || current_.state == kServiceStopped) {
                reply.result = kErrServiceCannotAcceptControl;
            } else if (!accepted(code, current_.controls_accepted)) {
                reply.result = kErrServiceInvalidControl;
            } else {
                reply.result = 0;
                handler = handler_;
            }
        }
        ::send(fd, &reply, sizeof reply, MSG_NOSIGNAL);
        // Called after the reply, so a slow handler does not keep the sender waiting and the
        // status sent is the one before the control took effect. Called without mutex_, because a
        // handler that reports through set_status would otherwise lock up.
        if (handler != nullptr) handler(code);
    }

    // Hands a stop that came as SIGTERM to the handler as the stop control would reach it; one
    // that comes while the service starts waits until it runs. true when it is done with (handed;
    // the service stops already, or takes no stop, as it would refuse the control).
    bool hand_signalled_stop() {
        ServiceHandlerFn handler = nullptr;
        {
            std::lock_guard<std::mutex> g(mutex_);
            if (current_.state == kServiceStopPending || current_.state == kServiceStopped) return true;
            if (handler_ == nullptr || current_.state == kServiceStartPending) return false;
            if (!accepted(kServiceControlStop, current_.controls_accepted)) return true;
            handler = handler_;
        }
        // mutex_ is free by now, for the same reason as in serve.
        handler(kServiceControlStop);
        return true;
    }

    // Tells whether the service's last report allows this control. Interrogate needs no bit; codes
    // outside the named ones and 128 to 255 are refused.
    static bool accepted(std::uint32_t code, std::uint32_t mask) {
        switch (code) {
            case kServiceControlStop:
                return (mask & kServiceAcceptStop) != 0;
            case kServiceControlPause:
            case kServiceControlContinue:
                return (mask & kServiceAcceptPauseContinue) != 0;
            case kServiceControlShutdown:
                return (mask & kServiceAcceptShutdown) != 0;
            case kServiceControlInterrogate:
                return true;
            default:
                return code >= 128 && code <= 255;   // the service's own codes
        }
    }

    // Guards the fields below, which the dispatcher, the service's main thread and the handler
    // share.
    std::mutex mutex_;
    std::string name_;
    std::string dir_;
    ServiceHandlerFn handler_ = nullptr;
    ServiceStatus current_;
    bool stopped_ = false;
};

LinuxServiceControl& linux_control() {
    // Not destroyed at exit, because the detached main thread may still report its status while
    // the process shuts down.
    static LinuxServiceControl* instance = new LinuxServiceControl();   // lives to the end
    return *instance;
}

std::atomic<ServiceControl*> g_control{nullptr};

}  // namespace

// An installed control wins. Otherwise the choice falls anew on each call, by whether systemd
// runs.
ServiceControl& service_control() {
    ServiceControl* c = g_control.load(std::memory_order_acquire);
    if (c != nullptr) return *c;
    return systemd_runs() ? systemd_service_control() : linux_control();
}

// Gives this implementation even where systemd runs or another control is installed.
ServiceControl& linux_service_control() { return linux_control(); }

void set_service_control(ServiceControl* control) { g_control.store(control, std::memory_order_release); }

// Creates the directory if needed, so even a status query leaves one behind. The name is lowered
// first, so spellings that differ in case share one state. Mode 0700 keeps other accounts away
// from locks, record and socket. Empty when no directory can be made.
std::string service_state_dir(std::string_view name) {
    std::string base = state_dir("services");
    if (base.empty()) return base;
    ::chmod(base.c_str(), 0700);
    std::string dir = base + "/" + escape_file_name(lower(name), "", 32);
    if (!make_dirs(dir)) return "";
    ::chmod(dir.c_str(), 0700);
    return dir;
}

void service_process_exit(int code) {
    // _exit skips exit handlers and static destructors, which detached threads could still collide
    // with, but it also skips the flushing of streams; hence this line.
    std::fflush(nullptr);
    ::_exit(code);
}

// Zero or less brings back the default of 30 seconds.
void set_service_wait_ms_for_tests(std::int64_t ms) { g_wait_ms.store(ms > 0 ? ms : 30000); }

// ---- The fake -------------------------------------------------------------------------------------

std::uint32_t FakeServiceControl::open_manager(std::string_view node) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back("open_manager " + std::string(node));
    // Narrower than the Linux control: "." and "localhost" fail here too.
    return node.empty() ? 0u : static_cast<std::uint32_t>(kErrBadNetPath);
}

std::uint32_t FakeServiceControl::create_service(std::string_view name, const ServiceConfig& config) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back("create " + std::string(name));
    if (!valid_name(name)) return kErrInvalidName;
    if (services_.count(lower(name)) != 0) return kErrServiceExists;
    // The map is keyed by the lowered name, so lookups ignore case.
    services_[lower(name)] = Entry{config, ServiceStatus{}};
    return 0;
}

std::uint32_t FakeServiceControl::delete_service(std::string_view name) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back("delete " + std::string(name));
    return services_.erase(lower(name)) != 0 ? 0u : static_cast<std::uint32_t>(kErrServiceDoesNotExist);
}

std::uint32_t FakeServiceControl::open_service(std::string_view name) {
    std::lock_guard<std::mutex> g(mutex_);
    return services_.count(lower(name)) != 0 ? 0u : static_cast<std::uint32_t>(kErrServiceDoesNotExist);
}

std::uint32_t FakeServiceControl::start_service(std::string_view name) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back("start " + std::string(name));
    auto it = services_.find(lower(name));
    if (it == services_.end()) return kErrServiceDoesNotExist;
    // A result set by the test wins over the state check, but not over an unknown name.
    if (start_result != 0) return start_result;
    if (it->second.status.state != kServiceStopped) return kErrServiceAlreadyRunning;
    // Running at once: no process is launched and no pending state is shown.
    it->second.status.state = kServiceRunning;
    it->second.status.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
    return 0;
}

std::uint32_t FakeServiceControl::control_service(std::string_view name, std::uint32_t control, ServiceStatus* status) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back("control " + std::string(name) + " " + std::to_string(control));
    auto it = services_.find(lower(name));
    if (it == services_.end()) return kErrServiceDoesNotExist;
    ServiceStatus& s = it->second.status;
    if (s.state == kServiceStopped) return kErrServiceNotActive;
    // Stop takes effect immediately; other codes are logged and answered with the unchanged
    // status. A service that is already stopped returns above without filling status.
    if (control == kServiceControlStop) {
        s.state = kServiceStopped;
        s.controls_accepted = 0;
    }
    if (status != nullptr) *status = s;
    return 0;
}

std::uint32_t FakeServiceControl::query_status(std::string_view name, ServiceStatus* status) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = services_.find(lower(name));
    if (it == services_.end()) return kErrServiceDoesNotExist;
    if (status != nullptr) *status = it->second.status;
    return 0;
}

std::uint32_t FakeServiceControl::query_config(std::string_view name, ServiceConfig* config) {
    std::lock_guard<std::mutex> g(mutex_);
    auto it = services_.find(lower(name));
    if (it == services_.end()) return kErrServiceDoesNotExist;
    if (config != nullptr) *config = it->second.config;
    return 0;
}

std::uint32_t FakeServiceControl::run_dispatcher(std::string_view name, ServiceMainFn main) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        log_.push_back("dispatch " + std::string(name));
        // With a result set by the test, main is not started at all.
        if (dispatcher_result != 0) return dispatcher_result;
        dispatched_ = std::string(name);
        stopped_ = false;
    }
    std::thread([main, n = std::string(name)]() mutable {
        char* argv[2] = {n.data(), nullptr};
        main(1, argv);
    }).detach();
    for (;;) {
        std::uint32_t code;
        ServiceHandlerFn handler;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            // As the manager does, no control is delivered before the service has reported a
            // state that accepts controls.
            cv_.wait(lock, [this] {
                return stopped_ || (!controls_.empty() && !reports_.empty() &&
                                    reports_.back().state != kServiceStartPending);
            });
            // A stop wins over controls still in the queue, which are then not delivered.
            if (stopped_) return 0;
            code = controls_.front();
            controls_.pop_front();
            // Fetched for each control, so a handler registered after the control was queued is
            // still used. It is called after the lock is released, so it can report through
            // set_status.
            handler = handler_;
        }
        if (handler != nullptr) handler(code);
    }
}

std::uint32_t FakeServiceControl::register_handler(std::string_view name, ServiceHandlerFn handler) {
    std::lock_guard<std::mutex> g(mutex_);
    log_.push_back("register " + std::string(name));
    if (register_result != 0) return register_result;
    // Succeeds only for the name last given to run_dispatcher.
    if (!iequal(name, dispatched_)) return kErrServiceDoesNotExist;
    handler_ = handler;
    return 0;
}

std::uint32_t FakeServiceControl::set_status(const ServiceStatus& status) {
    // One report at a time, its on_report included, so reports reach on_report in their order.
    std::lock_guard<std::mutex> one(report_mutex_);
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (status_result != 0) return status_result;
        reports_.push_back(status);
    }
    // The new report may be the one that lets a queued control through.
    cv_.notify_all();
    // Runs without mutex_, so the callback may call reports or inject_control. It must not call
    // set_status, which would wait for report_mutex_ held right here.
    if (on_report) on_report(status);
    if (status.state == kServiceStopped) {
        std::lock_guard<std::mutex> g(mutex_);
        // Set after on_report, so run_dispatcher does not return before the test has seen the
        // final report.
        stopped_ = true;
        cv_.notify_all();
    }
    return 0;
}

// Only queues the code; run_dispatcher delivers in the order of arrival, once the service has
// reported a state other than start pending.
void FakeServiceControl::inject_control(std::uint32_t control) {
    std::lock_guard<std::mutex> g(mutex_);
    controls_.push_back(control);
    cv_.notify_all();
}

// Returns a copy, so the caller can walk through it while further reports arrive.
std::vector<ServiceStatus> FakeServiceControl::reports() const {
    std::lock_guard<std::mutex> g(mutex_);
    return reports_;
}

std::vector<std::string> FakeServiceControl::log() const {
    std::lock_guard<std::mutex> g(mutex_);
    return log_;
}

}  // namespace plat
