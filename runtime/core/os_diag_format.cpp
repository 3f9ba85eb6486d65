#include "runtime/core/os_diag_format.h"

#include <climits>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <sys/types.h>

namespace {

enum class Length { none, l, ll, z };

// One conversion of the plain kind: %%, %c, %d, %i, %u (with l, ll or z), and %s with a '-' flag, a
// width and a precision (digits or '*').
struct Spec {
    bool left = false;
    bool star_width = false;
    int width = -1;
    bool star_precision = false;
    int precision = -1;
    Length length = Length::none;
    char conversion = 0;
};

// Reads the conversion after a '%'; false for anything this formatter leaves to the C library.
bool parse(const char*& p, Spec& spec) {
    while (*p == '-') {
        spec.left = true;
        ++p;
    }
    if (*p == '*') {
        spec.star_width = true;
        ++p;
    } else if (*p >= '1' && *p <= '9') {
        long width = 0;
        while (*p >= '0' && *p <= '9') {
            width = width * 10 + (*p++ - '0');
            if (width > 100000) return false;
        }
        spec.width = static_cast<int>(width);
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            spec.star_precision = true;
            ++p;
        } else {
            long precision = 0;
            while (*p >= '0' && *p <= '9') {
                precision = precision * 10 + (*p++ - '0');
                if (precision > 100000) return false;
            }
            spec.precision = static_cast<int>(precision);
        }
    }
    if (*p == 'l') {
        spec.length = Length::l;
        ++p;
        if (*p == 'l') {
            spec.length = Length::ll;
            ++p;
        }
    } else if (*p == 'z') {
        spec.length = Length::z;
        ++p;
    }
    spec.conversion = *p;
    if (spec.conversion == '\0') return false;
    ++p;
    const bool shaped = spec.left || spec.star_width || spec.width >= 0 || spec.star_precision || spec.precision >= 0;
    switch (spec.conversion) {
    case 's': return spec.length == Length::none;
    case 'c': return spec.length == Length::none && !shaped;
    case 'd':
    case 'i':
    case 'u': return !shaped;
    default: return false;
    }
}

// Writes what fits and counts everything.
struct Sink {
    char* out;
    std::size_t room;   // characters that fit before the terminator
    std::size_t length = 0;

    void put(const char* s, std::size_t n) {
        if (length < room) {
            const std::size_t k = n < room - length ? n : room - length;
            if (k <= 8) {   // most pieces of a trace line are short: no call for them
                for (std::size_t i = 0; i < k; ++i) out[length + i] = s[i];
            } else {
                std::memcpy(out + length, s, k);
            }
        }
        length += n;
    }
    void pad(std::size_t n) {
        if (length < room) {
            const std::size_t k = n < room - length ? n : room - length;
            std::memset(out + length, ' ', k);
        }
        length += n;
    }
};

void put_number(Sink& sink, unsigned long long magnitude, bool negative) {
    char digits[24];
    char* end = digits + sizeof digits;
    const char* p = OS_DIAG_decimal(end, magnitude, negative);
    sink.put(p, static_cast<std::size_t>(end - p));
}

// Copies n characters, sizeof(Word) <= n <= 2 * sizeof(Word), as two overlapping words: both
// are read before either is written.
template <typename Word>
inline void put_two_words(char* o, const char* s, std::size_t n) {
    Word head;
    Word tail;
    std::memcpy(&head, s, sizeof head);
    std::memcpy(&tail, s + n - sizeof tail, sizeof tail);
    std::memcpy(o, &head, sizeof head);
    std::memcpy(o + n - sizeof tail, &tail, sizeof tail);
}

