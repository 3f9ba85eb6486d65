#include "runtime/platform/plat_keystore.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

namespace plat {
namespace {

constexpr const char* kValuesFile = ".values";
constexpr const char* kLockFile = ".lock";
constexpr const char* kMagic = "QRNKEY 1\n";   // the first layout, without a head line
constexpr std::size_t kMaxDirName = 200;

// The path of a file in a key's directory, made in one piece.
std::string in_dir(std::string_view dir, std::string_view file) {
    std::string path;
    path.reserve(dir.size() + 1 + file.size());
    path.append(dir).append(1, '/').append(file);
    return path;
}

// The same path, for a system call: put together on the stack (on the heap only when long).
// An empty dir gives the file's name alone (a path relative to an open folder).
class FilePath {
public:
    FilePath(std::string_view dir, std::string_view file) {
        const std::size_t sep = dir.empty() ? 0 : 1;
        const std::size_t n = dir.size() + sep + file.size();
        char* out = buf_;
        if (n >= sizeof buf_) {
            long_.resize(n);
            out = long_.data();
        }
        if (sep != 0) {
            std::memcpy(out, dir.data(), dir.size());
            out[dir.size()] = '/';
        }
        if (!file.empty()) std::memcpy(out + dir.size() + sep, file.data(), file.size());
        if (out == buf_) buf_[n] = '\0';
        path_ = out;
    }
    FilePath(const FilePath&) = delete;
    FilePath& operator=(const FilePath&) = delete;
    const char* c_str() const { return path_; }

private:
    char buf_[512];
    std::string long_;
    const char* path_ = nullptr;
};

// A key's folder as the system calls reach it: by the path rel below the open folder fd (rel
// empty: fd is the key's folder itself), or, with fd AT_FDCWD, by its whole path. Working below
// a folder opened once spares the kernel a walk of the whole path from the root at each call.
// dir is always the folder's whole path: what this process keeps of a key is kept under it, and
// reports name it.
struct Place {
    int fd = AT_FDCWD;
    std::string_view rel;
    const std::string* dir = nullptr;
    Place(const std::string& whole) : rel(whole), dir(&whole) {}   // NOLINT: a whole path is a place
    Place(int at, std::string_view below, const std::string& whole) : fd(at), rel(below), dir(&whole) {}
    // The path of a file in the folder, relative to fd.
    FilePath file(std::string_view name) const { return FilePath(rel, name); }
};

const char* type_tag(std::uint32_t type);

// A values file that cannot be read as one: a critical line in the calling thread's trace.
void report_damage(const std::string& file, const char* what) {
    OS_DIAG_trace("KEY STORE: damaged values file '%s': %s", file.c_str(), what);
}

// The key store's calls are C-style: no exception may leave them. Memory running out gives 8,
// anything else thrown (a length no file can hold) 13.
template <class Fn>
std::uint32_t no_throw(Fn&& fn) noexcept {
    try {
        return fn();
    } catch (const std::bad_alloc&) {
        return kErrNotEnoughMemory;
    } catch (...) {
        return kErrInvalidData;
    }
}

struct Value {
    std::string name;
    std::uint32_t type = kRegSz;
    std::string data;
};

std::size_t digits(std::size_t n) {
    std::size_t d = 1;
    while (n >= 10) {
        n /= 10;
        ++d;
    }
    return d;
}

// The bytes a value takes in a values file (its "value" line, name and data).
std::size_t value_bytes(const Value& v) {
    return std::strlen(type_tag(v.type)) + digits(v.name.size()) + digits(v.data.size()) + 9 + v.name.size() +
           v.data.size() + 2;
}

std::string lower(std::string_view s);
bool iequal(std::string_view a, std::string_view b);

// A hash of a name that ignores case.
std::uint64_t name_hash(std::string_view name) {
    std::uint64_t h = 0xCBF29CE484222325ULL;
    for (char c : name) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001B3ULL;
    }
    return h;
}

struct KeyFile {
    std::string spelling;
    TimeMs stamp;
    std::vector<Value> values;
    std::unordered_multimap<std::uint64_t, std::size_t> index;   // name hash -> place in values
    std::size_t live = 0;        // bytes of the values as a rewrite would write them
    std::size_t committed = 0;   // the file's committed length: records past it are not part of the key
    bool rewrite = false;        // the next write rewrites the file (old layout, or bytes past the commit)
    bool indexed = false;        // index is built (only a key of many values being changed builds it)
    // The file's bytes up to its commit, when this process wrote or read them whole and they fit
    // one page (else empty): a change then writes its record and the moved head line at once.
    std::string image;

    // The index entry of the name, or index.end().
    std::unordered_multimap<std::uint64_t, std::size_t>::iterator slot(std::string_view name) {
        auto [it, end] = index.equal_range(name_hash(name));
        for (; it != end; ++it) {
            if (iequal(values[it->second].name, name)) return it;
        }
        return index.end();
    }
    const Value* find(std::string_view name) const {
        if (indexed) {
            auto [it, end] = index.equal_range(name_hash(name));
            for (; it != end; ++it) {
                if (iequal(values[it->second].name, name)) return &values[it->second];
            }
            return nullptr;
        }
        for (const Value& v : values) {
            if (iequal(v.name, name)) return &v;
        }
        return nullptr;
    }
    void build_index() {
        if (indexed) return;
        index.clear();
        index.reserve(values.size());
        for (std::size_t i = 0; i < values.size(); ++i) index.emplace(name_hash(values[i].name), i);
        indexed = true;
    }
    // A value of a rewritten file's own list: names there are unique.
    void add_listed(Value v) {
        live += value_bytes(v);
        if (indexed) index.emplace(name_hash(v.name), values.size());
        values.push_back(std::move(v));
    }
    // A key of a few values is searched in order: its index would cost more to build than the
    // searches it spares.
    static constexpr std::size_t kIndexFrom = 16;
    void set(std::string_view name, std::uint32_t type, std::string data) {
        Value* found = nullptr;
        if (!indexed && values.size() < kIndexFrom) {
            for (Value& v : values) {
                if (iequal(v.name, name)) {
                    found = &v;
                    break;
                }
            }
        } else {
            build_index();
            if (auto it = slot(name); it != index.end()) found = &values[it->second];
        }
        if (found != nullptr) {
            live -= value_bytes(*found);
            found->type = type;
            found->data = std::move(data);
            live += value_bytes(*found);
            return;
        }
        if (indexed) index.emplace(name_hash(name), values.size());
        values.push_back(Value{std::string(name), type, std::move(data)});
        live += value_bytes(values.back());
    }
    bool erase(std::string_view name) {
        if (!indexed) {
            // The search costs what the erase costs: no index is built for it.
            for (auto v = values.begin(); v != values.end(); ++v) {
                if (!iequal(v->name, name)) continue;
                live -= value_bytes(*v);
                values.erase(v);
                return true;
            }
            return false;
        }
        auto it = slot(name);
        if (it == index.end()) return false;
        const std::size_t at = it->second;
        live -= value_bytes(values[at]);
        values.erase(values.begin() + static_cast<std::ptrdiff_t>(at));
        index.erase(it);
        for (auto& [h, i] : index) {
            if (i > at) --i;
        }
        return true;
    }
};

std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// The directory name of a key name: folded to lower case, letters, digits, '_' and '-' kept,
// everything else %XX (so '.', '/', NUL and the store's own ".values" can never be a key).
std::string dir_name(std::string_view name) {
    // Folded to lower case, so every spelling of a name finds the one directory.
    return escape_file_name(lower(name), "", kMaxDirName);
}

// Appends dir_name(name) to *out, written in place (a name whose escaped form is too long for
// a directory name goes through dir_name for its cut and hash).
// Per byte: the byte a directory name keeps for it (letters folded to lower case), or 0 when it
// is escaped as %XX.
constexpr struct DirNameBytes {
    char kept[256] = {};
    unsigned char extra[256] = {};   // 2 for an escaped byte: "%XX" in place of one byte
    constexpr DirNameBytes() {
        for (int c = 0; c < 256; ++c) {
            if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-') {
                kept[c] = static_cast<char>(c);
            } else if (c >= 'A' && c <= 'Z') {
                kept[c] = static_cast<char>(c - 'A' + 'a');
            } else {
                extra[c] = 2;
            }
        }
    }
} kDirNameBytes;

void append_dir_name(std::string* out, std::string_view name) {
    std::size_t n = name.size();
    for (unsigned char c : name) n += kDirNameBytes.extra[c];
    if (n > kMaxDirName) {
        out->append(dir_name(name));
        return;
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::size_t at = out->size();
    out->resize(at + n);
    char* o = out->data();
    for (unsigned char c : name) {
        if (const char k = kDirNameBytes.kept[c]) {
            o[at++] = k;
        } else {
            o[at++] = '%';
            o[at++] = kHex[c >> 4];
            o[at++] = kHex[c & 0xF];
        }
    }
}

std::vector<std::string> split_path(std::string_view path) {
    std::vector<std::string> comps;
    std::size_t i = 0;
    while (i <= path.size()) {
        std::size_t j = path.find('\\', i);
        if (j == std::string_view::npos) j = path.size();
        if (j > i) comps.emplace_back(path.substr(i, j - i));
        i = j + 1;
    }
    return comps;
}

// The next non-empty component of a '\\'-separated path from *pos on (split_path's components, in
// turn, without a list of copies); false past the last.
bool next_component(std::string_view path, std::size_t* pos, std::string_view* out) {
    while (*pos <= path.size()) {
        std::size_t j = path.find('\\', *pos);
        if (j == std::string_view::npos) j = path.size();
        const std::size_t i = *pos;
        *pos = j + 1;
        if (j > i) {
            *out = path.substr(i, j - i);
            return true;
        }
    }
    return false;
}

const char* hive_dir_name(Hive hive) { return hive == Hive::LocalMachine ? "HKLM" : "HKCU"; }

const char* type_tag(std::uint32_t type) {
    switch (type) {
        case kRegSz: return "REG_SZ";
        case kRegExpandSz: return "REG_EXPAND_SZ";
        case kRegDword: return "REG_DWORD";
        case kRegMultiSz: return "REG_MULTI_SZ";
        default: return nullptr;
    }
}

bool tag_type(std::string_view tag, std::uint32_t* type) {
    for (std::uint32_t t : {kRegSz, kRegExpandSz, kRegDword, kRegMultiSz}) {
        if (tag == type_tag(t)) {
            *type = t;
            return true;
        }
    }
    return false;
}

// Calls fn(name, d_type) for each entry of the folder open in fd but "." and "..", until fn
// returns false; read from its start with a buffer on the stack (a directory stream allocates
// 32 KB for each listing). A read that fails ends the listing, as the end of a directory stream
// would. fd stays open.
template <class Fn>
void each_entry_of(int fd, Fn&& fn) {
    alignas(8) char buf[4096];
    for (bool more = true; more;) {
        const long n = ::syscall(SYS_getdents64, fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        for (long at = 0; at < n && more;) {
            const auto* e = reinterpret_cast<const struct dirent64*>(buf + at);
            at += e->d_reclen;
            if (e->d_name[0] == '.' && (e->d_name[1] == '\0' || (e->d_name[1] == '.' && e->d_name[2] == '\0'))) continue;
            more = fn(static_cast<const char*>(e->d_name), e->d_type);
        }
    }
}

// ---- the values file ----

// The head line of a values file: the committed length, the length committed before it, and a
// check of both. A writer appends its record past the committed length and then moves the
// length in this line, so a reader takes the key as of one whole write: a record still being
// written, or left half written by a writer that died, lies past the length and is not part of
// the key. The check tells a head line caught while it is rewritten from a whole one.
constexpr std::size_t kHeadSize = 52;   // "QRNKEY 2 " 16 hex, ' ', 16 hex, ' ', 8 hex, '\n'
constexpr std::size_t kImageRoom = 4096;   // the most of a file kept as its image (KeyFile::image)

std::uint32_t head_check(std::uint64_t committed, std::uint64_t previous) {
    std::uint64_t h = 0x51ED270B9E3779B9ULL;
    for (std::uint64_t x : {committed, previous}) {
        h ^= x;
        h *= 0x100000001B3ULL;
        h ^= h >> 29;
    }
    return static_cast<std::uint32_t>(h);
}

// Writes the head line (kHeadSize bytes) at out.
void put_head(char* out, std::uint64_t committed, std::uint64_t previous) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto hex = [](char* at, std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) {
            at[i] = kHex[v & 0xF];
            v >>= 4;
        }
    };
    std::memcpy(out, "QRNKEY 2 ", 9);
    hex(out + 9, committed, 16);
    out[25] = ' ';
    hex(out + 26, previous, 16);
    out[42] = ' ';
    hex(out + 43, head_check(committed, previous), 8);
    out[51] = '\n';
}

// n in decimal at the end of out.
void append_number(std::string* out, std::uint64_t n) {
    char digits[24];
    const auto r = std::to_chars(digits, digits + sizeof digits, n);
    out->append(digits, static_cast<std::size_t>(r.ptr - digits));
}

// A value's record: its "value" line, its name and its data.
void append_value(std::string* out, std::string_view name, std::uint32_t type, std::string_view data) {
    *out += "value ";
    *out += type_tag(type);
    *out += ' ';
    append_number(out, name.size());
    *out += ' ';
    append_number(out, data.size());
    *out += '\n';
    *out += name;
    *out += '\n';
    *out += data;
    *out += '\n';
}

void append_value(std::string* out, const Value& v) { append_value(out, v.name, v.type, v.data); }

void append_stamp(std::string* out, TimeMs stamp) {
    *out += "stamp ";
    if (stamp.sec < 0) {
        *out += '-';
        append_number(out, 0 - static_cast<std::uint64_t>(stamp.sec));
    } else {
        append_number(out, static_cast<std::uint64_t>(stamp.sec));
    }
    *out += ' ';
    append_number(out, static_cast<unsigned>(stamp.ms));
    *out += '\n';
}

// The whole file: the head line, the key's spelling, its stamp, its values in order.
// Room for it all is taken at once (a name and stamp line take far less than 64 bytes with
// their numbers), and the head line is written in place.
std::string serialize(const KeyFile& kf) {
    std::string out;
    out.reserve(kHeadSize + 64 + kf.spelling.size() + kf.live);
    out.assign(kHeadSize, ' ');
    out += "name ";
    append_number(&out, kf.spelling.size());
    out += '\n';
    out += kf.spelling;
    out += '\n';
    append_stamp(&out, kf.stamp);
    for (const Value& v : kf.values) append_value(&out, v);
    put_head(out.data(), out.size(), out.size());
    return out;
}

class Reader {
public:
    explicit Reader(std::string_view s) : s_(s) {}
    bool at_end() const { return pos_ >= s_.size(); }
    bool line(std::string_view* out) {
        std::size_t nl = s_.find('\n', pos_);
        if (nl == std::string_view::npos) return false;
        *out = s_.substr(pos_, nl - pos_);
        pos_ = nl + 1;
        return true;
    }
    bool bytes(std::size_t n, std::string* out) {
        if (s_.size() - pos_ < n + 1 || s_[pos_ + n] != '\n') return false;
        out->assign(s_.substr(pos_, n));
        pos_ += n + 1;
        return true;
    }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

bool parse_size(std::string_view text, std::size_t* out) {
    if (text.empty() || text.size() > 12) return false;
    std::size_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::size_t>(c - '0');
    }
    *out = v;
    return true;
}

// The blank-separated words of a header line; no line of the file has more than four, so a
// fifth only marks the line as malformed (size() 5).
struct Words {
    std::string_view w[5];
    std::size_t n = 0;
    std::size_t size() const { return n; }
    std::string_view operator[](std::size_t i) const { return w[i]; }
};

Words words(std::string_view line) {
    Words out;
    std::size_t i = 0;
    while (i < line.size() && out.n < 5) {
        std::size_t j = line.find(' ', i);
        if (j == std::string_view::npos) j = line.size();
        out.w[out.n++] = line.substr(i, j - i);
        i = j + 1;
    }
    return out;
}

bool parse_hex(std::string_view text, std::uint64_t* out) {
    if (text.size() != 16 && text.size() != 8) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (d < 0) return false;
        v = v * 16 + static_cast<std::uint64_t>(d);
    }
    *out = v;
    return true;
}

