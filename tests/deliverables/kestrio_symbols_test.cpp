// Kestrio's dynamic symbol table holds exactly the names of its export list: nothing of the
// runtime or of the module's own helpers can be bound or interposed from outside.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "tests/support/elf_exports.h"

namespace {

TEST(KestrioSymbols, DynamicTableHoldsExactlyTheListedNames) {
    std::set<std::string> listed = testsupport::export_list_names(KESTRIO_MAP_PATH);
    ASSERT_TRUE(listed.count("BE_COMMON_UpdateError"));
    std::set<std::string> found = testsupport::dynamic_exports(KESTRIO_LIB_PATH);
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found, listed);
}

}  // namespace
