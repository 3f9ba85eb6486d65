// Starting a command line as a separate process without waiting for it, the free space of a
// disk, and the print device.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/platform/plat_trust.h"

namespace plat {

// ---- The command-line launcher.
//
// The command line is split into an argument vector the Windows way: blanks and tabs separate
// arguments; double quotes group; 2n backslashes before a quote give n backslashes and the quote
// opens or closes the group, 2n+1 give n backslashes and a literal quote; other backslashes are
// kept; inside a group "" is a literal quote. The first argument (the program) is read up to
// the first blank outside quotes, its quotes dropped and its backslashes kept.
std::vector<std::string> split_command_line(std::string_view line);

// Starts the command line. The program is found by find_program (plat_which.h: a name without
// a directory in the current directory, then on PATH); a ".cmd" or ".bat" program runs as
// /bin/sh with the script and the arguments. With judged (the program as open_trusted opened
// it, plat_trust.h), nothing is looked up: that very file is started through its descriptor
// (plat_exec.h), the command line giving only the arguments, and its path the name.
// The new process gets descriptors 0-2 on /dev/null and no other descriptor (but the judged one
// where its shell reads the script through it), the caller's environment and current
// directory. Nobody waits for it, and it never stays behind as a zombie of the caller. 0 with
// *pid, or -1 with errno (the program's exec error when it could not start, EINVAL for an empty
// command line).
int launch_detached(std::string_view command_line, int* pid, const TrustedFile* judged = nullptr);

// Starts the program argv[0] (an OS path, taken as it is; a bare name is looked up as by
// find_program) with the argument vector as given,
// under the same rules, with the caller's environment where each "NAME=value" of extra_env
// replaces or adds its variable. Never goes through a shell or splits a text. With new_session
// the process leads a session of its own (a service outlives the terminal that started it).
int launch_detached_argv(const std::vector<std::string>& argv, const std::vector<std::string>& extra_env, int* pid,
                         bool new_session = false);

// ---- Free space of the disk that holds a path.
struct DiskSpace {
    std::int64_t available = 0;   // bytes the caller may still use
    std::int64_t total = 0;       // bytes of the disk the caller may use in all
    std::int64_t free = 0;        // bytes free on the disk
};
// false with errno when the disk cannot be asked.
bool disk_space(std::string_view path, DiskSpace* out);
// Test setting: every later disk_space gives this figure (nullptr goes back to the disk).
void set_disk_space_for_tests(const DiskSpace* fixed);

// ---- Print devices. This platform has no printers: opening a device fails unless a test
// setting installed a recording device.
class PrintDevice {
public:
    virtual ~PrintDevice() = default;
    virtual bool start_page(std::string_view document) = 0;
    virtual bool text_out(int x, int y, std::string_view text) = 0;
    virtual void end_document() = 0;
};

struct PrintedLine {
    int x;
    int y;
    std::string text;
};

// Keeps every line it is given; fail_at (when not negative) makes that line's text_out fail.
class RecordingPrinter : public PrintDevice {
public:
    bool start_page(std::string_view document) override;
    bool text_out(int x, int y, std::string_view text) override;
    void end_document() override { ended = true; }

    std::string device;
    std::string document;
    std::vector<PrintedLine> lines;
    int fail_at = -1;
    bool ended = false;
};

// The device of that name, or nullptr (last_error() says why). The caller deletes what it got
// back through close_print_device.
PrintDevice* open_print_device(std::string_view device);
void close_print_device(PrintDevice* device);
// Test setting: open_print_device hands out this recorder (not owned; nullptr removes it).
void set_print_device_for_tests(RecordingPrinter* recorder);

}  // namespace plat
