// Starting, stopping and restarting the agent's daemons by process type; tracker workers;
// finding, inspecting and killing processes by id and command line.
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/comm/os_comm.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_msg.h"
#include "runtime/os/os_proc.h"
#include "runtime/os/os_proc_daemon.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"
#include "runtime/platform/plat_kobj.h"
#include "runtime/platform/plat_pipe.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_procinfo.h"

namespace {

// Shared bound for object names and pipe names; command buffers add kInstanceSize to it, so a full
// instance name still fits beside the program path.
constexpr std::size_t kNameSize = 512;
// Counts the terminating zero, so the instance text itself holds at most 255 characters.
constexpr std::size_t kInstanceSize = 256;
constexpr int kTermPipeTries = 3;
// Used by both restart loops of OS_PROC_autorestart: the tracker's stop-and-start rounds and the
// router's stop attempts.
constexpr int kRestartAttempts = 24;
constexpr int kStartTries = 40;

// ---- Hooks ----------------------------------------------------------------------------------------

int default_start_listener_service() { return OS_SERVICE_start_service("qrnag"); }
void default_shutdown_agent_service() { OS_SERVICE_shutdown_agent(); }
// The service query also delivers an interactive flag. Only the account matters here, so the flag
// goes into a local and is dropped.
int default_agent_service_user(char* out, std::size_t size) {
    int interactive = 0;
    return OS_SERVICE_get_service_config("qrnag", out, &interactive, size);
}
int default_sess_close(void* session) { return OS_COMM_sess_close(static_cast<OS_COMM_SESSION*>(session)); }

// Each hook is its own atomic, so a thread may call one while another replaces it. The four are
// stored one after the other, not as a unit, so a reader in between can meet a mix of old and new
// hooks.
std::atomic<int (*)()> g_start_listener{default_start_listener_service};
std::atomic<void (*)()> g_shutdown_agent{default_shutdown_agent_service};
std::atomic<int (*)(char*, std::size_t)> g_service_user{default_agent_service_user};
std::atomic<int (*)(void*)> g_sess_close{default_sess_close};

// ---- Helpers --------------------------------------------------------------------------------------

const char* text_or_empty(const char* s) { return s != nullptr ? s : ""; }

// The agent instance as the command lines carry it (at most 255 characters, "" when unset).
std::string instance_for_command() {
    // The environment is read on every call, so a changed value shows up in the next command line
    // that is built.
    const char* v = std::getenv(OS_AGENT_NAME_ENV);
    std::string s = v != nullptr ? v : "";
    if (s.size() >= kInstanceSize) s.resize(kInstanceSize - 1);
    return s;
}

// The fallback covers a missing key, a failed read and an empty value. Text that is not a number
// does not reach it: atoi turns "abc" into 0, and 0 is returned.
int config_int(const char* key, int fallback) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("CONFIG", key, value, sizeof value) != 1 || value[0] == '\0') return fallback;
    return std::atoi(value);
}

// Maps a type to its family name. nullptr means the type has no start or stop step here: the
// listener is started through its hook before this lookup, and type 11 can be started but not
// stopped.
const char* family_of_type(int proc_type, bool for_stop) {
    switch (proc_type) {
    case OS_PROC_TYPE_TRACKER: return "qrnat";
    case OS_PROC_TYPE_ROUTER: return "qrnar";
    case OS_PROC_TYPE_QRNAM: return for_stop ? nullptr : "qrnam";
    case OS_PROC_TYPE_QRNRU: return "qrnru";
    case OS_PROC_TYPE_AGENT_JAVA: return "qrnagj";
    default: return nullptr;
    }
}

// The control mutex of start and stop, try-only: the handle, or nullptr with *rc set (2).
plat::KObj* take_control_mutex(const char* function, int proc_type, const char* action) {
    char name[kNameSize] = "";
    // The type does not go into the name, so one lock covers all daemon types: starting the router
    // excludes stopping the tracker at the same time.
    getObjectName(name, "Global\\%s_cntrl_proc_mutex_handle", nullptr, sizeof name);
    bool existed = false;
    plat::KObj* h = plat::kobj_create(name, &existed);
    if (h == nullptr) {
        OS_DIAG_trace("%s: CreateMutex failed with error: %d", function, static_cast<int>(plat::last_error()));
        return nullptr;
    }
    // The existence of the named object is the lock. Finding it there means another start or stop
    // is under way, so this extra handle is closed at once and the caller gives up instead of
    // waiting. Both failure paths return nullptr, which the callers turn into 2.
    if (existed) {
        plat::kobj_close(h);
        OS_DIAG_TRACE(4, "%s: Mutex object already exists - not attempting to %s proc_type %d", function, action,
                      proc_type);
        return nullptr;
    }
    OS_DIAG_TRACE(4, "IN: %s The thread entered critical section", function);
    // The caller now holds the lock and must pass the handle to kobj_close on every way out, or
    // later starts and stops will find the object and refuse.
    return h;
}

