// Host and control-module data collection: the rhdetails files of the agent's host and of the
// application servers the control modules describe.
#include "runtime/agent/services/ag_collect.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/cm/ag_cm_data.h"
#include "runtime/agent/services/ag_ping.h"
#include "runtime/agent/services/ag_target_thread.h"
#include "runtime/agent/cm/ag_uda_text.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_machine.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_keystore.h"

namespace {

// Gathers host details at intervals, stores each host as a text file of name and value lines, and
// turns such files into Host XML elements. AG_COLLECT_get_specs decides whether a cycle is due and
// starts a thread for the agent's own host and one for each supported control module. Both kinds
// of thread fill a HostDetails_Record and pass it to GM_COLLECT_saveHostData. The reading side
// parses the lines back into a record for render_host, either through the file layer or from a
// file read whole. Cycles and threads share g_running, which holds a target until its work ends.
AG_COLLECT_SPEC_HOOKS g_hooks{};
// Start of the last cycle as GM_TIME_time gave it; it means something only while g_cycled is true.
std::int64_t g_last_cycle = 0;
// Tells "no cycle yet" from a cycle at time 0, so the first call of AG_COLLECT_get_specs runs
// whatever the clock says.
bool g_cycled = false;
// Targets whose thread still runs: a later cycle skips them, so two threads never write one file.
std::mutex g_running_lock;
std::set<std::string> g_running;

// N is deduced from the array, so only real char arrays are accepted and the limit follows the
// field's size. A 256-byte field keeps the first 255 characters and its terminator; a longer value
// is traced and cut, not refused.
template <std::size_t N>
void put(char (&field)[N], const char* value, const char* what) {
    const std::size_t len = std::strlen(value);
    if (len >= N) OS_DIAG_TRACE(2, "%s: value of %s cut to %zu characters", "GM_COLLECT", what, N - 1);
    std::snprintf(field, N, "%.*s", static_cast<int>(N - 1), value);
}

// An empty value leaves no line at all. The reader starts from a cleared record, so a missing line
// comes back as an empty field.
void write_text(fd_reg* file, const char* name, const char* value) {
    if (value == nullptr || value[0] == '\0') return;
    char line[512];
    std::snprintf(line, sizeof line, "%s %s\n", name, value);
    OS_FILE_fwrite(line, std::strlen(line), file);
}

// Counts of 0 or below are taken as unknown and leave no line; they are read back as 0, which
// decimal then shows as an empty element.
void write_int(fd_reg* file, const char* name, int value) {
    if (value <= 0) return;
    char line[512];
    std::snprintf(line, sizeof line, "%s %d\n", name, value);
    OS_FILE_fwrite(line, std::strlen(line), file);
}

// Asks the resolver for host and domain and writes them as one name. The resolver takes a writable
// buffer, so the name is copied out of the const record. For the agent's own host that buffer
// stays empty and the kind is REGULAR; for other hosts it holds PhysicalHostName and the kind is
// REMOTE.
void write_resolved(fd_reg* file, const HostDetails_Record* r) {
    char host[256] = "";
    char host_part[256] = "";
    char domain[256] = "";
    const bool agent_host = std::strcmp(r->CompUsage, "QrnAgentHost") == 0;
    if (!agent_host) std::snprintf(host, sizeof host, "%s", r->PhysicalHostName);
    auto resolve = g_hooks.resolve != nullptr ? g_hooks.resolve : OS_COMM_gethostbyname_cmdb;
    if (resolve(host, sizeof host, agent_host ? "REGULAR" : "REMOTE", host_part, sizeof host_part, domain,
                sizeof domain) != 1) {
        // An unresolved host only loses its ResolvedHostName line; the caller goes on with the
        // other lines.
        return;
    }
    std::string value = host_part;
    // The domain is added only where the host part does not already contain it: "srv1" with
    // "example.org" gives "srv1.example.org", while "srv1.example.org" stays as it is. An empty
    // domain is found in every string, so no lone dot is added.
    if (std::strstr(host_part, domain) == nullptr) value += std::string(".") + domain;
    write_text(file, "ResolvedHostName", value.c_str());
}

// One element: the value escaped as element text (the XML writer's own escaping) between the
// name's tags.
void element(std::string* xml, std::string_view name, const char* value) {
    const std::size_t n = std::strlen(value);
    constexpr std::size_t kShort = 256;
    // The buffer allows for GM_XML_ESCAPE_MAX output characters per input character. Record fields
    // hold at most 255 characters, so they are escaped on the stack; only values above 256 need
    // the heap string.
    char room[GM_XML_ESCAPE_MAX * kShort];
    std::string longer;
    char* escaped = room;
    if (n > kShort) {
        longer.resize(GM_XML_ESCAPE_MAX * n);
        escaped = longer.data();
    }
    const std::size_t m = GM_XML_escape_text(value, n, escaped);
    xml->append("<").append(name).append(">").append(escaped, m).append("</").append(name).append(">");
}

void open_element(std::string* xml, std::string_view name) { xml->append("<").append(name).append(">"); }
void close_element(std::string* xml, std::string_view name) { xml->append("</").append(name).append(">"); }

const char* fips_state() { return AG_PING_is_FIPS_on(0) == 1 ? "On" : "Off"; }

// The insert is test and reservation in one step under the lock: true means the caller now owns
// the target, false that it was already taken. An owner has to call release, or later cycles keep
// skipping the target.
bool claim(const std::string& target) {
    std::lock_guard<std::mutex> lock(g_running_lock);
    return g_running.insert(target).second;
}

void release(const std::string& target) {
    std::lock_guard<std::mutex> lock(g_running_lock);
    g_running.erase(target);
}

void start_target(const char* target, OS_PROC_thread_fn fn, const char* label) {
    if (!claim(target)) {
        OS_DIAG_TRACE(2, "%s: the collection of '%s' from an earlier cycle still runs, skipped", "AG_COLLECT_get_specs",
                      target);
        return;
    }
    // The target's name travels to the thread in this zero-filled block, cut to the block's size
    // with its terminator.
    char block[OS_PROC_FORK_DATA_SIZE] = {};
    std::snprintf(block, sizeof block, "%s", target);
    auto fork = g_hooks.fork != nullptr ? g_hooks.fork : OS_PROC_fork;
    // Without a thread nobody else would drop the claim, so it is given back here and the next
    // cycle can try again. Once the thread has started, run_collect_thread does the release.
    if (fork(block, fn, label) != 1) release(target);
}

// Common frame of both collector threads: sets up the thread, applies the debug level, runs work
// on the target and drops the claim. The result of work is not used; what went wrong shows only in
// the traces.
void* run_collect_thread(void* data, int (*work)(const char*)) {
    char target[64] = "";
    AG_TARGET_THREAD_begin(data, "AG_COLLECT", "AC", target);
    char level[GM_PARAM_GET_SIZE] = "";
    // AGDBGLVL is asked first and DBGLVL only when it is not there. With neither, the level stays
    // as it was.
    if (GM_PARAM_get("CONFIG", "AGDBGLVL", level) == 1 || GM_PARAM_get("CONFIG", "DBGLVL", level) == 1) {
        OS_DIAG_set_debug_level(std::atoi(level));
    }
    work(target);
    // The release has to come after work, since the claim is what keeps a second thread off the
    // same file, and before OS_PROC_exit, which ends the thread.
    release(target);
    OS_PROC_exit(0);
    return nullptr;
}

}  // namespace

