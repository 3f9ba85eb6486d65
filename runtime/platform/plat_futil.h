// Small file services of the platform layer: the target of a symbolic link and setting a
// file's access and modification times.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

// true with the link's target when the path is a symbolic link; false otherwise.
bool read_link(std::string_view path, std::string* target);

// Sets both times of the file to sec (seconds since the epoch). 0, or -1 with errno.
int set_file_times(std::string_view path, std::int64_t sec);

}  // namespace plat
