// The session layer: every TCP conversation of the runtime. An OS_COMM_HANDLE is one endpoint (the
// listen sockets of a server, or the connected socket of a client); an OS_COMM_SESSION is one
// conversation taken from it. Sockets are non-blocking once a conversation starts and every wait is
// bounded by the time-out of the handle's process kind. Reads take exactly n bytes (or what one
// receive delivers), writes send a whole buffer; framing belongs to the message layer.
//
// The two records are shared with the agent's listener, trackers and utilities, which read
// session.error and session.sender_ip directly: their layout is fixed below.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

// A socket number as the records keep it: signed 64-bit, -1 for none.
using SOCKET = std::int64_t;
inline constexpr SOCKET OS_COMM_NO_SOCKET = -1;

// Communication modes (first argument of OS_COMM_init).
using OS_COMM_MODE = int;
inline constexpr OS_COMM_MODE OS_COMM_SERVER = 0;            // listen, one session per accept
inline constexpr OS_COMM_MODE OS_COMM_SERVER_FIND_PORT = 1;  // as 0, moving off a busy port
inline constexpr OS_COMM_MODE OS_COMM_CLIENT = 2;            // connect to host and port
inline constexpr OS_COMM_MODE OS_COMM_AR_NS_SERVER = 4;      // accept on the caller's ar_ns_sock

// Process kinds (second argument of OS_COMM_init); they pick the time-out and the SSL rule.
using OS_COMM_PROC = int;
inline constexpr OS_COMM_PROC OS_COMM_PROC_LISTENER = 0;
inline constexpr OS_COMM_PROC OS_COMM_PROC_AM = 1;
inline constexpr OS_COMM_PROC OS_COMM_PROC_TRACKER = 2;
inline constexpr OS_COMM_PROC OS_COMM_PROC_EVENT_CHANNEL = 3;
inline constexpr OS_COMM_PROC OS_COMM_PROC_UTILITY = 4;
inline constexpr OS_COMM_PROC OS_COMM_PROC_REQUEST = 5;
inline constexpr OS_COMM_PROC OS_COMM_PROC_AR_NS = 7;
inline constexpr OS_COMM_PROC OS_COMM_PROC_REMOTE_UTILITY = 9;
inline constexpr OS_COMM_PROC OS_COMM_PROC_JAVA = 10;

// Result codes added to the runtime's 1 (success) and 2 (failure).
inline constexpr int OS_COMM_WRITE_TIMEOUT = 6;
inline constexpr int OS_COMM_NOT_AUTHORIZED = 44;
inline constexpr int OS_COMM_TIMEOUT = 46;
inline constexpr int OS_COMM_WOULD_BLOCK = 47;
inline constexpr int OS_COMM_PORT_BUSY = 48;
inline constexpr int CM_SOCK_CLOSE = 51;

inline constexpr std::size_t OS_COMM_TRACE_PATH_SIZE = 501;
inline constexpr int OS_COMM_MAX_IPV6_SOCKS = 50;
inline constexpr std::size_t OS_COMM_SENDER_IP_SIZE = 128;
inline constexpr std::size_t OS_COMM_HOST_SIZE = 128;   // host text kept: 127 characters
inline constexpr std::size_t OS_COMM_MSG_CODE_SIZE = 8; // "AGT7906" and its NUL
inline constexpr int OS_COMM_HTTP_RESPONSE_MAX = 102400;

// The session module's profile (made by the SSL layer; opaque here).
struct PRYN_PROFILE;

struct OS_COMM_HANDLE {
    // Trace head (the same three members begin OS_COMM_SESSION).
    unsigned char trace_active;
    unsigned char trace_initialised;
    char trace_path[OS_COMM_TRACE_PATH_SIZE];
    SOCKET ar_ns_sock;            // mode 4: the socket sessions are accepted on (set by the caller)
    SOCKET sock;                  // IPv4 listen socket, or the client's connected socket
    SOCKET ipv6_socks[OS_COMM_MAX_IPV6_SOCKS];
    SOCKET sock_to_close;         // closed by OS_COMM_shut_one
    std::int32_t mode;
    std::int32_t proc;
    std::int32_t timeout;         // seconds
    std::int32_t host_info;       // answer of the host-information hook, -99 without it
    std::int32_t port;
    std::uint16_t configured_port;
    sockaddr_storage peer;        // client: the address connected to
    std::int32_t ipv6_count;
    std::int32_t last_family;     // 4 or 6: the family of the listen socket of the last accept
    PRYN_PROFILE* ssl_profile;    // process-wide; never freed through the handle
};

