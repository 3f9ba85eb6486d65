#include "runtime/core/os_diag.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <new>
#include <string>

#include "runtime/core/gm_log.h"
#include "runtime/core/gm_logger.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/os/os_file.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

thread_local constinit OS_DIAG_levels os_diag_levels = {0, 5, 0};

namespace {

constexpr int kStampLength = 17;          // format 12: "MMDD hh:mm:ss:fff"
constexpr int kStampSecondsLength = 13;   // its part without the milliseconds
constexpr int kCheckEveryLines = 100;     // rotation: lines between two size checks
constexpr std::size_t kConfigValueSize = 2048;
constexpr std::size_t kHeadRoom = 32;     // a line head up to this length is copied in one piece
// A text shorter than this kept only in memory goes straight into the active buffer: such a text
// is never cut and always gets its line end, so these are the bytes write_line would put there.
constexpr std::size_t kShortText = 4096;

// The heap part of a thread's diagnostics, taken at the first line the thread formats.
struct Memory {
    char line[OS_DIAG_LINE_SIZE];
    char buffers[2][OS_DIAG_BUFFER_SIZE];
    char spare[kShortText];   // the text of a line opened by OS_DIAG_line_begin that goes the long way
};

// Everything of a thread's diagnostics but the three hot levels.
struct ThreadDiag {
    int guard = 0;       // set while the writer dumps or rotates: lines arriving meanwhile are dropped
    int keep_open = 1;
    int disabled = 0;
    int active = 0;
    std::size_t used = 0;
    // Marks of the kept lines: the epoch changes when the buffers switch, are emptied or the
    // thread's name or debug level changes; kept counts the lines put into a buffer.
    std::uint64_t epoch = 1;
    std::uint64_t kept = 0;
    std::FILE* stream = nullptr;
    char path[OS_DIAG_PATH_SIZE] = {};
    char name[OS_DIAG_PATH_SIZE] = {};
    std::size_t name_length = 0;   // of name
    int max_versions = 0;
    std::int64_t max_size = 0;
    int generation = 0;
    int lines = 0;
    int rotation = 0;
    int slots[OS_DIAG_LEVEL_SLOTS] = {};   // slot 0 lives in os_diag_levels.debug
    int tid = 0;
    Memory* memory = nullptr;
    // The seconds part of the last format-12 stamp, so that a second needs one localtime only,
    // and the whole last stamp with its millisecond, which the lines of that millisecond share.
    std::int64_t stamp_second = -1;
    char stamp_text[kStampSecondsLength + 1] = {};
    int stamp_ms = -1;
    char stamp_whole[kStampLength + 1] = {};
    // The head of every line of that millisecond: "<stamp> <name>:", made again when the stamp or
    // the name changes. The room behind it lets the head go out in one fixed-size copy.
    bool head_known = false;
    // While held, the lines take the last stamp instead of reading the clock each (see
    // OS_DIAG_hold_stamp); held tells that the clock has been read since the hold began.
    int stamp_hold = 0;
    bool stamp_held = false;
    // The line between OS_DIAG_line_begin and OS_DIAG_line_end: written in place in the active
    // buffer at open_line (its head open_head long), or else put together in memory->spare.
    char* open_line = nullptr;
    std::size_t open_head = 0;
    int open_level = 0;
    std::size_t head_length = 0;
    char head[kHeadRoom + OS_DIAG_NAME_USED + 1] = {};
    char banner[OS_DIAG_PATH_SIZE + 64] = {};

    ThreadDiag() = default;
    ThreadDiag(const ThreadDiag&) = delete;
    ThreadDiag& operator=(const ThreadDiag&) = delete;
    ~ThreadDiag() {
        // Lines that other thread-exit code writes after this are dropped.
        disabled = 1;
        if (stream != nullptr) std::fclose(stream);
        stream = nullptr;
        delete memory;
        memory = nullptr;
    }

