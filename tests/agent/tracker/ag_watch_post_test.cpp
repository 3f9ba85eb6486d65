// Job-end post-processing: the statistics of an ended job, its ON statements matched on the
// output pair by pair, its capture definitions applied to the output text, and the clean-up of
// its temporary files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/agent/cm/ag_attach.h"
#include "runtime/agent/tracker/ag_watch_post.h"
#include "runtime/core/os_diag.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/dsect/dsect_fld.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/agent/watch_fixture.h"
#include "tests/doubles/post_output_double.h"

namespace {

using testsupport::Keys;
using testsupport::PostOutputModule;
using testsupport::PostOutputPair;

// One ON statement definition as a test states it: a running number that starts at 1 and picks the
// position in the match string, a pattern for the statement and a pattern for its code. The cases
// use "*" as a wildcard in both patterns, so {1, "STEP*", "RC=*"} matches the pair STEP1 and RC=1.
struct OnStmt {
    int number;
    std::string stmt;
    std::string code;
};

// One capture definition. The lines after the search string's line are counted by lines, empty
// ones included; skip and count then work on characters when by is "C" and on words when it is
// "W". A count of 0 takes the rest of the line. The delimiters matter for words and are left empty
// in the character cases.
struct CapDef {
    std::string search;
    int lines;
    int skip;
    const char* by;
    std::string delimiters;
    int count;
    std::string name;
};

using agreq::packed;

// Builds one ON statement record; the caller must free it with DSECT_ONE_delete. The number goes
// in as two digits, so 7 becomes "07".
DSECT onstmt_record(const OnStmt& o) {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = DSECT_TYPE_ONSTMT;
    char number[8];
    std::snprintf(number, sizeof number, "%02d", o.number);
    DSECT_ONE_append_dsect_var(&d, "DSECT_ON_NUMBER", number, DF_I2);
    DSECT_ONE_append_dsect_var(&d, "ONSTMT", o.stmt.c_str(), DF_VAR3);
    DSECT_ONE_append_dsect_var(&d, "ONCODE", o.code.c_str(), DF_VAR3);
    return d;
}

// A capture-definition record; the field named skip_field is left out.
DSECT capdef_record(const CapDef& c, const std::string& skip_field = "") {
    DSECT d;
    DSECT_ONE_init(&d);
    d.type = DSECT_TYPE_CAPTURE_DATA;
    const std::string fields[][2] = {
        {"SEARCH_STRING", c.search},        {"FUTURE_USE", ""},
        {"LINES_TO_SKIP", std::to_string(c.lines)}, {"CHARS_WORDS_TO_SKIP", std::to_string(c.skip)},
        {"CAPTURE_BY_WORDS_CHARACTERS", c.by}, {"DELIMITERS", c.delimiters},
        {"COUNT_TO_TAKE", std::to_string(c.count)}, {"VARIABLE_NAME", c.name},
    };
    // Parallel to fields: entry i is the type of field i. Leaving a field out in the loop below
    // therefore does not shift the types of the others, but a new field needs an entry in both
    // arrays and a higher loop bound.
    const int types[] = {DF_VAR4, DF_VAR4, DF_VAR1, DF_VAR1, DF_C1, DF_VAR4, DF_VAR1, DF_VAR4};
    for (int i = 0; i < 8; ++i) {
        if (fields[i][0] != skip_field) DSECT_ONE_append_dsect_var(&d, fields[i][0].c_str(), fields[i][1].c_str(), types[i]);
    }
    return d;
}

// Shared set-up for the post-processing tests. A test scripts the module double, writes definition
// files for order 00001 run 1, fills params_ or attrs_, runs the code and then reads the
// parameters and files back.
class WatchPost : public testsupport::WatchTest {
protected:
    // The reference is bound to the double that reset() returns. Tests call reset() again later
    // and go on using module, so both have to name the same object; job_ and sysout_ are taken
    // once here and stay in use across those resets.
    WatchPost() : module(PostOutputModule::reset()) {
        std::filesystem::create_directories(tap_.dir().path() + "/ONSTMT");
        std::filesystem::create_directories(tap_.dir().path() + "/CAPDEF");
        // The daily log line for the match string is built from this message text. The tests
        // search the log for "ONSTMT JOB1 00001 1 match=", so a change here must be made there
        // too.
        tables_.set("MSGTBL", "0026", "ONSTMT %s %s %s match=%s");
        job_ = module.job();
        sysout_ = module.sysout();
        // The job's connection; its module reads output in pieces of 2 KB.
        std::snprintf(conn_.BackEndName, sizeof conn_.BackEndName, "%s", "FAKETRK");
        // A size of 2 makes the text area 2048 bytes, which the capture tests check. The case with
        // a line end at the chunk border is also sized for this value.
        tables_.set("FAKETRK", "CM_OUTPUT_CHUNK_SIZE", "2");
    }
    // Frees what the last attrs() and params() calls built; earlier contents were already freed
    // when those helpers ran again.
    ~WatchPost() override {
        AG_DSECT_release_attr(&attrs_);
        GM_PARAM_list_clear(&params_);
    }

