// Small file utilities: printing a text file, the widest line of a file, line ends in a
// buffer, links in the agent directory, the server port and security-policy tables kept in
// the configuration, the drive map, a file's dates and its size and age without date texts,
// and the hooks through which other
// platforms keep directory indexes, owners and host data (they do nothing here).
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
#include "runtime/os/os_file_internal.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_futil.h"
#include "runtime/platform/plat_launch.h"

// ---- Printing ------------------------------------------------------------------------------------

int OS_FILE_print(const char* path, const char* device) {
    static const char* const kFn = "OS_FILE_print";
    // The result is 1 when the whole file was printed and 2 for anything else: no path, a file
    // that does not open, a printer that does not start, or a line that fails to print.
    if (path == nullptr) return 2;
    std::FILE* in = plat::fopen(path, "r");
    if (in == nullptr) return 2;
    plat::PrintDevice* printer = plat::open_print_device(device != nullptr ? device : "");
    if (printer == nullptr || !printer->start_page(path)) {
        OS_DIAG_trace("%s: %s", kFn, plat::error_text(plat::last_error()));
        plat::close_print_device(printer);
        std::fclose(in);
        return 2;
    }
    int rc = 1;
    // fgets puts at most 498 characters in this buffer, so a longer line arrives in pieces and
    // each piece is printed as a line of its own. A line of 600 characters takes two rows.
    char line[499];
    int y = 0;
    while (std::fgets(line, sizeof line, in) != nullptr) {
        std::size_t n = std::strlen(line);
        // Strips at most two trailing control characters, which covers "\r\n" as well as a lone
        // "\n". The cast to unsigned matters: with a signed char, bytes from 0x80 up would be
        // negative, count as smaller than a blank and be cut from the end of the text.
        for (int k = 0; k < 2 && n > 0 && static_cast<unsigned char>(line[n - 1]) < ' '; ++k) line[--n] = '\0';
        if (!printer->text_out(0, y, line)) {
            OS_DIAG_trace("%s: %s", kFn, plat::error_text(plat::last_error()));
            rc = 2;
            // Leaves the loop rather than the function, so that the file, the document and the
            // printer are still closed below.
            break;
        }
        // The rows are 100 device units apart: the first line is drawn at y 0, the third at y 200.
        y += 100;
    }
    std::fclose(in);
    printer->end_document();
    plat::close_print_device(printer);
    return rc;
}

// ---- Widths and line ends --------------------------------------------------------------------------

int OS_FILE_width(const char* path, int* length, int limit) {
    // The width found goes to *length, which is 0 for an empty file and also when the file does
    // not open. The return value tells whether the file could be read and stayed under the limit.
    if (path == nullptr || length == nullptr) return 2;
    OS_DIAG_TRACE(4, "OS_FILE_width. cur_dir: %s", plat::current_dir().c_str());
    OS_DIAG_TRACE(4, "OS_FILE_width. file_name='%s'. max_support: %d.", path, limit);
    *length = 0;
    std::FILE* in = plat::fopen(path, "r");
    if (in == nullptr) {
        OS_DIAG_TRACE(4, "OS_FILE_width - failed to open");
        return 2;
    }
    int rc = 1;
    // At most 499 characters are read at a time, so a longer line is measured in pieces and no
    // width above 499 is reported. The line feed counts too: "abc" with its line feed has width 4.
    char line[500];
    while (std::fgets(line, sizeof line, in) != nullptr) {
        const int n = static_cast<int>(std::strlen(line));
        if (n > *length) *length = n;
        // A limit of 0 or less switches this check off. Otherwise a line that just reaches the
        // limit already ends the scan with 2: with limit 4, "abc" and its line feed is too wide.
        // *length then holds the width of that line, as the earlier ones were all shorter than the
        // limit.
        if (limit > 0 && n >= limit) {
            OS_DIAG_TRACE(4, "OS_FILE_width - read long line len: %d. line: %s", n, line);
            rc = 2;
            break;
        }
    }
    std::fclose(in);
    return rc;
}

