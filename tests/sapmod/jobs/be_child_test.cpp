// Parent files of child jobs: writing and reading a parent file, and the scan that adds one
// job row per unconfirmed child and removes the file of an ended parent.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "jobs/be_child.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/sapmod/fake_version_object.h"
#include "tests/support/trace_tap.h"

namespace {

using sapmodtest::FakeVersionObject;

// The test directory takes this path with forward slashes, while the code under test returns the
// same path with backslashes. Order number 0000A enters the name as it stands; run number 00012
// appears as C, the single digit for 12 in a larger number base.
constexpr const char kParentFile[] = "cm/SAP/parents/0000A_C.PAR";

// Pads the key to 35 columns and adds one blank, so the value starts at column 37: SAP_JOBNAME has
// 11 characters and gets 24 blanks plus the separator. A key over 35 characters would be cut by
// resize, so keys must stay shorter.
std::string line(const std::string& key, const std::string& value) {
    std::string l = key;
    l.resize(35, ' ');
    return l + " " + value + "\n";
}

// Gives a test its own agent directory with an empty parents folder, writes parent files through
// the real writer or as raw text, and reads them back into buffers. The helpers use paths relative
// to that directory, so dir must exist before any of them runs; as a member it is ready when the
// constructor body creates the folder.
class ChildParents : public ::testing::Test {
protected:
    ChildParents() { std::filesystem::create_directories(dir.path() + "/cm/SAP/parents"); }

    // A parent file written as the submission writes it.
    static int write(const std::string& orderno, const std::string& runno, const char* flag, const char* odate,
                     const char* group = "0000G1", char* path_out = nullptr) {
        // The record starts zeroed and strcpy does not check lengths, so flag and odate must fit
        // their fields. An empty odate stands for a parent without an order date.
        BE_CHILD_release_rec rec{};
        std::strcpy(rec.flag, flag);
        std::strcpy(rec.odate, odate);
        char path[BE_COMMON_PATH_SIZE] = "";
        // A caller that wants to check the resulting path passes its own buffer of
        // BE_COMMON_PATH_SIZE; otherwise a local one takes it and is dropped.
        int rc = BE_CHILD_write_parent_file(path_out != nullptr ? path_out : path, "XBP20ACC", "PARENT_JOB",
                                            "12345678", "CHILD_TPL", "CHILD_TAB", group, orderno.c_str(),
                                            runno.c_str(), &rec);
        return rc;
    }

    // The array sizes are part of what is tested: the reader gets bare pointers, so these must
    // match the lengths it cuts to, plus one for the terminator. For example, account[31] holds 30
    // characters.
    struct Read {
        int rc;
        char account[31], jobname[33], jobcount[9], child_template[65], template_tab[65], group[32];
        BE_CHILD_release_rec rec;
    };
    static Read read(const char* path) {
        Read r{};
        // Filling the record with 'x' shows whether the reader sets and terminates both fields
        // itself. With zeroed memory, a flag or date it never touched would pass as an empty
        // string.
        std::memset(&r.rec, 'x', sizeof r.rec);
        // The child template comes before the template table here, the reverse of their order in
        // the file. Both are plain char buffers, so swapping them would still compile.
        r.rc = BE_CHILD_read_parent_file(path, r.account, r.jobname, r.jobcount, r.child_template, r.template_tab,
                                         r.group, &r.rec);
        return r;
    }

    // The trace file is opened at the first line, in the current directory: the SAP agent
    // directory made after the tap.
    std::string trace() const {
        // Returns just the text added since the last clear_trace. The size check matters because
        // substr throws when the mark lies beyond the end of the text.
        std::string all = dir.dir().read("PROCLOG/trace_tap.log");
        return all.size() > trace_mark ? all.substr(trace_mark) : std::string();
    }
    bool traced(const std::string& part) const { return trace().find(part) != std::string::npos; }
    // Moves the mark to the present end and leaves the file alone, so the tracer can go on
    // appending to it.
    void clear_trace() { trace_mark = dir.dir().read("PROCLOG/trace_tap.log").size(); }

