#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/core/clock.hpp"
#include "common/core/context.hpp"
#include "common/core/json_writer.hpp"
#include "common/core/time.hpp"
#include "common/http/client.hpp"
#include "common/logger/logger.hpp"
#include "execution/config/config.hpp"
#include "execution/model/mcp_answer.hpp"
#include "execution/service/mcp_health.hpp"

namespace trevask::execution::adapters {

// Speaks the MCP Streamable HTTP transport to url: initialize, notifications/initialized,
// tools/list, and a DELETE of the session when the server gave one. Answers may be JSON or
// server-sent events. Each exchange is bounded by exchange_timeout; with initialize_only the
// probe stops after initialize (and ends the session). Blocks; never throws.
model::MCPProbeResult ProbeMCP(const Context& ctx, const http::Client& client,
                               const std::string& url, Duration exchange_timeout,
                               const Clock& clock, bool initialize_only = false);

// The endpoint of a hosted instance, as Consul reports it.
struct ProbeTarget {
    std::string JobID;
    std::string EndpointURL;
};

// The instances to probe. It returns the same list for as long as they do not change, and the
// prober looks at a list again only when it is another one; none is no instance.
using ProbeTargets = std::function<std::shared_ptr<const std::vector<ProbeTarget>>()>;

// What the prober reports to the process's metrics; each is optional.
struct MCPProbeHooks {
    // A probe ended: "success", "failure" or "initialize_failure".
    std::function<void(const std::string& result)> on_probe;
    // An instance's last probe failed (true) or succeeded (false); nothing once it is gone.
    std::function<void(const std::string& job_id, std::optional<bool> failing)> on_state;
};

// Probes every hosted instance when it first shows up healthy and then every probe interval,
// and records the results. The instances of the first list that holds any are spread over one
// interval instead of being probed together; at most `concurrency` probes run at once, on as many
// threads, started for a round and joined at its end: no thread is kept per instance. Rounds
// follow the clock, so tests drive them with a manual one. Run drives it on a loop thread of the
// runtime.
class MCPProber {
 public:
    MCPProber(logger::Logger log, std::shared_ptr<service::MCPHealth> health, ProbeTargets targets,
              MCPProbeHooks hooks, const Clock& clock,
              int concurrency = kDefaultMCPProbeConcurrency);

    // Until ctx ends: every tick, probe the targets that are due.
    void Run(const Context& ctx, Duration tick);

 private:
    friend class MCPProberPeer;

    struct Scheduled {
        std::string endpoint;
        SteadyTime at;
        bool probed = false;
    };
    // Schedules the targets of a new list: the known keep their time, the new are due now, or
    // spread over one interval when they are the first found.
    void follow(const std::vector<ProbeTarget>& targets, SteadyTime now);
    // One round: probes the targets that are due and waits for them; returns how many.
    int probeDue(const Context& ctx);
    void probe(const Context& ctx, const ProbeTarget& target, bool first);

    logger::Logger log_;
    std::shared_ptr<service::MCPHealth> health_;
    ProbeTargets targets_;
    const MCPProbeHooks hooks_;
    const Clock& clock_;
    const int concurrency_;
    http::Client client_;
    // Only the round's thread:
    bool first_round_ = true;  // until the first list that holds a target
    std::shared_ptr<const std::vector<ProbeTarget>> targets_seen_;
    std::map<std::string, Scheduled> next_;  // by job ID
};

}  // namespace trevask::execution::adapters
