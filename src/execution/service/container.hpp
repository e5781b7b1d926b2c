#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/http/client.hpp"
#include "common/nomad/types.hpp"
#include "execution/model/types.hpp"
#include "execution/service/jobs.hpp"

namespace trevask::execution::service {

// What a successful launch returns.
struct StartedContainer {
    std::string JobID;
    std::string EndpointURL;  // "http://host:port"
};

// Which jobs a list reads; an empty member selects every value.
struct ContainerQuery {
    std::string JobID;     // this one job
    std::string ServerID;  // the jobs whose meta names this server ID
};

// A job as the list reads it: its ID, name, own status and submission time, and the status of
// its newest allocation (else its own) with the times of that allocation and the job's meta.
struct ListedContainer {
    model::ContainerInfo info;
    model::ContainerStatus status;
};

// One read of a task's log: origin "start" or "end", offset bytes from it.
struct LogRead {
    std::string AllocationID;
    std::string Task;
    std::string Type;  // "stdout" or "stderr"
    std::string Origin;
    int64_t Offset = 0;
};

// The container manager: the one seam between the service and Nomad. Every call the service
// makes to the cluster goes through it, with the caller's context first, so that a client that
// leaves, a request's deadline or the shutdown cancels it. A container ID is a Nomad job ID.
// Implementations keep no state of their own and are thread-safe; every operation may block
// on the cluster.
class Container {
 public:
    virtual ~Container() = default;

    // --- launch and stop ---

    // Launches an instance and waits until it answers on its health endpoint; the instance
    // record is not changed.
    virtual Result<StartedContainer> StartContainer(const Context& ctx,
                                                    const model::MCPInstance& instance) = 0;
    virtual Status StopContainer(const Context& ctx, const std::string& container_id) = 0;

    // --- what runs ---

    virtual Result<model::ContainerStatus> ContainerStatus(const Context& ctx,
                                                           const std::string& container_id) = 0;
    // The running jobs of one server. A job that answers has its endpoint; one that does not
    // (its health check fails, its allocation is gone) has an EndpointError instead. Fails only
    // when Nomad cannot be read.
    virtual Result<std::vector<model::ContainerInfo>> ContainersByServerName(
        const Context& ctx, const std::string& server_name) = 0;
    // The platform's jobs in ID order, as the query selects them, with the state of each,
    // handed to each one at a time: a listing holds no more than a page of jobs at once, and
    // the number of calls to Nomad does not grow with the number of jobs, but for one call per
    // page of a few hundred. A failure part of the way has handed some jobs to each already.
    virtual Status EachContainer(const Context& ctx, const ContainerQuery& query,
                                 const std::function<void(ListedContainer&&)>& each) = 0;
    // The same jobs, gathered into one list.
    Result<std::vector<ListedContainer>> ListContainers(const Context& ctx,
                                                        const ContainerQuery& query) {
        std::vector<ListedContainer> out;
        Status listed =
            EachContainer(ctx, query, [&](ListedContainer&& c) { out.push_back(std::move(c)); });
        if (!listed) {
            return listed.error();
        }
        return out;
    }

    // --- one instance: restart and logs ---

    // The job as Nomad has it, with its whole document; 404 answers carry http::APIError.
    virtual Result<nomad::Job> JobInfo(const Context& ctx, const std::string& job_id) = 0;
    // The job's current allocations, newest first.
    virtual Result<std::vector<nomad::AllocationListStub>> JobAllocations(
        const Context& ctx, const std::string& job_id) = 0;
    // Restarts the running tasks of an allocation in place.
    virtual Status RestartAllocation(const Context& ctx, const std::string& alloc_id) = 0;
    virtual Result<std::string> TaskLog(const Context& ctx, const LogRead& read) = 0;
    // The request that follows a task's log from its end; the caller streams its answer.
    virtual Result<http::ClientRequest> FollowLogRequest(const std::string& alloc_id,
                                                         const std::string& task,
                                                         const std::string& type) = 0;

    // --- the cluster ---

    // Whether Nomad answers now (it has a leader).
    virtual Status Ping(const Context& ctx) = 0;
};

}  // namespace trevask::execution::service
