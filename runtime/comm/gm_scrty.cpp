// Value encryption over the security module: key choice (given key, local or global key file,
// the NONE key), the stored forms (prefixed, clear marker, old form, global text), the guarded
// value buffer, key files, the keystore password and the encrypted-file reader. The module's
// binding and context are in gm_scrty_lib.cpp.
#include "runtime/comm/gm_scrty.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/comm/gm_scrty_lib.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_file_kept.h"
#include "runtime/os/os_msg.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_fsync.h"

namespace {

// The NONE key: a marker meaning "kept in clear", not a secret. Stored values and key buffers
// of callers depend on these 33 bytes (32 characters and the terminator); never change them.
constexpr char kNoneKey[] = "NONE-KEY:value-is-kept-in-clear!";
static_assert(sizeof kNoneKey == GM_SCRTY_NONE_KEY_SIZE);

constexpr int kKeyBuffer = 2048;
constexpr int kGivenKeyLength = 32;   // decryption's key length for a given key
constexpr int kIvSize = 16;
constexpr int kCipherSize = 2048;
constexpr int kFileLine = 2048;
constexpr int kSecLine = 2048;
constexpr const char* kOldCipher = "AES256CBC";

// The fixed IV of the old form. Stored values depend on it; an IV is public by design. Built
// byte by byte so that it is not one literal block in the image.
void fixed_iv(unsigned char iv[kIvSize]) {
    for (int i = 0; i < kIvSize; ++i) iv[i] = static_cast<unsigned char>((0x3c + 37 * i) ^ (0xa5 >> (i % 5)));
}

const char* safe(const char* s) { return s != nullptr ? s : ""; }

void* context() { return GM_SCRTY_context()->load(std::memory_order_acquire); }

const char* last_error() { return safe(GM_SCRTY_qrnsecu().QRNSECU_getLastErrorMsg(context())); }

// The key of a type into key (kKeyBuffer bytes, cleared): 1, else 2 after the trace.
int load_key(const char* fn, int type, const char* given, int given_length, unsigned char* key, int* key_length) {
    // The caller's key and the key file's read both fill the first GM_SCRTY_KEY_SIZE bytes whole
    // (the read clears what the file does not cover): the last byte is the one left to clear.
    static_assert(kKeyBuffer == GM_SCRTY_KEY_SIZE + 1);
    key[GM_SCRTY_KEY_SIZE] = 0;
    if (type == GM_SCRTY_TYPE_LOCAL && given != nullptr) {
        std::memcpy(key, given, GM_SCRTY_KEY_SIZE);
        *key_length = given_length;
        return 1;
    }
    if (type != GM_SCRTY_TYPE_LOCAL && type != GM_SCRTY_TYPE_GLOBAL) {
        std::memset(key, 0, kKeyBuffer);
        OS_DIAG_trace("%s: Unknown security type %d", fn, type);
        return 2;
    }
    int length = 0;
    int rc = GM_SCRTY_read_key_from_file(type, reinterpret_cast<char*>(key), GM_SCRTY_KEY_SIZE, &length);
    if (rc != 1) {
        OS_DIAG_trace("%s: AES key for security type %d not found or failed to load (rc=%d). Security encryption is unknown",
                      fn, type, rc);
        return 2;
    }
    *key_length = length;
    return 1;
}

// The global key file's full path in the system's own form (the module opens it), or "".
std::string global_key_path() {
    char full[GM_SCRTY_KEY_PATH_SIZE] = {};
    char name[GM_SCRTY_KEY_PATH_SIZE] = {};
    GM_SCRTY_get_key_file_name(GM_SCRTY_TYPE_GLOBAL, full, name);
    return full[0] != '\0' ? plat::os_path(full) : std::string();
}

// True when the string encryptors may be called now; traced when the GCM API was switched on
// after the module was loaded without them.
bool encryptors_ready(const char* fn) {
    if (GM_SCRTY_string_encryptors_bound()) return true;
    OS_DIAG_trace("%s: The GCM API is on but the security module was loaded while it was off; restart the agent", fn);
    return false;
}

// A work buffer of one call: n + 1 elements, cleared. The short values most calls carry fit in
// the buffer's own room; longer ones take it from the heap (nullptr when there is none).
template <typename T>
class Work {
public:
    explicit Work(std::size_t n) {
        if (n < kRoom) {
            std::memset(room_, 0, (n + 1) * sizeof(T));
            at_ = room_;
        } else {
            heap_ = static_cast<T*>(std::calloc(n + 1, sizeof(T)));
            at_ = heap_;
        }
    }
    ~Work() { std::free(heap_); }
    Work(const Work&) = delete;
    Work& operator=(const Work&) = delete;
    T* get() const { return at_; }
    explicit operator bool() const { return at_ != nullptr; }

private:
    static constexpr std::size_t kRoom = 1024 / sizeof(T);
    T room_[kRoom];
    T* heap_ = nullptr;
    T* at_ = nullptr;
};

// The result into the value buffer: cleared over the size, then the text.
void put_result(char* value, int size, const char* result, int length) {
    std::memcpy(value, result, static_cast<std::size_t>(length));
    std::memset(value + length, 0, static_cast<std::size_t>(size - length) + 1);
}

// Copies text cut to size - 1 characters and a terminator (as snprintf "%s" would).
void copy_cut(char* out, std::size_t size, const char* text) {
    const std::size_t n = ::strnlen(text, size - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

bool valid_buffer(const char* value, int size) { return value != nullptr && size >= 0; }

// Set while this thread's diagnostics are suspended for the keystore password: nothing below
// may resume them early.
thread_local bool t_quiet = false;

std::atomic<bool> warned_old_form{false};   // one warning per process

// The lines of one value operation are written one right after another between its steps that
// may wait (a look at or a read of a file, the module's start and its calls, a table lookup):
// they share one reading of the clock, read again after each such step. t_call_holds counts the
// holds of this thread's operations in progress (an operation may run inside another).
thread_local int t_call_holds = 0;

class CallStamp {
public:
    CallStamp() : on_(OS_DIAG_level_wanted(1)) {
        if (on_) {
            OS_DIAG_hold_stamp();
            ++t_call_holds;
        }
    }
    ~CallStamp() {
        if (on_) {
            --t_call_holds;
            OS_DIAG_release_stamp();
        }
    }
    CallStamp(const CallStamp&) = delete;
    CallStamp& operator=(const CallStamp&) = delete;

private:
    bool on_;
};

// A step that may wait: the operation's holds are let go while it lasts (when is true), so the
// lines after it read the clock again.
class StampPause {
public:
    explicit StampPause(bool when = true) : held_(when ? t_call_holds : 0) {
        for (int i = 0; i < held_; ++i) OS_DIAG_release_stamp();
    }
    ~StampPause() { end(); }
    void end() {
        for (; held_ > 0; --held_) OS_DIAG_hold_stamp();
    }
    StampPause(const StampPause&) = delete;
    StampPause& operator=(const StampPause&) = delete;

private:
    int held_;
};

// GM_SCRTY_initialize_library; its start of the module may wait.
int library_ready() {
    const StampPause pause(context() == nullptr);
    return GM_SCRTY_initialize_library(GM_SCRTY_context());
}

}  // namespace

void gm_scrty_rearm_warnings_for_tests() { warned_old_form.store(false); }

// ---- Prefixes and the NONE key -------------------------------------------------------------------

int gm_scrty_str_has_prefix(const char* value, const char** payload) {
    if (value == nullptr || value[0] != '!') return 0;
    const char* at = std::strchr(value + 1, '@');
    const char* bang = std::strchr(value + 1, '!');
    if (at == nullptr || bang == nullptr || bang < at) return 0;
    if (payload != nullptr) *payload = bang + 1;
    return 1;
}

int gm_scrty_is_plaintext(const char* value, const char** payload) {
    const char* p = nullptr;
    if (gm_scrty_str_has_prefix(value, &p) != 1) return 0;
    if (payload != nullptr) *payload = p;
    char cipher[50] = {};
    const std::size_t n = static_cast<std::size_t>(std::strchr(value + 1, '@') - (value + 1));
    if (n >= sizeof cipher) return 0;
    std::memcpy(cipher, value + 1, n);
    return std::strcmp(cipher, "PLAINTEXT") == 0 ? 1 : 0;
}

void GM_SCRTY_get_none_key(char* key) {
    if (key != nullptr) std::memcpy(key, kNoneKey, GM_SCRTY_NONE_KEY_SIZE);
}

int GM_SCRTY_is_none_key(const char* key) {
    return key != nullptr && std::memcmp(key, kNoneKey, GM_SCRTY_NONE_KEY_SIZE) == 0 ? 1 : 0;
}

int gm_scrty_get_encryption_type_string(int security_type, char* out, int size) {
    static const char* const kFn = "gm_scrty_get_encryption_type_string";
    if (out == nullptr) return 2;
    if (size < 6) {
        OS_DIAG_trace("%s: Provided size %d is not large enough. Required at least %d", kFn, size, 6);
        if (size > 0) out[0] = '\0';
        return 2;
    }
    const char* alias = security_type == GM_SCRTY_TYPE_LOCAL ? "local" : security_type == GM_SCRTY_TYPE_GLOBAL ? "global" : nullptr;
    if (alias == nullptr) {
        out[0] = '\0';
        OS_DIAG_TRACE(4, "%s: Unsupported security type %d ", kFn, security_type);
        return 2;
    }
    copy_cut(out, static_cast<std::size_t>(size) + 1, alias);   // size characters and the NUL
    return 1;
}

void gm_scrty_print_sec_data(const char* label, const unsigned char*, const char*, int length) {
    if (t_quiet || OS_DIAG_get_debug_level() <= 5) return;
    char setting[kSecLine] = {};
    StampPause pause;   // the setting's lookup
    OS_DIAG_disable(1);
    OS_LOGICAL_get("GM_SCRTY_PRINT_SEC_DATA", nullptr, setting);
    OS_DIAG_disable(0);
    pause.end();
    if (setting[0] != 'Y') return;
    // Protected data is never written: the label and the length tell what passed.
    OS_DIAG_TRACE(5, "    %s: len=%d, value='%s'", safe(label), length, "Private Data");
}

// ---- Decryption and encryption ----------------------------------------------------------------

int GM_SCRTY_decrypt(int security_type, char* value, int size) {
    static const char* const kFn = "GM_SCRTY_decrypt";
    const CallStamp stamp;
    OS_DIAG_TRACE(5, "%s enter", kFn);
    int rc = GM_SCRTY_decrypt_with_key(security_type, value, size, nullptr);
    OS_DIAG_TRACE(5, "%s exit. rc=%d", kFn, rc);
    return rc;
}

int GM_SCRTY_encrypt(int security_type, char* value, int size) {
    static const char* const kFn = "GM_SCRTY_encrypt";
    const CallStamp stamp;
    OS_DIAG_TRACE(5, "%s enter", kFn);
    int rc = GM_SCRTY_encrypt_with_key(security_type, value, size, nullptr);
    OS_DIAG_TRACE(5, "%s exit. rc=%d", kFn, rc);
    return rc;
}

int GM_SCRTY_decrypt_with_key(int security_type, char* value, int size, const char* key) {
    static const char* const kFn = "GM_SCRTY_decrypt_with_key";
    if (!valid_buffer(value, size)) return 2;
    const CallStamp stamp;
    const int length = static_cast<int>(std::strlen(value));
    OS_DIAG_TRACE(5, "%s enter. security_type=%d, value size=%d, val_size=%d", kFn, security_type, length, size);
    gm_scrty_print_sec_data("value", nullptr, value, length);

    const char* payload = nullptr;
    if (gm_scrty_is_plaintext(value, &payload) == 1) {
        const std::size_t n = std::strlen(payload);
        std::memmove(value, payload, n + 1);
        OS_DIAG_TRACE(5, "%s: Value is plain text, len=%d. No need to decrypt", kFn, static_cast<int>(n));
        return 1;
    }
    if (security_type == GM_SCRTY_TYPE_LOCAL && GM_SCRTY_is_none_key(key) == 1) {
        OS_DIAG_TRACE(1, "%s Decryption key is NONE. No need to decrypt", kFn);
        return 1;
    }
    unsigned char aes_key[kKeyBuffer];
    int key_length = 0;
    if (load_key(kFn, security_type, key, kGivenKeyLength, aes_key, &key_length) != 1) return 2;
    if (library_ready() != 1) {
        OS_DIAG_TRACE(1, "%s Fail to initialize openSSL library", kFn);
        return 2;
    }
    Work<char> plaintext(static_cast<std::size_t>(length));
    if (!plaintext) {
        OS_DIAG_trace("%s: Unable to allocate memory size %d for plaintext", kFn, length);
        return 2;
    }
    Work<unsigned char> decoded(static_cast<std::size_t>(length));
    if (!decoded) {
        OS_DIAG_trace("%s: Unable to allocate memory size %d for decoded_buffer", kFn, length);
        return 2;
    }
    int plain_length = length;
    int sec_rc = 0;
    void* ctx = context();
    const QRNSECU_TABLE& q = GM_SCRTY_qrnsecu();
    StampPause pause;   // the setting's lookup and the module's call
    if (GM_SCRTY_is_gcm_api_enabled() == 1) {
        if (!encryptors_ready(kFn)) return 2;
        char alias[8] = {};
        if (gm_scrty_get_encryption_type_string(security_type, alias, sizeof alias - 1) != 1) {
            OS_DIAG_TRACE(1, "%s: Failed to get encryption type string, alias key string %d", kFn, security_type);
        }
        const STRING_ENCRYPTORS_TABLE& e = GM_SCRTY_string_encryptors();
        if (security_type == GM_SCRTY_TYPE_LOCAL) {
            unsigned char iv[kIvSize];
            fixed_iv(iv);
            const bool old_form = gm_scrty_str_has_prefix(value, nullptr) != 1;
            sec_rc = e.QrnStringEncryptors_decrypt_with_iv_and_key(ctx, value, length, plaintext.get(), &plain_length,
                                                                   old_form ? iv : nullptr, old_form ? kIvSize : 0,
                                                                   kOldCipher, aes_key, key_length, aes_key, key_length);
        } else {
            sec_rc = e.QrnStringEncryptors_decrypt(ctx, value, length, plaintext.get(), &plain_length, kOldCipher, "global");
        }
    } else if (security_type == GM_SCRTY_TYPE_LOCAL) {
        int decoded_length = 0;
        q.QRNSECU_base_64_decode(ctx, value, length, decoded.get(), &decoded_length);
        gm_scrty_print_sec_data("decoded_buffer", decoded.get(), nullptr, decoded_length);
        unsigned char iv[kIvSize];
        fixed_iv(iv);
        sec_rc = q.QRNSECU_aes_256_decrypt_1(ctx, decoded.get(), decoded_length, aes_key, iv, plaintext.get(),
                                             &plain_length);
    } else {
        const std::string path = global_key_path();
        sec_rc = q.QRNSECU_aes_256_decrypt_2(ctx, value, length, path.c_str(), plaintext.get(), &plain_length);
    }
    pause.end();
    int rc = 1;
    if (sec_rc != 0) {
        OS_DIAG_TRACE(1, "%s: Failed to decrypt, error code %d", kFn, sec_rc);
        OS_DIAG_TRACE(1, "    Error message: %s", last_error());
        rc = 2;
    } else if (plain_length < 0 || plain_length > size || plain_length > length) {
        OS_DIAG_TRACE(1, "%s: Decrypt result size (%d) is greater than maximum value size (%d)", kFn, plain_length, size);
        rc = 2;
    } else {
        put_result(value, size, plaintext.get(), plain_length);
    }
    OS_DIAG_TRACE(6, "%s: free decoded_buffer: %p", kFn, static_cast<void*>(decoded.get()));
    OS_DIAG_TRACE(6, "%s: free plaintext: %p", kFn, static_cast<void*>(plaintext.get()));
    OS_DIAG_TRACE(5, "%s exit. value size = %d, rc = %d", kFn, rc == 1 ? plain_length : length, rc);
    return rc;
}

namespace {

// What encrypting values of one type needs besides the values: the key read and, under the GCM
// API, the cipher chosen, once for any number of values.
struct EncryptSetup {
    int security_type = GM_SCRTY_TYPE_LOCAL;
    bool none_key = false;   // the NONE key: values are kept in clear
    unsigned char aes_key[kKeyBuffer];   // filled by load_key
    int key_length = 0;
    bool gcm = false;
    char cipher[kCipherSize + 1];   // a text: only its terminator needs to be there before
    char alias[8] = {};
    EncryptSetup() { cipher[0] = '\0'; }
};

// The key and cipher of security_type (key: a caller's key buffer or nullptr); 1, else 2 after
// the trace.
int prepare_encrypt(const char* fn, int security_type, const char* key, EncryptSetup* s) {
    s->security_type = security_type;
    // The NONE key means "kept in clear": the value stays as it is.
    if (security_type == GM_SCRTY_TYPE_LOCAL && GM_SCRTY_is_none_key(key) == 1) {
        s->none_key = true;
        return 1;
    }
    if (load_key(fn, security_type, key, GM_SCRTY_KEY_SIZE, s->aes_key, &s->key_length) != 1) return 2;
    if (library_ready() != 1) {
        OS_DIAG_TRACE(1, "%s Fail to initialize openSSL library", fn);
        return 2;
    }
    StampPause pause;   // the setting's lookup and the choice of cipher
    s->gcm = GM_SCRTY_is_gcm_api_enabled() == 1;
    if (s->gcm) {
        if (!encryptors_ready(fn)) return 2;
        gm_scrty_strongest_cipher_for_values(s->cipher, kCipherSize);
        pause.end();
        if (gm_scrty_get_encryption_type_string(security_type, s->alias, sizeof s->alias - 1) != 1) {
            OS_DIAG_TRACE(1, "%s: Failed to get encryption type string, alias key string %d", fn, security_type);
        }
    }
    return 1;
}

void wipe_key(EncryptSetup* s) { ::explicit_bzero(s->aes_key, sizeof s->aes_key); }

int encrypt_prepared(const char* fn, const EncryptSetup& s, char* value, int size) {
    if (!valid_buffer(value, size)) return 2;
    const int security_type = s.security_type;
    const int length = static_cast<int>(std::strlen(value));
    const int n = (length + 32) * 3 + 1;
    OS_DIAG_TRACE(5, "%s enter", fn);
    if (s.none_key) {
        OS_DIAG_TRACE(3, "%s: Encryption key is NONE. The value is kept in clear", fn);
        return 1;
    }
    Work<char> encoded(3 * static_cast<std::size_t>(n));
    if (!encoded) {
        OS_DIAG_trace("%s: Unable to allocate memory size %d for encoded_buffer", fn, 3 * n);
        return 2;
    }
    int result_length = n;
    int sec_rc = 0;
    void* ctx = context();
    const QRNSECU_TABLE& q = GM_SCRTY_qrnsecu();
    StampPause pause;   // the module's call
    if (s.gcm) {
        const STRING_ENCRYPTORS_TABLE& e = GM_SCRTY_string_encryptors();
        if (security_type == GM_SCRTY_TYPE_LOCAL) {
            OS_DIAG_TRACE(5, "%s: aes_key len=%d", fn, s.key_length);
            sec_rc = e.QrnStringEncryptors_encrypt_with_iv_and_key(ctx, value, length, s.cipher, s.aes_key, s.key_length,
                                                                   encoded.get(), &result_length, nullptr, 0, "local");
        } else {
            sec_rc = e.QrnStringEncryptors_encrypt(ctx, value, length, s.cipher, "global", encoded.get(), &result_length, 1);
        }
    } else if (security_type == GM_SCRTY_TYPE_LOCAL) {
        if (!warned_old_form.exchange(true)) {
            OS_DIAG_trace("%s: ENABLE_GCM_API is off: new values are stored in the old AES-256-CBC form with a fixed IV",
                          fn);
        }
        Work<unsigned char> ciphertext(static_cast<std::size_t>(n));
        if (!ciphertext) {
            OS_DIAG_trace("%s: Unable to allocate memory size %d for ciphertext", fn, n);
            return 2;
        }
        unsigned char iv[kIvSize];
        fixed_iv(iv);
        sec_rc = q.QRNSECU_aes_256_encrypt_1(ctx, value, length, s.aes_key, iv, ciphertext.get(), &result_length);
        if (sec_rc == 0) q.QRNSECU_base_64_encode(ctx, ciphertext.get(), &result_length, encoded.get());
    } else {
        const std::string path = global_key_path();
        sec_rc = q.QRNSECU_aes_256_encrypt_2(ctx, value, length, path.c_str(), encoded.get(), &result_length);
    }
    pause.end();
    int rc = 1;
    if (sec_rc != 0) {
        OS_DIAG_TRACE(1, "%s: Failed to encrypt, error code %d", fn, sec_rc);
        OS_DIAG_TRACE(1, "    Error message: %s", last_error());
        rc = 2;
    } else if (result_length < 0 || result_length > size || result_length > 3 * n) {
        OS_DIAG_TRACE(1, "%s: Encrypt result size (%d) is greater than maximum value size (%d)", fn, result_length, size);
        rc = 2;
    } else {
        put_result(value, size, encoded.get(), result_length);
    }
    OS_DIAG_TRACE(6, "%s: free encoded_buffer: %p", fn, static_cast<void*>(encoded.get()));
    OS_DIAG_TRACE(5, "%s exit. value size = %d, rc = %d", fn, rc == 1 ? result_length : length, rc);
    return rc;
}

}  // namespace

int GM_SCRTY_encrypt_with_key(int security_type, char* value, int size, const char* key) {
    static const char* const kFn = "GM_SCRTY_encrypt_with_key";
    if (!valid_buffer(value, size)) return 2;
    const CallStamp stamp;
    EncryptSetup setup;
    const int rc = prepare_encrypt(kFn, security_type, key, &setup);
    const int result = rc == 1 ? encrypt_prepared(kFn, setup, value, size) : rc;
    wipe_key(&setup);
    return result;
}

int GM_SCRTY_encrypt_each(int security_type, char* const* values, int count, int size) {
    static const char* const kFn = "GM_SCRTY_encrypt_with_key";
    if (values == nullptr || count < 0) return 2;
    const CallStamp stamp;
    EncryptSetup setup;
    int rc = prepare_encrypt(kFn, security_type, nullptr, &setup);
    for (int i = 0; rc == 1 && i < count; ++i) {
        OS_DIAG_TRACE(5, "%s enter", "GM_SCRTY_encrypt");
        rc = encrypt_prepared(kFn, setup, values[i], size);
        OS_DIAG_TRACE(5, "%s exit. rc=%d", "GM_SCRTY_encrypt", rc);
    }
    wipe_key(&setup);
    return rc;
}

int GM_SCRTY_encrypt_old_CBC_format(int security_type, char* value, int size, const char* key, int key_length) {
    static const char* const kFn = "GM_SCRTY_encrypt_old_CBC_format";
    if (!valid_buffer(value, size) || key == nullptr || key_length < 0) return 2;
    const int length = static_cast<int>(std::strlen(value));
    const int n = (length + 32) * 3 + 1;
    OS_DIAG_TRACE(5, "%s enter, secutiry_type = %d, value length = %d, old key lenght = %d", kFn, security_type, length,
                  key_length);
    Work<char> encoded(3 * static_cast<std::size_t>(n));
    if (!encoded) {
        OS_DIAG_trace("%s: Unable to allocate memory size %d for encoded_buffer", kFn, 3 * n);
        return 2;
    }
    if (GM_SCRTY_initialize_library(GM_SCRTY_context()) != 1) {
        OS_DIAG_TRACE(1, "%s Fail to initialize openSSL library", kFn);
        return 2;
    }
    if (!encryptors_ready(kFn)) return 2;
    unsigned char iv[kIvSize];
    fixed_iv(iv);
    int result_length = n;
    const int sec_rc = GM_SCRTY_string_encryptors().QrnStringEncryptors_encrypt_with_iv_and_key(
        context(), value, length, kOldCipher, reinterpret_cast<const unsigned char*>(key), key_length, encoded.get(),
        &result_length, iv, kIvSize, "local");
    int rc = 1;
    if (sec_rc != 0) {
        OS_DIAG_TRACE(1, "%s: Failed to encrypt, error code %d", kFn, sec_rc);
        OS_DIAG_TRACE(1, "    Error message: %s", last_error());
        rc = 2;
    } else if (result_length < 0 || result_length > 3 * n) {
        rc = 2;
    } else {
        encoded.get()[result_length] = '\0';
        const char* payload = nullptr;
        const char* result = gm_scrty_str_has_prefix(encoded.get(), &payload) == 1 ? payload : encoded.get();
        const int out_length = static_cast<int>(std::strlen(result));
        if (out_length > size) {
            OS_DIAG_TRACE(1, "%s: Encrypt result size (%d) is greater than maximum value size (%d)", kFn, out_length, size);
            rc = 2;
        } else {
            put_result(value, size, result, out_length);
        }
    }
    OS_DIAG_TRACE(6, "%s: free encoded_buffer: %p", kFn, static_cast<void*>(encoded.get()));
    return rc;
}

int GM_SCRTY_transform_key_to_key(char* value, int size, const char* from_key, int from_type, const char* to_key,
                                  int to_type) {
    static const char* const kFn = "GM_SCRTY_transform_key_to_key";
    OS_DIAG_TRACE(3, "%s enter. from_key_type=%d, to_key_type=%d, max_len=%d", kFn, from_type, to_type, size);
    if (!valid_buffer(value, size)) return 2;
    if (value[0] == '\0') {
        OS_DIAG_TRACE(4, "%s: Value to transform is empty. Transformation is not needed", kFn);
        return 1;
    }
    const bool same_keys = (from_key == nullptr && to_key == nullptr) ||
                           (from_key != nullptr && to_key != nullptr && std::strcmp(from_key, to_key) == 0);
    if (from_type == to_type && same_keys) {
        OS_DIAG_TRACE(4, "%s: From key/type and To key/type are the same. Transformation is not needed", kFn);
        return 1;
    }
    // A failed step puts the value back as it came: a decrypted value must not be stored.
    const std::string original(value, static_cast<std::size_t>(size) + 1);
    int rc = GM_SCRTY_decrypt_with_key(from_type, value, size, from_key);
    if (rc != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to decrypt, error code %d", kFn, rc);
    } else if ((rc = GM_SCRTY_encrypt_with_key(to_type, value, size, to_key)) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to encrypt, error code %d", kFn, rc);
        std::memcpy(value, original.data(), original.size());
    }
    OS_DIAG_TRACE(3, "%s exit. cm_rc=%d", kFn, rc);
    return rc;
}

int GM_SCRTY_readEncryptedFile(int, const char* key, const char* path, char* buffer, int size) {
    static const char* const kFn = "GM_SCRTY_readEncryptedFile";
    OS_DIAG_TRACE(5, "%s enter", kFn);
    if (path == nullptr || buffer == nullptr) return 2;
    const int room = size - 5;
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 0) != 1) {
        OS_DIAG_TRACE(5, "%s exit with: %d", kFn, 2);
        return 2;
    }
    file->private_lines = 1;   // clear values under the NONE key: the file layer traces no line
    OS_DIAG_TRACE(4, "%s start reading the file", kFn);
    const bool clear = GM_SCRTY_is_none_key(key) == 1;
    int used = 0;
    if (size > 0) buffer[0] = '\0';
    int rc = 1;
    char line[kFileLine + 1];
    while (OS_FILE_fgets(line, kFileLine, file) == 1) {
        line[kFileLine] = '\0';
        if (char* nl = std::strchr(line, '\n')) *nl = '\0';
        int length = static_cast<int>(std::strlen(line));
        OS_DIAG_TRACE(5, "%s string from file (%d)", kFn, length);
        if (length > 0 && !clear) {
            if (GM_SCRTY_decrypt_with_key(GM_SCRTY_TYPE_LOCAL, line, kFileLine, key) != 1) {
                rc = 2;
                break;
            }
            length = static_cast<int>(std::strlen(line));
            OS_DIAG_TRACE(5, "%s decrypted string size: %d", kFn, length);
        }
        gm_scrty_print_sec_data("decrypted string", nullptr, line, length);
        // The line's own newline and the terminator go into the five bytes held back from the
        // room, so they are not counted here: a file that just fits is taken whole.
        if (used + length > room) {
            OS_DIAG_TRACE(1, "%s the provided buffer: %d is smaller than the file: %d", kFn, room, used + length);
            rc = 2;
            break;
        }
        std::memcpy(buffer + used, line, static_cast<std::size_t>(length));
        used += length;
        buffer[used++] = '\n';
        buffer[used] = '\0';
    }
    OS_FILE_fclose(file);
    OS_DIAG_TRACE(5, "%s exit with: %d", kFn, rc);
    return rc;
}

