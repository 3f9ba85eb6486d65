// Operations beyond one open file: temporary names and scripts, renames with retries and a
// copy fallback, copies, numbered generations, merging a directory into one file, removing
// trees and old files, and the free-space check of the agent's disk.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_launch.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_thread.h"

namespace {

// OS_FILE_merge_files takes a copy, lets OS_FILE_rename_to_old_version raise it up to the allowed
// number of versions, and stores it back. It starts at 0 with each process.
std::atomic<int> g_merge_generation{0};   // generations of the merged file this process made

// Wide on purpose: a setting of 4096 MB is 4294967296 bytes and would not fit in 32 bits.
constexpr std::int64_t kMegabyte = 1048576;
constexpr int kCopyBlock = 1000;
constexpr int kMergeLine = 1024;

// "%s\%s" into a std::string.
std::string join(const char* directory, const char* name) {
    // A null directory counts as empty, which gives "\name" and not the bare name. Callers that
    // want the bare name must not come here.
    std::string out(directory != nullptr ? directory : "");
    out += '\\';
    out += name;
    return out;
}

// The fallback stands in for a missing setting only. Text that is no number gives 0 from atoi,
// unlike in min_space_setting, which replaces such a value.
int config_int(const char* key, int fallback) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1) return fallback;
    return std::atoi(value);
}

}  // namespace

int OS_FILE_merge_generation() { return g_merge_generation.load(); }

// ---- Temporary names and scripts --------------------------------------------------------------

int OS_FILE_create_tmp_filename(const char* directory, char* fullname, char* unique) {
    std::string shown(directory != nullptr ? directory : "");
    while (!shown.empty() && shown.back() == ' ') shown.pop_back();
    OS_DIAG_TRACE(4, "OS_FILE_create_tmp_filename: making tmp name at '%s'", shown.c_str());
    os_file_build_unique_filename(unique);
    std::snprintf(fullname, OS_FILE_PATH_SIZE, ".%c%s%c%s%s", '\\', "TEMP", '\\', "TMP", unique);
    OS_DIAG_TRACE(4, "OS_FILE_create_tmp_filename: output fullname='%s', memname='%s'", fullname, unique);
    return 1;
}

// Leaves a finished script behind, named for example ".\TEMP\TMPx.bat" for a unique part x and
// kind 1; other kinds end in ".cmd". The caller gets its name in path, which needs
// OS_FILE_PATH_SIZE bytes, and has to delete the file. A null script gives a file with just the
// echo line.
int OS_FILE_make_tmp_script(char* path, const char* script, int echo, int kind) {
    char unique[64];
    OS_FILE_create_tmp_filename("", path, unique);
    std::size_t n = std::strlen(path);
    std::snprintf(path + n, OS_FILE_PATH_SIZE - n, "%s", kind == 1 ? ".bat" : ".cmd");
    OS_DIAG_TRACE(4, "OS_FILE_make_tmp_script: Temp script name is:<%s>", path);
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, OS_FILE_WRITE) != 1) {
        OS_DIAG_TRACE(4, "Can not open Temp script file <%s>", path);
        return 2;
    }
    std::fputs(echo ? "@echo on\n" : "@echo off\n", file->stream);
    std::fputs(script != nullptr ? script : "", file->stream);
    // The two writes above go through the stream's buffer, so the result of the close is what the
    // caller gets.
    return OS_FILE_fclose(file);
}

namespace {

// "_<process id>_<thread id>" of the calling thread, put together on its first use and again
// after a fork (the ids do not change otherwise): every table save names its temporary file
// with it, and asking the kernel for both ids each time cost two system calls a save.
const char* tmp_name_suffix() {
    // A forked child is another process, and its thread another thread.
    thread_local std::uint64_t made_in = ~std::uint64_t{0};
    // One buffer per thread, so the returned pointer stays valid while the thread lives and no
    // other thread changes its text.
    thread_local char suffix[48];
    const std::uint64_t generation = plat::fork_generation();
    // made_in starts with all bits set, a value no fork counter will plausibly reach, so the first
    // call of a thread builds the text. Later calls rebuild it only when the generation has moved.
    if (made_in != generation) {
        std::snprintf(suffix, sizeof suffix, "_%s_%lu", OS_PROC_get_pid_string(),
                      static_cast<unsigned long>(plat::thread_id()));
        made_in = generation;
    }
    return suffix;
}

}  // namespace

