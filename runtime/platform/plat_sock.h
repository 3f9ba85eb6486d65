// Small TCP client calls of the platform layer: IPv4 address look-up, a connect with a time
// limit, a send of a whole buffer, chunked reads and closing. Results are 0 or an error number
// (errno) unless a call says otherwise; the caller owns the descriptor.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <string>

namespace plat {

// The host as a dotted IPv4 address, else the first IPv4 address of its look-up (through the
// resolver in force). 0, or the look-up's error code.
int resolve_ipv4(const std::string& host, sockaddr_in* out);

// Opens a TCP socket and connects it to the address within timeout_ms milliseconds
// (negative: no limit). 0 with *fd set, else the error number (ETIMEDOUT when the time ran
// out) and *fd is -1.
int tcp_connect(const sockaddr_in& addr, int timeout_ms, int* fd);

// Writes all len bytes (a write to a closed peer gives EPIPE, never a signal). 0, or errno.
int send_all(int fd, const char* data, std::size_t len);

// Reads at most size bytes. The count read, 0 when the peer closed, -1 with errno set.
long recv_some(int fd, char* buffer, std::size_t size);

// Shuts the connection down in both directions; 0, or errno.
int shutdown_both(int fd);

// Closes the descriptor (nothing for -1).
void close_socket(int fd);

}  // namespace plat