    // Made on the thread's first line. Only what has been written is ever read (every line ends
    // with a NUL), so the buffers are not filled: a thread pays for the pages it writes, not for
    // all of them.
    Memory* mem() {
        if (memory == nullptr) {
            memory = new (std::nothrow) Memory;
            if (memory != nullptr) clear(memory);
        }
        return memory;
    }
    static void clear(Memory* m) {
        m->line[0] = '\0';
        m->buffers[0][0] = '\0';
        m->buffers[1][0] = '\0';
        m->spare[0] = '\0';
    }
    int thread_id() {
        if (tid == 0) tid = plat::thread_id();
        return tid;
    }
};

thread_local ThreadDiag t_diag;

// Process-wide state shared by all threads.
std::atomic<std::int64_t> g_reset_stamp{0};
std::atomic<int> g_reset_interval{600};
std::atomic<int> g_queued{0};

// ---- Hooks

// By default the configuration comes from the configuration tables.
int default_config_get(const char* table, const char* key, char* value, std::size_t size) {
    return GM_PARAM_get_sized(table, key, value, size);
}
int default_table_load(const char* table) { return GM_PARAM_load(table, GM_PARAM_LOAD_NOFORCE); }
int default_table_set(const char* table, const char* key, const char* value) {
    return GM_PARAM_set(table, key, value);
}
int default_table_save(const char* table) { return GM_PARAM_save(table); }
int default_daily_log(const char* code, const char* arg1, const char* arg2) {
    return GM_LOG_write_msg(code, arg1, arg2);
}
void default_dir_remove_entry(const char* directory, const char* path) {
    (void)OS_FILE_dir_remove_entry(directory, path);
}

struct Hooks {
    std::atomic<int (*)(const char*, const char*, char*, std::size_t)> config_get{default_config_get};
    std::atomic<int (*)(const char*)> table_load{default_table_load};
    std::atomic<int (*)(const char*, const char*, const char*)> table_set{default_table_set};
    std::atomic<int (*)(const char*)> table_save{default_table_save};
    std::atomic<int (*)(const char*, const char*, const char*)> daily_log{default_daily_log};
    std::atomic<void (*)(const OS_DIAG_logger_registration*)> logger_register{Logger_register};
    std::atomic<void (*)(const char*, int, int)> logger_enqueue{Logger_enqueue};
    std::atomic<void (*)()> logger_close{Logger_close};
    std::atomic<void (*)(int)> logger_set_level{Logger_set_level};
    std::atomic<void (*)(const char*, const char*)> dir_remove_entry{default_dir_remove_entry};
};
Hooks g_hooks;

template <typename F>
void set_hook(std::atomic<F>& slot, F value, F fallback) {
    slot.store(value != nullptr ? value : fallback, std::memory_order_release);
}

// CONFIG key into value (kConfigValueSize bytes); true when found.
bool config_value(const char* key, char* value) {
    value[0] = '\0';
    auto get = g_hooks.config_get.load(std::memory_order_acquire);
    return get("CONFIG", key, value, kConfigValueSize) == 1;
}

// Copies at most size - 1 characters and a NUL.
void copy_bounded(char* dst, std::size_t size, const char* src) {
    std::size_t n = src != nullptr ? ::strnlen(src, size - 1) : 0;
    if (n > 0) std::memcpy(dst, src, n);
    dst[n] = '\0';
}

bool queued() { return g_queued.load(std::memory_order_relaxed) != 0; }

// ---- Lines

// The time of now as the stamps show it.
void read_clock(std::int64_t* sec, int* ms) {
    std::uint16_t milliseconds = 0;
    OS_TIME_get_time_ms(sec, &milliseconds);
    *ms = milliseconds % 1000;
}

// Makes the format-12 stamp of sec and ms the thread's last stamp (d.stamp_whole).
void set_stamp(ThreadDiag& d, std::int64_t sec, int ms) {
    char* const out = d.stamp_whole;
    if (sec != d.stamp_second) {
        struct tm tm {};
        time_t t = static_cast<time_t>(sec);
        if (::localtime_r(&t, &tm) == nullptr ||
            std::strftime(d.stamp_text, sizeof d.stamp_text, "%m%d %H:%M:%S", &tm) != kStampSecondsLength) {
            std::memcpy(d.stamp_text, "0000 00:00:00", kStampSecondsLength + 1);
        }
        d.stamp_second = sec;
    }
    std::memcpy(out, d.stamp_text, kStampSecondsLength);
    out[13] = ':';
    out[14] = static_cast<char>('0' + ms / 100);
    out[15] = static_cast<char>('0' + ms / 10 % 10);
    out[16] = static_cast<char>('0' + ms % 10);
    out[17] = '\0';
    d.stamp_ms = ms;
    d.head_known = false;
}

// Makes the thread's last stamp that of now; within a hold the clock is read once only.
inline __attribute__((always_inline)) void refresh_stamp(ThreadDiag& d) {
    if (d.stamp_held) return;
    std::int64_t sec = 0;
    int ms = 0;
    read_clock(&sec, &ms);
    if (sec != d.stamp_second || ms != d.stamp_ms) set_stamp(d, sec, ms);
    d.stamp_held = d.stamp_hold > 0;
}

// Writes the format-12 stamp of now (17 characters and a NUL).
int write_stamp(ThreadDiag& d, char* out) {
    refresh_stamp(d);
    std::memcpy(out, d.stamp_whole, kStampLength + 1);
    return kStampLength;
}

// Writes the head of a line, "<stamp of now> <trace name>:", without an end; out has room for
// kHeadRoom bytes at least, and for the whole head. Returns the head's length.
inline __attribute__((always_inline)) std::size_t write_head(ThreadDiag& d, char* out) {
    refresh_stamp(d);
    if (!d.head_known) {
        std::memcpy(d.head, d.stamp_whole, kStampLength);
        std::size_t n = kStampLength;
        d.head[n++] = ' ';
        std::memcpy(d.head + n, d.name, d.name_length);
        n += d.name_length;
        d.head[n++] = ':';
        d.head_length = n;
        d.head_known = true;
    }
    if (d.head_length <= kHeadRoom) {
        std::memcpy(out, d.head, kHeadRoom);
    } else {
        std::memcpy(out, d.head, d.head_length);
    }
    return d.head_length;
}

std::FILE* open_file(ThreadDiag& d) {
    if (d.stream == nullptr || d.keep_open == 0) {
        if (d.stream != nullptr) std::fclose(d.stream);
        d.stream = plat::fopen(d.path, "at");
    }
    return d.stream;
}

// flag 0: flush when the file is kept open, close otherwise; 1: always close.
void close_file(ThreadDiag& d, int flag) {
    if (d.stream == nullptr) return;
    if (flag == 0 && d.keep_open == 1) {
        std::fflush(d.stream);
    } else {
        std::fclose(d.stream);
        d.stream = nullptr;
    }
}

void put_text(std::FILE* f, const char* text) { std::fputs(text, f); }

// Copies the agent's installed-versions.txt into the stream; the error text (empty on
// success) goes out.
int copy_installed_versions(std::FILE* f, char* error, std::size_t error_size) {
    error[0] = '\0';
    if (f == nullptr) {
        std::snprintf(error, error_size, "null file pointer");
        return 2;
    }
    char dir[kConfigValueSize];
    if (!config_value("AGENT_DIR", dir)) {
        std::snprintf(error, error_size, "failed to get agent directory");
        return 2;
    }
    std::string path = std::string(dir) + "installed-versions.txt";
    std::FILE* in = plat::fopen(path, "r");
    if (in == nullptr) {
        std::snprintf(error, error_size, "failed to open input file '%s'", path.c_str());
        return 2;
    }
    char line[1024];
    while (std::fgets(line, sizeof line, in) != nullptr) std::fputs(line, f);
    std::fclose(in);
    return 1;
}

// The buffers are dumped into the trace file with the critical line that ended them.
void critical_dump(ThreadDiag& d, Memory& m, const char* line) {
    std::FILE* f = open_file(d);
    if (f == nullptr) return;
    d.guard = 1;
    char tid[16];
    std::snprintf(tid, sizeof tid, "%d", d.thread_id());
    if (auto log = g_hooks.daily_log.load(std::memory_order_acquire)) log("0044", tid, line);
    char stamp[kStampLength + 1];
    std::memcpy(stamp, line, kStampLength);
    stamp[kStampLength] = '\0';
    std::fprintf(f, "%s: Quarnel/Agent has encountered the following critical error:\n\n%s\n", stamp, line);
    char error[kConfigValueSize + 64];
    (void)copy_installed_versions(f, error, sizeof error);
    std::fprintf(f, "%s\n", error);
    put_text(f, "Full debug log containing the error:\n\n");
    put_text(f, ">>> Start dump non active buffer\n");
    put_text(f, m.buffers[1 - d.active]);
    put_text(f, ">>> End dump non active buffer\n");
    put_text(f, ">>> Start dump active buffer\n");
    put_text(f, m.buffers[d.active]);
    put_text(f, ">>> End dump active buffer\n");
    ThreadDiag::clear(&m);
    d.used = 0;
    ++d.epoch;
    OS_DIAG_set_debug_level(os_diag_levels.buffered);
    g_reset_stamp.store(GM_TIME_time(nullptr), std::memory_order_relaxed);
    char value[kConfigValueSize];
    if (config_value("DBG_RESET_INTERVAL", value) && std::atoi(value) > 0) {
        g_reset_interval.store(std::atoi(value), std::memory_order_relaxed);
    }
    std::fprintf(f, "\nContinue generating debug information. Debug level will reset in %d seconds\n\n",
                 g_reset_interval.load(std::memory_order_relaxed));
    d.guard = 0;
}

// After a file line: once the interval after a critical dump has passed, the first thread to
// write a file line returns to debug level 0.
void reset_check(ThreadDiag& d, bool by_logger) {
    std::int64_t stamp = g_reset_stamp.load(std::memory_order_relaxed);
    if (stamp <= 0) return;
    int interval = g_reset_interval.load(std::memory_order_relaxed);
    if (GM_TIME_time(nullptr) - stamp <= interval) return;
    if (!g_reset_stamp.compare_exchange_strong(stamp, 0)) return;   // another thread does it
    char text[OS_DIAG_PATH_SIZE + 96];
    char ts[kStampLength + 1];
    write_stamp(d, ts);
    std::snprintf(text, sizeof text, "%s %s:Reseting debug level to 0 after %d seconds\n", ts, d.name, interval);
    if (by_logger) {
        if (auto enqueue = g_hooks.logger_enqueue.load(std::memory_order_acquire)) {
            enqueue(text, d.thread_id(), os_diag_levels.msg);
        }
    } else if (d.stream != nullptr) {
        put_text(d.stream, text);
    }
    OS_DIAG_set_debug_level(0);
}

std::string generation_name(const std::string& base, int generation) {
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%02d.log", generation);
    return base + suffix;
}

int rotate(ThreadDiag& d) {
    if (d.stream != nullptr) std::fflush(d.stream);
    plat::FileInfo info = plat::stat(d.path);
    if (!info.exists || info.size <= 0) return 2;
    std::string path = d.path;
    std::string base = path.substr(0, path.rfind('.'));
    if (info.size <= d.max_size) return 1;
    if (d.stream != nullptr) {
        std::fclose(d.stream);
        d.stream = nullptr;
    }
    for (int i = d.generation; i >= 0; --i) {
        if (i + 1 > d.max_versions) {
            (void)plat::remove(generation_name(base, i));
        } else {
            std::string from = i == 0 ? path : generation_name(base, i);
            if (plat::rename(from, generation_name(base, i + 1)) != 0) return 2;
        }
    }
    if (d.generation < d.max_versions) ++d.generation;
    return 1;
}

// Writes "<stamp> <name>:<text>\n" and its NUL into line (OS_DIAG_LINE_SIZE bytes), cut to the
// line; the text alone is cut to OS_DIAG_TEXT_MAX. put_text(out, limit) writes the text ended with a
// NUL into at most limit bytes and returns its whole length (or -1). Returns the line's length.
template <typename PutText>
std::size_t compose(ThreadDiag& d, char* line, PutText put_text) {
    std::size_t n = write_head(d, line);
    std::size_t room = OS_DIAG_LINE_SIZE - n;
    std::size_t limit = room < OS_DIAG_TEXT_MAX + 1 ? room : OS_DIAG_TEXT_MAX + 1;
    long written = put_text(line + n, limit);
    if (written < 0) {
        line[n] = '\0';
        written = 0;
    }
    n += static_cast<std::size_t>(written) < limit ? static_cast<std::size_t>(written) : limit - 1;
    if (n < OS_DIAG_LINE_SIZE - 1) line[n++] = '\n';
    line[n] = '\0';
    return n;
}

// put_text never writes more than text_bound characters of text.
template <typename PutText>
void write_line(PutText put_text, std::size_t text_bound = OS_DIAG_TEXT_MAX) {
    ThreadDiag& d = t_diag;
    if (d.disabled != 0 || d.guard != 0) return;
    const int dbg = os_diag_levels.debug;
    const int msg = os_diag_levels.msg;
    if (dbg > 0 && dbg < msg) return;
    // With debugging on, a line goes only to the thread's trace file: a thread without one has
    // nowhere to put it, and the line is not put together.
    if (dbg > 0 && d.path[0] == '\0') return;
    Memory* m = d.mem();
    if (m == nullptr) return;

    // A line kept only in memory is composed in place when the active buffer has room for the
    // longest line the text can make: the same bytes the copy below would put there.
    const std::size_t longest = kStampLength + 1 + d.name_length + 1 +
                                (text_bound < OS_DIAG_TEXT_MAX ? text_bound : OS_DIAG_TEXT_MAX) + 1;
    if (dbg == 0 && msg > 0 && d.used + (longest > kHeadRoom ? longest : kHeadRoom) <= OS_DIAG_BUFFER_SIZE - 1) {
        d.used += compose(d, m->buffers[d.active] + d.used, put_text);
        ++d.kept;
        return;
    }

    char* line = m->line;
    std::size_t n = compose(d, line, put_text);

    if (dbg == 0) {
        if (n + d.used > OS_DIAG_BUFFER_SIZE - 1) {
            d.active = 1 - d.active;
            d.used = 0;
            ++d.epoch;
        }
        std::memcpy(m->buffers[d.active] + d.used, line, n + 1);
        d.used += n;
        ++d.kept;
        if (msg > 0) return;
    }
    if (d.path[0] == '\0') return;

    const bool by_logger = queued();
    if (dbg == 0 && msg == 0) {
        critical_dump(d, *m, line);
    } else {
        if (by_logger) {
            if (auto enqueue = g_hooks.logger_enqueue.load(std::memory_order_acquire)) {
                enqueue(line, d.thread_id(), msg);
            }
        } else {
            std::FILE* f = open_file(d);
            if (f == nullptr) return;
            std::fwrite(line, 1, n, f);
        }
        reset_check(d, by_logger);
    }
    close_file(d, by_logger ? 1 : 0);
    if (by_logger) return;

    if (d.rotation != 0 && ++d.lines >= kCheckEveryLines) {
        d.guard = 1;
        if (rotate(d) == 1) d.lines = 0;
        d.guard = 0;
    }
}

void write_line(const char* format, va_list args) {
    // The text is put together once per line: the arguments are read only once.
    write_line([&](char* out, std::size_t limit) -> long {
        return OS_DIAG_format(out, limit, format != nullptr ? format : "", args);
    });
}

bool rotating_name(const char* name) {
    for (const char* exact : {"AG", "AT", "WK", "qrnru"}) {
        if (std::strcmp(name, exact) == 0) return true;
    }
    for (const char* part : {"qrnar", "AM_", "ATW"}) {
        if (std::strstr(name, part) != nullptr) return true;
    }
    return false;
}

void open_thread(const char* path, const char* trace_name) {
    ThreadDiag& d = t_diag;
    copy_bounded(d.name, OS_DIAG_NAME_USED + 1, trace_name);
    d.name_length = std::strlen(d.name);
    d.head_known = false;
    if (d.stream != nullptr) {   // a new path must not keep writing into the old file
        std::fclose(d.stream);
        d.stream = nullptr;
    }
    if (path != nullptr && path[0] != '\0') {
        copy_bounded(d.path, sizeof d.path, path);
    } else {
        const std::string& thread_name = plat::thread_name();
        OS_DIAG_default_path(thread_name.empty() ? plat::process_name().c_str() : thread_name.c_str(), d.path,
                             sizeof d.path);
    }
    if (Memory* m = d.mem()) ThreadDiag::clear(m);
    d.used = 0;
    d.active = 0;
    ++d.epoch;

    char value[kConfigValueSize];
    if (config_value("DBG_OPEN_ONCE", value) && (value[0] == 'N' || value[0] == 'n')) d.keep_open = 0;

    d.rotation = 0;
    if (rotating_name(d.name)) {
        d.rotation = 1;
        d.lines = 0;
        d.generation = 0;
        std::int64_t megabytes = config_value("LIMIT_LOG_FILE_SIZE", value) ? std::atoll(value) : 10;
        d.max_size = megabytes * 1048576;
        d.max_versions = config_value("LIMIT_LOG_VERSIONS", value) ? std::atoi(value) : 10;
        if (d.max_size <= 0 || d.max_versions < 1) d.rotation = 0;
    }

    if (queued()) {
        OS_DIAG_logger_registration r{};
        copy_bounded(r.trace_name, sizeof r.trace_name, d.name);
        copy_bounded(r.trace_path, sizeof r.trace_path, d.path);
        for (int i = 0; i < OS_DIAG_LEVEL_SLOTS; ++i) r.level_slots[i] = OS_DIAG_get_level_slot(i);
        r.rotation_enabled = d.rotation;
        r.generation = d.generation;
        r.max_size = d.max_size;
        r.max_versions = d.max_versions;
        r.keep_open = d.keep_open;
        r.thread_id = d.thread_id();
        r.lines = d.lines;
        if (auto reg = g_hooks.logger_register.load(std::memory_order_acquire)) reg(&r);
    }
}

}  // namespace

