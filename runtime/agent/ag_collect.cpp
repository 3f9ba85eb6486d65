// Host and control-module data collection: the rhdetails files of the agent's host and of the
// application servers the control modules describe.
#include "runtime/agent/ag_collect.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/agent/ag_attach.h"
#include "runtime/agent/ag_cm_data.h"
#include "runtime/agent/ag_ping.h"
#include "runtime/agent/ag_uda_text.h"
#include "runtime/comm/os_comm_names.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_str.h"
#include "runtime/core/gm_time.h"
#include "runtime/core/gm_xml.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc_machine.h"

namespace {

// A null member selects the runtime's own function, so production runs leave this zeroed and only
// the test setter fills it.
AG_COLLECT_SPEC_HOOKS g_hooks{};
// Time of the last cycle in seconds. It has no lock, so AG_COLLECT_get_specs expects one caller at
// a time.
std::int64_t g_last_cycle = 0;
// Tells "no cycle yet" apart from a real time in g_last_cycle, so the first call runs whatever the
// clock says.
bool g_cycled = false;
// Targets whose thread still runs: a later cycle skips them, so two threads never write one file.
std::mutex g_running_lock;
// Holds "OS" and control-module names, touched only under g_running_lock. A name enters through
// claim before its thread starts and leaves through release.
std::set<std::string> g_running;

// Copies value into a fixed field, cutting it when needed and tracing the cut. N is deduced from
// the array, so the bound always matches the field: a field of 32 bytes keeps 31 characters and
// the terminator.
template <std::size_t N>
void put(char (&field)[N], const char* value, const char* what) {
    const std::size_t len = std::strlen(value);
    if (len >= N) OS_DIAG_TRACE(2, "%s: value of %s cut to %zu characters", "GM_COLLECT", what, N - 1);
    std::snprintf(field, N, "%.*s", static_cast<int>(N - 1), value);
}

// Writes one "NAME value" line, the form GM_COLLECT_readHostData splits again. A null or empty
// value writes no line at all, so the reader leaves that field empty.
void write_text(fd_reg* file, const char* name, const char* value) {
    if (value == nullptr || value[0] == '\0') return;
    char line[512];
    std::snprintf(line, sizeof line, "%s %s\n", name, value);
    OS_FILE_fwrite(line, std::strlen(line), file);
}

// Zero and negative counts mean "unknown" here and write no line. The reader then leaves the count
// at 0, which AG_COLLECT_format_response turns into an empty element.
void write_int(fd_reg* file, const char* name, int value) {
    if (value <= 0) return;
    char line[512];
    std::snprintf(line, sizeof line, "%s %d\n", name, value);
    OS_FILE_fwrite(line, std::strlen(line), file);
}

// Looks the host up and writes ResolvedHostName. CompUsage decides the lookup: "QrnAgentHost"
// passes an empty name with "REGULAR", anything else passes PhysicalHostName with "REMOTE". When
// the lookup fails the line is left out and the rest of the file is still written.
void write_resolved(fd_reg* file, const HostDetails_Record* r) {
    char host[256] = "";
    char host_part[256] = "";
    char domain[256] = "";
    const bool agent_host = std::strcmp(r->CompUsage, "QrnAgentHost") == 0;
    if (!agent_host) std::snprintf(host, sizeof host, "%s", r->PhysicalHostName);
    auto resolve = g_hooks.resolve != nullptr ? g_hooks.resolve : OS_COMM_gethostbyname_cmdb;
    if (resolve(host, sizeof host, agent_host ? "REGULAR" : "REMOTE", host_part, sizeof host_part, domain,
                sizeof domain) != 1) {
        return;
    }
    std::string value = host_part;
    // Host "srv1" with domain "corp.net" gives "srv1.corp.net", while a host part that already
    // holds the domain stays as it is. An empty domain counts as contained, since strstr finds ""
    // in every string, so no trailing dot appears.
    if (std::strstr(host_part, domain) == nullptr) value += std::string(".") + domain;
    write_text(file, "ResolvedHostName", value.c_str());
}

// One element appended through the fixed-buffer writer, so the escaping is the writer's own.
void element(std::string* xml, const char* name, const char* value) {
    // Room for the worst case: the longest predefined XML entities, such as &quot;, take 6
    // characters for one, the name appears in both tags, and 16 covers the five markup characters
    // and the terminator.
    const std::size_t capacity = std::strlen(value) * 6 + std::strlen(name) * 2 + 16;
    std::string buffer(capacity, '\0');
    GM_XML_WriteElement(buffer.data(), capacity, name, value, nullptr);
    *xml += buffer.c_str();
}

// The name goes in unescaped, so only fixed, valid element names may be passed here and to
// close_element.
void open_element(std::string* xml, const char* name) { *xml += std::string("<") + name + ">"; }
void close_element(std::string* xml, const char* name) { *xml += std::string("</") + name + ">"; }

// Any answer other than 1, an error code included, is reported as "Off".
const char* fips_state() { return AG_PING_is_FIPS_on(0) == 1 ? "On" : "Off"; }

// True when the caller now owns the target. The test and the insertion are a single insert under
// the lock, so two callers can't both win the same name.
bool claim(const std::string& target) {
    std::lock_guard<std::mutex> lock(g_running_lock);
    return g_running.insert(target).second;
}

// Must get exactly the string that claim stored, or the target stays marked as running and later
// cycles skip it. Erasing a name that isn't there does nothing.
void release(const std::string& target) {
    std::lock_guard<std::mutex> lock(g_running_lock);
    g_running.erase(target);
}

// Claims the target and starts its thread. The claim comes before the fork: a quick thread could
// otherwise release the name before it was entered, and the late entry would then block the target
// for good.
void start_target(const char* target, OS_PROC_thread_fn fn, const char* label) {
    if (!claim(target)) {
        OS_DIAG_TRACE(2, "%s: the collection of '%s' from an earlier cycle still runs, skipped", "AG_COLLECT_get_specs",
                      target);
        return;
    }
    // The fork call takes no length, so the block has the full OS_PROC_FORK_DATA_SIZE bytes,
    // zero-filled behind the name.
    char block[OS_PROC_FORK_DATA_SIZE] = {};
    std::snprintf(block, sizeof block, "%s", target);
    auto fork = g_hooks.fork != nullptr ? g_hooks.fork : OS_PROC_fork;
    // On success the new thread releases the target at its end. When no thread started nobody else
    // would, so it is released here and the next cycle tries again.
    if (fork(block, fn, label) != 1) release(target);
}

// Common body of both collector threads: takes over the target name, sets up the thread's name,
// process environment and debug level, runs work once and gives the target back. The thread owns
// data, a heap block, and must free it.
void* run_collect_thread(void* data, int (*work)(const char*)) {
    char target[64] = "";
    std::snprintf(target, sizeof target, "%.63s", data != nullptr ? static_cast<const char*>(data) : "");
    // The name has been copied to the local buffer, so the block can go now and no later path has
    // to remember it.
    std::free(data);
    char name[96];
    std::snprintf(name, sizeof name, "%s_%s", "AG_COLLECT", target);
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name(name);
    OS_PROC_init("AC", 0, nullptr);
    char level[GM_PARAM_GET_SIZE] = "";
    // AGDBGLVL wins. DBGLVL is read only when the first read fails, and with neither present the
    // level stays as it was.
    if (GM_PARAM_get("CONFIG", "AGDBGLVL", level) == 1 || GM_PARAM_get("CONFIG", "DBGLVL", level) == 1) {
        OS_DIAG_set_debug_level(std::atoi(level));
    }
    // The result is dropped: a failed collection is simply tried again in a later cycle.
    work(target);
    // Comes before OS_PROC_exit so that giving the target back doesn't depend on that call
    // returning.
    release(target);
    OS_PROC_exit(0);
    return nullptr;
}

}  // namespace