void AG_COLLECT_set_spec_hooks_for_test(const AG_COLLECT_SPEC_HOOKS* hooks) {
    g_hooks = hooks != nullptr ? *hooks : AG_COLLECT_SPEC_HOOKS{};
    g_last_cycle = 0;
    g_cycled = false;
    std::lock_guard<std::mutex> lock(g_running_lock);
    // Claims are forgotten too, so a target left claimed by an earlier test does not get skipped
    // in the next one.
    g_running.clear();
}

int GM_COLLECT_getCpuSpecInterval() {
    char value[GM_PARAM_GET_SIZE] = "";
    int interval = 240;
    if (GM_PARAM_get("CONFIG", "CPU_SPEC_INTERVAL", value) == 1) {
        const int v = std::atoi(value);
        // The bounds are inclusive and 10080 minutes are seven days; 10081 or -1 leaves the
        // default 240. Text without a leading number becomes 0 through atoi, which is in range and
        // makes every call of AG_COLLECT_get_specs run a cycle.
        if (v >= 0 && v <= 10080) interval = v;
    }
    OS_DIAG_TRACE(4, "%s used interval: '%d'", "GM_COLLECT_getCpuSpecInterval", interval);
    return interval;
}

// Writes one "name value" line per known detail. The names must match those take_host_line looks
// for, but their order is free. LastUpdate is for other readers of the file: take_host_line has no
// field for it and passes over it.
int GM_COLLECT_saveHostData(const char* path, const HostDetails_Record* r) {
    OS_FILE_delete(path);
    char stamp[16] = "";
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp);
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 6) != 1 || file == nullptr) {
        OS_DIAG_TRACE(1, "%s Failed to open Details file", "GM_COLLECT_saveHostData");
        return 0;
    }
    write_text(file, "PhysicalHostName", r->PhysicalHostName);
    write_resolved(file, r);
    write_text(file, "NodeID", r->NodeID);
    write_text(file, "OsType", r->OsType);
    write_text(file, "OsVer", r->OsVer);
    write_text(file, "Platform", r->Platform);
    write_text(file, "CpuArch", r->CpuArch);
    write_int(file, "NumCpu", r->NumCpu);
    write_int(file, "NumSockets", r->NumSockets);
    write_text(file, "CompType", r->CompType);
    write_text(file, "CompUsage", r->CompUsage);
    write_text(file, "ApplType", r->ApplType);
    write_text(file, "Account", r->Account);
    write_text(file, "AdditionalAttributes", r->AdditionalAttributes);
    write_text(file, "FipsState", r->FipsState);
    write_text(file, "LastUpdate", stamp);
    OS_FILE_fclose(file);
    return 1;
}

