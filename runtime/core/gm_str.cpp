// Small operations on NUL-terminated single-byte strings.
#include "runtime/core/gm_str.h"

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/core/os_diag.h"

namespace {

// Trims, splits, converts and escapes C strings, working in place, into a buffer of the caller, or
// into storage kept per thread. Two walkers carry much of the work: one finds the length without
// trailing spaces, the other finds the n-th delimited field. Token and substring results live in
// fixed thread buffers that the next call on the same thread overwrites. The percent-coding
// results are heap blocks held in one slot per direction, and a slot must be released by a call
// with a null source before it can be filled again. Most failures come back as a result code or a
// null pointer.
constexpr std::size_t kTokenBufferSize = 1000;
constexpr std::size_t kSubstrBufferSize = 300;
constexpr unsigned kSubstrMax = 290;
constexpr std::size_t kFieldBufferSize = 2048;
constexpr std::size_t kMathWordSize = 100;

thread_local char t_token[kTokenBufferSize];
// Larger than kSubstrMax, so a substring cut to that limit still has room for its closing NUL.
thread_local char t_substr[kSubstrBufferSize];

// The percent-encoding and -decoding results of a thread; a thread that ends while holding
// one frees it here.
struct UriBuffers {
    // Null means the slot is free. The two slots are independent, so a thread may hold one encoded
    // and one decoded result at a time.
    char* encoded = nullptr;
    char* decoded = nullptr;
    ~UriBuffers() {
        std::free(encoded);
        std::free(decoded);
    }
};
thread_local UriBuffers t_uri;

// Only the space counts as blank here; tabs and line ends are kept by everything built on this
// test.
bool is_blank_char(char c) { return c == ' '; }

std::size_t trimmed_len(const char* s) {
    std::size_t n = std::strlen(s);
    while (n > 0 && is_blank_char(s[n - 1])) --n;
    return n;
}

// strchr also finds the terminating NUL of the set, so without the first test a '\0' would count
// as a member.
bool in_set(char c, const char* set) { return c != '\0' && std::strchr(set, c) != nullptr; }

// Returns -1 for a character that is no hex digit, which lets the decoder use one sign test for
// both bad and absent digits.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Field n of line: 1 with its start and length; 2 when the walk reaches the end of the line.
int locate_field(const char* line, int n, char delim, const char** start, std::size_t* len) {
    const char* p = line;
    int passed = 0;
    for (int i = 1; i < n; ++i) {
        if (*p == '\0') break;
        while (*p != '\0' && *p != delim) ++p;
        while (*p != '\0' && *p == delim) ++p;
        ++passed;
    }
    // Covers an empty line, too few fields, and a line that ends in delimiters: "a," has no field
    // 2.
    if (*p == '\0') {
        OS_DIAG_TRACE(4, "field %d doesn't exist. there are only %d fields\n\tLine - '%s'", n,
                      passed, line);
        return GM_RC_FAIL;
    }
    const char* end = p;
    while (*end != '\0' && *end != delim) ++end;
    *start = p;
    *len = static_cast<std::size_t>(end - p);
    return GM_RC_OK;
}

}  // namespace

// --- Tests and trimming ---------------------------------------------------------------

bool GM_STR_is_blank(const char* s) {
    // An empty string counts as blank, a null pointer doesn't.
    if (s == nullptr) return false;
    for (; *s != '\0'; ++s)
        if (!is_blank_char(*s)) return false;
    return true;
}

bool GM_STR_has_blank(const char* s) { return s != nullptr && std::strchr(s, ' ') != nullptr; }

char* GM_STR_unpad(char* s) {
    if (s == nullptr) return s;
    // Writing at the trimmed length is harmless when there is nothing to trim, because that
    // position already holds the NUL.
    s[trimmed_len(s)] = '\0';
    return s;
}

int GM_STR_trimmed_length(const char* s) { return static_cast<int>(trimmed_len(s)); }

// Orders two strings as if neither had trailing spaces, with null taken as empty: "ab  " equals
// "ab", and "ab" sorts before "abc".
int GM_STR_compare_trimmed(const char* a, const char* b) {
    if (a == nullptr) a = "";
    if (b == nullptr) b = "";
    std::size_t la = trimmed_len(a);
    std::size_t lb = trimmed_len(b);
    // Compares just the common length; if that part is equal, the shorter string sorts first
    // below.
    int cmp = std::strncmp(a, b, la < lb ? la : lb);
    if (cmp != 0) return cmp;
    if (la < lb) return -1;
    if (la > lb) return 1;
    return 0;
}

