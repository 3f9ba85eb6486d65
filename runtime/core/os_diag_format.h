// Formatting of trace texts. Most trace formats use only plain %s and integer conversions; those
// are formatted here directly, which costs a fraction of the C library's general formatter that
// every trace line would otherwise pay. Any other format goes to vsnprintf unchanged, so the
// text is the same either way.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <initializer_list>
#include <string_view>

// As vsnprintf: writes at most size - 1 characters and a terminator (size > 0) and returns the
// length the whole text has, or a negative number on an encoding error.
int OS_DIAG_format(char* out, std::size_t size, const char* format, va_list args);

// The decimal digits of magnitude, with a '-' before them when negative, written backwards so
// that they end just before end (at least 21 characters of room); returns where they begin.
char* OS_DIAG_decimal(char* end, unsigned long long magnitude, bool negative);

// Writes length characters of text as the text of a trace line, as OS_DIAG_trace("%s", text)
// would (runtime/core/os_diag.h): a caller that puts a line's text together itself spares the
// formatting.
void OS_DIAG_trace_text(const char* text, std::size_t length);

// Writes the pieces one after another as the text of a trace line at level, as
// OS_DIAG_TRACE(level, "%s", <the pieces joined>) would: for lines put together without the
// formatter.
void OS_DIAG_trace_pieces(int level, std::initializer_list<std::string_view> pieces);

// A line at level whose text the caller writes in place: OS_DIAG_line_begin gives room for a text
// of at most max_length (below 4,096) characters, or nullptr when no line at level is written
// (the level is not wanted, max_length is too large or memory is short); OS_DIAG_line_end(length)
// writes the line of the first length characters of that room, as OS_DIAG_trace_pieces would. No
// other line of the thread may be written in between.
char* OS_DIAG_line_begin(int level, std::size_t max_length);
void OS_DIAG_line_end(std::size_t length);

// Room for count lines at level kept only in memory, written one right after another by the
// caller straight into the thread's buffer, each as the head (the stamp of now and the trace
// name: head_length characters at head), its text and a line end, the texts max_text characters
// in all. false when the lines cannot go that way; each is then written as a line of its own. On
// true the caller writes the lines from at on and hands OS_DIAG_lines_end where they end; no
// other line of the thread may be written in between. The lines are those OS_DIAG_trace_pieces
// would write.
struct OS_DIAG_line_room {
    char* at;
    const char* head;
    std::size_t head_length;
};
bool OS_DIAG_lines_begin(int level, std::size_t count, std::size_t max_text, OS_DIAG_line_room* room);
void OS_DIAG_lines_end(char* end, std::size_t count);

// Lines written one right after another, with nothing that waits between them, may share one
// reading of the clock: while a hold lasts, every line of the calling thread takes the stamp of
// the first line written in it. Holds nest.
void OS_DIAG_hold_stamp();
void OS_DIAG_release_stamp();
class OS_DIAG_stamp_hold {
public:
    OS_DIAG_stamp_hold() { OS_DIAG_hold_stamp(); }
    ~OS_DIAG_stamp_hold() { OS_DIAG_release_stamp(); }
    OS_DIAG_stamp_hold(const OS_DIAG_stamp_hold&) = delete;
    OS_DIAG_stamp_hold& operator=(const OS_DIAG_stamp_hold&) = delete;
};

// The decimal text of value, written into digits.
std::string_view OS_DIAG_decimal_text(char (&digits)[24], long long value);
