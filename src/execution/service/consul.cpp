#include "execution/service/consul.hpp"

#include <algorithm>

#include "common/core/strings.hpp"

namespace trevask::execution::service {
namespace {

std::string metaValue(const consul::ServiceEntry& entry, const std::string& key) {
    auto it = entry.Service.Meta.find(key);
    return it == entry.Service.Meta.end() ? "" : it->second;
}

std::string addressOf(const consul::ServiceEntry& entry) {
    return entry.Service.Address.empty() ? entry.Node.Address : entry.Service.Address;
}

std::string endpointOf(const consul::ServiceEntry& entry) {
    return fmt::format("http://{}:{}", addressOf(entry), entry.Service.Port);
}

bool hasMCPTag(const std::vector<std::string>& tags) {
    return std::find(tags.begin(), tags.end(), kMCPServiceTag) != tags.end();
}

class ConsulEndpoints final : public ServiceEndpoints {
 public:
    explicit ConsulEndpoints(std::shared_ptr<consul::Client> client) : client_(std::move(client)) {}

    Result<std::map<std::string, std::string>> ByJobID(const Context& ctx) override {
        auto catalog = client_->CatalogServices(ctx, {});
        if (!catalog) {
            return Wrap("failed to query Consul catalog", catalog.error());
        }
        std::map<std::string, std::string> out;
        for (const auto& [name, tags] : catalog->Services) {
            if (!hasMCPTag(tags)) {
                continue;
            }
            auto health = client_->HealthService(ctx, name, "", /*passing_only=*/false, {});
            if (!health) {
                return Wrap(fmt::format("failed to get health for service {}", name),
                            health.error());
            }
            for (const consul::ServiceEntry& entry : health->Entries) {
                std::string job_id = metaValue(entry, "job_id");
                out.emplace(job_id.empty() ? entry.Service.ID : job_id, endpointOf(entry));
            }
        }
        return out;
    }

