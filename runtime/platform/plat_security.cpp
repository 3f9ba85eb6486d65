/*
 * Translates between the runtime's access entries and the POSIX access lists kept in extended
 * attributes. A read decodes the attribute values into PosixAclEntry lists, drops the mask and
 * merges the access and the default list into one descriptor. A write splits the descriptor again,
 * checks both halves before it touches the path, and has finish rebuild mask and order before
 * encoding. descriptor_store hands out this store or the one a test installed. Account names are
 * looked up among users first, then groups, and file systems are named by their statfs type
 * number.
 */
#include "runtime/platform/plat_security.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_fs.h"

namespace plat {
namespace {

constexpr const char* kAccessName = "system.posix_acl_access";
constexpr const char* kDefaultName = "system.posix_acl_default";

// The path is copied because a string_view need not end in a NUL, which %s relies on. A format
// with a single %s ignores detail, and text past 1023 bytes is cut.
std::string text_of(const char* format, std::string_view path, const char* detail = "") {
    char text[1024];
    std::snprintf(text, sizeof text, format, std::string(path).c_str(), detail);
    return text;
}

// err is a parameter so that the caller's errno is fixed before the calls in here can change it.
std::uint32_t errno_failure(int err, const char* what, std::string_view path, std::string* error) {
    if (err == ENOTSUP) {
        *error = text_of("the file system of '%s' keeps no access lists", path);
        return kErrNotSupported;
    }
    char text[1024];
    std::snprintf(text, sizeof text, "cannot %s '%s': %s", what, std::string(path).c_str(), std::strerror(err));
    *error = text;
    return error_from_errno(err);
}

// Reads one list; *present false (and 0) when the file has none.
std::uint32_t read_list(const std::string& os, const char* name, std::string_view path, bool* present,
                        std::vector<PosixAclEntry>* out, std::string* error) {
    *present = false;
    std::string blob;
    // The list can change between the size query and the read. ERANGE means it grew, so the loop
    // asks for the size again, four attempts in all; ENODATA in either call means there is no
    // list, which is no error.
    for (int attempt = 0;; ++attempt) {
        ssize_t size = ::getxattr(os.c_str(), name, nullptr, 0);
        if (size < 0) {
            if (errno == ENODATA) return 0;
            return errno_failure(errno, "read the access list of", path, error);
        }
        // Checked before the buffer is allocated; a list of exactly 65536 bytes still passes.
        if (static_cast<std::size_t>(size) > kPosixAclMaxSize) {
            *error = text_of("the access list of '%s' is larger than the largest one read", path);
            return kErrInvalidData;
        }
        blob.assign(static_cast<std::size_t>(size), '\0');
        ssize_t got = ::getxattr(os.c_str(), name, blob.data(), blob.size());
        if (got >= 0) {
            // The list may have shrunk since the size query; uncut, the decoder would get trailing
            // zero bytes.
            blob.resize(static_cast<std::size_t>(got));
            break;
        }
        if (errno == ENODATA) return 0;
        if (errno != ERANGE || attempt == 3) return errno_failure(errno, "read the access list of", path, error);
    }
    std::string why;
    if (!posix_acl_decode(blob, out, &why)) {
        *error = text_of("%s: %s", path, why.c_str());
        return kErrInvalidData;
    }
    *present = true;
    return 0;
}

// Entries with these two tags may occur several times and are told apart by their id.
bool named(std::uint16_t tag) { return tag == kPosixAclUser || tag == kPosixAclGroup; }
bool base(std::uint16_t tag) {
    return tag == kPosixAclUserObj || tag == kPosixAclGroupObj || tag == kPosixAclOther;
}

// The mask must be gone before this runs, as the default case would turn it into Everyone; read
// calls without_mask first.
Account account_of(const PosixAclEntry& e) {
    switch (e.tag) {
        case kPosixAclUserObj: return {AccountKind::Owner, 0};
        case kPosixAclUser: return {AccountKind::User, e.id};
        case kPosixAclGroupObj: return {AccountKind::OwnerGroup, 0};
        case kPosixAclGroup: return {AccountKind::Group, e.id};
        default: return {AccountKind::Everyone, 0};
    }
}

// The owner, group and other entries keep the id kPosixAclNoId. The entry's flags are not carried
// over: write has already used them to choose the list.
PosixAclEntry posix_of(const AccessEntry& e) {
    PosixAclEntry p;
    p.perm = acl_perm_from_mask(e.mask);
    switch (e.account.kind) {
        case AccountKind::Owner: p.tag = kPosixAclUserObj; break;
        case AccountKind::User: p.tag = kPosixAclUser; p.id = e.account.id; break;
        case AccountKind::OwnerGroup: p.tag = kPosixAclGroupObj; break;
        case AccountKind::Group: p.tag = kPosixAclGroup; p.id = e.account.id; break;
        case AccountKind::Everyone: p.tag = kPosixAclOther; break;
    }
    return p;
}

// Returns the first match, which is the sole one just for the owner, group and other tags of a
// list that passed without_mask. The pointer goes stale when the list changes.
const PosixAclEntry* find_tag(const std::vector<PosixAclEntry>& list, std::uint16_t tag) {
    for (const PosixAclEntry& e : list) {
        if (e.tag == tag) return &e;
    }
    return nullptr;
}

bool has_base(const std::vector<PosixAclEntry>& list) {
    return find_tag(list, kPosixAclUserObj) != nullptr && find_tag(list, kPosixAclGroupObj) != nullptr &&
           find_tag(list, kPosixAclOther) != nullptr;
}

// Drops the mask entry; false when an entry is doubled or an owner/group/other entry missing.
bool without_mask(std::vector<PosixAclEntry>* list) {
    // The mask can go because finish computes a new one on writing. The other entries keep their
    // bits as stored.
    list->erase(std::remove_if(list->begin(), list->end(), [](const PosixAclEntry& e) { return e.tag == kPosixAclMask; }),
                list->end());
    for (std::size_t i = 0; i < list->size(); ++i) {
        for (std::size_t j = i + 1; j < list->size(); ++j) {
            // Users 1000 and 1001 may stand side by side; user 1000 twice, or two owner entries,
            // fail. Missing entries are left to has_base.
            if ((*list)[i].tag == (*list)[j].tag && (!named((*list)[i].tag) || (*list)[i].id == (*list)[j].id)) {
                return false;
            }
        }
    }
    return true;
}

// Sorts the list into the file system's order and adds the mask that named entries need.
void finish(std::vector<PosixAclEntry>* list) {
    // The mask is the union of the group-class bits: an owning group with r-x (5) and a named user
    // with rw- (6) give 5 | 6 = 7. Owner and other do not count.
    std::uint16_t mask = 0;
    bool any_named = false;
    for (const PosixAclEntry& e : *list) {
        if (named(e.tag)) any_named = true;
        if (named(e.tag) || e.tag == kPosixAclGroupObj) mask = static_cast<std::uint16_t>(mask | e.perm);
    }
    if (any_named) list->push_back({kPosixAclMask, mask, kPosixAclNoId});
    // The tag values rise in the order the file system wants (0x01, 0x02, 0x04, 0x08, 0x10, 0x20),
    // so comparing numbers is enough; ids order the entries that share a tag.
    std::sort(list->begin(), list->end(), [](const PosixAclEntry& a, const PosixAclEntry& b) {
        return a.tag != b.tag ? a.tag < b.tag : a.id < b.id;
    });
}

// Also true for an empty list, so writing a folder without inheritable entries removes its default
// list. A named entry, or a bit that differs from the access list, makes it worth storing.
bool trivial_default(const std::vector<PosixAclEntry>& deflt, const std::vector<PosixAclEntry>& access) {
    for (const PosixAclEntry& e : deflt) {
        if (!base(e.tag)) return false;
        const PosixAclEntry* a = find_tag(access, e.tag);
        if (a == nullptr || a->perm != e.perm) return false;
    }
    return true;
}

std::uint32_t write_list(const std::string& os, const char* name, std::string_view path,
                         const std::vector<PosixAclEntry>& list, std::string* error) {
    std::string blob = posix_acl_encode(list);
    // Flag 0 creates the attribute or replaces the one that is there.
    if (::setxattr(os.c_str(), name, blob.data(), blob.size(), 0) != 0) {
        return errno_failure(errno, "write the access list of", path, error);
    }
    return 0;
}

// Keeps no state between calls, so one instance serves all callers.
class LinuxStore final : public DescriptorStore {
public:
    std::uint32_t read(std::string_view path, SecDescriptor* out, std::string* error) override {
        const std::string os = os_path(path);
        struct stat st {};
        if (::stat(os.c_str(), &st) != 0) return errno_failure(errno, "examine", path, error);
        bool present = false;
        std::vector<PosixAclEntry> access;
        if (std::uint32_t rc = read_list(os, kAccessName, path, &present, &access, error); rc != 0) return rc;
        // Without a stored list the mode bits stand in: mode 0750 gives owner 7, group 5 and other
        // 0.
        if (!present) {
            access = {{kPosixAclUserObj, static_cast<std::uint16_t>((st.st_mode >> 6) & 7), kPosixAclNoId},
                      {kPosixAclGroupObj, static_cast<std::uint16_t>((st.st_mode >> 3) & 7), kPosixAclNoId},
                      {kPosixAclOther, static_cast<std::uint16_t>(st.st_mode & 7), kPosixAclNoId}};
        }
        std::vector<PosixAclEntry> deflt;
        // For anything but a folder deflt stays empty, which the check below accepts.
        if (S_ISDIR(st.st_mode)) {
            if (std::uint32_t rc = read_list(os, kDefaultName, path, &present, &deflt, error); rc != 0) return rc;
        }
        if (!without_mask(&access) || !has_base(access) || !without_mask(&deflt) ||
            (!deflt.empty() && !has_base(deflt))) {
            *error = text_of("the access list of '%s' is not well formed (a doubled or missing entry)", path);
            return kErrInvalidData;
        }
        SecDescriptor d;
        // Marks the default entries already merged into an access entry. User 1000 with rwx in
        // both lists becomes one entry with flags 0x01 | 0x02 = 0x03.
        std::vector<bool> used(deflt.size(), false);
        for (const PosixAclEntry& a : access) {
            std::uint8_t flags = 0;
            for (std::size_t i = 0; i < deflt.size(); ++i) {
                if (!used[i] && deflt[i] == a) {
                    used[i] = true;
                    flags = kAceObjectInherit | kAceContainerInherit;
                    break;
                }
            }
            d.entries.push_back({AceType::Allow, flags, acl_mask_from_perm(a.perm), account_of(a)});
        }
        // What found no partner applies to new children alone and gets flags 0x0B, so write can
        // put it back into the default list without granting it on the folder itself.
        for (std::size_t i = 0; i < deflt.size(); ++i) {
            if (used[i]) continue;
            d.entries.push_back({AceType::Allow, kAceObjectInherit | kAceContainerInherit | kAceInheritOnly,
                                 acl_mask_from_perm(deflt[i].perm), account_of(deflt[i])});
        }
        *out = std::move(d);
        return 0;
    }

