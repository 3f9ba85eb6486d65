// The field codec's measuring and writing steps as inline functions, shared by the codec's own
// entry points and by the record packer, which measures and writes whole records on the hot
// path of every message. Only the runtime/dsect sources include this header.
//
// A field is handled in two steps: measure() reads the value once (its length, or its number)
// into a FieldPlan and gives the field's wire length; write() writes the field from the plan.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_fld.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dsect_fld {

inline bool is_var(int t) { return t >= DF_VAR1 && t <= DF_VAR5; }
inline bool is_c(int t) { return t >= DF_C1 && t <= DF_C14; }
inline bool is_i(int t) { return t >= DF_I1 && t <= DF_I6; }

inline std::size_t text_len(const char* text) { return text != nullptr ? std::strlen(text) : 0; }

// atoi: leading white space, an optional sign, then digits; 0 for none. Saturates instead of
// overflowing.
inline int text_int(const char* s) {
    if (s == nullptr) return 0;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) ++s;
    bool neg = false;
    if (*s == '-' || *s == '+') neg = *s++ == '-';
    std::int64_t v = 0;
    while (*s >= '0' && *s <= '9') {
        v = v * 10 + (*s++ - '0');
        if (v > 0x80000000LL) v = 0x80000000LL;
    }
    if (neg) v = -v;
    if (v > 0x7fffffffLL) v = 0x7fffffffLL;
    return static_cast<int>(v);
}

inline unsigned magnitude(int value) {
    return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
}

// Number of characters of "%d" of value.
inline int dec_len(int value) {
    unsigned m = magnitude(value);
    int n = 1;
    while (m >= 10) {
        m /= 10;
        ++n;
    }
    return value < 0 ? n + 1 : n;
}

// "%d" of value at p (no NUL); returns the number of characters.
inline int dec_text(int value, char* p) {
    const int n = dec_len(value);
    unsigned m = magnitude(value);
    char* q = p + n;
    do {
        *--q = static_cast<char>('0' + m % 10);
        m /= 10;
    } while (m != 0);
    if (value < 0) *p = '-';
    return n;
}

// "00".."99": two digits at a time.
inline constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

inline constexpr unsigned kPow10[] = {1u, 10u, 100u, 1000u, 10000u, 100000u, 1000000u, 10000000u,
                                      100000000u, 1000000000u};

// The lowest W digits of m, zero-padded (W known when compiled: straight-line code).
template <int W>
[[gnu::always_inline]] inline void low_digits(unsigned m, char* field) {
    char* q = field + W;
    for (int left = W; left >= 2; left -= 2) {
        const unsigned two = m % 100;
        m /= 100;
        q -= 2;
        std::memcpy(q, &kDigitPairs[2 * two], 2);
    }
    if (W % 2 == 1) q[-1] = static_cast<char>('0' + m % 10);
}

// A decimal field of width characters: the value's lowest digits right-aligned, padded with '0',
// a '-' in the first position for a negative value when the padding reaches it (the system's
// fixed-width decimal form). No NUL.
inline void dec_field(int value, char* field, int width) {
    const unsigned rest = magnitude(value);
    switch (width) {
        case 1: low_digits<1>(rest, field); break;
        case 2: low_digits<2>(rest, field); break;
        case 3: low_digits<3>(rest, field); break;
        case 4: low_digits<4>(rest, field); break;
        case 5: low_digits<5>(rest, field); break;
        case 6: low_digits<6>(rest, field); break;
        default: {
            unsigned r = rest;
            int pos = width - 1;
            for (; r != 0 && pos >= 0; --pos, r /= 10) field[pos] = static_cast<char>('0' + r % 10);
            for (; pos >= 0; --pos) field[pos] = (pos == 0 && value < 0) ? '-' : '0';
            return;
        }
    }
    if (value < 0 && rest < kPow10[width - 1]) field[0] = '-';
}

// What measuring a field learnt of its value.
// Left uninitialised on purpose (records are packed from a stack array of these): measure()
// sets both members.
struct FieldPlan {
    std::size_t n;   // characters of the text written (VAR, C, B5 and list fields)
    int value;       // the number (I fields and DF_IVAR1)
};

