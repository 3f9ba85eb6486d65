// Job output, job traces, the extractor log, PROCID files and parameter files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <ostream>
#include <string>

#include "common/be_common.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

namespace {

using sapmodtest::Attrs;

// Shared by the faked clock and by local_text, so that expected time stamps can be compared
// exactly.
constexpr std::int64_t kNow = 1700000000;

// Formats kNow in local time, so the expected names and stamps follow the time zone of the machine
// that runs the tests.
std::string local_text(const char* format) {
    std::time_t t = static_cast<std::time_t>(kNow);
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// Parameters are cleared before and after each test because they are kept outside the fixture, and
// values loaded from one temporary agent directory must not answer for the next.
class BeFiles : public ::testing::Test {
protected:
    void SetUp() override { GM_PARAM_clear(); }
    void TearDown() override { GM_PARAM_clear(); }
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock{kNow};
};

// The paths are given with backslashes and read back with slashes: both must lead to the same file
// under the agent directory.
TEST_F(BeFiles, SysoutAppendsBytesAndReportsTheNewSize) {
    ULVError err{};
    EXPECT_EQ(BE_COMMON_update_sysout("SYSOUT\\X.DAT", "first", &err), 0);
    EXPECT_EQ(BE_COMMON_update_sysout("SYSOUT\\X.DAT", "\nsecond", &err), 0);
    EXPECT_EQ(dir.read("SYSOUT/X.DAT"), "first\nsecond");
    EXPECT_EQ(BE_COMMON_update_sysout("NOSUCHDIR\\X.DAT", "x", &err), 1);
    EXPECT_EQ(err.code, 0);   // the record is not filled

    // The file name joins the order number as it stands with the run number in a shorter form: run
    // 00010 becomes A, the digit for ten, giving 0000A_A.DAT.
    Attrs req{{"ORDERNO", "0000A"}, {"RUNNO", "00010"}};
    Attrs out{{"SYSOUTSIZE", "0000000000"}};
    // The -1 makes the error block take its code from the message, so "123 Job failed" is split
    // into code 123 and text "Job failed".
    EXPECT_EQ(BE_COMMON_handle_update_sysout(req.get(), out.get(), "ignored", "ignored", "123 Job failed", -1, &err), 0);
    const std::string block = "Kestrio detected the following SAP error:\n\tError message: Job failed\n\tError code: 123\n";
    EXPECT_EQ(dir.read("SYSOUT/0000A_A.DAT"), block);
    // The size replaces the ten zeros as a plain decimal number, without padding.
    EXPECT_EQ(out.value("SYSOUTSIZE"), std::to_string(block.size()));

    // Without SYSOUTSIZE in the output the sysout is still appended.
    Attrs bare;
    EXPECT_EQ(BE_COMMON_handle_update_sysout(req.get(), bare.get(), nullptr, nullptr, "oops", 9, &err), 0);
    EXPECT_EQ(dir.read("SYSOUT/0000A_A.DAT"),
              block + "Kestrio detected the following SAP error:\n\tError message: oops\n\tError code: 9\n");
    // The size is stored just where the entry exists already; it is not added to a list that lacks
    // it.
    EXPECT_EQ(bare.get()->count, 0);

    // No order number: nothing is written and the failure is reported.
    Attrs none{{"RUNNO", "1"}};
    EXPECT_EQ(BE_COMMON_handle_update_sysout(none.get(), out.get(), nullptr, nullptr, "x", 1, &err), 1);
}

// sap_dat is the content of DATA/SAP.dat, and written tells whether the trace line is expected in
// the job's file.
struct JobTraceCase {
    const char* sap_dat;   // nullptr: no key
    bool written;
};

void PrintTo(const JobTraceCase& c, std::ostream* os) { *os << (c.sap_dat ? c.sap_dat : "no key"); }

class BeJobTrace : public ::testing::TestWithParam<JobTraceCase> {};

// The call returns 1 whether the line is written or switched off, so the content of the file is
// what tells the two apart. This suite does not use BeFiles and has to clear the parameters
// itself.
TEST_P(BeJobTrace, CreateJobTraceDecides) {
    GM_PARAM_clear();
    testsupport::AgentDir dir;
    testsupport::ScopedFakeClock clock{kNow};
    // Writing a placeholder brings the jobtrace folder into being; the trace call does not create
    // it and fails with 2 when it is missing.
    dir.write("cm/SAP/jobtrace/.keep", "");
    if (GetParam().sap_dat != nullptr) dir.write("DATA/SAP.dat", GetParam().sap_dat);
    EXPECT_EQ(BE_COMMON_write_job_trace("0000A", "00010", "Job 50% done %s"), 1);
    std::string expected = GetParam().written ? local_text("%Y-%m-%d %H:%M:%S") + " Job 50% done %s\n" : "";
    EXPECT_EQ(dir.read("cm/SAP/jobtrace/job_trace_A_10.txt"), expected);
    GM_PARAM_clear();
}

// Tracing is on when the key is absent, and for Y and YES. N, an empty value and a lowercase y
// turn it off, so the comparison is case-sensitive.
INSTANTIATE_TEST_SUITE_P(Table, BeJobTrace,
                         ::testing::Values(JobTraceCase{nullptr, true}, JobTraceCase{"CREATE_JOB_TRACE Y\n", true},
                                           JobTraceCase{"CREATE_JOB_TRACE YES\n", true},
                                           JobTraceCase{"CREATE_JOB_TRACE N\n", false},
                                           JobTraceCase{"CREATE_JOB_TRACE\n", false},
                                           JobTraceCase{"CREATE_JOB_TRACE y\n", false}));

TEST_F(BeFiles, JobTraceAppendsEachLineWhole) {
    // Lines go after what the file holds, each whole and in order: a short one, one longer than
    // any fixed line room (with format characters taken as they are), and a line with no message.
    dir.write("cm/SAP/jobtrace/job_trace_A_10.txt", "kept\n");
    // The clock stands still, so the three lines carry one and the same stamp.
    const std::string stamp = local_text("%Y-%m-%d %H:%M:%S");
    const std::string long_message = "API : " + std::string(3000, 'x') + " %s %n";
    EXPECT_EQ(BE_COMMON_write_job_trace("0000A", "00010", "short"), 1);
    EXPECT_EQ(BE_COMMON_write_job_trace("0000A", "00010", long_message.c_str()), 1);
    EXPECT_EQ(BE_COMMON_write_job_trace("0000A", "00010", nullptr), 1);
    EXPECT_EQ(dir.read("cm/SAP/jobtrace/job_trace_A_10.txt"),
              "kept\n" + stamp + " short\n" + stamp + " " + long_message + "\n" + stamp + " \n");
}

// 2 is the failure result, as against the 1 that a written or a switched-off line gives. The order
// number becomes part of the file name, which is why an empty one and one with path parts are
// refused.
TEST_F(BeFiles, JobTraceFailsWithoutNumbersOrFolder) {
    EXPECT_EQ(BE_COMMON_write_job_trace("", "1", "m"), 2);
    EXPECT_EQ(BE_COMMON_write_job_trace("../x", "1", "m"), 2);
    EXPECT_EQ(BE_COMMON_write_job_trace("0000A", "1", "m"), 2);   // cm\SAP\jobtrace is missing
}

TEST_F(BeFiles, ExtractorLogLineGoesToTheAgentDirectoryWhereverTheHostIs) {
    testsupport::ConfigTables tables{dir};
    tables.set("CONFIG", "AGENT_DIR", dir.path() + "/");
    // The text is a printf format here, unlike the message of the job trace, so the doubled
    // percent sign comes out as one.
    EXPECT_EQ(BE_COMMON_XT_write_log("request %d of %s: 100%%", 7, "qrnxt"), 0);
    const std::string name = "PROCLOG/xt_log_" + local_text("%Y%m%d") + ".log";
    const std::string stamp = local_text("%m%d") + " " + local_text("%H:%M:%S");
    EXPECT_EQ(dir.read(name), stamp + " request 7 of qrnxt: 100%\n");
    std::string big(3000, 'z');
    EXPECT_EQ(BE_COMMON_XT_write_log("%s", big.c_str()), 0);   // cut, not overrun
    // The message is cut to 1199 characters and still gets its newline. The next check makes sure
    // that not one character more got through.
    EXPECT_NE(dir.read(name).find(std::string(1199, 'z') + "\n"), std::string::npos);
    EXPECT_EQ(dir.read(name).find(std::string(1200, 'z')), std::string::npos);

    // AGENT_DIR without its trailing separator; then a host whose current directory is another,
    // with a proclog of its own: the line still goes to the agent directory's.
    tables.set("CONFIG", "AGENT_DIR", dir.path());
    EXPECT_EQ(BE_COMMON_XT_write_log("no separator"), 0);
    EXPECT_NE(dir.read(name).find(stamp + " no separator\n"), std::string::npos);
    // A lowercase proclog in another directory acts as a decoy: a path taken relative to the
    // current directory would put the line there.
    const std::string elsewhere = dir.path() + "/TEMP/elsewhere";
    std::filesystem::create_directories(elsewhere + "/proclog");
    ASSERT_EQ(::chdir(elsewhere.c_str()), 0);
    // The result is kept and checked after the way back, because the current directory belongs to
    // the whole process and a failed check must not leave it changed.
    const int rc = BE_COMMON_XT_write_log("from elsewhere");
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    EXPECT_EQ(rc, 0);
    EXPECT_NE(dir.read(name).find(stamp + " from elsewhere\n"), std::string::npos);
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere + "/proclog"));
}