    testsupport::TraceTap tap{1};
    testsupport::SapAgentDir dir;
    std::size_t trace_mark = 0;
};

// Checks the written file character by character, then reads it back through the returned path, so
// writer and reader are held to the same layout.
TEST_F(ChildParents, WrittenFileHoldsTheKeysInOrderAndReadsBack) {
    char path[BE_COMMON_PATH_SIZE] = "";
    ASSERT_EQ(write("0000A", "00012", "Y", "20261213", "0000G1", path), 0);
    EXPECT_STREQ(path, "cm\\SAP\\parents\\0000A_C.PAR");
    // Comparing the whole text fixes key order, padding and line ends at once. A key added to the
    // writer has to be added here too.
    EXPECT_EQ(dir.dir().read(kParentFile),
              line("SAP_ACCOUNT", "XBP20ACC") + line("SAP_JOBNAME", "PARENT_JOB") +
                  line("SAP_JOBCOUNT", "12345678") + line("TEMPLATE_TAB", "CHILD_TAB") +
                  line("CHILD_TEMPLATE", "CHILD_TPL") + line("GROUP_ORDID", "0000G1") +
                  line("RELEASE_CHILD", "Y") + line("ODAT-SAP", "20261213"));

    Read r = read(path);
    ASSERT_EQ(r.rc, 0);
    EXPECT_STREQ(r.account, "XBP20ACC");
    EXPECT_STREQ(r.jobname, "PARENT_JOB");
    EXPECT_STREQ(r.jobcount, "12345678");
    EXPECT_STREQ(r.child_template, "CHILD_TPL");
    EXPECT_STREQ(r.template_tab, "CHILD_TAB");
    EXPECT_STREQ(r.group, "0000G1");
    EXPECT_STREQ(r.rec.flag, "Y");
    EXPECT_STREQ(r.rec.odate, "20261213");

    // Without an order date the key is left out; a second write replaces the file.
    ASSERT_EQ(write("0000A", "00012", "N", ""), 0);
    EXPECT_EQ(dir.dir().read(kParentFile).find("ODAT-SAP"), std::string::npos);
    EXPECT_NE(dir.dir().read(kParentFile).find(line("RELEASE_CHILD", "N")), std::string::npos);
}

// Order and run numbers become part of a file name, so path separators, a drive colon, ".." and an
// empty number must be refused before anything is created.
TEST_F(ChildParents, NumbersThatCannotNameAFileWriteNothing) {
    for (const char* orderno : {"..\\x", "a/b", "c:d", ""}) {
        SCOPED_TRACE(orderno);
        // The start value makes it visible that a refused write empties the caller's path instead
        // of leaving old text in it.
        char path[BE_COMMON_PATH_SIZE] = "untouched";
        EXPECT_EQ(write(orderno, "1", "Y", "", "G", path), 1);
        EXPECT_STREQ(path, "");
    }
    // The order number is good here, so the refusal can come from the run number alone.
    EXPECT_EQ(write("0000A", "..", "Y", ""), 1);
    EXPECT_TRUE(std::filesystem::is_empty(dir.path() + "/cm/SAP/parents"));
    // The same order number with a proper run number succeeds, which shows that the refusals above
    // were due to the values and not to the folder.
    EXPECT_EQ(write("0000A", "12", "Y", ""), 0);
}

// The flag and the date are optional: their absence or a malformed date never fails the read, but
// falls back to "N" and to an empty date.
TEST_F(ChildParents, ReleaseFlagAndOrderDateAsTheFileGivesThem) {
    struct Case {
        const char* what;
        std::string lines;   // beyond the mandatory keys
        const char* flag;
        const char* odate;
    };
    // A date of 6 digits gains the century, so 260102 becomes 20260102, and 8 digits pass
    // unchanged. A date of 7 digits or one holding a letter is dropped, while the flag beside it
    // is kept.
    const Case cases[] = {
        {"no RELEASE_CHILD", line("ODAT-SAP", "20260102"), "N", "20260102"},
        {"6 digits", line("RELEASE_CHILD", "Y") + line("ODAT-SAP", "260102"), "Y", "20260102"},
        {"8 digits", line("RELEASE_CHILD", "Y") + line("ODAT-SAP", "20260102"), "Y", "20260102"},
        {"7 digits", line("RELEASE_CHILD", "Y") + line("ODAT-SAP", "2026010"), "Y", ""},
        {"a letter", line("RELEASE_CHILD", "Y") + line("ODAT-SAP", "2026010x"), "Y", ""},
        {"no ODAT-SAP", line("RELEASE_CHILD", "N"), "N", ""},
    };
    const std::string mandatory = line("SAP_ACCOUNT", "XBP20ACC") + line("SAP_JOBNAME", "P") +
                                  line("SAP_JOBCOUNT", "1") + line("TEMPLATE_TAB", "T") +
                                  line("CHILD_TEMPLATE", "C") + line("GROUP_ORDID", "G");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dir.dir().write(kParentFile, mandatory + c.lines);
        // The trace file grows over the loop. Without moving the mark, the default message of the
        // first case would still be found in the later ones.
        clear_trace();
        Read r = read("cm\\SAP\\parents\\0000A_C.PAR");
        ASSERT_EQ(r.rc, 0);
        EXPECT_STREQ(r.rec.flag, c.flag);
        EXPECT_STREQ(r.rec.odate, c.odate);
        // The message must appear in the first case and be absent in the others, including the
        // last one, where "N" really stands in the file.
        EXPECT_EQ(traced("Cannot retrieve 'release child' parameter; setting default to N"),
                  std::string(c.what) == "no RELEASE_CHILD");
    }
}

