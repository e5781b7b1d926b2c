#pragma once

#include <future>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/consul/client.hpp"
#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/events.hpp"
#include "common/messaging/message_bus.hpp"
#include "common/utils/tasks.hpp"
#include "execution/config/config.hpp"
#include "execution/model/types.hpp"
#include "execution/service/consul.hpp"
#include "execution/service/event.hpp"
#include "execution/service/nomad.hpp"

namespace trevask::execution::service {

// The consumer group of the registry's streams.
inline constexpr std::string_view kConsumerGroup = "mcp-execution";

// The fixed pauses and windows of the service. The defaults are the production values; tests
// shorten them.
struct ExecutionSettings {
    Duration aggregation_window = std::chrono::seconds(30);
    Duration subscribe_delay = std::chrono::seconds(2);
    Duration restart_pause = std::chrono::seconds(2);
    Duration duplicate_window = std::chrono::minutes(5);
    Duration processed_retention = std::chrono::hours(1);
    Duration stale_age = std::chrono::hours(2);
    Duration stale_exit_age = std::chrono::hours(1);
    ConsulMonitorSettings consul;
    const Clock* clock = &SystemClock();
};

// The centre of instance execution: starts, lists, inspects and terminates instances through
// the container manager (Nomad's job list is the only record of which instances exist), turns
// registry events into those operations, and announces servers that start and stop. Owns the
// event aggregator, the Consul monitor, the record of processed approvals and every thread it
// starts; Stop (or destruction) ends and joins them. Thread-safe; operations block on Nomad.
class ExecutionService {
 public:
    ExecutionService(std::shared_ptr<const Config> config, logger::Logger log,
                     std::shared_ptr<messaging::MessageBus> bus,
                     std::shared_ptr<Container> container,
                     std::shared_ptr<consul::Client> consul_client, ExecutionSettings settings);
    ~ExecutionService();
    ExecutionService(const ExecutionService&) = delete;
    ExecutionService& operator=(const ExecutionService&) = delete;

    // --- instance operations ---

    // Answers at once: a server that already runs gives its job's ID and name with status
    // "running"; otherwise a launch starts in the background and the status is "provisioning".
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
    Status publishStoppedEvent(const Context& ctx, const messaging::ServerStopEvent& event);

    // --- cleanup ---

    // Starts the periodic cleanup on a thread of the service's own (once).
    void StartBackgroundTasks();
    // Runs the cleanup ticker until the service stops.
    void RunBackgroundTasks();
    void performCleanup();
    // Waits until the cleanup task has ended; true when it did within the limit.
    bool WaitDone(Duration limit) const;

    // Ends every task of the service and joins its threads.
    void Stop();

    EventAggregator& Aggregator() { return *event_aggregator_; }
    ConsulMonitor& Monitor() { return *consul_monitor_; }

    // The key of an approval: server ID, "-", the approval time as 2006-01-02T15:04:05Z in the
    // zone the event carried it (not converted to UTC).
    static std::string approvalEventKey(const messaging::ServerUpdatedEvent& event);
    bool isRecentlyProcessed(const std::string& event_key) const;
    void markAsProcessed(const std::string& event_key);

 private:
    void startEventHandling();
    void provisionInstanceAsync(std::shared_ptr<model::MCPInstance> instance);
    Status handleServerRedeploy(const Context& ctx, const messaging::ServerUpdatedEvent& event);
    Status restartInstance(const Context& ctx, const model::ContainerInfo& container,
                           const messaging::ServerUpdatedEvent& event);
    model::MCPInstance instanceFromContainer(const model::ContainerInfo& container,
                                             const model::ContainerStatus& status) const;
    static model::ProvisionRequest requestFromEvent(const messaging::ServerUpdatedEvent& event);

    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
    std::shared_ptr<messaging::MessageBus> message_bus_;
    std::shared_ptr<Container> container_;
    std::shared_ptr<consul::Client> consul_client_;
    const ExecutionSettings settings_;

    // The service's own context; its tasks stop when it ends.
    Context ctx_;
    CancelFunc cancel_;
    std::promise<void> done_promise_;
    std::shared_future<void> done_;

    std::map<std::string, Time> processed_events_;  // Guarded by event_mutex_.
    mutable std::shared_mutex event_mutex_;

    utils::Scheduler scheduler_;  // the event loop of the aggregation windows
    utils::TaskGroup tasks_;      // provisioning, publishing and start-up tasks
    std::unique_ptr<EventAggregator> event_aggregator_;
    std::unique_ptr<ConsulMonitor> consul_monitor_;
    std::thread consul_thread_;
    std::thread cleanup_thread_;
    std::once_flag cleanup_once_;
    std::mutex subscribers_mutex_;
    std::vector<std::shared_ptr<messaging::Subscriber>> subscribers_;  // Guarded.
    std::once_flag stop_once_;
};

// Builds the service and starts its registry event handling and its Consul monitor.
Result<std::shared_ptr<ExecutionService>> NewExecutionService(
    std::shared_ptr<const Config> config, logger::Logger log,
    std::shared_ptr<messaging::MessageBus> bus, std::shared_ptr<Container> container,
    std::shared_ptr<consul::Client> consul_client, ExecutionSettings settings = {});

}  // namespace trevask::execution::service
