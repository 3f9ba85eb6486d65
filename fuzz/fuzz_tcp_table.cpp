// What the kernel hands the agent about its TCP sockets. The bytes are TEMP\tcp_table, read as the
// IPv4 table and as the IPv6 table by the port tests, which ask for a few ports inside and at the
// edges of the range (every answer is free, 1, or busy, 48); each of their lines is also read as a
// row of either table. The same bytes are read as the kernel's answer to a question about one
// socket: what is taken from it is an owner only of a socket some process holds.
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/fuzz_support.h"
#include "runtime/comm/os_comm.h"
#include "runtime/platform/plat_sock_owner.h"
#include "runtime/platform/plat_tcp_table.h"

namespace {

void check_rows(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        for (int family : {AF_INET, AF_INET6}) {
            plat::TcpRow row;
            if (!plat::parse_tcp_row(line, family, &row)) continue;
            if (row.uid < 0 || row.local.port < 0 || row.local.port > 65535 || row.remote.port < 0 ||
                row.remote.port > 65535 || row.state < 0 || row.state > 255) {
                std::abort();
            }
        }
    }
}

void check_answer(const std::uint8_t* data, std::size_t size) {
    plat::SockDiagAnswer a;
    if (!plat::parse_sock_diag_answer(data, size, 1, &a)) return;
    switch (a.result) {
        case plat::PeerOwner::found:
            if (a.inode == 0 || a.uid < 0) std::abort();
            break;
        case plat::PeerOwner::unheld:
            if (a.inode != 0 || a.uid != -1) std::abort();
            break;
        case plat::PeerOwner::not_found:
            if (a.error != ENOENT) std::abort();
            break;
        case plat::PeerOwner::unreadable:
            if (a.error <= 0 || a.error == ENOENT) std::abort();
            break;
    }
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
    check_rows(data, size);
    check_answer(data, size);
    box.check_nothing_outside();
    return 0;
}
