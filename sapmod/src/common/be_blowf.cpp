// The password cipher: Blowfish in the module's own CBC form, the decimal text form, the
// default key (setting or built-in) and the current key of the SAP table.
#include "common/be_blowf.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The low-level Blowfish calls are deprecated in OpenSSL 3 but are the cipher we need: the
// module's CBC differs from the library's (words taken little-endian), so it is built here on
// the block calls.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <openssl/blowfish.h>
#pragma GCC diagnostic pop

#include "common/be_trace.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"

namespace {

constexpr const char* kModule = "BE_BLOWF";
// Both keys are looked up in this table, in different forms: the default key as 64 hexadecimal
// digits, the current key as 128 characters of encrypted text form.
constexpr const char* kTable = "SAP";
constexpr const char* kDefaultKeyName = "BLOWFISHKEY_DEFAULT";
constexpr const char* kCurrentKeyName = "BLOWFISHKEY_CURRENT";

// The default key when the SAP table does not set BLOWFISHKEY_DEFAULT. Texts encrypted under
// another value cannot be decrypted, so it never changes.
constexpr unsigned char kBuiltinDefaultKey[BE_BLOWF_KEY_SIZE] = {
    0xB5, 0x41, 0xB2, 0xD1, 0xA2, 0x1D, 0xA5, 0x07, 0x9B, 0x79, 0xDC, 0xD5, 0x1D, 0x42, 0xDE, 0x4A,
    0x74, 0x7F, 0xB9, 0x05, 0x77, 0x2E, 0x5B, 0xCB, 0xE0, 0xB6, 0xD3, 0xE1, 0xC3, 0xF5, 0x1D, 0x96};

// Wipes key material and plaintext before the storage is given up.
template <typename T>
void wipe(T& object) {
    // OPENSSL_cleanse is not optimised away as a memset on dying storage may be. Pass the array or
    // object itself: for a pointer, sizeof would cover only the pointer.
    OPENSSL_cleanse(&object, sizeof object);
}

// The lowest byte comes first: 01 02 03 04 gives 0x04030201. store_le is the exact reverse, and
// stored texts depend on both keeping this order.
BF_LONG load_le(const unsigned char* p) {
    return static_cast<BF_LONG>(p[0]) | static_cast<BF_LONG>(p[1]) << 8 | static_cast<BF_LONG>(p[2]) << 16 |
           static_cast<BF_LONG>(p[3]) << 24;
}

void store_le(unsigned char* p, BF_LONG v) {
    p[0] = static_cast<unsigned char>(v & 0xFF);
    p[1] = static_cast<unsigned char>((v >> 8) & 0xFF);
    p[2] = static_cast<unsigned char>((v >> 16) & 0xFF);
    p[3] = static_cast<unsigned char>((v >> 24) & 0xFF);
}

// 0 stays 0, 1 and 8 give 8, 9 gives 16.
int round_up8(int n) { return (n + 7) / 8 * 8; }

// Returns -1 for anything but a hexadecimal digit, so a caller must test the result before it
// shifts it.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One group of the text form: its leading '0's skipped, the rest a decimal number with an
// optional sign (an empty rest is 0).
int read_group(const char* group) {
    char rest[BE_BLOWF_GROUP_SIZE + 1];
    int i = 0;
    while (i < BE_BLOWF_GROUP_SIZE && group[i] == '0') ++i;
    // The zeros have to go before strtol sees the group: in "0-12" it would stop at the '-' and
    // return 0, whereas "-12" is read in full. The copy also ends the number at the group's
    // border, since the next group follows directly in the text.
    std::memcpy(rest, group + i, static_cast<std::size_t>(BE_BLOWF_GROUP_SIZE - i));
    rest[BE_BLOWF_GROUP_SIZE - i] = '\0';
    return static_cast<int>(std::strtol(rest, nullptr, 10));
}

// The stored current key, decrypted with the default key to its 32 raw bytes.
//   1 key holds the current key (the default key when none is stored); *stored tells which
//   2 the default key cannot be had, or the stored value is not 128 characters of the text form
int current_key(unsigned char* key, bool* stored) {
    unsigned char default_key[BE_BLOWF_KEY_SIZE];
    if (BE_BLOWF_default_key(default_key) != 1) return 2;
    char value[GM_PARAM_GET_SIZE] = {};
    int rc = 1;
    // With no current key stored, the default key serves as the current one, so passwords can be
    // encrypted before any key change has taken place.
    if (GM_PARAM_get_sized(kTable, kCurrentKeyName, value, sizeof value) != 1) {
        *stored = false;
        std::memcpy(key, default_key, sizeof default_key);
    } else if (!blowfish_is_text_form(value, BE_BLOWF_KEY_SIZE)) {
        *stored = true;
        BE_TRACE_CRIT("%s of table %s is not a key encrypted in the text form (%d characters): no current key",
                      kCurrentKeyName, kTable, BE_BLOWF_KEY_SIZE * BE_BLOWF_GROUP_SIZE);
        rc = 2;
    } else {
        *stored = true;
        unsigned char bytes[BE_BLOWF_KEY_SIZE];
        int count = 0;
        // The count needs no test: the check above has already established exactly 32 valid
        // groups. 32 bytes are four whole cipher blocks, so nothing is rounded up in the
        // decryption that follows.
        blowfish_fromstr(value, bytes, BE_BLOWF_KEY_SIZE, &count);
        blowfish_cbc(default_key, BE_BLOWF_KEY_SIZE, bytes, BE_BLOWF_KEY_SIZE, false);
        std::memcpy(key, bytes, sizeof bytes);
        wipe(bytes);
    }
    wipe(value);
    wipe(default_key);
    return rc;
}

}  // namespace

