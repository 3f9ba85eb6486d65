/*
 * Checks how job files are named, written, replaced and deleted, using real files. The fixture
 * makes the trace tap's folder the product directory, so the relative paths built by the job-file
 * functions land there and can be read back. The name cases cover the order and run number rules.
 * The later tests follow a parameter list from BACKUP through TEMP to STATUS, with failures at the
 * write and at the move, and look in the trace for the messages.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/agent/util/ag_jobfile.h"
#include "runtime/core/gm_param.h"
#include "runtime/os/os_file.h"
#include "runtime/os/os_proc.h"
#include "tests/support/fake_clock.h"
#include "tests/support/trace_tap.h"

namespace {

class AgJobFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The list has to be initialised before add() appends to it; TearDown clears what the test
        // appended.
        ULVLIST_init(&list_);
        OS_PROC_set_prod_dir(tap_.dir().path().c_str());
    }
    void TearDown() override { GM_PARAM_list_clear(&list_); }

    void add(const std::string& key, const std::string& value) {
        GM_PARAM_list_append(&list_, key.c_str(), value.c_str());
    }
    std::string read(const std::string& rel) const { return tap_.dir().read(rel); }
    bool exists(const std::string& rel) const { return tap_.dir().exists(rel); }

    testsupport::TraceTap tap_{6};
    testsupport::ScopedFakeClock clock_;
    ULVLIST_handle_typ list_{};
};

struct NameCase {
    const char* label;
    const char* orderno;
    const char* runno;
    const char* status;   // expected path, nullptr = refused
};

class AgJobFileNameTest : public AgJobFileTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(AgJobFileNameTest, BuildsTheStatusPathOrRefusesTheNumbers) {
    const NameCase& c = GetParam();
    // The buffer starts as "x" so that the refused cases prove the path is emptied, not just left
    // alone.
    char path[OS_FILE_PATH_SIZE] = "x";
    const int rc = AG_JOBFILE_build_path(c.orderno, c.runno, AG_JOBFILE_STATUS, path, sizeof path);
    if (c.status == nullptr) {
        EXPECT_EQ(rc, 2);
        EXPECT_STREQ(path, "");
    } else {
        EXPECT_EQ(rc, 1);
        EXPECT_STREQ(path, c.status);
    }
}

// The run number is read as decimal, blanks and leading zeros allowed, and written as four base-36
// digits: 35 gives 000z, 36 gives 0010 and " 00016 " gives 000g. The highest is 36^4 - 1 =
// 1679615, or zzzz; one more would need a fifth digit. An order number has exactly five characters
// and may contain a blank, but not a slash or a colon, which would change the folder or drive.
INSTANTIATE_TEST_SUITE_P(
    Names, AgJobFileNameTest,
    ::testing::Values(NameCase{"Run0", "00ABC", "0", "STATUS\\00ABC_0000.dsect"},
                      NameCase{"Run1", "00ABC", "1", "STATUS\\00ABC_0001.dsect"},
                      NameCase{"Run35", "00ABC", "35", "STATUS\\00ABC_000z.dsect"},
                      NameCase{"Run36", "00ABC", "36", "STATUS\\00ABC_0010.dsect"},
                      NameCase{"RunPadded", "0 1x2", " 00016 ", "STATUS\\0 1x2_000g.dsect"},
                      NameCase{"RunHighest", "00ABC", "1679615", "STATUS\\00ABC_zzzz.dsect"},
                      NameCase{"RunTooHigh", "00ABC", "1679616", nullptr},
                      NameCase{"RunNegative", "00ABC", "-1", nullptr},
                      NameCase{"RunNotANumber", "00ABC", "12a", nullptr},
                      NameCase{"RunEmpty", "00ABC", "", nullptr},
                      NameCase{"RunNull", "00ABC", nullptr, nullptr},
                      NameCase{"OrderDotDot", "..\x01", "1", nullptr},
                      NameCase{"OrderSlash", "a/b12", "1", nullptr},
                      NameCase{"OrderDrive", "C:x12", "1", nullptr},
                      NameCase{"OrderShort", "ABCD", "1", nullptr},
                      NameCase{"OrderLong", "ABCDEF", "1", nullptr},
                      NameCase{"OrderNull", nullptr, "1", nullptr}),
    [](const ::testing::TestParamInfo<NameCase>& i) { return std::string(i.param.label); });

TEST_F(AgJobFileTest, TheKindsShareTheNameInTheirFolders) {
    char path[OS_FILE_PATH_SIZE];
    ASSERT_EQ(AG_JOBFILE_build_path("00ABC", "1", AG_JOBFILE_BACKUP, path, sizeof path), 1);
    EXPECT_STREQ(path, "BACKUP\\00ABC_0001.dsect");
    ASSERT_EQ(AG_JOBFILE_build_path("00ABC", "1", AG_JOBFILE_TEMP, path, sizeof path), 1);
    EXPECT_STREQ(path, "TEMP\\00ABC_0001.dsect");
    EXPECT_EQ(AG_JOBFILE_build_path("00ABC", "1", 36, path, sizeof path), 2);
    // The whole path needs 23 characters and a terminator, so a size of 10 is refused and the path
    // is emptied, not cut short.
    EXPECT_EQ(AG_JOBFILE_build_path("00ABC", "1", AG_JOBFILE_STATUS, path, 10), 2);
    EXPECT_STREQ(path, "");
}

// Short keys are padded so that their values line up, while the 40-character key is kept whole and
// followed by one blank. The 3000-character value is cut to 2048. The four private keys are left
// out of the file.
TEST_F(AgJobFileTest, TheStatusFileReplacesTheBackupAndKeepsPrivateKeysOut) {
    const std::string long_key(40, 'K');
    add("STATUS_FILE_VERSION", "01");
    add("PASSWORD", "secret1");
    add(long_key, "v");
    add("PASSWORD_KEY", "secret2");
    add("KEY_PASSPHRASE", "secret3");
    add("INSTREAM_SCRIPT", "secret4");
    add("CMDLINE", std::string(3000, 'c'));
    add("JOBSTATUS", "4");
    ASSERT_EQ(AG_JOBFILE_write_backup(&list_, "00ABC", "36"), 1);
    ASSERT_TRUE(exists("BACKUP/00ABC_0010.dsect"));

    ASSERT_EQ(AG_JOBFILE_write_status(&list_, "00ABC", "36"), 1);
    const std::string expected = "STATUS_FILE_VERSION                 01\n" + long_key + " v\n" +
                                 "CMDLINE                             " + std::string(2048, 'c') + "\n" +
                                 "JOBSTATUS                           4\n";
    EXPECT_EQ(read("STATUS/00ABC_0010.dsect"), expected);
    // The backup goes only after the STATUS file is in place, and TEMP is empty again because its
    // file was moved, not copied.
    EXPECT_FALSE(exists("BACKUP/00ABC_0010.dsect"));
    EXPECT_FALSE(exists("TEMP/00ABC_0010.dsect"));
    // The four private values share this word, so one search covers them all in the trace.
    EXPECT_FALSE(tap_.contains("secret"));

    // The file reads back as the same list, without the private keys.
    ULVLIST_handle_typ back{};
    ULVLIST_init(&back);
    ASSERT_EQ(GM_PARAM_load_file(&back, "STATUS\\00ABC_0010.dsect"), 1);
    char value[64] = {};
    EXPECT_EQ(GM_PARAM_list_get(&back, "JOBSTATUS", value, sizeof value), 1);
    EXPECT_STREQ(value, "4");
    EXPECT_NE(GM_PARAM_list_get(&back, "PASSWORD", value, sizeof value), 1);
    GM_PARAM_list_clear(&back);
}

// The list is written to TEMP first and then moved to STATUS. When the move fails, both the backup
// and the complete TEMP file must survive, since the job's data would otherwise be lost.
TEST_F(AgJobFileTest, AFailedMoveLeavesTheBackupAndTheTempFile) {
    add("JOBSTATUS", "2");
    ASSERT_EQ(AG_JOBFILE_write_backup(&list_, "00ABC", "1"), 1);
    // A folder in the STATUS file's place makes the move fail.
    tap_.dir().write("STATUS/00ABC_0001.dsect/inner", "x");
    EXPECT_EQ(AG_JOBFILE_write_status(&list_, "00ABC", "1"), 2);
    EXPECT_TRUE(tap_.contains("Cannot rename TEMP\\00ABC_0001.dsect to STATUS\\00ABC_0001.dsect"));
    EXPECT_EQ(read("BACKUP/00ABC_0001.dsect"), "JOBSTATUS                           2\n");
    EXPECT_EQ(read("TEMP/00ABC_0001.dsect"), "JOBSTATUS                           2\n");
}

TEST_F(AgJobFileTest, AnUnwritableTempFileIsReportedUnderTheStatusPath) {
    add("JOBSTATUS", "4");
    // A folder in the TEMP file's place makes the write itself fail, one step before the move. The
    // message names the STATUS path, the file the caller asked for.
    tap_.dir().write("TEMP/00ABC_0001.dsect/inner", "x");
    EXPECT_EQ(AG_JOBFILE_write_status(&list_, "00ABC", "1"), 2);
    EXPECT_TRUE(tap_.contains("Failed to save STATUS\\00ABC_0001.dsect"));
    EXPECT_FALSE(exists("STATUS/00ABC_0001.dsect"));
}

TEST_F(AgJobFileTest, RefusedNumbersWriteNothing) {
    add("JOBSTATUS", "4");
    // This order number has the right length, so it is the path characters that get it refused.
    // The next call has a good order number and a bad run number, which gives the other message.
    EXPECT_EQ(AG_JOBFILE_write_backup(&list_, "../x1", "1"), 2);
    EXPECT_EQ(AG_JOBFILE_write_status(&list_, "00ABC", "x"), 2);
    EXPECT_TRUE(tap_.contains("cannot name a job file"));
    EXPECT_TRUE(tap_.contains("is not a number of 0 to 1679615"));
}

TEST_F(AgJobFileTest, TheCpDataFileIsDeletedByOrderAndRun) {
    // Run 42 is 1 * 36 + 6, hence 0016 in the name.
    tap_.dir().write("TEMP/CP_DATA_0001a_0016", "CP_DATA x\n");
    AG_SUBMIT_delete_cpdata_file("0001a", "x");   // refused: nothing happens
    EXPECT_TRUE(exists("TEMP/CP_DATA_0001a_0016"));
    AG_SUBMIT_delete_cpdata_file("0001a", "42");
    EXPECT_FALSE(exists("TEMP/CP_DATA_0001a_0016"));
    AG_SUBMIT_delete_cpdata_file("0001a", "42");   // already gone: no harm
}

}  // namespace
