// A console for the interactive requests: answers from a script of lines (then the end of the
// input), everything written kept as one transcript, a clear screen written as "<clear>".
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "runtime/platform/plat_console_io.h"

namespace sapmodtest {

class ScriptedConsole final : public plat::ConsoleIO {
public:
    explicit ScriptedConsole(std::deque<std::string> lines = {}) : lines_(std::move(lines)) {
        before_ = plat::set_console_io(this);
    }
    ~ScriptedConsole() override { plat::set_console_io(before_); }
    ScriptedConsole(const ScriptedConsole&) = delete;
    ScriptedConsole& operator=(const ScriptedConsole&) = delete;

    // Adds lines to the script.
    void feed(const std::vector<std::string>& lines) { lines_.insert(lines_.end(), lines.begin(), lines.end()); }

    bool read_line(char* line, std::size_t size) override {
        ++reads;
        if (lines_.empty()) return false;
        const std::string next = lines_.front();
        lines_.pop_front();
        const std::size_t n = std::min(next.size(), size - 1);
        std::memcpy(line, next.data(), n);
        line[n] = '\0';
        return true;
    }
    void write(const char* text, std::size_t length) override { transcript.append(text, length); }
    void clear() override { transcript += "<clear>"; }

    std::string transcript;
    int reads = 0;

private:
    std::deque<std::string> lines_;
    plat::ConsoleIO* before_ = nullptr;
};

}  // namespace sapmodtest