struct OS_COMM_SESSION {
    unsigned char trace_active;
    unsigned char trace_initialised;
    char trace_path[OS_COMM_TRACE_PATH_SIZE];
    SOCKET sock;
    std::int32_t mode;
    std::int32_t proc;
    std::int32_t timeout;
    std::int32_t owned_by_thread; // 1: the heap copy of OS_COMM_fork, freed by OS_COMM_sess_close
    sockaddr_storage peer;
    PRYN_PROFILE* ssl_profile;    // null: plain
    unsigned char ssl_established;
    std::int32_t error;           // session.error
    char sender_ip[OS_COMM_SENDER_IP_SIZE];
    std::uint32_t thread_id;
};

static_assert(offsetof(OS_COMM_HANDLE, trace_initialised) == 1);
static_assert(offsetof(OS_COMM_HANDLE, trace_path) == 2);
static_assert(offsetof(OS_COMM_HANDLE, ar_ns_sock) == 504);
static_assert(offsetof(OS_COMM_HANDLE, sock) == 512);
static_assert(offsetof(OS_COMM_HANDLE, ipv6_socks) == 520);
static_assert(offsetof(OS_COMM_HANDLE, sock_to_close) == 920);
static_assert(offsetof(OS_COMM_HANDLE, mode) == 928);
static_assert(offsetof(OS_COMM_HANDLE, configured_port) == 948);
static_assert(offsetof(OS_COMM_HANDLE, peer) == 952);
static_assert(offsetof(OS_COMM_HANDLE, ipv6_count) == 1080);
static_assert(offsetof(OS_COMM_HANDLE, ssl_profile) == 1088);
static_assert(sizeof(OS_COMM_HANDLE) == 1096);
static_assert(offsetof(OS_COMM_SESSION, sock) == 504);
static_assert(offsetof(OS_COMM_SESSION, mode) == 512);
static_assert(offsetof(OS_COMM_SESSION, owned_by_thread) == 524);
static_assert(offsetof(OS_COMM_SESSION, peer) == 528);
static_assert(offsetof(OS_COMM_SESSION, ssl_profile) == 656);
static_assert(offsetof(OS_COMM_SESSION, ssl_established) == 664);
static_assert(offsetof(OS_COMM_SESSION, error) == 668);
static_assert(offsetof(OS_COMM_SESSION, sender_ip) == 672);
static_assert(offsetof(OS_COMM_SESSION, thread_id) == 800);
static_assert(sizeof(OS_COMM_SESSION) == 808);

// ---- Handles and sessions ----------------------------------------------------------------------

// Makes the handle ready: a client connects (5 rounds over every resolved address), a server
// creates its listen sockets. port is the caller's port text: cut at its first '/', and in mode 1
// rewritten with the port moved to; port_size is its buffer size (0: its current length + 1, so a
// longer port number is refused). 1 ready, 2 failure.
int OS_COMM_init(OS_COMM_MODE mode, OS_COMM_PROC proc, const char* host, char* port, OS_COMM_HANDLE* handle,
                 std::size_t port_size = 0);
// One conversation from the handle: 1, 2, 44 (open, peer not authorised), 46 (no connection in
// time), 51 (accepting failed; every listen socket was closed).
int OS_COMM_sess_open(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session);
// Exactly n bytes: n, fewer after a time-out (session.error 46) or a hard error, 0 when the peer
// closed (what came before stays in the buffer), -1 when the server handshake failed.
int OS_COMM_sess_read(OS_COMM_SESSION* session, char* buffer, int n);
// What one receive delivers (at most size bytes): > 0, 0 peer closed, negative on error or time-out.
int OS_COMM_sess_read_all(OS_COMM_SESSION* session, char* buffer, int size);
// The two reads for an exchange that must be over by a deadline (milliseconds of the runtime's
// clock, from OS_COMM_sess_deadline; 0: none): no wait goes beyond it, whatever the peer sends
// meanwhile, and a deadline that passed ends the read as a time-out does (session.error 46).
// The exact one gives the count read also when the peer closed (session.error 0 then).
int OS_COMM_sess_read_by(OS_COMM_SESSION* session, char* buffer, int n, std::int64_t deadline_ms);
int OS_COMM_sess_read_all_by(OS_COMM_SESSION* session, char* buffer, int size, std::int64_t deadline_ms);
// The deadline of an exchange that starts now: the session's time-out from now.
std::int64_t OS_COMM_sess_deadline(const OS_COMM_SESSION* session);
// All n bytes: 1, 2 error, 6 no progress for a whole session time-out.
int OS_COMM_sess_write(OS_COMM_SESSION* session, const char* buffer, int n);
// All first_n bytes of first, then all second_n of second, as OS_COMM_sess_write of their
// concatenation (one write per round on a plain socket); *sent (when given) counts the bytes that
// went out, also on failure.
int OS_COMM_sess_write_two(OS_COMM_SESSION* session, const char* first, int first_n, const char* second, int second_n,
                           int* sent = nullptr);