// ---- Key files ----------------------------------------------------------------------------------

namespace {

// GM_SCRTY_get_key_file_name; with seen, the look that tells whether the file is there takes its
// identity too (*seen, valid when *have), so that a read of the key needs no second look.
int key_file_name(int security_type, char* full_path, char* file_name, plat::FileIdentity* seen, bool* have) {
    static const char* const kFn = "GM_SCRTY_get_key_file_name";
    OS_DIAG_TRACE(3, "%s: Enter with security_type %d", kFn, security_type);
    if (have != nullptr) *have = false;
    if (full_path == nullptr || file_name == nullptr) return 2;
    full_path[0] = '\0';
    file_name[0] = '\0';
    const char* base = security_type == GM_SCRTY_TYPE_LOCAL ? "local.key" : security_type == GM_SCRTY_TYPE_GLOBAL ? "qrn_key.txt" : nullptr;
    if (base == nullptr) {
        OS_DIAG_trace("%s: Unknown security type %d", kFn, security_type);
        return 2;
    }
    char full[OS_FILE_PATH_SIZE] = {};
    char file[OS_FILE_PATH_SIZE] = {};
    if (gm_scrty_build_filetype(base, full, file, OS_FILE_TYPE_KEY) != 1) return 2;
    copy_cut(full_path, GM_SCRTY_KEY_PATH_SIZE, full);
    copy_cut(file_name, GM_SCRTY_KEY_PATH_SIZE, file);
    int rc = GM_SCRTY_RC_NO_KEY_FILE;
    StampPause pause;   // the look at the file
    if (seen != nullptr && have != nullptr && plat::file_identity(full, seen)) {
        *have = true;
        rc = 1;
    } else if (OS_FILE_check_existence(full, 0) == 1) {   // traces why the file is not there
        rc = 1;
    }
    pause.end();
    OS_DIAG_TRACE(3, "%s: Exit with rc = %d. File name: %s", kFn, rc, full);
    return rc;
}

int read_key_from_path(const char* path, char* key, int size, int* key_length, const plat::FileIdentity* seen);

}  // namespace

