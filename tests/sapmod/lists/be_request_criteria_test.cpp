// The interception criteria file: SHOW writes SAP's table to the account's file (exact bytes,
// replaced whole or not at all), REPLACE reads it back into SAP's table; hostile account names
// are refused before any file is touched.
#include <gtest/gtest.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "lists/be_request.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/request_version_object.h"

namespace {

using sapmodtest::Fields;
using sapmodtest::RequestVersion;
using testsupport::RequestAttrs;
using Lines = std::vector<std::string>;

// The value starts at offset 36: a key shorter than 35 characters is padded to 35 and one blank
// follows, so "SAPR3-CLIENT", 12 characters, gets 23 blanks of padding. With both arguments empty
// the line is 36 blanks and a newline, not a bare newline.
std::string line(const std::string& key, const std::string& value) {
    std::string out = key;
    if (out.size() < 35) out.resize(35, ' ');
    return out + " " + value + "\n";
}

// One row as SHOW writes it, closed by a line of blanks. The header is padded like a key, and its
// number is 0 for both rows of the SHOW test, so rows differ only by their place in the file.
std::string section(const std::string& client, const std::string& job, const std::string& owner) {
    return line("[SAP_INTERCEPT_0]", "") + line("SAPR3-CLIENT", client) + line("SAPR3-JOBNAME", job) +
           line("SAPR3-OWNER", owner) + line("", "");
}

const char* const kFile = "cm/SAP/data/sap_intercept_criteria_XBP20ACC.dat";

class CriteriaRequests : public ::testing::Test {
protected:
    // The forced write failure is set through a free function and outlives the fixture. Clearing
    // it here, which also happens after a failed assertion, keeps it out of the next test.
    ~CriteriaRequests() override { be_request_criteria_fail_write(0); }

