// The daily log and its checked message formatter.
#include "runtime/core/gm_log.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>

#include "runtime/core/gm_measure.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/os_diag_format.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_thread.h"

namespace {

constexpr int kWorkSize = 4096;
constexpr int kOpenAttempts = 3;
constexpr int kLinesPerPeriod = 100;

// ---- The checked formatter

class Out {
public:
    Out(char* out, std::size_t size) : out_(out), cap_(size == 0 ? 0 : std::min(size - 1, GM_LOG_MESSAGE_MAX)) {
        if (size > 0) out_[0] = '\0';
    }
    void put(const char* s, std::size_t n) {
        if (n > cap_ - len_) n = cap_ - len_;
        std::memcpy(out_ + len_, s, n);
        len_ += n;
        out_[len_] = '\0';
    }
    void put(const char* s) { put(s, std::strlen(s)); }
    std::size_t length() const { return len_; }

private:
    char* out_;
    std::size_t cap_;
    std::size_t len_ = 0;
};

// One conversion written with snprintf through a bounded buffer.
template <typename T>
void put_conversion(Out& out, const char* pattern, T value) {
    char small[512];
    int n = std::snprintf(small, sizeof small, pattern, value);
    if (n < 0) return;
    if (static_cast<std::size_t>(n) < sizeof small) {
        out.put(small, static_cast<std::size_t>(n));
        return;
    }
    // A wide field: formatted into room for the whole message at most.
    static thread_local char big[GM_LOG_MESSAGE_MAX + 1];
    std::snprintf(big, sizeof big, pattern, value);
    out.put(big);
}

// A plain "%d", "%i" or "%u" of an integer, without the pattern and printf.
void put_decimal(Out& out, bool negative, unsigned long long magnitude) {
    char digits[24];
    char* end = digits + sizeof digits;
    const char* p = OS_DIAG_decimal(end, magnitude, negative);
    out.put(p, static_cast<std::size_t>(end - p));
}

unsigned long long magnitude_of(long long v) {
    return v < 0 ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
}

void put_natural(Out& out, const GM_LOG_arg& a) {
    switch (a.kind) {
        case GM_LOG_arg::INT: put_conversion(out, "%lld", a.i); break;
        case GM_LOG_arg::UINT: put_conversion(out, "%llu", a.u); break;
        case GM_LOG_arg::FLOAT: put_conversion(out, "%g", a.d); break;
        case GM_LOG_arg::TEXT: out.put(a.s); break;
    }
}

}  // namespace

