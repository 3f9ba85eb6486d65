#include <gtest/gtest.h>

#include <string>

#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_library.h"
#include "tests/support/agent_dir.h"

namespace {

TEST(PlatLibrary, DllNamesMapToSharedObjects) {
    testsupport::AgentDir dir;
    dir.write("EXE/ZAD2A.so", "");
    EXPECT_EQ(plat::lib_path(".\\exe\\ZAD2A.dll"), "./EXE/ZAD2A.so");
    EXPECT_EQ(plat::lib_path("ntdll.DLL"), "ntdll.so");
    EXPECT_EQ(plat::lib_path("libm.so.6"), "libm.so.6");
    EXPECT_EQ(plat::lib_path("x.dllx"), "x.dllx");
}

TEST(PlatLibrary, LoadsResolvesAndUnloads) {
    std::string err = "stale";
    void* lib = plat::lib_open(std::string(QRN_TINY_LIB_DIR) + "\\qrntiny.dll", &err);
    ASSERT_NE(lib, nullptr) << err;
    EXPECT_EQ(err, "");
    auto fn = reinterpret_cast<int (*)()>(plat::lib_symbol(lib, "qrntiny_answer", &err));
    ASSERT_NE(fn, nullptr);
    EXPECT_EQ(fn(), 42);

    EXPECT_EQ(plat::lib_symbol(lib, "qrntiny_missing", &err), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrProcNotFound);
    EXPECT_NE(err.find("qrntiny_missing"), std::string::npos);
    EXPECT_TRUE(plat::lib_close(lib, &err));
}

TEST(PlatLibrary, FailuresCarryTheLoadersText) {
    testsupport::AgentDir dir;
    std::string err;
    EXPECT_EQ(plat::lib_open("EXE\\nosuch.dll", &err), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrModNotFound);
    EXPECT_NE(err.find("nosuch.so"), std::string::npos);

    dir.write("EXE/broken.so", "not a library");
    EXPECT_EQ(plat::lib_open("exe\\broken.dll", &err), nullptr);
    EXPECT_FALSE(err.empty());

    EXPECT_EQ(plat::lib_symbol(nullptr, "x", &err), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidHandle);
    EXPECT_FALSE(plat::lib_close(nullptr));
    EXPECT_EQ(plat::last_error(), plat::kErrInvalidHandle);
}

}  // namespace