// Ends the conversation (a client's socket stays with its handle); frees a thread's copy.
// 1, or 2 for an unknown mode.
int OS_COMM_sess_close(OS_COMM_SESSION* session);
// Closes the handle's sockets (not ar_ns_sock or sock_to_close). Always 1.
int OS_COMM_shut(OS_COMM_HANDLE* handle);
// session.error for callers: 46 and 47 as they are, 0 and 1 give 1, anything else 2.
int OS_COMM_sess_error(OS_COMM_SESSION* session);
// 2 when the peer of the handle's socket has closed (or no handle), else 1.
int OS_COMM_is_connection_alive(OS_COMM_HANDLE* handle);
// Direction 0 readable, 1 writable, right now: 1 ready, 2 not ready or a bad direction.
int OS_COMM_is_socket_ready(SOCKET sock, int direction);
// Closes the socket kept in the first word of a caller's record: 1, 2 when closing failed.
int OS_COMM_close_socket(void* record);
// Blocking connect of the handle's sock, then non-blocking: 1, 2 (after a 1 s pause when refused).
int os_comm_nonBlockConnect(OS_COMM_HANDLE* handle, const sockaddr* addr, socklen_t len);
// Write chunk of a socket: SO_SNDBUF less 256 (or SO_SNDBUF below 256), -1 on failure.
int os_comm_get_sndbuf(SOCKET sock);
// Closes the last opened session socket. Not async-signal-safe (it traces): no process installs it.
void os_comm_signal_handler(int signal_number);
// The session peer's numeric address into host (256 bytes, kept when it cannot be had). Always 1.
int OS_COMM_get_server_host(char* host, OS_COMM_SESSION* session);

// ---- Listening sockets, ports and IP authorisation ---------------------------------------------

// 1 free, 48 a listening IPv4 endpoint holds it, 2 outside 1024-65535 or the table unreadable.
int OS_COMM_is_port_free(int port);
// The first free port from configured_port + 128 upward, or -1.
int OS_COMM_find_free_port(OS_COMM_HANDLE* handle);
// Closes sock_to_close: 1, or 2 when none was recorded.
int OS_COMM_shut_one(OS_COMM_HANDLE* handle);
// 1 allowed, 44 not listed in AUTHORIZED_QRN_IP, 2 the list could not be built. 127.0.0.1 is
// always allowed and an entry "*" allows everybody; without the list (missing or empty) only the
// local host (127.0.0.1, ::1) and the addresses of the scheduler server hosts (QRNSHOST and the
// entries of QRNPERMHOSTS) are. The address alone: the account behind a local peer is checked by
// OS_COMM_check_IP_authorized.
int OS_COMM_is_IP_authorized(const char* address);
// Fills session.sender_ip, checks it; the result is also stored in session.error. A peer on this
// machine (a loopback address or one of its interfaces') must connect from a socket of root or of
// the agent's own account, else it is not authorised (44) whatever AUTHORIZED_QRN_IP lists,
// unless an entry "*" lets everybody in; a peer whose socket's account cannot be told is refused.
int OS_COMM_check_IP_authorized(OS_COMM_SESSION* session);
// Checks a configuration value before it is stored: 1 valid, else 2 or 48 with the error text
// (error_size bytes) and the message code (OS_COMM_MSG_CODE_SIZE bytes) filled.
int OS_COMM_validate(const char* validation, const char* name, const char* value, char* error_text,
                     std::size_t error_size, char* message_code);
// The file of the system's IPv4 TCP table ("/proc/net/tcp"); nullptr restores it (tests). The
// IPv6 table is set through plat::set_tcp_table_path.
void OS_COMM_set_tcp_table_path(const char* path);

