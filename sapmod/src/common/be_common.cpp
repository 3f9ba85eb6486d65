// The SAP module's common functions: error texts, job output and job traces, per-run file
// names, attribute and parameter-file lookups, the accounts file, and text and XML helpers.
#include "common/be_common.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/be_table_pool.h"
#include "common/be_trace.h"
#include "runtime/core/gm_base36.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "runtime/core/gm_param_types.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_wildcard.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/ulv_private.h"
#include "runtime/os/os_file_internal.h"
#include "runtime/os/os_file_kept.h"
#include "runtime/os/os_ipc.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_procinfo.h"

namespace {

// Serves request handling with shared helpers: they pull values out of attribute lists and
// key/value tables, derive per-run file names from an order and a run number, append job output
// and trace lines, and edit or search text and XML. A table file is loaded into a linked list of
// entries, read or changed there, and saved whole. The settings and accounts tables are kept
// between calls while their file keeps its identity, and a thread can pin one reading of the
// settings. Success is 0 in some functions and 1 in others, so look at the callee before testing
// its result.
constexpr int kErrorFormatSize = 5000;
constexpr int kXtMessageSize = 1200;
constexpr int kNumberMax = 32;     // characters of an order or run number
constexpr int kPrefixLookup = 256; // bound of the job-name lookup
constexpr const char* kSapTable = "DATA\\SAP.dat";
constexpr const char* kAccountsTable = "DATA\\sapacc.dat";
constexpr int kJobTraceMode = 0666;   // under the umask, as a stream opened to append makes it
// Two forms of one block, differing only in the type of the code: a negative code makes
// BE_COMMON_format_error_message take the code out of the message as text, any other code is
// printed as a number.
constexpr const char* kErrorBlockS =
    "Kestrio detected the following SAP error:\n\tError message: %s\n\tError code: %s\n";
constexpr const char* kErrorBlockD =
    "Kestrio detected the following SAP error:\n\tError message: %s\n\tError code: %d\n";

// Formats into size bytes: a text that does not fit is cut, never written past the end.
__attribute__((format(printf, 3, 4))) int fmt_into(char* out, std::size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // vsnprintf gives the length the whole text would have had, so a result of size or more means
    // that the text was cut. xt_log_path and make_tags depend on this return value to notice it.
    int n = std::vsnprintf(out, size, format, args);
    va_end(args);
    return n;
}

// Writes a path of at most BE_COMMON_PATH_SIZE bytes (cut, never overrun).
__attribute__((format(printf, 2, 3))) void put_path(char* path, const char* format, ...) {
    va_list args;
    va_start(args, format);
    // The bound is fixed here and cannot be checked against the pointer, so path must point to at
    // least BE_COMMON_PATH_SIZE bytes.
    std::vsnprintf(path, BE_COMMON_PATH_SIZE, format, args);
    va_end(args);
}

// An order or run number that may become part of a file name: present, not empty, and free of
// path separators, drive colons and "..".
bool number_ok(const char* s) {
    // Null is tested before the text is looked at, so callers can pass pointers straight from a
    // lookup. An empty number is refused too, as it would give names that do not tell runs apart.
    if (s == nullptr || *s == '\0') return false;
    if (std::strpbrk(s, "\\/:") != nullptr) return false;
    // A single dot is allowed: "1.2" passes, "1..2" does not.
    return std::strstr(s, "..") == nullptr;
}

// Path separators and drive colons of a name prefix become '_'.
void defuse_name(char* s) {
    // Changes the text in place, one character for one, so the length stays the same: "A/B:C"
    // becomes "A_B_C". A prefix is altered where number_ok would refuse an order or run number.
    for (; *s != '\0'; ++s) {
        if (*s == '\\' || *s == '/' || *s == ':') *s = '_';
    }
}

// The leading decimal digits as C atol reads them, as the 32-bit value a Windows long holds.
unsigned run_value(const char* run) { return static_cast<unsigned>(static_cast<std::int32_t>(std::atol(run))); }

// Two base-36 characters (digits first) of the run number's value.
void run_b36(const char* run, char out[3]) {
    // Example: run "37" is 1 * 36 + 1 and gives "11".
    GM_36_int_to_str(static_cast<int>(std::atol(run)), out, 2, 0);
    // The terminator is set here, which is why out has three characters for two digits.
    out[2] = '\0';
}

// Returns a pointer into s, not a copy, so the result lives only as long as s. "00120" gives
// "120"; a text of zeros only gives the empty text.
const char* skip_zeros(const char* s) {
    while (*s == '0') ++s;
    return s;
}

// Holds "111 XML_Mutex" for the life of the object: the runtime's XML reader and the use of its
// results are serialised across the host's threads.
class XmlLock {
public:
    // The lock is taken on construction and given up on destruction, so a block that declares an
    // XmlLock is serialised to its closing brace and an early return cannot leave the semaphore
    // held.
    XmlLock() {
        OS_IPC_sem_create(&id_, "111 XML_Mutex", 0);
        OS_IPC_sem_lock(id_, 1);
    }
    ~XmlLock() { OS_IPC_sem_unlock(id_); }
    // A copy would carry the same id_ and unlock it a second time, so copying is ruled out.
    XmlLock(const XmlLock&) = delete;
    XmlLock& operator=(const XmlLock&) = delete;

private:
    std::int64_t id_ = 0;
};

}  // namespace

// Copies at most size - 1 characters and always ends the text: with size 4, "abcdef" becomes
// "abc". A null in gives the empty text; a null out or a size of 0 leaves everything alone. The
// cut is not reported, so a caller that cares has to compare lengths itself.
void BE_COMMON_copy_cut(char* out, std::size_t size, const char* in) {
    if (out == nullptr || size == 0) return;
    std::size_t n = in != nullptr ? std::strlen(in) : 0;
    // size is at least 1 here, so size - 1 cannot wrap around.
    if (n > size - 1) n = size - 1;
    // memmove keeps the copy right when in and out overlap.
    if (n > 0) std::memmove(out, in, n);
    out[n] = '\0';
}

// The one-key form of BE_COMMON_row_fields, handing over the address of key as an array of one.
// Gives null for a null row, a null key or a key that is absent, so an empty value and a missing
// one can be told apart.
const char* BE_COMMON_row_field(const ULVLIST_handle_typ* row, const char* key) {
    const char* value = nullptr;
    if (row != nullptr && key != nullptr) BE_COMMON_row_fields(row, &key, 1, &value);
    return value;
}

// Collects several fields in one walk over the row instead of one walk for each key. Every slot of
// values is set to null first, so a key that is not found is left as null, and the walk ends as
// soon as all slots are filled. The row itself must not be null; BE_COMMON_row_field tests that
// for its callers.
void BE_COMMON_row_fields(const ULVLIST_handle_typ* row, const char* const* keys, int count, const char** values) {
    int missing = count;
    for (int i = 0; i < count; ++i) values[i] = nullptr;
    for (const ULVLIST_node* n = row->head; n != nullptr && missing > 0; n = n->next) {
        // An entry shorter than the key field cannot hold a whole key, so comparing it could read
        // past its end.
        if (n->data == nullptr || n->len < GM_PARAM_KEY_SIZE) continue;
        const char* key = GM_PARAM_entry_key(n->data);
        for (int i = 0; i < count; ++i) {
            // A filled slot is passed over, so with distinct keys the first entry of a key wins
            // and a later duplicate changes neither the value nor the missing count.
            if (values[i] == nullptr && std::strcmp(key, keys[i]) == 0) {
                values[i] = GM_PARAM_entry_value(n->data);
                --missing;
                break;
            }
        }
    }
}

// =============================================================================================
// Error texts, job output files and job traces
// =============================================================================================

extern "C" int BE_COMMON_ErrorSet(ULVError* err, int code, const char* text) {
    // A null error is accepted, so callers without an error structure need no test of their own.
    // Nothing is traced in that case either.
    if (err == nullptr) return 0;
    if (text == nullptr) text = "";
    err->code = code;
    std::size_t n = std::strlen(text);
    // The whole text goes to the trace before the cut, since the stored copy loses everything
    // behind BE_COMMON_ERROR_TEXT_MAX characters.
    if (n > static_cast<std::size_t>(BE_COMMON_ERROR_TEXT_MAX)) {
        BE_TRACE_CRIT("%s: %s", "BE_COMMON_ErrorSet", text);
        BE_TRACE(4, "Error message is longer then %d, it will be trimmed", BE_COMMON_ERROR_TEXT_MAX);
        n = BE_COMMON_ERROR_TEXT_MAX;
    }
    // memmove, because text may be err->text itself or a part of it. err->text needs room for
    // BE_COMMON_ERROR_TEXT_MAX characters and the terminator.
    std::memmove(err->text, text, n);
    err->text[n] = '\0';
    BE_TRACE(4, "ErrorSet: %s", err->text);
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_COMMON_UpdateError(ULVError* err, int code, const char* format, ...) {
    // The functions here marked KESTRIO_EXPORT all begin with this check and return at once when
    // it holds, before any other argument is used. A new exported function should do the same.
    if (BE_ENV_refused(err)) return 1;
    char text[kErrorFormatSize];
    text[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(text, sizeof text, format, args);
        va_end(args);
    }
    BE_COMMON_ErrorSet(err, code, text);
    // Below debug level 4 the trace line of BE_COMMON_ErrorSet does not appear, so the text goes
    // out as a critical line instead; at level 4 and above this would print it twice.
    if (os_diag_levels.debug < 4) {
        // Cuts the line to the length that was stored. kErrorFormatSize must stay above
        // BE_COMMON_ERROR_TEXT_MAX, or this write falls outside the buffer.
        text[BE_COMMON_ERROR_TEXT_MAX] = '\0';
        BE_TRACE_CRIT("%s: %s", "BE_COMMON_UpdateError", text);
    }
    return 0;
}

namespace {

// "<AGENT_DIR>\proclog\xt_log_<date>.log" into path (BE_COMMON_PATH_SIZE bytes): the log
// belongs to the agent directory, whatever the host's current directory is. false (traced)
// when the agent directory is not known as an absolute path, or the path does not fit.
bool xt_log_path(const char* date, char* path) {
    char agent_dir[BE_COMMON_PATH_SIZE] = "";
    // The result of this call is 1 in every case, so it is the buffer, emptied beforehand, that
    // tells whether a directory was found.
    BE_COMMON_get_agent_dir(agent_dir);
    if (agent_dir[0] != '/' && agent_dir[0] != '\\') {
        BE_TRACE(1, "the extractor log line is not written: the agent directory (AGENT_DIR of CONFIG) is %s",
                 agent_dir[0] == '\0' ? "not known" : "not an absolute path");
        return false;
    }
    // n is at least 1, because the check above has seen a separator as the first character;
    // agent_dir[n - 1] is therefore a valid index.
    const std::size_t n = std::strlen(agent_dir);
    // Keeps the path at one separator before proclog: "/opt/agent/" is used as it stands,
    // "/opt/agent" gets a backslash added.
    const bool ends_in_separator = agent_dir[n - 1] == '/' || agent_dir[n - 1] == '\\';
    const int length = fmt_into(path, BE_COMMON_PATH_SIZE, "%s%sproclog\\xt_log_%s.log", agent_dir,
                                ends_in_separator ? "" : "\\", date);
    // The length is that of the uncut path, so a value of BE_COMMON_PATH_SIZE or more means that
    // path now holds a cut name, which would point to some other file.
    if (length < 0 || length >= BE_COMMON_PATH_SIZE) {
        BE_TRACE(1, "the extractor log line is not written: its path in the agent directory '%s' is too long",
                 agent_dir);
        return false;
    }
    return true;
}

}  // namespace

// Appends one line and closes the file again, so each call finds the log of the current day by
// itself and no record stays open between calls. Returns 0 when the line was handed over and 1
// when the path cannot be built or the file cannot be opened.
extern "C" KESTRIO_EXPORT int BE_COMMON_XT_write_log(const char* format, ...) {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_TRACE(3, "entry");
    char date[16] = "";
    char clock[16] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, date);
    GM_TIME_fmt_now(GM_TIME_FMT_HH_MM_SS, clock);
    char path[BE_COMMON_PATH_SIZE];
    if (!xt_log_path(date, path)) return 1;
    fd_reg* rec = nullptr;
    if (OS_FILE_fopen(path, &rec, OS_FILE_APPEND) != 1) {
        BE_TRACE(4, "Open file '%s' failed", path);
        return 1;
    }
    char message[kXtMessageSize];
    // Stays empty for a null format, so the line then carries the date and time only. A longer
    // message is cut to 1,199 characters.
    message[0] = '\0';
    if (format != nullptr) {
        va_list args;
        va_start(args, format);
        std::vsnprintf(message, sizeof message, format, args);
        va_end(args);
    }
    // date + 4 skips the four digits of the year and leaves month and day; the year is already
    // part of the file's name.
    OS_FILE_fprintf(rec, "%s %s %s\n", date + 4, clock, message);
    OS_FILE_fclose(rec);
    return 0;
}

extern "C" KESTRIO_EXPORT void BE_COMMON_set_debug_level(int level) {
    if (BE_ENV_refused(nullptr)) return;
    OS_DIAG_set_debug_level(level);
}

