// The module's password cipher: a password becomes a printable text of decimal groups and back,
// with Blowfish in CBC mode under a 32-byte key.
//
// Two keys exist. The default key is the value of BLOWFISHKEY_DEFAULT in the SAP table (64
// hexadecimal digits) and, when that key is absent, a fixed value built into the module. The
// current key is BLOWFISHKEY_CURRENT of the SAP table: the 32 key bytes encrypted with the
// default key, in the text form (128 characters); when it is absent the default key is the
// current key. Both are read at every call, through the calling thread's table cache.
//
// Text form: each encrypted byte as its signed value by "%d", padded on the left with '0' to 4
// characters ("0000", "0100", "00-5", "-128"). An empty password is encrypted as the marker
// "dhptmi_gokrf" and a decryption giving exactly the marker gives the empty text.
//
// Sizes given with an in/out text are the most characters the result may have; the caller's
// buffer holds one byte more. Results: 1 success, 2 failure, with the text left as it was (an
// empty text given to an encryption has already become the marker when a later step fails).
// No key, key setting or decrypted value is ever written to a trace.
#pragma once

#include <cstddef>

#include "common/kestrio_exports.h"

inline constexpr int BE_BLOWF_KEY_SIZE = 32;          // bytes of every key
inline constexpr int BE_BLOWF_GROUP_SIZE = 4;         // characters per byte in the text form
inline constexpr int BE_BLOWF_BUFFER_SIZE = 2048;     // work, result and line buffers
inline constexpr int BE_BLOWF_BYTES_MAX = 2040;       // encrypted bytes a text form may give back
inline constexpr const char* BE_BLOWF_EMPTY_MARKER = "dhptmi_gokrf";

extern "C" {

KESTRIO_EXPORT int BE_BLOWF_encrypt_with_key(char* text, int size, const unsigned char* key);
KESTRIO_EXPORT int BE_BLOWF_decrypt_with_key(char* text, int size, const unsigned char* key);
// With the default key; 2 also when the default-key setting is malformed.
KESTRIO_EXPORT int BE_BLOWF_encrypt(char* text, int size);
KESTRIO_EXPORT int BE_BLOWF_decrypt(char* text, int size);
// With the current key; 2 also when the current key cannot be had (BE_BLOWF_GetCurrentKey).
KESTRIO_EXPORT int BE_BLOWF_encrypt_password(char* text, int size);
KESTRIO_EXPORT int BE_BLOWF_decrypt_password(char* text, int size);
// Copies the first length (0 to 32) bytes of the current key. 1; 2 when the stored key is not
// 128 characters of the text form, the default key cannot be had, or length is out of range
// (key out then untouched).
KESTRIO_EXPORT int BE_BLOWF_GetCurrentKey(unsigned char* key, int length);
// Copies the 32-byte default key; nothing happens for a null pointer or when the default-key
// setting is malformed (a trace line says so).
KESTRIO_EXPORT void BE_BLOWF_init_key(unsigned char* key);
// 1 when the current key is the default key, 0 when it is another; 2 when either key cannot be
// had.
KESTRIO_EXPORT int BE_BLOWF_is_default_key();
// Decrypts every line of a text file with the default key into buffer, each line followed by a
// line feed, within size - 5 characters. 1; 2 when the file cannot be opened (buffer
// untouched), a line does not decrypt or is longer than 2,047 characters, or the buffer is too
// small (what was appended before stays).
KESTRIO_EXPORT int BE_BLOWF_readEncryptedFile(const char* path, char* buffer, int size);

}  // extern "C"

// ---- Inside the module ----------------------------------------------------------------------

// The default key into key (32 bytes): the setting, or the built-in value when it is absent.
// 1; 2 when the setting is not 64 hexadecimal digits (traced without the value).
int BE_BLOWF_default_key(unsigned char* key);

// Blowfish in CBC mode with a zero chaining value, in place over length bytes rounded up to a
// multiple of 8 (the caller's buffer holds them; the added bytes should be zero). Each 8-byte
// block is two little-endian 32-bit words, the first the left half. key_length 1 to 72 bytes.
// 1; 2 for a null pointer, a negative length or a key length out of range.
int blowfish_cbc(const unsigned char* key, int key_length, unsigned char* data, int length, bool encrypt);

// Writes count bytes in the text form into text (room characters and a terminator). 1; 2 when
// room / count is less than 4 (text then empty).
int blowfish_tostr(const unsigned char* bytes, int count, char* text, int room);

// Reads the text form back: one byte per whole group of 4 characters (a shorter rest is left
// out); leading '0's of a group are skipped, the rest read as a decimal number with an optional
// sign, its low 8 bits the byte. *count gets the number of bytes. 1; 2 when the text is longer
// than 4 * room characters.
int blowfish_fromstr(const char* text, unsigned char* bytes, int room, int* count);

// true when text is exactly count groups of the form written by blowfish_tostr (after the
// leading '0's an optional '-' and digits, a value from -128 to 127).
bool blowfish_is_text_form(const char* text, int count);
