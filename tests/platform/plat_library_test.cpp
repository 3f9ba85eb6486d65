#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/platform/plat_crash.h"
#include "runtime/platform/plat_error.h"
#include "runtime/platform/plat_library.h"
#include "runtime/platform/plat_trust.h"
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

// The descriptors of this process open on the file or folder at path.
int descriptors_on(const std::string& path) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string() == path) ++n;
    }
    return n;
}

TEST(PlatLibrary, AJudgedLibraryIsLoadedFromTheFolderJudgedAndKeepsItsPlace) {
    testsupport::AgentDir dir;
    const std::string exe = dir.path() + "/EXE";
    std::filesystem::create_directories(exe);
    std::filesystem::copy_file(std::string(QRN_TINY_LIB_DIR) + "/qrntiny.so", exe + "/tiny.so");
    plat::TrustedFile file;
    std::string err;
    ASSERT_TRUE(plat::open_trusted("EXE/tiny.so", &file, &err)) << err;
    void* lib = plat::lib_open_file(file, &err);
    ASSERT_NE(lib, nullptr) << err;
    auto fn = reinterpret_cast<int (*)()>(plat::lib_symbol(lib, "qrntiny_answer", &err));
    ASSERT_NE(fn, nullptr) << err;
    EXPECT_EQ(fn(), 42);

    // The library's own location leads to its real folder (what "$ORIGIN" and a module looking
    // for files beside it rely on), and a crash report names its file.
    Dl_info info{};
    ASSERT_NE(::dladdr(reinterpret_cast<void*>(fn), &info), 0);
    const std::string own = info.dli_fname;
    EXPECT_EQ(std::filesystem::canonical(own.substr(0, own.rfind('/'))).string(), exe) << own;
    char text[512];
    plat::SafeText module{text, sizeof text, 0};
    std::uintptr_t offset = 0;
    plat::crash_module(reinterpret_cast<std::uintptr_t>(fn), &module, &offset);
    EXPECT_EQ(std::string(text), exe + "/tiny.so");

    // The same file loaded again is the same library; the folder's descriptor goes with its
    // last user.
    plat::TrustedFile again;
    ASSERT_TRUE(plat::open_trusted(exe + "/tiny.so", &again, &err)) << err;
    EXPECT_EQ(plat::lib_open_file(again, &err), lib);
    file.close();
    again.close();
    EXPECT_EQ(descriptors_on(exe), 1);
    EXPECT_TRUE(plat::lib_close(lib));
    EXPECT_EQ(descriptors_on(exe), 1);
    EXPECT_TRUE(plat::lib_close(lib));
    EXPECT_EQ(descriptors_on(exe), 0);
}

// A file the process had loaded by its path is that library; the loader then knows it by one
// more name, which must never stand for a file of the same name in another folder.
TEST(PlatLibrary, AFileLoadedBeforeIsThatLibraryAndItsNameStandsForNoOther) {
    testsupport::AgentDir dir;
    for (const char* folder : {"/A", "/B"}) {
        std::filesystem::create_directories(dir.path() + folder);
        std::filesystem::copy_file(std::string(QRN_TINY_LIB_DIR) + "/qrntiny.so", dir.path() + folder + "/tiny.so");
    }
    std::string err;
    void* plain = plat::lib_open(dir.path() + "/A/tiny.so", &err);
    ASSERT_NE(plain, nullptr) << err;
    plat::TrustedFile a;
    ASSERT_TRUE(plat::open_trusted("A/tiny.so", &a, &err)) << err;
    void* judged = plat::lib_open_file(a, &err);
    EXPECT_EQ(judged, plain) << err;
    a.close();
    EXPECT_TRUE(plat::lib_close(judged));

    plat::TrustedFile b;
    ASSERT_TRUE(plat::open_trusted("B/tiny.so", &b, &err)) << err;
    void* other = plat::lib_open_file(b, &err);
    ASSERT_NE(other, nullptr) << err;
    EXPECT_NE(other, plain);
    Dl_info info{};
    ASSERT_NE(::dladdr(plat::lib_symbol(other, "qrntiny_answer"), &info), 0);
    const std::string own = info.dli_fname;
    EXPECT_EQ(std::filesystem::canonical(own.substr(0, own.rfind('/'))).string(), dir.path() + "/B") << own;
    EXPECT_TRUE(plat::lib_close(other));
    EXPECT_TRUE(plat::lib_close(plain));
}

TEST(PlatLibrary, ALibraryReplacedAfterItsJudgementIsNotLoaded) {
    testsupport::AgentDir dir;
    std::filesystem::create_directories(dir.path() + "/EXE");
    std::filesystem::copy_file(std::string(QRN_TINY_LIB_DIR) + "/qrntiny.so", dir.path() + "/EXE/tiny.so");
    plat::TrustedFile file;
    std::string err;
    ASSERT_TRUE(plat::open_trusted("EXE/tiny.so", &file, &err)) << err;
    dir.write("EXE/new.so", "not a library");
    ASSERT_EQ(::rename((dir.path() + "/EXE/new.so").c_str(), (dir.path() + "/EXE/tiny.so").c_str()), 0);
    EXPECT_EQ(plat::lib_open_file(file, &err), nullptr);
    EXPECT_EQ(plat::last_error(), plat::kErrModNotFound);
    EXPECT_EQ(err, "EXE/tiny.so was replaced after it was judged");
    // Neither the file judged nor the one in its place was loaded.
    EXPECT_EQ(::dlopen(("/proc/self/fd/" + std::to_string(file.fd())).c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
    EXPECT_EQ(descriptors_on(dir.path() + "/EXE"), 1);   // the judgement's own, none of the loader's

    // The loader's text names the file judged, not the descriptor it was given.
    ASSERT_TRUE(plat::open_trusted("EXE/tiny.so", &file, &err)) << err;
    EXPECT_EQ(plat::lib_open_file(file, &err), nullptr);
    EXPECT_EQ(err.find("/proc/self/fd"), std::string::npos) << err;
    EXPECT_EQ(err.rfind("EXE/tiny.so", 0), 0u) << err;
}

}  // namespace