// ---- The core and the text form -------------------------------------------------------------

int blowfish_cbc(const unsigned char* key, int key_length, unsigned char* data, int length, bool encrypt) {
    // The upper limit is Blowfish's subkey storage, (16 + 2) * 4 = 72 bytes.
    if (key == nullptr || data == nullptr || length < 0 || key_length < 1 || key_length > (BF_ROUNDS + 2) * 4)
        return 2;
    // Whole blocks are processed in place, so data must have room for the rounded length: a length
    // of 10 reads and writes 16 bytes. The caller sets the bytes behind its data to zero
    // beforehand.
    const int rounded = round_up8(length);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    BF_KEY schedule;
    BF_set_key(&schedule, key_length, key);
    // Encryption and decryption both start from zero, so no start value has to be kept with the
    // text.
    BF_LONG chain[2] = {0, 0};
    for (int at = 0; at < rounded; at += 8) {
        unsigned char* block = data + at;
        BF_LONG words[2] = {load_le(block), load_le(block + 4)};
        if (encrypt) {
            words[0] ^= chain[0];
            words[1] ^= chain[1];
            BF_encrypt(words, &schedule);
            chain[0] = words[0];
            chain[1] = words[1];
        } else {
            // The decryption overwrites words, but the next block is chained to this block's
            // ciphertext, so that is saved first.
            const BF_LONG cipher[2] = {words[0], words[1]};
            BF_decrypt(words, &schedule);
            words[0] ^= chain[0];
            words[1] ^= chain[1];
            chain[0] = cipher[0];
            chain[1] = cipher[1];
        }
        store_le(block, words[0]);
        store_le(block + 4, words[1]);
    }
    // The schedule is derived from the key and is wiped like the key itself.
    wipe(schedule);
#pragma GCC diagnostic pop
    return 1;
}

