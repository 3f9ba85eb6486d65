// SAP environment of one request, the module's version banner, and where the agent host enters
// the module.
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "transport/be_common_conv.h"
#include "transport/be_container_access.h"
#include "transport/be_container_reqs.h"
#include "entry/be_entry.h"
#include "entry/be_env.h"
#include "objects/kestrio.h"
#include "common/be_trace.h"
#include "common/kestrio_exports.h"
#include "runtime/core/gm_banner.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_crash.h"
#include "runtime/platform/plat_library.h"
#include "runtime/platform/plat_procinfo.h"
#include "runtime/platform/plat_service.h"
#include "runtime/platform/plat_state.h"
#include "runtime/platform/plat_thread.h"

namespace {

// Copies at most size - 1 characters and terminates.
void copy_bounded(char* out, std::size_t size, const char* text) {
    std::size_t n = std::strlen(text);
    if (n >= size) n = size - 1;
    std::memcpy(out, text, n);
    out[n] = '\0';
}
}  // namespace

extern "C" KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size) {
    BE_ENV_enter();
    if (buffer == nullptr || size <= 0) return buffer;
    const char* banner = GM_VERSION_banner();
    std::size_t n = std::strlen(banner);
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(buffer, banner, n);
    buffer[n] = '\0';
    return buffer;
}

// ---- Module entry: load notices, trace names and the host's connection calls.

namespace {

constexpr const char kAgentLogName[] = "KESTRIO";
constexpr const char kTrackLogName[] = "AT";

// Guards the one-time switch of the process trace name.
std::mutex g_log_switch;
// 1 while the process still writes under "sap_init".
std::atomic<int> g_first_request{1};
// The kernel id of the thread that loaded the module (0: not loaded through the constructor).
std::atomic<int> g_loading_thread{0};

// Writes the thread-detach line when a thread that entered the module ends.
struct ThreadDetachNote {
    ~ThreadDetachNote() { BE_ENV_thread_detach(); }
};
thread_local bool t_entered = false;

bool is_tracking_type(const char* type) {
    return std::strcmp(type, "TRACK") == 0 || std::strcmp(type, "EVENT") == 0 || std::strcmp(type, "TRACK_INIT") == 0;
}

// Reads CONFIG's DBGLVL and, when found, makes it the thread's debug level.
void debug_level_from_config() {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "DBGLVL", value, sizeof value) == 1) OS_DIAG_set_debug_level(std::atoi(value));
}

// The thread's diagnostics again, under another trace name.
void reopen_thread_trace(const char* trace_name) {
    OS_DIAG_close();
    OS_DIAG_open(nullptr, trace_name);
}

// The file of the start-up trace "sap_init" also carries the host program's name: every program
// that loads the module writes one, and the files would otherwise differ only by process id.
// Empty (the default file) when the program's name cannot be read.
void startup_trace_file(char* path, std::size_t size) {
    std::string program = plat::exe_path();
    const std::size_t slash = program.rfind('/');
    if (slash != std::string::npos) program.erase(0, slash + 1);
    if (!program.empty()) OS_DIAG_default_path(("sap_init_" + program).c_str(), path, size);
}

// Traces an attribute list at the level; private values stand as "Private Data".
void trace_attrs(int level, const char* what, const AttrList* list) {
    if (os_diag_levels.debug < level) return;
    BE_TRACE(level, "%s", what);
    ULVAPI_utils_print_attr(list);
}

}  // namespace

