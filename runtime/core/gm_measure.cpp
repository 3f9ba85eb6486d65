// Measurements (per-thread CSV files under MEASURE) and, in SaaS mode with the uploader on,
// JSON metric files under METRIC for the uploader.
#include "runtime/core/gm_measure.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_thread.h"

// Collects timings of named calls per thread, turns them into averaged records and appends each
// record as a CSV line to the thread's file. A start and an end call go through the thread's list
// until the interval has passed; the list is then emptied and each finished entry becomes a
// record. Writing a record names the file and loads its settings when needed, adds the header to a
// new file, appends, rotates an oversized file and, with the uploader on, writes a JSON metric
// too. Thread state needs no lock; the rotation counter and the agent version are shared and have
// a mutex each.
int gm_measure_init_file();
int gm_measure_open_metric_file(fd_reg** file, char* unique);
int gm_measure_write_metric(fd_reg* file, GM_MEASURE_record record);
int gm_measure_close_metrics(fd_reg* file, const char* unique);
int gm_measure_get_metric_proc_tag(char* tag);
const char* gm_measure_type_name(int type);
const char* gm_measure_calc_name(int type);
const char* gm_measure_unit_name(int unit);
const char* gm_measure_metric_type_name(int type);

namespace {

constexpr std::int64_t kMegabyte = 1048576;

// One entry per function and action pair. The start date and time are those of the entry's
// creation, stamp is the latest start, and count and total (milliseconds) grow at end calls only.
struct CallRecord {
    char start_time[7];
    char start_date[9];
    GM_TIME_stamp stamp;
    int count;
    char function[100];
    double total;
    int cm_call;
    char action[100];
};

// An empty path means the file is not named yet and the limits below are not loaded. call_stamp
// serves only the mode where collection is switched off; collected calls use the stamp of their
// own entry.
struct ThreadState {
    GM_TIME_stamp call_stamp{};
    int interval = 0;            // minutes; 1 after GM_MEASURE_init until the file is first named
    std::int64_t size_limit = 0; // bytes
    int versions = 0;
    std::vector<CallRecord> calls;
    std::int64_t period_start = 0;
    char path[500] = "";
    char metric_name[OS_FILE_PATH_SIZE] = "";
};
thread_local ThreadState t_state;

// The generation counter shared by every thread's rotation.
std::mutex g_rotation_mutex;
int g_rotation_count = 0;
// The agent version, read once per process at the first file's naming.
std::mutex g_version_mutex;
std::atomic<bool> g_version_read{false};
char g_version[GM_PARAM_GET_SIZE] = "";

// Double-checked: the release store follows the filling of g_version, so a thread that sees the
// flag through the acquire load also sees the complete text. Later calls skip the mutex.
void read_version_once() {
    if (g_version_read.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> lock(g_version_mutex);
    // A second thread may have waited on the mutex while the first one read the version, so the
    // flag is tested again.
    if (g_version_read.load(std::memory_order_relaxed)) return;
    GM_PARAM_get_agent_version(g_version, sizeof g_version);
    g_version_read.store(true, std::memory_order_release);
}

std::int64_t now() { return GM_TIME_time(nullptr); }

void lower(char* s) {
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 are where char is signed.
    for (; *s != '\0'; ++s) *s = static_cast<char>(std::tolower(static_cast<unsigned char>(*s)));
}

// A JSON string's content: quote, backslash and control characters escaped.
std::string json_escape(const char* s) {
    std::string out;
    for (; *s != '\0'; ++s) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// The fallback applies to a missing or empty value only. Text that is not a number goes through
// atoi and gives 0.
int config_int(const char* key, int fallback) {
    char value[GM_PARAM_GET_SIZE];
    // The result is tested first because a failed look-up leaves value unset.
    if (GM_PARAM_get("CONFIG", key, value) != 1 || value[0] == '\0') return fallback;
    return std::atoi(value);
}

bool put_piece(fd_reg* file, const std::string& piece) {
    return OS_FILE_write(file, piece.data(), static_cast<int>(piece.size())) == 1;
}

}  // namespace

// A type without a name, such as 3, gives an empty string, so the CSV column stays in place but
// empty.
const char* gm_measure_type_name(int type) {
    switch (type) {
        case 0: return "CPU";
        case 1: return "IO";
        case 2: return "FORK";
        case 4: return "FUNC_CALL";
        case 5: return "CM_CALL";
        default: return "";
    }
}
const char* gm_measure_calc_name(int type) { return type == 0 ? "TOTAL" : type == 1 ? "AVERAGE" : ""; }
const char* gm_measure_unit_name(int unit) { return unit == 0 ? "%" : unit == 1 ? "ms" : ""; }
// Maps the calc type, not the measure type: a total is reported as a count and an average as a
// rate.
const char* gm_measure_metric_type_name(int type) { return type == 0 ? "count" : type == 1 ? "rate" : ""; }

// Calls collected but not yet written are discarded. Clearing the path makes the next write name
// the file again and reread the limits and the interval; the agent version is kept, as it belongs
// to the process.
void GM_MEASURE_init() {
    t_state.call_stamp = {};
    t_state.interval = 1;
    t_state.size_limit = 0;
    t_state.versions = 0;
    t_state.calls.clear();
    t_state.period_start = 0;
    t_state.path[0] = '\0';
}

void GM_MEASURE_reset_for_tests() {
    std::lock_guard<std::mutex> lock(g_version_mutex);
    g_version[0] = '\0';
    g_version_read.store(false, std::memory_order_release);
}

// Runs before every append. Naming and settings are done once per thread, until GM_MEASURE_init
// clears the path, while the existence check is repeated because rotation moves the file away and
// its successor needs a header.
int gm_measure_init_file() {
    static const char* const kFn = "gm_measure_init_file";
    if (t_state.path[0] == '\0') {
        char name[OS_FILE_PATH_SIZE];
        std::snprintf(name, sizeof name, "%s", plat::process_name().c_str());
        char full[OS_FILE_PATH_SIZE] = "";
        char file_name[OS_FILE_PATH_SIZE] = "";
        if (OS_FILE_build_filetype(name, 0, full, file_name, OS_FILE_TYPE_MEASURE) != 1) {
            OS_DIAG_trace("%s: Unable to create file name for process %s", kFn, name);
            return 2;
        }
        std::snprintf(t_state.path, sizeof t_state.path, "%s", full);
        OS_DIAG_TRACE(4, "%s: measure file name is %s ", kFn, t_state.path);
        // In bytes: the default of 10 gives 10 * 1048576 = 10485760. The product is formed in 64
        // bits, so a large setting does not overflow an int.
        t_state.size_limit = static_cast<std::int64_t>(config_int("LIMIT_LOG_FILE_SIZE", 10)) * kMegabyte;
        t_state.versions = config_int("LIMIT_LOG_VERSIONS", 10);
        // Replaces the one-minute interval that GM_MEASURE_init sets, so the configured interval
        // counts from the first write on.
        t_state.interval = config_int("WRITE_MEASURES_INTERVAL", 60);
        read_version_once();
    }
    if (OS_FILE_check_existence(t_state.path, 0) != 1) {
        fd_reg* file = nullptr;
        if (OS_FILE_open(&file, t_state.path, OS_FILE_APPEND) != 1) {
            OS_DIAG_TRACE(1, "%s: OS_FILE_open for '%s' failed", kFn, t_state.path);
            return 2;
        }
        char header[512];
        // These sixteen columns must keep the order and number of the fields that
        // GM_MEASURE_write_stats prints.
        int n = std::snprintf(header, sizeof header, "%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s,%s%c", "date", "time",
                              "start_date", "start_time", "end_date", "end_time", "measure type", "calc type", "unit",
                              "number_of_measures", "value", "proc name", "process_id", "thread_id", "version",
                              "comments", '\n');
        if (OS_FILE_write(file, header, n) != 1) OS_DIAG_TRACE(2, "%s: Unable to write to file '%s'", kFn, t_state.path);
        if (OS_FILE_close(file) != 1) {
            OS_DIAG_trace("%s: Failed to close file '%s'", kFn, t_state.path);
            return 2;
        }
    }
    return 1;
}

// The record is a copy, so changes made here do not reach the caller. A result of 2 can also come
// from the steps after the append, so it does not prove that the CSV line is missing.
int GM_MEASURE_write_stats(GM_MEASURE_record record) {
    static const char* const kFn = "GM_MEASURE_write_stats";
    OS_DIAG_TRACE(4, "%s: Entering. Number of measures=%d", kFn, record.number_of_measures);
    int rc = gm_measure_init_file();
    // Leaves after the file has been named and created, so an empty record still prepares the
    // file. It also keeps the division below from seeing zero.
    if (record.number_of_measures <= 0) return rc;
    // The name may fill its array completely; the terminator bounds the %s below.
    record.name[sizeof record.name - 1] = '\0';

    fd_reg* file = nullptr;
    if (OS_FILE_open(&file, t_state.path, OS_FILE_APPEND) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to open  file   '%s'", kFn, t_state.path);
        return 2;
    }
    char date[16], time_now[16];
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, date);
    GM_TIME_fmt_now(GM_TIME_FMT_HHMMSS, time_now);
    // The value is the mean whatever the calc type says: a total of 250 over 4 measures is written
    // as 62.50.
    const float value = static_cast<float>(record.total) / static_cast<float>(record.number_of_measures);
    const char* thread = OS_PROC_get_thread_name();
    // One buffer per thread, which keeps 4 KB off the stack without sharing it between threads.
    static thread_local char line[4096];
    int n = std::snprintf(line, sizeof line, "%s,%s,%s,%s,%s,%s,%s,%s,%s,%d,\"%.2f\",\"%s\",%d,\"%s\",\"%s\",\"%s\"%c",
                          date, time_now, record.start_date, record.start_time, record.end_date, record.end_time,
                          gm_measure_type_name(record.measure_type), gm_measure_calc_name(record.calc_type),
                          gm_measure_unit_name(record.unit), record.number_of_measures, static_cast<double>(value),
                          OS_PROC_get_name(), plat::process_id(), thread != nullptr ? thread : "", g_version,
                          record.name, '\n');
    if (n < 0) n = 0;
    // snprintf returns the length the full text would have had, so n is cut to what the buffer
    // really holds before it is used as a write length.
    if (static_cast<std::size_t>(n) >= sizeof line) n = static_cast<int>(sizeof line) - 1;
    if (OS_FILE_write(file, line, n) != 1) OS_DIAG_TRACE(4, "%s: Unable to write to file   '%s'", kFn, t_state.path);
    OS_DIAG_TRACE(4, "%s:  Measurement %s, %s was %.2f  %s in %s ", kFn, gm_measure_type_name(record.measure_type),
                  record.name[0] != '\0' ? record.name : " ", static_cast<double>(value),
                  gm_measure_unit_name(record.unit), gm_measure_calc_name(record.calc_type));
    if (OS_FILE_close(file) != 1) OS_DIAG_TRACE(4, "%s: Unable to close file   '%s'", kFn, t_state.path);

    std::int64_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
    // The size is taken after the close, so it covers the line just appended.
    if (OS_FILE_stat64(t_state.path, &size, &spare, cdate, mdate) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to stat  file   '%s'", kFn, t_state.path);
        return 2;
    }
    // A file of exactly the limit stays. The line that crosses the limit remains in the old file,
    // and the next write starts a new one with a header.
    if (size > t_state.size_limit) {
        // Guards the generation counter, which all threads pass to the rename.
        std::lock_guard<std::mutex> lock(g_rotation_mutex);
        OS_FILE_rename_to_old_version(t_state.path, &g_rotation_count, t_state.versions);
    }

    if (GM_PARAM_is_uploader_enabled() == 1) {
        fd_reg* metric = nullptr;
        if (gm_measure_open_metric_file(&metric, t_state.metric_name) != 1) return 2;
        if (gm_measure_write_metric(metric, record) != 1) {
            OS_DIAG_TRACE(4, "%s: Unable to write to metric data to file '%s'", kFn, t_state.metric_name);
        }
        return gm_measure_close_metrics(metric, t_state.metric_name);
    }
    return 1;
}

// Opens the metric under the extension tmp and returns its generated name in unique, a buffer of
// OS_FILE_PATH_SIZE bytes. gm_measure_close_metrics needs that name to rebuild the path.
int gm_measure_open_metric_file(fd_reg** file, char* unique) {
    static const char* const kFn = "gm_measure_open_metric_file";
    char ext[] = "tmp";
    char full[OS_FILE_PATH_SIZE] = "";
    char name[OS_FILE_PATH_SIZE] = "";
    // Each metric gets a name of its own.
    unique[0] = '\0';
    if (OS_FILE_build_filetype(ext, 0, full, name, OS_FILE_TYPE_METRIC) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to build metric file path '%s' for the file '%s'", kFn, full, name);
        return 2;
    }
    std::snprintf(unique, OS_FILE_PATH_SIZE, "%s", name);
    if (OS_FILE_open(file, full, OS_FILE_TRUNCATE_NOLOCK) != 1) {
        OS_DIAG_TRACE(4, "%s: Failed to open metric file '%s'", kFn, full);
        return 2;
    }
    return 1;
}

// Folds thread names into short component tags by prefix, compared in upper case: "qrnas_1" gives
// "as". An unknown name becomes its own tag, cut to 32 characters, and a thread without a name
// gets an empty tag.
int gm_measure_get_metric_proc_tag(char* tag) {
    char name[256];
    const char* thread = OS_PROC_get_thread_name();
    std::snprintf(name, sizeof name, "%s", thread != nullptr ? thread : "");
    GM_STR_to_upper(name);
    auto starts = [&](const char* p) { return std::strncmp(name, p, std::strlen(p)) == 0; };
    if (std::strcmp(name, "AG_CHECK_DISK_FREE_SPACE") == 0 || std::strcmp(name, "DS") == 0 || starts("QRNAG") ||
        starts("AG")) {
        std::snprintf(tag, 33, "AG");
    } else if (starts("ATW")) {
        std::snprintf(tag, 33, "ATW");
    } else if (starts("QRNAS") || starts("AS")) {
        std::snprintf(tag, 33, "AS");
    } else if (starts("QRNLG") || starts("LG")) {
        std::snprintf(tag, 33, "LG");
    } else {
        std::snprintf(tag, 33, "%.32s", name);
        OS_DIAG_TRACE(4, "%s: Tag for process name '%s' is not found.", "gm_measure_get_metric_proc_tag", name);
    }
    lower(tag);
    return 1;
}

// Writes one JSON object, with a series of one metric, in pieces. Free text passes through
// json_escape; numbers and fixed words go in directly.
int gm_measure_write_metric(fd_reg* file, GM_MEASURE_record record) {
    record.name[sizeof record.name - 1] = '\0';
    char tag[40];
    gm_measure_get_metric_proc_tag(tag);
    char type[32];
    std::snprintf(type, sizeof type, "%s", gm_measure_type_name(record.measure_type));
    lower(type);
    // Same mean as in the CSV line but computed in double; a count of zero gives 0 instead of a
    // division by zero.
    const double value = record.number_of_measures > 0 ? record.total / record.number_of_measures : 0.0;
    char host[256] = "";
    OS_COMM_gethostname(host, sizeof host);
    lower(host);
    // Starts empty because a failed look-up leaves the buffer as it was; the tag then has no
    // value. The two agent names below rely on the same rule.
    char tenant[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("SAASCONF", "SAAS_TENANT_NAME", tenant);
    lower(tenant);
    char physical[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", "PHYSICAL_UNIQUE_AGENT_NAME", physical);
    char logical[GM_PARAM_GET_SIZE] = "";
    GM_PARAM_get("CONFIG", "LOGICAL_AGENT_NAME", logical);
    if (logical[0] == '\0') {
        // This copy is made before physical is lowered, so the substitute keeps its configured
        // case, whereas a configured logical name is lowered. Moving the lowering of physical up
        // would change the tag.
        std::snprintf(logical, sizeof logical, "%s", physical);
    } else {
        lower(logical);
    }
    lower(physical);
    char start_date[9] = "", start_time[7] = "", end_date[9] = "", end_time[7] = "";
    // The CSV line keeps the record's local times; the metric carries them converted to GMT.
    GM_TIME_local_to_gmt(record.start_date, record.start_time, start_date, start_time);
    GM_TIME_local_to_gmt(record.end_date, record.end_time, end_date, end_time);
    // Lowered in a copy, so the record keeps its spelling.
    char comments[sizeof record.name];
    std::snprintf(comments, sizeof comments, "%s", record.name);
    lower(comments);

    // Large enough for the longest double that %f can print, a little over 300 characters, beside
    // the time and the punctuation.
    char buf[512];
    bool ok = put_piece(file, "{\"series\":[");
    // The write stands before "&& ok" on purpose: each piece is attempted even after an earlier
    // one failed, and ok remembers the failure. With the operands swapped, the first failure would
    // skip the rest.
    ok = put_piece(file, "{\"metric\": \"morvex.dba.metrics.agent." + json_escape(tag) + "." + json_escape(type) + "\",") && ok;
    std::snprintf(buf, sizeof buf, "\"points\": [[%llu,%f]],", static_cast<unsigned long long>(now()), value);
    ok = put_piece(file, buf) && ok;
    ok = put_piece(file, std::string("\"type\": \"") + gm_measure_metric_type_name(record.calc_type) + "\",") && ok;
    ok = put_piece(file, "\"host\": \"" + json_escape(host) + "\",") && ok;
    ok = put_piece(file, "\"tags\": [") && ok;
    ok = put_piece(file, "\"tenant_name:" + json_escape(tenant) + "\",") && ok;
    ok = put_piece(file, "\"container_type:agent\",") && ok;
    ok = put_piece(file, "\"qrn_agent_name:" + json_escape(logical) + "\",") && ok;
    ok = put_piece(file, "\"unit:" + json_escape(gm_measure_unit_name(record.unit)) + "\",") && ok;
    ok = put_piece(file, "\"qrn_agent_hostname:" + json_escape(physical) + "\",") && ok;
    ok = put_piece(file, "\"startdate:" + json_escape(start_date) + "\",") && ok;
    ok = put_piece(file, "\"starttime:" + json_escape(start_time) + "\",") && ok;
    ok = put_piece(file, "\"enddate:" + json_escape(end_date) + "\",") && ok;
    ok = put_piece(file, "\"endtime:" + json_escape(end_time) + "\",") && ok;
    ok = put_piece(file, "\"number_of_measures:" + std::to_string(record.number_of_measures) + "\",") && ok;
    ok = put_piece(file, "\"pid:" + std::to_string(plat::process_id()) + "\",") && ok;
    ok = put_piece(file, "\"version:" + json_escape(g_version) + "\",") && ok;
    // The last tag has no trailing comma, so a tag added after it must bring the comma along.
    ok = put_piece(file, "\"comments:" + json_escape(comments) + "\"") && ok;
    // Closes the tags array and the metric object; the next piece closes the series array and the
    // outer object.
    ok = put_piece(file, "]}") && ok;
    ok = put_piece(file, "]}") && ok;
    return ok ? 1 : 2;
}

// Takes over the open file and closes it on every path. The metric gets its json name only after
// the close, so no file with that extension is still being written by this thread.
int gm_measure_close_metrics(fd_reg* file, const char* unique) {
    static const char* const kFn = "gm_measure_close_metrics";
    char name[OS_FILE_PATH_SIZE];
    // The path builder takes a writable name, so it works on a copy and unique stays unchanged.
    std::snprintf(name, sizeof name, "%s", unique);
    char tmp_ext[] = "tmp";
    char tmp[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(tmp_ext, 0, tmp, name, OS_FILE_TYPE_METRIC) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to build metric temp file path '%s' for the file '%s'", kFn, tmp, name);
        OS_FILE_close(file);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: metric temp file name is '%s'", kFn, tmp);
    if (OS_FILE_close(file) != 1) {
        OS_DIAG_TRACE(4, "%s: Failed to close metric file '%s'", kFn, tmp);
        return 2;
    }
    std::int64_t size = 0;
    int spare = 0;
    char cdate[OS_FILE_CDATE_SIZE], mdate[OS_FILE_MDATE_SIZE];
    // An empty or unreadable temporary file is removed rather than renamed, and this counts as
    // success.
    if (OS_FILE_stat64(tmp, &size, &spare, cdate, mdate) != 1 || size == 0) {
        OS_FILE_delete(tmp);
        return 1;
    }
    char json_ext[] = "json";
    char final_path[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(json_ext, 0, final_path, name, OS_FILE_TYPE_METRIC) != 1) {
        OS_DIAG_TRACE(4, "%s: Unable to build metric file path '%s' for the file '%s'", kFn, final_path, name);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: metric file name is '%s'", kFn, final_path);
    if (OS_FILE_rename(tmp, final_path) != 1) {
        OS_DIAG_trace("%s: Cannot rename '%s' to '%s'", kFn, tmp, final_path);
        return 2;
    }
    return 1;
}

// Turns the thread's collected calls into records that share one end time, the moment of this
// flush.
void GM_MEASURE_write_all_func_stats() {
    static const char* const kFn = "GM_MEASURE_write_all_func_stats";
    OS_DIAG_TRACE(3, "%s: Entering.", kFn);
    char end_time[16], end_date[16];
    GM_TIME_fmt_now(GM_TIME_FMT_HHMMSS, end_time);
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, end_date);
    std::vector<CallRecord> calls;
    // Takes the entries out before any writing, which leaves the thread's list empty. The next
    // measured call therefore starts a new period.
    calls.swap(t_state.calls);
    for (const CallRecord& c : calls) {
        // An entry has count 0 while no end call has been added to it, so there is no mean to
        // write.
        if (c.count <= 0) {
            OS_DIAG_TRACE(3, "%s Error no stats in measurement list, nothing to write ", kFn);
            continue;
        }
        GM_MEASURE_record r{};
        r.number_of_measures = c.count;
        std::snprintf(r.start_time, sizeof r.start_time, "%s", c.start_time);
        std::snprintf(r.start_date, sizeof r.start_date, "%s", c.start_date);
        std::snprintf(r.end_time, sizeof r.end_time, "%.6s", end_time);
        std::snprintf(r.end_date, sizeof r.end_date, "%.8s", end_date);
        r.measure_type = c.cm_call != 0 ? GM_MEASURE_TYPE_CM_CALL : GM_MEASURE_TYPE_FUNC_CALL;
        // With a single call the total and the mean are the same number, so the record is labelled
        // a total.
        r.calc_type = c.count == 1 ? GM_MEASURE_CALC_TOTAL : GM_MEASURE_CALC_AVERAGE;
        r.unit = GM_MEASURE_UNIT_MS;
        r.total = c.total;
        // At most 5 + 40 + 8 + 40 = 93 characters, which fits the 104 bytes of the name.
        std::snprintf(r.name, sizeof r.name, "Call %.40s action %.40s", c.function, c.action);
        GM_MEASURE_write_stats(r);
    }
    OS_DIAG_TRACE(3, "%s: exit.", kFn);
}

// Start and end calls are paired by the function and action texts, so both must pass the same
// ones. Null texts count as empty.
int GM_MEASURE_function_calls(int end_call, int cm_call, const char* function, const char* action) {
    static const char* const kFn = "GM_MEASURE_function_calls";
    if (function == nullptr) function = "";
    if (action == nullptr) action = "";
    OS_DIAG_TRACE(4, "%s: Entering. func_name='%s', Action='%s', end_call=%d, cm_call=%d", kFn, function, action,
                  end_call, cm_call);
    char setting[GM_PARAM_GET_SIZE];
    // Without the setting, collection is on; only a value beginning with a capital N turns it off.
    if (GM_PARAM_get("CONFIG", "MEASURE_FUNCTION_CALLS", setting) != 1) std::snprintf(setting, sizeof setting, "Y");
    if (setting[0] == 'N') {
        if (end_call == 0) {
            // With collection off there is one stamp per thread, so an end call reports the time
            // since the latest start of whatever call. Nothing is listed or written to the
            // measurement file.
            GM_TIME_get_stamp(&t_state.call_stamp);
            OS_DIAG_TRACE(5, "%s: Calling %s with action %s.", kFn, function, action);
        } else {
            OS_DIAG_TRACE(5, "%s: Call to %s with action %s, took %ld", kFn, function, action,
                          static_cast<long>(GM_TIME_elapsed_ms(&t_state.call_stamp)));
        }
        return 1;
    }
    OS_DIAG_TRACE(5, "%s: Measurements are being collected", kFn);
    // An empty list marks the start of a period, either the thread's first or the one after a
    // flush.
    if (t_state.calls.empty()) t_state.period_start = now();
    // Points into the vector, so it must not be used after the push_back below, which may move the
    // entries.
    CallRecord* found = nullptr;
    for (CallRecord& c : t_state.calls) {
        // cm_call is not part of the match; the value given when the entry was created decides the
        // measure type of the whole entry.
        if (std::strcmp(c.action, action) == 0 && std::strcmp(c.function, function) == 0) {
            found = &c;
            break;
        }
    }
    if (found != nullptr) {
        OS_DIAG_TRACE(5, "%s: Action '%s' and function name '%s' found in the list", kFn, action, function);
        if (end_call != 0) {
            ++found->count;
            // Adds the time since the entry's latest start. Calls of 30 and 50 ms give count 2 and
            // total 80, written later as an average of 40.00.
            found->total += GM_TIME_elapsed_ms(&found->stamp);
            OS_DIAG_TRACE(5, "%s: end_call. counter=%d, value=%.2f", kFn, found->count, found->total);
        } else {
            OS_DIAG_TRACE(5, "%s: Not at end_call", kFn);
            // Only the stamp changes at a start. A further start of the same pair before its end
            // replaces the stamp, and the time then counts from there.
            GM_TIME_get_stamp(&found->stamp);
        }
    } else {
        OS_DIAG_TRACE(5, "%s: Action '%s' and function name '%s' not found in the list. Creating new list entry", kFn,
                      action, function);
        // The new entry has count 0 and is stamped now, so the first call is counted when its end
        // finds this entry.
        CallRecord c{};
        GM_TIME_fmt_now(GM_TIME_FMT_HHMMSS, c.start_time);
        GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDD, c.start_date);
        std::snprintf(c.function, sizeof c.function, "%s", function);
        std::snprintf(c.action, sizeof c.action, "%s", action);
        c.cm_call = cm_call;
        GM_TIME_get_stamp(&c.stamp);
        t_state.calls.push_back(c);
    }
    // Checked at end calls only, so a thread that stops measuring flushes nothing by itself. An
    // interval of 60 minutes means more than 3600 seconds since the period began.
    if (end_call != 0 && GM_TIME_difftime(now(), t_state.period_start) > t_state.interval * 60.0) {
        GM_MEASURE_write_all_func_stats();
    }
    return 1;
}