// name is read before it is written: an empty one on entry means that no temporary name is wanted,
// and it stays empty with result 1. A caller that wants a name must therefore put some text there
// first.
int OS_FILE_create_tmp_name(const char* path, char* name, std::size_t size) {
    static const char* const kFn = "OS_FILE_create_tmp_name";
    if (name == nullptr || size == 0) return 2;
    if (name[0] == '\0') {
        OS_DIAG_TRACE(4, "%s: Registry rename is disabled. Return empty temp file name", kFn);
        return 1;
    }
    // Path "T" in process 12 and thread 34 becomes "T_12_34", so two savers of the same table do
    // not write to one temporary file.
    int n = std::snprintf(name, size, "%s%s", path != nullptr ? path : "", tmp_name_suffix());
    // A cut name could lose the ids that make it unique, so it is emptied and refused instead of
    // being used.
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        name[0] = '\0';
        return 2;
    }
    return 1;
}

// ---- Renames and copies --------------------------------------------------------------------------

namespace {

// A file moved to a name the agent keeps to its account is narrowed to its owner before it takes
// that name: one made elsewhere with wider bits would keep them there (a rename keeps the bits).
// A link is moved as a link and not followed.
void narrow_before_move(const char* source, const char* target) {
    if (!OS_FILE_is_private_file(target)) return;
    // O_NOFOLLOW makes the open fail on a link, and O_NONBLOCK keeps it from hanging on a pipe
    // without a writer.
    const int fd = plat::open(source, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    // No error for the caller: the rename is tried all the same and reports its own failure.
    if (fd < 0) return;
    (void)plat::keep_owner_only(fd);
    ::close(fd);
}

}  // namespace

// Moves a registry table through the registry and a plain file through the file system. A plain
// file gets three tries and then a copy followed by a delete. Returns 1 once the content stands
// under the target name, else 2.
int OS_FILE_rename(const char* source, const char* target) {
    static const char* const kFn = "OS_FILE_rename";
    if (source == nullptr || target == nullptr) return 2;
    OS_DIAG_TRACE(4, "%s -  %s to %s", kFn, source, target);
    fd_reg record{};
    if (OS_FILE_is_reg_file(&record, source, OS_FILE_READ_NOLOCK) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed on checking if file '%s' is registry or regular", kFn, source);
        return 2;
    }
    // The lookup filled this record on the stack, so it is released through OS_FILE_reg_fclose on
    // success and failure alike.
    if (record.registry_backed) {
        int rc = os_file_rename_reg(&record, source, target);
        (void)OS_FILE_reg_fclose(&record);
        return rc;
    }
    narrow_before_move(source, target);
    // A wait follows each failed try, the third included, so the copy starts after 1 + 2 + 3 = 6
    // seconds of waiting.
    static const int kWaitMs[3] = {1000, 2000, 3000};
    static const char* const kDone[3] = {"first", "second", "third"};
    static const int kLevel[3] = {3, 2, 1};
    int rc = 2;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (plat::rename(source, target) == 0) {
            OS_DIAG_TRACE(5, "%s - %s move success", kFn, kDone[attempt]);
            rc = 1;
            break;
        }
        // Saved at once, because the trace call may change errno before it is printed.
        const int err = errno;
        OS_DIAG_TRACE(kLevel[attempt], "%s - ERROR: MoveFile %d (%d) '%s' to '%s'", kFn, attempt + 1, err, source,
                      target);
        plat::clock_sleep_ms(kWaitMs[attempt]);
    }
    if (rc != 1) {
        // A copy also works where a rename cannot, such as between two file systems.
        if (OS_FILE_copy(source, target, OS_FILE_WRITE) == 1) {
            plat::clock_sleep_ms(500);
            // A source that cannot be deleted is logged and the result stays 1, so both files may
            // exist after a successful call.
            if (plat::remove(source) != 0) OS_DIAG_trace("%s - ERROR: DeleteFile  (%d) of '%s'", kFn, errno, source);
            rc = 1;
        } else {
            OS_DIAG_trace("%s - ERROR: CopyFile (%d) '%s' to '%s'", kFn, errno, source, target);
        }
    }
    OS_DIAG_TRACE(3, "%s - exits with: %d  file moved from '%s' to '%s'", kFn, rc, source, target);
    return rc;
}