// Leaves out one mandatory key at a time. The other keys are present, so the message traced must
// belong to the missing one.
TEST_F(ChildParents, EachMandatoryKeyMissingFailsWithItsLine) {
    const std::pair<const char*, const char*> keys[] = {
        {"SAP_ACCOUNT", "Cannot retrieve value of SAP account"},
        {"SAP_JOBNAME", "Cannot retrieve value of SAP jobname"},
        {"SAP_JOBCOUNT", "Cannot retrieve value of SAP jobcount"},
        {"TEMPLATE_TAB", "Cannot retrieve value of template table"},
        {"CHILD_TEMPLATE", "Cannot retrieve value of child template"},
        {"GROUP_ORDID", "Cannot retrieve value of Group Order ID"},
    };
    for (const auto& missing : keys) {
        SCOPED_TRACE(missing.first);
        std::string text;
        for (const auto& k : keys) {
            if (k.first != missing.first) text += line(k.first, "V");
        }
        dir.dir().write(kParentFile, text + line("RELEASE_CHILD", "Y"));
        clear_trace();
        EXPECT_EQ(read("cm\\SAP\\parents\\0000A_C.PAR").rc, 1);
        EXPECT_TRUE(traced(missing.second));
    }
    // A file that does not exist gives the same return code as a missing key; the trace line is
    // what tells them apart.
    clear_trace();
    EXPECT_EQ(read("cm\\SAP\\parents\\NONE.PAR").rc, 1);
    EXPECT_TRUE(traced("Cannot load parent file"));
}

