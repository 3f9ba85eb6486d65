/*
 * Writes, reads and measures the single fields of a packed text record, driven by one table that
 * gives each field type its width and, for variable fields, the type of its length prefix. Writers
 * and readers move the caller's position past the field, so a record is handled by calling them in
 * field order. Readers check against the end of the text before they copy; writers get no limit,
 * so the caller must provide the room, which the measuring functions compute beforehand. Success
 * is 1 and failure 2, and the measures follow the same cutting rules as the writers.
 */
#include "runtime/dsect/dsect_fld.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "runtime/core/gm_base36.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/dsect_fld_inline.h"

// Indexed by the type number, so the rows must keep the order of the enumeration. The first value
// is the exact width of a fixed field or the largest length of a variable one; the second is the
// type of the length prefix, or DF_NOMORETYPES without one. For {999, DF_I3} the characters 003abc
// are read as a length of 3 and the text abc.
const DSECT_FLD_TYPE_ROW DSECT_FLD_TYPES[DF_NOMORETYPES] = {
    {9, DF_I1},     {99, DF_I2},  {999, DF_I3}, {9999, DF_I4}, {99999, DF_I5},
    {9, DF_I1},     {1, DF_NOMORETYPES},  {2, DF_NOMORETYPES},  {3, DF_NOMORETYPES},
    {4, DF_NOMORETYPES},  {5, DF_NOMORETYPES},  {6, DF_NOMORETYPES},  {10, DF_NOMORETYPES},
    {12, DF_NOMORETYPES}, {14, DF_NOMORETYPES}, {1, DF_NOMORETYPES},  {2, DF_NOMORETYPES},
    {3, DF_NOMORETYPES},  {4, DF_NOMORETYPES},  {5, DF_NOMORETYPES},  {6, DF_NOMORETYPES},
    {5, DF_NOMORETYPES},  {9999, DF_NOMORETYPES},
};

namespace {

// Indexed by type number like the table above, with one more entry because print_type also accepts
// DF_NOMORETYPES.
constexpr const char* kTypeNames[] = {
    "DF_VAR1", "DF_VAR2", "DF_VAR3", "DF_VAR4", "DF_VAR5", "DF_IVAR1", "DF_C1",  "DF_C2",
    "DF_C3",   "DF_C4",   "DF_C5",   "DF_C6",   "DF_C10",  "DF_C12",   "DF_C14", "DF_I1",
    "DF_I2",   "DF_I3",   "DF_I4",   "DF_I5",   "DF_I6",   "DF_B5",    "DF_DSECT_LIST", "DF_NOMORETYPES"};

using dsect_fld::dec_field;
using dsect_fld::is_c;
using dsect_fld::is_i;
using dsect_fld::is_var;
using dsect_fld::text_int;
using dsect_fld::text_len;

// "%d" of a value into buf (at least 12 bytes, NUL-terminated); returns the number of characters.
int dec_text(int value, char* buf) {
    // The longest result is -2147483648 with 11 characters, hence the 12 bytes asked for with the
    // terminator.
    int n = dsect_fld::dec_text(value, buf);
    buf[n] = '\0';
    return n;
}

// atoi of n characters (n small).
int int_of(const char* p, int n) {
    char buf[16];
    // Leaves room for the terminator; the widths passed in this file stay well below this.
    if (n > 15) n = 15;
    std::memcpy(buf, p, static_cast<size_t>(n));
    buf[n] = '\0';
    return text_int(buf);
}

// Only compares and traces, without moving the position. A negative n would pass, so a length must
// be checked for its sign first.
bool fits(const char* pos, const char* end, long long n, const char* op) {
    if (end - pos >= n) return true;
    OS_DIAG_trace("%s: field of %lld characters runs past the end of the text (%lld left).", op, n,
                  static_cast<long long>(end - pos));
    return false;
}

// Reads the length of a prefixed field (VAR types and DF_IVAR1) or takes the width.
int field_length(const char** pos, const char* end, int type, int* len, const char* op) {
    // For a prefixed type the position moves past the prefix, even if the caller then finds that
    // the text itself does not fit.
    int prefix = DSECT_FLD_TYPES[type].prefix_type;
    if (prefix == DF_NOMORETYPES) {
        *len = DSECT_FLD_TYPES[type].width;
        return 1;
    }
    int rc = DSECT_FLD_get_int(len, pos, end, prefix);
    if (rc != 1) {
        OS_DIAG_trace("error from DSECT_FLD_get_int");
        return rc;
    }
    // A two-character prefix of -1 would be read as -1, pass the test in fits and then become a
    // huge size in the copy.
    if (*len < 0) {
        if (std::strcmp(op, "DSECT_FLD_get_char") == 0)
            OS_DIAG_trace("DSECT_FLD_get_char: field length can not be negative.");
        return 2;
    }
    return 1;
}

}  // namespace

