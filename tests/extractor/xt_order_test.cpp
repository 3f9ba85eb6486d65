// Ordering and confirming jobs: the argument vector qrnorder receives (entry by entry, values
// marked), group order ids, job names, spawned jobs released in SAP, the SaaS token, holding back
// jobs whose orders keep failing, shouts, confirmation, and user exits that get the SAP job's
// fields as whole arguments.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "runtime/agent/util/ag_util.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/os_diag.h"
#include "runtime/core/ulvapi_attr.h"
#include "tests/extractor/xt_fixture.h"

namespace {

using xttest::job_row;

using Texts = std::vector<std::pair<std::string, std::string>>;

// An attribute list over name/value texts of its own, as the order's list hands them over.
class AttrView {
public:
    explicit AttrView(Texts texts) : texts_(std::move(texts)) {
        for (auto& [name, value] : texts_) {
            entries_.push_back(Attr{name.data(), value.data(), static_cast<std::uint16_t>(value.size() + 1)});
        }
        list_ = AttrList{static_cast<std::int32_t>(entries_.size()), entries_.data(), 0};
    }
    AttrView(const AttrView&) = delete;
    AttrView& operator=(const AttrView&) = delete;
    AttrList* get() { return &list_; }

private:
    Texts texts_;
    std::vector<Attr> entries_;
    AttrList list_{};
};

class Order : public xttest::XtTest {
protected:
    // Runs qrnorder with the list's entries.
    int run_command(AttrList* list) {
        char reply[XT_ORDER_REPLY_SIZE] = "";
        return XT_ORDER_run_command("qrnorder", list, reply, &error);
    }
    // The first block of attribute lines in the trace, from its head line to its end line.
    std::vector<std::string> first_attribute_block() {
        std::vector<std::string> lines;
        for (const std::string& line : tap.all()) {
            if (line == "ULVAPI_utils_print_attr" || !lines.empty()) lines.push_back(line);
            if (line == "Attributes end") break;
        }
        return lines;
    }
    // Orders one row and gives the entries after the utility name (one run expected).
    std::vector<std::string> order(XT_JOB_LINE row, const char* letters, int expected_rc = 0) {
        Kestrio* env = nullptr;
        EXPECT_EQ(XT_ORDER_order_job(&row, letters, &env, &error), expected_rc) << error.text;
        if (state.runs.empty()) return {};
        const xttest::UtilityRun& run = state.runs.back();
        EXPECT_EQ(run.argv[0], "qrnorder");
        return {run.argv.begin() + 1, run.argv.end()};
    }
    // The value after an option (or after "-AUTOEDIT name"); "<absent>" when it is not there.
    static std::string after(const std::vector<std::string>& v, const std::string& key) {
        for (std::size_t i = 0; i + 1 < v.size(); ++i) {
            if (v[i] == key) return v[i + 1];
        }
        return "<absent>";
    }
};

TEST_F(Order, AnInterceptedJobGivesTheArgumentsInOrderWithEveryValueMarked) {
    XT_JOB_LINE row = job_row('I', "SAPACC", "JOB A", "12345678", "J", "T");
    const std::vector<std::string> expected = {
        "-SCHEDTAB", "T",  "-AUTOEDIT", "%%SAPR3-JOBNAME", "JOB A", "-AUTOEDIT", "%%JOBNAME", "JOB_A",
        "-JOBNAME",  "J",  "-AUTOEDIT", "%%SAPR3-JOBCOUNT", "12345678", "-AUTOEDIT", "%%APPLFORM", "SAP R3",
        "-AUTOEDIT", "%%SAPR3-JOB_COUNT", "Specific_Job", "-AUTOEDIT", "%%SAPR3-XT_SOURCE", "I",
        "-AUTOEDIT", "%%SAPR3-JOB_MODE", "RUN_ORG", "-AUTOEDIT", "%%CYCLIC", "N", "-FORCE", "Y", "-ODATE", "ODAT"};
    EXPECT_EQ(order(row, "I"), expected);
    const xttest::UtilityRun& run = state.runs.back();
    for (std::size_t i = 1; i < run.argv.size(); ++i) {
        EXPECT_EQ(run.value[i], run.argv[i][0] != '-') << "entry " << i << " " << run.argv[i];
    }
}

TEST_F(Order, EachOrderTracesItsOwnAttributeListTwice) {
    // The second order's entries are shorter: nothing of the first may show in its list.
    order(job_row('I', "SAPACC", "A LONGER JOB NAME", "12345678", "JOB_TEMPLATE_ONE", "TABLE_ONE"), "I");
    const std::vector<std::string> second = order(job_row('E', "SAPACC", "B", "87654321", "K", "T2"), "E");
    EXPECT_EQ(after(second, "-SCHEDTAB"), "T2");
    EXPECT_EQ(after(second, "%%SAPR3-JOBNAME"), "B");
    auto count = [&](const std::string& text) {
        int n = 0;
        for (const std::string& line : tap.all()) n += line == text ? 1 : 0;
        return n;
    };
    for (const char* line : {"\tSCHEDTAB = TABLE_ONE", "\t%%SAPR3-JOBNAME = A LONGER JOB NAME",
                             "\tJOBNAME  = JOB_TEMPLATE_ONE", "\tSCHEDTAB = T2", "\t%%SAPR3-JOBNAME = B",
                             "\tJOBNAME  = K", "\t%%SAPR3-XT_SOURCE = E"}) {
        EXPECT_EQ(count(line), 2) << line;
    }
    EXPECT_EQ(count("Parameter -> Key:'SCHEDTAB', Value:'T2'"), 1);
}

// An order writes its attribute lines itself: they are the lines the attribute layer's printer
// writes for the same list, for names shorter than, as long as and longer than the name column,
// private values and a value past the cut alike.
TEST_F(Order, TheAttributeLinesAreThoseOfTheAttributeLayer) {
    const Texts texts = {
        {"SCHEDTAB", "T"},           {"ODATE", "ODAT"},          {"%%SAPR3-JOBNAME", "JOB A"},
        {"PASSWORD", "secret"},      {"%%SAPR3-PASSWD", "pw"},   {"JOBNAME", std::string(600, 'v')},
        {"<NONE>", "x"},             {std::string(40, 'K'), "k"}, {"E", ""}};
    AttrView list(texts);
    tap.clear();
    ASSERT_EQ(run_command(list.get()), 0) << error.text;
    const std::vector<std::string> ours = first_attribute_block();
    tap.clear();
    OS_DIAG_set_msg_level(4);
    ULVAPI_utils_print_attr(list.get());
    OS_DIAG_set_msg_level(0);
    const std::vector<std::string> theirs = first_attribute_block();
    EXPECT_EQ(ours, theirs);
    ASSERT_EQ(ours.size(), texts.size() + 3);
    EXPECT_EQ(ours[5], "\tPASSWORD = Private Data");
    EXPECT_EQ(ours[7], "\tJOBNAME  = " + std::string(500, 'v'));
    // Kept only in memory, the lines go into the trace buffer together and read the same.
    OS_DIAG_set_debug_level(0);
    tap.clear();
    ASSERT_EQ(run_command(list.get()), 0) << error.text;
    OS_DIAG_trace("end");   // the kept lines reach the file with it
    EXPECT_EQ(first_attribute_block(), theirs);
}

// Kept only in memory, an order's attribute list is written once and then repeated from memory:
// the two blocks read the same.
TEST_F(Order, AnOrderKeptInMemoryTracesItsListTwiceAlike) {
    OS_DIAG_set_debug_level(0);
    order(job_row('I', "SAPACC", "JOB A", "12345678", "J", "T"), "I");
    OS_DIAG_trace("end");
    std::vector<std::vector<std::string>> blocks;
    for (const std::string& line : tap.all()) {
        if (line == "ULVAPI_utils_print_attr") blocks.emplace_back();
        if (!blocks.empty() && (blocks.back().empty() || blocks.back().back() != "Attributes end")) {
            blocks.back().push_back(line);
        }
    }
    ASSERT_EQ(blocks.size(), 2u);
    EXPECT_EQ(blocks[0], blocks[1]);
    ASSERT_GT(blocks[0].size(), 3u);
    EXPECT_EQ(blocks[0][2], "\tSCHEDTAB = T");
    EXPECT_NE(std::find(blocks[0].begin(), blocks[0].end(), "\tJOBNAME  = J"), blocks[0].end());
    EXPECT_EQ(blocks[0].back(), "Attributes end");
}

// An order's own list, whose lengths the order knows, traces the lines the attribute layer's printer
// writes for the same list, written to the file or kept only in memory.
TEST_F(Order, AnOrdersListTracesTheLinesOfTheAttributeLayer) {
    const XT_JOB_LINE row = job_row('E', "SAPACC", "A JOB NAME OF 32 CHARACTERS ....", "12345678",
                                    "TEMPLATE_JOB_WITH_A_LONG_NAME", "T");
    // A complete installation: a missing settings file is a critical error, which raises the level.
    dir().write("DATA/SAP.dat", "REMOVE_SLASHES_IN_CHILD_JOBNAME Y\n");
    for (const int level : {6, 0}) {
        OS_DIAG_set_debug_level(level);
        tap.clear();
        const std::vector<std::string> entries = order(row, "E");
        // Nothing of an order's own list is private: the runner is given every entry as it stands.
        EXPECT_EQ(state.runs.back().shown, state.runs.back().argv) << level;
        OS_DIAG_trace("end");
        const std::vector<std::string> ours = first_attribute_block();
        // The same pairs, printed by the attribute layer.
        Texts pairs;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            if (entries[i] == "-AUTOEDIT") {
                pairs.emplace_back(entries[i + 1], entries[i + 2]);
                i += 2;
            } else {
                pairs.emplace_back(entries[i].substr(1), entries[i + 1]);
                ++i;
            }
        }
        AttrView list(pairs);
        OS_DIAG_set_debug_level(6);
        tap.clear();
        OS_DIAG_set_msg_level(4);
        ULVAPI_utils_print_attr(list.get());
        OS_DIAG_set_msg_level(0);
        EXPECT_EQ(ours, first_attribute_block()) << level;
        ASSERT_EQ(ours.size(), pairs.size() + 3) << level;
        EXPECT_EQ(ours[3], "\t%%SAPR3-JOBNAME = A JOB NAME OF 32 CHARACTERS ....") << level;
    }
}

