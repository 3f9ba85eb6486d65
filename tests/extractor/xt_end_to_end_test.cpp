// The extractor end to end in process: XT_MAIN_loop with the real module functions, an extract
// rule whose selection the in-process container answers as SAP (three jobs, then none), every
// order through the utility runner whose server side is replaced, the confirmations going to the
// container and the activity log written. Only the clock is fake.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "runtime/agent/util/ag_util.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/extractor/xt_fixture.h"
#include "tests/sapmod/extract_rules_text.h"

namespace {

using sapmodtest::order_text;

// Filled by server_exec, which is a plain function and can reach the test only through globals.
// The fixture's constructor clears both, so nothing carries over from the test before.
std::vector<std::string> g_commands;
std::string g_refused;   // a job name whose order the server refuses

// Takes the place of the utilities' server side. Each command is recorded before it is answered,
// refused ones too. A refusal needs both the qrnorder prefix and the job name in double quotes, so
// a shout about the same job still succeeds. The reply is cut to AG_UTIL_OUT_SIZE, which the
// caller's buffer must hold.
int server_exec(const char* command, const char*, int, char** out_text, std::size_t*) {
    g_commands.push_back(command);
    const bool refused = !g_refused.empty() && std::string(command).find("\"" + g_refused + "\"") != std::string::npos &&
                         std::string(command).rfind("qrnorder", 0) == 0;
    std::snprintf(*out_text, AG_UTIL_OUT_SIZE, "%s", refused ? "Template job not found" : "Job ordered");
    return refused ? AG_UTIL_RC_FAIL : AG_UTIL_RC_OK;
}

class EndToEnd : public testing::Test {
protected:
    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer container;
    plat::FakeClock clock;

    // The shutdown flag, the utility hooks and the clock source are global to the process, so they
    // are set here for each test and undone in the destructor. A flag left set by an earlier test
    // would stop the loop early.
    EndToEnd() {
        plat::set_clock_source(&clock);
        OS_PROC_set_shutdown(0);
        g_commands.clear();
        g_refused.clear();
        dir.tables().set("CONFIG", "AGENT_DIR", dir.path());   // where the activity log goes
        AgUtilHooks hooks{server_exec, nullptr, nullptr, nullptr};
        AG_UTIL_set_hooks(&hooks);
        using sapmodtest::account_text;
        using sapmodtest::condition_text;
        using sapmodtest::rule_text;
        dir.dir().write("cm/SAP/data/extract_rules.dat", account_text("XBP20ACC") +
                                                             condition_text("C1", {{"JOBNAME", "*"}}) +
                                                             rule_text("R1", {{"GROUP_ID", "NONE"}}));
        // Only the extract source is active. INTERVAL_TIME 0 still sleeps one 5-second step, so
        // one step seen by the clock in run() stands for one whole interval.
        dir.dir().write("cm/SAP/data/xt_cfg.dat",
                        "[MERGE_PARAMS]\nFIRST_PRIORITY E\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\nADD_CHILD_FLAG N\n"
                        "ADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n[GEN_XT_PARAMS]\nINTERVAL_TIME 0\n"
                        "ACTIVITY_LOG Y\nORDER_MAX_RETRY 3\nORDER_INTERVAL_DELAY 5\n");
        const char* select = "BAPI_XBP_JOB_SELECT";
        // Puts the same rows into both result tables of the selection; an empty list is a
        // successful reply that selects no job.
        auto heads = [select](const std::vector<testsupport::Pairs>& rows) -> testsupport::FakeReply {
            return testsupport::ReplyBuilder::bapi(select).ret("S").table("SELECTED_JOBS", rows, 0).table(
                "JOB_HEAD", rows, 0);
        };
        // The replies are used up in turn, one per selection. The jobs are listed out of name
        // order, which lets the first test show that the orders go out sorted by name.
        container.script(select, {heads({{{"JOBNAME", "PAY01"}, {"JOBCOUNT", "11111111"}, {"STATUS", "F"}},
                                          {{"JOBNAME", "PAY02"}, {"JOBCOUNT", "22222222"}, {"STATUS", "F"}},
                                          {{"JOBNAME", "NIGHTLY"}, {"JOBCOUNT", "33333333"}, {"STATUS", "F"}}}),
                                   heads({})});
        confirm_answers();
    }
    // Kept apart from the constructor because container.reset() drops the scripted replies, and a
    // test that resets must script the confirmations again. Both calls get an answer, so a job may
    // be confirmed by either.
    void confirm_answers() {
        for (const char* bapi : {"BAPI_XBP_CONFIRM_JOB", "BAPI_XBP_SPECIAL_CONFIRM_JOB"}) {
            container.script(bapi, {testsupport::ReplyBuilder::bapi(bapi).ret("S")});
        }
    }
    // The clock member is destroyed right after this body, so its pointer must be withdrawn from
    // the global source here.
    ~EndToEnd() override {
        AG_UTIL_set_hooks(nullptr);
        OS_PROC_set_shutdown(0);
        plat::set_clock_source(nullptr);
    }

