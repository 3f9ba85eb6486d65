// Finding the program of a command line, the way the agent's command interpreter does: a name
// without a directory is looked for in the current directory (the agent directory) first, then
// in each directory of PATH. Every launcher of the layer starts its program through this one
// rule, so that a program found by one is found by all.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// The OS path of the program named by name (a system path: '\' is mapped and components are
// matched ignoring case, as for every file). A name with a directory is taken as it is. A
// name without one is the file of that name in the current directory when there is one, else
// the first executable file of that name on PATH (for a ".cmd" or ".bat" script, the first
// readable one). 0 with *found, or -1 with errno (ENOENT when it is nowhere, EACCES when the
// only candidates on PATH may not be run, EINVAL for an empty name); the layer's last error is
// set from errno.
int find_program(std::string_view name, std::string* found);

}  // namespace plat
