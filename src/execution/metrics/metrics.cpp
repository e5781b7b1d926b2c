/*
 * Registers the execution service's instruments in one pass: the shared service metrics come
 * first, and the service's own follow in the same registry, under the namespace and subsystem that
 * the shared set carries. The result is a struct of shared pointers that the service updates
 * through. Names, labels and bucket bounds are fixed here, so an edit to one changes the exported
 * series.
 */
#include "execution/metrics/metrics.hpp"

#include <string>

namespace trevask::execution::metrics {

using telemetry::Opts;

ExecutionMetrics NewExecutionMetrics(logger::Logger logger, telemetry::Registry& registry,
                                     const Clock& clock) {
    // Only the base part is initialised here; the struct's own pointers start null and are filled
    // by the assignments below. A field added to the struct without a registration here would stay
    // null.
    ExecutionMetrics m{
        telemetry::NewServiceMetrics(kMetricsSubsystem, std::move(logger), registry, clock)};
    // Reads the namespace and subsystem back from m, so it can only be used once the shared part
    // above exists.
    auto opts = [&](std::string name, std::string help) {
        return Opts{m.Namespace(), m.Subsystem(), std::move(name), std::move(help)};
    };
    m.ServersRunning =
        registry.NewGauge(opts("mcp_servers_running", "Number of running MCP server instances"));
    m.InstanceOperations = registry.NewCounterVec(
        opts("instance_operations_total", "Instance operations by operation and status"),
        {"operation", "status"});
    // Bounds are in seconds and ascending: a 7 s operation falls between 5 and 10, and times above
    // 60 s can't be told apart.
    m.InstanceDuration = registry.NewHistogramVec(
        opts("instance_operation_duration_seconds", "Instance operation duration in seconds"),
        {0.5, 1, 2, 5, 10, 30, 60}, {"operation"});
    m.StartupDuration = registry.NewHistogram(
        opts("instance_startup_duration_seconds", "Instance startup duration in seconds"),
        {1, 2, 5, 10, 20, 30, 60});
    m.HealthChecks =
        registry.NewCounterVec(opts("health_checks_total", "Health checks by status"), {"status"});
    m.HealthCheckDuration = registry.NewHistogramVec(
        opts("health_check_duration_seconds", "Health check duration in seconds"),
        {0.01, 0.05, 0.1, 0.5, 1, 2}, {"instance"});
    // One gauge serves several resources, so a sum across the resource label would mix different
    // quantities.
    m.ResourceUsage = registry.NewGaugeVec(opts("resource_usage", "Resource usage by instance"),
                                           {"resource", "instance"});
    m.MessagesDeadLettered = registry.NewCounterVec(
        opts("messages_dead_lettered_total", "Registry entries moved to a dead-letter stream"),
        {"topic"});
    m.EventsDropped = registry.NewCounter(
        opts("events_dropped_total", "Server events dropped without being published"));
    m.Leader = registry.NewGauge(
        opts("leader", "1 while this replica is the leader that runs the singleton work, else 0"));
    m.LogStreamsActive =
        registry.NewGauge(opts("log_streams_active", "Instance logs being followed by clients"));
    m.InstanceRestarts = registry.NewCounter(
        opts("instance_restarts_total", "Instances restarted in place through the API"));
    m.MCPProbes = registry.NewCounterVec(
        opts("mcp_probes_total", "MCP protocol probes of hosted instances by result"), {"result"});
    // Labelled by job_id, unlike the two metrics above that use instance, so they share no label
    // to match on.
    m.MCPProbeFailing = registry.NewGaugeVec(
        opts("mcp_probe_failing", "1 while the last MCP probe of the instance failed, else 0"),
        {"job_id"});
    m.TaskFailures = registry.NewCounterVec(
        opts("task_failures_total", "Tasks of the service's threads that ended in an exception"),
        {"task"});
    m.EventsPublished = registry.NewCounterVec(
        opts("events_published_total", "Server events published, by topic"), {"topic"});
    m.EventsConsumed = registry.NewCounterVec(
        opts("events_consumed_total", "Registry entries handled, by topic and result"),
        {"topic", "result"});
    m.Ready = registry.NewGauge(
        opts("ready", "1 while the replica's dependencies answer and it is subscribed, else 0"));
    m.ImageVerifications = registry.NewCounterVec(
        opts("image_verifications_total", "Checks of image signatures before a launch, by result"),
        {"result"});
    return m;
}

}  // namespace trevask::execution::metrics