// Starts the type up to 40 times, one second apart, while it answers 24 (still running).
int start_while_running(int proc_type) {
    int rc = 2;
    for (int i = 0; i < kStartTries; ++i) {
        // The pause comes before the first try as well, because a daemon that was just told to
        // stop needs time to go down.
        plat::clock_sleep_ms(1000);
        rc = OS_PROC_start_process(proc_type);
        // Only 24 is worth repeating. A 2, which also stands for a busy control mutex, ends the
        // loop immediately; after the last try 24 itself is returned.
        if (rc != 24) break;
    }
    return rc;
}

// A strictly positive decimal process id; -1 for anything else.
long parse_pid(const char* text) {
    // Looking at the first character turns away null, the empty string, signs and leading blanks
    // in one test.
    if (text == nullptr || *text < '0' || *text > '9') return -1;
    long v = 0;
    for (const char* p = text; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9') return -1;
        v = v * 10 + (*p - '0');
        // Checked after each digit, so the value always fits the int that the process calls take:
        // "2147483647" passes, "2147483648" gives -1.
        if (v > 0x7fffffffL) return -1;
    }
    // Zero is refused too, so "0" and "000" give -1, while "007" gives 7.
    return v > 0 ? v : -1;
}

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: toupper is undefined for negative values, which a plain char above 127
        // can be.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// The given name is the image's file name, or that name without its extension.
bool name_matches_image(std::string_view name, std::string_view image) {
    // Cuts the directory off the image path. For "/srv/agent/EXE/P_QRNAT.EXE" the file is
    // "P_QRNAT.EXE", so both "p_qrnat.exe" and "p_qrnat" match, but "qrnat" does not, as the
    // comparison covers the whole name.
    std::size_t slash = image.find_last_of('/');
    std::string_view file = slash == std::string_view::npos ? image : image.substr(slash + 1);
    if (equal_ignoring_case(name, file)) return true;
    std::size_t dot = file.find_last_of('.');
    // Only the last extension is dropped: "a.b.exe" answers to "a.b" but not to "a". Requiring dot
    // > 0 keeps a file such as ".run" from matching an empty name.
    return dot != std::string_view::npos && dot > 0 && equal_ignoring_case(name, file.substr(0, dot));
}

// Serves the trace in the kill function; the name comparison there does its own case folding.
std::string upper(const char* s) {
    std::string u = text_or_empty(s);
    for (char& c : u) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return u;
}

}  // namespace

// ---- Hooks ----------------------------------------------------------------------------------------

void OS_PROC_set_daemon_hooks(const OS_PROC_daemon_hooks* hooks) {
    // The members start as null, so a null argument takes the same path as a record of nulls and
    // puts each default back. A null member also undoes a hook set by an earlier call.
    OS_PROC_daemon_hooks h{};
    if (hooks != nullptr) h = *hooks;
    g_start_listener.store(h.start_listener_service != nullptr ? h.start_listener_service
                                                               : default_start_listener_service);
    g_shutdown_agent.store(h.shutdown_agent_service != nullptr ? h.shutdown_agent_service
                                                               : default_shutdown_agent_service);
    g_service_user.store(h.agent_service_user != nullptr ? h.agent_service_user : default_agent_service_user);
    g_sess_close.store(h.sess_close != nullptr ? h.sess_close : default_sess_close);
}

// ---- Family steps ---------------------------------------------------------------------------------