// Copies the hooks, so the caller's structure needn't outlive the call. It also forgets the last
// cycle and all running targets, which makes the next AG_COLLECT_get_specs run in full.
void AG_COLLECT_set_spec_hooks_for_test(const AG_COLLECT_SPEC_HOOKS* hooks) {
    g_hooks = hooks != nullptr ? *hooks : AG_COLLECT_SPEC_HOOKS{};
    g_last_cycle = 0;
    g_cycled = false;
    std::lock_guard<std::mutex> lock(g_running_lock);
    g_running.clear();
}

// Minutes between two collection cycles, 240 unless CONFIG gives a number from 0 to 10080 (one
// week). A value outside the range is ignored, not clamped: 10081 and -5 both give 240. With 0
// every call of AG_COLLECT_get_specs runs a cycle.
int GM_COLLECT_getCpuSpecInterval() {
    char value[GM_PARAM_GET_SIZE] = "";
    int interval = 240;
    if (GM_PARAM_get("CONFIG", "CPU_SPEC_INTERVAL", value) == 1) {
        const int v = std::atoi(value);
        if (v >= 0 && v <= 10080) interval = v;
    }
    OS_DIAG_TRACE(4, "%s used interval: '%d'", "GM_COLLECT_getCpuSpecInterval", interval);
    return interval;
}