// ---------------------------------------------------------------- writers

namespace {

// Text longer than the type allows is cut without an error, and the prefix gives the cut length:
// 120 characters as DF_VAR2 are written as 99 with the prefix 99.
void put_var(char** pos, const char* text, int type) {
    size_t n = text_len(text);
    size_t max = static_cast<size_t>(DSECT_FLD_TYPES[type].width);
    if (n > max) n = max;
    int pw = DSECT_FLD_TYPES[DSECT_FLD_TYPES[type].prefix_type].width;
    dec_field(static_cast<int>(n), *pos, pw);
    char* p = *pos + pw;
    if (n > 0) std::memcpy(p, text, n);
    p += n;
    *p = '\0';
    *pos = p;
}

void put_c(char** pos, const char* text, int width) {
    size_t n = text_len(text);
    if (n > static_cast<size_t>(width)) n = static_cast<size_t>(width);
    char* p = *pos;
    if (n > 0) std::memcpy(p, text, n);
    // Short text is filled up with blanks to the full width, since the reader has no length to go
    // by and takes all of it.
    std::memset(p + n, ' ', static_cast<size_t>(width) - n);
    p += width;
    *p = '\0';
    *pos = p;
}

// Writes one digit with the number of characters, then the number itself: 125 becomes 3125 and 0
// becomes 10. A minus sign counts as a character.
int put_ivar1(char** pos, int value, const char* op) {
    char digits[12];
    int n = dec_text(value, digits);
    // The count has one digit, so 1234567890 with its ten characters is refused before anything is
    // written.
    if (n > 9) {
        OS_DIAG_trace("%s: the value %d does not fit a one-digit count.", op, value);
        return 2;
    }
    char* p = *pos;
    p[0] = static_cast<char>('0' + n);
    std::memcpy(p + 1, digits, static_cast<size_t>(n));
    p += 1 + n;
    *p = '\0';
    *pos = p;
    return 1;
}

void put_ifield(char** pos, int value, int type) {
    int w = DSECT_FLD_TYPES[type].width;
    dec_field(value, *pos, w);
    *pos += w;
    **pos = '\0';
}

}  // namespace

// Takes every value as text and picks the writer by type; integer types are converted from the
// text first. The bounds test must come first, as the type is used as a table index below.
int DSECT_FLD_set(char** pos, const char* text, int type) {
    if (type < 0 || type > DF_DSECT_LIST) {
        OS_DIAG_trace("DSECT_FLD_set: unknown type.");
        return 2;
    }
    if (is_var(type)) {
        put_var(pos, text, type);
        return 1;
    }
    // A DF_B5 value is taken here as text already in its five-character form, unlike in
    // DSECT_FLD_set_int, which converts a number.
    if (is_c(type) || type == DF_B5) {
        put_c(pos, text, DSECT_FLD_TYPES[type].width);
        return 1;
    }
    if (type == DF_IVAR1) {
        int rc = put_ivar1(pos, text_int(text), "DSECT_FLD_set");
        if (rc != 1) OS_DIAG_trace("error from DSECT_FLD_set_int");
        return rc;
    }
    if (is_i(type)) {
        put_ifield(pos, text_int(text), type);
        return 1;
    }
    // DF_DSECT_LIST: the text as it is.
    size_t n = text_len(text);
    // A nested list carries no prefix and is not cut to the table's width, so the room needed is
    // the full length of the text.
    if (n > 0) std::memcpy(*pos, text, n);
    *pos += n;
    **pos = '\0';
    return 1;
}

