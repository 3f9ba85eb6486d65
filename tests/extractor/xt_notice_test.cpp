// What the extractor tells its operator in the daily log and, in the foreground, on standard
// error: a rule or configuration file it cannot read, a setting it cannot take, an account whose
// jobs it cannot select. A fault is said once while it lasts, and again once it cleared and came
// back. The extraction loop runs in process with the module's real functions against the
// in-process container; only the clock is fake.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "extractor/src/xt.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_clock.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/extractor/xt_fixture.h"
#include "tests/sapmod/extract_rules_text.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::account_text;
using sapmodtest::condition_text;
using sapmodtest::rule_text;

constexpr const char* kSelect = "BAPI_XBP_JOB_SELECT";
const std::string kRules = account_text("XBP20ACC") + condition_text("C1", {{"JOBNAME", "*"}}) + rule_text("R1");
// The key after JOBNAME misspelt, on the file's fourth line.
const std::string kDamagedRules = account_text("XBP20ACC") + "[CONDITION=C1]\nJOBNAME=*\nJOBCNT=\n";
std::string notice_xt_cfg(const std::string& interval) {
    return "[MERGE_PARAMS]\nFIRST_PRIORITY E\nSECOND_PRIORITY N\nTHIRD_PRIORITY N\nADD_CHILD_FLAG N\n"
           "ADD_EXTRACT_FLAG N\nADD_INTERCEPT_FLAG N\n[GEN_XT_PARAMS]\nINTERVAL_TIME " +
           interval + "\nACTIVITY_LOG Y\n";
}
const std::string kNoticeBinary = std::string("\x7f" "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0", 20);
const std::string kNoticeOnDefaults =
    ": the extractor runs on its defaults until the file is mended: it collects only the child jobs of scheduler "
    "jobs (no extraction or interception), every 120 seconds";

class NoticeRun;
std::function<void()> g_after_collection;
int (*g_table_count)(table_params*, int*, ULVError*) = nullptr;

// The cycle counts its job rows once, after the collection: the end of a cycle's notices.
int count_and_go_on(table_params* table, int* count, ULVError* err) {
    const int rc = g_table_count(table, count, err);
    if (std::strcmp(table->table_desc, "JOBS_GEN_TABLE") == 0 && g_after_collection) g_after_collection();
    return rc;
}
int no_children(table_params*, Kestrio**, ULVError*) { return 0; }

// The fault of a case set up for the next cycle (bad) or mended.
using SetUp = std::function<void(NoticeRun&, bool bad)>;

struct NoticeCase {
    const char* name;
    SetUp set;
    std::string notice;
};
// Named in test output by its label.
void PrintTo(const NoticeCase& c, std::ostream* os) { *os << c.name; }

class NoticeRun : public testing::TestWithParam<NoticeCase> {
public:
    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer container;
    plat::FakeClock clock;
    XT_IMPORTS imports{};
    int writes = 0;
    bool selections_scripted = false;

    NoticeRun() {
        plat::set_clock_source(&clock);
        OS_PROC_set_shutdown(0);
        XT_NOTICE_clear_all("");
        dir.dir().write("DATA/MSGTBL.dat", "0009 %s\n");
        OS_PROC_set_prod_dir(dir.path().c_str());
        g_table_count = XT_imports().table_count;
        imports.table_count = count_and_go_on;
        imports.child_main = no_children;
        XT_set_imports(&imports);
        write("cm/SAP/data/extract_rules.dat", kRules);
        write("cm/SAP/data/xt_cfg.dat", notice_xt_cfg("0"));
        select_answers({true, true, true, true});
    }
    ~NoticeRun() override {
        g_after_collection = nullptr;
        XT_set_imports(nullptr);
        XT_NOTICE_set_console(false);
        XT_NOTICE_clear_all("");
        OS_PROC_set_prod_dir("");
        OS_PROC_set_shutdown(0);
        plat::set_clock_source(nullptr);
    }

