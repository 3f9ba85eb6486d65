// The SYSOUT object: CLEAR, copy, move and delete of a run's job output; the open of an ended
// run's file or of a temporary job output built from a running job's log; reads in windows of
// whole lines or line by line into ONCODE; the close that removes a temporary output.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "common/be_common.h"
#include "jobs/be_job.h"
#include "tests/doubles/job_outputs.h"
#include "tests/doubles/kestrio_host.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/output_fake.h"

namespace {

using sapmodtest::output_script;
using testsupport::OutputAttrs;
using testsupport::RequestAttrs;

// Turns the backslash names built by the job code into paths the test directory can use:
// "OUT\copy.txt" becomes "OUT/copy.txt". The argument is taken by value, so the caller's name
// stays as it was for messages that must show backslashes.
std::string os_path(std::string windows) {
    for (char& c : windows)
        if (c == '\\') c = '/';
    return windows;
}

// Gives each test its own agent directory, fake SAP object and host connection. The helpers below
// share `err` and `last_rc`, so a test must check them before its next call overwrites them.
class Sysout : public ::testing::Test {
protected:
    Sysout() {
        // The setup allows the job log to be read and scripts a single log row. With the header in
        // front, that row is the whole temporary output the running-job tests expect.
        object.SetAccount("XBP30ACC");
        // The verbs reach the SAP object through UserData. A test that needs a run without a
        // connection sets it back to nullptr.
        host.get()->UserData = &object;
        request.job("0000S", "1");
        agent.sap("JOBLOGREAD", "Y");
        output_script().joblog = {{{"MSGID", "00"}, {"MSGNO", "516"}, {"TEXT", "Job started"},
                                   {"ENTERTIME", "100000"}, {"ENTERDATE", "20261213"}}};
    }
    // The body of a destructor runs before the members are destroyed, so the host no longer points
    // to `object` when both are torn down.
    ~Sysout() override { host.get()->UserData = nullptr; }

    // Writes the procid file of run 0000S/1, one "KEY value" pair per line. With this file and no
    // job output file, an open builds a temporary output from the job log.
    void running_job(std::initializer_list<std::pair<std::string, std::string>> extra = {}) {
        std::vector<std::pair<std::string, std::string>> keys{{"SAPR3-JOB_MODE", "CREATE"},
                                                              {"EXTERNAL_USER_NAME", "SUBMITTER"},
                                                              {"JOBNAME", "NIGHTLY"},
                                                              {"JOBCOUNT", "11111111"}};
        keys.insert(keys.end(), extra.begin(), extra.end());
        std::string text;
        for (const auto& k : keys) text += k.first + " " + k.second + "\n";
        agent.dir().write(os_path(testsupport::SapAgentDir::procid_name("0000S", "1")), text);
    }
    // Writes the run's regular job output under its default name, which makes the run look ended
    // to an open.
    void job_output(const std::string& text) {
        agent.dir().write(os_path(testsupport::SapAgentDir::job_output_name("0000S", "1")), text);
    }
    int action(const char* name, RequestAttrs& in) {
        OutputAttrs out{};
        return ULVAPI_SYSOUT_ACTION(host.get(), name, in.get(), out.get(), &err);
    }
    // Starts from a null handle, so a failed open shows as nullptr, and keeps the return code in
    // `last_rc` because the handle takes the return value.
    sysout_handle* open(AttrList* in = nullptr) {
        sysout_handle* handle = nullptr;
        last_rc = ULVAPI_SYSOUT_DATA_OPEN(host.get(), &handle, in != nullptr ? in : request.get(), &err);
        return handle;
    }
    // Reads windows until the end: the texts, and the result of each read.
    std::string read_all(sysout_handle* handle, int room = 1001) {
        RequestAttrs in{{"NAVIGATE", "NEXT"}};
        std::string all;
        for (int i = 0; i < 10000; ++i) {
            // A new buffer for each read keeps text of an earlier window from being counted twice.
            OutputAttrs out{{"TEXT", room}};
            int rc = ULVAPI_SYSOUT_DATA_READ(host.get(), handle, in.get(), out.get(), &err);
            // The text is added before the code is looked at, because the read that reaches the
            // end returns 2 and can still bring the last lines.
            all += out.value("TEXT");
            if (rc != 0) break;
        }
        return all;
    }

