// Globalisation layer of the in-house libraries: messages by catalogue number with their
// default texts, UTF-8 / UTF-16 / locale conversions, formatted output and console input.
//
// Two modes. When the process holds the locale kit's function table (handed over through
// TavoGlobalcPutEnvironment or TAVO_Nls_SetKit) and its locales, text goes through the kit.
// Without it, which is the normal case here, everything falls back to the C library and our
// own UTF-8 conversion, and every message shows its default text.
//
// The process-wide values are set at library start and end (TAVO_Nls_Init / TAVO_Nls_Term),
// before and after the threads that print.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>

// ---- the locale kit's function table ----
//
// A table of 26 function pointers that crosses module boundaries, so its layout is fixed.
// Slot 16 is unused. Each slot is called with the argument list of its type below.
using TAVO_KIT_SLOT = void (*)();

struct TAVO_KIT {
    TAVO_KIT_SLOT slot[26];
};
static_assert(sizeof(TAVO_KIT) == 26 * sizeof(void*), "the kit table is 26 pointers");
static_assert(offsetof(TAVO_KIT, slot) == 0, "the kit table starts with slot 0");
static_assert(sizeof(TAVO_KIT_SLOT) == sizeof(void*), "slots are plain pointers");

enum TAVO_KIT_SLOT_NO : int {
    TAVO_KIT_CLOSE_CATALOGUE = 0,
    TAVO_KIT_RELEASE_LOCALE = 1,
    TAVO_KIT_END = 2,
    TAVO_KIT_START = 3,
    TAVO_KIT_TEST_LOCALE = 4,
    TAVO_KIT_OPEN_LOCALE = 5,
    TAVO_KIT_LOCALE_INFO = 6,
    TAVO_KIT_OPEN_CATALOGUE = 7,
    TAVO_KIT_MB_TO_WIDE = 8,
    TAVO_KIT_WIDE_TO_MB = 9,
    TAVO_KIT_CAT_MESSAGE = 10,
    TAVO_KIT_CAT_MESSAGE_WIDE = 11,
    TAVO_KIT_CONVERT = 12,
    TAVO_KIT_COUNT_CHARS = 13,
    TAVO_KIT_CHAR_CLASS = 14,
    TAVO_KIT_NEXT_CHAR = 15,
    TAVO_KIT_MAKE_STREAM = 17,
    TAVO_KIT_CLOSE_STREAM = 18,
    TAVO_KIT_READ_STREAM = 19,
    TAVO_KIT_FIND_LINE_END = 20,
    TAVO_KIT_CHAR_LENGTH = 21,
    TAVO_KIT_WRITE_CHAR = 22,
    TAVO_KIT_FLUSH_STREAM = 23,
    TAVO_KIT_FORMAT = 24,
    TAVO_KIT_FIND_CHAR = 25,
};

// The stream functions handed to slot 17: the write function answers the bytes written or -2;
// the read function the bytes read, -1 at the end of the file, -2 after an error.
using TAVO_KitWriteFn = int (*)(void* file, const char* bytes, int n);
using TAVO_KitReadFn = int (*)(void* file, char* buffer, int n);

// Slot signatures (a locale, catalogue or stream is the kit's own opaque value).
using TAVO_KitCloseCatalogue = int (*)(void* catalogue, int zero);
using TAVO_KitReleaseLocale = int (*)(void* locale, int zero);
using TAVO_KitEnd = int (*)(int zero);
using TAVO_KitStart = int (*)(void*, void*, void*, void*, std::uint32_t flags);   // 0 or 10: started
using TAVO_KitTestLocale = int (*)(const char* name, int how);                    // 0: usable
using TAVO_KitOpenLocale = void* (*)(const char* name, int how, int* error);
using TAVO_KitLocaleInfo = int (*)(void* locale, int item, char* buffer, int size, int zero);
using TAVO_KitOpenCatalogue = void* (*)(void* utf8_locale, const char* pattern, const char* name, int zero);
using TAVO_KitMbToWide = int (*)(char16_t* wide, int size, void* locale, const char* text, int length, int flags);
using TAVO_KitWideToMb = int (*)(void* locale, char* buffer, int size, const char16_t* wide, int length, int flags);
using TAVO_KitCatMessage = int (*)(void* catalogue, int set, int number, char* buffer, int size, const char* def,
                                   int zero);
using TAVO_KitCatMessageWide = int (*)(void* catalogue, int set, int number, char16_t* buffer, int size,
                                       const char16_t* def, int zero);
using TAVO_KitConvert = int (*)(void* target, char* buffer, int size, void* source, const char* text, int length,
                                int flags);
using TAVO_KitCountChars = int (*)(void* locale, const char* text, int length, int zero);
using TAVO_KitCharClass = std::uint32_t (*)(void* locale, const char* ch, std::uint32_t mask);
using TAVO_KitNextChar = const char* (*)(void* locale, const char* ch, int zero);
using TAVO_KitMakeStream = void* (*)(void* locale, TAVO_KIT_SLOT io, std::FILE* file, std::uint32_t mode);
using TAVO_KitCloseStream = int (*)(void* stream, void* locale, std::uint32_t mode);
using TAVO_KitReadStream = int (*)(void* stream, void* locale, char* buffer, int size, std::uint32_t flags);
using TAVO_KitFindLineEnd = const char* (*)(void* locale, const char* text, int length, int zero, int* eol_length,
                                            std::uint32_t flags);
using TAVO_KitCharLength = int (*)(void* locale, const char* ch, int zero);
using TAVO_KitWriteChar = int (*)(void* stream, void* locale, const char* ch, int zero);
using TAVO_KitFlushStream = int (*)(void* stream, void* locale, int zero);
using TAVO_KitFormat = int (*)(void* locale, char* buffer, int size, const char* format, int length, int flags,
                               va_list args);
