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
#include <vector>

#include "extract/be_table.h"
#include "extract/be_xt_records.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr std::size_t kMaxRows = 64;   // every check reads the whole table back: keep runs short
std::size_t g_row_size = 1;
const std::uint8_t* g_answers = nullptr;   // what the faulty comparator answers, cycled
std::size_t g_answer_count = 0;
std::size_t g_answer_next = 0;

struct Reader {
    const std::uint8_t* p;
    const std::uint8_t* end;
    char buf[64];
    bool more() const { return p < end; }
    std::uint8_t byte() { return p < end ? *p++ : 0; }
    // A row of the table's size: the next bytes of the input, zero-filled past its end (valid
    // until the next row is taken).
    const char* row() {
        const std::size_t n = std::min(g_row_size, static_cast<std::size_t>(end - p));
        std::memcpy(buf, p, n);
        std::memset(buf + n, 0, g_row_size - n);
        p += n;
        return buf;
    }
};

int orderly(const void* a, const void* b) { return std::memcmp(a, b, g_row_size); }
int by_first_byte(const void* a, const void* b) {
    return static_cast<int>(*static_cast<const unsigned char*>(a)) - *static_cast<const unsigned char*>(b);
}
int faulty(const void*, const void*) {
    if (g_answer_count == 0) return 1;
    const int answer = static_cast<int>(g_answers[g_answer_next++ % g_answer_count] % 3) - 1;
    return answer;
}

const fuzzsupport::Require require("line table");

// The rows the table must hold, in order, one after another in one buffer.
struct Model {
    std::vector<char> bytes;
    std::size_t size() const { return bytes.size() / g_row_size; }
    bool empty() const { return bytes.empty(); }
    const char* at(std::size_t i) const { return bytes.data() + i * g_row_size; }
    void push(const char* r) { bytes.insert(bytes.end(), r, r + g_row_size); }
    void erase(std::size_t i) {
        const auto from = bytes.begin() + static_cast<std::ptrdiff_t>(i * g_row_size);
        bytes.erase(from, from + static_cast<std::ptrdiff_t>(g_row_size));
    }
    bool holds(const char* r) const {
        for (std::size_t i = 0; i < size(); ++i) {
            if (std::memcmp(at(i), r, g_row_size) == 0) return true;
        }
        return false;
    }
};

// Rows in byte order (a stable order for equal rows is not asked for: equal rows are the same bytes).
void sort_rows(std::vector<const char*>& rows) {
    std::sort(rows.begin(), rows.end(), [](const char* a, const char* b) { return std::memcmp(a, b, g_row_size) < 0; });
}

// The table's rows as the extractor walks them: each of the table's size, linked both ways.
void check_links(const table_params& table) {
    for (const ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next) {
        require(n->len == g_row_size, "row of another size");
        require(n->next == nullptr || n->next->prev == n, "links broken");
    }
}

