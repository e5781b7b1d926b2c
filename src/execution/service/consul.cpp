/*
 * Follows the health of the tagged MCP services in Consul and turns its changes into calls that
 * announce instances as they appear and stop. Run repeats Scan, which waits for a change in the
 * health checks, reads again just the services it touched, and swaps in a new snapshot that is not
 * edited afterwards. That snapshot goes to the callback given to Listen, and WatchEndpoints
 * answers endpoint lookups from it. ConsulMonitor::Observe takes such a snapshot, compares its
 * healthy part with the one it saw before, and reports the difference. Scan's own record of checks
 * has no lock, so scans must come from one thread.
 */
#include "execution/service/consul.hpp"

#include <algorithm>
#include <set>

#include "common/core/strings.hpp"
#include "common/core/tasks.hpp"

namespace trevask::execution::service {
namespace {

// A missing key reads as the empty text, so callers cannot tell it from a key stored with an empty
// value.
std::string metaValue(const consul::ServiceEntry& entry, const std::string& key) {
    auto it = entry.Service.Meta.find(key);
    return it == entry.Service.Meta.end() ? "" : it->second;
}

// Consul leaves the service address empty when a service is registered without one; the service
// then answers on its node's address.
std::string addressOf(const consul::ServiceEntry& entry) {
    return entry.Service.Address.empty() ? entry.Node.Address : entry.Service.Address;
}

std::string endpointOf(const consul::ServiceEntry& entry) {
    return fmt::format("http://{}:{}", addressOf(entry), entry.Service.Port);
}

// Needed after a health read too: that read asks for no tag, so it also returns untagged instances
// of the same service name.
bool hasMCPTag(const std::vector<std::string>& tags) {
    return std::find(tags.begin(), tags.end(), kMCPServiceTag) != tags.end();
}

// The checks the watch follows: those of the tagged services, and the nodes' own, which decide
// too whether an instance counts as healthy.
const std::string kWatchFilter = fmt::format("{} in ServiceTags or ServiceID == \"\"",
                                             "\"" + std::string(kMCPServiceTag) + "\"");

// The key of the watch's record of checks, such as "n1/web-1". The node is part of it because a
// service ID is unique only within its node. The snapshot itself is keyed by
// ConsulMonitor::ServiceKey, so the two maps cannot be matched key by key.
std::string instanceKey(std::string_view node, std::string_view service_id) {
    return fmt::format("{}/{}", node, service_id);
}

// What the snapshot keeps of an entry: the texts it is read for, not the checks' output, which
// can be long and changes on every check run.
consul::ServiceEntry slim(consul::ServiceEntry entry) {
    entry.Node.Meta.clear();
    entry.Node.TaggedAddresses.clear();
    for (consul::HealthCheck& check : entry.Checks) {
        check.Output.clear();
        check.Notes.clear();
    }
    return entry;
}

class WatchEndpoints final : public ServiceEndpoints {
 public:
    explicit WatchEndpoints(std::shared_ptr<const ConsulWatch> watch) : watch_(std::move(watch)) {}

    // Reads the watch's snapshot without asking Consul, so before the first completed scan the
    // result is an empty map and not an error. Instances with failing checks are listed as well,
    // because the snapshot is not filtered by health.
    Result<std::map<std::string, std::string>> ByJobID(const Context&) override {
        std::map<std::string, std::string> out;
        for (const auto& [key, entry] : *watch_->Current()) {
            std::string job_id = metaValue(*entry, "job_id");
            // With emplace the first entry met for a job ID wins; later instances of the same job
            // are left out.
            out.emplace(job_id.empty() ? entry->Service.ID : job_id, endpointOf(*entry));
        }
        return out;
    }