// ---- SSL decisions -----------------------------------------------------------------------------

// 1 when sessions of the kind to the node use SSL, else 0.
int OS_COMM_get_current_ssl_mode(const char* node, OS_COMM_PROC proc);
// 1 when value may become COMMOPT, 2 when not (or the key is not COMMOPT).
int OS_COMM_validate_commopt(const char* key, const char* value);
// The SSL steps; they run through the seam of os_comm_ssl.h.
int OS_COMM_ssl_init(PRYN_PROFILE** profile, OS_COMM_MODE mode, OS_COMM_PROC proc);
int os_comm_sess_ssl_connect(OS_COMM_SESSION* session);
int OS_COMM_sess_ssl_accept(OS_COMM_SESSION* session);
// Brings a session's profile in line with the current decision: 1, or 2 when a needed profile
// could not be built.
int os_comm_checkSslMode(OS_COMM_SESSION* session, OS_COMM_PROC proc);

// ---- Local HTTP to the Java process ------------------------------------------------------------

// Sends request ("METHOD /target", no line end) with an optional body to 127.0.0.1 on the port
// found under port_key in JAVACONF and reads the answer until the process closes. With a body the
// answer's body goes back into body (body_size bytes); the outcome text and " \n" go into response
// (response_size bytes). Both are cut at their sizes. 1 answered, 2 failure, 48 nobody answered.
int OS_COMM_http_request(const char* port_key, const char* request, char* body, int body_length,
                         std::size_t body_size, char* response, std::size_t response_size);
// "GET /admin/health/status"; the outcome text into response (response_size bytes).
int OS_COMM_check_java_proc_health(const char* port_key, char* response, std::size_t response_size);

// ---- Communication trace and message peek ------------------------------------------------------

// Sets up the handle's trace head from CONFIG COMM_TRACE once. Always 1.
int OS_COMM_trace_initialze(OS_COMM_HANDLE* handle);
// Follows COMM_TRACE of the process's table into the session's head; 1 when an entry would be
// written now, else 0 (callers format nothing while this is 0).
int OS_COMM_trace_is_on(OS_COMM_SESSION* session);
// One entry (time line, the text, a line end) appended to the trace file with one write: 0 when
// the trace is off, 1 written, 2 when the file could not be opened.
int OS_COMM_trace_write(OS_COMM_SESSION* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
// As OS_COMM_trace_write, for a caller whose OS_COMM_trace_is_on answered 1 just now on this
// thread (COMM_TRACE is not looked up again: the session's head answers).
int OS_COMM_trace_write_on(OS_COMM_SESSION* session, const char* format, ...) __attribute__((format(printf, 2, 3)));
// With PEEK_SOCKET_BUFFER "Y", traces how many bytes wait in the socket (never their text). 1.
int OS_COMM_msg_peek(SOCKET sock);

// ---- Request threads ---------------------------------------------------------------------------

// Starts routine on a detached thread with a heap copy of the session (the thread owns it and
// OS_COMM_sess_close frees it). 2 started (session->thread_id set), 1 not started (the caller
// keeps and closes its session).
int OS_COMM_fork(void* (*routine)(void* session), OS_COMM_HANDLE* handle, OS_COMM_SESSION* session,
                 OS_COMM_PROC proc);
// 1 on a thread OS_COMM_fork started for a session whose peer is not authorised (session.error
// 44), else 0: what such a thread reads comes from a sender that is refused, and it leaves nothing
// behind of it (the message layer writes none of its job files).
int OS_COMM_serving_refused_peer();
// Marks the calling thread as serving a refused sender from now on: a request thread that finds
// its sender refused by what the message itself says (its server host) before unpacking it.
void OS_COMM_mark_refused_peer();

// ---- Connections shared by several threads -----------------------------------------------------

// Marks a connection as shared: from then on OS_COMM_sess_write on any session holding one of its
// descriptors writes its whole buffer under one lock of the connection, so that messages written
// by several threads never interleave. Unshare before the owner closes its descriptor.
void OS_COMM_share_socket(SOCKET sock);
void OS_COMM_unshare_socket(SOCKET sock);
// A descriptor of its own on the same connection for another thread (closed by that thread), or
// OS_COMM_NO_SOCKET.
SOCKET OS_COMM_share_copy(SOCKET sock);