    // Writes a definition file in its frame, which the readers insist on. The text is copied first
    // because DSECT_MSG takes a writable pointer. A failing ASSERT here leaves just this helper,
    // so the calling test would still run on.
    void framed(const std::string& rel, const std::string& text) {
        std::string copy = text;
        DSECT_MSG msg{copy.data(), static_cast<int>(copy.size())};
        ASSERT_EQ(AG_DSECT_file_write(rel.c_str(), &msg), 1);
    }
    // Packs the records one after another into a single framed file. Its name must fit the
    // defaults in attrs() and params(): order 00001 and run 1, with the run number padded to four
    // digits.
    void onstmt_file(const std::vector<OnStmt>& records) {
        std::string text;
        for (const OnStmt& o : records) {
            DSECT d = onstmt_record(o);
            text += packed(d);
            DSECT_ONE_delete(&d);
        }
        framed("ONSTMT\\00001_0001.dsect", text);
    }
    void capdef_file(const std::vector<CapDef>& defs) {
        std::string text;
        for (const CapDef& c : defs) {
            DSECT d = capdef_record(c);
            // The packed text is a string of its own, so the record can be deleted right after it
            // is appended.
            text += packed(d);
            DSECT_ONE_delete(&d);
        }
        framed("CAPDEF\\00001_0001.dsect", text);
    }
    // The job's attributes as the post-processing hands them on.
    AttrList* attrs(const Keys& more = {}) {
        // Defaults first, then the entries of more, so a test can override a key or add one. The
        // value "-" drops the key altogether, which is how a missing ORDERNO is produced.
        Keys all = {{"ORDERNO", "00001"}, {"RUNNO", "1"}, {"JOBNAME", "JOB1"}};
        for (const auto& [k, v] : more) all[k] = v;
        // The same member is rebuilt on each call, so a pointer from an earlier call shows the new
        // contents and no longer the old ones.
        AG_DSECT_release_attr(&attrs_);
        ULVLIST_handle_typ list{};
        ULVLIST_init(&list);
        for (const auto& [k, v] : all) {
            if (v != "-") GM_PARAM_list_append(&list, k.c_str(), v.c_str());
        }
        ULVAPI_UTILS_list2attr(&list, &attrs_);
        GM_PARAM_list_clear(&list);
        return &attrs_;
    }
    // The job's parameter list.
    ULVLIST_handle_typ* params(const Keys& more = {}) {
        // PROCID is a key that the scripted statistics do not mention; one test uses it to show
        // that the merge leaves other keys alone. Unlike in attrs(), "-" has no special meaning
        // here.
        Keys all = {{"ORDERNO", "00001"}, {"RUNNO", "1"}, {"JOBNAME", "JOB1"}, {"PROCID", "77"}};
        for (const auto& [k, v] : more) all[k] = v;
        // Clearing before the first init relies on params_ being zeroed by its initializer. On
        // later calls it frees the list of the previous case.
        GM_PARAM_list_clear(&params_);
        ULVLIST_init(&params_);
        for (const auto& [k, v] : all) GM_PARAM_list_append(&params_, k.c_str(), v.c_str());
        return &params_;
    }
    std::string param(const char* key) {
        char* v = nullptr;
        return GM_PARAM_list_get_ptr(&params_, key, &v) == 1 && v != nullptr ? std::string(v) : std::string("<none>");
    }
    // Runs the whole post-processing on params_, so params() has to be called first. The outcome
    // is read back through param(); many tests look there and not at the return code.
    int post(AttrList* track_out = nullptr) {
        return AG_watch_post_process(&conn_, &job_, &sysout_, &params_, "00001_0001.dsect", track_out);
    }
    std::string result_file() const { return tap_.dir().read("CAPDEF/00001_0001.result"); }
    bool has_result_file() const { return tap_.dir().exists("CAPDEF/00001_0001.result"); }
    std::string locator_file() const { return tap_.dir().read("ONSTMT/00001_0001_onstmt_locator.txt"); }

    PostOutputModule& module;
    BeConnection conn_{};
    ObjectMethods job_{};
    ObjectMethods sysout_{};
    AttrList attrs_{};
    ULVLIST_handle_typ params_{};
};

// The locator keys of a locator file.
Keys locators_of(const std::string& text) {
    // Splits each line at its first blank and passes over further blanks before the value, so
    // "ONSTMT_LOCATOR_1 1|1" gives the key ONSTMT_LOCATOR_1 with "1|1". A line without a blank is
    // passed over, and a repeated key keeps its last value.
    Keys out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        const std::size_t blank = line.find(' ');
        if (blank == std::string::npos) continue;
        const std::size_t value = line.find_first_not_of(' ', blank);
        out[line.substr(0, blank)] = value == std::string::npos ? "" : line.substr(value);
    }
    return out;
}

// ---- ON statements ---------------------------------------------------------------------------

struct OnCase {
    const char* name;
    std::vector<OnStmt> records;
    // The statement and code pairs that the module double hands out, in this order. Further
    // members, where given, carry line numbers, parse information and a line width.
    std::vector<PostOutputPair> pairs;
    Keys config;
    // One character for each record, Y for matched and N for not: three records of which the
    // second matches give "NYN".
    const char* match;
    Keys locators;   // the locator file's keys; empty: no file
};

class WatchOnStmt : public WatchPost, public ::testing::WithParamInterface<OnCase> {};

// Runs one scan per case and checks the match string, the locator file and the daily log. The
// single open and close show that the output is gone through once, however many statements there
// are.
TEST_P(WatchOnStmt, MatchesThePairsOfTheOutput) {
    const OnCase& c = GetParam();
    // The matching options are read from CONFIG, so they must be set before the scan. Cases
    // without options run with the defaults: case-sensitive and anchored.
    for (const auto& [k, v] : c.config) tables_.set("CONFIG", k, v);
    onstmt_file(c.records);
    module.script.pairs = c.pairs;
    char match[AG_ONSTMT_MATCH_SIZE] = "";
    EXPECT_EQ(AG_WATCH_onstmt(nullptr, &sysout_, attrs(), match), 1);
    EXPECT_STREQ(match, c.match);
    EXPECT_EQ(module.opens, 1);
    EXPECT_EQ(module.closes, 1);
    // When nothing matched, the locator file must be absent and not merely empty.
    if (c.locators.empty()) {
        EXPECT_FALSE(tap_.dir().exists("ONSTMT/00001_0001_onstmt_locator.txt"));
    } else {
        EXPECT_EQ(locators_of(locator_file()), c.locators);
    }
    EXPECT_NE(daily().find(std::string("ONSTMT JOB1 00001 1 match=") + c.match), std::string::npos) << daily();
}

