// Whose socket answers on the container's port: the module sends a request to a port of this
// machine only when the socket there belongs to root, the agent's account or the account the SAP
// table names for the container (CONTAINER_ACCOUNT of DATA\SAP.dat). Whoever else holds the port
// (while the container is down, or first at boot) gets nothing and is named in the trace and,
// once per port and account, in the daily log. The port probe and the exchange ask it
// (be_container_reqs.cpp, be_container_access.cpp).
#pragma once

#include <netinet/in.h>

// The SAP table's key naming the container's account.
inline constexpr const char* BE_CONTAINER_ACCOUNT_KEY = "CONTAINER_ACCOUNT";

// fd is a connection just made to addr. true when the socket that takes it at the other end is
// the container's (or addr is not an address of this machine); false, said, when it is another
// account's or its account cannot be told.
bool BE_container_end_admitted(int fd, const sockaddr_in& addr);

// Forgets which ports and accounts were said in the daily log (tests).
void BE_container_owner_reset_for_tests();
