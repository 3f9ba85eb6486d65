// Trace writer: per-thread debug levels, trace files under PROCLOG, the in-memory buffers.
//
// The call-site rule of the whole system: a level-N line (N 1..6) is produced only when the
// thread's buffered level or debug level is at least N; the message level is N while the line
// is written and 0 again afterwards. A plain OS_DIAG_trace call is a critical line.
//
// Debug level 0 is buffered mode: lines are kept in two in-memory buffers of the thread and
// only a critical line reaches the trace file, together with a dump of both buffers. Debug
// levels 1-6 write every line up to that level to the file.
//
// Trace files are "PROCLOG\<thread or process name>_<pid>_<tid>_<start HHMMSSmmm>.log";
// each line is "MMDD hh:mm:ss:fff <trace name>:<text>\n".
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// A level-N trace line, e.g. OS_DIAG_TRACE(3, "OS_FILE_open: '%s'", path).
#define OS_DIAG_TRACE(level, ...)                                  \
    do {                                                           \
        if (OS_DIAG_level_wanted(level)) {                         \
            os_diag_levels.msg = (level);                          \
            OS_DIAG_trace(__VA_ARGS__);                            \
            os_diag_levels.msg = 0;                                \
        }                                                          \
    } while (0)

// The levels read at every call site, kept apart from the rest of the thread's diagnostics so
// that a line below the thread's levels costs two reads of thread-local memory. The default
// TLS model is kept on purpose: an initial-exec variable would force the whole runtime's
// thread-local block into static TLS, and a host could then no longer load Kestrio at run time.
struct OS_DIAG_levels {
    int debug;      // level slot 0
    int buffered;   // initial 5
    int msg;        // level of the line being written; 0 = critical
};
extern thread_local constinit OS_DIAG_levels os_diag_levels;

// true when the buffered level or the debug level of the calling thread is at least level.
inline bool OS_DIAG_level_wanted(int level) {
    return os_diag_levels.buffered >= level || os_diag_levels.debug >= level;
}

namespace os_diag_detail {
// Copies n characters, sizeof(Word) <= n <= 2 * sizeof(Word), as two words that may overlap.
template <class Word>
inline void copy_two_words(char* to, const char* from, std::size_t n) {
    Word a, b;
    std::memcpy(&a, from, sizeof a);
    std::memcpy(&b, from + n - sizeof b, sizeof b);
    std::memcpy(to, &a, sizeof a);
    std::memcpy(to + n - sizeof b, &b, sizeof b);
}
struct Word16 {
    std::uint64_t half[2];
};
}  // namespace os_diag_detail

// Copies n characters from one text to another apart from it; the short texts most trace lines
// and commands are made of (names, values, options) go without a library call.
inline void OS_DIAG_copy(char* to, const char* from, std::size_t n) {
    if (n > 32) {
        std::memcpy(to, from, n);
    } else if (n >= 16) {
        os_diag_detail::copy_two_words<os_diag_detail::Word16>(to, from, n);
    } else if (n >= 8) {
        os_diag_detail::copy_two_words<std::uint64_t>(to, from, n);
    } else if (n >= 4) {
        os_diag_detail::copy_two_words<std::uint32_t>(to, from, n);
    } else if (n > 0) {
        to[0] = from[0];
        to[n / 2] = from[n / 2];
        to[n - 1] = from[n - 1];
    }
}

inline constexpr int OS_DIAG_LEVEL_SLOTS = 32;
inline constexpr std::size_t OS_DIAG_BUFFER_SIZE = 99075;    // each of the two in-memory buffers
inline constexpr std::size_t OS_DIAG_PATH_SIZE = 512;
inline constexpr std::size_t OS_DIAG_NAME_USED = 499;         // characters kept of a trace name
inline constexpr std::size_t OS_DIAG_TEXT_MAX = 32768;        // characters kept of a message text
inline constexpr std::size_t OS_DIAG_LINE_SIZE = 33025;       // a whole line with its NUL

