// The scripted control module (tests/doubles/scripted_cm.h) as the agent loads it: the test opens
// the very library the agent binds (the same path gives the same copy), reaches the module's
// control functions by name, scripts it and reads what it recorded. A process forked afterwards
// keeps the script and records its own calls; a process of its own reads the script from the
// file named by SCRIPTCM_FILE (script_file).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "tests/doubles/scripted_cm.h"

namespace testsupport {

// The folder of the module builds, and the names the agent's tables give them (CM_LIB_NAME).
inline constexpr const char* kScriptedModuleDir = FAKECM_DIR;
inline constexpr const char* kScriptedModule = "scripted_cm";
// The builds without the optional entry points and without Term (tests/doubles/scripted_cm.h).
inline constexpr const char* kScriptedModuleMin = "scripted_cm_min";
inline constexpr const char* kScriptedModuleNoTerm = "scripted_cm_noterm";

class ScriptedModule {
public:
    // Opens the module and forgets any earlier script; base: the rules to start with; build: the
    // module's name (one of those above).
    explicit ScriptedModule(const std::string& base = "", const char* build = kScriptedModule);
    ~ScriptedModule();
    ScriptedModule(const ScriptedModule&) = delete;
    ScriptedModule& operator=(const ScriptedModule&) = delete;

    bool loaded() const { return max_room_ != nullptr; }
    // Forgets the script and everything recorded, and starts again from the base rules.
    void reset();
    // Adds rules; a script the module refuses fails the test with the module's reason.
    void script(const std::string& text);
    // The base rules and text in place of every rule given so far; the records stay.
    void rescript(const std::string& text);
    std::string calls() const;
    std::vector<std::string> lines() const;
    // How often the line was recorded.
    int count(const std::string& line) const;
    // The input list kept under slot, in its order; empty when none was kept.
    std::vector<std::pair<std::string, std::string>> kept(const std::string& slot) const;
    bool was_kept(const std::string& slot) const;
    std::string written() const;
    int max_room() const;
    void probe(void (*p)());
    // The base rules and those added since, for a script file of processes of their own.
    const std::string& script_text() const { return text_; }
    // From now on the script also goes to a file of its own named by SCRIPTCM_FILE, for processes
    // that load the module themselves (until the module is let go).
    void share();

private:
    void write_shared() const;

    void* handle_ = nullptr;
    std::string shared_;   // the file of share()
    std::string base_;
    std::string text_;
    scriptcm_reset_fn reset_ = nullptr;
    scriptcm_script_fn script_ = nullptr;
    scriptcm_error_fn error_ = nullptr;
    scriptcm_calls_fn calls_ = nullptr;
    scriptcm_kept_fn kept_ = nullptr;
    scriptcm_written_fn written_ = nullptr;
    scriptcm_max_room_fn max_room_ = nullptr;
    scriptcm_probe_fn probe_ = nullptr;
};

// The value of name in a kept list: its last value, or "-" when the list lacks it.
std::string kept_value(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name);

// Sets SCRIPTCM_FILE to a file holding text for the scope's length (for processes that load
// the module themselves).
class ScriptFile {
public:
    ScriptFile(const std::string& path, const std::string& text);
    ~ScriptFile();
    ScriptFile(const ScriptFile&) = delete;
    ScriptFile& operator=(const ScriptFile&) = delete;

private:
    std::string path_;
};

}  // namespace testsupport
