// The API document against the router the service builds: the same routes, and every code a
// route answers documented.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <sstream>

#include "common/middleware/auth.hpp"
#include "common/telemetry/metrics.hpp"
#include "execution/docs/docs.hpp"
#include "execution/handler/handler.hpp"
#include "execution/handler/instance_ops.hpp"
#include "execution/http/routes.hpp"
#include "execution/metrics/metrics.hpp"

namespace trevask::execution::docs {
namespace {

using nlohmann::json;

using Route = std::pair<std::string, std::string>;  // method, path in the router's form

// "/v1/instances/{id}" as the router writes it: "/v1/instances/:id".
std::string routerPath(std::string path) {
    for (size_t open; (open = path.find('{')) != std::string::npos;) {
        size_t close = path.find('}', open);
        path.replace(open, close - open + 1, ":" + path.substr(open + 1, close - open - 1));
    }
    return path;
}

// A path the route matches: each parameter "x".
std::string concretePath(const std::string& path) {
    std::string out;
    for (size_t pos = 0; pos < path.size();) {
        size_t end = path.find('/', pos + 1);
        std::string segment = path.substr(pos, end == std::string::npos ? end : end - pos);
        out += segment.starts_with("/:") ? std::string("/x") : segment;
        pos = end == std::string::npos ? path.size() : end;
    }
    return out;
}

std::string upper(std::string s) {
    for (char& ch : s) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return s;
}

class RoutesDocTest : public ::testing::Test {
 protected:
    RoutesDocTest() {
        config_->Environment = "production";
        config_->Server.Host = "127.0.0.1";
        config_->Server.Port = 8082;
        // One request per client, refilled once a minute: the second request is refused.
        config_->Server.RateLimit = {.Enabled = true, .RequestsPerMinute = 1, .BurstSize = 1};
        for (const auto& [path, methods] : doc_["paths"].items()) {
            for (const auto& [method, op] : methods.items()) {
                std::set<int> codes;
                for (const auto& [code, response] : op["responses"].items()) {
                    codes.insert(std::stoi(code));
                }
                documented_[{upper(method), routerPath(path)}] = codes;
            }
        }
    }

    // The service's router with the real route registrations; the handlers' services are
    // absent, so only answers given before a handler reaches them can be asked for. /ready is
    // registered by the application, which needs every dependency running: a stand-in here.
    std::shared_ptr<http::Router> build(http::Handler auth) {
        RouterOptions options{
            .config = config_,
            .telemetry = metrics_,
            .auth = std::move(auth),
            .register_v1 =
                [this](http::RouteGroup& v1) {
                    handlers_.RegisterRoutes(v1);
                    ops_.RegisterRoutes(v1);
                },
            .register_root =
                [](http::Router& router) {
                    router.GET("/ready", [](http::RequestContext& c) { c.String(200, "ready"); });
                }};
        auto router = BuildRouter(options);
        EXPECT_TRUE(router) << router.error().Text();
        return *router;
    }

    // The routes the router lists as it registers them (it does outside production).
    std::set<Route> routes() {
        config_->Environment = "development";
        ::testing::internal::CaptureStdout();
        auto router = build(middleware::AuthMiddleware({}));
        std::string listing = ::testing::internal::GetCapturedStdout();
        config_->Environment = "production";
        std::set<Route> out;
        std::istringstream lines(listing);
        for (std::string line; std::getline(lines, line);) {
            std::istringstream words(line);
            std::string tag, method, path;
            if (words >> tag >> method >> path && tag == "[router]") {
                out.insert({method, path});
            }
        }
        return out;
    }

    // The status of a request from client (an address of the documentation range).
    static int serve(const http::Router& router, const std::string& method, const std::string& path,
                     int client) {
        http::Request req;
        req.method = method;
        req.path = path;
        req.remote_addr = "192.0.2." + std::to_string(client) + ":51000";
        http::Response resp;
        http::RequestContext c(req, resp, router);
        router.ServeHTTP(c);
        return resp.status;
    }

    void expectDocumented(const Route& route, int code) {
        EXPECT_TRUE(documented_[route].contains(code))
            << route.first << " " << route.second << " answers " << code << " undocumented";
    }

