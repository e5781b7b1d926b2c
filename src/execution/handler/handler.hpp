#pragma once

#include <atomic>
#include <memory>

#include "common/http/router.hpp"
#include "common/logger/logger.hpp"
#include "execution/config/config.hpp"
#include "execution/service/execution.hpp"

namespace trevask::execution::handler {

// The HTTP handlers of the instance API: each checks its input, calls one operation of the
// execution service and answers with an envelope. Keeps nothing but the length of the last
// listing of each kind; safe to call from many request threads at once. The /v1 handlers block
// on Nomad and run on the server's workers.
class ExecutionHandler {
 public:
    ExecutionHandler(std::shared_ptr<service::ExecutionService> execution, logger::Logger log,
                     std::shared_ptr<const Config> config)
        : execution_(std::move(execution)), logger_(std::move(log)), config_(std::move(config)) {}

    void CreateInstanceHandler(http::RequestContext& c) const;
    void ListInstancesHandler(http::RequestContext& c) const;
    void InstanceHandler(http::RequestContext& c) const;
    void DeleteInstanceHandler(http::RequestContext& c) const;
    void InstanceHealthHandler(http::RequestContext& c) const;

    // Registers the five instance routes on the /v1 group, in the order of the API.
    void RegisterRoutes(http::RouteGroup& v1) const;

 private:
    std::shared_ptr<service::ExecutionService> execution_;
    logger::Logger logger_;
    std::shared_ptr<const Config> config_;
    // The text of a listing is made as long as the last one turned out.
    mutable std::atomic<size_t> last_listing_size_{0};
    mutable std::atomic<size_t> last_health_view_size_{0};
};

// Builds the handler set.
std::shared_ptr<ExecutionHandler> NewExecutionHandler(
    std::shared_ptr<service::ExecutionService> execution, logger::Logger log,
    std::shared_ptr<const Config> config);

}  // namespace trevask::execution::handler
