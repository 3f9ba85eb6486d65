// Security attributes of the runtime's named objects.
//
// The named objects and pipes of the platform layer are the agent account's own whatever the
// attributes say: attributes made by OS_SEC_setEmptyDACL are read as "owner only".
#pragma once

#include <cstdint>

struct OS_SECURITY_DESCRIPTOR {
    int initialised;
    int owner_only;   // the only access list this platform has
};

struct OS_SECURITY_ATTRIBUTES {
    std::uint32_t length;
    OS_SECURITY_DESCRIPTOR* descriptor;
    int inherit;
};

// Clears the attributes and points them at the (caller's) descriptor, made owner-only. true,
// or false for a null argument.
bool OS_SEC_setEmptyDACL(OS_SECURITY_ATTRIBUTES* attributes, OS_SECURITY_DESCRIPTOR* descriptor, int inherit);
