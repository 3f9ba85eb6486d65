/*
 * Points the platform's systemd settings at directories and a systemctl double below a test's own
 * directory, and takes unit text apart for checking. The sandbox works through files in the
 * double's directory: recorded calls are read from there, unit states and verbs to fail are
 * written there. Unit text goes through read_unit, which gives raw values with their section, then
 * each value through unit_words (a list of words) or unit_plain (one text). verify_unit hands a
 * unit file to the installed systemd-analyze instead.
 */
#include "tests/doubles/systemctl_double.h"

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/platform/plat_systemd.h"

namespace fs = std::filesystem;

namespace testsupport {

namespace {

constexpr const char* kDoubleDirEnv = "SYSTEMCTL_DOUBLE_DIR";
// Marks a variable that was not set at all, so the destructor can tell it from one set to an empty
// text.
constexpr const char* kUnset = "\x01";

std::string trimmed(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t");
    if (b == std::string_view::npos) return "";
    const std::size_t e = s.find_last_not_of(" \t");
    return std::string(s.substr(b, e - b + 1));
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One C escape at value[i] (the backslash): its byte(s) appended, i moved past it.
bool unescape(std::string_view value, std::size_t* i, std::string* out) {
    // A backslash as the last character has nothing to escape and is refused; on each refusal i
    // stays at the backslash, which the caller's message reports.
    if (*i + 1 >= value.size()) return false;
    const char c = value[*i + 1];
    // The two texts run in parallel: the index found in kFrom picks the byte in kTo, so the last
    // pair turns \s into a space.
    static const std::string kFrom = "abfnrtv\\\"'s";
    static const std::string kTo = "\a\b\f\n\r\t\v\\\"' ";
    if (const std::size_t k = kFrom.find(c); k != std::string::npos) {
        out->push_back(kTo[k]);
        *i += 2;
        return true;
    }
    if (c == 'x' && *i + 3 < value.size() && hex_digit(value[*i + 2]) >= 0 && hex_digit(value[*i + 3]) >= 0) {
        out->push_back(static_cast<char>(hex_digit(value[*i + 2]) * 16 + hex_digit(value[*i + 3])));
        *i += 4;
        return true;
    }
    // Octal takes exactly three digits: \101 runs through 1 and 8 to 65, the letter A.
    if (c >= '0' && c <= '7' && *i + 3 < value.size()) {
        int v = 0;
        for (int k = 1; k <= 3; ++k) {
            const char d = value[*i + static_cast<std::size_t>(k)];
            if (d < '0' || d > '7') return false;
            v = v * 8 + (d - '0');
        }
        out->push_back(static_cast<char>(v));
        *i += 4;
        return true;
    }
    return false;
}

// "%%" to '%' (and "$$" to '$' when dollar): false for any other use of them.
bool resolve(const std::string& in, bool dollar, std::string* out) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); ++i) {
        const char c = in[i];
        if (c == '%' || (dollar && c == '$')) {
            // A sign must be followed by its twin, of which one is kept: "50%%" gives "50%", while
            // "%h" or a single sign at the end fails.
            if (i + 1 >= in.size() || in[i + 1] != c) return false;
            ++i;
        }
        out->push_back(c);
    }
    return true;
}

}  // namespace

SystemdSandbox::SystemdSandbox(const AgentDir& dir) {
    const std::string base = dir.path() + "/.systemd";
    double_dir_ = base + "/systemctl";
    units_ = base + "/units";
    for (const std::string& d : {base + "/probe", double_dir_, units_}) fs::create_directories(d);
    const std::pair<const char*, std::string> settings[] = {
        {plat::kSystemdProbeEnv, base + "/probe"},
        {plat::kSystemdUnitDirEnv, units_},
        {plat::kSystemctlEnv, SYSTEMCTL_DOUBLE_PATH},
        {kDoubleDirEnv, double_dir_},
    };
    // Each old value is saved before it is overwritten. The settings are process-wide, so two
    // sandboxes alive at once must be destroyed in reverse order.
    for (const auto& [name, value] : settings) {
        const char* old = std::getenv(name);
        saved_.emplace_back(name, old != nullptr ? old : kUnset);
        ::setenv(name, value.c_str(), 1);
    }
}