// Copies the bytes with the target replaced (OS_FILE_WRITE) or extended (OS_FILE_APPEND). Returns
// 1 only when everything was read, written and flushed. After a failure part way, the target keeps
// what had been written.
int OS_FILE_copy(const char* source, const char* target, int mode) {
    static const char* const kFn = "OS_FILE_copy";
    OS_DIAG_TRACE(4, "OS_FILE_copy");
    if (source == nullptr || target == nullptr) return 2;
    if (mode != OS_FILE_WRITE && mode != OS_FILE_APPEND) {
        OS_DIAG_trace("%s illegal mode %d legal mode are: OS_FILE_WRITE, OS_FILE_APPEND", kFn, mode);
        return 2;
    }
    // The source is opened first: if it is missing, the target has not yet been emptied by the "w"
    // open.
    std::FILE* in = plat::fopen(source, "r");
    if (in == nullptr) {
        OS_DIAG_TRACE(2, "%s Failed to open source file %s", kFn, source);
        return 2;
    }
    const bool owner_only = OS_FILE_is_private_file(target);
    std::FILE* out = plat::fopen(target, mode == OS_FILE_WRITE ? "w" : "a+",
                                 owner_only ? plat::kOwnerOnlyMode : plat::kNewFileMode);
    // The mode given to the open counts only for a file it creates. One that already exists keeps
    // its bits, so it is narrowed here before any data goes in.
    if (out != nullptr && owner_only) (void)plat::keep_owner_only(::fileno(out));
    if (out == nullptr) {
        OS_DIAG_TRACE(2, "%s Failed to open destination file %s", kFn, target);
        std::fclose(in);
        return 2;
    }
    int rc = 1;
    char block[kCopyBlock];
    for (;;) {
        std::size_t got = std::fread(block, 1, sizeof block, in);
        if (got > 0 && std::fwrite(block, 1, got, out) != got) {
            OS_DIAG_TRACE(2, "%s Failed write to file %s", kFn, target);
            rc = 2;
            break;
        }
        // A short block means the end or an error. A file of 2500 bytes is read as 1000, 1000 and
        // 500; one of 2000 needs a third read that brings 0.
        if (got < sizeof block) {
            // A read error leaves the target short: that is no copy.
            if (std::ferror(in)) {
                OS_DIAG_TRACE(2, "%s Failed to read source file %s, error %d", kFn, source, errno);
                rc = 2;
            }
            break;
        }
    }
    std::fclose(in);
    // The last buffered bytes are written by the close, so a full disk may show up only here. The
    // close comes first in the condition so that it runs even after an earlier failure.
    if (std::fclose(out) != 0 && rc == 1) {
        OS_DIAG_TRACE(2, "%s Failed write to file %s", kFn, target);
        rc = 2;
    }
    return rc;
}

// ---- Numbered generations ----------------------------------------------------------------------