// Where the agent directory's log cannot be had, the line is not written anywhere.
struct LostLogCase {
    const char* name;
    const char* agent_dir;   // nullptr: no AGENT_DIR; "<dir>": the test's agent directory
    bool proclog;            // the agent directory keeps its PROCLOG
};

void PrintTo(const LostLogCase& c, std::ostream* os) { *os << c.name; }

// BeFiles is already a test fixture, so the parameter comes in through WithParamInterface;
// TestWithParam would bring in a second Test base.
class BeLostLog : public BeFiles, public ::testing::WithParamInterface<LostLogCase> {};

TEST_P(BeLostLog, NothingIsWrittenAndTheResultIsOne) {
    const LostLogCase& c = GetParam();
    testsupport::ConfigTables tables{dir};
    // The path of the agent directory is known at run time only, so the table holds "<dir>" in its
    // place. A null leaves the setting out altogether.
    if (c.agent_dir != nullptr)
        tables.set("CONFIG", "AGENT_DIR", std::string(c.agent_dir) == "<dir>" ? dir.path() : c.agent_dir);
    if (!c.proclog) std::filesystem::remove_all(std::filesystem::path(dir.path()) / "PROCLOG");
    EXPECT_EQ(BE_COMMON_XT_write_log("lost"), 1);
    // Searches the whole tree, since a line written to a wrong folder counts as a failure too.
    // rfind from position 0 matches at the start of the name, so npos means that the file is no
    // extractor log.
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir.path()))
        EXPECT_EQ(e.path().filename().string().rfind("xt_log_", 0), std::string::npos) << e.path();
}

