/*
 * Gives or takes a user's access to the agent's folders by editing their access lists, and answers
 * a few questions about the account and file system. OS_SEC_updateAgentDir calls
 * OS_SEC_setSecurityWishes for each folder, which reads the descriptor, resolves the user to an
 * account and passes both to addToFileSD or deleteFromFileSD; these change the list in memory and
 * write it back. The only state kept between calls is the pair of test settings.
 */
#include "runtime/os/os_sec.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_proc.h"

// The attributes keep the descriptor's address, not a copy, so the descriptor must live for as
// long as the attributes are used.
bool OS_SEC_setEmptyDACL(OS_SECURITY_ATTRIBUTES* attributes, OS_SECURITY_DESCRIPTOR* descriptor, int inherit) {
    static const char* const kFunction = "OS_SEC_setEmptyDACL";
    OS_DIAG_TRACE(4, "%s", kFunction);
    bool ok = attributes != nullptr && descriptor != nullptr;
    if (!ok) {
        OS_DIAG_trace("%s InitializeSecurityDescriptor has failed with: '%d'", kFunction, 87);
    } else {
        std::memset(attributes, 0, sizeof *attributes);
        attributes->length = sizeof *attributes;
        attributes->inherit = inherit;
        descriptor->initialised = 1;
        descriptor->owner_only = 1;
        attributes->descriptor = descriptor;
    }
    OS_DIAG_TRACE(4, "%s exit with: %d", kFunction, ok ? 1 : 0);
    return ok;
}

namespace {

constexpr std::size_t kPathSize = 272;
constexpr std::size_t kUserSize = 512;

constexpr const char* kAgentFolders[] = {"SYSOUT", "PROCLOG", "PROCID", "TEMP", "ONSTMT", "BACKUP",
                                         "STATUS", "DATA",    "EXE",    "CM",   ""};

// Below zero the real user id decides; 0 forces "not an administrator" and a positive value forces
// "administrator".
std::atomic<int> g_admin_for_test{-1};
std::mutex g_fs_name_lock;
// Tells a name that was set from none, so that even an empty name can be forced. Guarded, like the
// name, by g_fs_name_lock.
bool g_fs_name_set = false;
std::string g_fs_name_for_test;

void trace_error(const char* operation, const std::string& text) {
    OS_DIAG_TRACE(4, "%s !!! -- > %s", operation, text.c_str());
}

// Only traces; the caller turns the code into its own result.
void trace_result(int code) {
    switch (code) {
        case OS_SEC_RC_DONE:
            OS_DIAG_TRACE(4, "Successfully added/deleted access-allowed ACE to file's DACL.\n");
            break;
        case OS_SEC_RC_NO_ENTRY:
            OS_DIAG_TRACE(4, "Group/user does not  exist");
            break;
        case OS_SEC_RC_ENTRY_EXISTS:
            OS_DIAG_TRACE(4, "Group/user alredy exists");
            break;
        default:
            OS_DIAG_TRACE(4, "delete/add action was not performed");
            break;
    }
    if (code != OS_SEC_RC_DONE) OS_DIAG_TRACE(4, "Error code is: %d", code);
}

// Writes the edited list; 0 or the store's error code.
int write_descriptor(const plat::SecDescriptor& descriptor, const char* path) {
    std::string error;
    std::uint32_t rc = plat::descriptor_store().write(path, descriptor, &error);
    if (rc != 0) {
        trace_error("SetFileSecurity", error);
        OS_DIAG_TRACE(4, "SetFileSecurity failed\n");
    }
    return static_cast<int>(rc);
}

}  // namespace