int GM_SCRTY_get_key_file_name(int security_type, char* full_path, char* file_name) {
    return key_file_name(security_type, full_path, file_name, nullptr, nullptr);
}

int GM_SCRTY_check_key_file_exist(int security_type) {
    char full[GM_SCRTY_KEY_PATH_SIZE];
    char name[GM_SCRTY_KEY_PATH_SIZE];
    return GM_SCRTY_get_key_file_name(security_type, full, name);
}

int GM_SCRTY_read_key_from_file(int security_type, char* key, int size, int* key_length) {
    static const char* const kFn = "GM_SCRTY_read_key_from_file";
    OS_DIAG_TRACE(3, "%s: Enter with security_type %d", kFn, security_type);
    char full[GM_SCRTY_KEY_PATH_SIZE];
    char name[GM_SCRTY_KEY_PATH_SIZE];
    plat::FileIdentity seen{};
    bool have = false;
    int rc = key_file_name(security_type, full, name, &seen, &have);
    if (rc == 1) rc = read_key_from_path(full, key, size, key_length, have ? &seen : nullptr);
    OS_DIAG_TRACE(3, "%s: Exit with rc = %d", kFn, rc);
    return rc;
}

namespace {

// A key file's bytes (at most a key's size), wiped when no longer kept.
struct KeptKey {
    std::vector<unsigned char> bytes;
    KeptKey() = default;
    KeptKey(const KeptKey&) = delete;
    KeptKey& operator=(const KeptKey&) = delete;
    ~KeptKey() {
        volatile unsigned char* p = bytes.data();
        for (std::size_t i = 0; i < bytes.size(); ++i) p[i] = 0;
    }
};

bool read_key_bytes(const char* path, KeptKey* k) {
    std::FILE* file = plat::fopen(path, "rb");
    if (file == nullptr) return false;
    k->bytes.assign(GM_SCRTY_KEY_SIZE, 0);
    const std::size_t count = std::fread(k->bytes.data(), 1, k->bytes.size(), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    k->bytes.resize(count);
    return !failed;
}

OsFileKept<KeptKey>& kept_keys() {
    static auto& kept = *new OsFileKept<KeptKey>;   // request threads may outlive the process's exit
    return kept;
}

// GM_SCRTY_read_key_from_file_path; seen (optional): the file's identity from a look just taken.
int read_key_from_path(const char* path, char* key, int size, int* key_length, const plat::FileIdentity* seen) {
    static const char* const kFn = "GM_SCRTY_read_key_from_file_path";
    OS_DIAG_TRACE(4, "%s: Starting. File '%s' Max key size %d", kFn, safe(path), size);
    if (path == nullptr || key == nullptr || size <= 0 || key_length == nullptr) return 2;
    // The bytes as last read while the file is unchanged (one look at it for every value
    // operation). The file is read from disk below whatever the registry serves: no look there.
    plat::FileIdentity now{};
    if (seen == nullptr) {
        const StampPause pause;   // the look at the file
        if (plat::file_identity(path, &now)) seen = &now;
    }
    if (const std::shared_ptr<const KeptKey> kept =
            seen == nullptr ? nullptr
                            : kept_keys().get_on_disk(path, *seen, [](const char* file, KeptKey* k) {
                                  const StampPause pause;   // the read of the file
                                  return read_key_bytes(file, k);
                              });
        kept != nullptr && (kept->bytes.size() < GM_SCRTY_KEY_SIZE || size <= GM_SCRTY_KEY_SIZE)) {
        // The file whole, or its first GM_SCRTY_KEY_SIZE bytes: what a read of size bytes takes.
        const std::size_t n = std::min(static_cast<std::size_t>(size), kept->bytes.size());
        std::memcpy(key, kept->bytes.data(), n);
        std::memset(key + n, 0, static_cast<std::size_t>(size) - n);
        *key_length = static_cast<int>(n);
        OS_DIAG_TRACE(4, "%s: Key successfully loaded from file '%s'. Key size is %d", kFn, path, *key_length);
        gm_scrty_print_sec_data(kFn, reinterpret_cast<const unsigned char*>(key), nullptr, *key_length);
        return 1;
    }
    // A key file is never a registry-backed table: it is opened directly, which spares every
    // value operation the table look-ups of the file layer (keys are read on every call).
    std::memset(key, 0, static_cast<std::size_t>(size));
    StampPause pause;   // the read of the file
    std::FILE* file = plat::fopen(path, "rb");
    if (file == nullptr) {
        if (!plat::exists(path)) {
            OS_DIAG_TRACE(3, "%s  File %s doesn't exist", kFn, path);
        } else {
            OS_DIAG_TRACE(2, "%s  Failed to open file", kFn);
        }
        return 2;
    }
    const std::size_t count = std::fread(key, 1, static_cast<std::size_t>(size), file);
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed) {
        OS_DIAG_TRACE(2, "%s  Failed to read from file", kFn);
        return 2;
    }
    *key_length = static_cast<int>(count);
    OS_DIAG_TRACE(4, "%s: Key successfully loaded from file '%s'. Key size is %d", kFn, path, *key_length);
    gm_scrty_print_sec_data(kFn, reinterpret_cast<const unsigned char*>(key), nullptr, *key_length);
    return 1;
}

}  // namespace

