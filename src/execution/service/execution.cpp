/*
 * Runs the life of MCP server instances: it checks and launches them, finds and stops them, and
 * answers the registry's update and delete events. StartInstance does its checks on the caller's
 * thread, then hands the launch to a spawned task, so its answer may come before a job exists. The
 * launch lock, keyed by server name, keeps two launches of one hosted server apart, and
 * awaitLaunchEnd uses the same lock to let a launch finish before instances are replaced. What
 * runs is read from Nomad when needed; recently handled approvals are remembered here under
 * event_mutex_. Started events pass through the aggregator to the sink.
 */
#include "execution/service/execution.hpp"

#include <algorithm>

#include "common/core/json.hpp"
#include "common/http/api.hpp"

namespace trevask::execution::service {
namespace {

// What an approval's time looks like inside its event key.
std::string approvalTime(const Time& t) {
    // Zero-padded to whole seconds, so 9:05:07 becomes "09:05:07Z"; a fraction of a second is
    // dropped, and two times within one second give the same text.
    CivilTime c = t.Civil();
    return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", c.year, c.month, c.day, c.hour,
                       c.minute, c.second);
}

// "instance not found: <cause>", with the sentinel and the cause both in the chain.
Error instanceNotFound(const Error& cause) {
    return Error::WithCauses(fmt::format("instance not found: {}", cause.Text()),
                             {ErrInstanceNotFound, cause});
}

// How often a restart looks whether the launch it waits for has ended: a launch takes seconds,
// and with the shared lock every look is a call to Consul.
constexpr Duration kLaunchEndPoll = std::chrono::milliseconds(200);

// Nomad answered that it has no such job.
bool unknownJob(const Error& err) {
    // The type test comes first: an error with no API answer behind it, such as a failed
    // connection, is not taken for an unknown job.
    const auto* api = As<http::APIError>(err);
    return api != nullptr && api->Status == 404;
}

}  // namespace

// A null launch lock is replaced by an in-process one, which does not hold off launches in other
// processes, and a null config gives the default health settings. Spawned launches and the
// aggregator's callback keep a plain pointer to this object, so it has to outlive both.
ExecutionService::ExecutionService(std::shared_ptr<const Config> config, logger::Logger log,
                                   std::shared_ptr<Container> container,
                                   std::shared_ptr<EventSink> events,
                                   std::shared_ptr<LaunchLock> launch_lock,
                                   std::shared_ptr<ServiceEndpoints> endpoints, Timers& timers,
                                   Spawn spawn, ExecutionSettings settings, Context lifetime)
    : config_(std::move(config)),
      logger_(std::move(log)),
      container_(std::move(container)),
      events_(std::move(events)),
      launch_lock_(launch_lock ? std::move(launch_lock) : NewInProcessLaunchLock()),
      endpoints_(std::move(endpoints)),
      settings_(std::move(settings)),
      spawn_(std::move(spawn)),
      lifetime_(std::move(lifetime)),
      mcp_(std::make_shared<MCPHealth>(config_ ? config_->Health : DefaultHealth())) {
    // Reads logger_, settings_, spawn_ and lifetime_ as members: the parameters they came from
    // have been moved from by now.
    event_aggregator_ = std::make_unique<EventAggregator>(
        logger_, settings_.aggregation_window,
        [this](const Context& c, const std::string& server, const InstanceList& instances) {
            return publishServerStartedEvent(c, server, instances);
        },
        timers, spawn_, lifetime_);
}

// Both tests must pass, and an empty member passes whatever the instance has: ServerID "s1" with
// an empty Status selects the instances of s1 in any state.
bool InstanceFilter::Matches(const model::MCPInstance& instance) const {
    return (ServerID.empty() || instance.ServerID == ServerID) &&
           (Status.empty() || instance.Status == Status);
}

// --- instance operations ---

