// Process inspection through /proc.
#include "runtime/platform/plat_procinfo.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/platform/plat_error.h"

namespace plat {

namespace {

// Parses a decimal process id; -1 for anything else.
int parse_pid(const char* s) {
    // The first character must be 1 to 9, which rules out an empty string, a sign, and leading
    // zeros as well as names such as "self".
    if (*s < '1' || *s > '9') return -1;
    long v = 0;
    for (; *s != '\0'; ++s) {
        if (*s < '0' || *s > '9') return -1;
        v = v * 10 + (*s - '0');
        // Checked after each digit, so v is at most INT_MAX before the next multiplication;
        // 2147483648 is refused here.
        if (v > INT_MAX) return -1;
    }
    return static_cast<int>(v);
}

}  // namespace

bool list_process_ids(std::vector<int>* ids, std::size_t max_ids) {
    ids->clear();
    DIR* d = ::opendir("/proc");
    if (d == nullptr) {
        set_last_error_from_errno(errno);
        return false;
    }
    while (struct dirent* e = ::readdir(d)) {
        int pid = parse_pid(e->d_name);
        if (pid <= 0) continue;
        // Reaching max_ids is not an error: the list is cut short and the result is still true.
        if (ids->size() >= max_ids) break;
        ids->push_back(pid);
    }
    ::closedir(d);
    return true;
}

bool process_command_line(int pid, std::string* out, std::size_t max) {
    out->clear();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/cmdline", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            out->clear();
            set_last_error_from_errno(err);
            return false;
        }
        if (n == 0) break;
        std::size_t take = static_cast<std::size_t>(n);
        // One byte more than max is accepted, to leave room for the NUL that ends the last
        // argument. With max = 5, "ls\0-l\0" is read as 6 bytes, loses its final NUL and becomes
        // "ls -l" whole. Anything still longer than max is cut after the loop.
        if (out->size() + take > max + 1) take = max + 1 - out->size();
        out->append(buf, take);
        if (out->size() > max) break;
    }
    ::close(fd);
    if (!out->empty() && out->back() == '\0') out->pop_back();
    if (out->size() > max) out->resize(max);
    for (char& c : *out) {
        if (c == '\0') c = ' ';
    }
    return true;
}

bool process_image_path(int pid, std::string* out) {
    out->clear();
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/exe", pid);
    char target[PATH_MAX];
    // readlink does not terminate its result, so the length it returns is what bounds the text.
    ssize_t n = ::readlink(path, target, sizeof target - 1);
    if (n < 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    out->assign(target, static_cast<std::size_t>(n));
    return true;
}

bool canonical_path(const std::string& path, std::string* out) {
    out->clear();
    char* real = ::realpath(path.c_str(), nullptr);
    if (real == nullptr) {
        set_last_error_from_errno(errno);
        return false;
    }
    out->assign(real);
    std::free(real);
    return true;
}

// Looks under /proc/self/task, so only threads of the calling process are found; the last error is
// not touched.
int thread_alive(long tid) {
    if (tid <= 0) return 0;
    char path[48];
    std::snprintf(path, sizeof path, "/proc/self/task/%ld", tid);
    struct stat st {};
    return ::stat(path, &st) == 0 ? 1 : 0;
}

int process_alive(int pid) {
    if (pid <= 0) {
        set_last_error(kErrInvalidParameter);
        return 0;
    }
    // Signal 0 delivers nothing and only tests the id. EPERM means the process exists but belongs
    // to someone else, so it counts as alive so far.
    if (::kill(pid, 0) != 0) {
        if (errno != EPERM) {
            // As the other platform answers for an id that names no process.
            set_last_error(errno == ESRCH ? kErrInvalidParameter : set_last_error_from_errno(errno));
            return 0;
        }
        set_last_error(kErrSuccess);
    }
    // A process that has ended still answers the signal test until its parent reaps it. Its
    // state says so; where /proc hides other users' processes, the signal test's answer stands.
    char path[32];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    // From here on, a state that cannot be read or parsed leaves the answer at alive; only a clear
    // Z or X overrides the signal test.
    if (fd < 0) return 1;
    char buf[512];
    ssize_t n;
    do {
        n = ::read(fd, buf, sizeof buf - 1);
    } while (n < 0 && errno == EINTR);
    ::close(fd);
    if (n <= 0) return 1;
    buf[n] = '\0';
    // "pid (name) S ...": the name may hold blanks and parentheses, the state follows the last ')'.
    const char* close_paren = std::strrchr(buf, ')');
    // For "42 (a) b) Z 1" the last ')' is the one before " Z", so the state is found two
    // characters after it.
    if (close_paren == nullptr || close_paren[1] != ' ') return 1;
    const char state = close_paren[2];
    if (state == 'Z' || state == 'X') {
        set_last_error(kErrInvalidParameter);
        return 0;
    }
    return 1;
}

// Ids of zero and below are refused because kill would take them as process groups, or with -1 as
// every process it may signal. True means that SIGKILL was sent, not that the process is already
// gone.
bool kill_process(int pid) {
    if (pid <= 0) {
        set_last_error(kErrInvalidParameter);
        return false;
    }
    if (::kill(pid, SIGKILL) != 0) {
        set_last_error_from_errno(errno);
        return false;
    }
    return true;
}

// Reports success for any name and changes nothing in the process.
bool enable_privilege(const char*) { return true; }

}  // namespace plat