int OS_FILE_rename_to_old_version(const char* path, int* count, int highest) {
    static const char* const kFn = "OS_FILE_rename_to_old_version";
    OS_DIAG_TRACE(3, "OS_FILE_rename_to_old_version");
    if (path == nullptr || count == nullptr) return 2;
    std::int64_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    // Asked only to make sure that the file exists; the size and dates are not used.
    if (OS_FILE_stat64(path, &size, &spare, cdate, mdate) != 1) {
        OS_DIAG_TRACE(2, "%s: Failed to get stats for file %s", kFn, path);
        return 2;
    }
    // The extension is the last '.' of the file name and what follows it.
    std::string full(path);
    std::size_t name_at = full.find_last_of("\\/");
    name_at = name_at == std::string::npos ? 0 : name_at + 1;
    std::size_t dot = full.rfind('.');
    std::string base = full;
    std::string ext;
    // The dot must belong to the file name. "a.b\log" has no extension and gives "a.b\log_01",
    // while "a.b\log.txt" gives "a.b\log_01.txt".
    if (dot != std::string::npos && dot >= name_at) {
        base = full.substr(0, dot);
        ext = full.substr(dot);
    }
    // Generation 0 is the file itself. The number has at least two digits, so 7 gives "_07" and
    // 100 gives "_100".
    auto generation = [&](int g) {
        if (g == 0) return full;
        char number[16];
        std::snprintf(number, sizeof number, "_%02d", g);
        return base + number + ext;
    };
    // Goes from the oldest down so that each target name has been vacated before it is used. With
    // count 2 and highest 2, "log_02.txt" is deleted, "log_01.txt" becomes "log_02.txt" and
    // "log.txt" becomes "log_01.txt". Going upwards would overwrite generations.
    for (int i = *count; i >= 0; --i) {
        if (i + 1 > highest) {
            (void)OS_FILE_delete(generation(i).c_str());
        } else {
            (void)OS_FILE_rename(generation(i).c_str(), generation(i + 1).c_str());
        }
    }
    // Once the limit is reached, a deleted generation makes up for the new one and the number
    // stays.
    if (*count < highest) ++*count;
    return 1;
}

// ---- Merging -------------------------------------------------------------------------------------

int os_file_merge_one_file(const char* source, int header_lines, int target_has_content, fd_reg* target) {
    static const char* const kFn = "os_file_merge_one_file";
    OS_DIAG_TRACE(4, ">>> %s enter", kFn);
    fd_reg* in = nullptr;
    if (OS_FILE_fopen(source, &in, OS_FILE_READ) != 1) {
        OS_DIAG_TRACE(1, "%s: OS_FILE_fopen %s failed", kFn, source);
        return 2;
    }
    int c = 0;
    char first[kMergeLine + 1] = "";
    char line[kMergeLine + 1];
    while (OS_FILE_fgets(line, kMergeLine, in) == 1) {
        std::size_t n = std::strlen(line);
        // The newline is put back before the comparison as well, so that line and the remembered
        // first line have the same form. The buffer is one byte larger than the room given to
        // OS_FILE_fgets, which leaves space for it.
        line[n++] = '\n';
        line[n] = '\0';
        // With header_lines 0 nothing is ever remembered and first stays empty. A line has at
        // least its newline, so it cannot match and all lines are copied.
        if (std::strcmp(line, first) == 0) {
            c = 1;   // a repeated header: a concatenated file starts over
        } else if (c < header_lines) {
            if (target_has_content == 0) OS_FILE_write(target, line, static_cast<int>(n));
            if (c == 0) std::memcpy(first, line, n + 1);
            ++c;
        } else {
            OS_FILE_write(target, line, static_cast<int>(n));
        }
    }
    OS_FILE_fclose(in);
    OS_DIAG_TRACE(4, "<<< %s exit", kFn);
    return 1;
}

// Appends each file that matches the pattern to target and deletes it once merged. A file that
// cannot be merged is left in the directory and the loop goes on with the next.
int os_file_get_file_list_and_merge(const char* source_dir, const char* target, int header_lines,
                                    const char* pattern) {
    static const char* const kFn = "os_file_get_file_list_and_merge";
    OS_DIAG_TRACE(4, ">>> %s enter with dir to merge %s using filter %s to file %s", kFn, source_dir, pattern, target);
    // Has to be asked before the open for appending, which creates the file and would make the
    // answer useless.
    int has_content = OS_FILE_check_existence(target, 0) == 1 ? 1 : 0;
    int rc = 1;
    fd_reg* out = nullptr;
    if (OS_FILE_open(&out, target, OS_FILE_APPEND) != 1) {
        OS_DIAG_TRACE(4, "%s: OS_FILE_open for %s failed", kFn, target);
        return 2;
    }
    std::vector<std::string> names;
    if (!plat::find_files(join(source_dir, pattern), &names)) {
        OS_DIAG_TRACE(4, "%s: failed to opem directory '%s' with pattern %s", kFn, source_dir, pattern);
        rc = 2;
    }
    for (std::size_t k = 0; rc == 1 && k < names.size(); ++k) {
        const std::string entry = join(source_dir, names[k].c_str());
        // The target may lie in the directory and match the pattern itself. Merging it would
        // append the file to itself and then delete it. The paths are compared as text.
        if (OS_FILE_is_directory(entry.c_str()) || entry == target) continue;
        if (os_file_merge_one_file(entry.c_str(), header_lines, has_content, out) == 1) {
            OS_DIAG_TRACE(5, "%s: File %s was merged into %s ", kFn, entry.c_str(), target);
            // From the second merged file on, header lines are dropped, as the first has already
            // brought them.
            has_content = 1;
            if (OS_FILE_delete(entry.c_str()) != 1) {
                OS_DIAG_TRACE(1, "%s: Failed to delete file '%s'", kFn, entry.c_str());
            }
        } else {
            OS_DIAG_TRACE(5, "%s: Failed to merge file %s into %s ", kFn, entry.c_str(), target);
        }
    }
    if (OS_FILE_close(out) != 1) OS_DIAG_TRACE(4, "%s: Failed to close file   '%s'", kFn, target);
    // Nothing was merged and the target did not exist before, so the empty file made by the open
    // is taken away again.
    if (has_content == 0 && OS_FILE_delete(target) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to delete file '%s'", kFn, target);
        rc = 2;
    }
    OS_DIAG_TRACE(4, "<<< %s exit", kFn);
    return rc;
}