int DSECT_FLD_set_char(char** pos, const char* text, int type) {
    if (is_var(type)) {
        put_var(pos, text, type);
        return 1;
    }
    if (is_c(type)) {
        put_c(pos, text, DSECT_FLD_TYPES[type].width);
        return 1;
    }
    OS_DIAG_trace("DSECT_FLD_set_char: unknown type.");
    return 2;
}

// The value is taken as signed, so one above 2147483647 is written as a negative number.
int DSECT_FLD_set_int(char** pos, unsigned value, int type) {
    int v = static_cast<int>(value);
    if (type == DF_IVAR1) return put_ivar1(pos, v, "DSECT_FLD_set_int");
    if (is_i(type)) {
        put_ifield(pos, v, type);
        return 1;
    }
    if (type == DF_B5) {
        // Converted to base 36 in five characters; the position and the terminator are then set
        // here.
        GM_36_int_to_str(v, *pos, 5, 0);
        *pos += 5;
        **pos = '\0';
        return 1;
    }
    OS_DIAG_trace("DSECT_FLD_set_int: unknown type.");
    return 2;
}

// ---------------------------------------------------------------- readers

int DSECT_FLD_get_int(int* out, const char** pos, const char* end, int type) {
    if (is_i(type) || type == DF_B5) {
        int w = DSECT_FLD_TYPES[type].width;
        if (!fits(*pos, end, w, "DSECT_FLD_get_int")) return 2;
        // Both branches take exactly w characters, but DF_B5 is converted from base 36 and the
        // others as decimal.
        if (type == DF_B5) {
            GM_36_str_to_int(*pos, w, out, 0);
        } else {
            *out = int_of(*pos, w);
        }
        *pos += w;
        return 1;
    }
    if (type == DF_IVAR1) {
        if (!fits(*pos, end, 1, "DSECT_FLD_get_int")) return 2;
        int n = int_of(*pos, 1);
        // The digit count comes from the text, so the room for the digits is checked before they
        // are read. In 3125 the count is 3, the value 125, and the position moves by 4.
        if (!fits(*pos + 1, end, n, "DSECT_FLD_get_int")) return 2;
        *out = int_of(*pos + 1, n);
        *pos += 1 + n;
        return 1;
    }
    OS_DIAG_trace("DSECT_FLD_get_int: unknown type.");
    return 2;
}

// DF_DSECT_LIST is refused because such a field has no length of its own to read.
int DSECT_FLD_get_char(char* dst, const char** pos, const char* end, int type, int dstsize) {
    if (type < 0 || type >= DF_DSECT_LIST) {
        OS_DIAG_trace("DSECT_FLD_get_char: unknown type.");
        return 2;
    }
    int len = 0;
    int rc = field_length(pos, end, type, &len, "DSECT_FLD_get_char");
    if (rc != 1) return rc;
    if (!fits(*pos, end, len, "DSECT_FLD_get_char")) return 2;
    if (dstsize > 0) {
        // Text that is too long for dst is cut and terminated, but the position moves by the whole
        // field: 20 characters into a dstsize of 8 leave 7 in dst and move the position by 20.
        // With a dstsize of 0 the field is just skipped.
        int n = len < dstsize - 1 ? len : dstsize - 1;
        std::memcpy(dst, *pos, static_cast<size_t>(n));
        dst[n] = '\0';
    }
    *pos += len;
    return 1;
}

// Never cuts the text, unlike DSECT_FLD_get_char. On success the caller owns the buffer and must
// release it with free; on failure out is not set.
int DSECT_FLD_get_char_with_malloc(char** out, const char** pos, const char* end, int type) {
    if (!is_var(type) && !is_c(type)) {
        OS_DIAG_trace("DSECT_FLD_get_char_with_malloc: unknown type.");
        return 2;
    }
    int len = 0;
    int rc = field_length(pos, end, type, &len, "DSECT_FLD_get_char_with_malloc");
    if (rc != 1) return rc;
    if (!fits(*pos, end, len, "DSECT_FLD_get_char_with_malloc")) return 2;
    // The length has been checked against the text left, so a false prefix cannot ask for more
    // memory than the text could fill.
    char* buf = static_cast<char*>(std::malloc(static_cast<size_t>(len) + 1));
    if (buf == nullptr) {
        OS_DIAG_trace("DSECT_FLD_get_char_with_malloc: malloc failed.");
        return 2;
    }
    std::memcpy(buf, *pos, static_cast<size_t>(len));
    buf[len] = '\0';
    *out = buf;
    *pos += len;
    return 1;
}

