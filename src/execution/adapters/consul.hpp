#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/consul/client.hpp"
#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/logger/logger.hpp"
#include "execution/config/config.hpp"
#include "execution/model/events.hpp"
#include "execution/model/types.hpp"
#include "execution/service/endpoints.hpp"
#include "execution/service/environment.hpp"
#include "execution/service/jobs.hpp"

namespace trevask::execution::adapters {

// What the service keeps of one instance's Consul entry: where it answers, what the platform's
// meta says of it, and whether every check of it and of its node passes. Made once from the
// entry, with its texts in one piece of memory; shared by the watch's snapshots, the leader's
// monitor and the endpoint lookups, and never changed, copied or moved.
class ConsulInstance {
 public:
    explicit ConsulInstance(const consul::ServiceEntry& entry);
    ConsulInstance(const ConsulInstance&) = delete;
    ConsulInstance& operator=(const ConsulInstance&) = delete;

    std::string_view Key() const { return part(kKey); }  // "<service>-<node>-<service ID>"
    std::string_view Node() const { return part(kNode); }
    std::string_view ServiceID() const { return part(kServiceID); }
    std::string_view ServiceName() const { return part(kServiceName); }
    // "http://host:port": the service's address, else its node's.
    std::string_view EndpointURL() const { return part(kEndpointURL); }
    std::string_view JobID() const { return part(kJobID); }  // meta job_id, else the service ID
    std::string_view ServerID() const { return part(kServerID); }
    std::string_view ServerName() const { return part(kServerName); }
    std::string_view Groups() const { return part(kGroups); }  // joined with ","
    bool RequiresSecrets() const { return requires_secrets_; }
    bool Healthy() const { return healthy_; }

 private:
    enum Part {
        kKey,
        kNode,
        kServiceID,
        kServiceName,
        kEndpointURL,
        kJobID,
        kServerID,
        kServerName,
        kGroups,
        kParts
    };
    std::string_view part(Part p) const {
        const uint32_t start = p == 0 ? 0 : ends_[p - 1];
        return std::string_view(text_).substr(start, ends_[p] - start);
    }

    std::string text_;  // every part, one after another
    std::array<uint32_t, kParts> ends_{};
    bool requires_secrets_ = false;
    bool healthy_ = false;
};

// The instances of MCP servers as Consul knows them: every service instance tagged
// "trevask-mcp-server" by its key, which is a view of the entry's own Key. A new snapshot
// copies the pointers and replaces only the entries it read again.
using ConsulEntry = std::shared_ptr<const ConsulInstance>;
using ConsulSnapshot = std::map<std::string_view, ConsulEntry>;
// The endpoints of a snapshot's instances by Nomad job ID (the first by key where two share
// one), in one piece of memory and in job ID order: read in that order, as listings read jobs,
// a lookup moves forward through it rather than searching. Never changed once made.
class EndpointIndex {
 public:
    EndpointIndex() = default;
    explicit EndpointIndex(const ConsulSnapshot& snapshot);

    // The endpoint of job_id, or empty. cursor is where the last lookup ended (0 at first).
    std::string_view Find(std::string_view job_id, size_t& cursor) const;

 private:
    friend class EndpointIndexPeer;

    struct Row {
        uint32_t job_at, job_size, url_at, url_size;
    };
    std::string_view job(const Row& row) const { return {text_.data() + row.job_at, row.job_size}; }

    std::string text_;       // every job ID and endpoint, one after another
    std::vector<Row> rows_;  // by job ID
};

struct ConsulMonitorSettings {
    // Between queries that keep failing: 1 s, doubling up to 30 s.
    Duration failure_backoff = std::chrono::seconds(1);
    Duration max_failure_backoff = std::chrono::seconds(30);
    // Scans start at least this far apart, so that a Consul that answers without blocking
    // cannot drive a tight loop; a blocking query that waited longer is not held up.
    Duration min_scan_interval = std::chrono::seconds(1);
    const Clock* clock = &SystemClock();
};

// Keeps the snapshot of what Consul knows of the MCP servers' instances, current to within one
// blocking query. It blocks on one query over the checks of the tagged services and of the
// nodes (Consul's health state, which wakes when any check changes), and reads again only the
// services whose checks changed; a wait that times out with the same index reads nothing, so a
// quiet cluster costs one call per wait whatever its size. Every replica runs one; after each
// change the listener (the leader's monitor) sees the new snapshot. An instance is known by its
// checks: a tagged service without any check is not seen. Thread-safe; Run is its only writer.
class ConsulWatch {
 public:
    using Listener = std::function<void(const ConsulSnapshot& snapshot)>;

    ConsulWatch(std::shared_ptr<consul::Client> client, logger::Logger log, Consul config,
                ConsulMonitorSettings settings = {});

    // Until ctx ends: scans, with back-off while Consul fails.
    void Run(const Context& ctx);

    // The last snapshot's endpoints by job ID.
    std::shared_ptr<const EndpointIndex> Endpoints() const;
    // From now on listener sees every new snapshot, and at once the current one when there is
    // one. Replaces the listener before; an empty one stops the calls. Returns once a call in
    // progress has ended, so that after Listen({}) none runs.
    void Listen(Listener listener);