    // A file as an operator's edit leaves it: a stamp later than the one before.
    void write(const std::string& rel, const std::string& text) {
        dir.dir().write(rel, text);
        const std::filesystem::path path = std::filesystem::path(dir.path()) / rel;
        std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() +
                                                   std::chrono::seconds(++writes));
    }
    // SAP's answers to the cycles' selections in turn: none selected, or refused.
    void select_answers(const std::vector<bool>& answered) {
        using testsupport::ReplyBuilder;
        testsupport::KeyScript replies;
        for (bool ok : answered) {
            if (ok) {
                replies.push_back(
                    ReplyBuilder::bapi(kSelect).ret("S").table("SELECTED_JOBS", {}, 0).table("JOB_HEAD", {}, 0));
            } else {
                replies.push_back(ReplyBuilder::bapi(kSelect).ret(
                    "E", "Import parameter EXTERNAL_USER_NAME is missing or empty", "XM", "001"));
            }
        }
        container.script(kSelect, replies);
    }
    std::vector<std::string> notices() const { return xttest::daily_notices(dir.dir()); }
};

TEST_P(NoticeRun, IsSaidOnceWhileItLastsAndAgainWhenItComesBack) {
    const NoticeCase& c = GetParam();
    // The fault in the first two cycles, mended in the third, back in the fourth.
    const bool bad_in[] = {true, true, false, true};
    std::vector<std::size_t> said;
    int cycle = 0;
    c.set(*this, bad_in[0]);
    g_after_collection = [&] {
        said.push_back(notices().size());
        if (++cycle == 4) {
            OS_PROC_set_shutdown(1);
            return;
        }
        c.set(*this, bad_in[cycle]);
    };
    XT_NOTICE_set_console(true);
    testing::internal::CaptureStderr();
    const int rc = XT_MAIN_loop(0, nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rc, 1);
    EXPECT_EQ(said, (std::vector<std::size_t>{1, 1, 1, 2}));
    EXPECT_EQ(notices(), (std::vector<std::string>{c.notice, c.notice}));
    // The terminal hears the same (beside the runtime's own note of the stop).
    std::vector<std::string> told;
    for (std::size_t at = err.find("p_qrnxt: "); at != std::string::npos; at = err.find("p_qrnxt: ", at + 1))
        told.push_back(err.substr(at + 9, err.find('\n', at) - at - 9));
    EXPECT_EQ(told, (std::vector<std::string>{c.notice, c.notice})) << err;
}

const NoticeCase kNoticeCases[] = {
    {"DamagedRuleFile",
     [](NoticeRun& r, bool bad) { r.write("cm/SAP/data/extract_rules.dat", bad ? kDamagedRules : kRules); },
     "cm\\SAP\\data\\extract_rules.dat cannot be read (line 4: the key JOBCOUNT= was expected, not 'JOBCNT='): no "
     "SAP job is extracted until it is mended (cm\\SAP\\data\\xt_cfg.dat has extraction on)"},
    {"MissingRuleFile",
     [](NoticeRun& r, bool bad) {
         if (bad) {
             std::filesystem::remove(r.dir.path() + "/cm/SAP/data/extract_rules.dat");
         } else {
             r.write("cm/SAP/data/extract_rules.dat", kRules);
         }
     },
     "cm\\SAP\\data\\extract_rules.dat is missing: no SAP job is extracted until it is mended "
     "(cm\\SAP\\data\\xt_cfg.dat has extraction on)"},
    {"BinaryConfiguration",
     [](NoticeRun& r, bool bad) { r.write("cm/SAP/data/xt_cfg.dat", bad ? kNoticeBinary : notice_xt_cfg("0")); },
     "cm\\SAP\\data\\xt_cfg.dat: it is not a text file (it holds NUL bytes)" + kNoticeOnDefaults},
    {"IntervalNotANumber",
     [](NoticeRun& r, bool bad) { r.write("cm/SAP/data/xt_cfg.dat", notice_xt_cfg(bad ? "abc" : "0")); },
     "cm\\SAP\\data\\xt_cfg.dat: INTERVAL_TIME 'abc' of [GEN_XT_PARAMS] is not a number of seconds from 0 to 86399" +
         kNoticeOnDefaults},
    // SAP refuses the selection in the first two cycles, answers the third, refuses the fourth.
    {"SelectionRefused",
     [](NoticeRun& r, bool) {
         if (!r.selections_scripted) r.select_answers({false, false, true, false});
         r.selections_scripted = true;
     },
     "No SAP job of account XBP20ACC is extracted: the selection of condition C1 failed: BAPI (BAPI_XBP_JOB_SELECT) "
     "FAILED. BAPI returned: EXM001 Import parameter EXTERNAL_USER_NAME is missing or empty (tried again every "
     "cycle)"},
};
INSTANTIATE_TEST_SUITE_P(Cases, NoticeRun, testing::ValuesIn(kNoticeCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
