#pragma once

#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/message.hpp"
#include "execution/config/config.hpp"
#include "execution/model/types.hpp"
#include "execution/service/consul.hpp"
#include "execution/service/environment.hpp"
#include "execution/service/event.hpp"
#include "execution/service/events.hpp"
#include "execution/service/mcp_probe.hpp"
#include "execution/service/nomad.hpp"
#include "execution/service/outbox.hpp"

namespace trevask::execution::service {

// The consumer group of the registry's streams.
inline constexpr std::string_view kConsumerGroup = "mcp-execution";

// What the service reports to the process's metrics. Every member is optional.
struct ExecutionHooks {
    // An entry of a registry topic was moved to its dead-letter stream.
    std::function<void(const std::string& topic)> on_dead_letter;
    // A server event was dropped without being published.
    std::function<void()> on_event_dropped;
    // An MCP probe of an instance ended with this result.
    std::function<void(const std::string& result)> on_mcp_probe;
};

// The fixed pauses and windows of the service. The defaults are the production values; tests
// shorten them.
struct ExecutionSettings {
    Duration aggregation_window = std::chrono::seconds(30);
    Duration subscribe_delay = std::chrono::seconds(2);
    // Between attempts to subscribe: 1 s, doubling up to 30 s.
    Duration subscribe_backoff = std::chrono::seconds(1);
    Duration max_subscribe_backoff = std::chrono::seconds(30);
    Duration restart_pause = std::chrono::seconds(2);
    Duration duplicate_window = std::chrono::minutes(5);
    Duration processed_retention = std::chrono::hours(1);
    Duration stale_age = std::chrono::hours(2);
    Duration stale_exit_age = std::chrono::hours(1);
    ConsulMonitorSettings consul;
    // How often the MCP prober looks for instances that are new or due for a probe.
    Duration mcp_probe_tick = std::chrono::seconds(1);
    OutboxSettings outbox;
    ExecutionHooks hooks;
    const Clock* clock = &SystemClock();
};

// The rules of instance execution: starts, lists, inspects and terminates instances through the
// container manager (Nomad's job list is the only record of which instances exist), turns
// registry events into those operations, builds the server events, aggregates started ones and
// purges stale jobs. A plain object: it starts no thread of its own. Launches and publishes run
// through the Spawn it is given, aggregation windows on the given timers, and server events go
// to the given sink. The ExecutionRuntime owns the loops that drive it. Thread-safe; operations
// block on Nomad.
class ExecutionService {
 public:
    // lifetime ends when the service stops: a launch in progress is then given up (its job
    // stays in Nomad for the next process to find) and windows publish no longer wait.
    ExecutionService(std::shared_ptr<const Config> config, logger::Logger log,
                     std::shared_ptr<Container> container, std::shared_ptr<EventSink> events,
                     Timers& timers, Spawn spawn, ExecutionSettings settings,
                     Context lifetime = Context::Background());
    ExecutionService(const ExecutionService&) = delete;
    ExecutionService& operator=(const ExecutionService&) = delete;

    // --- instance operations ---

    // Answers at once: a server that already runs gives its job's ID and name with status
    // "running"; otherwise a launch starts in the background and the status is "provisioning".
    // Fails only when the service is stopping and can launch nothing more.
    Result<model::ContainerInfo> StartInstance(const Context& ctx,
                                               const model::ProvisionRequest& req);
    Result<std::vector<model::MCPInstance>> ListInstances();
    Result<model::MCPInstance> Instance(const std::string& instance_id);
    Status TerminateInstance(const Context& ctx, const std::string& instance_id);

    // --- registry events ---

    Status handleUpdatedEvent(const Context& ctx, const messaging::Message& msg);
    Status handleServerDeletedEvent(const Context& ctx, const messaging::Message& msg);

    // --- server events ---

    Status publishServerStartedEvent(const Context& ctx, const std::string& server_name,
                                     const InstanceList& instances);
    Status publishStoppedEvent(const Context& ctx, const ServerStopEvent& event);

    // --- cleanup ---

    // Purges the system's dead or failed jobs that are old enough.
    void performCleanup();

    EventAggregator& Aggregator() { return *event_aggregator_; }
    const Context& Lifetime() const { return lifetime_; }
    const ExecutionSettings& Settings() const { return settings_; }
    // What the MCP probes learnt of each hosted instance.
    MCPHealth& MCP() const { return *mcp_; }
    std::shared_ptr<MCPHealth> MCPShared() const { return mcp_; }

    // The key of an approval: server ID, "-", the approval time as 2006-01-02T15:04:05Z in the
    // zone the event carried it (not converted to UTC).
    static std::string approvalEventKey(const ServerUpdatedEvent& event);
    bool isRecentlyProcessed(const std::string& event_key) const;
    void markAsProcessed(const std::string& event_key);
    // The check and the mark in one step: true, with the key marked, when it was not seen within
    // the duplicate window; false when it was.
    bool markIfNotRecent(const std::string& event_key);

 private:
    Status provisionInstanceAsync(std::shared_ptr<model::MCPInstance> instance);
    Status handleServerRedeploy(const Context& ctx, const ServerUpdatedEvent& event);
    Status restartInstance(const Context& ctx, const model::ContainerInfo& container,
                           const ServerUpdatedEvent& event);
    model::MCPInstance instanceFromContainer(const model::ContainerInfo& container,
                                             const model::ContainerStatus& status) const;
    static model::ProvisionRequest requestFromEvent(const ServerUpdatedEvent& event);
    void markLocked(const std::string& event_key, Time now);  // Requires event_mutex_.

    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
    std::shared_ptr<Container> container_;
    std::shared_ptr<EventSink> events_;
    const ExecutionSettings settings_;
    Spawn spawn_;
    Context lifetime_;

    std::map<std::string, Time> processed_events_;  // Guarded by event_mutex_.
    mutable std::shared_mutex event_mutex_;

    std::unique_ptr<EventAggregator> event_aggregator_;
    std::shared_ptr<MCPHealth> mcp_;
};

}  // namespace trevask::execution::service
