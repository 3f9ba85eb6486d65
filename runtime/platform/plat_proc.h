// Process start-up services of the platform layer: the account name, the open-file limit,
// the interrupt and termination signals, the character-type locale and detached threads.
#pragma once

#include <cstddef>
#include <string>

// Runs fn(argc, argv, envp) in a program before any shared library it links is started (a
// library's start-up may read the agent's configuration, and with it the platform state), for
// answers such as a usage text that must need nothing of the kind. In a program's own sources
// only (a library's entry is ignored), once per program. The environment can be read there
// (getenv); a variable fn sets is gone once the C library has started, so a program that needs
// it later sets it again in main.
#define PLAT_BEFORE_LIBRARIES(fn)                                                                     \
    static void plat_before_libraries_entry_(int argc, char** argv, char** envp) {                    \
        plat::run_before_libraries((fn), argc, argv, envp);                                           \
    }                                                                                                 \
    __attribute__((section(".preinit_array"), used)) static void (*const plat_before_libraries_)( \
        int, char**, char**) = plat_before_libraries_entry_

namespace plat {

// PLAT_BEFORE_LIBRARIES's call of fn.
void run_before_libraries(void (*fn)(int, char**, char**), int argc, char** argv, char** envp);

// The name of the effective user (the account the process runs under). false when it cannot
// be read.
bool user_name(std::string* out);
// The name of the account with the user id; false when the system knows no such account.
bool user_name_of(long uid, std::string* out);
// The user id of the account with the name; false when the system knows no such account.
bool user_id_of(const std::string& name, long* uid);

// The effective user id of the process.
long effective_uid();

// Sets the soft limit of open files to want (at most the hard limit). Returns the soft limit
// in force afterwards (-1 when it cannot be read).
long set_open_files_limit(long want);
long open_files_limit();

// Installs handler for SIGINT and SIGTERM through sigaction (the handler stays installed).
bool install_shutdown_signals(void (*handler)(int));

// setlocale(LC_CTYPE, "") : the locale's name, or nullptr when it fails.
const char* set_ctype_locale_from_user();

// Keeps up to bytes of freed heap in the process instead of handing it back to the system at
// each free (the C library's trim threshold). A process that builds and frees lists and texts
// of many megabytes per request otherwise returns the memory and faults it in again each time.
// false when the C library refuses the setting.
bool keep_freed_heap(std::size_t bytes);
// Lets the C library's allocator make at most n heaps for the process's threads (by default it
// makes up to eight per processor, each reserving 64 MB of address space when it is made). true
// when set.
bool limit_thread_heaps(int n);

// Starts a detached thread running fn(arg) with a stack of stack_size bytes (0: the default).
// 0 (the thread's id in *id when given), or the errno value of the failure.
int start_detached_thread(void* (*fn)(void*), void* arg, std::size_t stack_size, unsigned long* id = nullptr);
// How many threads start_detached_thread started have not ended yet. A thread has ended once its
// function has returned (or it left through exit_thread) and its thread_local objects are gone.
int detached_threads_running();
// A number that moves in the child of every fork made through the C library (counted from the
// first call): what a process keeps per process or per thread (ids, open files shared with the
// parent) and made under one number is made again under another.
std::uint64_t fork_generation();
// Blocks until at most at_most of those threads are running, or until timeout_ms have passed;
// woken by each thread's end, not by polling. true when the count came down to at_most.
bool wait_detached_threads(int at_most, long timeout_ms);
// Ends the calling thread (pthread_exit); the code is given as the thread's result.
[[noreturn]] void exit_thread(unsigned code);
// Ends the process through the C library's normal exit.
[[noreturn]] void exit_process(int code);

}  // namespace plat
