/*
 * Checks the in-place scrambling of parameter values into hexadecimal digits and back, the keys it
 * uses, and the list of private parameter names. The fixture reloads the keys around each test,
 * and its helpers put a value into a cleared buffer, convert it and return the text. A test that
 * supplies its own keys writes the key file first, and the helper then reloads, so later
 * conversions use the new setting.
 */
#include "runtime/core/gm_param_scramble.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/ulv_private.h"
#include "runtime/platform/plat_state.h"
#include "tests/core/trace_capture.h"
#include "tests/support/agent_dir.h"

namespace {

class ObfuscationTest : public ::testing::Test {
protected:
    void SetUp() override { GM_PARAM_obfuscation_keys_reload(); }
    void TearDown() override { GM_PARAM_obfuscation_keys_reload(); }

    // A cleared 129-byte field holding value, obfuscated.
    static std::string obfuscated(const std::string& value) {
        // 64 characters become 128 digits, and the 129th byte stays zero as the terminator, so at
        // most 128 bytes are copied in.
        char buf[129] = {};
        std::memcpy(buf, value.data(), value.size() < 128 ? value.size() : 128);
        // EXPECT rather than ASSERT: a fatal assertion returns without a value, which a function
        // returning a string cannot do.
        EXPECT_EQ(GM_PARAM_scramble_value(buf), 1);
        return buf;
    }
    static std::string revealed(const std::string& digits) {
        char buf[129] = {};
        std::memcpy(buf, digits.data(), digits.size() < 128 ? digits.size() : 128);
        EXPECT_EQ(GM_PARAM_unscramble_value(buf), 1);
        return buf;
    }
    // The mode is set by chmod after closing, because the umask limits the mode of a new file and
    // rewriting an existing one keeps its old mode.
    void write_keys(const std::string& text, int mode) {
        std::string path = plat::state_root() + "/" + GM_PARAM_OBFUSCATION_KEY_FILE;
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
        ::chmod(path.c_str(), static_cast<mode_t>(mode));
        GM_PARAM_obfuscation_keys_reload();
    }
    testsupport::AgentDir dir_;
};

TEST_F(ObfuscationTest, RoundTripsOfTheSixtyFourByteField) {
    struct Case {
        std::string value;
        std::string back;
    };
    // The field holds 64 characters, so 67 come back as the first 64. Trailing blanks are lost,
    // and even an empty value fills all 128 digits.
    const std::vector<Case> cases = {
        {"0123456789", "0123456789"},
        {std::string(64, 'x'), std::string(64, 'x')},
        {std::string(64, 'y') + "cut", std::string(64, 'y')},
        {"pass word   ", "pass word"},
        {"", ""},
    };
    for (const Case& c : cases) {
        std::string digits = obfuscated(c.value);
        EXPECT_EQ(digits.size(), 128u) << c.value;
        EXPECT_EQ(digits.find_first_not_of("0123456789abcdef"), std::string::npos) << digits;
        EXPECT_EQ(revealed(digits), c.back) << c.value;
    }
}

TEST_F(ObfuscationTest, TheBuiltInKeysGiveTheKnownDigits) {
    // Values stored by earlier installations must still read back.
    const std::string known =
        "6f79746a7c66131f610e091b0800051a160d18751914180c1e020e01101b7107130c1b03010a1f170f661a10080504151d"
        "02140b781d041f1807110305001c65";
    EXPECT_EQ(obfuscated("secret"), known);
    EXPECT_EQ(revealed(known), "secret");
    std::string upper = known;
    // The cast to unsigned char matters: toupper is undefined for negative char values.
    for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(revealed(upper), "secret");
}

TEST_F(ObfuscationTest, RefusesWhatIsNotHexadecimalPairs) {
    const std::string good = obfuscated("secret");
    // An odd length, an even but short length, a short non-hexadecimal text, and a full-length
    // text with one wrong digit at index 60.
    for (std::string bad : {good.substr(0, 127), good.substr(0, 100), std::string("xyz"),
                            good.substr(0, 60) + "g" + good.substr(61)}) {
        char buf[129] = {};
        std::memcpy(buf, bad.data(), bad.size());
        EXPECT_EQ(GM_PARAM_unscramble_value(buf), 2) << bad;
        EXPECT_EQ(std::string(buf), bad) << "unchanged";
    }
    EXPECT_EQ(GM_PARAM_unscramble_value(nullptr), 2);
    EXPECT_EQ(GM_PARAM_scramble_value(nullptr), 2);
}

TEST_F(ObfuscationTest, LengthVariants) {
    // 16 characters give 32 digits plus the terminator. The length passed counts plain characters
    // in both directions, so unscrambling also takes 16.
    char buf[33] = "sixteen chars!!!";
    ASSERT_EQ(GM_PARAM_scramble_value_len(buf, 16), 1);
    EXPECT_EQ(std::strlen(buf), 32u);
    EXPECT_EQ(std::string(buf), obfuscated("sixteen chars!!!").substr(0, 32)) << "the same keys by position";
    ASSERT_EQ(GM_PARAM_unscramble_value_len(buf, 16), 1);
    EXPECT_STREQ(buf, "sixteen chars!!!");
    EXPECT_EQ(GM_PARAM_scramble_value_len(buf, 0), 2);
}

TEST_F(ObfuscationTest, KeysComeFromAnOwnerOnlySetting) {
    const std::string builtin = obfuscated("secret");
    write_keys("ABCDEFG\nHIJKLMNOP1Q\n", 0600);
    const std::string own = obfuscated("secret");
    EXPECT_NE(own, builtin);
    EXPECT_EQ(revealed(own), "secret");

    testsupport::TraceCapture trace(0);
    // Same text as before with only the mode changed, so falling back to the built-in keys can
    // only come from the permissions.
    write_keys("ABCDEFG\nHIJKLMNOP1Q\n", 0644);
    EXPECT_EQ(obfuscated("secret"), builtin) << "a file others can read is not used";
    EXPECT_TRUE(trace.has("may be read by others"));

    // Each text breaks one thing: a first key of six characters instead of seven, a missing second
    // key, a blank inside the first key.
    for (const char* broken : {"ABCDEF\nHIJKLMNOP1Q\n", "ABCDEFG\n", "ABC DEF\nHIJKLMNOP1Q\n"}) {
        write_keys(broken, 0600);
        EXPECT_EQ(obfuscated("secret"), builtin) << broken;
    }
}

TEST(PrivateKeys, TheFourNamesAreEachPrivate) {
    const char* const* keys = GM_PARAM_get_private_keys();
    std::vector<std::string> names;
    // The array has no count; a null pointer ends it.
    for (const char* const* k = keys; *k != nullptr; ++k) {
        names.emplace_back(*k);
        EXPECT_TRUE(ULVAPI_UTILS_is_private_name(*k)) << *k;
    }
    EXPECT_EQ(names, (std::vector<std::string>{"PASSWORD", "PASSWORD_KEY", "KEY_PASSPHRASE", "INSTREAM_SCRIPT"}));
    // 2 means the name is in the list, 1 that it is not. Matching is case-sensitive, and a null
    // name counts as public.
    EXPECT_EQ(GM_PARAM_is_public_key("PASSWORD", keys), 2);
    EXPECT_EQ(GM_PARAM_is_public_key("INSTREAM_SCRIPT", keys), 2);
    EXPECT_EQ(GM_PARAM_is_public_key("password", keys), 1);
    EXPECT_EQ(GM_PARAM_is_public_key("USER", keys), 1);
    EXPECT_EQ(GM_PARAM_is_public_key(nullptr, keys), 1);
}

}  // namespace
