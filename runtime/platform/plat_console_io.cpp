// The standard console: lines from stdin, text to stdout, the screen cleared by the terminal's
// own control sequence (no command interpreter is run).
#include "runtime/platform/plat_console_io.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace plat {
namespace {

class StandardConsole final : public ConsoleIO {
public:
    bool read_line(char* line, std::size_t size) override {
        if (size == 0) return false;
        line[0] = '\0';
        std::size_t n = 0;
        int c = 0;
        bool any = false;
        while ((c = std::fgetc(stdin)) != EOF) {
            any = true;
            if (c == '\n') break;
            if (n + 1 < size) line[n++] = static_cast<char>(c);
        }
        line[n] = '\0';
        return any;
    }
    void write(const char* text, std::size_t length) override {
        std::fwrite(text, 1, length, stdout);
        std::fflush(stdout);
    }
    void clear() override {
        if (::isatty(STDOUT_FILENO) == 1) write("\x1b[2J\x1b[H", 7);
    }
};

StandardConsole g_standard;
ConsoleIO* g_current = nullptr;

}  // namespace

ConsoleIO& console_io() { return g_current != nullptr ? *g_current : g_standard; }

ConsoleIO* set_console_io(ConsoleIO* console) {
    ConsoleIO* before = g_current != nullptr ? g_current : &g_standard;
    g_current = console == &g_standard ? nullptr : console;
    return before;
}

}  // namespace plat