// Replaces the details file with the record's non-empty fields, one per line, and returns 1, or 0
// when the file can't be opened. The callers turn that 0 into their own failure code 2. The old
// file is deleted first, so after a failed open none is left.
int GM_COLLECT_saveHostData(const char* path, const HostDetails_Record* r) {
    OS_FILE_delete(path);
    char stamp[16] = "";
    // Fourteen digits and the terminator fit the 16 bytes. The stamp becomes LastUpdate, the time
    // of the save and not a value of the record.
    GM_TIME_fmt_now(GM_TIME_FMT_YYYYMMDDHHMMSS, stamp);
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 6) != 1 || file == nullptr) {
        OS_DIAG_TRACE(1, "%s Failed to open Details file", "GM_COLLECT_saveHostData");
        return 0;
    }
    write_text(file, "PhysicalHostName", r->PhysicalHostName);
    // The resolved name comes from a fresh lookup. The record's own ResolvedHostName isn't used
    // when saving.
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

// Reads a file written by GM_COLLECT_saveHostData back into r. The record is cleared before the
// open, so after a failure (0) the caller holds an empty record, and fields without a line stay
// empty or 0.
int GM_COLLECT_readHostData(const char* path, HostDetails_Record* r) {
    *r = HostDetails_Record{};
    fd_reg* file = nullptr;
    if (OS_FILE_fopen(path, &file, 0) != 1 || file == nullptr) {
        OS_DIAG_TRACE(1, "%s   Cannot open rhdetails file", "GM_COLLECT_readHostData");
        return 0;
    }
    struct Field {
        const char* name;
        char* text;
        std::size_t size;
    };
    // Each size is kept next to its pointer because sizeof on the char* inside the loop would give
    // the size of a pointer. A new text field needs an entry here and a write_text line in the
    // save function.
    const Field fields[] = {{"PhysicalHostName", r->PhysicalHostName, sizeof r->PhysicalHostName},
                            {"ResolvedHostName", r->ResolvedHostName, sizeof r->ResolvedHostName},
                            {"NodeID", r->NodeID, sizeof r->NodeID},
                            {"OsType", r->OsType, sizeof r->OsType},
                            {"OsVer", r->OsVer, sizeof r->OsVer},
                            {"Platform", r->Platform, sizeof r->Platform},
                            {"CpuArch", r->CpuArch, sizeof r->CpuArch},
                            {"CompType", r->CompType, sizeof r->CompType},
                            {"CompUsage", r->CompUsage, sizeof r->CompUsage},
                            {"ApplType", r->ApplType, sizeof r->ApplType},
                            {"Account", r->Account, sizeof r->Account},
                            {"AdditionalAttributes", r->AdditionalAttributes, sizeof r->AdditionalAttributes},
                            {"FipsState", r->FipsState, sizeof r->FipsState}};
    char buffer[512];
    while (OS_FILE_fgets(buffer, sizeof buffer, file) == 1) {
        std::string line = buffer;
        // Cuts the line end in either form, LF or CR LF. When find has no hit it returns npos and
        // substr keeps the whole line.
        line = line.substr(0, line.find('\n'));
        line = line.substr(0, line.find('\r'));
        while (!line.empty() && line.back() == ' ') line.pop_back();
        // Only the first blank separates, so values may contain blanks: "OsVer 10.0 SP1" gives the
        // name OsVer and the value "10.0 SP1". Trailing blanks are gone by now, so a name without
        // a value has no blank left and is skipped.
        const auto blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::string name = line.substr(0, blank);
        const std::string value = line.substr(blank + 1);
        if (name == "NumCpu") r->NumCpu = std::atoi(value.c_str());
        if (name == "NumSockets") r->NumSockets = std::atoi(value.c_str());
        // Names that match no entry, such as LastUpdate, are ignored. When a name occurs twice the
        // later line wins.
        for (const Field& f : fields) {
            if (name == f.name) std::snprintf(f.text, f.size, "%.*s", static_cast<int>(f.size - 1), value.c_str());
        }
    }
    OS_FILE_fclose(file);
    return 1;
}

