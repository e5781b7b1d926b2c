#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/duration.hpp"
#include "common/core/result.hpp"

namespace trevask::execution {

// How long a readiness check waits for each dependency.
inline constexpr Duration kReadyProbeTimeout = std::chrono::seconds(2);

// Whether this replica can do its work now: each check asks one dependency through the clients
// the process holds for its whole life, so that asking opens no connection of its own. Every
// result is also told to on_result (the ready gauge). Thread-safe; Check blocks on the
// dependencies, each bounded by the probe timeout.
class Readiness {
 public:
    struct Probe {
        std::string name;  // "nomad", "consul", "redis", "subscriptions", "coordination"
        std::function<Status(const Context&)> check;
    };
    struct Report {
        // Each check by name: "ok", or why not (with show_errors) or "unavailable".
        nlohmann::json checks = nlohmann::json::object();
        std::vector<std::string> failed;  // in the order of the probes
        std::string role;                 // "leader" or "follower"
        bool Ready() const { return failed.empty(); }
    };

    Readiness(std::vector<Probe> probes, std::function<std::string()> role,
              std::function<void(bool ready)> on_result = nullptr,
              Duration probe_timeout = kReadyProbeTimeout);

    // Runs every check now, within ctx. In production the errors hold internal addresses, so
    // they are shown only with show_errors.
    Report Check(const Context& ctx, bool show_errors) const;
    // Until ctx ends, checks every interval, so that the gauge follows without a caller.
    void Watch(const Context& ctx, Duration interval) const;

 private:
    const std::vector<Probe> probes_;
    const std::function<std::string()> role_;
    const std::function<void(bool)> on_result_;
    const Duration probe_timeout_;
};

}  // namespace trevask::execution
