// The security module binding: the call shapes of the module's entry points, the two tables they
// are bound into by name, the process-wide security context, and the settings that decide how
// values are encrypted (GCM string encryptors, FIPS, cipher aliases). Value encryption itself is
// in gm_scrty.h.
#pragma once

#include <atomic>

extern "C" {

// Classic entry points: 0 for success, else the module's error code (text getters excepted).
using QRNSECU_init_fn = int (*)(void** ctx, int fips);
using QRNSECU_cleanup_fn = int (*)(void** ctx);
using QRNSECU_getLastErrorMsg_fn = const char* (*)(void* ctx);
using QRNSECU_getSSLVersion_fn = const char* (*)(void* ctx);
using QRNSECU_getSSLPlatform_fn = const char* (*)(void* ctx);
using QRNSECU_getSSLBuiltOn_fn = const char* (*)(void* ctx);
using QRNSECU_getSSLFipsMode_fn = int (*)(void* ctx);
using QRNSECU_base_64_decode_fn = int (*)(void* ctx, const char* text, int length, unsigned char* bytes, int* count);
using QRNSECU_base_64_encode_fn = int (*)(void* ctx, const unsigned char* bytes, int* length, char* text);
using QRNSECU_aes_256_encrypt_1_fn = int (*)(void* ctx, const char* clear, int length, const unsigned char* key,
                                             const unsigned char* iv, unsigned char* out, int* out_length);
using QRNSECU_aes_256_encrypt_2_fn = int (*)(void* ctx, const char* clear, int length, const char* key_file,
                                             char* out, int* out_length);
using QRNSECU_aes_256_decrypt_1_fn = int (*)(void* ctx, const unsigned char* cipher, int length,
                                             const unsigned char* key, const unsigned char* iv, char* out,
                                             int* out_length);
using QRNSECU_aes_256_decrypt_2_fn = int (*)(void* ctx, const char* text, int length, const char* key_file, char* out,
                                             int* out_length);

// String encryptors (the GCM API).
using QrnStringEncryptors_init_fn = int (*)(void** ctx, int fips, const char* key_alias_file);
using QrnStringEncryptors_cleanup_fn = int (*)(void** ctx);
using QrnStringEncryptors_encrypt_fn = int (*)(void* ctx, const char* clear, int length, const char* cipher,
                                               const char* alias, char* out, int* out_length, int flag);
using QrnStringEncryptors_decrypt_fn = int (*)(void* ctx, const char* text, int length, char* out, int* out_length,
                                               const char* cipher, const char* alias);
using QrnStringEncryptors_unused_fn = int (*)();   // bound, never called
using QrnStringEncryptors_encrypt_with_iv_and_key_fn = int (*)(void* ctx, const char* clear, int length,
                                                               const char* cipher, const unsigned char* key,
                                                               int key_length, char* out, int* out_length,
                                                               const unsigned char* iv, int iv_length,
                                                               const char* alias);
using QrnStringEncryptors_decrypt_with_iv_and_key_fn = int (*)(void* ctx, const char* text, int length, char* out,
                                                               int* out_length, const unsigned char* iv,
                                                               int iv_length, const char* cipher,
                                                               const unsigned char* key, int key_length,
                                                               const unsigned char* key2, int key2_length);
using QrnStringEncryptors_get_strongest_cipher_fn = int (*)(void* ctx, const char* supported, const char* local,
                                                            char* out, int size);
using QrnStringEncryptors_get_supported_cipher_csv_fn = int (*)(void* ctx, char* out, int size);

}  // extern "C"

// Bound in this order, by these names.
struct QRNSECU_TABLE {
    QRNSECU_init_fn QRNSECU_init;
    QRNSECU_cleanup_fn QRNSECU_cleanup;
    QRNSECU_getLastErrorMsg_fn QRNSECU_getLastErrorMsg;
    QRNSECU_getSSLVersion_fn QRNSECU_getSSLVersion;
    QRNSECU_getSSLPlatform_fn QRNSECU_getSSLPlatform;
    QRNSECU_getSSLBuiltOn_fn QRNSECU_getSSLBuiltOn;
    QRNSECU_getSSLFipsMode_fn QRNSECU_getSSLFipsMode;
    QRNSECU_base_64_decode_fn QRNSECU_base_64_decode;
    QRNSECU_base_64_encode_fn QRNSECU_base_64_encode;
    QRNSECU_aes_256_encrypt_1_fn QRNSECU_aes_256_encrypt_1;
    QRNSECU_aes_256_encrypt_2_fn QRNSECU_aes_256_encrypt_2;
    QRNSECU_aes_256_decrypt_1_fn QRNSECU_aes_256_decrypt_1;
    QRNSECU_aes_256_decrypt_2_fn QRNSECU_aes_256_decrypt_2;
};

