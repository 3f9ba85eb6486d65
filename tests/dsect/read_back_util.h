// A built message read back: its header and each record's type and variables.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/dsect/dsect_list.h"

namespace dsect_test {

struct ReadBack {
    DSECT_HEADER header;
    std::vector<std::pair<int, std::map<std::string, std::string>>> records;
    std::vector<std::string> names(std::size_t i) const {
        std::vector<std::string> out;
        for (const auto& [k, v] : records.at(i).second) out.push_back(k);
        return out;
    }
};

// General parameters stay separate records: each is read on its own.
inline ReadBack read_back(const DSECT_MSG& msg) {
    ReadBack out;
    DSECT_LIST list;
    DSECT_LIST_init(&list);
    EXPECT_EQ(DSECT_LIST_mk_from_msg(&list, &msg), 1);
    DSECT_LIST_get_header(&list, &out.header);
    for (const DSECT_LIST::Rec& r : list.records) {
        DSECT d;
        DSECT_ONE_init(&d);
        EXPECT_EQ(DSECT_ONE_unpack(out.header.version, &d, r.text, r.text + r.len), 1);
        std::map<std::string, std::string> vars;
        for (const DSECT_VAR& v : d.vars) vars[v.name] = v.value();
        out.records.emplace_back(d.type, vars);
        DSECT_ONE_delete(&d);
    }
    DSECT_LIST_free(&list);
    return out;
}

}  // namespace dsect_test
