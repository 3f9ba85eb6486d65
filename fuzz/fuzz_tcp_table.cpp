// The system's TCP tables as the port tests and the admission of local peers read them: the bytes
// are TEMP\tcp_table, read as the IPv4 table and as the IPv6 table. The port tests ask for a few
// ports inside and at the edges of the range (every answer is free, 1, or busy, 48); the owner
// look-up asks for the other end of an IPv4 and of an IPv6 loopback connection, and an owner it
// finds is an account number.
#include <netinet/in.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/os_comm.h"
#include "runtime/platform/plat_tcp_table.h"

namespace {

// The loopback address of the family with the port.
sockaddr_storage loopback(int family, int port) {
    sockaddr_storage a{};
    if (family == AF_INET6) {
        auto* s6 = reinterpret_cast<sockaddr_in6*>(&a);
        s6->sin6_family = AF_INET6;
        s6->sin6_addr = in6addr_loopback;
        s6->sin6_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }
    auto* s4 = reinterpret_cast<sockaddr_in*>(&a);
    s4->sin_family = AF_INET;
    s4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    s4->sin_port = htons(static_cast<std::uint16_t>(port));
    return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& box = fuzzsupport::Sandbox::get();
    box.write("TEMP/tcp_table", data, size);
    static const std::string path = box.agent() + "/TEMP/tcp_table";
    OS_COMM_set_tcp_table_path(path.c_str());
    plat::set_tcp_table_path(AF_INET6, path.c_str());
    for (int port : {1024, 7006, 65535}) {
        fuzzsupport::check_rc("OS_COMM_is_port_free", OS_COMM_is_port_free(port), {1, 48});
    }
    for (int family : {AF_INET, AF_INET6}) {
        long uid = -1;
        const plat::PeerOwner owner = plat::tcp_peer_owner(loopback(family, 50000), loopback(family, 7006), &uid);
        if (owner == plat::PeerOwner::unreadable) std::abort();   // the table is there
        if ((owner == plat::PeerOwner::found) != (uid >= 0)) std::abort();
    }
    box.check_nothing_outside();
    return 0;
}
