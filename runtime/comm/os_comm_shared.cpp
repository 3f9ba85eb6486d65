// Write locks of connections that several threads answer on (the listener's persistent router
// connection): one lock per shared socket, taken by OS_COMM_sess_write for a whole buffer. While
// no socket is shared the write path pays one atomic load.
#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "runtime/comm/os_comm.h"
#include "runtime/comm/os_comm_internal.h"

namespace {

std::mutex g_lock;
std::map<SOCKET, std::shared_ptr<std::mutex>> g_shared;
std::atomic<int> g_count{0};

}  // namespace

void OS_COMM_share_socket(SOCKET sock) {
    if (sock == OS_COMM_NO_SOCKET) return;
    std::lock_guard<std::mutex> guard(g_lock);
    auto& slot = g_shared[sock];
    if (!slot) slot = std::make_shared<std::mutex>();
    g_count.store(static_cast<int>(g_shared.size()));
}

void OS_COMM_unshare_socket(SOCKET sock) {
    std::lock_guard<std::mutex> guard(g_lock);
    g_shared.erase(sock);
    g_count.store(static_cast<int>(g_shared.size()));
}

std::shared_ptr<std::mutex> os_comm::shared_write_lock(SOCKET sock) {
    if (g_count.load() == 0) return {};
    std::lock_guard<std::mutex> guard(g_lock);
    auto it = g_shared.find(sock);
    return it != g_shared.end() ? it->second : nullptr;
}
