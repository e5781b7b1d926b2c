#pragma once

#include <memory>
#include <string_view>

#include "common/core/clock.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/metrics.hpp"

namespace trevask::execution::metrics {

// The execution service's metrics: the HTTP metrics every service shares, under
// "trevask_execution_", then its own. Built once per registry by the application, which hands
// them to telemetry for the metrics stage and keeps them for its hooks; copies share the
// instruments, which are safe to update from every thread.
struct ExecutionMetrics : telemetry::ServiceMetrics {
    std::shared_ptr<telemetry::Gauge> ServersRunning;
    std::shared_ptr<telemetry::CounterVec> InstanceOperations;  // operation, status
    std::shared_ptr<telemetry::HistogramVec> InstanceDuration;  // operation
    std::shared_ptr<telemetry::Histogram> StartupDuration;
    std::shared_ptr<telemetry::CounterVec> HealthChecks;           // status
    std::shared_ptr<telemetry::HistogramVec> HealthCheckDuration;  // instance
    std::shared_ptr<telemetry::GaugeVec> ResourceUsage;            // resource, instance
    std::shared_ptr<telemetry::CounterVec> MessagesDeadLettered;   // topic
    std::shared_ptr<telemetry::Counter> EventsDropped;
    std::shared_ptr<telemetry::Gauge> Leader;  // 1 while this replica runs the singleton work
    std::shared_ptr<telemetry::Gauge> LogStreamsActive;
    std::shared_ptr<telemetry::Counter> InstanceRestarts;
    std::shared_ptr<telemetry::CounterVec> MCPProbes;  // result
    // 1 while the last MCP probe of the instance failed; the series goes with the instance.
    std::shared_ptr<telemetry::GaugeVec> MCPProbeFailing;    // job_id
    std::shared_ptr<telemetry::CounterVec> TaskFailures;     // task: a thread's task that threw
    std::shared_ptr<telemetry::CounterVec> EventsPublished;  // topic
    std::shared_ptr<telemetry::CounterVec> EventsConsumed;   // topic, result ("ok", "failed")
    // 1 while the replica's readiness checks pass.
    std::shared_ptr<telemetry::Gauge> Ready;
    // Image signature checks: verified, unsigned, invalid, untrusted or error.
    std::shared_ptr<telemetry::CounterVec> ImageVerifications;  // result
};

// The subsystem of the service's metric names.
inline constexpr std::string_view kMetricsSubsystem = "execution";

// Registers every metric of the service in registry; registering them twice in one registry is
// a programming error (std::logic_error).
ExecutionMetrics NewExecutionMetrics(logger::Logger logger,
                                     telemetry::Registry& registry = telemetry::DefaultRegistry(),
                                     const Clock& clock = SystemClock());

}  // namespace trevask::execution::metrics
