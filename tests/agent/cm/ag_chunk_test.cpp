/*
 * Checks how two buffer sizes are worked out from configuration: the chunk size, looked up by key
 * first in the module's table and then in CONFIG, and the accumulation size, which a thread fixes
 * on its first call. Both settings count kilobytes while the results are bytes, cut to the maximum
 * the caller passes. A case writes its settings through ConfigTables into the folder of its
 * TraceTap before it makes the call, so the order is settings first, lookup second.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_chunk.h"
#include "tests/support/config_tables.h"
#include "tests/support/trace_tap.h"

namespace {

struct Setting {
    const char* table;
    const char* key;
    const char* value;
};

// One lookup: the settings to write, the key and maximum to pass, and the bytes to expect. The
// label becomes part of the test name, so it must be unique in the list and use only letters,
// digits and underscores.
struct ChunkCase {
    const char* label;
    std::vector<Setting> settings;
    const char* key;   // the caller's key
    int maximum;
    int expected;
};

class AgChunkSizeTest : public ::testing::TestWithParam<ChunkCase> {
protected:
    // Must stay above tables_, which is built from the folder of this member; members are
    // constructed in the order they are declared.
    testsupport::TraceTap tap_{6};
    testsupport::ConfigTables tables_{tap_.dir()};
};

TEST_P(AgChunkSizeTest, TakesTheFirstValueFoundAndKeepsItInRange) {
    const ChunkCase& c = GetParam();
    for (const Setting& s : c.settings) tables_.set(s.table, s.key, s.value);
    EXPECT_EQ(AG_MAIN_get_max_chunk_size("SAP", c.key, c.maximum), c.expected);
}

// The first four settings cases fix the search order: caller's key in the module table,
// CM_CHUNK_SIZE there, caller's key in CONFIG, CM_CHUNK_SIZE there. The valid range is 1 to 31, so
// "4" gives 4 * 1024 = 4096, while 0, 32 and text give the maximum. A value that is not valid ends
// the search: 40 in the module table gives 30720, not the 2048 that CONFIG would. A valid 31 is
// 31744 bytes and is still cut to 30720 or 20000.
INSTANTIATE_TEST_SUITE_P(
    Lookups, AgChunkSizeTest,
    ::testing::Values(
        ChunkCase{"NothingSetGivesTheMaximum", {}, "CM_OUTPUT_CHUNK_SIZE", 30720, 30720},
        ChunkCase{"CallersKeyInTheModuleTable",
                  {{"SAP", "CM_OUTPUT_CHUNK_SIZE", "4"}, {"SAP", "CM_CHUNK_SIZE", "8"}},
                  "CM_OUTPUT_CHUNK_SIZE", 30720, 4096},
        ChunkCase{"ModuleDefaultBeforeConfig",
                  {{"SAP", "CM_CHUNK_SIZE", "8"}, {"CONFIG", "CM_OUTPUT_CHUNK_SIZE", "2"}},
                  "CM_OUTPUT_CHUNK_SIZE", 30720, 8192},
        ChunkCase{"ConfigCallersKey", {{"CONFIG", "CM_JCLDOC_CHUNK_SIZE", "2"}, {"CONFIG", "CM_CHUNK_SIZE", "3"}},
                  "CM_JCLDOC_CHUNK_SIZE", 30720, 2048},
        ChunkCase{"ConfigDefault", {{"CONFIG", "CM_CHUNK_SIZE", "3"}}, "CM_GENERAL_CHUNK_SIZE", 30720, 3072},
        ChunkCase{"EmptyKeyMeansTheDefaultKey", {{"SAP", "CM_CHUNK_SIZE", "1"}}, "", 30720, 1024},
        ChunkCase{"NullKeyMeansTheDefaultKey", {{"CONFIG", "CM_CHUNK_SIZE", "31"}}, nullptr, 30720, 30720},
        ChunkCase{"ZeroIsNotValid", {{"SAP", "CM_OUTPUT_CHUNK_SIZE", "0"}}, "CM_OUTPUT_CHUNK_SIZE", 30720, 30720},
        ChunkCase{"ThirtyTwoIsNotValid", {{"SAP", "CM_OUTPUT_CHUNK_SIZE", "32"}}, "CM_OUTPUT_CHUNK_SIZE", 30720,
                  30720},
        ChunkCase{"TextIsNotValid", {{"SAP", "CM_OUTPUT_CHUNK_SIZE", "abc"}}, "CM_OUTPUT_CHUNK_SIZE", 30720, 30720},
        ChunkCase{"ANotValidValueStopsTheSearch",
                  {{"SAP", "CM_OUTPUT_CHUNK_SIZE", "40"}, {"CONFIG", "CM_OUTPUT_CHUNK_SIZE", "2"}},
                  "CM_OUTPUT_CHUNK_SIZE", 30720, 30720},
        ChunkCase{"CutToTheMaximum", {{"SAP", "CM_CHUNK_SIZE", "31"}}, "", 20000, 20000}),
    [](const ::testing::TestParamInfo<ChunkCase>& i) { return std::string(i.param.label); });

// The result alone does not tell a refused value from a missing one, as both give the maximum; the
// trace line with key, value and range does.
TEST(AgChunkTraceTest, ANotValidValueIsNamedInTheTrace) {
    testsupport::TraceTap tap{6};
    testsupport::ConfigTables tables{tap.dir()};
    tables.set("CONFIG", "CM_CHUNK_SIZE", "99");
    EXPECT_EQ(AG_MAIN_get_max_chunk_size("SAP", "", 30720), 30720);
    EXPECT_TRUE(tap.contains("Configuration parameter CM_CHUNK_SIZE value 99 is not valid. Must be between 1-31"));
}

// Each case runs on a thread of its own, as the size is fixed per thread on its first call.
struct AccumulationCase {
    const char* label;
    const char* setting;   // ACCUMULATED_BUFF_SIZE, nullptr = none
    int first_maximum;
    int expected;
};

class AgAccumulationTest : public ::testing::TestWithParam<AccumulationCase> {};

// The second call passes a maximum of 1, so a size worked out again would be at most 1; getting
// the first result back shows that the later maximum is ignored.
TEST_P(AgAccumulationTest, TheFirstCallOfAThreadFixesTheSize) {
    const AccumulationCase& c = GetParam();
    testsupport::TraceTap tap{6};
    testsupport::ConfigTables tables{tap.dir()};
    if (c.setting != nullptr) tables.set("CONFIG", "ACCUMULATED_BUFF_SIZE", c.setting);
    // Starts at -1 because 0 is a real result (no accumulation) and could otherwise not be told
    // from a call that never ran.
    int first = -1;
    int later = -1;
    std::thread worker([&] {
        first = AG_MAIN_get_accumulated_buff_size(c.first_maximum);
        later = AG_MAIN_get_accumulated_buff_size(1);
    });
    // The join must come before the checks: only after it are the worker's writes to first and
    // later complete and visible here.
    worker.join();
    EXPECT_EQ(first, c.expected);
    EXPECT_EQ(later, c.expected);
}

// "100" gives 100 * 1024 = 102400, and "500" would be 512000, so it is cut to 225279. The
// twenty-digit number does not fit in 64 bits and must end at the maximum too, not wrap to
// something small or negative.
INSTANTIATE_TEST_SUITE_P(
    Sizes, AgAccumulationTest,
    ::testing::Values(AccumulationCase{"NoKeyKeepsTheMaximum", nullptr, 225279, 225279},
                      AccumulationCase{"KilobytesOfTheKey", "100", 225279, 102400},
                      AccumulationCase{"CutToTheMaximum", "500", 225279, 225279},
                      AccumulationCase{"HugeNumberCut", "99999999999999999999", 225279, 225279},
                      AccumulationCase{"ZeroMeansNoAccumulation", "0", 225279, 0}),
    [](const ::testing::TestParamInfo<AccumulationCase>& i) { return std::string(i.param.label); });

// With no key set, each thread gets its own maximum. The first thread has ended before the second
// starts, so a size kept for the whole process would show up as 1000 in b.
TEST(AgAccumulationThreadsTest, EachThreadKeepsItsOwnSize) {
    testsupport::TraceTap tap{6};
    testsupport::ConfigTables tables{tap.dir()};
    int a = 0;
    int b = 0;
    std::thread first([&] { a = AG_MAIN_get_accumulated_buff_size(1000); });
    first.join();
    std::thread second([&] { b = AG_MAIN_get_accumulated_buff_size(2000); });
    second.join();
    EXPECT_EQ(a, 1000);
    EXPECT_EQ(b, 2000);
}

}  // namespace