int os_proc_start_proc(const char* family) {
    static const char* const kFn = "os_proc_start_proc";
    OS_DIAG_TRACE(4, "IN: %s", kFn);
    // The callers in this file hold the control mutex and have done the running check before they
    // get here; neither is repeated.
    if (family == nullptr) return 2;
    struct Entry {
        const char* family;
        const char* program;
        const char* started;
    };
    // The third field is a format string and must keep exactly one %s, which receives the function
    // name in the trace below.
    static const Entry kEntries[] = {
        {"qrnat", "EXE\\P_QRNAT.EXE", "%s: Tracker process was started"},
        {"qrnar", "EXE\\P_QRNAR.EXE", "%s: Router process was started"},
        {"qrnam", "EXE\\P_QRNAM.EXE", "%s: QRNAM process was started"},
        {"qrnru", "EXE\\P_QRNRU.EXE", "%s: QRNRU process was started"},
        {"qrnagj", "EXE\\qrnagj.cmd start", "%s: QRNAGJ process was started"},
    };
    const Entry* entry = nullptr;
    for (const Entry& e : kEntries) {
        if (std::strcmp(family, e.family) == 0) entry = &e;
    }
    if (entry == nullptr) {
        OS_DIAG_trace("%s: ERROR: Unidentified process type '%s'", kFn, family);
        return 2;
    }
    std::string instance = instance_for_command();
    char command[kNameSize + kInstanceSize] = "";
    // The Java entry already carries its verb and takes no instance. The others become, for an
    // instance "A1", "EXE\P_QRNAT.EXE run A1"; the instance has to be on the command line because
    // the search by name looks for it there.
    if (std::strcmp(family, "qrnagj") == 0) {
        std::snprintf(command, sizeof command, "%s", entry->program);
    } else {
        std::snprintf(command, sizeof command, "%s %s %s", entry->program, "run", instance.c_str());
    }
    OS_DIAG_TRACE(4, "%s: Command line to execute: %s", kFn, command);
    char pid[OS_PROC_PID_SIZE] = "";
    // The id is not passed on. A result of 1 says that the launch worked, not that the daemon has
    // finished coming up.
    if (os_proc_start_process_format(command, pid) != 1) return 2;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    // The format comes from the table and not from a literal at the call, which is why the warning
    // is switched off around this one line.
    OS_DIAG_TRACE(4, entry->started, kFn);
#pragma GCC diagnostic pop
    OS_DIAG_TRACE(4, "OUT: %s", kFn);
    return 1;
}

int os_proc_stop_proc(const char* family) {
    static const char* const kFn = "os_proc_stop_proc";
    OS_DIAG_TRACE(4, "%s enter", kFn);
    // A null family becomes "", matches none of the names and ends in the error branch with 2.
    const char* f = text_or_empty(family);
    int rc = 2;
    if (std::strcmp(f, "qrnat") == 0 || std::strcmp(f, "qrnar") == 0 || std::strcmp(f, "qrnru") == 0) {
        if (std::strcmp(f, "qrnat") == 0) {
            OS_DIAG_TRACE(4, "%s: Try to stop Tracker process.", kFn);
        } else if (std::strcmp(f, "qrnar") == 0) {
            OS_DIAG_TRACE(4, "%s: Try to stop Router process.", kFn);
        } else {
            OS_DIAG_TRACE(4, "%s: Try to stop Remote utils listener process.", kFn);
        }
        char pipe[kNameSize] = "";
        getObjectName(pipe, "\\\\.\\pipe\\%s_%s_term_pipe", f, sizeof pipe);
        for (int attempt = 1; attempt <= kTermPipeTries; ++attempt) {
            OS_DIAG_TRACE(4, "%s trying to open a pipe -- %d times", kFn, attempt);
            // Opening the daemon's term pipe is the whole stop signal; nothing is written before
            // it is closed again. So 1 means the signal was delivered, not that the process has
            // ended, and a restart has to wait for that itself.
            plat::PipeConn* conn = plat::pipe_open(pipe);
            if (conn != nullptr) {
                OS_DIAG_TRACE(4, "%s The pipe has been opened", kFn);
                plat::pipe_close(conn);
                rc = 1;
                break;
            }
            OS_DIAG_trace("%s Cannot open Pipe: '%s', error: '%d'", kFn, pipe, static_cast<int>(plat::last_error()));
            OS_DIAG_TRACE(4, "%s sleep for 1 sec before next try", kFn);
            // The pause follows the last failed try too, so a stop that fails on all tries takes
            // at least three seconds.
            plat::clock_sleep_ms(1000);
        }
    } else if (std::strcmp(f, "qrnagj") == 0) {
        OS_DIAG_TRACE(4, "%s: Try to stop agent java process.", kFn);
        char pid[OS_PROC_PID_SIZE] = "";
        // This result is that of launching the stop script. Whether the Java process really went
        // down is not checked afterwards.
        rc = os_proc_start_process_format("EXE\\qrnagj.cmd stop", pid);
        int wait = config_int("OS_PROC_WAIT_FOR_PROCESS", 10);
        // A negative setting would make a negative sleep, so it counts as no wait.
        if (wait < 0) wait = 0;
        OS_DIAG_TRACE(4, "%s: wait %d seconds for agent java process '%s' to go down", kFn, wait, f);
        // The wait runs its full length even if the script could not be launched. The cast comes
        // before the multiplication because 2147484 seconds times 1000 no longer fits an int.
        plat::clock_sleep_ms(static_cast<std::int64_t>(wait) * 1000);
    } else {
        OS_DIAG_trace("%s: ERROR: Unidentified process type '%s'", kFn, f);
    }
    OS_DIAG_TRACE(4, "%s exit with: '%d'", kFn, rc);
    return rc;
}

