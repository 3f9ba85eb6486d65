/*
 * Runs the encoding code in both of its modes, chosen by the I18N entry of the CONFIG table, from
 * picking locales to converting strings, buffers and whole files. The GC_encoding_info record
 * links the parts: GC_getEncodingInfo fills it from the tables, GC_convertFile works from it and
 * GC_releaseLocales ends its use. The tables therefore have to be set before the record is filled.
 * The string and buffer tests skip the tables and make their locales by name.
 */
#include "runtime/core/gc_locale.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "tests/core/trace_capture.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"

namespace {

// dir_ stands before config_ because config_ is built on it: members are built in the order of
// declaration and destroyed in reverse.
class GcLocaleTest : public ::testing::Test {
protected:
    void cjk() { config_.set("CONFIG", "I18N", "CJK"); }
    static GC_locale make(const char* name) { return createLocaleByName(name); }
    testsupport::AgentDir dir_;
    testsupport::ConfigTables config_{dir_};
};

TEST_F(GcLocaleTest, CjkModeOnlyForExactlyCJK) {
    EXPECT_EQ(isI18nDefined(), 0);
    config_.set("CONFIG", "I18N", "cjk");
    EXPECT_EQ(isI18nDefined(), 0);
    // A table file cannot hold a trailing blank (the reader drops it): set it in the cache.
    ASSERT_EQ(GM_PARAM_set("CONFIG", "I18N", "CJK "), 1);
    EXPECT_EQ(isI18nDefined(), 0);
    cjk();
    EXPECT_EQ(isI18nDefined(), 1);
    EXPECT_EQ(GC_init("/nowhere"), 1);
    EXPECT_EQ(GC_release(), 0);
}

TEST_F(GcLocaleTest, LatinOneModeLeavesTheRecordEmpty) {
    GC_encoding_info info;
    // Filled with rubbish first, so that the null pointers below can only come from the call.
    std::memset(&info, 0x5A, sizeof info);
    EXPECT_EQ(GC_getEncodingInfo(&info, "SAP"), 1);
    EXPECT_EQ(info.agent_locale, nullptr);
    EXPECT_EQ(info.application_locale, nullptr);
    EXPECT_EQ(info.current_locale, nullptr);
    EXPECT_EQ(info.utf8_to_current, nullptr);
    EXPECT_EQ(info.current_to_utf8, nullptr);
    GC_releaseLocales(&info);
    GC_releaseLocales(nullptr);
}

// A name found in GC_LOCALE is replaced by its entry, so JAPAN becomes .932 and opens as CP932;
// .Latin1 has no entry and is used as it stands. UTF-16 shows as a null application locale with
// result 1, while BOGUS gives the same null with result 0, so only the result tells them apart.
TEST_F(GcLocaleTest, ApplicationLocaleComesThroughTheLocaleTable) {
    cjk();
    struct Case {
        const char* app_locale;   // APPLICATION_LOCALE of SAP; nullptr: absent
        const char* agent;        // expected encodings; nullptr: absent
        const char* application;
        int result;
    };
    config_.set("GC_LOCALE", "JAPAN", ".932");
    config_.set("GC_LOCALE", "WIDE", ".UTF-16LE");
    for (const Case& c : std::vector<Case>{{"JAPAN", "UTF-8", "CP932", 1},
                                           {"WIDE", "UTF-8", nullptr, 1},
                                           {nullptr, "UTF-8", "UTF-8", 1},
                                           {".Latin1", "UTF-8", "ISO-8859-1", 1},
                                           {"BOGUS", "UTF-8", nullptr, 0}}) {
        // The tables outlast each pass, so the absent case has to erase the value left by WIDE.
        if (c.app_locale != nullptr)
            config_.set("SAP", "APPLICATION_LOCALE", c.app_locale);
        else
            config_.erase("SAP", "APPLICATION_LOCALE");
        GC_encoding_info info{};
        EXPECT_EQ(GC_getEncodingInfo(&info, "SAP"), c.result) << (c.app_locale ? c.app_locale : "(absent)");
        ASSERT_NE(info.agent_locale, nullptr);
        EXPECT_STREQ(plat::locale_encoding(info.agent_locale), c.agent);
        if (c.application == nullptr)
            EXPECT_EQ(info.application_locale, nullptr);
        else
            EXPECT_STREQ(plat::locale_encoding(info.application_locale), c.application);
        EXPECT_NE(info.current_locale, nullptr);
        GC_releaseLocales(&info);
    }
}

TEST_F(GcLocaleTest, AnUnknownLocaleIsTracedAsACriticalLine) {
    testsupport::TraceCapture trace(0);
    cjk();
    config_.set("CONFIG", "QRN_LOCALE", ".NOT-A-CODEPAGE");
    GC_encoding_info info{};
    EXPECT_EQ(GC_getEncodingInfo(&info, "SAP"), 0);
    EXPECT_EQ(info.agent_locale, nullptr);
    EXPECT_EQ(info.application_locale, nullptr) << "not made after the agent locale failed";
    std::string t = trace.text();
    EXPECT_NE(t.find("createLocaleByName: GCGetLocale failed - Invalid  code page specified."), std::string::npos);
    EXPECT_NE(t.find("GC_getEncodingInfo: Cannot create globalC locale for '.NOT-A-CODEPAGE'."), std::string::npos);
    GC_releaseLocales(&info);
}

// The target locale comes first and the source locale last. A null locale on one side stands for
// UTF-16 text there, and null on both sides means a plain copy.
TEST_F(GcLocaleTest, ConvertsAStringInEachMode) {
    GC_locale utf8 = make(".UTF-8");
    GC_locale latin1 = make(".Latin1");
    char out[32];
    EXPECT_EQ(GC_convertString(latin1, out, sizeof out, "na\xC3\xAFve", utf8), 1);
    EXPECT_STREQ(out, "na\xEFve");

    char16_t wide[16];
    // The size is in bytes, 32 here, not in char16_t units. Six UTF-8 bytes become two units.
    EXPECT_EQ(GC_convertString(nullptr, wide, sizeof wide, "\xE6\x97\xA5\xE6\x9C\xAC", utf8), 1);
    EXPECT_EQ(std::u16string(wide), u"\u65E5\u672C");

    EXPECT_EQ(GC_convertString(utf8, out, sizeof out, wide, nullptr), 1);
    EXPECT_STREQ(out, "\xE6\x97\xA5\xE6\x9C\xAC");

    // The copy is cut to the buffer and still gives 1: four bytes hold three letters and the NUL.
    EXPECT_EQ(GC_convertString(nullptr, out, 4, "copied", nullptr), 1);
    EXPECT_STREQ(out, "cop");

    testsupport::TraceCapture trace(0);
    EXPECT_EQ(GC_convertString(latin1, out, sizeof out, wide, nullptr), 0);
    EXPECT_TRUE(trace.has("GC_convertString: GCUnicodeToString has failed"));
    plat::locale_release(utf8, 0);
    plat::locale_release(latin1, 0);
}

TEST_F(GcLocaleTest, TracesUtf16TextAsUtf8) {
    testsupport::TraceCapture trace(5);
    GC_locale utf8 = make(".UTF-8");
    char out[32];
    const char16_t wide[] = u"\u65E5x";
    EXPECT_EQ(GC_convertString(utf8, out, sizeof out, wide, nullptr), 1);
    EXPECT_TRUE(trace.has("GC_convertString: UTF-16 source string - '\xE6\x97\xA5x'")) << trace.text();
    plat::locale_release(utf8, 0);
}

// The result counts the converted text alone, but room is needed for the NULs too: 5 + 10 = 15
// fits, 14 is one short, and 3 cannot hold even the text.
TEST_F(GcLocaleTest, BufferConversionKeepsItsTenNulsInsideTheOutput) {
    GC_locale utf8 = make(".UTF-8");
    GC_locale latin1 = make(".Latin1");
    GC_converter conv = plat::converter_open(utf8, latin1, nullptr);
    // The hex escape ends at t, which is no hex digit; a letter from a to f there would be read as
    // part of it.
    const char* input = "\xE9t\xE9";   // 5 bytes in UTF-8
    // Exactly the converted text and the ten NULs, on the heap so that a byte more is caught.
    for (int size : {15, 14, 3}) {
        char* out = static_cast<char*>(std::malloc(static_cast<std::size_t>(size)));
        std::memset(out, 'Z', static_cast<std::size_t>(size));
        long rc = GC_convertBuffer(conv, utf8, latin1, out, size, input);
        if (size == 15) {
            EXPECT_EQ(rc, 5);
            EXPECT_EQ(std::string(out, 5), "\xC3\xA9t\xC3\xA9");
            EXPECT_EQ(std::string(out + 5, 10), std::string(10, '\0'));
        } else {
            EXPECT_EQ(rc, -1) << size;
        }
        std::free(out);
    }
    plat::converter_close(conv, 0);
    char copy[4];
    // Without a converter the text is copied, cut to three letters and a NUL, and the result is 0
    // rather than a length.
    EXPECT_EQ(GC_convertBuffer(nullptr, nullptr, nullptr, copy, sizeof copy, "abcdef"), 0);
    EXPECT_STREQ(copy, "abc");
    plat::locale_release(utf8, 0);
    plat::locale_release(latin1, 0);
}

class GcConvertFileTest : public GcLocaleTest {
protected:
    void SetUp() override {
        GcLocaleTest::SetUp();
        cjk();
        config_.set("SAP", "APPLICATION_LOCALE", ".Latin1");
        ASSERT_EQ(GC_getEncodingInfo(&info_, "SAP"), 1);
    }
    // Google Test calls TearDown even when SetUp failed; info_ starts zeroed, so the release then
    // still gets defined pointers.
    void TearDown() override {
        GC_releaseLocales(&info_);
        GcLocaleTest::TearDown();
    }
    GC_encoding_info info_{};
};

// Type 0 goes from the agent's UTF-8 to the application's Latin-1, and type 1 goes back. The first
// read takes the 1,022 letters and the byte C3; A9 comes with the next read, so C3 has to be
// carried over to it.
TEST_F(GcConvertFileTest, ACharacterSplitBetweenReadsIsKeptWhole) {
    // The 1,023-byte reads end between the two bytes of the e-acute.
    const std::string line1 = std::string(1022, 'a') + "\xC3\xA9" + std::string(1500, 'b') + "\n";
    const std::string line2 = "\xC3\xA9t\xC3\xA9\n";
    dir_.write("TEMP/in.txt", line1 + line2);
    EXPECT_EQ(GC_convertFile(&info_, "TEMP\\in.txt", "TEMP\\out.txt", 0), 1);
    EXPECT_EQ(dir_.read("TEMP/out.txt"), std::string(1022, 'a') + "\xE9" + std::string(1500, 'b') + "\n\xE9t\xE9\n");

    EXPECT_EQ(GC_convertFile(&info_, "TEMP\\out.txt", "TEMP\\back.txt", 1), 1);
    EXPECT_EQ(dir_.read("TEMP/back.txt"), line1 + line2);
}

TEST_F(GcConvertFileTest, BadInputAndBadCallsGiveTwo) {
    testsupport::TraceCapture trace(0);
    // This test writes no in.txt, yet the trace names the type: it is checked before the input is
    // opened.
    EXPECT_EQ(GC_convertFile(&info_, "TEMP\\in.txt", "TEMP\\never.txt", 2), 2);
    EXPECT_FALSE(dir_.exists("TEMP/never.txt")) << "no file opened for an invalid type";
    EXPECT_TRUE(trace.has("GC_convertFile: Invalid conversion type '2'"));

    EXPECT_EQ(GC_convertFile(&info_, "TEMP\\missing.txt", "TEMP\\out.txt", 0), 2);
    EXPECT_TRUE(trace.has("GC_convertFile: failed to open input file 'TEMP\\missing.txt'"));

    // FF never occurs in UTF-8. The bad line follows a good one, so one converted line does not
    // decide the result.
    dir_.write("TEMP/bad.txt", "ok\nnot utf-8 \xFF\n");
    EXPECT_EQ(GC_convertFile(&info_, "TEMP\\bad.txt", "TEMP\\out.txt", 0), 2);
    dir_.write("TEMP/cut.txt", "ends inside \xC3");
    EXPECT_EQ(GC_convertFile(&info_, "TEMP\\cut.txt", "TEMP\\out.txt", 0), 2);

    // An empty record, as Latin-1 mode leaves it, makes the call a byte copy, so even FF passes.
    GC_encoding_info latin_mode{};
    dir_.write("TEMP/plain.txt", "as \xFF is\n");
    EXPECT_EQ(GC_convertFile(&latin_mode, "TEMP\\plain.txt", "TEMP\\copy.txt", 0), 1);
    EXPECT_EQ(dir_.read("TEMP/copy.txt"), "as \xFF is\n");
}

}  // namespace