namespace {

// Shared body of the two sysout builders. mode: the prefix mode; member_bound: bound of the
// MEMNAME lookup; dir: "SYSOUT" or "TEMP".
void build_sysout(char* path, AttrList* request, const char* mode, int member_bound, const char* dir) {
    // Failed lookups go into a local error that is dropped. The caller learns of a failure only by
    // path being left as it was, so path should hold the empty text beforehand, as in
    // BE_COMMON_handle_update_sysout.
    ULVError local{};
    char* order = nullptr;
    char* run = nullptr;
    if (BE_COMMON_get_value(request, "ORDERNO", &order, kNumberMax, 'M', &local) != 0) return;
    if (BE_COMMON_get_value(request, "RUNNO", &run, kNumberMax, 'M', &local) != 0) return;
    if (!number_ok(order) || !number_ok(run)) {
        BE_TRACE(4, "order or run number not usable in a file name: '%s' '%s'", order, run);
        return;
    }
    char prefix[BE_COMMON_FIELD_SIZE] = "";
    char* value = nullptr;
    // The mode picks the name's prefix: the job name, the member name or, for any other text,
    // none. A value that is absent, empty or longer than its bound does not stop the name from
    // being built; "job" or "mem" stands in for it.
    if (std::strcmp(mode, "JOBNAME") == 0) {
        if (BE_COMMON_get_value(request, "JOBNAME", &value, kPrefixLookup, 'M', &local) == 0)
            BE_COMMON_copy_cut(prefix, sizeof prefix, value);
        else
            BE_COMMON_copy_cut(prefix, sizeof prefix, "job");
    } else if (std::strcmp(mode, "MEMNAME") == 0) {
        if (BE_COMMON_get_value(request, "MEMNAME", &value, member_bound, 'O', &local) == 0)
            BE_COMMON_copy_cut(prefix, sizeof prefix, value);
        else
            BE_COMMON_copy_cut(prefix, sizeof prefix, "mem");
    }
    // Order and run number have been checked by number_ok, but the prefix comes from the request
    // as it is, so its separators are replaced before it goes into the path.
    defuse_name(prefix);
    char name[BE_COMMON_PATH_SIZE];
    char base[BE_COMMON_PATH_SIZE];
    // Example: order "00a1z", run "00255" and job name "PAY/DAY" give the base "00a1z_ff.dat" and,
    // after the upper-casing below, SYSOUT\PAY_DAY_00A1Z_FF.DAT.
    fmt_into(base, sizeof base, "%s_%x.dat", order, run_value(run));
    if (prefix[0] != '\0')
        fmt_into(name, sizeof name, "%s_%s", prefix, base);
    else
        BE_COMMON_copy_cut(name, sizeof name, base);
    GM_STR_to_upper(name);
    put_path(path, "%s\\%s", dir, name);
    BE_TRACE(4, "sysout name: %s", path);
}

}  // namespace

extern "C" void BE_COMMON_build_sysout_name(char* path, AttrList* request, int to_temp) {
    BE_TRACE(3, "entry");
    if (path == nullptr) return;
    // The leading '?' is a signal to BE_COMMON_get_data_from_file: a table that cannot be loaded
    // is then only traced and not reported as an error.
    char mode[kNumberMax + 2] = "?";
    ULVError local{};
    if (BE_COMMON_get_data_from_file(kSapTable, "SYSOUT_NAME", kNumberMax, mode, &local) != 0) {
        // Without a usable setting the mode is the empty text, which gives a name with no prefix.
        mode[0] = '\0';
        BE_TRACE(4, "no SYSOUT_NAME");
    }
    build_sysout(path, request, mode, kPrefixLookup, to_temp ? "TEMP" : "SYSOUT");
}

extern "C" void BE_COMMON_build_sysout_name_by_mode(char* path, AttrList* request, const char* mode) {
    BE_TRACE(3, "entry");
    if (path == nullptr) return;
    // The member name is bounded at 32 characters here against 256 in BE_COMMON_build_sysout_name.
    // One of 40 characters therefore becomes "mem" here and is kept as the prefix there.
    build_sysout(path, request, mode != nullptr ? mode : "", kNumberMax, "SYSOUT");
}

extern "C" KESTRIO_EXPORT int BE_COMMON_build_sysout_path(char* path, AttrList* request, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    // The builder reports nothing back, so the result is 0 even when path was left as it was; the
    // caller has to look at path itself.
    BE_COMMON_build_sysout_name(path, request, 0);
    return 0;
}

// Appends message exactly as given, without adding a line end. A null or empty message still opens
// the file and succeeds without writing. Returns 0 or 1; failures are traced and err is not filled
// for them.
extern "C" KESTRIO_EXPORT int BE_COMMON_update_sysout(const char* path, const char* message, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry");
    fd_reg* rec = nullptr;
    if (path == nullptr || OS_FILE_fopen(path, &rec, OS_FILE_APPEND) != 1) {
        BE_TRACE_CRIT("open sysout file '%s' failed", path != nullptr ? path : "");
        return 1;
    }
    std::size_t n = message != nullptr ? std::strlen(message) : 0;
    if (n > 0 && OS_FILE_fwrite(message, n, rec) != 1) {
        BE_TRACE_CRIT("write to sysout file '%s' failed", path);
        // Closed on this way out too, since the record belongs to this function.
        OS_FILE_fclose(rec);
        return 1;
    }
    OS_FILE_fclose(rec);
    return 0;
}

// Works in place: message is both the input and the room for the longer block, so its buffer must
// have BE_COMMON_SAP_MSG_SIZE bytes however short the text is.
extern "C" void BE_COMMON_format_error_message(char* message, int code) {
    BE_TRACE(3, "entry");
    if (message == nullptr) return;
    if (std::strlen(message) > static_cast<std::size_t>(BE_COMMON_SAP_MSG_MAX)) {
        BE_TRACE(4, "message size is too long, it will be truncated");
        message[BE_COMMON_SAP_MSG_MAX] = '\0';
    }
    // Built apart from message, because the block quotes message while it is being written.
    char result[BE_COMMON_SAP_MSG_SIZE];
    // A negative code means that the message carries its own code as its first word. Example: "012
    // Job not found" with -1 gives the code "012" and the message "Job not found". A first word
    // that is not a number is replaced by "1".
    if (code < 0) {
        char code_text[10];
        BE_COMMON_copy_cut(code_text, sizeof code_text, GM_STR_get_token(message, 1, " "));
        if (GM_STR_is_number(code_text) != 1) BE_COMMON_copy_cut(code_text, sizeof code_text, "1");
        // The message part starts at the fifth character; a shorter message has none.
        const char* part = std::strlen(message) >= 4 ? message + 4 : "";
        fmt_into(result, sizeof result, kErrorBlockS, part, code_text);
    } else {
        fmt_into(result, sizeof result, kErrorBlockD, message, code);
    }
    BE_COMMON_copy_cut(message, BE_COMMON_SAP_MSG_SIZE, result);
    BE_TRACE(4, "formated message is %s", message);
}

// Writes the size as decimal text and returns 0, or returns 1 and leaves size_text alone.
// size_text needs BE_COMMON_SIZE_TEXT bytes; the two dates are fetched only because OS_FILE_stat
// asks for buffers for them.
extern "C" int BE_COMMON_get_file_size(const char* path, char* size_text) {
    BE_TRACE(3, "entry");
    std::uint32_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE];
    char mdate[OS_FILE_MDATE_SIZE];
    if (path == nullptr || size_text == nullptr || OS_FILE_stat(path, &size, &spare, cdate, mdate) != 1) return 1;
    fmt_into(size_text, BE_COMMON_SIZE_TEXT, "%ld", static_cast<long>(size));
    return 0;
}

extern "C" int BE_COMMON_handle_update_sysout(AttrList* request, AttrList* output, const char*, const char*,
                                              const char* message, int code, ULVError* err) {
    BE_TRACE(3, "entry");
    char block[BE_COMMON_SAP_MSG_SIZE];
    // The formatting below rewrites its argument in place and makes it longer, so it gets a copy
    // with enough room and the caller's message stays as it was.
    BE_COMMON_copy_cut(block, sizeof block, message);
    char path[BE_COMMON_PATH_SIZE] = "";
    // When the request has no usable order or run number, path stays empty and opening it below is
    // what ends the call with 1.
    BE_COMMON_build_sysout_name(path, request, 0);
    BE_COMMON_format_error_message(block, code);
    if (BE_COMMON_update_sysout(path, block, err) != 0) {
        BE_TRACE(4, "BE_COMMON_update_sysout failed");
        return 1;
    }
    char size[BE_COMMON_SIZE_TEXT];
    if (BE_COMMON_get_file_size(path, size) != 0) {
        BE_TRACE(4, "BE_COMMON_get_file_size failed");
        // The message has been written by now, so an unreadable size is reported as "0" and does
        // not fail the call.
        BE_COMMON_copy_cut(size, sizeof size, "0");
    }
    if (output != nullptr) ULVAPI_UTILS_AttrListValueSet(output, "SYSOUTSIZE", size);
    return 0;
}

// Returns 1 with path filled, or 2 with path untouched. The null and empty cases are tested apart
// from number_ok only to give them their own trace line.
extern "C" int BE_COMMON_build_job_trace_filename(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (orderno == nullptr || runno == nullptr || *orderno == '\0' || *runno == '\0') {
        BE_TRACE(4, "orderno or runno are NULL, cannot build job trace filename");
        return 2;
    }
    if (!number_ok(orderno) || !number_ok(runno)) {
        BE_TRACE(4, "order or run number not usable in a file name: '%s' '%s'", orderno, runno);
        return 2;
    }
    // Leading zeros are dropped from both numbers, so "000ab" with "00012" and "ab" with "12" name
    // the same file, job_trace_ab_12.txt.
    put_path(path, "%s\\job_trace_%s_%s.txt", "cm\\SAP\\jobtrace", skip_zeros(orderno),
                  skip_zeros(runno));
    BE_TRACE(4, "job trace file: %s", path);
    return 1;
}

extern "C" int BE_COMMON_write_job_trace(const char* orderno, const char* runno, const char* message) {
    BE_TRACE(3, "entry");
    char setting[GM_PARAM_GET_SIZE];
    // Only a setting that is present and does not begin with 'Y' turns the trace off. That counts
    // as success, so callers need not know the setting; a missing setting means that traces are
    // written.
    if (GM_PARAM_get("SAP", "CREATE_JOB_TRACE", setting) == 1 && setting[0] != 'Y') return 1;
    char stamp[32] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_ISO, stamp);
    char path[BE_COMMON_PATH_SIZE];
    if (BE_COMMON_build_job_trace_filename(path, orderno, runno) != 1) return 2;
    // The file is opened for this one line (a job's requests write a few lines each), so no
    // stream is made for it: the line is put together in memory and appended in one write, with
    // no stream or file record allocated and no look at the descriptor's flags. A job trace is
    // never a table kept in the registry.
    const int fd = plat::open(path, O_WRONLY | O_APPEND | O_CREAT, kJobTraceMode);
    if (fd < 0) {
        BE_TRACE(4, "cannot open job trace file '%s' (errno %d)", path, errno);
        return 2;
    }
    const std::string_view text = message != nullptr ? message : "";
    const std::size_t stamp_size = std::strlen(stamp);
    // The time stamp, a blank, the text and a line feed: a stamp of 19 characters and a text of 5
    // make 26 bytes. There is no terminator, as the line is passed on with its length.
    const std::size_t size = stamp_size + 1 + text.size() + 1;
    char small[512];
    std::string large;
    char* line = small;
    // Lines up to 512 bytes are built on the stack; only a longer one allocates.
    if (size > sizeof small) {
        large.resize(size);
        line = large.data();
    }
    std::memcpy(line, stamp, stamp_size);
    line[stamp_size] = ' ';
    std::memcpy(line + stamp_size + 1, text.data(), text.size());
    line[size - 1] = '\n';
    const bool written = plat::write_whole(fd, std::string_view(line, size));
    // Closes before the results are combined, so the descriptor is given back after a failed write
    // as well. A failed close counts as a failure, since some file systems report a write error
    // only then.
    const bool closed = ::close(fd) == 0;
    return written && closed ? 1 : 2;
}

// =============================================================================================
// Per-run file names, PROCID files and file locks
// =============================================================================================

namespace {

// false (and an empty path, traced) when either number cannot be part of a file name.
bool numbers_for_path(char* path, const char* orderno, const char* runno, const char* what) {
    // The shared gate of the name builders that return nothing: the empty path is their only sign
    // of failure, so their callers should test path[0].
    if (number_ok(orderno) && number_ok(runno)) return true;
    path[0] = '\0';
    BE_TRACE(4, "%s: order or run number not usable in a file name: '%s' '%s'", what, orderno ? orderno : "",
             runno ? runno : "");
    return false;
}

// The agent's own record name of the kind when it was built and exists, else the module's form.
void status_like(char* path, const char* orderno, const char* runno, int kind, const char* dir) {
    if (!numbers_for_path(path, orderno, runno, dir)) return;
    char name[OS_FILE_PATH_SIZE];
    char full[OS_FILE_PATH_SIZE] = "";
    char file[OS_FILE_PATH_SIZE] = "";
    BE_COMMON_copy_cut(name, sizeof name, orderno);
    // The agent's own name is taken only if a file by that name exists. Otherwise the module's
    // form is returned without looking whether that file exists, so the result can also name a
    // file still to be made.
    if (OS_FILE_build_filetype(name, static_cast<int>(std::atol(runno)), full, file, kind) == 1 && full[0] != '\0' &&
        OS_FILE_check_existence(full, 0) == 1) {
        BE_COMMON_copy_cut(path, BE_COMMON_PATH_SIZE, full);
    } else {
        char b36[3];
        run_b36(runno, b36);
        // Example: kind directory STATUS, order "00a1z" and run "37" give STATUS\00a1z_11.dsect.
        // The order number keeps its case here, unlike in the PROCID names.
        put_path(path, "%s\\%s_%s.dsect", dir, orderno, b36);
    }
    BE_TRACE(4, "%s name: %s", dir, path);
}

}  // namespace

