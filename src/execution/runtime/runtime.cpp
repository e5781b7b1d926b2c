/*
 * Assembles the execution service and runs its threads in two layers. Each replica retries
 * unpublished events, follows Consul if it has a client, and consumes the registry topics; the
 * background group (monitor, cleanups, MCP probes) runs only on the leader, or on a replica
 * without leader election. Consul snapshots reach the monitor, whose instances go to the service's
 * aggregator and whose stop events the service publishes, with the outbox as the service's event
 * sink. mu_ guards the flags, the subscribers and monitor_, while group_mu_ keeps starts and stops
 * of the group apart and is taken before mu_. Shutdown takes the layers down so that whatever
 * still publishes ends before the outbox is flushed.
 */
#include "execution/runtime/runtime.hpp"

#include <algorithm>

#include "execution/adapters/consul_launch_lock.hpp"
#include "execution/adapters/mcp_probe.hpp"

namespace trevask::execution::runtime {
namespace {

// How long a demoted replica may take to publish its open aggregation windows.
constexpr Duration kGroupStopLimit = std::chrono::seconds(5);

// The registry topics this service consumes, in the order they are subscribed.
constexpr std::string_view kRegistryTopics[] = {model::kTopicServerUpdated,
                                                model::kTopicServerDeleted};

// The rules, on the runtime's clock.
service::ExecutionSettings rulesOf(const RuntimeSettings& settings) {
    service::ExecutionSettings rules = settings.rules;
    // Overrides any clock already in the rules, so that the service and the loops here measure
    // time alike.
    rules.clock = settings.clock;
    return rules;
}

}  // namespace

// Only wires the parts together; the loops begin in Start. The initializers use one another:
// watch_ supplies the service's endpoints and outbox_ takes its events, so both must be built
// before service_. They read settings_ and config_, because the parameters have been moved from by
// then.
ExecutionRuntime::ExecutionRuntime(std::shared_ptr<const Config> config, logger::Logger log,
                                   std::shared_ptr<messaging::MessageBus> bus,
                                   std::shared_ptr<service::Container> container,
                                   std::shared_ptr<consul::Client> consul_client,
                                   RuntimeSettings settings,
                                   std::shared_ptr<service::LaunchLock> launch_lock)
    : config_(std::move(config)),
      logger_(std::move(log)),
      bus_(std::move(bus)),
      consul_client_(std::move(consul_client)),
      settings_(std::move(settings)),
      lifetime_(WithCancel(Context::Background())),
      scheduler_(*settings_.clock),
      watch_(consul_client_ ? std::make_shared<adapters::ConsulWatch>(
                                  consul_client_, logger_, config_->Consul, settings_.consul)
                            : nullptr),
      outbox_(std::make_shared<Outbox>(bus_, logger_, settings_.outbox,
                                       settings_.hooks.on_event_dropped,
                                       settings_.hooks.on_event_published)),
      service_(std::make_shared<service::ExecutionService>(
          config_, logger_, std::move(container), outbox_, chooseLaunchLock(std::move(launch_lock)),
          adapters::NewWatchEndpoints(watch_), scheduler_,
          [this](std::string_view name, std::function<void()> task) {
              // Tasks of the service join the group that Shutdown waits for, so none should be
              // started on a thread of its own.
              return tasks_.Go(name, std::move(task));
          },
          rulesOf(settings_), lifetime_.ctx)) {
    const execution::Coordination& coordination = config_->Coordination;
    // leadership_ stays null here, which Start takes to mean that this replica leads alone.
    if (!coordination.Enabled || !consul_client_) {
        return;
    }
    consul::LeadershipSettings leadership = settings_.leadership;
    leadership.key_prefix = coordination.KeyPrefix;
    leadership.replica_id = coordination.ReplicaID;
    leadership.session_name = "trevask-execution/" + coordination.ReplicaID;
    leadership.session_ttl = coordination.SessionTTL;
    leadership_ = std::make_unique<consul::Leadership>(
        consul_client_, logger_, std::move(leadership),
        consul::LeadershipCallbacks{
            .on_elected = [this] { StartBackgroundGroup(); },
            .on_demoted =
                [this] {
                    // Windows still open go out now: the next leader announces
                    // afresh.
                    auto [ctx, cancel] = WithTimeout(Context::Background(), kGroupStopLimit);
                    // Releases the timeout on leaving the callback, even when the group stops well
                    // before the limit.
                    ScopedCancel release(cancel);
                    StopBackgroundGroup(ctx);
                },
            .on_role_changed =
                [hook = settings_.hooks.on_leader_changed](consul::Role role) {
                    if (hook) {
                        hook(role == consul::Role::kLeader);
                    }
                }});
}

std::shared_ptr<service::LaunchLock> ExecutionRuntime::chooseLaunchLock(
    std::shared_ptr<service::LaunchLock> given) {
    // A lock passed in wins, even with coordination on. Without coordination or a Consul client, a
    // null argument is returned as null. The constructor calls this while still initializing
    // service_, so config_ and consul_client_ must be set before that member.
    if (given || !config_->Coordination.Enabled || !consul_client_) {
        return given;
    }
    // leadership_ is set by the constructor, before any launch can run.
    return adapters::NewConsulLaunchLock(
        consul_client_, config_->Coordination.KeyPrefix,
        [this] { return leadership_ ? leadership_->SessionID() : std::string(); }, logger_);
}

// Passes a context that has already ended, so steps bounded by it get no time: the outbox, for
// one, drops its queue without another publish. Call Shutdown with a live context first to let
// work drain; this call then does nothing.
ExecutionRuntime::~ExecutionRuntime() {
    auto [ended, cancel] = WithCancel(Context::Background());
    cancel();
    Shutdown(ended);
}

Result<std::shared_ptr<ExecutionRuntime>> NewExecutionService(
    std::shared_ptr<const Config> config, logger::Logger log,
    std::shared_ptr<messaging::MessageBus> bus, std::shared_ptr<service::Container> container,
    std::shared_ptr<consul::Client> consul_client, RuntimeSettings settings,
    std::shared_ptr<service::LaunchLock> launch_lock) {
    auto runtime = std::make_shared<ExecutionRuntime>(
        std::move(config), std::move(log), std::move(bus), std::move(container),
        std::move(consul_client), std::move(settings), std::move(launch_lock));
    // Kept out of the constructor, so the threads start only on a fully built object.
    runtime->Start();
    return runtime;
}

void ExecutionRuntime::Start() {
    {
        std::lock_guard lock(mu_);
        // A second Start does nothing, nor does one that comes after Shutdown has begun.
        if (started_ || stopping_) {
            return;
        }
        started_ = true;
    }
    // Goes before the subscriptions and the group, whose events may need a retry as soon as they
    // run.
    outbox_->Start();
    // Every replica keeps the snapshot of Consul, for the endpoints its answers show; only the
    // leader acts on its changes.
    if (watch_) {
        consul_loop_.Start([watch = watch_](const Context& ctx) { watch->Run(ctx); });
    }
    subscribe_loop_.Start([this](const Context& ctx) { subscribeLoop(ctx); });
    logger_.Info("event handling started");
    if (!leadership_) {
        // Alone, the replica is its own leader.
        if (settings_.hooks.on_leader_changed) {
            settings_.hooks.on_leader_changed(true);
        }
        StartBackgroundGroup();
        return;
    }
    // From here the election decides: on_elected starts the group and on_demoted stops it,
    // possibly many times in one process.
    leadership_->Start();
}

// --- subscriptions ---

void ExecutionRuntime::subscribeLoop(const Context& ctx) {
    const Clock& clock = *settings_.clock;
    // A false result means ctx ended during the delay, so nothing is subscribed.
    if (!SleepFor(ctx, clock, settings_.subscribe_delay)) {
        return;
    }
    const auto handlers = registryHandlers();
    const messaging::SubscriberOptions options{.OnDeadLetter = settings_.hooks.on_dead_letter,
                                               .ConsumerName = config_->ConsumerName};
    Duration backoff = settings_.subscribe_backoff;
    // Until every topic is subscribed: a Redis that is away at start-up must not leave the
    // service deaf to the registry for good.
    while (!ctx.Done()) {
        // Topics that succeeded stay subscribed between rounds; only the others are tried again
        // after the back-off.
        if (subscribePending(handlers, options, backoff)) {
            return;
        }
        SleepFor(ctx, clock, backoff);
        // With a first back-off of 1 second and a maximum of 10, the waits would be 1, 2, 4, 8 and
        // then 10 seconds.
        backoff = std::min(backoff * 2, settings_.max_subscribe_backoff);
    }
}

std::map<std::string_view, messaging::MessageHandler> ExecutionRuntime::registryHandlers() const {
    // The handlers hold their own reference to the service, not to this object.
    auto service = service_;
    // Each handler's outcome is counted per topic.
    auto counted = [hook = settings_.hooks.on_event_consumed](std::string_view topic,
                                                              messaging::MessageHandler handler) {
        // The topic is copied into a string, so the handler does not depend on what the view
        // points to.
        return [hook, topic = std::string(topic), handler](const Context& c, messaging::Message m) {
            Status handled = handler(c, std::move(m));
            if (hook) {
                hook(topic, handled ? "ok" : "failed");
            }
            // A start the service refuses (an image its policy refuses, a missing required
            // secret, an invalid secret template) is refused again on every delivery: it goes
            // to the dead-letter stream at once, with its reason.
            if (!handled && Is(handled.error(), service::ErrStartRefused)) {
                // Counted as "failed" above like other errors. The refusal stays among the causes
                // next to ErrUnprocessable, so both can still be matched, and its text remains the
                // message.
                return Status(Error::WithCauses(handled.error().Text(),
                                                {messaging::ErrUnprocessable, handled.error()}));
            }
            return handled;
        };
    };
    return {
        {model::kTopicServerUpdated, counted(model::kTopicServerUpdated,
                                             [service](const Context& c, messaging::Message m) {
                                                 return service->handleUpdatedEvent(c, m);
                                             })},
        {model::kTopicServerDeleted, counted(model::kTopicServerDeleted,
                                             [service](const Context& c, messaging::Message m) {
                                                 return service->handleServerDeletedEvent(c, m);
                                             })},
    };
}

bool ExecutionRuntime::subscribePending(
    const std::map<std::string_view, messaging::MessageHandler>& handlers,
    const messaging::SubscriberOptions& options, Duration backoff) {
    bool all = true;
    for (std::string_view topic : kRegistryTopics) {
        {
            // Held only for the lookup: Subscribe may wait on Redis, and PendingSubscriptions
            // needs the same mutex.
            std::lock_guard lock(mu_);
            if (subscribers_.contains(std::string(topic))) {
                continue;
            }
        }
        auto subscriber =
            bus_->Subscriber({std::string(topic)}, std::string(kConsumerGroup), options);
        if (Status subscribed = subscriber->Subscribe(handlers.at(topic)); !subscribed) {
            logger_.Warn(
                "Failed to subscribe to event",
                {{"event_type", topic}, {"error", subscribed.error()}, {"retry_in", backoff}});
            // The remaining topics are still tried in this round. If the first topic fails and the
            // second succeeds, the result is false and the next round skips the second.
            all = false;
            continue;
        }
        logger_.Info("Subscribed to event", {{"event_type", topic}});
        std::lock_guard lock(mu_);
        // Only working subscriptions enter the map, so Shutdown drains just these and
        // PendingSubscriptions reports the rest.
        subscribers_.emplace(std::string(topic), std::move(subscriber));
    }
    return all;
}

std::vector<std::string> ExecutionRuntime::PendingSubscriptions() const {
    std::lock_guard lock(mu_);
    // Worked out from what is missing in subscribers_, so before the first round it names every
    // registry topic.
    std::vector<std::string> pending;
    for (std::string_view topic : kRegistryTopics) {
        if (!subscribers_.contains(std::string(topic))) {
            pending.emplace_back(topic);
        }
    }
    return pending;
}

// --- the background group ---

void ExecutionRuntime::StartBackgroundGroup() {
    std::lock_guard group(group_mu_);
    {
        std::lock_guard lock(mu_);
        // A set monitor_ marks the group as running, so a repeated start changes nothing. Once
        // stopping_ is set, a late election cannot bring the group back.
        if (stopping_ || monitor_) {
            return;
        }
    }
    auto service = service_;
    // Each start builds a new monitor, so nothing observed during an earlier term as leader
    // carries over.
    auto monitor = std::make_shared<adapters::ConsulMonitor>(
        logger_,
        [service](std::shared_ptr<model::MCPInstance> instance) {
            service->Aggregator().AddInstance(std::move(instance));
        },
        [service](const Context& c, const model::ServerStopEvent& event) {
            return service->publishStoppedEvent(c, event);
        },
        [this](std::string_view name, std::function<void()> task) {
            return tasks_.Go(name, std::move(task));
        },
        settings_.consul, lifetime_.ctx);
    {
        std::lock_guard lock(mu_);
        monitor_ = monitor;
    }
    if (watch_) {
        // The listener shares ownership of the monitor, which therefore outlives a reset of
        // monitor_ for as long as a snapshot is being handled.
        watch_->Listen(
            [monitor](const adapters::ConsulSnapshot& snapshot) { monitor->Observe(snapshot); });
    }
    cleanup_loop_.Start([this](const Context& ctx) { cleanupLoop(ctx); });
    consumer_loop_.Start([this](const Context& ctx) { consumerCleanupLoop(ctx); });
    // The loop gets this monitor as an argument, so it keeps probing the same one whatever happens
    // to monitor_.
    mcp_loop_.Start([this, monitor](const Context& ctx) { mcpProbeLoop(ctx, monitor); });
    logger_.Info("Started execution service background tasks");
}

void ExecutionRuntime::stopGroupLoops() {
    // After this no snapshot reaches the monitor: a scan in progress announces nothing more.
    if (watch_) {
        watch_->Listen(nullptr);
    }
    // The caller holds group_mu_, so no start can slip in between these stops.
    cleanup_loop_.Stop();
    consumer_loop_.Stop();
    mcp_loop_.Stop();
    std::lock_guard lock(mu_);
    // Comes last, because an empty monitor_ is what allows the next StartBackgroundGroup to
    // proceed.
    monitor_.reset();
}

void ExecutionRuntime::StopBackgroundGroup(const Context& ctx) {
    std::lock_guard group(group_mu_);
    stopGroupLoops();
    // Flushed after the listener is gone, so the windows opened by its last snapshots are
    // included. group_mu_ is still held, so a new election waits until this is done.
    service_->Aggregator().Flush(ctx);
}

std::shared_ptr<adapters::ConsulMonitor> ExecutionRuntime::monitor() const {
    std::lock_guard lock(mu_);
    // A copy taken under the lock, which stays valid if the group stops meanwhile; null while no
    // group runs.
    return monitor_;
}

void ExecutionRuntime::mcpProbeLoop(const Context& ctx,
                                    std::shared_ptr<adapters::ConsulMonitor> monitor) {
    adapters::MCPProber prober(
        logger_, service_->MCPShared(),
        // The list is made again only when the monitor's healthy instances changed.
        [monitor, generation = std::optional<uint64_t>(),
         targets = std::shared_ptr<const std::vector<adapters::ProbeTarget>>()]() mutable {
            // The generation is read before the instances. A change in between gives a newer list
            // under the older number and so one extra rebuild; read the other way round, that
            // change could be missed. The empty initial value differs from every number, so the
            // first call builds the list.
            if (const uint64_t current = monitor->Generation(); generation != current) {
                auto list = std::make_shared<std::vector<adapters::ProbeTarget>>();
                for (const auto& instance : monitor->HealthyInstances()) {
                    list->push_back(
                        {.JobID = instance->JobID, .EndpointURL = instance->EndpointURL});
                }
                generation = current;
                // A new list replaces the old one instead of changing it, so a probe round still
                // holding the old pointer is not disturbed.
                targets = std::move(list);
            }
            return targets;
        },
        adapters::MCPProbeHooks{.on_probe = settings_.hooks.on_mcp_probe,
                                .on_state = settings_.hooks.on_mcp_probe_state},
        *settings_.clock,
        static_cast<int>(std::min<int64_t>(config_->Health.MCPProbeConcurrency, 1024)));
    prober.Run(ctx, settings_.mcp_probe_tick);
}

void ExecutionRuntime::cleanupLoop(const Context& ctx) {
    const Clock& clock = *settings_.clock;
    const Duration interval = config_->CleanupInterval > Duration::zero() ? config_->CleanupInterval
                                                                          : kDefaultCleanupInterval;
    logger_.Info("Started background cleanup task", {{"interval", interval}});
    SteadyTime next = clock.Monotonic() + interval;
    // A cleanup that outlasts the interval delays the next tick: cleanups never overlap.
    while (SleepFor(ctx, clock, next - clock.Monotonic())) {
        service_->performCleanup(ctx);
        // Ticks keep to a fixed grid. With an interval of 60 seconds, a cleanup due at 60 that
        // ends at 70 is followed by one at 120. If it ends at 130, the tick at 120 is already past
        // and the next is set to 190, so missed ticks are not made up in a burst.
        next += interval;
        if (auto now = clock.Monotonic(); next < now) {
            next = now + interval;
        }
    }
    logger_.Info("Stopping background tasks");
}

void ExecutionRuntime::consumerCleanupLoop(const Context& ctx) {
    const Duration limit = config_->Coordination.ConsumerIdleLimit > Duration::zero()
                               ? config_->Coordination.ConsumerIdleLimit
                               : kDefaultConsumerIdleLimit;
    const Duration interval = config_->CleanupInterval > Duration::zero() ? config_->CleanupInterval
                                                                          : kDefaultCleanupInterval;
    // The interval counts from the end of one pass to the start of the next, and the first pass
    // waits a full interval too.
    while (SleepFor(ctx, *settings_.clock, interval)) {
        for (std::string_view topic : kRegistryTopics) {
            auto removed = bus_->RemoveIdleConsumers(
                ctx, std::string(topic), std::string(kConsumerGroup), limit, config_->ConsumerName);
            if (!removed) {
                // A failure caused by the loop being stopped is not worth a warning.
                if (!ctx.Done()) {
                    logger_.Warn("Failed to remove idle consumers",
                                 {{"event_type", topic}, {"error", removed.error()}});
                }
                continue;
            }
            for (const std::string& name : *removed) {
                logger_.Info("Removed idle consumer",
                             {{"event_type", topic}, {"consumer", name}, {"idle_limit", limit}});
            }
        }
    }
}

// --- shutdown ---

void ExecutionRuntime::Shutdown(const Context& ctx) {
    // Later calls do nothing, and one made at the same time waits for the first to finish.
    std::call_once(shutdown_once_, [&] {
        // First the singleton work and the leader key, so that another replica takes over while
        // this one drains; the session stays for the launch locks of the work in progress.
        if (leadership_) {
            leadership_->StepDown(ctx);
        }
        std::map<std::string, std::shared_ptr<messaging::Subscriber>> subscribers;
        {
            std::lock_guard lock(mu_);
            // Set before the loops are stopped, so that neither Start nor an election sets new
            // ones going behind this point.
            stopping_ = true;
            subscribers = subscribers_;
        }
        subscribe_loop_.Stop();
        {
            std::lock_guard lock(mu_);
            subscribers = subscribers_;  // one may have been added while the loop stopped
        }
        // Every subscription stops reading at once; then each waits for its handler.
        {
            // Drained in parallel, so one slow handler does not use up the time of the other
            // subscription. The tasks refer to ctx, which is why they are waited for inside this
            // block.
            TaskGroup drains;
            for (const auto& [topic, subscriber] : subscribers) {
                drains.Go("drain", [this, &ctx, topic = topic, subscriber = subscriber] {
                    if (Status drained = subscriber->Drain(ctx); !drained) {
                        logger_.Warn("Failed to stop subscription",
                                     {{"event_type", topic}, {"error", drained.error()}});
                    }
                });
            }
            drains.Wait();
        }
        {
            // A group start that passed its stopping_ test earlier still holds this mutex; waiting
            // for it means its loops are stopped here too. The aggregator is left for the flush
            // below, since tasks may still be running.
            std::lock_guard group(group_mu_);
            stopGroupLoops();
        }
        consul_loop_.Stop();
        // Launches in progress give up; their jobs stay in Nomad.
        lifetime_.cancel();
        tasks_.Close();
        tasks_.Wait();
        if (leadership_) {
            // Ends the session only now that the tasks, and with them the launches holding locks
            // under it, are over.
            leadership_->Stop(ctx);
        }
        // With the subscriptions, the group and the tasks finished, this takes in the windows they
        // left open.
        service_->Aggregator().Flush(ctx);
        scheduler_.Stop();
        // Last of the publishing steps, because the aggregator's flush may have queued events;
        // what cannot go out within ctx is dropped.
        outbox_->Flush(ctx);
        logger_.Info("Execution service stopped");
    });
}

}  // namespace trevask::execution::runtime