    json doc_ = json::parse(*ReadDoc(kOpenAPIName));
    std::map<Route, std::set<int>> documented_;
    std::shared_ptr<Config> config_ = std::make_shared<Config>();
    // The metrics stage and route as the telemetry service sets them up.
    telemetry::Registry registry_;
    std::shared_ptr<telemetry::MetricsEndpoint> metrics_ =
        std::make_shared<telemetry::MetricsEndpoint>(
            std::make_shared<metrics::ExecutionMetrics>(
                metrics::NewExecutionMetrics(logger::NewNop(), registry_)),
            "/metrics", logger::NewNop(), registry_);
    handler::ExecutionHandler handlers_{nullptr, logger::NewNop(), config_};
    handler::InstanceOpsHandler ops_{nullptr};
};

TEST_F(RoutesDocTest, EveryRouteIsDocumentedAndEveryDocumentedPathRouted) {
    std::set<Route> routed = routes();
    ASSERT_TRUE(routed.contains(Route{"GET", "/health"})) << "the router listed no routes";
    // The API browser's own files are no part of the API.
    routed.erase(Route{"GET", "/swagger/*any"});
    std::set<Route> in_doc;
    for (const auto& [route, codes] : documented_) {
        in_doc.insert(route);
    }
    for (const Route& route : routed) {
        EXPECT_TRUE(in_doc.contains(route))
            << route.first << " " << route.second << " undocumented";
    }
    for (const Route& route : in_doc) {
        EXPECT_TRUE(routed.contains(route)) << route.first << " " << route.second << " not routed";
    }
}

TEST_F(RoutesDocTest, CodesTheStagesAnswerAreDocumented) {
    // Without a token every /v1 route is refused; a client past its bucket is refused on every
    // route the limiter does not skip. Each route has a client of its own.
    auto router = build(middleware::AuthMiddleware({}));
    int client = 0;
    for (const auto& [route, codes] : documented_) {
        SCOPED_TRACE(route.first + " " + route.second);
        std::string path = concretePath(route.second);
        client++;
        int first = serve(*router, route.first, path, client);
        if (route.second.starts_with("/v1/")) {
            EXPECT_EQ(first, 401);
        }
        expectDocumented(route, first);
        int second = serve(*router, route.first, path, client);
        if (route.second != "/health") {
            EXPECT_EQ(second, 429);
        }
        expectDocumented(route, second);
    }
}

TEST_F(RoutesDocTest, CodesTheHandlersAnswerAreDocumented) {
    config_->Server.RateLimit.Enabled = false;
    auto router = build([](http::RequestContext& c) { c.Next(); });
    // The answers a handler gives before it asks the service.
    const struct {
        Route route;
        std::string path, body;
        int code;
    } asked[] = {
        {{"POST", "/v1/instances"}, "/v1/instances", "[]", 400},
        {{"POST", "/v1/instances"}, "/v1/instances", "{}", 400},
        {{"GET", "/v1/instances/:id/logs"}, "/v1/instances/x/logs?type=stdin", "", 400},
        {{"GET", "/v1/instances/:id"}, "/v1/instances/..", "", 404},
    };
    for (const auto& a : asked) {
        SCOPED_TRACE(a.path);
        http::Request req;
        req.method = a.route.first;
        auto query = a.path.find('?');
        req.path = a.path.substr(0, query);
        if (query != std::string::npos) {
            req.raw_query = a.path.substr(query + 1);
        }
        req.body = a.body;
        http::Response resp;
        http::RequestContext c(req, resp, *router);
        router->ServeHTTP(c);
        EXPECT_EQ(resp.status, a.code);
        expectDocumented(a.route, a.code);
    }

    // The answers that need the service, as the handlers give them (src/execution/handler).
    const std::map<Route, std::set<int>> handler_codes = {
        {{"GET", "/health"}, {200}},
        {{"GET", "/ready"}, {200, 503}},
        {{"GET", "/metrics"}, {200}},
        {{"GET", "/openapi.json"}, {200, 500}},
        {{"POST", "/v1/instances"}, {201, 400, 413, 422, 500, 503}},
        {{"GET", "/v1/instances"}, {200, 500}},
        {{"GET", "/v1/instances/:id"}, {200, 404}},
        {{"DELETE", "/v1/instances/:server_id/:id"}, {200, 404, 500}},
        {{"GET", "/v1/admin/instances/health"}, {200, 500}},
        {{"GET", "/v1/instances/:id/logs"}, {200, 400, 404, 503}},
        {{"POST", "/v1/instances/:id/restart"}, {202, 404, 409, 503}},
    };
    EXPECT_EQ(handler_codes.size(), documented_.size());
    for (const auto& [route, codes] : handler_codes) {
        for (int code : codes) {
            expectDocumented(route, code);
        }
    }
}

}  // namespace
}  // namespace trevask::execution::docs