    std::uint32_t write(std::string_view path, const SecDescriptor& descriptor, std::string* error) override {
        if (descriptor.state != AclState::List) {
            *error = text_of("'%s' cannot be given a null or absent access list", path);
            return kErrNotSupported;
        }
        const std::string os = os_path(path);
        struct stat st {};
        if (::stat(os.c_str(), &st) != 0) return errno_failure(errno, "examine", path, error);
        const bool dir = S_ISDIR(st.st_mode);
        std::vector<PosixAclEntry> access;
        std::vector<PosixAclEntry> deflt;
        for (const AccessEntry& e : descriptor.entries) {
            if (e.type != AceType::Allow) {
                *error = text_of("a deny entry cannot be kept in the access list of '%s'", path);
                return kErrNotSupported;
            }
            // On a folder, flags 0 go to the access list, 0x03 to both lists and 0x0B to the
            // default list. On a file every entry goes to the access list, whatever its flags.
            if (!dir || (e.flags & kAceInheritOnly) == 0) access.push_back(posix_of(e));
            if (dir && (e.flags & (kAceObjectInherit | kAceContainerInherit)) != 0) deflt.push_back(posix_of(e));
        }
        // These checks come before the first setxattr, so a refused descriptor leaves the path as
        // it was. The default list may still lack base entries here; the next loop adds them.
        if (!without_mask(&access) || !has_base(access) || !without_mask(&deflt)) {
            *error = text_of("the access list for '%s' has a doubled entry or lacks the owner, group or everybody entry",
                             path);
            return kErrInvalidParameter;
        }
        // A default list with just user 1000 gains the folder's own owner, group and other
        // entries. Dereferencing find_tag's result is sound because has_base(access) held.
        for (std::uint16_t tag : {kPosixAclUserObj, kPosixAclGroupObj, kPosixAclOther}) {
            if (!deflt.empty() && find_tag(deflt, tag) == nullptr) deflt.push_back(*find_tag(access, tag));
        }
        const bool drop_default = trivial_default(deflt, access);
        finish(&access);
        finish(&deflt);
        if (std::uint32_t rc = write_list(os, kAccessName, path, access, error); rc != 0) return rc;
        if (!dir) return 0;
        if (drop_default) {
            // ENODATA means there was no default list to remove, which is the wanted result.
            if (::removexattr(os.c_str(), kDefaultName) != 0 && errno != ENODATA) {
                return errno_failure(errno, "remove the inherited access list of", path, error);
            }
            return 0;
        }
        return write_list(os, kDefaultName, path, deflt, error);
    }