// ---------------------------------------------------------------- measures

int DSECT_FLD_eval_int_len(int type, int* len) {
    if (type < 0 || type > DF_DSECT_LIST) return 2;
    *len = DSECT_FLD_TYPES[type].width;
    return 1;
}

int DSECT_FLD_eval_varint_len_noheader(int type, unsigned value, unsigned* len) {
    if (type != DF_IVAR1) {
        OS_DIAG_trace("DSECT_FLD_eval_varint_len: unknown type.");
        return 2;
    }
    char digits[12];
    *len = static_cast<unsigned>(dec_text(static_cast<int>(value), digits));
    return 1;
}

// Measures what put_ivar1 writes, the count digit included: 125 needs 4 characters. Values with
// more than nine characters are refused in both places, so a measured field can also be written.
int DSECT_FLD_eval_varint_len(int type, unsigned value, int* len) {
    unsigned n = 0;
    int rc = DSECT_FLD_eval_varint_len_noheader(type, value, &n);
    if (rc != 1) {
        OS_DIAG_trace("DSECT_FLD_eval_varint_len: error from DSECT_FLD_eval_varint_len_noheader");
        return rc;
    }
    if (n > 9) {
        OS_DIAG_trace("DSECT_FLD_eval_varint_len: the value %d does not fit a one-digit count.",
                      static_cast<int>(value));
        return 2;
    }
    *len = static_cast<int>(n) + 1;
    return 1;
}

// Prefix plus text after the same cut as in put_var: 120 characters as DF_VAR2 measure 2 + 99 =
// 101. The terminator that the writers add is not included.
int DSECT_FLD_eval_varchar_len(int type, const char* text, unsigned* len) {
    if (is_var(type)) {
        int pw = 0;
        DSECT_FLD_eval_int_len(DSECT_FLD_TYPES[type].prefix_type, &pw);
        size_t n = text_len(text);
        size_t max = static_cast<size_t>(DSECT_FLD_TYPES[type].width);
        *len = static_cast<unsigned>(pw) + static_cast<unsigned>(n > max ? max : n);
        return 1;
    }
    if (is_c(type)) {
        *len = static_cast<unsigned>(DSECT_FLD_TYPES[type].width);
        return 1;
    }
    OS_DIAG_trace("DSECT_FLD_eval_varchar_len: unknown type.");
    return 2;
}

int DSECT_FLD_eval_len(int type, const char* text, int* len) {
    // The cast turns a negative type into a large number, so one comparison covers both ends of
    // the range.
    if (static_cast<unsigned>(type) > DF_DSECT_LIST) {
        OS_DIAG_trace("DSECT_FLD_eval_len: unknown type.");
        return 2;
    }
    if (is_var(type)) {
        unsigned n = 0;
        DSECT_FLD_eval_varchar_len(type, text, &n);
        *len = static_cast<int>(n);
        return 1;
    }
    if (type == DF_IVAR1) {
        return DSECT_FLD_eval_varint_len(type, static_cast<unsigned>(text_int(text)), len);
    }
    if (type == DF_DSECT_LIST) {
        *len = static_cast<int>(text_len(text));
        return 1;
    }
    *len = DSECT_FLD_TYPES[type].width;
    return 1;
}

// Returns -1 for an unknown type, so the result must be tested before it is used as a size.
int DSECT_FLD_get_width(int type) {
    if (type < 0 || type > DF_DSECT_LIST) return -1;
    return DSECT_FLD_TYPES[type].width;
}

int DSECT_FLD_get_prefix_type(int type) {
    if (type < 0 || type > DF_DSECT_LIST) return -1;
    return DSECT_FLD_TYPES[type].prefix_type;
}

// The type is unsigned, so a negative number passed in becomes large and yields "unknown" instead
// of a wrong index.
const char* print_type(unsigned type) {
    const char* name = type <= DF_NOMORETYPES ? kTypeNames[type] : "unknown";
    OS_DIAG_TRACE(4, "%s", name);
    return name;
}
