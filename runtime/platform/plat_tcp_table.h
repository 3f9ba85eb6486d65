// The kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) read row by row: the listening
// endpoints the port tests look for, and the account that owns the other end of a connection
// whose peer is on this machine. Also which peer addresses are this machine's own.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>
#include <string>

namespace plat {

// One end of a TCP connection as the tables show it: the address in network byte order (IPv4
// in the first four bytes) and the port.
struct TcpEndpoint {
    int family = 0;   // AF_INET or AF_INET6
    unsigned char addr[16] = {};
    int port = 0;
};

struct TcpRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    int state = 0;            // kTcpListen, kTcpEstablished, ...
    long uid = -1;            // the account that made the socket
    unsigned long inode = 0;  // 0: no process holds the socket any more
};

inline constexpr int kTcpEstablished = 0x01;
inline constexpr int kTcpListen = 0x0A;

// One row of a table of the family (AF_INET: /proc/net/tcp, AF_INET6: /proc/net/tcp6); false
// for the heading and for a line that is not a whole row.
bool parse_tcp_row(const std::string& line, int family, TcpRow* row);

// Calls visit with each row of the family's table until it answers false. false when the
// table cannot be read.
bool read_tcp_table(int family, const std::function<bool(const TcpRow&)>& visit);

// The file read as the family's table; nullptr restores the system's (tests).
void set_tcp_table_path(int family, const char* path);

// The owner of the socket at the other end of a TCP connection, looked up in the tables as the
// row whose local end is the peer's address and port and whose remote end is ours. An IPv4
// connection is also looked for in the IPv6 table in its IPv4-mapped form (a peer's IPv6
// socket reaching an IPv4 address).
enum class PeerOwner {
    found,        // *uid is the owner
    not_found,    // no row of any table is that socket
    unheld,       // its row is a socket no process holds any more (the kernel shows no owner)
    unreadable,   // a table could not be read, or the addresses are not TCP addresses
};
PeerOwner tcp_peer_owner(const sockaddr_storage& peer, const sockaddr_storage& ours, long* uid);
// The same for the connected socket fd (its peer and its own address as the system gives them).
PeerOwner socket_peer_owner(int fd, long* uid);

// True for an address of the loopback network: 127.0.0.0/8, ::1 and IPv4-mapped 127.x.
bool is_loopback(const sockaddr_storage& addr);
// Whether the address is one of this machine's own: loopback, or an address of one of its
// interfaces (a peer there is a process of this machine, whatever address it connects from).
// unknown when the interfaces cannot be listed (the process is out of descriptors or memory)
// and the address is not loopback.
enum class AddressOrigin { this_machine, elsewhere, unknown };
AddressOrigin address_origin(const sockaddr_storage& addr);

}  // namespace plat