// The records of a values file after its head line: the spelling and the first stamp, then
// values, later stamps and deletions in the order they were written.
bool parse_body(std::string_view body, KeyFile* kf) {
    Reader r(body);
    std::string_view ln;
    std::size_t n = 0;
    if (!r.line(&ln)) return false;
    Words w = words(ln);
    if (w.size() != 2 || w[0] != "name" || !parse_size(w[1], &n) || !r.bytes(n, &kf->spelling)) return false;
    bool stamped = false;
    bool appended = false;   // past the file's own list of values (unique names)
    // Every value begins a line: the lines left bound the number of values.
    kf->values.reserve(static_cast<std::size_t>(std::count(body.begin(), body.end(), '\n')) / 3);
    std::string name;
    std::string data;
    while (!r.at_end()) {
        if (!r.line(&ln)) return false;
        w = words(ln);
        if (w.size() == 3 && w[0] == "stamp") {
            std::size_t sec = 0;
            std::size_t ms = 0;
            if (!parse_size(w[1], &sec) || !parse_size(w[2], &ms) || ms > 999) return false;
            kf->stamp = TimeMs{static_cast<std::int64_t>(sec), static_cast<std::uint16_t>(ms)};
            appended = stamped;   // a later stamp begins the appended records
            stamped = true;
            continue;
        }
        if (!stamped) return false;   // the key's stamp comes first
        std::size_t nlen = 0;
        std::size_t dlen = 0;
        std::uint32_t type = 0;
        if (w.size() == 2 && w[0] == "delete" && parse_size(w[1], &nlen) && r.bytes(nlen, &name)) {
            kf->erase(name);
            continue;
        }
        if (w.size() != 4 || w[0] != "value" || !tag_type(w[1], &type) || !parse_size(w[2], &nlen) ||
            !parse_size(w[3], &dlen)) {
            return false;
        }
        if (!r.bytes(nlen, &name) || !r.bytes(dlen, &data)) return false;
        if (appended) {
            kf->set(name, type, std::move(data));
        } else {
            kf->add_listed(Value{name, type, std::move(data)});
        }
        data = std::string();
    }
    return stamped;
}

// Reads a key's values file: 0, 2 (no file), 13 (not readable as one). With keep_fd the file
// stays open (read-write with writable) for the caller; *ident gets its identity.
std::uint32_t load_open_file(const std::string& dir, int fd, KeyFile* kf, int* keep_fd, struct stat* ident);