Result<model::ContainerInfo> ExecutionService::StartInstance(const Context& ctx,
                                                             const model::ProvisionRequest& req) {
    // The answer when a launch is begun or joined: provisioning, with no ID or endpoint, since the
    // job is not known here yet. A launch that fails later shows in the log, not in this result.
    model::ContainerInfo result;
    result.Status = std::string(model::kStatusProvisioning);

    auto instance = std::make_shared<model::MCPInstance>(
        model::NewMCPInstanceFromRequest(req, *settings_.clock));
    // The checks run before the search for running containers, so a refused image or secret fails
    // the request even when an instance could be reused. Both also write into the instance what
    // they settled: the image to run and the secret blocks.
    if (Status checked = checkImage(ctx, *instance); !checked) {
        return checked.error();
    }
    if (Status checked = checkSecrets(ctx, *instance); !checked) {
        return checked.error();
    }
    auto running = runningContainers(ctx, req.ServerName);
    if (!running) {
        return running.error();
    }
    if (!running->empty()) {
        return reuseRunning(std::move(instance), running->front());
    }

    std::shared_ptr<LaunchLease> lease;
    // Only a hosted instance takes the lock; a remote one has no job to launch twice, so its lease
    // stays null.
    if (instance->IsTrevaskInstance) {
        auto acquired = launch_lock_->TryAcquire(ctx, req.ServerName);
        if (!acquired) {
            logger_.Warn("Failed to take the launch lock",
                         {{"server_name", req.ServerName}, {"error", acquired.error()}});
            return Error::WithCauses(
                fmt::format("failed to take the launch lock: {}", acquired.error().Text()),
                {ErrStartUnavailable, ErrCoordinationUnavailable, acquired.error()});
        }
        // A null lease without an error means that another launch of this server holds the lock,
        // and this request relies on that one.
        if (!*acquired) {
            logger_.Info("Joined the launch in progress", {{"server_name", req.ServerName}});
            return result;
        }
        lease = std::move(*acquired);
        // A launch that ended between the check and the lock has left a running job.
        running = runningContainers(ctx, req.ServerName);
        if (!running) {
            return running.error();
        }
        // Two requests for one server show why the second look is needed: A finishes its launch
        // and releases the lock after B's first look found nothing, then B gets the lock and would
        // start a second job. Returning here drops the lease.
        if (!running->empty()) {
            return reuseRunning(std::move(instance), running->front());
        }
    }
    if (Status started = provisionInstanceAsync(instance, std::move(lease)); !started) {
        return started.error();
    }
    return result;
}

Status ExecutionService::checkImage(const Context& ctx, model::MCPInstance& instance) const {
    if (!settings_.images || !instance.IsTrevaskInstance) {
        return Ok();
    }
    auto requested = RequestedImage(instance);
    if (!requested) {
        return Error::WithCauses(requested.error().Text(), {ErrStartRefused, requested.error()});
    }
    const std::string& image = *requested;
    auto decision = settings_.images->Check(ctx, image);
    if (!decision) {
        // Splits the policy's own refusal from a check that could not be carried out: the first
        // ends as ErrStartRefused, the second as ErrStartUnavailable, so a caller can tell whether
        // trying again may help.
        const bool outage = !registry::IsPolicyRefusal(decision.error());
        logger_.Warn(
            outage ? "Failed to check image" : "Image refused",
            {{"server_name", instance.ServerName}, {"image", image}, {"error", decision.error()}});
        return Error::WithCauses(
            decision.error().Text(),
            {outage ? ErrStartUnavailable : ErrStartRefused, decision.error()});
    }
    if (!decision->warning.empty()) {
        logger_.Warn("Image failed verification, launching it as images.verify is warn",
                     {{"server_name", instance.ServerName},
                      {"image", image},
                      {"reason", decision->warning}});
    }
    // Image keeps the name as requested and RunImage the reference the check decided on. They are
    // set after the refusals, so a refused instance keeps its fields untouched.
    instance.Image = image;
    instance.RunImage = decision->run_reference;
    instance.ImageDigest = decision->image_digest;
    return Ok();
}

