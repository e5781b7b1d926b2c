#pragma once

#include <nlohmann/json.hpp>

#include <any>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/core/context.hpp"
#include "common/core/error.hpp"
#include "common/core/result.hpp"
#include "common/http/types.hpp"

namespace trevask::http {

class RequestContext;
class Router;

// A stage or a handler: stages wrap the rest of the chain by calling Next(); a stage that
// returns without calling Next() lets the chain go on unless it aborted.
using Handler = std::function<void(RequestContext&)>;
using HandlerChain = std::vector<Handler>;

// Where a route's chain runs: on the I/O thread (it never blocks) or on the worker pool (it may
// wait on Nomad, Consul, Redis or the identity provider).
enum class Dispatch { kInline, kWorker };

// Debug mode prints the router's own diagnostics; release mode keeps quiet.
enum class Mode { kDebug, kRelease };

// The state of one request as it passes the chain: the request, the response being built,
// per-request values, recorded errors and the chain position. Used by one thread at a time.
class RequestContext {
 public:
    RequestContext(Request& request, Response& response, const Router& router);

    // --- the request ---
    const Request& Req() const { return request_; }
    Request& Req() { return request_; }
    const std::string& Method() const { return request_.method; }
    const std::string& Path() const { return request_.path; }
    const std::string& RawQuery() const { return request_.raw_query; }
    std::string Header(std::string_view name) const { return request_.headers.Get(name); }
    // A path parameter of the matched route (":id", "*any"); "" when absent.
    std::string Param(std::string_view name) const;
    // The matched route's template ("/v1/instances/:id"), "" when no route matched.
    const std::string& FullPath() const { return full_path_; }
    // The peer's address, or the one a trusted proxy forwarded.
    std::string ClientIP() const;

    // The request's cancellation context; stages may replace it with a derived one.
    const Context& Ctx() const { return ctx_; }
    void SetCtx(Context ctx) { ctx_ = std::move(ctx); }

    // --- per-request values and recorded errors ---
    void Set(std::string key, std::any value) { values_[std::move(key)] = std::move(value); }
    const std::any* Get(std::string_view key) const;
    template <class T>
    const T* GetAs(std::string_view key) const {
        const std::any* v = Get(key);
        return v != nullptr ? std::any_cast<T>(v) : nullptr;
    }
    void AddError(Error err) { errors_.push_back(std::move(err)); }
    const std::vector<Error>& Errors() const { return errors_; }

    // --- flow ---
    void Next();
    void Abort();
    bool IsAborted() const;
    // Runs fn once the whole chain has returned, also when an exception ended it, so that a
    // stage can finish its work (a log record, a metric) after an outer stage has answered the
    // crash. Callbacks run in the order they were added; fn must not throw.
    void AfterChain(std::function<void()> fn) { after_chain_.push_back(std::move(fn)); }

    // --- the response ---
    Response& Resp() { return response_; }
    const Response& Resp() const { return response_; }
    // Sets a response header, replacing earlier values; an empty value removes it.
    void SetHeader(std::string_view name, std::string_view value);
    // Sets the status without writing anything.
    void Status(int code);
    void WriteHeaderNow();
    void Data(int code, std::string_view content_type, std::string_view body);
    // The same, taking the body as it is instead of copying it: for answers of megabytes.
    void DataOwned(int code, std::string_view content_type, std::string body);
    void String(int code, std::string_view text);
    void JSON(int code, const nlohmann::json& body);
    void JSON(int code, const nlohmann::ordered_json& body);
    void AbortWithStatus(int code);
    void AbortWithStatusJSON(int code, const nlohmann::json& body);
    void AbortWithStatusJSON(int code, const nlohmann::ordered_json& body);
    // Drops the status and body written so far, and their Content-Type, so that a new answer
    // can replace an unfinished one; other headers stay.
    void DiscardBody();

    // The status written, 200 when nothing set it.
    int StatusCode() const { return response_.status; }
    // Body bytes written, -1 while nothing has been written.
    int64_t Size() const { return size_; }
    bool Written() const { return size_ >= 0; }

 private:
    friend class Router;
    void runAfterChain();
    // What Data and DataOwned do before the body: the status, the type, the count of bytes.
    void beginData(int code, std::string_view content_type, size_t size);