// Puts a '\r' before each '\n' in place, even where one already stands there. *length is the text
// length on entry and the grown length on return; a length of 0 or less returns 1 with the buffer
// untouched.
int OS_FILE_text_to_dos(char* buffer, int* length, std::size_t capacity) {
    if (buffer == nullptr || length == nullptr) return 2;
    if (*length <= 0) return 1;
    const auto len = static_cast<std::size_t>(*length);
    std::size_t feeds = 0;
    for (std::size_t k = 0; k < len; ++k) feeds += buffer[k] == '\n' ? 1 : 0;
    const std::size_t grown = len + feeds;
    // The capacity must also hold the closing zero. "a\nb\n" has length 4 and 2 line feeds, so it
    // grows to 6 and needs 7 bytes. When the room is too small, neither the buffer nor *length has
    // been changed yet.
    if (grown + 1 > capacity) return 2;
    buffer[grown] = '\0';
    std::size_t to = grown;
    // Works from the back so that no byte is overwritten before it has been read. For "a\nb\n" the
    // last '\n' moves from 3 to 5 with its '\r' at 4, 'b' goes to 3, the first '\n' to 2 with '\r'
    // at 1, and 'a' stays at 0.
    for (std::size_t from = len; from-- > 0;) {
        buffer[--to] = buffer[from];
        if (buffer[from] == '\n') buffer[--to] = '\r';
    }
    *length = static_cast<int>(grown);
    return 1;
}

// The way back compacts the text from front to back, which is possible in place because the write
// position never passes the read position. Every '\r' is dropped, not just one before a '\n', and
// the byte 0x1a becomes a line feed: "a\r\nb\x1a" of length 5 turns into "a\nb\n" of length 4.
int OS_FILE_text_from_dos(char* buffer, int* length) {
    if (buffer == nullptr || length == nullptr) return 2;
    if (*length <= 0) return 1;
    const auto len = static_cast<std::size_t>(*length);
    std::size_t to = 0;
    for (std::size_t from = 0; from < len; ++from) {
        char c = buffer[from];
        if (c == '\r') continue;
        buffer[to++] = c == '\x1a' ? '\n' : c;
    }
    // The closing zero is written only if the text shrank. The capacity is not known here, and at
    // full length the zero would land one byte past the text the caller vouched for.
    if (to < len) buffer[to] = '\0';
    *length = static_cast<int>(to);
    return 1;
}

// ---- Links in the agent directory ------------------------------------------------------------

int OS_FILE_symlink_exists(const char* text, char* target) {
    static const char* const kFn = "OS_FILE_symlink_exists";
    OS_DIAG_TRACE(4, "Enter %s", kFn);
    char agent_dir[GM_PARAM_GET_SIZE] = "";
    // This is the only failure that gives 2. Otherwise the result is 1 whether or not a link
    // matched; a match shows only in target, which stays as the caller left it when there is none.
    if (GM_PARAM_get_sized("CONFIG", "AGENT_DIR", agent_dir, sizeof agent_dir) != 1) {
        OS_DIAG_TRACE(1, "Exit %s: with Error: %s", kFn, "Failed to get Agent home directory.");
        return 2;
    }
    // An empty or null text is found in every string, so it matches every link in the directory.
    const std::string wanted(text != nullptr ? text : "");
    std::string dir(agent_dir);
    for (const std::string& name : plat::list_dir(dir)) {
        std::string link;
        // Entries that cannot be read as a link, such as plain files, are passed over.
        if (!plat::read_link(dir + "\\" + name, &link)) continue;
        // What a listing shows of a link: its name and, in brackets, its target.
        const std::string shown = name + " [" + link + "]";
        if (shown.find(wanted) == std::string::npos) continue;
        while (link.size() > 1 && (link.back() == '/' || link.back() == '\\')) link.pop_back();
        // Only the last part of the link's path is handed out: "D:\apps\v2\" loses its closing
        // separator above and gives "v2". A path without a separator is taken whole.
        std::size_t cut = link.find_last_of("/\\");
        std::string last = cut == std::string::npos ? link : link.substr(cut + 1);
        // The loop goes on after a match, so with several matches the one listed last stays in
        // target. The caller's buffer must have OS_FILE_PATH_SIZE bytes.
        if (target != nullptr) std::snprintf(target, OS_FILE_PATH_SIZE, "%s", last.c_str());
    }
    OS_DIAG_TRACE(4, "exit %s ", kFn);
    return 1;
}

// ---- The server port and security-policy tables ----------------------------------------------