int GM_SCRTY_read_key_from_file_path(const char* path, char* key, int size, int* key_length) {
    return read_key_from_path(path, key, size, key_length, nullptr);
}

int GM_SCRTY_save_key_to_file(int security_type, const char* key, int length) {
    char full[GM_SCRTY_KEY_PATH_SIZE];
    char name[GM_SCRTY_KEY_PATH_SIZE];
    const int rc = GM_SCRTY_get_key_file_name(security_type, full, name);
    if (rc != 1 && rc != GM_SCRTY_RC_NO_KEY_FILE) return 2;
    return GM_SCRTY_save_key_file_path(full, key, length);
}

int GM_SCRTY_save_key_file_path(const char* path, const char* key, int length) {
    static const char* const kFn = "GM_SCRTY_save_key_file_path";
    if (path == nullptr || key == nullptr || length < 0) return 2;
    // Raw key bytes: owner-only from the first byte, and the old file replaced whole.
    const std::string temp = std::string(path) + ".new";
    std::FILE* f = plat::fopen(temp, "wb");
    if (f == nullptr || plat::chmod(temp, 0600) != 0) {
        if (f != nullptr) std::fclose(f);
        plat::remove(temp);
        OS_DIAG_trace("%s: ERROR: Failed to open '%s' for writing", kFn, path);
        return 2;
    }
    const bool written = std::fwrite(key, 1, static_cast<std::size_t>(length), f) == static_cast<std::size_t>(length) &&
                         plat::sync_stream(f) == 0;
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed || plat::rename(temp, path) != 0) {
        plat::remove(temp);
        OS_DIAG_trace("%s: ERROR: Failed to write to file '%s'", kFn, path);
        return 2;
    }
    OS_MSG_print("\nAES Key successfully created in: %s\n", path);
    OS_DIAG_TRACE(3, "%s: AES Key successfully created in: %s", kFn, path);
    return 1;
}

