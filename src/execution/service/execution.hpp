#pragma once

#include <functional>
#include <initializer_list>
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
#include "common/registry/policy.hpp"
#include "execution/config/config.hpp"
#include "execution/model/events.hpp"
#include "execution/model/types.hpp"
#include "execution/service/container.hpp"
#include "execution/service/endpoints.hpp"
#include "execution/service/environment.hpp"
#include "execution/service/event.hpp"
#include "execution/service/jobs.hpp"
#include "execution/service/launch_lock.hpp"
#include "execution/service/mcp_health.hpp"
#include "execution/service/secret_blocks.hpp"
#include "execution/service/secret_lister.hpp"

namespace trevask::execution::service {

// A start that cannot tell whether the server already runs launches nothing and fails with
// ErrStartUnavailable in its chain, and with the reason beside it: Nomad could not be read, or
// the launch lock could not be had.
inline const Error ErrStartUnavailable = Error::New("cannot check for a running instance");
inline const Error ErrNomadUnavailable = Error::New("Nomad unavailable");
inline const Error ErrCoordinationUnavailable = Error::New("launch coordination unavailable");
// A start refused for what it asks (an image the image policy refuses) launches nothing and
// fails with ErrStartRefused in its chain and the refusal's own text ("image not signed: ...").
// A registry that cannot be reached for the check is ErrStartUnavailable instead.
inline const Error ErrStartRefused = Error::New("start refused");
// A start refused because its request is malformed (a secret template with an invalid entry, a
// server ID that cannot name the server's secrets) carries ErrStartInvalid beside
// ErrStartRefused: the API answers 400 rather than 422, and an event is refused like any other.
inline const Error ErrStartInvalid = Error::New("invalid start request");
// In the chain of ErrStartUnavailable when Vault could not list the server's secrets.
inline const Error ErrVaultUnavailable = Error::New("Vault unavailable");
// In the chain of an instance operation whose ID names none of the platform's instances, or one
// of another server.
inline const Error ErrInstanceNotFound = Error::New("instance not found");

// Which instances a list keeps; an empty member keeps every value.
struct InstanceFilter {
    std::string ServerID;
    std::string Status;

    bool Matches(const model::MCPInstance& instance) const;
};

// The fixed pauses and windows of the rules, and what they decide launches with. The defaults
// are the production values; tests shorten them.
struct ExecutionSettings {
    Duration aggregation_window = std::chrono::seconds(30);
    Duration restart_pause = std::chrono::seconds(2);
    Duration duplicate_window = std::chrono::minutes(5);
    Duration processed_retention = std::chrono::hours(1);
    Duration stale_age = std::chrono::hours(2);
    Duration stale_exit_age = std::chrono::hours(1);
    // What the rules' times and pauses follow.
    const Clock* clock = &SystemClock();
    // Decides what image a hosted launch runs (allowed registries, digest, signatures); null
    // runs the image as the request names it.
    std::shared_ptr<const registry::ImagePolicy> images;
    // Where hosted servers' secrets live and what Nomad asks Vault for; injection is off while
    // secrets.prefix is empty. The lister names a server's secrets before its launch.
    SecretInjectionSettings secrets;
    std::shared_ptr<const SecretLister> secret_lister;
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
    // launch_lock lets one launch of a server run at a time (an in-process lock when null);
    // endpoints tells where running instances answer (none are shown when null).
    ExecutionService(std::shared_ptr<const Config> config, logger::Logger log,
                     std::shared_ptr<Container> container, std::shared_ptr<EventSink> events,
                     std::shared_ptr<LaunchLock> launch_lock,
                     std::shared_ptr<ServiceEndpoints> endpoints, Timers& timers, Spawn spawn,
                     ExecutionSettings settings, Context lifetime = Context::Background());
    ExecutionService(const ExecutionService&) = delete;
    ExecutionService& operator=(const ExecutionService&) = delete;

    // --- instance operations ---

    // Answers at once: a server with a running job that answers its health check gives that
    // job's ID and name with status "running"; otherwise a launch starts in the background and
    // the status is "provisioning". A job that is there but does not answer is logged and
    // passed over. While a launch of the server runs, here or on another replica, further
    // starts join it: "provisioning", nothing more launched. Fails with ErrStartUnavailable
    // when Nomad cannot be read or the launch lock cannot be had, and when the service is
    // stopping and can launch nothing more.
    // A hosted server's image is checked first, when an image policy is set: a refused image
    // fails with ErrStartRefused, a registry that cannot be reached with ErrStartUnavailable.
    // Then, with secret injection on, its secrets: an invalid secret template or server ID fails
    // with ErrStartInvalid, a missing required secret (or a job template without the secret
    // blocks' placeholder) with ErrStartRefused, a Vault that cannot list them with
    // ErrStartUnavailable and ErrVaultUnavailable.
    Result<model::ContainerInfo> StartInstance(const Context& ctx,
                                               const model::ProvisionRequest& req);
    // The instances Nomad knows that the filter keeps, in ID order, with the values their jobs'
    // meta carries and no endpoints, handed to each one at a time. Costs a few calls to Nomad
    // however many instances there are, and holds a page of jobs at once.
    Status EachInstance(const Context& ctx, const InstanceFilter& filter,
                        const std::function<void(model::MCPInstance&&)>& each);
    // One instance, with the endpoint of its Consul service when it runs. An ID Nomad does not
    // know fails with an error whose chain holds Nomad's 404.
    Result<model::MCPInstance> Instance(const Context& ctx, const std::string& instance_id);
    // Where running instances answer, as Consul knows it now. Consul failing gives a lookup
    // that finds nothing; it is logged, not returned.
    EndpointLookup Endpoints(const Context& ctx);
    // Whether an instance takes its endpoint from Consul: it runs and has none of its own.
    static bool NeedsEndpoint(const model::MCPInstance& instance);
    // Stops a job by its ID, for the rules that found it themselves.
    Status TerminateInstance(const Context& ctx, const std::string& instance_id);
    // Stops an instance on behalf of a caller: only one of the platform's jobs ("mcp-trevask-"
    // IDs) that exists and, when its meta names a server ID, belongs to server_id. Anything
    // else fails with ErrInstanceNotFound and stops nothing.
    Status TerminateServerInstance(const Context& ctx, const std::string& server_id,
                                   const std::string& instance_id);