// ---- Interface

void OS_DIAG_default_path(const char* name, char* out, std::size_t size) {
    if (out == nullptr || size == 0) return;
    std::snprintf(out, size, "PROCLOG\\%s_%04d_%04d_%s.log", name != nullptr ? name : "", plat::process_id(),
                  t_diag.thread_id(), plat::thread_start_time().c_str());
}

void OS_DIAG_open(const char* path, const char* trace_name) {
    char value[kConfigValueSize];
    if (config_value("LOGGER_QUE", value) && (value[0] == 'Y' || value[0] == 'y') &&
        g_hooks.logger_register.load() != nullptr && g_hooks.logger_enqueue.load() != nullptr &&
        g_hooks.logger_close.load() != nullptr && g_hooks.logger_set_level.load() != nullptr) {
        g_queued.store(1, std::memory_order_relaxed);
    }
    open_thread(path, trace_name);
    // What the platform layer changed on its own (a state directory narrowed) reaches the trace.
    plat::set_note_writer([](const char* text) { OS_DIAG_trace("%s", text); });
}

void OS_DIAG_close() {
    if (queued()) {
        if (auto close = g_hooks.logger_close.load(std::memory_order_acquire)) close();
        return;
    }
    ThreadDiag& d = t_diag;
    if (d.stream != nullptr) {
        std::fclose(d.stream);
        d.stream = nullptr;
    }
    d.keep_open = 0;
}

