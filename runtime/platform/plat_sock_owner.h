// Who owns a TCP socket of this machine, asked of the kernel's socket diagnostics (netlink
// NETLINK_SOCK_DIAG): one exact request and its one answer per question, whatever the number of
// sockets the machine has. The other end of a connection, the socket listening on a local
// address, and the server end of a connection this process made. The /proc tables of the port
// tests are read in plat_tcp_table.cpp.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace plat {

// What a look-up found. On unreadable errno says why the kernel could not be asked.
enum class PeerOwner {
    found,        // *uid is the owner
    not_found,    // the kernel knows no such socket
    unheld,       // the socket is there but no process holds it any more (closed, in time-wait):
                  // the kernel names no owner for it
    unreadable,   // the kernel could not be asked, or the addresses are not TCP addresses of one family
};

// The owner of the socket at the other end of the TCP connection between peer and ours (both
// ends on this machine): the socket whose own end is peer and whose other end is ours. An IPv4
// connection made from an IPv6 socket is found too.
PeerOwner tcp_peer_owner(const sockaddr_storage& peer, const sockaddr_storage& ours, long* uid);
// The same for the connected socket fd (its peer and its own address as the system gives them).
PeerOwner socket_peer_owner(int fd, long* uid);

// The owner of the socket listening on the local address and its port: the one a connection
// made to that address and port reaches (a socket bound to every address included).
PeerOwner tcp_listener_owner(const sockaddr_storage& local, long* uid);

// The owner of the server end of the connection fd made to an address of this machine: the
// socket that accepted it, or, while the connection still waits to be accepted, the socket
// listening where it was made to (whose account the waiting connection belongs to). A server end
// that was accepted and let go is unheld.
PeerOwner server_end_owner(int fd, long* uid);

// One answer of the kernel to a request of sequence seq, as a receive gave its bytes: found
// (with the socket's state, owner and inode; inode 0 is a socket no process holds), not_found,
// or the kernel's error (unreadable, with error the error number). false when the bytes are not
// such an answer.
struct SockDiagAnswer {
    PeerOwner result = PeerOwner::not_found;
    int state = 0;             // TCP state of the socket found (1 established, 3 SYN received, 10 listen ...)
    long uid = -1;
    unsigned long inode = 0;
    int error = 0;
};
bool parse_sock_diag_answer(const void* data, std::size_t size, std::uint32_t seq, SockDiagAnswer* out);

}  // namespace plat