// Writes four characters for each byte. room does not count the end zero, so text needs room + 1
// bytes; once text and room are accepted, a refusal leaves an empty text.
int blowfish_tostr(const unsigned char* bytes, int count, char* text, int room) {
    if (text == nullptr || room < 0) return 2;
    text[0] = '\0';
    if (bytes == nullptr || count < 0) return 2;
    if (count == 0) return 1;
    // Dividing avoids the overflow that count * 4 could cause; the return for a count of 0 above
    // keeps the divisor from being zero.
    if (room / count < BE_BLOWF_GROUP_SIZE) return 2;
    char* out = text;
    for (int i = 0; i < count; ++i) {
        char digits[8];
        // Bytes are written as signed numbers: 0x07 becomes "0007", 0xF4 is -12 and becomes
        // "0-12", and 0x80 becomes "-128", the longest case, which needs no padding.
        int n = std::snprintf(digits, sizeof digits, "%d", static_cast<int>(static_cast<signed char>(bytes[i])));
        int pad = BE_BLOWF_GROUP_SIZE - n;
        for (int k = 0; k < pad; ++k) *out++ = '0';
        std::memcpy(out, digits, static_cast<std::size_t>(n));
        out += n;
    }
    *out = '\0';
    return 1;
}

// The reverse of blowfish_tostr. It checks the length but not the digits, which
// blowfish_is_text_form does, and it sets *count only on success.
int blowfish_fromstr(const char* text, unsigned char* bytes, int room, int* count) {
    if (text == nullptr || bytes == nullptr || count == nullptr || room < 0) return 2;
    const std::size_t length = std::strlen(text);
    if (length > static_cast<std::size_t>(room) * BE_BLOWF_GROUP_SIZE) return 2;
    // Only whole groups count: 10 characters give 2 bytes. The mask in the loop turns a negative
    // number back into its byte, -12 into 0xF4.
    const int groups = static_cast<int>(length / BE_BLOWF_GROUP_SIZE);
    for (int i = 0; i < groups; ++i)
        bytes[i] = static_cast<unsigned char>(read_group(text + i * BE_BLOWF_GROUP_SIZE) & 0xFF);
    *count = groups;
    return 1;
}

bool blowfish_is_text_form(const char* text, int count) {
    if (text == nullptr || count < 0) return false;
    if (std::strlen(text) != static_cast<std::size_t>(count) * BE_BLOWF_GROUP_SIZE) return false;
    for (int g = 0; g < count; ++g) {
        const char* group = text + g * BE_BLOWF_GROUP_SIZE;
        int i = 0;
        while (i < BE_BLOWF_GROUP_SIZE && group[i] == '0') ++i;
        // One sign is accepted, and only behind the padding zeros, as blowfish_tostr writes it.
        if (i < BE_BLOWF_GROUP_SIZE && group[i] == '-') ++i;
        for (int k = i; k < BE_BLOWF_GROUP_SIZE; ++k) {
            if (!std::isdigit(static_cast<unsigned char>(group[k]))) return false;
        }
        if (i == BE_BLOWF_GROUP_SIZE && group[i - 1] == '-') return false;   // "000-"
        const int value = read_group(group);
        // Four characters can hold more than a signed byte, so "0200" is refused here.
        if (value < -128 || value > 127) return false;
    }
    return true;
}

// ---- The keys --------------------------------------------------------------------------------

int BE_BLOWF_default_key(unsigned char* key) {
    if (key == nullptr) return 2;
    char value[GM_PARAM_GET_SIZE] = {};
    // Only a missing setting falls back to the built-in key. A malformed one ends in an error
    // below, because silently using another key would produce texts that the intended key cannot
    // decrypt.
    if (GM_PARAM_get_sized(kTable, kDefaultKeyName, value, sizeof value) != 1) {
        std::memcpy(key, kBuiltinDefaultKey, sizeof kBuiltinDefaultKey);
        return 1;
    }
    // The length is tested first, so the loop stays within the value, and it stops at the first
    // character that is not a digit.
    bool valid = std::strlen(value) == 2 * BE_BLOWF_KEY_SIZE;
    for (int i = 0; valid && i < 2 * BE_BLOWF_KEY_SIZE; ++i) valid = hex_value(value[i]) >= 0;
    if (!valid) {
        wipe(value);
        BE_TRACE_CRIT("%s of table %s is not %d hexadecimal digits: the default key cannot be used", kDefaultKeyName,
                      kTable, 2 * BE_BLOWF_KEY_SIZE);
        return 2;
    }
    // Two digits make one byte, the high half first: "4A" gives 4 * 16 + 10 = 74.
    for (int i = 0; i < BE_BLOWF_KEY_SIZE; ++i)
        key[i] = static_cast<unsigned char>(hex_value(value[2 * i]) << 4 | hex_value(value[2 * i + 1]));
    wipe(value);
    return 1;
}

