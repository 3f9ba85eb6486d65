// String arrays and text helpers of the in-house libraries. Texts are zero-terminated byte
// strings; white space is the C library's space class; "in place" changes the caller's text.
// Results: 0 success, -1 failure unless stated otherwise.
#pragma once

#include <cstdarg>
#include <cstdint>

struct TAVO_STRARRAY {
    char** items;             // owned texts followed by a null entry
    std::int32_t count;
    std::int32_t capacity;
    std::int32_t growth;      // 40
};

TAVO_STRARRAY* TAVO_StrArray_New(std::int32_t capacity);
int TAVO_StrArray_Add(TAVO_STRARRAY* array, const char* text);
char** TAVO_StrArray_Items(const TAVO_STRARRAY* array);
const char* TAVO_StrArray_Get(const TAVO_STRARRAY* array, std::int32_t index);
int TAVO_StrArray_Set(TAVO_STRARRAY* array, std::int32_t index, const char* text);
int TAVO_StrArray_Sort(TAVO_STRARRAY* array);
void TAVO_StrArray_FreeItems(TAVO_STRARRAY* array);
void TAVO_StrArray_Free(TAVO_STRARRAY* array);
char** TAVO_StrArray_Alloc(std::int32_t n);

// Copies at most size - 1 bytes and terminates; null when either pointer is null.
char* TAVO_Str_Copy(char* destination, const char* source, std::int32_t size);
char* TAVO_Str_Dup(const char* text);
std::int32_t TAVO_Str_Len(const char* text);

// Formatting with the results of the Windows runtime's _vsnprintf: the length when the text
// fits in size bytes (also when it fills them exactly), -1 when it is longer. Unlike that
// runtime the text is always left terminated in the buffer (cut at size - 1).
int TAVO_Str_Format(char* buffer, std::int32_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
int TAVO_Str_VFormat(char* buffer, std::int32_t size, const char* format, va_list args)
    __attribute__((format(printf, 3, 0)));

int TAVO_Str_IsDigits(const char* text);
char* TAVO_Str_TrimRight(char* text);   // keeps the first character
char* TAVO_Str_Trim(char* text);
char* TAVO_Str_Upper(char* text);
// A new copy cut at the first '=': answers the trimmed name and sets value to the trimmed
// rest, both inside one allocation that freeing the name releases. Null without '='.
char* TAVO_Str_SplitPair(const char* text, char** value);
int TAVO_Str_CaseCompare(const char* a, const char* b);
int TAVO_Str_CaseCompareN(const char* a, const char* b, std::int32_t n);
int TAVO_Str_Split(const char* text, std::int32_t* count, char*** pieces, char delimiter);
void TAVO_Str_FreeArray(std::int32_t count, char** pieces);
std::int32_t TAVO_Str_FindInArray(const char* text, char* const* texts, std::int32_t count);

struct TAVO_BYTES {
    unsigned char* data;   // owned by the caller
    std::int32_t length;
};
int TAVO_Str_CopyBytes(const void* bytes, std::int32_t length, TAVO_BYTES* out);
int TAVO_Str_RemoveChar(char* text, char c);
int TAVO_Str_ReplaceChar(char* text, char from, char to);
// Copies text into buffer (count + 1 bytes) with every find replaced; -1 when a replacement
// would end past count.
int TAVO_Str_Replace(const char* text, const char* find, const char* replacement, char* buffer, std::int32_t count);
