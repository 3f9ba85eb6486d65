// The service control manager on systemd: unit names and texts, systemctl runs, and the
// ServiceControl that installs, starts, stops and asks about services through them, keeping the
// stand-in's records and dispatcher (plat_service.cpp) underneath.
#include "runtime/platform/plat_systemd.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <initializer_list>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_job.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

namespace plat {

namespace {

constexpr const char* kDefaultProbe = "/run/systemd/system";
constexpr const char* kDefaultUnitDir = "/etc/systemd/system";
constexpr std::size_t kUnitNameMax = 255;

// Stops take the agent's stop sequence (each daemon a few seconds, the Java process ten, an
// extractor loop up to twenty): systemd waits this long before it kills the service process.
constexpr const char* kTimeoutStopSec = "90";
// A crashed service comes back after this pause; one that ended with an exit code (a refused
// start, its reason in the traces) stays down.
constexpr const char* kRestartSec = "10";

std::string setting(const char* env, const char* fallback) {
    const char* v = std::getenv(env);
    return v != nullptr && *v != '\0' ? v : fallback;
}

thread_local std::string t_fault;

// ---- Values in a unit file ----------------------------------------------------------------------

// Well-formed UTF-8, as systemd wants its texts: no overlong forms, surrogates or code points
// past U+10FFFF.
bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        std::size_t n;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            if (c == 0xE0) low = 0xA0;
            if (c == 0xED) high = 0x9F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            if (c == 0xF0) low = 0x90;
            if (c == 0xF4) high = 0x8F;
        } else {
            return false;
        }
        if (i + n >= s.size()) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            const unsigned char next = static_cast<unsigned char>(s[i + k]);
            if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xBF)) return false;
        }
        i += n + 1;
    }
    return true;
}

bool has_control(std::string_view s) {
    for (char ch : s) {
        const unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) return true;
    }
    return false;
}

// A value written with C escapes for the quote, the backslash and every byte outside printable
// ASCII: one line, whatever it holds. The form of a value in a fault text, and inside the quotes
// of a unit's word.
std::string c_escaped(std::string_view v) {
    std::string out;
    for (char ch : v) {
        const unsigned char c = static_cast<unsigned char>(ch);
        switch (ch) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c >= 0x7F) {
                    char hex[5];
                    std::snprintf(hex, sizeof hex, "\\x%02x", c);
                    out += hex;
                } else {
                    out.push_back(ch);
                }
        }
    }
    return out;
}

// '%' starts a specifier wherever systemd expands them, and in a command line '$' a variable:
// both are doubled to stand for themselves.
std::string literal(std::string_view v, bool command) {
    std::string out;
    for (char ch : v) {
        if (ch == '%' || (command && ch == '$')) out.push_back(ch);
        out.push_back(ch);
    }
    return out;
}

// One word of a command line or of Environment=, unquoted by systemd to exactly the value.
std::string word(std::string_view v, bool command) { return "\"" + literal(c_escaped(v), command) + "\""; }

std::string shown(std::string_view v) { return "'" + c_escaped(v) + "'"; }

// A value that stands unquoted to the end of its line (WorkingDirectory=, Description=): it may
// not break the line, merge it with the next (a trailing backslash) or lose its edges (systemd
// strips blanks).
std::string raw_fault(std::string_view v) {
    if (has_control(v)) return "holds a control character (a line break, a tab)";
    if (!valid_utf8(v)) return "is not UTF-8 text";
    if (!v.empty() && v.back() == '\\') return "ends with a backslash";
    if (!v.empty() && (v.front() == ' ' || v.back() == ' ')) return "begins or ends with a blank";
    return "";
}

std::string working_dir_fault(std::string_view dir) {
    if (dir.empty() || dir.front() != '/') return "is not an absolute path";
    if (std::string f = raw_fault(dir); !f.empty()) return f;
    if (dir.find('\\') != std::string_view::npos) return "holds a backslash";
    std::size_t i = 0;
    while (i < dir.size()) {
        std::size_t end = dir.find('/', i);
        if (end == std::string_view::npos) end = dir.size();
        if (dir.substr(i, end - i) == "..") return "holds a \"..\" component";
        i = end + 1;
    }
    return "";
}

