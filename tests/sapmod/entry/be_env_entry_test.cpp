// Module entry inside the test program: log names of requests, the one-time trace switch under
// racing threads, the process name, and the shutdown of the extractor service and container.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "entry/be_entry.h"
#include "runtime/core/os_diag.h"
#include "runtime/os/os_cluster.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_service.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/container_fixture.h"

namespace {

using testsupport::RequestAttrs;

// A request is matched by exact, case-sensitive type, and anything unrecognised falls back to
// "KESTRIO": "track" and an empty type both end there. SYSKEEPDAYS overrides the type, so TRACK
// alone gives "AT" but TRACK with SYSKEEPDAYS=3 gives "KESTRIO".
TEST(BeEnvEntryLogName, RequestTypesGiveTheirLogNames) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> attrs;
        const char* expected;
    };
    const Case cases[] = {
        {{{"REQTYPE", "TRACK"}}, "AT"},
        {{{"REQTYPE", "EVENT"}}, "AT"},
        {{{"REQTYPE", "TRACK_INIT"}}, "AT"},
        {{{"REQTYPE", "TRACK"}, {"SYSKEEPDAYS", "3"}}, "KESTRIO"},
        {{{"REQTYPE", "EVENT"}, {"SYSKEEPDAYS", "3"}}, "KESTRIO"},
        {{{"REQTYPE", "XT_PROC"}}, "qrnxt"},
        {{{"REQTYPE", "SUBMIT"}}, "KESTRIO"},
        {{{"REQTYPE", "track"}}, "KESTRIO"},
        {{{"REQTYPE", ""}}, "KESTRIO"},
        // No request type: the process's own name decides; this program is neither extractor.
        {{{"ORDERNO", "0000A"}}, "KESTRIO"},
    };
    for (const Case& c : cases) {
        RequestAttrs request;
        for (const auto& [name, value] : c.attrs) request.add(name, value);
        // Starting from null proves that the call itself sets the pointer in each round, not that
        // a name is left from the round before.
        const char* logname = nullptr;
        EXPECT_EQ(BE_ENV_get_logname(request.get(), &logname), 0);
        ASSERT_NE(logname, nullptr);
        EXPECT_STREQ(logname, c.expected) << (c.attrs.empty() ? "" : c.attrs[0].second);
    }
    // A null request is valid input and takes the same default as a request without a type.
    const char* logname = nullptr;
    EXPECT_EQ(BE_ENV_get_logname(nullptr, &logname), 0);
    EXPECT_STREQ(logname, "KESTRIO");
    const char* agent = nullptr;
    EXPECT_EQ(BE_ENV_get_agent_version(&agent), 0);
    EXPECT_STREQ(agent, "KESTRIO");
}

TEST(BeEnvEntryLogName, ProcessNameIsTheProgramWithoutItsExtension) {
    char name[BE_ENV_PROC_NAME_SIZE];
    // The fill leaves no terminator in the buffer, so the comparison holds only if the call writes
    // its own. Note that success is 1 here, while the log name calls answer 0.
    std::memset(name, 'x', sizeof name);
    EXPECT_EQ(BE_ENV_get_proc_name(name), 1);
    EXPECT_STREQ(name, "t_sapmod");
}

TEST(BeEnvEntryLogName, TwoRacingFirstRequestsSwitchTheProcessTraceOnce) {
    testsupport::AgentDir dir;
    OS_PROC_init_lib("sap_init");
    BE_ENV_reset_first_request_for_tests();   // as loaded: earlier tests of the process made requests
    ASSERT_EQ(BE_ENV_first_request_pending(), 1);
    // Works as a barrier: each thread counts itself in and spins until the count is 2, so both
    // enter BE_ENV_init_logfile close together. Without it the first thread could finish before
    // the second had started, and nothing would race.
    std::atomic<int> ready{0};
    auto first_request = [&](const char* logname) {
        // Each thread opens its own trace and sets its level before the barrier, so this setup
        // does not spread the two calls apart in time.
        OS_DIAG_open(nullptr, "KESTRIO");
        OS_DIAG_set_debug_level(3);
        ready.fetch_add(1);
        while (ready.load() < 2) std::this_thread::yield();
        EXPECT_EQ(BE_ENV_init_logfile(logname), 0);
    };
    std::thread a(first_request, "AT");
    std::thread b(first_request, "qrnxt");
    a.join();
    b.join();
    EXPECT_EQ(BE_ENV_first_request_pending(), 0);
    // Either thread may win. The name is copied into a string so that the later call is compared
    // with the value held now.
    std::string name = OS_PROC_get_name();
    EXPECT_TRUE(name == "AT" || name == "qrnxt") << name;
    // A later request changes nothing.
    EXPECT_EQ(BE_ENV_init_logfile("KESTRIO"), 0);
    EXPECT_EQ(std::string(OS_PROC_get_name()), name);
    // Exactly one switch line, in the files of the winning name.
    std::string all;
    for (const auto& f : testsupport::trace_file_names(dir.path())) all += f + "\n";
    std::string text = testsupport::read_trace_files(dir.path());
    std::size_t first = text.find("leaves its start-up trace files");
    ASSERT_NE(first, std::string::npos) << all;
    // The search resumes one character after the first hit, so finding nothing means the line was
    // written once.
    EXPECT_EQ(text.find("leaves its start-up trace files", first + 1), std::string::npos);
    EXPECT_NE(all.find(name + "_"), std::string::npos) << all;
}

