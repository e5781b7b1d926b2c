/*
 * Builds the complete router with BuildRouter and checks which stages a request passes through,
 * judging by its status, its headers and the "Request completed" records in the captured log. Most
 * tests hand requests straight to the router; the last one runs a real server, because the body
 * limit and worker dispatch belong to it. Tests adjust the shared config_ before they build, and
 * each build gives a router with its own rate-limit state.
 */
#include "execution/http/routes.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/client.hpp"
#include "common/middleware/auth.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/log_capture.hpp"

namespace trevask::execution {
namespace {

using nlohmann::json;

// Stands in for the telemetry service: a pass-through metrics stage, and a metrics route that
// records an error, to show that no error handler answers it.
class FakeTelemetry final : public telemetry::HTTPInstrumentation {
 public:
    // Passes requests on untouched, so the statuses and headers the tests see come from the other
    // stages.
    http::Handler HTTPMiddleware() const override { return telemetry::PassThroughMiddleware(); }
    void SetupMetricsEndpoint(http::Router& router) const override {
        router.GET("/metrics", recordsAnError("metrics"));
    }

    // Records an error and still writes a 200. The status then tells whether an error handler ran:
    // 200 with the given body without one, 500 with one.
    static http::Handler recordsAnError(std::string body) {
        return [body](http::RequestContext& c) {
            c.AddError(Error::New("something failed"));
            c.String(200, body);
        };
    }
};

// config_ stays mutable and shared, so a test can change a setting between two builds. capture_
// must be declared before log_, which writes into it.
class RoutesTest : public ::testing::Test {
 protected:
    RoutesTest() {
        config_->Environment = "production";
        config_->Server.Host = "localhost";
        config_->Server.Port = 8082;
        config_->Server.ReadTimeout = std::chrono::seconds(30);
        config_->Server.WriteTimeout = std::chrono::seconds(30);
        // With a burst of 2, the third quick request from one client is already refused.
        config_->Server.RateLimit = {.Enabled = true, .BurstSize = 2};
        // Small enough for the wire test to sit on both sides of the limit: 64 bytes pass, 65 do
        // not.
        config_->Server.MaxBodyBytes = 64;
    }

    std::shared_ptr<http::Router> build(bool with_telemetry = true) {
        RouterOptions options{
            .config = config_,
            .logger = log_,
            .auth = middleware::AuthMiddleware({.Logger = log_}),
            .register_v1 =
                [](http::RouteGroup& v1) {
                    // Stub routes: a plain text answer is enough to show that a request got
                    // through the stages in front of them.
                    v1.GET("/instances", [](http::RequestContext& c) { c.String(200, "[]"); });
                    v1.POST("/instances", [](http::RequestContext& c) { c.String(201, "{}"); });
                    v1.GET("/admin/instances/health", FakeTelemetry::recordsAnError("v1"));
                },
        };
        // Left unset, telemetry contributes no /metrics route, and the path then answers 404.
        if (with_telemetry) {
            options.telemetry = telemetry_;
        }
        auto router = BuildRouter(options);
        EXPECT_TRUE(router) << router.error().Text();
        return *router;
    }

    // Calls the router directly on the test's thread, so neither the server's body limit nor its
    // dispatch to workers takes part.
    http::Response serve(const http::Router& router, std::string method, std::string path,
                         http::Headers headers = {}, std::string query = "") {
        http::Request req;
        req.method = std::move(method);
        req.path = std::move(path);
        req.raw_query = std::move(query);
        req.headers = std::move(headers);
        // One fixed client address puts all requests of a test into the same rate-limit bucket.
        req.remote_addr = "192.0.2.10:51000";
        http::Response resp;
        http::RequestContext c(req, resp, router);
        router.ServeHTTP(c);
        return resp;
    }

    static http::Headers bearer() {
        http::Headers h;
        h.Set("Authorization", "Bearer token");
        return h;
    }