extern "C" void BE_COMMON_build_procid_name(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (!numbers_for_path(path, orderno, runno, "PROCID")) return;
    char name[BE_COMMON_PATH_SIZE];
    // The run number goes in as hexadecimal and the whole name is upper-cased afterwards: order
    // "00a1z" and run "31" give PROCID\00A1Z_1F.DAT. BE_COMMON_check_need_connection looks for a
    // file by this very name, so a change here changes when a job counts as finished.
    fmt_into(name, sizeof name, "%s_%x.dat", orderno, run_value(runno));
    GM_STR_to_upper(name);
    put_path(path, "%s\\%s", "PROCID", name);
    BE_TRACE(4, "procid name: %s", path);
}

extern "C" void BE_COMMON_build_status_name(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    status_like(path, orderno, runno, OS_FILE_TYPE_STATUS, "STATUS");
}

extern "C" void BE_COMMON_build_backup_name(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    status_like(path, orderno, runno, OS_FILE_TYPE_BACKUP, "BACKUP");
}

extern "C" void BE_COMMON_build_bi_status_name(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (!numbers_for_path(path, orderno, runno, "TEMP")) return;
    char b36[3];
    run_b36(runno, b36);
    // Order number as given, run number in base 36; the fixed prefix and ending keep the name
    // apart from the other files in TEMP.
    put_path(path, "%s\\BI_GROUP_%s_%s.sts", "TEMP", orderno, b36);
    BE_TRACE(4, "bi status name: %s", path);
}

extern "C" void BE_COMMON_build_pc_child_file_name(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (!numbers_for_path(path, orderno, runno, "cm\\SAP\\TEMP")) return;
    char b36[3];
    run_b36(runno, b36);
    put_path(path, "%s\\PC_PROCESSES_%s_%s.txt", "cm\\SAP\\TEMP", orderno, b36);
    BE_TRACE(4, "pc child file name: %s", path);
}

extern "C" void BE_COMMON_build_pc_parent_file_name(char* path, const char* orderno, const char* runno, int index) {
    BE_TRACE(3, "entry");
    if (!numbers_for_path(path, orderno, runno, "cm\\SAP\\parents")) return;
    char b36[3];
    run_b36(runno, b36);
    // index tells the parent files of one run apart; order "a1", run "37" and index 2 give
    // PC_PROCESS_a1_11_2.PAR.
    put_path(path, "%s\\PC_PROCESS_%s_%s_%d.PAR", "cm\\SAP\\parents", orderno, b36, index);
    BE_TRACE(4, "pc parent file name: %s", path);
}

extern "C" int BE_COMMON_build_pdf_list_filename(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (orderno == nullptr || runno == nullptr || *orderno == '\0' || *runno == '\0') {
        BE_TRACE(4, "orderno or runno are NULL, cannot build pdf_list_filename");
        return 2;
    }
    if (!number_ok(orderno) || !number_ok(runno)) {
        BE_TRACE(4, "order or run number not usable in a file name: '%s' '%s'", orderno, runno);
        return 2;
    }
    // Both numbers go in exactly as given, with leading zeros and without conversion, so writer
    // and reader must pass them in the same form: "012" and "12" are two different files here.
    put_path(path, "%s\\%s_%s_pdflist.txt", "cm\\SAP\\TEMP", orderno, runno);
    BE_TRACE(4, "pdf list file name: %s", path);
    return 1;
}

extern "C" void BE_COMMON_build_DA_file_name(char* path) {
    BE_TRACE(3, "entry");
    put_path(path, "DATA\\%s.dat", "sap_da");
    BE_TRACE(4, "data archiving file name: %s", path);
}

// Decides whether path lies below the cache directory, for a file that exists as well as for one
// still to be created. Answers false for a null or empty path and when the cache directory itself
// cannot be resolved.
extern "C" bool BE_COMMON_is_ccp_cache_file(const char* path) {
    static const char* const kCacheDir = "cm\\SAP\\ccp_cache";
    if (path == nullptr || path[0] == '\0') return false;
    std::string dir;
    std::string real;
    bool inside = false;
    // Both sides are compared in canonical form. A plain comparison of the texts would take a path
    // such as cm\SAP\ccp_cache\..\x for a file inside the directory.
    if (plat::canonical_path(plat::os_path(kCacheDir), &dir)) {
        const std::string os = plat::os_path(path);
        if (!plat::canonical_path(os, &real)) {
            // Not there (yet): its directory resolved, and a plain name in it.
            const std::size_t slash = os.rfind('/');
            // Splits at the last separator: "/a/b/c.cache" gives "/a/b" and "c.cache". A bare name
            // belongs to the current directory, and a file directly below the root keeps "/" as
            // its parent.
            const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : os.substr(0, slash);
            const std::string base = slash == std::string::npos ? os : os.substr(slash + 1);
            // "." and ".." must not be joined to the resolved parent: the joined text is not
            // resolved again, so "/.." would pass the prefix test below.
            if (base.empty() || base == "." || base == ".." || !plat::canonical_path(parent, &real)) {
                real.clear();
            } else {
                real += "/" + base;
            }
        }
        // The size test asks for at least one character behind the separator and makes
        // real[dir.size()] a valid index. The test for '/' keeps a neighbour such as ccp_cache2
        // out, which shares the prefix.
        inside = real.size() > dir.size() + 1 && real.compare(0, dir.size(), dir) == 0 && real[dir.size()] == '/';
    }
    if (!inside) BE_TRACE_CRIT("'%s' is not a file in %s: refused as a connection profile cache", path, kCacheDir);
    return inside;
}

extern "C" void BE_COMMON_create_ccp_file_name(char* path, const char* orderno, const char* runno) {
    BE_TRACE(3, "entry");
    if (!numbers_for_path(path, orderno, runno, "cm\\SAP\\ccp_cache")) return;
    // Only the run number loses its leading zeros: order "00a1z" and run "00012" give
    // 00a1z_12.cache. BE_COMMON_get_account_file rebuilds the name through this function, so both
    // ends stay in step.
    put_path(path, "%s\\%s_%s.cache", "cm\\SAP\\ccp_cache", orderno, skip_zeros(runno));
    BE_TRACE(4, "ccp cache file name: %s", path);
}

extern "C" int BE_COMMON_brake_procid(const char* path, char* owner, char* jobname, char* jobcount, ULVError* err) {
    BE_TRACE(3, "entry");
    ULVLIST_handle_typ list{};
    if (path == nullptr || GM_PARAM_load_file(&list, path) != 1) {
        // Cleared after a failed load as well, in case part of the file was read into the list
        // before the failure.
        GM_PARAM_list_clear(&list);
        BE_COMMON_UpdateError(err, 1, "Failed to load ProcID file: '%s'", path != nullptr ? path : "");
        return 1;
    }
    const int rc = BE_COMMON_brake_procid_list(&list, owner, jobname, jobcount, err);
    GM_PARAM_list_clear(&list);
    return rc;
}

// Reads the three values in a fixed order and stops at the first one missing: outputs before it
// are filled, that one and later ones should not be used. owner and jobname need 33 bytes and
// jobcount 9, each with the terminator. Returns 0, or 1 with the missing key named in err.
int BE_COMMON_brake_procid_list(ULVLIST_handle_typ* list, char* owner, char* jobname, char* jobcount, ULVError* err) {
    struct {
        const char* key;
        char* out;
        int size;
    } keys[] = {{"EXTERNAL_USER_NAME", owner, 33}, {"JOBNAME", jobname, 33}, {"JOBCOUNT", jobcount, 9}};
    const char* missing = nullptr;
    for (auto& k : keys) {
        if (GM_PARAM_list_get(list, k.key, k.out, k.size) != 1) {
            missing = k.key;
            break;
        }
    }
    int rc = 0;
    if (missing != nullptr) {
        BE_COMMON_UpdateError(err, 1, "Can not retrieve value of attribute '%s' from PROCID file", missing);
        rc = 1;
    }
    // Outputs after a missing key are the caller's: read them only within their sizes.
    BE_TRACE(4, "%s:rc=%d, owner=%.32s, jobname=%.32s, jobcount=%.8s", "BE_COMMON_brake_procid", rc,
             owner != nullptr ? owner : "", jobname != nullptr ? jobname : "", jobcount != nullptr ? jobcount : "");
    return rc;
}

extern "C" int BE_COMMON_FILE_open(fd_reg** record, const char* path, int mode) {
    BE_TRACE(4, "open file '%s' mode %d", path != nullptr ? path : "", mode);
    return OS_FILE_open(record, path, mode);
}

// The lock is the open itself: the file is opened for writing and the record handed back stays
// open until BE_COMMON_unlock_file closes it. Returns 0 for success, while the OS_FILE call
// underneath reports success as 1.
extern "C" int BE_COMMON_lock_file(fd_reg** record, const char* path) {
    BE_TRACE(3, "entry");
    if (OS_FILE_open(record, path, OS_FILE_WRITE) != 1) {
        BE_TRACE(4, "Failed to open file = <%s>", path != nullptr ? path : "");
        return 1;
    }
    return 0;
}

extern "C" int BE_COMMON_unlock_file(fd_reg* record) {
    BE_TRACE(3, "entry");
    if (OS_FILE_close(record) != 1) {
        BE_TRACE(4, "Failed to close file");
        return 1;
    }
    return 0;
}

// =============================================================================================
// Attribute values, parameter files and the accounts file
// =============================================================================================

extern "C" KESTRIO_EXPORT int BE_COMMON_get_value(AttrList* list, const char* name, char** value, int max_size,
                                                  char mode, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(5, "entry: '%s'", name != nullptr ? name : "");
    // Results: 0 with *value set, 1 for a value that is too long or a mandatory one that is
    // absent, 3 for an optional one that is absent. A present but empty value counts as absent.
    // *value receives the pointer from the lookup without a copy, so it must not be used after the
    // list is released.
    char* found = nullptr;
    if (list != nullptr && name != nullptr && ULVAPI_UTILS_AttrListValueGet(list, name, &found) == 0 &&
        found != nullptr && *found != '\0') {
        // The form of the value meant for traces and error texts; the raw value goes only to the
        // caller.
        const char* shown = ULVAPI_UTILS_traceable_value(nullptr, name, found);
        // max_size counts characters without the terminator, so a caller that copies the value
        // needs max_size + 1 bytes. A negative bound is treated as 0 and refuses every value.
        if (std::strlen(found) > static_cast<std::size_t>(max_size < 0 ? 0 : max_size)) {
            BE_COMMON_UpdateError(err, 1, "Value '%s' is too long for key '%s'.", shown, name);
            return 1;
        }
        // The password attribute is left out of the trace by name, even in its traceable form.
        if (std::strcmp(name, "SAPR3-PASSWD") != 0) BE_TRACE(4, "%s = '%s'", name, shown);
        if (value != nullptr) *value = found;
        return 0;
    }
    // The error carries code 3 while the function returns 1, so a mandatory value gives its
    // callers just 0 or 1. With any other mode err is left alone.
    if (mode == 'M') {
        BE_COMMON_UpdateError(err, 3, "The keyword '%s' is mandatory.", name != nullptr ? name : "");
        return 1;
    }
    return 3;
}

namespace {

// Appends through the runtime and frees the old storage once the append has succeeded.
int append_and_release(AttrList* list, const char* name, const char* value) {
    if (list == nullptr) return 1;
    // A shallow copy that remembers the pointers to the old storage while the append gives *list
    // new ones. After a failed append the list may still be using the old storage, so it is
    // released only when rc is 0.
    AttrList old = *list;
    int rc = ULVAPI_UTILS_AttrListAppend_Value2Attr(list, name, value);
    if (rc == 0) ULVAPI_utils_release_attr(&old);
    return rc;
}

}  // namespace

extern "C" KESTRIO_EXPORT int BE_COMMON_append_value(AttrList* list, const char* name, const char* value,
                                                     ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(3, "entry: '%s'", name != nullptr ? name : "");
    int rc = append_and_release(list, name, value);
    if (rc != 0) BE_COMMON_UpdateError(err, rc, "Failed to append keyword '%s'.", name != nullptr ? name : "");
    return rc;
}

extern "C" KESTRIO_EXPORT int BE_COMMON_append_autoedit(AttrList* list, const char* name, const char* value) {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_TRACE(3, "entry: '%s'", name != nullptr ? name : "");
    char full[GM_PARAM_KEY_SIZE];
    // The prefix is an argument and not part of the format, so both percent signs arrive: "ABC"
    // becomes "%%ABC". Writing it into the format string would leave only one. A long name is cut
    // to the key field.
    fmt_into(full, sizeof full, "%s%s", "%%", name != nullptr ? name : "");
    return append_and_release(list, full, value);
}

// Sets the prefixed attribute through AttrListValueSet, where BE_COMMON_append_autoedit appends an
// entry. Returns 0 or 2, so the runtime's own code is not passed on.
extern "C" int BE_COMMON_set_autoedit(AttrList* list, const char* name, const char* value) {
    BE_TRACE(3, "entry: '%s'", name != nullptr ? name : "");
    char full[GM_PARAM_KEY_SIZE];
    fmt_into(full, sizeof full, "%s%s", "%%", name != nullptr ? name : "");
    return ULVAPI_UTILS_AttrListValueSet(list, full, value) == 0 ? 0 : 2;
}

