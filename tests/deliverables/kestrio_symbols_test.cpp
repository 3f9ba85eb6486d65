// Kestrio's dynamic symbol table holds exactly the names of its export list: nothing of the
// runtime or of the module's own helpers can be bound or interposed from outside. The list's
// C++ names (methods of the version-object class) are compared by their demangled form.
#include <cxxabi.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <string>

#include "tests/support/elf_exports.h"

namespace {

std::string demangled(const std::string& name) {
    int status = 0;
    char* text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (text == nullptr) return name;
    std::string out(text);
    std::free(text);
    return out;
}

TEST(KestrioSymbols, DynamicTableHoldsExactlyTheListedNames) {
    std::set<std::string> listed = testsupport::export_list_names(KESTRIO_MAP_PATH);
    ASSERT_TRUE(listed.count("BE_COMMON_UpdateError"));
    const auto cxx = testsupport::export_list_cxx_names(KESTRIO_MAP_PATH);
    ASSERT_TRUE(cxx.count("Kestrio::GetAccount() const"));
    for (const auto& entry : cxx) listed.insert(entry.first);

    std::set<std::string> found;
    for (const std::string& name : testsupport::dynamic_exports(KESTRIO_LIB_PATH))
        found.insert(name.rfind("_Z", 0) == 0 ? demangled(name) : name);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found, listed);
}

TEST(KestrioSymbols, EveryCxxNameCarriesItsOwnLinkerName) {
    // The build pulls the C++ names in by the linker names of the comments: each must be the
    // mangled form of the name it stands beside.
    const auto cxx = testsupport::export_list_cxx_names(KESTRIO_MAP_PATH);
    ASSERT_EQ(cxx.size(), 29u);
    const std::set<std::string> dynamic = testsupport::dynamic_exports(KESTRIO_LIB_PATH);
    for (const auto& [name, linker] : cxx) {
        ASSERT_FALSE(linker.empty()) << name;
        EXPECT_EQ(demangled(linker), name);
        EXPECT_TRUE(dynamic.count(linker)) << linker;
    }
}

}  // namespace
