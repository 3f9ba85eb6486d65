// Records appended to a message write values of up to 15 bytes sixteen bytes at a time: the
// same bytes as the plain packer for every field code, at the 15/16-byte edge, for values that
// hold NULs, and for records ending at every position near the end of the list's storage blocks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/dsect/dsect_list.h"
#include "tests/dsect/dsect_test_util.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

namespace {

class DsectShortValueTest : public dsect_test::AgentFixture {
protected:
    void SetUp() override {
        AgentFixture::SetUp();
        ASSERT_EQ(DSECT_LIST_create(&list, 0, "06", "CM", "U ", "R", "L", "123456789012", 12, "agentA", "srv", "",
                                    "SAP", "7.5"),
                  1);
    }
    void TearDown() override { DSECT_LIST_free(&list); }

    std::string body() { return dsect_test::body_of(&list); }

    DSECT_LIST list;
};

using dsect_test::packed;

// Values around the edge: plain digits up to and past every I width, digits with other
// characters, texts of 14, 15 and 16 characters, and values whose bytes hold a NUL.
struct Value {
    std::string bytes;
    bool heap = false;   // kept in a heap buffer rather than inside the string
};

std::vector<Value> edge_values() {
    std::vector<Value> v;
    for (const char* t : {"", "0", "7", "42", "007", "1234", "12345", "123456", "1234567", "000000012", "12a", " 12",
                          "-3", "+4", "1 ", "9x", "abcdefghijklmn", "abcdefghijklmno", "abcdefghijklmnop",
                          "123456789012345", "1234567890123456"}) {
        v.push_back({t});
    }
    v.push_back({std::string("12\0" "45", 5)});
    v.push_back({std::string("ab\0" "cdefghijklmno", 15)});
    v.push_back({std::string("ab\0" "cdefghijklmnop", 16)});
    v.push_back({std::string(15, '\0')});
    v.push_back({"42", true});
    v.push_back({"abcdefghijklmno", true});
    return v;
}

void add(DSECT* d, const Value& value, int type) {
    DSECT_ONE_append_dsect_var_size(d, "V", value.bytes.data(), static_cast<int>(value.bytes.size()), type);
    if (value.heap) d->vars.back().data.reserve(64);
}

TEST_F(DsectShortValueTest, EveryFieldCodeWritesThePlainPackersBytes) {
    std::string expected;
    for (const Value& value : edge_values()) {
        // One field alone, then every code in one record (each field's stores past its end are
        // overwritten by the next).
        DSECT all;
        DSECT_ONE_init(&all);
        all.type = 28;
        for (int type = DF_VAR1; type < DF_NOMORETYPES; ++type) {
            if (type == DF_IVAR1) continue;   // numbers past nine digits are refused (see the pack path tests)
            DSECT one;
            DSECT_ONE_init(&one);
            one.type = 13;
            add(&one, value, type);
            add(&all, value, type);
            ASSERT_EQ(DSECT_LIST_append(&list, &one), 1);
            expected += packed(one);
        }
        ASSERT_EQ(DSECT_LIST_append(&list, &all), 1);
        expected += packed(all);
    }
    EXPECT_EQ(body(), expected);
}

TEST_F(DsectShortValueTest, RecordsEndAtEveryPositionOfTheStorageBlocks) {
    // Records of 7 to 24 characters, every seventh with a longer value first: their ends fall on
    // every position near the end of each storage block, some records find too little room after
    // their first field, and the message holds them all, in order.
    std::string expected;
    for (int i = 0; i < 12000; ++i) {
        DSECT d;
        DSECT_ONE_init(&d);
        d.type = 17;
        if (i % 7 == 0) DSECT_ONE_append_dsect_var(&d, "LONG", std::string(40 + i % 13, 'L').c_str(), DF_VAR2);
        const int n = i % 17;
        DSECT_ONE_append_dsect_var(&d, "TEXT", std::string(static_cast<std::size_t>(n % 16), 'a' + n).c_str(),
                                   n == 16 ? DF_I2 : DF_VAR1 + n % 5);
        ASSERT_EQ(DSECT_LIST_append(&list, &d), 1);
        expected += packed(d);
    }
    EXPECT_EQ(body(), expected);
}

}  // namespace
