#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/consul/client.hpp"
#include "common/core/context.hpp"
#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/message_bus.hpp"
#include "execution/config/config.hpp"
#include "execution/service/consul.hpp"
#include "execution/service/execution.hpp"
#include "execution/service/outbox.hpp"

namespace trevask::execution::service {

// Runs the execution service: owns every thread that drives its rules. That is the
// subscriptions to the registry's topics (subscribed with back-off until they succeed), the
// queue that publishes server events again after a Redis outage, the short tasks (launches,
// publishes), the aggregator's timers, and the background group: the Consul monitor, the
// aggregation windows and the periodic cleanup, which start and stop together while the
// subscriptions go on. Shutdown stops everything in order and loses nothing. Thread-safe.
class ExecutionRuntime {
 public:
    ExecutionRuntime(std::shared_ptr<const Config> config, logger::Logger log,
                     std::shared_ptr<messaging::MessageBus> bus,
                     std::shared_ptr<Container> container,
                     std::shared_ptr<consul::Client> consul_client, ExecutionSettings settings,
                     std::shared_ptr<LaunchLock> launch_lock = nullptr);
    // Shuts down at once, giving handlers in progress no time.
    ~ExecutionRuntime();
    ExecutionRuntime(const ExecutionRuntime&) = delete;
    ExecutionRuntime& operator=(const ExecutionRuntime&) = delete;

    // Starts the event queue, the subscriptions and the background group. Starting twice does
    // nothing; nothing starts after Shutdown.
    void Start();

    // The background group: the Consul monitor (with a fresh snapshot, so every healthy
    // instance is announced once), the aggregation windows and the cleanup ticker.
    void StartBackgroundGroup();
    // Stops the monitor (a scan in progress compares and publishes nothing) and the cleanup,
    // and publishes the open aggregation windows at once.
    void StopBackgroundGroup(const Context& ctx);

    // Stops in this order, within ctx: reading new registry entries; the handlers in progress,
    // which may finish and are acknowledged; the Consul monitor and the cleanup; the launches
    // in progress, which are given up without purging their jobs; the aggregation windows,
    // published at once; and last the queued server events, published while ctx allows. The
    // bus stays open for its owner to close. Later calls do nothing.
    void Shutdown(const Context& ctx);

    // The registry topics not subscribed yet.
    std::vector<std::string> PendingSubscriptions() const;

    std::shared_ptr<ExecutionService> SharedService() { return service_; }
    // The leader election; null when the replicas do not coordinate, and the replica then runs
    // the background group on its own.
    const consul::Leadership* Coordination() const { return leadership_.get(); }

 private:
    friend class ExecutionRuntimePeer;

    // The lock given, or among coordinated replicas one in Consul; null for the service's own.
    std::shared_ptr<LaunchLock> chooseLaunchLock(std::shared_ptr<LaunchLock> given);
    // After the subscribe delay, subscribes to every registry topic, with back-off until all
    // are.
    void subscribeLoop(const Context& ctx);
    // The handler of each registry topic, counted per topic.
    std::map<std::string_view, messaging::MessageHandler> registryHandlers() const;
    // Subscribes to the topics not subscribed yet; true once all are. Failures are logged with
    // the back-off that follows them.
    bool subscribePending(const std::map<std::string_view, messaging::MessageHandler>& handlers,
                          const messaging::SubscriberOptions& options, Duration backoff);
    // The current Consul monitor; null while the background group is stopped.
    std::shared_ptr<ConsulMonitor> monitor() const;
    void cleanupLoop(const Context& ctx);
    // Removes consumers of the registry topics left idle by processes that are gone.
    void consumerCleanupLoop(const Context& ctx);
    // Probes the MCP servers of the instances the monitor reports healthy.
    void mcpProbeLoop(const Context& ctx, std::shared_ptr<ConsulMonitor> monitor);
    void stopGroupLoops();

    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
    std::shared_ptr<messaging::MessageBus> bus_;
    std::shared_ptr<consul::Client> consul_client_;
    const ExecutionSettings settings_;

    // Ends when the service stops: launches are given up, windows publish without waiting.
    CancelableContext lifetime_;
    Scheduler scheduler_;  // the aggregation windows
    // The snapshot of Consul, kept on every replica; null without a Consul client.
    std::shared_ptr<ConsulWatch> watch_;
    TaskGroup tasks_;  // launches and publishes
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<ExecutionService> service_;

    mutable std::mutex mu_;
    bool started_ = false;                                                       // Guarded by mu_.
    bool stopping_ = false;                                                      // Guarded by mu_.
    std::map<std::string, std::shared_ptr<messaging::Subscriber>> subscribers_;  // Guarded.
    std::shared_ptr<ConsulMonitor> monitor_;                                     // Guarded.

    // Serialises starting and stopping the background group.
    std::mutex group_mu_;
    LoopThread subscribe_loop_{"subscribe"};
    // Restarted 5 s after a crash.
    LoopThread consul_loop_{"consul-watch", std::chrono::seconds(5)};
    LoopThread cleanup_loop_{"cleanup"};
    LoopThread consumer_loop_{"consumer-cleanup"};
    LoopThread mcp_loop_{"mcp-probe"};
    std::once_flag shutdown_once_;
    // Made by the constructor when coordination is enabled; switches the background group.
    std::unique_ptr<consul::Leadership> leadership_;
};

// Builds the service's rules and its runtime, and starts the runtime. Launches of one server
// take turns on launch_lock; without one, on a lock of this process.
Result<std::shared_ptr<ExecutionRuntime>> NewExecutionService(
    std::shared_ptr<const Config> config, logger::Logger log,
    std::shared_ptr<messaging::MessageBus> bus, std::shared_ptr<Container> container,
    std::shared_ptr<consul::Client> consul_client, ExecutionSettings settings = {},
    std::shared_ptr<LaunchLock> launch_lock = nullptr);

}  // namespace trevask::execution::service
