/*
 * Puts an HTTP server in front of a single handler function. Each request is copied into a
 * RecordedRequest, with its path split into decoded segments; the handler fills a Reply, whose
 * headers, status, body and stream are then moved to the response. A handler that leaves the Reply
 * alone therefore answers 200 with an empty body.
 */
#include "tests/sim/sim_server.hpp"

namespace trevask::sim {

std::optional<std::string> RecordedRequest::Query(std::string_view name) const {
    // Only raw_query is filled in, so that http::Request's own parser does the work.
    http::Request req;
    req.raw_query = raw_query;
    return req.Query(name);
}

void Reply::JSON(int code, const nlohmann::json& doc) {
    status = code;
    headers.Set("Content-Type", "application/json");
    body = doc.dump();
}

void Reply::OrderedJSON(int code, const nlohmann::ordered_json& doc) {
    status = code;
    headers.Set("Content-Type", "application/json");
    body = doc.dump();
}

void Reply::Text(int code, std::string text) {
    status = code;
    headers.Set("Content-Type", "text/plain; charset=utf-8");
    body = std::move(text);
}

namespace {

RecordedRequest record(const http::Request& req) {
    RecordedRequest out{.method = req.method,
                        .target = req.target,
                        .segments = {},
                        .raw_query = req.raw_query,
                        .headers = req.headers,
                        .body = req.body};
    std::string_view path = req.target;
    path = path.substr(0, path.find('?'));
    // Slashes are skipped one by one, so "/v1//jobs/" gives just "v1" and "jobs", with no empty
    // segments.
    while (!path.empty()) {
        if (path.front() == '/') {
            path.remove_prefix(1);
            continue;
        }
        size_t slash = path.find('/');
        std::string_view segment = path.substr(0, slash);
        // A segment that cannot be decoded is kept as it was sent.
        out.segments.push_back(http::PercentDecode(segment).value_or(std::string(segment)));
        path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    return out;
}

}  // namespace

std::unique_ptr<testing::TestHTTPServer> ServeSimulator(SimHandler handler, http::Dispatch dispatch,
                                                        int worker_threads) {
    auto router = std::make_shared<http::Router>();
    router->SetMode(http::Mode::kRelease);
    auto serve = [handler = std::move(handler)](http::RequestContext& c) {
        Reply reply;
        RecordedRequest req = record(c.Req());
        req.ctx = c.Ctx();
        handler(req, reply);
        for (const auto& [name, value] : reply.headers.All()) {
            c.SetHeader(name, value);
        }
        c.Data(reply.status, reply.headers.Get("Content-Type"), reply.body);
        c.Resp().stream = std::move(reply.stream);
    };
    // Each route gets its own copy of the handler, so state shared between methods must be reached
    // by pointer or reference.
    for (const char* method : {"GET", "PUT", "POST", "DELETE"}) {
        router->Handle(method, "/v1/*any", {serve}, dispatch);
    }
    http::ServerSettings settings;
    settings.worker_threads = worker_threads;
    // 16 << 20 is 16 MiB.
    settings.max_body_bytes = 16 << 20;
    return std::make_unique<testing::TestHTTPServer>(router, settings);
}

}  // namespace trevask::sim