    std::shared_ptr<Config> config_ = std::make_shared<Config>();
    std::shared_ptr<trevask::testing::LogCapture> capture_ =
        std::make_shared<trevask::testing::LogCapture>();
    logger::Logger log_ = trevask::testing::CaptureLogger(capture_);
    std::shared_ptr<FakeTelemetry> telemetry_ = std::make_shared<FakeTelemetry>();
};

// Applied to refusals, redirects and unknown paths too, since these headers must not depend on
// which stage answers.
void expectSecurityHeaders(const http::Response& resp) {
    EXPECT_EQ(resp.headers.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(resp.headers.Get("X-Frame-Options"), "DENY");
    EXPECT_EQ(resp.headers.Get("Content-Security-Policy"), "default-src 'self'");
}

TEST_F(RoutesTest, HealthIsNotLoggedOrLimited) {
    auto router = build();
    // Five requests against a burst of 2 would end in 429 if the limiter saw them, and the missing
    // X-Request-ID shows that the request-id stage is skipped as well.
    for (int i = 0; i < 5; i++) {
        http::Response resp = serve(*router, "GET", "/health", {}, "probe=" + std::to_string(i));
        ASSERT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "OK");
        EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(resp.headers.Has("X-Request-ID"));
        expectSecurityHeaders(resp);
        EXPECT_EQ(resp.headers.Get("Access-Control-Max-Age"), "86400");
    }
    EXPECT_TRUE(capture_->WithMessage("Request completed").empty());
}

// Shows the order of stages: the preflight gets its 200 although the bucket is empty, so it is
// answered ahead of the limiter.
TEST_F(RoutesTest, PreflightIsAnsweredBeforeRateLimiting) {
    auto router = build();
    // Burst 2: the client's bucket is empty after two requests.
    serve(*router, "GET", "/nope");
    serve(*router, "GET", "/nope");
    EXPECT_EQ(serve(*router, "GET", "/nope").status, 429);

    http::Headers origin;
    origin.Set("Origin", "https://ui.example");
    http::Response preflight = serve(*router, "OPTIONS", "/v1/instances", origin);
    EXPECT_EQ(preflight.status, 200);
    EXPECT_TRUE(preflight.body.empty());
    EXPECT_EQ(preflight.headers.Get("Access-Control-Allow-Origin"), "*");
    auto records = capture_->WithMessage("Request completed");
    // Three GETs and the preflight make four records. The request refused with 429 is among them,
    // so logging wraps the limiter.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records.back()["status"], 200);
    EXPECT_EQ(records.back()["response_size"], 0);
}

// A refusal by the auth stage still carries the security headers and a request id and is logged,
// which proves that those stages run before it.
TEST_F(RoutesTest, V1WithoutTokenIsRefusedByTheAuthStageAfterTheGlobalStages) {
    auto router = build();
    http::Response resp = serve(*router, "GET", "/v1/instances");
    EXPECT_EQ(resp.status, 401);
    // Here "error" is a plain string, unlike the object with type and message that the error
    // handler produces.
    EXPECT_EQ(json::parse(resp.body),
              json({{"success", false}, {"error", "authentication required"}}));
    expectSecurityHeaders(resp);
    EXPECT_TRUE(resp.headers.Has("X-Request-ID"));
    ASSERT_EQ(capture_->WithMessage("Request completed").size(), 1u);
    EXPECT_EQ(capture_->WithMessage("Request completed")[0]["status"], 401);
    // Behind the token check the routes may block on Nomad: they run on the workers.
    EXPECT_EQ(router->Find("GET", "/v1/instances").dispatch, http::Dispatch::kWorker);
    EXPECT_EQ(router->Find("GET", "/health").dispatch, http::Dispatch::kInline);
    // No provider configured: a bearer token gets as far as the provider check.
    EXPECT_EQ(serve(*router, "GET", "/v1/instances", bearer()).status, 500);
}

TEST_F(RoutesTest, RedirectAndNotFound) {
    auto router = build();
    // The route exists only without the trailing slash, so the router itself redirects.
    http::Response redirect = serve(*router, "GET", "/v1/instances/");
    EXPECT_EQ(redirect.status, 301);
    EXPECT_EQ(redirect.headers.Get("Location"), "/v1/instances");
    EXPECT_FALSE(redirect.headers.Has("X-Request-ID")) << "no stage runs for a redirect";
    expectSecurityHeaders(redirect);

    // A known path with an unregistered method is answered 404, not 405. Unlike the redirect it
    // passes the global stages, hence the request id.
    http::Response put = serve(*router, "PUT", "/v1/instances");
    EXPECT_EQ(put.status, 404);
    EXPECT_EQ(put.body, "404 page not found");
    EXPECT_TRUE(put.headers.Has("X-Request-ID"));
    expectSecurityHeaders(put);
    // Index 0 is the PUT, because the redirect before it left no record.
    EXPECT_EQ(capture_->WithMessage("Request completed")[0]["status"], 404);
}

TEST_F(RoutesTest, MetricsRouteRunsWithoutTheErrorHandler) {
    auto router = build();
    // The handler recorded an error, yet its own 200 and body arrive, so no error handler sits on
    // this route.
    http::Response metrics = serve(*router, "GET", "/metrics");
    EXPECT_EQ(metrics.status, 200);
    EXPECT_EQ(metrics.body, "metrics");

    // The same handler under /v1 is answered by the error handler; release mode, no stack.
    http::Handler pass = [](http::RequestContext& c) { c.Next(); };
    // The pass-through auth stage lets requests reach /x without a token. options holds the same
    // config_ pointer, so the Environment set in the loop below takes effect at the next
    // BuildRouter.
    RouterOptions options{.config = config_,
                          .logger = log_,
                          .telemetry = telemetry_,
                          .auth = pass,
                          .register_v1 = [](http::RouteGroup& v1) {
                              v1.GET("/x", FakeTelemetry::recordsAnError("v1"));
                          }};
    for (std::string env : {"production", "development"}) {
        SCOPED_TRACE(env);
        config_->Environment = env;
        auto r = *BuildRouter(options);
        EXPECT_EQ(r->GetMode(), env == "production" ? http::Mode::kRelease : http::Mode::kDebug);
        http::Response resp = serve(*r, "GET", "/v1/x");
        EXPECT_EQ(resp.status, 500);
        json e = json::parse(resp.body)["error"];
        EXPECT_EQ(e["type"], "internal_error");
        EXPECT_EQ(e["message"], "something failed");
        // The stack is added to the answer in debug mode only; production must not expose it.
        EXPECT_EQ(e.contains("stack"), env != "production");
    }
    EXPECT_EQ(serve(*build(/*with_telemetry=*/false), "GET", "/metrics").status, 404);
}

TEST_F(RoutesTest, RateLimiterOnlyOffWhenExplicitlyDisabled) {
    auto count429 = [&](const http::Router& r) {
        int limited = 0;
        for (int i = 0; i < 5; i++) {
            // The comparison adds 0 or 1: with a burst of 2, five quick requests give 200-or-other
            // twice and then 429 three times.
            limited += serve(r, "GET", "/swagger/index.html").status == 429;
        }
        return limited;
    };
    EXPECT_EQ(count429(*build()), 3);
    // The change needs a new router, which the second build() below provides.
    config_->Server.RateLimit.Enabled = false;
    EXPECT_EQ(count429(*build()), 0);
}

TEST_F(RoutesTest, SwaggerIsServedWithItsOwnPolicy) {
    // The test sends three requests, one more than the burst of 2 would let through.
    config_->Server.RateLimit.Enabled = false;
    auto router = build();
    http::Response page = serve(*router, "GET", "/swagger/index.html");
    EXPECT_EQ(page.status, 200);
    // The page loads its fonts from another host, which the default policy of 'self' would block,
    // so it gets a wider one.
    EXPECT_NE(page.headers.Get("Content-Security-Policy").find("https://fonts.googleapis.com"),
              std::string::npos);
    EXPECT_EQ(json::parse(serve(*router, "GET", "/swagger/doc.json").body)["swagger"], "2.0");
    EXPECT_EQ(serve(*router, "GET", "/swagger/nothing").status, 404);
}

TEST_F(RoutesTest, InvalidSettingsAreRefused) {
    config_->Server.TrustedProxies = {"not-an-address"};
    // The bad proxy is reported as an error when the router is built, prefixed with the setting's
    // name, and no router is returned.
    auto bad_proxy = BuildRouter({.config = config_});
    ASSERT_FALSE(bad_proxy);
    EXPECT_EQ(bad_proxy.error().Text(),
              "invalid server.trusted_proxies: invalid trusted proxy address: not-an-address");

    // Cleared first, because otherwise the proxy error would be returned again and hide the one
    // tested next.
    config_->Server.TrustedProxies = {};
    // Registering /v1 routes without an auth stage is refused outright, so leaving the stage out
    // cannot expose them unprotected.
    auto unprotected = BuildRouter({.config = config_, .register_v1 = [](http::RouteGroup&) {}});
    ASSERT_FALSE(unprotected);
    EXPECT_EQ(unprotected.error().Text(), "the /v1 routes need an authentication stage");
}

TEST_F(RoutesTest, ServerSettingsFromTheConfiguration) {
    config_->Server.Host = "0.0.0.0";
    config_->Server.ReadTimeout = std::chrono::seconds(7);
    config_->Server.WriteTimeout = std::chrono::seconds(9);
    http::ServerSettings s = BuildServerSettings(*config_);
    // The server is built only to see how host and port are joined into its address.
    http::Server server(s, std::make_shared<http::Router>(), logger::NewNop());
    EXPECT_EQ(server.Address(), "0.0.0.0:8082");
    EXPECT_EQ(s.read_timeout, std::chrono::seconds(7));
    EXPECT_EQ(s.write_timeout, std::chrono::seconds(9));
    // The idle timeout and the header limit, 1048576 bytes or 1 MiB, are not set by the fixture,
    // while the body limit of 64 comes from MaxBodyBytes.
    EXPECT_EQ(s.idle_timeout, std::chrono::seconds(120));
    EXPECT_EQ(s.max_header_bytes, 1048576u);
    EXPECT_EQ(s.max_body_bytes, 64u);
}

// Over a real server: the body limit, and a crash on a worker-dispatched route.
TEST_F(RoutesTest, OversizedBodyAndCrashOverTheWire) {
    // Captured by reference through both lambdas, so it has to outlive the server, which is
    // declared later and therefore destroyed first.
    bool handler_ran = false;
    RouterOptions options{
        .config = config_,
        .logger = log_,
        .auth = [](http::RequestContext& c) { c.Next(); },
        .register_v1 =
            [&handler_ran](http::RouteGroup& v1) {
                v1.POST("/instances", [&handler_ran](http::RequestContext& c) {
                    handler_ran = true;
                    c.String(201, "{}");
                });
                v1.GET("/crash", [](http::RequestContext&) -> void {
                    throw std::runtime_error("nil pointer");
                });
            },
    };
    auto router = BuildRouter(options);
    ASSERT_TRUE(router);
    // Takes its limits from the same config_ as the router, so the limit reported in the 413
    // answer matches the one enforced.
    trevask::testing::TestHTTPServer server(*router, BuildServerSettings(*config_));
    http::Client client;

    // 65 bytes is one over the limit. The server refuses the request before the chain starts, so
    // neither the handler nor the logging stage sees it.
    auto big =
        client.Post(Context::Background(), server.URL() + "/v1/instances", std::string(65, 'x'));
    ASSERT_TRUE(big) << big.error().Text();
    EXPECT_EQ(big->status, 413);
    EXPECT_EQ(json::parse(big->body),
              json::parse(R"({"success": false, "error": {"type": "validation_error",
                  "message": "Request body too large", "details": {"max_body_bytes": 64}}})"));
    EXPECT_FALSE(handler_ran);
    EXPECT_TRUE(capture_->WithMessage("Request completed").empty()) << "nothing else runs";