// Appends one Host element built from a details file to xml and keeps what xml already holds. The
// file is read before anything is appended, so on failure (2) xml is unchanged.
int AG_COLLECT_format_response(const char* qrn_name, const char* node_id, const char* path, std::string* xml) {
    HostDetails_Record r;
    if (GM_COLLECT_readHostData(path, &r) != 1) {
        OS_DIAG_TRACE(1, "%s: Failed to retrieve data from %s", "AG_COLLECT_format_response", path);
        return 2;
    }
    open_element(xml, "Host");
    open_element(xml, "RelatedComponentKey");
    element(xml, "CompType", r.CompType);
    element(xml, "CompUsage", r.CompUsage);
    element(xml, "QrnName", qrn_name != nullptr ? qrn_name : "");
    // The file's NodeID takes precedence, the caller's node_id fills in when the file has none,
    // and a null argument becomes an empty element.
    element(xml, "NodeID", r.NodeID[0] != '\0' ? r.NodeID : (node_id != nullptr ? node_id : ""));
    // ApplType and Account are left out when empty, while the other key elements are written even
    // without a value. The agent's own host has neither.
    if (r.ApplType[0] != '\0') element(xml, "ApplType", r.ApplType);
    if (r.Account[0] != '\0') element(xml, "Account", r.Account);
    close_element(xml, "RelatedComponentKey");
    open_element(xml, "Specification");
    std::vector<std::string> names;
    {
        // ResolvedHostName may hold several names separated by '|': "a | b" gives "a" and "b". The
        // loop also runs when start equals the size, so an empty name still yields one empty entry
        // and takes the single-name branch below.
        const std::string all = r.ResolvedHostName;
        std::size_t start = 0;
        while (start <= all.size()) {
            std::size_t end = all.find('|', start);
            if (end == std::string::npos) end = all.size();
            names.push_back(GM_STR_trimmed(all.substr(start, end - start)));
            start = end + 1;
        }
    }
    if (names.size() < 2) {
        element(xml, "PhysicalHostName", r.ResolvedHostName);
    } else {
        open_element(xml, "PhysicalHostNames");
        std::string first;
        // The plain PhysicalHostName element after the list repeats the first non-empty name: for
        // "|b" the list has an empty entry and "b", and the single element gets "b".
        for (const std::string& n : names) {
            element(xml, "PhysicalHostName", n.c_str());
            if (first.empty()) first = n;
        }
        close_element(xml, "PhysicalHostNames");
        element(xml, "PhysicalHostName", first.c_str());
    }
    element(xml, "OsType", r.OsType);
    element(xml, "OsVer", r.OsVer);
    element(xml, "CpuArch", r.CpuArch);
    // The temporary string lives until the end of the full statement, so its c_str() stays valid
    // during the call. An unknown count is sent as an empty element rather than as 0.
    element(xml, "NumCpu", r.NumCpu > 0 ? std::to_string(r.NumCpu).c_str() : "");
    element(xml, "NumSockets", r.NumSockets > 0 ? std::to_string(r.NumSockets).c_str() : "");
    element(xml, "AdditionalAttributes", "");
    element(xml, "FIPS_state", r.FipsState);
    close_element(xml, "Specification");
    close_element(xml, "Host");
    return 1;
}

