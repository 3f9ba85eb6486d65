// Text helpers of the user-defined application (UDA) jobs: the installed control module check,
// auto-edit references in a command-line pattern, and the tags of a definition file, which is
// read by plain substring search (an opening tag "<T>", a closing tag "</T>"; no nesting rules,
// no character entities).
#pragma once

#include <cstddef>

// Offset given by AG_uda_locate_autoedit when no further reference follows.
inline constexpr int AG_UDA_NONE = -1;
inline constexpr int AG_UDA_TAG_MAX = 125;   // characters of a tag name

// 1 when the application type is an installed control module: CONFIG CMLIST (upper-cased,
// split at '|', entries trimmed) or the always-present "*"; 2 otherwise, and when CMLIST cannot
// be read. The type itself is compared as given.
int AG_uda_checkCMList(const char* appl_type);

// The next auto-edit reference at or after start: its offset from start, and its name with the
// "%%" into name (size bytes; a longer name is cut). A name ends at the first of 32 delimiter
// characters. "%%" at the end of the text ends the scan; "%%" followed by '%' is no reference
// (the scan goes on one character later), nor is "%%" followed by another delimiter (the scan
// goes on after it). AG_UDA_NONE when no reference follows.
int AG_uda_locate_autoedit(const char* text, int start, char* name, std::size_t size);

// Copies into value (size bytes, cut to fit) the text between the first opening and the first
// closing tag of that name; the position just after the closing tag, or nullptr when either is
// missing or the closing tag comes before the end of the opening one.
const char* AG_uda_get_XML_value(const char* text, const char* tag, char* value, std::size_t size);

// A new copy (malloc; the caller frees it) from the first opening tag through the first closing
// tag; AG_uda_blank_text() (never freed) when only white space lies between them; nullptr when a
// tag is missing, the tag name is longer than AG_UDA_TAG_MAX or memory runs out.
char* AG_uda_find_XML_tag(const char* text, const char* tag);
// The shared one-blank text AG_uda_find_XML_tag gives for an element with only white space.
const char* AG_uda_blank_text();

// *out: a new text (malloc) with the content between the first opening and closing tag
// replaced. 1, or 2 when a tag is missing or memory runs out.
int AG_uda_replace_XML_value(const char* text, const char* tag, const char* content, char** out);

// The whole file into a new buffer (malloc) with a closing NUL. 1 or 2.
int AG_uda_Read_file_into_buffer(const char* path, char** out);
// Rewrites an existing file with the text; a file whose status cannot be read is not created.
int AG_UDA_write_buffer_into_file(const char* path, const char* text);
