#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/consul/client.hpp"
#include "common/consul/leadership.hpp"
#include "common/core/context.hpp"
#include "common/core/tasks.hpp"
#include "common/logger/logger.hpp"
#include "common/messaging/message_bus.hpp"
#include "execution/adapters/consul.hpp"
#include "execution/config/config.hpp"
#include "execution/runtime/outbox.hpp"
#include "execution/service/execution.hpp"

namespace trevask::execution::runtime {

// The consumer group of the registry's streams.
inline constexpr std::string_view kConsumerGroup = "mcp-execution";

// What the runtime reports to the process's metrics. Every member is optional.
struct RuntimeHooks {
    // An entry of a registry topic was moved to its dead-letter stream.
    std::function<void(const std::string& topic)> on_dead_letter;
    // A server event was dropped without being published.
    std::function<void()> on_event_dropped;
    // The replica became the leader (true) or stopped being it (false).
    std::function<void(bool leader)> on_leader_changed;
    // An MCP probe of an instance ended with this result.
    std::function<void(const std::string& result)> on_mcp_probe;
    // The last probe of an instance failed (true) or succeeded (false); nothing when the
    // instance is gone.
    std::function<void(const std::string& job_id, std::optional<bool> failing)> on_mcp_probe_state;
    // A server event went out on its topic.
    std::function<void(const std::string& topic)> on_event_published;
    // A registry entry of a topic was handled: "ok" or "failed".
    std::function<void(const std::string& topic, const std::string& result)> on_event_consumed;
};

// What the runtime's loops wait for, and the rules it drives. The defaults are the production
// values; tests shorten them.
struct RuntimeSettings {
    // The rules' own pauses and windows and what launches run with. Their clock is the
    // runtime's: the rules get clock below whatever rules.clock says.
    service::ExecutionSettings rules;
    Duration subscribe_delay = std::chrono::seconds(2);
    // Between attempts to subscribe: 1 s, doubling up to 30 s.
    Duration subscribe_backoff = std::chrono::seconds(1);
    Duration max_subscribe_backoff = std::chrono::seconds(30);
    adapters::ConsulMonitorSettings consul;
    // The pauses of the leader election; the key, the replica and the TTL come from the
    // configuration's coordination section.
    consul::LeadershipSettings leadership;
    // How often the MCP prober looks for instances that are new or due for a probe.
    Duration mcp_probe_tick = std::chrono::seconds(1);
    OutboxSettings outbox;
    RuntimeHooks hooks;
    // What the runtime's own loops (subscribing, cleanup, the prober), the rules' times and
    // their windows follow. The Consul watch and monitor follow consul.clock and the leader
    // election leadership.clock, so that a test may drive the rules' clock by hand while those
    // talk to a simulator in real time.
    const Clock* clock = &SystemClock();
};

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
                     std::shared_ptr<service::Container> container,
                     std::shared_ptr<consul::Client> consul_client, RuntimeSettings settings,
                     std::shared_ptr<service::LaunchLock> launch_lock = nullptr);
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

    std::shared_ptr<service::ExecutionService> SharedService() { return service_; }
    // The leader election; null when the replicas do not coordinate, and the replica then runs
    // the background group on its own.
    const consul::Leadership* Coordination() const { return leadership_.get(); }

 private:
    friend class ExecutionRuntimePeer;

    // The lock given, or among coordinated replicas one in Consul; null for the service's own.
    std::shared_ptr<service::LaunchLock> chooseLaunchLock(
        std::shared_ptr<service::LaunchLock> given);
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
    std::shared_ptr<adapters::ConsulMonitor> monitor() const;
    void cleanupLoop(const Context& ctx);
    // Removes consumers of the registry topics left idle by processes that are gone.
    void consumerCleanupLoop(const Context& ctx);
    // Probes the MCP servers of the instances the monitor reports healthy.
    void mcpProbeLoop(const Context& ctx, std::shared_ptr<adapters::ConsulMonitor> monitor);
    void stopGroupLoops();

    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
    std::shared_ptr<messaging::MessageBus> bus_;
    std::shared_ptr<consul::Client> consul_client_;
    const RuntimeSettings settings_;

    // Ends when the service stops: launches are given up, windows publish without waiting.
    CancelableContext lifetime_;
    Scheduler scheduler_;  // the aggregation windows
    // The snapshot of Consul, kept on every replica; null without a Consul client.
    std::shared_ptr<adapters::ConsulWatch> watch_;
    TaskGroup tasks_;  // launches and publishes
    std::shared_ptr<Outbox> outbox_;
    std::shared_ptr<service::ExecutionService> service_;

    mutable std::mutex mu_;
    bool started_ = false;                                                       // Guarded by mu_.
    bool stopping_ = false;                                                      // Guarded by mu_.
    std::map<std::string, std::shared_ptr<messaging::Subscriber>> subscribers_;  // Guarded.
    std::shared_ptr<adapters::ConsulMonitor> monitor_;                           // Guarded.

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
    std::shared_ptr<messaging::MessageBus> bus, std::shared_ptr<service::Container> container,
    std::shared_ptr<consul::Client> consul_client, RuntimeSettings settings = {},
    std::shared_ptr<service::LaunchLock> launch_lock = nullptr);

}  // namespace trevask::execution::runtime
