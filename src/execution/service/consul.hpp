#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "common/consul/client.hpp"
#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/logger/logger.hpp"
#include "execution/config/config.hpp"
#include "execution/model/types.hpp"
#include "execution/service/environment.hpp"
#include "execution/service/events.hpp"

namespace trevask::execution::service {

// The tag that marks the Consul services of MCP server instances.
inline constexpr std::string_view kMCPServiceTag = "trevask-mcp-server";

// Meta values as the platform's services and jobs write them: a boolean is true for 1, t, T,
// TRUE, true and True; groups are joined with "," (the empty text is no group).
bool parseMetaBool(std::string_view text);
std::vector<std::string> splitMetaGroups(std::string_view joined);

// Where the instances of MCP servers answer, as their Consul services say. Implementations are
// thread-safe and block on Consul.
class ServiceEndpoints {
 public:
    virtual ~ServiceEndpoints() = default;
    // The endpoint URL ("http://host:port") of every registered instance, by Nomad job ID.
    virtual Result<std::map<std::string, std::string>> ByJobID(const Context& ctx) = 0;
};

// Reads the catalog for the services tagged "trevask-mcp-server", then each one's instances.
// An instance is known by the "job_id" of its meta, or else by its service ID.
std::shared_ptr<ServiceEndpoints> NewConsulEndpoints(std::shared_ptr<consul::Client> client);

using AddInstanceFunc = std::function<void(std::shared_ptr<model::MCPInstance>)>;
using StopEventFunc = std::function<Status(const Context& ctx, const ServerStopEvent& event)>;

struct ConsulMonitorSettings {
    Duration restart_pause = std::chrono::seconds(5);
    // Between catalog queries that keep failing: 1 s, doubling up to 30 s.
    Duration failure_backoff = std::chrono::seconds(1);
    Duration max_failure_backoff = std::chrono::seconds(30);
    // Scans start at least this far apart, so that a Consul that answers without blocking
    // cannot drive a tight loop; a blocking query that waited longer is not held up.
    Duration min_scan_interval = std::chrono::seconds(1);
    const Clock* clock = &SystemClock();
};

// Watches Consul with blocking catalog queries and keeps a snapshot of the healthy instances of
// MCP servers. An instance that appears healthy is handed to addInstance (and so announced by a
// started event); one that vanishes or turns unhealthy is announced by a stopped event,
// published on a spawned task. The watch runs on one thread, the snapshot's only writer; a scan
// cut short by the end of its context compares and publishes nothing.
class ConsulMonitor {
 public:
    // Stopped events are published with publish_ctx, which ends when the service stops.
    ConsulMonitor(std::shared_ptr<consul::Client> client, logger::Logger log, Consul config,
                  AddInstanceFunc addInstance, StopEventFunc publishStoppedEvent, Spawn spawn,
                  ConsulMonitorSettings settings = {}, Context publish_ctx = Context::Background());

    // Runs the watch until ctx ends, restarting it after a pause when it crashes.
    void WatchChangesWithRestart(const Context& ctx);

    // One scan: query the catalog, read the health of every MCP service, diff against the
    // snapshot. False when the catalog query failed or ctx ended during the scan.
    bool checkServiceChanges(const Context& ctx);

    std::shared_ptr<model::MCPInstance> serviceToMCPInstance(
        const consul::ServiceEntry& entry) const;
    static bool serviceChanged(const consul::ServiceEntry& old_entry,
                               const consul::ServiceEntry& new_entry);
    void handleServiceChanged(const consul::ServiceEntry& old_entry,
                              const consul::ServiceEntry& new_entry);
    void handleRemovedServices(const std::map<std::string, consul::ServiceEntry>& current);

    // "<service>-<node>-<service ID>".
    static std::string ServiceKey(const consul::ServiceEntry& entry);
    static bool IsHealthy(const consul::ServiceEntry& entry);

    uint64_t LastIndex() const;
    size_t SnapshotSize() const;
    // The instances of the snapshot's healthy entries.
    std::vector<std::shared_ptr<model::MCPInstance>> HealthyInstances() const;

 private:
    void watch(const Context& ctx);
    void publishStop(ServerStopEvent event, std::string failure_message,
                     std::string server_id_field);
    // The index to block on after a query answered with index: Consul's index may go backwards
    // (a restored snapshot, a new leader), which starts over with a query that does not block,
    // and must never be 0 after a query, which would never block again.
    static uint64_t nextIndex(uint64_t last, uint64_t index);

    std::map<std::string, consul::ServiceEntry> services_;  // Guarded by mutex_.
    mutable std::shared_mutex mutex_;
    std::shared_ptr<consul::Client> consul_client_;
    logger::Logger logger_;
    Consul config_;
    uint64_t last_index_ = 0;  // Guarded by mutex_ for readers; written by the watch only.
    AddInstanceFunc add_instance_;
    StopEventFunc publish_stopped_event_;
    Spawn spawn_;
    ConsulMonitorSettings settings_;
    Context publish_ctx_;
    Duration backoff_;
};

}  // namespace trevask::execution::service