Status ExecutionService::checkSecrets(const Context& ctx, model::MCPInstance& instance) const {
    if (!settings_.secrets.Enabled() || !instance.IsTrevaskInstance) {
        return Ok();
    }
    // An empty array even when the template asks for no secret, whereas Instance leaves a null for
    // a job whose meta holds no such list; applySecretPlan appends to this array.
    instance.Secrets = nlohmann::ordered_json::array();
    if (!instance.SecretTemplate || instance.SecretTemplate->Secrets.empty()) {
        return Ok();
    }
    const vault::SecretTemplate& secret_template = *instance.SecretTemplate;
    if (Status valid = ValidateSecretTemplate(secret_template); !valid) {
        return refuseSecrets(instance, valid.error(), {ErrStartInvalid, ErrStartRefused});
    }
    // A first plan against an empty list of stored names, made without asking Vault: it serves to
    // learn which secrets are skipped and whether blocks are needed. Its missing secrets mean
    // nothing and are not read.
    SecretPlan plan = PlanSecrets(secret_template, {});
    if (!plan.skipped.empty()) {
        logger_.Debug("Secrets not injected into the job skipped",
                      {{"server_name", instance.ServerName}, {"secrets", plan.skipped}});
    }
    // With no block to write there is no call to Vault, so an outage there cannot hold up this
    // launch.
    if (!plan.needs_blocks) {
        return Ok();
    }
    // The server ID goes into the Vault path and the template has to have a place for the blocks,
    // so both are settled before Vault is asked.
    if (Status target = checkSecretTarget(instance); !target) {
        return target;
    }
    auto listed = listSecrets(ctx, instance);
    if (!listed) {
        return listed.error();
    }
    return applySecretPlan(instance, PlanSecrets(secret_template, *listed));
}

Error ExecutionService::refuseSecrets(const model::MCPInstance& instance, const Error& why,
                                      std::initializer_list<Error> kinds) const {
    logger_.Warn(
        "Secrets refused",
        {{"server_name", instance.ServerName}, {"server_id", instance.ServerID}, {"error", why}});
    std::vector<Error> causes(kinds);
    causes.push_back(why);
    return Error::WithCauses(why.Text(), std::move(causes));
}

Status ExecutionService::checkSecretTarget(const model::MCPInstance& instance) const {
    if (Status valid = ValidateServerID(instance.ServerID); !valid) {
        return refuseSecrets(instance, valid.error(), {ErrStartInvalid, ErrStartRefused});
    }
    // Blocks rendered for a template without the placeholder would have nowhere to go. This
    // refusal carries ErrStartRefused alone, while a bad server ID is marked ErrStartInvalid as
    // well.
    if (!TemplateHasSecretBlocks(config_->Nomad.JobTemplate)) {
        return refuseSecrets(instance,
                             Error::New("job template has no {{.SecretBlocks}} placeholder"),
                             {ErrStartRefused});
    }
    return Ok();
}

Result<std::vector<std::string>> ExecutionService::listSecrets(
    const Context& ctx, const model::MCPInstance& instance) const {
    const SecretInjectionSettings& secrets = settings_.secrets;
    // A lister that is not set becomes an error here and takes the same path as a Vault that does
    // not answer: ErrStartUnavailable with ErrVaultUnavailable.
    auto listed =
        settings_.secret_lister
            ? settings_.secret_lister->ListSecrets(ctx, secrets.engine_path,
                                                   SecretListPath(secrets, instance.ServerID))
            : Result<std::vector<std::string>>(Error::New("no secret store is configured"));
    if (!listed) {
        logger_.Warn("Failed to list server secrets in Vault",
                     {{"server_name", instance.ServerName},
                      {"server_id", instance.ServerID},
                      {"error", listed.error()}});
        return Error::WithCauses(fmt::format("vault unavailable: {}", listed.error().Text()),
                                 {ErrStartUnavailable, ErrVaultUnavailable, listed.error()});
    }
    return listed;
}

Status ExecutionService::applySecretPlan(model::MCPInstance& instance,
                                         const SecretPlan& plan) const {
    if (!plan.missing_required.empty()) {
        return refuseSecrets(instance, Error::New(MissingRequiredMessage(plan)), {ErrStartRefused});
    }
    if (!plan.missing_optional.empty()) {
        logger_.Warn("Optional secrets missing in Vault, launching without them",
                     {{"server_name", instance.ServerName},
                      {"server_id", instance.ServerID},
                      {"secrets", plan.missing_optional}});
    }
    instance.SecretBlocks = RenderSecretBlocks(settings_.secrets, instance.ServerID, plan);
    for (const SecretStatus& secret : plan.secrets) {
        instance.Secrets.push_back(secret);
    }
    return Ok();
}