// Uses isspace, so tabs and line ends go too, unlike the trimming at the end of a string, which
// takes spaces only.
int GM_STR_trim_leading_spaces(char* s) {
    if (s == nullptr) {
        OS_DIAG_TRACE(3, "<<< %s: cannot process null pointer", "GM_STR_trim_leading_spaces");
        return GM_RC_FAIL;
    }
    char* p = s;
    while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p))) ++p;
    // Source and target overlap, hence memmove; the extra byte carries the NUL along.
    if (p != s) std::memmove(s, p, std::strlen(p) + 1);
    return GM_RC_OK;
}

// stop is a set of characters, and the first one found stays in the string: "xxabc" with stop "ba"
// becomes "abc". Without a match the string is left as it is and GM_RC_END is returned.
int GM_STR_trim_leading_until_char(char* to_trim, const char* stop) {
    static const char kName[] = "GM_STR_trim_leading_until_char";
    if (to_trim == nullptr || stop == nullptr) {
        OS_DIAG_TRACE(3, "<<< %s exit: cannot process null pointer %s", kName,
                      to_trim == nullptr ? "to_trim" : "stop");
        return GM_RC_FAIL;
    }
    if (*stop == '\0') {
        OS_DIAG_TRACE(3, "<<< %s exit: will not process empty string", kName);
        return GM_RC_OK;
    }
    std::size_t at = std::strcspn(to_trim, stop);
    if (to_trim[at] == '\0') {
        OS_DIAG_TRACE(5, "<<<%s exit: no occurrences of %s found in %s", kName, stop, to_trim);
        return GM_RC_END;
    }
    if (at > 0) std::memmove(to_trim, to_trim + at, std::strlen(to_trim + at) + 1);
    return GM_RC_OK;
}

// The mirror of the leading version: cuts behind the last character that is in stop and keeps that
// character, so "a/b/c" with "/" becomes "a/b/".
int GM_STR_trim_trailing_until_char(char* to_trim, const char* stop) {
    static const char kName[] = "GM_STR_trim_trailing_until_char";
    if (to_trim == nullptr || stop == nullptr) {
        OS_DIAG_TRACE(3, "<<< %s exit: cannot process null pointer %s", kName,
                      to_trim == nullptr ? "to_trim" : "stop");
        return GM_RC_FAIL;
    }
    OS_DIAG_TRACE(5, ">>> %s enter: original string %s", kName, to_trim);
    if (*stop == '\0') {
        OS_DIAG_TRACE(3, "<<< %s exit: will not process empty string", kName);
        return GM_RC_OK;
    }
    char* last = nullptr;
    // Runs through the whole string, since a later match replaces an earlier one.
    for (char* p = to_trim; *p != '\0'; ++p)
        if (in_set(*p, stop)) last = p;
    if (last == nullptr) {
        OS_DIAG_TRACE(5, "<<<%s exit: no occurrences of %s found in %s", kName, stop, to_trim);
        return GM_RC_END;
    }
    last[1] = '\0';
    OS_DIAG_TRACE(5, "<<< %s exit: trimmed string %s", kName, to_trim);
    return GM_RC_OK;
}

// Compacts in place, which works because the write position never passes the read position.
// Trailing spaces are dropped as well, and the returned length is the one after both steps: "axb
// " without 'x' gives "ab" and 2.
int GM_STR_remove_char(char* s, char c) {
    if (s == nullptr) return 0;
    char* out = s;
    for (const char* in = s; *in != '\0'; ++in)
        if (*in != c) *out++ = *in;
    *out = '\0';
    return static_cast<int>(std::strlen(GM_STR_unpad(s)));
}

// --- Case, tokens and fields ----------------------------------------------------------

void GM_STR_to_upper(char* s) {
    // The cast to unsigned char is required: toupper has undefined behavior for negative values
    // other than EOF, which bytes above 127 can be where char is signed.
    for (; *s != '\0'; ++s) *s = static_cast<char>(std::toupper(static_cast<unsigned char>(*s)));
}

