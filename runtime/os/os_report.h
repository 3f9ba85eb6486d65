// Report output of the command-line utilities: to a file, new or appended to, or to standard
// output, written with printf-style calls that are flushed at once.
#pragma once

#include <cstdio>

// destination: a path, or "" / "STDOUT" (any case) for standard output. mode: "NEW", "APPEND",
// "STDOUT" or null for "NEW"; it is upper-cased in place. 1 with *stream set, 2 when the file
// cannot be opened.
int OS_REPORT_open(const char* destination, char* mode, std::FILE** stream);
// Closes the stream unless it is null or standard output.
void OS_REPORT_close(std::FILE* stream);
// The characters written (the C library's result), flushed; 0 for a null stream.
int OS_REPORT_printf(std::FILE* stream, const char* format, ...) __attribute__((format(printf, 2, 3)));
