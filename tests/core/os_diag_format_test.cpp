/*
 * Compares OS_DIAG_format with vsnprintf of the C library. Each check passes one format and its
 * arguments to both through small variadic wrappers and expects the same result at several buffer
 * sizes. The formats run from simple conversions, over null pointers and edge values, to flags,
 * floating point and positional arguments, so the two must agree whichever way the text is
 * produced.
 */
#include "runtime/core/os_diag_format.h"

#include <gtest/gtest.h>

#include <sys/types.h>

#include <climits>
#include <cstdint>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

namespace {

// Has the same signature as traced below. Each wrapper starts its own va_list, as one that a
// formatter has read from cannot be used again for the second call.
int library(char* out, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n;
}

int traced(char* out, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = OS_DIAG_format(out, size, format, args);
    va_end(args);
    return n;
}

// The text, the returned length and the cut at every buffer size must be the C library's.
template <typename... Args>
void expect_as_library(const char* format, Args... args) {
    // Size 0 allows no write at all, and 1 leaves room for the terminator alone. At 13, a text of
    // 12 characters just fits, while one of 13 loses its last and still returns 13.
    for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{4}, std::size_t{13}, std::size_t{600}}) {
        char want[600];
        char got[600];
        std::memset(want, '#', sizeof want);
        std::memset(got, '#', sizeof got);
        const int want_n = library(want, size, format, args...);
        const int got_n = traced(got, size, format, args...);
        EXPECT_EQ(got_n, want_n) << '"' << format << "\" size " << size;
        // The whole arrays are compared, so a stray write behind the terminator or beyond size
        // shows against the # filling.
        EXPECT_EQ(std::string(got, sizeof got), std::string(want, sizeof want)) << '"' << format << "\" size " << size;
    }
}

TEST(OsDiagFormat, TextsAreThoseOfTheCLibrary) {
    const std::string long_text(700, 'x');
    // Plain conversions, which are formatted without the library.
    expect_as_library("no conversion at all");
    expect_as_library("");
    expect_as_library("100%% sure, %s%%", "quite");
    expect_as_library("Parm %d:'%s'", 3, "-AUTOEDIT");
    expect_as_library("%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    expect_as_library("%u %lu %zu", 0u, ULONG_MAX, static_cast<std::size_t>(12345));
    expect_as_library("%ld %zd", LONG_MIN, static_cast<ssize_t>(-42));
    expect_as_library("sem_id = %lld, wait=%d|%llu|%lli", LLONG_MIN, 5, ULLONG_MAX, 0LL);
    expect_as_library("[%c%c]", 'a', 'Z');
    expect_as_library("\t%-*s = %.500s", 8, "NAME", "value");
    // A negative width from an argument means left-aligned with its absolute value, so -6 sets cd
    // into six columns.
    expect_as_library("[%*s|%-*s]", 6, "ab", -6, "cd");
    expect_as_library("[%10s|%-10s|%3s]", "right", "left", "longer than three");
    // A negative precision from an argument counts as none given, so -1 prints the word in full.
    expect_as_library("[%.3s|%.0s|%.*s|%.*s]", "abcdef", "gone", 2, "xyz", -1, "whole");
    // The C standard leaves a null pointer for %s undefined, so the reference is what the library
    // at hand prints.
    expect_as_library("[%s|%.3s|%.6s|%8s]", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
                      static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
    // Longer than even the largest buffer: the return value is 709, the length of the uncut text.
    expect_as_library("%s and more", long_text.c_str());
    expect_as_library("%.500s!", long_text.c_str());
    // Pieces of every length around the word copies, and texts that just fit or just miss.
    expect_as_library("%s|%s|%s|%s|%s|%s|%s", "abc", "abcd", "abcdefg", "abcdefgh", "abcdefghi",
                      "abcdefghijklmnop", "abcdefghijklmnopq");
    expect_as_library("1234567%s12345678%s123456789%s1234567890123456%s12345678901234567", "", "", "", "");
    expect_as_library("abcdefghijkl");
    expect_as_library("abcdefghijklm");
    expect_as_library("Parm %d:'%s'", -1, "-AU");
    expect_as_library("%-*s=%.*s", -3, "ab", 2, static_cast<const char*>(nullptr));
    // Integers at the edges of their digit pairs, in hexadecimal, and a plain conversion read
    // before one that only the library formats.
    expect_as_library("%d|%d|%d|%d|%d|%d|%i|%i", 9, 10, 99, 100, 999, 1000, -10, -100);
    expect_as_library("%u|%u|%lu|%llu|%zu", 99999u, UINT_MAX, 10000000000UL, 10000000000000000000ULL,
                      static_cast<std::size_t>(100));
    expect_as_library("%x|%x|%lx|%llx|%zx|%x", 0u, 0xdeadbeefu, ULONG_MAX, 0x10ULL, static_cast<std::size_t>(4096), 9u);
    expect_as_library("%ld|%li|%lld|%zd", LONG_MAX, -7L, LLONG_MAX, static_cast<ssize_t>(0));
    expect_as_library("%lu then %5d and %s", 42UL, 7, "text");
    expect_as_library("%x then %lc", 10u, static_cast<wint_t>('w'));
    // A zero byte lands in the middle of the text. The return value counts it, and what follows it
    // is checked only because whole arrays are compared.
    expect_as_library("[%c|%c]%s", '\0', 'x', "after");
    int here = 0;
    expect_as_library("ctx %p|%p|%p|%p.", static_cast<void*>(&here), static_cast<void*>(nullptr),
                      reinterpret_cast<void*>(std::uintptr_t{0x1}), reinterpret_cast<void*>(UINTPTR_MAX));
    // Everything else goes to the library: flags, widths of numbers, other conversions.
    expect_as_library("%05d|%+d|% d|%5d|%-5d|%x|%X|%o", 42, 42, 42, 42, 42, 255u, 255u, 8u);
    expect_as_library("%lld|%llu|%hd", LLONG_MIN, ULLONG_MAX, 7);
    expect_as_library("%.2f|%e|%g", 3.14159, 1e10, 0.5);
    expect_as_library("%p", static_cast<void*>(nullptr));
    expect_as_library("%2$s %1$s", "a", "b");
    expect_as_library("%-5c|%3c", 'q', 'r');
    expect_as_library("%s then %5.2f", "plain", 2.5);
}

}  // namespace
