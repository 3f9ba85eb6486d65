// Formatting of trace texts. Most trace formats use only plain %s and %d conversions; those are
// formatted here directly, which costs a fraction of the C library's general formatter that
// every trace line would otherwise pay. Any other format goes to vsnprintf unchanged, so the
// text is the same either way.
#pragma once

#include <cstdarg>
#include <cstddef>

// As vsnprintf: writes at most size - 1 characters and a terminator (size > 0) and returns the
// length the whole text has, or a negative number on an encoding error.
int OS_DIAG_format(char* out, std::size_t size, const char* format, va_list args);
