/*
 * Loads a module with dlopen and fills a table of its entry points, and separately builds
 * connection records and reads trace files back. The constructor reports failure through loaded()
 * and load_error() rather than by throwing. Pointers from symbol(), fn() or methods() are usable
 * only until unload(), which the destructor also calls.
 */
#include "tests/doubles/kestrio_host.h"

#include <dlfcn.h>

#include <cstdio>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "runtime/core/ulvapi_attr.h"

namespace testsupport {

KestrioHost::KestrioHost(const std::string& library_path) {
    lib_ = dlopen(library_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (lib_ == nullptr) {
        // dlerror() clears its message when read, so it is called once and the result kept.
        const char* text = dlerror();
        error_ = text != nullptr ? text : "dlopen failed";
        return;
    }
    methods_.Init = fn<ULVAPI_Init_fn>("ULVAPI_Init");
    methods_.Term = fn<ULVAPI_Term_fn>("ULVAPI_Term");
    methods_.Connect = fn<ULVAPI_Connect_fn>("ULVAPI_Connect");
    methods_.Disconnect = fn<ULVAPI_Disconnect_fn>("ULVAPI_Disconnect");
    methods_.ReleaseAttr = fn<ULVAPI_ReleaseAttr_fn>("ULVAPI_ReleaseAttr");
    methods_.Extended_Length = fn<ULVAPI_Extended_Length_fn>("ULVAPI_Extended_Length");
    methods_.Shutdown = fn<ULVAPI_Shutdown_fn>("ULVAPI_Shutdown");
}

KestrioHost::~KestrioHost() { unload(); }

void KestrioHost::unload() {
    if (lib_ != nullptr) dlclose(lib_);
    lib_ = nullptr;
    // Clearing the table keeps callers from finding addresses in the unmapped library; with lib_
    // null, a second unload() closes nothing.
    methods_ = BeMethods{};
}

void* KestrioHost::symbol(const char* name) const { return lib_ != nullptr ? dlsym(lib_, name) : nullptr; }

HostConnection::HostConnection(std::initializer_list<std::pair<std::string, std::string>> attributes,
                               const char* be_name) {
    // The size limit cuts a longer name to fit the field and still ends it with a NUL.
    std::snprintf(record_.BackEndName, sizeof record_.BackEndName, "%s", be_name);
    for (const auto& [name, value] : attributes) add(name, value);
}

HostConnection::~HostConnection() { ULVAPI_utils_release_attr(&record_.Attributes); }

void HostConnection::add(const std::string& name, const std::string& value) {
    // Keeps hold of the previous array, which is released only when the append reports success;
    // after a failure the record goes on using it.
    AttrList old = record_.Attributes;
    if (ULVAPI_UTILS_AttrListAppend_Value2Attr(&record_.Attributes, name.c_str(), value.c_str()) == 0)
        ULVAPI_utils_release_attr(&old);
}

std::string HostConnection::value(const std::string& name) {
    char* v = nullptr;
    if (ULVAPI_UTILS_AttrListValueGetExact(&record_.Attributes, name.c_str(), &v) != 0 || v == nullptr)
        return "<absent>";
    return v;
}

std::vector<std::string> trace_file_names(const std::string& agent_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload, a missing PROCLOG directory gives an empty list instead of an
    // exception.
    for (const auto& e : std::filesystem::directory_iterator(agent_dir + "/PROCLOG", ec))
        names.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the joined text of read_trace_files()
    // repeatable.
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_trace_files(const std::string& agent_dir, const std::string& prefix) {
    std::string all;
    for (const auto& name : trace_file_names(agent_dir)) {
        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test, and an empty prefix accepts each name.
        if (name.rfind(prefix, 0) != 0) continue;
        std::ifstream in(agent_dir + "/PROCLOG/" + name, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        all += text.str();
    }
    return all;
}

}  // namespace testsupport