    auto fits =
        client.Post(Context::Background(), server.URL() + "/v1/instances", std::string(64, 'x'));
    ASSERT_TRUE(fits);
    EXPECT_EQ(fits->status, 201);

    // An id sent by the client is kept: it comes back in the error answer and appears in the log
    // record, so the two can be matched.
    http::Headers headers;
    headers.Set("X-Request-ID", "crash-1");
    auto crashed = client.Get(Context::Background(), server.URL() + "/v1/crash", headers);
    ASSERT_TRUE(crashed);
    EXPECT_EQ(crashed->status, 500);
    // The exception's own text, "nil pointer", stays out of the answer; the client gets a general
    // message and the request id.
    EXPECT_EQ(json::parse(crashed->body),
              json::parse(R"({"success": false, "error": {"type": "internal_error",
                  "message": "An unexpected error occurred", "request_id": "crash-1"}})"));
    EXPECT_EQ(crashed->headers.Get("X-Content-Type-Options"), "nosniff");
    // Stopped before the log is read, so that no request is still being served while the records
    // are counted.
    server.Stop();
    auto completed = capture_->WithMessage("Request completed");
    // The accepted POST and the crash. The oversized POST left no record, so the crash is at index
    // 1.
    ASSERT_EQ(completed.size(), 2u);
    EXPECT_EQ(completed[1]["status"], 500);
    EXPECT_EQ(completed[1]["request_id"], "crash-1");
    EXPECT_EQ(capture_->WithMessage("Recovered from a crash in the request chain").size(), 1u);
}

}  // namespace
}  // namespace trevask::execution
