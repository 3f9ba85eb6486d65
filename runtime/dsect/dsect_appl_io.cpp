// Defaults of the outside services the record kinds use (see the header).
#include "runtime/dsect/dsect_appl_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"

namespace dsect_io {

// Puts the file and allocation calls of the record code behind function pointers kept in atomics;
// each call loads the current pointer and runs it. The default file functions wrap the file layer:
// opening puts an fd_reg record in a heap-allocated File, writing passes that record on, and
// closing ends the record and frees the File. A File therefore belongs to the hooks that opened it
// and has to be written and closed by the same ones. The key/value list calls have no hook and go
// straight to GM_PARAM.
struct File {
    fd_reg* record;
};

namespace {

int default_build_filetype(const char* name, int run, char* path, std::size_t size, int kind) {
    if (name == nullptr || path == nullptr || size == 0) return 2;
    char nm[OS_FILE_PATH_SIZE];
    std::snprintf(nm, sizeof nm, "%s", name);
    char fullname[OS_FILE_PATH_SIZE] = {};
    char filename[OS_FILE_PATH_SIZE] = {};
    if (OS_FILE_build_filetype(nm, run, fullname, filename, kind) != 1) return 2;
    int n = std::snprintf(path, size, "%s", fullname);
    // snprintf returns the length the whole path needs, so a 40-character path fits only when size
    // is at least 41. A cut path is emptied, because it could name a different file.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        path[0] = '\0';
        return 2;
    }
    return 1;
}

int default_fopen(const char* path, File** out, int mode) {
    if (path == nullptr || out == nullptr) return 2;
    *out = nullptr;
    // Other modes are refused before the open below, which would otherwise create the file as a
    // side effect.
    if (mode != FOPEN_WRITE_BINARY && mode != FOPEN_APPEND) return 2;
    // The file is made owner-only before the file layer opens it; an existing file keeps its mode.
    int fd = plat::open(path, O_WRONLY | O_CREAT, 0600);
    if (fd < 0) return 2;
    ::close(fd);
    fd_reg* record = nullptr;
    if (OS_FILE_fopen(path, &record, mode) != 1) return 2;
    File* f = static_cast<File*>(std::malloc(sizeof(File)));
    if (f == nullptr) {
        // No File exists yet to own the record, so it is closed here or it would leak.
        OS_FILE_fclose(record);
        return 2;
    }
    f->record = record;
    *out = f;
    return 1;
}

int default_fwrite(const void* buffer, std::size_t length, File* f) {
    if (f == nullptr) return 2;
    return OS_FILE_fwrite(buffer, length, f->record);
}

int default_fclose(File* f) {
    if (f == nullptr) return 2;
    int rc = OS_FILE_fclose(f->record);
    // The File is freed whatever the close returned; after a failure too, f must not be used
    // again.
    std::free(f);
    return rc;
}

int default_remove(const char* path) { return path != nullptr ? OS_FILE_delete(path) : 2; }

std::atomic<decltype(FileHooks::build_filetype)> g_build{default_build_filetype};
std::atomic<decltype(FileHooks::fopen)> g_fopen{default_fopen};
std::atomic<decltype(FileHooks::fwrite)> g_fwrite{default_fwrite};
std::atomic<decltype(FileHooks::fclose)> g_fclose{default_fclose};
std::atomic<decltype(FileHooks::remove)> g_remove{default_remove};
std::atomic<AllocFn> g_alloc{nullptr};

}  // namespace

// Each member falls back on its own, so a caller may replace one function and keep the other
// defaults. The five stores are separate: a call made meanwhile on another thread can meet a mix
// of old and new functions.
void set_file_hooks(const FileHooks* hooks) {
    static const FileHooks kNone{};
    const FileHooks& h = hooks != nullptr ? *hooks : kNone;
    g_build.store(h.build_filetype != nullptr ? h.build_filetype : default_build_filetype);
    g_fopen.store(h.fopen != nullptr ? h.fopen : default_fopen);
    g_fwrite.store(h.fwrite != nullptr ? h.fwrite : default_fwrite);
    g_fclose.store(h.fclose != nullptr ? h.fclose : default_fclose);
    g_remove.store(h.remove != nullptr ? h.remove : default_remove);
}

int build_filetype(const char* name, int run, char* path, std::size_t size, int kind) {
    return g_build.load()(name, run, path, size, kind);
}
int fopen(const char* path, File** out, int mode) { return g_fopen.load()(path, out, mode); }
int fwrite(const void* buffer, std::size_t length, File* f) { return g_fwrite.load()(buffer, length, f); }
int fclose(File* f) { return g_fclose.load()(f); }
int remove(const char* path) { return g_remove.load()(path); }

int list_get_ptr(ULVLIST_handle_typ* list, const char* key, char** value) {
    return GM_PARAM_list_get_ptr(list, key, value);
}

int list_append(ULVLIST_handle_typ* list, const char* key, const char* value) {
    return GM_PARAM_list_append(list, key, value);
}

int list_set(ULVLIST_handle_typ* list, const char* key, const char* value) {
    return GM_PARAM_list_set(list, key, value);
}

int list_delete(ULVLIST_handle_typ* list, const char* key) { return GM_PARAM_list_delete(list, key); }

int load_table(ULVLIST_handle_typ* list, const char* table) {
    if (list == nullptr || table == nullptr) return 2;
    // The cache's handle shares the cached nodes: the caller gets a copy of its own.
    ULVLIST_handle_typ cached{};
    int rc = GM_PARAM_load_table_from_cache(&cached, table);
    // A failed load returns before list is touched.
    if (rc != 1) return rc;
    return ULVLIST_copy(&cached, list);
}

void set_alloc(AllocFn fn) { g_alloc.store(fn); }

void* alloc(std::size_t size) {
    AllocFn fn = g_alloc.load();
    return fn != nullptr ? fn(size) : std::malloc(size);
}

}  // namespace dsect_io