// Values that are too long are shortened and the read still succeeds: 40 characters of account
// become 30, 12 digits of job count become 8, and "YES" becomes "Y".
TEST_F(ChildParents, LongValuesAreCutToTheirRooms) {
    dir.dir().write(kParentFile, line("SAP_ACCOUNT", std::string(40, 'a')) + line("SAP_JOBNAME", std::string(40, 'j')) +
                                     line("SAP_JOBCOUNT", std::string(12, '9')) +
                                     line("TEMPLATE_TAB", std::string(70, 't')) +
                                     line("CHILD_TEMPLATE", std::string(70, 'c')) +
                                     line("GROUP_ORDID", std::string(40, 'g')) + line("RELEASE_CHILD", "YES"));
    Read r = read("cm\\SAP\\parents\\0000A_C.PAR");
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(std::string(r.account), std::string(30, 'a'));
    EXPECT_EQ(std::string(r.jobname), std::string(32, 'j'));
    EXPECT_EQ(std::string(r.jobcount), std::string(8, '9'));
    EXPECT_EQ(std::string(r.template_tab), std::string(64, 't'));
    EXPECT_EQ(std::string(r.child_template), std::string(64, 'c'));
    EXPECT_EQ(std::string(r.group), std::string(31, 'g'));
    EXPECT_STREQ(r.rec.flag, "Y");
}

// ---------------------------------------------------------------- the scan

class ChildScan : public ChildParents {
protected:
    // The scan gets its row size from the table description, so it has to be set before the first
    // scan and agree with the XT_JOB_LINE that rows() copies out.
    ChildScan() {
        table.table_struct_size = static_cast<int>(sizeof(XT_JOB_LINE));
        std::strcpy(table.table_desc, "JOBS_GEN_TABLE");
    }
    // The rows belong to the list and are freed with it. The object is deleted through the member
    // pointer, which may hold another object than the one the fixture created.
    ~ChildScan() override {
        ULVLIST_clear(&table.table_list);
        delete object;
    }

    // Passes the address of the object pointer, which lets the scan put a different object there.
    // The table is not cleared first, so rows of repeated scans add up.
    int scan() { return BE_CHILD_main(&table, &object, &err); }

    // Copies the records out of the list, so the result stays usable after the list changes. The
    // length is checked before the copy because memcpy reads a full XT_JOB_LINE from the node.
    std::vector<XT_JOB_LINE> rows() const {
        std::vector<XT_JOB_LINE> out;
        for (ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next) {
            EXPECT_EQ(n->len, sizeof(XT_JOB_LINE));
            XT_JOB_LINE r;
            std::memcpy(&r, n->data, sizeof r);
            out.push_back(r);
        }
        return out;
    }

    // Builds the row expected for a parent file made by write(); its fixed values repeat the ones
    // used there, so the two must change together.
    static XT_JOB_LINE child_row(const char* jobname, const char* jobcount, const char* group, const char* flag,
                                 const char* odate) {
        XT_JOB_LINE r;
        // Zeroing covers unused fields, the bytes behind each terminator and any padding. The
        // tests compare rows with memcmp, so one stray byte would count as a difference.
        std::memset(&r, 0, sizeof r);
        std::strcpy(r.account, "XBP20ACC");
        std::strcpy(r.jobname, jobname);
        std::strcpy(r.jobcount, jobcount);
        std::strcpy(r.qrn_jobname, "CHILD_TPL");
        std::strcpy(r.qrn_schedtab, "CHILD_TAB");
        std::strcpy(r.group_order_id, group);
        std::strcpy(r.use_parent_group_id, "N");
        std::strcpy(r.is_extract, "N");
        std::strcpy(r.is_child, "Y");
        std::strcpy(r.is_intercept, "N");
        std::strcpy(r.child_par_nam, "PARENT_JOB");
        std::strcpy(r.child_par_id, "12345678");
        std::strcpy(r.release_child, flag);
        std::strcpy(r.parent_odate, odate);
        return r;
    }

    // Looks up the job that write() names. The map creates the entry on first use, with status "R"
    // and no children, so a test scripts just what differs.
    FakeVersionObject::Parent& parent() { return fake().parents["PARENT_JOB/12345678"]; }
    // The cast is valid only while object still points to the fixture's fake, so it must not be
    // used after a scan that changes accounts.
    FakeVersionObject& fake() { return *static_cast<FakeVersionObject*>(object); }

    table_params table{};
    Kestrio* object = new FakeVersionObject("XBP20ACC");
    ULVError err{};
};