// *sid is written only on success. With DOMAIN set to CORP, the user "oper" is looked up as
// "CORP\oper", while "LAB\oper" and "oper@lab" are taken as given.
int getSIDForUser(OS_SEC_SID* sid, const char* user) {
    OS_DIAG_TRACE(4, "getSIDForUser for an account: '%s'", user != nullptr ? user : "");
    if (sid == nullptr || user == nullptr || user[0] == '\0') {
        OS_DIAG_TRACE(4, "SID is not valid.\n");
        return 0;
    }
    char name[kUserSize];
    char domain[GM_PARAM_GET_SIZE] = {};
    int written;
    if (std::strchr(user, '@') == nullptr && std::strchr(user, '\\') == nullptr &&
        GM_PARAM_get_sized("WIN", "DOMAIN", domain, sizeof domain) == 1 && domain[0] != '\0') {
        written = std::snprintf(name, sizeof name, "%s\\%s", domain, user);
    } else {
        written = std::snprintf(name, sizeof name, "%s", user);
    }
    // snprintf returns the length it needed, so 512 or more means the name was cut. A cut name
    // could match a different account and is therefore refused.
    if (written < 0 || static_cast<std::size_t>(written) >= sizeof name) {
        trace_error("LookupAccountName", "the account name is too long");
        return 0;
    }
    OS_DIAG_TRACE(4, "LookupAccountName for an account: '%s'", name);
    plat::Account account;
    if (!plat::descriptor_store().lookup_account(name, &account)) {
        trace_error("LookupAccountName", std::string("no user or group is named '") + name + "'");
        OS_DIAG_TRACE(4, "SID is not valid.\n");
        return 0;
    }
    OS_DIAG_TRACE(4, "SID is valid.\n");
    sid->account = account;
    return 1;
}

int addToFileSD(plat::SecDescriptor* descriptor, const OS_SEC_SID* sid, const char* path) {
    OS_DIAG_TRACE(4, "addToFileSD\n");
    // A null list already lets everybody in. Replacing it with a list of one entry would shut out
    // all the others.
    if (descriptor->state == plat::AclState::Null) return OS_SEC_RC_ENTRY_EXISTS;
    if (descriptor->state == plat::AclState::List) {
        // Only the account is compared, not the type or the rights of the entry.
        for (const plat::AccessEntry& e : descriptor->entries) {
            if (e.account == sid->account) return OS_SEC_RC_ENTRY_EXISTS;
        }
    } else {
        // There was no list at all: start one that will hold just the new entry.
        descriptor->entries.clear();
        descriptor->state = plat::AclState::List;
    }
    descriptor->entries.push_back({plat::AceType::Allow,
                                   plat::kAceInherited | plat::kAceObjectInherit | plat::kAceContainerInherit,
                                   plat::kAclFullAccess, sid->account});
    int rc = write_descriptor(*descriptor, path);
    if (rc == 0) OS_DIAG_TRACE(4, "Finished Normal Adding ACE\n");
    return rc;
}

int deleteFromFileSD(plat::SecDescriptor* descriptor, const OS_SEC_SID* sid, const char* path) {
    OS_DIAG_TRACE(4, "deleteFromFileSD\n");
    if (descriptor->state != plat::AclState::List) return OS_SEC_RC_NO_ENTRY;
    auto& entries = descriptor->entries;
    // Stops at the first match, so a user with two entries still has one after the call.
    auto it = entries.begin();
    while (it != entries.end() && !(it->account == sid->account)) ++it;
    if (it == entries.end()) return OS_SEC_RC_NO_ENTRY;
    OS_DIAG_TRACE(4, "deleting from ACL\n");
    entries.erase(it);
    int rc = write_descriptor(*descriptor, path);
    if (rc == 0) OS_DIAG_TRACE(4, "Finished Normal Deleting ACE\n");
    return rc;
}

int OS_SEC_setSecurityWishes(const char* path, const char* user, int action) {
    OS_DIAG_TRACE(4, "*************************************************************");
    OS_DIAG_TRACE(4, "setSecurityWishes enter for file <%s> and user <%s>\n ", path != nullptr ? path : "",
                  user != nullptr ? user : "");
    if (path == nullptr || user == nullptr || path[0] == '\0') {
        trace_error("setSecurityWishes", "no path or no user given");
        return 2;
    }
    // Leaves room for the terminating null: at most 271 characters of path and 511 of user name.
    if (std::strlen(path) >= kPathSize || std::strlen(user) >= kUserSize) {
        trace_error("setSecurityWishes", "the path or the user name is too long");
        return 2;
    }
    OS_DIAG_TRACE(4, "checking size of SD buffer");
    plat::SecDescriptor descriptor;
    std::string error;
    // Read before the user is looked up, so an unreadable path gives 2 even when the user is
    // unknown too.
    std::uint32_t read_rc = plat::descriptor_store().read(path, &descriptor, &error);
    int result;
    if (read_rc != 0) {
        trace_error("GetFileSecurity", error);
        result = 2;
    } else {
        OS_DIAG_TRACE(4, "SD buffer size id: %d", static_cast<int>(descriptor.entries.size()));
        OS_SEC_SID sid;
        if (getSIDForUser(&sid, user) != 1) {
            result = 18;
        } else {
            // Any action but OS_SEC_ACTION_ADD deletes, a mistyped value included.
            int code = action == OS_SEC_ACTION_ADD ? addToFileSD(&descriptor, &sid, path)
                                                   : deleteFromFileSD(&descriptor, &sid, path);
            trace_result(code);
            // Adding twice counts as done, deleting twice does not: code 1318 on an add gives 1,
            // code 102 on a delete gives 2.
            result = code == OS_SEC_RC_DONE || (action == OS_SEC_ACTION_ADD && code == OS_SEC_RC_ENTRY_EXISTS) ? 1 : 2;
        }
    }
    OS_DIAG_TRACE(4, "SD buffer has been freed");
    return result;
}

