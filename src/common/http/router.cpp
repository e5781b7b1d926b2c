/*
 * Matches a method and path to a chain of handlers, runs the chain and collects its answer.
 * Registration copies the global stages into each route's chain and hangs the route in a tree of
 * path segments, one tree per method. Find walks that tree and yields a route, a trailing-slash
 * redirect or a miss; Serve then acts on the result and runs the after-chain callbacks. Handlers
 * share one RequestContext, whose index_ says how far the chain has come and whose size_ tells
 * whether an answer has been written. Stages must be added before the routes they are to cover.
 */
#include "common/http/router.hpp"

#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <limits>

#include "common/core/strings.hpp"

namespace trevask::http {
namespace {

// Half the range leaves room for the increments that follow an Abort: the index neither wraps to 0
// nor drops below this value, so the chain stays stopped and IsAborted stays true.
constexpr size_t kAborted = std::numeric_limits<size_t>::max() / 2;

// Empty segments are kept, so "/a//b/" gives "a", "", "b", "" and a trailing slash makes a
// different route; "/" and "" both give none. The segments are views into path, which must outlive
// them.
std::vector<std::string_view> splitPath(std::string_view path) {
    std::vector<std::string_view> segments;
    if (!path.empty() && path.front() == '/') {
        path.remove_prefix(1);
    }
    if (path.empty()) {
        return segments;
    }
    size_t start = 0;
    for (;;) {
        size_t slash = path.find('/', start);
        segments.push_back(path.substr(start, slash - start));
        if (slash == std::string_view::npos) {
            break;
        }
        start = slash + 1;
    }
    return segments;
}

// Leaves exactly one slash at the seam when each side has at most one: "/api/" with "users" or
// "/users" gives "/api/users". An empty path names the prefix itself.
std::string joinPaths(std::string_view prefix, std::string_view path) {
    if (path.empty()) {
        return std::string(prefix);
    }
    std::string out(prefix);
    if (!out.empty() && out.back() == '/') {
        out.pop_back();
    }
    if (path.front() != '/') {
        out.push_back('/');
    }
    out.append(path);
    return out.empty() ? "/" : out;
}

// An address as 16 bytes (IPv4 mapped into IPv6), or nothing when the text is no address.
std::optional<std::array<uint8_t, 16>> parseIP(std::string_view text) {
    // inet_pton needs a terminated string, which a view does not promise.
    std::string s(text);
    std::array<uint8_t, 16> out{};
    in_addr v4{};
    if (inet_pton(AF_INET, s.c_str(), &v4) == 1) {
        out[10] = 0xff;
        out[11] = 0xff;
        std::memcpy(out.data() + 12, &v4, 4);
        return out;
    }
    in6_addr v6{};
    if (inet_pton(AF_INET6, s.c_str(), &v6) == 1) {
        std::memcpy(out.data(), &v6, 16);
        return out;
    }
    return std::nullopt;
}

// text with every octet that a URI may not hold as it is percent-encoded; escapes already in it
// stay as they are.
void appendURIText(std::string& out, std::string_view text, std::string_view also_allowed) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        bool allowed = std::isalnum(u) != 0 ||
                       std::string_view("-._~!$&'()*+,;=:@/%").find(c) != std::string_view::npos ||
                       also_allowed.find(c) != std::string_view::npos;
        // The bound keeps out octets that isalnum might accept under some locale. Since '%' is
        // allowed, "%0A" passes unchanged, while a raw line feed becomes "%0A" here.
        if (allowed && u < 0x80) {
            out.push_back(c);
        } else {
            out.push_back('%');
            out.push_back(kHex[u >> 4]);
            out.push_back(kHex[u & 15]);
        }
    }
}

// The target of a trailing-slash redirect, from the request's path as sent, still
// percent-encoded, so that an encoded line break stays three harmless characters.
std::string redirectLocation(const Request& req, bool add_slash) {
    // A request built in process may carry no target: its path is all there is.
    std::string_view raw = req.target.empty() ? std::string_view(req.path) : req.target;
    raw = raw.substr(0, raw.find('?'));
    std::string location;
    appendURIText(location, raw, "");
    if (add_slash) {
        location += '/';
    } else if (location.ends_with('/')) {
        // Just one slash goes, since Find looked up the path with just one removed.
        location.pop_back();
    } else if (location.size() >= 3 &&
               EqualsIgnoreCase(location.substr(location.size() - 3), "%2f")) {
        // The router matches the decoded path, so a target ending in "%2F" also counts as ending
        // in a slash; all three characters must go, or the redirect would lead back to itself.
        location.resize(location.size() - 3);
    }
    // "//host/..." would name another host to a browser.
    size_t slashes = location.find_first_not_of('/');
    if (slashes == std::string::npos) {
        slashes = location.size();
    }
    if (slashes > 1) {
        // "//host/x" has two leading slashes; erasing one leaves "/host/x", a path on this server.
        location.erase(0, slashes - 1);
    }
    if (location.empty()) {
        location = "/";
    }
    if (!req.raw_query.empty()) {
        location += '?';
        appendURIText(location, req.raw_query, "?");
    }
    return location;
}

}  // namespace

