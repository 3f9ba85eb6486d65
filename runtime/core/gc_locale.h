// The runtime's text modes and conversions between locales.
//
// CONFIG I18N "CJK" (exactly) is CJK mode: the agent's texts are UTF-8 and are converted to
// and from the applications' encodings. Any other value, or none, is Latin-1 mode, in which
// the encoding record stays empty. The conversions run through the platform's locale kit.
#pragma once

#include "runtime/platform/plat_locale.h"

using GC_locale = plat::Locale*;
using GC_converter = plat::Converter*;

// Filled by GC_getEncodingInfo, released by GC_releaseLocales. An absent locale (null) in a
// conversion means 16-bit text on that side; both absent means no conversion.
struct GC_encoding_info {
    GC_locale agent_locale;          // CONFIG QRN_LOCALE, default ".UTF-8"
    GC_locale application_locale;    // none when the application's locale is UTF-16
    GC_locale current_locale;        // the process's current locale
    GC_converter utf8_to_current;    // closed by GC_releaseLocales when set
    GC_converter current_to_utf8;    // closed by GC_releaseLocales when set
};

// Initialises the kit with "<product_dir>\exe\locale"; 1, or 2.
int GC_init(const char* product_dir);
// Terminates the kit; the kit's result.
int GC_release();
// 1 in CJK mode, else 0.
int isI18nDefined();
// The kit's locale object for a configured name, or null (every failure traced).
GC_locale createLocaleByName(const char* name);
// Zeroes the record and, in CJK mode, fills it for the table (its APPLICATION_LOCALE key,
// mapped through table GC_LOCALE); 1, or 0 when a locale could not be made.
int GC_getEncodingInfo(GC_encoding_info* info, const char* table_name);
// Releases what the record holds; the fields keep their values.
void GC_releaseLocales(GC_encoding_info* info);
// Converts one NUL-terminated string. Both locales: byte text to byte text; only the source:
// into 16-bit text (output is char16_t*); only the target: from 16-bit text (input is
// char16_t*); neither: a bounded copy. output_size is the output's size in bytes.
// 1 success, 0 failure.
int GC_convertString(GC_locale target, void* output, int output_size, const void* input, GC_locale source);
// Converts the NUL-terminated input through an open converter into output (output_size bytes)
// and ends the result with ten NULs, all inside output_size. The kit's count (-1 failure);
// neither locale given: a bounded copy and 0.
long GC_convertBuffer(GC_converter converter, GC_locale target, GC_locale source, char* output, int output_size,
                      const char* input);
// Converts a text file: type 0 from the record's agent locale to its application locale,
// type 1 back. 1, or 2 (a file that cannot be opened or closed, an invalid type, input that
// is not valid in its encoding or ends inside a character).
int GC_convertFile(const GC_encoding_info* info, const char* input_path, const char* output_path, int type);