// Used both as the code pattern and as the code in the output, so a pattern cut short anywhere
// would show. The expected locator ends at column 999.
const std::string kLong999(999, 'C');

INSTANTIATE_TEST_SUITE_P(
    OnStmt, WatchOnStmt,
    ::testing::Values(
        OnCase{"SecondOfThreeMatches",
               {{1, "STEPX", "*"}, {2, "STEP2", "RC=08"}, {3, "NOPE", "*"}},
               {{"STEP1", "RC=00"}, {"STEP2", "RC=08"}},
               {},
               "NYN",
               {{"ONSTMT_LOCATOR_2", "2|2|2|2|1|5|3|3|3|3|1|5"}}},
        OnCase{"OnlyTheFirstMatchingPairCounts",
               {{1, "STEP*", "RC=*"}},
               {{"STEP1", "RC=1"}, {"STEP2", "RC=2"}},
               {},
               "Y",
               {{"ONSTMT_LOCATOR_1", "1|1|1|1|1|4|2|2|2|2|1|3"}}},
        OnCase{"TheSameStatementAgainMovesOnlyTheCode",
               {{1, "STEP1", "RC=2"}},
               {{"STEP1", "RC=1"}, {"STEP1", "RC=2"}},
               {},
               "Y",
               {{"ONSTMT_LOCATOR_1", "1|1|1|1|1|5|2|2|2|2|1|4"}}},
        OnCase{"CaseInsensitiveWithTrailingStar",
               {{1, "step*", "rc=0"}},
               {{"STEP10", "RC=0"}},
               {{"ONSTMT_CASE_SENSITIVE", "n"}},
               "Y",
               {{"ONSTMT_LOCATOR_1", "1|1|1|1|1|4|2|2|2|2|1|4"}}},
        OnCase{"CaseSensitiveByDefault", {{1, "step*", "*"}}, {{"STEP10", "RC=0"}}, {}, "N", {}},
        OnCase{"AddWildMatchesAnywhere",
               {{1, "RUN", "8"}},
               {{"STEP RUN X", "RC=08"}},
               {{"ONSTMT_ADD_WILD", "Y"}},
               "Y",
               {{"ONSTMT_LOCATOR_1", "1|1|1|1|6|8|2|2|2|2|5|5"}}},
        OnCase{"WithoutAddWildPatternsAreAnchored", {{1, "RUN", "8"}}, {{"STEP RUN X", "RC=08"}}, {}, "N", {}},
        OnCase{"OnlyStarSpansTheStatement",
               {{1, "*", "*"}},
               {{"ANY", "THING", "", "", "", "", "", "", "132"}},
               {},
               "Y",
               {{"ONSTMT_LOCATOR_1", "1|1|1|1|1|132|2|2|2|2|1|132"}}},
        OnCase{"ParseInfoMapsToThePhysicalLine",
               {{1, "*XXXX*", "*"}},
               {{"AAAAAAAAAABXXXXBBBBB", "RC", "5", "6", "1|1|10|2|1|10", "7", "7", "", ""}},
               {},
               "Y",
               {{"ONSTMT_LOCATOR_1", "5|6|6|6|2|5|7|7|7|7|1|200"}}},
        OnCase{"MalformedParseInfoLeavesThePositions",
               {{1, "*XXXX*", "RC"}},
               {{"AAAAAAAAAABXXXXBBBBB", "RC", "5", "6", "1|1", "7", "7", "", ""}},
               {},
               "Y",
               {{"ONSTMT_LOCATOR_1", "5|6|5|6|12|15|7|7|7|7|1|2"}}},
        OnCase{"PatternsOf999CharactersAreHeldWhole", {{1, "*", kLong999}}, {{"S", kLong999}}, {}, "Y",
               {{"ONSTMT_LOCATOR_1", "1|1|1|1|1|200|2|2|2|2|1|999"}}},
        OnCase{"NumberOutsideTheMatchStringIsDropped", {{1, "A", "*"}, {7, "B", "*"}}, {{"B", "1"}, {"A", "1"}},
               {}, "YN", {{"ONSTMT_LOCATOR_1", "2|2|2|2|1|1|3|3|3|3|1|200"}}}),
    [](const ::testing::TestParamInfo<OnCase>& i) { return std::string(i.param.name); });

// A read error ends the scan but does not fail it: the call still gives 1, and what was matched so
// far stands.
TEST_F(WatchPost, AReadErrorKeepsNForTheStatementsNotYetMatched) {
    onstmt_file({{1, "A", "*"}, {2, "B", "*"}});
    module.script.pairs = {{"A", "1"}, {"B", "1"}};
    // Reads are counted from 0 here. The first read delivers A, the second one fails, and B is
    // never seen, hence two reads and "YN".
    module.script.read_fail_at = 1;
    char match[AG_ONSTMT_MATCH_SIZE] = "";
    EXPECT_EQ(AG_WATCH_onstmt(nullptr, &sysout_, attrs(), match), 1);
    EXPECT_STREQ(match, "YN");
    EXPECT_EQ(module.reads, 2);
    EXPECT_EQ(module.closes, 1);
}

