// Helpers shared by the files of the session layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/comm/os_comm.h"
#include "runtime/platform/plat_net.h"

namespace os_comm {

inline int fd_of(SOCKET s) { return static_cast<int>(s); }

// The system's text of an errno value (for messages that give the number and its text).
std::string error_text(int err);

// The numeric text of an address; false when it cannot be had.
bool numeric_address(const sockaddr_storage& addr, std::string& out);

// "localhost" with the port, looked up afresh (the event listener) or kept for the last port and
// family asked for (senders and clients): 0, or the look-up's code with its text in error.
int lookup_localhost(const char* port, std::vector<plat::NetAddr>& out, std::string& error);
int lookup_localhost_kept(const char* port, std::vector<plat::NetAddr>& out, std::string& error);

// Waits for the socket to become readable (write false) or writable: 1 ready, 0 the time ran out,
// -1 the wait failed (errno kept).
int wait_socket(SOCKET sock, bool write, int timeout_seconds);
int wait_socket_ms(SOCKET sock, bool write, std::int64_t timeout_ms);

// Records the socket of the last opened session (read by os_comm_signal_handler).
void set_last_session_socket(SOCKET sock);

// Server set-up of OS_COMM_init over the resolved addresses (host "localhost" or the listen
// host; nullptr for every interface). 1 ready, 2 no listen socket.
int server_setup(OS_COMM_HANDLE* handle, const std::vector<plat::NetAddr>& addrs, const char* host,
                 const char* port_text);
// Mode 1's check of the port before the look-up: may rewrite the port text. 1, or 2.
int move_busy_port(OS_COMM_HANDLE* handle, char* port_text, std::size_t port_size);
// Accepting a server session (modes 0, 1 and 4).
int server_accept(OS_COMM_HANDLE* handle, OS_COMM_SESSION* session);

// The scheduler server's hosts: CONFIG QRNSHOST, then the entries of QRNPERMHOSTS, trimmed and
// joined by '|' (empty when none is set).
std::string server_hosts();

// Forgets the process-wide flags (the warnings said once, the hooks given up on): tests only.
void reset_process_flags_for_tests();

// Copies the trace head of a handle into the session or back.
template <typename From, typename To>
void copy_trace_head(const From& from, To& to) {
    to.trace_active = from.trace_active;
    to.trace_initialised = from.trace_initialised;
    static_assert(sizeof to.trace_path == sizeof from.trace_path);
    for (std::size_t i = 0; i < sizeof to.trace_path; ++i) to.trace_path[i] = from.trace_path[i];
}

// The write lock of a shared socket, or none (os_comm_shared.cpp).
std::shared_ptr<std::mutex> shared_write_lock(SOCKET sock);

}  // namespace os_comm
