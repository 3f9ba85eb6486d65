/*
 * Answers cluster calls from a script installed by a test and otherwise reports that there is no
 * cluster. One mutex guards the script pointer, its log and its state positions. A resource handle
 * holds just a name, which the state, online and offline calls look up again in the script of the
 * moment, so a handle kept across a change of script answers from the new one, or fails when the
 * name is not there.
 */
#include "runtime/platform/plat_cluster.h"

#include <mutex>
#include <new>

#include "runtime/platform/plat_error.h"

struct plat::Cluster {
    int unused = 0;
};

struct plat::ClusterResource {
    std::string name;
};

namespace plat {
namespace {

std::mutex g_lock;
ClusterScript* g_script = nullptr;
Cluster g_cluster;

// The caller must hold g_lock. The result points into the script's map, so it is used before the
// lock is let go.
ClusterScript::Resource* find(ClusterResource* r) {
    if (g_script == nullptr || r == nullptr) return nullptr;
    auto it = g_script->resources.find(r->name);
    return it == g_script->resources.end() ? nullptr : &it->second;
}

}  // namespace

void cluster_test_install(ClusterScript* script) {
    std::lock_guard<std::mutex> lock(g_lock);
    g_script = script;
}

Cluster* cluster_open() {
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_script == nullptr) {
        set_last_error(kErrNotSupported);
        return nullptr;
    }
    return &g_cluster;
}

ClusterResource* cluster_open_resource(Cluster* cluster, std::string_view name) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (cluster == nullptr || g_script == nullptr) {
        set_last_error(kErrInvalidHandle);
        return nullptr;
    }
    if (g_script->resources.count(std::string(name)) == 0) {
        set_last_error(kErrFileNotFound);
        return nullptr;
    }
    g_script->log.push_back("open " + std::string(name));
    return new (std::nothrow) ClusterResource{std::string(name)};
}

int cluster_resource_state(ClusterResource* resource) {
    std::lock_guard<std::mutex> lock(g_lock);
    ClusterScript::Resource* r = find(resource);
    if (r == nullptr || r->states.empty()) return -1;
    g_script->log.push_back("state");
    // With states {129, 2} the calls answer 129, 2, 2 and so on: the position stops at the size,
    // and from there the last entry is read.
    int s = r->states[r->next_state < r->states.size() ? r->next_state : r->states.size() - 1];
    if (r->next_state < r->states.size()) ++r->next_state;
    return s;
}

std::uint32_t cluster_online(ClusterResource* resource) {
    std::lock_guard<std::mutex> lock(g_lock);
    ClusterScript::Resource* r = find(resource);
    if (r == nullptr) return kErrInvalidHandle;
    g_script->log.push_back("online");
    return r->online_result;
}

std::uint32_t cluster_offline(ClusterResource* resource) {
    std::lock_guard<std::mutex> lock(g_lock);
    ClusterScript::Resource* r = find(resource);
    if (r == nullptr) return kErrInvalidHandle;
    g_script->log.push_back("offline");
    return r->offline_result;
}

void cluster_close_resource(ClusterResource* resource) {
    std::lock_guard<std::mutex> lock(g_lock);
    if (resource == nullptr) return;
    // The handle is freed even when no script is left to log the call.
    if (g_script != nullptr) g_script->log.push_back("close");
    delete resource;
}

}  // namespace plat
