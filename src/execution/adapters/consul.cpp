#include "execution/adapters/consul.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>

#include "common/core/strings.hpp"
#include "common/core/tasks.hpp"

namespace trevask::execution::adapters {
namespace {

std::string metaValue(const consul::ServiceEntry& entry, const std::string& key) {
    auto it = entry.Service.Meta.find(key);
    return it == entry.Service.Meta.end() ? "" : it->second;
}

std::string addressOf(const consul::ServiceEntry& entry) {
    return entry.Service.Address.empty() ? entry.Node.Address : entry.Service.Address;
}

// "<service>-<node>-<service ID>".
std::string serviceKey(const consul::ServiceEntry& entry) {
    return fmt::format("{}-{}-{}", entry.Service.Service, entry.Node.Node, entry.Service.ID);
}

bool isHealthy(const consul::ServiceEntry& entry) {
    return std::all_of(entry.Checks.begin(), entry.Checks.end(),
                       [](const consul::HealthCheck& c) { return c.Status == "passing"; });
}

bool hasMCPTag(const std::vector<std::string>& tags) {
    return std::find(tags.begin(), tags.end(), service::kMCPServiceTag) != tags.end();
}

// The checks the watch follows: those of the tagged services, and the nodes' own, which decide
// too whether an instance counts as healthy.
const std::string kWatchFilter = fmt::format("{} in ServiceTags or ServiceID == \"\"",
                                             "\"" + std::string(service::kMCPServiceTag) + "\"");

std::string instanceKey(std::string_view node, std::string_view service_id) {
    return fmt::format("{}/{}", node, service_id);
}

// One check's part in the fingerprint of an instance's checks: the fingerprint is the sum of
// its checks' parts, so that checks may come in any order, and a check that is added, goes or
// changes its status changes the sum (but for a chance of one in 2^64).
uint64_t checkPart(std::string_view check_id, std::string_view status) {
    uint64_t h = std::hash<std::string_view>{}(check_id)*0x9e3779b97f4a7c15ULL;
    h ^= std::hash<std::string_view>{}(status) + (h << 6) + (h >> 2);
    // splitmix64's finish, so that the parts' bits are spread before they are added
    h = (h ^ (h >> 30)) * 0xbf58476d1ce4e5b9ULL;
    h = (h ^ (h >> 27)) * 0x94d049bb133111ebULL;
    return h ^ (h >> 31);
}

class WatchEndpoints final : public service::ServiceEndpoints {
 public:
    explicit WatchEndpoints(std::shared_ptr<const ConsulWatch> watch) : watch_(std::move(watch)) {}

    Result<service::EndpointLookup> ByJobID(const Context&) override {
        // The lookup keeps the index, and so the entries it views, alive.
        return service::EndpointLookup(
            [index = watch_->Endpoints(), cursor = size_t{0}](std::string_view job_id) mutable {
                return index->Find(job_id, cursor);
            });
    }

