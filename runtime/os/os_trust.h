// The agent's judgement of code it loads or runs: a control-module library, one of its own
// programs, or a program or script a table names. The rule is plat::open_trusted (plat_trust.h):
// the file and every folder up to "/" belong to root or to the agent's account and nobody else
// may write them. A refusal is traced and written to the daily log (a notice, once per path
// for the life of the process).
#pragma once

#include <string>
#include <vector>

#include "runtime/platform/plat_trust.h"

// The results of the judgement.
enum {
    OS_TRUST_OK = 1,        // trusted
    OS_TRUST_REFUSED = 2,   // refused by the rule: traced and logged here; errno EACCES (or what
                            // the system said of a file that could not be opened)
    OS_TRUST_MISSING = 3,   // not there: the file or a folder on its way (errno ENOENT, ENOTDIR),
                            // a program found nowhere (ENOENT; EACCES when the only candidates
                            // on PATH may not be run) or no program named at all (EINVAL). Not
                            // reported here: the caller says so in its own words.
};

// Judges an OS path and opens it: OS_TRUST_OK with the very file judged open in *file, to be
// loaded or started through it (plat::lib_open_file, plat::launch_detached, plat::job_start).
// fn and what ("control module library", "program") name a refusal in its lines; *reason
// (optional) holds why it failed, naming the path.
int OS_TRUST_open_file(const char* fn, const char* what, const std::string& os_path, plat::TrustedFile* file,
                       std::string* reason);

// The same for the program an argument vector starts (argv[0], a system path), found the way
// the launchers find it (plat::find_program): ".cmd" and ".bat" scripts are judged themselves,
// whatever reads them. file->path() is the program as found.
int OS_TRUST_open_program(const char* fn, const std::vector<std::string>& argv, plat::TrustedFile* file,
                          std::string* reason);

// The same for the first word of a command line, split the way the launchers split it.
int OS_TRUST_open_command(const char* fn, const char* command_line, plat::TrustedFile* file, std::string* reason);

// The judgement alone, with the same results, for callers that only report it: what is then
// loaded or started should be the file the forms above hand on.
int OS_TRUST_check_file(const char* fn, const char* what, const std::string& os_path, std::string* reason);
int OS_TRUST_check_program(const char* fn, const std::vector<std::string>& argv, std::string* reason);
int OS_TRUST_check_command(const char* fn, const char* command_line, std::string* reason);
