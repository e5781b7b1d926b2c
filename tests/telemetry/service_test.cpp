/*
 * Takes the telemetry service from Init through its router stages to Shutdown, with metrics off,
 * with a caller's own metrics record, with the default record, and with tracing. Init decides from
 * the options and the optional factory which parts exist; the tests then install the service's
 * stage or endpoint on a router and send requests to it in memory. Metrics are checked both on the
 * record objects and on the exported page, spans through an exporter that keeps them. The tracing
 * test sets the process-wide propagator and must clear it again at its end.
 */
#include "common/telemetry/service.hpp"

#include <gtest/gtest.h>

#include "common/telemetry/propagation.hpp"
#include "tests/middleware/chain.hpp"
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
    // Without tracing there is no stage at all, so callers must check the optional before using
    // it. The HTTP metrics stage below differs: it can be installed even when metrics are off.
    EXPECT_FALSE((*service)->TracingMiddleware().has_value());
    // Shutdown succeeds with nothing to close, and still logs its start and its end.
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

// The number of times needle occurs in text.
size_t occurrences(std::string_view text, std::string_view needle) {
    // Matches do not overlap, since the search resumes behind the last one: "aa" occurs once in
    // "aaa". The needle must not be empty, or the position would never advance.
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string_view::npos;
         at = text.find(needle, at + needle.size())) {
        n++;
    }
    return n;
}

http::Response get(const http::Router& router, std::string path) {
    return middleware::testing::Serve(router, {.path = std::move(path)});
}

// Telemetry is handed one service's record: the shared HTTP metrics and one of its own.
struct QueueMetrics : ServiceMetrics {
    std::shared_ptr<Gauge> Queued;
};

TEST(TelemetryService, ExportsTheRecordItIsGivenAndNothingTwice) {
    int made = 0;
    std::shared_ptr<const QueueMetrics> kept;
    // Builds the base record first and then registers the extra gauge in the same registry under
    // the same subsystem, so both export with the prefix trevask_svc_queue. It captures made and
    // kept by reference and must not outlive them.
    MetricsFactory make = [&](logger::Logger log,
                              Registry& registry) -> std::shared_ptr<const ServiceMetrics> {
        made++;
        QueueMetrics m{NewServiceMetrics("svc_queue", std::move(log), registry)};
        m.Queued = registry.NewGauge(
            {std::string(kMetricsNamespace), m.Subsystem(), "queued_items", "Items waiting"});
        // The test and the service share this one record; it is const from here on, but the gauge
        // behind its pointer can still be set.
        kept = std::make_shared<const QueueMetrics>(std::move(m));
        return kept;
    };
    auto disabled =
        Init(Context::Background(), {.ServiceName = "svc_queue", .MetricsEnabled = false},
             logger::NewNop(), make);
    ASSERT_TRUE(disabled);
    EXPECT_EQ(made, 0) << "no record is made while metrics are disabled";

    // The service name differs from the record's svc_queue, so the exported page reveals which of
    // the two was used.
    auto service = Init(Context::Background(),
                        {.ServiceName = "svc_named", .MetricsEnabled = true, .MetricsPath = ""},
                        logger::NewNop(), make);
    ASSERT_TRUE(service) << service.error().Text();
    EXPECT_EQ(made, 1);
    // Comparing pointers proves that the record was passed on as it is; a copy into the base type
    // would have lost Queued.
    EXPECT_EQ((*service)->Metrics, kept);
    kept->Queued->Set(3);

    http::Router router;
    router.SetMode(http::Mode::kRelease);
    // The stage goes in before the routes, and the /work request below is counted through it.
    router.Use((*service)->HTTPMiddleware());
    (*service)->SetupMetricsEndpoint(router);
    router.GET("/work", [](http::RequestContext& c) { c.String(200, "done"); });
    EXPECT_EQ(get(router, "/work").status, 200);
    EXPECT_EQ(kept->RequestsTotal->Find({"GET", "/work", "200"})->Value(), 1)
        << "the metrics stage is the given record's";

    std::string page = get(router, "/metrics").body;
    // The newlines pin a whole sample line: HELP and TYPE lines cannot match, nor can a value such
    // as 30.
    EXPECT_NE(page.find("\ntrevask_svc_queue_queued_items 3\n"), std::string::npos) << page;
    // The TYPE line appears once per family, so counting it shows whether the family was exported
    // twice. The trailing space keeps longer names from matching.
    EXPECT_EQ(occurrences(page, "# TYPE trevask_svc_queue_http_requests_total "), 1u);
    EXPECT_EQ(page.find("trevask_svc_named_"), std::string::npos)
        << "no record of the service name beside the given one";
    EXPECT_EQ(occurrences(page, "# TYPE process_open_fds "), 1u);
}

