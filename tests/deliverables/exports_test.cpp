// The two deliverables keep separate runtime state: Kestrio exports exactly the names of its
// export list, so none of its runtime functions can be bound by the host or by p_qrnxt, and
// p_qrnxt's own copy of the runtime stays its own.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "runtime/core/os_diag.h"
#include "tests/support/elf_exports.h"

namespace {

struct Library {
    void* handle = dlopen(KESTRIO_LIB_PATH, RTLD_NOW | RTLD_LOCAL);
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
};

TEST(DeliverableExports, EveryListedNameResolvesInKestrio) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    auto names = testsupport::export_list_names(KESTRIO_MAP_PATH);
    ASSERT_FALSE(names.empty());
    for (const auto& n : names) EXPECT_NE(dlsym(lib.handle, n.c_str()), nullptr) << n;
}

TEST(DeliverableExports, ExtractorCycleEntryPointsResolveInKestrio) {
    // What p_qrnxt binds by name for its line tables, the extract rules and the job extractor.
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char* n : {"BE_TABLE_create_table", "BE_TABLE_add_line_to_table", "BE_TABLE_get_line_count",
                          "BE_TABLE_find_line", "BE_TABLE_delete_line_by_line_ptr", "BE_TABLE_sort",
                          "BE_TABLE_clear_table", "BE_TABLE_delete_table", "BE_XT_COMMON_connect_to_SAP",
                          "BE_XT_COMMON_confirm_one_job", "BE_EXT_load_ruletable", "BE_EXT_free_acc", "BE_EXT_main",
                          "BE_ICPT_load_ruletable", "BE_ICPT_main", "BE_EVENTW_load_ruletable",
                          "BE_EVENTW_clean_event_rule_list", "BE_EVENTW_main", "BE_EVENTW_clean_submitted_event_table",
                          "BE_EVENTW_delete_event_table"}) {
        EXPECT_NE(dlsym(lib.handle, n), nullptr) << n;
    }
    EXPECT_EQ(dlsym(lib.handle, "BE_TABLE_swap"), nullptr) << "the row exchange stays inside";
    EXPECT_EQ(dlsym(lib.handle, "BE_EVENTW_list_append_value"), nullptr) << "the pair setter stays inside";
}

TEST(DeliverableExports, RuntimeFunctionsStayInsideKestrio) {
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    for (const char* n : {"OS_DIAG_trace", "OS_DIAG_set_debug_level", "OS_DIAG_get_debug_level",
                          "ULVLIST_append", "GM_TIME_fmt_now", "os_diag_levels"}) {
        EXPECT_EQ(dlsym(lib.handle, n), nullptr) << n << " leaks out of Kestrio";
    }
}

TEST(DeliverableExports, KestrioLevelsAreNotTheCallersLevels) {
    // The test program links its own runtime; loading Kestrio must not rebind it.
    OS_DIAG_set_debug_level(4);
    Library lib;
    ASSERT_NE(lib.handle, nullptr) << dlerror();
    EXPECT_EQ(OS_DIAG_get_debug_level(), 4);
    using VersionFn = char* (*)(char*, int);
    auto version = reinterpret_cast<VersionFn>(dlsym(lib.handle, "Kestrio_version"));
    ASSERT_NE(version, nullptr);
    char small[1] = {'x'};
    EXPECT_STREQ(version(small, 1), "");
    char buf[128] = {};
    EXPECT_EQ(std::string(version(buf, sizeof buf)).rfind("Kestrio 9.0.21.214 - ", 0), 0u);
}

}  // namespace
