// An in-memory store of access lists and accounts in place of the file system's: installed for
// its lifetime, it keeps a descriptor per path (as the path is given), answers account names
// from its own table, can be told to fail a path's read or write, and records every call.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "runtime/platform/plat_security.h"

namespace testsupport {

class SecStoreDouble final : public plat::DescriptorStore {
public:
    SecStoreDouble();
    ~SecStoreDouble() override;   // restores the Linux store
    SecStoreDouble(const SecStoreDouble&) = delete;
    SecStoreDouble& operator=(const SecStoreDouble&) = delete;

    std::map<std::string, plat::SecDescriptor> files;   // a path without one cannot be read (2)
    std::map<std::string, plat::Account> accounts;
    std::set<std::string> fail_write;                   // paths whose write gives 5
    std::vector<std::string> reads, writes, lookups;

    std::uint32_t read(std::string_view path, plat::SecDescriptor* out, std::string* error) override;
    std::uint32_t write(std::string_view path, const plat::SecDescriptor& descriptor, std::string* error) override;
    bool lookup_account(std::string_view name, plat::Account* out) override;
};

}  // namespace testsupport
