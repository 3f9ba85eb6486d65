// Whether a connection runs over SSL, the check of new COMMOPT values, and the SSL steps: the
// process's profiles built from the security policy under the machine-wide mutex, the client and
// server handshakes over the session module, and the keystore password. The steps run through
// their seam (os_comm_ssl.h), whose defaults are the functions here.
#include <atomic>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/comm/inhouse/pryn.h"
#include "runtime/comm/inhouse/tavo_policy.h"
#include "runtime/comm/os_comm_internal.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_ipc.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_error.h"

namespace {

// Decides whether a session is to use SSL and gives it what that takes: a profile for its role,
// then a client or server handshake on its socket. os_comm_checkSslMode compares the wanted mode
// with the profile the session holds and either ends the SSL session or fetches a profile; the
// handshake is a separate call and fails without one. Profile, connect and accept calls go through
// the installed set of functions, whose defaults lead back to the private ones here. Built
// profiles sit in g_cache for the whole process. The keystore password is read through a separate,
// short-lived policy.
constexpr std::uint32_t kProfileMutexWaitMs = 5000;
// Rounds after the first PRYN_Connect, each with a wait of at most kClientWaitSeconds: 20 times 6
// bounds the client's waiting at about 120 seconds.
constexpr int kClientRounds = 20;
constexpr int kClientWaitSeconds = 6;
// Serves twice in real_accept: as the whole time-out of a session that sets none, and as the
// longest single wait.
constexpr int kServerWaitSeconds = 60;
// Processes exclude each other only by using this same name, so it must not change in one program
// alone.
constexpr const char* kProfileMutex = "MORVEX_Protect_SSL";

// Any mode not listed here counts as not server; guarded_ssl_init then accepts it only if it is
// OS_COMM_CLIENT.
bool is_server_mode(int mode) {
    return mode == OS_COMM_SERVER || mode == OS_COMM_SERVER_FIND_PORT || mode == OS_COMM_AR_NS_SERVER;
}

// The process's profiles, one per role, filled once under the machine-wide mutex and kept; the
// in-process lock keeps the pointers whole for threads that read them.
struct ProfileCache {
    std::mutex lock;
    // Each policy is kept beside the profile obtained from it; the pair is stored together and
    // dropped together.
    TAVO_POLICY* server_policy = nullptr;
    PRYN_PROFILE* server_profile = nullptr;
    TAVO_POLICY* client_policy = nullptr;
    PRYN_PROFILE* client_profile = nullptr;
    // Successful TAVO_Init calls made for profiles, including those whose build failed later, so
    // that each can be matched by one TAVO_Term.
    int library_starts = 0;
};
ProfileCache g_cache;

// Looks in the cache, then starts the library and builds the profile. The in-process lock is not
// held between the look and the final store, so the caller must hold the machine-wide mutex, as
// real_ssl_init does; otherwise two threads could both find the cache empty and both build.
int guarded_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc) {
    const bool server = is_server_mode(mode);
    {
        std::lock_guard<std::mutex> lock(g_cache.lock);
        // The cache is keyed by role alone: once a profile exists, a later call with another proc
        // gets the same one, whatever policy key it would have chosen.
        if (server && g_cache.server_policy != nullptr && g_cache.server_profile != nullptr) {
            OS_DIAG_TRACE(4, "SSL profile for server already initialized.");
            *profile = g_cache.server_profile;
            return 1;
        }
        // Testing the policy is enough, since policy and profile are stored under one hold of the
        // lock.
        if (mode == OS_COMM_CLIENT && g_cache.client_policy != nullptr) {
            OS_DIAG_TRACE(4, "SSL profile for client already initialized.");
            *profile = g_cache.client_profile;
            return 1;
        }
    }
    if (int rc = TAVO_Init(); rc != 0) {
        if (rc == -2) {
            OS_DIAG_trace("SLL is not implemented for the platform");
        } else {
            OS_DIAG_trace("Calling TAVO_Init failed with: %d", rc);
        }
        return 2;
    }
    {
        std::lock_guard<std::mutex> lock(g_cache.lock);
        // Counted as soon as the start succeeds, so the failure returns below leave the count
        // right.
        ++g_cache.library_starts;
    }
    char site[OS_FILE_KEY_PATH_SIZE];
    char app[OS_FILE_KEY_PATH_SIZE];
    // The site key is common to both kinds of process; only the application key differs, RU for
    // the remote utility and AG for every other proc.
    if (OS_FILE_build_registry_path(site, "SecurityPolicy\\site") != 1 ||
        OS_FILE_build_registry_path(app, proc == OS_COMM_PROC_REMOTE_UTILITY ? "SecurityPolicy\\RU"
                                                                             : "SecurityPolicy\\AG") != 1) {
        OS_DIAG_trace("%s ERROR: from OS_FILE_build_registry_path", "OS_COMM_ssl_init");
        return 2;
    }
    int role = 0;
    if (mode == OS_COMM_CLIENT) {
        OS_DIAG_TRACE(4, "Creating Client SSL profile ...");
        role = TAVO_ROLE_CLIENT;
    } else if (server) {
        OS_DIAG_TRACE(4, "Creating Server SSL profile ...");
        role = TAVO_ROLE_SERVER;
    } else {
        OS_DIAG_trace("Invalid profile type request.");
        return 2;
    }
    // From here on this function owns the policy: it must end either in the cache or in
    // TAVO_Policy_Free.
    TAVO_POLICY* policy = TAVO_Policy_New(site, app, role);
    if (policy == nullptr) {
        OS_DIAG_trace("unable to create policy site %s, apps %s", site, app);
        return 2;
    }
    TAVO_Policy_SetOption(policy, 0);
    PRYN_PROFILE* made = nullptr;
    // The steps build on each other, and the first that fails ends the chain with made still null,
    // so one check below does the cleaning up for all of them. The variables level and module are
    // declared in the conditions and stay visible in the branches after them.
    if (TAVO_Policy_InitSecurityPolicy(policy) != 0) {
        OS_DIAG_trace("unable to initialize policy %s, %s", app, TAVO_Policy_GetErrorText(policy));
    } else if (TAVO_Policy_Bootstrap(policy, 0) != 0) {
        OS_DIAG_trace("unable to bootstrap policy %s, %s", app, TAVO_Policy_GetErrorText(policy));
    } else if (int level = TAVO_Policy_GetSecurityLevel(policy); level <= 0) {
        OS_DIAG_trace("Server can run only under security level > 0");
    } else if (const char* module = TAVO_Policy_GetModuleName(policy); module == nullptr) {
        OS_DIAG_trace("security module not loaded, for level %d", level);
    } else {
        OS_DIAG_TRACE(4, "ModuleName %s", module);
        made = static_cast<PRYN_PROFILE*>(TAVO_Policy_GetPrynProfile(policy));
        if (made == nullptr) {
            const char* text = PRYN_GetLastError();
            OS_DIAG_trace("Error creating PRYN Profile for policy site %s, apps %s, error %s\n", site, app,
                          text != nullptr ? text : "");
        }
    }
    // Nothing has been cached yet, so the next call starts again from the beginning and may
    // succeed.
    if (made == nullptr) {
        TAVO_Policy_Free(policy);
        return 2;
    }
    OS_DIAG_TRACE(4, "PRYN Profile created.");
    OS_DIAG_TRACE(4, "os_comm_guarded_ssl_init server_profile->moduleType is %d", static_cast<int>(made->type));
    PRYN_OPTION option{};
    PRYN_OPTION value{};
    // The comparator is set before the profile is stored in the cache, so no thread can pick up a
    // cached profile that still lacks it.
    option.code = PRYN_OPT_COMPARATOR;
    option.pointer = reinterpret_cast<void*>(&ssl_handle_Compare);
    PRYN_ProfileOption(made, &option, &value);
    // Held to the end of the function, so a reader sees both pointers of the role or neither.
    std::lock_guard<std::mutex> lock(g_cache.lock);
    (server ? g_cache.server_policy : g_cache.client_policy) = policy;
    (server ? g_cache.server_profile : g_cache.client_profile) = made;
    *profile = made;
    return 1;
}