// The rows read back are the model's, in its order.
bool rows_are(const table_params& table, const Model& model) {
    std::size_t i = 0;
    for (const ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next, ++i) {
        if (i >= model.size() || std::memcmp(n->data, model.at(i), g_row_size) != 0) return false;
    }
    return i == model.size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    g_row_size = 1 + data[0] % 64;
    Reader in{data + 1, data + size, {}};
    table_params table{};
    table.table_struct_size = static_cast<std::int32_t>(g_row_size);
    std::snprintf(table.table_desc, sizeof table.table_desc, "%s", "FUZZ");
    ULVError err{};
    fuzzsupport::check_rc("BE_TABLE_create_table", BE_TABLE_create_table(&table, &err), {0});
    // Kept between runs (emptied at the start of each): the checks cost no allocation.
    static Model model;
    static std::vector<std::size_t> order;
    static std::vector<const char*> now_sorted;
    static std::vector<const char*> model_sorted;
    static std::vector<char> scratch;
    model.bytes.clear();
    ULVLIST_node* tail = nullptr;
    int ops = 0;
    while (in.more() && ++ops <= 64) {
        const std::uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {
            const char* r = in.row();
            if (model.size() >= kMaxRows) break;
            fuzzsupport::check_rc("BE_TABLE_add_line_to_table", BE_TABLE_add_line_to_table(&table, r, &err), {0});
            model.push(r);
            tail = nullptr;
            break;
        }
        case 1: {   // a run of appends by one writer
            const int n = 1 + in.byte() % 8;
            for (int i = 0; i < n; ++i) {
                const char* r = in.row();
                if (model.size() >= kMaxRows) break;
                fuzzsupport::check_rc("BE_TABLE_add_line_after", BE_TABLE_add_line_after(&table, &tail, r, &err), {0});
                model.push(r);
            }
            break;
        }
        case 2: {
            const char* key = in.row();
            void* line = nullptr;
            const int rc = BE_TABLE_find_line(&table, key, orderly, 0, &line, &err);
            fuzzsupport::check_rc("BE_TABLE_find_line", rc, {0, 3});
            require((rc == 0) == model.holds(key), "find disagrees with the rows stored");
            if (rc == 0) require(std::memcmp(line, key, g_row_size) == 0, "found another row");
            break;
        }
        case 3: {   // delete the row found by its first byte
            const char* key = in.row();
            void* line = nullptr;
            if (BE_TABLE_find_line(&table, key, by_first_byte, 0, &line, &err) == 0) {
                scratch.assign(static_cast<const char*>(line), static_cast<const char*>(line) + g_row_size);
                fuzzsupport::check_rc("BE_TABLE_delete_line_by_line_ptr",
                                      BE_TABLE_delete_line_by_line_ptr(&table, line, &err), {0});
                for (std::size_t i = 0; i < model.size(); ++i) {
                    if (static_cast<unsigned char>(model.at(i)[0]) == static_cast<unsigned char>(key[0])) {
                        require(std::memcmp(model.at(i), scratch.data(), g_row_size) == 0,
                                "deleted another row than the first match");
                        model.erase(i);
                        break;
                    }
                }
                tail = nullptr;
            } else {
                const int rc = BE_TABLE_delete_line_by_line_ptr(&table, key, &err);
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
            order.resize(model.size());
            for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
            std::stable_sort(order.begin(), order.end(), [](std::size_t a, std::size_t b) {
                return std::memcmp(model.at(a), model.at(b), g_row_size) < 0;
            });
            scratch.clear();
            for (std::size_t i : order) scratch.insert(scratch.end(), model.at(i), model.at(i) + g_row_size);
            model.bytes.swap(scratch);
            tail = nullptr;
            break;
        }
        case 6: {   // a comparator that contradicts itself: the rows stay, in some order
            g_answers = in.p;
            g_answer_count = std::min<std::size_t>(16, static_cast<std::size_t>(in.end - in.p));
            g_answer_next = 0;
            (void)BE_TABLE_sort(&table, faulty, &err);
            check_links(table);
            now_sorted.clear();
            for (const ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next)
                now_sorted.push_back(static_cast<const char*>(n->data));
            model_sorted.clear();
            for (std::size_t i = 0; i < model.size(); ++i) model_sorted.push_back(model.at(i));
            bool same = now_sorted.size() == model_sorted.size();
            if (same) {
                sort_rows(now_sorted);
                sort_rows(model_sorted);
                for (std::size_t i = 0; same && i < now_sorted.size(); ++i)
                    same = std::memcmp(now_sorted[i], model_sorted[i], g_row_size) == 0;
            }
            require(same, "rows lost or made up by a sort");
            model.bytes.clear();
            for (const ULVLIST_node* n = table.table_list.head; n != nullptr; n = n->next)
                model.push(static_cast<const char*>(n->data));
            tail = nullptr;
            break;
        }
        default:
            fuzzsupport::check_rc("BE_TABLE_clear_table", BE_TABLE_clear_table(&table, &err), {0});
            model.bytes.clear();
            tail = nullptr;
            break;
        }
        check_links(table);
        require(rows_are(table, model), "rows read back differ");
        require(static_cast<std::size_t>(table.table_list.count) == model.size(), "row count kept");
    }
    fuzzsupport::check_rc("BE_TABLE_delete_table", BE_TABLE_delete_table(&table, &err), {0});
    require(table.table_list.head == nullptr, "rows left after deleting the table");
    return 0;
}
