// The agent's kinds of files and small path helpers.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_thread.h"

namespace {

// One counter for the whole process: it separates two names made by one thread within the same
// millisecond. Relaxed order is enough, since only the distinctness of the values matters and no
// other memory is published through it.
std::atomic<int> g_unique_counter{0};

// snprintf into a path buffer; false (the buffer untouched) when the result would not fit.
bool put(char* out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The text is built in tmp and copied only when whole, so out may also be one of the arguments.
// out comes without a size: a caller must give it OS_FILE_PATH_SIZE bytes, unless its format
// cannot produce that much.
bool put(char* out, const char* format, ...) {
    char tmp[OS_FILE_PATH_SIZE];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(tmp, sizeof tmp, format, args);
    va_end(args);
    // vsnprintf returns the length the whole text needs without its terminator, so a result equal
    // to sizeof tmp is already one character too long.
    if (n < 0 || static_cast<std::size_t>(n) >= sizeof tmp) {
        OS_DIAG_TRACE(2, "OS_FILE_build_filetype: the path does not fit in %d characters",
                      static_cast<int>(OS_FILE_PATH_SIZE - 1));
        return false;
    }
    std::memcpy(out, tmp, static_cast<std::size_t>(n) + 1);
    return true;
}

// prod, a folder and a name joined by "\".
bool under_prod(char* out, const char* prod, const char* folder, const char* name) {
    return put(out, "%s\\%s\\%s", prod, folder, name);
}

}  // namespace

// Gives 1 for the process types 2, 4 and 9, and 2 for any other type or a null buffer. The copies
// are not bounded: name must hold at least 25 bytes, the length of the text for an unsupported
// type with its terminator.
int OS_FILE_get_life_check_file(int process_type, char* name) {
    static const char* const kFn = "OS_FILE_get_life_check_file";
    if (name == nullptr) return 2;
    switch (process_type) {
        case 2: std::strcpy(name, "listener_is_alive"); return 1;
        case 4: std::strcpy(name, "tracker_is_alive"); return 1;
        case 9: std::strcpy(name, "router_is_alive"); return 1;
        default:
            OS_DIAG_TRACE(2, "%s: Unsupported process type: %d", kFn, process_type);
            // The buffer gets a text on this failure too, so a caller must go by the result and
            // not by whether name was filled.
            std::strcpy(name, "Unsupported process file");
            return 2;
    }
}

// Replaces each character listed below by '%' and its two-digit hexadecimal code, so that a whole
// path can serve as one file name: "a:b" becomes "a%3ab". A null name gives an empty result; a
// name too long for the buffer is cut.
void os_file_normalize_filename(const char* name, char* result, std::size_t size) {
    if (result == nullptr || size == 0) return;
    std::size_t o = 0;
    for (const char* p = name != nullptr ? name : ""; *p != '\0'; ++p) {
        const bool special = std::strchr("\\/:*?<>|", *p) != nullptr;
        const std::size_t need = special ? 3 : 1;
        // Stops while a byte is still free for the terminator. With size 4 one escape fits at o =
        // 0 (0 + 3 < 4), with size 3 it does not and the result stays empty.
        if (o + need >= size) break;   // never a cut escape
        if (special) {
            // The limit of 4 counts the terminator snprintf adds, which the check above has left
            // room for; the next character or the final terminator overwrites it.
            std::snprintf(result + o, 4, "%%%02x", static_cast<unsigned char>(*p));
        } else {
            result[o] = *p;
        }
        o += need;
    }
    result[o] = '\0';
    OS_DIAG_TRACE(4, "%s: In file name '%s', Out file name '%s'", "os_file_normalize_filename",
                  name != nullptr ? name : "", result);
}

// Joins thread id, milliseconds and counter: thread 4711 at 7 ms with counter 12 gives
// "4711_007_12". The caller's buffer must hold 64 bytes. The seconds are fetched only because the
// call delivers both; they are not part of the name.
void os_file_build_unique_filename(char* result) {
    if (result == nullptr) return;
    std::int64_t sec = 0;
    std::uint16_t ms = 0;
    OS_TIME_get_time_ms(&sec, &ms);
    const int counter = g_unique_counter.fetch_add(1, std::memory_order_relaxed);
    std::snprintf(result, 64, "%lu_%.3d_%d", static_cast<unsigned long>(plat::thread_id()), static_cast<int>(ms),
                  counter);
    OS_DIAG_TRACE(4, "os_file_build_unique_filename: output file name='%s'", result);
}

// Takes the alternative folder only when the file already exists there; otherwise the default
// folder, without looking whether the file is in it. So a file still to be created lands in the
// default folder. Null parts count as empty, and a result that does not fit is emptied and
// answered with 2.
int OS_FILE_make_path(char* result, const char* default_dir, const char* alternative_dir, const char* file_name,
                      std::size_t size) {
    if (result == nullptr || size == 0) return 2;
    // Copies a part and drops its trailing blanks, so a field padded with blanks works as a path,
    // and an alternative folder of blanks only counts as not given. Leading blanks stay.
    auto trimmed = [](const char* s, char* out, std::size_t room) {
        std::snprintf(out, room, "%s", s != nullptr ? s : "");
        std::size_t n = std::strlen(out);
        while (n > 0 && out[n - 1] == ' ') out[--n] = '\0';
    };
    char alt[OS_FILE_PATH_SIZE * 2];
    char def[OS_FILE_PATH_SIZE * 2];
    char file[OS_FILE_PATH_SIZE * 2];
    trimmed(alternative_dir, alt, sizeof alt);
    trimmed(default_dir, def, sizeof def);
    trimmed(file_name, file, sizeof file);
    const char* chosen = def;
    if (alt[0] != '\0') {
        std::size_t n = std::strlen(alt);
        // One closing separator is taken off in place, so both the probe and the final path are
        // joined with a single "\".
        if (alt[n - 1] == '/' || alt[n - 1] == '\\') alt[n - 1] = '\0';
        // Room for both parts at full length: with P for OS_FILE_PATH_SIZE, (2P - 1) + 1 separator
        // + (2P - 1) + 1 terminator = 4P, so the probe is never cut.
        char probe[OS_FILE_PATH_SIZE * 4];
        std::snprintf(probe, sizeof probe, "%s\\%s", alt, file);
        if (plat::exists(probe)) chosen = alt;
    }
    int n = std::snprintf(result, size, "%s\\%s", chosen, file);
    if (n < 0 || static_cast<std::size_t>(n) >= size) {
        result[0] = '\0';
        return 2;
    }
    return 1;
}

// At least one character must follow the two backslashes, and forward slashes do not count:
// "\\srv" gives 1, while "\\" alone and "//srv" give 0.
int OS_FILE_is_unc_path(const char* path) {
    return path != nullptr && std::strlen(path) >= 3 && path[0] == '\\' && path[1] == '\\' ? 1 : 0;
}

namespace {

// Folders whose files may carry a job's variables or a request's values: many writers name
// their files there, so the folder decides rather than each name.
constexpr std::string_view kPrivateFolders[] = {"STATUS", "BACKUP", "PROCID", "SYSOUT", "TEMP"};

// The sizes are compared first because the views are not terminated: strncasecmp then stays inside
// both, and "TEMP" does not match the start of "TEMPORARY".
bool same_folder(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The components of a path as the file layer reads it: '\\' and '/' both separate, "." is passed
// over and ".." takes back the component before it. escapes: a ".." went above the path's start.
struct Components {
    static constexpr std::size_t kMax = 64;
    // These views point into the path given to split, so a Components must not outlive that text.
    std::string_view part[kMax];
    std::size_t n = 0;
    bool absolute = false;
    bool escapes = false;
};

bool is_separator(char c) { return c == '/' || c == '\\'; }

std::size_t offset_in(std::string_view p, const void* at) {
    return static_cast<std::size_t>(static_cast<const char*>(at) - p.data());
}

// Where the first separator of p stands, or p.size(). Two scans by memchr, one per separator:
// the library's find_first_of asks memchr of the two separators for every character instead.
std::size_t first_separator(std::string_view p) {
    // An empty view may have a null data pointer, which memchr must not be given; 0 is also its
    // size, so the "none found" answer holds.
    if (p.empty()) return 0;
    const void* slash = std::memchr(p.data(), '/', p.size());
    const std::size_t before = slash != nullptr ? offset_in(p, slash) : p.size();
    // Only the part before the slash is searched, so a hit here is the earlier of the two. For
    // "a\b/c" the slash is at 3 and the backslash found in the first three characters gives 1.
    const void* back = std::memchr(p.data(), '\\', before);
    return back != nullptr ? offset_in(p, back) : before;
}

// Where the last separator of p stands, or npos; the same two scans from the end.
std::size_t last_separator(std::string_view p) {
    if (p.empty()) return std::string_view::npos;
    const void* slash = ::memrchr(p.data(), '/', p.size());
    // The second scan starts just behind the last slash, so a hit there is the later separator.
    // For "a\b/c" the slash is at 3, "c" holds no backslash, and from - 1 gives 3 back.
    const std::size_t from = slash != nullptr ? offset_in(p, slash) + 1 : 0;
    const void* back = ::memrchr(p.data() + from, '\\', p.size() - from);
    if (back != nullptr) return offset_in(p, back);
    return slash != nullptr ? from - 1 : std::string_view::npos;
}

// Works on the text alone, without asking the disk, and adds to *c, so it needs a fresh
// Components. "/srv/./x/../DATA\t.dat" leaves srv, DATA and t.dat with absolute set: "." is
// skipped and ".." removes x.
void split(std::string_view p, Components* c) {
    c->absolute = !p.empty() && is_separator(p[0]);
    while (!p.empty()) {
        const std::size_t end = first_separator(p);
        const std::string_view part = p.substr(0, end);
        // The last component has no separator after it: there end + 1 would pass the end of the
        // view, which remove_prefix does not allow.
        p.remove_prefix(std::min(end + 1, p.size()));
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (c->n > 0) --c->n; else c->escapes = true;
        } else if (c->n < Components::kMax) {
            c->part[c->n++] = part;
        } else {
            c->escapes = true;   // deeper than any agent file: not taken for one
        }
    }
}

// The components from `at` on name a file in the agent's DATA folder or in a module's data
// folder (cm\<module>\data), at any depth below it.
bool in_table_folder(const Components& c, std::size_t at) {
    // at must not exceed c.n, or this unsigned subtraction wraps. The minimum counts ask for
    // something inside the folder: "DATA" alone has 1 component left and fails, "DATA\x.dat" has
    // 2, and "cm\m\data\x.dat" has the 4 the second form needs. They also keep the indexes below
    // c.n.
    const std::size_t left = c.n - at;
    if (left >= 2 && same_folder(c.part[at], "DATA")) return true;
    return left >= 4 && same_folder(c.part[at], "cm") && same_folder(c.part[at + 2], "data");
}

// The folder of the first `count` components of an absolute path is the agent directory (the
// current directory), told by their identities: a link or another spelling of it is the same.
bool is_agent_dir(const Components& c, std::size_t count) {
    std::string dir;
    for (std::size_t i = 0; i < count; ++i) {
        dir += '/';
        dir += c.part[i];
    }
    // Only device and inode are compared below: size and modification time belong to an identity
    // too, but can change between the two looks when a file is added to the folder. A folder that
    // cannot be examined counts as another one.
    plat::FileIdentity here{};
    plat::FileIdentity there{};
    return plat::file_identity(".", &here) && plat::file_identity(dir.empty() ? "/" : dir, &there) &&
           here.device == there.device && here.inode == there.inode;
}

// A table file, or any file beside the tables: the configuration tables and their backups,
// exports and audit log, keys and certificates in DATA, and a module's data files. Tables take
// passwords and keys under any name (an administration request may set one in any table), so
// the folder decides. A relative path is taken from the agent directory; an absolute one counts
// when it passes through the agent directory.
bool is_table_file(std::string_view path) {
    // Both kinds of table folder have a component "data": a path without one (a daily log, a
    // trace, a job's file) is told at the cost of one pass, without its components kept.
    bool data_component = false;
    // Only a filter: a component "data" anywhere, even as the file's own name, lets the path
    // through to the full check below.
    for (std::string_view rest = path; !rest.empty() && !data_component;) {
        const std::size_t end = first_separator(rest);
        data_component = same_folder(rest.substr(0, end), "DATA");
        rest.remove_prefix(std::min(end + 1, rest.size()));
    }
    if (!data_component) return false;
    Components c;
    split(path, &c);
    if (c.escapes) return false;
    if (!c.absolute) return in_table_folder(c, 0);
    // Every position is tried, because a folder above the agent may itself be called "data". For
    // "/srv/agent/DATA/x.dat" position 2 has the form, and "/srv/agent" is then compared with the
    // current directory. The text test stands first so that the disk is asked only when the form
    // fits.
    for (std::size_t at = 0; at + 1 < c.n; ++at) {
        if (in_table_folder(c, at) && is_agent_dir(c, at)) return true;
    }
    return false;
}

}  // namespace

// Asks in turn for the folder directly above the file, the table folders, and the table name in
// the file's stem; the first that matches decides. OS_FILE_create_mode relies on the answer for
// the permissions of a new file, so a change here changes who may read files created later.
bool OS_FILE_is_private_file(const char* path) {
    if (path == nullptr) return false;
    const std::string_view p(path);
    const std::size_t last = last_separator(p);
    const std::string_view base = last == std::string_view::npos ? p : p.substr(last + 1);
    if (last != std::string_view::npos) {
        const std::string_view dir = p.substr(0, last);
        const std::size_t before = last_separator(dir);
        // Just the last folder is compared with the list: "STATUS\a.txt" matches,
        // "STATUS\sub\a.txt" does not.
        const std::string_view folder = before == std::string_view::npos ? dir : dir.substr(before + 1);
        for (std::string_view f : kPrivateFolders) {
            if (same_folder(folder, f)) return true;
        }
        if (is_table_file(p)) return true;
    }
    // A table is named by its file's stem.
    char stem[OS_FILE_SUBKEY_SIZE];
    // The stem ends at the first dot, so "CONFIG.dat.bak" is looked up as "CONFIG". Without a dot
    // find returns npos and the minimum takes the whole name; a longer one is cut to the buffer.
    const std::size_t n = std::min(std::min(base.find('.'), base.size()), sizeof stem - 1);
    std::memcpy(stem, base.data(), n);
    stem[n] = '\0';
    // A path that ends in a separator, or a name that begins with a dot, has no stem and is not
    // looked up.
    return n > 0 && ULVAPI_UTILS_is_private_entry(stem, nullptr);
}

int OS_FILE_create_mode(const char* path) {
    return OS_FILE_is_private_file(path) ? plat::kOwnerOnlyMode : plat::kNewFileMode;
}

// Fills filename and fullname by kind and gives 1, or 2 on failure. What the inputs mean depends
// on the kind: run_number may be a process type or a variant, and filename may carry a name or a
// folder in. Both buffers need OS_FILE_PATH_SIZE bytes. Some paths start at the product directory,
// others are relative. After a 2 the buffers may already be partly filled.
int OS_FILE_build_filetype(char* name, int run_number, char* fullname, char* filename, int kind) {
    static const char* const kFn = "OS_FILE_build_filetype";
    OS_DIAG_TRACE(3, "OS_FILE_build_filetype");
    char b36[8] = {};
    if (kind != OS_FILE_TYPE_LIFE_CHECK) {
        GM_36_int_to_str(run_number, b36, 4, 0);
        b36[4] = '\0';
    }
    // Asked before the kind is looked at, so without a product directory even the kinds with a
    // relative path fail.
    const char* prod = OS_PROC_get_prod_dir();
    if (prod == nullptr || prod[0] == '\0') {
        OS_DIAG_trace("%s: Cannot retrieve Product directory", kFn);
        return 2;
    }
    if (fullname == nullptr || filename == nullptr) {
        OS_DIAG_trace("filename or fullname params cannot be NULL");
        return 2;
    }
    const char* nm = name != nullptr ? name : "";
    char given[OS_FILE_PATH_SIZE];
    // Kinds that take filename as input read this copy, since put may overwrite the original.
    // filename must therefore hold a terminated string on entry, even for kinds that ignore it.
    std::snprintf(given, sizeof given, "%s", filename);
    bool ok = true;

    switch (kind) {
        case OS_FILE_TYPE_PROCID:
            // The run number is written in hexadecimal here, not in base 36 as for the kinds
            // below: name "A" with run 255 gives "A_ff.dat".
            ok = put(filename, "%s_%x.dat", nm, static_cast<unsigned>(run_number)) &&
                 under_prod(fullname, prod, "PROCID", filename);
            break;
        // Accepted without building anything: both buffers stay as the caller passed them.
        case 1: case 2: case 4: case 5:
            return 1;
        // The folder names used here also decide permissions: STATUS, TEMP, BACKUP, PROCID and
        // SYSOUT stand in kPrivateFolders, so a folder renamed here must be renamed there too.
        case OS_FILE_TYPE_STATUS:
            ok = put(filename, "%s_%s.dsect", nm, b36) && put(fullname, "%s\\%s", "STATUS", filename);
            break;
        case OS_FILE_TYPE_TEMP:
            ok = put(filename, "TEMP_%s_%s", nm, b36) && put(fullname, "%s\\%s", "TEMP", filename);
            break;
        case OS_FILE_TYPE_BACKUP:
            ok = put(filename, "%s_%s.dsect", nm, b36) && put(fullname, "%s\\%s", "BACKUP", filename);
            break;
        case OS_FILE_TYPE_ONSTMT:
            ok = put(filename, "%s_%s_onstmt_locator.txt", nm, b36) && put(fullname, "%s\\%s", "ONSTMT", filename);
            break;
        case OS_FILE_TYPE_INSTREAM:
            ok = put(filename, "INSTREAM_%s_%s", nm, b36) && put(fullname, "%s\\%s", "TEMP", filename);
            break;
        case OS_FILE_TYPE_SSH_TMP:
            ok = put(filename, "%s_%s_sshTmp.txt", nm, b36) && put(fullname, "%s\\%s", "TEMP", filename);
            break;
        case OS_FILE_TYPE_LIFE_CHECK:
            // run_number is the process type for this kind, which is why it was not turned into
            // base 36 above.
            if (OS_FILE_get_life_check_file(run_number, filename) != 1) return 2;
            ok = under_prod(fullname, prod, "TEMP", filename);
            break;
        case OS_FILE_TYPE_PROD_TEMP: case 16:
            ok = under_prod(fullname, prod, "TEMP", given);
            break;
        case OS_FILE_TYPE_FLAG_CFG:
            // The suffix belongs to the flag: WATCHDOG_ENABLED gives
            // "TEMP\WATCHDOG_ENABLED_N.cfg", DISABLE_CM_SHUTDOWN ends in "_Y.cfg", and other names
            // get no suffix. The comparison minds the case.
            if (std::strcmp(nm, "WATCHDOG_ENABLED") == 0) {
                ok = put(filename, "%s_N.cfg", nm);
            } else if (std::strcmp(nm, "DISABLE_CM_SHUTDOWN") == 0) {
                ok = put(filename, "%s_Y.cfg", nm);
            } else {
                ok = put(filename, "%s.cfg", nm);
            }
            ok = ok && put(fullname, "TEMP\\%s", filename);
            break;
        case OS_FILE_TYPE_RH_AGENT:
            ok = put(fullname, "DATA\\rhdetails\\AGENT_%s.txt", nm);
            break;
        case OS_FILE_TYPE_RH_DETAILS:
            ok = put(fullname, "DATA\\rhdetails\\RH_%s.txt", nm);
            break;
        case OS_FILE_TYPE_CAPDEF:
            ok = put(filename, "%s_%s.result", nm, b36) && under_prod(fullname, prod, "CAPDEF", filename);
            break;
        case OS_FILE_TYPE_AV_STATUS: {
            char normal[OS_FILE_PATH_SIZE];
            // run_number picks the variant. With name "J" and filename "a:b", 1 gives
            // "J_a%3ab.unav" and 2 gives "J_a%3ab.temp"; any other number uses filename as it
            // came. The escaping keeps separators in the given name from being read as folders.
            if (run_number == 1) {
                os_file_normalize_filename(given, normal, sizeof normal);
                ok = put(filename, "%s_%s.%s", nm, normal, "unav");
            } else if (run_number == 2) {
                os_file_normalize_filename(given, normal, sizeof normal);
                ok = put(filename, "%s_%s.temp", nm, normal);
            }
            ok = ok && put(fullname, "%s\\%s", "DATA\\av_status", filename);
            break;
        }
        case OS_FILE_TYPE_INSTALL:
            ok = under_prod(fullname, prod, "MORVEXINSTALL", given);
            break;
        case OS_FILE_TYPE_DAILYLOG:
            ok = put(fullname, "%s\\daily_qrnag_%s.log", "DAILYLOG", nm);
            break;
        case OS_FILE_TYPE_KEY:
            ok = put(filename, "%s", nm) && put(fullname, "%s\\%s\\%s", prod, "DATA\\keys", filename);
            break;
        case OS_FILE_TYPE_MEASURE:
            ok = put(filename, "%s_%lu.csv", nm, static_cast<unsigned long>(plat::thread_id())) &&
                 put(fullname, "%s\\%s", "MEASURE", filename);
            break;
        case OS_FILE_TYPE_DATED:
            // filename carries the folder in for this kind and is left unchanged; run_number 1
            // puts today's date and "_" before the name.
            if (run_number == 1) {
                char today[16] = {};
                GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, today);
                ok = put(fullname, "%s\\%s_%s", given, today, nm);
            } else {
                ok = put(fullname, "%s\\%s", given, nm);
            }
            break;
        case OS_FILE_TYPE_DLL: {
            ok = put(filename, "%s\\%s.DLL", "EXE", nm);
            if (!ok) break;
            char agent_dir[OS_FILE_PATH_SIZE] = {};
            // The library's path starts at the configured AGENT_DIR, not at prod; without that key
            // the call fails although filename is already set.
            if (GM_PARAM_get_sized("CONFIG", "AGENT_DIR", agent_dir, sizeof agent_dir) != 1) {
                OS_DIAG_trace("%s: key %s not found. Check agent configuration.", kFn, "AGENT_DIR");
                return 2;
            }
            ok = put(fullname, "%s\\%s", agent_dir, filename);
            break;
        }
        case OS_FILE_TYPE_SSL_CONFIG:
            ok = under_prod(fullname, prod, "DATA\\SSL\\config", given);
            break;
        case OS_FILE_TYPE_EXE: case 43:
            ok = under_prod(fullname, prod, "EXE", given);
            break;
        case OS_FILE_TYPE_SSL_CSR:
            ok = under_prod(fullname, prod, "DATA\\SSL\\certificate_requests", given);
            break;
        case OS_FILE_TYPE_SSL_CERT:
            ok = under_prod(fullname, prod, "DATA\\SSL\\CERT", given);
            break;
        case OS_FILE_TYPE_SSL_KSTEMPPASS:
            ok = put(filename, "kstemppass.txt") && under_prod(fullname, prod, "DATA\\SSL\\CERT", filename);
            break;
        case OS_FILE_TYPE_ALERT:
            // An empty filename asks for a generated one. Thread 77 with run 3 and name "txt"
            // gives "Agent.agj77_3_exceptions"; the extension goes only into fullname.
            if (filename[0] == '\0') {
                ok = put(filename, "Agent.agj%d_%d_exceptions", plat::thread_id(), run_number);
            }
            ok = ok && put(fullname, "%s\\%s\\%s.%s", prod, "ALERT", filename, nm);
            break;
        case OS_FILE_TYPE_METRIC:
            if (filename[0] == '\0') {
                char unique[64];
                os_file_build_unique_filename(unique);
                ok = put(filename, "%s", unique);
            }
            ok = ok && put(fullname, "%s\\%s\\%s.%s", prod, "METRIC", filename, nm);
            break;
        case OS_FILE_TYPE_CP_DATA:
            ok = put(filename, "CP_DATA_%s_%s", nm, b36) && under_prod(fullname, prod, "TEMP", filename);
            break;
        case OS_FILE_TYPE_AGSHUT:
            ok = put(filename, "AGSHUT") && put(fullname, "%s\\%s", "TEMP", filename);
            break;
        case OS_FILE_TYPE_SYSOUT:
            if (name != nullptr) {
                // Changes the caller's own buffer, so name must be writable; nm points to the same
                // text and sees the capitals. The cast is needed because toupper is undefined for
                // negative char values.
                for (char* p = name; *p != '\0'; ++p) *p = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
            }
            ok = put(filename, "%s_%d", nm, run_number) && put(fullname, "%s\\%s", "SYSOUT", filename);
            break;
        case OS_FILE_TYPE_FTPING:
            ok = put(filename, "FTPING") && put(fullname, "%s\\%s", "TEMP", filename);
            break;
        case OS_FILE_TYPE_KEY_ALIAS: case OS_FILE_TYPE_CIPHER_ALIAS: {
            char dir[OS_FILE_PATH_SIZE];
            // The closing separator is removed from a copy, so the text OS_PROC_get_prod_dir
            // returned stays as it is.
            std::snprintf(dir, sizeof dir, "%s", prod);
            std::size_t n = std::strlen(dir);
            if (n > 0 && (dir[n - 1] == '\\' || dir[n - 1] == '/')) dir[n - 1] = '\0';
            ok = put(filename, "%s", kind == OS_FILE_TYPE_KEY_ALIAS ? "KeyAlias.properties" : "CipherAlias.properties") &&
                 under_prod(fullname, dir, "DATA", filename);
            break;
        }
        case OS_FILE_TYPE_CFG_BACKUP_DWN:
            ok = put(filename, "%s.dwn", nm) && put(fullname, "DATA\\CFG_BACKUP\\%s", filename);
            break;
        case OS_FILE_TYPE_OVERLOAD:
            ok = put(filename, "OVERLOAD_INDICATOR") && put(fullname, "%s\\%s", "TEMP", filename);
            break;
        default:   // 8, 9, 19, 20, negative and above 44
            return 2;
    }
    return ok ? 1 : 2;
}