std::size_t GM_LOG_format(char* out_buffer, std::size_t size, const char* text, const GM_LOG_arg* args, int count) {
    Out out(out_buffer, size);
    if (text == nullptr) return 0;
    int next = 0;
    const char* p = text;
    while (*p != '\0') {
        if (*p != '%') {
            const char* q = std::strchr(p, '%');
            std::size_t n = q != nullptr ? static_cast<std::size_t>(q - p) : std::strlen(p);
            out.put(p, n);
            p += n;
            continue;
        }
        const char* start = p++;
        if (*p == '%') {
            out.put("%", 1);
            ++p;
            continue;
        }
        if (*p == 's' && next < count && args[next].kind == GM_LOG_arg::TEXT) {
            // The most common conversion, a bare "%s" of a text, without reading it piece by piece.
            const char* s = args[next++].s;
            out.put(s != nullptr ? s : "(null)");
            ++p;
            continue;
        }
        // flags, width, precision (each bounded), length modifiers, conversion
        char flags[8];
        std::size_t nflags = 0;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
            if (nflags < sizeof flags - 1) flags[nflags++] = *p;
            ++p;
        }
        flags[nflags] = '\0';
        int width = -1, precision = -1;
        bool bad = false;
        if (std::isdigit(static_cast<unsigned char>(*p))) {
            width = 0;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                if (width < 100000) width = width * 10 + (*p - '0');
                ++p;
            }
            if (width > static_cast<int>(GM_LOG_MESSAGE_MAX)) width = static_cast<int>(GM_LOG_MESSAGE_MAX);
        } else if (*p == '*') {
            bad = true;
        }
        if (*p == '.') {
            ++p;
            precision = 0;
            if (*p == '*') bad = true;
            while (std::isdigit(static_cast<unsigned char>(*p))) {
                if (precision < 100000) precision = precision * 10 + (*p - '0');
                ++p;
            }
            if (precision > static_cast<int>(GM_LOG_MESSAGE_MAX)) precision = static_cast<int>(GM_LOG_MESSAGE_MAX);
        }
        while (*p != '\0' && std::strchr("hlLqjzt", *p) != nullptr) ++p;
        const char conv = *p;
        if (conv == '\0' || bad || conv == 'n' || std::strchr("diouxXcseEfFgGaAp", conv) == nullptr ||
            next >= count) {
            // written as it stands
            if (conv != '\0') ++p;
            out.put(start, static_cast<std::size_t>(p - start));
            continue;
        }
        ++p;
        const GM_LOG_arg& a = args[next++];
        const bool integral = a.kind == GM_LOG_arg::INT || a.kind == GM_LOG_arg::UINT;
        if (nflags == 0 && width < 0 && precision < 0) {
            // The common bare conversions, written directly.
            if (conv == 's' && a.kind == GM_LOG_arg::TEXT) {
                out.put(a.s != nullptr ? a.s : "(null)");
                continue;
            }
            if ((conv == 'd' || conv == 'i') && integral) {
                const long long v = a.kind == GM_LOG_arg::INT ? a.i : static_cast<long long>(a.u);
                put_decimal(out, v < 0, magnitude_of(v));
                continue;
            }
            if (conv == 'u' && integral) {
                put_decimal(out, false, a.kind == GM_LOG_arg::UINT ? a.u : static_cast<unsigned long long>(a.i));
                continue;
            }
        }
        char pattern[48];
        char prefix[32];
        if (width >= 0 && precision >= 0) {
            std::snprintf(prefix, sizeof prefix, "%%%s%d.%d", flags, width, precision);
        } else if (width >= 0) {
            std::snprintf(prefix, sizeof prefix, "%%%s%d", flags, width);
        } else if (precision >= 0) {
            std::snprintf(prefix, sizeof prefix, "%%%s.%d", flags, precision);
        } else {
            std::snprintf(prefix, sizeof prefix, "%%%s", flags);
        }
        if (std::strchr("di", conv) != nullptr && integral) {
            std::snprintf(pattern, sizeof pattern, "%slld", prefix);
            put_conversion(out, pattern, a.kind == GM_LOG_arg::INT ? a.i : static_cast<long long>(a.u));
        } else if (std::strchr("ouxX", conv) != nullptr && integral) {
            std::snprintf(pattern, sizeof pattern, "%sll%c", prefix, conv);
            put_conversion(out, pattern, a.kind == GM_LOG_arg::UINT ? a.u : static_cast<unsigned long long>(a.i));
        } else if (conv == 'c' && integral) {
            std::snprintf(pattern, sizeof pattern, "%sc", prefix);
            put_conversion(out, pattern, static_cast<int>(a.kind == GM_LOG_arg::INT ? a.i : static_cast<long long>(a.u)));
        } else if (std::strchr("eEfFgGaA", conv) != nullptr && a.kind == GM_LOG_arg::FLOAT) {
            std::snprintf(pattern, sizeof pattern, "%s%c", prefix, conv);
            put_conversion(out, pattern, a.d);
        } else if (conv == 's' && a.kind == GM_LOG_arg::TEXT) {
            std::snprintf(pattern, sizeof pattern, "%ss", prefix);
            put_conversion(out, pattern, a.s);
        } else {
            put_natural(out, a);
        }
    }
    return out.length();
}