// Merges the matching files into one target and starts a new generation when that has grown past
// the configured size. Returns 2 for a null argument or a failed merge.
int OS_FILE_merge_files(const char* source_dir, const char* pattern, const char* name, const char* target_dir,
                        int header_lines, int dated) {
    static const char* const kFn = "OS_FILE_merge_files";
    OS_DIAG_TRACE(4, ">>> %s enter", kFn);
    if (source_dir == nullptr || pattern == nullptr || name == nullptr || target_dir == nullptr) return 2;
    // The setting is in megabytes; the default of 10 gives 10485760 bytes.
    const std::int64_t limit = static_cast<std::int64_t>(config_int("LIMIT_LOG_FILE_SIZE", 10)) * kMegabyte;
    const int versions = config_int("LIMIT_LOG_VERSIONS", 10);
    char given_name[OS_FILE_PATH_SIZE];
    char directory[OS_FILE_PATH_SIZE];
    char target[OS_FILE_PATH_SIZE] = "";
    std::snprintf(given_name, sizeof given_name, "%s", name);
    std::snprintf(directory, sizeof directory, "%s", target_dir);
    if (OS_FILE_build_filetype(given_name, dated, target, directory, OS_FILE_TYPE_DATED) != 1) {
        OS_DIAG_TRACE(4, "%s: Failed to create file name  %s", kFn, target);
    }
    if (os_file_get_file_list_and_merge(source_dir, target, header_lines, pattern) != 1) {
        OS_DIAG_TRACE(1, "%s: function failed os_file_get_file_list_and_merge", kFn);
        return 2;
    }
    std::int64_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    if (OS_FILE_stat64(target, &size, &spare, cdate, mdate) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to stat  file   '%s'", kFn, target);
    } else if (size > limit) {
        int count = g_merge_generation.load();
        OS_FILE_rename_to_old_version(target, &count, versions);
        g_merge_generation.store(count);
    }
    OS_DIAG_TRACE(4, "<<<< %s exit", kFn);
    return 1;
}

// ---- Clean-up ------------------------------------------------------------------------------------