void OS_DIAG_trace(const char* format, ...) {
    va_list args;
    va_start(args, format);
    write_line(format, args);
    va_end(args);
}

void OS_DIAG_vtrace(const char* format, va_list args) { write_line(format, args); }

namespace {

// A ready text's line the way of every line.
__attribute__((noinline)) void write_text_line(const char* text, std::size_t length) {
    write_line([text, length](char* out, std::size_t limit) -> long {
        const std::size_t k = length < limit ? length : limit - 1;
        std::memcpy(out, text, k);
        out[k] = '\0';
        return static_cast<long>(length);
    }, length);
}

}  // namespace

namespace {

// Where a short line kept only in memory can be written in place, or nullptr.
inline char* short_line_place(ThreadDiag& d) {
    if (os_diag_levels.debug == 0 && os_diag_levels.msg > 0 && d.disabled == 0 && d.guard == 0 &&
        d.memory != nullptr &&
        d.used + kStampLength + 1 + d.name_length + 1 + kShortText + 1 <= OS_DIAG_BUFFER_SIZE - 1) {
        return d.memory->buffers[d.active] + d.used;
    }
    return nullptr;
}

// Ends a line written in place at out, n characters so far.
inline void end_short_line(ThreadDiag& d, char* out, std::size_t n) {
    out[n++] = '\n';
    out[n] = '\0';
    d.used += n;
    ++d.kept;
}

// Copies n characters; the short pieces most lines are made of without a library call.
inline void put_piece(char* to, const char* from, std::size_t n) { OS_DIAG_copy(to, from, n); }

}  // namespace

