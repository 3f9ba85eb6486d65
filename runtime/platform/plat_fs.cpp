#include "runtime/platform/plat_fs.h"

#include "runtime/platform/plat_dircache.h"
#include "runtime/platform/plat_spare.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>
#include <utility>

namespace plat {
namespace {

bool lexists(const std::string& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0;
}

// The last few names (as written) this thread found missing but there under another spelling
// of their last name: a table asked for in odd letter case is looked at several times in a row
// (its status, its open, its save), and each look would first miss the name as written. Held
// in the thread's own room, without allocating: a name too long for it is not remembered.
constexpr std::size_t kSpeltSlots = 8;
constexpr std::size_t kSpeltMax = 256;
thread_local char t_spelt[kSpeltSlots][kSpeltMax];
thread_local std::size_t t_spelt_size[kSpeltSlots];
thread_local std::size_t t_spelt_next;

int spelt_slot(std::string_view written) {
    for (std::size_t i = 0; i < kSpeltSlots; ++i) {
        if (t_spelt_size[i] == written.size() && std::memcmp(t_spelt[i], written.data(), written.size()) == 0) {
            return static_cast<int>(i);
        }
    }
    return -1;
}

void remember_spelt(std::string_view written) {
    if (written.empty() || written.size() >= kSpeltMax || spelt_slot(written) >= 0) return;
    const std::size_t i = t_spelt_next++ % kSpeltSlots;
    std::memcpy(t_spelt[i], written.data(), written.size());
    t_spelt_size[i] = written.size();
}

// While a SpellingsHeld lives in the thread: the last answer of remembered_spelling, given
// again for the same name without asking the folder.
thread_local int t_held_depth = 0;
thread_local bool t_held_valid = false;
thread_local std::string t_held_written;
thread_local std::string t_held_other;

// For a remembered name: its other spelling in *other when its folder's names are kept and
// show the name still missing as written and there otherwise (the answer a fresh read of the
// folder gives). Otherwise the name is forgotten and false says nothing. may_hold: the caller
// tries the name it gets and goes on as usual when it is not there, so a held answer will do.
bool remembered_spelling(std::string_view written, std::string* other, bool may_hold = false) {
    const int slot = spelt_slot(written);
    if (slot < 0) return false;
    const bool held = t_held_depth > 0 && t_held_valid && t_held_written == written;
    if (held && may_hold) {
        other->assign(t_held_other);
        return true;
    }
    const std::size_t slash = written.rfind('/');
    const std::size_t dir_size = slash == std::string_view::npos ? 0 : slash + 1;
    const std::string_view last = written.substr(dir_size);
    const int saved = errno;
    std::string found;
    bool exact = false;
    const bool kept = !last.empty() && last != "." && last != ".." &&
                      detail::find_kept_exact(written.substr(0, dir_size), last, &found, &exact);
    errno = saved;
    if (!kept || exact || found.empty()) {
        t_spelt_size[slot] = 0;
        if (held) t_held_valid = false;
        return false;
    }
    other->assign(written.substr(0, dir_size));
    other->append(found);
    if (t_held_depth > 0) {
        t_held_written.assign(written);
        t_held_other.assign(*other);
        t_held_valid = true;
    }
    return true;
}

// Text-mode reading: a stream over the file's descriptor that drops a '\r' standing before
// '\n'. Each read of the stream reads the file straight into the stream's buffer and drops the
// pairs' '\r' in place; a '\r' that ends what was read is held back until the next byte shows
// whether a '\n' follows. At the end of the file it hands out what is there, so a reader
// following a growing file sees each line as soon as it is written. Positions (ftell, fseek)
// count the file's bytes only where no '\r' was dropped in between: use binary mode to seek.
// The stream's buffer is part of the reader: one allocation besides the stream's own.
struct TextReader {
    int fd = -1;
    bool pending_cr = false;   // a '\r' ended the last read; the next byte decides
    int carried = -1;          // a byte read past a held '\r' that is still to be handed out
    char buffer[4096];         // the stream's buffer
};

ssize_t read_some(int fd, char* buf, size_t size) {
    ssize_t n;
    do {
        n = ::read(fd, buf, size);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Drops, in buf's len bytes, each '\r' that stands before '\n'; a '\r' in the last byte is
// held back. Gives the bytes left.
size_t drop_carriage_returns(TextReader* t, char* buf, size_t len) {
    const char* const end = buf + len;
    const char* in = static_cast<const char*>(std::memchr(buf, '\r', len));
    if (in == nullptr) return len;
    char* out = buf + (in - buf);
    for (;;) {   // in is at a '\r'
        if (in + 1 == end) {
            t->pending_cr = true;
            break;
        }
        if (in[1] != '\n') *out++ = '\r';
        ++in;
        const char* next = static_cast<const char*>(std::memchr(in, '\r', static_cast<size_t>(end - in)));
        const char* stop = next != nullptr ? next : end;
        std::memmove(out, in, static_cast<size_t>(stop - in));
        out += stop - in;
        in = stop;
        if (next == nullptr) break;
    }
    return static_cast<size_t>(out - buf);
}

ssize_t text_read(void* cookie, char* buf, size_t size) {
    auto* t = static_cast<TextReader*>(cookie);
    if (size == 0) return 0;
    if (t->carried >= 0) {
        buf[0] = static_cast<char>(t->carried);
        t->carried = -1;
        return 1;
    }
    for (;;) {
        const size_t held = t->pending_cr ? 1 : 0;
        if (held == 1 && size == 1) {
            // No room to look past the held '\r' in buf: one byte decides it.
            char next;
            const ssize_t n = read_some(t->fd, &next, 1);
            if (n < 0) return -1;
            buf[0] = n == 1 && next == '\n' ? '\n' : '\r';
            // A '\r' read is held in turn; any other byte goes out with the next call.
            t->pending_cr = n == 1 && next == '\r';
            if (n == 1 && next != '\n' && next != '\r') t->carried = static_cast<unsigned char>(next);
            return 1;
        }
        // The bytes read land after a held '\r'.
        const ssize_t n = read_some(t->fd, buf + held, size - held);
        if (n < 0) return -1;
        t->pending_cr = false;
        if (n == 0) {
            if (held == 0) return 0;
            buf[0] = '\r';   // a '\r' at the end of the file stays
            return 1;
        }
        if (held == 1) buf[0] = '\r';
        const size_t len = drop_carriage_returns(t, buf, held + static_cast<size_t>(n));
        if (len > 0) return static_cast<ssize_t>(len);
        // Only a held '\r' came: read on to decide it.
    }
}

int text_seek(void* cookie, off64_t* pos, int whence) {
    auto* t = static_cast<TextReader*>(cookie);
    off64_t target = *pos;
    if (whence == SEEK_CUR) {
        // The file's position is ahead of the reader by a held '\r' and a byte carried after it.
        const off_t raw_pos = ::lseek(t->fd, 0, SEEK_CUR);
        if (raw_pos < 0) return -1;
        target += static_cast<off64_t>(raw_pos) - (t->pending_cr ? 1 : 0) - (t->carried >= 0 ? 1 : 0);
        whence = SEEK_SET;
    }
    t->pending_cr = false;
    t->carried = -1;
    const off_t at = ::lseek(t->fd, static_cast<off_t>(target), whence);
    if (at < 0) return -1;
    *pos = static_cast<off64_t>(at);
    return 0;
}

// Each thread keeps the reader of its last closed text stream for its next one: a table load
// opens and closes one stream after another, and a reader with its buffer is the largest block
// such a load takes.
void release_reader(TextReader* t) { delete t; }
using SpareReader = ThreadSpare<TextReader, release_reader>;

TextReader* new_reader(int fd) {
    TextReader* t = SpareReader::take();
    if (t == nullptr) {
        t = new (std::nothrow) TextReader;
        if (t == nullptr) return nullptr;
    }
    t->fd = fd;
    t->pending_cr = false;
    t->carried = -1;
    return t;
}

int text_close(void* cookie) {
    auto* t = static_cast<TextReader*>(cookie);
    const int rc = ::close(t->fd);
    t->fd = -1;
    if (!SpareReader::keep(t)) delete t;
    return rc;
}

}  // namespace

bool path_as_written(std::string_view path, char* out, std::size_t size) {
    const std::size_t n = path.size();
    if (n == 0 || n >= size) return false;
    std::memcpy(out, path.data(), n);
    out[n] = '\0';
    char* const end = out + n;
    // A name holds a few separators: each is found with memchr rather than looking at every byte.
    const auto next = [end](char* from, char c) {
        return static_cast<char*>(std::memchr(from, c, static_cast<std::size_t>(end - from)));
    };
    for (char* p = next(out, '\\'); p != nullptr; p = next(p + 1, '\\')) *p = '/';
    for (char* p = next(out, '/'); p != nullptr; p = next(p + 1, '/')) {
        if (p + 1 < end && p[1] == '/') return false;
    }
    return true;
}

namespace {

// The resolution of p ('/' separators); whole_missing: p is known not to exist as written.
std::string resolve(std::string p, bool whole_missing) {
    if (p.empty()) return p;
    // Doubled separators name what single ones do (the walk below drops the empty names between
    // them): the name without them is looked at whole first, as any other.
    p.erase(std::unique(p.begin(), p.end(), [](char a, char b) { return a == '/' && b == '/'; }), p.end());
    // The common case: the name exists as written (one system call instead of one a component).
    // When it does not, the walk below does not ask again about the whole name.
    if (!whole_missing) {
        std::string other;
        if (remembered_spelling(p, &other)) return other;
        if (lexists(p)) return p;
    }

    // Most often only the last component is missing: when its directory can be read as
    // written, it is the only one to look for (no status of every component on the way). A
    // folder's name may end in a separator ("TEMP/"): its last component is the one before it.
    const std::size_t trail = p.size() > 1 && p.back() == '/' ? 1 : 0;
    if (p.size() > trail && p[p.size() - trail - 1] != '/') {
        const std::size_t end = p.size() - trail;
        const std::size_t slash = p.rfind('/', end - 1);
        const std::size_t dir_size = slash == std::string::npos ? 0 : slash + 1;
        const std::string_view last = std::string_view(p).substr(dir_size, end - dir_size);
        if (last != "." && last != "..") {
            bool dir_found = false;
            const std::string found =
                detail::find_case_insensitive(std::string_view(p).substr(0, dir_size), last, &dir_found);
            if (dir_found) {
                if (!found.empty() && found != last) {
                    // A folder's name with its separator is not remembered: remembered names
                    // end in the name they look for.
                    if (trail == 0) remember_spelt(p);
                    const bool hold = trail == 0 && t_held_depth > 0;
                    if (hold) t_held_written.assign(p);
                    p.replace(dir_size, end - dir_size, found);
                    if (hold) {
                        t_held_other.assign(p);
                        t_held_valid = true;
                    }
                }
                return p;
            }
            // A folder that is missing under every spelling, as the kept names of the folder
            // above it show, leaves the name as written: the walk below would find each folder
            // on the way as written up to it, and nothing under it.
            if (detail::folder_missing_kept(std::string_view(p).substr(0, dir_size))) return p;
        }
    }

    // The result is put together in one text: each name is tried in place after the folder it
    // resolved to, and replaced there by the spelling found.
    const bool absolute = p[0] == '/';
    const std::string_view whole(p);
    std::string result;
    result.reserve(p.size() + 8);
    if (absolute) result.push_back('/');
    std::size_t i = absolute ? 1 : 0;
    bool parent_missing = false;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string::npos) j = p.size();
        const std::string_view comp = whole.substr(i, j - i);
        const bool last = j == p.size();
        if (comp.empty()) {
            if (last) break;
            i = j + 1;
            continue;
        }
        const std::size_t dir_size = result.size();
        result.append(comp);
        const bool known_missing = last && result == p;
        if (!parent_missing && comp != "." && comp != ".." && (known_missing || !lexists(result))) {
            const std::string_view dir = dir_size == 0 ? std::string_view(".") : std::string_view(result).substr(0, dir_size);
            const std::string found = detail::find_case_insensitive(dir, comp);
            if (!found.empty()) {
                result.resize(dir_size);
                result.append(found);
            } else {
                parent_missing = true;
            }
        }
        if (!last) result += '/';
        i = j + 1;
        if (last) break;
    }
    if (!p.empty() && p.back() == '/' && (result.empty() || result.back() != '/')) result += '/';
    return result;
}

}  // namespace

std::string os_path(std::string_view path) {
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    return resolve(std::move(p), false);
}

bool other_spelling(std::string_view path, const char* written, std::string* out) {
    const int saved = errno;
    std::string p(path);
    std::replace(p.begin(), p.end(), '\\', '/');
    *out = resolve(std::move(p), true);
    errno = saved;
    return *out != written;
}

bool spelt_otherwise(const char* written, std::string* other) { return remembered_spelling(written, other, true); }

SpellingsHeld::SpellingsHeld() { ++t_held_depth; }
SpellingsHeld::~SpellingsHeld() {
    if (--t_held_depth == 0) t_held_valid = false;
}

bool known_missing(std::string_view path) { return kept_presence(path) == KeptPresence::Missing; }

KeptPresence kept_presence(std::string_view path) {
    char written[PATH_MAX];
    if (!path_as_written(path, written, sizeof written)) return KeptPresence::Unknown;
    const std::string_view p(written);
    if (p.back() == '/') return KeptPresence::Unknown;
    const std::size_t slash = p.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    if (last == "." || last == "..") return KeptPresence::Unknown;
    const std::string_view dir = slash == std::string_view::npos ? std::string_view() : p.substr(0, slash + 1);
    thread_local std::string found;
    if (!detail::find_kept(dir, last, &found)) return KeptPresence::Unknown;
    return found.empty() ? KeptPresence::Missing : KeptPresence::Present;
}

namespace {

// Tells the folder cache, once the call that holds it returns, that this thread may have made,
// removed or renamed an entry: after the change, so that no look the call itself makes at the
// folder on the way counts as one taken after it.
class OwnChange {
public:
    explicit OwnChange(bool changes = true) : changes_(changes) {}
    ~OwnChange() {
        if (changes_) detail::note_own_change();
    }
    OwnChange(const OwnChange&) = delete;
    OwnChange& operator=(const OwnChange&) = delete;

private:
    bool changes_;
};

}  // namespace

std::FILE* fopen(std::string_view path, const char* mode, int create_mode) {
    if (mode == nullptr) {
        errno = EINVAL;
        return nullptr;
    }
    bool binary = false;
    std::string m;
    for (const char* c = mode; *c != '\0' && *c != ','; ++c) {
        switch (*c) {
            case 'r': case 'w': case 'a': case '+': case 'x': m += *c; break;
            case 'b': binary = true; break;
            default: break;   // t, c, n, S, R, T, D: no meaning here
        }
    }
    if (m.empty()) {
        errno = EINVAL;
        return nullptr;
    }
    // Opening for reading creates nothing, so the name as written is tried first and only a miss
    // pays for the case-insensitive resolution (and only another name is tried again).
    const bool reading = m == "r" || m == "r+";
    const OwnChange change(!reading);   // a file made here is a change of its folder
    char as_written[PATH_MAX];
    const bool written = reading && path_as_written(path, as_written, sizeof as_written);
    if (m == "r" && !binary) {
        // Text mode reads the descriptor itself (no stream below the text stream).
        int fd = -1;
        if (written) {
            std::string other;
            if (spelt_otherwise(as_written, &other)) fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) fd = ::open(as_written, O_RDONLY | O_CLOEXEC);
            if (fd < 0 && other_spelling(path, as_written, &other)) fd = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
        } else {
            fd = ::open(os_path(path).c_str(), O_RDONLY | O_CLOEXEC);
        }
        if (fd < 0) return nullptr;
        TextReader* cookie = new_reader(fd);
        if (cookie == nullptr) {
            ::close(fd);
            errno = ENOMEM;
            return nullptr;
        }
        cookie_io_functions_t io{text_read, nullptr, text_seek, text_close};
        std::FILE* f = ::fopencookie(cookie, "r", io);
        if (f == nullptr) {
            text_close(cookie);
            return nullptr;
        }
        std::setvbuf(f, cookie->buffer, _IOFBF, sizeof cookie->buffer);
        return f;
    }
    // 'e': close-on-exec, so that no child started later inherits the stream.
    const std::string os_mode = m + "e";
    std::FILE* raw = nullptr;
    const bool writing = m == "w" || m == "a" || m == "w+" || m == "a+";
    if (writing && path_as_written(path, as_written, sizeof as_written)) {
        // Writing a file that is there under the name as written (the common case, and then the
        // name's resolution picks that very file): it is opened without creating it, truncated or
        // appended to as the mode says, and readable too with '+'. Only a miss pays for the
        // resolution, which also decides where a new file is made.
        const int flags = (m.size() == 2 ? O_RDWR : O_WRONLY) | O_CLOEXEC | (m[0] == 'w' ? O_TRUNC : O_APPEND);
        const int fd = ::open(as_written, flags);
        if (fd >= 0) {
            raw = ::fdopen(fd, m.c_str());
            if (raw == nullptr) ::close(fd);
            return raw;
        }
    }
    if (writing && create_mode != kNewFileMode) {
        // The file is made with the bits asked for, where the stream would make it.
        const int flags = (m.size() == 2 ? O_RDWR : O_WRONLY) | O_CREAT | (m[0] == 'w' ? O_TRUNC : O_APPEND);
        const int fd = plat::open(path, flags, create_mode);
        if (fd < 0) return nullptr;
        raw = ::fdopen(fd, m.c_str());
        if (raw == nullptr) ::close(fd);
        return raw;
    }
    if (written) {
        std::string other;
        if (spelt_otherwise(as_written, &other)) raw = std::fopen(other.c_str(), os_mode.c_str());
        if (raw == nullptr) raw = std::fopen(as_written, os_mode.c_str());
        if (raw == nullptr && other_spelling(path, as_written, &other)) raw = std::fopen(other.c_str(), os_mode.c_str());
        return raw;
    }
    return std::fopen(os_path(path).c_str(), os_mode.c_str());
}

