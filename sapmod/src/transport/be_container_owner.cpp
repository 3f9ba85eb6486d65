// The owner of the container's end of a connection, asked of the kernel (one question per
// connection); the SAP table is read only when the owner is neither root nor the agent's account.
#include "transport/be_container_owner.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "common/be_trace.h"
#include "runtime/core/gm_log.h"
#include "runtime/core/gm_param.h"
#include "runtime/platform/plat_proc.h"
#include "runtime/platform/plat_sock_owner.h"
#include "runtime/platform/plat_tcp_table.h"

namespace {

constexpr const char* kCls = "RemoteAccessor";

// The ports and accounts (-1: an owner that cannot be told) already said in the daily log.
std::mutex g_said_lock;
std::set<std::pair<int, long>> g_said;

bool first_time(int port, long uid) {
    std::lock_guard<std::mutex> lock(g_said_lock);
    return g_said.insert({port, uid}).second;
}

std::string account_name(long uid) {
    std::string name;
    return plat::user_name_of(uid, &name) ? name : "<unknown>";
}

// The container's account the SAP table names: true with its id when it names one of this
// machine; why (for the messages) otherwise.
bool named_account(long* uid, std::string* why) {
    char value[GM_PARAM_GET_SIZE] = "";
    if (GM_PARAM_get_sized("SAP", BE_CONTAINER_ACCOUNT_KEY, value, sizeof value) != GM_RC_OK || value[0] == '\0') {
        *why = "no account is named by CONTAINER_ACCOUNT of DATA\\SAP.dat";
        return false;
    }
    if (plat::user_id_of(value, uid)) return true;
    *why = std::string("CONTAINER_ACCOUNT '") + value + "' of DATA\\SAP.dat names no account of this machine";
    return false;
}

void refuse(int port, long uid, const char* what) {
    BE_TRACE_CRIT(" %s %s", kCls, what);
    if (first_time(port, uid)) GM_LOG_write_msg("0009", what);
}

}  // namespace

bool BE_container_end_admitted(int fd, const sockaddr_in& addr) {
    sockaddr_storage to{};
    std::memcpy(&to, &addr, sizeof addr);
    if (plat::address_origin(to) == plat::AddressOrigin::elsewhere) return true;
    const int port = ntohs(addr.sin_port);
    long uid = -1;
    const plat::PeerOwner owner = plat::server_end_owner(fd, &uid);
    const int asked_error = errno;
    if (owner == plat::PeerOwner::found && (uid == 0 || uid == plat::effective_uid())) return true;
    char text[1024];
    if (owner != plat::PeerOwner::found) {
        std::string why;
        switch (owner) {
            case plat::PeerOwner::unheld: why = "the socket there is held by no process any more"; break;
            case plat::PeerOwner::not_found: why = "the socket there is in none of the system's TCP tables"; break;
            default: why = std::string("the system's TCP tables cannot be read: ") + std::strerror(asked_error); break;
        }
        std::snprintf(text, sizeof text,
                      "The account that holds the SAP container's port %d of this machine cannot be told (%s): the "
                      "module sends it no request.",
                      port, why.c_str());
        refuse(port, -1, text);
        return false;
    }
    long container = -1;
    std::string why;
    if (named_account(&container, &why)) {
        if (uid == container) return true;
        why = "CONTAINER_ACCOUNT '" + account_name(container) + "' of DATA\\SAP.dat";
    }
    std::snprintf(text, sizeof text,
                  "The SAP container's port %d of this machine is held by the account '%.100s' (uid %ld), not by root, "
                  "the agent's account (uid %ld) or the container's account (%.300s): the module sends it no request.",
                  port, account_name(uid).c_str(), uid, plat::effective_uid(), why.c_str());
    refuse(port, uid, text);
    return false;
}

void BE_container_owner_reset_for_tests() {
    std::lock_guard<std::mutex> lock(g_said_lock);
    g_said.clear();
}