    // Runs the loop until it has slept `cycles` intervals.
    int run(int cycles) {
        struct StopAfter : plat::FakeClock {
            int left;
            explicit StopAfter(int n) : left(n) {}
            // Only the interval's 5-second steps count: the module's own waits do not.
            void sleep_ms(std::int64_t ms) override {
                plat::FakeClock::sleep_ms(ms);
                // The flag is set when the count reaches exactly 0, so cycles must be at least 1:
                // run(0) would step to -1 and never stop. Later 5-second waits only take the count
                // further below 0.
                if (ms == 5000 && --left == 0) OS_PROC_set_shutdown(1);
            }
        } stopper(cycles);
        plat::set_clock_source(&stopper);
        const int rc = XT_MAIN_loop(0, nullptr);
        // stopper lives on this stack frame, so the fixture's clock has to be back in place before
        // the function returns.
        plat::set_clock_source(&clock);
        return rc;
    }
    std::vector<std::string> confirmed() const {
        std::vector<std::string> out;
        for (const auto& r : container.requests()) {
            // The substring matches both the plain and the special confirm call.
            if (r.bapi.find("CONFIRM_JOB") != std::string::npos) out.push_back(testsupport::request_signature(r));
        }
        return out;
    }
    std::size_t selections() const {
        std::size_t n = 0;
        for (const auto& r : container.requests()) n += r.bapi == "BAPI_XBP_JOB_SELECT";
        return n;
    }
    // Returns each match of part in the activity logs, from the match to the end of its line, so
    // the size of the result is the number of entries. The log folder may be written in upper or
    // lower case, and a missing one is passed over.
    std::vector<std::string> activity_lines(const std::string& part) const {
        std::vector<std::string> out;
        for (const char* folder : {"PROCLOG", "proclog"}) {
            const std::filesystem::path p = std::filesystem::path(dir.path()) / folder;
            if (!std::filesystem::exists(p)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(p)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("xt_log_", 0) != 0) continue;
                const std::string text = dir.dir().read(std::string(folder) + "/" + name);
                for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
                    // On a last line without a newline find gives npos; the length is then huge
                    // and substr cuts it at the end of the text.
                    out.push_back(text.substr(at, text.find('\n', at) - at));
                }
            }
        }
        return out;
    }
};

TEST_F(EndToEnd, SelectedJobsAreOrderedConfirmedAndLoggedOnce) {
    // The first cycle orders and so starts the second at once; the second finds nothing and sleeps.
    EXPECT_EQ(run(1), 1);
    // Exact equality also shows that nothing else was run: three orders, no shout, and no second
    // order for a job in cycle two.
    EXPECT_EQ(g_commands, (std::vector<std::string>{order_text("NIGHTLY", "33333333"), order_text("PAY01", "11111111"),
                                                    order_text("PAY02", "22222222")}));
    const std::vector<std::string> confirmations = confirmed();
    ASSERT_EQ(confirmations.size(), 3u);
    // Looked up by name, because the order of the confirmations is not part of what is tested.
    for (const char* job : {"NIGHTLY", "PAY01", "PAY02"}) {
        bool seen = false;
        for (const auto& c : confirmations) seen = seen || c.find(job) != std::string::npos;
        EXPECT_TRUE(seen) << job;
    }
    EXPECT_EQ(selections(), 2u);
    EXPECT_EQ(activity_lines("The following job was ordered and confirmed:").size(), 3u);
    EXPECT_FALSE(dir.dir().exists("cm/SAP/data/xt_pid.dat"));
}

TEST_F(EndToEnd, ARefusedOrderIsShoutedNotConfirmedAndTriedInTheNextCycle) {
    g_refused = "PAY02";
    // PAY01 is confirmed by the first cycle, which so starts the second at once; SAP reports the
    // unconfirmed PAY02 in both, and its second refusal lets the loop sleep.
    container.reset();
    const char* select = "BAPI_XBP_JOB_SELECT";
    const testsupport::Pairs pay01 = {{"JOBNAME", "PAY01"}, {"JOBCOUNT", "11111111"}, {"STATUS", "F"}};
    const testsupport::Pairs pay02 = {{"JOBNAME", "PAY02"}, {"JOBCOUNT", "22222222"}, {"STATUS", "F"}};
    auto heads = [select](const std::vector<testsupport::Pairs>& rows) -> testsupport::FakeReply {
        return testsupport::ReplyBuilder::bapi(select).ret("S").table("SELECTED_JOBS", rows, 0).table("JOB_HEAD",
                                                                                                       rows, 0);
    };
    // The second selection leaves PAY01 out, as SAP would after its confirmation, and keeps PAY02,
    // which was never confirmed.
    container.script(select, {heads({pay01, pay02}), heads({pay02})});
    confirm_answers();
    EXPECT_EQ(run(1), 1);
    std::size_t pay02_orders = 0;
    std::size_t shouts = 0;
    for (const auto& c : g_commands) {
        if (c.rfind("qrnorder", 0) == 0 && c.find("\"PAY02\"") != std::string::npos) ++pay02_orders;
        // Each refusal brings its own shout. ORDER_MAX_RETRY 3 does not repeat the order within a
        // cycle: two cycles give two orders, two shouts and two log entries.
        if (c.rfind("qrnshout", 0) == 0) {
            ++shouts;
            EXPECT_NE(c.find("\"-dest\" \"VANTOR\""), std::string::npos) << c;
            EXPECT_NE(c.find("Failed to order SAP Job 'PAY02' by template job 'TJ_R1' in Table 'TT'"), std::string::npos)
                << c;
        }
    }
    EXPECT_EQ(pay02_orders, 2u);
    EXPECT_EQ(selections(), 2u);
    EXPECT_EQ(shouts, pay02_orders);
    for (const auto& c : confirmed()) EXPECT_EQ(c.find("PAY02"), std::string::npos) << c;
    EXPECT_EQ(activity_lines("Failed to order job:").size(), pay02_orders);
}

}  // namespace
