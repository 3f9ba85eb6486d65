#include "runtime/platform/plat_state.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace plat {
namespace {

std::uint64_t fnv1a(std::string_view s) {
    std::uint64_t h = 1469598103934665603ULL;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ULL;
    }
    return h;
}

}  // namespace

std::string escape_file_name(std::string_view name, std::string_view extra, std::size_t max_len) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // Written in place into room for the longest result (every byte escaped), then cut to size.
    std::string out(name.size() * 3, '\0');
    std::size_t n = 0;
    for (unsigned char c : name) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
            (c != '\0' && extra.find(static_cast<char>(c)) != std::string_view::npos)) {
            out[n++] = static_cast<char>(c);
        } else {
            out[n++] = '%';
            out[n++] = kHex[c >> 4];
            out[n++] = kHex[c & 0xF];
        }
    }
    out.resize(n);
    if (out.size() > max_len) {
        char tail[24];
        std::snprintf(tail, sizeof tail, "~%016llx", static_cast<unsigned long long>(fnv1a(name)));
        out.resize(max_len - 17);
        // Never cut an escape in half.
        std::size_t pct = out.rfind('%');
        if (pct != std::string::npos && pct + 3 > out.size()) out.resize(pct);
        out += tail;
    }
    return out;
}

bool make_dirs(const std::string& os_dir) {
    if (os_dir.empty()) return false;
    std::string cur;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = os_dir.find('/', pos + 1);
        cur = os_dir.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
    struct stat st {};
    return ::stat(os_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string private_dir_fault(const std::string& os_dir) {
    struct stat st {};
    if (::lstat(os_dir.c_str(), &st) != 0) return std::string("cannot be examined: ") + std::strerror(errno);
    return private_dir_fault(st);
}

std::string private_dir_fault(const struct stat& st) {
    char text[96];
    if (S_ISLNK(st.st_mode)) return "is a symbolic link";
    if (!S_ISDIR(st.st_mode)) return "is not a directory";
    if (st.st_uid != ::geteuid()) {
        std::snprintf(text, sizeof text, "belongs to user %lu, not to this account (user %lu)",
                      static_cast<unsigned long>(st.st_uid), static_cast<unsigned long>(::geteuid()));
        return text;
    }
    if ((st.st_mode & 077) != 0) {
        std::snprintf(text, sizeof text, "is open to group or others (mode %04o, must be 0700)",
                      static_cast<unsigned>(st.st_mode & 07777));
        return text;
    }
    return "";
}

namespace {

// What the layer changed on its own, for the trace: kept (the first few) until a writer is set.
constexpr std::size_t kKeptNotes = 8;
std::mutex g_note_mutex;
void (*g_note_writer)(const char* text) = nullptr;
std::vector<std::string> g_notes;

void note(const std::string& text) {
    void (*writer)(const char*) = nullptr;
    {
        std::lock_guard<std::mutex> hold(g_note_mutex);
        writer = g_note_writer;
        if (writer == nullptr && g_notes.size() < kKeptNotes) g_notes.push_back(text);
    }
    if (writer != nullptr) writer(text.c_str());
}

// The line that says what is wrong with a level of the state root.
std::string fault_line(const std::string& dir, const std::string& fault) {
    return "platform state directory '" + dir + "' " + fault;
}

[[noreturn]] void refuse(const std::string& line) {
    std::fprintf(stderr, "%s: stopping\n", line.c_str());
    std::fflush(stderr);
    std::_Exit(EXIT_FAILURE);
}

// A directory of this account, not a link, that is open to group or others is closed to them
// (0700): an umask or an installer left it so, and the account that owns it may take it back.
// A directory of another account, or a link, is left for the refusal. true when narrowed.
bool tighten_own(const std::string& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool narrowed = false;
    if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) != 0 &&
        ::fchmod(fd, 0700) == 0) {
        narrowed = true;
    }
    ::close(fd);
    if (narrowed) {
        char text[64];
        std::snprintf(text, sizeof text, "(mode %04o): narrowed to 0700", static_cast<unsigned>(st.st_mode & 07777));
        note("platform state directory '" + dir + "' was open to group or others " + text);
    }
    return narrowed;
}

// Creates the missing levels of os_dir 0700 (levels that exist are left as they are), then
// checks each level from the first one listed in own onwards. The line of the first level that
// fails ("" when none does); the levels below it are left alone.
std::string make_private(const std::string& os_dir, std::size_t own_from) {
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = os_dir.find('/', pos + 1);
        std::string cur = os_dir.substr(0, pos);
        if (cur.empty()) continue;
        if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) {
            return fault_line(cur, std::string("cannot be created: ") + std::strerror(errno));
        }
        if (cur.size() >= own_from) {
            std::string fault = private_dir_fault(cur);
            if (!fault.empty() && tighten_own(cur)) fault = private_dir_fault(cur);
            if (!fault.empty()) return fault_line(cur, fault);
        }
    }
    return "";
}