int GM_SCRTY_delete_key_file(int security_type) {
    char full[GM_SCRTY_KEY_PATH_SIZE];
    char name[GM_SCRTY_KEY_PATH_SIZE];
    const int rc = GM_SCRTY_get_key_file_name(security_type, full, name);
    if (rc != 1) return rc;
    return OS_FILE_delete(full) == 1 ? 1 : 2;
}

// ---- Keystore password -------------------------------------------------------------------------

int GM_SCRTY_get_keystore_password(char* buffer, int source, int decrypt) {
    static const char* const kFn = "GM_SCRTY_get_keystore_password";
    OS_DIAG_TRACE(5, "%s enter", kFn);
    if (buffer == nullptr) return 2;
    OS_DIAG_disable(1);
    t_quiet = true;
    int rc = 2;
    if (source == 1) {
        rc = OS_COMM_get_keystore_password(buffer);
    } else {
        char value[GM_PARAM_GET_SIZE] = {};
        rc = GM_PARAM_get("PASSWRDS", "*SSL_KEYSTORE", value);
        if (rc == 1) {
            OS_DIAG_TRACE(4, "%s: %s successfully loaded from table %s", kFn, "*SSL_KEYSTORE", "PASSWRDS");
            std::memcpy(buffer, value, sizeof value);
            if (decrypt == 1) {
                rc = GM_SCRTY_decrypt(GM_SCRTY_TYPE_LOCAL, value, GM_PARAM_GET_SIZE - 1);
                if (rc == 1) std::memcpy(buffer, value, sizeof value);
            }
        }
        std::memset(value, 0, sizeof value);
    }
    t_quiet = false;
    OS_DIAG_disable(0);
    OS_DIAG_TRACE(5, "%s exit with rc=%d", kFn, rc);
    return rc;
}