void OS_DIAG_trace_text(const char* text, std::size_t length) {
    ThreadDiag& d = t_diag;
    if (length < kShortText) {
        if (char* const out = short_line_place(d)) {
            std::size_t n = write_head(d, out);
            std::memcpy(out + n, text, length);
            end_short_line(d, out, n + length);
            return;
        }
    }
    write_text_line(text, length);
}

void OS_DIAG_trace_pieces(int level, std::initializer_list<std::string_view> pieces) {
    if (!OS_DIAG_level_wanted(level)) return;
    std::size_t length = 0;
    for (const std::string_view piece : pieces) length += piece.size();
    if (level > 0 && length < kShortText) {
        // Straight into the buffer, when the line is kept only in memory.
        ThreadDiag& d = t_diag;
        os_diag_levels.msg = level;
        if (char* const out = short_line_place(d)) {
            std::size_t n = write_head(d, out);
            for (const std::string_view piece : pieces) {
                put_piece(out + n, piece.data(), piece.size());
                n += piece.size();
            }
            end_short_line(d, out, n);
            os_diag_levels.msg = 0;
            return;
        }
        os_diag_levels.msg = 0;
    }
    char text[2048];
    length = 0;
    for (const std::string_view piece : pieces) {
        if (piece.size() > sizeof text - length) {
            // Longer than any line written this way: through the formatter, piece by piece.
            std::string whole;
            for (const std::string_view p : pieces) whole.append(p);
            OS_DIAG_TRACE(level, "%s", whole.c_str());
            return;
        }
        std::memcpy(text + length, piece.data(), piece.size());
        length += piece.size();
    }
    os_diag_levels.msg = level;
    OS_DIAG_trace_text(text, length);
    os_diag_levels.msg = 0;
}

