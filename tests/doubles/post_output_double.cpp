/*
 * Plays a control module inside the test's process: functions with the entry-point signatures
 * answer from the script in the one PostOutputModule and leave counts and copied input attributes
 * there for the test to check. A test resets the module, fills the script and hands on the method
 * tables from job() and sysout(). Opening allocates a Reader, reads move it forward, and closing
 * deletes it. Scripted failures pass through fail(), which gives the error record and the caller
 * the same code.
 */
#include "tests/doubles/post_output_double.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace testsupport {

namespace {

struct Reader {
    std::size_t next = 0;     // pair index, or offset in the text
    int count = 0;            // reads so far
};

// Returns the first entry of that name; a null list or entries without a name simply give no
// match.
Attr* find(AttrList* list, const char* name) {
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        if (list->Attributes[i].name != nullptr && std::strcmp(list->Attributes[i].name, name) == 0)
            return &list->Attributes[i];
    }
    return nullptr;
}

void keep(const AttrList* list, std::map<std::string, std::string>* out) {
    out->clear();
    for (int i = 0; list != nullptr && i < list->count; ++i) {
        const Attr& a = list->Attributes[i];
        if (a.name != nullptr) (*out)[a.name] = a.value != nullptr ? a.value : "";
    }
}

// An empty value leaves the caller's area as it was, and a value too long for the area is cut to
// fit with its terminator.
void fill(AttrList* out, const char* name, const std::string& value) {
    Attr* a = find(out, name);
    if (a != nullptr && !value.empty()) std::snprintf(a->value, a->value_size, "%s", value.c_str());
}

int fail(ULVError* err, int rc, const char* text) {
    err->code = rc;
    std::snprintf(err->text, sizeof err->text, "%s", text);
    return rc;
}

ULVRC job_action(BeConnection*, const char* action, AttrList* in, AttrList* out, ULVError* err) {
    PostOutputModule& m = PostOutputModule::get();
    if (std::strcmp(action, "STATISTICS") != 0) return fail(err, 1, "post output module: unknown action");
    ++m.statistics;
    keep(in, &m.stats_input);
    if (m.script.stats_rc != 0) return fail(err, m.script.stats_rc, m.script.stats_error.c_str());
    if (m.script.stats_own_array) {
        auto* items = static_cast<Attr*>(std::calloc(m.script.stats.size() + 1, sizeof(Attr)));
        int n = 0;
        for (const auto& [k, v] : m.script.stats) {
            // Name and value share one block, so freeing the name frees both: "AB" with "7" takes
            // 2 + 1 + 2 = 5 bytes, the value starting at offset 3.
            auto* block = static_cast<char*>(std::malloc(k.size() + v.size() + 2));
            std::memcpy(block, k.c_str(), k.size() + 1);
            std::memcpy(block + k.size() + 1, v.c_str(), v.size() + 1);
            items[n++] = Attr{block, block + k.size() + 1, static_cast<std::uint16_t>(v.size() + 1)};
        }
        out->Attributes = items;
        out->count = n;
        return 0;
    }
    for (const auto& [k, v] : m.script.stats) {
        Attr* a = find(out, k.c_str());
        if (a != nullptr) std::snprintf(a->value, a->value_size, "%s", v.c_str());
    }
    return 0;
}

ULVRC data_open(BeConnection*, void** data, AttrList* in, ULVError* err) {
    PostOutputModule& m = PostOutputModule::get();
    ++m.opens;
    keep(in, &m.open_input);
    if (m.script.open_rc != 0) return fail(err, m.script.open_rc, "post output module: no output");
    *data = new Reader;
    return 0;
}

ULVRC data_read(BeConnection*, void* data, AttrList*, AttrList* out, ULVError* err) {
    PostOutputModule& m = PostOutputModule::get();
    auto* r = static_cast<Reader*>(data);
    ++m.reads;
    // The count starts at 0, so 0 fails the first read and the default -1 matches none. A failed
    // read leaves the position alone, and the next read goes on from there.
    if (r->count++ == m.script.read_fail_at) return fail(err, 1, "post output module: read failed");
    if (Attr* text = find(out, "TEXT")) {
        m.text_area = text->value_size;
        const std::size_t room = text->value_size > 1 ? text->value_size - 1u : 0u;
        const std::string piece = r->next < m.script.text.size() ? m.script.text.substr(r->next, room) : "";
        std::memcpy(text->value, piece.c_str(), piece.size() + 1);
        r->next += piece.size();
        // The last piece itself comes with 2, not a further empty read: "abcdef" with a 5-byte
        // area gives "abcd" and 0, then "ef" and 2.
        return r->next >= m.script.text.size() ? 2 : 0;
    }
    if (r->next >= m.script.pairs.size()) return 2;
    const PostOutputPair& p = m.script.pairs[r->next++];
    fill(out, "ONSTMT", p.stmt);
    fill(out, "ONCODE", p.code);
    fill(out, "STMT_START", p.stmt_start);
    fill(out, "STMT_END", p.stmt_end);
    fill(out, "STMT_PARSE_INFO", p.stmt_parse);
    fill(out, "CODE_START", p.code_start);
    fill(out, "CODE_END", p.code_end);
    fill(out, "CODE_PARSE_INFO", p.code_parse);
    fill(out, "MAX_LINE_SIZE", p.max_line);
    return r->next >= m.script.pairs.size() ? 2 : 0;
}

ULVRC data_close(BeConnection*, void* data, AttrList*, ULVError* err) {
    PostOutputModule& m = PostOutputModule::get();
    ++m.closes;
    // Freed before the scripted result is chosen, so a close that reports failure has still
    // released the reader.
    delete static_cast<Reader*>(data);
    return m.script.close_rc != 0 ? fail(err, m.script.close_rc, "post output module: close failed") : 0;
}

ULVRC data_write(BeConnection*, void*, AttrList*, ULVError*) { return 0; }

}  // namespace

PostOutputModule& PostOutputModule::get() {
    // Allocated once and never deleted, so it stays usable while other statics are destroyed at
    // exit.
    static auto& module = *new PostOutputModule;
    return module;
}

PostOutputModule& PostOutputModule::reset() {
    PostOutputModule& m = get();
    // Assigns into the same object, so references taken earlier stay valid and see the cleared
    // state.
    m = PostOutputModule{};
    return m;
}

ObjectMethods PostOutputModule::job() { return ObjectMethods{job_action, nullptr, nullptr, nullptr, nullptr}; }
ObjectMethods PostOutputModule::sysout() { return ObjectMethods{nullptr, data_open, data_read, data_write, data_close}; }

int PostOutputModule::release(AttrList* list) {
    // Frees only the names, because job_action puts each value in its name's block.
    for (int i = 0; i < list->count; ++i) std::free(list->Attributes[i].name);
    std::free(list->Attributes);
    list->Attributes = nullptr;
    list->count = 0;
    return 0;
}

}  // namespace testsupport
