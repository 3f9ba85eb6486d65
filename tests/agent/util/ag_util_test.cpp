// The in-process utility runner: classification under the SaaS rules, the access token, the
// command text handed to the server side, and the local X-alert and communication-option
// actions. The server side is replaced by a recorder of what it is asked.
#include "runtime/agent/util/ag_util.h"
#include "runtime/core/os_diag.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "runtime/comm/gm_scrty.h"
#include "runtime/comm/os_event.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/ulvapi_attr.h"
#include "runtime/platform/plat_sock.h"
#include "runtime/platform/plat_state.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"
#include "tests/support/fake_clock.h"
#include "tests/support/free_port.h"

namespace {

// ---- Classification ---------------------------------------------------------------------------

struct ClassCase {
    // Goes through the suite's name generator into the test name, so labels must differ from row
    // to row and use only characters gtest accepts in names.
    const char* label;
    const char* name;
    // This and the next two fields are passed unchanged as the second, third and fourth arguments
    // of AG_UTIL_translate_param.
    int saas;
    int enabled;
    int token_allowed;
    // Either a utility's own identifier or one of the two special answers, AG_UTIL_ID_UNKNOWN and
    // AG_UTIL_ID_BLOCKED.
    int expected;
};

class Classification : public testing::TestWithParam<ClassCase> {};

TEST_P(Classification, GivesTheIdentifierOrBlocked) {
    const auto& c = GetParam();
    EXPECT_EQ(AG_UTIL_translate_param(c.name, c.saas, c.enabled, c.token_allowed), c.expected);
}

// Neighbouring rows differ in one input, so a failure points at the rule that moved. For example,
// qrnkilljob is blocked with saas 1 and enabled 0, but comes through with enabled 1 or with saas
// 0. An unlisted name is UNKNOWN on premises yet BLOCKED in SaaS, and qrnldnrs is blocked on
// premises even though token_allowed is 1.
const ClassCase kClassCases[] = {
    {"LowerCase", "qrnorder", 0, 0, 1, AG_UTIL_ID_QRNORDER},
    {"MixedCaseTrailingBlanks", "QrnOrder   ", 0, 0, 1, AG_UTIL_ID_QRNORDER},
    {"UnknownOnPremises", "qrnfoo", 0, 0, 1, AG_UTIL_ID_UNKNOWN},
    {"UnknownInSaasIsBlocked", "qrnfoo", 1, 0, 1, AG_UTIL_ID_BLOCKED},
    {"LdnrsOnPremisesBlocked", "qrnldnrs", 0, 0, 1, AG_UTIL_ID_BLOCKED},
    {"LdnrsSaasEnabled", "qrnldnrs", 1, 1, 1, AG_UTIL_ID_QRNLDNRS},
    {"TokenGroupSaasWithTokenAllowed", "qrnorder", 1, 0, 1, AG_UTIL_ID_QRNORDER},
    {"TokenGroupSaasWithoutTokenAllowed", "qrnorder", 1, 0, 0, AG_UTIL_ID_BLOCKED},
    {"FreeGroupSaas", "ag_ping", 1, 0, 0, AG_UTIL_ID_AG_PING},
    {"BlockedGroupSaas", "qrnkilljob", 1, 0, 1, AG_UTIL_ID_BLOCKED},
    {"BlockedGroupSaasEnabled", "qrnkilljob", 1, 1, 1, AG_UTIL_ID_QRNKILLJOB},
    {"BlockedGroupOnPremises", "qrnkilljob", 0, 0, 1, AG_UTIL_ID_QRNKILLJOB},
    {"FreeCmupdateSaas", "cmupdate", 1, 0, 0, AG_UTIL_ID_CMUPDATE},
};
INSTANTIATE_TEST_SUITE_P(Names, Classification, testing::ValuesIn(kClassCases),
                         [](const auto& info) { return std::string(info.param.label); });

// One thread looking up names one after another, each repeated, near the one before it (a prefix,
// one character more, another case) or different: every lookup answers for its own name, and the
// trace line shows the name as looked up.
TEST(ClassificationSequence, EachNameOfASequenceIsLookedUpAsItself) {
    testsupport::TraceTap tap;
    const struct {
        const char* name;
        int expected;
        // The name as the trace shows it: upper case and without trailing blanks, so "QrnOrder  "
        // is expected as QRNORDER.
        const char* traced;
    } kSteps[] = {
        {"qrnorder", AG_UTIL_ID_QRNORDER, "QRNORDER"},     {"qrnorder", AG_UTIL_ID_QRNORDER, "QRNORDER"},
        {"qrnorderx", AG_UTIL_ID_UNKNOWN, "QRNORDERX"},    {"qrnorde", AG_UTIL_ID_UNKNOWN, "QRNORDE"},
        {"QrnOrder  ", AG_UTIL_ID_QRNORDER, "QRNORDER"},   {"", AG_UTIL_ID_UNKNOWN, ""},
        {"qrnkilljob", AG_UTIL_ID_QRNKILLJOB, "QRNKILLJOB"}, {"qrnorder", AG_UTIL_ID_QRNORDER, "QRNORDER"},
    };
    for (const auto& step : kSteps) {
        // Repeated names produce identical trace lines, so without this clear the second qrnorder
        // step could pass on the line left by the first.
        tap.clear();
        EXPECT_EQ(AG_UTIL_translate_param(step.name, 0, 0, 1), step.expected) << step.name;
        const std::string line = std::string("AG_UTIL_translate_param: name - '") + step.traced + "'   code - '" +
                                 std::to_string(step.expected) + "'";
        const std::vector<std::string> lines = tap.all();
        // Whole lines are compared, quotes included, so a line for QRNORDERX cannot stand in for
        // one for QRNORDER.
        EXPECT_NE(std::find(lines.begin(), lines.end(), line), lines.end()) << step.name;
    }
    // Only the first 255 characters of a name count: two names differing after them are one.
    const std::string long_a = std::string(255, 'q') + "a";
    const std::string long_b = std::string(255, 'q') + "b";
    EXPECT_EQ(AG_UTIL_translate_param(long_a.c_str(), 0, 0, 1), AG_UTIL_ID_UNKNOWN);
    EXPECT_EQ(AG_UTIL_translate_param(long_b.c_str(), 0, 0, 1), AG_UTIL_ID_UNKNOWN);
    // A null name is answered like an unlisted one on premises.
    EXPECT_EQ(AG_UTIL_translate_param(nullptr, 0, 0, 1), AG_UTIL_ID_UNKNOWN);
    // A listed name must still resolve after the overlong and null lookups on the same thread.
    EXPECT_EQ(AG_UTIL_translate_param("ag_ping", 1, 0, 0), AG_UTIL_ID_AG_PING);
}

// ---- Runs -----------------------------------------------------------------------------------------

struct Recorder {
    // Counts calls of the exec hook alone; pings are counted apart, so a test can tell which way a
    // run went to the server side.
    int calls = 0;
    std::string command;
    std::string input_path;
    // Starts at -1, which record_exec is not expected to receive, so a test sees the difference
    // between no call at all and a call with 0 or 1.
    int raw_lines = -1;
    int pings = 0;
    // Returned by both hooks, which lets a test make the server side fail.
    int rc = AG_UTIL_RC_OK;
    // Not owned: a test that points this at its own string must keep that string alive until the
    // run has ended.
    const char* text = "server said ok";
};
// The hooks are plain function pointers without a context argument, so they reach the current
// test's recorder through this global. Runner sets it on construction and clears it on
// destruction.
Recorder* g_rec = nullptr;

// Plays the server side for ordinary commands. It keeps what it was handed, then writes the answer
// into the buffer the caller supplies at *out_text, cut to AG_UTIL_OUT_SIZE, and leaves the size
// argument untouched. input_path is copied into a std::string, so it must not be null; a run
// without a file is expected to pass an empty text.
int record_exec(const char* command, const char* input_path, int raw_lines, char** out_text, std::size_t*) {
    ++g_rec->calls;
    g_rec->command = command;
    g_rec->input_path = input_path;
    g_rec->raw_lines = raw_lines;
    std::snprintf(*out_text, AG_UTIL_OUT_SIZE, "%s", g_rec->text);
    return g_rec->rc;
}
// Answers with a text unlike the one the ping utility is expected to show, so a reply passed
// through unchanged would be noticed.
int record_ping(char** out_text, std::size_t*) {
    ++g_rec->pings;
    std::snprintf(*out_text, AG_UTIL_OUT_SIZE, "%s", "raw ping reply");
    return g_rec->rc;
}

class Runner : public testing::Test {
protected:
    // Declared before sec because sec is built from this object's directory; members are
    // constructed in this order and destroyed in reverse.
    testsupport::TraceTap tap;
    testsupport::SecurityModule sec{tap.dir()};
    Recorder rec;