// systemd refuses these in the program's path, and takes "$$" there as it stands.
std::string program_fault(std::string_view program) {
    if (program.empty() || program.front() != '/') return "is not an absolute path";
    if (has_control(program)) return "holds a control character (a line break, a tab)";
    for (char c : {'\\', '"', '\'', '$'}) {
        if (program.find(c) != std::string_view::npos) return std::string("holds the character ") + c;
    }
    return "";
}

std::string environment_fault(std::string_view entry) {
    const std::size_t eq = entry.find('=');
    if (eq == 0 || eq == std::string_view::npos) return "is not NAME=value";
    for (std::size_t i = 0; i < eq; ++i) {
        const char c = entry[i];
        const bool ok = c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return "has a name that is no variable name";
    }
    if (!valid_utf8(entry.substr(eq + 1))) return "is not UTF-8 text";
    return "";
}

// ---- systemctl ----------------------------------------------------------------------------------

struct Answer {
    bool ok = false;   // ran and ended with 0
    std::string out;
};

// The program: QRN_SYSTEMCTL, else the first "systemctl" of PATH's absolute directories (never
// the current directory: the installer runs as root in the agent directory).
std::string systemctl_program() {
    if (const char* v = std::getenv(kSystemctlEnv); v != nullptr && *v != '\0') return v;
    const char* env = std::getenv("PATH");
    std::stringstream dirs(env != nullptr ? env : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (dir.empty() || dir.front() != '/') continue;
        const std::string candidate = dir + "/systemctl";
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    return "";
}

std::string read_and_remove(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    ::unlink(path.c_str());
    return text.str();
}

// Runs systemctl with the arguments and waits for it. A failure leaves the thread's fault:
// the command and what systemctl said (its first line), or why it did not run.
Answer systemctl(std::initializer_list<std::string> args) {
    Answer a;
    std::string command = "systemctl";
    for (const std::string& arg : args) command += " " + arg;
    const std::string program = systemctl_program();
    if (program.empty()) {
        t_fault = command + ": systemctl is not on PATH";
        return a;
    }
    const std::string base = state_dir("services") + "/systemctl." + std::to_string(::getpid()) + "." +
                             std::to_string(thread_id());
    JobSpec spec;
    spec.argv.push_back(program);
    spec.argv.insert(spec.argv.end(), args.begin(), args.end());
    spec.stdout_path = base + ".out";
    spec.stderr_path = base + ".err";
    Job job;
    int code = -1;
    if (job_start(spec, &job) != 0 || job_resume(&job) != 0) {
        t_fault = command + ": " + program + " cannot be run: " + std::strerror(errno);
        job_release(&job);
    } else if (job_wait(&job, -1, &code) != 1) {
        t_fault = command + ": its end could not be waited for";
        job_release(&job);
    }
    a.out = read_and_remove(spec.stdout_path);
    std::string err = read_and_remove(spec.stderr_path);
    if (code == 0) {
        a.ok = true;
    } else if (code > 0) {
        err = err.substr(0, err.find('\n'));
        t_fault = command + " failed (exit " + std::to_string(code) + ")" + (err.empty() ? "" : ": " + err);
    }
    return a;
}

std::map<std::string, std::string> properties(const std::string& text) {
    std::map<std::string, std::string> out;
    std::stringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos) out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return out;
}

// ---- The service's messages to systemd ------------------------------------------------------------

// One datagram to the socket systemd named in NOTIFY_SOCKET (a path, or '@' for the abstract
// name space); nothing when it cannot be sent: systemd then goes by the process alone.
void notify(const std::string& socket_name, const char* text) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socket_name.size() < 2 || socket_name.size() >= sizeof addr.sun_path ||
        (socket_name[0] != '/' && socket_name[0] != '@')) {
        return;
    }
    std::memcpy(addr.sun_path, socket_name.data(), socket_name.size());
    socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socket_name.size());
    if (socket_name[0] == '@') {
        addr.sun_path[0] = '\0';
    } else {
        ++len;
    }
    const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return;
    ::sendto(fd, text, std::strlen(text), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&addr), len);
    ::close(fd);
}

