#pragma once

#include <memory>

#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "execution/adapters/instance_ops.hpp"

namespace trevask::execution::handler {

// The operator's handlers of one instance: its log (read or followed) and its restart. They run
// on the server's workers; a followed log answers with a stream that the server sends from its
// I/O thread while the service pipes Nomad's stream into it, so no worker waits on it.
// Stateless; safe to call from many request threads at once.
class InstanceOpsHandler {
 public:
    explicit InstanceOpsHandler(std::shared_ptr<adapters::InstanceOps> ops)
        : ops_(std::move(ops)) {}

    // GET /v1/instances/:id/logs?type=stdout|stderr&tail=N&follow=true|false&task=name
    void LogsHandler(http::RequestContext& c) const;
    // POST /v1/instances/:id/restart
    void RestartHandler(http::RequestContext& c) const;

    void RegisterRoutes(http::RouteGroup& v1) const;

 private:
    std::shared_ptr<adapters::InstanceOps> ops_;
};

}  // namespace trevask::execution::handler