namespace {

// The link setting, read once per thread.
struct LinkState {
    bool to_read = true;
    bool append = false;
    char value[GM_PARAM_GET_SIZE] = "N";
};
thread_local LinkState t_link;

// What a thread looked up for its lines, each kept with the generation of its table it was
// read at: a value whose generation is still the table's is what a new lookup would give. Each
// also keeps the thread's whole cache generation it was last found current at: while the cache
// has not moved since, no table changed, and the line asks no table for its generation.
struct Setting {
    std::uint64_t generation = 0;
    std::uint64_t current_at = 0;   // GM_PARAM_cache_generation
    bool known = false;
    int rc = 0;
    char value[GM_PARAM_GET_SIZE] = "";
};

struct CodeText {
    std::uint64_t current_at = 0;        // GM_PARAM_cache_generation
    std::uint64_t generation = 0;        // of MSGTBL
    std::uint64_t link_generation = 0;   // of MSGTBLNK, when links are appended
    int rc = 0;
    std::string text;
};

// Codes a thread has written, at most this many kept (the message table's own size, in practice).
constexpr std::size_t kCodesKept = 1024;

struct LineCache {
    Setting log_on;
    Setting split;
    std::unordered_map<std::string, CodeText> texts;
    // The daily log's path for the name it was built from.
    char path_name[OS_FILE_PATH_SIZE] = "";
    char path[OS_FILE_PATH_SIZE] = "";
};
thread_local LineCache t_cache;

// GM_PARAM_get of CONFIG through the thread's setting.
int config_get(Setting& setting, const char* key, char* value) {
    const std::uint64_t cache = GM_PARAM_cache_generation();
    if (!setting.known || (setting.current_at != cache && setting.generation != GM_PARAM_table_generation("CONFIG"))) {
        setting.rc = GM_PARAM_get("CONFIG", key, setting.value);
        setting.generation = GM_PARAM_table_generation("CONFIG");
        setting.known = true;
    }
    setting.current_at = GM_PARAM_cache_generation();
    if (setting.rc == 1) std::memcpy(value, setting.value, std::strlen(setting.value) + 1);
    return setting.rc;
}

// The time spent writing daily-log lines, process-wide.
std::mutex g_measure_mutex;
GM_MEASURE_record g_measure{};
bool g_new_period = true;

bool config_starts_with(Setting& setting, const char* key, const char* fallback, char letter) {
    char value[GM_PARAM_GET_SIZE];
    if (config_get(setting, key, value) != 1) std::snprintf(value, sizeof value, "%s", fallback);
    return std::toupper(static_cast<unsigned char>(value[0])) == letter;
}

void measure_line(const GM_TIME_stamp& stamp) {
    const int ms = GM_TIME_elapsed_ms(&stamp);
    GM_MEASURE_record copy{};
    bool full = false;
    {
        std::lock_guard<std::mutex> lock(g_measure_mutex);
        if (g_new_period) {
            g_measure.number_of_measures = 0;
            g_measure.total = 0;
            GM_TIME_fmt_now(GM_TIME_FMT_HHMMSS, g_measure.start_time);
            GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, g_measure.start_date);
            g_new_period = false;
        }
        ++g_measure.number_of_measures;
        g_measure.total += ms;
        if (g_measure.number_of_measures >= kLinesPerPeriod) {
            GM_TIME_fmt_now(GM_TIME_FMT_HHMMSS, g_measure.end_time);
            GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, g_measure.end_date);
            g_measure.measure_type = GM_MEASURE_TYPE_IO;
            g_measure.calc_type = GM_MEASURE_CALC_AVERAGE;
            g_measure.unit = GM_MEASURE_UNIT_MS;
            g_measure.name[0] = '\0';
            copy = g_measure;
            g_new_period = true;
            full = true;
        }
    }
    if (full) GM_MEASURE_write_stats(copy);
}

// The YYYYMMDDHHMMSS local stamp of a time, formatted again only when the second or the time
// zone in force (as the last tzset left it) changed since the thread's last line.
struct StampCache {
    std::int64_t time = 0;
    long zone = 0;
    int daylight = 0;
    const char* names[2] = {nullptr, nullptr};
    char stamp[16] = "";
};
thread_local StampCache t_stamp;

const char* local_stamp(std::int64_t now) {
    StampCache& c = t_stamp;
    if (c.stamp[0] == '\0' || c.time != now || c.zone != ::timezone || c.daylight != ::daylight ||
        c.names[0] != ::tzname[0] || c.names[1] != ::tzname[1]) {
        GM_TIME_fmt_local(GM_TIME_FMT_YYYYMMDDHHMMSS, now, c.stamp);
        c.time = now;
        c.zone = ::timezone;
        c.daylight = ::daylight;
        c.names[0] = ::tzname[0];
        c.names[1] = ::tzname[1];
    }
    return c.stamp;
}

