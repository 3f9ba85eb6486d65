// The console of the hosting process as the interactive requests use it: whole lines in, text
// out as it stands, and a cleared screen. Tests put their own in place through the setter.
#pragma once

#include <cstddef>

namespace plat {

class ConsoleIO {
public:
    virtual ~ConsoleIO() = default;
    // Reads one line into line (size bytes, NUL-terminated, cut to size - 1 characters; the rest
    // of a longer line is dropped) without its newline. false at the end of the input.
    virtual bool read_line(char* line, std::size_t size) = 0;
    // Writes the text unchanged.
    virtual void write(const char* text, std::size_t length) = 0;
    // Clears the screen when the output is a terminal; otherwise nothing.
    virtual void clear() = 0;
};

// The console in use: the process's standard input and output unless a test has set another.
ConsoleIO& console_io();
// Puts console in use (nullptr: the standard one again); answers the one it replaced.
ConsoleIO* set_console_io(ConsoleIO* console);

}  // namespace plat
