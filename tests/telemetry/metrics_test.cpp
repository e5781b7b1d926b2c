/*
 * Checks the text that a metrics registry exports, and what the HTTP metrics stage records about
 * requests. Requests are built in memory and run through a router in the calling thread, so
 * counters, gauges and log records can be read as soon as a call returns. The fixture ties one
 * registry, one hand-driven clock and one log capture to a router, and the tests then look series
 * up by their exact label values. Time moves only where a handler advances the clock, which makes
 * the measured durations exact.
 */
#include "common/telemetry/metrics.hpp"

#include <gtest/gtest.h>

#include "common/middleware/recovery.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::telemetry {
namespace {

// The context refers to the local request and response, so the router fills resp in place and it
// is complete once ServeHTTP returns.
http::Response serve(const http::Router& router, std::string method, std::string path) {
    http::Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.remote_addr = "127.0.0.1:5000";
    http::Response resp;
    http::RequestContext c(req, resp, router);
    router.ServeHTTP(c);
    return resp;
}

TEST(Registry, TextExposition) {
    Registry reg;
    // The positional fields are namespace, subsystem, name and help, and the non-empty name parts
    // are joined with underscores: this one becomes ns_sub_requests_total, while the empty
    // subsystem below gives ns_latency_seconds. The newline and backslash in the help text are
    // there to be escaped.
    auto requests = reg.NewCounterVec({"ns", "sub", "requests_total", "Requests.\nBy path \\ code"},
                                      {"path", "code"});
    auto up = reg.NewGauge({.Name = "up", .Help = "Up."});
    auto latency = reg.NewHistogram({"ns", "", "latency_seconds", "Latency."}, {0.5, 1, 2.5});
    // A family without series still exports its HELP and TYPE lines, and nothing after them.
    auto empty = reg.NewGaugeVec({.Name = "never_set", .Help = "No series."}, {"x"});

    // Equal label values lead to the same series, so this 1 and the 2 added next are exported as a
    // single 3.
    requests->WithLabelValues({"/a\"b", "200"}).Inc();
    requests->WithLabelValues({"/a\"b", "200"}).Add(2);
    requests->WithLabelValues({"line\nbreak\\", "500"}).Inc();
    up->Set(1);
    up->Dec();
    up->Add(0.25);
    // Buckets are cumulative and include their upper bound: 0.1 and 0.5 give 2 at le 0.5, 0.7
    // raises le 1 to 3, le 2.5 stays at 3, and 3.0 shows up only in +Inf, which equals the count
    // of 4.
    for (double v : {0.1, 0.5, 0.7, 3.0}) {
        latency->Observe(v);
    }

    // Families come out sorted by name, not in the order they were registered, and labels in the
    // order they were declared. Label values have quotes escaped as well as newlines and
    // backslashes.
    EXPECT_EQ(reg.Gather(),
              "# HELP never_set No series.\n"
              "# TYPE never_set gauge\n"
              "# HELP ns_latency_seconds Latency.\n"
              "# TYPE ns_latency_seconds histogram\n"
              "ns_latency_seconds_bucket{le=\"0.5\"} 2\n"
              "ns_latency_seconds_bucket{le=\"1\"} 3\n"
              "ns_latency_seconds_bucket{le=\"2.5\"} 3\n"
              "ns_latency_seconds_bucket{le=\"+Inf\"} 4\n"
              "ns_latency_seconds_sum 4.3\n"
              "ns_latency_seconds_count 4\n"
              "# HELP ns_sub_requests_total Requests.\\nBy path \\\\ code\n"
              "# TYPE ns_sub_requests_total counter\n"
              "ns_sub_requests_total{path=\"/a\\\"b\",code=\"200\"} 3\n"
              "ns_sub_requests_total{path=\"line\\nbreak\\\\\",code=\"500\"} 1\n"
              "# HELP up Up.\n"
              "# TYPE up gauge\n"
              "up 0.25\n");
}

TEST(Registry, ProgrammingErrorsThrow) {
    Registry reg;
    reg.NewGauge({.Name = "taken", .Help = "x"});
    // A name is taken across all metric kinds, so a counter cannot reuse the name of a gauge.
    EXPECT_THROW(reg.NewCounter({.Name = "taken", .Help = "x"}), std::logic_error);
    EXPECT_THROW(reg.NewCounter({.Name = "bad-name", .Help = "x"}), std::logic_error);
    // The histogram writes its bucket bounds under le, so a caller's label of that name would
    // clash with them.
    EXPECT_THROW(reg.NewHistogramVec({.Name = "h", .Help = "x"}, {1}, {"le"}), std::logic_error);
    auto vec = reg.NewCounterVec({.Name = "v", .Help = "x"}, {"a", "b"});
    // The number of values must match the declared labels: two here, and one is given.
    EXPECT_THROW(vec->WithLabelValues({"only one"}), std::logic_error);
}

// Members are destroyed in reverse order, so the router, whose stages and handlers use the others,
// goes first and the registry last.
class HTTPMetricsTest : public ::testing::Test {
 protected:
    void SetUp() override {
        metrics_ =
            NewServiceMetrics("svc", trevask::testing::CaptureLogger(capture_), reg_, clock_);
        router_->SetMode(http::Mode::kRelease);
        // Used before the metrics stage and so wrapped around it: an exception from /crash leaves
        // the metrics stage before recovery deals with it. The crash test depends on this order.
        router_->Use(middleware::Recovery({}));
        router_->Use(metrics_.HTTPMiddleware());
        router_->GET("/health", [](http::RequestContext& c) { c.String(200, "OK"); });
        SetupMetricsEndpoint(*router_, "/prom", trevask::testing::CaptureLogger(capture_), reg_);
        // A plain handler, not the export endpoint, which shows that /metrics is left out of the
        // measurements because of its path.
        router_->GET("/metrics", [](http::RequestContext& c) { c.String(200, "other"); });
        // Advancing the clock inside the handler makes the measured duration exactly step_, which
        // is zero unless a test sets it.
        router_->GET("/v1/instances/:id", [this](http::RequestContext& c) {
            clock_.Advance(step_);
            c.String(c.Param("id") == "missing" ? 404 : 200, "x");
        });
        router_->GET("/crash",
                     [](http::RequestContext&) -> void { throw std::runtime_error("x"); });
        router_->GET("/attach", [](http::RequestContext& c) {
            c.AddError(Error::New("a"));
            c.AddError(Error::New("b"));
        });
    }