Result<std::vector<model::ContainerInfo>> ExecutionService::runningContainers(
    const Context& ctx, const std::string& server_name) {
    auto found = container_->ContainersByServerName(ctx, server_name);
    if (!found) {
        logger_.Warn("failed to check existing Nomad jobs",
                     {{"server_name", server_name}, {"error", found.error()}});
        // A failed read must not pass for an empty list, since StartInstance would then launch
        // beside an instance that may be running.
        return Error::WithCauses(
            fmt::format("failed to check existing Nomad jobs: {}", found.error().Text()),
            {ErrStartUnavailable, ErrNomadUnavailable, found.error()});
    }
    std::vector<model::ContainerInfo> usable;
    for (model::ContainerInfo& c : *found) {
        // A job without an endpoint does not count as running: with three jobs found and one of
        // them not answering, two are returned, and with none answering StartInstance goes on to
        // launch. The loop takes the entries by reference so that the usable ones can be moved
        // out.
        if (c.EndpointURL.empty()) {
            logger_.Warn(
                "failed to check existing Nomad jobs",
                {{"server_name", server_name}, {"job_id", c.ID}, {"error", c.EndpointError}});
            continue;
        }
        usable.push_back(std::move(c));
    }
    return usable;
}

model::ContainerInfo ExecutionService::reuseRunning(std::shared_ptr<model::MCPInstance> instance,
                                                    const model::ContainerInfo& existing) {
    instance->ID = existing.ID;
    instance->EndpointURL = existing.EndpointURL;
    instance->Status = std::string(model::kStatusRunning);
    instance->HealthStatus = std::string(model::kHealthHealthy);
    // A remote server is announced again on reuse; a hosted one is left to the Consul monitor, as
    // in provisionInstanceAsync.
    if (!instance->IsTrevaskInstance) {
        event_aggregator_->AddInstance(instance);
    }
    model::ContainerInfo result;
    result.ID = existing.ID;
    result.Name = existing.Name;
    result.Status = std::string(model::kStatusRunning);
    return result;
}

