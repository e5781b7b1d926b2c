/*
 * Runs a matched request's chain, keeps the request and connection counts, and builds the answers
 * that come from the server itself. An exception that leaves the chain is logged and turned into a
 * 500 in the exchange, so the caller finds a response there either way. Server-made answers begin
 * as a plain Response, which serializeOwn turns into bytes.
 */
#include "common/http/server_core.hpp"

#include "common/core/strings.hpp"
#include "common/http/response_serializer.hpp"

namespace trevask::http::detail {

// workers_ reads its sizes from settings_, since the parameter has been moved from by then;
// settings_ must stay declared before workers_.
ServerCore::ServerCore(ServerSettings settings, std::shared_ptr<const Router> router,
                       logger::Logger log)
    : settings_(std::move(settings)),
      router_(std::move(router)),
      log_(std::move(log)),
      workers_(settings_.worker_threads, settings_.worker_queue) {}

void ServerCore::requestStarted() {
    std::lock_guard lock(mu_);
    active_++;
}

void ServerCore::requestFinished() {
    {
        // Shutdown tests active_ under the same lock; notifying after its release lets the woken
        // thread take mu_ at once.
        std::lock_guard lock(mu_);
        active_--;
    }
    active_cv_.notify_all();
}

void ServerCore::connectionClosed() {
    connections_.fetch_sub(1, std::memory_order_relaxed);
    if (settings_.connections_changed) {
        settings_.connections_changed(-1);
    }
}

void ServerCore::runChain(Exchange& ex, const RouteMatch& match) {
    try {
        router_->Serve(*ex.context, match);
    } catch (const std::exception& e) {
        log_.Error("Unhandled exception in request handler",
                   {{"path", ex.request.path}, {"error", e.what()}});
        crashed(ex);
    } catch (...) {
        log_.Error("Unhandled exception in request handler", {{"path", ex.request.path}});
        crashed(ex);
    }
}

void ServerCore::crashed(Exchange& ex) const {
    // Replaces the whole response, so headers and body set before the throw are dropped too.
    ex.response = plainAnswer(500, "500 Internal Server Error");
}

Response ServerCore::plainAnswer(int status, std::string_view text) const {
    Response resp;
    resp.status = status;
    resp.headers = settings_.answer_headers;
    resp.headers.Set("Content-Type", "text/plain; charset=utf-8");
    resp.body = std::string(text);
    return resp;
}

std::string ServerCore::serializeOwn(const Response& resp) const {
    std::string out;
    const std::string* bad_header = nullptr;
    if (!serializeInto(out, resp, false, true, &bad_header)) {
        // The retry keeps only status and body; even Content-Type goes.
        Response bare;
        bare.status = resp.status;
        bare.body = resp.body;
        serializeInto(out, bare, false, true, &bad_header);
    }
    return out;
}

std::string ServerCore::ownAnswer(int status, std::string_view text) const {
    return serializeOwn(plainAnswer(status, text));
}

void ServerCore::refusedResponse(const Exchange& ex, const std::string& header) const {
    std::string request_id = ex.response.headers.Get("X-Request-ID");
    // The request ID may itself be the refused header, in which case it is logged empty.
    if (!isSendableHeaderValue(request_id)) {
        request_id.clear();
    }
    log_.Error("Response refused: a header holds a character that cannot be sent",
               {{"header", TruncateUTF8(header, 256)},
                {"status", ex.response.status},
                {"method", TruncateUTF8(ex.request.method, 64)},
                {"path", TruncateUTF8(ex.request.path, 1024)},
                {"request_id", request_id}});
}

}  // namespace trevask::http::detail
