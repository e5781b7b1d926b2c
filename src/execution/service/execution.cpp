#include "execution/service/execution.hpp"

namespace trevask::execution::service {
namespace {

// What an approval's time looks like inside its event key.
std::string approvalTime(const Time& t) {
    CivilTime c = t.Civil();
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

}  // namespace

ExecutionService::ExecutionService(std::shared_ptr<const Config> config, logger::Logger log,
                                   std::shared_ptr<messaging::MessageBus> bus,
                                   std::shared_ptr<Container> container,
                                   std::shared_ptr<consul::Client> consul_client,
                                   ExecutionSettings settings)
    : config_(std::move(config)),
      logger_(std::move(log)),
      message_bus_(std::move(bus)),
      container_(std::move(container)),
      consul_client_(std::move(consul_client)),
      settings_(settings),
      ctx_(Context::Background()),
      done_(done_promise_.get_future().share()) {
    auto [ctx, cancel] = WithCancel(Context::Background());
    ctx_ = ctx;
    cancel_ = cancel;

    event_aggregator_ = std::make_unique<EventAggregator>(
        logger_, settings_.aggregation_window,
        [this](const Context& c, const std::string& server, const InstanceList& instances) {
            return publishServerStartedEvent(c, server, instances);
        },
        scheduler_, tasks_, ctx_);

    tasks_.Go([this] { startEventHandling(); });
    logger_.Info("event handling started");

    consul_monitor_ = std::make_unique<ConsulMonitor>(
        consul_client_, logger_, config_->Consul,
        [this](std::shared_ptr<model::MCPInstance> instance) {
            event_aggregator_->AddInstance(std::move(instance));
        },
        [this](const Context& c, const messaging::ServerStopEvent& event) {
            return publishStoppedEvent(c, event);
        },
        tasks_, settings_.consul);
    consul_thread_ = std::thread([this] { consul_monitor_->WatchChangesWithRestart(ctx_); });
}

ExecutionService::~ExecutionService() {
    Stop();
}

void ExecutionService::Stop() {
    std::call_once(stop_once_, [this] {
        cancel_();
        std::vector<std::shared_ptr<messaging::Subscriber>> subscribers;
        {
            std::lock_guard lock(subscribers_mutex_);
            subscribers.swap(subscribers_);
        }
        for (auto& s : subscribers) {
            (void)s->Unsubscribe();
        }
        if (consul_thread_.joinable()) {
            consul_thread_.join();
        }
        if (cleanup_thread_.joinable()) {
            cleanup_thread_.join();
        }
        scheduler_.Stop();
        tasks_.Wait();
    });
}

Result<std::shared_ptr<ExecutionService>> NewExecutionService(
    std::shared_ptr<const Config> config, logger::Logger log,
    std::shared_ptr<messaging::MessageBus> bus, std::shared_ptr<Container> container,
    std::shared_ptr<consul::Client> consul_client, ExecutionSettings settings) {
    return std::make_shared<ExecutionService>(std::move(config), std::move(log), std::move(bus),
                                              std::move(container), std::move(consul_client),
                                              settings);
}

// --- instance operations ---

Result<model::ContainerInfo> ExecutionService::StartInstance(const Context& ctx,
                                                             const model::ProvisionRequest& req) {
    model::ContainerInfo result;
    result.Status = std::string(model::kStatusProvisioning);

    std::vector<model::ContainerInfo> running;
    if (auto found = container_->ContainersByServerName(ctx, req.ServerName); !found) {
        logger_.Warn("failed to check existing Nomad jobs", {{"error", found.error()}});
    } else {
        running = std::move(*found);
    }

    auto instance = std::make_shared<model::MCPInstance>(
        model::NewMCPInstanceFromRequest(req, *settings_.clock));
    if (!running.empty()) {
        const model::ContainerInfo& existing = running.front();
        instance->ID = existing.ID;
        instance->EndpointURL = existing.EndpointURL;
        instance->Status = std::string(model::kStatusRunning);
        instance->HealthStatus = std::string(model::kHealthHealthy);
        result.ID = existing.ID;
        result.Name = existing.Name;
        result.Status = std::string(model::kStatusRunning);
        if (!instance->IsTrevaskInstance) {
            event_aggregator_->AddInstance(instance);
        }
        return result;
    }
    provisionInstanceAsync(instance);
    return result;
}

void ExecutionService::provisionInstanceAsync(std::shared_ptr<model::MCPInstance> instance) {
    tasks_.Go([this, instance = std::move(instance)] {
        // The launch has its own deadline; the request that asked for it may be long gone.
        auto [launch_ctx, cancel] = WithTimeout(ctx_, config_->Nomad.StartupTimeout);
        ScopedCancel release(cancel);
        try {
            instance->Status = std::string(model::kStatusStarting);
            if (instance->IsTrevaskInstance) {
                auto started = container_->StartContainer(launch_ctx, *instance);
                if (!started) {
                    logger_.Error("Failed to start instance",
                                  {{"instance_id", instance->ID},
                                   {"server_name", instance->ServerName},
                                   {"error", started.error()}});
                    instance->Status = std::string(model::kStatusFailed);
                    return;
                }
                instance->JobID = started->JobID;
                instance->EndpointURL = started->EndpointURL;
            }
            instance->Status = std::string(model::kStatusRunning);
            instance->StartedAt = settings_.clock->Now().UTC();
            // A hosted instance is announced by the Consul monitor once Consul finds it
            // healthy; a remote one has nothing to wait for.
            if (!instance->IsTrevaskInstance) {
                event_aggregator_->AddInstance(instance);
            }
        } catch (const std::exception& e) {
            logger_.Error("Panic during instance provisioning",
                          {{"instance_id", instance->ID}, {"panic", e.what()}});
        } catch (...) {
            logger_.Error("Panic during instance provisioning",
                          {{"instance_id", instance->ID}, {"panic", "unknown exception"}});
        }
    });
}

model::MCPInstance ExecutionService::instanceFromContainer(
    const model::ContainerInfo& container, const model::ContainerStatus& status) const {
    model::MCPInstance instance;
    instance.ID = container.ID;
    instance.ServerName = extractServerNameFromJobName(container.Name);
    instance.Status = status.Status;
    instance.EndpointURL = container.EndpointURL;
    instance.LastHealthCheck = settings_.clock->Now().UTC();
    instance.HealthStatus = model::mapContainerStatusToHealthStatus(status.Status);
    instance.StartedAt = status.StartedAt;
    return instance;
}

Result<std::vector<model::MCPInstance>> ExecutionService::ListInstances() {
    auto containers = container_->ListContainers();
    if (!containers) {
        logger_.Error("Failed to list containers from Nomad", {{"error", containers.error()}});
        return containers.error();
    }
    std::vector<model::MCPInstance> instances;
    for (const model::ContainerInfo& c : *containers) {
        auto status = container_->ContainerStatus(c.ID);
        if (!status) {
            logger_.Warn("Failed to get container status",
                         {{"container_id", c.ID}, {"error", status.error()}});
            continue;
        }
        instances.push_back(instanceFromContainer(c, *status));
    }
    return instances;
}

Result<model::MCPInstance> ExecutionService::Instance(const std::string& instance_id) {
    auto status = container_->ContainerStatus(instance_id);
    if (!status) {
        return Wrap("instance not found", status.error());
    }
    auto containers = container_->ListContainers();
    if (!containers) {
        return Wrap("failed to get container info", containers.error());
    }
    for (const model::ContainerInfo& c : *containers) {
        if (c.ID == instance_id) {
            model::MCPInstance instance = instanceFromContainer(c, *status);
            instance.ID = instance_id;
            return instance;
        }
    }
    return Error::New(fmt::format("container info not found for instance: {}", instance_id));
}

Status ExecutionService::TerminateInstance(const Context& ctx, const std::string& instance_id) {
    if (auto status = container_->ContainerStatus(instance_id); !status) {
        logger_.Warn("Instance not found",
                     {{"container_id", instance_id}, {"error", status.error()}});
        return Wrap("instance not found", status.error());
    }
    if (!instance_id.empty() && container_) {
        return container_->StopContainer(ctx, instance_id);
    }
    return Ok();
}

// --- registry events ---

void ExecutionService::startEventHandling() {
    if (!SleepFor(ctx_, settings_.subscribe_delay)) {
        return;
    }
    const std::pair<std::string_view, messaging::MessageHandler> table[] = {
        {messaging::kTopicServerUpdated,
         [this](const Context& c, messaging::Message m) { return handleUpdatedEvent(c, m); }},
        {messaging::kTopicServerDeleted,
         [this](const Context& c, messaging::Message m) { return handleServerDeletedEvent(c, m); }},
    };
    for (const auto& [topic, handler] : table) {
        auto subscriber =
            message_bus_->Subscriber({std::string(topic)}, std::string(kConsumerGroup));
        if (Status subscribed = subscriber->Subscribe(handler); !subscribed) {
            logger_.Warn("Failed to subscribe to event",
                         {{"event_type", topic}, {"error", subscribed.error()}});
            continue;
        }
        std::lock_guard lock(subscribers_mutex_);
        if (ctx_.Done()) {
            (void)subscriber->Unsubscribe();
            return;
        }
        subscribers_.push_back(std::move(subscriber));
    }
}

model::ProvisionRequest ExecutionService::requestFromEvent(
    const messaging::ServerUpdatedEvent& event) {
    model::ProvisionRequest req;
    req.ServerID = event.ServerID;
    req.ServerName = event.ServerName;
    req.Config = event.Config;
    req.Groups = event.Groups;
    req.Description = event.Description;
    req.IsTrevaskInstance = event.IsTrevaskInstance;
    req.RemoteURL = event.RemoteURL;
    req.RequiresSecrets = event.RequiresSecrets;
    req.SecretsRequiredFor = event.SecretsRequiredFor;
    req.Adapters = event.Adapters;
    req.SecretTemplate = event.SecretTemplate;
    return req;
}

std::string ExecutionService::approvalEventKey(const messaging::ServerUpdatedEvent& event) {
    return fmt::format("{}-{}", event.ServerID, approvalTime(event.ApprovedAt));
}

bool ExecutionService::isRecentlyProcessed(const std::string& event_key) const {
    std::shared_lock lock(event_mutex_);
    auto it = processed_events_.find(event_key);
    return it != processed_events_.end() &&
           settings_.clock->Now().Sub(it->second) < settings_.duplicate_window;
}

void ExecutionService::markAsProcessed(const std::string& event_key) {
    std::unique_lock lock(event_mutex_);
    Time now = settings_.clock->Now();
    processed_events_[event_key] = now;
    std::erase_if(processed_events_, [&](const auto& entry) {
        return now.Sub(entry.second) > settings_.processed_retention;
    });
}

Status ExecutionService::handleUpdatedEvent(const Context& ctx, const messaging::Message& msg) {
    auto decoded = messaging::DecodeServerUpdated(msg.Payload);
    if (!decoded) {
        return Wrap("failed to unmarshal server updated message payload", decoded.error());
    }
    const messaging::ServerUpdatedEvent& event = *decoded;

    if (event.Redeploy) {
        return handleServerRedeploy(ctx, event);
    }
    if (!event.ApprovedAt.IsZero() && !event.ApprovedBy.empty()) {
        std::string key = approvalEventKey(event);
        if (isRecentlyProcessed(key)) {
            return Ok();
        }
        // Marked before the start, so a redelivery after a failure is not provisioned twice.
        markAsProcessed(key);
        if (auto started = StartInstance(ctx, requestFromEvent(event)); !started) {
            logger_.Error("Failed to provision server",
                          {{"server_id", event.ServerID}, {"error", started.error()}});
            return started.error();
        }
        return Ok();
    }

    auto containers = container_->ContainersByServerName(ctx, event.ServerName);
    if (!containers) {
        logger_.Error("Failed to get containers for server",
                      {{"name", event.ServerName}, {"error", containers.error()}});
        return Ok();
    }
    for (const model::ContainerInfo& c : *containers) {
        if (Status restarted = restartInstance(ctx, c, event); !restarted) {
            logger_.Error("Failed to restart instance",
                          {{"instance_id", c.ID}, {"error", restarted.error()}});
        }
    }
    return Ok();
}

Status ExecutionService::handleServerRedeploy(const Context& ctx,
                                              const messaging::ServerUpdatedEvent& event) {
    logger_.Info("Handling server redeploy request", {{"server_name", event.ServerName},
                                                      {"server_id", event.ServerID},
                                                      {"deployed_by", event.ApprovedBy}});
    std::vector<model::ContainerInfo> containers;
    if (auto found = container_->ContainersByServerName(ctx, event.ServerName); !found) {
        logger_.Error("Failed to get containers for redeploy",
                      {{"server_name", event.ServerName}, {"error", found.error()}});
    } else {
        containers = std::move(*found);
    }
    for (const model::ContainerInfo& c : containers) {
        if (Status terminated = TerminateInstance(ctx, c.ID); !terminated) {
            logger_.Error("Failed to terminate instance during redeploy",
                          {{"instance_id", c.ID},
                           {"server_name", event.ServerName},
                           {"error", terminated.error()}});
        }
    }
    if (!containers.empty()) {
        SleepFor(ctx, settings_.restart_pause);
    }
    auto started = StartInstance(ctx, requestFromEvent(event));
    if (!started) {
        logger_.Error("Failed to start instance during redeploy",
                      {{"server_id", event.ServerID},
                       {"server_name", event.ServerName},
                       {"error", started.error()}});
        return Wrap("failed to start instance during redeploy", started.error());
    }
    logger_.Info("Server redeployed successfully", {{"server_name", event.ServerName},
                                                    {"new_instance_id", started->ID},
                                                    {"terminated_instances", containers.size()}});
    return Ok();
}

Status ExecutionService::restartInstance(const Context& ctx, const model::ContainerInfo& container,
                                         const messaging::ServerUpdatedEvent& event) {
    if (Status terminated = TerminateInstance(ctx, container.ID); !terminated) {
        return Wrap("failed to stop instance for restart", terminated.error());
    }
    SleepFor(ctx, settings_.restart_pause);
    auto started = StartInstance(ctx, requestFromEvent(event));
    if (!started) {
        return Wrap("failed to restart instance", started.error());
    }
    logger_.Info("Instance restarted", {{"old_instance_id", container.ID},
                                        {"new_instance_id", started->ID},
                                        {"server_name", started->ServerName}});
    return Ok();
}

Status ExecutionService::handleServerDeletedEvent(const Context& ctx,
                                                  const messaging::Message& msg) {
    auto decoded = messaging::DecodeServerDeleted(msg.Payload);
    if (!decoded) {
        return Wrap("failed to unmarshal server deleted message payload", decoded.error());
    }
    const messaging::ServerDeletedEvent& event = *decoded;

    auto containers = container_->ContainersByServerName(ctx, event.ServerName);
    if (!containers) {
        logger_.Error("Failed to get containers for server",
                      {{"server_name", event.ServerName}, {"error", containers.error()}});
        return containers.error();  // stays pending, delivered again
    }
    if (!containers->empty()) {
        // Each instance's stop is announced by the Consul monitor once its service is gone.
        for (const model::ContainerInfo& c : *containers) {
            if (Status terminated = TerminateInstance(ctx, c.ID); !terminated) {
                logger_.Error("Failed to terminate instance",
                              {{"instance_id", c.ID}, {"error", terminated.error()}});
            }
        }
        return Ok();
    }
    messaging::ServerStopEvent stop{
        .ID = event.ServerID, .Name = event.ServerName, .StoppedAt = settings_.clock->Now().UTC()};
    if (Status published = publishStoppedEvent(ctx, stop); !published) {
        logger_.Error("Failed to publish server stopped event for remote server",
                      {{"server_name", event.ServerName}, {"error", published.error()}});
    }
    return Ok();
}

// --- server events ---

Status ExecutionService::publishServerStartedEvent(const Context& ctx,
                                                   const std::string& server_name,
                                                   const InstanceList& instances) {
    if (instances.empty()) {
        return Ok();
    }
    const model::MCPInstance& first = *instances.front();
    messaging::ServerStartedEvent event;
    event.ID = first.ServerID;
    event.Name = first.ServerName;
    event.IsAvailable = true;
    event.LastHeartbeat = settings_.clock->Now().UTC();
    event.Groups = first.Groups;
    for (const auto& instance : instances) {
        if (!instance->EndpointURL.empty()) {
            event.EndpointURLs.push_back(instance->EndpointURL);
        }
    }
    event.RequiresSecrets = first.RequiresSecrets;
    event.SecretsRequiredFor = first.SecretsRequiredFor;
    event.IsTrevaskInstance = first.IsTrevaskInstance;
    event.SecretTemplate = first.SecretTemplate;
    event.Adapters = first.Adapters;

    auto message = messaging::NewMessage(std::string(messaging::kTopicServerStarted),
                                         messaging::WrapServerStarted(event));
    if (!message) {
        logger_.Error("Failed to create server start message",
                      {{"server_name", server_name}, {"error", message.error()}});
        return message.error();
    }
    auto publisher = message_bus_->Publisher(std::string(messaging::kTopicServerStarted));
    if (Status published = publisher->Publish(ctx, *message); !published) {
        logger_.Error("Failed to publish server start event", {{"server_name", server_name},
                                                               {"instance_count", instances.size()},
                                                               {"endpoints", event.EndpointURLs},
                                                               {"error", published.error()}});
        return published;
    }
    logger_.Info("Published server start event", {{"server_name", server_name},
                                                  {"instance_count", instances.size()},
                                                  {"endpoints", event.EndpointURLs}});
    return Ok();
}

Status ExecutionService::publishStoppedEvent(const Context& ctx,
                                             const messaging::ServerStopEvent& event) {
    auto message = messaging::NewMessage(std::string(messaging::kTopicServerStopped),
                                         messaging::WrapServerStopped(event));
    if (!message) {
        logger_.Error("Failed to create server stopped message",
                      {{"server_name", event.Name}, {"error", message.error()}});
        return message.error();
    }
    auto publisher = message_bus_->Publisher(std::string(messaging::kTopicServerStopped));
    if (Status published = publisher->Publish(ctx, *message); !published) {
        logger_.Error(
            "Failed to publish server stopped event",
            {{"server_name", event.Name}, {"server_id", event.ID}, {"error", published.error()}});
        return published;
    }
    logger_.Info("Published server stopped event",
                 {{"server_name", event.Name}, {"server_id", event.ID}});
    return Ok();
}

// --- cleanup ---

void ExecutionService::StartBackgroundTasks() {
    std::call_once(cleanup_once_,
                   [this] { cleanup_thread_ = std::thread([this] { RunBackgroundTasks(); }); });
}

void ExecutionService::RunBackgroundTasks() {
    struct CloseDone {
        std::promise<void>& done;
        ~CloseDone() { done.set_value(); }
    } close_done{done_promise_};

    const Duration interval = config_->CleanupInterval;
    logger_.Info("Started background cleanup task", {{"interval", interval}});
    SteadyTime next = SteadyClock::now() + interval;
    // A cleanup that outlasts the interval delays the next tick: cleanups never overlap.
    while (!ctx_.WaitUntil(next)) {
        performCleanup();
        next += interval;
        if (next < SteadyClock::now()) {
            next = SteadyClock::now() + interval;
        }
    }
    logger_.Info("Stopping background tasks");
}

bool ExecutionService::WaitDone(Duration limit) const {
    return done_.wait_for(limit) == std::future_status::ready;
}

void ExecutionService::performCleanup() {
    auto containers = container_->ListContainers();
    if (!containers) {
        logger_.Error("Failed to list containers for cleanup", {{"error", containers.error()}});
        return;
    }
    const Time now = settings_.clock->Now();
    int cleaned = 0;
    for (const model::ContainerInfo& c : *containers) {
        auto status = container_->ContainerStatus(c.ID);
        if (!status) {
            logger_.Warn("Failed to get container status during cleanup",
                         {{"container_id", c.ID}, {"error", status.error()}});
            continue;
        }
        bool ended = status->Status == "dead" || status->Status == "failed";
        bool old = (status->ExitedAt && now.Sub(*status->ExitedAt) > settings_.stale_exit_age) ||
                   now.Sub(status->CreatedAt) > settings_.stale_age;
        if (!ended || !old) {
            continue;
        }
        if (Status stopped = container_->StopContainer(ctx_, c.ID); !stopped) {
            logger_.Error("Failed to clean up stale job",
                          {{"container_id", c.ID}, {"error", stopped.error()}});
            continue;
        }
        cleaned++;
    }
    if (cleaned > 0) {
        logger_.Info("Cleanup completed", {{"cleaned_jobs", cleaned}});
    }
}

}  // namespace trevask::execution::service