namespace {

// The host-file reader's room for one line: what the stream reader hands out at a time.
constexpr std::size_t kHostLine = 511;
// A larger host file is left to the stream reader rather than read whole.
constexpr std::size_t kHostFileMost = 65536;

// Pairs a line's name with the record member it fills. The pointer to member fixes the type to
// char[256], so a field of another size cannot be entered by mistake.
struct HostText {
    std::string_view name;
    char (HostDetails_Record::*field)[256];
};
// A text field added to the record needs an entry here as well as a write_text call in
// GM_COLLECT_saveHostData; without the entry its line is silently ignored on reading. The two
// counts are not listed because they are converted to int.
constexpr HostText kHostTexts[] = {{"PhysicalHostName", &HostDetails_Record::PhysicalHostName},
                                   {"ResolvedHostName", &HostDetails_Record::ResolvedHostName},
                                   {"NodeID", &HostDetails_Record::NodeID},
                                   {"OsType", &HostDetails_Record::OsType},
                                   {"OsVer", &HostDetails_Record::OsVer},
                                   {"Platform", &HostDetails_Record::Platform},
                                   {"CpuArch", &HostDetails_Record::CpuArch},
                                   {"CompType", &HostDetails_Record::CompType},
                                   {"CompUsage", &HostDetails_Record::CompUsage},
                                   {"ApplType", &HostDetails_Record::ApplType},
                                   {"Account", &HostDetails_Record::Account},
                                   {"AdditionalAttributes", &HostDetails_Record::AdditionalAttributes},
                                   {"FipsState", &HostDetails_Record::FipsState}};

// One line as read (up to its first NUL): cut at the first LF, then at the first CR, trailing
// blanks dropped, split at the first blank into name and value.
void take_host_line(std::string_view line, HostDetails_Record* r) {
    if (const void* end = std::memchr(line.data(), '\n', line.size()))
        line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(end) - line.data()));
    if (const void* end = std::memchr(line.data(), '\r', line.size()))
        line = line.substr(0, static_cast<std::size_t>(static_cast<const char*>(end) - line.data()));
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    const void* blank = std::memchr(line.data(), ' ', line.size());
    // A name without a value is ignored. Since trailing blanks are already gone, "NodeID " arrives
    // here as "NodeID" and leaves the field empty.
    if (blank == nullptr) return;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(blank) - line.data());
    const std::string_view name = line.substr(0, at);
    // Only the first blank separates, so values may contain blanks: "OsVer Release 9 x" gives the
    // name "OsVer" and the value "Release 9 x".
    const std::string_view value = line.substr(at + 1);
    if (name == "NumCpu" || name == "NumSockets") {
        // A view has no terminator and atoi needs one, so the digits are copied into a terminated
        // buffer first.
        char number[kHostLine + 1];
        const std::size_t n = std::min(value.size(), kHostLine);
        std::memcpy(number, value.data(), n);
        number[n] = '\0';
        (name == "NumCpu" ? r->NumCpu : r->NumSockets) = std::atoi(number);
        return;
    }
    for (const HostText& t : kHostTexts) {
        if (name != t.name) continue;
        char* field = r->*t.field;
        // The length is capped at 255 to leave room for the terminator. When a name occurs twice,
        // the later line replaces the earlier value.
        const std::size_t n = std::min(value.size(), sizeof(r->*t.field) - 1);
        std::memcpy(field, value.data(), n);
        field[n] = '\0';
        return;
    }
}

