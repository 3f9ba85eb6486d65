// Process facts: the process's name, id, environment, product directory, configuration table,
// shutdown request, and the calling thread's name and start time.
#pragma once

#include <cstddef>

// The process name (the first 33 characters of what start-up set; before that the
// executable's name).
const char* OS_PROC_get_name();
void OS_PROC_set_name(const char* name);

int OS_PROC_getpid();
const char* OS_PROC_get_pid_hex();      // "%x"
const char* OS_PROC_get_pid_string();   // "%ld"
char** OS_PROC_get_environ();

// The product (agent) directory: AGENT_DIR of the instance's CONFIG key, else of table CONFIG;
// "" (looked up again next time) when neither has it.
const char* OS_PROC_get_prod_dir();
const char* OS_PROC_set_prod_dir(const char* dir);
// Whether the product directory is known (not empty), without looking it up: no lock, no trace.
bool OS_PROC_prod_dir_known();

// The table that holds the process's settings ("CONFIG" until set).
const char* OS_PROC_config_file();
void OS_PROC_set_config_file(const char* table);

void OS_PROC_set_shutdown(int value);
int OS_PROC_is_shutdown();
// Sleeps the calling thread up to seconds, and no longer than until the shutdown flag is set (by
// OS_PROC_set_shutdown on any thread, or by the stop signal that OS_PROC_init handles): 1 when
// the flag is set (at once when it already was), 0 when the time ran out.
int OS_PROC_sleep_unless_shutdown(int seconds);
// A text the stop signal writes to standard error, once, at the moment it arrives (before the
// process has had a chance to act on it): what an operator at a terminal is told while the
// program winds down. The text must stay alive; nullptr (the default) writes nothing.
void OS_PROC_set_stop_note(const char* text);

void OS_PROC_set_thread_name(const char* name);
// The thread's name, or the process name when it has none.
const char* OS_PROC_get_thread_name();
// Stores the current local time as hhmmssfff.
void OS_PROC_set_thread_start_time();
const char* OS_PROC_get_thread_start_time();
// Clears it; a thread without a name also closes its diagnostics.
void OS_PROC_clear_thread_start_time();

// 1 for "ATW" followed by a digit (worker number in *worker, when given), else 0.
int OS_PROC_is_track_worker(const char* process_name, int* worker);

// Starts the command line as a process of its own, without waiting for it. 1 with the new
// process id as "%d" in pid (16 bytes), 2 when it cannot be started.
int os_proc_start_process_format(const char* command_line, char* pid);
// The same without trace lines of its own.
int OS_PROC_run_command(const char* command_line, char* pid);

// ---- Start-up and exit --------------------------------------------------------------------------
//
// Every long-running process and every runtime thread begins with OS_PROC_init and ends with
// OS_PROC_exit. The first OS_PROC_init of the process (on its main thread) sets the process up:
// it moves to the product directory, opens diagnostics, reads the debug levels, installs the
// signal handling, the locale, the open-file limit and the crash handler, and refuses a second
// copy of the agent's daemons. Every later call is a thread start-up: the thread gets a copy of
// its starter's table cache and diagnostics of its own.

// 1 success, 2 failure.
int OS_PROC_init(const char* name, int argc, char** argv);
// Off the main thread (or before the first OS_PROC_init): the thread ends with the code. On the
// main thread: returns while thread start-ups are outstanding (each call pays one back), else
// the process ends with the code.
void OS_PROC_exit(unsigned code);
// Light start-up of a library inside a foreign process. 1. trace_path (optional) names the
// calling thread's trace file in place of the default one.
int OS_PROC_init_lib(const char* name, const char* trace_path = nullptr);

// OS_PROC_fork copies exactly OS_PROC_FORK_DATA_SIZE bytes from data: a caller's argument block
// must be at least that large. Check it with OS_PROC_FORK_CHECK_ARG(your_block_type).
inline constexpr std::size_t OS_PROC_FORK_DATA_SIZE = 2500;
#define OS_PROC_FORK_CHECK_ARG(T)                               \
    static_assert(sizeof(T) >= OS_PROC_FORK_DATA_SIZE,          \
                  "an OS_PROC_fork argument block must hold OS_PROC_FORK_DATA_SIZE bytes")
// The thread owns its copy of the block (nullptr for no data) and frees it.
using OS_PROC_thread_fn = void* (*)(void* data);
inline constexpr std::size_t OS_PROC_FORK_STACK_SIZE = 4194304;
// Starts a detached thread with a private copy of the block; 1 started, 2 failed.
int OS_PROC_fork(const void* data, OS_PROC_thread_fn function, const char* function_name);

unsigned OS_PROC_get_main_thread_id();
const char* OS_PROC_get_user_name();
// Copies argument index+1 of the saved vector (at most size - 1 characters): 1, or "" and 2.
int OS_PROC_get_arg(int index, char* buffer, std::size_t size = 256);
int OS_PROC_get_arg_count();
const char* OS_PROC_get_console_name();
// "<host> - <os version> - <PROCESSOR_IDENTIFIER>" into buffer (size bytes); returns buffer.
char* OS_PROC_get_system_banner(char* buffer, std::size_t size = 512);
// 1: to the trace (level 1), 0: to standard output.
void OS_PROC_print_versions(int to_trace);

