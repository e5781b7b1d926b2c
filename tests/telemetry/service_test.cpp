/*
 * Checks how a telemetry service is put together from its options: with tracing and metrics off,
 * with metrics on, and with tracing that writes to memory. The first two tests go through Init and
 * look at the log, the default registry and the router's routes. The last one wires a tracer
 * provider into a Service by hand and follows a single request through its middleware. It replaces
 * the process-wide propagator and resets it before it ends.
 */
#include "common/telemetry/service.hpp"

#include <gtest/gtest.h>

#include "common/telemetry/propagation.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::telemetry {
namespace {

using trevask::testing::LogCapture;

TEST(TelemetryService, WithoutTracingShutdownOnlyLogs) {
    auto capture = std::make_shared<LogCapture>();
    auto service =
        Init(Context::Background(), {.ServiceName = "svc_plain", .MetricsEnabled = false},
             trevask::testing::CaptureLogger(capture));
    ASSERT_TRUE(service) << service.error().Text();
    EXPECT_EQ((*service)->Tracing, nullptr);
    EXPECT_EQ((*service)->Metrics, nullptr);
    // The middleware comes as an optional, empty without tracing, so callers must check it before
    // use.
    EXPECT_FALSE((*service)->TracingMiddleware().has_value());
    EXPECT_TRUE((*service)->Shutdown(Context::Background()));
    EXPECT_EQ(capture->WithMessage("Shutting down service telemetry").size(), 1u);
    EXPECT_EQ(capture->WithMessage("Service telemetry shutdown completed").size(), 1u);
    auto init = capture->WithMessage("Initializing telemetry");
    ASSERT_EQ(init.size(), 1u);
    EXPECT_EQ(init[0]["metrics_enabled"], false);

    // Metrics off: the stage passes requests on and there is no route.
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    router.Use((*service)->HTTPMiddleware());
    (*service)->SetupMetricsEndpoint(router);
    EXPECT_EQ(router.Find("GET", "/metrics").kind, http::RouteMatch::Kind::kNotFound);
}

TEST(TelemetryService, TheMetricsRecordFollowsTheServiceNameExactly) {
    auto service =
        Init(Context::Background(),
             {.ServiceName = "Execution", .MetricsEnabled = true, .MetricsPath = "/prom"},
             logger::NewNop());
    ASSERT_TRUE(service);
    ASSERT_NE((*service)->Metrics, nullptr);
    // Init registers its metrics in the process-wide default registry. Other tests may have added
    // to it, so the text is searched and not compared as a whole.
    std::string exposed = DefaultRegistry().Gather();
    EXPECT_NE(exposed.find("trevask_Execution_http_requests_active"), std::string::npos);
    // The match on the service name is case-sensitive: "Execution" gets the common HTTP metrics
    // but not the gauge that belongs to "execution".
    EXPECT_EQ(exposed.find("trevask_Execution_mcp_servers_running"), std::string::npos);
    EXPECT_EQ((*service)->Metrics->Subsystem(), "Execution");
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    (*service)->SetupMetricsEndpoint(router);
    EXPECT_EQ(router.Find("GET", "/prom").kind, http::RouteMatch::Kind::kRoute);
}

// Keeps finished spans.
class Collected final : public SpanExporter {
 public:
    Status Export(const Context&, const std::vector<SpanData>& spans) override {
        std::lock_guard lock(mu);
        all.insert(all.end(), spans.begin(), spans.end());
        return Ok();
    }
    Status Shutdown(const Context&) override { return Ok(); }
    // Public together with the spans, so a test can hold the lock while it reads them.
    std::mutex mu;
    std::vector<SpanData> all;
};

TEST(TelemetryService, EachRequestGetsAServerSpanThatContinuesTheCaller) {
    auto exporter = std::make_unique<Collected>();
    // Taken before the exporter is moved into the processor; the provider keeps that processor
    // alive for the whole test.
    Collected* spans = exporter.get();
    std::vector<std::unique_ptr<SpanProcessor>> processors;
    processors.push_back(NewSimpleSpanProcessor(std::move(exporter)));
    auto provider = std::make_shared<TracerProvider>(Attributes{}, std::move(processors));

    Service service("execution", logger::NewNop(), {.ServiceName = "execution"});
    service.Tracing = std::make_shared<TracingComponents>(TracingComponents{
        .TraceProvider = provider, .Tracer = provider->GetTracer("execution"), .Shutdown = {}});
    service.Tracer = service.Tracing->Tracer;
    // The propagator is global state that the middleware uses to read the traceparent header. The
    // last line of the test clears it for the tests that follow.
    SetTextMapPropagator(NewCompositePropagator({NewTraceContextPropagator()}));

    http::Router router;
    router.SetMode(http::Mode::kRelease);
    router.Use(*service.TracingMiddleware());
    std::string seen_trace;
    router.GET("/v1/instances/:id", [&](http::RequestContext& c) {
        // The handler runs within the server span, so the context must already carry the caller's
        // trace id here.
        const SpanContext* sc = c.Ctx().Value(kSpanContextKey);
        seen_trace = sc != nullptr ? sc->TraceIDHex() : "";
        c.String(503, "down");
    });
    http::Request req;
    req.method = "GET";
    req.path = "/v1/instances/abc";
    req.target = "/v1/instances/abc";
    req.headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    http::Response resp;
    http::RequestContext c(req, resp, router);
    router.ServeHTTP(c);

    EXPECT_EQ(seen_trace, "4bf92f3577b34da6a3ce929d0e0e4736");
    std::lock_guard lock(spans->mu);
    // The simple processor exports a span as it ends, so no waiting is needed after ServeHTTP
    // returns.
    ASSERT_EQ(spans->all.size(), 1u);
    const SpanData& span = spans->all[0];
    EXPECT_EQ(span.name, "GET /v1/instances/:id");
    EXPECT_EQ(span.kind, SpanKind::kServer);
    EXPECT_EQ(span.context.TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(std::get<int64_t>(*FindAttribute(span.attributes, "http.status_code")), 503);
    // The handler's 503 alone marks the span as failed; no error was attached.
    EXPECT_EQ(span.status, SpanStatus::kError);
    SetTextMapPropagator(nullptr);
}

}  // namespace
}  // namespace trevask::telemetry