std::uint32_t load_file(const Place& dir, KeyFile* kf, int* keep_fd = nullptr, bool writable = false,
                        struct stat* ident = nullptr) {
    int fd = ::openat(dir.fd, dir.file(kValuesFile).c_str(), (writable ? O_RDWR : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    return load_open_file(*dir.dir, fd, kf, keep_fd, ident);
}

// The same read of the values file of dir, already open in fd (which it takes: kept for the
// caller in *keep_fd when read, else closed).
std::uint32_t load_open_file(const std::string& dir, int fd, KeyFile* kf, int* keep_fd, struct stat* ident) {
    // One buffer per thread, kept between reads: a big key is read without fresh pages each time.
    thread_local std::string content;
    bool ok = false;
    struct stat st {};
    // A writer appends its record, then moves the committed length: a read that catches the head
    // line ahead of the bytes it read, or in the middle of its rewrite, reads again.
    for (int attempt = 0; attempt < 4 && !ok; ++attempt) {
        if (::fstat(fd, &st) != 0) break;
        const std::size_t size = static_cast<std::size_t>(st.st_size);
        content.assign(size, '\0');
        std::size_t got = 0;
        while (got < size) {
            ssize_t n = ::pread(fd, content.data() + got, size - got, static_cast<off_t>(got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        if (got < size) continue;
        *kf = KeyFile();
        if (content.compare(0, std::strlen(kMagic), kMagic) == 0) {
            // The first layout: no head line, rewritten whole by the next write.
            ok = parse_body(std::string_view(content).substr(std::strlen(kMagic)), kf);
            kf->committed = size;
            kf->rewrite = true;
            break;
        }
        Words w = words(std::string_view(content).substr(0, content.find('\n')));
        std::uint64_t committed = 0;
        std::uint64_t previous = 0;
        std::uint64_t check = 0;
        if (size < kHeadSize || content[kHeadSize - 1] != '\n' || w.size() != 5 || w[0] != "QRNKEY" || w[1] != "2" ||
            !parse_hex(w[2], &committed) || !parse_hex(w[3], &previous) || !parse_hex(w[4], &check) ||
            check != head_check(committed, previous) || previous > committed || committed < kHeadSize) {
            continue;
        }
        std::size_t end = static_cast<std::size_t>(committed);
        if (end > size) {
            // The head line ran ahead of the last record: the file lost that write whole (the
            // system stopped before its bytes reached the disk) or it is damaged.
            if (attempt < 3 || previous != size) continue;
            end = size;
        }
        ok = parse_body(std::string_view(content).substr(kHeadSize, end - kHeadSize), kf);
        kf->committed = end;
        kf->rewrite = end != size;   // bytes past the commit: the next write starts a clean file
        if (ok && !kf->rewrite && end <= kImageRoom) kf->image.assign(content, 0, end);
    }
    if (!ok) report_damage(in_dir(dir, kValuesFile), "it cannot be read as a values file");
    if (content.capacity() > (std::size_t{8} << 20)) std::string().swap(content);
    if (ident != nullptr) *ident = st;
    if (keep_fd != nullptr && ok) {
        *keep_fd = fd;
    } else {
        ::close(fd);
    }
    return ok ? kErrSuccess : kErrInvalidData;
}

std::uint32_t write_all(int fd, std::string_view bytes, off_t at) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done, at + static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return error_from_errno(n < 0 ? errno : ENOSPC);
        done += static_cast<std::size_t>(n);
    }
    return kErrSuccess;
}

// The name of a temporary file or folder of the calling thread ("<prefix>.<pid>.<tid>"), put
// together once per thread and process (and prefix).
template <const char* Prefix>
const char* thread_tmp_name() {
    thread_local char name[64] = "";
    thread_local std::uint64_t made_in = ~std::uint64_t{0};
    const std::uint64_t generation = fork_generation();
    if (made_in != generation) {
        std::snprintf(name, sizeof name, "%s.%d.%d", Prefix, process_id(), thread_id());
        made_in = generation;
    }
    return name;
}

// The calling thread's temporary values file ("/.values.tmp.<pid>.<tid>").
constexpr char kTmpValuesPrefix[] = "/.values.tmp";
const char* tmp_values_name() { return thread_tmp_name<kTmpValuesPrefix>(); }

// Whether renames that refuse to replace a file work here (they may not on some file systems).
std::atomic<bool> g_no_replace_works{true};

// Moves each time this process takes a key's values file from its path: a new file renamed over
// it, the key deleted or renamed, or keys' folders removed behind the store's back (see
// reg_test_forget_below). A handle's values file that nothing in this process took away since
// the handle wrote it is still linked, unless another process took it (see reg_close).
std::atomic<std::uint64_t> g_files_taken{0};
void file_taken() { g_files_taken.fetch_add(1, std::memory_order_acq_rel); }

// Replaces the values file by a temporary file and a rename. With keep_fd the new file stays
// open read-write for the caller (*keep_fd; *ident gets its identity, its size the commit). With
// only_new, a values file already there is kept: 183 (the temporary file removed), and 2 when
// the file system cannot tell (the caller then looks whether one is there first).
std::uint32_t store_file(const Place& dir, const KeyFile& kf, int* keep_fd = nullptr,
                         struct stat* ident = nullptr, bool only_new = false) {
    if (only_new && !g_no_replace_works.load(std::memory_order_relaxed)) return kErrFileNotFound;
    std::string content = serialize(kf);
    const FilePath tmp = dir.file(tmp_values_name() + 1);   // the name without its leading '/'
    int fd = ::openat(dir.fd, tmp.c_str(),
                      (keep_fd != nullptr ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return error_from_errno(errno);
    std::uint32_t err = write_all(fd, content, 0);
    if (err == kErrSuccess && keep_fd != nullptr && ::fstat(fd, ident) != 0) err = error_from_errno(errno);
    if (err != kErrSuccess) {
        ::close(fd);
        ::unlinkat(dir.fd, tmp.c_str(), 0);
        return err;
    }
    if (keep_fd != nullptr) {
        if ((only_new ? ::renameat2(dir.fd, tmp.c_str(), dir.fd, dir.file(kValuesFile).c_str(), RENAME_NOREPLACE)
                      : ::renameat(dir.fd, tmp.c_str(), dir.fd, dir.file(kValuesFile).c_str())) != 0) {
            const int e = errno;
            err = e == EEXIST && only_new ? kErrAlreadyExists : error_from_errno(e);
            if (only_new && (e == EINVAL || e == ENOSYS)) {
                g_no_replace_works.store(false, std::memory_order_relaxed);
                err = kErrFileNotFound;
            }
            ::close(fd);
            ::unlinkat(dir.fd, tmp.c_str(), 0);
            return err;
        }
        if (!only_new) file_taken();
        *keep_fd = fd;
        return kErrSuccess;
    }
    if (::close(fd) != 0 || ::renameat(dir.fd, tmp.c_str(), dir.fd, dir.file(kValuesFile).c_str()) != 0) {
        err = error_from_errno(errno);
        ::unlinkat(dir.fd, tmp.c_str(), 0);
        return err;
    }
    file_taken();
    return kErrSuccess;
}

// Writes one change of the key: appended to its values file (open read-write in fd, as loaded
// into kf, which already holds the change) when the file is clean and its records past the
// key's own list stay below half the key's size (and a few KB), else the whole file anew: a
// value costs its own bytes, and a read of the key reads little besides the key. The caller holds the key's lock. *replaced: the file was rewritten
// (fd no longer names it). head_page (optional): the first page of fd's file mapped shared for
// writing: the head line moves by a store to it, which readers see at once as they see a write,
// without a second write call.
std::uint32_t commit_change(const Place& dir, int fd, KeyFile* kf, std::string_view record, bool* replaced,
                            char* head_page = nullptr) {
    *replaced = false;
    const std::size_t after = kf->committed + record.size();
    const std::size_t whole = kHeadSize + 64 + kf->spelling.size() + kf->live;   // the file rewritten
    if (fd < 0 || kf->rewrite || kf->committed < kHeadSize || after > whole + whole / 2 + 4096) {
        *replaced = true;
        return store_file(dir, *kf);
    }
    std::uint32_t rc = kErrSuccess;
    if (kf->image.size() == kf->committed && after <= kImageRoom) {
        // The whole page in one write: the bytes before the record are written as they are, and
        // a reader that catches the head line ahead of the record reads again (see load_open_file).
        kf->image.append(record);
        put_head(kf->image.data(), after, kf->committed);
        rc = write_all(fd, kf->image, 0);
    } else {
        if (!kf->image.empty()) std::string().swap(kf->image);
        rc = write_all(fd, record, static_cast<off_t>(kf->committed));
        if (rc == kErrSuccess && head_page != nullptr) {
            // Stored once the record is in the file, as the write below would put it.
            put_head(head_page, after, kf->committed);
        } else if (rc == kErrSuccess) {
            char head[kHeadSize];
            put_head(head, after, kf->committed);
            rc = write_all(fd, std::string_view(head, kHeadSize), 0);
        }
    }
    if (rc != kErrSuccess) {
        kf->rewrite = true;   // whatever reached the file lies past the commit
        kf->image.clear();
        return rc;
    }
    kf->committed = after;
    return kErrSuccess;
}

// The key's lock (an exclusive flock on its lock file), held for one read-modify-write.
class KeyLock {
public:
    explicit KeyLock(const Place& dir) {
        fd_ = ::openat(dir.fd, dir.file(kLockFile).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd_ < 0) {
            err_ = error_from_errno(errno);
            return;
        }
        if (!lock_exclusive(fd_)) {
            err_ = error_from_errno(errno);
            ::close(fd_);
            fd_ = -1;
        }
    }
    ~KeyLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    KeyLock(const KeyLock&) = delete;
    KeyLock& operator=(const KeyLock&) = delete;
    std::uint32_t error() const { return err_; }
    // Lets the lock go and hands its file over, open, to the caller (-1 when it was not taken).
    int keep() {
        const int fd = keep_locked();
        if (fd >= 0) ::flock(fd, LOCK_UN);
        return fd;
    }
    // Hands the lock file over to the caller with the lock still held (-1 when it was not taken).
    int keep_locked() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    static bool lock_exclusive(int fd) {
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) return false;
        }
        return true;
    }

private:
    int fd_ = -1;
    std::uint32_t err_ = kErrSuccess;
};

// The calling thread's folder for a key being made (".key.tmp.<pid>.<tid>"). It starts with '.',
// as no key's folder does: a listing of subkeys never takes it for one.
constexpr char kTmpKeyPrefix[] = ".key.tmp";
const char* tmp_key_name() { return thread_tmp_name<kTmpKeyPrefix>(); }

// Removes the folder of a key being made that was left behind (its values and lock files, then
// the folder); false when it is still there. A folder that holds more (the keys made below the
// key in the same folder, see make_key_whole) is listed and emptied first.
bool remove_tmp_key(int at, const std::string& folder) {
    ::unlinkat(at, FilePath(folder, kValuesFile).c_str(), 0);
    ::unlinkat(at, FilePath(folder, kLockFile).c_str(), 0);
    if (::unlinkat(at, folder.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return true;
    if (errno != ENOTEMPTY && errno != EEXIST) return false;
    const int fd = ::openat(at, folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<std::string> entries;
    each_entry_of(fd, [&entries](const char* entry, unsigned char) {
        entries.emplace_back(entry);
        return true;
    });
    bool emptied = true;
    for (const std::string& entry : entries) {
        if (::unlinkat(fd, entry.c_str(), 0) != 0 && (errno != EISDIR || !remove_tmp_key(fd, entry))) emptied = false;
    }
    ::close(fd);
    return emptied && ::unlinkat(at, folder.c_str(), AT_REMOVEDIR) == 0;
}

// A key made whole where no reader can see it half made: its folder is filled under a name of the
// calling thread's own (its values file as kf holds it, and its lock file) and then moved to the
// key's name, which a rename refuses to take when a folder is there. The caller holds the
// parent's lock. chain (backslashes apart, may be empty): the keys to make below the key, each
// below the one before, made in the same folder before the move, so that the keys of a path not
// there yet appear at once, each listing its subkey, and no key's stamp is moved for the subkey
// made below it a moment later (each takes the stamp of kf). On success *values_fd holds the
// deepest key's values file open read-write (*ident its identity) and *lock_fd its lock file,
// locked when hold is set (nobody else can have it then); with a chain, *top_fd holds the values
// file of the key itself open read-write (*top_ident its identity), and the keys between keep no
// file open.
// 183: a key's folder is there already (made meanwhile); any other failure leaves the key to the
// steps that make it in place. Nothing of the folders being made stays behind either way.
std::uint32_t make_key_whole(const Place& below, const KeyFile& kf, std::string_view chain, bool hold, int* values_fd,
                             struct stat* ident, int* lock_fd, int* top_fd = nullptr,
                             struct stat* top_ident = nullptr, std::string* image = nullptr) {
    if (!g_no_replace_works.load(std::memory_order_relaxed)) return kErrFileNotFound;
    const std::string_view rel = below.rel;
    const std::size_t cut = rel.rfind('/');
    std::string folder(cut == std::string_view::npos ? std::string_view() : rel.substr(0, cut + 1));
    folder.append(tmp_key_name());
    if (::mkdirat(below.fd, folder.c_str(), 0700) != 0) {
        // Left by a process of the same ids that stopped while it made a key.
        if (errno != EEXIST || !remove_tmp_key(below.fd, folder) || ::mkdirat(below.fd, folder.c_str(), 0700) != 0) {
            return kErrFileNotFound;
        }
    }
    std::uint32_t rc = kErrSuccess;
    // The folder of the key being filled: folder, then each key of the chain below it.
    std::string level(folder);
    KeyFile above;   // the keys of the chain: a name and the stamp of kf
    std::size_t pos = 0;
    std::string_view name;
    int top = -1;
    for (bool more = next_component(chain, &pos, &name); more && rc == kErrSuccess;) {
        // A key above the deepest: its files written and closed (the key itself's kept open for
        // the caller), its lock file made empty.
        const bool first = level.size() == folder.size();
        const int fd = ::openat(below.fd, FilePath(level, kValuesFile).c_str(),
                                (first ? O_RDWR : O_WRONLY) | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool ok = fd >= 0 && write_all(fd, serialize(first ? kf : above), 0) == kErrSuccess;
        if (first && fd >= 0) {
            top = fd;
            ok = ok && ::fstat(fd, top_ident) == 0;
        } else if (fd >= 0 && ::close(fd) != 0) {
            ok = false;
        }
        if (!ok || ::mknodat(below.fd, FilePath(level, kLockFile).c_str(), S_IFREG | 0600, 0) != 0) {
            rc = kErrFileNotFound;
            break;
        }
        above.spelling.assign(name);
        above.stamp = kf.stamp;
        level += '/';
        append_dir_name(&level, name);
        if (::mkdirat(below.fd, level.c_str(), 0700) != 0) {
            rc = kErrFileNotFound;
            break;
        }
        more = next_component(chain, &pos, &name);
    }
    int vfd = -1;
    int lfd = -1;
    std::string bytes;
    if (rc == kErrSuccess) {
        vfd = ::openat(below.fd, FilePath(level, kValuesFile).c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                       0600);
        if (vfd >= 0) bytes = serialize(level.size() == folder.size() ? kf : above);
        if (vfd < 0 || write_all(vfd, bytes, 0) != kErrSuccess ||
            ::fstat(vfd, ident) != 0) {
            rc = kErrFileNotFound;
        } else {
            lfd = ::openat(below.fd, FilePath(level, kLockFile).c_str(),
                           O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
            if (lfd < 0 || (hold && !KeyLock::lock_exclusive(lfd))) {
                rc = kErrFileNotFound;
            } else if (::renameat2(below.fd, folder.c_str(), below.fd, below.rel.data(), RENAME_NOREPLACE) != 0) {
                const int e = errno;
                rc = e == EEXIST || e == ENOTEMPTY ? kErrAlreadyExists : kErrFileNotFound;
                if (e == EINVAL || e == ENOSYS) g_no_replace_works.store(false, std::memory_order_relaxed);
            }
        }
    }
    if (rc != kErrSuccess) {
        if (vfd >= 0) ::close(vfd);
        if (lfd >= 0) ::close(lfd);
        if (top >= 0) ::close(top);
        remove_tmp_key(below.fd, folder);   // with every level of the chain made in it
        return rc;
    }
    *values_fd = vfd;
    *lock_fd = lfd;
    if (image != nullptr) *image = std::move(bytes);
    if (top_fd != nullptr) {
        *top_fd = top;
    } else if (top >= 0) {
        ::close(top);
    }
    return kErrSuccess;
}

bool is_dir(const Place& place) {
    struct stat st {};
    const int rc = place.rel.empty() ? ::fstatat(place.fd, "", &st, AT_EMPTY_PATH)
                                     : ::fstatat(place.fd, FilePath(place.rel, {}).c_str(), &st, 0);
    return rc == 0 && S_ISDIR(st.st_mode);
}

// ---- test settings ----

std::mutex g_hook_lock;
// "<hive>\<lower-case path>". This and the globals below are never destroyed: a detached thread may
// still open a key while the process exits.
std::set<std::string>& g_denied = *new std::set<std::string>();
bool g_fail_rename = false;
std::uint32_t g_fail_rename_code = kErrAccessDenied;
// Moves with every change of the settings above: a key's state taken before it is another.
std::atomic<std::uint64_t> g_settings_generation{0};

std::string hook_key(Hive hive, const std::vector<std::string>& comps) {
    std::string k = hive_dir_name(hive);
    for (const std::string& c : comps) k += "\\" + lower(c);
    return k;
}

bool denied(Hive hive, const std::vector<std::string>& comps) {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    return !g_denied.empty() && g_denied.count(hook_key(hive, comps)) != 0;
}

// The hive directories, made once per state root; the store is the agent account's own.
std::mutex g_root_lock;
std::string& g_root_env = *new std::string();
std::string& g_root_dir = *new std::string();
bool g_hive_ready[2] = {false, false};   // hive directory known to exist under g_root_dir

// A folder held open for the calls made below it (fd -1: not open).
struct OpenFolder {
    int fd = -1;
    OpenFolder() = default;
    OpenFolder(const OpenFolder&) = delete;
    OpenFolder& operator=(const OpenFolder&) = delete;
    ~OpenFolder() {
        if (fd >= 0) ::close(fd);
    }
    // Opens path (below the folder base) in place of the folder held; a failure leaves none open.
    void open(int base, const char* path) {
        const int next = ::openat(base, path, O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        fd = next;
    }
};

// A hive's folder, held open while its state root is the one in use: the calls of a walk or a
// key's handle name their files below it, so that the kernel does not walk the state root's
// long path at each of them. Handed out shared: a state root given up (tests change it) closes
// its folders once no call still works below them.
using HiveFolder = OpenFolder;
using HiveFolderRef = std::shared_ptr<const HiveFolder>;
HiveFolderRef g_hive_folder[2];        // under g_root_lock; opened at the first call that asks for it
bool g_hive_folder_tried[2] = {false, false};

// Under g_root_lock, with the hive ready at path: its folder, opened at the first call that asks
// (a process that never walks a key holds no descriptor for it).
HiveFolderRef hive_folder_locked(int slot, std::string_view path) {
    if (g_hive_folder[slot] == nullptr && !g_hive_folder_tried[slot]) {
        g_hive_folder_tried[slot] = true;
        auto opened = std::make_shared<HiveFolder>();
        opened->fd = ::open(std::string(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (opened->fd >= 0) g_hive_folder[slot] = std::move(opened);
    }
    return g_hive_folder[slot];
}

// The hive made already under the same state root: its path into *out (room for extra more
// made at once, the room *out has kept), and with folder its folder held open. false when the
// hive is still to be made.
bool made_hive_path(Hive hive, std::size_t extra, std::string* out, HiveFolderRef* folder) {
    const char* env = std::getenv(kStateRootEnv);
    const int slot = hive == Hive::LocalMachine ? 0 : 1;
    std::lock_guard<std::mutex> lock(g_root_lock);
    if (!g_hive_ready[slot] || g_root_dir.empty() || g_root_env.compare(env != nullptr ? env : "") != 0) return false;
    const char* name = hive_dir_name(hive);
    out->reserve(g_root_dir.size() + 1 + std::strlen(name) + extra);
    out->assign(g_root_dir).append(1, '/').append(name);
    if (folder != nullptr) *folder = hive_folder_locked(slot, *out);
    return true;
}

// extra: room the caller wants after the hive's path, reserved at once. folder (optional): the
// hive's folder held open, or null when it could not be opened (the caller then names whole
// paths).
std::string hive_root(Hive hive, std::size_t extra = 0, HiveFolderRef* folder = nullptr) {
    if (folder != nullptr) folder->reset();
    std::string path;
    if (made_hive_path(hive, extra, &path, folder)) return path;
    const char* env = std::getenv(kStateRootEnv);
    const int slot = hive == Hive::LocalMachine ? 0 : 1;
    std::string key = env != nullptr ? env : "";
    std::string base;
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (g_root_dir.empty() || key != g_root_env) {
            g_root_dir = state_dir("registry");
            (void)::chmod(g_root_dir.c_str(), 0700);
            g_root_env = key;
            g_hive_ready[0] = g_hive_ready[1] = false;
            g_hive_folder[0].reset();
            g_hive_folder[1].reset();
            g_hive_folder_tried[0] = g_hive_folder_tried[1] = false;
        }
        base = g_root_dir;
    }
    std::string dir = base + "/" + hive_dir_name(hive);
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (g_hive_ready[slot] && base == g_root_dir) {
            if (folder != nullptr) *folder = hive_folder_locked(slot, dir);
            return dir;
        }
    }
    if (!is_dir(dir)) {
        (void)::mkdir(dir.c_str(), 0700);
        KeyLock lock(dir);
        if (lock.error() == kErrSuccess) {
            KeyFile kf;
            if (load_file(dir, &kf) == kErrFileNotFound) {
                kf.spelling = hive == Hive::LocalMachine ? "HKEY_LOCAL_MACHINE" : "HKEY_CURRENT_USER";
                kf.stamp = clock_now();
                store_file(dir, kf);
            }
        }
    }
    if (is_dir(dir)) {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (base == g_root_dir) {
            g_hive_ready[slot] = true;
            if (folder != nullptr) *folder = hive_folder_locked(slot, dir);
        }
    }
    return dir;
}

// hive_root into *out, whose room is kept: a caller that keeps no copy of the path (a buffer of
// its thread) costs no allocation for it once the hive is made.
void hive_root_into(std::string* out, Hive hive, std::size_t extra = 0) {
    if (!made_hive_path(hive, extra, out, nullptr)) *out = hive_root(hive, extra);
}

// The folder of the hive whose path is root (as hive_root gave it), held open; null when the
// store has since moved to another state root or the folder cannot be opened. With held_only,
// null as well while no call has opened it yet.
HiveFolderRef hive_folder_of(Hive hive, std::string_view root, bool held_only = false) {
    const int slot = hive == Hive::LocalMachine ? 0 : 1;
    const char* name = hive_dir_name(hive);
    const std::size_t n = std::strlen(name);
    std::lock_guard<std::mutex> lock(g_root_lock);
    if (!g_hive_ready[slot] || g_root_dir.empty() || root.size() != g_root_dir.size() + 1 + n ||
        root.compare(0, g_root_dir.size(), g_root_dir) != 0 || root[g_root_dir.size()] != '/' ||
        root.compare(g_root_dir.size() + 1, n, name) != 0) {
        return nullptr;
    }
    if (held_only) return g_hive_folder[slot];
    return hive_folder_locked(slot, root);
}

// The spellings this process read from the heads of values files, by key directory. A
// spelling is written only when a values file is made whole (a new file renamed over the old
// one); appends never touch it. While the key's values file is still the file read, unchanged
// since (same size and times: a file written over in place, as damage may be, is read again),
// its spelling is the one read, and one lstat answers instead of reading the head again. Each
// entry keeps its file open, so that no new file can take its identity.
struct KnownSpelling {
    int fd = -1;
    struct stat seen {};
    std::string spelling;
};

bool same_file_state(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}
constexpr std::size_t kMaxSpellingsWanted = 64;
std::mutex g_spell_lock;
// By key directory. Never destroyed, as the snapshots below.
std::unordered_map<std::string, KnownSpelling>& g_spellings = *new std::unordered_map<std::string, KnownSpelling>();

std::size_t max_spellings() {
    static const std::size_t limit = [] {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxSpellingsWanted;
        return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 16, 1, kMaxSpellingsWanted);
    }();
    return limit;
}

void forget_spelling(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_spell_lock);
    auto it = g_spellings.find(dir);
    if (it == g_spellings.end()) return;
    ::close(it->second.fd);
    g_spellings.erase(it);
}

// Takes fd (the values file of dir, whose head gave spelling) into the kept spellings.
void keep_spelling(const std::string& dir, int fd, const struct stat& st, const std::string& spelling) {
    std::lock_guard<std::mutex> lock(g_spell_lock);
    auto it = g_spellings.find(dir);
    if (it != g_spellings.end()) {
        ::close(it->second.fd);
        g_spellings.erase(it);
    }
    if (g_spellings.size() >= max_spellings()) {
        ::close(g_spellings.begin()->second.fd);
        g_spellings.erase(g_spellings.begin());
    }
    g_spellings.emplace(dir, KnownSpelling{fd, st, spelling});
}

// The key's spelling from the head of its values file (open in fd, size bytes long), without
// reading its values. false when there is no such head yet (a half-made key) or it is damaged
// (*damaged set, and reported when report is set): a length past the end of the file is never
// believed.
bool spelling_from_head(int fd, std::size_t size, const char* file, std::string* out, bool* damaged,
                        bool report) {
    char head[512];
    const ssize_t n = ::pread(fd, head, sizeof head, 0);
    if (n <= 0) return false;
    const std::string_view text(head, static_cast<std::size_t>(n));
    // Past the first line ("QRNKEY 1", or the head line of the current layout).
    const std::size_t first = text.find('\n');
    const std::size_t magic = text.compare(0, 7, "QRNKEY ") == 0 && first != std::string_view::npos ? first + 1 : 0;
    const std::size_t nl = magic == 0 ? std::string_view::npos : text.find('\n', magic);
    std::size_t len = 0;
    if (nl == std::string_view::npos || text.compare(magic, 5, "name ") != 0 ||
        !parse_size(text.substr(magic + 5, nl - magic - 5), &len)) {
        return false;
    }
    if (len >= size || size - nl - 1 < len) {
        if (report) report_damage(file, "the key name's length runs past the end of the file");
        if (damaged != nullptr) *damaged = true;
        return false;
    }
    if (nl + 1 + len <= text.size()) {
        out->assign(text.substr(nl + 1, len));
        return true;
    }
    std::string name(len, '\0');
    if (::pread(fd, name.data(), len, static_cast<off_t>(nl + 1)) != static_cast<ssize_t>(len)) return false;
    *out = std::move(name);
    return true;
}

// The spelling from the read of the key in dir that this process kept, while that read is of the
// file as now shows it (defined with the kept reads below).
bool kept_read_spelling(const std::string& dir, const struct stat& now, std::string* out);

// The spelling of the key in dir when this process read it from the values file that is still
// the key's; false (no system call) when none was kept. A directory whose values file is there
// is a key directory, as is_dir and the head would have shown. A file changed since it was read
// (appended to, or written over in place, as damage may be) has its head read again through the
// file kept open, unless the read kept of the whole key is of the file as it is now.
bool known_spelling(const Place& place, std::string* out) {
    const std::string& dir = *place.dir;
    {
        std::lock_guard<std::mutex> lock(g_spell_lock);
        if (g_spellings.find(dir) == g_spellings.end()) return false;
    }
    const FilePath file = place.file(kValuesFile);
    struct stat now {};
    const bool seen = ::fstatat(place.fd, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    std::lock_guard<std::mutex> lock(g_spell_lock);
    auto it = g_spellings.find(dir);
    if (it == g_spellings.end()) return false;
    KnownSpelling& known = it->second;
    bool same = seen && S_ISREG(now.st_mode) && now.st_dev == known.seen.st_dev && now.st_ino == known.seen.st_ino;
    if (same && !same_file_state(now, known.seen)) {
        std::string spelling;
        // A file moved on by this process's own writes (a stamp or a value appended keeps the
        // name) is most often the file of the read kept of the key, whose spelling needs no read
        // of the head. Else the head is read again; not reported here: it is read again from the
        // path, which reports it.
        same = kept_read_spelling(dir, now, &spelling) ||
               spelling_from_head(known.fd, static_cast<std::size_t>(now.st_size), nullptr, &spelling, nullptr, false);
        if (same) {
            known.spelling = std::move(spelling);
            known.seen = now;
        }
    }
    if (!same) {
        ::close(known.fd);
        g_spellings.erase(it);
        return false;
    }
    *out = known.spelling;
    return true;
}

// The spelling of a key from the head of its values file (see spelling_from_head).
bool read_spelling(const Place& place, std::string* out, bool* damaged = nullptr) {
    if (damaged != nullptr) *damaged = false;
    int fd = ::openat(place.fd, place.file(kValuesFile).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    const bool ok = ::fstat(fd, &st) == 0 &&
                    spelling_from_head(fd, static_cast<std::size_t>(st.st_size),
                                       FilePath(*place.dir, kValuesFile).c_str(), out, damaged, true);
    if (ok) {
        keep_spelling(*place.dir, fd, st, *out);
    } else {
        ::close(fd);
    }
    return ok;
}

}  // namespace

namespace {

// The keys this process read last, shared between its handles: a handle opened on a key that
// another handle has just read takes the values and subkeys it read (after one stat shows the
// values file is still the one read, up to the same commit) instead of reading them again.
// Every change of a key's values or of its direct subkeys writes its values file, so an
// unchanged file means an unchanged key. Each entry keeps the file open, so its identity holds.
struct Snapshot {
    int fd = -1;
    bool writable = false;   // fd is open for writing (a change of the key may go through it)
    dev_t dev = 0;
    ino_t ino = 0;
    std::shared_ptr<KeyFile> kf;   // never changed once kept here
    bool has_subkeys = false;
    std::vector<std::string> subkeys;
    // The key's lock file, open and unlocked, as the handle that wrote the key last kept it (see
    // modify): the next handle to change the key takes both files and writes as that one would.
    int lock_fd = -1;
    std::uint64_t lock_generation = 0;   // fork_generation() when lock_fd was opened
    ~Snapshot() {
        if (fd >= 0) ::close(fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }
};

// Enough for an instance's whole tree of tables, so that a pass over all of them (the mirror's)
// finds every unchanged key as the last pass read it; the least recently used goes first.
// Each kept read holds its file open: at most a quarter of the process's descriptors go to them.
constexpr std::size_t kMaxSnapshotsWanted = 256;
std::size_t max_snapshots() {
    static const std::size_t limit = [] {
        struct rlimit rl {};
        if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return kMaxSnapshotsWanted;
        return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4, 1, kMaxSnapshotsWanted);
    }();
    return limit;
}
constexpr std::size_t kMaxSnapshotBytes = std::size_t{8} << 20;   // of the values files kept
struct SnapEntry {
    std::shared_ptr<Snapshot> snap;
    std::uint64_t used = 0;   // g_snap_clock at the last use
};
std::mutex g_snap_lock;
// By key directory. Never destroyed: a detached thread may still open a key while the process exits.
std::unordered_map<std::string, SnapEntry>& g_snaps = *new std::unordered_map<std::string, SnapEntry>();
std::uint64_t g_snap_clock = 0;
std::size_t g_snap_bytes = 0;

std::size_t g_snap_locks = 0;   // kept reads that hold a lock file as well

// Entries taken out of the kept ones, with their folder's path, for the next read kept: a change
// of a key takes its read out and keeps the read after it, and the entry and the path's room are
// used again instead of made anew. Under g_snap_lock; never destroyed, as g_snaps.
using SnapNode = std::unordered_map<std::string, SnapEntry>::node_type;
constexpr std::size_t kSpareSnapNodes = 8;
std::vector<SnapNode>& g_spare_snap_nodes = *new std::vector<SnapNode>();

// Under g_snap_lock: the entry out of the kept ones, its read handed back.
std::shared_ptr<Snapshot> take_entry(std::unordered_map<std::string, SnapEntry>::iterator it) {
    std::shared_ptr<Snapshot> taken = std::move(it->second.snap);
    g_snap_bytes -= taken->kf->committed;
    if (taken->lock_fd >= 0) --g_snap_locks;
    SnapNode node = g_snaps.extract(it);
    if (g_spare_snap_nodes.capacity() == 0) g_spare_snap_nodes.reserve(kSpareSnapNodes);
    if (g_spare_snap_nodes.size() < kSpareSnapNodes) g_spare_snap_nodes.push_back(std::move(node));
    return taken;
}

// Under g_snap_lock.
void drop_snapshot(std::unordered_map<std::string, SnapEntry>::iterator it) { take_entry(it); }

std::shared_ptr<Snapshot> find_snapshot(const std::string& dir, const struct stat& now) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return nullptr;
    const Snapshot& s = *it->second.snap;
    if (s.dev != now.st_dev || s.ino != now.st_ino || s.kf->committed != static_cast<std::size_t>(now.st_size)) {
        drop_snapshot(it);
        return nullptr;
    }
    it->second.used = ++g_snap_clock;
    return it->second.snap;
}

// Whether the read kept of the key in dir could be taken out of the shared ones for a change of
// the key (see take_writable_snapshot): its file is open for writing and nothing else holds it.
bool writable_snapshot_kept(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return false;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    return s->writable && s.use_count() == 1 && s->kf.use_count() == 1;
}

// The read kept of the key in dir taken out of the shared ones, for a change of the key under its
// lock (see touch_locked): only while its file is open for writing, nothing else holds the read,
// and the file at the key's path, as now shows it, is the file read up to its commit.
std::shared_ptr<Snapshot> take_writable_snapshot(const std::string& dir, const struct stat& now) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return nullptr;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    if (!s->writable || s.use_count() != 1 || s->kf.use_count() != 1) return nullptr;
    if (s->dev != now.st_dev || s->ino != now.st_ino || s->kf->committed != static_cast<std::size_t>(now.st_size)) {
        drop_snapshot(it);
        return nullptr;
    }
    return take_entry(it);
}

// The read kept of the key in dir with the lock file of the handle that wrote it last, taken out
// of the shared ones for a change of the key (see modify): only while nothing else holds the read
// and the lock file was opened in this process (not before a fork). The caller checks, under
// that lock, that the file is still the key's as written.
std::shared_ptr<Snapshot> take_locked_snapshot(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return nullptr;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    if (!s->writable || s->lock_fd < 0 || s.use_count() != 1 || s->kf.use_count() != 1) return nullptr;
    if (s->lock_generation != fork_generation()) return nullptr;
    return take_entry(it);
}

// The order of a key's subkeys as listed: without regard to case first, then as spelt; each pair
// compared in place, with no folded copy of either name.
bool subkey_before(const std::string& a, const std::string& b) {
    const auto fold = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u >= 'A' && u <= 'Z' ? static_cast<unsigned char>(u - 'A' + 'a') : u;
    };
    const std::size_t n = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < n; ++i) {
        if (fold(a[i]) != fold(b[i])) return fold(a[i]) < fold(b[i]);
    }
    return a.size() != b.size() ? a.size() < b.size() : a < b;
}

// Whether the list of subkey spellings names name (without regard to case).
bool lists(const std::vector<std::string>& subkeys, std::string_view name) {
    for (const std::string& s : subkeys) {
        if (iequal(s, name)) return true;
    }
    return false;
}

// Whether the read kept of the key in dir could be taken with its lock file (see
// take_locked_snapshot), and lists no subkeys or lists subkeys without child among them: the look
// for the subkey child then goes by its own path whether the read is taken or not, or, once the
// read is taken, needs no look at all.
bool locked_snapshot_kept(const std::string& dir, std::string_view child) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return false;
    const std::shared_ptr<Snapshot>& s = it->second.snap;
    return s->writable && s->lock_fd >= 0 && s.use_count() == 1 && s->kf.use_count() == 1 &&
           s->lock_generation == fork_generation() && (!s->has_subkeys || !lists(s->subkeys, child));
}

// Whether this process keeps the spelling or a read of the key in dir (most likely there, then).
bool kept_anything_of(const std::string& dir) {
    {
        std::lock_guard<std::mutex> lock(g_spell_lock);
        if (g_spellings.find(dir) != g_spellings.end()) return true;
    }
    std::lock_guard<std::mutex> lock(g_snap_lock);
    return g_snaps.find(dir) != g_snaps.end();
}

// A key deleted or moved: the read kept of it goes now, with the file it holds open, instead of
// when a later look finds it stale or newer reads push it out.
void forget_snapshot(const std::string& dir) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it != g_snaps.end()) drop_snapshot(it);
}

void keep_snapshot(const std::string& dir, std::shared_ptr<Snapshot> snap) {
    const std::size_t bytes = snap->kf->committed;
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it != g_snaps.end()) drop_snapshot(it);
    if (bytes > kMaxSnapshotBytes / 4) return;   // a huge key is not kept for others
    // A kept lock file counts as a kept read: each holds a descriptor.
    const std::size_t locks = snap->lock_fd >= 0 ? 1 : 0;
    while (!g_snaps.empty() && (g_snaps.size() + 1 + g_snap_locks + locks > max_snapshots() ||
                                g_snap_bytes + bytes > kMaxSnapshotBytes)) {
        auto oldest = g_snaps.begin();
        for (auto e = g_snaps.begin(); e != g_snaps.end(); ++e) {
            if (e->second.used < oldest->second.used) oldest = e;
        }
        drop_snapshot(oldest);
    }
    g_snap_bytes += bytes;
    g_snap_locks += locks;
    if (g_spare_snap_nodes.empty()) {
        g_snaps.emplace(dir, SnapEntry{std::move(snap), ++g_snap_clock});
        return;
    }
    SnapNode node = std::move(g_spare_snap_nodes.back());
    g_spare_snap_nodes.pop_back();
    node.key().assign(dir);
    node.mapped() = SnapEntry{std::move(snap), ++g_snap_clock};
    g_snaps.insert(std::move(node));
}

// Under g_spell_lock (g_snap_lock is never held while that one is taken).
bool kept_read_spelling(const std::string& dir, const struct stat& now, std::string* out) {
    std::lock_guard<std::mutex> lock(g_snap_lock);
    auto it = g_snaps.find(dir);
    if (it == g_snaps.end()) return false;
    const Snapshot& s = *it->second.snap;
    if (s.dev != now.st_dev || s.ino != now.st_ino || s.kf->committed != static_cast<std::size_t>(now.st_size)) {
        return false;
    }
    *out = s.kf->spelling;
    return true;
}

// The spelling of the key at place from the read of it this process kept (see find_snapshot), while
// its values file is still the file read: one look, without a read of the file's head.
bool snapshot_spelling(const Place& place, std::string* out) {
    {
        std::lock_guard<std::mutex> lock(g_snap_lock);
        if (g_snaps.find(*place.dir) == g_snaps.end()) return false;
    }
    struct stat now {};
    if (::fstatat(place.fd, place.file(kValuesFile).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(now.st_mode)) {
        return false;
    }
    std::shared_ptr<Snapshot> snap = find_snapshot(*place.dir, now);
    if (snap == nullptr) return false;
    *out = snap->kf->spelling;
    return true;
}

// The spelling of the subkey name of the key in dir, from the subkey names a handle of this
// process listed, while the key's values file is unchanged since (every subkey made, deleted
// or renamed writes it).
bool known_subkey(const Place& place, std::string_view name, std::string* spelling) {
    const std::string& dir = *place.dir;
    {
        std::lock_guard<std::mutex> lock(g_snap_lock);
        auto it = g_snaps.find(dir);
        if (it == g_snaps.end() || !it->second.snap->has_subkeys) return false;
    }
    struct stat now {};
    if (::fstatat(place.fd, place.file(kValuesFile).c_str(), &now, 0) != 0) return false;
    std::shared_ptr<Snapshot> snap = find_snapshot(dir, now);
    if (snap == nullptr) return false;
    std::lock_guard<std::mutex> lock(g_snap_lock);
    if (!snap->has_subkeys) return false;
    for (const std::string& s : snap->subkeys) {
        if (iequal(s, name)) {
            *spelling = s;
            return true;
        }
    }
    return false;
}

}  // namespace

namespace {

// A key's values file as this process wrote it, open read-write (fd), with what it holds (kf) and
// its identity: handed to touch_locked by a caller that has held the key's lock since the write,
// so that no other writer can have changed it.
struct HeldValues {
    int fd = -1;
    struct stat ident {};
    KeyFile kf;
    // The key's subkeys as listed with the read the file came from (see Snapshot), when listed:
    // under the key's lock, with the file still as read, they are the key's subkeys now.
    bool listed = false;
    std::vector<std::string> subkeys;
};

// A change of a key's subkeys made under its lock, for the list of them kept with its read: the
// subkey of this spelling made, or the subkey of this name deleted.
struct SubkeyChange {
    enum Kind { kNone, kMade, kDeleted } kind = kNone;
    std::string_view name;
    // The list as it is after the change (in the order of subkey_before), from the list as it was;
    // false when the list cannot have been the key's (a subkey made that it names already).
    bool apply(std::vector<std::string>* subkeys) const {
        auto at = std::find_if(subkeys->begin(), subkeys->end(), [&](const std::string& s) { return iequal(s, name); });
        if (kind == kDeleted) {
            if (at != subkeys->end()) subkeys->erase(at);
            return true;
        }
        if (kind != kMade || at != subkeys->end()) return false;
        std::string made(name);
        subkeys->insert(std::upper_bound(subkeys->begin(), subkeys->end(), made, subkey_before), std::move(made));
        return true;
    }
};

// The read of the key in dir kept for later calls: its values file fd, open for writing, of
// status ident, holding what kf holds. The lock file *lock_fd goes with it once its lock is let
// go (*lock_fd is then -1); one whose lock stays taken is left to the caller to close.
// subkeys (optional): the key's subkeys as they are with the file as kf holds it, kept with it.
void keep_written(const std::string& dir, int fd, const struct stat& ident, KeyFile&& kf, int* lock_fd,
                  std::vector<std::string>* subkeys = nullptr) {
    auto snap = std::make_shared<Snapshot>();
    snap->fd = fd;
    snap->writable = true;
    snap->dev = ident.st_dev;
    snap->ino = ident.st_ino;
    snap->kf = std::make_shared<KeyFile>(std::move(kf));
    if (subkeys != nullptr) {
        snap->subkeys = std::move(*subkeys);
        snap->has_subkeys = true;
    }
    if (*lock_fd >= 0 && ::flock(*lock_fd, LOCK_UN) == 0) {
        snap->lock_fd = *lock_fd;
        snap->lock_generation = fork_generation();
        *lock_fd = -1;
    }
    keep_snapshot(dir, std::move(snap));
}

// Moves the stamp of the key in dir to now (keeping everything else); the caller holds its lock.
// A key's stamp moves with every subkey made or deleted below it: the read this process kept of
// the key serves while its file is still the one read, and the key as it is after the change is
// kept in its place, so that neither this nor the next reader reads the whole file again. held
// (optional): the key's file as the caller wrote it under the lock it still holds, taken over.
// change: the change of the key's subkeys the stamp moves for: a list of them kept with the read
// taken goes on with the change made to it (without one the list goes).
std::uint32_t touch_locked(const Place& place, std::string_view spelling_if_new, HeldValues* held = nullptr,
                           int lock_fd = -1, SubkeyChange change = {}) {
    // lock_fd (optional): the key's lock file, held by the caller, taken here: let go once the
    // stamp moved, and kept open with the read kept of the key for the next change of it.
    struct Lock {
        int fd;
        ~Lock() {
            if (fd >= 0) ::close(fd);
        }
    } lock{lock_fd};
    const std::string& dir = *place.dir;
    KeyFile kf;
    struct stat ident {};
    std::uint32_t rc = kErrFileNotFound;
    const FilePath file = place.file(kValuesFile);
    int fd = -1;
    bool taken = false;
    // The subkeys listed with the read taken: the key's subkeys as they were before the change.
    bool listed = false;
    std::vector<std::string> subkeys;
    if (held != nullptr && held->fd >= 0) {
        kf = std::move(held->kf);
        fd = held->fd;
        held->fd = -1;
        ident = held->ident;
        rc = kErrSuccess;
        taken = true;
        listed = held->listed;
        subkeys = std::move(held->subkeys);
        held->listed = false;
    } else if (writable_snapshot_kept(dir)) {
        // The read kept from this process's last change of the key, its file open for writing:
        // one look at the path shows whether that file is still the key's, as it was left.
        struct stat now {};
        if (::fstatat(place.fd, file.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(now.st_mode)) {
            if (std::shared_ptr<Snapshot> snap = take_writable_snapshot(dir, now)) {
                kf = std::move(*snap->kf);
                fd = snap->fd;
                snap->fd = -1;
                ident = now;
                rc = kErrSuccess;
                taken = true;
                listed = snap->has_subkeys;
                subkeys = std::move(snap->subkeys);
            }
        }
    }
    if (taken) {
        // The change goes through the kept file.
    } else if ((fd = ::openat(place.fd, file.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC)) >= 0) {
        if (::fstat(fd, &ident) == 0) {
            if (std::shared_ptr<Snapshot> snap = find_snapshot(dir, ident)) {
                kf = *snap->kf;
                rc = kErrSuccess;
                std::lock_guard<std::mutex> guard(g_snap_lock);   // a listing is added under it
                listed = snap->has_subkeys;
                if (listed) subkeys = snap->subkeys;
            }
        }
        if (rc != kErrSuccess) {
            // Not the file kept: read from the descriptor just opened.
            const int open_fd = fd;
            fd = -1;
            rc = load_open_file(dir, open_fd, &kf, &fd, &ident);
        }
    } else {
        rc = errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    }
    if (rc == kErrFileNotFound) {
        kf.spelling.assign(spelling_if_new);
    } else if (rc != kErrSuccess) {
        return rc;
    }
    kf.stamp = clock_now();
    thread_local std::string record;   // kept by the thread: a stamp costs no allocation for it
    record.clear();
    append_stamp(&record, kf.stamp);
    bool replaced = false;
    rc = commit_change(place, fd, &kf, record, &replaced);
    if (rc == kErrSuccess && !replaced && fd >= 0) {
        // Appended under the lock: the file holds what kf holds, up to its new commit. A list of
        // the key's subkeys read with the file as it was, changed as they were, lists them now:
        // every change of them takes this lock and moves this file.
        const bool still_listed = listed && change.kind != SubkeyChange::kNone && change.apply(&subkeys);
        keep_written(dir, fd, ident, std::move(kf), &lock.fd, still_listed ? &subkeys : nullptr);
        return rc;
    }
    if (fd >= 0) ::close(fd);
    return rc;
}

// The lock of the key at place taken on the lock file kept with the read this process kept of the
// key (see touch_locked and reg_close), without a look for the lock file: while the values file
// at the key's path, as one look under that lock shows it, is still the file read, up to its
// commit, the folder at the path is the one the lock file was opened in (a folder keeps its lock
// file until the key is deleted, which takes the values file too). Then *values gets that file
// and what it holds, and *lock_fd the lock file, held; else false, and nothing is held.
bool take_kept_lock(const Place& place, HeldValues* values, int* lock_fd) {
    std::shared_ptr<Snapshot> kept = take_locked_snapshot(*place.dir);
    if (kept == nullptr || !KeyLock::lock_exclusive(kept->lock_fd)) return false;
    struct stat now {};
    if (::fstatat(place.fd, place.file(kValuesFile).c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(now.st_mode) || now.st_dev != kept->dev || now.st_ino != kept->ino ||
        static_cast<std::size_t>(now.st_size) != kept->kf->committed) {
        ::flock(kept->lock_fd, LOCK_UN);
        return false;   // the read and its files go with kept
    }
    values->fd = kept->fd;
    values->ident = now;
    values->kf = std::move(*kept->kf);
    values->listed = kept->has_subkeys;
    values->subkeys = std::move(kept->subkeys);
    *lock_fd = kept->lock_fd;
    kept->fd = kept->lock_fd = -1;
    return true;
}

// The lock taken by take_kept_lock let go with nothing changed: the key's file and lock file go
// back to the reads kept, as they were.
void give_back_kept_lock(const std::string& dir, HeldValues* values, int* lock_fd) {
    if (*lock_fd < 0 || values->fd < 0) return;
    keep_written(dir, values->fd, values->ident, std::move(values->kf), lock_fd,
                 values->listed ? &values->subkeys : nullptr);
    values->fd = -1;
    values->listed = false;
}

// A key's lock held for a change of the key: on the lock file kept with the read this process
// kept of the key when that read is still the key's (*values then holds it, see take_kept_lock),
// else on the lock file opened at the key's path. fd: the lock file, held (-1 when the lock
// could not be taken: error() says why); closed with the lock unless handed on.
class ParentLock {
public:
    ParentLock(const Place& place, HeldValues* values) {
        if (take_kept_lock(place, values, &fd_)) return;
        KeyLock lock(place);
        err_ = lock.error();
        fd_ = lock.keep_locked();
    }
    ~ParentLock() {
        if (fd_ >= 0) ::close(fd_);
    }
    ParentLock(const ParentLock&) = delete;
    ParentLock& operator=(const ParentLock&) = delete;
    std::uint32_t error() const { return err_; }
    // The lock file handed on, held (see touch_locked).
    int release() {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_ = -1;
    std::uint32_t err_ = kErrSuccess;
};

}  // namespace

struct RegKey {
    Hive hive = Hive::LocalMachine;
    std::vector<std::string> comps;   // spelling as found
    std::string dir;
    // The hive's directory when the key was opened: dir begins with it (see root()).
    std::size_t root_size = 0;
    HiveFolderRef hive_folder;        // that directory held open (null when it could not be opened)
    bool plain = true;                // dir is root and the directory names of comps, in order
    // comps[unread_begin, unread_end) are the names as the caller gave them: keys above the key
    // opened that were not looked at (see open_impl); reg_key_path reads their spellings.
    std::size_t unread_begin = 0;
    std::size_t unread_end = 0;
    int access = 0;

    std::mutex m;          // guards the cache below
    std::shared_ptr<Snapshot> pin;   // the read the cache came from (its file kept open, so its identity holds)
    int cache_fd = -1;     // the same file open for writing, once this handle wrote to it
    dev_t cache_dev = 0;
    ino_t cache_ino = 0;
    // Shared with the snapshot it came from; none until the key is read or written (a handle
    // closed before either costs no empty one).
    std::shared_ptr<KeyFile> cache;
    bool subkeys_cached = false;
    std::vector<std::string> subkeys;   // spellings, case-insensitive order
    std::uint32_t next_enum = 0;        // the value index that continues the current enumeration
    std::uint32_t next_enum_key = 0;    // the same for the subkeys
    // The key's lock file, kept open (unlocked) after this handle's last write: the next write
    // locks it again without looking the path up (see modify).
    int lock_fd = -1;
    // fork_generation() when lock_fd was opened: a lock file kept open before a fork is shared
    // with the parent (one open file, one lock for both), so the child opens its own.
    std::uint64_t lock_generation = 0;
    // g_files_taken as it was before this handle's last write through cache_fd (see reg_close).
    std::uint64_t written_in = ~std::uint64_t{0};

    // The first page of the file open in cache_fd mapped for writing its head line (see
    // commit_change), and the file it maps: the mapping holds that file, so while cache_fd's file
    // has the same identity it is the file mapped.
    char* head_page = nullptr;
    dev_t head_dev = 0;
    ino_t head_ino = 0;

    ~RegKey() {
        unmap_head();
        if (cache_fd >= 0) ::close(cache_fd);
        if (lock_fd >= 0) ::close(lock_fd);
    }

    void unmap_head() {
        if (head_page != nullptr) ::munmap(head_page, kImageRoom);
        head_page = nullptr;
    }

    // The head page of cache_fd's file, mapped at its first use past the page the image path
    // writes whole (null when it cannot be mapped: the head line is then written).
    char* head_page_of_cache() {
        if (cache_fd < 0 || !has_cache() || cache->committed <= kImageRoom) return nullptr;
        if (head_page != nullptr && head_dev == cache_dev && head_ino == cache_ino) return head_page;
        unmap_head();
        void* p = ::mmap(nullptr, kImageRoom, PROT_READ | PROT_WRITE, MAP_SHARED, cache_fd, 0);
        if (p == MAP_FAILED) return nullptr;
        head_page = static_cast<char*>(p);
        head_dev = cache_dev;
        head_ino = cache_ino;
        return head_page;
    }

    // Under the key's lock, taken on lock_fd: the values file this handle wrote last is still the
    // key's, as this handle left it. Every write either appends to the file (its size moves) or
    // renames a new file over it, and a key deleted or renamed loses its file the same way, so
    // a file still linked, of the committed size, is the key's file unchanged; and while it is,
    // its folder's lock file is still the one lock_fd holds (only a key's deletion removes it).
    bool still_written_as_left() const {
        if (cache_fd < 0 || !has_cache()) return false;
        struct stat st {};
        return ::fstat(cache_fd, &st) == 0 && st.st_nlink > 0 && st.st_ino == cache_ino && st.st_dev == cache_dev &&
               static_cast<std::size_t>(st.st_size) == cache->committed;
    }

    bool has_cache() const { return pin != nullptr; }

    // The key's folder as the system calls reach it: below the hive's folder held open, else by
    // its whole path.
    Place place() const {
        if (hive_folder == nullptr || dir.size() < root_size) return Place(dir);
        return Place(hive_folder->fd, std::string_view(dir).substr(std::min(dir.size(), root_size + 1)), dir);
    }

    // The hive's directory when the key was opened.
    std::string_view root() const { return std::string_view(dir).substr(0, root_size); }

    void drop_cache() {
        unmap_head();
        if (cache_fd >= 0) ::close(cache_fd);
        cache_fd = -1;
        pin.reset();
        subkeys_cached = false;
        subkeys.clear();
    }

    // Brings the cache up to date with the values file; 0, 1018 (key deleted) or 13. The cache
    // holds while the file is the one it was read from and ends where the cache's commit ends:
    // every write either replaces the file or appends to it. With for_write (a change follows,
    // under the key's lock) a file read anew is opened for writing at once and becomes the
    // handle's own (cache_fd): it is not kept for other handles, as the change moves it on.
    std::uint32_t refresh(bool for_write = false) {
        struct stat now {};
        const Place here = place();
        const bool seen = ::fstatat(here.fd, here.file(kValuesFile).c_str(), &now, 0) == 0;
        if (has_cache()) {
            if (seen && now.st_ino == cache_ino && now.st_dev == cache_dev &&
                static_cast<std::size_t>(now.st_size) == cache->committed) {
                return kErrSuccess;
            }
            drop_cache();
        }
        if (seen) {
            if (std::shared_ptr<Snapshot> snap = find_snapshot(dir, now)) {
                cache_dev = snap->dev;
                cache_ino = snap->ino;
                cache = snap->kf;
                {
                    std::lock_guard<std::mutex> lock(g_snap_lock);
                    subkeys_cached = snap->has_subkeys;
                    if (subkeys_cached) subkeys = snap->subkeys;
                }
                pin = std::move(snap);
                return kErrSuccess;
            }
        }
        KeyFile kf;
        struct stat ident {};
        int fd = -1;
        std::uint32_t rc = load_file(here, &kf, &fd, for_write, &ident);
        if (rc == kErrFileNotFound) return is_dir(here) ? kErrInvalidData : kErrKeyDeleted;
        if (rc != kErrSuccess) return rc;
        cache = std::make_shared<KeyFile>(std::move(kf));
        cache_dev = ident.st_dev;
        cache_ino = ident.st_ino;
        if (for_write) {
            auto own = std::make_shared<Snapshot>();   // the file is held open by cache_fd
            own->dev = cache_dev;
            own->ino = cache_ino;
            pin = std::move(own);
            cache_fd = fd;
            return kErrSuccess;
        }
        auto snap = std::make_shared<Snapshot>();
        snap->fd = fd;
        snap->dev = cache_dev;
        snap->ino = cache_ino;
        snap->kf = cache;
        pin = snap;
        keep_snapshot(dir, std::move(snap));
        return kErrSuccess;
    }

    // After refresh, under the key's lock: the values file open for writing.
    std::uint32_t make_writable() {
        if (!has_cache() || cache_fd >= 0) return kErrSuccess;
        const Place here = place();
        int fd = ::openat(here.fd, here.file(kValuesFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return error_from_errno(errno);
        struct stat st {};
        if (::fstat(fd, &st) != 0 || st.st_dev != cache_dev || st.st_ino != cache_ino) {
            ::close(fd);
            return kErrInvalidData;   // not the file the cache holds: the lock was bypassed
        }
        cache_fd = fd;
        return kErrSuccess;
    }

    std::uint32_t load_subkeys() {
        if (subkeys_cached) return kErrSuccess;
        std::vector<std::string> names;
        // Each subkey's files are looked at below the folder being listed, not by whole paths.
        const Place here = place();
        const int listed = ::openat(here.fd, here.rel.empty() ? "." : FilePath(here.rel, {}).c_str(),
                                    O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
        if (listed < 0) return errno == ENOENT ? kErrKeyDeleted : error_from_errno(errno);
        struct CloseFd {
            int fd;
            ~CloseFd() { ::close(fd); }
        } close_listed{listed};
        // Each subkey's whole path, put together in one buffer of the listing: the key's path and
        // '/' stay, the entry's name follows them.
        std::string sub;
        sub.reserve(dir.size() + 1 + 256);
        sub.assign(dir).push_back('/');
        const std::size_t name_at = sub.size();
        each_entry_of(listed, [&](const char* entry, unsigned char type) {
            if (entry[0] == '.') return true;
            sub.resize(name_at);
            sub.append(entry);
            const Place place(listed, entry, sub);
            if (type != DT_DIR && (type != DT_UNKNOWN || !is_dir(place))) return true;
            std::string spelling;
            // A spelling this process read from the file that is still the subkey's (from its head,
            // or with the whole key) needs no second read; else half-made or damaged: not listed.
            if (known_spelling(place, &spelling) || snapshot_spelling(place, &spelling) ||
                read_spelling(place, &spelling)) {
                names.push_back(std::move(spelling));
            }
            return true;
        });
        std::sort(names.begin(), names.end(), subkey_before);
        subkeys = std::move(names);
        subkeys_cached = true;
        // The listing belongs to the file the cache holds: keep it with that file's snapshot.
        std::lock_guard<std::mutex> lock(g_snap_lock);
        auto it = g_snaps.find(dir);
        if (it != g_snaps.end()) {
            Snapshot& s = *it->second.snap;
            if (s.dev == cache_dev && s.ino == cache_ino && s.kf->committed == cache->committed && !s.has_subkeys) {
                s.subkeys = subkeys;
                s.has_subkeys = true;
            }
        }
        return kErrSuccess;
    }
};

namespace {

// The levels a walk goes below the folder it holds before it holds the deeper one instead: a
// name looked up costs the kernel far less than the open and close of a folder, so a key a few
// levels below the hive is reached below the hive's folder all the way.
constexpr std::size_t kAnchorLevels = 8;

// Opens path below the hive, or below parent (not null) in its hive.
std::uint32_t open_impl(Hive hive, const RegKey* parent, std::string_view path, int access, bool create,
                        RegKey** out, bool* created) {
    if (out == nullptr || (access & kKeyAll) == 0) return kErrInvalidParameter;
    *out = nullptr;
    if (created != nullptr) *created = false;
    // The names as found, made room for at the first one (a key not there costs no list).
    std::vector<std::string> comps;
    const auto found = [&](std::string name) {
        if (comps.capacity() == 0) {
            comps.reserve((parent != nullptr ? parent->comps.size() : 0) + 1 +
                          static_cast<std::size_t>(std::count(path.begin(), path.end(), '\\')));
            if (parent != nullptr) comps.insert(comps.end(), parent->comps.begin(), parent->comps.end());
        }
        comps.push_back(std::move(name));
    };
    // Room for the parent's path and the whole path escaped (at most three bytes a byte) after it,
    // and a file name after that.
    const std::size_t room = (parent != nullptr ? parent->dir.size() : 0) + 3 * path.size() + 2 + 16;
    // The walk's two buffers (see below) are the thread's, kept from call to call: an open costs
    // no fresh room of that size, and the handle takes the folder's path alone.
    thread_local std::string walk_dir;
    thread_local std::string walk_sub;
    // The hive's path as well: the handle copies it, and an open that fails needs none.
    thread_local std::string walk_root;
    const std::string& root = walk_root;
    hive_root_into(&walk_root, hive);
    std::string& dir = walk_dir;
    dir.reserve(room);
    dir.assign(root);
    const std::size_t root_size = dir.size();   // dir begins with the hive's directory
    // The hive's folder held open: the parent's, or the store's when a call opened it already,
    // else asked for once the walk goes below its first level (a key missing there costs one
    // look and no descriptor). Looks below it spare the kernel the state root's long path.
    HiveFolderRef hive_folder;
    if (parent != nullptr && parent->root() == dir) hive_folder = parent->hive_folder;
    if (hive_folder == nullptr) hive_folder = hive_folder_of(hive, dir, true);
    if (parent != nullptr && parent->plain && parent->root() == dir) {
        dir = parent->dir;   // the same names escaped again would give the same directory
    } else if (parent != nullptr) {
        for (const std::string& c : parent->comps) {
            dir += '/';
            append_dir_name(&dir, c);
        }
    }
    bool plain = true;
    // The key this call made last, as it wrote it: its values file and lock file still open, so
    // that the handle of a key made here starts with what it wrote instead of reading it back.
    // Its lock stays held until the walk ends or goes below it: a key made below it then needs
    // neither the lock taken again nor its file looked up to move its stamp, and a folder this
    // call made has no subkey to look for.
    struct Made {
        HeldValues values;
        int lock_fd = -1;      // the key's lock file
        bool locked = false;   // lock_fd's lock is held
        bool fresh = false;    // its folder was made by this call
        // lock_fd and values are the lock file and read this process kept of the key (see
        // take_kept_lock): given back to the reads kept when no key is made below it.
        bool kept = false;
        std::uint64_t taken = 0;   // g_files_taken before its values file was written
        Made() = default;
        Made(const Made&) = delete;
        Made& operator=(const Made&) = delete;
        ~Made() { reset(); }
        void reset() {
            if (values.fd >= 0) ::close(values.fd);
            if (lock_fd >= 0) ::close(lock_fd);
            values.fd = lock_fd = -1;
            values.listed = false;
            fresh = locked = kept = false;
        }
        // The lock of a key taken on the lock file kept with its read let go, both kept again.
        void give_back(const std::string& key_dir) {
            if (!kept) return;
            give_back_kept_lock(key_dir, &values, &lock_fd);
            reset();
        }
        void take(Made& from) {
            reset();
            values.fd = from.values.fd;
            values.ident = from.values.ident;
            values.kf = std::move(from.values.kf);
            values.listed = from.values.listed;
            values.subkeys = std::move(from.values.subkeys);
            from.values.listed = false;
            lock_fd = from.lock_fd;
            fresh = from.fresh;
            locked = from.locked;
            kept = from.kept;
            taken = from.taken;
            from.values.fd = from.lock_fd = -1;
            from.fresh = from.locked = from.kept = false;
        }
    } made_key, made_above;
    std::string_view c;
    // Two buffers for the walk, each with room for the whole path (a name escaped takes at most
    // three bytes per byte) and a file name after it: each level swaps them.
    std::string& sub = walk_sub;
    sub.reserve(dir.capacity());
    // Every call of the walk names its file below the hive's folder held open (at_fd), by the
    // names walked since, so the kernel does not walk the state root's path at each of them. A
    // deep walk moves that folder down every few levels: the kernel looks up each name of a
    // relative path at each call, and a chain of keys made below it would cost it the square of
    // its depth. Without the hive's folder, the first level's calls take whole paths and the
    // folder of the first level is opened once the walk goes below it; a folder that cannot be
    // opened is reached by whole paths.
    OpenFolder at;
    int at_fd = hive_folder != nullptr ? hive_folder->fd : -1;
    std::size_t start_size = root_size;   // dir's first start_size bytes name the folder at_fd holds
    std::size_t depth = parent != nullptr ? parent->comps.size() : 0;   // dir's names below that folder
    std::size_t pos = 0;
    std::size_t level = 0;
    // The names of comps taken as given, their spellings not read (see RegKey::unread_begin).
    std::size_t unread_begin = parent != nullptr ? parent->unread_begin : 0;
    std::size_t unread_end = parent != nullptr ? parent->unread_end : 0;
    // A key below keys this process read before: the deepest key of the path that must be there
    // (the key itself, or for a create the key above it) is looked at first, by its whole path
    // below the hive's folder. While its values file is still the one whose spelling was read,
    // every folder on the way to it is there, and the keys above it are taken as named: their
    // spellings are read when the key's path is asked for, so an open does not look at each of
    // them. A key not read before, or changed since, has the keys above it looked at the same
    // way, deepest first, up to the first one kept (a key made below a key read before, or a
    // chain of keys made at once, costs one look for the keys above them all); the rest of the
    // path goes the walk below.
    std::size_t names = 0;
    std::string_view last_name;   // the path's last name
    for (std::size_t p = 0; next_component(path, &p, &c);) {
        ++names;
        last_name = c;
    }
    const std::size_t lead = create ? (names > 0 ? names - 1 : 0) : names;
    if (lead >= 2 && hive_folder != nullptr) {
        std::string& probe = sub;   // the walk's other buffer, swapped with dir once it serves
        probe.assign(dir);
        std::size_t after = 0;
        for (std::size_t i = 0; i < lead && next_component(path, &after, &c); ++i) {
            probe += '/';
            append_dir_name(&probe, c);
        }
        std::string known;
        // The key to make below a key whose last change this process made, its lock file kept
        // with it: that lock is taken at once, and the look at the key under it (which the make
        // needs all the same) shows whether the read kept is still the key as it is; the walk
        // below then goes on holding it. A key this process knows of is most likely there, and
        // is looked for first, as any; one found there after all gives the lock back. So is a key
        // that the subkeys listed with the read name.
        bool parent_locked = false;
        if (create && locked_snapshot_kept(probe, last_name)) {
            thread_local std::string child;
            child.assign(probe).push_back('/');
            append_dir_name(&child, last_name);
            parent_locked = !kept_anything_of(child);
        }
        if (parent_locked) {
            const Place target(hive_folder->fd, std::string_view(probe).substr(root_size + 1), probe);
            parent_locked = take_kept_lock(target, &made_key.values, &made_key.lock_fd);
            if (parent_locked) {
                known = made_key.values.kf.spelling;
                made_key.locked = made_key.kept = true;
            }
        }
        for (std::size_t kept = lead; kept >= 2; --kept) {
            // A key of which this process keeps nothing costs no look here.
            const Place target(hive_folder->fd, std::string_view(probe).substr(root_size + 1), probe);
            if (!parent_locked && !known_spelling(target, &known) && !snapshot_spelling(target, &known)) {
                probe.resize(probe.rfind('/'));   // an escaped name holds no '/'
                continue;
            }
            const std::size_t first = (parent != nullptr ? parent->comps.size() : 0);
            for (std::size_t i = 0; i + 1 < kept && next_component(path, &pos, &c); ++i) found(std::string(c));
            next_component(path, &pos, &c);
            if (!iequal(known, c)) plain = false;
            found(std::move(known));
            if (unread_end <= unread_begin) unread_begin = first;
            unread_end = first + kept - 1;
            level = kept;
            depth += kept;
            dir.swap(probe);
            if (created != nullptr) *created = false;
            break;
        }
    }
    for (; next_component(path, &pos, &c); ++level, ++depth) {
        made_above.take(made_key);   // a key made on the way is not the one opened
        if (level == 1 && at_fd < 0 && at.fd < 0 && hive_folder == nullptr) {
            hive_folder = hive_folder_of(hive, std::string_view(dir).substr(0, root_size));
            if (hive_folder != nullptr) at_fd = hive_folder->fd;   // dir's names below it: depth
        }
        if (at_fd < 0 ? level == 1 && at.fd < 0 : level > 0 && depth >= kAnchorLevels) {
            // Below the folder held (dir's tail after it ends the string: NUL-terminated).
            at.open(at_fd >= 0 ? at_fd : AT_FDCWD, at_fd >= 0 ? dir.c_str() + start_size + 1 : dir.c_str());
            at_fd = at.fd;
            start_size = dir.size();
            depth = 0;
        }
        sub.assign(dir).append(1, '/');
        append_dir_name(&sub, c);
        const std::string_view here_rel = std::string_view(dir).substr(std::min(dir.size(), start_size + 1));
        const Place here = at_fd >= 0 ? Place(at_fd, here_rel, dir) : Place(dir);
        const Place below = at_fd >= 0 ? Place(at_fd, std::string_view(sub).substr(start_size + 1), sub) : Place(sub);
        std::string known;
        // Nothing can be below a folder this call made, while it holds the folder's lock; nor
        // anything the subkeys listed with the read of the key taken with its lock do not name
        // (every subkey made or deleted takes that lock and moves the file read).
        const bool none_below =
            made_above.fresh || (made_above.kept && made_above.values.listed && !lists(made_above.values.subkeys, c));
        if (!none_below && known_subkey(here, c, &known)) {   // known names c without regard to case
            if (created != nullptr) *created = false;
            made_above.give_back(dir);
            found(std::move(known));
            dir.swap(sub);
            continue;
        }
        if (!none_below && (known_spelling(below, &known) || snapshot_spelling(below, &known))) {
            if (created != nullptr) *created = false;
            made_above.give_back(dir);
            if (!iequal(known, c)) plain = false;
            found(std::move(known));
            dir.swap(sub);
            continue;
        }
        if (none_below || !is_dir(below)) {
            if (!create) return kErrFileNotFound;
            // The folder's lock: still held when this call made the key above.
            std::optional<ParentLock> lock;
            if (!made_above.locked) {
                lock.emplace(here, &made_above.values);
                if (lock->error() != kErrSuccess) return lock->error();
            }
            KeyFile whole;
            whole.spelling.assign(c);
            whole.stamp = clock_now();
            // Made whole where no reader sees it before it is, with the keys the path names below
            // it (none of them can be there yet). When those cannot be made with it, the lock of
            // a key made on the way is held for the stamp the key below it moves.
            std::size_t after = pos;
            std::string_view next;
            const bool last = !next_component(path, &after, &next);
            const std::string_view chain = path.substr(std::min(pos, path.size()));
            made_key.taken = g_files_taken.load(std::memory_order_acquire);
            int top_fd = -1;
            struct stat top_ident {};
            std::string image;   // the deepest key's file as written
            std::uint32_t rc = make_key_whole(below, whole, chain, false, &made_key.values.fd, &made_key.values.ident,
                                              &made_key.lock_fd, &top_fd, &top_ident, &image);
            const bool chained = rc == kErrSuccess && !last;
            if (chained && top_fd >= 0) {
                // The key itself as written, kept as a read of it, as its stamp moved for the
                // subkey made below it would have left it: a look at it in this process reads
                // nothing again while its file stays as written.
                auto snap = std::make_shared<Snapshot>();
                snap->fd = top_fd;
                snap->writable = true;
                snap->dev = top_ident.st_dev;
                snap->ino = top_ident.st_ino;
                KeyFile top = whole;
                top.committed = static_cast<std::size_t>(top_ident.st_size);
                snap->kf = std::make_shared<KeyFile>(std::move(top));
                keep_snapshot(*below.dir, std::move(snap));
            }
            if (rc != kErrSuccess && rc != kErrAlreadyExists && !last) {
                rc = make_key_whole(below, whole, {}, true, &made_key.values.fd, &made_key.values.ident,
                                    &made_key.lock_fd, nullptr, nullptr, &image);
            }
            bool made = rc == kErrSuccess;
            if (made) {
                if (chained) {
                    // The deepest key made: the last name of the path.
                    std::string_view deepest = c;
                    for (std::size_t at = pos; next_component(path, &at, &next);) deepest = next;
                    whole.spelling.assign(deepest);
                }
                whole.committed = static_cast<std::size_t>(made_key.values.ident.st_size);
                if (image.size() == whole.committed && image.size() <= kImageRoom) whole.image = std::move(image);
                made_key.values.kf = std::move(whole);
                made_key.fresh = true;
                made_key.locked = !last && !chained;
            } else {
                made = ::mkdirat(below.fd, below.rel.data(), 0700) == 0;   // rel ends sub: NUL-terminated
                if (!made && errno != EEXIST) return error_from_errno(errno);
                rc = kErrSuccess;
            }
            const bool fresh = made;
            if (made_key.lock_fd < 0) {
                KeyLock sub_lock(below);
                KeyFile kf;
                kf.spelling.assign(c);
                kf.stamp = clock_now();
                // In a folder this call made, a values file is most likely not there: the rename
                // that puts the new one in place refuses to replace one made meanwhile, instead of
                // a look first. Else (or where the file system cannot refuse) the look comes first.
                rc = fresh ? store_file(below, kf, &made_key.values.fd, &made_key.values.ident, true) : kErrFileNotFound;
                if (rc == kErrFileNotFound) {
                    KeyFile there;
                    rc = load_file(below, &there) == kErrFileNotFound
                             ? store_file(below, kf, &made_key.values.fd, &made_key.values.ident)
                             : kErrAlreadyExists;
                }
                made = rc != kErrAlreadyExists;
                if (rc == kErrAlreadyExists) rc = kErrSuccess;   // a key made by another: opened as it is
                if (made && rc == kErrSuccess) {
                    kf.committed = static_cast<std::size_t>(made_key.values.ident.st_size);
                    made_key.values.kf = std::move(kf);
                    made_key.lock_fd = sub_lock.keep_locked();
                    made_key.fresh = fresh;
                    made_key.locked = true;
                }
            }
            if (rc != kErrSuccess) return rc;
            if (made) {
                const std::vector<std::string>& above = comps.empty() && parent != nullptr ? parent->comps : comps;
                // A lock taken on the lock file kept with the key's read goes back with the read.
                const int held_lock = lock.has_value() ? lock->release()
                                      : made_above.kept ? std::exchange(made_above.lock_fd, -1)
                                                        : -1;
                rc = touch_locked(here, above.empty() ? std::string_view() : std::string_view(above.back()),
                                  &made_above.values, held_lock, SubkeyChange{SubkeyChange::kMade, c});
                if (rc != kErrSuccess) return rc;
            }
            // A key made by another meanwhile: nothing changed above. One there that the subkeys
            // listed with the read taken did not name was made behind the store's back: the list
            // goes.
            if (!made) made_above.values.listed = false;
            made_above.give_back(dir);
            made_above.reset();   // the lock of the folder goes after its stamp moved
            if (created != nullptr) *created = made;
            found(std::string(c));
            if (chained) {
                // The rest of the path was made with it: the walk ends at its deepest key.
                for (std::string_view name; next_component(path, &pos, &name);) {
                    found(std::string(name));
                    sub += '/';
                    append_dir_name(&sub, name);
                }
            }
        } else {
            if (created != nullptr) *created = false;
            made_above.give_back(dir);
            std::string spelling;
            bool damaged = false;
            std::size_t after_c = pos;
            std::string_view next_c;
            if (read_spelling(below, &spelling, &damaged)) {
                if (!iequal(spelling, c)) plain = false;   // its directory name is not the spelling's
                found(std::move(spelling));
            } else if (damaged && !next_component(path, &after_c, &next_c)) {
                return kErrInvalidData;   // the key opened: a key above it is taken as named
            } else {
                found(std::string(c));
            }
        }
        dir.swap(sub);
    }
    made_above.reset();
    if (made_key.locked) ::flock(made_key.lock_fd, LOCK_UN);   // held since it was made
    if (comps.empty() && parent != nullptr) comps = parent->comps;   // the parent itself
    if (denied(hive, comps)) return kErrAccessDenied;
    RegKey* key = new (std::nothrow) RegKey;
    if (key == nullptr) return kErrNotEnoughMemory;
    key->hive = hive;
    key->comps = std::move(comps);
    key->hive_folder = hive_folder != nullptr ? std::move(hive_folder) : hive_folder_of(hive, root);
    key->dir.assign(dir);   // begins with root
    key->root_size = root.size();
    key->plain = plain;
    key->unread_begin = unread_begin;
    key->unread_end = unread_end;
    key->access = access;
    if (made_key.values.fd >= 0 && made_key.lock_fd >= 0) {
        // As a write of the handle would leave it (see modify): the next write checks under the
        // lock that the file is still as written here.
        key->cache = std::make_shared<KeyFile>(std::move(made_key.values.kf));
        key->cache_dev = made_key.values.ident.st_dev;
        key->cache_ino = made_key.values.ident.st_ino;
        auto pin = std::make_shared<Snapshot>();   // the file is held open by cache_fd
        pin->dev = key->cache_dev;
        pin->ino = key->cache_ino;
        pin->kf = key->cache;
        key->pin = std::move(pin);
        key->cache_fd = made_key.values.fd;
        key->lock_fd = made_key.lock_fd;
        key->lock_generation = fork_generation();
        key->written_in = made_key.taken;
        made_key.values.fd = made_key.lock_fd = -1;
    }
    *out = key;
    return kErrSuccess;
}

// Writes one change of the key as its cache holds it, under the key's lock: fn changes the key
// and adds the record that writes the change (after the record of the new stamp).
template <class Fn>
std::uint32_t change_locked(RegKey* key, Fn&& fn) {
    // One buffer per thread for the record: a set costs no allocation for it.
    thread_local std::string record;
    record.clear();
    // Read before the write: a file taken from its path since moves it on (see reg_close).
    const std::uint64_t taken = g_files_taken.load(std::memory_order_acquire);
    const TimeMs stamp = clock_now();
    append_stamp(&record, stamp);
    // The read may be shared with other handles: this handle changes a copy of its own.
    if (key->cache.use_count() > 1) key->cache = std::make_shared<KeyFile>(*key->cache);
    std::uint32_t rc = fn(*key->cache, &record);
    if (rc != kErrSuccess) return rc;
    key->cache->stamp = stamp;
    bool replaced = false;
    rc = commit_change(key->place(), key->cache_fd, key->cache.get(), record, &replaced, key->head_page_of_cache());
    if (record.capacity() > (std::size_t{1} << 20)) std::string().swap(record);
    // After a rewrite (or a failure) the cache is read again from the file by the next call.
    if (replaced || rc != kErrSuccess) {
        key->drop_cache();
    } else {
        key->written_in = taken;
    }
    return rc;
}

// One locked change of the key (see change_locked).
template <class Fn>
std::uint32_t modify(RegKey* key, Fn&& fn) {
    if (key == nullptr) return kErrInvalidHandle;
    if ((key->access & kKeyWrite) == 0) return kErrAccessDenied;
    std::lock_guard<std::mutex> guard(key->m);
    if (key->lock_fd >= 0) {
        // The handle wrote the key last time: when its file is still as it left it, the change
        // goes on the kept lock and file, without a look at the paths.
        if (key->lock_generation == fork_generation() &&
            KeyLock::lock_exclusive(key->lock_fd)) {
            struct Unlock {
                int fd;
                ~Unlock() { ::flock(fd, LOCK_UN); }
            } unlock{key->lock_fd};   // whatever leaves the change, a throw included
            if (key->still_written_as_left()) return change_locked(key, fn);
        }
        ::close(key->lock_fd);
        key->lock_fd = -1;
    } else if (std::shared_ptr<Snapshot> kept = take_locked_snapshot(key->dir)) {
        // The last handle that wrote the key left its files with the read it kept: under that
        // lock, a values file still linked, of the committed size, is still the key's as that
        // handle wrote it (see still_written_as_left), and this handle goes on from there.
        key->drop_cache();
        if (KeyLock::lock_exclusive(kept->lock_fd)) {
            struct Unlock {
                int fd;
                ~Unlock() { ::flock(fd, LOCK_UN); }
            } unlock{kept->lock_fd};
            key->cache = std::move(kept->kf);
            key->cache_dev = kept->dev;
            key->cache_ino = kept->ino;
            auto own = std::make_shared<Snapshot>();   // the file is held open by cache_fd
            own->dev = kept->dev;
            own->ino = kept->ino;
            key->pin = std::move(own);
            key->cache_fd = kept->fd;
            kept->fd = -1;
            key->lock_fd = kept->lock_fd;
            key->lock_generation = kept->lock_generation;
            kept->lock_fd = -1;
            if (key->still_written_as_left()) return change_locked(key, fn);
            key->drop_cache();
        }
        // Unlocked before it is closed: a process forked since may hold the same open file.
        if (key->lock_fd >= 0) ::close(key->lock_fd);
        key->lock_fd = -1;
    }
    // The lock file lives in the key's directory: a key deleted meanwhile fails here.
    const Place here = key->place();
    KeyLock lock(here);
    if (lock.error() != kErrSuccess) return is_dir(here) ? lock.error() : kErrKeyDeleted;
    std::uint32_t rc = key->refresh(true);
    if (rc == kErrInvalidData && !is_dir(here)) rc = kErrKeyDeleted;
    if (rc == kErrInvalidData && !key->has_cache()) {
        // No values file at all (a key made by hand, or one whose first write never landed).
        KeyFile kf;
        if (load_file(here, &kf) == kErrFileNotFound) {
            key->cache = std::make_shared<KeyFile>();
            key->cache->spelling = key->comps.empty() ? std::string() : key->comps.back();
            key->cache->rewrite = true;
            rc = kErrSuccess;
        }
    }
    if (rc == kErrSuccess) rc = key->make_writable();
    if (rc != kErrSuccess) return rc;
    rc = change_locked(key, fn);
    key->lock_fd = lock.keep();
    key->lock_generation = fork_generation();
    return rc;
}

// The folders of the keys deleted on this thread, their names escaped below the folder they
// start from: a caller deleting keys deepest first asks next for a key whose path begins as the
// last one's did, and the names it shares with it are not escaped again. An escaped name depends
// on the name alone, so nothing kept here can be out of date.
class EscapedPaths {
public:
    // The folder of path (at least one name) below the folder start; *parent_size: the length of
    // its parent folder's path, with which it begins.
    const std::string& below(const std::string& start, std::string_view path, std::size_t* parent_size) {
        if (start_ != start || esc_.capacity() > (std::size_t{64} << 10)) {
            start_ = start;
            raw_.clear();
            ends_.clear();
            esc_ = start;
        }
        std::size_t n = 0;   // names of path taken so far
        bool shared = true;  // all of them were the kept ones
        std::string_view c;
        for (std::size_t pos = 0; next_component(path, &pos, &c); ++n) {
            if (shared && n < ends_.size()) {
                const std::size_t from = n == 0 ? 0 : ends_[n - 1].raw;
                if (std::string_view(raw_).substr(from, ends_[n].raw - from) == c) continue;
            }
            if (shared) {
                cut(n);
                shared = false;
            }
            raw_.append(c);
            esc_ += '/';
            append_dir_name(&esc_, c);
            ends_.push_back(End{raw_.size(), esc_.size()});
        }
        cut(n);
        *parent_size = n >= 2 ? ends_[n - 2].esc : start_.size();
        return esc_;
    }

private:
    struct End {
        std::size_t raw;   // where the name ends in raw_
        std::size_t esc;   // where its folder's path ends in esc_
    };
    // Keeps the first n names.
    void cut(std::size_t n) {
        if (n >= ends_.size()) return;
        raw_.resize(n == 0 ? 0 : ends_[n - 1].raw);
        esc_.resize(n == 0 ? start_.size() : ends_[n - 1].esc);
        ends_.resize(n);
    }
    std::string start_;
    std::string raw_;    // the names as given, one after the other
    std::string esc_;    // start_ and the escaped names, '/'-separated
    std::vector<End> ends_;
};

// Deletes path below the hive, or below base (not null) in its hive.
std::uint32_t delete_impl(Hive hive, const RegKey* base, std::string_view path) {
    std::string_view last;
    std::size_t pos = 0;
    if (!next_component(path, &pos, &last)) return kErrInvalidParameter;
    // The paths it works on are the thread's buffers, kept from call to call.
    thread_local std::string start;
    hive_root_into(&start, hive, base != nullptr ? base->dir.size() : 0);
    const std::size_t root_size = start.size();   // target and parent begin with the hive's folder
    if (base != nullptr && base->plain && base->root() == start) {
        start = base->dir;   // the same names escaped again would give the same directory
    } else if (base != nullptr) {
        for (const std::string& c : base->comps) {
            start += '/';
            append_dir_name(&start, c);
        }
    }
    thread_local EscapedPaths escaped;
    std::size_t parent_size = 0;
    const std::string& target = escaped.below(start, path, &parent_size);
    // A key that is not there is not there under any lock: one look answers (a key deleted
    // twice, or a delete before a key is written anew, asks for one often).
    // The handle's hive folder, or the store's (when a call opened it already; else asked for
    // once the key is there).
    HiveFolderRef hive_folder = base != nullptr && base->root() == std::string_view(start).substr(0, root_size)
                                    ? base->hive_folder
                                    : nullptr;
    if (hive_folder == nullptr) hive_folder = hive_folder_of(hive, std::string_view(start).substr(0, root_size), true);
    // A key this process keeps a read of is most likely there: the look is left to the steps
    // under the lock, which answer the same for a key that is not.
    bool read_kept = false;
    {
        std::lock_guard<std::mutex> lock(g_snap_lock);
        read_kept = g_snaps.find(target) != g_snaps.end();
    }
    struct stat there {};
    if (!read_kept && ::fstatat(hive_folder != nullptr ? hive_folder->fd : AT_FDCWD,
                  hive_folder != nullptr ? target.c_str() + root_size + 1 : target.c_str(), &there, 0) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
        return kErrFileNotFound;
    }
    // Every call below goes below the hive's folder held open; without it, below the parent's
    // folder, opened by its whole path.
    if (hive_folder == nullptr) hive_folder = hive_folder_of(hive, std::string_view(target).substr(0, root_size));
    const int hive_fd = hive_folder != nullptr ? hive_folder->fd : -1;
    thread_local std::string parent;
    parent.assign(target, 0, parent_size);
    OpenFolder up;
    int up_fd = hive_fd;
    std::string_view up_rel = std::string_view(parent).substr(std::min(parent.size(), root_size + 1));
    const char* name = target.c_str() + root_size + 1;   // relative to up_fd
    if (hive_fd < 0) {
        // A parent that is not there has no such key.
        up.open(AT_FDCWD, parent.c_str());
        if (up.fd < 0) return kErrFileNotFound;
        up_fd = up.fd;
        up_rel = {};
        name = target.c_str() + parent.size() + 1;
    }
    const Place above(up_fd, up_rel, parent);
    HeldValues held;   // the parent's values file, when its lock was taken on the one kept with it
    struct CloseHeld {
        HeldValues& held;
        ~CloseHeld() {
            if (held.fd >= 0) ::close(held.fd);
        }
    } close_held{held};
    ParentLock lock(above, &held);
    if (lock.error() != kErrSuccess) return is_dir(Place(up_fd, name, target)) ? lock.error() : kErrFileNotFound;
    // The key's own name, the last of its path: the subkey of the parent deleted.
    std::string_view key_name = last;
    for (std::string_view c; next_component(path, &pos, &c);) key_name = c;
    const SubkeyChange deleted{SubkeyChange::kDeleted, key_name};
    // The key's folder looked at under the parent's lock (its being there is the look whether the
    // key is). A folder whose link count shows no folder in it has no subkey: its values and lock
    // files go by name, and the folder with them, without a listing. A link count that counts no
    // folders (some file systems keep 1), or a file of another name left in the folder (the folder
    // then stays), takes the listing below.
    struct stat key_st {};
    if (::fstatat(up_fd, name, &key_st, 0) != 0) {
        return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    }
    if (!S_ISDIR(key_st.st_mode)) return kErrFileNotFound;
    if (key_st.st_nlink == 2) {
        forget_spelling(target);
        forget_snapshot(target);
        for (const char* own : {kLockFile, kValuesFile}) ::unlinkat(up_fd, FilePath(name, own).c_str(), 0);
        file_taken();
        if (::unlinkat(up_fd, name, AT_REMOVEDIR) == 0) return touch_locked(above, {}, &held, lock.release(), deleted);
        if (errno != ENOTEMPTY && errno != EEXIST) return error_from_errno(errno);
    }
    // The key's folder, opened under the parent's lock, to list it and remove its files.
    const int key_fd = ::openat(up_fd, name, O_RDONLY | O_NONBLOCK | O_DIRECTORY | O_CLOEXEC);
    if (key_fd < 0) return errno == ENOENT || errno == ENOTDIR ? kErrFileNotFound : error_from_errno(errno);
    struct CloseFd {
        int fd;
        ~CloseFd() { ::close(fd); }
    } close_key{key_fd};
    // The key's own files, each name ended by a NUL, in one buffer kept by the thread.
    thread_local std::string files;
    files.clear();
    bool has_subkeys = false;
    each_entry_of(key_fd, [&](const char* entry, unsigned char) {
        if (entry[0] != '.') {
            has_subkeys = true;
            return false;
        }
        files.append(entry).push_back('\0');
        return true;
    });
    if (has_subkeys) return kErrAccessDenied;
    forget_spelling(target);
    forget_snapshot(target);
    for (std::size_t at = 0; at < files.size();) {
        const char* f = files.data() + at;
        // A folder among them was left by a process that stopped while it made a key there.
        if (::unlinkat(key_fd, f, 0) != 0 && errno == EISDIR) remove_tmp_key(key_fd, f);
        at += std::strlen(f) + 1;
    }
    if (files.capacity() > 4096) std::string().swap(files);
    file_taken();
    if (::unlinkat(up_fd, name, AT_REMOVEDIR) != 0) return error_from_errno(errno);
    return touch_locked(above, {}, &held, lock.release(), deleted);
}

std::uint32_t copy_out(const std::string& src, char* dst, std::uint32_t* room) {
    if (room == nullptr) return kErrInvalidParameter;
    if (dst == nullptr || src.size() + 1 > *room) return kErrMoreData;
    std::memcpy(dst, src.data(), src.size());
    dst[src.size()] = '\0';
    return kErrSuccess;
}

}  // namespace

std::uint32_t reg_open(Hive hive, std::string_view path, int access, RegKey** out) {
    return no_throw([&]() -> std::uint32_t {
        return open_impl(hive, nullptr, path, access, false, out, nullptr);
    });
}

std::uint32_t reg_open(RegKey* parent, std::string_view path, int access, RegKey** out) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        return open_impl(parent->hive, parent, path, access, false, out, nullptr);
    });
}

std::uint32_t reg_create(Hive hive, std::string_view path, int access, RegKey** out, bool* created) {
    return no_throw([&]() -> std::uint32_t {
        return open_impl(hive, nullptr, path, access, true, out, created);
    });
}

std::uint32_t reg_create(RegKey* parent, std::string_view path, int access, RegKey** out, bool* created) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        const std::uint32_t rc = open_impl(parent->hive, parent, path, access, true, out, created);
        // A walk of the parent's subkeys under way looks again at its next step.
        std::lock_guard<std::mutex> guard(parent->m);
        parent->next_enum_key = 0;
        return rc;
    });
}

void reg_close(RegKey* key) {
    if (key == nullptr) return;
    // A handle that wrote the key holds it as its file now is (the file open in cache_fd): while
    // the file is still the key's, of the size this handle committed, that read goes to the
    // shared ones, so that the next handle on the key does not read back what was just written.
    // The kept read is checked against the file at the key's path by whoever takes it. So when
    // nothing in this process took a values file from its path since the handle's last write and
    // no other handle left a read of the key (which may be newer than this handle's), the file is
    // as the handle left it but for what other processes did, and it is not looked at here.
    if (key->cache_fd >= 0 && key->has_cache()) {
        bool as_left = key->written_in == g_files_taken.load(std::memory_order_acquire);
        if (as_left) {
            std::lock_guard<std::mutex> lock(g_snap_lock);
            as_left = g_snaps.find(key->dir) == g_snaps.end();
        }
        struct stat st {};
        if (as_left || (::fstat(key->cache_fd, &st) == 0 && st.st_nlink > 0 && st.st_dev == key->cache_dev &&
                        st.st_ino == key->cache_ino && static_cast<std::size_t>(st.st_size) == key->cache->committed)) {
            try {
                auto snap = std::make_shared<Snapshot>();
                snap->fd = key->cache_fd;
                snap->writable = true;
                key->cache_fd = -1;
                // The lock file the handle kept goes with it, for the next handle that writes.
                snap->lock_fd = key->lock_fd;
                snap->lock_generation = key->lock_generation;
                key->lock_fd = -1;
                snap->dev = key->cache_dev;
                snap->ino = key->cache_ino;
                snap->kf = std::move(key->cache);
                keep_snapshot(key->dir, std::move(snap));
            } catch (...) {
                // Not kept: the next handle reads the file.
            }
        }
    }
    delete key;
}

std::uint32_t reg_set_value(RegKey* key, std::string_view name, std::uint32_t type, const void* data,
                            std::uint32_t size) {
    return no_throw([&]() -> std::uint32_t {
        if (type_tag(type) == nullptr || (data == nullptr && size != 0)) return kErrInvalidParameter;
        const std::string_view bytes(static_cast<const char*>(data), size);
        return modify(key, [&](KeyFile& kf, std::string* record) {
            append_value(record, name, type, bytes);
            kf.set(name, type, std::string(bytes));
            return kErrSuccess;
        });
    });
}

std::uint32_t reg_delete_value(RegKey* key, std::string_view name) {
    return no_throw([&]() -> std::uint32_t {
        return modify(key, [&](KeyFile& kf, std::string* record) {
            if (!kf.erase(name)) return kErrFileNotFound;
            char line[48];
            std::snprintf(line, sizeof line, "delete %zu\n", name.size());
            *record += line;
            record->append(name);
            *record += '\n';
            return kErrSuccess;
        });
    });
}

std::uint32_t reg_get_value(RegKey* key, std::string_view name, std::uint32_t* type, void* data,
                            std::uint32_t* size) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        std::lock_guard<std::mutex> guard(key->m);
        std::uint32_t rc = key->refresh();
        if (rc != kErrSuccess) return rc;
        const Value* v = key->cache->find(name);
        if (v == nullptr) return kErrFileNotFound;
        if (data != nullptr) {
            if (size == nullptr) return kErrInvalidParameter;
            if (v->data.size() > *size) return kErrMoreData;
            std::memcpy(data, v->data.data(), v->data.size());
        }
        if (type != nullptr) *type = v->type;
        if (size != nullptr) *size = static_cast<std::uint32_t>(v->data.size());
        return kErrSuccess;
    });
}