// Owned by routes_ through a unique_ptr, so its address holds while that vector grows; tree nodes
// and RouteMatch carry plain pointers to it.
struct Router::Route {
    std::string full_path;
    HandlerChain chain;
    Dispatch dispatch = Dispatch::kInline;
};

// One position in a method's tree. A node can have literal children, one parameter child and a
// catch-all at once; walk decides which is tried first.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
    std::unique_ptr<Node> param;
    std::string param_name;
    const Route* catch_all = nullptr;
    std::string catch_all_name;
    const Route* route = nullptr;
};

struct Router::Network {
    std::array<uint8_t, 16> addr{};
    int prefix_bits = 128;

    bool Contains(const std::array<uint8_t, 16>& ip) const {
        int bits = prefix_bits;
        // Compares whole bytes, then the leading bits of the last one: with 12 bits the second
        // mask is 0xff << 4, cut to 0xf0. A prefix of 0 bits matches any address.
        for (size_t i = 0; i < 16 && bits > 0; i++, bits -= 8) {
            uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
            if ((ip[i] & mask) != (addr[i] & mask)) {
                return false;
            }
        }
        return true;
    }
};

// --- RequestContext ---

RequestContext::RequestContext(Request& request, Response& response, const Router& router)
    : request_(request), response_(response), router_(router), ctx_(Context::Background()) {}

// An unknown name and a parameter with an empty value look the same to the caller.
std::string RequestContext::Param(std::string_view name) const {
    for (const auto& [k, v] : params_) {
        if (k == name) {
            return v;
        }
    }
    return "";
}

const std::any* RequestContext::Get(std::string_view key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
}

std::string RequestContext::ClientIP() const {
    // The server writes "ip:port" or "[ip]:port".
    auto peer = SplitHostPort(request_.remote_addr);
    std::string remote = peer ? std::move(peer->host) : request_.remote_addr;
    auto remote_ip = parseIP(remote);
    // Forwarding headers are read only when the direct peer is a listed proxy, since any other
    // client could write what it likes in them.
    if (!remote_ip || !router_.isTrustedProxy(remote)) {
        return remote;
    }
    for (std::string_view header : {"X-Forwarded-For", "X-Real-IP"}) {
        // Every line of the header, in order, as one list: a proxy may add a line of its own.
        std::string value;
        for (const std::string& line : request_.headers.Values(header)) {
            if (!value.empty()) {
                value += ',';
            }
            value += line;
        }
        if (value.empty()) {
            continue;
        }
        // Proxies append to X-Forwarded-For: walk it from the right and take the first
        // address that is not one of our proxies.
        std::vector<std::string> items;
        size_t start = 0;
        for (;;) {
            size_t comma = value.find(',', start);
            std::string item = value.substr(start, comma - start);
            size_t b = item.find_first_not_of(" \t");
            size_t e = item.find_last_not_of(" \t");
            items.push_back(b == std::string::npos ? "" : item.substr(b, e - b + 1));
            if (comma == std::string::npos) {
                break;
            }
            start = comma + 1;
        }
        for (size_t i = items.size(); i-- > 0;) {
            if (!parseIP(items[i])) {
                break;
            }
            if (i == 0 || !router_.isTrustedProxy(items[i])) {
                return items[i];
            }
        }
    }
    return remote;
}

void RequestContext::Next() {
    // index_ is shared by nested calls. With three handlers, the first calling Next moves it to 1,
    // runs the other two and leaves it at 3; back in the outer loop it becomes 4, so nothing runs
    // twice. A handler that returns without calling Next is simply followed by the next one.
    index_ = started_ ? index_ + 1 : 0;
    started_ = true;
    while (handlers_ != nullptr && index_ < handlers_->size()) {
        (*handlers_)[index_](*this);
        index_++;
    }
}