char* OS_DIAG_line_begin(int level, std::size_t max_length) {
    if (level <= 0 || max_length >= kShortText || !OS_DIAG_level_wanted(level)) return nullptr;
    ThreadDiag& d = t_diag;
    d.open_level = level;
    os_diag_levels.msg = level;
    d.open_line = short_line_place(d);
    os_diag_levels.msg = 0;
    if (d.open_line == nullptr) {
        Memory* const m = d.mem();
        return m != nullptr ? m->spare : nullptr;
    }
    d.open_head = write_head(d, d.open_line);
    return d.open_line + d.open_head;
}

void OS_DIAG_line_end(std::size_t length) {
    ThreadDiag& d = t_diag;
    if (d.open_line != nullptr) {
        end_short_line(d, d.open_line, d.open_head + length);
        d.open_line = nullptr;
        return;
    }
    if (d.memory == nullptr) return;
    os_diag_levels.msg = d.open_level;
    OS_DIAG_trace_text(d.memory->spare, length);
    os_diag_levels.msg = 0;
}

bool OS_DIAG_lines_begin(int level, std::size_t count, std::size_t max_text, OS_DIAG_line_room* room) {
    if (level <= 0 || max_text >= OS_DIAG_TEXT_MAX / 2 || os_diag_levels.debug != 0 ||
        os_diag_levels.buffered < level) {
        return false;
    }
    ThreadDiag& d = t_diag;
    if (d.disabled != 0 || d.guard != 0 || d.memory == nullptr) return false;
    // Room for every head (written whole by write_head), the texts, the line ends and the end.
    const std::size_t head = kStampLength + 1 + d.name_length + 1;
    const std::size_t head_room = head > kHeadRoom ? head : kHeadRoom;
    if (d.used + count * (head_room + 1) + max_text + 1 > OS_DIAG_BUFFER_SIZE - 1) return false;
    char* const out = d.memory->buffers[d.active] + d.used;
    room->head_length = write_head(d, out);
    room->head = d.head;
    room->at = out;
    return true;
}

void OS_DIAG_lines_end(char* end, std::size_t count) {
    ThreadDiag& d = t_diag;
    *end = '\0';
    d.used = static_cast<std::size_t>(end - d.memory->buffers[d.active]);
    d.kept += count;
}

void OS_DIAG_hold_stamp() { ++t_diag.stamp_hold; }

void OS_DIAG_release_stamp() {
    ThreadDiag& d = t_diag;
    if (d.stamp_hold > 0 && --d.stamp_hold == 0) d.stamp_held = false;
}