std::uint32_t reg_enum_value(RegKey* key, std::uint32_t index, char* name, std::uint32_t* name_room,
                             std::uint32_t* type, void* data, std::uint32_t* data_room) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        if (name_room == nullptr) return kErrInvalidParameter;
        std::lock_guard<std::mutex> guard(key->m);
        // A walk through the values (index 0, 1, 2, ...) reads the file once, at its start: the
        // rest of the walk is served from that snapshot unless this handle changed the key.
        const bool continues = index != 0 && index == key->next_enum && key->has_cache();
        key->next_enum = index + 1;
        if (!continues) {
            std::uint32_t rc = key->refresh();
            if (rc != kErrSuccess) return rc;
        }
        if (index >= key->cache->values.size()) return kErrNoMoreItems;
        const Value& v = key->cache->values[index];
        if (name == nullptr || v.name.size() + 1 > *name_room) return kErrMoreData;
        if (data != nullptr && (data_room == nullptr || v.data.size() > *data_room)) return kErrMoreData;
        std::memcpy(name, v.name.data(), v.name.size());
        name[v.name.size()] = '\0';
        *name_room = static_cast<std::uint32_t>(v.name.size());
        if (data != nullptr) std::memcpy(data, v.data.data(), v.data.size());
        if (data_room != nullptr) *data_room = static_cast<std::uint32_t>(v.data.size());
        if (type != nullptr) *type = v.type;
        return kErrSuccess;
    });
}

