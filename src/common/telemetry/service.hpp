#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/core/context.hpp"
#include "common/core/result.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/config.hpp"
#include "common/telemetry/metrics.hpp"
#include "common/telemetry/tracing.hpp"

namespace trevask::telemetry {

// A service's metrics and tracing, set up once from the telemetry section of the
// configuration. The HTTP assembly takes its metrics stage, its metrics route and, when tracing
// is on, a stage that gives every request a server span. Thread-safe once built.
class Service final : public HTTPInstrumentation {
 public:
    Service(std::string service_name, logger::Logger log, Config config)
        : ServiceName(std::move(service_name)),
          Logger(std::move(log)),
          config_(std::move(config)) {}

    std::string ServiceName;
    logger::Logger Logger;
    std::shared_ptr<const ServiceMetrics> Metrics;  // absent when metrics are disabled
    std::shared_ptr<TracingComponents> Tracing;     // absent when tracing is disabled
    telemetry::Tracer Tracer;

    // The metrics stage: a pass-through when metrics are disabled or unknown.
    http::Handler HTTPMiddleware() const override;
    // Registers the metrics route, unless metrics are disabled.
    void SetupMetricsEndpoint(http::Router& router) const override;
    void InstrumentServer(http::ServerSettings& settings) const override;

    // Starts a server span for each request, continuing the caller's traceparent, and puts it
    // into the request's context for the stages and handlers after it; none when tracing is
    // disabled.
    std::optional<http::Handler> TracingMiddleware() const;

    // Flushes and stops tracing within ctx.
    Status Shutdown(const Context& ctx);

    const Config& GetConfig() const { return config_; }

 private:
    Config config_;
};

// Makes a service's metrics record in the registry it is given: the shared HTTP metrics and the
// service's own.
using MetricsFactory =
    std::function<std::shared_ptr<const ServiceMetrics>(logger::Logger, Registry&)>;

// Builds the service: tracing first (its failure fails Init), then, with metrics enabled, the
// process's metrics and the record of make_metrics, called once with the default registry;
// without a factory, the shared HTTP metrics under the service name.
Result<std::shared_ptr<Service>> Init(const Context& ctx, const Config& config, logger::Logger log,
                                      MetricsFactory make_metrics = {});

}  // namespace trevask::telemetry