int OS_FILE_dir_delete(const char* directory) {
    static const char* const kFn = "OS_FILE_dir_delete";
    if (directory == nullptr) return 2;
    OS_DIAG_TRACE(3, "%s: Enter for '%s'", kFn, directory);
    OS_FILE_dir* listing = nullptr;
    if (OS_FILE_dir_open(&listing, directory) != 1) {
        OS_DIAG_TRACE(4, "%s: failed in OS_FILE_dir_open of directory : %s", kFn, directory);
        return 2;
    }
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) {
        OS_DIAG_TRACE(4, "%s: got file: %s", kFn, name);
        const std::string entry = join(directory, name);
        int rc;
        if (OS_FILE_is_directory(entry.c_str())) {
            OS_DIAG_TRACE(4, "%s: '%s' is a directory. calling recursively", kFn, entry.c_str());
            rc = OS_FILE_dir_delete(entry.c_str());
        } else {
            rc = OS_FILE_delete(entry.c_str());
        }
        if (rc != 1) {
            OS_DIAG_TRACE(4, "%s: failed in deleting '%s'. Exiting.", kFn, entry.c_str());
            // Each level of the recursion has its own listing open, so it is closed on this early
            // way out too.
            OS_FILE_dir_close(listing);
            return 2;
        }
    }
    OS_FILE_dir_close(listing);
    // rmdir removes nothing but an empty directory, so an entry added during the walk makes it
    // fail and is not lost.
    if (plat::rmdir(directory) != 0) {
        OS_DIAG_TRACE(4, "%s: failed in deleting empty dir '%s'. Exiting.", kFn, directory);
        return 2;
    }
    OS_DIAG_TRACE(3, "%s: Exit for '%s'", kFn, directory);
    return 1;
}

// Deletes the plain files whose last change is at least the given number of days back and leaves
// subdirectories alone. A file that cannot be examined is passed over.
int OS_FILE_dir_rm_old_files(const char* directory, int days) {
    char now[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, now);
    // Cut to the eight digits of the day, as mdate is below, so ages are whole calendar days and
    // the hour plays no part.
    now[8] = '\0';
    OS_FILE_dir* listing = nullptr;
    // A null or unreadable directory counts as having nothing to remove, so the result is 1.
    if (directory == nullptr || OS_FILE_dir_open(&listing, directory) != 1) return 1;
    char name[OS_FILE_PATH_SIZE];
    while (OS_FILE_dir_next(listing, name) == 1) {
        const std::string entry = join(directory, name);
        if (OS_FILE_is_directory(entry.c_str())) {
            OS_DIAG_TRACE(4, "%s ignore directory when deleting", entry.c_str());
            continue;
        }
        std::uint32_t size = 0;
        int spare = 0;
        char cdate[OS_FILE_CDATE_SIZE];
        char mdate[OS_FILE_MDATE_SIZE];
        if (OS_FILE_stat(entry.c_str(), &size, &spare, cdate, mdate) != 1) continue;
        mdate[8] = '\0';
        // With days 7, a file changed seven days ago goes and one changed six days ago stays. With
        // days 0, files changed today go too.
        if (GM_TIME_days_diff(now, mdate) >= days) {
            OS_DIAG_TRACE(2, "Removing '%s'", entry.c_str());
            OS_FILE_dir_remove_entry(directory, entry.c_str());
            OS_FILE_delete(entry.c_str());
        }
    }
    // The result is that of closing the listing; a file that could not be deleted does not show in
    // it.
    return OS_FILE_dir_close(listing);
}

// The part after the last separator is the pattern, and the part before it is put in front of each
// name found. Returns 1 when at least one name matched, whether or not its deletion worked, and 2
// when none did.
int OS_FILE_delete_by_pattern(const char* path) {
    if (path == nullptr) return 2;
    std::string search(path);
    std::size_t cut = search.rfind('\\');
    // A '/' is looked for only when the path has no '\' at all.
    if (cut == std::string::npos) cut = search.rfind('/');
    // Without a directory part the names are those of the current directory.
    const std::string directory = cut == std::string::npos ? std::string() : search.substr(0, cut);
    std::vector<std::string> names;
    if (!plat::find_files(search, &names)) return 2;
    bool matched = false;
    for (const std::string& n : names) {
        // Skips "." and ".." and with them every other name that starts with a dot, so such files
        // are neither deleted nor counted as a match.
        if (n.empty() || n[0] == '.') continue;
        matched = true;
        const std::string entry = directory.empty() ? n : join(directory.c_str(), n.c_str());
        OS_FILE_delete(entry.c_str());
    }
    return matched ? 1 : 2;
}

// ---- Free space -----------------------------------------------------------------------------------

namespace {

// Zero, a negative number and text that atoi reads as 0 all give the fallback, so a bad entry
// cannot switch the space check off.
unsigned long min_space_setting(const char* key, unsigned long fallback) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1) return fallback;
    int v = std::atoi(value);
    if (v > 0) return static_cast<unsigned long>(v);
    OS_DIAG_TRACE(4, "atoi has returned a negative value, default will be used instead");
    return fallback;
}

}  // namespace

