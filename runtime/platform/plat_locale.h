// The locale kit: locale objects named as the configuration names them, and conversions of
// strings, 16-bit text and buffers between them, over iconv.
//
// Locale names: ".UTF-8" is UTF-8, ".Latin1" is ISO-8859-1, any other name drops its leading
// '.', and a name made of digits is the code page "CP<digits>" (".932" -> "CP932"). A name
// that no converter knows is refused with kLocaleErrCodePage. UTF-16 text is char16_t in
// little-endian order ("UTF-16LE").
#pragma once

#include <cstddef>
#include <string>

namespace plat {

struct Locale;      // a locale object: one encoding
struct Converter;   // an open conversion from one locale to another

// Error codes of locale_get.
inline constexpr int kLocaleErrOption = 2;      // invalid option
inline constexpr int kLocaleErrMemory = 20;     // memory allocation error
inline constexpr int kLocaleErrCodePage = 30;   // invalid code page

inline constexpr int kLocaleByName = 0;         // options of locale_get
inline constexpr int kLocaleCurrent = 6;        // the process's current locale (empty name)

// Initialises the kit; it needs no locale data, so it succeeds (0) whatever the directory.
int locale_kit_init(const char* locale_dir, unsigned options);
// 0.
int locale_kit_terminate();

// The encoding that a locale name stands for ("" when the name is empty).
std::string locale_encoding_for(const char* name);

// A locale object, or nullptr with *error set (kLocaleErrOption, kLocaleErrCodePage,
// kLocaleErrMemory); *error is 0 on success.
Locale* locale_get(const char* name, int options, int* error);
// Frees the object; 0, or -1 for nullptr.
int locale_release(Locale* locale, int options);
// The object's encoding name as iconv knows it.
const char* locale_encoding(const Locale* locale);

// Converts in_len bytes of in into out (out_size bytes, NUL-terminated). The count of bytes
// written without the NUL, or -1 when the input is not valid in the source encoding or the
// result does not fit.
long convert_string(Locale* target, char* out, long out_size, Locale* source, const char* in, long in_len,
                    int options);
// The same into 16-bit text; sizes and the result count 16-bit units.
long string_to_utf16(char16_t* out, long out_units, Locale* source, const char* in, long in_len, int options);
// From 16-bit text (in_units units) into the target's encoding.
long utf16_to_string(Locale* target, char* out, long out_size, const char16_t* in, long in_units, int options);

// A converter from source to target; a null locale stands for UTF-16 text. nullptr on failure.
Converter* converter_open(Locale* target, Locale* source, void* reserved);
// 0, or -1 for nullptr.
int converter_close(Converter* converter, int options);
// Converts from *in (*in_len bytes) to *out (*out_size bytes), advancing all four past what
// was done. The count of bytes written; -1 when the input holds an invalid sequence or the
// output is full. An incomplete character at the end of the input is not an error: it stays
// unconverted (*in_len > 0) for the caller to complete.
long convert_buffer(Converter* converter, char** out, std::size_t* out_size, const char** in,
                    std::size_t* in_len, int options);

// 16-bit text (up to its NUL) as UTF-8, for traces; invalid units become '?'.
std::string utf16_to_utf8(const char16_t* text);

}  // namespace plat