int OS_FILE_update_CONFIG_qrnhost_port(int port) {
    OS_DIAG_TRACE(4, "OS_FILE_update_CONFIG_qrnhost_port");
    char value[GM_PARAM_GET_SIZE] = "";
    // A value that cannot be fetched is treated as empty, so the port is then stored as "8000/"
    // with nothing after the slash.
    if (GM_PARAM_get_sized("CONFIG", "ATCMNDATA", value, sizeof value) != 1) value[0] = '\0';
    const char* slash = std::strchr(value, '/');
    // atoi stops at the slash; the old port is used only in the traces.
    const int old_port = std::atoi(value);
    const char* rest = slash != nullptr ? slash + 1 : "";
    char updated[GM_PARAM_GET_SIZE];
    // Only the part before the first slash is replaced: "7005/7006" with port 8000 becomes
    // "8000/7006". A value without a slash is replaced as a whole.
    std::snprintf(updated, sizeof updated, "%d/%s", port, rest);
    // The save is tried only after the set has succeeded. If the save fails, the value already set
    // is not put back here.
    if (GM_PARAM_set("CONFIG", "ATCMNDATA", updated) != 1 || GM_PARAM_save("CONFIG") != 1) {
        OS_DIAG_TRACE(1, "failed to update Quarnel/Server port in CONFIG. from port: %d to port: %d", old_port, port);
        return 2;
    }
    OS_DIAG_TRACE(4, "succeed update Quarnel/Server port in CONFIG. from port: %d to port: %d", old_port, port);
    return 1;
}

namespace {

// The policy table "SecurityPolicy\<part>\<table>" of the application; false for an unknown one.
bool policy_table(const char* application, const char* table, char* out, std::size_t size) {
    // A null or empty application means the site policy. The names are compared exactly, including
    // case.
    const char* app = application != nullptr ? application : "";
    const char* part;
    if (app[0] == '\0' || std::strcmp(app, "site") == 0) {
        part = "SecurityPolicy\\site";
    } else if (std::strcmp(app, "AG") == 0) {
        part = "SecurityPolicy\\AG";
    } else if (std::strcmp(app, "RU") == 0) {
        part = "SecurityPolicy\\RU";
    } else {
        // The output buffer is not written for an unknown application, so callers must not use it
        // then.
        return false;
    }
    std::snprintf(out, size, "%s\\%s", part, table != nullptr ? table : "");
    return true;
}

}  // namespace

// Reads one key in three steps: build the table's name, load that table, fetch the key from it. An
// unknown application has its own return code, so a caller can tell it from a failed load or
// fetch, which give 2. No size is passed for value, so it must have room for whatever GM_PARAM_get
// may store.
int OS_FILE_get_ssl_param(const char* application, const char* table, const char* key, char* value) {
    static const char* const kFn = "OS_FILE_get_ssl_param";
    char name[OS_FILE_PATH_SIZE];
    if (!policy_table(application, table, name, sizeof name)) {
        OS_DIAG_TRACE(1, "%s : unknown app '%s'", kFn, application != nullptr ? application : "");
        return OS_FILE_RC_UNKNOWN_APP;
    }
    if (GM_PARAM_load_option1(name, GM_PARAM_LOAD_FORCE, 0) != 1) {
        OS_DIAG_TRACE(1, "%s ERROR: from GM_PARAM_load", kFn);
        return 2;
    }
    if (key == nullptr || value == nullptr || GM_PARAM_get(name, key, value) != 1) {
        OS_DIAG_TRACE(1, "%s ERROR: from GM_PARAM_get", kFn);
        return 2;
    }
    return 1;
}

// Takes the same path as OS_FILE_get_ssl_param, then sets and saves the key under the same table
// name. A return of 1 means that the save succeeded too; on 2 the set may already have been made.
int OS_FILE_set_ssl_param(const char* application, const char* table, const char* key, const char* value) {
    static const char* const kFn = "OS_FILE_set_ssl_param";
    char name[OS_FILE_PATH_SIZE];
    if (!policy_table(application, table, name, sizeof name)) {
        OS_DIAG_trace("%s : unknown app '%s'", kFn, application != nullptr ? application : "");
        return OS_FILE_RC_UNKNOWN_APP;
    }
    if (GM_PARAM_load_option1(name, GM_PARAM_LOAD_FORCE, 0) != 1) {
        OS_DIAG_trace("%s ERROR: from GM_PARAM_load", kFn);
        return 2;
    }
    if (key == nullptr || value == nullptr || GM_PARAM_set(name, key, value) != 1 || GM_PARAM_save(name) != 1) {
        OS_DIAG_trace("%s ERROR: failed to store '%s' in %s", kFn, key != nullptr ? key : "", name);
        return 2;
    }
    return 1;
}

