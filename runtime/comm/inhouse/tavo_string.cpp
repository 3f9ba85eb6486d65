/*
 * Provides the runtime's C-style text handling: a growable array that owns copies of its strings,
 * and helpers that copy, format, trim, split, compare and replace text. Memory comes from malloc
 * and calloc, so results that are handed over are released with free or the matching free function
 * here. The array keeps a null entry after its last string, so its items can also be walked as a
 * plain null-terminated list. Trimming works in place, and the splitting functions rely on that by
 * trimming inside blocks they have allocated themselves.
 */
#include "runtime/comm/inhouse/tavo_string.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The cast matters: passing a negative char to the ctype functions is undefined. lower below does
// the same.
inline bool is_space(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }
inline int lower(char c) { return std::tolower(static_cast<unsigned char>(c)); }

int compare_bytes(const void* a, const void* b) {
    // qsort hands over the addresses of two array entries, hence the extra dereference to reach
    // the strings.
    const char* x = *static_cast<char* const*>(a);
    const char* y = *static_cast<char* const*>(b);
    return std::strcmp(x, y);   // compares the bytes as unsigned char
}

}  // namespace

// ---- string arrays ----

TAVO_STRARRAY* TAVO_StrArray_New(std::int32_t capacity) {
    if (capacity < 0) return nullptr;
    auto* array = static_cast<TAVO_STRARRAY*>(std::calloc(1, sizeof(TAVO_STRARRAY)));
    if (array == nullptr) return nullptr;
    array->items = TAVO_StrArray_Alloc(capacity);
    if (array->items == nullptr) {
        std::free(array);
        return nullptr;
    }
    array->capacity = capacity;
    // Entries added at each growth. It must stay positive, since an array of capacity 0 depends on
    // it to get room for its first string.
    array->growth = 40;
    return array;
}

// Stores a copy, so the caller keeps text. If that copy fails after the array has grown, the count
// and the existing strings are unchanged.
int TAVO_StrArray_Add(TAVO_STRARRAY* array, const char* text) {
    if (array == nullptr || text == nullptr) return -1;
    if (array->count >= array->capacity) {
        const std::int32_t capacity = array->capacity + array->growth;
        char** items = TAVO_StrArray_Alloc(capacity);
        if (items == nullptr) return -1;
        // After TAVO_StrArray_FreeItems the items pointer is null and the count 0; the test avoids
        // copying from null, and the array can be filled again.
        if (array->count > 0) std::memcpy(items, array->items, sizeof(char*) * static_cast<std::size_t>(array->count));
        std::free(array->items);
        array->items = items;
        array->capacity = capacity;
    }
    char* copy = TAVO_Str_Dup(text);
    if (copy == nullptr) return -1;
    array->items[array->count++] = copy;
    // When count has just reached capacity this writes the spare entry that TAVO_StrArray_Alloc
    // adds.
    array->items[array->count] = nullptr;
    return 0;
}

// The list still belongs to the array, and an add that makes it grow frees the block this pointer
// refers to.
char** TAVO_StrArray_Items(const TAVO_STRARRAY* array) { return array == nullptr ? nullptr : array->items; }

const char* TAVO_StrArray_Get(const TAVO_STRARRAY* array, std::int32_t index) {
    if (array == nullptr || index < 0 || index >= array->count) return nullptr;
    return array->items[index];
}

int TAVO_StrArray_Set(TAVO_STRARRAY* array, std::int32_t index, const char* text) {
    if (array == nullptr || text == nullptr || index < 0 || index >= array->count) return -1;
    // An empty entry is left empty and still reported as success.
    if (array->items[index] == nullptr) return 0;
    // The copy comes first, so text may be the very string being replaced, and a failed allocation
    // keeps the old one.
    char* copy = TAVO_Str_Dup(text);
    if (copy == nullptr) return -1;
    std::free(array->items[index]);
    array->items[index] = copy;
    return 0;
}

int TAVO_StrArray_Sort(TAVO_STRARRAY* array) {
    if (array == nullptr) return -1;
    if (array->count > 1) std::qsort(array->items, static_cast<std::size_t>(array->count), sizeof(char*), compare_bytes);
    return 0;
}

void TAVO_StrArray_FreeItems(TAVO_STRARRAY* array) {
    if (array == nullptr || array->items == nullptr) return;
    for (std::int32_t i = 0; i < array->count; ++i) std::free(array->items[i]);
    std::free(array->items);
    array->items = nullptr;
    array->count = 0;
    array->capacity = 0;
}

