// Job output download: the handler reads the scripted module's SYSOUT pieces or an output link
// and sends TEXT messages on one end of a socket pair; the listener-peer double reads them on the
// other end, and the tests check the bytes the server received.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/agent/cm/ag_attach_cache.h"
#include "runtime/agent/listener/ag_dwnsys.h"
#include "runtime/agent/listener/ag_handlers.h"
#include "runtime/core/gm_param.h"
#include "runtime/dsect/ag_dsect.h"
#include "runtime/dsect/ag_dsect_msg.h"
#include "runtime/os/os_proc.h"
#include "tests/agent/ag_request_test_util.h"
#include "tests/support/cm_scripts.h"
#include "tests/doubles/listener_peer_double.h"
#include "tests/support/fake_clock.h"

namespace {

using testsupport::FakeSubmitModule;
using testsupport::SchedMessage;
using Vars = std::vector<std::pair<std::string, std::string>>;

// What the server received: the text of every TEXT record, the messages, and the last flags.
struct Received {
    std::string text;
    std::vector<std::string> messages;   // the text of each message
    // Runs parallel to messages: the flag at index i belongs to the message at index i.
    std::vector<std::string> lasts;      // the LAST flag of each message
};

// Builds the expected truncation notice, which is compared byte for byte. The two rules differ in
// length: 51 pairs and a star make 103 characters above the text, 52 pairs and a star make 105
// below it.
std::string banner(int start_kb, int end_kb) {
    std::string line1;
    for (int i = 0; i < 51; ++i) line1 += "*-";
    line1 += "*";
    std::string line2;
    for (int i = 0; i < 52; ++i) line2 += "*-";
    line2 += "*";
    return "\n\n" + line1 + "\n\n" +
           " The output size has exceeded the maximum size set by Quarnel administrator and was therefore truncated.\n"
           " The maximum is set either in Quarnel/Server OUTPUT_LIMIT_SIZE parameter, in Vantor system parameters\n"
           " or by setting Quarnel/Agent parameters OUTPUT_LIMIT_SIZE_START/OUTPUT_LIMIT_SIZE_END.\n"
           " Showing " +
           std::to_string(start_kb) + " KB from the beginning and " + std::to_string(end_kb) +
           " KB from the end.\n\n" + line2 + "\n\n";
}

// Output of count pieces of size bytes, piece i all of 'a' + i % 26 (as the module makes it).
std::string output(int count, int size) {
    std::string all;
    // Neighbouring pieces differ in their letter, so a lost or swapped piece shows up in a
    // comparison. The letters start over at piece 26, which is 'a' again.
    for (int i = 0; i < count; ++i) all += std::string(static_cast<std::size_t>(size), static_cast<char>('a' + i % 26));
    return all;
}

// Joins the scripted module, the parameter tables and the socket pair into one download per call.
// download() runs the handler to its end on the calling thread, and received() then drains the
// other end. What is sent in between has to fit in the socket's buffers, so tests that send many
// small messages run download() on a thread and read meanwhile.
class DownloadTest : public agreq::HandlerTest {
protected:
    DownloadTest() {
        tables_.scripted_module("FAKESUB");
        // The directory has to exist before sysout_file() writes to it, as an ofstream creates no
        // directories.
        std::filesystem::create_directories(tap_.dir().path() + "/SYSOUT");
    }
    ~DownloadTest() override {
        // Prints the captured traces to stderr when the test failed and DWNSYS_DUMP is set, so
        // passing runs stay quiet.
        if (HasFailure() && std::getenv("DWNSYS_DUMP") != nullptr) {
            for (const std::string& l : tap_.all()) std::fprintf(stderr, "%s\n", l.c_str());
        }
    }

