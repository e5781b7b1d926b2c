#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/http/response_stream.hpp"
#include "common/http/router.hpp"
#include "common/http/types.hpp"
#include "tests/support/http_server.hpp"

namespace trevask::sim {

// A request as a simulator received it, kept for assertions.
struct RecordedRequest {
    std::string method;
    std::string target;                 // path and query as sent, still percent-encoded
    std::vector<std::string> segments;  // the path's segments, each decoded on its own
    std::string raw_query;
    http::Headers headers;
    std::string body;
    // The request's own context: it ends when the caller closes its connection meanwhile.
    Context ctx = Context::Background();

    // The first value of a query parameter, decoded; "" for a parameter without a value.
    std::optional<std::string> Query(std::string_view name) const;
    bool HasQuery(std::string_view name) const { return Query(name).has_value(); }
};

// What a simulator answers.
struct Reply {
    int status = 200;
    http::Headers headers;
    std::string body;
    // A streamed body instead of body (a followed log); the simulator writes into it later.
    std::shared_ptr<http::ResponseStream> stream;

    void JSON(int code, const nlohmann::json& doc);
    // A document whose members keep the order they were put in.
    void OrderedJSON(int code, const nlohmann::ordered_json& doc);
    // A plain-text error, as Nomad and Consul send them.
    void Text(int code, std::string text);
};

using SimHandler = std::function<void(const RecordedRequest&, Reply&)>;

// Serves every method and path under /v1 on a free loopback port with one handler. The path
// is split on the raw target, so an encoded "/" inside an ID stays inside its segment. A
// handler that may block (a blocking query) needs the worker dispatch.
std::unique_ptr<testing::TestHTTPServer> ServeSimulator(SimHandler handler, http::Dispatch dispatch,
                                                        int worker_threads = 4);

}  // namespace trevask::sim