unsigned long os_file_getMinFreeSpace() {
    unsigned long mb = min_space_setting("MIN_FREE_SPACE", 50);
    OS_DIAG_TRACE(4, "os_file_getMinFreeSpace: minimum free space in MB required by the agent: %lu", mb);
    return mb;
}

unsigned long os_file_getMinFreeSpaceWarn() {
    unsigned long mb = min_space_setting("MIN_FREE_SPACE_WARN", 100);
    OS_DIAG_TRACE(4, "os_file_getMinFreeSpaceWarn: minimum free space in MB recommended by the agent: %lu", mb);
    return mb;
}

// Measures the disk that holds the configured AGENT_DIR, whatever path is passed. Returns 1 above
// the warning limit, OS_FILE_RC_SPACE_LOW between the two limits and 2 otherwise. It also switches
// diagnostics through OS_DIAG_disable, and it can block for a minute.
int OS_FILE_checkDiskFreeSpace(const char*) {
    static const char* const kFn = "OS_FILE_checkDiskFreeSpace";
    OS_DIAG_TRACE(4, "OS_FILE_checkDiskFreeSpace");
    char agent_dir[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "AGENT_DIR", agent_dir, sizeof agent_dir) != 1) {
        OS_DIAG_trace("Error: Failed to obtain agent working directory");
        return 2;
    }
    const int retry_count = 1;
    OS_DIAG_TRACE(4, "retry_count is: %d", retry_count);
    // With the defaults of 50 and 100 MB the limits are 52428800 and 104857600 bytes.
    const auto minimum = static_cast<std::int64_t>(os_file_getMinFreeSpace()) * kMegabyte;
    const auto warning = static_cast<std::int64_t>(os_file_getMinFreeSpaceWarn()) * kMegabyte;
    OS_DIAG_TRACE(4, "%s: Minimum free space: %lld Bytes. Warning free space: %lld Bytes", kFn,
                  static_cast<long long>(minimum), static_cast<long long>(warning));
    for (int i = 0; i <= retry_count; ++i) {
        if (i > 0) OS_DIAG_TRACE(4, "retry check %d out of %d.", i, retry_count);
        plat::DiskSpace space;
        // A failed measurement uses up a round without the wait, so two in a row return 2 at once
        // and leave the diagnostics setting as it was.
        if (!plat::disk_space(agent_dir, &space)) {
            OS_DIAG_trace("Error: GetDiskFreeSpaceEx has failed with error: '%d'", errno);
            continue;
        }
        OS_DIAG_TRACE(4, "Free bytes for Caller: %lld and Total bytes for Caller: %lld and Free bytes on disk: %lld",
                      static_cast<long long>(space.available), static_cast<long long>(space.total),
                      static_cast<long long>(space.free));
        // The limit itself is not enough: with exactly 100 MB free and the default settings, the
        // result is the low-space code.
        if (space.available > warning) {
            // Takes back the OS_DIAG_disable(1) of an earlier failed check, ahead of the trace
            // that reports the recovery.
            OS_DIAG_disable(0);
            OS_DIAG_TRACE(4, "There is enough free space");
            return 1;
        }
        if (space.available > minimum) {
            OS_DIAG_disable(0);
            OS_DIAG_TRACE(4, "There is enough free space but it is below the recommended amount ");
            return OS_FILE_RC_SPACE_LOW;
        }
        OS_DIAG_TRACE(1, "WARNING: The disk free space is %lld bytes while a minimum of %lld bytes are required",
                      static_cast<long long>(space.available), static_cast<long long>(minimum));
        // The first shortage is given 60 seconds to pass, and the second measurement decides.
        if (i < retry_count) {
            OS_DIAG_TRACE(4, "waiting %d seconds for next check.", 60);
            plat::clock_sleep_ms(60 * 1000);
        } else {
            OS_DIAG_disable(1);
            OS_DIAG_TRACE(4, "final check failed. exiting.");
            return 2;
        }
    }
    // Reached only when the last measurement itself failed, since the final round returns in all
    // other cases.
    return 2;
}
