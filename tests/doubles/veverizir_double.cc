// The security module double: the classic entry points and the string encryptors the agent binds
// by name, over the system's libcrypto (AES-256-CBC and AES-256-GCM, base64). It shares no code
// with the runtime. Forms it writes and reads:
//   classic type 0   base64(AES-256-CBC(value)) under the given IV (the caller's old form)
//   classic global   base64(random IV || AES-256-CBC(value)) under the global key file's bytes
//   prefixed         "!" cipher "@" alias "!" base64(IV || CBC) or base64(nonce || GCM || tag);
//                    with an IV given, the payload is base64(CBC) alone
// A key is the first 32 bytes of the key buffer, zero-padded when shorter. The global key file is
// DATA\keys\qrn_key.txt beside the key-alias file the string encryptors were started with.
//
// Test controls (environment, read on every call):
//   VEVERIZIR_DOUBLE_LOG       file that gets one line per init, cleanup and value call
//   VEVERIZIR_DOUBLE_FAIL_INIT init sets a context and returns this code
//   VEVERIZIR_DOUBLE_FAIL      "<entry>:<code>": that entry returns the code
// Built once more with VEVERIZIR_DOUBLE_WITHOUT_DECRYPT_2, lacking QRNSECU_aes_256_decrypt_2.
#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Stands in for the security module in tests: the functions with C linkage at the end are what a
// caller binds by name, and the helpers above them do the work. A value entry logs its call, may
// fail on request, turns its key into 32 bytes, runs the cipher and hands the result back through
// a caller's buffer. The context made by an init entry carries the FIPS flag and the alias path
// from which the global key is found, so it has to exist before the string encryptors use that
// key. Failures leave a text per thread.
struct Context {
    int fips;
    // Empty when the context comes from QRNSECU_init, which has no path to give; global_key then
    // looks below the current directory.
    std::string alias_path;
};

// Each thread's last error text, as the module keeps it. Kept in a map rather than in thread-local
// storage: a library's dynamic thread-local block outlives its unloading in the leak checker's
// view of the thread, which then reads freed memory at the process's exit.
std::mutex g_errors_lock;
// A success does not clear a thread's entry, so the text tells something only right after a call
// that returned nonzero.
std::map<std::thread::id, std::string> g_errors;

void set_error(std::string text) {
    std::lock_guard<std::mutex> hold(g_errors_lock);
    g_errors[std::this_thread::get_id()] = std::move(text);
}

// The pointer leads into the map's own string and outlives the lock. Inserts by other threads do
// not move map nodes, so it stays good until the same thread records its next error.
const char* last_error() {
    std::lock_guard<std::mutex> hold(g_errors_lock);
    auto it = g_errors.find(std::this_thread::get_id());
    return it != g_errors.end() ? it->second.c_str() : "no error";
}

using Bytes = std::vector<unsigned char>;

void log_line(const std::string& line) {
    const char* path = std::getenv("VEVERIZIR_DOUBLE_LOG");
    // An unset or empty variable turns logging off; a file that cannot be opened drops the line
    // without failing the call under test.
    if (path == nullptr || *path == '\0') return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND, 0600);
    if (fd < 0) return;
    // The newline is joined on first so that a line goes out in one append, which keeps the lines
    // of several threads apart.
    std::string l = line + "\n";
    ssize_t n = ::write(fd, l.data(), l.size());
    (void)n;
    ::close(fd);
}

// The code a test asked this entry to fail with, or 0.
int forced(const char* entry) {
    const char* spec = std::getenv("VEVERIZIR_DOUBLE_FAIL");
    if (spec == nullptr) return 0;
    std::string s(spec);
    // The code is what follows the last colon: "QRNSECU_aes_256_decrypt_1:7" makes that entry
    // return 7. The name must match in full.
    std::size_t colon = s.rfind(':');
    if (colon == std::string::npos || s.substr(0, colon) != entry) return 0;
    set_error(std::string("forced failure of ") + entry);
    // A code that is 0 or no number gives 0, which ENTRY takes as no failure, although the error
    // text has been replaced by then.
    return std::atoi(s.c_str() + colon + 1);
}

// Gives the code back so that a caller can record the reason and return in one statement.
int fail(int code, const std::string& why) {
    set_error(why);
    return code;
}