// The lines of a whole file as the stream reader hands them out: at most kHostLine characters at
// a time (a LF ends a piece), and a piece that starts with a NUL ends the reading. (The text-mode
// stream also drops a CR before a LF; a line is cut at its first CR anyway, and such a CR only
// ever ends a piece, so the pieces give the same lines.)
void take_host_text(const char* text, std::size_t n, HostDetails_Record* r) {
    // A line of 600 characters plus its LF comes out as pieces of 511 and 90 characters, and the
    // second is parsed as a line of its own. Each piece is at least one character long, so the
    // loop ends.
    for (std::size_t at = 0; at < n && text[at] != '\0';) {
        const std::size_t room = std::min(n - at, kHostLine);
        const void* lf = std::memchr(text + at, '\n', room);
        const std::size_t piece = lf != nullptr ? static_cast<std::size_t>(static_cast<const char*>(lf) - (text + at)) + 1 : room;
        // The line stops at a NUL inside the piece, as it would in a C string, but the position
        // still moves on by the whole piece.
        take_host_line(std::string_view(text + at, strnlen(text + at, piece)), r);
        at += piece;
    }
}

// Reads a small regular file whole into text (grown as needed; its size only grows): 1 with
// *n its length, 0 it cannot be opened, -1 when the stream reader is to read it (too large, not
// a regular file). Open, fstat, one read and close.
int read_host_file(const char* path, std::string* text, std::size_t* n) {
    const int fd = plat::open(path, O_RDONLY, 0);
    if (fd < 0) return 0;
    struct stat st {};
    // A registry of sizes is no help for pipes or devices, so anything but a regular file goes
    // back to the caller, as does a file above kHostFileMost.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kHostFileMost) {
        ::close(fd);
        return -1;
    }
    // One byte more than the size tells a file that grew since the stat.
    std::size_t room = static_cast<std::size_t>(st.st_size) + 1;
    *n = 0;
    for (;;) {
        // Grows only, so one string can serve many files without new allocations. It may therefore
        // be longer than the current file and hold bytes of an earlier one; only the first *n
        // characters count.
        if (text->size() < room) text->resize(room);
        const ssize_t got = ::read(fd, text->data() + *n, room - *n);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        *n += static_cast<std::size_t>(got);
        // Room left over means the end was reached. A 300-byte file gets room 301, reads 300 and
        // stops. Had it grown to 500 bytes, the first read would fill 301, the room would double
        // to 602 and the next read would end at 500.
        if (*n < room) break;
        // Bounds the growth: a file that keeps growing fills at most one buffer above the limit
        // and is then left to the stream reader.
        if (room > kHostFileMost) {
            ::close(fd);
            return -1;
        }
        room *= 2;
    }
    ::close(fd);
    return 1;
}

