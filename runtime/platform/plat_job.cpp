/*
 * Starts a child process in two steps and then waits for it, kills it or lets it go. job_start
 * does the lookups and opens, forks, and leaves the child blocked on a gate pipe; job_resume
 * writes the byte that lets it exec and learns the outcome from a second pipe. The Job carries the
 * pid and the descriptors between calls, with -1 marking what is already used up. After job_resume
 * the caller ends with job_wait and job_release, or with job_kill, which releases by itself.
 */
#include "runtime/platform/plat_job.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <strings.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_exec.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_which.h"

namespace plat {
namespace {

constexpr long long kSliceMs = 10;

bool is_script(const std::string& program) {
    auto ends = [&](const char* ext) {
        std::size_t n = std::strlen(ext);
        return program.size() >= n && ::strcasecmp(program.c_str() + program.size() - n, ext) == 0;
    };
    return ends(".cmd") || ends(".bat");
}

int open_stream(const std::string& path, int flags) {
    if (path.empty()) return ::open("/dev/null", flags | O_CLOEXEC);
    return plat::open(path, flags | O_CLOEXEC, 0600);
}

}  // namespace

int job_start(const JobSpec& spec, Job* job) {
    if (job == nullptr || spec.argv.empty() || spec.argv[0].empty()) {
        errno = EINVAL;
        return -1;
    }
    std::vector<std::string> args;
    std::unique_ptr<ExecPlan> plan;
    if (spec.judged != nullptr) {
        if (!spec.judged->is_open()) {
            errno = EINVAL;
            return -1;
        }
        // The program as found and judged, its path in argv[0] as a found program has it.
        args = spec.argv;
        args[0] = spec.judged->path();
        plan = std::make_unique<ExecPlan>(spec.judged->path(), args, *spec.judged, true);
    } else {
        if (is_script(spec.argv[0])) args.push_back("/bin/sh");
        args.insert(args.end(), spec.argv.begin(), spec.argv.end());
        // The program's place in args: index 1 when /bin/sh was put in front, else 0. The path
        // found replaces the name there.
        std::string& program = args[args.size() - spec.argv.size()];
        // Found before anything is opened or forked: a program that is nowhere fails here.
        if (find_program(program, &program) != 0) return -1;
    }
    // These pointers lead into the strings of args, which must not change from here on. The array
    // is built before the fork because a child of a threaded process should not allocate before
    // its exec.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    // The streams are opened here so that an unopenable file is the caller's error.
    int in = -1;
    int out = -1;
    int err = -1;
    if (!spec.inherit_streams) {
        in = open_stream(spec.stdin_path, O_RDONLY);
        out = open_stream(spec.stdout_path, O_WRONLY | O_CREAT | O_TRUNC);
        // A duplicate shares the file offset with standard output, so neither stream overwrites
        // the other; opening the path twice would give two offsets.
        err = spec.stderr_to_stdout ? (out >= 0 ? ::fcntl(out, F_DUPFD_CLOEXEC, 0) : -1)
                                    : open_stream(spec.stderr_path, O_WRONLY | O_CREAT | O_TRUNC);
    }
    const bool streams_ok = spec.inherit_streams || (in >= 0 && out >= 0 && err >= 0);
    int gate[2] = {-1, -1};
    int report[2] = {-1, -1};
    auto close_all = [&] {
        for (int fd : {in, out, err, gate[0], gate[1], report[0], report[1]}) {
            if (fd >= 0) ::close(fd);
        }
    };
    if (!streams_ok || ::pipe2(gate, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        // close may change errno, so the cause is saved around the clean-up.
        int e = errno;
        close_all();
        errno = e;
        return -1;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
        int e = errno;
        close_all();
        errno = e;
        return -1;
    }
    if (pid == 0) {
        if (spec.own_group) ::setpgid(0, 0);
        char c;
        while (::read(gate[0], &c, 1) < 0 && errno == EINTR) {
        }
        if (c != 'g') ::_exit(127);
        if (!spec.inherit_streams) {
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(err, 2);
        }
        // Nothing else of the host's reaches the program: every descriptor from 3 up closes at
        // the exec, including those opened without close-on-exec (the report pipe stays usable
        // until then).
#ifdef SYS_close_range
        if (::syscall(SYS_close_range, 3U, ~0U, 4U /* CLOSE_RANGE_CLOEXEC */) != 0)
#endif
        {
            long top = ::sysconf(_SC_OPEN_MAX);
            // No limit (-1) or a very high one is cut to 65536 to bound the loop; fcntl on an
            // unused number just fails.
            if (top < 0 || top > 65536) top = 65536;
            for (int fd = 3; fd < top; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
        if (plan != nullptr) {
            plan->exec(nullptr);
        } else {
            ::execvp(argv[0], argv.data());
        }
        // Reached only when the exec failed: its errno goes to job_resume, and the child ends with
        // 127.
        int e = errno;
        (void)!::write(report[1], &e, sizeof e);
        ::_exit(127);
    }
    if (spec.own_group) ::setpgid(pid, pid);   // both sides set it: no race with a kill
    // The parent drops the child's ends. Its copy of report[1] must go too, or job_resume would
    // never see end of file after a successful exec.
    for (int fd : {in, out, err}) {
        if (fd >= 0) ::close(fd);
    }
    ::close(gate[0]);
    ::close(report[1]);
    job->pid = pid;
    job->gate = gate[1];
    // Without pidfd support this is -1, and job_wait then relies on its sleeps alone.
    job->pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    job->report = report[0];
    return 0;
}

int job_resume(Job* job) {
    if (job == nullptr || job->gate < 0) {
        errno = EINVAL;
        return -1;
    }
    char go = 'g';
    ssize_t n = ::write(job->gate, &go, 1);
    ::close(job->gate);
    job->gate = -1;
    if (n != 1) return -1;
    // The report pipe closes on a successful exec; a failed one sends its errno first.
    int e = 0;
    ssize_t got;
    do {
        // Blocks until the exec is decided: 0 bytes means it succeeded, a whole int is the child's
        // errno. After a failure the child still has to be reaped, so pid stays set.
        got = ::read(job->report, &e, sizeof e);
    } while (got < 0 && errno == EINTR);
    ::close(job->report);
    job->report = -1;
    if (got == static_cast<ssize_t>(sizeof e)) {
        job->exec_error = e;
        errno = e;
        return -1;
    }
    return 0;
}

int job_wait(Job* job, long long timeout_ms, int* exit_code) {
    if (job == nullptr || job->pid <= 0) return -1;
    const TimeMs start = clock_now();
    for (;;) {
        int status = 0;
        pid_t r = ::waitpid(job->pid, &status, WNOHANG);
        if (r == job->pid) {
            // Once reaped, the number may be given to another process, so later waits and kills
            // must not use it.
            job->pid = -1;
            // An exit with 3 gives 3; a death by SIGKILL (9) gives 137.
            if (exit_code != nullptr) {
                *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            return 1;
        }
        if (r < 0 && errno != EINTR) return -1;
        if (timeout_ms >= 0) {
            const TimeMs now = clock_now();
            // The millisecond part may be negative: from 10 s 900 ms to 12 s 100 ms is 2000 - 800
            // = 1200. With a timeout of 0 the child is looked at once.
            long long elapsed = (now.sec - start.sec) * 1000LL + (now.ms - start.ms);
            if (elapsed >= timeout_ms) return 0;
        }
        // A short real wait on the child's end, then the slice on the clock seam.
        if (job->pidfd >= 0) {
            pollfd p{job->pidfd, POLLIN, 0};
            ::poll(&p, 1, 1);
            // The child has ended: go round at once to reap it, without the sleep.
            if (p.revents != 0) continue;
        }
        clock_sleep_ms(kSliceMs);
    }
}

int job_kill(Job* job, bool whole) {
    if (job == nullptr || job->pid <= 0) return -1;
    int rc = whole ? ::killpg(job->pid, SIGKILL) : ::kill(job->pid, SIGKILL);
    int status = 0;
    while (::waitpid(job->pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Cleared before job_release, which would otherwise start a reaper thread for a child already
    // reaped.
    job->pid = -1;
    job_release(job);
    return rc == 0 ? 0 : -1;
}

void job_release(Job* job) {
    if (job == nullptr) return;
    for (int* fd : {&job->pidfd, &job->gate, &job->report}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    if (job->pid > 0) {
        // Nobody waits for it: a detached thread reaps it so that it leaves no zombie.
        pid_t pid = job->pid;
        // The thread gets its own copy of the pid, since the Job may be gone before the child
        // ends.
        std::thread([pid] {
            int status = 0;
            while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
        job->pid = -1;
    }
}

int restrict_file(const std::string& path) { return ::chmod(os_path(path).c_str(), 0600) == 0 ? 0 : -1; }

}  // namespace plat

namespace plat {

int create_private_file(const std::string& path, bool exclusive) {
    int fd = plat::open(path, O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC), 0600);
    if (fd < 0) return -1;
    ::close(fd);
    // The mode given to open counts only for a new file and is cut by the umask; this also sets
    // 0600 on a file that was there before and got truncated.
    return restrict_file(path);
}

}  // namespace plat