void TAVO_StrArray_Free(TAVO_STRARRAY* array) {
    if (array == nullptr) return;
    TAVO_StrArray_FreeItems(array);
    std::free(array);
}

char** TAVO_StrArray_Alloc(std::int32_t n) {
    if (n < 0) return nullptr;
    // One zeroed entry beyond n holds the closing null; n = 0 still gives a valid empty list.
    return static_cast<char**>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char*)));
}

// ---- strings ----

char* TAVO_Str_Copy(char* destination, const char* source, std::int32_t size) {
    if (destination == nullptr || source == nullptr) return nullptr;
    if (size <= 0) return destination;
    std::size_t n = std::strlen(source);
    // Cuts to leave room for the terminator: size 4 turns "abcdef" into "abc".
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    // memmove allows source and destination to overlap.
    std::memmove(destination, source, n);
    destination[n] = '\0';
    return destination;
}

char* TAVO_Str_Dup(const char* text) {
    if (text == nullptr) return nullptr;
    const std::size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (copy != nullptr) std::memcpy(copy, text, n);
    return copy;
}

std::int32_t TAVO_Str_Len(const char* text) { return text == nullptr ? 0 : static_cast<std::int32_t>(std::strlen(text)); }

int TAVO_Str_Format(char* buffer, std::int32_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = TAVO_Str_VFormat(buffer, size, format, args);
    va_end(args);
    return n;
}

int TAVO_Str_VFormat(char* buffer, std::int32_t size, const char* format, va_list args) {
    if (format == nullptr || size < 0 || (buffer == nullptr && size > 0)) return -1;
    const int n = std::vsnprintf(buffer, static_cast<std::size_t>(size), format, args);
    if (n < 0) {
        if (size > 0) buffer[0] = '\0';
        return -1;
    }
    return n <= size ? n : -1;   // the text fills at most size bytes, else it did not fit
}

int TAVO_Str_IsDigits(const char* text) {
    if (text == nullptr || *text == '\0') return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        // ASCII digits alone count, so "-5" and "1 2" give 0.
        if (*p < '0' || *p > '9') return 0;
    }
    return 1;
}

char* TAVO_Str_TrimRight(char* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text);
    while (n > 1 && is_space(text[n - 1])) --n;
    text[n] = '\0';
    return text;
}

char* TAVO_Str_Trim(char* text) {
    if (text == nullptr) return nullptr;
    TAVO_Str_TrimRight(text);
    std::size_t start = 0;
    while (text[start] != '\0' && is_space(text[start])) ++start;
    // Shifts the text instead of returning a later pointer, so the caller's pointer still starts
    // the block and can be freed. The + 1 carries the terminator along.
    if (start > 0) std::memmove(text, text + start, std::strlen(text + start) + 1);
    return text;
}

char* TAVO_Str_Upper(char* text) {
    if (text == nullptr) return nullptr;
    for (char* p = text; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    return text;
}

// Splits at the first '=': " a = b=c " gives "a" and "b=c". Both parts live in one block, so
// freeing the returned name also ends the value, which must not be freed separately.
char* TAVO_Str_SplitPair(const char* text, char** value) {
    if (value != nullptr) *value = nullptr;
    if (text == nullptr || *text == '\0' || std::strchr(text, '=') == nullptr) return nullptr;
    char* name = TAVO_Str_Dup(text);
    if (name == nullptr) return nullptr;
    char* eq = std::strchr(name, '=');
    *eq = '\0';
    char* rest = eq + 1;
    TAVO_Str_Trim(name);
    TAVO_Str_Trim(rest);
    if (value != nullptr) *value = rest;
    return name;
}

int TAVO_Str_CaseCompare(const char* a, const char* b) {
    // Two nulls do not compare equal, because a null first argument gives -1 before b is looked
    // at.
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    for (;; ++a, ++b) {
        const int x = lower(*a);
        const int y = lower(*b);
        // Equal characters that are both the terminator end the loop with 0.
        if (x != y || x == 0) return x - y;
    }
}

int TAVO_Str_CaseCompareN(const char* a, const char* b, std::int32_t n) {
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    // For non-null texts an n of 0 or less compares nothing and gives 0.
    for (std::int32_t i = 0; i < n; ++i) {
        const int x = lower(a[i]);
        const int y = lower(b[i]);
        if (x != y || x == 0) return x - y;
    }
    return 0;
}

// Gives one piece more than there are delimiters, each trimmed: "a, ,b" split at ',' becomes "a",
// "" and "b", and an empty text gives one empty piece. count and pieces are written on success
// alone; release the result with TAVO_Str_FreeArray.
int TAVO_Str_Split(const char* text, std::int32_t* count, char*** pieces, char delimiter) {
    if (text == nullptr || count == nullptr || pieces == nullptr) return -1;
    std::int32_t n = 1;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p == delimiter) ++n;
    }
    auto** out = static_cast<char**>(std::calloc(static_cast<std::size_t>(n) + 1, sizeof(char*)));
    if (out == nullptr) return -1;
    const char* start = text;
    for (std::int32_t i = 0; i < n; ++i) {
        const char* end = start;
        while (*end != '\0' && *end != delimiter) ++end;
        const auto len = static_cast<std::size_t>(end - start);
        out[i] = static_cast<char*>(std::malloc(len + 1));
        if (out[i] == nullptr) {
            // i is the number of pieces already built, so exactly those are freed along with the
            // list.
            TAVO_Str_FreeArray(i, out);
            return -1;
        }
        std::memcpy(out[i], start, len);
        out[i][len] = '\0';
        TAVO_Str_Trim(out[i]);
        // Steps over the delimiter but stays on the terminator, so a trailing delimiter yields an
        // empty last piece.
        start = *end == '\0' ? end : end + 1;
    }
    *count = n;
    *pieces = out;
    return 0;
}