// The result has 32 bytes whatever comes in, because OpenSSL reads a full AES-256 key from the
// pointer without knowing its length. A 40-byte buffer gives its first 32 bytes, a 5-byte one its
// 5 followed by 27 zeros.
Bytes key_of(const unsigned char* key, int len) {
    Bytes k(32, 0);
    if (key != nullptr && len > 0) std::memcpy(k.data(), key, static_cast<std::size_t>(len < 32 ? len : 32));
    return k;
}

std::string b64_encode(const Bytes& in) {
    // EVP_EncodeBlock also writes a terminating NUL, hence the extra byte. For 16 input bytes this
    // is 4 * 6 + 1 = 25; the call returns 24 and the resize drops the NUL.
    std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), in.data(), static_cast<int>(in.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

bool b64_decode(const char* text, int len, Bytes* out) {
    // Base64 comes in groups of four characters, so another length is refused before the decoder
    // sees it.
    if (len % 4 != 0) return false;
    out->assign(static_cast<std::size_t>(len / 4 * 3 + 1), 0);
    int n = EVP_DecodeBlock(out->data(), reinterpret_cast<const unsigned char*>(text), len);
    if (n < 0) return false;
    // EVP_DecodeBlock counts padding as decoded zero bytes. "QQ==" comes back as 3 bytes, and the
    // two '=' bring that down to the 1 real byte.
    if (len >= 1 && text[len - 1] == '=') --n;
    if (len >= 2 && text[len - 2] == '=') --n;
    out->resize(static_cast<std::size_t>(n));
    return true;
}

// One routine for both directions, with OpenSSL's default block padding: 10 bytes encrypt to 16,
// and 16 bytes to 32. On false, out still has its working size and must not be used.
bool cbc(bool enc, const Bytes& key, const unsigned char* iv, const unsigned char* in, int len, Bytes* out) {
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    // Padding or a held-back block can make the output longer than the input by up to a block; 32
    // spare bytes cover that.
    out->assign(static_cast<std::size_t>(len) + 32, 0);
    int n = 0, m = 0;
    // The chain stops at the first failing step, a null context included. When decrypting, a wrong
    // key mostly shows up only in the final call, where the padding is checked.
    bool ok = c != nullptr && EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv, enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, out->data(), &n, in, len) == 1 && EVP_CipherFinal_ex(c, out->data() + n, &m) == 1;
    // Freed on success and failure alike; the free function accepts null.
    EVP_CIPHER_CTX_free(c);
    if (ok) out->resize(static_cast<std::size_t>(n + m));
    return ok;
}

// Writes nonce, ciphertext and tag in one buffer, the layout gcm_open takes apart. GCM does not
// pad, so 10 bytes of value become 12 + 10 + 16 = 38.
bool gcm_seal(const Bytes& key, const unsigned char* in, int len, Bytes* out) {
    unsigned char nonce[12];
    // A nonce must not repeat under one key in GCM, so each call draws a new one.
    if (RAND_bytes(nonce, sizeof nonce) != 1) return false;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    out->assign(12 + static_cast<std::size_t>(len) + 16, 0);
    std::memcpy(out->data(), nonce, 12);
    int n = 0, m = 0;
    // The tag exists only after the final call, so it is fetched last and lands right behind the
    // ciphertext.
    bool ok = c != nullptr && EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
              EVP_EncryptUpdate(c, out->data() + 12, &n, in, len) == 1 &&
              EVP_EncryptFinal_ex(c, out->data() + 12 + n, &m) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out->data() + 12 + n + m) == 1;
    EVP_CIPHER_CTX_free(c);
    return ok;
}

bool gcm_open(const Bytes& key, const Bytes& in, Bytes* out) {
    // 12 bytes of nonce and 16 of tag are the least a sealed value can have; exactly 28 bytes
    // stand for an empty value. The check also keeps the length below from going negative.
    if (in.size() < 28) return false;
    const int len = static_cast<int>(in.size()) - 28;
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    out->assign(static_cast<std::size_t>(len) + 16, 0);
    // A copy, because the control call that sets the tag takes a non-const pointer and the input
    // is const.
    Bytes tag(in.end() - 16, in.end());
    int n = 0, m = 0;
    // The tag has to be set before the final call, which compares it. The update step has already
    // written plaintext by then, so out counts only when this ends true.
    bool ok = c != nullptr && EVP_DecryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), in.data()) == 1 &&
              EVP_DecryptUpdate(c, out->data(), &n, in.data() + 12, len) == 1 &&
              EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
              EVP_DecryptFinal_ex(c, out->data() + n, &m) == 1;
    EVP_CIPHER_CTX_free(c);
    if (ok) out->resize(static_cast<std::size_t>(n + m));
    return ok;
}

