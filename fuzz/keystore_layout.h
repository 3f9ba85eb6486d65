// Keys of the key store as another process leaves them on disk, written straight into the store's
// folders: a key is a folder (named as the store names it, see plat::reg_test_folder_name) holding
// its values file. The values file in either layout the store reads:
//   first:   "QRNKEY 1\n", then the records below;
//   current: a head line of 52 bytes, "QRNKEY 2 <committed> <previous> <check>\n" (lengths as 16
//            lower-case hex digits, the check as 8), then the records below; only the bytes up to
//            the committed length belong to the key.
// Records: "name <n>\n<spelling>\n", "stamp <sec> <ms>\n", then per value
// "value REG_SZ <name bytes> <data bytes>\n<name>\n<data>\n" (a string's data ends with its NUL).
// A later "stamp" line starts records appended to the file: a value appended again replaces the
// one listed (names compare without regard to case) and keeps its place.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace keystore_layout {

// The writing of these files is the harness's, not the code under test: it is kept out of the
// coverage the fuzzer steers by.
#define KEYSTORE_LAYOUT_FN inline __attribute__((no_sanitize("coverage")))

enum class Layout { First, Current };

// A string value: its data is the text with a NUL after it.
struct Value {
    std::string_view name;
    std::string_view text;
};

// The check of the current layout's head line over its two lengths.
KEYSTORE_LAYOUT_FN std::uint32_t head_check(std::uint64_t committed, std::uint64_t previous) {
    std::uint64_t h = 0x51ED270B9E3779B9ULL;
    for (std::uint64_t x : {committed, previous}) {
        h ^= x;
        h *= 0x100000001B3ULL;
        h ^= h >> 29;
    }
    return static_cast<std::uint32_t>(h);
}

KEYSTORE_LAYOUT_FN bool same_name(std::string_view a, std::string_view b) {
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

// n in decimal after out's bytes.
KEYSTORE_LAYOUT_FN void append_number(std::string* out, std::size_t n) {
    char digits[24];
    std::size_t at = sizeof digits;
    do {
        digits[--at] = static_cast<char>('0' + n % 10);
        n /= 10;
    } while (n != 0);
    out->append(digits + at, sizeof digits - at);
}

KEYSTORE_LAYOUT_FN void append_value(std::string* out, std::string_view name, std::string_view text) {
    out->append("value REG_SZ ");
    append_number(out, name.size());
    out->append(1, ' ');
    append_number(out, text.size() + 1);
    out->append(1, '\n').append(name).append(1, '\n').append(text).append(1, '\0').append(1, '\n');
}

// The values file of a key spelt spelling whose values were set in the order of sets[0..n) (a
// name set again takes the text set last). First layout: the values listed once each, as a key
// written whole is. Current layout: each set appended after a stamp of its own, as a key whose
// sets were appended one by one is. out keeps its room from call to call.
KEYSTORE_LAYOUT_FN void values_file(std::string* out, Layout layout, std::string_view spelling, const Value* sets,
                                    std::size_t n, std::size_t stamp_sec) {
    out->clear();
    if (layout == Layout::First) {
        out->append("QRNKEY 1\n");
    } else {
        out->append(52, ' ');   // the head line, written once the length is known
    }
    out->append("name ");
    append_number(out, spelling.size());
    out->append(1, '\n').append(spelling).append(1, '\n');
    const std::size_t stamp_at = out->size();   // the stamp line, written again before each set
    out->append("stamp ");
    append_number(out, stamp_sec);
    out->append(" 0\n");
    const std::size_t stamp_length = out->size() - stamp_at;
    if (layout == Layout::First) {
        for (std::size_t i = 0; i < n; ++i) {
            bool earlier = false;
            for (std::size_t j = 0; j < i && !earlier; ++j) earlier = same_name(sets[j].name, sets[i].name);
            if (earlier) continue;
            std::string_view text = sets[i].text;
            for (std::size_t j = i + 1; j < n; ++j) {
                if (same_name(sets[j].name, sets[i].name)) text = sets[j].text;
            }
            append_value(out, sets[i].name, text);
        }
        return;
    }
    for (std::size_t i = 0; i < n; ++i) {
        out->append(*out, stamp_at, stamp_length);
        append_value(out, sets[i].name, sets[i].text);
    }
    const std::uint64_t size = out->size();
    char* head = out->data();
    const auto hex = [](char* at, std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i, v >>= 4) at[i] = "0123456789abcdef"[v & 0xF];
    };
    std::memcpy(head, "QRNKEY 2 ", 9);
    hex(head + 9, size, 16);
    head[25] = ' ';
    hex(head + 26, size, 16);
    head[42] = ' ';
    hex(head + 43, head_check(size, size), 8);
    head[51] = '\n';
}

// Writes bytes as the values file of the key folder `folder` below the open folder at. Without
// replace the folder is made when it is not there. With replace (a key that is there), the file
// goes in by a new file renamed over the old one, as the store replaces a values file that
// readers may hold. false when it cannot be written.
KEYSTORE_LAYOUT_FN bool write_key(int at, std::string_view folder, std::string_view bytes, bool replace) {
    char file[4096];
    char tmp[4096];
    constexpr std::string_view kValues = "/.values";
    constexpr std::string_view kTmp = ".layout";
    if (folder.size() + kValues.size() + kTmp.size() >= sizeof file) return false;
    std::memcpy(file, folder.data(), folder.size());
    file[folder.size()] = '\0';
    if (!replace && ::mkdirat(at, file, 0700) != 0 && errno != EEXIST) return false;
    std::memcpy(file + folder.size(), kValues.data(), kValues.size());
    file[folder.size() + kValues.size()] = '\0';
    std::memcpy(tmp, file, folder.size() + kValues.size());
    std::memcpy(tmp + folder.size() + kValues.size(), kTmp.data(), kTmp.size());
    tmp[folder.size() + kValues.size() + kTmp.size()] = '\0';
    const int fd = ::openat(at, replace ? tmp : file, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
    ok = ::close(fd) == 0 && ok;
    return ok && (!replace || ::renameat(at, tmp, at, file) == 0);
}

}  // namespace keystore_layout