TEST(TelemetryService, WithoutAFactoryTheSharedMetricsTakeTheServiceName) {
    auto service =
        Init(Context::Background(),
             {.ServiceName = "Svc_Shared", .MetricsEnabled = true, .MetricsPath = "/prom"},
             logger::NewNop());
    ASSERT_TRUE(service);
    ASSERT_NE((*service)->Metrics, nullptr);
    EXPECT_EQ((*service)->Metrics->Subsystem(), "Svc_Shared");  // as given, case and all
    http::Router router;
    router.SetMode(http::Mode::kRelease);
    (*service)->SetupMetricsEndpoint(router);
    EXPECT_EQ(router.Find("GET", "/prom").kind, http::RouteMatch::Kind::kRoute);
    std::string page = get(router, "/prom").body;
    // This router has no metrics stage, so no request has touched the gauge.
    EXPECT_NE(page.find("\ntrevask_Svc_Shared_http_requests_active 0\n"), std::string::npos);
    // The process's metrics are registered once, whichever service comes first.
    EXPECT_EQ(occurrences(page, "# TYPE process_open_fds "), 1u);
}

// Keeps finished spans.
class Collected final : public SpanExporter {
 public:
    // Copies the spans, because the batch belongs to the caller.
    Status Export(const Context&, const std::vector<SpanData>& spans) override {
        std::lock_guard lock(mu);
        all.insert(all.end(), spans.begin(), spans.end());
        return Ok();
    }
    Status Shutdown(const Context&) override { return Ok(); }
    // Guards all; readers outside the class take it too.
    std::mutex mu;
    std::vector<SpanData> all;
};

TEST(TelemetryService, EachRequestGetsAServerSpanThatContinuesTheCaller) {
    auto exporter = std::make_unique<Collected>();
    // Kept before ownership moves to the processor and on to the provider. It stays valid because
    // the test holds the provider to its end.
    Collected* spans = exporter.get();
    std::vector<std::unique_ptr<SpanProcessor>> processors;
    // The simple processor exports a span as soon as it ends, so nothing has to be flushed before
    // the spans are read.
    processors.push_back(NewSimpleSpanProcessor(std::move(exporter)));
    auto provider = std::make_shared<TracerProvider>(Attributes{}, std::move(processors));

    // Put together by hand instead of through Init, so that the tracer can write to the collecting
    // exporter.
    Service service("svc", logger::NewNop(), {.ServiceName = "svc"});
    service.Tracing = std::make_shared<TracingComponents>(TracingComponents{
        .TraceProvider = provider, .Tracer = provider->GetTracer("svc"), .Shutdown = {}});
    service.Tracer = service.Tracing->Tracer;
    // Needed before the request runs: without a trace context propagator the traceparent header
    // would not be read.
    SetTextMapPropagator(NewCompositePropagator({NewTraceContextPropagator()}));

    http::Router router;
    router.SetMode(http::Mode::kRelease);
    router.Use(*service.TracingMiddleware());
    std::string seen_trace;
    router.GET("/v1/instances/:id", [&](http::RequestContext& c) {
        // The tracing stage leaves its span context in the request's context, where handlers find
        // it; the pointer is null when there is none.
        const SpanContext* sc = c.Ctx().Value(kSpanContextKey);
        seen_trace = sc != nullptr ? sc->TraceIDHex() : "";
        c.String(503, "down");
    });
    http::Request req;
    req.method = "GET";
    req.path = "/v1/instances/abc";
    req.target = "/v1/instances/abc";
    // The fields are version, trace id, the caller's span id and flags, where 01 means sampled.
    // The new span must take over the trace id.
    req.headers.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01");
    http::Response resp;
    http::RequestContext c(req, resp, router);
    router.ServeHTTP(c);

    EXPECT_EQ(seen_trace, "4bf92f3577b34da6a3ce929d0e0e4736");
    std::lock_guard lock(spans->mu);
    ASSERT_EQ(spans->all.size(), 1u);
    const SpanData& span = spans->all[0];
    // Named after the route pattern and not the path, so requests for different ids share one span
    // name.
    EXPECT_EQ(span.name, "GET /v1/instances/:id");
    EXPECT_EQ(span.kind, SpanKind::kServer);
    EXPECT_EQ(span.context.TraceIDHex(), "4bf92f3577b34da6a3ce929d0e0e4736");
    EXPECT_EQ(std::get<int64_t>(*FindAttribute(span.attributes, "http.status_code")), 503);
    // The handler attached no error; the 503 alone marks the span as failed.
    EXPECT_EQ(span.status, SpanStatus::kError);
    // The propagator is global, so it is cleared for the tests that follow in this process.
    SetTextMapPropagator(nullptr);
}

}  // namespace
}  // namespace trevask::telemetry
