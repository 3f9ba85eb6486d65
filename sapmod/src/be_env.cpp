// SAP environment of one request and the module's version banner.
#include <cstddef>
#include <cstring>

#include "kestrio_exports.h"

#ifndef KESTRIO_BRANCH_TAG
#define KESTRIO_BRANCH_TAG "main"
#endif
#ifndef KESTRIO_BUILD_STAMP
#define KESTRIO_BUILD_STAMP "Thu Jan  1 00:00:00 1970"
#endif

namespace {
constexpr const char kBanner[] = "Kestrio 9.0.21.214 - " KESTRIO_BRANCH_TAG " - " KESTRIO_BUILD_STAMP;
}

extern "C" KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    std::size_t n = std::strlen(kBanner);
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(buffer, kBanner, n);
    buffer[n] = '\0';
    return buffer;
}
