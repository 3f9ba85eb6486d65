// qrn_proc_double: a stand-in for another process of the agent, for cross-process tests.
//
// It runs its arguments as commands, in order:
//   mutex:NAME     holds the named kernel object NAME ("Global\" prefix allowed) the way
//                  every holder does: an open-file-description read lock on byte 0 of its
//                  lock file $QRN_PLATFORM_ROOT/kobj/FILE (file 0600, directory 0700), where
//                  FILE is NAME with letters, digits, '_', ',' and '-' kept and every other
//                  byte written %XX (upper-case hex); names of up to 200 such characters
//   own:NAME       as mutex:NAME and also owns the mutex (write lock on byte 1)
//   filelock:PATH  holds a write lock on the first byte of the file PATH (created if missing)
//   flock:PATH     holds the whole-file exclusive lock (flock) of the file PATH (created if
//                  missing), the lock the file layer takes on the agent's files
//   ready          writes "ready\n" on standard output
//   wait           reads standard input until it is closed
//   sleep:MS       sleeps MS milliseconds
//   exit:CODE      ends with CODE
//   fds:PATH       writes one line per open descriptor to PATH: "<number> <target>"
//                  (the descriptor that writes PATH left out)
// Started under a name that contains "qrnagxalert" (its argv[0]), it stands in for the
// agent's alert utility instead: it appends its arguments to "qrnagxalert.record" in its
// current directory, one "[arg]" line each, then a line "--", and ends with 0.
// Without an exit command it ends with 0. A command it cannot carry out ends it with 90 and
// a line on standard error.
//
// Written from the lock-file format alone; it shares no code with the runtime.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <string>
#include <vector>

namespace {

std::vector<int> g_held;   // descriptors kept open for the life of the process

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "qrn_proc_double: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(90);
}

bool lock_byte(int fd, short type, off_t at) {
    struct flock fl {};
    fl.l_type = type;
    fl.l_whence = SEEK_SET;
    fl.l_start = at;
    fl.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLKW, &fl) == 0;
}

int open_object(std::string name) {
    if (name.rfind("Global\\", 0) == 0) name.erase(0, 7);
    if (name.empty()) fail("empty object name");
    std::string file;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  c == ',' || c == '-';
        if (ok) {
            file.push_back(c);
        } else {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            file += hex;
        }
    }
    if (file.size() > 200) {
        errno = EINVAL;
        fail("object name too long for the double: " + name);
    }
    const char* root = std::getenv("QRN_PLATFORM_ROOT");
    if (root == nullptr || *root == '\0') {
        errno = EINVAL;
        fail("QRN_PLATFORM_ROOT is not set");
    }
    std::string dir = std::string(root) + "/kobj";
    ::mkdir(root, 0755);
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) fail("mkdir " + dir);
    std::string path = dir + "/" + file;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) fail("open " + path);
    if (!lock_byte(fd, F_RDLCK, 0)) fail("lock " + path);
    g_held.push_back(fd);
    return fd;
}

void sleep_ms(long ms) {
    struct timespec ts {ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

}  // namespace

void record_alert(int argc, char** argv) {
    int fd = ::open("qrnagxalert.record", O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) fail("open qrnagxalert.record");
    std::string text;
    for (int i = 1; i < argc; ++i) text += "[" + std::string(argv[i]) + "]\n";
    text += "--\n";
    if (::flock(fd, LOCK_EX) != 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        fail("write qrnagxalert.record");
    }
    ::close(fd);
}

void list_fds(const std::string& path) {
    std::string text;
    DIR* d = ::opendir("/proc/self/fd");
    if (d == nullptr) fail("opendir /proc/self/fd");
    const int own = ::dirfd(d);
    while (struct dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.') continue;
        int fd = std::atoi(e->d_name);
        if (fd == own) continue;
        char target[512] = {};
        std::string link = std::string("/proc/self/fd/") + e->d_name;
        ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
        if (n < 0) n = 0;
        text += std::to_string(fd) + " " + std::string(target, static_cast<std::size_t>(n)) + "\n";
    }
    ::closedir(d);
    FILE* f = std::fopen(path.c_str(), "we");
    if (f == nullptr) fail("open " + path);
    std::fputs(text.c_str(), f);
    std::fclose(f);
}

int main(int argc, char** argv) {
    if (argc > 0) {
        std::string self = argv[0];
        for (char& c : self) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (self.find("qrnagxalert") != std::string::npos) {
            record_alert(argc, argv);
            return 0;
        }
    }
    for (int i = 1; i < argc; ++i) {
        std::string cmd = argv[i];
        std::string arg;
        if (std::size_t colon = cmd.find(':'); colon != std::string::npos) {
            arg = cmd.substr(colon + 1);
            cmd.resize(colon);
        }
        if (cmd == "mutex") {
            open_object(arg);
        } else if (cmd == "own") {
            int fd = open_object(arg);
            if (!lock_byte(fd, F_WRLCK, 1)) fail("own " + arg);
        } else if (cmd == "filelock") {
            int fd = ::open(arg.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) fail("open " + arg);
            if (!lock_byte(fd, F_WRLCK, 0)) fail("lock " + arg);
            g_held.push_back(fd);
        } else if (cmd == "flock") {
            int fd = ::open(arg.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
            if (fd < 0) fail("open " + arg);
            if (::flock(fd, LOCK_EX) != 0) fail("flock " + arg);
            g_held.push_back(fd);
        } else if (cmd == "fds") {
            list_fds(arg);
        } else if (cmd == "ready") {
            std::fputs("ready\n", stdout);
            std::fflush(stdout);
        } else if (cmd == "wait") {
            char buf[256];
            while (::read(0, buf, sizeof buf) > 0) {
            }
        } else if (cmd == "sleep") {
            sleep_ms(std::atol(arg.c_str()));
        } else if (cmd == "exit") {
            std::fflush(stdout);
            return std::atoi(arg.c_str());
        } else {
            errno = EINVAL;
            fail("unknown command " + cmd);
        }
    }
    return 0;
}