    // The recorder is published before the hooks are installed, since both hooks use g_rec without
    // a null check. The token reset keeps a value read during an earlier test from carrying over
    // into this one.
    Runner() {
        g_rec = &rec;
        // Runs set the thread's level from CONFIG: keep every line visible to the tap.
        sec.config().set("CONFIG", "DBGLVL", "6");
        AgUtilHooks hooks{record_exec, record_ping, nullptr, nullptr};
        AG_UTIL_set_hooks(&hooks);
        ag_util_access_token_reset();
    }
    // Takes the hooks away before g_rec is cleared, for the same reason. This body runs before the
    // members are destroyed, so rec is still alive throughout.
    ~Runner() override {
        AG_UTIL_set_hooks(nullptr);
        ag_util_access_token_reset();
        g_rec = nullptr;
    }

    // Switches the SaaS rules through the CONFIG table, not through a parameter of the run: NEW
    // stands for SaaS and OLD for on premises.
    void saas(bool on) { sec.config().set("CONFIG", "INSTALL_CATEGORY", on ? "NEW" : "OLD"); }
    // GM_SCRTY_encrypt works in place, so the clear text goes into a buffer with room for
    // AG_UTIL_TOKEN_MAX characters and a terminator. Returning buf.c_str() builds a new string
    // that ends at the first zero byte and so leaves the unused padding behind.
    std::string encrypted(const std::string& clear) {
        std::string buf(AG_UTIL_TOKEN_MAX + 1, '\0');
        std::snprintf(buf.data(), buf.size(), "%s", clear.c_str());
        EXPECT_EQ(GM_SCRTY_encrypt(0, buf.data(), static_cast<int>(AG_UTIL_TOKEN_MAX)), 1);
        return buf.c_str();
    }
    // Two settings are needed together: the flag in CONFIG and the encrypted token in PASSWRDS.
    // With the flag but a token that does not match, utilities stay restricted, as
    // WrongStoredTokenLeavesUtilitiesRestricted shows.
    void enable_utilities(const std::string& token) {
        sec.config().set("CONFIG", "ENABLE_AGENT_UTIL", "Y");
        sec.config().set("PASSWRDS", "*UTIL_TOKEN", encrypted(token));
    }