// The field's wire length into *len, as DSECT_FLD_eval_len measures it, with its traces.
inline bool measure(int type, const char* text, FieldPlan* plan, int* len) {
    plan->n = 0;
    plan->value = 0;
    if (static_cast<unsigned>(type) > DF_DSECT_LIST) {
        OS_DIAG_trace("DSECT_FLD_eval_len: unknown type.");
        return false;
    }
    const DSECT_FLD_TYPE_ROW& row = DSECT_FLD_TYPES[type];
    if (is_var(type)) {
        std::size_t n = text_len(text);
        const std::size_t max = static_cast<std::size_t>(row.width);
        if (n > max) n = max;
        plan->n = n;
        *len = DSECT_FLD_TYPES[row.prefix_type].width + static_cast<int>(n);
        return true;
    }
    if (type == DF_IVAR1) {
        const int value = text_int(text);
        const int n = dec_len(value);
        if (n > 9) {
            OS_DIAG_trace("DSECT_FLD_eval_varint_len: the value %d does not fit a one-digit count.", value);
            return false;
        }
        plan->value = value;
        *len = n + 1;
        return true;
    }
    if (type == DF_DSECT_LIST) {
        plan->n = text_len(text);
        *len = static_cast<int>(plan->n);
        return true;
    }
    if (is_i(type)) {
        plan->value = text_int(text);
    } else {
        // C fields and DF_B5: the text cut to the width, blank-padded.
        std::size_t n = text_len(text);
        const std::size_t w = static_cast<std::size_t>(row.width);
        plan->n = n > w ? w : n;
    }
    *len = row.width;
    return true;
}

namespace detail {

template <int PW>
[[gnu::always_inline]] inline char* write_var(char* p, const char* text, std::size_t n) {
    low_digits<PW>(static_cast<unsigned>(n), p);   // n never exceeds the prefix's digits
    p += PW;
    if (n > 0) std::memcpy(p, text, n);
    return p + n;
}

template <int W>
[[gnu::always_inline]] inline char* write_i(char* p, int value) {
    const unsigned rest = magnitude(value);
    low_digits<W>(rest, p);
    if (value < 0 && rest < kPow10[W - 1]) p[0] = '-';
    return p + W;
}

}  // namespace detail

// Writes a measured field at p as DSECT_FLD_set writes it (with the NUL behind it); returns the
// position after the field.
[[gnu::always_inline]] inline char* write(char* p, int type, const char* text, const FieldPlan& plan) {
    switch (type) {
        case DF_VAR1: p = detail::write_var<1>(p, text, plan.n); break;
        case DF_VAR2: p = detail::write_var<2>(p, text, plan.n); break;
        case DF_VAR3: p = detail::write_var<3>(p, text, plan.n); break;
        case DF_VAR4: p = detail::write_var<4>(p, text, plan.n); break;
        case DF_VAR5: p = detail::write_var<5>(p, text, plan.n); break;
        case DF_IVAR1: {
            const int n = dec_text(plan.value, p + 1);
            p[0] = static_cast<char>('0' + n);
            p += 1 + n;
            break;
        }
        case DF_I1: p = detail::write_i<1>(p, plan.value); break;
        case DF_I2: p = detail::write_i<2>(p, plan.value); break;
        case DF_I3: p = detail::write_i<3>(p, plan.value); break;
        case DF_I4: p = detail::write_i<4>(p, plan.value); break;
        case DF_I5: p = detail::write_i<5>(p, plan.value); break;
        case DF_I6: p = detail::write_i<6>(p, plan.value); break;
        case DF_DSECT_LIST:
            if (plan.n > 0) std::memcpy(p, text, plan.n);
            p += plan.n;
            break;
        default: {
            // C fields and DF_B5: the text cut to the width, blank-padded.
            const int width = DSECT_FLD_TYPES[type].width;
            if (plan.n > 0) std::memcpy(p, text, plan.n);
            std::memset(p + plan.n, ' ', static_cast<std::size_t>(width) - plan.n);
            p += width;
            break;
        }
    }
    *p = '\0';
    return p;
}

namespace detail {

template <int PW, std::size_t MAX>
[[gnu::always_inline]] inline char* put_var(char* p, const char* text) {
    std::size_t n = text_len(text);
    if (n > MAX) n = MAX;
    return write_var<PW>(p, text, n);
}

template <int W>
[[gnu::always_inline]] inline char* put_c(char* p, const char* text) {
    std::size_t n = text_len(text);
    if (n > static_cast<std::size_t>(W)) n = W;
    if (n > 0) std::memcpy(p, text, n);
    std::memset(p + n, ' ', static_cast<std::size_t>(W) - n);
    return p + W;
}

}  // namespace detail

