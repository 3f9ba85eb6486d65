// File services beyond opening and naming: committing a stream's data to the disk and setting a
// file's permission bits.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string_view>

namespace plat {
// Flushes the stream and commits its file's data to the disk; 0, or -1 with errno set.
int sync_stream(std::FILE* stream);
// Commits the data of the open file to the disk (no stream flush); 0, or -1 with errno set.
int sync_descriptor(int fd);
// The number of commits of single files (sync_stream, sync_descriptor) tried by this process so
// far; tests read it to see which writes went to the disk.
std::uint64_t sync_count();
// Commits to the disk everything written so far on the file systems holding the given files or
// directories, each file system once; 0, or -1 with errno set by the first failure (the others
// are still committed).
int sync_file_systems(std::initializer_list<std::string_view> paths);
// Sets the permission bits (the low 12 bits of mode) of the file; 0, or -1 with errno set.
int chmod(std::string_view path, std::uint32_t mode);
}  // namespace plat