// Runs the profile step while holding the named mutex, which also keeps other processes out. A
// profile that is already cached is still handed out only after the mutex was obtained, so this
// call can wait up to 5 seconds and then fail with 2.
int real_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc) {
    if (profile == nullptr) return 2;
    OS_IPC_MUTEX mutex = nullptr;
    if (OS_IPC_mutex_create(&mutex, kProfileMutex) == 2) {
        OS_DIAG_trace("Failed to initialize MUTEX object CreateMutex error %d -- 'MORVEX_Protect_SSL ",
                      static_cast<int>(plat::last_error()));
        return 2;
    }
    // Without the mutex nothing is built; the handle is closed, as nothing else refers to it.
    if (semaphore_locked(mutex, kProfileMutexWaitMs) != 1) {
        OS_DIAG_trace("exiting WAIT_TIMEOUT on mutex");
        os_ipc_closeMutexHandle(mutex);
        return 2;
    }
    int rc = os_comm_guarded_ssl_init(profile, mode, proc);
    // A failed release is traced but does not change the result: the profile is already made and
    // cached.
    if (OS_IPC_mutex_unlock(mutex) != 1) OS_DIAG_trace("Error: Cannot Release mutex '%d'", 0);
    return rc;
}

// A handshake that failed after its first step: the module's half-made session for this socket
// is ended too, so that a later connection given the same socket number starts afresh.
int failed_handshake(OS_COMM_SESSION* session) {
    (void)PRYN_Terminate(session->ssl_profile, &session->sock);
    return 2;
}

