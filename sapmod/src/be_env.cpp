// SAP environment of one request and the module's version banner.
#include <cstddef>
#include <cstring>

#include "be_env.h"
#include "be_trace.h"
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

// The copy is cut to size - 1 characters so that the closing NUL still fits: a size of 8 yields
// the seven characters "Kestrio". With a null buffer or a size of 0 or less nothing is written.
extern "C" KESTRIO_EXPORT char* Kestrio_version(char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return buffer;
    std::size_t n = std::strlen(kBanner);
    if (n > static_cast<std::size_t>(size - 1)) n = static_cast<std::size_t>(size - 1);
    std::memcpy(buffer, kBanner, n);
    buffer[n] = '\0';
    return buffer;
}

// ---- Job requests

extern "C" int BE_ENV_get_orderNo_and_runNo(AttrList* request, char** orderno, char** runno) {
    // Both values are collected in locals first, so the caller's pointers stay untouched when
    // ORDERNO is found but RUNNO is missing.
    char* order = nullptr;
    char* run = nullptr;
    if (request == nullptr || ULVAPI_UTILS_AttrListValueGet(request, "ORDERNO", &order) != 0) {
        BE_TRACE(4, " %s Could not find %s in attributes", "BE_ENV_get_orderNo_and_runNo", "ORDERNO");
        return 1;
    }
    if (ULVAPI_UTILS_AttrListValueGet(request, "RUNNO", &run) != 0) {
        BE_TRACE(4, " %s Could not find %s in attributes", "BE_ENV_get_orderNo_and_runNo", "RUNNO");
        return 1;
    }
    if (orderno != nullptr) *orderno = order;
    if (runno != nullptr) *runno = run;
    return 0;
}

// The answer is inverted: 0 means that both keys are present, so a plain truth test reads it the
// wrong way round.
extern "C" int BE_ENV_isJob(AttrList* request) { return BE_ENV_get_orderNo_and_runNo(request, nullptr, nullptr); }