std::uint32_t reg_enum_key(RegKey* key, std::uint32_t index, char* name, std::uint32_t* name_room) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        std::lock_guard<std::mutex> guard(key->m);
        // As with the values: a walk (index 0, 1, 2, ...) looks at the key at its start, and the
        // rest of it is served from the listing made then.
        const bool continues = index != 0 && index == key->next_enum_key && key->has_cache() && key->subkeys_cached;
        key->next_enum_key = index + 1;
        if (!continues) {
            std::uint32_t rc = key->refresh();   // every subkey change rewrites this key's values file
            if (rc != kErrSuccess) return rc;
            rc = key->load_subkeys();
            if (rc != kErrSuccess) return rc;
        }
        if (index >= key->subkeys.size()) return kErrNoMoreItems;
        const std::uint32_t rc = copy_out(key->subkeys[index], name, name_room);
        if (rc == kErrSuccess) *name_room = static_cast<std::uint32_t>(key->subkeys[index].size());
        return rc;
    });
}

std::uint32_t reg_query_info(RegKey* key, RegKeyInfo* info) {
    return no_throw([&]() -> std::uint32_t {
        if (key == nullptr) return kErrInvalidHandle;
        if (info == nullptr) return kErrInvalidParameter;
        if ((key->access & kKeyRead) == 0) return kErrAccessDenied;
        std::lock_guard<std::mutex> guard(key->m);
        std::uint32_t rc = key->refresh();
        if (rc != kErrSuccess) return rc;
        rc = key->load_subkeys();
        if (rc != kErrSuccess) return rc;
        RegKeyInfo r;
        r.subkeys = static_cast<std::uint32_t>(key->subkeys.size());
        for (const std::string& s : key->subkeys) r.max_subkey_len = std::max<std::uint32_t>(r.max_subkey_len, s.size());
        r.values = static_cast<std::uint32_t>(key->cache->values.size());
        for (const Value& v : key->cache->values) {
            r.max_value_name_len = std::max<std::uint32_t>(r.max_value_name_len, v.name.size());
            r.max_value_len = std::max<std::uint32_t>(r.max_value_len, v.data.size());
        }
        r.last_write = key->cache->stamp;
        *info = r;
        return kErrSuccess;
    });
}

