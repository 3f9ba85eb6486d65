// Base64 of raw bytes (the standard alphabet, '=' padding, no line breaks), for the key bytes the
// password-key change hands to the container. There is no decoder.
#pragma once

#include <cstddef>
#include <string>

// The encoding of the first length bytes (any values, zero included); empty for a null pointer
// or a length of 0.
std::string base64_encode(const unsigned char* bytes, std::size_t length);

// The same encoding as a zero-terminated text from malloc, which the caller frees; NULL only
// when the storage cannot be had.
char* base64_encode_cstr(const unsigned char* bytes, std::size_t length);