    // Runs the vector; marked lists the indexes passed as values.
    int run(std::vector<std::string> args, std::string& out, std::vector<int> marked = {}) {
        // The pointers refer to this function's own copy of args, which is writable,
        // zero-terminated and not resized after this point.
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        std::vector<unsigned char> flags(args.size(), 0);
        for (int i : marked) flags[static_cast<std::size_t>(i)] = 1;
        char* text = nullptr;
        // With nothing marked, a null flag array is passed instead of one full of zeros, so the
        // plain runs also cover the null case.
        int rc = AG_UTIL_main_marked(static_cast<int>(argv.size()), argv.data(), marked.empty() ? nullptr : flags.data(),
                                     &text);
        // The text belongs to the caller and is released with free. A null text is read as empty,
        // so tests can compare out in either case.
        out = text ? text : "";
        std::free(text);
        return rc;
    }
};

// The utility name goes first without quotes, and each argument after it gets its own pair. A
// quote inside an argument gains a backslash, so a"b travels as "a\"b".
TEST_F(Runner, CommandTextQuotesEveryArgumentAndEscapesQuotes) {
    std::string out;
    ASSERT_EQ(run({"qrnorder", "-SCHEDTAB", "a\"b", "-DBGLVL", "4"}, out), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.command, "qrnorder \"-SCHEDTAB\" \"a\\\"b\" \"-DBGLVL\" \"4\"");
    EXPECT_EQ(rec.input_path, "");
    EXPECT_EQ(rec.raw_lines, 0);
    // The fixture put DBGLVL 6 into CONFIG, so a level of 4 can only come from the run's own
    // -DBGLVL entry, which is still sent to the server side as well.
    EXPECT_EQ(OS_DIAG_get_debug_level(), 4);
    EXPECT_EQ(out, "server said ok");
}

// The entry for callers running many utilities keeps its output buffer for the thread's next run:
// each text must end where it ends, and only a text of the runner's own may be kept.
TEST_F(Runner, TextEntryEndsEachTextAndKeepsOnlyItsOwnBuffer) {
    // Runs one utility with the given answer and hands back the text unreleased; the caller must
    // pass it to AG_UTIL_text_release. rec.text points into answer, which need only live through
    // the call because the next call sets it again.
    auto run_text = [&](const std::string& answer) {
        rec.text = answer.c_str();
        std::string name = "qrnorder";
        char* argv[] = {name.data()};
        char* text = nullptr;
        EXPECT_EQ(AG_UTIL_main_marked_text(1, argv, nullptr, &text), AG_UTIL_RC_OK);
        return text;
    };
    const std::string long_answer(5000, 'L');
    char* first = run_text(long_answer);
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(std::string(first), long_answer);
    AG_UTIL_text_release(::strdup("not the runner's"));   // freed, never kept
    AG_UTIL_text_release(first);
    char* second = run_text(long_answer);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(std::string(second), long_answer);
    AG_UTIL_text_release(second);
    // The short answer follows two of 5000 characters. If a kept buffer were reused without ending
    // the new text, this one would read as "short" followed by the remaining L's.
    char* third = run_text("short");
    ASSERT_NE(third, nullptr);
    EXPECT_STREQ(third, "short");
    AG_UTIL_text_release(third);
    // Releasing null must be accepted, so callers need no check of their own.
    AG_UTIL_text_release(nullptr);
}

// For a readable file the command holds just the utility name and the option in upper case with a
// line end, while the path travels as a separate argument of the hook. The option is recognised in
// lower case too.
TEST_F(Runner, InputFileSendsTheShortCommandWhenReadable) {
    tap.dir().write("in.txt", "line\n");
    std::string path = tap.dir().path() + "/in.txt";
    std::string out;
    ASSERT_EQ(run({"cmupdate", "-input_file", path}, out), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.command, "cmupdate \"-INPUT_FILE\"\n");
    EXPECT_EQ(rec.input_path, path);
    // The raw_lines flag is 1 for cmupdate, whereas the qrnorder run in
    // CommandTextQuotesEveryArgumentAndEscapesQuotes gets 0.
    EXPECT_EQ(rec.raw_lines, 1);

    // With a file that cannot be read the run still goes ahead: the option name is dropped, the
    // path stays as an ordinary quoted argument, and no input path is passed.
    ASSERT_EQ(run({"qrnorder", "-input_file", path + ".missing"}, out), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.command, "qrnorder \"" + path + ".missing\"");
    EXPECT_EQ(rec.input_path, "");
}

// Indexes 2 and 5 are the entries "-INPUT_FILE" and "-TOKEN". Marked as values, they lose their
// meaning as options: the file after the first is not sent although it exists and is readable, and
// the second is neither checked nor removed.
TEST_F(Runner, MarkedValuesTravelAsText) {
    tap.dir().write("in.txt", "secret\n");
    std::string path = tap.dir().path() + "/in.txt";
    std::string out;
    ASSERT_EQ(run({"qrnorder", "-JOBNAME", "-INPUT_FILE", path, "-PARAM", "-TOKEN", "x"}, out, {2, 5}),
              AG_UTIL_RC_OK);
    EXPECT_EQ(rec.command, "qrnorder \"-JOBNAME\" \"-INPUT_FILE\" \"" + path + "\" \"-PARAM\" \"-TOKEN\" \"x\"");
    EXPECT_EQ(rec.input_path, "");
}

struct RefusalCase {
    const char* label;
    std::vector<std::string> args;
    bool saas;
    // Matched against the start of the output only, so a row may leave out an ending it does not
    // want to fix.
    const char* text;
};

// Runner already derives from testing::Test, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class RunnerRefusal : public Runner, public testing::WithParamInterface<RefusalCase> {};

TEST_P(RunnerRefusal, AnswersTwoWithTheTextAndSendsNothing) {
    const auto& c = GetParam();
    saas(c.saas);
    std::string out;
    EXPECT_EQ(run(c.args, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out.substr(0, std::string(c.text).size()), c.text);
    // A refusal has to come before the server side is asked, not merely replace its answer.
    EXPECT_EQ(rec.calls, 0);
}

// Appends n copies of arg to v, which is taken by value so the caller's list stays as it was.
std::vector<std::string> with_args(std::vector<std::string> v, std::size_t n, const std::string& arg) {
    v.insert(v.end(), n, arg);
    return v;
}

// The size rows each cross one limit and stay under the others. Forty arguments of 3300 characters
// make 132000, over 131072, though each is below 4000. The 3000 quotes double to 6000 when
// escaped, so the work area limit applies to the escaped length. The name plus 400 arguments makes
// 401 entries. The two internal-use texts differ by the word "limited": it appears when a token is
// missing or wrong, and not when the utility is blocked outright.
const RefusalCase kRefusals[] = {
    {"TokenOnPremises", {"qrnorder", "-TOKEN", "abc"}, false, "Incorrect token usage in non SaaS mode or missing token value.\n"},
    {"TokenWithoutValue", {"qrnorder", "-TOKEN"}, true, "Incorrect token usage in non SaaS mode or missing token value.\n"},
    {"TokenGroupWithoutToken", {"qrnorder", "-X", "1"}, true, "This Agent utility is limited for internal use only...\n"},
    {"UndecryptableToken", {"qrnorder", "-TOKEN", "not-encrypted"}, true,
     "This Agent utility is limited for internal use only...\n"},
    {"BlockedInSaas", {"qrnkilljob", "-TOKEN", "x"}, true, "This Agent utility is for internal use only...\n"},
    {"LdnrsOnPremises", {"qrnldnrs"}, false, "This Agent utility is for internal use only...\n"},
    {"Unknown", {"qrnfoo", "a"}, false, "Unsupported utility: 'qrnfoo'."},
    {"CommandTextTooLong", with_args({"qrnorder"}, 40, std::string(3300, 'x')), false,
     "The length of arguments exceeds 131072 bytes\n"},
    {"ArgumentOverWorkArea", {"qrnorder", std::string(3000, '"')}, false, "Argument 1 is longer than 4000"},
    {"TooManyEntries", with_args({"qrnorder"}, 400, "a"), false, "More than 400 arguments are not supported\n"},
};
INSTANTIATE_TEST_SUITE_P(Refusals, RunnerRefusal, testing::ValuesIn(kRefusals),
                         [](const auto& info) { return std::string(info.param.label); });

// In SaaS mode this utility runs without a token and goes through the ping hook. The hook's own
// reply is replaced by a fixed text.
TEST_F(Runner, PingNeedsNoTokenInSaasAndAnswersAlive) {
    saas(true);
    std::string out;
    ASSERT_EQ(run({"ag_ping"}, out), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.pings, 1);
    EXPECT_EQ(out, "Server is alive.");
}

TEST_F(Runner, RightTokenLetsATokenUtilityRunAndStaysOutOfTextAndTraces) {
    namespace fs = std::filesystem;
    // Without overwrite_existing, copy_file would throw if a file of that name were already in
    // place.
    fs::copy_file(GLOBAL_MODULE_PATH, tap.dir().path() + "/EXE/GLOBAL.so", fs::copy_options::overwrite_existing);
    saas(true);
    // ag_util_access_token returns the clear value, while the command line carries it encrypted,
    // so it has to be encrypted here first.
    std::string token = encrypted(ag_util_access_token());
    std::string out;
    ASSERT_EQ(run({"qrnorder", "-TOKEN", token, "-JOB", "j1"}, out), AG_UTIL_RC_OK) << out;
    // Both the option and its value are gone from the command, and the arguments after them close
    // up.
    EXPECT_EQ(rec.command, "qrnorder \"-JOB\" \"j1\"");
    // Two checks are needed because the encrypted form on the command line and the clear form it
    // decrypts to are different texts, and neither may show.
    EXPECT_FALSE(tap.contains(token));
    EXPECT_FALSE(tap.contains(ag_util_access_token()));

    // This token is properly encrypted but has the wrong content. The answer is the same as for
    // one that cannot be decrypted, so the caller does not learn which check failed.
    std::string wrong = encrypted("NotTheRightOne!!");
    EXPECT_EQ(run({"qrnorder", "-TOKEN", wrong}, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out, "This Agent utility is limited for internal use only...\n");
}

// SECRETVALUE was not encrypted, so the run could not succeed if the value were checked. Once the
// stored token matches, even qrnkilljob from the blocked group runs, and the token entries are
// still removed from the command.
TEST_F(Runner, EnabledUtilitiesDropTheTokenUncheckedAndKeepItOutOfTraces) {
    saas(true);
    enable_utilities(ag_util_access_token());
    std::string out;
    ASSERT_EQ(run({"qrnkilljob", "-TOKEN", "SECRETVALUE", "-JOB", "j1"}, out), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.command, "qrnkilljob \"-JOB\" \"j1\"");
    EXPECT_FALSE(tap.contains("SECRETVALUE"));
    EXPECT_FALSE(tap.contains(ag_util_access_token()));
}

// Index 2 is private because of the option before it. Index 5 is private because of the variable
// name %%PASSWORD at index 4, so the tracing has to look at an -AUTOEDIT entry's name and value
// together.
TEST_F(Runner, PrivateValuesAreTracedAsPrivateData) {
    std::string out;
    ASSERT_EQ(run({"qrnorder", "-PASSWORD", "pw-one", "-AUTOEDIT", "%%PASSWORD", "pw-two"}, out), AG_UTIL_RC_OK);
    EXPECT_FALSE(tap.contains("pw-one"));
    EXPECT_FALSE(tap.contains("pw-two"));
    EXPECT_TRUE(tap.contains("Parm 2:'Private Data'"));
    EXPECT_TRUE(tap.contains("Parm 5:'Private Data'"));
}

// A caller that has decided how its entries show gives the texts, with or without their lengths;
// the runner writes them as given, still leaves the token and its value out, and sends the entries
// themselves (those shown as they stand taken at the lengths given).
TEST_F(Runner, GivenTraceTextsAreWrittenAsGiven) {
    for (const bool with_lengths : {false, true}) {
        std::vector<std::string> args = {"qrnorder", "-JOBNAME", "shown-other", "-TOKEN", "TOKENVALUE", "-ODATE",
                                         "ODAT \"x\""};
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        // Entries that may be shown as they stand repeat the pointer from argv, and the others
        // point to a replacement text. Positions must match argv one for one, with a closing null
        // after the seven entries.
        const char* shown[] = {argv[0], argv[1], "as given", "-TOKEN", "*****", argv[5], argv[6], nullptr};
        std::vector<std::size_t> lengths;
        // Measured on the shown texts and not on the arguments: entry 2 counts the 8 characters of
        // "as given", not the 11 of "shown-other".
        for (int i = 0; i < 7; ++i) lengths.push_back(std::strlen(shown[i]));
        char* text = nullptr;
        // On premises a -TOKEN entry is refused, and in SaaS without enabled utilities TOKENVALUE
        // would be checked and fail, so both settings are needed for this run to get through.
        saas(true);
        enable_utilities(ag_util_access_token());
        // Removes the lines of the first pass, which would otherwise satisfy the positive checks
        // of the second.
        tap.clear();
        ASSERT_EQ(AG_UTIL_main_shown_text(static_cast<int>(argv.size()), argv.data(), nullptr, shown,
                                          with_lengths ? lengths.data() : nullptr, &text),
                  AG_UTIL_RC_OK);
        AG_UTIL_text_release(text);
        EXPECT_EQ(rec.command, "qrnorder \"-JOBNAME\" \"shown-other\" \"-ODATE\" \"ODAT \\\"x\\\"\"") << with_lengths;
        EXPECT_TRUE(tap.contains("Parm 2:'as given'"));
        EXPECT_FALSE(tap.contains("shown-other"));
        EXPECT_FALSE(tap.contains("TOKENVALUE"));
        EXPECT_FALSE(tap.contains("Parm 3:"));
        EXPECT_FALSE(tap.contains("Parm 4:"));
        // The entry keeps its index in argv: with 3 and 4 left out, the lines go from 2 to 5 and 6
        // without being renumbered.
        EXPECT_TRUE(tap.contains("Parm 6:'ODAT \"x\"'"));
    }
}

// The 1500-character value must appear in one piece, closing quote included, so a cut or split
// line would not match.
TEST_F(Runner, EveryEntryIsTracedWholeWithItsIndex) {
    const std::string long_value(1500, 'j');
    std::string out;
    ASSERT_EQ(run({"qrnorder", "-JOBNAME", long_value, "-ODATE", "ODAT"}, out), AG_UTIL_RC_OK) << out;
    for (const std::string& expected : {std::string("Parm 0:'qrnorder'"), std::string("Parm 1:'-JOBNAME'"),
                                        "Parm 2:'" + long_value + "'", std::string("Parm 4:'ODAT'")}) {
        EXPECT_TRUE(tap.contains(expected)) << expected.substr(0, 40);
    }
}

// Kept only in memory, a run's Parm lines are written straight into the trace buffer together,
// or one by one when their texts are long: either way they read as the lines written to a file,
// private values hidden, every entry whole, and the lines after them follow on.
TEST_F(Runner, ParmLinesKeptInMemoryReadAsThoseOfTheFile) {
    // The three sizes move the run between the ways of writing the lines: with six values each,
    // the values alone add up to 24, 9000 or 18000 characters.
    for (const std::size_t size : {std::size_t{4}, std::size_t{1500}, std::size_t{3000}}) {
        // The fixture's level 6 has to be lowered in CONFIG as well as on the thread, because a
        // run takes its level from CONFIG and would raise it again.
        sec.config().set("CONFIG", "DBGLVL", "0");
        OS_DIAG_set_debug_level(0);
        tap.clear();
        const std::string value(size, 'v');
        // %%X is not a private name, so its value x is expected in clear, unlike the entry after
        // -PASSWORD.
        std::vector<std::string> args = {"qrnorder", "-PASSWORD", "pw", "-AUTOEDIT", "%%X", "x"};
        std::vector<std::string> expected = {"Parm 0:'qrnorder'", "Parm 1:'-PASSWORD'", "Parm 2:'Private Data'",
                                             "Parm 3:'-AUTOEDIT'", "Parm 4:'%%X'", "Parm 5:'x'"};
        for (const char* option : {"-A", "-B", "-C", "-D", "-E", "-F"}) {
            args.push_back(option);
            args.push_back(value);
            // Both entries have already been added, so they sit at size - 2 and size - 1: in the
            // first round the size is 8 and the indexes are 6 and 7.
            expected.push_back("Parm " + std::to_string(args.size() - 2) + ":'" + option + "'");
            expected.push_back("Parm " + std::to_string(args.size() - 1) + ":'" + value + "'");
        }
        std::string out;
        ASSERT_EQ(run(args, out), AG_UTIL_RC_OK) << out;
        OS_DIAG_trace("end");   // the kept lines reach the file with it
        const std::vector<std::string> lines = tap.all();
        const auto first = std::find(lines.begin(), lines.end(), expected[0]);
        ASSERT_NE(first, lines.end()) << size;
        // Strictly greater, because the check on the line after the block needs at least one more
        // line to read.
        ASSERT_GT(lines.end() - first, static_cast<long>(expected.size())) << size;
        // Comparing the whole stretch at once also catches lines that are out of order, doubled or
        // mixed with others.
        EXPECT_EQ(std::vector<std::string>(first, first + static_cast<long>(expected.size())), expected) << size;
        EXPECT_EQ(first[static_cast<long>(expected.size())].rfind("Parm", 0), std::string::npos) << size;
        EXPECT_FALSE(tap.contains("'pw'"));
    }
}

// The stored token is properly encrypted but has the wrong content, so the flag in CONFIG has no
// effect and qrnkilljob is answered as if utilities were not enabled.
TEST_F(Runner, WrongStoredTokenLeavesUtilitiesRestricted) {
    saas(true);
    enable_utilities("WrongTokenValue!");
    std::string out;
    EXPECT_EQ(run({"qrnkilljob"}, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out, "This Agent utility is for internal use only...\n");
}

TEST_F(Runner, TokenFileOpenToOthersMatchesNoToken) {
    std::string file = plat::state_root() + "/agent_util_token";
    tap.dir().write("tok", "ABCDEFGHIJKLMNOP");
    // The token file lives under the state root, so it is written in the test directory first and
    // then moved there.
    std::rename((tap.dir().path() + "/tok").c_str(), file.c_str());
    ::chmod(file.c_str(), 0644);
    // The token is held between calls, so each change of the file's mode needs a reset before the
    // next read can show its effect.
    ag_util_access_token_reset();
    EXPECT_STREQ(ag_util_access_token(), "");
    ::chmod(file.c_str(), 0600);
    ag_util_access_token_reset();
    EXPECT_STREQ(ag_util_access_token(), "ABCDEFGHIJKLMNOP");
    // Removes the file so that later tests do not pick up this token.
    std::remove(file.c_str());
}

// ---- Attribute lists ------------------------------------------------------------------------------

class AttributeRunner : public Runner {
protected:
    // Owned by the fixture: add replaces its storage and the destructor releases the last one.
    AttrList attrs{};
    char msg[2048] = {};
    ULVError err{};
    ~AttributeRunner() override { ULVAPI_utils_release_attr(&attrs); }
    // An append copies every attribute into new storage; the old copies are the caller's.
    void add(const char* name, const char* value) {
        // A shallow copy that still names the storage from before the append. It is released only
        // when the append reports success, because otherwise attrs may still refer to the same
        // storage.
        AttrList old = attrs;
        if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&attrs, name, value) == 0) ULVAPI_utils_release_attr(&old);
    }
    // Gives the path without creating the file, so a test that wants it missing simply does not
    // write it.
    std::string params() const { return tap.dir().path() + "/order.par"; }
};

TEST_F(AttributeRunner, CallersAttributesThenTheSectionsWithValuesKeptAsValues) {
    add("%%X", "1");
    add("JOBNAME", "-INPUT_FILE");
    tap.dir().write("order.par", "[ORD]\nSCHEDTAB T1\n");
    ASSERT_EQ(AG_UTIL_main_2(params().c_str(), "ord", "qrnorder", &attrs, msg, &err), AG_UTIL_RC_OK);
    // An attribute named with %% turns into -AUTOEDIT followed by name and value, and other names
    // get a leading dash. The value "-INPUT_FILE" is sent as text and not taken as an option. The
    // section [ORD] is found by the name "ord", and its entries follow the caller's.
    EXPECT_EQ(rec.command, "qrnorder \"-AUTOEDIT\" \"%%X\" \"1\" \"-JOBNAME\" \"-INPUT_FILE\" \"-SCHEDTAB\" \"T1\"");
    EXPECT_STREQ(msg, "server said ok");

    // An empty path means no file is read, even though a section name is given, so the caller's
    // attributes go alone.
    ASSERT_EQ(AG_UTIL_main_2("", "ord", "qrnorder", &attrs, msg, &err), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.command, "qrnorder \"-AUTOEDIT\" \"%%X\" \"1\" \"-JOBNAME\" \"-INPUT_FILE\"");
}

// The first call finds no file; the second finds the file but not the section. Each case has its
// own warning, and the section is named as the caller wrote it.
TEST_F(AttributeRunner, MissingFileOrSectionIsAWarningAndNothingRuns) {
    EXPECT_NE(AG_UTIL_main_2(params().c_str(), "ORD", "qrnorder", &attrs, msg, &err), AG_UTIL_RC_OK);
    EXPECT_EQ(std::string(err.text), "WARNING : Failed to load table from file '" + params() + "'.");
    tap.dir().write("order.par", "[OTHER]\nA 1\n");
    EXPECT_NE(AG_UTIL_main_2(params().c_str(), "ord", "qrnorder", &attrs, msg, &err), AG_UTIL_RC_OK);
    EXPECT_STREQ(err.text, "WARNING : Failed to read subsection 'ord'.");
    EXPECT_EQ(rec.calls, 0);
}

// The text holds %s and %d on purpose: used as a format string, it would come out changed or read
// arguments that do not exist. Null for file and section is accepted and means attributes only.
TEST_F(AttributeRunner, FailingOutputGoesIntoTheErrorRecordAsData) {
    rec.rc = AG_UTIL_RC_USAGE;
    rec.text = "usage: 100%s %d broken";
    add("JOB", "j");
    EXPECT_EQ(AG_UTIL_main_2(nullptr, nullptr, "qrnorder", &attrs, msg, &err), AG_UTIL_RC_USAGE);
    EXPECT_EQ(err.code, AG_UTIL_RC_USAGE);
    EXPECT_STREQ(err.text, "usage: 100%s %d broken");
    EXPECT_STREQ(msg, "usage: 100%s %d broken");
}

// ---- X-alert options ----------------------------------------------------------------------------

struct XalertCase {
    const char* label;
    std::vector<std::string> args;
    int rc;
    // Compared only when parsing succeeds, so the 0 in refused rows is a filler.
    int id;
    const char* text;
};

class XalertOptions : public testing::TestWithParam<XalertCase> {};

TEST_P(XalertOptions, ParseWithDefaultsAndLimits) {
    const auto& c = GetParam();
    std::vector<std::string> args = c.args;
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // The parser writes through a pointer to a buffer of AG_UTIL_OUT_SIZE bytes. It starts zeroed,
    // so a case that writes nothing reads as an empty text.
    std::string buf(AG_UTIL_OUT_SIZE, '\0');
    char* out = buf.data();
    AgUtilXalertRequest alert{};
    EXPECT_EQ(ag_util_parse_xalert_args(static_cast<int>(argv.size()), argv.data(), &alert, &out), c.rc);
    EXPECT_STREQ(out, c.text);
    if (c.rc == AG_UTIL_RC_OK) {
        EXPECT_EQ(alert.message_id, c.id);
    }
}

// An identifier outside 1 to 9999 is replaced by 9999 and not refused, as the rows with 0 and
// 10000 show. The message limit is 254 here, one less than AG_ALERT_send_xalert_to_server accepts,
// and a message over it is refused without a text.
const XalertCase kXalertCases[] = {
    {"NoArguments", {"qrnagxalert"}, 2, 0,
     "Usage: qrnagxalert -CATEGORY <Category> -ID <MessageID> -SEVERITY <Severity> -MSG <Message>\n -MSG <Message> is mandatory"},
    {"IdZeroDefaults", {"qrnagxalert", "-ID", "0", "-MSG", "m"}, 1, 9999, ""},
    {"IdInRange", {"qrnagxalert", "-id", "17", "-msg", "m"}, 1, 17, ""},
    {"IdOverRange", {"qrnagxalert", "-ID", "10000", "-MSG", "m"}, 1, 9999, ""},
    {"NoMsg", {"qrnagxalert", "-ID", "5"}, 2, 0, "-MSG <Message> is mandatory"},
    {"Msg254", {"qrnagxalert", "-MSG", std::string(254, 'm')}, 1, 9999, ""},
    {"Msg255", {"qrnagxalert", "-MSG", std::string(255, 'm')}, 2, 0, ""},
};
INSTANTIATE_TEST_SUITE_P(Options, XalertOptions, testing::ValuesIn(kXalertCases),
                         [](const auto& info) { return std::string(info.param.label); });

// The marker is an empty file, so its presence alone holds the command back. Once it is removed
// the next run goes through, which shows that the marker is looked for on every run and not
// remembered.
TEST_F(Runner, CmupdateWaitsInSaasWhileTheOverloadMarkerExists) {
    saas(true);
    tap.dir().write("TEMP/OVERLOAD_INDICATOR", "");
    std::string out;
    EXPECT_EQ(run({"cmupdate", "-X"}, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out, "Due to overload do not send cmupdate.\n");
    EXPECT_EQ(rec.calls, 0);
    std::remove((tap.dir().path() + "/TEMP/OVERLOAD_INDICATOR").c_str());
    EXPECT_EQ(run({"cmupdate", "-X"}, out), AG_UTIL_RC_OK);
    EXPECT_EQ(rec.raw_lines, 1);
}

TEST_F(Runner, CommOptAddIsSavedInConfig) {
    sec.config().set("CONFIG", "COMMOPT", "SSL=N");
    std::string out;
    ASSERT_EQ(run({"ag_chg_comm_opt", "-add", "https"}, out), AG_UTIL_RC_OK) << out;
    // The answer repeats the option as typed, while the table stores it in upper case.
    EXPECT_EQ(out, "Action -ADD for commopt 'https' completed successfully");
    // Reads the file itself, so a change made just to the table in memory would not pass.
    EXPECT_NE(tap.dir().read("DATA/CONFIG.dat").find("HTTPS"), std::string::npos) << tap.dir().read("DATA/CONFIG.dat");
}

int free_port() { return testsupport::free_loopback_port(); }

// The utility's event reaches the listener, which takes it while the utility waits for that (the
// tracker tells a sender's account only while the sender holds its connection); a listener that
// takes nothing fails the utility, saying so.
TEST_F(Runner, InternalEventReachesTheEventChannelListener) {
    os_event_reset_for_tests();
    // The port has to be in CONFIG before OS_EVENT_init_srv opens the listener.
    sec.config().set("CONFIG", "TRACKER_EVENT_PORT", std::to_string(free_port()));
    // The listener is opened before the thread starts, so the utility can connect even if it runs
    // before the thread has reached OS_EVENT_receive.
    ASSERT_EQ(OS_EVENT_init_srv(), 1);
    std::string out;
    char appltype[OS_EVENT_APPLTYPE_SIZE] = {};
    char text[256] = {};
    int received = 0;
    std::thread tracker([&] { received = OS_EVENT_receive(appltype, text, sizeof text, nullptr, 30); });
    EXPECT_EQ(run({"ag_internal", "a", "b"}, out), AG_UTIL_RC_OK);
    // The thread writes received, appltype and text without a lock, so they may be read only after
    // this join.
    tracker.join();
    EXPECT_EQ(received, 1);
    EXPECT_STREQ(appltype, "*INT");
    // The utility's arguments are joined with a bar into one event text.
    EXPECT_STREQ(text, "a|b");
    {
        testsupport::ScopedFakeClock clock;   // the utility's wait passes at once
        plat::set_poll_for_tests(true);
        // The listener is still open but no thread is receiving, so the event is left untaken
        // until the wait runs out on the fake clock.
        EXPECT_EQ(run({"ag_internal", "a", "b"}, out), AG_UTIL_RC_FAIL);
        plat::set_poll_for_tests(false);
        EXPECT_TRUE(tap.contains("ag_util_iternal: the tracker did not take the event within 30 seconds (is it "
                                 "running?)"));
    }
    // One entry is too few; a text over 255 characters is refused before anything is sent.
    EXPECT_EQ(run({"ag_internal", "a"}, out), AG_UTIL_RC_FAIL);
    // With the first entry and the bar, the joined text is 1 + 1 + 255 = 257 characters.
    EXPECT_EQ(run({"ag_internal", "a", std::string(255, 'x')}, out), AG_UTIL_RC_FAIL);
    EXPECT_TRUE(tap.contains("is over 255"));
    OS_EVENT_shut_srv();
}

// A missing value and an unlisted action both get the usage text. A listed action in lower case
// passes that check, so "garbage" is refused for its value instead.
TEST_F(Runner, CommOptUsageAndInvalidValue) {
    std::string out;
    EXPECT_EQ(run({"ag_chg_comm_opt", "-ADD"}, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out, "Usage: ag_chg_comm_opt -PRIMARY|-ADD|-REMOVE <commopt>");
    EXPECT_EQ(run({"ag_chg_comm_opt", "-MOVE", "SSL=Y"}, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out, "Usage: ag_chg_comm_opt -PRIMARY|-ADD|-REMOVE <commopt>");
    EXPECT_EQ(run({"ag_chg_comm_opt", "-add", "garbage"}, out), AG_UTIL_RC_FAIL);
    EXPECT_EQ(out, "commopt 'garbage' is not valid");
}

}  // namespace