    // A name that is both a user and a group gives the user.
    bool lookup_account(std::string_view name, Account* out) override {
        if (name.empty()) return false;
        const std::string n(name);
        long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
        // sysconf gives -1 when it has no suggestion; 16384 bytes are then the starting size.
        std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
        for (;;) {
            passwd pw{};
            passwd* found = nullptr;
            int rc = ::getpwnam_r(n.c_str(), &pw, buf.data(), buf.size(), &found);
            // ERANGE means the record did not fit. The buffer doubles until it has reached 1 MiB,
            // after which the lookup counts as failed.
            if (rc == ERANGE && buf.size() < (1u << 20)) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc == 0 && found != nullptr) {
                *out = {AccountKind::User, static_cast<std::uint32_t>(pw.pw_uid)};
                return true;
            }
            break;
        }
        // Reached when no user was found or the user lookup failed. The buffer keeps the size it
        // has grown to.
        for (;;) {
            group gr{};
            group* found = nullptr;
            int rc = ::getgrnam_r(n.c_str(), &gr, buf.data(), buf.size(), &found);
            if (rc == ERANGE && buf.size() < (1u << 20)) {
                buf.resize(buf.size() * 2);
                continue;
            }
            if (rc == 0 && found != nullptr) {
                *out = {AccountKind::Group, static_cast<std::uint32_t>(gr.gr_gid)};
                return true;
            }
            return false;
        }
    }
};

LinuxStore g_linux_store;
// Null selects g_linux_store. The release store and acquire load let a thread that sees the
// pointer also see the installed object fully built.
std::atomic<DescriptorStore*> g_test_store{nullptr};

}  // namespace

