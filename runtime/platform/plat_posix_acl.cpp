/*
 * Converts POSIX access lists between entries and their binary form, and single permission sets
 * between rwx bits and access masks. The binary form is a 4-byte version followed by 8-byte
 * entries of tag (2 bytes), permissions (2) and id (4), all little-endian. Encoding writes the
 * entries as given, without checks; decoding refuses a bad size, version, tag or permission value
 * with a text from fail.
 */
#include <cstdio>

#include "runtime/platform/plat_security.h"

namespace plat {
namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kEntrySize = 8;

void put16(std::string* out, std::uint16_t v) {
    out->push_back(static_cast<char>(v & 0xFF));
    out->push_back(static_cast<char>(v >> 8));
}

void put32(std::string* out, std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) out->push_back(static_cast<char>((v >> shift) & 0xFF));
}

std::uint32_t get(std::string_view blob, std::size_t at, std::size_t bytes) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < bytes; ++i) {
        // Shifting byte by byte makes the result independent of the host's byte order: 0x34 0x12
        // gives 0x1234. Without the unsigned char cast, bytes from 0x80 up could be sign-extended
        // and spoil the higher bits.
        v |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob[at + i])) << (8 * i);
    }
    return v;
}

bool known_tag(std::uint16_t tag) {
    switch (tag) {
        case kPosixAclUserObj:
        case kPosixAclUser:
        case kPosixAclGroupObj:
        case kPosixAclGroup:
        case kPosixAclMask:
        case kPosixAclOther:
            return true;
        default:
            return false;
    }
}

// Returns false so that callers can refuse and report in one statement. Both values are passed as
// unsigned long, so a format may use only %lu or %lx, at most twice.
bool fail(std::string* error, const char* format, unsigned long a, unsigned long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, format, a, b);
    if (error != nullptr) *error = text;
    return false;
}

}  // namespace

std::string posix_acl_encode(const std::vector<PosixAclEntry>& entries) {
    std::string out;
    out.reserve(kHeaderSize + kEntrySize * entries.size());
    put32(&out, kPosixAclVersion);
    for (const PosixAclEntry& e : entries) {
        put16(&out, e.tag);
        put16(&out, e.perm);
        put32(&out, e.id);
    }
    return out;
}

bool posix_acl_decode(std::string_view blob, std::vector<PosixAclEntry>* out, std::string* error) {
    if (blob.size() > kPosixAclMaxSize) {
        return fail(error, "access list of %lu bytes is larger than %lu bytes", blob.size(), kPosixAclMaxSize);
    }
    if (blob.size() < kHeaderSize) {
        return fail(error, "access list of %lu bytes is shorter than its %lu-byte header", blob.size(), kHeaderSize);
    }
    std::uint32_t version = get(blob, 0, 4);
    if (version != kPosixAclVersion) {
        return fail(error, "access list has version %lu, not %lu", version, kPosixAclVersion);
    }
    std::size_t body = blob.size() - kHeaderSize;
    // A 28-byte blob has a 24-byte body and gives 3 entries; a 30-byte one leaves 26 % 8 = 2 bytes
    // over and is refused. A bare header is a valid empty list.
    if (body % kEntrySize != 0) {
        return fail(error, "access list is truncated: %lu bytes after the header are not whole %lu-byte entries",
                    body, kEntrySize);
    }
    // Entries are collected here first, so a bad entry halfway through leaves *out as it was.
    std::vector<PosixAclEntry> entries;
    entries.reserve(body / kEntrySize);
    for (std::size_t at = kHeaderSize; at < blob.size(); at += kEntrySize) {
        PosixAclEntry e;
        e.tag = static_cast<std::uint16_t>(get(blob, at, 2));
        e.perm = static_cast<std::uint16_t>(get(blob, at + 2, 2));
        e.id = get(blob, at + 4, 4);
        std::size_t index = (at - kHeaderSize) / kEntrySize;
        if (!known_tag(e.tag)) return fail(error, "access list entry %lu has the unknown tag 0x%lx", index, e.tag);
        if (e.perm > 7) return fail(error, "access list entry %lu has the permission bits 0x%lx", index, e.perm);
        entries.push_back(e);
    }
    *out = std::move(entries);
    return true;
}

std::uint16_t acl_perm_from_mask(std::uint32_t mask) {
    std::uint16_t perm = 0;
    if ((mask & kAclReadData) != 0) perm |= 4;
    if ((mask & kAclWriteData) != 0) perm |= 2;
    if ((mask & kAclExecute) != 0) perm |= 1;
    return perm;
}

std::uint32_t acl_mask_from_perm(std::uint16_t perm) {
    // All three bits together become full access, not just the union of the three generic masks;
    // 5, for instance, gives read and execute. Bits above the lowest three are ignored.
    if ((perm & 7) == 7) return kAclFullAccess;
    std::uint32_t mask = 0;
    if ((perm & 4) != 0) mask |= kAclGenericRead;
    if ((perm & 2) != 0) mask |= kAclGenericWrite;
    if ((perm & 1) != 0) mask |= kAclGenericExecute;
    return mask;
}

}  // namespace plat
