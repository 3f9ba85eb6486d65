// Shared pieces of the BW tests: BW objects as the environment fills them, the agent
// directory with a fake container and a fake clock, and readers of rows and job variables.
#pragma once

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/be_common.h"
#include "objects/bw2X.h"
#include "objects/bw30B.h"
#include "runtime/core/gm_param.h"
#include "runtime/core/gm_param_entry.h"
#include "tests/doubles/fake_container.h"
#include "tests/doubles/operation_case.h"
#include "tests/doubles/sap_agent_dir.h"
#include "tests/support/fake_clock.h"

namespace bwtest {

// The pieces of the in-process container's cases the BW tests use, under the names they use.
using testsupport::FakeReply;
using testsupport::OpOutcome;
using testsupport::Outputs;
using testsupport::Pairs;
using testsupport::ReplyBuilder;
using testsupport::RequestAttrs;
using testsupport::Script;

inline constexpr const char* kAccount = "BWACC";
inline constexpr const char* kOwner = "BWUSER";
inline constexpr const char* kOrder = "ORD1";

template <class T>
std::unique_ptr<T> make_bw(bool extended = false, const char* runno = "1") {
    auto object = std::make_unique<T>("XBP30");
    object->SetAccount(kAccount);
    object->SetOwner(kOwner);
    object->SetOrderno(kOrder);
    object->SetRunno(runno);
    object->use_extended = extended ? 1 : 0;
    return object;
}

// The rows of a row list, each as its pairs in order.
inline std::vector<Pairs> rows_of(const ULVLIST_handle_typ& rows) {
    std::vector<Pairs> out;
    for (ULVLIST_node* node = rows.head; node != nullptr; node = node->next) {
        ULVLIST_handle_typ row = *reinterpret_cast<ULVLIST_handle_typ*>(node->data);
        Pairs pairs;
        for (ULVLIST_node* e = row.head; e != nullptr; e = e->next)
            pairs.emplace_back(e->data, e->data + GM_PARAM_KEY_SIZE);
        out.push_back(std::move(pairs));
    }
    return out;
}

// Appends rows of pairs to a table, as the reply readers fill tables.
inline void add_rows(BE_SAPR3_JCO_table* table, const std::vector<Pairs>& rows) {
    for (const Pairs& pairs : rows) {
        ULVLIST_handle_typ row{};
        for (const auto& [k, v] : pairs) GM_PARAM_list_append(&row, k.c_str(), v.c_str());
        ULVLIST_append(&table->rows, &row, static_cast<int>(sizeof row));
    }
}

// The pairs of a key/value list in order (job variables, failed-jobs lists).
inline Pairs pairs_of(const ULVLIST_handle_typ& list) {
    Pairs out;
    for (ULVLIST_node* e = list.head; e != nullptr; e = e->next) out.emplace_back(e->data, e->data + GM_PARAM_KEY_SIZE);
    return out;
}

// One line of a key/value file as the module saves it.
inline std::string saved_line(const std::string& key, const std::string& value) {
    std::string k = key;
    if (k.size() < 35) k.resize(35, ' ');
    return k + " " + value + "\n";
}

class BwFixture : public ::testing::Test {
protected:
    testsupport::SapAgentDir dir;
    testsupport::FakeContainer fake;
    testsupport::ScopedFakeClock clock;
};

}  // namespace bwtest