DescriptorStore& descriptor_store() {
    DescriptorStore* store = g_test_store.load(std::memory_order_acquire);
    return store != nullptr ? *store : g_linux_store;
}

void set_descriptor_store_for_test(DescriptorStore* store) { g_test_store.store(store, std::memory_order_release); }

bool filesystem_name(std::string_view path, std::string* out) {
    struct statfs fs {};
    if (::statfs(os_path(path).c_str(), &fs) != 0) return false;
    // File systems that share a number share a name: ext2 and ext3 also read as "ext4".
    static const struct {
        unsigned long magic;
        const char* name;
    } kNames[] = {{0xEF53, "ext4"},      {0x58465342, "xfs"},  {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
                  {0x4D44, "vfat"},      {0x2011BAB0, "exfat"}, {0x5346544E, "ntfs"}, {0x794C7630, "overlay"},
                  {0x6969, "nfs"},       {0xFF534D42, "cifs"}, {0x65735546, "fuse"}, {0x2FC12FC1, "zfs"}};
    // f_type is signed, so a number with its top bit set, such as 0xFF534D42, could arrive
    // sign-extended; keeping the low 32 bits makes it match the table.
    const unsigned long magic = static_cast<unsigned long>(fs.f_type) & 0xFFFFFFFFul;
    for (const auto& n : kNames) {
        if (n.magic == magic) {
            *out = n.name;
            return true;
        }
    }
    char hex[24];
    std::snprintf(hex, sizeof hex, "0x%lx", magic);
    *out = hex;
    return true;
}

}  // namespace plat