// ---- Daemons by type ------------------------------------------------------------------------------

int OS_PROC_start_process(int proc_type) {
    static const char* const kFn = "OS_PROC_start_process";
    OS_DIAG_TRACE(4, "IN: %s", kFn);
    // Taken before the running check and held until the start is done; otherwise two callers could
    // both find the daemon missing and start it twice.
    plat::KObj* control = take_control_mutex(kFn, proc_type, "start");
    if (control == nullptr) return 2;
    int rc = 2;
    if (proc_type == OS_PROC_TYPE_LISTENER) {
        // No running check is made for the listener; the hook itself answers 24 when the service
        // already runs.
        rc = g_start_listener.load()();
    } else if (const char* family = family_of_type(proc_type, false)) {
        // Three outcomes count: 1 is running, 48 is not running, and anything else means the state
        // is unknown. An unknown state starts nothing, so that no second copy can come up.
        int running = OS_PROC_is_process_running(family);
        if (running == 1) {
            OS_DIAG_TRACE(4, "%s: '%s' process was found running and will not be started", kFn, family);
            rc = 24;
        } else if (running == 48) {
            OS_DIAG_TRACE(4, "%s: '%s' process was not found running and will be started", kFn, family);
            rc = os_proc_start_proc(family);
            if (rc == 1) {
                OS_DIAG_TRACE(4, "%s: '%s' process started successfully", kFn, family);
            } else {
                OS_DIAG_trace("%s: ERROR: Failed to start '%s' process", kFn, family);
            }
        } else {
            OS_DIAG_trace("%s: OS_PROC_is_process_running() failed, '%s' process will not start", kFn, family);
        }
    } else {
        OS_DIAG_trace("%s: ERROR: Invalid process type '%d'", kFn, proc_type);
    }
    // Every branch above falls through to this release. A return added between the lock and this
    // line would leave the lock held.
    plat::kobj_close(control);
    OS_DIAG_TRACE(4, "OUT: %s, rc = %d", kFn, rc);
    return rc;
}

int OS_PROC_stop_process(int proc_type) {
    static const char* const kFn = "OS_PROC_stop_process";
    OS_DIAG_TRACE(4, "IN: %s", kFn);
    // The courier is handled before the control mutex is taken, so it neither waits for nor blocks
    // other starts and stops. It is best effort: 1 comes back even if the command could not be
    // launched.
    if (proc_type == OS_PROC_TYPE_SSHCOURIER) {
        OS_DIAG_TRACE(4, "%s proc_type = OS_PROC_TYPE_SSHCOURIER shuting sshcourier left from older versions", kFn);
        char level[GM_PARAM_GET_SIZE] = "0";
        GM_PARAM_get_sized("CONFIG", "DBGLVL", level, sizeof level);
        char command[GM_PARAM_GET_SIZE + 64] = "";
        std::snprintf(command, sizeof command, "exe\\sshcourier.cmd %s %s", "stop", level);
        OS_DIAG_TRACE(4, "Run %s", command);
        char pid[OS_PROC_PID_SIZE] = "";
        if (OS_PROC_run_command(command, pid) != 1) {
            // Saved first, because the trace call may change errno before its arguments are used
            // up.
            const int err = errno;
            OS_DIAG_TRACE(1, "Create SSH Courier process failed, last error number=%d",
                          static_cast<int>(plat::error_from_errno(err)));
        } else {
            OS_DIAG_TRACE(4, "Succeeded to create SSH Courier process for 'stop'");
        }
        plat::clock_sleep_ms(5000);
        return 1;
    }
    plat::KObj* control = take_control_mutex(kFn, proc_type, "stop");
    if (control == nullptr) return 2;
    int rc = 2;
    // With for_stop set, type 11 and the listener have no family and end as unsupported with 2.
    const char* family = family_of_type(proc_type, true);
    if (family == nullptr) {
        OS_DIAG_trace("%s: Unsupported proc_type %d", kFn, proc_type);
    } else {
        int running;
        if (proc_type == OS_PROC_TYPE_AGENT_JAVA) {
            OS_DIAG_TRACE(4, "%s: skip if running check for process '%s' and run stop anyway", kFn, family);
            // The stop script is run in any case, so for the Java process a result of 1 does not
            // show that it was running before.
            running = 1;
        } else {
            running = OS_PROC_is_process_running(family);
        }
        if (running == 1) {
            OS_DIAG_TRACE(4, "%s: '%s' process was found running and will be stopped", kFn, family);
            rc = os_proc_stop_proc(family);
            if (rc == 1) {
                OS_DIAG_TRACE(4, "%s: '%s' process stopped successfully", kFn, family);
            } else {
                OS_DIAG_trace("%s: Failed to stop '%s' process", kFn, family);
            }
        } else if (running == 48) {
            // A daemon that is not there counts as stopped, which lets a restart go on to the
            // start step.
            rc = 1;
            OS_DIAG_TRACE(4, "%s: '%s' process was not found running", kFn, family);
        } else {
            OS_DIAG_trace("%s: OS_PROC_is_process_running() failed, cannot stop '%s' process", kFn, family);
        }
    }
    plat::kobj_close(control);
    OS_DIAG_TRACE(4, "OUT: %s, rc = %d", kFn, rc);
    return rc;
}