// The result is 0 for yes and 1 for no. "%%A" gives 0; "%%" alone, "A" and null give 1, since at
// least one character must follow the prefix.
extern "C" int BE_COMMON_isAutodetitVariable(const char* name) {
    return name != nullptr && std::strlen(name) > 2 && name[0] == '%' && name[1] == '%' ? 0 : 1;
}

extern "C" int BE_COMMON_ioalist_append(ULVLIST_handle_typ* list, const char* key, const char* value,
                                        int add_prefix) {
    BE_TRACE(3, "entry");
    const char* k = key != nullptr ? key : "";
    const char* v = value != nullptr ? value : "";
    // An entry is one block: a key field of GM_PARAM_KEY_SIZE bytes filled with zeros, then the
    // value and its terminator. A value of 5 characters therefore makes GM_PARAM_KEY_SIZE + 6
    // bytes. Readers rely on the fixed width to find the value.
    std::string blob(GM_PARAM_KEY_SIZE, '\0');
    fmt_into(blob.data(), GM_PARAM_KEY_SIZE, "%s%s", add_prefix ? "%%" : "", k);
    std::size_t n = std::strlen(v);
    // A longer value is cut here without a message; BE_COMMON_list_set_long_value is the way to
    // store one beyond GM_PARAM_VALUE_MAX.
    if (n > GM_PARAM_VALUE_MAX) n = GM_PARAM_VALUE_MAX;
    blob.append(v, n);
    blob.push_back('\0');
    if (ULVLIST_append(list, blob.data(), static_cast<int>(blob.size())) != 1) {
        BE_TRACE_CRIT("%s failed to append '%s' with value '%s'", "BE_COMMON_ioalist_append", k,
                      ULVAPI_UTILS_traceable_value(nullptr, k, v));
        return 1;
    }
    return 0;
}

extern "C" KESTRIO_EXPORT int BE_COMMON_get_data_from_file(const char* path, const char* key, int max_size,
                                                           char* value, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_TRACE(5, "entry: '%s' '%s'", path != nullptr ? path : "", key != nullptr ? key : "");
    const char* p = path != nullptr ? path : "";
    ULVLIST_handle_typ list{};
    if (path == nullptr || GM_PARAM_load_file(&list, path) != 1) {
        GM_PARAM_list_clear(&list);
        // value is an input as well: a '?' as its first character asks for a missing file to be
        // traced only, with the value emptied. It must therefore be initialised before the call;
        // any other content has the failure reported in err.
        if (value != nullptr && value[0] == '?') {
            BE_TRACE(4, "Failed to load file: '%s'", p);
            value[0] = '\0';
        } else {
            BE_COMMON_UpdateError(err, 1, "Failed to load file: '%s'", p);
        }
        return 1;
    }
    // The file is read afresh for each call, so several values of one table are cheaper to get
    // with one load and repeated calls of BE_COMMON_get_data_from_list.
    const int rc = BE_COMMON_get_data_from_list(&list, p, key, max_size, value, err);
    GM_PARAM_list_clear(&list);
    return rc;
}

BeTableRead::~BeTableRead() { clear(); }

// A sectioned table holds a list inside each entry and needs the call that frees those too, so
// sectioned has to describe what was loaded.
void BeTableRead::clear() {
    if (sectioned)
        GM_PARAM_subtable_list_clear(&list);
    else
        GM_PARAM_list_clear(&list);
}

bool BeTableRead::load(const char* path, bool sections) {
    // Set before the load, since clear() consults it when the load fails.
    sectioned = sections;
    loaded = (sections ? GM_PARAM_subtable_load_file(&list, path) : GM_PARAM_load_file(&list, path)) == GM_RC_OK;
    // A failed load leaves an empty list and loaded at false, so a reader never works on half a
    // table.
    if (!loaded) clear();
    return loaded;
}

namespace {

// The settings pinned for this thread by a BeSapSettingsHold, or null when there is no hold.
thread_local std::shared_ptr<const BeSapSettings> sap_settings_held;

// The table at path as it is now, from kept while the file keeps its identity.
std::shared_ptr<const BeTableRead> table_read(OsFileKept<BeTableRead>& kept, const char* path, bool sections) {
    const auto read = [sections](const char* file, BeTableRead* table) { return table->load(file, sections); };
    // When the kept store has nothing to give, the table is read once more for this caller alone.
    // The pointer returned is therefore never null; whether the file could be read is told by the
    // loaded flag inside.
    if (std::shared_ptr<const BeTableRead> table = kept.get(path, read)) return table;
    auto table = std::make_shared<BeTableRead>();
    read(path, table.get());
    return table;
}

}  // namespace

// While a hold exists, all settings lookups of its thread see one reading, even if the file
// changes meanwhile. Only the outermost hold takes the reading and drops it again; nested ones do
// nothing. A hold must end on the thread that made it, since the pinned pointer is thread-local.
BeSapSettingsHold::BeSapSettingsHold() : outer_(sap_settings_held == nullptr) {
    if (outer_) sap_settings_held = BE_COMMON_sap_settings();
}

BeSapSettingsHold::~BeSapSettingsHold() {
    if (outer_) sap_settings_held.reset();
}

std::shared_ptr<const BeSapSettings> BE_COMMON_sap_settings() {
    // Under a hold the pinned reading is returned without a look at the file.
    if (sap_settings_held != nullptr) return sap_settings_held;
    static auto& kept = *new OsFileKept<BeTableRead>;   // request threads may outlive the process's exit
    return table_read(kept, kSapTable, false);
}

std::shared_ptr<const BeTableRead> BE_COMMON_accounts_file(const char* path) {
    static auto& kept = *new OsFileKept<BeTableRead>;   // request threads may outlive the process's exit
    // Only the common accounts table is kept, recognised by its exact path text. Any other path,
    // such as a run's own cache file, is loaded for this call and freed with the last pointer to
    // it.
    if (path != nullptr && std::strcmp(path, kAccountsTable) == 0) return table_read(kept, path, true);
    auto table = std::make_shared<BeTableRead>();
    if (path != nullptr) table->load(path, true);
    return table;
}

int BE_COMMON_get_sap_setting(const BeSapSettings& sap, const char* key, int max_size, char* value, ULVError* err) {
    BE_TRACE(5, "entry: '%s' '%s'", kSapTable, key != nullptr ? key : "");
    if (!sap.loaded) {
        if (value != nullptr && value[0] == '?') {
            BE_TRACE(4, "Failed to load file: '%s'", kSapTable);
            value[0] = '\0';
        } else {
            BE_COMMON_UpdateError(err, 1, "Failed to load file: '%s'", kSapTable);
        }
        return 1;
    }
    // One reading can be shared by several threads, and the lookup takes a writable list handle
    // although sap is const. The mutex lets one lookup run at a time.
    std::lock_guard<std::mutex> turn(sap.mutex);
    return BE_COMMON_get_data_from_list(&sap.list, kSapTable, key, max_size, value, err);
}

int BE_COMMON_get_data_from_list(ULVLIST_handle_typ* list, const char* path, const char* key, int max_size,
                                 char* value, ULVError* err) {
    const char* p = path != nullptr ? path : "";
    // Results: 0 found; 3 when the search reached the end of the list, with err untouched so that
    // a caller can use a default; 1 for any other outcome, with err set.
    int rc;
    // max_size counts characters and the list call wants the buffer's size, so 32 becomes 33 and
    // value must have that many bytes. A negative bound leaves room for the terminator only.
    int got = GM_PARAM_list_get(list, key, value, max_size < 0 ? 1 : max_size + 1);
    if (got == 1)
        rc = 0;
    else if (got == GM_RC_END)
        rc = 3;
    else {
        BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", key != nullptr ? key : "", p);
        rc = 1;
    }
    BE_TRACE(4, "%s:rc=%d, attr_key=%s, attr_value=%s", "BE_COMMON_get_data_from_file", rc, key ? key : "",
             rc == 0 ? ULVAPI_UTILS_traceable_value(nullptr, key, value) : "");
    return rc;
}

extern "C" int BE_COMMON_get_autoedit_from_file(const char* path, const char* name, int max_size, char* value,
                                                ULVError* err) {
    char key[GM_PARAM_KEY_SIZE];
    fmt_into(key, sizeof key, "%s%s", "%%", name != nullptr ? name : "");
    return BE_COMMON_get_data_from_file(path, key, max_size, value, err);
}

// Has its own result codes: 1 found, 2 file not loaded, 6 key not found. There is no size
// argument, so value must have GM_PARAM_VALUE_MAX + 1 bytes.
extern "C" int BE_COMMON_get_value_from_file(const char* path, const char* key, char* value) {
    BE_TRACE(3, "entry");
    ULVLIST_handle_typ list{};
    if (path == nullptr || GM_PARAM_load_file(&list, path) != 1) {
        GM_PARAM_list_clear(&list);
        BE_TRACE(4, "Failed to load file '%s'", path != nullptr ? path : "");
        return 2;
    }
    int rc = GM_PARAM_list_get(&list, key, value, static_cast<int>(GM_PARAM_VALUE_MAX + 1)) == 1 ? 1 : 6;
    if (rc == 6) BE_TRACE(4, "Key not found");
    GM_PARAM_list_clear(&list);
    return rc;
}

namespace {

// Appends the line a list save puts for an entry ("%-35s %.2048s\n" of its key and value), as
// the stream writes it.
void append_line(std::string* text, const char* key, const char* value) {
    const std::size_t key_length = std::strlen(key);
    text->append(key, key_length);
    // Example: "JOBNAME" has 7 characters and gets 28 blanks, then the separating one, so its
    // value starts at column 37. A key of 35 characters or more is not cut and is followed by the
    // one blank.
    if (key_length < 35) text->append(35 - key_length, ' ');
    text->push_back(' ');
    text->append(value, ::strnlen(value, BE_COMMON_SAVE_VALUE_MAX));
    text->push_back('\n');
}

}  // namespace

extern "C" int BE_COMMON_list_save(ULVLIST_handle_typ* list, const char* path, int commit) {
    return BE_COMMON_list_save_text(list, path, commit, nullptr);
}

namespace {

// The value of an entry as a list save puts it: cut to the longest value saved, with CR and LF
// written as blanks (a line break inside a value would add lines that readers of the file trust).
void saved_value(const void* entry, char* value, std::size_t size) {
    BE_COMMON_copy_cut(value, size, GM_PARAM_entry_value(entry));
    for (char* c = value; *c != '\0'; ++c) {
        if (*c == '\r' || *c == '\n') *c = ' ';
    }
}

// Each entry of the list as a save puts it, key and value (see saved_value), handed to line,
// which returns false to stop.
template <typename Line>
void each_saved(ULVLIST_handle_typ* list, Line line) {
    // Walks with a copy of the handle, so resetting the position does not disturb a walk the
    // caller has under way on the same list. The nodes are shared, so line must not change the
    // list.
    ULVLIST_handle_typ walk = *list;
    ULVLIST_reset(&walk);
    void* data = nullptr;
    std::uint32_t len = 0;
    char value[BE_COMMON_SAVE_VALUE_MAX + 1];
    while (ULVLIST_next_ptr(&walk, &data, &len) == 1) {
        saved_value(data, value, sizeof value);
        // value is reused for the next entry, so line has to use or copy it before it returns.
        if (!line(GM_PARAM_entry_key(data), value)) return;
    }
}

// The lines a list save puts into a disk file for the list, appended to text.
void append_lines(ULVLIST_handle_typ* list, std::string* text) {
    // An entry's line is never longer than its blob and a line end (the key padded to less
    // than the key field): room for all of them is made at once.
    std::size_t room = text->size();
    for (const ULVLIST_node* n = list->head; n != nullptr; n = n->next) room += n->len + 1;
    text->reserve(room);
    each_saved(list, [text](const char* key, const char* value) {
        append_line(text, key, value);
        return true;
    });
}

}  // namespace

// Writes the whole list to path and returns 1 on success. If written is given, it gets the exact
// text of the file, which a caller can parse again without reading the file back; it is left empty
// when the save failed or the key store took the lines.
int BE_COMMON_list_save_text(ULVLIST_handle_typ* list, const char* path, int commit, std::string* written) {
    BE_TRACE(3, "entry");
    if (written != nullptr) written->clear();
    fd_reg* rec = nullptr;
    int rc = OS_FILE_fopen(path, &rec, OS_FILE_WRITE);
    // With commit 0 the record is told not to force the text to the disk when it is closed.
    if (rc == 1 && commit == 0) rec->commit = 0;
    // A disk file takes its lines put together first and then in one write to the stream's
    // descriptor, which never buffers them: no line formatted on its own, no buffer of the
    // stream's own (sized by a look at the file) and no write for each of its blocks. A close that
    // commits finds nothing buffered and brings the text to the disk. The key store takes the
    // lines one by one, and cuts them to its own length.
    const bool disk = rc == 1 && !rec->registry_backed && rec->stream != nullptr;
    std::string local;
    std::string* text = written != nullptr ? written : &local;
    if (disk && list != nullptr) {
        append_lines(list, text);
    } else if (rc == 1 && list != nullptr) {
        // Stops at the first line that cannot be written; rc keeps that failure for the result.
        each_saved(list, [&rc, rec](const char* key, const char* value) {
            rc = OS_FILE_fputs(rec, "%-*s %.*s\n", 35, key, BE_COMMON_SAVE_VALUE_MAX, value);
            return rc == 1;
        });
    }
    // The flush comes first, so that anything the stream already holds goes out ahead of the text
    // written straight to its descriptor.
    if (disk && !text->empty() && (std::fflush(rec->stream) != 0 || !plat::write_whole(::fileno(rec->stream), *text))) {
        rc = 2;
        rec->commit = 0;   // nothing whole to bring to the disk
    }
    // Only a disk file holds exactly the lines put: the key store cuts them to its own length.
    bool whole = disk && rc == 1;
    // A close that cannot bring the lines to the disk fails the save.
    if (rec != nullptr && OS_FILE_fclose(rec) != 1) {
        whole = false;
        // An earlier failure keeps its own code; the close only turns a success into 2.
        if (rc == 1) rc = 2;
    }
    if (!whole && written != nullptr) written->clear();
    BE_TRACE(3, "%s ended %s, file: %s ", "BE_COMMON_list_save", rc == 1 ? "SUCCESS" : "FAIL",
             path != nullptr ? path : "");
    return rc;
}

