// Whether a file may be loaded as code: the check applied to library paths that come from
// settings (registry values) before they are loaded.
#pragma once

#include <string>
#include <string_view>

namespace plat {

// True when path (the system's form, mapped like any file path; ".dll" stands for ".so")
// resolves, links and ".." followed, to a regular file inside base_dir, owned by the current
// user or root, and neither the file nor any directory from it up to base_dir (included) is
// writable by group or others. Otherwise false with the reason in *reason.
bool trusted_code_path(std::string_view path, std::string_view base_dir, std::string* reason);

}  // namespace plat
