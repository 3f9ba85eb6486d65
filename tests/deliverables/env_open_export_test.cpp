// The host's side of an environment: BE_ENV_open and BE_ENV_close found by name in the loaded
// Kestrio, the object they hand out read through Kestrio's exported accessor and deleted by
// Kestrio again, with failures leaving nothing behind.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/ulvapi_attr.h"
#include "runtime/core/ulvapi_conn.h"
#include "tests/support/agent_dir.h"

namespace {

using OpenFn = int (*)(const char*, BeConnection*, AttrList*, void**, ULVError*, bool);
using CloseFn = int (*)(void**, ULVError*);
using AccountFn = const char* (*)(const void*);   // Kestrio::GetAccount() const

TEST(EnvOpenExport, HostOpensReadsAndClosesThroughTheExports) {
    testsupport::AgentDir dir;
    dir.write("DATA/sapacc.dat",
              "[HOSTACC]\nXBP_VERSION XBP20\nSAPR3-USER u\nSAPR3-LANG E\nSAPR3-CLIENT 100\nUSE_EXTENDED N\n"
              "SAPR3-ASHOST h\nSAPR3-SYSNR 00\n[NOHOST]\nSAPR3-USER u\nSAPR3-LANG E\nSAPR3-CLIENT 100\n"
              "USE_EXTENDED N\n");
    void* lib = dlopen(KESTRIO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto open = reinterpret_cast<OpenFn>(dlsym(lib, "BE_ENV_open"));
    auto close = reinterpret_cast<CloseFn>(dlsym(lib, "BE_ENV_close"));
    auto account = reinterpret_cast<AccountFn>(dlsym(lib, "_ZNK7Kestrio10GetAccountEv"));
    ASSERT_TRUE(open != nullptr && close != nullptr && account != nullptr);

    BeConnection conn{};
    ULVError err{};
    void* object = nullptr;
    ASSERT_EQ(open("HOSTACC", &conn, nullptr, &object, &err, false), 0) << err.text;
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(account(object), "HOSTACC");
    EXPECT_EQ(close(&object, &err), 0);
    EXPECT_EQ(object, nullptr);

    object = reinterpret_cast<void*>(0x1);
    EXPECT_EQ(open("NOHOST", &conn, nullptr, &object, &err, false), 1);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(err.code, 3);
    EXPECT_STREQ(err.text, "The keyword 'SAPR3-ASHOST' is mandatory.");
    ULVAPI_utils_release_attr(&conn.Attributes);
    dlclose(lib);
}

}  // namespace
