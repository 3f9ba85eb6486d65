/*
 * Turns a command line or a ready argument vector into a running process that the caller never has
 * to reap, and also answers free-space queries and hands out a print device. Both launch functions
 * settle path, arguments and environment first, then meet in spawn_detached, which forks twice and
 * learns the outcome over a pipe that closes at exec. A launch therefore returns only once the
 * program has replaced the child or has failed to. The disk and print parts share nothing with
 * launching; each keeps a process-wide test override that is consulted first.
 */
#include "runtime/platform/plat_launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_exec.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_which.h"

namespace plat {

// ---- Splitting --------------------------------------------------------------------------------

namespace {

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::vector<std::string> split_command_line(std::string_view line) {
    std::vector<std::string> out;
    std::size_t i = 0;
    const std::size_t n = line.size();
    while (i < n && blank(line[i])) ++i;
    // A blank line gives an empty vector, which launch_detached turns into EINVAL; a line starting
    // with "" gives an empty program name and ends the same way.
    if (i == n) return out;

    // The program: quotes group, backslashes are plain characters.
    std::string program;
    bool quoted = false;
    for (; i < n; ++i) {
        char c = line[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (blank(c) && !quoted) {
            break;
        } else {
            program.push_back(c);
        }
    }
    out.push_back(std::move(program));

    // Each round reads one argument. Trailing blanks add nothing, while a bare "" still adds an
    // empty argument, because the push happens even if no character was collected.
    for (;;) {
        while (i < n && blank(line[i])) ++i;
        if (i == n) break;
        std::string arg;
        quoted = false;
        // An unclosed quote keeps blanks inside the argument up to the end of the line.
        while (i < n && (quoted || !blank(line[i]))) {
            if (line[i] == '\\') {
                // Backslashes can only be judged once the whole run is counted and the character
                // after it is known.
                std::size_t run = 0;
                while (i < n && line[i] == '\\') {
                    ++run;
                    ++i;
                }
                if (i < n && line[i] == '"') {
                    // Three backslashes and a quote give one backslash and a literal quote; two
                    // and a quote give one backslash, and the quote then toggles the group.
                    arg.append(run / 2, '\\');
                    if (run % 2 == 1) {
                        arg.push_back('"');
                        ++i;
                    }
                    // An even run leaves the quote to the next step, which opens or closes.
                } else {
                    arg.append(run, '\\');
                }
            } else if (line[i] == '"') {
                // A doubled quote counts as text only inside a group and leaves the group open:
                // "a""b" becomes a"b.
                if (quoted && i + 1 < n && line[i + 1] == '"') {
                    arg.push_back('"');
                    i += 2;
                } else {
                    quoted = !quoted;
                    ++i;
                }
            } else {
                arg.push_back(line[i++]);
            }
        }
        out.push_back(std::move(arg));
    }
    return out;
}

// ---- Launching ----------------------------------------------------------------------------------

namespace {

// One message on the launch pipe. Two processes write there in no fixed order, so the tag, not the
// position, tells what the value means. The record is far smaller than PIPE_BUF, so the two writes
// cannot interleave.
struct Report {
    char tag;   // 'P' the started process's id, 'E' its exec error
    int value;
};

void write_report(int fd, char tag, int value) {
    Report r{tag, value};
    while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
    }
}

// Folds only ASCII capitals of s, so tail has to be given in lower case: "RUN.CMD" matches ".cmd".
bool ends_with_ci(const std::string& s, const char* tail) {
    std::size_t t = std::strlen(tail);
    if (s.size() < t) return false;
    for (std::size_t k = 0; k < t; ++k) {
        char a = s[s.size() - t + k];
        if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
        if (a != tail[k]) return false;
    }
    return true;
}

// Marks every descriptor from 3 up close-on-exec (async-signal-safe).
void cloexec_from_3() {
#ifdef SYS_close_range
    // Falls through to the loop when the running kernel refuses the call.
    if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) == 0) return;
#endif
    // sysconf gives -1 when there is no fixed limit; the cap keeps the loop bounded. Numbers that
    // are not open just make fcntl fail, which does no harm.
    long top = ::sysconf(_SC_OPEN_MAX);
    if (top < 0 || top > 65536) top = 65536;
    for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
}

// The started process, between fork and exec: only async-signal-safe calls. With a plan, the
// judged program is started through its descriptor and path and argv are not used.
[[noreturn]] void become(const char* path, char* const* argv, char* const* envp, bool new_session,
                         const ExecPlan* plan, int report_fd) {
    if (new_session) ::setsid();   // no terminal's hang-up reaches it
    // The signal mask survives fork and exec, so signals blocked in the launching thread would
    // otherwise stay blocked in the new program.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd < 0) {
        write_report(report_fd, 'E', errno);
        ::_exit(127);
    }
    // If the caller had one of 0-2 closed, open may have returned that very number; it is then
    // already in place and must not be closed below.
    for (int fd = 0; fd < 3; ++fd) {
        if (null_fd != fd) ::dup2(null_fd, fd);
    }
    if (null_fd > 2) ::close(null_fd);
    cloexec_from_3();   // the report pipe is among them and closes at exec
    if (plan != nullptr) {
        plan->exec(envp);
    } else if (envp != nullptr) {
        ::execve(path, argv, envp);
    } else {
        ::execv(path, argv);
    }
    // Reached only when the exec came back, so errno still holds its reason.
    write_report(report_fd, 'E', errno);
    ::_exit(127);
}

}  // namespace

