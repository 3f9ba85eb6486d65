// Process facts: the process's name, id, environment, product directory, configuration table,
// shutdown request, and the calling thread's name and start time.
#pragma once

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

// The table that holds the process's settings ("CONFIG" until set).
const char* OS_PROC_config_file();
void OS_PROC_set_config_file(const char* table);

void OS_PROC_set_shutdown(int value);
int OS_PROC_is_shutdown();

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