// Stops the handlers not yet started. The running one continues to its end, and outer handlers
// waiting in Next still resume.
void RequestContext::Abort() {
    index_ = kAborted;
}

bool RequestContext::IsAborted() const {
    return index_ >= kAborted;
}

void RequestContext::runAfterChain() {
    // A callback may add another; index, since push_back may move the vector.
    for (size_t i = 0; i < after_chain_.size(); i++) {
        after_chain_[i]();
    }
    after_chain_.clear();
}

void RequestContext::SetHeader(std::string_view name, std::string_view value) {
    // Setting an empty value is how a handler removes a header, so an empty header cannot be sent
    // this way.
    if (value.empty()) {
        response_.headers.Remove(name);
    } else {
        response_.headers.Set(name, value);
    }
}

// The first written answer fixes the status; later codes are ignored without an error.
void RequestContext::Status(int code) {
    if (!Written()) {
        response_.status = code;
    }
}

// Settles the status without a body: size_ becomes 0, and from then on Status has no effect.
void RequestContext::WriteHeaderNow() {
    if (!Written()) {
        size_ = 0;
    }
}

// The status must be set before WriteHeaderNow, which locks it. On a second write the code is
// ignored, an existing Content-Type stays and only size_ grows, so bodies written in turn are
// joined.
void RequestContext::beginData(int code, std::string_view content_type, size_t size) {
    Status(code);
    if (!content_type.empty() && !response_.headers.Has("Content-Type")) {
        response_.headers.Set("Content-Type", content_type);
    }
    WriteHeaderNow();
    size_ += static_cast<int64_t>(size);
}

void RequestContext::Data(int code, std::string_view content_type, std::string_view body) {
    beginData(code, content_type, body.size());
    response_.body.append(body);
}

void RequestContext::DataOwned(int code, std::string_view content_type, std::string body) {
    beginData(code, content_type, body.size());
    if (response_.body.empty()) {
        // Moving spares a copy of a large body; its size was already counted, before the move
        // empties it.
        response_.body = std::move(body);
    } else {
        response_.body.append(body);
    }
}