// The last argument turns the name field into the test name, so these names must be unique and
// hold just letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, BeLostLog,
                         ::testing::Values(LostLogCase{"NoAgentDir", nullptr, true},
                                           LostLogCase{"RelativeAgentDir", ".", true},
                                           LostLogCase{"NoProclog", "<dir>", false}),
                         [](const ::testing::TestParamInfo<LostLogCase>& info) { return std::string(info.param.name); });

// The second file lacks JOBCOUNT, to show what a partial result looks like: the call returns 1,
// but the owner and job name found before the gap are stored.
TEST_F(BeFiles, ProcidFileGivesOwnerJobNameAndCount) {
    dir.write("PROCID/0000A_A.DAT", "EXTERNAL_USER_NAME  jdoe\nJOBNAME  PAYROLL\nJOBCOUNT  12345678\n");
    dir.write("PROCID/0000A_B.DAT", "EXTERNAL_USER_NAME  jdoe\nJOBNAME  PAYROLL\n");
    char owner[33] = "";
    char job[33] = "";
    char count[9] = "";
    ULVError err{};
    EXPECT_EQ(BE_COMMON_brake_procid("PROCID\\0000A_A.DAT", owner, job, count, &err), 0);
    EXPECT_STREQ(owner, "jdoe");
    EXPECT_STREQ(job, "PAYROLL");
    EXPECT_STREQ(count, "12345678");

    char owner2[33] = "";
    char job2[33] = "";
    // Filled beforehand, so that the check below can tell an untouched buffer from an emptied one.
    char count2[9] = "none";
    EXPECT_EQ(BE_COMMON_brake_procid("PROCID\\0000A_B.DAT", owner2, job2, count2, &err), 1);
    EXPECT_STREQ(err.text, "Can not retrieve value of attribute 'JOBCOUNT' from PROCID file");
    EXPECT_STREQ(owner2, "jdoe");
    EXPECT_STREQ(job2, "PAYROLL");
    EXPECT_STREQ(count2, "none");

    EXPECT_EQ(BE_COMMON_brake_procid("PROCID\\NONE.DAT", owner, job, count, &err), 1);
    EXPECT_STREQ(err.text, "Failed to load ProcID file: 'PROCID\\NONE.DAT'");
}