    Request& request_;
    Response& response_;
    const Router& router_;
    Context ctx_;
    const HandlerChain* handlers_ = nullptr;
    size_t index_ = 0;
    bool started_ = false;
    std::string full_path_;
    std::vector<std::pair<std::string, std::string>> params_;
    std::map<std::string, std::any, std::less<>> values_;
    std::vector<Error> errors_;
    std::vector<std::function<void()>> after_chain_;
    int64_t size_ = -1;
};

class RouteGroup;

// The outcome of looking a request up.
struct RouteMatch {
    enum class Kind { kRoute, kRedirect, kNotFound };
    Kind kind = Kind::kNotFound;
    const void* route = nullptr;
    std::vector<std::pair<std::string, std::string>> params;
    bool redirect_adds_slash = false;  // else it drops the trailing slash
    Dispatch dispatch = Dispatch::kInline;
};

// Routes by method and path: static segments, ":param" segments and a final "*any" segment.
// A route carries the global stages added before it was registered, then its group's stages,
// then its handlers. Build it on one thread, then share it read-only.
class Router {
 public:
    Router();
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    void SetMode(Mode mode) { mode_ = mode; }
    Mode GetMode() const { return mode_; }
    // Peers (addresses or CIDR ranges) whose X-Forwarded-For / X-Real-IP are believed.
    Status SetTrustedProxies(const std::vector<std::string>& proxies);
    // Headers put on the answers the router writes itself (trailing-slash redirects), which run
    // no stage: the security headers.
    void SetAnswerHeaders(Headers headers) { answer_headers_ = std::move(headers); }

    // Adds a global stage: it runs for routes registered after it and for unmatched requests.
    void Use(Handler stage);
    void Handle(std::string_view method, std::string_view path, HandlerChain handlers,
                Dispatch dispatch = Dispatch::kInline);
    void GET(std::string_view path, Handler h, Dispatch d = Dispatch::kInline) {
        Handle("GET", path, {std::move(h)}, d);
    }
    void POST(std::string_view path, Handler h, Dispatch d = Dispatch::kInline) {
        Handle("POST", path, {std::move(h)}, d);
    }
    void PUT(std::string_view path, Handler h, Dispatch d = Dispatch::kInline) {
        Handle("PUT", path, {std::move(h)}, d);
    }
    void DELETE(std::string_view path, Handler h, Dispatch d = Dispatch::kInline) {
        Handle("DELETE", path, {std::move(h)}, d);
    }
    RouteGroup Group(std::string prefix, Dispatch dispatch = Dispatch::kInline);

    RouteMatch Find(std::string_view method, std::string_view path) const;
    // Runs a request through the chain the match selected (or redirects, or answers 404 after
    // the global stages).
    void Serve(RequestContext& c, const RouteMatch& match) const;
    // Find and Serve in one step, for requests that run where they arrive.
    void ServeHTTP(RequestContext& c) const;

 private:
    friend class RouteGroup;
    friend class RequestContext;
    struct Node;
    struct Route;

    void add(std::string_view method, std::string path, HandlerChain chain, Dispatch dispatch);
    void serveMatch(RequestContext& c, const RouteMatch& match) const;
    const Route* lookup(std::string_view method, std::string_view path,
                        std::vector<std::pair<std::string, std::string>>& params) const;
    static const Route* walk(const Node* node, const std::vector<std::string_view>& segments,
                             size_t i, std::string_view path,
                             std::vector<std::pair<std::string, std::string>>& params);
    bool isTrustedProxy(std::string_view ip) const;

    Mode mode_ = Mode::kDebug;
    Headers answer_headers_;
    HandlerChain global_;
    std::shared_ptr<HandlerChain> not_found_chain_;
    std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;
    std::vector<std::unique_ptr<Route>> routes_;
    struct Network;
    std::vector<Network> trusted_;
};

// Routes under a common prefix that share stages. Cheap to copy; refers to its Router.
class RouteGroup {
 public:
    void Use(Handler stage) { stages_.push_back(std::move(stage)); }
    void Handle(std::string_view method, std::string_view path, HandlerChain handlers);
    void GET(std::string_view path, Handler h) { Handle("GET", path, {std::move(h)}); }
    void POST(std::string_view path, Handler h) { Handle("POST", path, {std::move(h)}); }
    void PUT(std::string_view path, Handler h) { Handle("PUT", path, {std::move(h)}); }
    void DELETE(std::string_view path, Handler h) { Handle("DELETE", path, {std::move(h)}); }
    const std::string& Prefix() const { return prefix_; }

 private:
    friend class Router;
    RouteGroup(Router& router, std::string prefix, Dispatch dispatch)
        : router_(&router), prefix_(std::move(prefix)), dispatch_(dispatch) {}

    Router* router_;
    std::string prefix_;
    Dispatch dispatch_;
    HandlerChain stages_;
};

}  // namespace trevask::http