// 1 when the control module's parameters switch on IS_CM_USAGE_MEASURE_ENABLED, else 0. A missing
// or empty parameter and a failed load both count as not supported. The attribute list is released
// on both ways out.
int ag_collect_is_supported(const char* cm) {
    static const char* const kFn = "ag_collect_is_supported";
    AttrList params{};
    if (AG_DSECT_param2attr(cm, &params) != 1) {
        OS_DIAG_trace("%s: Failed to load parameters for CM '%s'", kFn, cm);
        AG_DSECT_release_attr(&params);
        return 0;
    }
    char* value = nullptr;
    std::string enabled = "0";
    if (ULVAPI_UTILS_AttrListValueGetExact(&params, "IS_CM_USAGE_MEASURE_ENABLED", &value) == 0 && value != nullptr &&
        value[0] != '\0') {
        // Copied before the list is released, since value may point into it.
        enabled = value;
    } else {
        OS_DIAG_TRACE(3, "%s: Parameter '%s' not found in CM table", kFn, "IS_CM_USAGE_MEASURE_ENABLED");
    }
    AG_DSECT_release_attr(&params);
    // Only the first character decides: "1" is on, "0" or "Y" is off.
    const int supported = enabled[0] == '1' ? 1 : 0;
    OS_DIAG_TRACE(3, supported ? "%s: CM '%s' supports CPU specs collection"
                               : "%s: CM '%s' does not support CPU specs collection",
                  kFn, cm);
    return supported;
}

// Starts one collection cycle when the interval has passed: a thread for the agent's own host,
// then one for each supported control module of CMLIST. It doesn't wait for the threads, whose
// results appear only as files.
void AG_COLLECT_get_specs() {
    static const char* const kFn = "AG_COLLECT_get_specs";
    const int interval = GM_COLLECT_getCpuSpecInterval();
    const std::int64_t now = GM_TIME_time(nullptr);
    // Whole minutes, rounded down: after 239 minutes and 59 seconds the value is 239, and with an
    // interval of 240 the cycle is still skipped.
    const std::int64_t minutes = (now - g_last_cycle) / 60;
    if (g_cycled && minutes < interval) {
        OS_DIAG_TRACE(5, "<<< %s exit. %d minutes since last update. No need for Updating", kFn,
                      static_cast<int>(minutes));
        return;
    }
    // Marked before the work starts, so a cycle that finds no CMLIST or fails to start a thread
    // also waits the full interval before the next attempt.
    g_cycled = true;
    g_last_cycle = now;
    start_target("OS", AG_COLLECT_gather_machine_details, "AG_COLLECT_gather_machine_details");
    char cmlist[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get("CONFIG", "CMLIST", cmlist) != 1 || cmlist[0] == '\0') {
        OS_DIAG_TRACE(3, "%s Failed to read CMLIST", kFn);
        return;
    }
    char os_name[GM_PARAM_GET_SIZE] = "";
    // The operating system's control module may have another name in APPLMAP. It is needed to
    // leave that module out below, as its host is already covered by the "OS" target.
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
        // A blank entry ends the walk.
        if (name.empty()) break;
        // The two name checks come first, so the parameters of the operating system's module are
        // never loaded here.
        if (name == "OS" || name == os_name || ag_collect_is_supported(name.c_str()) != 1) {
            OS_DIAG_TRACE(4, "%s: ignoring OS CM value '%s' ", kFn, name.c_str());
            continue;
        }
        start_target(name.c_str(), AG_COLLECT_get_one_cm_specs, "AG_COLLECT_get_one_cm_specs");
    }
}