 private:
    // Shared ownership keeps the watch alive as long as these endpoints are in use.
    std::shared_ptr<const ConsulWatch> watch_;
};

}  // namespace

bool parseMetaBool(std::string_view s) {
    return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

std::vector<std::string> splitMetaGroups(std::string_view joined) {
    return joined.empty() ? std::vector<std::string>{} : Split(joined, ",");
}

// No watch gives no endpoints, so the caller has to check the result for null.
std::shared_ptr<ServiceEndpoints> NewWatchEndpoints(std::shared_ptr<const ConsulWatch> watch) {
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
      snapshot_(std::make_shared<const ConsulSnapshot>()) {}

// For example, 120 followed by 90 gives 0, and the query after that returns at once with the full
// state. A first answer of 0 gives 1, so the following query can block.
uint64_t ConsulWatch::nextIndex(uint64_t last, uint64_t index) {
    if (index < last) {
        return 0;
    }
    return std::max<uint64_t>(index, 1);
}

// The caller gets shared ownership of a snapshot that stays as it is: a scan that finds changes
// puts a new one in its place.
std::shared_ptr<const ConsulSnapshot> ConsulWatch::Current() const {
    std::shared_lock lock(mu_);
    return snapshot_;
}

// Becomes true with the first scan that stores a snapshot, even if some services could not be read
// in it.
bool ConsulWatch::Ready() const {
    std::shared_lock lock(mu_);
    return ready_;
}

uint64_t ConsulWatch::LastIndex() const {
    std::shared_lock lock(mu_);
    return last_index_;
}

// A listener that comes late gets the current snapshot at once instead of waiting for the next
// change. If a scan has just stored a snapshot and not yet passed it on, the listener gets the
// same one twice, so it must cope with repeats.
void ConsulWatch::Listen(Listener listener) {
    std::lock_guard lock(listener_mu_);
    listener_ = std::move(listener);
    if (listener_ && Ready()) {
        listener_(*Current());
    }
}

// The lock is held while the listener runs. Once Listen has returned on another thread, the
// listener it replaced is no longer running and is not called again.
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
        if (Scan(ctx)) {
            backoff = settings_.failure_backoff;
            // Only what is left of the interval is waited for: with 1 s, a scan that took 300 ms
            // leaves 700 ms, and a query that blocked for longer leaves nothing.
            SleepFor(ctx, clock, settings_.min_scan_interval - (clock.Monotonic() - started));
            continue;
        }
        if (ctx.Done()) {
            break;
        }
        // A Consul that keeps failing is asked again after a growing pause, not at once.
        SleepFor(ctx, clock, backoff);
        // With the default settings the pauses are 1, 2, 4, 8, 16 and then 30 s; one successful
        // scan sets them back to 1 s.
        backoff = std::min(backoff * 2, settings_.max_failure_backoff);
    }
    log_.Info("Stopping Consul service monitoring", {{"error", ctx.Err()}});
}

// One step of the watch. True means the state is up to date, changed or not; false means the query
// failed, a service could not be read or ctx ended, and Run then backs off. It uses instances_
// without a lock, so two scans must not overlap.
bool ConsulWatch::Scan(const Context& ctx) {
    const uint64_t wait_index = LastIndex();
    auto state = client_->HealthState(
        ctx, "any", kWatchFilter, {.WaitIndex = wait_index, .WaitTime = config_.MonitorInterval});
    if (!state) {
        // When ctx has ended, a failed query is part of stopping and is not logged as an error.
        if (!ctx.Done()) {
            log_.Error("Failed to query Consul health state", {{"error", state.error()}});
        }
        return false;
    }
    const uint64_t index = nextIndex(wait_index, state->Meta.LastIndex);
    if (Ready() && index == wait_index) {
        return true;  // the wait ran out: nothing changed, nothing to read
    }

    // Each instance's checks, with those of its node.
    std::map<std::string, Fingerprint> node_checks;
    std::map<std::string, Instance> seen;
    for (const consul::HealthCheck& check : state->Checks) {
        // A check without a service ID belongs to the node. These are collected apart, since they
        // may be listed after the service checks they have to be joined with below.
        if (check.ServiceID.empty()) {
            node_checks[check.Node].emplace_back(check.CheckID, check.Status);
            continue;
        }
        Instance& instance = seen[instanceKey(check.Node, check.ServiceID)];
        instance.service = check.ServiceName;
        instance.checks.emplace_back(check.CheckID, check.Status);
    }
    std::set<std::string> reread;
    for (auto& [key, instance] : seen) {
        // The node name ends at the first slash, so a service ID may contain slashes. A node
        // without checks of its own gets an empty list here.
        const Fingerprint& node = node_checks[key.substr(0, key.find('/'))];
        instance.checks.insert(instance.checks.end(), node.begin(), node.end());
        // Sorted so that the same checks listed in another order do not look like a change.
        std::sort(instance.checks.begin(), instance.checks.end());
        auto known = instances_.find(key);
        if (known == instances_.end() || known->second.checks != instance.checks) {
            // Collected by service name: three changed instances of one service cost a single
            // read.
            reread.insert(instance.service);
        }
    }
    // An instance that disappeared has no checks left to compare, so it has to be looked for from
    // the old record.
    const bool removed = std::any_of(instances_.begin(), instances_.end(), [&](const auto& known) {
        return !seen.contains(known.first);
    });
    // Only the index moved on, for instance because a check was rewritten with the same status.
    // The snapshot stays and the listener is not called. Before the first snapshot the scan goes
    // on even with nothing to read, so that an empty Consul makes the watch ready too.
    if (reread.empty() && !removed && Ready()) {
        std::unique_lock lock(mu_);
        last_index_ = index;
        return true;
    }

    // Instances that are gone leave without a read; the services whose checks changed are read
    // again, all their instances at once.
    auto snapshot = std::make_shared<ConsulSnapshot>(*Current());
    // Works on a copy, so readers that hold the current snapshot are not disturbed. The copy
    // shares the entries of services that are not read again.
    std::erase_if(*snapshot, [&](const auto& entry) {
        return !seen.contains(instanceKey(entry.second->Node.Node, entry.second->Service.ID));
    });
    std::set<std::string> failed;
    for (const std::string& name : reread) {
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
        // All of the service's old entries go first, so an instance that lost the tag, or is
        // missing from the answer, does not linger.
        std::erase_if(*snapshot,
                      [&](const auto& entry) { return entry.second->Service.Service == name; });
        for (consul::ServiceEntry& entry : health->Entries) {
            // Only the instances the query saw: one registered since is seen by the next.
            if (hasMCPTag(entry.Service.Tags) &&
                seen.contains(instanceKey(entry.Node.Node, entry.Service.ID))) {
                // The key has to be made before the entry is moved from; inside the call below,
                // the order in which the arguments are evaluated is not fixed.
                std::string key = ConsulMonitor::ServiceKey(entry);
                snapshot->insert_or_assign(
                    std::move(key),
                    std::make_shared<const consul::ServiceEntry>(slim(std::move(entry))));
            }
        }
    }
    // A service that could not be read keeps what the snapshot had of it, and is read again
    // with the next query, which does not block.
    for (auto& [key, instance] : seen) {
        if (failed.contains(instance.service)) {
            auto known = instances_.find(key);
            // Putting back the old checks makes the next scan see the same difference again. A new
            // instance gets an empty list, which cannot match a real one, as each instance in seen
            // has at least one check.
            instance.checks = known == instances_.end() ? Fingerprint{} : known->second.checks;
        }
    }
    instances_ = std::move(seen);
    {
        std::unique_lock lock(mu_);
        snapshot_ = snapshot;
        // After a failed read the index does not advance. If the query asked from 40 and was
        // answered with 45, the next one asks from 40 again, so the answer 45 does not pass for
        // unchanged.
        last_index_ = failed.empty() ? index : wait_index;
        ready_ = true;
    }
    publish(snapshot);
    // The services that could be read are already published; false only makes Run back off before
    // it tries the others again.
    return failed.empty();
}

// --- the monitor ---

ConsulMonitor::ConsulMonitor(logger::Logger log, AddInstanceFunc addInstance,
                             StopEventFunc publishStoppedEvent, Spawn spawn,
                             ConsulMonitorSettings settings, Context publish_ctx)
    : logger_(std::move(log)),
      add_instance_(std::move(addInstance)),
      publish_stopped_event_(std::move(publishStoppedEvent)),
      spawn_(std::move(spawn)),
      settings_(settings),
      publish_ctx_(std::move(publish_ctx)) {}

std::string ConsulMonitor::ServiceKey(const consul::ServiceEntry& entry) {
    return fmt::format("{}-{}-{}", entry.Service.Service, entry.Node.Node, entry.Service.ID);
}

// A "warning" check counts as unhealthy, just like a "critical" one. An entry with no checks at
// all counts as healthy.
bool ConsulMonitor::IsHealthy(const consul::ServiceEntry& entry) {
    return std::all_of(entry.Checks.begin(), entry.Checks.end(),
                       [](const consul::HealthCheck& c) { return c.Status == "passing"; });
}

// The instances are built anew on each call, so their LastHealthCheck is the time of the call and
// not that of a Consul check.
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

// Compares the healthy entries of the snapshot with those of the previous call; while healthy_ is
// empty, each healthy instance is handed to add_instance_. The callbacks run without mu_, so they
// may call HealthyInstances, which still returns the earlier set until the end. Calls must not
// overlap, or both would compare with the same set and announce an instance twice.
void ConsulMonitor::Observe(const ConsulSnapshot& snapshot) {
    ConsulSnapshot current;
    for (const auto& [key, entry] : snapshot) {
        if (IsHealthy(*entry)) {
            current.emplace(key, entry);
        }
    }
    ConsulSnapshot previous;
    {
        std::lock_guard lock(mu_);
        previous = healthy_;
    }
    for (const auto& [key, entry] : current) {
        auto old = previous.find(key);
        if (old == previous.end()) {
            if (add_instance_) {
                add_instance_(serviceToMCPInstance(*entry));
            }
        } else if (serviceChanged(*old->second, *entry)) {
            // Both entries are healthy here, so the difference is in the address or the port. It
            // is only logged: no event goes out, and readers get the new endpoint from
            // HealthyInstances.
            logger_.Info("MCP service changed",
                         {{"service_name", entry->Service.Service},
                          {"server_name", metaValue(*entry, "server_name")}});
        }
    }
    // An instance that is gone, or no longer passes its checks, has stopped.
    for (const auto& [key, entry] : previous) {
        if (current.contains(key)) {
            continue;
        }
        // Filled from the previous entry, since the snapshot may no longer hold the instance. The
        // stop time is when the change was noticed.
        publishStop({.ID = metaValue(*entry, "server_id"),
                     .Name = metaValue(*entry, "server_name"),
                     .StoppedAt = settings_.clock->Now().UTC()},
                    "Failed to publish server stopped event for service removal",
                    metaValue(*entry, "server_id"));
    }
    std::lock_guard lock(mu_);
    // The entries are compared as pointers, so a healthy instance whose service was read again
    // raises the generation even if its contents are the same. An equal generation means an
    // unchanged set; a higher one does not prove a visible difference.
    if (current != healthy_) {
        generation_++;
    }
    healthy_ = std::move(current);
}

std::shared_ptr<model::MCPInstance> ConsulMonitor::serviceToMCPInstance(
    const consul::ServiceEntry& entry) const {
    auto instance = std::make_shared<model::MCPInstance>();
    instance->ID = entry.Service.ID;
    std::string job_id = metaValue(entry, "job_id");
    // The same fallback as in ByJobID, so both know an instance by the same ID.
    instance->JobID = job_id.empty() ? entry.Service.ID : job_id;
    instance->ServerID = metaValue(entry, "server_id");
    instance->ServerName = metaValue(entry, "server_name");
    instance->Groups = splitMetaGroups(metaValue(entry, "groups"));
    instance->RequiresSecrets = parseMetaBool(metaValue(entry, "requires_secrets"));
    instance->EndpointURL = endpointOf(entry);
    // Running and healthy are set without looking at the checks, so callers must pass only entries
    // that satisfy IsHealthy.
    instance->Status = std::string(model::kStatusRunning);
    instance->HealthStatus = std::string(model::kHealthHealthy);
    instance->LastHealthCheck = settings_.clock->Now();
    instance->IsTrevaskInstance = true;
    return instance;
}

// Compares the addresses in effect: a service address that goes from empty to its node's own
// address is no change. Differences in meta, such as groups, are not noticed.
bool ConsulMonitor::serviceChanged(const consul::ServiceEntry& old_entry,
                                   const consul::ServiceEntry& new_entry) {
    return IsHealthy(old_entry) != IsHealthy(new_entry) ||
           addressOf(old_entry) != addressOf(new_entry) ||
           old_entry.Service.Port != new_entry.Service.Port;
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
    // The task is passed without being moved, because it is still needed here when spawn_ refuses
    // it.
    if (!spawn_("publish-stopped", task)) {
        task();  // the service is stopping: publish here rather than lose the event
    }
}

}  // namespace trevask::execution::service