// The account's own home directory, from the user database; "" when it has none.
std::string account_home() {
    long room = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(static_cast<std::size_t>(room > 0 ? room : 16384));
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
    return found->pw_dir != nullptr ? found->pw_dir : "";
}

}  // namespace

void set_note_writer(void (*write)(const char* text)) {
    std::vector<std::string> kept;
    {
        std::lock_guard<std::mutex> hold(g_note_mutex);
        g_note_writer = write;
        if (write != nullptr) kept.swap(g_notes);
    }
    for (const std::string& text : kept) write(text.c_str());
}

namespace {

// The root's path as state_root chooses it, into root, and where the levels that must be the
// account's own begin: "" or the line that says why there is none.
std::string root_path(std::string* root, std::size_t* own_from) {
    if (const char* env = std::getenv(kStateRootEnv); env != nullptr && *env != '\0') {
        *root = env;
        while (root->size() > 1 && root->back() == '/') root->pop_back();
        *own_from = root->size();
        return "";
    }
    // Never a shared directory: without HOME, the account's home from the user database.
    const char* env_home = std::getenv("HOME");
    std::string home = env_home != nullptr && *env_home != '\0' ? env_home : account_home();
    while (home.size() > 1 && home.back() == '/') home.pop_back();
    if (home.empty() || home == "/") {
        return fault_line("$HOME/.qrnagent/platform", std::string("has no home: neither HOME nor ") + kStateRootEnv +
                                                           " is set and the account has none");
    }
    *root = home + "/.qrnagent/platform";
    *own_from = home.size() + 1;
    return "";
}

// The root made and checked as state_root describes it: "" with the root in root, or the line
// that says what is wrong.
std::string find_root(std::string* root) {
    std::size_t own_from = 0;   // the levels from here on must be the account's own
    if (std::string fault = root_path(root, &own_from); !fault.empty()) return fault;
    return make_private(*root, own_from);
}

}  // namespace

std::string state_root() {
    std::string root;
    if (std::string fault = find_root(&root); !fault.empty()) refuse(fault);
    return root;
}

std::string state_root_fault() {
    std::string root;
    return find_root(&root);
}

bool state_root_absent() {
    std::string root;
    std::size_t own_from = 0;
    if (!root_path(&root, &own_from).empty()) return false;
    struct stat st {};
    return ::lstat(root.c_str(), &st) != 0 && errno == ENOENT;
}

std::string state_dir(const char* name) {
    std::string dir = state_root() + "/" + name;
    if (std::string fault = make_private(dir, dir.size()); !fault.empty()) refuse(fault);
    return dir;
}

int open_in_private_dir(const std::string& os_dir, const std::string& file, int flags, int mode) {
    const int dfd = ::open(os_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dfd < 0) return -1;
    struct stat st {};
    if (::fstat(dfd, &st) != 0 || !private_dir_fault(st).empty()) {
        ::close(dfd);
        errno = EACCES;
        return -1;
    }
    const int fd = ::openat(dfd, file.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
    const int err = errno;
    ::close(dfd);
    errno = err;
    return fd;
}

}  // namespace plat
