// Value encryption: turns a stored configuration value into its encrypted text and back, in the
// caller's buffer, choosing key, cipher and stored form; the cryptography is the security
// module's (gm_scrty_lib.h). Security type 0 is "local" (a given key or the local key file),
// 1 is "global" (the global key file, which the module addresses itself).
//
// A value buffer holds size characters and one byte more for the terminator; on success it is
// cleared over the size and receives the result, on failure it is left as it was. Results are
// 1 success, 2 failure, 54 a missing key file, 6 a keystore password missing from its table.
// Neither values nor key bytes are ever traced: only their lengths.
#pragma once

inline constexpr int GM_SCRTY_TYPE_LOCAL = 0;
inline constexpr int GM_SCRTY_TYPE_GLOBAL = 1;
inline constexpr int GM_SCRTY_KEY_SIZE = 2047;          // a caller's key buffer, copied whole
inline constexpr int GM_SCRTY_NONE_KEY_SIZE = 33;
inline constexpr int GM_SCRTY_KEY_PATH_SIZE = 520;
inline constexpr int GM_SCRTY_RC_NO_KEY_FILE = 54;
inline constexpr int GM_SCRTY_RC_NOT_FOUND = 6;

int GM_SCRTY_encrypt(int security_type, char* value, int size);
int GM_SCRTY_decrypt(int security_type, char* value, int size);
// key: a buffer of GM_SCRTY_KEY_SIZE bytes, or nullptr for the type's key file.
int GM_SCRTY_encrypt_with_key(int security_type, char* value, int size, const char* key);
// GM_SCRTY_encrypt on count value buffers in order, with one reading of the type's key file and
// one choice of cipher for all; stops at the first failure and gives its result.
int GM_SCRTY_encrypt_each(int security_type, char* const* values, int count, int size);
int GM_SCRTY_decrypt_with_key(int security_type, char* value, int size, const char* key);
// Type-0 encryption into the old form (no prefix) through the string encryptors.
int GM_SCRTY_encrypt_old_CBC_format(int security_type, char* value, int size, const char* key, int key_length);
// Decrypts with the from key and type and encrypts with the to key and type. 1 also when there
// was nothing to do; on failure the buffer is as it was on entry.
int GM_SCRTY_transform_key_to_key(char* value, int size, const char* from_key, int from_type, const char* to_key,
                                  int to_type);
// The file's lines decrypted with type 0 (kept as they are under the NONE key), each followed by
// a newline; at most size - 5 characters. Lines already taken stay in the buffer after a failure.
int GM_SCRTY_readEncryptedFile(int unused, const char* key, const char* path, char* buffer, int size);

// Key files (DATA\keys\local.key, DATA\keys\qrn_key.txt); the path buffers hold
// GM_SCRTY_KEY_PATH_SIZE bytes.
int GM_SCRTY_get_key_file_name(int security_type, char* full_path, char* file_name);
int GM_SCRTY_check_key_file_exist(int security_type);
int GM_SCRTY_read_key_from_file(int security_type, char* key, int size, int* key_length);
int GM_SCRTY_read_key_from_file_path(const char* path, char* key, int size, int* key_length);
// Written owner-only, whole: through a temporary file in the same folder and a rename.
int GM_SCRTY_save_key_to_file(int security_type, const char* key, int length);
int GM_SCRTY_save_key_file_path(const char* path, const char* key, int length);
int GM_SCRTY_delete_key_file(int security_type);

// source 1: the security policy's password (buffer of 4096 bytes); else "*SSL_KEYSTORE" of
// table PASSWRDS (2048 bytes), decrypted with type 0 when decrypt is 1. Diagnostics of the
// thread are suspended while it is fetched.
int GM_SCRTY_get_keystore_password(char* buffer, int source, int decrypt);
// Stores the text as given (callers pass it encrypted with type 0).
int GM_SCRTY_set_keystore_password(const char* text);

void GM_SCRTY_get_none_key(char* key);
int GM_SCRTY_is_none_key(const char* key);

// 1 when the value is "!" cipher "@" alias "!" payload (payload: where the payload begins).
int gm_scrty_str_has_prefix(const char* value, const char** payload);
// 1 when the prefixed value's cipher is "PLAINTEXT" (payload set whenever the prefix is found).
int gm_scrty_is_plaintext(const char* value, const char** payload);
int gm_scrty_get_encryption_type_string(int security_type, char* out, int size);
// The protected-data trace: the label and the length only.
void gm_scrty_print_sec_data(const char* label, const unsigned char* bytes, const char* text, int length);

int GM_BLOWF_readEncryptedFile(int unused1, const char* unused2, const char* unused3);
void GM_BLOWF_init_key();
