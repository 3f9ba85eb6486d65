// The command lines of the agent's programs (agent/): each program judges its words before
// anything of the agent starts, so that its usage and a refused word need no agent directory and
// leave no platform state root and no trace behind; and, once it starts, each tells an operator in
// one line on standard error why its start-up gave up (OS_PROC_start_failed).
#pragma once

// "--help" or "-h".
bool OS_PROG_is_help(const char* word);
// The usage on standard output; 0, the exit code of a help.
int OS_PROG_help(const char* usage);
// A refused command line: "<program>: <why>" and the usage on standard error; returns code.
int OS_PROG_refuse(const char* program, const char* usage, const char* why, int code);
// The same for a word the program does not take: "<program>: unknown word "<word>"".
int OS_PROG_refuse_word(const char* program, const char* usage, const char* word, int code);
// From now on every reason a start-up gives up goes to standard error as
// "<program>: cannot start: <reason>".
void OS_PROG_say_start_failures(const char* program);