std::uint32_t reg_delete_key(Hive hive, std::string_view path) { return delete_impl(hive, nullptr, path); }

std::uint32_t reg_delete_key(RegKey* parent, std::string_view path) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        std::uint32_t rc = delete_impl(parent->hive, parent, path);
        std::lock_guard<std::mutex> guard(parent->m);
        parent->drop_cache();
        return rc;
    });
}

std::uint32_t reg_rename_key(RegKey* parent, std::string_view from, std::string_view to) {
    return no_throw([&]() -> std::uint32_t {
        if (parent == nullptr) return kErrInvalidHandle;
        if ((parent->access & kKeyWrite) == 0) return kErrAccessDenied;
        if (from.empty() || to.empty() || from.find('\\') != std::string_view::npos ||
            to.find('\\') != std::string_view::npos) {
            return kErrInvalidParameter;
        }
        {
            std::lock_guard<std::mutex> lock(g_hook_lock);
            if (g_fail_rename) return g_fail_rename_code;
        }
        std::string src = parent->dir + "/" + dir_name(from);
        std::string dst = parent->dir + "/" + dir_name(to);
        std::uint32_t rc;
        {
            KeyLock lock(parent->dir);
            if (lock.error() != kErrSuccess) return lock.error();
            if (!is_dir(src)) return kErrFileNotFound;
            if (src != dst) {
                if (is_dir(dst)) return kErrAlreadyExists;
                if (::rename(src.c_str(), dst.c_str()) != 0) return error_from_errno(errno);
                file_taken();
                forget_spelling(src);
                forget_snapshot(src);
            }
            {
                KeyLock sub_lock(dst);
                KeyFile kf;
                rc = load_file(dst, &kf);
                if (rc == kErrFileNotFound) {
                    kf.stamp = clock_now();
                    rc = kErrSuccess;
                }
                if (rc == kErrSuccess) {
                    kf.spelling.assign(to);
                    rc = store_file(dst, kf);
                }
            }
            if (rc == kErrSuccess) rc = touch_locked(parent->dir, {});
        }
        std::lock_guard<std::mutex> guard(parent->m);
        parent->drop_cache();
        return rc;
    });
}

