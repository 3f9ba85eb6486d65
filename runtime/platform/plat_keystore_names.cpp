// Names and paths of the key store: key names folded and escaped into folder names, '\\'-separated
// paths taken apart, value types and their tags. The values file is read and written in
// plat_keystore_file.cpp; the handles and calls are in plat_keystore.cpp.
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

// The path of a file in a key's directory, made in one piece.
std::string in_dir(std::string_view dir, std::string_view file) {
    std::string path;
    path.reserve(dir.size() + 1 + file.size());
    path.append(dir).append(1, '/').append(file);
    return path;
}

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

}  // namespace plat::keystore