int OS_SEC_updateAgentDir(const char* user, int action) {
    OS_DIAG_TRACE(4, "OS_SEC_updateAgentDir");
    const char* prod = OS_PROC_get_prod_dir();
    if (prod == nullptr || prod[0] == '\0') {
        OS_DIAG_trace("OS_SEC_updateAgentDir: Can't find Quarnel/Agent home directory.");
        return 2;
    }
    std::string dir = prod;
    // The folder names are appended directly: "D:\agent" becomes "D:\agent\" and then
    // "D:\agent\SYSOUT".
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    bool failed = false;
    for (const char* folder : kAgentFolders) {
        const std::string path = dir + folder;
        int rc = OS_SEC_setSecurityWishes(path.c_str(), user, action);
        // An unknown user would fail for the remaining folders as well, so the loop ends. Other
        // failures are only remembered, and the remaining folders are still updated.
        if (rc == 18) return 18;
        if (rc != 1) failed = true;
    }
    return failed ? 2 : 1;
}

int OS_SEC_updateCmd(const char*, int, int* newer_system) {
    OS_DIAG_TRACE(4, "OS_SEC_updateCmd");
    // The command interpreter is an ordinary program here: its access is never widened.
    OS_DIAG_TRACE(4, "It does not need to update CMD.EXE");
    if (newer_system != nullptr) *newer_system = 1;
    return 1;
}

int OS_SEC_isRunningOnFat() {
    OS_DIAG_TRACE(3, "OS_SEC_isRunningOnFat");
    const char* prod = OS_PROC_get_prod_dir();
    if (prod == nullptr || prod[0] == '\0') {
        OS_DIAG_trace("OS_SEC_isRunningOnFat: Cannot retrieve Product Directory");
        return 0;
    }
    OS_DIAG_TRACE(3, "RootPathName is: '%s'", prod);
    // The test name is copied under the lock; the platform is asked after the lock is released.
    std::string name;
    bool have;
    {
        std::lock_guard<std::mutex> lock(g_fs_name_lock);
        have = g_fs_name_set;
        if (have) name = g_fs_name_for_test;
    }
    if (!have && !plat::filesystem_name(prod, &name)) {
        OS_DIAG_trace("GetVolumeInformation failed ");
        return 0;
    }
    OS_DIAG_TRACE(3, "FileSystemNameBuffer is: '%s'", name.c_str());
    // The whole name is compared, with case: "FAT32" or "fat" gives 0.
    return name == "FAT" ? 1 : 0;
}

int OS_SEC_isAdmin() {
    static const char* const kFunction = "OS_SEC_isAdmin";
    OS_DIAG_TRACE(4, "%s enter.", kFunction);
    int forced = g_admin_for_test.load();
    int result = forced >= 0 ? (forced != 0 ? 1 : 0) : (plat::effective_uid() == 0 ? 1 : 0);
    OS_DIAG_TRACE(4, "%s exit with: %d", kFunction, result);
    return result;
}

// Every negative value is stored as -1, the "not forced" state.
void OS_SEC_set_admin_for_test(int is_admin) { g_admin_for_test.store(is_admin < 0 ? -1 : is_admin); }

void OS_SEC_set_filesystem_name_for_test(const char* name) {
    std::lock_guard<std::mutex> lock(g_fs_name_lock);
    g_fs_name_set = name != nullptr;
    g_fs_name_for_test = name != nullptr ? name : "";
}
