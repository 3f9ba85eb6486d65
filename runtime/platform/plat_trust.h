// Whether a file may be loaded or run as code by the agent, which runs as root: the check applied
// to control-module libraries, security modules and the programs and scripts the agent starts
// before they are loaded or started.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// True when os_path (an OS path; a relative one is taken from the current directory) names a
// regular file that the file and every folder on the way to it from "/" belong to root or to
// the effective user and that neither group nor others may write. Symbolic links are followed
// one component at a time, so the folders holding each link and the folders and file of its
// target are all judged (a link's own mode means nothing and is not looked at). One exception:
// a folder owned by root with the sticky bit (like /tmp) passes although others may write it,
// since nobody else can then rename or replace the entries they do not own. Otherwise false
// with the reason (naming the path that failed) in *reason (optional).
bool trusted_file(std::string_view os_path, std::string* reason);

// The same for a system path (mapped like any file path; ".dll" stands for ".so") that must in
// addition resolve, links and ".." followed, to a file inside base_dir.
bool trusted_code_path(std::string_view path, std::string_view base_dir, std::string* reason);

}  // namespace plat
