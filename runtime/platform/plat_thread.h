// Process and thread facts the trace writer and start-up need.
#pragma once

#include <string>
#include <string_view>

namespace plat {

int process_id();
int thread_id();                       // the kernel's id of the calling thread

// The program's name (set by start-up; defaults to the executable's base name).
std::string process_name();
void set_process_name(std::string_view name);

// Per-thread slots filled by the runtime's thread start: the thread's name (empty: none)
// and its start time as HHMMSSmmm.
const std::string& thread_name();
void set_thread_name(std::string_view name);
const std::string& thread_start_time();
void set_thread_start_time(std::string_view hhmmssmmm);

// The host name (gethostname), empty on failure.
std::string host_name();

}  // namespace plat
