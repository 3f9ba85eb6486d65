/*
 * Checks the CPU load measurement and the machine details. The load tests replace the system's CPU
 * times with a scripted list, from which each sample takes two readings, one before and one after
 * its interval. The intervals pass on a fake clock, so the slept time shows how many were waited
 * for. The CPU source and the parameter tables belong to the whole process, so the fixture resets
 * them around each test.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/core/gm_param.h"
#include "runtime/os/os_proc_machine.h"
#include "runtime/platform/plat_machine.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

// Samples handed out one per read; a sample with kernel == ~0 fails the read.
std::vector<plat::CpuTimes> g_samples;
// Moves on for failing reads too, so it also counts how often the source was asked.
std::size_t g_next = 0;
bool scripted(plat::CpuTimes* out) {
    if (g_next >= g_samples.size() || g_samples[g_next].kernel == ~0ULL) {
        ++g_next;
        return false;
    }
    *out = g_samples[g_next++];
    return true;
}

class MachineCpuTest : public ::testing::Test {
protected:
    // The configuration tables an earlier test of the process read are dropped, so that this
    // test's own CONFIG is read.
    void SetUp() override {
        GM_PARAM_clear();
        g_samples.clear();
        g_next = 0;
        plat::set_cpu_times_source(scripted);
    }
    void TearDown() override {
        // Null brings back the real system times.
        plat::set_cpu_times_source(nullptr);
        GM_PARAM_clear();
    }
    void config(const char* text) { dir_.write("DATA/CONFIG.dat", text); }

    testsupport::AgentDir dir_;
    testsupport::ScopedFakeClock clock_;
};

TEST_F(MachineCpuTest, OneSampleOverTwoSeconds) {
    config("WKL_CPU_SAMPLE_NUM 1\nWKL_CPU_SAMPLE_INTERVAL 2\n");
    // user 300, kernel 700 of which idle 250: (1000 - 250) * 100 / 1000 = 75.
    g_samples = {{0, 0, 0}, {250, 700, 300}};
    int value = -1;
    char msg[128] = "x";
    EXPECT_EQ(OS_PROC_collect_workload_cpu(&value, msg, sizeof msg), 1);
    EXPECT_EQ(value, 75);
    EXPECT_EQ(clock_->slept_ms(), 2000);
}

TEST_F(MachineCpuTest, SamplesAreAveragedWithDefaults) {
    // Without a configuration three samples of 5 s are taken, 15000 ms in all. The first has (100
    // - 50) * 100 / 100 = 50, the others 100 and 0, and the average is 150 / 3 = 50.
    g_samples = {{0, 0, 0}, {50, 100, 0}, {0, 0, 0}, {0, 100, 0}, {0, 0, 0}, {100, 100, 0}};   // 50, 100, 0
    int value = -1;
    char msg[128] = "";
    EXPECT_EQ(OS_PROC_collect_workload_cpu(&value, msg, sizeof msg), 1);
    EXPECT_EQ(value, 50);
    EXPECT_EQ(clock_->slept_ms(), 15000);
}

TEST_F(MachineCpuTest, FailingReadStopsWithTheMessage) {
    g_samples = {{0, 0, 0}, {0, ~0ULL, 0}};
    int value = 7;
    // Room for 19 characters and the terminator, so the message has to arrive cut off but
    // terminated.
    char msg[20] = "";
    EXPECT_EQ(OS_PROC_collect_workload_cpu(&value, msg, sizeof msg), 2);
    EXPECT_STREQ(msg, std::string("Failed to collect CPU usage.").substr(0, 19).c_str());
    // A failed measurement leaves the caller's value alone.
    EXPECT_EQ(value, 7);
    EXPECT_EQ(g_next, 2u);   // no further samples
    EXPECT_EQ(clock_->slept_ms(), 5000);
}

TEST_F(MachineCpuTest, CountZeroTakesTheDefaultAndTotalZeroIsZeroPercent) {
    config("WKL_CPU_SAMPLE_NUM 0\nWKL_CPU_SAMPLE_INTERVAL 0\n");
    // All readings are equal, so each total is 0 and the percentage must not be divided by it. Six
    // readings are three samples, the default that replaces the configured 0.
    g_samples = {{5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}, {5, 5, 5}};
    int value = -1;
    char msg[8] = "";
    EXPECT_EQ(OS_PROC_collect_workload_cpu(&value, msg, sizeof msg), 1);
    EXPECT_EQ(value, 0);
    EXPECT_EQ(g_next, 6u);
}

TEST_F(MachineCpuTest, RealSystemTimesAreReadable) {
    plat::set_cpu_times_source(nullptr);
    plat::CpuTimes t;
    ASSERT_TRUE(plat::cpu_times(&t));
    // Kernel time includes idle time, which is what lets the load be computed as kernel plus user
    // minus idle.
    EXPECT_GE(t.kernel, t.idle);
}

TEST_F(MachineCpuTest, MachineDetailsFromTheVariables) {
    config("LOGICAL_AGENT_NAME logical1\n");
    ::setenv("PROCESSOR_ARCHITECTURE", "ARM64", 1);
    ::setenv("NUMBER_OF_PROCESSORS", "12", 1);
    OS_PROC_machine_details r;
    EXPECT_EQ(OS_PROC_gather_machine_details(&r), 1);
    EXPECT_STREQ(r.cpu_arch, "ARM64");
    EXPECT_EQ(r.num_cpus, 12);
    EXPECT_STREQ(r.agent_name, "logical1");
    EXPECT_STREQ(r.os_type, "Windows");
    // Either text is accepted, as the name depends on the machine the test runs on.
    EXPECT_TRUE(std::strcmp(r.os_name, "Microsoft Windows") == 0 || std::strcmp(r.os_name, "Not found") == 0);
    ::setenv("PROCESSOR_ARCHITECTURE", "AMD64", 1);
    OS_PROC_gather_machine_details(&r);
    // AMD64 and ia64 are translated, while ARM64 above was passed on as it is.
    EXPECT_STREQ(r.cpu_arch, "x86_64");
    ::setenv("PROCESSOR_ARCHITECTURE", "ia64", 1);
    OS_PROC_gather_machine_details(&r);
    EXPECT_STREQ(r.cpu_arch, "Itanium");
}

TEST_F(MachineCpuTest, MachineDetailsWithTheVariablesUnset) {
    ::unsetenv("PROCESSOR_ARCHITECTURE");
    ::unsetenv("NUMBER_OF_PROCESSORS");
    OS_PROC_machine_details r;
    EXPECT_EQ(OS_PROC_gather_machine_details(&r), 1);
    EXPECT_EQ(std::string(r.cpu_arch), plat::machine_architecture());
    EXPECT_EQ(r.num_cpus, plat::online_processors());
    // The socket count equals the number of online processors here.
    EXPECT_EQ(r.num_sockets, plat::online_processors());
    EXPECT_NE(r.agent_name[0], '\0');   // the host name
}

TEST_F(MachineCpuTest, DefineObjectJoinsTheHalves) {
    std::uint64_t v = 0;
    // The low half comes first, then the high half.
    os_proc_defineObject(&v, 0x89abcdefu, 0x01234567u);
    EXPECT_EQ(v, 0x0123456789abcdefULL);
}

TEST_F(MachineCpuTest, CpuSpecsAreReadOnceThroughTheSecurityHook) {
    static int calls;
    calls = 0;
    OS_PROC_set_read_encrypted_file([](const char* path, const char* key, char* buf, std::size_t size) {
        ++calls;
        EXPECT_STREQ(path, "DATA\\get_cpu_specs.dat");
        EXPECT_EQ(key, nullptr);
        std::snprintf(buf, size, "spec text");
        return 1;
    });
    EXPECT_STREQ(get_cpu_specs(), "spec text");
    // Answered from the text kept by the first call, so the hook has run only once.
    EXPECT_STREQ(get_cpu_specs(), "spec text");
    EXPECT_EQ(calls, 1);
    OS_PROC_set_read_encrypted_file(nullptr);
}

}  // namespace