int OS_PROC_autorestart(int what, void* session) {
    OS_DIAG_TRACE(4, "OS_PROC_autorestart enter start: %d", what);
    int rc = 2;
    if (what == 0) {
        // One round is a stop followed by up to 40 start tries. A failure in either step costs
        // five seconds and begins again with the stop.
        for (int attempt = 1; attempt <= kRestartAttempts; ++attempt) {
            OS_DIAG_TRACE(4, "Try to stop AT  --> %d times", attempt);
            if (OS_PROC_stop_process(OS_PROC_TYPE_TRACKER) == 1) {
                int started = start_while_running(OS_PROC_TYPE_TRACKER);
                // 24 is accepted as well: the tracker was still found running after the last try.
                if (started == 1 || started == 24) {
                    rc = 1;
                    break;
                }
            }
            plat::clock_sleep_ms(5000);
        }
        if (rc == 1) {
            OS_DIAG_TRACE(4, "AT process has been restarted");
        } else {
            OS_DIAG_TRACE(4, "Failed to restart AT process");
        }
    } else if (what == 1) {
        for (int attempt = 1; attempt <= kRestartAttempts; ++attempt) {
            if (OS_PROC_stop_process(OS_PROC_TYPE_ROUTER) == 1) {
                OS_DIAG_TRACE(4, "AR process has been Stopped");
                break;
            }
            // No pause after the last attempt, so 24 failures sleep 23 times, 115 seconds in all.
            // A router that will not stop does not hold up the steps below.
            if (attempt < kRestartAttempts) plat::clock_sleep_ms(5000);
        }
        OS_DIAG_TRACE(4, "Try to stop Java process  ");
        if (OS_PROC_stop_process(OS_PROC_TYPE_AGENT_JAVA) == 1) {
            int started = start_while_running(OS_PROC_TYPE_AGENT_JAVA);
            if (started == 1 || started == 24) rc = 1;
        }
        if (rc == 1) {
            OS_DIAG_TRACE(4, "Java process has been restarted");
        } else {
            plat::clock_sleep_ms(5000);
            OS_DIAG_TRACE(4, "Failed to restart Java process");
        }
        // The session is closed only after the Java restart has been tried, and whatever came of
        // it.
        g_sess_close.load()(session);
        plat::clock_sleep_ms(50000);
        OS_DIAG_TRACE(4, "sleep and TERMINATE the process");
        // The process ends with 0 even when the Java restart failed; that failure shows only in
        // the trace, since rc is not returned on this path.
        plat::exit_process(0);
    } else if (what == 9) {
        // The hook has no result, so rc keeps its initial 2 here.
        g_shutdown_agent.load()();
    }
    OS_DIAG_TRACE(4, "OS_PROC_autorestart exit");
    return rc;
}