    // Sends one request for order 0000a, run 3, job J1, with the extra variables appended after
    // these, and returns the handler's code: 1 for success, 2 for a failure,
    // AG_DWNSYS_SERVER_ERROR when the server sent an error. err_ is reset first so that a second
    // download in the same test starts without the first one's error.
    int download(const Vars& extra = {}) {
        Vars vars = {{"ORDERNO", "0000a"}, {"RUNNO", "3"}, {"JOBNAME", "J1"}};
        for (const auto& v : extra) vars.push_back(v);
        DSECT d = agreq::record(2, vars);
        DSECT_HEADER h = agreq::header("R ", "R", "qrnsrv", "FAKESUB");
        err_ = ULVError{};
        const int rc = AG_DWNSYS_handle_request(&h, &d, nullptr, &session_, &err_);
        // The record was made here and is released here, after the handler has finished with it.
        DSECT_ONE_delete(&d);
        return rc;
    }
    Received received() {
        Received r;
        SchedMessage m;
        // Stops at the first read that brings no message within its limit, not at the LAST flag,
        // so messages sent after a wrongly placed flag would still be collected.
        while (peer_.read(&m, 200)) {
            std::string one;
            for (const auto& rec : m.records) one += testsupport::sched_wire::text_of(rec.second, m.version);
            r.text += one;
            r.messages.push_back(one);
            r.lasts.push_back(m.last);
        }
        return r;
    }
    void pieces(int count, int size) {
        // A fresh script replaces the earlier one entirely, including an open_rc or link_path set
        // before.
        FakeSubmitScript s;
        s.piece_count = count;
        s.piece_size = size;
        module_.script(s);
    }
    // Takes the pieces themselves, separated by '|'. The bars are not part of the output:
    // "a\n|b\n" is read as "a\n" and then "b\n".
    void pieces(const char* list) {
        FakeSubmitScript s;
        std::snprintf(s.pieces, sizeof s.pieces, "%s", list);
        module_.script(s);
    }
    void sysout_file(const std::string& name, const std::string& text) {
        // Binary mode keeps carriage returns and control characters on disk exactly as the test
        // wrote them.
        std::ofstream(tap_.dir().path() + "/SYSOUT/" + name, std::ios::binary) << text;
    }