// Changes one key by loading the whole table, setting the entry and saving everything again.
// Returns 0, or 1 with err set; when the load fails, nothing is written.
extern "C" int BE_COMMON_set_data_to_file(const char* path, const char* key, const char* value, ULVError* err) {
    BE_TRACE(3, "entry");
    const char* p = path != nullptr ? path : "";
    ULVLIST_handle_typ list{};
    if (path == nullptr || GM_PARAM_load_file(&list, path) != 1) {
        GM_PARAM_list_clear(&list);
        BE_COMMON_UpdateError(err, 1, "Failed to load file: '%s'", p);
        return 1;
    }
    const int rc = BE_COMMON_set_data_in_list(&list, p, key, value, err);
    GM_PARAM_list_clear(&list);
    return rc;
}

int BE_COMMON_set_data_in_list(ULVLIST_handle_typ* list, const char* path, const char* key, const char* value,
                               ULVError* err, std::string* written) {
    if (written != nullptr) written->clear();
    const char* p = path != nullptr ? path : "";
    // The list changes before the file does, so after a failed save it holds the new value while
    // the result is 1.
    if (GM_PARAM_list_set(list, key, value) != 1) {
        BE_COMMON_UpdateError(err, 1, "Can not set value of attribute '%s' to %s file", key != nullptr ? key : "", p);
        return 1;
    }
    if (BE_COMMON_list_save_text(list, path, 1, written) != 1) {   // it hands back no text then
        BE_COMMON_UpdateError(err, 1, "Can not save list to %s file", p);
        return 1;
    }
    return 0;
}

// Gives the file the content of two updates made one after the other, with a single write where
// that is possible. The result is that of the second update; trouble with the first one shows only
// in err.
int BE_COMMON_set_two_in_list(ULVLIST_handle_typ* list, const char* path, const char* key, const char* value,
                              const char* then_key, const char* then_value, ULVError* err) {
    // A table the key store may keep is not written as the lines below: its two updates are
    // saved one by one, the second into what a reading of the first gives.
    if (path == nullptr || list == nullptr || os_file_may_be_reg_table(path)) {
        std::string written;
        (void)BE_COMMON_set_data_in_list(list, path, key, value, err, &written);
        // No text back means that the first save failed or went to the key store. The list is then
        // no sure picture of the file, so the second update starts from a fresh load.
        if (written.empty()) return BE_COMMON_set_data_to_file(path, then_key, then_value, err);
        GM_PARAM_reload_text(list, &written, path);
        return BE_COMMON_set_data_in_list(list, path, then_key, then_value, err);
    }
    if (GM_PARAM_list_set(list, key, value) != 1) {
        BE_COMMON_UpdateError(err, 1, "Can not set value of attribute '%s' to %s file", key != nullptr ? key : "", path);
        // After a failed set the list is not relied on any more; the second update loads the file
        // and still takes place.
        return BE_COMMON_set_data_to_file(path, then_key, then_value, err);
    }
    // The text the first update would have saved, parsed as a reading of the file gives it:
    // the second update is made into that, and the file is written once with both.
    std::string text;
    append_lines(list, &text);
    // Saving cuts long values and turns line breaks into blanks, so the list in memory can differ
    // from what a reader of the file would get. Parsing the text again removes that difference
    // before the second key is set.
    GM_PARAM_reload_text(list, &text, path);
    return BE_COMMON_set_data_in_list(list, path, then_key, then_value, err);
}

extern "C" int BE_COMMON_list_set_long_value(ULVLIST_handle_typ* list, const char* key, const char* value) {
    BE_TRACE(3, "entry");
    if (list == nullptr || key == nullptr) return 2;
    const char* v = value != nullptr ? value : "";
    std::size_t n = std::strlen(v);
    // Refused before anything changes: a refused value leaves the old entry in place.
    if (n > static_cast<std::size_t>(BE_COMMON_LONG_VALUE_MAX)) {
        BE_TRACE_CRIT("value too long: %d - truncated", BE_COMMON_LONG_VALUE_MAX);
        return 2;
    }
    ULVLIST_reset(list);
    void* data = nullptr;
    std::uint32_t len = 0;
    // Walks the list itself and not a copy of its handle, because ULVLIST_delete works on the
    // position this walk has reached. Only the first entry with the key is removed.
    while (ULVLIST_next_ptr(list, &data, &len) == 1) {
        if (std::strcmp(GM_PARAM_entry_key(data), key) == 0) {
            ULVLIST_delete(list);
            break;
        }
    }
    // The same block layout as in BE_COMMON_ioalist_append, but the value is taken whole, up to
    // BE_COMMON_LONG_VALUE_MAX characters.
    std::string blob(GM_PARAM_KEY_SIZE, '\0');
    BE_COMMON_copy_cut(blob.data(), GM_PARAM_KEY_SIZE, key);
    blob.append(v, n);
    blob.push_back('\0');
    return ULVLIST_insert(list, blob.data(), static_cast<int>(blob.size()));
}

extern "C" int BE_COMMON_load_ruletable(ULVLIST_handle_typ* sections, const char* name, ULVError* err) {
    BE_TRACE(3, "entry");
    char dir[64];
    fmt_into(dir, sizeof dir, "cm%cSAP%cdata", '\\', '\\');
    char path[BE_COMMON_PATH_SIZE];
    fmt_into(path, sizeof path, "%s\\%s", dir, name != nullptr ? name : "");
    // sections belongs to the caller, who also clears it after a failure; this function does not.
    if (GM_PARAM_subtable_load_file(sections, path) != 1) {
        BE_COMMON_UpdateError(err, 1, "Could not load rulefile '%s'", path);
        return 1;
    }
    return 0;
}

// Adds name unless it is there already; both cases return 0, so the list keeps one entry for each
// name. Its entries are plain texts, not key/value blocks, and must not be read with the GM_PARAM
// calls.
extern "C" int BE_COMMON_add_to_acc_list(ULVLIST_handle_typ* list, const char* name) {
    BE_TRACE(3, "entry");
    if (list == nullptr || name == nullptr) return 1;
    ULVLIST_reset(list);
    void* data = nullptr;
    std::uint32_t len = 0;
    int rc;
    while ((rc = ULVLIST_next_ptr(list, &data, &len)) == 1) {
        if (std::strcmp(static_cast<const char*>(data), name) == 0) return 0;
    }
    // Only a walk that reached the end proves that the name is absent; any other code ends the
    // call without adding a possible duplicate.
    if (rc != GM_RC_END) return 1;
    // The length includes the terminator, since the comparison above reads an entry as a C string.
    return ULVLIST_append(list, name, static_cast<int>(std::strlen(name) + 1)) == 1 ? 0 : 1;
}

extern "C" void BE_COMMON_JCO_table_delete(BE_SAPR3_JCO_table* table) {
    if (table == nullptr) {
        BE_TRACE_CRIT("%s: JCO_tab is NULL", "BE_COMMON_JCO_table_delete");
        return;
    }
    // A table that came from a pool goes back to it whole, and its rows must not be freed here.
    if (table->pool != nullptr) {
        BE_table_pool_release(table);
        return;
    }
    ULVLIST_reset(&table->rows);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&table->rows, &data, &len) == 1) {
        // Each row is itself a list handle whose entries have to be freed before the outer list
        // drops the rows. The length test skips an entry too short to be such a handle.
        if (len >= sizeof(ULVLIST_handle_typ)) GM_PARAM_list_clear(static_cast<ULVLIST_handle_typ*>(data));
    }
    // Only the rows are freed; the table structure stays with the caller.
    ULVLIST_clear(&table->rows);
}

// Picks the accounts file of a request: the run's own cache file when it exists, else the common
// table. True means that the file in path exists; after false path still holds the common table's
// name, which error texts can show.
extern "C" bool BE_COMMON_get_account_file(char* path, AttrList* request) {
    BE_TRACE(3, "entry");
    if (path == nullptr) return false;
    char* order = nullptr;
    char* run = nullptr;
    char* candidate = nullptr;
    ULVError local{};
    path[0] = '\0';
    // A job request has its cache name built from order and run number; the name in the request is
    // looked at only when one of these is absent.
    if (BE_ENV_get_orderNo_and_runNo(request, &order, &run) == 0) {
        BE_COMMON_create_ccp_file_name(path, order, run);
    } else if (BE_COMMON_get_value(request, "CcpCacheFileName", &candidate, BE_COMMON_PATH_SIZE, 'O', &local) == 0) {
        // A path given by the request is used only if it lies in the cache directory; otherwise
        // path stays empty and the common table is taken.
        if (BE_COMMON_is_ccp_cache_file(candidate)) BE_COMMON_copy_cut(path, BE_COMMON_PATH_SIZE, candidate);
    }
    if (path[0] != '\0' && OS_FILE_check_existence(path, 0) == 1) return true;
    BE_TRACE(4, "CCP Account file doesn't exist, use LCP account file");
    put_path(path, "DATA\\%s.dat", "sapacc");
    return OS_FILE_check_existence(path, 0) == 1;
}

namespace {

// The account's section of the request's accounts file as an attribute list (released by the
// caller with ULVAPI_utils_release_attr); 0, or 1 with the error set.
int load_account(AttrList* request, const char* account, AttrList* attrs, bool print, ULVError* err) {
    *attrs = AttrList{};
    char path[BE_COMMON_PATH_SIZE];
    if (!BE_COMMON_get_account_file(path, request)) {
        BE_COMMON_UpdateError(err, 1, "Failed to get accounts file.");
        return 1;
    }
    ULVLIST_handle_typ sections{};
    if (GM_PARAM_subtable_load_file(&sections, path) != 1) {
        GM_PARAM_subtable_list_clear(&sections);
        BE_COMMON_UpdateError(err, 1, "Failed to load account file '%s'.", path);
        return 1;
    }
    const char* acc = account != nullptr ? account : "";
    bool found = false;
    ULVLIST_reset(&sections);
    void* data = nullptr;
    std::uint32_t len = 0;
    while (ULVLIST_next_ptr(&sections, &data, &len) == 1) {
        // Looks for the name first, so that an unknown account gets its own message, with code 0
        // in err, apart from a section that cannot be read. The function returns 1 for both.
        if (std::strcmp(static_cast<GM_PARAM_subtable*>(data)->name, acc) == 0) {
            found = true;
            break;
        }
    }
    if (!found) {
        GM_PARAM_subtable_list_clear(&sections);
        BE_COMMON_UpdateError(err, 0, "Failed to find account '%s' in file %s", acc, path);
        return 1;
    }
    ULVLIST_handle_typ* entries = nullptr;
    int rc = 0;
    if (GM_PARAM_subtable_list_find(&sections, acc, &entries) != 1 || entries == nullptr) {
        BE_COMMON_UpdateError(err, 1, "Failed to load account '%s' from file %s", acc, path);
        rc = 1;
    } else if (int conv = ULVAPI_UTILS_list2attr(entries, attrs); conv != 0) {
        BE_COMMON_UpdateError(err, conv, "Failed to load account '%s' from file %s", acc, path);
        rc = 1;
    }
    // Reached on success and on failure alike, so the sections are freed once. attrs is used after
    // this point and is released separately by the caller.
    GM_PARAM_subtable_list_clear(&sections);
    // The level is tested once outside the loop, so the attributes are not walked and prepared
    // when no line would be printed.
    if (rc == 0 && print && os_diag_levels.debug >= 5) {
        BE_TRACE(5, "<<<<<<<<<<Print Acc_Attributes");
        for (int i = 0; i < attrs->count; ++i) {
            const Attr& a = attrs->Attributes[i];
            BE_TRACE(5, "%s = %s", a.name != nullptr ? a.name : "", ULVAPI_UTILS_traceable_value(nullptr, a.name, a.value));
        }
        BE_TRACE(5, "Print Acc_Attributes>>>>>>>>>>>>");
    }
    return rc;
}

}  // namespace

extern "C" int BE_COMMON_get_acc_param_val(AttrList* request, const char* account, const char* key, char* value,
                                           int size, ULVError* err) {
    BE_TRACE(3, "entry");
    AttrList attrs{};
    // Passes false for print, so this lookup leaves no list of the account's attributes in the
    // trace.
    if (load_account(request, account, &attrs, false, err) != 0) return 1;
    char* found = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(&attrs, key, &found);
    if (rc == 0 && value != nullptr && size > 1) {
        std::size_t n = std::strlen(found);
        if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
        std::memcpy(value, found, n);
    }
    ULVAPI_utils_release_attr(&attrs);
    return rc;
}