 private:
    std::shared_ptr<const ConsulWatch> watch_;
};

}  // namespace

ConsulInstance::ConsulInstance(const consul::ServiceEntry& entry)
    : requires_secrets_(service::parseMetaBool(metaValue(entry, "requires_secrets"))),
      healthy_(isHealthy(entry)) {
    std::string job_id = metaValue(entry, "job_id");
    const std::array<std::string, kParts> parts = {
        serviceKey(entry),
        entry.Node.Node,
        entry.Service.ID,
        entry.Service.Service,
        fmt::format("http://{}:{}", addressOf(entry), entry.Service.Port),
        job_id.empty() ? entry.Service.ID : std::move(job_id),
        metaValue(entry, "server_id"),
        metaValue(entry, "server_name"),
        metaValue(entry, "groups")};
    size_t length = 0;
    for (const std::string& p : parts) {
        length += p.size();
    }
    text_.reserve(length);
    for (size_t i = 0; i < parts.size(); i++) {
        text_ += parts[i];
        ends_[i] = static_cast<uint32_t>(text_.size());
    }
}

EndpointIndex::EndpointIndex(const ConsulSnapshot& snapshot) {
    struct Found {
        std::string_view job, url;
    };
    std::vector<Found> found;
    found.reserve(snapshot.size());
    size_t length = 0;
    for (const auto& [key, entry] : snapshot) {
        found.push_back({entry->JobID(), entry->EndpointURL()});
        length += entry->JobID().size() + entry->EndpointURL().size();
    }
    // In job ID order; of two entries with one job ID, the first by key.
    std::stable_sort(found.begin(), found.end(),
                     [](const Found& a, const Found& b) { return a.job < b.job; });
    text_.reserve(length);
    rows_.reserve(found.size());
    for (const Found& f : found) {
        if (!rows_.empty() && job(rows_.back()) == f.job) {
            continue;
        }
        Row row{.job_at = static_cast<uint32_t>(text_.size()),
                .job_size = static_cast<uint32_t>(f.job.size())};
        text_ += f.job;
        row.url_at = static_cast<uint32_t>(text_.size());
        row.url_size = static_cast<uint32_t>(f.url.size());
        text_ += f.url;
        rows_.push_back(row);
    }
}

std::string_view EndpointIndex::Find(std::string_view job_id, size_t& cursor) const {
    constexpr size_t kSteps = 4;
    auto before = [&](const Row& row, std::string_view id) { return job(row) < id; };
    const auto first = rows_.begin();
    size_t at = std::min(cursor, rows_.size());
    if (at > 0 && job(rows_[at - 1]) >= job_id) {
        // Asked out of order: the row is behind the cursor.
        at = static_cast<size_t>(std::lower_bound(first, first + at, job_id, before) - first);
    } else {
        // In order it is at the cursor or a few steps on; else it is searched for further on.
        for (size_t steps = 0; at < rows_.size() && steps < kSteps && before(rows_[at], job_id);
             steps++) {
            at++;
        }
        if (at < rows_.size() && before(rows_[at], job_id)) {
            at = static_cast<size_t>(std::lower_bound(first + at, rows_.end(), job_id, before) -
                                     first);
        }
    }
    cursor = at;
    if (at == rows_.size() || job(rows_[at]) != job_id) {
        return {};
    }
    cursor = at + 1;
    return {text_.data() + rows_[at].url_at, rows_[at].url_size};
}

std::shared_ptr<service::ServiceEndpoints> NewWatchEndpoints(
    std::shared_ptr<const ConsulWatch> watch) {
    if (!watch) {
        return nullptr;
    }
    return std::make_shared<WatchEndpoints>(std::move(watch));
}

// --- the watch ---

ConsulWatch::ConsulWatch(std::shared_ptr<consul::Client> client, logger::Logger log, Consul config,
                         ConsulMonitorSettings settings)
    : client_(std::move(client)),
      log_(std::move(log)),
      config_(std::move(config)),
      settings_(settings),
      snapshot_(std::make_shared<const ConsulSnapshot>()),
      endpoints_(std::make_shared<const EndpointIndex>()) {}

uint64_t ConsulWatch::nextIndex(uint64_t last, uint64_t index) {
    if (index < last) {
        return 0;
    }
    return std::max<uint64_t>(index, 1);
}

std::shared_ptr<const ConsulSnapshot> ConsulWatch::current() const {
    std::shared_lock lock(mu_);
    return snapshot_;
}

std::shared_ptr<const EndpointIndex> ConsulWatch::Endpoints() const {
    std::shared_lock lock(mu_);
    return endpoints_;
}

bool ConsulWatch::ready() const {
    std::shared_lock lock(mu_);
    return ready_;
}

uint64_t ConsulWatch::lastIndex() const {
    std::shared_lock lock(mu_);
    return last_index_;
}

void ConsulWatch::Listen(Listener listener) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
    if (listener_ && ready()) {
        listener_(*current());
    }
}

void ConsulWatch::publish(const std::shared_ptr<const ConsulSnapshot>& snapshot) {
    std::lock_guard lock(listener_mu_);
    if (listener_) {
        listener_(*snapshot);
    }
}

void ConsulWatch::Run(const Context& ctx) {
    if (!client_) {
        log_.Warn("Consul client not configured, skipping Consul monitoring");
        return;
    }
    log_.Info("Starting Consul monitoring with blocking queries",
              {{"blocking_timeout", config_.MonitorInterval}});
    const Clock& clock = *settings_.clock;
    Duration backoff = settings_.failure_backoff;
    while (!ctx.Done()) {
        const SteadyTime started = clock.Monotonic();
        if (scan(ctx)) {
            backoff = settings_.failure_backoff;
            SleepFor(ctx, clock, settings_.min_scan_interval - (clock.Monotonic() - started));
            continue;
        }
        if (ctx.Done()) {
            break;
        }
        // A Consul that keeps failing is asked again after a growing pause, not at once.
        SleepFor(ctx, clock, backoff);
        backoff = std::min(backoff * 2, settings_.max_failure_backoff);
    }
    log_.Info("Stopping Consul service monitoring", {{"error", ctx.Err()}});
}