// Measures and writes a field in one step: the same bytes as measure() and write(), with the
// NUL behind the field. A field that cannot be measured gives nullptr with measure()'s traces,
// having written nothing beyond p's field.
[[gnu::always_inline]] inline char* put(char* p, int type, const char* text) {
    switch (type) {
        case DF_VAR1: p = detail::put_var<1, 9>(p, text); break;
        case DF_VAR2: p = detail::put_var<2, 99>(p, text); break;
        case DF_VAR3: p = detail::put_var<3, 999>(p, text); break;
        case DF_VAR4: p = detail::put_var<4, 9999>(p, text); break;
        case DF_VAR5: p = detail::put_var<5, 99999>(p, text); break;
        case DF_I1: p = detail::write_i<1>(p, text_int(text)); break;
        case DF_I2: p = detail::write_i<2>(p, text_int(text)); break;
        case DF_I3: p = detail::write_i<3>(p, text_int(text)); break;
        case DF_I4: p = detail::write_i<4>(p, text_int(text)); break;
        case DF_I5: p = detail::write_i<5>(p, text_int(text)); break;
        case DF_I6: p = detail::write_i<6>(p, text_int(text)); break;
        case DF_C1: p = detail::put_c<1>(p, text); break;
        case DF_C2: p = detail::put_c<2>(p, text); break;
        case DF_C3: p = detail::put_c<3>(p, text); break;
        case DF_C4: p = detail::put_c<4>(p, text); break;
        case DF_C5: p = detail::put_c<5>(p, text); break;
        case DF_C6: p = detail::put_c<6>(p, text); break;
        case DF_C10: p = detail::put_c<10>(p, text); break;
        case DF_C12: p = detail::put_c<12>(p, text); break;
        case DF_C14: p = detail::put_c<14>(p, text); break;
        case DF_B5: p = detail::put_c<5>(p, text); break;
        default: {
            // DF_IVAR1, DF_DSECT_LIST and codes outside the table.
            FieldPlan plan;
            int len = 0;
            if (!measure(type, text, &plan, &len)) return nullptr;
            return write(p, type, text, plan);
        }
    }
    *p = '\0';
    return p;
}

// ---------------------------------------------------------------- short values
// Most values are a few characters. A value of at most kShortMax bytes, held where 16 bytes can
// be read from its start (a std::string: see kStringReads16), is written from one 16-byte load:
// its length is the position of its first NUL (the value may hold NULs written through its
// pointer; the text ends at the first), and its bytes are stored 16 at a time. Such a field may
// store up to kShortReach bytes from its start; the bytes past the field are garbage that the
// next field or record overwrites.
inline constexpr std::size_t kShortMax = 15;
inline constexpr std::size_t kShortReach = 24;

// A std::string's buffer holds capacity() + 1 bytes, and no string holds less room than an
// empty one. The standard library of this build keeps up to 15 characters in a 16-byte buffer
// inside the string, so 16 bytes can be read at the start of every string's text; with any
// other library the short path is left out.
#if defined(__GLIBCXX__) && _GLIBCXX_USE_CXX11_ABI
inline constexpr bool kStringReads16 = true;
#if defined(__cpp_lib_constexpr_string) && !defined(__clang__)
static_assert(std::string().capacity() >= kShortMax, "an empty string holds 15 characters");
#endif
#else
inline constexpr bool kStringReads16 = false;
#endif

namespace detail {

// The length prefixes of 0..15 characters for prefix widths 1..5, as 8 bytes of which the first
// width are the digits.
struct ShortPrefixes {
    char text[5][16][8];
    constexpr ShortPrefixes() : text() {
        for (int w = 1; w <= 5; ++w) {
            for (int n = 0; n < 16; ++n) {
                char* t = text[w - 1][n];
                for (int i = 0; i < 8; ++i) t[i] = '0';
                if (w == 1) {
                    t[0] = static_cast<char>('0' + n % 10);
                } else {
                    t[w - 2] = static_cast<char>('0' + n / 10);
                    t[w - 1] = static_cast<char>('0' + n % 10);
                }
            }
        }
    }
};
inline constexpr ShortPrefixes kShortPrefixes{};

}  // namespace detail

