// Attribute lookups and appends, the accounts file, XBP versions, mixed case and agent settings.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "common/be_common.h"
#include "entry/be_env.h"
#include "runtime/core/gm_param.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"

namespace {

using sapmodtest::Attrs;

// The return value tells the outcome: 0 found, 1 error, 3 for an optional key that is empty or
// missing. The error record is filled only for outcome 1, and its code is a separate number: too
// long gives code 1, a missing mandatory value gives code 3.
TEST(BeLookupValue, MandatoryOptionalTooLongAndEmpty) {
    Attrs req{{"JOBNAME", "ABC"}, {"EMPTY", ""}, {"%%ODATE", "20260101"}};
    ULVError err{};
    char* v = nullptr;
    // The limit counts characters without the terminator and is inclusive, so "ABC" passes with 3
    // and is refused with 1.
    EXPECT_EQ(BE_COMMON_get_value(req.get(), "JOBNAME", &v, 3, 'M', &err), 0);
    EXPECT_STREQ(v, "ABC");
    EXPECT_EQ(BE_COMMON_get_value(req.get(), "JOBNAME", &v, 1, 'O', &err), 1);
    EXPECT_EQ(err.code, 1);
    EXPECT_STREQ(err.text, "Value 'ABC' is too long for key 'JOBNAME'.");
    // A fresh record is needed here: err still holds code 1 from the too-long case and could not
    // show that an optional miss leaves the code at 0.
    ULVError err2{};
    EXPECT_EQ(BE_COMMON_get_value(req.get(), "EMPTY", &v, 10, 'O', &err2), 3);
    EXPECT_EQ(err2.code, 0);
    EXPECT_EQ(BE_COMMON_get_value(req.get(), "MISSING", &v, 10, 'O', &err2), 3);
    EXPECT_EQ(BE_COMMON_get_value(req.get(), "EMPTY", &v, 10, 'M', &err2), 1);
    EXPECT_EQ(err2.code, 3);
    EXPECT_STREQ(err2.text, "The keyword 'EMPTY' is mandatory.");
    // A stored "%%" name is found without its prefix.
    EXPECT_EQ(BE_COMMON_get_value(req.get(), "ODATE", &v, 8, 'M', &err), 0);
    EXPECT_STREQ(v, "20260101");
}

TEST(BeLookupAppend, AppendsFreeTheOldStorageOnce) {
    Attrs req{{"A", "1"}};
    ULVError err{};
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(BE_COMMON_append_value(req.get(), ("K" + std::to_string(i)).c_str(), "v", &err), 0);
    }
    // The caller passes the bare name and the function adds the "%%", which is why the value is
    // read back below as "%%ODATE".
    EXPECT_EQ(BE_COMMON_append_autoedit(req.get(), "ODATE", "20260102"), 0);
    // One attribute from the constructor, twenty from the loop (K0 to K19) and one autoedit
    // variable make 22.
    EXPECT_EQ(req.get()->count, 22);
    EXPECT_EQ(req.value("%%ODATE"), "20260102");
    EXPECT_EQ(req.value("K19"), "v");
    // Setting changes the value of a variable that is already there; an unknown name is reported
    // with 2.
    EXPECT_EQ(BE_COMMON_set_autoedit(req.get(), "ODATE", "20260103"), 0);
    EXPECT_EQ(req.value("%%ODATE"), "20260103");
    EXPECT_EQ(BE_COMMON_set_autoedit(req.get(), "NOPE", "x"), 2);
    // A null request is refused, yet the error text is still filled in and names the keyword.
    EXPECT_EQ(BE_COMMON_append_value(nullptr, "X", "v", &err), 1);
    EXPECT_STREQ(err.text, "Failed to append keyword 'X'.");

    // Zero means yes here. The prefix must come first and be followed by at least one character,
    // so "%%" alone and "A%%" both give 1.
    EXPECT_EQ(BE_COMMON_isAutodetitVariable("%%A"), 0);
    EXPECT_EQ(BE_COMMON_isAutodetitVariable("%%"), 1);
    EXPECT_EQ(BE_COMMON_isAutodetitVariable("A%%"), 1);
}

