// A control module for the remote browse tests, written from the binding contract: the BROWSE
// object's DataOpen receives the address of the agent's entry list as data handle and appends
// 720-byte entry records to it (nodes on the C heap, in the list's own layout).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/core/ulvapi_conn.h"
#include "runtime/core/ulvlist.h"
#include "tests/doubles/fakecm_browse.h"

#define FAKEBROWSE_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The layout is shared with the agent, so order and sizes must stay: 8 + 4 + 512 + 30 + 30 + 5 +
// 131 = 720 with 8-byte pointers, without padding between or after the fields.
struct Entry {
    char* text;
    std::int32_t type;
    char name[512];
    char size[30];
    char modified_date[30];
    char drive_name[5];
    char drive_type[131];
};
static_assert(sizeof(Entry) == 720, "entry record");

// Allocated once and never freed, like script() and attrs(), so a call made while the process
// exits still finds a live object.
std::mutex& lock() {
    static auto& m = *new std::mutex;
    return m;
}
FakeBrowseScript& script() {
    static auto& s = *new FakeBrowseScript;
    return s;
}
std::string& attrs() {
    static auto& a = *new std::string;
    return a;
}

// Appends after *tail (the list's last node, found once by the caller and kept up to date).
void append(ULVLIST_handle_typ* list, ULVLIST_node** tail, const Entry& e) {
    auto* node = static_cast<ULVLIST_node*>(std::malloc(sizeof(ULVLIST_node)));
    // Allocates one byte more than the record for a closing zero, which len does not count: 721
    // bytes allocated, len 720.
    node->data = static_cast<char*>(std::malloc(sizeof e + 1));
    std::memcpy(node->data, &e, sizeof e);
    node->data[sizeof e] = '\0';
    node->len = sizeof e;
    node->next = nullptr;
    node->prev = nullptr;
    if (*tail == nullptr) {
        list->head = node;
    } else {
        (*tail)->next = node;
        node->prev = *tail;
    }
    *tail = node;
    ++list->count;
}

template <std::size_t N>
void put(char (&field)[N], const std::string& text) {
    std::snprintf(field, N, "%s", text.c_str());
}

// Gives field i, counted from 0, or "" when the line has fewer. For "0|a.txt|12" and i = 1, from
// is 2 and the next bar is at 7, so 5 characters are taken. In the last field find gives npos and
// substr stops at the end of the line.
std::string piece(const std::string& line, int i) {
    std::size_t from = 0;
    for (int k = 0; k < i; ++k) {
        from = line.find('|', from);
        if (from == std::string::npos) return "";
        ++from;
    }
    return line.substr(from, line.find('|', from) - from);
}

// The generated files of a script, composed once per script: a module lists a directory it has
// read, the composing is not the agent's work. Each open still hands over records of its own.
const std::vector<Entry>& generated(const FakeBrowseScript& s) {
    static auto& files = *new std::vector<Entry>;
    static auto& made_for = *new std::string;
    // Holds the three script fields the entries depend on; a new field used below must join the
    // key or stale entries are returned. It is never empty, so the first call always composes.
    // Callers must hold lock(), as the cache is shared.
    const std::string key = std::to_string(s.generated) + "|" + std::to_string(s.name_length) + "|" + s.name_char;
    if (made_for == key) return files;
    files.clear();
    for (int i = 0; i < s.generated; ++i) {
        Entry e{};
        e.type = 0;
        put(e.name, std::string(static_cast<std::size_t>(s.name_length), s.name_char));
        put(e.size, std::to_string(i));
        put(e.modified_date, "20261214031500");
        files.push_back(e);
    }
    made_for = key;
    return files;
}

}  // namespace

FAKEBROWSE_EXPORT void fakebrowse_set(const FakeBrowseScript* s) {
    std::lock_guard<std::mutex> g(lock());
    script() = *s;
    attrs().clear();
}
FAKEBROWSE_EXPORT const char* fakebrowse_attrs() { return attrs().c_str(); }