// Gathers the details of the machine the agent runs on and saves them under the agent's name. 1 on
// success, 2 when gathering, building the file name or saving fails.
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
    // This exact text makes write_resolved look up the local host instead of a remote one.
    put(r.CompUsage, "QrnAgentHost", "CompUsage");
    put(r.FipsState, fips_state(), "FipsState");
    char name[GM_PARAM_GET_SIZE] = "";
    // The file is named after the logical agent name, and after the host name when none is
    // configured. The name is normalised before it becomes part of a path.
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

// Turns one answer line of a control module, an XML fragment for one application server, into that
// server's details file. 1 when saved, else 2. Two lines with the same application type, account
// and host share a file, and the later one replaces the earlier.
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
        // Cleared for every field, so an element missing from the line can't inherit the previous
        // field's value.
        value[0] = '\0';
        AG_uda_get_XML_value(line, f.name, value, sizeof value);
        if (std::strlen(value) >= f.size) OS_DIAG_TRACE(2, "%s: value of %s cut to %zu characters", kFn, f.name, f.size - 1);
        std::snprintf(f.text, f.size, "%.*s", static_cast<int>(f.size - 1), value);
    }
    value[0] = '\0';
    AG_uda_get_XML_value(line, "NumCpu", value, sizeof value);
    // A missing element leaves value empty, atoi gives 0, and write_int then leaves the count out
    // of the file.
    r.NumCpu = std::atoi(value);
    value[0] = '\0';
    AG_uda_get_XML_value(line, "NumSockets", value, sizeof value);
    r.NumSockets = std::atoi(value);
    // Taken from the agent's own FIPS setting, not from the module's line.
    put(r.FipsState, fips_state(), "FipsState");
    // These three fields make up the file name, so a line lacking one of them is traced and writes
    // nothing. The other fields may be empty.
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
    // Type "APP1", account "acct" and host "srv1", if normalising leaves them as they are, give
    // DATA\rhdetails\APP1_acct_srv1.txt.
    const std::string path = std::string("DATA\\rhdetails\\") + a + "_" + b + "_" + c + ".txt";
    return GM_COLLECT_saveHostData(path.c_str(), &r) == 1 ? 1 : 2;
}

// Asks one control module for its application servers and saves each line it hands back. The
// callback drops the save result, so a rejected line doesn't show in the returned code, which is
// that of the list read.
int ag_collect_cm_work(const char* cm) {
    const char* request =
        "<QRNAG><HEADER><ACTION>QRNAG_GET_APP_SERVER_CPU_SPECS</ACTION></HEADER><BODY></BODY></QRNAG>";
    return AG_CM_read_list_data(cm, request, "AG_COLLECT_get_one_cm_specs",
                                [](const char* line) { ag_collect_save_CM_data(line); });
}

// The work function ignores the target name "OS", which serves only for the thread's name and the
// release. The lambda captures nothing, as it has to convert to a plain function pointer.
void* AG_COLLECT_gather_machine_details(void* data) {
    return run_collect_thread(data, [](const char*) { return ag_collect_agent_host_work(); });
}

void* AG_COLLECT_get_one_cm_specs(void* data) { return run_collect_thread(data, ag_collect_cm_work); }
