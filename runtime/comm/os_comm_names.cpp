/*
 * Answers questions about host names through the platform's resolver and writes the results into
 * caller buffers. The configured address family narrows the look-up that splits a host's full name
 * into host and domain. A separate path turns a connected descriptor's peer into numeric text.
 * Names too long for their buffer are cut without an error. A failed reverse look-up is not a
 * failure either: the name already at hand is used instead.
 */
#include "runtime/comm/os_comm_names.h"

#include <sys/socket.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/platform/plat_net.h"

namespace {

// Stores at most size - 1 bytes and a NUL: "host01" with size 4 becomes "hos". A null buffer or a
// size of 0 or less is left alone, which also keeps the subtraction below from going negative.
void copy_cut(char* dst, const std::string& src, int size) {
    if (dst == nullptr || size <= 0) return;
    std::size_t n = src.size();
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(dst, src.data(), n);
    dst[n] = '\0';
}

}  // namespace

// AF_UNSPEC, meaning both families, is the answer for a missing, "DUAL" or unknown value; only the
// unknown one is warned about. The comparison is case-sensitive, so "ipv4" warns and gives both
// families.
int OS_COMM_get_ip_family() {
    char value[GM_PARAM_GET_SIZE] = {};
    if (GM_PARAM_get_sized("CONFIG", "IPV_MODE", value, sizeof value) != 1) return AF_UNSPEC;
    if (std::strcmp(value, "DUAL") == 0) {
        OS_DIAG_TRACE(4, "Using dual IPv6/IPv4 mode");
        return AF_UNSPEC;
    }
    if (std::strcmp(value, "IPV4") == 0) {
        OS_DIAG_TRACE(4, "Using legacy IPv4-only mode");
        return AF_INET;
    }
    OS_DIAG_trace("Warning: invalid value '%s' for configuration parameter %s, assuming '%s'", value, "IPV_MODE",
                  "DUAL");
    return AF_UNSPEC;
}

const char* os_comm_family_name(int family) {
    if (family == AF_INET) return "IPv4";
    if (family == AF_INET6) return "IPv6";
    return "Unknown family";
}

int OS_COMM_gethostname(char* buf, int size) {
    std::string name;
    int err = plat::resolver().host_name(name);
    if (err != 0) {
        OS_DIAG_trace("gethostname failed. error: %d", err);
        return 2;
    }
    copy_cut(buf, name, size);
    return 1;
}

// host is both input and output: kind "REGULAR" first replaces it with this machine's name,
// otherwise the caller's text is looked up. domain is written only when the name found has a dot,
// so callers should set it beforehand.
int OS_COMM_gethostbyname_cmdb(char* host, int host_size, const char* kind, char* host_name, int host_name_size,
                               char* domain, int domain_size) {
    static const char* const fn = "OS_COMM_gethostbyname_cmdb";
    if (host == nullptr || host_size <= 0) return 2;
    int family = OS_COMM_get_ip_family();
    plat::Resolver& r = plat::resolver();
    if (kind != nullptr && std::strcmp(kind, "REGULAR") == 0) {
        std::string me;
        if (r.host_name(me) != 0) {
            OS_DIAG_trace("%s: ERROR: gethostname() failed", fn);
            return 2;
        }
        copy_cut(host, me, host_size);
    }
    std::vector<plat::NetAddr> addrs;
    // Looks up what host holds after any cut, so a buffer too short for the machine's name changes
    // the name asked for.
    int rc = r.lookup(host, family, addrs);
    if (rc != 0) {
        OS_DIAG_trace("getaddrinfo failed: %s", r.error_text(rc).c_str());
        return 2;
    }
    std::string fqn;
    bool found = false;
    for (const plat::NetAddr& a : addrs) {
        std::string name;
        rc = r.name_of(a, false, name);
        if (rc != 0) {
            OS_DIAG_TRACE(4, "%s: getnameinfo failed with error %d", fn, rc);
            continue;
        }
        if (name.size() > 255) name.resize(255);
        std::string numeric;
        // An address counts only when both its name and its numeric text can be had; the first
        // such address wins and the rest are not tried.
        if (r.name_of(a, true, numeric) != 0) continue;
        OS_DIAG_TRACE(4, "%s: Host fully qualified name: '%s'", fn, name.c_str());
        OS_DIAG_TRACE(4, "%s: Host address %s", fn, numeric.c_str());
        fqn = name;
        found = true;
        break;
    }
    if (found) {
        // Splits at the first dot: "db1.example.com" gives "db1" and "example.com".
        std::size_t dot = fqn.find('.');
        if (dot == std::string::npos) {
            copy_cut(host_name, fqn, host_name_size);
        } else {
            copy_cut(host_name, fqn.substr(0, dot), host_name_size);
            copy_cut(domain, fqn.substr(dot + 1), domain_size);
        }
        OS_DIAG_TRACE(4, "%s: hostName: '%s', domainName: '%s'", fn, host_name != nullptr ? host_name : "",
                      domain != nullptr ? domain : "");
    } else {
        // Here host is copied whole, dots included, domain stays as it was, and the result is
        // still 1.
        copy_cut(host_name, host, host_name_size);
        OS_DIAG_TRACE(4, "%s: getnameinfo failed, using resolved host name from gethostname '%s'", fn, host);
    }
    return 1;
}

// host must have room for 256 bytes and already hold terminated text: when the peer's address
// cannot be had, that text is kept and traced. The result is 1 either way, so it does not tell the
// two cases apart.
int os_comm_get_server_host_fd(char* host, int fd) {
    static const char* const fn = "OS_COMM_get_server_host";
    plat::NetAddr peer;
    std::string numeric;
    if (plat::peer_address(fd, peer) == 0 && plat::resolver().name_of(peer, true, numeric) == 0) {
        copy_cut(host, numeric, 256);
        OS_DIAG_TRACE(4, "%s: Server IP address (%s)", fn, host);
    } else {
        OS_DIAG_TRACE(4, "%s: getnameinfo failed, (%s) will be used as server host", fn, host);
    }
    return 1;
}
