// Fixed-width number fields: base 36, base 26 and decimal.
//
// A field of width w holds the value's lowest w digits, right-aligned, the positions to the
// left filled with the padding character. None of these functions writes a terminating NUL and
// none fails.
//
// Base 36 digits first: 0-9 "0".."9", 10-35 "a".."z", padding "0" (every writer of the system).
// Base 36 letters first: 0-25 "a".."z", 26-35 "0".."9", padding "A" (reads back as 0).
// Base 26: 0-25 "a".."z", padding "a". Decimal: padding "0", "-" first for a negative value.
#pragma once

#include "runtime/core/gm_rc.h"

// The digit's character; a digit above 35 is traced and taken as 35.
char GM_36_digit_to_char(unsigned digit, int letters_first);
// Writes the absolute value as a field of width characters; 1.
int GM_36_int_to_str(int value, char* field, int width, int letters_first);
// The character's value, letters read case-insensitively; a character that is neither letter
// nor digit is traced and read as "0".
int GM_36_base_36_to_digit(char c, int letters_first);
// Reads width characters (blanks skipped) into *value; 1.
int GM_36_str_to_int(const char* field, int width, int* value, int letters_first);

// "a" + digit; a digit above 25 is traced and taken as 25.
char GM_26_digit_to_char(unsigned digit);
// Writes the value, taken as unsigned, as base-26 letters padded with "a"; 1.
int GM_26_int_to_str(int value, char* field, int width);
// A letter gives 0-25, a digit 26-35 (as in letters-first base 36); anything else is traced
// and read as "0".
int GM_26_base_26_to_digit(char c);
// Reads width characters (blanks skipped) into *value; 1.
int GM_26_str_to_int(const char* field, int width, int* value);

// "0" + the digit's absolute value; above 9 it is traced and taken as 9.
char GM_10_digit_to_char(int digit);
// Writes the absolute value as decimal digits padded with "0", "-" in the first position for a
// negative value when the padding reaches it; 1.
int GM_10_int_to_str(int value, char* field, int width);