// ---- Unit files -----------------------------------------------------------------------------------

bool file_exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Writes the unit beside its place and links it there, so that systemd never reads half a unit
// and an existing one is never replaced.
std::uint32_t write_unit(const std::string& dir, const std::string& name, const std::string& text) {
    const std::string path = dir + "/" + name;
    const std::string tmp = dir + "/." + name + "." + std::to_string(::getpid()) + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        const int err = errno;
        t_fault = "the unit " + path + " cannot be written: " + std::strerror(err);
        return error_from_errno(err);
    }
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
              ::fchmod(fd, 0644) == 0 && ::fchown(fd, 0, 0) == 0 && ::fsync(fd) == 0;
    int err = errno;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::link(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    ::unlink(tmp.c_str());
    if (!ok) {
        t_fault = "the unit " + path + " cannot be written: " + std::strerror(err);
        return err == EEXIST ? static_cast<std::uint32_t>(kErrServiceExists) : error_from_errno(err);
    }
    return 0;
}

// ---- The mapping ------------------------------------------------------------------------------------

class SystemdServiceControl : public ServiceControl {
public:
    std::uint32_t open_manager(std::string_view node) override { return records().open_manager(node); }

    std::uint32_t create_service(std::string_view name, const ServiceConfig& config) override {
        t_fault.clear();
        const std::string dir = systemd_unit_dir();
        if (::geteuid() != 0) {
            t_fault = "installing a service takes root: its unit goes to " + dir;
            return kErrAccessDenied;
        }
        const std::string unit = systemd_unit_name(name);
        if (unit.empty()) {
            t_fault = name.empty() ? "the service has no name"
                                   : "the service name " + shown(name) + " is too long for a unit name";
            return kErrInvalidName;
        }
        const std::string text = systemd_unit_text(name, config, &t_fault);
        if (text.empty()) return kErrInvalidParameter;
        if (file_exists(dir + "/" + unit)) {
            t_fault = "the unit " + dir + "/" + unit + " exists already";
            return kErrServiceExists;
        }
        if (std::uint32_t rc = records().create_service(name, config); rc != 0) return rc;
        std::uint32_t rc = write_unit(dir, unit, text);
        if (rc == 0 && (!systemctl({"daemon-reload"}).ok || !systemctl({"enable", unit}).ok)) {
            // Undone whole: neither a unit systemd half knows nor a record without it stays.
            ::unlink((dir + "/" + unit).c_str());
            const std::string why = t_fault;
            systemctl({"daemon-reload"});
            t_fault = why;
            rc = kErrGenFailure;
        }
        if (rc != 0) records().delete_service(name);
        return rc;
    }

