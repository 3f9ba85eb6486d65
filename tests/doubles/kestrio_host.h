// A double of the agent host: loads the built Kestrio library the way the host does
// (dlopen(RTLD_NOW | RTLD_LOCAL)), binds the module-wide entry points by name into the host's
// table, and owns connection records whose attribute lists it builds and frees with its own
// runtime. It reads the module's trace files from the agent directory's PROCLOG.
#pragma once

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "sapmod/src/common/be_connection.h"

namespace testsupport {

class KestrioHost {
public:
    explicit KestrioHost(const std::string& library_path);
    ~KestrioHost();
    KestrioHost(const KestrioHost&) = delete;
    KestrioHost& operator=(const KestrioHost&) = delete;

    bool loaded() const { return lib_ != nullptr; }
    const std::string& load_error() const { return error_; }
    // Unloads the library now (the module's unload notice runs).
    void unload();

    // Any export by name; nullptr when the module lacks it.
    void* symbol(const char* name) const;
    template <typename Fn>
    Fn fn(const char* name) const {
        return reinterpret_cast<Fn>(symbol(name));
    }

    // The host's table of the module-wide entry points (optional slots null when missing).
    const BeMethods& methods() const { return methods_; }

private:
    void* lib_ = nullptr;
    std::string error_;
    BeMethods methods_{};
};

// A connection record the host owns: zeroed, its attribute list built with the host's runtime.
class HostConnection {
public:
    explicit HostConnection(std::initializer_list<std::pair<std::string, std::string>> attributes = {},
                            const char* be_name = "SAP");
    ~HostConnection();
    HostConnection(const HostConnection&) = delete;
    HostConnection& operator=(const HostConnection&) = delete;

    BeConnection* get() { return &record_; }
    void add(const std::string& name, const std::string& value);
    // The value of a connection attribute; "<absent>" when there is none.
    std::string value(const std::string& name);

private:
    BeConnection record_{};
};

// The trace files of the agent directory whose names begin with prefix ("" for all), joined
// in name order.
std::string read_trace_files(const std::string& agent_dir, const std::string& prefix = "");
// The names of the trace files in PROCLOG.
std::vector<std::string> trace_file_names(const std::string& agent_dir);

}  // namespace testsupport