    // The default account is lower case with a trailing blank while kFile holds XBP20ACC, so a
    // call that relies on it also proves that the name is trimmed and upper-cased before the path
    // is built.
    int replace(const std::string& account = "xbp20acc ") {
        RequestAttrs request{{"SAPR3-ACCOUNT", account}};
        return BE_REQUEST_replace_criteria_table(&object, request.get(), result, &err);
    }
    // Names of the files in cm\SAP\data.
    Lines data_files() const {
        // Stays empty when the folder cannot be opened, so a missing folder and an empty one look
        // alike. The order is whatever readdir gives; the callers compare with one name or none.
        Lines names;
        if (DIR* d = opendir((agent.path() + "/cm/SAP/data").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.') names.emplace_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    testsupport::SapAgentDir agent;
    RequestVersion object;
    ULVError err{};
    char result[BE_REQUEST_RESULT_SIZE] = "";
};

TEST_F(CriteriaRequests, ShowWritesTheRowsAndReplaceSendsThemBack) {
    // SHOW fits the values to the file: the client is cut to 3 characters ("1001" becomes "100"),
    // the job name loses its trailing blanks and is cut to 32 (40 j become 32), and the owner is
    // trimmed and upper-cased. The second row has no creator, which gives an empty value rather
    // than an error.
    object.criteria = {{{"CLNT", "1001"}, {"JOBNAME", "Job_A*  "}, {"JOBCREATOR", "user1 "}},
                       {{"CLNT", "2"}, {"JOBNAME", std::string(40, 'j')}}};
    ASSERT_EQ(BE_REQUEST_show_criteria_table(&object, result, &err), 0) << err.text;
    EXPECT_STREQ(result, "Criteria table saved successfully to file.\n");
    const std::string expected = section("100", "Job_A*", "USER1") + section("2", std::string(32, 'j'), "");
    EXPECT_EQ(agent.dir().read(kFile), expected);
    EXPECT_EQ(data_files(), Lines{"sap_intercept_criteria_XBP20ACC.dat"});

    // The second row lacks its creator: an operator fills it in before REPLACE.
    agent.dir().write(kFile, section("100", "Job_A*", "USER1") + section("2", "jobB", "ab"));
    result[0] = '\0';
    ASSERT_EQ(replace(), 0) << err.text;
    EXPECT_STREQ(result, "Criteria table modified successfully.");
    // The owner "ab" goes out in lower case: REPLACE sends what the file holds, and only SHOW
    // changes the case.
    EXPECT_EQ(object.sent, (std::vector<Fields>{{{"CLNT", "100"}, {"JOBNAME", "Job_A*"}, {"JOBCREATOR", "USER1"}},
                                                {{"CLNT", "2"}, {"JOBNAME", "jobB"}, {"JOBCREATOR", "ab"}}}));
    EXPECT_EQ(object.asked, (Lines{"criteria show", "criteria replace ' '"}));
}

TEST_F(CriteriaRequests, ShowOfAnEmptyTableLeavesAnEmptyFile) {
    // The old text must go although there is no row to write, otherwise a later REPLACE would send
    // stale edits. Success shows only in the zero return code, since the result text stays empty.
    agent.dir().write(kFile, "old edits\n");
    ASSERT_EQ(BE_REQUEST_show_criteria_table(&object, result, &err), 0) << err.text;
    EXPECT_STREQ(result, "");
    EXPECT_EQ(agent.dir().read(kFile), "");
}

TEST_F(CriteriaRequests, AFailedShowLeavesTheOldFile) {
    const std::string old = section("100", "KEEP", "ME");
    object.criteria = {{{"CLNT", "1"}, {"JOBNAME", "J"}, {"JOBCREATOR", "C"}},
                       {{"CLNT", "2"}, {"JOBNAME", "K"}, {"JOBCREATOR", "D"}}};
    for (int n : {1, 3, 7}) {
        SCOPED_TRACE(n);
        agent.dir().write(kFile, old);
        be_request_criteria_fail_write(n);
        EXPECT_EQ(BE_REQUEST_show_criteria_table(&object, result, &err), 1);
        EXPECT_STREQ(err.text, "BE_COMMON_list_save failed for rulefile 'cm\\SAP\\data\\sap_intercept_criteria_XBP20ACC.dat'.");
        EXPECT_STREQ(result, "");
        EXPECT_EQ(agent.dir().read(kFile), old);
        // A leftover temporary file beside the old one would show up as a second name.
        EXPECT_EQ(data_files(), Lines{"sap_intercept_criteria_XBP20ACC.dat"});
    }
    // With write failures off, the 4 can come only from the scripted SAP call. It is returned
    // unchanged, whereas a failed write gives 1.
    be_request_criteria_fail_write(0);
    object.rc = 4;
    EXPECT_EQ(BE_REQUEST_show_criteria_table(&object, result, &err), 4);
    EXPECT_EQ(agent.dir().read(kFile), old);
}

struct ReplaceCase {
    const char* name;
    std::string file;   // nullptr-like: "<none>" leaves the file out
    int rc;
    std::string text;   // result on success, else the error text
    std::vector<Fields> sent;
    Lines asked;
};

std::ostream& operator<<(std::ostream& os, const ReplaceCase& c) { return os << c.name; }

// A file with no section header clears the table, but one foreign header is enough to send an
// empty table instead. An unknown key drops its whole section before the completeness check: in
// UnknownKeyDiscardsItsSection the first section lacks client and owner, yet the error names
// SAP_INTERCEPT_2, which lacks the job name and does not inherit J. Key case counts, so
// sapr3-client is such an unknown key. A client of 4, a job name of 33 or an owner of 13
// characters is refused, not cut, and one bad section holds back the good ones too.
const ReplaceCase kReplaceCases[] = {
    {"NoSectionClears", "# nothing\n\n", 0, "Criteria table cleared successfully.", {}, {"criteria clear"}},
    {"OnlyOtherSectionsSendAnEmptyTable", "[OTHER]\nSAPR3-CLIENT 1\n", 0, "Criteria table modified successfully.", {},
     {"criteria replace ' '"}},
    {"LowerCaseSectionName", "[sap_intercept_7]\nSAPR3-CLIENT 1\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n", 0,
     "Criteria table modified successfully.", {{{"CLNT", "1"}, {"JOBNAME", "J"}, {"JOBCREATOR", "O"}}},
     {"criteria replace ' '"}},
    {"LaterKeyWins", "[SAP_INTERCEPT_0]\nSAPR3-CLIENT 1\nSAPR3-CLIENT 2\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n", 0,
     "Criteria table modified successfully.", {{{"CLNT", "2"}, {"JOBNAME", "J"}, {"JOBCREATOR", "O"}}},
     {"criteria replace ' '"}},
    {"UnknownKeyDiscardsItsSection",
     "[SAP_INTERCEPT_1]\nSAPR3-JOBNAME J\nOTHER x\n[SAP_INTERCEPT_2]\nSAPR3-CLIENT 1\nSAPR3-OWNER O\n", 1,
     "The sublist rule 'SAP_INTERCEPT_2' is not valid", {}, {}},
    {"UnknownKeyThenAGoodSection",
     "[SAP_INTERCEPT_1]\nSAPR3-JOBNAME J\nOTHER x\n[SAP_INTERCEPT_2]\nSAPR3-CLIENT 1\nSAPR3-JOBNAME K\nSAPR3-OWNER O\n",
     0, "Criteria table modified successfully.", {{{"CLNT", "1"}, {"JOBNAME", "K"}, {"JOBCREATOR", "O"}}},
     {"criteria replace ' '"}},
    {"RowsKeepTheOrderOfTheFile",
     "[SAP_INTERCEPT_1]\nSAPR3-CLIENT 1\nSAPR3-JOBNAME A\nSAPR3-OWNER O\n[OTHER]\nSAPR3-CLIENT 9\n"
     "[SAP_INTERCEPT_2]\nSAPR3-CLIENT 2\nSAPR3-JOBNAME B\nSAPR3-OWNER P\n"
     "[SAP_INTERCEPT_3]\nSAPR3-CLIENT 3\nSAPR3-JOBNAME C\nSAPR3-OWNER Q\n",
     0, "Criteria table modified successfully.",
     {{{"CLNT", "1"}, {"JOBNAME", "A"}, {"JOBCREATOR", "O"}},
      {{"CLNT", "2"}, {"JOBNAME", "B"}, {"JOBCREATOR", "P"}},
      {{"CLNT", "3"}, {"JOBNAME", "C"}, {"JOBCREATOR", "Q"}}},
     {"criteria replace ' '"}},
    {"KeysAreCaseSensitive", "[SAP_INTERCEPT_0]\nsapr3-client 1\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n", 0,
     "Criteria table modified successfully.", {}, {"criteria replace ' '"}},
    {"MissingOwnerSendsNothing",
     "[SAP_INTERCEPT_0]\nSAPR3-CLIENT 1\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n[SAP_INTERCEPT_0]\nSAPR3-CLIENT 1\n"
     "SAPR3-JOBNAME J\n",
     1, "The sublist rule 'SAP_INTERCEPT_0' is not valid", {}, {}},
    {"JobNameTooLong", "[SAP_INTERCEPT_0]\nSAPR3-CLIENT 1\nSAPR3-JOBNAME " + std::string(33, 'J') + "\nSAPR3-OWNER O\n",
     1, "The sublist rule 'SAP_INTERCEPT_0' is not valid", {}, {}},
    {"ClientTooLong", "[SAP_INTERCEPT_0]\nSAPR3-CLIENT 1000\nSAPR3-JOBNAME J\nSAPR3-OWNER O\n", 1,
     "The sublist rule 'SAP_INTERCEPT_0' is not valid", {}, {}},
    {"OwnerTooLong", "[SAP_INTERCEPT_0]\nSAPR3-CLIENT 1\nSAPR3-JOBNAME J\nSAPR3-OWNER " + std::string(13, 'O') + "\n",
     1, "The sublist rule 'SAP_INTERCEPT_0' is not valid", {}, {}},
    {"NoFile", "<none>", 1, "Could not load rulefile 'cm\\SAP\\data\\sap_intercept_criteria_XBP20ACC.dat'", {}, {}},
};

class ReplaceCriteria : public CriteriaRequests, public ::testing::WithParamInterface<ReplaceCase> {};

TEST_P(ReplaceCriteria, Case) {
    const ReplaceCase& c = GetParam();
    if (c.file != "<none>") agent.dir().write(kFile, c.file);
    EXPECT_EQ(replace(), c.rc);
    EXPECT_EQ(c.rc == 0 ? std::string(result) : std::string(err.text), c.text);
    if (c.rc != 0) {
        EXPECT_STREQ(result, "");
    }
    EXPECT_EQ(object.sent, c.sent);
    EXPECT_EQ(object.asked, c.asked);
}

// GoogleTest accepts only letters, digits and underscores in a test name and needs each to be
// different, so a new case name must keep to that.
INSTANTIATE_TEST_SUITE_P(Table, ReplaceCriteria, ::testing::ValuesIn(kReplaceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(CriteriaRequests, SapFailuresPassThrough) {
    // A file without a section leads to the clear call, so the 5 set next is the code of that
    // call, passed on with its text.
    agent.dir().write(kFile, "# none\n");
    object.rc = 5;
    EXPECT_EQ(replace(), 5);
    EXPECT_STREQ(err.text, "scripted failure");
    EXPECT_STREQ(result, "");
}

TEST_F(CriteriaRequests, HostileAccountNamesAreRefusedBeforeAnyFile) {
    agent.dir().write("cm/SAP/sap_intercept_criteria_X.dat", "[SAP_INTERCEPT_0]\n");
    for (const std::string name : {"..\\X", "../X", "A/B", "C:D", "A\x01", "..", ""}) {
        SCOPED_TRACE(name);
        err = {};
        if (!name.empty()) {
            EXPECT_EQ(replace(name), 1);
            EXPECT_EQ(std::string(err.text), "Value '" + name + "' is not valid for key 'SAPR3-ACCOUNT'.");
        }
        // SHOW takes the account from the version object, not from a request, so each name needs
        // its own object. The row gives SHOW something to write if the name check let it through.
        RequestVersion hostile(name.c_str());
        hostile.criteria = {{{"CLNT", "1"}, {"JOBNAME", "J"}, {"JOBCREATOR", "C"}}};
        EXPECT_EQ(BE_REQUEST_show_criteria_table(&hostile, result, &err), 1);
        EXPECT_TRUE(hostile.asked.empty());
    }
    EXPECT_TRUE(object.asked.empty());
    EXPECT_TRUE(data_files().empty());
    EXPECT_EQ(agent.dir().read("cm/SAP/sap_intercept_criteria_X.dat"), "[SAP_INTERCEPT_0]\n");
    EXPECT_STREQ(result, "");
}

}  // namespace
