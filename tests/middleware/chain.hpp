/*
 * Carries one request through a router in memory: Serve moves a Call into a Request, runs the
 * router on a RequestContext and returns the finished Response by value.
 */
#pragma once

#include <memory>
#include <string>

#include "common/http/router.hpp"

namespace trevask::middleware::testing {

// One request through a router, without a server.
struct Call {
    std::string method = "GET";
    std::string path = "/";
    std::string query;
    http::Headers headers;
    // Has a port, so tests can see that logged addresses drop it.
    std::string remote_addr = "10.0.0.7:40000";
};

inline http::Response Serve(const http::Router& router, Call call) {
    http::Request req;
    req.method = std::move(call.method);
    req.path = std::move(call.path);
    req.raw_query = std::move(call.query);
    req.headers = std::move(call.headers);
    req.remote_addr = std::move(call.remote_addr);
    http::Response resp;
    http::RequestContext c(req, resp, router);
    router.ServeHTTP(c);
    return resp;
}

inline std::shared_ptr<http::Router> NewRouter() {
    auto r = std::make_shared<http::Router>();
    r->SetMode(http::Mode::kRelease);
    return r;
}

}  // namespace trevask::middleware::testing
