// Latin-1 / UTF-8 conversion of the SAP module, its two locales, the encoding record and the
// conversion code of an account's job output. Results: 1 success, 2 failure (6 not found
// where stated).
#pragma once

#include "runtime/core/gc_locale.h"
#include "runtime/core/ulvapi_attr.h"

inline constexpr int BE_COMMON_GC_CODE_SIZE = 2048;   // bytes of a conversion code

// Creates the UTF-8 and Latin-1 locales once; 1 ready, 2 failed.
int BE_COMMON_init_required_locales();
// Releases both locales and the kit; nothing when not initialised.
void BE_COMMON_release_required_locales();
// Initialises the locale kit with "<agent_dir>\exe\locale"; 1, or 2 (also when that
// directory does not exist).
int BE_SAPR3_GC_init(const char* agent_dir);
// direction 1 UTF-8 to Latin-1, 2 Latin-1 to UTF-8; output holds output_size bytes (a UTF-8
// text needs up to three bytes per Latin-1 character). 1 converted; 2 failed (invalid
// direction, an unrepresentable character, too small an output, no locales).
int BE_COMMON_convert_UTF8_Latin1(const char* input, char* output, int output_size, int direction);
// Fills the record in CJK mode for the SAP locale name; 1, or 2.
int BE_COMMON_getEncodingInfo(GC_encoding_info* info, const char* sap_locale);
// code holds BE_COMMON_GC_CODE_SIZE bytes: the locale name of the account's language in table
// GC_SAP_LOCALE (the text after the first comma). 1 found; 2 no accounts file, no SAPR3-LANG,
// language not in the table or its value without a comma; 6 the account is not in the file.
int BE_COMMON_get_GCconvert_code_from_account_file(char* code, const char* account, AttrList* request);