// Walks through the ways a scan can stop early. The steps build on each other: no file at first,
// then one without a frame, then a good file whose output does not open.
TEST_F(WatchPost, OnStatementFilesThatCannotBeUsed) {
    // Starts out non-empty so that the later check for an empty string proves that the call
    // cleared it.
    char match[AG_ONSTMT_MATCH_SIZE] = "x";
    // No file: nothing to do, the module is not asked.
    EXPECT_EQ(AG_WATCH_onstmt(nullptr, &sysout_, attrs(), match), 48);
    EXPECT_EQ(AG_WATCH_is_onstmt("00001", "1"), 0);
    EXPECT_EQ(AG_WATCH_is_onstmt(nullptr, "1"), 0);
    EXPECT_EQ(module.opens, 0);
    // Missing order number.
    EXPECT_EQ(AG_WATCH_onstmt(nullptr, &sysout_, attrs({{"ORDERNO", "-"}}), match), 2);
    EXPECT_TRUE(tap_.contains("Failed to get attribute 'ORDERNO'"));
    // A file without its frame: the daily log still shows the (empty) match string.
    tap_.dir().write("ONSTMT/00001_0001.dsect", "not framed");
    // The check looks for the file and not at its contents: an unframed file counts as present,
    // although the scan that follows cannot use it.
    EXPECT_EQ(AG_WATCH_is_onstmt("00001", "1"), 1);
    EXPECT_NE(AG_WATCH_onstmt(nullptr, &sysout_, attrs(), match), 1);
    EXPECT_STREQ(match, "");
    EXPECT_NE(daily().find("ONSTMT JOB1 00001 1 match="), std::string::npos) << daily();
    EXPECT_EQ(module.opens, 0);
    // Output that cannot be opened.
    onstmt_file({{1, "A", "*"}});
    module.script.open_rc = 1;
    EXPECT_EQ(AG_WATCH_onstmt(nullptr, &sysout_, attrs(), match), 2);
    // The match string is sized and filled with N from the one record before the output is opened,
    // so it is usable even when the open fails.
    EXPECT_STREQ(match, "N");
}

