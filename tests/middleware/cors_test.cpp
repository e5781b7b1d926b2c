/*
 * Checks the CORS stage by the response headers it sets and by whether a request goes on to the
 * handler. corsRouter puts the stage in front of a single GET route, and Serve sends one Call
 * through it, with or without an Origin header. Ordinary requests must reach the handler whatever
 * their origin, while an OPTIONS request must be answered by the stage itself.
 */
#include "common/middleware/cors.hpp"

#include <gtest/gtest.h>

#include "tests/middleware/chain.hpp"

namespace trevask::middleware {
namespace {

using testing::Call;
using testing::Serve;

// The handler keeps the handled pointer, so the counter must outlive the router. Null turns
// counting off.
std::shared_ptr<http::Router> corsRouter(CORSConfig config, int* handled = nullptr) {
    auto r = testing::NewRouter();
    r->Use(CORS(std::move(config)));
    r->GET("/v1/instances", [handled](http::RequestContext& c) {
        if (handled != nullptr) {
            (*handled)++;
        }
        c.String(200, "served");
    });
    return r;
}

http::Headers origin(std::string value) {
    http::Headers h;
    h.Set("Origin", value);
    return h;
}

TEST(CORS, OriginDecision) {
    const struct {
        std::string name;
        CORSConfig config;
        std::string origin;
        // An empty optional means the header must be absent, which is not the same as present with
        // an empty value.
        std::optional<std::string> allow_origin;
        bool credentials;
    } cases[] = {
        {"no configuration: any origin, wildcard, no credentials",
         {},
         "https://a.example",
         "*",
         false},
        {"credentials with the default origins echo the origin",
         {.AllowCredentials = true},
         "https://a.example",
         "https://a.example",
         true},
        {"configured origin matches regardless of case and is echoed as sent",
         {.AllowOrigins = {" https://UI.example "}},
         "https://ui.EXAMPLE",
         "https://ui.EXAMPLE",
         false},
        {"first matching entry decides",
         {.AllowOrigins = {"https://ui.example", "*"}},
         "https://ui.example",
         "https://ui.example",
         false},
        {"origin not allowed gets no allow-origin",
         {.AllowOrigins = {"https://ui.example"}},
         "https://evil.example",
         std::nullopt,
         false},
        {"no Origin header", {}, "", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int handled = 0;
        auto r = corsRouter(c.config, &handled);
        http::Response resp =
            Serve(*r, {.path = "/v1/instances",
                       .headers = c.origin.empty() ? http::Headers{} : origin(c.origin)});
        // The browser enforces CORS, so a disallowed origin still gets the normal answer, just
        // without the allow-origin header.
        EXPECT_EQ(resp.status, 200);
        EXPECT_EQ(resp.body, "served") << "the request goes on whatever the origin";
        EXPECT_EQ(handled, 1);
        EXPECT_EQ(resp.headers.Find("Access-Control-Allow-Origin"), c.allow_origin);
        EXPECT_EQ(resp.headers.Has("Access-Control-Allow-Credentials"), c.credentials);
    }
}

// Vary: Origin tells caches to keep answers for different origins apart. It depends on the
// configuration and not on the outcome: a refused or absent origin needs it too, or a cached
// answer without allow-origin could be handed to an allowed origin.
TEST(CORS, AnAnswerThatDependsOnTheOriginVariesByIt) {
    const struct {
        std::string name;
        CORSConfig config;
        bool vary;
    } cases[] = {
        {"every origin gets *", {}, false},
        {"credentials echo the origin", {.AllowCredentials = true}, true},
        {"a list of origins", {.AllowOrigins = {"https://ui.example"}}, true},
        {"a list that ends in *", {.AllowOrigins = {"https://ui.example", "*"}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = corsRouter(c.config);
        for (std::string from : {"https://ui.example", "https://other.example", ""}) {
            http::Response resp =
                Serve(*r, {.path = "/v1/instances",
                           .headers = from.empty() ? http::Headers{} : origin(from)});
            EXPECT_EQ(resp.headers.Get("Vary"), c.vary ? "Origin" : "") << from;
            // Checks the rule without relying on the table's vary column: a concrete origin in the
            // answer must come with Vary.
            if (resp.headers.Get("Access-Control-Allow-Origin") != "*" &&
                resp.headers.Has("Access-Control-Allow-Origin")) {
                EXPECT_EQ(resp.headers.Get("Vary"), "Origin") << from;
            }
        }
    }
}

TEST(CORS, PreparedHeaderTexts) {
    auto r = corsRouter({});
    http::Response resp = Serve(*r, {.path = "/v1/instances"});
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Methods"),
              "GET, POST, PUT, PATCH, DELETE, HEAD, OPTIONS");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Headers"),
              "Origin, Content-Type, Accept, Authorization, X-Requested-With, mcp-session-id");
    EXPECT_EQ(resp.headers.Get("Access-Control-Expose-Headers"),
              "Content-Length, Content-Type, WWW-Authenticate, mcp-Session-Id");
    // Max-Age is in seconds, so the default of 86400 is 24 hours.
    EXPECT_EQ(resp.headers.Get("Access-Control-Max-Age"), "86400");

    // Configured lists replace the defaults and are joined with a comma and a space.
    auto custom =
        corsRouter({.AllowMethods = {"GET"}, .AllowHeaders = {"X-A", "X-B"}, .MaxAge = 60});
    resp = Serve(*custom, {.path = "/v1/instances"});
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Methods"), "GET");
    EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Headers"), "X-A, X-B");
    EXPECT_EQ(resp.headers.Get("Access-Control-Max-Age"), "60");
}

TEST(CORS, PreflightIsAnsweredWithoutBodyOnAnyPath) {
    // corsRouter registers no OPTIONS route, so even for the known path the 200 has to come from
    // the stage.
    for (std::string path : {"/v1/instances", "/no/such/route"}) {
        SCOPED_TRACE(path);
        int handled = 0;
        auto r = corsRouter({}, &handled);
        bool later_stage_ran = false;
        // Sits behind CORS and would set the flag if the preflight were passed on.
        r->Use([&](http::RequestContext& c) {
            later_stage_ran = true;
            c.Next();
        });
        http::Response resp =
            Serve(*r, {.method = "OPTIONS", .path = path, .headers = origin("https://ui.example")});
        EXPECT_EQ(resp.status, 200);
        EXPECT_TRUE(resp.body.empty());
        EXPECT_EQ(resp.headers.Get("Access-Control-Allow-Origin"), "*");
        EXPECT_FALSE(later_stage_ran);
        EXPECT_EQ(handled, 0);
    }
}

}  // namespace
}  // namespace trevask::middleware
