// What the record and message tests share: an agent directory with its configuration tables, a
// fixed clock and UTC; the data records of a built message, and a record as the plain
// field-by-field packer writes it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "runtime/dsect/dsect_list.h"
#include "tests/support/agent_dir.h"
#include "tests/support/config_tables.h"
#include "tests/support/fake_clock.h"

namespace dsect_test {

// Records are stamped with the fixed clock's time in UTC.
class AgentFixture : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        tzset();
    }
    testsupport::AgentDir dir;
    testsupport::ConfigTables params{dir};
    testsupport::ScopedFakeClock clock{1700000000, 0};   // 2023-11-14 22:13:20 UTC
};

// The data records of the list's message: its text after the header record.
inline std::string body_of(DSECT_LIST* list) {
    DSECT_MSG msg;
    EXPECT_EQ(DSECT_LIST_mk_msg(list, &msg), 1);
    int hlen = 0;
    DSECT_ONE_evallen_header(&list->header, &hlen);
    std::string body(msg.text + hlen, static_cast<std::size_t>(msg.len - hlen));
    EXPECT_EQ(msg.text[msg.len], '\0');
    DSECT_LIST_delete_message(&msg);
    return body;
}

// The record as the plain packer writes it.
inline std::string packed(const DSECT& d) {
    int size = 0;
    EXPECT_EQ(DSECT_ONE_evallen(&d, &size), 1);
    std::vector<char> buf(static_cast<std::size_t>(size) + 1);
    EXPECT_EQ(DSECT_ONE_pack(&d, buf.data(), size + 1), 1);
    return std::string(buf.data(), static_cast<std::size_t>(size));
}

}  // namespace dsect_test