// BE_ENV_isJob also answers 0 for yes. An order number without a run number is not enough, and a
// null request counts as no job.
TEST(BeLookupEnv, JobRequestNeedsOrderAndRun) {
    Attrs job{{"ORDERNO", "0000A"}, {"RUNNO", "1"}};
    Attrs half{{"ORDERNO", "0000A"}};
    char* o = nullptr;
    char* r = nullptr;
    EXPECT_EQ(BE_ENV_get_orderNo_and_runNo(job.get(), &o, &r), 0);
    EXPECT_STREQ(o, "0000A");
    EXPECT_STREQ(r, "1");
    EXPECT_EQ(BE_ENV_isJob(job.get()), 0);
    EXPECT_EQ(BE_ENV_isJob(half.get()), 1);
    EXPECT_EQ(BE_ENV_isJob(nullptr), 1);
}

class BeAccounts : public ::testing::Test {
protected:
    // The four accounts cover the version cases: PROD has a known version, TEST has none, OLD has
    // the lowest one and ODD an unknown one. Parameters are cleared before and after each test so
    // that values read from one test's files do not reach the next.
    void SetUp() override {
        GM_PARAM_clear();
        dir.write("DATA/sapacc.dat",
                  "[PROD]\nSAPR3-CLIENT 100\nXBP_VERSION XBP30\n[TEST]\nSAPR3-CLIENT 200\n[OLD]\nXBP_VERSION XBP10\n"
                  "[ODD]\nXBP_VERSION XBP99\n");
    }
    void TearDown() override { GM_PARAM_clear(); }
    testsupport::AgentDir dir;
};

// A job request takes its own cache file once that file exists, and a request may instead name a
// cache file directly. Otherwise DATA\sapacc.dat is used, and the call fails only when that is
// gone too.
TEST_F(BeAccounts, PicksTheCcpCacheOfAJobOrTheLocalFile) {
    char path[BE_COMMON_PATH_SIZE];
    Attrs plain;
    EXPECT_TRUE(BE_COMMON_get_account_file(path, plain.get()));
    EXPECT_STREQ(path, "DATA\\sapacc.dat");

    Attrs job{{"ORDERNO", "00012"}, {"RUNNO", "00003"}};
    EXPECT_TRUE(BE_COMMON_get_account_file(path, job.get()));
    EXPECT_STREQ(path, "DATA\\sapacc.dat");   // no cache yet
    // The run number loses its leading zeros in the cache name while the order number keeps them:
    // 00012 and 00003 give 00012_3.cache.
    dir.write("cm/SAP/ccp_cache/00012_3.cache", "[PROD]\nSAPR3-CLIENT 300\n");
    EXPECT_TRUE(BE_COMMON_get_account_file(path, job.get()));
    EXPECT_STREQ(path, "cm\\SAP\\ccp_cache\\00012_3.cache");
    char value[8] = {};
    ULVError err{};
    // The value 300 can only come from the cache, because the local file has 100 for the same
    // account and key.
    EXPECT_EQ(BE_COMMON_get_acc_param_val(job.get(), "PROD", "SAPR3-CLIENT", value, sizeof value, &err), 0);
    EXPECT_STREQ(value, "300");

    dir.write("cm/SAP/ccp_cache/central.cache", "[PROD]\nSAPR3-CLIENT 400\n");
    Attrs named{{"CcpCacheFileName", "cm\\SAP\\ccp_cache\\central.cache"}};
    EXPECT_TRUE(BE_COMMON_get_account_file(path, named.get()));
    EXPECT_STREQ(path, "cm\\SAP\\ccp_cache\\central.cache");
    // A named file outside the cache directory is never taken for an accounts file.
    dir.write("TEMP/central.cache", "[PROD]\nSAPR3-CLIENT 400\n");
    Attrs outside{{"CcpCacheFileName", "TEMP\\central.cache"}};
    EXPECT_TRUE(BE_COMMON_get_account_file(path, outside.get()));
    EXPECT_STREQ(path, "DATA\\sapacc.dat");

    // The cache files are still on disk, but the plain request neither names one nor has order and
    // run numbers, so nothing is left to fall back on.
    std::filesystem::remove(std::filesystem::path(dir.path()) / "DATA/sapacc.dat");
    EXPECT_FALSE(BE_COMMON_get_account_file(path, plain.get()));
    EXPECT_EQ(BE_COMMON_get_acc_param_val(plain.get(), "PROD", "SAPR3-CLIENT", value, sizeof value, &err), 1);
    EXPECT_STREQ(err.text, "Failed to get accounts file.");
}

