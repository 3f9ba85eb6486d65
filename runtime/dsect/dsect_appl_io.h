// The services the record readers, builders and conversions take from outside the message
// layer, each behind one replaceable function:
//   - the files an ORDER (and the CP_DATA field of the service requests) writes: the path of a
//     file kind (OS_FILE_build_filetype kinds 11 and 36), opening a stream (OS_FILE_fopen modes
//     10 and 7, created owner-only), writing (OS_FILE_fwrite), closing and deleting
//     (OS_FILE_delete);
//   - the allocation of attribute blocks and arrays, so that tests can make it fail.
// The file defaults are the file layer's functions; tests install their own. The key/value list
// operations are those of the configuration tables (GM_PARAM_list_*), named here once.
#pragma once

#include <cstddef>

#include "runtime/core/ulvlist.h"

namespace dsect_io {

// One open output stream.
struct File;

struct FileHooks {
    // Path of the file of kind (11 in-stream, 36 CP_DATA) for the order number text and run
    // number; path holds size bytes. 1 built, 2 failure.
    int (*build_filetype)(const char* name, int run, char* path, std::size_t size, int kind);
    // mode 10: create or truncate, binary; mode 7: append, create. A new file is created
    // readable and writable by its owner only. 1 with *out, 2 failure.
    int (*fopen)(const char* path, File** out, int mode);
    // Writes length bytes and flushes them; 1, 2 failure.
    int (*fwrite)(const void* buffer, std::size_t length, File* f);
    int (*fclose)(File* f);
    // 1 deleted, 2 failure.
    int (*remove)(const char* path);
};

// nullptr (or a null member) restores the default.
void set_file_hooks(const FileHooks* hooks);

int build_filetype(const char* name, int run, char* path, std::size_t size, int kind);
int fopen(const char* path, File** out, int mode);
int fwrite(const void* buffer, std::size_t length, File* f);
int fclose(File* f);
int remove(const char* path);

inline constexpr int FILE_TYPE_INSTREAM = 11;
inline constexpr int FILE_TYPE_CP_DATA = 36;
inline constexpr int FOPEN_APPEND = 7;
inline constexpr int FOPEN_WRITE_BINARY = 10;

// ---- key/value lists (entries in the GM_PARAM_entry layout)

// GM_PARAM_list_get_ptr: the value of the first entry with the key, else of an entry "DEFAULT";
// 1, 6 neither.
int list_get_ptr(ULVLIST_handle_typ* list, const char* key, char** value);
// Appends an entry without looking for one of the same key (key cut to 63, value to 4095).
int list_append(ULVLIST_handle_typ* list, const char* key, const char* value);
// Replaces the value of the first entry with the key in place, else appends.
int list_set(ULVLIST_handle_typ* list, const char* key, const char* value);
// Removes the first entry with the key; 1, 6 none.
int list_delete(ULVLIST_handle_typ* list, const char* key);
// Fills list with a copy of the configuration table's key/value list from the calling thread's
// table cache (GM_PARAM_load_table_from_cache); 1, or the failure. The caller clears it.
int load_table(ULVLIST_handle_typ* list, const char* table);

// ---- allocation of attribute blocks and arrays

using AllocFn = void* (*)(std::size_t size);
// nullptr restores malloc.
void set_alloc(AllocFn fn);
void* alloc(std::size_t size);

}  // namespace dsect_io
