/*
 * Builds a service's telemetry from its configuration and applies it to HTTP traffic. Init fills a
 * Service with tracing and then metrics, and the other methods check what is enabled or present: a
 * part that is off becomes a pass-through stage, no route or an empty optional. Tracing follows a
 * request through its context, which carries the span to later stages. Shutdown stops tracing only
 * and leaves the registered metrics in place.
 */
#include "common/telemetry/service.hpp"

#include <mutex>

#include "common/telemetry/propagation.hpp"

namespace trevask::telemetry {

// Tracing is set up before metrics, so its failure returns before this call registers anything in
// the default registry, where registering a name twice throws.
Result<std::shared_ptr<Service>> Init(const Context& ctx, const Config& config, logger::Logger log,
                                      MetricsFactory make_metrics) {
    log.Info("Initializing telemetry", {{"service", config.ServiceName},
                                        {"metrics_enabled", config.MetricsEnabled},
                                        {"tracing_enabled", config.TracingEnabled}});
    auto service = std::make_shared<Service>(config.ServiceName, log, config);

    if (config.TracingEnabled) {
        auto tracing = InitTracing(ctx,
                                   {.ServiceName = config.ServiceName,
                                    .ServiceVersion = config.ServiceVersion,
                                    .Environment = config.Environment,
                                    .OTLPEndpoint = config.OTLPEndpoint,
                                    .UseSecure = config.TracingSecure,
                                    .Enabled = true,
                                    .ConsoleOutput = config.TracingConsole,
                                    .ResourceAttributes = config.ResourceAttributes},
                                   log);
        if (!tracing) {
            return Wrap("failed to initialize tracing", tracing.error());
        }
        service->Tracing = std::make_shared<TracingComponents>(std::move(*tracing));
        service->Tracer = service->Tracing->Tracer;
    }

    if (config.MetricsEnabled) {
        // Once per process: the default registry outlives every telemetry service.
        static std::once_flag process_metrics;
        // An Init running at the same time waits here until the registration is done. If it
        // throws, the flag stays unset and the next call tries again.
        std::call_once(process_metrics, [] { RegisterProcessMetrics(DefaultRegistry()); });
        if (make_metrics) {
            service->Metrics = make_metrics(log, DefaultRegistry());
        } else {
            service->Metrics =
                std::make_shared<ServiceMetrics>(NewServiceMetrics(config.ServiceName, log));
        }
    }
    log.Info("Service telemetry initialized successfully", {{"service", config.ServiceName}});
    return service;
}

http::Handler Service::HTTPMiddleware() const {
    if (!config_.MetricsEnabled) {
        return PassThroughMiddleware();
    }
    // Reached when metrics are enabled but the factory returned null; requests then run
    // unmeasured.
    if (!Metrics) {
        Logger.Warn("Unknown metrics type, using no-op middleware");
        return PassThroughMiddleware();
    }
    return Metrics->HTTPMiddleware();
}

void Service::SetupMetricsEndpoint(http::Router& router) const {
    if (!config_.MetricsEnabled) {
        return;
    }
    // The qualifier is needed: inside the class the plain name finds this member and hides the
    // free function.
    telemetry::SetupMetricsEndpoint(router, config_.MetricsPath, Logger);
}

void Service::InstrumentServer(http::ServerSettings& settings) const {
    if (config_.MetricsEnabled && Metrics) {
        Metrics->InstrumentServer(settings);
    }
}

std::optional<http::Handler> Service::TracingMiddleware() const {
    if (!Tracing || !Tracing->TraceProvider) {
        return std::nullopt;
    }
    // The handler captures its own copy of the tracer and not this, so it does not refer to the
    // Service later.
    telemetry::Tracer tracer = Tracer;
    return [tracer](http::RequestContext& c) {
        Context parent = GetTextMapPropagator()->Extract(c.Ctx(), c.Req().headers);
        // The route template names the span; a request that matched none is named by its
        // method alone, so that made-up paths and methods add no names.
        std::string name(MethodLabel(c.Method()));
        // A GET matching the route /items is named "GET /items"; an unmatched request with method
        // FOO is just "OTHER".
        if (!c.FullPath().empty()) {
            name += ' ';
            name += c.FullPath();
        }
        auto span = tracer.Start(parent, std::move(name), SpanKind::kServer,
                                 {{"http.method", c.Method()},
                                  {"http.target", c.Req().target},
                                  {"http.route", c.FullPath()},
                                  {"net.peer.ip", c.ClientIP()},
                                  {"http.user_agent", c.Header("User-Agent")}});
        // Must come before Next, so that spans started from the request's context further down the
        // chain become children of this one.
        c.SetCtx(ContextWithSpan(parent, span));
        // A destructor ends the span both on normal return and when a later stage throws. It is
        // declared after span, so the reference it holds is still valid when it runs.
        struct EndSpan {
            http::RequestContext& c;
            std::shared_ptr<Span>& span;
            ~EndSpan() {
                int status = c.StatusCode();
                span->SetAttribute("http.status_code", static_cast<int64_t>(status));
                // During unwinding the status may still be below 500, hence the second test: a
                // throw at status 200 is marked as an error "HTTP 200", while a plain 404 is not.
                if (status >= 500 || std::uncaught_exceptions() > 0) {
                    span->SetStatus(SpanStatus::kError, fmt::format("HTTP {}", status));
                }
                span->End();
            }
        } end{c, span};
        c.Next();
    };
}

Status Service::Shutdown(const Context& ctx) {
    Logger.Info("Shutting down service telemetry", {{"service", ServiceName}});
    if (Tracing && Tracing->Shutdown) {
        // A failure is both logged and returned, and skips the completion message; without tracing
        // the result is Ok.
        if (Status stopped = Tracing->Shutdown(ctx); !stopped) {
            Logger.Error("Failed to shutdown tracing",
                         {{"service", ServiceName}, {"error", stopped.error()}});
            return stopped;
        }
    }
    Logger.Info("Service telemetry shutdown completed", {{"service", ServiceName}});
    return Ok();
}

}  // namespace trevask::telemetry