void ULVAPI_UTILS_TraceAtLevel(int level, const char* format, ...) {
    char text[5000];
    va_list args;
    va_start(args, format);
    int n = format != nullptr ? std::vsnprintf(text, sizeof text, format, args) : 0;
    va_end(args);
    if (n <= 0) text[0] = '\0';
    if (os_diag_levels.debug >= level) OS_DIAG_trace("%s", text);
}

int OS_DIAG_get_debug_level() { return os_diag_levels.debug; }

void OS_DIAG_set_debug_level(int level) {
    os_diag_levels.debug = level;
    ++t_diag.epoch;
    if (queued()) {
        if (auto set = g_hooks.logger_set_level.load(std::memory_order_acquire)) set(level);
    }
}

int OS_DIAG_get_msg_level() { return os_diag_levels.msg; }
void OS_DIAG_set_msg_level(int level) { os_diag_levels.msg = level; }
int OS_DIAG_get_buffered_level() { return os_diag_levels.buffered; }
void OS_DIAG_set_buffered_level(int level) { os_diag_levels.buffered = level; }

int OS_DIAG_get_level_slot(int index) {
    if (index == 0) return os_diag_levels.debug;
    if (index < 0 || index >= OS_DIAG_LEVEL_SLOTS) return 0;
    return t_diag.slots[index];
}

void OS_DIAG_set_level_slot(int value, int index) {
    if (index < 0 || index >= OS_DIAG_LEVEL_SLOTS) return;
    if (index == 0) {
        for (int i = 1; i < OS_DIAG_LEVEL_SLOTS; ++i) t_diag.slots[i] = value;
        OS_DIAG_set_debug_level(value);
    } else {
        t_diag.slots[index] = value;
    }
}

void OS_DIAG_disable(int flag) {
    ThreadDiag& d = t_diag;
    if ((flag != 0) == (d.disabled != 0)) return;
    if (flag != 0) {
        OS_DIAG_TRACE(1, "==Diagnostics are being disabled==");
        d.disabled = 1;
    } else {
        d.disabled = 0;
        OS_DIAG_TRACE(1, "==Diagnostics are being enabled ==");
    }
}

const char* OS_DIAG_dump_banner() {
    ThreadDiag& d = t_diag;
    OS_DIAG_trace("*** Morvex Quarnel/Agent diagnostic messages dump ***");
    static const char kText[] = "For more information, see Agent diagnostics dump file ";
    std::memcpy(d.banner, kText, sizeof kText - 1);
    copy_bounded(d.banner + sizeof kText - 1, sizeof d.banner - (sizeof kText - 1), d.path);
    return d.banner;
}

const char* OS_DIAG_get_trace_file_name() {
    static char name[OS_DIAG_PATH_SIZE];
    static std::once_flag once;
    std::call_once(once, [] { copy_bounded(name, sizeof name, t_diag.path); });
    return name;
}

int OS_DIAG_remove_old_logs(int days) {
    char today[16];
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, today);
    today[8] = '\0';
    for (const std::string& entry : plat::list_dir("PROCLOG")) {
        std::string path = "PROCLOG\\" + entry;
        plat::FileInfo info = plat::stat(path);
        if (!info.exists || info.is_dir) continue;
        char created[16];
        if (GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, info.ctime, created) == 0) continue;
        created[8] = '\0';
        if (GM_TIME_days_diff(today, created) >= days) {
            OS_DIAG_TRACE(2, "Removing '%s'", path.c_str());
            if (auto hook = g_hooks.dir_remove_entry.load(std::memory_order_acquire)) hook("PROCLOG", path.c_str());
            (void)plat::remove(path);
        }
    }
    return 1;
}

int OS_DIAG_truncate_logs() { return 1; }

int OS_DIAG_set_ssl_debug(int level) {
    static const char* const kFunction = "OS_DIAG_set_ssl_debug";
    static const char* const kClient = "SecurityPolicy\\site\\client";
    static const char* const kServer = "SecurityPolicy\\site\\server";
    OS_DIAG_TRACE(3, ">>> %s, Agent's debug level = %d", kFunction, level);
    auto load = g_hooks.table_load.load(std::memory_order_acquire);
    auto set = g_hooks.table_set.load(std::memory_order_acquire);
    auto save = g_hooks.table_save.load(std::memory_order_acquire);
    (void)load(kClient);
    (void)load(kServer);
    const char* value = level < 3 ? "ERROR" : "ERROR,API,TRACE,WARNING,INFO,DATA";
    int rc = 2;
    if (set(kClient, "LOGLEVEL", value) == 1 && set(kServer, "LOGLEVEL", value) == 1) {
        OS_DIAG_TRACE(4, "SSL debug level set successfully.");
        if (save(kClient) == 1 && save(kServer) == 1) {
            OS_DIAG_TRACE(4, "SSL debug level saved successfully.");
            rc = 1;
        } else {
            OS_DIAG_trace("ERROR: failed to save SSL configuration tables.");
        }
    } else {
        OS_DIAG_trace("ERROR: failed to set SSL debug level.");
    }
    OS_DIAG_TRACE(3, "<<< %s, rc = %d", kFunction, rc);
    return rc;
}