void RequestContext::String(int code, std::string_view text) {
    Data(code, "text/plain; charset=utf-8", text);
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the default would throw in the
// middle of answering. The -1 gives compact output.
void RequestContext::JSON(int code, const nlohmann::json& body) {
    Data(code, "application/json; charset=utf-8",
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

void RequestContext::JSON(int code, const nlohmann::ordered_json& body) {
    Data(code, "application/json; charset=utf-8",
         body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

// Takes back a written answer so that another can replace it: size_ returns to -1, the unwritten
// state, and Content-Type goes because beginData would otherwise keep the old one. Other headers
// stay.
void RequestContext::DiscardBody() {
    response_.status = 200;
    response_.body.clear();
    response_.headers.Remove("Content-Type");
    size_ = -1;
}

void RequestContext::AbortWithStatus(int code) {
    Status(code);
    WriteHeaderNow();
    Abort();
}

// Abort only moves the index, so the JSON is still written after it. If an answer was already
// written, its status stays and this body is appended.
void RequestContext::AbortWithStatusJSON(int code, const nlohmann::json& body) {
    Abort();
    JSON(code, body);
}

void RequestContext::AbortWithStatusJSON(int code, const nlohmann::ordered_json& body) {
    Abort();
    JSON(code, body);
}

// --- Router ---

Router::Router() : not_found_chain_(std::make_shared<HandlerChain>()) {}
// Defined here because destroying the unique_ptr members needs the complete Route and Node, which
// the header only declares.
Router::~Router() = default;

// All or nothing: entries are parsed into a local list, and an invalid one returns before trusted_
// is touched. An entry without a slash covers a single address.
Status Router::SetTrustedProxies(const std::vector<std::string>& proxies) {
    std::vector<Network> parsed;
    for (const std::string& entry : proxies) {
        Network net;
        std::string_view text = entry;
        size_t slash = text.find('/');
        auto ip = parseIP(text.substr(0, slash));
        if (!ip) {
            return Error::New(fmt::format("invalid trusted proxy address: {}", entry));
        }
        net.addr = *ip;
        // Read from the text, since parseIP gives both families the same 16-byte form.
        bool v4 = text.substr(0, slash).find(':') == std::string_view::npos;
        if (slash != std::string_view::npos) {
            int bits = -1;
            std::string n(text.substr(slash + 1));
            if (std::sscanf(n.c_str(), "%d", &bits) != 1 || bits < 0 || bits > (v4 ? 32 : 128)) {
                return Error::New(fmt::format("invalid trusted proxy range: {}", entry));
            }
            net.prefix_bits = v4 ? bits + 96 : bits;
        }
        parsed.push_back(net);
    }
    trusted_ = std::move(parsed);
    return Ok();
}

bool Router::isTrustedProxy(std::string_view ip) const {
    auto addr = parseIP(ip);
    if (!addr) {
        return false;
    }
    for (const Network& net : trusted_) {
        if (net.Contains(*addr)) {
            return true;
        }
    }
    return false;
}

// Reaches only routes registered afterwards, because Handle copies global_ into each chain. The
// not-found chain gets the stage whenever it is added.
void Router::Use(Handler stage) {
    global_.push_back(stage);
    not_found_chain_->push_back(std::move(stage));
}

void Router::Handle(std::string_view method, std::string_view path, HandlerChain handlers,
                    Dispatch dispatch) {
    HandlerChain chain = global_;
    chain.insert(chain.end(), handlers.begin(), handlers.end());
    add(method, std::string(path), std::move(chain), dispatch);
}

RouteGroup Router::Group(std::string prefix, Dispatch dispatch) {
    return RouteGroup(*this, std::move(prefix), dispatch);
}

// The order is global stages, then the group's, then the route's own handlers. Both lists are
// copied now, so a stage added later does not reach this route.
void RouteGroup::Handle(std::string_view method, std::string_view path, HandlerChain handlers) {
    HandlerChain chain = router_->global_;
    chain.insert(chain.end(), stages_.begin(), stages_.end());
    chain.insert(chain.end(), handlers.begin(), handlers.end());
    router_->add(method, joinPaths(prefix_, path), std::move(chain), dispatch_);
}

void Router::add(std::string_view method, std::string path, HandlerChain chain, Dispatch dispatch) {
    auto route = std::make_unique<Route>();
    route->full_path = path;
    route->chain = std::move(chain);
    route->dispatch = dispatch;

    auto& root = trees_[std::string(method)];
    if (!root) {
        root = std::make_unique<Node>();
    }
    Node* node = root.get();
    std::vector<std::string_view> segments = splitPath(path);
    for (size_t i = 0; i < segments.size(); i++) {
        std::string_view seg = segments[i];
        // A catch-all takes the rest of the path, so pattern segments after it are ignored.
        // Clearing node keeps the route from also being stored as an exact match below.
        if (!seg.empty() && seg.front() == '*') {
            node->catch_all = route.get();
            node->catch_all_name = std::string(seg.substr(1));
            node = nullptr;
            break;
        }
        if (!seg.empty() && seg.front() == ':') {
            // Routes share the parameter child, and the first registration names it: after
            // "/u/:id", a route "/u/:name/x" gets its value under "id".
            if (!node->param) {
                node->param = std::make_unique<Node>();
                node->param_name = std::string(seg.substr(1));
            }
            node = node->param.get();
            continue;
        }
        auto& child = node->statics[std::string(seg)];
        if (!child) {
            child = std::make_unique<Node>();
        }
        node = child.get();
    }
    if (node != nullptr) {
        // Registering the same method and pattern again replaces the earlier route for lookups.
        node->route = route.get();
    }
    if (mode_ == Mode::kDebug) {
        std::printf("[router] %-7s %-40s --> %zu handlers\n", std::string(method).c_str(),
                    route->full_path.c_str(), route->chain.size());
    }
    routes_.push_back(std::move(route));
}

// Depth-first: static segments before parameters before a catch-all.
const Router::Route* Router::walk(const Node* node, const std::vector<std::string_view>& segments,
                                  size_t i, std::string_view path,
                                  std::vector<std::pair<std::string, std::string>>& params) {
    if (i == segments.size()) {
        if (node->route != nullptr) {
            return node->route;
        }
        if (node->catch_all != nullptr && !path.empty() && path.back() == '/') {
            params.emplace_back(node->catch_all_name, "/");
            return node->catch_all;
        }
        return nullptr;
    }
    std::string_view seg = segments[i];
    // A literal match is not final. With "/users/me" and "/users/:id/x", the path "/users/me/x"
    // enters "me", finds no "x" and comes back to try the parameter with id "me".
    if (auto it = node->statics.find(seg); it != node->statics.end()) {
        if (const Route* r = walk(it->second.get(), segments, i + 1, path, params)) {
            return r;
        }
    }
    // A parameter never matches an empty segment, so "/users/" does not reach "/users/:id".
    if (node->param && !seg.empty()) {
        params.emplace_back(node->param_name, std::string(seg));
        if (const Route* r = walk(node->param.get(), segments, i + 1, path, params)) {
            return r;
        }
        // Drops the value of the failed branch, so that params holds only what belongs to the
        // route finally found.
        params.pop_back();
    }
    if (node->catch_all != nullptr) {
        std::string rest;
        for (size_t k = i; k < segments.size(); k++) {
            rest.push_back('/');
            rest.append(segments[k]);
        }
        params.emplace_back(node->catch_all_name, rest);
        return node->catch_all;
    }
    return nullptr;
}

const Router::Route* Router::lookup(
    std::string_view method, std::string_view path,
    std::vector<std::pair<std::string, std::string>>& params) const {
    auto tree = trees_.find(method);
    if (tree == trees_.end()) {
        return nullptr;
    }
    return walk(tree->second.get(), splitPath(path), 0, path, params);
}

// Reads the trees and runs no handler, so a caller can look at the dispatch before it calls Serve.
RouteMatch Router::Find(std::string_view method, std::string_view path) const {
    RouteMatch match;
    if (const Route* route = lookup(method, path, match.params)) {
        match.kind = RouteMatch::Kind::kRoute;
        match.route = route;
        match.dispatch = route->dispatch;
        return match;
    }
    match.params.clear();
    // "/" has no counterpart, as removing its slash would leave nothing.
    if (path != "/") {
        std::string other(path);
        if (!other.empty() && other.back() == '/') {
            other.pop_back();
        } else {
            other.push_back('/');
        }
        std::vector<std::pair<std::string, std::string>> ignored;
        // Only the existence of a route under the same method matters here; the redirected request
        // will collect its own parameters.
        if (!other.empty() && lookup(method, other, ignored) != nullptr) {
            match.kind = RouteMatch::Kind::kRedirect;
            match.redirect_adds_slash = other.size() > path.size();
            return match;
        }
    }
    match.kind = RouteMatch::Kind::kNotFound;
    return match;
}

void Router::Serve(RequestContext& c, const RouteMatch& match) const {
    // The callbacks run whether the chain returns or throws, and the exception then goes on to the
    // caller.
    try {
        serveMatch(c, match);
    } catch (...) {
        c.runAfterChain();
        throw;
    }
    c.runAfterChain();
}

void Router::serveMatch(RequestContext& c, const RouteMatch& match) const {
    switch (match.kind) {
        case RouteMatch::Kind::kRoute: {
            // RouteMatch holds the route untyped, so the match must come from this router's Find
            // and the router must still exist.
            const auto* route = static_cast<const Route*>(match.route);
            c.handlers_ = &route->chain;
            c.full_path_ = route->full_path;
            c.params_ = match.params;
            c.Next();
            return;
        }
        case RouteMatch::Kind::kRedirect: {
            // 307 makes the client repeat the method and body, which a 301 does not guarantee for
            // a POST.
            int code = c.Method() == "GET" ? 301 : 307;
            std::string location = redirectLocation(c.Req(), match.redirect_adds_slash);
            // No chain runs for a redirect, so headers that a global stage would add have to come
            // from answer_headers_.
            for (const auto& [name, value] : answer_headers_.All()) {
                c.SetHeader(name, value);
            }
            c.SetHeader("Location", location);
            if (c.Method() == "GET" || c.Method() == "HEAD") {
                // The location is built from the request, and '&' or a quote in it would otherwise
                // be read as markup.
                c.Data(code, "text/html; charset=utf-8",
                       "<a href=\"" + EscapeHTML(location) + "\">" + std::string(StatusText(code)) +
                           "</a>.\n\n");
            } else {
                c.AbortWithStatus(code);
            }
            return;
        }
        case RouteMatch::Kind::kNotFound: {
            // The global stages see the request with its 404 already set; one of them may
            // answer it instead.
            c.handlers_ = not_found_chain_.get();
            c.Status(404);
            c.Next();
            if (c.Written()) {
                return;
            }
            // A stage may have set another status without writing; that status is then sent with
            // an empty body, and the default text is kept for a plain 404.
            if (c.StatusCode() == 404) {
                c.Data(404, "text/plain", "404 page not found");
            } else {
                c.WriteHeaderNow();
            }
            return;
        }
    }
}

// Runs the chain on the calling thread, whatever dispatch the route asks for.
void Router::ServeHTTP(RequestContext& c) const {
    Serve(c, Find(c.Method(), c.Path()));
}

}  // namespace trevask::http
