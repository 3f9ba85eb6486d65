// The operating-system version provider of the platform layer.
//
// A system the runtime knows by its version numbers gives a record; any other system gives
// a text. On Linux the text is "<system name> <release>" (uname). A test seam puts any answer
// in place.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

inline constexpr int kProductWorkstation = 1;

struct OsVersionRecord {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
    int product_type = kProductWorkstation;   // 1 workstation, anything else a server
    std::uint32_t service_pack = 0;           // major number of the service pack
    std::string service_pack_text;
};

struct OsVersion {
    bool has_record = false;
    OsVersionRecord record;
    std::string text;   // when there is no record (or the record's major is not known)
};

// false when the version cannot be read.
bool os_version(OsVersion* out);

// Test seam: a non-null answer replaces the system's, nullptr restores it.
void set_os_version_for_test(const OsVersion* answer);

}  // namespace plat
