// The value obfuscation of configuration values: a short value becomes a string of lower-case
// hexadecimal digits and back. It is an obfuscation with a fixed pair of keys, not a cipher.
//
// The keys are a setting read once per process from the owner-only file "obfuscation.keys" in
// the platform state root (first line key 1, 7 characters; second line key 2, 11 characters);
// without a usable file the built-in pair is used. Every component that obfuscates values
// uses this same pair.
#pragma once

inline constexpr const char* GM_PARAM_OBFUSCATION_KEY_FILE = "obfuscation.keys";

// Replaces the first 64 bytes of buffer (at least 129 bytes) by their 128 digits, NUL-terminated;
// 1, or 2 for NULL.
int GM_PARAM_scramble_value(char* buffer);
// Replaces 128 digits by the value they stand for, trailing blanks removed; 1. 2 with the
// buffer unchanged when it does not begin with 128 hexadecimal digits.
int GM_PARAM_unscramble_value(char* buffer);
// The same for the first n bytes (2n digits; the buffer needs 2n + 1 bytes). 2 for n < 1.
int GM_PARAM_scramble_value_len(char* buffer, int n);
int GM_PARAM_unscramble_value_len(char* buffer, int n);

// Reads the key setting again (after the state root changed).
void GM_PARAM_obfuscation_keys_reload();