bool ConsulWatch::scan(const Context& ctx) {
    const uint64_t wait_index = lastIndex();
    Seen seen;
    NodeChecks nodes;
    auto last = queryChecks(ctx, wait_index, seen, nodes);
    if (!last) {
        return false;
    }
    const uint64_t index = nextIndex(wait_index, *last);
    if (ready() && index == wait_index) {
        return true;  // the wait ran out: nothing changed, nothing to read
    }
    const std::set<std::string> reread = changedServices(seen, nodes);
    const bool removed = std::any_of(instances_.begin(), instances_.end(), [&](const auto& known) {
        return !seen.contains(known.first);
    });
    if (reread.empty() && !removed && ready()) {
        std::unique_lock lock(mu_);
        last_index_ = index;
        return true;
    }
    Fresh fresh;
    std::set<std::string> failed;
    if (!readServices(ctx, reread, seen, fresh, failed)) {
        return false;
    }
    auto snapshot = nextSnapshot(seen, fresh);
    // A service that could not be read keeps the fingerprints it had, so that the next query,
    // which does not block, reads it again.
    for (auto& [key, instance] : seen) {
        if (failed.contains(instance.service)) {
            auto known = instances_.find(key);
            instance.checks = known == instances_.end() ? 0 : known->second.checks;
        }
    }
    instances_ = std::move(seen);
    auto endpoints = std::make_shared<const EndpointIndex>(*snapshot);
    {
        std::unique_lock lock(mu_);
        snapshot_ = snapshot;
        endpoints_ = std::move(endpoints);
        last_index_ = failed.empty() ? index : wait_index;
        ready_ = true;
    }
    publish(snapshot);
    return failed.empty();
}

Result<uint64_t> ConsulWatch::queryChecks(const Context& ctx, uint64_t wait_index, Seen& seen,
                                          NodeChecks& nodes) const {
    auto state = client_->HealthState(
        ctx, "any", kWatchFilter, {.WaitIndex = wait_index, .WaitTime = config_.MonitorInterval},
        [&](const consul::HealthCheckView& check) {
            const uint64_t part = checkPart(check.CheckID, check.Status);
            if (check.ServiceID.empty()) {
                nodes[std::string(check.Node)] += part;
                return;
            }
            Instance& instance = seen[instanceKey(check.Node, check.ServiceID)];
            if (instance.service.empty()) {
                instance.service = check.ServiceName;
            }
            instance.checks += part;
        });
    if (!state) {
        if (!ctx.Done()) {
            log_.Error("Failed to query Consul health state", {{"error", state.error()}});
        }
        return state.error();
    }
    return state->LastIndex;
}

std::set<std::string> ConsulWatch::changedServices(Seen& seen, const NodeChecks& nodes) const {
    std::set<std::string> changed;
    for (auto& [key, instance] : seen) {
        if (auto node = nodes.find(key.substr(0, key.find('/'))); node != nodes.end()) {
            instance.checks += node->second;
        }
        auto known = instances_.find(key);
        if (known == instances_.end() || known->second.checks != instance.checks) {
            changed.insert(instance.service);
        }
    }
    return changed;
}

bool ConsulWatch::readServices(const Context& ctx, const std::set<std::string>& names,
                               const Seen& seen, Fresh& fresh,
                               std::set<std::string>& failed) const {
    // All the instances of a service at once.
    for (const std::string& name : names) {
        auto health = client_->HealthService(ctx, name, "", /*passing_only=*/false, {});
        if (ctx.Done()) {
            // A scan cut short would lose what it did not read: it changes nothing.
            log_.Debug("Consul scan interrupted");
            return false;
        }
        if (!health) {
            log_.Warn("Failed to get health for service",
                      {{"service", name}, {"error", health.error()}});
            failed.insert(name);
            continue;
        }
        std::vector<ConsulEntry>& entries = fresh[name];
        for (const consul::ServiceEntry& entry : health->Entries) {
            // Only the instances the query saw: one registered since is seen by the next.
            if (hasMCPTag(entry.Service.Tags) &&
                seen.contains(instanceKey(entry.Node.Node, entry.Service.ID))) {
                entries.push_back(std::make_shared<const ConsulInstance>(entry));
            }
        }
    }
    return true;
}

std::shared_ptr<ConsulSnapshot> ConsulWatch::nextSnapshot(const Seen& seen, Fresh& fresh) const {
    // Instances that are gone leave without a read, and the services read again replace what
    // the snapshot had of them; a service that could not be read keeps it.
    auto snapshot = std::make_shared<ConsulSnapshot>(*current());
    std::erase_if(*snapshot, [&](const auto& entry) {
        const ConsulInstance& e = *entry.second;
        return !seen.contains(instanceKey(e.Node(), e.ServiceID())) ||
               fresh.contains(e.ServiceName());
    });
    for (auto& [name, entries] : fresh) {
        for (ConsulEntry& entry : entries) {
            // The key views the entry it maps to: never one entry's key with another.
            snapshot->erase(entry->Key());
            snapshot->emplace(entry->Key(), std::move(entry));
        }
    }
    return snapshot;
}