    std::uint32_t delete_service(std::string_view name) override {
        t_fault.clear();
        const std::string unit = systemd_unit_name(name);
        if (!has_unit(unit)) return records().delete_service(name);
        if (::geteuid() != 0) {
            t_fault = "removing a service takes root: its unit is in " + systemd_unit_dir();
            return kErrAccessDenied;
        }
        if (!systemctl({"disable", unit}).ok) return kErrGenFailure;
        // systemctl refuses to stop a unit systemd has not loaded; then it runs no process.
        ServiceStatus now;
        if (!systemctl({"stop", unit}).ok && (unit_status(unit, &now) != 0 || now.state != kServiceStopped)) {
            return kErrGenFailure;
        }
        const std::string path = systemd_unit_dir() + "/" + unit;
        if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
            const int err = errno;
            t_fault = "the unit " + path + " cannot be deleted: " + std::strerror(err);
            return error_from_errno(err);
        }
        systemctl({"daemon-reload"});
        records().delete_service(name);   // a unit installed without its record has none
        t_fault.clear();
        return 0;
    }

    std::uint32_t open_service(std::string_view name) override {
        return has_unit(systemd_unit_name(name)) ? 0u : records().open_service(name);
    }

    std::uint32_t start_service(std::string_view name) override {
        t_fault.clear();
        const std::string unit = systemd_unit_name(name);
        if (!has_unit(unit)) return records().start_service(name);
        ServiceStatus now;
        if (std::uint32_t rc = unit_status(unit, &now); rc != 0) return rc;
        if (now.state == kServiceRunning || now.state == kServiceStartPending) return kErrServiceAlreadyRunning;
        // Returns once the service has reported RUNNING, or has ended while starting; a start
        // while the service still stops waits behind the stop.
        return systemctl({"start", unit}).ok ? 0u : static_cast<std::uint32_t>(kErrServiceProcessAborted);
    }

    std::uint32_t control_service(std::string_view name, std::uint32_t control, ServiceStatus* status) override {
        t_fault.clear();
        const std::string unit = systemd_unit_name(name);
        if (!has_unit(unit)) return records().control_service(name, control, status);
        if (control != kServiceControlStop && control != kServiceControlShutdown) {
            // The service runs the stand-in's dispatcher: its other controls reach it there.
            return records().control_service(name, control, status);
        }
        ServiceStatus now;
        if (std::uint32_t rc = unit_status(unit, &now); rc != 0) return rc;
        if (status != nullptr) *status = now;
        if (now.state == kServiceStopped) return kErrServiceNotActive;
        if (now.state != kServiceRunning) return kErrServiceCannotAcceptControl;
        // Not waited for, as a stop control is not: systemd's SIGTERM reaches the service's
        // stop handler, and the caller follows the status.
        if (!systemctl({"stop", "--no-block", unit}).ok) return kErrGenFailure;
        if (status != nullptr) {
            *status = ServiceStatus{};
            status->state = kServiceStopPending;
        }
        return 0;
    }

    std::uint32_t query_status(std::string_view name, ServiceStatus* status) override {
        t_fault.clear();
        const std::string unit = systemd_unit_name(name);
        if (!has_unit(unit)) return records().query_status(name, status);
        ServiceStatus now;
        std::uint32_t rc = unit_status(unit, &now);
        if (rc == 0 && status != nullptr) *status = now;
        return rc;
    }

    std::uint32_t query_config(std::string_view name, ServiceConfig* config) override {
        return records().query_config(name, config);
    }

    std::uint32_t run_dispatcher(std::string_view name, ServiceMainFn main) override {
        // Only the service process speaks to systemd: its children do not inherit the socket.
        if (const char* socket_name = std::getenv("NOTIFY_SOCKET")) {
            std::lock_guard<std::mutex> g(mutex_);
            notify_socket_ = socket_name;
            ::unsetenv("NOTIFY_SOCKET");
        }
        return records().run_dispatcher(name, main);
    }

    std::uint32_t register_handler(std::string_view name, ServiceHandlerFn handler) override {
        return records().register_handler(name, handler);
    }

    std::uint32_t set_status(const ServiceStatus& status) override {
        std::uint32_t rc = records().set_status(status);
        std::string socket_name;
        {
            std::lock_guard<std::mutex> g(mutex_);
            socket_name = notify_socket_;
        }
        if (rc == 0 && !socket_name.empty()) {
            if (status.state == kServiceRunning) notify(socket_name, "READY=1\nSTATUS=running");
            if (status.state == kServiceStopPending) notify(socket_name, "STOPPING=1\nSTATUS=stopping");
        }
        return rc;
    }

    std::string own_image_path() override { return records().own_image_path(); }

    bool starts_services() override { return true; }

    std::string last_fault() override { return t_fault; }

private:
    static ServiceControl& records() { return linux_service_control(); }

    static bool has_unit(const std::string& unit) {
        return !unit.empty() && file_exists(systemd_unit_dir() + "/" + unit);
    }

    // The unit's state as a service status: activating is START_PENDING (also while systemd
    // waits to restart it), deactivating STOP_PENDING, a failed unit stopped with 1067.
    static std::uint32_t unit_status(const std::string& unit, ServiceStatus* status) {
        Answer a = systemctl({"show", "--property=LoadState,ActiveState,SubState", unit});
        if (!a.ok) return kErrGenFailure;
        std::map<std::string, std::string> p = properties(a.out);
        ServiceStatus s;
        const std::string& active = p["ActiveState"];
        if (active == "active" || active == "reloading") {
            s.state = kServiceRunning;
            s.controls_accepted = kServiceAcceptStop | kServiceAcceptShutdown;
        } else if (active == "activating") {
            s.state = kServiceStartPending;
        } else if (active == "deactivating") {
            s.state = kServiceStopPending;
        } else if (active == "failed") {
            s.win32_exit_code = kErrServiceProcessAborted;
        }
        *status = s;
        return 0;
    }

    std::mutex mutex_;
    std::string notify_socket_;
};

}  // namespace

