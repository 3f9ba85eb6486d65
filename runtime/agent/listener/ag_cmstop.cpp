// Stopping the control modules when the listener ends: every module of CMLIST is attached once
// more and its optional ULVAPI_Shutdown called, at most once per library, on one thread per
// module unless STOP_CM_PARALLEL is N. The walk waits for its stop threads before it returns:
// its callers (the listener's end, the stop program) end the process next, which would cut a
// module off in the middle of its shutdown, or before it began.
//
// One lock per library path is held from the test of the shut-down set through the shutdown
// call to the insertion, so that two modules of one library never both call ULVAPI_Shutdown
// while different libraries still stop in parallel.
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/listener/ag_main.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"

namespace {

std::mutex g_lock;                                      // guards the three below
// Never destroyed: a stop thread may still be ending while the process exits.
int g_running = 0;                                      // stop threads started and not yet ended
std::condition_variable& g_ended = *new std::condition_variable();
std::set<std::string>& g_shut_down = *new std::set<std::string>();   // library paths whose shutdown succeeded
std::map<std::string, std::shared_ptr<std::mutex>>& g_library_locks = *new std::map<std::string, std::shared_ptr<std::mutex>>();

std::shared_ptr<std::mutex> library_lock(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_lock);
    auto& slot = g_library_locks[path];
    if (!slot) slot = std::make_shared<std::mutex>();
    return slot;
}

bool already_shut_down(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_lock);
    return g_shut_down.count(path) != 0;
}

void mark_shut_down(const std::string& path) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_shut_down.insert(path);
}

void stop_thread_ended() {
    std::lock_guard<std::mutex> guard(g_lock);
    --g_running;
    g_ended.notify_all();
}

void wait_for_stop_threads() {
    std::unique_lock<std::mutex> guard(g_lock);
    g_ended.wait(guard, [] { return g_running == 0; });
}

bool override_file_exists() {
    char name[OS_FILE_PATH_SIZE] = "DISABLE_CM_SHUTDOWN";
    char fullname[OS_FILE_PATH_SIZE] = "";
    char filename[OS_FILE_PATH_SIZE] = "";
    if (OS_FILE_build_filetype(name, 0, fullname, filename, OS_FILE_TYPE_FLAG_CFG) != 1) return false;
    if (OS_FILE_check_existence(fullname, 0) != 1) return false;
    OS_DIAG_trace("Parm override file %s was found. CM shutdown is disabled", fullname);
    return true;
}

// The stop thread's block: the module name at its start.
struct StopBlock {
    char name[OS_PROC_FORK_DATA_SIZE];
};
OS_PROC_FORK_CHECK_ARG(StopBlock);

}  // namespace

void ag_main_trimCmName(char* out, std::size_t size, const char* name) {
    if (out == nullptr || size == 0) return;
    out[0] = '\0';
    if (name == nullptr) return;
    while (*name == ' ') ++name;
    std::size_t n = std::strlen(name);
    while (n > 0 && name[n - 1] == ' ') --n;
    if (n >= size) n = size - 1;
    std::memcpy(out, name, n);
    out[n] = '\0';
}

int AG_MAIN_stop_all_CM() {
    static const char* const fn = "AG_MAIN_stop_all_CM";
    GM_PARAM_load("CONFIG", GM_PARAM_LOAD_FORCE);
    if (override_file_exists()) return 1;
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "DISABLE_CM_SHUTDOWN", value, sizeof value) == 1 && value[0] == 'Y') {
        OS_DIAG_trace("%s CM shutdown is disabled", fn);
        return 1;
    }
    char list[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", "CMLIST", list, sizeof list) != 1 || list[0] == '\0') {
        OS_DIAG_trace("%s Failed to read CMLIST", fn);
        return 2;
    }
    char parallel[GM_PARAM_GET_SIZE] = "Y";
    GM_PARAM_get_sized("CONFIG", "STOP_CM_PARALLEL", parallel, sizeof parallel);
    const bool in_parallel = parallel[0] == 'Y';
    ag_main_stop_CM_by_name(nullptr);
    const char* p = list;
    for (;;) {
        const char* bar = std::strchr(p, '|');
        const std::size_t len = bar != nullptr ? static_cast<std::size_t>(bar - p) : std::strlen(p);
        std::string raw(p, len);
        char name[GM_PARAM_GET_SIZE] = "";
        ag_main_trimCmName(name, sizeof name, raw.c_str());
        const char* rest = bar != nullptr ? bar + 1 : " ";
        if (name[0] != '\0') {
            GM_LOG_write_msg("0046", name, rest);
            if (in_parallel) {
                OS_DIAG_TRACE(1, "%s: calling parallel stop cm, do not wait for cm response before calling to the "
                                 "next cm on the list",
                              fn);
                StopBlock block{};
                std::snprintf(block.name, sizeof block.name, "%s", name);
                {
                    std::lock_guard<std::mutex> guard(g_lock);
                    ++g_running;
                }
                if (OS_PROC_fork(&block, AG_MAIN_stop_CM_by_name_thread, "AG_MAIN_stop_CM_by_name_thread") != 1) {
                    OS_DIAG_trace("%s: cannot start the stop thread of CM '%s'", fn, name);
                    stop_thread_ended();
                }
            } else {
                OS_DIAG_TRACE(1, "%s: calling stop cm, wait for cm response before calling to the next cm on the list",
                              fn);
                ag_main_stop_CM_by_name(name);
            }
        }
        if (bar == nullptr) break;
        p = bar + 1;
    }
    if (in_parallel) wait_for_stop_threads();
    return 1;
}

