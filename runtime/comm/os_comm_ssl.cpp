// Whether a connection runs over SSL, the check of new COMMOPT values, and the SSL steps through
// their seam.
#include <atomic>
#include <cstring>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_ssl.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"

namespace {

int no_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE, OS_COMM_PROC) {
    OS_DIAG_trace("OS_COMM_ssl_init: SSL sessions are not available (stand-in), no profile");
    if (profile != nullptr) *profile = nullptr;
    return 2;
}
int no_handshake(OS_COMM_SESSION* session) {
    OS_DIAG_trace("SSL handshake: SSL sessions are not available (stand-in)");
    if (session != nullptr) session->ssl_established = 0;
    return 2;
}
int no_read(PRYN_PROFILE*, SOCKET*, char*, int) {
    OS_DIAG_trace("PRYN_read: SSL sessions are not available (stand-in)");
    return -1;
}
int no_write(PRYN_PROFILE*, SOCKET*, const char*, int) {
    OS_DIAG_trace("PRYN_Write: SSL sessions are not available (stand-in)");
    return -1;
}
int no_terminate(PRYN_PROFILE*, SOCKET*) {
    OS_DIAG_TRACE(4, "PRYN_Terminate: SSL sessions are not available (stand-in)");
    return 0;
}
int no_session_id(PRYN_PROFILE*, SOCKET*) { return 0; }

const OS_COMM_ssl_seam kDefaults{no_ssl_init, no_handshake, no_handshake, no_read, no_write, no_terminate,
                                 no_session_id};

// The seam is swapped as a whole: readers take one consistent copy.
std::atomic<const OS_COMM_ssl_seam*> g_seam{&kDefaults};
OS_COMM_ssl_seam g_installed[2];
std::atomic<int> g_slot{0};

bool config_value(const char* table, const char* key, char* value, std::size_t size) {
    value[0] = '\0';
    return GM_PARAM_get_sized(table, key, value, size) == 1;
}

}  // namespace

void os_comm_set_ssl_seam(const OS_COMM_ssl_seam* seam) {
    if (seam == nullptr) {
        g_seam.store(&kDefaults);
        return;
    }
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
    g_seam.store(&s);
}

const OS_COMM_ssl_seam& os_comm_ssl() { return *g_seam.load(); }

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
    if (java_ar[0] == 'N') {
        if (!config_value(table, "PERSISTENT_CONNECTION", persistent, sizeof persistent) || persistent[0] == '\0') {
            OS_DIAG_trace("%s: Unable to get persistent connection mode from CONFIG .", fn);
            return 0;
        }
    }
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

int OS_COMM_validate_commopt(const char* key, const char* value) {
    static const char* const fn = "OS_COMM_validate_commopt";
    if (key == nullptr || value == nullptr || std::strcmp(key, "COMMOPT") != 0) return 2;
    char java_ar[GM_PARAM_GET_SIZE];
    if (!config_value("CONFIG", "JAVA_AR", java_ar, sizeof java_ar)) std::strcpy(java_ar, "Y");
    if (const char* ssl = std::strstr(value, "SSL="); ssl != nullptr) {
        if (ssl[4] != 'N' && ssl[4] != 'Y') {
            OS_DIAG_trace("Invalid SSL mode.");
            return 2;
        }
        return 1;
    }
    if (std::strcmp(value, "HTTPS") == 0) return 1;
    if (java_ar[0] == 'N') {
        OS_DIAG_trace("%s: Mode (%s) is not permitted when %s=%s.", fn, value, "JAVA_AR", java_ar);
        return 2;
    }
    return 1;
}

int OS_COMM_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc) {
    return os_comm_ssl().ssl_init(profile, mode, proc);
}

int os_comm_sess_ssl_connect(OS_COMM_SESSION* session) { return os_comm_ssl().sess_ssl_connect(session); }

int OS_COMM_sess_ssl_accept(OS_COMM_SESSION* session) { return os_comm_ssl().sess_ssl_accept(session); }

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
        session->ssl_profile = nullptr;
        return 1;
    }
    if (ssl.ssl_init(&session->ssl_profile, session->mode, proc) != 1) {
        OS_DIAG_trace("os_comm_checkSslMode : cannot initialize SSL!");
        return 2;
    }
    return 1;
}
