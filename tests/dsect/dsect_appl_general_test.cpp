// Service requests and the agent's own records: the records that follow a PING or ADMIN in a
// message, TRACK's raw rest, long values, SYSHND's CP_DATA spill, kinds without a reader.
#include <gtest/gtest.h>

#include <string>

#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_list.h"
#include "runtime/os/os_proc.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/agent_dir.h"

using namespace appltest;

namespace {

// A message header of version vv (6 + 40 fixed + agent and host names), written by hand.
std::string header(const char* vv) {
    std::string body = std::string("20261213083000") + vv + "CM" "U " "R" "L" "123456789012" "000001" + var(2, "ag") +
                       var(2, "srv");
    if (std::string(vv) >= "06") body += var(2, "OS") + var(2, "1");
    return rec("01", body);
}

std::string param(const std::string& name, const std::string& value) { return rec("28", var(4, name) + var(4, value)); }

// Reads the first data record of a message as the session layer does.
int first_record(const char* vv, const std::string& records, DSECT* d) {
    const std::string text = header(vv) + records;
    auto b = exact(text);
    DSECT_MSG msg{b.get(), static_cast<int>(text.size())};
    DSECT_HEADER h;
    return DSECT_LIST_msg_get_dsect(&msg, &h, d);
}

class DsectApplGeneral : public ::testing::Test {
protected:
    void SetUp() override { OS_PROC_set_prod_dir(dir.path().c_str()); }
    testsupport::AgentDir dir;
};

TEST_F(DsectApplGeneral, PingTakesTheGeneralParamsThatFollowItFromVersion03) {
    const std::string following = param("A", "1") + param("B", "2");
    DSECT d;
    ASSERT_EQ(first_record("02", "090000" + following, &d), 1);
    EXPECT_TRUE(vars_of(d).empty());
    ASSERT_EQ(first_record("03", "090000" + following, &d), 1);
    EXPECT_EQ(vars_of(d), (std::vector<Var>{{"A", "1", DF_VAR4}, {"B", "2", DF_VAR4}}));
    // A TEXT record adds nothing.
    ASSERT_EQ(first_record("10", "090000" + rec("17", var(5, "note")) + param("C", "3"), &d), 1);
    EXPECT_EQ(vars_of(d), (std::vector<Var>{{"C", "3", DF_VAR4}}));
    // A following record that runs past the message fails the read.
    EXPECT_EQ(first_record("10", "090000" + param("A", "1").substr(0, 10), &d), 2);
}

TEST_F(DsectApplGeneral, AdminTakesAsManyFollowingRecordsAsItsCount) {
    const std::string admin = rec("30", var(4, "TBL") + var(4, "CONFIG") + var(4, "M") + var(4, "SET") + "0002");
    DSECT d;
    ASSERT_EQ(first_record("10", admin + param("A", "1") + param("B", "2") + param("C", "3"), &d), 1);
    std::vector<Var> got = vars_of(d);
    ASSERT_EQ(got.size(), 6u);
    EXPECT_EQ(got[4], (Var{"A", "1", DF_VAR4}));
    EXPECT_EQ(got[5], (Var{"B", "2", DF_VAR4}));
    EXPECT_EQ(first_record("10", admin + param("A", "1").substr(0, 12), &d), 2);
}

// A general request holds an XML document, or the object call the command-line client writes,
// followed by its parameters; a record is the call only when its five fields fill it exactly.
TEST_F(DsectApplGeneral, AGeneralRequestIsADocumentOrTheClientsObjectCallWithItsParameters) {
    const std::string call = rec("26", var(4, "JOB") + var(4, "ACTION") + var(4, "TRACK") + "0001" + "0001");
    DSECT d;
    ASSERT_EQ(first_record("13", call + param("ORDERNO", "0001a") + param("JOBSTATUS", "-") + param("MORE", "x"), &d),
              1);
    EXPECT_EQ(vars_of(d), (std::vector<Var>{{"DSECT_OBJECT_TYPE", "JOB", DF_VAR4},
                                            {"DSECT_OBJECT_MODE", "ACTION", DF_VAR4},
                                            {"DSECT_OBJECT_ACTION", "TRACK", DF_VAR4},
                                            {"DSECT_PARAM_COUNT", "0001", DF_I4},
                                            {"DSECT_RESULT_COUNT", "0001", DF_I4},
                                            {"ORDERNO", "0001a", DF_VAR4},
                                            {"JOBSTATUS", "-", DF_VAR4}}));
    // A parameter that runs past the message fails the read.
    EXPECT_EQ(first_record("13", call + param("ORDERNO", "0001a").substr(0, 12), &d), 2);
    // Documents, whatever their text, stay documents.
    for (const std::string& xml : {std::string("<VEXACM/>"), std::string("0003JOB0006ACTION0005TRACK00010001"),
                                   std::string("")}) {
        ASSERT_EQ(first_record("13", rec("26", var(5, xml)), &d), 1) << xml;
        EXPECT_EQ(vars_of(d), (std::vector<Var>{{"XMLBUF", xml, DF_VAR5}})) << xml;
    }
    // Neither layout: read as a document, which fails as before.
    EXPECT_EQ(first_record("13", rec("26", "12"), &d), 2);
}

TEST_F(DsectApplGeneral, TrackKeepsTheRestOfTheMessageUpTo32768Characters) {
    const std::string rest(40000, 'r');
    DSECT d;
    ASSERT_EQ(first_record("10", rec("16", "A" "00003") + rest, &d), 1);
    std::vector<Var> got = vars_of(d);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].name, "DSECT_TRACK_LIST");
    EXPECT_TRUE(got[2].value == rest.substr(0, 32768));
}