#if defined(__SSE2__)
inline constexpr bool kShortPath = kStringReads16;

namespace detail {

[[gnu::always_inline]] inline unsigned short_len(__m128i x) {
    const unsigned nuls = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_setzero_si128())));
    return static_cast<unsigned>(__builtin_ctz(nuls | 0x10000u));
}

// VAR field: PW digits of length, then the text (at most MAX characters).
template <int PW, unsigned MAX>
[[gnu::always_inline]] inline char* short_var(char* p, __m128i x) {
    unsigned n = short_len(x);
    if (n > MAX) n = MAX;
    std::memcpy(p, kShortPrefixes.text[PW - 1][n], 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + PW), x);
    return p + PW + n;
}

// I field: a text of at most W plain digits is its number's field (the digits, zero-padded).
// Any other text (blanks, a sign, more digits, other characters) gives nullptr: the general
// writer takes it.
template <int W>
[[gnu::always_inline]] inline char* short_int(char* p, __m128i x) {
    const unsigned n = short_len(x);
    const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
    const unsigned digits =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
    const unsigned want = (1u << n) - 1u;
    if (n > static_cast<unsigned>(W) || (digits & want) != want) return nullptr;
    std::memcpy(p, "00000000", 8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + W - n), x);
    return p + W;
}

// C fields and DF_B5: the text cut to the width W, blank-padded.
template <int W>
[[gnu::always_inline]] inline char* short_char(char* p, __m128i x) {
    const unsigned n = short_len(x);
    const __m128i keep = _mm_cmpgt_epi8(_mm_set1_epi8(static_cast<char>(n < W ? n : W)),
                                        _mm_setr_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(p),
                     _mm_or_si128(_mm_and_si128(keep, x), _mm_andnot_si128(keep, _mm_set1_epi8(' '))));
    return p + W;
}

}  // namespace detail

// The field of a short value (see above) as put() writes it, with the NUL behind it; nullptr with
// put()'s traces for a field that cannot be measured. text is the value's start: 16 bytes are
// readable there and a NUL lies within the first kShortMax + 1.
[[gnu::always_inline]] inline char* put_short(char* p, int type, const char* text) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text));
    char* q;
    switch (type) {
        case DF_VAR1: q = detail::short_var<1, 9>(p, x); break;
        case DF_VAR2: q = detail::short_var<2, 15>(p, x); break;
        case DF_VAR3: q = detail::short_var<3, 15>(p, x); break;
        case DF_VAR4: q = detail::short_var<4, 15>(p, x); break;
        case DF_VAR5: q = detail::short_var<5, 15>(p, x); break;
        case DF_I1: q = detail::short_int<1>(p, x); break;
        case DF_I2: q = detail::short_int<2>(p, x); break;
        case DF_I3: q = detail::short_int<3>(p, x); break;
        case DF_I4: q = detail::short_int<4>(p, x); break;
        case DF_I5: q = detail::short_int<5>(p, x); break;
        case DF_I6: q = detail::short_int<6>(p, x); break;
        case DF_C1: q = detail::short_char<1>(p, x); break;
        case DF_C2: q = detail::short_char<2>(p, x); break;
        case DF_C3: q = detail::short_char<3>(p, x); break;
        case DF_C4: q = detail::short_char<4>(p, x); break;
        case DF_C5: q = detail::short_char<5>(p, x); break;
        case DF_C6: q = detail::short_char<6>(p, x); break;
        case DF_C10: q = detail::short_char<10>(p, x); break;
        case DF_C12: q = detail::short_char<12>(p, x); break;
        case DF_C14: q = detail::short_char<14>(p, x); break;
        case DF_B5: q = detail::short_char<5>(p, x); break;
        default: q = nullptr; break;   // DF_IVAR1, DF_DSECT_LIST and codes outside the table
    }
    if (q == nullptr) [[unlikely]] return put(p, type, text);
    *q = '\0';
    return q;
}
#else
inline constexpr bool kShortPath = false;

[[gnu::always_inline]] inline char* put_short(char* p, int type, const char* text) { return put(p, type, text); }
#endif

// No field is longer than its text's bytes plus this (the widest fixed field is 14 characters,
// a DF_IVAR1 11, a VAR prefix 5).
inline constexpr std::size_t kFieldOverhead = 16;

}  // namespace dsect_fld
