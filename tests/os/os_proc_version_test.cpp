/*
 * Checks how a version record becomes a name text, a server flag and a Vista-or-later flag. The
 * tests put a record in place through ScopedVersion, call the os_proc functions and compare return
 * code, buffer and flags. Once no record is in place, the same functions are compared with what
 * uname reports for the machine. The record is state shared with the code under test, so each one
 * is confined to a scope.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_osver.h"

namespace {

// The destructor takes the record away again, also when an ASSERT leaves the scope early, so no
// later check runs on a forced version.
struct ScopedVersion {
    explicit ScopedVersion(const plat::OsVersion& v) { plat::set_os_version_for_test(&v); }
    ~ScopedVersion() { plat::set_os_version_for_test(nullptr); }
};

// Leaves the record's own text unset; a case that needs it fills v.text itself.
plat::OsVersion record(unsigned major, unsigned minor, unsigned build, bool server, unsigned sp = 0,
                       const char* sp_text = "") {
    plat::OsVersion v;
    v.has_record = true;
    v.record.major = major;
    v.record.minor = minor;
    v.record.build = build;
    v.record.product_type = server ? 3 : plat::kProductWorkstation;
    v.record.service_pack = sp;
    v.record.service_pack_text = sp_text;
    return v;
}

TEST(OsProcVersion, TextsOfKnownVersions) {
    // Builds 19045 and 22621 share version 10.0, so only the build number separates "10" from
    // "11". An empty service pack text still leaves its separating blank, hence the two spaces
    // before "(Build".
    struct Case {
        plat::OsVersion v;
        const char* want;
        int server;
        int vista;
    } cases[] = {
        {record(10, 0, 19045, false), "10  (Build 19045)", 0, 1},
        {record(10, 0, 22621, false), "11  (Build 22621)", 0, 1},
        {record(10, 0, 14393, true), "Server 2016  (Build 14393)", 1, 1},
        {record(10, 0, 17763, true), "Server 2019  (Build 17763)", 1, 1},
        {record(10, 0, 20348, true), "Server 2022  (Build 20348)", 1, 1},
        {record(6, 1, 7601, false, 1, "Service Pack 1"), "7 SP1  Service Pack 1 (Build 7601)", 0, 1},
        {record(6, 3, 9600, true), "Server 2012 R2  (Build 9600)", 1, 1},
        {record(5, 2, 3790, false, 2, "Service Pack 2"), "XP 64 bit SP2  Service Pack 2 (Build 3790)", 0, 0},
        {record(5, 1, 2600, true), "XP  (Build 2600)", 1, 0},
    };
    for (const Case& c : cases) {
        ScopedVersion seam(c.v);
        char buf[256] = "";
        EXPECT_EQ(os_proc_get_os_version(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, c.want);
        EXPECT_EQ(os_proc_is_server(), c.server) << c.want;
        EXPECT_EQ(OS_PROC_is_vista_or_later() != 0 ? 1 : 0, c.vista) << c.want;
    }
}

TEST(OsProcVersion, UnlistedVersionsAndOtherSystems) {
    {
        ScopedVersion seam(record(6, 4, 1, false));   // a minor the table does not list
        // The preset text shows that result 2 leaves the caller's buffer untouched.
        char buf[32] = "kept";
        EXPECT_EQ(os_proc_get_os_version(buf, sizeof buf), 2);
        EXPECT_STREQ(buf, "kept");
    }
    {
        plat::OsVersion v = record(4, 0, 1381, false);   // outside the table: the system's own text
        v.text = "Some System 4.0";
        ScopedVersion seam(v);
        char buf[64] = "";
        EXPECT_EQ(os_proc_get_os_version(buf, sizeof buf), 1);
        EXPECT_STREQ(buf, "Some System 4.0");
        EXPECT_EQ(OS_PROC_is_vista_or_later(), 0);
    }
    // Both seams are gone here, so the answers come from the running system.
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    char buf[256] = "";
    EXPECT_EQ(os_proc_get_os_version(buf, sizeof buf), 1);
    EXPECT_EQ(std::string(buf), std::string(u.sysname) + " " + u.release);
    EXPECT_EQ(OS_PROC_is_vista_or_later(), 1);
    EXPECT_EQ(os_proc_is_server(), 0);
    char banner[512];
    OS_PROC_get_system_banner(banner, sizeof banner);
    EXPECT_NE(std::string(banner).find(" - " + std::string(buf) + " - "), std::string::npos);
}

}  // namespace