Status ExecutionService::provisionInstanceAsync(std::shared_ptr<model::MCPInstance> instance,
                                                std::shared_ptr<LaunchLease> lease) {
    // Shared pointers keep the instance and the lease alive inside the task after StartInstance
    // has returned, and mutable lets the body move the lease out of its capture. True here says
    // the task was accepted, not that the launch succeeded.
    bool spawned = spawn_(
        "launch", [this, instance = std::move(instance), lease = std::move(lease)]() mutable {
            // Released when this launch ends, whatever way, not when the task object goes.
            std::shared_ptr<LaunchLease> held = std::move(lease);
            // The launch has its own deadline; the request that asked for it may be long gone.
            auto [launch_ctx, cancel] = WithTimeout(lifetime_, config_->Nomad.StartupTimeout);
            // Locals end in reverse order, so the launch context is cancelled before the lease is
            // let go.
            ScopedCancel release(cancel);
            try {
                instance->Status = std::string(model::kStatusStarting);
                if (instance->IsTrevaskInstance) {
                    auto started = container_->StartContainer(launch_ctx, *instance);
                    // Tested on lifetime_ and not on launch_ctx, which also ends when the startup
                    // timeout runs out; a timeout has to be reported as a failed launch, below.
                    if (!started && lifetime_.Done()) {
                        // Given up because the service stops; a job it registered stays in Nomad,
                        // where the next process finds it.
                        logger_.Warn("Instance launch interrupted by shutdown",
                                     {{"instance_id", instance->ID},
                                      {"server_name", instance->ServerName},
                                      {"error", started.error()}});
                        return;
                    }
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
                // No request waits for this task any more, so an exception is logged here with its
                // instance. The lease and the context belong to scopes outside the try block and
                // are released on this path too.
                logger_.Error("Panic during instance provisioning",
                              {{"instance_id", instance->ID}, {"panic", e.what()}});
            } catch (...) {
                logger_.Error("Panic during instance provisioning",
                              {{"instance_id", instance->ID}, {"panic", "unknown exception"}});
            }
        });
    if (!spawned) {
        return Error::New("execution service is stopping: no instance can be launched");
    }
    return Ok();
}

model::MCPInstance ExecutionService::instanceFromContainer(ListedContainer&& container,
                                                           Time now) const {
    model::ContainerStatus& status = container.status;
    model::MCPInstance instance;
    instance.ID = std::move(container.info.ID);
    instance.ServerName = extractServerNameFromJobName(container.info.Name);
    instance.EndpointURL = std::move(container.info.EndpointURL);
    instance.LastHealthCheck = now;
    // Has to come before the next line, which moves status.Status away.
    instance.HealthStatus = model::mapContainerStatusToHealthStatus(status.Status);
    instance.Status = std::move(status.Status);
    instance.StartedAt = status.StartedAt;
    // The values the job was launched with, when its template wrote them into its meta.
    auto meta = [&](const char* key) -> std::string* {
        // Points into the map, so that a value can be moved out of it; a key that is absent gives
        // null and leaves the field at its default.
        auto it = status.Meta.find(key);
        return it == status.Meta.end() ? nullptr : &it->second;
    };
    if (std::string* server_id = meta("server_id")) {
        instance.ServerID = std::move(*server_id);
    }
    if (const std::string* groups = meta("groups")) {
        instance.Groups = splitMetaGroups(*groups);
    }
    if (const std::string* hosted = meta("is_trevask_instance")) {
        instance.IsTrevaskInstance = parseMetaBool(*hosted);
    }
    if (std::string* image = meta("image")) {
        instance.Image = std::move(*image);
    }
    if (std::string* digest = meta("image_digest")) {
        instance.ImageDigest = std::move(*digest);
    }
    return instance;
}

Status ExecutionService::EachInstance(const Context& ctx, const InstanceFilter& filter,
                                      const std::function<void(model::MCPInstance&&)>& each) {
    // One time for the whole listing: it is one look at the cluster.
    const Time now = settings_.clock->Now().UTC();
    // The server ID goes into the query, so jobs of other servers are left out by the container
    // manager; the status is compared here, after the job has been turned into an instance. The
    // callback may have seen some instances when an error is returned.
    Status listed =
        container_->EachContainer(ctx, {.ServerID = filter.ServerID}, [&](ListedContainer&& c) {
            model::MCPInstance instance = instanceFromContainer(std::move(c), now);
            if (filter.Matches(instance)) {
                each(std::move(instance));
            }
        });
    if (!listed) {
        logger_.Error("Failed to list containers from Nomad", {{"error", listed.error()}});
    }
    return listed;
}

Result<model::MCPInstance> ExecutionService::Instance(const Context& ctx,
                                                      const std::string& instance_id) {
    auto containers = container_->ListContainers(ctx, {.JobID = instance_id});
    if (!containers) {
        return Wrap("failed to get container info", containers.error());
    }
    if (containers->empty()) {
        // An empty list is no error to ListContainers, so the unknown job is turned into a 404
        // here.
        return Wrap("instance not found", http::UnexpectedResponse(404, "job not found"));
    }
    ListedContainer& found = containers->front();
    nlohmann::ordered_json secrets;
    // Read out before the container is moved into instanceFromContainer below, which takes it
    // apart.
    if (auto it = found.status.Meta.find("secrets"); it != found.status.Meta.end()) {
        // Written by this service; anything else there is shown as no list.
        if (auto list = ParseOrderedJSON(it->second); list && list->is_array()) {
            secrets = std::move(*list);
        }
    }
    model::MCPInstance instance =
        instanceFromContainer(std::move(found), settings_.clock->Now().UTC());
    instance.ID = instance_id;
    instance.Secrets = std::move(secrets);
    if (NeedsEndpoint(instance)) {
        // The lookup lives until the end of this statement, and the assignment copies the text
        // before then; keeping the returned view any longer would leave it dangling.
        instance.EndpointURL = Endpoints(ctx)(instance.ID);
    }
    return instance;
}

EndpointLookup ExecutionService::Endpoints(const Context& ctx) {
    // Stands in for the real lookup when no endpoint source is set or Consul cannot be read, so
    // that callers get instances with empty endpoints instead of a failure.
    EndpointLookup none = [](std::string_view) { return std::string_view(); };
    if (!endpoints_) {
        return none;
    }
    auto known = endpoints_->ByJobID(ctx);
    if (!known) {
        logger_.Warn("Failed to read instance endpoints from Consul", {{"error", known.error()}});
        return none;
    }
    return std::move(*known);
}

bool ExecutionService::NeedsEndpoint(const model::MCPInstance& instance) {
    return instance.Status == model::kStatusRunning && instance.EndpointURL.empty();
}

Status ExecutionService::TerminateInstance(const Context& ctx, const std::string& instance_id) {
    if (auto status = container_->ContainerStatus(ctx, instance_id); !status) {
        logger_.Warn("Instance not found",
                     {{"container_id", instance_id}, {"error", status.error()}});
        return instanceNotFound(status.error());
    }
    if (!instance_id.empty() && container_) {
        return container_->StopContainer(ctx, instance_id);
    }
    return Ok();
}

Status ExecutionService::TerminateServerInstance(const Context& ctx, const std::string& server_id,
                                                 const std::string& instance_id) {
    auto refuse = [&](const Error& why) {
        logger_.Warn("Instance not found",
                     {{"container_id", instance_id}, {"server_id", server_id}, {"error", why}});
        return instanceNotFound(why);
    };
    // The prefix is tested before Nomad is asked, so the ID of a foreign job is refused without a
    // call.
    if (!instance_id.starts_with(kJobIDPrefix)) {
        return refuse(Errorf("{} is not a job of this service", instance_id));
    }
    auto status = container_->ContainerStatus(ctx, instance_id);
    if (!status) {
        // A 404 means there is nothing to terminate; other failures keep their own error, so that
        // an outage is not reported as an instance that does not exist.
        if (unknownJob(status.error())) {
            return refuse(status.error());
        }
        return Wrap("failed to read instance", status.error());
    }
    // A job whose template leaves the server ID out is known by its prefix alone.
    const auto owner = status->Meta.find("server_id");
    const std::string_view owner_id =
        owner == status->Meta.end() ? std::string_view() : std::string_view(owner->second);
    if (!ownedBy(instance_id, owner_id, server_id)) {
        return refuse(Errorf("{} belongs to server {}", instance_id, owner_id));
    }
    if (Status stopped = container_->StopContainer(ctx, instance_id); !stopped) {
        // The job can go between the read and the stop, and a 404 here is then treated like one
        // from the read.
        return unknownJob(stopped.error()) ? refuse(stopped.error()) : stopped;
    }
    return Ok();
}

// --- registry events ---

model::ProvisionRequest ExecutionService::requestFromEvent(const model::ServerUpdatedEvent& event) {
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

std::string ExecutionService::approvalEventKey(const model::ServerUpdatedEvent& event) {
    // A redelivery has the same server and approval time and so the same key; a later approval of
    // the server gets a new one once the second has changed.
    return fmt::format("{}-{}", event.ServerID, approvalTime(event.ApprovedAt));
}

bool ExecutionService::markIfNotRecent(const std::string& event_key) {
    std::unique_lock lock(event_mutex_);
    Time now = settings_.clock->Now();
    // With a window of 5 minutes, a key marked at 10:00 is a duplicate at 10:04 and new again at
    // 10:05, as the limit itself lies outside. A duplicate does not renew its mark, so steady
    // redelivery cannot keep an event shut out. Test and mark share one hold of the mutex,
    // otherwise two threads could both find the key new.
    if (auto it = processed_events_.find(event_key);
        it != processed_events_.end() && now.Sub(it->second) < settings_.duplicate_window) {
        return false;
    }
    markLocked(event_key, now);
    return true;
}

void ExecutionService::forgetProcessed(const std::string& event_key) {
    std::unique_lock lock(event_mutex_);
    processed_events_.erase(event_key);
}

// The caller holds event_mutex_. The sweep at each mark keeps old keys from piling up in the map.
// An entry goes once it is older than processed_retention, so a retention shorter than
// duplicate_window would forget keys while they still have to count as duplicates.
void ExecutionService::markLocked(const std::string& event_key, Time now) {
    processed_events_[event_key] = now;
    std::erase_if(processed_events_, [&](const auto& entry) {
        return now.Sub(entry.second) > settings_.processed_retention;
    });
}

Status ExecutionService::handleUpdatedEvent(const Context& ctx, const messaging::Message& msg) {
    auto decoded = model::DecodeServerUpdated(msg.Payload);
    if (!decoded) {
        return Wrap("failed to unmarshal server updated message payload", decoded.error());
    }
    const model::ServerUpdatedEvent& event = *decoded;

    // Tested first, so an event that asks for a redeploy and also carries an approval is
    // redeployed and does not go through the duplicate check.
    if (event.Redeploy) {
        return handleServerRedeploy(ctx, event);
    }
    if (!event.ApprovedAt.IsZero() && !event.ApprovedBy.empty()) {
        // Checked and marked in one step, before the start: two deliveries of one approval at
        // the same moment, or a redelivery after a failure, provision once.
        if (!markIfNotRecent(approvalEventKey(event))) {
            return Ok();
        }
        if (auto started = StartInstance(ctx, requestFromEvent(event)); !started) {
            logger_.Error("Failed to provision server",
                          {{"server_id", event.ServerID}, {"error", started.error()}});
            // Nothing was launched: the redelivery of this approval must provision it.
            forgetProcessed(approvalEventKey(event));
            return started.error();
        }
        return Ok();
    }

    // A job still being launched may not show up in Nomad yet and would be passed over by the
    // update, so the wait comes before the list is read.
    if (Status ended = awaitLaunchEnd(ctx, event.ServerName); !ended) {
        return ended.error();  // redelivered: the update is applied later, not dropped
    }
    auto containers = container_->ContainersByServerName(ctx, event.ServerName);
    if (!containers) {
        logger_.Error("Failed to get containers for server",
                      {{"name", event.ServerName}, {"error", containers.error()}});
        return Ok();
    }
    // The list is not narrowed to jobs that answer, as runningContainers does, so one with a
    // failing health check is replaced as well.
    for (const model::ContainerInfo& c : *containers) {
        if (Status restarted = restartInstance(ctx, c, event); !restarted) {
            logger_.Error("Failed to restart instance",
                          {{"instance_id", c.ID}, {"error", restarted.error()}});
        }
    }
    return Ok();
}

Status ExecutionService::handleServerRedeploy(const Context& ctx,
                                              const model::ServerUpdatedEvent& event) {
    logger_.Info("Handling server redeploy request", {{"server_name", event.ServerName},
                                                      {"server_id", event.ServerID},
                                                      {"deployed_by", event.ApprovedBy}});
    if (Status ended = awaitLaunchEnd(ctx, event.ServerName); !ended) {
        return ended.error();
    }
    std::vector<model::ContainerInfo> containers;
    // A failed read is logged and taken as no containers; StartInstance reads Nomad again itself
    // and returns an error if that still fails.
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
    // The pause gives stopped jobs time to go before StartInstance looks for running ones, which
    // it would otherwise reuse; with no containers found there is nothing to wait for.
    if (!containers.empty()) {
        SleepFor(ctx, *settings_.clock, settings_.restart_pause);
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

// Uses the lock as a probe: getting it shows that no launch of this server is running, and the
// lease is dropped on return. With a launch that ends just before one second has passed, the tries
// come at about 0, 200, 400, 600, 800 and 1000 ms, and the sixth gets the lock.
Status ExecutionService::awaitLaunchEnd(const Context& ctx, const std::string& server_name) {
    bool logged = false;
    for (;;) {
        auto acquired = launch_lock_->TryAcquire(ctx, server_name);
        if (!acquired) {
            return Wrap("failed to take the launch lock", acquired.error());
        }
        if (*acquired) {
            return Ok();  // released here: the new launch takes the lock itself
        }
        if (!logged) {
            logger_.Info("Waiting for the launch in progress before replacing instances",
                         {{"server_name", server_name}});
            logged = true;
        }
        if (!SleepFor(ctx, kLaunchEndPoll)) {
            return Wrap("stopped waiting for the launch in progress", ctx.Err());
        }
    }
}

Status ExecutionService::restartInstance(const Context& ctx, const model::ContainerInfo& container,
                                         const model::ServerUpdatedEvent& event) {
    // If the stop fails nothing new is started: the old instance may still run, and StartInstance
    // would find and reuse it.
    if (Status terminated = TerminateInstance(ctx, container.ID); !terminated) {
        return Wrap("failed to stop instance for restart", terminated.error());
    }
    SleepFor(ctx, *settings_.clock, settings_.restart_pause);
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
    auto decoded = model::DecodeServerDeleted(msg.Payload);
    if (!decoded) {
        return Wrap("failed to unmarshal server deleted message payload", decoded.error());
    }
    const model::ServerDeletedEvent& event = *decoded;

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
    // No job is taken to mean a remote server. There is no instance whose end the Consul monitor
    // could announce, so the stop is published here.
    model::ServerStopEvent stop{
        .ID = event.ServerID, .Name = event.ServerName, .StoppedAt = settings_.clock->Now().UTC()};
    // A failed publish is logged and the deletion still counts as handled, as the sink keeps what
    // it could not send.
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
    // The fields that describe the server are taken from the first instance, since the aggregator
    // groups by server; the endpoints are gathered from the whole list.
    const model::MCPInstance& first = *instances.front();
    model::ServerStartedEvent event;
    event.ID = first.ServerID;
    event.Name = first.ServerName;
    event.IsAvailable = true;
    event.LastHeartbeat = settings_.clock->Now().UTC();
    event.Groups = first.Groups;
    for (const auto& instance : instances) {
        // Three instances of which one has no endpoint give two URLs; with no URL at all,
        // WrapServerStarted leaves endpoint_urls out.
        if (!instance->EndpointURL.empty()) {
            event.EndpointURLs.push_back(instance->EndpointURL);
        }
    }
    event.RequiresSecrets = first.RequiresSecrets;
    event.SecretsRequiredFor = first.SecretsRequiredFor;
    event.IsTrevaskInstance = first.IsTrevaskInstance;
    event.SecretTemplate = first.SecretTemplate;
    event.Adapters = first.Adapters;

    auto message = messaging::NewMessage(std::string(model::kTopicServerStarted),
                                         model::WrapServerStarted(event));
    if (!message) {
        logger_.Error("Failed to create server start message",
                      {{"server_name", server_name}, {"error", message.error()}});
        return message.error();
    }
    if (Status published = events_->Publish(ctx, *message); !published) {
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
                                             const model::ServerStopEvent& event) {
    auto message = messaging::NewMessage(std::string(model::kTopicServerStopped),
                                         model::WrapServerStopped(event));
    if (!message) {
        logger_.Error("Failed to create server stopped message",
                      {{"server_name", event.Name}, {"error", message.error()}});
        return message.error();
    }
    if (Status published = events_->Publish(ctx, *message); !published) {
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

void ExecutionService::performCleanup(const Context& ctx) {
    // The whole list is gathered before the first stop, so that jobs are not removed from under a
    // listing that is still paging.
    auto containers = container_->ListContainers(ctx, {});
    if (!containers) {
        if (!ctx.Done()) {
            logger_.Error("Failed to list containers for cleanup", {{"error", containers.error()}});
        }
        return;
    }
    const Time now = settings_.clock->Now();
    int cleaned = 0;
    for (const ListedContainer& c : *containers) {
        const model::ContainerStatus& status = c.status;
        bool ended = status.Status == "dead" || status.Status == "failed";
        // With stale_exit_age at 1 hour and stale_age at 24 hours, a dead job that exited 2 hours
        // ago goes now, while one without an exit time goes once it was created more than 24 hours
        // ago. Age alone is not enough: a running job stays however old it is.
        bool old = (status.ExitedAt && now.Sub(*status.ExitedAt) > settings_.stale_exit_age) ||
                   now.Sub(status.CreatedAt) > settings_.stale_age;
        if (!ended || !old) {
            continue;
        }
        // Stops the job directly, without the status read of TerminateInstance, as the listing has
        // just given the status. A job that fails to stop is not counted, and the rest are still
        // tried.
        if (Status stopped = container_->StopContainer(ctx, c.info.ID); !stopped) {
            logger_.Error("Failed to clean up stale job",
                          {{"container_id", c.info.ID}, {"error", stopped.error()}});
            continue;
        }
        cleaned++;
    }
    if (cleaned > 0) {
        logger_.Info("Cleanup completed", {{"cleaned_jobs", cleaned}});
    }
}

}  // namespace trevask::execution::service