SystemdSandbox::~SystemdSandbox() {
    for (const auto& [name, value] : saved_) {
        if (value == kUnset) {
            ::unsetenv(name.c_str());
        } else {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
    }
}

// Reading also empties the record, so the next call returns only what was added since; without a
// calls file the result is empty.
std::vector<std::string> SystemdSandbox::take_calls() const {
    const std::string path = double_dir_ + "/calls";
    std::vector<std::string> calls;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    std::error_code ec;
    fs::remove(path, ec);
    return calls;
}

void SystemdSandbox::set_state(const std::string& unit, const std::string& active_state) const {
    // Opening the file truncates it, so the latest state given for a unit replaces the earlier
    // one.
    std::ofstream(double_dir_ + "/" + unit + ".state") << active_state << "\n";
}

void SystemdSandbox::fail(const std::string& verb) const {
    // Appended, so verbs from several calls add up, one per line.
    std::ofstream(double_dir_ + "/fail", std::ios::app) << verb << "\n";
}

bool read_unit(const std::string& text, std::vector<UnitSetting>* settings, std::string* why) {
    std::stringstream in(text);
    std::string section;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const std::string where = "line " + std::to_string(number) + " '" + line + "'";
        const std::string t = trimmed(line);
        // Tested before comments are skipped, so a continued line is refused even within a
        // comment.
        if (!t.empty() && t.back() == '\\') {
            *why = where + " ends with a backslash";
            return false;
        }
        if (t.empty() || t[0] == '#' || t[0] == ';') continue;
        if (t.front() == '[') {
            if (t.back() != ']') {
                *why = where + " is no section";
                return false;
            }
            section = t.substr(1, t.size() - 2);
            continue;
        }
        // The first '=' splits the line, so "Environment=A=b" gives the name Environment and the
        // value "A=b". A setting ahead of any section header is refused.
        const std::size_t eq = t.find('=');
        if (eq == std::string::npos || section.empty()) {
            *why = where + " is no setting";
            return false;
        }
        settings->push_back({section, trimmed(t.substr(0, eq)), trimmed(t.substr(eq + 1))});
    }
    return true;
}

bool unit_words(std::string_view value, bool command, std::vector<std::string>* words, std::string* why) {
    std::size_t i = 0;
    for (;;) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
        if (i >= value.size()) return true;
        char quote = 0;
        // A quote opens quoting only at the start of a word; further in, as in a"b, it is kept as
        // an ordinary character.
        if (value[i] == '"' || value[i] == '\'') quote = value[i++];
        std::string raw;
        bool closed = quote == 0;
        while (i < value.size()) {
            const char c = value[i];
            if (quote != 0 && c == quote) {
                closed = true;
                ++i;
                break;
            }
            if (quote == 0 && (c == ' ' || c == '\t')) break;
            // An escape is consumed whole, so an escaped quote or \s neither closes the quoting
            // nor ends the word.
            if (c == '\\') {
                if (!unescape(value, &i, &raw)) {
                    *why = "an escape systemd does not know at " + std::to_string(i) + " of '" +
                           std::string(value) + "'";
                    return false;
                }
                continue;
            }
            raw.push_back(c);
            ++i;
        }
        // A closing quote must be followed by a blank or the end: "a b" is one word, but "a"b is
        // refused, as is a quote never closed.
        if (!closed || (i < value.size() && value[i] != ' ' && value[i] != '\t')) {
            *why = "unbalanced quoting in '" + std::string(value) + "'";
            return false;
        }
        std::string word;
        // Only a command also treats '$' as special. An empty quoted word passes and is kept as an
        // empty entry; words found before a failure stay in the list.
        if (!resolve(raw, command, &word)) {
            *why = "the word '" + raw + "' holds a specifier or a variable";
            return false;
        }
        words->push_back(word);
    }
}

bool unit_plain(std::string_view value, std::string* out) { return resolve(std::string(value), false, out); }

// Gives the exit code with stdout and stderr together, or -1 when the tool is not installed or did
// not exit normally. The path is put between single quotes for the shell, so it must not contain
// one, and its directory must be writable for the temporary output file.
std::pair<int, std::string> verify_unit(const std::string& path) {
    if (std::system("command -v systemd-analyze > /dev/null 2>&1") != 0) {
        return {-1, "systemd-analyze is not installed (Debian's package systemd; scripts/deps.sh installs it)"};
    }
    const std::string out = path + ".verify";
    const int status = std::system(("systemd-analyze verify '" + path + "' > '" + out + "' 2>&1").c_str());
    std::ifstream in(out);
    std::stringstream text;
    text << in.rdbuf();
    std::error_code ec;
    fs::remove(out, ec);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text.str()};
}

}  // namespace testsupport
