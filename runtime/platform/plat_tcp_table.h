// The kernel's TCP tables (/proc/net/tcp, /proc/net/tcp6) read row by row: the listening
// endpoints the port tests look for. Also which peer addresses are this machine's own. The owner
// of one socket is asked of the kernel directly (plat_sock_owner.h).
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

// The endpoint of a socket address (AF_INET or AF_INET6); an IPv4-mapped IPv6 address becomes its
// IPv4 address. false for another family.
bool tcp_endpoint_of(const sockaddr_storage& a, TcpEndpoint* out);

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

// True for an address of the loopback network: 127.0.0.0/8, ::1 and IPv4-mapped 127.x.
bool is_loopback(const sockaddr_storage& addr);
// Whether the address is one of this machine's own: loopback, or an address of one of its
// interfaces (a peer there is a process of this machine, whatever address it connects from).
// unknown when the interfaces cannot be listed (the process is out of descriptors or memory)
// and the address is not loopback.
enum class AddressOrigin { this_machine, elsewhere, unknown };
AddressOrigin address_origin(const sockaddr_storage& addr);

}  // namespace plat
