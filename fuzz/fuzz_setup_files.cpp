// What the setup tools read: the silent launcher's process-id file (process id, title, status
// or result-file path, log path) and the result file it names, read after the installation
// process has ended (it is never alive here); and the wrapper's command text, split into an
// argument vector. The bytes up to the first NUL are the process-id file, the rest the result
// file "result.txt"; an input of odd size is an uninstall. The same bytes as one text are split
// as the wrapper's command line.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "runtime/platform/plat_launch.h"
#include "setup/silent_launcher.h"

namespace {

int never_alive(int) { return 0; }

const fuzzsupport::Require require("setup files");

// The launcher prints its banner and outcome: not onto the fuzzer's output. No read of a path
// an input names may wait on the console either.
void quiet_console() {
    const int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null_fd < 0) return;
    ::dup2(null_fd, STDIN_FILENO);
    ::dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    static const bool ready = [] {
        quiet_console();
        static const SilentLauncherHooks hooks{&never_alive};
        silent_launcher_set_hooks(&hooks);
        return true;
    }();
    (void)ready;
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::size_t cut = bytes.find('\0');
    box.write("install.pid", bytes.substr(0, cut));
    box.write("result.txt", cut == std::string_view::npos ? std::string_view() : bytes.substr(cut + 1));
    const bool uninstall = size % 2 == 1;
    const int code = follow_installation(uninstall ? "uninstall" : "install", uninstall, "install.pid");
    if (uninstall) fuzzsupport::check_rc("follow_installation (uninstall)", code, {0, 1});
    std::fflush(stdout);

    const std::string text = fuzzsupport::as_text(data, size);
    const std::vector<std::string> argv = plat::split_command_line(text);
    for (const std::string& arg : argv) {
        require(arg.find('\0') == std::string::npos, "argument holds a NUL");
        require(arg.size() <= text.size(), "argument longer than the command");
    }
    box.check_nothing_outside();
    return 0;
}
