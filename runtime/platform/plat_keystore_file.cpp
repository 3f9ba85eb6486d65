// A key's values file: its head line and records, read, written whole by a rename, appended to
// by one change; and a key's folder made whole. Names and paths are in plat_keystore_names.cpp;
// the reads this process keeps of the files in plat_keystore_kept.cpp.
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
#include "runtime/platform/plat_keystore_internal.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

namespace plat::keystore {

// A values file that cannot be read as one: a critical line in the calling thread's trace.
void report_damage(const std::string& file, const char* what) {
    OS_DIAG_trace("KEY STORE: damaged values file '%s': %s", file.c_str(), what);
}

// ---- the values file ----

// The head line of a values file: the committed length, the length committed before it, and a
// check of both. A writer appends its record past the committed length and then moves the
// length in this line, so a reader takes the key as of one whole write: a record still being
// written, or left half written by a writer that died, lies past the length and is not part of
// the key. The check tells a head line caught while it is rewritten from a whole one.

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

// Reads of a values file before it is taken for damaged: kQuickReads at once, then waits of
// 50 us doubling up to kLongestWaitUs between them, about a third of a second in all.
constexpr int kQuickReads = 4;
constexpr int kMostReads = 80;
constexpr long kLongestWaitUs = 5000;

// Reads a key's values file: 0, 2 (no file), 13 (not readable as one). With keep_fd the file
// stays open (read-write with writable) for the caller; *ident gets its identity.
std::uint32_t load_open_file(const std::string& dir, int fd, KeyFile* kf, int* keep_fd, struct stat* ident);

std::uint32_t load_file(const Place& dir, KeyFile* kf, int* keep_fd, bool writable, struct stat* ident) {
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
    // line ahead of the bytes it read, or in the middle of its rewrite, reads again. The first
    // reads follow each other at once; a writer that changes the key over and over, or that the
    // system stopped in the middle of its write, can spoil them all, so later reads wait a little,
    // longer each time, before the file is taken for damaged.
    for (int attempt = 0; attempt < kMostReads && !ok; ++attempt) {
        if (attempt >= kQuickReads) {
            const long wait_us = std::min(kLongestWaitUs, 50L << std::min(attempt - kQuickReads, 10));
            const timespec pause{0, wait_us * 1000};
            ::nanosleep(&pause, nullptr);
        }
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

// Marks the values file of the key in dir before it is taken from the key's path (a new file
// renamed over it, or the key deleted); the caller holds the key's lock. The head line keeps the
// committed length, so a reader of the file reads the same key, and the length committed before
// it reads 0, which no change leaves (a file holds at least its head line): a handle that
// appends to the file tells by its head line alone that the file is no longer the key's (see
// RegKey::head_as_left). fd: the file open read-write, or -1 (opened here by its path). A file
// of the first layout, one whose head line cannot be read, and one shorter than its committed
// length (a reader then needs the length before it) are left as they are: no handle appends to
// them, as the next change rewrites them.
void retire_values_file(const Place& dir, int fd) {
    const int own = fd >= 0 ? -1 : ::openat(dir.fd, dir.file(kValuesFile).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    const int at = fd >= 0 ? fd : own;
    if (at < 0) return;
    // The first page: a file shorter than a page shows its length by the read alone.
    char page[kImageRoom];
    ssize_t n;
    do {
        n = ::pread(at, page, sizeof page, 0);
    } while (n < 0 && errno == EINTR);
    std::uint64_t committed = 0;
    std::uint64_t previous = 0;
    std::uint64_t check = 0;
    const std::string_view line(page, std::min(kHeadSize, static_cast<std::size_t>(std::max<ssize_t>(n, 0))));
    struct stat st {};
    if (line.size() == kHeadSize && line.compare(0, 9, "QRNKEY 2 ") == 0 && line[25] == ' ' && line[42] == ' ' &&
        line[51] == '\n' && parse_hex(line.substr(9, 16), &committed) && parse_hex(line.substr(26, 16), &previous) &&
        parse_hex(line.substr(43, 8), &check) && check == head_check(committed, previous) && previous != 0 &&
        (committed <= static_cast<std::uint64_t>(n) ||
         (n == static_cast<ssize_t>(sizeof page) && ::fstat(at, &st) == 0 &&
          static_cast<std::uint64_t>(st.st_size) >= committed))) {
        char head[kHeadSize];
        put_head(head, committed, 0);
        (void)write_all(at, std::string_view(head, kHeadSize), 0);
    }
    if (own >= 0) ::close(own);
}

// Replaces the values file by a temporary file and a rename. With keep_fd the new file stays
// open read-write for the caller (*keep_fd; *ident gets its identity, its size the commit). With
// only_new, a values file already there is kept: 183 (the temporary file removed), and 2 when
// the file system cannot tell (the caller then looks whether one is there first). Else the file
// replaced is marked first (see retire_values_file; current_fd: that file open read-write, or
// -1); the caller holds the key's lock.
std::uint32_t store_file(const Place& dir, const KeyFile& kf, int* keep_fd, struct stat* ident, bool only_new,
                         int current_fd) {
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
    if (!only_new) retire_values_file(dir, current_fd);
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
                            char* head_page) {
    *replaced = false;
    const std::size_t after = kf->committed + record.size();
    const std::size_t whole = kHeadSize + 64 + kf->spelling.size() + kf->live;   // the file rewritten
    if (fd < 0 || kf->rewrite || kf->committed < kHeadSize || after > whole + whole / 2 + 4096) {
        *replaced = true;
        return store_file(dir, *kf, nullptr, nullptr, false, fd);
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
                             struct stat* ident, int* lock_fd, int* top_fd,
                             struct stat* top_ident, std::string* image) {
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

}  // namespace plat::keystore
