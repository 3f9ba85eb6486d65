// The SSL steps of the session layer go through this one interface, so that the SSL sessions
// (profile building under the machine-wide lock, the handshakes and the PRYN_* calls of the
// session module) can be put in without touching the plain session code.
//
// Until it is filled, the defaults stand in: building a profile answers 2 (so kind 9, which always
// wants SSL, always fails), the handshakes answer 2, PRYN_read and PRYN_Write answer -1,
// PRYN_Terminate 0 and the session id 0. With them os_comm_checkSslMode answers 1 when SSL is not
// wanted and 2 when it is. Each default says so in its trace line.
#pragma once

#include "runtime/comm/os_comm.h"

struct OS_COMM_ssl_seam {
    // OS_COMM_ssl_init: the process's profile of the role of the mode; 1, 2.
    int (*ssl_init)(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc);
    // The client handshake (os_comm_sess_ssl_connect) and the server one (OS_COMM_sess_ssl_accept):
    // 1 established (and ssl_established set), 2 failure.
    int (*sess_ssl_connect)(OS_COMM_SESSION* session);
    int (*sess_ssl_accept)(OS_COMM_SESSION* session);
    // PRYN_read / PRYN_Write: bytes moved (> 0), 0 peer closed (read), -32 would block, other
    // negative error.
    int (*read)(PRYN_PROFILE* profile, SOCKET* sock, char* buffer, int size);
    int (*write)(PRYN_PROFILE* profile, SOCKET* sock, const char* buffer, int length);
    // PRYN_Terminate: 0 closed, else failure; PRYN_GetSessionId: the module's id (traced only).
    int (*terminate)(PRYN_PROFILE* profile, SOCKET* sock);
    int (*session_id)(PRYN_PROFILE* profile, SOCKET* sock);
};

inline constexpr int PRYN_WOULD_BLOCK = -32;

// Installs the steps; a null member or a null argument keeps (restores) the default.
void os_comm_set_ssl_seam(const OS_COMM_ssl_seam* seam);
// The steps in force.
const OS_COMM_ssl_seam& os_comm_ssl();