int OS_PROC_is_running(int proc_type) {
    static const char* const kFn = "OS_PROC_is_running";
    OS_DIAG_TRACE(4, ">>> %s enter", kFn);
    int ret = -1;
    if (proc_type == OS_PROC_TYPE_TRACKER) {
        OS_DIAG_TRACE(4, "Checking if AG process is running");
        int rc = OS_PROC_is_process_running("qrnat");
        if (rc == 1) {
            OS_DIAG_TRACE(4, "%s: '%s' process was found running", kFn, "qrnat");
            ret = 1;
        } else if (rc == 48) {
            OS_DIAG_TRACE(4, "%s: '%s' process was not running", kFn, "qrnat");
            ret = 0;
        } else {
            OS_DIAG_TRACE(4, "%s: '%s' failed to get process status", kFn, "qrnat");
        }
    } else if (proc_type == OS_PROC_TYPE_WK_THREAD) {
        // The flag is handed back unchanged.
        ret = OS_PROC_is_wk_thread_started();
        OS_DIAG_TRACE(4, "os_proc_WK_thread_started = %d", ret);
    } else if (proc_type == OS_PROC_TYPE_AGENT_JAVA) {
        OS_DIAG_TRACE(4, "Checking if OS_PROC_TYPE_AGENT_JAVA process is running");
        // Unlike the tracker, "not running" and "state unknown" both become -1, so a caller should
        // test for 1 and not for 0.
        ret = OS_PROC_is_process_running("qrnagj") == 1 ? 1 : -1;
    } else {
        OS_DIAG_trace("Unsupported process type: %d", proc_type);
    }
    OS_DIAG_TRACE(4, "<<< %s exit, ret = %d", kFn, ret);
    return ret;
}

int OS_PROC_start_tracker_worker(const char* name, char* pid) {
    static const char* const kFn = "OS_PROC_start_tracker_worker";
    OS_DIAG_TRACE(4, "IN: %s", kFn);
    if (pid != nullptr) pid[0] = '\0';
    if (name == nullptr) return 2;
    char found[OS_PROC_PID_SIZE] = "";
    // The id buffer is optional: without one, a local buffer takes its place so that the calls and
    // traces below still have somewhere to write.
    char* out = pid != nullptr ? pid : found;
    // Only a definite 1 holds the start back; 48 and a failed check both go on to launch the
    // worker.
    if (OS_PROC_is_process_running(name) == 1) {
        // The result is not checked. When the search fails or finds nothing, 24 comes back with an
        // empty pid, so callers must look at the text before using it.
        os_proc_get_pid_by_name(name, out);
        OS_DIAG_TRACE(4, "%s: '%s' process was found running with pid %s", kFn, name, out);
        return 24;
    }
    std::string instance = instance_for_command();
    char command[kNameSize + kInstanceSize + 64] = "";
    // For instance "A1" and name "W7" this gives "EXE\P_QRNATW.EXE A1 -ATW_NAME W7". Both must
    // stay separate words between blanks, as the search by name compares whole words.
    std::snprintf(command, sizeof command, "%s %s -%s %s", "EXE\\P_QRNATW.EXE", instance.c_str(), "ATW_NAME", name);
    if (os_proc_start_process_format(command, out) != 1) return 2;
    OS_DIAG_TRACE(1, "%s: Tracker-worker %s process was started", kFn, name);
    OS_DIAG_TRACE(4, "OUT: %s", kFn);
    return 1;
}

// ---- Processes by command line and id -------------------------------------------------------------

void* os_proc_LoadNTDLLFunctions() {
    // Static, so the address stays valid after the return. It only has to be non-null for the
    // check in the search; nothing is owned, and the matching release is therefore empty.
    static int token = 0;
    return &token;
}

void os_proc_FreeNTDLLFunctions(void*) {}

int os_proc_EnableTokenPrivilege(const char* privilege) {
    // A refusal by the platform layer gives 0, and the search by name then stops with 2.
    if (!plat::enable_privilege(privilege)) {
        OS_DIAG_TRACE(1, "%s: GetLastError() = %d", "os_proc_EnableTokenPrivilege", static_cast<int>(plat::last_error()));
        return 0;
    }
    OS_DIAG_TRACE(4, "%s: Privilledge has been updated", "os_proc_EnableTokenPrivilege");
    return 1;
}

// The record is about 64 KB, which matters when it is placed on a thread's stack. Success does not
// mean that the texts were read: 1 is returned with either of them empty.
int os_proc_get_process_info(int pid, OS_PROC_process_info* info) {
    if (info == nullptr) return 0;
    info->pid = pid;
    info->image_path[0] = '\0';
    info->command_line[0] = '\0';
    std::string text;
    if (plat::process_image_path(pid, &text)) {
        std::snprintf(info->image_path, sizeof info->image_path, "%s", text.c_str());
    }
    if (plat::process_command_line(pid, &text, OS_PROC_INFO_TEXT_SIZE - 1)) {
        std::snprintf(info->command_line, sizeof info->command_line, "%s", text.c_str());
    }
    return 1;
}

