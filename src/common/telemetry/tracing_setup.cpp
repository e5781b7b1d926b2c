/*
 * Turns a TracingConfig into a running tracing pipeline. It settles the batch settings, builds the
 * resource and creates the exporters with their processors, then publishes the provider and the
 * propagators process-wide. Steps that can fail come before the publishing ones, so an error
 * return leaves the global state as it was.
 */
#include "common/telemetry/propagation.hpp"
#include "common/telemetry/resource.hpp"
#include "common/telemetry/tracing.hpp"

namespace trevask::telemetry {

Result<TracingComponents> InitTracing(const Context& /*ctx*/, const TracingConfig& config,
                                      const logger::Logger& log) {
    // The disabled result still has a callable Shutdown, so callers need not test for it. The
    // global provider is left untouched.
    if (!config.Enabled) {
        log.Info("OpenTelemetry tracing disabled");
        return TracingComponents{
            .TraceProvider = nullptr,
            .Tracer = Tracer(),
            .Shutdown = [](const Context&) -> Status { return Ok(); },
        };
    }
    log.Info("Initializing OpenTelemetry tracing", {{"service", config.ServiceName},
                                                    {"version", config.ServiceVersion},
                                                    {"environment", config.Environment},
                                                    {"otlp_endpoint", config.OTLPEndpoint}});
    // Starts from the defaults, and only positive settings replace them: a MaxQueueSize of 0 or -1
    // keeps 2048. The check also keeps a negative int from becoming a huge size_t.
    BatchSettings batch;
    if (config.BatchTimeout > Duration::zero()) {
        batch.batch_timeout = config.BatchTimeout;
    }
    if (config.MaxExportBatchSize > 0) {
        batch.max_export_batch_size = static_cast<size_t>(config.MaxExportBatchSize);
    }
    if (config.MaxQueueSize > 0) {
        batch.max_queue_size = static_cast<size_t>(config.MaxQueueSize);
    }

    auto resource = BuildResource({.service_name = config.ServiceName,
                                   .service_version = config.ServiceVersion,
                                   .environment = config.Environment,
                                   .attributes = config.ResourceAttributes});
    if (!resource) {
        return resource.error();
    }

    std::vector<std::unique_ptr<SpanProcessor>> processors;
    if (!config.OTLPEndpoint.empty()) {
        // The exporter gets a copy of the resource, because the provider takes the original
        // further down.
        auto exporter = NewOTLPExporter(config.OTLPEndpoint, config.UseSecure, *resource);
        if (!exporter) {
            return exporter.error();
        }
        processors.push_back(NewBatchSpanProcessor(std::move(*exporter), batch));
        log.Info("OTLP trace exporter configured");
    }
    if (config.ConsoleOutput) {
        processors.push_back(NewSimpleSpanProcessor(NewConsoleExporter()));
        log.Info("Console trace exporter configured");
    }

    // With neither exporter configured the list is empty, and finished spans go nowhere. GetTracer
    // uses shared_from_this, so the provider must be owned by a shared_ptr.
    auto provider = std::make_shared<TracerProvider>(std::move(*resource), std::move(processors));
    SetTracerProvider(provider);
    SetTextMapPropagator(
        NewCompositePropagator({NewTraceContextPropagator(), NewBaggagePropagator()}));
    Tracer tracer = provider->GetTracer(config.ServiceName);
    log.Info("OpenTelemetry tracing initialized successfully");
    return TracingComponents{
        .TraceProvider = provider,
        .Tracer = tracer,
        .Shutdown = [provider](const Context& ctx) { return provider->Shutdown(ctx); },
    };
}

}  // namespace trevask::telemetry