// Opens diagnostics for the calling thread: path empty (or null) gives the default file name.
void OS_DIAG_open(const char* path, const char* trace_name);
// The calling thread's default trace file under the name given in place of its thread or
// process name: "PROCLOG\<name>_<process id>_<thread id>_<thread start time>.log".
void OS_DIAG_default_path(const char* name, char* out, std::size_t size);
// Ends file writing for the thread; later lines open and close the file each time.
void OS_DIAG_close();
void OS_DIAG_trace(const char* format, ...) __attribute__((format(printf, 1, 2)));
void OS_DIAG_vtrace(const char* format, va_list args);
// Formats into 5,000 bytes and writes the text as a line when the debug level (not the
// buffered level) is at least level.
void ULVAPI_UTILS_TraceAtLevel(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

int OS_DIAG_get_debug_level();
void OS_DIAG_set_debug_level(int level);
int OS_DIAG_get_msg_level();
void OS_DIAG_set_msg_level(int level);
int OS_DIAG_get_buffered_level();
void OS_DIAG_set_buffered_level(int level);
// Slot 0 is the debug level; 1-31 are spare levels. An index outside 0-31 reads 0 and sets nothing.
int OS_DIAG_get_level_slot(int index);
// Sets the slot; index 0 sets all 32 slots.
void OS_DIAG_set_level_slot(int value, int index);
// 1 suspends every line of the thread, 0 resumes.
void OS_DIAG_disable(int flag);

// Writes the banner line at the message level in force; returns the pointer text naming the
// thread's trace file (valid until the thread's next call).
const char* OS_DIAG_dump_banner();
// A trace path fixed at the first call of the process (the caller's path at that moment).
const char* OS_DIAG_get_trace_file_name();
// Deletes files of PROCLOG created at least days ago; returns 1.
int OS_DIAG_remove_old_logs(int days);
int OS_DIAG_truncate_logs();
// Sets the SSL layer's log level from the agent's debug level; 1 or 2.
int OS_DIAG_set_ssl_debug(int level);

// A place in the thread's in-memory trace, to write a run of lines kept there once more.
struct OS_DIAG_mark {
    std::uint64_t epoch;    // changes whenever the kept lines may no longer follow on from the mark
    std::uint64_t lines;    // lines kept so far
    std::size_t used;       // bytes of the active buffer
};
OS_DIAG_mark OS_DIAG_get_mark();
// The number of lines kept in memory between two marks of the calling thread, the second being
// where the thread stands now; -1 when the run is not whole in the active buffer any more.
long OS_DIAG_kept_lines(const OS_DIAG_mark& from, const OS_DIAG_mark& to);
// Writes the lines kept between two marks again, each with the time of now, as formatting them
// afresh at the message level in force would; false (and nothing written) when that cannot be
// done from memory, and the caller writes them itself.
bool OS_DIAG_repeat_lines(const OS_DIAG_mark& from, const OS_DIAG_mark& to);

// The thread's trace path (empty: none) and trace name.
const char* OS_DIAG_trace_path();
const char* OS_DIAG_trace_name();

// ---- Hook points for the services the trace writer uses but does not own.

// What a thread hands to the queued logger when it opens its diagnostics.
struct OS_DIAG_logger_registration {
    char trace_name[500];
    char trace_path[500];
    int level_slots[OS_DIAG_LEVEL_SLOTS];
    int rotation_enabled;
    int generation;
    std::int64_t max_size;   // bytes
    int max_versions;
    int keep_open;
    int thread_id;
    int lines;
};

struct OS_DIAG_hooks {
    // Reads one key of a configuration table into value (size bytes): 1 found, 6 not found,
    // 2 table not loaded. Default: GM_PARAM_get_sized.
    int (*config_get)(const char* table, const char* key, char* value, std::size_t size);
    // Configuration tables: (re)load, set a key in memory, save. 1 success, else failure.
    // Default: GM_PARAM_load (not forced), GM_PARAM_set and GM_PARAM_save.
    int (*table_load)(const char* table);
    int (*table_set)(const char* table, const char* key, const char* value);
    int (*table_save)(const char* table);
    // Writes a daily-log message: code and its two text arguments. Default: GM_LOG_write_msg.
    int (*daily_log)(const char* code, const char* arg1, const char* arg2);
    // The queued logger. All four must be set for LOGGER_QUE=Y to take effect. Default: the
    // Logger of gm_logger.h.
    void (*logger_register)(const OS_DIAG_logger_registration* record);
    void (*logger_enqueue)(const char* line, int thread_id, int level);
    void (*logger_close)();
    void (*logger_set_level)(int level);
    // Tells the file layer's directory bookkeeping that an entry is going away. Default:
    // OS_FILE_dir_remove_entry.
    void (*dir_remove_entry)(const char* directory, const char* path);
};

// Installs hooks for the whole process; a null member keeps the default of that hook, a null
// argument restores all defaults. Call before threads trace (start-up or test set-up).
void OS_DIAG_set_hooks(const OS_DIAG_hooks* hooks);

// The process-wide reset state (the debug level returns to 0 once the interval has passed
// after a critical dump). 0 = no reset pending.
std::int64_t OS_DIAG_reset_stamp();
int OS_DIAG_reset_interval();
// Whether lines go through the queued logger.
bool OS_DIAG_queued_logger_on();
// Tests only: the calling thread's diagnostics as a new thread finds them (no file, no buffers,
// its levels at their start), no reset pending and the queued logger off.
void OS_DIAG_reset_for_tests();
