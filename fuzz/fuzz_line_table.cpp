// The extractor's line tables under a stream of operations taken from the input: rows of the
// input's bytes appended (one by one or as a run), found, deleted, counted, sorted (with an
// orderly comparator or one that answers from the input, as a faulty caller's may) and read
// back. Each operation is one byte followed by its operands; the table's row size is the first
// byte. What is read back must be what was stored, in the order the operations leave it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "be_table.h"
#include "be_xt_records.h"
#include "fuzz/fuzz_support.h"

namespace {

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    bool more() const { return p < end; }
    std::uint8_t byte() { return p < end ? *p++ : 0; }
    // A row of the given size: the next bytes of the input, zero-filled past its end.
    std::string row(std::size_t size) {
        std::string r(size, '\0');
        const std::size_t n = std::min(size, static_cast<std::size_t>(end - p));
        std::memcpy(r.data(), p, n);
        p += n;
        return r;
    }
};

constexpr std::size_t kMaxRows = 64;   // every check reads the whole table back: keep runs short
std::size_t g_row_size = 1;
const std::uint8_t* g_answers = nullptr;   // what the faulty comparator answers, cycled
std::size_t g_answer_count = 0;
std::size_t g_answer_next = 0;

int orderly(const void* a, const void* b) { return std::memcmp(a, b, g_row_size); }
int by_first_byte(const void* a, const void* b) {
    return static_cast<int>(*static_cast<const unsigned char*>(a)) - *static_cast<const unsigned char*>(b);
}
int faulty(const void*, const void*) {
    if (g_answer_count == 0) return 1;
    const int answer = static_cast<int>(g_answers[g_answer_next++ % g_answer_count] % 3) - 1;
    return answer;
}

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "line table: %s\n", what);
        std::abort();
    }
}

// The table's rows as the extractor walks them.
std::vector<std::string> rows_of(table_params& table) {
    std::vector<std::string> out;
    for (ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next) {
        require(n->len == g_row_size, "row of another size");
        require(n->next == nullptr || n->next->prev == n, "links broken");
        out.emplace_back(static_cast<const char*>(n->data), g_row_size);
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    g_row_size = 1 + data[0] % 64;
    Reader in{data + 1, data + size};
    table_params table{};
    table.table_struct_size = static_cast<std::int32_t>(g_row_size);
    std::snprintf(table.table_desc, sizeof table.table_desc, "%s", "FUZZ");
    ULVError err{};
    fuzzsupport::check_rc("BE_TABLE_create_table", BE_TABLE_create_table(&table, &err), {0});
    std::vector<std::string> model;   // the rows the table must hold, in order
    ULVLIST_node* tail = nullptr;
    int ops = 0;
    while (in.more() && ++ops <= 64) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {
            const std::string r = in.row(g_row_size);
            if (model.size() >= kMaxRows) break;
            fuzzsupport::check_rc("BE_TABLE_add_line_to_table", BE_TABLE_add_line_to_table(&table, r.data(), &err), {0});
            model.push_back(r);
            tail = nullptr;
            break;
        }
        case 1: {   // a run of appends by one writer
            const int n = 1 + in.byte() % 8;
            for (int i = 0; i < n; ++i) {
                const std::string r = in.row(g_row_size);
                if (model.size() >= kMaxRows) break;
                fuzzsupport::check_rc("BE_TABLE_add_line_after", BE_TABLE_add_line_after(&table, &tail, r.data(), &err),
                                      {0});
                model.push_back(r);
            }
            break;
        }
        case 2: {
            const std::string key = in.row(g_row_size);
            void* line = nullptr;
            const int rc = BE_TABLE_find_line(&table, key.data(), orderly, 0, &line, &err);
            fuzzsupport::check_rc("BE_TABLE_find_line", rc, {0, 3});
            bool known = false;
            for (const std::string& m : model) known = known || m == key;
            require((rc == 0) == known, "find disagrees with the rows stored");
            if (rc == 0) require(std::memcmp(line, key.data(), g_row_size) == 0, "found another row");
            break;
        }
        case 3: {   // delete the row found by its first byte
            const std::string key = in.row(g_row_size);
            void* line = nullptr;
            if (BE_TABLE_find_line(&table, key.data(), by_first_byte, 0, &line, &err) == 0) {
                const std::string gone(static_cast<const char*>(line), g_row_size);
                fuzzsupport::check_rc("BE_TABLE_delete_line_by_line_ptr",
                                      BE_TABLE_delete_line_by_line_ptr(&table, line, &err), {0});
                for (auto it = model.begin(); it != model.end(); ++it) {
                    if (static_cast<unsigned char>((*it)[0]) == static_cast<unsigned char>(key[0])) {
                        require(*it == gone, "deleted another row than the first match");
                        model.erase(it);
                        break;
                    }
                }
                tail = nullptr;
            } else {
                const int rc = BE_TABLE_delete_line_by_line_ptr(&table, key.data(), &err);
                fuzzsupport::check_rc("BE_TABLE_delete_line_by_line_ptr of a foreign row", rc, {1});
            }
            break;
        }
        case 4: {
            int count = -1;
            fuzzsupport::check_rc("BE_TABLE_get_line_count", BE_TABLE_get_line_count(&table, &count, &err), {0});
            require(count == static_cast<int>(model.size()), "count");
            break;
        }
        case 5: {   // a sort the model can follow: stable by the row's bytes
            const int rc = BE_TABLE_sort(&table, orderly, &err);
            fuzzsupport::check_rc("BE_TABLE_sort", rc, {0, 3});
            require((rc == 3) == model.empty(), "sort of an empty table");
            std::stable_sort(model.begin(), model.end());
            tail = nullptr;
            break;
        }
        case 6: {   // a comparator that contradicts itself: the rows stay, in some order
            g_answers = in.p;
            g_answer_count = std::min<std::size_t>(16, static_cast<std::size_t>(in.end - in.p));
            g_answer_next = 0;
            (void)BE_TABLE_sort(&table, faulty, &err);
            std::vector<std::string> now = rows_of(table);
            std::vector<std::string> sorted_now = now;
            std::vector<std::string> sorted_model = model;
            std::sort(sorted_now.begin(), sorted_now.end());
            std::sort(sorted_model.begin(), sorted_model.end());
            require(sorted_now == sorted_model, "rows lost or made up by a sort");
            model = now;
            tail = nullptr;
            break;
        }
        default:
            fuzzsupport::check_rc("BE_TABLE_clear_table", BE_TABLE_clear_table(&table, &err), {0});
            model.clear();
            tail = nullptr;
            break;
        }
        require(rows_of(table) == model, "rows read back differ");
        require(static_cast<std::size_t>(table.table_list.count) == model.size(), "row count kept");
    }
    fuzzsupport::check_rc("BE_TABLE_delete_table", BE_TABLE_delete_table(&table, &err), {0});
    require(table.table_list.head == nullptr, "rows left after deleting the table");
    return 0;
}
