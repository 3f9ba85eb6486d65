/*
 * Stands in for the platform's descriptor store while an object lives: the constructor installs it
 * and the destructor clears the override. Reads, writes and lookups are answered from the public
 * maps a test fills, and a write shows in later reads.
 */
#include "tests/doubles/sec_store_double.h"

namespace testsupport {

SecStoreDouble::SecStoreDouble() { plat::set_descriptor_store_for_test(this); }

SecStoreDouble::~SecStoreDouble() { plat::set_descriptor_store_for_test(nullptr); }

std::uint32_t SecStoreDouble::read(std::string_view path, plat::SecDescriptor* out, std::string* error) {
    reads.emplace_back(path);
    auto it = files.find(std::string(path));
    if (it == files.end()) {
        *error = "no such file in the double";
        return 2;
    }
    *out = it->second;
    return 0;
}

std::uint32_t SecStoreDouble::write(std::string_view path, const plat::SecDescriptor& descriptor, std::string* error) {
    writes.emplace_back(path);
    // Tested before the map is touched, so a refused write is still recorded but leaves the
    // earlier descriptor in place.
    if (fail_write.count(std::string(path)) != 0) {
        *error = "write refused by the double";
        return 5;
    }
    files[std::string(path)] = descriptor;
    return 0;
}

bool SecStoreDouble::lookup_account(std::string_view name, plat::Account* out) {
    lookups.emplace_back(name);
    auto it = accounts.find(std::string(name));
    if (it == accounts.end()) return false;
    *out = it->second;
    return true;
}

}  // namespace testsupport
