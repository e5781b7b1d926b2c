#pragma once

// The tests' way into the service's classes: each peer is a friend of its class and reaches the
// steps and the state that the class keeps to itself.

#include <optional>
#include <set>
#include <shared_mutex>
#include <string>

#include "execution/service/consul.hpp"
#include "execution/service/execution.hpp"
#include "execution/service/mcp_probe.hpp"
#include "execution/service/nomad.hpp"
#include "execution/service/runtime.hpp"

namespace trevask::execution::service {

class ExecutionServicePeer {
 public:
    static std::string ApprovalEventKey(const ServerUpdatedEvent& event) {
        return ExecutionService::approvalEventKey(event);
    }
    static bool MarkIfNotRecent(ExecutionService& service, const std::string& event_key) {
        return service.markIfNotRecent(event_key);
    }
    // The approvals the service remembers.
    static std::set<std::string> Processed(const ExecutionService& service) {
        std::shared_lock lock(service.event_mutex_);
        std::set<std::string> keys;
        for (const auto& [key, at] : service.processed_events_) {
            keys.insert(key);
        }
        return keys;
    }
};

class ExecutionRuntimePeer {
 public:
    static std::shared_ptr<ConsulMonitor> Monitor(const ExecutionRuntime& runtime) {
        return runtime.monitor();
    }
    static Outbox& Events(ExecutionRuntime& runtime) { return *runtime.outbox_; }
};

class ConsulWatchPeer {
 public:
    static bool Scan(ConsulWatch& watch, const Context& ctx) { return watch.scan(ctx); }
    static std::shared_ptr<const ConsulSnapshot> Current(const ConsulWatch& watch) {
        return watch.current();
    }
    static uint64_t LastIndex(const ConsulWatch& watch) { return watch.lastIndex(); }
};

class EndpointIndexPeer {
 public:
    static size_t Size(const EndpointIndex& index) { return index.rows_.size(); }
};

class NomadJobPeer {
 public:
    static Result<nomad::Job> BuildJobFromTemplate(const nomadJob& job, const Context& ctx,
                                                   const model::MCPInstance& instance,
                                                   const Nomad& config) {
        return job.buildJobFromTemplate(ctx, instance, config);
    }
    static Result<int> GetAllocatedPort(const nomadJob& job, const Context& ctx,
                                        const nomad::AllocationListStub& alloc,
                                        std::string_view label) {
        return job.getAllocatedPort(ctx, alloc, label);
    }
    static bool WaitForContainer(const nomadJob& job, const Context& ctx,
                                 const std::string& endpoint, Duration timeout,
                                 RefusedConnection on_refused = RefusedConnection::kFail) {
        return job.waitForContainer(ctx, endpoint, timeout, on_refused);
    }
};

class MCPProberPeer {
 public:
    static int ProbeDue(MCPProber& prober, const Context& ctx) { return prober.probeDue(ctx); }
    // When the instance is probed next; none when it is not known.
    static std::optional<SteadyTime> NextProbe(const MCPProber& prober, const std::string& job_id) {
        auto it = prober.next_.find(job_id);
        return it == prober.next_.end() ? std::nullopt : std::optional(it->second.at);
    }
};

}  // namespace trevask::execution::service