TEST_F(DsectApplGeneral, LongValuesKeep4094CharactersAndTheNextFieldIsRead) {
    DSECT built;
    ASSERT_EQ(DSECT_APPL_create_text("04", &built, std::string(5000, 't').c_str()), 1);
    const std::string wire = pack(built);
    EXPECT_EQ(wire.substr(0, 10), "17" "5004" "5000");   // DF_VAR4: a four-digit prefix
    DSECT d;
    ASSERT_EQ(unpack("04", wire, &d), 1);
    EXPECT_TRUE(vars_of(d)[0].value == std::string(4094, 't'));
    // A 5,000-character name in a GENERAL_PARAM: the value after it is read all the same.
    ASSERT_EQ(unpack("10", param(std::string(5000, 'n'), "v"), &d), 1);
    EXPECT_EQ(vars_of(d)[1], (Var{"DSECT_VARIABLE_VALUE", "v", DF_VAR4}));
}

TEST_F(DsectApplGeneral, SyshndSpillsALongCpDataToTheFileOfItsOrderAndRun) {
    const std::string cp(6000, 'c');
    const std::string body = "D" + var(3, "p1") + "0001a" "00042" + var(2, "mem1") + var(2, "job1") + "C" +
                             var(2, "user") + var(2, "1234") + kRemoteWire + var(4, "/out") + var(4, cp);
    DSECT d;
    ASSERT_EQ(unpack("13", rec("03", body), &d), 1);
    const std::string path = dir.path() + "\\TEMP\\CP_DATA_0001a_0016";
    EXPECT_EQ(vars_of(d).back(), (Var{"CP_DATA", "file://" + path, DF_VAR4}));
    EXPECT_TRUE(dir.read("TEMP/CP_DATA_0001a_0016") == "CP_DATA " + cp + "\n");
}

TEST_F(DsectApplGeneral, KindsWithoutAReaderFailAsUnknown) {
    DSECT d;
    for (const char* t : {"34", "15", "31", "01", "00"}) EXPECT_EQ(unpack("10", rec(t, var(4, "A") + var(4, "x")), &d), 2) << t;
    EXPECT_EQ(unpack("11", rec("33", var(4, "S") + var(4, "") + "11" "12" "W" + var(4, " ") + "13" + var(4, "%%V")), &d), 1);
}

}  // namespace
