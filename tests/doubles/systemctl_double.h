// The systemd of the service tests. A SystemdSandbox points the platform layer's systemd mapping
// at a probe that exists, a unit directory and the systemctl double (systemctl_double.sh), all in
// a test's agent directory, for its lifetime; the double records every call and keeps each
// unit's state. Beside it, a reader of unit files that follows systemd's own rules (lines,
// quoting and escapes, specifiers), written apart from the writer it checks, and systemd-analyze
// verify.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/agent_dir.h"

namespace testsupport {

class SystemdSandbox {
public:
    explicit SystemdSandbox(const AgentDir& dir);
    ~SystemdSandbox();
    SystemdSandbox(const SystemdSandbox&) = delete;
    SystemdSandbox& operator=(const SystemdSandbox&) = delete;

    const std::string& unit_dir() const { return units_; }
    // The calls to systemctl since the last take, one line each ("enable qrnag.service").
    std::vector<std::string> take_calls() const;
    // The unit's ActiveState from now on ("active", "failed", ...).
    void set_state(const std::string& unit, const std::string& active_state) const;
    // systemctl fails every later call of the verb.
    void fail(const std::string& verb) const;

private:
    std::string double_dir_;
    std::string units_;
    std::vector<std::pair<std::string, std::string>> saved_;   // name, value ("\x01": unset)
};

struct UnitSetting {
    std::string section;
    std::string key;
    std::string value;   // as it stands, blanks around it dropped
};

// The settings of a unit file as systemd reads them. false with *why when a line is none of a
// comment, a section or a setting, or ends with a backslash (it would take in the next one).
bool read_unit(const std::string& text, std::vector<UnitSetting>* settings, std::string* why);

// The words of a command line (command) or an Environment= value: quotes and C escapes undone,
// then "%%" read as '%' and, in a command line, "$$" as '$'. false with *why when a word holds
// a specifier or a variable that would be expanded, or an escape systemd does not know.
bool unit_words(std::string_view value, bool command, std::vector<std::string>* words, std::string* why);

// A value that stands as it is (WorkingDirectory=, Description=), its "%%" read as '%'. false
// when it holds another specifier.
bool unit_plain(std::string_view value, std::string* out);

// Runs systemd-analyze verify on the unit file: its exit code and everything it printed; -1 with
// the reason when the program is not installed.
std::pair<int, std::string> verify_unit(const std::string& path);

}  // namespace testsupport
