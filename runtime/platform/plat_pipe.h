// Named pipes ("\\.\pipe\NAME") of the platform layer.
//
// A pipe is a Unix-domain SOCK_SEQPACKET socket in the state root's "pipe" directory (0700:
// only the agent's account can reach it). The name after "\\.\pipe\" is lower-cased (pipe
// names compare without regard to case) and escaped into one file name; a name too long for a
// socket path keeps a prefix and a hash. Messages keep their boundaries.
//
// A server is a listening socket; waiting for a client is accept. A client opens existing
// pipes only: a name nobody listens on fails with kErrFileNotFound. Failures leave a Windows
// code in plat::last_error().
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace plat {

struct PipeServer;   // a listening pipe
struct PipeConn;     // one connected end

// The socket path that stands for a pipe name ("" with kErrInvalidName / kErrFilenameTooLong).
std::string pipe_path(std::string_view name);

// Creates the server of the pipe. A live server of the same name refuses a second one
// (kErrPipeBusy: it holds a lock file beside its socket); a socket file left by a dead server
// is replaced.
PipeServer* pipe_create_server(std::string_view name);
// Waits up to timeout_ms (-1: for ever) for a client. nullptr with kErrWaitTimeout or another code.
PipeConn* pipe_accept(PipeServer* server, std::int64_t timeout_ms);
// The listening descriptor, for callers that wait on several pipes at once (poll); -1 for none.
int pipe_server_fd(const PipeServer* server);
// Closes the server and removes its socket file.
void pipe_close_server(PipeServer* server);

// Connects to an existing pipe.
PipeConn* pipe_open(std::string_view name);
// Sends one message: true when it went whole.
bool pipe_write(PipeConn* conn, const void* data, std::size_t size);
// Receives one message into buf. 1 whole message (*got bytes), 0 the peer closed, -1 error
// (kErrMoreData when the message was longer than size: the rest is lost).
int pipe_read(PipeConn* conn, void* buf, std::size_t size, std::size_t* got);
// The peer's user id (SO_PEERCRED); -1 when it cannot be read.
long pipe_peer_uid(PipeConn* conn);
void pipe_close(PipeConn* conn);

}  // namespace plat
