// The value obfuscation of configuration values.
#include "runtime/core/gm_param_scramble.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/gm_rc.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_state.h"

namespace {

// Turns a value into hexadecimal digits and back in the caller's own buffer by XORing each byte
// with a mask made from two keys. Both directions take a snapshot of the keys, which are loaded on
// first use and shared under one mutex, and use the same mask, so a value comes back only under
// the pair that scrambled it. A reload merely marks the shared pair as stale, and the next
// conversion loads it again.
constexpr std::size_t kKey1Len = 7;
constexpr std::size_t kKey2Len = 11;
constexpr int kField = 64;

struct Keys {
    char key1[kKey1Len + 1] = "QUELVAR";
    char key2[kKey2Len + 1] = "MIRTOSAN4KE";
};

std::mutex g_mutex;
bool g_loaded = false;
Keys g_keys;

// At most 63 characters are taken per call, and the rest of a longer line is returned by the next
// call. End of file gives an empty string, which the caller's length check refuses.
std::string read_line(std::FILE* f) {
    char line[64] = {};
    if (std::fgets(line, sizeof line, f) == nullptr) return {};
    std::size_t n = std::strlen(line);
    while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    return line;
}

bool printable(const std::string& s) {
    // The unsigned type matters: isgraph is undefined for negative char values. Blanks fail the
    // test too.
    for (unsigned char c : s) {
        if (!std::isgraph(c)) return false;
    }
    return true;
}

// The setting, or the built-in pair when there is no usable file.
Keys load_keys() {
    Keys keys;
    std::string path = plat::state_root() + "/" + GM_PARAM_OBFUSCATION_KEY_FILE;
    plat::FileInfo info = plat::stat(path);
    if (!info.exists) return keys;
    // Any permission bit for group or others rules the file out: 0640 & 077 leaves 040, while 0600
    // leaves 0.
    if ((info.mode & 077) != 0) {
        OS_DIAG_trace("GM_PARAM: obfuscation key file '%s' may be read by others; the built-in keys are used",
                      path.c_str());
        return keys;
    }
    std::FILE* f = plat::fopen(path, "r");
    if (f == nullptr) {
        OS_DIAG_trace("GM_PARAM: cannot read obfuscation key file '%s'; the built-in keys are used", path.c_str());
        return keys;
    }
    std::string k1 = read_line(f);
    std::string k2 = read_line(f);
    std::fclose(f);
    // Both keys must pass before either is copied, so a file key is never paired with a built-in
    // one.
    if (k1.size() != kKey1Len || k2.size() != kKey2Len || !printable(k1) || !printable(k2)) {
        OS_DIAG_trace("GM_PARAM: obfuscation key file '%s' needs a key of %d and a key of %d characters; the "
                      "built-in keys are used",
                      path.c_str(), static_cast<int>(kKey1Len), static_cast<int>(kKey2Len));
        return keys;
    }
    std::memcpy(keys.key1, k1.c_str(), kKey1Len + 1);
    std::memcpy(keys.key2, k2.c_str(), kKey2Len + 1);
    return keys;
}

// Returns a copy, so a reload during a conversion cannot change the keys halfway through a value.
// A fallback to the built-in pair is remembered as well.
Keys keys() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_loaded) {
        g_keys = load_keys();
        g_loaded = true;
    }
    return g_keys;
}

// The key lengths 7 and 11 share no factor, so the pairing of key positions repeats only after 77
// bytes. Byte 7, for example, uses key1[0] and key2[7].
unsigned char mask(const Keys& k, int i) {
    return static_cast<unsigned char>(k.key1[i % kKey1Len] ^ k.key2[i % kKey2Len]);
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

int scramble(char* buffer, int n) {
    if (buffer == nullptr || n < 1) return GM_RC_FAIL;
    const Keys k = keys();
    // The digits need a separate buffer: those of byte 0 would overwrite byte 1 before it was
    // read.
    std::string work(static_cast<std::size_t>(2 * n) + 1, '\0');
    static const char kDigits[] = "0123456789abcdef";
    for (int i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(static_cast<unsigned char>(buffer[i]) ^ mask(k, i));
        work[static_cast<std::size_t>(2 * i)] = kDigits[b >> 4];
        work[static_cast<std::size_t>(2 * i + 1)] = kDigits[b & 0x0F];
    }
    std::memcpy(buffer, work.data(), work.size());
    return GM_RC_OK;
}

int unscramble(char* buffer, int n) {
    if (buffer == nullptr || n < 1) return GM_RC_FAIL;
    std::string value(static_cast<std::size_t>(n) + 1, '\0');
    for (int i = 0; i < n; ++i) {
        int hi = hex_value(buffer[2 * i]);
        // The second digit is not read when the first is bad, so a string that ends early stops
        // the loop at its NUL.
        int lo = hi < 0 ? -1 : hex_value(buffer[2 * i + 1]);
        if (hi < 0 || lo < 0) {
            OS_DIAG_TRACE(2, "GM_PARAM_unscramble_value: not an obfuscated value");
            return GM_RC_FAIL;
        }
        value[static_cast<std::size_t>(i)] = static_cast<char>(hi << 4 | lo);
    }
    const Keys k = keys();
    for (int i = 0; i < n; ++i) {
        value[static_cast<std::size_t>(i)] =
            static_cast<char>(static_cast<unsigned char>(value[static_cast<std::size_t>(i)]) ^ mask(k, i));
    }
    // The value ends at its first NUL, or after n bytes thanks to the extra zero byte.
    std::size_t len = std::strlen(value.c_str());
    while (len > 0 && value[len - 1] == ' ') --len;
    std::memcpy(buffer, value.data(), len);
    buffer[len] = '\0';
    return GM_RC_OK;
}

}  // namespace

int GM_PARAM_scramble_value(char* buffer) { return scramble(buffer, kField); }
int GM_PARAM_unscramble_value(char* buffer) { return unscramble(buffer, kField); }
int GM_PARAM_scramble_value_len(char* buffer, int n) { return scramble(buffer, n); }
int GM_PARAM_unscramble_value_len(char* buffer, int n) { return unscramble(buffer, n); }

void GM_PARAM_obfuscation_keys_reload() {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_loaded = false;
}
