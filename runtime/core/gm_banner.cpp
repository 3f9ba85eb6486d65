// The product's version banner, built from the branch and the time of the commit built.
#include "runtime/core/gm_banner.h"

#include <cstdio>
#include <cstring>

#ifndef KESTRIO_BRANCH_TAG
#define KESTRIO_BRANCH_TAG "main"
#endif
#ifndef KESTRIO_BUILD_STAMP
#define KESTRIO_BUILD_STAMP "Thu Jan  1 00:00:00 1970"
#endif

namespace {
constexpr const char kBanner[] = "Kestrio 9.0.21.214 - " KESTRIO_BRANCH_TAG " - " KESTRIO_BUILD_STAMP;
}  // namespace

const char* GM_VERSION_banner() { return kBanner; }

bool GM_VERSION_answer(int argc, char** argv) {
    if (argc != 2 || argv == nullptr || argv[1] == nullptr || std::strcmp(argv[1], "--version") != 0) return false;
    std::printf("%s\n", kBanner);
    std::fflush(stdout);
    return true;
}