void OS_PROC_set_main_mtrack(int flag);
int OS_PROC_is_main_mtrack();
void OS_PROC_start_am_watchdog();
int OS_PROC_is_am_watchdog_started();
int OS_PROC_is_wk_thread_started();
int OS_PROC_is_agent_dir_on_nfs();
int OS_PROC_alive_file_touch_needed();
int OS_PROC_get_nfs_clock_diff();
int OS_PROC_get_locale_list(char* buffer);
int OS_PROC_newday_clean_up();

// ---- Why a process does not start ----------------------------------------------------------------
//
// Where the start-up of a process gives up (the process start-up of OS_PROC_init, the start of the
// agent's loops, the service frame's privilege check), the runtime states why in one line that
// names the file or setting at fault. The line is kept, and a program that speaks to an operator
// installs a reporter that hands it on (to standard error); without one nothing is printed.
using OS_PROC_start_failure_fn = void (*)(const char* reason);
// nullptr: none.
void OS_PROC_set_start_failure_reporter(OS_PROC_start_failure_fn report);
// Keeps the reason (a printf format, no line feed) and hands it to the reporter.
void OS_PROC_start_failed(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The last reason kept, at most size - 1 characters ("" when none).
void OS_PROC_get_start_failure(char* out, std::size_t size);
// Whether a start-up has given up in this process (OS_PROC_start_failed was called).
bool OS_PROC_start_has_failed();
// The exit status of a process whose start-up gave up, set by its program (0: none, the
// default). Once a start-up has given up, OS_PROC_exit (and every exit the runtime takes on
// its own) ends the process with it, whatever code it is handed: a start that failed never
// ends with 0, nor with a code that says something else.
void OS_PROC_set_start_failure_exit(int status);
// The status to end the process with for code: the start-failure status once a start-up has
// given up and the program has set one, else code.
int OS_PROC_exit_status(int code);
// Why the product directory is not known, as such a line: where AGENT_DIR is looked for (the
// instance's CONFIG key in the key store, DATA\CONFIG.dat of the current directory) and, when
// the file cannot be read, why. out holds size bytes. Without a platform state root it neither
// traces nor makes the root, and may run before the program's libraries start.
void OS_PROC_prod_dir_fault(char* out, std::size_t size);

// ---- What a process says once it runs ------------------------------------------------------------
//
// A long-running process that has got to work (the listener once it listens) says so in one line
// (where it listens, what it serves): a program an operator runs in the foreground installs a
// reporter that hands the line on (to standard error); without one nothing is printed.
using OS_PROC_running_fn = void (*)(const char* what);
// nullptr: none.
void OS_PROC_set_running_reporter(OS_PROC_running_fn report);
// Hands the line (a printf format, no line feed) to the reporter, if there is one.
void OS_PROC_running(const char* format, ...) __attribute__((format(printf, 1, 2)));

// ---- Hook points for services other parts of the runtime own -------------------------------------
struct OS_PROC_hooks {
    // Resets the calling thread's measurement state (default: GM_MEASURE_init).
    void (*measure_init)();
    // Closes the tracker-event listen socket before a multi-tracker stops (default:
    // OS_EVENT_close_listen_socket).
    int (*close_listen_socket)();
    // Copies the instance's registry-backed tables to their files (default:
    // OS_FILE_copy_registry_to_files).
    int (*copy_registry_to_files)();
    // The peer uid the term-pipe thread checks (default: the connection's own); for tests.
    long (*term_pipe_peer_uid)(long connection_uid);
};
// A null member keeps that default; nullptr restores all.
void OS_PROC_set_hooks(const OS_PROC_hooks* hooks);

// ---- Single-instance objects and term pipes -----------------------------------------------------
//
// Object names are built from the agent instance (ZAD2A_SETENV_MORVEX_AGENT_NAME) and the process
// family. Named objects and pipes are the agent account's own; a term pipe stops its process
// only for a peer of the same account (or root).

// Formats an object name into out (size bytes): with a NULL process name the format takes the
// instance alone, else the instance and the family. A name without a family leaves out as it was.
void getObjectName(char* out, const char* format, const char* process_name, std::size_t size = 512);
// 1 created (held for the life of the process), 48 it existed, 2 failure.
int initExistanceObject(const char* process_name);
// Starts the term-pipe thread: 1, or 2.
int initPipe(const char* process_name);
// 1 the family's existence object exists, 48 it does not, 2 error.
int OS_PROC_is_process_running(const char* process_name);
int OS_PROC_create_mutex_kill_am(const char* process_name);
int OS_PROC_is_kill_am_running(const char* instance);

// ---- Operating-system version --------------------------------------------------------------------
// Fills buffer (size bytes): 1, or 2 leaving it as it was.
int os_proc_get_os_version(char* buffer, std::size_t size = 256);
int os_proc_is_server();
int OS_PROC_is_vista_or_later();