// The scan runs at its own buffered trace level, taken from CONFIG, and has to put the former
// level back on the failure path as well.
TEST_F(WatchPost, TheBufferedTraceLevelIsLoweredForTheScanAndRestored) {
    struct Case {
        const char* setting;
        int open_rc;
        int during;
    };
    // A setting of 2 is taken as it is; the empty setting and 9 both end up as 1. In the last case
    // the open fails.
    const Case cases[] = {{"2", 0, 2}, {"", 0, 1}, {"9", 0, 1}, {"2", 1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        tables_.set("CONFIG", "ONSTMT_BUFFERED_DBGLVL", c.setting);
        // The reset clears the script, so the pairs have to be set after it, anew for each case.
        PostOutputModule::reset().script.open_rc = c.open_rc;
        module.script.pairs = {{"A", "1"}};
        OS_DIAG_set_buffered_level(5);
        int seen = -1;
        AgOnStmtList list;
        AgOnStmt on;
        on.complete = 1;
        on.number = 1;
        on.stmt = "A";
        on.code = "*";
        list.push_back(on);
        // Must have one character for each statement in the list, because this call takes a list
        // built by hand and no file is read to size the string.
        char match[] = "N";
        // The level during the scan shows in what the module sees at its read.
        static thread_local int* probe = nullptr;
        // The replacement read function cannot capture, so it reaches the test's variable through
        // this static pointer. It is set again on each pass because seen is a new variable each
        // time. Being thread_local, it is null on other threads, so the read has to run on the
        // test's own thread.
        probe = &seen;
        // A copy of the method table is changed, so the fixture's sysout_ keeps its normal read.
        // The replacement notes the level and passes the call on to the double.
        ObjectMethods sysout = sysout_;
        sysout.DataRead = [](BeConnection* c, void* d, AttrList* in, AttrList* out, ULVError* e) -> ULVRC {
            *probe = OS_DIAG_get_buffered_level();
            return PostOutputModule::get().sysout().DataRead(c, d, in, out, e);
        };
        AG_watch_handle_onstmt(nullptr, &sysout, attrs(), &list, match);
        // After a failed open no read takes place, so the variable keeps its starting value of -1.
        EXPECT_EQ(seen, c.open_rc == 0 ? c.during : -1);
        EXPECT_EQ(OS_DIAG_get_buffered_level(), 5);
    }
}

// ---- Capture definitions ---------------------------------------------------------------------

struct CaptureCase {
    const char* name;
    std::vector<CapDef> defs;
    std::string output;
    // The expected result file: one line "!!NAME=value" for each definition, with an empty value
    // where nothing could be taken.
    std::string result;
};

class WatchCapture : public WatchPost, public ::testing::WithParamInterface<CaptureCase> {};

// Applies the definitions to the scripted output and compares the whole result file, so the order
// of its lines counts too. The open request has to carry CAPDEF, and the text area must follow the
// configured 2 KB.
TEST_P(WatchCapture, WritesTheCapturedValues) {
    const CaptureCase& c = GetParam();
    capdef_file(c.defs);
    module.script.text = c.output;
    ULVError err{};
    EXPECT_EQ(AG_WATCH_capture_def(&conn_, &sysout_, attrs(), &err), 1) << err.text;
    EXPECT_EQ(result_file(), c.result);
    EXPECT_EQ(module.open_input["REQTYPE"], "CAPDEF");
    EXPECT_EQ(module.text_area, 2048);
}

// A line of 40000 characters, longer than the 31999 that are kept. After the cut, Z is followed by
// 31998 y; skipping 31990 of them leaves the eight in the expected result.
const std::string kLongLine = "Z" + std::string(39999, 'y');
// Longer than the 4000 characters a captured value may have; it is used for the capture itself and
// for reading a result file.
const std::string kBigValue(5000, 'v');

// Words: from "a b  c d", skipping one and taking two gives "b  c", inner blanks kept. Without a
// delimiter in the text the whole text is taken despite the skip. The first line found settles a
// definition: K=12345 gives 12345 and, with two characters skipped, 345, while K=999 is ignored.
// Lines are written as values are found and leftovers come last, so Q follows R although it was
// defined first. In the chunk case the carriage return and newline are characters 2047 and 2048.
INSTANTIATE_TEST_SUITE_P(
    Capture, WatchCapture,
    ::testing::Values(
        CaptureCase{"ByCharactersAfterTheSearchString", {{"RC=", 0, 0, "C", "", 2, "RC"}}, "STEP1 RC=08 END\n",
                    "!!RC=08\n"},
        CaptureCase{"ByWordsKeepsDelimitersBetweenTakenWords", {{"LIST:", 0, 1, "W", "\\s", 2, "W"}},
                    "x\nLIST:a b  c d\n", "!!W=b  c\n"},
        CaptureCase{"ByWordsToTheEndOfTheLine", {{"LIST:", 0, 2, "W", "\\w", 0, "W"}}, "LIST: a\tb c d\n",
                    "!!W=c d\n"},
        CaptureCase{"MoreWordsAskedThanThereAre", {{"LIST:", 0, 1, "W", ",", 5, "W"}}, "LIST:a,b,c\n",
                    "!!W=b,c\n"},
        CaptureCase{"TooFewWordsCaptureNothing", {{"LIST:", 0, 3, "W", ",", 1, "W"}}, "LIST:a,b,c\n", "!!W=\n"},
        CaptureCase{"NoDelimiterTakesTheWholeSubject", {{"LIST:", 0, 1, "W", ",", 1, "W"}}, "LIST:abc\n",
                    "!!W=abc\n"},
        CaptureCase{"LinesToSkipCountEmptyLines", {{"HEAD", 2, 0, "C", "", 0, "V"}}, "HEAD\n\nvalue here\nmore\n",
                    "!!V=value here\n"},
        CaptureCase{"AnEmptyLineGivesAnEmptyValue", {{"HEAD", 2, 0, "C", "", 0, "V"}}, "HEAD\nx\n\nmore\n", "!!V=\n"},
        CaptureCase{"TwoDefinitionsShareTheFirstLine",
                    {{"K=", 0, 0, "C", "", 0, "A"}, {"K=", 0, 2, "C", "", 0, "B"}},
                    "K=12345\nK=999\n",
                    "!!A=12345\n!!B=345\n"},
        CaptureCase{"ALongLineIsCutAt31999Characters",
                    {{"Z", 0, 31990, "C", "", 0, "L"}, {"NEXT=", 0, 0, "C", "", 0, "N"}},
                    kLongLine + "\r\nNEXT=ok\r\n",
                    "!!L=yyyyyyyy\n!!N=ok\n"},
        CaptureCase{"CarriageReturnAndNewlineAcrossChunks",
                    {{"aaa", 0, 2042, "C", "", 0, "T"}, {"K=", 0, 0, "C", "", 0, "K"}},
                    std::string(2046, 'a') + "\r\nK=v\n",
                    "!!T=a\n!!K=v\n"},
        CaptureCase{"ALoneCarriageReturnStaysInTheLine", {{"K=", 0, 0, "C", "", 0, "K"}}, "K=a\rb\n", "!!K=a\rb\n"},
        CaptureCase{"TheLastLineWithoutNewline", {{"LAST=", 0, 0, "C", "", 0, "L"}}, "A\nLAST=7", "!!L=7\n"},
        CaptureCase{"SkipBeyondTheLengthGivesAnEmptyValue", {{"RC=", 0, 5, "C", "", 0, "E"}}, "RC=12\n", "!!E=\n"},
        CaptureCase{"NeverFoundStillGetsItsLine",
                    {{"NOPE", 0, 0, "C", "", 0, "Q"}, {"RC=", 0, 0, "C", "", 0, "R"}},
                    "RC=1\n",
                    "!!R=1\n!!Q=\n"},
        CaptureCase{"ValuesAreCutAt4000Characters", {{"V=", 0, 0, "C", "", 0, "V"}}, "V=" + kBigValue + "\n",
                    "!!V=" + std::string(4000, 'v') + "\n"},
        CaptureCase{"EmptyOutput", {{"V=", 0, 0, "C", "", 0, "V"}}, "", "!!V=\n"}),
    [](const ::testing::TestParamInfo<CaptureCase>& i) { return std::string(i.param.name); });

// Leaves out one field at a time. Each gap must give return code 2 and a text naming that field,
// and the list must stay empty, so no half-filled definition gets in.
TEST_F(WatchPost, EachMissingFieldOfADefinitionHasItsText) {
    const char* const fields[][2] = {
        {"SEARCH_STRING", "search string"},
        {"FUTURE_USE", "future use"},
        {"LINES_TO_SKIP", "lines to skip"},
        {"CHARS_WORDS_TO_SKIP", "chars words to skip"},
        {"CAPTURE_BY_WORDS_CHARACTERS", "capture words by"},
        {"DELIMITERS", "delimiter"},
        {"COUNT_TO_TAKE", "count to take"},
        {"VARIABLE_NAME", "variable into name"},
    };
    for (const auto& f : fields) {
        SCOPED_TRACE(f[0]);
        DSECT d = capdef_record({"S", 0, 0, "C", "", 0, "N"}, f[0]);
        AgCaptureList list;
        ULVError err{};
        EXPECT_EQ(ag_watch_capture_def_create_list_entry(&d, &list, &err), 2);
        EXPECT_EQ(std::string(err.text), std::string("Capture definitions: Failed to get '") + f[1] + "' from dsect");
        EXPECT_TRUE(list.empty());
        DSECT_ONE_delete(&d);
    }
}

// Covers the failures before and at the opening of the output, plus a framed file without records,
// which counts as success. None of the cases may leave a result file, since a later step would
// take it for captured values.
TEST_F(WatchPost, CaptureDefinitionsThatCannotRun) {
    struct Case {
        const char* name;
        std::string file;       // raw file text; "<defs>": one good definition; "<long>": a 256-character name
        int open_rc;
        Keys attrs;
        int rc;
        const char* text;
        bool result_file;
    };
    // The codes tell the outcomes apart: 48 for no definition file, 2 for a failure, 1 for
    // success. A name of 256 characters is reported with the same text as a missing name.
    const Case cases[] = {
        {"NoFile", "", 0, {}, 48, "Capture definitions file was not found, it will not be performed.", false},
        {"NoOrderNumber", "<defs>", 0, {{"ORDERNO", "-"}}, 2, "Capture definitions failed to get attribute 'ORDERNO'",
         false},
        {"NotFramed", "plain text", 0, {}, 2, "Capture definition file is corrupt, it will not be performed.", false},
        {"BadRecords", "<frame>33zzzz", 0, {}, 2, "Failed to unpack capture definitions, it will not be performed",
         false},
        {"NameTooLong", "<long>", 0, {}, 2, "Capture definitions: Failed to get 'variable into name' from dsect", false},
        {"OutputNotOpened", "<defs>", 1, {}, 2, "Capture definitions: Failed to open job output file.", false},
        {"NoRecords", "<frame>", 0, {}, 1, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case; otherwise the case with no file text would find
        // an old one if the order changed. Nothing happens when there is no such file.
        std::filesystem::remove(tap_.dir().path() + "/CAPDEF/00001_0001.dsect");
        if (c.file == "<defs>") {
            capdef_file({{"RC=", 0, 0, "C", "", 0, "RC"}});
        } else if (c.file == "<long>") {
            capdef_file({{"RC=", 0, 0, "C", "", 0, std::string(256, 'n')}});
        } else if (c.file.rfind("<frame>", 0) == 0) {
            // The 7 is the length of the marker "<frame>"; what follows it is framed as it stands,
            // without being a valid record.
            framed("CAPDEF\\00001_0001.dsect", c.file.substr(7));
        } else if (!c.file.empty()) {
            tap_.dir().write("CAPDEF/00001_0001.dsect", c.file);
        }
        PostOutputModule::reset().script.open_rc = c.open_rc;
        ULVError err{};
        EXPECT_EQ(AG_WATCH_capture_def(&conn_, &sysout_, attrs(c.attrs), &err), c.rc);
        EXPECT_STREQ(err.text, c.text);
        EXPECT_EQ(has_result_file(), c.result_file);
    }
}

// With no connection given, the code attaches the module that CONFIG names under CM_APPL_TYPE. The
// first call shows the failure when that key is missing, the second the success once it is set.
TEST_F(WatchPost, WithoutAConnectionTheConfiguredModuleIsAttached) {
    capdef_file({{"V=", 0, 0, "C", "", 0, "V"}});
    ULVError err{};
    EXPECT_EQ(AG_WATCH_capture_def(nullptr, &sysout_, attrs(), &err), 2);
    EXPECT_STREQ(err.text, "Capture definitions failed to get attribute 'CM_APPL_TYPE'");
    EXPECT_TRUE(tap_.contains("Failed to get key CM_APPL_TYPE from table CONFIG"));
    // The tracking module's output is empty: the definition gets its empty line.
    tables_.set("CONFIG", "CM_APPL_TYPE", "FAKETRK");
    // Cleared because the first call left its error text behind, which would otherwise show up in
    // the message of the next check.
    err = ULVError{};
    EXPECT_EQ(AG_WATCH_capture_def(nullptr, nullptr, attrs(), &err), 1) << err.text;
    EXPECT_EQ(result_file(), "!!V=\n");
    // The double behind sysout_ was not opened, so the empty output came from the attached module.
    EXPECT_EQ(module.opens, 0);
}

TEST_F(WatchPost, CaptureReadsALinkedOutputFile) {
    // The module's connection names its output as a file the agent reads itself.
    BeConnection connection{};
    std::snprintf(connection.BackEndName, sizeof connection.BackEndName, "%s", "FAKETRK");
    // This attribute makes the capture read the file SYSOUT/00001_1, in which the run number is
    // not padded, unlike in the names of the definition files.
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&connection.Attributes, "CM_OUTPUT_FILENAME_TEMPLATE", "*DEFAULT");
    tap_.dir().write("SYSOUT/00001_1", "line one\nRESULT: 42 done\n");
    capdef_file({{"RESULT:", 0, 0, "W", "\\s", 1, "R"}});
    ULVError err{};
    EXPECT_EQ(AG_WATCH_capture_def(&connection, &sysout_, attrs(), &err), 1) << err.text;
    // The text after the search string is " 42 done": the leading blank does not count as a word,
    // so the first word is 42.
    EXPECT_EQ(result_file(), "!!R=42\n");
    EXPECT_EQ(module.opens, 0);
    AG_DSECT_release_attr(&connection.Attributes);
}

// ---- Post-processing -------------------------------------------------------------------------

TEST_F(WatchPost, AFailedStatisticsCallStillCompletesTheRecord) {
    // A failing statistics call turns the Y already in the parameters into N and supplies the
    // message, and the end time is still filled in. The ON scan is left out, although a statement
    // file and a count of 1 are there.
    module.script.stats_rc = 1;
    module.script.stats_error = "job not found in the back end";
    onstmt_file({{1, "A", "*"}});
    params({{"DSECT_ON_COUNT", "1"}, {"EXITSTATUS", "Y"}});
    post();
    EXPECT_EQ(param("EXITSTATUS"), "N");
    EXPECT_EQ(param("EXITMSG"), "job not found in the back end");
    EXPECT_EQ(param("END_TIME"), "20231114221320");
    EXPECT_EQ(param("DSECT_ON_MATCH"), "<none>");
    EXPECT_EQ(module.opens, 0);
}

TEST_F(WatchPost, TheStatisticsAreMergedAndTheTrackAnswerGoesIn) {
    // Statistics replace values that are already in the record: EXITCODE goes from "old" to "4".
    // Keys they do not mention, such as PROCID, stay.
    module.script.stats = {{"EXITSTATUS", "Y"}, {"EXITCODE", "4"}, {"CPUUSED", "1.5"}};
    params({{"EXITCODE", "old"}});
    AttrList track{};
    // Goes into the track answer, which post-processing passes on as input to the statistics call;
    // the check on stats_input looks for it there.
    ULVAPI_UTILS_AttrListAppend_Value2Attr(&track, "JOBSTATUS", "5");
    EXPECT_EQ(post(&track), 1);
    // The test built this list and frees it itself once post() is done.
    AG_DSECT_release_attr(&track);
    EXPECT_EQ(module.stats_input["ORDERNO"], "00001");
    EXPECT_EQ(module.stats_input["JOBSTATUS"], "5");
    EXPECT_EQ(param("EXITSTATUS"), "Y");
    EXPECT_EQ(param("EXITCODE"), "4");
    EXPECT_EQ(param("CPUUSED"), "1.5");
    EXPECT_EQ(param("SYSOUTSIZE"), "0");
    EXPECT_EQ(param("END_TIME"), "20231114221320");
    EXPECT_EQ(param("PROCID"), "77");
    // Without DSECT_ON_COUNT in the parameters there are no ON statements to match, so the key is
    // not added.
    EXPECT_EQ(param("DSECT_ON_MATCH"), "<none>");
}

// Here the module answers in an array it allocated itself, which has to go back through the
// module's own release function. The values are checked after post() has ended, so the record must
// not depend on that array.
TEST_F(WatchPost, StatisticsInAnArrayOfTheModulesOwn) {
    module.script.stats = {{"EXITSTATUS", "Y"}, {"EXITMSG", "fine"}};
    module.script.stats_own_array = true;
    BeMethods methods{};
    // The release function is found through the connection's handle and its methods. The fixture's
    // conn_ has no handle, so this test builds a connection of its own.
    methods.ReleaseAttr = PostOutputModule::release;
    BeHandle handle{};
    handle.Methods = &methods;
    BeConnection connection{};
    connection.Handle = &handle;
    params();
    AG_watch_post_process(&connection, &job_, &sysout_, &params_, "00001_0001.dsect", nullptr);
    EXPECT_EQ(param("EXITSTATUS"), "Y");
    EXPECT_EQ(param("EXITMSG"), "fine");
}

// When the statistics bring CM_ONSTMT_MATCH, that string becomes DSECT_ON_MATCH and the output is
// not opened, even though a statement file exists.
TEST_F(WatchPost, TheModulesOwnOnStatementMatchSuppressesTheScan) {
    module.script.stats = {{"EXITSTATUS", "Y"}, {"CM_ONSTMT_MATCH", "YN"}};
    onstmt_file({{1, "A", "*"}, {2, "B", "*"}});
    // Written by hand in place of a module that did its own matching. Its lines are merged into
    // the parameters, and the file is then removed.
    tap_.dir().write("ONSTMT/00001_0001_onstmt_locator.txt", "ONSTMT_LOCATOR_1 1|1|1|1|1|1|2|2|2|2|1|1\n");
    params({{"DSECT_ON_COUNT", "2"}});
    post();
    EXPECT_EQ(param("DSECT_ON_MATCH"), "YN");
    EXPECT_EQ(param("ONSTMT_LOCATOR_1"), "1|1|1|1|1|1|2|2|2|2|1|1");
    EXPECT_FALSE(tap_.dir().exists("ONSTMT/00001_0001_onstmt_locator.txt"));
    EXPECT_EQ(module.opens, 0);
}

// The same set-up without CM_ONSTMT_MATCH: now the tracker scans the output itself. B is in the
// second pair, hence "NY" and a locator for statement 2; its code pattern is a star, which gives
// columns 1 to 200.
TEST_F(WatchPost, TheTrackerScansWhenTheModuleDidNot) {
    module.script.stats = {{"EXITSTATUS", "Y"}};
    onstmt_file({{1, "A", "*"}, {2, "B", "*"}});
    module.script.pairs = {{"X", "1"}, {"B", "2"}};
    params({{"DSECT_ON_COUNT", "2"}});
    post();
    EXPECT_EQ(param("DSECT_ON_MATCH"), "NY");
    EXPECT_EQ(param("ONSTMT_LOCATOR_2"), "2|2|2|2|1|1|3|3|3|3|1|200");
    EXPECT_FALSE(tap_.dir().exists("ONSTMT/00001_0001_onstmt_locator.txt"));
    EXPECT_EQ(module.opens, 1);
}

// A result file that is already there is read line by line into the parameters, and the number of
// values is compared with DSECT_CAPTURE_DEF_COUNT. Too few values fail the job.
TEST_F(WatchPost, ResultFileLinesBecomeCaptureVariables) {
    struct Case {
        const char* name;
        std::string file;
        const char* count;
        const char* status;     // EXITSTATUS afterwards
        const char* message;    // EXITMSG afterwards
        Keys values;
    };
    // Empty lines and lines without an equals sign are not counted, while "!!B=" counts as a value
    // although it is empty. So the first file gives two values: enough for a count of 2, but an
    // error for a count of 3.
    const Case cases[] = {
        {"AllThere", "!!A=1\n\n!!B=\n", "2", "Y", "", {{"!!A", "1"}, {"!!B", ""}}},
        {"OneShort", "!!A=1\n\n!!B=\n", "3", "N", "Error: Only '2' capture definitions out of '3' were done.",
         {{"!!A", "1"}, {"!!B", ""}}},
        {"ALineWithoutEquals", "!!A=1\nno value here\n", "1", "Y", "", {{"!!A", "1"}}},
        {"ValueCutAt4000", "!!V=" + std::string(4100, 'v') + "\n", "1", "Y", "",
         {{"!!V", std::string(4000, 'v')}}},
        {"LongLineCutAtTheLineSize", "!!V=" + kBigValue + "\n", "1", "Y", "", {{"!!V", std::string(4000, 'v')}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the double for each case, which also brings its open count back to the start for
        // the check below.
        PostOutputModule::reset().script.stats = {{"EXITSTATUS", "Y"}};
        tap_.dir().write("CAPDEF/00001_0001.result", c.file);
        params({{"DSECT_CAPTURE_DEF_COUNT", c.count}});
        post();
        EXPECT_EQ(param("EXITSTATUS"), c.status);
        EXPECT_EQ(param("EXITMSG"), c.message);
        for (const auto& [k, v] : c.values) EXPECT_EQ(param(k.c_str()), v) << k;
        // The module wrote the file: the tracker did not read the output, and the file stays.
        EXPECT_EQ(module.opens, 0);
        EXPECT_TRUE(has_result_file());
    }
}

// Captured values give way to a key that is already present, the opposite of the statistics, which
// replace it.
TEST_F(WatchPost, AnExistingKeyIsNotReplacedByACapturedValue) {
    module.script.stats = {{"EXITSTATUS", "Y"}};
    tap_.dir().write("CAPDEF/00001_0001.result", "!!A=new\n");
    params({{"DSECT_CAPTURE_DEF_COUNT", "1"}, {"!!A", "old"}});
    post();
    EXPECT_EQ(param("!!A"), "old");
}

// With no result file there, the tracker runs the capture itself and then reads the file it has
// just written. Two characters after "RC=" give 08, and the file stays in place afterwards.
TEST_F(WatchPost, TheTrackerCapturesWhenTheModuleWroteNoResults) {
    module.script.stats = {{"EXITSTATUS", "Y"}};
    capdef_file({{"RC=", 0, 0, "C", "", 2, "RC"}});
    module.script.text = "STEP1 RC=08 END\n";
    params({{"DSECT_CAPTURE_DEF_COUNT", "1"}});
    post();
    EXPECT_EQ(param("!!RC"), "08");
    EXPECT_EQ(param("EXITSTATUS"), "Y");
    EXPECT_EQ(result_file(), "!!RC=08\n");
}

// A definition is announced by the count but has no file. The job had ended well by its
// statistics, yet the capture error sets EXITSTATUS to N and its text becomes EXITMSG.
TEST_F(WatchPost, ACaptureFailureMarksAGoodJobFailed) {
    module.script.stats = {{"EXITSTATUS", "Y"}};
    params({{"DSECT_CAPTURE_DEF_COUNT", "1"}});
    post();
    EXPECT_EQ(param("EXITSTATUS"), "N");
    EXPECT_EQ(param("EXITMSG"), "Capture definitions file was not found, it will not be performed.");
    EXPECT_FALSE(has_result_file());
}

// The in-stream file goes only when INSTREAM_USE is Y, whereas the CP_DATA file goes in both
// cases. Both files are written anew on each pass, so the second pass does not depend on what the
// first one removed.
TEST_F(WatchPost, TheJobsTemporaryFilesAreRemoved) {
    for (const char* instream : {"Y", "N"}) {
        SCOPED_TRACE(instream);
        PostOutputModule::reset().script.stats_rc = 1;   // also after a failed statistics call
        tap_.dir().write("TEMP/INSTREAM_00001_0001", "echo hi\n");
        tap_.dir().write("TEMP/CP_DATA_00001_0001", "KEY value\n");
        params({{"INSTREAM_USE", instream}});
        post();
        EXPECT_EQ(tap_.dir().exists("TEMP/INSTREAM_00001_0001"), std::string(instream) != "Y");
        EXPECT_FALSE(tap_.dir().exists("TEMP/CP_DATA_00001_0001"));
    }
}

}  // namespace

namespace {

// Runs a job through the tracker's own entry point instead of calling the post-processing
// directly, to show that its results reach the stored record.
TEST_F(WatchPost, AnEndedJobsRecordCarriesTheMatchesAndTheCapturedValues) {
    // The tracking module ends the job and reports the statistics of its record, its own ON
    // statement matches among them; the capture results are in the result file.
    ASSERT_TRUE(module_.loaded());
    // The matches and the exit values are put in the job's record, from which the tracking module
    // reports its statistics. "NY" therefore has to arrive as DSECT_ON_MATCH without a scan.
    job("00001", {{"DSECT_ON_COUNT", "2"}, {"CM_ONSTMT_MATCH", "NY"}, {"DSECT_CAPTURE_DEF_COUNT", "1"},
                  {"EXITSTATUS", "Y"}, {"EXITCODE", "0"}});
    tap_.dir().write("CAPDEF/00001_0001.result", "!!A=7\n");
    // The scripted track answer is what ends the job; post-processing follows from it within the
    // same call.
    module_.answer(nullptr, testsupport::track_answer("5"));
    ULVLIST_handle_typ* list = nullptr;
    ASSERT_EQ(AG_watch_ecf_cache_read(file_name("00001").c_str(), &list), 1);
    AttrList out{};
    EXPECT_EQ(AG_watch_process_job(list, file_name("00001").c_str(), &handle_, &session_, &out), 1);
    EXPECT_EQ(module_.count("STATISTICS 00001"), 1);
    // The ended job's record is read from BACKUP, so these checks cover both the merged values and
    // the place where the record was saved.
    Keys ended = keys("BACKUP", "00001");
    EXPECT_EQ(ended["DSECT_ON_MATCH"], "NY");
    EXPECT_EQ(ended["!!A"], "7");
    EXPECT_EQ(ended["EXITSTATUS"], "Y");
    EXPECT_EQ(ended["DSECT_TYPE"], "7");
}

}  // namespace