    // Uses Find so that a series nobody recorded reads as 0. A result of 0 therefore does not tell
    // a missing series from an unused one; tests that care check Size or Find.
    double count(std::string method, std::string path, std::string status) const {
        const Counter* c = metrics_.RequestsTotal->Find({method, path, status});
        return c != nullptr ? c->Value() : 0;
    }

    Registry reg_;
    ManualClock clock_;
    Duration step_{};
    std::shared_ptr<trevask::testing::LogCapture> capture_ =
        std::make_shared<trevask::testing::LogCapture>();
    ServiceMetrics metrics_;
    std::shared_ptr<http::Router> router_ = std::make_shared<http::Router>();
};

TEST_F(HTTPMetricsTest, WhatIsCountedAndUnderWhichPath) {
    serve(*router_, "GET", "/health");
    serve(*router_, "GET", "/metrics");
    EXPECT_EQ(metrics_.RequestsTotal->Size(), 0u) << "/health and /metrics are never measured";

    http::Response prom = serve(*router_, "GET", "/prom");
    EXPECT_EQ(prom.headers.Get("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(count("GET", "/prom", "200"), 1) << "a custom metrics path is measured";

    serve(*router_, "GET", "/v1/instances/abc");
    serve(*router_, "GET", "/v1/instances/missing");
    serve(*router_, "GET", "/nope");
    serve(*router_, "POST", "/v1/instances/abc");
    // Both ids fall under the route pattern and only the status separates them, so the number of
    // ids does not add series.
    EXPECT_EQ(count("GET", "/v1/instances/:id", "200"), 1);
    EXPECT_EQ(count("GET", "/v1/instances/:id", "404"), 1);
    EXPECT_EQ(count("GET", "/nope", "404"), 1);
    // The route exists for GET only, so this POST matches nothing: it answers 404 and is labelled
    // with the raw path instead of the pattern.
    EXPECT_EQ(count("POST", "/v1/instances/abc", "404"), 1);

    // The slash and 99 letters make 100 characters, the longest unmatched path that keeps its own
    // label; with one more it is counted as /long-path.
    std::string hundred = "/" + std::string(99, 'a');
    serve(*router_, "GET", hundred);
    serve(*router_, "GET", hundred + "b");
    EXPECT_EQ(count("GET", hundred, "404"), 1);
    EXPECT_EQ(count("GET", "/long-path", "404"), 1);

    const Histogram* h = metrics_.RequestDuration->Find({"GET", "/v1/instances/:id"});
    ASSERT_NE(h, nullptr);
    // The duration histogram has no status label, so the 200 and the 404 land in the same series.
    EXPECT_EQ(h->Snap().Count(), 2u);
    EXPECT_EQ(metrics_.RequestsActive->Value(), 0);
    // A 404 answer alone is not an error here; the error counter follows errors attached to the
    // request.
    EXPECT_EQ(metrics_.ErrorsTotal->Size(), 0u);
}

TEST_F(HTTPMetricsTest, LabelsFromTheRequestStayFewAndValid) {
    // Methods outside the list below share the label OTHER, however long they are, so a client
    // cannot create series by inventing methods.
    serve(*router_, "BREW", "/v1/instances/abc");
    serve(*router_, std::string(200 << 10, 'X'), "/v1/instances/abc");
    EXPECT_EQ(count("OTHER", "/v1/instances/abc", "404"), 2);
    for (const char* method :
         {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS", "CONNECT", "TRACE"}) {
        serve(*router_, method, "/nope");
        EXPECT_EQ(count(method, "/nope", "404"), 1) << method;
    }

    // Neither byte can occur in UTF-8, and each is replaced by U+FFFD (ef bf bd), which keeps the
    // label valid text.
    serve(*router_, "GET", "/\xff\xfe");
    EXPECT_EQ(count("GET", "/\xef\xbf\xbd\xef\xbf\xbd", "404"), 1);
    // Three unmatched paths so far; 97 more have their own label, later ones share one.
    for (int i = 0; i < 120; i++) {
        serve(*router_, "GET", "/made-up-" + std::to_string(i));
    }
    EXPECT_EQ(count("GET", "/made-up-96", "404"), 1);
    EXPECT_EQ(count("GET", "/made-up-97", "404"), 0);
    EXPECT_EQ(count("GET", "/*unmatched", "404"), 23);
    serve(*router_, "GET", "/nope");
    EXPECT_EQ(count("GET", "/nope", "404"), 2) << "a path with a label keeps it";
    serve(*router_, "GET", "/" + std::string(150, 'a'));
    EXPECT_EQ(count("GET", "/long-path", "404"), 1);
}

TEST_F(HTTPMetricsTest, AttachedErrorsAndCrashes) {
    serve(*router_, "GET", "/attach");
    // One request with two attached errors adds 2.
    EXPECT_EQ(metrics_.ErrorsTotal->Find({"1", "GET", "/attach"})->Value(), 2);

    http::Response crashed = serve(*router_, "GET", "/crash");
    EXPECT_EQ(crashed.status, 500);
    EXPECT_EQ(count("GET", "/crash", "500"), 1) << "counted with the answer recovery gave";
    // The active gauge must come back down even when the handler throws.
    EXPECT_EQ(metrics_.RequestsActive->Value(), 0);
    EXPECT_EQ(metrics_.ErrorsTotal->Find({"1", "GET", "/crash"}), nullptr)
        << "the crash error is recorded outside this stage";
}

TEST_F(HTTPMetricsTest, SlowRequestRecord) {
    // A request of exactly one second is not yet slow.
    const struct {
        Duration took;
        bool logged;
    } cases[] = {{std::chrono::milliseconds(1000), false}, {std::chrono::milliseconds(1200), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(FormatDuration(c.took));
        // The capture outlives each round, so old records have to go before the next count.
        capture_->Clear();
        step_ = c.took;
        serve(*router_, "GET", "/v1/instances/abc");
        auto records = capture_->WithMessage("Slow request detected");
        ASSERT_EQ(records.size(), c.logged ? 1u : 0u);
        if (c.logged) {
            EXPECT_EQ(records[0]["level"], "debug");
            EXPECT_EQ(records[0]["method"], "GET");
            EXPECT_EQ(records[0]["path"], "/v1/instances/:id");
            EXPECT_EQ(records[0]["duration"], "1.2s");
            EXPECT_EQ(records[0]["status"], 200);
        }
    }
    const Histogram* h = metrics_.RequestDuration->Find({"GET", "/v1/instances/:id"});
    // The histogram is in seconds and keeps both rounds: 1.0 + 1.2.
    EXPECT_DOUBLE_EQ(h->Snap().sum, 2.2);
}

// With null metrics the stage must still be usable, but setup adds no route and logs nothing. The
// capture is shared with the enabled endpoint below, so the single setup record found at the end
// belongs to that one.
TEST(MetricsEndpoint, DisabledMetricsPassThroughWithoutRoute) {
    Registry reg;
    auto capture = std::make_shared<trevask::testing::LogCapture>();
    MetricsEndpoint disabled(nullptr, "/metrics", trevask::testing::CaptureLogger(capture), reg);
    http::Router r;
    r.SetMode(http::Mode::kRelease);
    r.Use(disabled.HTTPMiddleware());
    disabled.SetupMetricsEndpoint(r);
    EXPECT_EQ(serve(r, "GET", "/metrics").status, 404);
    EXPECT_TRUE(capture->WithMessage("Setting up metrics endpoint").empty());

    auto metrics =
        std::make_shared<ServiceMetrics>(NewServiceMetrics("svc", logger::NewNop(), reg));
    // An empty path falls back to /metrics.
    MetricsEndpoint enabled(metrics, "", trevask::testing::CaptureLogger(capture), reg);
    http::Router r2;
    r2.SetMode(http::Mode::kRelease);
    r2.Use(enabled.HTTPMiddleware());
    enabled.SetupMetricsEndpoint(r2);
    http::Response resp = serve(r2, "GET", "/metrics");
    EXPECT_EQ(resp.status, 200);
    // Reads 0 although this very request is in progress, because /metrics is not measured.
    EXPECT_NE(resp.body.find("trevask_svc_http_requests_active 0"), std::string::npos);
    auto setup = capture->WithMessage("Setting up metrics endpoint");
    ASSERT_EQ(setup.size(), 1u);
    EXPECT_EQ(setup[0]["path"], "/metrics");
}

}  // namespace
}  // namespace trevask::telemetry