extern "C" {

const char* BE_ENV_banner() { return GM_VERSION_banner(); }

void BE_ENV_process_attach() {
    // Everything of the load below, down to the trace, keeps its state under the platform state
    // root. A root that is not the account's own (a link, another account's) would end the host
    // there; the module refuses its calls instead and touches nothing.
    if (std::string fault = plat::state_root_fault(); !fault.empty()) {
        ULVAPI_UTILS_refuse_calls(fault.c_str());
        return;
    }
    g_loading_thread.store(plat::thread_id(), std::memory_order_release);
    InitializeCmCriticalSection();
    char path[OS_DIAG_PATH_SIZE] = "";
    startup_trace_file(path, sizeof path);
    OS_PROC_init_lib("sap_init", path);
    BE_TRACE(3, "in DLL_PROCESS_ATTACH");
    BE_COMMON_init_required_locales();
    BE_TRACE(3, "end of DLL_PROCESS_ATTACH");
}

void BE_ENV_thread_attach() { reopen_thread_trace(kAgentLogName); }

void BE_ENV_thread_detach() { BE_TRACE(3, "in DLL_THREAD_DETACH"); }

void BE_ENV_process_detach() {
    if (BE_ENV_refused(nullptr)) return;   // the load did nothing to undo
    BE_TRACE(3, "in DLL_PROCESS_DETACH");
    BE_COMMON_release_required_locales();
    CloseCmCriticalSectionHandle();
    GM_PARAM_clear();
    BE_TRACE(3, "in DLL_PROCESS_DETACH after GM_PARAM_clear");
    OS_IPC_sem_delete(0);
    BE_TRACE(3, "in DLL_PROCESS_DETACH after OS_IPC_sem_delete");
}

void BE_ENV_enter() {
    if (t_entered || BE_ENV_refused(nullptr)) return;
    t_entered = true;
    int loader = g_loading_thread.load(std::memory_order_acquire);
    if (loader == 0 || loader == plat::thread_id()) return;
    BE_ENV_thread_attach();
    // Made after the attach, so that it goes before the thread's diagnostics when the thread ends.
    static thread_local ThreadDetachNote note;
    (void)note;
}

int BE_ENV_get_agent_version(const char** name) {
    if (name != nullptr) *name = kAgentLogName;
    return 0;
}

int BE_ENV_get_proc_name(char* name) {
    if (name == nullptr) return 2;
    name[0] = '\0';
    if (void* global = plat::lib_open_loaded("GLOBAL.dll")) {
        using NameFn = const char* (*)();
        auto fn = reinterpret_cast<NameFn>(plat::lib_symbol(global, "OS_PROC_name"));
        const char* text = fn != nullptr ? fn() : nullptr;
        if (text != nullptr) copy_bounded(name, BE_ENV_PROC_NAME_SIZE, text);
        plat::lib_close(global);
        if (text != nullptr) return 1;
    }
    std::string image;
    if (!plat::process_image_path(plat::process_id(), &image)) return 2;
    std::string base = image.substr(image.find_last_of('/') + 1);
    if (std::size_t dot = base.find_last_of('.'); dot != std::string::npos) base.resize(dot);
    copy_bounded(name, BE_ENV_PROC_NAME_SIZE, base.c_str());
    return 1;
}

int BE_ENV_get_logname(AttrList* request, const char** logname) {
    if (logname == nullptr) return 0;
    char* type = nullptr;
    if (request == nullptr || ULVAPI_UTILS_AttrListValueGet(request, "REQTYPE", &type) != 0 || type == nullptr) {
        char proc[BE_ENV_PROC_NAME_SIZE] = "";
        *logname = kAgentLogName;
        if (BE_ENV_get_proc_name(proc) == 1) {
            if (std::strcmp(proc, "qrnextract") == 0) *logname = "qrnextract";
            if (std::strcmp(proc, "qrnr3req") == 0) *logname = "qrnr3req";
        }
        return 0;
    }
    char* keep_days = nullptr;
    if (is_tracking_type(type) && ULVAPI_UTILS_AttrListValueGet(request, "SYSKEEPDAYS", &keep_days) != 0) {
        *logname = kTrackLogName;
    } else if (std::strcmp(type, "XT_PROC") == 0) {
        *logname = "qrnxt";
    } else {
        *logname = kAgentLogName;
    }
    return 0;
}

int BE_ENV_init_logfile(const char* logname) {
    std::lock_guard<std::mutex> lock(g_log_switch);
    if (g_first_request.load(std::memory_order_acquire) == 0) return 0;
    const char* name = logname != nullptr && logname[0] != '\0' ? logname : kAgentLogName;
    BE_TRACE(3, "the process leaves its start-up trace files; its trace files are named '%s' from now on", name);
    OS_IPC_sem_delete(0);
    OS_PROC_init_lib(name);
    BE_TRACE(4, "%s", GM_VERSION_banner());
    g_first_request.store(0, std::memory_order_release);
    return 0;
}

int BE_ENV_first_request_pending() { return g_first_request.load(std::memory_order_acquire); }

void BE_ENV_reset_first_request_for_tests() {
    std::lock_guard<std::mutex> lock(g_log_switch);
    g_first_request.store(1, std::memory_order_release);
}

ULVRC ULVAPI_Init(BeHandle*, int, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "ULVAPI_Init");
    BE_TRACE(4, "%s", GM_VERSION_banner());
    return ULV_SUCCESS;
}

ULVRC ULVAPI_Term(BeHandle*, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    BE_TRACE(3, "ULVAPI_Term");
    return ULV_SUCCESS;
}

ULVRC ULVAPI_ReleaseAttr(AttrList* list) {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_ENV_enter();
    return ULVAPI_utils_release_attr(list);
}

}  // extern "C"