namespace {

// The names (as written) this thread last made anew after finding them missing under every
// spelling: a staging file that a rename takes away after each write is made again and again.
class MadeAfterMiss {
public:
    bool holds(const char* name) const {
        for (const std::string& n : names_) {
            if (n == name) return true;
        }
        return false;
    }
    void add(const char* name) {
        if (!holds(name)) names_[next_++ % names_.size()] = name;
    }
    void forget(const char* name) {
        for (std::string& n : names_) {
            if (n == name) n.clear();
        }
    }

private:
    std::array<std::string, 4> names_;
    std::size_t next_ = 0;
};

thread_local MadeAfterMiss t_made_after_miss;

}  // namespace

int open(std::string_view path, int flags, int mode) {
    const OwnChange change((flags & O_CREAT) != 0);
    // The common case: the file exists as written, and opening it is the only system call. Only
    // a miss pays for the name's resolution (and creates a new file where it resolves).
    char p[PATH_MAX];
    if ((flags & O_EXCL) == 0 && path_as_written(path, p, sizeof p)) {
        std::string other;
        if (spelt_otherwise(p, &other)) {
            const int fd = ::open(other.c_str(), (flags & ~O_CREAT) | O_CLOEXEC, mode);
            if (fd >= 0) return fd;
        }
        // A name made anew after a miss before is asked of its folder's kept names first: while
        // they show it missing under every spelling, it is made as written at once, as the
        // resolution below would make it, without the open that would fail first.
        const bool create = (flags & O_CREAT) != 0;
        if (create && t_made_after_miss.holds(p)) {
            if (known_missing(p)) return ::open(p, flags | O_CLOEXEC, mode);
            t_made_after_miss.forget(p);
        }
        const int fd = ::open(p, (flags & ~O_CREAT) | O_CLOEXEC, mode);
        if (fd >= 0) return fd;
        const bool another = other_spelling(path, p, &other);
        // Without O_CREAT, the name as written was just tried with these very flags: only
        // another spelling is worth an open (errno stays the one the name as written gave).
        if (!another && !create) return -1;
        const int made = ::open(another ? other.c_str() : p, flags | O_CLOEXEC, mode);
        if (made >= 0 && create && !another) t_made_after_miss.add(p);
        return made;
    }
    return ::open(os_path(path).c_str(), flags | O_CLOEXEC, mode);
}

