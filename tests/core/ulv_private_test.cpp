#include <gtest/gtest.h>

#include "runtime/core/ulv_private.h"

namespace {

TEST(UlvPrivate, NamesAndTablesThatArePrivate) {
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
        {"SAP", "BLOWFISHKEY", false},
        {nullptr, nullptr, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ULVAPI_UTILS_is_private_entry(c.table, c.name), c.is_private)
            << (c.table ? c.table : "-") << "/" << (c.name ? c.name : "-");
        EXPECT_STREQ(ULVAPI_UTILS_traceable_value(c.table, c.name, "v"), c.is_private ? "Private Data" : "v");
    }
    EXPECT_STREQ(ULVAPI_UTILS_traceable_value("CONFIG", "X", nullptr), "");
}

}  // namespace