// A count as its element shows it: the decimal value, or nothing when it is not above 0.
struct Decimal {
    char c[16];
};
// An int has at most ten digits, so the 16 bytes always suffice. For 0 and below the zeroed buffer
// is returned as it is, an empty string.
Decimal decimal(int value) {
    Decimal d{};
    if (value > 0) *std::to_chars(d.c, d.c + sizeof d.c - 1, value).ptr = '\0';
    return d;
}

// The Host element of a record.
void render_host(const HostDetails_Record& r, const char* qrn_name, const char* node_id, std::string* xml) {
    open_element(xml, "Host");
    open_element(xml, "RelatedComponentKey");
    element(xml, "CompType", r.CompType);
    element(xml, "CompUsage", r.CompUsage);
    element(xml, "QrnName", qrn_name != nullptr ? qrn_name : "");
    // The file's own NodeID wins over the caller's. Files saved from a module's answer carry none,
    // since ag_collect_save_CM_data does not fill it, so they take node_id.
    element(xml, "NodeID", r.NodeID[0] != '\0' ? r.NodeID : (node_id != nullptr ? node_id : ""));
    if (r.ApplType[0] != '\0') element(xml, "ApplType", r.ApplType);
    if (r.Account[0] != '\0') element(xml, "Account", r.Account);
    close_element(xml, "RelatedComponentKey");
    open_element(xml, "Specification");
    // PhysicalHostName in the XML is taken from the resolved name, not from the record's member of
    // the same name. A bar in it means a list of hosts.
    if (std::strchr(r.ResolvedHostName, '|') == nullptr) {
        element(xml, "PhysicalHostName", r.ResolvedHostName);
    } else {
        open_element(xml, "PhysicalHostNames");
        const std::string_view all = r.ResolvedHostName;
        std::string first;
        std::size_t start = 0;
        // The bound is <= so that the piece after a closing bar is taken as well. "web1|web2"
        // gives two elements in the list and then "web1" once more as the single name; "web1|"
        // gives "web1" and an empty element.
        while (start <= all.size()) {
            std::size_t end = all.find('|', start);
            if (end == std::string_view::npos) end = all.size();
            const std::string n = GM_STR_trimmed(all.substr(start, end - start));
            element(xml, "PhysicalHostName", n.c_str());
            if (first.empty()) first = n;
            start = end + 1;
        }
        close_element(xml, "PhysicalHostNames");
        element(xml, "PhysicalHostName", first.c_str());
    }
    element(xml, "OsType", r.OsType);
    element(xml, "OsVer", r.OsVer);
    element(xml, "CpuArch", r.CpuArch);
    // The temporary that decimal returns lives until the end of the full statement, so its buffer
    // is still there while element reads it.
    element(xml, "NumCpu", decimal(r.NumCpu).c);
    element(xml, "NumSockets", decimal(r.NumSockets).c);
    element(xml, "AdditionalAttributes", "");
    element(xml, "FIPS_state", r.FipsState);
    close_element(xml, "Specification");
    close_element(xml, "Host");
}

// True when no file of DATA\rhdetails can be served from the registry: the key below which
// their tables' keys would lie is not there.
bool host_folder_on_disk() {
    // Maps an invented file name to its key and cuts off the last component, which leaves the key
    // of the folder itself.
    char key_path[OS_FILE_KEY_PATH_SIZE];
    char key_name[OS_FILE_SUBKEY_SIZE];
    // A failure here is the instance's, not the name's: then no file of the folder maps to a key.
    if (OS_FILE_reg_filename2key("DATA\\rhdetails\\x", key_path, key_name) != 1) return true;
    std::string_view folder = key_path;
    folder = folder.substr(0, folder.rfind('\\'));
    plat::RegKey* key = nullptr;
    const std::uint32_t err = plat::reg_open(plat::Hive::LocalMachine, folder, plat::kKeyRead, &key);
    if (err == plat::kErrSuccess) {
        plat::reg_close(key);
        return false;
    }
    // Only a clear "not found" counts as on disk. Any other error, such as denied access, leaves
    // the question open, and the answer false sends the files through the file layer.
    return err == plat::kErrFileNotFound || err == plat::kErrPathNotFound;
}

}  // namespace

