// Both deliverables hand the locale environment on through TavoGlobalcPutEnvironment, so it
// must be in the dynamic symbol table of libKestrio.so and of p_qrnxt.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "tests/support/elf_exports.h"

namespace {

std::string build_dir() {
    char self[PATH_MAX] = {};
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return {};
    std::string path(self, static_cast<std::size_t>(n));
    path = path.substr(0, path.rfind('/'));   // .../tests
    return path.substr(0, path.rfind('/'));   // the build directory
}

bool exports(const std::string& file, const char* name) {
    return testsupport::dynamic_exports(file).count(name) != 0;
}

}  // namespace

TEST(TavoNlsExport, BothDeliverablesExportThePutEnvironmentEntry) {
    const std::string dir = build_dir();
    const std::string module = dir + "/sapmod/libKestrio.so";
    const std::string program = dir + "/extractor/p_qrnxt";
    ASSERT_EQ(::access(module.c_str(), R_OK), 0) << module;
    ASSERT_EQ(::access(program.c_str(), R_OK), 0) << program;
    EXPECT_TRUE(exports(module, "TavoGlobalcPutEnvironment"));
    EXPECT_TRUE(exports(program, "TavoGlobalcPutEnvironment"));
    EXPECT_TRUE(exports(module, "Kestrio_version"));          // the reader itself works
    EXPECT_FALSE(exports(module, "TAVO_Nls_Init"));           // the runtime stays inside
    EXPECT_FALSE(exports(program, "TAVO_Nls_Init"));
}
