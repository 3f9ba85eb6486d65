// Name services of the session layer: the address families that look-ups ask for (IPV_MODE),
// the families' names for messages, this machine's name, the fully qualified name of this or
// another host split into host and domain, and the numeric address of a session's peer.
// Look-ups go through the platform layer's replaceable resolver.
#pragma once

// 0 (AF_UNSPEC: IPv6 and IPv4) or AF_INET (IPv4 only), by CONFIG IPV_MODE: "DUAL" or "IPV4";
// any other value warns and means DUAL; a missing one means DUAL.
int OS_COMM_get_ip_family();

// "IPv4" for AF_INET, "IPv6" for AF_INET6, else "Unknown family".
const char* os_comm_family_name(int family);

// This machine's name (cut to size - 1 characters); 1, or 2 when it cannot be had.
int OS_COMM_gethostname(char* buf, int size);

// Fully qualified name of this machine (kind "REGULAR": the host buffer is filled with its name)
// or of the host named in the host buffer (any other kind), split at its first '.' into the
// host name out and the domain out (left as it was when the name has no dot). Without any
// reverse name the host name out gets the host buffer's text. 1 resolved or fallen back, 2 failure.
int OS_COMM_gethostbyname_cmdb(char* host, int host_size, const char* kind, char* host_name, int host_name_size,
                               char* domain, int domain_size);

// The core of OS_COMM_get_server_host on a connected socket: the peer's numeric address goes into
// host (256 bytes); when it cannot be had, host stays as it was. Always 1.
int os_comm_get_server_host_fd(char* host, int fd);