// Copies n characters. The short pieces most trace lines are made of are copied as two
// overlapping words (or bytes) instead of with a call.
inline char* put_piece(char* o, const char* s, std::size_t n) {
    if (n > 16) {
        std::memcpy(o, s, n);
    } else if (n >= 8) {
        put_two_words<std::uint64_t>(o, s, n);
    } else if (n >= 4) {
        put_two_words<std::uint32_t>(o, s, n);
    } else if (n > 0) {   // 1 to 3: the first, middle and last characters cover them all
        o[0] = s[0];
        o[n / 2] = s[n / 2];
        o[n - 1] = s[n - 1];
    }
    return o + n;
}

// The two-digit groups "00" to "99": a number costs one division for every two digits.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// The decimal digits of magnitude, with a '-' before them when negative, ending just before end.
template <typename Unsigned>
char* put_decimal(char* end, Unsigned magnitude, bool negative) {
    char* p = end;
    while (magnitude >= 100) {
        const unsigned pair = static_cast<unsigned>(magnitude % 100) * 2;
        magnitude /= 100;
        p -= 2;
        std::memcpy(p, kDigitPairs + pair, 2);
    }
    if (magnitude >= 10) {
        p -= 2;
        std::memcpy(p, kDigitPairs + static_cast<unsigned>(magnitude) * 2, 2);
    } else {
        *--p = static_cast<char>('0' + static_cast<unsigned>(magnitude));
    }
    if (negative) *--p = '-';
    return p;
}

// The lower-case hexadecimal digits of value, ending just before end.
template <typename Unsigned>
char* put_hex(char* end, Unsigned value) {
    char* p = end;
    do {
        *--p = "0123456789abcdef"[value & 0xf];
        value >>= 4;
    } while (value != 0);
    return p;
}

// A string conversion "%s", "%-*s", "%*s", "%.<digits>s" or "%.*s" (p after the '%'): the string
// with its padding, when it fits before end; null when it does not or the conversion is another.
char* put_string(char* o, char* const end, const char*& p, va_list* args) {
    bool left = false;
    long width = 0;
    long precision = -1;
    if (*p == '-') {
        left = true;
        ++p;
    }
    if (*p == '*') {
        const int w = va_arg(*args, int);
        if (w < 0) left = true;
        width = w < 0 ? -static_cast<long>(w) : w;
        ++p;
    }
    if (*p == '.') {
        ++p;
        if (*p == '*') {
            const int v = va_arg(*args, int);
            precision = v < 0 ? -1 : v;
            ++p;
        } else {
            precision = 0;
            while (*p >= '0' && *p <= '9') {
                precision = precision * 10 + (*p++ - '0');
                if (precision > 100000) return nullptr;
            }
        }
    }
    if (*p != 's') return nullptr;
    ++p;
    const char* s = va_arg(*args, const char*);
    if (s == nullptr) s = precision < 0 || precision >= 6 ? "(null)" : "";
    const std::size_t n = precision < 0 ? std::strlen(s) : ::strnlen(s, static_cast<std::size_t>(precision));
    const std::size_t fill = static_cast<std::size_t>(width) > n ? static_cast<std::size_t>(width) - n : 0;
    if (n + fill > static_cast<std::size_t>(end - o)) return nullptr;
    if (!left) {
        std::memset(o, ' ', fill);
        o += fill;
    }
    o = put_piece(o, s, n);
    if (left) {
        std::memset(o, ' ', fill);
        o += fill;
    }
    return o;
}

