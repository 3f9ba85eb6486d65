// The silent install and uninstall launcher: runs the script through the script host, waits
// for the installation process the script names in its process-id file, and prints a banner
// and the installation's result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// silent_launcher <mode> <script> [<script arguments>...]; "uninstall" (exactly) for an
// uninstall, anything else for an install. The process exit code.
int silent_launcher_main(int argc, char** argv);

// What the launcher does once the script host has ended: reads the process-id file (the
// installation's process id and title), waits while that process lives, reads the file again
// for the status (uninstall) or the result file's path (install) and the log path, prints the
// banner and the outcome. The exit code.
int follow_installation(const char* mode, bool uninstall, const std::string& pid_file);

// 1 while the process lives, also when we may not look at it; 0 otherwise.
int is_process_alive(int pid);

// The system's text of an error code, without trailing blanks, tabs and line breaks.
void get_system_error_text(std::uint32_t code, char* text, std::size_t size);
// Prints "System Error Message: " and that text.
void print_system_error(std::uint32_t code);

// Test seam: the liveness query behind is_process_alive (a null table or member: the real one).
struct SilentLauncherHooks {
    int (*process_alive)(int pid);
};
void silent_launcher_set_hooks(const SilentLauncherHooks* hooks);