    // Members are destroyed in reverse order: the host goes before the object it was given, and
    // the agent directory goes last, after everything that may use its files.
    testsupport::SapAgentDir agent;
    sapmodtest::ScopedOutputFake fake;
    sapmodtest::OutputFake object;
    testsupport::HostConnection host;
    RequestAttrs request;
    ULVError err{};
    int last_rc = -1;
};

// ---- The action

TEST_F(Sysout, ClearDeletesWhatTheRunLeft) {
    job_output("output\n");
    // One buffer serves all four name builders, so each result is copied into a string before the
    // next call overwrites it.
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_bi_status_name(path, "0000S", "1");
    const std::string bi = os_path(path);
    BE_COMMON_build_job_trace_filename(path, "0000S", "1");
    const std::string trace = os_path(path);
    BE_COMMON_build_pdf_list_filename(path, "0000S", "1");
    const std::string pdf_list = os_path(path);
    BE_COMMON_create_ccp_file_name(path, "0000S", "1");
    const std::string cache = os_path(path);
    // PDF/keep.pdf is left out of the list file written next. It must survive, which shows that
    // CLEAR removes the PDF files named in the list and not the whole directory.
    for (const std::string& f : {bi, trace, cache, std::string("PDF/a.pdf"), std::string("PDF/b.pdf"),
                                 std::string("PDF/keep.pdf")})
        agent.dir().write(f, "x");
    agent.dir().write(pdf_list, "PDF\\a.pdf\nPDF\\b.pdf");   // no line feed after the last
    EXPECT_EQ(action("CLEAR", request), 0);
    for (const std::string& f : {testsupport::SapAgentDir::job_output_name("0000S", "1"), bi, trace, cache, pdf_list,
                                 std::string("PDF/a.pdf"), std::string("PDF/b.pdf")})
        EXPECT_FALSE(agent.dir().exists(os_path(f))) << f;
    EXPECT_TRUE(agent.dir().exists("PDF/keep.pdf"));
    // Nothing left: still 0.
    EXPECT_EQ(action("CLEAR", request), 0);
}

TEST_F(Sysout, CopyMoveAndDelete) {
    job_output("the output\n");
    const std::string name = testsupport::SapAgentDir::job_output_name("0000S", "1");
    // The name without its directory. A copy to a directory keeps this name, so it is where the
    // first copy must turn up below OUT.
    const std::string base = name.substr(name.find('\\') + 1);
    // Puts a file below OUT so that OUT is an existing directory when the copy starts; the
    // parameter then names a directory and not a new file.
    agent.dir().write("OUT/keep", "");
    request.add("SYSOUT_ACTION_PARAM", "OUT");
    ASSERT_EQ(action("F", request), 0) << err.text;
    EXPECT_EQ(agent.dir().read("OUT/" + base), "the output\n");

    RequestAttrs onto;
    onto.job("0000S", "1").add("SYSOUT_ACTION_PARAM", "OUT\\copy.txt");
    // The old text has 25 characters and the new one 11. A copy that only wrote over the start
    // would leave 14 old characters behind, and the comparison would fail.
    agent.dir().write("OUT/copy.txt", "an older and longer text\n");
    ASSERT_EQ(action("F", onto), 0) << err.text;
    EXPECT_EQ(agent.dir().read("OUT/copy.txt"), "the output\n");

    // A move delivers the same text as a copy but also takes the source away, which sets up the
    // two failures that follow.
    RequestAttrs move;
    move.job("0000S", "1").add("SYSOUT_ACTION_PARAM", "OUT\\moved.txt");
    ASSERT_EQ(action("N", move), 0) << err.text;
    EXPECT_EQ(agent.dir().read("OUT/moved.txt"), "the output\n");
    EXPECT_FALSE(agent.dir().exists(os_path(name)));

    // The source left with the move, so copy and delete both return 1. Their messages quote the
    // names with backslashes, as the caller gave them or the builder made them.
    EXPECT_EQ(action("F", onto), 1);
    EXPECT_EQ(std::string(err.text), "Sysout copy from '" + name + "' to 'OUT\\copy.txt' failed");
    EXPECT_EQ(action("D", request), 1);
    EXPECT_EQ(std::string(err.text), "Sysout delete from '" + name + "' failed");
    job_output("again\n");
    EXPECT_EQ(action("D", request), 0);
    EXPECT_FALSE(agent.dir().exists(os_path(name)));
}

TEST_F(Sysout, ActionRefusals) {
    // An unknown action has its own code, 4, and leaves the error empty, so a caller can tell it
    // from an action that was tried and failed with 1.
    EXPECT_EQ(action("X", request), 4);
    EXPECT_EQ(err.code, 0);
    EXPECT_STREQ(err.text, "");
    RequestAttrs none;
    EXPECT_EQ(action("CLEAR", none), 1);
    EXPECT_STREQ(err.text, "The keyword 'ORDERNO' is mandatory.");
    RequestAttrs climbing;
    // The order number becomes part of file names such as 0000S_1, so one with path separators is
    // refused, and the message names both the value and the key.
    climbing.job("..\\..\\DATA", "1");
    agent.dir().write("DATA/keep.dat", "x");
    EXPECT_EQ(action("CLEAR", climbing), 1);
    EXPECT_STREQ(err.text, "Value '..\\..\\DATA' is not valid for key 'ORDERNO'.");
    RequestAttrs copy;
    copy.job("0000S", "1");
    EXPECT_EQ(action("F", copy), 1);
    EXPECT_STREQ(err.text, "The keyword 'SYSOUT_ACTION_PARAM' is mandatory.");
}

// ---- Open, read and close

TEST_F(Sysout, ARunningJobGetsATemporaryOutputOfItsJobLog) {
    // There is no job output file here, only the procid file, so both opens have to build their
    // own output.
    running_job();
    sysout_handle* first = open();
    ASSERT_EQ(last_rc, 0) << err.text;
    sysout_handle* second = open();
    ASSERT_EQ(last_rc, 0) << err.text;
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->temporary, 1);
    // Two opens of the same run may overlap. Each needs a file of its own, or closing the first
    // would take the text away from the second.
    EXPECT_NE(std::string(first->path), std::string(second->path));
    // rfind with start position 0 can only match at the very beginning, so this is a prefix test:
    // 0 on a match, npos otherwise.
    EXPECT_EQ(std::string(first->path).rfind("TEMP\\0000S_1_", 0), 0u) << first->path;
    // The date 20261213 and the time 100000 of the scripted row appear as "2026/12/13 10:00:00",
    // followed by the class, the number and the text.
    const std::string expected =
        "   Date      Time     Class  No.   Message\n--------------------+------------+--------\n"
        "2026/12/13 10:00:00 | 00     516 | Job started\n";
    EXPECT_EQ(read_all(first), expected);
    EXPECT_EQ(read_all(second), expected);
    // The path is copied while the handle is still open, because the check after the close must
    // not read from the handle.
    const std::string first_path = os_path(first->path);
    EXPECT_TRUE(agent.dir().exists(first_path));
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_CLOSE(host.get(), first, nullptr, &err), 0);
    EXPECT_FALSE(agent.dir().exists(first_path));
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_CLOSE(host.get(), second, nullptr, &err), 0);
    // Closing a null handle counts as success, so a caller may close after an open that gave none.
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_CLOSE(host.get(), nullptr, nullptr, &err), 0);
}