// Both ends of a finished handshake: the session is marked established.
int handshake_done(OS_COMM_SESSION* session, const char* fn) {
    OS_DIAG_TRACE(4, "%s: SSL session established, fd = %d, session id = %d", fn, static_cast<int>(session->sock),
                  PRYN_GetSessionId(session->ssl_profile, &session->sock));
    // Connect and accept clear this flag on entry and reach this line only after success, so a
    // failed second handshake cannot leave an old 1 behind.
    session->ssl_established = 1;
    return 1;
}

// Drives the client handshake by calling PRYN_Connect again after each wait until the module
// reports it done. The session must already hold a profile. Once the first step has been made,
// each failure goes through failed_handshake.
int real_connect(OS_COMM_SESSION* session) {
    static const char* const fn = "os_comm_sess_ssl_connect";
    session->ssl_established = 0;
    PRYN_PROFILE* profile = session->ssl_profile;
    if (profile == nullptr) {
        OS_DIAG_trace("%s: SSL profile is NULL", fn);
        return 2;
    }
    int rc = PRYN_Connect(profile, 2, &session->sock, 0, 0, "", "");
    // A positive result is not enough by itself; the module must also say that the handshake is
    // done.
    bool done = rc > 0 && PRYN_IsHandshakeDone(profile, &session->sock) > 0;
    // Only a negative result other than PRYN_WOULD_BLOCK is final. Zero, would-block, and a
    // positive result with the handshake still open all go on to the loop.
    if (!done && rc < 0 && rc != PRYN_WOULD_BLOCK) {
        OS_DIAG_trace("%s: PRYN_Connect: Unable to set client server session sid %d", fn,
                      PRYN_GetSessionId(profile, &session->sock));
        return failed_handshake(session);
    }
    for (int round = 0; !done; ++round) {
        // Tested before the wait: rounds 0 to 19 each wait and try once, and round 20 gives up,
        // which makes 21 calls of PRYN_Connect at most.
        if (round == kClientRounds) {
            OS_DIAG_trace("%s: reached max retries number.", fn);
            return failed_handshake(session);
        }
        (void)os_comm::wait_socket(session->sock, false, kClientWaitSeconds);
        rc = PRYN_Connect(profile, 2, &session->sock, 0, 0, "", "");
        if (rc > 0 && PRYN_IsHandshakeDone(profile, &session->sock) > 0) {
            done = true;
        } else if (rc < 0 && rc != PRYN_WOULD_BLOCK) {
            OS_DIAG_trace("%s: SSL session failed.", fn);
            return failed_handshake(session);
        }
    }
    return handshake_done(session, fn);
}

// Local time in the style of "Thu Jan 01 00:00:00 1970", which is what 0 gives in UTC: 24
// characters in the C locale, well within the 64. A time that localtime_r cannot convert gives an
// empty text.
std::string local_time_text(std::int64_t seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm tm {};
    char text[64] = "";
    if (localtime_r(&t, &tm) != nullptr) std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm);
    return text;
}

