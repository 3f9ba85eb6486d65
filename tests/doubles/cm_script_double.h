// The configuration manager's script as a double: a shell script written into a CM_DIR under
// the script's name. It records its arguments (its own path first), the modes of its request
// file and of its standard error (the response file it writes), and a copy of its request;
// prints noise on both output streams around the answer chosen by the test; and exits with the
// chosen code. Nothing of it runs through a command interpreter other than /bin/sh.
#pragma once

#include <string>
#include <vector>

namespace testsupport {

class CmScriptDouble {
public:
    // Writes cm_dir/deravizadaduzovi.bat; the records go to record_dir (made when missing).
    CmScriptDouble(const std::string& cm_dir, const std::string& record_dir);

    // What the next runs print between their noise, and their exit code.
    void answer(const std::string& text, int exit_code = 0);

    // The arguments of the last run: script path, request path, agent name.
    std::vector<std::string> arguments() const;
    // Octal modes of the last run's request file and response file ("" when not recorded).
    std::string request_mode() const;
    std::string response_mode() const;
    // The request as the last run read it.
    std::string request() const;
    // Number of runs so far.
    int runs() const;

    static constexpr const char* kNoiseBefore = "starting the configuration manager\n";
    static constexpr const char* kNoiseError = "warning: on the error stream\n";
    static constexpr const char* kNoiseAfter = "done\n";

private:
    std::string read(const std::string& name) const;
    std::string record_dir_;
};

}  // namespace testsupport