TEST_F(ChildScan, ThreeChildrenGiveThreeRowsByteForByteInEveryScan) {
    ASSERT_EQ(write("0000A", "00012", "Y", "20261213"), 0);
    // Three names of different length, one with a trailing blank that must survive into the row.
    parent().children = {{{"JOBNAME", "CHILD_ONE_WITH_A_LONGER_NAME"}, {"JOBCOUNT", "11111111"}},
                         {{"JOBNAME", "CHILD_TWO"}, {"JOBCOUNT", "22222222"}},
                         {{"JOBNAME", "C3 "}, {"JOBCOUNT", "33333333"}}};
    ASSERT_EQ(scan(), 0);
    const XT_JOB_LINE expected[] = {
        child_row("CHILD_ONE_WITH_A_LONGER_NAME", "11111111", "0000G1", "Y", "20261213"),
        child_row("CHILD_TWO", "22222222", "0000G1", "Y", "20261213"),
        child_row("C3 ", "33333333", "0000G1", "Y", "20261213"),
    };
    std::vector<XT_JOB_LINE> got = rows();
    ASSERT_EQ(got.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(std::memcmp(&got[i], &expected[i], sizeof(XT_JOB_LINE)), 0) << got[i].jobname;
    }
    // One children query and no status query: as long as children are reported, the state of the
    // parent is not asked for.
    EXPECT_EQ(fake().asked, (std::vector<std::string>{"children PARENT_JOB/12345678 NC"}));
    // The file stays while children are unconfirmed: the next scan adds them again.
    EXPECT_TRUE(dir.dir().exists(kParentFile));
    ASSERT_EQ(scan(), 0);
    // Three rows of the first scan plus three of the second, since the table was not emptied
    // between them.
    EXPECT_EQ(rows().size(), 6u);
}

// The reader keeps 31 characters of the group, but the row takes 12, so the cut happens in the
// scan and is traced. A child lacking a name or count still gives a row, with that field empty.
TEST_F(ChildScan, LongGroupIsCutToTwelveAndRowsWithoutNameOrCountAreStillAdded) {
    const std::string group(31, 'g');
    ASSERT_EQ(write("0000A", "00012", "N", "", group.c_str()), 0);
    parent().children = {{{"JOBCOUNT", "11111111"}}, {{"JOBNAME", "NO_COUNT"}}};
    ASSERT_EQ(scan(), 0);
    std::vector<XT_JOB_LINE> got = rows();
    ASSERT_EQ(got.size(), 2u);
    XT_JOB_LINE first = child_row("", "11111111", "gggggggggggg", "N", "");
    XT_JOB_LINE second = child_row("NO_COUNT", "", "gggggggggggg", "N", "");
    EXPECT_EQ(std::memcmp(&got[0], &first, sizeof first), 0);
    EXPECT_EQ(std::memcmp(&got[1], &second, sizeof second), 0);
    EXPECT_TRUE(traced("longer than 12 characters"));
    EXPECT_TRUE(traced("JOBNAME not found"));
    EXPECT_TRUE(traced("JOBCOUNT not found"));
}

TEST_F(ChildScan, EndedParentWithoutChildrenLosesItsFileRunningParentKeepsIt) {
    struct Case {
        const char* status;
        bool deleted;
    };
    for (const Case& c : {Case{"R", false}, Case{"S", false}, Case{"F", true}, Case{"A", true}}) {
        SCOPED_TRACE(c.status);
        // Written anew in each round, because the scan deletes the file for "F" and "A".
        ASSERT_EQ(write("0000A", "00012", "Y", ""), 0);
        parent().status = c.status;
        fake().asked.clear();
        ASSERT_EQ(scan(), 0);
        EXPECT_TRUE(rows().empty());
        EXPECT_EQ(dir.dir().exists(kParentFile), !c.deleted);
        std::vector<std::string> asked{"children PARENT_JOB/12345678 NC", "status PARENT_JOB/12345678"};
        // For an ended parent the children are asked for again after the status and before the
        // file goes, which leaves a chance to see a child created between the first query and the
        // parent's end.
        if (c.deleted) asked.push_back("children PARENT_JOB/12345678 NC");
        EXPECT_EQ(fake().asked, asked);
    }
}