// The command's trace line shows every entry as the trace shows it, one blank between, whether
// the line is short or long.
TEST_F(Order, TheCommandLineShowsEveryEntryAsTheTraceShowsIt) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{1500}}) {
        AttrView list({{"PASSWORD", "pw"}, {"JOBNAME", std::string(size, 'j')}, {"%%X", std::string(size, 'x')}});
        tap.clear();
        ASSERT_EQ(run_command(list.get()), 0) << error.text;
        const std::string expected = " XT_ORDER_run_command command to run: qrnorder -PASSWORD Private Data -JOBNAME " +
                                     std::string(size, 'j') + " -AUTOEDIT %%X " + std::string(size, 'x');
        int found = 0;
        for (const std::string& line : tap.all()) found += line == expected ? 1 : 0;
        EXPECT_EQ(found, 1) << size;
    }
}

// A job name that looks like an option reaches the server as a value of -AUTOEDIT, through the
// real runner with its server side replaced.
std::string g_command;
int record_exec(const char* command, const char*, int, char** out_text, std::size_t*) {
    g_command = command;
    std::snprintf(*out_text, AG_UTIL_OUT_SIZE, "%s", "ordered");
    return AG_UTIL_RC_OK;
}

TEST_F(Order, TheRunnerTakesAnOptionLikeJobNameAsAValue) {
    imports.run_utility = AG_UTIL_main_shown_text;
    apply();
    AgUtilHooks hooks{record_exec, nullptr, nullptr, nullptr};
    AG_UTIL_set_hooks(&hooks);
    XT_JOB_LINE row = job_row('E', "SAPACC", "-INPUT_FILE", "1", "-DBGLVL", "T");
    Kestrio* env = nullptr;
    const int rc = XT_ORDER_order_job(&row, "E", &env, &error);
    AG_UTIL_set_hooks(nullptr);
    ASSERT_EQ(rc, 0) << error.text;
    EXPECT_NE(g_command.find("\"-AUTOEDIT\" \"%%SAPR3-JOBNAME\" \"-INPUT_FILE\""), std::string::npos) << g_command;
    EXPECT_NE(g_command.find("\"-JOBNAME\" \"-DBGLVL\" \"-AUTOEDIT\""), std::string::npos) << g_command;
}

