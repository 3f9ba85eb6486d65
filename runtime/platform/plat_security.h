// Access lists of files and folders, and the accounts they name.
//
// The runtime edits a file's access list as a list of entries (type, flags, access mask,
// account), the form its callers speak. A descriptor store reads and writes that list for a
// path and finds the account of a user or group name. The store in force is the Linux one
// unless a test installed another (an in-memory one).
//
// The Linux store keeps the list in the file's POSIX access list, the extended attribute
// "system.posix_acl_access" (and, on a folder, "system.posix_acl_default" for the entries that
// sub-folders and files inherit):
// - the owner, the owning group and everybody else are the accounts Owner, OwnerGroup and
//   Everyone; named users and groups are User and Group with their ids. A file without an
//   access list reads as the three entries of its mode bits;
// - an entry's mask maps to read (kAclReadData), write (kAclWriteData) and execute
//   (kAclExecute) bits; rwx reads back as kAclFullAccess, fewer bits as the union of the
//   generic read, write and execute masks;
// - on a folder an entry in both lists with the same bits reads as one entry with
//   kAceObjectInherit | kAceContainerInherit; one only in the inherited list has
//   kAceInheritOnly as well. Writing puts every entry without kAceInheritOnly into the access
//   list and every entry with an inherit bit into the inherited list (which gets the owner,
//   group and everybody entries of the access list when it has none of its own). An inherited
//   list left with no named entry and the same bits as the access list is removed. On a file
//   the inherit bits are ignored;
// - kAceInherited cannot be stored and reads back clear; deny entries cannot be stored at all;
// - the list's order is the one the file system imposes (owner, users by id, group, groups by
//   id, mask, everybody); the mask entry is recomputed as the union of the group-class entries
//   (owning group, named users, named groups) and never appears as an entry.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

// Access mask bits.
inline constexpr std::uint32_t kAclReadData = 0x1;
inline constexpr std::uint32_t kAclWriteData = 0x2;
inline constexpr std::uint32_t kAclExecute = 0x20;
inline constexpr std::uint32_t kAclGenericRead = 0x120089;
inline constexpr std::uint32_t kAclGenericWrite = 0x120116;
inline constexpr std::uint32_t kAclGenericExecute = 0x1200A0;
inline constexpr std::uint32_t kAclFullAccess = 0x1F01FF;

// Entry flags.
inline constexpr std::uint8_t kAceObjectInherit = 0x01;
inline constexpr std::uint8_t kAceContainerInherit = 0x02;
inline constexpr std::uint8_t kAceInheritOnly = 0x08;
inline constexpr std::uint8_t kAceInherited = 0x10;

enum class AceType : std::uint8_t { Allow = 0, Deny = 1 };

enum class AccountKind : std::uint8_t { User, Group, Owner, OwnerGroup, Everyone };

struct Account {
    AccountKind kind = AccountKind::User;
    std::uint32_t id = 0;   // uid or gid; 0 for the kinds without one
    bool operator==(const Account&) const = default;
};

struct AccessEntry {
    AceType type = AceType::Allow;
    std::uint8_t flags = 0;
    std::uint32_t mask = 0;
    Account account;
    bool operator==(const AccessEntry&) const = default;
};

// List: the entries below. Null: no restriction at all (everybody has every right). Absent: the
// descriptor has no list. The Linux store reads only List.
enum class AclState : std::uint8_t { List, Null, Absent };

struct SecDescriptor {
    AclState state = AclState::List;
    std::vector<AccessEntry> entries;
};

class DescriptorStore {
public:
    virtual ~DescriptorStore() = default;
    // 0 with the path's descriptor, or an error code (plat_error.h) with a text in *error.
    virtual std::uint32_t read(std::string_view path, SecDescriptor* out, std::string* error) = 0;
    // 0 when the path's list is now the descriptor's, or an error code with a text in *error.
    virtual std::uint32_t write(std::string_view path, const SecDescriptor& descriptor, std::string* error) = 0;
    // true with the account of a user name, else of a group name; false when neither exists.
    virtual bool lookup_account(std::string_view name, Account* out) = 0;
};

// The store in force.
DescriptorStore& descriptor_store();
// Test seam: installs a store (the caller keeps ownership); nullptr restores the Linux store.
void set_descriptor_store_for_test(DescriptorStore* store);

// The name of the file system that holds path ("ext4", "xfs", "tmpfs", "vfat", ... or the type
// number in hex). FAT and FAT32 look the same here, so the name is never "FAT". false when the
// path cannot be examined.
bool filesystem_name(std::string_view path, std::string* out);

// ---- The binary form of a POSIX access list (the extended attribute's value).
//
// A 4-byte little-endian version (2), then 8-byte entries: tag and permission bits (16 bits
// each) and the id (32 bits; kPosixAclNoId for the entries without one), all little-endian.
inline constexpr std::uint16_t kPosixAclUserObj = 0x01;
inline constexpr std::uint16_t kPosixAclUser = 0x02;
inline constexpr std::uint16_t kPosixAclGroupObj = 0x04;
inline constexpr std::uint16_t kPosixAclGroup = 0x08;
inline constexpr std::uint16_t kPosixAclMask = 0x10;
inline constexpr std::uint16_t kPosixAclOther = 0x20;
inline constexpr std::uint32_t kPosixAclNoId = 0xFFFFFFFFu;
inline constexpr std::uint32_t kPosixAclVersion = 2;
inline constexpr std::size_t kPosixAclMaxSize = 65536;   // the largest attribute value read

struct PosixAclEntry {
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;   // 4 read, 2 write, 1 execute
    std::uint32_t id = kPosixAclNoId;
    bool operator==(const PosixAclEntry&) const = default;
};

// The entries in the order given.
std::string posix_acl_encode(const std::vector<PosixAclEntry>& entries);
// false with a text in *error for a value that is short, truncated, of another version, larger
// than kPosixAclMaxSize, or holds an unknown tag or permission bits; *out is then left as it was.
bool posix_acl_decode(std::string_view blob, std::vector<PosixAclEntry>* out, std::string* error);

// The permission bits of a mask and the mask of permission bits (see above).
std::uint16_t acl_perm_from_mask(std::uint32_t mask);
std::uint32_t acl_mask_from_perm(std::uint16_t perm);

}  // namespace plat
