/*
 * Checks the encrypted application list of a definition file: whether a name is a member of it,
 * and how its entries move to a new key. The helpers encrypt and decrypt single entries in a local
 * buffer, so a test can build a list and read back what the change of key wrote. The fixture sets
 * up the security module in the trace folder before any entry is encrypted.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/agent/cm/ag_uda_appl.h"
#include "runtime/comm/gm_scrty.h"
#include "tests/support/security_module.h"
#include "tests/support/trace_tap.h"

namespace {

class AgUdaApplTest : public ::testing::Test {
protected:
    // Works in place: the text is copied into a zeroed buffer and the call is told one byte less
    // than its size, so the last byte stays zero and the result can be read as a string. The text
    // must fit in 2048 bytes. A null key is passed on as it is, and the tests use it for the key
    // in force before a change.
    static std::string encrypt(const std::string& clear, const char* key = nullptr) {
        std::array<char, 2048> v{};
        std::memcpy(v.data(), clear.data(), clear.size());
        EXPECT_EQ(GM_SCRTY_encrypt_with_key(0, v.data(), static_cast<int>(v.size()) - 1, key), 1);
        return v.data();
    }
    static std::string decrypt(const std::string& stored, const char* key) {
        std::array<char, 2048> v{};
        std::memcpy(v.data(), stored.data(), stored.size());
        EXPECT_EQ(GM_SCRTY_decrypt_with_key(0, v.data(), static_cast<int>(v.size()) - 1, key), 1);
        return v.data();
    }

    testsupport::TraceTap tap_{6};
    testsupport::SecurityModule sec_{tap_.dir()};
};

// Blanks, tabs, commas and newlines may stand around the entries. The function takes a writable
// buffer, so each call gets a new copy of the list. The result is 1 for a member and 2 for none,
// and case counts: app1 does not match APP1.
TEST_F(AgUdaApplTest, MembershipDecryptsEachEntry) {
    std::string list = "\n   " + encrypt("APP1") + ",\t" + encrypt("APP2") + "\n";
    std::string copy = list;
    EXPECT_EQ(AG_uda_checkApplList(copy.data(), "APP2"), 1);
    copy = list;
    EXPECT_EQ(AG_uda_checkApplList(copy.data(), "APP3"), 2);
    copy = list;
    EXPECT_EQ(AG_uda_checkApplList(copy.data(), "app1"), 2);
    EXPECT_TRUE(tap_.contains("Application name was not found in application list"));
}

// Entries written under the null key are moved to the new one. The rest of the file keeps its
// text, but the list is laid out anew, with a newline and three blanks before the first entry,
// whatever separated the entries before.
TEST_F(AgUdaApplTest, AKeyChangeRewritesOnlyTheList) {
    std::array<char, GM_SCRTY_KEY_SIZE + 1> key{};
    const std::string bytes = testsupport::SecurityModule::random_bytes(32);
    std::memcpy(key.data(), bytes.data(), bytes.size());
    const std::string a = encrypt("APP1");
    const std::string b = encrypt("APP2");
    tap_.dir().write("DATA/UDA.dat", "<X><CMDLINE>c</CMDLINE><APPLICATION-LIST>" + a + " " + b +
                                         "</APPLICATION-LIST></X>\n");
    ASSERT_EQ(AG_UDA_change_password_key("UDA", nullptr, key.data()), 1);
    const std::string text = tap_.dir().read("DATA/UDA.dat");
    const std::string head = "<X><CMDLINE>c</CMDLINE><APPLICATION-LIST>\n   ";
    // rfind with position 0 can match only at the start, so this tests that the text begins with
    // head.
    ASSERT_EQ(text.rfind(head, 0), 0u);
    // The first entry runs from the end of head to the next newline; it must differ from the old
    // ciphertext and decrypt under the new key.
    const std::size_t first_end = text.find('\n', head.size());
    const std::string first = text.substr(head.size(), first_end - head.size());
    EXPECT_NE(first, a);
    EXPECT_EQ(decrypt(first, key.data()), "APP1");
    EXPECT_NE(text.find("\n</APPLICATION-LIST></X>\n"), std::string::npos);

    // Refusals leave the file as it is.
    EXPECT_EQ(AG_UDA_change_password_key("../UDA", nullptr, key.data()), 2);
    EXPECT_EQ(AG_UDA_change_password_key("NONE", nullptr, key.data()), 2);
    EXPECT_TRUE(tap_.contains("Fail to open file DATA\\NONE.dat"));
    // An entry that cannot be decrypted fails the whole change, and the file must then read back
    // exactly as written.
    tap_.dir().write("DATA/BAD.dat", "<X><APPLICATION-LIST>not-encrypted</APPLICATION-LIST></X>\n");
    EXPECT_EQ(AG_UDA_change_password_key("BAD", nullptr, key.data()), 2);
    EXPECT_EQ(tap_.dir().read("DATA/BAD.dat"), "<X><APPLICATION-LIST>not-encrypted</APPLICATION-LIST></X>\n");
}

}  // namespace
