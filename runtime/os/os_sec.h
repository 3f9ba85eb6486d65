// Security attributes of the runtime's named objects.
//
// The named objects and pipes of the platform layer are the agent account's own whatever the
// attributes say: attributes made by OS_SEC_setEmptyDACL are read as "owner only".
#pragma once

#include <cstdint>

#include "runtime/platform/plat_security.h"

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

// ---- Folder access for a user ----
//
// Action of an access-list update: OS_SEC_ACTION_ADD gives the user full access (an allow entry
// inherited by sub-folders and files); any other value deletes the user's first entry.
inline constexpr int OS_SEC_ACTION_ADD = 100;

// Result codes of the descriptor edits (addToFileSD, deleteFromFileSD).
inline constexpr int OS_SEC_RC_DONE = 0;
inline constexpr int OS_SEC_RC_NO_ENTRY = 102;        // delete: the user has no entry
inline constexpr int OS_SEC_RC_ENTRY_EXISTS = 1318;   // add: the user already has an entry

// Updates the agent directory's folders (SYSOUT, PROCLOG, PROCID, TEMP, ONSTMT, BACKUP, STATUS,
// DATA, EXE, CM, then the directory itself). 1 every folder done, 2 a folder failed or there is
// no agent directory, 18 the user is unknown (later folders are left untouched).
int OS_SEC_updateAgentDir(const char* user, int action);

// The command interpreter needs no update on this system: 1 with *newer_system set to 1.
int OS_SEC_updateCmd(const char* user, int action, int* newer_system);

// 1 when the agent directory's file system is "FAT" (only a test setting can say so), else 0.
int OS_SEC_isRunningOnFat();

// 1 when the process runs as an administrator (effective uid 0, or the test setting), else 0.
int OS_SEC_isAdmin();

// Adds (action OS_SEC_ACTION_ADD) or deletes the user's entry in the path's access list.
// 1 done (or already there when adding), 2 failure, 18 the user is unknown.
int OS_SEC_setSecurityWishes(const char* path, const char* user, int action);

// Test seams: -1 restores the system's answer.
void OS_SEC_set_admin_for_test(int is_admin);
// The file-system name OS_SEC_isRunningOnFat sees (nullptr: the system's, never "FAT" here).
void OS_SEC_set_filesystem_name_for_test(const char* name);

// ---- The steps of OS_SEC_setSecurityWishes.
//
// The account a user name stands for.
struct OS_SEC_SID {
    plat::Account account;
};

// Fills *sid with the account of user (a user name, else a group name). A name without an at
// sign or a backslash is looked up with the domain of the table WIN, key DOMAIN, before it and a
// backslash between, when that is set. 1 found, else 0.
int getSIDForUser(OS_SEC_SID* sid, const char* user);

// Appends an allow entry with full access for sid (inherited by sub-folders and files) after the
// descriptor's entries, all kept as they are, and writes the list to path. 0 done,
// OS_SEC_RC_ENTRY_EXISTS when sid has an entry (or the list is null: everybody has full access),
// else an error code; the descriptor then holds what was to be written.
int addToFileSD(plat::SecDescriptor* descriptor, const OS_SEC_SID* sid, const char* path);

// Removes sid's first entry and writes the list to path. 0 done, OS_SEC_RC_NO_ENTRY when there is
// none (or the list is null or absent: nothing is written), else an error code.
int deleteFromFileSD(plat::SecDescriptor* descriptor, const OS_SEC_SID* sid, const char* path);
