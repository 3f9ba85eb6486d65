// Both deliverables hand the locale environment on through TavoGlobalcPutEnvironment, so it
// must be in the dynamic symbol table of libKestrio.so and of p_qrnxt.
#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <set>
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


}  // namespace

TEST(TavoNlsExport, BothDeliverablesExportThePutEnvironmentEntry) {
    const std::string dir = build_dir();
    const std::string module = dir + "/sapmod/libKestrio.so";
    const std::string program = dir + "/extractor/p_qrnxt";
    ASSERT_EQ(::access(module.c_str(), R_OK), 0) << module;
    ASSERT_EQ(::access(program.c_str(), R_OK), 0) << program;
    const std::set<std::string> of_module = testsupport::dynamic_exports(module);
    const std::set<std::string> of_program = testsupport::dynamic_exports(program);
    EXPECT_EQ(of_module.count("TavoGlobalcPutEnvironment"), 1u);
    EXPECT_EQ(of_program.count("TavoGlobalcPutEnvironment"), 1u);
    EXPECT_EQ(of_module.count("Kestrio_version"), 1u);        // the reader itself works
    EXPECT_EQ(of_module.count("TAVO_Nls_Init"), 0u);          // the runtime stays inside
    EXPECT_EQ(of_program.count("TAVO_Nls_Init"), 0u);
}
