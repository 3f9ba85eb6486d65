/*
 * Checks that os_version reports the running kernel's name and release as text, and that an
 * installed replacement answers instead until null takes it out.
 */
#include <gtest/gtest.h>

#include <sys/utsname.h>

#include <string>

#include "runtime/platform/plat_osver.h"

namespace {

TEST(PlatOsVersion, LinuxGivesItsNameAndReleaseAndTheSeamReplacesIt) {
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    plat::OsVersion v;
    ASSERT_TRUE(plat::os_version(&v));
    EXPECT_FALSE(v.has_record);
    EXPECT_EQ(v.text, std::string(u.sysname) + " " + u.release);

    plat::OsVersion fake;
    fake.has_record = true;
    fake.record.major = 10;
    fake.record.build = 19045;
    // The replacement is a local, so it is taken out before the test ends.
    plat::set_os_version_for_test(&fake);
    plat::OsVersion got;
    ASSERT_TRUE(plat::os_version(&got));
    EXPECT_TRUE(got.has_record);
    EXPECT_EQ(got.record.build, 19045u);
    plat::set_os_version_for_test(nullptr);
    ASSERT_TRUE(plat::os_version(&got));
    EXPECT_FALSE(got.has_record);
}

}  // namespace