// Copies text cut or padded with blanks to exactly width characters ("%-W.Ws").
char* put_field(char* p, const char* text, std::size_t width) {
    std::size_t n = 0;
    while (n < width && text[n] != '\0') ++n;
    std::memcpy(p, text, n);
    std::memset(p + n, ' ', width - n);
    return p + width;
}

char* put_text(char* p, const char* text, std::size_t room) {
    std::size_t n = std::strlen(text);
    if (n > room) n = room;
    std::memcpy(p, text, n);
    return p + n;
}

// The line "%s %s %-15.15s %-12.12s %s\n" of the date, the time, the code ("%3d" of its number,
// or the code itself when that is 0), the thread's name and the message, cut to size - 1
// characters; returns its length.
std::size_t build_line(char* line, std::size_t size, const char* mmdd, const char* hhmmss, const char* code,
                       const char* message) {
    char shown_code[32];
    const int number = std::atoi(code);
    if (number != 0) {
        char digits[24];
        char* end = digits + sizeof digits;
        const char* d = OS_DIAG_decimal(end, magnitude_of(number), number < 0);
        const std::size_t count = static_cast<std::size_t>(end - d);
        const std::size_t pad = count < 3 ? 3 - count : 0;
        std::memset(shown_code, ' ', pad);
        std::memcpy(shown_code + pad, d, count);
        shown_code[pad + count] = '\0';
    } else {
        std::snprintf(shown_code, sizeof shown_code, "%.31s", code);
    }
    const char* thread = OS_PROC_get_thread_name();
    // The fixed part is at most 4 + 1 + 6 + 1 + 15 + 1 + 12 + 1 characters; size is well above it.
    char* p = line;
    p = put_text(p, mmdd, 4);
    *p++ = ' ';
    p = put_text(p, hhmmss, 6);
    *p++ = ' ';
    p = put_field(p, shown_code, 15);
    *p++ = ' ';
    p = put_field(p, thread != nullptr ? thread : "", 12);
    *p++ = ' ';
    p = put_text(p, message, static_cast<std::size_t>(line + size - 2 - p));
    *p++ = '\n';
    *p = '\0';
    return static_cast<std::size_t>(p - line);
}

}  // namespace

int GM_LOG_get_msg_text(const char* code, char* buffer, int size) {
    if (t_link.to_read) {
        GM_PARAM_get("CONFIG", "AG_LOG_APPEND_LINK", t_link.value);
        GM_STR_to_upper(t_link.value);
        t_link.append = t_link.value[0] == 'Y';
        t_link.to_read = false;
    }
    if (code == nullptr) code = "";
    auto found = t_cache.texts.find(code);
    const std::uint64_t cache = GM_PARAM_cache_generation();
    if (found == t_cache.texts.end() ||
        (found->second.current_at != cache &&
         (found->second.generation != GM_PARAM_table_generation("MSGTBL") ||
          (t_link.append && found->second.link_generation != GM_PARAM_table_generation("MSGTBLNK"))))) {
        static thread_local char work[kWorkSize];
        work[0] = '\0';
        int rc = GM_PARAM_get_sized("MSGTBL", code, work, sizeof work);
        if (rc == 1 && t_link.append) {
            char link[GM_PARAM_GET_SIZE] = "";
            if (GM_PARAM_get("MSGTBLNK", code, link) == 1 && link[0] != '\0') {
                std::size_t used = std::strlen(work);
                std::snprintf(work + used, sizeof work - used, ". More information at %s", link);
            }
        }
        if (found == t_cache.texts.end()) {
            if (t_cache.texts.size() >= kCodesKept) t_cache.texts.clear();
            found = t_cache.texts.emplace(code, CodeText{}).first;
        }
        found->second.rc = rc;
        found->second.text.assign(rc == 1 ? work : "");
        found->second.generation = GM_PARAM_table_generation("MSGTBL");
        found->second.link_generation = GM_PARAM_table_generation("MSGTBLNK");
    }
    found->second.current_at = GM_PARAM_cache_generation();
    const CodeText& entry = found->second;
    if (entry.rc != 1) return entry.rc;
    if (size < 0) size = 0;
    const std::size_t length = entry.text.size();
    const std::size_t kept = length < static_cast<std::size_t>(size) ? length : static_cast<std::size_t>(size);
    std::memcpy(buffer, entry.text.data(), kept);
    buffer[kept] = '\0';
    return length > static_cast<std::size_t>(size) ? 47 : 1;
}