namespace {

// Forks twice so that nobody has to reap the started process; the middle process reports the
// grandchild's id, the grandchild its exec error.
int spawn_detached(const std::string& path, std::vector<std::string>& argv_text, char* const* envp, bool new_session,
                   const ExecPlan* plan, int* pid) {
    // The pointers lead into argv_text, which must stay unchanged until the fork. Building the
    // array here keeps allocation out of the child, where another thread's heap lock could be held
    // for ever.
    std::vector<char*> argv;
    argv.reserve(argv_text.size() + 1);
    for (std::string& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    int fds[2];
    // Close-on-exec is what signals success: a working exec closes the grandchild's write end
    // without a word.
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    pid_t middle = ::fork();
    if (middle < 0) {
        // close may overwrite errno, so fork's reason is kept aside.
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        errno = err;
        return -1;
    }
    if (middle == 0) {
        ::close(fds[0]);
        // Once the middle process exits, the grandchild is orphaned and reaped by init or a
        // subreaper, not by the caller.
        pid_t child = ::fork();
        if (child == 0) become(path.c_str(), argv.data(), envp, new_session, plan, fds[1]);
        if (child < 0) {
            write_report(fds[1], 'E', errno);
            ::_exit(1);
        }
        write_report(fds[1], 'P', static_cast<int>(child));
        ::_exit(0);
    }
    ::close(fds[1]);
    int status = 0;
    // Waiting before reading cannot block the writers, as the few small records fit in the pipe's
    // buffer.
    while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
    }
    // The pipe closes when the middle process has gone and the child has exec'd or ended.
    int started = 0;
    int exec_error = 0;
    Report r{};
    // Reads to end of file, since a 'P' alone does not prove that the exec worked. The parent's
    // own write end had to be closed first, or the end would never come.
    for (;;) {
        ssize_t got = ::read(fds[0], &r, sizeof r);
        if (got < 0 && errno == EINTR) continue;
        if (got != static_cast<ssize_t>(sizeof r)) break;
        if (r.tag == 'P') started = r.value;
        if (r.tag == 'E') exec_error = r.value;
    }
    ::close(fds[0]);
    // An exec error outweighs a reported id. With neither an error nor an id, ECHILD stands in.
    if (exec_error != 0 || started <= 0) {
        errno = exec_error != 0 ? exec_error : ECHILD;
        set_last_error_from_errno(errno);
        return -1;
    }
    if (pid != nullptr) *pid = started;
    return 0;
}

}  // namespace

int launch_detached(std::string_view command_line, int* pid, const TrustedFile* judged) {
    // Cleared first, so each failure below leaves 0 in *pid.
    if (pid != nullptr) *pid = 0;
    std::vector<std::string> args = split_command_line(command_line);
    if (args.empty() || args[0].empty() || (judged != nullptr && !judged->is_open())) {
        errno = EINVAL;
        return -1;
    }
    if (judged != nullptr) {
        const ExecPlan plan(judged->path(), args, *judged, false);
        return spawn_detached(judged->path(), args, nullptr, false, &plan, pid);
    }
    // Everything the child needs is made before the fork.
    std::string program;
    if (find_program(args[0], &program) != 0) return -1;
    std::string path = program;
    std::vector<std::string> argv_text;
    // The ending is tested on the name as typed, not on the path that was found.
    if (ends_with_ci(args[0], ".cmd") || ends_with_ci(args[0], ".bat")) {
        // The shell would start and then fail to read the script: a missing script fails here,
        // as a missing program does.
        if (::access(program.c_str(), R_OK) != 0) return -1;
        path = "/bin/sh";
        // For "build.cmd x y" the vector is sh, the found script path, x, y; the typed name is
        // dropped.
        argv_text.push_back("sh");
        argv_text.push_back(program);
        argv_text.insert(argv_text.end(), args.begin() + 1, args.end());
    } else {
        argv_text = args;
    }
    return spawn_detached(path, argv_text, nullptr, false, nullptr, pid);
}