// --- the monitor ---

ConsulMonitor::ConsulMonitor(logger::Logger log, AddInstanceFunc addInstance,
                             StopEventFunc publishStoppedEvent, service::Spawn spawn,
                             ConsulMonitorSettings settings, Context publish_ctx)
    : logger_(std::move(log)),
      add_instance_(std::move(addInstance)),
      publish_stopped_event_(std::move(publishStoppedEvent)),
      spawn_(std::move(spawn)),
      settings_(settings),
      publish_ctx_(std::move(publish_ctx)) {}

std::vector<std::shared_ptr<model::MCPInstance>> ConsulMonitor::HealthyInstances() const {
    std::vector<std::shared_ptr<model::MCPInstance>> out;
    std::lock_guard lock(mu_);
    for (const auto& [key, entry] : healthy_) {
        out.push_back(serviceToMCPInstance(*entry));
    }
    return out;
}

uint64_t ConsulMonitor::Generation() const {
    std::lock_guard lock(mu_);
    return generation_;
}

void ConsulMonitor::Observe(const ConsulSnapshot& snapshot) {
    ConsulSnapshot current;
    for (const auto& [key, entry] : snapshot) {
        if (entry->Healthy()) {
            current.emplace(key, entry);
        }
    }
    // Only Observe changes healthy_, and calls to it are serialised: it reads it without the
    // lock, which guards it against the readers of HealthyInstances.
    const ConsulSnapshot& previous = healthy_;
    for (const auto& [key, entry] : current) {
        auto old = previous.find(key);
        if (old == previous.end()) {
            if (add_instance_) {
                add_instance_(serviceToMCPInstance(*entry));
            }
        } else if (serviceChanged(*old->second, *entry)) {
            logger_.Info("MCP service changed", {{"service_name", entry->ServiceName()},
                                                 {"server_name", entry->ServerName()}});
        }
    }
    // An instance that is gone, or no longer passes its checks, has stopped.
    for (const auto& [key, entry] : previous) {
        if (current.contains(key)) {
            continue;
        }
        publishStop({.ID = std::string(entry->ServerID()),
                     .Name = std::string(entry->ServerName()),
                     .StoppedAt = settings_.clock->Now().UTC()});
    }
    std::lock_guard lock(mu_);
    if (current != healthy_) {
        generation_++;
    }
    healthy_ = std::move(current);
}

std::shared_ptr<model::MCPInstance> ConsulMonitor::serviceToMCPInstance(
    const ConsulInstance& entry) const {
    auto instance = std::make_shared<model::MCPInstance>();
    instance->ID = entry.ServiceID();
    instance->JobID = entry.JobID();
    instance->ServerID = entry.ServerID();
    instance->ServerName = entry.ServerName();
    instance->Groups = service::splitMetaGroups(entry.Groups());
    instance->RequiresSecrets = entry.RequiresSecrets();
    instance->EndpointURL = entry.EndpointURL();
    instance->Status = std::string(model::kStatusRunning);
    instance->HealthStatus = std::string(model::kHealthHealthy);
    instance->LastHealthCheck = settings_.clock->Now();
    instance->IsTrevaskInstance = true;
    return instance;
}

bool ConsulMonitor::serviceChanged(const ConsulInstance& old_entry,
                                   const ConsulInstance& new_entry) {
    // Both are healthy: the monitor compares only the healthy entries of its snapshots.
    return old_entry.EndpointURL() != new_entry.EndpointURL();
}

void ConsulMonitor::publishStop(model::ServerStopEvent event) {
    if (!publish_stopped_event_) {
        return;
    }
    // Published from a task of its own, so a slow bus never holds up a scan. The task owns what
    // it uses: it may still run after the monitor is gone, when the service stops.
    auto task = [publish = publish_stopped_event_, ctx = publish_ctx_, log = logger_,
                 event = std::move(event)] {
        Status published = publish(ctx, event);
        if (published) {
            return;
        }
        constexpr std::string_view kFailed =
            "Failed to publish server stopped event for service removal";
        if (event.ID.empty()) {
            log.Error(kFailed, {{"server_name", event.Name}, {"error", published.error()}});
        } else {
            log.Error(kFailed, {{"server_name", event.Name},
                                {"server_id", event.ID},
                                {"error", published.error()}});
        }
    };
    if (!spawn_("publish-stopped", task)) {
        task();  // the service is stopping: publish here rather than lose the event
    }
}

}  // namespace trevask::execution::adapters