std::string reg_key_path(const RegKey* key) {
    std::string out;
    if (key == nullptr) return out;
    try {
        // The folder of each name in turn (dir holds one folder name per name of comps), for the
        // spellings the open took as named: read now, as the keys are spelt now.
        std::size_t end = key->root_size;
        for (std::size_t i = 0; i < key->comps.size(); ++i) {
            if (!out.empty()) out += '\\';
            if (i >= key->unread_end) {
                out += key->comps[i];
                continue;
            }
            end = std::min(key->dir.find('/', end + 1), key->dir.size());
            std::string spelling;
            const std::string folder = key->dir.substr(0, end);
            const Place place = key->hive_folder != nullptr && folder.size() > key->root_size
                                    ? Place(key->hive_folder->fd, std::string_view(folder).substr(key->root_size + 1),
                                            folder)
                                    : Place(folder);
            if (i >= key->unread_begin && (known_spelling(place, &spelling) || snapshot_spelling(place, &spelling) ||
                                           read_spelling(place, &spelling))) {
                out += spelling;
            } else {
                out += key->comps[i];
            }
        }
    } catch (...) {
        out.clear();
    }
    return out;
}

namespace {

// A change this long ago can no longer share its time stamp with a later one: file times move
// with the kernel's clock tick, which is far shorter.
constexpr std::int64_t kSettledNs = 50'000'000;

std::int64_t ns_of(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec; }

void take_state(const std::string& where, const struct stat& st, RegKeyState* out) {
    out->where = where;
    out->dev = static_cast<std::uint64_t>(st.st_dev);
    out->ino = static_cast<std::uint64_t>(st.st_ino);
    out->size = static_cast<std::int64_t>(st.st_size);
    out->mtime_ns = ns_of(st.st_mtim);
    out->ctime_ns = ns_of(st.st_ctim);
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME, &now);
    out->settled = ns_of(now) - out->mtime_ns > kSettledNs;
}

}  // namespace