void GM_STR_to_lower(char* s) {
    for (; *s != '\0'; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

std::string GM_STR_upper(std::string text) {
    for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

std::string GM_STR_trimmed(std::string_view text, const char* strip) {
    const std::size_t b = text.find_first_not_of(strip);
    // Text made up only of strip characters, or empty text, ends here; substr would throw on a
    // start of npos.
    if (b == std::string_view::npos) return std::string();
    return std::string(text.substr(b, text.find_last_not_of(strip) - b + 1));
}

// Delimiters are a set, and strtok_r skips leading and repeated ones, so no token is ever empty.
// An empty result therefore means there is no n-th token. Input beyond 999 bytes is ignored.
const char* GM_STR_get_token(const char* s, int n, const char* delims) {
    // Cleared before s is read, so an earlier result of this function passed back in as s reads as
    // empty.
    t_token[0] = '\0';
    if (s == nullptr || delims == nullptr) return t_token;
    // strtok_r writes NULs into its input, so it gets a private copy and the caller's string stays
    // intact.
    char work[kTokenBufferSize];
    std::size_t len = std::strlen(s);
    if (len > kTokenBufferSize - 1) len = kTokenBufferSize - 1;
    std::memcpy(work, s, len);
    work[len] = '\0';
    char* save = nullptr;
    char* token = strtok_r(work, delims, &save);
    for (int i = 1; i < n && token != nullptr; ++i) token = strtok_r(nullptr, delims, &save);
    if (token != nullptr) std::memcpy(t_token, token, std::strlen(token) + 1);
    return t_token;
}

// Copies the field whole or not at all: if it is missing, or doesn't fit together with its NUL,
// dest stays untouched. A three-character field needs a size of at least 4.
int GM_STR_get_field(const char* line, int n, char delim, char* dest, int size) {
    const char* start = nullptr;
    std::size_t len = 0;
    if (locate_field(line, n, delim, &start, &len) != GM_RC_OK) return GM_RC_FAIL;
    if (size <= 0 || len >= static_cast<std::size_t>(size)) return GM_RC_FAIL;
    std::memcpy(dest, start, len);
    dest[len] = '\0';
    return GM_RC_OK;
}

// start counts from 0 and end is exclusive, so "abcdef" with 2 and 4 gives "cd". An end past the
// string is pulled back to its length, and a start beyond the string or behind end gives "". s
// must not be null, and an earlier result of this function can't serve as s because the buffer is
// cleared first.
const char* GM_STR_substr(const char* s, unsigned start, unsigned end) {
    t_substr[0] = '\0';
    std::size_t len = std::strlen(s);
    if (end > len) end = static_cast<unsigned>(len);
    if (start > len || end < start) return t_substr;
    unsigned count = end - start;
    if (count > kSubstrMax) count = kSubstrMax;
    std::memcpy(t_substr, s + start, count);
    t_substr[count] = '\0';
    return t_substr;
}

// Cuts text to size - 1 bytes and always terminates it, except at size 0, where there is no byte
// to write. Null text gives an empty string.
void GM_STR_copy_cut(char* out, std::size_t size, const char* text) {
    if (size == 0) return;
    // strnlen stops at the limit, so text needs no NUL within its first size - 1 bytes.
    const std::size_t n = text != nullptr ? ::strnlen(text, size - 1) : 0;
    // memmove allows text to lie inside out, for instance when a buffer is shifted onto itself.
    if (n > 0) std::memmove(out, text, n);
    out[n] = '\0';
}

// Takes what follows the last dot, without the dot: "a.tar.gz" gives "gz". A path without a dot
// gives an empty dest, and an extension that is too long is cut to fit.
void GM_STR_get_extension(const char* path, char* dest, std::size_t size) {
    if (dest == nullptr || size == 0) return;
    dest[0] = '\0';
    if (path == nullptr) return;
    const char* dot = std::strrchr(path, '.');
    if (dot == nullptr) return;
    std::size_t len = std::strlen(dot + 1);
    if (len > size - 1) len = size - 1;
    std::memcpy(dest, dot + 1, len);
    dest[len] = '\0';
}

// Fails at end of file as well as on a read error. A line longer than size - 1 bytes is delivered
// in pieces over several calls, with nothing to mark the cut.
int GM_STR_fgets(std::FILE* stream, char* buffer, int size) {
    if (stream == nullptr || buffer == nullptr || size <= 0) return GM_RC_FAIL;
    if (std::fgets(buffer, size, stream) == nullptr) return GM_RC_FAIL;
    // strcspn yields the string's length when no newline was read, so this line then just rewrites
    // the NUL.
    buffer[std::strcspn(buffer, "\n")] = '\0';
    return GM_RC_OK;
}

// --- Numbers and arithmetic -----------------------------------------------------------

int GM_STR_is_number(const char* s) {
    bool ok = *s != '\0' && (std::isdigit(static_cast<unsigned char>(*s)) || *s == '+' || *s == '-');
    // ok is tested before *p, so for an empty string the byte behind its NUL is never read.
    for (const char* p = s + 1; ok && *p != '\0'; ++p)
        ok = std::isdigit(static_cast<unsigned char>(*p)) != 0;
    if (!ok) {
        OS_DIAG_TRACE(4, "%s is not valid number", s);
        return GM_RC_FAIL;
    }
    return GM_RC_OK;
}

// Rejects only values below 0, so "0" passes.
int GM_STR_is_positive_number(const char* s) {
    if (s == nullptr || GM_STR_is_number(s) != GM_RC_OK || std::atol(s) < 0) {
        OS_DIAG_TRACE(4, "%s is not a positive number", s == nullptr ? "(null)" : s);
        return GM_RC_FAIL;
    }
    return GM_RC_OK;
}

// Evaluates "a op b" and writes the answer over the expression in the same buffer. The three words
// must be separated by white space: "6 / 2" becomes "3" and "7 / 2" becomes "3.500000". On failure
// the buffer holds the error text instead.
int GM_STR_math(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return GM_RC_FAIL;
    OS_DIAG_TRACE(3, "GM_STR_math:'%s'", buffer);
    char a_text[kMathWordSize] = "";
    char op[kMathWordSize] = "";
    char b_text[kMathWordSize] = "";
    // The width 99 matches kMathWordSize less the NUL. Words that are absent stay empty: a missing
    // operand counts as 0, a missing operator ends in the default case.
    std::sscanf(buffer, "%99s %99s %99s", a_text, op, b_text);
    double a = std::atof(a_text);
    double b = std::atof(b_text);
    OS_DIAG_TRACE(3, "GM_STR_math:'%s' '%s' '%s', a=%f, b=%f", a_text, op, b_text, a, b);

    double result = 0;
    const char* error = "";
    // Only the first character of the operator word decides.
    switch (op[0]) {
        case '+': result = a + b; break;
        case '-': result = a - b; break;
        case '*':
            result = a * b;
            if (a > 9e18 || b > 9e18) error = "OVER FLOW";
            break;
        case '/':
            if (b == 0)
                error = "DIV BY ZERO";
            else
                result = a / b;
            break;
        default: error = "BAD OPERATOR"; break;
    }
    OS_DIAG_TRACE(3, "GM_STR_math: Result = %f , error:'%s'", result, error);

    char text[512];
    if (*error != '\0') {
        std::snprintf(text, sizeof text, "%s", error);
    } else if (result >= INT32_MIN && result <= INT32_MAX &&
               result == static_cast<double>(static_cast<std::int32_t>(result))) {
        std::snprintf(text, sizeof text, "%0ld", static_cast<long>(result));
    } else {
        int n = std::snprintf(text, sizeof text, "%f", result);
        if (n < 0 || static_cast<std::size_t>(n) >= sizeof text) error = "OVER FLOW";
    }
    // The answer can be longer than the expression, so it is measured against the caller's buffer
    // before anything is overwritten.
    if (*error == '\0' && std::strlen(text) >= size) error = "OVER FLOW";
    if (*error != '\0') {
        // An error text that doesn't fit is replaced by an empty string, so the result code is the
        // reliable sign of failure.
        if (std::strlen(error) < size)
            std::memcpy(buffer, error, std::strlen(error) + 1);
        else
            buffer[0] = '\0';
        OS_DIAG_TRACE(3, "GM_STR_math: Result = %s", buffer);
        return GM_RC_FAIL;
    }
    std::memcpy(buffer, text, std::strlen(text) + 1);
    OS_DIAG_TRACE(3, "GM_STR_math: Result = %s", buffer);
    return GM_RC_OK;
}

// --- Escaping and percent-encoding ----------------------------------------------------

int GM_STR_add_escape_char_to_src(const char* src, char* dest, std::size_t size,
                                  const char* special, char esc) {
    static const char kName[] = "GM_STR_add_escape_char_to_src";
    if (src == nullptr) {
        OS_DIAG_TRACE(2, "%s: source string is null.", kName);
        return GM_RC_FAIL;
    }
    if (special == nullptr) {
        OS_DIAG_TRACE(2, "%s: special characters string is null.", kName);
        return GM_RC_FAIL;
    }
    if (dest == nullptr || size == 0) {
        OS_DIAG_TRACE(2, "%s: destination of %d bytes is too small.", kName, 0);
        return GM_RC_FAIL;
    }
    OS_DIAG_TRACE(5, "%s: source: %s, special chars: %s, escape char: %c", kName, src, special,
                  esc);
    std::size_t out = 0;
    int found = 0;
    for (const char* p = src; *p != '\0'; ++p) {
        bool escape = in_set(*p, special);
        // Tests the pair as a whole and keeps one byte for the NUL, so dest never ends in a lone
        // escape character; "a\,b" needs a size of 5.
        if (out + (escape ? 2 : 1) >= size) {
            dest[0] = '\0';
            OS_DIAG_TRACE(2, "%s: destination of %d bytes is too small.", kName,
                          static_cast<int>(size));
            return GM_RC_FAIL;
        }
        if (escape) {
            dest[out++] = esc;
            ++found;
        }
        dest[out++] = *p;
    }
    dest[out] = '\0';
    if (found > 0)
        OS_DIAG_TRACE(5, "%s: Found %d special chars, modified source is: %s", kName, found, dest);
    else
        OS_DIAG_TRACE(5, "%s: No special chars were found exit with original source", kName);
    return GM_RC_OK;
}

char* GM_STR_escape_blanks(const char* src, char* dest, std::size_t size) {
    if (src == nullptr || dest == nullptr || size == 0) return nullptr;
    std::size_t len = trimmed_len(src);
    std::size_t out = 0;
    for (std::size_t i = 0; i < len; ++i) {
        bool blank = is_blank_char(src[i]);
        if (out + (blank ? 2 : 1) >= size) {
            dest[0] = '\0';
            return nullptr;
        }
        if (blank) dest[out++] = '\\';
        dest[out++] = src[i];
    }
    dest[out] = '\0';
    return dest;
}

char* GM_STR_double_backslashes(const char* src, char* dest, std::size_t size) {
    if (src == nullptr || dest == nullptr || size == 0) return nullptr;
    // dest must already hold a string, since output is appended to it; its length is kept so that
    // a failure can restore it.
    std::size_t entry = strnlen(dest, size);
    if (entry == size) return nullptr;   // not a string within its size
    std::size_t out = entry;
    bool appended = false;
    // Each round searches for the next field from the start of src. A run of backslashes separates
    // once, and every field gets a doubled one behind it, the last included: "C:\dir" is appended
    // as "C:\\dir\\" here.
    for (int n = 1;; ++n) {
        const char* start = nullptr;
        std::size_t len = 0;
        if (locate_field(src, n, '\\', &start, &len) != GM_RC_OK) break;
        if (len >= kFieldBufferSize || out + len + 2 >= size) {
            // Cuts off the fields appended so far, so the caller gets back the string dest held on
            // entry.
            dest[entry] = '\0';
            return nullptr;
        }
        std::memcpy(dest + out, start, len);
        out += len;
        dest[out++] = '\\';
        dest[out++] = '\\';
        dest[out] = '\0';
        appended = true;
    }
    if (!appended) {
        std::size_t len = std::strlen(src);
        if (len >= size) return nullptr;
        std::memcpy(dest, src, len + 1);
    }
    return dest;
}

// Encodes len bytes, so src may contain NULs and needs no terminator. Letters and digits stay,
// other bytes become %XX: "a b" gives "a%20b" with *size 5. The block belongs to the thread's
// slot: callers must not free it, but call again with a null src to release it.
char* GM_STR_encode_URI_string(const char* src, int len, int* size) {
    static const char kKeep[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    if (size != nullptr) *size = 0;
    if (src == nullptr) {
        if (t_uri.encoded != nullptr) {
            OS_DIAG_TRACE(6, "free in GM_STR_encode_URI_string: %p",
                          static_cast<void*>(t_uri.encoded));
            std::free(t_uri.encoded);
            // The null pointer marks the slot as free; without it the next encoding would be
            // refused and the thread's end would free the block twice.
            t_uri.encoded = nullptr;
        }
        return nullptr;
    }
    // Refuses instead of replacing, so a pointer handed out earlier stays valid until its release.
    if (t_uri.encoded != nullptr) {
        OS_DIAG_TRACE(2, "GM_STR_encode_URI_string: URIstr is already allocated. Cannot reallocate");
        return nullptr;
    }
    if (len < 0) return nullptr;
    // Six bytes per source byte, and one for the closing NUL.
    std::size_t allocated = static_cast<std::size_t>(len) * 6 + 1;
    auto* buf = static_cast<char*>(std::calloc(allocated, 1));
    OS_DIAG_TRACE(6, "malloc in GM_STR_encode_URI_string size %d: %p", static_cast<int>(allocated),
                  static_cast<void*>(buf));
    if (buf == nullptr) {
        OS_DIAG_TRACE(2, "GM_STR_encode_URI_string: Failed to malloc %d bytes",
                      static_cast<int>(allocated));
        return nullptr;
    }
    static const char kHex[] = "0123456789ABCDEF";
    std::size_t out = 0;
    for (int i = 0; i < len; ++i) {
        if (out + 3 >= allocated) {
            OS_DIAG_TRACE(2, "GM_STR_encode_URI_string: allocated size %d bytes not large enough",
                          static_cast<int>(allocated));
            OS_DIAG_TRACE(6, "free in GM_STR_encode_URI_string: %p", static_cast<void*>(buf));
            std::free(buf);
            return nullptr;
        }
        char c = src[i];
        // A NUL byte is copied raw, so the result can hold NULs inside and *size, not strlen,
        // gives its length.
        if (c == '\0' || std::strchr(kKeep, c) != nullptr) {
            buf[out++] = c;
        } else {
            // The shift needs an unsigned value; a negative char would give a negative index into
            // kHex.
            auto byte = static_cast<unsigned char>(c);
            buf[out++] = '%';
            buf[out++] = kHex[byte >> 4];
            buf[out++] = kHex[byte & 0x0F];
        }
    }
    buf[out] = '\0';
    // Stored only once encoding is complete, so a failed call leaves the slot free for another
    // try.
    t_uri.encoded = buf;
    if (size != nullptr) *size = static_cast<int>(out);
    return buf;
}

// Reverses percent-encoding and also turns '+' into a space: "%41+b" gives "A b" with *size 3.
// Ownership and release work as in the encoder, through a slot of its own.
char* GM_STR_decode_URI_string(const char* src, int len, int* size) {
    if (size != nullptr) *size = 0;
    if (src == nullptr) {
        if (t_uri.decoded != nullptr) {
            OS_DIAG_TRACE(6, "free in GM_STR_decode_URI_string: %p",
                          static_cast<void*>(t_uri.decoded));
            std::free(t_uri.decoded);
            t_uri.decoded = nullptr;
        }
        return nullptr;
    }
    if (t_uri.decoded != nullptr) {
        OS_DIAG_TRACE(2, "GM_STR_decode_URI_string: str is already allocated. Cannot reallocate");
        return nullptr;
    }
    if (len < 0) return nullptr;
    // Decoding never lengthens the text, so the source length plus a NUL is enough.
    std::size_t allocated = static_cast<std::size_t>(len) + 1;
    auto* buf = static_cast<char*>(std::malloc(allocated));
    OS_DIAG_TRACE(6, "malloc in GM_STR_decode_URI_string size %d: %p", static_cast<int>(allocated),
                  static_cast<void*>(buf));
    if (buf == nullptr) {
        OS_DIAG_TRACE(2, "GM_STR_decode_URI_string: Failed to malloc %d bytes",
                      static_cast<int>(allocated));
        return nullptr;
    }
    std::size_t out = 0;
    for (int i = 0; i < len; ++i) {
        char c = src[i];
        if (c == '+') {
            buf[out++] = ' ';
        } else if (c == '%') {
            // Both digits are checked against len, not against a NUL, so a '%' near the end never
            // reads past the source.
            int hi = i + 1 < len ? hex_value(src[i + 1]) : -1;
            int lo = i + 2 < len ? hex_value(src[i + 2]) : -1;
            // One bad sequence fails the whole call; no partial result is kept.
            if (hi < 0 || lo < 0) {
                OS_DIAG_TRACE(2,
                              "GM_STR_decode_URI_string: Must be at least 2 HEX digits following "
                              "the'%%' sign at pos %d",
                              i);
                OS_DIAG_TRACE(6, "free in GM_STR_decode_URI_string: %p", static_cast<void*>(buf));
                std::free(buf);
                return nullptr;
            }
            // For "%41" this is 4 * 16 + 1 = 65, the letter A. "%00" yields a NUL inside the
            // result, which is why *size matters.
            buf[out++] = static_cast<char>(hi * 16 + lo);
            // Skips the two digits; the loop's own step passes the '%'.
            i += 2;
        } else {
            buf[out++] = c;
        }
    }
    buf[out] = '\0';
    t_uri.decoded = buf;
    if (size != nullptr) *size = static_cast<int>(out);
    return buf;
}
