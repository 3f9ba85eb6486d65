// The kernel's TCP tables read row by row, and the addresses of this machine. The tables print
// each address as the 32-bit words the kernel holds in network order, read in this machine's byte
// order: copying each word back as it is read gives the address bytes again, whatever the order.
#include "runtime/platform/plat_tcp_table.h"

#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>

namespace plat {
namespace {

const char* const kSystemTable4 = "/proc/net/tcp";
const char* const kSystemTable6 = "/proc/net/tcp6";

// Guards both paths below, since set_tcp_table_path may replace one while another thread is about
// to read a table.
std::mutex g_paths_lock;
std::string g_table4 = kSystemTable4;
std::string g_table6 = kSystemTable6;

// Returns a copy made under the lock, so the file is opened and read with the lock released. A
// family other than AF_INET6 gets the IPv4 table.
std::string table_path(int family) {
    std::lock_guard<std::mutex> lock(g_paths_lock);
    return family == AF_INET6 ? g_table6 : g_table4;
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// n hex digits as a number; false when one is not a digit.
bool hex_number(const char* text, std::size_t n, std::uint32_t* out) {
    // Each digit shifts the value four bits: "1F90" goes 1, 31, 505, 8080. Up to eight digits fit;
    // more would push the leading ones out. *out is written only when all n are digits.
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const int d = hex_digit(text[i]);
        if (d < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    *out = v;
    return true;
}

// "ADDR:PORT" with 8 (IPv4) or 32 (IPv6) digits of address and 4 of port.
bool parse_endpoint(const char* text, int family, TcpEndpoint* out) {
    const std::size_t words = family == AF_INET6 ? 4 : 1;
    // The exact length, 13 characters for IPv4 and 37 for IPv6, keeps the fixed offsets used below
    // inside the text.
    if (std::strlen(text) != words * 8 + 1 + 4 || text[words * 8] != ':') return false;
    *out = TcpEndpoint{};
    out->family = family;
    for (std::size_t i = 0; i < words; ++i) {
        std::uint32_t word = 0;
        if (!hex_number(text + i * 8, 8, &word)) return false;
        // On a little-endian machine "0100007F" becomes the bytes 7F 00 00 01, which is 127.0.0.1.
        std::memcpy(out->addr + i * 4, &word, 4);
    }
    std::uint32_t port = 0;
    if (!hex_number(text + words * 8 + 1, 4, &port)) return false;
    // The table prints the port as a plain number, already in host order, so it needs no ntohs,
    // unlike the ports in tcp_endpoint_of.
    out->port = static_cast<int>(port);
    return true;
}

bool same(const TcpEndpoint& a, const TcpEndpoint& b) {
    const std::size_t n = a.family == AF_INET6 ? 16 : 4;
    return a.family == b.family && a.port == b.port && std::memcmp(a.addr, b.addr, n) == 0;
}

// Copies just the size that b's own family has, because the interface list need not provide a
// whole sockaddr_storage behind the pointer. Entries of other families, such as link-layer ones,
// never match.
bool same_address(const sockaddr_storage& a, const sockaddr* b) {
    TcpEndpoint x;
    TcpEndpoint y;
    sockaddr_storage copy{};
    if (b->sa_family == AF_INET) {
        std::memcpy(&copy, b, sizeof(sockaddr_in));
    } else if (b->sa_family == AF_INET6) {
        std::memcpy(&copy, b, sizeof(sockaddr_in6));
    } else {
        return false;
    }
    if (!tcp_endpoint_of(a, &x) || !tcp_endpoint_of(copy, &y)) return false;
    // A peer's port says nothing about whose address it is, and would make same() fail.
    x.port = y.port = 0;
    return same(x, y);
}

}  // namespace

bool tcp_endpoint_of(const sockaddr_storage& a, TcpEndpoint* out) {
    *out = TcpEndpoint{};
    if (a.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&a);
        out->family = AF_INET;
        std::memcpy(out->addr, &in->sin_addr, 4);
        out->port = ntohs(in->sin_port);
        return true;
    }
    if (a.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a);
        out->port = ntohs(in6->sin6_port);
        // A dual-stack socket reports an IPv4 peer as ::ffff:a.b.c.d; the IPv4 part is bytes 12 to
        // 15. Reducing it here lets is_loopback and same_address treat both forms alike.
        if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            out->family = AF_INET;
            std::memcpy(out->addr, in6->sin6_addr.s6_addr + 12, 4);
        } else {
            out->family = AF_INET6;
            std::memcpy(out->addr, in6->sin6_addr.s6_addr, 16);
        }
        return true;
    }
    return false;
}

bool parse_tcp_row(const std::string& line, int family, TcpRow* row) {
    // "sl: local remote st tx_queue:rx_queue tr:tm->when retrnsmt uid timeout inode ..."
    char local[64] = "";
    char remote[64] = "";
    char state[8] = "";
    long uid = -1;
    unsigned long inode = 0;
    // The starred fields are skipped and not counted, so a whole row yields five. The heading
    // fails at once, having no number before a colon.
    if (std::sscanf(line.c_str(), " %*u: %63s %63s %7s %*s %*s %*s %ld %*d %lu", local, remote, state, &uid,
                    &inode) != 5) {
        return false;
    }
    // Filled aside so that *row stays untouched when a later check fails.
    TcpRow r;
    std::uint32_t st = 0;
    if (std::strlen(state) != 2 || !hex_number(state, 2, &st)) return false;
    if (!parse_endpoint(local, family, &r.local) || !parse_endpoint(remote, family, &r.remote)) return false;
    if (uid < 0) return false;
    r.state = static_cast<int>(st);
    r.uid = uid;
    r.inode = inode;
    *row = r;
    return true;
}

bool read_tcp_table(int family, const std::function<bool(const TcpRow&)>& visit) {
    std::ifstream in(table_path(family));
    if (!in) return false;
    std::string line;
    while (std::getline(in, line)) {
        TcpRow row;
        if (!parse_tcp_row(line, family, &row)) continue;
        if (!visit(row)) break;
    }
    // Reaching the end of the file or being stopped by visit both count as success; only a read
    // error gives false, and by then visit may already have seen rows.
    return !in.bad();
}

void set_tcp_table_path(int family, const char* path) {
    std::lock_guard<std::mutex> lock(g_paths_lock);
    if (family == AF_INET6) {
        g_table6 = path != nullptr ? path : kSystemTable6;
    } else {
        g_table4 = path != nullptr ? path : kSystemTable4;
    }
}

bool is_loopback(const sockaddr_storage& addr) {
    TcpEndpoint e;
    if (!tcp_endpoint_of(addr, &e)) return false;
    // The bytes are in network order, so the first is the leading one of 127.x.
    if (e.family == AF_INET) return e.addr[0] == 127;
    static const unsigned char kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    return std::memcmp(e.addr, kOne, 16) == 0;
}

AddressOrigin address_origin(const sockaddr_storage& addr) {
    // Loopback is settled first because it needs no interface list, and so gets an answer even
    // when getifaddrs fails.
    if (is_loopback(addr)) return AddressOrigin::this_machine;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return AddressOrigin::unknown;
    bool own = false;
    for (const ifaddrs* i = list; i != nullptr && !own; i = i->ifa_next) {
        // An interface without an address is listed with a null ifa_addr.
        if (i->ifa_addr != nullptr) own = same_address(addr, i->ifa_addr);
    }
    ::freeifaddrs(list);
    return own ? AddressOrigin::this_machine : AddressOrigin::elsewhere;
}

}  // namespace plat
