#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "common/core/context.hpp"
#include "common/http/client_watch.hpp"
#include "common/http/router.hpp"
#include "common/http/server.hpp"
#include "common/http/worker_pool.hpp"
#include "common/logger/logger.hpp"

namespace trevask::http::detail {

class Session;

// One request and what is built for it; shared with a worker while the chain runs there.
struct Exchange {
    Request request;
    Response response;
    std::optional<RequestContext> context;
    // A request on a worker: its own context's end, and its place in the client watch.
    CancelFunc cancel;
    uint64_t watch = 0;

    // The chain has run: the client no longer matters, and the context leaves its parent.
    void Finished(ClientWatch& watch_set) {
        watch_set.Remove(watch);
        cancel();
    }
};

// What a server shares with its sessions: the settings and router, the worker pool and client
// watch, the context and count of requests, the shutdown flag and the answers the server writes
// itself. Server::Impl extends it with the listening socket and the I/O threads; as their base,
// all of this outlives the io_contexts, whose destruction ends the sessions still queued in them.
// Sessions reach it from I/O threads and workers: what changes after construction is atomic or
// guarded by mu_.
class ServerCore {
 protected:
    ServerCore(ServerSettings settings, std::shared_ptr<const Router> router, logger::Logger log);
    ~ServerCore() = default;

    void requestStarted();
    void requestFinished();
    void connectionClosed();

    // Runs the chain; an exception that escaped every stage ends in a bare 500.
    void runChain(Exchange& ex, const RouteMatch& match);

    // An answer the server writes itself: plain text and the answer headers.
    Response plainAnswer(int status, std::string_view text) const;
    // The bytes of an answer after which the connection closes; answer headers that cannot be
    // sent are left out.
    std::string serializeOwn(const Response& resp) const;
    std::string ownAnswer(int status, std::string_view text) const;
    // Logs why an answer was replaced by a 500: one of its headers could not be sent.
    void refusedResponse(const Exchange& ex, const std::string& header) const;

    ServerSettings settings_;
    std::shared_ptr<const Router> router_;
    logger::Logger log_;
    // Open connections, counted on acceptance and uncounted when their session ends.
    std::atomic<size_t> connections_{0};
    // Before the workers, which leave it as they finish.
    ClientWatch client_watch_;
    WorkerPool workers_;
    // The context of every request; cancelled when a shutdown stops waiting for them.
    CancelableContext requests_ctx_ = WithCancel(Context::Background());
    std::atomic<bool> shutting_down_{false};
    std::mutex mu_;  // Guards active_, and serving_ and stopped_ of Server::Impl.
    std::condition_variable active_cv_;
    int active_ = 0;  // Guarded by mu_.

 private:
    friend class Session;

    void crashed(Exchange& ex) const;
};

}  // namespace trevask::http::detail