bool systemd_runs() {
    struct stat st {};
    return ::stat(setting(kSystemdProbeEnv, kDefaultProbe).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string systemd_unit_dir() { return setting(kSystemdUnitDirEnv, kDefaultUnitDir); }

std::string systemd_unit_name(std::string_view service) {
    std::string out;
    for (std::size_t i = 0; i < service.size(); ++i) {
        const char c = service[i];
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                          c == '-' || c == ':' || (c == '.' && i > 0);
        if (keep) {
            out.push_back(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", static_cast<unsigned char>(c));
            out += hex;
        }
    }
    if (out.empty()) return "";
    out += ".service";
    return out.size() > kUnitNameMax ? "" : out;
}

std::string systemd_unit_text(std::string_view service, const ServiceConfig& config, std::string* fault) {
    auto refuse = [fault](const std::string& why) {
        if (fault != nullptr) *fault = why;
        return std::string();
    };
    if (config.argv.empty()) return refuse("the service has no program");
    const std::string& program = config.argv[0];
    if (std::string f = program_fault(program); !f.empty()) return refuse("the program " + shown(program) + " " + f);
    if (std::string f = working_dir_fault(config.working_dir); !f.empty()) {
        return refuse("the agent directory " + shown(config.working_dir) + " " + f);
    }
    const std::string description = config.display_name.empty() ? std::string(service) : config.display_name;
    if (std::string f = raw_fault(description); !f.empty()) {
        return refuse("the display name " + shown(description) + " " + f);
    }
    std::vector<std::string> environment{std::string(kServiceStartEnv) + "=" + std::string(service)};
    bool has_root = false;
    for (const std::string& e : config.environment) {
        if (std::string f = environment_fault(e); !f.empty()) {
            return refuse("the environment entry " + shown(e) + " " + f);
        }
        if (e.compare(0, std::strlen(kStateRootEnv) + 1, std::string(kStateRootEnv) + "=") == 0) has_root = true;
        if (e.compare(0, std::strlen(kServiceStartEnv) + 1, std::string(kServiceStartEnv) + "=") != 0) {
            environment.push_back(e);
        }
    }
    // The service finds the records, keys and tables its installer wrote: no HOME is set for it.
    if (!has_root) environment.push_back(std::string(kStateRootEnv) + "=" + state_root());

    std::string exec;
    for (const std::string& a : config.argv) exec += (exec.empty() ? "" : " ") + word(a, true);
    std::string env;
    for (const std::string& e : environment) env += (env.empty() ? "" : " ") + word(e, false);

    std::string text;
    text += "# The agent's service " + c_escaped(service) + ", written when it was installed; removed with it.\n";
    text += "[Unit]\n";
    text += "Description=" + literal(description, false) + "\n";
    text += "After=network.target\n";
    text += "\n[Service]\n";
    // The service says when it runs (it reports RUNNING): a start waits for that.
    text += "Type=notify\n";
    text += "NotifyAccess=main\n";
    text += "ExecStart=" + exec + "\n";
    text += "WorkingDirectory=" + literal(config.working_dir, false) + "\n";
    text += "Environment=" + env + "\n";
    // SIGTERM goes to the service process alone: its stop handler stops the agent's daemons in
    // their order and starts the control modules' stop program, which must outlive it.
    text += "KillMode=process\n";
    text += std::string("TimeoutStopSec=") + kTimeoutStopSec + "\n";
    text += "Restart=on-abnormal\n";
    text += std::string("RestartSec=") + kRestartSec + "\n";
    text += "\n[Install]\n";
    text += "WantedBy=multi-user.target\n";
    return text;
}

ServiceControl& systemd_service_control() {
    static SystemdServiceControl* instance = new SystemdServiceControl();   // lives to the end
    return *instance;
}

}  // namespace plat