int OS_FILE_get_drive_map(char* value) { return GM_PARAM_subtable_get("APPLMAP", "DRMAP", "WIN", value); }

// ---- A file's dates ---------------------------------------------------------------------------------

int OS_FILE_update_file_dates(const char* path) {
    static const char* const kFn = "OS_FILE_update_file_dates";
    if (path == nullptr) return 2;
    OS_DIAG_TRACE(4, ">>> %s enter with file <%s>", kFn, path);
    int rc = 1;
    if (plat::set_file_times(path, plat::clock_now().sec) != 0) {
        // errno is copied at once, because the trace calls below may change it.
        const int err = errno;
        // The cases differ only in the trace text; the caller gets 2 for each of them.
        switch (err) {
            case ENOENT:
                OS_DIAG_TRACE(2, "%s: Failed updating times for file <%s>. File or path not found. errno='%d'.", kFn,
                              path, err);
                break;
            case EACCES:
            case EPERM:
                OS_DIAG_TRACE(2, "%s: Failed updating times for file <%s>. Access denied. errno='%d'.", kFn, path, err);
                break;
            case EINVAL:
                OS_DIAG_TRACE(2, "%s: Failed updating times for file <%s>. Invalid times argument. errno='%d'.", kFn,
                              path, err);
                break;
            case EMFILE:
                OS_DIAG_TRACE(2, "%s: Failed updating times for file <%s>. No more file handles available. errno='%d'.",
                              kFn, path, err);
                break;
            default:
                OS_DIAG_TRACE(2, "%s: Failed updating times for file <%s>. errno='%d'.", kFn, path, err);
                break;
        }
        rc = 2;
    }
    OS_DIAG_TRACE(4, "<<< %s exit with rc='%d'", kFn, rc);
    return rc;
}

int OS_FILE_stat_times(const char* path, std::int64_t* size, std::int64_t* seconds) {
    // It stands for OS_FILE_stat, whose traces it keeps.
    static const char* const kFn = "OS_FILE_stat";
    if (path == nullptr || size == nullptr || seconds == nullptr) return 2;
    const int rc = os_file_reg_times(path, size, seconds);
    // Here 2 means that the first lookup had no answer, and the search goes on to the disk. Any
    // other code is final and is returned as it is.
    if (rc != 2) return rc;
    // Looked for on disk as OS_FILE_stat looks: a job's status file that is not there yet is
    // looked for again and again while its submission is waited for, and its folder's kept
    // names answer those looks.
    plat::FileTimes t;
    if (!os_file_disk_times(kFn, path, &t)) return 2;
    *size = t.size;
    *seconds = t.mtime;
    // The date texts serve only the traces, so the conversions are skipped unless that trace level
    // is wanted. A conversion that returns 0 leaves an empty text.
    if (OS_DIAG_level_wanted(4)) {
        char cdate[OS_FILE_CDATE_SIZE] = "";
        char mdate[OS_FILE_MDATE_SIZE] = "";
        if (GM_TIME_fmt_local_ms(GM_TIME_FMT_YYYYMMDDHHMMSSFFF, t.mtime, t.mtime_ms, mdate) == 0) mdate[0] = '\0';
        if (GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, t.birth, cdate) == 0) cdate[0] = '\0';
        OS_DIAG_TRACE(4, "%s file_modify_date: '%s'", kFn, mdate);
        OS_DIAG_TRACE(4, "%s file_creation_date: '%s'", kFn, cdate);
    }
    return 1;
}

// ---- Hooks of other platforms -----------------------------------------------------------------------

int OS_FILE_get_host_info(const char*, int*) { return 2; }
int OS_FILE_register_listen_port(int) { return 2; }
// The directory and owner hooks answer 1, so that callers carry on as after a success, while the
// port hook above answers 2.
int OS_FILE_dir_add_entry(const char*, const char*) { return 1; }
int OS_FILE_dir_remove_entry(const char*, const char*) { return 1; }
int OS_FILE_set_agent_owner(const char*) { return 1; }

// Changes no owner and reports 1 for any input. Null arguments are traced as empty strings, since
// "%s" must not be given a null pointer.
int OS_FILE_chown(const char* owner, const char* path) {
    const int rc = 1;
    OS_DIAG_TRACE(4, "OS_FILE_chown. file %s, owner %s, rc=%d", path != nullptr ? path : "",
                  owner != nullptr ? owner : "", rc);
    return rc;
}