int GM_COLLECT_readHostData(const char* path, HostDetails_Record* r) {
    *r = HostDetails_Record{};
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 0) != 1 || file == nullptr) {
        OS_DIAG_TRACE(1, "%s   Cannot open rhdetails file", "GM_COLLECT_readHostData");
        return 0;
    }
    char buffer[kHostLine + 1];
    while (OS_FILE_fgets(buffer, sizeof buffer, file) == 1) take_host_line(buffer, r);
    OS_FILE_fclose(file);
    return 1;
}

int AG_COLLECT_format_response(const char* qrn_name, const char* node_id, const char* path, std::string* xml) {
    HostDetails_Record r;
    if (GM_COLLECT_readHostData(path, &r) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to retrieve data from %s", "AG_COLLECT_format_response", path);
        return 2;
    }
    // Reached only after the record was read, so a file that cannot be opened leaves xml untouched
    // and the caller gets 2.
    render_host(r, qrn_name, node_id, xml);
    return 1;
}

int AG_COLLECT_HOST_FILES::format_response(const char* qrn_name, const char* node_id, const char* path,
                                           std::string* xml) {
    // While the file layer's lines are wanted, or where a file may be a registry-backed table,
    // the file layer reads it (and writes its lines).
    if (OS_DIAG_level_wanted(2)) return AG_COLLECT_format_response(qrn_name, node_id, path, xml);
    // The answer is kept for the life of the object and not asked again, so a new listing needs a
    // new object to notice a changed registry.
    if (folder_ == Folder::kUnknown) folder_ = host_folder_on_disk() ? Folder::kOnDisk : Folder::kRegistry;
    if (folder_ == Folder::kRegistry) return AG_COLLECT_format_response(qrn_name, node_id, path, xml);
    std::size_t n = 0;
    const int read = read_host_file(path, &text_, &n);
    if (read < 0) return AG_COLLECT_format_response(qrn_name, node_id, path, xml);
    if (read == 0) {
        // The same two trace texts as on the path through the file layer, so the log reads alike
        // whichever way was taken.
        OS_DIAG_TRACE(1, "%s   Cannot open rhdetails file", "GM_COLLECT_readHostData");
        OS_DIAG_TRACE(1, "%s: Failed to retrieve data from %s", "AG_COLLECT_format_response", path);
        return 2;
    }
    // The record is reused from file to file; without the reset, a detail missing in this file
    // would show the value of the previous one.
    record_ = HostDetails_Record{};
    take_host_text(text_.data(), n, &record_);
    render_host(record_, qrn_name, node_id, xml);
    return 1;
}

int ag_collect_is_supported(const char* cm) {
    static const char* const kFn = "ag_collect_is_supported";
    AttrList params{};
    if (AG_DSECT_param2attr(cm, &params) != 1) {
        OS_DIAG_trace("%s: Failed to load parameters for CM '%s'", kFn, cm);
        AG_DSECT_release_attr(&params);
        return 0;
    }
    char* value = nullptr;
    // The preset "0" makes a missing or empty parameter count as not supported. The value is
    // copied into the string so that nothing is read through the pointer after the attribute list
    // is released.
    std::string enabled = "0";
    if (ULVAPI_UTILS_AttrListValueGetExact(&params, "IS_CM_USAGE_MEASURE_ENABLED", &value) == 0 && value != nullptr &&
        value[0] != '\0') {
        enabled = value;
    } else {
        OS_DIAG_TRACE(3, "%s: Parameter '%s' not found in CM table", kFn, "IS_CM_USAGE_MEASURE_ENABLED");
    }
    AG_DSECT_release_attr(&params);
    const int supported = enabled[0] == '1' ? 1 : 0;
    OS_DIAG_TRACE(3, supported ? "%s: CM '%s' supports CPU specs collection"
                               : "%s: CM '%s' does not support CPU specs collection",
                  kFn, cm);
    return supported;
}