extern "C" int BE_COMMON_get_value_from_AccountFile(AttrList* request, const char* account, const char* key,
                                                    char* value, int len, ULVError* err) {
    BE_TRACE(3, "entry");
    AttrList attrs{};
    if (load_account(request, account, &attrs, true, err) != 0) return 1;
    char* found = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(&attrs, key, &found);
    if (rc == 0) {
        // len counts characters, so value must have len + 1 bytes; a longer value is cut without
        // an error. Results are 0, 1 when the account cannot be loaded and 2 when it has no such
        // key.
        if (value != nullptr && len >= 0) BE_COMMON_copy_cut(value, static_cast<std::size_t>(len) + 1, found);
    } else {
        BE_COMMON_UpdateError(err, 2, "key '%s' was not found in account '%s'", key != nullptr ? key : "",
                              account != nullptr ? account : "");
        rc = 2;
    }
    // found comes from attrs, so the release has to follow the copy.
    ULVAPI_utils_release_attr(&attrs);
    return rc;
}

namespace {

int xbp_version(AttrList* request, const char* account, char* version, const char* absent_line, ULVError* err) {
    AttrList attrs{};
    if (load_account(request, account, &attrs, true, err) != 0) return 1;
    char* found = nullptr;
    if (ULVAPI_UTILS_AttrListValueGet(&attrs, "XBP_VERSION", &found) == 0) {
        // Translates the three known names; version needs 4 bytes. With any other value version
        // keeps what the caller put there and the result is still 0, so it should be set before
        // the call.
        if (std::strcmp(found, "XBP10") == 0)
            std::strcpy(version, "1.0");
        else if (std::strcmp(found, "XBP20") == 0)
            std::strcpy(version, "2.0");
        else if (std::strcmp(found, "XBP30") == 0)
            std::strcpy(version, "3.0");
    } else {
        BE_TRACE(4, "XBP version was not found - %s %s as default", absent_line, "XBP20");
        // An account without the attribute is treated as version 2.0, and that counts as success.
        std::strcpy(version, "2.0");
    }
    ULVAPI_utils_release_attr(&attrs);
    return 0;
}

}  // namespace

extern "C" int BE_COMMON_get_xbpVersion_by_accountName(AttrList* request, const char* account, char* version,
                                                       ULVError* err) {
    BE_TRACE(3, "entry");
    return xbp_version(request, account, version, "add", err);
}

extern "C" int BE_COMMON_get_xbpVersion_from_AccountFile(AttrList* request, char* version, ULVError* err) {
    BE_TRACE(3, "entry");
    char* account = nullptr;
    int rc = BE_COMMON_get_value(request, "SAPR3-ACCOUNT", &account, 64, 'M', err);
    if (rc != 0) {
        // Replaces the text that BE_COMMON_get_value put into err with a message about the account
        // name; the lookup's code is kept.
        BE_COMMON_UpdateError(err, rc, "Failed to get account name.");
        return rc;
    }
    std::string acc = account;
    return xbp_version(request, acc.c_str(), version, "set", err);
}

// Finds the one-character flag in two steps: the request's own attribute first, then a key of the
// settings table chosen by the job mode. flag needs 2 bytes and starts as "N". Returns 0 when a
// value was found, 3 when the mode has no key and 1 on an error.
extern "C" int BE_COMMON_get_extended_case(AttrList* request, char* flag, const char* job_mode, ULVError* err) {
    BE_TRACE(3, "entry");
    std::strcpy(flag, "N");
    char* given = nullptr;
    int rc = BE_COMMON_get_value(request, "SAPR3-MIXED_CASE", &given, 1, 'O', err);
    if (rc == 0) {
        BE_COMMON_copy_cut(flag, 2, given);
        return 0;
    }
    // A code of 1 means a value longer than one character, which is an error and does not fall
    // back to the table. Only 3, an absent attribute, goes on.
    if (rc == 1) return 1;
    const char* mode = job_mode != nullptr ? job_mode : "";
    const char* key = nullptr;
    if (std::strcmp(mode, "EXTERNAL") == 0)
        key = "EXT_MIXED_CASE";
    else if (std::strcmp(mode, "CREATE") == 0 || std::strcmp(mode, "RUN_ORG") == 0 ||
             std::strcmp(mode, "RUN_COPY") == 0 || std::strcmp(mode, "IP_RUN_ORG") == 0)
        key = "QRN_MIXED_CASE";
    // A mode outside the list has no setting, so flag keeps "N" and err stays untouched. Example
    // of the other way: "RUN_COPY" reads QRN_MIXED_CASE, and a 'Y' there gives the flag "Y" and
    // the result 0.
    if (key == nullptr) return 3;
    char value[4] = "";
    int got = BE_COMMON_get_data_from_file(kSapTable, key, 1, value, err);
    if (got == 0 && value[0] != '\0') {
        BE_COMMON_copy_cut(flag, 2, value);
        return 0;
    }
    if (got == 0) BE_COMMON_copy_cut(flag, 2, value);
    BE_COMMON_UpdateError(err, 1, "The keyword '%s' was not found in '%s'.", key, kSapTable);
    if (flag[0] == '\0') std::strcpy(flag, "N");
    return 1;
}

extern "C" bool BE_COMMON_is_parent_job(AttrList* request, ULVError* err) {
    BE_TRACE(3, "entry");
    char* option = nullptr;
    // An absent option, or one longer than 64 characters, counts as no parent job. The comparison
    // with the option's text comes last, as option is set only when the lookup gives 0.
    bool parent = BE_COMMON_get_value(request, "SAPR3-DETECT_OPTION", &option, 64, 'O', err) == 0 &&
                  (std::strcmp(option, "2") == 0 || std::strcmp(option, "3") == 0);
    BE_TRACE(4, "is_parent_job: %s", parent ? "true" : "false");
    return parent;
}

// buffer needs BE_COMMON_PATH_SIZE bytes. The result is 1 even when the directory is not known, so
// empty the buffer before the call and test it afterwards, as xt_log_path does.
extern "C" int BE_COMMON_get_agent_dir(char* buffer) {
    BE_TRACE(3, "entry");
    if (buffer == nullptr || GM_PARAM_get_sized("CONFIG", "AGENT_DIR", buffer, BE_COMMON_PATH_SIZE) != 1)
        BE_TRACE(3, "Cannot get the agent dir\n");
    return 1;
}

extern "C" int BE_COMMON_is_agent_version_700_or_later() {
    BE_TRACE(3, "entry");
    char number[32] = "";
    if (GM_PARAM_get_sized("CONFIG", "FD_NUMBER", number, sizeof number) != 1) {
        BE_TRACE(4, "Failed to get FD_NUMBER from config file.");
        return 0;
    }
    const char* dot = std::strchr(number, '.');
    // Without a digit right behind the first dot there is no number to compare, and the answer is
    // no.
    if (dot == nullptr || !std::isdigit(static_cast<unsigned char>(dot[1]))) return 0;
    // The whole number after the first '.', so that 10.x counts as later than 7.
    long major = 0;
    // Example: "X.9.0" gives 9 and the answer 1, "X.6.4" gives 6 and 0. The bound of 1000 ends the
    // loop early on a long run of digits, so major stays below 10,000 and cannot overflow.
    for (const char* p = dot + 1; std::isdigit(static_cast<unsigned char>(*p)) && major < 1000; ++p)
        major = major * 10 + (*p - '0');
    return major >= 7 ? 1 : 0;
}

// =============================================================================================
// Text, XML and request utilities
// =============================================================================================

extern "C" KESTRIO_EXPORT int BE_COMMON_replace_chars(char* text, char from, char to) {
    if (BE_ENV_refused(nullptr)) return 1;
    if (text == nullptr) return 0;
    for (char* p = text; *p != '\0'; ++p) {
        if (*p == from) {
            *p = to;
            // The text now ends at this place. Going on would change characters behind the new
            // end.
            if (to == '\0') break;
        }
    }
    return 0;
}

extern "C" int BE_COMMON_replace_white_chars(char* text, char to) {
    if (text == nullptr) return 0;
    BE_TRACE(3, "%s: In string :'%s', to replace with char: '%c'", "BE_COMMON_replace_white_chars", text, to);
    // One pass for each of the three characters; blanks are left alone. With '_' the text of a,
    // tab, b and line feed becomes "a_b_". The length does not change unless to is the null
    // character.
    for (char c : {'\n', '\r', '\t'}) {
        BE_COMMON_replace_chars(text, c, to);
        BE_TRACE(3, "%s: Curr string :'%s', the replaced char was: %d(ASCII)", "BE_COMMON_replace_white_chars", text,
                 c);
    }
    return 0;
}

// Replaces one occurrence of each old string by the new string of the same index and swaps *text
// for a new buffer. *text must come from the malloc family and the caller frees the new one.
// Returns 1 with *text unchanged for bad arguments, a string that is not found, a wrong order or
// lack of memory.
extern "C" int BE_COMMON_replace_strings_in_text_buffer(char** text, const char* const* old_strings,
                                                        const char* const* new_strings, int count) {
    constexpr const char* fn = "BE_COMMON_replace_strings_in_text_buffer";
    constexpr int kMaxStrings = 200;
    BE_TRACE(3, "entry");
    if (text == nullptr || *text == nullptr || **text == '\0') {
        BE_TRACE(4, "%s: XML buffer is empty", fn);
        return 1;
    }
    if (new_strings == nullptr) {
        BE_TRACE(4, "%s: no new strings provided", fn);
        return 1;
    }
    if (old_strings == nullptr) {
        BE_TRACE(4, "%s: no old strings provided", fn);
        return 1;
    }
    if (count <= 0) {
        BE_TRACE(4, "%s: number of strings is 0!", fn);
        return 0;
    }
    // The limit is the size of the positions array on the stack.
    if (count > kMaxStrings) {
        BE_TRACE(4, "%s: %d strings, at most %d are handled", fn, count, kMaxStrings);
        return 1;
    }
    // All pairs are checked before any search. An empty old string would match at the start of the
    // text; an empty new string is refused too, so this function cannot be used to delete text.
    for (int i = 0; i < count; ++i) {
        if (new_strings[i] == nullptr || *new_strings[i] == '\0') {
            BE_TRACE(4, "%s: New string %d is not valid!", fn, i);
            return 1;
        }
        if (old_strings[i] == nullptr || *old_strings[i] == '\0') {
            BE_TRACE(4, "%s: Old string %d is not valid!", fn, i);
            return 1;
        }
    }
    const char* src = *text;
    std::size_t positions[kMaxStrings];
    // Counts the terminator. Example: "a=1;b=2" with "1" to "10" and "2" to "3" starts at 8, the
    // first pair adds 1 and the second nothing, so 9 bytes are allocated for "a=10;b=3".
    std::size_t total = std::strlen(src) + 1;
    std::size_t prev_end = 0;
    for (int i = 0; i < count; ++i) {
        // Each search starts at the beginning of the text, so it finds the first occurrence there,
        // not the first one behind the previous hit.
        const char* hit = std::strstr(src, old_strings[i]);
        if (hit == nullptr) {
            BE_TRACE(4, "%s:Old string not found in buffer %s", fn, old_strings[i]);
            return 1;
        }
        positions[i] = static_cast<std::size_t>(hit - src);
        std::size_t old_len = std::strlen(old_strings[i]);
        // The first occurrences must follow each other in index order without overlapping.
        if (positions[i] < prev_end) {
            BE_TRACE(4, "%s: Old string %d lies before the end of the one before it", fn, i);
            return 1;
        }
        prev_end = positions[i] + old_len;
        total += std::strlen(new_strings[i]);
        total -= old_len;
    }
    char* out = static_cast<char*>(std::calloc(total, 1));
    if (out == nullptr) {
        BE_TRACE(4, "%s: could not allocate memory for temporary buffer", fn);
        return 1;
    }
    std::size_t w = 0;
    std::size_t r = 0;
    for (int i = 0; i < count; ++i) {
        // Copies the unchanged stretch between the end of the last old string (r) and the next
        // one. The order check above keeps positions[i] - r from going below zero.
        std::memcpy(out + w, src + r, positions[i] - r);
        w += positions[i] - r;
        std::size_t new_len = std::strlen(new_strings[i]);
        std::memcpy(out + w, new_strings[i], new_len);
        w += new_len;
        r = positions[i] + std::strlen(old_strings[i]);
    }
    std::size_t rest = std::strlen(src + r);
    std::memcpy(out + w, src + r, rest);
    out[w + rest] = '\0';
    // Freed only after the new text is complete, since src points into it until then. Pointers the
    // caller kept into the old buffer are no longer valid.
    std::free(*text);
    *text = out;
    BE_TRACE(4, "%s Buffer after strings replacment: %s", fn, ULVAPI_UTILS_traceable_xml(out).c_str());
    return 0;
}