int GM_SCRTY_set_keystore_password(const char* text) {
    static const char* const kFn = "GM_SCRTY_set_keystore_password";
    if (text == nullptr) return 2;
    char current[GM_PARAM_GET_SIZE] = {};
    GM_SCRTY_get_keystore_password(current, 0, 0);
    std::memset(current, 0, sizeof current);
    int rc = GM_PARAM_set("PASSWRDS", "*SSL_KEYSTORE", text);
    if (rc != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to set %s in table %s. rc=%d", kFn, "*SSL_KEYSTORE", "PASSWRDS", rc);
        return rc;
    }
    OS_DIAG_TRACE(3, "%s: Saving table %s", kFn, "PASSWRDS");
    rc = GM_PARAM_save("PASSWRDS");
    if (rc != 1) OS_DIAG_TRACE(1, "%s: Failed to save table %s. rc=%d", kFn, "PASSWRDS", rc);
    return rc;
}

// ---- Former cipher ------------------------------------------------------------------------------

int GM_BLOWF_readEncryptedFile(int, const char*, const char*) {
    static const char* const kFn = "GM_BLOWF_readEncryptedFile";
    OS_DIAG_TRACE(5, "%s enter (Dummy)", kFn);
    OS_DIAG_TRACE(5, "%s exit with: %d", kFn, 1);
    return 1;
}

void GM_BLOWF_init_key() {
    static const char* const kFn = "GM_BLOWF_init_key";
    OS_DIAG_TRACE(5, "%s enter (Dummy)", kFn);
    OS_DIAG_TRACE(5, "%s exit", kFn);
}