int launch_detached_argv(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int* pid,
                         bool new_session) {
    if (pid != nullptr) *pid = 0;
    if (argv.empty() || argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> argv_text = argv;
    std::string path = argv[0];
    // Only the path to execute is looked up; the program still sees argv[0] as the caller wrote
    // it.
    if (path.find('/') == std::string::npos && find_program(path, &path) != 0) return -1;
    // The caller's environment with the extra entries in place of any of the same name.
    std::vector<std::string> env_text;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string_view entry(*e);
        std::string_view name = entry.substr(0, entry.find('='));
        bool replaced = false;
        for (const std::string& x : extra_env) {
            // Names are compared whole, up to the '=': "PATH=/x" displaces PATH but leaves
            // PATH_EXTRA alone.
            if (std::string_view(x).substr(0, x.find('=')) == name) replaced = true;
        }
        if (!replaced) env_text.emplace_back(entry);
    }
    env_text.insert(env_text.end(), extra_env.begin(), extra_env.end());
    // Pointers are taken only after env_text is complete, because its growth could move the
    // strings.
    std::vector<char*> envp;
    envp.reserve(env_text.size() + 1);
    for (std::string& x : env_text) envp.push_back(x.data());
    envp.push_back(nullptr);
    return spawn_detached(path, argv_text, envp.data(), new_session, nullptr, pid);
}

// ---- Free space ---------------------------------------------------------------------------------

namespace {
// Guards the flag and the figure together, so a reader never sees one without the other.
std::mutex g_space_mutex;
bool g_space_fixed = false;
DiskSpace g_space;
}  // namespace

bool disk_space(std::string_view path, DiskSpace* out) {
    {
        // Held only for the override; the statvfs call below, which may be slow, runs unlocked.
        std::lock_guard<std::mutex> hold(g_space_mutex);
        if (g_space_fixed) {
            *out = g_space;
            return true;
        }
    }
    struct statvfs vfs {};
    std::string os = os_path(path);
    if (::statvfs(os.c_str(), &vfs) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    // Block counts are in units of f_frsize: 1000 blocks of 4096 give 4096000 bytes. f_bavail
    // leaves out blocks reserved for privileged users, f_bfree includes them.
    const auto unit = static_cast<std::int64_t>(vfs.f_frsize);
    out->available = static_cast<std::int64_t>(vfs.f_bavail) * unit;
    out->total = static_cast<std::int64_t>(vfs.f_blocks) * unit;
    out->free = static_cast<std::int64_t>(vfs.f_bfree) * unit;
    return true;
}

// The figure is copied, so the caller's object may go away afterwards.
void set_disk_space_for_tests(const DiskSpace* fixed) {
    std::lock_guard<std::mutex> hold(g_space_mutex);
    g_space_fixed = fixed != nullptr;
    if (fixed != nullptr) g_space = *fixed;
}

// ---- Print devices ------------------------------------------------------------------------------

namespace {
std::atomic<RecordingPrinter*> g_recorder{nullptr};
}  // namespace

bool RecordingPrinter::start_page(std::string_view doc) {
    document.assign(doc);
    return true;
}

bool RecordingPrinter::text_out(int x, int y, std::string_view text) {
    // Counts from zero over stored lines: with fail_at 2, two lines pass and the third fails. A
    // refused line is not stored, so repeated calls keep failing until fail_at or lines changes.
    if (fail_at >= 0 && static_cast<std::size_t>(fail_at) == lines.size()) {
        set_last_error(kErrIoDevice);
        return false;
    }
    lines.push_back({x, y, std::string(text)});
    return true;
}

PrintDevice* open_print_device(std::string_view device) {
    RecordingPrinter* r = g_recorder.load();
    if (r == nullptr) {
        set_last_error(kErrInvalidName);   // no printers on this platform
        return nullptr;
    }
    // Only the name is replaced; lines, document and ended carry over from an earlier use of the
    // same recorder.
    r->device.assign(device);
    return r;
}

void close_print_device(PrintDevice* device) {
    // The installed recorder belongs to the test that set it, so closing it deletes nothing.
    if (device != nullptr && device != g_recorder.load()) delete device;
}

void set_print_device_for_tests(RecordingPrinter* recorder) { g_recorder.store(recorder); }

}  // namespace plat
