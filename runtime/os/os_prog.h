// The command lines of the agent's programs (agent/, and p_qrnxt): each program judges its words
// before anything of the agent starts, so that its usage and a refused word need no agent
// directory and leave no platform state root and no trace behind; once it starts, each tells an
// operator in one line on standard error why its start-up gave up (OS_PROC_start_failed), or, in
// the foreground, that it runs; and all end with one set of exit statuses.
#pragma once

#include <string>
#include <vector>

// The exit statuses the agent's programs share (the README has a table per program). qrncli
// keeps its own (its entries' results, 90 and 91).
inline constexpr int OS_PROG_EXIT_OK = 0;             // help, version, an orderly end, installed or removed
inline constexpr int OS_PROG_EXIT_FAILED = 1;         // words refused (with the usage); a failure that ended it after it started
inline constexpr int OS_PROG_EXIT_NOT_STARTED = 2;    // it did not start: "<program>: cannot start: <reason>"
inline constexpr int OS_PROG_EXIT_SERVICE = 3;        // the service was not installed or not removed

// "--help" or "-h".
bool OS_PROG_is_help(const char* word);
// The usage on standard output; 0, the exit code of a help.
int OS_PROG_help(const char* usage);
// A refused command line: "<program>: <why>" and the usage on standard error; returns code.
int OS_PROG_refuse(const char* program, const char* usage, const char* why, int code);
// The same for a word the program does not take: "<program>: unknown word "<word>"".
int OS_PROG_refuse_word(const char* program, const char* usage, const char* word, int code);
// From now on every reason a start-up gives up goes to standard error as
// "<program>: cannot start: <reason>", and a process whose start-up gave up ends with status
// (OS_PROC_set_start_failure_exit), whatever code the runtime ends it with.
void OS_PROG_say_start_failures(const char* program, int status = OS_PROG_EXIT_NOT_STARTED);
// For a program in the foreground: the line the process says once it runs goes to standard
// error as "<program>: <what>, in the agent directory <dir>: traces in <dir>PROCLOG, the daily
// log in <dir>DAILYLOG; Ctrl-C stops it".
void OS_PROG_say_when_running(const char* program);
// Installing the program's service: refused (the reason on standard error, status
// OS_PROG_EXIT_SERVICE) when OS_SERVICE_install_fault finds a reason; 0 when it may go on.
int OS_PROG_install_refused(const char* program, const char* service);
// After an install where no service manager starts services by itself: says so, and how to run
// the program in the foreground instead, from the agent directory: the running program's file
// with the environment entries ("NAME=value") before it and the words after it.
void OS_PROG_say_nothing_starts(const char* program, const char* service, const std::vector<std::string>& env,
                                const std::vector<std::string>& words);
// A word as a shell takes it: as it stands, or quoted when it holds anything but the usual
// characters of a path.
std::string OS_PROG_shell_word(const std::string& word);
