// Per-run file names: sysout, PROCID, status and backup records, chain files, job traces.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "common/be_common.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/fake_clock.h"

namespace {

using sapmodtest::Attrs;

struct SysoutCase {
    const char* sap_dat;   // content of DATA\SAP.dat, nullptr: no file
    const char* order;
    const char* run;
    const char* jobname;   // nullptr: absent
    const char* memname;
    // Any row with a nonzero value expects the TEMP folder in place of SYSOUT.
    int to_temp;
    const char* expected;  // "keep": the buffer is left alone
};

// GoogleTest finds this through the parameter's type, so it has to stay in the same namespace as
// SysoutCase. Without it a failing row would be shown as raw bytes.
void PrintTo(const SysoutCase& c, std::ostream* os) { *os << c.expected; }

class BeNamesSysout : public ::testing::TestWithParam<SysoutCase> {};

TEST_P(BeNamesSysout, BuildsThePathFromTheRequest) {
    const SysoutCase& c = GetParam();
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock;
    if (c.sap_dat != nullptr) dir.write("DATA/SAP.dat", c.sap_dat);
    Attrs req{{"ORDERNO", c.order}, {"RUNNO", c.run}};
    // Absent names are left out instead of being added empty, because the rows test the fallback
    // for a missing attribute.
    if (c.jobname != nullptr) req.add("JOBNAME", c.jobname);
    if (c.memname != nullptr) req.add("MEMNAME", c.memname);
    char path[BE_COMMON_PATH_SIZE] = "keep";
    BE_COMMON_build_sysout_name(path, req.get(), c.to_temp);
    EXPECT_STREQ(path, c.expected);
}

// The run number is written in base 36, so 00010 becomes A, and text without a number becomes 0.
// Order and names are put in upper case. A missing name falls back to JOB or MEM, and the
// SYSOUT_NAME setting itself is case-sensitive. Backslash, slash and colon in a name each become
// an underscore, whereas in a number they make the builder refuse. The last row has an order
// number of 33 characters, which is refused as well.
INSTANTIATE_TEST_SUITE_P(
    Table, BeNamesSysout,
    ::testing::Values(
        SysoutCase{nullptr, "0000A", "00010", nullptr, nullptr, 0, "SYSOUT\\0000A_A.DAT"},
        SysoutCase{"SYSOUT_NAME JOBNAME\n", "0000A", "00010", "Payroll run", nullptr, 0,
                   "SYSOUT\\PAYROLL RUN_0000A_A.DAT"},
        SysoutCase{"SYSOUT_NAME JOBNAME\n", "0000A", "00010", nullptr, nullptr, 0, "SYSOUT\\JOB_0000A_A.DAT"},
        SysoutCase{"SYSOUT_NAME MEMNAME\n", "0000A", "00010", nullptr, nullptr, 0, "SYSOUT\\MEM_0000A_A.DAT"},
        SysoutCase{"SYSOUT_NAME MEMNAME\n", "0000A", "00010", nullptr, "mbr1", 0, "SYSOUT\\MBR1_0000A_A.DAT"},
        SysoutCase{"SYSOUT_NAME jobname\n", "0000A", "00010", "Payroll run", nullptr, 0, "SYSOUT\\0000A_A.DAT"},
        SysoutCase{nullptr, "0000A", "run", nullptr, nullptr, 0, "SYSOUT\\0000A_0.DAT"},
        SysoutCase{nullptr, "0000a", "00010", nullptr, nullptr, 1, "TEMP\\0000A_A.DAT"},
        // Names that become part of the path lose their separators; numbers with them are missing.
        SysoutCase{"SYSOUT_NAME JOBNAME\n", "0000A", "00010", "..\\a/b:c", nullptr, 0,
                   "SYSOUT\\.._A_B_C_0000A_A.DAT"},
        SysoutCase{nullptr, "..\\..\\x", "00010", nullptr, nullptr, 0, "keep"},
        SysoutCase{nullptr, "0000A", "1/2", nullptr, nullptr, 0, "keep"},
        SysoutCase{nullptr, "0000A", "", nullptr, nullptr, 0, "keep"},
        SysoutCase{nullptr, "012345678901234567890123456789012", "1", nullptr, nullptr, 0, "keep"}));

// The mode argument beats the file: SAP.dat says JOBNAME, yet MEMNAME gives MEM_ because the
// request has no member name. The path builder called afterwards follows the file again and takes
// J.
TEST(BeNamesSysout, ByModeIgnoresTheParameterFile) {
    testsupport::AgentDir dir;
    dir.write("DATA/SAP.dat", "SYSOUT_NAME JOBNAME\n");
    Attrs req{{"ORDERNO", "0000A"}, {"RUNNO", "00010"}, {"JOBNAME", "J"}};
    char path[BE_COMMON_PATH_SIZE] = "";
    BE_COMMON_build_sysout_name_by_mode(path, req.get(), "MEMNAME");
    EXPECT_STREQ(path, "SYSOUT\\MEM_0000A_A.DAT");
    ULVError err{};
    EXPECT_EQ(BE_COMMON_build_sysout_path(path, req.get(), &err), 0);
    EXPECT_STREQ(path, "SYSOUT\\J_0000A_A.DAT");
}

TEST(BeNamesRun, BuildersWriteEachName) {
    testsupport::AgentDir dir;
    char p[BE_COMMON_PATH_SIZE];
    BE_COMMON_build_procid_name(p, "0000a", "3");
    EXPECT_STREQ(p, "PROCID\\0000A_3.DAT");
    // The run number is one base 36 digit in upper case here: 10 becomes A.
    BE_COMMON_build_procid_name(p, "0000A", "00010");
    EXPECT_STREQ(p, "PROCID\\0000A_A.DAT");
    // These names use two lower-case base 36 digits, so 10 becomes 0a.
    BE_COMMON_build_bi_status_name(p, "0000A", "10");
    EXPECT_STREQ(p, "TEMP\\BI_GROUP_0000A_0a.sts");
    // Only the low two digits are kept. 1296 is 100 in base 36 and becomes 00, so run numbers that
    // are 1296 apart share a name.
    BE_COMMON_build_bi_status_name(p, "0000A", "1296");
    EXPECT_STREQ(p, "TEMP\\BI_GROUP_0000A_00.sts");
    // 37 is 1 * 36 + 1, which gives 11.
    BE_COMMON_build_pc_child_file_name(p, "0000A", "37");
    EXPECT_STREQ(p, "cm\\SAP\\TEMP\\PC_PROCESSES_0000A_11.txt");
    BE_COMMON_build_pc_parent_file_name(p, "0000A", "10", 4);
    EXPECT_STREQ(p, "cm\\SAP\\parents\\PC_PROCESS_0000A_0a_4.PAR");
    // The PDF list keeps the run number as given, zeros included. It returns 1 for success and 2
    // for a refusal, and a refusal leaves the buffer alone.
    EXPECT_EQ(BE_COMMON_build_pdf_list_filename(p, "0000A", "007"), 1);
    EXPECT_STREQ(p, "cm\\SAP\\TEMP\\0000A_007_pdflist.txt");
    std::strcpy(p, "keep");
    EXPECT_EQ(BE_COMMON_build_pdf_list_filename(p, "0000A", ""), 2);
    EXPECT_EQ(BE_COMMON_build_pdf_list_filename(p, nullptr, "1"), 2);
    EXPECT_EQ(BE_COMMON_build_pdf_list_filename(p, "a:b", "1"), 2);
    EXPECT_STREQ(p, "keep");
    BE_COMMON_build_DA_file_name(p);
    EXPECT_STREQ(p, "DATA\\sap_da.dat");
    BE_COMMON_create_ccp_file_name(p, "00012", "00003");
    EXPECT_STREQ(p, "cm\\SAP\\ccp_cache\\00012_3.cache");
    // Dropping leading zeros from an all-zero run leaves nothing between the underscore and the
    // extension.
    BE_COMMON_create_ccp_file_name(p, "00012", "0000");
    EXPECT_STREQ(p, "cm\\SAP\\ccp_cache\\00012_.cache");
    // Unsafe numbers: an empty path rather than a path outside the folder.
    for (auto builder : {BE_COMMON_build_procid_name, BE_COMMON_build_status_name, BE_COMMON_build_backup_name,
                         BE_COMMON_build_bi_status_name, BE_COMMON_build_pc_child_file_name,
                         BE_COMMON_create_ccp_file_name}) {
        std::strcpy(p, "keep");
        builder(p, "..", "1");
        EXPECT_STREQ(p, "");
        // Filled again so that the second check cannot pass on the empty string left by the first.
        std::strcpy(p, "keep");
        builder(p, "0000A", "C:\\x");
        EXPECT_STREQ(p, "");
    }
}

// The builders look for a record under the name that OS_FILE_build_filetype gives. If that file
// exists its path is returned; if not, the .dsect name is the fallback, whether or not such a file
// exists.
TEST(BeNamesRun, StatusAndBackupPreferTheAgentsOwnRecord) {
    testsupport::AgentDir dir;
    OS_PROC_set_prod_dir(dir.path().c_str());
    char p[BE_COMMON_PATH_SIZE];
    BE_COMMON_build_status_name(p, "0000A", "10");
    EXPECT_STREQ(p, "STATUS\\0000A_0a.dsect");   // even though no such file exists
    BE_COMMON_build_backup_name(p, "0000A", "10");
    EXPECT_STREQ(p, "BACKUP\\0000A_0a.dsect");

    for (int kind : {OS_FILE_TYPE_STATUS, OS_FILE_TYPE_BACKUP}) {
        char name[OS_FILE_PATH_SIZE] = "0000A";
        char full[OS_FILE_PATH_SIZE] = "";
        char file[OS_FILE_PATH_SIZE] = "";
        // The path is asked for instead of being spelled out, so the test follows whatever naming
        // the OS layer uses for run 10.
        ASSERT_EQ(OS_FILE_build_filetype(name, 10, full, file, kind), 1);
        std::string os = full;
        // The builder returns backslashes, while the test directory is written with forward
        // slashes.
        for (char& ch : os) ch = ch == '\\' ? '/' : ch;
        dir.write(os, "x");
        if (kind == OS_FILE_TYPE_STATUS)
            BE_COMMON_build_status_name(p, "0000A", "10");
        else
            BE_COMMON_build_backup_name(p, "0000A", "10");
        EXPECT_STREQ(p, full);
        // Guards the check above: if both names were equal, it would pass without showing any
        // preference.
        EXPECT_STRNE(p, kind == OS_FILE_TYPE_STATUS ? "STATUS\\0000A_0a.dsect" : "BACKUP\\0000A_0a.dsect");
    }
}

// Both numbers lose their leading zeros here, and the run stays decimal: 0000A and 00010 give
// A_10. The cache file name, by contrast, keeps the zeros of the order number.
TEST(BeNamesJobTrace, NameDropsLeadingZeros) {
    char p[BE_COMMON_PATH_SIZE] = "keep";
    EXPECT_EQ(BE_COMMON_build_job_trace_filename(p, "0000A", "00010"), 1);
    EXPECT_STREQ(p, "cm\\SAP\\jobtrace\\job_trace_A_10.txt");
    EXPECT_EQ(BE_COMMON_build_job_trace_filename(p, "0000A", "0000"), 1);
    EXPECT_STREQ(p, "cm\\SAP\\jobtrace\\job_trace_A_.txt");
    std::strcpy(p, "keep");
    // Empty, null, ".." and numbers with a separator all give 2, and the buffer keeps its content
    // through all four calls.
    EXPECT_EQ(BE_COMMON_build_job_trace_filename(p, "", "1"), 2);
    EXPECT_EQ(BE_COMMON_build_job_trace_filename(p, "1", nullptr), 2);
    EXPECT_EQ(BE_COMMON_build_job_trace_filename(p, "..", "1"), 2);
    EXPECT_EQ(BE_COMMON_build_job_trace_filename(p, "1", "a\\b"), 2);
    EXPECT_STREQ(p, "keep");
}

}  // namespace