FileInfo stat(std::string_view path) {
    FileInfo info;
    struct stat st {};
    // The name as written first (the name's resolution picks it when it is there); only a miss
    // pays for the resolution, which knows the name is missing as written (no second look at it)
    // and gives no second try when no other spelling is there.
    if (!look_up_spelt(path, [&](const char* name) { return ::stat(name, &st); })) return info;
    info.exists = true;
    info.is_dir = S_ISDIR(st.st_mode);
    info.size = static_cast<std::int64_t>(st.st_size);
    info.mtime = static_cast<std::int64_t>(st.st_mtime);
    info.atime = static_cast<std::int64_t>(st.st_atime);
    info.ctime = static_cast<std::int64_t>(st.st_ctime);
    info.mode = static_cast<std::uint32_t>(st.st_mode);
    return info;
}

bool exists(std::string_view path) { return stat(path).exists; }
bool is_dir(std::string_view path) { return stat(path).is_dir; }

int remove(std::string_view path) {
    const OwnChange change;
    // The common case: the name exists as written and removing it is the only system call. Only
    // a miss pays for the name's resolution.
    char p[PATH_MAX];
    if (path_as_written(path, p, sizeof p)) {
        std::string other;
        if (spelt_otherwise(p, &other) && ::unlink(other.c_str()) == 0) return 0;
        if (::unlink(p) == 0) return 0;
        return other_spelling(path, p, &other) ? ::unlink(other.c_str()) : -1;
    }
    return ::unlink(os_path(path).c_str());
}
int rename(std::string_view from, std::string_view to) {
    // The target is always resolved (a file there in another spelling is the one replaced).
    return rename_to_os_path(from, os_path(to).c_str());
}
int rename_to_os_path(std::string_view from, const char* target) {
    const OwnChange change;
    // The source is tried as written first, and resolved only when it is not there as written.
    char p[PATH_MAX];
    if (path_as_written(from, p, sizeof p)) {
        std::string other;
        if (spelt_otherwise(p, &other) && ::rename(other.c_str(), target) == 0) return 0;
        if (::rename(p, target) == 0) return 0;
        if (errno != ENOENT) return -1;
        // Missing as written: only another spelling of the source is tried (errno stays ENOENT
        // when there is none).
        return other_spelling(from, p, &other) ? ::rename(other.c_str(), target) : -1;
    }
    return ::rename(os_path(from).c_str(), target);
}

