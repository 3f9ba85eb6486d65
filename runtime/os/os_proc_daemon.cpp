// Single-instance objects of the agent's daemons and their term pipes.
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_sec.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_kobj.h"
#include "runtime/platform/plat_pipe.h"
#include "runtime/platform/plat_proc.h"

// Lets one copy of a daemon claim a named object, lets other processes ask whether that object
// exists, and stops a daemon on request over a named pipe. Object and pipe names come from
// getObjectName, which joins the instance from the environment with the process family, so creator
// and asker meet only when both derive the same text. initExistanceObject creates the object and
// keeps its handle in g_held, while OS_PROC_is_process_running looks the name up through a
// per-thread cache. initPipe hands a heap block to a detached thread, which waits for a connection
// and then ends the process.
int os_proc_close_listen_socket_hook();
long os_proc_term_pipe_peer_uid_hook(long uid);

namespace {

// Leaves room in a 512-byte name: "Global\" (7), 255 of instance, "_" and "_existence_test" (15)
// make 278, so the family may take 233 characters before the text is cut.
constexpr std::size_t kInstanceMax = 255;
constexpr std::size_t kNameSize = 512;
// Read in both instance_name and object_name_of. The cached name stays right because the two look
// at the same variable.
constexpr const char* kInstanceEnv = "ZAD2A_SETENV_MORVEX_AGENT_NAME";

// Existence objects stay open for the life of the process (the list is never destroyed).
std::mutex g_held_lock;
// Guarded by g_held_lock and allocated on the first successful creation.
std::vector<plat::KObj*>* g_held = nullptr;

// An unset variable and an empty one both give "", so the names then start with the underscore of
// the format.
std::string instance_name() {
    const char* v = std::getenv(kInstanceEnv);
    std::string s = v != nullptr ? v : "";
    if (s.size() > kInstanceMax) s.resize(kInstanceMax);
    return s;
}

// The family of a process name ("" when it has none); upper_instance tells the qrnam rule.
std::string family_of(const char* name, bool* upper_instance) {
    *upper_instance = false;
    // Matches a prefix, not the whole name: "qrnat_x" belongs to the family "qrnat". No prefix
    // below begins another one, so their order does not affect the result.
    auto begins = [name](const char* p) { return std::strncmp(name, p, std::strlen(p)) == 0; };
    // Returns the full worker name, so ATW1 and ATW2 get separate objects and can run side by
    // side.
    if (OS_PROC_is_track_worker(name, nullptr) == 1) return name;
    if (begins("qrnat")) return "qrnat";
    if (begins("qrnar")) return "qrnar";
    if (begins("KILL_AM")) return "KILL_AM";
    if (begins("qrnru")) return "qrnru";
    if (begins("qrnagj")) return "qrnagj";
    if (begins("qrnam")) {
        *upper_instance = true;
        char version[GM_PARAM_GET_SIZE] = "";
        // The version is part of the name, so creator and asker must read the same one. When it
        // can't be read or is empty, both settle on "qrnam_no_ver".
        if (GM_PARAM_get_agent_version(version, sizeof version) != 1 || version[0] == '\0') {
            std::snprintf(version, sizeof version, "no_ver");
        }
        return std::string("qrnam_") + version;
    }
    return {};
}

void format_into(char* out, std::size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
// Cuts text that does not fit and still terminates it, and does not report the cut. size must not
// be 0.
void format_into(char* out, std::size_t size, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    std::vsnprintf(out, size, format, ap);
    va_end(ap);
}

// Start argument of the term-pipe thread. initPipe fills it before the thread starts, and nothing
// changes it afterwards.
struct PipeData {
    char pipe_name[512];
    char process_name[512];
};
static_assert(sizeof(PipeData) == 1024);

// Does not return: the loop ends only by ending the process. It sets up its own name, diagnostics
// and debug level because it does not pass through OS_PROC_init.
void* term_pipe_thread(void* arg) {
    auto* data = static_cast<PipeData*>(arg);   // the thread's for the life of the process
    char tname[600];
    std::snprintf(tname, sizeof tname, "TPT_%s", data->process_name);
    OS_PROC_set_thread_start_time();
    OS_PROC_set_thread_name(tname);
    OS_DIAG_open(nullptr, tname);
    char level[GM_PARAM_GET_SIZE] = "0";
    GM_PARAM_get_sized("CONFIG", "DBGLVL", level, sizeof level);
    OS_DIAG_set_debug_level(std::atoi(level));
    OS_DIAG_TRACE(4, ">>> waitOnPipeFunc enter");
    OS_SECURITY_DESCRIPTOR sd{};
    OS_SECURITY_ATTRIBUTES sa{};
    OS_SEC_setEmptyDACL(&sa, &sd, 0);

    plat::PipeServer* server = nullptr;
    for (;;) {
        if (server == nullptr) {
            server = plat::pipe_create_server(data->pipe_name);
            if (server == nullptr) {
                OS_DIAG_trace("\t   Cannot create Pipe Instance, error: '%d'", static_cast<int>(plat::last_error()));
                // Waits a second between attempts, so a pipe that keeps failing to open does not
                // spin the processor.
                plat::clock_sleep_ms(1000);
                continue;
            }
        }
        plat::PipeConn* conn = plat::pipe_accept(server, -1);
        if (conn == nullptr) {
            // A failed accept discards the server, and the null pointer makes the next round
            // create a new one. A refused peer, below, leaves the server in place.
            plat::pipe_close_server(server);
            server = nullptr;
            continue;
        }
        // Only the agent's own account (or root) may stop the process.
        long uid = os_proc_term_pipe_peer_uid_hook(plat::pipe_peer_uid(conn));
        // The connection itself is the stop request: no data is read from it, so this uid
        // comparison alone decides whether the process stops.
        if (uid != plat::effective_uid() && uid != 0) {
            OS_DIAG_trace("Pipe connected by a foreign user (uid %ld): ignored", uid);
            plat::pipe_close(conn);
            continue;
        }
        OS_DIAG_TRACE(4, "Pipe connected: stopping process");
        // The flag goes up before the socket closes, so code woken by the closing already finds
        // shutdown set. The process then has 30 seconds to wind down before the forced exit; other
        // processes exit at once.
        if (OS_PROC_is_main_mtrack() != 0) {
            OS_PROC_set_shutdown(1);
            os_proc_close_listen_socket_hook();
            plat::clock_sleep_ms(30000);
        }
        plat::exit_process(0);
    }
}

}  // namespace

// For instance "prod1" and process "qrnat", the format "Global\%s_%s_existence_test" gives
// "Global\prod1_qrnat_existence_test".
void getObjectName(char* out, const char* format, const char* process_name, std::size_t size) {
    if (out == nullptr || format == nullptr || size == 0) return;
    std::string instance = instance_name();
    if (process_name == nullptr) {
        format_into(out, size, format, instance.c_str());
        return;
    }
    bool upper = false;
    std::string family = family_of(process_name, &upper);
    if (family.empty()) return;
    if (upper) {
        // Only the qrnam family uses the upper-case instance, so "prod1" with version "1.2" gives
        // "PROD1_qrnam_1.2". The cast matters because toupper is undefined for negative char
        // values.
        for (char& c : instance) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    format_into(out, size, format, instance.c_str(), family.c_str());
}

int initExistanceObject(const char* process_name) {
    static const char* const kFunction = "initExistanceObject";
    OS_DIAG_TRACE(4, "%s", kFunction);
    OS_SECURITY_DESCRIPTOR sd{};
    OS_SECURITY_ATTRIBUTES sa{};
    if (!OS_SEC_setEmptyDACL(&sa, &sd, 0)) {
        OS_DIAG_TRACE(4, "%s Failed to initialize SECURITY attributes", kFunction);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s p_proc is: '%s' ", kFunction, process_name != nullptr ? process_name : "");
    char name[kNameSize] = "";
    getObjectName(name, "Global\\%s_%s_existence_test", process_name, sizeof name);
    bool existed = false;
    // Creation and the test for an earlier object are one call, which leaves no gap between
    // checking and claiming the name.
    plat::KObj* h = plat::kobj_create(name, &existed);
    // The error is read before any trace call can replace it. The 183 serves the trace line only;
    // h and existed decide the result.
    std::uint32_t err = h == nullptr ? plat::last_error() : (existed ? 183u : 0u);
    OS_DIAG_TRACE(4, "%s GetLastError returned: '%d'", kFunction, static_cast<int>(err));
    if (h == nullptr) {
        char text[512] = "";
        OS_MSG_format_error(err, text, sizeof text);
        OS_DIAG_trace("Failed to create Mutex -- : %s", text);
        return 2;
    }
    if (existed) {
        // Gives back the handle to an object someone else created, so g_held holds only objects
        // this process made.
        plat::kobj_close(h);
        OS_DIAG_TRACE(4, "%s Mutex Already exists", kFunction);
        return 48;
    }
    OS_DIAG_TRACE(4, "%s Mutex has been created %s", kFunction, name);
    std::lock_guard<std::mutex> lock(g_held_lock);
    if (g_held == nullptr) g_held = new std::vector<plat::KObj*>;
    g_held->push_back(h);
    return 1;
}

int initPipe(const char* process_name) {
    static const char* const kFunction = "initPipe";
    OS_DIAG_TRACE(4, "%s", kFunction);
    // Zeroed, so pipe_name is an empty string if getObjectName writes nothing.
    auto* data = static_cast<PipeData*>(std::calloc(1, sizeof(PipeData)));
    if (data == nullptr) {
        OS_DIAG_trace("%s Faild to obtain PipeData struct", kFunction);
        return 2;
    }
    getObjectName(data->pipe_name, "\\\\.\\pipe\\%s_%s_term_pipe", process_name, sizeof data->pipe_name);
    std::snprintf(data->process_name, sizeof data->process_name, "%s", process_name != nullptr ? process_name : "");
    // On success the block belongs to the thread and must not be touched here; on failure it is
    // still ours to free. A return of 1 means the thread started, not that the pipe exists yet,
    // since the thread creates it.
    int err = plat::start_detached_thread(term_pipe_thread, data, 0);
    if (err != 0) {
        OS_DIAG_trace("%s CreateThread failed with error: '%d'", kFunction, err);
        std::free(data);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s PIPE server has been successfully started", kFunction);
    return 1;
}

namespace {

// getObjectName of a format for a process name into name (kNameSize bytes). The thread's last
// name is kept with what it was made of, the format, the process name and the instance variable:
// the agent asks whether a daemon runs at every table it saves. The name of a qrnam process holds
// the agent's version, read from its table, and is made anew every time.
void object_name_of(char* name, const char* format, const char* process_name) {
    // One entry per thread, so no lock is needed. Asking for another format or process replaces
    // it.
    struct Last {
        bool known = false;
        std::string format;
        std::string process;
        bool instance_set = false;
        std::string instance;
        char name[kNameSize];
    };
    thread_local Last last;
    const char* instance = std::getenv(kInstanceEnv);
    // Formats and process names compare by text, not by pointer. The instance is compared as it
    // stands in the environment, so changing the variable makes the name anew.
    if (process_name != nullptr && last.known && last.format == format && last.process == process_name &&
        last.instance_set == (instance != nullptr) && (instance == nullptr || last.instance == instance)) {
        std::memcpy(name, last.name, std::strlen(last.name) + 1);
        return;
    }
    getObjectName(name, format, process_name, kNameSize);
    // A qrnam or null process name also drops the entry kept so far, so the next ordinary query
    // builds its name again.
    last.known = process_name != nullptr && std::strncmp(process_name, "qrnam", 5) != 0;
    if (!last.known) return;
    last.format = format;
    last.process.assign(process_name);
    last.instance_set = instance != nullptr;
    last.instance.assign(instance != nullptr ? instance : "");
    const std::size_t length = ::strnlen(name, kNameSize - 1);
    std::memcpy(last.name, name, length);
    last.name[length] = '\0';
}

}  // namespace

int OS_PROC_is_process_running(const char* process_name) {
    static const char* const kFunction = "OS_PROC_is_process_running";
    OS_DIAG_TRACE(4, "%s", kFunction);
    // Stands when neither name is found; a hit turns it into 1 and a lookup error into 2.
    int rc = 48;
    const char* const kFormats[] = {"Global\\%s_%s_existence_test", "%s_%s_existence_test"};
    // "Global\X" and "X" name one object: the second look comes only after the first found no
    // object, and when the first name came out whole, the second is that name without its prefix,
    // with the same answer.
    constexpr std::string_view kGlobal = "Global\\";
    char first[kNameSize] = "";
    for (const char* format : kFormats) {
        char name[kNameSize] = "";
        int found = 0;
        const std::size_t first_length = std::strlen(first);
        // A first name of 511 characters may have been cut, so it is not reused and the second
        // name is formatted and looked up by itself.
        if (format != kFormats[0] && first_length > kGlobal.size() && first_length + 1 < sizeof first &&
            std::memcmp(first, kGlobal.data(), kGlobal.size()) == 0) {
            // "Global\prod1_qrnat_existence_test" has 33 characters, so 27 bytes from offset 7 are
            // copied, terminator included. found stays 0, the answer the first lookup gave.
            std::memcpy(name, first + kGlobal.size(), first_length - kGlobal.size() + 1);
        } else {
            object_name_of(name, format, process_name);
            found = plat::kobj_exists(name);
        }
        if (format == kFormats[0]) std::memcpy(first, name, sizeof first);
        if (found == 1) {
            OS_DIAG_TRACE(4, "The object %s exists in the OS", name);
            rc = 1;
            break;
        }
        // An error ends the search instead of counting as absent, so the caller can tell "not
        // running" from "could not find out".
        if (found < 0) {
            OS_DIAG_trace("OpenMutex %s has failed with the error: '%d'", name, static_cast<int>(plat::last_error()));
            rc = 2;
            break;
        }
        OS_DIAG_TRACE(4, "The object %s DOES NOT exist in the OS", name);
    }
    OS_DIAG_TRACE(4, "%s exits with: %d", kFunction, rc);
    return rc;
}

// Folds "already exists" and "failed" into 2; the trace tells them apart. On 1 the object stays
// held until the process ends.
int OS_PROC_create_mutex_kill_am(const char* process_name) {
    int rc = initExistanceObject(process_name);
    if (rc == 48) {
        OS_DIAG_TRACE(4, "%s: '%s' process is already running", "OS_PROC_create_mutex_kill_am",
                      process_name != nullptr ? process_name : "");
        return 2;
    }
    return rc == 2 ? 2 : 1;
}

// Takes the instance from the caller instead of the environment, and neither shortens it to 255
// characters nor changes its case. A lookup error gives 2, just like an absent object.
int OS_PROC_is_kill_am_running(const char* instance) {
    char name[kNameSize] = "";
    std::snprintf(name, sizeof name, "Global\\%s_%s_existence_test", instance != nullptr ? instance : "", "KILL_AM");
    return plat::kobj_exists(name) == 1 ? 1 : 2;
}