    // --- registry events ---

    Status handleUpdatedEvent(const Context& ctx, const messaging::Message& msg);
    Status handleServerDeletedEvent(const Context& ctx, const messaging::Message& msg);

    // --- server events ---

    Status publishServerStartedEvent(const Context& ctx, const std::string& server_name,
                                     const InstanceList& instances);
    Status publishStoppedEvent(const Context& ctx, const model::ServerStopEvent& event);

    // --- cleanup ---

    // Purges the system's dead or failed jobs that are old enough.
    void performCleanup(const Context& ctx);

    EventAggregator& Aggregator() { return *event_aggregator_; }
    const ExecutionSettings& Settings() const { return settings_; }
    // What the MCP probes learnt of each hosted instance.
    MCPHealth& MCP() const { return *mcp_; }
    std::shared_ptr<MCPHealth> MCPShared() const { return mcp_; }

 private:
    friend class ExecutionServicePeer;

    // The key of an approval: server ID, "-", the approval time as 2006-01-02T15:04:05Z in the
    // zone the event carried it (not converted to UTC).
    static std::string approvalEventKey(const model::ServerUpdatedEvent& event);
    // The check and the mark in one step: true, with the key marked, when it was not seen within
    // the duplicate window; false when it was.
    bool markIfNotRecent(const std::string& event_key);
    // Launches on a task of its own; the lease, when given, is held until the launch ends.
    Status provisionInstanceAsync(std::shared_ptr<model::MCPInstance> instance,
                                  std::shared_ptr<LaunchLease> lease = nullptr);
    // The running jobs of a server that answer; the others are logged. A failure to read
    // Nomad is logged and carries ErrStartUnavailable and ErrNomadUnavailable.
    Result<std::vector<model::ContainerInfo>> runningContainers(const Context& ctx,
                                                                const std::string& server_name);
    // The answer for a server found running; a remote one joins the aggregator.
    model::ContainerInfo reuseRunning(std::shared_ptr<model::MCPInstance> instance,
                                      const model::ContainerInfo& existing);
    Status handleServerRedeploy(const Context& ctx, const model::ServerUpdatedEvent& event);
    // Until no launch of the server is in progress. A running job may still be launching (its
    // readiness not yet seen); stopped for a restart, that launch would fail, and the restart's
    // own start would join it and launch nothing.
    Status awaitLaunchEnd(const Context& ctx, const std::string& server_name);
    Status restartInstance(const Context& ctx, const model::ContainerInfo& container,
                           const model::ServerUpdatedEvent& event);
    // The instance a listed job is, as of now; its secrets are left to the caller.
    model::MCPInstance instanceFromContainer(ListedContainer&& container, Time now) const;
    static model::ProvisionRequest requestFromEvent(const model::ServerUpdatedEvent& event);
    void markLocked(const std::string& event_key, Time now);  // Requires event_mutex_.
    // Lets a redelivery of an approval that could not be started provision it.
    void forgetProcessed(const std::string& event_key);

    std::shared_ptr<const Config> config_;
    logger::Logger logger_;
    std::shared_ptr<Container> container_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<LaunchLock> launch_lock_;
    std::shared_ptr<ServiceEndpoints> endpoints_;
    // Checks a hosted instance's image and sets what it runs; Ok for remote instances.
    Status checkImage(const Context& ctx, model::MCPInstance& instance) const;
    // Plans a hosted instance's secrets and sets the blocks its job gets and the statuses its
    // meta records; Ok with nothing set for remote instances or while injection is off.
    Status checkSecrets(const Context& ctx, model::MCPInstance& instance) const;
    // Whether the server ID can name the server's secrets and the job template has the
    // placeholder of their blocks.
    Status checkSecretTarget(const model::MCPInstance& instance) const;
    // The names of the server's secrets in Vault.
    Result<std::vector<std::string>> listSecrets(const Context& ctx,
                                                 const model::MCPInstance& instance) const;
    // Refuses a plan that misses a required secret; else sets its blocks and statuses.
    Status applySecretPlan(model::MCPInstance& instance, const SecretPlan& plan) const;
    // Logs the refusal and returns why with kinds in its chain.
    Error refuseSecrets(const model::MCPInstance& instance, const Error& why,
                        std::initializer_list<Error> kinds) const;
    const ExecutionSettings settings_;
    Spawn spawn_;
    Context lifetime_;

    std::map<std::string, Time> processed_events_;  // Guarded by event_mutex_.
    mutable std::shared_mutex event_mutex_;

    std::unique_ptr<EventAggregator> event_aggregator_;
    std::shared_ptr<MCPHealth> mcp_;
};

}  // namespace trevask::execution::service