struct GroupCase {
    const char* name;
    const char* group;
    bool no_folder;
    int rc;
    const char* ingroup;
    const char* into_folder;
};
// Named in test output by its label.
void PrintTo(const GroupCase& c, std::ostream* os) { *os << c.name; }

class OrderGroup : public Order, public testing::WithParamInterface<GroupCase> {};

TEST_P(OrderGroup, DecidesTheGroupEntries) {
    const GroupCase& c = GetParam();
    if (c.no_folder) dir().write("cm/SAP/disable_child_order_into_folder", "");
    XT_JOB_LINE row = job_row('E', "SAPACC", "J", "1");
    std::snprintf(row.group_order_id, sizeof row.group_order_id, "%s", c.group);
    const std::vector<std::string> v = order(row, "E", c.rc);
    if (c.rc != 0) {
        EXPECT_TRUE(state.runs.empty());
        return;
    }
    EXPECT_EQ(after(v, "-INGROUPORDERID"), c.ingroup);
    EXPECT_EQ(after(v, "-INTO_FOLDER_ORDERID"), c.into_folder);
}

const GroupCase kGroupCases[] = {
    {"NoneGivesNothing", "NONE", false, 0, "<absent>", "<absent>"},
    {"ZeroGivesNothing", "0", false, 0, "<absent>", "<absent>"},
    {"Base36IntoTheLastFolder", "00a1", false, 0, "00a1", "LAST"},
    {"FolderOrderSwitchedOff", "00a1", true, 0, "00a1", "<absent>"},
    {"KeywordLast", "LAST", false, 0, "LAST", "LAST"},
    {"UpperCaseIsNotBase36", "00A1", false, 1, "", ""},
    {"EmptyFails", "", false, 1, "", ""},
    {"NineCharactersFail", "123456789", false, 1, "", ""},
};
INSTANTIATE_TEST_SUITE_P(Cases, OrderGroup, testing::ValuesIn(kGroupCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Order, SlashesOfTheJobnameAreReplacedUnlessTheSettingSaysN) {
    XT_JOB_LINE row = job_row('E', "SAPACC", "A/B\\C D", "1");
    EXPECT_EQ(after(order(row, "E"), "%%JOBNAME"), "A_B_C_D");
    EXPECT_EQ(after(state.runs.back().argv, "%%SAPR3-JOBNAME"), "A/B\\C D");
    dir().write("DATA/SAP.dat", "REMOVE_SLASHES_IN_CHILD_JOBNAME N\n");
    EXPECT_EQ(after(order(row, "E"), "%%JOBNAME"), "A/B\\C_D");
}

TEST_F(Order, ASpawnedJobReleasedInSapRunsTheOriginalOnlyWhenScheduled) {
    XT_JOB_LINE row = job_row('C', "SAPACC", "CHILD", "00000042");
    std::strcpy(row.release_child, "Y");
    std::strcpy(row.child_par_nam, "PARENT");
    std::strcpy(row.child_par_id, "00000007");
    std::strcpy(row.parent_odate, "20261213");
    std::vector<std::string> v = order(row, "iC");
    EXPECT_EQ(after(v, "%%SAPR3-JOB_MODE"), "RUN_ORG");
    EXPECT_EQ(after(v, "%%SAPR3-JOB_COUNT"), "Specific_Job");
    EXPECT_EQ(after(v, "%%SAPR3-PARENT_NAME"), "PARENT");
    EXPECT_EQ(after(v, "%%SAPR3-PARENT_ID"), "00000007");
    EXPECT_EQ(after(v, "-ODATE"), "20261213");
    EXPECT_EQ(state.object.asked, std::vector<std::string>{"SAPACC/CHILD/00000042"});

    state.object.status = "R";
    v = order(row, "C");
    EXPECT_EQ(after(v, "%%SAPR3-JOB_MODE"), "EXTERNAL");
    EXPECT_EQ(after(v, "%%SAPR3-JOB_COUNT"), "<absent>");

    state.object.rc = 1;
    order(row, "C", 1);
    EXPECT_TRUE(tap.contains("ERROR: Failed to get status for child job 'CHILD' - '00000042'"));
}

TEST_F(Order, OnASaasAgentEveryUtilityEndsWithTheTokenThatTheTraceHides) {
    dir().write("cm/SAP/data/AgentIsSaaS", "");
    XT_JOB_LINE row = job_row('E', "SAPACC", "J", "1");
    const std::vector<std::string> v = order(row, "E");
    ASSERT_GE(v.size(), 2u);
    EXPECT_EQ(v[v.size() - 2], "-TOKEN");
    EXPECT_EQ(v.back(), "ENC-TOKEN");
    EXPECT_TRUE(tap.contains("-TOKEN *****"));
    EXPECT_FALSE(tap.contains("ENC-TOKEN"));

    state.token_rc = 1;
    state.runs.clear();
    order(row, "E", 1);
    EXPECT_TRUE(state.runs.empty());
    EXPECT_TRUE(tap.contains("Failed to encrypt token"));
}

// The texts the runner's "Parm" lines show are decided here once, by the runner's own rule: a value
// after a private option or auto-edit name is private, and so is whatever follows an option
// without a value, or a value two entries after a value "-AUTOEDIT".
TEST_F(Order, TheRunnerIsGivenEachEntryAsItsOwnRuleShowsIt) {
    struct Case {
        std::vector<std::pair<const char*, const char*>> attributes;
        std::vector<std::string> shown;
    };
    const Case cases[] = {
        {{{"%%SAPR3-PASSWD", "pw"}, {"JOBNAME", "J  "}},
         {"qrnorder", "-AUTOEDIT", "%%SAPR3-PASSWD", "Private Data", "-JOBNAME", "J"}},
        {{{"PASSWORD", "<NONE>"}, {"%%X", "v"}}, {"qrnorder", "-PASSWORD", "Private Data", "%%X", "v"}},
        {{{"ODATE", "-AUTOEDIT"}, {"<NONE>", "PASSWORD"}, {"<NONE>", "secret"}},
         {"qrnorder", "-ODATE", "-AUTOEDIT", "PASSWORD", "Private Data"}},
        {{{"PASSWORD", "pw"}, {"JOBNAME", "*x"}, {"EMPTY", "   "}}, {"qrnorder", "-PASSWORD", "Private Data"}},
    };
    for (const Case& c : cases) {
        AttrView list(Texts(c.attributes.begin(), c.attributes.end()));
        state.runs.clear();
        ASSERT_EQ(run_command(list.get()), 0) << error.text;
        ASSERT_EQ(state.runs.size(), 1u);
        EXPECT_EQ(state.runs[0].shown, c.shown) << state.runs[0].joined();
    }
}

TEST_F(Order, AnOrderNeedingMoreThanTheVectorHoldsFails) {
    AttrList many{};
    ULVLIST_handle_typ list{};
    for (int i = 0; i < 200; ++i) GM_PARAM_list_set(&list, ("K" + std::to_string(i)).c_str(), "v");
    ULVAPI_UTILS_list2attr(&list, &many);
    EXPECT_EQ(run_command(&many), 1);
    EXPECT_TRUE(state.runs.empty());
    ULVAPI_utils_release_attr(&many);
    GM_PARAM_list_clear(&list);
}

class OrderCycle : public xttest::XtTest {
protected:
    table_params jobs = jobs_table();
    table_params ver{};
    Kestrio* env = nullptr;
    int again = 0;
    OrderCycle() { XT_MAIN_create_ver_table(&ver, &error); }
    ~OrderCycle() override {
        BE_TABLE_delete_table(&jobs, &error);
        BE_TABLE_delete_table(&ver, &error);
    }
    int run(int delay = 5, int max_retry = 3) {
        again = 0;
        return XT_ORDER_order_and_confirm_jobs(&ver, &jobs, 1, delay, max_retry, &again, &env, &error);
    }
    std::vector<XT_VER_LINE> ver_rows() const {
        std::vector<XT_VER_LINE> out;
        for (ULVLIST_node* n = ver.table_list.head; n != nullptr; n = n->next) {
            out.push_back(*reinterpret_cast<const XT_VER_LINE*>(n->data));
        }
        return out;
    }
    std::size_t orders() const {
        std::size_t n = 0;
        for (const auto& r : state.runs) n += r.argv[0] == "qrnorder";
        return n;
    }
};

TEST_F(OrderCycle, AnOrderedJobIsConfirmedWithGAndLogged) {
    const XT_JOB_LINE row = job_row('I', "SAPACC", "JOB A", "12345678");
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(again, 1);
    EXPECT_EQ(state.confirmed, std::vector<std::string>{"G JOB A/12345678"});
    ASSERT_EQ(state.log.size(), 1u);
    EXPECT_EQ(state.log[0].rfind("The following job was ordered and confirmed: \n  Account : SAPACC\n", 0), 0u)
        << state.log[0];
}

TEST_F(OrderCycle, AFailedOrderIsShoutedRememberedAndNotConfirmed) {
    state.utility_rc["qrnorder"] = 2;
    const XT_JOB_LINE row = job_row('E', "SAPACC", "JOB A", "1", "TPL", "TAB");
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    EXPECT_EQ(run(), 1);
    EXPECT_EQ(again, 0);
    EXPECT_TRUE(state.confirmed.empty());
    ASSERT_EQ(state.runs.size(), 2u);
    const std::vector<std::string> shout = {
        "qrnshout", "-dest", "VANTOR", "-message",
        "\"Failed to order SAP Job 'JOB A' by template job 'TPL' in Table 'TAB', please verify template job "
        "definition\""};
    EXPECT_EQ(state.runs[1].argv, shout);
    ASSERT_EQ(ver_rows().size(), 1u);
    EXPECT_EQ(ver_rows()[0].fail_count, 1);
    EXPECT_STREQ(ver_rows()[0].jobname, "JOB A");
    ASSERT_EQ(state.log.size(), 1u);
    EXPECT_EQ(state.log[0].rfind("Failed to order job: ", 0), 0u);
}

TEST_F(OrderCycle, AJobFailingThreeTimesIsHeldBackSixCyclesThenTriedAfresh) {
    state.utility_rc["qrnorder"] = 2;
    const XT_JOB_LINE row = job_row('E', "SAPACC", "J", "1");
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    std::string tried;
    for (int cycle = 1; cycle <= 13; ++cycle) {
        const std::size_t before = orders();
        run(5, 3);
        tried += orders() > before ? 'T' : '.';
    }
    EXPECT_EQ(tried, "TTT......TTT.");
    EXPECT_TRUE(tap.contains("Job Name:|J| Job Count:|1| handling is sustained"));
}

TEST_F(OrderCycle, ASuccessAfterFailuresForgetsTheJob) {
    state.utility_rc["qrnorder"] = 2;
    const XT_JOB_LINE row = job_row('E', "SAPACC", "J", "1");
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    run();
    ASSERT_EQ(ver_rows().size(), 1u);
    state.utility_rc["qrnorder"] = 1;
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(ver_rows().empty());
}

TEST_F(OrderCycle, AFailedConfirmationIsLoggedAndTheJobStaysForLater) {
    state.confirm_rc = 1;
    const XT_JOB_LINE row = job_row('E', "SAPACC", "J", "1");
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    EXPECT_EQ(run(), 1);
    ASSERT_EQ(state.log.size(), 1u);
    EXPECT_EQ(state.log[0].rfind("Failed to confirm job: ", 0), 0u);
    EXPECT_TRUE(ver_rows().empty());
}

TEST_F(OrderCycle, ARowWithoutSourceFailsAndTheNextRowIsStillOrdered) {
    XT_JOB_LINE bad = job_row('E', "SAPACC", "BAD", "1");
    std::strcpy(bad.is_extract, "N");
    const XT_JOB_LINE good = job_row('E', "SAPACC", "GOOD", "2");
    BE_TABLE_add_line_to_table(&jobs, &bad, &error);
    BE_TABLE_add_line_to_table(&jobs, &good, &error);
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(state.confirmed, std::vector<std::string>{"G GOOD/2"});
}

TEST_F(OrderCycle, AShutdownBeforeTheWalkOrdersNothing) {
    const XT_JOB_LINE row = job_row('E', "SAPACC", "J", "1");
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    OS_PROC_set_shutdown(1);
    EXPECT_EQ(run(), 0);
    EXPECT_TRUE(state.runs.empty());
}

// The user exit gets the SAP job's fields as whole arguments: quotes, blanks, ';' and "$(...)"
// stay literal text, and no shell ever sees them.
TEST_F(OrderCycle, AUserExitReceivesTheJobFieldsAsLiteralArguments) {
    const std::string script = dir().path() + "/exit.sh";
    dir().write("exit.sh", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.txt\"\n");
    ::chmod(script.c_str(), 0700);
    XT_JOB_LINE row = job_row('E', "ACC ONE", "A\"B; $(id) C", "00000009");
    std::snprintf(row.user_exit, sizeof row.user_exit, "\"%s\" --mode x", script.c_str());
    BE_TABLE_add_line_to_table(&jobs, &row, &error);
    EXPECT_EQ(run(), 0) << error.text;
    EXPECT_EQ(dir().read("args.txt"), "--mode\nx\nA\"B; $(id) C\n00000009\nACC ONE\n");
    EXPECT_TRUE(state.runs.empty());
    EXPECT_EQ(state.confirmed, std::vector<std::string>{"G A\"B; $(id) C/00000009"});

    dir().write("exit.sh", "#!/bin/sh\nexit 3\n");
    state.confirmed.clear();
    EXPECT_EQ(run(), 1);
    EXPECT_TRUE(state.confirmed.empty());
    EXPECT_EQ(state.log.back().rfind("Failed to perform USER EXIT job: ", 0), 0u);
}

}  // namespace