 private:
    friend class ConsulWatchPeer;

    // What the watch knows of one service instance: its service's name, to read it again, and
    // a fingerprint of its checks and its node's (their IDs and statuses).
    struct Instance {
        std::string service;
        uint64_t checks = 0;
    };
    using Seen = std::unordered_map<std::string, Instance>;        // by "<node>/<service ID>"
    using NodeChecks = std::unordered_map<std::string, uint64_t>;  // fingerprints, by node
    // The services read again: by name, their tagged instances that the query saw.
    using Fresh = std::map<std::string, std::vector<ConsulEntry>, std::less<>>;

    // One blocking query and the reads it calls for. False when the query failed or ctx ended
    // during the scan, which then changes nothing.
    bool scan(const Context& ctx);
    // The blocking query of the checks: each instance's and each node's own fingerprint.
    // Returns Consul's index.
    Result<uint64_t> queryChecks(const Context& ctx, uint64_t wait_index, Seen& seen,
                                 NodeChecks& nodes) const;
    // Adds each node's fingerprint to its instances'; returns the services of the instances
    // that are new or whose fingerprint changed.
    std::set<std::string> changedServices(Seen& seen, const NodeChecks& nodes) const;
    // Reads the named services into fresh, and those that failed into failed. False when ctx
    // ended first.
    bool readServices(const Context& ctx, const std::set<std::string>& names, const Seen& seen,
                      Fresh& fresh, std::set<std::string>& failed) const;
    // The current snapshot without the instances gone and with the services read again.
    std::shared_ptr<ConsulSnapshot> nextSnapshot(const Seen& seen, Fresh& fresh) const;
    // The index to block on after a query answered with index: Consul's index may go backwards
    // (a restored snapshot, a new leader), which starts over with a query that does not block,
    // and must never be 0 after a query, which would never block again.
    static uint64_t nextIndex(uint64_t last, uint64_t index);
    void publish(const std::shared_ptr<const ConsulSnapshot>& snapshot);
    // The last snapshot; empty before the first scan.
    std::shared_ptr<const ConsulSnapshot> current() const;
    // True once a scan has completed.
    bool ready() const;
    uint64_t lastIndex() const;

    std::shared_ptr<consul::Client> client_;
    logger::Logger log_;
    const Consul config_;
    const ConsulMonitorSettings settings_;

    mutable std::shared_mutex mu_;
    std::shared_ptr<const ConsulSnapshot> snapshot_;  // Guarded by mu_.
    std::shared_ptr<const EndpointIndex> endpoints_;  // Guarded by mu_.
    uint64_t last_index_ = 0;                         // Guarded by mu_.
    bool ready_ = false;                              // Guarded by mu_.
    // Only Run's thread.
    Seen instances_;

    // Held while the listener runs, so that Listen can replace it for good.
    std::mutex listener_mu_;
    Listener listener_;  // Guarded by listener_mu_.
};

// The endpoints of the watch's last snapshot: no call to Consul.
std::shared_ptr<service::ServiceEndpoints> NewWatchEndpoints(
    std::shared_ptr<const ConsulWatch> watch);

using AddInstanceFunc = std::function<void(std::shared_ptr<model::MCPInstance>)>;
using StopEventFunc =
    std::function<Status(const Context& ctx, const model::ServerStopEvent& event)>;

// The leader's rules over the watch's snapshots: an instance whose checks all pass that was not
// seen so before is handed to addInstance (and so announced by a started event); one that
// vanishes or stops passing is announced by a stopped event, published on a spawned task. It
// starts from nothing, so every healthy instance of its first snapshot is announced once. A plain
// object: Observe is called by the watch, serialised.
class ConsulMonitor {
 public:
    // Stopped events are published with publish_ctx, which ends when the service stops.
    ConsulMonitor(logger::Logger log, AddInstanceFunc addInstance,
                  StopEventFunc publishStoppedEvent, service::Spawn spawn,
                  ConsulMonitorSettings settings = {}, Context publish_ctx = Context::Background());

    // Compares the healthy instances of snapshot with those of the last one and announces the
    // differences.
    void Observe(const ConsulSnapshot& snapshot);

    // The instances of the last snapshot's healthy entries.
    std::vector<std::shared_ptr<model::MCPInstance>> HealthyInstances() const;
    // Changes whenever the set of healthy entries does: a reader that saw the same generation
    // need not ask for HealthyInstances again.
    uint64_t Generation() const;

 private:
    std::shared_ptr<model::MCPInstance> serviceToMCPInstance(const ConsulInstance& entry) const;
    static bool serviceChanged(const ConsulInstance& old_entry, const ConsulInstance& new_entry);
    void publishStop(model::ServerStopEvent event);

    logger::Logger logger_;
    AddInstanceFunc add_instance_;
    StopEventFunc publish_stopped_event_;
    service::Spawn spawn_;
    const ConsulMonitorSettings settings_;
    Context publish_ctx_;

    mutable std::mutex mu_;
    ConsulSnapshot healthy_;   // Guarded by mu_: the last snapshot's healthy entries.
    uint64_t generation_ = 0;  // Guarded by mu_.
};

}  // namespace trevask::execution::adapters