void TAVO_Str_FreeArray(std::int32_t count, char** pieces) {
    if (pieces == nullptr) return;
    for (std::int32_t i = 0; i < count; ++i) std::free(pieces[i]);
    std::free(pieces);
}

std::int32_t TAVO_Str_FindInArray(const char* text, char* const* texts, std::int32_t count) {
    if (text == nullptr || texts == nullptr) return -1;
    for (std::int32_t i = 0; i < count; ++i) {
        // Letter case is ignored, null entries are skipped and the first match wins.
        if (texts[i] != nullptr && TAVO_Str_CaseCompare(text, texts[i]) == 0) return i;
    }
    return -1;
}

// out is written after the copy has succeeded, so a failure leaves it as it was. The caller owns
// the new bytes.
int TAVO_Str_CopyBytes(const void* bytes, std::int32_t length, TAVO_BYTES* out) {
    if (bytes == nullptr || length <= 0 || out == nullptr) return -1;
    auto* copy = static_cast<unsigned char*>(std::malloc(static_cast<std::size_t>(length)));
    if (copy == nullptr) return -1;
    std::memcpy(copy, bytes, static_cast<std::size_t>(length));
    out->data = copy;
    out->length = length;
    return 0;
}

int TAVO_Str_RemoveChar(char* text, char c) {
    if (text == nullptr) return -1;
    char* w = text;
    for (const char* r = text; *r != '\0'; ++r) {
        // The write position cannot pass the read position, so the text can be compacted in place.
        if (*r != c) *w++ = *r;
    }
    *w = '\0';
    return 0;
}

int TAVO_Str_ReplaceChar(char* text, char from, char to) {
    if (text == nullptr) return -1;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == from) *p = to;
    }
    return 0;
}

// buffer needs count + 1 bytes, since the terminator may land at buffer[count]. A null or empty
// replacement does not delete matches: the text is then copied unchanged.
int TAVO_Str_Replace(const char* text, const char* find, const char* replacement, char* buffer, std::int32_t count) {
    if (text == nullptr || find == nullptr || buffer == nullptr || count < 0) return -1;
    const std::size_t find_len = std::strlen(find);
    const std::size_t rep_len = replacement == nullptr ? 0 : std::strlen(replacement);
    const bool replacing = rep_len > 0 && find_len > 0;
    const auto limit = static_cast<std::size_t>(count);
    std::size_t out = 0;
    const char* p = text;
    while (*p != '\0') {
        if (replacing && std::strncmp(p, find, find_len) == 0) {
            // A replacement is written whole or not at all. Turning "X" into "--" in "aXb" with
            // count 2 stops at 1 + 2 > 2, leaving "a" and returning -1; with count 4 it gives
            // "a--b".
            if (out + rep_len > limit) {
                buffer[out] = '\0';
                return -1;
            }
            std::memcpy(buffer + out, replacement, rep_len);
            out += rep_len;
            // Moves past the match in the source, so a replacement that contains the searched text
            // is not replaced again.
            p += find_len;
            continue;
        }
        if (out >= limit) break;   // copying stops after count bytes
        buffer[out++] = *p++;
    }
    buffer[out] = '\0';
    return 0;
}