TEST_F(BeAccounts, LooksUpKeysOfOneAccount) {
    Attrs req;
    ULVError err{};
    char value[4] = {};
    EXPECT_EQ(BE_COMMON_get_acc_param_val(req.get(), "TEST", "SAPR3-CLIENT", value, sizeof value, &err), 0);
    EXPECT_STREQ(value, "200");
    // A value that does not fit is cut without an error: a size of 3 leaves room for "20" of
    // "200", and the result is still 0.
    char small[3] = {};
    EXPECT_EQ(BE_COMMON_get_acc_param_val(req.get(), "TEST", "SAPR3-CLIENT", small, 3, &err), 0);
    EXPECT_EQ(std::string(small, 2), "20");
    // A missing key gives 2 and a missing account gives 1.
    EXPECT_EQ(BE_COMMON_get_acc_param_val(req.get(), "TEST", "NOKEY", value, sizeof value, &err), 2);
    // Section names are compared exactly.
    EXPECT_EQ(BE_COMMON_get_acc_param_val(req.get(), "prod", "SAPR3-CLIENT", value, sizeof value, &err), 1);
    // The code stays 0 although the text is set, so a caller has to go by the return value to
    // notice a missing account.
    EXPECT_EQ(err.code, 0);
    EXPECT_STREQ(err.text, "Failed to find account 'prod' in file DATA\\sapacc.dat");

    char longer[16] = "";
    // The number passed here counts characters, not buffer bytes: 2 yields "10" of "100", whereas
    // the lookup above needed a size of 3 for two characters.
    EXPECT_EQ(BE_COMMON_get_value_from_AccountFile(req.get(), "PROD", "SAPR3-CLIENT", longer, 2, &err), 0);
    EXPECT_STREQ(longer, "10");
    EXPECT_EQ(BE_COMMON_get_value_from_AccountFile(req.get(), "PROD", "NOKEY", longer, 10, &err), 2);
    EXPECT_EQ(err.code, 2);
    EXPECT_STREQ(err.text, "key 'NOKEY' was not found in account 'PROD'");
}

// An account without XBP_VERSION gets the default "2.0", while an unknown version such as XBP99
// returns 0 and leaves the caller's buffer as it was. An account that does not exist is an error.
TEST_F(BeAccounts, XbpVersionMapping) {
    Attrs req;
    ULVError err{};
    struct {
        const char* account;
        const char* expected;
    } cases[] = {{"PROD", "3.0"}, {"OLD", "1.0"}, {"TEST", "2.0"}, {"ODD", "kept"}};
    for (const auto& c : cases) {
        // Refilled on each round, so that "kept" at the end proves the buffer was not written.
        char version[8] = "kept";
        EXPECT_EQ(BE_COMMON_get_xbpVersion_by_accountName(req.get(), c.account, version, &err), 0) << c.account;
        EXPECT_STREQ(version, c.expected) << c.account;
    }
    char version[8] = "kept";
    Attrs named{{"SAPR3-ACCOUNT", "OLD"}};
    EXPECT_EQ(BE_COMMON_get_xbpVersion_from_AccountFile(named.get(), version, &err), 0);
    EXPECT_STREQ(version, "1.0");
    EXPECT_EQ(BE_COMMON_get_xbpVersion_from_AccountFile(req.get(), version, &err), 1);
    EXPECT_STREQ(err.text, "Failed to get account name.");
    EXPECT_EQ(BE_COMMON_get_xbpVersion_by_accountName(req.get(), "NONE", version, &err), 1);
}

