/*
 * Pins down how private values stay out of the trace: which table and name pairs count as private,
 * what text stands in for their values, and how the same rule works inside XML. The quick check on
 * a name's first character is compared with the full name check, so the two have to change
 * together. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <string>

#include "runtime/core/ulv_private.h"

namespace {

TEST(UlvPrivate, NamesAndTablesThatArePrivate) {
    // A null table stands for an entry without one. Table PASSWRDS makes any name given here
    // private; in the other rows the name decides, compared whole and without regard to case after
    // a leading "%%", so "PASSWORDS" is one character too long. In the DEL rows the escape \x7f
    // would swallow hex digits, so the letter after it must not be A to F.
    struct Case {
        const char* table;
        const char* name;
        bool is_private;
    } cases[] = {
        {"CONFIG", "PASSWORD", true},        {"CONFIG", "password", true},
        {nullptr, "Password_Key", true},     {"CONFIG", "KEY_PASSPHRASE", true},
        {"CONFIG", "INSTREAM_SCRIPT", true}, {"SAP", "SAPR3-PASSWD", true},
        {nullptr, "%%PASSWORD", true},       {"PASSWRDS", "anything", true},
        {"passwrds", "X", true},             {"CONFIG", "AGENT_DIR", false},
        {"CONFIG", "PASSWORDS", false},      {"CONFIG", "", false},
        {"SAP", "BLOWFISHKEY_DEFAULT", true}, {"SAP", "blowfishkey_current", true},
        {"SAP", "BLOWFISHKEY", false},       {"CONFIG", "MAIL_PASSWORD", true},
        {nullptr, "sapr3-passwd", true},     {"CONFIG", "PASSWORX", false},
        {nullptr, "%%SAPR3-JOBNAME", false}, {nullptr, "MAIL_PASSWORx", false},
        {nullptr, nullptr, false},
        // Mixed case, prefixes and longer names; characters that equal a private name's '_' or
        // '-' once their case bit is set (DEL, CR) are no match.
        {nullptr, "pASSWORD_kEY", true},     {nullptr, "%%password_key", true},
        {nullptr, "PASSWOR", false},         {nullptr, "%%", false},
        {nullptr, "KEY_PASSPHRASEX", false}, {nullptr, "BLOWFISHKEY_DEFAULt", true},
        {nullptr, "PASSWORD\x7fKEY", false}, {nullptr, "SAPR3\rPASSWD", false},
        {nullptr, "MAIL\x7fPASSWORD", false}, {nullptr, "INSTREAM_SCRIPT_", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ULVAPI_UTILS_is_private_entry(c.table, c.name), c.is_private)
            << (c.table ? c.table : "-") << "/" << (c.name ? c.name : "-");
        EXPECT_STREQ(ULVAPI_UTILS_traceable_value(c.table, c.name, "v"), c.is_private ? "Private Data" : "v");
    }
    // A null value comes back as an empty string, not as a null pointer.
    EXPECT_STREQ(ULVAPI_UTILS_traceable_value("CONFIG", "X", nullptr), "");
}


// Requests and replies go to the trace through one masker: whatever the spacing, the quotes or
// the order of attributes, a private value never shows; other text passes unchanged.
// No private name, in any case or behind "%%", begins with a character the first-character check
// lets pass.
TEST(UlvPrivate, FirstCharacterCheckPassesOverNoPrivateName) {
    const char* const names[] = {"PASSWORD",        "PASSWORD_KEY",        "KEY_PASSPHRASE",      "INSTREAM_SCRIPT",
                                 "SAPR3-PASSWD",    "BLOWFISHKEY_DEFAULT", "BLOWFISHKEY_CURRENT", "MAIL_PASSWORD"};
    // The counter is an int because a char could not reach 256; the cast still yields each char
    // value, negative ones included where char is signed.
    for (int c = 0; c < 256; ++c) {
        const char first = static_cast<char>(c);
        for (const char* name : names) {
            // Only the first character is swapped: 'p' with "PASSWORD" gives "pASSWORD", which is
            // private, so the quick check must answer true for 'p'. The loop tests one direction
            // only; a true answer for a name that is not private costs no more than the full
            // comparison.
            const std::string variant = std::string(1, first) + (name + 1);
            if (ULVAPI_UTILS_is_private_name(variant.c_str()) || ULVAPI_UTILS_is_private_name(("%%" + variant).c_str())) {
                EXPECT_TRUE(ULVAPI_UTILS_may_be_private_name(first)) << variant;
            }
        }
    }
    EXPECT_TRUE(ULVAPI_UTILS_may_be_private_name('%'));
    for (const char passed : {'A', 'a', 'N', 'z', '1', ' ', '\0', '#', '['}) {
        EXPECT_FALSE(ULVAPI_UTILS_may_be_private_name(passed)) << static_cast<int>(passed);
    }
}

TEST(UlvPrivate, TraceableXmlHidesEveryFormOfAPrivateValue) {
    // Only the value may differ between xml and traced; quotes, blanks and tags stay as they were.
    // In "value first" the value precedes the name that makes it private, so a tag cannot be
    // masked strictly left to right. Text cut off inside a value is masked to its end, and no
    // closing quote is added.
    struct Case {
        const char* name;
        const char* xml;
        const char* traced;
    } cases[] = {
        {"element", "<B><SAPR3-PASSWD>pw1</SAPR3-PASSWD></B>", "<B><SAPR3-PASSWD>Private Data</SAPR3-PASSWD></B>"},
        {"tab after name", "<SAPR3-PASSWD\t>pw1</SAPR3-PASSWD>", "<SAPR3-PASSWD\t>Private Data</SAPR3-PASSWD>"},
        {"newline after name", "<SAPR3-PASSWD\n>pw1</SAPR3-PASSWD \n>", "<SAPR3-PASSWD\n>Private Data</SAPR3-PASSWD \n>"},
        {"attribute on element", "<password a=\"1\">pw1</password>", "<password a=\"1\">Private Data</password>"},
        {"double quotes", "<Parameter name=\"PASSWORD\" value=\"pw1\"/>",
         "<Parameter name=\"PASSWORD\" value=\"Private Data\"/>"},
        {"single quotes", "<Parameter name='PASSWORD' value='pw1'/>",
         "<Parameter name='PASSWORD' value='Private Data'/>"},
        {"value first, blanks at =", "<Parameter value = 'pw1'\tname = \"KEY_PASSPHRASE\" />",
         "<Parameter value = 'Private Data'\tname = \"KEY_PASSPHRASE\" />"},
        {"private attribute", "<Login user='u' PASSWORD='pw1'/>", "<Login user='u' PASSWORD='Private Data'/>"},
        {"named content", "<Parameter name='INSTREAM_SCRIPT'>pw1</Parameter><X>y</X>",
         "<Parameter name='INSTREAM_SCRIPT'>Private Data</Parameter><X>y</X>"},
        {"cut in the value", "<Parameter name='PASSWORD' value='pw1", "<Parameter name='PASSWORD' value='Private Data"},
        {"cut in the content", "<A><PASSWORD>pw1", "<A><PASSWORD>Private Data"},
        {"public untouched", "<?xml version='1.0'?><!-- <PASSWORD> --><Parameter name='USER' value='u'/><N>1</N>",
         "<?xml version='1.0'?><!-- <PASSWORD> --><Parameter name='USER' value='u'/><N>1</N>"},
        {"empty private element", "<PASSWORD/><N>1</N>", "<PASSWORD/><N>1</N>"},
    };
    // This compares text only while the function returns a string object; two char pointers would
    // be compared by address.
    for (const Case& c : cases) EXPECT_EQ(ULVAPI_UTILS_traceable_xml(c.xml), c.traced) << c.name;
}

}  // namespace
