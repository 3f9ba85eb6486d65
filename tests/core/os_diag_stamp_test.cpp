/*
 * Opens a trace file at debug level 1 under a fake clock, writes six lines at chosen milliseconds
 * and compares the whole file with the stamps worked out by hand. The trace is closed and the
 * hooks are taken back before the comparison, so a mismatch leaves no hook table of this test
 * behind.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "runtime/core/os_diag.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"
#include "tests/support/scoped_tz.h"

namespace {

int no_config(const char*, const char*, char*, std::size_t) { return 6; }

// Lines of one millisecond share their stamp; the next millisecond, or the same millisecond of
// the next second, has its own.
TEST(TraceStamp, EveryLineHasTheMillisecondItWasWrittenIn) {
    testsupport::AgentDir dir;
    testsupport::ScopedTZ tz("UTC");
    testsupport::ScopedFakeClock clock(1700000000, 250);   // 2023-11-14 22:13:20.250 UTC
    OS_DIAG_hooks hooks{};
    hooks.config_get = no_config;
    OS_DIAG_set_hooks(&hooks);
    OS_DIAG_open("PROCLOG\\stamp.log", "KESTRIO");
    // Debug level 1 sends the level 1 lines below straight to the file.
    OS_DIAG_set_debug_level(1);

    struct Step {
        int advance_ms;
        const char* stamp;
    };
    // The advances add up from .250: +1 gives .251, +1000 gives 21.251, and +749 carries into the
    // next second as 22.000.
    const Step steps[] = {{0, "1114 22:13:20:250"},  {0, "1114 22:13:20:250"}, {1, "1114 22:13:20:251"},
                          {1000, "1114 22:13:21:251"}, {749, "1114 22:13:22:000"}, {0, "1114 22:13:22:000"}};
    std::string expected;
    for (const Step& step : steps) {
        clock->advance_ms(step.advance_ms);
        OS_DIAG_TRACE(1, "line %d", step.advance_ms);
        expected += std::string(step.stamp) + " KESTRIO:line " + std::to_string(step.advance_ms) + "\n";
    }
    OS_DIAG_close();
    OS_DIAG_set_debug_level(0);
    OS_DIAG_set_hooks(nullptr);
    EXPECT_EQ(dir.read("PROCLOG/stamp.log"), expected);
}

}  // namespace
