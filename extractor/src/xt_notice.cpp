// What the extractor tells its operator: a fault that keeps it from working as it is set up (a
// configuration or rule file it cannot read, a setting it cannot take, an account whose jobs it
// cannot select) as a notice line of the daily log and, in the foreground, on standard error.
// The cycle and the configuration loaders raise and clear them (xt_cycle.cpp, xt_config.cpp).
#include <cstdio>
#include <map>
#include <string>

#include "extractor/src/xt.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/os_diag.h"

namespace {

// The daily log's notice: a text of its own words.
constexpr const char* kNoticeCode = "0009";

// By subject, the fault last said. Only the loop's thread raises and clears.
std::map<std::string, std::string> g_said;
bool g_console = false;

// One line of text: the error texts of SAP and the container hold line ends, and a value quoted
// from a damaged file may hold any byte. Control characters become blanks.
std::string one_line(const std::string& text) {
    std::string out = text;
    for (char& c : out) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7f) c = ' ';
    }
    return out;
}

}  // namespace

void XT_NOTICE_raise(const std::string& subject, const std::string& text) {
    const std::string line = one_line(text);
    auto it = g_said.find(subject);
    if (it != g_said.end() && it->second == line) return;
    g_said[subject] = line;
    OS_DIAG_TRACE(1, "Notice for the operator: %s", line.c_str());
    if (GM_LOG_write_msg(kNoticeCode, line) != 1) OS_DIAG_TRACE(1, "The notice did not reach the daily log");
    if (g_console) {
        std::fprintf(stderr, "p_qrnxt: %s\n", line.c_str());
        std::fflush(stderr);
    }
}

void XT_NOTICE_clear(const std::string& subject) {
    if (g_said.erase(subject) != 0) OS_DIAG_TRACE(2, "Cleared: the notice on %s", subject.c_str());
}

void XT_NOTICE_clear_all(const std::string& prefix) {
    for (auto it = g_said.lower_bound(prefix); it != g_said.end() && it->first.compare(0, prefix.size(), prefix) == 0;)
        it = g_said.erase(it);
}

void XT_NOTICE_set_console(bool on) { g_console = on; }
