// The failover-cluster service of the platform layer. This platform is never clustered:
// cluster_open gives nullptr, unless a test installed a scripted cluster.
//
// Resource states: 2 online, 3 offline, 129 online pending (others pass through). Results of
// online and offline: 0 done, 997 pending, 1056 already running, anything else a failure.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace plat {

inline constexpr int kClusterOnline = 2;
inline constexpr int kClusterOffline = 3;
inline constexpr int kClusterOnlinePending = 129;

struct Cluster;
struct ClusterResource;

Cluster* cluster_open();
// nullptr when the resource does not exist (last error kErrFileNotFound).
ClusterResource* cluster_open_resource(Cluster* cluster, std::string_view name);
int cluster_resource_state(ClusterResource* resource);
std::uint32_t cluster_online(ClusterResource* resource);
std::uint32_t cluster_offline(ClusterResource* resource);
void cluster_close_resource(ClusterResource* resource);

// A scripted cluster for tests. Each resource answers its state queries from `states` in turn
// (the last one repeating) and its online and offline calls with the given results; the calls
// are recorded in `log` ("state", "online", "offline", "close").
struct ClusterScript {
    struct Resource {
        std::vector<int> states{kClusterOffline};
        std::uint32_t online_result = 0;
        std::uint32_t offline_result = 0;
        std::size_t next_state = 0;
    };
    std::map<std::string, Resource> resources;
    std::vector<std::string> log;
};

// Installs the script (nullptr: not clustered again). The caller keeps ownership.
void cluster_test_install(ClusterScript* script);

}  // namespace plat