extern "C" ULVRC ULVAPI_Shutdown() {
    if (BE_ENV_refused(nullptr)) return 1;
    BE_ENV_enter();
    // The errors of the shutdown only reach the trace.
    ULVError own{};
    char cm_dir[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("SAP", "CM_DIR", cm_dir, sizeof cm_dir) != 1) {
        BE_COMMON_UpdateError(&own, 1, "cannot get %s", "CM_DIR");
        return 1;
    }
    char service[OS_SERVICE_NAME_SIZE] = "";
    OS_SERVICE_build_service_name(service, "qrnxt");
    // Only the stop is asked of the manager; a service that cannot be stopped does not decide
    // the result.
    plat::ServiceControl& manager = plat::service_control();
    if (std::uint32_t rc = manager.open_manager(""); rc != 0) {
        BE_COMMON_UpdateError(&own, 1, "Error opening Service Control Manager: %d.", static_cast<int>(rc));
    } else if (rc = manager.open_service(service); rc != 0) {
        BE_COMMON_UpdateError(&own, 1, "Error while opening the service: %d.", static_cast<int>(rc));
    } else if (rc = manager.control_service(service, plat::kServiceControlStop, nullptr); rc != 0) {
        BE_COMMON_UpdateError(&own, 1, "Error while stopping the %s service: %d.", service, static_cast<int>(rc));
    } else {
        BE_TRACE(3, "Service '%s' successfully stopped", service);
    }
    int rc = RunContainer(&own, "stop");
    if (rc != 0) BE_TRACE_CRIT("failed to shutdown Kestrio");
    return rc;
}

extern "C" ULVRC ULVAPI_Connect(BeHandle*, BeConnection* connection, AttrList* request, ULVError* err) {
    static const char* const kFunction = "ULVAPI_Connect";
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    const char* logname = kAgentLogName;
    BE_ENV_get_logname(request, &logname);
    BE_ENV_init_logfile(logname);

    char type[BE_ENV_REQTYPE_SIZE] = "";
    char* value = nullptr;
    bool has_type = request != nullptr && ULVAPI_UTILS_AttrListValueGet(request, "REQTYPE", &value) == 0 &&
                    value != nullptr;
    if (has_type) copy_bounded(type, sizeof type, value);
    if (std::strcmp(type, "EVENT") == 0) {
        BE_TRACE(4, " %s got request type EVENT, Request track was set to TRUE", kFunction);
        return ULV_SUCCESS;
    }

    if (has_type && !is_tracking_type(type)) {
        debug_level_from_config();
        reopen_thread_trace(kAgentLogName);
    } else {
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
        debug_level_from_config();
        reopen_thread_trace(kTrackLogName);
    }
    if (connection != nullptr) trace_attrs(5, "connection attributes:", &connection->Attributes);
    trace_attrs(4, "request attributes:", request);

    char* keep_days = nullptr;
    bool tracker = std::strcmp(type, "TRACK") == 0 &&
                   ULVAPI_UTILS_AttrListValueGet(request, "SYSKEEPDAYS", &keep_days) != 0;
    if (tracker) {
        BE_TRACE(4, " %s Request track was set to TRUE", kFunction);
    } else if (std::strcmp(type, "TRACK") == 0) {
        BE_TRACE(4, " %s AGENT NEW DAY : Request track is FALSE", kFunction);
    }

    int need = 1;
    int rc = BE_COMMON_check_need_connection(request, &need, err);
    if (rc != 0 && rc != 3) return rc;
    if (need == 0) return ULV_SUCCESS;
    if (tracker) {
        BE_TRACE(4, " %s Tracker - connection will be open per account", kFunction);
        return ULV_SUCCESS;
    }

    char account[65] = "";   // the size BE_ENV_find_account fills
    rc = BE_ENV_find_account(request, account, err);
    if (rc != 0) {
        char reason[ULVERROR_TEXT_SIZE] = "";
        if (err != nullptr) copy_bounded(reason, sizeof reason, err->text);
        BE_COMMON_UpdateError(err, rc, "Failed to get connection profile: %s", reason);
        return rc;
    }

    Kestrio* object = nullptr;
    rc = BE_ENV_open(account, connection, request, &object, err, true);
    if (rc != 0) {
        if (object != nullptr) {
            ULVError ignored{};
            BE_ENV_close(&object, &ignored);
        }
        return rc == 2 ? 1 : rc;
    }
    if (connection == nullptr) {
        // Nowhere to keep the object: it is not left behind.
        BE_ENV_close(&object, err);
        BE_COMMON_UpdateError(err, 1, "%s: no connection record to keep the connection in", kFunction);
        return 1;
    }
    connection->UserData = object;
    if (std::strcmp(type, "NEWDAY") == 0) {
        BE_ENV_newday_temp_and_obsolete(object, request, err);
        BE_ENV_newday_clean_ccp_cache(object, request, err);
    }
    return ULV_SUCCESS;
}

extern "C" ULVRC ULVAPI_Disconnect(BeConnection* connection, ULVError* err) {
    if (BE_ENV_refused(err)) return 1;
    BE_ENV_enter();
    if (connection != nullptr) {
        char* cache = nullptr;
        if (ULVAPI_UTILS_AttrListValueGetExact(&connection->Attributes, "CcpCacheFileName", &cache) == 0 &&
            cache != nullptr)
            BE_ENV_delete_ccp_cache(cache);
        if (connection->UserData != nullptr) {
            Kestrio* object = static_cast<Kestrio*>(connection->UserData);
            BE_ENV_close(&object, err);
            connection->UserData = nullptr;
        }
    }
    GM_PARAM_clear();
    return ULV_SUCCESS;
}