// The text of a format made of plain %s, %c, %p and integer conversions (%d, %i, %u and %x, also
// with l, ll or z, without flags or width), %% and the string shapes of put_string, when all of it
// fits in room characters: its length, the text ended in out.
// -1 for anything else, and out holds a beginning of the text that the full pass writes again.
long format_fitting(char* out, std::size_t room, const char* format, va_list* args) {
    char* o = out;
    char* const end = out + room;
    const char* p = format;
    char digits[24];
    char* const digits_end = digits + sizeof digits;
    // The digits that begin at q, when they fit: where the text goes on, else null.
    auto put_fitting = [digits_end](char* at, char* const stop, const char* q) -> char* {
        const std::size_t k = static_cast<std::size_t>(digits_end - q);
        if (k > static_cast<std::size_t>(stop - at)) return nullptr;
        return put_piece(at, q, k);
    };
    for (;;) {
        const char* percent = ::strchrnul(p, '%');
        const std::size_t n = static_cast<std::size_t>(percent - p);
        if (n > static_cast<std::size_t>(end - o)) return -1;
        o = put_piece(o, p, n);
        if (*percent == '\0') break;
        p = percent + 1;
        if (*p == 's') {
            const char* s = va_arg(*args, const char*);
            if (s == nullptr) s = "(null)";
            const std::size_t k = std::strlen(s);
            if (k > static_cast<std::size_t>(end - o)) return -1;
            o = put_piece(o, s, k);
            ++p;
        } else if (*p == 'd' || *p == 'i') {
            const int v = va_arg(*args, int);
            const unsigned magnitude = v < 0 ? 0u - static_cast<unsigned>(v) : static_cast<unsigned>(v);
            o = put_fitting(o, end, put_decimal(digits_end, magnitude, v < 0));
            if (o == nullptr) return -1;
            ++p;
        } else if (*p == 'u' || *p == 'x') {
            const unsigned v = va_arg(*args, unsigned);
            o = put_fitting(o, end, *p == 'u' ? put_decimal(digits_end, v, false) : put_hex(digits_end, v));
            if (o == nullptr) return -1;
            ++p;
        } else if (*p == 'l' || *p == 'z') {
            // %ld, %lu, %lx, %lld, %llu, %llx, %zd, %zu, %zx; nothing is read for another conversion.
            const char* q = p + 1;
            const bool long_long = *p == 'l' && *q == 'l';
            if (long_long) ++q;
            const bool is_signed = *q == 'd' || *q == 'i';
            if (!is_signed && *q != 'u' && *q != 'x') return -1;
            unsigned long long v;
            bool negative = false;
            if (is_signed) {
                const long long sv = long_long ? va_arg(*args, long long)
                                     : *p == 'l' ? va_arg(*args, long)
                                                 : va_arg(*args, ssize_t);
                negative = sv < 0;
                v = negative ? 0ULL - static_cast<unsigned long long>(sv) : static_cast<unsigned long long>(sv);
            } else {
                v = long_long ? va_arg(*args, unsigned long long)
                    : *p == 'l' ? va_arg(*args, unsigned long)
                                : va_arg(*args, std::size_t);
            }
            o = put_fitting(o, end, *q == 'x' ? put_hex(digits_end, v) : put_decimal(digits_end, v, negative));
            if (o == nullptr) return -1;
            p = q + 1;
        } else if (*p == 'p') {
            // As the C library writes a pointer: "0x" and its hexadecimal digits, "(nil)" for none.
            const void* v = va_arg(*args, const void*);
            if (v == nullptr) {
                if (5 > end - o) return -1;
                o = put_piece(o, "(nil)", 5);
            } else {
                char* q = put_hex(digits_end, reinterpret_cast<std::uintptr_t>(v));
                *--q = 'x';
                *--q = '0';
                o = put_fitting(o, end, q);
                if (o == nullptr) return -1;
            }
            ++p;
        } else if (*p == 'c') {
            if (o == end) return -1;
            *o++ = static_cast<char>(va_arg(*args, int));
            ++p;
        } else if (*p == '%') {
            if (o == end) return -1;
            *o++ = '%';
            ++p;
        } else {
            o = put_string(o, end, p, args);
            if (o == nullptr) return -1;
        }
    }
    *o = '\0';
    return o - out;
}

}  // namespace

char* OS_DIAG_decimal(char* end, unsigned long long magnitude, bool negative) {
    return put_decimal(end, magnitude, negative);
}