bool read_file(const std::string& path, Bytes* out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

// The global key: the key file's bytes, as a key buffer.
bool global_key_from(const std::string& path, Bytes* key) {
    // The file's bytes are taken raw: a newline at the end of a short key file is part of the key.
    Bytes raw;
    if (!read_file(path, &raw)) return false;
    *key = key_of(raw.data(), static_cast<int>(raw.size()));
    return true;
}

// Reads the key file anew on each call, so a changed file takes effect without another init.
bool global_key(const Context* ctx, Bytes* key) {
    if (ctx == nullptr) return false;
    std::string dir = ctx->alias_path;
    std::size_t slash = dir.find_last_of('/');
    // "/data/alias.txt" gives "/data" and thus "/data/keys/qrn_key.txt"; a bare file name gives
    // the current directory.
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    return global_key_from(dir + "/keys/qrn_key.txt", key);
}

// On entry *len is the buffer's size, on success the text's length without its NUL, so a caller
// must set it again before each call. The NUL needs room too: 24 characters fit only from *len 25
// on. A refusal leaves *len as it was.
int put_text(const std::string& text, char* out, int* len) {
    if (out == nullptr || len == nullptr || static_cast<int>(text.size()) >= *len) return fail(5, "output buffer too small");
    std::memcpy(out, text.data(), text.size());
    out[text.size()] = '\0';
    *len = static_cast<int>(text.size());
    return 0;
}

// The counterpart of put_text for raw bytes. No NUL is added, so a result exactly as long as the
// buffer fits, and the caller must go by *len.
int put_bytes(const Bytes& bytes, char* out, int* len) {
    if (out == nullptr || len == nullptr || static_cast<int>(bytes.size()) > *len) return fail(5, "output buffer too small");
    // An empty vector may have a null data pointer, which memcpy must not be given.
    if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
    *len = static_cast<int>(bytes.size());
    return 0;
}

std::string prefix(const char* cipher, const char* alias) {
    return std::string("!") + (cipher != nullptr ? cipher : "") + "@" + (alias != nullptr ? alias : "") + "!";
}

// Prefixed text with a random IV or nonce inside the payload.
int seal(const Bytes& key, const char* cipher, const char* alias, const char* value, int len, char* out, int* olen) {
    // Names are compared exactly, case included; a null name becomes an empty one and ends as
    // unsupported.
    const std::string c = cipher != nullptr ? cipher : "";
    Bytes body;
    if (c == "AES256GCM") {
        if (!gcm_seal(key, reinterpret_cast<const unsigned char*>(value), len, &body)) return fail(4, "GCM failed");
    } else if (c == "AES256CBC") {
        unsigned char iv[16];
        Bytes ct;
        if (RAND_bytes(iv, 16) != 1 || !cbc(true, key, iv, reinterpret_cast<const unsigned char*>(value), len, &ct)) {
            return fail(4, "CBC failed");
        }
        // The IV goes in front of the ciphertext, where open_prefixed looks for it.
        body.assign(iv, iv + 16);
        body.insert(body.end(), ct.begin(), ct.end());
    } else {
        return fail(3, "unsupported cipher '" + c + "'");
    }
    // The buffer is checked only now. A 10-byte value under AES256GCM and alias "global" takes 18
    // characters of prefix and 52 of base64, so *olen must be at least 71.
    return put_text(prefix(cipher, alias) + b64_encode(body), out, olen);
}

// Splits "!cipher@alias!payload"; false when the text has no such prefix.
bool split(const std::string& text, std::string* cipher, std::string* payload) {
    // The base64 alphabet has no '!', so unprefixed text cannot be taken for prefixed.
    if (text.empty() || text[0] != '!') return false;
    std::size_t at = text.find('@', 1);
    std::size_t bang = text.find('!', 1);
    // In "!AES256CBC@global!QUJD" the '@' is at 10 and the second '!' at 17, which gives cipher
    // "AES256CBC" and payload "QUJD". The alias between them is not handed back.
    if (at == std::string::npos || bang == std::string::npos || bang < at) return false;
    *cipher = text.substr(1, at - 1);
    *payload = text.substr(bang + 1);
    return true;
}

int open_prefixed(const Bytes& key, const std::string& cipher, const std::string& payload, char* out, int* olen) {
    Bytes body, clear;
    if (!b64_decode(payload.data(), static_cast<int>(payload.size()), &body)) return fail(6, "bad base64");
    if (cipher == "AES256GCM") {
        if (!gcm_open(key, body, &clear)) return fail(7, "GCM authentication failed");
    } else if (cipher == "AES256CBC") {
        // The size is checked first because the IV is read from the first 16 bytes and the rest is
        // counted from there.
        if (body.size() < 16 || !cbc(false, key, body.data(), body.data() + 16, static_cast<int>(body.size() - 16), &clear)) {
            return fail(7, "CBC decryption failed");
        }
    } else {
        return fail(3, "unsupported cipher '" + cipher + "'");
    }
    return put_bytes(clear, out, olen);
}

// The IV is not in the text here; it must be the one the value was encrypted with.
int open_cbc_text(const Bytes& key, const unsigned char* iv, const char* text, int len, char* out, int* olen) {
    Bytes ct, clear;
    if (!b64_decode(text, len, &ct)) return fail(6, "bad base64");
    if (!cbc(false, key, iv, ct.data(), static_cast<int>(ct.size()), &clear)) return fail(7, "CBC decryption failed");
    return put_bytes(clear, out, olen);
}

// base64(IV || CBC) under the global key.
int seal_global(const Bytes& key, const char* value, int len, char* out, int* olen) {
    // A new IV per call makes equal values encrypt to different texts, so a result can be checked
    // by decrypting it, not by comparing it.
    unsigned char iv[16];
    Bytes ct;
    if (RAND_bytes(iv, 16) != 1 || !cbc(true, key, iv, reinterpret_cast<const unsigned char*>(value), len, &ct)) {
        return fail(4, "CBC failed");
    }
    Bytes body(iv, iv + 16);
    body.insert(body.end(), ct.begin(), ct.end());
    return put_text(b64_encode(body), out, olen);
}

int open_global(const Bytes& key, const char* text, int len, char* out, int* olen) {
    Bytes body, clear;
    // Decoding runs before the size test, which guards the 16 bytes of IV read below.
    if (!b64_decode(text, len, &body) || body.size() < 16) return fail(6, "bad global text");
    if (!cbc(false, key, body.data(), body.data() + 16, static_cast<int>(body.size() - 16), &clear)) {
        return fail(7, "CBC decryption failed");
    }
    return put_bytes(clear, out, olen);
}

int start(void** ctx, int fips, const char* alias_path, const char* entry) {
    if (ctx == nullptr) return fail(1, "no context holder");
    *ctx = new Context{fips, alias_path != nullptr ? alias_path : ""};
    log_line(std::string("init ") + entry + " fips=" + std::to_string(fips));
    const char* f = std::getenv("VEVERIZIR_DOUBLE_FAIL_INIT");
    // The context is already stored and the call logged at this point, so a caller has to clean up
    // after a failed init too.
    if (f != nullptr && std::atoi(f) != 0) return fail(std::atoi(f), "init failed on request");
    return 0;
}

// Clearing the caller's pointer makes a second cleanup harmless, since deleting null does nothing.
// Each call is logged, even one with nothing to free.
int stop(void** ctx, const char* entry) {
    log_line(std::string("cleanup ") + entry);
    if (ctx != nullptr) {
        delete static_cast<Context*>(*ctx);
        *ctx = nullptr;
    }
    return 0;
}

// Belongs first in an entry: the call is logged even when it is then made to fail, and a forced
// failure returns from the enclosing function before any argument is touched. The name is turned
// into text, so it must be spelled like the function for a test's setting to match.
#define ENTRY(name)                       \
    log_line("call " #name);              \
    if (int f_ = forced(#name); f_ != 0) return f_

}  // namespace

extern "C" {

int QRNSECU_init(void** ctx, int fips) { return start(ctx, fips, nullptr, "QRNSECU_init"); }
int QRNSECU_cleanup(void** ctx) { return stop(ctx, "QRNSECU_cleanup"); }
// The context is not looked at: the text belongs to the calling thread, so this also works without
// one.
const char* QRNSECU_getLastErrorMsg(void*) { return last_error(); }
const char* QRNSECU_getSSLVersion(void*) { return "double 1.0"; }
const char* QRNSECU_getSSLPlatform(void*) { return "linux"; }
const char* QRNSECU_getSSLBuiltOn(void*) { return "today"; }
// Reports the flag given at init; the double does not switch libcrypto's mode by it.
int QRNSECU_getSSLFipsMode(void* ctx) { return ctx != nullptr ? static_cast<Context*>(ctx)->fips : 0; }

// *olen is only written here, not read as a capacity: out must have room for the decoded bytes, at
// most len / 4 * 3.
int QRNSECU_base_64_decode(void*, const char* text, int len, unsigned char* out, int* olen) {
    ENTRY(QRNSECU_base_64_decode);
    Bytes b;
    if (!b64_decode(text, len, &b)) return fail(6, "bad base64");
    if (!b.empty()) std::memcpy(out, b.data(), b.size());
    *olen = static_cast<int>(b.size());
    return 0;
}

// *len goes in as the number of bytes and comes back as the number of characters. The buffer must
// also hold the NUL: 16 bytes give *len 24 and write 25.
int QRNSECU_base_64_encode(void*, const unsigned char* bytes, int* len, char* out) {
    ENTRY(QRNSECU_base_64_encode);
    std::string t = b64_encode(Bytes(bytes, bytes + *len));
    std::memcpy(out, t.c_str(), t.size() + 1);
    *len = static_cast<int>(t.size());
    return 0;
}

int QRNSECU_aes_256_encrypt_1(void*, const char* clear, int len, const unsigned char* key, const unsigned char* iv,
                              unsigned char* out, int* olen) {
    ENTRY(QRNSECU_aes_256_encrypt_1);
    Bytes ct;
    // The key is taken as 32 bytes without a length from the caller, so the buffer must have that
    // many.
    if (!cbc(true, key_of(key, 32), iv, reinterpret_cast<const unsigned char*>(clear), len, &ct)) return fail(4, "CBC failed");
    return put_bytes(ct, reinterpret_cast<char*>(out), olen);
}

// Takes the key file's path directly and needs no context. What it writes is what
// QRNSECU_aes_256_decrypt_2 opens with the same file.
int QRNSECU_aes_256_encrypt_2(void*, const char* clear, int len, const char* key_path, char* out, int* olen) {
    ENTRY(QRNSECU_aes_256_encrypt_2);
    Bytes key;
    if (key_path == nullptr || !global_key_from(key_path, &key)) return fail(8, "global key file unreadable");
    return seal_global(key, clear, len, out, olen);
}

int QRNSECU_aes_256_decrypt_1(void*, const unsigned char* ct, int len, const unsigned char* key, const unsigned char* iv,
                              char* out, int* olen) {
    ENTRY(QRNSECU_aes_256_decrypt_1);
    Bytes clear;
    if (!cbc(false, key_of(key, 32), iv, ct, len, &clear)) return fail(7, "CBC decryption failed");
    return put_bytes(clear, out, olen);
}

#ifndef VEVERIZIR_DOUBLE_WITHOUT_DECRYPT_2
int QRNSECU_aes_256_decrypt_2(void*, const char* text, int len, const char* key_path, char* out, int* olen) {
    ENTRY(QRNSECU_aes_256_decrypt_2);
    Bytes key;
    if (key_path == nullptr || !global_key_from(key_path, &key)) return fail(8, "global key file unreadable");
    return open_global(key, text, len, out, olen);
}
#endif

int QrnStringEncryptors_init(void** ctx, int fips, const char* alias_path) {
    return start(ctx, fips, alias_path, "QrnStringEncryptors_init");
}
int QrnStringEncryptors_cleanup(void** ctx) { return stop(ctx, "QrnStringEncryptors_cleanup"); }

int QrnStringEncryptors_encrypt(void* ctx, const char* clear, int len, const char* cipher, const char* alias, char* out,
                                int* olen, int) {
    ENTRY(QrnStringEncryptors_encrypt);
    Bytes key;
    // The alias is checked before the key file is read, so an unknown alias gives 9 whether or not
    // the file exists.
    if (alias == nullptr || std::strcmp(alias, "global") != 0) return fail(9, "unknown key alias");
    if (!global_key(static_cast<Context*>(ctx), &key)) return fail(8, "global key file unreadable");
    return seal(key, cipher, alias, clear, len, out, olen);
}

// The output pair comes before cipher and alias here, the reverse of the encrypt entry's order.
int QrnStringEncryptors_decrypt(void* ctx, const char* text, int len, char* out, int* olen, const char* cipher,
                                const char* alias) {
    ENTRY(QrnStringEncryptors_decrypt);
    Bytes key;
    if (alias == nullptr || std::strcmp(alias, "global") != 0) return fail(9, "unknown key alias");
    if (!global_key(static_cast<Context*>(ctx), &key)) return fail(8, "global key file unreadable");
    std::string c, payload;
    // Prefixed text names its own cipher, which wins over the argument.
    if (split(std::string(text, static_cast<std::size_t>(len)), &c, &payload)) return open_prefixed(key, c, payload, out, olen);
    if (cipher == nullptr || std::strcmp(cipher, "AES256CBC") != 0) return fail(3, "unsupported cipher");
    return open_global(key, text, len, out, olen);
}

// This and the other entries that are not provided exist as symbols to bind; they neither log nor
// heed a forced failure.
int QrnStringEncryptors_encrypt_with_iv() { return fail(10, "not provided"); }
int QrnStringEncryptors_decrypt_with_iv() { return fail(10, "not provided"); }

int QrnStringEncryptors_encrypt_with_iv_and_key(void*, const char* clear, int len, const char* cipher,
                                                const unsigned char* key, int key_len, char* out, int* olen,
                                                const unsigned char* iv, int iv_len, const char* alias) {
    ENTRY(QrnStringEncryptors_encrypt_with_iv_and_key);
    const Bytes k = key_of(key, key_len);
    // Without a 16-byte IV the call falls through to seal, which draws its own.
    if (iv != nullptr && iv_len == 16) {
        if (cipher == nullptr || std::strcmp(cipher, "AES256CBC") != 0) return fail(3, "an IV goes with AES256CBC only");
        Bytes ct;
        if (!cbc(true, k, iv, reinterpret_cast<const unsigned char*>(clear), len, &ct)) return fail(4, "CBC failed");
        return put_text(prefix(cipher, alias) + b64_encode(ct), out, olen);
    }
    return seal(k, cipher, alias, clear, len, out, olen);
}

int QrnStringEncryptors_decrypt_with_iv_and_key(void*, const char* text, int len, char* out, int* olen,
                                                const unsigned char* iv, int iv_len, const char* cipher,
                                                const unsigned char* key, int key_len, const unsigned char*, int) {
    ENTRY(QrnStringEncryptors_decrypt_with_iv_and_key);
    const Bytes k = key_of(key, key_len);
    std::string c, payload;
    // For prefixed text the IV and the cipher passed in are not used; both come from the text.
    if (split(std::string(text, static_cast<std::size_t>(len)), &c, &payload)) return open_prefixed(k, c, payload, out, olen);
    if (iv == nullptr || iv_len != 16 || cipher == nullptr || std::strcmp(cipher, "AES256CBC") != 0) {
        return fail(3, "an unprefixed value needs AES256CBC and an IV");
    }
    return open_cbc_text(k, iv, text, len, out, olen);
}

int QrnStringEncryptors_encrypt_with_key_file_path() { return fail(10, "not provided"); }
int QrnStringEncryptors_decrypt_key_file_path() { return fail(10, "not provided"); }

int QrnStringEncryptors_get_strongest_cipher(void*, const char* supported, const char* local, char* out, int size) {
    ENTRY(QrnStringEncryptors_get_strongest_cipher);
    // Commas around the local list make whole names match: "AES256" is not found in ",AES256GCM,".
    std::string s = supported != nullptr ? supported : "", l = std::string(",") + (local != nullptr ? local : "") + ",";
    std::size_t pos = 0;
    // The order of the supported list decides. With supported "AES256GCM,AES256CBC" and local
    // "AES256CBC" the first name misses, pos moves to 10 and the second is returned. The bound
    // includes the end so that a trailing comma yields one empty name, which is skipped.
    while (pos <= s.size()) {
        std::size_t comma = s.find(',', pos);
        std::string name = s.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        if (!name.empty() && l.find("," + name + ",") != std::string::npos) {
            if (static_cast<int>(name.size()) >= size) return fail(5, "output too small");
            std::snprintf(out, static_cast<std::size_t>(size), "%s", name.c_str());
            return 0;
        }
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return fail(11, "no common cipher");
}

int QrnStringEncryptors_get_supported_cipher_csv(void*, char* out, int size) {
    ENTRY(QrnStringEncryptors_get_supported_cipher_csv);
    // A short buffer cuts the list and the call still returns 0; the whole of it needs 20 bytes
    // with its NUL.
    std::snprintf(out, static_cast<std::size_t>(size), "%s", "AES256GCM,AES256CBC");
    return 0;
}

}  // extern "C"
