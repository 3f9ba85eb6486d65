// The SSL steps of the session layer go through this one interface, so that the SSL sessions
// (profile building under the machine-wide lock, the handshakes and the PRYN_* calls of the
// session module) can be put in without touching the plain session code.
//
// The defaults are the real steps of os_comm_ssl.cpp; tests put their own in to reach a branch
// that the session module double cannot show.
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

// The profile step run under the machine-wide mutex "MORVEX_Protect_SSL": hands out the cached
// profile of the role, or builds it from the security policy. 1, 2.
int os_comm_guarded_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc);
// The session module's comparator of two sockets (the first 32 bits of each): a - b.
int ssl_handle_Compare(const void* a, const void* b);
// The keystore password from the server policy into buffer (OS_COMM_KEYSTORE_PASSWORD_SIZE
// bytes): 1, or 2. The password is never traced.
inline constexpr int OS_COMM_KEYSTORE_PASSWORD_SIZE = 4096;
int OS_COMM_get_keystore_password(char* buffer);
// Frees the cached profiles and their policies and ends the library starts they made (tests).
void os_comm_ssl_forget_profiles_for_tests();