// One row of the override table: keys added to the procid file, and whether the job log is then
// expected in the temporary output.
struct OverrideCase {
    const char* name;
    std::vector<std::pair<std::string, std::string>> keys;
    bool job_log;
};

class SysoutOverride : public Sysout, public ::testing::WithParamInterface<OverrideCase> {};

TEST_P(SysoutOverride, WhatTheTemporaryOutputHolds) {
    running_job();
    // Reads the file back and appends the case's keys, so the run keeps the base keys that an open
    // needs.
    std::string text = agent.dir().read(os_path(testsupport::SapAgentDir::procid_name("0000S", "1")));
    for (const auto& k : GetParam().keys) text += k.first + " " + k.second + "\n";
    agent.dir().write(os_path(testsupport::SapAgentDir::procid_name("0000S", "1")), text);
    sysout_handle* handle = open();
    ASSERT_EQ(last_rc, 0) << err.text;
    const std::string got = read_all(handle);
    // With the log included it is enough to find its one message. Without it the whole text is
    // compared, since the notice must be the only line.
    if (GetParam().job_log)
        EXPECT_NE(got.find("Job started"), std::string::npos) << got;
    else
        EXPECT_EQ(got, "User has requested not to copy Joblog into Sysout.\n");
    ULVAPI_SYSOUT_DATA_CLOSE(host.get(), handle, nullptr, &err);
}