    testsupport::ScopedFakeClock clock_{1700000000};
    FakeSubmitModule module_;
};

TEST_F(DownloadTest, ModulePiecesArriveWholeWithTheLastMessageMarked) {
    ASSERT_TRUE(module_.loaded());
    pieces("first line\n|second line\n|end\n");
    ASSERT_EQ(download(), 1);
    const Received r = received();
    EXPECT_EQ(r.text, "first line\nsecond line\nend\n");
    ASSERT_FALSE(r.lasts.empty());
    // The flag's value is not spelled out: it is enough that no earlier message carries the final
    // one's flag. With a single message the loop has nothing to compare.
    for (std::size_t i = 0; i + 1 < r.lasts.size(); ++i) EXPECT_NE(r.lasts[i], r.lasts.back());
    // IS_LINK=N shows that the output came through the module's own reads and not from a file the
    // agent opened.
    EXPECT_EQ(module_.count("DataClose IS_LINK=N"), 1);
    EXPECT_EQ(module_.input("REQTYPE"), "DWNSYS");
    EXPECT_EQ(module_.input("IS_LINK_ENABLED"), "Y");
}

TEST_F(DownloadTest, AFailedOpenSendsNothing) {
    FakeSubmitScript s;
    // Any failing open code ends up as 2 for the caller here, and the server gets no message at
    // all.
    s.open_rc = 3;
    module_.script(s);
    EXPECT_EQ(download(), 2);
    EXPECT_TRUE(received().messages.empty());
}

TEST_F(DownloadTest, AFailedReadEndsTheDownloadAndClosesTheOutput) {
    FakeSubmitScript s;
    std::snprintf(s.pieces, sizeof s.pieces, "%s", "a\n|b\n|c\n");
    s.read_fail_at = 1;
    module_.script(s);
    EXPECT_EQ(download(), 2);
    // Even when a read fails the output that was opened must be closed, and exactly once.
    EXPECT_EQ(module_.count("DataClose IS_LINK=N"), 1);
}

TEST_F(DownloadTest, AnErrorRecordFromTheServerStopsTheDownloadAfterTheCurrentMessage) {
    tables_.set("CONFIG", "ACCUMULATED_BUFF_SIZE", "1");
    pieces(40, 1024);
    DSECT_HEADER h = agreq::header();
    DSECT_MSG msg{};
    ASSERT_EQ(AG_DSECT_pack_error_dsect(&h, &msg, 1, "%s", "user left"), 1);
    // Sent before the download starts, so the error record is already waiting when the handler
    // looks at the socket. The string copies the packed bytes, which allows msg to be deleted on
    // the next line.
    peer_.send(testsupport::sched_wire::framed(std::string(msg.text, msg.len)));
    AG_DSECT_message_delete(&msg);
    int rc = 0;
    std::thread t([&] { rc = download(); });   // accumulation is fixed per thread
    t.join();
    EXPECT_EQ(rc, AG_DWNSYS_SERVER_ERROR);
    const Received r = received();
    EXPECT_FALSE(r.messages.empty());
    // Something was sent before the error was noticed, but less than the full 40 * 1024 = 40960
    // bytes.
    EXPECT_LT(r.text.size(), output(40, 1024).size());
}

// Output links made from the module's file-name template.
struct TemplateCase {
    const char* name;
    const char* tmpl;
    // Added to the request record, from which the %NAME% parts of the template take their values.
    Vars vars;
    const char* file;   // the SYSOUT file that is read; "" when the download fails
};

class DownloadTemplate : public DownloadTest, public ::testing::WithParamInterface<TemplateCase> {};

TEST_P(DownloadTemplate, NamesTheFileRead) {
    const TemplateCase& c = GetParam();
    tables_.set("FAKESUB", "CM_OUTPUT_FILENAME_TEMPLATE", c.tmpl);
    // Two files with different contents, so the text received tells which of them was opened. The
    // default name is the order number in upper case, an underscore and the run number: 0000a and
    // 3 give 0000A_3.
    sysout_file("0000A_3", "default output\n");
    sysout_file("J1_3.log", "named output\n");
    const int rc = download(c.vars);
    if (c.file[0] == '\0') {
        EXPECT_EQ(rc, 2);
        EXPECT_TRUE(received().messages.empty());
    } else {
        ASSERT_EQ(rc, 1);
        EXPECT_EQ(received().text, tap_.dir().read(std::string("SYSOUT/") + c.file));
    }
    // With a template the agent finds and opens the file itself. The module is asked neither to
    // open the output nor to close it.
    EXPECT_EQ(module_.count("DataOpen"), 0);
    EXPECT_EQ(module_.count("DataClose IS_LINK=Y"), 0);
}

// With JOBNAME J1 and RUNNO 3, "%JOBNAME%_%RUNNO%.log" becomes J1_3.log. The cases with an empty
// file expect code 2 and no message: an attribute that the request lacks, values holding a
// separator, dots or a drive prefix, and a template that itself climbs out of SYSOUT.
INSTANTIATE_TEST_SUITE_P(
    Templates, DownloadTemplate,
    ::testing::Values(TemplateCase{"Default", "*DEFAULT", {}, "0000A_3"},
                      TemplateCase{"Attributes", "%JOBNAME%_%RUNNO%.log", {}, "J1_3.log"},
                      TemplateCase{"MissingAttribute", "%NOSUCH%_%RUNNO%.log", {}, ""},
                      TemplateCase{"BackslashInValue", "%MEMNAME%", {{"MEMNAME", "..\\DATA\\CONFIG"}}, ""},
                      TemplateCase{"SlashInValue", "%MEMNAME%", {{"MEMNAME", "x/y"}}, ""},
                      TemplateCase{"DotsInValue", "%MEMNAME%.log", {{"MEMNAME", ".."}}, ""},
                      TemplateCase{"DrivePrefix", "%MEMNAME%", {{"MEMNAME", "C:x"}}, ""},
                      TemplateCase{"TemplateLeavingSysout", "..\\%JOBNAME%", {}, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DownloadTest, AnEmptyOutputFileGivesOneEmptyLastMessage) {
    tables_.set("FAKESUB", "CM_OUTPUT_FILENAME_TEMPLATE", "*DEFAULT");
    sysout_file("0000A_3", "");
    ASSERT_EQ(download(), 1);
    const Received r = received();
    // One message with empty text, not none: an empty output thereby differs from a failed
    // download, after which messages is empty.
    ASSERT_EQ(r.messages.size(), 1u);
    EXPECT_EQ(r.text, "");
}

TEST_F(DownloadTest, ALinkMadeByTheModuleIsReadByTheAgentAndClosedByTheModule) {
    sysout_file("mod.txt", "from a link\r\nline two\n");
    FakeSubmitScript s;
    // Code 7 from the open means that the module answers with a link. The agent then reads the
    // file at link_path, where the backslash leads to the file written above, and the module is
    // told to close with IS_LINK=Y.
    s.open_rc = 7;
    std::snprintf(s.link_path, sizeof s.link_path, "%s", "SYSOUT\\mod.txt");
    module_.script(s);
    ASSERT_EQ(download(), 1);
    // Read in text mode: a line's CR LF ending becomes LF.
    EXPECT_EQ(received().text, "from a link\nline two\n");
    EXPECT_EQ(module_.count("DataClose IS_LINK=Y"), 1);
}

TEST_F(DownloadTest, CarriageReturnsBecomeBlanksOnlyInLinkOutputWithTheSwitch) {
    tables_.set("FAKESUB", "CM_OUTPUT_ELIMINATE_NONPRINTABLE", "Y");
    FakeSubmitScript s;
    s.open_rc = 7;
    std::snprintf(s.link_path, sizeof s.link_path, "%s", "SYSOUT\\mod.txt");
    // Both "\r" and "\x01" turn into a blank, while the tab and the newline stay: "a\rb\tc\x01\n"
    // arrives as "a b\tc \n".
    sysout_file("mod.txt", "a\rb\tc\x01\n");
    module_.script(s);
    ASSERT_EQ(download(), 1);
    EXPECT_EQ(received().text, "a b\tc \n");
    AG_ATTACH_find_disconnect(1);
    // This replaces the link script, so the same kind of text now comes from the module's reads.
    // The switch is still on, yet the carriage return arrives unchanged.
    pieces("a\rb\n");
    ASSERT_EQ(download(), 1);
    EXPECT_EQ(received().text, "a\rb\n");
}

TEST_F(DownloadTest, StatementIdsAreStrippedFromViewedLinesWhenAsked) {
    tables_.set("FAKESUB", "CM_OUTPUT_FILENAME_TEMPLATE", "*DEFAULT");
    // "STEP 10 START" fits the template with 10 in the place of %STMT%, so 10 is what remains of
    // the line. A line that does not fit goes through untouched.
    tables_.set("FAKESUB", "CM_OUTPUT_STMTID_TEMPLATE", "STEP %STMT% START");
    tables_.set("FAKESUB", "CM_OUTPUT_STMTID_EXCLUDE_IN_VIEW", "Y");
    sysout_file("0000A_3", "STEP 10 START\nplain line\n");
    ASSERT_EQ(download(), 1);
    EXPECT_EQ(received().text, "10\nplain line\n");
}

struct LinkEnabledCase {
    const char* name;
    const char* value;   // CONFIG CM_OUTPUT_IS_LINK_ENABLED, "-" none
    const char* sent;
};

class DownloadLinkEnabled : public DownloadTest, public ::testing::WithParamInterface<LinkEnabledCase> {};

// "No" disables links and "no" does not, so the case of the first letter decides and the rest of
// the word does not matter. A missing key leaves links enabled.
TEST_P(DownloadLinkEnabled, OnlyAnUpperCaseNDisablesLinks) {
    if (std::string(GetParam().value) != "-") tables_.set("CONFIG", "CM_OUTPUT_IS_LINK_ENABLED", GetParam().value);
    pieces("x\n");
    ASSERT_EQ(download(), 1);
    EXPECT_EQ(module_.input("IS_LINK_ENABLED"), GetParam().sent);
}

INSTANTIATE_TEST_SUITE_P(Values, DownloadLinkEnabled,
                         ::testing::Values(LinkEnabledCase{"UpperN", "No", "N"}, LinkEnabledCase{"LowerN", "no", "Y"},
                                           LinkEnabledCase{"Missing", "-", "Y"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Limits, checked on the bytes the server received. Output of 1 KB pieces from the module.
struct LimitCase {
    // Limits are in KB and come from two places, the request record and CONFIG. Where both give
    // one, the smaller applies: 20 in the record and 10 in CONFIG act as 10.
    const char* name;
    const char* record_start;   // OUTPUT_LIMIT_SIZE_START of the record ("" none)
    const char* record_end;
    const char* config_start;   // of CONFIG ("" none)
    const char* config_end;
    int kb;                     // output size in KB
    int head;                   // KB expected from the start
    int tail;                   // KB expected from the end (-1: the whole output, no banner)
    int banner_start;           // the banner's figures
    int banner_end;
};

class DownloadLimits : public DownloadTest, public ::testing::WithParamInterface<LimitCase> {};

// Builds the expected bytes from the full output and compares them with what arrived. For 40 KB
// with limits of 10 and 10, that is the first 10240 bytes, the banner, and the last 10240 bytes,
// with the 20 KB between them gone.
TEST_P(DownloadLimits, SendTheHeadTheBannerAndTheTail) {
    const LimitCase& c = GetParam();
    if (c.config_start[0] != '\0') tables_.set("CONFIG", "OUTPUT_LIMIT_SIZE_START", c.config_start);
    if (c.config_end[0] != '\0') tables_.set("CONFIG", "OUTPUT_LIMIT_SIZE_END", c.config_end);
    pieces(c.kb, 1024);
    Vars vars;
    if (c.record_start[0] != '\0') vars.emplace_back("OUTPUT_LIMIT_SIZE_START", c.record_start);
    if (c.record_end[0] != '\0') vars.emplace_back("OUTPUT_LIMIT_SIZE_END", c.record_end);
    ASSERT_EQ(download(vars), 1);
    const Received r = received();
    const std::string all = output(c.kb, 1024);
    std::string expected;
    if (c.tail < 0) {
        expected = all;
    } else {
        expected = all.substr(0, static_cast<std::size_t>(c.head) * 1024) + banner(c.banner_start, c.banner_end) +
                   all.substr(all.size() - static_cast<std::size_t>(c.tail) * 1024);
    }
    // The sizes are compared on their own because the check below, on a plain bool, would not say
    // how far apart the texts are.
    EXPECT_EQ(r.text.size(), expected.size());
    EXPECT_TRUE(r.text == expected);
    ASSERT_FALSE(r.lasts.empty());
    for (std::size_t i = 0; i + 1 < r.lasts.size(); ++i) EXPECT_NE(r.lasts[i], r.lasts.back()) << i;
}

// The edges: an output within the sum of both limits is sent whole (15 KB against 10 + 10), and so
// is one that exactly reaches a lone start limit (10 KB against 10). A limit of "0" or "x" counts
// as none. With a start limit alone, the banner reports 0 KB from the end.
INSTANTIATE_TEST_SUITE_P(
    Limits, DownloadLimits,
    ::testing::Values(LimitCase{"NoLimit", "", "", "", "", 40, 0, -1, 0, 0},
                      LimitCase{"OnlyStart", "10", "", "", "", 25, 10, 0, 10, 0},
                      LimitCase{"OnlyEnd", "", "10", "", "", 25, 0, 10, 0, 10},
                      LimitCase{"OnlyEndSmallOutput", "", "10", "", "", 8, 0, -1, 0, 0},
                      LimitCase{"BothOutputFits", "10", "10", "", "", 15, 0, -1, 0, 0},
                      LimitCase{"BothOutputTruncated", "10", "10", "", "", 40, 10, 10, 10, 10},
                      LimitCase{"SmallerOfRecordAndConfig", "20", "20", "10", "10", 40, 10, 10, 10, 10},
                      LimitCase{"ZeroAndTextIgnored", "0", "x", "", "", 12, 0, -1, 0, 0},
                      LimitCase{"OnlyStartEndsWithOutput", "10", "", "", "", 10, 0, -1, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// Pieces that do not divide the tail's memory: the oldest pieces are dropped as the output goes
// on, pieces straddle the end of the memory, and the last E bytes still arrive whole and in order.
TEST_F(DownloadTest, ALongTailKeepsItsLastBytesInOrder) {
    // The output is 300000 bytes, so the 10240-byte tail begins at offset 289760: the last 240
    // bytes of piece 289, then pieces 290 to 299 whole.
    pieces(300, 1000);
    ASSERT_EQ(download({{"OUTPUT_LIMIT_SIZE_END", "10"}}), 1);
    const Received r = received();
    const std::string all = output(300, 1000);
    const std::string expected = banner(0, 10) + all.substr(all.size() - 10240);
    EXPECT_EQ(r.text.size(), expected.size());
    EXPECT_TRUE(r.text == expected);
    ASSERT_FALSE(r.lasts.empty());
    // Different flags at the two ends also prove that more than one message was sent.
    EXPECT_NE(r.lasts.front(), r.lasts.back());
}

// Accumulation is fixed per thread at its first use: each setting runs on a thread of its own.
TEST_F(DownloadTest, LimitsHoldWithAccumulationOffAndOneMessagePerRead) {
    tables_.set("CONFIG", "ACCUMULATED_BUFF_SIZE", "0");
    pieces(15, 1024);
    int rc = 0;
    std::thread t([&] { rc = download({{"OUTPUT_LIMIT_SIZE_START", "10"}, {"OUTPUT_LIMIT_SIZE_END", "10"}}); });
    // Reads while the other thread is still sending. rc belongs to that thread until the join, so
    // it is checked afterwards.
    const Received r = received();
    t.join();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(r.text == output(15, 1024));
    // With accumulation off, a read becomes a message: 15 pieces, 15 messages. The 15 KB lie
    // within 10 + 10, so no banner adds to the count.
    EXPECT_EQ(r.messages.size(), 15u);
}

TEST_F(DownloadTest, LineSizedLinkReadsKeepEveryByteBetweenHeadAndTail) {
    tables_.set("FAKESUB", "CM_OUTPUT_FILENAME_TEMPLATE", "*DEFAULT");
    std::string text;
    // Stops at the first line that brings the text to 15 KB, so it stays well under the 20 KB that
    // both limits allow and must arrive whole. The lines are numbered and do not divide 10 KB
    // evenly, so a byte lost or doubled where the head gives way to the tail would show.
    for (int i = 0; text.size() < 15 * 1024; ++i) text += "line " + std::to_string(i) + " of the job output\n";
    sysout_file("0000A_3", text);
    int rc = 0;
    std::thread t([&] { rc = download({{"OUTPUT_LIMIT_SIZE_START", "10"}, {"OUTPUT_LIMIT_SIZE_END", "10"}}); });
    const Received r = received();   // read while the tail goes out a line per message
    t.join();
    EXPECT_EQ(rc, 1);
    EXPECT_TRUE(r.text == text);
}

}  // namespace

namespace {

// The tracker's statement mode: statement lines become ONSTMT, other lines ONCODE in pieces that
// fit, the rest kept for the next read.
TEST_F(DownloadTest, StatementModeSplitsLongCodeLinesAcrossReads) {
    // One statement line and one code line of 50 characters, longer than the ONCODE buffer below,
    // so the code line has to be spread over several reads.
    sysout_file("0000A_3", "STEP 10 START\n" + std::string(50, 'c') + "\n");
    ULVLIST_handle_typ cm{};
    ULVLIST_init(&cm);
    GM_PARAM_list_append(&cm, "CM_OUTPUT_FILENAME_TEMPLATE", "*DEFAULT");
    GM_PARAM_list_append(&cm, "CM_OUTPUT_STMTID_TEMPLATE", "STEP %STMT% START");
    BeConnection conn{};
    // Turns the list into the connection's attributes, where the open looks for the templates. The
    // list is no longer needed after that and is cleared at once.
    ASSERT_EQ(AG_DSECT_list2attr(&cm, &conn.Attributes), 1);
    GM_PARAM_list_clear(&cm);
    ULVLIST_handle_typ params{};
    ULVLIST_init(&params);
    GM_PARAM_list_append(&params, "ORDERNO", "0000a");
    GM_PARAM_list_append(&params, "RUNNO", "3");
    AttrList request{};
    ObjectMethods none{};
    void* data = nullptr;
    ULVError err{};
    // 7 again means a link: the template names a file, so the agent opens it although the module's
    // method table is empty. data receives the handle that the reads and the close below need.
    ASSERT_EQ(AG_DWNSYS_Data_Open(&none, &conn, &data, &params, &request, &err), 7);

    char nav_name[] = "NAVIGATE";
    char nav_value[] = "NEXT";
    // The size given with a value includes its terminator.
    Attr nav{nav_name, nav_value, sizeof nav_value};
    AttrList in{1, &nav, 0};
    char stmt_name[] = "ONSTMT";
    char code_name[] = "ONCODE";
    char stmt[64] = "";
    // Small on purpose of the trace: with 22 bytes a read returns at most 20 characters of code,
    // so 50 come as 20, 20 and 10.
    char code[22] = "";
    Attr outs[2] = {{stmt_name, stmt, sizeof stmt}, {code_name, code, sizeof code}};
    AttrList out{2, outs, 0};
    std::vector<std::pair<std::string, std::string>> reads;
    int rc = 0;
    while ((rc = AG_DWNSYS_Data_Read(&none, &conn, data, 1, &in, &out, &err)) == 0) reads.emplace_back(stmt, code);
    // 0 means that a read delivered something, and 2 that the output has ended.
    EXPECT_EQ(rc, 2);
    // The statement line yields its number with no code. The number then stays in ONSTMT for the
    // code lines that follow it.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"10", ""}, {"10", std::string(20, 'c')}, {"10", std::string(20, 'c')}, {"10", std::string(10, 'c')}};
    EXPECT_EQ(reads, expected);
    EXPECT_EQ(AG_DWNSYS_Data_Close(&none, &conn, data, 1, &err), 0);
    // Both attribute lists and the parameter list belong to the test, so it releases them after
    // the close.
    AG_DSECT_release_attr(&request);
    AG_DSECT_release_attr(&conn.Attributes);
    GM_PARAM_list_clear(&params);
}

TEST_F(DownloadTest, ALinkReadWithoutNavigationFailsWithAClearError) {
    ULVLinkHandle link{};
    std::filesystem::create_directories(tap_.dir().path() + "/SYSOUT");
    sysout_file("x", "x\n");
    // The link is put together by hand, without an open or a connection, to reach the read's own
    // argument checks.
    ASSERT_EQ(OS_FILE_fopen("SYSOUT\\x", &link.LinkFile, 0), 1);
    ObjectMethods none{};
    AttrList in{};
    AttrList out{};
    ULVError err{};
    EXPECT_EQ(AG_DWNSYS_Data_Read(&none, nullptr, &link, 1, &in, &out, &err), 1);
    EXPECT_STREQ(err.text, "keyword NAVIGATE not found");
    // The input still lacks NAVIGATE, yet the error names the handle: the handle is checked first.
    EXPECT_EQ(AG_DWNSYS_Data_Read(&none, nullptr, nullptr, 1, &in, &out, &err), 1);
    EXPECT_STREQ(err.text, "Handle is NULL.");
    // The failed reads leave the file open, and the test, which opened it, closes it.
    OS_FILE_fclose(link.LinkFile);
}

}  // namespace