// A successful lock hands back the record that unlock needs. A lock in a missing directory and an
// unlock of null both return 1.
TEST_F(BeFiles, LockAndUnlock) {
    dir.write("TEMP/lock.txt", "x");
    fd_reg* rec = nullptr;
    EXPECT_EQ(BE_COMMON_lock_file(&rec, "TEMP\\lock.txt"), 0);
    EXPECT_EQ(BE_COMMON_unlock_file(rec), 0);
    EXPECT_EQ(BE_COMMON_lock_file(&rec, "NOSUCH\\lock.txt"), 1);
    EXPECT_EQ(BE_COMMON_unlock_file(nullptr), 1);
}

// Fixes the line format: the key padded to 35 characters, a space, the value and a newline. SHORT
// gets 30 blanks; the 40-character key is neither cut nor padded. A value ends after 2048
// characters.
TEST_F(BeFiles, ListSaveWritesExactBytes) {
    ULVLIST_handle_typ list{};
    std::string key40(40, 'K');
    std::string value3000(3000, 'v');
    ASSERT_EQ(BE_COMMON_ioalist_append(&list, "SHORT", "one", 0), 0);
    ASSERT_EQ(BE_COMMON_ioalist_append(&list, key40.c_str(), value3000.c_str(), 0), 0);
    // The last argument 1 puts %% before the name, and these two characters count towards the 35.
    // The carriage return and the newline each become a blank, otherwise "INJECTED yes" would be
    // read back as an entry of its own.
    ASSERT_EQ(BE_COMMON_ioalist_append(&list, "VAR", "a\r\nINJECTED yes", 1), 0);
    // 1 is success for the save calls, unlike the 0 that append and most calls in these tests
    // return.
    EXPECT_EQ(BE_COMMON_list_save(&list, "TEMP\\saved.dat"), 1);
    std::string expected = "SHORT" + std::string(30, ' ') + " one\n" + key40 + " " + std::string(2048, 'v') + "\n" +
                           "%%VAR" + std::string(30, ' ') + " a  INJECTED yes\n";
    EXPECT_EQ(dir.read("TEMP/saved.dat"), expected);
    EXPECT_NE(BE_COMMON_list_save(&list, "NOSUCH\\saved.dat"), 1);
    // Lines that only the close would bring to the disk, and it cannot: the save fails, and
    // hands back no text of what it wrote.
    if (::access("/dev/full", W_OK) == 0) {
        // Filled beforehand to prove that a failed save empties the text instead of leaving the
        // old one.
        std::string written = "left over";
        EXPECT_NE(BE_COMMON_list_save_text(&list, "/dev/full", 1, &written), 1);
        EXPECT_EQ(written, "");
    }
    GM_PARAM_list_clear(&list);
}

// A list whose lines fill many blocks of the file is saved whole over a longer file, and the
// text handed back is the file's, byte for byte; saved without commit it reads the same.
TEST_F(BeFiles, ALongListIsSavedWholeAndHandedBackAsWritten) {
    ULVLIST_handle_typ list{};
    std::string expected;
    for (int i = 0; i < 40; ++i) {
        const std::string key = "KEY" + std::to_string(i);
        // The lengths rise by 97 and wrap at 2100: entry 0 is empty, entry 21 has 2037 characters
        // and entry 22 has 34. They stay below the cut at 2048, so the values here are saved
        // whole.
        const std::string value = std::string(static_cast<std::size_t>(i) * 97 % 2100, 'a' + i % 26);
        ASSERT_EQ(BE_COMMON_ioalist_append(&list, key.c_str(), value.c_str(), 0), 0);
        expected += key + std::string(35 - key.size(), ' ') + " " + value.substr(0, 2048) + "\n";
    }
    // Guards the point of the test should the sizes above be changed. They now give 39340 bytes:
    // 40 lines of 37 bytes for key, space and newline, plus 37860 of values.
    ASSERT_GT(expected.size(), 30000u);
    for (int commit : {1, 0}) {
        // The old file is 5000 bytes longer than the new content, so a save that did not cut it
        // would leave a tail of x's.
        dir.write("TEMP/long.dat", std::string(expected.size() + 5000, 'x'));
        std::string written = "left over";
        ASSERT_EQ(BE_COMMON_list_save_text(&list, "TEMP\\long.dat", commit, &written), 1) << commit;
        EXPECT_EQ(dir.read("TEMP/long.dat"), expected) << commit;
        EXPECT_EQ(written, expected) << commit;
    }
    GM_PARAM_list_clear(&list);
}