// The request's own attribute wins. Without it the action decides: RUN_COPY reads QRN_MIXED_CASE
// and EXTERNAL reads EXT_MIXED_CASE from DATA\SAP.dat, while OTHER returns 3 and the default "N".
TEST_F(BeAccounts, MixedCaseFlag) {
    ULVError err{};
    char flag[4] = "";
    Attrs given{{"SAPR3-MIXED_CASE", "Y"}};
    EXPECT_EQ(BE_COMMON_get_extended_case(given.get(), flag, "OTHER", &err), 0);
    EXPECT_STREQ(flag, "Y");
    Attrs too_long{{"SAPR3-MIXED_CASE", "YES"}};
    // The buffer could hold "YES", so the refusal comes from the function's own length limit.
    EXPECT_EQ(BE_COMMON_get_extended_case(too_long.get(), flag, "CREATE", &err), 1);
    Attrs none;
    EXPECT_EQ(BE_COMMON_get_extended_case(none.get(), flag, "OTHER", &err), 3);
    EXPECT_STREQ(flag, "N");
    EXPECT_EQ(BE_COMMON_get_extended_case(none.get(), flag, "CREATE", &err), 1);   // no DATA\SAP.dat
    EXPECT_STREQ(flag, "N");
    dir.write("DATA/SAP.dat", "QRN_MIXED_CASE Y\nEXT_MIXED_CASE\n");
    EXPECT_EQ(BE_COMMON_get_extended_case(none.get(), flag, "RUN_COPY", &err), 0);
    EXPECT_STREQ(flag, "Y");
    // A key without a value counts as not found. The flag was "Y" from the call before, so "N"
    // shows that it is reset even when the call fails.
    EXPECT_EQ(BE_COMMON_get_extended_case(none.get(), flag, "EXTERNAL", &err), 1);
    EXPECT_STREQ(err.text, "The keyword 'EXT_MIXED_CASE' was not found in 'DATA\\SAP.dat'.");
    EXPECT_STREQ(flag, "N");
}

// Only the exact texts "2" and "3" mark a parent job: " 2" is not trimmed and "23" does not match
// by its first character. A missing option means no.
TEST_F(BeAccounts, ParentJobOption) {
    ULVError err{};
    for (const auto& [value, parent] : std::initializer_list<std::pair<const char*, bool>>{
             {"2", true}, {"3", true}, {" 2", false}, {"1", false}, {"23", false}}) {
        Attrs req{{"SAPR3-DETECT_OPTION", value}};
        EXPECT_EQ(BE_COMMON_is_parent_job(req.get(), &err), parent) << value;
    }
    Attrs none;
    EXPECT_FALSE(BE_COMMON_is_parent_job(none.get(), &err));
}

TEST_F(BeAccounts, AgentVersionAndDirectory) {
    char agent_dir[BE_COMMON_PATH_SIZE] = "unchanged";
    // The result is 1 with and without a configured directory, so only the buffer shows whether
    // one was found.
    EXPECT_EQ(BE_COMMON_get_agent_dir(agent_dir), 1);
    EXPECT_STREQ(agent_dir, "unchanged");
    EXPECT_EQ(BE_COMMON_is_agent_version_700_or_later(), 0);   // no FD_NUMBER
    struct {
        const char* number;
        // The number after "FD." is compared as a whole number: FD.10.0 counts as 10 and not as 1.
        // Text without that prefix, or with no digits after it, counts as an older version.
        int later;
    } cases[] = {{"FD.7.0.00", 1}, {"FD.9.1", 1}, {"FD.6.4", 0}, {"FD.10.0", 1}, {"FD.12", 1}, {"700", 0}, {"FD.", 0}};
    for (const auto& c : cases) {
        // Without this the lookup could answer with the FD_NUMBER of the round before instead of
        // reading the rewritten file.
        GM_PARAM_clear();
        dir.write("DATA/CONFIG.dat", std::string("FD_NUMBER ") + c.number + "\nAGENT_DIR /opt/agent\n");
        EXPECT_EQ(BE_COMMON_is_agent_version_700_or_later(), c.later) << c.number;
    }
    EXPECT_EQ(BE_COMMON_get_agent_dir(agent_dir), 1);
    EXPECT_STREQ(agent_dir, "/opt/agent");
}

}  // namespace
