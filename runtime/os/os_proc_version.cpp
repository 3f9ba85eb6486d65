// The operating-system version text and the version predicates.
#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/core/os_diag.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_osver.h"

namespace {

// The product word of a version the table knows; nullptr for one it does not list.
const char* product_word(const plat::OsVersionRecord& v) {
    // One version number serves both a desktop and a server product, so the product type decides:
    // 6.1 is "7 " on a workstation and "Server 2008 R2 " otherwise. Each word ends in a blank
    // because the caller appends directly to it.
    bool ws = v.product_type == plat::kProductWorkstation;
    if (v.major == 5) {
        if (v.minor == 0) return "2000 ";
        if (v.minor == 1) return "XP ";
        if (v.minor == 2) return ws ? "XP 64 bit " : "Server 2003 ";
        return nullptr;
    }
    if (v.major == 6) {
        if (v.minor == 0) return ws ? "Vista " : "Server 2008 ";
        if (v.minor == 1) return ws ? "7 " : "Server 2008 R2 ";
        if (v.minor == 2) return ws ? "8 " : "Server 2012 ";
        if (v.minor == 3) return ws ? "8.1 " : "Server 2012 R2 ";
        return nullptr;
    }
    if (v.major == 10 && v.minor == 0) {
        // Version 10.0 covers several products, which only the build number separates: 19045 gives
        // "10 " and 22631 gives "11 ". On servers 14393 gives 2016, 17763 gives 2019 and 20348
        // gives 2022.
        if (ws) return v.build < 22000 ? "10 " : "11 ";
        if (v.build < 17763) return "Server 2016 ";
        return v.build < 20344 ? "Server 2019 " : "Server 2022 ";
    }
    return nullptr;
}

}  // namespace

int os_proc_get_os_version(char* buffer, std::size_t size) {
    if (buffer == nullptr || size == 0) return 2;
    plat::OsVersion v;
    if (!plat::os_version(&v)) {
        OS_DIAG_TRACE(4, "%s: Problem in opening proc address  for RtlGetVersion ", "os_proc_get_os_version");
        return 2;
    }
    const plat::OsVersionRecord& r = v.record;
    // This tests the major number only; a known major with a minor the table lacks fails below
    // with 2 and does not fall back to the system's own text.
    bool known_major = v.has_record && (r.major == 5 || r.major == 6 || r.major == 10);
    if (!known_major) {
        // A system outside the table describes itself; no build suffix.
        if (v.text.empty()) return 2;
        std::snprintf(buffer, size, "%s", v.text.c_str());
        return 1;
    }
    const char* word = product_word(r);
    if (word == nullptr) return 2;
    char text[512];
    // With word "7 ", service pack 1, text "Service Pack 1" and build 7601 the result is "7 SP1
    // Service Pack 1 (Build 7601)".
    if (r.service_pack > 0) {
        std::snprintf(text, sizeof text, "%sSP%u  %s (Build %u)", word, r.service_pack, r.service_pack_text.c_str(),
                      r.build);
    } else {
        std::snprintf(text, sizeof text, "%s%s (Build %u)", word, r.service_pack_text.c_str(), r.build);
    }
    std::snprintf(buffer, size, "%s", text);
    return 1;
}

int os_proc_is_server() {
    plat::OsVersion v;
    // 0 also stands for "not known": a failed query or a system without a version record is not
    // reported as a server.
    if (!plat::os_version(&v) || !v.has_record) return 0;
    return v.record.product_type == plat::kProductWorkstation ? 0 : 1;
}

int OS_PROC_is_vista_or_later() {
    plat::OsVersion v;
    if (!plat::os_version(&v)) {
        OS_DIAG_trace("VerifyVersionInfo failed: %d ", 1);
        return 0;
    }
    // A system without a version record counts as later; with one, major 5 gives 0 and 6 or above
    // gives 1.
    int yes = !v.has_record || v.record.major >= 6 ? 1 : 0;
    if (yes != 0) {
        OS_DIAG_TRACE(4, "Running on VISTA or later");
    } else {
        OS_DIAG_TRACE(4, "Running on an older version than VISTA");
    }
    return yes;
}