// The session's record at level 4 (cipher and certificates); false when the module gives none.
bool trace_session_info(PRYN_PROFILE* profile, SOCKET* sock, const char* fn) {
    PRYN_SESSION_INFO* info = nullptr;
    PRYN_OPTION option{};
    PRYN_OPTION value{};
    option.code = PRYN_OPT_SESSION_INFO;
    // The module is handed the address of info and puts the record's pointer there. The record is
    // only read here and not freed.
    value.pointer = &info;
    if (PRYN_SessionOption(profile, sock, &option, &value) != 0) {
        OS_DIAG_trace("%s: PRYN_SessionOption   failed", fn);
        return false;
    }
    // No record to show in this state is not an error: only a failed option call makes the
    // function return false.
    if (PRYN_GetProfileState(profile) != 2 || info == nullptr) return true;
    OS_DIAG_TRACE(4, "session cipher %s, cert count %d\n", info->cipher, static_cast<int>(info->cert_count));
    // Both the array and each entry may be null; a null entry is skipped and the rest are still
    // shown.
    for (std::uint32_t i = 0; i < info->cert_count && info->certs != nullptr; ++i) {
        const PRYN_CERT* cert = info->certs[i];
        if (cert == nullptr) continue;
        OS_DIAG_TRACE(4, "cert issuer %s\n", cert->issuer);
        OS_DIAG_TRACE(4, "cert subject %s\n", cert->subject);
        // The two temporary strings live until the end of this statement, long enough for the
        // trace to read their c_str() pointers.
        OS_DIAG_TRACE(4, "cert valid from %s to %s", local_time_text(cert->valid_from).c_str(),
                      local_time_text(cert->valid_to).c_str());
    }
    return true;
}

// Whole seconds only, so a deadline reckoned from it can be off by up to a second.
std::int64_t now_seconds() { return plat::clock_now().sec; }

// Drives the server handshake. Unlike the client, which counts rounds, it is bounded by one
// deadline taken before the first step, so a peer that sends a little at a time gains no extra
// time.
int real_accept(OS_COMM_SESSION* session) {
    static const char* const fn = "OS_COMM_sess_ssl_accept";
    session->ssl_established = 0;
    PRYN_PROFILE* profile = session->ssl_profile;
    if (profile == nullptr) {
        OS_DIAG_trace("%s: SSL profile is NULL", fn);
        return 2;
    }
    // A peer that never completes the handshake may not keep the thread: the whole handshake
    // gets the session's time-out from its first step.
    const std::int64_t deadline = now_seconds() + (session->timeout > 0 ? session->timeout : kServerWaitSeconds);
    // The critical section covers the first step alone and is left before any wait, so a slow peer
    // does not keep other threads out of it.
    OS_IPC_COMM_SSL_enter_cs();
    int rc = PRYN_Accept(profile, 1, &session->sock, 0, 0, "");
    OS_IPC_COMM_SSL_leave_cs();
    bool done = rc > 0;
    if (!done && rc < 0 && rc != PRYN_WOULD_BLOCK) {
        const char* text = PRYN_GetErrorText(profile, rc);
        OS_DIAG_trace("Error is %s", text != nullptr ? text : "");
        OS_DIAG_trace("%s: Unable to create new server session, ss is %d ", fn, rc);
        return failed_handshake(session);
    }
    if (!done) {
        OS_DIAG_TRACE(4, "%s: New session sid: %d", fn, PRYN_GetSessionId(profile, &session->sock));
        // While the handshake is still open, a failed query for the session's record ends it;
        // after a handshake finished in one step the same failure is ignored.
        if (!trace_session_info(profile, &session->sock, fn)) return failed_handshake(session);
    } else {
        // A handshake done in its first step still shows its certificates.
        (void)trace_session_info(profile, &session->sock, fn);
    }
    while (!done) {
        // Worked out anew each round. With a time-out of 90 the first wait is capped at 60
        // seconds; if that runs out, 30 are left for the next, and after that left is 0 and the
        // accept fails.
        const std::int64_t left = deadline - now_seconds();
        if (left <= 0) {
            OS_DIAG_trace("%s: SSL session failed.", fn);
            return failed_handshake(session);
        }
        (void)os_comm::wait_socket(session->sock, false,
                                   static_cast<int>(left < kServerWaitSeconds ? left : kServerWaitSeconds));
        // Asked before another step is made, so a handshake that is already complete is not driven
        // further. The break leaves done false, which does no harm because the code after the loop
        // does not test it.
        if (PRYN_IsHandshakeDone(profile, &session->sock) > 0) break;
        OS_DIAG_TRACE(4, "%s: hitting non-blocking handshake %d", fn, rc);
        rc = PRYN_Accept(profile, 2, &session->sock, 0, 0, "");
        if (rc > 0 && PRYN_IsHandshakeDone(profile, &session->sock) > 0) {
            done = true;
        } else if (rc < 0 && rc != PRYN_WOULD_BLOCK) {
            OS_DIAG_trace("%s: SSL session failed.", fn);
            return failed_handshake(session);
        }
    }
    return handshake_done(session, fn);
}

