#pragma once

// The tests' way into the adapters: each peer is a friend of its class and reaches the steps and
// the state that the class keeps to itself.

#include <optional>
#include <string>

#include "execution/adapters/consul.hpp"
#include "execution/adapters/mcp_probe.hpp"
#include "execution/adapters/nomad.hpp"

namespace trevask::execution::adapters {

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

}  // namespace trevask::execution::adapters