int GM_LOG_write_msg_args(const char* code, const GM_LOG_arg* args, int count) {
    static const char* const kFn = "GM_LOG_write_msg";
    OS_DIAG_TRACE(2, "%s", kFn);
    if (code == nullptr) code = "";
    if (config_starts_with(t_cache.log_on, "AG_LOG_ON", "Y", 'N')) return 1;

    char text[GM_LOG_TEXT_SIZE + 1];
    int rc = GM_LOG_get_msg_text(code, text, GM_LOG_TEXT_SIZE);
    if (rc != 1 && rc != 47) return 2;
    GM_STR_unpad(text);
    char message[GM_LOG_MESSAGE_MAX + 1];
    GM_LOG_format(message, sizeof message, text, args, count);

    // One reading of the clock for all three: a line written at midnight names the day of its
    // own stamp, and its file is that day's.
    std::int64_t now = 0;
    GM_TIME_now(&now);
    const char* stamp14 = local_stamp(now);
    char mmdd[8] = "", hhmmss[8] = "", date[16] = "";
    if (std::strlen(stamp14) == 14) {
        std::memcpy(date, stamp14, 8);
        date[8] = '\0';
        std::memcpy(mmdd, stamp14 + 4, 4);
        mmdd[4] = '\0';
        std::memcpy(hhmmss, stamp14 + 8, 6);
        hhmmss[6] = '\0';
    }

    char split[GM_PARAM_GET_SIZE];
    if (config_get(t_cache.split, "SPLIT_DAILYLOG", split) != 1) {
        std::snprintf(split, sizeof split, "N");
        OS_DIAG_TRACE(4, "%s: Parameter %s is not defined using Default value : %s", kFn, "SPLIT_DAILYLOG", split);
    } else {
        GM_STR_to_upper(split);
        OS_DIAG_TRACE(4, "%s: Parameter %s is :'%s'", kFn, "SPLIT_DAILYLOG", split);
    }
    char name[OS_FILE_PATH_SIZE];
    if (OS_PROC_is_agent_dir_on_nfs() && split[0] == 'Y') {
        std::snprintf(name, sizeof name, "%s_%d", date, plat::process_id());
    } else {
        std::memcpy(name, date, sizeof date);
    }
    // The path changes with the name alone (once a day): built again only then, or when there
    // is no product directory to build it under.
    char path[OS_FILE_PATH_SIZE] = "";
    if (OS_PROC_prod_dir_known() && t_cache.path[0] != '\0' && std::strcmp(t_cache.path_name, name) == 0) {
        std::memcpy(path, t_cache.path, sizeof path);
    } else {
        char file_name[OS_FILE_PATH_SIZE] = "";
        t_cache.path[0] = '\0';
        if (OS_FILE_build_filetype(name, 0, path, file_name, OS_FILE_TYPE_DAILYLOG) != 1) {
            OS_DIAG_TRACE(1, "%s: Failed to write log message '%s'", kFn, message);
            return 2;
        }
        std::memcpy(t_cache.path_name, name, sizeof t_cache.path_name);
        std::memcpy(t_cache.path, path, sizeof t_cache.path);
    }

    static thread_local char line[GM_LOG_MESSAGE_MAX + 128];
    const std::size_t n = build_line(line, sizeof line, mmdd, hhmmss, code, message);

    GM_TIME_stamp stamp{};
    rc = 2;
    for (int left = kOpenAttempts - 1; left >= 0; --left) {
        GM_TIME_get_stamp(&stamp);
        rc = os_file_append_line(path, line, n);
        if (rc != OS_FILE_RC_LOCKED && rc != OS_FILE_RC_CANNOT_OPEN) break;
        OS_DIAG_TRACE(2, "%s: File is locked or not found. Retries left %d ...", kFn, left);
    }
    if (rc != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to write log message '%s'", kFn, message);
        if (rc == OS_FILE_RC_LOCKED) {
            OS_DIAG_TRACE(1, "%s: Failed to open file %s due to locks", kFn, path);
        } else {
            OS_DIAG_trace("%s: Failed to open file %s with return code %d", kFn, path, rc);
        }
        return 2;
    }

    measure_line(stamp);
    return 1;
}