 private:
    std::shared_ptr<consul::Client> client_;
};

}  // namespace

bool parseMetaBool(std::string_view s) {
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::vector<std::string> splitMetaGroups(std::string_view joined) {
    return joined.empty() ? std::vector<std::string>{} : Split(joined, ",");
}

std::shared_ptr<ServiceEndpoints> NewConsulEndpoints(std::shared_ptr<consul::Client> client) {
    if (!client) {
        return nullptr;
    }
    return std::make_shared<ConsulEndpoints>(std::move(client));
}

ConsulMonitor::ConsulMonitor(std::shared_ptr<consul::Client> client, logger::Logger log,
                             Consul config, AddInstanceFunc addInstance,
                             StopEventFunc publishStoppedEvent, Spawn spawn,
                             ConsulMonitorSettings settings, Context publish_ctx)
    : consul_client_(std::move(client)),
      logger_(std::move(log)),
      config_(std::move(config)),
      add_instance_(std::move(addInstance)),
      publish_stopped_event_(std::move(publishStoppedEvent)),
      spawn_(std::move(spawn)),
      settings_(settings),
      publish_ctx_(std::move(publish_ctx)),
      backoff_(settings.failure_backoff) {}

uint64_t ConsulMonitor::nextIndex(uint64_t last, uint64_t index) {
    if (index < last) {
        return 0;
    }
    return std::max<uint64_t>(index, 1);
}

std::string ConsulMonitor::ServiceKey(const consul::ServiceEntry& entry) {
    return fmt::format("{}-{}-{}", entry.Service.Service, entry.Node.Node, entry.Service.ID);
}

bool ConsulMonitor::IsHealthy(const consul::ServiceEntry& entry) {
    return std::all_of(entry.Checks.begin(), entry.Checks.end(),
                       [](const consul::HealthCheck& c) { return c.Status == "passing"; });
}

uint64_t ConsulMonitor::LastIndex() const {
    std::shared_lock lock(mutex_);
    return last_index_;
}

size_t ConsulMonitor::SnapshotSize() const {
    std::shared_lock lock(mutex_);
    return services_.size();
}

std::vector<std::shared_ptr<model::MCPInstance>> ConsulMonitor::HealthyInstances() const {
    std::vector<std::shared_ptr<model::MCPInstance>> out;
    std::shared_lock lock(mutex_);
    for (const auto& [key, entry] : services_) {
        if (IsHealthy(entry)) {
            out.push_back(serviceToMCPInstance(entry));
        }
    }
    return out;
}

void ConsulMonitor::WatchChangesWithRestart(const Context& ctx) {
    if (!consul_client_) {
        logger_.Warn("Consul client not configured, skipping Consul monitoring");
        return;
    }
    logger_.Info("Starting Consul monitoring with blocking queries",
                 {{"blocking_timeout", config_.MonitorInterval}});
    while (!ctx.Done()) {
        watch(ctx);
        SleepFor(ctx, settings_.restart_pause);
    }
    logger_.Info("Stopping Consul service monitoring", {{"error", ctx.Err()}});
}

void ConsulMonitor::watch(const Context& ctx) {
    try {
        for (;;) {
            if (ctx.Done()) {
                logger_.Debug("Consul service monitoring cancelled");
                return;
            }
            const SteadyTime started = SteadyClock::now();
            if (checkServiceChanges(ctx)) {
                backoff_ = settings_.failure_backoff;
                SleepFor(ctx, settings_.min_scan_interval - (SteadyClock::now() - started));
                continue;
            }
            if (ctx.Done()) {
                continue;
            }
            // A catalog that keeps failing is asked again after a growing pause, not at once.
            SleepFor(ctx, backoff_);
            backoff_ = std::min(backoff_ * 2, settings_.max_failure_backoff);
        }
    } catch (const std::exception& e) {
        logger_.Error("Consul monitor crashed, restarting", {{"panic", e.what()}});
    } catch (...) {
        logger_.Error("Consul monitor crashed, restarting", {{"panic", "unknown exception"}});
    }
}

bool ConsulMonitor::checkServiceChanges(const Context& ctx) {
    uint64_t wait_index = LastIndex();
    auto catalog = consul_client_->CatalogServices(
        ctx, {.WaitIndex = wait_index, .WaitTime = config_.MonitorInterval});
    if (!catalog) {
        if (!ctx.Done()) {
            logger_.Error("Failed to query Consul catalog", {{"error", catalog.error()}});
        }
        return false;
    }

    std::vector<consul::ServiceEntry> collected;
    for (const auto& [name, tags] : catalog->Services) {
        if (!hasMCPTag(tags)) {
            continue;
        }
        auto health = consul_client_->HealthService(ctx, name, "", /*passing_only=*/true, {});
        if (ctx.Done()) {
            // Health reads cut short would make every instance look gone: compare nothing.
            logger_.Debug("Consul scan interrupted");
            return false;
        }
        if (!health) {
            logger_.Warn("Failed to get health for service",
                         {{"service", name}, {"error", health.error()}});
            continue;
        }
        collected.insert(collected.end(), health->Entries.begin(), health->Entries.end());
    }

    std::map<std::string, consul::ServiceEntry> current;
    for (consul::ServiceEntry& entry : collected) {
        std::string key = ServiceKey(entry);
        current[key] = std::move(entry);
    }

    std::map<std::string, consul::ServiceEntry> previous;
    {
        std::unique_lock lock(mutex_);
        last_index_ = nextIndex(wait_index, catalog->Meta.LastIndex);
        previous = services_;
    }
    for (const auto& [key, entry] : current) {
        auto old = previous.find(key);
        if (old == previous.end()) {
            if (IsHealthy(entry) && add_instance_) {
                add_instance_(serviceToMCPInstance(entry));
            }
        } else if (serviceChanged(old->second, entry)) {
            handleServiceChanged(old->second, entry);
        }
    }
    handleRemovedServices(current);
    {
        std::unique_lock lock(mutex_);
        services_ = std::move(current);
    }
    return true;
}

std::shared_ptr<model::MCPInstance> ConsulMonitor::serviceToMCPInstance(
    const consul::ServiceEntry& entry) const {
    auto instance = std::make_shared<model::MCPInstance>();
    instance->ID = entry.Service.ID;
    std::string job_id = metaValue(entry, "job_id");
    instance->JobID = job_id.empty() ? entry.Service.ID : job_id;
    instance->ServerID = metaValue(entry, "server_id");
    instance->ServerName = metaValue(entry, "server_name");
    instance->Groups = splitMetaGroups(metaValue(entry, "groups"));
    instance->RequiresSecrets = parseMetaBool(metaValue(entry, "requires_secrets"));
    instance->EndpointURL = endpointOf(entry);
    instance->Status = std::string(model::kStatusRunning);
    instance->HealthStatus = std::string(model::kHealthHealthy);
    instance->LastHealthCheck = settings_.clock->Now();
    instance->IsTrevaskInstance = true;
    return instance;
}

bool ConsulMonitor::serviceChanged(const consul::ServiceEntry& old_entry,
                                   const consul::ServiceEntry& new_entry) {
    return IsHealthy(old_entry) != IsHealthy(new_entry) ||
           addressOf(old_entry) != addressOf(new_entry) ||
           old_entry.Service.Port != new_entry.Service.Port;
}

void ConsulMonitor::handleServiceChanged(const consul::ServiceEntry& old_entry,
                                         const consul::ServiceEntry& new_entry) {
    logger_.Info("MCP service changed", {{"service_name", new_entry.Service.Service},
                                         {"server_name", metaValue(new_entry, "server_name")}});
    bool was_healthy = IsHealthy(old_entry);
    bool is_healthy = IsHealthy(new_entry);
    if (!was_healthy && is_healthy) {
        if (add_instance_) {
            add_instance_(serviceToMCPInstance(new_entry));
        }
    } else if (was_healthy && !is_healthy) {
        auto instance = serviceToMCPInstance(old_entry);
        publishStop({.ID = instance->JobID,
                     .Name = instance->ServerName,
                     .StoppedAt = settings_.clock->Now().UTC()},
                    "Failed to publish server stopped event for health failure", "");
    }
}

void ConsulMonitor::handleRemovedServices(
    const std::map<std::string, consul::ServiceEntry>& current) {
    std::map<std::string, consul::ServiceEntry> previous;
    {
        std::shared_lock lock(mutex_);
        previous = services_;
    }
    for (const auto& [key, entry] : previous) {
        if (current.contains(key)) {
            continue;
        }
        publishStop({.ID = metaValue(entry, "server_id"),
                     .Name = metaValue(entry, "server_name"),
                     .StoppedAt = settings_.clock->Now().UTC()},
                    "Failed to publish server stopped event for service removal",
                    metaValue(entry, "server_id"));
    }
}

void ConsulMonitor::publishStop(ServerStopEvent event, std::string failure_message,
                                std::string server_id_field) {
    if (!publish_stopped_event_) {
        return;
    }
    // Published from a task of its own, so a slow bus never holds up a scan. The task owns what
    // it uses: it may still run after the monitor is gone, when the service stops.
    auto task = [publish = publish_stopped_event_, ctx = publish_ctx_, log = logger_,
                 event = std::move(event), failure_message = std::move(failure_message),
                 server_id_field = std::move(server_id_field)] {
        Status published = publish(ctx, event);
        if (published) {
            return;
        }
        if (server_id_field.empty()) {
            log.Error(failure_message, {{"server_name", event.Name}, {"error", published.error()}});
        } else {
            log.Error(failure_message, {{"server_name", event.Name},
                                        {"server_id", server_id_field},
                                        {"error", published.error()}});
        }
    };
    if (!spawn_("publish-stopped", task)) {
        task();  // the service is stopping: publish here rather than lose the event
    }
}

}  // namespace trevask::execution::service