bool reg_key_state(Hive hive, std::string_view path, RegKeyState* out) {
    if (out == nullptr) return false;
    *out = RegKeyState();
    try {
        out->settings = g_settings_generation.load(std::memory_order_relaxed);
        const std::string root = hive_root(hive);
        // The folder names of the last path asked for on this thread (a caller asks for the same
        // key again and again), as "/name/name..." with the end of each name. Kept in two blocks
        // whose room only grows: a new path allocates no more blocks than it frees.
        thread_local std::string last_path;
        thread_local std::string last_names;
        thread_local std::vector<std::size_t> last_ends;
        thread_local bool known = false;
        if (!known || last_path != path) {
            known = false;
            last_names.clear();
            last_ends.clear();
            for (const std::string& c : split_path(path)) {
                (last_names += '/') += dir_name(c);
                last_ends.push_back(last_names.size());
            }
            last_path.assign(path);
            known = true;
        }
        const std::string& names = last_names;
        const std::vector<std::size_t>& ends = last_ends;
        std::string dir = root;
        dir += names;
        // The key is there: its values file (every change of its values writes it, and a key
        // made again gets a new one).
        struct stat st {};
        std::string file = in_dir(dir, kValuesFile);
        if (::lstat(file.c_str(), &st) == 0) {
            if (!S_ISREG(st.st_mode)) return false;
            take_state(file, st, out);
            return true;
        }
        if (errno != ENOENT && errno != ENOTDIR) return false;
        // Else the nearest folder on its path: a key made or removed below it changes it.
        std::string at = root;
        if (::stat(at.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
        for (std::size_t i = 0; i < ends.size(); ++i) {
            std::string sub = root;
            sub.append(names, 0, ends[i]);
            struct stat sub_st {};
            if (::stat(sub.c_str(), &sub_st) != 0) {
                if (errno != ENOENT && errno != ENOTDIR) return false;
                break;
            }
            if (!S_ISDIR(sub_st.st_mode)) break;
            at = std::move(sub);
            st = sub_st;
        }
        take_state(at, st, out);
        return true;
    } catch (...) {
        return false;
    }
}

namespace {

// Whether where lies in the hive's folder of the store: compared in place with the store's root
// while the state-root setting is the one that root was made for, else through hive_root.
bool in_hive(Hive hive, const std::string& where) {
    const char* env = std::getenv(kStateRootEnv);
    std::size_t at = 0;
    {
        std::lock_guard<std::mutex> lock(g_root_lock);
        if (!g_root_dir.empty() && g_root_env.compare(env != nullptr ? env : "") == 0) {
            if (where.compare(0, g_root_dir.size(), g_root_dir) != 0) return false;
            at = g_root_dir.size();
        }
    }
    if (at == 0) {
        const std::string root = hive_root(hive);
        return where.compare(0, root.size(), root) == 0 && (where.size() == root.size() || where[root.size()] == '/');
    }
    const char* name = hive_dir_name(hive);
    const std::size_t n = std::strlen(name);
    return where.size() > at && where[at] == '/' && where.compare(at + 1, n, name) == 0 &&
           (where.size() == at + 1 + n || where[at + 1 + n] == '/');
}

}  // namespace

bool reg_key_state_holds(Hive hive, const RegKeyState& kept) {
    try {
        if (kept.where.empty() || kept.settings != g_settings_generation.load(std::memory_order_relaxed)) return false;
        if (!in_hive(hive, kept.where)) return false;
        // A values file is looked at as reg_key_state did (not followed), a folder followed.
        const bool values = kept.where.size() > std::strlen(kValuesFile) &&
                            kept.where.compare(kept.where.size() - std::strlen(kValuesFile), std::string::npos,
                                               kValuesFile) == 0;
        struct stat st {};
        if ((values ? ::lstat(kept.where.c_str(), &st) : ::stat(kept.where.c_str(), &st)) != 0) return false;
        // The same identity as take_state records it (the place and the settings are kept's own).
        return static_cast<std::uint64_t>(st.st_dev) == kept.dev && static_cast<std::uint64_t>(st.st_ino) == kept.ino &&
               static_cast<std::int64_t>(st.st_size) == kept.size && ns_of(st.st_mtim) == kept.mtime_ns &&
               ns_of(st.st_ctim) == kept.ctime_ns;
    } catch (...) {
        return false;
    }
}

void reg_test_deny_access(Hive hive, std::string_view path, bool deny) {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_settings_generation.fetch_add(1, std::memory_order_relaxed);
    std::string k = hook_key(hive, split_path(path));
    if (deny) {
        g_denied.insert(k);
    } else {
        g_denied.erase(k);
    }
}

void reg_test_fail_rename(bool fail, std::uint32_t code) {
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_settings_generation.fetch_add(1, std::memory_order_relaxed);
    g_fail_rename = fail;
    g_fail_rename_code = code;
}

void reg_test_reset() {
    file_taken();   // a test's store goes with its settings
    std::lock_guard<std::mutex> lock(g_hook_lock);
    g_settings_generation.fetch_add(1, std::memory_order_relaxed);
    g_denied.clear();
    g_fail_rename = false;
    g_fail_rename_code = kErrAccessDenied;
    std::lock_guard<std::mutex> spell_lock(g_spell_lock);
    for (auto& e : g_spellings) ::close(e.second.fd);
    g_spellings.clear();
    // Kept reads hold their files (and a writer's lock file) open, and the hive folders theirs:
    // none outlives the test.
    {
        std::lock_guard<std::mutex> snap_lock(g_snap_lock);
        while (!g_snaps.empty()) drop_snapshot(g_snaps.begin());
    }
    std::lock_guard<std::mutex> root_lock(g_root_lock);
    for (int slot = 0; slot < 2; ++slot) {
        g_hive_folder[slot].reset();
        g_hive_folder_tried[slot] = false;
        g_hive_ready[slot] = false;
    }
    g_root_dir.clear();
    g_root_env.clear();
}

std::string reg_test_folder_name(std::string_view name) {
    std::string out;
    append_dir_name(&out, name);
    return out;
}

void reg_test_forget_below(Hive hive, std::string_view path) {
    no_throw([&]() -> std::uint32_t {
        file_taken();   // the files of handles still open may be gone
        std::string dir = hive_root(hive);
        std::string_view c;
        for (std::size_t pos = 0; next_component(path, &pos, &c);) {
            dir += '/';
            append_dir_name(&dir, c);
        }
        const auto below = [&](const std::string& d) {
            return d.size() > dir.size() && d[dir.size()] == '/' && d.compare(0, dir.size(), dir) == 0;
        };
        {
            std::lock_guard<std::mutex> lock(g_spell_lock);
            for (auto it = g_spellings.begin(); it != g_spellings.end();) {
                if (below(it->first)) {
                    ::close(it->second.fd);
                    it = g_spellings.erase(it);
                } else {
                    ++it;
                }
            }
        }
        std::lock_guard<std::mutex> lock(g_snap_lock);
        for (auto it = g_snaps.begin(); it != g_snaps.end();) {
            if (below(it->first)) {
                auto gone = it++;
                drop_snapshot(gone);
                continue;
            }
            if (it->first == dir) {
                it->second.snap->has_subkeys = false;
                it->second.snap->subkeys.clear();
            }
            ++it;
        }
        return kErrSuccess;
    });
}

}  // namespace plat
