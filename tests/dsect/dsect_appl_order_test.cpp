// ORDER records: the in-stream script file, the CP_DATA spill file, the SETVAR merge, and the
// order number that names the files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/dsect/dsect_appl.h"
#include "runtime/dsect/dsect_appl_io.h"
#include "runtime/os/os_proc.h"
#include "runtime/platform/plat_fs.h"
#include "tests/dsect/appl_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/trace_tap.h"

using namespace appltest;

namespace {

const std::string kOrderKey = "0001a";
const std::string kOrderRun = "00042";   // 42 = "16" in base 36: the files end in "_0016"

// A record of any length: above 9,999 the length is four base-26 letters ("a" = 0).
std::string big_rec(const char* type, const std::string& body) {
    int n = static_cast<int>(body.size());
    if (n <= 9999) return rec(type, body);
    std::string len(4, 'a');
    for (int i = 3; i >= 0; --i, n /= 26) len[static_cast<std::size_t>(i)] = static_cast<char>('a' + n % 26);
    return std::string(type) + len + body;
}

std::string head(const std::string& orderno = kOrderKey) {
    return var(2, "mem1") + var(2, "job1") + "C" + var(3, "run.sh") + var(3, "/lib") + var(3, "") + var(2, "user") +
           orderno + kOrderRun + kRemoteWire + "Y" + var(4, "/out") + var(2, "UTF-8");
}

std::string setvar10(const std::string& name, const std::string& order_value) {
    return rec("14", var(3, name) + var(4, order_value));
}

// An ORDER of version "08" or later: in-stream use and script, no ON statements, then the tail.
std::string order(const std::string& use, const std::string& script, const std::string& tail,
                  const std::string& orderno = kOrderKey) {
    return big_rec("12", head(orderno) + use + var(5, script) + "000" + tail);
}

// The trace tap's temporary agent directory is the current directory of the test.
struct CurrentDir {
    std::string path() const { return plat::current_dir(); }
    std::string read(const std::string& rel) const {
        std::ifstream in(rel, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    bool exists(const std::string& rel) const { return plat::exists(rel); }
};

class DsectApplOrder : public ::testing::Test {
protected:
    void SetUp() override { OS_PROC_set_prod_dir(dir.path().c_str()); }
    void TearDown() override { dsect_io::set_file_hooks(nullptr); }
    std::string instream() const { return dir.read("TEMP/INSTREAM_0001a_0016"); }
    std::string cpdata() const { return dir.read("TEMP/CP_DATA_0001a_0016"); }
    std::string cp_path() const { return dir.path() + "\\TEMP\\CP_DATA_0001a_0016"; }
    testsupport::TraceTap tap{6};
    CurrentDir dir;
};

const char* order_value(DSECT& d, const char* name) {
    char* v = nullptr;
    return DSECT_ONE_get_key_value(&d, name, &v) == 1 ? v : "<missing>";
}

TEST_F(DsectApplOrder, InStreamScriptGoesToItsFileWithoutCarriageReturns) {
    DSECT d;
    ASSERT_EQ(unpack("08", order("Y", "echo a\r\necho b\r\n", "000"), &d), 1);
    EXPECT_EQ(instream(), "echo a\necho b\n");
    EXPECT_STREQ(order_value(d, "INSTREAM_SCRIPT"), "echo a\r\necho b\r\n");
    // The file holds a private value: its owner alone may read it.
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() + "/TEMP/INSTREAM_0001a_0016").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Rewritten from the start by the next record; a script without carriage returns unchanged.
    ASSERT_EQ(unpack("08", order("Y", "ls", "000"), &d), 1);
    EXPECT_EQ(instream(), "ls");
    // "N" keeps the script in the record and writes no file.
    plat::remove("TEMP/INSTREAM_0001a_0016");
    ASSERT_EQ(unpack("08", order("N", "echo", "000"), &d), 1);
    EXPECT_STREQ(order_value(d, "INSTREAM_SCRIPT"), "echo");
    EXPECT_FALSE(dir.exists("TEMP/INSTREAM_0001a_0016"));
}

TEST_F(DsectApplOrder, InStreamScriptUpTo65536Characters) {
    const std::string script(65536, 's');
    DSECT d;
    ASSERT_EQ(unpack("10", order("Y", script, "0000"), &d), 1);
    EXPECT_TRUE(instream() == script);
    EXPECT_EQ(std::string(order_value(d, "INSTREAM_SCRIPT")).size(), 4094u);
    plat::remove("TEMP/INSTREAM_0001a_0016");
    EXPECT_EQ(unpack("10", order("Y", script + "s", "0000"), &d), 2);
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
    EXPECT_TRUE(tap.contains("ERROR: dsect_appl_instream2file: In-Stream script exceeds the limit of 65536 characters."));
    EXPECT_TRUE(tap.contains("error building in-stream dsect file\n"));
    // The script text is private: no trace line shows it.
    for (const std::string& line : tap.all()) EXPECT_EQ(line.find("sssssss"), std::string::npos);
}

TEST_F(DsectApplOrder, DeclaredScriptLengthPastTheRecordFailsBeforeAnyFile) {
    // The five-digit prefix says 500 characters; the record holds 4.
    const std::string body = head() + "Y" + "00500" + "echo" + "000" + "000";
    DSECT d;
    EXPECT_EQ(unpack("08", rec("12", body), &d), 2);
    EXPECT_TRUE(tap.contains("error building in-stream dsect file\n"));
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
}

int failing_write(const void*, std::size_t, dsect_io::File*) { return 2; }

TEST_F(DsectApplOrder, AnInStreamFileNotWrittenCompletelyIsDeleted) {
    dsect_io::FileHooks hooks{};
    hooks.fwrite = failing_write;
    dsect_io::set_file_hooks(&hooks);
    DSECT d;
    EXPECT_EQ(unpack("08", order("Y", "echo", "000"), &d), 2);
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
}

TEST_F(DsectApplOrder, OrderNumbersThatCannotNameAFileFailWithoutAFile) {
    for (const std::string bad : {"..\\..", "../..", "a/b.c", "0001\x01"}) {
        DSECT d;
        EXPECT_EQ(unpack("08", order("Y", "echo", "000", bad), &d), 2) << bad;
        const std::string cp = std::string(4095, 'c');
        EXPECT_EQ(unpack("13", order("N", "", "0000" "0000" + var(4, cp) + var(4, ""), bad), &d), 2) << bad;
    }
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
    // Blanks, digits and letters are a valid order number.
    DSECT d;
    EXPECT_EQ(unpack("08", order("Y", "echo", "000", " 1aZ "), &d), 1);
    EXPECT_TRUE(dir.exists("TEMP/INSTREAM_ 1aZ _0016"));
}

TEST_F(DsectApplOrder, CpDataBelow4095StaysInlineLongerGoesToTheFile) {
    const std::string inl(4094, 'i');
    const std::string spill(4095, 's');
    const std::string spill2(5000, 't');
    DSECT d;
    ASSERT_EQ(unpack("13", order("N", "", "0000" "0000" + var(4, inl) + var(4, "")), &d), 1);
    EXPECT_EQ(std::string(order_value(d, "CP_DATA")), inl);
    EXPECT_FALSE(dir.exists("TEMP/CP_DATA_0001a_0016"));

    ASSERT_EQ(unpack("13", order("N", "", "0000" "0000" + var(4, spill) + var(4, spill2)), &d), 1);
    EXPECT_EQ(std::string(order_value(d, "CP_DATA")), "file://" + cp_path());
    EXPECT_EQ(std::string(order_value(d, "CP2_DATA")), "file://" + cp_path());
    const std::string two_lines = "CP_DATA " + spill + "\n" + "CP2_DATA " + spill2 + "\n";
    EXPECT_EQ(cpdata(), two_lines);
    // The variables keep the record's order: ... CP_DATA, CP2_DATA last.
    EXPECT_STREQ(d.vars[d.vars.size() - 2].name, "CP_DATA");
    EXPECT_STREQ(d.vars.back().name, "CP2_DATA");
    // A second record of the same order and run appends; the file is never truncated.
    ASSERT_EQ(unpack("13", order("N", "", "0000" "0000" + var(4, spill) + var(4, "")), &d), 1);
    EXPECT_EQ(cpdata(), two_lines + "CP_DATA " + spill + "\n");
}

TEST_F(DsectApplOrder, CpDataWriteFailureDeletesTheWholeFile) {
    const std::string spill(4095, 's');
    DSECT d;
    ASSERT_EQ(unpack("13", order("N", "", "0000" "0000" + var(4, spill) + var(4, "")), &d), 1);
    ASSERT_TRUE(dir.exists("TEMP/CP_DATA_0001a_0016"));
    dsect_io::FileHooks hooks{};
    hooks.fwrite = failing_write;
    dsect_io::set_file_hooks(&hooks);
    EXPECT_EQ(unpack("13", order("N", "", "0000" "0000" + var(4, "") + var(4, spill)), &d), 2);
    EXPECT_TRUE(tap.contains("error from dsect_appl_unpack_cpdata for CP2_DATA\n"));
    EXPECT_FALSE(dir.exists("TEMP/CP_DATA_0001a_0016"));
}

TEST_F(DsectApplOrder, CpDataLinesAreBoundedAndTheirLengthMustFitTheRecord) {
    // A declared length past the record's end: nothing is written.
    DSECT d;
    const std::string body = head() + "N" + var(5, "") + "000" + "0000" + "0000" + "9000" + "short";
    EXPECT_EQ(unpack("13", rec("12", body), &d), 2);
    EXPECT_TRUE(plat::list_dir("TEMP").empty());
    // "KEY value" of more than 20,000 characters is refused.
    EXPECT_EQ(dsect_appl_cpdata2file(std::string(19992, 'v').c_str(), "CP_DATA", "TEMP\\x", 19992), 1);
    EXPECT_EQ(dsect_appl_cpdata2file(std::string(19993, 'v').c_str(), "CP_DATA", "TEMP\\y", 19993), 2);
    EXPECT_FALSE(dir.exists("TEMP/y"));
}

TEST_F(DsectApplOrder, SetvarMergeByVersion) {
    const std::string three = setvar10("%%A", "1") + setvar10("%%B", "2") + setvar10("%%C", "3");
    DSECT d;
    // "09": every SETVAR up to the end of the text, whatever the count says.
    ASSERT_EQ(unpack("09", order("N", "", "001" + three), &d), 1);
    std::vector<Var> got = vars_of(d);
    std::vector<Var> last3(got.end() - 3, got.end());
    EXPECT_EQ(last3, (std::vector<Var>{{"%%A", "1", DF_VAR4}, {"%%B", "2", DF_VAR4}, {"%%C", "3", DF_VAR4}}));
    // "10": the count.
    ASSERT_EQ(unpack("10", order("N", "", "0001" + three), &d), 1);
    EXPECT_EQ(vars_of(d).back(), (Var{"%%A", "1", DF_VAR4}));
    EXPECT_STREQ(d.vars[d.vars.size() - 2].name, "DSECT_ON_BUFFER");
    // A name without "%%" adds nothing; other nested kinds add nothing.
    ASSERT_EQ(unpack("10", order("N", "", "0003" + setvar10("PLAIN", "1") + rec("28", var(4, "%%X") + var(4, "y")) +
                                              setvar10("%%Z", "z")),
                     &d),
              1);
    EXPECT_EQ(vars_of(d).back(), (Var{"%%Z", "z", DF_VAR4}));
    EXPECT_STREQ(d.vars[d.vars.size() - 2].name, "DSECT_ON_BUFFER");
    // A count beyond the records in the record fails.
    EXPECT_EQ(unpack("10", order("N", "", "0002" + setvar10("%%A", "1")), &d), 2);
    EXPECT_TRUE(tap.contains("SETVAR operation failed.\n"));
    // The records were traced at level 6 with their private values hidden.
    EXPECT_TRUE(tap.contains("SetVar: '%%A=1'"));
    EXPECT_TRUE(tap.contains("Private Data"));
    for (const std::string& line : tap.all()) {
        EXPECT_EQ(line.find("s3cret"), std::string::npos) << line;
        EXPECT_EQ(line.find("phrase"), std::string::npos) << line;
    }
}

TEST_F(DsectApplOrder, OnListIsKeptRawWithItsCount) {
    const std::string on1 = rec("13", "01" + var(3, "a") + var(3, "b"));
    const std::string on2 = rec("13", "02" + var(3, "c") + var(3, "d"));
    DSECT d;
    ASSERT_EQ(unpack("08", big_rec("12", head() + "N" + var(5, "") + "002" + on1 + on2 + "000"), &d), 1);
    EXPECT_STREQ(order_value(d, "DSECT_ON_COUNT"), "002");
    EXPECT_EQ(std::string(order_value(d, "DSECT_ON_BUFFER")), on1 + on2);
    // Fewer ON records than the count: the read fails.
    EXPECT_EQ(unpack("08", big_rec("12", head() + "N" + var(5, "") + "003" + on1 + on2 + "000"), &d), 2);
    EXPECT_TRUE(tap.contains("Failed on get next dsect size.\n"));
}

}  // namespace

namespace {

TEST_F(DsectApplOrder, RecordsThatWriteFilesCutAtEveryLengthFailWithoutAFile) {
    const std::string spill(4095, 's');
    const std::string syshnd = rec("03", "D" + var(3, "p1") + kOrderKey + kOrderRun + var(2, "mem1") + var(2, "job1") + "C" +
                                             var(2, "user") + var(2, "1234") + kRemoteWire + var(4, "/out") +
                                             var(4, spill));
    const std::pair<const char*, std::string> rows[] = {
        {"08", order("Y", "echo\r\n", "000")},
        {"13", order("Y", "echo", "0000" "0000" + var(4, spill) + var(4, spill))},
        {"13", syshnd},
    };
    for (const auto& [version, wire] : rows) {
        for (std::size_t cut = 0; cut < wire.size(); ++cut) {
            DSECT d;
            ASSERT_EQ(unpack(version, wire.substr(0, cut), &d), 2) << version << " " << cut;
        }
        EXPECT_TRUE(plat::list_dir("TEMP").empty()) << version;
        DSECT whole;
        EXPECT_EQ(unpack(version, wire, &whole), 1) << version;
        EXPECT_FALSE(plat::list_dir("TEMP").empty()) << version;
        for (const std::string& f : plat::list_dir("TEMP")) plat::remove("TEMP/" + f);
    }
}

}  // namespace