// A bad file is traced, left in place and skipped, and the scan still returns 0.
TEST_F(ChildScan, FailuresOfOneFileLeaveTheOthersAndTheScanSucceeds) {
    // A file that cannot be read, a parent whose children cannot be asked for, and a good one.
    dir.dir().write("cm/SAP/parents/BROKEN.PAR", line("SAP_ACCOUNT", "XBP20ACC"));
    ASSERT_EQ(write("0000A", "00012", "Y", ""), 0);
    parent().children = {{{"JOBNAME", "C1"}, {"JOBCOUNT", "1"}}};
    // The other parent file names the same job; make its children query fail by its count.
    dir.dir().write("cm/SAP/parents/0000B_1.PAR",
                    line("SAP_ACCOUNT", "XBP20ACC") + line("SAP_JOBNAME", "PARENT_JOB") +
                        line("SAP_JOBCOUNT", "99999999") + line("TEMPLATE_TAB", "T") + line("CHILD_TEMPLATE", "C") +
                        line("GROUP_ORDID", "G"));
    fake().parents["PARENT_JOB/99999999"].children_rc = 1;
    // With status "F" and no children the file would be deleted, so its survival shows that a
    // failed query is not taken for an empty answer.
    fake().parents["PARENT_JOB/99999999"].status = "F";
    ASSERT_EQ(scan(), 0);
    ASSERT_EQ(rows().size(), 1u);
    EXPECT_STREQ(rows()[0].jobname, "C1");
    EXPECT_TRUE(traced("Failure in processing parent file 'cm\\SAP\\parents\\BROKEN.PAR'"));
    EXPECT_TRUE(traced("Failure in processing parent file 'cm\\SAP\\parents\\0000B_1.PAR'"));
    EXPECT_TRUE(traced("Job PARENT_JOB - 99999999: Unable to retrieve child info"));
    EXPECT_TRUE(dir.dir().exists("cm/SAP/parents/BROKEN.PAR"));
    EXPECT_TRUE(dir.dir().exists("cm/SAP/parents/0000B_1.PAR"));
}

// The parent file names XBP30ACC while the scan starts on XBP20ACC. Afterwards the account is read
// through the base pointer, as object need not be the fake any more.
TEST_F(ChildScan, ParentOnAnotherAccountOpensThatAccount) {
    testsupport::FakeContainer container;
    dir.dir().write("cm/SAP/parents/0000B_1.PAR",
                    line("SAP_ACCOUNT", "XBP30ACC") + line("SAP_JOBNAME", "OTHER") + line("SAP_JOBCOUNT", "1") +
                        line("TEMPLATE_TAB", "T") + line("CHILD_TEMPLATE", "C") + line("GROUP_ORDID", "G"));
    ASSERT_EQ(scan(), 0);
    ASSERT_NE(object, nullptr);
    EXPECT_STREQ(object->GetAccount(), "XBP30ACC");
    bool tested = false;
    // rfind with start position 0 tests for a prefix, so whatever follows the name in the
    // signature does not matter.
    for (const std::string& s : container.signatures()) tested = tested || s.rfind("VIRTUAL_BAPI_FOR_CONNECT_TEST", 0) == 0;
    EXPECT_TRUE(tested);
}

TEST_F(ChildScan, EmptyFolderAddsNothingMissingFolderFails) {
    EXPECT_EQ(scan(), 0);
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(fake().asked.empty());
    // Unlike a single bad file, a folder that cannot be opened fails the whole scan and fills the
    // error.
    std::filesystem::remove_all(dir.path() + "/cm/SAP/parents");
    EXPECT_EQ(scan(), 1);
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, "Cannot open parent directory 'cm\\SAP\\parents'");
}

}  // namespace