int os_proc_get_pid_by_name(const char* name, char* pid) {
    static const char* const kFn = "os_proc_get_pid_by_name";
    OS_DIAG_TRACE(4, "%s: Starting. Name = '%s'", kFn, text_or_empty(name));
    // Cleared before any check, so the caller finds "" after each failure as well.
    if (pid != nullptr) pid[0] = '\0';
    if (name == nullptr || pid == nullptr) return 2;
    std::vector<int> ids;
    if (!plat::list_process_ids(&ids, 16384)) {
        OS_DIAG_TRACE(1, "%s: Unable to load processes", kFn);
        return 2;
    }
    if (os_proc_EnableTokenPrivilege("SeDebugPrivilege") != 1) {
        OS_DIAG_TRACE(1, "%s: Unable to set token priviledge. Must run As Administrator.", kFn);
        return 2;
    }
    char instance[500] = "";
    if (OS_CLUSTER_getHostName(instance, sizeof instance) != 1) {
        OS_DIAG_TRACE(1, "%s: Unable to get Instance Name", kFn);
        return 2;
    }
    OS_DIAG_TRACE(4, "%s: Instance Name: '%s'", kFn, instance);
    void* module = os_proc_LoadNTDLLFunctions();
    if (module == nullptr) {
        OS_DIAG_TRACE(1, "%s: Unable to load 'ntdll.dll'", kFn);
        return 2;
    }
    // Blanks on both sides make this a whole-word search. " W1 " is not found in "... -ATW_NAME
    // W12", and the blanks added around the command line below let its first and last words match
    // too. Only blanks separate words; quotes and tabs do not.
    const std::string bounded_instance = std::string(" ") + instance + " ";
    const std::string bounded_name = std::string(" ") + name + " ";
    // Only the command line takes part in the search, so only it is read.
    std::string command;
    std::string bounded;
    for (int id : ids) {
        // A process whose command line cannot be read, for example because it has just ended, is
        // skipped and does not fail the search.
        if (!plat::process_command_line(id, &command, OS_PROC_INFO_TEXT_SIZE - 1)) continue;
        bounded.assign(1, ' ');
        bounded += command;
        bounded += ' ';
        // Both words must occur, in any order and at any place. The first match in list order
        // wins.
        if (bounded.find(bounded_instance) != std::string::npos && bounded.find(bounded_name) != std::string::npos) {
            std::snprintf(pid, OS_PROC_PID_SIZE, "%d", id);
            OS_DIAG_TRACE(4, "%s: Process '%s' of Instance '%s' was found in CMD Line: %s, running with pid %s", kFn,
                          name, instance, bounded.c_str(), pid);
            break;
        }
    }
    os_proc_FreeNTDLLFunctions(module);
    OS_DIAG_TRACE(4, "%s: Exiting. Name = '%s', pid = '%s', rc = %d", kFn, name, pid, 1);
    // Also returned when no process matched; an empty pid is the only sign of that.
    return 1;
}