// This and the next three functions pass straight through to the module and give its calls the
// exact signatures that the seam's pointers need.
int real_read(PRYN_PROFILE* profile, SOCKET* sock, char* buffer, int size) {
    return PRYN_read(profile, sock, buffer, size);
}
int real_write(PRYN_PROFILE* profile, SOCKET* sock, const char* buffer, int length) {
    return PRYN_Write(profile, sock, buffer, length);
}
int real_terminate(PRYN_PROFILE* profile, SOCKET* sock) { return PRYN_Terminate(profile, sock); }
int real_session_id(PRYN_PROFILE* profile, SOCKET* sock) { return PRYN_GetSessionId(profile, sock); }

// The initialisers follow the member order of OS_COMM_ssl_seam. Connect and accept share one type,
// as do terminate and session_id, so swapping either pair would still compile.
const OS_COMM_ssl_seam kDefaults{real_ssl_init, real_connect,    real_accept,    real_read,
                                 real_write,    real_terminate, real_session_id};

// The seam is swapped as a whole: readers take one consistent copy.
std::atomic<const OS_COMM_ssl_seam*> g_seam{&kDefaults};
// Two slots, so that a new set can be filled in while readers still use the one in force.
OS_COMM_ssl_seam g_installed[2];
std::atomic<int> g_slot{0};

bool config_value(const char* table, const char* key, char* value, std::size_t size) {
    value[0] = '\0';
    return GM_PARAM_get_sized(table, key, value, size) == 1;
}

}  // namespace

// Fills the slot that was not filled last and publishes it. Installs must come one after another:
// two at once would choose the same slot.
void os_comm_set_ssl_seam(const OS_COMM_ssl_seam* seam) {
    if (seam == nullptr) {
        g_seam.store(&kDefaults);
        return;
    }
    // g_slot starts at 0, so the first install fills slot 1, the second slot 0, and so on;
    // restoring the defaults leaves it unchanged.
    int slot = 1 - g_slot.load();
    OS_COMM_ssl_seam& s = g_installed[slot];
    s.ssl_init = seam->ssl_init != nullptr ? seam->ssl_init : kDefaults.ssl_init;
    s.sess_ssl_connect = seam->sess_ssl_connect != nullptr ? seam->sess_ssl_connect : kDefaults.sess_ssl_connect;
    s.sess_ssl_accept = seam->sess_ssl_accept != nullptr ? seam->sess_ssl_accept : kDefaults.sess_ssl_accept;
    s.read = seam->read != nullptr ? seam->read : kDefaults.read;
    s.write = seam->write != nullptr ? seam->write : kDefaults.write;
    s.terminate = seam->terminate != nullptr ? seam->terminate : kDefaults.terminate;
    s.session_id = seam->session_id != nullptr ? seam->session_id : kDefaults.session_id;
    g_slot.store(slot);
    // Stored last, so a reader that loads the pointer finds every member already filled in.
    g_seam.store(&s);
}

// The reference may point into an install slot that a later install fills again, so use it for the
// step at hand and do not keep it.
const OS_COMM_ssl_seam& os_comm_ssl() { return *g_seam.load(); }