int ag_main_stop_CM_by_name(const char* name) {
    static const char* const fn = "ag_main_stop_CM_by_name";
    if (name == nullptr) {
        std::lock_guard<std::mutex> guard(g_lock);
        g_shut_down.clear();
        return 1;
    }
    AttrList params{};
    if (AG_DSECT_param2attr(name, &params) != 1) {
        OS_DIAG_trace("%s Failed to Load Back End Name '%s'", fn, name);
        return 2;
    }
    char* lib = nullptr;
    char* dir = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(&params, "CM_LIB_NAME", &lib) != 0 || lib == nullptr) {
        OS_DIAG_trace("%s Attribute %s is mandatory", fn, "CM_LIB_NAME");
        AG_DSECT_release_attr(&params);
        return 2;
    }
    if (ULVAPI_UTILS_AttrListValueGetExact(&params, "CM_DIR", &dir) != 0 || dir == nullptr) {
        OS_DIAG_trace("%s Attribute %s is mandatory", fn, "CM_DIR");
        AG_DSECT_release_attr(&params);
        return 2;
    }
    const std::string path = std::string(dir) + "\\" + lib;
    const std::shared_ptr<std::mutex> lock = library_lock(path);
    std::lock_guard<std::mutex> one_library(*lock);
    if (already_shut_down(path)) {
        OS_DIAG_trace(">>> %s exit for CM: %s - shutdown already called for %s", fn, name, path.c_str());
        AG_DSECT_release_attr(&params);
        return 1;
    }
    BeHandle* handle = nullptr;
    ULVError err{};
    int rc = AG_ATTACH_attach(lib, dir, &handle, &err, &params);
    if (rc == 1 && handle != nullptr) {
        OS_DIAG_trace("%s succeeded in attaching to CM '%s'. calling shutdown method", fn, name);
        if (handle->Methods != nullptr && handle->Methods->Shutdown != nullptr) {
            if (handle->Methods->Shutdown() == 0) {
                GM_LOG_write_msg("0045", name);
                OS_DIAG_trace("%s Shutdown method succeeded for CM: '%s'", fn, name);
                mark_shut_down(path);
            } else {
                OS_DIAG_trace("%s Shutdown method failed for CM: '%s'", fn, name);
                rc = 2;
            }
        } else {
            OS_DIAG_trace("%s Shutdown method is not implemented for CM: '%s'", fn, name);
        }
        ULVError detach_err{};
        AG_ATTACH_detach(handle, &detach_err);
    } else {
        OS_DIAG_trace("%s cannot attach CM '%s': %s", fn, name, err.text);
    }
    AG_DSECT_release_attr(&params);
    return rc;
}

void* AG_MAIN_stop_CM_by_name_thread(void* data) {
    if (data != nullptr) {
        char name[GM_PARAM_GET_SIZE] = "";
        std::snprintf(name, sizeof name, "%.*s", static_cast<int>(sizeof name - 1), static_cast<const char*>(data));
        std::free(data);
        ag_main_stop_CM_by_name(name);
    }
    stop_thread_ended();
    OS_PROC_exit(0);
    return nullptr;
}
