// Other processes and threads, read through /proc: the process list, a process's command line
// and image, whether a thread of this process still lives, and killing a process.
//
// Failures leave a Windows code in plat::last_error().
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace plat {

// The ids of all processes, in the order /proc lists them (at most max_ids). false when /proc
// cannot be listed.
bool list_process_ids(std::vector<int>* ids, std::size_t max_ids = 16384);

// The command line of the process: its arguments joined by single blanks (the NULs between
// them become blanks, the last one is dropped), cut to max bytes. *out is reused, so a caller
// that scans many processes keeps one string. false (and *out empty) when it cannot be read;
// a kernel thread gives true and "".
bool process_command_line(int pid, std::string* out, std::size_t max = 32766);

// The full path of the process's program (its /proc/<pid>/exe link). false when unreadable.
bool process_image_path(int pid, std::string* out);

// The canonical form of an OS path (links and "." / ".." resolved). false when it does not exist.
bool canonical_path(const std::string& path, std::string* out);

// 1 while the thread (kernel id) of this process exists, 0 when it does not.
int thread_alive(long tid);

// 1 while the process exists, also when we may not signal it (it belongs to another user: the
// last error is then reset to success); 0 when it does not exist, has ended and waits only to be
// reaped, or the id is not a process id (0 and negative ids name groups, never one process).
int process_alive(int pid);

// Ends the process at once (SIGKILL; no exit code of our choosing). false when it cannot.
bool kill_process(int pid);

// Privileges need no enabling here; kept so callers read as on the other platform. true.
bool enable_privilege(const char* name);

}  // namespace plat