FAKEBROWSE_EXPORT ULVRC ULVAPI_Init(BeHandle*, int, ULVError*) { return 0; }
FAKEBROWSE_EXPORT ULVRC ULVAPI_Term(BeHandle*, ULVError*) { return 0; }
FAKEBROWSE_EXPORT ULVRC ULVAPI_Connect(BeHandle*, BeConnection*, AttrList*, ULVError*) { return 0; }
FAKEBROWSE_EXPORT ULVRC ULVAPI_Disconnect(BeConnection*, ULVError*) { return 0; }

FAKEBROWSE_EXPORT ULVRC ULVAPI_BROWSE_DATA_OPEN(BeConnection*, void** data, AttrList* in, ULVError* err) {
    std::lock_guard<std::mutex> g(lock());
    // Recorded before the scripted failure is answered, so a refused open still shows what the
    // agent sent.
    attrs().clear();
    for (int i = 0; in != nullptr && i < in->count; ++i) {
        attrs() += std::string(in->Attributes[i].name != nullptr ? in->Attributes[i].name : "") + "=" +
                   (in->Attributes[i].value != nullptr ? in->Attributes[i].value : "") + "\n";
    }
    const FakeBrowseScript& s = script();
    if (s.open_rc != 0) {
        err->code = s.open_rc;
        std::snprintf(err->text, sizeof err->text, "fake browse: cannot list the directory");
        return s.open_rc;
    }
    auto* list = reinterpret_cast<ULVLIST_handle_typ*>(data);
    if (s.resolved_path[0] != '\0' && list->head != nullptr) {
        Entry first;
        std::memcpy(&first, list->head->data, sizeof first);
        // first is a copy, but its text pointer is the agent's, so the write reaches the agent's
        // buffer while the record stays as it was. A head entry of another type, or one without a
        // text, is left alone.
        if (first.type == 3 && first.text != nullptr) std::snprintf(first.text, 2048, "%s", s.resolved_path);
    }
    // Entries already in the list stay in front. Walking to the end once keeps many appends
    // linear, as append moves tail along.
    ULVLIST_node* tail = list->head;
    while (tail != nullptr && tail->next != nullptr) tail = tail->next;
    const std::string all = s.entries;
    std::size_t from = 0;
    while (from < all.size()) {
        std::size_t end = all.find('\n', from);
        if (end == std::string::npos) end = all.size();
        const std::string line = all.substr(from, end - from);
        from = end + 1;
        if (line.empty()) continue;
        // Zeroed, so text is null and unused bytes are 0. A line with fewer fields leaves the
        // others empty, and a missing type counts as 0.
        Entry e{};
        e.type = std::atoi(piece(line, 0).c_str());
        put(e.name, piece(line, 1));
        put(e.size, piece(line, 2));
        put(e.modified_date, piece(line, 3));
        put(e.drive_name, piece(line, 4));
        put(e.drive_type, piece(line, 5));
        append(list, &tail, e);
    }
    for (const Entry& e : generated(s)) append(list, &tail, e);
    return 0;
}
// DataOpen has already handed over the entries, so there is nothing left to read.
FAKEBROWSE_EXPORT ULVRC ULVAPI_BROWSE_DATA_READ(BeConnection*, void*, AttrList*, AttrList*, ULVError*) { return 2; }
FAKEBROWSE_EXPORT ULVRC ULVAPI_BROWSE_DATA_WRITE(BeConnection*, void*, AttrList*, ULVError*) { return 0; }
FAKEBROWSE_EXPORT ULVRC ULVAPI_BROWSE_DATA_CLOSE(BeConnection*, void*, AttrList*, ULVError*) { return 0; }
FAKEBROWSE_EXPORT ULVRC ULVAPI_BROWSE_ACTION(BeConnection*, const char*, AttrList*, AttrList*, ULVError*) { return 0; }
