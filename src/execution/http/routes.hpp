#pragma once

#include <functional>
#include <memory>

#include "common/core/result.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/logger/logger.hpp"
#include "common/telemetry/metrics.hpp"
#include "execution/config/config.hpp"

namespace trevask::execution {

// What the route assembly is built from. The /v1 routes and their authentication stage come
// from the service assembly, so that this file knows neither the handlers nor the provider.
struct RouterOptions {
    std::shared_ptr<const Config> config;
    logger::Logger logger = logger::NewNop();
    // The metrics stage and route; absent when telemetry could not be started.
    std::shared_ptr<const telemetry::HTTPInstrumentation> telemetry;
    // The authentication stage of the /v1 group; required when RegisterV1 is given.
    http::Handler auth;
    // Registers the instance routes on the /v1 group, whose routes run on the worker pool.
    std::function<void(http::RouteGroup&)> register_v1;
    // Registers further routes outside /v1, after /health and /swagger (the readiness route).
    std::function<void(http::Router&)> register_root;
    // With tracing on: the stage that gives each request a server span. It comes first, so that
    // every later stage and the handler run inside the span.
    http::Handler tracing;
};

// Builds the router: recovery, request logger (not for /health), CORS, security headers, the
// rate limiter (left out only when server.rate_limit.enabled is false), the metrics stage and the
// metrics route when telemetry exists, the error handler; then /health, /openapi.json,
// /swagger/*any and the /v1 group behind the authentication stage. Fails on an invalid
// server.trusted_proxies entry or /v1 routes without an authentication stage.
Result<std::shared_ptr<http::Router>> BuildRouter(const RouterOptions& options);

// The server settings of the configuration: "host:port", the read and write timeouts, a 120 s
// idle timeout, 1 MiB of request headers, server.max_body_bytes of body, beyond which the
// request is answered 413 with the validation_error envelope before any stage runs, and
// server.max_connections. The server's own answers carry the security headers; with telemetry,
// the server reports its connections to it.
http::ServerSettings BuildServerSettings(const Config& config,
                                         const telemetry::HTTPInstrumentation* telemetry = nullptr);

}  // namespace trevask::execution