std::string_view OS_DIAG_decimal_text(char (&digits)[24], long long value) {
    char* const end = digits + sizeof digits;
    const unsigned long long magnitude =
        value < 0 ? 0ULL - static_cast<unsigned long long>(value) : static_cast<unsigned long long>(value);
    const char* const begin = put_decimal(end, magnitude, value < 0);
    return {begin, static_cast<std::size_t>(end - begin)};
}

int OS_DIAG_format(char* out, std::size_t size, const char* format, va_list args) {
    // Most lines fit whole and use only the commonest conversions: they take the short pass.
    if (size > 1) {
        va_list fitting;
        va_copy(fitting, args);
        const long n = format_fitting(out, size - 1, format, &fitting);
        va_end(fitting);
        if (n >= 0) return static_cast<int>(n);
    }
    // One pass: the arguments are kept from the start, so that a format found to need the C
    // library's formatter half-way is given to it whole.
    va_list start;
    va_copy(start, args);
    Sink sink{out, size > 0 ? size - 1 : 0};
    const char* p = format;
    while (*p != '\0') {
        const char* percent = ::strchrnul(p, '%');
        sink.put(p, static_cast<std::size_t>(percent - p));
        if (*percent == '\0') break;
        p = percent + 1;
        // The conversions most lines use, without flags, width or precision, go first.
        if (*p == 's') {
            const char* s = va_arg(args, const char*);
            if (s == nullptr) s = "(null)";
            sink.put(s, std::strlen(s));
            ++p;
            continue;
        }
        if (*p == 'd') {
            const long long v = va_arg(args, int);
            put_number(sink, v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v),
                       v < 0);
            ++p;
            continue;
        }
        if (*p == '%') {
            sink.put("%", 1);
            ++p;
            continue;
        }
        Spec spec;
        if (!parse(p, spec)) {
            const int n = std::vsnprintf(out, size, format, start);
            va_end(start);
            return n;
        }
        switch (spec.conversion) {
        case 's': {
            bool left = spec.left;
            int width = spec.width;
            if (spec.star_width) {
                width = va_arg(args, int);
                if (width < 0) {
                    left = true;
                    width = width == INT_MIN ? INT_MAX : -width;
                }
            }
            int precision = spec.precision;
            if (spec.star_precision) {
                precision = va_arg(args, int);
                if (precision < 0) precision = -1;
            }
            const char* s = va_arg(args, const char*);
            if (s == nullptr) s = precision < 0 || precision >= 6 ? "(null)" : "";
            const std::size_t n = precision < 0 ? std::strlen(s) : strnlen(s, static_cast<std::size_t>(precision));
            const std::size_t fill = width > 0 && static_cast<std::size_t>(width) > n ? static_cast<std::size_t>(width) - n : 0;
            if (!left) sink.pad(fill);
            sink.put(s, n);
            if (left) sink.pad(fill);
            break;
        }
        case 'c': {
            const char c = static_cast<char>(va_arg(args, int));
            sink.put(&c, 1);
            break;
        }
        case 'u': {
            unsigned long long v = spec.length == Length::l    ? va_arg(args, unsigned long)
                                   : spec.length == Length::ll ? va_arg(args, unsigned long long)
                                   : spec.length == Length::z  ? va_arg(args, std::size_t)
                                                               : va_arg(args, unsigned);
            put_number(sink, v, false);
            break;
        }
        default: {   // d, i
            long long v = spec.length == Length::l    ? va_arg(args, long)
                          : spec.length == Length::ll ? va_arg(args, long long)
                          : spec.length == Length::z  ? va_arg(args, ssize_t)
                                                      : va_arg(args, int);
            const unsigned long long magnitude =
                v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
            put_number(sink, magnitude, v < 0);
            break;
        }
        }
    }
    va_end(start);
    if (size > 0) out[sink.length < sink.room ? sink.length : sink.room] = '\0';
    if (sink.length > static_cast<std::size_t>(INT_MAX)) return -1;
    return static_cast<int>(sink.length);
}
