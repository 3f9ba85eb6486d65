// Remote browse requests (REMOTEBROWSEFIRST_REQUEST, REMOTEBROWSECONT_REQUEST): the request is
// checked, the connection secrets of a first request are kept encrypted in TEMP\RBfile_* for the
// continuations, the BROWSE object of the control module of the request's application type lists
// one directory into the agent's entry list, and the entries are streamed back as XML.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/agent/services/ag_general.h"

// One request's host values; every field a text of 2,048 characters.
struct remote_host_info {
    char target[2048];
    char via[2048];
    char run_as[2048];
    char path[2048];
    char filter[2048];
    char protocol[2048];
    char password_key[2048];
    char pass_key_flag[2048];
    char key_passphrase[2048];
    char ssh_port[2048];
    char ssh_enc_alg[2048];
    char ssh_compression[2048];
};

inline constexpr std::int32_t BROWSE_ENTRY_FILE = 0;
inline constexpr std::int32_t BROWSE_ENTRY_FOLDER = 1;
inline constexpr std::int32_t BROWSE_ENTRY_DRIVE = 2;
inline constexpr std::int32_t BROWSE_ENTRY_PATH = 3;

// The entry record the BROWSE object appends to the agent's entry list (binding layout).
struct browse_entry {
    char* text;               // path entry only: the agent's 2,048-character path text
    std::int32_t type;        // BROWSE_ENTRY_*
    char name[512];           // file or folder name; a drive's label
    char size[30];
    char modified_date[30];
    char drive_name[5];
    char drive_type[131];
};
static_assert(sizeof(browse_entry) == 720, "browse_entry layout");
static_assert(offsetof(browse_entry, type) == 8, "browse_entry layout");
static_assert(offsetof(browse_entry, name) == 12, "browse_entry layout");
static_assert(offsetof(browse_entry, size) == 524, "browse_entry layout");
static_assert(offsetof(browse_entry, modified_date) == 554, "browse_entry layout");
static_assert(offsetof(browse_entry, drive_name) == 584, "browse_entry layout");
static_assert(offsetof(browse_entry, drive_type) == 589, "browse_entry layout");

// Size of the answer buffer of a browse (a part is sent before it would be exceeded).
inline constexpr std::size_t AG_GENERAL_BROWSE_PART = 32769;

// The route-2 handler: 1 when the answer was sent completely; 2 with the exception document (or
// what is left after a failed send) in the reply for the caller to send as the last part.
int ag_general_remote_browse(AG_GENERAL_CALL* call);
// Owner to "domain_user": user@domain, domain\user, or a bare user with the DOMAIN of the table
// CONFIG CM_APPL_TYPE names. owner holds 2,048 bytes.
void ag_general_get_domain_and_user_from_owner(char* owner);