extern "C" int BE_COMMON_replace_all_in_text_buffer(char** text, const char* old_string, const char* new_string,
                                                    int* replaced) {
    // The texts are not traced: the callers replace secrets.
    if (replaced != nullptr) *replaced = 0;
    if (text == nullptr || *text == nullptr || old_string == nullptr || *old_string == '\0' ||
        new_string == nullptr) {
        BE_TRACE(4, "%s: no text or no string to replace", "BE_COMMON_replace_all_in_text_buffer");
        return 1;
    }
    const std::size_t old_len = std::strlen(old_string);
    const std::size_t new_len = std::strlen(new_string);
    std::string out;
    int count = 0;
    const char* p = *text;
    for (const char* hit = std::strstr(p, old_string); hit != nullptr; hit = std::strstr(p, old_string)) {
        out.append(p, static_cast<std::size_t>(hit - p));
        out.append(new_string, new_len);
        p = hit + old_len;   // the inserted text is behind p: it is never scanned again
        ++count;
    }
    // No match is a success: the buffer is not touched and the count stays 0.
    if (count == 0) return 0;
    out.append(p);
    // The result is complete in out before the caller's buffer changes. If realloc fails, the old
    // block is still valid and *text still points to it. *text must therefore come from the malloc
    // family.
    auto* grown = static_cast<char*>(std::realloc(*text, out.size() + 1));
    if (grown == nullptr) {
        BE_TRACE_CRIT("%s: no memory for %zu characters", "BE_COMMON_replace_all_in_text_buffer", out.size());
        return 1;
    }
    std::memcpy(grown, out.c_str(), out.size() + 1);
    *text = grown;
    if (replaced != nullptr) *replaced = count;
    return 0;
}

// Ends a fixed-width field behind its last character that is not a blank. The terminator can land
// at field[length], so the field needs length + 1 bytes. The result is 1 when the text does not
// fit a buffer of size bytes: "AB" with two trailing blanks and length 4 gives 0 for size 3 and 1
// for size 2.
extern "C" int BE_COMMON_cut_blank(char* field, int length, int size) {
    if (field == nullptr || length < 1) return 0;
    int end = length;
    while (end > 0 && field[end - 1] == ' ') --end;
    field[end] = '\0';
    return end >= size ? 1 : 0;
}

// Measures a fixed-width field that need not have a terminator: it reads at most max_length
// characters and leaves trailing blanks out. "AB" with two trailing blanks gives 2, a field of
// blanks gives 0. The field is not changed.
extern "C" int BE_COMMON_strlen(const char* field, int max_length) {
    if (field == nullptr || max_length <= 0) return 0;
    int n = 0;
    while (n < max_length && field[n] != '\0') ++n;
    while (n > 0 && (field[n - 1] == ' ' || field[n - 1] == '\0')) --n;
    return n;
}

// Cuts trailing blanks and tabs in place and returns the pointer it was given, so the call can be
// used inside an expression. Line ends are kept, and blanks in front of one are kept with it.
extern "C" char* BE_COMMON_unpad_with_tab_support(char* text) {
    if (text == nullptr) return nullptr;
    std::size_t n = std::strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\t')) --n;
    text[n] = '\0';
    return text;
}

// Fills the text with blanks to exactly size characters, so the buffer needs size + 1 bytes: "AB"
// with size 5 gets three blanks. A text that is already longer is cut to size by the terminator
// below.
extern "C" int BE_COMMON_add_blanks(char* text, int size) {
    if (text == nullptr || size < 0) return 0;
    std::size_t n = std::strlen(text);
    for (std::size_t i = n; i < static_cast<std::size_t>(size); ++i) text[i] = ' ';
    text[size] = '\0';
    return 0;
}

// Reads all digits of the text as one number and ignores everything between them: "12-34" gives
// 1234, "-5" gives 5 and a text without digits gives 0. The text itself is not changed.
extern "C" int BE_COMMON_remove_non_numeric_chars(const char* text) {
    if (text == nullptr) return 0;
    long long value = 0;
    int digits = 0;
    for (const char* p = text; *p != '\0' && digits < 19; ++p) {
        if (*p >= '0' && *p <= '9') {
            ++digits;
            // The value stops growing once it has passed INT_MAX, so it stays below ten times that
            // and cannot overflow the long long; the return line then clamps it.
            if (value <= INT_MAX) value = value * 10 + (*p - '0');
        }
    }
    // Too many digits for an int: clamp instead of overflowing.
    return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Appends to what output already holds, so output must be a terminated text, empty for a new one.
// The result is 0 in every case and does not tell whether the text was cut.
extern "C" int BE_COMMON_escape_xml(char* output, std::size_t size, const char* text) {
    if (output == nullptr || size == 0 || text == nullptr) return 0;
    std::size_t w = strnlen(output, size);
    // No terminator within size bytes means that there is no end to append at, so nothing is
    // written.
    if (w >= size) return 0;
    for (const char* p = text; *p != '\0'; ++p) {
        const char* piece = nullptr;
        switch (*p) {
            case '"': piece = "&quot;"; break;
            case '&': piece = "&amp;"; break;
            case '\'': piece = "&apos;"; break;
            case '<': piece = "&lt;"; break;
            case '>': piece = "&gt;"; break;
            default: break;
        }
        std::size_t n = piece != nullptr ? std::strlen(piece) : 1;
        // One byte is kept for the terminator. Example: size 8, "abc" in the output and an
        // ampersand to add: 3 + 5 is not below 8, so the loop ends and "abc" stays.
        if (w + n >= size) break;  // cut at the output's end, never a half entity
        if (piece != nullptr)
            std::memcpy(output + w, piece, n);
        else
            output[w] = *p;
        w += n;
    }
    output[w] = '\0';
    return 0;
}

namespace {

constexpr std::size_t kTagSize = 128;

bool make_tags(const char* tag, char* open, char* close) {
    if (tag == nullptr) return false;
    int a = fmt_into(open, kTagSize, "<%s>", tag);
    int b = fmt_into(close, kTagSize, "</%s>", tag);
    // fmt_into gives uncut lengths, so a tag that was cut is refused; a cut one would search for
    // the wrong text. The closing tag is the longer one with 3 extra characters, so names up to
    // 124 characters pass.
    return a > 0 && b > 0 && static_cast<std::size_t>(b) < kTagSize && static_cast<std::size_t>(a) < kTagSize;
}

}  // namespace

// Returns the first element of the given name, tags included, as a new block that the caller must
// free, or null. The search is by plain text: an opening tag with attributes does not match.
extern "C" char* BE_COMMON_find_XML_tag(const char* xml, const char* tag) {
    constexpr const char* fn = "BE_COMMON_find_XML_tag";
    BE_TRACE(3, "entry");
    char open[kTagSize];
    char close[kTagSize];
    if (xml == nullptr || !make_tags(tag, open, close)) return nullptr;
    const char* start = std::strstr(xml, open);
    if (start == nullptr) {
        BE_TRACE(4, "%s: opening tag - '%s' not found", fn, open);
        return nullptr;
    }
    const char* end = std::strstr(xml, close);
    // The closing tag is searched from the start of the text, so one that stands before the
    // opening tag is found first and ends the call with null.
    if (end == nullptr || end < start + std::strlen(open)) {
        BE_TRACE(4, "%s: closing tag - '%s' not found", fn, close);
        return nullptr;
    }
    // Looks only for something other than white space; the copy below still starts at the opening
    // tag and keeps the blanks. An element holding only white space gives a single blank in place
    // of the element.
    const char* p = start + std::strlen(open);
    while (p < end && std::isspace(static_cast<unsigned char>(*p))) ++p;
    char* copy;
    if (p == end) {
        BE_TRACE(4, "%s: no data inside %s", fn, tag);
        copy = static_cast<char*>(std::malloc(2));
        if (copy != nullptr) std::strcpy(copy, " ");
    } else {
        std::size_t n = static_cast<std::size_t>(end - start) + std::strlen(close);
        copy = static_cast<char*>(std::malloc(n + 1));
        if (copy != nullptr) {
            std::memcpy(copy, start, n);
            copy[n] = '\0';
        }
    }
    if (copy == nullptr) BE_TRACE(4, "%s: unable to allocate memory", fn);
    return copy;
}

// Copies an element's raw content and returns the place behind its closing tag, so that a loop can
// pass the result in again to get the next element. With two A elements holding 1 and 2, the first
// call gives "1" and a pointer to the second element. Null means no further one, with value
// untouched.
extern "C" const char* BE_COMMON_get_XML_value(const char* xml, const char* tag, char* value, std::size_t size) {
    constexpr const char* fn = "BE_COMMON_get_XML_value";
    char open[kTagSize];
    char close[kTagSize];
    if (xml == nullptr || !make_tags(tag, open, close)) return nullptr;
    const char* start = std::strstr(xml, open);
    if (start == nullptr) {
        BE_TRACE(4, "%s: no more instances of tag '%s'", fn, tag);
        return nullptr;
    }
    const char* end = std::strstr(xml, close);
    const char* content = start + std::strlen(open);
    if (end == nullptr || end < content) {
        BE_TRACE(4, "%s: closing tag - '%s' not found\n", fn, close);
        return nullptr;
    }
    // A null value or a size of 0 just steps over the element. Longer content is cut to size - 1
    // characters, and the returned position does not depend on the cut.
    if (value != nullptr && size > 0) {
        std::size_t n = static_cast<std::size_t>(end - content);
        if (n > size - 1) n = size - 1;
        std::memcpy(value, content, n);
        value[n] = '\0';
    }
    return end + std::strlen(close);
}

namespace {

// The element's text under BODY or HEADER; 0 found non-empty, 1 otherwise. critical: the two
// error lines as critical lines.
int element_in_xml(const char* xml, const char* section, const char* element, char* value, std::size_t size,
                   bool upper, bool critical) {
    const char* sec = section != nullptr ? section : "";
    bool body = std::strcmp(sec, "BODY") == 0;
    if (!body && std::strcmp(sec, "HEADER") != 0) {
        if (critical)
            BE_TRACE_CRIT(">>>Error: '%s' - Wrong value", sec);
        else
            BE_TRACE(4, ">>>Error: '%s' - Wrong value", sec);
        return 1;
    }
    if (xml == nullptr || element == nullptr || value == nullptr || size == 0) return 1;
    // The reader writes into a buffer of its own, so value keeps its content when the element is
    // not found.
    std::string text(size, '\0');
    char attr_name[128] = "";
    char attr_value[1024] = "";
    bool found;
    {
        XmlLock lock;
        int rc = body ? GM_XML_ParseBody(xml, element, text.data(), size, attr_name, sizeof attr_name, attr_value,
                                         sizeof attr_value)
                      : GM_XML_ParseHeader(xml, element, text.data(), size, attr_name, sizeof attr_name, attr_value,
                                           sizeof attr_value);
        (void)rc;
        // A non-empty text is the only measure of success, not the reader's code. An element that
        // is present but empty is therefore reported as not found.
        found = text[0] != '\0';
        if (found) {
            BE_COMMON_copy_cut(value, size, text.c_str());
            if (upper) GM_STR_to_upper(value);
        }
    }
    if (!found) {
        if (critical)
            BE_TRACE_CRIT(">>>Error: key '%s' was NOT found in section '%s'", element, sec);
        else
            BE_TRACE(4, ">>>Error: key '%s' was NOT found in section '%s'", element, sec);
        return 1;
    }
    return 0;
}

// The request's TEXT: 0 with text set (NULL when empty), else the lookup's code.
int request_text(AttrList* request, char** text) {
    *text = nullptr;
    char* found = nullptr;
    int rc = ULVAPI_UTILS_AttrListValueGet(request, "TEXT", &found);
    if (rc != 0) return rc;
    if (found != nullptr && *found != '\0') *text = found;
    return 0;
}

}  // namespace

extern "C" int BE_COMMON_find_element_in_xml(const char* xml, const char* section, const char* element, char* value,
                                             std::size_t size) {
    BE_TRACE(3, "entry");
    return element_in_xml(xml, section, element, value, size, true, false);
}

extern "C" int BE_COMMON_find_xml_attr(AttrList* request, const char* section, const char* element, char* value,
                                       std::size_t size) {
    BE_TRACE(3, "entry");
    char* text = nullptr;
    int rc = request_text(request, &text);
    // A request whose TEXT is present but empty returns 0 with value untouched, so value should be
    // set to the empty text before the call.
    if (rc != 0 || text == nullptr) return rc;
    return element_in_xml(text, section, element, value, size, true, true);
}

extern "C" int BE_COMMON_find_zelcon_xml_tag(AttrList* request, const char* element, char* value, std::size_t size) {
    BE_TRACE(3, "entry");
    char* text = nullptr;
    int rc = request_text(request, &text);
    if (rc != 0 || text == nullptr) return rc;
    // Looks in the body only, keeps the case of the value and reports a missing element as an
    // ordinary trace line, where BE_COMMON_find_xml_attr upper-cases and writes a critical one.
    return element_in_xml(text, "BODY", element, value, size, false, false);
}

namespace {

// true when the first ACTION element of the text names a configuration-manager action.
bool configuration_manager_text(const char* text) {
    const char* open = std::strstr(text, "<ACTION>");
    if (open == nullptr) return false;
    const char* p = open + std::strlen("<ACTION>");
    while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
    // Compares prefixes without regard to case; 5 and 6 are the lengths of the two names and have
    // to change with them. BE_COMMON_isZELCONrequest tests the same two prefixes, so a new one
    // belongs in both.
    return ::strncasecmp(p, "QRNCM", 5) == 0 || ::strncasecmp(p, "QRNSAP", 6) == 0;
}

}  // namespace

extern "C" int BE_COMMON_find_xml_action(AttrList* request, char* action) {
    constexpr const char* fn = "BE_COMMON_find_xml_action";
    BE_TRACE(3, "entry");
    char* text = nullptr;
    int rc = request_text(request, &text);
    // As in the lookups above, an empty TEXT returns 0 with action untouched;
    // BE_COMMON_check_need_connection therefore also tests that action is not empty.
    if (rc != 0 || text == nullptr) return rc;
    // The configuration manager's requests may carry passwords in any element: neither the text
    // nor what the XML reader sees of it is traced.
    const bool quiet = configuration_manager_text(text);
    if (quiet) {
        BE_TRACE(4, "xml_buff: a configuration-manager request of %d characters", static_cast<int>(std::strlen(text)));
    } else if (os_diag_levels.debug >= 4) {
        BE_TRACE(4, "xml_buff: %s", ULVAPI_UTILS_traceable_xml(text).c_str());
    }
    char found[BE_COMMON_ACTION_SIZE] = "";
    {
        XmlLock lock;
        char attr_name[128] = "";
        char attr_value[1024] = "";
        // Tracing is switched off just around the reader's call and on again right after it. A
        // return placed between the two calls would leave it off.
        if (quiet) OS_DIAG_disable(1);
        GM_XML_ParseHeader(text, "ACTION", found, sizeof found, attr_name, sizeof attr_name, attr_value,
                           sizeof attr_value);
        if (quiet) OS_DIAG_disable(0);
    }
    if (found[0] != '\0') {
        GM_STR_to_upper(found);
        BE_COMMON_copy_cut(action, BE_COMMON_ACTION_SIZE, found);
        BE_TRACE(4, "[%s] xml action: '%s'", fn, action);
        return 0;
    }
    BE_TRACE(4, "Failed to get action, trying direct parsing");
    char open[kTagSize];
    char close[kTagSize];
    // The reader found nothing, so the tags are searched as plain text. The result of make_tags
    // needs no test, since this short name fits.
    make_tags("ACTION", open, close);
    const char* start = std::strstr(text, open);
    // Here the closing tag is searched behind the opening one, so a stray closing tag earlier in
    // the text does no harm.
    const char* end = start != nullptr ? std::strstr(start + std::strlen(open), close) : nullptr;
    if (end == nullptr) {
        BE_TRACE(4, "Failed to find action in the xml buff");
        return 1;
    }
    start += std::strlen(open);
    std::size_t n = static_cast<std::size_t>(end - start);
    if (n == 0) return 1;
    // action must have BE_COMMON_ACTION_SIZE bytes on both ways through the function; a longer
    // name is cut to fit.
    if (n > BE_COMMON_ACTION_SIZE - 1) n = BE_COMMON_ACTION_SIZE - 1;
    std::memcpy(action, start, n);
    action[n] = '\0';
    GM_STR_to_upper(action);
    BE_TRACE(4, "[%s] Retrieved action: '%s'", fn, action);
    return 0;
}

// Starts a reply: a fresh document, the request's HEADER copied into it, then an open BODY. The
// caller adds its elements and closes everything with BE_COMMON_end_xml_body. The steps depend on
// this order, and the first one that fails ends the call with 1.
extern "C" int BE_COMMON_init_xml_body(char* buffer, std::size_t capacity, const char* request_xml, ULVError* err) {
    BE_TRACE(3, "entry");
    if (buffer != nullptr && capacity > 0) buffer[0] = '\0';   // a new reply, whatever the buffer held
    if (GM_XML_BufInit(buffer, capacity) != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_XML_BufInit failed.");
        return 1;
    }
    if (GM_XML_DuplicateParentElement(request_xml, buffer, capacity, "HEADER") != 1) {
        BE_COMMON_UpdateError(err, 1, "Failed to duplicate header.");
        return 1;
    }
    if (GM_XML_StartParentElement(buffer, capacity, "BODY", nullptr) != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_XML_StartParentElement failed.");
        return 1;
    }
    return 0;
}

extern "C" int BE_COMMON_end_xml_body(char* buffer, std::size_t capacity, ULVError* err) {
    BE_TRACE(3, "entry");
    int rc = 0;
    // BODY is closed before the document. The second step is tried even when the first fails, and
    // err then holds the message of the last failure.
    if (GM_XML_CloseParentElement(buffer, capacity, "BODY") != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_XML_CloseParentElement failed.");
        rc = 1;
    }
    if (GM_XML_BufEnd(buffer, capacity) != 1) {
        BE_COMMON_UpdateError(err, 1, "GM_XML_BufEnd failed.");
        rc = 1;
    }
    return rc;
}

// Translates a job status letter; the case matters. text needs 12 bytes for the longest words,
// which have 11 characters. An unknown letter gives DISAPPEARED and a critical line, so a status
// the table lacks can be seen in the trace.
extern "C" void BE_COMMON_conv_status(char status, char* text) {
    const char* word;
    switch (status) {
        case 'A': word = "CANCELED"; break;
        case 'F': word = "FINISHED"; break;
        case 'I': word = "INTERCEPTED"; break;
        case 'P': word = "SCHEDULED"; break;
        case 'R': word = "ACTIVE"; break;
        case 'S': word = "RELEASED"; break;
        case 'Y': word = "READY"; break;
        default:
            word = "DISAPPEARED";
            BE_TRACE_CRIT("Job Status '%c': DISAPPEARED", status);
            break;
    }
    std::strcpy(text, word);
}

// Only texts of one character are looked up, so "AB" gives DISAPPEARED just as an unknown letter
// does. Null and the empty text mean a process that has not started. That answer is the longest,
// so text needs 16 bytes.
extern "C" void BE_COMMON_conv_BW_proc_status(const char* status, char* text) {
    const char* s = status != nullptr ? status : "";
    const char* word = nullptr;
    if (s[0] == '\0')
        word = "NOT STARTED YET";
    else if (s[1] == '\0') {
        switch (s[0]) {
            case 'A': word = "ACTIVE"; break;
            case 'F':
            case 'G': word = "FINISHED"; break;
            case 'R':
            case 'X': word = "CANCELED"; break;
            case 'S': word = "SKIPPED"; break;
            default: break;
        }
    }
    if (word == nullptr) {
        word = "DISAPPEARED";
        BE_TRACE(4, "Proc Status not recoginzed and is set to DISAPPEARED %s", s);
    }
    std::strcpy(text, word);
}

extern "C" bool BE_COMMON_fit_to_wild_card(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr) return false;
    // A pattern containing '$' matches nothing here, whatever the name; it is refused before the
    // matcher sees it.
    if (std::strchr(pattern, '$') != nullptr) return false;
    return GM_STR_wildcard_match(name, pattern) == 1;
}

