// Small helpers of the configuration-table tests.
#pragma once

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "runtime/core/gm_param.h"

namespace paramtest {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// The entries of a key/value list, in order (the list's cursor does not move).
inline Pairs entries(const ULVLIST_handle_typ& list) {
    Pairs out;
    for (const ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
        const auto* e = reinterpret_cast<const GM_PARAM_entry*>(n->data);
        EXPECT_EQ(n->len, GM_PARAM_entry_length(e->value)) << e->key;
        out.emplace_back(e->key, e->value);
    }
    return out;
}

// Sub-table name -> its entries, in order.
using Sections = std::vector<std::pair<std::string, Pairs>>;

inline Sections sections(const ULVLIST_handle_typ& list) {
    Sections out;
    for (const ULVLIST_node* n = list.head; n != nullptr; n = n->next) {
        const auto* st = reinterpret_cast<const GM_PARAM_subtable*>(n->data);
        out.emplace_back(st->name, entries(st->entries));
    }
    return out;
}

// Sets a file's modification time to a moment given to the millisecond.
inline void set_mtime(const std::string& os_path, std::int64_t epoch_ms) {
    using namespace std::chrono;
    auto sys = system_clock::time_point(milliseconds(epoch_ms));
    auto file_time = std::filesystem::file_time_type::clock::from_sys(time_point_cast<system_clock::duration>(sys));
    std::filesystem::last_write_time(os_path, file_time);
}

inline std::string repeat(char c, std::size_t n) { return std::string(n, c); }

}  // namespace paramtest
