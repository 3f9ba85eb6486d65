// Fixed-width number fields: base 36, base 26 and decimal.
#include "runtime/core/gm_base36.h"

#include "runtime/core/os_diag.h"

namespace {

const char kLetters36[] = "abcdefghijklmnopqrstuvwxyz";
const char kLetters26[] = "abcdefghijklmnopqrstuvwxyz";
const char kDigits[] = "0123456789";

// The sign is lost here: -5 and 5 both give 5.
unsigned magnitude(int value) {
    // Computed unsigned so that the most negative int has a magnitude too.
    return value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
}

// ASCII only, whatever locale the process has set.
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
// The caller must have checked that c is a letter. Lower case lies above upper case in ASCII, so
// one comparison tells them apart.
int letter_pos(char c) { return c >= 'a' ? c - 'a' : c - 'A'; }

}  // namespace

// A digit above 35 is traced and written as 35. With letters first, 28 gives '2'; otherwise it
// gives 's'.
char GM_36_digit_to_char(unsigned digit, int letters_first) {
    if (digit > 35) {
        OS_DIAG_trace("GM_36: input (%d) too big.", static_cast<int>(digit));
        digit = 35;
    }
    if (letters_first) return digit < 26 ? kLetters36[digit] : kDigits[digit - 26];
    return digit < 10 ? kDigits[digit] : kLetters36[digit - 10];
}

// Fills the field from the right and pads the left with the zero digit; no terminator is written.
// With width 4, 100 is 2 * 36 + 28 and gives "002s", or "AAc2" with letters first. In a field that
// is too short only the low digits remain.
int GM_36_int_to_str(int value, char* field, int width, int letters_first) {
    unsigned rest = magnitude(value);
    int pos = width - 1;
    for (; rest != 0 && pos >= 0; --pos, rest /= 36) field[pos] = GM_36_digit_to_char(rest % 36, letters_first);
    for (; pos >= 0; --pos) field[pos] = letters_first ? 'A' : '0';
    return GM_RC_OK;
}

// Upper and lower case count the same, so the 'A' padding reads back as 0.
int GM_36_base_36_to_digit(char c, int letters_first) {
    if (!is_letter(c) && !is_digit(c)) {
        OS_DIAG_trace("GM_36_base_36_to_digit: Illegal input(%c).", c);
        c = '0';
    }
    if (letters_first) return is_letter(c) ? letter_pos(c) : c - '0' + 26;
    return is_letter(c) ? letter_pos(c) + 10 : c - '0';
}

// Blanks are skipped wherever they stand, so " 2s" reads as 2 * 36 + 28 = 100. The flag must be
// the one the field was written with.
int GM_36_str_to_int(const char* field, int width, int* value, int letters_first) {
    unsigned result = 0;   // wraps like the field itself when it has more digits than an int
    for (int i = 0; i < width; ++i) {
        if (field[i] == ' ') continue;
        result = result * 36 + static_cast<unsigned>(GM_36_base_36_to_digit(field[i], letters_first));
    }
    *value = static_cast<int>(result);
    return GM_RC_OK;
}

char GM_26_digit_to_char(unsigned digit) {
    if (digit > 25) {
        OS_DIAG_trace("GM_26: input (%d) too big.", static_cast<int>(digit));
        digit = 25;
    }
    return kLetters26[digit];
}

// Works like the base 36 writer, with 'a' as the zero digit: 30 in width 3 is 1 * 26 + 4 and gives
// "abe".
int GM_26_int_to_str(int value, char* field, int width) {
    auto rest = static_cast<unsigned>(value);
    int pos = width - 1;
    for (; rest != 0 && pos >= 0; --pos, rest /= 26) field[pos] = GM_26_digit_to_char(rest % 26);
    for (; pos >= 0; --pos) field[pos] = 'a';
    return GM_RC_OK;
}

int GM_26_base_26_to_digit(char c) {
    if (!is_letter(c) && !is_digit(c)) {
        OS_DIAG_trace("GM_26_base_26_to_digit: Illegal input(%c).", c);
        c = '0';
    }
    return is_letter(c) ? letter_pos(c) : c - '0' + 26;
}

// Reads "abe" back as 1 * 26 + 4 = 30; blanks are skipped here too.
int GM_26_str_to_int(const char* field, int width, int* value) {
    unsigned result = 0;
    for (int i = 0; i < width; ++i) {
        if (field[i] == ' ') continue;
        result = result * 26 + static_cast<unsigned>(GM_26_base_26_to_digit(field[i]));
    }
    *value = static_cast<int>(result);
    return GM_RC_OK;
}

// Takes the magnitude, so -7 gives '7'; anything beyond 9 is traced and becomes '9'.
char GM_10_digit_to_char(int digit) {
    unsigned d = magnitude(digit);
    if (d > 9) {
        OS_DIAG_trace("GM_36: input (%d) too big.", digit);
        d = 9;
    }
    return kDigits[d];
}

int GM_10_int_to_str(int value, char* field, int width) {
    unsigned rest = magnitude(value);
    int pos = width - 1;
    for (; rest != 0 && pos >= 0; --pos, rest /= 10) field[pos] = GM_10_digit_to_char(static_cast<int>(rest % 10));
    // The minus sign takes the first position only if the digits left it free: -42 gives "-0042"
    // in width 5 but "42" in width 2.
    for (; pos >= 0; --pos) field[pos] = (pos == 0 && value < 0) ? '-' : '0';
    return GM_RC_OK;
}