int OS_PROC_kill_process_by_pid(const char* pid_text, const char* name) {
    static const char* const kFn = "OS_PROC_kill_process_by_pid";
    OS_DIAG_TRACE(3, "%s: enter with PID '%s'", kFn, text_or_empty(pid_text));
    // Malformed text, zero and numbers too large give -1 and share the path of a process that does
    // not exist.
    const long pid = parse_pid(pid_text);
    int rc = 2;
    char error_text[512] = "";
    std::string image;
    if (pid <= 0 || !plat::exists("/proc/" + std::to_string(pid))) {
        // No such process (or no process id at all): what opening it would say.
        const std::uint32_t err = plat::kErrInvalidParameter;
        OS_MSG_format_error(err, error_text, sizeof error_text);
        OS_DIAG_TRACE(1, "%s: Could not get process '%lu' handle, error %lu: '%s'", kFn,
                      static_cast<unsigned long>(pid < 0 ? 0 : pid), static_cast<unsigned long>(err), error_text);
    } else if (!plat::process_image_path(static_cast<int>(pid), &image)) {
        std::uint32_t err = plat::last_error();
        OS_MSG_format_error(err, error_text, sizeof error_text);
        OS_DIAG_TRACE(1, "%s: Could not get fully qualified path for PID '%lu', error %lu: '%s'", kFn,
                      static_cast<unsigned long>(pid), static_cast<unsigned long>(err), error_text);
    } else {
        OS_DIAG_TRACE(4, "%s: Fully qualified path for PID %lu: '%s'", kFn, static_cast<unsigned long>(pid),
                      image.c_str());
        const std::string prod = OS_PROC_get_prod_dir();
        std::string agent_dir;
        std::string image_real;
        if (prod.empty()) {
            OS_DIAG_trace("%s: Failed to get agent directory from configuration", kFn);
        } else {
            OS_DIAG_TRACE(4, "%s: Agent Directory is: '%s'", kFn, prod.c_str());
            // Both paths canonical; the directory with a separator must begin the image path, so
            // that neither "/srv/agent2" nor a link out of the directory passes for "/srv/agent".
            bool under = plat::canonical_path(plat::os_path(prod), &agent_dir) &&
                         plat::canonical_path(image, &image_real);
            if (under) {
                // A canonical path has no closing separator except for the root itself, so adding
                // one blindly would give "//" there.
                if (agent_dir.empty() || agent_dir.back() != '/') agent_dir += '/';
                // The image must be longer than the directory and begin with it. With
                // "/srv/agent/" (11 characters), "/srv/agent2/x" already differs at the eleventh,
                // "2" against "/".
                under = image_real.size() > agent_dir.size() && image_real.compare(0, agent_dir.size(), agent_dir) == 0;
            }
            bool matched = false;
            if (!under) {
                OS_DIAG_TRACE(4, "%s: Agent directory does not match with the path of PID supplied, process will not be "
                                 "terminated.",
                              kFn);
            } else if (name != nullptr) {
                OS_DIAG_TRACE(4, "%s: Process name for kill is: '%s'", kFn, upper(name).c_str());
                // Compared with the resolved path, so the file's real name counts and not that of
                // a link to it.
                matched = name_matches_image(name, image_real);
                if (matched) {
                    OS_DIAG_TRACE(4, "%s: Agent directory and process name matches the PID supplied.", kFn);
                } else {
                    OS_DIAG_TRACE(4, "%s: Process name does not match with the PID supplied, process will not be "
                                     "terminated.",
                                  kFn);
                }
            } else {
                OS_DIAG_TRACE(4, "%s: Agent directory matches with the path of PID supplied.", kFn);
                // Without a name, lying under the agent directory is enough.
                matched = true;
            }
            if (matched) {
                OS_DIAG_TRACE(4, "%s: Going to terminate process with PID '%lu'", kFn, static_cast<unsigned long>(pid));
                // The one place where rc can become 1; each refusal above leaves it at 2.
                rc = plat::kill_process(static_cast<int>(pid)) ? 1 : 2;
            }
        }
    }
    OS_DIAG_TRACE(3, "%s: exit with rc='%d'", kFn, rc);
    return rc;
}

int OS_PROC_merge_dailylog(int flag) {
    static const char* const kFn = "OS_PROC_merge_dailylog";
    char command[64] = "";
    // The buffer has room for any int: 23 characters of fixed text plus at most 11 for the number.
    std::snprintf(command, sizeof command, "EXE\\merge_dailylog.cmd %d", flag);
    OS_DIAG_TRACE(4, "%s: Command line to execute: %s", kFn, command);
    char pid[OS_PROC_PID_SIZE] = "";
    // The script's id is dropped, so 1 tells that the merge was launched, not that it has
    // finished.
    if (os_proc_start_process_format(command, pid) != 1) {
        OS_DIAG_trace("%s: failed to execute Command line %s", kFn, command);
        return 2;
    }
    return 1;
}

void OS_PROC_verify_job_disappeared(const char* job_type, const char* thread_id, char* status) {
    static const char* const kFn = "OS_PROC_verify_job_disappeared";
    OS_DIAG_TRACE(4, ">>> %s enter", kFn);
    if (job_type == nullptr || std::strcmp(job_type, "FILE_TRANS") != 0) {
        OS_DIAG_TRACE(4, ">>> %s Exit, Job may disappear", kFn);
        return;
    }
    long tid = parse_pid(thread_id);
    // Only a definite 1 counts as running. Bad id text and an undecided answer are treated like a
    // thread that has ended, and status stays as the caller set it.
    if (tid <= 0 || plat::thread_alive(tid) != 1) {
        OS_DIAG_TRACE(4, "Thread is not active");
        return;
    }
    // The id is printed in hexadecimal although it came in as decimal text: "255" shows up as ff.
    OS_DIAG_TRACE(4, "Thread '%x' is still active", static_cast<unsigned>(tid));
    // Only the first character is written and no terminator is added, so the caller's buffer must
    // already hold a valid text.
    if (status != nullptr) status[0] = '4';
    OS_DIAG_TRACE(4, ">>> %s Exit, Job still executing", kFn);
}

int OS_PROC_get_agent_service_user(char* out, std::size_t size) {
    // The size is checked because the next line writes the terminator into the first byte.
    if (out == nullptr || size == 0) return 2;
    out[0] = '\0';
    // Any answer of the hook other than 1 becomes 2, so callers see just these two values.
    return g_service_user.load()(out, size) == 1 ? 1 : 2;
}