int keep_owner_only(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return -1;
    if ((st.st_mode & 077) == 0) return 0;
    return ::fchmod(fd, st.st_mode & 07700);
}

int mkdir(std::string_view path, int mode) {
    const OwnChange change;
    return ::mkdir(os_path(path).c_str(), static_cast<mode_t>(mode));
}
int rmdir(std::string_view path) {
    const OwnChange change;
    return ::rmdir(os_path(path).c_str());
}
int chdir(std::string_view path) {
    const OwnChange change;   // a relative folder names another one from now on
    return ::chdir(os_path(path).c_str());
}

int open_dir(std::string_view path) {
    int fd = -1;
    const auto look = [&fd](const char* name) {
        fd = ::open(name[0] == '\0' ? "." : name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        return fd >= 0 ? 0 : -1;
    };
    return look_up_spelt(path.empty() ? std::string_view(".") : path, look) ? fd : -1;
}

bool read_dir_entries(int fd, void (*each)(const char* name, void* context), void* context) {
    // The entries are read straight into a buffer the thread keeps (as large as the C library's
    // directory stream takes): a stream would take it from the heap and ask the status of the
    // directory for every listing.
    // A listing made from within each (of another folder) takes a buffer of its own.
    constexpr std::size_t kBufferSize = 32768;
    thread_local std::unique_ptr<char[]> kept;
    thread_local bool kept_in_use = false;
    std::unique_ptr<char[]> own;
    const bool nested = kept_in_use;
    std::unique_ptr<char[]>& buffer = nested ? own : kept;
    if (!buffer) buffer.reset(new (std::nothrow) char[kBufferSize]);
    if (!buffer) {
        errno = ENOMEM;
        return false;
    }
    char* const buf = buffer.get();
    struct InUse {
        bool nested;
        explicit InUse(bool n) : nested(n) {
            if (!nested) kept_in_use = true;
        }
        ~InUse() {
            if (!nested) kept_in_use = false;
        }
    } in_use(nested);
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, kBufferSize);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return true;
        for (ssize_t off = 0; off < n;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
            off += e->d_reclen;
            each(e->d_name, context);
        }
    }
}

std::vector<std::string> list_dir(std::string_view path) {
    std::vector<std::string> names;
    const int fd = open_dir(path);
    if (fd < 0) return names;
    (void)read_dir_entries(fd, [&names](const char* name) {
        if (std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0) names.emplace_back(name);
    });
    ::close(fd);
    std::sort(names.begin(), names.end());
    return names;
}

std::string current_dir() {
    char buf[PATH_MAX] = {};
    if (::getcwd(buf, sizeof buf) == nullptr) return {};
    return buf;
}

bool write_whole(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace plat