struct STRING_ENCRYPTORS_TABLE {
    QrnStringEncryptors_init_fn QrnStringEncryptors_init;
    QrnStringEncryptors_cleanup_fn QrnStringEncryptors_cleanup;
    QrnStringEncryptors_encrypt_fn QrnStringEncryptors_encrypt;
    QrnStringEncryptors_decrypt_fn QrnStringEncryptors_decrypt;
    QrnStringEncryptors_unused_fn QrnStringEncryptors_encrypt_with_iv;
    QrnStringEncryptors_unused_fn QrnStringEncryptors_decrypt_with_iv;
    QrnStringEncryptors_encrypt_with_iv_and_key_fn QrnStringEncryptors_encrypt_with_iv_and_key;
    QrnStringEncryptors_decrypt_with_iv_and_key_fn QrnStringEncryptors_decrypt_with_iv_and_key;
    QrnStringEncryptors_unused_fn QrnStringEncryptors_encrypt_with_key_file_path;
    QrnStringEncryptors_unused_fn QrnStringEncryptors_decrypt_key_file_path;
    QrnStringEncryptors_get_strongest_cipher_fn QrnStringEncryptors_get_strongest_cipher;
    QrnStringEncryptors_get_supported_cipher_csv_fn QrnStringEncryptors_get_supported_cipher_csv;
};

// The process-wide security context: set once under the lock (release), read anywhere (acquire).
using GM_SCRTY_CONTEXT = std::atomic<void*>;
GM_SCRTY_CONTEXT* GM_SCRTY_context();
// Tests only, with no other thread in the module: the context is cleaned up and the module let
// go, so that the next call loads it again; the calling thread's FIPS override is dropped and
// the once-per-process warnings are given again.
void GM_SCRTY_unload_for_tests();
// Tests only: the once-per-process warnings of the value encryption are given again.
void gm_scrty_rearm_warnings_for_tests();

// The bound tables, valid once the context is set. The string encryptors are bound only when the
// GCM API was on at load time: GM_SCRTY_string_encryptors_bound() says so.
const QRNSECU_TABLE& GM_SCRTY_qrnsecu();
const STRING_ENCRYPTORS_TABLE& GM_SCRTY_string_encryptors();
bool GM_SCRTY_string_encryptors_bound();

// 1 context ready, 2 failure. A failure leaves the context empty; the next call loads again.
int GM_SCRTY_initialize_library(GM_SCRTY_CONTEXT* ctx);
// 1 loaded and bound, else the failing step's code (2).
int gm_scrty_load_veverizir_lib();
// OS_FILE_build_filetype for the security files (key files, alias files), whose paths depend on
// the agent's directory alone: put together once per directory and kind (per thread) and copied
// out afterwards. The same results (an unknown directory is built, and failed, every time).
int gm_scrty_build_filetype(const char* name, char* fullname, char* filename, int kind);
// 1 on, 0 off (CONFIG ENABLE_GCM_API, read on every call: off when it begins with "N").
int GM_SCRTY_is_gcm_api_enabled();
// 1 on, 0 off: the thread's override when 0 or more, else CONFIG FIPS_STATE is exactly "ON".
int GM_SCRTY_is_FIPS_on(int reload_flag);
// Sets the calling thread's FIPS override (negative: none).
void GM_SCRTY_force_FIPS(int value);
// The local cipher aliases ("A,B"); 1, or 2 when they could not be read completely.
int GM_SCRTY_get_encryption_type(char* out, int size);
// The strongest cipher both sides support ("aes" with the GCM API off); 1 or 2.
int GM_SCRTY_get_strongest_cipher_type(char* out, int size);
// GM_SCRTY_get_strongest_cipher_type as value encryption asks for it on every value: the answer
// is kept for the module and the cipher-alias file it was asked of, and asked for again (with its
// traces) when the module was started again, the file's path moved, or the file, looked at
// again once a second at most, has changed. A kept answer leaves out's bytes past its terminator
// as they were.
int gm_scrty_strongest_cipher_for_values(char* out, int size);
// Four fields of 1024 bytes: "aes", the strongest cipher, the key-alias and the cipher-alias
// file paths (the last three with the GCM API on). 1, or 2 when a step failed.
inline constexpr int GM_SCRTY_INFO_FIELD_SIZE = 1024;
int GM_SCRTY_encrypt_info(char out[4][GM_SCRTY_INFO_FIELD_SIZE]);
