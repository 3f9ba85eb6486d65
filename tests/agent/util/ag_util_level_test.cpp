// The trace level a utility run takes from CONFIG follows the table as it is now: a changed file,
// once the table is loaded again, gives the next run its new level.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "runtime/agent/util/ag_util.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

int answer(const char*, const char*, int, char** out_text, std::size_t*) {
    std::snprintf(*out_text, AG_UTIL_OUT_SIZE, "%s", "ordered");
    return AG_UTIL_RC_OK;
}

TEST(UtilRunLevel, EachRunTakesTheLevelOfTheTableInForce) {
    testsupport::TraceTap tap;
    testsupport::ConfigTables config(tap.dir());
    config.set("CONFIG", "DBGLVL", "0");
    AgUtilHooks hooks{answer, nullptr, nullptr, nullptr};
    AG_UTIL_set_hooks(&hooks);
    const std::filesystem::path file = std::filesystem::path(tap.dir().path()) / "DATA" / "CONFIG.dat";
    const auto start = std::filesystem::last_write_time(file);

    struct Step {
        const char* text;   // CONFIG as the step leaves it
        int level;          // the level a run takes then
    };
    const Step steps[] = {
        {"DBGLVL 2\n", 2},
        {"DBGLVL 2\n", 2},
        {"UTDBGLVL 4\nDBGLVL 2\n", 4},
        {"UTDBGLVL x\nDBGLVL 3\n", 3},
        {"DBGLVL 1\n", 1},
    };
    int step_number = 0;
    for (const Step& step : steps) {
        ++step_number;
        tap.dir().write("DATA/CONFIG.dat", step.text);
        std::filesystem::last_write_time(file, start + std::chrono::seconds(10 * step_number));
        GM_PARAM_load("CONFIG", GM_PARAM_LOAD_NOFORCE);
        char name[] = "qrnorder";
        char* argv[] = {name, nullptr};
        char* out = nullptr;
        EXPECT_EQ(AG_UTIL_main_marked(1, argv, nullptr, &out), AG_UTIL_RC_OK) << step_number;
        std::free(out);
        EXPECT_EQ(OS_DIAG_get_debug_level(), step.level) << step_number;
    }
    AG_UTIL_set_hooks(nullptr);
}

}  // namespace