OS_DIAG_mark OS_DIAG_get_mark() {
    const ThreadDiag& d = t_diag;
    return OS_DIAG_mark{d.epoch, d.kept, d.used};
}

long OS_DIAG_kept_lines(const OS_DIAG_mark& from, const OS_DIAG_mark& to) {
    const ThreadDiag& d = t_diag;
    if (d.memory == nullptr || from.epoch != to.epoch || to.epoch != d.epoch || to.lines != d.kept ||
        to.used != d.used || from.used > to.used || from.lines > to.lines) {
        return -1;
    }
    return static_cast<long>(to.lines - from.lines);
}

bool OS_DIAG_repeat_lines(const OS_DIAG_mark& from, const OS_DIAG_mark& to) {
    ThreadDiag& d = t_diag;
    const long lines = OS_DIAG_kept_lines(from, to);
    if (lines < 0 || d.disabled != 0 || d.guard != 0 || os_diag_levels.debug != 0 || os_diag_levels.msg <= 0) {
        return false;
    }
    const std::size_t length = to.used - from.used;
    if (d.used + length > OS_DIAG_BUFFER_SIZE - 1) return false;   // the lines would switch buffers
    char* buffer = d.memory->buffers[d.active];
    // The run is copied, then walked once: each line must end with its own line end, so that the
    // lines can be told apart, and gets the stamp of now. A run that is not so leaves nothing
    // behind the lines kept so far.
    char* const copy = buffer + d.used;
    std::memcpy(copy, buffer + from.used, length);
    copy[length] = '\0';
    if (length > 0) {
        char stamp[kStampLength + 1];
        write_stamp(d, stamp);
        char* const copy_end = copy + length;
        long ends = 0;
        bool whole = copy_end[-1] == '\n';
        for (char* line = copy; whole && line < copy_end; ++ends) {
            char* const end = static_cast<char*>(std::memchr(line, '\n', static_cast<std::size_t>(copy_end - line)));
            if (end == nullptr || end - line < kStampLength) {
                whole = false;
                break;
            }
            std::memcpy(line, stamp, kStampLength);
            line = end + 1;
        }
        if (!whole || ends != lines) {
            copy[0] = '\0';
            return false;
        }
    } else if (lines != 0) {
        return false;
    }
    d.used += length;
    d.kept += static_cast<std::uint64_t>(lines);
    return true;
}

const char* OS_DIAG_trace_path() { return t_diag.path; }
const char* OS_DIAG_trace_name() { return t_diag.name; }

void OS_DIAG_set_hooks(const OS_DIAG_hooks* hooks) {
    static const OS_DIAG_hooks kNone{};
    const OS_DIAG_hooks& h = hooks != nullptr ? *hooks : kNone;
    set_hook(g_hooks.config_get, h.config_get, &default_config_get);
    set_hook(g_hooks.table_load, h.table_load, &default_table_load);
    set_hook(g_hooks.table_set, h.table_set, &default_table_set);
    set_hook(g_hooks.table_save, h.table_save, &default_table_save);
    using DailyLog = int (*)(const char*, const char*, const char*);
    using Register = void (*)(const OS_DIAG_logger_registration*);
    using Enqueue = void (*)(const char*, int, int);
    using Close = void (*)();
    using SetLevel = void (*)(int);
    using RemoveEntry = void (*)(const char*, const char*);
    set_hook<DailyLog>(g_hooks.daily_log, h.daily_log, &default_daily_log);
    set_hook<Register>(g_hooks.logger_register, h.logger_register, &Logger_register);
    set_hook<Enqueue>(g_hooks.logger_enqueue, h.logger_enqueue, &Logger_enqueue);
    set_hook<Close>(g_hooks.logger_close, h.logger_close, &Logger_close);
    set_hook<SetLevel>(g_hooks.logger_set_level, h.logger_set_level, &Logger_set_level);
    set_hook<RemoveEntry>(g_hooks.dir_remove_entry, h.dir_remove_entry, &default_dir_remove_entry);
}

std::int64_t OS_DIAG_reset_stamp() { return g_reset_stamp.load(std::memory_order_relaxed); }
int OS_DIAG_reset_interval() { return g_reset_interval.load(std::memory_order_relaxed); }
bool OS_DIAG_queued_logger_on() { return queued(); }

void OS_DIAG_reset_for_tests() {
    t_diag.~ThreadDiag();
    new (&t_diag) ThreadDiag();
    os_diag_levels = OS_DIAG_levels{0, 5, 0};
    g_reset_stamp.store(0, std::memory_order_relaxed);
    g_reset_interval.store(600, std::memory_order_relaxed);
    g_queued.store(0, std::memory_order_relaxed);
}