// The log stays out only when the override flag is X and SAPR3-JOBLOG is missing or names a file.
// The value *SYSOUT asks for the log explicitly, and with the flag N the file name in SAPR3-JOBLOG
// has no effect.
INSTANTIATE_TEST_SUITE_P(
    Table, SysoutOverride,
    ::testing::Values(OverrideCase{"UserFile", {{"SAPR3-OVERRIDE_JOBLOG_DEFAULT", "X"}, {"SAPR3-JOBLOG", "C:\\x.log"}},
                                   false},
                      OverrideCase{"NoJoblogKey", {{"SAPR3-OVERRIDE_JOBLOG_DEFAULT", "X"}}, false},
                      OverrideCase{"IntoSysout", {{"SAPR3-OVERRIDE_JOBLOG_DEFAULT", "X"}, {"SAPR3-JOBLOG", "*SYSOUT"}},
                                   true},
                      OverrideCase{"OtherFlagCountsAsMissing",
                                   {{"SAPR3-OVERRIDE_JOBLOG_DEFAULT", "N"}, {"SAPR3-JOBLOG", "C:\\x.log"}}, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Sysout, AnEndedRunsOutputIsReadWhereverItsNameLeads) {
    // With this setting the file name is built from the job name too, so the request must carry
    // JOBNAME for the open to find the file.
    agent.sap("SYSOUT_NAME", "JOBNAME");
    request.add("JOBNAME", "NIGHTLY");
    agent.dir().write(os_path(testsupport::SapAgentDir::job_output_name("0000S", "1", "NIGHTLY")), "by job name\n");
    sysout_handle* handle = open();
    ASSERT_EQ(last_rc, 0) << err.text;
    // The handle is not marked temporary, and for that reason the close below must leave the run's
    // own file in place.
    EXPECT_EQ(handle->temporary, 0);
    EXPECT_EQ(read_all(handle), "by job name\n");
    ULVAPI_SYSOUT_DATA_CLOSE(host.get(), handle, nullptr, &err);
    EXPECT_TRUE(agent.dir().exists(os_path(testsupport::SapAgentDir::job_output_name("0000S", "1", "NIGHTLY"))));
}

TEST_F(Sysout, OpenFailures) {
    // No procid key, an empty job count, no procid file at all.
    agent.dir().write(os_path(testsupport::SapAgentDir::procid_name("0000S", "1")),
                      "SAPR3-JOB_MODE CREATE\nEXTERNAL_USER_NAME U\nJOBCOUNT 1\n");
    // JOBNAME is missing from the file, which gives 3. A key that is there without a value, like
    // JOBCOUNT in the next step, gives 1.
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(last_rc, 3);
    agent.dir().write(os_path(testsupport::SapAgentDir::procid_name("0000S", "1")),
                      "SAPR3-JOB_MODE CREATE\nEXTERNAL_USER_NAME U\nJOBNAME N\nJOBCOUNT\n");
    EXPECT_EQ(open(), nullptr);
    EXPECT_EQ(last_rc, 1);
    RequestAttrs other;
    other.job("0000X", "1");
    EXPECT_EQ(open(other.get()), nullptr);
    EXPECT_EQ(last_rc, 1);
    EXPECT_STREQ(err.text, "Failed to load file: 'PROCID\\0000X_1.DAT'");
    // Tracking asks for no object; without one a running job has no output to give.
    host.get()->UserData = nullptr;
    // The procid file of the previous step still marks 0000S/1 as a running job, so the open gets
    // as far as needing the SAP object and fails there.
    RequestAttrs track;
    track.job("0000S", "1").add("REQTYPE", "TRACK");
    EXPECT_EQ(open(track.get()), nullptr);
    EXPECT_EQ(last_rc, 1);
    EXPECT_STREQ(err.text, "No job output file and no SAP connection to build a temporary one");
    // Nothing is left in TEMP.
    EXPECT_TRUE(std::filesystem::is_empty(agent.path() + "/TEMP"));
}

TEST_F(Sysout, WindowsOfWholeLines) {
    std::string text;
    // Twenty lines of 100 letters and a line feed make 2020 characters, each line with its own
    // letter so that a lost or repeated line would show.
    for (int i = 0; i < 20; ++i) text += std::string(100, static_cast<char>('a' + i)) + "\n";
    job_output(text);
    sysout_handle* handle = open();
    ASSERT_EQ(last_rc, 0) << err.text;
    RequestAttrs in{{"NAVIGATE", "NEXT"}};
    std::vector<std::pair<int, std::size_t>> reads;
    std::string all;
    // After seven lines (707) there are 293 of 1000 characters left, so an eighth is taken; after
    // it 192 are left and the window closes at 808. The third read brings the last four lines, 404
    // characters, together with the end code 2. Later reads stay at 2 with no text.
    for (int i = 0; i < 5; ++i) {
        OutputAttrs out{{"TEXT", 1001}};
        int rc = ULVAPI_SYSOUT_DATA_READ(host.get(), handle, in.get(), out.get(), &err);
        reads.emplace_back(rc, out.value("TEXT").size());
        all += out.value("TEXT");
    }
    // Lines while more than 255 characters are left: eight of 101.
    EXPECT_EQ(reads, (std::vector<std::pair<int, std::size_t>>{{0, 808}, {0, 808}, {2, 404}, {2, 0}, {2, 0}}));
    EXPECT_EQ(all, text);

    // The requested window must fit the buffer without its terminator, so a room of 1001 counts as
    // 1000. The check applies even though this handle has already reached its end.
    RequestAttrs big{{"NAVIGATE", "NEXT"}, {"SYSOUT_WINDOW_SIZE", "2000"}};
    OutputAttrs out{{"TEXT", 1001}};
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_READ(host.get(), handle, big.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "TEXT buffer is too small. (1000 < 2000)");
    ULVAPI_SYSOUT_DATA_CLOSE(host.get(), handle, nullptr, &err);
}

TEST_F(Sysout, ALongLineComesInPieces) {
    job_output(std::string(600, 'x') + "\nend\n");
    sysout_handle* handle = open();
    ASSERT_EQ(last_rc, 0);
    // The 600 characters come as 253 + 253 + 94, each piece closed by a line feed of its own, so a
    // reader sees more lines than the file has. The room of 4000 leaves the buffer size out of it.
    EXPECT_EQ(read_all(handle, 4000),
              std::string(253, 'x') + "\n" + std::string(253, 'x') + "\n" + std::string(94, 'x') + "\nend\n");
    ULVAPI_SYSOUT_DATA_CLOSE(host.get(), handle, nullptr, &err);
}

TEST_F(Sysout, LineByLineIntoOncode) {
    job_output("first line of the output\nsecond\n");
    sysout_handle* handle = open();
    ASSERT_EQ(last_rc, 0);
    RequestAttrs in{{"NAVIGATE", "NEXT"}};
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) {
        // Without TEXT, and with ONSTMT and ONCODE instead, a read delivers one line. ONCODE has
        // room for ten characters and the terminator, so the first line is cut to "first line";
        // the rest is dropped, as the next read starts at "second".
        OutputAttrs out{{"ONSTMT", 64}, {"ONCODE", 11}};
        int rc = ULVAPI_SYSOUT_DATA_READ(host.get(), handle, in.get(), out.get(), &err);
        lines.push_back(std::to_string(rc) + " " + out.value("ONCODE"));
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"0 first line", "0 second", "2 "}));
    OutputAttrs no_stmt{{"ONCODE", 11}};
    // The missing keyword returns 2, the same code as the end of the output, so only the message
    // tells them apart.
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_READ(host.get(), handle, in.get(), no_stmt.get(), &err), 2);
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'ONSTMT' was not found.");
    ULVAPI_SYSOUT_DATA_CLOSE(host.get(), handle, nullptr, &err);
}

