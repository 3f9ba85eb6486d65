// Connections that several threads answer on (the listener's persistent router connection): each
// thread holds a descriptor of its own (OS_COMM_share_copy), so that closing one never touches the
// others and no thread can write into a descriptor number the system gave to another socket; and
// one write lock per connection, found by the connection's identity from any of its descriptors,
// is taken by OS_COMM_sess_write for a whole buffer. While no connection is shared the write path
// pays one atomic load.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_internal.h"
#include "runtime/platform/plat_sock.h"

namespace {

std::mutex g_lock;
std::map<std::uint64_t, std::shared_ptr<std::mutex>> g_shared;
std::atomic<int> g_count{0};

bool identity_of(SOCKET sock, std::uint64_t* id) {
    return sock != OS_COMM_NO_SOCKET && plat::socket_identity(os_comm::fd_of(sock), id) == 0;
}

}  // namespace

void OS_COMM_share_socket(SOCKET sock) {
    std::uint64_t id = 0;
    if (!identity_of(sock, &id)) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto& slot = g_shared[id];
    if (!slot) slot = std::make_shared<std::mutex>();
    g_count.store(static_cast<int>(g_shared.size()));
}

void OS_COMM_unshare_socket(SOCKET sock) {
    std::uint64_t id = 0;
    if (!identity_of(sock, &id)) return;
    std::lock_guard<std::mutex> guard(g_lock);
    g_shared.erase(id);
    g_count.store(static_cast<int>(g_shared.size()));
}

SOCKET OS_COMM_share_copy(SOCKET sock) {
    int copy = -1;
    if (sock == OS_COMM_NO_SOCKET || plat::socket_dup(os_comm::fd_of(sock), &copy) != 0) return OS_COMM_NO_SOCKET;
    return copy;
}

std::shared_ptr<std::mutex> os_comm::shared_write_lock(SOCKET sock) {
    if (g_count.load() == 0) return {};
    std::uint64_t id = 0;
    if (!identity_of(sock, &id)) return {};
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_shared.find(id);
    return it != g_shared.end() ? it->second : nullptr;
}