using TAVO_KitFindChar = const char* (*)(void* locale, const char* text, int length, const char* ch, int zero);

inline constexpr std::uint32_t TAVO_KIT_STREAM_READ = 0x80000050u;
inline constexpr std::uint32_t TAVO_KIT_STREAM_WRITE = 0x80000051u;

// Exported by both deliverables: takes each value only while it is not yet set.
extern "C" __attribute__((visibility("default"))) void TavoGlobalcPutEnvironment(const TAVO_KIT* kit,
                                                                                 void* utf8_locale, void* locale,
                                                                                 void* catalogue);

void TAVO_Nls_SetKit(const TAVO_KIT* kit);
const TAVO_KIT* TAVO_Nls_GetKit();
void* TAVO_Nls_GetUtf8Locale();
void* TAVO_Nls_GetLocale();
void* TAVO_Nls_GetCatalogue();

int TAVO_Nls_Init();
int TAVO_Nls_Term();

// Message lookup; the caller frees the text (std::free).
char* TAVO_Nls_GetMessageUtf8(int number, const char* def);
char16_t* TAVO_Nls_GetMessageWide(int number, const char* def);
char* TAVO_Nls_GetMessage(int number, const char* def);
char* TAVO_Nls_GetMessagePadded(int number, const char* def);

// Conversions. The UTF-16 ones answer the units / bytes written including the terminator.
int TAVO_Nls_Utf8ToWide(char16_t* wide, int size, const char* text);
int TAVO_Nls_WideToUtf8(char* buffer, int size, const char16_t* wide, int count);
int TAVO_Nls_WideStrToUtf8(char* buffer, int size, const char16_t* wide);
int TAVO_Nls_Utf8ToLocal(char* buffer, int size, const char* text);
int TAVO_Nls_LocalToUtf8(char* buffer, int size, const char* text);

// Characters of UTF-8 text.
int TAVO_Nls_CharCount(const char* text);
int TAVO_Nls_IsAlpha(const char* ch);
const char* TAVO_Nls_NextChar(const char* ch);
const char* TAVO_Nls_FindChar(const char* text, const char* ch, int ignore_case);
int TAVO_Nls_CharAtIsUtf8(const char* text, int n, char c);
int TAVO_Nls_CharAtIs(const char* text, int n, char c);

// Formatted output (see the printers' destinations in the source).
#define TAVO_NLS_PRINTF(f, a) __attribute__((format(printf, f, a)))
int TAVO_Nls_Printf(const char* format, ...) TAVO_NLS_PRINTF(1, 2);
int TAVO_Nls_VPrintf(const char* format, va_list args) TAVO_NLS_PRINTF(1, 0);
int TAVO_Nls_ErrPrintf(const char* format, ...) TAVO_NLS_PRINTF(1, 2);
int TAVO_Nls_VErrPrintf(const char* format, va_list args) TAVO_NLS_PRINTF(1, 0);
int TAVO_Nls_PrintfUtf8(const char* format, ...) TAVO_NLS_PRINTF(1, 2);
int TAVO_Nls_VPrintfUtf8(const char* format, va_list args) TAVO_NLS_PRINTF(1, 0);
int TAVO_Nls_ErrPrintfUtf8(const char* format, ...) TAVO_NLS_PRINTF(1, 2);
int TAVO_Nls_VErrPrintfUtf8(const char* format, va_list args) TAVO_NLS_PRINTF(1, 0);
int TAVO_Nls_Snprintf(char* buffer, int size, const char* format, ...) TAVO_NLS_PRINTF(3, 4);
int TAVO_Nls_VSnprintf(char* buffer, int size, const char* format, va_list args) TAVO_NLS_PRINTF(3, 0);
int TAVO_Nls_SnprintfUtf8(char* buffer, int size, const char* format, ...) TAVO_NLS_PRINTF(3, 4);
int TAVO_Nls_VSnprintfUtf8(char* buffer, int size, const char* format, va_list args) TAVO_NLS_PRINTF(3, 0);
int TAVO_Nls_PrintfMsgUtf8(int number, const char* format, ...) TAVO_NLS_PRINTF(2, 3);
int TAVO_Nls_SnprintfMsgUtf8(char* buffer, int size, int number, const char* format, ...) TAVO_NLS_PRINTF(4, 5);
int TAVO_Nls_PrintfMsg(int number, const char* format, ...) TAVO_NLS_PRINTF(2, 3);
int TAVO_Nls_SnprintfMsg(char* buffer, int size, int number, const char* format, ...) TAVO_NLS_PRINTF(4, 5);

// Streams and console.
int TAVO_Nls_WriteOut(const char* text, int length);
int TAVO_Nls_WriteErr(const char* text, int length);
int TAVO_Nls_WriteFile(const char* text, int length, std::FILE* file);
int TAVO_Nls_AttachInput(std::FILE* file);
int TAVO_Nls_AttachOutput(std::FILE* file);
int TAVO_Nls_AttachError(std::FILE* file);
int TAVO_Nls_ReadLine(char* buffer, int size);
// Reads a password without echo: keys are stored and echoed as '*', backspace (8) takes one
// back, carriage return / line feed / end of input end it, Ctrl-C (3) ends the process with 1.
int TAVO_Nls_ReadPassword(char* buffer, int size);

// Where the password reader takes its keys: the next key byte, or -1 at the end of input.
// Null puts the console back (raw mode without echo, restored after every key).
using TAVO_NlsKeySource = int (*)(void* context);
void TAVO_Nls_SetKeySource(TAVO_NlsKeySource source, void* context);