// Returns 1 for SSL and 0 for none. The tests run in order of precedence: the kind of process
// first, then the general SSL switch, then the connection type from the configuration. A remote
// utility therefore gets SSL even when the switch is off.
int OS_COMM_get_current_ssl_mode(const char* node, OS_COMM_PROC proc) {
    static const char* const fn = "OS_COMM_get_current_ssl_mode";
    if (proc == OS_COMM_PROC_AM || proc == OS_COMM_PROC_EVENT_CHANNEL || proc == OS_COMM_PROC_JAVA) {
        OS_DIAG_TRACE(4, "%s: SSL mode OFF - AS/AM/Agent Java Process or ATW/AT communication", fn);
        return 0;
    }
    if (proc == OS_COMM_PROC_REMOTE_UTILITY) {
        OS_DIAG_TRACE(4, "%s: SSL mode ON for agent remote utilities communication", fn);
        return 1;
    }
    if (GM_PARAM_is_SSL_Y(1) != 1) {
        OS_DIAG_TRACE(4, "%s: NO SSL mode.", fn);
        return 0;
    }
    const char* table = OS_PROC_config_file();
    char java_ar[GM_PARAM_GET_SIZE];
    if (!config_value(table, "JAVA_AR", java_ar, sizeof java_ar)) std::strcpy(java_ar, "Y");
    if (proc == OS_COMM_PROC_UTILITY && (node == nullptr || std::strcmp(node, "127.0.0.1") != 0)) {
        OS_DIAG_TRACE(4, "%s: Utility bypass when java is not running, sending directly to host %s", fn,
                      node != nullptr ? node : "");
        std::strcpy(java_ar, "N");
    }
    char persistent[GM_PARAM_GET_SIZE] = "Y";
    // PERSISTENT_CONNECTION is read only when JAVA_AR begins with N; otherwise persistent keeps
    // its "Y". If the parameter is needed but missing or empty, the answer is no SSL, also for
    // OS_COMM_PROC_AR_NS.
    if (java_ar[0] == 'N') {
        if (!config_value(table, "PERSISTENT_CONNECTION", persistent, sizeof persistent) || persistent[0] == '\0') {
            OS_DIAG_trace("%s: Unable to get persistent connection mode from CONFIG .", fn);
            return 0;
        }
    }
    // With JAVA_AR=N and PERSISTENT_CONNECTION=N this returns 1. With JAVA_AR=Y the text is still
    // "Y", and only the AR to NS test below can give 1.
    if (std::strcmp(persistent, "N") == 0) {
        OS_DIAG_TRACE(4, "%s: transient connection. use SSL mode.", fn);
        return 1;
    }
    if (proc == OS_COMM_PROC_AR_NS) {
        OS_DIAG_TRACE(4, "%s: connection is between AR and NS, use SSL mode.", fn);
        return 1;
    }
    OS_DIAG_TRACE(4, "%s: connection is between AR and internal process, no SSL mode.", fn);
    return 0;
}

// Returns 1 when the value may be set and 2 when not, also for any key but COMMOPT. A value with
// SSL= is judged by that part alone, whatever JAVA_AR says.
int OS_COMM_validate_commopt(const char* key, const char* value) {
    static const char* const fn = "OS_COMM_validate_commopt";
    if (key == nullptr || value == nullptr || std::strcmp(key, "COMMOPT") != 0) return 2;
    char java_ar[GM_PARAM_GET_SIZE];
    if (!config_value("CONFIG", "JAVA_AR", java_ar, sizeof java_ar)) std::strcpy(java_ar, "Y");
    if (const char* ssl = std::strstr(value, "SSL="); ssl != nullptr) {
        // Only the character after the first "SSL=" counts: "SSL=Yes" passes, while "SSL=" at the
        // end of the text is refused because the terminator is found there.
        if (ssl[4] != 'N' && ssl[4] != 'Y') {
            OS_DIAG_trace("Invalid SSL mode.");
            return 2;
        }
        return 1;
    }
    if (std::strcmp(value, "HTTPS") == 0) return 1;
    // Reached only by values that neither contain SSL= nor equal HTTPS.
    if (java_ar[0] == 'N') {
        OS_DIAG_trace("%s: Mode (%s) is not permitted when %s=%s.", fn, value, "JAVA_AR", java_ar);
        return 2;
    }
    return 1;
}

// The public entries call whatever is installed; by default that is real_ssl_init, which takes the
// mutex and comes back through os_comm_guarded_ssl_init.
int OS_COMM_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc) {
    return os_comm_ssl().ssl_init(profile, mode, proc);
}

int os_comm_sess_ssl_connect(OS_COMM_SESSION* session) { return os_comm_ssl().sess_ssl_connect(session); }

int OS_COMM_sess_ssl_accept(OS_COMM_SESSION* session) { return os_comm_ssl().sess_ssl_accept(session); }