// Upper-cases the caller's text in place, so action must be writable and stays changed after the
// call. Returns 1 for yes, unlike BE_ENV_isJob.
extern "C" int BE_COMMON_isZELCONrequest(char* action) {
    if (action == nullptr) return 0;
    GM_STR_to_upper(action);
    return std::strncmp(action, "QRNCM", 5) == 0 || std::strncmp(action, "QRNSAP", 6) == 0 ? 1 : 0;
}

// Sets *need to 0 only for requests known to work without a connection. It starts at 1, so every
// early way out leaves the caller connecting. The action comes from the XML of TEXT, else from
// SAPR3-ACTION; REQTYPE is looked at only when both are absent.
extern "C" int BE_COMMON_check_need_connection(AttrList* request, int* need, ULVError*) {
    BE_TRACE(3, "entry");
    if (need == nullptr) return 1;
    *need = 1;
    char action[BE_COMMON_ACTION_SIZE] = "";
    char* value = nullptr;
    int req_type = 0;
    bool have_action = false;
    if (ULVAPI_UTILS_AttrListValueGet(request, "TEXT", &value) == 0) {
        req_type = 0;
    } else if (ULVAPI_UTILS_AttrListValueGet(request, "SAPR3-ACTION", &value) == 0) {
        req_type = 1;
        // Taken as given, while an action from TEXT has been upper-cased. The names in kLocal are
        // compared exactly, so a lower-case action from here does not match them.
        BE_COMMON_copy_cut(action, sizeof action, value);
        have_action = action[0] != '\0';
    } else if (ULVAPI_UTILS_AttrListValueGet(request, "REQTYPE", &value) == 0) {
        if (std::strcmp(value, "DWNSYS") != 0) {
            BE_TRACE(4, ">>>Warning: No request type found - set need_connection = 1");
            return 0;
        }
        char* order = nullptr;
        char* run = nullptr;
        if (ULVAPI_UTILS_AttrListValueGet(request, "ORDERNO", &order) != 0 ||
            ULVAPI_UTILS_AttrListValueGet(request, "RUNNO", &run) != 0 || !number_ok(order) || !number_ok(run))
            return 1;
        char path[BE_COMMON_PATH_SIZE] = "";
        BE_COMMON_build_procid_name(path, order, run);
        // A job's PROCID file stands for a job still running. Without it there is nothing left to
        // ask the system about, and the call ends with *need at 0.
        if (OS_FILE_check_existence(path, 0) != 1) {
            req_type = 2;
            *need = 0;
            BE_TRACE(4, "req_type = %d", req_type);
            BE_TRACE(4, "File %s doesn't exists ==> job is finished. Don't need connection.return ...", path);
            return 0;
        }
        req_type = 0;
    }
    BE_TRACE(4, "req_type = %d", req_type);
    // Also reached after REQTYPE or with none of the three attributes present. There is no TEXT to
    // read then, so the lookup fails and the warning below returns 3 with *need at 1.
    if (req_type == 0) have_action = BE_COMMON_find_xml_action(request, action) == 0 && action[0] != '\0';
    if (!have_action) {
        BE_TRACE(4, ">>>Warning: NO Action found. Set need_connection = 1");
        *need = 1;
        return 3;
    }
    // Actions answered without a connection. A new entry must be in upper case, or an action read
    // from TEXT will not match it.
    static const char* const kLocal[] = {"GETACCOUNTSLIST",
                                         "CHECK_ACCOUNT",
                                         "CHECK_ACCOUNT_BY_PARAMS",
                                         "QRNAG_GET_APP_SERVER_CPU_SPECS",
                                         "QRNAG_GET_CM_ACC_AVAILABILITY",
                                         "GETCMLIST",
                                         "IMPORT_CLNDR_JSON"};
    bool local = false;
    for (const char* a : kLocal) local = local || std::strcmp(action, a) == 0;
    if (!local) local = BE_COMMON_isZELCONrequest(action) == 1;
    *need = local ? 0 : 1;
    BE_TRACE(4, "need_connection = %d for action '%s'", *need, action);
    return 0;
}

// ---- Job requests

extern "C" int BE_ENV_get_orderNo_and_runNo(AttrList* request, char** orderno, char** runno) {
    char* order = nullptr;
    char* run = nullptr;
    if (request == nullptr || ULVAPI_UTILS_AttrListValueGet(request, "ORDERNO", &order) != 0) {
        BE_TRACE(4, " %s Could not find %s in attributes", "BE_ENV_get_orderNo_and_runNo", "ORDERNO");
        return 1;
    }
    if (ULVAPI_UTILS_AttrListValueGet(request, "RUNNO", &run) != 0) {
        BE_TRACE(4, " %s Could not find %s in attributes", "BE_ENV_get_orderNo_and_runNo", "RUNNO");
        return 1;
    }
    // Both outputs are written only after both lookups have succeeded, so a failure leaves them as
    // they were. Either may be null when the caller only wants to know whether the numbers are
    // there.
    if (orderno != nullptr) *orderno = order;
    if (runno != nullptr) *runno = run;
    return 0;
}

// Hands back the lookup's code, so 0 means that the request belongs to a job and 1 that it does
// not.
extern "C" int BE_ENV_isJob(AttrList* request) { return BE_ENV_get_orderNo_and_runNo(request, nullptr, nullptr); }

// ---- Request values and results

namespace {

bool is_request_white(char c) {
    // Compared character by character, so the locale plays no part and characters above 127 need
    // no cast, as they would with isspace.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

// Cuts the end in place but only steps over the front, so the result may point into the middle of
// text: free or reuse text, not the result. White space inside is kept. A text of white space only
// becomes empty, and text itself is returned.
char* be_request_trim_white_space(char* text) {
    if (text == nullptr) return nullptr;
    char* first = text;
    while (is_request_white(*first)) ++first;
    if (*first == '\0') {
        text[0] = '\0';
        return text;
    }
    // Remembers the last character that is not white space; first is one itself, so last is valid
    // from the start and last[1] is at most the old terminator.
    char* last = first;
    for (char* p = first; *p != '\0'; ++p) {
        if (!is_request_white(*p)) last = p;
    }
    last[1] = '\0';
    return first;
}

// Copies the attribute into the caller's buffer, which needs max + 1 bytes and is emptied first,
// so it holds a proper text after a failure as well. The codes are those of BE_COMMON_get_value.
int be_request_value(AttrList* request, const char* name, char* value, int max, char mode, ULVError* err) {
    value[0] = '\0';
    char* found = nullptr;
    const int rc = BE_COMMON_get_value(request, name, &found, max, mode, err);
    // Copies the terminator along. The bound check in BE_COMMON_get_value has made sure that found
    // has at most max characters.
    if (rc == 0) std::memcpy(value, found, std::strlen(found) + 1);
    return rc;
}

// result must have BE_REQUEST_RESULT_SIZE bytes or be null, which drops the text; a longer text is
// cut.
void be_request_result(char* result, const char* text) {
    if (result != nullptr) BE_COMMON_copy_cut(result, BE_REQUEST_RESULT_SIZE, text);
}
