// Latin-1 / UTF-8 conversion of the SAP module, its locales, the encoding record and the
// conversion code of an account.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "transport/be_common_conv.h"
#include "tests/sapmod/sapmod_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

// Runs the conversion calls against a throwaway agent directory whose path is put in the
// configuration as AGENT_DIR. The module finds its locales through that path and keeps them
// between calls, so each test starts with the directory in place and ends by releasing what the
// module made.
class BeCommonConvTest : public ::testing::Test {
protected:
    BeCommonConvTest() {
        cfg.set("CONFIG", "AGENT_DIR", dir.path());
        // Only the directory matters: the file is there to make exe/locale exist, without which
        // every conversion fails with 2.
        dir.write("exe/locale/keep", "");
    }
    ~BeCommonConvTest() override { BE_COMMON_release_required_locales(); }
    testsupport::AgentDir dir;
    // Built from dir, so it has to be declared after it.
    testsupport::ConfigTables cfg{dir};
};

TEST_F(BeCommonConvTest, BothDirections) {
    char out[32];
    // Mode 2 goes from Latin-1 to UTF-8 (E9 becomes C3 A9), mode 1 the other way.
    ASSERT_EQ(BE_COMMON_convert_UTF8_Latin1("caf\xE9", out, sizeof out, 2), 1);
    EXPECT_STREQ(out, "caf\xC3\xA9");
    ASSERT_EQ(BE_COMMON_convert_UTF8_Latin1("caf\xC3\xA9", out, sizeof out, 1), 1);
    EXPECT_STREQ(out, "caf\xE9");
    EXPECT_EQ(BE_COMMON_init_required_locales(), 1);   // made lazily, kept
}

TEST_F(BeCommonConvTest, FailuresGiveTwo) {
    char out[8];
    std::memset(out, '#', sizeof out);
    EXPECT_EQ(BE_COMMON_convert_UTF8_Latin1("abc", out, sizeof out, 3), 2);
    EXPECT_EQ(out[0], '#');   // untouched
    EXPECT_EQ(BE_COMMON_convert_UTF8_Latin1("\xE2\x82\xAC", out, sizeof out, 1), 2);   // no euro in Latin-1
    EXPECT_EQ(BE_COMMON_convert_UTF8_Latin1("\xE9\xE9\xE9\xE9", out, 8, 2), 2);        // needs 9 bytes
    // Three characters become six bytes, and the terminator makes seven, which fits in 8.
    EXPECT_EQ(BE_COMMON_convert_UTF8_Latin1("\xE9\xE9\xE9", out, 8, 2), 1);
}

// Without the fixture, since that would create the locale directory; the test must therefore
// release the locales itself, before and after.
TEST(BeCommonConvNoLocaleTest, MissingLocaleDirectoryFailsTheConversion) {
    testsupport::AgentDir dir;
    testsupport::ConfigTables cfg{dir};
    cfg.set("CONFIG", "AGENT_DIR", dir.path());
    BE_COMMON_release_required_locales();   // none a test before made
    EXPECT_EQ(BE_COMMON_init_required_locales(), 2);   // at load: the module loads all the same
    char out[16];
    EXPECT_EQ(BE_COMMON_convert_UTF8_Latin1("abc", out, sizeof out, 2), 2);   // retried, fails again
    // Creating the directory is enough: the next conversion tries again to make the locales, with
    // no new init call.
    dir.write("exe/locale/keep", "");
    EXPECT_EQ(BE_COMMON_convert_UTF8_Latin1("abc", out, sizeof out, 2), 1);
    BE_COMMON_release_required_locales();
    BE_COMMON_release_required_locales();   // nothing left to release
}

TEST_F(BeCommonConvTest, EncodingInfo) {
    GC_encoding_info info;
    EXPECT_EQ(BE_COMMON_getEncodingInfo(&info, ""), 2);
    EXPECT_EQ(BE_COMMON_getEncodingInfo(&info, ".932"), 1);   // Latin-1 mode: nothing made
    EXPECT_EQ(info.agent_locale, nullptr);
    cfg.set("CONFIG", "I18N", "CJK");
    ASSERT_EQ(BE_COMMON_getEncodingInfo(&info, ".932"), 1);
    EXPECT_NE(info.agent_locale, nullptr);
    EXPECT_NE(info.application_locale, nullptr);
    EXPECT_NE(info.current_locale, nullptr);
    // The caller owns the locales in the record, so they are released before the next call fills
    // it again.
    GC_releaseLocales(&info);
    ASSERT_EQ(BE_COMMON_getEncodingInfo(&info, "UTF-16LE"), 1);
    EXPECT_EQ(info.application_locale, nullptr);
    GC_releaseLocales(&info);
    EXPECT_EQ(BE_COMMON_getEncodingInfo(&info, ".nosuchcodepage"), 2);
    // A record from a failed call can be released too.
    GC_releaseLocales(&info);
}

TEST_F(BeCommonConvTest, ConversionCodeOfAnAccount) {
    // The account's SAPR3-LANG is the key into GC_SAP_LOCALE, and the part after the comma is the
    // code: ACC1 has JA, JA has "8000,.932", so the result is ".932". DE has no second part, XX no
    // entry and ACC4 no language, which all give 2; an account absent from the file gives 6.
    dir.write("DATA/sapacc.dat", "[ACC1]\nSAPR3-LANG JA\n[ACC2]\nSAPR3-LANG XX\n[ACC3]\nSAPR3-LANG DE\n[ACC4]\nOTHER 1\n");
    cfg.set("GC_SAP_LOCALE", "JA", "8000,.932");
    cfg.set("GC_SAP_LOCALE", "DE", "1100");
    sapmodtest::Attrs request;
    struct Case {
        const char* account;
        int rc;
        const char* code;
    } cases[] = {{"ACC1", 1, ".932"}, {"ACC2", 2, "-"}, {"ACC3", 2, "-"}, {"ACC4", 2, "-"}, {"NOPE", 6, "-"}};
    for (const auto& c : cases) {
        // Preset so that a failed lookup can be seen to leave the buffer alone.
        char code[BE_COMMON_GC_CODE_SIZE] = "-";
        EXPECT_EQ(BE_COMMON_get_GCconvert_code_from_account_file(code, c.account, request.get()), c.rc) << c.account;
        EXPECT_STREQ(code, c.code) << c.account;
    }
    dir.write("DATA/sapacc.dat", "");
    std::remove((dir.path() + "/DATA/sapacc.dat").c_str());
    char code[BE_COMMON_GC_CODE_SIZE] = "-";
    EXPECT_EQ(BE_COMMON_get_GCconvert_code_from_account_file(code, "ACC1", request.get()), 2);
}

}  // namespace
