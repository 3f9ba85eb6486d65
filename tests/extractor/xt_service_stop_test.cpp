// A stop of the extractor's service while a job's user exit still runs: the loop cannot see the
// stop until the user exit ends, so the service frame waits its 20 seconds for the loop, then
// reports STOPPED and ends the process, the user exit still running. The frame runs in a forked
// child on the service stand-in's fake, its waits on the fake clock; the user exit is a real
// program that sleeps.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "runtime/os/os_sec.h"
#include "runtime/os/os_service.h"
#include "runtime/platform/plat_clock.h"
#include "runtime/platform/plat_service.h"
#include "tests/extractor/xt_fixture.h"
#include "tests/support/child_process.h"
#include "tests/support/config_tables.h"

namespace {

std::string g_user_exit;   // the user exit of the one job the collector finds

int stop_ext_load(ULVLIST_handle_typ*, ULVError*) { return 0; }
int stop_ext_free(ULVLIST_handle_typ*, ULVError*) { return 0; }
int stop_ext_main(table_params* jobs, ULVLIST_handle_typ*, Kestrio**, ULVError* err) {
    XT_JOB_LINE row = xttest::job_row('E', "SAPACC", "SLOW", "00000001");
    std::snprintf(row.user_exit, sizeof row.user_exit, "%s", g_user_exit.c_str());
    return BE_TABLE_add_line_to_table(jobs, &row, err);
}
int stop_other_process(int) { return 1; }

class ServiceStop : public xttest::XtTest {
protected:
    testsupport::ConfigTables tables{dir()};
    pid_t user_exit_pid = -1;

    ServiceStop() {
        tables.set("CONFIG", "AGENT_DIR", dir().path());
        dir().write("DATA/SAP.dat", "START_EXTRACTOR N\n");
        dir().write("cm/SAP/data/extract_rules.dat", "rules\n");
        dir().write("cm/SAP/data/xt_cfg.dat",
                    "[MERGE_PARAMS]\nFIRST_PRIORITY E\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\nADD_CHILD_FLAG N\n"
                    "ADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n[GEN_XT_PARAMS]\n"
                    "INTERVAL_TIME 0\nACTIVITY_LOG Y\n");
        dir().write("cm/SAP/data/event_cfg.dat", "[GEN_EVENT_PARAMS]\nEXTRACT_EVENT_FROM_SAP N\n");
        // The user exit notes its process id and sleeps well beyond the frame's wait.
        dir().write("exit.sh", "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/exit.pid.tmp\"\n"
                               "mv \"$(dirname \"$0\")/exit.pid.tmp\" \"$(dirname \"$0\")/exit.pid\"\nexec sleep 60\n");
        ::chmod((dir().path() + "/exit.sh").c_str(), 0700);
        g_user_exit = "\"" + dir().path() + "/exit.sh\"";
        imports.ext_load = stop_ext_load;
        imports.ext_free = stop_ext_free;
        imports.ext_main = stop_ext_main;
        apply();
    }
    ~ServiceStop() override {
        if (user_exit_pid > 0) ::kill(user_exit_pid, SIGKILL);
    }
};

TEST_F(ServiceStop, AStopHeldUpByASleepingUserExitEndsAfterTheFramesTwentySeconds) {
    const std::string pid_file = dir().path() + "/exit.pid";
    testsupport::Child child([&](testsupport::Child& c) {
        static plat::FakeServiceControl fake;
        fake.on_report = [&c](const plat::ServiceStatus& s) {
            const plat::TimeMs t = plat::clock_now();
            c.write_line("report " + std::to_string(s.state) + " " + std::to_string(t.sec * 1000 + t.ms));
        };
        plat::set_service_control(&fake);
        OS_SEC_set_admin_for_test(1);
        OS_SERVICE_hooks hooks{stop_other_process};
        OS_SERVICE_set_hooks(&hooks);
        // The stop comes once the user exit runs (a bounded real wait for a program to start).
        std::thread([&c, pid_file] {
            for (int i = 0; i < 2000 && ::access(pid_file.c_str(), F_OK) != 0; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            c.write_line("user exit running");
            fake.inject_control(plat::kServiceControlStop);
        }).detach();
        const int rc = OS_SERVICE_main("qrnxt", "Quarnel Kestrio EXTRACTOR", XT_MAIN_loop);
        c.write_line("returned " + std::to_string(rc));
        return 100 + rc;
    });
    std::vector<std::string> reports;
    bool exit_ran = false;
    for (std::string l = child.read_line(); l != "<eof>"; l = child.read_line()) {
        if (l.rfind("report ", 0) == 0) reports.push_back(l.substr(7));
        exit_ran = exit_ran || l == "user exit running";
    }
    const int code = child.wait();
    ASSERT_TRUE(exit_ran);
    {
        FILE* f = std::fopen(pid_file.c_str(), "r");
        ASSERT_NE(f, nullptr);
        int pid = -1;
        EXPECT_EQ(std::fscanf(f, "%d", &pid), 1);
        std::fclose(f);
        user_exit_pid = pid;
    }
    // The frame ended the process while the user exit still slept.
    EXPECT_EQ(::kill(user_exit_pid, 0), 0);
    EXPECT_EQ(code, 0);
    auto state_and_ms = [](const std::string& r) {
        const std::size_t blank = r.find(' ');
        return std::make_pair(std::stoi(r.substr(0, blank)), std::stoll(r.substr(blank + 1)));
    };
    long long pending = -1;
    long long stopped = -1;
    for (const std::string& r : reports) {
        const auto [state, ms] = state_and_ms(r);
        if (state == plat::kServiceStopPending && pending < 0) pending = ms;
        if (state == plat::kServiceStopped) stopped = ms;
    }
    ASSERT_GE(pending, 0);
    ASSERT_GE(stopped, 0);
    // The frame gave the loop its 20 s. (The wait for the user exit polls the same fake clock, so
    // the span may run past 20 s by that wait's steps; that the frame did not wait for the user
    // exit shows in the user exit outliving the process.)
    EXPECT_GE(stopped - pending, 20000);
}

}  // namespace
