/*
 * Assembles the HTTP side of the service from its configuration: the router with its chain of
 * stages and routes, and the settings of the server. Both parts use the same security policy, so
 * answers made outside the stages carry matching headers. The order of calls in the router
 * matters, because a route runs behind the stages added before it.
 */
#include "execution/http/routes.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/errors/errors.hpp"
#include "common/middleware/cors.hpp"
#include "common/middleware/error.hpp"
#include "common/middleware/logger.hpp"
#include "common/middleware/rate_limiter.hpp"
#include "common/middleware/recovery.hpp"
#include "common/middleware/security.hpp"
#include "execution/docs/swagger_ui.hpp"

namespace trevask::execution {
namespace {

// Shared by the router's own answers, the security stage and the server's own answers; a change
// here reaches all three.
constexpr middleware::SecurityConfig kSecurity{.StrictCSP = true, .AllowOAuth = false};

// GET /health: 200 "OK" as plain text. It says that the process serves HTTP, not that Nomad,
// Consul or Redis answer, so it consults nothing and never blocks.
void liveness(http::RequestContext& c) {
    c.String(200, "OK");
}

}  // namespace

Result<std::shared_ptr<http::Router>> BuildRouter(const RouterOptions& options) {
    const Config& config = *options.config;
    const logger::Logger& log = options.logger;
    // Stages show debug detail everywhere but in production.
    const bool debug = config.Environment != "production";

    auto router = std::make_shared<http::Router>();
    // Only the exact text "production" selects release mode; "prod" or an empty value leaves debug
    // on.
    router->SetMode(debug ? http::Mode::kDebug : http::Mode::kRelease);
    router->SetAnswerHeaders(middleware::SecurityAnswerHeaders(kSecurity));
    if (auto trusted = router->SetTrustedProxies(config.Server.TrustedProxies); !trusted) {
        return Wrap("invalid server.trusted_proxies", trusted.error());
    }
    // Checked before any route exists, so instance routes can't be registered without
    // authentication.
    if (options.register_v1 && !options.auth) {
        return Error::New("the /v1 routes need an authentication stage");
    }

    if (options.tracing) {
        router->Use(options.tracing);
    }
    router->Use(middleware::Recovery({.Debug = debug, .Logger = log}));
    // The skipped path has to match the health route registered below, or its requests would be
    // logged.
    router->Use(middleware::RequestLogger({.SkipPaths = {"/health"}, .Logger = log}));
    router->Use(middleware::CORS(config.Server.Cors));
    router->Use(middleware::SecurityHeaders(kSecurity));
    if (config.Server.RateLimit.Enabled) {
        router->Use(middleware::NewRateLimiter(config.Server.RateLimit, log)->Middleware());
    }
    if (options.telemetry) {
        router->Use(options.telemetry->HTTPMiddleware());
        // Registered before the error handler joins the chain, so it runs without it.
        options.telemetry->SetupMetricsEndpoint(*router);
    }
    router->Use(middleware::ErrorHandler({.Debug = debug, .Logger = log}));

    // These routes come after the last shared stage is added and so run behind the full chain;
    // moved further up, they would miss the stages that follow.
    router->GET("/health", liveness);
    router->GET("/openapi.json", docs::DocumentHandler(docs::kOpenAPIName));
    router->GET("/swagger/*any", docs::SwaggerHandler());
    if (options.register_root) {
        options.register_root(*router);
    }

    if (options.register_v1) {
        http::RouteGroup v1 = router->Group("/v1", http::Dispatch::kWorker);
        // Added before the callback registers its routes, so that they run behind authentication.
        // The group uses workers because its handlers block on Nomad.
        v1.Use(options.auth);
        options.register_v1(v1);
    }
    return router;
}

http::ServerSettings BuildServerSettings(const Config& config,
                                         const telemetry::HTTPInstrumentation* telemetry) {
    http::ServerSettings settings;
    settings.host = config.Server.Host;
    settings.port = config.Server.Port;
    settings.read_timeout = config.Server.ReadTimeout;
    settings.write_timeout = config.Server.WriteTimeout;
    settings.idle_timeout = std::chrono::seconds(120);
    settings.max_header_bytes = 1 << 20;
    // Out-of-range counts are pulled to the nearest bound, not refused: -3 I/O threads become 0
    // and 1000 become 256, while workers stay between 1 and 1024.
    settings.io_threads = static_cast<int>(std::clamp<int64_t>(config.Server.IOThreads, 0, 256));
    settings.worker_threads =
        static_cast<int>(std::clamp<int64_t>(config.Server.WorkerThreads, 1, 1024));
    // The lower bound is applied before the cast, since a negative number turned into size_t would
    // become a huge queue.
    settings.worker_queue = static_cast<size_t>(std::max<int64_t>(config.Server.WorkerQueue, 1));
    const uint64_t limit = static_cast<uint64_t>(std::max<int64_t>(config.Server.MaxBodyBytes, 0));
    settings.max_body_bytes = limit;
    // Holds the limit by value, so it doesn't depend on the configuration living on. The status is
    // set by hand, as only the body is taken from the envelope.
    settings.body_too_large = [limit](http::Response& resp) {
        errors::AppError err = errors::NewValidationError("Request body too large");
        err.Details = nlohmann::json{{"max_body_bytes", limit}};
        resp.status = 413;
        resp.headers.Set("Content-Type", "application/json; charset=utf-8");
        resp.body = errors::BuildErrorEnvelope(err).body.dump();
    };
    settings.max_connections =
        static_cast<size_t>(std::max<int64_t>(config.Server.MaxConnections, 1));
    settings.answer_headers = middleware::SecurityAnswerHeaders(kSecurity);
    // Comes last, so telemetry receives settings that are already filled in.
    if (telemetry != nullptr) {
        telemetry->InstrumentServer(settings);
    }
    return settings;
}

}  // namespace trevask::execution