// The calling thread's trace in the fixture's PROCLOG at level 4.
class BeEnvEntryShutdown : public sapmodtest::ContainerFixture {
protected:
    BeEnvEntryShutdown() {
        // The member is already constructed when this body runs, and the destructor takes it out
        // again before it is destroyed, so the global pointer does not outlive the fake.
        plat::set_service_control(&services);
        OS_DIAG_open("PROCLOG\\shutdown.log", "KESTRIO");
        OS_DIAG_set_debug_level(4);
    }
    ~BeEnvEntryShutdown() override {
        OS_DIAG_close();
        plat::set_service_control(nullptr);
    }
    bool traced(const std::string& text) const {
        return dir.read("PROCLOG/shutdown.log").find(text) != std::string::npos;
    }
    plat::FakeServiceControl services;
};

TEST_F(BeEnvEntryShutdown, StopsTheInstancesExtractorServiceThenTheContainer) {
    // The instance name selects the service: "Default" maps to plain "qrnxt", while "prod" is
    // appended to give "qrnxt_prod".
    for (const auto& [instance, service] : {std::pair<std::string, std::string>{"Default", "qrnxt"},
                                            {"prod", "qrnxt_prod"}}) {
        ::setenv(OS_AGENT_NAME_ENV, instance.c_str(), 1);
        plat::ServiceConfig config;
        config.argv = {"/opt/agent/exe/p_qrnxt"};
        ASSERT_EQ(services.create_service(service, config), 0u);
        ASSERT_EQ(services.start_service(service), 0u);
        EXPECT_EQ(ULVAPI_Shutdown(), 0);
        bool stopped = false;
        // The whole line is compared, so a stop sent to "qrnxt" cannot pass for one sent to
        // "qrnxt_prod".
        for (const auto& line : services.log()) stopped = stopped || line == "control " + service + " 1";
        EXPECT_TRUE(stopped) << ::testing::PrintToString(services.log());
        EXPECT_TRUE(traced("Service '" + service + "' successfully stopped"));
    }
    ::unsetenv(OS_AGENT_NAME_ENV);
    EXPECT_EQ(dir.read("script_record.txt").substr(0, 5), "stop ");
}

TEST_F(BeEnvEntryShutdown, AMissingServiceIsTracedAndTheContainerStillStops) {
    ::setenv(OS_AGENT_NAME_ENV, "Default", 1);
    EXPECT_EQ(ULVAPI_Shutdown(), 0);
    EXPECT_EQ(dir.read("script_record.txt").substr(0, 5), "stop ");
    EXPECT_TRUE(traced("Error while opening the service: 1060."));
    // Comparing the whole vector also rules out a second wait.
    EXPECT_EQ(clock.sleeps(), std::vector<std::int64_t>{5000});
    ::unsetenv(OS_AGENT_NAME_ENV);
}

TEST_F(BeEnvEntryShutdown, WithoutCmDirNothingIsStopped) {
    plat::ServiceConfig config;
    // The service exists here, so a log without "control" lines means the shutdown gave up before
    // reaching it, not that there was nothing to stop.
    ASSERT_EQ(services.create_service("qrnxt", config), 0u);
    cfg.erase("SAP", "CM_DIR");
    EXPECT_EQ(ULVAPI_Shutdown(), 1);
    EXPECT_TRUE(traced("cannot get CM_DIR"));
    EXPECT_FALSE(dir.exists("script_record.txt"));
    for (const auto& line : services.log()) EXPECT_EQ(line.find("control"), std::string::npos) << line;
}

TEST_F(BeEnvEntryShutdown, AContainerThatCannotStartFailsTheShutdown) {
    // The launcher's 2 is not passed on: the caller sees 1.
    BE_set_container_launcher([](const char* const*) { return 2; });
    EXPECT_EQ(ULVAPI_Shutdown(), 1);
    EXPECT_TRUE(traced("failed to shutdown Kestrio"));
}

}  // namespace