void AG_COLLECT_get_specs() {
    static const char* const kFn = "AG_COLLECT_get_specs";
    const int interval = GM_COLLECT_getCpuSpecInterval();
    const std::int64_t now = GM_TIME_time(nullptr);
    const std::int64_t minutes = (now - g_last_cycle) / 60;
    // The division rounds down: with an interval of 240, a call after 14399 seconds counts 239
    // minutes and is skipped, one after 14400 seconds runs.
    if (g_cycled && minutes < interval) {
        OS_DIAG_TRACE(5, "<<< %s exit. %d minutes since last update. No need for Updating", kFn,
                      static_cast<int>(minutes));
        return;
    }
    // Noted before any work starts, so a cycle that then fails, for instance for want of CMLIST,
    // is not tried again until the next interval.
    g_cycled = true;
    g_last_cycle = now;
    start_target("OS", AG_COLLECT_gather_machine_details, "AG_COLLECT_gather_machine_details");
    char cmlist[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "CMLIST", cmlist) != 1 || cmlist[0] == '\0') {
        OS_DIAG_TRACE(3, "%s Failed to read CMLIST", kFn);
        return;
    }
    char os_name[GM_PARAM_GET_SIZE] = "";
    // The operating system's module may go by another name in APPLMAP. Both that name and plain
    // "OS" are left out of the loop below, because the agent's own host already has its thread.
    if (GM_PARAM_subtable_get("APPLMAP", "APPLTYPE", "OS", os_name) != 1 || os_name[0] == '\0') {
        std::snprintf(os_name, sizeof os_name, "OS");
    }
    const std::string list = cmlist;
    std::size_t start = 0;
    while (start < list.size()) {
        std::size_t end = list.find('|', start);
        if (end == std::string::npos) end = list.size();
        const std::string name = GM_STR_trimmed(list.substr(start, end - start));
        start = end + 1;
        // An empty name ends the list rather than being passed over: "A||B" starts A alone.
        if (name.empty()) break;
        if (name == "OS" || name == os_name || ag_collect_is_supported(name.c_str()) != 1) {
            OS_DIAG_TRACE(4, "%s: ignoring OS CM value '%s' ", kFn, name.c_str());
            continue;
        }
        // A name listed twice meets its own claim: the second start is skipped while the first
        // thread still runs.
        start_target(name.c_str(), AG_COLLECT_get_one_cm_specs, "AG_COLLECT_get_one_cm_specs");
    }
}

// Collects the agent host's details and saves them under the agent's name. CompUsage
// "QrnAgentHost" is also the mark by which write_resolved chooses the REGULAR lookup, so the two
// texts must stay equal.
int ag_collect_agent_host_work() {
    OS_PROC_machine_details details{};
    if (OS_PROC_gather_machine_details(&details) != 1) return 2;
    HostDetails_Record r{};
    put(r.PhysicalHostName, details.agent_name, "PhysicalHostName");
    put(r.Platform, details.os_name, "Platform");
    put(r.CpuArch, details.cpu_arch, "CpuArch");
    put(r.OsType, details.os_type, "OsType");
    put(r.OsVer, details.os_version, "OsVer");
    r.NumCpu = details.num_cpus;
    r.NumSockets = details.num_sockets;
    put(r.CompType, "QRN_Agent", "CompType");
    put(r.CompUsage, "QrnAgentHost", "CompUsage");
    put(r.FipsState, fips_state(), "FipsState");
    char name[GM_PARAM_GET_SIZE] = "";
    // The logical agent name goes first and the machine's host name only stands in for it. The
    // name is normalised before a file name is built from it.
    if (GM_PARAM_get("CONFIG", "LOGICAL_AGENT_NAME", name) != 1 || name[0] == '\0') {
        OS_COMM_gethostname(name, 256);
    }
    char normal[OS_FILE_PATH_SIZE] = "";
    os_file_normalize_filename(name, normal, sizeof normal);
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(normal, 0, fullname, filename, OS_FILE_TYPE_RH_AGENT) != 1) return 2;
    return GM_COLLECT_saveHostData(fullname, &r) == 1 ? 1 : 2;
}

