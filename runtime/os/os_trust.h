// The agent's judgement of code it loads or runs: a control-module library, one of its own
// programs, or a program or script a table names. The rule is plat::trusted_file (plat_trust.h):
// the file and every folder up to "/" belong to root or to the agent's account and nobody else
// may write them. A refusal is traced and written to the daily log (a notice, once per path
// for the life of the process).
#pragma once

#include <string>
#include <vector>

// Judges an OS path. 1 trusted (or no file there at all: the loader or launcher reports that in
// its own words); 2 refused, with the reason in *reason (optional). fn and what ("control module
// library", "program") name the refusal in its lines.
int OS_TRUST_check_file(const char* fn, const char* what, const std::string& os_path, std::string* reason);

// Judges the program an argument vector starts (argv[0], a system path), found the way the
// launchers find it: ".cmd" and ".bat" scripts are judged themselves, whatever reads them. A
// program that is nowhere is left to the launcher to report (1).
int OS_TRUST_check_program(const char* fn, const std::vector<std::string>& argv, std::string* reason);

// The same for the first word of a command line, split the way the launchers split it.
int OS_TRUST_check_command(const char* fn, const char* command_line, std::string* reason);
