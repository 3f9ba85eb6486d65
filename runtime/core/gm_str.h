// Small operations on NUL-terminated single-byte strings (no locale).
//
// "Blank" is the space character only, except in GM_STR_trim_leading_spaces, which skips all
// white space. Functions that return a result buffer (GM_STR_get_token, GM_STR_substr, the
// percent encoder and decoder) keep it per thread: a result stays valid until the next call
// of the same function on the same thread.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>
#include <string_view>

#include "runtime/core/gm_rc.h"

// --- Tests and trimming ---------------------------------------------------------------

// true when every character is a blank (also for ""); false for NULL.
bool GM_STR_is_blank(const char* s);
// true when the string contains a blank; false for NULL.
bool GM_STR_has_blank(const char* s);
// Removes trailing blanks in place; returns s (NULL and "" unchanged).
char* GM_STR_unpad(char* s);
// Length without trailing blanks. s must not be NULL.
int GM_STR_trimmed_length(const char* s);
// Compares ignoring trailing blanks: the first differing byte over the shorter trimmed length
// decides (as strncmp); when that part is equal the shorter one is lower (-1/1); else 0.
int GM_STR_compare_trimmed(const char* a, const char* b);
// Moves the text left over its leading white space, in place; 1, or 2 for NULL.
int GM_STR_trim_leading_spaces(char* s);
// Removes everything before the first character of the stop set, in place; 1. 2 for a NULL
// argument; 1 and nothing changed for an empty stop set; 6 and nothing changed when no
// character of the set occurs.
int GM_STR_trim_leading_until_char(char* to_trim, const char* stop);
// Cuts the string behind its last character of the stop set (that character stays last);
// 1. 2 for a NULL argument; 1 and nothing changed for an empty stop set; 6 and nothing changed
// when no character of the set occurs.
int GM_STR_trim_trailing_until_char(char* to_trim, const char* stop);
// Removes every occurrence of c and then the trailing blanks, in place; the new length.
int GM_STR_remove_char(char* s, char c);

// --- Case, tokens and fields ----------------------------------------------------------

// In place, byte by byte (taken as unsigned). s must not be NULL.
void GM_STR_to_upper(char* s);
void GM_STR_to_lower(char* s);
// A copy of text upper-cased byte by byte.
std::string GM_STR_upper(std::string text);
// A copy of text without the leading and trailing characters of strip (blank and tab by default).
std::string GM_STR_trimmed(std::string_view text, const char* strip = " \t");
// The n-th token (1-based; n <= 1 gives the first) of a copy of s (at most 999 characters)
// split at any character of delims; "" when there are fewer tokens. The result lives in a
// 1,000-byte buffer of the calling thread.
const char* GM_STR_get_token(const char* s, int n, const char* delims);
// Copies field n (1-based) of line into dest: a run of delimiters separates like one, a line
// beginning with a delimiter has an empty field 1, a delimiter at the very end opens no field.
// 1, or 2 when the field does not exist or needs size bytes or more.
int GM_STR_get_field(const char* line, int n, char delim, char* dest, int size);
// The characters from start up to end (0-based, end exclusive; end is lowered to the length),
// at most 290, in a 300-byte buffer of the calling thread; "" when start is beyond the length
// or end is below start. s must not be NULL.
const char* GM_STR_substr(const char* s, unsigned start, unsigned end);
// Copies at most size - 1 characters of text (NULL as "") into out and ends them with a NUL;
// nothing written when size is 0. out and text may overlap.
void GM_STR_copy_cut(char* out, std::size_t size, const char* text);
// The text after the last '.' of path, at most size - 1 characters, NUL-terminated; "" when
// the path is empty or has no '.'; nothing written when size is 0.
void GM_STR_get_extension(const char* path, char* dest, std::size_t size);
// Reads one line (fgets) and cuts it at its newline; 1, or 2 at end of file or on an error.
int GM_STR_fgets(std::FILE* stream, char* buffer, int size);

// --- Numbers and arithmetic -----------------------------------------------------------

// 1 when the first character is a digit, '+' or '-' and all others are digits; else 2.
int GM_STR_is_number(const char* s);
// 1 when GM_STR_is_number passes and the value is 0 or more; else 2.
int GM_STR_is_positive_number(const char* s);
// Evaluates the expression "a op b" held in buffer (op one of + - * /) and writes the result
// text back into it: "DIV BY ZERO", "OVER FLOW" (an operand of '*' above 9e18),
// "BAD OPERATOR", or the value ("%ld" when it is a 32-bit integer, else "%f"). The buffer is
// size bytes long; a result that does not fit is refused: 2 and the buffer holds "OVER FLOW"
// (or "" when even that does not fit). 1 when a value was written, 2 for an error text.
int GM_STR_math(char* buffer, std::size_t size);

// --- Escaping and percent-encoding ----------------------------------------------------

// Copies src into dest (size bytes) with esc before every character of special; 1. 2 when src
// or special is NULL, or when the result does not fit (dest then holds "").
int GM_STR_add_escape_char_to_src(const char* src, char* dest, std::size_t size,
                                  const char* special, char esc);
// Copies src without its trailing blanks into dest (size bytes), a backslash before every
// blank; returns dest. NULL when an argument is NULL or the result does not fit (dest then
// holds "").
char* GM_STR_escape_blanks(const char* src, char* dest, std::size_t size);
// Appends every backslash-separated field of src to dest (size bytes, empty on entry), each
// followed by two backslashes; when nothing was appended dest receives src unchanged; returns
// dest. NULL when an argument is NULL, a field is 2,048 bytes or longer, or the result does
// not fit (dest then holds what it held on entry).
char* GM_STR_double_backslashes(const char* src, char* dest, std::size_t size);
// Percent-encodes len bytes of src (letters and digits and NUL bytes stay, every other byte
// becomes "%XX") into the thread's encoding buffer and returns it, *size the number of
// encoded bytes. The buffer is held until a call with src NULL frees it (*size 0, NULL); a
// call with src while it is held is refused (NULL, *size 0).
char* GM_STR_encode_URI_string(const char* src, int len, int* size);
// Decodes len bytes of src ('+' is a blank, "%XX" a byte) into the thread's decoding buffer,
// NUL-terminated, *size the number of decoded bytes; held and freed as the encoding buffer.
// NULL for a '%' without two hexadecimal digits after it.
char* GM_STR_decode_URI_string(const char* src, int len, int* size);