// Turns one answer line into a record and saves it. Platform and NodeID are not asked of the
// module and stay empty; FipsState is the agent's own state, not the module's.
int ag_collect_save_CM_data(const char* line) {
    static const char* const kFn = "ag_collect_save_CM_data";
    HostDetails_Record r{};
    char value[1024];
    struct Field {
        const char* name;
        char* text;
        std::size_t size;
    };
    const Field fields[] = {{"CompType", r.CompType, sizeof r.CompType},
                            {"CompUsage", r.CompUsage, sizeof r.CompUsage},
                            {"ApplType", r.ApplType, sizeof r.ApplType},
                            {"Account", r.Account, sizeof r.Account},
                            {"PhysicalHostName", r.PhysicalHostName, sizeof r.PhysicalHostName},
                            {"OsType", r.OsType, sizeof r.OsType},
                            {"OsVer", r.OsVer, sizeof r.OsVer},
                            {"CpuArch", r.CpuArch, sizeof r.CpuArch},
                            {"AdditionalAttributes", r.AdditionalAttributes, sizeof r.AdditionalAttributes}};
    for (const Field& f : fields) {
        // Cleared before each lookup, so that a tag missing from the line cannot leave the
        // previous field's value in place.
        value[0] = '\0';
        AG_uda_get_XML_value(line, f.name, value, sizeof value);
        if (std::strlen(value) >= f.size) OS_DIAG_TRACE(2, "%s: value of %s cut to %zu characters", kFn, f.name, f.size - 1);
        std::snprintf(f.text, f.size, "%.*s", static_cast<int>(f.size - 1), value);
    }
    value[0] = '\0';
    AG_uda_get_XML_value(line, "NumCpu", value, sizeof value);
    r.NumCpu = std::atoi(value);
    value[0] = '\0';
    AG_uda_get_XML_value(line, "NumSockets", value, sizeof value);
    r.NumSockets = std::atoi(value);
    put(r.FipsState, fips_state(), "FipsState");
    // These three make up the file name and tell one host's file from another's, so a line lacking
    // one of them is not saved.
    if (r.ApplType[0] == '\0' || r.Account[0] == '\0' || r.PhysicalHostName[0] == '\0') {
        OS_DIAG_TRACE(3, "%s Failed to build file name based on appltype: '%s', account: '%s', host: '%s'", kFn,
                      r.ApplType, r.Account, r.PhysicalHostName);
        return 2;
    }
    // Every component of the name comes from the module's answer: normalised so that it stays a
    // file of the directory.
    char a[OS_FILE_PATH_SIZE], b[OS_FILE_PATH_SIZE], c[OS_FILE_PATH_SIZE];
    os_file_normalize_filename(r.ApplType, a, sizeof a);
    os_file_normalize_filename(r.Account, b, sizeof b);
    os_file_normalize_filename(r.PhysicalHostName, c, sizeof c);
    // "APPA", "ACC1" and "srv1", if normalising leaves them alone, give
    // DATA\rhdetails\APPA_ACC1_srv1.txt. A later line with the same three values replaces that
    // file.
    const std::string path = std::string("DATA\\rhdetails\\") + a + "_" + b + "_" + c + ".txt";
    return GM_COLLECT_saveHostData(path.c_str(), &r) == 1 ? 1 : 2;
}

int ag_collect_cm_work(const char* cm) {
    const char* request =
        "<QRNAG><HEADER><ACTION>QRNAG_GET_APP_SERVER_CPU_SPECS</ACTION></HEADER><BODY></BODY></QRNAG>";
    // The callback drops the result of saving, so a line that could not be saved does not show in
    // the value returned here.
    return AG_CM_read_list_data(cm, request, "AG_COLLECT_get_one_cm_specs",
                                [](const char* line) { ag_collect_save_CM_data(line); });
}

// The wrapper ignores the target name: "OS" serves only as the key of the claim, as the agent
// host's work finds its own name.
void* AG_COLLECT_gather_machine_details(void* data) {
    return run_collect_thread(data, [](const char*) { return ag_collect_agent_host_work(); });
}

void* AG_COLLECT_get_one_cm_specs(void* data) { return run_collect_thread(data, ag_collect_cm_work); }
