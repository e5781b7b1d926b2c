#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "common/nomad/client.hpp"
#include "execution/config/config.hpp"
#include "execution/model/types.hpp"
#include "execution/service/container.hpp"

namespace trevask::execution::adapters {

// The values a job template can name, as {{.JobID}} and so on.
struct JobTemplate {
    std::string JobID;
    std::string Datacenter;
    std::string Image;
    std::string ImagePullTimeout;
    int64_t CPU = 0;
    int64_t Memory = 0;
    std::string ServerName;
    std::string ServerNameSanitized;
    std::string ServerID;
    std::string Groups;  // the server's groups joined with ","
    // HCL of the task's Vault integration for the server's secrets, placed as it is (it is
    // rendered from validated names and escaped already); empty for a server without them.
    std::string SecretBlocks;
};

// The fixed pauses and limits of launching and checking instances. The defaults are the
// production values; tests shorten them.
struct NomadJobSettings {
    Duration allocation_poll_interval = std::chrono::seconds(2);
    Duration health_retry_interval = std::chrono::seconds(2);
    Duration health_request_timeout = std::chrono::seconds(3);
    Duration launch_ready_timeout = std::chrono::seconds(30);
    Duration endpoint_ready_timeout = std::chrono::seconds(10);
};

// A further condition of a launch's readiness, checked once the instance's health answered.
using ReadyCheck = std::function<Status(const Context& ctx, const std::string& endpoint)>;

// What a health wait does when nothing listens on the instance's port yet.
enum class RefusedConnection {
    kFail,   // give up at once
    kRetry,  // try again after the retry interval, until the time limit
};

// The container manager backed by Nomad: one job per instance, rendered from the operator's
// HCL template. Holds no state besides its settings and clients; thread-safe. Nomad calls are
// bounded by the Nomad client's own timeout and by the caller's context.
class nomadJob final : public service::Container {
 public:
    nomadJob(logger::Logger log, Nomad config, std::shared_ptr<const nomad::Client> client,
             NomadJobSettings settings);

    Result<service::StartedContainer> StartContainer(const Context& ctx,
                                                     const model::MCPInstance& instance) override;
    Status StopContainer(const Context& ctx, const std::string& container_id) override;
    Result<model::ContainerStatus> ContainerStatus(const Context& ctx,
                                                   const std::string& container_id) override;
    Result<std::vector<model::ContainerInfo>> ContainersByServerName(
        const Context& ctx, const std::string& server_name) override;
    Status EachContainer(const Context& ctx, const service::ContainerQuery& query,
                         const std::function<void(service::ListedContainer&&)>& each) override;
    Result<nomad::Job> JobInfo(const Context& ctx, const std::string& job_id) override;
    Result<std::vector<nomad::AllocationListStub>> JobAllocations(
        const Context& ctx, const std::string& job_id) override;
    Status RestartAllocation(const Context& ctx, const std::string& alloc_id) override;
    Result<std::string> TaskLog(const Context& ctx, const service::LogRead& read) override;
    Result<http::ClientRequest> FollowLogRequest(const std::string& alloc_id,
                                                 const std::string& task,
                                                 const std::string& type) override;
    Status Ping(const Context& ctx) override;

    // From now on a launch is ready only once check also succeeds for its endpoint, tried again
    // every health retry interval within the launch's limit. Set before the first launch.
    void SetReadyCheck(ReadyCheck check) { ready_check_ = std::move(check); }

 private:
    friend class NomadJobPeer;

    // --- the steps of the operations above ---

    // Renders the template for the instance and has Nomad parse it into a job.
    Result<nomad::Job> buildJobFromTemplate(const Context& ctx, const model::MCPInstance& instance,
                                            const Nomad& config) const;
    // Builds the instance's job, records in its meta what it runs, and registers it; the job's
    // ID.
    Result<std::string> submitJob(const model::MCPInstance& instance) const;
    // Waits for the job's first allocation to run; the endpoint of its http port on its node.
    Result<std::string> allocationEndpoint(const Context& ctx, const std::string& job_id) const;
    // The address of the allocation's node, as Nomad reports it; empty when unknown.
    std::string nodeIP(const Context& ctx, const nomad::AllocationListStub& alloc) const;
    // Waits for the endpoint to answer its health check, then for the ready check.
    Status awaitReady(const Context& ctx, const std::string& endpoint) const;
    // Polls the job's allocations until the first one runs; purges the job when it fails or
    // when the startup timeout (or ctx) ends first.
    Result<std::vector<nomad::AllocationListStub>> waitForAllocation(
        const Context& ctx, const std::string& job_id) const;
    // The value of the allocation's port with that label.
    Result<int> getAllocatedPort(const Context& ctx, const nomad::AllocationListStub& alloc,
                                 std::string_view label) const;
    // True once GET <endpoint>/health answers a status below 500 within the time limit.
    bool waitForContainer(const Context& ctx, const std::string& endpoint, Duration timeout,
                          RefusedConnection on_refused = RefusedConnection::kFail) const;
    // True when GET <endpoint>/health answers a status below 500 at the first try.
    bool answersHealth(const Context& ctx, const std::string& endpoint) const;
    // The endpoint of the job's running allocation, checked for health once.
    Result<std::string> jobEndpointURL(const Context& ctx, const std::string& job_id) const;

    logger::Logger log_;
    const Nomad config_;
    std::shared_ptr<const nomad::Client> client_;
    const NomadJobSettings settings_;
    http::Client health_client_;
    ReadyCheck ready_check_;
};

// The Nomad client settings of the configuration: its address, region and token.
nomad::ClientConfig NomadClientConfig(const Nomad& config);

// Makes the Nomad-backed manager over a Nomad client of NomadClientConfig.
Result<std::shared_ptr<nomadJob>> NewNomadJob(logger::Logger log, const Nomad& config,
                                              NomadJobSettings settings = {});

// A server name made fit for a Consul service name: "/", ".", "_" and "@" become "-", letters
// are lower-cased, everything but a-z, 0-9 and "-" is dropped, "-" is trimmed from both ends,
// and the result is cut to 63 characters.
std::string sanitizeServiceName(std::string_view name);

// The values of the job template for an instance; fails without a usable "identifier" image.
Result<JobTemplate> newJobTemplate(const model::MCPInstance& instance, const Nomad& config);

// Renders the configured template (named "job") for an instance. Text values are escaped for
// an HCL quoted string, so no value can end its string or open an interpolation.
Result<std::string> renderJobTemplate(const model::MCPInstance& instance, const Nomad& config);

// A job's meta (its "Meta" member), completed by the meta of its services tagged
// "trevask-mcp-server" for the keys the job leaves out. Only text values are kept.
std::map<std::string, std::string> jobMeta(const nlohmann::json& job);

}  // namespace trevask::execution::adapters
