// The built p_qrnxt run in the foreground as a child process of an installed agent instance, with
// SAP played by the container double on TCP and the scheduler server by its double on loopback:
// the jobs the example's extract rule selects (any owner) are ordered through the utility
// exchange, confirmed in SAP and written to the activity log, a second cycle finds nothing, and
// an interrupt ends the run with its marks removed. The child is waited for with bounded real
// time-outs: the clock seam does not reach another process.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/doubles/sap_container_setup.h"
#include "tests/doubles/sched_server_double.h"
#include "tests/os/os_test_util.h"
#include "tests/sapmod/extract_rules_text.h"
#include "tests/support/eventually.h"

namespace {

using sapmodtest::order_text;
using testsupport::eventually;
using testsupport::Pairs;
using testsupport::SapContainerSetup;
using testsupport::SchedMessage;
using testsupport::SchedServerDouble;
using testsupport::SchedStep;

// The TEXT of a utility request's UTILACT record (USER and HOSTNAME VAR2, TEXT VAR5).
std::string utilact_text(const SchedMessage& m) {
    for (const auto& [type, rec] : m.records) {
        if (type != 19) continue;
        std::size_t at = 6;
        for (int i = 0; i < 2; ++i) at += 2 + static_cast<std::size_t>(std::atoi(rec.substr(at, 2).c_str()));
        return rec.substr(at + 5, static_cast<std::size_t>(std::atol(rec.substr(at, 5).c_str())));
    }
    return "";
}

class ChildEndToEnd : public testing::Test {
protected:
    SapContainerSetup setup;
    pid_t pid = -1;

    ChildEndToEnd() {
        // The instance's CONFIG table is its key in the key store, which the child reads.
        config("AGENT_DIR", setup.path());
        config("COMMOPT", "SSL=N");
        config("UTTIMEOUT", "10");
        config("PROTOCOL_VERSION", "13");
        config("LOGICAL_AGENT_NAME", "inst1");
        config("JAVA_AR", "N");
        config("QRNSHOST", "127.0.0.1");
        // The example agent directory's own rule: every job of any owner (USERNAME empty) of the
        // account XBP20ACC, ordered as TJ_R1 of TT.
        std::ifstream example(std::string(KESTRIO_EXAMPLE_AGENT_DIR) + "/cm/SAP/data/extract_rules.dat",
                              std::ios::binary);
        std::ostringstream rules;
        rules << example.rdbuf();
        EXPECT_NE(rules.str().find("\nUSERNAME=\n"), std::string::npos) << rules.str();
        setup.agent().dir().write("cm/SAP/data/extract_rules.dat", rules.str());
        setup.agent().dir().write("cm/SAP/data/xt_cfg.dat",
                                  "[MERGE_PARAMS]\nFIRST_PRIORITY E\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\n"
                                  "ADD_CHILD_FLAG N\nADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n[GEN_XT_PARAMS]\n"
                                  "INTERVAL_TIME 0\nACTIVITY_LOG Y\nORDER_MAX_RETRY 3\nORDER_INTERVAL_DELAY 5\n");
        setup.answer("VIRTUAL_BAPI_FOR_CONNECT_TEST",
                     testsupport::BapiReplyBuilder("VIRTUAL_BAPI_FOR_CONNECT_TEST").str());
        for (const char* bapi : {"BAPI_XBP_CONFIRM_JOB", "BAPI_XBP_SPECIAL_CONFIRM_JOB"})
            setup.answer(bapi, SapContainerSetup::bapi_ok(bapi).str());
    }
    ~ChildEndToEnd() override {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }

    static void config(const std::string& key, const std::string& value) {
        ostest::set_reg(ostest::kProduct + "\\inst1\\CONFIG", key, value);
    }
    // SAP's answers to the selection: these jobs (all finished), then none.
    void select(const std::vector<std::pair<std::string, std::string>>& jobs) {
        std::vector<Pairs> rows;
        for (const auto& [name, count] : jobs) rows.push_back({{"JOBNAME", name}, {"JOBCOUNT", count}, {"STATUS", "F"}});
        auto heads = [](const std::vector<Pairs>& r) {
            return SapContainerSetup::bapi_ok("BAPI_XBP_JOB_SELECT").table("SELECTED_JOBS", r, 0).table("JOB_HEAD", r, 0).str();
        };
        setup.answer("BAPI_XBP_JOB_SELECT", {heads(rows), heads({})});
    }
    void start() {
        // The doubles' threads run already: the child only redirects its output and executes.
        const std::string out = setup.path() + "/out.txt";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ASSERT_GE(fd, 0);
        char run[] = "run";
        char name[] = "inst1";
        char* argv[] = {const_cast<char*>(P_QRNXT_PATH), run, name, nullptr};
        std::fflush(nullptr);
        pid = ::fork();
        if (pid == 0) {
            if (::dup2(fd, 1) < 0 || ::dup2(fd, 2) < 0) ::_exit(99);
            ::execv(P_QRNXT_PATH, argv);
            ::_exit(98);
        }
        ::close(fd);
        ASSERT_GT(pid, 0);
    }
    // Interrupts the child; its exit code, or -1 when it did not end in time.
    int interrupt() {
        ::kill(pid, SIGINT);
        int status = 0;
        if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 30)) return -1;
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::size_t count(const std::string& key) const { return setup.requests(key).size(); }
    // "<key> <JOBNAME>/<JOBCOUNT>" for every job row of every confirmation (the general
    // confirmation "G" is BAPI_XBP_CONFIRM_JOB, the others the special one).
    std::vector<std::string> confirmations() const {
        std::vector<std::string> out;
        for (const auto& r : setup.requests()) {
            if (r.key().find("CONFIRM_JOB") == std::string::npos) continue;
            for (const auto& table : r.tables) {
                for (const Pairs& row : table.rows) {
                    std::string name, job_count;
                    for (const auto& [k, v] : row) {
                        if (k == "JOBNAME") name = v;
                        if (k == "JOBCOUNT") job_count = v;
                    }
                    if (!name.empty())
                        out.push_back(r.key() + " " + name + "/" + job_count);
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Each activity-log entry that starts with the text, with its lines that follow (up to the next entry).
    std::vector<std::string> activity_entries(const std::string& part) {
        std::vector<std::string> out;
        for (const char* folder : {"PROCLOG", "proclog"}) {
            const std::filesystem::path p = std::filesystem::path(setup.path()) / folder;
            if (!std::filesystem::exists(p)) continue;
            for (const auto& entry : std::filesystem::directory_iterator(p)) {
                const std::string name = entry.path().filename().string();
                if (name.rfind("xt_log_", 0) != 0) continue;
                const std::string text = setup.agent().dir().read(std::string(folder) + "/" + name);
                for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
                    std::size_t end = at;
                    do {
                        end = text.find('\n', end + 1);
                    } while (end != std::string::npos && end + 1 < text.size() && text[end + 1] == ' ');
                    out.push_back(text.substr(at, end == std::string::npos ? end : end - at));
                }
            }
        }
        std::sort(out.begin(), out.end());
        return out;
    }
};

TEST_F(ChildEndToEnd, SelectedJobsAreOrderedAtTheServerConfirmedInSapAndLogged) {
    // An exit status "Y": the order was done.
    SchedServerDouble server({SchedStep::read(), SchedStep::utilresp(0, "Yes")}, 3);
    config("UTCMNDATA", server.port_text());
    select({{"PAY01", "11111111"}, {"PAY02", "22222222"}, {"NIGHTLY", "33333333"}});
    start();
    // The first cycle orders and confirms the three jobs, so the second starts at once and finds none.
    ASSERT_TRUE(eventually([&] { return count("BAPI_XBP_JOB_SELECT") >= 2; }, 60))
        << setup.agent().dir().read("out.txt");
    // The run ends after its current 5-second sleep step and the 5 s it gives its mark file.
    EXPECT_EQ(interrupt(), 1);
    server.join();

    std::vector<std::string> commands;
    for (const SchedMessage& m : server.received()) {
        EXPECT_TRUE(m.header_ok) << m.text;
        commands.push_back(utilact_text(m));
    }
    EXPECT_EQ(commands, (std::vector<std::string>{order_text("NIGHTLY", "33333333"), order_text("PAY01", "11111111"),
                                                  order_text("PAY02", "22222222")}));
    EXPECT_EQ(confirmations(),
              (std::vector<std::string>{"BAPI_XBP_CONFIRM_JOB NIGHTLY/33333333", "BAPI_XBP_CONFIRM_JOB PAY01/11111111",
                                        "BAPI_XBP_CONFIRM_JOB PAY02/22222222"}));
    const auto logged = activity_entries("The following job was ordered and confirmed: ");
    ASSERT_EQ(logged.size(), 3u);
    for (const auto& [entry, job] : {std::pair{logged[0], "NIGHTLY"}, {logged[1], "PAY01"}, {logged[2], "PAY02"}})
        EXPECT_NE(entry.find(std::string("Jobname : ") + job), std::string::npos) << entry;
    for (const auto& r : setup.requests()) EXPECT_TRUE(r.well_formed) << r.parse_error;
    // SAP runs each selection for the account's SAP user (it refuses one without); the rule's
    // empty owner goes into the selection values alone.
    for (const auto& r : setup.requests("BAPI_XBP_JOB_SELECT")) {
        EXPECT_EQ(r.params.at("EXTERNAL_USER_NAME"), testsupport::kXbp20Account.user);
        const Pairs* values = r.collection("JOB_SELECT_PARAM");
        ASSERT_NE(values, nullptr);
        EXPECT_NE(std::find(values->begin(), values->end(), std::pair<std::string, std::string>{"USERNAME", ""}),
                  values->end());
    }
    // The marks of the run are gone.
    EXPECT_FALSE(setup.agent().dir().exists("cm/SAP/data/xt_pid.dat"));
    const std::string table = setup.agent().dir().read("DATA/SAP.dat");
    const std::size_t key = table.find("START_EXTRACTOR");
    ASSERT_NE(key, std::string::npos) << table;
    EXPECT_EQ(table.substr(table.find_first_not_of(" \t", key + 15), 1), "N") << table;
}

// SAP refuses every selection: the run says so once in the daily log and on the terminal, and
// goes on trying.
TEST_F(ChildEndToEnd, ARefusedSelectionIsToldInTheDailyLogAndOnTheTerminal) {
    setup.agent().dir().write("DATA/MSGTBL.dat", "0009 %s\n");
    const std::string refusal = "Import parameter EXTERNAL_USER_NAME is missing or empty";
    setup.answer("BAPI_XBP_JOB_SELECT", SapContainerSetup::bapi_ok("BAPI_XBP_JOB_SELECT").str());
    using Reply = std::optional<testsupport::ContainerReply>;
    setup.container().set_responder([&](const testsupport::RecordedRequest& r) -> Reply {
        if (r.key() != "BAPI_XBP_JOB_SELECT") return std::nullopt;
        testsupport::BapiReplyBuilder b(r.key());
        b.collection("RETURN", {{"TYPE", "E"}, {"ID", "XM"}, {"NUMBER", "001"}, {"MESSAGE", refusal}});
        return SapContainerSetup::reply(b.str());
    });
    const std::string notice = "No SAP job of account XBP20ACC is extracted: the selection of condition C1 failed: "
                               "BAPI (BAPI_XBP_JOB_SELECT) FAILED. BAPI returned: EXM001 " + refusal +
                               " (tried again every cycle)";
    start();
    ASSERT_TRUE(eventually([&] { return setup.agent().dir().daily_log().find(notice) != std::string::npos; }, 60))
        << setup.agent().dir().read("out.txt") << setup.agent().dir().daily_log();
    EXPECT_EQ(interrupt(), 1);
    setup.container().set_responder(nullptr);
    const std::string log = setup.agent().dir().daily_log();
    EXPECT_EQ(log.find(notice), log.rfind(notice)) << log;
    const std::string out = setup.agent().dir().read("out.txt");
    EXPECT_NE(out.find("p_qrnxt: " + notice + "\n"), std::string::npos) << out;
    EXPECT_EQ(out.find(notice), out.rfind(notice)) << out;
}

}  // namespace
