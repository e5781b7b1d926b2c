/*
 * Runs Router in memory, without a socket: a test registers routes and stages, fills in a Request
 * and binds it with a Response and the router in a RequestContext. ServeHTTP() then passes the
 * context through the stages to the handler and back, so code after Next() runs on the way out.
 * Vectors captured by reference record that order. The order of registration counts as well: a
 * route carries the stages added before it, while a request that matches no route passes all
 * global ones.
 */
#include "common/http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace trevask::http {
namespace {

// Runs one request through a router without a server.
struct Call {
    Request request;
    Response response;
    std::vector<std::string> trace;
};

// The context writes into resp, which is complete once ServeHTTP() returns. The target stays unset
// here, so a test that cares about the path as it was sent builds its own request. The query is
// passed without its question mark.
Response serve(const Router& router, std::string method, std::string path, std::string query = "",
               Headers headers = {}) {
    Request req;
    req.method = std::move(method);
    req.path = std::move(path);
    req.raw_query = std::move(query);
    req.headers = std::move(headers);
    req.remote_addr = "10.1.2.3:5555";
    Response resp;
    RequestContext c(req, resp, router);
    router.ServeHTTP(c);
    return resp;
}

Handler text(std::string body) {
    // The body is captured by copy because the handler outlives this call.
    return [body](RequestContext& c) { c.String(200, body); };
}

TEST(Router, MatchesStaticParamAndCatchAllSegments) {
    Router r;
    r.SetMode(Mode::kRelease);
    r.GET("/health", text("health"));
    r.GET("/v1/instances", text("list"));
    r.GET("/v1/instances/:id",
          [](RequestContext& c) { c.String(200, "get " + c.Param("id") + " " + c.FullPath()); });
    // The segment after /v1/instances/ is called server_id here and id in the GET route, so
    // parameter names belong to a route and not to a position. Only DELETE is registered for two
    // segments, hence the 404 for GET further down.
    r.DELETE("/v1/instances/:server_id/:id", [](RequestContext& c) {
        c.String(200, "delete " + c.Param("server_id") + "/" + c.Param("id"));
    });
    // Added after the :id route, which fits this path too; the static segment wins all the same.
    r.GET("/v1/instances/special", text("static wins"));
    // The value of a catch-all keeps its leading slash: /swagger/a/b.css gives /a/b.css, and
    // /swagger/ gives a single slash.
    r.GET("/swagger/*any", [](RequestContext& c) { c.String(200, "swagger " + c.Param("any")); });

    // A known path with another method counts as not found: PUT on /v1/instances gives 404, not
    // 405.
    const struct {
        std::string method, path;
        int status;
        std::string body;
    } cases[] = {
        {"GET", "/health", 200, "health"},
        {"GET", "/v1/instances", 200, "list"},
        {"GET", "/v1/instances/abc", 200, "get abc /v1/instances/:id"},
        {"GET", "/v1/instances/special", 200, "static wins"},
        {"DELETE", "/v1/instances/s1/abc", 200, "delete s1/abc"},
        {"GET", "/swagger/index.html", 200, "swagger /index.html"},
        {"GET", "/swagger/a/b.css", 200, "swagger /a/b.css"},
        {"GET", "/swagger/", 200, "swagger /"},
        {"GET", "/nope", 404, "404 page not found"},
        {"PUT", "/v1/instances", 404, "404 page not found"},
        {"GET", "/v1/instances/s1/abc", 404, "404 page not found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        Response resp = serve(r, c.method, c.path);
        EXPECT_EQ(resp.status, c.status);
        EXPECT_EQ(resp.body, c.body);
    }
}

TEST(Router, TrailingSlashRedirectsWithoutRunningStages) {
    Router r;
    r.SetMode(Mode::kRelease);
    int stage_runs = 0;
    // Global stages run even for requests without a route, so a count of 0 at the end shows that a
    // redirect is answered before the chain starts.
    r.Use([&](RequestContext& c) {
        stage_runs++;
        c.Next();
    });
    r.GET("/v1/instances", text("list"));
    r.POST("/v1/instances", text("create"));
    r.GET("/swagger/*any", text("swagger"));

    Response get = serve(r, "GET", "/v1/instances/", "a=1");
    EXPECT_EQ(get.status, 301);
    EXPECT_EQ(get.headers.Get("Location"), "/v1/instances?a=1");
    Response post = serve(r, "POST", "/v1/instances/");
    // 307 makes the client repeat the POST with its body, whereas many clients turn a POST into a
    // GET after a 301.
    EXPECT_EQ(post.status, 307);
    EXPECT_EQ(post.headers.Get("Location"), "/v1/instances");
    // The slash may be missing as well as surplus: the catch-all route fits only once a slash is
    // added.
    Response swagger = serve(r, "GET", "/swagger");
    EXPECT_EQ(swagger.status, 301);
    EXPECT_EQ(swagger.headers.Get("Location"), "/swagger/");
    EXPECT_EQ(stage_runs, 0);
}

TEST(Router, RedirectsKeepThePathAsSentAndCarryTheAnswerHeaders) {
    Router r;
    r.SetMode(Mode::kRelease);
    Headers answer;
    answer.Set("X-Frame-Options", "DENY");
    // Stages do not run for a redirect, so headers that every answer needs are given to the router
    // itself.
    r.SetAnswerHeaders(answer);
    r.GET("/v1/instances/:id", text("one"));
    // target is the path as sent and path its decoded form. Routes are matched against path, while
    // Location is derived from target. In the second case the encoded slash %2F decodes to a
    // trailing slash, so it is what the redirect removes.
    const struct {
        std::string target, path, location;
    } cases[] = {
        // An encoded line break stays encoded: it cannot start a header line of its own.
        {"/v1/instances/x%0d%0aSet-Cookie:%20a=b/?q=%0a", "/v1/instances/x\r\nSet-Cookie: a=b/",
         "/v1/instances/x%0d%0aSet-Cookie:%20a=b?q=%0a"},
        {"/v1/instances/x%2F", "/v1/instances/x/", "/v1/instances/x"},
        {"/v1/instances/%22%3E%3Cb%3E/", "/v1/instances/\"><b>/", "/v1/instances/%22%3E%3Cb%3E"},
        // Octets a URI may not hold are encoded.
        {"/v1/instances/\"><b>\xff/", "/v1/instances/\"><b>\xff/",
         "/v1/instances/%22%3E%3Cb%3E%FF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        Request req;
        req.method = "GET";
        req.target = c.target;
        req.path = c.path;
        // Everything after the first question mark is the query; a target without one has an empty
        // query.
        req.raw_query =
            c.target.find('?') == std::string::npos ? "" : c.target.substr(c.target.find('?') + 1);
        Response resp;
        RequestContext ctx(req, resp, r);
        r.ServeHTTP(ctx);
        EXPECT_EQ(resp.status, 301);
        EXPECT_EQ(resp.headers.Get("Location"), c.location);
        EXPECT_EQ(resp.headers.Get("X-Frame-Options"), "DENY");
        // The body begins with the tag of a link, so the search starts at index 1. The next angle
        // bracket must be the one that closes the link: the path added no markup of its own.
        EXPECT_EQ(resp.body.find('<', 1), resp.body.find("</a>")) << resp.body;
    }
}

TEST(Router, UnmatchedRequestsPassEveryGlobalStage) {
    Router r;
    r.SetMode(Mode::kRelease);
    std::vector<std::string> seen;
    r.Use([&](RequestContext& c) {
        // The status is 404 before any stage has run, so a stage can tell that no route matched.
        seen.push_back("first saw " + std::to_string(c.StatusCode()));
        c.Next();
        seen.push_back("first after " + std::to_string(c.StatusCode()));
    });
    r.GET("/health", text("ok"));
    // Added after /health, so that route does not carry it, yet an unmatched request runs it.
    r.Use([&](RequestContext&) { seen.push_back("added later"); });

    Response resp = serve(r, "GET", "/missing");
    EXPECT_EQ(resp.status, 404);
    // This default answer has no charset, unlike the answers written with String().
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain");
    EXPECT_EQ(seen, (std::vector<std::string>{"first saw 404", "added later", "first after 404"}));

    // A stage may answer first.
    Router answering;
    answering.SetMode(Mode::kRelease);
    answering.Use([](RequestContext& c) {
        if (c.Method() == "OPTIONS") {
            // The abort replaces the 404 and also keeps its default text away, which leaves the
            // body empty.
            c.AbortWithStatus(200);
        }
    });
    Response preflight = serve(answering, "OPTIONS", "/v1/instances");
    EXPECT_EQ(preflight.status, 200);
    EXPECT_EQ(preflight.body, "");
}

TEST(Router, RoutesCarryStagesAddedBeforeThemThenGroupStages) {
    Router r;
    r.SetMode(Mode::kRelease);
    std::vector<std::string> order;
    auto stage = [&](std::string name) {
        // The name is copied because it is gone when stage() returns. Each stage leaves "a>" on
        // the way in and "<a" on the way out, so the record shows how the stages nest.
        return [&order, name](RequestContext& c) {
            order.push_back(name + ">");
            c.Next();
            order.push_back("<" + name);
        };
    };
    r.Use(stage("a"));
    r.GET("/early", [&](RequestContext& c) {
        order.push_back("early");
        c.String(200, "");
    });
    // Comes after /early, so that route runs only stage a.
    r.Use(stage("b"));
    RouteGroup v1 = r.Group("/v1");
    // Applies to the group's routes and runs after the global stages a and b.
    v1.Use(stage("auth"));
    v1.GET("/instances", [&](RequestContext& c) {
        order.push_back("handler");
        c.String(200, "");
    });

    serve(r, "GET", "/early");
    EXPECT_EQ(order, (std::vector<std::string>{"a>", "early", "<a"}));
    order.clear();
    serve(r, "GET", "/v1/instances");
    EXPECT_EQ(order,
              (std::vector<std::string>{"a>", "b>", "auth>", "handler", "<auth", "<b", "<a"}));
}

TEST(Router, AbortStopsTheChainAndValuesAndErrorsTravel) {
    Router r;
    r.SetMode(Mode::kRelease);
    bool handler_ran = false;
    r.Use([](RequestContext& c) {
        // Stored as a std::string and not as a literal, since the handler asks for it by that
        // type.
        c.Set("request_id", std::string("rid-1"));
        c.Next();
        // ASSERT_EQ leaves only this lambda, not the test. The error was recorded by the next
        // stage, so it can be seen only after Next() has returned, and that holds for the blocked
        // request too.
        ASSERT_EQ(c.Errors().size(), 1u);
        EXPECT_EQ(c.Errors()[0].Text(), "recorded");
    });
    // This stage never calls Next(), yet the second request reaches the handler: returning lets
    // the chain go on, and only an abort ends it.
    r.Use([](RequestContext& c) {
        c.AddError(Error::New("recorded"));
        if (c.Header("X-Block") == "yes") {
            c.AbortWithStatusJSON(401, nlohmann::json{{"success", false}});
        }
    });
    r.GET("/x", [&](RequestContext& c) {
        handler_ran = true;
        c.String(200, *c.GetAs<std::string>("request_id"));
    });

    Headers block;
    block.Set("X-Block", "yes");
    Response blocked = serve(r, "GET", "/x", "", block);
    EXPECT_EQ(blocked.status, 401);
    EXPECT_EQ(blocked.body, R"({"success":false})");
    EXPECT_FALSE(handler_ran);

    Response passed = serve(r, "GET", "/x");
    EXPECT_TRUE(handler_ran);
    EXPECT_EQ(passed.body, "rid-1");
}

TEST(Router, ClientIPBelievesForwardingHeadersOnlyFromTrustedProxies) {
    const struct {
        std::vector<std::string> trusted;
        std::string remote, forwarded, real_ip, want;
    } cases[] = {
        {{}, "10.0.0.9:1000", "1.2.3.4", "", "10.0.0.9"},
        {{"10.0.0.9"}, "10.0.0.9:1000", "1.2.3.4", "", "1.2.3.4"},
        {{"10.0.0.0/8"}, "10.0.0.9:1000", "1.2.3.4, 10.0.0.7", "", "1.2.3.4"},
        {{"10.0.0.0/8"}, "10.0.0.9:1000", "", "5.6.7.8", "5.6.7.8"},
        {{"10.0.0.0/8"}, "10.0.0.9:1000", "garbage", "5.6.7.8", "5.6.7.8"},
        {{"10.0.0.9"}, "192.168.1.1:1000", "1.2.3.4", "", "192.168.1.1"},
        {{"::1"}, "[::1]:1000", "2001:db8::1", "", "2001:db8::1"},
        // Several lines are one list, in order: the client may send a line of its own first.
        {{"10.0.0.0/8"}, "10.0.0.9:1000", "1.2.3.4\n6.6.6.6, 10.0.0.7", "", "6.6.6.6"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.remote + " " + c.forwarded);
        Router r;
        r.SetMode(Mode::kRelease);
        ASSERT_TRUE(r.SetTrustedProxies(c.trusted));
        Request req;
        req.method = "GET";
        req.path = "/";
        req.remote_addr = c.remote;
        // An empty column stands for a request without the header, not for one with an empty
        // value.
        if (!c.forwarded.empty()) {
            for (const std::string& line : Split(c.forwarded, "\n")) {
                // Add() keeps the lines as separate fields, which the last case needs.
                req.headers.Add("X-Forwarded-For", line);
            }
        }
        if (!c.real_ip.empty()) {
            req.headers.Set("X-Real-IP", c.real_ip);
        }
        Response resp;
        // ClientIP() needs only the request and the router's list of proxies, so no chain is run.
        RequestContext ctx(req, resp, r);
        EXPECT_EQ(ctx.ClientIP(), c.want);
    }
    Router r;
    EXPECT_FALSE(r.SetTrustedProxies({"not-an-ip"}));
}

TEST(Router, AfterChainRunsOnceTheChainReturnsEvenWhenItThrew) {
    Router r;
    r.SetMode(Mode::kRelease);
    std::vector<std::string> trace;
    // The outer stage answers the crash; the inner one finishes its work afterwards.
    r.Use([&](RequestContext& c) {
        try {
            c.Next();
        } catch (const std::exception& e) {
            trace.push_back(std::string("caught ") + e.what());
            // The handler had already written "partial" with status 200. That text has to go, so
            // that the crash message is the whole body.
            c.DiscardBody();
            c.String(500, "crashed");
            c.Abort();
        }
    });
    r.Use([&](RequestContext& c) {
        c.SetHeader("X-Kept", "yes");
        try {
            c.Next();
        } catch (...) {
            // Registered while the exception is still passing, when the status is 200. The
            // callback runs after the outer stage has answered and so sees 500. Its reference to c
            // stays valid because c lives in serve() until ServeHTTP() returns.
            c.AfterChain(
                [&trace, &c] { trace.push_back("after " + std::to_string(c.StatusCode())); });
            // Thrown on, or the outer stage would not learn of the crash and could not answer it.
            throw;
        }
    });
    r.GET("/boom", [](RequestContext& c) -> void {
        c.String(200, "partial");
        throw std::runtime_error("bug");
    });

    Response resp = serve(r, "GET", "/boom");
    EXPECT_EQ(resp.status, 500);
    EXPECT_EQ(resp.body, "crashed");
    EXPECT_EQ(resp.headers.Get("Content-Type"), "text/plain; charset=utf-8");
    // DiscardBody() drops the body alone: a header set before the crash is still sent.
    EXPECT_EQ(resp.headers.Get("X-Kept"), "yes");
    EXPECT_EQ(trace, (std::vector<std::string>{"caught bug", "after 500"}));
}

}  // namespace
}  // namespace trevask::http