extern "C" {

// A length below 32 returns just the first bytes of the key. key is written only when the result
// is 1.
int BE_BLOWF_GetCurrentKey(unsigned char* key, int length) {
    if (BE_ENV_refused(nullptr)) return 2;
    if (key == nullptr || length < 0 || length > BE_BLOWF_KEY_SIZE) {
        BE_TRACE_CRIT(" %s %s: no key buffer or length %d out of 0 to %d", kModule, __func__, length,
                      BE_BLOWF_KEY_SIZE);
        return 2;
    }
    unsigned char current[BE_BLOWF_KEY_SIZE];
    bool stored = false;
    if (current_key(current, &stored) != 1) return 2;
    std::memcpy(key, current, static_cast<std::size_t>(length));
    wipe(current);
    return 1;
}

// There is no return value: if the default key cannot be had, key keeps its former content.
void BE_BLOWF_init_key(unsigned char* key) {
    if (BE_ENV_refused(nullptr)) return;
    if (key == nullptr) return;
    unsigned char default_key[BE_BLOWF_KEY_SIZE];
    if (BE_BLOWF_default_key(default_key) == 1) std::memcpy(key, default_key, sizeof default_key);
    wipe(default_key);
}

// Answers 1 for the default key, 0 for another and 2 when either key cannot be had. The bytes are
// compared, so a stored key that decrypts to the default key also counts as default.
int BE_BLOWF_is_default_key() {
    if (BE_ENV_refused(nullptr)) return 2;
    unsigned char default_key[BE_BLOWF_KEY_SIZE];
    unsigned char current[BE_BLOWF_KEY_SIZE];
    bool stored = false;
    if (BE_BLOWF_default_key(default_key) != 1 || current_key(current, &stored) != 1) {
        wipe(default_key);
        return 2;
    }
    const bool same = std::memcmp(default_key, current, sizeof current) == 0;
    wipe(default_key);
    wipe(current);
    if (!same) {
        BE_TRACE(4, " %s %s: Current blowfish key is not default key.", kModule, __func__);
        return 0;
    }
    BE_TRACE(4, " %s %s: Current blowfish key is default key.", kModule, __func__);
    return 1;
}

// ---- Encryption and decryption ---------------------------------------------------------------

int BE_BLOWF_encrypt_with_key(char* text, int size, const unsigned char* key) {
    if (BE_ENV_refused(nullptr)) return 2;
    if (text == nullptr || size < 0) {
        BE_TRACE_CRIT(" %s ERROR: no text or a negative size (%d)", __func__, size);
        return 2;
    }
    // An empty text would give no block at all, so a marker is encrypted in its place;
    // BE_BLOWF_decrypt_with_key turns it back into an empty text.
    if (text[0] == '\0') {
        const std::size_t n = std::min(std::strlen(BE_BLOWF_EMPTY_MARKER), static_cast<std::size_t>(size));
        std::memcpy(text, BE_BLOWF_EMPTY_MARKER, n);
        text[n] = '\0';
    }
    const std::size_t length = std::strlen(text);
    // Each byte grows to four characters, so a size of 64 takes at most 16. This is only the first
    // test, as the padding to whole blocks is not yet counted.
    if (length > static_cast<std::size_t>(size / 4)) {
        BE_TRACE_CRIT(" %s ERROR: input value length (%d) > %d characters", __func__, static_cast<int>(length), size / 4);
        return 2;
    }
    if (key == nullptr) {
        BE_TRACE_CRIT(" %s ERROR: cannot obtain BLOWF handle", __func__);
        return 2;
    }
    // A text whose encrypted form could not fit the result is refused before it is copied.
    if (length > static_cast<std::size_t>(BE_BLOWF_BUFFER_SIZE - 8)) {
        BE_TRACE(4, " %s blowfish_tostr failed", __func__);
        return 2;
    }
    // Zeroed, because the bytes behind the text become the padding, and decryption finds the end
    // of the text by them.
    unsigned char work[BE_BLOWF_BUFFER_SIZE] = {};
    std::memcpy(work, text, length);
    const int rounded = round_up8(static_cast<int>(length));
    blowfish_cbc(key, BE_BLOWF_KEY_SIZE, work, rounded, true);
    char result[BE_BLOWF_BUFFER_SIZE];
    const int rc = blowfish_tostr(work, rounded, result, BE_BLOWF_BUFFER_SIZE - 1);
    wipe(work);
    if (rc != 1) {
        BE_TRACE(4, " %s blowfish_tostr failed", __func__);
        return 2;
    }
    const std::size_t out_length = std::strlen(result);
    // Catches what the padding adds: with a size of 40, 10 characters pass the first test, but
    // they fill 16 bytes and need 64 characters. The encrypted text is copied only after this.
    if (out_length > static_cast<std::size_t>(size)) {
        BE_TRACE_CRIT(" %s ERROR: out string is too long (more than %d characters)", __func__, size);
        return 2;
    }
    std::memcpy(text, result, out_length + 1);
    return 1;
}

// Decrypts in place; the buffer needs size + 1 bytes. On a failure text keeps its encrypted
// content, since it is written only after the result is known to fit.
int BE_BLOWF_decrypt_with_key(char* text, int size, const unsigned char* key) {
    if (BE_ENV_refused(nullptr)) return 2;
    if (key == nullptr || text == nullptr) {
        BE_TRACE_CRIT(" %s %s failed to allocate handle", kModule, __func__);
        return 2;
    }
    unsigned char bytes[BE_BLOWF_BUFFER_SIZE] = {};
    int count = 0;
    if (blowfish_fromstr(text, bytes, BE_BLOWF_BYTES_MAX, &count) != 1) {
        BE_TRACE_CRIT(" %s %s blowfish_fromstr failed", kModule, __func__);
        return 2;
    }
    blowfish_cbc(key, BE_BLOWF_KEY_SIZE, bytes, round_up8(count), false);
    // The zero bytes added before encryption end the text; the buffer's tail is zero too.
    const char* result = reinterpret_cast<const char*>(bytes);
    const std::size_t length = std::strlen(result);
    int rc = 1;
    if (size < 0 || length > static_cast<std::size_t>(size)) {
        BE_TRACE_CRIT(" %s %s out string is too long", kModule, __func__);
        rc = 2;
    } else if (std::strcmp(result, BE_BLOWF_EMPTY_MARKER) == 0) {
        text[0] = '\0';
    } else {
        std::memcpy(text, result, length + 1);
    }
    wipe(bytes);
    return rc;
}

// Uses the default key, so its texts belong to BE_BLOWF_decrypt. Those of
// BE_BLOWF_encrypt_password use the current key, and the two pairs cannot be mixed once the keys
// differ.
int BE_BLOWF_encrypt(char* text, int size) {
    if (BE_ENV_refused(nullptr)) return 2;
    unsigned char key[BE_BLOWF_KEY_SIZE];
    if (BE_BLOWF_default_key(key) != 1) return 2;
    const int rc = BE_BLOWF_encrypt_with_key(text, size, key);
    wipe(key);
    return rc;
}

int BE_BLOWF_decrypt(char* text, int size) {
    if (BE_ENV_refused(nullptr)) return 2;
    unsigned char key[BE_BLOWF_KEY_SIZE];
    if (BE_BLOWF_default_key(key) != 1) return 2;
    const int rc = BE_BLOWF_decrypt_with_key(text, size, key);
    wipe(key);
    return rc;
}

int BE_BLOWF_encrypt_password(char* text, int size) {
    if (BE_ENV_refused(nullptr)) return 2;
    unsigned char key[BE_BLOWF_KEY_SIZE];
    // Falls back to the default key when no current key is stored, but fails when the stored one
    // is malformed.
    if (BE_BLOWF_GetCurrentKey(key, BE_BLOWF_KEY_SIZE) != 1) return 2;
    const int rc = BE_BLOWF_encrypt_with_key(text, size, key);
    wipe(key);
    return rc;
}

int BE_BLOWF_decrypt_password(char* text, int size) {
    if (BE_ENV_refused(nullptr)) return 2;
    unsigned char key[BE_BLOWF_KEY_SIZE];
    if (BE_BLOWF_GetCurrentKey(key, BE_BLOWF_KEY_SIZE) != 1) return 2;
    const int rc = BE_BLOWF_decrypt_with_key(text, size, key);
    wipe(key);
    return rc;
}

// ---- A file of encrypted lines ----------------------------------------------------------------

int BE_BLOWF_readEncryptedFile(const char* path, char* buffer, int size) {
    if (BE_ENV_refused(nullptr)) return 2;
    if (path == nullptr || buffer == nullptr) return 2;
    unsigned char key[BE_BLOWF_KEY_SIZE];
    if (BE_BLOWF_default_key(key) != 1) return 2;
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, OS_FILE_READ_NOLOCK) != 1) {
        BE_TRACE(4, " %s cannot open '%s'", __func__, path);
        wipe(key);
        return 2;
    }
    // Keeps space for the line feed and the end zero: with a size of 100, room is 95, and a text
    // ending exactly there puts them at 95 and 96. For a size below 5 room is negative, so the
    // first line is refused.
    const int room = size - 5;
    if (size > 0) buffer[0] = '\0';
    int written = 0;
    int line_number = 0;
    int rc = 1;
    // Room beyond the 2,048-byte line (its CR and one more character) shows a line that does not
    // fit it.
    char line[BE_BLOWF_BUFFER_SIZE + 2] = {};
    while (OS_FILE_fgets(line, sizeof line, file) == 1) {
        ++line_number;
        std::size_t n = std::strlen(line);
        // Drops the CR of a CR LF line end before the length is tested and the text decrypted.
        if (n > 0 && line[n - 1] == '\r') line[--n] = '\0';
        if (n > static_cast<std::size_t>(BE_BLOWF_BUFFER_SIZE - 1)) {
            BE_TRACE_CRIT(" %s line %d of '%s' is longer than %d characters", __func__, line_number, path,
                          BE_BLOWF_BUFFER_SIZE - 1);
            rc = 2;
            break;
        }
        if (BE_BLOWF_decrypt_with_key(line, BE_BLOWF_BUFFER_SIZE - 1, key) != 1) {
            BE_TRACE_CRIT(" %s line %d of '%s' cannot be decrypted", __func__, line_number, path);
            rc = 2;
            break;
        }
        const int length = static_cast<int>(std::strlen(line));
        if (written + length > room) {
            BE_TRACE_CRIT("%s the provided buffer: %d is smaller than the file: %d", __func__, room, written + length);
            rc = 2;
            break;
        }
        std::memcpy(buffer + written, line, static_cast<std::size_t>(length));
        written += length;
        buffer[written++] = '\n';
        buffer[written] = '\0';
        // Removes the plaintext before the next line is read, which may be shorter and cover only
        // part of it.
        wipe(line);
    }
    // A break leaves the loop before its own wipe, so the last line is cleared here too.
    wipe(line);
    wipe(key);
    OS_FILE_fclose(file);
    return rc;
}

}  // extern "C"
