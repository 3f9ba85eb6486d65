// What the record packer's tests compare: the data records of a built message, and a record as
// the plain field-by-field packer writes it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dsect/dsect_list.h"

namespace dsect_pack_test {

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

}  // namespace dsect_pack_test