// Brings the session's profile into line with the current mode. Nothing changes when they already
// agree; a profile no longer wanted is dropped, and a missing one is fetched. No handshake is made
// here.
int os_comm_checkSslMode(OS_COMM_SESSION* session, OS_COMM_PROC proc) {
    const OS_COMM_ssl_seam& ssl = os_comm_ssl();
    bool wanted = OS_COMM_get_current_ssl_mode("", proc) == 1;
    bool have = session->ssl_profile != nullptr;
    if (wanted == have) return 1;
    if (have) {
        OS_DIAG_TRACE(4, "checkingSSl: PRYN_Terminate SSL session ( fd = %lld)", static_cast<long long>(session->sock));
        if (ssl.terminate(session->ssl_profile, &session->sock) != 0) {
            OS_DIAG_trace("PRYN_Terminate: Unable to close session %d \n",
                          ssl.session_id(session->ssl_profile, &session->sock));
        }
        // Cleared even when the terminate call failed. Only the session's pointer goes: the cached
        // profile stays for other sessions.
        session->ssl_profile = nullptr;
        return 1;
    }
    if (ssl.ssl_init(&session->ssl_profile, session->mode, proc) != 1) {
        OS_DIAG_trace("os_comm_checkSslMode : cannot initialize SSL!");
        return 2;
    }
    return 1;
}

int os_comm_guarded_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc) {
    return guarded_ssl_init(profile, mode, proc);
}

// Copies the values out with memcpy, so the pointers need no particular alignment. For 7 and 9 it
// returns -2, for equal sockets 0.
int ssl_handle_Compare(const void* a, const void* b) {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::memcpy(&x, a, sizeof x);
    std::memcpy(&y, b, sizeof y);
    OS_DIAG_TRACE(4, "ssl_handle_Compare: %d <?> %d", x, y);
    return static_cast<int>(static_cast<std::int64_t>(x) - y);
}

// Reads the password through a policy built for this one call, without the cache or the mutex. The
// buffer must have room for OS_COMM_KEYSTORE_PASSWORD_SIZE bytes, since that size is passed on
// unseen.
int OS_COMM_get_keystore_password(char* buffer) {
    static const char* const fn = "OS_COMM_get_keystore_password";
    if (buffer == nullptr) return 2;
    char site[OS_FILE_KEY_PATH_SIZE];
    char app[OS_FILE_KEY_PATH_SIZE];
    if (OS_FILE_build_registry_path(site, "SecurityPolicy\\site") != 1 ||
        OS_FILE_build_registry_path(app, "SecurityPolicy\\AG") != 1) {
        OS_DIAG_TRACE(1, "%s ERROR: OS_FILE_build_registry_path failed", fn);
        return 2;
    }
    // Returns before this point need no TAVO_Term; once the start succeeds, every path runs to the
    // common end below.
    if (TAVO_Init() != 0) {
        OS_DIAG_TRACE(1, "%s ERROR: TAVO_Init failed", fn);
        return 2;
    }
    int rc = 2;
    TAVO_POLICY* policy = TAVO_Policy_New(site, app, TAVO_ROLE_SERVER);
    if (policy == nullptr) {
        OS_DIAG_TRACE(1, "%s ERROR: TAVO_Policy_New failed", fn);
    } else if (TAVO_Policy_InitSecurityPolicy(policy) != 0) {
        OS_DIAG_TRACE(1, "%s ERROR: TAVO_Policy_InitSecurityPolicy failed", fn);
    } else if (TAVO_Policy_Load(policy) != 0) {
        OS_DIAG_TRACE(1, "%s ERROR: TAVO_Policy_Load failed", fn);
    } else {
        if (TAVO_Policy_GetPassword(policy, buffer, OS_COMM_KEYSTORE_PASSWORD_SIZE) == 0) {
            rc = 1;
        } else {
            OS_DIAG_TRACE(1, "%s ERROR: TAVO_Policy_GetPassword failed", fn);
        }
        // Undoes TAVO_Policy_Load, so it belongs in this branch alone, and it must come before the
        // policy is freed.
        TAVO_Policy_Unload(policy);
    }
    // The policy and the library start are this reader's own: both end here.
    TAVO_Policy_Free(policy);
    TAVO_Term();
    return rc;
}

// Sessions must have let go of their profiles first, since their pointers are no longer valid
// afterwards. The next profile request builds anew.
void os_comm_ssl_forget_profiles_for_tests() {
    std::lock_guard<std::mutex> lock(g_cache.lock);
    TAVO_Policy_Free(g_cache.server_policy);
    TAVO_Policy_Free(g_cache.client_policy);
    g_cache.server_policy = g_cache.client_policy = nullptr;
    g_cache.server_profile = g_cache.client_profile = nullptr;
    // One TAVO_Term for each counted start, after the policies are freed: a count of 3 gives three
    // calls and ends at 0.
    for (; g_cache.library_starts > 0; --g_cache.library_starts) TAVO_Term();
}