TEST_F(BeFiles, ParameterFileGetSetAndDefault) {
    ULVError err{};
    dir.write("TEMP/p.dat", "A  1\nB  two\n");
    // Setting replaces the value of a key that is there and adds a key that is not, as the next
    // call does with C.
    EXPECT_EQ(BE_COMMON_set_data_to_file("TEMP\\p.dat", "B", "three", &err), 0);
    EXPECT_EQ(BE_COMMON_set_data_to_file("TEMP\\p.dat", "C", "new", &err), 0);
    char v[16] = "";
    // The maximum does not count the terminator: 15 characters need the 16 bytes of v.
    EXPECT_EQ(BE_COMMON_get_data_from_file("TEMP\\p.dat", "B", 15, v, &err), 0);
    EXPECT_STREQ(v, "three");
    EXPECT_EQ(BE_COMMON_get_data_from_file("TEMP\\p.dat", "C", 2, v, &err), 0);
    EXPECT_STREQ(v, "ne");   // at most max size characters
    std::strcpy(v, "keep");
    // A missing key gives 3 and leaves the buffer alone, so a caller can put its own default there
    // first.
    EXPECT_EQ(BE_COMMON_get_data_from_file("TEMP\\p.dat", "Z", 15, v, &err), 3);
    EXPECT_STREQ(v, "keep");
    char big[4096] = "";
    // This call has result codes of its own: 1 for found, 6 for a missing key and 2 for a missing
    // file. It takes no maximum, so the buffer must be large enough for the value.
    EXPECT_EQ(BE_COMMON_get_value_from_file("TEMP\\p.dat", "A", big), 1);
    EXPECT_STREQ(big, "1");
    EXPECT_EQ(BE_COMMON_get_value_from_file("TEMP\\p.dat", "Z", big), 6);
    EXPECT_EQ(BE_COMMON_get_value_from_file("TEMP\\none.dat", "A", big), 2);

    // A DEFAULT line answers for keys that the file does not hold. The autoedit call is given the
    // bare name and finds the line that starts with %%.
    dir.write("TEMP/d.dat", "DEFAULT  fallback\n%%JOBMODE  RUN_ORG\n");
    EXPECT_EQ(BE_COMMON_get_data_from_file("TEMP\\d.dat", "ANY", 15, v, &err), 0);
    EXPECT_STREQ(v, "fallback");
    EXPECT_EQ(BE_COMMON_get_autoedit_from_file("TEMP\\d.dat", "JOBMODE", 15, v, &err), 0);
    EXPECT_STREQ(v, "RUN_ORG");

    // Missing file: an error, or silence and an emptied buffer with '?'.
    ULVError quiet{};
    // The output buffer is also an input: a question mark as its first character tells the call
    // that a missing file is acceptable. The result is still 1, but the error record stays empty.
    std::strcpy(v, "?x");
    EXPECT_EQ(BE_COMMON_get_data_from_file("TEMP\\none.dat", "A", 15, v, &quiet), 1);
    EXPECT_STREQ(v, "");
    EXPECT_EQ(quiet.code, 0);
    EXPECT_STREQ(quiet.text, "");
    std::strcpy(v, "x");
    EXPECT_EQ(BE_COMMON_get_data_from_file("TEMP\\none.dat", "A", 15, v, &err), 1);
    EXPECT_STREQ(err.text, "Failed to load file: 'TEMP\\none.dat'");
    // Setting a value does not create the file; it has to exist.
    EXPECT_EQ(BE_COMMON_set_data_to_file("TEMP\\none.dat", "A", "1", &err), 1);
}