TEST_F(Sysout, ReadRefusals) {
    RequestAttrs next{{"NAVIGATE", "NEXT"}};
    OutputAttrs out{{"TEXT", 1001}};
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_READ(host.get(), nullptr, next.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "sysout_handle is NULL.");
    // A zeroed handle has no open file. It is refused with a message of its own, and as nothing
    // was opened it needs no close.
    sysout_handle empty{};
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_READ(host.get(), &empty, next.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "Sysout file pointer is NULL.");
    job_output("x\n");
    sysout_handle* handle = open();
    ASSERT_EQ(last_rc, 0);
    // An unsupported direction returns 1, while a request without NAVIGATE at all returns 2.
    RequestAttrs prev{{"NAVIGATE", "PREV"}};
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_READ(host.get(), handle, prev.get(), out.get(), &err), 1);
    EXPECT_STREQ(err.text, "Value 'PREV' is not valid for key 'NAVIGATE'.");
    RequestAttrs none;
    EXPECT_EQ(ULVAPI_SYSOUT_DATA_READ(host.get(), handle, none.get(), out.get(), &err), 2);
    EXPECT_STREQ(err.text, ">>>ERROR: The keyword 'NAVIGATE' was not found.");
    ULVAPI_SYSOUT_DATA_CLOSE(host.get(), handle, nullptr, &err);
}

}  // namespace
