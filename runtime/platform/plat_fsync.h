// File services beyond opening and naming: committing a stream's data to the disk and setting a
// file's permission bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string_view>

namespace plat {
// Flushes the stream and commits its file's data to the disk; 0, or -1 with errno set.
int sync_stream(std::FILE* stream);
// Sets the permission bits (the low 12 bits of mode) of the file; 0, or -1 with errno set.
int chmod(std::string_view path, std::uint32_t mode);
}  // namespace plat