// Returns a marker for a missing key, so that a check can tell it from an entry with an empty
// value.
std::string entry_value(ULVLIST_handle_typ* list, const char* key) {
    char* v = nullptr;
    return GM_PARAM_list_get_ptr(list, key, &v) == 1 ? std::string(v) : std::string("<absent>");
}

TEST_F(BeFiles, LongValuesReplaceInPlaceAndRefusalsChangeNothing) {
    ULVLIST_handle_typ list{};
    BE_COMMON_ioalist_append(&list, "A", "1", 0);
    BE_COMMON_ioalist_append(&list, "MSG", "old", 0);
    BE_COMMON_ioalist_append(&list, "Z", "26", 0);
    // Exactly the maximum is accepted. One character more is refused with 2, and the entry keeps
    // the value it had.
    std::string limit(BE_COMMON_LONG_VALUE_MAX, 'L');
    EXPECT_EQ(BE_COMMON_list_set_long_value(&list, "MSG", limit.c_str()), 1);
    EXPECT_EQ(entry_value(&list, "MSG"), limit);
    std::string over(BE_COMMON_LONG_VALUE_MAX + 1, 'O');
    EXPECT_EQ(BE_COMMON_list_set_long_value(&list, "MSG", over.c_str()), 2);
    EXPECT_EQ(entry_value(&list, "MSG"), limit);
    EXPECT_EQ(BE_COMMON_list_set_long_value(&list, "NEW", "n"), 1);
    // Order: the replaced entry keeps its place, a new key goes to the end.
    std::string keys;
    char* k = nullptr;
    char* v = nullptr;
    // Reading goes on from a position kept in the list, so it has to be put back to the start
    // before the walk.
    GM_PARAM_list_reset(&list);
    while (GM_PARAM_list_next(&list, &k, &v) == 1) keys += std::string(k) + ",";
    EXPECT_EQ(keys, "A,MSG,Z,NEW,");
    GM_PARAM_list_clear(&list);
    // A cleared list can be used again, and setting a value in an empty list adds its first entry.
    EXPECT_EQ(BE_COMMON_list_set_long_value(&list, "FIRST", "f"), 1);
    EXPECT_EQ(entry_value(&list, "FIRST"), "f");
    GM_PARAM_list_clear(&list);
}

TEST_F(BeFiles, RuleTablesAccountListsAndJcoTables) {
    dir.write("cm/SAP/data/rules.dat", "[R1]\nK v\n");
    ULVLIST_handle_typ sections{};
    ULVError err{};
    // The bare file name is looked up under cm\SAP\data, as the path in the error text below
    // shows.
    EXPECT_EQ(BE_COMMON_load_ruletable(&sections, "rules.dat", &err), 0);
    EXPECT_EQ(sections.count, 1);
    GM_PARAM_subtable_list_clear(&sections);
    EXPECT_EQ(BE_COMMON_load_ruletable(&sections, "none.dat", &err), 1);
    EXPECT_STREQ(err.text, "Could not load rulefile 'cm\\SAP\\data\\none.dat'");

    ULVLIST_handle_typ accounts{};
    EXPECT_EQ(BE_COMMON_add_to_acc_list(&accounts, "PROD"), 0);
    // Names are compared with regard to case, so prod is a second account. The repeated PROD adds
    // nothing but still returns 0, and the count stays at 2.
    EXPECT_EQ(BE_COMMON_add_to_acc_list(&accounts, "prod"), 0);
    EXPECT_EQ(BE_COMMON_add_to_acc_list(&accounts, "PROD"), 0);
    EXPECT_EQ(accounts.count, 2);
    ULVLIST_clear(&accounts);

    BE_SAPR3_JCO_table table{};
    for (int i = 0; i < 2; ++i) {
        ULVLIST_handle_typ row{};
        BE_COMMON_ioalist_append(&row, "F", "x", 0);
        // The list header goes into the table by its size. The row must not be cleared here,
        // because its entries now belong to the table and are freed with it.
        ULVLIST_append(&table.rows, &row, sizeof row);
    }
    BE_COMMON_JCO_table_delete(&table);   // the rows' lists are freed too (ASan checks)
    EXPECT_EQ(table.rows.count, 0);
    BE_COMMON_JCO_table_delete(nullptr);
}

}  // namespace
